// Reading on a connection: bytes from the link go into the read buffer, which is cut into
// frames; each frame is decoded and parsed into a message, the read callbacks run and the
// message joins the priority queue (highest priority first, first-in first-out among equals).
// The owner takes messages from the queue and processes them.
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "conn_io.h"
#include "crypt/crypt_internal.h"
#include "msgfwd.h"

namespace {

using qs::ipc::TimedHold;

// Smallest plain packet: the fixed header.
constexpr T_INT4 kMinPacket = 40;

enum class Recv { kData, kNothing, kCorrupt };

// The length word that opens a frame, written in the peer's byte order.
int32_t frame_length(const unsigned char *p, bool big_endian) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  if (big_endian != (std::endian::native == std::endian::big)) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}

std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_held_limit{0};

}  // namespace

T_INT4 qs::ipc::conn_max_frame_size() {
  T_REAL8 size = qs::ipc::kDefaultMaxFrameSize;
  qs::ErrStateGuard keep;
  if (qs::option_num("_conn_max_frame_size", qs::ipc::kDefaultMaxFrameSize, &size) != qs::OptionRead::kValue) {
    size = qs::ipc::kDefaultMaxFrameSize;
  }
  if (!(size >= kMinPacket)) size = kMinPacket;
  if (size > INT32_MAX / 4) size = INT32_MAX / 4;
  return static_cast<T_INT4>(size);
}

