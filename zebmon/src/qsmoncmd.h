// The monitor's one dispatch session and the commands it adds to the command interpreter:
// `create`, `send` (parsed as the command-line monitor parses them) and its own `disconnect`.
// Every request to the server is followed by a flush and a dispatch run of
// `monitor_poll_timeout` seconds.  Everything runs on the window thread.
#pragma once

#include "qsipc.h"

extern "C" {

// The process-wide dispatch session: made by the first call, the same handle afterwards.
T_IPC_SESSION TmonSessionCreate(void);
T_BOOL TmonIsInSession(void);
// Destroys the session (nothing without one); the next TmonSessionCreate makes a new, empty one.
void TmonSessionDestroy(void);
// Registers the interpreter's connection commands, `create` and `send`, removes `exit`,
// `quit`, `pwd`, `sh` and `cd`, and puts this program's `disconnect` in place of the library's.
// Once per process; later calls do nothing.
void TmonCommandInit(void);

void monCommandParseCreate(T_LEXER lexer);
void monCommandParseSend(T_LEXER lexer);
void monCommandParseDisconnect(T_LEXER lexer);

// The session's callback for the server connection: runs the server session's main loop for
// half a second.
void QsmSendDataReady(T_PTR conn, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg);

extern T_STR monSavedName;
extern T_STR monSavedGrammar;

}  // extern "C"

namespace zebmon {
// A request's wait: flushes the server connection and runs the dispatch session for
// `monitor_poll_timeout` seconds.
void FlushAndDispatch();
void Dispatch();
}  // namespace zebmon
