// The client's server session against the real qsserver: connecting over TCP and the local
// link, subscribing, publishing and reading in the main loop, a forked second client
// publishing to the first; a server that goes away while the client waits in its main loop
// turns the session warm, what is sent meanwhile waits, and a new server gets the
// subscriptions and what waited, the unacknowledged guaranteed messages included; the server's
// gmd_nack fails a guaranteed message, another client's does not.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qsipc.h"
#include "gmdtest.h"
#include "qstest.h"
#include "srvclient.h"
#include "srvsessfix.h"

namespace {

// The type of the test's messages: one int4.
T_IPC_MT e2e_news_type() {
  T_IPC_MT mt = TipcMtLookupByNum(9101);
  return mt != nullptr ? mt : TipcMtCreate("e2e_news", 9101, "int4");
}

class SrvSessionE2eTest : public srvtest::SessionServerTest {
 protected:
  SrvSessionE2eTest() : SessionServerTest(false) {}
  void SetUp() override {
    SessionServerTest::SetUp();
    TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0);
    TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0);
    TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_FALSE);
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_e2e_client"));
    // The server's own prefix, known before the first connection, so that every test sends
    // the same names whatever ran before it.
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/"));
  }
  // Points the client at one link name of the server, never starting one.
  static void server_names(const std::string &link) {
    std::string entry = "start_never:" + link;
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry.data()};
    ASSERT_TRUE(TutOptionSetStrList(TutOptionLookup("server_names"), &node));
  }
  std::string tcp_link() const { return "tcp:127.0.0.1:" + std::to_string(server_->tcp_port()); }
  // Starts the server and connects the session to it over TCP.
  void serve_and_connect() {
    ASSERT_TRUE(server_->serve()) << server_->output();
    server_names(tcp_link());
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  }
  static T_IPC_SRV_CONN_STATUS status() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    return s;
  }
  static T_IPC_MT news_type() { return e2e_news_type(); }
};

// The messages of one type that the session's main loop processed, as "dest sender value".
struct Received {
  std::vector<std::string> lines;
  void attach(T_IPC_CONN conn, T_IPC_MT mt) { ASSERT_NE(TipcConnProcessCbCreate(conn, mt, record, this), nullptr); }
  static void record(T_PTR, T_CB_DATA data, T_PTR arg) {
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    T_STR dest = nullptr, sender = nullptr;
    T_INT4 value = -1;
    TipcMsgGetDest(msg, &dest);
    TipcMsgGetSender(msg, &sender);
    TipcMsgSetCurrent(msg, 0);
    TipcMsgNextInt4(msg, &value);
    static_cast<Received *>(arg)->lines.push_back(std::string(dest ? dest : "-") + " " + (sender ? sender : "-") + " " +
                                                  std::to_string(value));
  }
  // Runs the main loop without waiting until n messages were processed.
  bool wait_for(size_t n) {
    return qstest::wait_until([&] {
      TipcSrvMainLoop(0.0);
      return lines.size() >= n;
    });
  }
};

TEST_F(SrvSessionE2eTest, ConnectSubscribePublishAndReadInTheMainLoop) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  for (const std::string &link : {tcp_link(), std::string("local:_node:QSSERVER")}) {
    SCOPED_TRACE(link);
    server_names(link);
    {
      qstest::OutputCapture out;
      ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
      EXPECT_NE(out.text().find("Message from QSserver: Connection established.\n"), std::string::npos) << out.text();
    }
    EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
    Received got;
    got.attach(TipcSrvGetConn(), news_type());
    ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_TRUE));
    // The server handles one client's messages in order: the subscription is in place when
    // the publication arrives, and the publication comes back to its subscriber.
    ASSERT_TRUE(TipcSrvMsgWrite("news", news_type(), T_TRUE, T_IPC_FT_INT4, 1, 0));
    ASSERT_TRUE(TipcSrvFlush());
    EXPECT_TRUE(got.wait_for(1)) << server_->output();
    EXPECT_EQ(got.lines, std::vector<std::string>{"/news /_e2e_client 1"});
    ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
    EXPECT_EQ(status(), T_IPC_SRV_CONN_NONE);
  }
}

