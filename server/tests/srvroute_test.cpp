// Routing and the handlers of client requests, in one process: each client record sits on one
// end of a connected pair, and the test reads what the server sent from the other end.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../ipc/internal.h"
#include "connpair.h"
#include "gmd/gmd.h"
#include "srvtest.h"

// The refusal by the trust rule names the rule and the option trusted_peers.
#define kUntrusted "Peer is not trusted (trusted: a local-link peer of the server's own user, or an address in trusted_peers)"

namespace {

// A client of the server: the record on the server's end of a connection pair.
class Peer {
 public:
  Peer(T_SRV_PROJECT project, const char *name) : name_(name) {
    record_ = T_SRV_CLIENT_STRUCT{};
    record_.name = name_.data();
    record_.recv_table = qs::srv::name_table();
    record_.conn = pair_.a;
    TipcConnSetAutoFlushSize(pair_.a, -1);
    // The test reads the server's guaranteed-delivery answers (gmd_ack among them) itself.
    pair_.b->auto_gmd = T_FALSE;
    TsrvProjectClientAdd(project, &record_);
  }
  ~Peer() {
    qs::srv::client_unsubscribe_all(&record_);
    if (record_.app != nullptr) TsrvProjectClientRemove(record_.app, &record_);
    TutHashDestroy(record_.recv_table, nullptr, nullptr);
    for (T_IPC_MSG m : got_) TipcMsgDestroy(m);
  }
  T_SRV_CLIENT get() { return &record_; }
  T_IPC_CONN conn() { return pair_.a; }
  // The client's own end.
  T_IPC_CONN far() { return pair_.b; }
  const std::string &name() const { return name_; }
  // Everything the server sent since the last call.
  std::vector<T_IPC_MSG> &receive() {
    for (T_IPC_MSG m : got_) TipcMsgDestroy(m);
    got_.clear();
    TipcConnFlush(pair_.a);
    for (;;) {
      T_IPC_MSG m = TipcConnMsgNext(pair_.b, 0.0);
      if (m == nullptr) break;
      got_.push_back(m);
    }
    return got_;
  }

 private:
  std::string name_;
  qstest::ConnPair pair_;
  T_SRV_CLIENT_STRUCT record_;
  std::vector<T_IPC_MSG> got_;
};

T_IPC_MSG make(T_INT4 type, const char *dest) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
  if (dest != nullptr) TipcMsgSetDest(m, dest);
  return m;
}

std::string str_field(T_IPC_MSG m, int index) {
  T_STR s = nullptr;
  TipcMsgSetCurrent(m, index);
  return TipcMsgNextStr(m, &s) && s != nullptr ? s : "";
}

class SrvRouteTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    TutOptionSet("unique_subject", const_cast<char *>("/_srv_here"));
    project_ = TsrvProjectCreate("plant");
    publisher_ = std::make_unique<Peer>(project_, "/_pub_1");
  }
  void TearDown() override {
    peers_.clear();
    publisher_.reset();
    srvtest::destroy_project("plant");
    srvtest::SrvTest::TearDown();
  }
  Peer &peer(const char *name) {
    peers_[name] = std::make_unique<Peer>(project_, name);
    return *peers_[name];
  }
  void sub(Peer &p, const char *subject, bool on = true, bool lb = true) {
    T_SRV_SUBJECT s = TsrvSubjectLookup(project_, subject);
    if (s == nullptr) s = TsrvSubjectCreate(project_, subject);
    TsrvSubjectClientSetSubscribe(s, p.get(), on ? T_TRUE : T_FALSE, lb ? T_TRUE : T_FALSE);
    ASSERT_EQ(qs::srv::check_subjects(project_), "");
  }
  // Runs the handler on the message as the read loop does when the peer sent it; the message
  // is destroyed.
  void from(Peer &p, T_IPC_MSG m, void (*handler)(T_PTR, T_CB_DATA, T_PTR) = TsrvCbClientRouteMsg) {
    qs::srv::stamp_client_msg(p.get(), m);
    T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, m};
    handler(p.conn(), reinterpret_cast<T_CB_DATA>(&data), p.get());
    TipcMsgDestroy(m);
  }
  void publish(const char *dest, T_INT4 lb_mode = T_IPC_LB_NONE) {
    T_IPC_MSG m = make(T_MT_STRING_DATA, dest);
    TipcMsgAppendStr(m, "payload");
    TipcMsgSetLbMode(m, static_cast<T_IPC_LB_MODE>(lb_mode));
    from(*publisher_, m);
  }
  // The names of the peers that received something, with their counts.
  std::map<std::string, int> deliveries() {
    std::map<std::string, int> out;
    for (auto &[name, p] : peers_) {
      int n = static_cast<int>(p->receive().size());
      if (n > 0) out[name] = n;
    }
    return out;
  }
  // The deliveries of n round-robin publishes to a subject, summed over the publishes.
  std::map<std::string, int> round_robin(const char *dest, int n) {
    std::map<std::string, int> got;
    for (int i = 0; i < n; ++i) {
      publish(dest, T_IPC_LB_ROUND_ROBIN);
      for (auto &[name, count] : deliveries()) got[name] += count;
    }
    return got;
  }

  T_SRV_PROJECT project_ = nullptr;
  std::unique_ptr<Peer> publisher_;
  std::map<std::string, std::unique_ptr<Peer>> peers_;
};