namespace {

// How the peer's packets are read: the byte order of their length words, and whether they
// need converting to this process's formats (a connection that has not shaken hands has none
// of its own, so its peer is taken to write this process's formats).
struct PeerFormats {
  bool big_endian;
  bool convert;
  explicit PeerFormats(T_IPC_CONN conn) {
    const T_INT4 own_int = TutGetIntFormat();
    T_INT4 f = conn->peer_int_format;
    if (f != T_INT_LITTLE_ENDIAN && f != T_INT_BIG_ENDIAN) f = own_int;
    big_endian = f == T_INT_BIG_ENDIAN;
    convert = f != own_int || (conn->peer_real_format >= 0 && conn->peer_real_format != TutGetRealFormat());
  }
};

// Builds the message of one plain packet held in `buf` at its cursor, converting the packet
// from the peer's formats first.  A packet that does not hold together (a wrong fingerprint
// among others) is error 505.
T_IPC_MSG parse_packet(T_IPC_CONN conn, T_IPC_BUF buf, const PeerFormats &formats) {
  if (formats.convert &&
      !TipcBufPacketSwap(buf, conn->peer_int_format, conn->peer_real_format, conn->peer_char_format)) {
    return qs::fail(T_ERR_MSG_CORRUPT, static_cast<T_IPC_MSG>(nullptr));
  }
  T_IPC_MSG msg = qs::ipc::unpack_received(buf, conn);
  if (msg == nullptr && TutErrNumGet() != T_ERR_MSG_CORRUPT) TutErrNumSet(T_ERR_MSG_CORRUPT);
  return msg;
}

// A plain packet of len bytes (8-aligned) handed to the connection's frame router, without a
// message built of it; false, with nothing done, when it is to be built and queued as usual.  A
// packet the check refuses is refused again, with the same error, by the unpacking that follows.
// The read is counted as `frame` bytes, the frame's size on the wire (what a read callback gets).
// `at`: the packet's position in the stream of a recv source that may have checked it (none for
// a packet that is not the stream's bytes, such as an opened frame).
constexpr uint64_t kNoStreamPos = UINT64_MAX;
bool route_frame(T_IPC_CONN conn, const unsigned char *p, T_INT4 len, T_INT4 frame, uint64_t at = kNoStreamPos) {
  const T_INT4 type = qs::ipc::Order::local().i32(p + qs::ipc::kHdrType);
  if (type == qs::ipc::crypt::kMtConnCrypt ||
      !qs::ipc::conn_frame_routable(conn, type, conn->frame_routing_cb, conn->frame_router_arg)) {
    return false;
  }
  qs::ipc::FrameView view;
  const bool checked = at != kNoStreamPos && conn->recv_source != nullptr &&
                       conn->recv_source->checked(conn, conn->recv_source_arg, at, len, p, &view);
  if (!checked && !qs::ipc::frame_view(p, len, &view)) return false;
  if (!conn->frame_router(conn, view, conn->frame_router_arg)) return false;
  qs::ipc::conn_frame_read(conn, frame);
  ++conn->frames_routed;
  return true;
}

// A decoded packet handed back by a decode callback, copied to memory aligned for parsing
// unless it is the connection's own frame cipher's (8-aligned, its own to convert in place).
T_IPC_MSG parse_decoded(T_IPC_CONN conn, T_PTR packet, T_INT4 size, const PeerFormats &formats, bool own) {
  if (size < kMinPacket || size % 8 != 0) return qs::fail(T_ERR_MSG_CORRUPT, static_cast<T_IPC_MSG>(nullptr));
  if (own) {
    T_IPC_BUF_STRUCT in_place{packet, 0, size, size, 1};
    return parse_packet(conn, &in_place, formats);
  }
  std::vector<uint64_t> aligned(static_cast<size_t>(size) / 8);
  std::memcpy(aligned.data(), packet, static_cast<size_t>(size));
  T_IPC_BUF_STRUCT tmp{aligned.data(), 0, size, size, 1};
  return parse_packet(conn, &tmp, formats);
}

// Cuts the read buffer into frames and queues their messages, until fewer bytes than a whole
// frame are left.  The consumed bytes go; the buffer again begins at the start of a frame.
bool unpack(T_IPC_CONN conn) {
  // Behind an unprocessed type-3 answer the next frames may be encoded otherwise: they wait.
  if (conn->crypt_hold) return true;
  T_IPC_BUF_STRUCT &buf = conn->read_buf;
  auto *data = static_cast<unsigned char *>(buf.data);
  const PeerFormats formats(conn);
  T_CB_LIST decoders = qs::ipc::conn_type_cb_list(conn, T_CB_TYPE_CONN_DECODE);
  const bool decode = qs::ipc::cb_list_count(decoders) > 0;
  // Only the connection's own frame cipher: its work without the callback call.
  const bool own_cipher = decode && qs::ipc::crypt::frame_cbs_sole(conn, decoders, false);
  const T_INT4 max_frame = qs::ipc::conn_max_frame_size();
  T_INT4 pos = 0;
  bool ok = true;
  while (buf.size - pos >= 4) {
    const int32_t len = frame_length(data + pos, formats.big_endian);
    // A plain frame is a whole packet (its size a multiple of 8); an encoded one its 4-byte
    // length and the encoded bytes.
    if (len <= 4 || len > max_frame || (!decode && (len < kMinPacket || len % 8 != 0))) {
      ok = qs::fail(T_ERR_MSG_CORRUPT, false);
      break;
    }
    if (buf.size - pos < len) break;
    T_IPC_MSG msg = nullptr;
    bool plain = true;
    if (decode) {
      T_PTR packet = nullptr;
      T_INT4 size = 0;
      if (own_cipher) {
        qs::ipc::crypt::frame_open(conn, conn->crypt, data + pos + 4, len - 4, &packet, &size);
      } else if (!TipcConnDecodeCbCall(conn, data + pos, len, &packet, &size)) {
        size = 0;
      }
      if (size <= 0) {
        ok = qs::fail(T_ERR_MSG_CORRUPT, false);
        break;
      }
      // Decode callbacks that hand the bytes back unchanged leave the frame a plain packet.
      plain = packet == data + pos + 4;
      if (plain && (len < kMinPacket || len % 8 != 0)) {
        ok = qs::fail(T_ERR_MSG_CORRUPT, false);
        break;
      }
      if (!plain) {
        // An opened frame of the connection's own cipher lies 8-aligned in the cipher's buffer:
        // routed from there as a plain packet is (the router copies what it sends).
        if (own_cipher && conn->frame_router != nullptr && !formats.convert && conn->num_queued == 0 &&
            size >= kMinPacket && size % 8 == 0 && route_frame(conn, static_cast<unsigned char *>(packet), size, len)) {
          pos += len;
          continue;
        }
        msg = parse_decoded(conn, packet, size, formats, own_cipher);
        if (msg == nullptr) {
          ok = false;
          break;
        }
      }
    }
    if (plain) {
      // Packets are parsed where they lie, at a multiple of 8 from the buffer's start (encoded
      // frames before this one may have moved it off).
      if (pos % 8 != 0) {
        std::memmove(data, data + pos, static_cast<size_t>(buf.size - pos));
        buf.size -= pos;
        conn->read_stream_pos += static_cast<uint64_t>(pos);
        pos = 0;
      }
      // Routed as it lies when the connection's router takes it (its queue is empty, so the
      // messages before it were all processed: the order stays).
      if (conn->frame_router != nullptr && !formats.convert && conn->num_queued == 0 &&
          route_frame(conn, data + pos, len, len, conn->read_stream_pos + static_cast<uint64_t>(pos))) {
        pos += len;
        continue;
      }
      buf.current = pos;
      msg = parse_packet(conn, &buf, formats);
      if (msg == nullptr) {
        ok = false;
        break;
      }
    }
    pos += len;
    // A sealed type that does not unseal was dropped, with its warning.
    if (!qs::ipc::crypt::msg_unseal_received(&msg)) continue;
    const bool hold = msg->type == qs::ipc::crypt::kMtConnCrypt && qs::ipc::crypt::conn_crypt_awaiting(conn);
    qs::ipc::conn_msg_received(conn, msg, len);
    if (hold) {
      conn->crypt_hold = T_TRUE;
      break;
    }
  }
  if (pos > 0) {
    std::memmove(data, data + pos, static_cast<size_t>(buf.size - pos));
    buf.size -= pos;
    conn->read_stream_pos += static_cast<uint64_t>(pos);
  }
  buf.current = 0;
  // The acknowledgements unpacked here deleted their messages from the spool in memory; the
  // map file gets their records in one write.
  if (conn->spool != nullptr) qs::ipc::conn_gmd_flush(conn);
  return ok;
}

// Room in the read buffer for `more` bytes behind what it holds.
void read_room(T_IPC_BUF_STRUCT &buf, int64_t more) {
  const int64_t need = static_cast<int64_t>(buf.size) + more;
  if (buf.max >= need) return;
  int64_t max = buf.max > 0 ? buf.max : 1;
  while (max < need) max *= 2;
  if (max > INT32_MAX) max = need;
  buf.data = T_REALLOC(buf.data, max, "connection read buffer");
  buf.max = static_cast<T_INT4>(max);
}

// One receive into the read buffer, followed by the unpack of what it completed.  *filled
// tells whether the link gave all the bytes asked of it (it may hold more).
Recv read_once(T_IPC_CONN conn, bool call_error_cbs, bool *filled = nullptr) {
  T_IPC_BUF_STRUCT &buf = conn->read_buf;
  conn->reading = T_TRUE;
  read_room(buf, conn->read_size);
  char *into = static_cast<char *>(buf.data) + buf.size;
  T_INT4 n = conn->recv_source != nullptr ? conn->recv_source->recv(conn, conn->recv_source_arg, into, conn->read_size)
                                          : TipcLinkRecv(conn->link, into, conn->read_size);
  if (n <= 0) {
    conn->reading = T_FALSE;
    if (call_error_cbs) TipcConnErrorCbCall(conn);
    return Recv::kNothing;
  }
  if (filled != nullptr) *filled = n >= conn->read_size;
  const T_REAL8 now = TutGetWallTime();
  conn->last_read_time = now;
  buf.size += n;
  bool ok = unpack(conn);
  conn->reading = T_FALSE;
  if (!ok) {
    TipcConnErrorCbCall(conn);
    return Recv::kCorrupt;
  }
  const int64_t grown = buf.size - conn->read_buf_counted;
  qs::ipc::held_frame_count(conn);
  const int64_t limit = g_held_limit.load(std::memory_order_relaxed);
  if (grown > 0 && limit > 0 && g_held.load(std::memory_order_relaxed) > limit) {
    TutErrNumSet(T_ERR_NO_MEMORY);
    TipcConnErrorCbCall(conn);
    return Recv::kCorrupt;
  }
  // Spooled messages whose delivery timeout passed are reported.
  qs::ErrStateGuard keep;
  TipcConnGmdCheck(conn, now);
  return Recv::kData;
}

// Once a read has queued something, the further receives it makes while the link gives the full
// read size each time: what a busy peer sent is taken in one call (and routed, and its answers
// written, once) instead of one read size per call, while other connections still get their
// turn after at most this many.  Five read sizes (40 KiB by default) are about what a socket
// buffer of the default _conn_socket_buffer_size holds: a server relaying one call's worth to a
// receiver finds room for it in the receiver's socket, where more would only wait in the
// receiver's write buffer (measured: 16 made the server copy and reallocate write buffers for
// an eighth more instructions per fan-out message, 4 costs none).
constexpr int kBatchReceives = 4;
// A read whose packets all went to the connection's frame router queues nothing: what it took
// already waits in its receivers' output.  It goes on for up to this many further receives
// (128 KiB by default) until the router says that output is enough for one pass
// (routed_output_full), so that a busy publisher whose messages are spread over several
// receivers (a load-balanced group) gives each of them a larger write per pass, not one write
// per few messages; a router that fills a receiver's output as fast as it reads (a fan-out)
// says so by the time the usual batch ends, which then holds.
constexpr int kRoutedBatchReceives = 16;

// Receives what the link has: until a receive fails, or gives fewer bytes than the read size
// (the link holds no more), or a type-3 answer stops the unpacking; once something is queued,
// at most kBatchReceives further receives (kRoutedBatchReceives while every packet went to the
// frame router and it did not set routed_output_full).  kData when something came, kCorrupt when a frame
// was bad (already reported), kNothing with the link's error otherwise.  *emptied: the last
// receive was short on a link where that leaves nothing to receive, and no frame waits in the
// read buffer behind a type-3 answer.
Recv receive_available(T_IPC_CONN conn, bool *emptied) {
  // Packets routed as they were read count as queued.
  auto taken = [conn] { return static_cast<uint64_t>(conn->num_queued) + conn->frames_routed; };
  const uint64_t before = taken();
  bool got = false;
  int batch = 0;
  *emptied = false;
  conn->routed_output_full = T_FALSE;
  for (;;) {
    bool filled = false;
    Recv r = read_once(conn, false, &filled);
    if (r == Recv::kCorrupt) return r;
    if (r == Recv::kNothing) return got ? Recv::kData : Recv::kNothing;
    got = true;
    if (conn->crypt_hold) return Recv::kData;
    if (!filled) {
      *emptied = qs::ipc::link_short_receive_empties(conn->link);
      return Recv::kData;
    }
    if (taken() != before && ++batch > kBatchReceives) {
      const bool routed_only = conn->frame_router != nullptr && conn->num_queued == 0 && !conn->routed_output_full;
      if (!routed_only || batch > kRoutedBatchReceives) return Recv::kData;
    }
  }
}

// The queue callbacks of an entry or removal; a connection without any (the usual case: every
// message passes here twice) skips the call.
void queue_cb_call(T_IPC_CONN conn, T_IPC_MSG msg, T_BOOL insert_flag, T_INT4 position) {
  if (conn->queue_cbs_by_type == nullptr && conn->global_queue_cbs == nullptr) return;
  TipcConnQueueCbCall(conn, msg, insert_flag, position);
}

// Queue nodes: every message received passes through one.  A message's record holds one of its
// own, used while the message is in no other queue; a connection keeps the allocated nodes it
// freed (up to a bound) and reuses them.
constexpr T_INT4 kMaxSpareNodes = 256;

// The identifiers of queue entries: one per-process counter, never 0.
std::atomic<uint64_t> g_next_queue_id{1};

T_PQ_NODE node_for(T_IPC_CONN conn, T_IPC_MSG msg) {
  qs::ipc::RecordQueueNode *own = qs::ipc::msg_queue_node(msg);
  T_PQ_NODE n;
  if (!own->busy) {
    own->busy = true;
    n = &own->q.node;
  } else if ((n = conn->spare_queue_nodes) != nullptr) {
    conn->spare_queue_nodes = n->next;
    --conn->num_spare_queue_nodes;
  } else {
    n = &static_cast<qs::ipc::QueueNode *>(T_MALLOC(sizeof(qs::ipc::QueueNode), "pointer queue node"))->node;
  }
  n->next = nullptr;
  n->item = msg;
  reinterpret_cast<qs::ipc::QueueNode *>(n)->id = g_next_queue_id.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// A node out of the queue: back to its message's record, or kept or freed.  (Nodes that tests
// put in with TutPqAdd are plain list nodes, never a record's own: they are told apart by their
// address alone.)
void node_done(T_IPC_CONN conn, T_PQ_NODE n, T_IPC_MSG msg) {
  qs::ipc::RecordQueueNode *own = qs::ipc::msg_queue_node(msg);
  if (n == &own->q.node) {
    own->busy = false;
    return;
  }
  if (conn->num_spare_queue_nodes >= kMaxSpareNodes) {
    T_FREE(n, "pointer queue node");
    return;
  }
  n->next = conn->spare_queue_nodes;
  n->item = nullptr;
  conn->spare_queue_nodes = n;
  ++conn->num_spare_queue_nodes;
}

// Unlinks the node after prev (the head when prev is NULL) and keeps it for reuse.
T_IPC_MSG unlink_after(T_IPC_CONN conn, T_PQ_NODE prev) {
  T_PTR_QUEUE *q = &conn->msg_queue;
  T_PQ_NODE n = prev == nullptr ? q->front : prev->next;
  if (prev == nullptr) {
    q->front = n->next;
  } else {
    prev->next = n->next;
  }
  if (q->rear == n) q->rear = prev;
  auto msg = static_cast<T_IPC_MSG>(n->item);
  conn->queue_event_id = qs::ipc::queue_entry_id(n);  // for the queue callbacks of the removal
  node_done(conn, n, msg);
  return msg;
}

// A message taken from the queue is read from its first field: TipcMsgSetCurrent(msg, 0), with
// the call (and its error number) only for a message without fields or not valid.
void read_from_start(T_IPC_MSG msg) {
  if (msg->fingerprint == T_MSG_FINGERPRINT && msg->num_fields > 0) {
    msg->field_data_buf.current = 0;
    return;
  }
  TipcMsgSetCurrent(msg, 0);
}

// Removes the queued message at index (from the head) and tells the queue callbacks.
T_IPC_MSG take_at(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 index) {
  T_PQ_NODE prev = nullptr;
  for (T_INT4 i = 0; i < index; ++i) prev = prev == nullptr ? conn->msg_queue.front : prev->next;
  unlink_after(conn, prev);
  --conn->num_queued;
  queue_cb_call(conn, msg, T_FALSE, index);
  read_from_start(msg);
  return msg;
}

// The first queued message func accepts, and its index.
T_IPC_MSG scan_queue(T_IPC_CONN conn, T_BOOL (*func)(T_IPC_CONN, T_IPC_MSG, T_PTR), T_PTR arg, T_INT4 *index) {
  T_INT4 i = 0;
  for (T_PQ_NODE n = conn->msg_queue.front; n != nullptr; n = n->next, ++i) {
    auto msg = static_cast<T_IPC_MSG>(n->item);
    if (func(conn, msg, arg)) {
      *index = i;
      return msg;
    }
  }
  return nullptr;
}

}  // namespace

namespace qs::ipc {

int64_t held_frame_bytes() { return g_held.load(std::memory_order_relaxed); }

int64_t held_frame_limit() { return g_held_limit.load(std::memory_order_relaxed); }

void set_held_frame_limit(int64_t bytes) { g_held_limit.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed); }

void held_frame_count(T_IPC_CONN conn, bool gone) {
  const int64_t now = gone ? 0 : conn->read_buf.size;
  g_held.fetch_add(now - conn->read_buf_counted, std::memory_order_relaxed);
  conn->read_buf_counted = now;
}

T_BOOL conn_msg_type_is(T_IPC_CONN, T_IPC_MSG msg, T_PTR type_num) {
  return msg->type == *static_cast<T_INT4 *>(type_num) ? T_TRUE : T_FALSE;
}

bool conn_unpack_held(T_IPC_CONN conn) {
  if (unpack(conn)) return true;
  TipcConnErrorCbCall(conn);
  return false;
}

void conn_msg_received(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 frame_size) {
  // A connection that never had a read callback (a program's usual one) skips the call.
  if (conn->read_cbs_by_type != nullptr || conn->global_read_cbs != nullptr) TipcConnReadCbCall(conn, msg, frame_size);
  // The guaranteed-delivery bookkeeping passes every message but a reported failure straight on
  // when the connection does not acknowledge by itself: then it is not called.
  if ((msg->type == T_MT_GMD_FAILURE || conn->auto_gmd) && !conn_gmd_received(conn, msg)) return;
  conn_queue_insert(conn, msg, -1);
}

void conn_queue_insert(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 position) {
  T_PTR_QUEUE *q = &conn->msg_queue;
  auto prio = [](T_PQ_NODE n) { return static_cast<T_IPC_MSG>(n->item)->priority; };
  // The node after which the message goes (NULL: at the head).
  T_PQ_NODE prev = nullptr;
  if (position < 0) {
    if (q->front == nullptr || prio(q->rear) >= msg->priority) {
      position = conn->num_queued;
      prev = q->rear;
    } else if (prio(q->front) < msg->priority) {
      position = 0;
    } else {
      prev = q->front;
      position = 1;
      while (prev->next != nullptr && prio(prev->next) >= msg->priority) {
        prev = prev->next;
        ++position;
      }
    }
  } else if (position == conn->num_queued) {
    prev = q->rear;
  } else {
    for (T_INT4 i = 0; i < position; ++i) prev = prev == nullptr ? q->front : prev->next;
  }
  T_PQ_NODE n = node_for(conn, msg);
  if (prev == nullptr) {
    n->next = q->front;
    q->front = n;
  } else {
    n->next = prev->next;
    prev->next = n;
  }
  if (n->next == nullptr) q->rear = n;
  ++conn->num_queued;
  conn->queue_event_id = qs::ipc::queue_entry_id(n);
  queue_cb_call(conn, msg, T_TRUE, position);
}

void conn_queue_clear(T_IPC_CONN conn) {
  T_PTR_QUEUE *q = &conn->msg_queue;
  while (T_PQ_NODE n = q->front) {
    q->front = n->next;
    auto msg = static_cast<T_IPC_MSG>(n->item);
    qs::ipc::RecordQueueNode *own = qs::ipc::msg_queue_node(msg);
    if (n == &own->q.node) {
      own->busy = false;
    } else {
      T_FREE(n, "pointer queue node");
    }
    // A guaranteed message nobody processed is not acknowledged by going with the queue: its
    // sender resends it, and the table of numbers processed must not know it.
    if (msg->conn_ack != nullptr && msg->ref_count <= 1) qs::ipc::conn_ack_free(msg);
    TipcMsgDestroy(msg);
  }
  q->rear = nullptr;
  conn->num_queued = 0;
}

void conn_queue_spares_free(T_IPC_CONN conn) {
  while (T_PQ_NODE n = conn->spare_queue_nodes) {
    conn->spare_queue_nodes = n->next;
    T_FREE(n, "pointer queue node");
  }
  conn->num_spare_queue_nodes = 0;
}

bool conn_read(T_IPC_CONN conn, T_REAL8 timeout, ReadRun *run) {
  if (conn->reading) {
    // A read from inside a read, decode or queue callback of this connection.
    TutErrNumSet(T_ERR_IN_PROGRESS);
    TipcConnErrorCbCall(conn);
    return false;
  }
  if (!conn_flush_before_read(conn)) return false;
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, false);
  if (conn->link->block_mode) {
    if (timeout != -1.0 && !conn_check(conn, T_IO_CHECK_READ, timeout)) return false;
    return read_once(conn, true) == Recv::kData;
  }
  bool emptied = false;
  const bool may_wait = conn->read_timeout != 0.0 || timeout != 0.0;
  // Right after a read of this run whose last receive left the link empty, a receive would only
  // say "would block": the wait comes first.
  if (run == nullptr || !run->emptied || !may_wait) {
    Recv r = receive_available(conn, &emptied);
    if (r != Recv::kNothing) {
      if (run != nullptr) run->emptied = emptied;
      return r == Recv::kData;
    }
    if (TutErrNumGet() != T_ERR_WOULD_BLOCK) {
      // End of file or a broken link.
      TipcConnErrorCbCall(conn);
      return false;
    }
    if (!may_wait) return qs::fail(T_ERR_TIMEOUT_REACHED, false);
  }
  if (run != nullptr) run->emptied = false;
  const T_INT4 queued = conn->num_queued;
  const T_INT4 held = conn->read_buf.size;
  if (!conn_check(conn, T_IO_CHECK_READ, timeout)) return false;
  // A keep-alive during the check may have read already.
  if (conn->num_queued != queued || conn->read_buf.size != held) return true;
  Recv r = receive_available(conn, &emptied);
  if (r == Recv::kNothing) TipcConnErrorCbCall(conn);
  if (run != nullptr) run->emptied = r == Recv::kData && emptied;
  return r == Recv::kData;
}

