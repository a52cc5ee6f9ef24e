// The link driver `local`: Unix-domain stream sockets in the socket directory, this node only.
#include <cstring>

#include "conn_internal.h"

namespace {

// A local address names a socket inside the socket directory.  Names that would reach outside
// it ("/" anywhere, "." and "..") are refused: link names come from configuration and from
// other processes, and must not choose where a socket is made or which one is reached.
bool socket_name_ok(T_CONST_STR address) {
  return std::strchr(address, '/') == nullptr && std::strcmp(address, ".") != 0 && std::strcmp(address, "..") != 0;
}

T_BOOL ipcLinkLocalCreateServer(T_IPC_LINK link, T_CONST_STR address) {
  if (!socket_name_ok(address)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return qs::ipc::socket_link_attach(link, TutSocketCreateServerLocal(address)) ? T_TRUE : T_FALSE;
}

T_BOOL ipcLinkLocalCreateClient(T_IPC_LINK link, T_CONST_STR node, T_CONST_STR address) {
  T_STRING here;
  TutGetNodeName(here);
  if (TutStrCmpi(node, here) != 0 && TutStrCmpi(node, "_node") != 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!socket_name_ok(address)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return qs::ipc::socket_link_attach(link, TutSocketCreateClientLocal(address)) ? T_TRUE : T_FALSE;
}

}  // namespace

extern "C" T_BOOL TipcLinkDriverLocalInit(void) {
  return qs::ipc::socket_driver_register("local", 0, ipcLinkLocalCreateServer, ipcLinkLocalCreateClient, "QSSERVER",
                                         "QSBROKER")
             ? T_TRUE
             : T_FALSE;
}
