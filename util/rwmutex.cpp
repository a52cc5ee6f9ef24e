// Read/write mutexes over a recursive T_MUTEX and condition variables.  write.lock_count is the
// state of the whole lock: above 0 the number of read locks held, below 0 minus the depth of the
// write lock held by write.thread, 0 free.  Writers and upgraders wait in line before new
// readers; upgraders are queued oldest first and give up their read locks while they wait, so
// two readers upgrading at once do not block each other.

#include "internal.h"

namespace {

// The record of an upgrader, on its own stack while it waits, chained in the wait queue (a
// deque).  The read/write mutex's `write` member has the same shape: its links are the head of
// the wait queue, so the first record of an empty queue is `write` itself and its condition is
// write.cond.
struct RwWaiter {
  T_DEQUE_STRUCT link;
  T_COND cond;
  T_INT4 lock_count;
  T_THREAD thread;
};

}  // namespace

struct T_RW_MUTEX_STRUCT {
  T_MUTEX mutex;  // guards every other field
  T_COND read_cond;
  T_INT4 read_quota;
  T_THREAD *read_threads;
  T_INT4 *read_lock_counts;  // a slot whose count is 0 is free
  T_INT4 wait_count;         // writers and upgraders waiting
  RwWaiter write;            // links: the wait queue; cond, lock_count, thread: the write side
};

namespace {

// Without threads no read/write mutex can exist: every call but the quota calls fails with 15.
#ifdef T_NO_THREADS
constexpr bool kThreads = false;
#else
constexpr bool kThreads = true;
#endif

constexpr T_INT4 kMaxReadQuota = 32;

bool quota_ok(T_INT4 quota) { return quota >= 1 && quota <= kMaxReadQuota; }

void lock(T_RW_MUTEX rw) {
  [[maybe_unused]] T_BOOL status = TutMutexLock(rw->mutex, -1.0);
  QS_EXPECT(status == T_TRUE, "T_TRUE == status");
}

void unlock(T_RW_MUTEX rw) {
  [[maybe_unused]] T_BOOL status = TutMutexUnlock(rw->mutex);
  QS_EXPECT(status == T_TRUE, "T_TRUE == status");
}

// Waits on cond with rw->mutex held once; the mutex is held again when it returns.
T_BOOL wait_on(T_RW_MUTEX rw, T_COND cond, T_REAL8 timeout) { return TutCondWait(cond, rw->mutex, timeout); }

// The caller's reader slot, -1 when it holds no read lock.
T_INT4 find_slot(T_RW_MUTEX rw, T_THREAD self) {
  for (T_INT4 i = 0; i < rw->read_quota; ++i) {
    if (rw->read_lock_counts[i] > 0 && rw->read_threads[i] == self) return i;
  }
  return -1;
}

// The first free slot, made by growing both arrays by one when every slot is taken.
T_INT4 free_slot(T_RW_MUTEX rw) {
  for (T_INT4 i = 0; i < rw->read_quota; ++i) {
    if (rw->read_lock_counts[i] == 0) return i;
  }
  T_INT4 n = rw->read_quota + 1;
  rw->read_threads = static_cast<T_THREAD *>(
      T_REALLOC(rw->read_threads, sizeof(T_THREAD) * static_cast<size_t>(n), "rw_mutex->read_threads"));
  rw->read_lock_counts = static_cast<T_INT4 *>(
      T_REALLOC(rw->read_lock_counts, sizeof(T_INT4) * static_cast<size_t>(n), "rw_mutex->read_lock_counts"));
  rw->read_threads[n - 1] = 0;
  rw->read_lock_counts[n - 1] = 0;
  rw->read_quota = n;
  return n - 1;
}

// Whether the caller holds the write lock.
bool is_writer(T_RW_MUTEX rw, T_THREAD self) { return rw->write.lock_count < 0 && rw->write.thread == self; }

T_DEQUE queue(T_RW_MUTEX rw) { return &rw->write.link; }

bool queue_empty(T_RW_MUTEX rw) { return TutDqFirst(queue(rw)) == nullptr; }

// The condition of the oldest upgrader, write.cond when none waits.
T_COND first_cond(T_RW_MUTEX rw) { return reinterpret_cast<RwWaiter *>(queue(rw)->next)->cond; }

// Misuse that the checked build stops on; the optimised build refuses the call instead of
// corrupting the lock.
T_BOOL refuse(T_RW_MUTEX rw) {
  unlock(rw);
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

void free_parts(T_RW_MUTEX rw) {
  if (rw->read_cond != T_INVALID_COND) TutCondDestroy(rw->read_cond);
  if (rw->read_threads != nullptr) T_FREE(rw->read_threads, "rw_mutex->read_threads");
  if (rw->read_lock_counts != nullptr) T_FREE(rw->read_lock_counts, "rw_mutex->read_lock_counts");
  if (rw->write.cond != T_INVALID_COND) TutCondDestroy(rw->write.cond);
  if (rw->mutex != T_INVALID_MUTEX) TutMutexDestroy(rw->mutex);
  T_FREE(rw, "rw_mutex");
}

}  // namespace

T_INT4 qs::rw_mutex_waiting(T_RW_MUTEX rw_mutex) {
  lock(rw_mutex);
  T_INT4 n = rw_mutex->wait_count;
  unlock(rw_mutex);
  return n;
}

extern "C" {

T_RW_MUTEX TutRwMutexCreate(T_BOOL write_locked, T_INT4 read_quota) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_RW_MUTEX{});
  if ((write_locked != T_FALSE && write_locked != T_TRUE) || !quota_ok(read_quota)) {
    return qs::fail(T_ERR_VAL_INVALID, T_RW_MUTEX{});
  }
  auto *rw = static_cast<T_RW_MUTEX>(T_CALLOC(sizeof(T_RW_MUTEX_STRUCT), "rw_mutex"));
  rw->write.link.prev = rw->write.link.next = queue(rw);
  rw->mutex = TutMutexCreate(T_FALSE);
  QS_ASSERT(rw->mutex != T_INVALID_MUTEX, "T_INVALID_MUTEX != rw_mutex->mutex");
  rw->read_cond = TutCondCreate();
  QS_ASSERT(rw->read_cond != T_INVALID_COND, "T_INVALID_COND != rw_mutex->read_cond");
  rw->read_quota = read_quota;
  rw->read_threads = static_cast<T_THREAD *>(
      T_MALLOC(sizeof(T_THREAD) * static_cast<size_t>(read_quota), "rw_mutex->read_threads"));
  rw->read_lock_counts = static_cast<T_INT4 *>(
      T_CALLOC(sizeof(T_INT4) * static_cast<size_t>(read_quota), "rw_mutex->read_lock_counts"));
  rw->write.cond = TutCondCreate();
  QS_ASSERT(rw->write.cond != T_INVALID_COND, "T_INVALID_COND != rw_mutex->write.cond");
  if (rw->mutex == T_INVALID_MUTEX || rw->read_cond == T_INVALID_COND || rw->write.cond == T_INVALID_COND) {
    qs::ErrStateGuard keep;  // the failed creation's error number is the result
    free_parts(rw);
    return nullptr;
  }
  if (write_locked) {
    rw->write.lock_count = -1;
    rw->write.thread = TutThreadSelf();
  } else {
    rw->write.thread = 0;
  }
  return rw;
}

