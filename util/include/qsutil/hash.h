/* Chained hash tables with a power-of-two number of buckets. */
#ifndef QSUTIL_HASH_H
#define QSUTIL_HASH_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

typedef struct T_HASH_TABLE_STRUCT *T_HASH_TABLE;

T_HASH_TABLE TutHashCreateInt(T_INT4 expected);
void TutHashInsert(T_HASH_TABLE table, T_PTR key, T_PTR value);
T_PTR TutHashLookup(T_HASH_TABLE table, T_PTR key);

T_EXTERN_C_END

#endif
