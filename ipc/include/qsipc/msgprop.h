/* The header properties of a message: type, priority, addresses, delivery and load-balancing
 * modes, sequence numbers, user property, formats, the read position, the field count and the
 * pending acknowledgement.
 *
 * Checks, in this order unless a comment says otherwise: a NULL message fails with error 3, an
 * invalid one with 507, a setter on a read-only message with 28, a getter with a NULL result
 * pointer with 3, then the value checks.  A failing call changes nothing.  Getters hand out the
 * message's own storage, valid until the property changes or the message is destroyed.
 * Setting a list frees the list it replaces, with its strings. */
#ifndef QSIPC_MSGPROP_H
#define QSIPC_MSGPROP_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* Error 8 when no type of the message's number is registered. */
T_BOOL TipcMsgGetType(T_IPC_MSG msg, T_IPC_MT *mt_return);
T_BOOL TipcMsgGetTypeNum(T_IPC_MSG msg, T_INT4 *num_return);
/* Stores the type's number only; the type's header defaults are not copied again. */
T_BOOL TipcMsgSetType(T_IPC_MSG msg, T_IPC_MT mt);
T_BOOL TipcMsgGetPriority(T_IPC_MSG msg, T_INT2 *priority_return);
T_BOOL TipcMsgSetPriority(T_IPC_MSG msg, T_INT2 priority);

/* The three address strings: the setters keep a copy (error 3 for NULL, 7 for ""). */
T_BOOL TipcMsgGetSender(T_IPC_MSG msg, T_STR *sender_return);
T_BOOL TipcMsgSetSender(T_IPC_MSG msg, T_CONST_STR sender);
T_BOOL TipcMsgGetSenderServer(T_IPC_MSG msg, T_STR *sender_server_return);
T_BOOL TipcMsgSetSenderServer(T_IPC_MSG msg, T_CONST_STR sender_server);
T_BOOL TipcMsgGetDest(T_IPC_MSG msg, T_STR *dest_return);
T_BOOL TipcMsgSetDest(T_IPC_MSG msg, T_CONST_STR dest);

T_BOOL TipcMsgGetDestClientList(T_IPC_MSG msg, T_STR **list_return, T_INT4 *count_return);
/* The message takes the array (from T_MALLOC) and its strings as its own; count 0 empties the
 * list (error 4 below 0, 3 for a NULL array with a count above 0). */
T_BOOL TipcMsgSetDestClientList(T_IPC_MSG msg, T_STR *list, T_INT4 count);
/* Appends the message's destination server names to the pointer array; they stay the
 * message's. */
T_BOOL TipcMsgGetDestServerList(T_IPC_MSG msg, T_PTR_ARY names);
/* copy T_TRUE keeps copies of the names; T_FALSE takes the caller's strings (from T_MALLOC) as
 * the message's own.  Error 7 for copy other than 0 or 1. */
T_BOOL TipcMsgSetDestServerList(T_IPC_MSG msg, T_PTR_ARY names, T_BOOL copy);
T_BOOL TipcMsgSetDestServer(T_IPC_MSG msg, T_STR name, T_BOOL copy);
T_BOOL TipcMsgGetScopeList(T_IPC_MSG msg, T_STR **list_return, T_INT4 *count_return);
T_BOOL TipcMsgSetScopeList(T_IPC_MSG msg, T_STR *list, T_INT4 count);
/* A list of one copy of the scope. */
T_BOOL TipcMsgSetScope(T_IPC_MSG msg, T_CONST_STR scope);

T_BOOL TipcMsgGetReadOnly(T_IPC_MSG msg, T_BOOL *read_only_return);
T_BOOL TipcMsgGetIntFormat(T_IPC_MSG msg, T_INT4 *int_format_return);
T_BOOL TipcMsgGetRealFormat(T_IPC_MSG msg, T_INT4 *real_format_return);
T_BOOL TipcMsgGetCharFormat(T_IPC_MSG msg, T_INT2 *char_format_return);
/* Also on a read-only message; any value. */
T_BOOL TipcMsgSetCharFormat(T_IPC_MSG msg, T_INT2 char_format);

