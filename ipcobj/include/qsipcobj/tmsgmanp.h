// TipcMsgManip: carries an element count into and out of a chain of stream operators:
// msg << SetSize(3) << values, msg >> values >> GetSize(&n).
#ifndef QSIPCOBJ_TMSGMANP_H
#define QSIPCOBJ_TMSGMANP_H

#include "qsipcobj/tmsg.h"

class TipcMsgManip {
  friend TipcMsg &operator<<(TipcMsg &msg, const TipcMsgManip &manip) noexcept;
  friend TipcMsg &operator>>(TipcMsg &msg, const TipcMsgManip &manip) noexcept;

 public:
  typedef TipcMsg &(*PutFn)(TipcMsg &, T_INT4);
  typedef TipcMsg &(*GetFn)(TipcMsg &, T_INT4 *);

  // A manipulator for << (put) or for >> (get); the other pair stays unset.
  TipcMsgManip(PutFn fn, T_INT4 value) noexcept;
  TipcMsgManip(GetFn fn, T_INT4 *ptr) noexcept;

  // The functions of SetSize and GetSize.
  static TipcMsg &_setsize(TipcMsg &msg, T_INT4 n) noexcept;
  static TipcMsg &_getsize(TipcMsg &msg, T_INT4 *p) noexcept;

 protected:
  PutFn _put_fn;
  GetFn _get_fn;
  T_INT4 _put_value;
  T_INT4 *_get_ptr;
};

TipcMsgManip SetSize(T_INT4 n) noexcept;
TipcMsgManip GetSize(T_INT4 *p) noexcept;
TipcMsg &operator<<(TipcMsg &msg, const TipcMsgManip &manip) noexcept;
TipcMsg &operator>>(TipcMsg &msg, const TipcMsgManip &manip) noexcept;

#endif
