// The link driver `udp_broadcast`: kept for its name and default ports, which server discovery
// uses; it opens no links.
#include "conn_internal.h"

namespace {

T_BOOL ipcLinkUdpBroadcastCreateServer(T_IPC_LINK, T_CONST_STR) { return qs::fail(T_ERR_TYPE_INVALID, T_FALSE); }

T_BOOL ipcLinkUdpBroadcastCreateClient(T_IPC_LINK, T_CONST_STR, T_CONST_STR) {
  return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
}

}  // namespace

extern "C" T_BOOL TipcLinkDriverUdpBroadcastInit(void) {
  return qs::ipc::socket_driver_register("udp_broadcast", 0, ipcLinkUdpBroadcastCreateServer,
                                         ipcLinkUdpBroadcastCreateClient, "5101", "5103")
             ? T_TRUE
             : T_FALSE;
}
