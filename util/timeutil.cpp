// Wall time with its test hook, the settable current time and its time_change callbacks, time
// arithmetic, the time converters and frame pacing.
#include <sys/time.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "internal.h"

namespace {

// ---- process state, under the process mutex ----

T_REAL8 g_current = 0.0;                   // the current time as a real
T_TIME_STRUCT g_current_struct = {-1, -1};  // ... and as a struct; {-1, -1}: never set
// The hook counts as active when neither field is -1, so {0, 5} is a test time while {-1, 5} gives
// the wall time back to the clock function.
T_TIME_STRUCT g_test_wall = {-1, -1};       // the test wall time; in force without a -1
qs::WallClockFunc g_wall_clock = nullptr;   // the system clock when nullptr
char g_wall_str[32];                        // TutGetWallTimeStr's text

T_HASH_TABLE g_cvtrs = nullptr;  // converters by name, case-insensitive
T_TIME_CVTR g_current_cvtr = nullptr;

bool g_frame_running = false;  // TutFrameCheck has recorded a first frame
T_REAL8 g_frame_prev = 0.0;
T_INT4 g_frame_count = 0;

bool test_wall_in_force() { return g_test_wall.sec != -1 && g_test_wall.usec != -1; }

T_BOOL system_clock(T_TIME_STRUCT *now) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return T_FALSE;
  now->sec = static_cast<T_INT4>(tv.tv_sec);
  now->usec = static_cast<T_INT4>(tv.tv_usec);
  return T_TRUE;
}

// The wall time as a struct; false (error 1 reported) when the clock cannot be read.
bool wall_time(T_TIME_STRUCT *now) {
  // The clock function is chosen under the lock but called after this block has released its own
  // hold, so a slow clock does not keep the mutex through this function. A test time returns from
  // inside the block and reads no clock.
  qs::WallClockFunc clock;
  {
    qs::ProcessLock lock;
    if (test_wall_in_force()) {
      *now = g_test_wall;
      return true;
    }
    clock = g_wall_clock != nullptr ? g_wall_clock : system_clock;
  }
  if (!clock(now)) {
    TutErrNumSetC(0);
    TutPerror("gettimeofday");
    return false;
  }
  return true;
}

// For example {12, 500000} gives 12 + 500000 / 1000000 = 12.5.
T_REAL8 struct_seconds(const T_TIME_STRUCT &t) {
  return static_cast<T_REAL8>(t.sec) + static_cast<T_REAL8>(t.usec) / 1000000.0;
}

// Runs the time_change callbacks, when the type exists; the caller holds the process mutex.
void announce_time_change() {
  T_CB_TYPE type = TutCbTypeNumLookup(T_CB_TYPE_TIME_CHANGE);
  if (type == nullptr) return;
  T_TIME_CHANGE_CB_DATA_STRUCT data = {nullptr, &g_current_struct};
  TutCbTypeCall(type, nullptr, reinterpret_cast<T_CB_DATA>(&data));
}

// The time_change type, created with its callbacks on the global list only.
T_CB_TYPE time_change_type() {
  return qs::cb_type_ensure(T_CB_TYPE_TIME_CHANGE, "time_change", T_CB_GLOBAL_ONLY, T_CB_INDIRECT);
}

// ---- the built-in converters ----

// A converter's result buffer, allocated at its first conversion and freed by its destroy
// function; the caller holds the process mutex.
struct ResultBuffer {
  char *text = nullptr;
  size_t size = 0;
  // Copies s in and grows the block when the text with its closing zero does not fit; it never
  // shrinks here. The returned pointer holds until the next set or release of the same buffer,
  // which may overwrite, move or free the text.
  char *set(const char *s) {
    size_t n = std::strlen(s) + 1;
    if (n > size) {
      text = static_cast<char *>(T_REALLOC(text, n, "time converter text"));
      size = n;
    }
    std::memcpy(text, s, n);
    return text;
  }
  void release() {
    if (text != nullptr) T_FREE(text, "time converter text");
    // Clearing both fields lets a later conversion start again from an empty buffer instead of
    // using the freed block.
    text = nullptr;
    size = 0;
  }
};
ResultBuffer g_full_buf;
ResultBuffer g_hms_buf;
ResultBuffer g_numeric_buf;

