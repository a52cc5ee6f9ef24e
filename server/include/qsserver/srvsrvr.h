/* The other servers of the group: one record per known server, direct (with its own connection
 * here) or indirect (reached through others), the server graph with first hops, the server
 * connections with their handlers, acknowledged group messages with their acknowledgement
 * records and destination-server lists, and joining the group. */
#ifndef QSSERVER_SRVSRVR_H
#define QSSERVER_SRVSRVR_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

#define T_CB_TYPE_SRV_SERVER_CREATE (-1408)
#define T_CB_TYPE_SRV_SERVER_DESTROY (-1409)
#define T_CB_TYPE_SRV_SERVER_RECV (-1410)

/* A known server of the group.  The strings are owned; conn is owned while the record is
 * direct.  The last fields record what the operating system reported about the peer of a
 * direct server's connection. */
typedef struct T_SRV_SERVER_STRUCT {
  T_STR name;                    /* the server's unique subject */
  T_IPC_CONN conn;               /* NULL for an indirect server */
  T_IPC_CONN first_hop_conn;     /* conn, the first hop's conn, or NULL when unreachable */
  T_GRAPH_VERTEX vertex;         /* its vertex in TsrvServerGraph; vertex_id is the record */
  struct T_IPC_SESSION_OBJECT_STRUCT *write_sess_obj; /* write-readiness wait, NULL if none */
  T_STR node;
  T_STR user;
  T_INT4 pid;
  T_STR arch;
  T_STR ident;                   /* "<NO IDENT>" until the connect exchange gives it */
  T_INT2 protocol_version;
  T_STR *conn_names;             /* the link names it listens on */
  T_INT4 num_conn_names;
  T_INT4 hsn;                    /* highest server sequence number accepted from it */
  T_BOOL busy;
  T_BOOL server_names;           /* connected from server_names or by reconnection */
  T_BOOL destroy_flag;
  T_PTR_ARY gmd_recv_table;      /* guaranteed-delivery receivers behind it, or NULL */
  T_PTR_ARY server_subscribe_table; /* T_SRV_SUBJECT it subscribes */
  T_DEQUE pending_recv_acks;     /* T_SRV_SERVER_RECV_ACK it still owes */
  T_CB_LIST subscribe_cb_list;   /* its srv_server_recv callbacks, NULL until used */
  T_HASH_TABLE client_names_watch_table;
  T_HASH_TABLE subject_names_watch_table;
  T_HASH_TABLE subject_subscribe_watch_table;
  T_HASH_TABLE client_subscribe_watch_table;
  T_HASH_TABLE client_time_watch_table;
  T_HASH_TABLE client_buffer_watch_table;
  T_HASH_TABLE client_msg_recv_watch_table;
  T_HASH_TABLE client_msg_send_watch_table;
  T_BOOL peer_cred_known;        /* local link: uid and pid as the system reports them */
  T_INT4 peer_uid;
  T_INT4 peer_pid;
  T_STR peer_addr;               /* TCP: the peer's address and port; NULL otherwise */
} T_SRV_SERVER_STRUCT;

/* The data of a srv_server_create callback. */
typedef struct T_SRV_SERVER_CREATE_CB_DATA_STRUCT {
  T_CB cb;
  T_BOOL client_flag;            /* this server made the connection (and every indirect one) */
  T_BOOL new_flag;               /* the server was not known before */
} T_SRV_SERVER_CREATE_CB_DATA_STRUCT, *T_SRV_SERVER_CREATE_CB_DATA;

/* The data of a srv_server_recv callback. */
typedef struct T_SRV_SERVER_SUBSCRIBE_CB_DATA_STRUCT {
  T_CB cb;
  T_SRV_SUBJECT subject;
  T_BOOL subscribe_flag;
} T_SRV_SERVER_SUBSCRIBE_CB_DATA_STRUCT, *T_SRV_SERVER_SUBSCRIBE_CB_DATA;

/* An acknowledged group message that waits for the answers of its target servers; on
 * TsrvServerSendAck, oldest (lowest server sequence number) first. */
