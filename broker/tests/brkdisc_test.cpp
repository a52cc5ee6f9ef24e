// Discovery with the real broker: its answer to a request names its node and every listening
// link, old and malformed requests get none (and the next good one is answered), a library
// client finds it by udp_broadcast and logs in, and a broker whose broker_names looks for others
// by broadcast and finds none says so and serves alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brkgroup.h"
#include "brkproc.h"
#include "ipctest.h"
#include "peer.h"
#include "srvdiscpeer.h"

namespace {

using brktest::BrokerProcess;

class BrokerDiscoveryTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    broker_ = std::make_unique<BrokerProcess>(path("broker"), TutGetSocketDir());
    broker_->write_passwords({"alice:pw a"});
    udp_ = srvtest::free_port(SOCK_DGRAM);
  }
  void TearDown() override {
    broker_.reset();
    IpcTest::TearDown();
  }
  // The broker listening on its links and the discovery port.
  bool serve_with_discovery(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "setopt broker_conn_names " + broker_->local_link() + ", " + broker_->tcp_link() +
                                    ", udp_broadcast:_node:" + std::to_string(udp_));
    return broker_->serve(extra);
  }
  srvtest::ServerProcess &proc() { return broker_->proc(); }
  std::unique_ptr<BrokerProcess> broker_;
  int udp_ = -1;
};

TEST_F(BrokerDiscoveryTest, RequestsAreAnsweredWithTheNodeAndLinksAndBadOnesSkipped) {
  ASSERT_TRUE(serve_with_discovery()) << proc().output();
  T_STRING node;
  TutGetNodeName(node);
  const std::string local = broker_->local_link().substr(std::string("local:_node:").size());
  const std::string expected =
      "46 " + std::string(node) + " local:" + node + ":" + local + " " + broker_->tcp_link() + std::string(1, '\0');
  srvtest::DiscoveryPeer peer(udp_);
  ASSERT_TRUE(peer.send(std::string("46 asker") + '\0'));
  std::string text;
  ASSERT_TRUE(peer.reply(&text)) << proc().output();
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(proc().wait_for_output("Read <46 asker> from client.\n"));

  // Each bad request between two good ones: no answer of its own, the next one answered.
  struct Row {
    const char *what;
    std::string bytes;
    std::string trace;
  } rows[] = {
      {"an older version", std::string("45 asker") + '\0', "Protocol version mismatch (45 vs 46): ignoring packet.\n"},
      {"no end", "46 asker", "Read bad broadcast packet <46 asker>.\n"},
      {"no end, control bytes", std::string("46\x01\x7f"), "Read bad broadcast packet <46\\x01\\x7f>.\n"},
      {"one field", std::string("46") + '\0', "Could not read fields from broadcast packet: status 1\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(peer.send(r.bytes));
    ASSERT_TRUE(peer.send(std::string("47 asker") + '\0'));
    ASSERT_TRUE(peer.reply(&text)) << proc().output();
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(proc().wait_for_output(r.trace)) << proc().output();
    EXPECT_FALSE(peer.reply_waiting());
  }
}

// The library finds the broker by udp_broadcast on loopback and logs in through the link the
// answer names.
TEST_F(BrokerDiscoveryTest, ALibraryClientFindsTheBrokerByBroadcastAndLogsIn) {
  ASSERT_TRUE(serve_with_discovery()) << proc().output();
  qstest::PeerProcess client;
  ASSERT_TRUE(brktest::start_login_client(client, "udp_broadcast:127.0.0.1:" + std::to_string(udp_)));
  EXPECT_EQ(brktest::ask(client, "login alice pw a"), "login 1") << proc().output();
  EXPECT_EQ(brktest::ask(client, "user"), "user alice");
  EXPECT_TRUE(proc().wait_for_output("A new client is connecting on conn <"));
}

// broker_names that look by broadcast where nobody answers: the broker waits
// udp_broadcast_timeout, says so, and serves its clients alone.
TEST_F(BrokerDiscoveryTest, ALoneBrokerBroadcastsInVainThenServes) {
  const int nobody = srvtest::free_port(SOCK_DGRAM);
  ASSERT_TRUE(broker_->serve({"setopt broker_names udp_broadcast:127.0.0.1:" + std::to_string(nobody),
                              "setopt udp_broadcast_timeout 1"}))
      << proc().output();
  const std::string out = proc().output();
  const size_t asked = out.find("Broadcasting with name <udp_broadcast:127.0.0.1:" + std::to_string(nobody) +
                                "> to find QSbrokers.\n");
  ASSERT_NE(asked, std::string::npos) << out;
  const size_t failed = out.find("Broadcasting failed.\n", asked);
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_NE(out.find("Could not connect to any other QSbrokers.\n", failed), std::string::npos) << out;
  EXPECT_LT(failed, out.find(brktest::kStarted));
  brktest::BrokerClient alone(broker_->tcp_port(), "/alone");
  EXPECT_TRUE(alone.joined()) << alone.result.info << proc().output();
}

}  // namespace
