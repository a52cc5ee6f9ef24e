// The connection record and the private helpers around it.  Not a public header: programs reach
// a connection through the TipcConn calls; the library's own layers (messages, the server,
// monitoring) read the fields here.
#pragma once

#include "conn_internal.h"

#include <atomic>
#include <span>
#include <vector>

namespace qs::ipc::crypt {
struct ConnCrypt;
}

namespace qs::ipc {
class WriteOwner;
}

namespace qs::ipc {

// A packet a connection reads, handed to its frame router before a message is built of it
// (see conn_set_frame_router); true when the router took it.
struct FrameView;
using FrameRouter = bool (*)(T_IPC_CONN conn, const FrameView &frame, T_PTR arg);

// What receives a connection's bytes in place of its link (conn_set_recv_source): a reader that
// took them from the link on another thread and checked the packets among them ahead.
struct RecvSource {
  // As TipcLinkRecv: up to `size` bytes of the stream into `into` and their count, or -1 with
  // the error number of the receive that ended the stream (T_ERR_WOULD_BLOCK: none yet).
  T_INT4 (*recv)(T_IPC_CONN conn, T_PTR arg, char *into, T_INT4 size);
  // The view of the plain packet of `len` bytes that begins at byte `at` of the stream (counted
  // from the first byte the source gave) and now lies at `packet`, when the source checked it
  // (frame_view) and it passed; false when it did not check it or it failed.
  bool (*checked)(T_IPC_CONN conn, T_PTR arg, uint64_t at, T_INT4 len, const unsigned char *packet, FrameView *view);
};

// Process callbacks that many connections share, each connection calling them with an argument
// of its own: one table of (message type, function) rows instead of a callback list per type on
// every connection (a server gives each of its clients the same few dozen handlers).  Built
// once; read-only after, so that any thread may read it.
struct SharedProcessCb {
  T_INT4 type;
  T_CB_FUNC func;
};
class SharedProcessCbs {
 public:
  explicit SharedProcessCbs(std::vector<SharedProcessCb> rows);
  // The rows of a message type, in the table's order (none for most types).
  std::span<const SharedProcessCb> of_type(T_INT4 type) const;
  // The distinct message types of the rows, ascending.
  const std::vector<T_INT4> &types() const { return types_; }

 private:
  std::vector<SharedProcessCb> by_type_;  // the rows ordered by type, the table's order kept within one
  std::vector<T_INT4> types_;
};

}  // namespace qs::ipc

struct T_IPC_CONN_STRUCT {
  // ---- read side (read mutex) ----
  T_STR name;                       // used in every diagnostic; first, for the message layer
  T_MUTEX read_mutex;               // NULL without thread support
  T_IPC_BUF_STRUCT read_buf;        // bytes received and not yet unpacked
  T_PTR_QUEUE msg_queue;            // received messages, highest priority first
  T_INT4 num_queued;                // length of msg_queue
  T_PQ_NODE spare_queue_nodes;      // nodes of msg_queue kept for reuse (T_MALLOC'd), a list
  T_INT4 num_spare_queue_nodes;
  T_BOOL reading;                   // set while bytes are received and unpacked
  T_HASH_TABLE read_cbs_by_type;    // message-type number -> read T_CB_LIST
  T_CB_LIST global_read_cbs;
  T_HASH_TABLE queue_cbs_by_type;   // message-type number -> queue T_CB_LIST
  T_CB_LIST global_queue_cbs;
  T_DEQUE ack_list;                 // T_IPC_CONN_ACK records not yet acknowledged
  T_IPC_HSN hsn;                    // highest sequence number per sender; NULL until used
  T_REAL8 last_read_time;           // wall time of the last receive
  T_HASH_TABLE in_subject_by_num;   // incoming subject numbers: number -> owned name
  int64_t read_buf_counted;         // read_buf.size as counted in the process's held bytes
  T_BOOL crypt_hold;                // unpacking waits until a type-3 answer is processed
  uint64_t queue_event_id;          // the entry a queue callback is told of (queue_entry_id)
  qs::ipc::FrameRouter frame_router; // routes packets without a message (conn_set_frame_router)
  T_PTR frame_router_arg;
  T_CB_FUNC frame_routing_cb;       // the default callback the router stands in for
  uint64_t frames_routed;           // packets the frame router took, ever
  T_BOOL routed_output_full;        // set by the frame router: what it queued is enough for one
                                    // read (see conn_set_frame_router); cleared as a read begins
  const qs::ipc::RecvSource *recv_source;  // receives in place of the link; NULL: the link
  T_PTR recv_source_arg;
  uint64_t read_stream_pos;         // stream position of read_buf's first byte (bytes unpacked)

