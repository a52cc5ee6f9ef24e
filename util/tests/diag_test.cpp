// Start-up and the debug file, warnings, validations, assertions, fatal errors, output, versions.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// A file that cannot be opened gives an empty string, just as an empty file does, so tests that
// care about the difference ask for existence separately.
std::string slurp(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class DiagTest : public QsTest {};

// Each debug-file case runs in a child, since the debug stream is opened once per process.
TEST_F(DiagTest, DebugFileNaming) {
  // The rows show how the name is chosen: the process type gets ".dbg" unless it already ends so,
  // and QSDEBUGFILENAME goes before the type. The name STDERR, here in capitals, selects standard
  // error.
  struct Case {
    const char *env;   // QSDEBUGFILENAME or nullptr
    const char *type;  // process type
    const char *file;  // expected file, "" for standard error
  } cases[] = {
      {nullptr, "qsserver", "qsserver.dbg"},
      {nullptr, "proc.dbg", "proc.dbg"},
      {"custom.log", "qsserver", "custom.log"},
      {"STDERR", "qsserver", ""},
  };
  for (const auto &c : cases) {
    // Each row gets a new directory, so a file from the row before cannot pass for this one's.
    std::filesystem::remove_all(path("d"));
    std::filesystem::create_directories(path("d"));
    std::string dir = path("d");
    if (c.file[0] != '\0') {
      // The old contents are there to show that the file is emptied and not appended to.
      std::ofstream(dir + "/" + c.file) << "old contents\n";
    }
    // The directory and the environment are changed only in the child, so no row affects the next.
    // Status 3 means the directory could not be entered, 4 that the name or stream was wrong.
    EXPECT_EXIT(
        {
          if (chdir(dir.c_str()) != 0) std::exit(3);
          if (c.env != nullptr) setenv("QSDEBUGFILENAME", c.env, 1);
          TutInit(c.type);
          TutDebug("hello %d\n", 1);
          bool ok = c.file[0] == '\0' ? TutDebugFilePtr() == stderr &&
                                            std::string(TutDebugFileName()) == c.env
                                      : std::string(TutDebugFileName()) == c.file;
          std::exit(ok ? 0 : 4);
        },
        testing::ExitedWithCode(0), "")
        << c.type;
    if (c.file[0] != 0) {
      EXPECT_EQ(slurp(dir + "/" + c.file), "hello 1\n") << c.file;
    }
  }
}

// The debug file is made at the first text written to it: a process with nothing to say leaves
// none behind.  One left by an earlier run is emptied at the start all the same.
TEST_F(DiagTest, TheDebugFileIsMadeWhenFirstWrittenTo) {
  // In the stale row the file exists afterwards but holds nothing: the start emptied it, and the
  // silent process added nothing.
  struct Case {
    const char *name;
    bool earlier_file;
    bool write;
    bool exists_after;
    const char *contents;
  } cases[] = {
      {"silent", false, false, false, ""},
      {"talks", false, true, true, "said\n"},
      {"stale", true, false, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = path(c.name);
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/lazy.dbg";
    if (c.earlier_file) std::ofstream(file) << "an earlier run\n";
    // The name is already settled after TutInit, before the file exists, which the check with
    // status 4 relies on.
    EXPECT_EXIT(
        {
          if (chdir(dir.c_str()) != 0) std::exit(3);
          TutInit("lazy");
          if (std::string(TutDebugFileName()) != "lazy.dbg") std::exit(4);
          if (c.write) TutDebug("said\n");
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    // Existence is checked before the contents because slurp cannot tell a missing file from an
    // empty one.
    EXPECT_EQ(std::filesystem::exists(file), c.exists_after);
    if (c.exists_after) {
      EXPECT_EQ(slurp(file), c.contents);
    }
  }
}

TEST_F(DiagTest, DebugBeforeInitGoesToStderr) {
  // The text has to match on the child's standard error, and the exit status confirms that the
  // debug stream is that same stream.
  EXPECT_EXIT(
      {
        TutDebug("early %s\n", "trace");
        std::exit(TutDebugFilePtr() == stderr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "early trace");
}

TEST_F(DiagTest, DebugRename) {
  // Each step leaves with its own status, so a failure names the step. Renaming is refused before
  // TutInit, to the name already in use, and to null, each with a different error number. These
  // refusals must leave the stream usable for "one".
  EXPECT_EXIT(
      {
        if (TutDebugRename("x.dbg") || TutErrNumGet() != 8) std::exit(1);
        TutInit("renamer");
        if (TutDebugRename("renamer.dbg") || TutErrNumGet() != 6) std::exit(2);
        if (TutDebugRename(nullptr) || TutErrNumGet() != 3) std::exit(3);
        TutDebug("one\n");
        if (!TutDebugRename("moved.dbg")) std::exit(4);
        TutDebug("two\n");
        if (!TutDebugRename("stderr")) std::exit(5);
        if (TutDebugFilePtr() != stderr) std::exit(6);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // The rename carries the text along: "one" was written under the old name and "two" after it,
  // and both are in moved.dbg. Switching to standard error later leaves that file as it is.
  EXPECT_EQ(slurp(path("moved.dbg")), "one\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(path("renamer.dbg")));
}

TEST_F(DiagTest, WarningPrefixAndErrorState) {
  OutputCapture out;
  // Both error values are set beforehand because a warning must not disturb them: a caller may
  // print one and still examine the error that led to it.
  TutErrNumSet(17);
  errno = 5;
  TutWarning("disk %s\n", "full");
  // The prefix and the message reach the output function as two calls, so a function that handles
  // each call by itself sees them apart.
  ASSERT_EQ(out.calls().size(), 2u);
  EXPECT_EQ(out.calls()[0], "WARNING: ");
  EXPECT_EQ(out.calls()[1], "disk full\n");
  EXPECT_EQ(TutErrNumGet(), 17);
  EXPECT_EQ(errno, 5);
}

TEST_F(DiagTest, WarningAbort) {
  setenv("QS_WARNING_ABORT", "", 1);
  // A death test matches only standard error, so standard output is sent there before the warning
  // is printed.
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutWarning("bad\n")), "WARNING: bad");
}

TEST_F(DiagTest, ExpectReportsAndContinues) {
  OutputCapture out;
  TutErrNumSet(12);
  TutExpect(T_TRUE, "never", "f.c", 1);
  EXPECT_EQ(out.text(), "");
  // A failed validation reports and returns, and the error number is still 12 afterwards.
  TutExpect(T_FALSE, "x > 0", "f.c", 42);
  std::string s = out.text();
  // Only the first line is compared exactly; the socket error value below it can vary, so the
  // remaining lines are just searched for.
  EXPECT_EQ(s.rfind("WARNING: Internal validation <x > 0> failed, file: f.c, line 42\n", 0), 0u) << s;
  EXPECT_NE(s.find("Last Quistor Error Code: 12\n"), std::string::npos);
  EXPECT_NE(s.find("Last Socket Error Code: "), std::string::npos);
  EXPECT_EQ(TutErrNumGet(), 12);
}

TEST_F(DiagTest, ExpectAbortEscalates) {
  setenv("QS_EXPECT_ABORT", "1", 1);
  // The two variables work in sequence: the first turns the failed validation into a failed
  // assertion, whose text is T_FALSE and no longer "y", and the second decides how the resulting
  // fatal error ends the process.
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutExpect(T_FALSE, "y", "g.c", 7)), "Assertion <T_FALSE> failed");
}

TEST_F(DiagTest, AssertExitsWithStatusTwo) {
  TutAssert(T_TRUE, "fine", "a.c", 1);
  // With none of the abort variables set by this test, a failed assertion ends the process with an
  // ordinary exit, status 2.
  EXPECT_EXIT(TutAssert(T_FALSE, "p != NULL", "a.c", 9), testing::ExitedWithCode(2), "");
}

TEST_F(DiagTest, FatalErrorReport) {
  std::string report = path("fatal.txt");
  // The report file is opened, used and closed in the child; the parent reads it afterwards.
  // QS_FATAL_ERROR_CONTINUE makes TutFatalError return, without which the second report would
  // never be reached.
  EXPECT_EXIT(
      {
        FILE *f = fopen(report.c_str(), "w");
        TutSetFatalErrorFile(f);
        setenv("QS_FATAL_ERROR_CONTINUE", "", 1);
        TutErrNumSet(505);
        TutFatalError("first %d", 1);
        TutFatalError("second");  // the guard was cleared: reported in full again
        fclose(f);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::string s = slurp(report);
  EXPECT_EQ(s.rfind("\n*** FATAL ERROR ***\nfirst 1\nWall Clock Time: ", 0), 0u) << s;
  EXPECT_NE(s.find("Quistor Time: "), std::string::npos);
  EXPECT_NE(s.find("Last Quistor Error Code: 505\nLast C Error Code: "), std::string::npos);
  // The second header right after "Continuing execution." shows that the second error got a
  // complete report.
  EXPECT_NE(s.find("Continuing execution.\n\n*** FATAL ERROR ***\nsecond\n"), std::string::npos);
}

TEST_F(DiagTest, FatalErrorAbortAndNested) {
  setenv("QS_FATAL_ERROR_ABORT", "", 1);
  // The middle of the pattern skips the lines whose times and codes vary, newlines included.
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutFatalError("boom")), "boom\nWall Clock Time(.|\n)*You have four seconds to do this.");
  unsetenv("QS_FATAL_ERROR_ABORT");
  EXPECT_FALSE(TutSetFatalErrorFile(nullptr));
  EXPECT_FALSE(TutGetFatalErrorFile(nullptr));
}

TEST_F(DiagTest, OutputFunctionAndTimeStamps) {
  OutputCapture out;
  // Both functions end up in the same output function, in the order of the calls.
  TutOut("a%d", 1);
  TutOutDebug("b\n");
  EXPECT_EQ(out.text(), "a1b\n");
  out.clear();
  setenv("QSTIMESTAMPOUTPUT", "", 1);
  TutOut("a");
  // The time stamp is a call of its own before the text, so the text itself arrives unchanged.
  ASSERT_EQ(out.calls().size(), 2u);
  EXPECT_EQ(out.calls()[0].size(), 26u);  // ctime's 24 characters, ": "
  EXPECT_EQ(out.calls()[0].substr(24), ": ");
  EXPECT_EQ(out.calls()[1], "a");
  unsetenv("QSTIMESTAMPOUTPUT");
}

TEST_F(DiagTest, VersionTexts) {
  EXPECT_STREQ(TutGetVersionName(), "Version 4.2.97r ");
  // The variable replaces the version's name but not its number, which stays 400.
  setenv("QSVERSIONSTR", "custom", 1);
  EXPECT_STREQ(TutGetVersionName(), "custom");
  EXPECT_EQ(TutGetVersionNumber(), 400);
  // The build's architecture is one identifier (it travels in an id field of conn_init).
  EXPECT_TRUE(TutIdIsValid(TutGetArch())) << TutGetArch();
  std::string c = TutGetCopyrightNotice();
  EXPECT_EQ(c.back(), '\n');
  // The first newline is also the last character, so the notice is exactly one line.
  EXPECT_EQ(c.find('\n'), c.size() - 1);
  EXPECT_FALSE(TutAtExit(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_EQ(TutRedirect(5), 5);
}

}  // namespace
