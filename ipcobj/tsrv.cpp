// TipcSrv: the process's server session as a connection object.
#include "internal.h"

using qs::obj::Access;
using qs::obj::call;
using qs::obj::get;
using qs::obj::ptr;

// Presents the process's server session through objects. The library calls name no connection, so
// separate TipcSrv objects all act on the same session. Methods working on an object pass the
// library's result through call, get, ptr or Access::result, while those such as Stop and
// IsRunning return it directly. _instance holds the shared object that Instance and InstanceCreate
// make on demand, and the destructor consults it before ending the session. Messages and message
// types are unwrapped through Access before they reach the library.
TipcSrv *TipcSrv::_instance = nullptr;

TipcSrv::TipcSrv(T_IPC_SRV_CONN_STATUS s, T_BOOL create) noexcept : TipcConnClient() {
  T_IPC_SRV_CONN_STATUS now = T_IPC_SRV_CONN_NONE;
  // The session is created only when asked for and when the status query succeeds and reports
  // none, so an existing connection is kept and s is ignored. In the other cases status is not
  // touched here.
  if (create == T_TRUE && TipcSrvGetConnStatus(&now) && now == T_IPC_SRV_CONN_NONE) status = TipcSrvCreate(s);
}

// Any object ends the session while the instance exists; the instance forgets itself, so that
// Instance() never hands out a deleted object.
TipcSrv::~TipcSrv() noexcept {
  if (_instance != nullptr) TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  // The comparison keeps the pointer when some other TipcSrv is destroyed: the shared object still
  // exists then, and Instance() goes on returning it.
  if (_instance == this) _instance = nullptr;
}

T_BOOL TipcSrv::Check(T_IO_CHECK_MODE mode, T_REAL8 timeout) noexcept { return call(*this, TipcSrvCheck(mode, timeout)); }
T_BOOL TipcSrv::Flush() noexcept { return call(*this, TipcSrvFlush()); }
T_INT4 TipcSrv::AutoFlushSize() noexcept { return get<T_INT4>(*this, -1, TipcSrvGetAutoFlushSize); }
T_BOOL TipcSrv::AutoFlushSize(T_INT4 size) noexcept { return call(*this, TipcSrvSetAutoFlushSize(size)); }
// The fallback is T_TRUE, so a failed query looks the same as a blocking connection.
T_BOOL TipcSrv::BlockMode() noexcept { return get<T_BOOL>(*this, T_TRUE, TipcSrvGetBlockMode); }
T_BOOL TipcSrv::BlockMode(T_BOOL mode) noexcept { return call(*this, TipcSrvSetBlockMode(mode)); }
T_REAL8 TipcSrv::Timeout(T_IPC_TIMEOUT kind) noexcept { return get<T_REAL8>(*this, -1.0, TipcSrvGetTimeout, kind); }
T_BOOL TipcSrv::Timeout(T_IPC_TIMEOUT kind, T_REAL8 value) noexcept { return call(*this, TipcSrvSetTimeout(kind, value)); }
T_INT4 TipcSrv::Socket() noexcept { return get<T_INT4>(*this, -1, TipcSrvGetSocket); }
T_BOOL TipcSrv::Socket(T_INT4 descriptor) noexcept { return call(*this, TipcSrvSetSocket(descriptor)); }
T_INT4 TipcSrv::NumQueued() noexcept { return get<T_INT4>(*this, -1, TipcSrvGetNumQueued); }
T_INT4 TipcSrv::XtSource() noexcept { return get<T_INT4>(*this, -1, TipcSrvGetXtSource); }
T_BOOL TipcSrv::KeepAlive() noexcept { return call(*this, TipcSrvKeepAlive()); }
T_BOOL TipcSrv::MainLoop(T_REAL8 timeout) noexcept { return call(*this, TipcSrvMainLoop(timeout)); }

