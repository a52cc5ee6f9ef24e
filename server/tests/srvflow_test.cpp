// Flow control through the running server: several publishers that outrun a slow subscriber
// are held back instead of the subscriber being dropped, so every message arrives, in order;
// a subscriber that stops reading delays the others only for the hold time limit and is then
// dropped by client_max_buffer while the others get everything; the link to another server
// holds back the publishers that feed it in the same way, and is closed past its own limit; a
// slow subscriber behind a link pauses the reading of that link, which holds back the
// publisher on the other server.
#include <poll.h>
#include <signal.h>

#include "srvflow.h"
#include "srvgroup.h"

namespace {

using srvflow::kSubject;
using srvflow::kWindow;
using srvflow::Shape;
using srvflow::SrvFlowTest;
using srvtest::Peer;

// A subscriber and a publisher of the subject on the server.
void join_pair(srvtest::ServerProcess &server, Peer &sub, Peer &pub) {
  sub.name = "/flow_sub";
  sub.next.assign(1, 0);
  pub.name = "/flow_pub";
  ASSERT_TRUE(srvflow::join(server, sub, false, true)) << server.output();
  ASSERT_TRUE(srvflow::join(server, pub, false, false)) << server.output();
}

// The publisher sends the rest of `total` while the subscriber reads, until it counted them all
// (or `seconds` passed).
void deliver_all(srvtest::ServerProcess &server, Peer &sub, Peer &pub, int total, const std::string &padding,
                 int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (sub.received < total && !sub.broken && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(srvtest::publish_some(pub, 0, total, kSubject, padding, kWindow)) << server.output();
    ASSERT_TRUE(srvtest::receive_some(sub, 64));
    pollfd fds[2] = {{srvtest::peer_socket(sub), POLLIN, 0}, {srvtest::peer_socket(pub), POLLOUT, 0}};
    poll(fds, 2, 50);
    server.wait_for_more(0.0);
  }
}

// Publishers that outrun a subscriber reading a little each turn: they are held back while it
// catches up, it is not dropped, and every subscriber gets every message of every publisher in
// order.  Without flow control the slow subscriber's output passes client_max_buffer within the
// first few turns and it is dropped.
TEST_P(SrvFlowTest, PublishersThatOutrunASlowSubscriberAreHeldBackAndNothingIsLost) {
  expect_held_back_and_nothing_lost(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shapes, SrvFlowTest,
                         ::testing::Values(Shape{"FiveToFiveTcp", false, 5, 5, 10000, 1000000},
                                           Shape{"FiveToFiveLocal", true, 5, 5, 3000, 1000000},
                                           Shape{"OneToOneHundredLocal", true, 1, 100, 3000, 300000}),
                         [](const ::testing::TestParamInfo<Shape> &shape_info) { return std::string(shape_info.param.label); });

// A subscriber that never reads holds the publishers back only for the hold time limit; then
// its output grows until client_max_buffer drops it, and the other subscribers get everything.
TEST_F(SrvFlowTest, ASubscriberThatNeverReadsIsDroppedByTheBufferLimitAndTheOthersGetEverything) {
  const Shape shape{"stuck", true, 5, 5, 4000, 1000000};
  ASSERT_TRUE(server_->serve({"setopt unique_subject /_srv_flow", "setopt client_max_buffer 1000000",
                              "setopt _server_client_hold_timeout 0.5"}));
  connect(shape);
  ASSERT_FALSE(HasFatalFailure());
  run(shape, 1, 4, 120.0);
  const int expected = shape.publishers * shape.messages;
  for (const Peer &p : pubs_) EXPECT_FALSE(p.broken) << p.name;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(subs_[i].broken) << subs_[i].name;
    EXPECT_EQ(subs_[i].received, expected) << subs_[i].name;
  }
  EXPECT_TRUE(server_->wait_for_output("Client </flow_sub4> buffer ")) << server_->output();
  EXPECT_EQ(server_->occurrences("dropping client"), 1u) << server_->output();
  EXPECT_TRUE(subs_[4].raw->closed_by_server()) << server_->output();
}

// A publisher held back is not read, so the start of a message in its buffer waits on the
// server: with a read timeout (which drops a client that leaves a message unfinished) shorter
// than the hold, the held publisher stays, and once the subscriber reads it gets everything.
TEST_F(SrvFlowTest, AHeldPublisherIsNotDroppedForTheUnfinishedMessageTheServerDidNotRead) {
  ASSERT_TRUE(server_->serve({"setopt unique_subject /_srv_flow", "setopt server_read_timeout 1",
                              "setopt _server_client_hold_timeout 120", "setopt _server_client_high_water 262144",
                              "setopt client_max_buffer 100000000"}));
  Peer sub, pub;
  ASSERT_NO_FATAL_FAILURE(join_pair(*server_, sub, pub));
  const std::string padding(10007, 'p');  // frames that rarely end where a read ends
  const int total = 2000;
  // The subscriber reads nothing while the publisher is held for three read timeouts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(srvtest::publish_some(pub, 0, total, kSubject, padding, kWindow)) << server_->output();
    pollfd fd{srvtest::peer_socket(pub), POLLOUT, 0};
    poll(&fd, 1, 50);
    server_->wait_for_more(0.0);
  }
  EXPECT_LT(pub.sent, total) << "the publisher was not held back";
  ASSERT_NO_FATAL_FAILURE(deliver_all(*server_, sub, pub, total, padding, 120));
  EXPECT_EQ(sub.received, total);
  EXPECT_FALSE(sub.broken);
  EXPECT_EQ(server_->occurrences("sent part of a message"), 0u) << server_->output();
}