typedef struct T_SRV_SERVER_SEND_ACK_STRUCT {
  T_DEQUE_STRUCT links;
  T_IPC_MSG msg;                 /* the record holds one reference */
  T_DEQUE recv_ack_list;         /* T_SRV_SERVER_RECV_ACK_P, one per server yet to answer */
  T_INT4 resend_flag;
} T_SRV_SERVER_SEND_ACK_STRUCT;

typedef struct T_SRV_SERVER_RECV_ACK_STRUCT *T_SRV_SERVER_RECV_ACK;
/* One answer a server owes: in the server's pending_recv_acks. */
typedef struct T_SRV_SERVER_RECV_ACK_STRUCT {
  T_DEQUE_STRUCT links;
  T_SRV_SERVER_SEND_ACK send_ack;
  T_SRV_SERVER server;
} T_SRV_SERVER_RECV_ACK_STRUCT;

/* The entry of a send record's recv_ack_list. */
typedef struct T_SRV_SERVER_RECV_ACK_P_STRUCT {
  T_DEQUE_STRUCT links;
  T_SRV_SERVER_RECV_ACK recv_ack;
} T_SRV_SERVER_RECV_ACK_P_STRUCT, *T_SRV_SERVER_RECV_ACK_P;

/* Names of destination servers reached over one first hop (the names are not copied). */
typedef struct T_SRV_DEST_SERVER_LIST_STRUCT {
  T_PTR_ARY dest_server_list;
  T_SRV_SERVER first_hop_server; /* NULL in a list that only collects names */
} T_SRV_DEST_SERVER_LIST_STRUCT, *T_SRV_DEST_SERVER_LIST;

typedef T_PTR (*T_SRV_SERVER_TRAV_FUNC)(T_STR name, T_SRV_SERVER server, T_PTR arg);

/* ---- records, lookups, graph and first hops ---- */

T_CB TsrvServerCreateCbCreate(T_CB_FUNC func, T_PTR arg);
T_CB TsrvServerCreateCbLookup(T_CB_FUNC func, T_PTR arg);
T_CB TsrvServerDestroyCbCreate(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg);
T_CB TsrvServerDestroyCbLookup(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg);
T_CB TsrvServerSubscribeCbCreate(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg);
T_CB TsrvServerSubscribeCbLookup(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg);
void TsrvServerSubscribeCbCall(T_SRV_SERVER server, T_SRV_SUBJECT subject, T_BOOL subscribe_flag);
void srvServerCreateCbCall(T_SRV_SERVER server, T_BOOL client_flag, T_BOOL new_server);
void srvServerDestroyCbCall(T_SRV_SERVER server);

/* The direct record of a connection whose peer is another server; NULL (the connection
 * destroyed) when its name is taken. */
T_SRV_SERVER TsrvServerCreateDirect(T_IPC_CONN conn);
/* A new indirect record; NULL when the server is known already or its name is in use. */
T_SRV_SERVER TsrvServerCreateIndirect(T_CONST_STR name, T_CONST_STR node, T_CONST_STR user, T_INT4 pid,
                                      T_CONST_STR arch, T_CONST_STR ident, T_INT2 protocol_version,
                                      T_PTR_ARY conn_names);
/* Direct records first, then indirect ones; names compare without regard to case; error 8. */
T_SRV_SERVER TsrvServerLookup(T_CONST_STR name);
/* Registers the handlers of a direct server's connection: the default handler that routes
 * forwarded messages, the server-to-server and relay handlers, the traffic callbacks. */
T_BOOL srvServerCreateAllCb(T_SRV_SERVER server);
/* The direct record one of whose conn_names is the same endpoint as the link name; error 8. */
T_SRV_SERVER TsrvServerLookupDirectByConn(T_CONST_STR link_name);
/* fn(name, server, arg) for every direct, then every indirect record; the first non-NULL
 * result, or NULL with error 18. */
