// Per-thread error numbers, the error-text registry, TutPerror and the error-report facility.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"

namespace {

// The built-in texts: 1 to 30 belong to the utility library, 500 and up to the messaging library.
struct BuiltinText {
  T_INT4 num;
  const char *text;
};
// Numbers absent here have no text until TutErrStrCreate adds one: TutErrNumToStr(2) gives
// "unknown error 2".
constexpr BuiltinText kBuiltinTexts[] = {
    {1, "C"},
    {3, "NULL pointer"},
    {4, "value too small"},
    {5, "value too large"},
    {6, "already exists"},
    {7, "value invalid"},
    {8, "doesn't exist"},
    {9, "timeout reached"},
    {10, "end of file"},
    {11, "value is the same"},
    {12, "value unknown"},
    {13, "value required"},
    {14, "type invalid"},
    {15, "type mismatch"},
    {16, "interrupted"},
    {17, "verify failed"},
    {18, "end of traversal"},
    {19, "empty"},
    {20, "value mismatch"},
    {21, "type unknown"},
    {24, "file corrupt"},
    {25, "would block"},
    {28, "read only"},
    {30, "no memory"},
    {500, "connection initialization failed"},
    {502, "server not connected"},
    {503, "server already connected"},
    {504, "server denied access"},
    {505, "message corrupt"},
    {507, "message invalid"},
    {508, "end of message"},
    {509, "field type invalid"},
    {510, "field type mismatch"},
    {512, "in progress"},
    {514, "failure detected"},
    {517, "in use"},
    {518, "GMD sender timeout"},
    {519, "GMD receiver timeout"},
    {520, "GMD receiver exit"},
    {521, "GMD no receivers"},
    {522, "protocol mismatch"},
};

T_HASH_TABLE g_err_texts = nullptr;  // utErrStrHashTable, guarded by the process mutex
T_BOOL g_print_error = T_TRUE;       // utPrintError, the switch of TutPerror

// The number itself travels in the pointer, which is never meant to be dereferenced.
inline T_PTR int_key(T_INT4 n) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(n)); }

// Builds the registry on first use; the caller holds the process mutex.
T_HASH_TABLE err_texts() {
  if (g_err_texts == nullptr) {
    // Filling the table must not disturb the error number of a caller who only asked for a text.
    qs::ErrStateGuard keep;
    g_err_texts = TutHashCreateInt(50);
    for (const auto &b : kBuiltinTexts) {
      TutHashInsert(g_err_texts, int_key(b.num), const_cast<char *>(b.text));
    }
  }
  return g_err_texts;
}

// ---- error reports ----------------------------------------------------------------------

enum ParamKind { kFree = 0, kString = 1, kDouble = 3, kChar = 4, kInt = 7, kLong = 9, kShort = 11 };

// A value and its format come from the program, the name from the error-message file; the two meet
// by position. Slot 0 belongs to parameter 1 and to the first name listed in the entry. The kind
// decides which of the three value fields is in use.
struct Param {
  std::string format;  // from the caller's '%' on
  std::string name;    // from the error-message file
  ParamKind kind = kFree;
  long ival = 0;
  double dval = 0.0;
  std::string sval;
  // Tells a slot that holds a value from one that was only named by the file; print_expanded skips
  // the latter.
  bool has_format = false;
};

constexpr int kMaxParams = 10;
constexpr size_t kMaxFileLine = 254;
// Applies only to lines in which a '$' was found, since substituted values can make them grow.
constexpr size_t kMaxOutLine = 255;

struct ReportState {
  FILE *file = nullptr;
  // Entries below this level are not printed; the starting value 0 lets warnings, severe and fatal
  // errors through.
  T_INT4 severity = 0;
  // 0 selects the novice text, 2 the no_output text and any other value the expert text.
  T_INT4 feedback = 0;
  T_INT4 count = 0;  // parameters named by the last entry read
  Param params[kMaxParams];
};

