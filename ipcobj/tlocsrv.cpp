// TipcLocalServer: a listening connection on the local link.
#include "internal.h"

// Makes the library's listening connection for a local name or wraps an existing handle, with
// status FALSE when there is none; Accept hands out objects of the same class.
TipcLocalServer::TipcLocalServer(T_CONST_STR name) noexcept {
  _owned = T_TRUE;
  _connection = TipcConnCreateServerLocal(name);
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcLocalServer::TipcLocalServer(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConnWrapper(conn, owned) {
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcLocalServer::~TipcLocalServer() noexcept = default;

TipcLocalServer *TipcLocalServer::Accept() noexcept { return qs::obj::accept<TipcLocalServer>(*this); }
