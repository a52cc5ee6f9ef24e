// Thread support: the process mutex, the per-thread record, threads with 32-bit numbers,
// recursive mutexes with timeouts, condition variables, events and thread-specific data, over
// POSIX threads.  Thread support is off until TutInitThreads; until then the process mutex is
// absent and every registry runs unguarded.  The build without threads (T_NO_THREADS) keeps the
// per-thread record and the thread-specific data for its one thread and fails everything else.
#include <pthread.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace qs {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

timespec monotonic_deadline(double seconds) {
  constexpr double kMaxBudget = 1e9;  // about 31 years: "for ever" for any wait
  if (!(seconds > 0.0)) seconds = 0.0;
  if (seconds > kMaxBudget) seconds = kMaxBudget;
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  double whole = std::floor(seconds);
  at.tv_sec += static_cast<time_t>(whole);
  at.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

}  // namespace qs

namespace qs {
// The calling thread's record once TutGetTsdValue found or made it: the error numbers are read
// and written several times per message, and the key's lookup costs more than the record's use.
// The record's destructor (at the thread's end) clears it before freeing the record, so a later
// call in that thread makes a fresh record as it would without the cache.
__thread T_TSD tsd_cache __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace qs

namespace {

#ifdef T_NO_THREADS

// Without threads the thread record exists once for the process.
T_TSD_STRUCT g_process_tsd;

// Thread-specific data of the one thread: keys 0 to 63 handed out in order, the destructors
// registered with them (never run: the thread never exits through this library) and the values.
constexpr T_INT4 kNrMaxKeys = 64;
struct NrTsd {
  T_INT4 next_key = 0;
  std::vector<std::pair<T_TSD_KEY, T_TSD_DESTRUCTOR_FUNC>> destructors;
  std::unique_ptr<std::array<T_PTR, kNrMaxKeys>> values;
};
NrTsd &nr_tsd() {
  static NrTsd *tsd = new NrTsd;
  return *tsd;
}
bool nr_key_ok(T_TSD_KEY key) { return key >= 0 && key < kNrMaxKeys; }

#else

// Whether thread support is on, and the process mutex once it is.  Both are written only by
// TutInitThreads, which completes before a second thread starts.
bool g_thread_enabled = false;
T_MUTEX g_process_mutex = T_INVALID_MUTEX;

// The key of the T_TSD records, made once and kept for the life of the process: records made
// before TutInitThreads stay valid afterwards, so no thread loses its error number.
pthread_once_t g_tsd_once = PTHREAD_ONCE_INIT;
pthread_key_t g_tsd_key;
bool g_tsd_key_ok = false;

using qs::tsd_cache;

void free_tsd(void *p) {
  if (tsd_cache == p) tsd_cache = nullptr;
  std::free(p);
}
void make_tsd_key() { g_tsd_key_ok = pthread_key_create(&g_tsd_key, free_tsd) == 0; }

// Thread numbers: each thread gets the next number of a process-wide counter on its first
// TutThreadSelf (or at its creation through TutThreadCreateVa); 0 is skipped.  Threads made
// by TutThreadCreateVa are joinable by number until TutThreadWait joins them.
struct ThreadRegistry {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  T_THREAD last = 0;
  std::unordered_map<T_THREAD, pthread_t> joinable;
};
ThreadRegistry &thread_registry() {
  static ThreadRegistry *registry = new ThreadRegistry;
  return *registry;
}
thread_local T_THREAD t_self = 0;

// The next unused number; the registry lock is held.
T_THREAD next_thread_number(ThreadRegistry &r) {
  do {
    ++r.last;
  } while (r.last == 0 || r.joinable.count(r.last) != 0);
  return r.last;
}

struct ThreadStart {
  T_THREAD_FUNC func;
  T_PTR arg;
  T_THREAD self;
};

void *thread_main(void *p) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(p));
  t_self = start->self;
  T_THREAD_FUNC func = start->func;
  T_PTR arg = start->arg;
  start.reset();
  return func(arg);
}

