/* Wall time and the settable current time. */
#ifndef QSUTIL_TIMEUTIL_H
#define QSUTIL_TIMEUTIL_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

/* Wall-clock time in seconds since the epoch. */
T_REAL8 TutGetWallTime(void);
/* The process's current time (wall time unless the program set another). */
T_REAL8 TutGetCurrentTime(void);

T_EXTERN_C_END

#endif
