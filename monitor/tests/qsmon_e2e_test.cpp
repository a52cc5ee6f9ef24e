// The built qsmon against the real qsserver and two real clients (qsipc_test_session
// programs), not interactive: the commands from a piped standard input and from a -command
// file.  Each printed block is compared exactly, with what changes from run to run (times,
// process ids, program breaks, the node, the user, ports) masked; blocks that arrive in no
// fixed order are compared as a set.  The endless run ends at the user's interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "monproc.h"
#include "srvgroupproc.h"
#include "peer.h"
#include "qstest.h"

namespace {

class QsmonE2eTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    std::filesystem::create_directories(TutGetSocketDir());
    server_ = std::make_unique<srvtest::ServerProcess>(path("server"));
    server_->use_socket_dir(TutGetSocketDir());
    ASSERT_TRUE(server_->serve({"setopt unique_subject /srv"})) << server_->output();
    for (const char *name : {"/w1", "/w2"}) {
      clients_.push_back(std::make_unique<qstest::PeerProcess>());
      ASSERT_TRUE(clients_.back()->start({"local:_node:QSSERVER", std::string("--unique=") + name}, QS_TEST_SESSION));
      ASSERT_TRUE(clients_.back()->wait_line("ready")) << server_->output();
    }
  }
  void TearDown() override {
    clients_.clear();
    server_.reset();
    qstest::QsTest::TearDown();
  }

  // The settings that point the monitor at the test server (never starting or discovering one).
  std::string settings() const {
    return "setopt server_names start_never:tcp:127.0.0.1:" + std::to_string(server_->tcp_port()) +
           "\nsetopt server_start_max_tries 1\nsetopt server_start_delay 0\nsetopt unique_subject /mon\n";
  }

  // What changes from run to run, masked.
  std::string masked(std::string text) const {
    const std::pair<const char *, const char *> rules[] = {
        {R"(pid = -?\d+)", "pid = <pid>"},
        {R"(node = [^,\n]*)", "node = <node>"},
        {R"(user = [^,\n]*)", "user = <user>"},
        {R"(arch = [^,\n]*)", "arch = <arch>"},
        {R"(arch name = .*)", "arch name = <arch>"},
        {R"(os name = .*)", "os name = <os>"},
        {R"(major version = .*)", "major version = <version>"},
        {R"(current sbrk = -?\d+, delta sbrk = -?\d+)", "current sbrk = <n>, delta sbrk = <n>"},
        {R"((current|wall) time = (?!<Unknown>).*)", "$1 time = <time>"},
        {R"(CPU time = .*)", "CPU time = <time>"},
        {R"(cmd file name = .*)", "cmd file name = <file>"},
        {R"( \[[^\]\n]*\]\n)", " [<info>]\n"},
        {R"((\d+\.\d+\.\d+\.\d+):\d+)", "$1:<port>"},
    };
    for (const auto &[pattern, replacement] : rules) text = std::regex_replace(text, std::regex(pattern), replacement);
    // The server lists its clients' subscriptions in the order of its table: sorted here.
    const std::string heading = "  client subscribes:";
    for (size_t at = text.find(heading); at != std::string::npos; at = text.find(heading, at + 1)) {
      size_t from = at + heading.size();
      size_t end = text.find('\n', from);
      std::istringstream words(text.substr(from, end - from));
      std::vector<std::string> names{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
      std::sort(names.begin(), names.end());
      std::string sorted;
      for (const std::string &n : names) sorted += " " + n;
      text.replace(from, end - from, sorted);
    }
    return text;
  }

  // The output cut into blocks: each begins with a line of a printer ("WATCH> ", "POLL> ") and
  // holds the indented lines after it.  Lines outside blocks are returned in order in *rest.
  static std::vector<std::string> blocks(const std::string &text, std::string *rest) {
    std::vector<std::string> out;
    std::string current;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
      at = end == std::string::npos ? text.size() : end + 1;
      const bool opens = line.rfind("WATCH> ", 0) == 0 || line.rfind("POLL> ", 0) == 0;
      if (opens || line[0] != ' ') {
        if (!current.empty()) out.push_back(current);
        current.clear();
      }
      if (opens || !current.empty()) {
        current += line;
      } else {
        *rest += line;
      }
    }
    if (!current.empty()) out.push_back(current);
    std::sort(out.begin(), out.end());
    return out;
  }

  // This node's name as the library uses it (the standard subject /_<node>, local links).
  static std::string node() {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    std::string n = name;
    return n.substr(0, n.find('.'));
  }

  // The script of the watches and polls, and what it prints: the feedback and other lines in
  // order, and the blocks as a set.
  static std::string script() {
    return "watch client_names\n"
           "poll server_names\n"
           "poll server_general @\n"
           "poll client_general @\n"
           "watch client_time /w1\n"
           "run 8 20\n"
           "unwatch client_time w1\n"
           "watch\n"
           "run 1 0.5\n";
  }
  // feedback: the commands came from the prompt's input (their feedback is printed, and they
  // run after the prompt's first line); else from a command file, before it.
  void check(montest::Monitor &mon, bool feedback) {
    std::string rest;
    std::vector<std::string> got = blocks(masked(mon.output()), &rest);
    const std::string local = "local:" + node() + ":QSSERVER";
    std::vector<std::string> own = {"/_all", "/_mon", "/_" + node(), "/mon"};
    std::sort(own.begin(), own.end());
    std::string own_subjects;
    for (const std::string &o : own) own_subjects += " " + o;
    auto client_general = [&](const char *name, const std::string &link, const std::string &subjects) {
      return std::string("POLL> General Info From Client ") + name +
             "\n  ident = QSclient, node = <node>, user = <user>, pid = <pid>\n"
             "  arch = <arch>, project = quistor, QSserver name = /srv\n"
             "  logical conn name to QSserver: " + link + "\n  subject subscribe:" + subjects +
             "\n  int format = LITTLE_ENDIAN, real format = IEEE\n  current sbrk = <n>, delta sbrk = <n>\n";
    };
    std::vector<std::string> want = {
        "WATCH> Current Clients:\n /mon [<info>]\n   connected to QSserver /srv\n /w1 [<info>]\n"
        "   connected to QSserver /srv\n /w2 [<info>]\n   connected to QSserver /srv\n",
        "POLL> Current Servers:\n /srv [<info>]\n",
        "POLL> General Info From Server /srv\n  ident = QSserver, node = <node>, user = <user>, pid = <pid>\n"
        "  arch = <arch>, cmd file name = <file>\n  direct client names: /mon /w1 /w2\n  direct server names:\n"
        "  server subscribes:\n  client subscribes:" + own_subjects + " /w1 /w2\n"
        "  int format = LITTLE_ENDIAN, real format = IEEE\n"
        "  current sbrk = <n>, delta sbrk = <n>\n  no daemon flag = TRUE, cmd mode flag = FALSE\n",
        client_general("/mon", "tcp:127.0.0.1:<port>", own_subjects),
        client_general("/w1", local, " /w1"),
        client_general("/w2", local, " /w2"),
        "WATCH> Time Info From Client /w1\n  current time = <Unknown>\n  wall time = <time>\n  CPU time = <time>\n"
        "  frame count = <Unknown>\n",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << mon.output();
    std::string lines;
    if (feedback) {
      lines += "Option server_names set to \"start_never:tcp:127.0.0.1:<port>\".\n"
               "Option server_start_max_tries set to 1.\nOption server_start_delay set to 0.\n"
               "Option unique_subject set to \"/mon\".\n";
    }
    // The connection made by the first command that needs the server.
    lines += "Connecting to project <quistor> on <tcp:127.0.0.1:<port>> QSserver.\nUsing tcp protocol.\n"
             "Message from QSserver: Connection established.\nStart subscribing to subject </mon>.\n"
             "Start subscribing to subject </_" + node() + ">.\nStart subscribing to subject </_all>.\n"
             "Start subscribing to subject </_mon>.\n";
    if (feedback) {
      lines += "Start watching client_names.\nPolled for server_names.\nPolled for server_general.\n"
               "Polled for client_general.\n"
               "Start watching client_time </w1>.\n";
    }
    if (feedback) lines += "Stop watching client_time </w1>.\n";
    lines += "Watching client_names.\nTimeout of 0.5 was reached with 1 message(s) remaining.\n";
    // A script is not greeted, and the processing itself is not reported to it.
    EXPECT_EQ(rest, lines) << mon.output();
  }

  std::unique_ptr<srvtest::ServerProcess> server_;
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients_;
};

