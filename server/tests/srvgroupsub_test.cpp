// Publish and subscribe across the server group end to end: real qsserver processes linked on
// loopback pass their subscriptions to each other (also the ones made before they linked),
// route a client's published messages along first hops so that each subscriber on another
// server gets each message once, keep doing so after the middle server of a line is killed and
// restarted, relay a group-wide stop once per server, and read a fake peer's malformed group
// descriptions and subscriptions without changing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qstest.h"
#include "srvgroup.h"

namespace {

using srvtest::FakeServer;
using srvtest::GroupClient;
using srvtest::ServerGroup;

// A client of one server that subscribes subjects, publishes numbered strings and reads what
// came until a fence: a message it sent to its own name, or one a publisher sent to it.
class PubSubClient {
 public:
  PubSubClient(int port, std::string name) : name_(std::move(name)), client_(port, name_) {}
  bool joined() const { return client_.joined(); }
  const std::string &name() const { return name_; }

  bool subscribe(const std::string &subject, bool on = true) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgSetDest(m, "_server");
    TipcMsgAppendStr(m, subject.c_str());
    TipcMsgAppendInt4(m, on ? 1 : 0);
    TipcMsgAppendInt4(m, 1);
    bool ok = client_.raw.send(m);
    TipcMsgDestroy(m);
    // Requests of one connection are handled in order: the own fence comes back after it.
    return ok && publish(name_, "fence:self") && until("fence:self").back() == "fence:self";
  }
  bool publish(const std::string &dest, const std::string &text) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
    TipcMsgSetDest(m, dest.c_str());
    TipcMsgAppendStr(m, text.c_str());
    bool ok = client_.raw.send(m);
    TipcMsgDestroy(m);
    return ok;
  }
  // The texts that came before `fence` (which ends the list), or a list ending "TIMEOUT".
  std::vector<std::string> until(const std::string &fence, double seconds = 20.0) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::string text = client_.receive(0.2);
      if (text.empty()) continue;
      out.push_back(text);
      if (text == fence) return out;
    }
    out.push_back("TIMEOUT");
    return out;
  }
  // Whether a probe to `dest` reaches this client within the time: it is sent again and again
  // while the group links and the subscriptions cross.
  bool probed_by(PubSubClient &publisher, const std::string &dest, double seconds = 30.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (!publisher.publish(dest, "probe " + std::to_string(++n))) return false;
      if (client_.receive(0.3).rfind("probe ", 0) == 0) return true;
    }
    return false;
  }
  // Whether probes from the publisher reach this client both by the subject and by its own
  // name (the fences' way).
  bool reached_by(PubSubClient &publisher, const std::string &subject) {
    return probed_by(publisher, subject) && probed_by(publisher, name_);
  }

 private:
  std::string name_;
  GroupClient client_;
};

// The numbered messages of a run, without the probes before them, ending with the fence.
std::vector<std::string> numbered(const std::vector<std::string> &got) {
  std::vector<std::string> out;
  for (const std::string &t : got)
    if (t.rfind("probe ", 0) != 0) out.push_back(t);
  return out;
}

std::vector<std::string> expected_run(const std::string &tag, int count, const std::string &fence) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(tag + ":" + std::to_string(i));
  out.push_back(fence);
  return out;
}

class SrvGroupSubTest : public qstest::QsTest {
 protected:
  // Publishes `count` numbered messages to the subject, then a fence to each receiver, and
  // checks that each receiver got every number once, in order, before its fence.
  void run(PubSubClient &publisher, const std::string &subject, const std::string &tag, int count,
           const std::vector<PubSubClient *> &receivers) {
    for (int i = 1; i <= count; ++i) ASSERT_TRUE(publisher.publish(subject, tag + ":" + std::to_string(i)));
    const std::string fence = "fence:" + tag;
    for (PubSubClient *r : receivers) ASSERT_TRUE(publisher.publish(r->name(), fence));
    for (PubSubClient *r : receivers)
      EXPECT_EQ(numbered(r->until(fence)), expected_run(tag, count, fence)) << r->name();
  }
};