T_IPC_MSG conn_msg_next(T_IPC_CONN conn, T_REAL8 timeout) {
  if (conn->num_queued == 0) {
    // Every read waits only for what is left of the one timeout.
    qs::Deadline deadline(timeout < 0.0 ? 0.0 : timeout);
    T_REAL8 wait = timeout;
    ReadRun run;
    for (;;) {
      if (!conn_read(conn, wait, &run)) return nullptr;
      if (conn->num_queued > 0) break;
      if (timeout >= 0.0) {
        wait = deadline.remaining();
        if (wait < 0.0 || timeout == 0.0) return qs::fail(T_ERR_TIMEOUT_REACHED, static_cast<T_IPC_MSG>(nullptr));
      }
    }
  }
  auto msg = unlink_after(conn, nullptr);
  --conn->num_queued;
  queue_cb_call(conn, msg, T_FALSE, 0);
  read_from_start(msg);
  return msg;
}

T_IPC_MSG conn_search(T_IPC_CONN conn, T_REAL8 timeout, T_BOOL (*func)(T_IPC_CONN, T_IPC_MSG, T_PTR), T_PTR arg) {
  qs::Deadline deadline(timeout < 0.0 ? 0.0 : timeout);
  T_INT4 index = 0;
  T_IPC_MSG found = scan_queue(conn, func, arg, &index);
  ReadRun run;
  while (found == nullptr) {
    T_REAL8 wait = timeout == -1.0 ? -1.0 : deadline.remaining();
    if (wait < 0.0 && timeout != -1.0) wait = 0.0;
    if (!conn_read(conn, wait, &run)) return nullptr;
    found = scan_queue(conn, func, arg, &index);
    if (found == nullptr && timeout != -1.0 && deadline.passed()) {
      return qs::fail(T_ERR_TIMEOUT_REACHED, static_cast<T_IPC_MSG>(nullptr));
    }
  }
  return take_at(conn, found, index);
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcConnRead(T_IPC_CONN conn, T_REAL8 timeout) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::conn_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  TimedHold hold(qs::ipc::read_mutex(conn), timeout);
  if (!hold.ok()) return T_FALSE;
  return qs::ipc::conn_read(conn, timeout) ? T_TRUE : T_FALSE;
}

