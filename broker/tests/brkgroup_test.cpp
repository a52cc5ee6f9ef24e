// Links between real brokers: two, a line of three and a triangle link and relink after a
// SIGKILL, a joiner learns the whole group, client names are unique across the group; and with a
// fake peer broker for what no broker sends: forwarded messages delivered to local clients once,
// the older unique-name check and its answers, malformed checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brkgroup.h"
#include "ipctest.h"
#include "srvgroup.h"

namespace {

using brktest::BrokerClient;
using brktest::BrokerGroup;
using srvtest::FakeServer;
using srvtest::Newcomer;

class BrokerGroupTest : public qstest::IpcTest {
 protected:
  std::string dir() { return path("group"); }
};

// A string message of the fake peer for local clients of `to`: the destination, the project and
// the fake's sequence number.
bool forward(FakeServer &f, const std::string &to, T_INT4 seq, const std::string &dest, const std::string &text,
             const std::string &project = "proj") {
  return f.send_group(T_MT_INFO, seq, {to}, [&](T_IPC_MSG m) {
    TipcMsgSetDest(m, dest.c_str());
    m->app = TutStrDup(project.c_str());
    TipcMsgAppendStr(m, text.c_str());
  });
}

// The fake peer subscribes a subject in the project (as a broker of a client of that name).
bool fake_subscribes(FakeServer &f, const std::string &to, T_INT4 seq, const std::string &subject,
                     const std::string &project = "proj") {
  return f.send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, seq, {to}, [&](T_IPC_MSG m) {
    TipcMsgAppendStr(m, f.name().c_str());
    TipcMsgAppendStr(m, project.c_str());
    TipcMsgAppendStr(m, subject.c_str());
    TipcMsgAppendInt4(m, 1);
  });
}

// Two brokers link whichever of them names the other: the one started first (by its reconnect
// timer) or the second.
TEST_F(BrokerGroupTest, TwoBrokersLinkEitherSideConnecting) {
  for (bool first_connects : {false, true}) {
    SCOPED_TRACE(first_connects ? "the first started connects (reconnect timer)" : "the second started connects");
    BrokerGroup g(dir() + (first_connects ? "/late" : "/early"), TutGetSocketDir(), 2);
    g.set_names(first_connects ? 0 : 1, {"connect_one:" + g.link(first_connects ? 1 : 0)});
    ASSERT_TRUE(g.start(0)) << g.proc(0).output();
    ASSERT_TRUE(g.start(1)) << g.proc(1).output();
    EXPECT_TRUE(g.wait_members(0, {0, 1})) << g.proc(0).output();
    EXPECT_TRUE(g.wait_members(1, {0, 1})) << g.proc(1).output();
    const int connecting = first_connects ? 0 : 1;
    EXPECT_TRUE(g.proc(connecting).wait_for_output("Connecting to other QSbroker processes.\n"));
    EXPECT_NE(g.proc(connecting).output().find("Attempting to connect to QSbroker with name <" +
                                               g.link(first_connects ? 1 : 0) + ">.\n"),
              std::string::npos);
    EXPECT_TRUE(g.proc(1 - connecting).wait_for_output("A new QSbroker is connecting on conn <"));
  }
}

