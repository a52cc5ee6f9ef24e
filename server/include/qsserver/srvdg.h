/* Subjects of the server: one record per subject name in use in a project, its receivers, its
 * links to the subjects it matches by wildcards, and the route caches that hold, for each
 * subject, every receiver a message published to it must reach.  Routing reads the caches and
 * matches no names for a subject that has a record. */
#ifndef QSSERVER_SRVDG_H
#define QSSERVER_SRVDG_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* A subject.  The arrays hold records they do not own.  Route-cache invariant: each wc_ cache
 * holds exactly the members of the matching own list of this subject and of every subject of
 * match_table, each once. */
typedef struct T_SRV_SUBJECT_STRUCT {
  T_STR name;                      /* key in the project's dg_table */
  T_SRV_PROJECT app;
  T_BOOL subscribe_flag;           /* this server subscribes the subject in the server group */
  T_BOOL server_subscribe;         /* that subscription is the server's own (operator) */
  T_PTR_ARY server_subscribe_table; /* T_SRV_SERVER: other servers that subscribe it */
  T_PTR_ARY recv_table;            /* T_SRV_CLIENT: clients that receive it */
  T_PTR_ARY wacl_recv_table;       /* T_SRV_WACL: warm clients that received it */
  T_PTR_ARY match_table;           /* T_SRV_SUBJECT: subjects linked by wildcard matching */
  T_PTR_ARY wc_server_table;       /* route cache of servers */
  T_PTR_ARY wc_client_table;       /* route cache of clients */
  T_PTR_ARY wc_wacl_table;         /* route cache of warm clients */
  T_PTR_ARY gmd_init_table;        /* clients waiting for a guaranteed-delivery init, or NULL */
  T_PTR_ARY gmd_recv_table;        /* T_SRV_GMD_CLIENT receivers, or NULL */
  T_PTR_ARY gmd_sender_servers;    /* servers publishing guaranteed messages to it, or NULL */
  T_REAL8 gmd_publish_time;        /* wall time of the last guaranteed publish; 0.0 never */
  T_CB_LIST destroy_cbs;
  T_CB_LIST recv_cbs;
  T_INT4 lb_cursor;                /* last load-balancing choice; -1 none */
  T_PTR_ARY non_lb_client;         /* clients of recv_table with load balancing off */
  T_PTR_ARY non_lb_wacl;           /* the same for warm clients */
  T_PTR_ARY wc_non_lb_client;      /* route cache of non_lb_client */
  T_PTR_ARY wc_non_lb_wacl;        /* route cache of non_lb_wacl */
  T_PTR_ARY peer_table;            /* broker: T_SRV_SUBJECT wildcards whose names this wildcard
                                    * matches, linked on both sides; NULL until the first (and
                                    * always in the server) */
} T_SRV_SUBJECT_STRUCT;

/* The data of a srv_dg_recv callback: the client that starts (TRUE) or stops receiving. */
typedef struct T_SRV_SUBJECT_SUBSCRIBE_CB_DATA_STRUCT {
  T_CB cb;
  T_SRV_CLIENT client;
  T_BOOL recv_flag;
} T_SRV_SUBJECT_SUBSCRIBE_CB_DATA_STRUCT, *T_SRV_SUBJECT_SUBSCRIBE_CB_DATA;

typedef T_PTR (*T_SRV_SUBJECT_TRAV_FUNC)(T_STR name, T_SRV_SUBJECT subject, T_PTR arg);
/* Called for a subject itself and then for each of its linked subjects with the one object
 * (client, warm client or server) of the traversal; FALSE stops it. */
typedef T_BOOL (*T_SRV_SUBJECT_WC_TRAV_FUNC)(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR object,
                                              T_PTR arg);

/* A new subject linked to the subjects of the project it matches, its caches filled from them;
 * the srv_dg_create callbacks run.  Error 3, or 6 when the project has the name already. */
T_SRV_SUBJECT TsrvSubjectCreate(T_SRV_PROJECT project, T_CONST_STR name);
/* Error 517 while anyone receives or subscribes the subject or guaranteed delivery uses it;
 * otherwise it leaves its project (which goes when nothing else uses it) and is freed. */
