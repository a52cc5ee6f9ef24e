// The broker's operator commands connect, disconnect and examine in this process with the
// broker's process kind (its texts, its project print), and at the prompt of the real qsbroker
// in command mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brkkind.h"
#include "brkproc.h"
#include "group/group.h"
#include "qsbroker.h"
#include "srvtest.h"

namespace {

// Runs each test with the process set up as a broker in command mode. A test feeds command lines
// through run() and compares the text they print with what the tables should hold. The kind, the
// command mode flag and the server records are process-wide, so TearDown has to undo what SetUp
// and the test left behind.
class BrkCmdTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    // The kind is set before the base set-up and put back only after the base tear-down, so both
    // run under the broker's kind.
    qs::srv::set_kind(qs::brk::broker_kind());
    srvtest::SrvTest::SetUp();
    // The message types are registered only if the lookup finds none, as an earlier test in this
    // process may have registered them already.
    if (TipcMtLookupByNum(T_MT_SRV_END_OF_INIT) == nullptr) {
      ASSERT_TRUE(TsrvInitMt());
    }
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "/this_broker"));
    TsrvCommandInitForCmd();
    TbrkCommandInit();
    // The tests compare printed text exactly, so command feedback must not be mixed into it.
    TutCommandParseStr("setopt editor _cat; setopt command_feedback never");
    TsrvCmdModeFlag = T_TRUE;
  }
  void TearDown() override {
    TsrvCmdModeFlag = T_FALSE;
    // The server group goes first, then the send acknowledgements still queued. The loop takes the
    // head each time, so it ends only because each destroy removes its entry from the queue.
    TsrvServerGroupDestroy(0);
    while (auto a = static_cast<T_SRV_SERVER_SEND_ACK>(TutDqFirst(TsrvServerSendAck))) TsrvServerSendAckDestroy(a);
    srvtest::SrvTest::TearDown();
    qs::srv::set_kind(qs::srv::kServerKind);
  }
  // Only the printed text comes back. The parser's result is dropped, so a command that fails
  // shows it here by its message alone.
  static std::string run(const std::string &line) {
    qstest::OutputCapture out;
    TutCommandParseStr(line.c_str());
    return out.text();
  }
};

// Searching backwards from position 0 can match only at the very start, so a head found later in
// the text does not count.
bool starts_with(const std::string &text, const std::string &head) { return text.rfind(head, 0) == 0; }

TEST_F(BrkCmdTest, ConnectAndDisconnectByTheirTable) {
  // Nothing listens on this port: the connect fails at once.
  const int closed = srvtest::free_port();
  const std::string link = "tcp:127.0.0.1:" + std::to_string(closed);
  // The record gets two link names, so the table below can disconnect it by a link instead of by
  // its broker name.
  srvtest::DirectServer direct("/beta", {"tcp:127.0.0.1:7001", "local:_node:BETA"});
  ASSERT_NE(direct.record, nullptr);
  // /gamma is known but only indirectly, which gives disconnect a different error from the one for
  // the unknown /nobody.
  ASSERT_NE(srvtest::indirect_server("/gamma", "9"), nullptr);
  struct Case {
    const char *line;
    std::string text;  // the whole output ("" nothing)
  };
  // Connected to /beta: connect alone changes nothing; a link name is tried as it stands.
  const Case connected[] = {
      {"connect", "connect: already connected.\n"},
      {"connect local_only", "Attempting to connect to local_only\nConnect failed.\n"},
      {"disconnect /nobody", "disconnect: server </nobody> does not exist.\n"},
      {"disconnect /gamma", "disconnect: not directly connected to server </gamma>.\n"},
      {"disconnect TCP:127.0.0.1:7001", "Disconnecting from /beta.\n"},
  };
  // The order of the cases matters: the earlier ones need /beta connected and must leave it so,
  // and the last one removes it. That last line writes TCP in capitals against the record's tcp,
  // so link names match without regard to case.
  for (const Case &c : connected) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.text);
  }
  EXPECT_EQ(TsrvServerLookup("/beta"), nullptr);
  // The disconnect above removed the first record, so the same name can be entered again, this
  // time to be disconnected by name.
  srvtest::DirectServer again("/beta", {"tcp:127.0.0.1:7001"});
  ASSERT_NE(again.record, nullptr);
  const Case by_name[] = {
      {"disconnect /beta", "Disconnecting from /beta.\n"},
      {"disconnect", "disconnect: not connected.\n"},
  };
  // The second case depends on the first: once /beta is gone no direct broker is left, and a
  // disconnect without a name reports that.
  for (const Case &c : by_name) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.text);
  }
  srvtest::DirectServer third("/delta", {"tcp:127.0.0.1:7002"});
  ASSERT_NE(third.record, nullptr);
  EXPECT_EQ(run("disconnect"), "");
  // The table is checked as well, because the command's text alone would not show that /delta is
  // gone.
  EXPECT_EQ(T_GPA_COUNT(TsrvDirectServerTable), 0);
  // Not connected: connect alone joins through broker_names (none here); a link is tried.
  EXPECT_EQ(run("connect"), "");
  std::string out = run("connect " + link);
  EXPECT_TRUE(starts_with(out, "Attempting to connect to " + link + "\n")) << out;
  // Compares the last 16 characters, the length of the failure line, so whatever is printed
  // between the attempt and the failure is left open.
  EXPECT_EQ(out.substr(out.size() - std::string("Connect failed.\n").size()), "Connect failed.\n") << out;
}

