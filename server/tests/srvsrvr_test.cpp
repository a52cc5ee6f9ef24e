// Server records in one process: the graph and first hops with and without purge, the
// destination lists grouped by first hop, the duplicate rule with the wrap, the acknowledgement
// records, and the counting of server_names entries by a connect sweep.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "group/group.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using qstest::OutputCapture;
using srvtest::DirectServer;
using srvtest::indirect_server;

std::vector<std::string> destroyed;
void note_destroy(T_PTR object, T_CB_DATA, T_PTR) { destroyed.push_back(static_cast<T_SRV_SERVER>(object)->name); }

class SrvServerTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    if (TipcMtLookupByNum(T_MT_SRV_END_OF_INIT) == nullptr) {
      ASSERT_TRUE(TsrvInitMt());
    }
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "/this"));
    destroyed.clear();
    if (TsrvServerDestroyCbLookup(nullptr, note_destroy, nullptr) == nullptr) {
      ASSERT_NE(TsrvServerDestroyCbCreate(nullptr, note_destroy, nullptr), nullptr);
    }
  }
  void TearDown() override {
    TsrvServerGroupDestroy(0);
    while (T_SRV_SERVER_SEND_ACK a = static_cast<T_SRV_SERVER_SEND_ACK>(TutDqFirst(TsrvServerSendAck)))
      TsrvServerSendAckDestroy(a);
    srvtest::SrvTest::TearDown();
  }
  static const char *hop(const char *name) {
    T_SRV_SERVER s = TsrvServerLookup(name);
    if (s == nullptr || s->first_hop_conn == nullptr) return "none";
    return s->first_hop_conn->unique_subject;
  }
};

TEST_F(SrvServerTest, TriangleKeepsALostNeighbourThroughTheThird) {
  DirectServer b("/b"), c("/c");
  ASSERT_NE(b.record, nullptr);
  ASSERT_NE(c.record, nullptr);
  ASSERT_TRUE(TsrvServerConnCreate("/b", "/c", "tcp:b-c"));
  EXPECT_STREQ(hop("/b"), "/b");
  EXPECT_STREQ(hop("/C"), "/c") << "names compare without regard to case";
  c.record->destroy_flag = T_FALSE;
  ASSERT_TRUE(TsrvServerDestroy(c.record, 0));
  T_SRV_SERVER now = TsrvServerLookup("/c");
  ASSERT_NE(now, nullptr) << "still reachable through /b";
  EXPECT_EQ(now->conn, nullptr);
  EXPECT_STREQ(hop("/c"), "/b");
  EXPECT_FALSE(now->destroy_flag);
  EXPECT_TRUE(destroyed.empty());
}

TEST_F(SrvServerTest, LosingTheOnlyPathDestroysEveryServerBehindIt) {
  DirectServer b("/b"), x("/x");
  indirect_server("/d", "4");
  indirect_server("/e", "5");
  ASSERT_TRUE(TsrvServerConnCreate("/b", "/d", "tcp:b-d"));
  ASSERT_TRUE(TsrvServerConnCreate("/d", "/e", "tcp:d-e"));
  EXPECT_STREQ(hop("/e"), "/b");
  EXPECT_EQ(TsrvServerDestroy(b.record, 2), T_FALSE);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  ASSERT_TRUE(TsrvServerDestroy(b.record, 0));
  for (const char *gone : {"/b", "/d", "/e"}) {
    EXPECT_EQ(TsrvServerLookup(gone), nullptr) << gone;
    EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), gone), destroyed.end()) << gone;
  }
  EXPECT_NE(TsrvServerLookup("/x"), nullptr);
}

