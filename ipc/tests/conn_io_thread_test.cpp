// One connection used from several threads: senders share the write buffer (frames stay whole),
// and two readers share the queue (each message is taken exactly once).
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "connpair.h"

namespace {

constexpr int kSenders = 4;
constexpr int kPerSender = 2000;

class ConnIoThreadTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    ASSERT_TRUE(TipcInitThreads());
  }
};

TEST_F(ConnIoThreadTest, SendersAndReadersShareOneConnection) {
  qstest::test_mt();
  qstest::ConnPair p;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        T_IPC_MSG m = qstest::test_msg(s * kPerSender + i, "from a sender thread");
        TipcConnMsgSend(p.a, m);
        TipcMsgDestroy(m);
      }
      TipcConnFlush(p.a);
    });
  }
  std::mutex seen_lock;
  std::map<int, int> seen;
  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (taken.load() < kSenders * kPerSender) {
        T_IPC_MSG m = TipcConnMsgNext(p.b, 0.05);
        if (m == nullptr) continue;
        int n = qstest::msg_number(m);
        TipcMsgDestroy(m);
        std::lock_guard<std::mutex> hold(seen_lock);
        ++seen[n];
        ++taken;
      }
    });
  }
  for (auto &t : threads) t.join();
  for (auto &t : readers) t.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSenders * kPerSender));
  for (const auto &entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
}

}  // namespace
