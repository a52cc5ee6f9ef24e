// The standard message types, registered in table order when the registry is built.
#include "internal.h"

namespace {

constexpr T_INT4 kLogDATA = T_IPC_SRV_LOG_DATA;
constexpr T_INT4 kLogSTATUS = T_IPC_SRV_LOG_STATUS;
constexpr T_INT4 kLogINTERNAL = T_IPC_SRV_LOG_INTERNAL;
constexpr T_INT4 kLogNONE = -1;

struct StdType {
  T_INT4 num;
  const char *name;
  const char *grammar;
  T_INT4 log;
};

const StdType kStdTypes[] = {
#define T_IPC_MT_STD(num, upper, name, grammar, log) {(num), (name), (grammar), kLog##log},
#include "qsipc/mtstd.def"
#undef T_IPC_MT_STD
};

}  // namespace

extern "C" {

T_BOOL TipcMtCreateStd(void) {
  T_BOOL result = T_TRUE;
  for (const StdType &t : kStdTypes) {
    T_IPC_MT mt = TipcMtCreate(t.name, t.num, t.grammar);
    if (t.log == kLogNONE) continue;
    // Both sessions log the standard types in their classes.
    const auto log = static_cast<T_IPC_SRV_LOG_TYPE>(t.log);
    result = TipcSrvLogAddMt(log, mt);
    if (!TipcBrkLogAddMt(log, mt)) result = T_FALSE;
  }
  return result;
}

}  // extern "C"
