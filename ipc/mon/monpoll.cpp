// The poll calls of monitoring programs: one table row per call (its request type and, per
// name argument, whether the name is completed with the default subject prefix) and one sender.
#include "mon_internal.h"

namespace {

// What a name argument is: absent, sent as given, or completed as a subject name.
enum Arg : char { kNone = 0, kAsGiven = 'g', kCompleted = 'c' };

// One row drives both the null check and the appends in poll(), so a name the row calls for is
// required, and a name it marks kNone is neither checked nor sent.
struct PollRow {
  T_INT4 type;
  Arg first;
  Arg second;
};

// Each value is an index into kRows, so a new call goes in at the same position in both lists.
// kNumPolls stays last because it gives the table its size.
enum Poll {
  kProjectNames,
  kClientNames,
  kServerNames,
  kSubjectNames,
  kServerConn,
  kSubjectSubscribe,
  kClientSubscribe,
  kClientGeneral,
  kClientGeneralEx,
  kClientTime,
  kClientBuffer,
  kClientOption,
  kClientMsgType,
  kClientCb,
  kClientMsgTraffic,
  kClientSubject,
  kServerGeneral,
  kServerGeneralEx,
  kServerTime,
  kServerBuffer,
  kServerOption,
  kServerRoute,
  kServerMsgTraffic,
  kNumPolls
};

// Rows are matched to Poll by position alone: kClientOption is 11, and the row at index 11 holds
// the client option request. A surplus row does not compile, but two swapped rows do, and a row
// left out at the end becomes type 0 with no names.
constexpr PollRow kRows[kNumPolls] = {
    {T_MT_MON_PROJECT_NAMES_POLL_CALL, kNone, kNone},
    {T_MT_MON_CLIENT_NAMES_POLL_CALL, kNone, kNone},
    {T_MT_MON_SERVER_NAMES_POLL_CALL, kNone, kNone},
    {T_MT_MON_SUBJECT_NAMES_POLL_CALL, kNone, kNone},
    {T_MT_MON_SERVER_CONN_POLL_CALL, kNone, kNone},
    {T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_GENERAL_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_TIME_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_BUFFER_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_OPTION_POLL_CALL, kCompleted, kAsGiven},
    {T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL, kCompleted, kAsGiven},
    {T_MT_MON_CLIENT_CB_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_CLIENT_SUBJECT_POLL_CALL, kCompleted, kCompleted},
    {T_MT_MON_SERVER_GENERAL_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, kCompleted, kNone},
    {T_MT_MON_SERVER_TIME_POLL_CALL, kCompleted, kNone},
    {T_MT_MON_SERVER_BUFFER_POLL_CALL, kCompleted, kCompleted},
    {T_MT_MON_SERVER_OPTION_POLL_CALL, kCompleted, kAsGiven},
    {T_MT_MON_SERVER_ROUTE_POLL_CALL, kCompleted, kCompleted},
    {T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, kCompleted, kCompleted},
};

// The result is a string of its own even for a name sent as given, so poll() treats both cases
// alike. It is not meant for kNone, as std::string cannot be built from a null name.
std::string name_arg(Arg how, const char *name) {
  return how == kCompleted ? qs::ipc::mon::complete_name(name) : std::string(name);
}

// The defaults serve the calls without names, whose rows are kNone in both places. The return
// value is that of the send, or T_FALSE when the message was never made.
T_BOOL poll(Poll p, T_STR first = nullptr, T_STR second = nullptr) {
  const PollRow &row = kRows[p];
  // Checked before the message exists, so this return has nothing to destroy.
  if ((row.first != kNone && first == nullptr) || (row.second != kNone && second == nullptr))
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = qs::ipc::mon::new_msg(row.type);
  if (msg == nullptr) return T_FALSE;
  {
    // The guard ends with this block, before the send, so that it shields the error state only
    // from the building steps and an error of the send still reaches the caller.
    qs::ErrStateGuard keep;
    TipcMsgSetDest(msg, "_server");
    TipcMsgSetScope(msg, qs::ipc::mon::current_scope().c_str());
    // The temporary string lives until the end of this statement, which covers the append that
    // reads its characters. Storing the c_str() pointer for a later statement would leave it
    // dangling.
    if (row.first != kNone) TipcMsgAppendStr(msg, const_cast<T_STR>(name_arg(row.first, first).c_str()));
    // Appended after the first name, since the position of a field is all that tells the two names
    // apart.
    if (row.second != kNone) TipcMsgAppendStr(msg, const_cast<T_STR>(name_arg(row.second, second).c_str()));
  }
  T_BOOL sent = TipcSrvMsgSend(msg, T_FALSE);
  // Created after the send and before the destroy, so that cleaning up cannot replace the error
  // the send has set.
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return sent;
}

}  // namespace

