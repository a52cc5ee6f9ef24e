/* The records of the message server that its modules share with one another and with the
 * programs built on them (server monitoring, the broker).  Records whose fields other modules
 * read are plain structs in their documented field order; the server owns every record and
 * destroys it through its own calls. */
#ifndef QSSERVER_TYPES_H
#define QSSERVER_TYPES_H

#include "qsipc.h"

T_EXTERN_C_BEGIN

typedef struct T_SRV_PROJECT_STRUCT T_SRV_PROJECT_STRUCT, *T_SRV_PROJECT;
typedef struct T_SRV_CLIENT_STRUCT T_SRV_CLIENT_STRUCT, *T_SRV_CLIENT;
typedef struct T_SRV_CONN_STRUCT T_SRV_CONN_STRUCT, *T_SRV_CONN;
/* Records of the modules that keep warm clients, subjects, guaranteed delivery and the other
 * servers of the group. */
typedef struct T_SRV_WACL_STRUCT *T_SRV_WACL;
typedef struct T_SRV_SUBJECT_STRUCT *T_SRV_SUBJECT;
typedef struct T_SRV_SERVER_STRUCT *T_SRV_SERVER;
typedef struct T_SRV_GMD_CLIENT_STRUCT *T_SRV_GMD_CLIENT;
typedef struct T_SRV_CLIENT_SEND_ACK_STRUCT *T_SRV_CLIENT_SEND_ACK;
typedef struct T_SRV_SERVER_SEND_ACK_STRUCT *T_SRV_SERVER_SEND_ACK;

/* Callback types of the server's objects; the object of each call is the record itself. */
#define T_CB_TYPE_SRV_APP_CREATE (-1400)
#define T_CB_TYPE_SRV_APP_DESTROY (-1401)
#define T_CB_TYPE_SRV_CLIENT_CREATE (-1402)
#define T_CB_TYPE_SRV_CLIENT_DESTROY (-1403)
#define T_CB_TYPE_SRV_CLIENT_RECV (-1404)
#define T_CB_TYPE_SRV_DG_CREATE (-1405)
#define T_CB_TYPE_SRV_DG_DESTROY (-1406)
#define T_CB_TYPE_SRV_DG_RECV (-1407)

/* The data of the create and destroy callbacks of projects and clients. */
typedef struct T_SRV_CB_DATA_STRUCT {
  T_CB cb;
} T_SRV_CB_DATA_STRUCT, *T_SRV_CB_DATA;

/* The data of a srv_client_recv callback: the subject the client starts (recv_flag TRUE) or
 * stops (FALSE) receiving. */
typedef struct T_SRV_CLIENT_SUBSCRIBE_CB_DATA_STRUCT {
  T_CB cb;
  T_SRV_SUBJECT subject;
  T_BOOL recv_flag;
} T_SRV_CLIENT_SUBSCRIBE_CB_DATA_STRUCT, *T_SRV_CLIENT_SUBSCRIBE_CB_DATA;

/* A project: the namespace of clients, warm clients and subjects.  The tables map names
 * (without regard to case) to records they do not own; the callback lists are NULL until
 * first used. */
struct T_SRV_PROJECT_STRUCT {
  T_STR name;
  T_HASH_TABLE client_table;   /* name -> T_SRV_CLIENT */
  T_HASH_TABLE wacl_table;     /* name -> T_SRV_WACL */
  T_HASH_TABLE dg_table;       /* subject name -> T_SRV_SUBJECT, wildcards included */
  T_HASH_TABLE wc_dg_table;    /* the subjects of dg_table whose names hold "*" or "..." */
  T_CB_LIST dg_create_cbs;
  T_CB_LIST dg_destroy_cbs;
  T_CB_LIST dg_recv_cbs;
  T_CB_LIST client_recv_cbs;
  T_INT4 mon_ref_count;        /* monitoring references; the project stays while above 0 */
};

/* A monitoring poll of a client that waits for the answers of other servers, kept in the
 * client's mon_polls under the server sequence number of the relayed request.  Server
 * monitoring creates it; result_func merges the answers, sends the result and frees it. */
typedef struct T_SRV_MON_POLL_STRUCT T_SRV_MON_POLL_STRUCT, *T_SRV_MON_POLL;
typedef void (*T_SRV_MON_POLL_RESULT_FUNC)(T_SRV_MON_POLL poll);
struct T_SRV_MON_POLL_STRUCT {
  T_SRV_CLIENT client;
  T_IPC_MSG call_msg;            /* the request; the record holds a reference */
  T_SRV_SERVER_SEND_ACK send_ack; /* the relayed request's acknowledgement record, or NULL */
  T_PTR_ARY result_msgs;         /* this server's answer and one from each answering server */
  T_SRV_MON_POLL_RESULT_FUNC result_func;
};

/* A listening connection of the server: the name as conn_names gave it (the link keeps the
 * full name) and the number of connections accepted on it. */
struct T_SRV_CONN_STRUCT {
  T_STR short_name;
  T_IPC_CONN conn;
  T_INT4 num_accepts;
};

/* A client connected directly to this server.  The strings are owned; the watch fields and
 * tables belong to server monitoring, which empties them before the record goes.  The last
 * fields record what the operating system reports about the peer, beside the identity the
 * peer claims in its handshake. */
struct T_SRV_CLIENT_STRUCT {
  T_STR name;                    /* the client's unique subject; key in its project */
  T_IPC_CONN conn;               /* owned: destroyed with the client */
  struct T_IPC_SESSION_OBJECT_STRUCT *write_sess_obj; /* write-readiness wait, NULL if none */
  T_STR node;
  T_STR user;
  T_INT4 pid;
  T_BOOL busy;                   /* callbacks are running on the record: destruction waits */
  T_BOOL destroy_flag;           /* marked for destruction: nothing more is sent (TsrvClientDestroy) */
  T_STR arch;
  T_STR ident;                   /* from connect_call; "<NO IDENT>" before */
  T_SRV_PROJECT app;             /* NULL before the client joins and after it left */
  T_CB_LIST recv_cbs;            /* the client's own srv_client_recv callbacks */
  T_HASH_TABLE recv_table;       /* subject name -> T_SRV_SUBJECT the client receives */
  T_BOOL project_names_watch;
  T_PTR client_names_watch;
  T_PTR subject_names_watch;
  T_PTR server_names_watch;
  T_HASH_TABLE subject_subscribe_watch_table;
  T_HASH_TABLE client_subscribe_watch_table;
  T_HASH_TABLE client_time_watch_table;
  T_HASH_TABLE client_buffer_watch_table;
  T_HASH_TABLE client_msg_recv_watch_table;
  T_HASH_TABLE client_msg_send_watch_table;
  T_PTR server_conn_watch;
  T_HASH_TABLE mon_polls;        /* poll number -> monitoring poll in progress */
  T_INT4 gmd_init_pending;
  T_BOOL blocked;                /* processing waits for a guaranteed-delivery initialisation */
  T_INT4 disconnect_mode;        /* 0 gmd_failure, 1 warm, 2 gmd_success */
  T_DEQUE send_acks;             /* T_SRV_CLIENT_SEND_ACK, oldest first */
  T_BOOL peer_cred_known;        /* local link: the peer's uid and pid as the system reports */
  T_INT4 peer_uid;
  T_INT4 peer_pid;
  T_STR peer_addr;               /* TCP: the peer's address and port as text; NULL otherwise */
};

T_EXTERN_C_END

#endif
