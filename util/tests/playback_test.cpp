// Playback data-source arguments: times, step, lists and the cursor declaration, the defaults
// from the options, every refusal, and names that could not stand as one value.
#include <string>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// One value holds all that a parse call gives back, so each test can check it after the buffers
// are gone. The numbers start at -1 to show whether the parser wrote them: without an end operand,
// end is expected to be still -1, while inc must have become 0.0 or the option's value.
struct Parsed {
  int result = -1;
  double start = -1;
  double end = -1;
  double inc = -1;
  std::string decl;
  std::string pb;
  std::string out;
};

class PlaybackTest : public QsTest {
 protected:
  // Fixing the current time at 1000 makes relative starts predictable: "-60" gives 1000 - 60 =
  // 940.
  void SetUp() override {
    QsTest::SetUp();
    TutSetCurrentTime(1000.0);
  }
  // EndForms sets a test wall time of 5000.25; handing over {-1, -1} here keeps it from reaching
  // the next test.
  void TearDown() override {
    T_TIME_STRUCT off = {-1, -1};
    TutSetTestWallTimeStruct(&off);
    QsTest::TearDown();
  }
  // Runs the parser once with fresh buffers. pb_size may be made smaller than 64 to test cutting,
  // but must not exceed the 64 bytes of the local pb. The cursor may be null, which is one of the
  // refused names.
  static Parsed parse(const char *arg, const char *cursor = "cur", T_INT4 pb_size = 64) {
    Parsed p;
    T_SAFE_STRING ss = TutSafeStringCreate();
    // The buffer starts with text so that an empty name afterwards proves that the parser cleared
    // it, even when the argument has no pb operand.
    char pb[64] = "junk";
    OutputCapture out;
    p.result = TutPlaybackDsArgParse(arg, &ss, &p.inc, cursor, pb, pb_size, &p.start, &p.end);
    // The strings are copied before ss is destroyed and pb goes out of scope, since the result
    // outlives both.
    p.decl = ss.str;
    p.pb = pb;
    p.out = out.text();
    TutSafeStringDestroy(&ss);
    return p;
  }
};

TEST_F(PlaybackTest, StartAloneSelectsDataRecordsFromThenOn) {
  Parsed p = parse("-60");
  // The result tells the forms apart: 2 is a start without an end, 1 is a start with an end, 0 is
  // a refusal.
  EXPECT_EQ(p.result, 2);
  EXPECT_EQ(p.start, 940.0) << "counted back from the current time";
  EXPECT_EQ(p.inc, 0.0) << "frame_interval, 0.0 by default";
  EXPECT_EQ(p.end, -1.0) << "the caller's end is left alone";
  EXPECT_EQ(p.decl, "DECLARE cur CURSOR FOR SELECT FROM DATA WHERE TIME = 940 INTO cur");
  EXPECT_EQ(p.pb, "") << "the playback name is emptied first";
  EXPECT_EQ(p.out, "");
}

TEST_F(PlaybackTest, EveryKeywordAndItsOperands) {
  // The keywords are in mixed case and msg_type comes before Subject, yet the declaration puts
  // SUBJECT first, so its order is its own and not the argument's. The pb name may contain a space
  // because it goes to its own buffer and not into the declaration.
  Parsed p = parse("100.5 END 200 inc 0.5 msg_type quote, trade Subject /x/y, /z pb \"rec 1.dat\"");
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.start, 100.5);
  EXPECT_EQ(p.end, 200.0);
  EXPECT_EQ(p.inc, 0.5);
  EXPECT_EQ(p.pb, "rec 1.dat");
  EXPECT_EQ(p.decl,
            "DECLARE cur CURSOR FOR SELECT FROM MESSAGES WHERE SUBJECT IN (/x/y, /z) AND MSG_TYPE IN (quote, trade) "
            "AND TIME = 100.5 INTO cur INCREMENT 0.5 USE CHECKPOINTS");

  // Each row covers one choice in the text: var selects from DATA by SLOT, while subjects or
  // message types select from MESSAGES and add USE CHECKPOINTS. The words dg and datagroup fill
  // the same list as subject, so /a and /b end up in one IN clause. 0.1 shows the full 17 digits,
  // as it has no exact binary form.
  struct Case {
    const char *arg;
    const char *decl;
  } cases[] = {
      {"5 var a.b.c, speed", "DECLARE cur CURSOR FOR SELECT FROM DATA WHERE SLOT IN (a.b.c, speed) AND TIME = 5 INTO cur"},
      {"5 dg /a datagroup /b", "DECLARE cur CURSOR FOR SELECT FROM MESSAGES WHERE SUBJECT IN (/a, /b) AND TIME = 5 INTO cur "
                               "USE CHECKPOINTS"},
      {"5 msg_type t", "DECLARE cur CURSOR FOR SELECT FROM MESSAGES WHERE MSG_TYPE IN (t) AND TIME = 5 INTO cur USE "
                       "CHECKPOINTS"},
      {"0.1 end 1 inc 0", "DECLARE cur CURSOR FOR SELECT FROM DATA WHERE TIME = 0.10000000000000001 INTO cur INCREMENT 0"},
  };
  for (const auto &c : cases) {
    Parsed q = parse(c.arg);
    // Only a refusal is ruled out here, because the rows without an end give 2 and the one with an
    // end gives 1.
    EXPECT_NE(q.result, 0) << c.arg << q.out;
    EXPECT_EQ(q.decl, c.decl) << c.arg;
  }

  // The declaration's numbers keep every digit whatever format the program chose for reals.
  T_OPTION format = TutOptionLookup("real_number_format");
  ASSERT_NE(format, nullptr);
  // With this format both 0.125 and 0.0625 would be written as 0.1, so a declaration that used it
  // would show at once.
  ASSERT_TRUE(TutOptionSetStr(format, "%.1f"));
  Parsed q = parse("0.125 end 1 inc 0.0625");
  // The format is set to %g before the declaration is checked, so a mismatch there cannot leave
  // "%.1f" in force.
  ASSERT_TRUE(TutOptionSetStr(format, "%g"));
  EXPECT_EQ(q.decl, "DECLARE cur CURSOR FOR SELECT FROM DATA WHERE TIME = 0.125 INTO cur INCREMENT 0.0625");
}

