// Monitoring of clients through the real server: this process is the monitor (a client of the
// server session using the monitoring calls), the watched and polled clients are test programs
// of their own (qsipc_test_session) started and stopped by pid.  Watches of a client's time,
// buffers, received and sent messages with their first reports, the server keeping a watch for
// clients that connect later and ending it when the watcher goes, the trust gate, and every
// answer to the client polls with its exact fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "qsipc.h"
#include "qstest.h"
#include "srvproc.h"

namespace {

using Fields = std::vector<std::string>;

// A message's fields with their types: "s:text", "a:[x,y]", "i:4", "h:2", "r" (a real, whose
// value the tests do not compare), "b:<hex>", "m:<type>{fields}".
Fields fields_of(T_IPC_MSG msg) {
  Fields out;
  T_INT4 count = 0;
  TipcMsgGetNumFields(msg, &count);
  if (count > 0) TipcMsgSetCurrent(msg, 0);
  for (T_INT4 i = 0; i < count; ++i) {
    T_IPC_FT type = T_IPC_FT_INVALID;
    TipcMsgNextType(msg, &type);
    switch (type) {
      case T_IPC_FT_STR: {
        T_STR s = nullptr;
        TipcMsgNextStr(msg, &s);
        out.push_back(std::string("s:") + s);
        break;
      }
      case T_IPC_FT_STR_ARRAY: {
        T_STR *a = nullptr;
        T_INT4 n = 0;
        TipcMsgNextStrArray(msg, &a, &n);
        std::string text = "a:[";
        for (T_INT4 k = 0; k < n; ++k) text += (k > 0 ? "," : "") + std::string(a[k]);
        out.push_back(text + "]");
        break;
      }
      case T_IPC_FT_INT2: {
        T_INT2 v = 0;
        TipcMsgNextInt2(msg, &v);
        out.push_back("h:" + std::to_string(v));
        break;
      }
      case T_IPC_FT_REAL8: {
        T_REAL8 v = 0;
        TipcMsgNextReal8(msg, &v);
        out.push_back("r");
        break;
      }
      case T_IPC_FT_BINARY: {
        T_PTR data = nullptr;
        T_INT4 n = 0;
        TipcMsgNextBinary(msg, &data, &n);
        std::string text = "b:";
        char hex[3];
        for (T_INT4 k = 0; k < n; ++k) {
          std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char *>(data)[k]);
          text += hex;
        }
        out.push_back(text);
        break;
      }
      case T_IPC_FT_MSG: {
        T_IPC_MSG nested = nullptr;
        TipcMsgNextMsg(msg, &nested);
        T_INT4 nested_type = 0;
        TipcMsgGetTypeNum(nested, &nested_type);
        std::string text = "m:" + std::to_string(nested_type) + "{";
        Fields inner = fields_of(nested);
        for (size_t k = 0; k < inner.size(); ++k) text += (k > 0 ? "," : "") + inner[k];
        out.push_back(text + "}");
        break;
      }
      default: {
        T_INT4 v = 0;
        TipcMsgNextInt4(msg, &v);
        out.push_back("i:" + std::to_string(v));
      }
    }
  }
  return out;
}

struct Rec {
  T_INT4 type;
  Fields fields;
};

// What the monitor's process callbacks got, in order.
std::vector<Rec> &received() {
  static std::vector<Rec> recs;
  return recs;
}

void record(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  received().push_back({type, fields_of(msg)});
}

constexpr T_INT4 kTestType = 9201;  // the test program's message type ("session_data", int4)

T_IPC_MT test_type() {
  T_IPC_MT mt = TipcMtLookupByNum(kTestType);
  return mt != nullptr ? mt : TipcMtCreate("session_data", kTestType, "int4");
}