// A process-private condition variable whose timed waits use the monotonic clock.
int init_monotonic_cond(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

// The system mutex and condition of a T_EVENT; on failure nothing stays made.
int init_sys_pair(pthread_mutex_t *mutex, pthread_cond_t *cond) {
  int rc = pthread_mutex_init(mutex, nullptr);
  if (rc != 0) return rc;
  rc = init_monotonic_cond(cond);
  if (rc != 0) pthread_mutex_destroy(mutex);
  return rc;
}

// Error 1 with the code a failed pthread call returned.
T_BOOL fail_sys(int rc) {
  TutErrNumSetC(rc);
  return T_FALSE;
}

#endif

}  // namespace

#ifndef T_NO_THREADS

namespace {

// A thread waiting for a T_MUTEX: a record on its own stack, in the mutex's queue until the
// mutex is handed to it or it gives up.
struct MutexWaiter {
  T_THREAD self;
  pthread_cond_t cond;
  double since;  // monotonic seconds when it began to wait
  MutexWaiter *next;
};

// A thread that has waited this long is handed the mutex at the next release; before that the
// mutex goes to whoever takes it first, which keeps short waits cheap (no hand-over to a
// sleeping thread on every release).
constexpr double kHandOverAfter = 0.001;

}  // namespace

// A recursive mutex: its system mutex guards the other fields and is held only inside one call.
// Waiting threads queue oldest first.  A release wakes the oldest; once it has waited
// kHandOverAfter, the release makes it the owner before it even runs, so a thread that lets go
// and takes the mutex back at once (a loop around a timed read) cannot starve the others.
struct T_MUTEX_STRUCT {
  pthread_mutex_t sys;
  T_THREAD owner;
  T_INT4 count;
  MutexWaiter *first;  // waiting threads, oldest first
  MutexWaiter *last;
};

struct T_COND_STRUCT {
  pthread_cond_t cond;
};

// Set while count is 0, reset while it is above 0.
struct T_EVENT_STRUCT {
  pthread_mutex_t sys;
  pthread_cond_t cond;
  T_INT4 count;
};

namespace {

void unlink_waiter(T_MUTEX m, MutexWaiter *w) {
  MutexWaiter *prev = nullptr;
  for (MutexWaiter *p = m->first; p != nullptr; prev = p, p = p->next) {
    if (p != w) continue;
    (prev == nullptr ? m->first : prev->next) = w->next;
    if (m->last == w) m->last = prev;
    return;
  }
}

// Gives m up (m->sys held, the owner letting go of its last hold): the oldest waiting thread is
// woken, and made the owner at once when it has waited long enough; with nobody waiting m is
// free.
void hand_over(T_MUTEX m) {
  MutexWaiter *w = m->first;
  m->count = 0;
  m->owner = 0;
  if (w == nullptr) return;
  if (qs::monotonic_seconds() - w->since >= kHandOverAfter) {
    unlink_waiter(m, w);
    m->owner = w->self;
  }
  pthread_cond_signal(&w->cond);
}

// Makes self the owner of m (m->sys held): at once when m is free, else after waiting in line.
// With a deadline the wait gives up once it has passed and m was not obtained: ETIMEDOUT.  Other
// results are the codes of failing system calls.
int take_owner(T_MUTEX m, T_THREAD self, const timespec *deadline) {
  if (m->owner == 0) {
    m->owner = self;
    return 0;
  }
  MutexWaiter w{self, {}, qs::monotonic_seconds(), nullptr};
  int rc = init_monotonic_cond(&w.cond);
  if (rc != 0) return rc;
  (m->last == nullptr ? m->first : m->last->next) = &w;
  m->last = &w;
  for (;;) {
    if (m->owner == self) break;  // handed over (and out of the line already)
    if (m->owner == 0) {
      unlink_waiter(m, &w);
      m->owner = self;
      break;
    }
    int wait_rc = deadline != nullptr ? pthread_cond_timedwait(&w.cond, &m->sys, deadline)
                                      : pthread_cond_wait(&w.cond, &m->sys);
    // Giving up only while another thread holds m: that thread's release wakes the next in line.
    if (wait_rc != 0 && m->owner != self && m->owner != 0) {
      unlink_waiter(m, &w);
      rc = wait_rc;
      break;
    }
  }
  pthread_cond_destroy(&w.cond);
  return rc;
}

// The error number for a take_owner result other than 0.
T_BOOL fail_take(int rc) { return rc == ETIMEDOUT ? qs::fail(T_ERR_TIMEOUT_REACHED, T_FALSE) : fail_sys(rc); }

}  // namespace

