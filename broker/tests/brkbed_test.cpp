// Brokers across hosts: real qsbroker processes on the hosts of a bed of network namespaces
// (server/tests/netbed.h) with their default links (broker_conn_names local, tcp and
// udp_broadcast; broker_names udp_broadcast), a password file and the bed's addresses as
// trusted_peers; login clients on a host of their own.  The brokers find each other by
// broadcast, a client discovers one and logs in, a name in use behind one broker is refused on
// another until its holder left, and a host cut off is dropped and relinked after the heal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brkproc.h"
#include "ipctest.h"
#include "netbed.h"
#include "peer.h"

namespace {

using brktest::BrokerProcess;
using srvtest::NetBed;
using srvtest::ServerProcess;

std::string broker_name(int k) { return "/brk_" + std::to_string(k); }

// How often a broker's trace shows that it learned of /brk_<j>: linked directly (either side
// prints the peer's name) or through the group's announcements.
size_t known(ServerProcess &p, int j) {
  return p.occurrences("QSbroker name is <" + broker_name(j) + ">.\n") +
         p.occurrences("A new server <" + broker_name(j) + "> has connected to this group.\n");
}
bool learns(ServerProcess &p, int j, size_t before = 0, double seconds = 30.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (known(p, j) <= before) {
    if (std::chrono::steady_clock::now() > end) return false;
    p.wait_for_more(0.2);
  }
  return true;
}

class BrokerBedTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    const std::string why = NetBed::unavailable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    setenv("QSHOME", path("client_qshome").c_str(), 1);
    std::filesystem::create_directories(path("client_qshome"));
  }
  void TearDown() override {
    clients_.clear();
    brokers_.clear();
    bed_.reset();
    IpcTest::TearDown();
  }

  // The addresses of the bed's hosts, as a trusted_peers value.
  std::string trusted() const {
    std::string list;
    for (int j = 1; j <= bed_->size(); ++j) list += (j > 1 ? ", " : "") + NetBed::address(j);
    return list;
  }

  // A broker on host k with its default links, named /brk_<k>; waits until it serves.
  BrokerProcess *broker_on(int k) {
    const std::string dir = path("brk" + std::to_string(k));
    std::filesystem::create_directories(dir + "/sockets");
    auto b = std::make_unique<BrokerProcess>(dir, dir + "/sockets");
    bed_->place(b->proc(), k);
    b->write_passwords({"alice:pw a"});
    {
      std::ofstream out(b->standard_dir() + "/qsbroker.cm");
      for (const std::string &line :
           {"setopt unique_subject " + broker_name(k), std::string("setopt broker_password_file passwords"),
            "setopt trusted_peers " + trusted(), std::string("setopt broker_reconnect_interval 1"),
            std::string("setopt server_connect_timeout 2"), std::string("setopt server_read_timeout 1"),
            std::string("setopt server_keep_alive_timeout 1"), std::string("setopt udp_broadcast_timeout 1"),
            std::string("setopt verbose true")})
        out << line << "\n";
    }
    BrokerProcess *raw = b.get();
    brokers_.push_back(std::move(b));
    if (!raw->proc().start() || !raw->proc().wait_for_output(brktest::kStarted)) {
      ADD_FAILURE() << "the broker on h" << k << " did not start:\n" << raw->proc().output();
      return nullptr;
    }
    return raw;
  }
  // Brokers on h1..h3, each once it knows the other two.
  std::vector<BrokerProcess *> start_three() {
    std::vector<BrokerProcess *> b(4, nullptr);
    for (int k = 1; k <= 3; ++k)
      if ((b[k] = broker_on(k)) == nullptr) return {};
    for (int k = 1; k <= 3; ++k)
      for (int j = 1; j <= 3; ++j)
        if (j != k && !learns(b[k]->proc(), j)) {
          ADD_FAILURE() << "h" << k << " never heard of " << broker_name(j) << ":\n" << b[k]->proc().output();
          return {};
        }
    return b;
  }
  // A login client on host k (h4) with the broker names and the unique subject.
  qstest::PeerProcess *client_on(int k, const std::string &names, const std::string &unique) {
    auto c = std::make_unique<qstest::PeerProcess>();
    std::vector<std::string> args = bed_->on_host(k);
    args.erase(args.begin());  // "bash" is the program
    args.insert(args.end(), {QS_TEST_LOGIN_CLIENT, names, "20", unique});
    qstest::PeerProcess *raw = c.get();
    clients_.push_back(std::move(c));
    if (!raw->start(args, "/bin/bash") || !raw->wait_line("ready")) {
      ADD_FAILURE() << "the login client on h" << k << " did not start";
      return nullptr;
    }
    return raw;
  }

  std::unique_ptr<NetBed> bed_;
  std::vector<std::unique_ptr<BrokerProcess>> brokers_;
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients_;
};

TEST_F(BrokerBedTest, BrokersFindEachOtherAndClientsLogInWithNamesUniqueAcrossHosts) {
  bed_ = std::make_unique<NetBed>(4);
  ASSERT_TRUE(bed_->up());
  std::vector<BrokerProcess *> b = start_three();
  ASSERT_FALSE(b.empty());
  // Found by broadcast, logged in through the link the answer named.
  qstest::PeerProcess *found = client_on(4, "udp_broadcast", "/bed_finder");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(brktest::ask(*found, "login alice pw a"), "login 1");
  EXPECT_EQ(brktest::ask(*found, "user"), "user alice");
  // A name in use behind h2 is refused on h3 in another mix of case, until its holder left.
  qstest::PeerProcess *holder = client_on(4, "tcp:h2:5103", "/bed/name");
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(brktest::ask(*holder, "login alice pw a"), "login 1") << b[2]->proc().output();
  ASSERT_TRUE(b[3]->proc().wait_for_output("subscribing to subject </bed/name>")) << b[3]->proc().output();
  qstest::PeerProcess *other = client_on(4, "tcp:h3:5103", "/BED/Name");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(brktest::ask(*other, "login alice pw a"), "login 0");
  EXPECT_TRUE(b[3]->proc().wait_for_output("Client name </BED/Name> is not unique.\n")) << b[3]->proc().output();
  holder->send_line("quit");
  ASSERT_TRUE(b[2]->proc().wait_for_output("Closing connection to client </bed/name>.\n")) << b[2]->proc().output();
  EXPECT_TRUE(qstest::wait_until([&] { return brktest::ask(*other, "login alice pw a") == "login 1"; }))
      << b[3]->proc().output();
}

TEST_F(BrokerBedTest, AHostCutOffIsDroppedAndRelinkedAfterTheHeal) {
  bed_ = std::make_unique<NetBed>(3);
  ASSERT_TRUE(bed_->up());
  std::vector<BrokerProcess *> b = start_three();
  ASSERT_FALSE(b.empty());
  std::vector<size_t> before(4, 0);
  for (int k : {2, 3}) before[k] = known(b[k]->proc(), 1);
  const size_t h1_knows_h2 = known(b[1]->proc(), 2);
  ASSERT_TRUE(bed_->cut(1));
  for (int k : {2, 3})
    EXPECT_TRUE(b[k]->proc().wait_for_output("Destroying indirect QSbroker </brk_1>.\n", 30)) << b[k]->proc().output();
  ASSERT_TRUE(bed_->heal(1));
  for (int k : {2, 3}) EXPECT_TRUE(learns(b[k]->proc(), 1, before[k])) << "h" << k << ":\n" << b[k]->proc().output();
  EXPECT_TRUE(learns(b[1]->proc(), 2, h1_knows_h2)) << b[1]->proc().output();
}

}  // namespace
