// The messaging library's commands, which drive the server session from command files, the
// prompt and control messages: connect, disconnect, subscribe, unsubscribe and retrieve.
//
// The parse functions read from the interpreter's lexer, whose error function leaves by a long
// jump: while they read, their frames hold only plain values; the session calls run in helpers
// between two lexer calls.
#include <string>

#include "internal.h"
#include "srv_internal.h"

namespace {

// Only looks at the current token and consumes nothing, so the terminator is still the current
// token when a parse function returns.
bool at_end(T_LEXER lx) { return lx->token == T_TOK_SEMICOLON || lx->token == T_TOK_EOF; }

void usage(const char *command) {
  TutOut("Command Usage:\n");
  TutCommandHelpPrint(command);
}

// The result starts as none, so a query that writes nothing back reads as no session.
T_IPC_SRV_CONN_STATUS status() {
  T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
  qs::ErrStateGuard keep;
  TipcSrvGetConnStatus(&s);
  return s;
}

// A full session for the command, connecting when there is none; false (after the command's
// message) when no server can be reached.
bool ensure_full(const char *command) {
  // A warm session is not enough here and goes on to the create call for a full one.
  if (status() == T_IPC_SRV_CONN_FULL) return true;
  qs::ErrStateGuard keep;
  if (TipcSrvCreate(T_IPC_SRV_CONN_FULL)) return true;
  TutOut("%s: Cannot connect to QSserver.\n", command);
  return false;
}

// Falls back to the subject as given when the prefix call returns null. The text is copied into
// the returned string before the safe string that holds it is destroyed.
std::string completed(const char *subject) {
  T_SAFE_STRING s = TutSafeStringCreate();
  std::string name = TipcSubjectAddDefaultPrefix(subject, &s) != nullptr ? s.str : subject;
  TutSafeStringDestroy(&s);
  return name;
}

void connect_full() {
  // Only a full session stops here; a warm one passes on to the create call.
  if (status() == T_IPC_SRV_CONN_FULL) {
    TutOut("connect: already connected.\n");
    return;
  }
  qs::ErrStateGuard keep;
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) TutOut("Cannot connect to QSserver.\n");
}

void connect_warm() {
  // Unlike the full connect, any existing session, warm or full, ends the command here.
  if (status() != T_IPC_SRV_CONN_NONE) {
    TutOut("connect: already connected.\n");
    return;
  }
  TutOut("Connecting (warm) to QSserver.\n");
  qs::ErrStateGuard keep;
  if (!TipcSrvCreate(T_IPC_SRV_CONN_WARM)) TutOut("Cannot connect warm connection to QSserver.\n");
}

void disconnect_warm() {
  // Only a full session can be turned warm, so a session that is already warm also gets this
  // message.
  if (status() != T_IPC_SRV_CONN_FULL) {
    TutOut("disconnect: not connected.\n");
    return;
  }
  TutOut("Disconnecting (warm) from QSserver.\n");
  qs::ErrStateGuard keep;
  if (!TipcSrvDestroy(T_IPC_SRV_CONN_WARM)) TutOut("Cannot (warm) destroy connection to QSserver.\n");
}

void disconnect_full() {
  TutOut("Disconnecting (full) from QSserver.\n");
  qs::ErrStateGuard keep;
  // The status test comes first, so without a session nothing is destroyed and the same failure
  // text appears. A warm session is destroyed as well as a full one.
  if (status() == T_IPC_SRV_CONN_NONE || !TipcSrvDestroy(T_IPC_SRV_CONN_NONE))
    TutOut("Cannot (full) destroy connection to QSserver.\n");
}

void list_subscriptions() {
  T_INT4 n = 0;
  qs::ErrStateGuard keep;
  T_IPC_SRV_SUBJECT *sorted = TipcSrvSubjectSortSubscribe(&n);
  if (sorted == nullptr || n == 0) {
    TutOut("subscribe: no subjects subscribed to.\n");
  } else {
    for (T_INT4 i = 0; i < n; ++i) TutOut("%s\n", sorted[i]->name);
  }
  // Only the sorted array is freed; the entries it points to stay in the subscription table.
  if (sorted != nullptr) T_FREE(sorted, "sorted subscriptions");
}

enum class Action { kSubscribe, kSubscribeNoLb, kUnsubscribe, kRetrieve };

