/* The channel to a development interface: a program the runtime process starts, that connects
 * back over a local link ("<name>_DE_<n>", in this user's private socket directory), shows the
 * process's output, sends it the commands the user types and asks it for information.  One
 * channel per process, used from the main thread only.
 *
 * Only a peer of this user (and, when TipcDevFork started the interface, that very process) is
 * taken as the interface: another one is closed with a warning and the wait goes on. */
#ifndef QSIPC_DEV_H
#define QSIPC_DEV_H

#include <stdarg.h>

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* ---- the channel's connection ---- */
T_IPC_CONN TipcDevGetConn(void);
/* Error 3 for NULL. */
T_BOOL TipcDevSetConn(T_IPC_CONN conn);
/* The listening connection of the channel; every accepted connection gets an empty read
 * callback.  NULL when it cannot be made (the address text is limited to 255 characters). */
T_IPC_CONN TipcDevServerCreate(T_CONST_STR name, T_INT4 n);
/* Destroys the listening connection and deletes its socket file.  Error 3 for NULL. */
T_BOOL TipcDevServerDestroy(T_IPC_CONN conn, T_CONST_STR name, T_INT4 n);
/* Waits up to timeout seconds for the interface and accepts it as the channel (with its error
 * callback: a lost interface ends the process with status 2); with forward_output every text of
 * TutOut goes to the interface as _stdout_data.  FALSE when no acceptable peer came in time. */
T_BOOL TipcDevConnect(T_IPC_CONN server_conn, T_REAL8 timeout, T_BOOL forward_output);
/* 60.0, or the value of T_GDI_CONNECT_TIMEOUT when it reads as a number 0 or greater (else a
 * warning and 60.0).  Error 3 for NULL. */
T_BOOL TipcDevGetConnTimeout(T_REAL8 *timeout_return);
/* The interface's side: connects to the process's channel; exits the process with status 2
 * when it cannot. */
T_IPC_CONN TipcDevClientCreate(T_CONST_STR name, T_INT4 n);
/* Starts the interface program without a shell and without waiting for it: path is found on
 * PATH (or taken as it is when it holds a '/'), argv (NULL-terminated) is passed with its first
 * element replaced by path in a copy (the caller's array is not changed).  When the program
 * cannot run: FALSE with error 1 and the system's code, the system error ("execvp: ..."),
 * "TipcDevFork: child could not execvp <path>." and "Cannot continue." through the output
 * function; TovDevFork also prints "Could not create child process." to standard output. */
T_BOOL TipcDevFork(T_CONST_STR path, T_STR *argv);
T_BOOL TovDevFork(T_CONST_STR path, T_STR *argv);

/* ---- message types: each registers one set and returns its last type ---- */
T_IPC_MT TipcDevInitCommonMt(void);
T_IPC_MT TipcDevInitDaqMt(void);
T_IPC_MT TipcDevInitMonMt(void);
T_IPC_MT TipcDevInitVarMt(void);
T_IPC_MT TipcDevInitIeMt(void);

/* ---- sending (each flushes; without a channel error 3) ---- */
/* Destroys the message when it was sent and flushed. */
T_BOOL TipcDevMsgSend(T_IPC_MSG msg);
T_BOOL TipcDevMsgForward(T_IPC_MSG msg);
T_BOOL TipcDevSendNull(T_IPC_MT mt);
T_BOOL TipcDevSendStr(T_IPC_MT mt, T_CONST_STR text);
T_BOOL TipcDevSendInt4(T_IPC_MT mt, T_INT4 value);
T_BOOL TipcDevMsgWrite(T_IPC_MT mt, ...);
T_BOOL TipcDevMsgWriteVa(T_IPC_MT mt, va_list args);
/* Sends the call and waits for the first message of the result type (the call's number plus
 * 1); the call is destroyed (also when it cannot be sent), the caller destroys the result. */
T_IPC_MSG TipcDevMsgSendRPC(T_IPC_MSG msg);
T_IPC_MSG TipcDevMsgWriteRPC(T_IPC_MT mt, ...);
/* A control message with the formatted command line (at most 1023 characters). */
T_BOOL TipcDevSendControl(T_CONST_STR format, ...) __attribute__((format(printf, 1, 2)));
T_BOOL TipcDevSetState(T_CONST_STR text);
T_BOOL TipcDevSetStateLoading(void);
T_BOOL TipcDevSetStateAcquiring(void);
T_BOOL TipcDevSetStateDelaying(void);
/* Traversal functions (TutTimeCvtTraverse, TutOptionTraverse); each returns NULL. */
T_PTR TipcDevAddOneCvt(const char *name, T_TIME_CVTR cvtr, T_PTR arg);
T_PTR TipcDevAddOneOption(const char *name, T_OPTION option, T_PTR arg);
T_PTR TipcDevPrimeOneOption(const char *name, T_OPTION option, T_PTR arg);
/* An option-change callback: sends the option's new value. */
void TipcDevSendOneOption(T_PTR option, T_CB_DATA data, T_PTR arg);

/* ---- callbacks and processing ---- */
T_CB TipcDevProcessCbCreate(T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcDevDefaultCbCreate(T_CB_FUNC func, T_PTR arg);
void TipcDevRecvTypedCommand(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcDevRecvInternalCommand(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcDevRecvInterrupt(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* arg: NULL or a void (*)(void) called before the process exits with status 0. */
void TipcDevRecvDoQuit(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcDevRecvTimeToStringCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcDevRecvWatchMsgQueueStart(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcDevRecvWatchMsgQueueStop(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcDevPrintMsgError(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* TRUE while a command the interface sent as _internal_command runs. */
T_BOOL TipcDevGetInternalCommand(void);
void TipcDevProcessNonTyped(void);
void TipcDevInterruptCheck(void);
void TipcDevMainLoop(void);
/* The parse function of quit while an interface is attached: without an argument it asks the
 * interface (_confirm_quit); "force" sends _do_quit and exits 0. */
void TipcDevCommandParseQuit(T_LEXER lexer);

T_EXTERN_C_END

#endif
