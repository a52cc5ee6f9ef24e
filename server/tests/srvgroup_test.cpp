// The server group end to end: real qsserver processes that link over TCP on loopback, route a
// client's message by destination-server list, drop and relink servers that die, and a fake
// server peer that checks the acknowledged group messages, the trust rules and the hostile
// inputs of the group.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include "qstest.h"
#include "srvgroup.h"

namespace {

using srvtest::FakeServer;
using srvtest::GroupClient;
using srvtest::ServerGroup;

class SrvGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/srvgroup.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    pair_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Starts servers 0 and 1 of the group, 1 connecting to 0 over TCP.
  static void start_pair(ServerGroup &g) {
    g.set_names(1, {"connect_one:" + g.link(0)});
    ASSERT_TRUE(g.start(0));
    ASSERT_TRUE(g.start(1));
  }
  // Starts servers 0 and 1 of the group sharing the socket directory `sockets`: each listens on
  // the local link local:_node:GROUP<i> (and on its TCP link with `tcp_too`), no TCP peer is
  // trusted, and 1 connects to 0 over the local link.
  static void start_local_pair(ServerGroup &g, const std::string &sockets, bool tcp_too) {
    std::filesystem::create_directories(sockets);
    std::filesystem::permissions(sockets, std::filesystem::perms::owner_all);
    for (int i = 0; i < 2; ++i) {
      g.proc(i).use_socket_dir(sockets);
      g.set_extra(i, {"setopt conn_names local:_node:GROUP" + std::to_string(i) + (tcp_too ? ", " + g.link(i) : ""),
                      "setopt trusted_peers 192.0.2.1"});
    }
    g.set_names(1, {"connect_one:local:_node:GROUP0"});
    ASSERT_TRUE(g.start(0));
    ASSERT_TRUE(g.start(1));
    ASSERT_TRUE(g.proc(1).wait_for_output("GROUP0> is connected to 0 other QSservers.\n"));
  }
  // A started pair (see start_pair) in pair_ with a client on each server, a_ on 0 reaching b_
  // on 1; `extra` holds server 0's own commands.
  void start_linked_pair(std::vector<std::string> extra = {}) {
    pair_ = std::make_unique<ServerGroup>(dir_, 2);
    if (!extra.empty()) pair_->set_extra(0, std::move(extra));
    ASSERT_NO_FATAL_FAILURE(start_pair(*pair_));
    a_ = std::make_unique<GroupClient>(pair_->port(0), "/client_a");
    b_ = std::make_unique<GroupClient>(pair_->port(1), "/client_b");
    ASSERT_TRUE(srvtest::reaches(*a_, *b_, "/client_b", pair_->name(1)));
  }
  std::string dir_;
  std::unique_ptr<ServerGroup> pair_;
  std::unique_ptr<GroupClient> a_, b_;
};

// Sends a control message for the named server.
bool send_control(srvtest::RawClient &client, const std::string &server, const std::string &command) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgSetDest(msg, server.c_str());
  TipcMsgAppendStr(msg, command.c_str());
  bool ok = client.send(msg);
  TipcMsgDestroy(msg);
  return ok;
}

// Two servers link whichever of them connects, and clients of each reach the other's clients.
TEST_F(SrvGroupTest, TwoServersLinkEitherSideConnecting) {
  for (bool first_connects : {false, true}) {
    SCOPED_TRACE(first_connects ? "the first started connects (reconnect timer)" : "the second started connects");
    ServerGroup g(dir_ + (first_connects ? "/late" : "/early"), 2);
    g.set_names(first_connects ? 0 : 1, {"connect_one:" + g.link(first_connects ? 1 : 0)});
    ASSERT_TRUE(g.start(0));
    ASSERT_TRUE(g.start(1));
    GroupClient a(g.port(0), "/client_a");
    GroupClient b(g.port(1), "/client_b");
    ASSERT_TRUE(a.joined());
    ASSERT_TRUE(b.joined());
    EXPECT_TRUE(srvtest::reaches(a, b, "/client_b", g.name(1)));
    EXPECT_TRUE(srvtest::reaches(b, a, "/client_a", g.name(0)));
  }
}

