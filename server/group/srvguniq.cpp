// Unique client names across the group: the servers that could have a client of a name (they
// subscribe its subject or a wildcard covering it) are asked before a connecting client is
// accepted, and this server answers such questions for its own clients.
#include <map>
#include <string>
#include <vector>

#include "group.h"

namespace {

using qs::srv::group::bad_msg;
using qs::srv::group::Fields;
using qs::srv::group::is_self;
using qs::srv::group::read_fields;

constexpr const char *kNotUnique = "Client name <%s> is not unique.\n";

// A connection waiting for the group's answers, by the server sequence number of its call.
struct Waiting {
  T_IPC_CONN conn;
  std::string name;
  qs::Deadline deadline;
  std::string key;  // the key of the name (qs::srv::client_key), under which the table has it
};
std::map<T_INT4, Waiting> &waiting() {
  static std::map<T_INT4, Waiting> table;
  return table;
}

bool names_match(const char *a, const char *b) {
  T_BOOL match = T_FALSE;
  return TipcSubjectMatch(a, b, &match) && match;
}

T_SRV_SERVER lookup(const char *name) {
  qs::ErrStateGuard keep;
  return name != nullptr ? TsrvServerLookup(name) : nullptr;
}

void refuse(T_IPC_CONN conn, const std::string &name) {
  TsrvClientReplyConnect(conn, T_FALSE, kNotUnique, name.c_str());
  qs::srv::conn_close(conn);
}

void accept(T_IPC_CONN conn) {
  if (TsrvClientCreateDirect(conn) == nullptr) TsrvVerbose("TsrvConnAcceptAll: TsrvClientCreateDirect failed.\n");
}

// Takes the waiting connection of a call out of both tables; NULL when none waits for it.
T_IPC_CONN take(T_INT4 seq) {
  auto it = waiting().find(seq);
  if (it == waiting().end()) return nullptr;
  T_IPC_CONN conn = it->second.conn;
  if (qs::hash_find(TsrvInitConnTable, const_cast<char *>(it->second.key.c_str())) == conn)
    TutHashDelete(TsrvInitConnTable, const_cast<char *>(it->second.key.c_str()));
  waiting().erase(it);
  return conn;
}

// An answer held back while the connection of a client that claims to be the newcomer's
// process is asked for a sign of life: without one by the deadline it is dead and gives up the
// name.  The dispatcher goes on meanwhile.
struct HeldAnswer {
  std::string asking;   // the asking server's name
  T_INT4 seq;           // the server sequence number of its call
  std::string project;
  std::string name;
  T_IPC_CONN conn;      // the holder's connection when the answer was held back
  qs::Deadline deadline;
};
std::vector<HeldAnswer> &held() {
  static std::vector<HeldAnswer> list;
  return list;
}

// Every project, in no order.
std::vector<T_SRV_PROJECT> projects() {
  std::vector<T_SRV_PROJECT> out;
  if (TsrvProjectTable == nullptr) return out;
  qs::ErrStateGuard keep;
  TutHashTraverse(
      TsrvProjectTable,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        static_cast<std::vector<T_SRV_PROJECT> *>(arg)->push_back(static_cast<T_SRV_PROJECT>(value));
        return nullptr;
      },
      &out);
  return out;
}

T_SRV_CLIENT client_of(const char *project_name, const char *name) {
  qs::ErrStateGuard keep;
  return qs::srv::client_holding(TsrvProjectLookup(project_name), name);
}

// Asks the connection for a sign of life without waiting for it; false when it cannot be asked.
bool ask_sign_of_life(T_IPC_CONN conn) {
  if (conn == nullptr) return false;
  if (conn->keep_alive_pending) return true;
  qs::ErrStateGuard keep;
  T_REAL8 timeout = 0.0;
  TipcConnGetTimeout(conn, T_IPC_TIMEOUT_KEEP_ALIVE, &timeout);
  if (!(timeout > 0.0)) TipcConnSetTimeout(conn, T_IPC_TIMEOUT_KEEP_ALIVE, qs::srv::group::num_option("server_keep_alive_timeout", 5.0));
  TipcConnSetKeepAliveBlockMode(conn, T_FALSE);
  return TipcConnKeepAlive(conn) != T_FALSE || conn->keep_alive_pending;
}