// Two servers of a group, the second linked to the first, each with its own further settings:
// a subscriber of the subject on the second, and a publisher on the first once the first
// knows the subscription (so that no message goes before its route is known).
struct LinkedPair {
  srvtest::ServerGroup group;
  Peer sub, pub;
  LinkedPair(const std::string &dir, const std::vector<std::string> &first, const std::vector<std::string> &second)
      : group(dir, 2) {
    group.set_extra(0, first);
    group.set_extra(1, second);
    group.set_names(1, {"connect_one:" + group.link(0)});
    sub.name = "/link_sub";
    sub.next.assign(1, 0);
    pub.name = "/link_pub";
  }
  void start() {
    ASSERT_TRUE(group.start(0));
    ASSERT_TRUE(group.start(1));
    ASSERT_TRUE(srvtest::join_peer_tcp(group.port(1), sub, "flow", {kSubject})) << group.proc(1).output();
    ASSERT_TRUE(group.proc(0).wait_for_output("Server </srv_1> subscribing to subject </flow/data>"))
        << group.proc(0).output();
    ASSERT_TRUE(srvtest::join_peer_tcp(group.port(0), pub, "flow", {})) << group.proc(0).output();
  }
  // Both servers' traces are read as they come.
  void drain_traces() {
    for (int i : {0, 1}) group.proc(i).wait_for_more(0.0);
  }
  // The publisher sends up to `total` while its socket takes more within `patience` seconds,
  // and until `enough` (checked after each turn) or a minute passed; true when it was blocked.
  template <typename Enough>
  bool send_until_blocked(int total, const std::string &padding, double patience, Enough enough) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pub.sent < total && std::chrono::steady_clock::now() < deadline) {
      if (!srvtest::publish_some(pub, 0, total, kSubject, padding, kWindow)) return false;
      drain_traces();
      if (enough()) return false;
      T_INT4 waiting = 0;
      if (!TipcConnGetWriteSize(pub.raw->conn(), &waiting) || waiting == 0) continue;
      pollfd fd{srvtest::peer_socket(pub), POLLOUT, 0};
      if (poll(&fd, 1, static_cast<int>(patience * 1000)) == 0) return true;
    }
    return false;
  }
  // The publisher sends the rest of `total` and the subscriber reads until it counted them all
  // (or two minutes passed).
  void deliver(int total, const std::string &padding) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sub.received < total && !sub.broken && std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(srvtest::publish_some(pub, 0, total, kSubject, padding, kWindow));
      ASSERT_TRUE(srvtest::receive_some(sub, 64));
      std::vector<pollfd> fds{{srvtest::peer_socket(sub), POLLIN, 0}};
      T_INT4 waiting = 0;
      if (TipcConnGetWriteSize(pub.raw->conn(), &waiting) && waiting > 0)
        fds.push_back(pollfd{srvtest::peer_socket(pub), POLLOUT, 0});
      poll(fds.data(), fds.size(), 50);
      drain_traces();
    }
  }
};

