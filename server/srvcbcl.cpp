// Handlers of the requests clients address to the server itself: subscriptions, the
// guaranteed-delivery requests, control command strings, stop calls and disconnects.
//
// Control commands other than echo and every stop call change the server (a stop call of type
// 2 every server and client of the group), so they are honoured only from a trusted peer: a
// local-link peer that the operating system reports as running under the server's own user or
// root, or a peer whose address the option trusted_peers names.  Others get the refusals.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kind.h"

namespace {

T_IPC_MSG msg_of(T_CB_DATA data) {
  auto *cb_data = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  return cb_data != nullptr && qs::ipc::msg_valid(cb_data->msg) ? cb_data->msg : nullptr;
}

// The one int4 of a request that holds exactly one field of that type.
bool read_one_int4(T_IPC_MSG msg, T_INT4 *value) {
  qs::ErrStateGuard keep;
  return msg->num_fields == 1 && TipcMsgSetCurrent(msg, 0) && TipcMsgNextInt4(msg, value);
}

T_IPC_MSG reply_msg(T_INT4 type) {
  T_IPC_MSG reply = TipcMsgCreate(TipcMtLookupByNum(type));
  if (reply == nullptr) return nullptr;
  TipcMsgSetSender(reply, "_server");
  TipcMsgSetDest(reply, "_client");
  return reply;
}

void send_and_destroy(T_SRV_CLIENT client, T_IPC_MSG reply) {
  if (reply == nullptr) return;
  qs::ErrStateGuard keep;
  TsrvClientMsgSend(client, reply);
  TipcMsgDestroy(reply);
}

bool ends_with_server(const char *name) {
  static constexpr char kSuffix[] = "/_server";
  size_t n = std::strlen(name), k = sizeof kSuffix - 1;
  return n >= k && TutStrCmpi(name + n - k, kSuffix) == 0;
}

}  // namespace

namespace qs::srv {

bool option_true(const char *name) {
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup(name);
  T_BOOL value = T_FALSE;
  return option != nullptr && TutOptionGetBool(option, &value) && value;
}

// Sends control "quit force" to every directly connected client and flushes each.  A flush that
// fails destroys its client, which leaves the table: the walk goes over a copy and skips those
// that are gone.
void quit_all_clients() {
  if (TsrvDirectClientTable == nullptr) return;
  std::vector<T_SRV_CLIENT> clients;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectClientTable); ++i)
    clients.push_back(static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i)));
  for (T_SRV_CLIENT client : clients) {
    if (!qs::srv::ary_contains(TsrvDirectClientTable, client)) continue;
    T_IPC_MSG quit = reply_msg(T_MT_CONTROL);
    if (quit == nullptr) return;
    TipcMsgSetDest(quit, "_all");
    TipcMsgAppendStr(quit, "quit force");
    qs::ErrStateGuard keep;
    if (TsrvClientMsgSend(client, quit)) TsrvClientFlush(client);
    TipcMsgDestroy(quit);
  }
}


std::string host_of(const char *addr) {
  std::string s = addr;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    return close == std::string::npos ? s : s.substr(1, close - 1);
  }
  size_t colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(0, colon);
}

bool client_trusted(T_SRV_CLIENT client) {
  if (client == nullptr) return false;
  T_IPC_CONN conn = client->conn;
  T_INT4 uid = client->peer_cred_known ? client->peer_uid : conn != nullptr ? conn->peer_os_uid : -1;
  const char *addr = client->peer_addr != nullptr ? client->peer_addr : conn != nullptr ? conn->peer_os_addr : nullptr;
  return peer_os_trusted(uid, addr);
}

bool conn_trusted(T_IPC_CONN conn) {
  if (conn == nullptr) return false;
  return peer_os_trusted(conn->peer_os_uid, conn->peer_os_addr);
}

bool peer_os_trusted(T_INT4 uid, const char *addr) {
  if (qs::peer_uid_trusted(uid)) return true;
  if (addr == nullptr || *addr == '\0') return false;
  const std::string host = host_of(addr);
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup("trusted_peers");
  T_OPTION_LIST_NODE list = nullptr;
  if (option == nullptr || !TutOptionGetStrList(option, &list)) return false;
  for (T_OPTION_LIST_NODE n = list; n != nullptr; n = n->next)
    if (n->string != nullptr && TutStrCmpi(n->string, host.c_str()) == 0) return true;
  return false;
}

}  // namespace qs::srv