  // ---- write side (write mutex) ----
  T_MUTEX write_mutex;              // recursive; held while a packet is packed into write_buf
  T_IPC_BUF_STRUCT write_buf;       // frames to send; the bytes below `current` are sent already
  int64_t write_bytes_moved;        // bytes the write buffer's compactions have moved (a measure)
  T_HASH_TABLE write_cbs_by_type;   // message-type number -> write T_CB_LIST
  T_CB_LIST global_write_cbs;
  T_IPC_SPOOL spool;                // unacknowledged guaranteed messages sent; NULL until used
  T_REAL8 last_write_time;          // wall time of the last send of buffered bytes
  T_HASH_TABLE out_subject_by_name; // outgoing subject numbers: name (no case) -> number
  T_HASH_TABLE out_subject_by_num;  // number -> the same owned name
  T_INT4 out_subject_last;          // last outgoing number assigned, 0 at creation
  T_CB_LIST encode_cbs;             // the encode list the callback type keeps for the connection,
  uint64_t encode_cbs_generation;   // as of this qs::cb_list_generation(); 0: not looked up yet
  T_INT4 encode_cbs_count;          // its callbacks, as of the same generation
  T_CB_FUNC encode_cbs_counter;     // the traffic counter when it is the list's only callback
  T_BOOL encode_cbs_cipher_counted; // the list is the own frame cipher, then the traffic counter
  qs::ipc::crypt::ConnCrypt *crypt; // the encryption state; NULL until the first type-3 message
  void (*write_started)(T_PTR arg); // called when a packet enters the empty write buffer; NULL none
  T_PTR write_started_arg;
  T_BOOL seal_late;                 // frames of the own cipher are sealed when they are written
  T_INT4 write_unsealed;            // the bytes of such frames that end the buffer, not yet sealed
  qs::ipc::WriteOwner *write_owner; // seals and writes the output on a thread of its own; NULL none

  // ---- settings ----
  T_INT4 read_size;                 // bytes asked of the link per receive
  T_INT4 auto_flush_size;           // flush once write_buf holds more; -1 never
  T_STR gmd_base_name;              // base name of the spool and HSN files, or "_memory"
  T_BOOL auto_gmd;                  // guaranteed delivery handled by the connection itself
  T_REAL8 delivery_timeout;         // default for guaranteed messages; 0.0 no expiry
  T_REAL8 read_timeout;             // silence before a keep-alive; 0.0 off
  T_REAL8 write_timeout;            // longest a blocked flush may wait; 0.0 off
  T_REAL8 keep_alive_timeout;       // time for a keep-alive answer; 0.0 no keep-alive
  T_BOOL keep_alive_pending;
  T_BOOL keep_alive_block_mode;     // TRUE: a keep-alive waits for its answer
  T_IPC_MSG_TRAFFIC msg_traffic;    // traffic counters, allocated by whoever counts first

  // ---- processing (process lock) ----
  T_RW_MUTEX process_lock;          // read-locked while process callbacks run; NULL without threads
  T_CB_LIST global_process_cbs;
  T_HASH_TABLE process_cbs_by_type; // message-type number -> process T_CB_LIST
  uint64_t process_types[4];        // bit (number & 255) set once the table holds a list of such a
                                    // number: a clear bit answers "none" without the lookup
  uint64_t process_epoch;           // new (from a count of the process) whenever the table gains or
                                    // loses lists, never the same for two tables; 0 with none
  T_CB_LIST default_cbs;            // for messages whose type has no process callback
  const qs::ipc::SharedProcessCbs *shared_process_cbs;  // rows that stand for process callbacks
  T_PTR shared_process_arg;         // of the connection (see conn_share_process_cbs); NULL none

