/* libqsbroker: the login and certificate broker, built on the message server's modules
 * (libqsserver).  The program qsbroker is main() over this library: TbrkStart(TbrkInit(argc,
 * argv)). */
#ifndef QSBROKER_H
#define QSBROKER_H

#include "qsserver.h"

T_EXTERN_C_BEGIN

/* The start-up of the broker: returns only when it is ready to serve; ends the process on every
 * failure, on -help, on a remote start and on -stop. */
T_BOOL TbrkInit(int argc, char **argv);
/* The interactive command loop with -cmd_mode (prompt "BROKER> "), else the main loop for ever. */
void TbrkStart(T_BOOL init_result);

/* The login of one client connection.  The password is kept only until it was checked: then it
 * is wiped and passwd is NULL. */
typedef struct T_BRK_LOGIN_STRUCT T_BRK_LOGIN_STRUCT, *T_BRK_LOGIN;
struct T_BRK_LOGIN_STRUCT {
  T_STR user;
  T_STR passwd;
  T_STR role; /* NULL: none */
  T_IPC_CONN conn;
  T_OVM_CERTIFICATE certificate; /* NULL until the login succeeded */
  T_SRV_CLIENT client;
};

/* NULL user, password, connection or client: error 3; a client that has a login: error 6. */
T_BRK_LOGIN TbrkLoginCreate(T_CONST_STR user, T_CONST_STR passwd, T_CONST_STR role, T_IPC_CONN conn,
                            T_SRV_CLIENT client);
/* TRUE also for a client without a login; NULL: error 3. */
T_BOOL TbrkLoginDestroy(T_SRV_CLIENT client);
T_BRK_LOGIN TbrkLoginLookup(T_SRV_CLIENT client);
/* Whether the login's user name and password are accepted (the password file named by
 * broker_password_file, else the system's shadow database). */
T_BOOL TbrkLoginIsValid(T_BRK_LOGIN login);

/* The handlers of login_request, certificate_request and logoff_request (argument: the client). */
void TbrkCbClientAuthLoginRequest(T_PTR conn, T_CB_DATA data, T_PTR client);
void TbrkCbClientAuthCertificateRequest(T_PTR conn, T_CB_DATA data, T_PTR client);
void TbrkCbClientAuthLogoffRequest(T_PTR conn, T_CB_DATA data, T_PTR client);
/* Sends an unsealed message of the type holding "FAILURE" and the reason, and flushes. */
T_BOOL ipcBrkSendFailure(T_IPC_CONN conn, T_INT4 type, T_CONST_STR reason);

/* Subjects in the broker's form: a plain subject lists the wildcard subjects that match it and a
 * wildcard subject the plain ones it matches (match_table), a wildcard subject the wildcard
 * subjects whose names it matches (peer_table); no route caches, no load-balancing lists.
 * Create: NULL argument error 3, a name in use error 6.  Destroy: error 517 while a client, a
 * warm client, a broker, this broker's subscription or a guaranteed-delivery receiver holds the
 * subject.  The subscriptions: error 3 for NULL, 7 for a bad switch or another project's client;
 * FALSE without an error when nothing changes. */
T_SRV_SUBJECT TbrkSubjectCreate(T_SRV_PROJECT project, T_CONST_STR name);
T_BOOL TbrkSubjectDestroy(T_SRV_SUBJECT subject);
T_BOOL TbrkSubjectClientSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_BOOL on);
/* This broker's subscription at the other brokers for a client, a warm client or (both NULL)
 * itself; a subscribed wildcard subject covers the plain subjects it matches. */
T_BOOL TbrkSubjectServerSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_SRV_WACL wacl, T_BOOL on);
/* Another broker subscribes or unsubscribes; its wider subscription replaces its narrower ones. */
T_BOOL TbrkServerSubjectSetSubscribe(T_CONST_STR server_name, T_CONST_STR project_name, T_CONST_STR subject_name,
                                     T_BOOL on);
/* Whether nothing here needs the guaranteed publishing other brokers announced for the subject
 * any more; the float variant drops such sender lists of the subject and its linked subjects. */
T_BOOL brkSubjectCheckGmdWatch(T_SRV_SUBJECT subject);
void brkSubjectCheckGmdWatchFloat(T_SRV_SUBJECT subject);

/* Guaranteed-delivery bookkeeping of the subjects' receivers (the records are the server's). */
T_SRV_GMD_CLIENT TbrkGmdClientCreate(T_CONST_STR name, T_INT4 disconnect_mode, T_SRV_SUBJECT subject,
                                     T_SRV_PROJECT project, T_SRV_SERVER server);
