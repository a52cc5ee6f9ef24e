/* Server monitoring: the front end of the monitoring requests of clients, the watch and poll
 * records, and the operations that answer them.
 *
 * Every operation returns T_TRUE on success and sets the error number on failure: error 3 for
 * a NULL client, name, message or result pointer; SetWatch also error 7 for a flag other than
 * 0 or 1 and error 11 when the watch already is in the requested state (nothing changes in
 * these cases). */
#ifndef QSSERVER_SRVMON_H
#define QSSERVER_SRVMON_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* One standing watch of one client, hung in the watcher's client record. */
typedef struct T_SRV_MON_WATCH_STRUCT {
  T_SRV_CLIENT client;           /* the watcher */
  T_IPC_MSG set_watch_msg;       /* the request that turned it on (a reference held) */
  T_PTR_ARY matching_servers;    /* T_SRV_SERVER the request was relayed to, or NULL */
  T_PTR_ARY status_msgs;         /* status parts by server, or NULL */
  T_HASH_TABLE merged_status;    /* what the watcher was told, per kind, or NULL */
  T_STR client_name;             /* the watched subject or client name, or NULL */
  T_STR msg_type_name;           /* the watched message type name, or NULL */
  T_INT4 edge_change_count;      /* server connection watch: edge changes met in scope */
} T_SRV_MON_WATCH_STRUCT, *T_SRV_MON_WATCH;

/* A watch that a client of another server has set here, kept in one of the eight watch tables
 * of that server's record under the watching client's name (and, below it, the watched name and
 * the message type name). */
typedef struct T_SRV_SERVER_MON_WATCH_STRUCT {
  T_SRV_SERVER server;           /* the watching server (not owned) */
  T_SRV_PROJECT project;         /* the request's project; one monitoring reference held */
  T_IPC_MSG set_watch_msg;       /* the relayed request (a reference held) */
  T_STR client_name;             /* the watched subject or client name, or "@"; NULL for names */
  T_STR msg_type_name;           /* the watched message type name, or NULL */
} T_SRV_SERVER_MON_WATCH_STRUCT, *T_SRV_SERVER_MON_WATCH;

/* ---- request handlers of a client connection (argument: the client record) ---- */
void TsrvCbClientMonProjectNamesSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientNamesSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerNamesSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonSubjectNamesSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClMonSubjSubsSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientSubscribeSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientTimeSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientBufferSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientMsgRecvSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientMsgSendSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerConnSetWatch(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonProjectNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonSubjectNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClMonSubjSubsPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientSubscribePollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientGeneralPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientGeneralPollExCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientTimePollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientBufferPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientOptionPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientMsgTypePollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientCbPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientMsgTrafficPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonClientSubjectPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerGeneralPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerGeneralPollExCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerTimePollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerBufferPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerOptionPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerConnPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerRoutePollCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientMonServerMsgTrafficPollCall(T_PTR conn, T_CB_DATA data, T_PTR client);

/* ---- watches ---- */
T_BOOL TsrvMonProjectNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return);
T_BOOL TsrvMonProjectNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag);
T_BOOL TsrvMonClientNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return);
T_BOOL TsrvMonClientNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonSubjectNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return);
T_BOOL TsrvMonSubjectNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonServerNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return);
T_BOOL TsrvMonServerNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonServerConnGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return);
T_BOOL TsrvMonServerConnSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonSubjectSubscribeGetWatch(T_SRV_CLIENT client, T_CONST_STR subject_name, T_BOOL *watch_flag_return);
T_BOOL TsrvMonSubjectSubscribeSetWatch(T_SRV_CLIENT client, T_CONST_STR subject_name, T_BOOL watch_flag,
                                       T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonClientSubscribeGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL *watch_flag_return);
T_BOOL TsrvMonClientSubscribeSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL watch_flag,
                                      T_IPC_MSG set_watch_msg);

/* The watches handed to the watched clients (time, buffer, received and sent messages of one
 * type): the request goes to the watcher's project's clients matching the name (the request's
 * scope for "@"), and to those that connect while the watch is on. */
T_BOOL TsrvMonClientTimeGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL *watch_flag_return);
T_BOOL TsrvMonClientTimeSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL watch_flag,
                                 T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonClientBufferGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL *watch_flag_return);
