// The monitor's commands in process, run through the command interpreter with the output
// captured: create with its properties and error lines, send (the message read from the
// command's own input, the send failure reported, a syntax error that leaks nothing and leaves
// the next command working), the kinds of poll, watch and unwatch and their errors, and run
// with its counts, its time limit and its refusals, against the real server where they need
// one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "monitor.h"
#include "qstest.h"
#include "srvproc.h"

namespace {

class MonCommandTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    // Once per process, after the fixture has given the process its own socket directory (the
    // library fixes it at its first use).
    static bool started = [] {
      TutInit("qsmon");
      monInitGlobals();
      monInitOptions();
      TmonSrvCbInit();
      TmonCommandInit();
      return true;
    }();
    (void)started;
    std::filesystem::create_directories(TutGetSocketDir());
    // The help texts of the commands, as the installed help tree has them.
    std::filesystem::create_directories(path("qshome/help/commands"));
    std::filesystem::copy_file(QSMON_HELP, path("qshome/help/commands/qsmon.hlp"));
    std::filesystem::copy_file(QSUTIL_HELP, path("qshome/help/commands/common.hlp"));
    setenv("QSHOME", path("qshome").c_str(), 1);
    ASSERT_TRUE(TutOptionSetEnum(TutOptionLookup("command_feedback"), "always"));
    // Nothing is found or started: the names point at a port nothing listens on.
    ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(srvtest::free_port()), "/mon"));
    ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_TRUE));
  }
  void TearDown() override {
    disconnect();
    server_.reset();
    qstest::QsTest::TearDown();
  }
  static void disconnect() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  }
  // A real server and the session's names pointing at it.
  void serve() {
    server_ = std::make_unique<srvtest::ServerProcess>(path("server"));
    server_->use_socket_dir(TutGetSocketDir());
    ASSERT_TRUE(server_->serve()) << server_->output();
    ASSERT_TRUE(srvtest::client_session_options("local:_node:QSSERVER", "/mon"));
    ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_TRUE));
    qstest::OutputCapture quiet;
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << server_->output();
  }
  static std::string run(const std::string &line) {
    qstest::OutputCapture out;
    TutCommandParseStr(line.c_str());
    return out.text();
  }
  static std::string help(const char *command) {
    qstest::OutputCapture out;
    TutCommandHelpPrint(command);
    return out.text();
  }
  static std::string usage(const char *command) { return "Command Usage:\n" + help(command); }

  std::unique_ptr<srvtest::ServerProcess> server_;
};

TEST_F(MonCommandTest, TheHelpFileGivesEveryCommandItsSynopsis) {
  for (const char *c : {"create", "poll", "run", "send", "watch", "unwatch"}) {
    std::string text = help(c);
    EXPECT_EQ(text.rfind(std::string(c) + " ", 0), 0u) << text;
  }
  // Every command the monitor has (its own, the messaging library's and the built-in ones) has
  // a synopsis in the help list and a detailed text of its own.
  std::string list = run("help");
  EXPECT_EQ(list.find("no help available"), std::string::npos) << list;
  for (const char *c : {"alias", "cd", "connect", "create", "disconnect", "echo", "edit", "help", "helpopt", "history",
                        "poll", "quit", "retrieve", "run", "send", "setopt", "sh", "source", "stats", "subscribe",
                        "unalias", "unsetopt", "unsubscribe", "unwatch", "watch"}) {
    EXPECT_NE(list.find("\n" + std::string(c)), std::string::npos) << c << "\n" << list;
    std::string text = help(c);
    EXPECT_EQ(text.find("no help available"), std::string::npos) << c;
    EXPECT_EQ(text.rfind(std::string(c), 0), 0u) << text;
  }
  EXPECT_EQ(qstest::occurrences(list, "\n"), 26u) << list;
}

