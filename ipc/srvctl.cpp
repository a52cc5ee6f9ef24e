// A session's process callbacks for what its peer tells a client about itself: control
// messages, which run a command line, and the reports of failed guaranteed delivery.
//
// Every client of a server can publish to any subject, so a message's type says nothing about
// who sent it; its sender does, because the server stamps every client's messages with that
// client's name.  "_server" is therefore the server itself (a trusted stop, the server's own
// gmd_nack), and only the server or a sender the option trusted_control_senders names may run
// more than echo in this process or fail its guaranteed messages.
#include <string>

#include "srv_internal.h"

namespace {

T_IPC_MSG msg_of(T_CB_DATA data) { return reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg; }

// The message's sender, "" without one.
std::string sender_of(T_IPC_MSG msg) {
  T_STR sender = nullptr;
  qs::ErrStateGuard keep;
  return TipcMsgGetSender(msg, &sender) && sender != nullptr ? std::string(sender) : std::string();
}

using qs::ipc::srv::Session;

bool from_peer(Session &s, T_IPC_MSG msg) { return sender_of(msg) == s.traits.peer_subject; }

// Whether the sender is one trusted_control_senders names, as given or completed with the
// default subject prefix (the server stamps absolute names).
bool listed_sender(const char *sender) {
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup("trusted_control_senders");
  T_OPTION_LIST_NODE list = nullptr;
  if (option == nullptr || !TutOptionGetStrList(option, &list)) return false;
  for (T_OPTION_LIST_NODE n = list; n != nullptr; n = n->next) {
    if (n->string == nullptr || *n->string == '\0') continue;
    if (TutStrCmpi(n->string, sender) == 0) return true;
    const std::string full = qs::ipc::srv::complete_subject(n->string);
    if (!full.empty() && TutStrCmpi(full.c_str(), sender) == 0) return true;
  }
  return false;
}

}  // namespace

namespace qs::ipc::srv {

bool control_sender_trusted(Session &s, T_IPC_MSG msg) {
  const std::string sender = sender_of(msg);
  if (sender == s.traits.peer_subject) return true;
  if (s.traits.peer_control_alias != nullptr && sender == s.traits.peer_control_alias) return true;
  return !sender.empty() && listed_sender(sender.c_str());
}

void attach_process_cbs(Session &s, T_IPC_CONN conn) {
  const struct {
    T_INT4 type;
    T_CB_FUNC fn;
  } cbs[] = {
      {T_MT_CONTROL, s.traits.control_cb},
      {T_MT_GMD_FAILURE, s.traits.gmd_process_cbs ? s.traits.gmd_failure_cb : nullptr},
      {T_MT_GMD_NACK, s.traits.gmd_process_cbs ? s.traits.gmd_nack_cb : nullptr},
  };
  qs::ErrStateGuard keep;
  for (const auto &cb : cbs) {
    if (cb.fn == nullptr) continue;
    T_IPC_MT mt = TipcMtLookupByNum(cb.type);
    if (mt == nullptr) continue;
    if (TipcConnProcessCbLookup(conn, mt, cb.fn, nullptr) == nullptr) TipcConnProcessCbCreate(conn, mt, cb.fn, nullptr);
  }
}

void process_control(Session &s, T_CB_DATA data) {
  T_IPC_MSG msg = msg_of(data);
  if (msg == nullptr) return;
  T_STR text = nullptr;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = msg->type == T_MT_CONTROL && msg->num_fields == 1 && TipcMsgSetCurrent(msg, 0) &&
         TipcMsgNextStr(msg, &text) && text != nullptr;
  }
  if (!ok) {
    TutWarning("%sProcessControl2: received bad CONTROL message.\n", s.traits.cb_prefix);
    TipcMsgPrintError(msg);
    return;
  }
  // What the command line runs may destroy the message (a disconnect): a copy.
  const std::string line = text;
  if (control_sender_trusted(s, msg)) {
    TutCommandParseStrInternal(line.c_str(), T_TRUE);
    return;
  }
  const std::string reason = "Sender <" + sender_of(msg) + "> is not trusted (trusted: " + s.traits.peer_subject +
                             ", or a sender in trusted_control_senders)";
  qs::ControlCommandLimit only_echo("echo", reason.c_str());
  TutCommandParseStrInternal(line.c_str(), T_TRUE);
}

void process_gmd_failure(Session &s, T_CB_DATA data) {
  T_IPC_MSG msg = msg_of(data);
  if (msg == nullptr) return;
  T_IPC_MSG failed = nullptr;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = TipcMsgSetCurrent(msg, 0) && TipcMsgNextMsg(msg, &failed) && failed != nullptr;
  }
  if (!ok) {
    TutWarning("%sProcessGmdFailure2: could not parse message.\n", s.traits.cb_prefix);
    TipcMsgPrint(msg, TutOut);
    return;
  }
  // The server keeps nothing more for a message the process has given up on.
  qs::ErrStateGuard keep;
  send_seq_num(s, T_MT_GMD_DELETE, failed);
}

void process_gmd_nack(Session &s, T_PTR conn, T_CB_DATA data) {
  T_IPC_MSG msg = msg_of(data);
  if (msg == nullptr) return;
  if (!from_peer(s, msg)) {
    // Another client's word: it would fail (and delete) a message the server still delivers.
    TutWarning("%sProcessGmdNack2: ignored GMD_NACK message from <%s>: only %s reports failures.\n", s.traits.cb_prefix,
               sender_of(msg).c_str(), s.traits.logical_name);
    return;
  }
  T_INT4 seq = 0, err = 0;
  T_STR name = nullptr;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = msg->type == T_MT_GMD_NACK && msg->num_fields == 3 && TipcMsgSetCurrent(msg, 0) &&
         TipcMsgNextInt4(msg, &seq) && TipcMsgNextStr(msg, &name) && name != nullptr && TipcMsgNextInt4(msg, &err);
  }
  if (!ok) {
    TutWarning("%sProcessGmdNack2: could not parse message.\n", s.traits.cb_prefix);
    TipcMsgPrint(msg, TutOut);
    return;
  }
  // A number the spool does not hold (acknowledged meanwhile, or never sent) changes nothing.
  qs::ErrStateGuard keep;
  TipcConnGmdFailure(static_cast<T_IPC_CONN>(conn), seq, name, err);
}

}  // namespace qs::ipc::srv

namespace srv = qs::ipc::srv;

extern "C" {

void TipcCbSrvProcessControl(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvProcessControl2(conn, data, arg); }
void TipcCbSrvProcessControl2(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  srv::process_control(srv::server(), data);
}
void TipcCbSrvProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvProcessGmdFailure2(conn, data, arg); }
void TipcCbSrvProcessGmdFailure2(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  srv::process_gmd_failure(srv::server(), data);
}
void TipcCbSrvProcessGmdNack(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvProcessGmdNack2(conn, data, arg); }
void TipcCbSrvProcessGmdNack2(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  srv::process_gmd_nack(srv::server(), conn, data);
}

}  // extern "C"