// No keep-alives: a stopped server must not be taken for a dead one.
const std::vector<std::string> kQuietLink{"setopt server_read_timeout 0", "setopt server_keep_alive_timeout 0",
                                         "setopt server_reconnect_interval 0"};

std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string> &more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// A receiver's output written on another path than the end of a pass (the answer to its
// keep-alive call flushes its whole connection) still releases the publishers it held back.
// The subscriber empties its socket while the server is stopped and then calls: the server's
// next pass writes the whole waiting output in that answer, and the publisher goes on at once,
// not after the hold time limit (120 s).
TEST_F(SrvFlowTest, OutputWrittenInAKeepAliveAnswerReleasesTheHeldPublisher) {
  ASSERT_TRUE(server_->serve({"setopt unique_subject /_srv_flow", "setopt _server_client_hold_timeout 120",
                              "setopt _server_client_high_water 65536"}));
  Peer sub, pub;
  ASSERT_NO_FATAL_FAILURE(join_pair(*server_, sub, pub));
  const std::string padding(10000, 'p');
  const int total = 3000;
  // The subscriber reads nothing until the publisher's socket has taken nothing for a second.
  for (;;) {
    ASSERT_LT(pub.sent, total) << "the publisher was not held back";
    ASSERT_TRUE(srvtest::publish_some(pub, 0, total, kSubject, padding, kWindow)) << server_->output();
    pollfd fd{srvtest::peer_socket(pub), POLLOUT, 0};
    if (poll(&fd, 1, 1000) == 0) break;
    server_->wait_for_more(0.0);
  }
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  for (int before = -1; before != sub.received;) {
    before = sub.received;
    ASSERT_TRUE(srvtest::receive_some(sub, 64));
  }
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL));
  ASSERT_TRUE(TipcConnMsgSend(sub.raw->conn(), call));
  TipcMsgDestroy(call);
  ASSERT_TRUE(TipcConnFlush(sub.raw->conn()));
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  ASSERT_NO_FATAL_FAILURE(deliver_all(*server_, sub, pub, total, padding, 30));
  EXPECT_EQ(sub.received, total) << server_->output();
  EXPECT_FALSE(sub.broken);
  EXPECT_EQ(server_->occurrences("has not taken its output"), 0u) << server_->output();
}

// The link to another server is a receiver like a client.  The other server stops reading
// (SIGSTOP) while a publisher sends far more than the link's limit: the publisher is held back,
// the link stays open, and once the other server goes on its subscriber gets every message in
// order.  With a short hold time limit the publisher goes on after it, the link's output passes
// _server_server_max_buffer and the link is closed as a client past client_max_buffer is
// dropped; the publisher stays connected.
TEST_F(SrvFlowTest, AServerLinkHoldsBackThePublishersThatFeedItAndIsClosedPastItsLimit) {
  struct Case {
    const char *what;
    const char *hold_timeout;
    bool closed;
  };
  for (const Case &c : {Case{"held", "120", false}, Case{"hold time limit passed", "0.5", true}}) {
    SCOPED_TRACE(c.what);
    LinkedPair pair(std::filesystem::current_path().string() + "/link_" + (c.closed ? "closed" : "held"),
                    with(kQuietLink, {"setopt _server_client_high_water 262144",
                                      std::string("setopt _server_client_hold_timeout ") + c.hold_timeout,
                                      "setopt _server_server_max_buffer 4000000"}),
                    kQuietLink);
    ASSERT_NO_FATAL_FAILURE(pair.start());
    srvtest::ServerGroup &group = pair.group;
    const std::string padding(10000, 'p');
    const int total = 4000;  // 40 MB: past every socket buffer and the link's limit
    group.signal(1, SIGSTOP);
    if (c.closed) {
      // The publisher goes on after the hold time limit until the link is closed.
      auto dropped = [&] { return group.proc(0).occurrences("dropping server") > 0; };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!dropped() && pair.pub.sent < total && std::chrono::steady_clock::now() < deadline)
        pair.send_until_blocked(total, padding, 0.1, dropped);
      EXPECT_TRUE(group.proc(0).wait_for_output("Server </srv_1> buffer ")) << group.proc(0).output();
      EXPECT_TRUE(group.proc(0).wait_for_output("Closing connection to QSserver </srv_1>.\n"))
          << group.proc(0).output();
      group.signal(1, SIGCONT);
      ASSERT_TRUE(srvtest::publish_some(pair.pub, 0, pair.pub.sent + 1, kSubject, padding, kWindow))
          << "the publisher was dropped";
      continue;
    }
    EXPECT_TRUE(pair.send_until_blocked(total, padding, 1.0, [] { return false; }))
        << "the publisher sent everything while the link could take nothing";
    group.signal(1, SIGCONT);
    ASSERT_NO_FATAL_FAILURE(pair.deliver(total, padding));
    EXPECT_EQ(pair.pub.sent, total);
    EXPECT_FALSE(pair.sub.broken);
    EXPECT_EQ(pair.sub.received, total);
    EXPECT_EQ(group.proc(0).occurrences("dropping server"), 0u) << group.proc(0).output();
    EXPECT_EQ(group.proc(0).occurrences("Closing connection to QSserver"), 0u) << group.proc(0).output();
  }
}