TEST_F(SrvRouteTest, BestEffortReachesEveryMatchingSubscriberOnce) {
  Peer &a = peer("/_a");
  Peer &b = peer("/_b");
  Peer &c = peer("/_c");
  Peer &d = peer("/_d");
  Peer &e = peer("/_e");
  sub(a, "/x/y");
  sub(b, "/x/*");
  sub(c, "/x/...");
  sub(d, "/x/y");
  sub(d, "/x/*");
  sub(e, "/.../z");
  struct Case {
    const char *dest;
    std::map<std::string, int> expected;
  };
  const Case cases[] = {
      {"/x/y", {{"/_a", 1}, {"/_b", 1}, {"/_c", 1}, {"/_d", 1}}},
      {"/X/Y", {{"/_a", 1}, {"/_b", 1}, {"/_c", 1}, {"/_d", 1}}},
      {"/x/q", {{"/_b", 1}, {"/_c", 1}, {"/_d", 1}}},  // no subject of its own
      {"/x/y/z", {{"/_c", 1}, {"/_e", 1}}},
      {"/x/*", {{"/_a", 1}, {"/_b", 1}, {"/_c", 1}, {"/_d", 1}, {"/_e", 1}}},
      {"/nobody", {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.dest);
    publish(k.dest);
    EXPECT_EQ(deliveries(), k.expected);
  }
  // Routing creates no subject for a destination nobody receives.
  EXPECT_EQ(TsrvSubjectLookup(project_, "/nobody"), nullptr);
  EXPECT_EQ(TsrvSubjectLookup(project_, "/x/q"), nullptr);
  // Unsubscribing stops delivery.
  sub(b, "/x/*", false);
  sub(d, "/x/*", false);
  publish("/x/q");
  EXPECT_EQ(deliveries(), (std::map<std::string, int>{{"/_c", 1}}));
}

// Random subscriptions of a few peers and random destinations without a subject record: each
// peer receives a message exactly when one of its subjects matches the destination (for a plain
// destination, a wildcard subject or its own name), whatever the index offers and skips.
TEST_F(SrvRouteTest, ADestinationWithoutSubjectReachesExactlyThePeersWithAMatchingSubject) {
  const char *const parts[] = {"a", "B", "ab", "*", "a*", "*b", "**", "...", "b", "x", "y", "ya"};
  std::mt19937 rng(46012);
  auto name = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) s += (rng() % 10 == 0 ? "//" : "/") + std::string(parts[rng() % std::size(parts)]);
    return s.empty() ? std::string("/") : s;
  };
  std::map<std::string, std::vector<std::string>> subscribed;
  for (const char *who : {"/_a", "/_b", "/_c", "/_d"}) {
    Peer &p = peer(who);
    for (int i = 0; i < 12; ++i) {
      const std::string subject = name();
      sub(p, subject.c_str());
      subscribed[who].push_back(subject);
    }
  }
  int tried = 0, reached = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string dest = name();
    if (TsrvSubjectLookup(project_, dest.c_str()) != nullptr) continue;
    const bool wild = qs::srv::subject_has_wildcard(dest.c_str());
    std::map<std::string, int> expected;
    for (const auto &[who, subjects] : subscribed)
      for (const std::string &subject : subjects) {
        T_BOOL match = T_FALSE;
        if (wild || qs::srv::subject_has_wildcard(subject.c_str()))
          TipcSubjectMatch(subject.c_str(), dest.c_str(), &match);
        if (match) expected[who] = 1;
      }
    publish(dest.c_str());
    ASSERT_EQ(deliveries(), expected) << dest;
    tried += static_cast<int>(subscribed.size());
    reached += static_cast<int>(expected.size());
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(reached, tried / 10);
  EXPECT_LT(reached, tried - tried / 10);
}

// Thousands of one peer's wildcard subjects that all match a wildcard destination: once the
// peer is a receiver, the rest can add nobody and are not matched; a second peer behind one of
// them still receives.
TEST_F(SrvRouteTest, SubjectsThatCanAddNoReceiverAreNotMatched) {
  Peer &many = peer("/_many");
  Peer &one = peer("/_one");
  constexpr int kSubjects = 3000;
  for (int i = 0; i < kSubjects; ++i) {
    const std::string subject = "/.../x" + std::to_string(i);
    TsrvSubjectClientSetSubscribe(TsrvSubjectCreate(project_, subject.c_str()), many.get(), T_TRUE, T_TRUE);
  }
  // (The full check of the links is quadratic: not after each of these.)
  TsrvSubjectClientSetSubscribe(TsrvSubjectLookup(project_, "/.../x2999"), one.get(), T_TRUE, T_TRUE);
  const uint64_t before = qs::ipc::subject_match_steps();
  publish("/q/.../*");
  EXPECT_LE(qs::ipc::subject_match_steps() - before, 200u);
  EXPECT_EQ(deliveries(), (std::map<std::string, int>{{"/_many", 1}, {"/_one", 1}}));
}

TEST_F(SrvRouteTest, SenderAndSenderServerAreThePublishersWhateverItWrote) {
  Peer &a = peer("/_a");
  sub(a, "/x");
  T_IPC_MSG m = make(T_MT_STRING_DATA, "/x");
  TipcMsgAppendStr(m, "hi");
  TipcMsgSetSender(m, "/_someone_else");
  TipcMsgSetSenderServer(m, "/_other_server");
  from(*publisher_, m);
  std::vector<T_IPC_MSG> &got = a.receive();
  ASSERT_EQ(got.size(), 1u);
  T_STR sender = nullptr, server = nullptr;
  ASSERT_TRUE(TipcMsgGetSender(got[0], &sender));
  ASSERT_TRUE(TipcMsgGetSenderServer(got[0], &server));
  EXPECT_STREQ(sender, "/_pub_1");
  EXPECT_STREQ(server, "/_srv_here");
}