// ctime of the whole seconds of a value; false when the value is no representable time.
bool ctime_text(T_REAL8 value, char out[32]) {
  // The test for finite values and the bound come before the cast because converting a double that
  // time_t cannot hold is undefined. The length check below guarantees the 24 characters that the
  // callers cut up by fixed positions.
  if (!std::isfinite(value) || std::fabs(value) > 1e15) return false;
  time_t t = static_cast<time_t>(value);
  return ctime_r(&t, out) != nullptr && std::strlen(out) >= 24;
}

// The fraction format of "full": QSFULLFORMAT, read once, else "%.3f".
const char *full_fraction_format() {
  static std::string format;
  static bool read = false;
  if (!read) {
    // Set before the variable is examined, so a conversion started while the warning is being
    // issued would not come back into this branch.
    read = true;
    const char *env = std::getenv("QSFULLFORMAT");
    format = "%.3f";
    if (env != nullptr) {
      // The text is later used as the format for one real number, so one that fails this check
      // must not reach format_real_with.
      if (qs::real_format_ok(env)) {
        format = env;
      } else {
        TutWarning("QSFULLFORMAT <%s> does not format one real number; using %%.3f.\n", env);
      }
    }
  }
  return format.c_str();
}

// Puts the fraction between the clock time and the year of the ctime text. With the default format
// and a value of 0.25 in UTC, the first 19 characters "Thu Jan  1 00:00:00" are followed by ".250"
// and then " 1970". A value without a ctime text yields "error" and T_FALSE.
T_BOOL full_num_to_str(T_REAL8 value, char **out) {
  qs::ProcessLock lock;
  const char *fraction_format = full_fraction_format();
  char ct[32];
  if (!ctime_text(value, ct)) {
    *out = g_full_buf.set("error");
    return T_FALSE;
  }
  T_REAL8 whole = std::trunc(value);
  char fraction[T_STRING_SIZE];
  qs::format_real_with(fraction, sizeof fraction, fraction_format, value - whole);
  std::string text(ct, 19);
  // The first character is the digit before the point, so "0.250" adds ".250". An empty result
  // adds nothing, and the test keeps the + 1 from stepping past the closing zero.
  if (fraction[0] != '\0') text += fraction + 1;
  text.append(ct + 19, 5);  // a blank and the year
  *out = g_full_buf.set(text.c_str());
  return T_TRUE;
}

T_BOOL hms_num_to_str(T_REAL8 value, char **out) {
  qs::ProcessLock lock;
  char ct[32];
  if (!ctime_text(value, ct)) {
    *out = g_hms_buf.set("error");
    return T_FALSE;
  }
  // Ending the text after the seconds and starting at position 11 leaves the eight characters of
  // the clock time: "Thu Jan  1 00:00:00 1970" becomes "00:00:00".
  ct[19] = '\0';
  *out = g_hms_buf.set(ct + 11);  // HH:MM:SS
  return T_TRUE;
}

T_BOOL numeric_num_to_str(T_REAL8 value, char **out) {
  qs::ProcessLock lock;
  *out = g_numeric_buf.set(TutRealToStr(value));
  return T_TRUE;
}

// sscanf reads a number at the start of the text, after blanks, and does not look at what follows
// it. A text that does not begin with a number returns T_FALSE without setting an error number
// here, and *out stays untouched.
T_BOOL numeric_str_to_num(const char *text, T_REAL8 *out) {
  if (text == nullptr || out == nullptr) return qs::fail(3, T_FALSE);
  double v;
  if (std::sscanf(text, "%lf", &v) != 1) return T_FALSE;
  *out = v;
  return T_TRUE;
}

// Runs from TutTimeCvtDestroy, which already holds the process mutex; taking it again works
// because that mutex is recursive. The same goes for the two functions below.
void full_destroy() {
  qs::ProcessLock lock;
  g_full_buf.release();
}
void hms_destroy() {
  qs::ProcessLock lock;
  g_hms_buf.release();
}
void numeric_destroy() {
  qs::ProcessLock lock;
  g_numeric_buf.release();
}

