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

/* Frees a monitoring poll record (a destroy function of mon_polls: key, poll, argument). */
T_PTR TsrvClientMonPollDestroy(T_PTR key, T_PTR poll, T_PTR arg);

T_EXTERN_C_END

#endif