// A client that knows no default prefix before it connects adopts the server's; the server
// knows it by the relative name of its handshake, and still gives its messages the completed
// name as sender, the one the client's own library writes and replies go to.
TEST_F(SrvSessionE2eTest, AClientWithoutAPrefixIsTheSenderUnderTheServersPrefix) {
  ASSERT_TRUE(server_->serve({"setopt default_subject_prefix /plant"})) << server_->output();
  ASSERT_TRUE(TutOptionSetUnknown(TutOptionLookup("default_subject_prefix")));
  server_names(tcp_link());
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_TRUE)) << TutErrStrGet();
  Received got;
  got.attach(TipcSrvGetConn(), news_type());
  // The raw message keeps the relative sender; the server completes it.
  T_IPC_MSG msg = TipcMsgCreate(news_type());
  ASSERT_NE(msg, nullptr);
  TipcMsgSetDest(msg, "/plant/news");
  TipcMsgAppendInt4(msg, 7);
  ASSERT_TRUE(TipcConnMsgSend(TipcSrvGetConn(), msg));
  TipcMsgDestroy(msg);
  ASSERT_TRUE(TipcSrvMsgWrite("news", news_type(), T_TRUE, T_IPC_FT_INT4, 8, 0));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_TRUE(got.wait_for(2)) << server_->output();
  EXPECT_EQ(got.lines, (std::vector<std::string>{"/plant/news /plant/_e2e_client 7", "/plant/news /plant/_e2e_client 8"}));
}

TEST_F(SrvSessionE2eTest, AForkedClientPublishesToItsParent) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  server_names(tcp_link());
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  Received got;
  got.attach(TipcSrvGetConn(), news_type());
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_TRUE));
  // A message to itself tells the parent that the server has its subscription.
  ASSERT_TRUE(TipcSrvMsgWrite("news", news_type(), T_TRUE, T_IPC_FT_INT4, 0, 0));
  ASSERT_TRUE(TipcSrvFlush());
  ASSERT_TRUE(got.wait_for(1)) << server_->output();
  std::fflush(nullptr);
  T_INT4 pid = TipcSrvFork("_forked");
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = TipcSrvCreate(T_IPC_SRV_CONN_FULL) && TipcSrvMsgWrite("news", news_type(), T_TRUE, T_IPC_FT_INT4, 7, 0) &&
              TipcSrvFlush() && TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << server_->output();
  EXPECT_TRUE(got.wait_for(2)) << server_->output();
  EXPECT_EQ(got.lines, (std::vector<std::string>{"/news /_e2e_client 0", "/news /_forked 7"}));
}

TEST_F(SrvSessionE2eTest, ALostServerTurnsTheSessionWarmAndANewOneGetsWhatWaited) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  server_names(tcp_link());
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  T_IPC_CONN record = TipcSrvGetConn();
  Received got;
  got.attach(record, news_type());
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_TRUE));
  ASSERT_TRUE(TipcSrvFlush());
  server_->stop();
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcSrvMainLoop(-1.0));
    EXPECT_NE(out.text().find("Lost connection to QSserver"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("Cannot reconnect to QSserver.\n"), std::string::npos) << out.text();
  }
  EXPECT_EQ(status(), T_IPC_SRV_CONN_WARM);
  EXPECT_EQ(TipcSrvGetWarmConn(), record);
  // Sent while warm: it waits in the record.
  ASSERT_TRUE(TipcSrvMsgWrite("news", news_type(), T_TRUE, T_IPC_FT_INT4, 2, 0));
  T_INT4 waiting = 0;
  ASSERT_TRUE(TipcConnGetWriteSize(record, &waiting));
  EXPECT_GT(waiting, 0);
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("later", T_TRUE));

  srvtest::ServerProcess second(std::filesystem::current_path().string() + "/server2");
  second.use_socket_dir(TutGetSocketDir());
  ASSERT_TRUE(second.serve()) << second.output();
  server_names("tcp:127.0.0.1:" + std::to_string(second.tcp_port()));
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << second.output();
    EXPECT_NE(out.text().find("Start subscribing to subject </later> again.\n"), std::string::npos) << out.text();
  }
  EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
  EXPECT_EQ(TipcSrvGetConn(), record);
  ASSERT_TRUE(TipcConnGetWriteSize(record, &waiting));
  EXPECT_EQ(waiting, 0);
  // The new server learnt the subscriptions in the connect call and routes what waited.
  EXPECT_TRUE(got.wait_for(1)) << second.output();
  EXPECT_EQ(got.lines, std::vector<std::string>{"/news /_e2e_client 2"});
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  second.stop();
}

}  // namespace

