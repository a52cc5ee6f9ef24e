// Guaranteed delivery between two processes: the peer program sends or receives guaranteed
// messages in file mode while this process plays the other end, drops the connection, and
// kills the peer with SIGKILL at chosen or random points.
//
// The guarantee checked: every message is processed, in order, exactly once when the sender
// is killed or the receiver is killed between messages; a receiver killed at any point may
// process again only the message it was processing at the kill (processed, its
// acknowledgement not yet recorded).
#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include "gmdtest.h"
#include "peer.h"

namespace {

using qstest::PeerProcess;

constexpr long kCount = 240;

class GmdPeerTest : public qstest::GmdTest {
 protected:
  void SetUp() override {
    GmdTest::SetUp();
    server_ = TipcConnCreateServerTcp(0);
    ASSERT_NE(server_, nullptr);
    name_ = "tcp:127.0.0.1:" + std::to_string(qstest::tcp_port(server_->link));
  }
  void TearDown() override {
    peer_.stop();
    if (conn_ != nullptr) TipcConnDestroy(conn_);
    if (server_ != nullptr) TipcConnDestroy(server_);
    GmdTest::TearDown();
  }
  void start(const std::string &mode, const std::vector<std::string> &more) {
    std::filesystem::create_directories(path("peer_gmd"));
    std::vector<std::string> args{mode, name_, "--unique=/gmd/peer", "--gmd=" + path("peer_gmd")};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(peer_.start(args));
  }
  // The connection from the peer, accepted once it connects.
  bool accept() {
    if (conn_ != nullptr) return true;
    if (!TipcConnCheck(server_, T_IO_CHECK_READ, 30.0)) return false;
    conn_ = TipcConnAccept(server_);
    return conn_ != nullptr;
  }
  void drop() {
    TipcConnDestroy(conn_);
    conn_ = nullptr;
  }
  // The next line of the peer that is one of its reports (warnings are skipped).
  std::string report() {
    for (;;) {
      std::string line = peer_.read_line(30.0);
      if (line.empty() || line.rfind("got ", 0) == 0 || line == "pause" || line == "done") return line;
    }
  }

  // This process as the receiver: takes and processes (records, then acknowledges by
  // destroying) the next message; -1 when the connection ended.
  long process_next() {
    if (!accept()) return -2;
    T_IPC_MSG m = TipcConnMsgNext(conn_, 30.0);
    if (m == nullptr) {
      drop();
      return -1;
    }
    const long k = qstest::gmd_number(m);
    processed_.push_back(k);
    TipcMsgDestroy(m);
    TipcConnFlush(conn_);
    return k;
  }

  // This process as the sender: its next number to send survives the restarts of the peer.
  void send_rest() {
    while (next_ <= kCount) {
      T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
      TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
      TipcMsgAppendInt4(m, static_cast<T_INT4>(next_));
      const bool spooled = TipcConnMsgSend(conn_, m) && m->seq_num != 0;
      TipcMsgDestroy(m);
      ASSERT_TRUE(spooled) << TutErrNumGet();
      ++next_;
    }
    TipcConnFlush(conn_);
  }

  static std::vector<long> one_to(long n) {
    std::vector<long> v;
    for (long i = 1; i <= n; ++i) v.push_back(i);
    return v;
  }