// The text goes out before the session call, so it announces the attempt and not its outcome. The
// string and the guard are gone when this returns, before the next lexer call can jump.
void act(Action action, const char *subject) {
  std::string name = completed(subject);
  qs::ErrStateGuard keep;
  switch (action) {
    case Action::kSubscribe:
      TutOut("Start subscribing to subject %s.\n", name.c_str());
      TipcSrvSubjectSetSubscribe(name.c_str(), T_TRUE);
      break;
    case Action::kSubscribeNoLb:
      TutOut("Start subscribing to subject %s.\n", name.c_str());
      TipcSrvSubjectSetSubscribeLb(name.c_str(), T_TRUE, T_FALSE);
      break;
    case Action::kUnsubscribe:
      TutOut("Stop subscribing to subject %s.\n", name.c_str());
      TipcSrvSubjectSetSubscribe(name.c_str(), T_FALSE);
      break;
    case Action::kRetrieve:
      TutOut("Retrieving subject %s.\n", name.c_str());
      TipcSrvSubjectRetrieve(name.c_str());
      break;
  }
}

void flush() {
  qs::ErrStateGuard keep;
  TipcSrvFlush();
}

// Reads the subjects up to the end of the command and acts on each.
void each_subject(T_LEXER lx, Action action) {
  while (!at_end(lx)) {
    TutLexAcceptFileName(lx);
    // Subjects read before the failure have already been acted on; only the final flush is left
    // out.
    if (lx->failed) return;
    act(action, lx->str.str);
  }
  // One flush serves the whole list: "retrieve a b" makes two retrieve calls and then flushes
  // once.
  flush();
}

}  // namespace

extern "C" {

void ipcCommandParseConnect(T_LEXER lx) {
  // A bare connect asks for a full session, whereas a bare disconnect leaves a warm one.
  if (at_end(lx)) {
    connect_full();
    return;
  }
  TutLexAcceptId(lx);
  if (lx->failed) return;
  if (TutStrCmpi(lx->id, "warm") != 0) {
    TutOut("ERROR: Don't know how to connect <%s>\n", lx->id);
    usage("connect");
    return;
  }
  // Checked before any session call, so "connect warm x" prints the usage and changes nothing.
  if (!at_end(lx)) {
    TutOut("connect: too many arguments.\n");
    usage("connect");
    return;
  }
  connect_warm();
}

void ipcCommandParseDisconnect(T_LEXER lx) {
  if (at_end(lx)) {
    disconnect_warm();
    return;
  }
  TutLexAcceptId(lx);
  if (lx->failed) return;
  if (TutStrCmpi(lx->id, "full") != 0) {
    TutOut("ERROR: Don't know how to disconnect <%s>\n", lx->id);
    usage("disconnect");
    return;
  }
  if (!at_end(lx)) {
    TutOut("disconnect: too many arguments.\n");
    usage("disconnect");
    return;
  }
  disconnect_full();
}

void ipcCommandParseSubscribe(T_LEXER lx) {
  // Runs before the arguments are looked at, so even a bare subscribe, which only lists, first
  // needs a full session.
  if (!ensure_full("subscribe")) return;
  if (at_end(lx)) {
    list_subscriptions();
    return;
  }
  bool lb_off = false;
  // An option name other than load_balancing_off is read and has no effect. In "subscribe
  // -load_balancing_off a b" the option applies to both subjects.
  while (lx->token == T_TOK_MINUS) {
    TutLexAccept(lx, T_TOK_MINUS);
    TutLexAcceptId(lx);
    if (lx->failed) return;
    if (TutStrCmpi(lx->id, "load_balancing_off") == 0) lb_off = true;
  }
  // Options without a subject are an error, unlike the bare command above, which lists.
  if (at_end(lx)) {
    TutOut("subscribe: not enough arguments.\n");
    usage("subscribe");
    return;
  }
  each_subject(lx, lb_off ? Action::kSubscribeNoLb : Action::kSubscribe);
}

void ipcCommandParseUnsubscribe(T_LEXER lx) {
  if (!ensure_full("unsubscribe")) return;
  if (at_end(lx)) {
    TutOut("unsubscribe: not enough arguments.\n");
    usage("unsubscribe");
    return;
  }
  each_subject(lx, Action::kUnsubscribe);
}

void ipcCommandParseRetrieve(T_LEXER lx) {
  // The argument test comes before the connection here, so an empty retrieve never connects.
  if (at_end(lx)) {
    TutOut("retrieve: not enough arguments.\n");
    usage("retrieve");
    return;
  }
  if (!ensure_full("retrieve")) return;
  each_subject(lx, Action::kRetrieve);
}

T_BOOL TipcInitCommands(void) {
  static const struct {
    const char *name;
    T_COMMAND_PARSE_FUNC func;
  } kCommands[] = {
      {"connect", ipcCommandParseConnect},
      {"disconnect", ipcCommandParseDisconnect},
      {"subscribe", ipcCommandParseSubscribe},
      {"unsubscribe", ipcCommandParseUnsubscribe},
      {"retrieve", ipcCommandParseRetrieve},
  };
  // Stops at the first command that cannot be created; those created before it are not removed.
  for (const auto &c : kCommands)
    if (TutCommandCreate(c.name, c.func) == nullptr) return T_FALSE;
  return T_TRUE;
}

}  // extern "C"
