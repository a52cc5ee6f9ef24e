/* Convenience macros over the checked calls.  Libraries built with T_OPTIMIZED (the "_o" builds)
 * compile assertions, internal validations and debug traces out; argument checks that set error
 * numbers always stay. */
#ifndef QSUTIL_MACROS_H
#define QSUTIL_MACROS_H

#include "qsutil/types.h"

#define T_MALLOC(size, desc) TutMallocCheck((T_INT4)(size), (desc), __FILE__, (T_INT4)__LINE__)
#define T_CALLOC(size, desc) TutCallocCheck((T_INT4)(size), (desc), __FILE__, (T_INT4)__LINE__)
#define T_REALLOC(block, size, desc) \
  TutReallocCheck((block), (T_INT4)(size), (desc), __FILE__, (T_INT4)__LINE__)
#define T_FREE(block, desc) TutFreeCheck((block), (desc), __FILE__, (T_INT4)__LINE__)

#ifdef T_OPTIMIZED
#define T_ASSERT(cond) ((void)0)
#define T_EXPECT(cond) ((void)0)
#define T_DBG_ON(flag) 0
#else
#define T_ASSERT(cond) TutAssert((cond) ? T_TRUE : T_FALSE, #cond, __FILE__, (T_INT4)__LINE__)
#define T_EXPECT(cond) TutExpect((cond) ? T_TRUE : T_FALSE, #cond, __FILE__, (T_INT4)__LINE__)
/* A debug trace costs one flag test when its flag is off. */
#define T_DBG_ON(flag) (TutGetDebugFlags()[(flag)] != 0)
#endif

#endif