TEST_F(SrvServerTest, UniqueNamesAndEmptyTraversal) {
  EXPECT_EQ(TsrvServerTraverse([](T_STR, T_SRV_SERVER, T_PTR) -> T_PTR { return nullptr; }, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  EXPECT_EQ(indirect_server("/this"), nullptr) << "this server's own name";
  ASSERT_NE(indirect_server("/d", "4"), nullptr);
  EXPECT_EQ(indirect_server("/D", "4"), nullptr) << "known already";
  EXPECT_EQ(indirect_server("/d", "5"), nullptr) << "another process of that name";
  T_PTR_ARY none = TutPtrAryCreate(1);
  EXPECT_EQ(TsrvServerCreateIndirect("/f", "n", "u", 1, "a", "i", 69, none), nullptr) << "no conn_names";
  TutPtrAryDestroy(none, nullptr, nullptr);
}

TEST_F(SrvServerTest, DestinationsGroupedByFirstHop) {
  DirectServer b("/b"), c("/c");
  indirect_server("/b1", "11");
  indirect_server("/c1", "21");
  indirect_server("/b2", "12");
  ASSERT_TRUE(TsrvServerConnCreate("/b", "/b1", "l1"));
  ASSERT_TRUE(TsrvServerConnCreate("/c", "/c1", "l2"));
  ASSERT_TRUE(TsrvServerConnCreate("/b1", "/b2", "l3"));
  ASSERT_TRUE(TsrvServerConnCreate("/b1", "/b2", "l3")) << "a second announcement of one edge adds nothing";
  T_SRV_DEST_SERVER_LIST in = TsrvDestServerListCreate();
  std::vector<std::string> names{"/b2", "/c1", "/unknown", "/b", "/c", "/b1"};
  for (auto &n : names) TutPtrAryAppend(in->dest_server_list, n.data(), nullptr);
  T_PTR_ARY out = TutPtrAryCreate(2);
  ASSERT_TRUE(TsrvDestServerListsCreate(nullptr, in, out));
  ASSERT_EQ(T_GPA_COUNT(out), 2);
  std::vector<std::vector<std::string>> got;
  for (T_INT4 i = 0; i < 2; ++i) {
    auto dsl = static_cast<T_SRV_DEST_SERVER_LIST>(T_GPA_ITEM(out, i));
    std::vector<std::string> one{dsl->first_hop_server->name};
    for (T_INT4 k = 0; k < T_GPA_COUNT(dsl->dest_server_list); ++k)
      one.emplace_back(static_cast<const char *>(T_GPA_ITEM(dsl->dest_server_list, k)));
    got.push_back(one);
    TsrvDestServerListDestroy(dsl);
  }
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"/b", "/b2", "/b", "/b1"}, {"/c", "/c1", "/c"}}));
  int before = TutErrNumGet();
  EXPECT_EQ(TsrvDestServerListLookup(in, "/nobody"), nullptr);
  EXPECT_EQ(TutErrNumGet(), before);
  EXPECT_STREQ(TsrvDestServerListLookup(in, "/C1"), "/c1");
  TutPtrAryDestroy(out, nullptr, nullptr);
  TsrvDestServerListDestroy(in);
}

// A message to named servers: one copy per first hop naming the servers behind it, none for a
// name that is unknown or has no path; one name takes a way without lists, several the grouping.
// The message ends without destination servers either way.
TEST_F(SrvServerTest, MessageToNamedServersGoesOncePerFirstHop) {
  DirectServer b("/b"), c("/c");
  indirect_server("/b1", "11");
  indirect_server("/c1", "21");
  indirect_server("/lost", "31");
  ASSERT_TRUE(TsrvServerConnCreate("/b", "/b1", "l1"));
  ASSERT_TRUE(TsrvServerConnCreate("/c", "/c1", "l2"));
  using Copies = std::vector<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> names;
    Copies at_b, at_c;  // the destination-server lists of the copies each hop's peer read
  };
  const Case cases[] = {
      {{"/b"}, {{"/b"}}, {}},
      {{"/B1"}, {{"/B1"}}, {}},
      {{"/c1"}, {}, {{"/c1"}}},
      {{"/unknown"}, {}, {}},
      {{"/lost"}, {}, {}},
      {{"/b1", "/c", "/b"}, {{"/b1", "/b"}}, {{"/c"}}},
      {{"/lost", "/c1"}, {}, {{"/c1"}}},
  };
  auto read = [](DirectServer &at) {
    Copies got;
    EXPECT_TRUE(TipcConnFlush(at.record->conn));
    while (T_IPC_MSG copy = TipcConnMsgNext(at.peer, 0.0)) {
      std::vector<std::string> one;
      for (T_INT4 k = 0; k < copy->num_dest_servers; ++k) one.emplace_back(copy->dest_server_list[k]);
      EXPECT_STREQ(copy->app, "plant");
      got.push_back(one);
      TipcMsgDestroy(copy);
    }
    return got;
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.names.front() + " and " + std::to_string(k.names.size() - 1) + " more");
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    ASSERT_TRUE(TipcMsgSetDest(msg, "/news"));
    qs::ipc::msg_set_app(msg, "plant");
    T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
    std::vector<std::string> names = k.names;
    for (std::string &n : names) TutPtrAryAppend(collected->dest_server_list, n.data(), nullptr);
    qs::srv::send_by_first_hop(msg, collected);
    TsrvDestServerListDestroy(collected);
    EXPECT_EQ(msg->num_dest_servers, 0);
    EXPECT_EQ(msg->dest_server_list, nullptr);
    TipcMsgDestroy(msg);
    EXPECT_EQ(read(b), k.at_b);
    EXPECT_EQ(read(c), k.at_c);
  }
}