TEST_F(BrkCmdTest, ExamineShowsEveryTableUnderTheBrokersNames) {
  srvtest::LocalClient alpha("/alpha", "exam");
  ASSERT_NE(alpha.record, nullptr);
  struct Case {
    const char *line;
    std::string head;       // the output begins with this
    std::string also = "";  // and holds this
  };
  const Case cases[] = {
      {"examine nothing", "ERROR: Don't know how to examine <nothing>\n\nCommand Usage:\n"},
      {"examine project nope", "ERROR: Project <nope> does not exist\n"},
      {"examine app exam", "name = <exam>\nclient_table\n  </alpha>\nwacl_table\ndg_table\n"},
      {"examine application exam", "name = <exam>\n"},
      {"examine projects", "QSbroker project table (1 entries).\n\n----------------------------------------\nname = <exam>\n"},
      {"examine apps", "QSbroker project table (1 entries).\n"},
      {"examine client nope", "ERROR: Client <nope> does not exist\n"},
      {"examine client /alpha", "name = </alpha>\n"},
      {"examine CLIENTS", "QSbroker direct client table (1 entries).\n\n----------------------------------------\nname = </alpha>\n"},
      {"examine conn tcp:_node:1", "ERROR: Conn <tcp:_node:1> does not exist\n"},
      {"examine conns", "QSbroker conn table (0 entries).\n"},
      {"examine server /beta", "ERROR: Server </beta> does not exist\n"},
      {"examine servers", "QSbroker direct server table (0 entries).\nQSbroker indirect server table (0 entries).\n"},
      {"examine gmd_clients", "QSbroker gmd client table (0 entries).\n"},
      {"examine warm_clients", "QSbroker warm client table (0 entries).\n"},
      {"examine globals", "QSserver global variables.\n\n", "TsrvDirectClientTable has 1 entries.\n  /alpha\n"},
  };
  // The cases only read, so their order is free. The one client /alpha in project exam accounts
  // for the counts of 1, and the other tables stay at 0. CLIENTS in capitals shows that the table
  // words ignore case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = run(c.line);
    EXPECT_TRUE(starts_with(out, c.head)) << out;
    EXPECT_NE(out.find(c.also), std::string::npos) << out;
  }
  // An unknown word: the error, the usage header, then the command's help.
  qstest::OutputCapture help;
  // The expected help comes from the command's own help printer, so rewording the help does not
  // break the test. This capture is still open when run() makes its own, and the comparison counts
  // on the inner one taking the command's output.
  TutCommandHelpPrint("examine");
  EXPECT_EQ(run("examine nothing"), "ERROR: Don't know how to examine <nothing>\n\nCommand Usage:\n" + help.text());
}

TEST_F(BrkCmdTest, ExamineServersListsDirectThenIndirectBrokers) {
  srvtest::DirectServer direct("/beta", {"tcp:127.0.0.1:7001"});
  ASSERT_NE(direct.record, nullptr);
  ASSERT_NE(srvtest::indirect_server("/gamma", "9"), nullptr);
  std::string out = run("examine servers");
  // The header line already ends in a newline, so the one that starts this separator makes the
  // blank line before the rule.
  const std::string sep = "\n----------------------------------------\n";
  EXPECT_TRUE(starts_with(out, "QSbroker direct server table (1 entries).\n" + sep + "name = </beta>\n")) << out;
  // Searched for instead of compared at a fixed place, because the rest of /beta's print, which is
  // not checked here, comes in between.
  const size_t indirect = out.find("QSbroker indirect server table (1 entries).\n" + sep + "name = </gamma>\n");
  EXPECT_NE(indirect, std::string::npos) << out;
  // A lookup by name finds an indirect broker too, not just a direct one.
  EXPECT_TRUE(starts_with(run("examine server /gamma"), "name = </gamma>\n"));
}