// One state for the whole process, not one per thread, built at the first call.
ReportState &report() {
  static ReportState state;
  return state;
}

void rprint(const char *format, ...) __attribute__((format(printf, 1, 2)));
void rprint(const char *format, ...) {
  // Every message of the report facility goes to the report's print function (printf).
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

// The parsed shape of one parameter format: exactly one conversion, no '*', no '%n'.
struct ParsedFormat {
  enum Result { kOk, kNoPercent, kBadConversion, kBadSize } result = kOk;
  size_t percent = 0;  // offset of the conversion's '%'
  char modifier = 0;   // 'h', 'l', 'L' or 0
  char conversion = 0;
};

// Accepts flags, width, precision and one size letter, then a conversion. For "%%x %-5.2f" it
// skips the "%%" pair, sets percent to 4 and conversion to 'f'. A '*' or "%n" fails as a bad
// conversion, because neither is in the accepted set; so does "%lld", whose second 'l' is read as
// the conversion.
ParsedFormat parse_param_format(const char *format) {
  ParsedFormat pf;
  const char *p = format;
  // Skip literal "%%" pairs before the conversion.
  for (;;) {
    p = std::strchr(p, '%');
    if (p == nullptr) {
      pf.result = ParsedFormat::kNoPercent;
      return pf;
    }
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    break;
  }
  pf.percent = static_cast<size_t>(p - format);
  const char *q = p + 1;
  while (*q != '\0' && std::strchr("-+ #0", *q) != nullptr) ++q;
  while (*q >= '0' && *q <= '9') ++q;
  if (*q == '.') {
    ++q;
    while (*q >= '0' && *q <= '9') ++q;
  }
  if (*q == 'h' || *q == 'l' || *q == 'L') pf.modifier = *q++;
  // The end of the string is tested first because strchr also finds the terminating zero and would
  // take it for a valid conversion.
  if (*q == '\0' || std::strchr("diouxXfeEgGcs", *q) == nullptr) {
    pf.result = ParsedFormat::kBadConversion;
    return pf;
  }
  pf.conversion = *q++;
  // Whatever follows must be literal text: another conversion would read a value not passed.
  for (; *q != '\0'; ++q) {
    // "%d%%" passes, while "%d %d" or a lone trailing '%' is refused.
    if (*q == '%') {
      if (q[1] != '%') {
        pf.result = ParsedFormat::kBadConversion;
        return pf;
      }
      ++q;
    }
  }
  // The size letter must agree with the types the report can hold: int, short, long and double. So
  // "%ld" passes, while "%Ld", "%Lf", "%lf" and "%ls" are refused.
  if (pf.modifier == 'L' && std::strchr("diouxX", pf.conversion) != nullptr) pf.result = ParsedFormat::kBadSize;
  if (pf.modifier != 0 && std::strchr("eEfgG", pf.conversion) != nullptr) pf.result = ParsedFormat::kBadSize;
  if (pf.modifier != 0 && (pf.conversion == 'c' || pf.conversion == 's')) pf.result = ParsedFormat::kBadSize;
  return pf;
}

// Checks a parameter format; prints the report messages and returns false when it is bad.
bool check_param_format(const char *format, T_INT4 n, ParsedFormat &pf) {
  pf = parse_param_format(format);
  switch (pf.result) {
    case ParsedFormat::kOk:
      return true;
    case ParsedFormat::kNoPercent:
      rprint("Format string <%s> for parameter <%ld> is bad.\n", format, static_cast<long>(n));
      return false;
    case ParsedFormat::kBadConversion:
      rprint("Conversion character error in format string <%s> for parameter <%ld>.\n", format + pf.percent,
             static_cast<long>(n));
      return false;
    case ParsedFormat::kBadSize:
      rprint("Invalid size spec in format string.\n");
      return false;
  }
  return false;
}

// Expects a format that parse_param_format accepted. The default branch covers the integer
// conversions: "%hd" gives kShort, "%lx" kLong and "%u" kInt.
ParamKind kind_of(const ParsedFormat &pf) {
  switch (pf.conversion) {
    case 'c':
      return kChar;
    case 's':
      return kString;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      return kDouble;
    default:
      return pf.modifier == 'h' ? kShort : pf.modifier == 'l' ? kLong : kInt;
  }
}

// Literal text before the conversion is dropped and text after it is kept: "size %d bytes" is
// stored as "%d bytes". The string is cleared so that a reused slot does not carry an old value.
void store_param_format(Param &slot, const char *format, const ParsedFormat &pf) {
  slot.format = format + pf.percent;
  slot.kind = kind_of(pf);
  slot.has_format = true;
  slot.sval.clear();
}

// Each branch passes exactly the type that the stored conversion reads, which a variadic call
// cannot check by itself. This is why the kind and the format must be set together, as
// store_param_format does.
std::string format_param(const Param &p) {
  switch (p.kind) {
    case kString:
      return qs::format(p.format.c_str(), p.sval.c_str());
    case kDouble:
      return qs::format(p.format.c_str(), p.dval);
    case kChar:
    case kInt:
      return qs::format(p.format.c_str(), static_cast<int>(p.ival));
    case kShort:
      return qs::format(p.format.c_str(), static_cast<short>(p.ival));
    case kLong:
      return qs::format(p.format.c_str(), p.ival);
    case kFree:
      break;
  }
  return {};
}

// Reads one line of at most kMaxFileLine characters (the rest of a longer line is dropped).
bool read_line(FILE *f, std::string &line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Characters past the limit are still consumed, so that the next call starts at the next real
    // line.
    if (line.size() < kMaxFileLine) line.push_back(static_cast<char>(c));
  }
  return any;
}

