/* Intrusive linked lists, stacks, front/rear queues, deques and the pointer queue. */
#ifndef QSUTIL_LIST_H
#define QSUTIL_LIST_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

T_EXTERN_C_END

#endif
