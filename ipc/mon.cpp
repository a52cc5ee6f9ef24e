// The process's monitoring identity string, kept under the process mutex.
#include "internal.h"

namespace {

// The one place the identity lives. It stays null until first read or set, and both functions
// below reach it while holding MsgLock.
T_STR &ident_slot() {
  static T_STR ident = nullptr;
  return ident;
}

}  // namespace

extern "C" {

T_BOOL TipcMonGetIdentStr(T_STR *ident_return) {
  if (ident_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ipc::MsgLock lock;
  T_STR &ident = ident_slot();
  if (ident == nullptr) ident = TutStrDup("QSclient");
  *ident_return = ident;
  return T_TRUE;
}

T_BOOL TipcMonSetIdentStr(T_STR ident) {
  if (ident == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Copied before the old string is freed, so passing the current identity back in works.
  T_STR copy = TutStrDup(ident);
  qs::ipc::MsgLock lock;
  T_STR &slot = ident_slot();
  if (slot != nullptr) T_FREE(slot, "ident str");
  slot = copy;
  return T_TRUE;
}

}  // extern "C"
