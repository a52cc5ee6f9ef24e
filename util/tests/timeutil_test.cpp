// Wall time and its test hooks, the current time and its callbacks, time arithmetic, the time
// converters and frame pacing.  Times of day are read in UTC.
#include <algorithm>
#include <ctime>
#include <vector>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Fixture for the tests below. It pins the time zone before each test, and afterwards lifts both
// ways of overriding the wall clock, since that state lives outside the fixture and a test stopped
// by a failed ASSERT would otherwise leave it behind.
class TimeTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    setenv("TZ", "UTC0", 1);
    // The C library takes up the changed TZ here. "UTC0" is the POSIX form of a zone with no
    // offset and no daylight saving, so expected texts don't depend on the machine.
    tzset();
  }
  void TearDown() override {
    // Negative seconds switch the frozen wall time off rather than setting a time.
    T_TIME_STRUCT off = {-1, -1};
    TutSetTestWallTimeStruct(&off);
    qs::set_wall_clock(nullptr);
    QsTest::TearDown();
  }
};

// Seconds since the epoch of a UTC calendar time.
double utc(int year, int month, int day, int h, int m, int s) {
  // Zeroed first so that no field is left indeterminate. struct tm counts years from 1900 and
  // months from 0, so Feb 1996 goes in as 96 and 1. timegm reads the fields as UTC whatever TZ
  // says.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return static_cast<double>(timegm(&t));
}

// ---- current time ---------------------------------------------------------------------------

