/* Guaranteed delivery in the server and warm clients.  For every guaranteed message a directly
 * connected client publishes, the server keeps a send acknowledgement until the message's
 * receivers answered, and answers the publisher with gmd_ack or gmd_nack by the message's
 * delivery mode.  Receivers are guaranteed-delivery client records, one per client name and
 * project, connected, warm or behind another server; each holds the receive acknowledgements
 * its client still owes.  A warm client is what a client of disconnect mode warm leaves behind:
 * its subjects stay received until it comes back or expires. */
#ifndef QSSERVER_SRVGMD_H
#define QSSERVER_SRVGMD_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

typedef struct T_SRV_CLIENT_RECV_ACK_STRUCT *T_SRV_CLIENT_RECV_ACK;

/* One guaranteed message of a directly connected client that awaits answers; in the client's
 * send_acks, oldest first. */
typedef struct T_SRV_CLIENT_SEND_ACK_STRUCT {
  T_DEQUE_STRUCT links;
  T_IPC_MSG msg;                 /* the record holds one reference */
  T_PTR_ARY recv_ack_table;      /* T_SRV_CLIENT_RECV_ACK still pending */
  T_SRV_CLIENT client;           /* the publisher */
  T_PTR_ARY success_names;       /* owned copies of the names of receivers that acknowledged */
  T_PTR_ARY failure_names;       /* owned copies of the names of receivers that failed */
} T_SRV_CLIENT_SEND_ACK_STRUCT;

/* One receiver's pending acknowledgement of one send acknowledgement; in the receiver's
 * pending_acks, oldest first. */
typedef struct T_SRV_CLIENT_RECV_ACK_STRUCT {
  T_DEQUE_STRUCT links;
  T_SRV_CLIENT_SEND_ACK send_ack;
  T_SRV_GMD_CLIENT gmd_client;
} T_SRV_CLIENT_RECV_ACK_STRUCT;

/* A receiver of guaranteed messages: one per client name within a project. */
typedef struct T_SRV_GMD_CLIENT_STRUCT {
  T_STR name;                    /* owned: the client's unique subject */
  T_SRV_PROJECT app;
  T_PTR_ARY subject_table;       /* T_SRV_SUBJECT it receives with guaranteed delivery */
  T_DEQUE pending_acks;          /* T_SRV_CLIENT_RECV_ACK it owes, oldest first */
  T_SRV_SERVER server;           /* the server behind which it lives; NULL for a local one */
  T_REAL8 disconnect_time;       /* 0.0, or the wall time since which it waits for its server */
  T_INT4 disconnect_mode;        /* 0 gmd_failure, 1 warm, 2 gmd_success */
  T_INT4 resend_flag;            /* 1: the next resubscription resends what it owes */
  T_PTR_ARY no_lb_subject_table; /* subjects it receives with load balancing off */
  T_INT4 warm;                   /* 1 while the client is warm */
} T_SRV_GMD_CLIENT_STRUCT;

/* A warm client: the subjects a client of disconnect mode warm received when it went away. */
typedef struct T_SRV_WACL_STRUCT {
  T_STR name;                    /* owned; key in the project's wacl_table */
  T_SRV_PROJECT app;
  T_REAL8 disconnect_time;       /* wall time the client record was destroyed */
  T_PTR_ARY recv_table;          /* T_SRV_SUBJECT */
  T_BOOL expired;                /* ends without its client coming back: what it owes fails */
} T_SRV_WACL_STRUCT;

/* ---- send and receive acknowledgements ---- */

/* Error 3 for a missing argument, 507 for a bad message. */
T_SRV_CLIENT_SEND_ACK TsrvClientSendAckCreate(T_IPC_MSG msg, T_SRV_CLIENT client);
/* The oldest record of the client with that sequence number; errors 3, 7 (number 0), 8. */
T_SRV_CLIENT_SEND_ACK TsrvClientSendAckLookupBySeqNum(T_SRV_CLIENT client, T_INT4 seq_num);
T_SRV_CLIENT_SEND_ACK TsrvClientSendAckLookup(T_SRV_CLIENT client, T_IPC_MSG msg);
/* Frees the record, its receive acknowledgements and names; nothing is answered. */
T_BOOL TsrvClientSendAckDestroy(T_SRV_CLIENT_SEND_ACK send_ack);
T_BOOL TsrvClientSendAckPrint(T_SRV_CLIENT_SEND_ACK send_ack, T_OUT_FUNC out);
/* The oldest pending acknowledgement of the receiver for that publisher (case-insensitive)
 * and sequence number; errors 3, 7 (number 0), 8. */
T_SRV_CLIENT_RECV_ACK TsrvClientRecvAckLookup(T_SRV_GMD_CLIENT gmd_client, T_CONST_STR sender, T_INT4 seq_num);
/* Completes one receiver's acknowledgement (status 1 success with error 0, status 0 failure
 * with an error number) and answers the publisher by the message's delivery mode; error 7 for
 * another combination. */
T_BOOL TsrvClientRecvAckDestroy(T_SRV_CLIENT_RECV_ACK recv_ack, T_INT4 status, T_INT4 err_num);

/* ---- receivers ---- */