class MonClientE2eTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    server_ = srvtest::test_server();
    // The watches on "@" reach the watched programs only, never this monitor itself.
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("monitor_scope"), "/w*"));
    test_type();
    received().clear();
    ASSERT_TRUE(server_->serve({"setopt verbose true"})) << server_->output();
  }
  void TearDown() override {
    disconnect();
    // The watches a test left on are forgotten while no server is there (nothing is sent).
    for (const char *name : {"/watched", "@", "/late"}) {
      TipcMonClientTimeSetWatch(const_cast<T_STR>(name), T_FALSE);
      TipcMonClientBufferSetWatch(const_cast<T_STR>(name), T_FALSE);
      for (const char *type : {"@", "session_data"}) {
        TipcMonClientMsgRecvSetWatch(const_cast<T_STR>(name), const_cast<T_STR>(type), T_FALSE);
        TipcMonClientMsgSendSetWatch(const_cast<T_STR>(name), const_cast<T_STR>(type), T_FALSE);
      }
    }
    clients_.clear();
    server_.reset();
    qstest::QsTest::TearDown();
  }

  void connect(bool local = true) {
    ASSERT_TRUE(srvtest::client_session_options(
        local ? std::string("local:_node:QSSERVER") : "tcp:127.0.0.1:" + std::to_string(server_->tcp_port()), "/mon"));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
    for (T_INT4 type : {T_MT_MON_CLIENT_TIME_STATUS, T_MT_MON_CLIENT_BUFFER_STATUS, T_MT_MON_CLIENT_MSG_RECV_STATUS,
                        T_MT_MON_CLIENT_MSG_SEND_STATUS, T_MT_MON_CLIENT_GENERAL_POLL_RESULT,
                        T_MT_MON_CLIENT_GENERAL_POLL_EX_RESULT, T_MT_MON_CLIENT_TIME_POLL_RESULT,
                        T_MT_MON_CLIENT_BUFFER_POLL_RESULT, T_MT_MON_CLIENT_OPTION_POLL_RESULT,
                        T_MT_MON_CLIENT_MSG_TYPE_POLL_RESULT, T_MT_MON_CLIENT_CB_POLL_RESULT,
                        T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_RESULT, T_MT_MON_CLIENT_SUBJECT_POLL_RESULT})
      ASSERT_NE(TipcConnProcessCbCreate(TipcSrvGetConn(), TipcMtLookupByNum(type), record, nullptr), nullptr);
  }
  static void disconnect() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  }

  // A watched client program, connected and ready.
  qstest::PeerProcess &client(const std::string &name) {
    clients_.push_back(std::make_unique<qstest::PeerProcess>());
    qstest::PeerProcess &p = *clients_.back();
    EXPECT_TRUE(p.start({"local:_node:QSSERVER", "--unique=" + name}, QS_TEST_SESSION));
    EXPECT_TRUE(p.wait_line("ready")) << server_->output();
    return p;
  }
  // Runs a command of a client program and waits for its answer.
  static void run(qstest::PeerProcess &p, const std::string &cmd, std::vector<std::string> *before = nullptr) {
    ASSERT_TRUE(p.send_line(cmd));
    std::string word = cmd.substr(0, cmd.find(' '));
    ASSERT_TRUE(p.wait_line("ok " + word, 20.0, before)) << cmd;
  }

  // The records of a type from the client `name` (their first field), once `n` have come.
  static std::vector<Fields> wait_recs(T_INT4 type, const std::string &name, size_t n) {
    std::vector<Fields> out;
    auto collect = [&] {
      out.clear();
      for (const Rec &r : received())
        if (r.type == type && !r.fields.empty() && r.fields[0] == "s:" + name) out.push_back(r.fields);
      return out.size() >= n;
    };
    qstest::wait_until([&] {
      TipcSrvMainLoop(0.0);
      return collect();
    });
    return out;
  }
  // Everything of the type from the client that arrived until a buffer poll of it is answered:
  // the client answers in order, so what it sent before its answer has arrived.
  std::vector<Fields> settle(T_INT4 type, const std::string &name) {
    size_t polls = wait_recs(T_MT_MON_CLIENT_BUFFER_POLL_RESULT, name, 0).size();
    EXPECT_TRUE(TipcMonClientBufferPoll(const_cast<T_STR>(name.c_str())));
    EXPECT_TRUE(TipcSrvFlush());
    EXPECT_EQ(wait_recs(T_MT_MON_CLIENT_BUFFER_POLL_RESULT, name, polls + 1).size(), polls + 1) << server_->output();
    return wait_recs(type, name, 0);
  }
  bool said(const std::string &text) { return server_->wait_for_output(text); }

  std::unique_ptr<srvtest::ServerProcess> server_;
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients_;
};

bool is_time_status(const Fields &f, const std::string &name) {
  return f == Fields{"s:" + name, "r", f[2], "r", f[4], "r", f[6]} && f[2].rfind("s:", 0) == 0 &&
         f[4].rfind("s:", 0) == 0 && f[6].rfind("i:", 0) == 0;
}

// The embedded message of a received or sent status, when it is of the test type.
bool of_test_type(const Fields &f) { return f.size() > 1 && f[1].rfind("m:9201{", 0) == 0; }