// A line A-B-C and a triangle: subscribers on B and C, one of them by a wildcard that covers
// its earlier plain subscription, get each message a client of A publishes exactly once.  The
// subscriptions were made before C joined, so they reach the others in the group descriptions
// of priming.  Unsubscribing the wildcard keeps the plain subject and ends the rest.
TEST_F(SrvGroupSubTest, EachSubscriberOnAnotherServerGetsEachMessageOnce) {
  struct Shape {
    const char *name;
    std::vector<std::string> (*names_of_c)(const ServerGroup &);
  };
  const Shape shapes[] = {
      {"line A-B-C", [](const ServerGroup &g) { return std::vector<std::string>{"connect_one:" + g.link(1)}; }},
      {"triangle",
       [](const ServerGroup &g) {
         return std::vector<std::string>{"connect_one:" + g.link(1), "connect_one:" + g.link(0)};
       }},
  };
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    ServerGroup g(dir() + "/" + (shape.name[0] == 'l' ? "line" : "triangle"), 3);
    const int A = 0, B = 1, C = 2;
    g.set_names(A, {"connect_one:" + g.link(B)});
    g.set_names(C, shape.names_of_c(g));
    ASSERT_TRUE(g.start(B));
    ASSERT_TRUE(g.start(C)) << "C is linked first in the line only after its own clients subscribed";
    PubSubClient c(g.port(C), "/sub_c");
    ASSERT_TRUE(c.joined());
    ASSERT_TRUE(c.subscribe("/data/x"));
    ASSERT_TRUE(c.subscribe("/data/..."));
    EXPECT_TRUE(g.proc(B).wait_for_output("Unsubscribing server <" + g.name(C) +
                                          "> from subject </data/x>, because subject </data/...> provides wider "
                                          "subscribe coverage.\n"));
    // A joins a group whose subscriptions exist already.
    ASSERT_TRUE(g.start(A));
    PubSubClient a(g.port(A), "/pub_a");
    PubSubClient b(g.port(B), "/sub_b");
    ASSERT_TRUE(a.joined());
    ASSERT_TRUE(b.joined());
    ASSERT_TRUE(b.subscribe("/data/x"));
    ASSERT_TRUE(c.reached_by(a, "/data/x")) << g.proc(A).output();
    ASSERT_TRUE(b.reached_by(a, "/data/x")) << g.proc(A).output();
    run(a, "/data/x", "first", 50, {&b, &c});
    // The wildcard alone brings /data/y to C.
    run(a, "/data/y", "wild", 5, {&c});

    ASSERT_TRUE(c.subscribe("/data/...", false));
    EXPECT_TRUE(g.proc(A).wait_for_output("Server <" + g.name(C) +
                                          "> unsubscribing from subject </data/...> in project <test_project>.\n"));
    EXPECT_TRUE(g.proc(A).wait_for_output("Server <" + g.name(C) +
                                          "> subscribing to subject </data/x> in project <test_project>.\n"));
    ASSERT_TRUE(a.publish("/data/y", "not for c"));
    // What C gets before its fence is only the numbered run: "not for c" went nowhere.
    run(a, "/data/x", "second", 20, {&b, &c});
  }
}

// The middle server of a line is SIGKILLed and restarted: A and C lose each other and its
// subscriptions, and once B is back and the group has converged every message goes through
// exactly once again.
TEST_F(SrvGroupSubTest, TheGroupConvergesAfterTheMiddleServerIsKilledAndRestarted) {
  ServerGroup g(dir(), 3);
  const int A = 0, B = 1, C = 2;
  ASSERT_TRUE(g.start_line(A, B, C));
  PubSubClient a(g.port(A), "/pub_a");
  PubSubClient c(g.port(C), "/sub_c");
  ASSERT_TRUE(a.joined());
  ASSERT_TRUE(c.joined());
  ASSERT_TRUE(c.subscribe("/feed"));
  ASSERT_TRUE(c.reached_by(a, "/feed"));
  run(a, "/feed", "before", 30, {&c});

  g.kill_hard(B);
  EXPECT_TRUE(g.proc(A).wait_for_output("Destroying indirect QSserver <" + g.name(C) + ">.\n"));
  EXPECT_TRUE(g.proc(A).wait_for_output("Server <" + g.name(C) +
                                        "> unsubscribing from subject </feed> in project <test_project>.\n"));
  ASSERT_TRUE(g.start(B));
  ASSERT_TRUE(c.reached_by(a, "/feed"));
  run(a, "/feed", "after", 30, {&c});
  PubSubClient b(g.port(B), "/sub_b");
  ASSERT_TRUE(b.joined());
  ASSERT_TRUE(b.subscribe("/feed"));
  ASSERT_TRUE(b.reached_by(a, "/feed"));
  run(a, "/feed", "all", 30, {&b, &c});
}