  T_IPC_CONN server_ = nullptr;
  T_IPC_CONN conn_ = nullptr;
  std::string name_;
  PeerProcess peer_;
  std::vector<long> processed_;
  long next_ = 1;
};

TEST_F(GmdPeerTest, ReconnectionsLoseNothing) {
  start("gsend", {"--from=1", "--count=" + std::to_string(kCount)});
  // Twice the connection goes while messages are queued here unprocessed and unacknowledged.
  for (long drop_at : {60L, 150L}) {
    while (processed_.empty() || processed_.back() < drop_at) ASSERT_GT(process_next(), 0);
    drop();
  }
  while (processed_.size() < static_cast<size_t>(kCount)) ASSERT_NE(process_next(), -2);
  EXPECT_EQ(processed_, one_to(kCount));
  EXPECT_EQ(report(), "done");
}

TEST_F(GmdPeerTest, SenderKilledMidStreamAndRestarted) {
  std::mt19937 random(12345);
  // At most 8 unacknowledged, so that the sender spools and deletes all through the stream.
  start("gsend", {"--from=1", "--count=" + std::to_string(kCount), "--window=8"});
  for (int kill_round = 0; kill_round < 5; ++kill_round) {
    const size_t target = processed_.size() + 10 + random() % 30;
    ASSERT_LT(target, static_cast<size_t>(kCount));
    while (processed_.size() < target) ASSERT_GT(process_next(), 0);
    peer_.stop();  // SIGKILL wherever it is
    // What the dead sender's connection still brings is processed; then it ends.
    while (conn_ != nullptr) ASSERT_NE(process_next(), -2);
    const long from = processed_.back() + 1;
    start("gsend", {"--from=" + std::to_string(from), "--count=" + std::to_string(kCount), "--window=8"});
  }
  while (processed_.size() < static_cast<size_t>(kCount)) ASSERT_NE(process_next(), -2);
  EXPECT_EQ(processed_, one_to(kCount));
  EXPECT_EQ(report(), "done");
}

TEST_F(GmdPeerTest, ReceiverKilledBetweenMessages) {
  std::vector<long> got;
  start("grecv", {"--pause-every=40"});
  while (got.size() < static_cast<size_t>(kCount)) {
    if (conn_ == nullptr) {
      // A new connection from the (restarted) receiver: what is spooled goes again, then the
      // rest.
      ASSERT_TRUE(accept());
      ASSERT_TRUE(TipcConnGmdResend(conn_));
      send_rest();
    }
    std::string line = report();
    ASSERT_FALSE(line.empty());
    if (line == "pause") {
      peer_.stop();
      drop();
      start("grecv", {"--pause-every=40"});
      continue;
    }
    got.push_back(std::stol(line.substr(4)));
    TipcConnMainLoop(conn_, 0.0);  // the acknowledgements
  }
  EXPECT_EQ(got, one_to(kCount));
  EXPECT_TRUE(qstest::wait_until([&] {
    TipcConnMainLoop(conn_, 0.01);
    T_INT4 n = -1;
    TipcConnGetGmdNumPending(conn_, &n);
    return n == 0;
  }));
}

TEST_F(GmdPeerTest, ReceiverKilledAtRandomPoints) {
  std::mt19937 random(777);
  std::vector<long> got;
  std::vector<long> at_kill;  // the last message reported before each kill
  start("grecv", {});
  size_t kill_after = 5 + random() % 40;
  while (got.empty() || got.back() < kCount) {
    if (conn_ == nullptr) {
      // A new connection from the (restarted) receiver: what is spooled goes again, then the
      // rest.
      ASSERT_TRUE(accept());
      ASSERT_TRUE(TipcConnGmdResend(conn_));
      send_rest();
    }
    std::string line = report();
    ASSERT_FALSE(line.empty());
    got.push_back(std::stol(line.substr(4)));
    TipcConnMainLoop(conn_, 0.0);
    if (got.size() >= kill_after && got.back() < kCount) {
      // Killed wherever it is; what it reported up to its end counts as processed.
      ::kill(peer_.pid(), SIGKILL);
      for (line = report(); !line.empty(); line = report()) got.push_back(std::stol(line.substr(4)));
      peer_.stop();
      at_kill.push_back(got.back());
      drop();
      start("grecv", {});
      kill_after = got.size() + 1 + random() % 40;
    }
  }
  // In order, nothing lost; a number twice only right after a kill that caught it.
  std::vector<long> once;
  size_t kill = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!once.empty() && got[i] == once.back()) {
      while (kill < at_kill.size() && at_kill[kill] < got[i]) ++kill;
      ASSERT_TRUE(kill < at_kill.size() && at_kill[kill] == got[i]) << "duplicate of " << got[i];
      continue;
    }
    once.push_back(got[i]);
  }
  EXPECT_EQ(once, one_to(kCount));
}

}  // namespace