// The project print, line for line: the subject lists the broker keeps, the guaranteed delivery
// lists and the peers only while present.
TEST_F(BrkCmdTest, TheProjectPrintShowsTheBrokersSubjectLists) {
  srvtest::LocalClient alpha("/alpha", "shown", 0, {"/news"});
  ASSERT_NE(alpha.record, nullptr);
  T_SRV_PROJECT project = TsrvProjectLookup("shown");
  ASSERT_NE(project, nullptr);
  T_SRV_SUBJECT news = TsrvSubjectLookup(project, "/news");
  ASSERT_NE(news, nullptr);
  // Empty tables are enough: a table that is present prints its heading even with nothing under
  // it.
  news->gmd_sender_servers = TutPtrAryCreate(1);
  news->peer_table = TutPtrAryCreate(1);
  srvtest::PrintCapture capture;
  ASSERT_TRUE(TbrkProjectPrint(project, srvtest::PrintCapture::out));
  // The tables are freed and both pointers cleared before the fixture tears down, so that nothing
  // later reaches freed tables through the subject.
  TutPtrAryDestroy(news->gmd_sender_servers, nullptr, nullptr);
  TutPtrAryDestroy(news->peer_table, nullptr, nullptr);
  news->gmd_sender_servers = news->peer_table = nullptr;
  // The subscription comes from the client alone, so subscribe_flag is true while server_subscribe
  // stays false. The operator's subscribe in the last test makes both true.
  EXPECT_EQ(capture.text(),
            "name = <shown>\n"
            "client_table\n"
            "  </alpha>\n"
            "wacl_table\n"
            "dg_table\n"
            "  </news>\n"
            "    subscribe_flag = true\n"
            "    server_subscribe = false\n"
            "    gmd_publish_time = <n/a>\n"
            "    server_subscribe_table\n"
            "    recv_table\n"
            "      </alpha>\n"
            "    wacl_recv_table\n"
            "    gmd_sender_servers\n"
            "    peer_table\n"
            "    match_table\n"
            "    no destroy callbacks\n"
            "    no recv callbacks\n"
            "wc_dg_table\n"
            "no global dg create callbacks\n"
            "no global dg destroy callbacks\n"
            "no global dg recv callbacks\n"
            "no global client recv callbacks\n"
            "mon ref count = 0\n");
  // A null project is refused with an error number instead of being printed as empty.
  EXPECT_FALSE(TbrkProjectPrint(nullptr, srvtest::PrintCapture::out));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// The real broker: its commands read in command mode from standard input, and its own
// subscription from qsbroker.cm.
class BrkCmdModeTest : public qstest::QsTest {};

TEST_F(BrkCmdModeTest, TheOperatorCommandsAtThePrompt) {
  // The socket directory is made before the broker that is given it starts.
  std::filesystem::create_directories(TutGetSocketDir());
  brktest::BrokerProcess broker(path("broker"), TutGetSocketDir());
  // The help texts of the broker's commands, where an installed QSHOME holds them.
  std::filesystem::create_directories(broker.proc().dir() + "/qshome/help/commands");
  std::filesystem::copy_file(QSBROKER_HELP, broker.proc().dir() + "/qshome/help/commands/qsbroker.hlp");
  broker.proc().use_input();
  // The first list is the broker's start-up commands, the second its command line. The subscribe
  // creates project kept with subject /held although no client ever joins.
  ASSERT_TRUE(broker.serve({"setopt editor _cat", "subscribe kept /held"}, {"-cmd_mode"})) << broker.proc().output();
  ASSERT_TRUE(broker.proc().write_input("examine projects\n"));
  // The broker is a separate process that answers in its own time, so each expected text is waited
  // for instead of read once.
  ASSERT_TRUE(broker.proc().wait_for_output("QSbroker project table (1 entries).\n")) << broker.proc().output();
  ASSERT_TRUE(broker.proc().wait_for_output("name = <kept>\n")) << broker.proc().output();
  ASSERT_TRUE(broker.proc().wait_for_output("  </held>\n    subscribe_flag = true\n    server_subscribe = true\n"))
      << broker.proc().output();
  // Four commands go in one write, so the prompt must take them one line at a time and carry on
  // after those that report an error.
  ASSERT_TRUE(broker.proc().write_input("examine client nobody\ndisconnect\nexamine conns\nexamine what\n"));
  ASSERT_TRUE(broker.proc().wait_for_output("ERROR: Client <nobody> does not exist\n")) << broker.proc().output();
  ASSERT_TRUE(broker.proc().wait_for_output("disconnect: not connected.\n")) << broker.proc().output();
  ASSERT_TRUE(broker.proc().wait_for_output("QSbroker conn table (2 entries).\n")) << broker.proc().output();
  // The usage line after the header comes from the help file copied above, so this also shows that
  // the broker found it under its QSHOME.
  ASSERT_TRUE(broker.proc().wait_for_output("ERROR: Don't know how to examine <what>\n\nCommand Usage:\n"
                                            "examine <what> [<name>]\n"))
      << broker.proc().output();
  // No quit command is sent: the end of its input is what makes the broker leave, and it must do
  // so with status 0.
  broker.proc().close_input();
  EXPECT_EQ(broker.proc().wait_exit(), 0) << broker.proc().output();
}

}  // namespace