extern "C" {

T_BOOL TipcMonProjectNamesPoll(void) { return poll(kProjectNames); }
T_BOOL TipcMonClientNamesPoll(void) { return poll(kClientNames); }
T_BOOL TipcMonServerNamesPoll(void) { return poll(kServerNames); }
T_BOOL TipcMonSubjectNamesPoll(void) { return poll(kSubjectNames); }
T_BOOL TipcMonServerConnPoll(void) { return poll(kServerConn); }
T_BOOL TipcMonSubjectSubscribePoll(T_STR subject_name) { return poll(kSubjectSubscribe, subject_name); }
T_BOOL TipcMonClientSubscribePoll(T_STR client_name) { return poll(kClientSubscribe, client_name); }
T_BOOL TipcMonClientGeneralPoll(T_STR client_name) { return poll(kClientGeneral, client_name); }
T_BOOL TipcMonClientGeneralPollEx(T_STR client_name) { return poll(kClientGeneralEx, client_name); }
T_BOOL TipcMonClientTimePoll(T_STR client_name) { return poll(kClientTime, client_name); }
T_BOOL TipcMonClientBufferPoll(T_STR client_name) { return poll(kClientBuffer, client_name); }
// The client name is completed but the option name goes out unchanged, as an option is not a
// subject.
T_BOOL TipcMonClientOptionPoll(T_STR client_name, T_STR option_name) {
  return poll(kClientOption, client_name, option_name);
}
T_BOOL TipcMonClientMsgTypePoll(T_STR client_name, T_STR msg_type_name) {
  return poll(kClientMsgType, client_name, msg_type_name);
}
T_BOOL TipcMonClientCbPoll(T_STR client_name) { return poll(kClientCb, client_name); }
T_BOOL TipcMonClientMsgTrafficPoll(T_STR client_name) { return poll(kClientMsgTraffic, client_name); }
T_BOOL TipcMonClientSubjectPoll(T_STR client_name, T_STR subject_name) {
  return poll(kClientSubject, client_name, subject_name);
}
T_BOOL TipcMonServerGeneralPoll(T_STR server_name) { return poll(kServerGeneral, server_name); }
T_BOOL TipcMonServerGeneralPollEx(T_STR server_name) { return poll(kServerGeneralEx, server_name); }
T_BOOL TipcMonServerTimePoll(T_STR server_name) { return poll(kServerTime, server_name); }
// Both names are completed here, unlike the option call below, whose second name is sent as given.
T_BOOL TipcMonServerBufferPoll(T_STR server_name, T_STR connected_process_name) {
  return poll(kServerBuffer, server_name, connected_process_name);
}
T_BOOL TipcMonServerOptionPoll(T_STR server_name, T_STR option_name) {
  return poll(kServerOption, server_name, option_name);
}
T_BOOL TipcMonServerRoutePoll(T_STR orig_server_name, T_STR dest_server_name) {
  return poll(kServerRoute, orig_server_name, dest_server_name);
}
T_BOOL TipcMonServerMsgTrafficPoll(T_STR server_name, T_STR connected_process_name) {
  return poll(kServerMsgTraffic, server_name, connected_process_name);
}

}  // extern "C"
