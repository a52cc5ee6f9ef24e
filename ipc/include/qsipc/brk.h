/* The broker session: the process's one connection to the login and certificate broker, as the
 * server session (qsipc/srv.h) is its connection to the message server.  Every call takes the
 * same arguments and gives the same results as its TipcSrv twin, except where said below.
 *
 * Differences from the server session:
 * - the names tried are those of broker_names (logical name QSbroker: port 5103, local socket
 *   QSBROKER), a peer is started from QSBROKER_CMD or as qsbroker, and every text says QSbroker;
 *   requests go to "_broker", and no subscription may end in "/_broker";
 * - no locks are taken: the session is used by one thread at a time;
 * - the options unique_subject, default_subject_prefix and project never become read-only;
 * - creation does not subscribe the unique subject, resend guaranteed messages or install the
 *   monitoring answers; connections get the control callback but no gmd_failure or gmd_nack
 *   callbacks; the guaranteed-delivery base name is qsbroker;
 * - the connect call always carries the project, the ident, the disconnect mode and the sorted
 *   names (no load balancing); a prefix in the reply completes relative names in the table but
 *   does not set default_subject_prefix;
 * - buffered messages are resent one after the other on reconnection, a failure stopping
 *   neither the resending nor the reconnection;
 * - subscription changes are written to the warm record too, and sent on reconnection;
 * - a lost connection makes the session warm and, once the session call that met the failure
 *   has returned, logs in again with the stored login data; every error empties the
 *   certificate cache;
 * - TipcBrkSetConnStatus(1) from none creates the warm session (TRUE); status 2 logs in again
 *   (without login data: a plain connection);
 * - TipcBrkMainLoop takes -1.0 or a timeout of 0.0 or more (error 4 otherwise) and runs the
 *   connection's main loop;
 * - TipcBrkRandomizeServerNames rotates the names after "_random" by a random count from the
 *   system's cryptographic generator, and warns when fewer than two follow the marker.
 *
 * Server-session calls without a broker twin: TipcSrvInitThreadSafe, TipcSrvLock,
 * TipcSrvUnlock, the load-balancing subscription calls, TipcSrvSubjectGmdInit,
 * TipcSrvSubjectLbInit, TipcSrvGetGmdNumPending and TipcSrvFork. */
#ifndef QSIPC_BRK_H
#define QSIPC_BRK_H

#include "qsipc/srv.h"
#include "qsipc/srvlog.h"

T_EXTERN_C_BEGIN

/* The broker session's create and destroy callback types (named srv_create and srv_destroy
 * like the server session's), with the server session's callback data. */
#define T_CB_TYPE_BRK_CREATE (-240)
#define T_CB_TYPE_BRK_DESTROY (-241)

/* The broker session's table holds names only: the traversal gets each name twice. */
typedef T_PTR (*T_IPC_BRK_SUBJECT_TRAV_FUNC)(T_STR name, T_STR same_name, T_PTR arg);

T_BOOL TipcBrkCreate(T_IPC_SRV_CONN_STATUS status);
T_BOOL TipcBrkDestroy(T_IPC_SRV_CONN_STATUS status);
T_BOOL TipcBrkDestroyWarm(void);
T_BOOL TipcBrkDestroyNone(T_BOOL no_disconnect);
T_BOOL TipcBrkSetConnStatus(T_IPC_SRV_CONN_STATUS status);
T_BOOL TipcBrkGetConnStatus(T_IPC_SRV_CONN_STATUS *status_return);
T_IPC_CONN TipcBrkGetConn(void);
T_IPC_CONN TipcBrkGetWarmConn(void);
T_BOOL TipcBrkIsRunning(void);
T_BOOL TipcBrkStop(T_INT4 stop_type);
T_BOOL TipcBrkStart(T_CONST_STR node, T_CONST_STR extra_args);
/* Frees the result with TipcSrvServerNamesFree. */
T_BOOL TipcBrkRandomizeServerNames(T_OPTION_LIST_NODE names, T_OPTION_LIST_NODE *result_return);
T_BOOL TipcBrkDisconnectModeToStr(T_IPC_SRV_DISCONNECT_MODE mode, T_STR *name_return);
T_BOOL TipcStrToBrkDisconnectMode(T_CONST_STR name, T_IPC_SRV_DISCONNECT_MODE *mode_return);

