// TipcConn, TipcConnClient and TipcConnServer: connections of the library as objects.
#include "internal.h"

using qs::obj::Access;
using qs::obj::call;
using qs::obj::get;
using qs::obj::ptr;

// Makes a connection record that has no link yet and owns it, so the destructor destroys it.
// _connection and _owned are the state the methods and derived classes share.
TipcConn::TipcConn() noexcept : _connection(TipcConnCreate()), _owned(T_TRUE) {}

// Wraps a handle made elsewhere. With owned T_FALSE the handle outlives the object, and several
// wrappers may share it. The handle is not checked here: a wrapper of null still starts with
// status TRUE.
TipcConn::TipcConn(T_IPC_CONN conn, T_BOOL owned) noexcept : _connection(conn), _owned(owned) {}

// With defer T_TRUE nothing is created, so a derived constructor can fill in _connection itself.
// Had the base made a record first, that assignment would lose it without destroying it.
TipcConn::TipcConn(T_BOOL defer) noexcept
    : _connection(defer ? nullptr : TipcConnCreate()), _owned(defer ? T_FALSE : T_TRUE) {}

TipcConn::~TipcConn() noexcept {
  // _owned is read at destruction, so a value that a derived constructor sets late counts. After a
  // failed create the object still owns its null handle, and the call is made with null.
  if (_owned) TipcConnDestroy(_connection);
}

T_BOOL TipcConn::Check(T_IO_CHECK_MODE mode, T_REAL8 timeout) noexcept {
  // The C call runs first, as an argument; call then records its outcome in status and returns it.
  return call(*this, TipcConnCheck(_connection, mode, timeout));
}
T_BOOL TipcConn::Flush() noexcept { return call(*this, TipcConnFlush(_connection)); }
// The C getter writes through an out parameter, so get receives the function and a fallback
// instead of a finished result. On a failed connection this returns -1 with status FALSE.
T_INT4 TipcConn::AutoFlushSize() noexcept { return get<T_INT4>(*this, -1, TipcConnGetAutoFlushSize, _connection); }
T_BOOL TipcConn::AutoFlushSize(T_INT4 size) noexcept { return call(*this, TipcConnSetAutoFlushSize(_connection, size)); }
// The fallback T_TRUE is also a valid mode, so only status tells a failed call from a blocking
// connection.
T_BOOL TipcConn::BlockMode() noexcept { return get<T_BOOL>(*this, T_TRUE, TipcConnGetBlockMode, _connection); }
T_BOOL TipcConn::BlockMode(T_BOOL mode) noexcept { return call(*this, TipcConnSetBlockMode(_connection, mode)); }
T_REAL8 TipcConn::Timeout(T_IPC_TIMEOUT kind) noexcept {
  return get<T_REAL8>(*this, -1.0, TipcConnGetTimeout, _connection, kind);
}
T_BOOL TipcConn::Timeout(T_IPC_TIMEOUT kind, T_REAL8 value) noexcept {
  return call(*this, TipcConnSetTimeout(_connection, kind, value));
}
T_INT4 TipcConn::Socket() noexcept { return get<T_INT4>(*this, -1, TipcConnGetSocket, _connection); }
T_BOOL TipcConn::Socket(T_INT4 descriptor) noexcept { return call(*this, TipcConnSetSocket(_connection, descriptor)); }
// 0 means an empty queue, -1 a failed call.
T_INT4 TipcConn::NumQueued() noexcept { return get<T_INT4>(*this, -1, TipcConnGetNumQueued, _connection); }
T_INT4 TipcConn::XtSource() noexcept { return get<T_INT4>(*this, -1, TipcConnGetXtSource, _connection); }
T_BOOL TipcConn::KeepAlive() noexcept { return call(*this, TipcConnKeepAlive(_connection)); }
T_BOOL TipcConn::MainLoop(T_REAL8 timeout) noexcept { return call(*this, TipcConnMainLoop(_connection, timeout)); }