namespace {

bool block_mode() {
  T_BOOL mode = T_FALSE;
  EXPECT_TRUE(TipcSrvGetBlockMode(&mode));
  return mode == T_TRUE;
}

}  // namespace

// The accessors of a full session answer with the server's identity from the handshake; the
// timeout and flush settings reach the connected session at once, whether set by call or by
// command, and the read timeout decides whether the link blocks.
TEST_F(SrvSessionE2eTest, AccessorsAndSettingsOfAFullSession) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  server_names(tcp_link());
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  }
  T_INT4 pid = 0;
  ASSERT_TRUE(TipcSrvGetPid(&pid));
  EXPECT_EQ(pid, server_->pid());
  T_STR node = nullptr, unique = nullptr;
  ASSERT_TRUE(TipcSrvGetNode(&node));
  ASSERT_NE(node, nullptr);
  EXPECT_STRNE(node, "");
  ASSERT_TRUE(TipcSrvGetUniqueSubject(&unique));
  ASSERT_NE(unique, nullptr);
  EXPECT_STRNE(unique, "");
  T_INT4 socket = -1;
  ASSERT_TRUE(TipcSrvGetSocket(&socket));
  EXPECT_GE(socket, 0);

  EXPECT_FALSE(block_mode());
  ASSERT_TRUE(TipcSrvSetTimeout(T_IPC_TIMEOUT_READ, 0.0));
  EXPECT_TRUE(block_mode());
  ASSERT_TRUE(TipcSrvSetTimeout(T_IPC_TIMEOUT_READ, 30.0));
  EXPECT_FALSE(block_mode());
  T_REAL8 read = 0.0;
  ASSERT_TRUE(TipcSrvGetTimeout(T_IPC_TIMEOUT_READ, &read));
  EXPECT_EQ(read, 30.0);

  TutCommandParseStr("setopt server_auto_flush_size 0");
  T_INT4 flush = -2;
  ASSERT_TRUE(TipcSrvGetAutoFlushSize(&flush));
  EXPECT_EQ(flush, 0);
  TutCommandParseStr("setopt server_auto_flush_size 8192");

  // A process callback registered on the session gets what the server routes back.
  Received got;
  ASSERT_NE(TipcSrvProcessCbCreate(news_type(), Received::record, &got), nullptr);
  EXPECT_NE(TipcSrvProcessCbLookup(news_type(), Received::record, &got), nullptr);
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("settings", T_TRUE));
  ASSERT_TRUE(TipcSrvMsgWrite("settings", news_type(), T_TRUE, T_IPC_FT_INT4, 3, 0));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_TRUE(got.wait_for(1)) << server_->output();

  // The stop request prints the server's answer, whatever it decided.
  qstest::OutputCapture out;
  EXPECT_TRUE(TipcSrvStop(T_IPC_SRV_STOP_ALL)) << TutErrStrGet();
  EXPECT_NE(out.text().find("Sending QSserver stop message.\n"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("Message from QSserver: "), std::string::npos) << out.text();
}