bool starts_with(const std::string &s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Replaces each '$' followed by a parameter name with the formatted value. With the name size, the
// format "%d" and the value 12, "got $size bytes" prints as "got 12 bytes". A '$' that matches no
// stored parameter is copied unchanged, together with the text up to the next white space.
void print_expanded(const std::string &line) {
  ReportState &r = report();
  if (line.find('$') == std::string::npos) {
    rprint("%s\n", line.c_str());
    return;
  }
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '$') {
      out.push_back(line[i++]);
      continue;
    }
    const Param *match = nullptr;
    for (int k = 0; k < r.count && k < kMaxParams; ++k) {
      const Param &p = r.params[k];
      // The name only has to match the start of the text after the '$', so "$sizes" gives "12s".
      // The first matching slot wins, which makes the order of names in the file matter when one
      // begins with another.
      if (p.has_format && !p.name.empty() && line.compare(i + 1, p.name.size(), p.name) == 0) {
        match = &p;
        break;
      }
    }
    if (match != nullptr) {
      out += format_param(*match);
      i += 1 + match->name.size();
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) out.push_back(line[i++]);
    }
  }
  if (out.size() > kMaxOutLine) out.resize(kMaxOutLine);
  rprint("%s\n", out.c_str());
}

// Looks up one entry of the error file and prints its text. An entry is a line starting with
// "-----", then one line each for the number, the severity word and the parameter count, then one
// line per name, then the sections. Returns false when the file cannot be opened or the entry
// cannot be read, but true when there is merely nothing to print.
bool print_entry(const char *func_name, T_INT4 err_num) {
  ReportState &r = report();
  rprint("\n%s: ", func_name);
  // The file is opened by the first report and stays open; each later search starts again from the
  // top.
  if (r.file == nullptr && !TutErrOpenFile()) {
    rprint("Unable to open error file.\n");
    return false;
  }
  std::rewind(r.file);
  std::string line;
  bool found = false;
  T_INT4 severity = -1;
  while (read_line(r.file, line)) {
    if (!starts_with(line, "-----")) continue;
    if (!read_line(r.file, line)) break;
    // A different number sends the loop on to the next "-----" line, so the first entry with the
    // right number is used.
    if (std::strtol(line.c_str(), nullptr, 10) != err_num) continue;
    if (!read_line(r.file, line)) break;
    found = true;
    if (starts_with(line, "warning")) severity = 0;
    else if (starts_with(line, "severe")) severity = 1;
    else if (starts_with(line, "fatal")) severity = 2;
    break;
  }
  // A missing entry, an unknown severity word (still -1) and a severity below the threshold all
  // end in the same message.
  if (!found || severity < 0 || severity < r.severity) {
    rprint("Error message not available for error number <%ld>.\n", static_cast<long>(err_num));
    std::rewind(r.file);
    return true;
  }
  const char *section;
  const char *end_marker;
  if (r.feedback == 0) {
    section = "novice";
    end_marker = "-----";
  } else if (r.feedback == 2) {
    section = "no_output";
    end_marker = "-----";
  } else {
    // The expert section is expected before the novice one, so it ends where "novice" begins; the
    // other two run up to the next entry's "-----".
    section = "expert";
    end_marker = "novice";
  }
  if (!read_line(r.file, line)) {
    rprint("Error reading number of parameters in error file.\n");
    TutErrClearParams();
    return false;
  }
  long count = std::strtol(line.c_str(), nullptr, 10);
  // Must be checked before the names are read, because they go into an array of kMaxParams slots.
  if (count < 0 || count > kMaxParams) {
    rprint("Too many parameters <%ld> requested in error file.\n", count);
    TutErrClearParams();
    return false;
  }
  r.count = static_cast<T_INT4>(count);
  for (long k = 0; k < count; ++k) {
    if (!read_line(r.file, line)) {
      rprint("Error parsing parameter name in error file.\n");
      TutErrClearParams();
      return false;
    }
    // Only the first word of the line is the name: "  size  in bytes" gives "size". A blank line
    // gives an empty name, which print_expanded never matches.
    size_t b = line.find_first_not_of(" \t");
    size_t e = line.find_first_of(" \t", b == std::string::npos ? 0 : b);
    r.params[k].name = b == std::string::npos ? std::string() : line.substr(b, e - b);
  }
  bool in_section = false;
  while (read_line(r.file, line)) {
    // Testing the end marker first keeps the search inside this entry; without it a missing
    // section would be taken from the next one.
    if (starts_with(line, end_marker)) break;
    if (starts_with(line, section)) {
      in_section = true;
      break;
    }
  }
  if (in_section) {
    while (read_line(r.file, line) && !starts_with(line, end_marker)) print_expanded(line);
  } else {
    rprint("Requested feedback level unavailable for error number <%ld>.\n", static_cast<long>(err_num));
  }
  std::rewind(r.file);
  return true;
}

