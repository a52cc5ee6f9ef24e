// Character formats: the built-in formats and their names, the registries, the current format,
// direct maps and the conversion of strings between formats.
#include <atomic>
#include <cstring>

#include "charfmt_internal.h"

using namespace qs::charfmt;

namespace {

// Casts constness away because the record fields take non-const pointers. The text is still a
// string literal, so nothing may write through these pointers or free them. It lives as long as
// the program, so the registries and TutCharFormatNameLookup can pass the same pointer around
// without copying it.
constexpr char *s(const char *text) { return const_cast<char *>(text); }

}  // namespace

// Fields: name, number, table file, kind, substitution character, smallest and largest width,
// element count, elements by code, to-Unicode driver, elements by Unicode, from-Unicode driver.
T_CHAR_FORMAT_INFO_STRUCT utCharFormatInfo[kNumCharFormats] = {
    {s("TEST"), 1, nullptr, 1, 0x00, 1, 1, 0, nullptr, nullptr, nullptr, nullptr},
    {s("CP00037"), 37, s("cp00037.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00273"), 273, s("cp00273.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00277"), 277, s("cp00277.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00278"), 278, s("cp00278.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00280"), 280, s("cp00280.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00284"), 284, s("cp00284.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00285"), 285, s("cp00285.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00297"), 297, s("cp00297.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00420"), 420, s("cp00420.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00423"), 423, s("cp00423.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00424"), 424, s("cp00424.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00437"), 437, s("cp00437.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00500"), 500, s("cp00500.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00737"), 737, s("cp00737.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00775"), 775, s("cp00775.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00850"), 850, s("cp00850.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00851"), 851, s("cp00851.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00852"), 852, s("cp00852.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00855"), 855, s("cp00855.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00860"), 860, s("cp00860.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00864"), 864, s("cp00864.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00866"), 866, s("cp00866.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00869"), 869, s("cp00869.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00870"), 870, s("cp00870.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00871"), 871, s("cp00871.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00874"), 874, s("cp00874.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00875"), 875, s("cp00875.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00880"), 880, s("cp00880.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00891"), 891, s("cp00891.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00903"), 903, s("cp00903.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00904"), 904, s("cp00904.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00905"), 905, s("cp00905.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00932"), 932, s("cp00932.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00949"), 949, s("cp00949.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP00950"), 950, s("cp00950.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01026"), 1026, s("cp01026.bin"), 1, 0x3F, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01250"), 1250, s("cp01250.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01251"), 1251, s("cp01251.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01252"), 1252, s("cp01252.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01253"), 1253, s("cp01253.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01254"), 1254, s("cp01254.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01255"), 1255, s("cp01255.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01256"), 1256, s("cp01256.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("CP01257"), 1257, s("cp01257.bin"), 1, 0x00, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO10646"), 25000, s("iso10646.bin"), 1, 0xFFFD, 2, 2, 65535, nullptr, unicode_to_uni, nullptr, unicode_from_uni},
    {s("BIG5"), 25001, s("big5.bin"), 3, 0x1A, 1, 2, 0, nullptr, big5_to_uni, nullptr, big5_from_uni},
    {s("ISO646-IRV"), 25003, s("iso646.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-1"), 25004, s("iso88591.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-2"), 25005, s("iso88592.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-3"), 25006, s("iso88593.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-4"), 25007, s("iso88594.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-5"), 25008, s("iso88595.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-6"), 25009, s("iso88596.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-7"), 25010, s("iso88597.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-8"), 25011, s("iso88598.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("ISO8859-9"), 25012, s("iso88599.bin"), 1, 0x1A, 1, 1, 0, nullptr, single_to_uni, nullptr, single_from_uni},
    {s("SJIS"), 25014, s("sjis.bin"), 3, 0x1A, 1, 2, 0, nullptr, sjis_to_uni, nullptr, sjis_from_uni},
    {s("JIS-0201"), 25015, s("jis0201.bin"), 1, 0x1A, 1, 1, 0, nullptr, jis_to_uni, nullptr, jis_from_uni},
    {s("JIS-0208"), 25016, s("jis0208.bin"), 2, 0x00, 2, 2, 0, nullptr, jis_to_uni, nullptr, jis_from_uni},
    {s("JIS-0212"), 25017, s("jis0212.bin"), 2, 0x00, 1, 1, 0, nullptr, jis_to_uni, nullptr, jis_from_uni},
    {s("GB-1988"), 25018, s("gb1988.bin"), 1, 0x1A, 1, 1, 0, nullptr, gb_to_uni, nullptr, gb_from_uni},
    {s("GB-2312"), 25019, s("gb2312.bin"), 2, 0x00, 2, 2, 0, nullptr, gb_to_uni, nullptr, gb_from_uni},
    {s("KSC-5601"), 25020, s("ksc5601.bin"), 2, 0x00, 2, 2, 0, nullptr, ksc_to_uni, nullptr, ksc_from_uni},
    {s("KSC-5636"), 25021, s("ksc5636.bin"), 1, 0x1A, 1, 1, 0, nullptr, ksc_to_uni, nullptr, ksc_from_uni},
};

namespace {

// One further name for a format number. Many aliases may share a number, but a name must appear
// once across this table and the built-in names, ignoring case, because both go into the same
// registry and build_registries checks the total.
struct CharFormatAlias {
  const char *name;
  // Not checked against utCharFormatInfo when the registries are built, so a successful name
  // lookup does not prove that TutCharFormatInfoLookup will find a record.
  T_CHAR_FORMAT number;
};

// Further names of formats.  Some name numbers without an information record (857, 861, 862,
// 863, 865): the name is known, the format cannot be made current or converted through Unicode.
constexpr CharFormatAlias utCharFormatAliasNames[] = {
    {"IBM37", 37},
    {"IBM037", 37},
    {"CP037", 37},
    {"EBCDIC-CP-US", 37},
    {"EBCDIC-CP-CA", 37},
    {"EBCDIC-CP-WT", 37},
    {"EBCDIC-CP-NL", 37},
    {"IBM273", 273},
    {"CP273", 273},
    {"IBM277", 277},
    {"EBCDIC-CP-DK", 277},
    {"EBCDIC-CP-NO", 277},
    {"IBM278", 278},
    {"CP278", 278},
    {"EBCDIC-CP-FI", 278},
    {"EBCDIC-CP-SE", 278},
    {"IBM280", 280},
    {"CP280", 280},
    {"EBCDIC-CP-IT", 280},
    {"IBM284", 284},
    {"CP284", 284},
    {"EBCDIC-CP-ES", 284},
    {"IBM285", 285},
    {"CP285", 285},
    {"EBCDIC-CP-GB", 285},
    {"IBM297", 297},
    {"CP297", 297},
    {"EBCDIC-CP-FR", 297},
    {"IBM420", 420},
    {"CP420", 420},
    {"EBCDIC-CP-AR1", 420},
    {"IBM423", 423},
    {"CP423", 423},
    {"EBCDIC-CP-GR", 423},
    {"IBM424", 424},
    {"CP424", 424},
    {"EBCDIC-CP-HE", 424},
    {"IBM437", 437},
    {"CP437", 437},
    {"437", 437},
    {"IBM500", 500},
    {"CP500", 500},
    {"EBCDIC-CP-BE", 500},
    {"EBCDIC-CP-CH", 500},
    {"CP737", 737},
    {"CP775", 775},
    {"IBM850", 850},
    {"CP850", 850},
    {"850", 850},
    {"IBM851", 851},
    {"CP851", 851},
    {"851", 851},
    {"IBM852", 852},
    {"CP852", 852},
    {"852", 852},
    {"IBM855", 855},
    {"CP855", 855},
    {"855", 855},
    {"IBM857", 857},
    {"CP857", 857},
    {"857", 857},
    {"IBM860", 860},
    {"CP860", 860},
    {"860", 860},
    {"IBM861", 861},
    {"CP861", 861},
    {"861", 861},
    {"CP-IS", 861},
    {"IBM862", 862},
    {"CP862", 862},
    {"862", 862},
    {"IBM863", 863},
    {"CP863", 863},
    {"863", 863},
    {"IBM864", 864},
    {"CP864", 864},
    {"IBM865", 865},
    {"CP865", 865},
    {"865", 865},
    {"CP866", 866},
    {"IBM869", 869},
    {"CP869", 869},
    {"869", 869},
    {"CP-GR", 869},
    {"IBM870", 870},
    {"CP870", 870},
    {"EBCDIC-CP-ROECE", 870},
    {"EBCDIC-CP-YU", 870},
    {"IBM871", 871},
    {"CP871", 871},
    {"EBCDIC-CP-IS", 871},
    {"CP874", 874},
    {"IBM880", 880},
    {"CP880", 880},
    {"EBCDIC-CYRILLIC", 880},
    {"IBM891", 891},
    {"CP891", 891},
    {"IBM903", 903},
    {"CP903", 903},
    {"IBM904", 904},
    {"CP904", 904},
    {"904", 904},
    {"IBM905", 905},
    {"CP905", 905},
    {"EBCDIC-CP-TR", 905},
    {"IBM1026", 1026},
    {"CP1026", 1026},
    {"UNICODE", 25000},
    {"CP00936", 25001},
    {"CP936", 25001},
    {"C", 25003},
    {"POSIX", 25003},
    {"ISO-IR-2", 25003},
    {"IRV", 25003},
    {"ISO-IR-100", 25004},
    {"ISO_8859-1", 25004},
    {"ISO-8859-1", 25004},
    {"LATIN1", 25004},
    {"L1", 25004},
    {"IBM819", 25004},
    {"CP819", 25004},
    {"ISO-IR-101", 25005},
    {"ISO_8859-2", 25005},
    {"ISO-8859-2", 25005},
    {"LATIN2", 25005},
    {"L2", 25005},
    {"ISO-IR-109", 25006},
    {"ISO_8859-3", 25006},
    {"ISO-8859-3", 25006},
    {"LATIN3", 25006},
    {"L3", 25006},
    {"ISO-IR-110", 25007},
    {"ISO_8859-4", 25007},
    {"ISO-8859-4", 25007},
    {"LATIN4", 25007},
    {"L4", 25007},
    {"ISO-IR-144", 25008},
    {"ISO_8859-5", 25008},
    {"ISO-8859-5", 25008},
    {"CYRILLIC", 25008},
    {"ISO-IR-127", 25009},
    {"ISO_8859-6", 25009},
    {"ISO-8859-6", 25009},
    {"ECMA-114", 25009},
    {"ASMO-708", 25009},
    {"ARABIC", 25009},
    {"ISO-IR-126", 25010},
    {"ISO_8859-7", 25010},
    {"ISO-8859-7", 25010},
    {"ELOT_928", 25010},
    {"ECMA-118", 25010},
    {"GREEK", 25010},
    {"GREEK8", 25010},
    {"ISO-IR-138", 25011},
    {"ISO_8859-8", 25011},
    {"ISO-8859-8", 25011},
    {"HEBREW", 25011},
    {"ISO-IR-148", 25012},
    {"ISO_8859-9", 25012},
    {"ISO-8859-9", 25012},
    {"LATIN5", 25012},
    {"L5", 25012},
    {"S-JIS", 25014},
    {"SHIFT-JIS", 25014},
    {"CP932", 25014},
    {"JIS", 25016},
    {"ISO-IR-57", 25018},
    {"CN", 25018},
    {"ISO646-CN", 25018},
    {"ISO-IR-58", 25019},
    {"CHINESE", 25019},
    {"GB", 25019},
    {"PROC", 25019},
    {"KSC", 25020},
    {"ISO646-KR", 25021},
};
// Feeds the size check in build_registries as well as the assertion below. Adding or removing an
// alias means changing the asserted 175 and the 240 quoted in the check's message.
constexpr size_t kNumAliases = sizeof(utCharFormatAliasNames) / sizeof(utCharFormatAliasNames[0]);
static_assert(kNumAliases == 175);

// Error numbers of the conversion through Unicode, one for each step of TutConvertStr that can
// fail. This one means the source format has no information record, as with 857.
constexpr T_INT4 kErrNoFromInfo = 5002;
constexpr T_INT4 kErrNoToInfo = 5003;
constexpr T_INT4 kErrLoadFrom = 5004;
constexpr T_INT4 kErrLoadTo = 5005;
// Covers a source format without a to-Unicode driver as well as a driver that returned null. An
// empty ISO10646 string ends here too, since its driver gives no result for length 0.
constexpr T_INT4 kErrToUni = 5006;
// The counterpart for the second half. An empty string converted to ISO10646 fails with this
// number, because unicode_from_uni returns null when there are no units to copy.
constexpr T_INT4 kErrFromUni = 5007;

// utDefaultCharFormat: the current character format, -1 until first set.  Tested and stored
// under the process mutex; atomic so that a reader never sees a torn value.
std::atomic<T_CHAR_FORMAT> utDefaultCharFormat{-1};

// The lookup tables behind the public functions. They store pointers into the static arrays rather
// than copies, so those arrays must stay in place for the life of the process.
struct Registries {
  T_HASH_TABLE name_to_number;    // utCharFormatNameToNumberTbl, case-insensitive
  T_HASH_TABLE number_to_name;    // utCharFormatNumberToNameTbl
  T_HASH_TABLE direct_drivers;    // utCharFormatDirectDriverTbl, key (from << 16) | to
  T_HASH_TABLE info;              // utCharFormatInfoTbl
};

// Null until the first call of registries(), then set once and not replaced. A non-null pointer
// means that all four tables are completely filled.
std::atomic<Registries *> g_registries{nullptr};

// Carries the number in the pointer value itself, so the result must never be dereferenced. Number
// 0 would become a null pointer, which TutCharFormatLookup reads as "not found"; the format
// numbers listed here start at 1.
T_PTR int_key(T_INT4 key) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(key)); }

// Packs an ordered pair into one integer. 437 (0x01B5) to 850 (0x0352) gives 0x01B50352, while the
// opposite direction gives 0x035201B5. Going through uint16_t first keeps the sign bits of a
// negative number out of the other half.
T_INT4 driver_key(T_CHAR_FORMAT from, T_CHAR_FORMAT to) {
  uint32_t key = (static_cast<uint32_t>(static_cast<uint16_t>(from)) << 16) | static_cast<uint16_t>(to);
  return static_cast<T_INT4>(key);
}

// A registry lookup that finds nothing leaves the caller's error number alone.
T_PTR quiet_lookup(T_HASH_TABLE table, T_PTR key) {
  // Must be declared before the lookup, so that it holds the caller's error state until the
  // function returns.
  qs::ErrStateGuard keep;
  return TutHashLookup(table, key);
}

// Takes the registries as a parameter so that it also works while they are being built, before
// g_registries is set. The result is the table's own writable entry, or null for a number without
// a record.
T_CHAR_FORMAT_INFO info_of(const Registries &reg, T_CHAR_FORMAT number) {
  return static_cast<T_CHAR_FORMAT_INFO>(quiet_lookup(reg.info, int_key(number)));
}

// Makes the system default current when nothing is current yet and the default is a known
// format.  Caller holds the process mutex.
void set_current_if_unset(const Registries &reg) {
  // A format that was already chosen is never overwritten here. Relaxed access is enough because
  // the process mutex orders the test and the store against other writers.
  if (utDefaultCharFormat.load(std::memory_order_relaxed) != -1) return;
  // Outside T_OPTIMIZED builds the default can come from the environment and may have no record,
  // 857 for example. The current format then stays -1 and a later call tries again.
  T_CHAR_FORMAT def = TutGetCharFormatSystemDefault();
  if (info_of(reg, def) != nullptr) utDefaultCharFormat.store(def, std::memory_order_relaxed);
}

// Runs under the process mutex taken by registries(). The object is reachable only through the
// local pointer until the caller publishes it, so no other thread can see half-filled tables.
Registries *build_registries() {
  auto *reg = new Registries;
  reg->name_to_number = TutHashCreateStri(4);
  reg->number_to_name = TutHashCreateInt(4);
  reg->info = TutHashCreateInt(4);
  reg->direct_drivers = TutHashCreateInt(4);
  // The loop variable has to be a reference: the address of each entry is stored, and the address
  // of a copy would dangle after the iteration.
  for (auto &info : utCharFormatInfo) {
    TutHashInsert(reg->name_to_number, info.name, int_key(info.number));
    TutHashInsert(reg->number_to_name, int_key(info.number), info.name);
    TutHashInsert(reg->info, int_key(info.number), &info);
  }
  // Aliases go only into the name-to-number table, so the reverse lookup gives the built-in name.
  // "LATIN1" finds 25004, and 25004 finds "ISO8859-1".
  for (const auto &alias : utCharFormatAliasNames) {
    TutHashInsert(reg->name_to_number, const_cast<char *>(alias.name), int_key(alias.number));
  }
  // Again by reference, since the registry keeps a pointer to the driver entry in
  // utFormatCharFormatTable.
  for (auto &driver : utFormatCharFormatTable) {
    TutHashInsert(reg->direct_drivers, int_key(driver_key(driver.from, driver.to)), &driver);
  }
  // 65 built-in names and 175 aliases make 240 entries. The check is meant to catch a name listed
  // twice, including one that differs only in case.
  QS_EXPECT(TutHashGetSize(reg->name_to_number) == kNumCharFormats + kNumAliases,
            "TutHashGetSize(utCharFormatNameToNumberTbl) == 240");
  // The same check for the direct maps: each ordered pair of formats must appear once in the
  // driver table.
  QS_EXPECT(TutHashGetSize(reg->direct_drivers) == kNumCharFormatDrivers,
            "TutHashGetSize(utCharFormatDirectDriverTbl) == 192");
  // Uses the local tables on purpose. A call of registries() from here would still find
  // g_registries null and start building again.
  set_current_if_unset(*reg);
  return reg;
}

// The four registries, built together on first use under the process mutex.
const Registries &registries() {
  // The fast path without the mutex. Acquire pairs with the release store below, so a thread that
  // sees the pointer also sees everything written into the tables before it.
  Registries *reg = g_registries.load(std::memory_order_acquire);
  if (reg != nullptr) return *reg;
  qs::ProcessLock lock;
  // Second test, now under the lock: another thread may have finished the build while this one
  // waited. Without it the tables would be built twice.
  reg = g_registries.load(std::memory_order_relaxed);
  if (reg == nullptr) {
    reg = build_registries();
    // Must come last, after the tables are complete, because readers on the fast path use them as
    // soon as the pointer is non-null.
    g_registries.store(reg, std::memory_order_release);
  }
  return *reg;
}

// Decides whether a string is measured in 16-bit units or bytes. Among the built-in formats only
// ISO10646 passes: BIG5 and SJIS also reach width 2 but are kind 3, and JIS-0208 is kind 2. An
// unknown format counts as a byte format.
bool is_unicode_format(T_CHAR_FORMAT format) {
  T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(format);
  return info != nullptr && info->kind == 1 && info->max_width == 2;
}

}  // namespace

extern "C" {

// Only proposes a number and does not check that it has a record; set_current_if_unset and
// TutSetCharFormat do that. In T_OPTIMIZED builds the environment has no influence.
T_CHAR_FORMAT TutGetCharFormatSystemDefault(void) {
#ifdef T_OPTIMIZED
  return kPc437;
#else
  const char *value = std::getenv("CHAR_FORMAT_DEFAULT");
  // Expects a number, not a name: "850" gives 850, but "CP00850" gives 0, which has no record and
  // so leaves the current format unset. This variable takes precedence over the test setting
  // below.
  if (value != nullptr) return static_cast<T_CHAR_FORMAT>(std::atoi(value));
  if (qs::env_set("CHAR_FORMAT_DEFAULT_TEST")) return kTest;
  return kPc437;
#endif
}

// Can still return -1, when nothing was set and the system default has no record.
T_CHAR_FORMAT TutGetCharFormat(void) {
  // Once set, the current format is read without the process mutex (every message made asks).
  const T_CHAR_FORMAT current = utDefaultCharFormat.load(std::memory_order_relaxed);
  if (current != -1) return current;
  qs::ProcessLock lock;
  // Tested again under the lock, so that a format set by another thread in the meantime is not
  // replaced by the default.
  if (utDefaultCharFormat.load(std::memory_order_relaxed) == -1) {
    // TutSetCharFormat takes the process lock again while it is held here, so that lock must allow
    // nesting within one thread.
    TutSetCharFormat(TutGetCharFormatSystemDefault());
  }
  return utDefaultCharFormat.load(std::memory_order_relaxed);
}

// Accepts only formats with an information record. A number such as 857 is refused with T_FALSE;
// the current format and the caller's error number stay as they were.
T_BOOL TutSetCharFormat(T_CHAR_FORMAT format) {
  // The first call builds the registries, which may itself make the system default current. The
  // store below then overrides it with the requested format.
  const Registries &reg = registries();
  qs::ProcessLock lock;
  if (info_of(reg, format) == nullptr) return T_FALSE;
  utDefaultCharFormat.store(format, std::memory_order_relaxed);
  return T_TRUE;
}

// Ignores case, so "latin1" gives 25004. Both failures return -1, but only a null name sets an
// error number; an unknown name leaves it alone.
T_CHAR_FORMAT TutCharFormatLookup(T_CONST_STR name) {
  if (name == nullptr) return qs::fail<T_CHAR_FORMAT>(T_ERR_NULL_PTR, -1);
  const Registries &reg = registries();
  qs::ProcessLock lock;
  T_PTR value = quiet_lookup(reg.name_to_number, const_cast<char *>(name));
  return value == nullptr ? -1 : static_cast<T_CHAR_FORMAT>(reinterpret_cast<intptr_t>(value));
}

// Returns the built-in name as stored, which the caller must neither change nor free. A number
// known only through aliases, such as 857, gives null.
T_STR TutCharFormatNameLookup(T_CHAR_FORMAT format) {
  const Registries &reg = registries();
  qs::ProcessLock lock;
  return static_cast<T_STR>(quiet_lookup(reg.number_to_name, int_key(format)));
}

// Null means only that no direct map exists for this direction; TutConvertStr then goes through
// Unicode.
T_CHAR_FORMAT_DRIVER TutCharFormatDriverLookup(T_CHAR_FORMAT from, T_CHAR_FORMAT to) {
  const Registries &reg = registries();
  qs::ProcessLock lock;
  // A side effect of the lookup: it can make the system default current, although the pair being
  // looked up does not depend on it.
  set_current_if_unset(reg);
  return static_cast<T_CHAR_FORMAT_DRIVER>(quiet_lookup(reg.direct_drivers, int_key(driver_key(from, to))));
}

// Hands out the shared record, not a copy, so ensure_loaded and the conversion drivers all work on
// the same entry. An unknown number gives null without setting an error.
T_CHAR_FORMAT_INFO TutCharFormatInfoLookup(T_CHAR_FORMAT format) { return info_of(registries(), format); }

// Translates in place, one byte for one byte, so the string needs no extra room. It suits byte
// strings only: in 16-bit text the first zero byte would end the loop.
T_BOOL TutSwapStr(T_STR str, T_CHAR_FORMAT_DRIVER driver) {
  if (str == nullptr || driver == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Unsigned access matters, since a byte such as 0xC1 could be a negative index as plain char.
  // The end test sees each byte before it is replaced.
  for (auto *p = reinterpret_cast<unsigned char *>(str); *p != 0; ++p) *p = driver->map[*p];
  return T_TRUE;
}

T_BOOL TutSwapChar(char *c, T_CHAR_FORMAT_DRIVER driver) {
  if (c == nullptr || driver == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  auto *p = reinterpret_cast<unsigned char *>(c);
  // NUL is left alone whatever the map holds for index 0, in line with TutSwapStr, which stops at
  // the terminator.
  if (*p != 0) *p = driver->map[*p];
  return T_TRUE;
}

// Prefers a direct byte map and otherwise converts in two steps, source to 16-bit Unicode and
// Unicode to target. On success *place receives a newly allocated string that belongs to the
// caller; str itself is not changed.
T_BOOL TutConvertStr(T_CONST_STR str, T_CHAR_FORMAT from, T_STR *place, T_CHAR_FORMAT to) {
  if (str == nullptr || place == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Tried before the information records, so a pair with a direct map needs neither a record nor
  // loaded tables.
  T_CHAR_FORMAT_DRIVER driver = TutCharFormatDriverLookup(from, to);
  if (driver != nullptr) {
    // A direct map replaces one byte by one byte, so the result is as long as the input, plus the
    // terminator that alloc_result adds.
    size_t len = std::strlen(str);
    auto *copy = static_cast<T_STR>(alloc_result(len, 1, "OutBuf"));
    // alloc_result returns null both when the length reaches the 32-bit limit and when the
    // allocation itself fails, so this one error stands for both.
    if (copy == nullptr) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
    std::memcpy(copy, str, len + 1);
    TutSwapStr(copy, driver);
    *place = copy;
    return T_TRUE;
  }
  *place = nullptr;
  // From here on *place is already null, so each failure below leaves the caller without a stale
  // pointer.
  T_CHAR_FORMAT_INFO from_info = TutCharFormatInfoLookup(from);
  if (from_info == nullptr) return qs::fail(kErrNoFromInfo, T_FALSE);
  T_CHAR_FORMAT_INFO to_info = TutCharFormatInfoLookup(to);
  if (to_info == nullptr) return qs::fail(kErrNoToInfo, T_FALSE);
  // Tables are needed only on this path, so they are requested here rather than when the
  // registries are built. Both formats must be ready before a driver runs, because the drivers
  // return null when their tables are absent.
  if (!ensure_loaded(from_info)) return qs::fail(kErrLoadFrom, T_FALSE);
  if (!ensure_loaded(to_info)) return qs::fail(kErrLoadTo, T_FALSE);
  // The intermediate string is zero-terminated 16-bit text owned by this function. For an ISO10646
  // source, str already holds 16-bit units despite its char type.
  uint16_t *uni = from_info->to_uni == nullptr ? nullptr : from_info->to_uni(str, from_info);
  if (uni == nullptr) return qs::fail(kErrToUni, T_FALSE);
  T_STR result = to_info->from_uni == nullptr ? nullptr : to_info->from_uni(uni, to_info);
  // Freed before the result is tested, so the intermediate string is released on success and
  // failure alike.
  T_FREE(uni, "OutBuf");
  if (result == nullptr) return qs::fail(kErrFromUni, T_FALSE);
  *place = result;
  return T_TRUE;
}

// Counts bytes, not characters, and leaves out the terminator: three characters take 6 bytes in
// ISO10646 and 3 in CP00437, while a two-byte BIG5 character counts as 2. Null returns 0 like an
// empty string, but also sets an error.
T_INT4 TutStrLenByte(T_CONST_STR str, T_CHAR_FORMAT format) {
  if (str == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 0);
  if (is_unicode_format(format)) return static_cast<T_INT4>(2 * unicode_length(str));
  return static_cast<T_INT4>(std::strlen(str));
}

// Excludes the terminator as well, so a buffer for a copy needs one byte more, or two for
// ISO10646.
T_INT4 TutTextGetSize(T_CONST_STR str, T_CHAR_FORMAT format) { return TutStrLenByte(str, format); }

// The caller must provide room for the text and its terminator; nothing here checks the size of
// dst.
T_STR TutStrCpy(T_STR dst, T_CONST_STR src, T_CHAR_FORMAT format) {
  if (dst == nullptr || src == nullptr) return qs::fail<T_STR>(T_ERR_NULL_PTR, nullptr);
  // strlen would stop at the first zero byte of 16-bit text, which for Latin letters lies inside
  // the first character. "AB" takes 2 * (2 + 1) = 6 bytes in ISO10646 and 3 in a byte format.
  size_t size = is_unicode_format(format) ? 2 * (unicode_length(src) + 1) : std::strlen(src) + 1;
  // memmove rather than memcpy, so source and destination may overlap.
  std::memmove(dst, src, size);
  return dst;
}

// Gives the ascending order by Unicode value that a binary search over uni_elements relies on.
// Both values are 16-bit and widened first, so the difference stays within -65535 to 65535 and
// cannot overflow. A null argument returns 0, which looks like equality except for the error
// number.
T_INT4 TutCompareUni(T_CHAR_EL a, T_CHAR_EL b) {
  if (a == nullptr || b == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 0);
  return static_cast<T_INT4>(a->uni) - static_cast<T_INT4>(b->uni);
}

// The same comparison by source code, matching the order needed for lookups in src_elements.
T_INT4 TutCompareSrcCp(T_CHAR_EL a, T_CHAR_EL b) {
  if (a == nullptr || b == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 0);
  return static_cast<T_INT4>(a->src_cp) - static_cast<T_INT4>(b->src_cp);
}

}  // extern "C"