T_BOOL TbrkGmdClientDestroy(T_SRV_GMD_CLIENT record, T_SRV_SUBJECT subject, T_INT4 err_num);
/* A receiver (a client with its mode, or a warm client with mode 1) comes or goes: the brokers
 * that publish guaranteed messages to the subject or a linked one are told (gmd_srv_init_add_result;
 * gmd_srv_init_delete_result with 520 for a client, 519 for a warm client).  FALSE when both
 * client and wacl are NULL; NULL subject: error 3. */
T_BOOL TbrkGmdSubjectClientAdd(T_SRV_CLIENT client, T_SRV_WACL wacl, T_SRV_SUBJECT subject);
T_BOOL TbrkGmdSubjectClientDelete(T_SRV_CLIENT client, T_SRV_WACL wacl, T_SRV_SUBJECT subject);
/* The two reports to the sender brokers, as one acknowledged group message each. */
T_BOOL TbrkServerGmdSrvInitAddResult(T_CONST_STR project_name, T_CONST_STR subject_name, T_CONST_STR receiver,
                                     T_PTR_ARY senders, T_INT4 disconnect_mode);
T_BOOL TbrkServerGmdSrvInitDeleteResult(T_CONST_STR receiver, T_CONST_STR subject_name, T_INT4 err_num,
                                        T_PTR_ARY senders);
/* A broker began to subscribe the subject: it learns of the guaranteed publishing here. */
T_BOOL TbrkCbServerGmdInit(T_SRV_SERVER server, T_SRV_SUBJECT subject);
/* The receiver record of the name whatever its project (not found: error 8; NULL: error 3),
 * and its printout. */
T_SRV_GMD_CLIENT TbrkGmdClientLookup(T_CONST_STR name);
T_BOOL TbrkGmdClientPrint(T_SRV_GMD_CLIENT record, T_OUT_FUNC out);
/* The end of guaranteed publishing on the subject (gmd_publish_timeout): the brokers that
 * subscribe to it or to a linked subject are told (gmd_srv_delete_init), each receiver loses it
 * with the receiver timeout (519), and the subject is offered for destruction. */
T_BOOL TbrkGmdPublishSubjectDestroy(T_SRV_SUBJECT subject);
T_BOOL TbrkServerGmdSrvDeleteInit(T_SRV_SUBJECT subject);
/* Sends again what the receiver owes acknowledgements for, in order (NULL: error 3). */
T_BOOL TbrkServerClientMsgResend(T_SRV_GMD_CLIENT record);
/* Handlers of other brokers' gmd_ack (-11), gmd_srv_init (-307) and gmd_srv_init_delete_result
 * (-310); a receiver's acknowledgement or end counts only from the broker it lives behind. */
void TbrkCbServerGmdAck(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TbrkCbServerGmdSrvInit(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TbrkCbServerGmdSrvInitDeleteResult(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* The completion of a gmd_srv_init this broker sent: a client that waited for it reads again. */
void brkServerSendAckDestroyGmdSrvInit(T_IPC_MSG msg);

/* The operator commands connect, disconnect, examine and run (the server's subscribe and
 * unsubscribe are there from the command files on). */
void TbrkCommandInit(void);
void brkCommandParseConnect(T_LEXER lexer);
void brkCommandParseDisconnect(T_LEXER lexer);
void brkCommandParseExamine(T_LEXER lexer);
/* A project and its subjects as the broker keeps them, every line through out; NULL: error 3. */
T_BOOL TbrkProjectPrint(T_SRV_PROJECT project, T_OUT_FUNC out);

/* Monitoring answers to other brokers: the subject subscribe poll (-439; also this broker's own
 * part with no connection), the client polls -443 to -457 (the extended general poll is not
 * answered), and the priming statuses of a subject subscribe watch (one of the two watches). */
void TbrkCbSeMonSubjSubsPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TbrkCbServerMonClientPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
T_BOOL TbrkMonPrimeSubjectSubscribeStatus(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                          T_SRV_MON_WATCH local_watch, T_SRV_SERVER_MON_WATCH relayed_watch);

/* The handlers of a broker client's connection. */
T_BOOL brkClientCreateAllCb(T_SRV_CLIENT client);
/* The handlers of a direct broker's connection: the default handler that delivers forwarded
 * messages to local clients, the older server-to-server set and the monitoring relays. */
T_BOOL brkServerCreateAllCb(T_SRV_SERVER server);

T_EXTERN_C_END

#endif