// B, then A and C linking to B: A learns of C from B's announcements and routes to a client on
// C through B; killing B drops it and C on A, and A relinks when B comes back.
TEST_F(SrvGroupTest, LineRoutesThroughTheMiddleAndRelinksAfterKill) {
  ServerGroup g(dir_, 3);
  const int A = 0, B = 1, C = 2;
  ASSERT_TRUE(g.start_line(A, B, C));
  ASSERT_TRUE(g.proc(A).wait_for_output("A new server <" + g.name(C) + "> has connected to this group.\n"));
  GroupClient a(g.port(A), "/client_a");
  GroupClient c(g.port(C), "/client_c");
  ASSERT_TRUE(a.joined());
  ASSERT_TRUE(c.joined());
  EXPECT_TRUE(srvtest::reaches(a, c, "/client_c", g.name(C)));

  g.kill_hard(B);
  EXPECT_TRUE(g.proc(A).wait_for_output("Closing connection to QSserver <" + g.name(B) + ">.\n"));
  EXPECT_TRUE(g.proc(A).wait_for_output("Destroying indirect QSserver <" + g.name(C) + ">.\n"));
  EXPECT_TRUE(g.proc(C).wait_for_output("Destroying indirect QSserver <" + g.name(B) + ">.\n"));
  ASSERT_TRUE(g.start(B));
  GroupClient b(g.port(B), "/client_b");
  ASSERT_TRUE(b.joined());
  EXPECT_TRUE(srvtest::reaches(a, b, "/client_b", g.name(B)));
  EXPECT_TRUE(srvtest::reaches(c, b, "/client_b", g.name(B)));
}

// In a triangle the loss of one server leaves the other two linked directly.
TEST_F(SrvGroupTest, TriangleSurvivesTheLossOfOne) {
  ServerGroup g(dir_, 3);
  g.set_names(1, {"connect_one:" + g.link(0)});
  g.set_names(2, {"connect_one:" + g.link(0), "connect_one:" + g.link(1)});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.start(i));
  GroupClient c0(g.port(0), "/client_0");
  GroupClient c2(g.port(2), "/client_2");
  ASSERT_TRUE(c0.joined());
  ASSERT_TRUE(c2.joined());
  EXPECT_TRUE(srvtest::reaches(c0, c2, "/client_2", g.name(2)));
  g.kill_hard(1);
  EXPECT_TRUE(g.proc(0).wait_for_output("Destroying indirect QSserver <" + g.name(1) + ">.\n"));
  EXPECT_TRUE(srvtest::reaches(c0, c2, "/client_2", g.name(2)));
  EXPECT_TRUE(srvtest::reaches(c2, c0, "/client_0", g.name(0)));
}

// A stopped server answers no keep-alive: the other one drops it.
TEST_F(SrvGroupTest, KeepAliveCatchesAStoppedServer) {
  ASSERT_NO_FATAL_FAILURE(start_linked_pair());
  ServerGroup &g = *pair_;
  g.signal(1, SIGSTOP);
  EXPECT_TRUE(g.proc(0).wait_for_output("Detected network failure with QSserver <" + g.name(1) + ">.\n"));
  g.signal(1, SIGCONT);
}

class SrvGroupFakeTest : public SrvGroupTest {
 protected:
  void SetUp() override {
    SrvGroupTest::SetUp();
    group_ = std::make_unique<ServerGroup>(dir_, 1);
    ASSERT_TRUE(group_->start(0));
  }
  ServerGroup &g() { return *group_; }
  std::string self() { return g().name(0); }
  std::unique_ptr<ServerGroup> group_;
};

