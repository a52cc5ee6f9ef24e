/* The server's main loop: each pass waits in the session dispatcher for at most the time the
 * next timer is due, runs the timers and ends by flushing every client and server connection and
 * destroying the records that were marked for destruction while callbacks ran on them. */
#ifndef QSSERVER_SRVMAIN_H
#define QSSERVER_SRVMAIN_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* Wall time of the last attempt to join the server group. */
extern T_REAL8 srvLastReconnectTime;

/* The command loop in command mode, TsrvRunAll otherwise. */
void TsrvStart(void);
/* Repeats TsrvRunOne; only in command mode it returns, after an interrupt from the user. */
void TsrvRunAll(void);
/* One pass of the main loop. */
void TsrvRunOne(void);
/* Flushes every client and server connection and destroys the records marked for destruction;
 * a second sweep follows when the first destroyed anything. */
void TsrvSyncAll(void);
/* One sweep of TsrvSyncAll, from the last client to the first: marked clients are destroyed,
 * the others flushed.  TRUE when it destroyed anything. */
T_BOOL srvSyncOnce(void);
/* The dispatch period of start-up (init_connect_timeout seconds), after which the connections
 * made meanwhile join the session. */
void srvInitConnect(void);

T_EXTERN_C_END

#endif