// A broker is admitted only on the trust check of what the system says of the peer: with
// loopback not among trusted_peers, the opening side does not join and the accepting side
// refuses; neither lists the other.
TEST_F(BrokerGroupTest, ABrokerLinksOnlyWithATrustedPeer) {
  struct Row {
    const char *what;
    int untrusting;
    std::string trace;
  } rows[] = {
      {"the side that connects", 0, "is not a trusted peer: not joined.\n"},
      {"the side that accepts", 1, "is not a trusted peer: refused.\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    BrokerGroup g(dir() + "/" + std::to_string(r.untrusting), TutGetSocketDir(), 2);
    g.set_names(0, {"connect_one:" + g.link(1)});
    g.set_extra(r.untrusting, {"setopt trusted_peers 192.0.2.1"});
    ASSERT_TRUE(g.start(1));
    ASSERT_TRUE(g.start(0));
    EXPECT_TRUE(g.proc(r.untrusting).wait_for_output(r.trace)) << g.proc(r.untrusting).output();
    for (int i : {0, 1}) {
      BrokerClient c(g.port(i), "/asker_" + std::to_string(i));
      ASSERT_TRUE(c.joined());
      EXPECT_EQ(c.group_names(), std::vector<std::string>{g.name(i)});
    }
  }
}

// B, then A and C linking to B: A learns of C through B; a SIGKILL of B drops B and C on A (and
// B on C), and both ends relink when B comes back on its ports.
TEST_F(BrokerGroupTest, LineOfThreeLearnsTheFarEndAndRelinksAfterKill) {
  BrokerGroup g(dir(), TutGetSocketDir(), 3);
  const int A = 0, B = 1, C = 2;
  ASSERT_TRUE(g.start_line(A, B, C));
  ASSERT_TRUE(g.wait_members(A, {A, B, C})) << g.proc(A).output();
  ASSERT_TRUE(g.wait_members(C, {A, B, C})) << g.proc(C).output();
  EXPECT_TRUE(g.proc(A).wait_for_output("A new server <" + g.name(C) + "> has connected to this group.\n"));

  g.kill_hard(B);
  EXPECT_TRUE(g.proc(A).wait_for_output("Closing connection to QSbroker <" + g.name(B) + ">.\n"));
  EXPECT_TRUE(g.proc(A).wait_for_output("Destroying indirect QSbroker <" + g.name(C) + ">.\n"));
  EXPECT_TRUE(g.proc(C).wait_for_output("Destroying indirect QSbroker <" + g.name(B) + ">.\n"));
  EXPECT_TRUE(g.wait_members(A, {A})) << g.proc(A).output();
  ASSERT_TRUE(g.start(B)) << g.proc(B).output();
  EXPECT_TRUE(g.wait_members(B, {A, B, C})) << g.proc(B).output();
  EXPECT_TRUE(g.wait_members(A, {A, B, C})) << g.proc(A).output();
  EXPECT_TRUE(g.wait_members(C, {A, B, C})) << g.proc(C).output();
}

// In a triangle the loss of one broker leaves the other two linked directly.
TEST_F(BrokerGroupTest, TriangleSurvivesTheLossOfOne) {
  BrokerGroup g(dir(), TutGetSocketDir(), 3);
  g.set_names(1, {"connect_one:" + g.link(0)});
  g.set_names(2, {"connect_one:" + g.link(0), "connect_one:" + g.link(1)});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.start(i)) << g.proc(i).output();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.wait_members(i, {0, 1, 2})) << g.proc(i).output();
  g.kill_hard(1);
  EXPECT_TRUE(g.wait_members(0, {0, 2})) << g.proc(0).output();
  EXPECT_TRUE(g.wait_members(2, {0, 2})) << g.proc(2).output();
  EXPECT_EQ(g.proc(0).output().find("Destroying indirect QSbroker <" + g.name(2) + ">"), std::string::npos);
}

// A broker that joins through one member is primed with the whole group: the other members and
// their clients' names (a name in use behind the member it did not link to is refused on it).
TEST_F(BrokerGroupTest, AJoinerIsPrimedWithTheWholeGroup) {
  BrokerGroup g(dir(), TutGetSocketDir(), 3);
  g.set_names(1, {"connect_one:" + g.link(0)});
  ASSERT_TRUE(g.start(0));
  ASSERT_TRUE(g.start(1));
  ASSERT_TRUE(g.wait_members(0, {0, 1})) << g.proc(0).output();
  BrokerClient holder(g.port(1), "/primed_name");
  ASSERT_TRUE(holder.joined()) << holder.result.info;
  ASSERT_TRUE(g.proc(0).wait_for_output("subscribing to subject </primed_name>")) << g.proc(0).output();
  g.set_names(2, {"connect_one:" + g.link(0)});
  ASSERT_TRUE(g.start(2));
  ASSERT_TRUE(g.wait_members(2, {0, 1, 2})) << g.proc(2).output();
  Newcomer same(g.port(2), "/PRIMED_NAME", 6001);
  std::string info;
  EXPECT_EQ(same.status(20.0, &info), 0) << g.proc(2).output();
  EXPECT_EQ(info, "Client name </PRIMED_NAME> is not unique.\n");
  EXPECT_TRUE(g.proc(1).wait_for_output("Unique subject name </PRIMED_NAME> is already in use on this server.\n"));
}

