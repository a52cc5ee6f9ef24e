/* Threads, the process mutex, recursive mutexes with timeouts, conditions, events and
 * thread-specific data.  In the build without threads (libqsutilnr) every thread, mutex,
 * condition and event call fails with error 15; the thread-specific data calls keep working
 * for the one thread of the process. */
#ifndef QSUTIL_THREAD_H
#define QSUTIL_THREAD_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

/* A thread's number; 0 names no thread (as a mutex owner: nobody holds it). */
typedef uint32_t T_THREAD;
/* A thread-specific data key; -1 is no key. */
typedef T_INT4 T_TSD_KEY;
typedef struct T_MUTEX_STRUCT *T_MUTEX;
typedef struct T_COND_STRUCT *T_COND;
typedef struct T_EVENT_STRUCT *T_EVENT;
#define T_INVALID_MUTEX ((T_MUTEX)0)
#define T_INVALID_COND ((T_COND)0)
#define T_INVALID_EVENT ((T_EVENT)0)

/* The function a new thread runs; its result is the thread's exit value. */
typedef T_PTR (*T_THREAD_FUNC)(T_PTR arg);
/* Runs on a thread's non-NULL value under a key when that thread exits. */
typedef void (*T_TSD_DESTRUCTOR_FUNC)(T_PTR value);

#define T_TSD_ERR_BUF_SIZE 256

/* The private record of a thread, created zero-filled on its first use and freed when the
 * thread exits: the command interpreter's interactive flag, the thread's error number and the
 * buffer for texts of error numbers without a registered text. */
typedef struct T_TSD_STRUCT {
  T_BOOL interactive;
  T_INT4 err_num;
  char err_buf[T_TSD_ERR_BUF_SIZE];
} T_TSD_STRUCT, *T_TSD;

/* Start-up and the per-thread record.  TutInitThreads switches thread support on for good; it
 * must complete before a second thread starts.  Until then the process mutex calls do nothing. */
T_BOOL TutInitThreads(void);
T_BOOL TutProcessMutexLock(void);
T_BOOL TutProcessMutexUnlock(void);
T_TSD TutGetTsdValue(void);

/* Threads.  TutThreadCreate switches thread support on first; its further arguments are not
 * used.  The result is the new thread's number, 0 on failure. */
T_THREAD TutThreadCreate(T_THREAD_FUNC func, T_PTR arg, ...);
T_THREAD TutThreadCreateVa(T_THREAD_FUNC func, T_PTR arg, va_list args);
T_BOOL TutThreadEqual(T_THREAD a, T_THREAD b);
void TutThreadExit(T_PTR value);
T_THREAD TutThreadSelf(void);
T_BOOL TutThreadWait(T_THREAD thread, T_PTR *value_return);

/* Thread-specific data. */
T_BOOL TutTsdKeyCreate(T_TSD_KEY *key_return, T_TSD_DESTRUCTOR_FUNC destructor);
T_BOOL TutTsdKeyDestroy(T_TSD_KEY key);
T_BOOL TutTsdGetValue(T_TSD_KEY key, T_PTR *value_return);
T_BOOL TutTsdSetValue(T_TSD_KEY key, T_PTR value);

/* Recursive mutexes.  Timeouts are in seconds: -1.0 waits for ever, a value above 0.0 waits at
 * most that long; 0.0 and other negative values fail at once with error 9 when another thread
 * holds the mutex.  Each lock is released by one unlock of the same thread. */
T_MUTEX TutMutexCreate(T_BOOL locked);
T_BOOL TutMutexDestroy(T_MUTEX mutex);
T_BOOL TutMutexLock(T_MUTEX mutex, T_REAL8 timeout);
T_BOOL TutMutexUnlock(T_MUTEX mutex);
/* Named mutexes and conditions are not offered: create gives NULL, attach fails with error 15. */
T_MUTEX TutMutexCreateNamedNp(const char *name, T_BOOL locked);
T_MUTEX TutMutexAttachNamedNp(const char *name);

/* Condition variables.  TutCondWait needs the mutex held exactly once by the caller; it gives
 * the mutex up while waiting and holds it again when it returns, whatever the outcome (except
 * when the caller did not hold it as required).  A timeout of 0.0 or below waits for ever. */
T_COND TutCondCreate(void);
T_BOOL TutCondDestroy(T_COND cond);
T_BOOL TutCondWakeAll(T_COND cond);
T_BOOL TutCondWait(T_COND cond, T_MUTEX mutex, T_REAL8 timeout);
T_COND TutCondCreateNamedNp(const char *name);
T_COND TutCondAttachNamedNp(const char *name);

/* Events: set when no reset is pending.  One TutEventSet clears any number of resets.
 * TutEventWait's timeout is in milliseconds; there is no value that waits without limit. */
T_EVENT TutEventCreateUnnamed(T_BOOL initially_set);
T_EVENT TutEventCreateNamed(const char *name, T_BOOL initially_set);
T_BOOL TutEventSet(T_EVENT event);
T_BOOL TutEventReset(T_EVENT event);
T_BOOL TutEventWait(T_EVENT event, T_INT4 timeout_ms);
T_BOOL TutEventDestroy(T_EVENT event);

T_EXTERN_C_END

#endif
