// Stand-ins for the search for a server until it is built: nothing answers.
#include "srv_internal.h"

__attribute__((weak)) T_BOOL ipcSrvConnCreate(T_BOOL, T_BOOL) { return qs::fail(T_ERR_SRV_NOT_CONNECTED, T_FALSE); }
__attribute__((weak)) T_IPC_CONN ipcSrvConnCreateNew(T_BOOL, T_BOOL) {
  return qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}
