// Threads, the process mutex, recursive mutexes with timeouts, conditions, events and
// thread-specific data in the threaded build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::QsTest;
using qstest::wait_until;
using Clock = std::chrono::steady_clock;

// Runs f on a thread of its own and returns its result.
template <typename F>
auto in_thread(F f) {
  decltype(f()) result{};
  std::thread t([&] { result = f(); });
  t.join();
  return result;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What another thread sees when it tries the mutex without waiting: TRUE (and it lets go again)
// or the error number of the failure.
T_INT4 probe(T_MUTEX m) {
  return in_thread([m] {
    TutErrNumSet(0);
    if (TutMutexLock(m, 0.0)) {
      TutMutexUnlock(m);
      return T_INT4{-1};
    }
    return TutErrNumGet();
  });
}
constexpr T_INT4 kFree = -1;

class ThreadTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    ASSERT_TRUE(TutInitThreads());
  }
};

TEST(ThreadStartTest, SwitchingThreadsOnKeepsTheErrorNumber) {
  // A process of its own: thread support must still be off when the test begins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Off: the process mutex calls do nothing and succeed.
        bool ok = TutProcessMutexLock() && TutProcessMutexUnlock() && TutProcessMutexUnlock();
        TutErrNumSet(42);
        T_TSD before = TutGetTsdValue();
        ok = ok && TutInitThreads() && TutErrNumGet() == 42 && TutGetTsdValue() == before;
        ok = ok && TutInitThreads() && TutErrNumGet() == 42;
        // On: the process mutex is recursive and a lock is needed before an unlock.
        ok = ok && TutProcessMutexLock() && TutProcessMutexLock() && TutProcessMutexUnlock() &&
             TutProcessMutexUnlock() && !TutProcessMutexUnlock();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadStartTest, ThreadCreateSwitchesThreadsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        T_THREAD t = TutThreadCreate([](T_PTR) -> T_PTR { return nullptr; }, nullptr);
        bool ok = t != 0 && TutThreadWait(t, nullptr);
        // The process mutex now exists: unlocking it without holding it fails.
        ok = ok && !TutProcessMutexUnlock();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ThreadTest, ProcessMutexSerialisesThreads) {
  constexpr int kThreads = 8, kRounds = 2000;
  long counter = 0;  // guarded by the process mutex only
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&counter] {
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(TutProcessMutexLock());
        ASSERT_TRUE(TutProcessMutexLock());  // nested, as a registry calling another does
        ++counter;
        ASSERT_TRUE(TutProcessMutexUnlock());
        ASSERT_TRUE(TutProcessMutexUnlock());
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST_F(ThreadTest, ThreadsRunJoinAndReturnValues) {
  static T_THREAD seen_self;
  auto by_return = [](T_PTR arg) -> T_PTR {
    seen_self = TutThreadSelf();
    return static_cast<char *>(arg) + 1;
  };
  auto by_exit = [](T_PTR arg) -> T_PTR {
    TutThreadExit(arg);
    return nullptr;
  };
  char buf[2];
  T_THREAD a = TutThreadCreate(by_return, buf);
  ASSERT_NE(a, 0u);
  T_PTR value = nullptr;
  ASSERT_TRUE(TutThreadWait(a, &value));
  EXPECT_EQ(value, buf + 1);
  EXPECT_EQ(seen_self, a);
  EXPECT_NE(a, TutThreadSelf());
  EXPECT_EQ(TutThreadSelf(), TutThreadSelf());
  EXPECT_NE(TutThreadSelf(), 0u);

  T_THREAD b = TutThreadCreate(by_exit, buf);
  ASSERT_NE(b, 0u);
  EXPECT_NE(b, a);
  ASSERT_TRUE(TutThreadWait(b, &value));
  EXPECT_EQ(value, buf);

  // A thread is joined once; a number that names no thread cannot be joined.
  TutErrNumSet(0);
  EXPECT_FALSE(TutThreadWait(b, &value));
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_FALSE(TutThreadWait(TutThreadSelf(), &value));
  EXPECT_EQ(TutErrNumGet(), 1);

  EXPECT_TRUE(TutThreadEqual(a, a));
  EXPECT_FALSE(TutThreadEqual(a, b));
  EXPECT_EQ(TutThreadCreate(nullptr, nullptr), 0u);
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(ThreadTest, ThreadNumbersAreDistinctAcrossThreads) {
  constexpr int kThreads = 16;
  std::vector<T_THREAD> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&ids, i] { ids[i] = TutThreadSelf(); });
  for (auto &t : threads) t.join();
  ids.push_back(TutThreadSelf());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(ids.front(), 0u);
}

