// The end-to-end harness itself: the servers a test starts end with the test, also when the
// test process is killed or crashes before its destructors run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qstest.h"
#include "srvgroupproc.h"
#include "srvproc.h"

namespace {

class SrvHarnessTest : public qstest::QsTest {};

// Waits until the process, a child of this one, has ended, and collects it.
bool ended(pid_t pid, double seconds) {
  return qstest::wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, seconds,
                            std::chrono::milliseconds(5));
}

// A test child that starts servers and is then killed by SIGKILL: none of its servers stays.
// This process takes in the child's orphans (a subreaper), so that it can wait for each server.
TEST_F(SrvHarnessTest, ServersOfAKilledTestProcessEndWithIt) {
  struct Case {
    const char *what;
    // In the child: starts the servers and returns their pids.  Their harness objects are never
    // destroyed: the child's end is the kill.
    std::function<std::vector<pid_t>(const std::string &dir)> start;
  };
  const std::vector<Case> cases = {
      {"one server",
       [](const std::string &dir) -> std::vector<pid_t> {
         auto *server = new srvtest::ServerProcess(dir);
         if (!server->serve()) return {};
         return {server->pid()};
       }},
      {"a line of three servers",
       [](const std::string &dir) -> std::vector<pid_t> {
         auto *group = new srvtest::ServerGroup(dir, 3);
         if (!group->start_line(0, 1, 2)) return {};
         return {group->proc(0).pid(), group->proc(1).pid(), group->proc(2).pid()};
       }},
  };
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = path("run" + std::to_string(++k));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      close(fds[0]);
      std::vector<pid_t> pids = c.start(dir);
      if (pids.empty() || write(fds[1], pids.data(), pids.size() * sizeof(pid_t)) < 0) _exit(1);
      close(fds[1]);
      for (;;) pause();  // killed by the test
    }
    close(fds[1]);
    std::vector<pid_t> servers(8);
    const ssize_t n = read(fds[0], servers.data(), servers.size() * sizeof(pid_t));
    close(fds[0]);
    kill(test, SIGKILL);
    ASSERT_TRUE(ended(test, 20.0));
    ASSERT_GT(n, 0) << "the child started no server";
    servers.resize(static_cast<size_t>(n) / sizeof(pid_t));
    for (pid_t server : servers) {
      const bool gone = ended(server, 20.0);
      if (!gone) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
      }
      EXPECT_TRUE(gone) << "server " << server << " outlived the test process";
    }
  }
}

}  // namespace
