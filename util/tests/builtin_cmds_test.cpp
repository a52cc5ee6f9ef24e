// The built-in commands: what each does and says.
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "qschild.h"
#include "qstest.h"

using qstest::OutputCapture;
using qstest::run_in_child;

namespace {

// What a syntax error prints after "Command Usage:" while QSHOME is unset. The cases that use it
// depend on that variable being absent from the test's environment.
const char kNoHelp[] = "WARNING: Environment variable QSHOME is not set.\nWARNING: Aborting help.\n";

class BuiltinTest : public qstest::QsTest {
 protected:
  // Runs one command line and returns what it printed. The capture has to exist before the parser
  // is called, since commands write while the line is being parsed.
  std::string run(const std::string &line, bool typed = true) {
    OutputCapture out;
    if (typed)
      TutCommandParseTypedStr(line.c_str());
    else
      TutCommandParseStr(line.c_str());
    return out.text();
  }
};

struct Case {
  std::string line;
  std::string out;
};

// Runs the cases in order with a fresh capture for each, so output does not mix. Program state
// does carry over: a later case may rely on what an earlier one set. A mismatch names its line and
// the remaining cases still run.
void expect_all(std::initializer_list<Case> cases) {
  for (const auto &c : cases) {
    OutputCapture out;
    TutCommandParseTypedStr(c.line.c_str());
    EXPECT_EQ(out.text(), c.out) << c.line;
  }
}

TEST_F(BuiltinTest, EchoJoinsTokensAsWritten) {
  // A semicolon splits commands only outside quotes. Runs of spaces between tokens shrink to one,
  // but a comment leaves a space of its own: one when it touches both neighbours, three when it
  // has spaces around it.
  expect_all({
                       {"echo", "\n"},
                       {"echo \"quoted; text\" and  more   ", "quoted; text and more\n"},
                       {"echo a(* c *)b", "a b\n"},
                       {"echo a (* c *) b", "a   b\n"},
                       {"echo 1.5e3 x-y Case", "1.5e3 x-y Case\n"},
                       {"echo a;echo b ; echo c", "a\nb\nc\n"},
                       // The token after the name is read with the name, before the command runs.
                       {"echo \"unterminated", "ERROR: Found EOF in string constant unterminated\nbad command "
                                               "<unterminated> (type \"help\" for help)\n"},
                       {"echo a \"unterminated", "ERROR: Found EOF in string constant unterminated\necho: syntax "
                                                 "error at or near \"unterminated\"\n\nCommand Usage:\n" + std::string(kNoHelp)},
                   });
}

TEST_F(BuiltinTest, InternalCommands) {
  // Setting and reading stand in one line where the value must survive to the next command.
  expect_all({
                       {"_set_frame_count 42; _set_frame_count", "Frame count is now 42\nFrame Count is 42\n"},
                       {"_set_frame_count 0", "Frame count is now 0\n"},
                       {"_debug_on 5", "Debugging flag 5 turned on\n"},
                   });
  // Looks at the flag itself between the two lists, so the messages alone cannot satisfy the test.
  // The next list begins by turning it off again.
  EXPECT_EQ(TutGetDebugFlags()[5], 1);
  // Flag 210 is the first one past the end. The -1 fails earlier, in the parser, because the minus
  // sign is a token of its own. The alarm is cancelled in the line that starts it, so it does not
  // go off during later tests. The interrupt counter goes 0, 1, 2, with INCR accepted in capitals,
  // and is reset at the end for the tests that follow.
  expect_all({
                       {"_debug_off 5", "Debugging flag 5 turned off\n"},
                       {"_debug_on 210", "ERROR: _debug_on: no debugging flag 210 (the flags are 0 to 209).\n"},
                       {"_debug_off 1000000", "ERROR: _debug_off: no debugging flag 1000000 (the flags are 0 to "
                                              "209).\n"},
                       {"_debug_on -1", "ERROR: Expected: <unsigned numeric constant>,  Found: - <->\n_debug_on: "
                                        "syntax error at or near \"-\"\n\nCommand Usage:\n" + std::string(kNoHelp)},
                       {"_alarm 100; _alarm 0", "Starting alarm to go off in 100 seconds.\nCancelled any pending "
                                                "alarm.\n"},
                       {"_alarm 1 2", "ERROR: Too many arguments for _alarm command.\n"},
                       {"_sigint reset; _sigint; _sigint INCR; _sigint get",
                        "Resetting interrupt counter.\nIncrementing interrupt counter.\nIncrementing interrupt "
                        "counter.\nInterrupt counter is 2\n"},
                       {"_sigint bogus", "ERROR: Bad argument for _sigint command.\n"},
                       {"_sigint get now", "ERROR: Too many arguments for _sigint command.\n"},
                       {"_sigint reset", "Resetting interrupt counter.\n"},
                       {"_putenv \"QS_CMD_TEST=a b\"", ""},
                       {"_sleep 0", ""},
                       {"_set_time 100.5; _set_time", "Current time is now 100.5\nCurrent time is 100.5\n"},
                   });
  EXPECT_EQ(TutGetDebugFlags()[5], 0);
  // The command prints nothing, so its effect is checked in the environment of this process.
  ASSERT_NE(std::getenv("QS_CMD_TEST"), nullptr);
  EXPECT_STREQ(std::getenv("QS_CMD_TEST"), "a b");
  // The address differs from run to run, so only its form is checked.
  EXPECT_TRUE(std::regex_match(run("_print_sbrk"), std::regex("Current break is [0-9]+\n")));
}

TEST_F(BuiltinTest, FdLimit) {
  // The limits belong to the whole process, so they are kept here and put back at the end.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(run("_set_fd_limit"), "Current fd limit is " + std::to_string(static_cast<long>(saved.rlim_cur)) +
                                      " soft, " + std::to_string(static_cast<long>(saved.rlim_max)) + " hard.\n");
  // One below the present soft limit, a value that can be set without privileges.
  long soft = static_cast<long>(saved.rlim_cur) - 1;
  EXPECT_EQ(run("_set_fd_limit " + std::to_string(soft)), "Set soft fd limit to " + std::to_string(soft) + ".\n");
  // dup returns the lowest free descriptor, which shows how many are in use from 0 up. It is
  // closed at once, so the command finds the same state. With fd 3, "+ 100" has to give 100 + 3 +
  // 1 = 104.
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(run("_set_fd_limit + 100"), "Set soft fd limit to " + std::to_string(100 + fd + 1) + ".\n");
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(static_cast<long>(now.rlim_cur), 100 + fd + 1);
  EXPECT_EQ(run("_set_fd_limit 1 2"), "ERROR: Too many arguments for _set_fd_limit command.\n");
  // A soft limit above the hard one is refused with "Invalid argument". The case is left out when
  // there is no hard limit, or when one more than it would not fit a signed 32-bit number.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 0x7fffffff) {
    EXPECT_EQ(run("_set_fd_limit " + std::to_string(static_cast<long>(saved.rlim_max) + 1)),
              "WARNING: Could not set soft fd limit.\nsetrlimit: Invalid argument\n");
  }
  // For an unprivileged process this works only if the commands left the hard limit alone, since
  // it could not be raised again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(BuiltinTest, ChangingDirectory) {
  std::filesystem::create_directories(path("sub"));
  EXPECT_EQ(run("cd sub"), "Current directory changed to sub\n");
  // current_path gives the directory with symbolic links resolved, so the fixture's path has to be
  // in that form too.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(path("sub")));
  // A failed cd reports the system's reason and does not stop the rest of the line.
  EXPECT_EQ(run("cd /nonexistent/x; echo after"), "/nonexistent/x: No such file or directory\nafter\n");
  // Without an argument cd goes to HOME, which is expected to be the fixture's directory.
  EXPECT_EQ(run("cd"), "Current directory changed to " + dir() + "\n");
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir()));
  // Copied into a string, because the pointer from getenv may not outlive the unsetenv below.
  std::string home = std::getenv("HOME");
  unsetenv("HOME");
  EXPECT_EQ(run("cd"), "cd: cannot find HOME directory\n");
  setenv("HOME", home.c_str(), 1);
}

