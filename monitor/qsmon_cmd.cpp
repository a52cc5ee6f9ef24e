// The monitor's command table, the connection guard every command runs first, and the two
// commands that work on messages: `create` and `send`, whose parsing is shared with the
// graphical monitor (msgcmd/msgcmd.cpp); this program runs its guard first and takes every
// property.
#include "monitor.h"
#include "msgcmd.h"

namespace {

bool option_bool(const char *name, bool fallback) {
  T_BOOL value = fallback ? T_TRUE : T_FALSE;
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  TutOptionGetBool(TutOptionLookup(name), &value);
  TutErrNumRestore(&saved);
  return value != T_FALSE;
}

qsmon::MsgCommandSetup setup() {
  qsmon::MsgCommandSetup s;
  s.guard = monCommandInitIpc;
  s.lb_and_header = true;
  s.saved_name = &monSavedName;
  s.saved_grammar = &monSavedGrammar;
  return s;
}

}  // namespace

extern "C" {

T_BOOL monCommandInitIpc(void) {
  bool auto_connect = option_bool("server_auto_connect", true);
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
  {
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    TipcSrvGetConnStatus(&status);
    TutErrNumRestore(&saved);
  }
  if (auto_connect && status != T_IPC_SRV_CONN_FULL && !TipcSrvCreate(T_IPC_SRV_CONN_FULL)) {
    TutOut("Could not connect to QSserver.\n");
    return T_FALSE;
  }
  return T_TRUE;
}

void monCommandParseCreate(T_LEXER lx) { qsmon::ParseCreate(lx, setup()); }

void monCommandParseSend(T_LEXER lx) { qsmon::ParseSend(lx, setup()); }

void TmonCommandInit(void) {
  TipcInitCommands();
  TutCommandCreate("create", monCommandParseCreate);
  TutCommandCreate("poll", monCommandParsePoll);
  TutCommandCreate("run", monCommandParseRun);
  TutCommandCreate("send", monCommandParseSend);
  TutCommandCreate("watch", monCommandParseWatch);
  TutCommandCreate("unwatch", monCommandParseUnwatch);
}

}  // extern "C"
