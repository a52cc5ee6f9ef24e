/* The server's options, its process-wide tables and its verbose trace output.
 *
 * srvInitGlobals creates the tables at start-up; srvInitCreateNewOptions creates the server's
 * own options, srvInitModifyExistingOptions adapts built-in ones to the server's role and
 * srvInitDestroyUnusedOptions removes the built-in options that only clients read. */
#ifndef QSSERVER_SRVOPTS_H
#define QSSERVER_SRVOPTS_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* The discovery socket of the server; -1 while it has none. */
typedef struct T_SRV_BCAST_SOCKET_DEVICE_STRUCT {
  int socket_fd;
} T_SRV_BCAST_SOCKET_DEVICE_STRUCT;

/* The process-wide tables, in the order srvInitGlobals creates them. */
extern T_STR TsrvCmdFileName;                  /* "qsserver.cm" until -command changes it */
extern T_SRV_BCAST_SOCKET_DEVICE_STRUCT TsrvBcastSocketDevice;
extern T_HASH_TABLE TsrvProjectTable;          /* project name -> T_SRV_PROJECT */
extern T_PTR_ARY TsrvDirectClientTable;        /* T_SRV_CLIENT in creation order */
extern T_PTR_ARY TsrvConnTable;                /* listening connections, T_SRV_CONN */
extern T_HASH_TABLE TsrvInitConnTable;         /* connections waiting for a unique-name answer */
extern T_PTR_ARY TsrvDirectServerTable;        /* servers with their own connection here */
extern T_PTR_ARY TsrvIndirectServerTable;      /* servers reached through others */
extern T_PTR_ARY TsrvGmdClientTable;
extern T_PTR_ARY TsrvWaclTable;
extern T_PTR_ARY TsrvGmdSubjectPublishTable;
extern T_IPC_SESSION TsrvSession;             /* every connection and socket the server waits on */
extern T_PTR_ARY TsrvServerSubscribeTable;
extern T_DEQUE TsrvServerSendAck;              /* unacknowledged guaranteed group messages */
extern T_GRAPH TsrvServerGraph;                /* servers as vertices, connections as edges */
extern T_PTR TsrvThisServer;                   /* the data of this server's own vertex */
extern T_GRAPH_VERTEX TsrvThisVertex;

/* Process-wide values, all 0 at start. */
extern T_INT4 TsrvServerHsn;
extern T_INT4 TsrvServerReconnectCount;
extern T_INT4 TsrvClientCount;
extern T_BOOL TsrvInitConnectDoneFlag;

/* Options whose values the server reads on every use, and the copy of client_max_buffer
 * (bytes; 0 = no limit). */
extern T_OPTION TsrvVerboseOpt;
extern T_OPTION TsrvZeroRecvGmdFailure;
extern T_OPTION TsrvServerReconnectInterval;
extern T_OPTION srvServerReadTimeout;
extern T_OPTION srvServerKeepAliveTimeout;
extern T_OPTION srvClientReconnectTimeout;
extern T_OPTION srvGmdPublishTimeout;
extern T_INT4 TsrvClientMaxBuffer;

/* Creates the tables above (idempotent: a second call keeps the first tables). */
void srvInitGlobals(void);
/* Graph-change callback of TsrvServerGraph: frees the connection name kept as the id of an
 * edge that is removed. */
void srvCbGraphEdgeDestroy(T_PTR graph, T_CB_DATA data, T_PTR arg);

/* The server's own options, all required: client_connect_timeout, client_max_buffer,
 * gmd_publish_timeout, client_reconnect_timeout, conn_max_restarts, conn_names,
 * default_connect_prefix, enable_stop_msgs, init_connect_timeout, server_reconnect_interval,
 * max_client_conns, server_connect_timeout, verbose, zero_recv_gmd_failure and the hidden
 * _conn_max_accepts.  The numbers are non-negative.  Besides them trusted_peers (not
 * required, empty): the addresses of TCP peers whose control commands and stop calls the
 * server honours like those of a local-link peer of its own user. */
void srvInitCreateNewOptions(void);
/* The built-in options in the server's role: prompt "SERVER> ", server_names (not required,
 * "udp_broadcast": the other servers of the group), default_subject_prefix (required, "/"). */
void srvInitModifyExistingOptions(void);
/* Destroys the built-in options that only clients read. */
void srvInitDestroyUnusedOptions(void);
/* Option-change callback of verbose: the error texts of TutPerror follow it. */
void srvCbOptionChangeVerbose(T_PTR option, T_CB_DATA data, T_PTR arg);

/* Makes default_subject_prefix and unique_subject read-only while any client or server record
 * exists, writable again once none does. */
T_BOOL TsrvOptionsSetReadOnly(void);

/* While the option verbose is TRUE: the text to the debug file, then through the output
 * function; nothing otherwise. */
void TsrvVerbose(T_CONST_STR format, ...) __attribute__((format(printf, 1, 2)));

T_EXTERN_C_END

#endif
