// Interrupt counting, shielded file calls, shell commands with and without a time limit, audio.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

class InterruptTest : public QsTest {};

// Set and Incr both return the count after the change, so setting 4 and counting one interrupt
// gives 5, and Get then reads the same 5.
TEST_F(InterruptTest, CountingCalls) {
  TutInterruptReset();
  EXPECT_EQ(TutInterruptGet(), 0);
  EXPECT_EQ(TutInterruptSet(4), 4);
  EXPECT_EQ(TutInterruptIncr(), 5);
  EXPECT_EQ(TutInterruptGet(), 5);
  TutInterruptReset();
  EXPECT_EQ(TutInterruptGet(), 0);
}

TEST_F(InterruptTest, TheInterruptPastTheMaximumAborts) {
  // The block runs in a child process, so the environment, the handler and the abort do not reach
  // the test runner. With a maximum of 2, two interrupts are only counted. The reset gives back
  // the full allowance, so it takes three more to abort. Exit codes 3 and 4 would mark a wrong
  // count and a missing abort.
  EXPECT_EXIT(
      {
        qstest::stdout_to_stderr();
        setenv("QS_INTERRUPT_MAX", "2", 1);
        TutInterruptInit();
        std::fflush(stdout);
        raise(SIGINT);
        raise(SIGINT);
        if (TutInterruptGet() != 2) std::exit(3);
        TutInterruptReset();
        raise(SIGINT);
        raise(SIGINT);
        std::fprintf(stderr, "counted %ld\n", static_cast<long>(TutInterruptGet()));
        raise(SIGINT);
        std::exit(4);
      },
      testing::KilledBySignal(SIGABRT), "utInterruptMax = 2\n(.|\n)*counted 2\n");
}

