// Keep-alive: the answer every connection gives to a keep_alive_call.
#include "conn_record.h"

extern "C" {

void TipcCbConnProcessKeepAliveCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  TipcCbConnProcessKeepAliveCall2(conn, data, arg);
}

void TipcCbConnProcessKeepAliveCall2(T_PTR conn_ptr, T_CB_DATA data, T_PTR arg) {
  auto conn = static_cast<T_IPC_CONN>(conn_ptr);
  if (arg != nullptr) TutOut("%s", static_cast<const char *>(arg));
  T_IPC_MSG reply = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_RESULT));
  if (reply == nullptr) return;
  if (TipcConnMsgSend(conn, reply) && conn->flush != nullptr) {
    qs::ipc::MutexHold lock(conn->write_mutex);
    conn->flush(conn);
  }
  TipcMsgDestroy(reply);
}

}  // extern "C"
