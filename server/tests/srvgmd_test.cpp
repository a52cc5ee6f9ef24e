// Guaranteed delivery in the server and warm clients, in one process: every client is a record
// of this process's server tables on one end of a socket pair; the test plays the client on the
// other end and drives the main loop's timers on a frozen wall clock.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gmd/gmd.h"
#include "srvtest.h"

namespace {

// A client of the server and what it was sent.
class Endpoint {
 public:
  Endpoint(const char *name, const char *project, T_INT2 mode, std::vector<const char *> subjects)
      : name_(name), local_(std::make_unique<srvtest::LocalClient>(name, project, mode, std::move(subjects))) {
    // The test reads the server's answers and the guaranteed messages as they come.
    local_->peer->auto_gmd = T_FALSE;
  }
  T_SRV_CLIENT record() { return local_->record; }
  const std::string &name() const { return name_; }
  // The client goes, in its disconnect mode.
  void leave() {
    TsrvClientDestroy(local_->record);
    local_.reset();
  }
  // Everything the server sent since the last call, the connect exchange left out.
  std::vector<T_IPC_MSG> &receive() {
    for (T_IPC_MSG m : got_) TipcMsgDestroy(m);
    got_.clear();
    if (!local_) return got_;
    TipcConnFlush(local_->record->conn);
    for (;;) {
      T_IPC_MSG m = TipcConnMsgNext(local_->peer, 0.0);
      if (m == nullptr) break;
      if (m->type == T_MT_CONNECT_RESULT)
        TipcMsgDestroy(m);
      else
        got_.push_back(m);
    }
    return got_;
  }
  // The sequence numbers of the data messages received, "r" marking a resend.
  std::vector<std::string> data() {
    std::vector<std::string> out;
    for (T_IPC_MSG m : receive())
      if (m->type == T_MT_STRING_DATA) out.push_back(std::to_string(m->seq_num) + (m->resend_mode ? "r" : ""));
    return out;
  }
  // The publisher's answers: "ack <n>" or "nack <n> <receiver> <error>".
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (T_IPC_MSG m : receive()) {
      T_INT4 seq = 0, err = 0;
      T_STR who = nullptr;
      TipcMsgSetCurrent(m, 0);
      if (m->type == T_MT_GMD_ACK && TipcMsgNextInt4(m, &seq)) out.push_back("ack " + std::to_string(seq));
      if (m->type == T_MT_GMD_NACK && TipcMsgNextInt4(m, &seq) && TipcMsgNextStr(m, &who) && TipcMsgNextInt4(m, &err))
        out.push_back("nack " + std::to_string(seq) + " " + who + " " + std::to_string(err));
    }
    return out;
  }
  ~Endpoint() {
    for (T_IPC_MSG m : got_) TipcMsgDestroy(m);
  }

 private:
  std::string name_;
  std::unique_ptr<srvtest::LocalClient> local_;
  std::vector<T_IPC_MSG> got_;
};

using Answers = std::vector<std::string>;
using Data = std::vector<std::string>;

class SrvGmdTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    TutOptionSet("unique_subject", const_cast<char *>("/_srv_here"));
    srvClientReconnectTimeout = TutOptionLookup("client_reconnect_timeout");
    srvGmdPublishTimeout = TutOptionLookup("gmd_publish_timeout");
    set_now(1000000);
    pub_ = std::make_unique<Endpoint>("/_pub", "plant", 0, std::vector<const char *>{"/_pub"});
  }
  void TearDown() override {
    receivers_.clear();
    pub_.reset();
    // Nothing of one test is left for the next.
    while (T_GPA_COUNT(TsrvWaclTable) > 0) TsrvWaclDestroy(static_cast<T_SRV_WACL>(T_GPA_ITEM(TsrvWaclTable, 0)));
    while (T_GPA_COUNT(TsrvGmdSubjectPublishTable) > 0)
      TsrvGmdPublishSubjectDestroy(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvGmdSubjectPublishTable, 0)));
    while (T_GPA_COUNT(TsrvGmdClientTable) > 0)
      TsrvGmdClientDestroy(static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, 0)), T_ERR_GMD_RECEIVER_EXIT);
    T_TIME_STRUCT off{-1, -1};
    TutSetTestWallTimeStruct(&off);
    srvtest::SrvTest::TearDown();
  }
  static void set_now(T_INT4 sec) {
    T_TIME_STRUCT t{sec, 0};
    TutSetTestWallTimeStruct(&t);
  }
  Endpoint &receiver(const char *name, T_INT2 mode = 0, std::vector<const char *> subjects = {"/g"},
                     const char *project = "plant") {
    receivers_.push_back(std::make_unique<Endpoint>(name, project, mode, std::move(subjects)));
    return *receivers_.back();
  }
  static void process(T_SRV_CLIENT client, T_IPC_MSG m, void (*handler)(T_PTR, T_CB_DATA, T_PTR)) {
    qs::srv::stamp_client_msg(client, m);
    T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, m};
    const bool was_blocked = client->blocked;
    handler(client->conn, reinterpret_cast<T_CB_DATA>(&data), client);
    // A handler that blocked the client put the message back in its queue, as the read loop
    // expects.
    if (was_blocked || !client->blocked) TipcMsgDestroy(m);
  }
  void publish(T_INT4 seq, T_INT4 mode = T_IPC_DELIVERY_ALL, const char *dest = "/g", T_INT4 lb = T_IPC_LB_NONE) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(m, dest);
    TipcMsgAppendStr(m, "payload");
    TipcMsgSetDeliveryMode(m, static_cast<T_IPC_DELIVERY_MODE>(mode));
    TipcMsgSetLbMode(m, static_cast<T_IPC_LB_MODE>(lb));
    TipcMsgSetSeqNum(m, seq);
    process(pub_->record(), m, TsrvCbClientRouteMsg);
  }
  // The receiver acknowledges the publisher's message, as its library does.
  void ack(Endpoint &from, T_INT4 seq) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_ACK));
    TipcMsgSetDest(m, "/_pub");
    TipcMsgAppendInt4(m, seq);
    process(from.record(), m, TsrvCbClientGmdAck);
  }
  void request(T_INT4 type, T_INT4 seq, void (*handler)(T_PTR, T_CB_DATA, T_PTR)) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgSetDest(m, "_server");
    TipcMsgAppendInt4(m, seq);
    process(pub_->record(), m, handler);
  }
  T_SRV_PROJECT project() { return TsrvProjectLookup("plant"); }
  T_SRV_GMD_CLIENT record_of(const char *name) {
    qs::ErrStateGuard keep;
    return TsrvGmdClientLookup(project(), name);
  }

  std::unique_ptr<Endpoint> pub_;
  std::vector<std::unique_ptr<Endpoint>> receivers_;
};

