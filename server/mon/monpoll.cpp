// The four polls merged over the servers in scope: client names, subject names, subject
// subscribe and client subscribe.  The polling server answers its own part at once through the
// answering handler, which other servers run for their parts; the result function merges the
// parts once no other server's answer is pending.
#include "../kind.h"
#include "mon_internal.h"

namespace {

using qs::srv::mon::msg_of;
using qs::srv::mon::NameSet;
using qs::srv::mon::Names;

// The common start of the answering handlers: the request's project (NULL when this server
// has none of that name) and, for a request for another server, the part of the route that
// belongs to the relay.
T_SRV_PROJECT project_of(T_IPC_MSG request) {
  const char *name = qs::ipc::msg_app(request);
  if (name == nullptr) return nullptr;
  qs::ErrStateGuard keep;
  return TsrvProjectLookup(name);
}

// The first field of a request that names a subject or a client.
const char *first_name(T_IPC_MSG request) {
  T_STR name = nullptr;
  qs::ErrStateGuard keep;
  if (!TipcMsgSetCurrent(request, 0) || !TipcMsgNextStr(request, &name)) return nullptr;
  return name;
}

// The common start of the answering handlers: a request of another server is first forwarded
// to the other servers on its destination server list, and answered only when this server is
// on it; this server's own part needs its poll record.
bool answer_start(T_PTR conn, T_PTR arg, T_IPC_MSG request) {
  if (request == nullptr) return false;
  if (conn == nullptr) return arg != nullptr;
  qs::ErrStateGuard keep;
  return TsrvServerRouteMsg(request) != T_FALSE;
}

// Addresses an answer part and delivers it: to the poll record of this server's own part (the
// result follows at once when no other server is pending), or back to the polling server under
// the request's number, which is what ends that server's wait for this one.
void deliver_part(T_PTR conn, T_PTR arg, T_IPC_MSG request, T_IPC_MSG part) {
  T_STR dest = nullptr, sender = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcMsgGetDest(request, &dest);
    TipcMsgGetSender(request, &sender);
  }
  TipcMsgSetSender(part, dest != nullptr && *dest != '\0' ? dest : "_server");
  if (sender != nullptr && *sender != '\0') TipcMsgSetDest(part, sender);
  if (conn != nullptr) {
    part->server_seq_num = request->server_seq_num;
    qs::srv::mon::send_back_to_polling_server(request, part);
    TipcMsgDestroy(part);
    return;
  }
  auto poll = static_cast<T_SRV_MON_POLL>(arg);
  TutPtrAryAppend(poll->result_msgs, part, nullptr);
  if (poll->send_ack == nullptr) poll->result_func(poll);
}

T_PTR poll_key(T_INT4 seq) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(seq)); }

// The poll record of a request sent to other servers: its client found by the request's
// project and sender, the record under the request's number.
T_SRV_MON_POLL find_poll(T_IPC_MSG request, T_SRV_CLIENT *client_return) {
  const char *sender = qs::srv::mon::sender_of(request);
  if (sender == nullptr || request->server_seq_num == 0) return nullptr;
  T_SRV_PROJECT project = project_of(request);
  T_SRV_CLIENT client = project != nullptr || qs::ipc::msg_app(request) == nullptr
                            ? qs::srv::mon::client_of_subject(project, sender)
                            : nullptr;
  if (client == nullptr || client->mon_polls == nullptr) return nullptr;
  *client_return = client;
  return static_cast<T_SRV_MON_POLL>(TutHashLookup(client->mon_polls, poll_key(request->server_seq_num)));
}

T_SRV_MON_POLL poll_create(T_SRV_CLIENT client, T_IPC_MSG call_msg, T_SRV_MON_POLL_RESULT_FUNC func) {
  auto poll = static_cast<T_SRV_MON_POLL>(T_CALLOC(sizeof(T_SRV_MON_POLL_STRUCT), "mon_poll"));
  poll->client = client;
  poll->call_msg = call_msg;
  TipcMsgIncrRefCount(call_msg);
  poll->send_ack = nullptr;
  poll->result_msgs = TutPtrAryCreate(4);
  poll->result_func = func;
  return poll;
}