// The answer of this server for a client name in a project: 1 free, 0 in use, -1 held back.
T_INT4 verdict_for(const char *project_name, const char *name, const char *node, const char *user, T_INT4 pid) {
  T_SRV_PROJECT project = nullptr;
  {
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(project_name);
  }
  if (project == nullptr) {
    TsrvVerbose(
        "TsrvCbServerUniqueSubjectCheckCall: Project <%s> dosn't exist on this server, subject name <%s> is unique.\n",
        project_name, name);
    return 1;
  }
  T_SRV_CLIENT client = qs::srv::client_holding(project, name);
  if (client == nullptr) return 1;
  // The holder cannot see the newcomer's connection: what it claims only opens the question,
  // and the old connection must be dead besides.
  const bool same_claims = TutStrCmpi(client->node, node) == 0 && TutStrCmpi(client->user, user) == 0 &&
                           client->pid == pid;
  if (same_claims && !client->busy && ask_sign_of_life(client->conn)) return -1;
  TsrvVerbose("TsrvCbServerUniqueSubjectCheckCall: Unique subject name <%s> is already in use on this server.\n",
              name);
  return 0;
}

void send_result(const std::string &asking_name, T_INT4 seq, T_INT4 verdict, const char *warning) {
  T_SRV_SERVER asking = lookup(asking_name.c_str());
  if (asking == nullptr) return;
  T_IPC_MSG result = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT));
  if (result == nullptr) return;
  TipcMsgAppendInt4(result, verdict);
  TipcMsgSetDest(result, asking->name);
  TipcMsgSetSender(result, qs::srv::group::self_name());
  TipcMsgSetSenderServer(result, qs::srv::group::self_name());
  result->server_seq_num = seq;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = TsrvServerMsgSend(asking, result) != T_FALSE;
  }
  if (!ok) TutWarning(warning, asking->name);
  TipcMsgDestroy(result);
}

// A held-back answer is due: a holder whose sign of life has not come gives up the name.
void answer_held(const HeldAnswer &h) {
  T_SRV_CLIENT holder = client_of(h.project.c_str(), h.name.c_str());
  T_INT4 verdict = 1;
  if (holder != nullptr) {
    if (holder->conn == h.conn && holder->conn != nullptr && holder->conn->keep_alive_pending && !holder->busy) {
      TsrvVerbose("Client <%s> is reconnecting: close the old connection.\n",
                  qs::srv::peer_text(h.name.c_str()).c_str());
      qs::srv::client_destroy_whole(holder);
    } else {
      TsrvVerbose("TsrvCbServerUniqueSubjectCheckCall: Unique subject name <%s> is already in use on this server.\n",
                  qs::srv::peer_text(h.name.c_str()).c_str());
      verdict = 0;
    }
  }
  send_result(h.asking, h.seq, verdict, "TsrvCbServerUniqueSubjectCheckCall: could not send result to <%s>\n");
}

// The common part of both forms of the question: forwarded along its destination list, for
// this server only when it is a destination; the asking server and the fields, or NULL after
// the handler's warning.  The call is not acknowledged: its answer is.
T_SRV_SERVER read_call(T_CB_DATA data, const char *spec, const char *who, const char *type_name, T_IPC_MSG *msg_return,
                       Fields *f) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  *msg_return = msg;
  if (msg == nullptr || !TsrvServerRouteMsg(msg)) return nullptr;
  T_SRV_SERVER asking = lookup(msg->sender_server);
  if (asking == nullptr) {
    TutWarning("%s: could not lookup server <%s>", who, msg->sender_server != nullptr ? msg->sender_server : "");
    return nullptr;
  }
  if (!read_fields(msg, spec, f)) {
    bad_msg(msg, qs::format("%s: could not parse %s message.\n", who, type_name).c_str());
    return nullptr;
  }
  return asking;
}

}  // namespace

