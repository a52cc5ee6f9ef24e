// Read/write mutexes: nesting, writer preference, upgrades, reader slots, misuse.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::QsTest;
using qstest::wait_until;
using Clock = std::chrono::steady_clock;

// A record of the order in which threads reached their critical sections.
class Log {
 public:
  // Callers add their entry while they still hold the read/write lock, so the order of entries is
  // the order in which the lock was granted.
  void add(const std::string &s) {
    std::lock_guard<std::mutex> g(m_);
    entries_.push_back(s);
  }
  // Returns a copy made under m_, so a test can look at it while other threads are still adding.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> g(m_);
    return entries_;
  }
  // Takes m_ through entries(), so it must not be called with m_ held: a std::mutex cannot be
  // locked twice by one thread.
  size_t size() { return entries().size(); }

 private:
  std::mutex m_;
  std::vector<std::string> entries_;
};

// Whether a plain writer on another thread gets the lock within the deadline (it lets go again).
bool writer_gets_it(T_RW_MUTEX rw) {
  std::atomic<bool> got{false};
  // The attempt needs a thread of its own, because the lock nests for the thread that holds it. A
  // level the caller has left over makes this writer wait, and the result is then false; that is
  // how tests prove that their unlocks matched their locks.
  std::thread w([&] {
    TutRwMutexWriteLock(rw);
    got = true;
    TutRwMutexUnlock(rw);
  });
  bool ok = wait_until([&] { return got.load(); });
  if (!ok) {
    w.detach();  // the test fails; do not hang on the join
    return false;
  }
  // got is set before the unlock, so the join is what ensures that the writer has let go. Callers
  // destroy the mutex right afterwards.
  w.join();
  return true;
}

// Polls until the waiting count is exactly n. Tests use it to be sure that a thread has really
// queued before they take the next step; merely starting the thread would not tell. Waiting
// writers and waiting upgraders both count.
bool waiting(T_RW_MUTEX rw, T_INT4 n) {
  return wait_until([&] { return qs::rw_mutex_waiting(rw) == n; });
}

class RwMutexTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    // A fatal failure here makes the test framework skip the test body, so no test runs without
    // thread support.
    ASSERT_TRUE(TutInitThreads());
  }
};

TEST_F(RwMutexTest, ArgumentErrors) {
  // Quota 2 is accepted; the table then tries 0 and 33, which are refused both on creation and by
  // the setter.
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  ASSERT_NE(rw, nullptr);
  T_INT4 q = 0;
  struct Case {
    const char *what;
    std::function<bool()> call;  // true when the call gave its failure value
    // The expected error number: 3 for a missing output pointer, 4 for the negative timeout, 7 for
    // the other cases. A timeout of -1.0 is legal and waits without limit, so -0.5 is used as the
    // bad one.
    T_INT4 err;
  } cases[] = {
      {"create flag 2", [] { return TutRwMutexCreate(2, 1) == nullptr; }, 7},
      {"create quota 0", [] { return TutRwMutexCreate(T_FALSE, 0) == nullptr; }, 7},
      {"create quota 33", [] { return TutRwMutexCreate(T_TRUE, 33) == nullptr; }, 7},
      {"destroy NULL", [] { return !TutRwMutexDestroy(nullptr); }, 7},
      {"get quota NULL", [&] { return !TutRwMutexGetReadQuota(nullptr, &q); }, 7},
      {"get quota no place", [&] { return !TutRwMutexGetReadQuota(rw, nullptr); }, 3},
      {"set quota NULL", [] { return !TutRwMutexSetReadQuota(nullptr, 2); }, 7},
      {"set quota 0", [&] { return !TutRwMutexSetReadQuota(rw, 0); }, 7},
      {"set quota 33", [&] { return !TutRwMutexSetReadQuota(rw, 33); }, 7},
      {"read lock NULL", [] { return !TutRwMutexReadLock(nullptr); }, 7},
      {"read locked NULL", [] { return !TutRwMutexReadLocked(nullptr); }, 7},
      {"write lock NULL", [] { return !TutRwMutexWriteLock(nullptr); }, 7},
      {"write locked NULL", [] { return !TutRwMutexWriteLocked(nullptr); }, 7},
      {"unlock NULL", [] { return !TutRwMutexUnlock(nullptr); }, 7},
      {"upgrade NULL", [] { return !TutRwMutexUpgradeLock(nullptr, -1.0); }, 7},
      {"upgrade timeout -0.5", [&] { return !TutRwMutexUpgradeLock(rw, -0.5); }, 4},
  };
  for (const auto &c : cases) {
    // Cleared before the call so that a number left by the previous case cannot pass for this one.
    TutErrNumSet(0);
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
  // The refused setter calls with 0 and 33 must have changed nothing: the quota is still the 2
  // given at creation.
  EXPECT_TRUE(TutRwMutexGetReadQuota(rw, &q));
  EXPECT_EQ(q, 2);
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

// The regular expression that matches text literally.
std::string literal(const std::string &text) {
  std::string out;
  for (char ch : text) {
    // EXPECT_DEATH takes a regular expression, so "write.lock_count" has to become
    // "write\.lock_count". strchr also finds the terminating zero, so a zero character in text
    // would be escaped as well; the texts used here have none.
    if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr) out += '\\';
    out += ch;
  }
  return out;
}

TEST_F(RwMutexTest, CreatedWriteLockedIsHeldOnce) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_TRUE, 1);
  ASSERT_NE(rw, nullptr);
  EXPECT_TRUE(TutRwMutexWriteLocked(rw));
  // A writer counts as a reader too, so both queries answer true at a depth of one.
  EXPECT_TRUE(TutRwMutexReadLocked(rw));
  // Starts as true so that the check below fails unless the thread really stored false. The join
  // comes before the read, so a plain variable is enough.
  T_BOOL elsewhere = T_TRUE;
  std::thread([&] { elsewhere = TutRwMutexReadLocked(rw) || TutRwMutexWriteLocked(rw); }).join();
  EXPECT_FALSE(elsewhere);  // the queries answer for the calling thread
  EXPECT_TRUE(TutRwMutexUnlock(rw));
  EXPECT_FALSE(TutRwMutexWriteLocked(rw));
  EXPECT_FALSE(TutRwMutexReadLocked(rw));
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