T_BOOL TutRwMutexDestroy(T_RW_MUTEX rw_mutex) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  [[maybe_unused]] T_THREAD self = TutThreadSelf();
  lock(rw_mutex);
  QS_EXPECT(rw_mutex->write.lock_count <= 0, "rw_mutex->write.lock_count <= 0");
  QS_EXPECT(rw_mutex->wait_count == 0, "0 == rw_mutex->wait_count");
  QS_EXPECT(rw_mutex->write.lock_count >= 0 || rw_mutex->write.thread == self,
            "TutThreadEqual(self, rw_mutex->write.thread)");
  unlock(rw_mutex);
  free_parts(rw_mutex);
  return T_TRUE;
}

T_BOOL TutRwMutexGetReadQuota(T_RW_MUTEX rw_mutex, T_INT4 *quota_return) {
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (quota_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  lock(rw_mutex);
  *quota_return = rw_mutex->read_quota;
  unlock(rw_mutex);
  return T_TRUE;
}

T_BOOL TutRwMutexSetReadQuota(T_RW_MUTEX rw_mutex, T_INT4 read_quota) {
  if (rw_mutex == nullptr || !quota_ok(read_quota)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  [[maybe_unused]] T_BOOL status = TutRwMutexWriteLock(rw_mutex);
  QS_ASSERT(status == T_TRUE, "T_TRUE == status");
  lock(rw_mutex);
  // Under the write lock only queued upgraders still own slots (their read locks are set aside
  // while they wait): those slots move into the new arrays, which grow past the quota if needed.
  T_INT4 in_use = 0;
  for (T_INT4 i = 0; i < rw_mutex->read_quota; ++i) {
    if (rw_mutex->read_lock_counts[i] > 0) ++in_use;
  }
  T_INT4 n = in_use > read_quota ? in_use : read_quota;
  auto *threads = static_cast<T_THREAD *>(T_MALLOC(sizeof(T_THREAD) * static_cast<size_t>(n), "rw_mutex->read_threads"));
  auto *counts = static_cast<T_INT4 *>(T_CALLOC(sizeof(T_INT4) * static_cast<size_t>(n), "rw_mutex->read_lock_counts"));
  T_INT4 k = 0;
  for (T_INT4 i = 0; i < rw_mutex->read_quota; ++i) {
    if (rw_mutex->read_lock_counts[i] > 0) {
      threads[k] = rw_mutex->read_threads[i];
      counts[k] = rw_mutex->read_lock_counts[i];
      ++k;
    }
  }
  T_FREE(rw_mutex->read_threads, "rw_mutex->read_threads");
  T_FREE(rw_mutex->read_lock_counts, "rw_mutex->read_lock_counts");
  rw_mutex->read_threads = threads;
  rw_mutex->read_lock_counts = counts;
  rw_mutex->read_quota = n;
  unlock(rw_mutex);
  status = TutRwMutexUnlock(rw_mutex);
  QS_ASSERT(status == T_TRUE, "T_TRUE == status");
  return T_TRUE;
}

T_BOOL TutRwMutexReadLock(T_RW_MUTEX rw_mutex) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  lock(rw_mutex);
  if (is_writer(rw_mutex, self)) {
    --rw_mutex->write.lock_count;  // a read lock inside the write lock deepens it
    unlock(rw_mutex);
    return T_TRUE;
  }
  T_INT4 slot = find_slot(rw_mutex, self);
  if (slot == -1) {
    // A thread that already reads never waits; others let writers and upgraders go first.
    while (rw_mutex->write.lock_count < 0 || rw_mutex->wait_count > 0) {
      [[maybe_unused]] T_BOOL status = wait_on(rw_mutex, rw_mutex->read_cond, -1.0);
      QS_EXPECT(status == T_TRUE, "T_TRUE == status");
    }
    slot = free_slot(rw_mutex);
    rw_mutex->read_threads[slot] = self;
  }
  ++rw_mutex->read_lock_counts[slot];
  ++rw_mutex->write.lock_count;
  unlock(rw_mutex);
  return T_TRUE;
}

T_BOOL TutRwMutexReadLocked(T_RW_MUTEX rw_mutex) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  lock(rw_mutex);
  bool held = is_writer(rw_mutex, self) || find_slot(rw_mutex, self) != -1;
  unlock(rw_mutex);
  return held ? T_TRUE : T_FALSE;
}

