// Guaranteed delivery across the server group: a publishing server asks the servers that
// receive a subject for their receivers (gmd_srv_init) and keeps a receiver record for each
// client behind them; the receiving servers report their clients' later subscriptions, warm
// states and ends, the publishing server the end of its publishing state; receivers'
// acknowledgements come back by destination-server list.  Servers below protocol 67 speak the
// older forms of the answers.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../group/group.h"
#include "gmd.h"

namespace {

using qs::srv::ary_add_once;
using qs::srv::ary_contains;
using qs::srv::group::bad_msg;
using qs::srv::gmd::group::behind;
using qs::srv::gmd::group::known_sender;
using qs::srv::group::Fields;
using qs::srv::group::is_self;
using qs::srv::group::read_fields;
using qs::srv::group::self_name;

constexpr char kNone[] = "__none_";
constexpr char kNoProject[] = "__none__";

T_IPC_MSG new_msg(T_INT4 type) { return TipcMsgCreate(TipcMtLookupByNum(type)); }

T_SRV_SERVER lookup_server(const char *name) {
  if (name == nullptr) return nullptr;
  qs::ErrStateGuard keep;
  return TsrvServerLookup(name);
}

T_SRV_PROJECT lookup_project(const char *name) {
  qs::ErrStateGuard keep;
  return TsrvProjectLookup(name);
}

T_SRV_SUBJECT lookup_subject(T_SRV_PROJECT project, const char *name) {
  if (project == nullptr) return nullptr;
  qs::ErrStateGuard keep;
  return TsrvSubjectLookup(project, name);
}

T_SRV_GMD_CLIENT lookup_record(T_SRV_PROJECT project, const char *name) {
  qs::ErrStateGuard keep;
  return TsrvGmdClientLookup(project, name);
}

// The server the message says it comes from (the server where it entered the group).
T_SRV_SERVER sender_of(T_IPC_MSG msg) { return lookup_server(msg->sender_server); }

// The fields of the message, or the handler's parse warning and a printout.
bool fields_of(T_IPC_MSG msg, const char *spec, Fields *f, const char *warning) {
  if (read_fields(msg, spec, f)) return true;
  bad_msg(msg, warning);
  return false;
}

// The project and subject that receivers from the server are added to, or the handler's
// warning about the one that is missing.
bool find_target(const char *handler, const char *project_name, const char *subject_name, T_SRV_SERVER from,
                 T_SRV_SUBJECT *subject) {
  T_SRV_PROJECT project = lookup_project(project_name);
  *subject = lookup_subject(project, subject_name);
  if (project == nullptr)
    TutWarning("%s: can't find app <%s>. not adding any gmd clients from server <%s>\n", handler, project_name,
               from->name);
  else if (*subject == nullptr)
    TutWarning("%s: can't find subject <%s>. not adding any gmd clients from server <%s>\n", handler, subject_name,
               from->name);
  return *subject != nullptr;
}

// A receiver that another server reports: the record of that name in the project, created or
// updated behind that server.  A client connected to this server now is no other server's:
// its record (or its absence) stays.
T_SRV_GMD_CLIENT remote_receiver(const char *name, T_INT4 mode, T_SRV_PROJECT project, T_SRV_SERVER server,
                                 T_INT4 warm, const char *handler) {
  qs::ErrStateGuard keep;
  T_SRV_CLIENT local = TsrvClientLookup(project, name);
  if (local != nullptr && !local->destroy_flag) {
    TutWarning("%s: gmd client <%s> is a client of this server: not taken as a client of server <%s>.\n", handler,
               name, server->name);
    return nullptr;
  }
  return TsrvGmdClientCreate(name, mode, project, server, warm);
}

// Whether another gmd_srv_init of the subject still waits for answers.
bool init_running(const char *project, const char *subject) {
  if (TsrvServerSendAck == nullptr) return false;
  for (T_DEQUE_STRUCT *n = TsrvServerSendAck->next; n != TsrvServerSendAck; n = n->next) {
    T_IPC_MSG msg = reinterpret_cast<T_SRV_SERVER_SEND_ACK>(n)->msg;
    if (msg->type != T_MT_SRV_GMD_INIT) continue;
    Fields f;
    if (read_fields(msg, "sss", &f) && TutStrCmpi(f.strs[0], project) == 0 && TutStrCmpi(f.strs[1], subject) == 0)
      return true;
  }
  return false;
}

// The pending acknowledgement an answer to gmd_srv_init removes whatever the answer holds, so
// that the init completes: an answer this server cannot use would otherwise hold the subject's
// publishers until the answering server left the group.
class AnswerDone {
 public:
  AnswerDone(T_SRV_SERVER from, T_INT4 seq) {
    if (from == nullptr || seq == 0) return;
    qs::ErrStateGuard keep;
    T_SRV_SERVER_RECV_ACK pending = TsrvServerRecvAckLookup(from, seq);
    // Only an init's acknowledgement: an answer never completes another group message.
    if (pending != nullptr && pending->send_ack->msg->type == T_MT_SRV_GMD_INIT) {
      from_ = from;
      seq_ = seq;
      init_ = pending->send_ack->msg;
    }
  }
  ~AnswerDone() {
    if (from_ == nullptr) return;
    qs::ErrStateGuard keep;
    if (T_SRV_SERVER_RECV_ACK pending = TsrvServerRecvAckLookup(from_, seq_)) TsrvServerRecvAckDestroy(pending);
  }
  // The init message answered, NULL when none of this server's inits waits for this answer.
  T_IPC_MSG init() const { return init_; }
  AnswerDone(const AnswerDone &) = delete;
  AnswerDone &operator=(const AnswerDone &) = delete;