TEST_F(MonCommandTest, CreateRegistersTheTypeWithItsProperties) {
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_FALSE));
  EXPECT_EQ(run("create thing foo 1 str"), "ERROR: Don't know how to create <thing>.\n" + usage("create"));
  EXPECT_EQ(run("create msg_type alpha 5000 int4 priority 32768"),
            "ERROR: The priority must be a valid two-byte integer.\n");
  EXPECT_EQ(TipcMtLookup("alpha"), nullptr);
  EXPECT_EQ(run("create msg_type alpha 5000 int4 delivery_mode all lb_mode sorted header_encode user_prop 7 priority -32768"),
            "Created message type <alpha> successfully.\n");
  T_IPC_MT mt = TipcMtLookup("alpha");
  ASSERT_NE(mt, nullptr);
  T_IPC_DELIVERY_MODE mode;
  T_IPC_LB_MODE lb;
  T_BOOL encode = T_FALSE;
  T_INT2 priority = 0;
  T_INT4 user_prop = 0, num = 0;
  ASSERT_TRUE(TipcMtGetDeliveryMode(mt, &mode) && TipcMtGetLbMode(mt, &lb) && TipcMtGetHeaderStrEncode(mt, &encode) &&
              TipcMtGetPriority(mt, &priority) && TipcMtGetUserProp(mt, &user_prop) && TipcMtGetNum(mt, &num));
  EXPECT_EQ(mode, T_IPC_DELIVERY_ALL);
  EXPECT_EQ(lb, T_IPC_LB_SORTED);
  EXPECT_TRUE(encode);
  EXPECT_EQ(priority, -32768);
  EXPECT_EQ(user_prop, 7);
  EXPECT_EQ(num, 5000);
  EXPECT_EQ(run("create msg_type alpha 5000 int4 delivery_mode all"),
            "ERROR: A message type with name <alpha> already exists.\n");
  EXPECT_EQ(run("create msg_type beta 5000 str"), "ERROR: A message type with number 5000 already exists.\n");
  EXPECT_EQ(run("create msg_type gamma 5001 str colour red"), "ERROR: Unknown property <colour>.\n");
  EXPECT_EQ(run("create msg_type gamma 5001 str delivery_mode often"), "ERROR: Unknown delivery mode <often>.\n");
  EXPECT_EQ(run("create msg_type gamma 5001 str lb_mode random"), "ERROR: Unknown lb mode <random>.\n");
  EXPECT_EQ(run("create msg_type gamma 5001 \"str str\""), "Created message type <gamma> successfully.\n");
  EXPECT_EQ(run("create msg_type bad 5003 nonsense"),
            "WARNING: ipcMtGrammarCreate: bad field type nonsense.\nERROR: Could not create message type: error code = 7.\n");
  // A syntax error leaves the command; the next one frees what it kept.
  std::string syntax = run("create msg_type delta");
  EXPECT_NE(syntax.find("create: not enough arguments\n"), std::string::npos) << syntax;
  EXPECT_EQ(run("create msg_type delta 5002 str ; create msg_type epsilon 5004 str"),
            "Created message type <delta> successfully.\nCreated message type <epsilon> successfully.\n");
}

TEST_F(MonCommandTest, SendReadsOneMessageFromTheCommandLine) {
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_FALSE));
  EXPECT_EQ(run("send"), "ERROR: Could not read message: error code = 10.\n\nCommand Usage:\n" + help("send"));
  EXPECT_EQ(run("send no_such_type /s { }"), "ERROR: Could not read message: error code = 505.\n\nCommand Usage:\n" + help("send"));
  // A syntax error in the message: the interpreter's report, nothing kept, the next command runs.
  const std::string info = std::to_string(T_MT_INFO);
  std::string syntax = run("send " + info + " /s { str_array { a b } int4_array { 1 2 x } }");
  EXPECT_NE(syntax.find("send: syntax error at or near \"x\""), std::string::npos) << syntax;
  syntax = run("send " + info + " /s { msg " + info + " /n { str_array { a b c } int4 } }");
  EXPECT_NE(syntax.find("send: syntax error at or near"), std::string::npos) << syntax;
  EXPECT_EQ(run("echo next"), "next\n");
  EXPECT_NE(run("send info -priority").find("send: not enough arguments\n"), std::string::npos);
  // No server and none to connect to: the send fails and says so, with no feedback line.
  EXPECT_EQ(run("send info /s hello"), "ERROR: Could not send message: error code = 502.\n");
  // With server_msg_send FALSE nothing is sent by design and the feedback stands.
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_msg_send"), T_FALSE));
  EXPECT_EQ(run("send info /s hello"), "Sent info message to /s subject.\n");
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_msg_send"), T_TRUE));
}

