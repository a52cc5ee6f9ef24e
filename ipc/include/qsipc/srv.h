/* The server session: the process's one connection to the message server.  Its calls need no
 * connection argument.  The first call that needs the server connects to it (when the option
 * server_auto_connect is TRUE), searching the option server_names.
 *
 * The session is in one of three states: none, warm (a connection record without a link, which
 * keeps the callbacks, the queue and the settings and buffers what is sent while no server is
 * reachable) or full (connected).  Callbacks, queued messages and settings registered on the
 * session's connection survive every change between warm and full and are lost at none, and so
 * are the subscriptions.
 *
 * While a session exists the options unique_subject and default_subject_prefix are read-only,
 * and project too while it is full.
 *
 * Timeouts are seconds: -1.0 waits for ever, 0.0 does not wait, a positive value waits at most
 * that long; other negative values fail with error 4.  TipcSrvMainLoop also takes -2.0 (only
 * what is queued already, nothing is read). */
#ifndef QSIPC_SRV_H
#define QSIPC_SRV_H

#include "qsipc/connio.h"

T_EXTERN_C_BEGIN

typedef enum {
  T_IPC_SRV_CONN_NONE = 0,
  T_IPC_SRV_CONN_WARM = 1,
  T_IPC_SRV_CONN_FULL = 2
} T_IPC_SRV_CONN_STATUS;

/* What a server_stop_call asks the server to stop. */
typedef enum {
  T_IPC_SRV_STOP = 1,         /* this server */
  T_IPC_SRV_STOP_ALL = 2,     /* all servers and their clients */
  T_IPC_SRV_STOP_CLIENTS = 3, /* this server and its clients */
  T_IPC_SRV_STOP_SERVERS = 4  /* all servers */
} T_IPC_SRV_STOP_TYPE;

/* What the server does with a client's guaranteed messages when it leaves (the option
 * server_disconnect_mode holds the name). */
typedef enum {
  T_IPC_SRV_DISCONNECT_GMD_FAILURE = 0,
  T_IPC_SRV_DISCONNECT_WARM = 1,
  T_IPC_SRV_DISCONNECT_GMD_SUCCESS = 2
} T_IPC_SRV_DISCONNECT_MODE;

/* Callback types of the session, created on their first registration; callbacks live on the
 * global list only and are called as fn(connection, data, arg), the connection being the new
 * one for srv_create and NULL for srv_destroy. */
#define T_CB_TYPE_SRV_CREATE (-230)
#define T_CB_TYPE_SRV_DESTROY (-231)

typedef struct T_IPC_SRV_CREATE_CB_DATA_STRUCT {
  T_CB cb;
  T_IPC_SRV_CONN_STATUS old_conn_status;
  T_IPC_SRV_CONN_STATUS new_conn_status;
} T_IPC_SRV_CREATE_CB_DATA_STRUCT, *T_IPC_SRV_CREATE_CB_DATA;

typedef struct T_IPC_SRV_DESTROY_CB_DATA_STRUCT {
  T_CB cb;
  T_IPC_SRV_CONN_STATUS old_conn_status;
  T_IPC_SRV_CONN_STATUS new_conn_status;
} T_IPC_SRV_DESTROY_CB_DATA_STRUCT, *T_IPC_SRV_DESTROY_CB_DATA;

/* One entry of the subscription table: the subject and whether this process takes part in
 * load balancing for it. */
struct IpcSrvSubscription {
  T_STR name;
  T_INT4 lb;
};
typedef struct IpcSrvSubscription T_IPC_SRV_SUBJECT_STRUCT, *T_IPC_SRV_SUBJECT;

typedef T_PTR (*T_IPC_SRV_SUBJECT_TRAV_FUNC)(T_STR name, T_IPC_SRV_SUBJECT subject, T_PTR arg);
typedef T_PTR (*T_IPC_SRV_STD_SUBJECT_TRAV_FUNC)(T_STR name, T_STR same_name, T_PTR arg);

/* ---- states, creation and destruction ---- */

/* Status 1: a warm session (error 503 when a session exists).  Status 2: a full one (503 when
 * full), reconnecting a warm session or searching for a server; a failed reconnection leaves
 * the session warm.  Other status: error 7. */
T_BOOL TipcSrvCreate(T_IPC_SRV_CONN_STATUS status);
/* 0: TipcSrvDestroyNone(FALSE); 1: TipcSrvDestroyWarm(); other: error 7. */
T_BOOL TipcSrvDestroy(T_IPC_SRV_CONN_STATUS status);
/* Turns the full session warm, telling the server the client leaves; error 502 without one. */
T_BOOL TipcSrvDestroyWarm(void);
/* Destroys the session whatever its status (error 502 without one; no_disconnect not 0 or 1:
 * error 7).  A full session first tells the server it leaves unless no_disconnect is TRUE. */
