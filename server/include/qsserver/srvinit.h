/* Start-up of the server: the command line, the banner, the server's debug file, the SIGINT
 * handler and the start-up sequence. */
#ifndef QSSERVER_SRVINIT_H
#define QSSERVER_SRVINIT_H

#include <signal.h>

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* Set by the command line. */
extern T_BOOL TsrvCmdModeFlag;       /* -cmd_mode */
extern T_BOOL TsrvNoDaemonFlag;      /* -no_daemon, -nodaemon, -cmd_mode */
extern T_STR TsrvNodeName;           /* -node, or -server_node before a stop switch */
extern T_INT4 TsrvStopType;          /* 0 none; -stop 1, -stop_all 2, -stop_clients 3, -stop_servers 4 */
extern T_SAFE_STRING srvCmdLineOptions;    /* commands run after the command files, "; "-joined */
extern T_SAFE_STRING srvRemoteCmdLineArgs; /* switches passed on to a start on another node */
extern T_BOOL srvParentExit;

/* The start-up sequence; it returns in the process that goes on to serve, and exits with 2 on a
 * bad command line or when nothing can be listened on.  With a stop switch the process stops
 * the server it reaches instead (srvStopAnotherServer) and exits. */
T_BOOL TsrvInit(int argc, char **argv);
/* The SIGINT handler outside command mode: the main loop ends the process with 0. */
void TsrvHandleSigint(int sig);
/* Takes every -no_banner out of the arguments, or prints the banner and the notices. */
void srvInitBanner(int *argc, char **argv);
void srvInitParseCmdLine(int argc, char **argv);
/* Prints the usage and exits with 2. */
void srvPrintUsageAndExit(void);
/* The debug file srv_<node>_<pid>.dbg in the socket directory, made for this user alone (a
 * debug file already open takes the name). */
void srvInitOpenDebugFile(void);
/* At exit: deletes the debug file when it is empty. */
void srvRemoveDebugFileIfEmpty(void);

/* -node: returns when the node is this one (and QS_FORCE_RSH is not set); otherwise runs
 * "qsrsh <node> qsremsrv <passed-on switches>" and exits with its status (2 when it cannot run or
 * ends by a signal). */
void srvStartRemoteServer(void);
/* The daemon start: forks; the parent waits for the child's ready byte, then prints that the
 * server started and exits with 0 (2 when the child ended before it was ready).  Returns in the
 * child only, the write end of the ready pipe (-1 when no pipe could be made). */
T_INT4 srvUnixFork(void);

/* The stop switches: asks the server that the client options (server_names) reach to stop, as
 * its client, and exits: 0 when no server runs ("QSserver is not currently running.") and when
 * the server stopped; 2 when the server cannot be connected to ("Could not connect to
 * QSserver."), when the request got no answer ("Could not stop QSserver.") and when the server
 * answered but still runs (it refused). */
void srvStopAnotherServer(void) __attribute__((noreturn));
/* The end of a server that was asked to stop: TsrvConnCleanup destroys every listening
 * connection; TsrvCleanupExit writes what waits for each client, closes the connections of the
 * clients (unless the environment variable QSSERVER_CLEANUP is set; the records stay) and exits
 * with 0. */
void TsrvConnCleanup(void);
void TsrvCleanupExit(void) __attribute__((noreturn));

T_EXTERN_C_END

#endif
