// The full server session against a fake server on a local link: connecting and the connect
// call, a refusal and a malformed reply, subscriptions and sends reaching the server, leaving,
// reconnection from warm with the buffered messages in order, a lost link turning the session
// warm and reconnecting, a link that fails during reconnection keeping the messages, the main
// loop's timeouts, an application's error callback that turns the session warm, and a stop request
// that a silent server never answers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conn_record.h"
#include "connpair.h"
#include "sessionsrv.h"
#include "ipctest.h"
#include "srv_internal.h"

namespace {

using qstest::SessionScript;
using qstest::SessionServer;

class SrvSessionTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    name_ = "fake_srv";
    T_OPTION names = qstest::test_option("server_names", T_OPT_TYPE_STRING_LIST);
    entry_ = "start_never:local:_node:" + name_;
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry_.data()};
    ASSERT_TRUE(TutOptionSetStrList(names, &node));
    qstest::set_num_option("server_start_delay", 0.0);
    qstest::set_num_option("server_start_max_tries", 1.0);
    qstest::set_num_option("_server_connect_timeout", 5.0);
    TutOptionSetBool(qstest::test_option("server_auto_connect", T_OPT_TYPE_BOOLEAN), T_FALSE);
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/p"));
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_me"));
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    fake_.stop();
    IpcTest::TearDown();
  }
  static T_IPC_SRV_CONN_STATUS status() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    return s;
  }
  static T_IPC_MSG news(T_INT4 n, const char *text = "hello") {
    T_IPC_MSG msg = qstest::test_msg(n, text);
    TipcMsgSetDest(msg, "news");
    return msg;
  }
  static bool send_news(T_INT4 n, const char *text = "hello") {
    T_IPC_MSG msg = news(n, text);
    bool ok = TipcSrvMsgSend(msg, T_TRUE) == T_TRUE;
    TipcMsgDestroy(msg);
    return ok;
  }
  // A full session whose server drops the link after the first message; `after` are the
  // scripts of the connections that follow.  *rec is the session's connection record.
  void connect_then_lose(T_IPC_CONN *rec, const std::vector<SessionScript> &after) {
    SessionScript drop;
    drop.drop_after = 1;
    std::vector<SessionScript> scripts{drop};
    scripts.insert(scripts.end(), after.begin(), after.end());
    ASSERT_TRUE(fake_.start(name_, scripts));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
    EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_me=1");
    *rec = TipcSrvGetConn();
    ASSERT_TRUE(send_news(1));
    ASSERT_TRUE(TipcSrvFlush());
    EXPECT_EQ(fake_.line(), "msg 9001 /p/news /p/_me 1 hello");
    EXPECT_EQ(fake_.line(), "dropped");
  }
  std::string name_;
  std::string entry_;
  SessionServer fake_;
};

TEST_F(SrvSessionTest, ConnectSubscribeSendAndLeave) {
  ASSERT_TRUE(fake_.start(name_, {SessionScript{}}));
  std::vector<std::string> created;
  auto cb = [](T_PTR conn, T_CB_DATA data, T_PTR arg) {
    auto *d = reinterpret_cast<T_IPC_SRV_CREATE_CB_DATA>(data);
    static_cast<std::vector<std::string> *>(arg)->push_back(std::to_string(d->old_conn_status) + "->" +
                                                           std::to_string(d->new_conn_status) +
                                                           (conn != nullptr ? " conn" : " null"));
  };
  T_CB create = TipcSrvCreateCbCreate(cb, &created);
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet();
    EXPECT_NE(out.text().find("Start subscribing to subject </p/_me>.\n"), std::string::npos) << out.text();
  }
  EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_me=1");
  EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
  EXPECT_EQ(created, std::vector<std::string>{"0->2 conn"});
  EXPECT_FALSE(TutOptionSetEnum(TutOptionLookup("project"), "other"));
  EXPECT_FALSE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_ALREADY_CONNECTED);
  T_IPC_CONN conn = TipcSrvGetConn();
  ASSERT_NE(conn, nullptr);
  EXPECT_STREQ(conn->gmd_base_name, "qsserver");

  ASSERT_TRUE(TipcSrvSubjectSetSubscribeLb("news", T_TRUE, T_FALSE));
  ASSERT_TRUE(send_news(7, "first"));
  conn->peer_protocol_version = 66;
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("/old", T_TRUE));
  conn->peer_protocol_version = T_IPC_PROTOCOL_VERSION;
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(fake_.line(), "msg -76 /p/_server /p/_me /p/news 1 0");
  EXPECT_EQ(fake_.line(), "msg 9001 /p/news /p/_me 7 first");
  EXPECT_EQ(fake_.line(), "msg -70 /p/_server /p/_me /old 1");

  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  EXPECT_EQ(fake_.line(), "msg -5 _server /p/_me 0");
  EXPECT_EQ(fake_.line(), "gone");
  EXPECT_EQ(status(), T_IPC_SRV_CONN_NONE);
  EXPECT_TRUE(TutOptionSetEnum(TutOptionLookup("project"), "quistor"));
  TutCbDestroy(create);
}