TEST_F(MonClientE2eTest, TimeAndBufferWatchesReportAtOnceAndOnEveryQueueChange) {
  connect();
  auto &w = client("/watched");
  ASSERT_TRUE(TipcMonClientTimeSetWatch(const_cast<T_STR>("/watched"), T_TRUE));
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("/watched"), T_TRUE));
  ASSERT_TRUE(TipcSrvFlush());
  std::vector<Fields> time = wait_recs(T_MT_MON_CLIENT_TIME_STATUS, "/watched", 1);
  ASSERT_EQ(time.size(), 1u) << server_->output();
  EXPECT_TRUE(is_time_status(time[0], "/watched")) << ::testing::PrintToString(time[0]);
  std::vector<Fields> buffer = wait_recs(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched", 1);
  ASSERT_GE(buffer.size(), 1u);
  // Nothing queued or unread (the write buffer may hold statuses not sent yet).
  ASSERT_EQ(buffer[0].size(), 5u);
  EXPECT_EQ(Fields(buffer[0].begin(), buffer[0].begin() + 4), (Fields{"s:/watched", "i:0", "i:0", "i:0"}));
  EXPECT_TRUE(said("Client </mon> has started watching time for client </watched>.\n")) << server_->output();
  EXPECT_TRUE(said("Client </mon> has started watching buffer for client </watched>.\n"));

  // A message to the client enters its queue and leaves it: one status each.
  size_t before = settle(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched").size();
  ASSERT_TRUE(TipcSrvMsgWrite("/watched", test_type(), T_TRUE, T_IPC_FT_INT4, 7, 0));
  ASSERT_TRUE(TipcSrvFlush());
  ASSERT_TRUE(w.wait_line("got /watched 7"));
  buffer = settle(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched");
  ASSERT_GE(buffer.size(), before + 2);
  EXPECT_EQ(buffer[before][1], "i:1");
  EXPECT_NE(buffer[before][2], "i:0");
  EXPECT_EQ(Fields(buffer[before + 1].begin(), buffer[before + 1].begin() + 4),
            (Fields{"s:/watched", "i:0", "i:0", "i:0"}));

  // Stopped: no more statuses for the client's queue.
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("/watched"), T_FALSE));
  before = settle(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched").size();
  ASSERT_TRUE(TipcSrvMsgWrite("/watched", test_type(), T_TRUE, T_IPC_FT_INT4, 8, 0));
  ASSERT_TRUE(TipcSrvFlush());
  ASSERT_TRUE(w.wait_line("got /watched 8"));
  EXPECT_EQ(settle(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched").size(), before);
}

// The same watcher's start on "@" and on the client's name reach the client as two starts: one
// callback serves both, the first stop keeps it, the second removes it.
TEST_F(MonClientE2eTest, TwoStartsOneCallbackAndTheSecondStopRemovesIt) {
  connect();
  auto &w = client("/watched");
  auto queue_cbs = [&] {
    size_t n = wait_recs(T_MT_MON_CLIENT_CB_POLL_RESULT, "/watched", 0).size();
    EXPECT_TRUE(TipcMonClientCbPoll(const_cast<T_STR>("/watched")));
    TipcSrvFlush();
    std::vector<Fields> r = wait_recs(T_MT_MON_CLIENT_CB_POLL_RESULT, "/watched", n + 1);
    return r.size() > n ? r[n][4] : std::string("none");
  };
  EXPECT_EQ(queue_cbs(), "i:0");
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("@"), T_TRUE));
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("/watched"), T_TRUE));
  EXPECT_EQ(queue_cbs(), "i:1");
  // One status per queue event, not two.
  size_t before = settle(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched").size();
  ASSERT_TRUE(TipcSrvMsgWrite("/watched", test_type(), T_TRUE, T_IPC_FT_INT4, 1, 0));
  ASSERT_TRUE(TipcSrvFlush());
  ASSERT_TRUE(w.wait_line("got /watched 1"));
  std::vector<Fields> after = settle(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched");
  // The data message in and out, and the poll request in and out.
  EXPECT_EQ(after.size(), before + 4);
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("/watched"), T_FALSE));
  EXPECT_EQ(queue_cbs(), "i:1");
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("@"), T_FALSE));
  EXPECT_EQ(queue_cbs(), "i:0");
}

TEST_F(MonClientE2eTest, AClientThatConnectsAfterTheWatchStartedReportsAtOnce) {
  connect();
  ASSERT_TRUE(TipcMonClientTimeSetWatch(const_cast<T_STR>("/late"), T_TRUE));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_TRUE(said("Client </mon> has started watching time for client </late>.\n")) << server_->output();
  client("/late");
  std::vector<Fields> time = wait_recs(T_MT_MON_CLIENT_TIME_STATUS, "/late", 1);
  ASSERT_EQ(time.size(), 1u) << server_->output();
  EXPECT_TRUE(is_time_status(time[0], "/late"));
}

