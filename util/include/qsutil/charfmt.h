/* Character formats (code pages) and the conversion of text between them.  A character format
 * is the number of a code page; 25000 ("ISO10646") is 16-bit Unicode in host byte order, each
 * character one 16-bit unit, ended by a zero unit.  Text converts through a direct byte map
 * when one exists, otherwise through 16-bit Unicode with the drivers of the two formats, whose
 * tables are read on first use from "$QSHOME//lib//$QSARCH//<table file>". */
#ifndef QSUTIL_CHARFMT_H
#define QSUTIL_CHARFMT_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

typedef T_INT2 T_CHAR_FORMAT;

/* One character of a format's table: the format's largest width in bytes, the character's code
 * in the format and its Unicode value. */
typedef struct T_CHAR_EL_STRUCT {
  T_INT2 width;
  uint16_t src_cp;
  uint16_t uni;
} T_CHAR_EL_STRUCT, *T_CHAR_EL;

typedef struct T_CHAR_FORMAT_INFO_STRUCT T_CHAR_FORMAT_INFO_STRUCT, *T_CHAR_FORMAT_INFO;

/* Drivers: a string in the format to a new zero-terminated 16-bit Unicode string, and a 16-bit
 * Unicode string to a new NUL-terminated string in the format; NULL when there is no result.
 * The caller frees the result with TutFreeCheck. */
typedef uint16_t *(*T_CHAR_TO_UNI_FUNC)(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
typedef T_STR (*T_CHAR_FROM_UNI_FUNC)(const uint16_t *uni, T_CHAR_FORMAT_INFO info);

/* The information record of a character format.  kind: 1 one code unit per character, 2 a
 * double-byte set used between escape sequences, 3 mixed one- and two-byte codes.
 * num_elements is 0 until the table is loaded (65535 for Unicode, which has no table). */
struct T_CHAR_FORMAT_INFO_STRUCT {
  T_STR name;
  T_CHAR_FORMAT number;
  T_STR file_name;
  T_INT2 kind;
  uint16_t sub_char;
  T_INT4 min_width;
  T_INT4 max_width;
  T_INT4 num_elements;
  T_CHAR_EL *src_elements;
  T_CHAR_TO_UNI_FUNC to_uni;
  T_CHAR_EL *uni_elements;
  T_CHAR_FROM_UNI_FUNC from_uni;
};

/* A direct map: map[source byte] is the destination byte. */
typedef struct T_CHAR_FORMAT_DRIVER_STRUCT {
  T_INT2 from;
  T_INT2 to;
  T_UCHAR map[256];
} T_CHAR_FORMAT_DRIVER_STRUCT, *T_CHAR_FORMAT_DRIVER;

T_CHAR_FORMAT TutGetCharFormatSystemDefault(void);
T_CHAR_FORMAT TutGetCharFormat(void);
T_BOOL TutSetCharFormat(T_CHAR_FORMAT format);
T_CHAR_FORMAT TutCharFormatLookup(T_CONST_STR name);
T_STR TutCharFormatNameLookup(T_CHAR_FORMAT format);
T_CHAR_FORMAT_DRIVER TutCharFormatDriverLookup(T_CHAR_FORMAT from, T_CHAR_FORMAT to);
T_CHAR_FORMAT_INFO TutCharFormatInfoLookup(T_CHAR_FORMAT format);

T_BOOL TutSwapStr(T_STR str, T_CHAR_FORMAT_DRIVER driver);
T_BOOL TutSwapChar(char *c, T_CHAR_FORMAT_DRIVER driver);
/* Stores in *place a new string converted from format `from` to format `to`; the caller frees
 * it with TutFreeCheck. */
T_BOOL TutConvertStr(T_CONST_STR str, T_CHAR_FORMAT from, T_STR *place, T_CHAR_FORMAT to);

/* Length in bytes without the terminator, and a copy with the terminator; "ISO10646" strings
 * are counted and copied in 16-bit units. */
T_INT4 TutStrLenByte(T_CONST_STR str, T_CHAR_FORMAT format);
T_INT4 TutTextGetSize(T_CONST_STR str, T_CHAR_FORMAT format);
T_STR TutStrCpy(T_STR dst, T_CONST_STR src, T_CHAR_FORMAT format);

/* Sort keys of table elements, compared as unsigned 16-bit numbers. */
T_INT4 TutCompareUni(T_CHAR_EL a, T_CHAR_EL b);
T_INT4 TutCompareSrcCp(T_CHAR_EL a, T_CHAR_EL b);

T_EXTERN_C_END

#endif