TEST_F(ThreadTest, EachThreadHasItsOwnRecordAndErrorNumber) {
  TutErrNumSet(7);
  T_TSD mine = TutGetTsdValue();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->err_num, 7);
  struct Seen {
    T_TSD tsd;
    T_INT4 err_first, err_after;
  };
  Seen other = in_thread([] {
    Seen s{TutGetTsdValue(), TutErrNumGet(), 0};
    TutErrNumSet(9);
    s.err_after = s.tsd->err_num;
    return s;
  });
  EXPECT_NE(other.tsd, mine);
  EXPECT_EQ(other.err_first, 0);
  EXPECT_EQ(other.err_after, 9);
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_EQ(TutGetTsdValue(), mine);
}

std::atomic<int> g_destroyed{0};
void count_destroy(T_PTR) { ++g_destroyed; }

TEST_F(ThreadTest, ThreadSpecificData) {
  T_TSD_KEY key = -1;
  ASSERT_TRUE(TutTsdKeyCreate(&key, count_destroy));
  ASSERT_NE(key, -1);
  T_PTR value = &key;
  EXPECT_FALSE(TutTsdGetValue(key, &value));  // nothing stored yet
  EXPECT_EQ(value, nullptr);
  int mine = 0;
  ASSERT_TRUE(TutTsdSetValue(key, &mine));
  ASSERT_TRUE(TutTsdGetValue(key, &value));
  EXPECT_EQ(value, &mine);

  // Another thread has its own value; its destructor runs when it exits, only for non-NULL.
  g_destroyed = 0;
  auto body = [](T_PTR arg) -> T_PTR {
    T_TSD_KEY k = *static_cast<T_TSD_KEY *>(arg);
    T_PTR v = nullptr;
    bool fresh = !TutTsdGetValue(k, &v) && v == nullptr;
    static int theirs;
    TutTsdSetValue(k, &theirs);
    return fresh ? &theirs : nullptr;
  };
  T_THREAD t = TutThreadCreate(body, &key);
  ASSERT_TRUE(TutThreadWait(t, &value));
  EXPECT_NE(value, nullptr);
  EXPECT_EQ(g_destroyed.load(), 1);
  t = TutThreadCreate([](T_PTR) -> T_PTR { return nullptr; }, nullptr);
  ASSERT_TRUE(TutThreadWait(t, nullptr));
  EXPECT_EQ(g_destroyed.load(), 1);
  ASSERT_TRUE(TutTsdGetValue(key, &value));
  EXPECT_EQ(value, &mine);
  ASSERT_TRUE(TutTsdSetValue(key, nullptr));

  struct Case {
    const char *what;
    std::function<T_BOOL()> call;
    T_BOOL result;
    T_INT4 err;  // -1: left as it was
  } cases[] = {
      {"create without place", [] { return TutTsdKeyCreate(nullptr, nullptr); }, T_FALSE, 3},
      {"get with key -1", [&] { return TutTsdGetValue(-1, &value); }, T_FALSE, 7},
      {"get without place", [&] { return TutTsdGetValue(key, nullptr); }, T_FALSE, 3},
      {"set with key -1", [] { return TutTsdSetValue(-1, nullptr); }, T_FALSE, 7},
      {"destroy key 0", [] { return TutTsdKeyDestroy(0); }, T_FALSE, 3},
      {"destroy a key", [&] { return TutTsdKeyDestroy(key); }, T_TRUE, -1},
  };
  for (const auto &c : cases) {
    TutErrNumSet(99);
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err == -1 ? 99 : c.err) << c.what;
  }
  // The system keeps a destroyed key.
  EXPECT_TRUE(TutTsdSetValue(key, &mine));
  EXPECT_TRUE(TutTsdSetValue(key, nullptr));
}

TEST_F(ThreadTest, MutexIsRecursive) {
  T_MUTEX m = TutMutexCreate(T_FALSE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(probe(m), kFree);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TutMutexLock(m, -1.0));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TutMutexUnlock(m));
    EXPECT_EQ(probe(m), 9) << "after unlock " << i + 1;
  }
  ASSERT_TRUE(TutMutexUnlock(m));
  EXPECT_EQ(probe(m), kFree);
  EXPECT_FALSE(TutMutexUnlock(m));  // not held any more
  EXPECT_TRUE(TutMutexDestroy(m));

  // Created locked: held once by the creator.
  m = TutMutexCreate(T_TRUE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(probe(m), 9);
  EXPECT_TRUE(TutMutexUnlock(m));
  EXPECT_EQ(probe(m), kFree);
  EXPECT_TRUE(TutMutexDestroy(m));
}

