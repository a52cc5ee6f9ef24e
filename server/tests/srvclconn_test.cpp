// Clients of the running server: the connect exchange over TCP and the local link, through the
// connection layer's own client and through a client that claims older protocol versions, the
// refusals, and a client that leaves.
#include <gtest/gtest.h>

#include "srvclient.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

class SrvClientConnTest : public srvtest::ServerTest {};

// The connection layer's own client: TipcConnCreateClient shakes hands, then connect_call.
TEST_F(SrvClientConnTest, ARealClientConnectsOverTcpAndTheLocalLink) {
  server_->use_socket_dir(TutGetSocketDir());
  ASSERT_TRUE(server_->serve()) << server_->output();
  for (const std::string &link : {std::string("tcp:127.0.0.1:") + std::to_string(server_->tcp_port()), std::string("local:_node:QSSERVER")}) {
    SCOPED_TRACE(link);
    T_IPC_CONN conn = TipcConnCreateClient(link.c_str());
    ASSERT_NE(conn, nullptr) << server_->output();
    T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONNECT_CALL));
    TipcMsgAppendStr(call, "proj");
    TipcMsgAppendStr(call, "a real client");
    TipcMsgAppendInt2(call, 0);
    T_STR subjects[] = {const_cast<T_STR>("me")};
    TipcMsgAppendStrArray(call, subjects, 1);
    T_INT4 lb[] = {0};
    TipcMsgAppendInt4Array(call, lb, 1);
    ASSERT_TRUE(TipcConnMsgSend(conn, call));
    ASSERT_TRUE(TipcConnFlush(conn));
    TipcMsgDestroy(call);
    T_IPC_MSG result = TipcConnMsgNext(conn, 20.0);
    ASSERT_NE(result, nullptr) << server_->output();
    T_INT4 type = 0, status = -1;
    T_STR info = nullptr, prefix = nullptr;
    TipcMsgGetTypeNum(result, &type);
    TipcMsgSetCurrent(result, 0);
    EXPECT_TRUE(TipcMsgNextInt4(result, &status));
    EXPECT_TRUE(TipcMsgNextStr(result, &info));
    EXPECT_TRUE(TipcMsgNextStr(result, &prefix));
    EXPECT_EQ(type, T_MT_CONNECT_RESULT);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(info, "Connection established.\n");
    EXPECT_STREQ(prefix, "/");
    TipcMsgDestroy(result);
    // Still served: the server stays with the client; nothing arrives unasked.
    EXPECT_EQ(TipcConnMsgNext(conn, 0.3), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
    TipcConnDestroy(conn);
  }
}

}  // namespace

namespace {

using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::RawClient;

ClientIdentity identity(const std::string &name, T_INT4 pid = 4242) {
  ClientIdentity id;
  id.unique_subject = name;
  id.pid = pid;
  return id;
}

// The connect exchange by protocol version: peers of 66 and below send _connect_call_66 without
// load-balancing flags and get _connect_result_66; newer peers connect_call and connect_result.
TEST_F(SrvClientConnTest, TheConnectExchangeFollowsThePeersProtocolVersion) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  struct Row {
    uint32_t version;
    T_INT4 call_type;
    T_INT4 result_type;
  } rows[] = {
      {66, T_MT__CONNECT_CALL_66, T_MT__CONNECT_RESULT_66},
      {67, T_MT_CONNECT_CALL, T_MT_CONNECT_RESULT},
      {69, T_MT_CONNECT_CALL, T_MT_CONNECT_RESULT},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.version);
    ConnectCall call;
    call.type = r.call_type;
    call.subjects = {"rel", "/abs"};
    call.lb_flags = {0, 1};
    auto client = std::make_unique<RawClient>();
    ASSERT_TRUE(client->connect_tcp(server_->tcp_port()));
    auto result = client->join(call, r.version, identity("/v" + std::to_string(r.version)));
    ASSERT_TRUE(result.received) << server_->output();
    EXPECT_EQ(result.type, r.result_type);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.info, "Connection established.\n");
    EXPECT_EQ(result.prefix, "/");
    clients.push_back(std::move(client));
  }
}

