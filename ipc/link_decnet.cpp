// The link driver `decnet`: its names parse and complete, but DECnet is not available here, so
// every link it is asked to open fails with the socket layer's protocol-not-supported error.
#include "conn_internal.h"

namespace {

T_BOOL ipcLinkDecnetCreateServer(T_IPC_LINK link, T_CONST_STR address) {
  return qs::ipc::socket_link_attach(link, TutSocketCreateServerDecnet(address)) ? T_TRUE : T_FALSE;
}

T_BOOL ipcLinkDecnetCreateClient(T_IPC_LINK link, T_CONST_STR node, T_CONST_STR address) {
  return qs::ipc::socket_link_attach(link, TutSocketCreateClientDecnet(node, address)) ? T_TRUE : T_FALSE;
}

}  // namespace

extern "C" T_BOOL TipcLinkDriverDecnetInit(void) {
  return qs::ipc::socket_driver_register("decnet", 1, ipcLinkDecnetCreateServer, ipcLinkDecnetCreateClient,
                                         "QSSERVER", "QSBROKER")
             ? T_TRUE
             : T_FALSE;
}