// Stores the (format, value) pairs of a report; false when a bad format ended the report.
bool store_va_params(va_list args) {
  ReportState &r = report();
  bool warned = false;
  for (T_INT4 n = 1;; ++n) {
    const char *format = va_arg(args, const char *);
    // The list must end with a null pointer in the place of a format, since nothing else tells
    // where the arguments stop.
    if (format == nullptr) return true;
    ParsedFormat pf;
    // After a bad format the type of its value is unknown, so the arguments that follow cannot be
    // found and the walk has to end.
    if (!check_param_format(format, n, pf)) return false;
    ParamKind kind = kind_of(pf);
    Param scratch;
    // Pairs after the tenth are still read and checked, but they land in a scratch slot and are
    // lost, with one message for all of them.
    Param &slot = n <= kMaxParams ? r.params[n - 1] : scratch;
    if (n > kMaxParams && !warned) {
      rprint("TutErrReportParams: Too many parameters supplied.\n");
      warned = true;
    }
    store_param_format(slot, format, pf);
    switch (kind) {
      case kString: {
        const char *s = va_arg(args, const char *);
        slot.sval = s != nullptr ? s : "(null)";
        break;
      }
      case kDouble:
        slot.dval = va_arg(args, double);
        break;
      case kLong:
        slot.ival = va_arg(args, long);
        break;
      default:
        // A char or short passed through "..." arrives as int, so it has to be fetched as int.
        slot.ival = va_arg(args, int);
        // Narrows to what "%hd" would print: with a 16-bit short, 70000 becomes 4464.
        if (kind == kShort) slot.ival = static_cast<short>(slot.ival);
        break;
    }
  }
}