T_BOOL TipcSrv::Insert(TipcMsg &msg, T_INT4 pos) noexcept {
  T_BOOL ok = TipcSrvMsgInsert(Access::msg(msg), pos);
  // After a successful insert the message belongs to the queue, so the wrapper gives up its
  // handle. On failure the wrapper keeps it and the caller can still use the message.
  if (ok) Access::vacate(msg);
  return call(*this, ok);
}
T_BOOL TipcSrv::Process(TipcMsg &msg) noexcept { return call(*this, TipcSrvMsgProcess(Access::msg(msg))); }
TipcMsg &TipcSrv::Next(T_REAL8 timeout) noexcept {
  // The library call travels as a lambda, which lets Access::result run it and turn the resulting
  // handle into a TipcMsg reference. Search, SearchType and SendRpc work the same way.
  return Access::result(*this, [&] { return TipcSrvMsgNext(timeout); });
}
TipcMsg &TipcSrv::Search(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg) noexcept {
  return Access::result(*this, [&] { return TipcSrvMsgSearch(timeout, fn, arg); });
}
TipcMsg &TipcSrv::SearchType(T_REAL8 timeout, TipcMt &mt) noexcept {
  return Access::result(*this, [&] { return TipcSrvMsgSearchType(timeout, Access::mt(mt)); });
}
// Unlike Insert, sending leaves the handle in the wrapper, so the caller can change the message
// and send it again.
T_BOOL TipcSrv::Send(TipcMsg &msg, T_BOOL check) noexcept { return call(*this, TipcSrvMsgSend(Access::msg(msg), check)); }
TipcMsg &TipcSrv::SendRpc(TipcMsg &call_msg, T_REAL8 timeout) noexcept {
  return Access::result(*this, [&] { return TipcSrvMsgSendRpc(Access::msg(call_msg), timeout); });
}

namespace {

// The error of the connection writes on the session object, its text registered on first use.
T_BOOL srv_write_refused(Tobj &o) noexcept {
  // A static local is initialised once, even with several threads, so the text is registered on
  // the first refusal and later ones skip it. It has to come before fail, which reports that error
  // number.
  static const bool registered = [] {
    TutErrStrCreate(T_ERR_OBJ_SRV_WRITE,
                    "TipcSrv has no connection of its own to write to: use SrvWrite or SrvWriteVa with a destination");
    return true;
  }();
  (void)registered;
  return qs::obj::fail(o, T_ERR_OBJ_SRV_WRITE);
}

}  // namespace

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
// The variable arguments are never read, so nothing is sent whatever the caller passes.
T_BOOL TipcSrv::Write(TipcMt & /*mt*/, ...) noexcept { return srv_write_refused(*this); }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
T_BOOL TipcSrv::WriteVa(TipcMt & /*mt*/, va_list /*args*/) noexcept { return srv_write_refused(*this); }

T_BOOL TipcSrv::Print(T_OUT_FUNC fn) noexcept { return call(*this, TipcSrvPrint(fn)); }
// Callback functions yield a handle instead of a success flag, so their results go through ptr and
// not call.
T_CB TipcSrv::ErrorCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept { return ptr(*this, TipcSrvErrorCbCreate(fn, arg)); }
T_CB TipcSrv::ErrorCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept { return ptr(*this, TipcSrvErrorCbLookup(fn, arg)); }
T_CB TipcSrv::DefaultCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept { return ptr(*this, TipcSrvDefaultCbCreate(fn, arg)); }
T_CB TipcSrv::DefaultCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept { return ptr(*this, TipcSrvDefaultCbLookup(fn, arg)); }
T_CB TipcSrv::ProcessCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvProcessCbCreate(Access::mt(mt), fn, arg));
}
T_CB TipcSrv::ProcessCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvProcessCbLookup(Access::mt(mt), fn, arg));
}
T_CB TipcSrv::QueueCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvQueueCbCreate(Access::mt(mt), fn, arg));
}
T_CB TipcSrv::QueueCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvQueueCbLookup(Access::mt(mt), fn, arg));
}
T_BOOL TipcSrv::Read(T_REAL8 timeout) noexcept { return call(*this, TipcSrvRead(timeout)); }
T_CB TipcSrv::ReadCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvReadCbCreate(Access::mt(mt), fn, arg));
}
T_CB TipcSrv::ReadCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvReadCbLookup(Access::mt(mt), fn, arg));
}
T_CB TipcSrv::WriteCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvWriteCbCreate(Access::mt(mt), fn, arg));
}
T_CB TipcSrv::WriteCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept {
  return ptr(*this, TipcSrvWriteCbLookup(Access::mt(mt), fn, arg));
}

