/* Connections: framed, buffered, two-way message channels over links.  A connection owns its
 * link, a read buffer, a priority queue of received messages, a write buffer, eight kinds of
 * callback lists, four timeouts, the keep-alive state, the peer's identity and formats from the
 * handshake and the state of guaranteed delivery.  The record itself is opaque.
 *
 * Thread support (TipcInitThreads) must be switched on before connections are created: a
 * connection made earlier has no locks for its whole life.  With it, each connection has a
 * recursive read mutex, a recursive write mutex (taken in that order by TipcConnLock) and a
 * read/write lock around its process callbacks.  A connection must not be destroyed while
 * another thread uses it.
 *
 * Callbacks are T_CB_FUNC functions called as func(conn, data, arg), data being the kind's
 * record below, which begins with the T_CB being run. */
#ifndef QSIPC_CONN_H
#define QSIPC_CONN_H

#include "qsipc/types.h"
#include "qsipc/link.h"

T_EXTERN_C_BEGIN

/* The protocol version this release speaks in the handshake. */
#define T_IPC_PROTOCOL_VERSION 69

/* A highest-sequence-number table of received guaranteed messages. */
typedef struct T_IPC_HSN_STRUCT *T_IPC_HSN;
/* The spool of a connection's unacknowledged guaranteed messages. */
typedef struct T_IPC_SPOOL_STRUCT *T_IPC_SPOOL;
/* Traffic counters of a connection, allocated (zeroed) by whoever counts first: messages and
 * bytes sent and received.  The first word is not used by the connection layer. */
typedef struct T_IPC_MSG_TRAFFIC_STRUCT {
  T_INT4 reserved;
  T_INT4 total_msg_send;
  T_INT4 total_msg_recv;
  T_INT4 total_byte_send;
  T_INT4 total_byte_recv;
} T_IPC_MSG_TRAFFIC_STRUCT, *T_IPC_MSG_TRAFFIC;

typedef enum {
  T_IPC_TIMEOUT_READ = 0,
  T_IPC_TIMEOUT_WRITE = 1,
  T_IPC_TIMEOUT_KEEP_ALIVE = 2,
  T_IPC_TIMEOUT_DELIVERY = 3
} T_IPC_TIMEOUT;

/* Callback types of connections. */
#define T_CB_TYPE_CONN_ERROR (-200)
#define T_CB_TYPE_CONN_ACCEPT (-201)
#define T_CB_TYPE_CONN_READ (-202)
#define T_CB_TYPE_CONN_WRITE (-203)
#define T_CB_TYPE_CONN_PROCESS (-204)
#define T_CB_TYPE_CONN_QUEUE (-205)
#define T_CB_TYPE_CONN_ENCODE (-206)
#define T_CB_TYPE_CONN_DECODE (-207)

/* The connection failed: its error number, then the rest of the thread's saved error state. */
typedef struct T_IPC_CONN_ERROR_CB_DATA_STRUCT {
  T_CB cb;
  T_INT4 err_num;
  T_INT4 c_err_num;
  T_INT4 os_err_num;
  T_INT4 socket_err_num;
} T_IPC_CONN_ERROR_CB_DATA_STRUCT, *T_IPC_CONN_ERROR_CB_DATA;

/* A listening connection (the callback's conn) accepted a client. */
typedef struct T_IPC_CONN_ACCEPT_CB_DATA_STRUCT {
  T_CB cb;
  T_IPC_CONN accept_conn;
} T_IPC_CONN_ACCEPT_CB_DATA_STRUCT, *T_IPC_CONN_ACCEPT_CB_DATA;

/* A message was read: the message and the size of its frame. */
typedef struct T_IPC_CONN_READ_CB_DATA_STRUCT {
  T_CB cb;
  T_IPC_MSG msg;
  T_INT4 packet_size;
} T_IPC_CONN_READ_CB_DATA_STRUCT, *T_IPC_CONN_READ_CB_DATA;

/* A message is being sent (write) or processed (process, default). */
typedef struct T_IPC_CONN_MSG_CB_DATA_STRUCT {
  T_CB cb;
  T_IPC_MSG msg;
} T_IPC_CONN_MSG_CB_DATA_STRUCT, *T_IPC_CONN_MSG_CB_DATA;