TEST_F(ThreadTest, MutexLockTimeouts) {
  T_MUTEX m = TutMutexCreate(T_FALSE);
  // Free, or held by the caller: every timeout succeeds at once.
  for (double t : {0.0, -0.5, 0.25, -1.0}) {
    ASSERT_TRUE(TutMutexLock(m, t)) << t;
    ASSERT_TRUE(TutMutexLock(m, t)) << t;
    ASSERT_TRUE(TutMutexUnlock(m));
    ASSERT_TRUE(TutMutexUnlock(m));
  }
  // Held by another thread.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    TutMutexLock(m, -1.0);
    held = true;
    wait_until([&] { return release.load(); });
    TutMutexUnlock(m);
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  struct Case {
    double timeout;
    double min_wait;
  } cases[] = {{0.0, 0.0}, {-0.5, 0.0}, {-2.0, 0.0}, {0.2, 0.2}};
  for (const auto &c : cases) {
    TutErrNumSet(0);
    auto start = Clock::now();
    EXPECT_FALSE(TutMutexLock(m, c.timeout)) << c.timeout;
    EXPECT_EQ(TutErrNumGet(), 9) << c.timeout;
    EXPECT_GE(seconds_since(start), c.min_wait) << c.timeout;
  }
  // A long timeout or for ever: the lock comes once the holder lets go.
  release = true;
  EXPECT_TRUE(TutMutexLock(m, 30.0));
  holder.join();
  EXPECT_TRUE(TutMutexUnlock(m));

  held = release = false;
  std::thread again([&] {
    TutMutexLock(m, -1.0);
    held = true;
    wait_until([&] { return release.load(); });
    TutMutexUnlock(m);
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  release = true;
  EXPECT_TRUE(TutMutexLock(m, -1.0));
  again.join();
  EXPECT_TRUE(TutMutexUnlock(m));
  EXPECT_TRUE(TutMutexDestroy(m));
}

// A thread that holds a mutex for a while, lets go and takes it again at once (a loop around a
// timed read) hands it to a thread that has been waiting: the waiter gets it within two
// releases, with or without a timeout, instead of losing every race to the thread that never
// stops taking it.
TEST_F(ThreadTest, AWaitingThreadIsHandedTheMutexAtTheNextRelease) {
  T_MUTEX m = TutMutexCreate(T_FALSE);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread taker([&] {
    while (!stop.load()) {
      TutMutexLock(m, -1.0);
      // Holds it for 2 ms of work.
      const auto until = Clock::now() + std::chrono::milliseconds(2);
      while (Clock::now() < until) {
      }
      TutMutexUnlock(m);
      ++rounds;
    }
  });
  ASSERT_TRUE(wait_until([&] { return rounds.load() > 2; }));
  for (double timeout : {-1.0, 5.0, -1.0, 5.0}) {
    // The taker may still be in line from the last waiter's release: only once it is out can
    // a thread in line be the new waiter.
    ASSERT_TRUE(wait_until([&] { return qs::mutex_waiters(m) == 0; })) << timeout;
    std::atomic<bool> got{false};
    std::atomic<long> rounds_then{0};
    std::thread waiter([&] {
      if (!TutMutexLock(m, timeout)) return;
      rounds_then = rounds.load();  // the other thread cannot finish a round meanwhile
      got = true;
      TutMutexUnlock(m);
    });
    // Once it is in line, the round in progress is the last before its turn.
    ASSERT_TRUE(wait_until([&] { return got.load() || qs::mutex_waiters(m) > 0; })) << timeout;
    const long before = rounds.load();
    waiter.join();
    EXPECT_TRUE(got.load()) << timeout;
    EXPECT_LE(rounds_then.load() - before, 2) << timeout;
  }
  stop = true;
  taker.join();
  EXPECT_TRUE(TutMutexDestroy(m));
}

// Waiting threads get the mutex oldest first; one whose timeout passes leaves the line, and a
// mutex let go with nobody waiting is free.
TEST_F(ThreadTest, WaitersGetTheMutexInTurnAndATimedOutOneLeavesTheLine) {
  T_MUTEX m = TutMutexCreate(T_TRUE);
  std::mutex order_lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      if (!TutMutexLock(m, -1.0)) return;
      {
        std::lock_guard<std::mutex> hold(order_lock);
        order.push_back(i);
      }
      TutMutexUnlock(m);
    });
    // Each waits before the next begins.
    ASSERT_TRUE(wait_until([&] { return qs::mutex_waiters(m) == i + 1; }));
  }
  // A timed waiter behind them gives up and leaves the others their places.
  auto timed = in_thread([m] {
    TutErrNumSet(0);
    T_BOOL ok = TutMutexLock(m, 0.2);
    return std::make_pair(ok, TutErrNumGet());
  });
  EXPECT_FALSE(timed.first);
  EXPECT_EQ(timed.second, 9);
  EXPECT_EQ(qs::mutex_waiters(m), 3);
  ASSERT_TRUE(TutMutexUnlock(m));
  for (auto &t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(qs::mutex_waiters(m), 0);
  EXPECT_EQ(probe(m), kFree);
  EXPECT_TRUE(TutMutexDestroy(m));
}

