/* The server's commands and the dump output of examine. */
#ifndef QSSERVER_SRVCMD_H
#define QSSERVER_SRVCMD_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* The project read by subscribe or unsubscribe, freed at the end of the command (and by the
 * next one when a command left early). */
extern T_STR srvSavedProjectName;

/* subscribe and unsubscribe (the server's own subscriptions), before the command files. */
void TsrvCommandInitForCmd(void);
/* connect, disconnect, examine and run, after the command files, in a process that serves. */
void TsrvCommandInit(void);

void srvCommandParseSubscribe(T_LEXER lexer);
void srvCommandParseUnsubscribe(T_LEXER lexer);
void srvCommandParseConnect(T_LEXER lexer);
void srvCommandParseDisconnect(T_LEXER lexer);
void srvCommandParseExamine(T_LEXER lexer);
void srvCommandParseRun(T_LEXER lexer);

/* The output of the printers that examine runs: in command mode the dump file, otherwise the
 * debug file.  TsrvDumpView shows the dump file in the editor and deletes it (command mode
 * only). */
void TsrvDumpOut(T_CONST_STR format, ...) __attribute__((format(printf, 1, 2)));
void TsrvDumpView(void);
/* examine globals. */
void srvCommandPrintGlobals(void);

/* "<NONE>" for NULL, this server's unique subject for its own vertex, else the vertex's server
 * name. */
T_CONST_STR TsrvGraphGetVertexString(T_GRAPH_VERTEX vertex);
/* The vertices of the graph with their distances, predecessors, first hops and edges; error 3
 * for a NULL graph or function. */
T_BOOL TsrvGraphDump(T_GRAPH graph, T_OUT_FUNC out);

T_EXTERN_C_END

#endif
