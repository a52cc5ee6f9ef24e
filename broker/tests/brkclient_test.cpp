// Clients of the real broker: admission (the client limit, names that are not unique, the same
// process coming back, first messages that are no client's, subject names of the connect message
// longer than the bound), whatever else a client sends is read and dropped, and clients kept warm:
// back in time, or expired with the broker's text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brkproc.h"
#include "ipctest.h"
#include "srvclient.h"
#include "srvmonitor.h"

namespace {

using brktest::BrokerProcess;
using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::Monitor;
using srvtest::RawClient;

ClientIdentity identity(const std::string &name, T_INT4 pid = 4242) {
  ClientIdentity id;
  id.unique_subject = name;
  id.pid = pid;
  return id;
}

class BrokerClientTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    broker_ = std::make_unique<BrokerProcess>(path("broker"), TutGetSocketDir());
    broker_->write_passwords({"alice:pw a"});
  }
  void TearDown() override {
    broker_.reset();
    IpcTest::TearDown();
  }
  srvtest::ServerProcess &proc() { return broker_->proc(); }
  int port() const { return broker_->tcp_port(); }
  // A connection's answer once the broker has room again (a client that left may still be
  // closing).
  srvtest::ConnectResult join_when_room(const ConnectCall &call, const ClientIdentity &id) {
    srvtest::ConnectResult result;
    EXPECT_TRUE(qstest::wait_until([&] {
      RawClient probe;
      if (!probe.connect_tcp(port())) return false;
      result = probe.join(call, 69, id);
      return result.received && result.info.find("Max number") == std::string::npos;
    })) << proc().output();
    return result;
  }
  std::unique_ptr<BrokerProcess> broker_;
};

// With max_client_conns 2: the third client is refused with the limit; then a name in use by
// another process and the broker's own name are refused, the same process coming back replaces
// its old connection, and first messages that are no client's close the connection.
TEST_F(BrokerClientTest, AdmissionRefusesWithItsTextsAndLetsTheSameProcessBackIn) {
  ASSERT_TRUE(broker_->serve({"setopt max_client_conns 2"})) << proc().output();
  RawClient first, second;
  ASSERT_TRUE(first.connect_tcp(port()));
  ASSERT_EQ(first.join(ConnectCall{}, 69, identity("/one")).status, 1) << proc().output();
  ASSERT_TRUE(second.connect_tcp(port()));
  ASSERT_EQ(second.join(ConnectCall{}, 69, identity("/two")).status, 1) << proc().output();
  const std::string own = first.server_unique();
  ASSERT_FALSE(own.empty());
  {
    RawClient third;
    ASSERT_TRUE(third.connect_tcp(port()));
    auto r = third.join(ConnectCall{}, 69, identity("/three"));
    ASSERT_TRUE(r.received) << proc().output();
    EXPECT_EQ(r.type, T_MT_CONNECT_RESULT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.info, std::string("Connection refused. Max number <") + TutRealToStr(2.0) +
                          "> of clients currently connected.\n");
    EXPECT_TRUE(third.closed_by_server());
  }
  second.close_all();
  ConnectCall elsewhere;
  elsewhere.project = "another_project";
  struct Row {
    const char *what;
    ConnectCall call;
    ClientIdentity id;
    std::string info;
  } rows[] = {
      {"another process of a name in use", ConnectCall{}, identity("/one", 777), "Client name </one> is not unique.\n"},
      {"the name in use in another case", ConnectCall{}, identity("/ONE", 777), "Client name </ONE> is not unique.\n"},
      {"the name in use in another project", elsewhere, identity("/one", 777), "Client name </one> is not unique.\n"},
      {"the broker's own name", ConnectCall{}, identity(own), "Client name <" + own + "> is not unique.\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    auto result = join_when_room(r.call, r.id);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.info, r.info);
  }
  {
    RawClient again;
    ASSERT_TRUE(again.connect_tcp(port()));
    auto r = again.join(ConnectCall{}, 69, identity("/one"));
    EXPECT_EQ(r.status, 1) << r.info << proc().output();
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_TRUE(proc().wait_for_output("Client </one> is reconnecting: close the old connection.\n"));
  }
  // Another broker from a peer the system does not report as trusted (no trusted_peers here),
  // and the older connect form.
  struct First {
    const char *what;
    T_INT4 type;
    std::string trace;
  } firsts[] = {
      {"srv_connect_call", T_MT_SRV_CONNECT_CALL, "is not a trusted peer: refused.\n"},
      {"the older connect form", T_MT__CONNECT_CALL_66,
       "TsrvConnAcceptAll: Bad message (type " + std::to_string(T_MT__CONNECT_CALL_66) + ") from new process.\n"},
  };
  for (const First &f : firsts) {
    SCOPED_TRACE(f.what);
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(port()));
    ASSERT_TRUE(c.handshake(69, identity("/stranger")));
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(f.type));
    ASSERT_NE(msg, nullptr);
    TipcMsgAppendStr(msg, "proj");
    ASSERT_TRUE(c.send(msg));
    TipcMsgDestroy(msg);
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(proc().wait_for_output(f.trace)) << proc().output();
  }
}