// The answer rule: two receivers, each acknowledging, failing (disconnect mode gmd_failure),
// or counting as acknowledged (gmd_success), in a given order.
TEST_F(SrvGmdTest, ThePublisherIsAnsweredByDeliveryMode) {
  enum Event { kAck1, kAck2, kFail1, kFail2, kSuccessExit1 };
  struct Case {
    const char *what;
    T_INT4 mode;
    std::vector<Event> events;
    std::vector<Answers> after;  // the publisher's answers after each event
  };
  const Case cases[] = {
      {"some: a failure, then a success", T_IPC_DELIVERY_SOME, {kFail1, kAck2}, {{"nack 7 /r1 520"}, {"ack 7"}}},
      {"some: the first success ends it", T_IPC_DELIVERY_SOME, {kAck1, kAck2}, {{"ack 7"}, {}}},
      {"all: both acknowledge", T_IPC_DELIVERY_ALL, {kAck1, kAck2}, {{}, {"ack 7"}}},
      {"all: a failure at once, the ack after the last", T_IPC_DELIVERY_ALL, {kFail1, kAck2},
       {{"nack 7 /r1 520"}, {"ack 7"}}},
      {"all: both fail", T_IPC_DELIVERY_ALL, {kFail2, kFail1}, {{"nack 7 /r2 520"}, {"nack 7 /r1 520"}}},
      {"all: gmd_success counts as acknowledged", T_IPC_DELIVERY_ALL, {kSuccessExit1, kAck2}, {{}, {"ack 7"}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    receivers_.clear();
    const bool success_exit = k.events[0] == kSuccessExit1;
    Endpoint &r1 = receiver("/r1", success_exit ? 2 : 0);
    Endpoint &r2 = receiver("/r2");
    publish(7, k.mode);
    EXPECT_EQ(r1.data(), Data{"7"});
    EXPECT_EQ(r2.data(), Data{"7"});
    for (size_t i = 0; i < k.events.size(); ++i) {
      switch (k.events[i]) {
        case kAck1: ack(r1, 7); break;
        case kAck2: ack(r2, 7); break;
        case kFail1:
        case kSuccessExit1: r1.leave(); break;
        case kFail2: r2.leave(); break;
      }
      EXPECT_EQ(pub_->answers(), k.after[i]) << "after event " << i;
    }
    // Nothing is left pending.
    EXPECT_EQ(pub_->record()->send_acks->next, pub_->record()->send_acks);
  }
}

TEST_F(SrvGmdTest, RoutingAnswersDuplicatesAndMessagesNobodyOwes) {
  Endpoint &r1 = receiver("/r1");
  publish(3);
  // A copy sent again while the first is pending is dropped without an answer.
  publish(3);
  EXPECT_EQ(r1.data(), Data{"3"});
  EXPECT_EQ(pub_->answers(), Answers{});
  // An acknowledgement for another publisher or number changes nothing.
  ack(r1, 4);
  EXPECT_EQ(pub_->answers(), Answers{});
  ack(r1, 3);
  EXPECT_EQ(pub_->answers(), Answers{"ack 3"});
  // Nobody receives the subject: answered at once by zero_recv_gmd_failure.
  publish(5, T_IPC_DELIVERY_ALL, "/nobody");
  EXPECT_EQ(pub_->answers(), Answers{"nack 5 N/A 521"});
  ASSERT_TRUE(TutOptionSetBool(TsrvZeroRecvGmdFailure, T_FALSE));
  publish(6, T_IPC_DELIVERY_SOME, "/nobody");
  EXPECT_EQ(pub_->answers(), Answers{"ack 6"});
}

// A copy is the same message only while a message of its number is pending from the same
// publisher: once answered, deleted, or gone with its publisher, the number routes again.
TEST_F(SrvGmdTest, ACopyIsDroppedExactlyWhileItsNumberIsPending) {
  Endpoint &r1 = receiver("/r1");
  publish(3);
  publish(4);
  publish(3);
  publish(4);
  EXPECT_EQ(r1.data(), (Data{"3", "4"}));
  ack(r1, 3);
  EXPECT_EQ(pub_->answers(), Answers{"ack 3"});
  publish(3);
  publish(4);
  EXPECT_EQ(r1.data(), Data{"3"});
  request(T_MT_GMD_DELETE, 4, TsrvCbClientGmdDelete);
  publish(4);
  publish(3);
  EXPECT_EQ(r1.data(), Data{"4"});
  ack(r1, 3);
  ack(r1, 4);
  EXPECT_EQ(pub_->answers(), (Answers{"ack 3", "ack 4"}));
  // Pending messages of a publisher that goes do not hold back one that comes after it.
  publish(7);
  EXPECT_EQ(r1.data(), Data{"7"});
  pub_->leave();
  pub_ = std::make_unique<Endpoint>("/_pub", "plant", 0, std::vector<const char *>{"/_pub"});
  publish(7);
  EXPECT_EQ(r1.data(), Data{"7"});
  ack(r1, 7);
  EXPECT_EQ(pub_->answers(), Answers{"ack 7"});
}

TEST_F(SrvGmdTest, StatusAndDeleteOfAPendingMessage) {
  Endpoint &r1 = receiver("/r1");
  Endpoint &r2 = receiver("/r2", 1);
  Endpoint &r3 = receiver("/r3");
  publish(9);
  ack(r1, 9);
  r3.leave();
  EXPECT_EQ(pub_->answers(), Answers{"nack 9 /r3 520"});
  request(T_MT_GMD_STATUS_CALL, 9, TsrvCbClientGmdStatusCall);
  std::vector<T_IPC_MSG> &got = pub_->receive();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]->type, T_MT_GMD_STATUS_RESULT);
  T_INT4 seq = 0;
  T_STR *names[3] = {nullptr, nullptr, nullptr};
  T_INT4 counts[3] = {0, 0, 0};
  TipcMsgSetCurrent(got[0], 0);
  ASSERT_TRUE(TipcMsgNextInt4(got[0], &seq));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TipcMsgNextStrArray(got[0], &names[i], &counts[i]));
  EXPECT_EQ(seq, 9);
  ASSERT_EQ(counts[0], 1);
  EXPECT_STREQ(names[0][0], "/r1");
  ASSERT_EQ(counts[1], 1);
  EXPECT_STREQ(names[1][0], "/r3");
  ASSERT_EQ(counts[2], 1);
  EXPECT_STREQ(names[2][0], "/r2");
  // An unknown number gets no reply.
  request(T_MT_GMD_STATUS_CALL, 10, TsrvCbClientGmdStatusCall);
  EXPECT_TRUE(pub_->receive().empty());
  // Deleted while a warm receiver owes it: never answered.
  r2.leave();
  request(T_MT_GMD_DELETE, 9, TsrvCbClientGmdDelete);
  ASSERT_NE(record_of("/r2"), nullptr);
  EXPECT_EQ(qs::srv::gmd::pending_count(record_of("/r2")), 0);
  Endpoint &back = receiver("/r2", 1);
  EXPECT_EQ(back.data(), Data{});
  ack(back, 9);
  EXPECT_EQ(pub_->answers(), Answers{});
}

