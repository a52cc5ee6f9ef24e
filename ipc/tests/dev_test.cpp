// The development-interface channel: starting the interface program, the time to wait for the
// interface, the private directory of its socket, and a connect that finds nobody.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dev/dev_internal.h"
#include "ipctest.h"

namespace {

class DevTest : public qstest::IpcTest {};

// An argument vector the caller owns (the start functions take T_STR *).
struct Argv {
  explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
    for (auto &a : strings) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char *> ptrs;
};

// The exit status of the program TipcDevFork started last, or -1.
int reap_started() {
  pid_t pid = qs::ipc::dev::forked_child();
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using StartFunc = T_BOOL (*)(T_CONST_STR, T_STR *);

// The program is found on PATH or by its path, gets the caller's arguments with its own name
// first, word by word as given (no shell sees them), and the caller's array stays as it was.
TEST_F(DevTest, TheStartedProgramGetsTheArgumentsWithItsNameFirst) {
  std::string bin_dir = std::filesystem::path(QS_TEST_DEV).parent_path().string();
  std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (bin_dir + ":" + old_path).c_str(), 1);
  struct Case {
    const char *what;
    StartFunc start;
    std::string program;
  } cases[] = {{"TovDevFork on PATH", TovDevFork, "qsipc_test_dev"},
               {"TovDevFork by path", TovDevFork, QS_TEST_DEV},
               {"TipcDevFork on PATH", TipcDevFork, "qsipc_test_dev"}};
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = path("args" + std::to_string(round++));
    Argv argv({"caller", "args", file, "two words", "$HOME;echo x>y", ""});
    ASSERT_TRUE(c.start(c.program.c_str(), argv.ptrs.data())) << TutErrStrGet();
    EXPECT_EQ(reap_started(), 0);
    std::vector<std::string> expected = {c.program, "args", file, "two words", "$HOME;echo x>y", ""};
    std::string want;
    for (auto &e : expected) want += e + "\n";
    EXPECT_EQ(qstest::read_file(file), want);
    EXPECT_STREQ(argv.ptrs[0], "caller");
    EXPECT_FALSE(std::filesystem::exists(path("y")));
  }
  setenv("PATH", old_path.c_str(), 1);
}

// A program that cannot run is a failure the caller sees (FALSE, error 1 with the system's
// reason) with the texts of a failed start; nothing is run through a shell.
TEST_F(DevTest, AProgramThatCannotRunIsAFailureWithItsReason) {
  std::string plain = path("plain.txt");  // a file without the right to run it
  { std::ofstream(plain) << "data\n"; }
  chmod(plain.c_str(), 0600);
  std::string script = path("noshell");  // a shell command without an interpreter line
  { std::ofstream(script) << "touch " << path("ran") << "\n"; }
  chmod(script.c_str(), 0700);
  struct Case {
    std::string program;
    int err;
  } cases[] = {{"qs-no-such-program", ENOENT},
               {path("missing/prog"), ENOENT},
               {plain, EACCES},
               {script, ENOEXEC},
               {"qsipc_test_dev;touch " + path("ran"), ENOENT}};
  for (StartFunc start : {TovDevFork, TipcDevFork}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.program + (start == TovDevFork ? " (TovDevFork)" : " (TipcDevFork)"));
      Argv argv({"caller", "x"});
      qstest::OutputCapture out;
      testing::internal::CaptureStdout();
      T_BOOL started = start(c.program.c_str(), argv.ptrs.data());
      int err = TutErrNumGet(), sys = TutErrNumGetC();
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_FALSE(started);
      EXPECT_EQ(err, T_ERR_C);
      EXPECT_EQ(sys, c.err);
      EXPECT_NE(out.text().find(std::string("execvp: ") + strerrordesc_np(c.err)), std::string::npos) << out.text();
      EXPECT_NE(out.text().find("TipcDevFork: child could not execvp <" + c.program + ">.\nCannot continue.\n"),
                std::string::npos)
          << out.text();
      EXPECT_EQ(printed, start == TovDevFork ? "Could not create child process.\n" : "");
      EXPECT_EQ(qs::ipc::dev::forked_child(), -1);
      EXPECT_STREQ(argv.ptrs[0], "caller");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path("ran")));
  EXPECT_FALSE(TovDevFork(nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(DevTest, ConnectTimeoutFromTheEnvironment) {
  struct Case {
    const char *value;  // nullptr: unset
    double expected;
    bool warns;
  } cases[] = {{nullptr, 60.0, false}, {"abc", 60.0, true}, {"-1", 60.0, true}, {"0", 0.0, false}, {"2.5", 2.5, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr)
      setenv("T_GDI_CONNECT_TIMEOUT", c.value, 1);
    else
      unsetenv("T_GDI_CONNECT_TIMEOUT");
    qstest::OutputCapture out;
    T_REAL8 t = -5.0;
    ASSERT_TRUE(TipcDevGetConnTimeout(&t));
    EXPECT_DOUBLE_EQ(t, c.expected);
    EXPECT_EQ(out.text().find("used in environment variable T_GDI_CONNECT_TIMEOUT") != std::string::npos, c.warns)
        << out.text();
  }
  unsetenv("T_GDI_CONNECT_TIMEOUT");
  EXPECT_FALSE(TipcDevGetConnTimeout(nullptr));
}

// The listening socket lies in this user's private directory (0700), not the shared one; a
// connect with nobody waiting and no time fails at once; destroying removes the socket file.
TEST_F(DevTest, TheChannelListensInThePrivateDirectory) {
  T_IPC_CONN server = TipcDevServerCreate("TEST", 7);
  ASSERT_NE(server, nullptr) << TutErrStrGet();
  std::string dir = std::string(TutGetSocketDir()) + "/user-" + std::to_string(geteuid());
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lstat((dir + "/TEST_DE_7").c_str(), &st), 0);
  EXPECT_NE(lstat((std::string(TutGetSocketDir()) + "/TEST_DE_7").c_str(), &st), 0);
  EXPECT_FALSE(TipcDevConnect(server, 0.0, T_FALSE));
  EXPECT_EQ(TipcDevGetConn(), nullptr);
  EXPECT_TRUE(TipcDevServerDestroy(server, "TEST", 7));
  EXPECT_NE(lstat((dir + "/TEST_DE_7").c_str(), &st), 0);
}

}  // namespace
