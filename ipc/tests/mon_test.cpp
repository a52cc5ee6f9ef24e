// Monitoring inside the client against the scripted server: what the watch and poll calls send
// (refusals that send nothing, names completed, scopes, the list sent again on a new
// connection, the print of the watches), and the client's answers to requests only a scripted
// server sends (malformed ones, a stop without a start, a watcher whose server changed, traffic
// of messages without a destination).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ipctest.h"
#include "mon/mon_internal.h"
#include "sessionsrv.h"

namespace {

using qstest::SessionScript;
using qstest::SessionServer;

class MonTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    T_OPTION names = qstest::test_option("server_names", T_OPT_TYPE_STRING_LIST);
    entry_ = "start_never:local:_node:" + name_;
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry_.data()};
    ASSERT_TRUE(TutOptionSetStrList(names, &node));
    qstest::set_num_option("server_start_delay", 0.0);
    qstest::set_num_option("server_start_max_tries", 1.0);
    TutOptionSetBool(qstest::test_option("server_auto_connect", T_OPT_TYPE_BOOLEAN), T_FALSE);
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/p"));
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_me"));
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("monitor_scope"), "/*"));
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    // Whatever a test left on is forgotten without a server (nothing is sent).
    TipcMonProjectNamesSetWatch(T_FALSE);
    TipcMonClientNamesSetWatch(T_FALSE);
    TipcMonServerConnSetWatch(T_FALSE);
    for (const char *n : {"bob", "@", "s"}) {
      TipcMonSubjectSubscribeSetWatch(const_cast<T_STR>(n), T_FALSE);
      TipcMonClientTimeSetWatch(const_cast<T_STR>(n), T_FALSE);
      for (const char *t : {"t1", "t2"}) {
        TipcMonClientMsgRecvSetWatch(const_cast<T_STR>(n), const_cast<T_STR>(t), T_FALSE);
        TipcMonClientMsgSendSetWatch(const_cast<T_STR>(n), const_cast<T_STR>(t), T_FALSE);
      }
    }
    fake_.stop();
    IpcTest::TearDown();
  }
  void connect(std::vector<SessionScript> scripts) {
    ASSERT_TRUE(fake_.start(name_, scripts));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet();
    EXPECT_EQ(fake_.line().substr(0, 8), "call -75");
  }
  // The server's next report line after a flush.
  std::string next() {
    TipcSrvFlush();
    return fake_.line();
  }
  // Runs the main loop until the text was written or the deadline passed.
  static bool loop_until_said(qstest::OutputCapture &out, const std::string &text) {
    return qstest::wait_until([&] {
      TipcSrvMainLoop(0.0);
      return out.text().find(text) != std::string::npos;
    });
  }

  std::string name_ = "fake_mon_srv";
  std::string entry_;
  SessionServer fake_;
};

void print_through_output(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[256];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  TutOut("%s", buf);
}

int g_print_calls = 0;
void count_print(const char *, ...) { ++g_print_calls; }

SessionScript scoped() {
  SessionScript s;
  s.report_scope = true;
  return s;
}