TEST_F(SrvServerTest, DuplicateRuleWithTheWrap) {
  T_SRV_SERVER s = indirect_server("/d", "4");
  ASSERT_NE(s, nullptr);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_GMD_ACK));
  struct Case {
    T_INT4 seq;
    bool dup;
  } cases[] = {
      {5, false},          {5, true},           {4, true},           {6, false},
      {2147483647, false}, {-2147483647 - 1, false}, {1500000000, true}, {-2147483647, false},
      {-2147483647, true}, {-5, false},         {3, false},
  };
  for (const Case &c : cases) {
    msg->server_seq_num = c.seq;
    T_BOOL dup = T_FALSE;
    ASSERT_TRUE(TsrvServerMsgCheckDup(s, msg, &dup));
    EXPECT_EQ(dup != T_FALSE, c.dup) << c.seq;
  }
  TipcMsgDestroy(msg);
  TsrvServerHsn = -1;
  EXPECT_EQ(qs::srv::next_server_seq_num(), 1) << "0 is never given";
  TsrvServerHsn = 2147483647;
  EXPECT_EQ(qs::srv::next_server_seq_num(), -2147483647 - 1);
}

TEST_F(SrvServerTest, GroupMessageWaitsForEveryTargetAndResendsToTheMissing) {
  DirectServer b("/b");
  indirect_server("/b1", "11");
  indirect_server("/b2", "12");
  ASSERT_TRUE(TsrvServerConnCreate("/b", "/b1", "l1"));
  ASSERT_TRUE(TsrvServerConnCreate("/b", "/b2", "l2"));
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_END_OF_INIT));
  ASSERT_TRUE(TsrvServerGroupMsgStart(msg, nullptr, nullptr));
  const T_INT4 seq = msg->server_seq_num;
  TipcMsgDestroy(msg);
  ASSERT_NE(TsrvServerSendAckLookupBySeqNum(seq), nullptr);
  // One copy went out on /b's connection, with all three names.
  ASSERT_TRUE(TipcConnFlush(b.record->conn));
  T_IPC_MSG copy = TipcConnMsgNext(b.peer, 5.0);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->num_dest_servers, 3);
  TipcMsgDestroy(copy);
  for (const char *name : {"/b", "/b1"}) {
    T_SRV_SERVER_RECV_ACK r = TsrvServerRecvAckLookup(TsrvServerLookup(name), seq);
    ASSERT_NE(r, nullptr) << name;
    ASSERT_TRUE(TsrvServerRecvAckDestroy(r));
  }
  EXPECT_EQ(TsrvServerRecvAckLookup(TsrvServerLookup("/b"), seq), nullptr) << "a second answer finds nothing";
  T_SRV_SERVER_SEND_ACK pending = TsrvServerSendAckLookupBySeqNum(seq);
  ASSERT_NE(pending, nullptr);
  ASSERT_TRUE(TsrvServerGroupMsgResend(pending)) << "not flagged yet: nothing is sent";
  pending->resend_flag = 1;
  ASSERT_TRUE(TsrvServerGroupMsgResend(pending));
  ASSERT_TRUE(TipcConnFlush(b.record->conn));
  copy = TipcConnMsgNext(b.peer, 5.0);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->num_dest_servers, 1);
  EXPECT_STREQ(copy->dest_server_list[0], "/b2");
  EXPECT_EQ(copy->server_seq_num, seq);
  TipcMsgDestroy(copy);
  // The last missing server leaves the group: the message is complete.
  ASSERT_TRUE(TsrvServerDestroy(TsrvServerLookup("/b2"), 0));
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(seq), nullptr);
}