 private:
  T_SRV_SERVER from_ = nullptr;
  T_INT4 seq_ = 0;
  T_IPC_MSG init_ = nullptr;
};

// A client that came back warm is held, on this server, from the guaranteed copies a publishing
// server sends it until that server acknowledged the report of its return: the publishing
// server acknowledges before it acts, so what follows the acknowledgement is its resend of what
// the client is owed, then what is newer.  The copies held back are owed and come again with
// that resend, in order.
struct Hold {
  T_SRV_CLIENT client;
  T_SRV_SERVER server;
  T_INT4 report;  // server sequence number of the report
};
std::vector<Hold> &holds() {
  static std::vector<Hold> h;
  return h;
}
// Clients that came back warm, with the publishing servers not yet told of the return.
std::vector<T_SRV_CLIENT> &returning() {
  static std::vector<T_SRV_CLIENT> r;
  return r;
}

T_IPC_MSG init_msg(T_SRV_SUBJECT subject, const char *client_name) {
  T_IPC_MSG msg = new_msg(T_MT_SRV_GMD_INIT);
  if (msg == nullptr) return nullptr;
  TipcMsgAppendStr(msg, subject->app->name);
  TipcMsgAppendStr(msg, subject->name);
  TipcMsgAppendStr(msg, client_name);
  return msg;
}

// The receivers of a subject on this server, for an answer to gmd_srv_init: connected clients,
// then warm ones.
struct Receivers {
  std::vector<T_STR> names;
  std::vector<T_INT2> modes, lb, warm;
  explicit Receivers(T_SRV_SUBJECT subject) {
    if (subject == nullptr) return;
    if (subject->wc_client_table == nullptr) {
      linked(subject);
      return;
    }
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->wc_client_table); ++i) {
      auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(subject->wc_client_table, i));
      names.push_back(client->name);
      modes.push_back(static_cast<T_INT2>(client->disconnect_mode));
      lb.push_back(ary_contains(subject->wc_non_lb_client, client) ? 0 : 1);
      warm.push_back(0);
    }
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->wc_wacl_table); ++i) {
      auto wacl = static_cast<T_SRV_WACL>(T_GPA_ITEM(subject->wc_wacl_table, i));
      names.push_back(wacl->name);
      modes.push_back(1);
      lb.push_back(ary_contains(subject->wc_non_lb_wacl, wacl) ? 0 : 1);
      warm.push_back(1);
    }
  }
  // A subject kept without route caches (the broker's form): the clients, then the warm
  // clients, of the subject and of the subjects of its match and peer tables, each once.
  void linked(T_SRV_SUBJECT subject) {
    std::vector<T_SRV_SUBJECT> all{subject};
    for (T_PTR_ARY table : {subject->match_table, subject->peer_table})
      for (T_INT4 i = 0; table != nullptr && i < T_GPA_COUNT(table); ++i)
        all.push_back(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(table, i)));
    std::vector<T_PTR> seen;
    auto once = [&seen](T_PTR p) {
      if (std::find(seen.begin(), seen.end(), p) != seen.end()) return false;
      seen.push_back(p);
      return true;
    };
    for (T_SRV_SUBJECT s : all)
      for (T_INT4 i = 0; s->recv_table != nullptr && i < T_GPA_COUNT(s->recv_table); ++i) {
        auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(s->recv_table, i));
        if (!once(client)) continue;
        names.push_back(client->name);
        modes.push_back(static_cast<T_INT2>(client->disconnect_mode));
        lb.push_back(1);
        warm.push_back(0);
      }
    for (T_SRV_SUBJECT s : all)
      for (T_INT4 i = 0; s->wacl_recv_table != nullptr && i < T_GPA_COUNT(s->wacl_recv_table); ++i) {
        auto wacl = static_cast<T_SRV_WACL>(T_GPA_ITEM(s->wacl_recv_table, i));
        if (!once(wacl)) continue;
        names.push_back(wacl->name);
        modes.push_back(1);
        lb.push_back(1);
        warm.push_back(1);
      }
  }
};

