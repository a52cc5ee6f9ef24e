// Guaranteed delivery end to end: the real qsserver, a publisher and three subscribers as real
// client programs (disconnect mode warm, file spools and sequence files on both ends, delivery
// mode all), subscribers killed with SIGKILL and restarted, the server killed and restarted on
// the same port.  Every subscriber logs each number it processes before acknowledging it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "srvtest.h"
#include "srvproc.h"
#include "srvgmdprog.h"

namespace {

using srvtest::eventually;
using srvtest::numbers;
using srvtest::one_to;
using srvtest::Program;

class SrvGmdE2eTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    base_ = std::filesystem::current_path().string();
    server_ = std::make_unique<srvtest::ServerProcess>(base_ + "/server");
    ASSERT_TRUE(server_->serve({"setopt unique_subject /_srv_gmd", "setopt verbose true",
                                "setopt client_reconnect_timeout 120"}))
        << server_->output();
    link_ = "tcp:127.0.0.1:" + std::to_string(server_->tcp_port());
  }
  void TearDown() override {
    for (auto &s : subs_) s->proc().stop();
    if (pub_) {
      pub_->proc().write_input("quit\n");
      pub_->proc().stop();
    }
    server_.reset();
    srvtest::SrvTest::TearDown();
  }
  std::string log_of(const std::string &name) { return base_ + "/" + name + "/log"; }
  Program &subscriber(const std::string &name) {
    const std::string dir = base_ + "/" + name;
    std::filesystem::create_directories(dir + "/gmd");
    subs_.push_back(std::make_unique<Program>(dir, std::vector<std::string>{"sub", "/" + name, link_, dir + "/gmd", log_of(name)},
                                              false));
    return *subs_.back();
  }
  Program &publisher() {
    const std::string dir = base_ + "/pub";
    std::filesystem::create_directories(dir + "/gmd");
    pub_ = std::make_unique<Program>(dir, std::vector<std::string>{"pub", "/pub", link_, dir + "/gmd"}, true);
    return *pub_;
  }
  // Waits until the server has subscribed `n` clients in total to the subject.
  bool subscribed(size_t n) {
    return server_->wait_for_count("has started receiving subject </gmd_e2e>", n, 60.0);
  }
  bool pending_becomes(long n) { return pub_->pending_becomes(n); }
  bool logged(const std::string &name, size_t n) {
    return eventually([&] { return numbers(log_of(name)).size() >= n; });
  }
  void send(long first, long last, long pause_ms, long priorities = 1) { pub_->send(first, last, pause_ms, priorities); }

  std::string base_;
  std::string link_;
  std::unique_ptr<srvtest::ServerProcess> server_;
  std::vector<std::unique_ptr<Program>> subs_;
  std::unique_ptr<Program> pub_;
};

// Every message is processed once by every subscriber, in publish order, and acknowledged,
// through a subscriber's SIGKILL and restart in the middle of the stream and the server's
// SIGKILL and restart with messages still unacknowledged.
TEST_F(SrvGmdE2eTest, EveryMessageOnceInOrderThroughASubscribersAndTheServersKill) {
  Program &a = subscriber("sub_a");
  Program &b = subscriber("sub_b");
  Program &c = subscriber("sub_c");
  for (Program *s : {&a, &b, &c}) ASSERT_TRUE(s->start());
  ASSERT_TRUE(subscribed(3)) << server_->output() << a.proc().output() << b.proc().output();
  Program &pub = publisher();
  ASSERT_TRUE(pub.start());
  ASSERT_TRUE(pub.wait_count("connected\n", 1)) << pub.proc().output();

  send(1, 50, 0);
  for (const char *s : {"sub_a", "sub_b", "sub_c"}) ASSERT_TRUE(logged(s, 50)) << s;
  ASSERT_TRUE(pending_becomes(0)) << pub.proc().output();

  // B dies between messages; what is published meanwhile waits for it.
  b.proc().kill_now();
  ASSERT_TRUE(server_->wait_for_output("Closing connection to client </sub_b>.")) << server_->output();
  ASSERT_TRUE(server_->wait_for_output("Keep subjects being received by client </sub_b> warm for GMD."));
  send(51, 100, 0);
  ASSERT_TRUE(logged("sub_a", 100));
  ASSERT_TRUE(logged("sub_c", 100));
  ASSERT_TRUE(pending_becomes(50)) << pub.proc().output();

  // B comes back while the stream goes on.
  send(101, 150, 10);
  ASSERT_TRUE(b.start());
  for (const char *s : {"sub_a", "sub_b", "sub_c"}) ASSERT_TRUE(logged(s, 150)) << s << "\n" << server_->output();
  ASSERT_TRUE(pending_becomes(0)) << pub.proc().output();

  // C stops reading: the server dies while C still owes fifty messages.
  ASSERT_EQ(kill(c.proc().pid(), SIGSTOP), 0);
  send(151, 200, 0);
  ASSERT_TRUE(pub.wait_count("sent 200\n", 1));
  ASSERT_TRUE(logged("sub_a", 200));
  ASSERT_TRUE(logged("sub_b", 200));
  ASSERT_TRUE(pending_becomes(50));
  server_->kill_now();
  ASSERT_EQ(kill(c.proc().pid(), SIGCONT), 0);
  ASSERT_TRUE(pub.wait_count("status warm\n", 1)) << pub.proc().output();
  for (Program *s : {&a, &b, &c}) ASSERT_TRUE(s->wait_count("status warm\n", 1)) << s->proc().output();

  // The server comes back on its port; the subscribers reconnect by themselves, the publisher
  // once all of them are back.
  const size_t before = server_->occurrences("has started receiving subject </gmd_e2e>");
  ASSERT_TRUE(server_->restart()) << server_->output();
  ASSERT_TRUE(subscribed(before + 3)) << server_->output();
  pub.proc().write_input("reconnect\n");
  ASSERT_TRUE(pub.wait_count("reconnected yes\n", 1)) << pub.proc().output();
  ASSERT_TRUE(logged("sub_c", 200)) << c.proc().output();
  ASSERT_TRUE(pending_becomes(0)) << pub.proc().output() << server_->output();

  for (const char *s : {"sub_a", "sub_b", "sub_c"}) EXPECT_EQ(numbers(log_of(s)), one_to(200)) << s;
  EXPECT_EQ(pub.count("nack"), 0u) << pub.proc().output();
}