// Two groups, A-B and C-D, joined by one new link B-C: each side hands the other's description
// of its group on to its old group, so A and D know each other, their connections and their
// subscriptions, and messages go both ways end to end.
TEST_F(SrvGroupSubTest, TwoGroupsJoinedByOneLinkRouteEverywhere) {
  ServerGroup g(dir(), 4);
  const int A = 0, B = 1, C = 2, D = 3;
  g.set_names(B, {"connect_one:" + g.link(A)});
  g.set_names(C, {"connect_one:" + g.link(D), "connect_one:" + g.link(B)});
  ASSERT_TRUE(g.start(A));
  ASSERT_TRUE(g.start(B));
  ASSERT_TRUE(g.start(D));
  PubSubClient a(g.port(A), "/end_a");
  PubSubClient d(g.port(D), "/end_d");
  ASSERT_TRUE(a.joined());
  ASSERT_TRUE(d.joined());
  ASSERT_TRUE(a.subscribe("/to_a"));
  ASSERT_TRUE(d.subscribe("/to_d"));
  ASSERT_TRUE(g.start(C));
  EXPECT_TRUE(g.proc(A).wait_for_output("A new server <" + g.name(D) + "> has connected to this group.\n"));
  EXPECT_TRUE(g.proc(D).wait_for_output("A new server <" + g.name(A) + "> has connected to this group.\n"));
  EXPECT_TRUE(g.proc(A).wait_for_output("Server <" + g.name(D) + "> subscribing to subject </to_d> in project <test_project>.\n"));
  EXPECT_TRUE(g.proc(D).wait_for_output("Server <" + g.name(A) + "> subscribing to subject </to_a> in project <test_project>.\n"));
  ASSERT_TRUE(d.reached_by(a, "/to_d"));
  ASSERT_TRUE(a.reached_by(d, "/to_a"));
  run(a, "/to_d", "east", 20, {&d});
  run(d, "/to_a", "west", 20, {&a});
}

// Four fully linked servers, the last three with enable_stop_msgs FALSE: a trusted client's stop
// of all servers stops the first; each other server handles it once (though copies go around
// the cycles), stays up, and keeps its clients.
TEST_F(SrvGroupSubTest, AGroupStopIsHandledOncePerServer) {
  ServerGroup g(dir(), 4);
  for (int i = 1; i < 4; ++i) {
    std::vector<std::string> names;
    for (int j = 0; j < i; ++j) names.push_back("connect_one:" + g.link(j));
    g.set_names(i, names);
    g.set_extra(i, {"setopt enable_stop_msgs false"});
  }
  // Each server links to those started before it while it starts: a full mesh.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.start(i));
  GroupClient keeper(g.port(1), "/keeper");
  ASSERT_TRUE(keeper.joined());
  GroupClient stopper(g.port(0), "/stopper");
  ASSERT_TRUE(stopper.joined());
  T_IPC_MSG stop = TipcMsgCreate(TipcMtLookupByNum(T_MT_SERVER_STOP_CALL));
  TipcMsgSetDest(stop, "_server");
  TipcMsgAppendInt4(stop, 2);
  ASSERT_TRUE(stopper.raw.send(stop));
  TipcMsgDestroy(stop);
  EXPECT_EQ(g.proc(0).wait_exit(20.0), 0);
  // Each server writes the second line after relaying the stop: wait for it too, since the
  // counts below look only at output read so far.
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(g.proc(i).wait_for_output("Received stop all message.\n")) << g.proc(i).output();
    EXPECT_TRUE(g.proc(i).wait_for_output("Enable_Stop_Msgs is FALSE: disallow stop msg.\n")) << g.proc(i).output();
  }
  // The three that stay up still link each other: a message crosses the whole remaining
  // group after every relayed copy.
  GroupClient c2(g.port(2), "/c2");
  GroupClient c3(g.port(3), "/c3");
  ASSERT_TRUE(c2.joined());
  ASSERT_TRUE(c3.joined());
  EXPECT_TRUE(srvtest::reaches(keeper, c3, "/c3", g.name(3)));
  EXPECT_TRUE(srvtest::reaches(c3, c2, "/c2", g.name(2)));
  EXPECT_TRUE(srvtest::reaches(c2, keeper, "/keeper", g.name(1)));
  for (int i = 1; i < 4; ++i) {
    g.proc(i).output();  // what a relayed copy made the server write by now is counted too
    EXPECT_EQ(g.proc(i).occurrences("Received stop all message.\n"), 1u) << i;
    EXPECT_EQ(g.proc(i).occurrences("Enable_Stop_Msgs is FALSE: disallow stop msg.\n"), 1u) << i;
    EXPECT_EQ(kill(g.proc(i).pid(), 0), 0) << i;
  }
  // The keeper was not told to quit: it still gets messages.
  EXPECT_TRUE(srvtest::reaches(c3, keeper, "/keeper", g.name(1)));
}