T_BOOL TsrvMonClientBufferSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL watch_flag,
                                   T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonClientMsgRecvGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL *watch_flag_return);
T_BOOL TsrvMonClientMsgRecvSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL watch_flag, T_IPC_MSG set_watch_msg);
T_BOOL TsrvMonClientMsgSendGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL *watch_flag_return);
T_BOOL TsrvMonClientMsgSendSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL watch_flag, T_IPC_MSG set_watch_msg);
/* Hands a set-watch request (on or off) to the project's clients on this server whose names
 * match a pattern.  Error 3 for a NULL argument, 4 when num_patterns is not positive. */
T_BOOL TsrvMonSendClientTimeSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                     T_INT4 num_patterns);
T_BOOL TsrvMonSendClientBufferSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                       T_INT4 num_patterns);
T_BOOL TsrvMonSendClientMsgRecvSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                        T_INT4 num_patterns);
T_BOOL TsrvMonSendClientMsgSendSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                        T_INT4 num_patterns);

/* ---- polls ---- */
/* The polls about clients: the request goes on to the other servers where matching clients are
 * connected and to this server's matching clients, whose libraries answer the poller. */
T_BOOL TsrvMonClientGeneralPoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonClientGeneralPollEx(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonClientTimePoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonClientBufferPoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonClientOptionPoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR option_name,
                               T_IPC_MSG call_msg);
T_BOOL TsrvMonClientMsgTypePoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                T_IPC_MSG call_msg);
T_BOOL TsrvMonClientCbPoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonClientMsgTrafficPoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonClientSubjectPoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR subject_name,
                                T_IPC_MSG call_msg);
/* Hands a client poll to this server's clients that match its client name (the request's scope
 * for "@"); registered on server connections, where it first forwards the request along its
 * destination server list and stops unless this server is on it. */
void TsrvCbServerMonClientPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* The polls about servers: the request goes by a destination server list to the other servers
 * whose names match its server name (the request's scope for "@"), and this server answers for
 * itself when its own name matches; every named server sends the poller one result. */
T_BOOL TsrvMonServerGeneralPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonServerGeneralPollEx(T_SRV_CLIENT client, T_CONST_STR server_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonServerTimePoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonServerBufferPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_CONST_STR connected_process_name,
                               T_IPC_MSG call_msg);
T_BOOL TsrvMonServerOptionPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_CONST_STR option_name,
                               T_IPC_MSG call_msg);
T_BOOL TsrvMonServerRoutePoll(T_SRV_CLIENT client, T_CONST_STR orig_server_name, T_CONST_STR dest_server_name,
                              T_IPC_MSG call_msg);
T_BOOL TsrvMonServerMsgTrafficPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_CONST_STR connected_process_name,
                                   T_IPC_MSG call_msg);
/* The answering handlers of the server polls: called without a connection with the polling
 * client as argument for this server's own answer; on a server connection (argument the server
 * record) they first forward the request along its destination server list and answer only when
 * this server is on it, sending the result back to the polling server.  A request without
 * exactly its string fields gets "<handler>: could not parse message." and no result; a buffer,
 * msg_traffic, option or route request naming nothing known here gets no result. */
void TsrvCbServerMonServerGeneralPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonServerGeneralPollExCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonServerTimePollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonServerBufferPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonServerOptionPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonServerRoutePollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonServerMsgTrafficPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
T_BOOL TsrvMonProjectNamesPoll(T_SRV_CLIENT client);
T_BOOL TsrvMonServerNamesPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg);
T_BOOL TsrvMonServerConnPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg);
/* The four polls merged over the servers in scope: TRUE once the request is on its way. */
T_BOOL TsrvMonClientNamesPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg);
T_BOOL TsrvMonSubjectNamesPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg);
T_BOOL TsrvMonSubjectSubscribePoll(T_SRV_CLIENT client, T_CONST_STR subject_name, T_IPC_MSG call_msg);
T_BOOL TsrvMonClientSubscribePoll(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg);
/* Their result functions: merge the poll's parts, send the result, free the poll. */
void TsrvMonSendClientNamesPollResult(T_SRV_MON_POLL poll);
void TsrvMonSendSubjectNamesPollResult(T_SRV_MON_POLL poll);
void TsrvMonSendSubjectSubscribePollResult(T_SRV_MON_POLL poll);
void TsrvMonSendClientSubscribePollResult(T_SRV_MON_POLL poll);
/* The answering handlers of the four merged polls: registered on server connections (argument
 * the server record), and called without a connection with the poll record as argument for this
 * server's own part. */
void TsrvCbServerMonClientNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbSeMonSubjNamesPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbSeMonSubjSubsPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonClientSubscribePollCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* Another server's answer part of a merged poll, on the polling server: kept in the poll, and
 * the answering server's pending acknowledgement ends (the last one completes the poll). */
void TsrvCbServerMonMergedPollResult(T_PTR conn, T_CB_DATA data, T_PTR arg);

/* ---- the relay of watches across the server group (argument: the server record) ---- */
/* A set-watch request relayed by the watching server: kept in the watching server's record
 * while it is on; the server sends the watching server status parts (names and subscription
 * watches) or hands the request to its matching clients (time, buffer, msg_recv, msg_send). */
void TsrvCbServerMonClientNamesSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonSubjectNamesSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbSeMonSubjSubsSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbSeMonClSubsSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonClientTimeSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonClientBufferSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonClientMsgRecvSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonClientMsgSendSetWatch(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* A status part of another server, on the watching server: merged into the watcher's status. */
void TsrvCbServerMonClientNamesStatus(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonSubjectNamesStatus(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonSubjectSubscribeStatus(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TsrvCbServerMonClientSubscribeStatus(T_PTR conn, T_CB_DATA data, T_PTR arg);

/* ---- status parts and lists ---- */
/* Appends this server's client names part (client_names, client_info_strs, server_names, then
 * created and destroyed unless created_client is NULL) and stores a copy of the scope list in
 * the message.  Error 4 when num_scopes is not positive. */
T_BOOL TsrvMonBuildClientNamesMsg(T_IPC_MSG msg, T_SRV_PROJECT project, T_STR *scope_list, T_INT4 num_scopes,
                                  T_CONST_STR created_client, T_CONST_STR destroyed_client);
/* The same for the subjects that a client of this server receives. */
T_BOOL TsrvMonBuildSubjectNamesMsg(T_IPC_MSG msg, T_SRV_PROJECT project, T_STR *scope_list, T_INT4 num_scopes,
                                   T_CONST_STR created_subject, T_CONST_STR destroyed_subject);
/* Merges the watch's parts and sends the watcher one status. */
T_BOOL TsrvMonSendClientNamesStatus(T_SRV_MON_WATCH watch);
T_BOOL TsrvMonSendSubjectNamesStatus(T_SRV_MON_WATCH watch);
/* Appends server_names and server_info_strs of the servers in scope, this one included. */
T_BOOL TsrvMonMsgAppendServerNames(T_IPC_MSG msg, T_STR *scope_list, T_INT4 num_scopes);
/* Appends server1_names, server2_names, conn_names and weights: each undirected link of the
 * server graph with an end in scope, once.  A NULL scope list stands for "/...". */
T_BOOL TsrvMonBuildServerConnMsg(T_IPC_MSG msg, T_STR *scope_list, T_INT4 num_scopes);
/* One merged subject subscribe status: the subject, the sorted names of client_table (a
 * case-insensitive table of client names), start_client and stop_client. */
T_BOOL TsrvMonSendSubjectSubscribeStatus(T_SRV_CLIENT client, T_CONST_STR subject_name, T_HASH_TABLE client_table,
                                         T_CONST_STR start_client, T_CONST_STR stop_client);
/* The priming statuses of this server's project for a local watch (client_mon_watch) or a
 * watch relayed from another server (server_mon_watch). */
T_BOOL TsrvMonPrimeSubjectSubscribeStatus(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                          T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch);
T_BOOL TsrvMonPrimeClientSubscribeStatus(T_CONST_STR client_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                         T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch);
/* Relays a set-watch request (on or off) to the watch's matching_servers, after giving it the
 * watcher's project when it has none. */
T_BOOL TsrvMonSendRoutedSetWatch(T_SRV_MON_WATCH watch);

T_EXTERN_C_END

#endif
