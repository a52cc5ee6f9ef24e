// What the message layer calls on connections: its services and the highest-sequence-number
// table; connections in-process for its use.
#include <cstdint>
#include <mutex>

#include "wire_internal.h"

namespace {

T_MUTEX conn_write_mutex(T_IPC_CONN conn) { return conn->write_mutex; }
T_DEQUE conn_ack_list(T_IPC_CONN conn) { return conn->ack_list; }
T_BOOL conn_hsn_update(T_IPC_CONN conn, T_IPC_MSG msg, T_STR sender) { return TipcHsnMsgUpdate(conn->hsn, msg, sender); }

const qs::ipc::ConnServices kServices = {conn_write_mutex, conn_ack_list, conn_hsn_update, TipcConnMsgSend};

T_PTR free_hsn_entry(T_PTR key, T_PTR value, T_PTR) {
  T_FREE(key, "hsn sender");
  T_FREE(value, "hsn number");
  return nullptr;
}

}  // namespace

namespace qs::ipc {

void conn_services_install() {
  static std::once_flag installed;
  std::call_once(installed, [] { set_conn_services(&kServices); });
}

T_IPC_CONN conn_create(T_CONST_STR name) {
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetName(conn, name != nullptr ? name : "");
  conn->peer_int_format = TutGetIntFormat();
  conn->peer_real_format = TutGetRealFormat();
  conn->peer_char_format = TutGetCharFormatSystemDefault();
  return conn;
}

void conn_destroy(T_IPC_CONN conn) {
  if (conn != nullptr) TipcConnDestroy(conn);
}

T_IPC_HSN hsn_create() {
  auto hsn = static_cast<T_IPC_HSN>(T_CALLOC(sizeof(T_IPC_HSN_STRUCT), "hsn table"));
  hsn->by_sender = TutHashCreateStr(16);
  return hsn;
}

void hsn_destroy(T_IPC_HSN hsn) {
  if (hsn == nullptr) return;
  TutHashDestroy(hsn->by_sender, free_hsn_entry, nullptr);
  T_FREE(hsn, "hsn table");
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcHsnMsgUpdate(T_IPC_HSN hsn, T_IPC_MSG msg, T_CONST_STR sender) {
  if (hsn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (msg->seq_num == 0 || msg->conn_ack == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_CONST_STR name = sender != nullptr ? sender : "_null";
  const T_INT4 seq = msg->seq_num;
  auto stored = static_cast<T_INT4 *>(qs::hash_find(hsn->by_sender, const_cast<T_STR>(name)));
  if (stored != nullptr) {
    // A resent copy never moves the number back (a number near the top wraps to the bottom).
    const bool older = *stored >= seq || (*stored < -1000000000 && seq > 1000000000);
    if (msg->resend_mode && older) return T_TRUE;
    *stored = seq;
    return T_TRUE;
  }
  auto value = static_cast<T_INT4 *>(T_MALLOC(sizeof(T_INT4), "hsn number"));
  *value = seq;
  TutHashInsert(hsn->by_sender, TutStrDup(name), value);
  return T_TRUE;
}

}  // extern "C"
