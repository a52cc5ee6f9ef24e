// The connection layer with thread support: the link registry built once under concurrent first
// use, connections with and without locks, the connection lock and the process lock.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conn_record.h"
#include "ipctest.h"
#include "pairlink.h"

namespace {

using qstest::IpcTest;

// Drives the connection layer from several threads at once and checks which calls wait and which
// go through. The tests use atomic flags as gates: a thread raises one when it has reached a known
// point, and the main thread moves on only then, so the order of events does not depend on
// scheduling. Threads are joined before the results they leave behind are finally checked.
class ConnRecordThreadTest : public IpcTest {};

constexpr int kThreads = 8;

// First in the file: the registry does not exist yet.
TEST_F(ConnRecordThreadTest, LinkRegistryIsBuiltOnceUnderConcurrentFirstUse) {
  ASSERT_TRUE(TutInitThreads());
  std::atomic<int> ready{0};
  // One slot per thread, sized up front, so the threads write without a lock and the vector never
  // reallocates under them.
  std::vector<T_IPC_LINK_DRIVER> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until all eight have, so the lookups start as close
      // together as possible.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      // Even threads ask for "tcp" and odd ones for "TCP"; both spellings must lead to the same
      // driver.
      seen[t] = TipcLinkDriverLookup(t % 2 == 0 ? "tcp" : "TCP");
    });
  }
  for (auto &th : threads) th.join();
  for (T_IPC_LINK_DRIVER d : seen) EXPECT_EQ(d, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  int count = 0;
  TipcLinkDriverTraverse(
      [](T_STR, T_IPC_LINK_DRIVER, T_PTR arg) -> T_PTR {
        ++*static_cast<int *>(arg);
        // A null result lets the traversal go on; the count could not reach 4 if it ended the
        // walk.
        return nullptr;
      },
      &count);
  EXPECT_EQ(count, 4);
}

TEST_F(ConnRecordThreadTest, LocksExistOnlyForConnectionsMadeAfterTheSwitch) {
  T_IPC_CONN before = TipcConnCreate();
  EXPECT_EQ(before->read_mutex, nullptr);
  ASSERT_TRUE(TipcInitThreads());
  // Switching threads on a second time must succeed as well.
  ASSERT_TRUE(TipcInitThreads());
  T_IPC_CONN after = TipcConnCreate();
  EXPECT_NE(after->read_mutex, nullptr);
  EXPECT_NE(after->write_mutex, nullptr);
  EXPECT_NE(after->process_lock, nullptr);
  // The types that threads would otherwise race to create exist.
  for (T_INT4 n : {T_CB_TYPE_CONN_READ, T_CB_TYPE_CONN_WRITE, T_CB_TYPE_CONN_PROCESS, T_CB_TYPE_CONN_QUEUE}) {
    EXPECT_NE(TutCbTypeNumLookup(n), nullptr) << n;
  }
  // The old connection works unlocked.
  EXPECT_EQ(before->read_mutex, nullptr);
  EXPECT_TRUE(TipcConnSetName(before, "still fine"));
  // With no mutex to take, lock and unlock still report success, so callers need not know which
  // kind of connection they have.
  EXPECT_TRUE(TipcConnLock(before));
  EXPECT_TRUE(TipcConnUnlock(before));
  TipcConnDestroy(before);
  TipcConnDestroy(after);
}

TEST_F(ConnRecordThreadTest, TheConnectionLockKeepsOtherThreadsOut) {
  ASSERT_TRUE(TipcInitThreads());
  T_IPC_CONN conn = TipcConnCreate();
  // Creation released both mutexes.
  std::thread([&] {
    // Tried from another thread because the mutex is recursive: the creating thread would get it
    // even if creation had left it locked. The 0.0 timeout makes it a try without waiting.
    EXPECT_TRUE(TutMutexLock(conn->read_mutex, 0.0));
    TutMutexUnlock(conn->read_mutex);
  }).join();
  ASSERT_TRUE(TipcConnLock(conn));
  ASSERT_TRUE(TipcConnLock(conn));  // recursive
  std::atomic<bool> named{false}, checked{false};
  std::thread other([&] {
    EXPECT_FALSE(TutMutexLock(conn->write_mutex, 0.0));
    EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
    // Set after the probe and before the blocking call. Without this flag the main thread could
    // unlock first, and the probe above would get the mutex.
    checked = true;
    TipcConnSetName(conn, "from the other thread");
    named = true;
  });
  ASSERT_TRUE(qstest::wait_until([&] { return checked.load(); }));
  // The holder may call anything on its connection.
  EXPECT_TRUE(TipcConnSetName(conn, "holder"));
  TipcConnUnlock(conn);
  // Two locks need two unlocks; the other thread can set its name only after this one, which is
  // why its name replaces "holder".
  TipcConnUnlock(conn);
  other.join();
  EXPECT_TRUE(named);
  T_STR name = nullptr;
  ASSERT_TRUE(TipcConnGetName(conn, &name));
  EXPECT_STREQ(name, "from the other thread");
  TipcConnDestroy(conn);
}

void nothing(T_PTR, T_CB_DATA, T_PTR) {}

TEST_F(ConnRecordThreadTest, AddingProcessCallbacksWaitsForRunningOnes) {
  ASSERT_TRUE(TipcInitThreads());
  T_IPC_CONN conn = TipcConnCreate();
  std::atomic<bool> release{false}, holding{false}, added{false};
  // One thread stands for process callbacks that are running.
  std::thread running([&] {
    // The hold lasts until the lambda returns, so spinning on release keeps the process lock
    // taken.
    qs::ipc::ProcessLockHold hold(conn, false);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(qstest::wait_until([&] { return holding.load(); }));
  // Looking up is allowed meanwhile; adding waits.
  EXPECT_NE(TipcConnProcessCbLookup(conn, TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL), TipcCbConnProcessKeepAliveCall,
                                    nullptr),
            nullptr);
  std::thread adder([&] {
    EXPECT_NE(TipcConnDefaultCbCreate(conn, nothing, nullptr), nullptr);
    added = true;
  });
  // A counted waiter shows that the adder is blocked on the lock and not merely slow to start,
  // which gives the check of added its meaning.
  ASSERT_TRUE(qstest::wait_until([&] { return qs::rw_mutex_waiting(conn->process_lock) > 0; }));
  EXPECT_FALSE(added);
  // Must come before the joins: the adder cannot finish until the running thread lets go.
  release = true;
  running.join();
  adder.join();
  EXPECT_TRUE(added);
  TipcConnDestroy(conn);
}

TEST_F(ConnRecordThreadTest, ConnectionsMadeAndDestroyedOnManyThreads) {
  ASSERT_TRUE(TipcInitThreads());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Every round has its own link pair and connection, so the threads meet only in
        // process-wide state, over 8 * 50 = 400 connections.
        qstest::LinkPair pair;
        T_IPC_CONN conn = TipcConnCreate();
        if (!TipcConnSetLink(conn, pair.take_a())) ++failures;
        if (TipcConnDefaultCbCreate(conn, nothing, nullptr) == nullptr) ++failures;
        if (TipcConnErrorCbCreate(conn, nothing, nullptr) == nullptr) ++failures;
        TipcConnErrorCbCall(conn);
        if (!TipcConnDestroy(conn)) ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