TEST_F(SrvSessionTest, RefusedAndMalformedRepliesLeaveTheSessionAsItWas) {
  struct Case {
    SessionScript::Reply reply;
    T_INT4 err;
  };
  const Case cases[] = {{SessionScript::kRefuse, T_ERR_SRV_ACCESS_DENIED}, {SessionScript::kMalformed, T_ERR_SRV_NOT_CONNECTED}};
  for (const auto &c : cases) {
    SessionServer fake;
    SessionScript script;
    script.reply = c.reply;
    ASSERT_TRUE(fake.start(name_ + std::to_string(c.reply), {script}));
    std::string entry = "start_never:local:_node:" + name_ + std::to_string(c.reply);
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry.data()};
    ASSERT_TRUE(TutOptionSetStrList(TutOptionLookup("server_names"), &node));
    EXPECT_FALSE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << c.reply;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.reply;
    EXPECT_EQ(status(), T_IPC_SRV_CONN_NONE) << c.reply;
    EXPECT_EQ(fake.line().rfind("call -75", 0), 0u) << c.reply;
    // The options stay writable: no session was made.
    EXPECT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_me")) << c.reply;
  }
  // A warm session that a server refuses stays warm and keeps its unique subject.
  {
    SessionServer refusing;
    SessionScript refuse;
    refuse.reply = SessionScript::kRefuse;
    ASSERT_TRUE(refusing.start(name_ + "_warm", {refuse}));
    std::string entry = "start_never:local:_node:" + name_ + "_warm";
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry.data()};
    ASSERT_TRUE(TutOptionSetStrList(TutOptionLookup("server_names"), &node));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
    EXPECT_FALSE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
    EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_ACCESS_DENIED);
    EXPECT_EQ(status(), T_IPC_SRV_CONN_WARM);
    T_BOOL own = T_FALSE;
    ASSERT_TRUE(TipcSrvSubjectGetSubscribe("/p/_me", &own));
    EXPECT_TRUE(own);
    ASSERT_TRUE(TipcSrvDestroyNone(T_TRUE));
  }
  // The process takes another name: the next session subscribes to that one alone, not also to
  // the name a failed attempt carried.
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_other"));
  T_OPTION_LIST_NODE_STRUCT node{nullptr, entry_.data()};
  ASSERT_TRUE(TutOptionSetStrList(TutOptionLookup("server_names"), &node));
  ASSERT_TRUE(fake_.start(name_, {SessionScript{}}));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet();
  EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_other=1");
}

TEST_F(SrvSessionTest, ReconnectingFromWarmSendsTheBufferedMessagesInOrder) {
  ASSERT_TRUE(fake_.start(name_, {SessionScript{}}));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_TRUE));
  for (T_INT4 i = 1; i <= 3; ++i) ASSERT_TRUE(send_news(i));
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet();
    EXPECT_NE(out.text().find("Attempting to reconnect to QSserver.\n"), std::string::npos);
    EXPECT_NE(out.text().find("Start subscribing to subject </p/news> again.\n"), std::string::npos);
  }
  EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_me=1 /p/news=1");
  for (T_INT4 i = 1; i <= 3; ++i) EXPECT_EQ(fake_.line(), "msg 9001 /p/news /p/_me " + std::to_string(i) + " hello");
  EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
  T_IPC_CONN conn = TipcSrvGetConn();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->write_buf.size, 0);
  // Turning warm again tells the server, and the record stays the same.
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_WARM));
  EXPECT_EQ(fake_.line(), "msg -5 _server /p/_me 0");
  EXPECT_EQ(TipcSrvGetWarmConn(), conn);
}