TEST_F(QsmonE2eTest, CommandsFromAPipedStandardInput) {
  montest::Monitor mon(path("mon"));
  ASSERT_EQ(mon.run({"-runtime"}, settings() + script()), 0) << mon.output();
  check(mon, true);
}

TEST_F(QsmonE2eTest, CommandsFromACommandFile) {
  montest::Monitor mon(path("mon"));
  montest::write_file(mon.dir() + "/watch.cm", settings() + script());
  ASSERT_EQ(mon.run({"-runtime", "-command", "watch.cm"}), 0) << mon.output();
  check(mon, false);
}

TEST_F(QsmonE2eTest, ARunEndsAtTheUsersInterrupt) {
  montest::Monitor mon(path("mon"));
  ASSERT_TRUE(mon.start({"-runtime"}));
  // Every feedback line asked for: the counted run reports each message it processed.
  ASSERT_TRUE(mon.input(settings() + "setopt command_feedback always\nwatch server_names\nrun\n"));
  // The first status is printed inside the run: the run is waiting now.
  ASSERT_TRUE(mon.wait_for("WATCH> Current Servers:\n")) << mon.output();
  ASSERT_EQ(kill(mon.pid(), SIGINT), 0);
  ASSERT_TRUE(mon.wait_for("*** Received interrupt from user. ***\n")) << mon.output();
  ASSERT_TRUE(mon.input("run 1 0.5\n"));
  ASSERT_TRUE(mon.wait_for("Timeout of 0.5 was reached with 1 message(s) remaining.\n")) << mon.output();
  // A counted run waiting for its next message ends at the interrupt too.
  ASSERT_TRUE(mon.input("poll server_names\nrun 5 60\n"));
  ASSERT_TRUE(mon.wait_for("Processed a mon_server_names_poll_result message.\n")) << mon.output();
  ASSERT_EQ(kill(mon.pid(), SIGINT), 0);
  ASSERT_TRUE(mon.wait_for("Processed a mon_server_names_poll_result message.\n*** Received interrupt from user. ***\n"))
      << mon.output();
  mon.close_input();
  EXPECT_EQ(mon.wait_exit(), 0);
  EXPECT_EQ(mon.count("*** Received interrupt from user. ***\n"), 2u) << mon.output();
  // The endless form processes through the session's main loop (the printers' lines only): the one
  // "Processed" line is the counted run's.
  EXPECT_EQ(mon.count("WATCH> Current Servers:\n"), 1u) << mon.output();
  EXPECT_EQ(mon.count("Processed a"), 1u) << mon.output();
}