// Refused calls: the error number, FALSE, and nothing sent.
TEST_F(MonTest, RefusedCallsSendNothing) {
  connect({scoped()});
  static T_BOOL flag = T_FALSE;
  struct Case {
    const char *what;
    T_BOOL (*call)();
    T_INT4 err;
  } cases[] = {
      {"flag 2", [] { return TipcMonClientNamesSetWatch(2); }, T_ERR_VAL_INVALID},
      {"NULL name", [] { return TipcMonClientTimeSetWatch(nullptr, T_TRUE); }, T_ERR_NULL_PTR},
      {"two names, flag 5",
       [] { return TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("a"), const_cast<T_STR>("t1"), 5); },
       T_ERR_VAL_INVALID},
      {"NULL type", [] { return TipcMonClientMsgSendSetWatch(const_cast<T_STR>("a"), nullptr, T_TRUE); },
       T_ERR_NULL_PTR},
      {"off already", [] { return TipcMonClientNamesSetWatch(T_FALSE); }, T_ERR_VAL_SAME},
      {"named off already", [] { return TipcMonClientTimeSetWatch(const_cast<T_STR>("bob"), T_FALSE); },
       T_ERR_VAL_SAME},
      {"pair off already",
       [] { return TipcMonClientMsgSendSetWatch(const_cast<T_STR>("bob"), const_cast<T_STR>("t1"), T_FALSE); },
       T_ERR_VAL_SAME},
      {"NULL result", [] { return TipcMonProjectNamesGetWatch(nullptr); }, T_ERR_NULL_PTR},
      {"NULL name asked", [] { return TipcMonClientBufferGetWatch(nullptr, &flag); }, T_ERR_NULL_PTR},
      {"NULL print", [] { return TipcMonPrintWatch(nullptr); }, T_ERR_NULL_PTR},
      {"NULL poll name", [] { return TipcMonClientOptionPoll(const_cast<T_STR>("bob"), nullptr); }, T_ERR_NULL_PTR},
      {"NULL ident", [] { return TipcMonSetIdentStr(nullptr); }, T_ERR_NULL_PTR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TutErrNumSet(0);
    EXPECT_EQ(c.call(), T_FALSE);
    EXPECT_EQ(TutErrNumGet(), c.err);
  }
  // A start twice: the second is refused and sends nothing.
  EXPECT_TRUE(TipcMonProjectNamesSetWatch(T_TRUE));
  EXPECT_FALSE(TipcMonProjectNamesSetWatch(T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_SAME);
  ASSERT_TRUE(TipcMonProjectNamesPoll());
  EXPECT_EQ(next(), "msg -400 /p/_server /p/_me 1 scope=");
  EXPECT_EQ(fake_.line(), "msg -431 /p/_server /p/_me scope=/*");
  T_STR text = nullptr;
  ASSERT_TRUE(TipcMonGetIdentStr(&text));
  EXPECT_STREQ(text, "QSclient");
}

// Names are completed, "@" is not; the kinds without a name keep the scope of their start;
// "@" keeps its scope per message type; the project names request carries none.
TEST_F(MonTest, RequestsCarryCompletedNamesAndTheirScopes) {
  connect({scoped()});
  auto scope = [](const char *s) { ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("monitor_scope"), s)); };
  scope("/a*");
  ASSERT_TRUE(TipcMonClientNamesSetWatch(T_TRUE));
  EXPECT_EQ(next(), "msg -402 /p/_server /p/_me 1 scope=/a*");
  scope("/b*");
  ASSERT_TRUE(TipcMonClientNamesSetWatch(T_FALSE));
  EXPECT_EQ(next(), "msg -402 /p/_server /p/_me 0 scope=/a*");
  ASSERT_TRUE(TipcMonClientTimeSetWatch(const_cast<T_STR>("bob"), T_TRUE));
  EXPECT_EQ(next(), "msg -412 /p/_server /p/_me /p/bob 1 scope=/b*");
  T_BOOL on = T_FALSE;
  ASSERT_TRUE(TipcMonClientTimeGetWatch(const_cast<T_STR>("bob"), &on));
  EXPECT_TRUE(on);
  ASSERT_TRUE(TipcMonClientTimeGetWatch(const_cast<T_STR>("/p/bob"), &on));
  EXPECT_TRUE(on);
  scope("/c*");
  ASSERT_TRUE(TipcMonClientTimeSetWatch(const_cast<T_STR>("/p/bob"), T_FALSE));
  EXPECT_EQ(next(), "msg -412 /p/_server /p/_me /p/bob 0 scope=/c*");
  scope("/x*");
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("@"), const_cast<T_STR>("t1"), T_TRUE));
  scope("/y*");
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("@"), const_cast<T_STR>("t2"), T_TRUE));
  scope("/z*");
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("@"), const_cast<T_STR>("t1"), T_FALSE));
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("@"), const_cast<T_STR>("t2"), T_FALSE));
  EXPECT_EQ(next(), "msg -416 /p/_server /p/_me @ t1 1 scope=/x*");
  EXPECT_EQ(fake_.line(), "msg -416 /p/_server /p/_me @ t2 1 scope=/y*");
  EXPECT_EQ(fake_.line(), "msg -416 /p/_server /p/_me @ t1 0 scope=/x*");
  EXPECT_EQ(fake_.line(), "msg -416 /p/_server /p/_me @ t2 0 scope=/y*");

  // Polls: the completed names, the others as given, the scope of the moment.
  scope("/*");
  struct Case {
    T_BOOL sent;
    const char *line;
  } polls[] = {
      {TipcMonClientOptionPoll(const_cast<T_STR>("bob"), const_cast<T_STR>("@")),
       "msg -449 /p/_server /p/_me /p/bob @ scope=/*"},
      {TipcMonClientOptionPoll(const_cast<T_STR>("@"), const_cast<T_STR>("server_names")),
       "msg -449 /p/_server /p/_me @ server_names scope=/*"},
      {TipcMonClientSubjectPoll(const_cast<T_STR>("bob"), const_cast<T_STR>("a/b")),
       "msg -457 /p/_server /p/_me /p/bob /p/a/b scope=/*"},
      {TipcMonServerOptionPoll(const_cast<T_STR>("srv"), const_cast<T_STR>("server_names")),
       "msg -465 /p/_server /p/_me /p/srv server_names scope=/*"},
      {TipcMonClientMsgTypePoll(const_cast<T_STR>("/q/c"), const_cast<T_STR>("t1")),
       "msg -451 /p/_server /p/_me /q/c t1 scope=/*"},
      {TipcMonServerRoutePoll(const_cast<T_STR>("a"), const_cast<T_STR>("b")),
       "msg -469 /p/_server /p/_me /p/a /p/b scope=/*"},
      {TipcMonServerConnPoll(), "msg -467 /p/_server /p/_me scope=/*"},
      {TipcMonClientGeneralPollEx(const_cast<T_STR>("bob")), "msg 38 /p/_server /p/_me /p/bob scope=/*"},
  };
  TipcSrvFlush();
  for (const Case &c : polls) {
    EXPECT_TRUE(c.sent) << c.line;
    EXPECT_EQ(fake_.line(), c.line);
  }
}

