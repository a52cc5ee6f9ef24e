/* Monitoring: the support every client carries (its identity string, the counting of traffic
 * on the server connection, the answers to watches and polls that monitors send it through the
 * server), and the calls with which a monitoring program watches and polls others.
 *
 * Traffic counts wrap as 32-bit integers.  The program break fields of the general poll answers
 * (current_sbrk and the delta since start-up) carry the low 32 bits of the 64-bit values. */
#ifndef QSIPC_MON_H
#define QSIPC_MON_H

#include "qsipc/types.h"
#include "qsipc/srv.h"

T_EXTERN_C_BEGIN

/* Stores the identity string in *ident_return: the library's own copy, valid until the next
 * TipcMonSetIdentStr; "QSclient" until a program sets another.  Error 3 for NULL. */
T_BOOL TipcMonGetIdentStr(T_STR *ident_return);
/* Replaces the identity string with a copy of ident.  Error 3 for NULL. */
T_BOOL TipcMonSetIdentStr(T_STR ident);

/* Creates the monitoring state and registers the server-connection callbacks below (once; the
 * server session's first initialisation calls it). */
void TipcMonInit(void);
/* The srv_create and srv_destroy callbacks registered by TipcMonInit, and the functions doing
 * their work: a full server connection gets the traffic counting and the handlers of the
 * monitoring requests, and the watches this process holds are sent again. */
