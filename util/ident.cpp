// Process identity and small conversions: CPU time, user and node names, the system
// description, pseudo-random numbers, identifier checks, value-type masks and the keyword store.
#include <pwd.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "internal.h"

namespace {

// One row of a lookup table: a short code and its readable text. Both point at string literals, so
// TutGetSystemInfo can hand them out without copying and callers must not free them.
struct NamePair {
  const char *name;
  const char *description;
};

const NamePair kArchitectures[] = {
    {"unk", "Unknown Architecture"}, {"alpha", "DEC Alpha"},   {"hppa", "HP PA/RISC"},
    {"i86", "Intel x86"},           {"ibm370", "IBM 370 or Compatible Architecture"},
    {"m88k", "Motorola 88000"},     {"mips", "SGI Mips"},      {"ppc", "IBM/Apple/Motorola Power PC"},
    {"rs6000", "IBM RS6000"},       {"sparc", "Sun SPARC"},    {"vax", "DEC VAX"},
    {"x86_64", "Intel x86, 64-bit"},
};
// These values are row indexes into kArchitectures, so x86_64 is 11 because it is the twelfth row.
// Inserting or reordering rows means renumbering here.
enum { kArchUnknown = 0, kArchI86 = 3, kArchMips = 6, kArchPpc = 7, kArchSparc = 9, kArchX86_64 = 11 };

const NamePair kSystems[] = {
    {"unk", "Unknown OS"}, {"sol", "Solaris"}, {"sun", "SunOS"},      {"lin", "Linux"},
    {"hpu", "HP-UX"},      {"aix", "AIX"},     {"irx", "IRIX"},       {"osf", "OSF/1"},
    {"vms", "OpenVMS"},    {"wnt", "Windows NT"}, {"w95", "Windows 95"},
};
// Row indexes into kSystems, under the same rule: Linux is 3 because it is the fourth row.
enum { kOsUnknown = 0, kOsSolaris = 1, kOsLinux = 3 };

// The machine and the system this library was built for: what the process reports about itself.
#if defined(__x86_64__)
constexpr int kBuildArch = kArchX86_64;
#elif defined(__i386__)
constexpr int kBuildArch = kArchI86;
#elif defined(__sparc__)
constexpr int kBuildArch = kArchSparc;
#elif defined(__powerpc__)
constexpr int kBuildArch = kArchPpc;
#elif defined(__mips__)
constexpr int kBuildArch = kArchMips;
#else
constexpr int kBuildArch = kArchUnknown;
#endif
#if defined(__linux__)
constexpr int kBuildOs = kOsLinux;
#elif defined(__sun)
constexpr int kBuildOs = kOsSolaris;
#else
constexpr int kBuildOs = kOsUnknown;
#endif

// Entry n names bit n of a type mask, so the order is fixed by the mask bits. TutTypeToString
// walks these 14 entries, and its loop bound has to follow the length of this table.
const char *const kTypeBitNames[] = {"boolean",      "enumerated",      "numeric",      "string",
                                     "enumerated set", "numeric set",   "string set",   "enumerated list",
                                     "numeric list", "string list",     "type of first argument",
                                     "slot",         "float",           "integer"};

uint32_t g_random_seed = 1;  // utRandomSeed, under the process mutex
// Result buffer for TutTypeToString when the caller passes none. Each such call overwrites the
// text of the previous one.
char g_type_buf[T_STRING_SIZE];
// ovEnvTable: key -> entry holding owned copies of the key and the value.
struct EnvEntry {
  char *key;
  char *value;
};
T_HASH_TABLE g_env_table = nullptr;

// Releases the two owned strings before the record that points at them. The entry must already be
// out of g_env_table, because its key string is also the key given to the table.
void free_entry(EnvEntry *e) {
  T_FREE(e->key, "keyword");
  T_FREE(e->value, "keyword value");
  T_FREE(e, "keyword entry");
}

// Longest key and value kept, in characters without the terminator. TovEnvPut cuts longer text to
// these lengths instead of rejecting it.
constexpr size_t kEnvKeyMax = 29;
constexpr size_t kEnvValueMax = 2047;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '%';
}

// Takes a length so that one part of a dotted name can be checked in place. The first character
// may not be a digit: "a9" passes and "9a" fails. Empty text passes, so callers that need a name
// must test for that themselves.
bool id_valid(const char *s, size_t n) {
  if (n > 0 && s[0] >= '0' && s[0] <= '9') return false;
  for (size_t i = 0; i < n; ++i)
    if (!is_id_char(s[i])) return false;
  return true;
}

}  // namespace