  // ---- the link and the peer, written once by the handshake ----
  T_IPC_LINK link;
  T_INT2 peer_protocol_version;     // 69 until the handshake
  T_INT4 peer_int_format;           // -1 until the handshake
  T_INT4 peer_real_format;
  T_INT2 peer_char_format;
  T_STR unique_subject;             // the peer's claims from its conn_init
  T_STR node;
  T_STR user;
  T_INT4 pid;
  T_STR arch;
  T_CHAR_FORMAT_DRIVER char_converter;  // peer's character format -> this process's
  T_INT4 peer_os_uid;               // what the system says of the peer (-1, NULL unknown)
  T_INT4 peer_os_pid;
  T_STR peer_os_addr;

  // ---- the login layer ----
  uint8_t *login_key;               // the login key this end agreed as the answering end (32 bytes),
                                    // kept until TovInternalKeyCreate takes it; NULL none
};

namespace qs::ipc {

// The bytes the read buffers of all connections of the process hold for frames not complete yet,
// and the most they may hold together (0, the default: no bound).  A receive that takes the total
// past the bound fails the read with error 30 and runs the error callbacks; the connection's
// owner decides what becomes of it.
int64_t held_frame_bytes();
int64_t held_frame_limit();
void set_held_frame_limit(int64_t bytes);
// Brings the process's count of held bytes up to date with the connection's read buffer
// (`gone`: the connection is destroyed and holds nothing any more).
void held_frame_count(T_IPC_CONN conn, bool gone = false);
// Frees the connection's read and write buffers while they are empty, so that an idle connection
// holds none; the next receive or send allocates again.  The caller owns the connection's reading
// and writing.
void conn_buffers_release(T_IPC_CONN conn);

// Gives the connection the shared process callbacks of `table`, called with `arg`: the
// connection then behaves as if each row were a process callback created on it now with that
// argument (priority 0, after the callbacks its lists hold already, in the table's order).  A
// row lives in the table alone until the connection needs a list of that type of its own
// (another callback of the type is created or one is looked up, or an all-types process
// callback is created, which turns every row into an ordinary callback): it is then created in
// that list, in its place, first.  The table outlives the connection.  Called once, while no
// process callback runs on the connection.
void conn_share_process_cbs(T_IPC_CONN conn, const SharedProcessCbs *table, T_PTR arg);
// The process callbacks of a message type the connection has (its list's, or its shared rows').
T_INT4 conn_process_type_cb_count(T_IPC_CONN conn, T_INT4 type);

// Has `fn(arg)` called whenever a packet enters the connection's write buffer while it is empty,
// whoever sends it (the program, or the connection itself, such as its keep_alive_result).  The
// owner of connections that it flushes from outside learns this way which of them have output
// waiting without looking at each one.  NULL stops it.
inline void conn_set_write_started(T_IPC_CONN conn, void (*fn)(T_PTR arg), T_PTR arg) {
  conn->write_started = fn;
  conn->write_started_arg = arg;
}

// Has the connection's own frame cipher seal its frames when they are written (all the frames
// waiting, at once, by whichever thread writes them: a server's writer threads write and seal
// many clients' output side by side) instead of as each is packed: a packed frame then waits in
// the write buffer as its length word, the packet and room for the tag (counted in
// write_unsealed), and every write seals what waits first.  Set before the connection sends
// anything.
inline void conn_set_seal_late(T_IPC_CONN conn, bool on) { conn->seal_late = on ? T_TRUE : T_FALSE; }

// What writes a connection's output on a thread of its own (the server's sealing writers, for
// its encrypted clients): every write attempt (a flush, conn_write_out) hands it the waiting bytes
// instead of giving them to the link, and it seals the frames among them that wait to be sealed
// and writes them, in order behind what it took before.  The bytes it took and has not written
// yet count in `held` (flow control and buffer limits read conn_write_backlog).  The thread that
// owns the connection's write side calls take; settle and reclaim may wait for the owner's thread
// to finish what it is doing with the connection (a seal and one send, never a wait for the peer).
class WriteOwner {
 public:
  enum class Take {
    kTaken,     // it took the waiting bytes: the write buffer is empty
    kDeclined,  // it holds nothing and takes nothing: the caller writes them itself
    kFailed,    // its writes failed: nothing more leaves, the error number says why
  };
  virtual Take take(T_IPC_CONN conn) = 0;
  // Seals every frame it holds unsealed, so that the caller may change or end the send keys.
  virtual void settle(T_IPC_CONN conn) = 0;
  // Stops for good: nothing more is done with the connection on the owner's thread, and the bytes
  // it held unwritten are back at the front of the write buffer, sealed (before the connection
  // goes).  It then takes nothing any more.
  virtual void reclaim(T_IPC_CONN conn) = 0;
  // Has the owner tell its connection's owner once what it holds falls below `bytes`.
  virtual void notify_below(int64_t bytes) = 0;
  // Whether its writes failed.
  virtual bool failed() const = 0;
  std::atomic<int64_t> held{0};