// Read locks taken by the writer add to the depth of its write lock: 1 + 2 = 3. Two unlocks bring
// it to 1 and the thread still writes; the third one frees the lock.
TEST_F(RwMutexTest, ReadLocksInsideTheWriteLockDeepenIt) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  ASSERT_TRUE(TutRwMutexWriteLock(rw));
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  Log log;
  std::thread writer([&] {
    TutRwMutexWriteLock(rw);
    log.add("other");
    TutRwMutexUnlock(rw);
  });
  // The other writer must be queued before the first unlock. If it started late, the expected
  // order would come about even if the lock had been given away too early.
  ASSERT_TRUE(waiting(rw, 1));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TutRwMutexUnlock(rw));
    EXPECT_TRUE(TutRwMutexWriteLocked(rw)) << "after unlock " << i + 1;
  }
  // Logged at depth 1, with the lock still held; "other" before this entry would mean that an
  // earlier unlock had let the writer in.
  log.add("owner");
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  writer.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"owner", "other"}));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, WriteLockOverReadLocksNeedsAnUnlockForEach) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  // This thread is the sole reader, so the write lock is granted at once and does not wait for the
  // thread's own read locks. They are carried over: 2 reads + 1 write give depth 3.
  ASSERT_TRUE(TutRwMutexWriteLock(rw));
  // The depth goes from 3 to 2 to 1, so the thread still writes after both rounds.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TutRwMutexUnlock(rw));
    EXPECT_TRUE(TutRwMutexWriteLocked(rw)) << "after unlock " << i + 1;
  }
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  EXPECT_FALSE(TutRwMutexWriteLocked(rw));
  EXPECT_FALSE(TutRwMutexReadLocked(rw));
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, WaitingWriterGoesBeforeNewReaders) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  Log log;
  std::thread writer([&] {
    TutRwMutexWriteLock(rw);
    log.add("writer");
    TutRwMutexUnlock(rw);
  });
  // The writer has to be queued before the reader starts; otherwise the reader could join the read
  // lock held here and log its entry first.
  ASSERT_TRUE(waiting(rw, 1));
  std::thread reader([&] {
    TutRwMutexReadLock(rw);
    log.add("reader");
    TutRwMutexUnlock(rw);
  });
  // A thread that already reads is not held back by the waiting writer.
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  // The read locks of this thread keep the writer out, and the queued writer keeps the new reader
  // out.
  EXPECT_EQ(log.size(), 0u);
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  // The second unlock matches the second read lock. With it the last active reader is gone and the
  // writer goes first, then the reader.
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  writer.join();
  reader.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"writer", "reader"}));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, ReaderSlotsGrowAndCanBeReplaced) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  constexpr int kReaders = 3;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      TutRwMutexReadLock(rw);
      ++holding;
      // Readers stay inside until they are released, so holding can reach 3 only if all three had
      // the lock at the same time.
      wait_until([&] { return release.load(); });
      TutRwMutexUnlock(rw);
    });
  }
  ASSERT_TRUE(wait_until([&] { return holding == kReaders; }));
  T_INT4 quota = 0;
  EXPECT_TRUE(TutRwMutexGetReadQuota(rw, &quota));
  // Two slots were asked for and three threads read at once, so the third reader enlarged the
  // quota from 2 to 3 and did not have to wait for a slot.
  EXPECT_EQ(quota, 3);
  release = true;
  for (auto &t : readers) t.join();
  // The readers have been joined, so no slot is in use when the slots are replaced.
  EXPECT_TRUE(TutRwMutexSetReadQuota(rw, 5));
  EXPECT_TRUE(TutRwMutexGetReadQuota(rw, &quota));
  EXPECT_EQ(quota, 5);
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, UpgradeByTheOnlyReaderOrTheWriter) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 1);
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  // With no other reader to wait for, a timeout of 0.0 is enough for success.
  EXPECT_TRUE(TutRwMutexUpgradeLock(rw, 0.0));
  EXPECT_TRUE(TutRwMutexWriteLocked(rw));
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  EXPECT_TRUE(TutRwMutexWriteLocked(rw));  // two read locks became a write lock of depth 2
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  EXPECT_FALSE(TutRwMutexReadLocked(rw));

  // The writer may take it again and "upgrade" without change, as a session lock does.
  ASSERT_TRUE(TutRwMutexWriteLock(rw));
  EXPECT_TRUE(TutRwMutexUpgradeLock(rw, 0.0));
  // Depth 1 stays 1 through the upgrade, and this lock makes it 2. One unlock therefore leaves a
  // write lock and the second frees it; had the upgrade added a level, writer_gets_it would fail.
  ASSERT_TRUE(TutRwMutexWriteLock(rw));
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  EXPECT_TRUE(TutRwMutexWriteLocked(rw));
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, FailedUpgradeLeavesNothingBehind) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  std::atomic<bool> reading{false}, release{false};
  std::thread other([&] {
    TutRwMutexReadLock(rw);
    reading = true;
    wait_until([&] { return release.load(); });
    TutRwMutexUnlock(rw);
  });
  // The other thread must already be reading, or the upgrade below would succeed.
  ASSERT_TRUE(wait_until([&] { return reading.load(); }));
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  // 0.0 gives up at once and 0.2 gives up after a wait; both ways out must restore the same state.
  for (double t : {0.0, 0.2}) {
    TutErrNumSet(0);
    auto start = Clock::now();
    EXPECT_FALSE(TutRwMutexUpgradeLock(rw, t)) << t;
    EXPECT_EQ(TutErrNumGet(), 9) << t;
    // A lower bound only: the call may not return early, but a busy machine can make it last
    // longer.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), t);
    // The caller still reads, and nobody is counted as waiting.
    EXPECT_TRUE(TutRwMutexReadLocked(rw)) << t;
    EXPECT_FALSE(TutRwMutexWriteLocked(rw)) << t;
    EXPECT_EQ(qs::rw_mutex_waiting(rw), 0) << t;
  }
  // New readers are not held back ...
  std::atomic<bool> got{false};
  std::thread reader([&] {
    TutRwMutexReadLock(rw);
    got = true;
    TutRwMutexUnlock(rw);
  });
  // This thread and other both still read, so this is a third reader beside them; it would be
  // stuck if the failed upgrades had left a waiting entry.
  EXPECT_TRUE(wait_until([&] { return got.load(); }));
  reader.join();
  // ... and once every reader has gone no queued record stands in a writer's way.
  release = true;
  other.join();
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, TwoUpgradingReadersTakeTurns) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  Log log;
  std::atomic<int> reading{0};
  std::thread first([&] {
    TutRwMutexReadLock(rw);
    TutRwMutexReadLock(rw);
    ++reading;
    // Both threads must hold read locks before one of them upgrades; otherwise the first could get
    // the write lock without waiting.
    wait_until([&] { return reading == 2; });
    EXPECT_TRUE(TutRwMutexUpgradeLock(rw, -1.0));
    log.add("first");
    EXPECT_TRUE(TutRwMutexWriteLocked(rw));
    TutRwMutexUnlock(rw);
    EXPECT_TRUE(TutRwMutexWriteLocked(rw));  // depth 2, from its two read locks
    TutRwMutexUnlock(rw);
    EXPECT_FALSE(TutRwMutexWriteLocked(rw));
  });
  std::thread second([&] {
    TutRwMutexReadLock(rw);
    ++reading;
    wait_until([&] { return qs::rw_mutex_waiting(rw) == 1; });  // the first has queued
    // The first thread is waiting in its upgrade and still has two read locks on record. The
    // second gets the write lock all the same; if a waiting upgrader counted as an active reader,
    // the two would wait for each other for ever.
    EXPECT_TRUE(TutRwMutexUpgradeLock(rw, -1.0));
    log.add("second");
    EXPECT_TRUE(TutRwMutexWriteLocked(rw));
    TutRwMutexUnlock(rw);
  });
  first.join();
  second.join();
  // The later upgrader finishes first, and its unlock lets the waiting one go on with its depth of
  // 2 intact.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, UpgraderGoesBeforeAQueuedWriter) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  Log log;
  std::atomic<bool> reading{false};
  std::thread upgrader([&] {
    TutRwMutexReadLock(rw);
    reading = true;
    wait_until([&] { return qs::rw_mutex_waiting(rw) == 1; });  // the writer has queued
    EXPECT_TRUE(TutRwMutexUpgradeLock(rw, 30.0));
    log.add("upgrader");
    TutRwMutexUnlock(rw);
  });
  // The writer may start only after the upgrader reads, since a queued writer would hold back the
  // upgrader's first read lock.
  ASSERT_TRUE(wait_until([&] { return reading.load(); }));
  std::thread writer([&] {
    TutRwMutexWriteLock(rw);
    log.add("writer");
    TutRwMutexUnlock(rw);
  });
  // Writer and upgrader are now both queued behind the read lock of this thread. The writer came
  // first, but the upgrader must win when that lock goes.
  ASSERT_TRUE(waiting(rw, 2));
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  upgrader.join();
  writer.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"upgrader", "writer"}));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, QuotaChangeKeepsAWaitingUpgradersSlot) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 4);
  std::atomic<bool> done{false};
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  std::thread upgrader([&] {
    TutRwMutexReadLock(rw);
    TutRwMutexReadLock(rw);
    EXPECT_TRUE(TutRwMutexUpgradeLock(rw, -1.0));
    EXPECT_TRUE(TutRwMutexWriteLocked(rw));
    TutRwMutexUnlock(rw);
    EXPECT_TRUE(TutRwMutexWriteLocked(rw));
    TutRwMutexUnlock(rw);
    EXPECT_FALSE(TutRwMutexReadLocked(rw));
    done = true;
  });
  // The upgrader holds two read locks and waits for the read lock of this thread, so its slot is
  // in use when the quota changes.
  ASSERT_TRUE(waiting(rw, 1));
  // The caller's read lock becomes the write lock; the waiting upgrader keeps its slot.
  EXPECT_TRUE(TutRwMutexSetReadQuota(rw, 1));
  EXPECT_TRUE(TutRwMutexWriteLocked(rw));
  T_INT4 quota = 0;
  EXPECT_TRUE(TutRwMutexGetReadQuota(rw, &quota));
  EXPECT_EQ(quota, 1);
  // The caller now holds the write lock, so the upgrader must still be waiting. One read lock
  // became a write lock of depth 1, and the single unlock below frees it.
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(TutRwMutexUnlock(rw));
  upgrader.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, ReadersAndWritersExcludeEachOther) {
  constexpr int kThreads = 8, kRounds = 400;
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 2);
  std::atomic<int> readers{0}, writers{0}, violations{0};
  long shared = 0;  // written only under the write lock
  // Called with the write lock held. fetch_add returns the old value, so anything but 0 means that
  // another writer is inside. Callers lower writers again before they unlock, or the next writer
  // would report a false violation.
  auto enter_write = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Adding i puts the threads into different kinds of work in the same round: in round 0
        // threads 0 and 4 read, 1 and 5 write. With 400 rounds a thread does each kind 100 times.
        switch ((i + r) % 4) {
          case 0:  // nested reads
            TutRwMutexReadLock(rw);
            TutRwMutexReadLock(rw);
            ++readers;
            if (writers.load() != 0) ++violations;
            (void)shared;
            --readers;
            TutRwMutexUnlock(rw);
            TutRwMutexUnlock(rw);
            break;
          case 1:  // plain write
            TutRwMutexWriteLock(rw);
            enter_write();
            ++shared;
            --writers;
            TutRwMutexUnlock(rw);
            break;
          case 2:  // read, then upgrade for ever
            TutRwMutexReadLock(rw);
            // Several threads may be upgrading at once here; without a time limit each of them
            // must get its turn.
            EXPECT_TRUE(TutRwMutexUpgradeLock(rw, -1.0));
            enter_write();
            ++shared;
            --writers;
            TutRwMutexUnlock(rw);
            break;
          default:  // read, then try an upgrade at once
            TutRwMutexReadLock(rw);
            if (TutRwMutexUpgradeLock(rw, 0.0)) {
              enter_write();
              ++shared;
              --writers;
            }
            // The thread holds one level whether the upgrade worked or not, as a write lock or as
            // the old read lock, so one unlock fits both.
            TutRwMutexUnlock(rw);
            break;
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // Cases 1 and 2 add to shared without fail: 8 * 400 / 2 = 1600. The immediate upgrades can add
  // up to 800 more. A lost update would show that two writers overlapped.
  EXPECT_GE(shared, long{kThreads} * kRounds / 2);
  EXPECT_TRUE(writer_gets_it(rw));
  EXPECT_TRUE(TutRwMutexDestroy(rw));
}