// The watcher's end makes the server hand the off request to the watched client.
TEST_F(MonClientE2eTest, TheWatchersDisconnectStopsTheWatchedClient) {
  connect();
  client("/watched");
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("/watched"), T_TRUE));
  ASSERT_EQ(wait_recs(T_MT_MON_CLIENT_BUFFER_STATUS, "/watched", 1).size(), 1u);
  disconnect();
  // Forgotten here while disconnected, so that the new connection does not send it again.
  ASSERT_TRUE(TipcMonClientBufferSetWatch(const_cast<T_STR>("/watched"), T_FALSE));
  connect();
  ASSERT_TRUE(TipcMonClientCbPoll(const_cast<T_STR>("/watched")));
  std::vector<Fields> cbs = wait_recs(T_MT_MON_CLIENT_CB_POLL_RESULT, "/watched", 1);
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0][4], "i:0");
}

// Messages received: the first reports give every queued message with its position and the
// whole id array; a watcher of one type and of "@" gets each later event once.
TEST_F(MonClientE2eTest, ReceivedMessagesWatchReportsTheQueueAndEachEventOnce) {
  connect();
  auto &w = client("/watched");
  run(w, "hold");
  for (T_INT4 v : {10, 11, 12}) ASSERT_TRUE(TipcSrvMsgWrite("/watched", test_type(), T_TRUE, T_IPC_FT_INT4, v, 0));
  ASSERT_TRUE(TipcSrvFlush());
  // Wait until the three are queued there.
  ASSERT_TRUE(qstest::wait_until([&] {
    std::vector<Fields> polls = settle(T_MT_MON_CLIENT_BUFFER_POLL_RESULT, "/watched");
    return !polls.empty() && polls.back()[1] == "i:3";
  }));
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("/watched"), const_cast<T_STR>("@"), T_TRUE));
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("/watched"), const_cast<T_STR>("session_data"), T_TRUE));
  std::vector<Fields> first;
  for (const Fields &f : settle(T_MT_MON_CLIENT_MSG_RECV_STATUS, "/watched"))
    if (of_test_type(f)) first.push_back(f);
  // Two initial rounds (one per start), three messages each.
  ASSERT_EQ(first.size(), 6u) << server_->output();
  std::string ids;
  for (int i = 0; i < 3; ++i) {
    const Fields &f = first[static_cast<size_t>(i)];
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], "m:9201{i:" + std::to_string(10 + i) + "}");
    EXPECT_EQ(f[2], "i:1");
    EXPECT_EQ(f[3], "i:" + std::to_string(i));
    ASSERT_EQ(f[4].size(), 2u + 16u);
    ids += f[4].substr(2);
  }
  // The whole queue in order: the three, then the requests read behind them.
  EXPECT_EQ(first[0][5].substr(0, 2 + ids.size()), "b:" + ids);
  EXPECT_EQ(first[1][5], first[0][5]);
  EXPECT_NE(first[0][4], first[1][4]);
  EXPECT_EQ(Fields(first[3].begin(), first[3].begin() + 5), Fields(first[0].begin(), first[0].begin() + 5));

  // Processing them: one removal status each, despite the two watches.
  run(w, "release");
  ASSERT_TRUE(w.wait_line("got /watched 12"));
  std::vector<Fields> later;
  for (const Fields &f : settle(T_MT_MON_CLIENT_MSG_RECV_STATUS, "/watched"))
    if (of_test_type(f)) later.push_back(f);
  ASSERT_EQ(later.size(), 9u) << ::testing::PrintToString(later);
  for (int i = 0; i < 3; ++i) {
    const Fields &f = later[static_cast<size_t>(6 + i)];
    SCOPED_TRACE(::testing::PrintToString(later));
    EXPECT_EQ(f[2], "i:0");
    EXPECT_EQ(f[3], "i:0");
    EXPECT_EQ(f[4], first[static_cast<size_t>(i)][4]);
  }
  EXPECT_EQ(later[8][5], "b:");
}

TEST_F(MonClientE2eTest, SentMessagesWatchCopiesEachMessageOnce) {
  connect();
  auto &w = client("/watched");
  ASSERT_TRUE(TipcMonClientMsgSendSetWatch(const_cast<T_STR>("/watched"), const_cast<T_STR>("@"), T_TRUE));
  ASSERT_TRUE(TipcMonClientMsgSendSetWatch(const_cast<T_STR>("/watched"), const_cast<T_STR>("session_data"), T_TRUE));
  settle(T_MT_MON_CLIENT_MSG_SEND_STATUS, "/watched");
  run(w, "send /elsewhere 2");
  std::vector<Fields> sent;
  for (const Fields &f : settle(T_MT_MON_CLIENT_MSG_SEND_STATUS, "/watched"))
    if (of_test_type(f)) sent.push_back(f);
  EXPECT_EQ(sent, (std::vector<Fields>{{"s:/watched", "m:9201{i:0}"}, {"s:/watched", "m:9201{i:1}"}}));
}