extern "C" {

void TsrvCbClientSubjectSetSubscribe(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  const bool with_lb = client->conn == nullptr || client->conn->peer_protocol_version >= 67;
  T_STR name = nullptr;
  T_INT4 flag = 0;
  T_INT4 lb = 1;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &name) && TipcMsgNextInt4(msg, &flag) &&
         (!with_lb || TipcMsgNextInt4(msg, &lb)) && name != nullptr;
  }
  if (!ok) {
    qs::srv::report_request(client, "TsrvCbClientSubjectSetSubscribe: could not parse message\n", msg);
    return;
  }
  if (ends_with_server(name)) {
    TutWarning("Client <%s> attempted to %s receiving %s subject.\n", qs::srv::peer_text(client->name).c_str(),
               flag ? "start" : "stop", qs::srv::peer_text(name).c_str());
    return;
  }
  if (TutStrCmpi(name, client->name) == 0 || client->app == nullptr) return;
  if (qs::srv::subject_too_long(client, name, "subscription")) return;
  T_SRV_SUBJECT subject = TsrvSubjectLookup(client->app, name);
  if (subject == nullptr) {
    // Stopping what nobody receives creates nothing.
    if (!flag) return;
    subject = TsrvSubjectCreate(client->app, name);
    if (subject == nullptr) return;
  }
  qs::ErrStateGuard keep;
  if (!TsrvSubjectClientSetSubscribe(subject, client, flag ? T_TRUE : T_FALSE, lb ? T_TRUE : T_FALSE))
    TsrvSubjectDestroy(subject);
}

void TsrvCbClientGmdAck(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  if (msg->num_dest_servers > 0) {
    // Towards the publisher's server, as this client's acknowledgement from this server (the
    // publisher's server takes acknowledgements for a receiver only from the server it lives
    // behind, whatever the client wrote).
    TipcMsgSetSender(msg, client->name);
    if (const char *self = TipcSubjectGetUnique(); self != nullptr && *self != '\0') TipcMsgSetSenderServer(msg, self);
    if (client->app != nullptr) qs::srv::msg_set_project(msg, client->app->name);
    bool here = TsrvServerRouteMsg(msg);
    qs::srv::msg_set_project(msg, nullptr);
    if (!here) return;
  }
  T_INT4 seq_num = 0;
  if (msg->dest == nullptr || !read_one_int4(msg, &seq_num)) {
    qs::srv::report_request(client, "TsrvCbClientGmdAck: could not parse message.\n", msg);
    return;
  }
  T_SRV_GMD_CLIENT record = nullptr;
  {
    qs::ErrStateGuard keep;
    if (client->app != nullptr) record = TsrvGmdClientLookup(client->app, client->name);
  }
  if (record == nullptr) {
    TsrvVerbose("TsrvCbClientGmdAck: Could not find gmd client for sender <%s> and seq num %ld.\n",
                qs::srv::peer_text(client->name).c_str(), static_cast<long>(seq_num));
    return;
  }
  qs::ErrStateGuard keep;
  if (T_SRV_CLIENT_RECV_ACK ack = TsrvClientRecvAckLookup(record, msg->dest, seq_num)) TsrvClientRecvAckDestroy(ack, 1, 0);
}

void TsrvCbClientGmdDelete(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  T_INT4 seq_num = 0;
  if (msg->dest == nullptr || !read_one_int4(msg, &seq_num)) {
    qs::srv::report_request(client, "TsrvCbClientGmdDelete: could not parse message.\n", msg);
    return;
  }
  // Its receivers are no longer waited for, and the publisher gets no answer for it.
  qs::ErrStateGuard keep;
  if (T_SRV_CLIENT_SEND_ACK send_ack = TsrvClientSendAckLookupBySeqNum(client, seq_num)) TsrvClientSendAckDestroy(send_ack);
}

