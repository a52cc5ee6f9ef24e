/* Appending fields to the end of a message, one typed value per call.
 *
 * The append calls copy the caller's data.  Values of up to 8 bytes go inside the field's
 * descriptor (an int8 or real8 array only when it has at most one element); larger ones go to
 * the message's variable data; nested messages are kept as read-only copies owned by the
 * message.  Every call refuses a NULL message (error 3), an invalid one (507) and a read-only
 * one (28), a NULL value pointer (3) and a negative count or size (4), before anything changes.
 *
 * The append-by-pointer calls (names ending in Ptr) record the caller's pointer instead of
 * copying: the caller keeps the data alive and unchanged until the message is packed, copied or
 * read.  Their last argument, when not NULL, receives the new field's descriptor so that
 * TipcMsgFieldSetSize can change its length later.  That descriptor lives in the message's
 * descriptor area, which the next append to the same message may move: the pointer is valid
 * only until the next append to that message (or until the message is destroyed). */
#ifndef QSIPC_MSGAPPEND_H
#define QSIPC_MSGAPPEND_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

T_BOOL TipcMsgAppendChar(T_IPC_MSG msg, char value);
T_BOOL TipcMsgAppendBinary(T_IPC_MSG msg, const void *data, T_INT4 size);
T_BOOL TipcMsgAppendStr(T_IPC_MSG msg, T_CONST_STR str);
/* Error 3 for a NULL array with elements, or a NULL string in it. */
T_BOOL TipcMsgAppendStrArray(T_IPC_MSG msg, T_STR *array, T_INT4 count);
T_BOOL TipcMsgAppendInt2(T_IPC_MSG msg, T_INT2 value);
T_BOOL TipcMsgAppendInt2Array(T_IPC_MSG msg, const T_INT2 *array, T_INT4 count);
T_BOOL TipcMsgAppendInt4(T_IPC_MSG msg, T_INT4 value);
T_BOOL TipcMsgAppendInt4Array(T_IPC_MSG msg, const T_INT4 *array, T_INT4 count);
T_BOOL TipcMsgAppendInt8(T_IPC_MSG msg, T_INT8 value);
T_BOOL TipcMsgAppendInt8Array(T_IPC_MSG msg, const T_INT8 *array, T_INT4 count);
T_BOOL TipcMsgAppendReal4(T_IPC_MSG msg, T_REAL4 value);
T_BOOL TipcMsgAppendReal4Array(T_IPC_MSG msg, const T_REAL4 *array, T_INT4 count);
T_BOOL TipcMsgAppendReal8(T_IPC_MSG msg, T_REAL8 value);
T_BOOL TipcMsgAppendReal8Array(T_IPC_MSG msg, const T_REAL8 *array, T_INT4 count);
T_BOOL TipcMsgAppendReal16(T_IPC_MSG msg, T_REAL16 value);
T_BOOL TipcMsgAppendReal16Array(T_IPC_MSG msg, const T_REAL16 *array, T_INT4 count);
/* A read-only copy of the nested message; the caller keeps its own.  Error 7 for the message
 * itself. */
T_BOOL TipcMsgAppendMsg(T_IPC_MSG msg, T_IPC_MSG nested);
/* Every element is checked (3, 507, 7) before anything is appended. */
T_BOOL TipcMsgAppendMsgArray(T_IPC_MSG msg, T_IPC_MSG *array, T_INT4 count);
/* A str field, then a real8 field. */
T_BOOL TipcMsgAppendStrReal8(T_IPC_MSG msg, T_CONST_STR str, T_REAL8 value);

T_BOOL TipcMsgAppendStrPtr(T_IPC_MSG msg, T_STR str, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendBinaryPtr(T_IPC_MSG msg, T_PTR data, T_INT4 size, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendMsgPtr(T_IPC_MSG msg, T_IPC_MSG nested, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendInt2ArrayPtr(T_IPC_MSG msg, T_INT2 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendInt4ArrayPtr(T_IPC_MSG msg, T_INT4 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendInt8ArrayPtr(T_IPC_MSG msg, T_INT8 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendReal4ArrayPtr(T_IPC_MSG msg, T_REAL4 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendReal8ArrayPtr(T_IPC_MSG msg, T_REAL8 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendReal16ArrayPtr(T_IPC_MSG msg, T_REAL16 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendStrArrayPtr(T_IPC_MSG msg, T_STR *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);
T_BOOL TipcMsgAppendMsgArrayPtr(T_IPC_MSG msg, T_IPC_MSG *array, T_INT4 count, T_IPC_MSG_FIELD *field_return);

/* Sets a field's length: characters without the NUL for str, elements for the arrays, bytes
 * for binary.  Error 15 for a msg field. */
T_BOOL TipcMsgFieldSetSize(T_IPC_MSG_FIELD field, T_INT4 count);

/* Appends fields and sets header properties from a list of (tag, value or values) ended by the
 * tag 0.  Tags 1 to 18 append the field type's value (arrays and binary take the pointer, then
 * the count), 23 to 30 set delivery_mode, dest, priority, sender, type (a T_IPC_MT), user_prop,
 * dest_server (copied) and scope, T_IPC_MSG_TAG_LB_MODE and T_IPC_MSG_TAG_HEADER_STR_ENCODE set
 * those; any other tag fails with error 509.  The first failure ends the list; what came
 * before it stays in the message. */
T_BOOL TipcMsgWrite(T_IPC_MSG msg, ...);
T_BOOL TipcMsgWriteVa(T_IPC_MSG msg, va_list args);

T_EXTERN_C_END

#endif