// ---- reading times of day and dates ----

// The messages of one text-to-number converter.
struct ParseTexts {
  // The formats differ in their argument: the _text ones and second_text take a string, the _num
  // ones an int, and extra takes none. Each must stay with the refuse function that supplies that
  // type.
  const char *hour_text, *hour_num, *minute_text, *minute_num, *second_text, *extra;
};
constexpr ParseTexts kFullTexts = {
    "utTimeCvtFullStrToNum: %s is not a valid hour.\n",
    "utTimeCvtFullStrToNum: %d is not a valid hour.\n",
    "utTimeCvtFullStrToNum: %s is not a valid minute.\n",
    "utTimeCvtFullStrToNum: %d is not a valid minute.\n",
    "utTimeCvtFullStrToNum: %s is not a valid second.\n",
    "utTimeCvtFullStrToNum: found extra tokens after year.\n",
};
constexpr ParseTexts kHmsTexts = {
    "utTimeCvtHmsStrToNum: %s is not a valid hour.\n",
    "utTimeCvtHmsStrToNum: %d is not a valid hour.\n",
    "utTimeCvtHmsStrToNum: %s is not a valid minute.\n",
    "utTimeCvtHmsStrToNum: %d is not a valid minute.\n",
    "utTimeCvtHmsStrToNum: %s is not a valid second.\n",
    "utTimeCvtHmsToNum: found extra tokens after second.\n",
};

// The row index is the month number from 0, as in tm_mon, so the order of the rows matters. Each
// row holds the short and the long spelling.
constexpr const char *kMonths[12][2] = {
    {"jan", "january"}, {"feb", "february"}, {"mar", "march"},     {"apr", "april"},
    {"may", "may"},     {"jun", "june"},     {"jul", "july"},      {"aug", "august"},
    {"sep", "september"}, {"oct", "october"}, {"nov", "november"}, {"dec", "december"},
};

// Accepts a whole short or long name in either case: "Feb" and "FEBRUARY" both give 1, while
// "febr" gives -1.
int month_number(const char *word) {
  for (int m = 0; m < 12; ++m) {
    if (TutStrCmpi(word, kMonths[m][0]) == 0 || TutStrCmpi(word, kMonths[m][1]) == 0) return m;
  }
  return -1;
}

// Takes the month from 0, so 1 is February. It allows 29 there because the year stands at the end
// of the text and is not known yet; parse_clock_text checks for a leap year afterwards.
int days_in_month(int month) {
  switch (month) {
    case 1:
      return 29;
    case 3:
    case 5:
    case 8:
    case 10:
      return 30;
    default:
      return 31;
  }
}

// By these tests 2000 is a leap year, being divisible by 400, and 1900 is not.
bool leap_year(long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0) && y % 4000 != 0; }

bool fractional(T_REAL8 v) { return v != std::floor(v); }

// A value for a "%d" or "%ld" message: numbers beyond the integer range print as its end.
int as_int(T_REAL8 v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// The calendar date that a text without one takes: the current time's when it is set, else
// the system clock's.
struct tm date_of_now() {
  // A current time of exactly 0.0 counts as not set, which is also its value at start-up.
  T_REAL8 current = TutGetCurrentTime();
  time_t now = current != 0.0 ? static_cast<time_t>(current) : std::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  return tmv;
}

// The lexer over a time text.  Its error function prints the lexer's message with the file and
// line and returns; the lexer is then failed and every read below reports false.
class TimeLexer {
 public:
  // The object owns the lexer from here to the destructor. Copying is deleted because two objects
  // would destroy the same lexer.
  explicit TimeLexer(const char *text)
      : lex_(TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, TutLexLongjmpErrorFunc, 0)) {}
  ~TimeLexer() { TutLexDestroy(lex_); }
  TimeLexer(const TimeLexer &) = delete;
  TimeLexer &operator=(const TimeLexer &) = delete;

  T_INT4 token() const { return lex_->token; }
  bool ok() const { return !qs::lex_failed(lex_); }
  // The value is stored before the state of the lexer is checked, so it means something only when
  // the result is true. The same holds for word.
  bool number(T_REAL8 *value) {
    TutLexAccept(lex_, T_TOK_NUMBER);
    *value = lex_->num;
    return ok();
  }
  bool colon() {
    TutLexAccept(lex_, T_TOK_COLON);
    return ok();
  }
  bool word(std::string *text) {
    TutLexAcceptId(lex_);
    *text = lex_->id;
    return ok();
  }

 private:
  T_LEXER lex_;
};