#endif

extern "C" {

// ---------------------------------------------------------------------------------------------
// Start-up, the process mutex and the per-thread record

T_BOOL TutInitThreads(void) {
#ifdef T_NO_THREADS
  return T_FALSE;
#else
  if (g_thread_enabled) return T_TRUE;
  // The process mutex is made held by this thread, so nothing can take it until start-up ends.
  g_process_mutex = TutMutexCreate(T_TRUE);
  QS_EXPECT(g_process_mutex != T_INVALID_MUTEX, "T_INVALID_MUTEX != utProcessMutex");
  pthread_once(&g_tsd_once, make_tsd_key);
  QS_ASSERT(g_tsd_key_ok, "-1 != utTsdKey");
  TutSetCharFormat(TutGetCharFormatSystemDefault());
  g_thread_enabled = true;
  TutProcessMutexUnlock();
  return T_TRUE;
#endif
}

T_BOOL TutProcessMutexLock(void) {
#ifdef T_NO_THREADS
  return T_FALSE;
#else
  if (g_process_mutex == T_INVALID_MUTEX) return T_TRUE;
  return TutMutexLock(g_process_mutex, -1.0);
#endif
}

T_BOOL TutProcessMutexUnlock(void) {
#ifdef T_NO_THREADS
  return T_FALSE;
#else
  if (g_process_mutex == T_INVALID_MUTEX) return T_TRUE;
  return TutMutexUnlock(g_process_mutex);
#endif
}

T_TSD TutGetTsdValue(void) {
#ifdef T_NO_THREADS
  return &g_process_tsd;
#else
  if (tsd_cache != nullptr) return tsd_cache;
  pthread_once(&g_tsd_once, make_tsd_key);
  if (!g_tsd_key_ok) return nullptr;
  auto *tsd = static_cast<T_TSD>(pthread_getspecific(g_tsd_key));
  if (tsd == nullptr) {
    // Plain calloc: the checked allocator reports through the error module, which needs this
    // record; a failure here is reported by the caller's validation instead.
    tsd = static_cast<T_TSD>(std::calloc(1, sizeof(T_TSD_STRUCT)));
    if (tsd != nullptr && pthread_setspecific(g_tsd_key, tsd) != 0) {
      std::free(tsd);
      tsd = nullptr;
    }
  }
  tsd_cache = tsd;
  return tsd;
#endif
}

// ---------------------------------------------------------------------------------------------
// Threads

T_THREAD TutThreadCreate(T_THREAD_FUNC func, T_PTR arg, ...) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_THREAD{0});
#else
  TutInitThreads();
  va_list args;
  va_start(args, arg);
  T_THREAD t = TutThreadCreateVa(func, arg, args);
  va_end(args);
  return t;
#endif
}

T_THREAD TutThreadCreateVa(T_THREAD_FUNC func, T_PTR arg, va_list args) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_THREAD{0});
#else
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_THREAD{0});
  auto *start = new (std::nothrow) ThreadStart{func, arg, 0};
  if (start == nullptr) return qs::fail(T_ERR_NO_MEMORY, T_THREAD{0});
  ThreadRegistry &r = thread_registry();
  pthread_mutex_lock(&r.lock);
  T_THREAD t = 0;
  int rc = 0;
  try {
    start->self = next_thread_number(r);
    auto slot = r.joinable.emplace(start->self, pthread_t{}).first;
    rc = pthread_create(&slot->second, nullptr, thread_main, start);
    if (rc == 0) {
      t = slot->first;
    } else {
      r.joinable.erase(slot);
    }
  } catch (const std::bad_alloc &) {
    rc = ENOMEM;
  }
  pthread_mutex_unlock(&r.lock);
  if (t == 0) {
    delete start;
    fail_sys(rc);
  }
  return t;
#endif
}

T_BOOL TutThreadEqual(T_THREAD a, T_THREAD b) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  return a == b ? T_TRUE : T_FALSE;
#endif
}

void TutThreadExit(T_PTR value) {
#ifndef T_NO_THREADS
  pthread_exit(value);
#endif
}