 protected:
  ~WriteOwner() = default;
};

// The connection's output not yet written: its write buffer's waiting bytes and what its write
// owner holds.
inline int64_t conn_write_backlog(T_IPC_CONN conn) {
  const int64_t held = conn->write_owner != nullptr ? conn->write_owner->held.load(std::memory_order_relaxed) : 0;
  return static_cast<int64_t>(conn->write_buf.size - conn->write_buf.current) + held;
}
// Whether the connection's write owner failed (a flush must then report it).
inline bool conn_write_owner_failed(T_IPC_CONN conn) {
  return conn->write_owner != nullptr && conn->write_owner->failed();
}
// Stops the connection's write owner and takes back what it held (see WriteOwner::reclaim).
inline void conn_write_reclaim(T_IPC_CONN conn) {
  if (conn->write_owner != nullptr) conn->write_owner->reclaim(conn);
}

// The write buffer keeps the bytes the link has taken at its front, below write_buf.current,
// instead of moving the rest to the front after every partial write (which costs the whole
// backlog per write: quadratic in it when a peer falls behind).  The bytes waiting to be sent
// are those from `current` to `size`; the buffer is empty (both 0) once everything is sent.
inline T_INT4 conn_write_pending(T_IPC_CONN conn) { return conn->write_buf.size - conn->write_buf.current; }
inline char *conn_write_next(T_IPC_CONN conn) { return static_cast<char *>(conn->write_buf.data) + conn->write_buf.current; }
// Records that the link took `sent` more of the waiting bytes: empties the buffer when nothing
// is left, else moves the rest to the front once the sent bytes fill half the buffer (so that
// no byte is moved more often than a byte is sent).  The caller holds the write side.
void conn_write_sent(T_IPC_CONN conn, int64_t sent);
// Before `need` more bytes are appended: when they would not fit at the end and the sent bytes
// are at least as many as the waiting ones, the waiting ones move to the front first instead of
// the buffer growing.  The caller holds the write side.
void conn_write_room(T_IPC_CONN conn, int64_t need);

// Each subject-number table of a connection holds at most this many names.  Beyond it names
// go out without a number, and a peer announcing more is refused.
constexpr T_INT4 kMaxSubjectNumbers = 65536;

// A connection without a link whose peer speaks this host's formats and protocol, named
// `name`: the form in which the message layer and its tests use a connection in-process.
// conn_destroy is TipcConnDestroy.
T_IPC_CONN conn_create(T_CONST_STR name);
void conn_destroy(T_IPC_CONN conn);
// Installs the services the message layer calls on connections (once; every creation of a
// connection makes sure of it).
void conn_services_install();

// The locks of a connection, each a no-op for a connection made without thread support.
class ConnLock {  // read, then write
 public:
  explicit ConnLock(T_IPC_CONN conn) : conn_(conn) { TipcConnLock(conn_); }
  ~ConnLock() { TipcConnUnlock(conn_); }
  ConnLock(const ConnLock &) = delete;
  ConnLock &operator=(const ConnLock &) = delete;

 private:
  T_IPC_CONN conn_;
};

class MutexHold {
 public:
  explicit MutexHold(T_MUTEX mutex) : mutex_(mutex) {
    if (mutex_ != T_INVALID_MUTEX) TutMutexLock(mutex_, -1.0);
  }
  ~MutexHold() {
    if (mutex_ != T_INVALID_MUTEX) TutMutexUnlock(mutex_);
  }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