TEST_F(ThreadTest, UnlockByAnotherThreadChangesNothing) {
  T_MUTEX m = TutMutexCreate(T_TRUE);
  auto result = in_thread([m] {
    TutErrNumSet(42);
    T_BOOL ok = TutMutexUnlock(m);
    return std::make_pair(ok, TutErrNumGet());
  });
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second, 42);
  EXPECT_EQ(probe(m), 9);  // still held
  EXPECT_TRUE(TutMutexUnlock(m));
  EXPECT_TRUE(TutMutexDestroy(m));
}

TEST_F(ThreadTest, MutexExcludesUnderContention) {
  constexpr int kThreads = 8, kRounds = 2000;
  T_MUTEX m = TutMutexCreate(T_FALSE);
  long counter = 0;  // guarded by m only
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Some threads wait for ever, others with a long timeout; each nests once.
        ASSERT_TRUE(TutMutexLock(m, i % 2 ? -1.0 : 30.0));
        ASSERT_TRUE(TutMutexLock(m, 0.0));
        ++counter;
        ASSERT_TRUE(TutMutexUnlock(m));
        ASSERT_TRUE(TutMutexUnlock(m));
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_TRUE(TutMutexDestroy(m));
}

TEST_F(ThreadTest, CondWaitGivesUpAndRetakesTheMutex) {
  T_MUTEX m = TutMutexCreate(T_FALSE);
  T_COND c = TutCondCreate();
  ASSERT_NE(c, nullptr);
  // Waiters with no limit (-1.0, 0.0 and a negative timeout all wait for ever) and with a long
  // one; the condition is guarded by m.
  constexpr int kWaiters = 4;
  const double timeouts[kWaiters] = {-1.0, 0.0, -3.0, 60.0};
  bool go = false;
  int waiting = 0, woken = 0;
  std::vector<std::thread> waiters;
  for (double t : timeouts) {
    waiters.emplace_back([&, t] {
      ASSERT_TRUE(TutMutexLock(m, -1.0));
      ++waiting;
      while (!go) ASSERT_TRUE(TutCondWait(c, m, t)) << t;
      ++woken;  // m is held again here
      ASSERT_TRUE(TutMutexUnlock(m));
    });
  }
  // Each waiter gives m up while it waits, or the others could not count themselves in.
  ASSERT_TRUE(wait_until([&] {
    TutMutexLock(m, -1.0);
    bool all = waiting == kWaiters;
    TutMutexUnlock(m);
    return all;
  }));
  ASSERT_TRUE(TutMutexLock(m, -1.0));
  go = true;
  EXPECT_TRUE(TutCondWakeAll(c));
  ASSERT_TRUE(TutMutexUnlock(m));
  for (auto &w : waiters) w.join();
  EXPECT_EQ(woken, kWaiters);
  EXPECT_TRUE(TutCondDestroy(c));
  EXPECT_TRUE(TutMutexDestroy(m));
}

