// The server-internal message types.
#include "internal.h"

// Creates a message type for each row of srvmt.def, in file order, and reports whether all
// succeeded.
T_BOOL TsrvInitMt(void) {
  struct Row {
    T_INT4 num;
    const char *name;
    const char *grammar;
  };
  static const Row kRows[] = {
#define T_SRV_MT(num, upper, name, grammar) {(num), (name), (grammar)},
#include "qsserver/srvmt.def"
#undef T_SRV_MT
  };
  for (const Row &row : kRows) {
    // Types created before a failure are not undone here.
    if (TipcMtCreate(row.name, row.num, row.grammar) == nullptr) return T_FALSE;
  }
  return T_TRUE;
}