// A jump buffer that nobody armed is all zero bytes: setjmp always stores a non-zero stack.
jmp_buf g_err_jump_buffer;  // utErrJumpBuffer

bool jump_buffer_armed(const jmp_buf *buf) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(buf);
  for (size_t i = 0; i < sizeof(jmp_buf); ++i)
    if (bytes[i] != 0) return true;
  return false;
}

}  // namespace

namespace qs {

// Runs the formatting twice, first to learn the length and then to write. The first pass works on
// a copy because the second still needs the arguments; afterwards the caller's list is used up. An
// empty result and a formatting error both give an empty string.
std::string vformat(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  // The size includes one more byte for the terminating zero, which falls on the string's own
  // terminator.
  std::vsnprintf(s.data(), s.size() + 1, format, args);
  return s;
}

std::string format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = vformat(format, args);
  va_end(args);
  return s;
}

// Cuts the text to fit and still ends it with a zero: "abcdefg" into 5 bytes gives "abcd". A null
// source gives an empty string; a null target or a capacity of 0 writes nothing.
void copy_bounded(char *dst, size_t cap, const char *src) {
  if (dst == nullptr || cap == 0) return;
  size_t n = src != nullptr ? std::strlen(src) : 0;
  if (n >= cap) n = cap - 1;
  if (n > 0) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

T_TSD tsd_keep_errno() {
#ifndef T_NO_THREADS
  // A cached record is returned without any call that could touch errno, so nothing needs saving
  // on this path.
  if (T_TSD tsd = tsd_cache) return tsd;
#endif
  int saved = errno;  // a thread's first call allocates its record, which may change errno
  T_TSD tsd = TutGetTsdValue();
  errno = saved;
  return tsd;
}

// Zeroes the default jump buffer, which marks it as not set. A program that wants to use it must
// therefore call setjmp on it after TutInit, because TutInit runs this and wipes an earlier one.
void arm_default_jump_buffer() { std::memset(&g_err_jump_buffer, 0, sizeof g_err_jump_buffer); }

}  // namespace qs

