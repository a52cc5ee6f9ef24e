// Many connections on one server: beside an active publisher/subscriber pair the server holds
// a large number of idle clients (half over TCP, half over the local link), each subscribed to
// a subject of its own.  Every message of the pair arrives, in order, and afterwards every
// idle client is still connected and gets the one message published to its own subject.
//
// One thread drives every connection without blocking (srvpeer.h); nothing is timed: each
// wait ends on its condition or at a deadline.  The full count of the connection scale row
// (10,000) is in the broker bench; this test holds fewer so that it stays quick under the
// sanitizers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "srvpeer.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using srvtest::Peer;

constexpr int kIdle = 2000;
constexpr int kMessages = 20000;
constexpr const char *kData = "/scale/data";
const std::string kPadding(64, 'x');

std::string idle_subject(int i) { return "/scale/idle" + std::to_string(i); }

class SrvScaleTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    // This process holds a descriptor per client: as many as the hard limit allows, as the
    // server does for itself.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < static_cast<rlim_t>(kIdle + 256))
      GTEST_SKIP() << "the descriptor limit " << raised.rlim_cur << " is below " << kIdle + 256;
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server");
  }
  void TearDown() override {
    idle_.clear();
    pub_.reset();
    sub_.reset();
    server_.reset();
    setrlimit(RLIMIT_NOFILE, &saved_);
    srvtest::SrvTest::TearDown();
  }

  // Waits until one of the sockets is ready as asked (at most a short while).
  static void wait_for(std::vector<pollfd> &fds) { poll(fds.data(), fds.size(), 50); }

  rlimit saved_{};
  std::unique_ptr<srvtest::ServerProcess> server_;
  std::vector<Peer> idle_;
  std::unique_ptr<Peer> pub_, sub_;
};

TEST_F(SrvScaleTest, IdleClientsBesideAnActivePairAllStayConnectedAndEveryMessageArrives) {
  ASSERT_TRUE(server_->serve({"setopt unique_subject /_srv_scale"}));
  idle_.resize(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    Peer &p = idle_[static_cast<size_t>(i)];
    p.name = "/scale_idle" + std::to_string(i);
    ASSERT_TRUE(srvtest::join_peer(*server_, p, i % 2 == 1, "scale", {idle_subject(i)}))
        << "idle client " << i << "\n" << server_->output();
  }
  pub_ = std::make_unique<Peer>();
  pub_->name = "/scale_pub";
  sub_ = std::make_unique<Peer>();
  sub_->name = "/scale_sub";
  sub_->next.assign(1, 0);
  ASSERT_TRUE(srvtest::join_peer(*server_, *sub_, false, "scale", {kData})) << server_->output();
  ASSERT_TRUE(srvtest::join_peer(*server_, *pub_, false, "scale", {})) << server_->output();

  // The pair: every message, in order.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (sub_->received < kMessages && !sub_->broken && !pub_->broken && std::chrono::steady_clock::now() < deadline) {
    if (!srvtest::publish_some(*pub_, 0, kMessages, kData, kPadding)) pub_->broken = true;
    if (!srvtest::receive_some(*sub_, 64)) sub_->broken = true;
    std::vector<pollfd> fds{{srvtest::peer_socket(*sub_), POLLIN, 0}};
    T_INT4 waiting = 0;
    if (TipcConnGetWriteSize(pub_->raw->conn(), &waiting) && waiting > 0)
      fds.push_back(pollfd{srvtest::peer_socket(*pub_), POLLOUT, 0});
    wait_for(fds);
  }
  EXPECT_FALSE(pub_->broken);
  EXPECT_FALSE(sub_->broken);
  ASSERT_EQ(sub_->received, kMessages) << server_->output();

  // Then one message to each idle client's own subject: each gets exactly its own.
  for (int i = 0; i < kIdle; ++i) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    ASSERT_TRUE(TipcMsgSetDest(m, idle_subject(i).c_str()));
    ASSERT_TRUE(TipcMsgAppendStr(m, std::to_string(i).c_str()));
    bool sent = TipcConnMsgSend(pub_->raw->conn(), m);
    TipcMsgDestroy(m);
    ASSERT_TRUE(sent);
  }
  std::vector<int> got(kIdle, 0);
  int answered = 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answered < kIdle && std::chrono::steady_clock::now() < deadline) {
    T_INT4 waiting = 0;
    if (TipcConnGetWriteSize(pub_->raw->conn(), &waiting) && waiting > 0) {
      ASSERT_TRUE(TipcConnFlush(pub_->raw->conn()) || TutErrNumGet() == T_ERR_WOULD_BLOCK);
    }
    std::vector<pollfd> fds;
    std::vector<int> index;
    for (int i = 0; i < kIdle; ++i) {
      if (got[static_cast<size_t>(i)] != 0) continue;
      fds.push_back(pollfd{srvtest::peer_socket(idle_[static_cast<size_t>(i)]), POLLIN, 0});
      index.push_back(i);
    }
    if (TipcConnGetWriteSize(pub_->raw->conn(), &waiting) && waiting > 0)
      fds.push_back(pollfd{srvtest::peer_socket(*pub_), POLLOUT, 0});
    wait_for(fds);
    for (size_t k = 0; k < index.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const int i = index[k];
      T_IPC_CONN conn = idle_[static_cast<size_t>(i)].raw->conn();
      if (!TipcConnRead(conn, 0.0)) {
        const T_INT4 err = TutErrNumGet();
        ASSERT_TRUE(err == T_ERR_TIMEOUT_REACHED || err == T_ERR_WOULD_BLOCK)
            << "idle client " << i << " lost its connection (error " << err << ")\n" << server_->output();
      }
      while (T_IPC_MSG m = TipcConnMsgNext(conn, 0.0)) {
        T_STR text = nullptr;
        TipcMsgSetCurrent(m, 0);
        EXPECT_TRUE(TipcMsgNextStr(m, &text) && std::to_string(i) == text) << "idle client " << i;
        TipcMsgDestroy(m);
        if (got[static_cast<size_t>(i)]++ == 0) ++answered;
      }
    }
  }
  EXPECT_EQ(answered, kIdle) << server_->output();
  for (int i = 0; i < kIdle; ++i) EXPECT_LE(got[static_cast<size_t>(i)], 1) << "idle client " << i;
  EXPECT_EQ(server_->occurrences("dropping client"), 0u) << server_->output();
}

}  // namespace
