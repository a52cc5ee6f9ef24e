/* Chained hash tables with a power-of-two number of buckets.
 *
 * Keys and values are opaque pointers (integer keys travel as (T_PTR)(intptr_t)n).  Values must
 * not be NULL: a NULL result means "not found".  The table never copies keys or values and frees
 * them only in the free-key and free-value variants of reset and destroy.  A table takes no
 * lock: code that shares one between threads guards it itself. */
#ifndef QSUTIL_HASH_H
#define QSUTIL_HASH_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

/* An entry of a bucket chain, owned by the table; chains are singly linked, newest first. */
typedef struct T_HASH_BUCKET_STRUCT {
  struct T_HASH_BUCKET_STRUCT *next;
  T_PTR key;
  T_PTR value;
} T_HASH_BUCKET_STRUCT, *T_HASH_BUCKET;

/* Hash of a key; the bucket is hash & mask. */
typedef T_INT4 (*T_HASH_FUNC)(T_PTR key);
/* TRUE when the two keys are equal. */
typedef T_BOOL (*T_HASH_TEST_FUNC)(T_PTR key1, T_PTR key2);
/* Called per entry by traversal, reset and destroy; traversal stops at a non-NULL result.  A
 * traversal function may delete the entry it is handed, and nothing else. */
typedef T_PTR (*T_HASH_TRAV_FUNC)(T_PTR key, T_PTR value, T_PTR arg);
/* Orders two keys for sorting: less than, equal to or greater than 0. */
typedef T_INT4 (*T_HASH_COMPARE_FUNC)(T_PTR key1, T_PTR key2);
/* Selects the entries that sorting keeps: TRUE to keep. */
typedef T_BOOL (*T_HASH_FILTER_FUNC)(T_PTR key, T_PTR value);
/* Called on each sorted value by TutHashSortTraverse; it stops at a non-NULL result. */
typedef T_PTR (*T_HASH_VALUE_FUNC)(T_PTR value, T_PTR arg);

typedef struct T_HASH_TABLE_STRUCT {
  T_INT4 size;            /* number of buckets, a power of two */
  T_INT4 num_entries;     /* entries stored */
  T_INT4 max_entries;     /* growth threshold: size * 0.75 truncated */
  T_INT4 mask;            /* size - 1 */
  T_INT4 collisions;      /* entries inserted into a chain that held another */
  T_HASH_BUCKET *buckets; /* size chain heads */
  T_HASH_FUNC hash_func;
  T_HASH_TEST_FUNC test_func;
} T_HASH_TABLE_STRUCT, *T_HASH_TABLE;

T_INT4 TutRoundUpToPowerOf2(T_INT4 n);

T_HASH_TABLE TutHashCreate(T_INT4 expected, T_HASH_FUNC hash_func, T_HASH_TEST_FUNC test_func);
/* Integer keys, case-sensitive string keys, case-insensitive string keys, pointer keys. */
T_HASH_TABLE TutHashCreateInt(T_INT4 expected);
T_HASH_TABLE TutHashCreateStr(T_INT4 expected);
T_HASH_TABLE TutHashCreateStri(T_INT4 expected);
T_HASH_TABLE TutHashCreatePtr(T_INT4 expected);

void TutHashInsert(T_HASH_TABLE table, T_PTR key, T_PTR value);
T_PTR TutHashReplace(T_HASH_TABLE table, T_PTR key, T_PTR value);
T_PTR TutHashLookup(T_HASH_TABLE table, T_PTR key);
T_PTR TutHashLookupInt(T_HASH_TABLE table, T_INT4 key);
T_HASH_BUCKET TutHashLookupBucket(T_HASH_TABLE table, T_PTR key);
T_PTR TutHashBucketGetValue(T_HASH_BUCKET entry);
T_PTR TutHashBucketSetValue(T_HASH_BUCKET entry, T_PTR value);
/* Unlinks the entry and hands it over; the caller frees it with TutFreeCheck. */
T_HASH_BUCKET TutHashDeleteBucket(T_HASH_TABLE table, T_PTR key);
T_PTR TutHashDelete(T_HASH_TABLE table, T_PTR key);

T_INT4 TutHashGetSize(T_HASH_TABLE table);
T_INT4 TutHashGetCollisions(T_HASH_TABLE table);
T_HASH_FUNC TutHashGetHashFunc(T_HASH_TABLE table);
T_HASH_TEST_FUNC TutHashGetTestFunc(T_HASH_TABLE table);
T_HASH_BUCKET TutHashGetFirstBucket(T_HASH_TABLE table);

T_PTR TutHashTraverse(T_HASH_TABLE table, T_HASH_TRAV_FUNC func, T_PTR arg);
void TutHashResize(T_HASH_TABLE table, T_INT4 expected);

void TutHashReset(T_HASH_TABLE table, T_HASH_TRAV_FUNC func, T_PTR arg);
void TutHashResetFreeKey(T_HASH_TABLE table);
void TutHashResetFreeValue(T_HASH_TABLE table);
void TutHashResetFreeKeyValue(T_HASH_TABLE table);
void TutHashDestroy(T_HASH_TABLE table, T_HASH_TRAV_FUNC func, T_PTR arg);
void TutHashDestroyFreeKey(T_HASH_TABLE table);
void TutHashDestroyFreeValue(T_HASH_TABLE table);
void TutHashDestroyFreeKeyValue(T_HASH_TABLE table);

/* The values (or keys) of the entries that pass `filter` (all when NULL), in ascending order of
 * their keys by `compare` (strcmp when NULL); *count gets their number.  The caller frees the
 * array with TutFreeCheck; NULL when no entry is left. */
T_PTR *TutHashSort(T_HASH_TABLE table, T_INT4 *count, T_HASH_COMPARE_FUNC compare, T_HASH_FILTER_FUNC filter);
T_PTR *TutHashSortKeys(T_HASH_TABLE table, T_INT4 *count, T_HASH_COMPARE_FUNC compare,
                       T_HASH_FILTER_FUNC filter);
T_PTR TutHashSortTraverse(T_HASH_TABLE table, T_HASH_VALUE_FUNC func, T_PTR arg, T_HASH_COMPARE_FUNC compare,
                          T_HASH_FILTER_FUNC filter);

/* Prints statistics and contents through `print` (TutDebug when NULL). */
void TutHashDump(T_HASH_TABLE table, T_OUT_FUNC print);

T_EXTERN_C_END

#endif