T_BOOL TutRwMutexWriteLock(T_RW_MUTEX rw_mutex) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  lock(rw_mutex);
  if (rw_mutex->write.lock_count > 0 && find_slot(rw_mutex, self) != -1) {
    // A reader's read locks become the write lock first.
    unlock(rw_mutex);
    [[maybe_unused]] T_BOOL status = TutRwMutexUpgradeLock(rw_mutex, -1.0);
    QS_ASSERT(status == T_TRUE, "T_TRUE == status");
    lock(rw_mutex);
  }
  // A plain writer never overtakes a queued upgrader.
  while (!((rw_mutex->write.lock_count == 0 && queue_empty(rw_mutex)) ||
           is_writer(rw_mutex, self))) {
    ++rw_mutex->wait_count;
    [[maybe_unused]] T_BOOL status = wait_on(rw_mutex, rw_mutex->write.cond, -1.0);
    --rw_mutex->wait_count;
    QS_EXPECT(status == T_TRUE, "T_TRUE == status");
  }
  rw_mutex->write.thread = self;
  --rw_mutex->write.lock_count;
  QS_ASSERT(rw_mutex->write.lock_count < 0, "rw_mutex->write.lock_count < 0");
  unlock(rw_mutex);
  return T_TRUE;
}

T_BOOL TutRwMutexWriteLocked(T_RW_MUTEX rw_mutex) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  lock(rw_mutex);
  bool held = is_writer(rw_mutex, self);
  unlock(rw_mutex);
  return held ? T_TRUE : T_FALSE;
}