// Refusals come as a negative connect_result, then the server closes the connection.
TEST_F(SrvClientConnTest, RefusedClientsGetTheReasonAndAreDisconnected) {
  ASSERT_TRUE(server_->serve({"setopt max_client_conns 2"})) << server_->output();
  RawClient first, second;
  ASSERT_TRUE(first.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(first.join(ConnectCall{}, 69, identity("/one")).status, 1) << server_->output();
  ASSERT_TRUE(second.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(second.join(ConnectCall{}, 69, identity("/two")).status, 1) << server_->output();

  struct Row {
    const char *what;
    ConnectCall call;
    ClientIdentity id;
    std::string info;
  };
  ConnectCall bad_mode;
  bad_mode.disconnect_mode = 3;
  std::vector<Row> rows = {
      {"a third client", ConnectCall{}, identity("/three"),
       std::string("Connection refused. Max number <") + TutRealToStr(2.0) + "> of clients currently connected.\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(server_->tcp_port()));
    auto result = c.join(r.call, 69, r.id);
    ASSERT_TRUE(result.received) << server_->output();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.info, r.info);
    EXPECT_TRUE(c.closed_by_server());
  }
  // With room again: a bad disconnect mode, and a name in use by another process.
  second.close_all();
  std::vector<Row> more = {
      {"disconnect mode 3", bad_mode, identity("/four"), "Bad disconnect mode 3: error code = 7.\n"},
      {"a name in use", ConnectCall{}, identity("/one", 777), "Client name </one> is not unique.\n"},
  };
  for (const Row &r : more) {
    SCOPED_TRACE(r.what);
    srvtest::ConnectResult result;
    // The server may still be closing the client that left.
    ASSERT_TRUE(qstest::wait_until([&] {
      RawClient probe;
      if (!probe.connect_tcp(server_->tcp_port())) return false;
      result = probe.join(r.call, 69, r.id);
      return result.received && result.info.find("Max number") == std::string::npos;
    })) << server_->output();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.info, r.info);
  }
}

// The same process connecting again under its name replaces its old connection.
TEST_F(SrvClientConnTest, AClientThatReconnectsReplacesItsOldConnection) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  RawClient old_conn, new_conn;
  ASSERT_TRUE(old_conn.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(old_conn.join(ConnectCall{}, 69, identity("/again")).status, 1);
  ASSERT_TRUE(new_conn.connect_tcp(server_->tcp_port()));
  auto r = new_conn.join(ConnectCall{}, 69, identity("/again"));
  ASSERT_EQ(r.status, 1) << r.info << server_->output();
  EXPECT_TRUE(old_conn.closed_by_server());
}

// What a client writes right behind its connect_call, in the same write, is read with the call:
// it is handled at once, not when the client next writes (here it writes nothing more).
TEST_F(SrvClientConnTest, WhatAClientWritesBehindItsConnectCallIsHandledAtOnce) {
  ASSERT_TRUE(server_->serve({"setopt verbose true"})) << server_->output();
  RawClient client;
  ASSERT_TRUE(client.connect_tcp(server_->tcp_port()));
  ASSERT_TRUE(client.handshake(69, identity("/behind")));
  ASSERT_TRUE(client.send_connect_call(ConnectCall{}, false));
  T_IPC_MSG sub = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
  TipcMsgSetDest(sub, "_server");
  TipcMsgAppendStr(sub, "/t/behind");
  TipcMsgAppendInt4(sub, 1);
  TipcMsgAppendInt4(sub, 1);
  ASSERT_TRUE(client.send(sub));
  TipcMsgDestroy(sub);
  EXPECT_EQ(client.connect_result().status, 1) << server_->output();
  EXPECT_TRUE(server_->wait_for_output("Client </behind> has started receiving subject </t/behind>"))
      << server_->output();
}

// First messages that are no client's: another server that the trust check refuses (a TCP
// peer that trusted_peers does not name) and anything else.
TEST_F(SrvClientConnTest, AConnectionThatIsNoClientIsClosed) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(server_->tcp_port()));
    ASSERT_TRUE(c.handshake(69, identity("/a_server")));
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_CONNECT_CALL));
    ASSERT_NE(msg, nullptr);
    TipcMsgAppendStr(msg, "ident");
    T_STR none = nullptr;
    TipcMsgAppendStrArray(msg, &none, 0);
    ASSERT_TRUE(c.send(msg));
    TipcMsgDestroy(msg);
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(server_->wait_for_output("is not a trusted peer: refused.\n"));
  }
  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(server_->tcp_port()));
    ASSERT_TRUE(c.handshake(69, identity("/stranger")));
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
    TipcMsgAppendStr(msg, "hello");
    ASSERT_TRUE(c.send(msg));
    TipcMsgDestroy(msg);
    EXPECT_TRUE(c.closed_by_server());
  }
  // A client that joined and then sends a frame that is no packet is dropped; another client
  // stays served.
  RawClient good, bad;
  ASSERT_TRUE(good.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(good.join(ConnectCall{}, 69, identity("/good")).status, 1);
  ASSERT_TRUE(bad.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(bad.join(ConnectCall{}, 69, identity("/bad")).status, 1);
  const unsigned char garbage[8] = {0x7f, 0xff, 0xff, 0xff, 1, 2, 3, 4};
  ASSERT_TRUE(bad.write_link(garbage, sizeof garbage));
  EXPECT_TRUE(bad.closed_by_server());
  EXPECT_EQ(good.next(0.2), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  RawClient later;
  ASSERT_TRUE(later.connect_tcp(server_->tcp_port()));
  EXPECT_EQ(later.join(ConnectCall{}, 69, identity("/later")).status, 1) << server_->output();
}

// One peer that trickles its handshake, or stops before its connect_call, holds up nobody, and
// is dropped when its time is up.
TEST_F(SrvClientConnTest, ASlowPeerDoesNotStallOtherClients) {
  ASSERT_TRUE(server_->serve({"setopt _conn_init_timeout 5", "setopt client_connect_timeout 5"})) << server_->output();
  RawClient trickler, silent;
  ASSERT_TRUE(trickler.connect_tcp(server_->tcp_port()));
  auto b = RawClient::block(69);
  ASSERT_TRUE(trickler.write_raw(b.data(), 5));
  ASSERT_TRUE(silent.connect_tcp(server_->tcp_port()));
  ASSERT_TRUE(silent.handshake(69, identity("/silent")));

  auto start = std::chrono::steady_clock::now();
  RawClient prompt;
  ASSERT_TRUE(prompt.connect_tcp(server_->tcp_port()));
  auto result = prompt.join(ConnectCall{}, 69, identity("/prompt"));
  EXPECT_EQ(result.status, 1) << server_->output();
  // Well before either slow peer's time is up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));

  EXPECT_TRUE(silent.closed_by_server(20.0));
  EXPECT_TRUE(trickler.raw_closed_by_server(20.0));
  EXPECT_TRUE(server_->wait_for_output("Could only recv 5/8 first bytes from connection")) << server_->output();
}

// Requests this server does not serve yet are answered by nothing, with one warning per client.
TEST_F(SrvClientConnTest, RepeatedServerPollsAreEachAnsweredAndTheClientStaysServed) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(c.join(ConnectCall{}, 69, identity("/asker")).status, 1);
  for (T_INT4 type :
       {T_MT_MON_SERVER_GENERAL_POLL_CALL, T_MT_MON_SERVER_GENERAL_POLL_CALL, T_MT_MON_SERVER_TIME_POLL_CALL}) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgAppendStr(msg, const_cast<T_STR>("@"));
    TipcMsgSetScope(msg, "/...");
    ASSERT_TRUE(c.send(msg));
    TipcMsgDestroy(msg);
  }
  // One result per request, in order, then the served control command.
  T_IPC_MSG control = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgSetDest(control, "/_server");
  TipcMsgAppendStr(control, "echo after the requests");
  ASSERT_TRUE(c.send(control));
  TipcMsgDestroy(control);
  for (T_INT4 want : {T_MT_MON_SERVER_GENERAL_POLL_RESULT, T_MT_MON_SERVER_GENERAL_POLL_RESULT,
                      T_MT_MON_SERVER_TIME_POLL_RESULT}) {
    T_IPC_MSG got = c.next();
    ASSERT_NE(got, nullptr) << server_->output();
    T_INT4 type = 0;
    TipcMsgGetTypeNum(got, &type);
    EXPECT_EQ(type, want);
    TipcMsgDestroy(got);
  }
  ASSERT_TRUE(server_->wait_for_output("after the requests\n")) << server_->output();
  EXPECT_EQ(server_->output().find("is not available in this server"), std::string::npos) << server_->output();
}

