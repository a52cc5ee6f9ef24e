// Error numbers, system codes, error texts, TutPerror and the error-report facility.
#include <fcntl.h>

#include <cerrno>
#include <csetjmp>
#include <fstream>
#include <thread>
#include <utility>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Covers each thread's error record, the system codes kept beside it, the error texts and the
// facility that prints entries from an error file. Most tests set a number or errno, make one call
// and read both back. Failing calls store a number of their own, so each check depends on the
// calls just before it and the order of the lines matters. The ReportTest tests write their own
// errors.err below the test directory and compare the captured standard output with the exact
// text.
class ErrorsTest : public QsTest {};

TEST_F(ErrorsTest, NumberIsPerThreadAndLeavesErrnoAlone) {
  // A fresh thread reads 0, and its first TutErrNumSet (which creates its record) keeps errno.
  std::thread t([] {
    // The check needs a new thread, because the main thread's record may already hold a number
    // from earlier calls.
    EXPECT_EQ(TutErrNumGet(), 0);
    errno = 42;
    TutErrNumSet(17);
    EXPECT_EQ(errno, 42);
    EXPECT_EQ(TutErrNumGet(), 17);
    EXPECT_EQ(*TutErrNumGetPtr(), 17);
  });
  t.join();
  TutErrNumSet(5);
  EXPECT_EQ(TutErrNumGet(), 5);
}

TEST_F(ErrorsTest, SystemCodeBesideErrorOne) {
  // The failing open gives errno a real non-zero value, so the check below can tell an errno left
  // alone from one set to 0.
  ASSERT_EQ(open("/nonexistent/dir/file", O_RDONLY), -1);
  int open_errno = errno;
  // A code of 0 sets error number 1 but is not written to errno, so the code of the failed open
  // stays readable.
  TutErrNumSetC(0);
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_EQ(errno, open_errno);
  TutErrNumSetC(13);
  EXPECT_EQ(TutErrNumGetC(), 13);
  TutErrNumSetOs(14);
  EXPECT_EQ(TutErrNumGetOs(), 14);
  TutErrNumSetSocket(15);
  EXPECT_EQ(TutErrNumGetSocket(), 15);
  // Here, unlike in TutErrNumSetC, zero is written: errno ends as 0 while the error number is 1.
  TutErrNumSetVms(0, 0);
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_EQ(errno, 0);
}