T_BOOL TsrvSubjectDestroy(T_SRV_SUBJECT subject);
T_SRV_SUBJECT TsrvSubjectLookup(T_SRV_PROJECT project, T_CONST_STR name);
/* func(name, subject, arg) for every subject of the project until one returns non-NULL; NULL
 * with error 18 after the last. */
T_PTR TsrvSubjectTraverse(T_SRV_PROJECT project, T_SRV_SUBJECT_TRAV_FUNC func, T_PTR arg);
T_BOOL TsrvSubjectGetName(T_SRV_SUBJECT subject, T_STR *name_return);
T_BOOL TsrvSubjectGetProject(T_SRV_SUBJECT subject, T_SRV_PROJECT *project_return);

/* Starts (recv_flag 1) or stops (0) the client's reception of the subject; lb_flag 0 keeps the
 * client out of load balancing of the subject.  FALSE without an error number when nothing
 * changes; error 7 for a bad flag or a client of another project.  Stopping may destroy the
 * subject. */
T_BOOL TsrvSubjectClientSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_BOOL recv_flag, T_BOOL lb_flag);
/* This server's subscription of the subject in the server group, on behalf of the client or
 * warm client, or the server's own with both NULL.  TRUE when the group is told. */
T_BOOL TsrvSubjectServerSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_SRV_WACL wacl,
                                     T_BOOL subscribe_flag);
/* func for the subject and each linked subject with the one object given; FALSE when a call
 * returns FALSE or more than one object is given. */
T_BOOL TsrvSubjectWildcardTraverse(T_SRV_SUBJECT subject, T_SRV_SUBJECT_WC_TRAV_FUNC func, T_SRV_CLIENT client,
                                   T_SRV_WACL wacl, T_SRV_SERVER server, T_PTR arg);
/* Appends to list, each once, the servers that publish guaranteed messages to the subject or
 * to a linked subject. */
T_BOOL TsrvSubjectGmdPublishingServers(T_SRV_SUBJECT subject, T_PTR_ARY list);
/* Inserts into table (pointer keys, subject as key and value) the subjects of the project that
 * a message to name concerns. */
T_BOOL TsrvSubjectMatch(T_SRV_PROJECT project, T_CONST_STR name, T_HASH_TABLE table);

/* Callbacks: srv_dg_create on the project; srv_dg_destroy and srv_dg_recv on the subject, or
 * on the project with a NULL subject.  Lookups without a list: error 8. */
T_CB TsrvSubjectCreateCbCreate(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg);
T_CB TsrvSubjectCreateCbLookup(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg);
T_CB TsrvSubjectDestroyCbCreate(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg);
T_CB TsrvSubjectDestroyCbLookup(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg);
T_CB TsrvSubjectSubscribeCbCreate(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg);
T_CB TsrvSubjectSubscribeCbLookup(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg);
void srvDgCreateCbCall(T_SRV_SUBJECT subject);
void srvDgDestroyCbCall(T_SRV_SUBJECT subject);
void srvSubjectSubscribeCbCall(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_BOOL recv_flag);

/* Traversal functions of the client subscriptions and the cache fill of a new link. */
T_BOOL srvSubjectWcAddClientLbTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR client, T_PTR arg);
T_BOOL srvSubjectWildcardAddClientTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR client, T_PTR arg);
T_BOOL srvSubjectWildcardRemoveClientTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR client, T_PTR arg);
/* Another server receives `linked` (through `subject`): it joins the linked subject's route
 * cache of servers. */
T_BOOL srvSubjectWildcardAddServerTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR server, T_PTR arg);
/* Another server stops subscribing `subject`: it leaves the route cache of `linked` unless
 * another subject it subscribes is `linked` or is linked to it. */
T_BOOL srvSubjectWildcardRemoveServerTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR server, T_PTR arg);
T_BOOL srvSubjectWildcardCacheCreate(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked);
/* TRUE when nobody here needs the guaranteed messages other servers publish to the subject;
 * the float variant then frees the subject's and such linked subjects' sender lists. */
T_BOOL srvSubjectCheckGmdWatch(T_SRV_SUBJECT subject);
void srvSubjectCheckGmdWatchFloat(T_SRV_SUBJECT subject);

T_EXTERN_C_END

#endif