TEST_F(ThreadTest, CondWaitTimeoutAndMisuse) {
  T_MUTEX m = TutMutexCreate(T_FALSE);
  T_COND c = TutCondCreate();
  // Not held, or held twice: FALSE at once, no error number, the mutex as it was.
  TutErrNumSet(42);
  EXPECT_FALSE(TutCondWait(c, m, -1.0));
  EXPECT_EQ(TutErrNumGet(), 42);
  EXPECT_EQ(probe(m), kFree);
  ASSERT_TRUE(TutMutexLock(m, -1.0));
  ASSERT_TRUE(TutMutexLock(m, -1.0));
  EXPECT_FALSE(TutCondWait(c, m, -1.0));
  EXPECT_EQ(TutErrNumGet(), 42);
  ASSERT_TRUE(TutMutexUnlock(m));

  // A timed-out wait fails with error 9 and hands the mutex back to the caller.
  auto start = Clock::now();
  EXPECT_FALSE(TutCondWait(c, m, 0.2));
  EXPECT_EQ(TutErrNumGet(), 9);
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_EQ(probe(m), 9);
  EXPECT_TRUE(TutMutexUnlock(m));
  EXPECT_EQ(probe(m), kFree);
  EXPECT_TRUE(TutCondDestroy(c));
  EXPECT_TRUE(TutMutexDestroy(m));
}

TEST_F(ThreadTest, Events) {
  // Any number of resets is cleared by one set.
  T_EVENT e = TutEventCreateUnnamed(T_TRUE);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(TutEventWait(e, 0));
  EXPECT_TRUE(TutEventReset(e));
  EXPECT_TRUE(TutEventReset(e));
  EXPECT_TRUE(TutEventSet(e));
  EXPECT_TRUE(TutEventWait(e, 0));
  EXPECT_TRUE(TutEventDestroy(e));

  // A reset event: no timeout waits without limit.
  e = TutEventCreateNamed("unused", T_FALSE);
  ASSERT_NE(e, nullptr);
  for (T_INT4 ms : {0, -5, 150}) {
    TutErrNumSet(0);
    auto start = Clock::now();
    EXPECT_FALSE(TutEventWait(e, ms)) << ms;
    EXPECT_EQ(TutErrNumGet(), 9) << ms;
    EXPECT_GE(seconds_since(start), ms / 1000.0) << ms;
  }
  // Set by another thread while waiting.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(TutEventWait(e, 60000));
    done = true;
  });
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(TutEventSet(e));
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(TutEventDestroy(e));
}

TEST_F(ThreadTest, BadHandlesAndNamedVariants) {
  T_MUTEX m = TutMutexCreate(T_FALSE);
  T_COND c = TutCondCreate();
  struct Case {
    const char *what;
    std::function<bool()> call;  // true when the call gave its failure value
    T_INT4 err;                  // -1: left as it was
  } cases[] = {
      {"mutex create flag 2", [] { return TutMutexCreate(2) == nullptr; }, 7},
      {"mutex lock", [] { return !TutMutexLock(nullptr, -1.0); }, 7},
      {"mutex unlock", [] { return !TutMutexUnlock(nullptr); }, 7},
      {"mutex destroy", [] { return !TutMutexDestroy(nullptr); }, 7},
      {"cond wait without cond", [m] { return !TutCondWait(nullptr, m, -1.0); }, 7},
      {"cond wait without mutex", [c] { return !TutCondWait(c, nullptr, -1.0); }, 7},
      {"cond wake", [] { return !TutCondWakeAll(nullptr); }, 7},
      {"cond destroy", [] { return !TutCondDestroy(nullptr); }, 7},
      {"event set", [] { return !TutEventSet(nullptr); }, 7},
      {"event reset", [] { return !TutEventReset(nullptr); }, 7},
      {"event wait", [] { return !TutEventWait(nullptr, 10); }, 7},
      {"event destroy", [] { return !TutEventDestroy(nullptr); }, 7},
      {"named mutex create", [] { return TutMutexCreateNamedNp("m", T_FALSE) == nullptr; }, -1},
      {"named mutex attach", [] { return TutMutexAttachNamedNp("m") == nullptr; }, 15},
      {"named cond create", [] { return TutCondCreateNamedNp("c") == nullptr; }, 15},
      {"named cond attach", [] { return TutCondAttachNamedNp("c") == nullptr; }, 15},
  };
  for (const auto &cs : cases) {
    TutErrNumSet(99);
    EXPECT_TRUE(cs.call()) << cs.what;
    EXPECT_EQ(TutErrNumGet(), cs.err == -1 ? 99 : cs.err) << cs.what;
  }
  TutCondDestroy(c);
  TutMutexDestroy(m);
}

}  // namespace