TEST_F(ErrorsTest, SaveAndRestore) {
  T_ERR_STATE st;
  TutErrNumSet(9);
  errno = 4;
  ASSERT_TRUE(TutErrNumSave(&st));
  EXPECT_EQ(st.err_num, 9);
  EXPECT_EQ(st.c_err_num, 4);
  // Both values are changed after the save, so the 9 and 4 read below can only come from the
  // restore.
  TutErrNumSet(3);
  errno = 7;
  ASSERT_TRUE(TutErrNumRestore(&st));
  EXPECT_EQ(TutErrNumGet(), 9);
  EXPECT_EQ(errno, 4);

  // A saved errno of 0 leaves errno as it is at the restore.
  errno = 0;
  TutErrNumSet(11);
  ASSERT_TRUE(TutErrNumSave(&st));
  errno = 33;
  TutErrNumSet(2);
  ASSERT_TRUE(TutErrNumRestore(&st));
  EXPECT_EQ(TutErrNumGet(), 11);
  EXPECT_EQ(errno, 33);

  EXPECT_FALSE(TutErrNumSave(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  // Without this reset, the 3 left by the failed save would hide a restore that sets no number.
  TutErrNumSet(0);
  EXPECT_FALSE(TutErrNumRestore(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

// The guard that library code puts around work done on a caller's behalf leaves exactly what
// TutErrNumSave and TutErrNumRestore around the same work leave, in a fresh thread (whose
// record the guard makes) and in one that has a record.
TEST_F(ErrorsTest, ScopeGuardLeavesWhatSaveAndRestoreLeave) {
  // In {9, 4, 3, 7} the work sets 3 and 7, and both ways bring back 9 and 4. In {11, 0, 2, 33} the
  // number returns to 11 but errno stays 33, because a saved errno of 0 is not written back.
  struct Case {
    T_INT4 err_before;
    int errno_before;
    T_INT4 err_inside;  // -1: the work sets no error number
    int errno_inside;   // -1: the work leaves errno alone
  } cases[] = {
      {9, 4, 3, 7}, {9, 4, -1, -1}, {11, 0, 2, 33}, {11, 0, 2, -1}, {0, 0, -1, 5}, {0, 6, 0, 0}, {505, 0, -1, 0},
  };
  // Runs one row with the guard or with the save and restore pair, and returns the number and
  // errno left behind.
  auto run = [](const Case &c, bool guard) {
    TutErrNumSet(c.err_before);
    errno = c.errno_before;
    auto work = [&] {
      if (c.err_inside >= 0) TutErrNumSet(c.err_inside);
      if (c.errno_inside >= 0) errno = c.errno_inside;
    };
    if (guard) {
      // The guard restores when this block ends, which is before errno is read below.
      qs::ErrStateGuard keep;
      work();
    } else {
      T_ERR_STATE st;
      TutErrNumSave(&st);
      work();
      TutErrNumRestore(&st);
    }
    // errno is copied first, so that nothing TutErrNumGet does can change the value being
    // compared.
    const int e = errno;
    return std::pair<T_INT4, int>{TutErrNumGet(), e};
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.err_before << "/" << c.errno_before << " " << c.err_inside << "/"
                                    << c.errno_inside);
    // The expected pair comes from the save and restore calls themselves, so the guard is held to
    // their behaviour and not to fixed numbers.
    const auto expected = run(c, false);
    EXPECT_EQ(run(c, true), expected);
    std::pair<T_INT4, int> fresh;
    std::thread t([&] {
      // The thread's first fetch of its record happens inside the guard.
      errno = c.errno_before;
      {
        qs::ErrStateGuard keep;
        if (c.err_inside >= 0) TutErrNumSet(c.err_inside);
        if (c.errno_inside >= 0) errno = c.errno_inside;
      }
      const int e = errno;
      fresh = {TutErrNumGet(), e};
    });
    t.join();
    // This thread never sets err_before. Its record starts at 0, so 0 comes back whatever number
    // the work set.
    EXPECT_EQ(fresh.first, 0);
    // A non-zero errno from before the guard wins, otherwise the work's value stays, otherwise 0.
    // So {0, 6, 0, 0} gives 6, {11, 0, 2, 33} gives 33 and {11, 0, 2, -1} gives 0.
    EXPECT_EQ(fresh.second, c.errno_before != 0 ? c.errno_before : (c.errno_inside >= 0 ? c.errno_inside : 0));
  }
}

TEST_F(ErrorsTest, SaveTsdAndRestoreTsd) {
  T_ERR_STATE st;
  TutErrNumSet(21);
  errno = 5;
  // The returned handle is the second argument of TutErrNumRestoreTsd, and NULL means that the
  // save failed.
  T_TSD tsd = TutErrNumSaveTsd(&st);
  ASSERT_NE(tsd, nullptr);
  EXPECT_EQ(st.err_num, 21);
  EXPECT_EQ(st.socket_err_num, 5);
  // The state is edited by hand to show that the restore writes what the structure holds now. All
  // three system codes become 0 and errno becomes 9, so the 0 read afterwards must have been
  // written. TutErrNumRestore would have left the 9.
  st.err_num = 22;
  st.c_err_num = st.os_err_num = st.socket_err_num = 0;
  errno = 9;
  ASSERT_TRUE(TutErrNumRestoreTsd(&st, tsd));
  EXPECT_EQ(errno, 0);  // written also when 0
  EXPECT_EQ(TutErrNumGet(), 22);
  EXPECT_EQ(TutErrNumSaveTsd(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  // Either argument NULL: error 3 in the calling thread's record, T_FALSE, errno untouched.
  struct Case {
    const T_ERR_STATE *state;
    T_TSD tsd;
  } nulls[] = {{&st, nullptr}, {nullptr, tsd}, {nullptr, nullptr}};
  for (const Case &c : nulls) {
    // Both values are reset for each row, so the 3 belongs to this call and an errno still at 7
    // shows that it was not written.
    TutErrNumSet(0);
    errno = 7;
    EXPECT_FALSE(TutErrNumRestoreTsd(c.state, c.tsd));
    EXPECT_EQ(TutErrNumGet(), 3);
    EXPECT_EQ(errno, 7);
  }
}

TEST_F(ErrorsTest, BuiltInTexts) {
  // The last five rows have no built-in text. Zero, gaps in the numbering and negative numbers get
  // a text made from the number, never NULL.
  struct Case {
    T_INT4 num;
    const char *text;
  } cases[] = {
      {1, "C"},
      {3, "NULL pointer"},
      {8, "doesn't exist"},
      {18, "end of traversal"},
      {25, "would block"},
      {30, "no memory"},
      {500, "connection initialization failed"},
      {505, "message corrupt"},
      {508, "end of message"},
      {518, "GMD sender timeout"},
      {521, "GMD no receivers"},
      {522, "protocol mismatch"},
      {0, "unknown error 0"},
      {2, "unknown error 2"},
      {22, "unknown error 22"},
      {501, "unknown error 501"},
      {-7, "unknown error -7"},
  };
  for (const auto &c : cases) EXPECT_STREQ(TutErrNumToStr(c.num), c.text) << c.num;
  TutErrNumSet(510);
  EXPECT_STREQ(TutErrStrGet(), "field type mismatch");
  EXPECT_EQ(TutErrNumGet(), 510);  // the lookup leaves the number alone
  TutErrNumSet(2);
  EXPECT_STREQ(TutErrStrGet(), "unknown error 2");
  EXPECT_EQ(TutErrNumGet(), 2);
}

TEST_F(ErrorsTest, RegisteringTexts) {
  // The table keeps the pointer and does not copy the text, so the array must outlive the
  // registration. That is why it is static.
  static const char text[] = "my application error";
  EXPECT_TRUE(TutErrStrCreate(600, text));
  EXPECT_EQ(TutErrNumToStr(600), text);  // the very pointer
  {
    OutputCapture out;
    static const char other[] = "second text";
    // A number can be registered once. The second try fails with error 6 and prints the hash
    // table's message, and the first pointer stays in place.
    EXPECT_FALSE(TutErrStrCreate(600, other));
    EXPECT_EQ(TutErrNumGet(), 6);
    EXPECT_NE(out.text().find("TutHashInsert: key 600 already exists in hash table.\n"), std::string::npos)
        << out.text();
  }
  EXPECT_EQ(TutErrNumToStr(600), text);
  EXPECT_FALSE(TutErrStrCreate(601, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(ErrorsTest, Perror) {
  OutputCapture out;
  TutErrNumSet(1);
  // errno 2 is ENOENT, whose system text is expected after the caller's prefix. Printing must
  // change neither the number nor errno.
  errno = 2;
  EXPECT_TRUE(TutPerror("open"));
  EXPECT_EQ(out.text(), "open: No such file or directory\n");
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_EQ(errno, 2);
  out.clear();
  // System text is printed only while the error number is 1. With 7 the call prints nothing and
  // still succeeds.
  TutErrNumSet(7);
  EXPECT_TRUE(TutPerror("open"));
  EXPECT_EQ(out.text(), "");
  TutErrNumSet(1);
  errno = 99999;
  EXPECT_TRUE(TutPerror("read"));
  EXPECT_EQ(out.text(), "read: Error 99999\n");
  out.clear();
  // Switching the output off is not a failure for callers: TutPerror below prints nothing but
  // returns true.
  EXPECT_TRUE(TutPerrorSetEnable(T_FALSE));
  T_BOOL on = T_TRUE;
  EXPECT_TRUE(TutPerrorGetEnable(&on));
  EXPECT_EQ(on, T_FALSE);
  TutErrNumSet(1);
  errno = 2;
  EXPECT_TRUE(TutPerror("open"));
  EXPECT_EQ(out.text(), "");
  // The switch keeps its value between calls, so it is turned on again before the test ends.
  EXPECT_TRUE(TutPerrorSetEnable(T_TRUE));
  // Only T_TRUE and T_FALSE are accepted, and 2 gives error 7.
  EXPECT_FALSE(TutPerrorSetEnable(2));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_FALSE(TutPerrorGetEnable(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TutPerror(nullptr));
}

// Report tests: the report facility prints with printf, so standard output is captured.
class ReportTest : public QsTest {
 protected:
  // Entry 700 names two parameters, file and count, and has expert and novice texts; its $other
  // matches neither name. Entry 701 has only a novice text. Entry 702 asks for 11 parameters, one
  // above the limit of 10, and has nothing after that count.
  void SetUp() override {
    QsTest::SetUp();
    std::filesystem::create_directories(path("home/error"));
    setenv("QSHOME", path("home").c_str(), 1);
    std::ofstream f(path("home/error/errors.err"));
    f << "----- entry\n"
         "700\n"
         "severe\n"
         "2\n"
         "file the file name\n"
         "count how many\n"
         "expert\n"
         "cannot open $file ($count tries) $other\n"
         "novice\n"
         "The file $file could not be opened after $count tries.\n"
         "-----\n"
         "701\n"
         "warning\n"
         "0\n"
         "novice\n"
         "just a warning\n"
         "-----\n"
         "702\n"
         "fatal\n"
         "11\n";
  }
  // The open file, feedback level and severity threshold outlast a single call, so they are reset
  // here and do not reach the next test.
  void TearDown() override {
    TutErrCloseFile();
    TutErrFeedbackSet(0);
    TutErrSeveritySet(0);
    QsTest::TearDown();
  }
  // The first flush keeps text that was buffered earlier out of the capture, and the second brings
  // in what fn printed.
  std::string run(const std::function<void()> &fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ReportTest, NoviceAndExpertSections) {
  // Parameters come as pairs of format and value, ended by a null pointer. The pairs fill the
  // entry's names in order, so a.txt replaces $file and 3 replaces $count.
  std::string s = run([] { TutErrReportParams("open_it", 700, "%s", "a.txt", "%d", 3, nullptr); });
  EXPECT_EQ(s, "\nopen_it: The file a.txt could not be opened after 3 tries.\n");
  EXPECT_EQ(TutErrNumGet(), 700);
  TutErrFeedbackSet(1);
  s = run([] { TutErrReportParams(nullptr, 700, "%s", "b", "%ld", 12L, nullptr); });
  EXPECT_EQ(s, "\nunknown_func_name: cannot open b (12 tries) $other\n");
  TutErrFeedbackSet(2);
  s = run([] { TutErrReportParams("f", 700, "%s", "b", "%d", 1, nullptr); });
  EXPECT_EQ(s, "\nf: Requested feedback level unavailable for error number <700>.\n");
}

TEST_F(ReportTest, SeverityThresholdAndMissingEntries) {
  // Entry 701 is a warning, which lies below threshold 1. It is then reported as not available,
  // just like number 799, which is not in the file.
  TutErrSeveritySet(1);
  std::string s = run([] { TutErrReportParams("f", 701, nullptr); });
  EXPECT_EQ(s, "\nf: Error message not available for error number <701>.\n");
  TutErrSeveritySet(0);
  s = run([] { TutErrReportParams("f", 701, nullptr); });
  EXPECT_EQ(s, "\nf: just a warning\n");
  s = run([] { TutErrReportParams("f", 799, nullptr); });
  EXPECT_EQ(s, "\nf: Error message not available for error number <799>.\n");
  s = run([] { TutErrReportParams("f", 702, nullptr); });
  EXPECT_EQ(s, "\nf: Too many parameters <11> requested in error file.\n");
}

TEST_F(ReportTest, BadFormatsAreRefusedWithoutReporting) {
  // The message quotes the format from its percent sign on, so x%q is shown as %q. A format
  // without a percent sign is quoted whole. Unsupported sizes get a message without the format.
  struct Case {
    const char *format;
    const char *message;
  } cases[] = {
      {"abc", "Format string <abc> for parameter <1> is bad.\n"},
      {"x%q", "Conversion character error in format string <%q> for parameter <1>.\n"},
      {"%n", "Conversion character error in format string <%n> for parameter <1>.\n"},
      {"%*d", "Conversion character error in format string <%*d> for parameter <1>.\n"},
      {"%d%s", "Conversion character error in format string <%d%s> for parameter <1>.\n"},
      {"%Ld", "Invalid size spec in format string.\n"},
      {"%lf", "Invalid size spec in format string.\n"},
  };
  for (const auto &c : cases) {
    // A report that is printed stores its number, as 700 was above. The 0 that remains here shows
    // that a refused one does not.
    TutErrNumSet(0);
    std::string s = run([&] { TutErrReportParams("f", 700, c.format, 1, nullptr); });
    EXPECT_EQ(s, c.message) << c.format;
    EXPECT_EQ(TutErrNumGet(), 0) << c.format;
  }
}

TEST_F(ReportTest, TooManyParametersAndParamSet) {
  std::string s = run([] {
    // Twelve pairs exceed the limit of ten. The excess is announced, but the report still goes
    // ahead.
    TutErrReportParams("f", 701, "%d", 1, "%d", 2, "%d", 3, "%d", 4, "%d", 5, "%d", 6, "%d", 7, "%d", 8, "%d", 9,
                       "%d", 10, "%d", 11, "%d", 12, nullptr);
  });
  EXPECT_EQ(s, "TutErrReportParams: Too many parameters supplied.\n\nf: just a warning\n");
  s = run([] {
    EXPECT_FALSE(TutErrParamSet(1, nullptr, "x"));
    EXPECT_FALSE(TutErrParamSet(11, "%s", "x"));
  });
  EXPECT_EQ(s,
            "TutErrParamSet: Format string is NULL.\n"
            "TutErrParamSet: Parameter number <11> must be between <1> and <10>.\n");
  int v = 5;
  // The value is handed over by address here, whereas TutErrReportParams takes the int itself.
  EXPECT_TRUE(TutErrParamSet(2, "%d", &v));
  TutErrClearParams();
}

TEST_F(ReportTest, MissingFile) {
  unsetenv("QSHOME");
  std::string s = run([] { EXPECT_FALSE(TutErrOpenFile()); });
  EXPECT_EQ(s, "TutErrOpenFile: Environment variable QSHOME is not set.\n");
  // QSERRDIR alone is enough to form the file name, even with QSHOME unset. The failure to open it
  // is then printed in place of the entry's text.
  setenv("QSERRDIR", path("nowhere").c_str(), 1);
  s = run([] { TutErrReportParams("g", 700, nullptr); });
  EXPECT_EQ(s, "\ng: Error opening file \"" + path("nowhere") + "/error/errors.err\" \nUnable to open error file.\n");
  // Closing succeeds although no error file could be opened.
  EXPECT_TRUE(TutErrCloseFile());
}

TEST_F(ReportTest, JumpToArmedTarget) {
  static jmp_buf target;
  // The flag is static and volatile, so its value stays defined across the jump, which an ordinary
  // local changed after setjmp would not guarantee.
  static volatile int jumped = 0;
  fflush(stdout);
  testing::internal::CaptureStdout();
  // setjmp first returns 0 and the report is printed; the jump then returns here with a non-zero
  // value and takes the other branch. The function that called setjmp must still be running at
  // that moment, so the call stands in the test body and the output is captured by hand.
  if (setjmp(target) == 0) {
    TutErrReportParamsJmp("f", 701, &target, nullptr);
  } else {
    jumped = 1;
  }
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nf: just a warning\n");
  EXPECT_EQ(jumped, 1);
}

TEST_F(ReportTest, DefaultJumpBufferNotSetExits) {
  // With no target given and no default one set, the process ends with code 2. EXPECT_EXIT runs
  // the block in a child process, so neither the exit nor TutInit affects this one.
  EXPECT_EXIT(
      {
        TutInit("reporter");
        TutErrReportParamsJmp("f", 701, nullptr, nullptr);
      },
      testing::ExitedWithCode(2), "");
}

}  // namespace