// A group message goes once per first hop with the names behind it; each target acknowledges
// for itself; after a graph change only those that did not are sent it again, and once all
// have, nothing more.
TEST_F(SrvGroupFakeTest, OneCopyPerFirstHopAndResendToTheMissing) {
  FakeServer f1("/fake1", 101), f2("/fake2", 102);
  ASSERT_TRUE(f1.join(g().port(0), self()));
  ASSERT_TRUE(f1.announce(1, self(), "/behind1", 201));
  ASSERT_TRUE(f1.announce(2, self(), "/behind2", 202));
  ASSERT_TRUE(f1.announce_conn(3, self(), "/behind1"));
  ASSERT_TRUE(f1.announce_conn(4, self(), "/behind2"));
  for (T_INT4 seq = 1; seq <= 4; ++seq)
    ASSERT_NE(f1.wait_for(T_MT_SRV_GMD_ACK, 10.0, static_cast<size_t>(seq - 1)), nullptr) << seq;
  f1.forget();
  // A new server joins: the server announces it to the group.
  ASSERT_TRUE(f2.join(g().port(0), self()));
  T_IPC_MSG copy = f1.wait_for(T_MT_SRV_SERVER_CREATE, 10.0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(srvtest::dest_servers(copy), (std::vector<std::string>{"/behind1", "/behind2", "/fake1"}));
  const T_INT4 seq = copy->server_seq_num;
  EXPECT_NE(seq, 0);
  f1.pump(0.3);
  EXPECT_EQ(f1.of_type(T_MT_SRV_SERVER_CREATE).size(), 1u);
  ASSERT_TRUE(f1.ack(self(), seq));
  ASSERT_TRUE(f1.ack(self(), seq, "/behind1"));
  // The server has read the answers once it acknowledges what came after them.
  ASSERT_TRUE(f1.announce(5, self(), "/barrier", 205));
  ASSERT_NE(f1.wait_for(T_MT_SRV_GMD_ACK, 10.0), nullptr);
  f1.forget();
  // A graph change: the second fake leaves.
  f2.close();
  ASSERT_TRUE(g().proc(0).wait_for_output("Closing connection to QSserver </fake2>.\n"));
  T_IPC_MSG again = nullptr;
  for (int i = 0; i < 3 && again == nullptr; ++i) {
    T_IPC_MSG m = f1.wait_for(T_MT_SRV_SERVER_CREATE, 5.0);
    if (m != nullptr && m->server_seq_num == seq) again = m;
  }
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(srvtest::dest_servers(again), (std::vector<std::string>{"/behind2"}));
  ASSERT_TRUE(f1.ack(self(), seq, "/behind2"));
  f1.forget();
  // Another change: nothing is pending any more.
  FakeServer f3("/fake3", 103);
  ASSERT_TRUE(f3.join(g().port(0), self()));
  f3.close();
  ASSERT_TRUE(g().proc(0).wait_for_output("Closing connection to QSserver </fake3>.\n"));
  f1.pump(1.0);
  for (T_IPC_MSG m : f1.of_type(T_MT_SRV_SERVER_CREATE)) EXPECT_NE(m->server_seq_num, seq);
}

// Every acknowledged message is acknowledged, duplicates too, but only new numbers are acted
// on; numbers wrap from the largest int4 to the smallest.
TEST_F(SrvGroupFakeTest, DuplicatesAreAcknowledgedNotActedOn) {
  FakeServer f("/fake", 100);
  ASSERT_TRUE(f.join(g().port(0), self()));
  struct Case {
    T_INT4 seq;
    const char *server;
    bool created;
  } cases[] = {
      {10, "/s10", true},
      {10, "/s10dup", false},
      {9, "/s9", false},
      {2147483647, "/smax", true},
      {-2147483647 - 1, "/swrapped", true},
      {1500000000, "/sbefore", false},
      {-2147483647, "/snext", true},
  };
  size_t acks = 0;
  T_INT4 pid = 300;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.server);
    ASSERT_TRUE(f.announce(c.seq, self(), c.server, ++pid));
    T_IPC_MSG ack = f.wait_for(T_MT_SRV_GMD_ACK, 10.0, acks++);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(srvtest::first_int4(ack), c.seq);
  }
  for (const Case &c : cases) {
    const std::string line = std::string("A new server <") + c.server + "> has connected to this group.\n";
    EXPECT_EQ(g().proc(0).output().find(line) != std::string::npos, c.created) << c.server;
  }
}

