// The command-line monitor qsmon: its process-wide state, start-up, commands and the printers
// of what the server and the polled clients send back.  Private to the program and its tests.
#pragma once

#include <cstddef>

#include "msgcmd.h"
#include "qsipc.h"

extern "C" {

// ---- start-up and modes (qsmon_init.cpp) ----
// Name of the monitor's own command file ("qsmon.cm", or the copy of -command's argument).
extern T_STR TmonCmdFname;
// TRUE: the graphical mode (the default, and -dev); FALSE: the command-line mode (-runtime).
extern T_BOOL TmonStateDevEnv;
// TRUE while `run` processes messages.
extern T_BOOL TmonStateRunning;
// Copies the commands keep while they parse (a syntax error leaves the command by a long jump,
// so the next command that uses them frees what is left).
extern T_STR monSavedName;
extern T_STR monSavedGrammar;

void TmonInit(int argc, char **argv);
void TmonStart(void);
void monInitGlobals(void);
void monInitOptions(void);
void monInitParseCmdLine(int argc, char **argv);
void monPrintUsageAndExit(void);

// ---- commands (qsmon_cmd.cpp, qsmon_watch.cpp) ----
void TmonCommandInit(void);
T_BOOL monCommandInitIpc(void);
void monCommandParseCreate(T_LEXER lexer);
void monCommandParseSend(T_LEXER lexer);
void monCommandParsePoll(T_LEXER lexer);
void monCommandParseRun(T_LEXER lexer);
void monCommandParseWatch(T_LEXER lexer);
void monCommandParseUnwatch(T_LEXER lexer);
T_STR monCommandAcceptId(T_LEXER lexer);
T_STR monCommandAcceptSubjectName(T_LEXER lexer);
T_STR monCommandAcceptProcessName(T_LEXER lexer);

// ---- handlers and printers (qsmon_print.cpp) ----
void TmonSrvCbInit(void);
void monCbServerCreate(T_PTR conn, T_CB_DATA data, T_PTR arg);
void monCbSrvDefault(T_PTR conn, T_CB_DATA data, T_PTR arg);

}  // extern "C"

namespace qsmon {

// One row of the printers' registration table, in the order of registration.
struct Printer {
  T_INT4 type;
  const char *name;
  T_CB_FUNC func;
};
// The 34 printers.
const Printer *printers(size_t *count);

// Whether the lines about the monitor's own work are printed: with the option command_feedback
// "always", or "interactive" while standard input is a terminal.
bool verbose();

}  // namespace qsmon