// A warm receiver keeps its subjects and what it owes; coming back, it is resent everything it
// owes, oldest first, once per pass.
TEST_F(SrvGmdTest, AWarmReceiverIsResentWhatItOwesWhenItComesBack) {
  Endpoint *r1 = &receiver("/r1", 1);
  publish(1);
  EXPECT_EQ(r1->data(), Data{"1"});
  r1->leave();
  T_SRV_WACL wacl = TsrvWaclLookup("/r1");
  ASSERT_NE(wacl, nullptr);
  T_SRV_SUBJECT g = TsrvSubjectLookup(project(), "/g");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(qs::srv::ary_contains(g->wc_wacl_table, wacl));
  EXPECT_EQ(record_of("/r1")->warm, 1);
  EXPECT_EQ(qs::srv::check_subjects(project()), "");
  publish(2);
  publish(3);
  EXPECT_EQ(pub_->answers(), Answers{});
  // Back within the timeout in the same project: no failure, the warm client is gone.
  r1 = &receiver("/r1", 1);
  EXPECT_EQ(r1->data(), (Data{"1r", "2r", "3r"}));
  {
    qs::ErrStateGuard keep;
    EXPECT_EQ(TsrvWaclLookup("/r1"), nullptr);
  }
  EXPECT_EQ(record_of("/r1")->warm, 0);
  EXPECT_EQ(pub_->answers(), Answers{});
  // A second resubscription in the same pass resends nothing; in the next pass, it does again.
  T_SRV_GMD_CLIENT rec = record_of("/r1");
  TsrvGmdClientSubjectSetSubscribe(rec, g, T_TRUE, T_TRUE);
  EXPECT_EQ(r1->data(), Data{});
  qs::srv::gmd::mark_resend();
  TsrvGmdClientSubjectSetSubscribe(rec, g, T_TRUE, T_TRUE);
  EXPECT_EQ(r1->data(), (Data{"1r", "2r", "3r"}));
  for (T_INT4 seq : {1, 2, 3}) ack(*r1, seq);
  EXPECT_EQ(pub_->answers(), (Answers{"ack 1", "ack 2", "ack 3"}));
  EXPECT_EQ(qs::srv::check_subjects(project()), "");
}