T_THREAD TutThreadSelf(void) {
#ifdef T_NO_THREADS
  return 0;
#else
  if (t_self == 0) {
    ThreadRegistry &r = thread_registry();
    pthread_mutex_lock(&r.lock);
    t_self = next_thread_number(r);
    pthread_mutex_unlock(&r.lock);
  }
  return t_self;
#endif
}

T_BOOL TutThreadWait(T_THREAD thread, T_PTR *value_return) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  ThreadRegistry &r = thread_registry();
  pthread_t handle{};
  bool found = false;
  pthread_mutex_lock(&r.lock);
  auto it = r.joinable.find(thread);
  if (it != r.joinable.end()) {
    handle = it->second;
    r.joinable.erase(it);
    found = true;
  }
  pthread_mutex_unlock(&r.lock);
  if (!found) return fail_sys(ESRCH);
  void *value = nullptr;
  int rc = pthread_join(handle, &value);
  if (rc != 0) {
    // Not joined (a thread waiting for itself): it stays joinable.
    pthread_mutex_lock(&r.lock);
    try {
      r.joinable.emplace(thread, handle);
    } catch (const std::bad_alloc &) {
    }
    pthread_mutex_unlock(&r.lock);
    return fail_sys(rc);
  }
  if (value_return != nullptr) *value_return = value;
  return T_TRUE;
#endif
}

// ---------------------------------------------------------------------------------------------
// Thread-specific data

T_BOOL TutTsdKeyCreate(T_TSD_KEY *key_return, T_TSD_DESTRUCTOR_FUNC destructor) {
  if (key_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
#ifdef T_NO_THREADS
  NrTsd &tsd = nr_tsd();
  if (tsd.next_key >= kNrMaxKeys) {
    *key_return = -1;
    return T_FALSE;
  }
  if (destructor != nullptr) {
    try {
      tsd.destructors.emplace_back(tsd.next_key, destructor);
    } catch (const std::bad_alloc &) {
      *key_return = -1;
      return qs::fail(T_ERR_NO_MEMORY, T_FALSE);
    }
  }
  *key_return = tsd.next_key++;
  return T_TRUE;
#else
  *key_return = 0;
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) {
    *key_return = -1;
    return T_FALSE;
  }
  *key_return = static_cast<T_TSD_KEY>(key);
  return T_TRUE;
#endif
}

T_BOOL TutTsdKeyDestroy(T_TSD_KEY key) {
#ifdef T_NO_THREADS
  if (key == -1) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  auto &d = nr_tsd().destructors;
  std::erase_if(d, [key](const auto &rec) { return rec.first == key; });
  return T_TRUE;
#else
  // The system keeps its keys; only key 0 is refused.
  if (key == 0) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return T_TRUE;
#endif
}

