/* Integer byte orders and real-number formats: their codes and names, the host's own, byte
 * reversal in place, and in-place conversion of 4- and 8-byte reals between IEEE, DEC F/D/G and
 * IBM System/370.  DEC values are always little-endian and IBM values big-endian; an IEEE value
 * is read in the source byte order and written in the destination byte order.  A conversion
 * given a pair of byte orders it does not accept fails with error 7 and changes nothing. */
#ifndef QSUTIL_NUMFMT_H
#define QSUTIL_NUMFMT_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

typedef T_INT4 T_INT_FORMAT;
#define T_INT_LITTLE_ENDIAN 0
#define T_INT_BIG_ENDIAN 1

/* DEC F, which has no code of its own, is the 4-byte format of both DEC codes. */
typedef T_INT4 T_REAL_FORMAT;
#define T_REAL_DEC_D 0
#define T_REAL_DEC_G 1
#define T_REAL_IEEE 2
#define T_REAL_IBM_370 3

T_INT_FORMAT TutGetIntFormat(void);
T_REAL_FORMAT TutGetRealFormat(void);
/* Store the format's name ("LITTLE_ENDIAN", "DEC_G", ...); an unknown code gives FALSE and
 * leaves the error number alone. */
T_BOOL TutIntFormatToStr(T_INT_FORMAT format, T_STR *name_return);
T_BOOL TutRealFormatToStr(T_REAL_FORMAT format, T_STR *name_return);

/* Reverse the byte order of 2, 4, 8 or 16 bytes in place. */
void TutSwapTwoBytes(T_PTR val_in_out);
void TutSwapFourBytes(T_PTR val_in_out);
void TutSwapEightBytes(T_PTR val_in_out);
void TutSwapSixteenBytes(T_PTR val_in_out);

/* 4-byte reals: the value at val_in_out is converted in place. */
T_BOOL TutSwapReal4IeeeToDecF(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal4DecFToIeee(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal4IeeeToIbm370(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal4Ibm370ToIeee(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal4DecFToIbm370(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal4Ibm370ToDecF(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);

/* 8-byte reals. */
T_BOOL TutSwapReal8IeeeToDecD(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8IeeeToDecG(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8DecDToIeee(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8DecGToIeee(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8DecDToDecG(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8DecGToDecD(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8IeeeToIbm370(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8Ibm370ToIeee(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8DecDToIbm370(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8DecGToIbm370(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8Ibm370ToDecD(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);
T_BOOL TutSwapReal8Ibm370ToDecG(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst);

T_EXTERN_C_END

#endif