// Subscribers killed at random points of a stream, between processing a message and its
// acknowledgement included: every message reaches each of them at least once, a repeat only of
// what it processed just before it died, and in order otherwise; the others get each once.
TEST_F(SrvGmdE2eTest, SubscribersKilledAtRandomPointsGetEveryMessageAtLeastOnce) {
  Program &a = subscriber("sub_a");
  Program &b = subscriber("sub_b");
  for (Program *s : {&a, &b}) ASSERT_TRUE(s->start());
  ASSERT_TRUE(subscribed(2)) << server_->output();
  Program &pub = publisher();
  ASSERT_TRUE(pub.start());
  ASSERT_TRUE(pub.wait_count("connected\n", 1));
  constexpr long kTotal = 400;
  send(1, kTotal, 2);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> gap(20, 150);
  const std::vector<long> points{gap(random), 0};
  size_t kills = 0;
  size_t at_kill = 0;
  for (long point : points) {
    // Killed as soon as its log grew by the gap since the last kill: wherever it is then.
    const size_t due = at_kill + static_cast<size_t>(point > 0 ? point : gap(random));
    ASSERT_TRUE(eventually([&] { return numbers(log_of("sub_b")).size() >= due; })) << server_->output();
    b.proc().kill_now();
    at_kill = numbers(log_of("sub_b")).size();
    ++kills;
    ASSERT_TRUE(server_->wait_for_count("Closing connection to client </sub_b>.", kills)) << server_->output();
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(server_->wait_for_count("Client </sub_b> has started receiving subject </gmd_e2e>", kills + 1))
        << server_->output();
  }
  ASSERT_TRUE(pub.wait_count("sent 400\n", 1, 120.0));
  ASSERT_TRUE(logged("sub_a", kTotal));
  ASSERT_TRUE(eventually([&] {
    std::set<long> seen;
    for (long n : numbers(log_of("sub_b"))) seen.insert(n);
    return seen.size() == static_cast<size_t>(kTotal);
  })) << server_->output();
  ASSERT_TRUE(pending_becomes(0)) << pub.proc().output();

  EXPECT_EQ(numbers(log_of("sub_a")), one_to(kTotal));
  // B: without the repeats (a number it had logged already), 1..400 in order; each repeat is a
  // message it processed last before one of its deaths.
  std::vector<long> first_seen;
  std::set<long> seen;
  size_t repeats = 0;
  for (long n : numbers(log_of("sub_b"))) {
    if (seen.insert(n).second)
      first_seen.push_back(n);
    else
      ++repeats;
  }
  EXPECT_EQ(first_seen, one_to(kTotal));
  EXPECT_LE(repeats, kills);
  EXPECT_EQ(pub.count("nack"), 0u) << pub.proc().output();
}

