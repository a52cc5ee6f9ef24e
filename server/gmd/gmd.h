// Private helpers of the server's guaranteed delivery and warm clients.  Not a public header.
#pragma once

#include "../internal.h"

namespace qs::srv::gmd {

// Files a receive acknowledgement of the receiver for the message of the send acknowledgement:
// in the send acknowledgement's table and at the tail of the receiver's pending list.
void recv_ack_add(T_SRV_CLIENT_SEND_ACK send_ack, T_SRV_GMD_CLIENT gmd_client);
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

// The calls this server makes on the other servers of the group for its guaranteed delivery.
// Until the group fills them in they tell nobody: an init that reaches no server is complete at
// once.
namespace group {
// Sends gmd_srv_init for the subject (publisher `client`, or "__none_" when NULL) to the
// servers of its wc_server_table as an acknowledged group message, whose completion calls
// srvGmdInitComplete; true when it went to at least one server, so that a completion will come.
bool srv_init_start(T_SRV_SUBJECT subject, T_SRV_CLIENT client);
// Tells the servers of the subject's wc_server_table that its publishing state ended.
void srv_delete_init(T_SRV_SUBJECT subject);
}  // namespace group

}  // namespace qs::srv::gmd
