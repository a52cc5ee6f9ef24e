// The session's process callbacks for what the server tells a client about itself: control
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

constexpr const char kServerSender[] = "_server";

T_IPC_MSG msg_of(T_CB_DATA data) { return reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg; }

// The message's sender, "" without one.
std::string sender_of(T_IPC_MSG msg) {
  T_STR sender = nullptr;
  qs::ErrStateGuard keep;
  return TipcMsgGetSender(msg, &sender) && sender != nullptr ? std::string(sender) : std::string();
}

bool from_server(T_IPC_MSG msg) { return sender_of(msg) == kServerSender; }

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

bool control_sender_trusted(T_IPC_MSG msg) {
  const std::string sender = sender_of(msg);
  if (sender == kServerSender) return true;
  return !sender.empty() && listed_sender(sender.c_str());
}

void attach_process_cbs(T_IPC_CONN conn) {
  static constexpr struct {
    T_INT4 type;
    T_CB_FUNC fn;
  } kCbs[] = {
      {T_MT_CONTROL, TipcCbSrvProcessControl},
      {T_MT_GMD_FAILURE, TipcCbSrvProcessGmdFailure},
      {T_MT_GMD_NACK, TipcCbSrvProcessGmdNack},
  };
  qs::ErrStateGuard keep;
  for (const auto &cb : kCbs) {
    T_IPC_MT mt = TipcMtLookupByNum(cb.type);
    if (mt == nullptr) continue;
    if (TipcConnProcessCbLookup(conn, mt, cb.fn, nullptr) == nullptr) TipcConnProcessCbCreate(conn, mt, cb.fn, nullptr);
  }
}

}  // namespace qs::ipc::srv

extern "C" {

void TipcCbSrvProcessControl(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvProcessControl2(conn, data, arg); }

void TipcCbSrvProcessControl2(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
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
    TutWarning("TipcCbSrvProcessControl2: received bad CONTROL message.\n");
    TipcMsgPrintError(msg);
    return;
  }
  // What the command line runs may destroy the message (a disconnect): a copy.
  const std::string line = text;
  if (qs::ipc::srv::control_sender_trusted(msg)) {
    TutCommandParseStrInternal(line.c_str(), T_TRUE);
    return;
  }
  const std::string reason =
      "Sender <" + sender_of(msg) + "> is not trusted (trusted: _server, or a sender in trusted_control_senders)";
  qs::ControlCommandLimit only_echo("echo", reason.c_str());
  TutCommandParseStrInternal(line.c_str(), T_TRUE);
}

void TipcCbSrvProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvProcessGmdFailure2(conn, data, arg); }

void TipcCbSrvProcessGmdFailure2(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = msg_of(data);
  if (msg == nullptr) return;
  T_IPC_MSG failed = nullptr;
  bool ok;
  {
    qs::ErrStateGuard keep;
    ok = TipcMsgSetCurrent(msg, 0) && TipcMsgNextMsg(msg, &failed) && failed != nullptr;
  }
  if (!ok) {
    TutWarning("TipcCbSrvProcessGmdFailure2: could not parse message.\n");
    TipcMsgPrint(msg, TutOut);
    return;
  }
  // The server keeps nothing more for a message the process has given up on.
  qs::ErrStateGuard keep;
  TipcSrvGmdMsgServerDelete(failed);
}

void TipcCbSrvProcessGmdNack(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvProcessGmdNack2(conn, data, arg); }

void TipcCbSrvProcessGmdNack2(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = msg_of(data);
  if (msg == nullptr) return;
  if (!from_server(msg)) {
    // Another client's word: it would fail (and delete) a message the server still delivers.
    TutWarning("TipcCbSrvProcessGmdNack2: ignored GMD_NACK message from <%s>: only QSserver reports failures.\n",
               sender_of(msg).c_str());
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
    TutWarning("TipcCbSrvProcessGmdNack2: could not parse message.\n");
    TipcMsgPrint(msg, TutOut);
    return;
  }
  // A number the spool does not hold (acknowledged meanwhile, or never sent) changes nothing.
  qs::ErrStateGuard keep;
  TipcConnGmdFailure(static_cast<T_IPC_CONN>(conn), seq, name, err);
}

}  // extern "C"
