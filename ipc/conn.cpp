// The connection record as the message layer needs it: creation and destruction, sending one
// message through the write buffer, and the highest-sequence-number table.
#include <cstdint>
#include <mutex>

#include "wire_internal.h"

namespace {

constexpr T_INT2 kProtocolVersion = 69;
constexpr T_INT4 kWriteBufBytes = 8192;
constexpr T_INT4 kAutoFlushSize = 8192;

T_MUTEX conn_write_mutex(T_IPC_CONN conn) { return conn->write_mutex; }
T_DEQUE conn_ack_list(T_IPC_CONN conn) { return conn->ack_list; }
T_BOOL conn_hsn_update(T_IPC_CONN conn, T_IPC_MSG msg, T_STR sender) { return TipcHsnMsgUpdate(conn->hsn, msg, sender); }

const qs::ipc::ConnServices kServices = {conn_write_mutex, conn_ack_list, conn_hsn_update, TipcConnMsgSend};

// Holds a connection's write mutex for a scope while thread support is on.
class WriteLock {
 public:
  explicit WriteLock(T_IPC_CONN conn)
      : mutex_(qs::ipc::threads_on() ? conn->write_mutex : T_INVALID_MUTEX) {
    if (mutex_ != T_INVALID_MUTEX) TutMutexLock(mutex_, -1.0);
  }
  ~WriteLock() {
    if (mutex_ != T_INVALID_MUTEX) TutMutexUnlock(mutex_);
  }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;

 private:
  T_MUTEX mutex_;
};

T_PTR free_hsn_entry(T_PTR key, T_PTR value, T_PTR) {
  T_FREE(key, "hsn sender");
  T_FREE(value, "hsn number");
  return nullptr;
}

}  // namespace

namespace qs::ipc {

T_IPC_CONN conn_create(T_CONST_STR name) {
  static std::once_flag installed;
  std::call_once(installed, [] { set_conn_services(&kServices); });
  auto conn = static_cast<T_IPC_CONN>(T_CALLOC(sizeof(T_IPC_CONN_STRUCT), "connection"));
  conn->name = TutStrDup(name != nullptr ? name : "");
  {
    qs::ErrStateGuard keep;  // without thread support the mutex cannot be made, and is not used
    conn->write_mutex = TutMutexCreate(T_FALSE);
  }
  TutDqOpen(&conn->ack_list);
  conn->peer_int_format = TutGetIntFormat();
  conn->peer_real_format = TutGetRealFormat();
  conn->peer_char_format = TutGetCharFormatSystemDefault();
  conn->peer_protocol_version = kProtocolVersion;
  conn->out_subject_by_name = TutHashCreateStri(4);
  conn->out_subject_by_num = TutHashCreateInt(4);
  conn->in_subject_by_num = TutHashCreateInt(4);
  conn->write_buf.data = T_MALLOC(kWriteBufBytes, "connection write buffer");
  conn->write_buf.max = kWriteBufBytes;
  conn->auto_flush_size = kAutoFlushSize;
  return conn;
}

void conn_destroy(T_IPC_CONN conn) {
  if (conn == nullptr) return;
  // Received guaranteed messages still waiting for their acknowledgement lose it.
  while (auto ack = static_cast<T_IPC_CONN_ACK>(TutDqPop(conn->ack_list))) {
    if (ack->sender != nullptr) T_FREE(ack->sender, "ack sender");
    if (ack->msg != nullptr) ack->msg->conn_ack = nullptr;
    T_FREE(ack, "conn ack");
  }
  TutDqClose(&conn->ack_list);
  // The outgoing tables share one copy of each name, owned through the name table's keys.
  TutHashDestroy(conn->out_subject_by_num, nullptr, nullptr);
  TutHashDestroyFreeKey(conn->out_subject_by_name);
  TutHashDestroyFreeValue(conn->in_subject_by_num);
  hsn_destroy(conn->hsn);
  if (conn->write_mutex != T_INVALID_MUTEX) TutMutexDestroy(conn->write_mutex);
  if (!conn->write_buf.static_flag) T_FREE(conn->write_buf.data, "connection write buffer");
  T_FREE(conn->name, "connection name");
  T_FREE(conn, "connection");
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

T_BOOL TipcConnMsgSend(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  WriteLock lock(conn);
  if (!TipcBufMsgInsert(&conn->write_buf, msg, conn)) return T_FALSE;
  if (conn->auto_flush_size != -1 && conn->write_buf.size > conn->auto_flush_size && conn->flush != nullptr) {
    return conn->flush(conn);
  }
  return T_TRUE;
}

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