// Accepts any value but null, the form in which unsetting an option reaches it.
T_BOOL refuse_unknown(T_OPTION, T_PTR value, T_PTR) { return value != nullptr ? T_TRUE : T_FALSE; }

TEST_F(BuiltinTest, SettingAndUnsettingOptions) {
  T_OPTION ro = TutOptionCreate("ro_test", T_OPT_TYPE_STRING);
  // The value has to be set before the option becomes read only.
  TutOptionSetStr(ro, "fixed");
  TutOptionSetReadOnly(ro, T_TRUE);
  T_OPTION picky = TutOptionCreate("picky_test", T_OPT_TYPE_NUMERIC);
  // The option gets a value before the check is installed, so the unsetopt below has something to
  // remove and is refused by the function.
  TutOptionSetNum(picky, 1.0);
  TutOptionSetVerifyFunc(picky, refuse_unknown, nullptr);
  // The order matters, since prompt and frame_interval keep their values between cases. Too many
  // arguments drop the rest of the line, so "no" is not printed, while the other refusals let the
  // next command run. The later frame_interval 0 shows that the rejected -1 was not stored.
  expect_all({
                       {"setopt prompt", "prompt UNKNOWN\n"},
                       {"setopt application", "project quistor\n"},
                       {"setopt prompt \"a; b\"", "Option prompt set to \"a; b\".\n"},
                       {"setopt prompt x y; echo no",
                        "Option prompt set to \"x\".\nsetopt prompt: too many arguments (stopped at y)\n"},
                       {"setopt PROMPT unknown", "Option prompt set to UNKNOWN.\n"},
                       {"setopt server_names a, tcp:b", "Option server_names set to \"a\", \"tcp:b\".\n"},
                       {"setopt nosuch 1 2; echo after", "setopt: unknown option <nosuch>.\nafter\n"},
                       {"setopt ro_test x; echo after", "Cannot set <ro_test>: option is currently read only.\n"
                                                        "after\n"},
                       {"setopt frame_interval -1 extra; echo after", "The option <frame_interval> must be "
                                                                      "nonnegative.\nafter\n"},
                       // A required option refuses the unknown value without a message of its own.
                       {"setopt editor unknown; echo after", "after\n"},
                       {"setopt frame_interval", "frame_interval 0\n"},
                       {"unsetopt prompt", "Option prompt unset\n"},
                       {"unsetopt editor", "Cannot unset <editor>: option is required.\n"},
                       {"unsetopt nosuch", "Cannot unset <nosuch>: no such option.\n"},
                       {"unsetopt ro_test", "Cannot unset <ro_test>: option is currently read only.\n"},
                       {"unsetopt picky_test", "WARNING: unsetopt: Unexpected error code 17 from "
                                               "TutOptionSetUnknown.\n"},
                       {"unsetopt", "ERROR: Expected: <identifier>,  Found: <end of file> <>\nunsetopt: not enough "
                                    "arguments\n\nCommand Usage:\n" + std::string(kNoHelp)},
                   });
}