class SrvGroupSubFakeTest : public SrvGroupSubTest {
 protected:
  void SetUp() override {
    SrvGroupSubTest::SetUp();
    group_ = std::make_unique<ServerGroup>(dir(), 1);
    ASSERT_TRUE(group_->start(0));
  }
  ServerGroup &g() { return *group_; }
  std::string self() { return g().name(0); }
  std::unique_ptr<ServerGroup> group_;
};

// The fourteen arrays of a group description, filled from a table of servers, subscriptions
// and connections; `conn_ends` overrides the connection names array.
struct Prime {
  std::vector<std::string> names, nodes, users, archs, idents;
  std::vector<T_INT4> pids;
  std::vector<T_INT2> versions;
  std::vector<std::string> conn_names;
  std::vector<std::string> sub_servers, sub_projects, sub_subjects;
  std::vector<std::string> server1, server2, links;

  void add_server(const std::string &name, T_INT4 pid, const std::string &link) {
    names.push_back(name);
    nodes.push_back("fakenode");
    users.push_back("fakeuser");
    archs.push_back("arch");
    idents.push_back("ident");
    pids.push_back(pid);
    versions.push_back(69);
    conn_names.push_back(link);
    conn_names.emplace_back("");
  }
  void add_sub(const std::string &server, const std::string &subject) {
    sub_servers.push_back(server);
    sub_projects.emplace_back("test_project");
    sub_subjects.push_back(subject);
  }
  void add_conn(const std::string &a, const std::string &b, const std::string &link) {
    server1.push_back(a);
    server2.push_back(b);
    links.push_back(link);
  }
  static void strs(T_IPC_MSG m, const std::vector<std::string> &v) {
    std::vector<T_STR> p;
    for (const std::string &s : v) p.push_back(const_cast<T_STR>(s.c_str()));
    static char empty[] = "";
    T_STR none[] = {empty};
    TipcMsgAppendStrArray(m, p.empty() ? none : p.data(), static_cast<T_INT4>(p.size()));
  }
  void fill(T_IPC_MSG m) const {
    T_INT4 no4 = 0;
    T_INT2 no2 = 0;
    strs(m, names);
    strs(m, nodes);
    strs(m, users);
    TipcMsgAppendInt4Array(m, pids.empty() ? &no4 : const_cast<T_INT4 *>(pids.data()), static_cast<T_INT4>(pids.size()));
    strs(m, archs);
    strs(m, idents);
    TipcMsgAppendInt2Array(m, versions.empty() ? &no2 : const_cast<T_INT2 *>(versions.data()),
                           static_cast<T_INT4>(versions.size()));
    strs(m, conn_names);
    strs(m, sub_servers);
    strs(m, sub_projects);
    strs(m, sub_subjects);
    strs(m, server1);
    strs(m, server2);
    strs(m, links);
  }
};

