/* The message logs of the server session: which message types it logs as data, status and
 * internal traffic. */
#ifndef QSIPC_SRVLOG_H
#define QSIPC_SRVLOG_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

typedef enum {
  T_IPC_SRV_LOG_DATA = 0,
  T_IPC_SRV_LOG_STATUS = 1,
  T_IPC_SRV_LOG_INTERNAL = 2
} T_IPC_SRV_LOG_TYPE;

/* Adds a type to one log.  Error 3 for a NULL type, 503 while the server session is connected
 * (warm or full), 7 for another log type, 6 when the type is in that log already. */
T_BOOL TipcSrvLogAddMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt);
/* Takes a type out of one log: the same errors, and the pointer array's error for a type that
 * is not in it. */
T_BOOL TipcSrvLogRemoveMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt);
/* Adds a type to, or removes it from, one list of types (made on the first add), under the
 * session's write lock.  Error 3 for NULL, 6 for a type already in the list. */
T_BOOL TipcSrvLogMtCreate(T_IPC_MT mt, T_PTR_ARY *list);
T_BOOL TipcSrvLogMtDestroy(T_IPC_MT mt, T_PTR_ARY *list);

T_EXTERN_C_END

#endif
