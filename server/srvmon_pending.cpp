// The monitoring handlers of client connections while this server answers no monitoring: each
// one warns its client once and answers nothing.
#include "srvmon_pending.h"

namespace {

void mon_not_available(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) {
  qs::srv::not_available(client, "monitoring");
}

}  // namespace

namespace qs::srv {

const std::vector<MonHandler> &mon_handlers() {
  static const std::vector<MonHandler> rows = {
      {T_MT_MON_PROJECT_NAMES_SET_WATCH, mon_not_available},
      {T_MT_MON_CLIENT_NAMES_SET_WATCH, mon_not_available},
      {T_MT_MON_SERVER_NAMES_SET_WATCH, mon_not_available},
      {T_MT_MON_SUBJECT_NAMES_SET_WATCH, mon_not_available},
      {T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, mon_not_available},
      {T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, mon_not_available},
      {T_MT_MON_CLIENT_TIME_SET_WATCH, mon_not_available},
      {T_MT_MON_CLIENT_BUFFER_SET_WATCH, mon_not_available},
      {T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, mon_not_available},
      {T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, mon_not_available},
      {T_MT_MON_SERVER_CONN_SET_WATCH, mon_not_available},
      {T_MT_MON_PROJECT_NAMES_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_NAMES_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_NAMES_POLL_CALL, mon_not_available},
      {T_MT_MON_SUBJECT_NAMES_POLL_CALL, mon_not_available},
      {T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_GENERAL_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL, mon_not_available},
      {T_MT_MON_CLIENT_TIME_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_BUFFER_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_OPTION_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_CB_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL, mon_not_available},
      {T_MT_MON_CLIENT_SUBJECT_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_GENERAL_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, mon_not_available},
      {T_MT_MON_SERVER_TIME_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_BUFFER_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_OPTION_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_CONN_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_ROUTE_POLL_CALL, mon_not_available},
      {T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, mon_not_available},
  };
  return rows;
}

}  // namespace qs::srv