namespace {

// The gmd_failure messages the application saw, and the numbers of the gmd_delete messages the
// session sent.
struct GmdReports {
  std::vector<std::string> failures;
  std::vector<T_INT4> deletes;
  static void failure(T_PTR, T_CB_DATA data, T_PTR arg) {
    static_cast<GmdReports *>(arg)->failures.push_back(
        qstest::gmd_failure_text(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg));
  }
  static void deleted(T_PTR, T_CB_DATA data, T_PTR arg) {
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    T_INT4 seq = 0;
    TipcMsgSetCurrent(msg, 0);
    TipcMsgNextInt4(msg, &seq);
    static_cast<GmdReports *>(arg)->deletes.push_back(seq);
  }
};

// A raw subscriber of /held that never acknowledges what it takes while the test holds it.
struct HeldSubscriber {
  srvtest::RawClient client;
  std::vector<T_IPC_MSG> got;
  bool join(int port, const std::string &name) {
    srvtest::ConnectCall call;
    call.project = "quistor";
    call.subjects = {"/held"};
    call.lb_flags = {0};
    srvtest::ClientIdentity id;
    id.unique_subject = name;
    if (!client.connect_tcp(port) || client.join(call, 69, id).status != T_TRUE) return false;
    return TipcConnSetGmdBaseName(client.conn(), "_memory") == T_TRUE;
  }
  // The values of the messages taken, once n arrived (or the time ran out).
  std::vector<T_INT4> take(size_t n) {
    qstest::wait_until([&] {
      if (T_IPC_MSG m = client.next(0.1)) got.push_back(m);
      return got.size() >= n;
    });
    std::vector<T_INT4> values;
    for (T_IPC_MSG m : got) {
      T_INT4 v = -1;
      TipcMsgSetCurrent(m, 0);
      TipcMsgNextInt4(m, &v);
      values.push_back(v);
    }
    return values;
  }
  ~HeldSubscriber() {
    for (T_IPC_MSG m : got) TipcMsgDestroy(m);
  }
};

// Sends a news message with the value through the session; the sequence number it was spooled
// with (0 for best effort).
T_INT4 publish(const char *dest, T_INT4 value, bool guaranteed) {
  T_IPC_MSG m = TipcMsgCreate(e2e_news_type());
  TipcMsgSetDest(m, dest);
  if (guaranteed) TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
  TipcMsgAppendInt4(m, value);
  EXPECT_TRUE(TipcSrvMsgSend(m, T_TRUE)) << TutErrStrGet();
  const T_INT4 seq = m->seq_num;
  TipcMsgDestroy(m);
  return seq;
}

T_INT4 gmd_pending() {
  T_INT4 n = -1;
  TipcSrvGetGmdNumPending(&n);
  return n;
}

}  // namespace

// Through the real server: another client that publishes a gmd_nack for this client's message
// changes nothing (the server stamps it with that client's name); the server's own nack, for a
// message nobody subscribes to, reaches the application as gmd_failure, empties the spool and
// makes the session ask the server to forget the message.
TEST_F(SrvSessionE2eTest, OnlyTheServersGmdNackFailsAGuaranteedMessage) {
  ASSERT_NO_FATAL_FAILURE(serve_and_connect());
  GmdReports reports;
  ASSERT_NE(TipcSrvProcessCbCreate(TipcMtLookupByNum(T_MT_GMD_FAILURE), GmdReports::failure, &reports), nullptr);
  ASSERT_NE(TipcSrvWriteCbCreate(TipcMtLookupByNum(T_MT_GMD_DELETE), GmdReports::deleted, &reports), nullptr);
  Received marker;
  ASSERT_NE(TipcSrvProcessCbCreate(news_type(), Received::record, &marker), nullptr);

  // A subscriber that never acknowledges keeps the first message in the spool.
  HeldSubscriber forger;
  ASSERT_TRUE(forger.join(server_->tcp_port(), "/forger")) << server_->output();
  const T_INT4 seq = publish("/held", 1, true);
  ASSERT_TRUE(TipcSrvFlush());
  ASSERT_EQ(gmd_pending(), 1);

  // The forged nack, then a marker: the server routes one client's messages in order.
  T_IPC_MSG nack = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_NACK));
  TipcMsgSetDest(nack, "/_e2e_client");
  TipcMsgSetSender(nack, "_server");
  TipcMsgAppendInt4(nack, seq);
  TipcMsgAppendStr(nack, "/forger");
  TipcMsgAppendInt4(nack, T_ERR_GMD_RECEIVER_EXIT);
  ASSERT_TRUE(forger.client.send(nack));
  TipcMsgDestroy(nack);
  T_IPC_MSG after = TipcMsgCreate(news_type());
  TipcMsgSetDest(after, "/_e2e_client");
  TipcMsgAppendInt4(after, 2);
  ASSERT_TRUE(forger.client.send(after));
  TipcMsgDestroy(after);
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(marker.wait_for(1)) << server_->output();
    EXPECT_NE(out.text().find("ignored GMD_NACK message from </forger>"), std::string::npos) << out.text();
  }
  EXPECT_EQ(marker.lines, std::vector<std::string>{"/_e2e_client /forger 2"});
  EXPECT_EQ(gmd_pending(), 1);
  EXPECT_TRUE(reports.failures.empty());
  EXPECT_TRUE(reports.deletes.empty());

  // Nobody subscribes to /nobody: the server fails the message itself.
  const T_INT4 lost_seq = publish("/nobody", 3, true);
  ASSERT_TRUE(TipcSrvFlush());
  {
    qstest::OutputCapture out;
    EXPECT_TRUE(qstest::wait_until([&] {
      TipcSrvMainLoop(0.0);
      return !reports.failures.empty();
    })) << server_->output();
  }
  EXPECT_EQ(reports.failures,
            std::vector<std::string>{"N/A " + std::to_string(T_ERR_GMD_NO_RECEIVERS) + " " + std::to_string(lost_seq)});
  EXPECT_EQ(reports.deletes, std::vector<T_INT4>{lost_seq});
  EXPECT_EQ(gmd_pending(), 1);
}