TEST_F(SrvGmdTest, WarmClientsExpireOnePerPassAfterTheReconnectTimeout) {
  ASSERT_TRUE(TutOptionSetNum(srvClientReconnectTimeout, 10.0));
  Endpoint &a = receiver("/a", 1, {"/only_a"});
  Endpoint &b = receiver("/b", 1, {"/g"});
  Endpoint &c = receiver("/c", 0, {"/g"});
  publish(1, T_IPC_DELIVERY_ALL, "/only_a");
  publish(2);
  a.leave();
  b.leave();
  EXPECT_DOUBLE_EQ(qs::srv::gmd::wait(), 10.0);
  // Exactly the timeout is not yet over.
  set_now(1000010);
  EXPECT_FALSE(qs::srv::gmd::expire_warm_client());
  EXPECT_DOUBLE_EQ(qs::srv::gmd::wait(), 0.0);
  set_now(1000011);
  EXPECT_TRUE(qs::srv::gmd::expire_warm_client());
  EXPECT_EQ(pub_->answers(), Answers{"nack 1 /a 519"});
  // A subject only the expired warm client kept goes with it.
  EXPECT_EQ(TsrvSubjectLookup(project(), "/only_a"), nullptr);
  EXPECT_EQ(T_GPA_COUNT(TsrvWaclTable), 1);
  EXPECT_TRUE(qs::srv::gmd::expire_warm_client());
  EXPECT_EQ(pub_->answers(), Answers{"nack 2 /b 519"});
  EXPECT_FALSE(qs::srv::gmd::expire_warm_client());
  // The subject that another client receives stays.
  ASSERT_NE(TsrvSubjectLookup(project(), "/g"), nullptr);
  ack(c, 2);
  EXPECT_EQ(pub_->answers(), Answers{"ack 2"});
  EXPECT_EQ(qs::srv::check_subjects(project()), "");
}

TEST_F(SrvGmdTest, AWarmClientWithoutTimeoutStaysAndOneBackInAnotherProjectExpires) {
  ASSERT_TRUE(TutOptionSetNum(srvClientReconnectTimeout, 0.0));
  ASSERT_TRUE(TutOptionSetNum(srvGmdPublishTimeout, 0.0));
  Endpoint *a = &receiver("/a", 1);
  publish(1);
  a->leave();
  set_now(2000000);
  EXPECT_FALSE(qs::srv::gmd::expire_warm_client());
  EXPECT_LT(qs::srv::gmd::wait(), 0.0);
  ASSERT_NE(TsrvWaclLookup("/a"), nullptr);
  // Back in another project: the warm client's messages fail at once.
  a = &receiver("/a", 1, {"/g"}, "elsewhere");
  EXPECT_EQ(pub_->answers(), Answers{"nack 1 /a 519"});
  qs::ErrStateGuard keep;
  EXPECT_EQ(TsrvWaclLookup("/a"), nullptr);
  EXPECT_EQ(a->data(), Data{});
}

TEST_F(SrvGmdTest, ASubjectWithoutGuaranteedPublishingForTheTimeoutLosesItsReceivers) {
  ASSERT_TRUE(TutOptionSetNum(srvGmdPublishTimeout, 5.0));
  Endpoint &r1 = receiver("/r1", 0, {"/g"});
  Endpoint &r2 = receiver("/r2", 0, {"/g", "/h"});
  publish(1, T_IPC_DELIVERY_ALL, "/h");
  publish(2);
  T_SRV_SUBJECT g = TsrvSubjectLookup(project(), "/g");
  ASSERT_NE(g->gmd_recv_table, nullptr);
  EXPECT_DOUBLE_EQ(qs::srv::gmd::wait(), 5.0);
  set_now(1000004);
  publish(3, T_IPC_DELIVERY_ALL, "/h");
  set_now(1000006);
  qs::srv::gmd::expire_publish_subjects();
  // /g went: r1 received nothing else, so what it owed fails; r2 keeps its record for /h.
  EXPECT_EQ(g->gmd_recv_table, nullptr);
  EXPECT_EQ(pub_->answers(), Answers{"nack 2 /r1 519"});
  EXPECT_EQ(record_of("/r1"), nullptr);
  ASSERT_NE(record_of("/r2"), nullptr);
  // The subscribers are still there, and the next message starts again.
  publish(4);
  EXPECT_EQ(r1.data(), (Data{"2", "4"}));
  ack(r1, 4);
  ack(r2, 4);
  EXPECT_EQ(pub_->answers(), Answers{"ack 4"});
}

