// TipcTcpServer: a listening connection on a TCP link.
#include "internal.h"

// Owns the connection it creates, and status records whether there is one; the wrapping
// constructor sets status by the same test, so both leave it consistent.
TipcTcpServer::TipcTcpServer(T_INT4 port) noexcept {
  _owned = T_TRUE;
  _connection = TipcConnCreateServerTcp(port);
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcTcpServer::TipcTcpServer(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConnWrapper(conn, owned) {
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcTcpServer::~TipcTcpServer() noexcept = default;

TipcTcpServer *TipcTcpServer::Accept() noexcept { return qs::obj::accept<TipcTcpServer>(*this); }
