// Private helpers of the server's guaranteed delivery and warm clients.  Not a public header.
#pragma once

#include "../internal.h"

namespace qs::srv::gmd {

// Files a receive acknowledgement of the receiver for the message of the send acknowledgement:
// in the send acknowledgement's table and at the tail of the receiver's pending list.
void recv_ack_add(T_SRV_CLIENT_SEND_ACK send_ack, T_SRV_GMD_CLIENT gmd_client);
// TsrvGmdClientCreate: a receiver record made, or the one of that name in the project updated;
// with a subject name (a kind that makes records per subject) its traces name the subject.
T_SRV_GMD_CLIENT record_create(const char *name, T_INT4 disconnect_mode, T_SRV_PROJECT project, T_SRV_SERVER server,
                               T_INT4 warm, const char *subject_name);
// Number of acknowledgements the receiver owes.
T_INT4 pending_count(T_SRV_GMD_CLIENT gmd_client);

// The answer to a guaranteed message that has no receiver: gmd_nack (N/A, 521) while
// zero_recv_gmd_failure is TRUE, else gmd_ack.
void answer_no_receivers(T_SRV_CLIENT client, T_IPC_MSG msg);

// What a client leaves when it goes: before its subjects are given up, a warm client (mode
// warm) or the end of its receiver record with error 520 (other modes); and, with the rest of
// the record, its send acknowledgements (unanswered) and its places in the init tables.
void client_leaving(T_SRV_CLIENT client);
void client_release(T_SRV_CLIENT client);

// The main loop's part: every pass marks each receiver for a resend on its next
// resubscription; the time until the next warm client, receiver or publishing subject is due
// (-1.0 when none); the expiry of a warm client (true: the pass ends), of receivers that did
// not come back and of subjects nobody published to.
void mark_resend();
T_REAL8 wait();
bool expire_warm_client();
void expire_receivers();
void expire_publish_subjects();

// The end of the wait for a subject's init: every client in its gmd_init_table goes on (a
// blocked one processes its queued messages again, one that asked by gmd_init_call is
// answered) and the table goes.
void init_release(T_SRV_SUBJECT subject);

// The calls this server makes on the other servers of the group for its guaranteed delivery.
namespace group {
// Sends gmd_srv_init for the subject (publisher `client`, or "__none_" when NULL) to the
// servers of its wc_server_table as an acknowledged group message, whose completion calls
// srvGmdInitComplete; true when it went to at least one server, so that a completion will come.
bool srv_init_start(T_SRV_SUBJECT subject, T_SRV_CLIENT client);
// Sends gmd_srv_init ("__none_") to one server that starts to receive a subject this server
// publishes to; the subject's publishers wait (its gmd_init_table) until the server answered,
// so that what its clients are owed is resent to them before anything newer.
// A server that no path reaches yet (it is being described to this server) gets it once one
// does (TsrvServerMsgStart).
void srv_init_one(T_SRV_SERVER server, T_SRV_SUBJECT subject);
// The completion of a gmd_srv_init: once no other init of the subject waits, its waiting
// clients go on.
void init_complete(T_IPC_MSG init);
// Tells the servers of the list (gmd_srv_delete_init as one group message) that the subject's
// publishing state ended.
void srv_delete_init(T_SRV_SUBJECT subject, T_PTR_ARY servers);
// The server the message says it comes from, or the handler's warning that it is unknown.
T_SRV_SERVER known_sender(T_IPC_MSG msg, const char *handler);
// Whether the receiver record lives behind the server, the only one that may report about it:
// a report about a client of this server or of a third server is refused with the handler's
// warning.
bool behind(T_SRV_GMD_CLIENT record, T_SRV_SERVER server, const char *handler);
// Answers another server's gmd_srv_init (fields read by `spec`, the first two the project and
// the subject) when this server is among its destinations: the subject (made when missing in
// a project this server has) lists the asker as a guaranteed publisher, and the answer names
// the subject's receivers.  The handler's name begins its warnings.
void answer_init(T_IPC_MSG msg, const char *handler, const char *spec);
// Another server's gmd_srv_init_delete_result (subject, receiver, error): the receiver record,
// which must live behind the sending server, loses the subject by `drop`.  The handler's name
// begins its warnings.
void delete_result(T_IPC_MSG msg, const char *handler, void (*drop)(T_SRV_GMD_CLIENT, T_SRV_SUBJECT, T_INT4));
// A client of this server came back warm: its first report of a subscription to each
// publishing server holds that server's guaranteed copies to it until the report is
// acknowledged (`held`), so that the resend of what it is owed comes first.  The hold ends with
// the report's completion, the client or the server.
void client_returning(T_SRV_CLIENT client);
void client_gone(T_SRV_CLIENT client);
void report_complete(T_IPC_MSG report);
bool holding();
bool held(T_SRV_CLIENT client, T_IPC_MSG msg);
// A server leaves the group: its receivers of disconnect mode warm wait for it (or another
// server) to bring them back within client_reconnect_timeout, the others end with 520.
void server_leaving(T_SRV_SERVER server);
}  // namespace group

}  // namespace qs::srv::gmd