/* A message entered (insert_flag TRUE) or left the receive queue at a position (0 = head). */
typedef struct T_IPC_CONN_QUEUE_CB_DATA_STRUCT {
  T_CB cb;
  T_IPC_MSG msg;
  T_BOOL insert_flag;
  T_INT4 position;
} T_IPC_CONN_QUEUE_CB_DATA_STRUCT, *T_IPC_CONN_QUEUE_CB_DATA;

/* An outgoing packet may be transformed, an incoming frame must be transformed back.  A callback
 * replaces packet and packet_size; orig_packet and orig_packet_size keep what the first one was
 * given.  Memory a callback hands back stays its own and must stay valid until the callbacks of
 * the same kind run again (the connection copies or parses it at once and never frees it). */
typedef struct T_IPC_CONN_ENCODE_CB_DATA_STRUCT {
  T_CB cb;
  T_PTR packet;
  T_INT4 packet_size;
  T_PTR orig_packet;
  T_INT4 orig_packet_size;
  T_IPC_MSG msg;
} T_IPC_CONN_ENCODE_CB_DATA_STRUCT, *T_IPC_CONN_ENCODE_CB_DATA;

typedef struct T_IPC_CONN_DECODE_CB_DATA_STRUCT {
  T_CB cb;
  T_PTR packet;
  T_INT4 packet_size;
  T_PTR orig_packet;
  T_INT4 orig_packet_size;
} T_IPC_CONN_DECODE_CB_DATA_STRUCT, *T_IPC_CONN_DECODE_CB_DATA;

/* ---- thread support, creation and destruction ---- */

/* Creates the callback types conn_read, conn_write, conn_process and conn_queue, so that no two
 * threads race to create them later (TipcInitThreads calls it). */
T_BOOL TipcConnInitThreadSafe(void);
/* The read mutex, then the write mutex, each waiting for ever; both recursive.  Unlock releases
 * them in the other order. */
T_BOOL TipcConnLock(T_IPC_CONN conn);
T_BOOL TipcConnUnlock(T_IPC_CONN conn);
/* A connection without a link: the placeholders "<NO NAME>", "<NO GMD>", "<NO UNIQUE_SUBJECT>",
 * "<NO NODE>", "<NO USER>", "<NO ARCH>", pid -1, formats -1, protocol version 69, read and
 * write buffers of twice `_conn_read_size_init` bytes, auto-flush size 8192, all timeouts 0.0,
 * and the process callbacks every connection has (keep_alive_call, gmd_failure and message type
 * 3).  Cannot fail. */
T_IPC_CONN TipcConnCreate(void);
/* Destroys the connection and its link.  Nothing is flushed, no acknowledgement is sent for
 * received guaranteed messages, no error callback runs; guaranteed-delivery files stay. */
T_BOOL TipcConnDestroy(T_IPC_CONN conn);
/* Prints the whole state through func, one call per line. */
T_BOOL TipcConnPrint(T_IPC_CONN conn, T_OUT_FUNC func);

/* ---- sending ---- */

/* Appends the message to the connection's write buffer as one wire packet (subject numbers
 * and header encoding as the connection has agreed them with its peer) and flushes once the
 * buffer holds more than the connection's auto-flush size (never for -1).  With thread support
 * on, the connection's write mutex is held throughout.  Errors 3, 507, or those of packing and
 * flushing. */
T_BOOL TipcConnMsgSend(T_IPC_CONN conn, T_IPC_MSG msg);

/* Records the message's sequence number as the highest seen from the sender (NULL counts as
 * "_null").  A resent message whose number is not newer than the stored one changes nothing.
 * Errors 3, 507, 7 (sequence number 0, or no pending acknowledgement), 1. */
T_BOOL TipcHsnMsgUpdate(T_IPC_HSN hsn, T_IPC_MSG msg, T_CONST_STR sender);

/* ---- guaranteed delivery ----
 * A message whose delivery mode is not best_effort, sent on a connection with auto_gmd set
 * (the default), is kept in the connection's spool with a sequence number until the peer
 * acknowledges it (gmd_ack); received ones are acknowledged when destroyed.  See qsipc/gmd.h
 * for the files. */