T_BOOL TipcConn::Insert(TipcMsg &msg, T_INT4 pos) noexcept {
  T_BOOL ok = TipcConnMsgInsert(_connection, Access::msg(msg), pos);
  // On success the queue has taken the message over, so msg must let go of it and becomes vacant.
  // On failure, such as position 5 in a queue of one, msg keeps its message and the caller can use
  // it again.
  if (ok) Access::vacate(msg);
  return call(*this, ok);
}
// Unlike Insert, this does not vacate msg: the caller still holds the message after the callbacks
// have run.
T_BOOL TipcConn::Process(TipcMsg &msg) noexcept { return call(*this, TipcConnMsgProcess(_connection, Access::msg(msg))); }
TipcMsg &TipcConn::Next(T_REAL8 timeout) noexcept {
  // The returned reference is to a result message that the next Next refills, so copy it to keep
  // the message longer. When nothing arrives in time the result is vacant and status is FALSE.
  return Access::result(*this, [&] { return TipcConnMsgNext(_connection, timeout); });
}
// fn gets the connection, a message and arg, and returns T_TRUE for a match, which is then taken
// out of the queue.
TipcMsg &TipcConn::Search(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg) noexcept {
  return Access::result(*this, [&] { return TipcConnMsgSearch(_connection, timeout, fn, arg); });
}
TipcMsg &TipcConn::SearchType(T_REAL8 timeout, TipcMt &mt) noexcept {
  // Messages of other types stay queued: if a plain 70 waits and a reply 10 arrives, searching for
  // the reply type returns 10 and leaves 70 for a later call.
  return Access::result(*this, [&] { return TipcConnMsgSearchType(_connection, timeout, Access::mt(mt)); });
}
T_BOOL TipcConn::Send(TipcMsg &msg, T_BOOL check) noexcept {
  // check has no effect on a plain connection: both values send. msg stays with the caller.
  return call(*this, TipcConnMsgSend(_connection, Access::msg(msg)));
}
TipcMsg &TipcConn::SendRpc(TipcMsg &call_msg, T_REAL8 timeout) noexcept {
  return Access::result(*this, [&] { return TipcConnMsgSendRpc(_connection, Access::msg(call_msg), timeout); });
}

// The compilers' va_start takes the last named parameter's place whatever its type.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
T_BOOL TipcConn::Write(TipcMt &mt, ...) noexcept {
  va_list args;
  va_start(args, mt);
  // The arguments are field types with their values, closed by 0, as in Write(mt, T_IPC_FT_INT4,
  // 1, 0). The compiler cannot check them against mt. The result is held in ok so that va_end runs
  // before returning.
  T_BOOL ok = TipcConnMsgWriteVa(_connection, Access::mt(mt), args);
  va_end(args);
  return call(*this, ok);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
// The caller started args and must end it with va_end; it must not read further arguments from it
// after this call.
T_BOOL TipcConn::WriteVa(TipcMt &mt, va_list args) noexcept {
  return call(*this, TipcConnMsgWriteVa(_connection, Access::mt(mt), args));
}

T_BOOL TipcConn::Print(T_OUT_FUNC fn) noexcept { return call(*this, TipcConnPrint(_connection, fn)); }
T_CB TipcConn::ErrorCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept {
  // ptr hands the callback handle through; a null one sets status to FALSE.
  return ptr(*this, TipcConnErrorCbCreate(_connection, fn, arg));
}
T_CB TipcConn::ErrorCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnErrorCbLookup(_connection, fn, arg));
}
T_CB TipcConn::DefaultCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnDefaultCbCreate(_connection, fn, arg));
}
T_CB TipcConn::DefaultCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnDefaultCbLookup(_connection, fn, arg));
}
T_CB TipcConn::ProcessCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnProcessCbCreate(_connection, Access::mt(mt), fn, arg));
}
T_CB TipcConn::ProcessCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  // Both fn and arg must match those given at creation. The same function with another arg finds
  // nothing, which returns null and sets status to FALSE.
  return ptr(*this, TipcConnProcessCbLookup(_connection, Access::mt(mt), fn, arg));
}
T_CB TipcConn::QueueCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnQueueCbCreate(_connection, Access::mt(mt), fn, arg));
}
T_CB TipcConn::QueueCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnQueueCbLookup(_connection, Access::mt(mt), fn, arg));
}
T_BOOL TipcConn::Read(T_REAL8 timeout) noexcept { return call(*this, TipcConnRead(_connection, timeout)); }
T_CB TipcConn::ReadCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnReadCbCreate(_connection, Access::mt(mt), fn, arg));
}
T_CB TipcConn::ReadCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnReadCbLookup(_connection, Access::mt(mt), fn, arg));
}
T_CB TipcConn::WriteCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnWriteCbCreate(_connection, Access::mt(mt), fn, arg));
}
T_CB TipcConn::WriteCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnWriteCbLookup(_connection, Access::mt(mt), fn, arg));
}
T_CB TipcConn::EncodeCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnEncodeCbCreate(_connection, fn, arg));
}
T_CB TipcConn::EncodeCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnEncodeCbLookup(_connection, fn, arg));
}
T_CB TipcConn::DecodeCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnDecodeCbCreate(_connection, fn, arg));
}
T_CB TipcConn::DecodeCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcConnDecodeCbLookup(_connection, fn, arg));
}