// Waits, inside the packing of the buffered messages, until the fake server has closed the
// link, so that the flush that follows finds it gone.
struct WaitForDrop {
  SessionServer *fake;
  bool waited = false;
  std::vector<std::string> before;  // the fake's lines before it dropped the link
  static void cb(T_PTR conn, T_CB_DATA data, T_PTR arg) {
    auto *self = static_cast<WaitForDrop *>(arg);
    if (self->waited || static_cast<T_IPC_CONN>(conn)->link == nullptr) return;
    self->waited = true;
    for (std::string l = self->fake->line(); l != "dropped" && !l.empty(); l = self->fake->line()) {
      self->before.push_back(l);
    }
  }
};

// Refuses to pack a message once the record has a link again (an encode callback that hands
// back no valid frame).
void refuse_packing(T_PTR conn, T_CB_DATA data, T_PTR) {
  static char nothing[8];
  if (static_cast<T_IPC_CONN>(conn)->link == nullptr) return;
  auto *encode = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  encode->packet = nothing;
  encode->packet_size = -1;
}

TEST_F(SrvSessionTest, AFailedSendDuringReconnectionKeepsTheMessagesBuffered) {
  struct Case {
    const char *what;
    bool drop;   // the server closes the link before the flush; else the packing fails
    bool mixed;  // the even messages are guaranteed ones, the odd ones best-effort
  };
  for (const Case &c : {Case{"link gone at the flush", true, false}, Case{"message cannot be packed", false, false},
                        Case{"link gone at the flush, guaranteed and best-effort", true, true},
                        Case{"message cannot be packed, guaranteed and best-effort", false, true}}) {
    SCOPED_TRACE(c.what);
    // The guaranteed-delivery files of the fake server (a child of this process) and of the
    // session, each in a directory of the test's own.
    for (const char *d : {"fake_gmd", "gmd"}) std::filesystem::create_directories(path(d));
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("ipc_gmd_directory"), path("fake_gmd").c_str()));
    SessionServer fake;
    SessionScript first;
    first.drop_after = c.drop ? 0 : -1;
    std::string name = name_ + (c.drop ? "_drop" : "_pack");
    ASSERT_TRUE(fake.start(name, {first, SessionScript{}}));
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("ipc_gmd_directory"), path("gmd").c_str()));
    std::string entry = "start_never:local:_node:" + name;
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry.data()};
    ASSERT_TRUE(TutOptionSetStrList(TutOptionLookup("server_names"), &node));

    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
    T_IPC_CONN rec = TipcSrvGetWarmConn();
    const T_INT4 count = c.mixed ? 4 : 3;
    for (T_INT4 i = 1; i <= count; ++i) {
      T_IPC_MSG msg = news(i);
      if (c.mixed && i % 2 == 0) TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_ALL);
      ASSERT_TRUE(TipcSrvMsgSend(msg, T_TRUE));
      TipcMsgDestroy(msg);
    }
    WaitForDrop wait;
    wait.fake = &fake;
    T_CB encode = c.drop ? TipcConnEncodeCbCreate(rec, WaitForDrop::cb, &wait)
                         : TipcConnEncodeCbCreate(rec, refuse_packing, nullptr);
    ASSERT_NE(encode, nullptr);
    EXPECT_FALSE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
    if (c.drop) {
      EXPECT_TRUE(wait.waited);
      EXPECT_EQ(wait.before, std::vector<std::string>{"call -75 quistor 0 /p/_me=1"});
    } else {
      EXPECT_EQ(fake.line(), "call -75 quistor 0 /p/_me=1");
      EXPECT_EQ(fake.line(), "gone");
    }
    EXPECT_EQ(status(), T_IPC_SRV_CONN_WARM);
    EXPECT_EQ(TipcSrvGetWarmConn(), rec);
    TutCbDestroy(encode);
    // The next connection gets every message, in the order published, once.
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet();
    EXPECT_EQ(fake.line(), "call -75 quistor 0 /p/_me=1");
    for (T_INT4 i = 1; i <= count; ++i) EXPECT_EQ(fake.line(), "msg 9001 /p/news /p/_me " + std::to_string(i) + " hello");
    ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
    EXPECT_EQ(fake.line(), "msg -5 _server /p/_me 0");
    EXPECT_EQ(fake.line(), "gone");
    // The fake server acknowledges nothing: the next case starts without a spool.
    EXPECT_TRUE(TipcSrvGmdFileDelete());
  }
}

