// The broker program end to end: its command line, its fresh options, the rule that only root
// runs it without a password file, its stops (the gate, every stop type, -stop itself), a daemon
// start and a remote start through the remote shell.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brkproc.h"
#include "ipctest.h"
#include "peer.h"

namespace {

using brktest::ask;
using brktest::BrokerProcess;

class BrokerProgramTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    broker_ = std::make_unique<BrokerProcess>(path("broker"), TutGetSocketDir());
    broker_->write_passwords({"alice:pw a"});
  }
  BrokerProcess &broker() { return *broker_; }
  // Another run of the program in the broker's setting (a stopper, a failing start).
  std::unique_ptr<srvtest::ServerProcess> program(const std::string &name) {
    auto p = std::make_unique<srvtest::ServerProcess>(path(name));
    p->set_program(QSBROKER_PROGRAM, "brk");
    p->use_socket_dir(TutGetSocketDir());
    std::ofstream(p->command_file()).close();
    return p;
  }
  std::unique_ptr<BrokerProcess> broker_;
};

// Switches are compared without regard to case; -no_banner goes before the rest is read; the
// server's group stop switches are not the broker's.
TEST_F(BrokerProgramTest, CommandLineTable) {
  const std::string usage =
      "Usage: qsbroker [ -cmd_mode ]\n                [ -command <file_name> ]\n                [ -help ]\n"
      "                [ -no_daemon ]\n                [ -node <node_name> ]\n"
      "                [ -broker_names <name_list> ]\n                [ -stop ]\n                [ -verbose ]\n";
  const std::string nobody = "tcp:127.0.0.1:" + std::to_string(srvtest::free_port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
    bool banner;
  } cases[] = {
      {{"-help"}, 2, usage, true},
      {{"-HeLp", "-no_banner"}, 2, usage, false},
      {{"-bogus"}, 2, "Bad command-line arg: -bogus\n" + usage, true},
      {{"-stop_all"}, 2, "Bad command-line arg: -stop_all\n", true},
      {{"-command"}, 2, usage, true},
      {{"-STOP", "-broker_names", nobody}, 0, "QSbroker is not currently running.\n", true},
      {{"-stop", "-server_node", nobody, "-no_banner"}, 0, "QSbroker is not currently running.\n", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = program("run" + std::to_string(++n));
    ASSERT_TRUE(p->start(c.args, {"QSHOME=" + broker().proc().dir() + "/qshome"}, true));
    EXPECT_EQ(p->wait_exit(), c.status) << p->output();
    EXPECT_NE(p->output().find(c.text), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find("ORVENDAL Sendaris QSbroker") != std::string::npos, c.banner) << p->output();
  }
}

// A fresh broker: the broker's prompt, no failure for guaranteed messages without receivers,
// the group names of discovery, the certificate lifetime; -broker_names wins over the file.
TEST_F(BrokerProgramTest, FreshOptionsAndTheCommandLineOverTheFile) {
  broker().proc().use_input();
  ASSERT_TRUE(broker().serve({"setopt broker_names tcp:127.0.0.1:1"}, {"-cmd_mode"}));
  ASSERT_TRUE(broker().proc().write_input(
      "setopt prompt\nsetopt zero_recv_gmd_failure\nsetopt broker_names\nsetopt broker_certificate_interval\n"
      "setopt enable_stop_msgs\n"));
  EXPECT_TRUE(broker().proc().wait_for_output("enable_stop_msgs TRUE")) << broker().proc().output();
  const std::string out = broker().proc().output();
  EXPECT_NE(out.find("prompt \"BROKER> \""), std::string::npos) << out;
  EXPECT_NE(out.find("zero_recv_gmd_failure FALSE"), std::string::npos) << out;
  EXPECT_NE(out.find("broker_names \"tcp:127.0.0.1:1\""), std::string::npos) << out;
  EXPECT_NE(out.find("broker_certificate_interval 300"), std::string::npos) << out;
  broker().proc().stop();

  BrokerProcess second(path("second"), TutGetSocketDir());
  second.write_passwords({"alice:pw a"});
  second.proc().use_input();
  ASSERT_TRUE(second.serve({"setopt broker_names tcp:127.0.0.1:1"}, {"-cmd_mode", "-broker_names", "tcp:127.0.0.1:2"}));
  ASSERT_TRUE(second.proc().write_input("setopt broker_names\n"));
  EXPECT_TRUE(second.proc().wait_for_output("broker_names \"tcp:127.0.0.1:2\"")) << second.proc().output();
  // A path or an empty name is no password file name: the value stays.
  ASSERT_TRUE(second.proc().write_input("setopt broker_password_file ../x\nsetopt broker_password_file\n"));
  EXPECT_TRUE(second.proc().wait_for_output("broker_password_file \"passwords\"")) << second.proc().output();
}

// Without a password file only root may run the broker: another user gets the refusal and 2 in
// the foreground, with -stop (before any broker is asked) and from the daemon start's parent.
TEST_F(BrokerProgramTest, WithoutAPasswordFileOnlyRootRunsTheBroker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the broker as another user (uid 65534)";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  struct Case {
    std::vector<std::string> args;
    bool plain;
  } cases[] = {{{}, false}, {{"-stop"}, false}, {{"-command", "none.cm"}, true}};
  int n = 0;
  for (const Case &c : cases) {
    auto p = program("nobody" + std::to_string(++n));
    p->set_wrapper(as_nobody);
    ASSERT_TRUE(p->start(c.args, {}, c.plain));
    EXPECT_EQ(p->wait_exit(), 2) << p->output();
    EXPECT_NE(p->output().find("You must run QSbroker as root on this system.\n"), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find("QSbroker started successfully."), std::string::npos) << p->output();
  }
}

