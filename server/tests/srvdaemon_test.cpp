// The daemon start of the real qsserver (the starting process returns once the server listens),
// the start through the remote shell (fake qsrsh and qsremsrv first on PATH) and the default
// start of a server by a client that finds none.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qsipc.h"
#include "qsspawn.h"
#include "qstest.h"
#include "srvclient.h"
#include "srvproc.h"

namespace {

std::string node_name() {
  T_STRING node;
  TutGetNodeName(node);
  return node;
}

using qstest::read_file;

void write_script(const std::string &path, const std::string &text) {
  std::ofstream(path) << "#!/bin/sh\n" << text;
  chmod(path.c_str(), 0755);
}

class SrvDaemonTest : public qstest::QsTest {
 protected:
  std::string dir(const std::string &name) { return path(name); }
};

TEST_F(SrvDaemonTest, TheStarterReturnsOnceTheChildListens) {
  srvtest::ServerProcess server(dir("run"));
  ASSERT_TRUE(server.serve_daemon({"setopt verbose true"})) << server.output();
  const std::string out = server.output();
  EXPECT_NE(out.find("Creating daemon child process.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Child process created successfully.  Parent process exiting.\nQSserver started successfully.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("No child process being created."), std::string::npos) << out;
  // A client connects at once, and the server it meets has the child's process id in its
  // default unique subject, as in its debug file's name.
  srvtest::RawClient client;
  ASSERT_TRUE(client.connect_tcp(server.tcp_port()));
  ASSERT_TRUE(client.handshake());
  char expected[T_STRING_SIZE];
  TutOptionGetUniqueSubjectDefault(expected, server.pid());
  EXPECT_EQ(client.server_unique(), std::string("/") + expected);
  const std::string debug_file =
      server.socket_dir() + "/srv_" + node_name() + "_" + std::to_string(server.pid()) + ".dbg";
  EXPECT_TRUE(std::filesystem::exists(debug_file));
  // Whoever read the starter's output (a pipe to tail, a command substitution, a remote shell)
  // sees its end: the child keeps none of the starter's descriptors.
  EXPECT_TRUE(server.wait_output_end(10.0)) << server.output();
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd), ec),
              "/dev/null")
        << fd;
  }
  // What the child says from then on is in its debug file, once.
  const std::string line = "New process connecting on conn <";
  ASSERT_TRUE(qstest::wait_until([&] { return read_file(debug_file).find(line) != std::string::npos; }))
      << read_file(debug_file);
  const std::string debug = read_file(debug_file);
  EXPECT_EQ(debug.find(line), debug.rfind(line)) << debug;
  EXPECT_EQ(server.stop(), 0);
  // A clean stop takes the local link's socket file away.
  EXPECT_FALSE(std::filesystem::exists(server.local_path()));
}

