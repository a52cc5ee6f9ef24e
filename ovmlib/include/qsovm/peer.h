/* Peer connections negotiated through the server.  The client resolves the other process by a
 * mask and sends it a client_protocols request; the accepting process picks the first protocol
 * of its default_protocols that both support (tcp or local), opens a listening connection of
 * that protocol on the first request, answers with a protocol_reply saying where to connect and
 * accepts the client there.  A process that does not accept answers protocol 0. */
#ifndef QSOVM_PEER_H
#define QSOVM_PEER_H

#include "qsipc.h"

T_EXTERN_C_BEGIN

#define T_OVM_PROTO_TCP 1
#define T_OVM_PROTO_SNA 2
#define T_OVM_PROTO_LOCAL 4
#define T_OVM_PROTO_DECNET 8
#define T_OVM_PROTO_ITCP 16

#define T_OVM_SERVER_SLOTS 5

/* Called with every connection accepted (NULL when a request ended without one). */
typedef void (*T_OVM_ACCEPT_FUNC)(T_IPC_CONN conn);

/* The accept record: listening connections (slot 0 local, slot 1 tcp), their protocols, the
 * node name sent in tcp answers, the bound tcp port, the local socket name, the request
 * callback, the accept function and the request being answered. */
typedef struct T_OVM_CONN_SERVER_STRUCT {
  T_IPC_CONN conns[T_OVM_SERVER_SLOTS];
  T_INT4 protocols[T_OVM_SERVER_SLOTS];
  T_STR host_name;
  T_INT4 port;
  T_STR file_name;
  T_CB callback;
  T_OVM_ACCEPT_FUNC accept_func;
  T_IPC_MSG pending;
} T_OVM_CONN_SERVER_STRUCT, *T_OVM_CONN_SERVER;

/* 5: tcp and local. */
T_INT4 TovGetSupportedProtocols(void);
T_OVM_CONN_SERVER TovConnCreateServer(T_OVM_ACCEPT_FUNC accept_func);
T_BOOL TovConnDestroyServer(T_OVM_CONN_SERVER record);
/* Answers one request (the pending one, else the first queued) and accepts the client. */
T_IPC_CONN TovConnAccept(T_OVM_CONN_SERVER record);
T_IPC_CONN TovConnCreateClient(T_CONST_STR mask);
T_BOOL TovConnDestroyClient(T_IPC_CONN conn);

T_EXTERN_C_END

#endif
