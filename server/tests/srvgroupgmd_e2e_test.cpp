// Guaranteed delivery across the server group end to end: three real qsserver processes in a
// line A-B-C, a publisher program on A and subscriber programs on B and C (file spools and
// sequence files on both ends, delivery mode all).  Subscribers are killed and come back warm,
// the middle server is SIGKILLed and restarted while the publisher goes on; every subscriber
// processes every number once, in order, and the publisher is answered for each.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qstest.h"
#include "srvgmdprog.h"
#include "srvgroup.h"

namespace {

using srvtest::eventually;
using srvtest::numbers;
using srvtest::one_to;
using srvtest::Program;
using srvtest::ServerGroup;

std::vector<long> range(long first, long last) {
  std::vector<long> out;
  for (long i = first; i <= last; ++i) out.push_back(i);
  return out;
}

class SrvGroupGmdE2eTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    g_ = std::make_unique<ServerGroup>(dir(), 3);
    for (int i = 0; i < 3; ++i) g_->set_extra(i, {"setopt client_reconnect_timeout 120"});
    ASSERT_TRUE(g_->start_line(0, 1, 2));
  }
  void TearDown() override {
    for (auto &s : subs_) s->proc().stop();
    if (pub_) {
      pub_->proc().write_input("quit\n");
      pub_->proc().stop();
    }
    g_.reset();
    qstest::QsTest::TearDown();
  }
  ServerGroup &g() { return *g_; }
  std::string log_of(const std::string &name) { return dir() + "/" + name + "/log"; }
  // A subscriber of server `on`, warm when it goes unless `failure`.
  Program &subscriber(const std::string &name, int on, bool failure = false) {
    const std::string d = dir() + "/" + name;
    std::filesystem::create_directories(d + "/gmd");
    std::vector<std::string> args{"sub", "/" + name, g().link(on), d + "/gmd", log_of(name)};
    if (failure) args.emplace_back("failure");
    subs_.push_back(std::make_unique<Program>(d, args, false));
    return *subs_.back();
  }
  Program &publisher(int on) {
    const std::string d = dir() + "/pub";
    std::filesystem::create_directories(d + "/gmd");
    pub_ = std::make_unique<Program>(d, std::vector<std::string>{"pub", "/pub", g().link(on), d + "/gmd"}, true);
    return *pub_;
  }
  // A learnt that server `i` receives the subject, `n` times in all.
  bool a_knows_subscriber(int i, size_t n = 1) {
    return g().proc(0).wait_for_count("Server <" + g().name(i) + "> subscribing to subject </gmd_e2e>", n, 30.0);
  }
  bool logged(const std::string &name, size_t n) {
    return eventually([&] { return numbers(log_of(name)).size() >= n; });
  }
  // Starts the subscriber and waits until A knows it through its server.
  void start_sub(Program &s, int on, size_t known = 1) {
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_count("subscribed\n", 1)) << s.proc().output();
    ASSERT_TRUE(a_knows_subscriber(on, known)) << g().proc(0).output();
  }
  void start_pub() {
    Program &p = publisher(0);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_count("connected\n", 1)) << p.proc().output();
  }
  std::string outputs() {
    std::string out;
    for (int i = 0; i < 3; ++i) out += "---- server " + std::to_string(i) + "\n" + g().proc(i).output();
    if (pub_) out += "---- publisher\n" + pub_->proc().output();
    return out;
  }

  std::unique_ptr<ServerGroup> g_;
  std::vector<std::unique_ptr<Program>> subs_;
  std::unique_ptr<Program> pub_;
};

// Subscribers on B and C: the publisher on A is answered for each message once both have
// acknowledged it.  C's subscriber is SIGKILLed; what is published meanwhile waits for it and
// comes to it when it is back, before anything newer.
TEST_F(SrvGroupGmdE2eTest, ReceiversOnTwoOtherServersAndOneThatComesBackWarm) {
  Program &b = subscriber("sub_b", 1);
  Program &c = subscriber("sub_c", 2);
  start_sub(b, 1);
  start_sub(c, 2);
  start_pub();
  pub_->send(1, 50, 0);
  ASSERT_TRUE(logged("sub_b", 50)) << outputs();
  ASSERT_TRUE(logged("sub_c", 50)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(0)) << outputs();

  c.proc().kill_now();
  ASSERT_TRUE(g().proc(2).wait_for_output("Keep subjects being received by client </sub_c> warm for GMD.")) << outputs();
  pub_->send(51, 100, 0);
  ASSERT_TRUE(pub_->wait_count("sent 100\n", 1));
  ASSERT_TRUE(logged("sub_b", 100)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(50)) << outputs();

  // C's subscriber comes back while the stream goes on.
  pub_->send(101, 150, 10);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(logged("sub_c", 150)) << outputs();
  ASSERT_TRUE(logged("sub_b", 150)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(0)) << outputs();
  EXPECT_EQ(numbers(log_of("sub_b")), one_to(150));
  EXPECT_EQ(numbers(log_of("sub_c")), one_to(150));
  EXPECT_EQ(pub_->count("nack"), 0u) << pub_->proc().output();
}

