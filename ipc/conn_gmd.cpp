// Guaranteed delivery as a connection sees it: the spool of messages it sent and the table of
// the highest sequence numbers it received, destroyed with the connection (their files stay on
// disk), read by its accessors and printed with it; and the process callback every connection
// has for gmd_failure reports.
//
// A spool is made by the spool layer when the first guaranteed message is sent; the calls on a
// spool below are that layer's to answer.  Until it exists no connection has a spool, and these
// functions give what the connection calls specify for a connection without one.
#include "conn_record.h"

namespace qs::ipc {

void conn_gmd_destroy(T_IPC_CONN conn) {
  hsn_destroy(conn->hsn);
  conn->hsn = nullptr;
}

bool conn_gmd_max_size(T_IPC_CONN conn, T_INT4 *size) {
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  QS_ASSERT(false, "spool layer present");
  return qs::fail(T_ERR_TYPE_MISMATCH, false);
}

bool conn_gmd_set_max_size(T_IPC_CONN conn, T_INT4 size) {
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  if (size < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, false);
  QS_ASSERT(false, "spool layer present");
  return qs::fail(T_ERR_TYPE_MISMATCH, false);
}

T_INT4 conn_gmd_num_pending(T_IPC_CONN conn) { return 0; }

void conn_gmd_print(T_IPC_CONN conn, T_OUT_FUNC func) {}

}  // namespace qs::ipc

extern "C" {

void TipcCbConnProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbConnProcessGmdFailure2(conn, data, arg); }

void TipcCbConnProcessGmdFailure2(T_PTR conn, T_CB_DATA data, T_PTR arg) {}

}  // extern "C"