void append_int2s(T_IPC_MSG msg, std::vector<T_INT2> &v) {
  T_INT2 none = 0;
  TipcMsgAppendInt2Array(msg, v.empty() ? &none : v.data(), static_cast<T_INT4>(v.size()));
}

// srv_gmd_client_subject_set_subscribe with the given entries.
T_IPC_MSG receivers_msg(const char *project, const char *subject, std::vector<T_STR> &names,
                        std::vector<T_INT2> &subscribe, std::vector<T_INT2> &modes, std::vector<T_INT2> &lb,
                        std::vector<T_INT2> &warm) {
  T_IPC_MSG msg = new_msg(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE);
  if (msg == nullptr) return nullptr;
  TipcMsgAppendStr(msg, project);
  TipcMsgAppendStr(msg, subject);
  static char empty[] = "";
  T_STR no_name = empty;
  TipcMsgAppendStrArray(msg, names.empty() ? &no_name : names.data(), static_cast<T_INT4>(names.size()));
  for (std::vector<T_INT2> *v : {&subscribe, &modes, &lb, &warm}) append_int2s(msg, *v);
  qs::srv::msg_set_project(msg, kNoProject);
  return msg;
}

// Sends a group message to the servers of the list that are (or are not) new enough.
void start_to(T_IPC_MSG msg, T_PTR_ARY servers) {
  if (msg == nullptr) return;
  if (T_GPA_COUNT(servers) > 0) {
    qs::ErrStateGuard keep;
    TsrvServerGroupMsgStart(msg, servers, nullptr);
  }
  TipcMsgDestroy(msg);
}

T_PTR_ARY servers_by_version(T_PTR_ARY servers, bool new_ones) {
  T_PTR_ARY out = TutPtrAryCreate(4);
  for (T_INT4 i = 0; servers != nullptr && i < T_GPA_COUNT(servers); ++i) {
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(servers, i));
    if ((server->protocol_version >= 67) == new_ones) ary_add_once(out, server);
  }
  return out;
}

}  // namespace