TEST_F(SrvRouteTest, LoadBalancingModesChooseOneReceiverAndExemptionsGetAll) {
  struct Case {
    T_INT4 mode;
    bool rotates;  // round_robin and fifo (nothing pending) rotate; sorted keeps the first name
  };
  for (const Case &k : {Case{T_IPC_LB_ROUND_ROBIN, true}, Case{T_IPC_LB_FIFO, true}, Case{T_IPC_LB_SORTED, false}}) {
    SCOPED_TRACE(k.mode);
    peers_.clear();
    Peer &r1 = peer("/_r1");
    Peer &r2 = peer("/_R2");
    Peer &r3 = peer("/_r3");
    Peer &all = peer("/_all");
    sub(r3, "/work");
    sub(r1, "/work");
    sub(r2, "/w*");
    sub(all, "/work", true, false);
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
      publish("/work", k.mode);
      std::map<std::string, int> got = deliveries();
      EXPECT_EQ(got["/_all"], 1);
      got.erase("/_all");
      ASSERT_EQ(got.size(), 1u);
      order.push_back(got.begin()->first);
    }
    if (k.rotates) {
      // Three receivers in turn, from wherever the first choice fell.
      for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i], order[i % 3]);
      EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 3u);
    } else {
      for (const std::string &n : order) EXPECT_EQ(n, "/_r1");
    }
    // A receiver that leaves is not chosen again, even by a cursor that pointed past the end.
    sub(r1, "/work", false);
    sub(r3, "/work", false);
    for (int i = 0; i < 3; ++i) {
      publish("/work", k.mode);
      EXPECT_EQ(deliveries(), (std::map<std::string, int>{{"/_R2", 1}, {"/_all", 1}}));
    }
  }
}

// Round robin takes the receivers in the order of the subject's receivers table, from wherever
// the first choice fell, skipping warm ones; receivers with load balancing off take the
// general routing, a group of local receivers that all balance a shorter one: both choose alike.
TEST_F(SrvRouteTest, RoundRobinFollowsTheReceiversTableAndSkipsWarmReceivers) {
  struct Case {
    const char *what;
    bool exempt;              // a fourth receiver with load balancing off
    std::set<std::string> warm;
  };
  for (const Case &k : {Case{"all balanced", false, {}}, Case{"one exempt", true, {}},
                        Case{"one warm", false, {"/_b"}}, Case{"warm and exempt", true, {"/_c"}},
                        Case{"all warm", false, {"/_a", "/_b", "/_c"}}}) {
    SCOPED_TRACE(k.what);
    peers_.clear();
    for (const char *name : {"/_c", "/_a", "/_b"}) sub(peer(name), "/rr");
    if (k.exempt) sub(peer("/_x"), "/rr", true, false);
    // The first balanced message makes the subject's receivers table.
    publish("/rr", T_IPC_LB_ROUND_ROBIN);
    deliveries();
    T_SRV_SUBJECT subject = TsrvSubjectLookup(project_, "/rr");
    ASSERT_NE(subject, nullptr);
    ASSERT_NE(subject->gmd_recv_table, nullptr);
    // The names that take turns, in table order.
    std::vector<std::string> turns;
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->gmd_recv_table); ++i) {
      auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(subject->gmd_recv_table, i));
      if (k.warm.count(record->name) > 0) record->warm = 1;
      if (record->warm == 0 && std::string(record->name) != "/_x") turns.push_back(record->name);
    }
    std::vector<std::string> order;
    for (int i = 0; i < 7; ++i) {
      publish("/rr", T_IPC_LB_ROUND_ROBIN);
      std::map<std::string, int> got = deliveries();
      EXPECT_EQ(got["/_x"], k.exempt ? 1 : 0);
      got.erase("/_x");
      if (turns.empty()) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.begin()->second, 1);
      order.push_back(got.begin()->first);
    }
    if (turns.empty()) continue;
    const size_t first = static_cast<size_t>(std::find(turns.begin(), turns.end(), order[0]) - turns.begin());
    ASSERT_LT(first, turns.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], turns[(first + i) % turns.size()]) << i;
  }
}

// The routing keeps which client a receiver's name stands for between messages; a client that
// leaves the project's table is no longer sent to, and one that takes the name gets its turns.
TEST_F(SrvRouteTest, RoundRobinSendsToTheClientThatHoldsTheReceiversNameNow) {
  Peer &a = peer("/_a");
  Peer &b = peer("/_b");
  sub(a, "/rr");
  sub(b, "/rr");
  auto run = [&](int n) { return round_robin("/rr", n); };
  EXPECT_EQ(run(4), (std::map<std::string, int>{{"/_a", 2}, {"/_b", 2}}));
  // Out of the table (its receiver record stays): its turns go to nobody.
  ASSERT_TRUE(TsrvProjectClientRemove(project_, b.get()));
  EXPECT_EQ(run(4), (std::map<std::string, int>{{"/_a", 2}}));
  ASSERT_TRUE(TsrvProjectClientAdd(project_, b.get()));
  EXPECT_EQ(run(4), (std::map<std::string, int>{{"/_a", 2}, {"/_b", 2}}));
  // Another client record under the name: it gets the turns.
  ASSERT_TRUE(TsrvProjectClientRemove(project_, b.get()));
  Peer other(project_, "/_b");
  EXPECT_EQ(run(2), (std::map<std::string, int>{{"/_a", 1}}));
  EXPECT_EQ(other.receive().size(), 1u);
  ASSERT_TRUE(TsrvProjectClientRemove(project_, other.get()));
  ASSERT_TRUE(TsrvProjectClientAdd(project_, b.get()));
}

