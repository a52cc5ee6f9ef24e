// Private helpers of the server's modules.  Not a public header.
#pragma once

#include "../ipc/conn_record.h"
#include "qsserver.h"

namespace qs::srv {

// An empty hash table with keys compared without regard to case, as the server's records
// keep their members.
inline T_HASH_TABLE name_table() { return TutHashCreateStri(4); }

// Calls the callbacks of the type with a T_SRV_CB_DATA record for the object, when the type
// exists.
void cb_type_call(T_INT4 type_number, T_PTR object);

// SIGINT outside command mode: whether it arrived, and the end of the process it asks for (the
// two verbose lines, then exit 0), which the main loop runs between dispatches.
bool sigint_received();
void exit_on_sigint();

// Warnings that a client gets once: true the first time for (client, what).  A destroyed
// client's entries are forgotten.
bool warn_once(T_SRV_CLIENT client, const char *what);
void forget_warnings(T_SRV_CLIENT client);
// A request this server does not serve yet: the warning "<request> is not available in this
// server", once per client; nothing is answered.
void not_available(T_PTR client, const char *request);

// The client's subscriptions, kept by the subjects module: a subject of connect_call (absolute
// name, load-balancing flag), and every subject the client receives, given up at its end.
void client_subscribe(T_SRV_CLIENT client, const char *subject, T_BOOL lb_flag);
void client_unsubscribe_all(T_SRV_CLIENT client);

// Accepted connections that wait in the session for their handshake or first message: the time
// until the first of them is due (-1.0 when none waits), the drop of those that are overdue, and
// their number.
T_REAL8 pending_accept_wait();
void pending_accepts_expire();
T_INT4 pending_accept_count();

// The wait of the next pass of the main loop, in seconds (the smallest due time of the timers).
T_REAL8 run_one_wait();

}  // namespace qs::srv
