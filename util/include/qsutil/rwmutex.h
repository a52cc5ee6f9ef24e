/* Read/write mutexes: many readers or one writer, writers and upgraders before new readers,
 * nestable on both sides, and a reader may turn its read locks into a write lock.  Every lock is
 * released by one TutRwMutexUnlock of the thread that took it.  In the build without threads
 * every call but the two quota calls fails with error 15. */
#ifndef QSUTIL_RWMUTEX_H
#define QSUTIL_RWMUTEX_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

typedef struct T_RW_MUTEX_STRUCT *T_RW_MUTEX;

/* read_quota (1 to 32) is the number of reader slots to start with; more are made when needed.
 * With write_locked TRUE the creator holds the write lock once. */
T_RW_MUTEX TutRwMutexCreate(T_BOOL write_locked, T_INT4 read_quota);
T_BOOL TutRwMutexDestroy(T_RW_MUTEX rw_mutex);
T_BOOL TutRwMutexGetReadQuota(T_RW_MUTEX rw_mutex, T_INT4 *quota_return);
T_BOOL TutRwMutexSetReadQuota(T_RW_MUTEX rw_mutex, T_INT4 read_quota);
T_BOOL TutRwMutexReadLock(T_RW_MUTEX rw_mutex);
/* TRUE when the caller holds a read lock or the write lock. */
T_BOOL TutRwMutexReadLocked(T_RW_MUTEX rw_mutex);
/* A caller holding n read locks gets the write lock at depth n + 1. */
T_BOOL TutRwMutexWriteLock(T_RW_MUTEX rw_mutex);
T_BOOL TutRwMutexWriteLocked(T_RW_MUTEX rw_mutex);
T_BOOL TutRwMutexUnlock(T_RW_MUTEX rw_mutex);
/* Turns the caller's n read locks into a write lock of depth n (no change for a writer).  The
 * timeout is in seconds, -1.0 for ever; 0.0 fails at once with error 9 while other readers hold
 * the lock.  On failure the caller keeps its read locks. */
T_BOOL TutRwMutexUpgradeLock(T_RW_MUTEX rw_mutex, T_REAL8 timeout);

T_EXTERN_C_END

#endif
