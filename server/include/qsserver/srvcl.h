/* Clients of the server: the record of each process connected directly to this server, its
 * callbacks and lookups. */
#ifndef QSSERVER_SRVCL_H
#define QSSERVER_SRVCL_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

typedef T_PTR (*T_SRV_CLIENT_TRAV_FUNC)(T_STR name, T_SRV_CLIENT client, T_PTR arg);

/* With a project, its client of that name; with NULL, the first directly connected client of
 * that name.  Names compare without regard to case; none: error 8. */
T_SRV_CLIENT TsrvClientLookup(T_SRV_PROJECT project, T_CONST_STR name);
/* func(name, client, arg) for every client in creation order until one returns non-NULL;
 * NULL with error 18 after the last. */
T_PTR TsrvClientTraverse(T_SRV_CLIENT_TRAV_FUNC func, T_PTR arg);

T_BOOL TsrvClientGetName(T_SRV_CLIENT client, T_STR *name_return);
T_BOOL TsrvClientGetConn(T_SRV_CLIENT client, T_IPC_CONN *conn_return);
T_BOOL TsrvClientGetProject(T_SRV_CLIENT client, T_SRV_PROJECT *project_return);
T_BOOL TsrvClientGetDisconnectMode(T_SRV_CLIENT client, T_INT4 *mode_return);
/* Error 7 for a mode outside 0 (gmd_failure) to 2 (gmd_success). */
T_BOOL TsrvClientSetDisconnectMode(T_SRV_CLIENT client, T_INT4 mode);

/* srv_client_create callbacks (global only), run once a new client is in its project with its
 * handlers registered, before its first subjects are subscribed. */
T_CB TsrvClientCreateCbCreate(T_CB_FUNC func, T_PTR arg);
T_CB TsrvClientCreateCbLookup(T_CB_FUNC func, T_PTR arg);
/* srv_client_destroy callbacks of one client, or with NULL of every client. */
T_CB TsrvClientDestroyCbCreate(T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg);
T_CB TsrvClientDestroyCbLookup(T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg);
/* srv_client_recv callbacks of one client of the project, or with a NULL client of every client
 * of the project; error 7 for a client of another project. */
T_CB TsrvClientSubscribeCbCreate(T_SRV_PROJECT project, T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg);
T_CB TsrvClientSubscribeCbLookup(T_SRV_PROJECT project, T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg);
void srvClientCreateCbCall(T_SRV_CLIENT client);
void srvClientDestroyCbCall(T_SRV_CLIENT client);
/* Runs the srv_client_recv callbacks: the client starts (1) or stops (0) receiving a subject. */
void TsrvClientSubscribeCbCall(T_SRV_CLIENT client, T_SRV_SUBJECT subject, T_BOOL recv_flag);

/* ---- the connection side of a client ---- */

/* A new client on an accepted connection whose first queued message is its connect_call: the
 * record joins TsrvDirectClientTable, answers the connect_call, joins its project, gets the
 * handlers of a client connection and subscribes its first subjects.  NULL (the record and the
 * connection destroyed) when the connect_call is bad or refused. */
T_SRV_CLIENT TsrvClientCreateDirect(T_IPC_CONN conn);
/* The check of a connecting client's name before it is accepted: a name that this server or a
 * server it knows holds is refused, a client of the same name, node, user and process id that
 * connects again replaces the old one, another one of that name is refused; otherwise the
 * client is accepted (TsrvClientCreateDirect). */
void TsrvServerClientCheckUnique(T_IPC_CONN conn);
/* Sends connect_result {status, the text cut at 255 characters, default_subject_prefix} in the
 * form the peer's protocol version reads, and flushes it. */
T_BOOL TsrvClientReplyConnect(T_IPC_CONN conn, T_BOOL status, T_CONST_STR format, ...)
    __attribute__((format(printf, 3, 4)));
/* Reads and answers the client's connect_call; the message, positioned after its fourth field,
 * or NULL. */
T_IPC_MSG srvClientReadConnect(T_SRV_CLIENT client);
/* Registers the handlers of a client connection, in their fixed order. */
T_BOOL srvClientCreateAllCb(T_SRV_CLIENT client);
/* Ends a warm client of the new client's name. */
void srvClientCreateCheckWacl(T_SRV_CLIENT client);

/* Session callbacks of a client connection: readable (the read loop), writable (nothing: the
 * end of the pass flushes again). */
void TsrvClientReadDf(T_PTR conn, T_IPC_SESSION_DISPATCH_DATA data, T_PTR client);
void TsrvClientWriteDf(T_PTR conn, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg);
/* Reads and processes what the client sent; a failed read destroys the client. */
void TsrvClientRead(T_SRV_CLIENT client);

/* Queues a message to the client (the caller keeps it).  Error 7 for a client marked for
 * destruction; a message that would take the client past client_max_buffer is not sent and the
 * client is marked for destruction. */
T_BOOL TsrvClientMsgSend(T_SRV_CLIENT client, T_IPC_MSG msg);
T_BOOL TsrvClientSendGmdAck(T_SRV_CLIENT client, T_INT4 seq_num);
T_BOOL TsrvClientSendGmdNack(T_SRV_CLIENT client, T_INT4 seq_num, T_CONST_STR failed_proc_name, T_INT4 err_num);
/* Writes what waits for the client; a flush that would block waits for write readiness in the
 * session, any other failure destroys the client.  Error 7 for a client marked for destruction. */
T_BOOL TsrvClientFlush(T_SRV_CLIENT client);
/* Destroys the client, or while callbacks run on it (busy) marks it for destruction at the end
 * of the read loop or of the pass. */
T_BOOL TsrvClientDestroy(T_SRV_CLIENT client);
T_BOOL TsrvClientPrint(T_SRV_CLIENT client, T_OUT_FUNC out);
/* Orders poll numbers: -1 when key1 is smaller (unsigned), else 1. */
int srvClientSortInt4(T_PTR key1, T_PTR key2);

/* Handlers of client requests, registered on every client connection with the client record as
 * argument (process callbacks: conn, T_IPC_CONN_MSG_CB_DATA, client). */
void TsrvCbClientSubjectSetSubscribe(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientRouteMsg(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdAck(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdDelete(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdStatusCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdInitCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientControl(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientServerStopCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientDisconnect(T_PTR conn, T_CB_DATA data, T_PTR client);

/* Frees a monitoring poll record (a destroy function of mon_polls: key, poll, argument). */
T_PTR TsrvClientMonPollDestroy(T_PTR key, T_PTR poll, T_PTR arg);

T_EXTERN_C_END

#endif