// C's subscriber comes back warm while another subscriber keeps C receiving the subject, so
// that C reports the return instead of subscribing again: what it was owed still comes before
// anything newer, once each.
TEST_F(SrvGroupGmdE2eTest, AWarmReceiverComesBackWhileItsServerKeepsReceiving) {
  Program &c = subscriber("sub_c", 2);
  Program &keeper = subscriber("sub_k", 2);
  start_sub(c, 2);
  ASSERT_TRUE(keeper.start());
  ASSERT_TRUE(keeper.wait_count("subscribed\n", 1)) << keeper.proc().output();
  ASSERT_TRUE(g().proc(2).wait_for_output("Client </sub_k> has started receiving subject </gmd_e2e>"));
  start_pub();
  pub_->send(1, 50, 0);
  ASSERT_TRUE(logged("sub_c", 50)) << outputs();
  ASSERT_TRUE(logged("sub_k", 50)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(0)) << outputs();

  c.proc().kill_now();
  ASSERT_TRUE(g().proc(2).wait_for_output("Keep subjects being received by client </sub_c> warm for GMD.")) << outputs();
  pub_->send(51, 100, 0);
  ASSERT_TRUE(pub_->wait_count("sent 100\n", 1));
  ASSERT_TRUE(pub_->pending_becomes(50)) << outputs();
  pub_->send(101, 300, 5);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(logged("sub_c", 300)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(0)) << outputs();
  EXPECT_EQ(numbers(log_of("sub_c")), one_to(300));
  EXPECT_EQ(numbers(log_of("sub_k")), one_to(300));
  EXPECT_EQ(pub_->count("nack"), 0u) << pub_->proc().output();
}

// B, the only path from A to C, is SIGKILLed and restarted while the publisher goes on: C's
// warm receiver is owed what was published meanwhile and gets it after the group has linked
// again, in order and once, before what comes after; every message is answered, none failed.
TEST_F(SrvGroupGmdE2eTest, TheMiddleServerKilledAndRestartedLosesNothing) {
  Program &c = subscriber("sub_c", 2);
  start_sub(c, 2);
  start_pub();
  pub_->send(1, 50, 0);
  ASSERT_TRUE(logged("sub_c", 50)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(0)) << outputs();

  g().kill_hard(1);
  ASSERT_TRUE(g().proc(0).wait_for_output("Destroying indirect QSserver <" + g().name(2) + ">")) << outputs();
  pub_->send(51, 100, 0);
  ASSERT_TRUE(pub_->wait_count("sent 100\n", 1));
  ASSERT_TRUE(pub_->pending_becomes(50)) << outputs();

  // The stream goes on while B comes back and the group links again.
  pub_->send(101, 200, 10);
  ASSERT_TRUE(g().start(1)) << outputs();
  ASSERT_TRUE(logged("sub_c", 200)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(0)) << outputs();
  EXPECT_EQ(numbers(log_of("sub_c")), one_to(200)) << outputs();
  EXPECT_EQ(pub_->count("nack"), 0u) << pub_->proc().output();
}

// A receiver of mode gmd_failure behind a server that leaves the group: what it owed fails
// with 520 (its server left), what comes later with 521 (no receiver); every message is
// answered once.
TEST_F(SrvGroupGmdE2eTest, AReceiverThatIsNotWarmFailsWhenItsServerLeaves) {
  Program &c = subscriber("sub_c", 2, true);
  start_sub(c, 2);
  start_pub();
  pub_->send(1, 20, 0);
  ASSERT_TRUE(logged("sub_c", 20)) << outputs();
  ASSERT_TRUE(pub_->pending_becomes(0)) << outputs();

  // C's subscriber stops reading, so that it owes the next ten when B dies.
  ASSERT_EQ(kill(c.proc().pid(), SIGSTOP), 0);
  pub_->send(21, 30, 0);
  ASSERT_TRUE(pub_->pending_becomes(10)) << outputs();
  // A has routed the ten towards C (it processes the publisher's messages in order) before B dies.
  pub_->mark("routed30");
  ASSERT_TRUE(g().proc(0).wait_for_output("QSserver parsing command string <echo routed30>.")) << outputs();
  g().kill_hard(1);
  ASSERT_TRUE(g().proc(0).wait_for_output("Destroying indirect QSserver <" + g().name(2) + ">")) << outputs();
  pub_->send(31, 35, 0);
  ASSERT_TRUE(eventually([&] { return pub_->count("nack") >= 15; })) << outputs();
  ASSERT_EQ(kill(c.proc().pid(), SIGCONT), 0);
  // Each is answered once: those A had routed before B died with 520, the rest (the later ones
  // all) with 521.
  long last_owed = 20;
  for (long n : range(21, 35)) {
    const size_t owed = pub_->count("nack " + std::to_string(n) + " /sub_c 520\n");
    const size_t none = pub_->count("nack " + std::to_string(n) + " N/A 521\n");
    EXPECT_EQ(owed + none, 1u) << n << "\n" << pub_->proc().output();
    if (owed == 1) {
      EXPECT_EQ(last_owed, n - 1) << "the failures with 520 come first";
      last_owed = n;
    }
  }
  EXPECT_GT(last_owed, 20) << pub_->proc().output();
  EXPECT_LE(last_owed, 30);
  EXPECT_EQ(pub_->count("nack"), 15u) << pub_->proc().output();
}

}  // namespace