TEST_F(SrvGmdTest, InitCallsAndInitsThatWaitForOtherServers) {
  Endpoint &r1 = receiver("/r1");
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_INIT_CALL));
  TipcMsgSetDest(m, "_server");
  TipcMsgAppendStr(m, "/g");
  process(pub_->record(), m, TsrvCbClientGmdInitCall);
  std::vector<T_IPC_MSG> &got = pub_->receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, T_MT_GMD_INIT_RESULT);
  // The subscriber is a receiver now.
  ASSERT_NE(record_of("/r1"), nullptr);
  // An init that waits for other servers holds the publisher's message and its init call; a
  // completion routes the one and answers the other.
  T_SRV_SUBJECT g = TsrvSubjectLookup(project(), "/g");
  g->gmd_init_table = TutPtrAryCreate(2);
  T_SRV_CLIENT pub = pub_->record();
  m = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_INIT_CALL));
  TipcMsgSetDest(m, "_server");
  TipcMsgAppendStr(m, "/g");
  process(pub, m, TsrvCbClientGmdInitCall);
  publish(5);
  EXPECT_TRUE(pub->blocked);
  EXPECT_EQ(T_GPA_COUNT(g->gmd_init_table), 2);
  EXPECT_EQ(r1.data(), Data{});
  // The subject stays while an init is under way.
  {
    qs::ErrStateGuard keep;
    EXPECT_FALSE(TsrvSubjectDestroy(g));
  }
  ASSERT_TRUE(srvGmdInitComplete("plant", "/g", "/_pub"));
  EXPECT_FALSE(pub->blocked);
  EXPECT_EQ(g->gmd_init_table, nullptr);
  EXPECT_EQ(r1.data(), Data{"5"});
  got = pub_->receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, T_MT_GMD_INIT_RESULT);
  // A completion for a subject or project that is gone, or for nobody, does nothing.
  EXPECT_TRUE(srvGmdInitComplete("plant", "/gone", "/_pub"));
  EXPECT_TRUE(srvGmdInitComplete("nowhere", "/g", "/_pub"));
  EXPECT_TRUE(srvGmdInitComplete("plant", "/g", "__NONE_"));
  // A client that goes leaves every init table.
  g->gmd_init_table = TutPtrAryCreate(2);
  TutPtrAryAppend(g->gmd_init_table, r1.record(), nullptr);
  TutPtrAryAppend(g->gmd_init_table, r1.record(), nullptr);
  r1.leave();
  EXPECT_EQ(T_GPA_COUNT(g->gmd_init_table), 0);
  EXPECT_TRUE(srvGmdInitComplete("plant", "/g", "/_pub"));
}

