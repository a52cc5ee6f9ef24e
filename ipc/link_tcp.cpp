// The link driver `tcp`: TCP stream sockets to any node.
#include "conn_internal.h"

namespace {

T_BOOL ipcLinkTcpCreateServer(T_IPC_LINK link, T_CONST_STR address) {
  T_INT4 port = 0;
  // The port is parsed before a socket is made, so a bad address leaves the link untouched. "5101"
  // gives 5101, other text is looked up as a service name.
  if (!TipcLinkSocketParsePort(address, &port)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return qs::ipc::socket_link_attach(link, TutSocketCreateServerTcp(port)) ? T_TRUE : T_FALSE;
}

T_BOOL ipcLinkTcpCreateClient(T_IPC_LINK link, T_CONST_STR node, T_CONST_STR address) {
  T_INT4 port = 0;
  if (!TipcLinkSocketParsePort(address, &port)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // A negative descriptor is refused by socket_link_attach, so a failed connect ends as T_FALSE
  // here.
  return qs::ipc::socket_link_attach(link, TutSocketCreateClientTcp(node, port)) ? T_TRUE : T_FALSE;
}

}  // namespace

extern "C" T_BOOL TipcLinkDriverTcpInit(void) {
  return qs::ipc::socket_driver_register("tcp", 1, ipcLinkTcpCreateServer, ipcLinkTcpCreateClient, "5101", "5103")
             ? T_TRUE
             : T_FALSE;
}