// Starts a routed poll: the request gets the poller's project and goes to the other servers in
// scope as one acknowledged group message; the poll waits in the client's mon_polls under the
// request's number only when that send left acknowledgements pending.  This server answers its
// own part at once (and the result follows at once when no other server is asked).
T_BOOL start_poll(T_SRV_CLIENT client, T_IPC_MSG call_msg, const Names &patterns, T_SRV_MON_POLL_RESULT_FUNC func,
                  T_CB_FUNC answer) {
  T_SRV_MON_POLL poll = poll_create(client, call_msg, func);
  std::vector<T_SRV_SERVER> servers = qs::srv::mon::servers_in_scope(client->app, patterns);
  if (qs::ipc::msg_app(call_msg) == nullptr && client->app != nullptr) qs::ipc::msg_set_app(call_msg, client->app->name);
  // A number the client put on its request is none of the group's.
  call_msg->server_seq_num = 0;
  if (!servers.empty()) {
    T_PTR_ARY list = TutPtrAryCreate(static_cast<T_INT4>(servers.size()));
    for (T_SRV_SERVER s : servers) TutPtrAryAppend(list, s, nullptr);
    qs::srv::mon::relay_to_servers(call_msg, list);
    TutPtrAryDestroy(list, nullptr, nullptr);
    if (call_msg->server_seq_num != 0) {
      qs::ErrStateGuard keep;
      poll->send_ack = TsrvServerSendAckLookup(call_msg);
    }
    if (poll->send_ack != nullptr) TutHashInsert(client->mon_polls, poll_key(call_msg->server_seq_num), poll);
  }
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, call_msg};
  answer(nullptr, reinterpret_cast<T_CB_DATA>(&data), poll);
  return T_TRUE;
}

void finish(T_SRV_MON_POLL poll, T_IPC_MSG result) {
  if (result != nullptr) qs::srv::mon::send_to(poll->client, result);
  TsrvClientMonPollDestroy(nullptr, poll, nullptr);
}

// Reads the groups {name, names} of a part, stopping at the first incomplete one.
std::vector<std::pair<std::string, Names>> read_groups(T_IPC_MSG part) {
  std::vector<std::pair<std::string, Names>> out;
  qs::ErrStateGuard keep;
  T_INT4 count = 0;
  if (!TipcMsgGetNumFields(part, &count) || count == 0 || !TipcMsgSetCurrent(part, 0)) return out;
  for (;;) {
    T_STR name = nullptr;
    Names names;
    if (!TipcMsgNextStr(part, &name) || name == nullptr || !qs::srv::mon::next_names(part, &names)) break;
    out.emplace_back(name, std::move(names));
  }
  return out;
}

}  // namespace

extern "C" {

T_BOOL TsrvMonClientNamesPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg) {
  if (client == nullptr || call_msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return start_poll(client, call_msg, qs::srv::mon::scope_of(call_msg), TsrvMonSendClientNamesPollResult,
                    TsrvCbServerMonClientNamesPollCall);
}

T_BOOL TsrvMonSubjectNamesPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg) {
  if (client == nullptr || call_msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return start_poll(client, call_msg, qs::srv::mon::scope_of(call_msg), TsrvMonSendSubjectNamesPollResult,
                    TsrvCbSeMonSubjNamesPollCall);
}

T_BOOL TsrvMonSubjectSubscribePoll(T_SRV_CLIENT client, T_CONST_STR subject_name, T_IPC_MSG call_msg) {
  if (client == nullptr || subject_name == nullptr || call_msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return start_poll(client, call_msg, qs::srv::mon::patterns_for(subject_name, call_msg),
                    TsrvMonSendSubjectSubscribePollResult, qs::srv::kind().mon_subject_subscribe_answer);
}

T_BOOL TsrvMonClientSubscribePoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg) {
  if (client == nullptr || client_name == nullptr || call_msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return start_poll(client, call_msg, qs::srv::mon::patterns_for(client_name, call_msg),
                    TsrvMonSendClientSubscribePollResult, TsrvCbServerMonClientSubscribePollCall);
}

void TsrvCbServerMonClientNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG request = msg_of(data);
  if (!answer_start(conn, arg, request)) return;
  // Clients marked for destruction are listed too: the answer says who is connected now.
  qs::srv::mon::ClientList list =
      qs::srv::mon::list_clients(project_of(request), qs::srv::mon::scope_of(request), false);
  T_IPC_MSG part = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_NAMES_POLL_RESULT));
  if (part == nullptr) return;
  qs::srv::mon::append_client_list(part, list);
  deliver_part(conn, arg, request, part);
}

void TsrvCbSeMonSubjNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG request = msg_of(data);
  if (!answer_start(conn, arg, request)) return;
  T_SRV_PROJECT project = project_of(request);
  Names patterns = qs::srv::mon::scope_of(request);
  Names names;
  NameSet listed;
  for (T_SRV_SUBJECT s : qs::srv::mon::project_subjects(project))
    if (qs::srv::mon::in_scope(patterns, s->name) && listed.insert(s->name).second) names.emplace_back(s->name);
  T_IPC_MSG part = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SUBJECT_NAMES_POLL_RESULT));
  if (part == nullptr) return;
  qs::srv::mon::append_names(part, names);
  deliver_part(conn, arg, request, part);
}

void TsrvCbSeMonSubjSubsPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  qs::srv::mon::answer_subject_subscribe_poll(conn, data, arg, qs::srv::mon::subscribed_subjects);
}

void TsrvCbServerMonClientSubscribePollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG request = msg_of(data);
  if (!answer_start(conn, arg, request)) return;
  T_SRV_PROJECT project = project_of(request);
  const char *name = first_name(request);
  T_IPC_MSG part = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT));
  if (part == nullptr) return;
  if (name != nullptr) {
    for (T_SRV_CLIENT c : qs::srv::mon::clients_for(project, qs::srv::mon::patterns_for(name, request))) {
      TipcMsgAppendStr(part, c->name);
      qs::srv::mon::append_names(part, qs::srv::mon::received_subjects(c));
    }
  }
  deliver_part(conn, arg, request, part);
}

void TsrvMonSendClientNamesPollResult(T_SRV_MON_POLL poll) {
  if (poll == nullptr) return;
  qs::srv::mon::ClientList merged;
  for (T_INT4 i = 0; i < T_GPA_COUNT(poll->result_msgs); ++i) {
    auto part = static_cast<T_IPC_MSG>(T_GPA_ITEM(poll->result_msgs, i));
    qs::ErrStateGuard keep;
    if (TipcMsgSetCurrent(part, 0)) qs::srv::mon::read_client_list(part, &merged);
  }
  T_IPC_MSG result = qs::srv::mon::new_msg(T_MT_MON_CLIENT_NAMES_POLL_RESULT, "_server", "_client");
  if (result != nullptr) {
    qs::srv::mon::append_client_list(result, merged);
    // A copy of the request's scope list: the result owns what it carries.
    qs::srv::mon::set_scope(result, qs::srv::mon::scope_of(poll->call_msg));
  }
  finish(poll, result);
}

void TsrvMonSendSubjectNamesPollResult(T_SRV_MON_POLL poll) {
  if (poll == nullptr) return;
  T_HASH_TABLE merged = TutHashCreateStri(8);
  for (T_INT4 i = 0; i < T_GPA_COUNT(poll->result_msgs); ++i) {
    auto part = static_cast<T_IPC_MSG>(T_GPA_ITEM(poll->result_msgs, i));
    qs::ErrStateGuard keep;
    Names n;
    if (!TipcMsgSetCurrent(part, 0) || !qs::srv::mon::next_names(part, &n)) continue;
    for (const std::string &name : n) {
      if (qs::hash_find(merged, const_cast<char *>(name.c_str())) != nullptr) continue;
      T_STR key = TutStrDup(name.c_str());
      TutHashInsert(merged, key, key);
    }
  }
  T_IPC_MSG result = qs::srv::mon::new_msg(T_MT_MON_SUBJECT_NAMES_POLL_RESULT, "_server", "_client");
  if (result != nullptr) qs::srv::mon::append_names(result, qs::srv::mon::sorted_keys(merged));
  TutHashDestroyFreeKey(merged);
  finish(poll, result);
}

