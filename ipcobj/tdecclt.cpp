// TipcDecnetClient: DECnet links cannot be made on this system, so the object never works.
#include "internal.h"

TipcDecnetClient::TipcDecnetClient(T_CONST_STR node, T_CONST_STR name) noexcept {
  _owned = T_TRUE;
  _connection = TipcConnCreateClientDecnet(node, name);
  status = T_FALSE;
}
TipcDecnetClient::TipcDecnetClient(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConnWrapper(conn, owned) {
  status = T_FALSE;
}
TipcDecnetClient::~TipcDecnetClient() noexcept = default;
