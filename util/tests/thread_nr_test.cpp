// The build without threads: thread and lock calls fail with error 15, the process mutex calls
// do nothing, and thread-specific data lives in 64 process-wide slots.
#include <functional>

#include "qstest.h"

namespace {

using qstest::QsTest;

// Pins the return values and error numbers that callers see when the library has no thread
// support. The tests plant a known error number (0 or 42), make a call and read the number back,
// which tells a call that reports an error from one that fails silently. The fixture renews only
// the directory and environment, not the error number or the key slots, so state left in those
// carries over to a later test run in the same process.
class ThreadNrTest : public QsTest {};

// Turns its variable arguments into the va_list that TutThreadCreateVa takes. The result is held
// in t because va_end must run before the return.
T_THREAD create_va(T_THREAD_FUNC f, ...) {
  va_list args;
  va_start(args, f);
  T_THREAD t = TutThreadCreateVa(f, nullptr, args);
  va_end(args);
  return t;
}

// A real function to pass, so a failed create cannot be blamed on a null function pointer.
T_PTR noop(T_PTR) { return nullptr; }

// Most handles here are null, which the threaded build answers with error 7. Expecting 15 shows
// that the lack of threads is reported ahead of the bad handle.
TEST_F(ThreadNrTest, ThreadAndLockCallsFailWithError15) {
  T_PTR value = nullptr;
  T_INT4 quota = 0;
  struct Case {
    const char *what;
    std::function<bool()> call;  // true when the call gave its failure value
  } cases[] = {
      {"mutex create", [] { return TutMutexCreate(T_FALSE) == nullptr; }},
      {"mutex lock", [] { return !TutMutexLock(nullptr, -1.0); }},
      {"mutex unlock", [] { return !TutMutexUnlock(nullptr); }},
      {"mutex destroy", [] { return !TutMutexDestroy(nullptr); }},
      {"named mutex attach", [] { return TutMutexAttachNamedNp("m") == nullptr; }},
      {"cond create", [] { return TutCondCreate() == nullptr; }},
      {"cond wait", [] { return !TutCondWait(nullptr, nullptr, -1.0); }},
      {"cond wake", [] { return !TutCondWakeAll(nullptr); }},
      {"cond destroy", [] { return !TutCondDestroy(nullptr); }},
      {"named cond create", [] { return TutCondCreateNamedNp("c") == nullptr; }},
      {"named cond attach", [] { return TutCondAttachNamedNp("c") == nullptr; }},
      {"event create", [] { return TutEventCreateUnnamed(T_TRUE) == nullptr; }},
      {"named event create", [] { return TutEventCreateNamed("e", T_FALSE) == nullptr; }},
      {"event set", [] { return !TutEventSet(nullptr); }},
      {"event reset", [] { return !TutEventReset(nullptr); }},
      {"event wait", [] { return !TutEventWait(nullptr, 0); }},
      {"event destroy", [] { return !TutEventDestroy(nullptr); }},
      {"thread create", [] { return TutThreadCreate(noop, nullptr) == 0; }},
      {"thread create va", [] { return create_va(noop) == 0; }},
      {"thread equal", [] { return !TutThreadEqual(0, 0); }},
      {"thread wait", [&] { return !TutThreadWait(1, &value); }},
      {"rw create", [] { return TutRwMutexCreate(T_FALSE, 2) == nullptr; }},
      {"rw destroy", [] { return !TutRwMutexDestroy(nullptr); }},
      {"rw read lock", [] { return !TutRwMutexReadLock(nullptr); }},
      {"rw read locked", [] { return !TutRwMutexReadLocked(nullptr); }},
      {"rw write lock", [] { return !TutRwMutexWriteLock(nullptr); }},
      {"rw write locked", [] { return !TutRwMutexWriteLocked(nullptr); }},
      {"rw unlock", [] { return !TutRwMutexUnlock(nullptr); }},
      {"rw upgrade", [] { return !TutRwMutexUpgradeLock(nullptr, 0.0); }},
  };
  for (const auto &c : cases) {
    // Without this reset, the 15 left by the previous case would satisfy the check for a call that
    // sets nothing.
    TutErrNumSet(0);
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(TutErrNumGet(), 15) << c.what;
  }
  // The quota calls keep their argument checks.
  EXPECT_FALSE(TutRwMutexGetReadQuota(nullptr, &quota));
  // The table's last case left 15, so the 7 must come from this call.
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_FALSE(TutRwMutexSetReadQuota(nullptr, 2));
  EXPECT_EQ(TutErrNumGet(), 7);
}

TEST_F(ThreadNrTest, StartUpAndProcessMutexDoNothing) {
  // The 42 has to survive down to the check after TutThreadExit, so none of the calls between may
  // set an error number, even those that return FALSE or null.
  TutErrNumSet(42);
  EXPECT_FALSE(TutInitThreads());
  EXPECT_FALSE(TutProcessMutexLock());
  EXPECT_FALSE(TutProcessMutexUnlock());
  EXPECT_EQ(TutMutexCreateNamedNp("m", T_FALSE), nullptr);
  EXPECT_EQ(TutThreadSelf(), 0u);
  TutThreadExit(nullptr);  // returns at once
  EXPECT_EQ(TutErrNumGet(), 42);
  // One record for the process.
  T_TSD tsd = TutGetTsdValue();
  ASSERT_NE(tsd, nullptr);
  EXPECT_EQ(tsd, TutGetTsdValue());
  EXPECT_EQ(tsd->err_num, 42);
}

void never_run(T_PTR) { ADD_FAILURE() << "destructors do not run without threads"; }

// Starts from whichever key comes first and fills the rest: with first = 0, the loop receives 1 to
// 63 and the next create fails.
TEST_F(ThreadNrTest, SixtyFourKeysHandedOutInOrder) {
  T_TSD_KEY first = -1;
  ASSERT_TRUE(TutTsdKeyCreate(&first, never_run));
  T_TSD_KEY last = first;
  T_TSD_KEY key = -1;
  while (TutTsdKeyCreate(&key, nullptr)) {
    EXPECT_EQ(key, last + 1);
    last = key;
  }
  EXPECT_EQ(last, 63);
  // key still held 63 from the last success, so -1 shows that the failing call overwrites it.
  EXPECT_EQ(key, -1);  // the 65th
  TutErrNumSet(42);
  // A full table is reported by the return value alone, whereas the bad arguments below do set
  // error numbers.
  EXPECT_FALSE(TutTsdKeyCreate(&key, nullptr));
  EXPECT_EQ(TutErrNumGet(), 42);
  EXPECT_TRUE(TutTsdKeyDestroy(first));
  EXPECT_FALSE(TutTsdKeyDestroy(-1));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_FALSE(TutTsdKeyCreate(nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

// Creates no keys itself and uses slots 10 and 63 directly; slot 10 must still be empty when it
// starts.
TEST_F(ThreadNrTest, ValuesPerKey) {
  int a = 0, b = 0;
  T_PTR value = &a;
  EXPECT_FALSE(TutTsdGetValue(10, &value));  // cleared first, nothing stored
  EXPECT_EQ(value, nullptr);
  ASSERT_TRUE(TutTsdSetValue(10, &a));
  ASSERT_TRUE(TutTsdSetValue(63, &b));
  ASSERT_TRUE(TutTsdGetValue(10, &value));
  EXPECT_EQ(value, &a);
  ASSERT_TRUE(TutTsdGetValue(63, &value));
  EXPECT_EQ(value, &b);
  ASSERT_TRUE(TutTsdSetValue(10, nullptr));
  // A stored null reads back as nothing stored.
  EXPECT_FALSE(TutTsdGetValue(10, &value));

  // 64 is the first number past the last slot, 63. The case without a place uses key 0, which is
  // in range, so its error 3 comes from the null pointer.
  struct Case {
    const char *what;
    std::function<T_BOOL()> call;
    T_INT4 err;
  } cases[] = {
      {"get key -1", [&] { return TutTsdGetValue(-1, &value); }, 7},
      {"get key 64", [&] { return TutTsdGetValue(64, &value); }, 7},
      {"get without place", [] { return TutTsdGetValue(0, nullptr); }, 3},
      {"set key -1", [&] { return TutTsdSetValue(-1, &a); }, 7},
      {"set key 64", [&] { return TutTsdSetValue(64, &a); }, 7},
  };
  for (const auto &c : cases) {
    TutErrNumSet(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
}

}  // namespace