void TipcCbMonServerCreate(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbMonServerCreate2(T_IPC_CONN conn, T_IPC_SRV_CREATE_CB_DATA data, T_PTR arg);
void TipcCbMonServerDestroy(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbMonServerDestroy2(T_IPC_CONN conn, T_IPC_SRV_DESTROY_CB_DATA data, T_PTR arg);

/* ---- watches ----
 * Each SetWatch sends one set-watch request to "_server" (scope: option monitor_scope) and
 * remembers the watch, which is sent again on every new full server connection.  Errors: 3 for
 * a NULL pointer, 7 for a flag other than 0 or 1, 11 when the watch already is in that state
 * (FALSE, nothing sent); a failed send returns TRUE with the send's error number set.  Names
 * other than "@" are completed with the default subject prefix. */
T_BOOL TipcMonProjectNamesSetWatch(T_BOOL watch);
T_BOOL TipcMonClientNamesSetWatch(T_BOOL watch);
T_BOOL TipcMonServerNamesSetWatch(T_BOOL watch);
T_BOOL TipcMonSubjectNamesSetWatch(T_BOOL watch);
T_BOOL TipcMonServerConnSetWatch(T_BOOL watch);
T_BOOL TipcMonProjectNamesGetWatch(T_BOOL *watch_return);
T_BOOL TipcMonClientNamesGetWatch(T_BOOL *watch_return);
T_BOOL TipcMonServerNamesGetWatch(T_BOOL *watch_return);
T_BOOL TipcMonSubjectNamesGetWatch(T_BOOL *watch_return);
T_BOOL TipcMonServerConnGetWatch(T_BOOL *watch_return);
T_BOOL TipcMonSubjectSubscribeSetWatch(T_STR subject_name, T_BOOL watch);
T_BOOL TipcMonClientSubscribeSetWatch(T_STR client_name, T_BOOL watch);
T_BOOL TipcMonClientTimeSetWatch(T_STR client_name, T_BOOL watch);
T_BOOL TipcMonClientBufferSetWatch(T_STR client_name, T_BOOL watch);
T_BOOL TipcMonSubjectSubscribeGetWatch(T_STR subject_name, T_BOOL *watch_return);
T_BOOL TipcMonClientSubscribeGetWatch(T_STR client_name, T_BOOL *watch_return);
T_BOOL TipcMonClientTimeGetWatch(T_STR client_name, T_BOOL *watch_return);
T_BOOL TipcMonClientBufferGetWatch(T_STR client_name, T_BOOL *watch_return);
T_BOOL TipcMonClientMsgRecvSetWatch(T_STR client_name, T_STR msg_type_name, T_BOOL watch);
T_BOOL TipcMonClientMsgSendSetWatch(T_STR client_name, T_STR msg_type_name, T_BOOL watch);
T_BOOL TipcMonClientMsgRecvGetWatch(T_STR client_name, T_STR msg_type_name, T_BOOL *watch_return);
T_BOOL TipcMonClientMsgSendGetWatch(T_STR client_name, T_STR msg_type_name, T_BOOL *watch_return);
/* The kind's table itself (not a copy), NULL before the kind's first SetWatch: completed names
 * (keys and values the same string); for the message kinds, client name -> inner table of
 * message type names. */
T_HASH_TABLE TipcMonGetSubjectSubscribeTable(void);
T_HASH_TABLE TipcMonGetClientSubscribeTable(void);
T_HASH_TABLE TipcMonGetClientTimeTable(void);
T_HASH_TABLE TipcMonGetClientBufferTable(void);
T_HASH_TABLE TipcMonGetClientMsgRecvTable(void);
T_HASH_TABLE TipcMonGetClientMsgSendTable(void);
/* One line per watch held, in the order they are sent again; "Not watching anything.\n"
 * through TutOut when there is none.  Error 3 for NULL. */
T_BOOL TipcMonPrintWatch(T_OUT_FUNC print);

/* ---- polls ----
 * Each sends one poll call to "_server" with the scope of option monitor_scope and returns the
 * send's result; the answers arrive as messages of the poll's result type.  Error 3 for a NULL
 * name.  Client and subject names other than "@" are completed with the default prefix. */
T_BOOL TipcMonProjectNamesPoll(void);
T_BOOL TipcMonClientNamesPoll(void);
T_BOOL TipcMonServerNamesPoll(void);
T_BOOL TipcMonSubjectNamesPoll(void);
T_BOOL TipcMonServerConnPoll(void);
T_BOOL TipcMonSubjectSubscribePoll(T_STR subject_name);
T_BOOL TipcMonClientSubscribePoll(T_STR client_name);
T_BOOL TipcMonClientGeneralPoll(T_STR client_name);
T_BOOL TipcMonClientGeneralPollEx(T_STR client_name);
T_BOOL TipcMonClientTimePoll(T_STR client_name);
T_BOOL TipcMonClientBufferPoll(T_STR client_name);
T_BOOL TipcMonClientOptionPoll(T_STR client_name, T_STR option_name);
T_BOOL TipcMonClientMsgTypePoll(T_STR client_name, T_STR msg_type_name);
T_BOOL TipcMonClientCbPoll(T_STR client_name);
T_BOOL TipcMonClientMsgTrafficPoll(T_STR client_name);
T_BOOL TipcMonClientSubjectPoll(T_STR client_name, T_STR subject_name);
T_BOOL TipcMonServerGeneralPoll(T_STR server_name);
T_BOOL TipcMonServerGeneralPollEx(T_STR server_name);
T_BOOL TipcMonServerTimePoll(T_STR server_name);
T_BOOL TipcMonServerBufferPoll(T_STR server_name, T_STR connected_process_name);
T_BOOL TipcMonServerOptionPoll(T_STR server_name, T_STR option_name);
T_BOOL TipcMonServerRoutePoll(T_STR orig_server_name, T_STR dest_server_name);
T_BOOL TipcMonServerMsgTrafficPoll(T_STR server_name, T_STR connected_process_name);

/* ---- answers ---- */
/* Appends one option group (name, type, value text, required flag, sorted legal values) to msg;
 * returns NULL.  The traversal function of the client's and the server's option answers. */
T_PTR TipcMonOptionTf(T_OPTION option, T_IPC_MSG msg);
/* FALSE for a name beginning with "_", else TRUE. */
T_BOOL TipcMonIgnoreHiddenSf(T_STR name);

T_EXTERN_C_END

#endif