// A subscriber on the second server stops reading while the publisher on the first sends 40 MB:
// the second server pauses its reading of the link, the first server's output to it passes the
// mark and holds the publisher back, and nothing is dropped; once the subscriber reads again it
// gets every message in order.  With keep-alives on the links the pause ends after half the
// shorter of the read and keep-alive timeouts (1 s of 2), with the hold time limit's text: the link stays up (neither server takes
// the other for dead), the publisher goes on, and still nothing is lost.
TEST_F(SrvFlowTest, ASlowSubscriberBehindAServerLinkHoldsBackThePublisherOnTheOtherServer) {
  struct Case {
    const char *what;
    std::vector<std::string> timeouts;
    bool pause_ends;
  };
  const Case cases[] = {
      {"no keep-alives", kQuietLink, false},
      {"keep-alives", {"setopt server_read_timeout 2", "setopt server_keep_alive_timeout 4"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> marks{"setopt _server_client_high_water 262144",
                                         "setopt _server_client_hold_timeout 120"};
    LinkedPair pair(std::filesystem::current_path().string() + "/behind_" + (c.pause_ends ? "keep_alive" : "quiet"),
                    with(c.timeouts, marks), with(with(c.timeouts, marks), {"setopt client_max_buffer 100000000"}));
    ASSERT_NO_FATAL_FAILURE(pair.start());
    srvtest::ServerGroup &group = pair.group;
    const std::string padding(10000, 'p');
    const int total = 4000;
    const std::string ended = "Client </link_sub> has not taken its output for 1 seconds: its publishers are no "
                              "longer held back.\n";
    if (!c.pause_ends) {
      EXPECT_TRUE(pair.send_until_blocked(total, padding, 1.0, [] { return false; }))
          << "the publisher sent everything while the subscriber read nothing\n"
          << group.proc(1).output();
    } else {
      // The text says that the paused link held the subscriber's publishers back; then the
      // first server's keep-alive is answered and the publisher goes on to the end.
      pair.send_until_blocked(total, padding, 3.0, [&] { return group.proc(1).occurrences(ended) > 0; });
      EXPECT_TRUE(group.proc(1).wait_for_output(ended)) << group.proc(1).output();
      while (pair.pub.sent < total && pair.send_until_blocked(total, padding, 3.0, [] { return false; })) {
      }
      EXPECT_EQ(pair.pub.sent, total) << "the publisher stayed held back after the pause ended";
    }
    ASSERT_NO_FATAL_FAILURE(pair.deliver(total, padding));
    EXPECT_EQ(pair.pub.sent, total);
    EXPECT_FALSE(pair.sub.broken);
    EXPECT_EQ(pair.sub.received, total);
    for (int i : {0, 1}) {
      EXPECT_EQ(group.proc(i).occurrences("Detected network failure"), 0u) << group.proc(i).output();
      EXPECT_EQ(group.proc(i).occurrences("Closing connection to"), 0u) << group.proc(i).output();
      EXPECT_EQ(group.proc(i).occurrences("dropping"), 0u) << group.proc(i).output();
    }
    EXPECT_EQ(group.proc(1).occurrences(ended), c.pause_ends ? 1u : 0u) << group.proc(1).output();
  }
}

}  // namespace