// Pending group messages are found by their sequence number however many wait: each one, the
// first of two with the same number (and the second once the first is gone), one whose number
// changed after it was entered (by its new number), and none once destroyed.
TEST_F(SrvServerTest, PendingGroupMessagesAreFoundByTheirSequenceNumber) {
  std::vector<T_IPC_MSG> msgs;
  std::vector<T_SRV_SERVER_SEND_ACK> pending;
  for (T_INT4 seq : {7001, 7002, 7003, 7002, 7004}) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_END_OF_INIT));
    m->server_seq_num = seq;
    pending.push_back(TsrvServerSendAckCreate(m));
    ASSERT_NE(pending.back(), nullptr);
    msgs.push_back(m);
  }
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7001), pending[0]);
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7002), pending[1]) << "the first of the two";
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7003), pending[2]);
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7999), nullptr);
  ASSERT_TRUE(TsrvServerSendAckDestroy(pending[1]));
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7002), pending[3]) << "the second, once the first is gone";
  msgs[4]->server_seq_num = 7005;
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7004), nullptr);
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7005), pending[4]);
  for (size_t i : {0u, 2u, 3u, 4u}) ASSERT_TRUE(TsrvServerSendAckDestroy(pending[i]));
  for (T_INT4 seq : {7001, 7002, 7003, 7004, 7005}) EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(seq), nullptr) << seq;
  // A new message under a number seen before is found, not a destroyed record.
  msgs[0]->server_seq_num = 7004;
  T_SRV_SERVER_SEND_ACK again = TsrvServerSendAckCreate(msgs[0]);
  EXPECT_EQ(TsrvServerSendAckLookupBySeqNum(7004), again);
  ASSERT_TRUE(TsrvServerSendAckDestroy(again));
  for (T_IPC_MSG m : msgs) TipcMsgDestroy(m);
}

TEST_F(SrvServerTest, GroupMessageWithoutDirectServerIsNotSent) {
  indirect_server("/d", "4");
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_END_OF_INIT));
  ASSERT_TRUE(TsrvServerGroupMsgStart(msg, nullptr, nullptr));
  EXPECT_EQ(TutDqFirst(TsrvServerSendAck), nullptr);
  TipcMsgDestroy(msg);
}

// The count of server_names entries still to connect after one sweep in which nothing answers.
TEST_F(SrvServerTest, SweepCountsEntriesByPrefix) {
  srvInitModifyExistingOptions();
  OutputCapture output;
  set_verbose(true);
  const std::string own_port = std::to_string(srvtest::free_port());
  const std::string own = "tcp:127.0.0.1:" + own_port;
  T_IPC_CONN listening = TipcConnCreateServer(own.c_str());
  ASSERT_NE(listening, nullptr);
  T_SRV_CONN sconn = TsrvConnCreate(own.c_str(), own.c_str(), listening);
  const std::string closed1 = "tcp:127.0.0.1:" + std::to_string(srvtest::free_port());
  const std::string closed2 = "tcp:127.0.0.1:" + std::to_string(srvtest::free_port());
  const std::string bcast = "udp_broadcast:127.0.0.1:" + std::to_string(srvtest::free_port(SOCK_DGRAM));
  TutCommandParseStr("setopt udp_broadcast_timeout 0.2");
  struct Case {
    std::string names;
    T_INT4 count;
  } cases[] = {
      {"connect_one:" + closed1, 1},
      {"connect_all:" + closed1 + ", connect_one:" + closed2, 2},
      {"connect_all_stop:" + closed1 + ", connect_all_stop:" + closed2, 1},
      {"connect_one_stop:" + closed1 + ", connect_all:" + closed2, 2},
      {"connect_one:" + own, 0},
      {"connect_all:" + bcast, 0},
      {closed1, 1},
  };
  for (const Case &c : cases) {
    TutCommandParseStr(("setopt server_names " + c.names).c_str());
    TsrvServerGroupCreate(T_FALSE);
    EXPECT_EQ(TsrvServerReconnectCount, c.count) << c.names;
  }
  EXPECT_NE(output.text().find("Skipping our own conn <" + own + ">.\n"), std::string::npos);
  EXPECT_NE(output.text().find("Broadcasting failed.\n"), std::string::npos);
  TsrvConnDestroy(sconn);
  // A bare name on a server that listens only on local links skips its tcp expansion.
  // The library keeps the socket directory of the first test of this process.
  const std::string sockets = TutGetSocketDir();
  const bool stale = std::filesystem::create_directories(sockets);
  const std::string local = "local:_node:grp";
  listening = TipcConnCreateServer(local.c_str());
  ASSERT_NE(listening, nullptr);
  sconn = TsrvConnCreate(local.c_str(), "local", listening);
  TutCommandParseStr("setopt default_protocols tcp");
  TutCommandParseStr("setopt server_names far_host");
  output.clear();
  TsrvServerGroupCreate(T_FALSE);
  EXPECT_NE(output.text().find("Protocol <tcp> for server name <far_host> is a network protocol,\n"), std::string::npos)
      << output.text();
  EXPECT_EQ(TsrvServerReconnectCount, 0);
  TsrvConnDestroy(sconn);
  if (stale) std::filesystem::remove_all(std::filesystem::path(sockets).parent_path());
  set_verbose(false);
}

}  // namespace

