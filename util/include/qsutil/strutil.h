/* Safe strings, string utilities, the quoted-string format of files and the one-wildcard
 * pattern match.  Letters, digits and white space are those of the POSIX locale; case folding
 * changes only the 26 letters. */
#ifndef QSUTIL_STRUTIL_H
#define QSUTIL_STRUTIL_H

#include <stdio.h>
#include "qsutil/types.h"

T_EXTERN_C_BEGIN

/* The fixed text buffer of the system's calls that fill a caller's buffer. */
#define T_STRING_SIZE 256
typedef char T_STRING[T_STRING_SIZE];

/* The growth step of the safe-string calls without a Q in their names. */
#define T_SAFE_STRING_STEP 256

/* Safe strings.  The caller keeps the record by value and passes it by address; the text is
 * owned by the record.  The Q calls grow by the step they are given (a step below 1 counts as
 * T_SAFE_STRING_STEP), the others by T_SAFE_STRING_STEP. */
T_SAFE_STRING TutSafeStringQCreate(T_INT4 initial_size);
T_SAFE_STRING TutSafeStringCreate(void);
T_SAFE_STRING *TutSafeStringDestroy(T_SAFE_STRING *ss);
T_SAFE_STRING *TutSafeStringQAppend(T_SAFE_STRING *ss, const char *src, T_INT4 step);
T_SAFE_STRING *TutSafeStringAppend(T_SAFE_STRING *ss, const char *src);
T_SAFE_STRING *TutSafeStringQAppendChar(T_SAFE_STRING *ss, char c, T_INT4 step);
T_SAFE_STRING *TutSafeStringAppendChar(T_SAFE_STRING *ss, char c);
T_SAFE_STRING *TutSafeStringClear(T_SAFE_STRING *ss);
T_SAFE_STRING *TutSafeStringQCopy(T_SAFE_STRING *ss, const char *src, T_INT4 step);
T_SAFE_STRING *TutSafeStringCopy(T_SAFE_STRING *ss, const char *src);
/* Grows the buffer to new_size rounded up to a multiple of 256; T_FALSE when it is not larger. */
T_BOOL TutSafeStringResize(T_SAFE_STRING *ss, T_INT4 new_size);
/* Cuts off the last n characters; T_FALSE when the text is shorter than n. */
T_BOOL TutSafeStringShorten(T_SAFE_STRING *ss, T_INT4 n);

/* String utilities.  Strings returned as new come from the checked allocator; the caller
 * frees them with T_FREE.  A NULL argument that a call cannot do without sets error 3. */
T_BOOL TutIsWhiteEmptyOrNullStr(const char *s);
char *TutStrStripChar(const char *s, char c);
/* The result lives in a 256-byte buffer of the calling thread that the next call overwrites;
 * longer results are cut at 255 characters.  When old_str does not occur, s itself. */
char *TutStrReplaceOne(const char *s, const char *old_str, const char *new_str, T_BOOL *replaced);
/* Replaces the first occurrence again and again until none is left, the text stops changing
 * (the 255-character limit was reached) or 65536 passes were made; a second 256-byte buffer
 * of the calling thread. */
char *TutStrReplaceAll(const char *s, const char *old_str, const char *new_str);
char *TutStrLwr(char *dst, const char *src);
char *TutStrUpr(char *dst, const char *src);
/* Case-insensitive compares; a NULL string sorts before every string. */
int TutStrCmpi(const char *a, const char *b);
int TutStrNCmpi(const char *a, const char *b, T_INT4 n);
char *TutStrDup(const char *s);
/* Copies up to len characters of s from the 1-based position start into sub (len + 1 bytes). */
T_BOOL TutGetSubStr(const char *s, char *sub, T_INT4 start, T_INT4 len);
T_INT4 TutFindSubString(const char *sub, const char *s);
T_BOOL utSubString(const char *s, T_INT4 index, const char *sub);

/* Quoted strings: a double quote, the text with line feed, double quote and backslash escaped
 * by a backslash, and a closing double quote.  TutDumpStringToString needs a destination of
 * twice the text's length plus three bytes. */
T_BOOL TutDumpString(FILE *stream, const char *s);
char *TutDumpStringToString(char *dst, const char *s);
/* Reads one quoted string after blanks, tabs and line feeds into buf, a T_STRING: a longer text
 * is cut at T_STRING_SIZE - 1 characters and the rest of it is read and dropped.  Returns the
 * stream, or NULL with error 7 when the next character is not a double quote and error 10 at
 * the end of the file (buf then holds what was read). */
FILE *TutReadString(FILE *stream, char *buf);
/* The same without a length limit, as a new string; NULL on the same failures. */
char *TutReadStringPtr(FILE *stream);

T_BOOL TutStrStartsWith(const char *s, const char *prefix);
T_BOOL TutStriStartsWith(const char *s, const char *prefix);
T_BOOL TutStrEndsWith(const char *s, const char *suffix);
T_BOOL TutStriEndsWith(const char *s, const char *suffix);
/* The next white-space separated token of s; *next receives where the following one starts,
 * NULL when s is used up. */
char *TutStrTok(char *s, char **next);
T_BOOL TutStrToIdFileName(char *s);
char **TutStrListDup(char **list, T_INT4 n);
T_BOOL TutStrListEquali(char **a, T_INT4 na, char **b, T_INT4 nb);

/* Matches a pattern of a literal prefix, a wildcard ?name? and a literal suffix; on a wildcard
 * match the text in place of the wildcard goes to instance_return, a T_STRING (cut at
 * T_STRING_SIZE - 1 characters).  A pattern without ? matches only the identical string. */
T_BOOL TutMatchPattern(const char *pattern, const char *match, char *instance_return);

T_EXTERN_C_END

#endif