std::vector<T_IPC_MSG> &copied() {
  static std::vector<T_IPC_MSG> v;
  return v;
}
// Keeps a copy of the message a sent-messages status carries.
void keep_copied(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_STR name = nullptr;
  T_IPC_MSG inner = nullptr;
  TipcMsgSetCurrent(msg, 0);
  if (TipcMsgNextStr(msg, &name) && TipcMsgNextMsg(msg, &inner) && inner != nullptr)
    copied().push_back(TipcMsgClone(inner));
  TipcMsgSetCurrent(msg, 0);
}

// A message of a sealed type goes into the status as it travels, sealed with the key of its
// destination (a watcher that holds the key reads it); one that cannot be sealed goes as its
// header alone, its fields never leave the process.  The key is never shown as an option.
TEST_F(MonClientE2eTest, SentMessagesOfASealedTypeAreCopiedSealed) {
  connect();
  ASSERT_NE(TipcConnProcessCbCreate(TipcSrvGetConn(), TipcMtLookupByNum(T_MT_MON_CLIENT_MSG_SEND_STATUS), keep_copied,
                                    nullptr),
            nullptr);
  auto &w = client("/watched");
  ASSERT_TRUE(TipcMonClientMsgSendSetWatch(const_cast<T_STR>("/watched"), const_cast<T_STR>("session_data"), T_TRUE));
  settle(T_MT_MON_CLIENT_MSG_SEND_STATUS, "/watched");
  const std::string key = "watched-client-sealing-key";  // one word: the command takes one
  run(w, "seal " + key);
  run(w, "send /elsewhere 1");
  std::vector<Fields> sent;
  for (const Fields &f : settle(T_MT_MON_CLIENT_MSG_SEND_STATUS, "/watched"))
    if (of_test_type(f)) sent.push_back(f);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][1].rfind("m:9201{i:", 0), 0u) << sent[0][1];
  EXPECT_NE(sent[0][1].find(",b:"), std::string::npos) << sent[0][1];
  ASSERT_EQ(copied().size(), 1u);
  EXPECT_TRUE(TovMsgIsEncrypted(copied()[0]));
  ASSERT_TRUE(TovMsgSetEncryptKey(nullptr, const_cast<char *>(key.data()), static_cast<T_INT4>(key.size())));
  T_IPC_MSG plain = TovMsgUnseal(copied()[0], nullptr, 0);
  TovMsgSetEncryptKey(nullptr, nullptr, 0);
  ASSERT_NE(plain, nullptr);
  T_INT4 value = -1;
  TipcMsgSetCurrent(plain, 0);
  EXPECT_TRUE(TipcMsgNextInt4(plain, &value));
  EXPECT_EQ(value, 0);
  TipcMsgDestroy(plain);
  // The key is no option: the answer to an option poll of every option does not show it.
  ASSERT_TRUE(TipcMonClientOptionPoll(const_cast<T_STR>("/watched"), const_cast<T_STR>("@")));
  std::vector<Fields> options = wait_recs(T_MT_MON_CLIENT_OPTION_POLL_RESULT, "/watched", 1);
  ASSERT_EQ(options.size(), 1u);
  for (const std::string &f : options[0]) EXPECT_EQ(f.find(key), std::string::npos) << f;

  // No key: the message cannot go, and the status carries its header alone.
  run(w, "seal");
  run(w, "send /elsewhere 1");
  sent.clear();
  for (const Fields &f : settle(T_MT_MON_CLIENT_MSG_SEND_STATUS, "/watched"))
    if (of_test_type(f)) sent.push_back(f);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Fields{"s:/watched", "m:9201{}"}));
  for (T_IPC_MSG m : copied()) TipcMsgDestroy(m);
  copied().clear();
}

// Message contents go only to trusted watchers: a monitor over TCP is refused by the server and
// the watched client never gets the request.
TEST_F(MonClientE2eTest, AnUntrustedWatcherOfMessageContentsIsNotHandedOver) {
  connect(false);
  client("/watched");
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("/watched"), const_cast<T_STR>("@"), T_TRUE));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_TRUE(said("TsrvCbClientMonClientMsgRecvSetWatch: client </mon> is not a trusted peer: request refused.\n"))
      << server_->output();
  ASSERT_TRUE(TipcMonClientCbPoll(const_cast<T_STR>("/watched")));
  std::vector<Fields> cbs = wait_recs(T_MT_MON_CLIENT_CB_POLL_RESULT, "/watched", 1);
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0][4], "i:0");
  EXPECT_TRUE(wait_recs(T_MT_MON_CLIENT_MSG_RECV_STATUS, "/watched", 0).empty());
}

