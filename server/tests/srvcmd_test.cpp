// The server's commands in this process (subscribe, unsubscribe, connect, disconnect, examine,
// run), the dump output and the graph printer, and command mode of the real qsserver on a pipe.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qstest.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using qstest::read_file;

// Runs command lines inside the test process and compares what they print. Settings and tables are
// global, so the steps within a test build on each other.
class SrvCmdTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    TsrvCommandInitForCmd();
    TsrvCommandInit();
    // With _cat as the editor a view goes to the output, where run() can capture it. Command
    // feedback is turned off because many tests compare the output exactly.
    TutCommandParseStr("setopt editor _cat; setopt command_feedback never");
    // In command mode examine shows its view through the editor; with the flag off it writes to
    // the debug file instead.
    TsrvCmdModeFlag = T_TRUE;
  }
  // The flag is global, so it is cleared before the base class tears down and does not reach other
  // tests.
  void TearDown() override {
    TsrvCmdModeFlag = T_FALSE;
    srvtest::SrvTest::TearDown();
  }
  // What the command line printed.
  static std::string run(const std::string &line) {
    // The capture lasts for this one command line, so each call returns only its own output.
    qstest::OutputCapture out;
    TutCommandParseStr(line.c_str());
    return out.text();
  }
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  static bool starts_with(const std::string &text, const std::string &head) { return text.rfind(head, 0) == 0; }
};