T_BOOL TipcSrvDestroyNone(T_BOOL no_disconnect);
T_BOOL TipcSrvSetConnStatus(T_IPC_SRV_CONN_STATUS status);
T_BOOL TipcSrvGetConnStatus(T_IPC_SRV_CONN_STATUS *status_return);
/* The full connection or the warm record, NULL with error 502; they never connect. */
T_IPC_CONN TipcSrvGetConn(void);
T_IPC_CONN TipcSrvGetWarmConn(void);
/* The connection a call should use, connecting when the rule allows it (the warm record is
 * accepted).  On success the session lock is held for reading: release it with TipcSrvUnlock.
 * On failure (error 502) nothing is held. */
T_BOOL TipcSrvGetConnAutoConnectInternal(T_IPC_CONN *conn_return);

T_CB TipcSrvCreateCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvCreateCbLookup(T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvDestroyCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvDestroyCbLookup(T_CB_FUNC fn, T_PTR arg);

/* Thread support: TipcInitThreads calls TipcSrvInitThreadSafe.  TipcSrvLock takes the session
 * lock for writing, so that several session calls act as one step; TipcSrvUnlock releases it.
 * Without thread support both do nothing. */
T_BOOL TipcSrvInitThreadSafe(void);
T_BOOL TipcSrvLock(void);
T_BOOL TipcSrvUnlock(void);

/* Forks the process.  In the child a full session is destroyed without telling the server (the
 * parent's connection stays), a warm one stays with its subscriptions but without the messages
 * the parent sent into it (the parent delivers those), and unique_subject becomes the given
 * subject or, when it is NULL, the default one of the child, which the warm session then
 * subscribes to in place of the parent's.  The parent gets the child's process id, the
 * child 0; -1 when the fork failed, or with error 15 once thread support is on. */
T_INT4 TipcSrvFork(T_CONST_STR unique_subject);

/* The session's own callbacks, registered on its connection; each forwards to the function of
 * the same name with the suffix 2.  The error callback turns a session whose connection failed
 * during a session call warm and reconnects at once; the change callback copies a changed
 * timeout option into the connection (its argument names the timeout kind). */
void TipcCbSrvError(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbSrvError2(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbSrvChangeTimeout(T_PTR option, T_CB_DATA data, T_PTR arg);
void TipcCbSrvChangeTimeout2(T_PTR option, T_CB_DATA data, T_PTR arg);
/* Process callbacks of the session's connection.  control: runs the message's one string field
 * as a command line of a control message (enable_control_msgs decides which commands); only
 * when the sender is "_server" or a sender that the option trusted_control_senders names (none
 * by default) may it run more than echo.  gmd_failure: asks the server to forget the failed
 * message (gmd_delete with its sequence number).  gmd_nack: from "_server" only, turns the
 * spooled message into a gmd_failure message for the application (TipcConnGmdFailure); one
 * from any other sender is reported and changes nothing.  Malformed messages are reported. */
void TipcCbSrvProcessControl(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbSrvProcessControl2(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbSrvProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbSrvProcessGmdFailure2(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbSrvProcessGmdNack(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbSrvProcessGmdNack2(T_PTR conn, T_CB_DATA data, T_PTR arg);

/* ---- sending, reading and the main loop ----
 *
 * Full only (error 502 without a full session): TipcSrvFlush, TipcSrvKeepAlive,
 * TipcSrvMsgSendRpc.  Full or warm (the warm record is used; 502 only without a session): the
 * sends, TipcSrvMsgInsert, TipcSrvMsgProcess, TipcSrvMainLoop.  Reading (TipcSrvRead,
 * TipcSrvCheck, TipcSrvMsgNext, TipcSrvMsgSearch, TipcSrvMsgSearchType): with only a warm
 * session, messages queued on it are served by the calls that take messages; otherwise the call
 * sleeps for its timeout (1 second for -1.0) and fails with 502. */

/* Sends with the sender set to the unique subject and, for a destination that does not begin
 * with "/", the default subject prefix added, both for this send only.  With check_msg_send
 * TRUE and the option server_msg_send FALSE nothing is sent (TRUE).  Errors 3 (NULL message or
 * no destination), 507, 7, 502; 522 for a load-balanced message to a server of protocol 66 or
 * older and for gmd_init_call to one older than 69; 15 for fifo load balancing with
 * best-effort delivery. */
T_BOOL TipcSrvMsgSend(T_IPC_MSG msg, T_BOOL check_msg_send);
/* Builds a message of type mt for dest from a field list ended by 0 and sends it. */
T_BOOL TipcSrvMsgWrite(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, ...);
T_BOOL TipcSrvMsgWriteVa(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, va_list args);
T_IPC_MSG TipcSrvMsgSendRpc(T_IPC_MSG msg, T_REAL8 timeout);
/* Full only.  Asks the server to stop (server_stop_call with the stop type, 1 to 4, else error
 * 7) and waits for its answer, printing "Sending QSserver stop message." before and "Message
 * from QSserver: <text>" after; the server's going away meanwhile starts no recovery of the
 * session.  FALSE, after the warning "Could not send message to QSserver.", when no answer
 * came. */
T_BOOL TipcSrvStop(T_INT4 stop_type);
T_BOOL TipcSrvFlush(void);
T_BOOL TipcSrvRead(T_REAL8 timeout);
T_BOOL TipcSrvCheck(T_IO_CHECK_MODE check_mode, T_REAL8 timeout);
T_IPC_MSG TipcSrvMsgNext(T_REAL8 timeout);
T_IPC_MSG TipcSrvMsgSearch(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg);
T_IPC_MSG TipcSrvMsgSearchType(T_REAL8 timeout, T_IPC_MT mt);
T_BOOL TipcSrvMsgInsert(T_IPC_MSG msg, T_INT4 position);
T_BOOL TipcSrvMsgProcess(T_IPC_MSG msg);
T_BOOL TipcSrvKeepAlive(void);
/* -2.0: processes what is queued, never reads (TRUE).  0.0: processes what is queued, reads
 * once without waiting and processes that too (TRUE).  -1.0: processes messages until reading
 * fails.  t > 0: processes messages for t seconds and returns TRUE with error 9.  After -1.0 and
 * t the result is TRUE when the error number is 9 or 25, FALSE otherwise. */
T_BOOL TipcSrvMainLoop(T_REAL8 timeout);

/* ---- subscriptions, standard subjects and retrieval ----
 *
 * Subscribing needs a session (warm or full, connecting when the rule allows; else 502).  The
 * subject is completed with the default subject prefix.  Errors: 7 for a subject whose last
 * component is _server, and for unsubscribing the unique subject; 11 when the table already
 * says what is asked.  A full session tells the server at once; a warm one in its next
 * connection. */
T_BOOL TipcSrvSubjectSetSubscribe(T_CONST_STR subject, T_BOOL subscribe);
T_BOOL TipcSrvSubjectSetSubscribeLb(T_CONST_STR subject, T_BOOL subscribe, T_BOOL lb);
T_BOOL TipcSrvSubjectGetSubscribe(T_CONST_STR subject, T_BOOL *subscribed_return);
T_BOOL TipcSrvSubjectGetSubscribeLb(T_CONST_STR subject, T_BOOL *subscribed_return, T_BOOL *lb_return);
/* The first non-NULL result of fn over the table, or NULL with error 18 after the last entry. */
T_PTR TipcSrvSubjectTraverseSubscribe(T_IPC_SRV_SUBJECT_TRAV_FUNC fn, T_PTR arg);
/* A new array (freed by the caller with T_FREE, not the entries) of the entries by name. */
T_IPC_SRV_SUBJECT *TipcSrvSubjectSortSubscribe(T_INT4 *count_return);
/* The standard subjects, each with the default prefix: _time (only with include_time), the
 * names of the option subjects, _<node>, _all and _<process type without a leading "qs">. */
T_PTR TipcSrvStdSubjectTraverse(T_BOOL include_time, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC fn, T_PTR arg);
T_BOOL TipcSrvStdSubjectSetSubscribe(T_BOOL include_time, T_BOOL subscribe);
T_BOOL TipcSrvStdSubjectRetrieve(T_BOOL include_time);
/* Asks the processes that serve current values for those of the subject (subject_retrieve to
 * _daq); the result is that of the send. */
T_BOOL TipcSrvSubjectRetrieve(T_CONST_STR subject);
/* Sets up guaranteed delivery or load balancing of the subject at the server (gmd_init_call). */
T_BOOL TipcSrvSubjectGmdInit(T_CONST_STR subject);
T_BOOL TipcSrvSubjectLbInit(T_CONST_STR subject);

/* ---- callbacks, accessors and settings of the session's connection ----
 *
 * Each applies the automatic connection rule and forwards to the connection call of the same
 * name (TipcSrvXxx -> TipcConnXxx).  Callbacks live on the session's connection record: they
 * survive changes between full and warm and are lost at none; a NULL function is error 3.
 * A NULL result pointer is error 3, a mode other than TRUE or FALSE or a timeout kind outside
 * 0..3 error 7.  Full only (502 with only a warm session): socket, Xt source, block mode and
 * the server's identity from the handshake.  The others answer from the warm record too. */
T_CB TipcSrvErrorCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvErrorCbLookup(T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvReadCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvReadCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvWriteCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvWriteCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvProcessCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvProcessCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvDefaultCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvDefaultCbLookup(T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvQueueCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcSrvQueueCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);

T_BOOL TipcSrvGetSocket(T_INT4 *socket_return);
T_BOOL TipcSrvSetSocket(T_INT4 socket);
T_BOOL TipcSrvGetXtSource(T_INT4 *source_return);
T_BOOL TipcSrvGetBlockMode(T_BOOL *mode_return);
T_BOOL TipcSrvSetBlockMode(T_BOOL mode);
T_BOOL TipcSrvGetUniqueSubject(T_STR *subject_return);
T_BOOL TipcSrvGetNode(T_STR *node_return);
T_BOOL TipcSrvGetUser(T_STR *user_return);
T_BOOL TipcSrvGetPid(T_INT4 *pid_return);
T_BOOL TipcSrvGetArch(T_STR *arch_return);

T_BOOL TipcSrvGetName(T_STR *name_return);
T_BOOL TipcSrvSetName(T_CONST_STR name);
T_BOOL TipcSrvGetNumQueued(T_INT4 *count_return);
T_BOOL TipcSrvGetTimeout(T_IPC_TIMEOUT kind, T_REAL8 *value_return);
T_BOOL TipcSrvGetKeepAliveBlockMode(T_BOOL *mode_return);
T_BOOL TipcSrvSetKeepAliveBlockMode(T_BOOL mode);
T_BOOL TipcSrvGetAutoFlushSize(T_INT4 *size_return);
T_BOOL TipcSrvGetGmdBaseName(T_STR *name_return);
T_BOOL TipcSrvSetGmdBaseName(T_CONST_STR name);
T_BOOL TipcSrvGetGmdMaxSize(T_INT4 *size_return);
T_BOOL TipcSrvSetGmdMaxSize(T_INT4 size);
T_BOOL TipcSrvGetGmdNumPending(T_INT4 *count_return);
T_BOOL TipcSrvGetIntFormat(T_INT4 *format_return);
T_BOOL TipcSrvGetRealFormat(T_INT4 *format_return);
T_BOOL TipcSrvGetWriteSize(T_INT4 *size_return);
T_BOOL TipcSrvPrint(T_OUT_FUNC fn);

/* Set the option of the timeout kind (server_read_timeout, server_write_timeout,
 * server_keep_alive_timeout, server_delivery_timeout) or server_auto_flush_size, whose change
 * brings the value into the session's connection; a full connection blocks while its read or
 * write timeout is 0.0.  Kind outside 0..3: 7; a negative value: 4; no session: 502. */
T_BOOL TipcSrvSetTimeout(T_IPC_TIMEOUT kind, T_REAL8 value);
T_BOOL TipcSrvSetAutoFlushSize(T_INT4 size);

/* The names gmd_failure, warm and gmd_success (compared without regard to case); 7 for an
 * unknown mode or name, 3 for NULL. */
T_BOOL TipcSrvDisconnectModeToStr(T_IPC_SRV_DISCONNECT_MODE mode, T_STR *name_return);
T_BOOL TipcStrToSrvDisconnectMode(T_CONST_STR name, T_IPC_SRV_DISCONNECT_MODE *mode_return);

/* ---- guaranteed delivery on the session's connection ----
 *
 * Messages must be valid (507) and carry a sequence number (7).  TipcSrvGmdFileDelete never
 * connects: 517 while the session's connection has its files open, else it deletes the
 * highest-sequence-number file and then the spool files of the base name qsserver.
 * TipcSrvGmdMsgServerDelete sends gmd_delete, TipcSrvGmdMsgStatus gmd_status_call (whose answer
 * arrives as an ordinary message), both with the message's sequence number to _server. */
T_BOOL TipcSrvGmdFileCreate(void);
T_BOOL TipcSrvGmdFileDelete(void);
T_BOOL TipcSrvGmdResend(void);
T_BOOL TipcSrvGmdMsgResend(T_IPC_MSG msg);
T_BOOL TipcSrvGmdMsgDelete(T_IPC_MSG msg);
T_BOOL TipcSrvGmdMsgServerDelete(T_IPC_MSG msg);
T_BOOL TipcSrvGmdMsgStatus(T_IPC_MSG msg);

/* ---- commands ----
 *
 * Registers connect [warm], disconnect [full], subscribe [-option...] [subject...], unsubscribe
 * and retrieve in the command language, in this order; FALSE at the first that fails. */
T_BOOL TipcInitCommands(void);

T_EXTERN_C_END

#endif
