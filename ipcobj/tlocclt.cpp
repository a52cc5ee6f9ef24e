// TipcLocalClient: a client connection on the local link.
#include "internal.h"

// Makes the library's client connection for a local name, or wraps a connection handle that
// already exists; status is TRUE only when a handle is there.
TipcLocalClient::TipcLocalClient(T_CONST_STR name) noexcept {
  _owned = T_TRUE;
  _connection = TipcConnCreateClientLocal(name);
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcLocalClient::TipcLocalClient(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConnWrapper(conn, owned) {
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcLocalClient::~TipcLocalClient() noexcept = default;