// Every watch held goes again to a new server connection, in a fixed order of kinds, the "@"
// watches with their stored scopes and named ones with the scope of the moment; the print of
// the watches follows the same order.
TEST_F(MonTest, WatchesAreSentAgainOnEveryNewConnectionInOrder) {
  SessionScript first = scoped();
  first.drop_after = 7;
  connect({first, scoped()});
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("monitor_scope"), "/old*"));
  ASSERT_TRUE(TipcMonServerConnSetWatch(T_TRUE));
  ASSERT_TRUE(TipcMonClientMsgSendSetWatch(const_cast<T_STR>("bob"), const_cast<T_STR>("t1"), T_TRUE));
  ASSERT_TRUE(TipcMonClientTimeSetWatch(const_cast<T_STR>("@"), T_TRUE));
  ASSERT_TRUE(TipcMonSubjectSubscribeSetWatch(const_cast<T_STR>("s"), T_TRUE));
  ASSERT_TRUE(TipcMonClientNamesSetWatch(T_TRUE));
  ASSERT_TRUE(TipcMonProjectNamesSetWatch(T_TRUE));
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("@"), const_cast<T_STR>("t2"), T_TRUE));
  TipcSrvFlush();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fake_.line().substr(0, 5), "msg -");
  EXPECT_EQ(fake_.line(), "dropped");
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcMonPrintWatch(print_through_output));
    EXPECT_EQ(out.text(),
              "Watching project_names.\nWatching client_names.\nWatching subject_subscribe </p/s>.\n"
              "Watching client_time <@>.\nWatching client_msg_recv <@> <t2>.\n"
              "Watching client_msg_send </p/bob> <t1>.\nWatching server_conn.\n");
  }
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("monitor_scope"), "/new*"));
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcSrvMainLoop(-1.0));
  }
  EXPECT_EQ(fake_.line().substr(0, 8), "call -75");
  std::vector<std::string> expected = {
      "msg -400 /p/_server /p/_me 1 scope=",
      "msg -402 /p/_server /p/_me 1 scope=/old*",
      "msg -408 /p/_server /p/_me /p/s 1 scope=/new*",
      "msg -412 /p/_server /p/_me @ 1 scope=/old*",
      "msg -416 /p/_server /p/_me @ t2 1 scope=/old*",
      "msg -418 /p/_server /p/_me /p/bob t1 1 scope=/new*",
      "msg -420 /p/_server /p/_me 1 scope=/old*",
  };
  for (const std::string &line : expected) EXPECT_EQ(fake_.line(), line);
}

