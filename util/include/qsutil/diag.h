/* Start-up, the debug file and its flags, assertions, warnings, fatal errors, output, versions. */
#ifndef QSUTIL_DIAG_H
#define QSUTIL_DIAG_H

#include "qsutil/types.h"

/* Declares the process-wide diagnostic calls: start-up under a process type, a debug file that can
   be opened, renamed, reopened and closed, reports of failed checks and errors, and an output
   channel whose function can be replaced. TutDebug and TutOut each have a va_list form for callers
   that are variadic themselves. */
T_EXTERN_C_BEGIN

#define T_DBG_NUM_FLAGS 210
#define T_DBG_MEMORY 0
#define T_DBG_HASH 2
#define T_DBG_RING 3
#define T_DBG_LEXER 4
#define T_DBG_PATTERN 5
#define T_DBG_CB 6
#define T_DBG_VMS_FD 21
#define T_DBG_DECNET 22
#define T_DBG_FILE 200

void TutInit(const char *process_type);
/* The process type given to TutInit, NULL before. */
const char *TutGetProcessType(void);
char *TutGetDebugFlags(void);
void TutDebugOpen(const char *name);
void TutDebugClose(void);
void TutDebugReopen(void);
T_BOOL TutDebugRename(const char *new_name);
const char *TutDebugFileName(void);
FILE *TutDebugFilePtr(void);
void TutDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The caller keeps ownership of args: it still runs va_end, and takes a va_copy first if it needs
   the arguments again afterwards. */
void TutVDebug(const char *format, va_list args);

/* The condition arrives already evaluated, so its source text and position have to be passed
   beside it. */
void TutAssert(T_BOOL condition, const char *expr_text, const char *file, T_INT4 line);
void TutExpect(T_BOOL condition, const char *expr_text, const char *file, T_INT4 line);
void TutWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void TutFatalError(const char *format, ...) __attribute__((format(printf, 1, 2)));
T_BOOL TutGetFatalErrorFile(FILE **file);
T_BOOL TutSetFatalErrorFile(FILE *file);

void TutOut(const char *format, ...) __attribute__((format(printf, 1, 2)));
void TutVOut(const char *format, va_list args);
void TutOutDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void TutSetOutputFunc(T_OUT_VA_FUNC func);
T_OUT_VA_FUNC TutGetOutputFunc(void);
void TutFlushStdout(void);
/* Expands to its argument unchanged, evaluated once: TutRedirect(name) is just (name). */
#define TutRedirect(x) (x)
T_BOOL TutAtExit(void (*func)(void));
T_BOOL TutGetSupportNotice(T_SAFE_STRING *text);

const char *TutGetVersionName(void);
T_INT4 TutGetVersionNumber(void);
const char *TutGetArch(void);
const char *TutGetCopyrightNotice(void);

T_EXTERN_C_END

#endif
