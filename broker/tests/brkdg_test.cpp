// The broker's subjects in this process with the broker's process kind: the links of a new
// subject (match and peer tables), what destruction refuses, this broker's subscriptions at the
// other brokers with a subscribed wildcard covering the plain subjects it matches, another
// broker's wider subscription replacing its narrower one, and the receivers announced to the
// brokers that publish guaranteed messages to a subject.  Another broker is a server record on
// one end of a socket pair: what the broker tells the group is read there.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "brkkind.h"
#include "group/group.h"
#include "qsbroker.h"
#include "srvtest.h"

namespace {

using Names = std::vector<std::string>;

// A direct broker record on one end of a socket pair; what this broker sends it is read there.
struct PeerBroker {
  explicit PeerBroker(const char *name) {
    qstest::ConnPair pair;
    peer = pair.a;
    T_IPC_CONN conn = pair.b;
    pair.a = pair.b = nullptr;
    T_FREE(conn->unique_subject, "connection peer string");
    conn->unique_subject = TutStrDup(name);
    record = TsrvServerCreateDirect(conn);
    if (record == nullptr) return;
    qs::srv::group::edge_add(TsrvThisVertex, record->vertex, name);
    TsrvServerGroupUpdateFirstHops(T_FALSE);
  }
  ~PeerBroker() {
    if (peer != nullptr) TipcConnDestroy(peer);
  }
  PeerBroker(const PeerBroker &) = delete;
  PeerBroker &operator=(const PeerBroker &) = delete;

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
      if (num == type) {
        std::string text;
        T_INT4 n = 0;
        TipcMsgGetNumFields(m, &n);
        TipcMsgSetCurrent(m, 0);
        for (T_INT4 i = 0; i < n; ++i) {
          T_STR s = nullptr;
          T_INT4 v = 0;
          if (TipcMsgNextStr(m, &s)) {
            text += std::string(i > 0 ? " " : "") + s;
          } else if (TipcMsgNextInt4(m, &v)) {
            text += (i > 0 ? " " : "") + std::to_string(v);
          }
        }
        out.push_back(text);
      }
      TipcMsgDestroy(m);
    }
    return out;
  }

  T_IPC_CONN peer = nullptr;
  T_SRV_SERVER record = nullptr;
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
  ASSERT_TRUE(TsrvSubjectServerSetSubscribe(star, nullptr, nullptr, T_FALSE));
}

}  // namespace