// Malformed group messages change nothing; a local link name with a path is dropped.
TEST_F(SrvGroupFakeTest, BadGroupMessagesAndPathNames) {
  FakeServer f("/fake", 100);
  ASSERT_TRUE(f.join(g().port(0), self()));
  ASSERT_TRUE(f.send_group(T_MT_SRV_SERVER_CREATE, 1, {self()}, [](T_IPC_MSG m) { TipcMsgAppendStr(m, "/half"); }));
  ASSERT_TRUE(g().proc(0).wait_for_output("TsrvCbServerServerCreate: Bad msg from server.\n"));
  ASSERT_TRUE(f.send_group(T_MT_SRV_CONN_DESTROY, 2, {self()}, [](T_IPC_MSG m) { TipcMsgAppendInt4(m, 7); }));
  ASSERT_TRUE(g().proc(0).wait_for_output("TsrvCbServerConnDestroy: could not parse message.\n"));
  ASSERT_TRUE(f.announce(3, self(), "/pathy", 400, "local:_node:/tmp/elsewhere"));
  EXPECT_TRUE(g().proc(0).wait_for_output(
      "Link name <local:_node:/tmp/elsewhere> from a srv_server_create announcement names a path outside the socket "
      "directory: dropped.\n"));
  EXPECT_EQ(g().proc(0).output().find("A new server </half>"), std::string::npos);
  EXPECT_EQ(g().proc(0).output().find("A new server </pathy>"), std::string::npos) << "no link name left";
  // The server still serves the peer.
  ASSERT_TRUE(f.announce(4, self(), "/fine", 401));
  EXPECT_TRUE(g().proc(0).wait_for_output("A new server </fine> has connected to this group.\n"));
}

// A second connection of a server's name replaces the first only when the first is dead.
TEST_F(SrvGroupFakeTest, TakeoverOnlyFromADeadConnection) {
  FakeServer old_conn("/fake", 100);
  ASSERT_TRUE(old_conn.join(g().port(0), self()));
  FakeServer refused("/fake", 100);
  ASSERT_TRUE(refused.handshake(g().port(0)));
  ASSERT_TRUE(refused.send_connect_call(self()));
  // The old connection answers the server's keep-alive meanwhile.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!refused.closed() && std::chrono::steady_clock::now() < end) {
    old_conn.pump(0.05);
    refused.pump(0.05);
  }
  EXPECT_TRUE(refused.closed());
  EXPECT_TRUE(g().proc(0).wait_for_output("Server name </fake> is not unique.\n"));
  // Now the old one keeps silent.
  FakeServer taker("/fake", 100);
  ASSERT_TRUE(taker.join(g().port(0), self()));
  EXPECT_TRUE(g().proc(0).wait_for_output("Server </fake> is reconnecting: close the old connection.\n"));
  EXPECT_TRUE(old_conn.wait_closed(10.0));
}

// A TCP peer whose address trusted_peers does not list never becomes a server, whichever side
// connects; one user's servers on one host link over local links without any setting.
TEST_F(SrvGroupTest, OnlyTrustedPeersBecomeServers) {
  ServerGroup g(dir_ + "/tcp", 2);
  g.set_extra(0, {"setopt trusted_peers 192.0.2.1"});
  g.set_names(0, {"connect_one:" + g.link(1)});
  ASSERT_TRUE(g.start(1));
  ASSERT_TRUE(g.start(0));
  EXPECT_TRUE(g.proc(0).wait_for_output("is not a trusted peer: not joined.\n"));
  FakeServer f("/fake", 100);
  ASSERT_TRUE(f.handshake(g.port(0)));
  ASSERT_TRUE(f.send_connect_call(g.name(0)));
  EXPECT_TRUE(f.wait_closed(10.0));
  EXPECT_TRUE(g.proc(0).wait_for_output("is not a trusted peer: refused.\n"));

  // Local links: two servers sharing a socket directory under distinct names.
  ServerGroup l(dir_ + "/local", 2);
  ASSERT_NO_FATAL_FAILURE(start_local_pair(l, dir_ + "/local/sockets", false));
  EXPECT_EQ(l.proc(1).output().find("not a trusted peer"), std::string::npos);
}