// What round robin keeps about a subject's receivers between messages follows their changes:
// a receiver that comes back with load balancing off, or one that joins with it off, gets every
// message from the next one on, and one that comes back with it on takes turns again.
TEST_F(SrvRouteTest, RoundRobinFollowsReceiversThatChangeBetweenMessages) {
  Peer &a = peer("/_a");
  Peer &b = peer("/_b");
  Peer &c = peer("/_c");
  for (Peer *p : {&a, &b, &c}) sub(*p, "/rr");
  auto run = [&](int n) { return round_robin("/rr", n); };
  EXPECT_EQ(run(6), (std::map<std::string, int>{{"/_a", 2}, {"/_b", 2}, {"/_c", 2}}));
  sub(b, "/rr", false);
  sub(b, "/rr", true, false);
  EXPECT_EQ(run(4), (std::map<std::string, int>{{"/_a", 2}, {"/_b", 4}, {"/_c", 2}}));
  sub(b, "/rr", false);
  sub(b, "/rr");
  EXPECT_EQ(run(6), (std::map<std::string, int>{{"/_a", 2}, {"/_b", 2}, {"/_c", 2}}));
  Peer &d = peer("/_d");
  sub(d, "/rr", true, false);
  EXPECT_EQ(run(6), (std::map<std::string, int>{{"/_a", 2}, {"/_b", 2}, {"/_c", 2}, {"/_d", 6}}));
}

// What the read loop routes from the packet as read (without a message object) and what it
// builds: only best-effort messages of the usual kind to local receivers that take packets (for
// a load-balanced one, the receiver chosen); every receiver gets the message either way (of a
// load-balanced one, one receiver).
TEST_F(SrvRouteTest, TheReadLoopRoutesOnlyTheUsualMessagesFromTheirPackets) {
  struct Case {
    const char *name;
    std::function<void(Peer &, Peer &, T_IPC_MSG)> alter;  // receivers a and b, the message
    bool routed;
    T_INT4 lb_mode = T_IPC_LB_NONE;
    bool receivers_made = true;  // a balanced message made the subject's receivers table before
    int receivers = 2;           // how many of a and b get it
    bool publisher_gets = false;
  };
  const auto none = [](Peer &, Peer &, T_IPC_MSG) {};
  const auto cb = [](T_PTR, T_CB_DATA, T_PTR) {};
  const Case cases[] = {
      {"best effort to local receivers", none, true},
      {"own header extension and project",
       [](Peer &, Peer &, T_IPC_MSG m) {
         T_INT4 v = 5;
         TipcMsgSetExtProp(m, 9, T_IPC_FT_INT4, &v, 1);
         qs::ipc::msg_set_app(m, "plant");
       },
       true},
      {"header names numbered", [](Peer &, Peer &, T_IPC_MSG m) { TipcMsgSetHeaderStrEncode(m, T_TRUE); }, false},
      {"a receiver of the old protocol", [](Peer &a, Peer &, T_IPC_MSG) { a.conn()->peer_protocol_version = 68; },
       false},
      {"a receiver with a write callback",
       [cb](Peer &a, Peer &, T_IPC_MSG) { TipcConnWriteCbCreate(a.conn(), nullptr, cb, nullptr); }, false},
      {"a read callback on the publisher",
       [this, cb](Peer &, Peer &, T_IPC_MSG) { TipcConnReadCbCreate(publisher_->conn(), nullptr, cb, nullptr); },
       false},
      {"the publisher receives it too", [this](Peer &, Peer &, T_IPC_MSG) { sub(*publisher_, "/news"); }, false,
       T_IPC_LB_NONE, true, 2, true},
      {"a destination without a subject of its own",
       [](Peer &, Peer &, T_IPC_MSG m) { TipcMsgSetDest(m, "/news/today"); }, false},
      {"routing from packets off",
       [](Peer &, Peer &, T_IPC_MSG) { ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("_server_route_frames"), 0.0)); },
       false},
      // The first balanced message to the subject: it makes the receivers table.
      {"load balanced, the subject's receivers not made yet", none, false, T_IPC_LB_ROUND_ROBIN, false, 1},
      {"load balanced, round robin", none, true, T_IPC_LB_ROUND_ROBIN, true, 1},
      {"load balanced, fifo", none, true, T_IPC_LB_FIFO, true, 1},
      {"load balanced, sorted", none, true, T_IPC_LB_SORTED, true, 1},
      // Sorted chooses a; b does not matter.
      {"load balanced, the receiver chosen of the old protocol",
       [](Peer &a, Peer &, T_IPC_MSG) { a.conn()->peer_protocol_version = 68; }, false, T_IPC_LB_SORTED, true, 1},
      {"load balanced, another receiver of the old protocol",
       [](Peer &, Peer &b, T_IPC_MSG) { b.conn()->peer_protocol_version = 68; }, true, T_IPC_LB_SORTED, true, 1},
      {"load balanced, the publisher chosen",
       [this](Peer &a, Peer &b, T_IPC_MSG) {
         for (Peer *p : {&a, &b})
           for (const char *subject : {"/news", "/news/*"}) sub(*p, subject, false);
         sub(*publisher_, "/news");
       },
       false, T_IPC_LB_ROUND_ROBIN, true, 0, true},
      {"load balanced, a receiver with load balancing off",
       [this](Peer &, Peer &b, T_IPC_MSG) {
         sub(b, "/news", false);
         sub(b, "/news", true, false);
       },
       false, T_IPC_LB_ROUND_ROBIN, true, 2},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A publisher of its own for each case; made before the last one goes, which keeps the
    // project.
    const std::string name = "/_pub_case" + std::to_string(++round);
    publisher_ = std::make_unique<Peer>(project_, name.c_str());
    ASSERT_TRUE(srvClientCreateAllCb(publisher_->get()));
    // As the server's client connections: guaranteed delivery is the server's own.
    publisher_->conn()->auto_gmd = T_FALSE;
    Peer &a = peer("/_a");
    Peer &b = peer("/_b");
    sub(a, "/news");
    sub(b, "/news");
    sub(b, "/news/*");
    sub(a, "/news/*");
    T_IPC_MSG m = make(T_MT_STRING_DATA, "/news");
    TipcMsgSetSender(m, name.c_str());
    TipcMsgAppendStr(m, "payload");
    if (c.lb_mode != T_IPC_LB_NONE) TipcMsgSetLbMode(m, static_cast<T_IPC_LB_MODE>(c.lb_mode));
    c.alter(a, b, m);
    if (c.lb_mode != T_IPC_LB_NONE && c.receivers_made) {
      publish("/news", c.lb_mode);
      deliveries();
      publisher_->receive();
    }
    ASSERT_TRUE(TipcConnMsgSend(publisher_->far(), m));
    ASSERT_TRUE(TipcConnFlush(publisher_->far()));
    TipcMsgDestroy(m);
    TsrvClientRead(publisher_->get());
    EXPECT_EQ(publisher_->conn()->frames_routed, c.routed ? 1u : 0u);
    EXPECT_EQ(publisher_->receive().size(), c.publisher_gets ? 1u : 0u);
    int receivers = 0;
    for (Peer *p : {&a, &b}) {
      SCOPED_TRACE(p->name());
      std::vector<T_IPC_MSG> &got = p->receive();
      ASSERT_LE(got.size(), 1u);
      if (got.empty()) continue;
      ++receivers;
      EXPECT_EQ(str_field(got[0], 0), "payload");
      T_STR sender = nullptr;
      EXPECT_TRUE(TipcMsgGetSender(got[0], &sender));
      EXPECT_STREQ(sender, name.c_str());
    }
    EXPECT_EQ(receivers, c.receivers);
    ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("_server_route_frames"), 1.0));
    peers_.clear();
  }
}

