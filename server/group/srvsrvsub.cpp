// What the servers of a group subscribe: the announcement of this server's own subscriptions,
// the record of another server's subscription of a subject (a wildcard replacing the plain
// subscriptions it covers), and stop requests relayed from server to server.
#include <map>
#include <string>
#include <vector>

#include "group.h"
#include "../gmd/gmd.h"

namespace {

using qs::srv::ary_add_once;
using qs::srv::ary_contains;
using qs::srv::ary_remove;
using qs::srv::group::bad_msg;
using qs::srv::group::Fields;
using qs::srv::group::is_self;
using qs::srv::group::read_fields;

// The last stop number seen from each origin server.  A stop goes around every cycle of direct
// connections; a server that stays up drops the copies that come back.  The group messages'
// sequence memory of the origin is not touched.
std::map<std::string, T_INT4> &last_stops() {
  static std::map<std::string, T_INT4> stops;
  return stops;
}

std::string fold(const char *name) {
  std::string s = name != nullptr ? name : "";
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Records the stop number of an origin; false for one seen already.
bool stop_is_new(const char *origin, T_INT4 seq) {
  auto [it, inserted] = last_stops().try_emplace(fold(origin), seq);
  if (inserted) return true;
  if (!qs::srv::group::seq_is_new(it->second, seq)) return false;
  it->second = seq;
  return true;
}

T_SRV_SERVER lookup(const char *name) {
  qs::ErrStateGuard keep;
  return TsrvServerLookup(name);
}

}  // namespace

namespace qs::srv {

void stop_relay(T_INT4 type, T_IPC_MSG from_msg, T_SRV_SERVER from_server) {
  T_IPC_MSG relay = TipcMsgCreate(TipcMtLookupByNum(T_MT_SERVER_STOP_CALL));
  if (relay == nullptr) return;
  TipcMsgAppendInt4(relay, type);
  TipcMsgSetSender(relay, group::self_name());
  // A stop accepted here, or one that came without a number, is numbered by this server.
  if (from_msg == nullptr || from_msg->server_seq_num == 0 || from_msg->sender_server == nullptr) {
    TipcMsgSetSenderServer(relay, group::self_name());
    relay->server_seq_num = next_server_seq_num();
    stop_is_new(group::self_name(), relay->server_seq_num);
  } else {
    TipcMsgSetSenderServer(relay, from_msg->sender_server);
    relay->server_seq_num = from_msg->server_seq_num;
  }
  T_SRV_SERVER except = from_server;
  {
    qs::ErrStateGuard keep;
    TsrvServerDirectMsgSend(relay, except);
  }
  TipcMsgDestroy(relay);
  // The server may exit next: every relay goes out now, each within its write budget.
  std::vector<T_SRV_SERVER> direct;
  for (T_INT4 i = 0; TsrvDirectServerTable != nullptr && i < T_GPA_COUNT(TsrvDirectServerTable); ++i)
    direct.push_back(static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i)));
  for (T_SRV_SERVER server : direct) {
    if (!ary_contains(TsrvDirectServerTable, server) || server->conn == nullptr || server->destroy_flag) continue;
    qs::ErrStateGuard keep;
    group::flush_bounded(server->conn);
  }
}

}  // namespace qs::srv

extern "C" {

T_BOOL TsrvServerGroupServerSubscribe(T_CONST_STR server_name, T_CONST_STR project, T_CONST_STR subject,
                                      T_BOOL subscribe_status) {
  if (server_name == nullptr || project == nullptr || subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE));
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, server_name);
  TipcMsgAppendStr(msg, project);
  TipcMsgAppendStr(msg, subject);
  TipcMsgAppendInt4(msg, subscribe_status ? 1 : 0);
  TsrvServerGroupMsgStart(msg, nullptr, nullptr);
  TipcMsgDestroy(msg);
  return T_TRUE;
}