TEST_F(InterruptTest, ShieldedCallsReportFailuresAndLeaveTheHandlerInstalled) {
  char buf[4];
  errno = 0;
  // A failed system call sets error number 1, and the errno behind it is read separately through
  // TutErrNumGetC.
  EXPECT_EQ(TutReadAtomic(-1, buf, sizeof buf), -1);
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_EQ(TutErrNumGetC(), EBADF);
  EXPECT_EQ(TutUnlinkAtomic("missing"), -1);
  EXPECT_EQ(TutErrNumGetC(), ENOENT);
  // A negative byte count is refused with error number 4, the same number that a negative time
  // limit gets further down.
  EXPECT_EQ(TutReadAtomic(0, buf, -1), -1);
  EXPECT_EQ(TutErrNumGet(), 4);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Three bytes fit in the pipe's buffer, so writing before anyone reads cannot block this single
  // thread.
  EXPECT_EQ(TutWriteAtomic(fds[1], "abc", 3), 3);
  EXPECT_EQ(TutReadAtomic(fds[0], buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  int f = open(path("sync").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_EQ(TutFsyncAtomic(f), 0);
  close(f);
  close(fds[0]);
  close(fds[1]);
  struct sigaction now {};
  // With a null new action, sigaction only reads the current one. The check therefore sees what
  // the calls above left behind and does not change it.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, TutSigintHandler);
}

// ---- shell commands ---------------------------------------------------------------------------

TEST_F(InterruptTest, SystemFlushesAndReturnsTheStatus) {
  // The result is a wait status, not the exit code itself, so WIFEXITED has to hold before
  // WEXITSTATUS means anything.
  int st = TutSystem("exit 7");
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST_F(InterruptTest, SystemWithoutCommandIsAFatalAssertion) {
  EXPECT_EXIT(
      {
        qstest::stdout_to_stderr();
        setenv("QS_FATAL_ERROR_ABORT", "1", 1);
        TutSystem(nullptr);
      },
      testing::KilledBySignal(SIGABRT), "Assertion <command != NULL> failed");
}

// True when this process has no child left, zombies included.
bool no_children() {
  // WNOHANG keeps the call from blocking on a running child, and WNOWAIT leaves an ended one
  // unreaped, so asking changes nothing. Both cases return 0 and give false; only a failure with
  // ECHILD proves that no child exists.
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST_F(InterruptTest, TimedCommandRelaysOutputAndStatus) {
  // A true result only says that the command ended within its limit: exit code 3 still returns
  // true and is delivered through the status. Text written to standard error is not part of the
  // relayed output, hence the empty string in the last case.
  struct Case {
    const char *command;
    std::string output;
    int exit_code;
  } cases[] = {
      {"printf 'a line\\n'; exit 3", "a line\n", 3},
      // Output still in the pipe when the exit is noticed is relayed too.
      {"head -c 150000 /dev/zero | tr '\\0' x", std::string(150000, 'x'), 0},
      {"echo to-stderr >&2; true", "", 0},
  };
  for (const auto &c : cases) {
    OutputCapture out;
    int st = -1;
    ASSERT_TRUE(TutSystemTimeout(c.command, 30.0, T_TRUE, &st)) << c.command;
    ASSERT_TRUE(WIFEXITED(st)) << c.command;
    EXPECT_EQ(WEXITSTATUS(st), c.exit_code) << c.command;
    EXPECT_EQ(out.text(), c.output) << c.command;
    EXPECT_TRUE(no_children()) << c.command;
  }
}

TEST_F(InterruptTest, TimedCommandIsStoppedAndReapedAtTimeout) {
  // The third command ignores SIGTERM, and its sleep inherits that, so it ends early only through
  // a signal that cannot be ignored. In each case the status must show death by signal, and the
  // child must be reaped before the call returns.
  struct Case {
    const char *command;
  } cases[] = {
      // Standard error goes away so that no grandchild left behind holds the runner's pipe.
      {"exec 2>/dev/null; sleep 10"},
      {"exec 2>/dev/null >&-; sleep 10"},  // closes its output first: that is no end of the command
      {"exec 2>/dev/null; trap '' TERM; sleep 10"},
  };
  for (const auto &c : cases) {
    int st = -1;
    EXPECT_FALSE(TutSystemTimeout(c.command, 0.2, T_TRUE, &st)) << c.command;
    EXPECT_EQ(TutErrNumGet(), 9) << c.command;
    EXPECT_TRUE(WIFSIGNALED(st)) << c.command;
    EXPECT_TRUE(no_children()) << c.command;
  }
}

TEST_F(InterruptTest, ACommandThatLeavesADaemonBehindStillEnds) {
  // The daemon keeps the output pipe open; the command itself ends at once.
  int st = -1;
  ASSERT_TRUE(TutSystemTimeout("sleep 10 </dev/null 2>/dev/null & echo started", 15.0, T_TRUE, &st));
  EXPECT_TRUE(WIFEXITED(st));
}

TEST_F(InterruptTest, ACommandLeftRunningIsReapedLater) {
  int st = -1;
  // A limit of zero is valid and has run out at once. T_FALSE leaves the command running, yet the
  // result is the same false and error 9 as for a stopped command. The sleep lasts 0.3 seconds, so
  // the first polls below may still find it alive.
  EXPECT_FALSE(TutSystemTimeout("sleep 0.3", 0.0, T_FALSE, &st));
  EXPECT_EQ(TutErrNumGet(), 9);
  // Each later call reaps what has ended meanwhile.
  EXPECT_TRUE(qstest::wait_until([&] { return TutSystemTimeout("true", 5.0, T_TRUE, &st) && no_children(); }));
}

TEST_F(InterruptTest, TimedCommandArguments) {
  // The status needs no starting value, since it is never read: each call is refused, with 4 for a
  // negative limit and 3 for a null command or status pointer.
  int st;
  EXPECT_FALSE(TutSystemTimeout("true", -0.5, T_TRUE, &st));
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_FALSE(TutSystemTimeout(nullptr, 1.0, T_TRUE, &st));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TutSystemTimeout("true", 1.0, T_TRUE, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(InterruptTest, ProgramWithAnArgumentVectorTakesShellTextAsText) {
  // The arguments reach the program as they are: nothing in them is run or expanded.
  char prog[] = "printf";
  char fmt[] = "[%s]";
  char a1[] = "$(touch pwned); `id`";
  char a2[] = "two words";
  // As for execvp, the vector starts with the program's own name and ends with a null pointer.
  char *argv[] = {prog, fmt, a1, a2, nullptr};
  OutputCapture out;
  int st = -1;
  ASSERT_TRUE(qs::run_timeout("printf", argv, 10.0, T_TRUE, &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // printf repeats its format while arguments are left, so each argument gets its own pair of
  // brackets. A split or joined argument would change the groups.
  EXPECT_EQ(out.text(), "[$(touch pwned); `id`][two words]");
  EXPECT_FALSE(std::filesystem::exists(path("pwned")));
  EXPECT_TRUE(no_children());

  // A program that is not there fails at once with the system's error.
  char missing[] = "qs-no-such-program";
  char *none[] = {missing, nullptr};
  out.clear();
  EXPECT_FALSE(qs::run_timeout(missing, none, 10.0, T_TRUE, &st));
  EXPECT_EQ(TutErrNumGet(), 1);
  // The message names TutSystemTimeout although run_timeout was called directly.
  EXPECT_NE(out.text().find("WARNING: TutSystemTimeout: execl failed.\n"), std::string::npos) << out.text();
}

// ---- audio --------------------------------------------------------------------------------------

std::string g_audio_path;
// The audio functions are plain function pointers without a user argument, so the test state they
// use has to be global. SetUp resets it for each test.
std::vector<unsigned> g_gains;
bool g_gain_fails = false;
// Opens an ordinary file in place of the device, so a test can read back what was played. An empty
// g_audio_path acts as a device that cannot be opened.
int test_open(const char *device) {
  if (std::string(device) != "/dev/audio") return -1;
  return g_audio_path.empty() ? -1 : open(g_audio_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}
int test_gain(int, unsigned gain) {
  // The gain is recorded before the failure is simulated, so a refused request is seen as well.
  g_gains.push_back(gain);
  if (g_gain_fails) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}
const qs::AudioOutput kTestAudio = {test_open, test_gain};

class AudioTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    // The table is installed by address, so it must stay alive until TearDown takes it out again.
    qs::set_audio_output(&kTestAudio);
    g_audio_path = path("device.out");
    g_gains.clear();
    g_gain_fails = false;
  }
  void TearDown() override {
    qs::set_audio_output(nullptr);
    QsTest::TearDown();
  }
};

TEST_F(AudioTest, GainFollowsTheVolume) {
  // The gain is the volume times 255, cut down to a whole number: 0.5 gives 127.5 and so 127,
  // 0.999 gives 254.745 and so 254. Volumes outside 0 to 1 are clamped to 0 or 255.
  struct Case {
    double volume;
    unsigned gain;
  } cases[] = {{0.0, 0}, {0.5, 127}, {1.0, 255}, {0.999, 254}, {-1.0, 0}, {2.0, 255}};
  for (const auto &c : cases) EXPECT_EQ(qs::audio_play_gain(c.volume), c.gain) << c.volume;
}

TEST_F(AudioTest, PlaysTheWholeFileAtTheGain) {
  std::string sound(20000, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero and newline included, so a copy that
  // treats the sound as text would not match.
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<char>(i * 7);
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is played.
  std::ofstream(path("beep.au"), std::ios::binary) << sound;
  TutPlayAudioFile(path("beep.au").c_str(), 0.5);
  ASSERT_EQ(g_gains.size(), 1u);
  EXPECT_EQ(g_gains[0], 127u);
  std::ifstream in(g_audio_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), sound);
}

TEST_F(AudioTest, FailuresAreReported) {
  std::ofstream(path("beep.au")) << "x";
  OutputCapture out;
  TutPlayAudioFile(nullptr, 1.0);
  TutPlayAudioFile(path("none.au").c_str(), 1.0);
  // The sound file exists this time, so the only thing left to fail is opening the device.
  g_audio_path.clear();
  TutPlayAudioFile(path("beep.au").c_str(), 1.0);
  EXPECT_EQ(out.text(), "WARNING: NULL file name in TutPlayAudioFile\n"
                        "WARNING: TutPlayAudioFile: could not open file <" + path("none.au") + ">\n"
                        "WARNING: TutPlayAudioFile: could not open audio device /dev/audio\n");
  out.clear();
  g_audio_path = path("device.out");
  g_gain_fails = true;
  TutPlayAudioFile(path("beep.au").c_str(), 1.0);
  // Only the start of the message is compared, because the rest is not pinned by this test.
  EXPECT_EQ(out.text().rfind("SETINFO: ", 0), 0u);
  std::ifstream in(g_audio_path);
  std::string played;
  in >> played;
  EXPECT_EQ(played, "x") << "playing goes on without the gain";
}

}  // namespace