// The example subscriber processes what it reads, so its library answers a monitor's poll while
// it waits for messages.
TEST_F(MonClientE2eTest, TheExampleSubscriberAnswersAGeneralPoll) {
  connect();
  const std::string commands = path("example.cm");
  std::ofstream(commands) << "setopt server_names local:_node:QSSERVER\nsetopt unique_subject /wexample\n";
  qstest::PeerProcess example;
  ASSERT_TRUE(example.start({"-command", commands, "/wexample/news", "1", "60"}, QS_EXAMPLE_SUBSCRIBE));
  ASSERT_TRUE(example.wait_line("subscribed to /wexample/news")) << server_->output();
  ASSERT_TRUE(TipcMonClientGeneralPoll(const_cast<T_STR>("/wexample")));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(wait_recs(T_MT_MON_CLIENT_GENERAL_POLL_RESULT, "/wexample", 1).size(), 1u) << server_->output();
  // It still takes the message it waits for, and ends.
  ASSERT_TRUE(TipcSrvMsgWrite("/wexample/news", TipcMtLookupByNum(T_MT_INFO), T_TRUE, T_IPC_FT_STR, "hello", 0));
  ASSERT_TRUE(TipcSrvFlush());
  std::vector<std::string> lines;
  EXPECT_TRUE(example.wait_line("/wexample/news from /mon: hello", 20.0, &lines)) << ::testing::PrintToString(lines);
  EXPECT_EQ(example.wait_exit(), 0);
}

// A client under its default name ("_<node>_<pid>", sent before it knows any prefix) is in the
// server's tables under its absolute name: the client names list it with its "/", and a poll
// of that name, or of the name typed without the "/" (the monitor completes it), is answered.
TEST_F(MonClientE2eTest, AClientUnderItsDefaultNameIsKnownByItsAbsoluteName) {
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("monitor_scope"), "/_*"));
  connect();
  ASSERT_NE(TipcConnProcessCbCreate(TipcSrvGetConn(), TipcMtLookupByNum(T_MT_MON_CLIENT_NAMES_POLL_RESULT), record, nullptr),
            nullptr);
  // The example subscriber sets neither a name nor a prefix.
  const std::string commands = path("example.cm");
  std::ofstream(commands) << "setopt server_names local:_node:QSSERVER\n";
  qstest::PeerProcess p;
  ASSERT_TRUE(p.start({"-command", commands, "/wexample/news", "1", "60"}, QS_EXAMPLE_SUBSCRIBE));
  ASSERT_TRUE(p.wait_line("subscribed to /wexample/news")) << server_->output();
  char relative[T_STRING_SIZE];
  ASSERT_NE(TutOptionGetUniqueSubjectDefault(relative, static_cast<T_INT4>(p.pid())), nullptr);
  const std::string absolute = std::string("/") + relative;

  ASSERT_TRUE(TipcMonClientNamesPoll());
  ASSERT_TRUE(TipcSrvFlush());
  Fields names;
  EXPECT_TRUE(qstest::wait_until([&] {
    TipcSrvMainLoop(0.0);
    for (const Rec &r : received())
      if (r.type == T_MT_MON_CLIENT_NAMES_POLL_RESULT && !r.fields.empty()) names = r.fields;
    return !names.empty();
  }));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "a:[" + absolute + "]") << server_->output();

  for (const std::string &asked : {absolute, std::string(relative)}) {
    SCOPED_TRACE(asked);
    const size_t before = wait_recs(T_MT_MON_CLIENT_GENERAL_POLL_RESULT, absolute, 0).size();
    ASSERT_TRUE(TipcMonClientGeneralPoll(const_cast<T_STR>(asked.c_str())));
    ASSERT_TRUE(TipcSrvFlush());
    EXPECT_EQ(wait_recs(T_MT_MON_CLIENT_GENERAL_POLL_RESULT, absolute, before + 1).size(), before + 1) << server_->output();
  }
}

// The example programs print their usage for every usual way of asking and exit 2, without
// taking the switch for a subject or connecting anywhere.
TEST(ExampleProgramsTest, AskingForHelpPrintsTheUsage) {
  const char *const asks[] = {"-h", "-help", "--help"};
  const struct {
    const char *program;
    std::string usage;
    std::vector<std::string> rest;
  } programs[] = {
      {QS_EXAMPLE_SUBSCRIBE, "usage: qs_subscribe [-command <file>] <subject> [count [seconds]]\n", {}},
      {QS_EXAMPLE_PUBLISH, "usage: qs_publish [-command <file>] <subject> <text>\n", {"text"}},
  };
  const std::string base = std::filesystem::temp_directory_path() / ("qs_example_help_" + std::to_string(getpid()));
  for (const auto &p : programs) {
    for (const char *ask : asks) {
      SCOPED_TRACE(std::string(p.program) + " " + ask);
      srvtest::ServerProcess run(base + "/" + std::filesystem::path(p.program).filename().string() + ask);
      run.set_program(p.program);
      std::vector<std::string> args{ask};
      args.insert(args.end(), p.rest.begin(), p.rest.end());
      ASSERT_TRUE(run.start(args, {}, true));
      EXPECT_EQ(run.wait_exit(), 2);
      EXPECT_EQ(run.output(), p.usage);
    }
  }
  std::filesystem::remove_all(base);
}