TEST_F(SrvSessionTest, ALostLinkTurnsTheSessionWarmAndReconnects) {
  T_IPC_CONN rec = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect_then_lose(&rec, {SessionScript{}}));
  {
    qstest::OutputCapture out;
    // The loop sees the link end; the session turns warm and finds the server again.
    EXPECT_FALSE(TipcSrvMainLoop(-1.0));
    EXPECT_NE(out.text().find("Lost connection to QSserver: error code ="), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("Attempting to reconnect to QSserver.\n"), std::string::npos) << out.text();
  }
  EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
  EXPECT_EQ(TipcSrvGetConn(), rec);
  EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_me=1");
  ASSERT_TRUE(send_news(2));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(fake_.line(), "msg 9001 /p/news /p/_me 2 hello");
}

struct Count {
  int n = 0;
  static void cb(T_PTR, T_CB_DATA, T_PTR arg) { ++static_cast<Count *>(arg)->n; }
};

TEST_F(SrvSessionTest, MainLoopTimeouts) {
  SessionScript talk;
  talk.send = {"a", "b", "c"};
  ASSERT_TRUE(fake_.start(name_, {talk}));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_me=1");
  Count count;
  ASSERT_NE(TipcConnProcessCbCreate(TipcSrvGetConn(), qstest::test_mt(), Count::cb, &count), nullptr);
  // -2.0 processes only what is queued already and never reads the link.
  T_INT4 queued = 0;
  ASSERT_TRUE(TipcConnGetNumQueued(TipcSrvGetConn(), &queued));
  EXPECT_TRUE(TipcSrvMainLoop(-2.0));
  EXPECT_EQ(count.n, queued);
  if (queued < 3) {
    ASSERT_TRUE(TipcSrvCheck(T_IO_CHECK_READ, 10.0));
    EXPECT_TRUE(TipcSrvMainLoop(-2.0));
    EXPECT_EQ(count.n, queued);
  }
  // Two queued by hand plus what the link holds: 0.0 processes all of them.
  ASSERT_TRUE(TipcSrvMsgInsert(qstest::test_msg(10), -1));
  ASSERT_TRUE(TipcSrvMsgInsert(qstest::test_msg(11), -1));
  EXPECT_TRUE(TipcSrvMainLoop(0.0));
  EXPECT_EQ(count.n, 5);
  // A timed loop returns TRUE with error 9 once its time is used.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(TipcSrvMainLoop(0.3));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.29);
}

}  // namespace