TEST_F(SrvGmdTest, LoadBalancingChoosesAmongReceiversByTheirPendingAcknowledgements) {
  Endpoint &a = receiver("/a");
  Endpoint &b = receiver("/b");
  Endpoint &c = receiver("/c");
  Endpoint *all[] = {&a, &b, &c};
  // fifo: nobody owes anything, so three messages go to three receivers.
  std::vector<Endpoint *> chosen;
  for (T_INT4 seq = 1; seq <= 3; ++seq) {
    publish(seq, T_IPC_DELIVERY_ALL, "/g", T_IPC_LB_FIFO);
    for (Endpoint *e : all)
      if (!e->data().empty()) chosen.push_back(e);
    ASSERT_EQ(chosen.size(), static_cast<size_t>(seq));
  }
  EXPECT_NE(chosen[0], chosen[1]);
  EXPECT_NE(chosen[1], chosen[2]);
  EXPECT_NE(chosen[0], chosen[2]);
  // The one that acknowledged is the only one without a pending acknowledgement.
  ack(*chosen[1], 2);
  EXPECT_EQ(pub_->answers(), Answers{"ack 2"});
  publish(4, T_IPC_DELIVERY_ALL, "/g", T_IPC_LB_FIFO);
  EXPECT_EQ(chosen[1]->data(), Data{"4"});
  // Every candidate warm: one is chosen and owes it, nothing is sent until it comes back.
  for (Endpoint *e : all) ack(*e, 1), ack(*e, 3), ack(*e, 4);
  Answers got = pub_->answers();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Answers{"ack 1", "ack 3", "ack 4"}));
  receivers_.clear();
  Endpoint &w = receiver("/w", 1);
  publish(5, T_IPC_DELIVERY_ALL, "/g", T_IPC_LB_ROUND_ROBIN);
  EXPECT_EQ(w.data(), Data{"5"});
  ack(w, 5);
  EXPECT_EQ(pub_->answers(), Answers{"ack 5"});
  w.leave();
  publish(6, T_IPC_DELIVERY_ALL, "/g", T_IPC_LB_ROUND_ROBIN);
  EXPECT_EQ(pub_->answers(), Answers{});
  EXPECT_EQ(qs::srv::gmd::pending_count(record_of("/w")), 1);
  Endpoint &back = receiver("/w", 1);
  EXPECT_EQ(back.data(), Data{"6r"});
}

TEST_F(SrvGmdTest, ALoadBalancedMessageThatCanChooseNobodyIsAnsweredAsWithoutReceivers) {
  // The only receiver lives behind a server too old for load balancing.
  T_SRV_SERVER_STRUCT old_server{};
  old_server.name = const_cast<T_STR>("/_old_srv");
  old_server.protocol_version = 66;
  T_SRV_SUBJECT g = TsrvSubjectCreate(project(), "/g");
  ASSERT_NE(g, nullptr);
  T_SRV_GMD_CLIENT remote = TsrvGmdClientCreate("/far", 0, project(), &old_server, 0);
  ASSERT_TRUE(TsrvGmdClientSubjectSetSubscribe(remote, g, T_TRUE, T_TRUE));
  publish(8, T_IPC_DELIVERY_ALL, "/g", T_IPC_LB_ROUND_ROBIN);
  EXPECT_EQ(pub_->answers(), Answers{"nack 8 N/A 521"});
  EXPECT_EQ(pub_->record()->send_acks->next, pub_->record()->send_acks);
  TsrvGmdClientDestroy(remote, T_ERR_GMD_RECEIVER_EXIT);
  EXPECT_EQ(T_GPA_COUNT(old_server.gmd_recv_table), 0);
  TutPtrAryDestroy(old_server.gmd_recv_table, nullptr, nullptr);
}

TEST_F(SrvGmdTest, ReceiversThatUnsubscribeOrLoseTheirServerFailWhatTheyOwe) {
  ASSERT_TRUE(TutOptionSetNum(srvClientReconnectTimeout, 10.0));
  Endpoint &r1 = receiver("/r1", 0, {"/g", "/h"});
  publish(1);
  // Unsubscribing one of two subjects keeps the record; the last one ends it with 519.
  TsrvSubjectClientSetSubscribe(TsrvSubjectLookup(project(), "/h"), r1.record(), T_FALSE, T_TRUE);
  EXPECT_EQ(pub_->answers(), Answers{});
  ASSERT_NE(record_of("/r1"), nullptr);
  T_SRV_SUBJECT g = TsrvSubjectLookup(project(), "/g");
  TsrvSubjectClientSetSubscribe(g, r1.record(), T_FALSE, T_TRUE);
  EXPECT_EQ(pub_->answers(), Answers{"nack 1 /r1 519"});
  EXPECT_EQ(record_of("/r1"), nullptr);
  // A receiver waiting for its server expires after the reconnect timeout.
  T_SRV_GMD_CLIENT waiting = TsrvGmdClientCreate("/far", 1, project(), nullptr, 1);
  T_SRV_SUBJECT h = TsrvSubjectLookup(project(), "/h");
  if (h == nullptr) h = TsrvSubjectCreate(project(), "/h");
  TsrvGmdClientSubjectSetSubscribe(waiting, h, T_TRUE, T_TRUE);
  publish(2, T_IPC_DELIVERY_ALL, "/h");
  waiting->disconnect_time = TutGetWallTime();
  EXPECT_DOUBLE_EQ(qs::srv::gmd::wait(), 10.0);
  set_now(1000011);
  qs::srv::gmd::expire_receivers();
  EXPECT_EQ(pub_->answers(), Answers{"nack 2 /far 519"});
  EXPECT_EQ(record_of("/far"), nullptr);
}