namespace qs::srv {

bool unique_check_group(T_IPC_CONN conn, T_SRV_PROJECT project, const std::string &name) {
  // The servers that could have a client of the name, each once.
  std::vector<T_SRV_SERVER> servers;
  bool old_peer = false;
  auto add = [&](T_PTR_ARY table) {
    for (T_INT4 i = 0; table != nullptr && i < T_GPA_COUNT(table); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i));
      if (server->protocol_version < 68) old_peer = true;
      if (server->destroy_flag) continue;
      bool listed = false;
      for (T_SRV_SERVER s : servers) listed = listed || s == server;
      if (!listed) servers.push_back(server);
    }
  };
  auto add_of_project = [&](T_SRV_PROJECT p) {
    {
      qs::ErrStateGuard keep;
      if (T_SRV_SUBJECT own = TsrvSubjectLookup(p, name.c_str())) add(own->server_subscribe_table);
    }
    std::vector<T_SRV_SUBJECT> candidates;
    subject_index_candidates(p, name.c_str(), candidates);
    for (T_SRV_SUBJECT subject : candidates)
      if (subject_has_wildcard(subject->name) && names_match(name.c_str(), subject->name))
        add(subject->server_subscribe_table);
  };
  if (project != nullptr) {
    add_of_project(project);
  } else {
    for (T_SRV_PROJECT p : projects()) add_of_project(p);
  }
  if (servers.empty()) return false;
  // One pending check per name: a second connection of the name while one waits is refused.
  std::string key = client_key(name.c_str());
  if (qs::hash_find(TsrvInitConnTable, key.data()) != nullptr) {
    refuse(conn, name);
    return true;
  }
  T_IPC_MSG call = TipcMsgCreate(
      TipcMtLookupByNum(old_peer ? T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67 : T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL));
  if (call == nullptr) {
    refuse(conn, name);
    return true;
  }
  if (old_peer) {
    TipcMsgAppendStr(call, name.c_str());
    TipcMsgAppendInt4(call, 1);
  } else {
    TipcMsgAppendStr(call, project != nullptr ? project->name : "");
    TipcMsgAppendStr(call, name.c_str());
    TipcMsgAppendStr(call, conn->node != nullptr ? conn->node : "");
    TipcMsgAppendStr(call, conn->user != nullptr ? conn->user : "");
    TipcMsgAppendInt4(call, conn->pid);
  }
  call->app = TutStrDup("__none__");
  TipcMsgSetUserProp(call, 1);
  T_PTR_ARY targets = TutPtrAryCreate(4);
  for (T_SRV_SERVER s : servers) TutPtrAryAppend(targets, s, nullptr);
  T_INT4 seq = 0;
  {
    qs::ErrStateGuard keep;
    TsrvServerGroupMsgStart(call, targets, nullptr);
    seq = call->server_seq_num;
  }
  TutPtrAryDestroy(targets, nullptr, nullptr);
  TipcMsgDestroy(call);
  T_SRV_SERVER_SEND_ACK pending = nullptr;
  {
    qs::ErrStateGuard keep;
    if (seq != 0) pending = TsrvServerSendAckLookupBySeqNum(seq);
  }
  if (pending == nullptr) {
    // Nobody could be asked after all.
    accept(conn);
    return true;
  }
  auto [it, added] =
      waiting().emplace(seq, Waiting{conn, name, qs::Deadline(group::num_option("client_connect_timeout", 10.0)),
                                     std::move(key)});
  // The table's key is the entry's own copy of the name's key.
  if (added) TutHashInsert(TsrvInitConnTable, const_cast<char *>(it->second.key.c_str()), conn);
  return true;
}

void unique_check_complete(T_IPC_MSG call) {
  if (call == nullptr) return;
  T_IPC_CONN conn = take(call->server_seq_num);
  if (conn == nullptr) return;
  Fields f;
  const bool short_form = call->type == T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67;
  const char *name = read_fields(call, short_form ? "si" : "ssssi", &f) ? f.strs[short_form ? 0 : 1] : "";
  T_INT4 verdict = 0;
  TipcMsgGetUserProp(call, &verdict);
  if (verdict == 1)
    accept(conn);
  else
    refuse(conn, name);
}

T_REAL8 unique_check_wait() {
  T_REAL8 w = -1.0;
  auto consider = [&w](const qs::Deadline &d) {
    T_REAL8 left = std::max(0.0, d.remaining());
    if (w < 0.0 || left < w) w = left;
  };
  for (const auto &[seq, entry] : waiting()) consider(entry.deadline);
  for (const HeldAnswer &h : held()) consider(h.deadline);
  return w;
}