TEST_F(MonCommandTest, SendReachesTheServerAndRunProcessesWhatComes) {
  serve();
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("/t", T_TRUE));
  EXPECT_EQ(run("send info t hello ; send info /t extra words"),
            "Sent info message to t subject.\nSent info message to /t subject.\n"
            "ERROR: Too many arguments (stopped at words).\n" +
                usage("send"));
  // Both messages came back through the server (this process subscribes to /t): run prints
  // each and stops at its count; the default callback takes a type without a printer.
  std::string out = run("run 2 10");
  EXPECT_EQ(qstest::occurrences(out, "Received an unexpected message.\n"), 2u) << out;
  EXPECT_EQ(qstest::occurrences(out, "Processed a info message.\n"), 2u) << out;
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
  EXPECT_NE(out.find("extra"), std::string::npos) << out;

  EXPECT_EQ(run("run 0"), "");
  EXPECT_EQ(run("run 3 1.0"), "Timeout of 1 was reached with 3 message(s) remaining.\n");
  ASSERT_TRUE(TipcSrvMsgWrite("/t", TipcMtLookupByNum(T_MT_INFO), T_TRUE, T_IPC_FT_STR, "one", 0));
  ASSERT_TRUE(TipcSrvFlush());
  out = run("run 3 0.5");
  EXPECT_NE(out.find("Processed a info message.\nTimeout of 0.5 was reached with 2 message(s) remaining.\n"),
            std::string::npos)
      << out;
}

TEST_F(MonCommandTest, RunChecksItsArgumentsAndRefusesToNest) {
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_FALSE));
  EXPECT_EQ(run("run 2.5"), "ERROR: number of messages (was 2.5) must be an integer.\n");
  EXPECT_NE(run("run -1").find("run: syntax error at or near \"-\""), std::string::npos);
  EXPECT_NE(run("run ; echo after").find("run: syntax error at or near \";\""), std::string::npos);
  EXPECT_EQ(run("run 1 2 3"), "ERROR: Too many arguments (stopped at 3).\n" + usage("run"));
  // The endless form without a server ends at once.
  EXPECT_EQ(run("run"), "Could not get next message: error code = 502.\n");
  EXPECT_FALSE(TmonStateRunning);
  TmonStateRunning = T_TRUE;
  EXPECT_EQ(run("run 1"), "ERROR: already running.\n");
  TmonStateRunning = T_FALSE;
}