// A watch turned off while the session has no connection at all makes none (even with
// automatic connection on) and sends nothing; it is only forgotten, so the next connection
// does not bring it back.
TEST_F(MonTest, WatchOffWithoutAConnectionOnlyForgetsIt) {
  connect({scoped(), scoped()});
  TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_TRUE);
  ASSERT_TRUE(TipcMonClientTimeSetWatch(const_cast<T_STR>("bob"), T_TRUE));
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("bob"), const_cast<T_STR>("t1"), T_TRUE));
  ASSERT_TRUE(TipcMonServerConnSetWatch(T_TRUE));
  EXPECT_EQ(next(), "msg -412 /p/_server /p/_me /p/bob 1 scope=/*");
  EXPECT_EQ(fake_.line(), "msg -416 /p/_server /p/_me /p/bob t1 1 scope=/*");
  EXPECT_EQ(fake_.line(), "msg -420 /p/_server /p/_me 1 scope=/*");
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  std::string last;
  do {
    last = fake_.line();
  } while (!last.empty() && last != "gone");
  ASSERT_EQ(last, "gone");
  EXPECT_TRUE(TipcMonClientTimeSetWatch(const_cast<T_STR>("bob"), T_FALSE));
  EXPECT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("bob"), const_cast<T_STR>("t1"), T_FALSE));
  EXPECT_TRUE(TipcMonServerConnSetWatch(T_FALSE));
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_FULL;
  ASSERT_TRUE(TipcSrvGetConnStatus(&status));
  EXPECT_EQ(status, T_IPC_SRV_CONN_NONE) << "the off made a connection";
  T_BOOL on = T_TRUE;
  ASSERT_TRUE(TipcMonClientTimeGetWatch(const_cast<T_STR>("bob"), &on));
  EXPECT_FALSE(on);
  // The next connection sends no held watch: the first line after it is a new one.
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet();
  EXPECT_EQ(fake_.line().substr(0, 8), "call -75");
  ASSERT_TRUE(TipcMonProjectNamesSetWatch(T_TRUE));
  EXPECT_EQ(next(), "msg -400 /p/_server /p/_me 1 scope=");
}

TEST_F(MonTest, NothingWatchedPrintsOneLineThroughTheOutput) {
  qstest::OutputCapture out;
  g_print_calls = 0;
  ASSERT_TRUE(TipcMonPrintWatch(count_print));
  EXPECT_EQ(g_print_calls, 0);
  EXPECT_EQ(out.text(), "Not watching anything.\n");
}

T_IPC_MSG request(T_INT4 type, const char *sender, const char *sender_server, std::vector<std::string> strs,
                  T_INT4 flag) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
  TipcMsgSetSender(m, sender);
  if (sender_server != nullptr) TipcMsgSetSenderServer(m, sender_server);
  TipcMsgSetDest(m, "/p/_me");
  for (const std::string &s : strs) TipcMsgAppendStr(m, s.c_str());
  if (flag >= 0) TipcMsgAppendInt4(m, flag);
  return m;
}