namespace qs::srv::gmd::group {

T_SRV_SERVER known_sender(T_IPC_MSG msg, const char *handler) {
  T_SRV_SERVER from = sender_of(msg);
  if (from == nullptr)
    TutWarning("%s: could not lookup server %s", handler, msg->sender_server != nullptr ? msg->sender_server : "");
  return from;
}

bool behind(T_SRV_GMD_CLIENT record, T_SRV_SERVER server, const char *handler) {
  if (record->server == server) return true;
  TutWarning("%s: gmd client <%s> does not live behind server <%s>: report ignored.\n", handler,
             qs::srv::peer_text(record->name).c_str(), server->name);
  return false;
}

void answer_init(T_IPC_MSG msg, const char *handler, const char *spec) {
  if (msg == nullptr || !TsrvServerRouteMsg(msg)) return;
  // No srv_gmd_ack: the answer acknowledges the request.
  T_SRV_SERVER publisher = known_sender(msg, handler);
  if (publisher == nullptr) return;
  Fields f;
  const std::string parse_warning = std::string(handler) + ": couldn't parse GMD_SRV_INIT msg.\n";
  if (!fields_of(msg, spec, &f, parse_warning.c_str())) return;
  // A project this server does not have holds no receivers: the answer names none, so that
  // the publisher's init completes.
  T_SRV_SUBJECT subject = nullptr;
  if (T_SRV_PROJECT project = lookup_project(f.strs[0])) {
    subject = lookup_subject(project, f.strs[1]);
    if (subject == nullptr) {
      qs::ErrStateGuard keep;
      subject = TsrvSubjectCreate(project, f.strs[1]);
    }
    if (subject != nullptr) {
      if (subject->gmd_sender_servers == nullptr) subject->gmd_sender_servers = TutPtrAryCreate(2);
      ary_add_once(subject->gmd_sender_servers, publisher);
    }
  }
  Receivers r(subject);
  T_IPC_MSG answer = nullptr;
  if (publisher->protocol_version < 67) {
    answer = new_msg(T_MT_SRV_GMD_INIT_RESULT);
    if (answer == nullptr) return;
    TipcMsgAppendInt4(answer, msg->server_seq_num);
    for (size_t i = 0; i < r.names.size(); ++i) {
      TipcMsgAppendStr(answer, r.names[i]);
      TipcMsgAppendInt4(answer, r.modes[i]);
    }
    TipcMsgSetDest(answer, publisher->name);
  } else {
    std::vector<T_INT2> subscribe(r.names.size(), 1);
    answer = receivers_msg(f.strs[0], f.strs[1], r.names, subscribe, r.modes, r.lb, r.warm);
    if (answer == nullptr) return;
    // The answer names the init it answers by its number; it is no group message of its own.
    answer->seq_num = msg->server_seq_num;
    TipcMsgSetDest(answer, "_server");
    TipcMsgSetDestServer(answer, publisher->name, T_TRUE);
  }
  TipcMsgSetSender(answer, self_name());
  TipcMsgSetSenderServer(answer, self_name());
  bool sent = false;
  {
    qs::ErrStateGuard keep;
    sent = TsrvServerMsgSend(publisher, answer) != T_FALSE;
  }
  if (!sent) TutWarning("%s: could not respond to server %s\n", handler, publisher->name);
  TipcMsgDestroy(answer);
}

void delete_result(T_IPC_MSG msg, const char *handler, void (*drop)(T_SRV_GMD_CLIENT, T_SRV_SUBJECT, T_INT4)) {
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  T_SRV_SERVER from = known_sender(msg, handler);
  if (from == nullptr) return;
  Fields f;
  const std::string parse_warning = std::string(handler) + ": could not parse GMD_SRV_INIT_DELETE_RESULT msg.\n";
  if (!fields_of(msg, "ssi", &f, parse_warning.c_str())) return;
  T_SRV_GMD_CLIENT record = lookup_record(nullptr, f.strs[1]);
  if (record == nullptr) {
    TutWarning("%s: can't find gmd_client <%s>. not removing any gmd clients.\n", handler, f.strs[1]);
    return;
  }
  T_SRV_SUBJECT subject = lookup_subject(record->app, f.strs[0]);
  if (subject == nullptr) {
    TutWarning("%s: can't find subject <%s>. not removing subject from gmd client <%s>\n", handler, f.strs[0],
               f.strs[1]);
    return;
  }
  if (!behind(record, from, handler)) return;
  qs::ErrStateGuard keep;
  drop(record, subject, f.ints[0]);
}

bool srv_init_start(T_SRV_SUBJECT subject, T_SRV_CLIENT client) {
  if (subject == nullptr || subject->app == nullptr || T_GPA_COUNT(subject->wc_server_table) == 0) return false;
  T_IPC_MSG msg = init_msg(subject, client != nullptr ? client->name : kNone);
  if (msg == nullptr) return false;
  {
    qs::ErrStateGuard keep;
    TsrvServerGroupMsgStart(msg, subject->wc_server_table, nullptr);
  }
  // A completion comes only when the message waits for at least one server.
  bool waits = false;
  if (msg->server_seq_num != 0) {
    qs::ErrStateGuard keep;
    waits = TsrvServerSendAckLookupBySeqNum(msg->server_seq_num) != nullptr;
  }
  TipcMsgDestroy(msg);
  return waits;
}

void srv_init_one(T_SRV_SERVER server, T_SRV_SUBJECT subject) {
  if (server == nullptr || subject == nullptr || subject->app == nullptr || server->destroy_flag) return;
  T_IPC_MSG msg = init_msg(subject, kNone);
  if (msg == nullptr) return;
  // An acknowledged message to that one server (sent once there is a path to it); its answer
  // is the acknowledgement.
  TipcMsgSetDest(msg, server->name);
  {
    qs::ErrStateGuard keep;
    TsrvServerMsgStart(server, msg);
  }
  // The new server's answer resends what its clients owe; the subject's publishers wait until
  // then, so that nothing newer reaches those clients before it.
  if (subject->gmd_init_table == nullptr) subject->gmd_init_table = TutPtrAryCreate(4);
  TipcMsgDestroy(msg);
}

void init_complete(T_IPC_MSG msg) {
  Fields f;
  if (!fields_of(msg, "sss", &f, "TsrvCbServerSrvGmdInitResult: could not parse GMD_SRV_INIT msg.\n")) return;
  // Clients wait in the subject's table until the last init of the subject completed.
  if (init_running(f.strs[0], f.strs[1])) return;
  if (TutStrCmpi(f.strs[2], kNone) != 0) {
    qs::ErrStateGuard keep;
    srvGmdInitComplete(f.strs[0], f.strs[1], f.strs[2]);
    return;
  }
  if (T_SRV_SUBJECT subject = lookup_subject(lookup_project(f.strs[0]), f.strs[1])) init_release(subject);
}

void srv_delete_init(T_SRV_SUBJECT subject, T_PTR_ARY servers) {
  if (subject == nullptr || subject->app == nullptr || servers == nullptr || T_GPA_COUNT(servers) == 0) return;
  T_IPC_MSG msg = new_msg(T_MT_SRV_GMD_DELETE_INIT);
  if (msg == nullptr) return;
  TipcMsgAppendStr(msg, subject->app->name);
  TipcMsgAppendStr(msg, subject->name);
  start_to(msg, servers);
}

void client_returning(T_SRV_CLIENT client) {
  if (client != nullptr && std::find(returning().begin(), returning().end(), client) == returning().end())
    returning().push_back(client);
}

void client_gone(T_SRV_CLIENT client) {
  std::erase(returning(), client);
  std::erase_if(holds(), [client](const Hold &h) { return h.client == client; });
}

void report_complete(T_IPC_MSG report) {
  if (report == nullptr || holds().empty()) return;
  const T_INT4 seq = report->server_seq_num;
  std::erase_if(holds(), [seq](const Hold &h) { return h.report == seq; });
}

bool holding() { return !holds().empty(); }

bool held(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (holds().empty() || msg->delivery_mode == T_IPC_DELIVERY_BEST_EFFORT || msg->resend_mode) return false;
  T_SRV_SERVER from = sender_of(msg);
  for (const Hold &h : holds())
    if (h.client == client && h.server == from) return true;
  return false;
}

void server_leaving(T_SRV_SERVER server) {
  std::erase_if(holds(), [server](const Hold &h) { return h.server == server; });
  if (server == nullptr || server->gmd_recv_table == nullptr) return;
  T_PTR_ARY table = server->gmd_recv_table;
  for (T_INT4 i = T_GPA_COUNT(table) - 1; i >= 0; --i) {
    if (i >= T_GPA_COUNT(table)) continue;
    auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(table, i));
    if (record->disconnect_mode == 1) {
      // It waits for its server (or another) to bring it back within client_reconnect_timeout;
      // meanwhile it is chosen only as a warm receiver.
      TutPtrAryRemove(table, record);
      record->server = nullptr;
      qs::srv::receivers_changed();
      record->disconnect_time = TutGetWallTime();
      record->warm = 1;
    } else {
      TsrvGmdClientDestroy(record, T_ERR_GMD_RECEIVER_EXIT);
    }
  }
}

}  // namespace qs::srv::gmd::group

