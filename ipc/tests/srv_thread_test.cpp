// The server session's lock with thread support on: the application's lock holds other
// threads' session calls back, senders on several threads all land in the warm record, the
// queued-only main loop needs the lock to itself, forking is refused, and a lost connection
// while another thread is inside a session call is recovered on a thread of its own, and a call
// that connected on its own and then waits leaves other threads' session calls free.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn_record.h"
#include "connpair.h"
#include "ipctest.h"
#include "sessionsrv.h"
#include "srv_internal.h"

namespace {

// A thread inside a session call: it holds the session lock for reading until it leaves.
class InsideCall {
 public:
  InsideCall()
      : thread_([this] {
          T_IPC_CONN conn = nullptr;
          if (!TipcSrvGetConnAutoConnectInternal(&conn)) return;
          holding_ = true;
          while (!release_) std::this_thread::yield();
          TipcSrvUnlock();
        }) {}
  ~InsideCall() { leave(); }
  bool wait_holding() { return qstest::wait_until([this] { return holding_.load(); }); }
  void leave() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> holding_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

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
  // No session, and one round over the local link <name>, where a fake server will listen.
  static void search_only(const std::string &name) {
    ASSERT_TRUE(TipcSrvDestroyNone(T_TRUE));
    std::string entry = "start_never:local:_node:" + name;
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry.data()};
    ASSERT_TRUE(TutOptionSetStrList(qstest::test_option("server_names", T_OPT_TYPE_STRING_LIST), &node));
    qstest::set_num_option("server_start_delay", 0.0);
    qstest::set_num_option("server_start_max_tries", 1.0);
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
  InsideCall reader;
  ASSERT_TRUE(reader.wait_holding());
  EXPECT_FALSE(TipcSrvMainLoop(-2.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  reader.leave();
  EXPECT_TRUE(TipcSrvMainLoop(-2.0));
  T_INT4 queued = -1;
  TipcConnGetNumQueued(TipcSrvGetWarmConn(), &queued);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(TipcSrvFork(nullptr), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
}

TEST_F(SrvThreadTest, ALostLinkWhileAnotherThreadIsInsideIsRecoveredOnAThreadOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(search_only("thread_srv"));
  qstest::SessionScript drop;
  drop.drop_after = 1;
  qstest::SessionServer fake;
  ASSERT_TRUE(fake.start("thread_srv", {drop, qstest::SessionScript{}}));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet();
  EXPECT_EQ(fake.line(), "call -75 quistor 0 /p/_me=1");
  T_IPC_MT mt = qstest::test_mt();
  ASSERT_TRUE(TipcSrvMsgWrite("news", mt, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, "x", 0));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(fake.line(), "msg 9001 /p/news /p/_me 1 x");
  EXPECT_EQ(fake.line(), "dropped");

  static std::atomic<bool> reconnected;
  reconnected = false;
  auto on_create = [](T_PTR, T_CB_DATA data, T_PTR) {
    if (reinterpret_cast<T_IPC_SRV_CREATE_CB_DATA>(data)->old_conn_status == T_IPC_SRV_CONN_WARM) reconnected = true;
  };
  T_CB cb = TipcSrvCreateCbCreate(on_create, nullptr);
  InsideCall inside;
  ASSERT_TRUE(inside.wait_holding());
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcSrvRead(5.0));
    // The recovery waits for the other thread to leave its call (asking for the status now
    // would queue behind the recovery's write lock).
    EXPECT_FALSE(reconnected.load());
    inside.leave();
    EXPECT_EQ(fake.line(), "call -75 quistor 0 /p/_me=1");
    // The recovery prints nothing after the create callbacks.
    ASSERT_TRUE(qstest::wait_until([] { return reconnected.load(); }));
    EXPECT_NE(out.text().find("Asynchronous recovery initiated.\n"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("Attempting to reconnect to QSserver.\n"), std::string::npos) << out.text();
  }
  // The callbacks run under the session's write lock: the recovery is out of them once it is ours.
  TipcSrvLock();
  TutCbDestroy(cb);
  TipcSrvUnlock();
  ASSERT_TRUE(TipcSrvMsgWrite("news", mt, T_TRUE, T_IPC_FT_INT4, 2, T_IPC_FT_STR, "y", 0));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(fake.line(), "msg 9001 /p/news /p/_me 2 y");
}

TEST_F(SrvThreadTest, ACallThatConnectsAndThenWaitsLetsOtherThreadsIn) {
  ASSERT_NO_FATAL_FAILURE(search_only("wait_srv"));
  TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_TRUE);
  // The first server drops the link once it has the other thread's message, which ends the
  // waiting loop; the second takes the reconnection.
  qstest::SessionScript drop;
  drop.drop_after = 1;
  qstest::SessionServer fake;
  ASSERT_TRUE(fake.start("wait_srv", {drop, qstest::SessionScript{}}));
  T_IPC_MT mt = qstest::test_mt();

  // The main loop is the process's first session call: it connects, then waits for messages.
  std::atomic<bool> loop_done{false};
  std::thread loop([&] {
    TipcSrvMainLoop(20.0);
    loop_done = true;
  });
  EXPECT_EQ(fake.line(), "call -75 quistor 0 /p/_me=1");
  // A send from this thread gets in while the loop still waits.
  ASSERT_TRUE(TipcSrvMsgWrite("news", mt, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, "x", 0)) << TutErrNumGet();
  EXPECT_FALSE(loop_done.load());
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(fake.line(), "msg 9001 /p/news /p/_me 1 x");
  EXPECT_EQ(fake.line(), "dropped");
  loop.join();
  EXPECT_EQ(fake.line(), "call -75 quistor 0 /p/_me=1");
}

}  // namespace
