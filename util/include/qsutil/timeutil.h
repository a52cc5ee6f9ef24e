/* Wall time, the settable current time with its time_change callbacks, time arithmetic, time
 * converters (number to text and back) and frame pacing.
 *
 * Wall time is the system clock unless a test wall time is in force.  The current time is the
 * process's own clock (the time of the data being handled); it is 0.0 until a program sets it,
 * and every change runs the time_change callbacks.  Time numbers are seconds since the epoch
 * as 8-byte reals. */
#ifndef QSUTIL_TIMEUTIL_H
#define QSUTIL_TIMEUTIL_H

#include "qsutil/types.h"
#include "qsutil/callback.h"

T_EXTERN_C_BEGIN

/* A time as seconds since the epoch and microseconds. */
typedef struct T_TIME_STRUCT {
  T_INT4 sec;
  T_INT4 usec;
} T_TIME_STRUCT;

/* The data of a time_change callback (type -101; its object is NULL). */
typedef struct T_TIME_CHANGE_CB_DATA_STRUCT {
  T_CB cb;
  T_TIME_STRUCT *time;
} T_TIME_CHANGE_CB_DATA_STRUCT, *T_TIME_CHANGE_CB_DATA;

/* A time converter.  The text a conversion returns belongs to the converter and stays valid
 * until its next conversion. */
typedef T_BOOL (*T_TIME_NUM_TO_STR_FUNC)(T_REAL8 time_num, char **time_str_return);
typedef T_BOOL (*T_TIME_STR_TO_NUM_FUNC)(const char *time_str, T_REAL8 *time_num_return);
typedef void (*T_TIME_CVT_DESTROY_FUNC)(void);
typedef struct T_TIME_CVTR_STRUCT {
  char *name; /* lower case */
  T_TIME_NUM_TO_STR_FUNC num_to_str_func;
  T_TIME_STR_TO_NUM_FUNC str_to_num_func;
  T_TIME_CVT_DESTROY_FUNC destroy_func;
} T_TIME_CVTR_STRUCT, *T_TIME_CVTR;
typedef T_PTR (*T_TIME_CVT_TRAV_FUNC)(const char *name, T_TIME_CVTR cvtr, T_PTR arg);

/* ---- wall time ---- */
T_REAL8 TutGetWallTime(void);
T_BOOL TutGetWallTimeStruct(T_TIME_STRUCT *time_return);
/* Freezes the wall time at the value; a value with either word -1 restores the clock. */
void TutSetTestWallTimeStruct(const T_TIME_STRUCT *time);
/* The system clock (never the test wall time) in ctime form without its newline, in a buffer
 * shared by the process. */
const char *TutGetWallTimeStr(void);

/* ---- current time ---- */
T_REAL8 TutGetCurrentTime(void);
T_BOOL TutGetCurrentTimeStruct(T_TIME_STRUCT *time_return);
T_BOOL TutSetCurrentTime(T_REAL8 time_num);
T_BOOL TutSetCurrentTimeStruct(const T_TIME_STRUCT *time);
T_CB TutTimeChangeCbCreate(T_CB_FUNC func, T_PTR arg);
T_CB TutTimeChangeCbLookup(T_CB_FUNC func, T_PTR arg);

/* ---- arithmetic ---- */
int TutTimeRatio(const T_TIME_STRUCT *a, const T_TIME_STRUCT *b);
T_BOOL TutTimeMultInt(T_TIME_STRUCT *result, const T_TIME_STRUCT *value, int n);

/* ---- converters: "full", "hms" (current at start) and "numeric" are built in ---- */
T_TIME_CVTR TutTimeCvtCreate(const char *name, T_TIME_NUM_TO_STR_FUNC num_to_str_func,
                             T_TIME_STR_TO_NUM_FUNC str_to_num_func, T_TIME_CVT_DESTROY_FUNC destroy_func);
T_TIME_CVTR TutTimeCvtLookup(const char *name);
T_BOOL TutTimeCvtDestroy(T_TIME_CVTR cvtr);
T_PTR TutTimeCvtTraverse(T_TIME_CVT_TRAV_FUNC func, T_PTR arg);
void TutTimeCvtSetCurrent(T_TIME_CVTR cvtr);
T_BOOL TutTimeCvtNumToStr(T_TIME_CVTR cvtr, T_REAL8 time_num, char **time_str_return);
T_BOOL TutTimeCvtStrToNum(T_TIME_CVTR cvtr, const char *time_str, T_REAL8 *time_num_return);
/* The current converter's text, "<UNKNOWN>" when the conversion fails. */
const char *TutTimeNumToStr(T_REAL8 time_num);
T_BOOL TutTimeStrToNum(const char *time_str, T_REAL8 *time_num_return);
/* Copies TutTimeNumToStr's text into the caller's buffer and returns it. */
char *TutTimeToString(T_REAL8 time_num, char *buf);

/* ---- frame pacing ---- */
T_BOOL TutFrameCheck(T_BOOL sleep_flag);
void TutFrameReset(void);
T_INT4 *TutFrameCountGetPtr(void);

T_EXTERN_C_END

#endif