extern "C" {

// ---- what this server tells the publishing servers ----

T_BOOL TsrvServerSrvGmdClientStatus(T_CONST_STR project_name, T_CONST_STR client_name, T_INT4 status,
                                    T_INT4 err_num, T_PTR_ARY servers) {
  if (project_name == nullptr || client_name == nullptr || servers == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = new_msg(T_MT_SRV_GMD_CLIENT_STATUS);
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, project_name);
  TipcMsgAppendStr(msg, client_name);
  TipcMsgAppendInt4(msg, status);
  TipcMsgAppendInt4(msg, err_num);
  qs::srv::msg_set_project(msg, kNoProject);
  start_to(msg, servers);
  return T_TRUE;
}

T_BOOL TsrvServerSrvGmdInitAddResult(T_CONST_STR project_name, T_CONST_STR subject_name, T_CONST_STR client_name,
                                     T_PTR_ARY servers, T_INT4 disconnect_mode) {
  if (project_name == nullptr || subject_name == nullptr || client_name == nullptr || servers == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = new_msg(T_MT_SRV_GMD_INIT_ADD_RESULT);
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, project_name);
  TipcMsgAppendStr(msg, subject_name);
  TipcMsgAppendStr(msg, client_name);
  TipcMsgAppendInt4(msg, disconnect_mode);
  start_to(msg, servers);
  return T_TRUE;
}

T_BOOL TsrvServerSrvGmdInitDeleteResult(T_CONST_STR client_name, T_CONST_STR subject_name, T_INT4 err_num,
                                        T_PTR_ARY servers) {
  if (client_name == nullptr || subject_name == nullptr || servers == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = new_msg(T_MT_SRV_GMD_INIT_DELETE_RESULT);
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, subject_name);
  TipcMsgAppendStr(msg, client_name);
  TipcMsgAppendInt4(msg, err_num);
  start_to(msg, servers);
  return T_TRUE;
}

T_BOOL TsrvServerSrvGmdClientSubjectSetSubscribe(T_CONST_STR project_name, T_CONST_STR subject_name,
                                                 T_CONST_STR client_name, T_INT4 disconnect_mode, T_BOOL lb_flag,
                                                 T_INT4 warm, T_BOOL subscribe_flag, T_PTR_ARY servers) {
  if (project_name == nullptr || subject_name == nullptr || client_name == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (servers == nullptr || T_GPA_COUNT(servers) == 0) return T_TRUE;
  T_PTR_ARY fresh = servers_by_version(servers, true);
  T_PTR_ARY old = servers_by_version(servers, false);
  if (T_GPA_COUNT(fresh) > 0) {
    std::vector<T_STR> names{const_cast<T_STR>(client_name)};
    std::vector<T_INT2> subscribe{static_cast<T_INT2>(subscribe_flag ? 1 : 0)};
    std::vector<T_INT2> modes{static_cast<T_INT2>(disconnect_mode)};
    std::vector<T_INT2> lb{static_cast<T_INT2>(lb_flag ? 1 : 0)};
    std::vector<T_INT2> warms{static_cast<T_INT2>(warm)};
    T_IPC_MSG report = receivers_msg(project_name, subject_name, names, subscribe, modes, lb, warms);
    T_SRV_CLIENT back = nullptr;
    if (subscribe_flag && report != nullptr) {
      for (T_SRV_CLIENT c : returning())
        if (c->app != nullptr && TutStrCmpi(c->app->name, project_name) == 0 && TutStrCmpi(c->name, client_name) == 0)
          back = c;
      // Kept for the destruction of the record's last reference, below.
      TipcMsgIncrRefCount(report);
    }
    start_to(report, fresh);
    if (back != nullptr) {
      qs::ErrStateGuard keep;
      if (report->server_seq_num != 0 && TsrvServerSendAckLookupBySeqNum(report->server_seq_num) != nullptr)
        for (T_INT4 i = 0; i < T_GPA_COUNT(fresh); ++i)
          holds().push_back(Hold{back, static_cast<T_SRV_SERVER>(T_GPA_ITEM(fresh, i)), report->server_seq_num});
      std::erase(returning(), back);
    }
    if (subscribe_flag && report != nullptr) TipcMsgDestroy(report);
  }
  if (T_GPA_COUNT(old) > 0) {
    if (subscribe_flag)
      TsrvServerSrvGmdInitAddResult(project_name, subject_name, client_name, old, disconnect_mode);
    else
      TsrvServerSrvGmdInitDeleteResult(client_name, subject_name, 0, old);
  }
  TutPtrAryDestroy(fresh, nullptr, nullptr);
  TutPtrAryDestroy(old, nullptr, nullptr);
  return T_TRUE;
}

T_BOOL TsrvServerSrvGmdDeleteInit(T_SRV_SUBJECT subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::srv::gmd::group::srv_delete_init(subject, subject->wc_server_table);
  return T_TRUE;
}

// ---- handlers of the other servers' messages ----

void TsrvCbServerSrvGmdInit(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::gmd::group::answer_init(qs::srv::group::msg_of(data), "TsrvCbServerSrvGmdInit", "sss");
}

void TsrvCbServerSrvGmdClientSubjectSetSubscribe(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr) return;
  static const char kHandler[] = "TsrvCbServerSrvGmdClientSubjectSetSubscribe";
  // An answer to this server's gmd_srv_init carries the init's number as its sequence number;
  // a report of one change is a group message of its own.
  const bool answer = msg->seq_num != 0;
  if (answer ? !TsrvServerRouteMsg(msg) : !TsrvCbServerGroupMsgCheck(msg)) return;
  T_SRV_SERVER from = known_sender(msg, kHandler);
  if (from == nullptr) return;
  AnswerDone done(answer ? from : nullptr, msg->seq_num);
  Fields f;
  const size_t n = read_fields(msg, "ssaHHHH", &f) ? f.arrays[0].size() : 0;
  bool same = !f.strs.empty() && f.int2_arrays.size() == 4;
  for (size_t k = 0; same && k < f.int2_arrays.size(); ++k) same = f.int2_arrays[k].size() == n;
  if (!same) {
    bad_msg(msg, "TsrvCbServerSrvGmdClientSubjectSetSubscribe: could not parse SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE "
                 "msg.\n");
    return;
  }
  T_SRV_SUBJECT subject = nullptr;
  if (!find_target(kHandler, f.strs[0], f.strs[1], from, &subject)) return;
  T_SRV_PROJECT project = subject->app;
  const std::vector<T_INT2> &subscribe = f.int2_arrays[0], &modes = f.int2_arrays[1], &lb = f.int2_arrays[2],
                            &warm = f.int2_arrays[3];
  for (size_t i = 0; i < n; ++i) {
    const char *name = f.arrays[0][i];
    T_SRV_GMD_CLIENT record = nullptr;
    // A warm receiver reported back: it is resent everything it owes (not only what it owes
    // for this subject), as its server holds the copies that were on the way meanwhile.
    T_SRV_GMD_CLIENT before = lookup_record(project, name);
    const bool back = before != nullptr && before->warm != 0 && subscribe[i] == 1 && warm[i] == 0;
    if (subscribe[i] == 1) {
      if (modes[i] < 0 || modes[i] > 2) {
        TutWarning("%s: bad disconnect mode %d for gmd client <%s>: entry skipped.\n", kHandler, modes[i], name);
        continue;
      }
      record = remote_receiver(name, modes[i], project, from, warm[i] != 0 ? 1 : 0, kHandler);
      if (record == nullptr) continue;
    } else {
      // An unknown entry is skipped; the others still count.
      record = lookup_record(project, name);
      if (record == nullptr) {
        TutWarning("%s: can't find gmd_client <%s>. not removing any gmd clients.\n", kHandler, name);
        continue;
      }
      if (!behind(record, from, kHandler)) continue;
    }
    qs::ErrStateGuard keep;
    TsrvGmdClientSubjectSetSubscribe(record, subject, lb[i] != 0 ? T_TRUE : T_FALSE, subscribe[i] == 1 ? T_TRUE : T_FALSE);
    if (back && (record = lookup_record(project, name)) != nullptr && record->resend_flag) {
      TsrvServerClientMsgResend(record);
      record->resend_flag = 0;
    }
  }
}

void TsrvCbServerSrvGmdInitResult(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr) return;
  if (msg->dest == nullptr || !is_self(msg->dest)) {
    T_SRV_SERVER to = lookup_server(msg->dest);
    if (to == nullptr) {
      TutWarning("TsrvCbServerSrvGmdInitResult: could not lookup server %s", msg->dest != nullptr ? msg->dest : "");
      return;
    }
    qs::ErrStateGuard keep;
    if (!TsrvServerMsgSend(to, msg)) TutWarning("TsrvCbServerSrvGmdInitResult:could not send message to %s", to->name);
    return;
  }
  T_SRV_SERVER from = known_sender(msg, "TsrvCbServerSrvGmdInitResult");
  if (from == nullptr) return;
  T_INT4 count = 0, seq = 0;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgGetNumFields(msg, &count) || count < 1 || !TipcMsgSetCurrent(msg, 0) || !TipcMsgNextInt4(msg, &seq)) {
      bad_msg(msg, "TsrvCbServerSrvGmdInitResult: could not parse GMD_SRV_INIT_RESULT msg.\n");
      return;
    }
  }
  AnswerDone done(from, seq);
  if (done.init() == nullptr) return;
  Fields init;
  if (!read_fields(done.init(), "sss", &init)) {
    bad_msg(done.init(), "TsrvCbServerSrvGmdInitResult: could not parse GMD_SRV_INIT msg.\n");
    return;
  }
  T_SRV_SUBJECT subject = nullptr;
  if (!find_target("TsrvCbServerSrvGmdInitResult", init.strs[0], init.strs[1], from, &subject)) return;
  // Pairs of name and disconnect mode while a name follows.
  std::vector<std::pair<std::string, T_INT4>> pairs;
  {
    qs::ErrStateGuard keep;
    for (T_INT4 at = 1; at + 1 < count; at += 2) {
      T_STR name = nullptr;
      T_INT4 mode = 0;
      if (!TipcMsgNextStr(msg, &name) || name == nullptr || !TipcMsgNextInt4(msg, &mode)) break;
      pairs.emplace_back(name, mode);
    }
  }
  for (const auto &[name, mode] : pairs) {
    if (mode < 0 || mode > 2) continue;
    T_SRV_GMD_CLIENT record = remote_receiver(name.c_str(), mode, subject->app, from, 0, "TsrvCbServerSrvGmdInitResult");
    qs::ErrStateGuard keep;
    if (record != nullptr) TsrvGmdClientSubjectSetSubscribe(record, subject, T_TRUE, T_TRUE);
  }
}