T_BOOL TutRwMutexUnlock(T_RW_MUTEX rw_mutex) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  lock(rw_mutex);
  QS_ASSERT(rw_mutex->write.lock_count != 0, "rw_mutex->write.lock_count != 0");
  if (rw_mutex->write.lock_count == 0) return refuse(rw_mutex);
  if (rw_mutex->write.lock_count < 0) {
    QS_ASSERT(rw_mutex->write.thread == self, "TutThreadEqual(self, rw_mutex->write.thread)");
    if (rw_mutex->write.thread != self) return refuse(rw_mutex);
    ++rw_mutex->write.lock_count;
  } else {
    T_INT4 slot = find_slot(rw_mutex, self);
    QS_ASSERT(slot != -1, "-1 != slot");
    if (slot == -1) return refuse(rw_mutex);
    --rw_mutex->read_lock_counts[slot];
    --rw_mutex->write.lock_count;
  }
  if (rw_mutex->write.lock_count == 0) {
    // Free: the oldest upgrader (or, with none queued, the writers) goes first; else the readers.
    [[maybe_unused]] T_BOOL status = TutCondWakeAll(rw_mutex->wait_count > 0 ? first_cond(rw_mutex) : rw_mutex->read_cond);
    QS_EXPECT(status == T_TRUE, "T_TRUE == status");
  }
  unlock(rw_mutex);
  return T_TRUE;
}

T_BOOL TutRwMutexUpgradeLock(T_RW_MUTEX rw_mutex, T_REAL8 timeout) {
  if (!kThreads) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (rw_mutex == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (timeout != -1.0 && !(timeout >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  double end = timeout > 0.0 ? qs::monotonic_seconds() + timeout : 0.0;
  T_THREAD self = TutThreadSelf();
  lock(rw_mutex);
  QS_ASSERT(rw_mutex->write.lock_count != 0, "rw_mutex->write.lock_count != 0");
  if (rw_mutex->write.lock_count == 0) return refuse(rw_mutex);
  if (rw_mutex->write.lock_count < 0) {
    QS_ASSERT(rw_mutex->write.thread == self, "TutThreadEqual(self, rw_mutex->write.thread)");
    if (rw_mutex->write.thread != self) return refuse(rw_mutex);
    unlock(rw_mutex);
    return T_TRUE;  // already the writer
  }
  T_INT4 slot = find_slot(rw_mutex, self);
  QS_ASSERT(slot != -1, "-1 != slot");
  if (slot == -1) return refuse(rw_mutex);
  bool ok = true;
  bool timed_out = false;  // the error number still has to be set
  if (rw_mutex->read_lock_counts[slot] != rw_mutex->write.lock_count) {
    // Other readers hold it.
    if (timeout == 0.0) {
      unlock(rw_mutex);
      return qs::fail(T_ERR_TIMEOUT_REACHED, T_FALSE);
    }
    RwWaiter wait{};
    wait.cond = TutCondCreate();
    QS_ASSERT(wait.cond != T_INVALID_COND, "T_INVALID_COND != wait.cond");
    if (wait.cond == T_INVALID_COND) {
      qs::ErrStateGuard keep;
      unlock(rw_mutex);
      return T_FALSE;
    }
    wait.lock_count = rw_mutex->read_lock_counts[slot];
    wait.thread = self;
    TutDqRightInsert(&wait.link, queue(rw_mutex)->prev);  // at the end: oldest first
    rw_mutex->write.lock_count -= wait.lock_count;  // set aside while it waits
    while (rw_mutex->write.lock_count != 0) {
      T_REAL8 budget = -1.0;
      if (timeout > 0.0) {
        budget = end - qs::monotonic_seconds();
        if (budget <= 0.0) {
          timed_out = true;
          break;
        }
      }
      ++rw_mutex->wait_count;
      T_BOOL status = wait_on(rw_mutex, wait.cond, budget);
      --rw_mutex->wait_count;
      if (!status) break;  // the wait set the error number (9 when its deadline passed)
    }
    ok = rw_mutex->write.lock_count == 0;
    // Undo the wait whatever its outcome: the read locks count again, the record leaves the
    // queue, its condition goes.  Quota changes may have moved the slot: look it up again.
    rw_mutex->write.lock_count += wait.lock_count;
    slot = find_slot(rw_mutex, self);
    wait.lock_count = slot == -1 ? 0 : rw_mutex->read_lock_counts[slot];
    QS_ASSERT(wait.lock_count != 0, "wait.lock_count = rw_mutex->read_lock_counts[slot]");
    TutDqDetach(queue(rw_mutex), &wait.link);
    TutCondDestroy(wait.cond);
    if (!ok && rw_mutex->wait_count == 0) {
      // New readers held back by this upgrader may go on.
      TutCondWakeAll(rw_mutex->read_cond);
    }
    if (slot == -1) ok = false;
  }
  if (ok) {
    rw_mutex->write.lock_count = -rw_mutex->write.lock_count;
    rw_mutex->write.thread = self;
    rw_mutex->read_lock_counts[slot] = 0;
  }
  unlock(rw_mutex);
  if (ok) return T_TRUE;
  if (timed_out) TutErrNumSet(T_ERR_TIMEOUT_REACHED);
  return T_FALSE;
}

}  // extern "C"
