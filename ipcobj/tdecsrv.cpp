// TipcDecnetServer: DECnet links cannot be made on this system, so the object never works and
// is expected never to hold a connection (the checked build reports one that does).
#include "internal.h"

TipcDecnetServer::TipcDecnetServer(T_CONST_STR name) noexcept {
  _owned = T_TRUE;
  _connection = TipcConnCreateServerDecnet(name);
  status = T_FALSE;
  QS_OBJ_EXPECT(T_NULL == _connection, "T_NULL == _connection");
}
TipcDecnetServer::TipcDecnetServer(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConnWrapper(conn, owned) {
  status = T_FALSE;
  QS_OBJ_EXPECT(T_NULL == _connection, "T_NULL == _connection");
}
TipcDecnetServer::~TipcDecnetServer() noexcept = default;

TipcDecnetServer *TipcDecnetServer::Accept() noexcept {
  QS_OBJ_EXPECT(T_NULL == _connection, "T_NULL == _connection");
  return qs::obj::accept<TipcDecnetServer>(*this);
}