// Every client poll answer with its exact fields, and no answer for unknown names.
TEST_F(MonClientE2eTest, PollAnswersCarryTheirExactFields) {
  connect();
  auto &w = client("/watched");
  run(w, "ident tester");
  run(w, "sub /wsub");
  run(w, "send /elsewhere 3");
  for (T_INT4 v : {1, 2}) ASSERT_TRUE(TipcSrvMsgWrite("/watched", test_type(), T_TRUE, T_IPC_FT_INT4, v, 0));
  ASSERT_TRUE(TipcSrvFlush());
  ASSERT_TRUE(w.wait_line("got /watched 2"));

  T_STR name = const_cast<T_STR>("/watched");
  ASSERT_TRUE(TipcMonClientGeneralPoll(name));
  ASSERT_TRUE(TipcMonClientGeneralPollEx(name));
  ASSERT_TRUE(TipcMonClientTimePoll(name));
  ASSERT_TRUE(TipcMonClientOptionPoll(name, const_cast<T_STR>("@")));
  ASSERT_TRUE(TipcMonClientOptionPoll(name, const_cast<T_STR>("SERVER_DISCONNECT_MODE")));
  ASSERT_TRUE(TipcMonClientMsgTypePoll(name, const_cast<T_STR>("session_data")));
  ASSERT_TRUE(TipcMonClientMsgTypePoll(name, const_cast<T_STR>("mon_server_time_poll_call")));
  ASSERT_TRUE(TipcMonClientCbPoll(name));
  ASSERT_TRUE(TipcMonClientMsgTrafficPoll(name));
  ASSERT_TRUE(TipcMonClientSubjectPoll(name, const_cast<T_STR>("@")));
  ASSERT_TRUE(TipcMonClientSubjectPoll(name, const_cast<T_STR>("elsewhere")));
  // Unknown names: no answer at all.
  ASSERT_TRUE(TipcMonClientOptionPoll(name, const_cast<T_STR>("no_such_option")));
  ASSERT_TRUE(TipcMonClientMsgTypePoll(name, const_cast<T_STR>("no_such_type")));
  ASSERT_TRUE(TipcMonClientSubjectPoll(name, const_cast<T_STR>("/nothing")));
  settle(0, "/watched");
  auto all = [&](T_INT4 type) { return wait_recs(type, "/watched", 0); };

  // General: the client's identity, the server it is connected to and what it receives.
  T_STRING node, user;
  TutGetNodeName(node);
  TutGetUserName(user);
  T_STR server_name = nullptr;
  ASSERT_TRUE(TipcConnGetUniqueSubject(TipcSrvGetConn(), &server_name));
  std::vector<Fields> general = all(T_MT_MON_CLIENT_GENERAL_POLL_RESULT);
  ASSERT_EQ(general.size(), 1u);
  const Fields &g = general[0];
  ASSERT_EQ(g.size(), 14u) << ::testing::PrintToString(g);
  EXPECT_EQ(Fields(g.begin(), g.begin() + 8),
            (Fields{"s:/watched", "s:tester", std::string("s:") + node, std::string("s:") + user,
                    "i:" + std::to_string(w.pid()), "s:quistor", std::string("s:") + server_name,
                    std::string("s:") + TutGetArch()}));
  EXPECT_EQ(g[8].substr(0, 2), "i:");
  EXPECT_EQ(g[9].substr(0, 2), "i:");
  EXPECT_EQ(g[10], "h:" + std::to_string(TutGetIntFormat()));
  EXPECT_EQ(g[11], "h:" + std::to_string(TutGetRealFormat()));
  EXPECT_EQ(g[12].substr(0, 8), "s:local:") << g[12];
  EXPECT_EQ(g[13], "a:[/watched,/wsub]");
  // Extended: the same leading fields (the program break aside), then the system's.
  std::vector<Fields> ex = all(T_MT_MON_CLIENT_GENERAL_POLL_EX_RESULT);
  ASSERT_EQ(ex.size(), 1u);
  ASSERT_EQ(ex[0].size(), 21u);
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13}) EXPECT_EQ(ex[0][i], g[i]) << i;
  T_SYSTEM_INFO info{};
  ASSERT_TRUE(TutGetSystemInfo(&info));
  EXPECT_EQ(Fields(ex[0].begin() + 14, ex[0].end()),
            (Fields{std::string("s:") + info.arch_name, std::string("s:") + info.arch_description,
                    std::string("s:") + info.os_name, std::string("s:") + info.os_description,
                    "i:" + std::to_string(info.major_version), "i:" + std::to_string(info.minor_version),
                    std::string("s:") + info.patch}));

  std::vector<Fields> time = all(T_MT_MON_CLIENT_TIME_POLL_RESULT);
  ASSERT_EQ(time.size(), 1u);
  EXPECT_TRUE(is_time_status(time[0], "/watched"));

  // Options: "@" gives every option without a leading "_", sorted; one option alone with its
  // legal values.
  std::vector<Fields> options = all(T_MT_MON_CLIENT_OPTION_POLL_RESULT);
  ASSERT_EQ(options.size(), 2u);
  const Fields &every = options[0];
  ASSERT_EQ((every.size() - 1) % 5, 0u);
  std::vector<std::string> names;
  for (size_t i = 1; i < every.size(); i += 5) names.push_back(every[i].substr(2));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string &n) { return n[0] == '_'; }));
  for (const char *n : {"monitor_scope", "project", "server_names", "unique_subject"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  T_OPTION mode = TutOptionLookup("server_disconnect_mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(options[1], (Fields{"s:/watched", "s:server_disconnect_mode", "h:" + std::to_string(mode->type),
                                "s:gmd_failure", "i:1", "a:[gmd_failure,gmd_success,warm]"}));

  // Message types: the callbacks the client has for the type and its traffic, or zeros.
  std::vector<Fields> types = all(T_MT_MON_CLIENT_MSG_TYPE_POLL_RESULT);
  ASSERT_EQ(types.size(), 2u);
  ASSERT_EQ(types[0].size(), 16u) << ::testing::PrintToString(types[0]);
  EXPECT_EQ(Fields(types[0].begin(), types[0].begin() + 15),
            (Fields{"s:/watched", "s:session_data", "i:9201", "s:int4", "i:0", "h:0", "i:0", "i:0", "i:0", "i:0",
                    "i:1", "i:0", "i:3", "i:2", types[0][14]}));
  EXPECT_NE(types[0][14], "i:0");
  EXPECT_NE(types[0][15], "i:0");
  T_IPC_MT unused = TipcMtLookupByNum(T_MT_MON_SERVER_TIME_POLL_CALL);
  T_STR grammar = nullptr;
  ASSERT_TRUE(TipcMtGetGrammar(unused, &grammar));
  EXPECT_EQ(Fields(types[1].begin(), types[1].begin() + 4),
            (Fields{"s:/watched", "s:mon_server_time_poll_call", "i:" + std::to_string(T_MT_MON_SERVER_TIME_POLL_CALL),
                    std::string("s:") + grammar}));
  EXPECT_EQ(Fields(types[1].end() - 8, types[1].end()),
            (Fields{"i:0", "i:0", "i:0", "i:0", "i:0", "i:0", "i:0", "i:0"}));

  std::vector<Fields> cbs = all(T_MT_MON_CLIENT_CB_POLL_RESULT);
  ASSERT_EQ(cbs.size(), 1u);
  ASSERT_EQ(cbs[0].size(), 9u);
  EXPECT_EQ(cbs[0][4], "i:0");  // no queue callback: nobody watches its queue
  EXPECT_NE(cbs[0][7], "i:0");  // the monitoring's own srv_create callback at least

  std::vector<Fields> traffic = all(T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_RESULT);
  ASSERT_EQ(traffic.size(), 1u);
  ASSERT_EQ(traffic[0].size(), 5u);

  // Subjects: "@" every record sorted, "_null" among them; one subject alone.
  std::vector<Fields> subjects = all(T_MT_MON_CLIENT_SUBJECT_POLL_RESULT);
  ASSERT_EQ(subjects.size(), 2u) << ::testing::PrintToString(subjects);
  std::vector<std::string> subject_names;
  for (size_t i = 1; i < subjects[0].size(); i += 5) subject_names.push_back(subjects[0][i].substr(2));
  EXPECT_TRUE(std::is_sorted(subject_names.begin(), subject_names.end())) << ::testing::PrintToString(subject_names);
  EXPECT_NE(std::find(subject_names.begin(), subject_names.end(), "/elsewhere"), subject_names.end());
  ASSERT_EQ(subjects[1].size(), 6u);
  EXPECT_EQ(Fields(subjects[1].begin(), subjects[1].begin() + 4), (Fields{"s:/watched", "s:/elsewhere", "i:3", "i:0"}));
}

}  // namespace