namespace {

// Every news message the session's connection packs, as "<value> <sequence number> <resend>".
struct Packed {
  std::vector<std::string> lines;
  static void cb(T_PTR, T_CB_DATA data, T_PTR arg) {
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    T_INT4 value = -1;
    T_BOOL resend = T_FALSE;
    TipcMsgSetCurrent(msg, 0);
    TipcMsgNextInt4(msg, &value);
    TipcMsgGetResendMode(msg, &resend);
    static_cast<Packed *>(arg)->lines.push_back(std::to_string(value) + " " + std::to_string(msg->seq_num) + " " +
                                                std::to_string(resend));
  }
};


}  // namespace

// A lost server takes nothing unacknowledged with it: turning warm packs the spool again, what is
// sent while warm waits behind it, and the next server gets all of it in order, the guaranteed
// messages as resends under the numbers they were spooled with (none spooled twice).
TEST_F(SrvSessionE2eTest, UnacknowledgedGuaranteedMessagesGoToTheNextServer) {
  ASSERT_NO_FATAL_FAILURE(serve_and_connect());
  HeldSubscriber first;
  ASSERT_TRUE(first.join(server_->tcp_port(), "/first")) << server_->output();
  Packed packed;
  ASSERT_NE(TipcSrvWriteCbCreate(news_type(), Packed::cb, &packed), nullptr);
  const T_INT4 s1 = publish("/held", 1, true);
  const T_INT4 s2 = publish("/held", 2, true);
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(first.take(2), (std::vector<T_INT4>{1, 2})) << server_->output();
  ASSERT_EQ(gmd_pending(), 2);

  server_->stop();
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcSrvMainLoop(-1.0));
  }
  ASSERT_EQ(status(), T_IPC_SRV_CONN_WARM);
  const T_INT4 s3 = publish("/held", 3, true);
  publish("/held", 4, false);
  EXPECT_EQ(gmd_pending(), 3);

  srvtest::ServerProcess second(std::filesystem::current_path().string() + "/server2");
  second.use_socket_dir(TutGetSocketDir());
  ASSERT_TRUE(second.serve()) << second.output();
  HeldSubscriber next;
  ASSERT_TRUE(next.join(second.tcp_port(), "/next")) << second.output();
  server_names("tcp:127.0.0.1:" + std::to_string(second.tcp_port()));
  packed.lines.clear();
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << second.output();
  }
  auto line = [](T_INT4 value, T_INT4 seq, int resend) {
    return std::to_string(value) + " " + std::to_string(seq) + " " + std::to_string(resend);
  };
  EXPECT_EQ(packed.lines, (std::vector<std::string>{line(1, s1, 1), line(2, s2, 1), line(3, s3, 1), line(4, 0, 0)}));
  EXPECT_EQ(next.take(4), (std::vector<T_INT4>{1, 2, 3, 4})) << second.output();
  EXPECT_EQ(gmd_pending(), 3);
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  second.stop();
}
