/* Scalar types and conventions shared by every interface of the system. */
#ifndef QSUTIL_TYPES_H
#define QSUTIL_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdarg.h>

#ifdef __cplusplus
#define T_EXTERN_C_BEGIN extern "C" {
#define T_EXTERN_C_END }
#else
#define T_EXTERN_C_BEGIN
#define T_EXTERN_C_END
#endif

T_EXTERN_C_BEGIN

/* The result of nearly every call; failure details are in the per-thread error number. */
typedef int32_t T_BOOL;
#define T_TRUE 1
#define T_FALSE 0

typedef int16_t T_INT2;
typedef int32_t T_INT4;
typedef int64_t T_INT8;
typedef uint8_t T_UCHAR;
typedef float T_REAL4;
typedef double T_REAL8;
/* On x86_64 this is the x87 80-bit extended format stored in 16 bytes, not an IEEE quad. */
typedef long double T_REAL16;
typedef char *T_STR;
typedef const char *T_CONST_STR;
typedef void *T_PTR;

#define T_NULL NULL

/* A printf-like function that every call ending in Print writes through (TutOut, TutDebug, ...). */
typedef void (*T_OUT_FUNC)(const char *format, ...);
/* The replaceable output function behind TutOut, like vprintf. */
typedef int (*T_OUT_VA_FUNC)(const char *format, va_list args);

/* A growable NUL-terminated string kept by value by its owner and passed by address:
 * str (owned, checked allocator), size (bytes allocated), length (characters in use). */
typedef struct T_SAFE_STRING_STRUCT {
  char *str;
  T_INT4 size;
  T_INT4 length;
} T_SAFE_STRING;

/* Source-location helpers used by the checked macros below. */
#define T_FILE_LINE __FILE__, (T_INT4)__LINE__

T_EXTERN_C_END

#endif