// Discovery as the asking server: replies from untrusted addresses, of an old version or
// corrupt are skipped, one without link names connects nothing, and the wait goes on to a good
// one.
TEST_F(SrvGroupTest, DiscoveryTakesOnlyTrustedGoodReplies) {
  ServerGroup g(dir_, 2);
  const int udp = srvtest::free_port(SOCK_DGRAM);
  int responder = socket(AF_INET, SOCK_DGRAM, 0);
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(udp));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(responder, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&other), sizeof other), 0);
  ASSERT_TRUE(g.start(1));
  g.set_names(0, {"udp_broadcast:127.0.0.1:" + std::to_string(udp)});
  g.set_extra(0, {"setopt udp_broadcast_timeout 5"});
  g.proc(0).write_commands(g.commands(0));
  ASSERT_TRUE(g.proc(0).start());
  char buf[600];
  sockaddr_in asker{};
  socklen_t len = sizeof asker;
  ASSERT_TRUE(TutSocketCheck(responder, T_IO_CHECK_READ, 20.0));
  ssize_t n = recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&asker), &len);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 3), "46 ");
  const std::string good = "46 somehost " + g.link(1);
  auto reply = [&](int fd, const std::string &text) {
    return sendto(fd, text.c_str(), text.size() + 1, 0, reinterpret_cast<sockaddr *>(&asker), len) > 0;
  };
  ASSERT_TRUE(reply(stranger, good));
  ASSERT_TRUE(reply(responder, "45 somehost " + g.link(1)));
  ASSERT_TRUE(reply(responder, "46"));
  ASSERT_TRUE(reply(responder, "46 somehost"));
  ASSERT_TRUE(reply(responder, "46 somehost local:_node:/tmp/elsewhere"));
  ASSERT_TRUE(g.proc(0).wait_for_output("Broadcast reply from untrusted address 127.0.0.2: ignoring packet.\n"));
  ASSERT_TRUE(g.proc(0).wait_for_output("Protocol version mismatch (45 vs 46): ignoring packet.\n"));
  ASSERT_TRUE(g.proc(0).wait_for_output("Corrupt packet: ignoring packet.\n"));
  ASSERT_TRUE(g.proc(0).wait_for_output("Conn name is <local:_node:/tmp/elsewhere>\n"));
  ASSERT_TRUE(reply(responder, good));
  EXPECT_TRUE(g.proc(0).wait_for_output("Got good reply with conn <" + g.link(1) + ">\n"));
  EXPECT_TRUE(g.proc(0).wait_for_output("from a discovery reply names a path outside the socket directory: dropped.\n"));
  EXPECT_TRUE(g.proc(0).wait_for_output("QSserver started successfully.\n"));
  GroupClient a(g.port(0), "/client_a");
  GroupClient b(g.port(1), "/client_b");
  EXPECT_TRUE(srvtest::reaches(a, b, "/client_b", g.name(1)));
  close(responder);
  close(stranger);
}

// Control for another server's name goes there from a trusted client and runs there.
TEST_F(SrvGroupTest, ControlForwardedToANamedServer) {
  ASSERT_NO_FATAL_FAILURE(start_linked_pair());
  ServerGroup &g = *pair_;
  ASSERT_TRUE(send_control(a_->raw, g.name(1), "setopt verbose false"));
  EXPECT_TRUE(g.proc(1).wait_for_output("QSserver parsing command string <setopt verbose false>.\n"));
}

}  // namespace