namespace qs {

// Joins the architecture code and the system description, lower-cased with blanks turned into
// underscores: "x86_64" and "Linux" give "x86_64_linux". The static string is built on the first
// call and the pointer stays valid afterwards.
const char *build_arch_text() {
  static const std::string text = [] {
    std::string t = std::string(kArchitectures[kBuildArch].name) + "_" + kSystems[kBuildOs].description;
    for (char &c : t) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  }();
  return text.c_str();
}

}  // namespace qs

extern "C" {

T_INT4 TutGetCpuTime(void) {
  struct tms t {};
  if (times(&t) == static_cast<clock_t>(-1)) {
    TutErrNumSetC(0);
    TutPerror("times");
    return 0;
  }
  if (QS_DBG(200))
    TutDebug("TutGetCpuTime: %ld %ld %ld %ld\n", static_cast<long>(t.tms_utime), static_cast<long>(t.tms_stime),
             static_cast<long>(t.tms_cutime), static_cast<long>(t.tms_cstime));
  // The process's CPU clock counts what the clock ticks of times() round away: a process that
  // has run for a few milliseconds shows them instead of 0.
  double ms = 0.0;
  struct timespec cpu {};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    ms = static_cast<double>(cpu.tv_sec) * 1000.0 + static_cast<double>(cpu.tv_nsec) / 1e6;
  } else {
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    // Fallback from clock ticks, counting user and system time of this process but not of its
    // children: 150 ticks at 100 per second give 1500 ms.
    ms = static_cast<double>(t.tms_utime + t.tms_stime) / static_cast<double>(ticks) * 1000.0;
  }
  // Milliseconds pass the 32-bit limit after about 24.8 days of CPU time. The result then stays at
  // the maximum, since converting a larger double would be undefined.
  if (ms > 2147483647.0) ms = 2147483647.0;
  return static_cast<T_INT4>(ms);
}

// Fills the caller's buffer, which must hold T_STRING_SIZE bytes, and returns it. With both
// QSPURIFYTEST and MY_NAME set, MY_NAME is returned at once and QS_FORCE_USER_NAME is not
// consulted.
char *TutGetUserName(char *name) {
  QS_ASSERT(name != nullptr, "name_return != NULL");
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  const char *purify = std::getenv("QSPURIFYTEST");
  const char *my_name = std::getenv("MY_NAME");
  if (purify != nullptr && my_name != nullptr) {
    qs::copy_bounded(name, T_STRING_SIZE, my_name);
    return name;
  }
  // The name of the user is looked up once per user id and thread: each lookup reads the
  // user database, and callers such as the login's file names ask several times per login.
  struct Known {
    bool valid = false;
    uid_t uid = 0;
    char name[T_STRING_SIZE] = {};
  };
  thread_local Known known;
  const uid_t uid = getuid();
  // A changed user id forces a new lookup. A failed lookup leaves valid false, so the next call
  // tries again instead of remembering the failure.
  if (!known.valid || known.uid != uid) {
    struct passwd pw {};
    struct passwd *found = nullptr;
    char work[2048];
    // getpwuid_r also returns 0 when the user has no entry, so found must be tested as well. The
    // strings of pw lie in work, which is why the name is copied out before this block ends.
    known.valid = getpwuid_r(uid, &pw, work, sizeof work, &found) == 0 && found != nullptr;
    if (known.valid) {
      known.uid = uid;
      qs::copy_bounded(known.name, T_STRING_SIZE, found->pw_name);
    }
  }
  if (known.valid) {
    qs::copy_bounded(name, T_STRING_SIZE, known.name);
  } else {
    TutWarning("TutGetUserName: getpwuid failed.\n");
    qs::copy_bounded(name, T_STRING_SIZE, "UNKNOWN");
  }
  if (const char *forced = std::getenv("QS_FORCE_USER_NAME")) qs::copy_bounded(name, T_STRING_SIZE, forced);
  return name;
}

char *TutGetNodeName(char *name) {
  QS_ASSERT(name != nullptr, "name_return != NULL");
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  struct utsname u {};
  if (uname(&u) < 0) {
    TutErrNumSetC(0);
    TutPerror("TutGetNodeName:uname");
    qs::copy_bounded(name, T_STRING_SIZE, "UNKNOWN");
  } else {
    QS_EXPECT(std::strlen(u.nodename) < T_STRING_SIZE, "strlen(uname_info.nodename) < T_STRING_SIZE");
    qs::copy_bounded(name, T_STRING_SIZE, u.nodename);
  }
  // The override comes last, so it also replaces the "UNKNOWN" left by a failed uname.
  if (const char *forced = std::getenv("QS_FORCE_NODE_NAME")) qs::copy_bounded(name, T_STRING_SIZE, forced);
  return name;
}

