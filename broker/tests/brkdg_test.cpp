// The broker's subjects in this process with the broker's process kind: the links of a new
// subject (match and peer tables), what destruction refuses, this broker's subscriptions at the
// other brokers with a subscribed wildcard covering the plain subjects it matches, another
// broker's wider subscription replacing its narrower one, the receivers announced to the
// brokers that publish guaranteed messages to a subject, and the receiver records: what other
// brokers report about them (counted only from the broker a receiver lives behind), the end of
// a subject's guaranteed publishing and the resend of what a receiver owes.  Another broker is
// a server record on one end of a socket pair: what the broker tells the group is read there.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "brkkind.h"
#include "gmd/gmd.h"
#include "group/group.h"
#include "qsbroker.h"
#include "srvgroup.h"
#include "srvtest.h"

namespace {

using Names = std::vector<std::string>;

// A direct broker record on one end of a socket pair; what this broker sends it is read there.
struct PeerBroker : srvtest::DirectServer {
  explicit PeerBroker(const char *name) : DirectServer(name) {}

  // The messages of the type sent since the last call, each as its fields joined by blanks.
  Names sent(T_INT4 type) {
    Names out;
    TipcConnFlush(record->conn);
    // The flush wrote whatever there is into the socket pair: a short read finds it.
    TipcConnRead(peer, 0.05);
    while (T_IPC_MSG m = TipcConnMsgNext(peer, 0.0)) {
      T_IPC_MT mt = nullptr;
      T_INT4 num = 0;
      TipcMsgGetType(m, &mt);
      TipcMtGetNum(mt, &num);
      if (num == type) out.push_back(srvtest::fields_text(m));
      TipcMsgDestroy(m);
    }
    return out;
  }
};

Names names_of(T_PTR_ARY list) {
  Names out;
  for (T_INT4 i = 0; list != nullptr && i < T_GPA_COUNT(list); ++i)
    out.emplace_back(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(list, i))->name);
  std::sort(out.begin(), out.end());
  return out;
}

class BrkDgTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    qs::srv::set_kind(qs::brk::broker_kind());
    srvtest::SrvTest::SetUp();
    if (TipcMtLookupByNum(T_MT_SRV_END_OF_INIT) == nullptr) {
      ASSERT_TRUE(TsrvInitMt());
    }
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "/this_broker"));
    TsrvCommandInitForCmd();
  }
  void TearDown() override {
    while (T_GPA_COUNT(TsrvGmdClientTable) > 0)
      TsrvGmdClientDestroy(static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, 0)), T_ERR_GMD_RECEIVER_EXIT);
    while (T_GPA_COUNT(TsrvGmdSubjectPublishTable) > 0) TutPtrAryRemove(TsrvGmdSubjectPublishTable, T_GPA_ITEM(TsrvGmdSubjectPublishTable, 0));
    TsrvServerGroupDestroy(0);
    while (auto a = static_cast<T_SRV_SERVER_SEND_ACK>(TutDqFirst(TsrvServerSendAck))) TsrvServerSendAckDestroy(a);
    srvtest::destroy_project("links");
    srvtest::SrvTest::TearDown();
    qs::srv::set_kind(qs::srv::kServerKind);
  }
  static T_SRV_PROJECT project() {
    T_SRV_PROJECT p = TsrvProjectLookup("links");
    return p != nullptr ? p : TsrvProjectCreate("links");
  }
  static T_SRV_SUBJECT subject(const char *name) {
    T_SRV_PROJECT p = TsrvProjectLookup("links");
    return p != nullptr ? TsrvSubjectLookup(p, name) : nullptr;
  }
  static T_SRV_SUBJECT make(const char *name) { return TsrvSubjectCreate(project(), name); }
  // What the verbose broker printed while `step` ran.
  template <typename F>
  static std::string traced(F step) {
    set_verbose(true);
    qstest::OutputCapture out;
    step();
    set_verbose(false);
    return out.text();
  }
};