TEST_F(MonCommandTest, PollWatchAndUnwatchNameTheirKind) {
  // No server to reach: each command says so and does nothing.
  std::string refused = run("poll server_names");
  EXPECT_NE(refused.find("Could not connect to QSserver.\nError: could not initialize IPC.\n"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Polled"), std::string::npos) << refused;
  serve();
  EXPECT_EQ(run("poll app_names"), "Polled for project_names.\n");
  EXPECT_EQ(run("poll DG_NAMES"), "Polled for subject_names.\n");
  EXPECT_EQ(run("poll client_option @ server_names"), "Polled for client_option.\n");
  EXPECT_EQ(run("poll client_buffer abc def"),
            "Polled for client_buffer.\nERROR: Too many arguments (stopped at def).\n" + usage("poll"));
  EXPECT_EQ(run("poll everything"), "ERROR: Don't know how to poll <everything>.\n" + usage("poll"));
  // A kind without the names it needs shows its own usage, and nothing is asked.
  const std::pair<const char *, const char *> short_of_names[] = {
      {"poll client_general", "poll client_general <client>"},
      {"poll client_option /a", "poll client_option <client> <option>"},
      {"poll server_route", "poll server_route <server> <server>"},
      {"poll client_msg_type @", "poll client_msg_type <client> <message type>"},
      {"poll subject_subscribe", "poll subject_subscribe <subject>"},
      {"watch client_msg_recv /a", "watch client_msg_recv <client> <message type>"},
      {"unwatch client_time", "unwatch client_time <client>"},
  };
  for (const auto &[line, kind_usage] : short_of_names) {
    std::string command = line;
    command = command.substr(0, command.find(' ', command.find(' ') + 1));
    EXPECT_EQ(run(line), command + ": not enough arguments\nCommand Usage:\n" + kind_usage + "\n") << line;
  }
  EXPECT_EQ(run("watch client_time abc"), "Start watching client_time </abc>.\n");
  EXPECT_EQ(run("watch client_time /abc"), "ERROR: Already watching client_time </abc>.\n");
  EXPECT_EQ(run("watch dg_recv *"), "Start watching subject_subscribe <@>.\n");
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("compat_35_asterisk"), T_FALSE));
  EXPECT_EQ(run("watch dg_recv *"), "Start watching subject_subscribe </*>.\n");
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("compat_35_asterisk"), T_TRUE));
  EXPECT_EQ(run("watch client_msg_recv /q/abc *"), "Start watching client_msg_recv </q/abc> <@>.\n");
  EXPECT_EQ(run("watch SERVER_CONN"), "Start watching server_conn.\n");
  EXPECT_EQ(run("watch everything"), "ERROR: Don't know how to watch <everything>.\n" + usage("watch"));
  EXPECT_EQ(run("unwatch client_time /nobody"), "ERROR: Not watching client_time </nobody>.\n");
  EXPECT_EQ(run("unwatch client_msg_recv /q/abc @"), "Stop watching client_msg_recv </q/abc> <@>.\n");
  EXPECT_EQ(run("unwatch server_conn"), "Stop watching server_conn.\n");
  EXPECT_NE(run("unwatch").find("unwatch: not enough arguments\n"), std::string::npos);
  EXPECT_EQ(run("unwatch everything"), "ERROR: Don't know how to unwatch <everything>.\n" + usage("unwatch"));
  std::string listed = run("watch");
  EXPECT_NE(listed.find("/abc"), std::string::npos) << listed;
  EXPECT_EQ(run("unwatch client_time /abc ; unwatch dg_recv @ ; unwatch dg_recv \"/*\""),
            "Stop watching client_time </abc>.\nStop watching subject_subscribe <@>.\n"
            "Stop watching subject_subscribe </*>.\n");
  EXPECT_EQ(run("watch"), "Not watching anything.\n");
}

TEST_F(MonCommandTest, TheServerCreateHandlerInstallsOncePerSession) {
  serve();
  size_t n = 0;
  const qsmon::Printer *p = qsmon::printers(&n);
  for (size_t i = 0; i < n; ++i) EXPECT_NE(TipcSrvProcessCbLookup(TipcMtLookupByNum(p[i].type), p[i].func, nullptr), nullptr);
  EXPECT_NE(TipcSrvDefaultCbLookup(monCbSrvDefault, nullptr), nullptr);
  // Warm and full again: nothing is registered a second time (one printer per message).
  {
    qstest::OutputCapture quiet;
    ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_WARM));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  }
  ASSERT_TRUE(TipcMonProjectNamesPoll());
  ASSERT_TRUE(TipcSrvFlush());
  std::string out = run("run 1 10");
  EXPECT_EQ(qstest::occurrences(out, "POLL> Current Projects:"), 1u) << out;
  EXPECT_NE(out.find("Processed a mon_project_names_poll_result message.\n"), std::string::npos) << out;
}

}  // namespace