 private:
  T_MUTEX mutex_;
};

inline T_MUTEX read_mutex(T_IPC_CONN conn) { return conn->read_mutex; }
inline T_MUTEX write_mutex(T_IPC_CONN conn) { return conn->write_mutex; }

// The process lock, read-locked or write-locked for a scope.
class ProcessLockHold {
 public:
  ProcessLockHold(T_IPC_CONN conn, bool write) : lock_(conn->process_lock) {
    if (lock_ == nullptr) return;
    if (write) {
      TutRwMutexWriteLock(lock_);
    } else {
      TutRwMutexReadLock(lock_);
    }
  }
  ~ProcessLockHold() {
    if (lock_ != nullptr) TutRwMutexUnlock(lock_);
  }
  ProcessLockHold(const ProcessLockHold &) = delete;
  ProcessLockHold &operator=(const ProcessLockHold &) = delete;

 private:
  T_RW_MUTEX lock_;
};

// The process's encode traffic counter and the totals it counts into (NULL: none named).
struct CountingEncode {
  T_CB_FUNC func = nullptr;
  T_IPC_MSG_TRAFFIC totals = nullptr;
};

// One message sent on several connections, packed once.  Its packet is the same on every
// connection when its header names travel as text (no header encoding) and the peer speaks
// the current protocol: then each send appends the bytes packed by the first, and only the
// connection's own write and encode callbacks run per connection.  Other connections pack as
// TipcConnMsgSend does.  The message must not change between the sends of one record.
struct SharedPacket {
  T_IPC_BUF_STRUCT buf{};
  bool packed = false;
  T_IPC_MSG sealed = nullptr;  // the sealed form of a message of a sealed type
  CountingEncode counting;      // the traffic counter, read when packed
  SharedPacket() = default;
  ~SharedPacket();
  SharedPacket(const SharedPacket &) = delete;
  SharedPacket &operator=(const SharedPacket &) = delete;
};
// TipcConnMsgSend through the shared packet.
bool conn_msg_send_shared(T_IPC_CONN conn, T_IPC_MSG msg, SharedPacket &packet);

// The callback types of connections, created on first use.
T_CB_TYPE conn_cb_type(T_INT4 number);
// Runs the accept, write and encode callbacks (the sending and accepting layers call these).
bool conn_accept_cb_call(T_IPC_CONN server_conn, T_IPC_CONN accepted_conn);
bool conn_write_cb_call(T_IPC_CONN conn, T_IPC_MSG msg);
// The encode callbacks on a packet; the packet they hand back (the same one when there are
// none) and its size.  False (error 505) when a callback refused the packet (handed back no
// packet or a negative size): the packet must not leave.
bool conn_encode_cb_call(T_IPC_CONN conn, T_PTR packet, T_INT4 size, T_PTR *new_packet, T_INT4 *new_size,
                         T_IPC_MSG msg);
// Whether the connection's encode callbacks are its own frame cipher alone, or the cipher and
// then the process's traffic counter (registered without an argument, as a server does for every
// client and a session for its connection to the server): the send path then seals each packet
// in place (crypt::frame_seal_in_place) and, for the second, counts the frame's body
// (*counted: conn_count_sent_frame).
bool conn_encodes_by_own_cipher(T_IPC_CONN conn, bool *counted);
// Counts a frame body of `size` bytes (sealed in place at `frame` from a packet of packet_size)
// sent for msg (NULL: a packet sent as bytes) as the process's traffic counter would: into its
// totals where it has them, else by calling the counter without the list's frame, as the list
// would have after the cipher.
void conn_count_sent_frame(T_IPC_CONN conn, T_IPC_MSG msg, T_PTR frame, T_INT4 size, T_INT4 packet_size);
// A packet the encode step refused: warned, error 505, false.
bool conn_encode_refused(T_IPC_CONN conn);
// One message of `size` bytes sent or received on the connection: counted in the connection's
// traffic record (made on first use) and in `totals` (the process's).
T_IPC_MSG_TRAFFIC conn_traffic_record(T_IPC_CONN conn);
inline void conn_count_traffic(T_IPC_CONN conn, T_IPC_MSG_TRAFFIC totals, bool sent, T_INT4 size) {
  T_IPC_MSG_TRAFFIC t = conn->msg_traffic != nullptr ? conn->msg_traffic : conn_traffic_record(conn);
  if (sent) {
    t->total_msg_send += 1;
    t->total_byte_send += size;
    totals->total_msg_send += 1;
    totals->total_byte_send += size;
  } else {
    t->total_msg_recv += 1;
    t->total_byte_recv += size;
    totals->total_msg_recv += 1;
    totals->total_byte_recv += size;
  }
}
// Names the process's traffic counters (the server's): an encode and a read callback that only
// count each message with conn_count_traffic into `totals`.  Where one of them is the only
// callback a connection runs at that point, the read counter is called without the callback
// list's call frame and the encode counter's count is made in place of its call (it runs for
// every receiver of every message).  They are registered and found as callbacks as before.
// With `totals` NULL (a client's monitoring counters, which count into records of their own)
// both are only called without the frame, never replaced by the count.
void conn_set_counting_cbs(T_CB_FUNC encode, T_CB_FUNC read, T_IPC_MSG_TRAFFIC totals);
// The encode counter named there and its totals.
CountingEncode conn_counting_encode();
// Names the process's routing callback, a process or default callback that changes no callback
// list of the connection it runs for and neither stops its call nor asks the list's depth (the
// server's routing of what clients publish): where it is the only callback a message meets (no
// callback of every type beside it), it is called without the list's call frame.
void conn_set_routing_cb(T_CB_FUNC process);
// Whether a received packet of the type could be routed without a message being built of it:
// the message would meet, from its read to its processing, only the traffic counter (counted
// by conn_frame_read in its place) and the routing callback `routing` (NULL: the process's,
// conn_set_routing_cb) with the given argument as the sole default callback; no queue
// callback, no guaranteed-delivery bookkeeping.
bool conn_frame_routable(T_IPC_CONN conn, T_INT4 type, T_CB_FUNC routing, T_PTR routing_arg);
// Counts a routed packet of `size` bytes as the read callbacks would have.
void conn_frame_read(T_IPC_CONN conn, T_INT4 size);
// Whether a packed packet can be sent on the connection as bytes: conn_takes_packets (msgfwd.h).
// Sends the n bytes of a packet, as conn_msg_send_shared appends a packet packed for another
// connection (the caller checked conn_takes_packets).
bool conn_packet_send(T_IPC_CONN conn, const void *bytes, T_INT4 n, const CountingEncode &counting);
// While set, every plain packet the connection reads in this process's formats while its queue
// is empty, of a type conn_frame_routable accepts, is checked in full and handed to the router
// as a view; a packet the router takes is counted (conn_frame_read) and goes no further, any
// other is built into a message and queued as before (a routed packet counts in frames_routed,
// and as a queued one for how much one read takes in).  While every packet of a read went to
// the router, the read takes in more of a busy peer than it would queue (the router writes
// what it takes into other connections' output at once), until the router sets
// routed_output_full: then it stops as a read of queued messages does.  NULL: none (the
// default).  `routing` is the default callback the router stands in for (NULL: the process's
// routing callback).
inline void conn_set_frame_router(T_IPC_CONN conn, FrameRouter router, T_PTR arg, T_CB_FUNC routing = nullptr) {
  conn->frame_router = router;
  conn->frame_router_arg = arg;
  conn->frame_routing_cb = routing;
}
// Has `source` receive the connection's bytes in place of its link from now on (NULL: the link
// again), with `arg`; positions the source speaks of count from its first byte.  Every read of
// the connection (its queue's, a search's, a keep-alive's) then takes what the source gives and
// unpacks it as bytes from the link; a plain packet the source checked is routed with its view
// instead of being checked again.  Set while the read buffer is empty; the caller owns the
// connection's reading.
inline void conn_set_recv_source(T_IPC_CONN conn, const RecvSource *source, T_PTR arg) {
  conn->recv_source = source;
  conn->recv_source_arg = arg;
  conn->read_stream_pos = 0;
}
// Whether the connection has callbacks of a kind kept by the callback type (error, accept,
// encode, decode), and how many.
T_INT4 conn_type_cb_count(T_IPC_CONN conn, T_INT4 type_number);
// The connection's list of callbacks of such a kind (NULL when it has none).
T_CB_LIST conn_type_cb_list(T_IPC_CONN conn, T_INT4 type_number);
// The number of callbacks in a list (0 for none).
T_INT4 cb_list_count(T_CB_LIST list);
// Destroys a connection's callback lists and the lists the callback types keep for it.
void conn_cbs_destroy(T_IPC_CONN conn);

// The handshake in steps, for a caller that serves many peers and must not wait for one (the
// server's accepting side); TipcConnSendInit runs the same steps, waiting between them.
// handshake_start records what the system says of the peer and sends the own block (nullptr,
// with its warning, when that fails); the own conn_init's flush may wait up to flush_wait
// seconds.  handshake_continue takes what the link has without waiting; kFailed comes with its
// warning printed.  handshake_time_out prints the warning of the piece still missing and leaves
// error 9.  handshake_free ends the state (the connection stays the caller's).
struct Handshake;
enum class HandshakeResult { kDone, kWaiting, kFailed };
Handshake *handshake_start(T_IPC_CONN conn, T_REAL8 flush_wait);
HandshakeResult handshake_continue(Handshake *hs);
void handshake_time_out(Handshake *hs);
void handshake_free(Handshake *hs);

// Work the calling thread does while the next handshake it waits through (TipcConnSendInit)
// waits for the peer's first bytes, instead of before or after it: run once, at the first wait,
// and only if the handshake has to wait.  Set for the life of the object, for the connects the
// caller makes meanwhile; a task that has not run by then is dropped (the caller does the work
// itself).
class HandshakeWaitTask {
 public:
  HandshakeWaitTask(void (*task)(void *arg), void *arg);
  ~HandshakeWaitTask();
  HandshakeWaitTask(const HandshakeWaitTask &) = delete;
  HandshakeWaitTask &operator=(const HandshakeWaitTask &) = delete;
  // Runs the thread's task if one is set, and drops it.
  static void run_pending();

