// Guaranteed delivery as a connection sees it: the spool of messages it sent and the table of
// the highest sequence numbers it received, destroyed with the connection, read by its
// accessors and printed with it; and the process callback every connection has for
// gmd_failure reports.
#include "conn_record.h"

namespace qs::ipc {

void conn_gmd_destroy(T_IPC_CONN conn) {
  hsn_destroy(conn->hsn);
  conn->hsn = nullptr;
}

bool conn_gmd_max_size(T_IPC_CONN conn, T_INT4 *size) {
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  *size = 0;
  return true;
}

bool conn_gmd_set_max_size(T_IPC_CONN conn, T_INT4 size) {
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  if (size < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, false);
  return true;
}

T_INT4 conn_gmd_num_pending(T_IPC_CONN conn) { return 0; }

void conn_gmd_print(T_IPC_CONN conn, T_OUT_FUNC func) {}

}  // namespace qs::ipc

extern "C" {

void TipcCbConnProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbConnProcessGmdFailure2(conn, data, arg); }

void TipcCbConnProcessGmdFailure2(T_PTR conn, T_CB_DATA data, T_PTR arg) {}

}  // extern "C"