// Fills the record with unknown values first and sets the architecture and system names only at
// the end. On a T_FALSE return with a non-null record, the fields therefore hold the unknown
// names, versions of -1 and "No Patches".
T_BOOL TutGetSystemInfo(T_SYSTEM_INFO *info) {
  if (info == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  info->arch_name = kArchitectures[kArchUnknown].name;
  info->arch_description = kArchitectures[kArchUnknown].description;
  info->os_name = kSystems[kOsUnknown].name;
  info->os_description = kSystems[kOsUnknown].description;
  info->major_version = -1;
  info->minor_version = -1;
  qs::copy_bounded(info->patch, sizeof info->patch, "No Patches");
  struct utsname u {};
  if (uname(&u) < 0) return T_FALSE;
  std::string release = u.release;
  size_t dot1 = release.find('.');
  // Requires a non-empty part before the first dot and something after it: "5", ".5" and "5." all
  // fail, with the major version still -1.
  if (dot1 == std::string::npos || dot1 == 0 || dot1 + 1 >= release.size()) return T_FALSE;
  size_t dot2 = release.find('.', dot1 + 1);
  std::string a = release.substr(0, dot1);
  info->major_version = std::atoi(a.c_str());
  if (kBuildOs == kOsLinux) {
    // A Linux release a.b.c-extra is version a.b; the patch level is the whole release text.
    info->minor_version = std::atoi(release.substr(dot1 + 1).c_str());
    qs::copy_bounded(info->patch, sizeof info->patch, u.release);
  } else if (dot2 != std::string::npos && dot2 > dot1 + 1 && dot2 + 1 < release.size()) {
    // The release a.b.c gives major a and minor 10 * b + c; a.b gives a and 10 * b.
    std::string b = release.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string c = release.substr(dot2 + 1);
    // For example, "5.5.1" gives minor 51, while the two-part "5.8" goes to the last branch and
    // gives 80.
    info->minor_version = 10 * std::atoi(b.c_str()) + std::atoi(c.c_str());
    qs::copy_bounded(info->patch, sizeof info->patch, u.version);
  } else {
    info->minor_version = 10 * std::atoi(release.substr(dot1 + 1).c_str());
    qs::copy_bounded(info->patch, sizeof info->patch, u.version);
  }
  info->arch_name = kArchitectures[kBuildArch].name;
  info->arch_description = kArchitectures[kBuildArch].description;
  info->os_name = kSystems[kBuildOs].name;
  info->os_description = kSystems[kBuildOs].description;
  return T_TRUE;
}

T_INT4 TutRandom(void) {
  qs::ProcessLock lock;
  // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The result takes bits 16
  // to 30 of the new state, giving 0 to 32767; from the initial seed 1 the first number is 16838.
  // The same seed repeats the same sequence.
  g_random_seed = g_random_seed * 1103515245u + 12345u;
  return static_cast<T_INT4>((g_random_seed >> 16) & 0x7fff);
}

void TutRandomSeed(T_INT4 seed) {
  qs::ProcessLock lock;
  g_random_seed = static_cast<uint32_t>(seed);
}

char *TutStringCopy(char **target, const char *value) {
  QS_ASSERT(target != nullptr, "target != NULL");
  QS_ASSERT(value != nullptr, "value != NULL");
  if (target == nullptr || value == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  // The copy is made before the old string is freed, so value may point into the string that
  // *target holds. *target must be null or a string that T_FREE can release.
  char *copy = TutStrDup(value);
  if (*target != nullptr) T_FREE(*target, "string copy");
  *target = copy;
  return copy;
}

T_BOOL TutIdIsValid(const char *text) {
  if (text == nullptr) return T_FALSE;
  return id_valid(text, std::strlen(text)) ? T_TRUE : T_FALSE;
}

// Accepts at least three valid identifiers joined by single dots: "a.b.c" passes, "a.b" has too
// few parts, and "a.b.c." fails on its empty last part.
T_BOOL TutSlotIsValid(const char *text) {
  if (text == nullptr || std::strstr(text, "..") != nullptr) return T_FALSE;
  int parts = 0;
  const char *start = text;
  for (;;) {
    const char *dot = std::strchr(start, '.');
    size_t n = dot != nullptr ? static_cast<size_t>(dot - start) : std::strlen(start);
    if (n == 0 || !id_valid(start, n)) return T_FALSE;
    ++parts;
    if (dot == nullptr) break;
    start = dot + 1;
  }
  return parts >= 3 ? T_TRUE : T_FALSE;
}

char *TutTypeToString(T_INT4 mask, char *buffer) {
  char *out = buffer != nullptr ? buffer : g_type_buf;
  if (mask < 0 || mask >= T_TYPE_MASK_LIMIT) {
    TutWarning("TutTypeToString:illegal value: %ld.\n", static_cast<long>(mask));
    std::snprintf(out, T_STRING_SIZE, "<BAD TYPE %ld>", static_cast<long>(mask));
    return out;
  }
  if (mask == 0) {
    qs::copy_bounded(out, T_STRING_SIZE, "void");
    return out;
  }
  // Tested before the loop, because a mask with all of these bits would otherwise be spelled out
  // name by name.
  if ((mask & T_TYPE_ANY_VALUE) == T_TYPE_ANY_VALUE) {
    qs::copy_bounded(out, T_STRING_SIZE, (mask & T_TYPE_SLOT) != 0 ? "any slot" : "any value");
    return out;
  }
  std::string text;
  // Joins the names of the set bits from the lowest up: bits 0 and 2 give "boolean or numeric".
  for (int bit = 0; bit < 14; ++bit) {
    if ((mask & (1 << bit)) == 0) continue;
    if (!text.empty()) text += " or ";
    text += kTypeBitNames[bit];
  }
  qs::copy_bounded(out, T_STRING_SIZE, text.c_str());
  return out;
}

// Has the signature of a T_CB_FUNC, so it can be registered as a callback directly; the work is
// done by TutCbOptionCopyBool2.
void TutCbOptionCopyBool(T_PTR option, T_CB_DATA data, T_PTR arg) { TutCbOptionCopyBool2(option, data, arg); }

void TutCbOptionCopyInt4(T_PTR option, T_CB_DATA data, T_PTR arg) { TutCbOptionCopyInt42(option, data, arg); }

// Stores "key = value", replacing an earlier value of the same key. The key ends at the first
// blank, tab or equals sign, so text starting with one of these is rejected. The value starts
// after the first equals sign, may contain more of them, and loses its leading blanks but not its
// trailing ones; it may be empty.
T_BOOL TovEnvPut(const char *assignment) {
  if (assignment == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const char *equals = std::strchr(assignment, '=');
  size_t key_len = std::strcspn(assignment, " \t=");
  if (equals == nullptr || key_len == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  std::string key(assignment, key_len < kEnvKeyMax ? key_len : kEnvKeyMax);
  const char *value = equals + 1;
  while (*value == ' ' || *value == '\t') ++value;
  std::string val(value, std::min(std::strlen(value), kEnvValueMax));

  qs::ProcessLock lock;
  if (g_env_table == nullptr) {
    g_env_table = TutHashCreateStri(200);
    if (g_env_table == nullptr) TutFatalError("TovEnvPut: cannot create the keyword table.");
  }
  qs::ErrStateGuard keep;
  // The old entry leaves the table before it is freed and before the new one goes in, so the table
  // is not left holding a freed key.
  if (auto *old = static_cast<EnvEntry *>(TutHashDelete(g_env_table, const_cast<char *>(key.c_str())))) free_entry(old);
  auto *entry = static_cast<EnvEntry *>(T_MALLOC(sizeof(EnvEntry), "keyword entry"));
  entry->key = TutStrDup(key.c_str());
  entry->value = TutStrDup(val.c_str());
  TutHashInsert(g_env_table, entry->key, entry);
  return T_TRUE;
}

// Returns the stored string itself, not a copy. A later TovEnvPut of the same key frees it, and
// the lock is held only during the lookup, so callers that keep the value should copy it. Before
// the first TovEnvPut there is no table and the call fails with T_ERR_NULL_PTR.
const char *TovEnvGet(const char *key) {
  if (key == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<const char *>(nullptr));
  qs::ProcessLock lock;
  if (g_env_table == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<const char *>(nullptr));
  auto *entry = static_cast<EnvEntry *>(TutHashLookup(g_env_table, const_cast<char *>(key)));
  return entry != nullptr ? entry->value : nullptr;
}

}  // extern "C"