void unique_check_expire() {
  std::vector<HeldAnswer> due;
  for (auto it = held().begin(); it != held().end();) {
    if (it->deadline.passed()) {
      due.push_back(*it);
      it = held().erase(it);
    } else {
      ++it;
    }
  }
  for (const HeldAnswer &h : due) answer_held(h);
  std::vector<T_INT4> late;
  for (const auto &[seq, entry] : waiting())
    if (entry.deadline.passed()) late.push_back(seq);
  for (T_INT4 seq : late) {
    std::string name = waiting().at(seq).name;
    T_IPC_CONN conn = take(seq);
    TsrvVerbose("No answer of the group about client name <%s> in time: refused.\n", name.c_str());
    refuse(conn, name);
  }
}

}  // namespace qs::srv

extern "C" {

void TsrvCbServerUniqueSubjectCheckCall(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  Fields f;
  T_IPC_MSG msg = nullptr;
  T_SRV_SERVER asking = read_call(data, "ssssi", "TsrvCbServerUniqueSubjectCheckCall",
                                  "SRV_UNIQUE_SUBJECT_CHECK_CALL", &msg, &f);
  if (asking == nullptr) return;
  T_INT4 verdict = verdict_for(f.strs[0], f.strs[1], f.strs[2], f.strs[3], f.ints[0]);
  if (verdict < 0) {
    T_SRV_CLIENT holder = client_of(f.strs[0], f.strs[1]);
    held().push_back(HeldAnswer{asking->name, msg->server_seq_num, f.strs[0], f.strs[1], holder->conn,
                                qs::Deadline(qs::srv::group::num_option("server_keep_alive_timeout", 5.0))});
    return;
  }
  send_result(asking->name, msg->server_seq_num, verdict, "TsrvCbServerUniqueSubjectCheckCall: could not send result to <%s>\n");
}

void TsrvCbServer67UniqueSubjectCheckCall(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  Fields f;
  T_IPC_MSG msg = nullptr;
  const qs::srv::ProcessKind &k = qs::srv::kind();
  T_SRV_SERVER asking = read_call(data, "si", k.unique_check_handler, k.unique_check_type, &msg, &f);
  if (asking == nullptr) return;
  T_INT4 verdict = 1;
  for (T_INT4 i = 0; TsrvDirectClientTable != nullptr && i < T_GPA_COUNT(TsrvDirectClientTable); ++i) {
    auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
    if (client->name != nullptr && qs::srv::client_key(client->name) == qs::srv::client_key(f.strs[0])) verdict = 0;
  }
  if (verdict == 0)
    TsrvVerbose("%s: Unique subject name <%s> is already in use on this server.\n", k.unique_check_handler, f.strs[0]);
  send_result(asking->name, msg->server_seq_num, verdict,
              qs::format("%s: could not send result to <%%s>\n", k.unique_check_handler).c_str());
}

void TsrvCbServerUniqueSubjectCheckResult(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr) return;
  const char *who = qs::srv::kind().unique_result_handler;
  if (!is_self(msg->dest)) {
    T_SRV_SERVER to = lookup(msg->dest);
    if (to == nullptr) {
      TutWarning("%s: could not lookup server %s", who, msg->dest != nullptr ? msg->dest : "");
      return;
    }
    bool ok;
    {
      qs::ErrStateGuard keep;
      ok = TsrvServerMsgSend(to, msg) != T_FALSE;
    }
    if (!ok) bad_msg(msg, qs::format("%s: could not send message to %s", who, to->name).c_str());
    return;
  }
  T_SRV_SERVER answering = lookup(msg->sender_server);
  if (answering == nullptr) {
    TutWarning("%s: could not lookup server %s", who,
               msg->sender_server != nullptr ? msg->sender_server : "");
    return;
  }
  Fields f;
  if (!read_fields(msg, "i", &f)) {
    bad_msg(msg, qs::format("%s: could not parse SRV_UNIQUE_SUBJECT_CHECK_RESULT msg.\n", who).c_str());
    return;
  }
  T_SRV_SERVER_RECV_ACK recv_ack = nullptr;
  {
    qs::ErrStateGuard keep;
    recv_ack = TsrvServerRecvAckLookup(answering, msg->server_seq_num);
  }
  // A late or repeated answer finds nothing pending.
  if (recv_ack == nullptr) return;
  T_IPC_MSG call = recv_ack->send_ack->msg;
  T_INT4 verdict = 0;
  TipcMsgGetUserProp(call, &verdict);
  TipcMsgSetUserProp(call, verdict & (f.ints[0] != 0 ? 1 : 0));
  TsrvServerRecvAckDestroy(recv_ack);
}

}  // extern "C"