// Guaranteed messages of three priorities (number n has priority n % 3): the server and each
// subscriber take the highest priority of what waits first, so numbers overtake each other
// across priorities.  One subscriber stops reading and the server is SIGKILLed while it still
// owes that subscriber thousands of them (its socket holds part of the stream, the rest dies
// with the server); once the server is back and the publisher resends, each subscriber has
// processed every number once, and the numbers of each priority in publish order.
TEST_F(SrvGmdE2eTest, MixedPrioritiesNothingLostOrReorderedWithinAPriorityThroughTheServersKill) {
  constexpr long kFirst = 1000, kTotal = 6000, kPriorities = 3;
  Program &a = subscriber("sub_a");
  Program &b = subscriber("sub_b");
  for (Program *s : {&a, &b}) ASSERT_TRUE(s->start());
  ASSERT_TRUE(subscribed(2)) << server_->output();
  Program &pub = publisher();
  ASSERT_TRUE(pub.start());
  ASSERT_TRUE(pub.wait_count("connected\n", 1)) << pub.proc().output();

  send(1, kFirst, 0, kPriorities);
  for (const char *s : {"sub_a", "sub_b"}) ASSERT_TRUE(logged(s, kFirst)) << s;
  ASSERT_TRUE(pending_becomes(0)) << pub.proc().output();

  ASSERT_EQ(kill(b.proc().pid(), SIGSTOP), 0);
  send(kFirst + 1, kTotal, 0, kPriorities);
  ASSERT_TRUE(pub.wait_count("sent " + std::to_string(kTotal) + "\n", 1, 120.0));
  ASSERT_TRUE(logged("sub_a", kTotal));
  ASSERT_TRUE(pending_becomes(kTotal - kFirst)) << pub.proc().output();
  server_->kill_now();
  ASSERT_EQ(kill(b.proc().pid(), SIGCONT), 0);
  ASSERT_TRUE(pub.wait_count("status warm\n", 1)) << pub.proc().output();
  for (Program *s : {&a, &b}) ASSERT_TRUE(s->wait_count("status warm\n", 1)) << s->proc().output();

  const size_t before = server_->occurrences("has started receiving subject </gmd_e2e>");
  ASSERT_TRUE(server_->restart()) << server_->output();
  ASSERT_TRUE(subscribed(before + 2)) << server_->output();
  pub.proc().write_input("reconnect\n");
  ASSERT_TRUE(pub.wait_count("reconnected yes\n", 1)) << pub.proc().output();
  ASSERT_TRUE(pending_becomes(0)) << pub.proc().output() << server_->output();

  for (const char *s : {"sub_a", "sub_b"}) {
    SCOPED_TRACE(s);
    const std::vector<long> got = numbers(log_of(s));
    std::vector<long> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, one_to(kTotal));
    std::vector<long> last(kPriorities, 0);
    long out_of_order = 0, overtaken = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      long &previous = last[static_cast<size_t>(got[i] % kPriorities)];
      out_of_order += got[i] < previous ? 1 : 0;
      previous = got[i];
      overtaken += i > 0 && got[i] < got[i - 1] ? 1 : 0;
    }
    EXPECT_EQ(out_of_order, 0) << "numbers of one priority processed out of publish order";
    std::printf("%s: %ld numbers processed after a higher one of another priority\n", s, overtaken);
  }
  EXPECT_EQ(pub.count("nack"), 0u) << pub.proc().output();
}

// A publisher that leaves right after a burst, while the server's acknowledgements of it are
// on their way (unread when it closes), still has its disconnect message taken: the server
// applies the mode the message names (warm; the publisher connected in gmd_failure), each time.
TEST_F(SrvGmdE2eTest, ALeavingClientsDisconnectIsTakenWhileAcknowledgementsArrive) {
  Program &a = subscriber("sub_a");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(subscribed(1)) << server_->output();
  constexpr int kRounds = 5;
  constexpr long kBurst = 200;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    Program &pub = publisher();
    ASSERT_TRUE(pub.start());
    ASSERT_TRUE(pub.wait_count("connected\n", 1)) << pub.proc().output();
    const long first = (round - 1) * kBurst + 1;
    pub.proc().write_input("send " + std::to_string(first) + " " + std::to_string(first + kBurst - 1) +
                           " 0\nleave warm\n");
    ASSERT_TRUE(pub.wait_count("left yes\n", 1)) << pub.proc().output();
    // It has ended: nothing more is written to its input (the teardown's "quit" would meet a
    // closed pipe).
    EXPECT_EQ(pub.proc().wait_exit(), 0);
    pub_.reset();
    ASSERT_TRUE(server_->wait_for_count("Closing connection to client </pub>.", static_cast<size_t>(round)))
        << server_->output();
    EXPECT_TRUE(server_->wait_for_count("Keep subjects being received by client </pub> warm for GMD.",
                                        static_cast<size_t>(round), 10.0))
        << server_->output();
  }
  EXPECT_TRUE(logged("sub_a", kRounds * kBurst));
}

}  // namespace
