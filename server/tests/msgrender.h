// Test support: a message's fields rendered as one line, for exact comparisons of whole
// statuses and results.
#pragma once

#include <sstream>
#include <string>

#include "qsipc.h"

namespace srvtest {

template <typename T>
void list(std::ostringstream &out, const T *items, T_INT4 n) {
  out << "[";
  for (T_INT4 k = 0; k < n; ++k) out << (k > 0 ? "," : "") << items[k];
  out << "]";
}

// A message rendered field by field: a string as it is, an array as [a,b], a real as <real>,
// joined by " | ".
inline std::string render(T_IPC_MSG msg) {
  std::ostringstream out;
  T_INT4 count = 0;
  TipcMsgGetNumFields(msg, &count);
  if (count > 0) TipcMsgSetCurrent(msg, 0);
  for (T_INT4 i = 0; i < count; ++i) {
    if (i > 0) out << " | ";
    T_IPC_FT type = T_IPC_FT_INVALID;
    TipcMsgNextType(msg, &type);
    if (type == T_IPC_FT_STR) {
      T_STR s = nullptr;
      TipcMsgNextStr(msg, &s);
      out << s;
    } else if (type == T_IPC_FT_STR_ARRAY) {
      T_STR *a = nullptr;
      T_INT4 n = 0;
      TipcMsgNextStrArray(msg, &a, &n);
      list(out, a, n);
    } else if (type == T_IPC_FT_INT4_ARRAY) {
      T_INT4 *a = nullptr;
      T_INT4 n = 0;
      TipcMsgNextInt4Array(msg, &a, &n);
      list(out, a, n);
    } else if (type == T_IPC_FT_INT2) {
      T_INT2 v = 0;
      TipcMsgNextInt2(msg, &v);
      out << v;
    } else if (type == T_IPC_FT_REAL8) {
      // A real's value is the clock's or the processor's: shown as its kind only.
      T_REAL8 v = 0;
      TipcMsgNextReal8(msg, &v);
      out << "<real>";
    } else {
      T_INT4 v = 0;
      TipcMsgNextInt4(msg, &v);
      out << v;
    }
  }
  return out.str();
}

}  // namespace srvtest
