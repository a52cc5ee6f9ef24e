/* Threads, the process mutex, recursive mutexes with timeouts, conditions, events and
 * thread-specific data.  In the build without threads (libqsutilnr) every thread, mutex,
 * condition and event call fails with error 15. */
#ifndef QSUTIL_THREAD_H
#define QSUTIL_THREAD_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

typedef uint32_t T_THREAD;
typedef T_INT4 T_TSD_KEY;
typedef struct T_MUTEX_STRUCT *T_MUTEX;
typedef struct T_COND_STRUCT *T_COND;
typedef struct T_EVENT_STRUCT *T_EVENT;
#define T_INVALID_MUTEX ((T_MUTEX)0)
#define T_INVALID_COND ((T_COND)0)
#define T_INVALID_EVENT ((T_EVENT)0)

#define T_TSD_ERR_BUF_SIZE 256

/* The private record of a thread, created zero-filled on its first use. */
typedef struct T_TSD_STRUCT {
  T_BOOL interactive;
  T_INT4 err_num;
  char err_buf[T_TSD_ERR_BUF_SIZE];
} T_TSD_STRUCT, *T_TSD;

T_BOOL TutInitThreads(void);
T_BOOL TutProcessMutexLock(void);
T_BOOL TutProcessMutexUnlock(void);
T_TSD TutGetTsdValue(void);

T_EXTERN_C_END

#endif