// With max_client_conns 0 there is no limit.
TEST_F(BrokerClientTest, WithoutALimitEveryClientIsAdmitted) {
  ASSERT_TRUE(broker_->serve({"setopt max_client_conns 0"})) << proc().output();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->connect_tcp(port()));
    auto r = c->join(ConnectCall{}, 69, identity("/many" + std::to_string(i)));
    EXPECT_EQ(r.status, 1) << r.info;
    clients.push_back(std::move(c));
  }
}

// A subject name of the connect message longer than _server_max_subject_length is refused with
// the server's warning, at most once a second per client (the second such name of the message is
// held back) and without the name itself; the client's other subjects are kept, and the broker
// admits the next client.
TEST_F(BrokerClientTest, ConnectSubjectsLongerThanTheBoundAreRefused) {
  ASSERT_TRUE(broker_->serve({"setopt _server_max_subject_length 100"})) << proc().output();
  const std::string long_name = "/t/" + std::string(200, 'n');
  ConnectCall call;
  call.subjects = {"/t/first", long_name, "/t/kept", long_name + "2", "/t/" + std::string(97, 'e')};
  call.lb_flags.assign(call.subjects.size(), 0);
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(port()));
  ASSERT_EQ(c.join(call, 69, identity("/t/client")).status, 1) << proc().output();
  EXPECT_TRUE(proc().wait_for_output(
      "Client </t/client> sent a subject name of 203 bytes, longer than _server_max_subject_length 100: subscription "
      "refused.\n"))
      << proc().output();
  Monitor m(port(), "/poller", call.project);
  ASSERT_TRUE(m.ok()) << proc().output();
  ASSERT_TRUE(m.request(T_MT_MON_SUBJECT_NAMES_POLL_CALL, {}, -1, {"/t/..."}));
  EXPECT_EQ(m.next_of(T_MT_MON_SUBJECT_NAMES_POLL_RESULT), "[/t/" + std::string(97, 'e') + ",/t/first,/t/kept]");
  const std::string out = proc().output();
  size_t warnings = 0;
  for (size_t at = out.find("longer than _server_max_subject_length"); at != std::string::npos;
       at = out.find("longer than _server_max_subject_length", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << out;
  EXPECT_EQ(out.find(std::string(200, 'n')), std::string::npos) << "a refused name is printed";
  Monitor other(port(), "/t/other", call.project);
  EXPECT_TRUE(other.ok()) << proc().output();
}

// A subscription change, a published message, a control message, a guaranteed-delivery
// acknowledgement and a watch request draw no answer and change nothing: the first thing the
// client hears is the answer to its subject names poll, which lists its own subject alone.
TEST_F(BrokerClientTest, WhatTheBrokerDoesNotHandleIsReadAndDropped) {
  ASSERT_TRUE(broker_->serve()) << proc().output();
  Monitor m(port(), "/quiet");
  ASSERT_TRUE(m.ok()) << proc().output();
  std::vector<T_IPC_MSG> sent;
  {
    T_IPC_MSG sub = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgAppendStr(sub, const_cast<T_STR>("/other"));
    TipcMsgAppendInt4(sub, 1);
    TipcMsgAppendInt4(sub, 1);
    sent.push_back(sub);
    T_IPC_MSG data = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(data, "/quiet");
    TipcMsgAppendStr(data, const_cast<T_STR>("hello"));
    sent.push_back(data);
    T_IPC_MSG control = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
    TipcMsgSetDest(control, "_server");
    TipcMsgAppendStr(control, const_cast<T_STR>("setopt max_client_conns 1"));
    sent.push_back(control);
    T_IPC_MSG ack = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_ACK));
    TipcMsgAppendInt4(ack, 1);
    sent.push_back(ack);
    T_IPC_MSG watch = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SUBJECT_NAMES_SET_WATCH));
    TipcMsgSetDest(watch, "_server");
    TipcMsgAppendInt4(watch, 1);
    Monitor::set_scope(watch, {"/..."});
    sent.push_back(watch);
  }
  for (T_IPC_MSG msg : sent) {
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(m.send(msg));
    TipcMsgDestroy(msg);
  }
  ASSERT_TRUE(m.request(T_MT_MON_SUBJECT_NAMES_POLL_CALL, {}, -1, {"/..."}));
  EXPECT_EQ(m.next_of(T_MT_MON_SUBJECT_NAMES_POLL_RESULT), "[/quiet]");
  EXPECT_EQ(m.next(0.3).type, 0);
  // The control message changed no option: a second client is still admitted.
  Monitor other(port(), "/other_client");
  EXPECT_TRUE(other.ok()) << proc().output();
}

