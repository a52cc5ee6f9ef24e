/* Conversions for data exchanged with machines of other architectures: byte swapping of 2- and
 * 4-byte integers, 4- and 8-byte reals between IEEE, DEC F/G/D and IBM 370, and characters
 * between two character formats.  IEEE values are kept in this host's integer byte order, DEC
 * values little endian, IBM 370 values big endian. */
#ifndef QSOVM_CONV_H
#define QSOVM_CONV_H

#include "qsutil.h"

T_EXTERN_C_BEGIN

typedef T_INT4 T_OVM_REAL_FORMAT;
#define T_OVM_REAL_IEEE 0
#define T_OVM_REAL_DEC_F 1
#define T_OVM_REAL_DEC_G 2
#define T_OVM_REAL_DEC_D 3
#define T_OVM_REAL_IBM_370 4

/* Swap the bytes of the value in place and return the swapped value. */
T_INT2 TovConvShort(T_INT2 *value);
T_INT4 TovConvLong(T_INT4 *value);
/* Convert a 4-byte real (formats IEEE, DEC F, IBM 370) or an 8-byte real (IEEE, DEC G, DEC D,
 * IBM 370) in place; equal formats leave it alone (TRUE).  A format outside the call's set is a
 * fatal error. */
T_BOOL TovConvReal(T_PTR value, T_OVM_REAL_FORMAT source, T_OVM_REAL_FORMAT target);
T_BOOL TovConvReal8(T_PTR value, T_OVM_REAL_FORMAT source, T_OVM_REAL_FORMAT target);
/* Translates length characters in place through the direct map between the two formats;
 * returns length, or 0 with error 3 for NULL data or when no direct map exists. */
T_INT4 TovConvString(T_STR data, T_INT4 length, T_CHAR_FORMAT source, T_CHAR_FORMAT target);
/* Does nothing; 0. */
T_INT4 TovConvSQLDA(void);

T_EXTERN_C_END

#endif
