/* Listening connections of the server, the answers to discovery requests and the traffic
 * counters of client and server connections.
 *
 * Every link of conn_names gets a listening connection (a udp_broadcast link the discovery
 * socket instead).  A connection accepted on one is handed to client or server handling by its
 * first message.  The handshake and the wait for that first message never hold up the
 * dispatcher: the new connection waits in the session like any other, within the handshake's
 * `_conn_init_timeout` and then `client_connect_timeout`, and is dropped when either runs out. */
#ifndef QSSERVER_SRVCONN_H
#define QSSERVER_SRVCONN_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* Session priorities of the server's objects: the dispatcher calls ready objects in
 * descending priority. */
#define T_SRV_PRIORITY_BCAST 400
#define T_SRV_PRIORITY_SERVER 300
#define T_SRV_PRIORITY_CLIENT 200
#define T_SRV_PRIORITY_LISTEN 100

/* The protocol version of discovery requests and answers. */
#define T_SRV_BCAST_PROTOCOL_VERSION 46

/* Traffic of every client and server connection together. */
extern T_IPC_MSG_TRAFFIC_STRUCT TsrvMsgTraffic;
/* Restarts of listening connections in this process, never reset. */
extern T_INT4 srvNumRestarts;

/* Creates the listening connections of conn_names and the discovery socket; exits with 2 when a
 * listening address is in use already. */
void TsrvConnInit(void);
/* One expansion of a name of conn_names (a link-name traversal function): skipped when it is
 * listened on already, the discovery socket for a udp_broadcast link, else a listening
 * connection; exits with 2 when the address is in use.  Always asks for the next expansion. */
T_PTR srvConnInitTf(T_IPC_LINK_DRIVER driver, T_IPC_LINK_EXPAND_DATA data, T_PTR arg);
/* The discovery socket of a full udp_broadcast link name of this node. */
void srvSocketBcastInit(T_CONST_STR full_name);
T_SRV_CONN TsrvConnCreate(T_CONST_STR full_name, T_CONST_STR short_name, T_IPC_CONN conn);
T_BOOL TsrvConnDestroy(T_SRV_CONN sconn);
/* By link name (without regard to case, or the same endpoint); error 8 when none. */
T_SRV_CONN TsrvConnLookup(T_CONST_STR name);
T_SRV_CONN TsrvConnLookupByShortName(T_CONST_STR name);
/* The session callback of a listening connection. */
void TsrvConnReadDf(T_PTR conn, T_IPC_SESSION_DISPATCH_DATA data, T_PTR sconn);
/* Accepts what the listening connection offers (at most `_conn_max_accepts`, at least one, per
 * event); each new connection waits in the session for its handshake and first message.  FALSE
 * when accepting failed other than by would-block. */
T_BOOL TsrvConnAcceptAll(T_SRV_CONN sconn);
/* One accept: the new connection, its handshake started, or NULL (error 25: nobody waiting). */
T_IPC_CONN TsrvConnAccept(T_SRV_CONN sconn);
/* Switches off the connection's own guaranteed-delivery handling, which the server replaces. */
T_BOOL TsrvConnDisableUnusedFeatures(T_IPC_CONN conn);
/* Replaces a listening connection whose accept failed, up to conn_max_restarts per process. */
T_BOOL TsrvConnRestart(T_SRV_CONN sconn);
T_BOOL TsrvConnPrint(T_SRV_CONN sconn, T_OUT_FUNC out);

/* The discovery socket: its session callback and the answers to what it has received. */
void TsrvSocketBcastReadDf(T_PTR source, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg);
T_BOOL TsrvSocketBcastRead(void);

/* Connection callbacks counting messages and bytes sent (encode) and received (read). */
void TsrvCbConnMsgTrafficEncode(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbConnMsgTrafficRead(T_PTR conn, T_CB_DATA data, T_PTR arg);

T_EXTERN_C_END

#endif