void TsrvCbServerSrvGmdInitAddResult(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  T_SRV_SERVER from = known_sender(msg, "TsrvCbServerSrvGmdInitAddResult");
  if (from == nullptr) return;
  Fields f;
  if (!fields_of(msg, "sssi", &f, "TsrvCbServerSrvGmdInitAddResult: could not parse GMD_SRV_INIT_ADD_RESULT msg.\n")) return;
  T_SRV_SUBJECT subject = nullptr;
  if (!find_target("TsrvCbServerSrvGmdInitAddResult", f.strs[0], f.strs[1], from, &subject)) return;
  if (f.ints[0] < 0 || f.ints[0] > 2) return;
  qs::ErrStateGuard keep;
  if (T_SRV_GMD_CLIENT record =
          remote_receiver(f.strs[2], f.ints[0], subject->app, from, 0, "TsrvCbServerSrvGmdInitAddResult"))
    TsrvGmdClientSubjectSetSubscribe(record, subject, T_TRUE, T_TRUE);
}

void TsrvCbServerSrvGmdInitDeleteResult(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  // The receiver leaves the subject; with no subject left its record ends.
  qs::srv::gmd::group::delete_result(qs::srv::group::msg_of(data), "TsrvCbServerSrvGmdInitDeleteResult",
                                     [](T_SRV_GMD_CLIENT record, T_SRV_SUBJECT subject, T_INT4) {
                                       TsrvGmdClientSubjectSetSubscribe(record, subject, T_TRUE, T_FALSE);
                                     });
}