namespace {

// Control for another server from a client that is not trusted is dropped; a trusted one's
// (a local-link peer of the server's user) goes on.
TEST_F(SrvGroupTest, ControlFromAnUntrustedClientStaysHere) {
  ServerGroup g(dir_, 2);
  const std::string sockets = dir_ + "/sockets";
  ASSERT_NO_FATAL_FAILURE(start_local_pair(g, sockets, true));
  GroupClient tcp(g.port(0), "/client_tcp");
  ASSERT_TRUE(tcp.joined());
  ASSERT_TRUE(send_control(tcp.raw, g.name(1), "echo from-tcp"));
  EXPECT_TRUE(g.proc(0).wait_for_output("Control for QSserver </srv_1> from untrusted client </client_tcp> dropped.\n"));
  srvtest::RawClient local;
  srvtest::ClientIdentity id;
  id.unique_subject = "/client_local";
  srvtest::ConnectCall call;
  call.subjects = {"/client_local"};
  call.lb_flags = {1};
  ASSERT_TRUE(local.connect_local(sockets + "/GROUP0"));
  ASSERT_EQ(local.join(call, 69, id).status, 1);
  ASSERT_TRUE(send_control(local, g.name(1), "echo from-local"));
  EXPECT_TRUE(g.proc(1).wait_for_output("QSserver parsing command string <echo from-local>.\n"));
  EXPECT_EQ(g.proc(1).output().find("from-tcp"), std::string::npos);
}

}  // namespace

namespace {

// connect_one_stop: the first entry that answers ends the sweep, and its server is not
// reconnected when it is lost.
TEST_F(SrvGroupTest, ConnectOneStopEndsTheSweepWithoutReconnection) {
  ServerGroup g(dir_, 3);
  g.set_names(0, {"connect_one_stop:" + g.link(1), "connect_one_stop:" + g.link(2)});
  ASSERT_TRUE(g.start(1));
  ASSERT_TRUE(g.start(0));
  EXPECT_EQ(g.proc(0).output().find("Attempting to connect to QSserver with name <" + g.link(2) + ">."),
            std::string::npos);
  g.kill_hard(1);
  ASSERT_TRUE(g.proc(0).wait_for_output("Destroying indirect QSserver <" + g.name(1) + ">.\n"));
  // Once the server has answered a new client, the loss has been handled in full.
  GroupClient a(g.port(0), "/client_a");
  ASSERT_TRUE(a.joined());
  EXPECT_EQ(g.proc(0).output().find("Attempting auto-reconnect"), std::string::npos);
  EXPECT_EQ(g.proc(0).output().find("Attempting reconnects."), std::string::npos);
}

}  // namespace

namespace {

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server logs copy what a direct server's connection reads and writes, from its
// srv_connect_call on.
TEST_F(SrvGroupTest, ServerLogsRecordTheGroupsMessages) {
  const std::string in_log = dir_ + "/in.log", out_log = dir_ + "/out.log";
  ASSERT_NO_FATAL_FAILURE(start_linked_pair({"setopt log_in_server " + in_log, "setopt log_out_server " + out_log}));
  ASSERT_TRUE(srvtest::reaches(*b_, *a_, "/client_a", pair_->name(0)));
  // The logs are written as the messages pass; their files are read once both hold them.
  auto done = [&] {
    return file_text(in_log).find("hello ") != std::string::npos &&
           file_text(out_log).find("srv_end_of_init") != std::string::npos;
  };
  EXPECT_TRUE(qstest::wait_until(done));
  const std::string in = file_text(in_log), out = file_text(out_log);
  EXPECT_NE(in.find("srv_connect_call"), std::string::npos) << in;
  EXPECT_NE(in.find("hello "), std::string::npos) << in;
  EXPECT_NE(out.find("srv_connect_result"), std::string::npos) << out;
  EXPECT_NE(out.find("srv_end_of_init"), std::string::npos) << out;
}

}  // namespace
