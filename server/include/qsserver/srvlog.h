/* The server's message logs: the options log_in_client, log_out_client, log_in_server and
 * log_out_server name text message files ("@" in front appends) into which every message read
 * from or written to the direct clients (or servers) is copied. */
#ifndef QSSERVER_SRVLOG_H
#define QSSERVER_SRVLOG_H

#include <stdio.h>

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* The open stream of each log, NULL while it is off. */
extern FILE *srvLogInClientFile;
extern FILE *srvLogOutClientFile;
extern FILE *srvLogInServerFile;
extern FILE *srvLogOutServerFile;

/* Creates the four options with their verify functions. */
void TsrvLogInit(void);
/* The verify functions: each calls srvLogSetup for its log.  A value whose file cannot be opened
 * is refused (the log stays as it was). */
T_BOOL srvLogInClientSetup(T_OPTION option, T_PTR value, T_PTR arg);
T_BOOL srvLogOutClientSetup(T_OPTION option, T_PTR value, T_PTR arg);
T_BOOL srvLogInServerSetup(T_OPTION option, T_PTR value, T_PTR arg);
T_BOOL srvLogOutServerSetup(T_OPTION option, T_PTR value, T_PTR arg);
/* Moves a log to the new value (NULL: off): opens the file (created for this user alone; "@"
 * appends to an existing regular file of the user, never through a link), closes the old one
 * and moves the callbacks of the log's kind of connections to the new stream. */
T_BOOL srvLogSetup(T_PTR value, FILE **stream, T_CONST_STR what, T_BOOL incoming);
/* Attaches the logs that are on to a new client's connection; the incoming log also takes the
 * messages the connection has read already.  Error 3 for NULL. */
T_BOOL TsrvLogClientInit(T_SRV_CLIENT client);
/* The same for a new direct server's connection. */
T_BOOL TsrvLogServerInit(T_SRV_SERVER server);
/* The read or write callback of a log: writes a copy of the message as a text entry. */
void srvCbLogMsgWrite(T_PTR conn, T_CB_DATA data, T_PTR arg);

T_EXTERN_C_END

#endif