namespace {

int subscribe_calls = 0;
void count_subscribe(T_PTR, T_CB_DATA, T_PTR) { ++subscribe_calls; }

bool holds(T_PTR_ARY ary, T_PTR item) { return qs::srv::ary_contains(ary, item); }

}  // namespace

// Another server's subscriptions: a wildcard replaces the plain subjects it covers (the server
// keeps receiving them through it), a second subscription is a no-op without callbacks, the
// removal rule keeps a subject the server still receives through another one, unsubscribing
// what it does not subscribe fails with the warning, and a server that leaves the group takes
// its subscriptions and its place among a subject's guaranteed publishers with it.
TEST_F(SrvServerTest, ServerSubscriptionsWithCoveringWildcards) {
  DirectServer b("/b");
  ASSERT_NE(b.record, nullptr);
  T_SRV_SERVER s = b.record;
  subscribe_calls = 0;
  ASSERT_NE(TsrvServerSubscribeCbCreate(s, count_subscribe, nullptr), nullptr);
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/x", T_TRUE));
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/x", T_TRUE));
  EXPECT_EQ(subscribe_calls, 1) << "the second subscription changes nothing";
  T_SRV_PROJECT project = TsrvProjectLookup("p");
  ASSERT_NE(project, nullptr);
  T_SRV_SUBJECT x = TsrvSubjectLookup(project, "/a/x");
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(holds(x->wc_server_table, s));
  // A subject only a local client subscribes keeps existing when the wildcard replaces /b's own
  // subscription of it; /a/x itself is left unused and goes.
  T_SRV_SUBJECT y = TsrvSubjectCreate(project, "/a/y");
  ASSERT_NE(y, nullptr);
  y->server_subscribe = T_TRUE;  // held by this server, so that it stays
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/y", T_TRUE));
  {
    OutputCapture out;
    ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/*", T_TRUE));
  }
  T_SRV_SUBJECT wild = TsrvSubjectLookup(project, "/a/*");
  ASSERT_NE(wild, nullptr);
  EXPECT_EQ(TsrvSubjectLookup(project, "/a/x"), nullptr) << "replaced and unused";
  EXPECT_FALSE(holds(y->server_subscribe_table, s));
  EXPECT_TRUE(holds(y->wc_server_table, s)) << "still received through the wildcard";
  EXPECT_EQ(T_GPA_COUNT(s->server_subscribe_table), 1);
  // A plain subscription of /a/y again, then the wildcard goes: /a/y stays received.
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/y", T_TRUE));
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/*", T_FALSE));
  EXPECT_TRUE(holds(y->wc_server_table, s));
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/y", T_FALSE));
  EXPECT_FALSE(holds(y->wc_server_table, s));
  {
    OutputCapture out;
    EXPECT_FALSE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/y", T_FALSE));
    EXPECT_FALSE(TsrvServerSubjectSetSubscribe("/b", "nope", "/a/y", T_FALSE));
    EXPECT_FALSE(TsrvServerSubjectSetSubscribe("/nobody", "p", "/a/y", T_TRUE));
    EXPECT_NE(out.text().find("TsrvServerSubjectSetSubscribe: server </b> is not subscribing to subject </a/y> in "
                              "project <p>"),
              std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("could not find project <nope>"), std::string::npos);
    EXPECT_NE(out.text().find("unknown QSserver </nobody>"), std::string::npos);
  }
  // Leaving the group: the subscriptions are withdrawn and the guaranteed publisher forgotten.
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/a/z", T_TRUE));
  T_SRV_SUBJECT z = TsrvSubjectLookup(project, "/a/z");
  ASSERT_NE(z, nullptr);
  z->server_subscribe = T_TRUE;
  y->gmd_sender_servers = TutPtrAryCreate(1);
  TutPtrAryAppend(y->gmd_sender_servers, s, nullptr);
  ASSERT_TRUE(TsrvServerDestroy(s, 0));
  ASSERT_EQ(TsrvServerLookup("/b"), nullptr);
  EXPECT_FALSE(holds(z->server_subscribe_table, s));
  EXPECT_FALSE(holds(z->wc_server_table, s));
  EXPECT_FALSE(holds(y->gmd_sender_servers, s));
  for (T_SRV_SUBJECT kept : {y, z}) kept->server_subscribe = T_FALSE;
  TutPtrAryDestroy(y->gmd_sender_servers, nullptr, nullptr);
  y->gmd_sender_servers = nullptr;
  EXPECT_TRUE(TsrvSubjectDestroy(y));
  EXPECT_TRUE(TsrvSubjectDestroy(z));
}

// Another server gives up thousands of subscriptions at once (its client of many subjects left):
// the unsubscriptions read from its link cost work in proportion to their number.  Its table of
// subscribed subjects moves each entry a bounded number of times (one removal at a time would
// shift the rest of the table on every one) and keeps the subjects it still subscribes, in their
// order; one given up and taken again in the same read stays; the subjects nobody uses any more
// go, the others keep their links.
TEST_F(SrvServerTest, AServerGivingUpManySubscriptionsAtOnceCostsWorkInProportionToTheirNumber) {
  constexpr int kSubjects = 3000;
  DirectServer b("/b");
  ASSERT_NE(b.record, nullptr);
  T_SRV_SERVER s = b.record;
  std::vector<std::string> kept;
  for (int i = 0; i < kSubjects; ++i) {
    std::string name = "/many/" + std::to_string(i);
    ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", name.c_str(), T_TRUE));
    if (i % 10 == 0) kept.push_back(name);
  }
  ASSERT_TRUE(TsrvServerSubjectSetSubscribe("/b", "p", "/w/*", T_TRUE));
  kept.emplace_back("/w/*");
  T_SRV_PROJECT project = TsrvProjectLookup("p");
  ASSERT_NE(project, nullptr);
  // A subject of this server's own that /b receives through its wildcard.
  T_SRV_SUBJECT own = TsrvSubjectCreate(project, "/w/own");
  ASSERT_NE(own, nullptr);
  own->server_subscribe = T_TRUE;
  ASSERT_TRUE(holds(own->wc_server_table, s));
  std::vector<std::pair<std::string, bool>> sent;
  for (int i = 0; i < kSubjects; ++i)
    if (i % 10 != 0) sent.emplace_back("/many/" + std::to_string(i), false);
  // Given up and taken again: it stays, in its place.
  sent.emplace_back("/many/20", false);
  sent.emplace_back("/many/20", true);
  srvtest::SubscribeTableMoves moves(s->server_subscribe_table);
  ASSERT_TRUE(moves.watching());
  // Sent in slices that the socket pair holds, each read by the server's turn of the link.
  size_t next = 0;
  EXPECT_TRUE(qstest::wait_until([&] {
    for (int k = 0; k < 200 && next < sent.size(); ++k, ++next)
      EXPECT_TRUE(srvtest::queue_server_subscribe(b.peer, "/this", "/b", "p", sent[next].first, sent[next].second));
    TipcConnFlush(b.peer);
    TsrvServerReadDf(nullptr, nullptr, s);
    return next == sent.size() && T_GPA_COUNT(s->server_subscribe_table) == static_cast<T_INT4>(kept.size());
  }));
  moves.stop();
  EXPECT_LE(moves.moved(), 2 * kSubjects);
  std::vector<std::string> table;
  for (T_INT4 i = 0; i < T_GPA_COUNT(s->server_subscribe_table); ++i)
    table.emplace_back(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(s->server_subscribe_table, i))->name);
  EXPECT_EQ(table, kept);
  EXPECT_EQ(TsrvSubjectLookup(project, "/many/1"), nullptr) << "given up and unused";
  T_SRV_SUBJECT twenty = TsrvSubjectLookup(project, "/many/20");
  ASSERT_NE(twenty, nullptr);
  EXPECT_TRUE(holds(twenty->server_subscribe_table, s));
  EXPECT_TRUE(holds(own->wc_server_table, s)) << "still received through the wildcard";
  EXPECT_EQ(qs::srv::check_subjects(project), "");
  // Leaving the group takes the rest of its subscriptions with it.
  ASSERT_TRUE(TsrvServerDestroy(s, 0));
  EXPECT_EQ(TsrvSubjectLookup(project, "/many/20"), nullptr);
  EXPECT_FALSE(holds(own->wc_server_table, s));
  own->server_subscribe = T_FALSE;
  EXPECT_TRUE(TsrvSubjectDestroy(own));
}