void send_all(T_IPC_CONN conn, std::vector<T_IPC_MSG> msgs) {
  for (T_IPC_MSG m : msgs) {
    TipcConnMsgSend(conn, m);
    TipcMsgDestroy(m);
  }
}

// Requests only a scripted server sends: a malformed one, a stop without a start (which
// creates no destination), a watcher whose server changed; and a message without a destination
// counted under "_null".
TEST_F(MonTest, TheClientsAnswersToOddRequests) {
  SessionScript s;
  s.act = [](T_IPC_CONN conn) {
    T_IPC_MSG no_dest = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
    TipcMsgAppendStr(no_dest, "echo none");
    send_all(conn, {request(T_MT_MON_CLIENT_TIME_SET_WATCH, "/mon", "/srvA", {"/p/_me"}, -1),
                    request(T_MT_MON_CLIENT_BUFFER_SET_WATCH, "/forger", "/srvA", {"/p/_me"}, 0),
                    request(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, "/forger", "/srvA", {"/p/_me", "control"}, 0),
                    request(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, "/mon", "/srvA", {"/p/_me", "no_such_type"}, 1),
                    request(T_MT_MON_CLIENT_TIME_SET_WATCH, "/mon", "/srvA", {"/p/_me"}, 1),
                    request(T_MT_MON_CLIENT_TIME_SET_WATCH, "/mon", "/srvA", {"/p/_me"}, 1),
                    request(T_MT_MON_CLIENT_BUFFER_SET_WATCH, "/mon", "/srvB", {"/p/_me"}, 1),
                    request(T_MT_MON_CLIENT_CB_POLL_CALL, "/mon", "/srvB", {"/p/_me", "extra"}, -1), no_dest});
  };
  connect({s});
  qstest::OutputCapture out;
  ASSERT_TRUE(loop_until_said(out, "appears to have moved")) << out.text();
  ASSERT_TRUE(loop_until_said(out, "ipcCbMonProcessClientCbPollCall: could not parse msg.\n")) << out.text();
  const std::string &text = out.text();
  EXPECT_NE(text.find("ipcCbMonProcessClientTimeSetWatch: could not parse msg.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("type = mon_client_time_set_watch"), std::string::npos) << text;
  EXPECT_NE(text.find("ipcCbMonProcessClientBufferSetWatch: could not find cb for client </p/_me>.\n"),
            std::string::npos);
  EXPECT_NE(text.find("ipcCbMonProcessClientMsgRecvSetWatch: could not find cb for client </p/_me> and msg type <control>.\n"),
            std::string::npos);
  EXPECT_NE(text.find("QSclient /mon appears to have moved from QSserver /srvA\nto QSserver /srvB!\n"),
            std::string::npos);
  // Forged stops created nothing; the two time starts share one callback (one reference), the
  // buffer start holds the second.
  EXPECT_EQ(qs::ipc::mon::dest_count(), 1u);
  EXPECT_EQ(qs::ipc::mon::dest_refs("/forger"), -1);
  EXPECT_EQ(qs::ipc::mon::dest_refs("/mon"), 2);
  // The statuses went to the watcher at its new server: one time status, one buffer status.
  EXPECT_EQ(fake_.line().substr(0, 20), "msg -413 /mon /p/_me");
  EXPECT_EQ(fake_.line().substr(0, 20), "msg -415 /mon /p/_me");
  ASSERT_TRUE(qstest::wait_until([] {
    TipcSrvMainLoop(0.0);
    qs::ProcessLock lock;
    return !qs::ipc::mon::subject_traffic("_null").empty();
  }));
  qs::ProcessLock lock;
  std::vector<qs::ipc::mon::SubjectTraffic> null = qs::ipc::mon::subject_traffic("_NULL");
  ASSERT_EQ(null.size(), 1u);
  EXPECT_EQ(null[0].name, "_null");
  EXPECT_GE(null[0].counts.total_msg_recv, 1);
  EXPECT_EQ(null[0].counts.total_msg_send, 0);
}

}  // namespace