// -stop reaches the broker through broker_names: over the local link as the broker's own user
// it stops (0); over TCP from an address trusted_peers does not name it is refused (2, the
// broker runs on, the refusal printed); once trusted_peers names loopback it stops.
TEST_F(BrokerProgramTest, StopSwitchIsGatedAsTheServersStopIs) {
  ASSERT_TRUE(broker().serve());
  auto refused = program("tcp_stop");
  ASSERT_TRUE(refused->start({"-stop", "-broker_names", broker().tcp_link()}));
  EXPECT_EQ(refused->wait_exit(), 2) << refused->output();
  EXPECT_NE(refused->output().find("Peer is not trusted"), std::string::npos) << refused->output();
  EXPECT_EQ(broker().proc().wait_exit(0.5), -1);

  auto local = program("local_stop");
  ASSERT_TRUE(local->start({"-stop", "-broker_names", broker().local_link()}));
  EXPECT_EQ(local->wait_exit(), 0) << local->output();
  EXPECT_EQ(broker().proc().wait_exit(), 0) << broker().proc().output();
  EXPECT_NE(broker().proc().output().find("QSbroker exiting.\n"), std::string::npos);

  BrokerProcess trusting(path("trusting"), TutGetSocketDir());
  trusting.write_passwords({"alice:pw a"});
  ASSERT_TRUE(trusting.serve({"setopt trusted_peers 127.0.0.1"}));
  auto tcp = program("trusted_stop");
  ASSERT_TRUE(tcp->start({"-stop", "-broker_names", trusting.tcp_link()}));
  EXPECT_EQ(tcp->wait_exit(), 0) << tcp->output();
  EXPECT_EQ(trusting.proc().wait_exit(), 0) << trusting.proc().output();
}