/* Opens the connection's spool and table from its GMD base name.  When the process can have no
 * guaranteed-delivery directory (error 13: it has the default unique subject; or the directory
 * cannot be made or is not safe) it warns and keeps both in memory (TRUE).  Files that exist but
 * cannot be opened (517 in use elsewhere, 24 a spool without its map, 1) fail with a warning.
 * 6 when they are open already. */
T_BOOL TipcConnGmdFileCreate(T_IPC_CONN conn);
/* Deletes the .hsn, then the spool files; 517 while they are open. */
T_BOOL TipcConnGmdFileDelete(T_IPC_CONN conn);
/* Sends a spooled message again with its resend flag.  7 without number or spool. */
T_BOOL TipcConnGmdMsgResend(T_IPC_CONN conn, T_IPC_MSG msg);
/* Resends every spooled message, oldest first; opens existing files first. */
T_BOOL TipcConnGmdResend(T_IPC_CONN conn);
T_BOOL TipcConnGmdMsgDelete(T_IPC_CONN conn, T_IPC_MSG msg);
/* Reports the failed delivery of a spooled message: a gmd_failure message is processed on the
 * connection (never sent).  Errors 7 (number 0, err_num 0, no spool), 3, 8 (not spooled). */
T_BOOL TipcConnGmdFailure(T_IPC_CONN conn, T_INT4 seq_num, T_CONST_STR failed_proc_name, T_INT4 err_num);
/* Reports every spooled message whose deadline passed with error 518; nothing while the
 * connection's delivery timeout is 0.0.  now < 0: 4. */
T_BOOL TipcConnGmdCheck(T_IPC_CONN conn, T_REAL8 now);

/* ---- the handshake ---- */

/* Runs the handshake on a connection that has its link: the 16-byte block of protocol version,
 * block size and number formats, then the exchange of conn_init messages that tell each end
 * who the other is.  Everything happens within one budget of `_conn_init_timeout` seconds.  On
 * failure it prints one warning and returns FALSE; the caller destroys the connection and
 * reports error 500. */
T_BOOL TipcConnSendInit(T_IPC_CONN conn);

/* ---- accessors ---- */

T_BOOL TipcConnGetName(T_IPC_CONN conn, T_STR *name_return);
T_BOOL TipcConnSetName(T_IPC_CONN conn, T_CONST_STR name);
T_BOOL TipcConnGetLink(T_IPC_CONN conn, T_IPC_LINK *link_return);
/* Replaces the link; the old one is neither closed nor freed. */
T_BOOL TipcConnSetLink(T_IPC_CONN conn, T_IPC_LINK link);
/* The link's descriptor to wait on; error 15 without a link or for a driver whose multiplex
 * mode is neither 0 nor 6. */
T_BOOL TipcConnGetSocket(T_IPC_CONN conn, T_INT4 *socket_return);
T_BOOL TipcConnSetSocket(T_IPC_CONN conn, T_INT4 socket);
T_BOOL TipcConnGetXtSource(T_IPC_CONN conn, T_INT4 *source_return);
T_BOOL TipcConnGetNumQueued(T_IPC_CONN conn, T_INT4 *num_return);
T_BOOL TipcConnGetReadSize(T_IPC_CONN conn, T_INT4 *size_return);
T_BOOL TipcConnSetReadSize(T_IPC_CONN conn, T_INT4 size);
T_BOOL TipcConnGetBlockMode(T_IPC_CONN conn, T_BOOL *mode_return);
T_BOOL TipcConnSetBlockMode(T_IPC_CONN conn, T_BOOL mode);
T_BOOL TipcConnGetTimeout(T_IPC_CONN conn, T_IPC_TIMEOUT kind, T_REAL8 *timeout_return);
T_BOOL TipcConnSetTimeout(T_IPC_CONN conn, T_IPC_TIMEOUT kind, T_REAL8 timeout);
T_BOOL TipcConnGetKeepAliveBlockMode(T_IPC_CONN conn, T_BOOL *mode_return);
T_BOOL TipcConnSetKeepAliveBlockMode(T_IPC_CONN conn, T_BOOL mode);
/* -1 never flushes on its own, 0 flushes every send. */
T_BOOL TipcConnGetAutoFlushSize(T_IPC_CONN conn, T_INT4 *size_return);
T_BOOL TipcConnSetAutoFlushSize(T_IPC_CONN conn, T_INT4 size);
/* Error 517 while the guaranteed-delivery files are open. */
T_BOOL TipcConnGetGmdBaseName(T_IPC_CONN conn, T_STR *name_return);
T_BOOL TipcConnSetGmdBaseName(T_IPC_CONN conn, T_CONST_STR name);
T_BOOL TipcConnGetGmdMaxSize(T_IPC_CONN conn, T_INT4 *size_return);
T_BOOL TipcConnSetGmdMaxSize(T_IPC_CONN conn, T_INT4 size);
T_BOOL TipcConnGetGmdNumPending(T_IPC_CONN conn, T_INT4 *num_return);
T_BOOL TipcConnGetWriteSize(T_IPC_CONN conn, T_INT4 *size_return);
/* The peer's formats and identity as the handshake told them; the strings are the
 * connection's own.  The identity is what the peer claims. */
