// TipcMt: a message type of the library's registry, wrapped by value.
#include "internal.h"

using qs::obj::call;
using qs::obj::get;

// Wraps a message type handle and passes it to the library's message type functions. The
// constructors, Create and Lookup fill the handle; getters then read through get with a fallback
// value, while setters hand their result to call. The handle is a plain pointer that copies share,
// and the destructor leaves the type alone, so ending a type takes an explicit Destroy.
TipcMt::TipcMt() noexcept : _mt(nullptr) {}

TipcMt::TipcMt(T_IPC_MT mt) noexcept : _mt(mt) { status = mt != nullptr ? T_TRUE : T_FALSE; }

TipcMt::TipcMt(T_CONST_STR name) noexcept : _mt(TipcMtLookup(name)) {
  status = _mt != nullptr ? T_TRUE : T_FALSE;
}

TipcMt::TipcMt(T_INT4 num) noexcept : _mt(TipcMtLookupByNum(num)) { status = _mt != nullptr ? T_TRUE : T_FALSE; }

TipcMt::TipcMt(T_CONST_STR name, T_INT4 num, T_CONST_STR grammar) noexcept : _mt(TipcMtCreate(name, num, grammar)) {
  status = _mt != nullptr ? T_TRUE : T_FALSE;
}

// Both objects name the same type afterwards, so Destroy on one leaves the other with a handle
// that must not be used. The status is worked out from the handle, not taken from the other
// object.
TipcMt::TipcMt(const TipcMt &other) noexcept : Tobj(other), _mt(other._mt) {
  status = _mt != nullptr ? T_TRUE : T_FALSE;
}

TipcMt::~TipcMt() noexcept = default;

T_PTR TipcMt::Traverse(T_IPC_MT_TRAV_FUNC fn, T_PTR arg) noexcept { return TipcMtTraverse(fn, arg); }

T_BOOL TipcMt::Create(T_CONST_STR name, T_INT4 num, T_CONST_STR grammar) noexcept {
  // The previous handle is dropped without destroying its type, and a failed creation leaves null.
  _mt = TipcMtCreate(name, num, grammar);
  return call(*this, _mt != nullptr ? T_TRUE : T_FALSE);
}

T_BOOL TipcMt::Destroy() noexcept {
  T_BOOL ok = TipcMtDestroy(_mt);
  // Cleared even when the library reports failure, so the object needs a new Lookup or Create
  // before further use.
  _mt = nullptr;
  return call(*this, ok);
}

T_BOOL TipcMt::Print(T_OUT_FUNC fn) noexcept { return TipcMtPrint(_mt, fn); }

T_BOOL TipcMt::Lookup(T_CONST_STR name) noexcept {
  // A miss overwrites the former handle with null; the object does not fall back to its earlier
  // type.
  _mt = TipcMtLookup(name);
  return call(*this, _mt != nullptr ? T_TRUE : T_FALSE);
}

T_BOOL TipcMt::Lookup(T_INT4 num) noexcept {
  _mt = TipcMtLookupByNum(num);
  return call(*this, _mt != nullptr ? T_TRUE : T_FALSE);
}

T_STR TipcMt::Grammar() noexcept { return get(*this, qs::obj::empty_str(), TipcMtGetGrammar, _mt); }
T_STR TipcMt::Name() noexcept { return get(*this, qs::obj::empty_str(), TipcMtGetName, _mt); }
T_INT4 TipcMt::Num() noexcept { return get<T_INT4>(*this, 0, TipcMtGetNum, _mt); }
T_INT2 TipcMt::Priority() noexcept { return get<T_INT2>(*this, 0, TipcMtGetPriority, _mt); }
T_INT4 TipcMt::UserProp() noexcept { return get<T_INT4>(*this, 0, TipcMtGetUserProp, _mt); }
T_IPC_DELIVERY_MODE TipcMt::DeliveryMode() noexcept {
  return get(*this, T_IPC_DELIVERY_BEST_EFFORT, TipcMtGetDeliveryMode, _mt);
}
T_IPC_LB_MODE TipcMt::LbMode() noexcept { return get(*this, T_IPC_LB_NONE, TipcMtGetLbMode, _mt); }
T_REAL8 TipcMt::DeliveryTimeout() noexcept { return get<T_REAL8>(*this, -1.0, TipcMtGetDeliveryTimeout, _mt); }
// The fallback -1 is non-zero, so a bare truth test would take it for a yes; compare with T_TRUE
// instead.
T_BOOL TipcMt::HeaderStrEncode() noexcept { return get<T_BOOL>(*this, -1, TipcMtGetHeaderStrEncode, _mt); }

T_BOOL TipcMt::Priority(T_INT2 priority) noexcept { return call(*this, TipcMtSetPriority(_mt, priority)); }
T_BOOL TipcMt::UserProp(T_INT4 user_prop) noexcept { return call(*this, TipcMtSetUserProp(_mt, user_prop)); }
T_BOOL TipcMt::DeliveryMode(T_IPC_DELIVERY_MODE mode) noexcept { return call(*this, TipcMtSetDeliveryMode(_mt, mode)); }
T_BOOL TipcMt::LbMode(T_IPC_LB_MODE mode) noexcept { return call(*this, TipcMtSetLbMode(_mt, mode)); }
T_BOOL TipcMt::DeliveryTimeout(T_REAL8 timeout) noexcept {
  return call(*this, TipcMtSetDeliveryTimeout(_mt, timeout));
}
T_BOOL TipcMt::HeaderStrEncode(T_BOOL flag) noexcept { return call(*this, TipcMtSetHeaderStrEncode(_mt, flag)); }
T_BOOL TipcMt::SetPriorityUnknown() noexcept { return call(*this, TipcMtSetPriorityUnknown(_mt)); }