// Warns about a number in its text form ("%s" messages) and fails.
T_BOOL refuse_text(const char *format, T_REAL8 value) {
  char text[T_STRING_SIZE];
  TutRealToStrCopy(value, text);
  TutWarning(format, text);
  return T_FALSE;
}

// Warns about a number as an integer ("%d" messages) and fails.
T_BOOL refuse_int(const char *format, T_REAL8 value) {
  TutWarning(format, as_int(value));
  return T_FALSE;
}

// Reads "[month day] hour:minute:second [year]" (with_date) or "hour:minute:second"; what the
// text leaves out comes from the date of now.
T_BOOL parse_clock_text(const char *text, bool with_date, T_REAL8 *out) {
  const ParseTexts &msg = with_date ? kFullTexts : kHmsTexts;
  TimeLexer lex(text);
  struct tm when = date_of_now();
  bool have_month = false;
  T_REAL8 v = 0.0;
  // Checked before the token is looked at, since the lexer may have failed already on the start of
  // the text.
  if (!lex.ok()) return T_FALSE;
  // The first token decides the form: with a code of 0 or more the text must open with a month
  // name and a day, otherwise it goes straight to the hour.
  if (with_date && lex.token() >= 0) {
    std::string word;
    if (!lex.word(&word)) return T_FALSE;
    int month = month_number(word.c_str());
    if (month < 0) {
      TutWarning("utTimeCvtFullStrToNum: %s is not a valid month.\n", word.c_str());
      return T_FALSE;
    }
    have_month = true;
    if (!lex.number(&v)) return T_FALSE;
    if (fractional(v)) return refuse_text("utTimeCvtFullStrToNum: %s is not a valid day of the month.\n", v);
    if (v < 1.0 || v > days_in_month(month)) {
      return refuse_int("utTimeCvtFullStrToNum: %d is not a valid day of the month.\n", v);
    }
    when.tm_mon = month;
    when.tm_mday = as_int(v);
  }
  if (!lex.number(&v)) return T_FALSE;
  if (fractional(v)) return refuse_text(msg.hour_text, v);
  if (v > 23.0) return refuse_int(msg.hour_num, v);
  when.tm_hour = as_int(v);
  if (!lex.colon() || !lex.number(&v)) return T_FALSE;
  if (fractional(v)) return refuse_text(msg.minute_text, v);
  if (v > 59.0) return refuse_int(msg.minute_num, v);
  when.tm_min = as_int(v);
  if (!lex.colon() || !lex.number(&v)) return T_FALSE;
  // Seconds may have a fraction, so the whole part is compared: 59.75 passes and 60 is refused.
  // The fraction is kept in seconds, because struct tm holds whole seconds, and is added back
  // after mktime.
  if (std::floor(v) > 59.0) return refuse_text(msg.second_text, v);
  T_REAL8 seconds = v;
  when.tm_sec = as_int(std::floor(v));
  // Text after the seconds is an error for "hms"; for "full" it must be a year, and then nothing
  // more.
  if (lex.token() != T_TOK_EOF) {
    if (!with_date) {
      TutWarning("%s", msg.extra);
      return T_FALSE;
    }
    if (!lex.number(&v)) return T_FALSE;
    // A year is accepted only together with a month and day; otherwise today's month and day would
    // be moved into another year.
    if (!have_month) {
      TutWarning("utTimeCvtFullStrToNum: year not allowed when month and day ommitted.\n");
      return T_FALSE;
    }
    if (lex.token() != T_TOK_EOF) {
      TutWarning("%s", msg.extra);
      return T_FALSE;
    }
    if (fractional(v)) return refuse_text("utTimeCvtFullStrToNum: %s is not a valid year.\n", v);
    // The bound keeps the cast to long in range for huge numbers; 100000 is still refused by the
    // range check below.
    long year = v > 100000.0 ? 100000 : static_cast<long>(v);
    // Two-digit years 70 to 99 mean the 1900s, so 98 becomes 1998. Other years must be written in
    // full: 5 is refused, not read as 2005.
    if (year >= 70 && year <= 99) {
      year += 1900;
    } else if (year < 1970 || year > 2037) {
      // The years a 32-bit time of the system can hold.
      TutWarning("utTimeCvtFullStrToNum: %ld is not a valid year.\n", year);
      return T_FALSE;
    }
    when.tm_year = static_cast<int>(year - 1900);
  }
  // This has to wait until the year is known, whether it was read or taken from today: "Feb 29"
  // passes for 2024 and is refused for 2023. Without a month in the text the date is today's and
  // needs no check.
  if (have_month && when.tm_mon == 1 && when.tm_mday == 29 && !leap_year(when.tm_year + 1900L)) {
    return refuse_int("utTimeCvtFullStrToNum: %d is not a valid day of the month.\n", 29);
  }
  // The flag copied from today may be wrong for the date that was read; -1 makes mktime work out
  // whether daylight saving time applies.
  when.tm_isdst = -1;
  time_t t = std::mktime(&when);
  *out = static_cast<T_REAL8>(t) + (seconds - std::floor(seconds));
  return T_TRUE;
}

