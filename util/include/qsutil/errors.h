/* Per-thread error numbers, the system codes kept beside error 1, error texts and error reports. */
#ifndef QSUTIL_ERRORS_H
#define QSUTIL_ERRORS_H

#include <setjmp.h>
#include "qsutil/types.h"

T_EXTERN_C_BEGIN

/* Error numbers that have a name of their own; the others are named by number (error 3, ...). */
#define T_ERR_C 1
#define T_ERR_NULL_PTR 3
#define T_ERR_VAL_TOO_SMALL 4
#define T_ERR_VAL_TOO_LARGE 5
#define T_ERR_ALREADY_EXISTS 6
#define T_ERR_VAL_INVALID 7
#define T_ERR_DOESNT_EXIST 8
#define T_ERR_TIMEOUT_REACHED 9
#define T_ERR_END_OF_FILE 10
#define T_ERR_VAL_SAME 11
#define T_ERR_VAL_UNKNOWN 12
#define T_ERR_VAL_REQUIRED 13
#define T_ERR_TYPE_INVALID 14
#define T_ERR_TYPE_MISMATCH 15
#define T_ERR_INTERRUPTED 16
#define T_ERR_VERIFY_FAILED 17
#define T_ERR_END_OF_TRAVERSAL 18
#define T_ERR_EMPTY 19
#define T_ERR_VAL_MISMATCH 20
#define T_ERR_TYPE_UNKNOWN 21
#define T_ERR_FILE_CORRUPT 24
#define T_ERR_WOULD_BLOCK 25
#define T_ERR_READ_ONLY 28
#define T_ERR_NO_MEMORY 30
#define T_ERR_CONN_INIT_FAILED 500
#define T_ERR_SRV_NOT_CONNECTED 502
#define T_ERR_SRV_ALREADY_CONNECTED 503
#define T_ERR_SRV_ACCESS_DENIED 504
#define T_ERR_MSG_CORRUPT 505
#define T_ERR_MSG_INVALID 507
#define T_ERR_MSG_EOM 508
#define T_ERR_FT_INVALID 509
#define T_ERR_FT_MISMATCH 510
#define T_ERR_IN_PROGRESS 512
#define T_ERR_FAILURE_DETECTED 514
#define T_ERR_IN_USE 517
#define T_ERR_GMD_SENDER_TIMEOUT 518
#define T_ERR_GMD_RECEIVER_TIMEOUT 519
#define T_ERR_GMD_RECEIVER_EXIT 520
#define T_ERR_GMD_NO_RECEIVERS 521
#define T_ERR_PROTOCOL_MISMATCH 522

/* A saved error state: the error number and the three system codes (all errno here). */
typedef struct T_ERR_STATE_STRUCT {
  T_INT4 err_num;
  T_INT4 c_err_num;
  T_INT4 os_err_num;
  T_INT4 socket_err_num;
} T_ERR_STATE;

struct T_TSD_STRUCT;

void TutErrNumSet(T_INT4 num);
T_INT4 TutErrNumGet(void);
T_INT4 *TutErrNumGetPtr(void);
void TutErrNumSetC(T_INT4 code);
T_INT4 TutErrNumGetC(void);
void TutErrNumSetOs(T_INT4 code);
T_INT4 TutErrNumGetOs(void);
void TutErrNumSetSocket(T_INT4 code);
T_INT4 TutErrNumGetSocket(void);
void TutErrNumSetVms(T_INT4 code, T_INT4 os_err_num);
T_BOOL TutErrNumSave(T_ERR_STATE *state);
T_BOOL TutErrNumRestore(const T_ERR_STATE *state);
struct T_TSD_STRUCT *TutErrNumSaveTsd(T_ERR_STATE *state);
T_BOOL TutErrNumRestoreTsd(const T_ERR_STATE *state, struct T_TSD_STRUCT *tsd);

/* The text of an error number; numbers without a text give "unknown error N" in a per-thread
 * buffer that stays valid until the same thread formats the next such number. */
const char *TutErrNumToStr(T_INT4 num);
const char *TutErrStrGet(void);
/* Registers a text kept by pointer for the life of the process.  A number that already has a
 * text keeps it: the call warns and fails with error 6. */
T_BOOL TutErrStrCreate(T_INT4 num, const char *text);

T_BOOL TutPerror(const char *name);
T_BOOL TutPerrorSetEnable(T_BOOL on);
T_BOOL TutPerrorGetEnable(T_BOOL *on);

/* Error reports from the installed error-message file ("errors.err" under error/ of QSERRDIR or
 * QSHOME).  The variable part is pairs (format, value) ended by a NULL format. */
void TutErrReportParams(const char *func_name, T_INT4 err_num, ...);
void TutErrVReportParams(const char *func_name, T_INT4 err_num, va_list args);
void TutErrReportParamsJmp(const char *func_name, T_INT4 err_num, jmp_buf *target, ...);
T_BOOL TutErrParamSet(T_INT4 number, const char *format, const void *value_ptr);
void TutErrClearParams(void);
T_INT4 TutErrFeedbackSet(T_INT4 level);
T_INT4 TutErrFeedbackGet(void);
T_INT4 TutErrSeveritySet(T_INT4 level);
T_INT4 TutErrSeverityGet(void);
T_BOOL TutErrOpenFile(void);
T_BOOL TutErrCloseFile(void);
/* The process-wide default error jump buffer, armed by TutInit. */
jmp_buf *TutErrGetJumpBufferPtr(void);

T_EXTERN_C_END

#endif
