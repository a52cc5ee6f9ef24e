// Links between brokers: the handlers of a direct broker's connection.  Brokers join, prime,
// announce and route among themselves with the server group's modules under the broker's names
// and options; they speak only the older server-to-server message set (the kind's rule), so a
// broker connection gets no handler of the later forms, of control or of the extended polls:
// such messages reach the default handler, which routes what is forwarded to local clients.
#include "brkkind.h"
#include "internal.h"
#include "qsbroker.h"
#include "srvmon_pending.h"

namespace {

// The rows of a broker connection, in the order they are registered; the handlers are the
// server's of the same type but for the broker's own monitoring answers and guaranteed-delivery
// handlers.
constexpr T_INT4 kBrokerServerRows[] = {
    T_MT_GMD_ACK,
    T_MT_SRV_GMD_INIT,
    T_MT_SRV_GMD_INIT_RESULT,
    T_MT_SRV_GMD_INIT_ADD_RESULT,
    T_MT_SRV_GMD_INIT_DELETE_RESULT,
    T_MT_SRV_GMD_DELETE_INIT,
    T_MT_SRV_GMD_ACK,
    T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67,
    T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT,
    T_MT_SRV_SERVER_CREATE,
    T_MT_SRV_CONN_CREATE,
    T_MT_SRV_CONN_DESTROY,
    T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE,
    T_MT_SERVER_STOP_CALL,
    T_MT_SRV_SERVER_PRIME,
    // watches of client names and subject names, and their statuses
    T_MT_MON_CLIENT_NAMES_SET_WATCH,
    T_MT_MON_CLIENT_NAMES_STATUS,
    T_MT_MON_SUBJECT_NAMES_SET_WATCH,
    T_MT_MON_SUBJECT_NAMES_STATUS,
    // subject subscribe and client subscribe watches and statuses
    T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH,
    T_MT_MON_SUBJECT_SUBSCRIBE_STATUS,
    T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH,
    T_MT_MON_CLIENT_SUBSCRIBE_STATUS,
    // client time, buffer, msg_recv and msg_send watches
    T_MT_MON_CLIENT_TIME_SET_WATCH,
    T_MT_MON_CLIENT_BUFFER_SET_WATCH,
    T_MT_MON_CLIENT_MSG_RECV_SET_WATCH,
    T_MT_MON_CLIENT_MSG_SEND_SET_WATCH,
    // routed polls and their merged results
    T_MT_MON_CLIENT_NAMES_POLL_CALL,
    T_MT_MON_CLIENT_NAMES_POLL_RESULT,
    T_MT_MON_SUBJECT_NAMES_POLL_CALL,
    T_MT_MON_SUBJECT_NAMES_POLL_RESULT,
    T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL,
    T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT,
    T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL,
    T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT,
    // client polls
    T_MT_MON_CLIENT_GENERAL_POLL_CALL,
    T_MT_MON_CLIENT_TIME_POLL_CALL,
    T_MT_MON_CLIENT_BUFFER_POLL_CALL,
    T_MT_MON_CLIENT_OPTION_POLL_CALL,
    T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL,
    T_MT_MON_CLIENT_CB_POLL_CALL,
    T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL,
    T_MT_MON_CLIENT_SUBJECT_POLL_CALL,
    // server polls
    T_MT_MON_SERVER_GENERAL_POLL_CALL,
    T_MT_MON_SERVER_TIME_POLL_CALL,
    T_MT_MON_SERVER_BUFFER_POLL_CALL,
    T_MT_MON_SERVER_OPTION_POLL_CALL,
    T_MT_MON_SERVER_ROUTE_POLL_CALL,
    T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL,
};

T_CB_FUNC server_handler(T_INT4 type) {
  if (T_CB_FUNC own = qs::brk::mon_handler(type)) return own;
  if (T_CB_FUNC own = qs::brk::gmd_handler(type)) return own;
  for (const qs::srv::MonHandler &row : qs::srv::server_handlers())
    if (row.type == type) return row.func;
  return nullptr;
}

}  // namespace

extern "C" {

T_BOOL brkServerCreateAllCb(T_SRV_SERVER server) {
  if (server == nullptr || server->conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_CONN conn = server->conn;
  // A message forwarded by another broker reaches the local clients of its destination, each
  // once, and a number seen before from its sender is dropped.
  TipcConnDefaultCbCreate(conn, TsrvCbServerClientRouteMsg, server);
  for (T_INT4 type : kBrokerServerRows)
    if (T_CB_FUNC func = server_handler(type))
      TipcConnProcessCbCreate(conn, TipcMtLookupByNum(type), func, server);
  qs::srv::add_traffic_cbs(conn);
  return T_TRUE;
}

}  // extern "C"