// A load-balanced message routed from its packet goes to the receiver the built path would
// choose: from the same cursor, both paths choose the same receivers over many messages, while
// a receiver leaves, one turns warm, one is marked for destruction (it gets nothing: its turn is
// taken all the same) and guaranteed messages (which owe acknowledgements: fifo weighs them)
// take their turns between them, in every mode.
TEST_F(SrvRouteTest, BothPathsChooseTheSameBalancedReceiversInTurn) {
  constexpr int kMessages = 48;
  std::vector<std::string> round_robin_turns;
  for (T_INT4 mode : {T_IPC_LB_ROUND_ROBIN, T_IPC_LB_FIFO, T_IPC_LB_SORTED}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> chosen[2];
    for (int routed = 0; routed < 2; ++routed) {
      SCOPED_TRACE(routed != 0 ? "routed from the packet" : "built");
      ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("_server_route_frames"), routed));
      peers_.clear();
      const std::string name = "/_pub_" + std::to_string(mode) + "_" + std::to_string(routed);
      publisher_ = std::make_unique<Peer>(project_, name.c_str());
      ASSERT_TRUE(srvClientCreateAllCb(publisher_->get()));
      publisher_->conn()->auto_gmd = T_FALSE;
      // The list of what its guaranteed messages are owed, as the server's client records have.
      TutDqOpen(&publisher_->get()->send_acks);
      const std::string subject = "/lb" + std::to_string(mode) + "_" + std::to_string(routed);
      for (const char *r : {"/_r4", "/_r2", "/_R5", "/_r1", "/_r3"}) {
        Peer &p = peer(r);
        p.conn()->auto_gmd = T_FALSE;  // as the server's client connections
        sub(p, subject.c_str());
      }
      publish(subject.c_str(), mode);
      deliveries();
      T_SRV_SUBJECT s = TsrvSubjectLookup(project_, subject.c_str());
      ASSERT_NE(s, nullptr);
      ASSERT_NE(s->gmd_recv_table, nullptr);
      s->lb_cursor = 2;
      const uint64_t first = publisher_->conn()->frames_routed;
      for (int n = 0; n < kMessages; ++n) {
        if (n == 12) sub(*peers_["/_r1"], subject.c_str(), false);
        if (n == 20 || n == 36) {
          for (T_INT4 i = 0; i < T_GPA_COUNT(s->gmd_recv_table); ++i) {
            auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(s->gmd_recv_table, i));
            if (std::string(record->name) == "/_r2") record->warm = n == 20 ? 1 : 0;
          }
        }
        if (n == 28) peers_["/_R5"]->get()->destroy_flag = T_TRUE;
        if (n == 40) peers_["/_R5"]->get()->destroy_flag = T_FALSE;
        if (n % 10 == 5) {
          // A guaranteed one (built: it owes acknowledgements) takes its turn from the same
          // cursor; its receiver, which never acknowledges, owes one more from then on (fifo
          // turns away from it).
          T_IPC_MSG g = make(T_MT_STRING_DATA, subject.c_str());
          TipcMsgAppendStr(g, "guaranteed");
          TipcMsgSetLbMode(g, static_cast<T_IPC_LB_MODE>(mode));
          TipcMsgSetDeliveryMode(g, T_IPC_DELIVERY_ALL);
          TipcMsgSetSeqNum(g, 100 + n);
          from(*publisher_, g);
          std::map<std::string, int> got = deliveries();
          ASSERT_LE(got.size(), 1u);
          chosen[routed].push_back(got.empty() ? "guaranteed to none" : "guaranteed to " + got.begin()->first);
          publisher_->receive();
        }
        T_IPC_MSG m = make(T_MT_STRING_DATA, subject.c_str());
        TipcMsgSetSender(m, name.c_str());
        TipcMsgAppendStr(m, "payload");
        TipcMsgSetLbMode(m, static_cast<T_IPC_LB_MODE>(mode));
        ASSERT_TRUE(TipcConnMsgSend(publisher_->far(), m));
        ASSERT_TRUE(TipcConnFlush(publisher_->far()));
        TipcMsgDestroy(m);
        TsrvClientRead(publisher_->get());
        std::map<std::string, int> got = deliveries();
        ASSERT_LE(got.size(), 1u);
        chosen[routed].push_back(got.empty() ? "" : got.begin()->first);
        EXPECT_EQ(got.empty() ? 1 : got.begin()->second, 1);
      }
      EXPECT_EQ(publisher_->conn()->frames_routed - first, routed != 0 ? static_cast<uint64_t>(kMessages) : 0u);
      // What its messages are owed goes with it, as when a client leaves.
      qs::srv::gmd::client_release(publisher_->get());
      TutDqClose(&publisher_->get()->send_acks);
    }
    EXPECT_EQ(chosen[1], chosen[0]);
    // The turns moved on (sorted keeps to the first name there is), and fifo turned away from
    // those that owe acknowledgements (round robin does not).
    EXPECT_GE(std::set<std::string>(chosen[0].begin(), chosen[0].end()).size(), mode == T_IPC_LB_SORTED ? 2u : 4u);
    if (mode == T_IPC_LB_FIFO) {
      EXPECT_NE(chosen[0], round_robin_turns);
    }
    if (mode == T_IPC_LB_ROUND_ROBIN) round_robin_turns = chosen[0];
  }
  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("_server_route_frames"), 1.0));
  // The receivers' records, which still owe acknowledgements, go with the test.
  peers_.clear();
  while (T_GPA_COUNT(TsrvGmdClientTable) > 0)
    TsrvGmdClientDestroy(static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, 0)), T_ERR_GMD_RECEIVER_EXIT);
}