// Under its default name the monitor is known by an absolute subject, so the answers and the
// statuses addressed to it reach it.
TEST_F(QsmonE2eTest, UnderItsDefaultNameTheMonitorIsAnswered) {
  montest::Monitor mon(path("mon"));
  std::string nameless = settings();
  nameless.erase(nameless.find("setopt unique_subject /mon\n"));
  ASSERT_TRUE(mon.start({"-runtime"}));
  char built_in[T_STRING_SIZE];
  const std::string own = std::string("/") + TutOptionGetUniqueSubjectDefault(built_in, mon.pid());
  ASSERT_TRUE(mon.input(nameless + "poll client_general /w1\nwatch client_time /w1\npoll client_names\nrun 3 20\n"));
  mon.close_input();
  ASSERT_EQ(mon.wait_exit(), 0) << mon.output();
  const std::string out = mon.output();
  EXPECT_NE(out.find("POLL> General Info From Client /w1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WATCH> Time Info From Client /w1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("POLL> Current Clients:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n " + own + " ["), std::string::npos) << own << "\n" << out;
  EXPECT_EQ(out.find("Timeout"), std::string::npos) << out;
}

// A request the server serves only to a trusted peer, from this monitor over TCP: the server's
// refusal is one line each, and nothing waits for an answer that will not come.
TEST_F(QsmonE2eTest, ARequestRefusedAsUntrustedSaysSo) {
  montest::Monitor mon(path("mon"));
  ASSERT_EQ(mon.run({"-runtime"}, settings() + "poll client_option /w1 server_names\nwatch client_msg_recv /w1 @\n"
                                               "run 2 20\n"),
            0)
      << mon.output();
  const std::string why = " refused as untrusted: Peer is not trusted (";
  EXPECT_NE(mon.output().find("ERROR: QSserver: <mon_client_option_poll_call>" + why), std::string::npos) << mon.output();
  EXPECT_NE(mon.output().find("ERROR: QSserver: <mon_client_msg_recv_set_watch>" + why), std::string::npos)
      << mon.output();
  EXPECT_EQ(mon.count("Timeout"), 0u) << mon.output();
  EXPECT_EQ(mon.count("unexpected"), 0u) << mon.output();
}

TEST_F(QsmonE2eTest, WithoutAServerTheEndlessRunEndsAtOnce) {
  montest::Monitor mon(path("mon"));
  const std::string nowhere = "setopt server_names start_never:tcp:127.0.0.1:" + std::to_string(srvtest::free_port()) +
                              "\nsetopt server_start_max_tries 1\nsetopt server_start_delay 0\n";
  ASSERT_EQ(mon.run({"-runtime"}, nowhere + "run\necho after\n"), 0) << mon.output();
  EXPECT_NE(mon.output().find("Could not connect to QSserver.\nWARNING: could not initialize IPC.\n"), std::string::npos)
      << mon.output();
  EXPECT_NE(mon.output().find("Could not get next message: error code = 502.\nafter\n"), std::string::npos) << mon.output();
  EXPECT_EQ(mon.count("Could not get next message"), 1u) << mon.output();
}

// qsmon on the first of a line of three servers watches and polls the client names of the
// whole group: the other servers' clients come one per status, with the server each is
// connected to; when the third server is killed its client goes.
class QsmonGroupTest : public qstest::QsTest {};

TEST_F(QsmonGroupTest, ClientNamesOfTheWholeGroup) {
  srvtest::ServerGroup g(path("group"), 3);
  ASSERT_TRUE(g.start_line(0, 1, 2));
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients;
  for (int i : {1, 2}) {
    const std::string name = i == 1 ? "/wb" : "/wc";
    clients.push_back(std::make_unique<qstest::PeerProcess>());
    ASSERT_TRUE(clients.back()->start({g.link(i), "--unique=" + name}, QS_TEST_SESSION));
    ASSERT_TRUE(clients.back()->wait_line("ready")) << g.proc(i).output();
    ASSERT_TRUE(g.proc(0).wait_for_output("Server <" + g.name(i) + "> subscribing to subject <" + name + ">"))
        << g.proc(0).output();
  }
  montest::Monitor mon(path("mon"));
  ASSERT_TRUE(mon.start({"-runtime"}));
  // Every feedback line asked for: each processed message is reported, which marks the ends.
  ASSERT_TRUE(mon.input("setopt command_feedback always\nsetopt server_names start_never:" + g.link(0) +
                        "\nsetopt server_start_max_tries 1\nsetopt server_start_delay 0\nsetopt unique_subject /mon\n"
                        "watch client_names\nrun 3 30\npoll client_names\nrun 1 30\n"));
  ASSERT_TRUE(mon.wait_for("Processed a mon_client_names_poll_result message.\n", 60.0)) << mon.output();
  auto masked = [](const std::string &text) {
    return std::regex_replace(text, std::regex(R"( \[[^\]\n]*\]\n)"), " [<info>]\n");
  };
  const std::string all = " /mon [<info>]\n   connected to QSserver /srv_0\n";
  auto of = [](const char *name, const char *server) {
    return std::string(" ") + name + " [<info>]\n   connected to QSserver " + server + "\n";
  };
  std::string out = masked(mon.output());
  size_t statuses = 0;
  for (size_t at = out.find("WATCH> Current Clients:\n"); at != std::string::npos;
       at = out.find("WATCH> Current Clients:\n", at + 1))
    ++statuses;
  EXPECT_EQ(statuses, 3u) << out;
  // The poll's result and the last status list the three clients, each with its server.
  for (const char *head : {"POLL> Current Clients:\n", "WATCH> Current Clients:\n"}) {
    size_t at = out.rfind(head);
    ASSERT_NE(at, std::string::npos) << out;
    std::string block = out.substr(at, out.find("Processed a", at) - at);
    for (const std::string &line : {all, of("/wb", "/srv_1"), of("/wc", "/srv_2")})
      EXPECT_NE(block.find(line), std::string::npos) << head << block;
  }
  g.kill_hard(2);
  ASSERT_TRUE(mon.input("run 1 30\n"));
  ASSERT_TRUE(qstest::wait_until([&] { return mon.count("Processed a mon_client_names_status message.\n") == 4; }))
      << mon.output();
  out = masked(mon.output());
  std::string last = out.substr(out.rfind("WATCH> Current Clients:\n"));
  EXPECT_EQ(last, "WATCH> Current Clients:\n" + all + of("/wb", "/srv_1") +
                      "  Destroyed Client: /wc\nProcessed a mon_client_names_status message.\n");
  mon.close_input();
  EXPECT_EQ(mon.wait_exit(), 0);
}

}  // namespace