/* The index of the next field to read; error 508 (and 0) when none is left. */
T_BOOL TipcMsgGetCurrent(T_IPC_MSG msg, T_INT4 *index_return);
/* Index 0 to the field count - 1 (error 7 otherwise); also on a read-only message. */
T_BOOL TipcMsgSetCurrent(T_IPC_MSG msg, T_INT4 index);
T_BOOL TipcMsgGetNumFields(T_IPC_MSG msg, T_INT4 *num_return);
/* Drops the last fields: error 4 below 0, 5 above the present count. */
T_BOOL TipcMsgSetNumFields(T_IPC_MSG msg, T_INT4 num);

T_BOOL TipcMsgGetDeliveryMode(T_IPC_MSG msg, T_IPC_DELIVERY_MODE *mode_return);
/* Error 7 outside 0 to 2; gmd_ack and gmd_nack messages accept only best_effort (error 14). */
T_BOOL TipcMsgSetDeliveryMode(T_IPC_MSG msg, T_IPC_DELIVERY_MODE mode);
T_BOOL TipcMsgGetLbMode(T_IPC_MSG msg, T_IPC_LB_MODE *mode_return);
T_BOOL TipcMsgSetLbMode(T_IPC_MSG msg, T_IPC_LB_MODE mode);
T_BOOL TipcMsgGetHeaderStrEncode(T_IPC_MSG msg, T_BOOL *flag_return);
/* The value (0 or 1, else error 7) is checked before the message's fingerprint. */
T_BOOL TipcMsgSetHeaderStrEncode(T_IPC_MSG msg, T_BOOL flag);
T_BOOL TipcMsgGetResendMode(T_IPC_MSG msg, T_BOOL *resend_return);
T_BOOL TipcMsgSetResendMode(T_IPC_MSG msg, T_BOOL resend);
T_BOOL TipcMsgGetUserProp(T_IPC_MSG msg, T_INT4 *user_prop_return);
T_BOOL TipcMsgSetUserProp(T_IPC_MSG msg, T_INT4 user_prop);

/* The connection of the pending acknowledgement, NULL when none is pending. */
T_BOOL TipcMsgGetRecvConn(T_IPC_MSG msg, T_IPC_CONN *conn_return);
/* Replaces the pending acknowledgement by one for this connection (none for NULL). */
T_BOOL TipcMsgSetRecvConn(T_IPC_MSG msg, T_IPC_CONN conn);
T_BOOL TipcMsgGetSeqNum(T_IPC_MSG msg, T_INT4 *seq_num_return);
T_BOOL TipcMsgSetSeqNum(T_IPC_MSG msg, T_INT4 seq_num);
T_BOOL TipcMsgGetSrvSeqNum(T_IPC_MSG msg, T_INT4 *seq_num_return);
T_BOOL TipcMsgSetSrvSeqNum(T_IPC_MSG msg, T_INT4 seq_num);

/* Seconds; T_IPC_DELIVERY_TIMEOUT_UNSET when never set.  These two check only their pointer
 * arguments (error 3); the setter refuses values below 0.0 (error 4). */
T_BOOL TipcMsgGetDeliveryTimeout(T_IPC_MSG msg, T_REAL8 *timeout_return);
T_BOOL TipcMsgSetDeliveryTimeout(T_IPC_MSG msg, T_REAL8 timeout);

/* The field-descriptor area: bytes in use (16 per field), its address and its capacity. */
T_BOOL TipcMsgGetDataSize(T_IPC_MSG msg, T_INT4 *size_return);
T_BOOL TipcMsgGetDataPtr(T_IPC_MSG msg, T_PTR *data_return);
T_BOOL TipcMsgGetDataMax(T_IPC_MSG msg, T_INT4 *max_return);
/* Enlarges the capacity to the value rounded up to a power of two; error 4 below the present
 * capacity. */
T_BOOL TipcMsgSetDataMax(T_IPC_MSG msg, T_INT4 max);

T_EXTERN_C_END

#endif