// Whether a packet may be routed as read is kept from one packet of a publisher to the next: a
// change on the publisher's connection between two packets shows in the second, and undone,
// the third is routed again.
TEST_F(SrvRouteTest, AChangeOnThePublishersConnectionBetweenTwoPacketsShowsInTheSecond) {
  const auto cb = [](T_PTR, T_CB_DATA, T_PTR) {};
  struct Case {
    const char *name;
    std::function<T_CB(T_IPC_CONN)> change;  // the callback made, or NULL
    bool delivered;                          // whether the receiver gets the second packet
    std::function<void(T_IPC_CONN)> undo = nullptr;  // besides destroying the callback
  };
  T_IPC_MT string_mt = TipcMtLookupByNum(T_MT_STRING_DATA);
  const Case cases[] = {
      {"a read callback of the type", [&](T_IPC_CONN c) { return TipcConnReadCbCreate(c, string_mt, cb, nullptr); },
       true},
      {"a read callback of every type", [&](T_IPC_CONN c) { return TipcConnReadCbCreate(c, nullptr, cb, nullptr); },
       true},
      // It takes the type's messages in place of the routing callback.
      {"a process callback of the type",
       [&](T_IPC_CONN c) { return TipcConnProcessCbCreate(c, string_mt, cb, nullptr); }, false},
      {"a process callback of every type",
       [&](T_IPC_CONN c) { return TipcConnProcessCbCreate(c, nullptr, cb, nullptr); }, true},
      {"a second default callback", [&](T_IPC_CONN c) { return TipcConnDefaultCbCreate(c, cb, nullptr); }, true},
      {"guaranteed delivery kept by the connection",
       [](T_IPC_CONN c) -> T_CB {
         c->auto_gmd = T_TRUE;
         return nullptr;
       },
       true, [](T_IPC_CONN c) { c->auto_gmd = T_FALSE; }},
  };
  ASSERT_TRUE(srvClientCreateAllCb(publisher_->get()));
  // As the server's client connections: guaranteed delivery is the server's own.
  publisher_->conn()->auto_gmd = T_FALSE;
  Peer &a = peer("/_a");
  sub(a, "/news");
  uint64_t routed = 0;
  auto send = [&](bool expect_routed, bool expect_delivered) {
    T_IPC_MSG m = make(T_MT_STRING_DATA, "/news");
    TipcMsgAppendStr(m, "payload");
    ASSERT_TRUE(TipcConnMsgSend(publisher_->far(), m));
    ASSERT_TRUE(TipcConnFlush(publisher_->far()));
    TipcMsgDestroy(m);
    TsrvClientRead(publisher_->get());
    if (expect_routed) ++routed;
    EXPECT_EQ(publisher_->conn()->frames_routed, routed);
    EXPECT_EQ(a.receive().size(), expect_delivered ? 1u : 0u);
  };
  send(true, true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    T_CB made = c.change(publisher_->conn());
    send(false, c.delivered);
    if (made != nullptr) {
      ASSERT_TRUE(TutCbDestroy(made));
    }
    if (c.undo) c.undo(publisher_->conn());
    send(true, true);
  }
}