// What a new server is told when it joins: a server that knows no other sends a description
// with no server, its own subscriptions, and its one connection, to the joining server.
TEST_F(SrvGroupSubFakeTest, ANewServerIsToldTheGroupItJoins) {
  PubSubClient sub(g().port(0), "/local_sub");
  ASSERT_TRUE(sub.joined());
  // A plain subject under a subscribed wildcard is not told: the group knows the wildcard.
  ASSERT_TRUE(sub.subscribe("/w/x"));
  ASSERT_TRUE(sub.subscribe("/w/..."));
  FakeServer f("/fake", 100);
  ASSERT_TRUE(f.join(g().port(0), self()));
  T_IPC_MSG prime = f.wait_for(T_MT_SRV_SERVER_PRIME, 10.0);
  ASSERT_NE(prime, nullptr);
  T_INT4 fields = 0;
  TipcMsgGetNumFields(prime, &fields);
  ASSERT_EQ(fields, 14);
  TipcMsgSetCurrent(prime, 0);
  std::vector<std::vector<std::string>> arrays;
  for (int i = 0; i < 14; ++i) {
    T_STR *a = nullptr;
    T_INT4 *i4 = nullptr;
    T_INT2 *i2 = nullptr;
    T_INT4 n = 0;
    std::vector<std::string> column;
    if (i == 3) {
      ASSERT_TRUE(TipcMsgNextInt4Array(prime, &i4, &n));
      for (T_INT4 k = 0; k < n; ++k) column.push_back(std::to_string(i4[k]));
    } else if (i == 6) {
      ASSERT_TRUE(TipcMsgNextInt2Array(prime, &i2, &n));
      for (T_INT4 k = 0; k < n; ++k) column.push_back(std::to_string(i2[k]));
    } else {
      ASSERT_TRUE(TipcMsgNextStrArray(prime, &a, &n)) << i;
      for (T_INT4 k = 0; k < n; ++k) column.emplace_back(a[k]);
    }
    arrays.push_back(column);
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(arrays[static_cast<size_t>(i)].empty()) << "no other server, array " << i;
  // Its own subscriptions: the local client's unique subject and the wildcard.
  EXPECT_EQ(arrays[8], (std::vector<std::string>{self(), self()}));
  EXPECT_EQ(arrays[9], (std::vector<std::string>{"test_project", "test_project"}));
  EXPECT_EQ(arrays[10], (std::vector<std::string>{"/local_sub", "/w/..."}));
  // The one connection, between the two of them.
  ASSERT_EQ(arrays[11].size(), 1u);
  std::vector<std::string> ends{arrays[11][0], arrays[12][0]};
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"/fake", self()}));
}

// A fake peer's descriptions whose arrays disagree, and subscriptions of servers nobody knows,
// are refused with warnings and create nothing; a good description creates its servers, their
// subscriptions (published messages then go to them) and connections.
TEST_F(SrvGroupSubFakeTest, BadDescriptionsAndUnknownServersChangeNothing) {
  FakeServer f("/fake", 100);
  ASSERT_TRUE(f.join(g().port(0), self()));
  auto send_prime = [&](const Prime &p) {
    return f.send_group(T_MT_SRV_SERVER_PRIME, 0, {}, [&](T_IPC_MSG m) {
      TipcMsgSetDest(m, self().c_str());
      p.fill(m);
    });
  };
  struct Bad {
    const char *what;
    void (*spoil)(Prime &);
  };
  const Bad bad[] = {
      {"a node missing", [](Prime &p) { p.nodes.pop_back(); }},
      {"a pid too many", [](Prime &p) { p.pids.push_back(7); }},
      {"a version missing", [](Prime &p) { p.versions.pop_back(); }},
      {"one end missing", [](Prime &p) { p.conn_names.pop_back(); }},
      {"an end too many", [](Prime &p) { p.conn_names.emplace_back(""); }},
      {"names after the last end", [](Prime &p) { p.conn_names.emplace_back("tcp:127.0.0.1:9"); }},
      {"a subscription's subject missing", [](Prime &p) { p.sub_subjects.pop_back(); }},
      {"a connection's name missing", [](Prime &p) { p.links.pop_back(); }},
  };
  size_t warned = 0;
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    Prime p;
    p.add_server("/behind", 300, "tcp:127.0.0.1:3");
    p.add_sub("/behind", "/wanted");
    p.add_conn("/fake", "/behind", "tcp:127.0.0.1:3");
    b.spoil(p);
    ASSERT_TRUE(send_prime(p));
    ASSERT_TRUE(g().proc(0).wait_for_count("TsrvCbServerPrime: could not parse message.\n", ++warned));
  }
  // A subscription of a server nobody knows, alone and inside a description.
  ASSERT_TRUE(f.send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, 1, {self()}, [](T_IPC_MSG m) {
    TipcMsgAppendStr(m, "/nobody");
    TipcMsgAppendStr(m, "test_project");
    TipcMsgAppendStr(m, "/wanted");
    TipcMsgAppendInt4(m, 1);
  }));
  ASSERT_TRUE(g().proc(0).wait_for_output("TsrvServerSubjectSetSubscribe: unknown QSserver </nobody>"));
  ASSERT_TRUE(f.send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, 2, {self()}, [](T_IPC_MSG m) {
    TipcMsgAppendStr(m, "/fake");
    TipcMsgAppendInt4(m, 1);
  }));
  ASSERT_TRUE(g().proc(0).wait_for_output("TsrvCbServerServerSubjectSetSubscribe: could not parse message.\n"));
  Prime good;
  good.add_server("/behind", 300, "tcp:127.0.0.1:3");
  good.add_sub("/ghost", "/wanted");
  good.add_sub("/behind", "/wanted");
  good.add_conn("/fake", "/behind", "tcp:127.0.0.1:3");
  // A link of a server with itself, and the same link twice, add nothing.
  good.add_conn("/behind", "/behind", "tcp:127.0.0.1:3");
  good.add_conn("/behind", "/fake", "tcp:127.0.0.1:3");
  ASSERT_TRUE(send_prime(good));
  ASSERT_TRUE(g().proc(0).wait_for_output("Server </behind> subscribing to subject </wanted> in project <test_project>.\n"));
  const std::string out = g().proc(0).output();
  EXPECT_NE(out.find("TsrvServerSubjectSetSubscribe: unknown QSserver </ghost>"), std::string::npos);
  EXPECT_EQ(out.find("A new server </behind>"), out.rfind("A new server </behind>")) << "created once";
  const std::string first = "Server </behind>";
  EXPECT_EQ(out.find(" subscribing to subject </wanted>"), out.find(first + " subscribing to subject </wanted>") + first.size())
      << "no subscription recorded before the good description";
  // A client's message to /wanted goes to /behind through the fake peer, naming /behind.
  GroupClient pub(g().port(0), "/pub");
  ASSERT_TRUE(pub.joined());
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
  TipcMsgSetDest(m, "/wanted");
  TipcMsgAppendStr(m, "to behind");
  ASSERT_TRUE(pub.raw.send(m));
  TipcMsgDestroy(m);
  T_IPC_MSG routed = f.wait_for(T_MT_INFO, 10.0);
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(srvtest::dest_servers(routed), std::vector<std::string>{"/behind"});
  EXPECT_STREQ(routed->app, "test_project");
}

}  // namespace