extern "C" {

// ---- error number and system codes --------------------------------------------------------

struct T_TSD_STRUCT *TutErrNumSaveTsd(T_ERR_STATE *state) {
  if (state == nullptr) {
    TutErrNumSet(3);
    return nullptr;
  }
  int saved = errno;  // read first: fetching the record may change errno
  // The C, OS and socket codes are all errno here, so one value fills the three fields.
  state->c_err_num = state->os_err_num = state->socket_err_num = saved;
  T_TSD tsd = TutGetTsdValue();
  state->err_num = tsd != nullptr ? tsd->err_num : 0;
  errno = saved;
  return tsd;
}

T_BOOL TutErrNumRestoreTsd(const T_ERR_STATE *state, struct T_TSD_STRUCT *tsd) {
  // Error 3 goes into the calling thread's own record (TutErrNumSet fetches it without this
  // function), so a missing record argument is reported too and nothing recurses.
  if (state == nullptr || tsd == nullptr) {
    TutErrNumSet(3);
    return T_FALSE;
  }
  // The last assignment decides, so errno ends up as the socket code even when that is 0, whereas
  // TutErrNumRestore skips zeros. For a state filled by TutErrNumSaveTsd the three are equal.
  errno = state->c_err_num;
  errno = state->os_err_num;
  errno = state->socket_err_num;
  tsd->err_num = state->err_num;
  return T_TRUE;
}

// Leaves errno alone, so a system code can be kept beside the library's own number.
void TutErrNumSet(T_INT4 num) {
  T_TSD tsd = qs::tsd_keep_errno();
  QS_EXPECT(tsd != nullptr, "T_NULL != tsd");
  if (tsd != nullptr) tsd->err_num = num;
}

T_INT4 TutErrNumGet(void) {
  T_TSD tsd = qs::tsd_keep_errno();
  QS_EXPECT(tsd != nullptr, "T_NULL != tsd");
  return tsd != nullptr ? tsd->err_num : 0;
}

// Points into the calling thread's own record; another thread that asks gets a different address.
T_INT4 *TutErrNumGetPtr(void) {
  T_TSD tsd = qs::tsd_keep_errno();
  QS_EXPECT(tsd != nullptr, "T_NULL != tsd");
  return tsd != nullptr ? &tsd->err_num : nullptr;
}

// Number 1 says that the real reason is in errno. A code of 0 means "keep what the failed call
// left": after an fopen that failed with ENOENT, TutErrNumSetC(0) leaves ENOENT in place.
void TutErrNumSetC(T_INT4 code) {
  int saved = errno;
  TutErrNumSet(1);
  errno = code != 0 ? code : saved;
}
T_INT4 TutErrNumGetC(void) { return errno; }
void TutErrNumSetOs(T_INT4 code) { TutErrNumSetC(code); }
T_INT4 TutErrNumGetOs(void) { return errno; }
void TutErrNumSetSocket(T_INT4 code) { TutErrNumSetC(code); }
T_INT4 TutErrNumGetSocket(void) { return errno; }

void TutErrNumSetVms(T_INT4 code, T_INT4 os_err_num) {
  QS_EXPECT(0 == os_err_num, "0 == os_err_num");
  TutErrNumSet(1);
  errno = code;
}

T_BOOL TutErrNumSave(T_ERR_STATE *state) {
  if (state == nullptr) return qs::fail(3, T_FALSE);
  int saved = errno;
  state->c_err_num = state->os_err_num = state->socket_err_num = saved;
  state->err_num = TutErrNumGet();
  errno = saved;
  return T_TRUE;
}

T_BOOL TutErrNumRestore(const T_ERR_STATE *state) {
  if (state == nullptr) return qs::fail(3, T_FALSE);
  // A saved code of 0 leaves errno as it is now (the last non-zero of the three codes wins, as
  // setting them one after the other would); the error number comes back exactly.
  int code = errno;
  for (T_INT4 c : {state->c_err_num, state->os_err_num, state->socket_err_num}) {
    if (c != 0) code = c;
  }
  // The number is set first and errno last, so that nothing done on the way can change the
  // restored code.
  TutErrNumSet(state->err_num);
  errno = code;
  return T_TRUE;
}

// ---- error texts --------------------------------------------------------------------------

const char *TutErrNumToStr(T_INT4 num) {
  const char *text;
  {
    qs::ProcessLock lock;
    qs::ErrStateGuard keep;  // a failed lookup must not change the caller's error number
    text = static_cast<const char *>(TutHashLookup(err_texts(), int_key(num)));
  }
  if (text != nullptr) return text;
  T_ERR_STATE state;
  T_TSD tsd = TutErrNumSaveTsd(&state);
  if (tsd == nullptr) return "unknown error";
  // The text is built in the thread's own buffer, so it holds only until the same thread asks for
  // another unknown number.
  std::snprintf(tsd->err_buf, sizeof tsd->err_buf, "unknown error %ld", static_cast<long>(num));
  TutErrNumRestoreTsd(&state, tsd);
  return tsd->err_buf;
}

const char *TutErrStrGet(void) { return TutErrNumToStr(TutErrNumGet()); }

// Adds a text for a number that has none. Number 3, for example, is built in, so a text for it is
// refused with error 6.
T_BOOL TutErrStrCreate(T_INT4 num, const char *text) {
  if (text == nullptr) return qs::fail(3, T_FALSE);
  // Held over both the lookup and the insertion, so that two threads adding the same number cannot
  // both find it free.
  qs::ProcessLock lock;
  T_HASH_TABLE table = err_texts();
  bool exists;
  {
    // Finding nothing is the good case here and must not leave an error number behind.
    qs::ErrStateGuard keep;
    exists = TutHashLookup(table, int_key(num)) != nullptr;
  }
  // The table keeps the first text and warns about the second; nothing new is stored then.
  TutHashInsert(table, int_key(num), const_cast<char *>(text));
  if (exists) return qs::fail(6, T_FALSE);
  return T_TRUE;
}

// Prints only when the current error number is 1, that is, when errno holds the reason. For other
// numbers, or when switched off, it prints nothing and still returns true.
T_BOOL TutPerror(const char *name) {
  if (name == nullptr) return qs::fail(3, T_FALSE);
  T_ERR_STATE state;
  TutErrNumSave(&state);
  T_BOOL on;
  {
    qs::ProcessLock lock;
    on = g_print_error;
  }
  if (on && state.err_num == 1) {
    T_INT4 e = state.c_err_num;
    // Gives null for a code the C library does not know; the text is then built from the number,
    // as in "Error 9999".
    const char *sys = e >= 1 ? strerrordesc_np(e) : nullptr;
    std::string text = sys != nullptr ? std::string(sys) : qs::format("Error %ld", static_cast<long>(e));
    TutOutDebug("%s: %s\n", name, text.c_str());
  }
  TutErrNumRestore(&state);
  return T_TRUE;
}

T_BOOL TutPerrorSetEnable(T_BOOL on) {
  if (on != T_TRUE && on != T_FALSE) return qs::fail(7, T_FALSE);
  qs::ProcessLock lock;
  g_print_error = on;
  return T_TRUE;
}

T_BOOL TutPerrorGetEnable(T_BOOL *on) {
  if (on == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  *on = g_print_error;
  return T_TRUE;
}

// ---- error reports ------------------------------------------------------------------------

void TutErrVReportParams(const char *func_name, T_INT4 err_num, va_list args) {
  // The values must be in their slots before print_entry runs, since it fills in the names and
  // expands the text from them. A bad format ends the report before the error number is set.
  if (!store_va_params(args)) return;
  TutErrNumSet(err_num);
  print_entry(func_name != nullptr ? func_name : "unknown_func_name", err_num);
  // Empties the slots so that the next report does not show the values of this one.
  TutErrClearParams();
}

void TutErrReportParams(const char *func_name, T_INT4 err_num, ...) {
  va_list args;
  va_start(args, err_num);
  TutErrVReportParams(func_name, err_num, args);
  va_end(args);
}

void TutErrReportParamsJmp(const char *func_name, T_INT4 err_num, jmp_buf *target, ...) {
  va_list args;
  va_start(args, target);
  TutErrVReportParams(func_name, err_num, args);
  va_end(args);
  // A null target selects the default buffer. Only that one can be recognised as never set; a
  // caller who passes another buffer must have called setjmp on it.
  if (target == nullptr) target = &g_err_jump_buffer;
  if (target == &g_err_jump_buffer && !jump_buffer_armed(target)) {
    TutOut("Default error jump buffer has not been set.  Exiting.\n");
    std::exit(2);
  }
  // The matching setjmp returns 1, and its function must still be running. The frames in between
  // are left without running destructors, so they must not hold objects that need one, nor locks.
  longjmp(*target, 1);
}

// Sets one parameter ahead of a report; the value stays until a report has printed it or
// TutErrClearParams runs. value_ptr must point to the type the format names: a double for "%f", a
// short for "%hd", the characters themselves for "%s". The value is copied, so the caller's memory
// may go afterwards.
T_BOOL TutErrParamSet(T_INT4 number, const char *format, const void *value_ptr) {
  if (format == nullptr) {
    rprint("TutErrParamSet: Format string is NULL.\n");
    return T_FALSE;
  }
  if (number < 1 || number > kMaxParams) {
    rprint("TutErrParamSet: Parameter number <%ld> must be between <%d> and <%d>.\n", static_cast<long>(number), 1,
           kMaxParams);
    return T_FALSE;
  }
  ParsedFormat pf;
  if (!check_param_format(format, number, pf)) return T_FALSE;
  if (value_ptr == nullptr) return qs::fail(3, T_FALSE);
  Param &slot = report().params[number - 1];
  store_param_format(slot, format, pf);
  switch (slot.kind) {
    case kString:
      slot.sval = static_cast<const char *>(value_ptr);
      break;
    case kDouble:
      // memcpy reads the value without requiring the pointer to be aligned for its type.
      std::memcpy(&slot.dval, value_ptr, sizeof(double));
      break;
    case kChar:
      slot.ival = *static_cast<const char *>(value_ptr);
      break;
    case kShort: {
      short v;
      std::memcpy(&v, value_ptr, sizeof v);
      slot.ival = v;
      break;
    }
    case kLong: {
      long v;
      std::memcpy(&v, value_ptr, sizeof v);
      slot.ival = v;
      break;
    }
    default: {
      int v;
      std::memcpy(&v, value_ptr, sizeof v);
      slot.ival = v;
      break;
    }
  }
  return T_TRUE;
}

// Clears names, formats and values; the open file and the severity and feedback levels stay.
void TutErrClearParams(void) {
  for (auto &p : report().params) p = Param{};
}

// The level is stored without a range check, because print_entry treats any value other than 0 and
// 2 as expert.
T_INT4 TutErrFeedbackSet(T_INT4 level) { return report().feedback = level; }
T_INT4 TutErrFeedbackGet(void) { return report().feedback; }
T_INT4 TutErrSeveritySet(T_INT4 level) { return report().severity = level; }
T_INT4 TutErrSeverityGet(void) { return report().severity; }

T_BOOL TutErrOpenFile(void) {
  // QSERRDIR takes precedence over QSHOME, and both get the same tail: /opt/qs leads to
  // /opt/qs/error/errors.err.
  const char *dir = std::getenv("QSERRDIR");
  if (dir == nullptr) dir = std::getenv("QSHOME");
  if (dir == nullptr) {
    rprint("TutErrOpenFile: Environment variable %s is not set.\n", "QSHOME");
    return T_FALSE;
  }
  std::string path = std::string(dir) + "/error/errors.err";
  ReportState &r = report();
  // Closing an open file first lets a second call pick up a changed directory without leaking the
  // stream. If the new open fails, the pointer is null and the next report tries again.
  if (r.file != nullptr) std::fclose(r.file);
  r.file = std::fopen(path.c_str(), "r");
  if (r.file == nullptr) {
    rprint("Error opening file \"%s\" \n", path.c_str());
    return T_FALSE;
  }
  return T_TRUE;
}

// Succeeds when nothing is open.
T_BOOL TutErrCloseFile(void) {
  ReportState &r = report();
  if (r.file == nullptr) return T_TRUE;
  int rc = std::fclose(r.file);
  // Cleared even if fclose failed, because the stream must not be used after that call in either
  // case; the next report opens the file anew.
  r.file = nullptr;
  if (rc != 0) {
    rprint("Error while closing error file.\n");
    return T_FALSE;
  }
  return T_TRUE;
}

// For the program's own setjmp call, which has to be made in a function that is still active when
// TutErrReportParamsJmp jumps.
jmp_buf *TutErrGetJumpBufferPtr(void) { return &g_err_jump_buffer; }

}  // extern "C"