TEST_F(RwMutexTest, DestroyWarnsWhileReadersHoldIt) {
  T_RW_MUTEX rw = TutRwMutexCreate(T_FALSE, 1);
  ASSERT_TRUE(TutRwMutexReadLock(rw));
  qstest::OutputCapture out;
  EXPECT_TRUE(TutRwMutexDestroy(rw));
  // A held lock does not stop the destruction: the call succeeds and prints the condition that
  // failed. Here a read lock alone is enough to make that condition false.
  EXPECT_NE(out.text().find("Internal validation <rw_mutex->write.lock_count <= 0> failed"), std::string::npos)
      << out.text();
}

TEST_F(RwMutexTest, MisuseIsFatal) {
  // This style runs the test program anew for the child process instead of going on from a fork,
  // which suits statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *what;
    void (*misuse)(T_RW_MUTEX);
    const char *text;
  } cases[] = {
      {"unlock a free lock", [](T_RW_MUTEX rw) { TutRwMutexUnlock(rw); }, "rw_mutex->write.lock_count != 0"},
      {"upgrade a free lock", [](T_RW_MUTEX rw) { TutRwMutexUpgradeLock(rw, -1.0); },
       "rw_mutex->write.lock_count != 0"},
      {"unlock without a read lock",
       [](T_RW_MUTEX rw) {
         // The reading thread ends without unlocking, so the lock is not free. The unlock then
         // passes the check for a free lock and fails on the missing slot of the calling thread.
         std::thread([rw] { TutRwMutexReadLock(rw); }).join();
         TutRwMutexUnlock(rw);
       },
       "-1 != slot"},
      {"upgrade without a read lock",
       [](T_RW_MUTEX rw) {
         std::thread([rw] { TutRwMutexReadLock(rw); }).join();
         TutRwMutexUpgradeLock(rw, 0.0);
       },
       "-1 != slot"},
      {"unlock another thread's write lock",
       [](T_RW_MUTEX rw) {
         TutRwMutexWriteLock(rw);
         std::thread([rw] { TutRwMutexUnlock(rw); }).join();
       },
       "TutThreadEqual(self, rw_mutex->write.thread)"},
  };
  for (const auto &c : cases) {
    // The death test compares only the child's standard error, hence the call to stdout_to_stderr.
    // The mutex is created inside the statement, so a case starts with a free lock of its own.
    EXPECT_DEATH(
        {
          qstest::stdout_to_stderr();
          setenv("QS_FATAL_ERROR_ABORT", "", 1);
          c.misuse(TutRwMutexCreate(T_FALSE, 1));
        },
        literal(std::string("Assertion <") + c.text + "> failed"))
        << c.what;
  }
}

}  // namespace
