// The server session's lock with thread support on: the application's lock holds other
// threads' session calls back, senders on several threads all land in the warm record, the
// queued-only main loop needs the lock to itself, and forking is refused.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn_record.h"
#include "connpair.h"
#include "ipctest.h"
#include "srv_internal.h"

namespace {

class SrvThreadTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    ASSERT_TRUE(TipcInitThreads());
    TutOptionSetBool(qstest::test_option("server_auto_connect", T_OPT_TYPE_BOOLEAN), T_FALSE);
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/p"));
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_me"));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  }
  void TearDown() override {
    TipcSrvDestroyNone(T_TRUE);
    IpcTest::TearDown();
  }
};

TEST_F(SrvThreadTest, TheApplicationLockHoldsOtherThreadsBack) {
  ASSERT_TRUE(TipcSrvLock());
  std::atomic<bool> done{false};
  std::thread other([&] {
    TipcSrvSubjectSetSubscribe("news", T_TRUE);
    done = true;
  });
  // The other thread queues for the write side and stays there while the lock is held.
  ASSERT_TRUE(qstest::wait_until([] { return qs::rw_mutex_waiting(qs::ipc::g_srv_rw_lock) > 0; }));
  T_BOOL subscribed = T_TRUE;
  ASSERT_TRUE(TipcSrvSubjectGetSubscribe("news", &subscribed));
  EXPECT_FALSE(subscribed);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(TipcSrvUnlock());
  other.join();
  ASSERT_TRUE(TipcSrvSubjectGetSubscribe("news", &subscribed));
  EXPECT_TRUE(subscribed);
}

TEST_F(SrvThreadTest, SendersOnSeveralThreadsAllLandInTheWarmRecord) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  T_IPC_MT mt = qstest::test_mt();  // registered before the threads share it
  ASSERT_NE(mt, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!TipcSrvMsgWrite("news", mt, T_TRUE, T_IPC_FT_INT4, t * 1000 + i, T_IPC_FT_STR, "x", 0)) {
          ++failures;
          ADD_FAILURE() << "send: " << TutErrNumGet();
        }
        T_BOOL subscribed = T_FALSE;
        if (!TipcSrvSubjectGetSubscribe("news", &subscribed)) {
          ++failures;
          ADD_FAILURE() << "get: " << TutErrNumGet();
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  T_IPC_CONN w = TipcSrvGetWarmConn();
  ASSERT_NE(w, nullptr);
  T_IPC_BUF_STRUCT copy = w->write_buf;
  copy.current = 0;
  int count = 0;
  while (copy.current < copy.size) {
    T_IPC_MSG m = TipcBufMsgNext(&copy, T_FALSE, w, T_TRUE);
    ASSERT_NE(m, nullptr);
    ++count;
    TipcMsgDestroy(m);
  }
  EXPECT_EQ(count, kThreads * kEach);
}

TEST_F(SrvThreadTest, QueuedOnlyMainLoopNeedsTheLockToItself) {
  ASSERT_TRUE(TipcSrvMsgInsert(qstest::test_msg(1), -1));
  // Another thread inside a session call (it holds the lock for reading).
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread reader([&] {
    T_IPC_CONN conn = nullptr;
    ASSERT_TRUE(TipcSrvGetConnAutoConnectInternal(&conn));
    holding = true;
    while (!release) std::this_thread::yield();
    TipcSrvUnlock();
  });
  ASSERT_TRUE(qstest::wait_until([&] { return holding.load(); }));
  EXPECT_FALSE(TipcSrvMainLoop(-2.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  release = true;
  reader.join();
  EXPECT_TRUE(TipcSrvMainLoop(-2.0));
  T_INT4 queued = -1;
  TipcConnGetNumQueued(TipcSrvGetWarmConn(), &queued);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(TipcSrvFork(nullptr), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
}

}  // namespace