void TsrvCbClientGmdStatusCall(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  T_INT4 seq_num = 0;
  if (msg->dest == nullptr || !read_one_int4(msg, &seq_num)) {
    qs::srv::report_request(client, "TsrvCbClientGmdStatusCall: could not parse message.\n", msg);
    return;
  }
  T_IPC_MSG reply = reply_msg(T_MT_GMD_STATUS_RESULT);
  if (reply == nullptr) return;
  T_SRV_CLIENT_SEND_ACK send_ack = nullptr;
  {
    qs::ErrStateGuard keep;
    send_ack = TsrvClientSendAckLookupBySeqNum(client, seq_num);
  }
  // An unknown number gets no answer.
  if (send_ack == nullptr) {
    TipcMsgDestroy(reply);
    return;
  }
  auto append_names = [reply](T_PTR_ARY names) {
    TipcMsgAppendStrArray(reply, reinterpret_cast<T_STR *>((names)->ptr_ary), T_GPA_COUNT(names));
  };
  std::vector<T_STR> pending;
  for (T_INT4 i = 0; i < T_GPA_COUNT(send_ack->recv_ack_table); ++i)
    pending.push_back(static_cast<T_SRV_CLIENT_RECV_ACK>(T_GPA_ITEM(send_ack->recv_ack_table, i))->gmd_client->name);
  TipcMsgAppendInt4(reply, seq_num);
  append_names(send_ack->success_names);
  append_names(send_ack->failure_names);
  TipcMsgAppendStrArray(reply, pending.data(), static_cast<T_INT4>(pending.size()));
  send_and_destroy(client, reply);
}

void TsrvCbClientGmdInitCall(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  T_STR name = nullptr;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = msg->num_fields >= 1 && TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &name) && name != nullptr;
  }
  if (!ok) {
    qs::srv::report_request(client, "TsrvCbClientGmdInitCall: could not parse message.\n", msg);
    return;
  }
  if (client->app == nullptr) return;
  T_SRV_SUBJECT subject = TsrvSubjectLookup(client->app, name);
  if (subject == nullptr) subject = TsrvSubjectCreate(client->app, name);
  if (subject == nullptr) return;
  subject->gmd_publish_time = qs::srv::pass_wall_time();
  ++client->gmd_init_pending;
  // An init under way answers at its end.
  if (subject->gmd_init_table != nullptr) {
    TutPtrAryAppend(subject->gmd_init_table, client, nullptr);
    return;
  }
  if (subject->gmd_recv_table == nullptr && srvCbClientGmdInit(client, nullptr, subject)) return;
  T_IPC_MSG reply = reply_msg(T_MT_GMD_INIT_RESULT);
  if (reply != nullptr) {
    TipcMsgAppendStr(reply, subject->name);
    send_and_destroy(client, reply);
  }
}

void TsrvCbClientControl(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  const char *self = TipcSubjectGetUnique();
  if (msg->dest == nullptr || (!ends_with_server(msg->dest) && (self == nullptr || TutStrCmpi(msg->dest, self) != 0))) {
    T_SRV_SERVER server = nullptr;
    if (msg->dest != nullptr) {
      qs::ErrStateGuard keep;
      server = TsrvServerLookup(msg->dest);
    }
    if (server == nullptr) {
      // Not for a server: published to the destination like any message.
      TsrvCbClientRouteMsg(conn, data, arg);
      return;
    }
    // The other server runs what it is sent as its own command: only a trusted client's
    // control goes on.
    if (!qs::srv::client_trusted(client)) {
      TutWarning("Control for %s <%s> from untrusted client <%s> dropped.\n", qs::srv::kind().name, server->name,
                 qs::srv::peer_text(client->name).c_str());
      return;
    }
    qs::ErrStateGuard keep;
    TsrvServerMsgSend(server, msg);
    return;
  }
  if (msg->delivery_mode != T_IPC_DELIVERY_BEST_EFFORT && msg->seq_num != 0)
    TsrvClientSendGmdAck(client, msg->seq_num);
  T_STR command = nullptr;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = msg->num_fields == 1 && TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &command) && command != nullptr;
  }
  if (!ok) {
    qs::srv::report_request(client, "TsrvCbClientControl: could not parse CONTROL message.\n", msg);
    return;
  }
  // The command string may be freed by what it runs (a disconnect of this client): a copy.
  std::string text = command;
  if (qs::srv::client_trusted(client)) {
    TutOut("%s parsing command string <%s>.\n", qs::srv::kind().name, qs::srv::peer_text(text.c_str()).c_str());
    TutCommandParseStrInternal(text.c_str(), T_TRUE);
  } else {
    // What an untrusted peer's command writes to the log (its echo) is bounded as its text is,
    // and the line naming its commands is written at most once a second.
    long held = 0;
    if (qs::srv::warn_throttled(client, "control", &held))
      TutOut("%s parsing command string <%s>%s.\n", qs::srv::kind().name, qs::srv::peer_text(text.c_str()).c_str(),
             qs::srv::held_back(held).c_str());
    if (text.size() > qs::srv::kPeerTextMax) text.resize(qs::srv::kPeerTextMax);
    qs::ControlCommandLimit only_echo("echo", qs::srv::kUntrustedPeer);
    TutCommandParseStrInternal(text.c_str(), T_TRUE);
  }
}