T_PTR TsrvServerTraverse(T_SRV_SERVER_TRAV_FUNC func, T_PTR arg);
T_BOOL TsrvServerGetName(T_SRV_SERVER server, T_STR *name_return);
T_BOOL TsrvServerGetConn(T_SRV_SERVER server, T_IPC_CONN *conn_return);
/* Removes a server: a direct one loses its connection and becomes indirect (reconnected when
 * reconnect_flag is 1 and it came from server_names), an indirect one leaves the group.  While
 * the record is busy it is only marked.  Error 7 for a flag other than 0 or 1. */
T_BOOL TsrvServerDestroy(T_SRV_SERVER server, T_INT4 reconnect_flag);
/* Recomputes the first hop of every indirect server; with purge, those left unreachable are
 * destroyed. */
T_BOOL TsrvServerGroupUpdateFirstHops(T_BOOL purge_unreachable_servers);
T_BOOL TsrvServerPrint(T_SRV_SERVER server, T_OUT_FUNC out);

/* ---- server connections ---- */

void TsrvServerReadDf(T_PTR conn, T_IPC_SESSION_DISPATCH_DATA data, T_PTR server);
void TsrvServerWriteDf(T_PTR conn, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg);
/* Queues a message to a server over its first hop; a failure marks the record. */
T_BOOL TsrvServerMsgSend(T_SRV_SERVER server, T_IPC_MSG msg);
T_BOOL TsrvServerMsgSendProject(T_SRV_SERVER server, T_IPC_MSG msg, T_STR project);
T_BOOL TsrvServerFlush(T_SRV_SERVER server);
T_BOOL TsrvServerDirectMsgSend(T_IPC_MSG msg, T_SRV_SERVER except_server);
T_BOOL TsrvServerDirectFlush(void);
/* Option-change callback of server_read_timeout and server_keep_alive_timeout (the argument is
 * the T_IPC_TIMEOUT kind): every direct server's connection takes the new value. */
void srvCbOptionCopyTimeout(T_PTR option, T_CB_DATA data, T_PTR arg);