// A client in disconnect mode 1 is kept warm: back in time, its warm record is taken up and it
// receives its subject again; away longer than client_reconnect_timeout, the broker says so.
TEST_F(BrokerClientTest, WarmClientsComeBackInTimeOrExpire) {
  ASSERT_TRUE(broker_->serve({"setopt client_reconnect_timeout 3"})) << proc().output();
  ConnectCall warm;
  warm.disconnect_mode = 1;
  warm.subjects = {"/w"};
  warm.lb_flags = {0};
  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(port()));
    ASSERT_EQ(c.join(warm, 69, identity("/back")).status, 1) << proc().output();
  }
  ASSERT_TRUE(proc().wait_for_output("Keep subjects being received by client </back> warm for GMD.\n"));
  RawClient back;
  ASSERT_TRUE(back.connect_tcp(port()));
  ASSERT_EQ(back.join(warm, 69, identity("/back")).status, 1) << proc().output();
  EXPECT_TRUE(proc().wait_for_output("Client </back> was a warm client: initiating resend of guaranteed messages.\n"));
  Monitor m(port(), "/poller", ConnectCall{}.project);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.request(T_MT_MON_SUBJECT_NAMES_POLL_CALL, {}, -1, {"/w"}));
  EXPECT_EQ(m.next_of(T_MT_MON_SUBJECT_NAMES_POLL_RESULT), "[/w]");

  {
    RawClient c;
    ASSERT_TRUE(c.connect_tcp(port()));
    ASSERT_EQ(c.join(warm, 69, identity("/gone")).status, 1) << proc().output();
  }
  ASSERT_TRUE(proc().wait_for_output("Keep subjects being received by client </gone> warm for GMD.\n"));
  EXPECT_TRUE(proc().wait_for_output(std::string("Warm client </gone> did not reconnect within ") +
                                     TutRealToStr(3.0) + " seconds.\n"));
  EXPECT_EQ(proc().output().find("Client </gone> was a warm client"), std::string::npos);
}

}  // namespace