T_BOOL TutTsdGetValue(T_TSD_KEY key, T_PTR *value_return) {
#ifdef T_NO_THREADS
  if (!nr_key_ok(key)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (value_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *value_return = nullptr;
  const auto &values = nr_tsd().values;
  if (values) *value_return = (*values)[static_cast<size_t>(key)];
  return *value_return != nullptr ? T_TRUE : T_FALSE;
#else
  if (key < 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (value_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *value_return = pthread_getspecific(static_cast<pthread_key_t>(key));
  return *value_return != nullptr ? T_TRUE : T_FALSE;
#endif
}

T_BOOL TutTsdSetValue(T_TSD_KEY key, T_PTR value) {
#ifdef T_NO_THREADS
  if (!nr_key_ok(key)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  auto &values = nr_tsd().values;
  if (!values) {
    values.reset(new (std::nothrow) std::array<T_PTR, kNrMaxKeys>{});
    if (!values) return qs::fail(T_ERR_NO_MEMORY, T_FALSE);
  }
  (*values)[static_cast<size_t>(key)] = value;
  return T_TRUE;
#else
  if (key < 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  int rc = pthread_setspecific(static_cast<pthread_key_t>(key), value);
  return rc == 0 ? T_TRUE : fail_sys(rc);
#endif
}

// ---------------------------------------------------------------------------------------------
// Mutexes

T_MUTEX TutMutexCreate(T_BOOL locked) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_INVALID_MUTEX);
#else
  if (locked != T_FALSE && locked != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_INVALID_MUTEX);
  auto *m = static_cast<T_MUTEX>(T_MALLOC(sizeof(T_MUTEX_STRUCT), "mt"));
  int rc = pthread_mutex_init(&m->sys, nullptr);
  if (rc != 0) {
    T_FREE(m, "mt");
    fail_sys(rc);
    return T_INVALID_MUTEX;
  }
  m->owner = 0;
  m->count = 0;
  m->first = nullptr;
  m->last = nullptr;
  if (locked) TutMutexLock(m, -1.0);
  return m;
#endif
}

T_BOOL TutMutexDestroy(T_MUTEX mutex) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (mutex == T_INVALID_MUTEX) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  int rc = pthread_mutex_destroy(&mutex->sys);
  if (rc != 0) return fail_sys(rc);
  T_FREE(mutex, "mutex");
  return T_TRUE;
#endif
}

T_BOOL TutMutexLock(T_MUTEX mutex, T_REAL8 timeout) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (mutex == T_INVALID_MUTEX) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  int rc = pthread_mutex_lock(&mutex->sys);
  if (rc != 0) return fail_sys(rc);
  if (mutex->owner == 0) {
    mutex->owner = self;
  } else if (mutex->owner == self) {
    ++mutex->count;
  } else if (timeout == -1.0) {
    rc = take_owner(mutex, self, nullptr);
  } else if (timeout > 0.0) {
    timespec deadline = qs::monotonic_deadline(timeout);
    rc = take_owner(mutex, self, &deadline);
  } else {
    rc = ETIMEDOUT;  // held by another thread and no wait asked for
  }
  pthread_mutex_unlock(&mutex->sys);
  return rc == 0 ? T_TRUE : fail_take(rc);
#endif
}

T_BOOL TutMutexUnlock(T_MUTEX mutex) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (mutex == T_INVALID_MUTEX) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  int rc = pthread_mutex_lock(&mutex->sys);
  if (rc != 0) return fail_sys(rc);
  T_BOOL held = mutex->owner == self ? T_TRUE : T_FALSE;
  if (held) {
    if (mutex->count > 0) {
      --mutex->count;
    } else {
      hand_over(mutex);
    }
  }
  pthread_mutex_unlock(&mutex->sys);
  return held;  // a caller that does not hold the mutex gets FALSE and no error number
#endif
}

T_MUTEX TutMutexCreateNamedNp(const char *name, T_BOOL locked) { return T_INVALID_MUTEX; }

T_MUTEX TutMutexAttachNamedNp(const char *name) { return qs::fail(T_ERR_TYPE_MISMATCH, T_INVALID_MUTEX); }

// ---------------------------------------------------------------------------------------------
// Condition variables

T_COND TutCondCreate(void) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_INVALID_COND);
#else
  auto *c = static_cast<T_COND>(T_MALLOC(sizeof(T_COND_STRUCT), "cv"));
  int rc = init_monotonic_cond(&c->cond);
  if (rc != 0) {
    T_FREE(c, "cv");
    fail_sys(rc);
    return T_INVALID_COND;
  }
  return c;
#endif
}

T_BOOL TutCondDestroy(T_COND cond) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (cond == T_INVALID_COND) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  int rc = pthread_cond_destroy(&cond->cond);
  if (rc != 0) return fail_sys(rc);
  T_FREE(cond, "cond");
  return T_TRUE;
#endif
}

T_BOOL TutCondWakeAll(T_COND cond) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (cond == T_INVALID_COND) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  int rc = pthread_cond_broadcast(&cond->cond);
  return rc == 0 ? T_TRUE : fail_sys(rc);
#endif
}

