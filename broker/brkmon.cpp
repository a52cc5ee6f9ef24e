// The broker's answers to monitoring requests that reach it from other brokers: the subject
// subscribe poll and the priming of a subject subscribe watch (the subjects collected the
// broker's way), and the client polls relayed to the broker's clients.  The rest of the
// monitoring is the server's.
#include "brkkind.h"
#include "mon/mon_internal.h"
#include "qsbroker.h"

namespace {

using qs::srv::mon::Names;

// For a name other than "@" the subject of exactly that name alone (no wildcard subject that
// matches it); for "@" every subject of the project that one of the request's scope patterns
// matches, each once, pattern by pattern and in the order of the project's subject table.
std::vector<T_SRV_SUBJECT> broker_subjects(T_SRV_PROJECT project, const char *name, T_IPC_MSG request) {
  std::vector<T_SRV_SUBJECT> out;
  if (project == nullptr || name == nullptr) return out;
  if (!qs::srv::mon::is_all(name)) {
    qs::ErrStateGuard keep;
    if (T_SRV_SUBJECT s = TsrvSubjectLookup(project, name)) out.push_back(s);
    return out;
  }
  const std::vector<T_SRV_SUBJECT> all = qs::srv::mon::project_subjects(project);
  std::set<T_SRV_SUBJECT> taken;
  for (const std::string &pattern : qs::srv::mon::scope_of(request))
    for (T_SRV_SUBJECT s : all)
      if (qs::srv::mon::in_scope(Names{pattern}, s->name) && taken.insert(s).second) out.push_back(s);
  return out;
}

bool relayed_client_poll(T_INT4 type) {
  switch (type) {
    case T_MT_MON_CLIENT_GENERAL_POLL_CALL:
    case T_MT_MON_CLIENT_TIME_POLL_CALL:
    case T_MT_MON_CLIENT_BUFFER_POLL_CALL:
    case T_MT_MON_CLIENT_OPTION_POLL_CALL:
    case T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL:
    case T_MT_MON_CLIENT_CB_POLL_CALL:
    case T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL:
    case T_MT_MON_CLIENT_SUBJECT_POLL_CALL:
      return true;
    default:
      return false;
  }
}

}  // namespace

T_CB_FUNC qs::brk::mon_handler(T_INT4 type) {
  if (type == T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL) return TbrkCbSeMonSubjSubsPollCall;
  return relayed_client_poll(type) ? TbrkCbServerMonClientPollCall : nullptr;
}

extern "C" {

void TbrkCbSeMonSubjSubsPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  qs::srv::mon::answer_subject_subscribe_poll(conn, data, arg, broker_subjects);
}

T_BOOL TbrkMonPrimeSubjectSubscribeStatus(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                          T_SRV_MON_WATCH local_watch, T_SRV_SERVER_MON_WATCH relayed_watch) {
  if (local_watch != nullptr && relayed_watch != nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return qs::srv::mon::prime_subject_subscribe(subject_name, set_watch_msg, project, local_watch, relayed_watch,
                                               broker_subjects);
}

void TbrkCbServerMonClientPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = qs::srv::mon::msg_of(data);
  T_IPC_MT mt = nullptr;
  T_INT4 type = 0;
  {
    qs::ErrStateGuard keep;
    if (msg == nullptr || !TipcMsgGetType(msg, &mt) || mt == nullptr || !TipcMtGetNum(mt, &type)) return;
  }
  // The extended general poll is not one a broker answers.
  if (!relayed_client_poll(type)) return;
  TsrvCbServerMonClientPollCall(conn, data, arg);
}

}  // extern "C"