T_STR TipcSrv::UniqueSubject() noexcept { return get(*this, qs::obj::empty_str(), TipcSrvGetUniqueSubject); }
// Goes through UniqueSubject, so both names give the same string and the same fallback.
T_STR TipcSrv::UniqueDatagroup() noexcept { return UniqueSubject(); }
T_STR TipcSrv::Node() noexcept { return get(*this, qs::obj::empty_str(), TipcSrvGetNode); }
T_STR TipcSrv::User() noexcept { return get(*this, qs::obj::empty_str(), TipcSrvGetUser); }
T_INT4 TipcSrv::Pid() noexcept { return get<T_INT4>(*this, -1, TipcSrvGetPid); }
T_STR TipcSrv::Arch() noexcept { return get(*this, qs::obj::empty_str(), TipcSrvGetArch); }
T_BOOL TipcSrv::Lock() noexcept { return call(*this, TipcSrvLock()); }
T_BOOL TipcSrv::Unlock() noexcept { return call(*this, TipcSrvUnlock()); }
T_BOOL TipcSrv::GmdFileCreate() noexcept { return call(*this, TipcSrvGmdFileCreate()); }
T_BOOL TipcSrv::GmdFileDelete() noexcept { return call(*this, TipcSrvGmdFileDelete()); }
T_BOOL TipcSrv::GmdResend() noexcept { return call(*this, TipcSrvGmdResend()); }
T_BOOL TipcSrv::GmdMsgDelete(TipcMsg &msg) noexcept { return call(*this, TipcSrvGmdMsgDelete(Access::msg(msg))); }
T_BOOL TipcSrv::GmdMsgResend(TipcMsg &msg) noexcept { return call(*this, TipcSrvGmdMsgResend(Access::msg(msg))); }
// The library's call uses a signed T_INT4 while this interface is unsigned. gmd_size_from and
// gmd_size_to convert in opposite directions and must be changed together, or a size that was set
// would not read back the same.
uint32_t TipcSrv::GmdMaxSize() noexcept { return qs::obj::gmd_size_from(get<T_INT4>(*this, 0, TipcSrvGetGmdMaxSize)); }
T_BOOL TipcSrv::GmdMaxSize(uint32_t size) noexcept { return call(*this, TipcSrvSetGmdMaxSize(qs::obj::gmd_size_to(size))); }
// The fallback is 0, so a returned 0 alone does not prove that nothing is pending.
T_INT4 TipcSrv::GmdNumPending() noexcept { return get<T_INT4>(*this, 0, TipcSrvGetGmdNumPending); }

// The last named parameter of SrvWrite is a plain integer: va_start is defined for it.
T_BOOL TipcSrv::SrvWrite(T_CONST_STR dest, TipcMt &mt, T_BOOL check, ...) noexcept {
  va_list args;
  va_start(args, check);
  // The result is held in a variable because va_end must run before the function returns.
  T_BOOL ok = TipcSrvMsgWriteVa(dest, Access::mt(mt), check, args);
  va_end(args);
  return call(*this, ok);
}
// The list stays the caller's: it must call va_end itself and must not read further arguments from
// the list after this call.
T_BOOL TipcSrv::SrvWriteVa(T_CONST_STR dest, TipcMt &mt, T_BOOL check, va_list args) noexcept {
  return call(*this, TipcSrvMsgWriteVa(dest, Access::mt(mt), check, args));
}
T_IPC_SRV_CONN_STATUS TipcSrv::ConnStatus() noexcept {
  // A failed query falls back to the same value as having no connection.
  return get(*this, T_IPC_SRV_CONN_NONE, TipcSrvGetConnStatus);
}

// Goes straight to the library, without the check for an existing connection that the constructor
// makes.
T_BOOL TipcSrv::Create(T_IPC_SRV_CONN_STATUS s) noexcept { return call(*this, TipcSrvCreate(s)); }
T_BOOL TipcSrv::SubjectSubscribe(T_CONST_STR subject) noexcept {
  // This overload reads the subscription and the one with a flag changes it. A failed query and an
  // unsubscribed subject both come out as T_FALSE.
  return get<T_BOOL>(*this, T_FALSE, TipcSrvSubjectGetSubscribe, subject);
}
T_BOOL TipcSrv::SubjectSubscribe(T_CONST_STR subject, T_BOOL on) noexcept {
  return call(*this, TipcSrvSubjectSetSubscribe(subject, on));
}
T_BOOL TipcSrv::SubjectSubscribeLb(T_CONST_STR subject, T_BOOL *subscribed) noexcept {
  // The caller's pointer goes straight to the library as an output of its own, separate from the
  // value returned here.
  return get<T_BOOL>(*this, T_FALSE, TipcSrvSubjectGetSubscribeLb, subject, subscribed);
}
T_BOOL TipcSrv::SubjectSubscribeLb(T_CONST_STR subject, T_BOOL on, T_BOOL lb) noexcept {
  return call(*this, TipcSrvSubjectSetSubscribeLb(subject, on, lb));
}
T_BOOL TipcSrv::SubjectRetrieve(T_CONST_STR subject) noexcept { return call(*this, TipcSrvSubjectRetrieve(subject)); }
T_BOOL TipcSrv::SubjectGmdInit(T_CONST_STR subject) noexcept { return call(*this, TipcSrvSubjectGmdInit(subject)); }
T_BOOL TipcSrv::SubjectLbInit(T_CONST_STR subject) noexcept { return call(*this, TipcSrvSubjectLbInit(subject)); }
T_BOOL TipcSrv::GmdMsgServerDelete(TipcMsg &msg) noexcept {
  return call(*this, TipcSrvGmdMsgServerDelete(Access::msg(msg)));
}
T_BOOL TipcSrv::GmdMsgStatus(TipcMsg &msg) noexcept { return call(*this, TipcSrvGmdMsgStatus(Access::msg(msg))); }
T_BOOL TipcSrv::DgRecv(T_CONST_STR subject) noexcept { return SubjectSubscribe(subject); }
T_BOOL TipcSrv::DgRecv(T_CONST_STR subject, T_BOOL on) noexcept { return SubjectSubscribe(subject, on); }
T_BOOL TipcSrv::DgRetrieve(T_CONST_STR subject) noexcept { return SubjectRetrieve(subject); }