T_BOOL TipcConnGetIntFormat(T_IPC_CONN conn, T_INT4 *format_return);
T_BOOL TipcConnGetRealFormat(T_IPC_CONN conn, T_INT4 *format_return);
T_BOOL TipcConnGetCharFormat(T_IPC_CONN conn, T_INT2 *format_return);
T_BOOL TipcConnGetUniqueSubject(T_IPC_CONN conn, T_STR *subject_return);
T_BOOL TipcConnGetNode(T_IPC_CONN conn, T_STR *node_return);
T_BOOL TipcConnGetUser(T_IPC_CONN conn, T_STR *user_return);
T_BOOL TipcConnGetPid(T_IPC_CONN conn, T_INT4 *pid_return);
T_BOOL TipcConnGetArch(T_IPC_CONN conn, T_STR *arch_return);
/* What the operating system says of the peer, recorded at the handshake beside its claims: on
 * a local link the peer process's user id and process id (-1 when unknown), on a network link
 * its address as "address:port" (NULL otherwise).  Decisions about access rest on these, not on
 * the claimed user, node or process id. */
T_BOOL TipcConnGetPeerCredentials(T_IPC_CONN conn, T_INT4 *uid_return, T_INT4 *pid_return, T_STR *addr_return);

/* ---- callbacks ---- */

/* Each create returns the new callback (which TutCbSetPriority may re-prioritise and TutCbDestroy
 * remove); each lookup the callback with that function and argument, or NULL with error 8.  mt
 * NULL means all message types. */
T_CB TipcConnErrorCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnErrorCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnAcceptCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnAcceptCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnReadCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnReadCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnWriteCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnWriteCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnProcessCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnProcessCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
/* Default callbacks run for a message whose type has no process callback of its own. */
T_CB TipcConnDefaultCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnDefaultCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnQueueCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnQueueCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnEncodeCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnEncodeCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnDecodeCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);
T_CB TipcConnDecodeCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg);

/* Running callbacks (the connection's own code calls these).  Per-type and all-types lists run
 * merged in descending priority, the per-type callback first among equals.  The error
 * callbacks leave the caller's error state as it was. */
T_BOOL TipcConnErrorCbCall(T_IPC_CONN conn);
T_BOOL TipcConnReadCbCall(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 packet_size);
T_BOOL TipcConnQueueCbCall(T_IPC_CONN conn, T_IPC_MSG msg, T_BOOL insert_flag, T_INT4 position);
/* The message type's process callbacks, or the default callbacks when it has none, merged with
 * the all-types process callbacks. */
T_BOOL TipcConnProcDefCbCall(T_IPC_CONN conn, T_IPC_MSG msg);
/* The plain packet of an encoded frame (the bytes after its length word); without decode
 * callbacks the frame itself. */
T_BOOL TipcConnDecodeCbCall(T_IPC_CONN conn, T_PTR frame, T_INT4 frame_size, T_PTR *packet_return,
                            T_INT4 *size_return);

/* The process callbacks every connection has; each forwards to the function of the same name
 * with the suffix 2, which does the work. */
void TipcCbConnProcessKeepAliveCall(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbConnProcessKeepAliveCall2(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbConnProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg);
void TipcCbConnProcessGmdFailure2(T_PTR conn, T_CB_DATA data, T_PTR arg);
/* The process callback of message type 3 (connection encryption keys). */
void TovConnMsgEncodeCb(T_PTR conn, T_CB_DATA data, T_PTR arg);

T_EXTERN_C_END

#endif