void TsrvCbClientServerStopCall(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  T_IPC_MSG reply = reply_msg(T_MT_SERVER_STOP_RESULT);
  if (reply == nullptr) return;
  const qs::srv::ProcessKind &k = qs::srv::kind();
  T_INT4 type = 1;
  const bool parsed = read_one_int4(msg, &type);
  if (!parsed) type = 1;
  const bool enabled = qs::srv::option_true("enable_stop_msgs");
  const bool trusted = qs::srv::client_trusted(client);
  const bool known = type >= 1 && type <= 4;
  // A request that cannot be read, or of an unknown type, stops nothing, unless the process
  // kind ends on every stop call it accepts; the gate holds for every kind.
  const bool stop = enabled && trusted && (k.stop_whatever_type || (parsed && known));
  std::string text;
  if (!parsed) {
    const std::string line = qs::format("%s could not parse message.", k.name);
    qs::srv::report_request(client, (line + "\n").c_str(), msg);
    text = line;
  } else if (!known) {
    text = qs::format("Don't know how to stop <%d>.", static_cast<int>(type));
  } else if (!enabled || !trusted) {
    // The option is the first reason; a refusal by the trust rule names that rule.
    const std::string why = enabled ? qs::srv::kUntrustedPeer : "Enable_Stop_Msgs is FALSE";
    text = why + (type == 1 ? std::string(": disallow stop msg.\n")
                            : qs::format(": disallow stop msg for this %s.\n", k.name));
  } else {
    static const char *const kStopping[] = {"%s stopping.", "All %s and clients stopping.",
                                            "%s and its clients stopping.", "All %s stopping."};
    text = qs::format(kStopping[type - 1], type == 2 || type == 4 ? k.plural : k.name);
  }
  if (stop && parsed && known) {
    if (type == 2 || type == 3) qs::srv::quit_all_clients();
    // Types 2 and 4 reach every other server of the group.
    if (type == 2 || type == 4) qs::srv::stop_relay(type, nullptr, nullptr);
  }
  // The listening connections close before the answer goes out: a client told that the server
  // stops finds nobody accepting.
  if (stop) TsrvConnCleanup();
  if (!enabled) TsrvVerbose("Enable_Stop_Msgs is FALSE: disallow stop msg.\n");
  TipcMsgAppendStr(reply, text.c_str());
  {
    qs::ErrStateGuard keep;
    if (TsrvClientMsgSend(client, reply)) TsrvClientFlush(client);
  }
  TipcMsgDestroy(reply);
  if (stop) TsrvCleanupExit();
}

void TsrvCbClientDisconnect(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  T_INT2 mode = 0;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = msg->num_fields == 1 && TipcMsgSetCurrent(msg, 0) && TipcMsgNextInt2(msg, &mode);
  }
  if (!ok) {
    qs::srv::report_request(client, "TsrvCbClientDisconnect: could not parse DISCONNECT message.\n", msg);
    return;
  }
  if (!TsrvClientSetDisconnectMode(client, mode))
    TutWarning("Bad DISCONNECT mode %d from client %s.\n", static_cast<int>(mode),
               qs::srv::peer_text(client->name).c_str());
  TsrvClientDestroy(client);
}

}  // extern "C"