TEST_F(BrkDgTest, NewSubjectsLinkWithWhatTheyMatchOnBothSides) {
  T_SRV_SUBJECT b = make("/a/b");
  T_SRV_SUBJECT c = make("/a/c");
  T_SRV_SUBJECT other = make("/z");
  T_SRV_SUBJECT star = make("/a/*");
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(names_of(star->match_table), (Names{"/a/b", "/a/c"}));
  EXPECT_EQ(names_of(b->match_table), Names{"/a/*"});
  EXPECT_EQ(names_of(c->match_table), Names{"/a/*"});
  EXPECT_TRUE(names_of(other->match_table).empty());
  // No peers until another wildcard subject matches: the table is made with the first.
  EXPECT_EQ(star->peer_table, nullptr);
  T_SRV_SUBJECT dots = make("/a/...");
  ASSERT_NE(dots, nullptr);
  EXPECT_EQ(names_of(dots->peer_table), Names{"/a/*"});
  EXPECT_EQ(names_of(star->peer_table), Names{"/a/..."});
  EXPECT_EQ(names_of(dots->match_table), (Names{"/a/b", "/a/c"}));
  // A plain subject made after them links with both.
  T_SRV_SUBJECT d = make("/a/d");
  EXPECT_EQ(names_of(d->match_table), (Names{"/a/*", "/a/..."}));
  EXPECT_EQ(TsrvSubjectCreate(project(), "/a/d"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  // Destroying the wildcards leaves the plain subjects and the peer without links.
  ASSERT_TRUE(TsrvSubjectDestroy(star));
  EXPECT_EQ(names_of(b->match_table), Names{"/a/..."});
  EXPECT_TRUE(names_of(dots->peer_table).empty());
  ASSERT_TRUE(TsrvSubjectDestroy(dots));
  for (T_SRV_SUBJECT s : {b, c, d}) EXPECT_TRUE(names_of(s->match_table).empty()) << s->name;
  EXPECT_EQ(TsrvSubjectLookup(project(), "/a/*"), nullptr);
}

TEST_F(BrkDgTest, DestructionIsRefusedWhileAnythingHoldsTheSubject) {
  // The broker's own subscription (an operator's subscribe).
  T_SRV_SUBJECT kept = make("/kept");
  ASSERT_TRUE(TsrvSubjectServerSetSubscribe(kept, nullptr, nullptr, T_TRUE));
  EXPECT_FALSE(TsrvSubjectDestroy(kept));
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  EXPECT_EQ(subject("/kept"), kept);
  ASSERT_TRUE(TsrvSubjectServerSetSubscribe(kept, nullptr, nullptr, T_FALSE));
  EXPECT_TRUE(TsrvSubjectDestroy(kept));
  // A warm client: a client of disconnect mode 1 that went.
  {
    srvtest::LocalClient warm("/warm", "links", 1, {"/held"});
    ASSERT_NE(warm.record, nullptr);
  }
  T_SRV_SUBJECT held = subject("/held");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(T_GPA_COUNT(held->wacl_recv_table), 1);
  EXPECT_FALSE(TsrvSubjectDestroy(held));
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  EXPECT_TRUE(held->subscribe_flag);
  // The warm client's end releases it.
  T_SRV_WACL wacl = TsrvWaclLookup("/warm");
  ASSERT_NE(wacl, nullptr);
  wacl->expired = T_TRUE;
  TsrvWaclDestroy(wacl);
  EXPECT_EQ(subject("/held"), nullptr);
}

TEST_F(BrkDgTest, ASubscribedWildcardCoversThePlainSubjectsItMatches) {
  PeerBroker beta("/beta");
  ASSERT_NE(beta.record, nullptr);
  const T_INT4 kSub = T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE;
  auto wide = std::make_unique<srvtest::LocalClient>("/wide", "links", 0, std::vector<const char *>{"/a/*"});
  EXPECT_EQ(beta.sent(kSub), Names{"/this_broker links /a/* 1"});
  // A plain subject under it: its client receives it, the group hears nothing.
  std::unique_ptr<srvtest::LocalClient> narrow;
  std::string trace = traced(
      [&] { narrow = std::make_unique<srvtest::LocalClient>("/narrow", "links", 0, std::vector<const char *>{"/a/b"}); });
  EXPECT_TRUE(beta.sent(kSub).empty());
  EXPECT_NE(trace.find("Client </narrow> has started receiving subject </a/b> in project <links>.\n"), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("Creating server subscribe for subject </a/b>.\n"), std::string::npos) << trace;
  EXPECT_TRUE(subject("/a/b")->subscribe_flag);
  // The wildcard's end announces the plain subject it covered.
  trace = traced([&] { wide.reset(); });
  Names sent = beta.sent(kSub);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "/this_broker links /a/* 0"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "/this_broker links /a/b 1"), sent.end());
  EXPECT_NE(trace.find("Creating server subscribe for subject </a/b>, because covering subscribe </a/*> was removed.\n"),
            std::string::npos)
      << trace;
  // The plain subject's own end is announced now.
  narrow.reset();
  sent = beta.sent(kSub);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "/this_broker links /a/b 0"), sent.end());
}