TEST_F(PlaybackTest, EndForms) {
  // 5000 seconds and 250000 microseconds make 5000.25. The current time is 1000 from SetUp, so the
  // first case also proves that _now reads the wall clock and not the current time.
  T_TIME_STRUCT wall = {5000, 250000};
  TutSetTestWallTimeStruct(&wall);
  struct Case {
    const char *arg;
    // "forever" is stored as -1 but still counts as a given end, with result 1. A negative end
    // such as -5 is kept as it is, unlike a negative start, which is counted back from the current
    // time.
    double end;
  } cases[] = {{"1 end _now", 5000.25}, {"1 end forever", -1.0}, {"1 end 250", 250.0}, {"1 end -5", -5.0}};
  for (const auto &c : cases) {
    Parsed p = parse(c.arg);
    EXPECT_EQ(p.result, 1) << c.arg;
    EXPECT_EQ(p.end, c.end) << c.arg;
    EXPECT_NE(p.decl.find(" INCREMENT 0"), std::string::npos) << "an end brings the step: " << c.arg;
  }
  Parsed timed = parse("\"10:00:00\" end \"11:30:00\"");
  EXPECT_EQ(timed.result, 1) << timed.out;
  // Only the difference is compared, 90 minutes or 5400 seconds, so the test does not depend on
  // which absolute times the converter gives.
  EXPECT_EQ(timed.end - timed.start, 5400.0);
  Parsed bad = parse("1 end \"half past\"");
  EXPECT_EQ(bad.result, 0);
  EXPECT_NE(bad.out.find("WARNING: Could not convert end time half past\n"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.decl, "");
}

// A refusal has three parts that are checked together: result 0, a warning that names the cause,
// and a declaration left empty, so a caller never gets half a statement. Names go into the IN list
// without quotes, which is why a space, a parenthesis, an apostrophe or a double dash is refused:
// "x) OR (1" would end the list early.
TEST_F(PlaybackTest, RefusalsWarnAndAppendNothing) {
  struct Case {
    const char *arg;
    const char *warning;
  } cases[] = {
      {"1 inc -1", "WARNING: Invalid increment (-1) in playback data source arg\n"},
      {"1 var a.b.c msg_type t", "WARNING: Cannot have slots with either subject or message\n"},
      {"1 slot a.b.c subject /s", "WARNING: Cannot have slots with either subject or message\n"},
      {"1 bogus 3", "WARNING: Invalid keyword in playback data source arg: bogus\n"},
      {"1 55", "WARNING: Syntax error in playback data source arg: 1 55\n"},
      {"now", "WARNING: Syntax error in playback data source arg: now\n"},
      {"1 msg_type", "WARNING: Syntax error in playback data source arg: 1 msg_type\n"},
      {"1 subject \"a b\"", "WARNING: Syntax error in playback data source arg: 1 subject \"a b\"\n"},
      {"1 subject \"x) OR (1\"", "WARNING: Syntax error in playback data source arg: 1 subject \"x) OR (1\"\n"},
      {"1 subject \"a'b\"", "WARNING: Syntax error in playback data source arg: 1 subject \"a'b\"\n"},
      {"1 subject a--b", "WARNING: Syntax error in playback data source arg: 1 subject a--b\n"},
  };
  for (const auto &c : cases) {
    Parsed p = parse(c.arg);
    EXPECT_EQ(p.result, 0) << c.arg;
    // The warning is searched for rather than compared with the whole output, because a lexer
    // error can be printed before it.
    EXPECT_NE(p.out.find(c.warning), std::string::npos) << c.arg << ": " << p.out;
    EXPECT_EQ(p.decl, "") << c.arg;
  }
  Parsed s = parse("1 55");
  EXPECT_NE(s.out.find("ERROR: Expected: "), std::string::npos) << "the lexer reports the token first";
  Parsed bad_start = parse("\"not a time\"");
  EXPECT_EQ(bad_start.result, 0);
  EXPECT_EQ(bad_start.out.find("playback data source arg"), std::string::npos) << "only the converter reports";
}

TEST_F(PlaybackTest, CursorNameMustBeAnIdentifier) {
  // The names fail for a leading digit, for being empty, for a space, for a semicolon and for
  // being null. The cast is needed because a bare nullptr has another type, and the list could
  // then not be deduced.
  for (const char *cursor : {"1abc", "", "a b", "c;DROP", static_cast<const char *>(nullptr)}) {
    Parsed p = parse("1", cursor);
    EXPECT_EQ(p.result, 0) << (cursor != nullptr ? cursor : "(null)");
    // rfind with position 0 can match only at the start, so this asks that the output begins with
    // the warning.
    EXPECT_EQ(p.out.rfind("WARNING: Invalid cursor name in playback data source arg: ", 0), 0U) << p.out;
    EXPECT_EQ(p.decl, "");
  }
  // A leading underscore and a later digit are both allowed.
  EXPECT_EQ(parse("1", "_cursor2").result, 2);
}

TEST_F(PlaybackTest, PlaybackNameIsCutToItsBuffer) {
  // A size of 8 leaves room for seven characters and the terminator, so the name becomes
  // "averyve". A long name is shortened and not refused.
  Parsed p = parse("1 pb averyveryverylongname", "cur", 8);
  EXPECT_EQ(p.result, 2);
  EXPECT_EQ(p.pb, "averyve");
}

TEST_F(PlaybackTest, DefaultsComeFromTheOptions) {
  T_OPTION frame = qstest::test_option("frame_interval", T_OPT_TYPE_NUMERIC);
  T_OPTION subjects = qstest::test_option("subjects", T_OPT_TYPE_STRING_LIST);
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(subjects, nullptr);
  ASSERT_TRUE(TutOptionSetNum(frame, 0.25));
  // The second node is built first because the first one links to it.
  T_OPTION_LIST_NODE_STRUCT second = {nullptr, const_cast<char *>("/plant/b")};
  T_OPTION_LIST_NODE_STRUCT first = {&second, const_cast<char *>("/plant/a")};
  ASSERT_TRUE(TutOptionSetStrList(subjects, &first));

  // The argument gives no step and no subject, so 0.25 and the two subjects come from the options
  // and join the message type from the argument.
  Parsed p = parse("10 end 20 msg_type t");
  EXPECT_EQ(p.inc, 0.25);
  EXPECT_EQ(p.decl,
            "DECLARE cur CURSOR FOR SELECT FROM MESSAGES WHERE SUBJECT IN (/plant/a, /plant/b) AND MSG_TYPE IN (t) "
            "AND TIME = 10 INTO cur INCREMENT 0.25 USE CHECKPOINTS");
  // Slots and subjects together are refused when both are in the argument; a subject from the
  // option is dropped instead. INCREMENT is missing despite the 0.25 because there is no end.
  Parsed slots = parse("10 var a.b.c");
  EXPECT_EQ(slots.decl, "DECLARE cur CURSOR FOR SELECT FROM DATA WHERE SLOT IN (a.b.c) AND TIME = 10 INTO cur")
      << "slots keep the subjects option out";

  T_OPTION_LIST_NODE_STRUCT unsafe = {nullptr, const_cast<char *>("/a b")};
  ASSERT_TRUE(TutOptionSetStrList(subjects, &unsafe));
  EXPECT_EQ(parse("10").result, 0) << "the option's names are checked too";

  // Puts back no subjects and a zero interval, which the expectations of the other tests rely on.
  ASSERT_TRUE(TutOptionSetUnknown(subjects));
  ASSERT_TRUE(TutOptionSetNum(frame, 0.0));
}

TEST_F(PlaybackTest, CheckedBuildAssertsTheOutputs) {
  T_SAFE_STRING ss = TutSafeStringCreate();
  double v = 0;
  // The death tests below need a failed assertion to end the process.
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  // EXPECT_DEATH matches only what the child writes to stderr, so stdout is redirected there
  // before the call. The call runs in a child process, which leaves ss in this one intact for the
  // destroy at the end.
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutPlaybackDsArgParse(nullptr, &ss, &v, "c", nullptr, 0, &v, &v)),
               "Assertion <dsarg != NULL> failed");
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutPlaybackDsArgParse("1", &ss, &v, "c", nullptr, 0, nullptr, &v)),
               "Assertion <startp != NULL> failed");
  TutSafeStringDestroy(&ss);
}

}  // namespace