// Every stop call of a trusted client ends the broker with its answer; types 2 and 3 first send
// "quit force" to every client, which ends a client of the broker session that runs its loop.
// An untrusted one (TCP) is refused and stops nothing; with enable_stop_msgs FALSE nobody stops it.
TEST_F(BrokerProgramTest, StopTypesTable) {
  struct Case {
    std::string type;
    std::string answer;
    bool quits_clients;
  } cases[] = {
      {"1", "QSbroker stopping.", false},
      {"2", "All QSbrokers and clients stopping.", true},
      {"3", "QSbroker and its clients stopping.", true},
      {"4", "All QSbrokers stopping.", false},
      {"7", "Don't know how to stop <7>.", false},
      {"bad", "QSbroker could not parse message.", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    BrokerProcess b(path("b" + std::to_string(++n)), TutGetSocketDir());
    b.write_passwords({"alice:pw a"});
    ASSERT_TRUE(b.serve());
    qstest::PeerProcess other, stopper;
    ASSERT_TRUE(brktest::start_login_client(other, b.local_link()));
    ASSERT_EQ(ask(other, "login alice pw a"), "login 1");
    ASSERT_TRUE(other.send_line("run 30"));
    ASSERT_TRUE(brktest::start_login_client(stopper, b.local_link()));
    EXPECT_EQ(ask(stopper, "stop " + c.type), "stop " + c.answer);
    EXPECT_EQ(b.proc().wait_exit(), 0) << b.proc().output();
    if (c.quits_clients) {
      EXPECT_EQ(other.wait_exit(), 0);
    }
  }

  BrokerProcess gated(path("gated"), TutGetSocketDir());
  gated.write_passwords({"alice:pw a"});
  ASSERT_TRUE(gated.serve());
  qstest::PeerProcess untrusted;
  ASSERT_TRUE(brktest::start_login_client(untrusted, gated.tcp_link()));
  EXPECT_EQ(ask(untrusted, "stop 1"), "stop " + std::string(
      "Peer is not trusted (trusted: a local-link peer of the server's own user, or an address in trusted_peers)"
      ": disallow stop msg."));
  EXPECT_EQ(ask(untrusted, "stop 3").rfind("stop Peer is not trusted", 0), 0u);
  EXPECT_EQ(gated.proc().wait_exit(0.5), -1);
  gated.proc().stop();

  BrokerProcess closed(path("closed"), TutGetSocketDir());
  closed.write_passwords({"alice:pw a"});
  ASSERT_TRUE(closed.serve({"setopt enable_stop_msgs false"}));
  qstest::PeerProcess own;
  ASSERT_TRUE(brktest::start_login_client(own, closed.local_link()));
  EXPECT_EQ(ask(own, "stop 1"), "stop Enable_Stop_Msgs is FALSE: disallow stop msg.");
  EXPECT_EQ(closed.proc().wait_exit(0.5), -1);
}

// A daemon start returns once the child listens, and the child serves; a start on another node
// runs the remote shell with the node, qsrembrk and the passed-on switches as separate words.
TEST_F(BrokerProgramTest, DaemonStartAndRemoteStart) {
  broker().write_config();
  ASSERT_EQ(broker().proc().start_daemon(), 0) << broker().proc().output();
  EXPECT_NE(broker().proc().output().find("QSbroker started successfully.\n"), std::string::npos);
  qstest::PeerProcess client;
  ASSERT_TRUE(brktest::start_login_client(client, broker().tcp_link()));
  EXPECT_EQ(ask(client, "login alice pw a"), "login 1");
  EXPECT_EQ(broker().proc().stop(), 0);

  const std::string bin = path("bin");
  std::filesystem::create_directories(bin);
  const std::string record = path("qsrsh.args");
  {
    std::ofstream out(bin + "/qsrsh");
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record << "\nexit 0\n";
  }
  chmod((bin + "/qsrsh").c_str(), 0755);
  auto remote = program("remote");
  const char *path_env = std::getenv("PATH");
  ASSERT_TRUE(remote->start({"-node", "other-node", "-verbose", "-command", "a file.cm"},
                            {"PATH=" + bin + ":" + (path_env != nullptr ? path_env : "/usr/bin:/bin")}, true));
  EXPECT_EQ(remote->wait_exit(), 0) << remote->output();
  EXPECT_NE(remote->output().find("Starting remote QSbroker on node other-node.\n"), std::string::npos);
  std::ifstream in(record);
  std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each passed-on switch is one word of the remote shell's command line.
  EXPECT_EQ(words, "other-node\nqsrembrk\n'-verbose'\n'-command'\n'a file.cm'\n");
}

}  // namespace