T_IPC_MSG TipcConnMsgNext(T_IPC_CONN conn, T_REAL8 timeout) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  if (!qs::ipc::conn_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_MSG>(nullptr));
  TimedHold hold(qs::ipc::read_mutex(conn), timeout);
  if (!hold.ok()) return nullptr;
  return qs::ipc::conn_msg_next(conn, timeout);
}

T_BOOL TipcConnMsgInsert(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 position) {
  if (conn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  qs::ipc::MutexHold hold(qs::ipc::read_mutex(conn));
  if (position < -1 || position > conn->num_queued) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  qs::ipc::conn_queue_insert(conn, msg, position);
  return T_TRUE;
}

T_IPC_MSG TipcConnMsgSearch(T_IPC_CONN conn, T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC func, T_PTR arg) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  if (!qs::ipc::conn_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_MSG>(nullptr));
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  // With 0.0 the lock is waited for: the search itself does not wait for data.
  TimedHold hold(qs::ipc::read_mutex(conn), timeout == 0.0 ? -1.0 : timeout);
  if (!hold.ok()) return nullptr;
  return qs::ipc::conn_search(conn, timeout, func, arg);
}

T_IPC_MSG TipcConnMsgSearchType(T_IPC_CONN conn, T_REAL8 timeout, T_IPC_MT mt) {
  if (conn == nullptr || mt == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  T_INT4 num = 0;
  if (!TipcMtGetNum(mt, &num)) return nullptr;
  return TipcConnMsgSearch(conn, timeout, qs::ipc::conn_msg_type_is, &num);
}

T_BOOL TipcConnMsgProcess(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (conn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  qs::ipc::ProcessLockHold hold(conn, false);
  return TipcConnProcDefCbCall(conn, msg);
}

T_BOOL TipcConnMainLoop(T_IPC_CONN conn, T_REAL8 timeout) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::conn_timeout_ok(timeout) && timeout != -2.0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  auto process = [conn](T_IPC_MSG msg) {
    TipcConnMsgProcess(conn, msg);
    TipcMsgDestroy(msg);
  };
  if (timeout == -2.0) {
    // Only what is queued; nothing is read.
    qs::ipc::MutexHold hold(qs::ipc::read_mutex(conn));
    while (conn->num_queued > 0) process(qs::ipc::conn_msg_next(conn, 0.0));
    return T_TRUE;
  }
  if (timeout == 0.0) {
    bool have_read = false;
    for (;;) {
      T_IPC_MSG msg = nullptr;
      {
        TimedHold hold(qs::ipc::read_mutex(conn), 0.0);
        if (!hold.ok()) return T_TRUE;
        if (conn->num_queued > 0) {
          msg = qs::ipc::conn_msg_next(conn, 0.0);
        } else if (have_read) {
          return T_TRUE;
        } else {
          have_read = true;
          if (!qs::ipc::conn_read(conn, 0.0)) {
            T_INT4 err = TutErrNumGet();
            if (err == T_ERR_TIMEOUT_REACHED || err == T_ERR_WOULD_BLOCK) return T_TRUE;
            return T_FALSE;
          }
        }
      }
      if (msg != nullptr) process(msg);
    }
  }
  qs::Deadline deadline(timeout < 0.0 ? 0.0 : timeout);
  T_IPC_MSG msg = TipcConnMsgNext(conn, timeout);
  while (msg != nullptr) {
    process(msg);
    T_REAL8 left = -1.0;
    if (timeout > 0.0) {
      left = deadline.remaining();
      if (left < 0.0) {
        TutErrNumSet(T_ERR_TIMEOUT_REACHED);
        break;
      }
    }
    msg = TipcConnMsgNext(conn, left);
  }
  T_INT4 err = TutErrNumGet();
  return err == T_ERR_TIMEOUT_REACHED || err == T_ERR_WOULD_BLOCK ? T_TRUE : T_FALSE;
}

}  // extern "C"
