/* Checked memory: every block of the system is taken and given back through these calls.
 * Running out of memory is a fatal error, so callers do not test the checked results. */
#ifndef QSUTIL_MEMORY_H
#define QSUTIL_MEMORY_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

void *TutMalloc(T_INT4 size);
void *TutCalloc(T_INT4 size);
void *TutRealloc(void *block, T_INT4 size);
void TutFree(void *block, const char *desc, const char *file, T_INT4 line);
void *TutMallocCheck(T_INT4 size, const char *desc, const char *file, T_INT4 line);
void *TutCallocCheck(T_INT4 size, const char *desc, const char *file, T_INT4 line);
void *TutReallocCheck(void *block, T_INT4 size, const char *desc, const char *file, T_INT4 line);
void TutFreeCheck(void *block, const char *desc, const char *file, T_INT4 line);
void TutSetInitialSbrk(void);
void *TutGetInitialSbrk(void);

T_EXTERN_C_END

#endif