/* Handlers on server connections (process callbacks: conn, T_IPC_CONN_MSG_CB_DATA, server). */
void TsrvCbServerClientRouteMsg(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerControl(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerSrvGmdAck(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerServerCreate(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerConnCreate(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerConnDestroy(T_PTR conn, T_CB_DATA data, T_PTR server);
/* The check every handler of an acknowledged group message runs first: forwards it along its
 * destination-server list, acknowledges it to its sender server and tells whether this server
 * is to act on it (a destination, and not a duplicate). */
T_BOOL TsrvCbServerGroupMsgCheck(T_IPC_MSG msg);

/* ---- acknowledgement records ---- */

T_SRV_SERVER_SEND_ACK TsrvServerSendAckCreate(T_IPC_MSG msg);
T_SRV_SERVER_SEND_ACK TsrvServerSendAckLookupBySeqNum(T_INT4 seq_num);
T_SRV_SERVER_SEND_ACK TsrvServerSendAckLookup(T_IPC_MSG msg);
T_BOOL TsrvServerSendAckDestroy(T_SRV_SERVER_SEND_ACK send_ack);
T_BOOL TsrvServerRecvAckAdd(T_SRV_SERVER server, T_SRV_SERVER_SEND_ACK send_ack);
T_SRV_SERVER_RECV_ACK TsrvServerRecvAckLookup(T_SRV_SERVER server, T_INT4 seq_num);
T_BOOL TsrvServerRecvAckDestroy(T_SRV_SERVER_RECV_ACK recv_ack);
/* Orders two send records (client or server ones) by their messages' server sequence numbers. */
int srvSendAckSrvSeqNumSort(T_PTR a, T_PTR b);

/* ---- acknowledged group messages ---- */

T_BOOL TsrvServerMsgStart(T_SRV_SERVER server, T_IPC_MSG msg);
/* To the servers of the array, or to every known server when it is NULL, except one. */
T_BOOL TsrvServerGroupMsgStart(T_IPC_MSG msg, T_PTR_ARY servers, T_SRV_SERVER except_server);
T_BOOL TsrvServerGroupMsgResend(T_SRV_SERVER_SEND_ACK send_ack);
T_SRV_DEST_SERVER_LIST TsrvDestServerListCreate(void);
T_BOOL TsrvDestServerListDestroy(T_SRV_DEST_SERVER_LIST dsl);
/* Appends one list per first hop to outgoing_dsls, from the servers subscribing to the subject
 * or from the names of incoming_dsl (exactly one of the two). */
T_BOOL TsrvDestServerListsCreate(T_SRV_SUBJECT subject, T_SRV_DEST_SERVER_LIST incoming_dsl, T_PTR_ARY outgoing_dsls);
T_STR TsrvDestServerListLookup(T_SRV_DEST_SERVER_LIST dsl, T_CONST_STR name);
T_BOOL TsrvDestServerListRemove(T_SRV_DEST_SERVER_LIST dsl, T_STR name_ptr);
/* The duplicate rule: dup TRUE for a number at or below the highest accepted (or from before a
 * wrap); a new number is recorded. */
T_BOOL TsrvServerMsgCheckDup(T_SRV_SERVER server, T_IPC_MSG msg, T_BOOL *dup_return);

/* ---- group topology announcements ---- */

T_BOOL TsrvServerGroupServerCreate(T_SRV_SERVER server);
T_BOOL TsrvServerGroupConnCreate(T_SRV_SERVER server);
T_BOOL TsrvServerGroupConnDestroy(T_CONST_STR conn_name, T_CONST_STR server_name);
/* Records a connection between two other servers in the graph. */
T_BOOL TsrvServerConnCreate(T_CONST_STR server1, T_CONST_STR server2, T_CONST_STR conn_name);

/* ---- server subscriptions, priming and stop relays ---- */

/* Tells every other server that a server (this one) starts or stops subscribing a subject. */
T_BOOL TsrvServerGroupServerSubscribe(T_CONST_STR server_name, T_CONST_STR project, T_CONST_STR subject,
                                      T_BOOL subscribe_status);
/* Records that another server subscribes (or no longer subscribes) a subject; a wildcard
 * replaces that server's subscriptions of the plain subjects it covers.  An unknown server is
 * refused with a warning (error 8). */
T_BOOL TsrvServerSubjectSetSubscribe(T_CONST_STR server_name, T_CONST_STR project, T_CONST_STR subject,
                                     T_BOOL subscribe_flag);
void TsrvCbServerServerSubjectSetSubscribe(T_PTR conn, T_CB_DATA data, T_PTR server);
/* A stop of type 2 or 4 relayed by another server: acted on and passed on once per stop. */
void TsrvCbServerStopCall(T_PTR conn, T_CB_DATA data, T_PTR server);
/* Unique client names across the group: the question (full and short form) and its answer. */
void TsrvCbServerUniqueSubjectCheckCall(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServer67UniqueSubjectCheckCall(T_PTR conn, T_CB_DATA data, T_PTR server);
void TsrvCbServerUniqueSubjectCheckResult(T_PTR conn, T_CB_DATA data, T_PTR server);
/* The description of another server's group (srv_server_prime). */
void TsrvCbServerPrime(T_PTR conn, T_CB_DATA data, T_PTR server);

/* ---- joining the group ---- */

/* One connect sweep over server_names (TRUE at start-up). */
void TsrvServerGroupCreate(T_BOOL initial_flag);
/* Leaves the group: every indirect, then every direct record goes. */
void TsrvServerGroupDestroy(T_INT4 reconnect_flag);
/* Connects to the server at one link name; error 3 for NULL, 7 for a flag other than 0 or 1. */
T_BOOL TsrvServerConnect(T_CONST_STR link_name, T_INT4 reconnect_flag);
/* The accepting side for a connection whose first message is srv_connect_call. */
T_SRV_SERVER TsrvServerAccept(T_IPC_CONN conn);
/* Primes a new direct server: callbacks, the edge, announcements, the end-of-init exchange. */
T_BOOL TsrvServerPrime(T_SRV_SERVER server, T_BOOL new_server, T_BOOL client_flag, T_CONST_STR conn_name);
T_BOOL TsrvServerAddFieldsToMsg(T_IPC_MSG msg);
T_BOOL TsrvServerSetFieldsFromMsg(T_SRV_SERVER server, T_IPC_MSG msg);

T_EXTERN_C_END

#endif