// A read whose packets are routed as they come to one receiver takes in no more than one whose
// messages are queued (a few read sizes), as that receiver's output soon is enough for a pass:
// other clients get their turn while a busy publisher has more.
TEST_F(SrvRouteTest, AReadThatRoutesItsPacketsStillTakesInAFewReadSizes) {
  ASSERT_TRUE(srvClientCreateAllCb(publisher_->get()));
  // As the server's client connections.
  publisher_->conn()->auto_gmd = T_FALSE;
  ASSERT_TRUE(TipcConnSetBlockMode(publisher_->conn(), T_FALSE));
  Peer &a = peer("/_a");
  sub(a, "/news");
  T_IPC_MSG m = make(T_MT_STRING_DATA, "/news");
  TipcMsgSetSender(m, publisher_->name().c_str());
  TipcMsgAppendStr(m, std::string(1000, 'x').c_str());
  constexpr int kSent = 120;  // about fifteen read sizes
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(TipcConnMsgSend(publisher_->far(), m));
  ASSERT_TRUE(TipcConnFlush(publisher_->far()));
  TipcMsgDestroy(m);
  TsrvClientRead(publisher_->get());
  const uint64_t first = publisher_->conn()->frames_routed;
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, static_cast<uint64_t>(kSent));
  // The rest comes with the next reads, in order, all of it routed.
  for (int reads = 0; reads < 100 && publisher_->conn()->frames_routed < static_cast<uint64_t>(kSent); ++reads)
    TsrvClientRead(publisher_->get());
  EXPECT_EQ(publisher_->conn()->frames_routed, static_cast<uint64_t>(kSent));
  EXPECT_EQ(a.receive().size(), static_cast<size_t>(kSent));
}

TEST_F(SrvRouteTest, GuaranteedMessageWithoutReceiversIsAnsweredAtOnce) {
  for (bool fail_empty : {true, false}) {
    SCOPED_TRACE(fail_empty);
    ASSERT_TRUE(TutOptionSetBool(TsrvZeroRecvGmdFailure, fail_empty ? T_TRUE : T_FALSE));
    T_IPC_MSG m = make(T_MT_STRING_DATA, "/nobody");
    TipcMsgAppendStr(m, "x");
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
    TipcMsgSetSeqNum(m, 41);
    from(*publisher_, m);
    std::vector<T_IPC_MSG> &got = publisher_->receive();
    ASSERT_EQ(got.size(), 1u);
    T_INT4 type = 0, seq = 0, err = 0;
    TipcMsgGetType(got[0], nullptr);
    type = got[0]->type;
    TipcMsgSetCurrent(got[0], 0);
    TipcMsgNextInt4(got[0], &seq);
    EXPECT_EQ(seq, 41);
    if (fail_empty) {
      EXPECT_EQ(type, T_MT_GMD_NACK);
      EXPECT_EQ(str_field(got[0], 1), "N/A");
      TipcMsgSetCurrent(got[0], 2);
      TipcMsgNextInt4(got[0], &err);
      EXPECT_EQ(err, T_ERR_GMD_NO_RECEIVERS);
    } else {
      EXPECT_EQ(type, T_MT_GMD_ACK);
    }
    EXPECT_EQ(TsrvSubjectLookup(project_, "/nobody"), nullptr);
  }
}

TEST_F(SrvRouteTest, SubscribeRequestsRefuseServerSubjectsAndIgnoreTheOwnName) {
  Peer &a = peer("/_a");
  struct Case {
    const char *subject;
    bool subscribed;
  };
  const Case cases[] = {{"/x/y", true}, {"/x/_server", false}, {"/x/_SeRvEr", false}, {"/_A", false}, {"/x/_servers", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.subject);
    T_IPC_MSG m = make(T_MT_SUBJECT_SET_SUBSCRIBE, "_server");
    TipcMsgAppendStr(m, k.subject);
    TipcMsgAppendInt4(m, 1);
    TipcMsgAppendInt4(m, 1);
    from(a, m, TsrvCbClientSubjectSetSubscribe);
    EXPECT_EQ(TsrvSubjectLookup(project_, k.subject) != nullptr, k.subscribed);
  }
  // An old peer sends no load-balancing flag and takes part in load balancing.
  a.conn()->peer_protocol_version = 66;
  T_IPC_MSG m = make(T_MT_SUBJECT_SET_SUBSCRIBE, "_server");
  TipcMsgAppendStr(m, "/old");
  TipcMsgAppendInt4(m, 1);
  from(a, m, TsrvCbClientSubjectSetSubscribe);
  T_SRV_SUBJECT old = TsrvSubjectLookup(project_, "/old");
  ASSERT_NE(old, nullptr);
  EXPECT_FALSE(qs::srv::ary_contains(old->non_lb_client, a.get()));
  // Unreadable: a string where the flag belongs.
  qstest::OutputCapture out;
  m = make(T_MT_SUBJECT_SET_SUBSCRIBE, "_server");
  TipcMsgAppendStr(m, "/bad");
  TipcMsgAppendStr(m, "yes");
  from(a, m, TsrvCbClientSubjectSetSubscribe);
  EXPECT_EQ(TsrvSubjectLookup(project_, "/bad"), nullptr);
  EXPECT_EQ(qs::srv::check_subjects(project_), "");
}