T_BOOL TutCondWait(T_COND cond, T_MUTEX mutex, T_REAL8 timeout) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (mutex == T_INVALID_MUTEX || cond == T_INVALID_COND) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_THREAD self = TutThreadSelf();
  int rc = pthread_mutex_lock(&mutex->sys);
  if (rc != 0) return fail_sys(rc);
  if (mutex->owner != self || mutex->count > 0) {
    // Only a mutex held exactly once can be given up for the wait.
    pthread_mutex_unlock(&mutex->sys);
    return T_FALSE;
  }
  hand_over(mutex);
  int wait_rc;
  if (timeout > 0.0) {
    timespec deadline = qs::monotonic_deadline(timeout);
    wait_rc = pthread_cond_timedwait(&cond->cond, &mutex->sys, &deadline);
  } else {
    wait_rc = pthread_cond_wait(&cond->cond, &mutex->sys);
  }
  // Whatever the wait's outcome, the caller gets the mutex back before the call returns.
  rc = take_owner(mutex, self, nullptr);
  pthread_mutex_unlock(&mutex->sys);
  if (rc != 0) return fail_sys(rc);
  if (wait_rc == ETIMEDOUT) return qs::fail(T_ERR_TIMEOUT_REACHED, T_FALSE);
  if (wait_rc != 0) return fail_sys(wait_rc);
  return T_TRUE;
#endif
}

T_COND TutCondCreateNamedNp(const char *name) { return qs::fail(T_ERR_TYPE_MISMATCH, T_INVALID_COND); }

T_COND TutCondAttachNamedNp(const char *name) { return qs::fail(T_ERR_TYPE_MISMATCH, T_INVALID_COND); }

// ---------------------------------------------------------------------------------------------
// Events

T_EVENT TutEventCreateUnnamed(T_BOOL initially_set) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_INVALID_EVENT);
#else
  auto *e = static_cast<T_EVENT>(T_MALLOC(sizeof(T_EVENT_STRUCT), "event"));
  int rc = init_sys_pair(&e->sys, &e->cond);
  if (rc != 0) {
    T_FREE(e, "event");
    fail_sys(rc);
    return T_INVALID_EVENT;
  }
  e->count = 0;
  if (initially_set) {
    TutEventSet(e);
  } else {
    TutEventReset(e);
  }
  return e;
#endif
}

T_EVENT TutEventCreateNamed(const char *name, T_BOOL initially_set) {
  return TutEventCreateUnnamed(initially_set);
}

T_BOOL TutEventSet(T_EVENT event) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (event == T_INVALID_EVENT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  int rc = pthread_mutex_lock(&event->sys);
  if (rc != 0) return fail_sys(rc);
  event->count = 0;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->sys);
  return T_TRUE;
#endif
}

T_BOOL TutEventReset(T_EVENT event) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (event == T_INVALID_EVENT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  int rc = pthread_mutex_lock(&event->sys);
  if (rc != 0) return fail_sys(rc);
  if (event->count < INT32_MAX) ++event->count;
  pthread_mutex_unlock(&event->sys);
  return T_TRUE;
#endif
}

T_BOOL TutEventWait(T_EVENT event, T_INT4 timeout_ms) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (event == T_INVALID_EVENT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  timespec deadline = qs::monotonic_deadline(static_cast<double>(timeout_ms) / 1000.0);
  int rc = pthread_mutex_lock(&event->sys);
  if (rc != 0) return fail_sys(rc);
  while (event->count > 0 && rc == 0) {
    rc = pthread_cond_timedwait(&event->cond, &event->sys, &deadline);
    if (rc == ETIMEDOUT && event->count == 0) rc = 0;
  }
  pthread_mutex_unlock(&event->sys);
  if (rc == ETIMEDOUT) return qs::fail(T_ERR_TIMEOUT_REACHED, T_FALSE);
  return rc == 0 ? T_TRUE : fail_sys(rc);
#endif
}

T_BOOL TutEventDestroy(T_EVENT event) {
#ifdef T_NO_THREADS
  return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
#else
  if (event == T_INVALID_EVENT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  int rc = pthread_cond_destroy(&event->cond);
  if (rc == 0) rc = pthread_mutex_destroy(&event->sys);
  if (rc != 0) return fail_sys(rc);
  T_FREE(event, "event");
  return T_TRUE;
#endif
}

}  // extern "C"

namespace qs {

T_INT4 mutex_waiters(T_MUTEX mutex) {
#ifdef T_NO_THREADS
  (void)mutex;
  return 0;
#else
  if (mutex == T_INVALID_MUTEX) return 0;
  T_INT4 n = 0;
  pthread_mutex_lock(&mutex->sys);
  for (const MutexWaiter *w = mutex->first; w != nullptr; w = w->next) ++n;
  pthread_mutex_unlock(&mutex->sys);
  return n;
#endif
}

}  // namespace qs