T_BOOL TsrvServerSubjectSetSubscribe(T_CONST_STR server_name, T_CONST_STR project_name, T_CONST_STR subject_name,
                                     T_BOOL subscribe_flag) {
  if (const auto other = qs::srv::kind().server_subject_set_subscribe)
    return other(server_name, project_name, subject_name, subscribe_flag);
  if (server_name == nullptr || project_name == nullptr || subject_name == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // This server's own subscriptions are its subjects' own state, never a record of another.
  if (is_self(server_name)) return T_TRUE;
  T_SRV_SERVER server = lookup(server_name);
  if (server == nullptr || server->server_subscribe_table == nullptr) {
    TutWarning("TsrvServerSubjectSetSubscribe: unknown %s <%s>: subscription to <%s> in project <%s> ignored.\n",
               qs::srv::kind().name, server_name, subject_name, project_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  if (subscribe_flag) {
    TsrvVerbose("Server <%s> subscribing to subject <%s> in project <%s>.\n", server_name, subject_name, project_name);
    T_SRV_PROJECT project = nullptr;
    {
      qs::ErrStateGuard keep;
      project = TsrvProjectLookup(project_name);
      if (project == nullptr) project = TsrvProjectCreate(project_name);
    }
    if (project == nullptr) return T_FALSE;
    T_SRV_SUBJECT subject = nullptr;
    {
      qs::ErrStateGuard keep;
      subject = TsrvSubjectLookup(project, subject_name);
      if (subject == nullptr) subject = TsrvSubjectCreate(project, subject_name);
    }
    if (subject == nullptr) {
      qs::ErrStateGuard keep;
      TsrvProjectDestroy(project);
      return T_FALSE;
    }
    if (ary_contains(subject->server_subscribe_table, server)) return T_TRUE;
    if (qs::srv::subject_has_wildcard(subject->name)) {
      // A wildcard covers the plain subjects it matches: the server's own subscriptions of them
      // go.  Destroying an unused one takes it out of the links, so the walk goes from the end.
      for (T_INT4 i = T_GPA_COUNT(subject->match_table); i-- > 0;) {
        if (i >= T_GPA_COUNT(subject->match_table)) continue;
        auto matched = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i));
        if (qs::srv::subject_has_wildcard(matched->name) || !ary_contains(matched->server_subscribe_table, server))
          continue;
        TsrvVerbose(
            "Unsubscribing server <%s> from subject <%s>, because subject <%s> provides wider subscribe coverage.\n",
            server_name, matched->name, subject->name);
        ary_remove(matched->server_subscribe_table, server);
        ary_remove(server->server_subscribe_table, matched);
        TsrvSubjectWildcardTraverse(matched, srvSubjectWildcardRemoveServerTf, nullptr, nullptr, server, nullptr);
        qs::ErrStateGuard keep;
        TsrvSubjectDestroy(matched);
      }
    }
    TutPtrAryAppend(subject->server_subscribe_table, server, nullptr);
    qs::srv::table_add(server->server_subscribe_table, subject);
    // The subjects the server starts to receive by this subscription: those this server
    // publishes guaranteed messages to tell it so.
    std::vector<T_SRV_SUBJECT> starts;
    auto consider = [&](T_SRV_SUBJECT s) {
      if (!ary_contains(s->wc_server_table, server)) starts.push_back(s);
    };
    consider(subject);
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->match_table); ++i)
      consider(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i)));
    TsrvSubjectWildcardTraverse(subject, srvSubjectWildcardAddServerTf, nullptr, nullptr, server, nullptr);
    for (T_SRV_SUBJECT s : starts)
      if (s->gmd_recv_table != nullptr) qs::srv::gmd::group::srv_init_one(server, s);
    TsrvServerSubscribeCbCall(server, subject, T_TRUE);
    return T_TRUE;
  }
  TsrvVerbose("Server <%s> unsubscribing from subject <%s> in project <%s>.\n", server_name, subject_name,
              project_name);
  T_SRV_PROJECT project = nullptr;
  {
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(project_name);
  }
  if (project == nullptr) {
    TutWarning(
        "TsrvServerSubjectSetSubscribe: could not find project <%s> while attempting to unsubscribe from subject "
        "<%s>\n",
        project_name, subject_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  T_SRV_SUBJECT subject = nullptr;
  {
    qs::ErrStateGuard keep;
    subject = TsrvSubjectLookup(project, subject_name);
  }
  if (subject == nullptr) {
    TutWarning("TsrvServerSubjectSetSubscribe: could not find subject <%s> in project <%s> while attempting to "
               "unsubscribe\n",
               subject_name, project_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  if (!ary_contains(subject->server_subscribe_table, server)) {
    TutWarning("TsrvServerSubjectSetSubscribe: server <%s> is not subscribing to subject <%s> in project <%s>\n",
               server_name, subject_name, project_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  // Inside a batch of removals (the messages of one read of the link) the server's table gives
  // up its subjects in one pass and the unused subjects go after it.
  ary_remove(subject->server_subscribe_table, server);
  qs::srv::table_remove(server->server_subscribe_table, subject);
  TsrvSubjectWildcardTraverse(subject, srvSubjectWildcardRemoveServerTf, nullptr, nullptr, server, nullptr);
  TsrvServerSubscribeCbCall(server, subject, T_FALSE);
  qs::srv::subject_release(subject);
  return T_TRUE;
}

void TsrvCbServerServerSubjectSetSubscribe(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  Fields f;
  if (!read_fields(msg, "sssi", &f)) {
    bad_msg(msg, "TsrvCbServerServerSubjectSetSubscribe: could not parse message.\n");
    return;
  }
  qs::ErrStateGuard keep;
  TsrvServerSubjectSetSubscribe(f.strs[0], f.strs[1], f.strs[2], f.ints[0] != 0 ? T_TRUE : T_FALSE);
}

void TsrvCbServerStopCall(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr) return;
  Fields f;
  if (!read_fields(msg, "i", &f)) {
    bad_msg(msg, "TsrvCbServerStopCall: could not parse message.\n");
    return;
  }
  // A copy of a stop that went around a cycle of direct connections: acted on and relayed once.
  if (msg->sender_server != nullptr && msg->server_seq_num != 0 && !stop_is_new(msg->sender_server, msg->server_seq_num))
    return;
  const T_INT4 type = f.ints[0];
  const bool enabled = qs::srv::option_true("enable_stop_msgs");
  if (type == 2) {
    TsrvVerbose("Received stop all message.\n");
    // A server that may not be stopped keeps its clients too.
    if (enabled) qs::srv::quit_all_clients();
  } else if (type == 4) {
    TsrvVerbose("Received stop server message.\n");
  } else {
    TsrvVerbose("TsrvCbServerStopAll: don't know how to stop %d.\n", static_cast<int>(type));
  }
  qs::srv::stop_relay(type, msg, static_cast<T_SRV_SERVER>(arg));
  if (enabled) {
    TsrvConnCleanup();
    TsrvCleanupExit();
    return;
  }
  TsrvVerbose("Enable_Stop_Msgs is FALSE: disallow stop msg.\n");
}

}  // extern "C"
