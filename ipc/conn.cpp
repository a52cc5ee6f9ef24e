// What the message layer calls on connections: its services; connections in-process for its
// use.
#include <cstdint>
#include <mutex>

#include "wire_internal.h"

namespace {

T_MUTEX conn_write_mutex(T_IPC_CONN conn) { return conn->write_mutex; }
T_DEQUE conn_ack_list(T_IPC_CONN conn) { return conn->ack_list; }
T_BOOL conn_hsn_update(T_IPC_CONN conn, T_IPC_MSG msg, T_STR sender) { return TipcHsnMsgUpdate(conn->hsn, msg, sender); }

// set_conn_services receives this table's address, so it has static lifetime. The entries are
// positional and must follow the member order of ConnServices.
const qs::ipc::ConnServices kServices = {conn_write_mutex, conn_ack_list, conn_hsn_update, TipcConnMsgSend};

}  // namespace

namespace qs::ipc {

void conn_services_install() {
  // Repeated or concurrent calls install the table once; later callers wait until the first has
  // finished.
  static std::once_flag installed;
  std::call_once(installed, [] { set_conn_services(&kServices); });
}

T_IPC_CONN conn_create(T_CONST_STR name) {
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetName(conn, name != nullptr ? name : "");
  // Both ends are in this process, so the peer's formats are our own.
  conn->peer_int_format = TutGetIntFormat();
  conn->peer_real_format = TutGetRealFormat();
  conn->peer_char_format = TutGetCharFormatSystemDefault();
  return conn;
}

void conn_destroy(T_IPC_CONN conn) {
  if (conn != nullptr) TipcConnDestroy(conn);
}

}  // namespace qs::ipc
