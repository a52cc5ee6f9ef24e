/* The message: creation from a type, copies, reference counts, destruction onto the
 * process-wide free list, and the acknowledgement of a received guaranteed message.
 *
 * Every call checks its message first: NULL gives error 3, a message whose fingerprint is not
 * T_MSG_FINGERPRINT (such as one already destroyed) error 507, and a change to a read-only
 * message (a nested copy held by another message, or one unpacked in place) error 28.
 *
 * Whoever creates a message, or adds a reference to it, destroys it once.  Destroyed records
 * keep their buffers and are handed out again, newest first, by the next message made. */
#ifndef QSIPC_MSG_H
#define QSIPC_MSG_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

T_IPC_MSG TipcMsgCreate(T_IPC_MT mt);
/* A deep copy with one reference; it keeps the source's read position. */
T_IPC_MSG TipcMsgClone(T_IPC_MSG msg);
/* Drops one reference (the first drop also sends a pending acknowledgement); the last one puts
 * the record on the free list. */
T_BOOL TipcMsgDestroy(T_IPC_MSG msg);
T_BOOL TipcMsgGetRefCount(T_IPC_MSG msg, T_INT2 *count_return);
T_BOOL TipcMsgIncrRefCount(T_IPC_MSG msg);
/* Sends the acknowledgement of a received guaranteed message on the connection that received
 * it; error 14 when none is pending. */
T_BOOL TipcMsgAck(T_IPC_MSG msg);

/* For the library's own modules; these check nothing.
 * A fresh valid message with buffers of at least the given sizes. */
T_IPC_MSG TipcMsgAllocInternal(T_INT4 type, T_INT4 field_bytes, T_INT4 variable_bytes, T_INT4 header_ext_bytes);
/* Frees the values owned through pointers of fields first to end - 1. */
T_BOOL TipcMsgDestroyFragRangeInternal(T_IPC_MSG msg, T_INT4 first, T_INT4 end);
/* Makes room for one more descriptor and for data_bytes of variable data (values of up to 8
 * bytes go inline and need none). */
T_BOOL TipcMsgExpand(T_IPC_MSG msg, T_INT4 data_bytes);

T_EXTERN_C_END

#endif