TEST_F(SrvCmdTest, ExamineShowsEveryTableOrSaysWhatIsMissing) {
  // The client gives its name as alpha, but the tables show it as /alpha. The rows below look it
  // up both with and without the slash.
  srvtest::LocalClient alpha("alpha", "exam");
  ASSERT_NE(alpha.record, nullptr);
  struct Case {
    const char *line;
    std::string head;            // the output begins with this
    std::string also = "";       // and holds this
  };
  // With one name, examine client searches for the client alone; with two, the first is the
  // project and is checked first, so "nope alpha" complains about the project. The EXAMINE
  // Warm_Clients row shows that case does not matter.
  const Case cases[] = {
      {"examine nothing", "ERROR: Don't know how to examine <nothing>\n\nCommand Usage:\n"},
      {"examine project nope", "ERROR: Project <nope> does not exist\n"},
      {"examine app exam", "name = <exam>\n"},
      {"examine projects", "QSserver project table (", "\n----------------------------------------\nname = <exam>\n"},
      {"examine client nope", "ERROR: Client <nope> does not exist.\n"},
      {"examine client nope alpha", "ERROR: Project <nope> does not exist\n"},
      {"examine client exam nope", "ERROR: Client <nope> does not exist in project <exam>\n"},
      {"examine client alpha", "name = </alpha>\n"},
      {"examine client exam alpha", "name = </alpha>\n"},
      {"examine client /alpha", "name = </alpha>\n"},
      {"examine clients", "QSserver direct client table (1 entries).\n\n----------------------------------------\nname = </alpha>\n"},
      {"examine conn tcp:_node:1", "ERROR: Conn <tcp:_node:1> does not exist\n"},
      {"examine conns", "QSserver conn table (0 entries).\n"},
      {"examine server beta", "ERROR: Server <beta> does not exist\n"},
      {"examine servers", "QSserver direct server table (0 entries).\nQSserver indirect server table (0 entries).\n"},
      {"examine gmd_clients", "QSserver gmd client table (0 entries).\n"},
      {"EXAMINE Warm_Clients", "QSserver warm client table (0 entries).\n"},
      {"examine globals", "QSserver global variables.\n\nTsrvCmdFileName = <",
       "TsrvDirectClientTable has 1 entries.\n  /alpha\nTsrvConnTable has 0 entries.\n"
       "TsrvDirectServerTable has 0 entries.\nTsrvIndirectServerTable has 0 entries.\nTsrvServerSendAck has 0 "
       "entries.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = run(c.line);
    EXPECT_TRUE(starts_with(out, c.head)) << out;
    EXPECT_NE(out.find(c.also), std::string::npos) << out;
  }
  // The dump file is gone after each view.
  char *name = nullptr;
  if (TutDumpGetName(&name) && name != nullptr) {
    EXPECT_FALSE(std::filesystem::exists(name));
  }
}

TEST_F(SrvCmdTest, OutsideCommandModeExamineWritesTheDebugFileAndStartsNoEditor) {
  TsrvCmdModeFlag = T_FALSE;
  std::string marker = path("editor_ran");
  std::string editor = path("editor.sh");
  std::ofstream(editor) << "#!/bin/sh\ntouch '" << marker << "'\n";
  // Without the execute bit the script could not run at all, and the missing marker would prove
  // nothing.
  chmod(editor.c_str(), 0755);
  TutCommandParseStr(("setopt editor " + editor).c_str());
  TutDebugOpen(path("server.dbg").c_str());
  // The run commands print nothing either: outside command mode even the count is not reported on.
  EXPECT_EQ(run("examine servers; examine debug; examine files; run 1; run"), "");
  // Closed before it is read, so that the text has reached the file.
  TutDebugClose();
  EXPECT_NE(read_file(path("server.dbg")).find("QSserver direct server table (0 entries).\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SrvCmdTest, TheServersOwnSubscriptionsAndTheirErrors) {
  // The order matters, as each step relies on the state left by those before it. For example,
  // "subscribe own news" creates /news in project own, the same line again reports it as already
  // subscribed, and after unsubscribing, a second unsubscribe finds the subject but no
  // subscription.
  const std::pair<const char *, std::string> steps[] = {
      {"subscribe", "No server subscriptions.\n"},
      {"subscribe own news", ""},
      {"subscribe own news", "Already subscribing to subject </news> in project <own>.\n"},
      {"subscribe own /a/b", ""},
      {"subscribe", "Current server subscriptions:\n  project <own>, subject </news>\n  project <own>, subject </a/b>\n"},
      {"subscribe own news extra", "ERROR: Too many arguments.\nCommand Usage:\n"},
      {"unsubscribe own news extra", "ERROR: Too many arguments.\nCommand Usage:\n"},
      {"unsubscribe nowhere news", "Project <nowhere> does not exist.\n"},
      {"unsubscribe own other", "Subject </other> does not exist in project <own>.\n"},
      {"unsubscribe own news", ""},
      {"unsubscribe own news", "Not currently subscribed to subject </news> in project <own>.\n"},
      {"unsubscribe own /a/b", ""},
      {"subscribe", "No server subscriptions.\n"},
  };
  for (const auto &[line, text] : steps) {
    SCOPED_TRACE(line);
    std::string out = run(line);
    EXPECT_TRUE(starts_with(out, text)) << out;
    // A usage message is followed by help text, so those rows are checked by their beginning only;
    // the others must match to the last character.
    if (text.find("Usage") == std::string::npos) {
      EXPECT_EQ(out, text);
    }
  }
}

TEST_F(SrvCmdTest, AnOperatorSubscriptionOutlivesTheClientsOfTheSubject) {
  {
    // The client subscribes /shared first (its connect_call names it), then the operator.
    srvtest::LocalClient client("/shared", "both");
    ASSERT_NE(client.record, nullptr);
    EXPECT_EQ(run("subscribe both /shared"), "");
    EXPECT_EQ(run("subscribe both /shared"), "Already subscribing to subject </shared> in project <both>.\n");
  }
  // The client has gone with the block above. The project and subject must still be found, held by
  // the operator's subscription.
  T_SRV_SUBJECT subject = TsrvSubjectLookup(TsrvProjectLookup("both"), "/shared");
  ASSERT_NE(subject, nullptr);
  EXPECT_TRUE(subject->subscribe_flag);
  EXPECT_EQ(run("subscribe"), "Current server subscriptions:\n  project <both>, subject </shared>\n");
  EXPECT_EQ(run("unsubscribe both /shared"), "");
  // Reads the record found before the unsubscribe: the command clears the flag and leaves the
  // subject itself in place.
  EXPECT_FALSE(subject->subscribe_flag);
  EXPECT_EQ(run("subscribe"), "No server subscriptions.\n");
}

TEST_F(SrvCmdTest, ConnectAndDisconnectWithoutAServerGroup) {
  TutCommandParseStr("setopt default_protocols local, tcp");
  // A sweep over server_names, which nothing answers here.
  run("connect");
  // A failed attempt must leave no server record behind.
  EXPECT_EQ(T_GPA_COUNT(TsrvDirectServerTable), 0);
  std::string out = run("connect beta");
  // One attempt per protocol, each with its outcome.
  EXPECT_TRUE(starts_with(out, "Attempting to connect to local:beta:")) << out;
  // One search spans the end of the first attempt and the start of the second, which proves that
  // local had failed before tcp was tried, in the order of default_protocols.
  EXPECT_NE(out.find("Connect failed.\nAttempting to connect to tcp:beta:"), std::string::npos) << out;
  // Compares the tail of the output, so the outcome of the tcp attempt is the last thing printed.
  EXPECT_EQ(out.substr(out.size() - std::string("Connect failed.\n").size()), "Connect failed.\n") << out;
  EXPECT_EQ(run("disconnect"), "disconnect: not connected.\n");
  out = run("disconnect beta");
  // A bare server name is expanded over the protocols just as for connect, giving one message for
  // local and then one for tcp.
  EXPECT_TRUE(starts_with(out, "disconnect: server conn <local:beta:")) << out;
  EXPECT_NE(out.find("> does not exist.\ndisconnect: server conn <tcp:beta:"), std::string::npos) << out;
}

TEST_F(SrvCmdTest, RunChecksItsCountAndTheGraphPrintsThisServer) {
  EXPECT_EQ(run("run 2.5"), "ERROR: Number of selects (was 2.5) must be an integer.\n");
  // Zero and negative counts are accepted as integers but run no pass, so nothing is printed.
  EXPECT_EQ(run("run 0; run -1"), "");
  srvtest::PrintCapture capture;
  ASSERT_TRUE(TsrvGraphDump(TsrvServerGraph, srvtest::PrintCapture::out));
  const std::string unique = TipcSubjectGetUnique();
  // With no other server connected, the graph holds this process alone, as both its single vertex
  // and its origin.
  EXPECT_TRUE(starts_with(capture.text(), "   Vertex count = 1 \n   Vertex add count = 1 \n   Origin vertex  = ")) << capture.text();
  EXPECT_NE(capture.text().find("Vertex: " + unique + "\n  distance = "), std::string::npos) << capture.text();
  // The std::string on the right makes this compare the text and not two pointers.
  EXPECT_EQ(TsrvGraphGetVertexString(nullptr), std::string("<NONE>"));
  EXPECT_FALSE(TsrvGraphDump(nullptr, srvtest::PrintCapture::out));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// The real server in command mode, its prompt read from a pipe.
class SrvCmdModeTest : public qstest::QsTest {};

TEST_F(SrvCmdModeTest, RunPassesAtThePromptUntilInterrupted) {
  srvtest::ServerProcess server(path("run"));
  server.use_input();
  // Short passes: the keep-alive timeout bounds each wait.
  ASSERT_TRUE(server.serve({"setopt server_keep_alive_timeout 0.05", "setopt editor _cat"}, 0, {"-cmd_mode"}));
  // Both lines go in at once. The error from the second shows that the first has finished, so both
  // of its passes must already be in the output.
  ASSERT_TRUE(server.write_input("run 2\nrun 2.5\n"));
  ASSERT_TRUE(server.wait_for_output("ERROR: Number of selects (was 2.5) must be an integer.\n")) << server.output();
  EXPECT_NE(server.output().find("Ran select.\nRan select.\n"), std::string::npos) << server.output();
  // Marks where the output stands now, so that the search below cannot be satisfied by the passes
  // of "run 2".
  const size_t before = server.output().size();
  // At up to 0.05 seconds a pass, a million passes could take about 50000 seconds, so within the
  // test only the interrupt ends them.
  ASSERT_TRUE(server.write_input("run 1000000\n"));
  // Waits for a first pass, so that the signal arrives while the loop is running and not before
  // the command was read.
  ASSERT_TRUE(qstest::wait_until([&] { return server.output().find("Ran select.\n", before) != std::string::npos; }));
  kill(server.pid(), SIGINT);
  ASSERT_TRUE(server.wait_for_output("*** Received interrupt from user. ***\n")) << server.output();
  // The interrupt ends the run and not the server: it must still read and answer commands.
  ASSERT_TRUE(server.write_input("examine conns\n"));
  ASSERT_TRUE(server.wait_for_output("QSserver conn table (2 entries).\n")) << server.output();
  // The end of its input makes the server leave command mode and exit with status 0.
  server.close_input();
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
}

// The help of the operator commands, read from the server's help file where an installed
// QSHOME holds it (beside that of every program's commands): the list, one command's help, and
// the usage after a mistyped examine or subscribe.
TEST_F(SrvCmdModeTest, TheHelpOfTheOperatorCommandsComesFromItsFile) {
  srvtest::ServerProcess server(path("help"));
  const std::string help = server.dir() + "/qshome/help/commands";
  std::filesystem::create_directories(help);
  // Both help files have to be in the server's QSHOME before it starts and is asked for help.
  std::filesystem::copy_file(QSSERVER_HELP, help + "/qsserver.hlp");
  std::filesystem::copy_file(QSUTIL_HELP, help + "/common.hlp");
  server.use_input();
  ASSERT_TRUE(server.serve({"setopt editor _cat"}, 0, {"-cmd_mode"}));
  // The rows run in order against one growing output. Those after the first check further parts of
  // the same command list, up to the row that asks for the help of run.
  const std::pair<const char *, std::string> steps[] = {
      {"help\n", "Legal Commands Are:\n"},
      {"", "connect [<link name>]\ndisconnect [<server name> | <link name>]\n"},
      {"", "\nexamine <what> [<name>]\n"},
      {"", "\nrun [<count>]\n"},
      {"", "\nsubscribe [<project> <subject>]\n"},
      {"", "\nunsubscribe <project> <subject>\n"},
      {"help run\n", "run [<count>]\n    Runs the main loop: without an argument until interrupted"},
      {"examine what\n", "ERROR: Don't know how to examine <what>\n\nCommand Usage:\nexamine <what> [<name>]\n"
                         "    Prints a table"},
      {"subscribe p s extra\n", "ERROR: Too many arguments.\nCommand Usage:\nsubscribe [<project> <subject>]\n"},
  };
  for (const auto &[line, text] : steps) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(server.write_input(line));
    EXPECT_TRUE(server.wait_for_output(text)) << server.output();
  }
  // Checked once all the steps are through, so it covers the help list and the usage messages
  // alike.
  EXPECT_EQ(server.output().find("no help available"), std::string::npos) << server.output();
  server.close_input();
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
}

}  // namespace