TEST_F(BuiltinTest, FullOptionDump) {
  std::string all = run("setopt");
  EXPECT_NE(all.find("\nproject quistor\n"), std::string::npos);
  // No line of the full listing may begin with an underscore.
  EXPECT_EQ(all.find("\n_"), std::string::npos);
  // The listing must equal a direct dump. The lambda gives the second capture its own scope, so it
  // has ended before the texts are compared.
  EXPECT_EQ(all, [] {
    OutputCapture out;
    TutOptionDump(nullptr, TutOut);
    return out.text();
  }());
}

TEST_F(BuiltinTest, StatsShowDifferencesFromTheSecondRunOn) {
  // Must be the first stats command of the process; an earlier one would already have left figures
  // to compare with. The pattern has to match the whole output, so a differences section here
  // would fail the test.
  std::string first = run("stats");
  std::regex head(
      "Total accumulated CPU time: [0-9.e+-]+ seconds\nTotal frames processed: -?[0-9]+\nCurrent sbrk address: "
      "[0-9]+\n");
  EXPECT_TRUE(std::regex_match(first, head)) << first;
  std::string second = run("stats");
  // The frame rate may contain letters, which lets inf or nan through when hardly any wall time
  // has passed. The sbrk change must not be negative.
  std::regex with_diffs(
      "Total accumulated CPU time: [0-9.e+-]+ seconds\nTotal frames processed: -?[0-9]+\nCurrent sbrk address: "
      "[0-9]+\nDifferences since last stats command:\n  CPU time, [0-9.e+-]+ seconds, wall time, [0-9.e+-]+ "
      "seconds\n  Frame count: -?[0-9]+, Frame rate: [-0-9.e+a-z]+ frames per wall second\n  Sbrk address changed "
      "by [0-9]+ bytes.\n");
  EXPECT_TRUE(std::regex_match(second, with_diffs)) << second;
  EXPECT_EQ(run("stats now"), "WARNING: stats: too many arguments\n");
}

TEST_F(BuiltinTest, ShellEditorAndProcessCommands) {
  struct ChildCase {
    std::string line;
    // Tells how to read code: the exit status if true, else the number of the signal that ended
    // the child.
    bool exited;
    int code;
    std::string out;
  } cases[] = {
      {"sh echo hi   there", true, 0, "sh command executing with string: echo hi there\nhi there\n"},
      {"sh", true, 0, "shell\n"},
      {"ls -d .", true, 0, "sh command executing with string: ls -d .\n.\n"},
      {"setopt editor \"true\"; edit notes.txt", true, 0,
       "Option editor set to \"true\".\nEditing file notes.txt\n"},
      {"_debug_set my.dbg", true, 0, "Debugging file set to my.dbg\n"},
      {"_abort", false, SIGABRT, "Aborting process\n"},
  };
  // Set before the children start, so they inherit it. A bare "sh" then prints "shell" and ends
  // instead of waiting for input.
  setenv("SHELL", "/bin/echo shell", 1);
  for (const auto &c : cases) {
    // Each line runs in its own process, so an abort, a changed editor option or a redirected
    // debugging file does not reach the test program.
    auto r = run_in_child([&c] {
      TutCommandParseTypedStr(c.line.c_str());
      return 0;
    });
    EXPECT_EQ(r.exited, c.exited) << c.line;
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  // The file outlives the child that created it, so it can be checked from here.
  EXPECT_TRUE(std::filesystem::exists(path("my.dbg")));
}

}  // namespace
