/* Reading the fields of a message in order from its read position.
 *
 * Each read checks a NULL message (3), an invalid one (507), a NULL result pointer (3), the end
 * of the fields (508) and the type of the next field (510); a failed read leaves the read
 * position where it was.  A field written in other integer, real or character formats is
 * converted in place on its first read and then records the local formats.  Results that are
 * not copied scalars point into the message and stay valid until it is destroyed; the caller
 * frees none of them.  Nested messages are read-only and owned by the outer message. */
#ifndef QSIPC_MSGREAD_H
#define QSIPC_MSGREAD_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* Handed to the function of TipcMsgTraverse for each field, valid during the call only.
 * value: a pointer to a copy for the scalar types, the string for str, the data or array for
 * binary and the arrays, the nested message for msg, the array of messages for msg_array.
 * size: the byte count for binary, the element count for every array, else NULL. */
typedef struct T_IPC_MSG_TRAV_STRUCT {
  T_INT2 *type;
  T_PTR value;
  T_INT4 *size;
  T_IPC_MSG_FIELD field;
} T_IPC_MSG_TRAV_STRUCT, *T_IPC_MSG_TRAV;

typedef T_PTR (*T_IPC_MSG_TRAV_FUNC)(T_IPC_MSG msg, T_IPC_MSG_TRAV trav, T_PTR arg);

T_BOOL TipcMsgNextType(T_IPC_MSG msg, T_IPC_FT *type_return);
T_BOOL TipcMsgNextChar(T_IPC_MSG msg, char *value_return);
T_BOOL TipcMsgNextBinary(T_IPC_MSG msg, T_PTR *data_return, T_INT4 *size_return);
T_BOOL TipcMsgNextStr(T_IPC_MSG msg, T_STR *str_return);
/* An empty array gives a count of 0 and leaves *array_return untouched. */
T_BOOL TipcMsgNextStrArray(T_IPC_MSG msg, T_STR **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextInt2(T_IPC_MSG msg, T_INT2 *value_return);
T_BOOL TipcMsgNextInt2Array(T_IPC_MSG msg, T_INT2 **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextInt4(T_IPC_MSG msg, T_INT4 *value_return);
T_BOOL TipcMsgNextInt4Array(T_IPC_MSG msg, T_INT4 **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextInt8(T_IPC_MSG msg, T_INT8 *value_return);
T_BOOL TipcMsgNextInt8Array(T_IPC_MSG msg, T_INT8 **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextReal4(T_IPC_MSG msg, T_REAL4 *value_return);
T_BOOL TipcMsgNextReal4Array(T_IPC_MSG msg, T_REAL4 **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextReal8(T_IPC_MSG msg, T_REAL8 *value_return);
T_BOOL TipcMsgNextReal8Array(T_IPC_MSG msg, T_REAL8 **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextReal16(T_IPC_MSG msg, T_REAL16 *value_return);
T_BOOL TipcMsgNextReal16Array(T_IPC_MSG msg, T_REAL16 **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextMsg(T_IPC_MSG msg, T_IPC_MSG *nested_return);
T_BOOL TipcMsgNextMsgArray(T_IPC_MSG msg, T_IPC_MSG **array_return, T_INT4 *count_return);
T_BOOL TipcMsgNextStrReal8(T_IPC_MSG msg, T_STR *str_return, T_REAL8 *value_return);

/* As the plain reads, converting to the given character format instead of the message's. */
T_BOOL TipcMsgNextCharCharFormat(T_IPC_MSG msg, char *value_return, T_INT2 char_format);
T_BOOL TipcMsgNextStrCharFormat(T_IPC_MSG msg, T_STR *str_return, T_INT2 char_format);
T_BOOL TipcMsgNextStrArrayCharFormat(T_IPC_MSG msg, T_STR **array_return, T_INT4 *count_return,
                                     T_INT2 char_format);

/* Reads fields and header properties into a list of (tag, result pointer or pointers) ended by
 * the tag 0.  Tags 1 to 18 read a field of that type (arrays and binary take the value pointer,
 * then the count pointer); 23 delivery_mode, 24 dest, 25 priority, 26 sender, 27 type, 28
 * user_prop, 31 delivery_timeout, T_IPC_MSG_TAG_LB_MODE and T_IPC_MSG_TAG_HEADER_STR_ENCODE
 * read those properties; any other tag fails with error 509.  Fields read before a failure
 * stay read. */
T_BOOL TipcMsgRead(T_IPC_MSG msg, ...);
T_BOOL TipcMsgReadVa(T_IPC_MSG msg, va_list args);

/* Calls func for each field from the first; a non-NULL result ends the walk and is returned.
 * The read position is at the first field afterwards either way. */
T_PTR TipcMsgTraverse(T_IPC_MSG msg, T_IPC_MSG_TRAV_FUNC func, T_PTR arg);

T_EXTERN_C_END

#endif
