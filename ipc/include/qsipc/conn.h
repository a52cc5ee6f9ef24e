/* The connection services that the message layer uses: sending one message on a connection
 * and the table of the highest sequence numbers received from each sender.  The connection
 * record itself (T_IPC_CONN) is opaque. */
#ifndef QSIPC_CONN_H
#define QSIPC_CONN_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* A highest-sequence-number table of received guaranteed messages. */
typedef struct T_IPC_HSN_STRUCT *T_IPC_HSN;

/* Appends the message to the connection's write buffer as one wire packet (subject numbers
 * and header encoding as the connection has agreed them with its peer) and flushes once the
 * buffer holds more than the connection's auto-flush size (never for -1).  With thread support
 * on, the connection's write mutex is held throughout.  Errors 3, 507, or those of packing and
 * flushing. */
T_BOOL TipcConnMsgSend(T_IPC_CONN conn, T_IPC_MSG msg);

/* Records the message's sequence number as the highest seen from the sender (NULL counts as
 * "_null").  A resent message whose number is not newer than the stored one changes nothing.
 * Errors 3, 507, 7 (sequence number 0, or no pending acknowledgement). */
T_BOOL TipcHsnMsgUpdate(T_IPC_HSN hsn, T_IPC_MSG msg, T_CONST_STR sender);

T_EXTERN_C_END

#endif