namespace {

using srvtest::Newcomer;

// Reads a client's connection for the time, answering the server's keep-alive calls.
void answer_keep_alives(srvtest::RawClient &raw, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    T_IPC_MSG m = raw.next(0.05);
    if (m == nullptr) continue;
    if (m->type == T_MT_KEEP_ALIVE_CALL) {
      T_IPC_MSG r = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_RESULT));
      raw.send(r);
      TipcMsgDestroy(r);
    }
    TipcMsgDestroy(m);
  }
}

}  // namespace

// Names across two real servers: a name in use on B is refused on A; the same claims take it
// over only while B's old connection is dead (it answers no sign of life), not while it lives.
TEST_F(SrvGroupSubTest, ANameInUseOnAnotherServerIsRefusedUnlessItsHolderIsDead) {
  ServerGroup g(dir(), 2);
  const int A = 0, B = 1;
  g.set_names(A, {"connect_one:" + g.link(B)});
  ASSERT_TRUE(g.start(B));
  ASSERT_TRUE(g.start(A));
  Newcomer holder(g.port(B), "/taken", 5001);
  ASSERT_EQ(holder.status(20.0), 1);
  ASSERT_TRUE(g.proc(A).wait_for_output("Server <" + g.name(B) +
                                        "> subscribing to subject </taken> in project <test_project>.\n"));
  // Other claims: refused, the holder untouched.
  Newcomer other(g.port(A), "/taken", 5002);
  EXPECT_EQ(other.status(20.0), 0);
  EXPECT_TRUE(g.proc(B).wait_for_output(
      "TsrvCbServerUniqueSubjectCheckCall: Unique subject name </taken> is already in use on this server.\n"));
  // The same claims while the holder answers its keep-alives: refused.
  Newcomer same_alive(g.port(A), "/taken", 5001);
  ASSERT_TRUE(same_alive.started);
  int status = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status == -1 && std::chrono::steady_clock::now() < end) {
    answer_keep_alives(holder.raw, 0.2);
    status = same_alive.status(0.05);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(g.proc(B).output().find("Client </taken> is reconnecting"), std::string::npos);
  // The same claims while the holder is silent: its connection is dead, the name moves to A.
  Newcomer same_dead(g.port(A), "/taken", 5001);
  EXPECT_EQ(same_dead.status(20.0), 1);
  EXPECT_TRUE(g.proc(B).wait_for_output("Client </taken> is reconnecting: close the old connection.\n"));
  // A name nobody else has is accepted without asking.
  Newcomer fresh(g.port(A), "/fresh", 5003);
  EXPECT_EQ(fresh.status(20.0), 1);
}