TEST_F(BrkDgTest, AnotherBrokersWiderSubscriptionReplacesItsNarrowerOne) {
  PeerBroker beta("/beta");
  ASSERT_NE(beta.record, nullptr);
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/beta", "links", "/a/b", T_TRUE));
  ASSERT_NE(subject("/a/b"), nullptr);
  std::string trace = traced([] { TsrvServerSubjectSetSubscribe("/beta", "links", "/a/*", T_TRUE); });
  EXPECT_NE(trace.find("Unsubscribing server </beta> from subject </a/b>, because subject </a/*> provides wider "
                       "subscribe coverage.\n"),
            std::string::npos)
      << trace;
  // Nothing else held the plain subject: it went.
  EXPECT_EQ(subject("/a/b"), nullptr);
  EXPECT_EQ(names_of(beta.record->server_subscribe_table), Names{"/a/*"});
  // A plain subject under the broker's wildcard is not entered.
  trace = traced([] { TsrvServerSubjectSetSubscribe("/beta", "links", "/a/c", T_TRUE); });
  EXPECT_NE(trace.find("Server </beta> does not need to subscribe to subject </a/c>,because subject </a/*> provides "
                       "subscribe coverage.\n"),
            std::string::npos)
      << trace;
  EXPECT_EQ(names_of(beta.record->server_subscribe_table), Names{"/a/*"});
  // Ending what it does not hold is warned and changes nothing.
  struct Case {
    const char *project, *subject;
    std::string warning;
  };
  const Case cases[] = {
      {"nowhere", "/a/*",
       "TbrkServerSubjectSetSubscribe: could not find project <nowhere> while attempting to unsubscribe from subject "
       "</a/*>\n"},
      {"links", "/none",
       "TbrkServerSubjectSetSubscribe: could not find subject </none> in project <links> while attempting to "
       "unsubscribe\n"},
  };
  for (const Case &c : cases) {
    qstest::OutputCapture out;
    EXPECT_FALSE(TsrvServerSubjectSetSubscribe("/beta", c.project, c.subject, T_FALSE));
    EXPECT_NE(out.text().find(c.warning), std::string::npos) << out.text();
  }
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/beta", "links", "/a/*", T_FALSE));
  EXPECT_EQ(subject("/a/*"), nullptr);
}

TEST_F(BrkDgTest, AnOperatorSubscriptionOutlastsTheLastClient) {
  for (bool operator_first : {true, false}) {
    SCOPED_TRACE(operator_first);
    {
      if (operator_first) TutCommandParseStr("subscribe links /kept");
      srvtest::LocalClient client("/client", "links", 0, {"/kept"});
      if (!operator_first) TutCommandParseStr("subscribe links /kept");
      ASSERT_NE(subject("/kept"), nullptr);
    }
    T_SRV_SUBJECT kept = subject("/kept");
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->server_subscribe);
    EXPECT_TRUE(kept->subscribe_flag);
    TutCommandParseStr("unsubscribe links /kept");
    EXPECT_FALSE(kept->server_subscribe);
    EXPECT_FALSE(kept->subscribe_flag);
    EXPECT_TRUE(TsrvSubjectDestroy(kept));
  }
}

TEST_F(BrkDgTest, ReceiversAreAnnouncedToTheBrokersThatPublishGuaranteedMessages) {
  PeerBroker beta("/beta");
  ASSERT_NE(beta.record, nullptr);
  T_SRV_SUBJECT star = make("/g/*");
  star->gmd_sender_servers = TutPtrAryCreate(1);
  TutPtrAryAppend(star->gmd_sender_servers, beta.record, nullptr);
  // Kept by the broker itself while the receivers come and go.
  ASSERT_TRUE(TsrvSubjectServerSetSubscribe(star, nullptr, nullptr, T_TRUE));
  beta.sent(0);
  {
    srvtest::LocalClient gone("/gone", "links", 2, {"/g/one"});
    EXPECT_EQ(beta.sent(T_MT_SRV_GMD_INIT_ADD_RESULT), Names{"links /g/* /gone 2"});
  }
  EXPECT_EQ(beta.sent(T_MT_SRV_GMD_INIT_DELETE_RESULT), Names{"/g/* /gone 520"});
  {
    srvtest::LocalClient warm("/warm", "links", 1, {"/g/two"});
    EXPECT_EQ(beta.sent(T_MT_SRV_GMD_INIT_ADD_RESULT), Names{"links /g/* /warm 1"});
  }
  // Gone warm: nothing yet; its expiry tells the publisher with the receiver timeout.
  EXPECT_TRUE(beta.sent(T_MT_SRV_GMD_INIT_DELETE_RESULT).empty());
  T_SRV_WACL wacl = TsrvWaclLookup("/warm");
  ASSERT_NE(wacl, nullptr);
  wacl->expired = T_TRUE;
  TsrvWaclDestroy(wacl);
  EXPECT_EQ(beta.sent(T_MT_SRV_GMD_INIT_DELETE_RESULT), Names{"/g/* /warm 519"});
  // No receiver: nothing to tell; no subject: error 3.
  for (auto change : {TbrkGmdSubjectClientAdd, TbrkGmdSubjectClientDelete}) {
    TutErrNumSet(0);
    EXPECT_FALSE(change(nullptr, nullptr, star));
    EXPECT_EQ(TutErrNumGet(), 0);
    EXPECT_FALSE(change(nullptr, nullptr, nullptr));
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  }
  EXPECT_TRUE(beta.sent(T_MT_SRV_GMD_INIT_ADD_RESULT).empty());
  ASSERT_TRUE(TsrvSubjectServerSetSubscribe(star, nullptr, nullptr, T_FALSE));
}

// ---- receiver records and what other brokers report about them ----

// A receiver record behind a broker (NULL: a local one) listing the subjects, made as another
// broker's report makes it.
T_SRV_GMD_CLIENT receiver(const char *name, T_INT4 mode, T_SRV_SERVER behind, std::vector<T_SRV_SUBJECT> subjects) {
  T_SRV_GMD_CLIENT record = TsrvGmdClientCreate(name, mode, subjects.front()->app, behind, 0);
  for (T_SRV_SUBJECT s : subjects) TsrvGmdClientSubjectSetSubscribe(record, s, T_TRUE, T_TRUE);
  return record;
}

// The publisher's guaranteed message `seq` on the subject, which each of the records owes an
// acknowledgement for.
void owe(srvtest::LocalClient &publisher, T_INT4 seq, const char *dest, std::vector<T_SRV_GMD_CLIENT> records) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
  TipcMsgSetDest(m, dest);
  TipcMsgSetSender(m, publisher.record->name);
  TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
  m->seq_num = seq;
  TipcMsgAppendStr(m, "owed");
  T_SRV_CLIENT_SEND_ACK send_ack = TsrvClientSendAckCreate(m, publisher.record);
  TipcMsgDestroy(m);
  for (T_SRV_GMD_CLIENT r : records) qs::srv::gmd::recv_ack_add(send_ack, r);
}

// What reached the client since the last call: "ack <seq>", "nack <seq> <receiver> <error>",
// other messages as "<type> <seq>" with "r" for a resend.
Names answers(T_IPC_CONN conn, T_IPC_CONN peer) {
  Names out;
  // The answers are read here, not taken by the library's own guaranteed delivery.
  peer->auto_gmd = T_FALSE;
  TipcConnFlush(conn);
  TipcConnRead(peer, 0.05);
  while (T_IPC_MSG m = TipcConnMsgNext(peer, 0.0)) {
    T_INT4 seq = 0, err = 0;
    T_STR who = nullptr;
    TipcMsgSetCurrent(m, 0);
    if (m->type == T_MT_GMD_ACK && TipcMsgNextInt4(m, &seq))
      out.push_back("ack " + std::to_string(seq));
    else if (m->type == T_MT_GMD_NACK && TipcMsgNextInt4(m, &seq) && TipcMsgNextStr(m, &who) && TipcMsgNextInt4(m, &err))
      out.push_back("nack " + std::to_string(seq) + " " + who + " " + std::to_string(err));
    else if (m->type == T_MT_INFO)
      out.push_back("info " + std::to_string(m->seq_num) + (m->resend_mode ? "r" : ""));
    TipcMsgDestroy(m);
  }
  return out;
}

// A message of another broker for this one: sender broker, sender, destination, a server
// sequence number of its own and fields.
template <typename Fill>
void from_broker(void (*handler)(T_PTR, T_CB_DATA, T_PTR), T_INT4 type, const char *sender_server, const char *sender,
                 const char *dest, Fill fill) {
  static T_INT4 seq = 0;
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
  TipcMsgSetDest(m, dest);
  TipcMsgSetSender(m, sender);
  TipcMsgSetSenderServer(m, sender_server);
  static char self[] = "/this_broker";
  TipcMsgSetDestServer(m, self, T_TRUE);
  m->server_seq_num = ++seq;
  fill(m);
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, m};
  handler(nullptr, reinterpret_cast<T_CB_DATA>(&data), nullptr);
  TipcMsgDestroy(m);
}

bool ary_contains_subject(T_SRV_SUBJECT subject) { return qs::srv::ary_contains(TsrvGmdSubjectPublishTable, subject); }

Names subjects_of(const char *name) {
  T_SRV_GMD_CLIENT record = TbrkGmdClientLookup(name);
  if (record == nullptr) return {"gone"};
  return names_of(record->subject_table);
}

TEST_F(BrkDgTest, AReceiversAcknowledgementCountsOnlyFromItsBroker) {
  PeerBroker beta("/beta"), gamma("/gamma");
  srvtest::LocalClient publisher("/pub", "links", 0, {"/pub"});
  T_SRV_SUBJECT a = make("/g/a");
  T_SRV_GMD_CLIENT rcv = receiver("/rcv", 0, beta.record, {a});
  owe(publisher, 7, "/g/a", {rcv});
  answers(publisher.record->conn, publisher.peer);
  struct Case {
    const char *what, *sender_server, *sender;
    bool with_number;
    std::string text;
    Names answers;
  };
  const Case cases[] = {
      {"from a broker the receiver does not live behind", "/gamma", "/rcv", true,
       "TbrkCbServerGmdAck: gmd client </rcv> does not live behind server </gamma>: report ignored.\n", {}},
      {"from an unknown broker", "/nowhere", "/rcv", true, "TbrkCbServerGmdAck: could not lookup server /nowhere", {}},
      {"for an unknown receiver", "/beta", "/nobody", true,
       "TbrkCbServerGmdAck: Could not find gmd client for sender /nobody.\n", {}},
      {"without its number", "/beta", "/rcv", false, "TbrkCbServerGmdAck: could not parse message.\n", {}},
      {"from the receiver's broker", "/beta", "/rcv", true, "", {"ack 7"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = traced([&] {
      from_broker(TbrkCbServerGmdAck, T_MT_GMD_ACK, c.sender_server, c.sender, "/pub", [&](T_IPC_MSG m) {
        if (c.with_number) TipcMsgAppendInt4(m, 7);
      });
    });
    if (!c.text.empty()) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    EXPECT_EQ(answers(publisher.record->conn, publisher.peer), c.answers);
    EXPECT_EQ(qs::srv::gmd::pending_count(rcv), c.answers.empty() ? 1 : 0);
  }
}

TEST_F(BrkDgTest, AReceiversEndCountsOnlyFromItsBroker) {
  PeerBroker beta("/beta"), gamma("/gamma");
  srvtest::LocalClient publisher("/pub", "links", 0, {"/pub"});
  T_SRV_SUBJECT a = make("/g/a");
  T_SRV_SUBJECT b = make("/g/b");
  T_SRV_GMD_CLIENT rcv = receiver("/rcv", 0, beta.record, {a, b});
  owe(publisher, 8, "/g/b", {rcv});
  answers(publisher.record->conn, publisher.peer);
  struct Case {
    const char *what, *sender_server, *subject, *receiver;
    bool with_error;
    std::string text;
    Names subjects_left, answers;
  };
  const Case cases[] = {
      {"from a broker the receiver does not live behind", "/gamma", "/g/a", "/rcv", true,
       "TbrkCbServerGmdSrvInitDeleteResult: gmd client </rcv> does not live behind server </gamma>: report ignored.\n",
       {"/g/a", "/g/b"}, {}},
      {"of an unknown receiver", "/beta", "/g/a", "/nobody", true,
       "TbrkCbServerGmdSrvInitDeleteResult: can't find gmd_client </nobody>. not removing any gmd clients.\n",
       {"/g/a", "/g/b"}, {}},
      {"on an unknown subject", "/beta", "/g/none", "/rcv", true,
       "TbrkCbServerGmdSrvInitDeleteResult: can't find subject </g/none>. not removing subject from gmd client "
       "</rcv>\n",
       {"/g/a", "/g/b"}, {}},
      {"without its error", "/beta", "/g/a", "/rcv", false,
       "TbrkCbServerGmdSrvInitDeleteResult: could not parse GMD_SRV_INIT_DELETE_RESULT msg.\n", {"/g/a", "/g/b"}, {}},
      {"from its broker, one of two subjects", "/beta", "/g/a", "/rcv", true,
       "Gmd client </rcv> on server </beta> removing subject </g/a>\n", {"/g/b"}, {}},
      // The last subject: the record ends, what it owed failed with the reported error.
      {"from its broker, its last subject", "/beta", "/g/b", "/rcv", true, "Removing gmd client </rcv> on server </beta>\n",
       {"gone"}, {"nack 8 /rcv 520"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = traced([&] {
      from_broker(TbrkCbServerGmdSrvInitDeleteResult, T_MT_SRV_GMD_INIT_DELETE_RESULT, c.sender_server, c.sender_server,
                  "_server", [&](T_IPC_MSG m) {
                    TipcMsgAppendStr(m, c.subject);
                    TipcMsgAppendStr(m, c.receiver);
                    if (c.with_error) TipcMsgAppendInt4(m, T_ERR_GMD_RECEIVER_EXIT);
                  });
    });
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(subjects_of("/rcv"), c.subjects_left);
    EXPECT_EQ(answers(publisher.record->conn, publisher.peer), c.answers);
  }
}

TEST_F(BrkDgTest, TheEndOfPublishingTellsTheSubscribingBrokersOnceAndFailsTheReceivers) {
  PeerBroker beta("/beta"), gamma("/gamma");
  srvtest::LocalClient publisher("/pub", "links", 0, {"/pub"});
  // beta subscribes the subject, gamma two wildcards that match it.
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/beta", "links", "/p/a", T_TRUE));
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/gamma", "links", "/p/*", T_TRUE));
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/gamma", "links", "/p/...", T_TRUE));
  T_SRV_SUBJECT a = subject("/p/a");
  T_SRV_SUBJECT other = make("/q");
  // A receiver of that subject only, one in disconnect mode gmd_success, one of another subject too.
  T_SRV_GMD_CLIENT only = receiver("/only", 0, beta.record, {a});
  T_SRV_GMD_CLIENT success = receiver("/success", 2, beta.record, {a});
  receiver("/both", 0, nullptr, {a, other});
  owe(publisher, 3, "/p/a", {only});
  owe(publisher, 4, "/p/a", {success});
  ASSERT_TRUE(ary_contains_subject(a));
  beta.sent(0);
  gamma.sent(0);
  answers(publisher.record->conn, publisher.peer);
  // The main loop's timeout calls the server's function, which hands over to the broker's.
  ASSERT_TRUE(TsrvGmdPublishSubjectDestroy(a));
  EXPECT_EQ(beta.sent(T_MT_SRV_GMD_DELETE_INIT), Names{"links /p/a"});
  EXPECT_EQ(gamma.sent(T_MT_SRV_GMD_DELETE_INIT), Names{"links /p/a"});
  EXPECT_EQ(answers(publisher.record->conn, publisher.peer), (Names{"ack 4", "nack 3 /only 519"}));
  EXPECT_EQ(subjects_of("/only"), Names{"gone"});
  EXPECT_EQ(subjects_of("/success"), Names{"gone"});
  EXPECT_EQ(subjects_of("/both"), Names{"/q"});
  // beta's subscription keeps the subject, which publishes no more.
  ASSERT_EQ(subject("/p/a"), a);
  EXPECT_EQ(a->gmd_recv_table, nullptr);
  EXPECT_FALSE(ary_contains_subject(a));
  // Nothing keeps the other subject once its last receiver lost it.
  ASSERT_TRUE(TsrvGmdPublishSubjectDestroy(other));
  EXPECT_EQ(subjects_of("/both"), Names{"gone"});
  EXPECT_EQ(subject("/q"), nullptr);
}

TEST_F(BrkDgTest, AResendNumbersEachCopyFromTheServersCounter) {
  PeerBroker beta("/beta");
  srvtest::LocalClient publisher("/pub", "links", 0, {"/pub"});
  srvtest::LocalClient local("/local", "links", 0, {"/r"});
  T_SRV_SUBJECT r = subject("/r");
  T_SRV_GMD_CLIENT remote = receiver("/remote", 0, beta.record, {r});
  T_SRV_GMD_CLIENT here = receiver("/local", 0, nullptr, {r});
  for (T_INT4 seq : {5, 6}) owe(publisher, seq, "/r", {remote, here});
  answers(local.record->conn, local.peer);
  beta.sent(0);
  // The counter wraps over 0, which is never given.
  TsrvServerHsn = -2;
  ASSERT_TRUE(TbrkServerClientMsgResend(remote));
  beta.peer->auto_gmd = T_FALSE;
  TipcConnFlush(beta.record->conn);
  TipcConnRead(beta.peer, 0.05);
  std::vector<std::string> copies;
  while (T_IPC_MSG m = TipcConnMsgNext(beta.peer, 0.0)) {
    if (m->type == T_MT_INFO) {
      std::string to;
      for (T_INT4 i = 0; i < m->num_dest_servers; ++i) to += m->dest_server_list[i];
      for (T_INT4 i = 0; i < m->num_dest_clients; ++i) to += std::string(" ") + m->dest_client_list[i];
      copies.push_back(std::to_string(m->seq_num) + " " + std::to_string(m->server_seq_num) + (m->resend_mode ? " r " : " ") +
                       (m->app != nullptr ? m->app : "") + " " + to);
    }
    TipcMsgDestroy(m);
  }
  EXPECT_EQ(copies, (Names{"5 -1 r links /beta /remote", "6 1 r links /beta /remote"}));
  EXPECT_EQ(TsrvServerHsn, 1);
  // A local receiver's copies go to its client.
  ASSERT_TRUE(TbrkServerClientMsgResend(here));
  EXPECT_EQ(answers(local.record->conn, local.peer), (Names{"info 5r", "info 6r"}));
  EXPECT_FALSE(TbrkServerClientMsgResend(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(BrkDgTest, ALeavingBrokerGoesFromEverySenderList) {
  PeerBroker beta("/beta"), gamma("/gamma");
  srvtest::LocalClient holder("/holder", "links", 0, {"/l/held"});
  auto senders = [](T_SRV_SUBJECT s, std::vector<T_SRV_SERVER> servers) {
    s->gmd_sender_servers = TutPtrAryCreate(2);
    for (T_SRV_SERVER server : servers) TutPtrAryAppend(s->gmd_sender_servers, server, nullptr);
  };
  senders(make("/l/only"), {beta.record});
  senders(make("/l/shared"), {beta.record, gamma.record});
  senders(subject("/l/held"), {beta.record});
  const std::string out = traced([&] { TsrvServerDestroy(beta.record, T_FALSE); });
  // Nothing else kept the subject it alone published to.
  EXPECT_EQ(subject("/l/only"), nullptr);
  EXPECT_NE(out.find("Destroying subject </l/only> in project <links>.\n"), std::string::npos) << out;
  ASSERT_NE(subject("/l/shared"), nullptr);
  ASSERT_EQ(T_GPA_COUNT(subject("/l/shared")->gmd_sender_servers), 1);
  EXPECT_EQ(T_GPA_ITEM(subject("/l/shared")->gmd_sender_servers, 0), gamma.record);
  // A subject with a receiver stays, without publishers.
  ASSERT_NE(subject("/l/held"), nullptr);
  EXPECT_EQ(subject("/l/held")->gmd_sender_servers, nullptr);
  beta.record = nullptr;
}

TEST_F(BrkDgTest, AReceiverRecordIsMadeOrUpdatedWithASubject) {
  PeerBroker beta("/beta");
  make("/t");
  make("/u");
  struct Case {
    const char *subject;
    T_INT4 mode;
    T_SRV_SERVER behind;
    std::string trace;
    Names subjects;
  };
  const Case cases[] = {
      {"/t", 0, nullptr, "Gmd client </x> from server <local> created with subject </t>\n", {"/t"}},
      {"/u", 2, beta.record, "Gmd client </x> updated with server </beta> and subject </u>\n", {"/t", "/u"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string out =
        traced([&] { ASSERT_NE(TbrkGmdClientCreate("/x", c.mode, subject(c.subject), project(), c.behind), nullptr); });
    EXPECT_NE(out.find(c.trace), std::string::npos) << out;
    T_SRV_GMD_CLIENT record = TbrkGmdClientLookup("/x");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->disconnect_mode, c.mode);
    EXPECT_EQ(record->server, c.behind);
    EXPECT_EQ(names_of(record->subject_table), c.subjects);
  }
}

TEST_F(BrkDgTest, TheCompletionOfAnInitLetsTheClientThatWaitedReadAgain) {
  PeerBroker beta("/beta");
  srvtest::LocalClient waiter("/waiter", "links", 0, {"/g/a"});
  struct Case {
    const char *what;
    std::vector<const char *> fields;
    T_INT4 pending_after;
    std::string warning;
  };
  const Case cases[] = {
      {"nobody waits", {"links", "/g/a", "__none_"}, 1, ""},
      {"a malformed init", {"links", "/g/a"}, 1, "TbrkCbServerGmdSrvInitResult: could not parse GMD_SRV_INIT msg.\n"},
      {"the client waits", {"links", "/g/a", "/waiter"}, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    waiter.record->gmd_init_pending = 1;
    // An init this broker sent to beta, which beta's answer completes.
    T_IPC_MSG init = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_GMD_INIT));
    for (const char *f : c.fields) TipcMsgAppendStr(init, f);
    init->server_seq_num = qs::srv::next_server_seq_num();
    T_SRV_SERVER_SEND_ACK send_ack = TsrvServerSendAckCreate(init);
    ASSERT_TRUE(TsrvServerRecvAckAdd(beta.record, send_ack));
    qstest::OutputCapture out;
    ASSERT_TRUE(TsrvServerRecvAckDestroy(TsrvServerRecvAckLookup(beta.record, init->server_seq_num)));
    TipcMsgDestroy(init);
    EXPECT_EQ(waiter.record->gmd_init_pending, c.pending_after);
    if (!c.warning.empty()) {
      EXPECT_NE(out.text().find(c.warning), std::string::npos) << out.text();
    }
  }
}

}  // namespace

namespace {

// What the broker keeps of the project's subjects: the server's subscribe table in its order,
// then each subject with its subscription mark, links and receivers.
Names subject_tables() {
  Names out;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i)
    out.push_back(std::string("table ") + static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i))->name);
  T_SRV_PROJECT p = TsrvProjectLookup("links");
  if (p == nullptr) return out;
  Names subjects;
  TutHashTraverse(
      p->dg_table,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        auto s = static_cast<T_SRV_SUBJECT>(value);
        std::string line = std::string(s->name) + (s->subscribe_flag ? " subscribed" : "") + " matches";
        for (const std::string &n : names_of(s->match_table)) line += " " + n;
        line += " peers";
        for (const std::string &n : names_of(s->peer_table)) line += " " + n;
        line += " receivers";
        for (T_INT4 i = 0; i < T_GPA_COUNT(s->recv_table); ++i)
          line += std::string(" ") + static_cast<T_SRV_CLIENT>(T_GPA_ITEM(s->recv_table, i))->name;
        static_cast<Names *>(arg)->push_back(line);
        return nullptr;
      },
      &subjects);
  std::sort(subjects.begin(), subjects.end());
  out.insert(out.end(), subjects.begin(), subjects.end());
  return out;
}

}  // namespace

// A client of thousands of subjects leaves (in slices, as a real departure does): the subject
// tables are what they were before it joined, the subjects another client receives kept with
// their links, and the server's subscribe table moves each of its entries a bounded number of
// times (a removal or a destruction one at a time would shift the rest of the table each time).
TEST_F(BrkDgTest, AClientOfManySubjectsLeavesTheTablesAsTheyWereBeforeItJoined) {
  constexpr int kPlain = 2000;
  constexpr int kCovered = 1000;
  srvtest::LocalClient other("/other", "links", 0, {"/kept", "/many/7", "/w/*"});
  ASSERT_NE(other.record, nullptr);
  const Names before = subject_tables();
  // Plain subjects of its own (one shared with the other client), subjects the other client's
  // wildcard covers, and a wildcard that is the other's peer.
  std::vector<std::string> names;
  for (int i = 0; i < kPlain; ++i) names.push_back("/many/" + std::to_string(i));
  for (int i = 0; i < kCovered; ++i) names.push_back("/w/" + std::to_string(i));
  names.emplace_back("/w/...");
  std::vector<const char *> subjects{"/leaver"};
  for (const std::string &n : names) subjects.push_back(n.c_str());
  srvtest::LocalClient leaver("/leaver", "links", 0, subjects);
  ASSERT_NE(leaver.record, nullptr);
  ASSERT_EQ(TutHashGetSize(leaver.record->recv_table), static_cast<T_INT4>(subjects.size()));
  ASSERT_EQ(names_of(subject("/w/*")->peer_table), Names{"/w/..."});
  EXPECT_EQ(T_GPA_COUNT(subject("/w/*")->match_table), kCovered);

  srvtest::SubscribeTableMoves moves;
  ASSERT_TRUE(moves.watching());
  TsrvClientDestroy(leaver.record);
  for (int pass = 0; qs::srv::clients_leaving() && pass < 100; ++pass) qs::srv::leaving_clients_step();
  moves.stop();
  ASSERT_FALSE(qs::srv::clients_leaving());
  ASSERT_FALSE(srvtest::LocalClient::alive(leaver.record));
  leaver.record = nullptr;
  EXPECT_LE(moves.moved(), 2 * static_cast<int64_t>(subjects.size()));
  EXPECT_EQ(subject_tables(), before);
}

// Another broker gives up thousands of subscriptions at once (its client of many subjects left):
// what is read from its link costs work in proportion to their number.  Its table of subscribed
// subjects moves each entry a bounded number of times and keeps the rest in their order; the
// subjects nobody uses any more go.
TEST_F(BrkDgTest, AnotherBrokerGivingUpManySubscriptionsAtOnceCostsWorkInProportionToTheirNumber) {
  constexpr int kSubjects = 3000;
  PeerBroker beta("/beta");
  ASSERT_NE(beta.record, nullptr);
  T_SRV_SERVER s = beta.record;
  Names kept;
  std::vector<std::string> given_up;
  for (int i = 0; i < kSubjects; ++i) {
    std::string name = "/many/" + std::to_string(i);
    ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/beta", "links", name.c_str(), T_TRUE));
    if (i % 10 == 0)
      kept.push_back(name);
    else
      given_up.push_back(name);
  }
  srvtest::SubscribeTableMoves moves(s->server_subscribe_table);
  ASSERT_TRUE(moves.watching());
  // Sent in slices that the socket pair holds, each read by the broker's turn of the link.
  size_t next = 0;
  EXPECT_TRUE(qstest::wait_until([&] {
    for (int k = 0; k < 200 && next < given_up.size(); ++k, ++next)
      EXPECT_TRUE(srvtest::queue_server_subscribe(beta.peer, "/this_broker", "/beta", "links", given_up[next], false));
    TipcConnFlush(beta.peer);
    TsrvServerReadDf(nullptr, nullptr, s);
    return next == given_up.size() && T_GPA_COUNT(s->server_subscribe_table) == static_cast<T_INT4>(kept.size());
  }));
  moves.stop();
  EXPECT_LE(moves.moved(), 2 * kSubjects);
  Names table;
  for (T_INT4 i = 0; i < T_GPA_COUNT(s->server_subscribe_table); ++i)
    table.emplace_back(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(s->server_subscribe_table, i))->name);
  EXPECT_EQ(table, kept);
  EXPECT_EQ(subject("/many/1"), nullptr) << "given up and unused";
  ASSERT_NE(subject("/many/10"), nullptr);
  EXPECT_TRUE(qs::srv::ary_contains(subject("/many/10")->server_subscribe_table, s));
}