T_STR TipcConn::UniqueSubject() noexcept {
  // The fallback is a string, not null, so callers can read the result even after a failure.
  return get(*this, qs::obj::empty_str(), TipcConnGetUniqueSubject, _connection);
}
// Goes through the virtual method rather than the C getter, so an override of UniqueSubject
// changes this result too.
T_STR TipcConn::UniqueDatagroup() noexcept { return UniqueSubject(); }
T_STR TipcConn::Node() noexcept { return get(*this, qs::obj::empty_str(), TipcConnGetNode, _connection); }
T_STR TipcConn::User() noexcept { return get(*this, qs::obj::empty_str(), TipcConnGetUser, _connection); }
T_INT4 TipcConn::Pid() noexcept { return get<T_INT4>(*this, -1, TipcConnGetPid, _connection); }
T_STR TipcConn::Arch() noexcept { return get(*this, qs::obj::empty_str(), TipcConnGetArch, _connection); }
T_BOOL TipcConn::Lock() noexcept { return call(*this, TipcConnLock(_connection)); }
T_BOOL TipcConn::Unlock() noexcept { return call(*this, TipcConnUnlock(_connection)); }

T_BOOL TipcConn::GmdFileCreate() noexcept { return call(*this, TipcConnGmdFileCreate(_connection)); }
T_BOOL TipcConn::GmdFileDelete() noexcept { return call(*this, TipcConnGmdFileDelete(_connection)); }
T_BOOL TipcConn::GmdResend() noexcept { return call(*this, TipcConnGmdResend(_connection)); }
T_BOOL TipcConn::GmdMsgDelete(TipcMsg &msg) noexcept {
  return call(*this, TipcConnGmdMsgDelete(_connection, Access::msg(msg)));
}
T_BOOL TipcConn::GmdMsgResend(TipcMsg &msg) noexcept {
  return call(*this, TipcConnGmdMsgResend(_connection, Access::msg(msg)));
}
uint32_t TipcConn::GmdMaxSize() noexcept {
  return qs::obj::gmd_size_from(get<T_INT4>(*this, 0, TipcConnGetGmdMaxSize, _connection));
}
T_BOOL TipcConn::GmdMaxSize(uint32_t size) noexcept {
  // The library keeps the limit as a signed number, so larger values are cut to its maximum: 4096
  // stays 4096, but 0xFFFFFFF0 reads back as 2147483647. The call fails until GmdFileCreate has
  // made the spool.
  return call(*this, TipcConnSetGmdMaxSize(_connection, qs::obj::gmd_size_to(size)));
}
// The fallback here is 0, so check status before taking it as nothing pending.
T_INT4 TipcConn::GmdNumPending() noexcept { return get<T_INT4>(*this, 0, TipcConnGetGmdNumPending, _connection); }

// Uses neither the connection nor status, so it also works on an object whose link failed.
T_STR TipcConn::GmdDir() noexcept { return TipcGetGmdDir(); }

// ---- TipcConnClient ----

TipcConnClient::TipcConnClient(T_CONST_STR link_name) noexcept : TipcConn(T_TRUE) {
  // The deferred base constructor left this T_FALSE; without the change the destructor would leak
  // the connection made next.
  _owned = T_TRUE;
  _connection = TipcConnCreateClient(link_name);
  // The base constructor finished before the handle existed, so status has to be set from it here.
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcConnClient::TipcConnClient(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConn(conn, owned) {}
// Uses the base's default constructor, not the deferred one, so the object has a record but no
// link.
TipcConnClient::TipcConnClient() noexcept : TipcConn() {}
TipcConnClient::~TipcConnClient() noexcept = default;

// ---- TipcConnServer ----

TipcConnServer::TipcConnServer(T_CONST_STR link_name) noexcept : TipcConn(T_TRUE) {
  // Same order as in TipcConnClient: claim ownership, create, then derive status from the handle.
  _owned = T_TRUE;
  _connection = TipcConnCreateServer(link_name);
  status = _connection != nullptr ? T_TRUE : T_FALSE;
}
TipcConnServer::TipcConnServer(T_IPC_CONN conn, T_BOOL owned) noexcept : TipcConn(conn, owned) {}
TipcConnServer::~TipcConnServer() noexcept = default;

// The new connection comes back as a plain TipcConn that the caller must delete; deleting it
// leaves the listener open. A listener that could not be made gives null and status FALSE.
TipcConn *TipcConnServer::Accept() noexcept { return qs::obj::accept<TipcConn>(*this); }