// With a fake peer that subscribes names: the question goes to it (the short form to a peer of
// version 67), a second connection of a name whose check is pending is refused at once, a
// check that gets no answer within client_connect_timeout is refused, and a late answer changes
// nothing.
TEST_F(SrvGroupSubTest, GroupNameChecksWithAFakePeer) {
  ServerGroup g(dir(), 1);
  g.set_extra(0, {"setopt client_connect_timeout 2"});
  ASSERT_TRUE(g.start(0));
  const std::string self = g.name(0);
  for (uint32_t version : {69u, 67u}) {
    SCOPED_TRACE(version);
    const std::string fake_name = "/fake" + std::to_string(version);
    FakeServer f(fake_name, static_cast<T_INT4>(version));
    ASSERT_TRUE(f.join(g.port(0), self, version));
    const std::string held = "/held" + std::to_string(version);
    ASSERT_TRUE(f.send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, 1, {self}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, fake_name.c_str());
      TipcMsgAppendStr(m, "test_project");
      TipcMsgAppendStr(m, (held + "/...").c_str());
      TipcMsgAppendInt4(m, 1);
    }));
    ASSERT_TRUE(g.proc(0).wait_for_output("Server <" + fake_name + "> subscribing to subject <" + held + "/...>"));
    const T_INT4 call_type = version >= 68 ? T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL : T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67;
    auto answer = [&](T_IPC_MSG call, T_INT4 verdict) {
      return f.send_group(T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT, call->server_seq_num, {}, [&](T_IPC_MSG m) {
        TipcMsgSetDest(m, self.c_str());
        TipcMsgAppendInt4(m, verdict);
      });
    };
    // Answered free, then in use.
    for (T_INT4 verdict : {1, 0}) {
      Newcomer n(g.port(0), held + "/" + std::to_string(verdict), 7000 + verdict);
      ASSERT_TRUE(n.started);
      T_IPC_MSG call = f.wait_for(call_type, 10.0, static_cast<size_t>(1 - verdict));
      ASSERT_NE(call, nullptr);
      T_STR name = nullptr;
      TipcMsgSetCurrent(call, 0);
      if (version < 68) {
        ASSERT_TRUE(TipcMsgNextStr(call, &name));
      } else {
        T_STR project = nullptr;
        ASSERT_TRUE(TipcMsgNextStr(call, &project) && TipcMsgNextStr(call, &name));
        EXPECT_STREQ(project, "test_project");
      }
      EXPECT_EQ(std::string(name), held + "/" + std::to_string(verdict));
      ASSERT_TRUE(answer(call, verdict));
      EXPECT_EQ(n.status(20.0), verdict);
    }
    // No answer: a second connection of the name is refused at once, the first after the
    // timeout; the late answer finds nothing waiting.
    const std::string slow = held + "/slow";
    Newcomer first(g.port(0), slow, 7100);
    T_IPC_MSG call = f.wait_for(call_type, 10.0, 2);
    ASSERT_NE(call, nullptr);
    Newcomer second(g.port(0), slow, 7101);
    EXPECT_EQ(second.status(20.0), 0);
    f.pump(0.1);
    EXPECT_EQ(f.of_type(call_type).size(), 3u) << "no second question while one is pending";
    EXPECT_EQ(first.status(20.0), 0);
    EXPECT_TRUE(g.proc(0).wait_for_output("No answer of the group about client name <" + slow + "> in time: refused.\n"));
    ASSERT_TRUE(answer(call, 1));
    // The server still serves the name once nothing is pending.
    Newcomer again(g.port(0), slow, 7102);
    T_IPC_MSG call2 = f.wait_for(call_type, 10.0, 3);
    ASSERT_NE(call2, nullptr);
    ASSERT_TRUE(answer(call2, 1));
    EXPECT_EQ(again.status(20.0), 1);
  }
}