T_CB TipcBrkCreateCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkCreateCbLookup(T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkDestroyCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkDestroyCbLookup(T_CB_FUNC fn, T_PTR arg);

T_BOOL TipcBrkMsgSend(T_IPC_MSG msg, T_BOOL check_msg_send);
T_BOOL TipcBrkMsgWrite(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, ...);
T_BOOL TipcBrkMsgWriteVa(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, va_list args);
T_IPC_MSG TipcBrkMsgSendRpc(T_IPC_MSG msg, T_REAL8 timeout);
T_BOOL TipcBrkFlush(void);
T_BOOL TipcBrkRead(T_REAL8 timeout);
T_BOOL TipcBrkCheck(T_IO_CHECK_MODE check_mode, T_REAL8 timeout);
T_IPC_MSG TipcBrkMsgNext(T_REAL8 timeout);
T_IPC_MSG TipcBrkMsgSearch(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg);
T_IPC_MSG TipcBrkMsgSearchType(T_REAL8 timeout, T_IPC_MT mt);
T_BOOL TipcBrkKeepAlive(void);
T_BOOL TipcBrkMsgInsert(T_IPC_MSG msg, T_INT4 position);
T_BOOL TipcBrkMsgProcess(T_IPC_MSG msg);
T_BOOL TipcBrkMainLoop(T_REAL8 timeout);

T_CB TipcBrkErrorCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkErrorCbLookup(T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkReadCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkReadCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkWriteCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkWriteCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkProcessCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkProcessCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkDefaultCbCreate(T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkDefaultCbLookup(T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkQueueCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);
T_CB TipcBrkQueueCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg);

T_BOOL TipcBrkGetSocket(T_INT4 *socket_return);
T_BOOL TipcBrkSetSocket(T_INT4 socket);
T_BOOL TipcBrkGetXtSource(T_INT4 *source_return);
T_BOOL TipcBrkGetBlockMode(T_BOOL *mode_return);
T_BOOL TipcBrkSetBlockMode(T_BOOL mode);
T_BOOL TipcBrkGetUniqueSubject(T_STR *subject_return);
T_BOOL TipcBrkGetNode(T_STR *node_return);
T_BOOL TipcBrkGetUser(T_STR *user_return);
T_BOOL TipcBrkGetPid(T_INT4 *pid_return);
T_BOOL TipcBrkGetArch(T_STR *arch_return);
T_BOOL TipcBrkGetName(T_STR *name_return);
T_BOOL TipcBrkSetName(T_CONST_STR name);
T_BOOL TipcBrkGetNumQueued(T_INT4 *count_return);
T_BOOL TipcBrkGetTimeout(T_IPC_TIMEOUT kind, T_REAL8 *value_return);
T_BOOL TipcBrkSetTimeout(T_IPC_TIMEOUT kind, T_REAL8 value);
T_BOOL TipcBrkGetKeepAliveBlockMode(T_BOOL *mode_return);
T_BOOL TipcBrkSetKeepAliveBlockMode(T_BOOL mode);
T_BOOL TipcBrkGetAutoFlushSize(T_INT4 *size_return);
T_BOOL TipcBrkSetAutoFlushSize(T_INT4 size);
T_BOOL TipcBrkGetGmdBaseName(T_STR *name_return);
T_BOOL TipcBrkSetGmdBaseName(T_CONST_STR name);
T_BOOL TipcBrkGetGmdMaxSize(T_INT4 *size_return);
T_BOOL TipcBrkSetGmdMaxSize(T_INT4 size);
T_BOOL TipcBrkGetIntFormat(T_INT4 *format_return);
T_BOOL TipcBrkGetRealFormat(T_INT4 *format_return);
T_BOOL TipcBrkGetWriteSize(T_INT4 *size_return);
T_BOOL TipcBrkPrint(T_OUT_FUNC fn);

T_BOOL TipcBrkGmdFileCreate(void);
/* Deletes the files of the base name qsbroker. */
T_BOOL TipcBrkGmdFileDelete(void);
T_BOOL TipcBrkGmdResend(void);
T_BOOL TipcBrkGmdMsgResend(T_IPC_MSG msg);
T_BOOL TipcBrkGmdMsgDelete(T_IPC_MSG msg);
T_BOOL TipcBrkGmdMsgServerDelete(T_IPC_MSG msg);
T_BOOL TipcBrkGmdMsgStatus(T_IPC_MSG msg);

/* subscribe must be TRUE or FALSE (error 7); a subject ending in "/_broker" is error 7. */
T_BOOL TipcBrkSubjectSetSubscribe(T_CONST_STR subject, T_BOOL subscribe);
T_BOOL TipcBrkSubjectGetSubscribe(T_CONST_STR subject, T_BOOL *subscribed_return);
T_PTR TipcBrkSubjectTraverseSubscribe(T_IPC_BRK_SUBJECT_TRAV_FUNC fn, T_PTR arg);
/* A new array of the names (freed by the caller with T_FREE, not the names). */
T_STR *TipcBrkSubjectSortSubscribe(T_INT4 *count_return);
T_BOOL TipcBrkSubjectRetrieve(T_CONST_STR subject);
T_PTR TipcBrkStdSubjectTraverse(T_BOOL include_time, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC fn, T_PTR arg);
T_BOOL TipcBrkStdSubjectSetSubscribe(T_BOOL include_time, T_BOOL subscribe);
T_BOOL TipcBrkStdSubjectRetrieve(T_BOOL include_time);

T_BOOL TipcBrkLogAddMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt);
T_BOOL TipcBrkLogRemoveMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt);
T_BOOL TipcBrkLogMtCreate(T_IPC_MT mt, T_PTR_ARY *list);
T_BOOL TipcBrkLogMtDestroy(T_IPC_MT mt, T_PTR_ARY *list);

/* The session's callbacks; each forwards to the function of the same name with the suffix 2.
 * The process callbacks of gmd_failure and gmd_nack are not installed by the session; a program
 * may register them (gmd_nack is taken from "_broker" only). */
void TipcCbBrkError(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbBrkError2(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbBrkChangeTimeout(T_PTR option, T_CB_DATA data, T_PTR arg);
void TipcCbBrkChangeTimeout2(T_PTR option, T_CB_DATA data, T_PTR arg);
void TipcCbBrkProcessControl(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbBrkProcessControl2(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbBrkProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbBrkProcessGmdFailure2(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbBrkProcessGmdNack(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbBrkProcessGmdNack2(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* Monitoring callbacks of the broker session's creation and destruction: they do nothing. */
void TipcCbMonBrokerCreate(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbMonBrokerDestroy(T_PTR conn, T_CB_DATA data, T_PTR arg);

T_EXTERN_C_END

#endif