TEST_F(SrvRouteTest, ControlCommandsBeyondEchoNeedATrustedPeer) {
  TutCommandParseStr("setopt enable_control_msgs _all");
  Peer &local = peer("/_local");
  local.conn()->peer_os_uid = static_cast<T_INT4>(geteuid());
  Peer &remote = peer("/_remote");
  TutStringCopy(&remote.conn()->peer_os_addr, "127.0.0.1:40000");
  auto control = [&](Peer &p, const char *command) {
    T_IPC_MSG m = make(T_MT_CONTROL, "/x/_server");
    TipcMsgAppendStr(m, command);
    qstest::OutputCapture out;
    from(p, m, TsrvCbClientControl);
    return out.text();
  };
  auto verbose = [] {
    T_BOOL on = T_FALSE;
    TutOptionGetBool(TsrvVerboseOpt, &on);
    return on == T_TRUE;
  };
  EXPECT_NE(control(remote, "echo hello").find("hello"), std::string::npos);
  EXPECT_NE(control(remote, "setopt verbose true").find(kUntrusted ": disallow command <setopt verbose true>.\n"),
            std::string::npos);
  EXPECT_FALSE(verbose());
  control(local, "setopt verbose true");
  EXPECT_TRUE(verbose());
  control(local, "setopt verbose false");
  // A named address makes the TCP peer trusted.
  TutCommandParseStr("setopt trusted_peers 10.1.1.1, 127.0.0.1");
  control(remote, "setopt verbose true");
  EXPECT_TRUE(verbose());
  set_verbose(false);
  TutCommandParseStr("setopt trusted_peers 10.1.1.1");
  // A control message to a subject is delivered to its subscribers.
  Peer &a = peer("/_a");
  sub(a, "/x/y");
  T_IPC_MSG m = make(T_MT_CONTROL, "/x/y");
  TipcMsgAppendStr(m, "quit");
  from(remote, m, TsrvCbClientControl);
  EXPECT_EQ(a.receive().size(), 1u);
}

TEST_F(SrvRouteTest, StopCallsThatMayNotStopTheServerOnlyGetTheReply) {
  Peer &local = peer("/_local");
  local.conn()->peer_os_uid = static_cast<T_INT4>(geteuid());
  Peer &remote = peer("/_remote");
  TutStringCopy(&remote.conn()->peer_os_addr, "127.0.0.1:40000");
  Peer &other = peer("/_other");
  auto stop = [&](Peer &p, int type, bool with_field = true) {
    T_IPC_MSG m = make(T_MT_SERVER_STOP_CALL, "_server");
    if (with_field) TipcMsgAppendInt4(m, type);
    qstest::OutputCapture out;
    from(p, m, TsrvCbClientServerStopCall);
    std::vector<T_IPC_MSG> &got = p.receive();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? std::string() : str_field(got[0], 0);
  };
  struct Case {
    bool enabled;
    bool local;
    int type;
    bool with_field;
    const char *reply;
  };
  const Case cases[] = {
      {true, false, 1, true, kUntrusted ": disallow stop msg.\n"},
      {true, false, 3, true, kUntrusted ": disallow stop msg for this QSserver.\n"},
      {false, true, 1, true, "Enable_Stop_Msgs is FALSE: disallow stop msg.\n"},
      {false, true, 3, true, "Enable_Stop_Msgs is FALSE: disallow stop msg for this QSserver.\n"},
      {false, false, 1, true, "Enable_Stop_Msgs is FALSE: disallow stop msg.\n"},
      {true, true, 7, true, "Don't know how to stop <7>."},
      {true, true, 1, false, "QSserver could not parse message."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.reply);
    TutOptionSetBool(TutOptionLookup("enable_stop_msgs"), k.enabled ? T_TRUE : T_FALSE);
    EXPECT_EQ(stop(k.local ? local : remote, k.type, k.with_field), k.reply);
    // Nobody was told to quit.
    EXPECT_TRUE(other.receive().empty());
  }
  // A trusted peer with stop messages enabled stops the server.
  TutOptionSetBool(TutOptionLookup("enable_stop_msgs"), T_TRUE);
  EXPECT_EXIT(
      {
        qstest::stdout_to_stderr();
        T_IPC_MSG m = make(T_MT_SERVER_STOP_CALL, "_server");
        TipcMsgAppendInt4(m, 3);
        from(local, m, TsrvCbClientServerStopCall);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SrvRouteTest, GuaranteedDeliveryRequestsWithoutGuaranteedState) {
  // gmd_init_call is answered at once with the subject.
  T_IPC_MSG m = make(T_MT_GMD_INIT_CALL, "_server");
  TipcMsgAppendStr(m, "/g");
  from(*publisher_, m, TsrvCbClientGmdInitCall);
  std::vector<T_IPC_MSG> &got = publisher_->receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->type, T_MT_GMD_INIT_RESULT);
  EXPECT_EQ(str_field(got[0], 0), "/g");
  // A status call for an unknown number gets no reply; acks and deletes answer nothing.
  for (auto handler : {TsrvCbClientGmdStatusCall, TsrvCbClientGmdAck, TsrvCbClientGmdDelete}) {
    m = make(T_MT_GMD_STATUS_CALL, "/_pub_1");
    TipcMsgAppendInt4(m, 5);
    from(*publisher_, m, handler);
    EXPECT_TRUE(publisher_->receive().empty());
  }
  // Unreadable requests are reported.
  for (auto handler : {TsrvCbClientGmdStatusCall, TsrvCbClientGmdAck, TsrvCbClientGmdDelete, TsrvCbClientGmdInitCall}) {
    qstest::OutputCapture out;
    m = make(T_MT_GMD_STATUS_CALL, "/_pub_1");
    from(*publisher_, m, handler);
    EXPECT_NE(out.text().find("could not parse message"), std::string::npos) << out.text();
  }
}

}  // namespace