T_BOOL full_str_to_num(const char *text, T_REAL8 *out) {
  if (text == nullptr || out == nullptr) return qs::fail(3, T_FALSE);
  return parse_clock_text(text, true, out);
}

T_BOOL hms_str_to_num(const char *text, T_REAL8 *out) {
  if (text == nullptr || out == nullptr) return qs::fail(3, T_FALSE);
  return parse_clock_text(text, false, out);
}

// ---- the converter registry ----

T_TIME_CVTR add_converter(const char *name, T_TIME_NUM_TO_STR_FUNC to_str, T_TIME_STR_TO_NUM_FUNC to_num,
                          T_TIME_CVT_DESTROY_FUNC destroy) {
  auto *c = static_cast<T_TIME_CVTR>(T_CALLOC(sizeof(T_TIME_CVTR_STRUCT), "T_TIME_CVTR"));
  size_t n = std::strlen(name) + 1;
  c->name = static_cast<char *>(T_MALLOC(n, "time converter name"));
  TutStrLwr(c->name, name);
  c->num_to_str_func = to_str;
  c->str_to_num_func = to_num;
  c->destroy_func = destroy;
  TutHashInsert(g_cvtrs, c->name, c);
  return c;
}

// The registry with its built-ins; the caller holds the process mutex.
T_HASH_TABLE converters() {
  if (g_cvtrs == nullptr) {
    g_cvtrs = TutHashCreateStri(8);
    add_converter("full", full_num_to_str, full_str_to_num, full_destroy);
    g_current_cvtr = add_converter("hms", hms_num_to_str, hms_str_to_num, hms_destroy);
    add_converter("numeric", numeric_num_to_str, numeric_str_to_num, numeric_destroy);
  }
  return g_cvtrs;
}

T_TIME_CVTR lookup_converter(const char *name) {
  qs::ErrStateGuard keep;
  return static_cast<T_TIME_CVTR>(TutHashLookup(converters(), const_cast<char *>(name)));
}

// Carries the caller's function and argument through the single argument of the hash traversal. It
// lives on the stack of TutTimeCvtTraverse, which is enough because it is used during that call.
struct CvtTraversal {
  T_TIME_CVT_TRAV_FUNC func;
  T_PTR arg;
};

T_PTR traverse_one(T_PTR key, T_PTR value, T_PTR arg) {
  auto *t = static_cast<CvtTraversal *>(arg);
  return t->func(static_cast<const char *>(key), static_cast<T_TIME_CVTR>(value), t->arg);
}

}  // namespace

namespace qs {

// Passing nullptr brings the system clock back. A test wall time still takes precedence over the
// function set here.
void set_wall_clock(WallClockFunc func) {
  ProcessLock lock;
  g_wall_clock = func;
}

}  // namespace qs