// A name in use on B is refused on A in another mix of case, and admitted once its holder left;
// a check pending on a stopped B ends when B is SIGKILLed: a broker that leaves has answered.
TEST_F(BrokerGroupTest, ClientNamesAreUniqueAcrossBrokers) {
  BrokerGroup g(dir(), TutGetSocketDir(), 2);
  const int A = 0, B = 1;
  g.set_names(A, {"connect_one:" + g.link(B)});
  ASSERT_TRUE(g.start(B));
  ASSERT_TRUE(g.start(A));
  ASSERT_TRUE(g.wait_members(A, {A, B})) << g.proc(A).output();
  {
    auto holder = std::make_unique<BrokerClient>(g.port(B), "/Shared/Name", std::vector<std::string>{}, "other_project");
    ASSERT_TRUE(holder->joined()) << holder->result.info;
    ASSERT_TRUE(g.proc(A).wait_for_output("subscribing to subject </Shared/Name>")) << g.proc(A).output();
    Newcomer refused(g.port(A), "/shared/NAME", 6101);
    std::string info;
    EXPECT_EQ(refused.status(20.0, &info), 0) << g.proc(A).output();
    EXPECT_EQ(info, "Client name </shared/NAME> is not unique.\n");
    holder.reset();
    ASSERT_TRUE(g.proc(B).wait_for_output("Closing connection to client </Shared/Name>.\n"));
    EXPECT_TRUE(qstest::wait_until([&] {
      Newcomer again(g.port(A), "/shared/NAME", 6102);
      return again.status(20.0) == 1;
    })) << g.proc(A).output();
  }
  // Pending on a stopped B, then B is gone.
  BrokerClient holder(g.port(B), "/stopped/name");
  ASSERT_TRUE(holder.joined());
  ASSERT_TRUE(g.proc(A).wait_for_output("subscribing to subject </stopped/name>")) << g.proc(A).output();
  g.signal(B, SIGSTOP);
  Newcomer pending(g.port(A), "/stopped/name", 6201);
  EXPECT_EQ(pending.status(0.5), -1) << "answered while its holder's broker is stopped";
  g.kill_hard(B);
  EXPECT_EQ(pending.status(20.0), 1) << g.proc(A).output();
  EXPECT_EQ(g.proc(A).output().find("No answer of the group about client name"), std::string::npos);
}

