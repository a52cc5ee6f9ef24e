// The monitoring handlers of client connections (the rows of server monitoring's front end),
// and the handlers of server connections.
#include "srvmon_pending.h"

namespace qs::srv {

// The reference stays valid until static destruction at exit, and each call returns the same
// vector, so a caller can hold it or walk it without copying the rows.
const std::vector<MonHandler> &mon_handlers() {
  // The first call runs mon_client_handlers() and keeps its result; later calls skip it. A change
  // in what that function would return after the first call is therefore not seen here. The
  // language makes this first initialization happen once even if several threads arrive together.
  static const std::vector<MonHandler> rows = mon_client_handlers();
  return rows;
}

}  // namespace qs::srv

namespace qs::srv {

// Built on the first call and shared by later ones, like mon_handlers(). The rows do not depend on
// kind(), so set_kind changes nothing here, whether it runs before or after the first call.
const std::vector<MonHandler> &server_handlers() {
  // Each message type has one row, and nothing here rejects a duplicate, so check for an existing
  // row before adding one. Moving a row changes the registration order. Several types may share a
  // function: the nine client poll calls from GENERAL to SUBJECT go to
  // TsrvCbServerMonClientPollCall, and the four poll results go to
  // TsrvCbServerMonMergedPollResult. A row holds only a type and a function, so a shared handler
  // must learn from elsewhere which request it is serving. The server poll calls have one function
  // each, and the two unique subject check calls, with and without 67, also keep separate
  // handlers.
  static const std::vector<MonHandler> rows = {
      {T_MT_SRV_GMD_INIT_RESULT, TsrvCbServerSrvGmdInitResult},
      {T_MT_SRV_GMD_INIT_ADD_RESULT, TsrvCbServerSrvGmdInitAddResult},
      {T_MT_SRV_GMD_INIT_DELETE_RESULT, TsrvCbServerSrvGmdInitDeleteResult},
      {T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67, TsrvCbServer67UniqueSubjectCheckCall},
      {T_MT_GMD_ACK, TsrvCbServerGmdAck},
      {T_MT_SRV_GMD_INIT, TsrvCbServerSrvGmdInit},
      {T_MT_SRV_GMD_DELETE_INIT, TsrvCbServerSrvGmdDeleteInit},
      {T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE, TsrvCbServerSrvGmdClientSubjectSetSubscribe},
      {T_MT_SRV_GMD_CLIENT_STATUS, TsrvCbServerSrvGmdClientStatus},
      {T_MT_SRV_GMD_ACK, TsrvCbServerSrvGmdAck},
      {T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL, TsrvCbServerUniqueSubjectCheckCall},
      {T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT, TsrvCbServerUniqueSubjectCheckResult},
      {T_MT_CONTROL, TsrvCbServerControl},
      {T_MT_SRV_SERVER_CREATE, TsrvCbServerServerCreate},
      {T_MT_SRV_CONN_CREATE, TsrvCbServerConnCreate},
      {T_MT_SRV_CONN_DESTROY, TsrvCbServerConnDestroy},
      {T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, TsrvCbServerServerSubjectSetSubscribe},
      {T_MT_SERVER_STOP_CALL, TsrvCbServerStopCall},
      {T_MT_SRV_SERVER_PRIME, TsrvCbServerPrime},
      {T_MT_MON_CLIENT_NAMES_SET_WATCH, TsrvCbServerMonClientNamesSetWatch},
      {T_MT_MON_CLIENT_NAMES_STATUS, TsrvCbServerMonClientNamesStatus},
      {T_MT_MON_SUBJECT_NAMES_SET_WATCH, TsrvCbServerMonSubjectNamesSetWatch},
      {T_MT_MON_SUBJECT_NAMES_STATUS, TsrvCbServerMonSubjectNamesStatus},
      {T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, TsrvCbSeMonSubjSubsSetWatch},
      {T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, TsrvCbServerMonSubjectSubscribeStatus},
      {T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, TsrvCbSeMonClSubsSetWatch},
      {T_MT_MON_CLIENT_SUBSCRIBE_STATUS, TsrvCbServerMonClientSubscribeStatus},
      {T_MT_MON_CLIENT_TIME_SET_WATCH, TsrvCbServerMonClientTimeSetWatch},
      {T_MT_MON_CLIENT_BUFFER_SET_WATCH, TsrvCbServerMonClientBufferSetWatch},
      {T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, TsrvCbServerMonClientMsgRecvSetWatch},
      {T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, TsrvCbServerMonClientMsgSendSetWatch},
      {T_MT_MON_CLIENT_NAMES_POLL_CALL, TsrvCbServerMonClientNamesPollCall},
      {T_MT_MON_CLIENT_NAMES_POLL_RESULT, TsrvCbServerMonMergedPollResult},
      {T_MT_MON_SUBJECT_NAMES_POLL_CALL, TsrvCbSeMonSubjNamesPollCall},
      {T_MT_MON_SUBJECT_NAMES_POLL_RESULT, TsrvCbServerMonMergedPollResult},
      {T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, TsrvCbSeMonSubjSubsPollCall},
      {T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT, TsrvCbServerMonMergedPollResult},
      {T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, TsrvCbServerMonClientSubscribePollCall},
      {T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT, TsrvCbServerMonMergedPollResult},
      {T_MT_MON_CLIENT_GENERAL_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_TIME_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_BUFFER_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_OPTION_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_CB_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_CLIENT_SUBJECT_POLL_CALL, TsrvCbServerMonClientPollCall},
      {T_MT_MON_SERVER_GENERAL_POLL_CALL, TsrvCbServerMonServerGeneralPollCall},
      {T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, TsrvCbServerMonServerGeneralPollExCall},
      {T_MT_MON_SERVER_TIME_POLL_CALL, TsrvCbServerMonServerTimePollCall},
      {T_MT_MON_SERVER_BUFFER_POLL_CALL, TsrvCbServerMonServerBufferPollCall},
      {T_MT_MON_SERVER_OPTION_POLL_CALL, TsrvCbServerMonServerOptionPollCall},
      {T_MT_MON_SERVER_ROUTE_POLL_CALL, TsrvCbServerMonServerRoutePollCall},
      {T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, TsrvCbServerMonServerMsgTrafficPollCall},
  };
  // Returned by const reference, so the table cannot be altered through it; a handler is added or
  // removed by editing the rows above.
  return rows;
}

}  // namespace qs::srv