void TsrvMonSendSubjectSubscribePollResult(T_SRV_MON_POLL poll) {
  if (poll == nullptr) return;
  std::vector<std::pair<std::string, Names>> merged;
  for (T_INT4 i = 0; i < T_GPA_COUNT(poll->result_msgs); ++i) {
    for (auto &group : read_groups(static_cast<T_IPC_MSG>(T_GPA_ITEM(poll->result_msgs, i)))) {
      auto it = merged.begin();
      while (it != merged.end() && TutStrCmpi(it->first.c_str(), group.first.c_str()) != 0) ++it;
      if (it == merged.end()) {
        merged.push_back(std::move(group));
      } else {
        it->second.insert(it->second.end(), group.second.begin(), group.second.end());
      }
    }
  }
  T_IPC_MSG result = nullptr;
  if (!merged.empty()) {
    result = qs::srv::mon::new_msg(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT, "_server", "_client");
    if (result != nullptr)
      for (const auto &group : merged) {
        TipcMsgAppendStr(result, const_cast<T_STR>(group.first.c_str()));
        qs::srv::mon::append_names(result, group.second);
      }
  }
  finish(poll, result);
}

void TsrvMonSendClientSubscribePollResult(T_SRV_MON_POLL poll) {
  if (poll == nullptr) return;
  std::vector<std::pair<std::string, Names>> groups;
  for (T_INT4 i = 0; i < T_GPA_COUNT(poll->result_msgs); ++i)
    for (auto &group : read_groups(static_cast<T_IPC_MSG>(T_GPA_ITEM(poll->result_msgs, i))))
      groups.push_back(std::move(group));
  T_IPC_MSG result = nullptr;
  if (!groups.empty()) {
    result = qs::srv::mon::new_msg(T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT, "_server", "_client");
    if (result != nullptr)
      for (const auto &group : groups) {
        TipcMsgAppendStr(result, const_cast<T_STR>(group.first.c_str()));
        qs::srv::mon::append_names(result, group.second);
      }
  }
  finish(poll, result);
}

void TsrvCbServerMonMergedPollResult(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG part = msg_of(data);
  if (part == nullptr) return;
  T_SRV_SERVER_RECV_ACK pending = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TsrvServerRouteMsg(part)) return;
    T_STR from_name = nullptr;
    TipcMsgGetSenderServer(part, &from_name);
    T_SRV_SERVER from = from_name != nullptr ? TsrvServerLookup(from_name) : nullptr;
    if (from != nullptr && part->server_seq_num != 0) pending = TsrvServerRecvAckLookup(from, part->server_seq_num);
  }
  // A repeated answer, one for a poll that has ended, or a part of another kind than its
  // request's answer: dropped, and the acknowledgement (if any) left as it is.
  if (pending == nullptr) return;
  T_IPC_MSG request = pending->send_ack->msg;
  if (request->type + 1 != part->type) return;
  T_SRV_CLIENT client = nullptr;
  if (T_SRV_MON_POLL poll = find_poll(request, &client)) {
    TipcMsgIncrRefCount(part);
    TutPtrAryAppend(poll->result_msgs, part, nullptr);
  }
  // The answer is the acknowledgement; the last one completes the poll.
  qs::ErrStateGuard keep;
  TsrvServerRecvAckDestroy(pending);
}

}  // extern "C"

namespace qs::srv {

void mon_poll_complete(T_IPC_MSG request) {
  T_SRV_CLIENT client = nullptr;
  T_SRV_MON_POLL poll = find_poll(request, &client);
  if (poll == nullptr) return;
  TutHashDelete(client->mon_polls, poll_key(request->server_seq_num));
  poll->send_ack = nullptr;
  poll->result_func(poll);
}

}  // namespace qs::srv

namespace qs::srv::mon {

std::vector<T_SRV_SUBJECT> subscribed_subjects(T_SRV_PROJECT project, const char *name, T_IPC_MSG request) {
  return subjects_for(project, patterns_for(name, request));
}

void answer_subject_subscribe_poll(T_PTR conn, T_CB_DATA data, T_PTR arg, SubjectsFor collect) {
  T_IPC_MSG request = msg_of(data);
  if (!answer_start(conn, arg, request)) return;
  T_SRV_PROJECT project = project_of(request);
  const char *name = first_name(request);
  T_IPC_MSG part = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT));
  if (part == nullptr) return;
  if (name != nullptr) {
    for (T_SRV_SUBJECT s : collect(project, name, request)) {
      TipcMsgAppendStr(part, s->name);
      append_names(part, receivers_of(s));
    }
  }
  deliver_part(conn, arg, request, part);
}

}  // namespace qs::srv::mon