namespace {

TEST_F(SrvSessionTest, ForkedChildLeavesTheParentsConnectionAlone) {
  ASSERT_TRUE(fake_.start(name_, {SessionScript{}}));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_me=1");
  T_INT4 sock = -1;
  ASSERT_TRUE(TipcSrvGetSocket(&sock));
  const int flags = fcntl(sock, F_GETFL);
  ASSERT_NE(flags & O_NONBLOCK, 0);
  std::fflush(nullptr);
  T_INT4 pid = TipcSrvFork("_kid");
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_FULL;
    TipcSrvGetConnStatus(&s);
    const char *unique = nullptr;
    TutOptionGetStr(TutOptionLookup("unique_subject"), &unique);
    _exit(s == T_IPC_SRV_CONN_NONE && unique != nullptr && std::string(unique) == "_kid" ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The child's end changed nothing of the socket it shared with the parent.
  EXPECT_EQ(fcntl(sock, F_GETFL), flags);
  // The server heard nothing from the child; the parent goes on.
  ASSERT_TRUE(send_news(9));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(fake_.line(), "msg 9001 /p/news /p/_me 9 hello");
}

}  // namespace

namespace {

TEST_F(SrvSessionTest, ACreateCallbackThatDestroysTheSessionMakesTheCreateFail) {
  ASSERT_TRUE(fake_.start(name_, {SessionScript{}}));
  auto destroy = [](T_PTR, T_CB_DATA, T_PTR) { TipcSrvDestroyNone(T_TRUE); };
  T_CB cb = TipcSrvCreateCbCreate(destroy, nullptr);
  ASSERT_NE(cb, nullptr);
  EXPECT_FALSE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(status(), T_IPC_SRV_CONN_NONE);
  TutCbDestroy(cb);
  // The options a session fixes are free again.
  EXPECT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_me"));
}

}  // namespace

namespace {

// An application's error callback, run before the session's own, that gives the failing
// connection up by turning the session warm.  It stops after a few nested calls, so that a
// session that sends on the failing link from inside the callbacks shows as nesting, not as a
// stack that runs out.
struct GiveUpOnError {
  int calls = 0;
  int depth = 0;
  int deepest = 0;
  static void cb(T_PTR, T_CB_DATA, T_PTR arg) {
    auto *self = static_cast<GiveUpOnError *>(arg);
    ++self->calls;
    if (self->depth >= 3) return;
    ++self->depth;
    if (self->depth > self->deepest) self->deepest = self->depth;
    TipcSrvDestroy(T_IPC_SRV_CONN_WARM);
    --self->depth;
  }
};

TEST_F(SrvSessionTest, TurningWarmFromAnErrorCallbackSendsNothingOnTheFailingLink) {
  T_IPC_CONN rec = nullptr;
  ASSERT_NO_FATAL_FAILURE(connect_then_lose(&rec, {}));
  GiveUpOnError give_up;
  T_CB cb = TipcConnErrorCbCreate(rec, GiveUpOnError::cb, &give_up);
  ASSERT_NE(cb, nullptr);
  ASSERT_TRUE(TutCbSetPriority(cb, 100));
  // The peer of the local link is gone: the next write fails and the error callbacks run.
  ASSERT_TRUE(send_news(2));
  EXPECT_FALSE(TipcSrvFlush());
  EXPECT_EQ(give_up.calls, 1);
  EXPECT_EQ(give_up.deepest, 1);
  EXPECT_EQ(status(), T_IPC_SRV_CONN_WARM);
  EXPECT_EQ(TipcSrvGetWarmConn(), rec);
}

}  // namespace

// A server that takes the stop request and then never answers, not even keep-alive, does not
// hold the caller: keep-alive ends the wait with error 514, the warning is given, and the loss
// starts no recovery (the session's error callback was out of the way).
TEST_F(SrvSessionTest, AStopRequestToASilentServerEndsByKeepAlive) {
  ASSERT_TRUE(fake_.start(name_, {SessionScript{}}));
  qstest::set_num_option("server_read_timeout", 0.3);
  qstest::set_num_option("server_keep_alive_timeout", 0.3);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(fake_.line(), "call -75 quistor 0 /p/_me=1");
  T_IPC_CONN rec = TipcSrvGetConn();
  qstest::OutputCapture out;
  EXPECT_FALSE(TipcSrvStop(T_IPC_SRV_STOP_ALL));
  EXPECT_EQ(TutErrNumGet(), T_ERR_FAILURE_DETECTED);
  EXPECT_EQ(fake_.line(), "msg -4 /p/_server /p/_me 2");
  EXPECT_EQ(fake_.line().rfind("msg -19 ", 0), 0u);
  EXPECT_NE(out.text().find("Sending QSserver stop message.\n"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("Could not send message to QSserver.\n"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("Lost connection to QSserver"), std::string::npos) << out.text();
  EXPECT_NE(TipcConnErrorCbLookup(rec, TipcCbSrvError, nullptr), nullptr);
}