/* The record of that name in the project, updated, or a new one. */
T_SRV_GMD_CLIENT TsrvGmdClientCreate(T_CONST_STR name, T_INT4 disconnect_mode, T_SRV_PROJECT project,
                                     T_SRV_SERVER server, T_INT4 warm);
/* The first record of that name (and project, when given); errors 3, 8. */
T_SRV_GMD_CLIENT TsrvGmdClientLookup(T_SRV_PROJECT project, T_CONST_STR name);
/* Removes the receiver; what it owes completes as a success for disconnect mode gmd_success,
 * otherwise as a failure with err_num. */
T_BOOL TsrvGmdClientDestroy(T_SRV_GMD_CLIENT gmd_client, T_INT4 err_num);
T_BOOL TsrvGmdClientSubjectSetSubscribe(T_SRV_GMD_CLIENT gmd_client, T_SRV_SUBJECT subject, T_BOOL lb_flag,
                                        T_BOOL subscribe_flag);
T_BOOL TsrvGmdClientPrint(T_SRV_GMD_CLIENT gmd_client, T_OUT_FUNC out);

/* ---- subjects ---- */

/* The guaranteed-delivery init of a subject for a publishing client (with the message that
 * needs it, or none for gmd_init_call): TRUE when it waits for other servers. */
T_BOOL srvCbClientGmdInit(T_SRV_CLIENT client, T_IPC_MSG msg, T_SRV_SUBJECT subject);
/* The end of an init that waited for other servers: every client waiting in the subject's
 * gmd_init_table goes on (a blocked one processes its queued messages again, one that asked by
 * gmd_init_call is answered).  A client name "__none_" means nobody waits.  Unknown project or
 * subject: nothing waits there any more, TRUE. */
T_BOOL srvGmdInitComplete(T_CONST_STR project_name, T_CONST_STR subject_name, T_CONST_STR client_name);
/* The subject's publishing state ends (nothing guaranteed or load-balanced was published to it
 * for gmd_publish_timeout seconds). */
T_BOOL TsrvGmdPublishSubjectDestroy(T_SRV_SUBJECT subject);

/* ---- resends ---- */

/* Everything the receiver owes, oldest first, again with resend mode. */
T_BOOL TsrvServerClientMsgResend(T_SRV_GMD_CLIENT gmd_client);
/* One message to every receiver that still owes it. */
T_BOOL TsrvServerMsgResend(T_SRV_CLIENT_SEND_ACK send_ack);
/* After a change of the server graph: client and group messages in ascending server
 * sequence order. */
T_BOOL TsrvGmdResendAll(void);

/* ---- warm clients ---- */

T_SRV_WACL TsrvWaclCreate(T_SRV_CLIENT client);
/* The caller sets expired first when the client did not come back. */
T_BOOL TsrvWaclDestroy(T_SRV_WACL wacl);
/* Searches all projects; errors 3, 8. */
T_SRV_WACL TsrvWaclLookup(T_CONST_STR name);
T_BOOL TsrvWaclPrint(T_SRV_WACL wacl, T_OUT_FUNC out);
T_BOOL srvSubjectWildcardAddWaclTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR wacl, T_PTR non_lb_flag);
T_BOOL srvSubjectWildcardRemoveWaclTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR wacl, T_PTR arg);

/* ---- guaranteed delivery across the server group ---- */

/* A receiver's status: 1 warm, 2 gone with err_num. */
T_BOOL TsrvServerSrvGmdClientStatus(T_CONST_STR project_name, T_CONST_STR client_name, T_INT4 status,
                                    T_INT4 err_num, T_PTR_ARY servers);
/* A receiver subscribed (subscribe_flag 1) or unsubscribed a subject that they publish
 * guaranteed messages to. */
T_BOOL TsrvServerSrvGmdClientSubjectSetSubscribe(T_CONST_STR project_name, T_CONST_STR subject_name,
                                                 T_CONST_STR client_name, T_INT4 disconnect_mode, T_BOOL lb_flag,
                                                 T_INT4 warm, T_BOOL subscribe_flag, T_PTR_ARY servers);
/* The older forms of that report, for servers below protocol 67. */
T_BOOL TsrvServerSrvGmdInitAddResult(T_CONST_STR project_name, T_CONST_STR subject_name, T_CONST_STR client_name,
                                     T_PTR_ARY servers, T_INT4 disconnect_mode);
T_BOOL TsrvServerSrvGmdInitDeleteResult(T_CONST_STR client_name, T_CONST_STR subject_name, T_INT4 err_num,
                                        T_PTR_ARY servers);
/* The subject's publishing state ended: the servers that receive it forget this server as a
 * publisher of it. */
T_BOOL TsrvServerSrvGmdDeleteInit(T_SRV_SUBJECT subject);

/* Handlers of the other servers' guaranteed-delivery messages (process callbacks of server
 * connections, with the sending server's record as argument). */
void TsrvCbServerSrvGmdInit(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerSrvGmdClientSubjectSetSubscribe(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerSrvGmdInitResult(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerSrvGmdInitAddResult(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerSrvGmdInitDeleteResult(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerSrvGmdClientStatus(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerSrvGmdDeleteInit(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerGmdAck(T_PTR conn, T_CB_DATA data, T_PTR server);

T_EXTERN_C_END

#endif
