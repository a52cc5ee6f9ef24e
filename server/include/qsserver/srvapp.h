/* Projects: the namespaces of the server.  A project holds the clients, warm clients and
 * subjects of its name and exists only while something uses it: every path that takes a member
 * out calls TsrvProjectDestroy, which refuses with error 517 while the project is in use.
 * Project names compare without regard to case. */
#ifndef QSSERVER_SRVAPP_H
#define QSSERVER_SRVAPP_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

typedef T_PTR (*T_SRV_PROJECT_TRAV_FUNC)(T_STR name, T_SRV_PROJECT project, T_PTR arg);

/* A new empty project, entered in TsrvProjectTable; its srv_app_create callbacks run.  Error 3
 * for a NULL name, 6 when a project of that name (in any case) exists. */
T_SRV_PROJECT TsrvProjectCreate(T_CONST_STR name);
/* Error 517 while the project holds a client, a warm client or a subject, or a monitoring
 * reference; otherwise it leaves the table, its srv_app_destroy callbacks run and it is freed. */
T_BOOL TsrvProjectDestroy(T_SRV_PROJECT project);
T_SRV_PROJECT TsrvProjectLookup(T_CONST_STR name);
/* func(name, project, arg) for every project until one returns non-NULL; NULL with error 18
 * after the last. */
T_PTR TsrvProjectTraverse(T_SRV_PROJECT_TRAV_FUNC func, T_PTR arg);
T_BOOL TsrvProjectGetName(T_SRV_PROJECT project, T_STR *name_return);

T_SRV_CLIENT TsrvProjectClientLookup(T_SRV_PROJECT project, T_CONST_STR name);
/* FALSE without an error number when the project has a client of that name already. */
T_BOOL TsrvProjectClientAdd(T_SRV_PROJECT project, T_SRV_CLIENT client);
/* FALSE without an error number when the client is not in the project; otherwise the project
 * is destroyed when nothing else uses it. */
T_BOOL TsrvProjectClientRemove(T_SRV_PROJECT project, T_SRV_CLIENT client);

/* Monitoring references keep a project alive; the decrement destroys an unused project. */
T_BOOL TsrvProjectIncrMonRefCount(T_SRV_PROJECT project);
T_BOOL TsrvProjectDecrMonRefCount(T_SRV_PROJECT project);

/* srv_app_create callbacks (global only) and srv_app_destroy callbacks (one project's, or with
 * a NULL project every project's).  The lookups fail with error 8 before the type exists. */
T_CB TsrvProjectCreateCbCreate(T_CB_FUNC func, T_PTR arg);
T_CB TsrvProjectCreateCbLookup(T_CB_FUNC func, T_PTR arg);
T_CB TsrvProjectDestroyCbCreate(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg);
T_CB TsrvProjectDestroyCbLookup(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg);
void srvAppCreateCbCall(T_SRV_PROJECT project);
void srvAppDestroyCbCall(T_SRV_PROJECT project);

/* Prints the project, one call of out per line. */
T_BOOL TsrvProjectPrint(T_SRV_PROJECT project, T_OUT_FUNC out);

T_EXTERN_C_END

#endif
