// TipcMsgManip: the element-count manipulators SetSize and GetSize of the stream operators.
#include "internal.h"

// Pairs a function with its argument so that an element count can be set or fetched in the middle
// of a stream expression. SetSize and GetSize build the pair, and the operators later call the
// stored function on the message. Both directions work on the same array_size value of that
// message.
TipcMsgManip::TipcMsgManip(PutFn fn, T_INT4 value) noexcept
    : _put_fn(fn), _get_fn(nullptr), _put_value(value), _get_ptr(nullptr) {}

TipcMsgManip::TipcMsgManip(GetFn fn, T_INT4 *ptr) noexcept
    : _put_fn(nullptr), _get_fn(fn), _put_value(0), _get_ptr(ptr) {}

TipcMsg &TipcMsgManip::_setsize(TipcMsg &msg, T_INT4 n) noexcept {
  qs::obj::Access::array_size(msg) = n;
  return msg;
}

TipcMsg &TipcMsgManip::_getsize(TipcMsg &msg, T_INT4 *p) noexcept {
  // A null target skips the store, and the message is still returned so the chain goes on.
  if (p != nullptr) *p = qs::obj::Access::array_size(msg);
  return msg;
}

TipcMsgManip SetSize(T_INT4 n) noexcept { return TipcMsgManip(&TipcMsgManip::_setsize, n); }

TipcMsgManip GetSize(T_INT4 *p) noexcept { return TipcMsgManip(&TipcMsgManip::_getsize, p); }

// A manipulator made for the other operator does nothing.
TipcMsg &operator<<(TipcMsg &msg, const TipcMsgManip &manip) noexcept {
  return manip._put_fn != nullptr ? manip._put_fn(msg, manip._put_value) : msg;
}

TipcMsg &operator>>(TipcMsg &msg, const TipcMsgManip &manip) noexcept {
  return manip._get_fn != nullptr ? manip._get_fn(msg, manip._get_ptr) : msg;
}