// With a fake peer broker: the broker asks it in the older form (the name and 1), its answer
// decides, a second check of a pending name is refused at once and one without an answer is
// refused after client_connect_timeout; the broker answers the fake's checks for its own clients
// (in use whatever the case), and malformed checks draw their warnings and change nothing.
TEST_F(BrokerGroupTest, UniqueNameChecksWithAFakePeer) {
  BrokerGroup g(dir(), TutGetSocketDir(), 1);
  g.set_extra(0, {"setopt client_connect_timeout 2"});
  ASSERT_TRUE(g.start(0));
  const std::string self = g.name(0);
  FakeServer f("/fake_broker", 31337);
  ASSERT_TRUE(f.join(g.port(0), self)) << g.proc(0).output();
  ASSERT_TRUE(fake_subscribes(f, self, 1, "/held/..."));
  ASSERT_TRUE(g.proc(0).wait_for_output("Server </fake_broker> subscribing to subject </held/...>"));
  auto answer = [&](T_IPC_MSG call, T_INT4 verdict) {
    return f.send_group(T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT, call->server_seq_num, {}, [&](T_IPC_MSG m) {
      TipcMsgSetDest(m, self.c_str());
      TipcMsgAppendInt4(m, verdict);
    });
  };
  size_t asked = 0;
  for (T_INT4 verdict : {1, 0}) {
    SCOPED_TRACE(verdict);
    const std::string name = "/held/" + std::to_string(verdict);
    Newcomer n(g.port(0), name, 7000 + verdict);
    ASSERT_TRUE(n.started);
    T_IPC_MSG call = f.wait_for(T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67, 10.0, asked++);
    ASSERT_NE(call, nullptr) << g.proc(0).output();
    T_STR asked_name = nullptr;
    T_INT4 still = 0;
    T_INT4 fields = 0;
    TipcMsgGetNumFields(call, &fields);
    EXPECT_EQ(fields, 2);
    ASSERT_TRUE(TipcMsgSetCurrent(call, 0) && TipcMsgNextStr(call, &asked_name) && TipcMsgNextInt4(call, &still));
    EXPECT_EQ(std::string(asked_name), name);
    EXPECT_EQ(still, 1);
    ASSERT_TRUE(answer(call, verdict));
    EXPECT_EQ(n.status(20.0), verdict) << g.proc(0).output();
  }
  EXPECT_TRUE(f.of_type(T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL).empty()) << "a form of the later set";
  {
    const std::string slow = "/held/slow";
    Newcomer first(g.port(0), slow, 7100);
    ASSERT_NE(f.wait_for(T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67, 10.0, asked++), nullptr);
    Newcomer second(g.port(0), slow, 7101);
    EXPECT_EQ(second.status(20.0), 0);
    EXPECT_EQ(first.status(20.0), 0);
    EXPECT_TRUE(g.proc(0).wait_for_output("No answer of the group about client name <" + slow + "> in time: refused.\n"));
  }

  // The fake asks about a direct client of the broker in another case mix, and about a free name.
  BrokerClient local(g.port(0), "/Local/Client");
  ASSERT_TRUE(local.joined());
  struct Ask {
    const char *name;
    T_INT4 answer;
  } asks[] = {{"/local/CLIENT", 0}, {"/nobody/here", 1}};
  T_INT4 seq = 2;
  size_t results = 0;
  for (const Ask &a : asks) {
    SCOPED_TRACE(a.name);
    ASSERT_TRUE(f.send_group(T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67, seq++, {self}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, a.name);
      TipcMsgAppendInt4(m, 1);
    }));
    T_IPC_MSG result = f.wait_for(T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT, 10.0, results++);
    ASSERT_NE(result, nullptr) << g.proc(0).output();
    EXPECT_EQ(srvtest::first_int4(result), a.answer);
  }
  EXPECT_TRUE(g.proc(0).wait_for_output(
      "TbrkCbServerUniqueSubjectCheck: Unique subject name </local/CLIENT> is already in use on this server.\n"))
      << g.proc(0).output();
  // Malformed checks and answers: each its warning, no answer, nothing changed.
  struct Bad {
    const char *what;
    T_INT4 type;
    void (*fill)(T_IPC_MSG);
    const char *warning;
  } bads[] = {
      {"a check without fields", T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67, [](T_IPC_MSG) {},
       "TbrkCbServerUniqueSubjectCheck: could not parse SRV_UNIQUE_SUBJECT_CHECK message.\n"},
      {"a check of an int4 only", T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67, [](T_IPC_MSG m) { TipcMsgAppendInt4(m, 1); },
       "TbrkCbServerUniqueSubjectCheck: could not parse SRV_UNIQUE_SUBJECT_CHECK message.\n"},
      {"an answer with a string", T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT, [](T_IPC_MSG m) { TipcMsgAppendStr(m, "yes"); },
       "TbrkCbServerUniqueSubjectCheckResult: could not parse SRV_UNIQUE_SUBJECT_CHECK_RESULT msg.\n"},
  };
  for (const Bad &b : bads) {
    SCOPED_TRACE(b.what);
    ASSERT_TRUE(f.send_group(b.type, seq++, {self}, [&](T_IPC_MSG m) {
      if (b.type == T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT) TipcMsgSetDest(m, self.c_str());
      b.fill(m);
    }));
    EXPECT_TRUE(g.proc(0).wait_for_output(b.warning)) << g.proc(0).output();
  }
  f.pump(0.2);
  EXPECT_EQ(f.of_type(T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT).size(), results);
  Newcomer still(g.port(0), "/still/served", 7200);
  EXPECT_EQ(still.status(20.0), 1) << g.proc(0).output();
  EXPECT_FALSE(f.closed());
}