extern "C" {

// ---- wall time ----------------------------------------------------------------------------------

T_REAL8 TutGetWallTime(void) {
  T_TIME_STRUCT now;
  // A failed read gives 0.0 after the error has been reported.
  return wall_time(&now) ? struct_seconds(now) : 0.0;
}

T_BOOL TutGetWallTimeStruct(T_TIME_STRUCT *time_return) {
  if (time_return == nullptr) return qs::fail(3, T_FALSE);
  return wall_time(time_return) ? T_TRUE : T_FALSE;
}

void TutSetTestWallTimeStruct(const T_TIME_STRUCT *time) {
  if (time == nullptr) {
    TutErrNumSet(3);
    return;
  }
  qs::ProcessLock lock;
  g_test_wall = *time;
}

// Reads the system time directly, so neither the test wall time nor the function from
// set_wall_clock affects it. The text sits in one static buffer that the next call overwrites.
const char *TutGetWallTimeStr(void) {
  qs::ProcessLock lock;
  time_t now = std::time(nullptr);
  if (ctime_r(&now, g_wall_str) == nullptr) {
    g_wall_str[0] = '\0';
  } else {
    // Position 24 holds the newline that ctime_r puts after the year; ending the text there
    // removes it.
    g_wall_str[24] = '\0';
  }
  return g_wall_str;
}

// ---- current time -----------------------------------------------------------------------------

T_REAL8 TutGetCurrentTime(void) {
  qs::ProcessLock lock;
  return g_current;
}

T_BOOL TutGetCurrentTimeStruct(T_TIME_STRUCT *time_return) {
  if (time_return == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  // An unset time is an error here, while TutGetCurrentTime returns 0.0 for it.
  if (g_current_struct.sec == -1 && g_current_struct.usec == -1) return qs::fail(4, T_FALSE);
  *time_return = g_current_struct;
  return T_TRUE;
}

T_BOOL TutSetCurrentTime(T_REAL8 time_num) {
  // Written as a negated comparison so that NaN is refused along with negative numbers. The upper
  // limit makes the whole seconds fit the integer field.
  if (!(time_num >= 0.0) || time_num > INT_MAX) return qs::fail(4, T_FALSE);
  qs::ProcessLock lock;
  g_current = time_num;
  T_REAL8 whole = std::floor(time_num);
  g_current_struct.sec = static_cast<T_INT4>(whole);
  // A tenth of a microsecond added before truncating keeps 123.000007 at 7 microseconds.
  g_current_struct.usec = static_cast<T_INT4>(((time_num - whole) * 1000000.0 * 10.0 + 1.0) / 10.0);
  announce_time_change();
  return T_TRUE;
}

T_BOOL TutSetCurrentTimeStruct(const T_TIME_STRUCT *time) {
  if (time == nullptr) return qs::fail(3, T_FALSE);
  // Refusing negative fields also keeps {-1, -1}, the mark for a time never set, from being stored
  // as a real one.
  if (time->sec < 0 || time->usec < 0) return qs::fail(4, T_FALSE);
  qs::ProcessLock lock;
  g_current_struct = *time;
  g_current = struct_seconds(*time);
  // Both forms are stored by now, so a callback that asks for the current time gets the new one.
  // The callbacks run with the process mutex held.
  announce_time_change();
  return T_TRUE;
}

T_CB TutTimeChangeCbCreate(T_CB_FUNC func, T_PTR arg) {
  QS_ASSERT(func != nullptr, "func != NULL");
  if (func == nullptr) return qs::fail(3, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = time_change_type();
  if (type == nullptr) return nullptr;
  return TutCbCreateGlobal(type, func, arg);
}

// Does not create the type: as long as no time_change type exists there can be no match, and the
// answer is null.
T_CB TutTimeChangeCbLookup(T_CB_FUNC func, T_PTR arg) {
  T_CB_TYPE type = TutCbTypeNumLookup(T_CB_TYPE_TIME_CHANGE);
  if (type == nullptr) return nullptr;
  return TutCbTypeCbLookup(type, nullptr, func, arg);
}

// ---- arithmetic --------------------------------------------------------------------------------

int TutTimeRatio(const T_TIME_STRUCT *a, const T_TIME_STRUCT *b) {
  if (a == nullptr || b == nullptr) return qs::fail(3, 0);
  T_REAL8 divisor = struct_seconds(*b);
  if (divisor == 0.0) return qs::fail(7, 0);
  // Truncation goes toward zero: 7.5 s over 2 s is 3.75 and gives 3. The limits are applied while
  // the ratio is still a double, because casting a value outside the int range is undefined.
  T_REAL8 ratio = std::trunc(struct_seconds(*a) / divisor);
  if (ratio > INT_MAX) return INT_MAX;
  if (ratio < INT_MIN) return INT_MIN;
  return static_cast<int>(ratio);
}

T_BOOL TutTimeMultInt(T_TIME_STRUCT *result, const T_TIME_STRUCT *value, int n) {
  if (result == nullptr || value == nullptr) return qs::fail(3, T_FALSE);
  // Both fields of value are read before result is written, so the two may be the same struct. {1,
  // 600000} times 3 gives sec 3 and u 1800000; the carry of 1 leaves 800000 microseconds and makes
  // sec 4. The product is taken as a real because it can exceed a 32-bit integer.
  T_INT4 sec = value->sec * n;
  T_REAL8 u = static_cast<T_REAL8>(value->usec) * n;
  if (u >= 1000000.0) {
    T_REAL8 carry = std::trunc(u / 1000000.0);
    sec += static_cast<T_INT4>(carry);
    result->usec = static_cast<T_INT4>(u - carry * 1000000.0);
  } else {
    result->usec = static_cast<T_INT4>(u);
  }
  result->sec = sec;
  return T_TRUE;
}

// ---- converters --------------------------------------------------------------------------------

T_TIME_CVTR TutTimeCvtCreate(const char *name, T_TIME_NUM_TO_STR_FUNC num_to_str_func,
                             T_TIME_STR_TO_NUM_FUNC str_to_num_func, T_TIME_CVT_DESTROY_FUNC destroy_func) {
  if (name == nullptr) return qs::fail(3, static_cast<T_TIME_CVTR>(nullptr));
  QS_ASSERT(num_to_str_func != nullptr, "num_to_str_func != NULL");
  QS_ASSERT(str_to_num_func != nullptr, "str_to_num_func != NULL");
  if (num_to_str_func == nullptr || str_to_num_func == nullptr) return qs::fail(3, static_cast<T_TIME_CVTR>(nullptr));
  qs::ProcessLock lock;
  // A name already in use, compared without regard to case, returns null with no error number set
  // here; the existing converter stays.
  if (lookup_converter(name) != nullptr) return nullptr;
  return add_converter(name, num_to_str_func, str_to_num_func, destroy_func);
}

T_TIME_CVTR TutTimeCvtLookup(const char *name) {
  if (name == nullptr) return qs::fail(3, static_cast<T_TIME_CVTR>(nullptr));
  qs::ProcessLock lock;
  return lookup_converter(name);
}

T_BOOL TutTimeCvtDestroy(T_TIME_CVTR cvtr) {
  if (cvtr == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  converters();
  // The current converter cannot be destroyed, because TutTimeNumToStr and TutTimeStrToNum call
  // through it unchecked. Another one must be made current first.
  if (cvtr == g_current_cvtr) return T_FALSE;
  if (lookup_converter(cvtr->name) != cvtr) return qs::fail(8, T_FALSE);
  if (cvtr->destroy_func != nullptr) cvtr->destroy_func();
  // The entry leaves the table before its name is freed, since that name was handed over as the
  // key.
  TutHashDelete(g_cvtrs, cvtr->name);
  T_FREE(cvtr->name, "time converter name");
  T_FREE(cvtr, "T_TIME_CVTR");
  return T_TRUE;
}

T_PTR TutTimeCvtTraverse(T_TIME_CVT_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(3, static_cast<T_PTR>(nullptr));
  qs::ProcessLock lock;
  CvtTraversal t = {func, arg};
  return TutHashTraverse(converters(), traverse_one, &t);
}

void TutTimeCvtSetCurrent(T_TIME_CVTR cvtr) {
  if (cvtr == nullptr) {
    TutErrNumSet(3);
    return;
  }
  qs::ProcessLock lock;
  // Builds the registry before the assignment; otherwise its later first use would put "hms" back
  // in place of this choice.
  converters();
  g_current_cvtr = cvtr;
}

T_BOOL TutTimeCvtNumToStr(T_TIME_CVTR cvtr, T_REAL8 time_num, char **time_str_return) {
  if (cvtr == nullptr || time_str_return == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  converters();
  // The text belongs to the converter. For the built-in ones it lies in their shared buffer and
  // lasts until the next conversion or the destroy function.
  return cvtr->num_to_str_func(time_num, time_str_return);
}

T_BOOL TutTimeCvtStrToNum(T_TIME_CVTR cvtr, const char *time_str, T_REAL8 *time_num_return) {
  if (cvtr == nullptr || time_str == nullptr || time_num_return == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  converters();
  return cvtr->str_to_num_func(time_str, time_num_return);
}

const char *TutTimeNumToStr(T_REAL8 time_num) {
  qs::ProcessLock lock;
  converters();
  char *text = nullptr;
  // A failed conversion gives this fixed text, even when the converter left one of its own, such
  // as the "error" of "full" and "hms".
  if (!g_current_cvtr->num_to_str_func(time_num, &text) || text == nullptr) return "<UNKNOWN>";
  return text;
}

T_BOOL TutTimeStrToNum(const char *time_str, T_REAL8 *time_num_return) {
  if (time_str == nullptr || time_num_return == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  converters();
  return g_current_cvtr->str_to_num_func(time_str, time_num_return);
}

// Holding the mutex over both the conversion and the copy keeps another thread from changing the
// shared buffer in between. The size of buf is unknown here, so the caller must provide room for
// the text and its closing zero.
char *TutTimeToString(T_REAL8 time_num, char *buf) {
  if (buf == nullptr) return qs::fail(3, static_cast<char *>(nullptr));
  qs::ProcessLock lock;
  const char *text = TutTimeNumToStr(time_num);
  std::memcpy(buf, text, std::strlen(text) + 1);
  return buf;
}

// ---- frame pacing ------------------------------------------------------------------------------

T_BOOL TutFrameCheck(T_BOOL sleep_flag) {
  if (sleep_flag != T_TRUE && sleep_flag != T_FALSE) return qs::fail(7, T_FALSE);
  T_REAL8 rest;
  {
    qs::ProcessLock lock;
    if (!g_frame_running) {
      g_frame_running = true;
      g_frame_prev = TutGetWallTime();
      return T_TRUE;
    }
    T_REAL8 now = TutGetWallTime();
    T_REAL8 elapsed = now - g_frame_prev;
    T_REAL8 interval = 0.0;
    {
      qs::ErrStateGuard keep;
      if (qs::option_num("frame_interval", 0.0, &interval) != qs::OptionRead::kValue) interval = 0.0;
    }
    if (!(interval > 0.0)) return T_TRUE;
    if (elapsed > interval) {
      TutWarning("Unable to keep up with frame interval by %s seconds.\n", TutRealToStr(elapsed - interval));
      // The late frame becomes the new starting point, so one overrun is reported once and is not
      // carried into the next check.
      g_frame_prev = now;
      return qs::fail(9, T_FALSE);
    }
    if (!sleep_flag) {
      g_frame_prev = now;
      return T_TRUE;
    }
    rest = interval - elapsed;
  }
  TutSleep(rest);  // without the process mutex: other threads go on meanwhile
  qs::ProcessLock lock;
  // Read again after the sleep, so the next interval counts from the actual waking time and not
  // from the planned one.
  g_frame_prev = TutGetWallTime();
  return T_TRUE;
}

void TutFrameReset(void) {
  qs::ProcessLock lock;
  // The next TutFrameCheck counts as a first frame again, so the pause before it is not reported
  // as an overrun.
  g_frame_running = false;
  g_frame_prev = 0.0;
}

// Gives out the address of the static count itself, so the pointer stays valid for the life of the
// process and access through it does not take the process mutex.
T_INT4 *TutFrameCountGetPtr(void) { return &g_frame_count; }

}  // extern "C"