void TsrvCbServerSrvGmdClientStatus(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  Fields f;
  if (!fields_of(msg, "ssii", &f, "TsrvCbServerSrvGmdClientStatus: could not parse SRV_GMD_CLIENT_STATUS msg.\n")) return;
  T_SRV_PROJECT project = lookup_project(f.strs[0]);
  if (project == nullptr) {
    TutWarning("TsrvCbServerSrvGmdClientStatus: can't find app <%s>. not adding gmd client <%s>\n", f.strs[0],
               f.strs[1]);
    return;
  }
  T_SRV_GMD_CLIENT record = lookup_record(project, f.strs[1]);
  if (record == nullptr) {
    TutWarning("TsrvCbServerSrvGmdClientStatus: can't find gmd_client <%s>. not updating any gmd clients.\n", f.strs[1]);
    return;
  }
  const T_INT4 status = f.ints[0];
  if (status != 0 && status != 1 && status != 2) {
    TutWarning("TsrvCbServerSrvGmdClientStatus: don't understand status code <%d> for gmd client <%s>.\n",
               static_cast<int>(status), f.strs[1]);
    return;
  }
  T_SRV_SERVER from = sender_of(msg);
  if (status == 0 || from == nullptr || !behind(record, from, "TsrvCbServerSrvGmdClientStatus")) return;
  if (status == 1) {
    record->warm = 1;
    return;
  }
  qs::ErrStateGuard keep;
  TsrvGmdClientDestroy(record, f.ints[1]);
}