TipcSrv *TipcSrv::Instance() noexcept {
  // Since create is T_FALSE, the object is made without opening a session and the
  // T_IPC_SRV_CONN_FULL argument has no effect. With std::nothrow, a lack of memory gives a null
  // result, which callers must check; the next call tries again.
  if (_instance == nullptr) _instance = new (std::nothrow) TipcSrv(T_IPC_SRV_CONN_FULL, T_FALSE);
  return _instance;
}
TipcSrv *TipcSrv::InstanceCreate(T_IPC_SRV_CONN_STATUS s) noexcept {
  // The requested status counts only when the object is first made. After an earlier Instance(),
  // InstanceCreate(T_IPC_SRV_CONN_FULL) returns that object and opens nothing; Create on the
  // object does that. A non-null result does not prove that the session was opened, because a
  // failed TipcSrvCreate shows only in status.
  if (_instance == nullptr) _instance = new (std::nothrow) TipcSrv(s, T_TRUE);
  return _instance;
}
// Acts on the session alone: _instance is neither deleted nor cleared, so pointers from Instance()
// stay valid.
T_BOOL TipcSrv::Destroy(T_IPC_SRV_CONN_STATUS s) noexcept { return TipcSrvDestroy(s); }
T_CB TipcSrv::CreateCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept { return TipcSrvCreateCbCreate(fn, arg); }
T_CB TipcSrv::CreateCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept { return TipcSrvCreateCbLookup(fn, arg); }
T_CB TipcSrv::DestroyCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept { return TipcSrvDestroyCbCreate(fn, arg); }
T_CB TipcSrv::DestroyCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept { return TipcSrvDestroyCbLookup(fn, arg); }
T_PTR TipcSrv::SubjectTraverseSubscribe(T_IPC_SRV_SUBJECT_TRAV_FUNC fn, T_PTR arg) noexcept {
  return TipcSrvSubjectTraverseSubscribe(fn, arg);
}
T_BOOL TipcSrv::IsRunning() noexcept { return TipcSrvIsRunning(); }
T_BOOL TipcSrv::LogAddMt(T_IPC_SRV_LOG_TYPE type, TipcMt &mt) noexcept { return TipcSrvLogAddMt(type, Access::mt(mt)); }
T_BOOL TipcSrv::LogRemoveMt(T_IPC_SRV_LOG_TYPE type, TipcMt &mt) noexcept {
  return TipcSrvLogRemoveMt(type, Access::mt(mt));
}
T_BOOL TipcSrv::StdSubjectRetrieve(T_BOOL time) noexcept { return TipcSrvStdSubjectRetrieve(time); }
// The library's call takes the time flag first.
T_BOOL TipcSrv::StdSubjectSetSubscribe(T_BOOL on, T_BOOL time) noexcept { return TipcSrvStdSubjectSetSubscribe(time, on); }
T_BOOL TipcSrv::Stop(T_IPC_SRV_STOP_TYPE type) noexcept { return TipcSrvStop(type); }
T_PTR TipcSrv::DgTraverseRecv(T_IPC_SRV_SUBJECT_TRAV_FUNC fn, T_PTR arg) noexcept {
  return SubjectTraverseSubscribe(fn, arg);
}
T_BOOL TipcSrv::StdDgRetrieve(T_BOOL time) noexcept { return StdSubjectRetrieve(time); }
// Keeps the order of its own parameters, because StdSubjectSetSubscribe already swaps them.
// StdDgSetRecv(T_TRUE, T_FALSE) reaches the library as (T_FALSE, T_TRUE), meaning subscribe
// without time; a second swap here would reverse that.
T_BOOL TipcSrv::StdDgSetRecv(T_BOOL on, T_BOOL time) noexcept { return StdSubjectSetSubscribe(on, time); }