// A client that asks to disconnect is destroyed inside its own handler: it goes once its read
// loop is over, and the server goes on serving others.
TEST_F(SrvClientConnTest, AClientThatDisconnectsIsClosedAndOthersStayServed) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  RawClient leaving, staying;
  ASSERT_TRUE(leaving.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(leaving.join(ConnectCall{}, 69, identity("/leaving")).status, 1);
  ASSERT_TRUE(staying.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(staying.join(ConnectCall{}, 69, identity("/staying")).status, 1);
  T_IPC_MSG bye = TipcMsgCreate(TipcMtLookupByNum(T_MT_DISCONNECT));
  TipcMsgAppendInt2(bye, 0);
  ASSERT_TRUE(leaving.send(bye));
  // A second request after the disconnect in the same read is still processed safely.
  ASSERT_TRUE(leaving.send(bye));
  TipcMsgDestroy(bye);
  EXPECT_TRUE(leaving.closed_by_server());
  // The name is free again.
  RawClient again;
  ASSERT_TRUE(again.connect_tcp(server_->tcp_port()));
  EXPECT_EQ(again.join(ConnectCall{}, 69, identity("/leaving", 99)).status, 1) << server_->output();
  EXPECT_EQ(staying.next(0.2), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
}

}  // namespace

namespace {

// Clients that connect during the dispatch period of start-up are answered at once and served
// from the end of the period on.
TEST_F(SrvClientConnTest, ClientsOfTheStartUpPeriodAreServedAfterIt) {
  ASSERT_TRUE(server_->serve({"setopt init_connect_timeout 2"})) << server_->output();
  RawClient early;
  ASSERT_TRUE(early.connect_tcp(server_->tcp_port()));
  ASSERT_EQ(early.join(ConnectCall{}, 69, identity("/early")).status, 1) << server_->output();
  T_IPC_MSG poll = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_PROJECT_NAMES_POLL_CALL));
  ASSERT_TRUE(early.send(poll));
  TipcMsgDestroy(poll);
  T_IPC_MSG result = early.next(20.0);
  ASSERT_NE(result, nullptr) << server_->output();
  T_INT4 type = 0;
  TipcMsgGetTypeNum(result, &type);
  EXPECT_EQ(type, T_MT_MON_PROJECT_NAMES_POLL_RESULT);
  TipcMsgDestroy(result);
}

}  // namespace
