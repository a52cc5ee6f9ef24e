/*
 * Keeps the one dispatch session handle of the process and plugs create, send and disconnect into
 * the command interpreter. The first two hand their lexer to a shared parser with a freshly built
 * setup, while disconnect drops the session and then the server connection. The handle is made on
 * first use, so a dispatch that follows a disconnect starts a new session by itself.
 */
#include "qsmoncmd.h"

#include <initializer_list>

#include "msgcmd.h"

extern "C" {
T_STR monSavedName = nullptr;
T_STR monSavedGrammar = nullptr;
}

namespace {

T_IPC_SESSION g_session = nullptr;

// No connection guard (a command never connects by itself), and no load-balancing or header
// encoding properties.
qsmon::MsgCommandSetup setup() {
  qsmon::MsgCommandSetup s;
  s.guard = nullptr;
  s.lb_and_header = false;
  // The setup lives for one command, but these point at the two globals, so whatever the parser
  // stores there outlives it.
  s.saved_name = &monSavedName;
  s.saved_grammar = &monSavedGrammar;
  return s;
}

// The end of the arguments: the end of the line or of the input.
bool at_end(T_LEXER lx) { return lx->token == T_TOK_SEMICOLON || lx->token == T_TOK_EOF; }

void usage() {
  TutOut("Command Usage:\n");
  TutCommandHelpPrint("disconnect");
}

// The error state is saved around the lookup, so a name that is not registered leaves no trace in
// the caller's error number.
void destroy_command(const char *name) {
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  if (T_COMMAND c = TutCommandLookup(name)) TutCommandDestroy(c);
  TutErrNumRestore(&saved);
}

}  // namespace

extern "C" {

T_IPC_SESSION TmonSessionCreate(void) {
  if (g_session == nullptr) g_session = TipcSessionCreate();
  return g_session;
}

T_BOOL TmonIsInSession(void) { return g_session != nullptr ? T_TRUE : T_FALSE; }

void TmonSessionDestroy(void) {
  if (g_session == nullptr) return;
  TipcSessionDestroy(g_session);
  g_session = nullptr;
}

void QsmSendDataReady(T_PTR, T_IPC_SESSION_DISPATCH_DATA, T_PTR) { TipcSrvMainLoop(0.5); }

void monCommandParseCreate(T_LEXER lx) { qsmon::ParseCreate(lx, setup()); }

void monCommandParseSend(T_LEXER lx) { qsmon::ParseSend(lx, setup()); }

void monCommandParseDisconnect(T_LEXER lx) {
  if (at_end(lx)) {
    if (TipcSrvGetConn() == nullptr) {
      TutOut("disconnect: not connected.\n");
      return;
    }
    TutOut("Disconnecting (warm) from QSserver.\n");
    // The session goes first; if destroying the connection then fails, the message appears but the
    // session is already gone.
    TmonSessionDestroy();
    if (!TipcSrvDestroy(T_IPC_SRV_CONN_WARM)) TutOut("Cannot (warm) destroy connection to QSserver.\n");
    return;
  }
  TutLexAcceptId(lx);
  if (lx->failed) return;
  if (TutStrCmpi(lx->id, "full") == 0) {
    if (!at_end(lx)) {
      TutOut("disconnect: too many arguments.\n");
      usage();
      return;
    }
    TutOut("Disconnecting (full) from QSserver.\n");
    TmonSessionDestroy();
    if (!TipcSrvDestroy(T_IPC_SRV_CONN_NONE)) TutOut("Cannot (full) destroy connection to QSserver.\n");
    return;
  }
  TutOut("ERROR: Don't know how to disconnect <%s>\n", lx->id);
  usage();
}

void TmonCommandInit(void) {
  // Once per process: a second registration of create would be refused.
  static bool done = false;
  if (done) return;
  done = true;
  TipcInitCommands();
  if (TutCommandCreate("create", monCommandParseCreate) == nullptr) TutFatalError("could not register the command create.\n");
  if (TutCommandCreate("send", monCommandParseSend) == nullptr) TutFatalError("could not register the command send.\n");
  // This must come after TipcInitCommands and before the next line, because disconnect has to be
  // free again before this program's own is registered under it.
  for (const char *name : {"disconnect", "exit", "quit", "pwd", "sh", "cd"}) destroy_command(name);
  TutCommandCreate("disconnect", monCommandParseDisconnect);
}

}  // extern "C"

namespace zebmon {

void Dispatch() {
  // This value stands if the option read writes nothing.
  T_REAL8 timeout = 5.0;
  TutOptionGetNum(TutOptionLookup("monitor_poll_timeout"), &timeout);
  TipcSessionMainLoop(TmonSessionCreate(), timeout);
}

void FlushAndDispatch() {
  TipcSrvFlush();
  Dispatch();
}

}  // namespace zebmon
