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
