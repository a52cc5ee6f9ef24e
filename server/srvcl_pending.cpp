// The sending side of a client record, until the client connection's own module is in place.
#include "internal.h"
#include "srvcl_pending.h"

namespace {

// Sends messages to a client over its connection and builds the acknowledgement replies. Both send
// functions refuse a client marked for destruction, fill in a missing sender server and pass the
// message to the connection; a missing connection or a failed send sets destroy_flag, so later
// sends and flushes fail with T_ERR_VAL_INVALID. send_reply ignores the outcome of the send: its
// T_TRUE means only that the message was built. No function here frees the client record.
T_BOOL send_reply(T_SRV_CLIENT client, T_INT4 type, T_INT4 seq_num, T_CONST_STR name, T_INT4 err_num) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
  if (msg == nullptr) return T_FALSE;
  TipcMsgSetSender(msg, "_server");
  TipcMsgSetDest(msg, client->name);
  TipcMsgAppendInt4(msg, seq_num);
  if (name != nullptr) {
    TipcMsgAppendStr(msg, name);
    TipcMsgAppendInt4(msg, err_num);
  }
  TsrvClientMsgSend(client, msg);
  TipcMsgDestroy(msg);
  return T_TRUE;
}

}  // namespace

namespace qs::srv {

bool client_msg_send_shared(T_SRV_CLIENT client, T_IPC_MSG msg, qs::ipc::SharedPacket &packet) {
  if (client == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (client->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, false);
  // Only an empty sender server is filled in, so a message that already names one keeps it.
  if (msg->sender_server == nullptr) TipcMsgSetSenderServer(msg, TipcSubjectGetUnique());
  if (client->conn == nullptr || !qs::ipc::conn_msg_send_shared(client->conn, msg, packet)) {
    // The client is marked rather than freed, because callers up the stack still use the record.
    client->destroy_flag = T_TRUE;
    return false;
  }
  return true;
}

}  // namespace qs::srv

extern "C" {

T_BOOL TsrvClientMsgSend(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (client == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (client->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (msg->sender_server == nullptr) TipcMsgSetSenderServer(msg, TipcSubjectGetUnique());
  if (client->conn == nullptr || !TipcConnMsgSend(client->conn, msg)) {
    client->destroy_flag = T_TRUE;
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TsrvClientSendGmdAck(T_SRV_CLIENT client, T_INT4 seq_num) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The null name makes send_reply append the sequence number alone.
  return send_reply(client, T_MT_GMD_ACK, seq_num, nullptr, 0);
}

T_BOOL TsrvClientSendGmdNack(T_SRV_CLIENT client, T_INT4 seq_num, T_CONST_STR failed_proc_name, T_INT4 err_num) {
  // A null name has to be refused here, since send_reply would take it for an acknowledgement and
  // leave out both the name and the error number.
  if (client == nullptr || failed_proc_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return send_reply(client, T_MT_GMD_NACK, seq_num, failed_proc_name, err_num);
}

T_BOOL TsrvClientFlush(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (client->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The result of the flush is dropped, so T_TRUE does not tell that the output has left.
  if (client->conn != nullptr && client->conn->link != nullptr) TipcConnFlush(client->conn);
  return T_TRUE;
}

T_BOOL TsrvClientDestroy(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  client->destroy_flag = T_TRUE;
  return T_TRUE;
}

}  // extern "C"