TEST_F(TimeTest, CurrentTimeIsUnsetUntilSet) {
  T_TIME_STRUCT t;
  // The number getter gives 0.0 when no time is set, which is also a valid time (see the 0.0 case
  // below). Only the struct getter tells the two apart, by failing with error 4.
  EXPECT_EQ(TutGetCurrentTime(), 0.0);
  EXPECT_FALSE(TutGetCurrentTimeStruct(&t));
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_FALSE(TutSetCurrentTime(-0.5));
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_FALSE(TutGetCurrentTimeStruct(&t)) << "a refused value changes nothing";

  // The fraction must come out as whole microseconds: 123.000007 has no exact binary form, so its
  // fraction may fall a hair below 7 microseconds, and 7 is still required.
  struct Case {
    double value;
    T_INT4 sec, usec;
  } cases[] = {{1.5, 1, 500000}, {123.000007, 123, 7}, {0.0, 0, 0}, {1e9 + 0.25, 1000000000, 250000}};
  for (const auto &c : cases) {
    ASSERT_TRUE(TutSetCurrentTime(c.value));
    ASSERT_TRUE(TutGetCurrentTimeStruct(&t));
    EXPECT_EQ(t.sec, c.sec) << c.value;
    EXPECT_EQ(t.usec, c.usec) << c.value;
    EXPECT_EQ(TutGetCurrentTime(), c.value);
  }
  // Microseconds above one second are accepted and carried: 10 s plus 2500000 us reads back as
  // 12.5. Negative microseconds are refused with error 4, and a null pointer with error 3 in both
  // setter and getter.
  T_TIME_STRUCT s = {10, 2500000};
  ASSERT_TRUE(TutSetCurrentTimeStruct(&s));
  EXPECT_EQ(TutGetCurrentTime(), 12.5);
  T_TIME_STRUCT bad = {10, -1};
  EXPECT_FALSE(TutSetCurrentTimeStruct(&bad));
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_FALSE(TutSetCurrentTimeStruct(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TutGetCurrentTimeStruct(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

std::vector<T_TIME_STRUCT> g_seen;
void on_change(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_TIME_CHANGE_CB_DATA>(data);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(arg, &g_seen);
  // Stored by value, so the record doesn't rely on the library's pointer after the callback
  // returns.
  g_seen.push_back(*d->time);
  EXPECT_EQ(TutGetCurrentTime(), d->time->sec + d->time->usec / 1e6) << "the new time is in place";
}

TEST_F(TimeTest, EveryChangeIsAnnounced) {
  EXPECT_EQ(TutTimeChangeCbLookup(on_change, &g_seen), nullptr);
  ASSERT_TRUE(TutSetCurrentTime(5.0)) << "no callback type yet: nothing to call";
  T_CB cb = TutTimeChangeCbCreate(on_change, &g_seen);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(TutTimeChangeCbLookup(on_change, &g_seen), cb);
  // Of the four sets in this test two are recorded: 5.0 came before the callback existed, and -1.0
  // is refused and so not announced.
  TutSetCurrentTime(7.25);
  T_TIME_STRUCT s = {9, 1};
  TutSetCurrentTimeStruct(&s);
  TutSetCurrentTime(-1.0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].sec, 7);
  EXPECT_EQ(g_seen[0].usec, 250000);
  EXPECT_EQ(g_seen[1].sec, 9);
  EXPECT_EQ(g_seen[1].usec, 1);
  // Starts at -1 so that a lookup which never writes the flag can't pass for the expected 0.
  T_INT4 flag = -1;
  T_CB_TYPE type = TutCbTypeNumLookup(-101);
  ASSERT_NE(type, nullptr);
  TutCbTypeGetGlobFlag(type, &flag);
  EXPECT_EQ(flag, 0);
  // Later tests in the same process also set the current time, and on_change would go on recording
  // them if it stayed registered.
  TutCbDestroy(cb);
}

// ---- wall time -----------------------------------------------------------------------------------

TEST_F(TimeTest, TestWallTimeFreezesTheClockButNotItsText) {
  T_TIME_STRUCT frozen = {100, 250000};
  TutSetTestWallTimeStruct(&frozen);
  EXPECT_EQ(TutGetWallTime(), 100.25);
  T_TIME_STRUCT t;
  ASSERT_TRUE(TutGetWallTimeStruct(&t));
  EXPECT_EQ(t.sec, 100);
  EXPECT_EQ(t.usec, 250000);
  std::string text = TutGetWallTimeStr();
  // The text has the ctime layout, 24 characters without the newline, with the year at offset 20.
  // Only the year is compared, because the clock may tick between the two readings; a text made
  // from the frozen 100.25 would say 1970.
  time_t now = std::time(nullptr);
  char want[32];
  ctime_r(&now, want);
  ASSERT_EQ(text.size(), 24u);
  EXPECT_EQ(text.substr(20), std::string(want + 20, 4)) << "the real year";
  T_TIME_STRUCT off = {-1, 0};
  TutSetTestWallTimeStruct(&off);
  // 1e9 seconds falls in September 2001, so a real clock is above it and the frozen 100.25 is not.
  EXPECT_GT(TutGetWallTime(), 1e9);
}

T_TIME_STRUCT g_fake_now = {5000, 0};
bool g_clock_fails = false;
// Stands in for the system clock. On failure it sets errno and leaves *now alone, in the manner of
// gettimeofday, the call named at the start of the library's report.
T_BOOL fake_clock(T_TIME_STRUCT *now) {
  if (g_clock_fails) {
    errno = EFAULT;
    return T_FALSE;
  }
  *now = g_fake_now;
  return T_TRUE;
}

TEST_F(TimeTest, TheSystemClockCanBeReplaced) {
  qs::set_wall_clock(fake_clock);
  EXPECT_EQ(TutGetWallTime(), 5000.0);
  g_fake_now.usec = 500000;
  EXPECT_EQ(TutGetWallTime(), 5000.5);
  g_clock_fails = true;
  OutputCapture out;
  // A failed clock reads as 0.0 with error 1, while the struct getter returns false.
  EXPECT_EQ(TutGetWallTime(), 0.0);
  EXPECT_EQ(TutErrNumGet(), 1);
  T_TIME_STRUCT t;
  EXPECT_FALSE(TutGetWallTimeStruct(&t));
  // rfind with position 0 tests for a prefix. The rest of the message is left unchecked.
  EXPECT_EQ(out.text().rfind("gettimeofday: ", 0), 0u);
  g_clock_fails = false;
  qs::set_wall_clock(nullptr);
  EXPECT_GT(TutGetWallTime(), 1e9);
}

// ---- arithmetic -----------------------------------------------------------------------------------

TEST_F(TimeTest, Arithmetic) {
  T_TIME_STRUCT v = {1, 600000};
  T_TIME_STRUCT r;
  // 1.6 s times 3 is 4.8 s: the 1800000 us carry one second into sec and leave 800000.
  ASSERT_TRUE(TutTimeMultInt(&r, &v, 3));
  EXPECT_EQ(r.sec, 4);
  EXPECT_EQ(r.usec, 800000);
  ASSERT_TRUE(TutTimeMultInt(&v, &v, 2)) << "in place";
  EXPECT_EQ(v.sec, 3);
  EXPECT_EQ(v.usec, 200000);
  // The ratio drops its fraction towards zero: -7 / 2 is -3.5 and gives -3, where rounding down
  // would give -4.
  struct Case {
    T_TIME_STRUCT a, b;
    int ratio;
  } cases[] = {{{10, 0}, {3, 0}, 3}, {{-7, 0}, {2, 0}, -3}, {{1, 500000}, {0, 500000}, 3}, {{0, 1}, {1, 0}, 0}};
  for (const auto &c : cases) EXPECT_EQ(TutTimeRatio(&c.a, &c.b), c.ratio);
  T_TIME_STRUCT zero = {0, 0};
  // A zero divisor yields 0, which is also a proper ratio (the last case above), so the error
  // number is what marks the failure.
  EXPECT_EQ(TutTimeRatio(&v, &zero), 0);
  EXPECT_EQ(TutErrNumGet(), 7);
}

// ---- converters -----------------------------------------------------------------------------------

std::string num_to_str(const char *cvtr, double value) {
  char *text = nullptr;
  T_TIME_CVTR c = TutTimeCvtLookup(cvtr);
  EXPECT_NE(c, nullptr);
  // EXPECT_NE doesn't stop the function, hence the second null check. The prefix lets one
  // comparison cover both the result and the text a converter leaves on failure, such as "FAILED
  // error" for 1e20.
  if (c == nullptr || !TutTimeCvtNumToStr(c, value, &text)) return std::string("FAILED ") + (text ? text : "");
  return text;
}

TEST_F(TimeTest, NumbersToText) {
  EXPECT_EQ(num_to_str("full", 0.25), "Thu Jan  1 00:00:00.250 1970");
  EXPECT_EQ(num_to_str("FULL", 1700000000.5), "Tue Nov 14 22:13:20.500 2023");
  // 3661.75 is 1 h, 1 min and 1.75 s; this converter drops the fraction.
  EXPECT_EQ(num_to_str("hms", 3661.75), "01:01:01");
  EXPECT_EQ(num_to_str("numeric", 12.5), "12.5");
  EXPECT_STREQ(TutTimeNumToStr(3661.0), "01:01:01") << "hms is current at start";
  char buf[64];
  EXPECT_STREQ(TutTimeToString(7322.0, buf), "02:02:02");
  EXPECT_EQ(num_to_str("full", 1e20), "FAILED error");
  EXPECT_EQ(num_to_str("hms", 1e20), "FAILED error");
  EXPECT_STREQ(TutTimeNumToStr(1e20), "<UNKNOWN>");
}

TEST_F(TimeTest, FractionFormatComesFromTheEnvironment) {
  // In this style the child reruns the test program instead of just continuing a fork, so it
  // doesn't inherit a format that the parent has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the format is read once per process
  struct Case {
    const char *format, *text, *warning;
  } cases[] = {
      {"%.1f", "Thu Jan  1 00:00:00.8 1970", ""},
      {"%s", "Thu Jan  1 00:00:00.750 1970", "QSFULLFORMAT <%s> does not format one real number"},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          setenv("QSFULLFORMAT", c.format, 1);
          OutputCapture out;
          bool ok = num_to_str("full", 0.75) == c.text && out.text().find(c.warning) != std::string::npos;
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.format;
  }
}

bool str_to_num(const char *cvtr, const char *text, double *value) {
  T_TIME_CVTR c = TutTimeCvtLookup(cvtr);
  EXPECT_NE(c, nullptr);
  return c != nullptr && TutTimeCvtStrToNum(c, text, value);
}

TEST_F(TimeTest, TextToNumbers) {
  // The time set here is Nov 14 2023, 22:13:20. A text with month and day but no year takes only
  // the year from it, so "Jun 2 08:00:00" lands in 2023.
  ASSERT_TRUE(TutSetCurrentTime(1700000000.0));  // texts without a date take Nov 14 2023
  struct Case {
    const char *cvtr, *text;
    double value;
  } cases[] = {
      {"full", "Feb 29 12:00:00 1996", utc(1996, 2, 29, 12, 0, 0)},
      {"full", "january 31 12:00:00 1997", utc(1997, 1, 31, 12, 0, 0)},
      {"full", "Jan 1 12:00:00 99", utc(1999, 1, 1, 12, 0, 0)},
      {"full", "Mar 5 01:02:03 2021", utc(2021, 3, 5, 1, 2, 3)},
      {"full", "Dec 31 23:59:59.5 2037", utc(2037, 12, 31, 23, 59, 59) + 0.5},
      {"full", "Jun 2 08:00:00", utc(2023, 6, 2, 8, 0, 0)},
      {"full", "10:30:15.5", utc(2023, 11, 14, 10, 30, 15) + 0.5},
      {"hms", "22:13:20", 1700000000.0},
      {"hms", "1:2:3.25", utc(2023, 11, 14, 1, 2, 3) + 0.25},
      {"numeric", "12.5abc", 12.5},
  };
  for (const auto &c : cases) {
    double v = -1.0;
    ASSERT_TRUE(str_to_num(c.cvtr, c.text, &v)) << c.text;
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
  }
}

// Refusals take two forms. A well-formed text with a value out of range gives a WARNING naming the
// value; a text of the wrong shape, in the second loop, gives the lexer's ERROR.
TEST_F(TimeTest, BadTextIsRefusedWithItsReason) {
  struct Case {
    const char *cvtr, *text, *warning;
  } cases[] = {
      {"full", "Feb 29 12:00:00 1997", "utTimeCvtFullStrToNum: 29 is not a valid day of the month.\n"},
      {"full", "Apr 31 12:00:00 1997", "utTimeCvtFullStrToNum: 31 is not a valid day of the month.\n"},
      {"full", "Jan 0 12:00:00", "utTimeCvtFullStrToNum: 0 is not a valid day of the month.\n"},
      {"full", "Jan 1.5 12:00:00", "utTimeCvtFullStrToNum: 1.5 is not a valid day of the month.\n"},
      {"full", "foo 1 12:00:00", "utTimeCvtFullStrToNum: foo is not a valid month.\n"},
      {"full", "12:00:00 1997", "utTimeCvtFullStrToNum: year not allowed when month and day ommitted.\n"},
      {"full", "Jan 1 12:00:00 69", "utTimeCvtFullStrToNum: 69 is not a valid year.\n"},
      {"full", "Jan 1 12:00:00 1969", "utTimeCvtFullStrToNum: 1969 is not a valid year.\n"},
      {"full", "Jan 1 12:00:00 2038", "utTimeCvtFullStrToNum: 2038 is not a valid year.\n"},
      {"full", "Jan 1 12:00:00 1997.5", "utTimeCvtFullStrToNum: 1997.5 is not a valid year.\n"},
      {"full", "Jan 1 12:00:00 1997 5", "utTimeCvtFullStrToNum: found extra tokens after year.\n"},
      {"full", "24:00:00", "utTimeCvtFullStrToNum: 24 is not a valid hour.\n"},
      {"full", "12.5:00:00", "utTimeCvtFullStrToNum: 12.5 is not a valid hour.\n"},
      {"full", "12:60:00", "utTimeCvtFullStrToNum: 60 is not a valid minute.\n"},
      {"full", "12:00:60", "utTimeCvtFullStrToNum: 60 is not a valid second.\n"},
      {"hms", "24:00:00", "utTimeCvtHmsStrToNum: 24 is not a valid hour.\n"},
      {"hms", "1:2.5:3", "utTimeCvtHmsStrToNum: 2.5 is not a valid minute.\n"},
      {"hms", "1:2:60.5", "utTimeCvtHmsStrToNum: 60.5 is not a valid second.\n"},
      {"hms", "1:2:3 x", "utTimeCvtHmsToNum: found extra tokens after second.\n"},
  };
  for (const auto &c : cases) {
    // A fresh capture for each case, because the whole output is compared, newline included.
    OutputCapture out;
    double v = 42.0;
    EXPECT_FALSE(str_to_num(c.cvtr, c.text, &v)) << c.text;
    EXPECT_EQ(v, 42.0) << "the value is left alone: " << c.text;
    EXPECT_EQ(out.text(), std::string("WARNING: ") + c.warning) << c.text;
  }
  for (const char *text : {"12:", "Jan 1", "12:00:00:00"}) {
    OutputCapture out;
    double v = 42.0;
    EXPECT_FALSE(str_to_num("full", text, &v)) << text;
    EXPECT_EQ(v, 42.0);
    EXPECT_EQ(out.text().rfind("ERROR: Expected: ", 0), 0u) << "the lexer's own report: " << text;
  }
  double v = 42.0;
  // Numeric text needs a number at its start: "12.5abc" is accepted above as 12.5, "abc" is not.
  EXPECT_FALSE(str_to_num("numeric", "abc", &v));
  EXPECT_EQ(v, 42.0);
}

TEST_F(TimeTest, ConvertersRoundTrip) {
  // The values stay below 2038, which the full converter refuses. The middle one is Dec 25 1999,
  // 00:00:07, so its hms text has leading zeros to read back.
  for (double value : {1700000000.0, 86400.0 * 365 * 30 + 7, 2100000000.0}) {
    ASSERT_TRUE(TutSetCurrentTime(value));  // the date that hms texts leave out
    double back = 0.0;
    ASSERT_TRUE(str_to_num("hms", num_to_str("hms", value).c_str(), &back));
    EXPECT_EQ(back, value);
    // The added quarter second survives because the text carries three decimals, as .250.
    std::string full = num_to_str("full", value + 0.25);
    ASSERT_TRUE(str_to_num("full", full.substr(4).c_str(), &back)) << full;  // without the weekday
    EXPECT_DOUBLE_EQ(back, value + 0.25) << full;
    ASSERT_TRUE(str_to_num("numeric", num_to_str("numeric", 1234.5).c_str(), &back));
    EXPECT_EQ(back, 1234.5);
  }
}

// Static storage, because mine_to_str hands out a pointer that must outlive the call. Each call
// overwrites the previous text.
char g_mine_text[32];
int g_mine_destroyed = 0;
T_BOOL mine_to_str(T_REAL8 v, char **out) {
  std::snprintf(g_mine_text, sizeof g_mine_text, "mine:%g", v);
  *out = g_mine_text;
  // Negative values fail even though a text was written, which shows below that the library puts
  // "<UNKNOWN>" in place of "mine:-2".
  return v >= 0.0 ? T_TRUE : T_FALSE;
}
T_BOOL mine_to_num(const char *, T_REAL8 *out) {
  *out = 7.0;
  return T_TRUE;
}
void mine_destroy() { ++g_mine_destroyed; }
T_PTR collect_names(const char *name, T_TIME_CVTR c, T_PTR arg) {
  static_cast<std::vector<std::string> *>(arg)->push_back(name);
  EXPECT_STREQ(name, c->name);
  // A non-null return becomes the result of the traversal; with null from each converter the
  // traversal itself returns null.
  return std::string(name) == "stop" ? c : nullptr;
}

TEST_F(TimeTest, ConverterRegistry) {
  // Names are matched without regard to case, so "HMS" collides with the built-in "hms" and
  // creation fails.
  EXPECT_EQ(TutTimeCvtCreate("HMS", mine_to_str, mine_to_num, nullptr), nullptr);
  EXPECT_FALSE(TutTimeCvtDestroy(TutTimeCvtLookup("hms"))) << "the current converter stays";
  T_TIME_CVTR mine = TutTimeCvtCreate("Mine", mine_to_str, mine_to_num, mine_destroy);
  ASSERT_NE(mine, nullptr);
  EXPECT_STREQ(mine->name, "mine");
  EXPECT_EQ(TutTimeCvtLookup("MINE"), mine);
  TutTimeCvtSetCurrent(mine);
  EXPECT_STREQ(TutTimeNumToStr(2.0), "mine:2");
  EXPECT_STREQ(TutTimeNumToStr(-2.0), "<UNKNOWN>");
  double v = 0.0;
  EXPECT_TRUE(TutTimeStrToNum("anything", &v));
  EXPECT_EQ(v, 7.0);
  EXPECT_FALSE(TutTimeCvtDestroy(mine));
  // The current converter can't be destroyed, so another must take over first. Going back to hms
  // also restores the start state that NumbersToText expects.
  TutTimeCvtSetCurrent(TutTimeCvtLookup("hms"));
  EXPECT_TRUE(TutTimeCvtDestroy(mine));
  // Exactly one call: the refused destroy above must not have run the hook.
  EXPECT_EQ(g_mine_destroyed, 1);
  EXPECT_EQ(TutTimeCvtLookup("mine"), nullptr);

  std::vector<std::string> names;
  EXPECT_EQ(TutTimeCvtTraverse(collect_names, &names), nullptr);
  // Sorted because the test doesn't rely on any traversal order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"full", "hms", "numeric"}));
  T_TIME_CVTR stop = TutTimeCvtCreate("stop", mine_to_str, mine_to_num, nullptr);
  names.clear();
  EXPECT_EQ(TutTimeCvtTraverse(collect_names, &names), stop);
  EXPECT_EQ(TutTimeCvtCreate(nullptr, mine_to_str, mine_to_num, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
}

// ---- frame pacing -------------------------------------------------------------------------------

void set_frame_interval(double value) {
  T_OPTION o = qstest::test_option("frame_interval", T_OPT_TYPE_NUMERIC);
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(TutOptionSetNum(o, value));
}

void set_wall(double t) {
  // Adding 0.5 rounds to the nearest microsecond. The fraction of a value like 200.05 is inexact,
  // and a product of 49999.999 would otherwise be cut to 49999. Meant for t of zero or more.
  T_TIME_STRUCT s = {static_cast<T_INT4>(t), static_cast<T_INT4>((t - static_cast<T_INT4>(t)) * 1e6 + 0.5)};
  TutSetTestWallTimeStruct(&s);
}

TEST_F(TimeTest, FramePacing) {
  // The argument must be T_FALSE or T_TRUE; 2 is refused with error 7.
  EXPECT_FALSE(TutFrameCheck(2));
  EXPECT_EQ(TutErrNumGet(), 7);
  set_frame_interval(0.0);
  set_wall(100.0);
  EXPECT_TRUE(TutFrameCheck(T_FALSE));
  set_wall(150.0);
  EXPECT_TRUE(TutFrameCheck(T_TRUE)) << "no interval: every check keeps up";

  set_frame_interval(0.1);
  // Pacing starts afresh, so the check at 200.0 passes although the last one was 50 seconds
  // earlier.
  TutFrameReset();
  set_wall(200.0);
  EXPECT_TRUE(TutFrameCheck(T_FALSE));
  set_wall(200.05);
  EXPECT_TRUE(TutFrameCheck(T_FALSE));
  // Lateness counts from the previous check: 200.30 - 200.05 is 0.25, less the 0.1 interval leaves
  // the 0.15 in the warning.
  set_wall(200.30);
  OutputCapture out;
  EXPECT_FALSE(TutFrameCheck(T_FALSE));
  EXPECT_EQ(TutErrNumGet(), 9);
  EXPECT_EQ(out.text(), "WARNING: Unable to keep up with frame interval by 0.15 seconds.\n");
  // Only 0.02 has passed since the late check at 200.30, so the frame is early again and 0.08 of
  // the interval remains.
  set_wall(200.32);
  EXPECT_TRUE(TutFrameCheck(T_TRUE)) << "sleeps out the rest of the interval";

  // The pointer leads to the library's own counter, so a write through it shows up in the next
  // call.
  T_INT4 *count = TutFrameCountGetPtr();
  *count = 41;
  ++*count;
  EXPECT_EQ(*TutFrameCountGetPtr(), 42);
}

}  // namespace
