// TipcTcpClient: a client connection on a TCP link.
#include "internal.h"

// Opens a TCP client connection that it owns, or wraps an existing one with the ownership the
// caller states; status shows whether a connection is held.
TipcTcpClient::TipcTcpClient(T_CONST_STR node, T_INT4 port) noexcept {
  _owned = T_TRUE;
  _connection = TipcConnCreateClientTcp(node, port);
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcTcpClient::TipcTcpClient(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConnWrapper(conn, owned) {
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcTcpClient::~TipcTcpClient() noexcept = default;