// Messages a peer broker forwards: a wildcard destination matching two subjects reaches each
// subscriber of either once and a client of both once; a number sent twice is delivered once; a
// message for another project or of an unknown sending broker (delivered: it came over a trusted
// link) behaves as said.
TEST_F(BrokerGroupTest, ForwardedMessagesReachEachClientOnce) {
  BrokerGroup g(dir(), TutGetSocketDir(), 1);
  ASSERT_TRUE(g.start(0));
  const std::string self = g.name(0);
  BrokerClient of_a(g.port(0), "/client_a", {"/wc/a"});
  BrokerClient of_b(g.port(0), "/client_b", {"/wc/b"});
  BrokerClient of_both(g.port(0), "/client_ab", {"/wc/a", "/wc/b"});
  BrokerClient of_pattern(g.port(0), "/client_star", {"/wc/*"});
  BrokerClient elsewhere(g.port(0), "/client_other", {"/wc/a"}, "other_project");
  for (BrokerClient *c : {&of_a, &of_b, &of_both, &of_pattern, &elsewhere}) ASSERT_TRUE(c->joined()) << c->result.info;
  FakeServer f("/fake_broker", 31338);
  ASSERT_TRUE(f.join(g.port(0), self)) << g.proc(0).output();

  ASSERT_TRUE(forward(f, self, 1, "/wc/*", "to all"));
  ASSERT_TRUE(forward(f, self, 1, "/wc/*", "the same number again"));
  ASSERT_TRUE(forward(f, self, 2, "/wc/a", "to a"));
  ASSERT_TRUE(forward(f, self, 3, "/wc/b", "to b"));
  ASSERT_TRUE(f.send_group(T_MT_INFO, 4, {self}, [&](T_IPC_MSG m) {
    TipcMsgSetDest(m, "/wc/a");
    m->app = TutStrDup("proj");
    TipcMsgAppendStr(m, "from an unknown broker");
  }, "/unknown_broker"));
  ASSERT_TRUE(forward(f, self, 5, "/wc/*", "marker"));
  struct Want {
    const char *who;
    BrokerClient *client;
    std::vector<std::string> texts;
  } wants[] = {
      {"a subscriber of /wc/a", &of_a, {"to all", "to a", "from an unknown broker", "marker"}},
      {"a subscriber of /wc/b", &of_b, {"to all", "to b", "marker"}},
      {"a subscriber of both", &of_both, {"to all", "to a", "to b", "from an unknown broker", "marker"}},
      {"a subscriber of /wc/*", &of_pattern, {"to all", "to a", "to b", "from an unknown broker", "marker"}},
  };
  for (Want &w : wants) {
    SCOPED_TRACE(w.who);
    EXPECT_EQ(w.client->receive_until("marker"), w.texts) << g.proc(0).output();
  }
  EXPECT_TRUE(g.proc(0).wait_for_output("TbrkCbServerClientRouteMsg: could not lookup server /unknown_broker"));
  // The other project's client got nothing: a message for its project reaches it next.
  ASSERT_TRUE(forward(f, self, 6, "/wc/a", "other marker", "other_project"));
  EXPECT_EQ(elsewhere.receive_until("other marker"), std::vector<std::string>{"other marker"});
}

}  // namespace