 private:
  void (*saved_task_)(void *);
  void *saved_arg_;
};

// Accepting in two halves around the handshake: conn_accept_link accepts one peer on a
// listening connection and gives the new connection, named and numbered as TipcConnAccept names
// them, before any handshake (nullptr with the link's error: 25 with nobody waiting on a
// non-blocking listening link); conn_accept_finish completes it once its handshake is done
// (its guaranteed-delivery base name, then the listening connection's accept callbacks).
T_IPC_CONN conn_accept_link(T_IPC_CONN server_conn);
void conn_accept_finish(T_IPC_CONN server_conn, T_IPC_CONN conn);

// Every node of msg_queue is a QueueNode (internal.h): its message record's own or allocated.
inline uint64_t queue_entry_id(T_PQ_NODE n) { return n != nullptr ? reinterpret_cast<QueueNode *>(n)->id : 0; }

// Frees the queue nodes a connection keeps for reuse (at its destruction).
void conn_queue_spares_free(T_IPC_CONN conn);
// Empties a connection's queue, destroying the messages in it (at its destruction).
void conn_queue_clear(T_IPC_CONN conn);

// Guaranteed delivery on a connection (spool and highest-sequence-number table): destroyed
// with the connection (their files stay on disk), read by the accessors and printed.
void conn_gmd_destroy(T_IPC_CONN conn);
bool conn_gmd_max_size(T_IPC_CONN conn, T_INT4 *size);
bool conn_gmd_set_max_size(T_IPC_CONN conn, T_INT4 size);
T_INT4 conn_gmd_num_pending(T_IPC_CONN conn);
// Writes the spool's map records that the acknowledgements of the last unpack left unwritten.
void conn_gmd_flush(T_IPC_CONN conn);
void conn_gmd_print(T_IPC_CONN conn, T_OUT_FUNC func);
// TipcConnMsgSend's steps for a guaranteed message on an auto_gmd connection: before the write
// mutex, the files are opened on first use (both mutexes); under it, after the write callbacks,
// the message is stored in the spool, which numbers it.  This is the one point where a message
// enters the spool.  Both are no-ops for other messages; false refuses the send.
bool conn_gmd_send_prepare(T_IPC_CONN conn, T_IPC_MSG msg);
bool conn_gmd_spool(T_IPC_CONN conn, T_IPC_MSG msg);
// A message just unpacked, after its read callbacks: true when it goes on to the queue; false
// when it was consumed (a gmd_ack, a gmd_failure from the link, a second copy, an old resent
// copy, or a guaranteed message whose files cannot be opened) and destroyed.
bool conn_gmd_received(T_IPC_CONN conn, T_IPC_MSG msg);

}  // namespace qs::ipc
