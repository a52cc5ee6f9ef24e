// TipcMt: one message type of the library's registry.  The type belongs to the registry, never
// to the object: only Destroy() ends it, and copies share it.
#ifndef QSIPCOBJ_TMT_H
#define QSIPCOBJ_TMT_H

#include "qsipcobj/tobj.h"

class TipcMt : public Tobj {
  friend struct qs::obj::Access;

 public:
  TipcMt() noexcept;                      // vacant
  TipcMt(T_IPC_MT mt) noexcept;           // wraps mt; status FALSE for NULL
  TipcMt(T_CONST_STR name) noexcept;      // looks the name up
  TipcMt(T_INT4 num) noexcept;            // looks the number up
  TipcMt(T_CONST_STR name, T_INT4 num, T_CONST_STR grammar) noexcept;  // registers a new type
  TipcMt(const TipcMt &other) noexcept;   // the same type; status FALSE when other is vacant
  TipcMt &operator=(const TipcMt &other) noexcept = default;
  ~TipcMt() noexcept override;            // leaves the type registered

  // The function must not throw.
  static T_PTR Traverse(T_IPC_MT_TRAV_FUNC fn, T_PTR arg) noexcept;

  T_BOOL Create(T_CONST_STR name, T_INT4 num, T_CONST_STR grammar) noexcept;
  T_BOOL Destroy() noexcept;
  T_BOOL Print(T_OUT_FUNC fn) noexcept;
  T_BOOL Lookup(T_CONST_STR name) noexcept;
  T_BOOL Lookup(T_INT4 num) noexcept;

  // Getters: the value, or the default when the call fails (status FALSE).  The strings
  // belong to the type record.
  T_STR Grammar() noexcept;                 // ""
  T_STR Name() noexcept;                    // ""
  T_INT4 Num() noexcept;                    // 0
  T_INT2 Priority() noexcept;               // 0
  T_INT4 UserProp() noexcept;               // 0
  T_IPC_DELIVERY_MODE DeliveryMode() noexcept;  // best_effort
  T_IPC_LB_MODE LbMode() noexcept;          // none
  T_REAL8 DeliveryTimeout() noexcept;       // -1.0
  T_BOOL HeaderStrEncode() noexcept;        // -1

  T_BOOL Priority(T_INT2 priority) noexcept;
  T_BOOL UserProp(T_INT4 user_prop) noexcept;
  T_BOOL DeliveryMode(T_IPC_DELIVERY_MODE mode) noexcept;
  T_BOOL LbMode(T_IPC_LB_MODE mode) noexcept;
  T_BOOL DeliveryTimeout(T_REAL8 timeout) noexcept;
  T_BOOL HeaderStrEncode(T_BOOL flag) noexcept;
  T_BOOL SetPriorityUnknown() noexcept;

  T_BOOL Vacant() const noexcept { return _mt == nullptr; }

 protected:
  T_IPC_MT _mt;
};

#endif