TEST_F(SrvDaemonTest, AChildThatCannotListenFailsTheStart) {
  srvtest::ServerProcess first(dir("first"));
  ASSERT_TRUE(first.serve()) << first.output();
  srvtest::ServerProcess second(dir("second"));
  second.write_commands({"setopt conn_names tcp:_node:" + std::to_string(first.tcp_port())});
  EXPECT_EQ(second.start_daemon(), 2);
  EXPECT_NE(second.output().find("is already in use).\n"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("QSserver started successfully."), std::string::npos) << second.output();
  // The child, orphaned to this process, ended with 2 as well.
  int status = 0;
  pid_t child = -1;
  ASSERT_TRUE(qstest::wait_until([&] {
    child = waitpid(-1, &status, WNOHANG);
    return child > 0;
  }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// A daemon started by a test ends with the test however the test ends: here the test is a child
// of this one, killed while its daemon serves.
TEST_F(SrvDaemonTest, ADaemonEndsWithATestThatIsKilled) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string where = dir("killed");
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(fds[0]);
    srvtest::ServerProcess server(where);
    const pid_t daemon = server.serve_daemon() ? server.pid() : -1;
    if (write(fds[1], &daemon, sizeof daemon) != sizeof daemon) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  pid_t daemon = -1;
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, 60000) == 1 && read(fds[0], &daemon, sizeof daemon) != sizeof daemon) daemon = -1;
  close(fds[0]);
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_GT(daemon, 0);
  // Reparented to this process (a subreaper) or to init: gone once no process of the number is
  // left, a zombie of this process collected.
  EXPECT_TRUE(qstest::wait_until([daemon] {
    waitpid(daemon, nullptr, WNOHANG);
    return kill(daemon, 0) != 0;
  }));
  if (kill(daemon, 0) == 0) {
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
  }
}

// The fake remote side: qsrsh drops the node and runs the rest with sh -c, as a remote shell
// would; qsremsrv writes its arguments one per line and ends as the file `status` says (a
// number, or TERM for a signal).
class SrvRemoteStartTest : public SrvDaemonTest {
 protected:
  void SetUp() override {
    SrvDaemonTest::SetUp();
    bin_ = dir("bin");
    std::filesystem::create_directories(bin_);
    write_script(bin_ + "/qsrsh",
                 "echo \"$1\" > '" + dir("node") + "'\nshift\nsh -c \"$*\"\nst=$?\n"
                 "[ $st -gt 128 ] && kill -TERM $$\nexit $st\n");
    write_script(bin_ + "/qsremsrv", "printf '%s\\n' \"$@\" > '" + dir("args") + "'\nst=$(cat '" + dir("status") +
                                         "')\n[ \"$st\" = TERM ] && kill -TERM $$\nexit $st\n");
  }
  std::vector<std::string> env() const {
    return {"PATH=" + bin_ + ":" + std::getenv("PATH")};
  }
  std::string bin_;
};

TEST_F(SrvRemoteStartTest, TheSwitchesReachTheRemoteStartWordForWord) {
  struct Case {
    const char *status;
    std::vector<std::string> args;
    int exit;
    std::string received;
  };
  const Case cases[] = {
      {"0", {"-node", "beta", "-no_daemon", "-Command", "my file's.cm", "-verbose"}, 0,
       "-no_daemon\n-Command\nmy file's.cm\n-verbose\n"},
      {"3", {"-node", "beta.example", "-nodaemon"}, 3, "-nodaemon\n"},
      {"TERM", {"-node", "beta"}, 2, "\n"},
      {"0", {"-command", "$(touch marker1)`touch marker2`;touch marker3", "-node", "gamma"}, 0,
       "-command\n$(touch marker1)`touch marker2`;touch marker3\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::filesystem::remove(dir("args"));
    std::ofstream(dir("status")) << c.status << "\n";
    srvtest::ServerProcess server(dir("run"));
    ASSERT_TRUE(server.start(c.args, env(), true));
    EXPECT_EQ(server.wait_exit(), c.exit) << server.output();
    EXPECT_NE(server.output().find("Starting remote QSserver on node "), std::string::npos) << server.output();
    EXPECT_EQ(read_file(dir("args")), c.received);
  }
  for (const char *marker : {"marker1", "marker2", "marker3"}) EXPECT_FALSE(std::filesystem::exists(dir("run/" + std::string(marker))));
}

TEST_F(SrvRemoteStartTest, ANodeThatIsNoHostNameIsRefused) {
  std::ofstream(dir("status")) << "0\n";
  for (const char *node : {"beta;touch marker", "$(touch marker)", "-oProxyCommand=touch marker", "a b"}) {
    SCOPED_TRACE(node);
    srvtest::ServerProcess server(dir("run"));
    ASSERT_TRUE(server.start({"-node", node}, env(), true));
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_NE(server.output().find("is not a host name; no remote QSserver started.\n"), std::string::npos)
        << server.output();
    EXPECT_FALSE(std::filesystem::exists(dir("node")));
    EXPECT_FALSE(std::filesystem::exists(dir("run/marker")));
  }
}

TEST_F(SrvRemoteStartTest, ThisNodeStartsHereUnlessTheRemoteShellIsForced) {
  std::ofstream(dir("status")) << "0\n";
  {
    srvtest::ServerProcess server(dir("here"));
    ASSERT_TRUE(server.serve({}, 0, {"-node", node_name()}, env())) << server.output();
    EXPECT_EQ(server.output().find("Starting remote QSserver"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir("args")));
  }
  srvtest::ServerProcess forced(dir("forced"));
  std::vector<std::string> with_force = env();
  with_force.push_back("QS_FORCE_RSH=1");
  ASSERT_TRUE(forced.start({"-node", node_name(), "-no_daemon"}, with_force, true));
  EXPECT_EQ(forced.wait_exit(), 0) << forced.output();
  EXPECT_NE(forced.output().find("Starting remote QSserver on node " + node_name() + ".\n"), std::string::npos);
  EXPECT_EQ(read_file(dir("node")), node_name() + "\n");
  EXPECT_EQ(read_file(dir("args")), "-no_daemon\n");
}

// A client that finds no server starts one with the default command (qsserver from PATH, here
// a link to the built program), which returns once the server listens; the server serves on
// after the pipe its output went to is gone.
class SrvDefaultStartTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The process keeps the socket directory of its first test: the started server shares it.
    setenv("QSSOCKETDIR", TutGetSocketDir(), 1);
    std::filesystem::create_directories(TutGetSocketDir());
    setenv("QSHOME", path("qshome").c_str(), 1);
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&status);
    if (status != T_IPC_SRV_CONN_NONE) TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
    for (pid_t pid : daemons()) {
      kill(pid, SIGINT);
      if (!qstest::wait_until([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      qstest::ended(pid);
    }
    qstest::QsTest::TearDown();
  }
  // The servers running from the socket directory, by their debug files; each ends with the
  // test however the test ends.
  static std::vector<pid_t> daemons() {
    std::vector<pid_t> pids;
    for (const auto &entry : std::filesystem::directory_iterator(TutGetSocketDir())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("srv_", 0) != 0 || entry.path().extension() != ".dbg") continue;
      std::string stem = entry.path().stem().string();
      pid_t pid = static_cast<pid_t>(std::atol(stem.substr(stem.rfind('_') + 1).c_str()));
      if (pid > 0 && kill(pid, 0) == 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) qstest::end_with_test(pid);
    return pids;
  }
};

TEST_F(SrvDefaultStartTest, TheDefaultCommandReturnsOnceTheServerListens) {
  std::string bin = path("bin");
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(QSSERVER_PROGRAM, bin + "/qsserver");
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  // The server's standard command file: the local link only, its group names on loopback; it
  // writes a line for every client, after its output's reader is gone.
  std::filesystem::create_directories(std::string(getenv("QSHOME")) + "/standard");
  std::ofstream(std::string(getenv("QSHOME")) + "/standard/qsserver.cm")
      << "setopt conn_names local\nsetopt server_names tcp:127.0.0.1:" << srvtest::free_port()
      << "\nsetopt verbose true\n";
  T_OPTION_LIST_NODE_STRUCT node{nullptr, const_cast<char *>("_node")};
  ASSERT_TRUE(TutOptionSetStrList(qstest::test_option("server_names", T_OPT_TYPE_STRING_LIST), &node));
  T_OPTION_LIST_NODE_STRUCT local{nullptr, const_cast<char *>("local")};
  ASSERT_TRUE(TutOptionSetEnumList(qstest::test_option("default_protocols", T_OPT_TYPE_ENUM_LIST), &local));
  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0));
  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0));
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_daemon_client"));
  qstest::OutputCapture capture;
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << capture.text();
  EXPECT_NE(capture.text().find("QSserver started successfully.\n"), std::string::npos) << capture.text();
  ASSERT_EQ(daemons().size(), 1u);
  // Round trips through the server, whose output pipe was closed when its starter ended.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << capture.text();
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
    ASSERT_TRUE(TipcMsgSetDest(msg, TipcSubjectGetUnique()));
    ASSERT_TRUE(TipcMsgAppendStr(msg, "ping"));
    ASSERT_TRUE(TipcSrvMsgSend(msg, T_TRUE));
    TipcMsgDestroy(msg);
    ASSERT_TRUE(TipcSrvFlush());
    T_IPC_MSG back = TipcSrvMsgNext(20.0);
    ASSERT_NE(back, nullptr);
    TipcMsgDestroy(back);
  }
  EXPECT_EQ(daemons().size(), 1u);
}

}  // namespace
