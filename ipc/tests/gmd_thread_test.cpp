// Guaranteed delivery with threads: senders spool on one connection while another thread
// takes the acknowledgements off the spool, and two readers of the peer acknowledge what they
// take, each by destroying its message.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "connpair.h"
#include "gmdtest.h"

namespace {

constexpr int kSenders = 2;
constexpr int kPerSender = 400;
constexpr int kTotal = kSenders * kPerSender;

class GmdThreadTest : public qstest::GmdTest {
 protected:
  void SetUp() override {
    GmdTest::SetUp();
    ASSERT_TRUE(TipcInitThreads());
  }
};

TEST_F(GmdThreadTest, SpoolAndAcknowledgementsAcrossThreads) {
  for (const char *base : {"threads", "_memory"}) {
    SCOPED_TRACE(base);
    qstest::ConnPair p;
    TipcConnSetGmdBaseName(p.a, base);
    TipcConnSetGmdBaseName(p.b, base == std::string("_memory") ? "_memory" : "threads_peer");
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::mutex seen_lock;
    std::map<int, int> seen;
    std::vector<std::thread> threads;
    // The acknowledgements come back to the sending connection on a thread of their own, which
    // holds the read mutex while it waits on the link.  It runs before the senders start: the
    // first guaranteed send opens the spool under both mutexes, so each sender must be handed the
    // read mutex by a thread that takes it back the moment it lets go.
    std::atomic<int> passes{0};
    threads.emplace_back([&] {
      while (!stop.load()) {
        TipcConnMainLoop(p.a, 0.02);
        ++passes;
      }
    });
    EXPECT_TRUE(qstest::wait_until([&] { return passes.load() >= 2; }));
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
          TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
          TipcMsgAppendInt4(m, s * kPerSender + i);
          EXPECT_TRUE(TipcConnMsgSend(p.a, m));
          TipcMsgDestroy(m);
          if (i % 50 == 0) TipcConnFlush(p.a);
        }
        TipcConnFlush(p.a);
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (taken.load() < kTotal) {
          T_IPC_MSG m = TipcConnMsgNext(p.b, 0.02);
          if (m == nullptr) {
            TipcConnFlush(p.b);
            continue;
          }
          const int n = qstest::gmd_number(m);
          TipcMsgDestroy(m);  // acknowledges it
          std::lock_guard<std::mutex> hold(seen_lock);
          ++seen[n];
          ++taken;
        }
        TipcConnFlush(p.b);
      });
    }
    EXPECT_TRUE(qstest::wait_until(
        [&] {
          T_INT4 n = -1;
          TipcConnGetGmdNumPending(p.a, &n);
          return taken.load() >= kTotal && n == 0;
        },
        30.0));
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(static_cast<int>(seen.size()), kTotal);
    for (const auto &[n, count] : seen) EXPECT_EQ(count, 1) << n;
  }
}

}  // namespace