TEST_F(SrvGmdTest, PrintsOfReceiversSendAcknowledgementsAndWarmClients) {
  Endpoint &r1 = receiver("/r1", 1, {"/g"});
  receiver("/r2");
  publish(4);
  ack(r1, 4);
  {
    srvtest::PrintCapture cap;
    TsrvClientSendAckPrint(reinterpret_cast<T_SRV_CLIENT_SEND_ACK>(pub_->record()->send_acks->next),
                           srvtest::PrintCapture::out);
    EXPECT_NE(cap.text().find("  pending recv acks for this sender:\n    /r2\n"
                              "  clients that have successfully received and ACKed this msg:\n    /r1\n"
                              "  clients where GMD failed for this msg:\n"),
              std::string::npos)
        << cap.text();
  }
  {
    srvtest::PrintCapture cap;
    TsrvGmdClientPrint(record_of("/r2"), srvtest::PrintCapture::out);
    EXPECT_NE(cap.text().find("name = </r2>\nserver =<null>\napp = <plant>\ndisconnect_time = <n/a>\n"
                              "GMD subjects table\n  /g\nNon load balanced subjects table\n"
                              "pending acks received by this client:\n"),
              std::string::npos)
        << cap.text();
  }
  {
    // A status and an error number that do not go together change nothing.
    auto send_ack = reinterpret_cast<T_SRV_CLIENT_SEND_ACK>(pub_->record()->send_acks->next);
    auto pending = static_cast<T_SRV_CLIENT_RECV_ACK>(T_GPA_ITEM(send_ack->recv_ack_table, 0));
    qs::ErrStateGuard keep;
    for (auto [status, err] : {std::pair{1, 520}, std::pair{0, 0}, std::pair{2, 0}}) {
      EXPECT_FALSE(TsrvClientRecvAckDestroy(pending, status, err));
      EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
    }
    EXPECT_EQ(T_GPA_COUNT(send_ack->recv_ack_table), 1);
  }
  r1.leave();
  {
    srvtest::PrintCapture cap;
    TsrvWaclPrint(TsrvWaclLookup("/r1"), srvtest::PrintCapture::out);
    EXPECT_NE(cap.text().find("name = </r1>\napp = <plant>\ndisconnect_time = <"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find(">\nrecv_table\n  /g\n"), std::string::npos) << cap.text();
  }
  {
    srvtest::PrintCapture cap;
    TsrvProjectPrint(project(), srvtest::PrintCapture::out);
    EXPECT_NE(cap.text().find("    wacl_recv_table\n      </r1>\n    gmd_recv_table\n      </r1>\n      </r2>\n"),
              std::string::npos)
        << cap.text();
  }
  // Bad arguments.
  qs::ErrStateGuard keep;
  EXPECT_FALSE(TsrvWaclPrint(nullptr, srvtest::PrintCapture::out));
  EXPECT_EQ(TsrvWaclLookup("/nobody"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_FALSE(TsrvClientRecvAckDestroy(nullptr, 1, 0));
  EXPECT_EQ(TsrvClientSendAckLookupBySeqNum(pub_->record(), 0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
}

}  // namespace