void TsrvCbServerSrvGmdDeleteInit(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  T_SRV_SERVER from = known_sender(msg, "TsrvCbServerSrvGmdDeleteInit");
  if (from == nullptr) return;
  Fields f;
  if (!fields_of(msg, "ss", &f, "TsrvCbServerSrvGmdDeleteInit: could not parse GMD_SRV_DELETE_INIT msg.\n")) return;
  T_SRV_PROJECT project = lookup_project(f.strs[0]);
  if (project == nullptr) {
    TutWarning("TsrvCbServerSrvGmdDeleteInit: can't find app <%s>. can not remove gmd watching from subject <%s>\n",
               f.strs[0], f.strs[1]);
    return;
  }
  T_SRV_SUBJECT subject = lookup_subject(project, f.strs[1]);
  if (subject == nullptr) {
    TutWarning("TsrvCbServerSrvGmdDeleteInit: can't find subject <%s>. can not remove gmd watching for server <%s>\n",
               f.strs[1], from->name);
    return;
  }
  if (subject->gmd_sender_servers == nullptr) {
    TutWarning("TsrvCbServerSrvGmdDeleteInit: subject <%s> does not have a list of gmd publishers\n", subject->name);
    return;
  }
  if (!qs::srv::ary_remove(subject->gmd_sender_servers, from)) {
    TutWarning("TsrvCbServerSrvGmdDeleteInit: server <%s> is not in subjects <%s> list of gmd publishers\n", from->name,
               subject->name);
    return;
  }
  if (T_GPA_COUNT(subject->gmd_sender_servers) > 0) return;
  TutPtrAryDestroy(subject->gmd_sender_servers, nullptr, nullptr);
  subject->gmd_sender_servers = nullptr;
  qs::ErrStateGuard keep;
  TsrvSubjectDestroy(subject);
}

void TsrvCbServerGmdAck(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvServerRouteMsg(msg)) return;
  Fields f;
  if (msg->dest == nullptr || !read_fields(msg, "i", &f)) {
    bad_msg(msg, "TsrvCbServerGmdAck: could not parse message.\n");
    return;
  }
  const char *sender = msg->sender != nullptr ? msg->sender : "";
  T_SRV_GMD_CLIENT record = nullptr;
  if (msg->app != nullptr && msg->sender != nullptr) record = lookup_record(lookup_project(msg->app), msg->sender);
  if (record == nullptr) {
    TsrvVerbose("TsrvCbServerGmdAck: Could not find gmd client for sender <%s> and seq num %ld.\n", sender,
                static_cast<long>(f.ints[0]));
    return;
  }
  // Only the server a receiver lives behind acknowledges for it.
  T_SRV_SERVER from = sender_of(msg);
  if (from == nullptr || record->server != from) {
    TsrvVerbose("TsrvCbServerGmdAck: gmd client <%s> does not live behind server <%s>: acknowledgement ignored.\n",
                sender, msg->sender_server != nullptr ? msg->sender_server : "");
    return;
  }
  qs::ErrStateGuard keep;
  if (T_SRV_CLIENT_RECV_ACK ack = TsrvClientRecvAckLookup(record, msg->dest, f.ints[0])) TsrvClientRecvAckDestroy(ack, 1, 0);
}

}  // extern "C"
