// A client that finds no server starts one: the client's session searches server_names,
// starts the command of QSSERVER_CMD (a wrapper that runs the built qsserver in the background
// on the local link only and waits for it to be ready) and connects to the new server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qsipc.h"
#include "qstest.h"
#include "srvproc.h"

namespace {

class SrvAutoStartTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    std::filesystem::create_directories(TutGetSocketDir());
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&status);
    if (status != T_IPC_SRV_CONN_NONE) TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
    // The started server, by the pid its wrapper wrote.
    std::ifstream in(path("server.pid"));
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      kill(pid, SIGINT);
      qstest::wait_until([pid] { return kill(pid, 0) != 0; }, 20.0);
      kill(pid, SIGKILL);
    }
    qstest::QsTest::TearDown();
  }
  static bool set_list(const char *name, const std::string &value, T_INT4 type) {
    T_OPTION option = qstest::test_option(name, type);
    T_OPTION_LIST_NODE_STRUCT node{nullptr, const_cast<char *>(value.c_str())};
    return type == T_OPT_TYPE_ENUM_LIST ? TutOptionSetEnumList(option, &node) : TutOptionSetStrList(option, &node);
  }
};

TEST_F(SrvAutoStartTest, TheSessionStartsAServerAndConnectsToIt) {
  // The server's home and command file: it listens on its local link only, and its own group
  // names point at loopback.  The wrapper starts it, not the harness.
  srvtest::ServerProcess files(path("server"));
  files.write_commands({"setopt conn_names local"});
  std::string wrapper = path("start.sh");
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "echo \"$@\" > '" << path("args") << "'\n"
                         << "QSHOME='" << files.dir() << "/qshome' '" << QSSERVER_PROGRAM << "' -no_daemon -command '"
                         << files.command_file() << "' \"$@\" > '" << path("server.log") << "' 2>&1 < /dev/null &\n"
                         << "echo $! > '" << path("server.pid") << "'\n"
                         << "i=0\n"
                         << "while [ $i -lt 400 ]; do\n"
                         << "  grep -q 'QSserver started successfully.' '" << path("server.log") << "' && exit 0\n"
                         << "  sleep 0.05; i=$((i+1))\n"
                         << "done\n"
                         << "exit 1\n";
  chmod(wrapper.c_str(), 0700);
  setenv("QSSERVER_CMD", wrapper.c_str(), 1);
  ASSERT_TRUE(set_list("server_names", "_node", T_OPT_TYPE_STRING_LIST));
  ASSERT_TRUE(set_list("default_protocols", "local", T_OPT_TYPE_ENUM_LIST));
  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0));
  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0));
  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("server_start_timeout"), 30.0));
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_autostart_client"));

  qstest::OutputCapture out;
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << out.text();
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
  ASSERT_TRUE(TipcSrvGetConnStatus(&status));
  EXPECT_EQ(status, T_IPC_SRV_CONN_FULL);

  T_STRING node;
  TutGetNodeName(node);
  std::string text = out.text();
  const std::string tries = "Connecting to project <quistor> on <_node> QSserver.\nUsing local protocol.\n";
  size_t first = text.find(tries);
  size_t start = text.find("Using QSSERVER_CMD <" + wrapper + ">.\n");
  size_t second = text.find(tries, first + 1);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Could not connect to <_node> QSserver.\nAttempting auto-start of QSserver.\n"),
            std::string::npos)
      << text;
  EXPECT_LT(first, start) << text;
  EXPECT_LT(start, second) << text;
  EXPECT_NE(text.find("Message from QSserver: "), std::string::npos) << text;
  std::ifstream args(path("args"));
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, std::string("-node ") + node);
}

}  // namespace
