// Remote procedure calls on a connection: the reply to a request is the message whose type
// number is the request's plus one.  Both calls hold the read mutex for the whole exchange, so
// no other thread takes messages from the connection between the request and its reply.
#include "conn_io.h"

namespace {

using qs::ipc::TimedHold;

bool send_call(T_IPC_CONN conn, T_IPC_MSG call) { return TipcConnMsgSend(conn, call) && TipcConnFlush(conn); }

}  // namespace

namespace qs::ipc {

T_IPC_MSG conn_msg_next_rpc(T_IPC_CONN conn, T_IPC_MSG call, T_REAL8 timeout, void (*between)(T_IPC_CONN, void *),
                            void *arg) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  if (!qs::ipc::msg_valid(call)) return nullptr;
  if (!qs::ipc::conn_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_MSG>(nullptr));
  TimedHold hold(qs::ipc::read_mutex(conn), timeout);
  if (!hold.ok()) return nullptr;
  if (!send_call(conn, call)) return nullptr;
  if (between != nullptr) between(conn, arg);
  T_IPC_MSG reply = qs::ipc::conn_msg_next(conn, timeout);
  if (reply == nullptr) return nullptr;
  if (reply->type == call->type + 1) return reply;
  qs::ipc::conn_queue_insert(conn, reply, 0);
  return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<T_IPC_MSG>(nullptr));
}

}  // namespace qs::ipc

extern "C" {

T_IPC_MSG TipcConnMsgSendRpc(T_IPC_CONN conn, T_IPC_MSG call, T_REAL8 timeout) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  if (!qs::ipc::msg_valid(call)) return nullptr;
  if (!qs::ipc::conn_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_MSG>(nullptr));
  T_INT4 reply_num = call->type + 1;
  if (TipcMtLookupByNum(reply_num) == nullptr) {
    if (TutErrNumGet() == 0) TutErrNumSet(T_ERR_DOESNT_EXIST);
    return nullptr;
  }
  TimedHold hold(qs::ipc::read_mutex(conn), timeout);
  if (!hold.ok()) return nullptr;
  // A reply that was queued before the call is taken at once; other messages stay queued.
  if (!send_call(conn, call)) return nullptr;
  return qs::ipc::conn_search(conn, timeout, qs::ipc::conn_msg_type_is, &reply_num);
}

T_IPC_MSG TipcConnMsgNextRpc(T_IPC_CONN conn, T_IPC_MSG call, T_REAL8 timeout) {
  return qs::ipc::conn_msg_next_rpc(conn, call, timeout, nullptr, nullptr);
}

}  // extern "C"
