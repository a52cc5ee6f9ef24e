// TipcConnWrapper: the base of the protocol classes.
#include "internal.h"

TipcConnWrapper::TipcConnWrapper() noexcept : TipcConn(T_TRUE) {}
TipcConnWrapper::TipcConnWrapper(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConn(conn, owned) {}
TipcConnWrapper::~TipcConnWrapper() noexcept = default;
