// Sending on a connection: messages are packed into the write buffer as frames, and the buffer
// goes to the link when it grows past the auto-flush size, when the program flushes, or before
// the connection next reads.  Many small messages thus leave in few system calls.
#include <cstring>
#include <vector>

#include "conn_io.h"
#include "crypt/crypt_internal.h"
#include "wire_internal.h"

namespace {

using qs::ipc::MutexHold;

// One write attempt: the waiting bytes are handed to the link, again and again while it takes
// some.  What it refuses stays waiting (possibly in the middle of a frame).  A non-blocking
// socket that took only part has a full send buffer: the attempt ends there as would-block
// instead of asking once more only to be refused.
bool write_attempt(T_IPC_CONN conn, bool call_error_cbs) {
  // A write owner seals and writes them on its thread, in order behind what it took before.
  if (conn->write_owner != nullptr) {
    switch (conn->write_owner->take(conn)) {
      case qs::ipc::WriteOwner::Take::kTaken:
        return true;
      case qs::ipc::WriteOwner::Take::kFailed:
        if (call_error_cbs) TipcConnErrorCbCall(conn);
        return false;
      case qs::ipc::WriteOwner::Take::kDeclined:
        break;
    }
  }
  // Frames that wait to be sealed are sealed first (those that cannot be are dropped, with
  // their warning); the rest leaves all the same.
  if (conn->write_unsealed > 0) {
    qs::ErrStateGuard keep;
    qs::ipc::crypt::frames_seal_pending(conn, conn->write_buf.size);
  }
  const T_INT4 waiting = qs::ipc::conn_write_pending(conn);
  char *next = qs::ipc::conn_write_next(conn);
  const bool full_when_short = !conn->link->block_mode && conn->link->driver->send == TipcLinkSocketSend;
  T_INT4 sent = 0;
  while (sent < waiting) {
    T_INT4 n = TipcLinkSend(conn->link, next + sent, waiting - sent);
    if (n > 0) {
      sent += n;
      conn->last_write_time = TutGetWallTime();
      if (sent == waiting || !full_when_short) continue;
      n = 0;
    }
    if (n == 0) TutErrNumSet(T_ERR_WOULD_BLOCK);
    qs::ipc::conn_write_sent(conn, sent);
    if (call_error_cbs) TipcConnErrorCbCall(conn);
    return false;
  }
  qs::ipc::conn_write_sent(conn, sent);
  return true;
}

// The write callbacks of a send; a connection without any (the usual case, and a server pays
// it once per receiver of every message) skips the call.
void write_cbs(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (conn->write_cbs_by_type == nullptr && conn->global_write_cbs == nullptr) return;
  qs::ipc::conn_write_cb_call(conn, msg);
}

// Moves the waiting bytes of the write buffer to its front.
void write_compact(T_IPC_CONN conn) {
  T_IPC_BUF_STRUCT &buf = conn->write_buf;
  const T_INT4 rest = buf.size - buf.current;
  if (rest > 0) std::memmove(buf.data, qs::ipc::conn_write_next(conn), static_cast<size_t>(rest));
  conn->write_bytes_moved += rest;
  buf.size = rest;
  buf.current = 0;
}

// Replaces the packet just packed at `packet` by an encoded frame: a 4-byte length n + 4 in this
// process's integer format, then the n bytes the encode callbacks produced.
bool reframe(T_IPC_CONN conn, T_PTR packet, T_PTR encoded, T_INT4 n) {
  T_IPC_BUF_STRUCT &buf = conn->write_buf;
  if (n < 0 || (n > 0 && encoded == nullptr) || n > INT32_MAX - 4) return qs::fail(T_ERR_VAL_INVALID, false);
  // Bytes that live inside the write buffer itself are copied out before it is cut or grows.
  std::vector<char> copy;
  auto *start = static_cast<const char *>(buf.data);
  auto *enc = static_cast<const char *>(encoded);
  if (enc != nullptr && enc >= start && enc < start + buf.max) {
    copy.assign(enc, enc + n);
    enc = copy.data();
  }
  T_INT4 at = static_cast<T_INT4>(static_cast<char *>(packet) - static_cast<char *>(buf.data));
  if (!TipcBufReset(&buf, packet)) return false;
  auto *frame = static_cast<char *>(TipcBufAppendAligned(&buf, n + 4, 1));
  if (frame == nullptr) {
    buf.size = at;
    return false;
  }
  qs::store_uint<uint32_t>(frame, static_cast<uint32_t>(n + 4), TutGetIntFormat() == T_INT_BIG_ENDIAN);
  if (n > 0) std::memcpy(frame + 4, enc, static_cast<size_t>(n));
  return true;
}

// The connection's own frame cipher seals the packet where it lies at the end of the write
// buffer: the packet moves up by the frame's 4-byte length word and is encrypted in place, its
// tag behind it, so that no second copy of the frame is made.  What the buffer held before
// the packet stays as it was.  A connection that seals late leaves the packet in the frame as
// it is, with the room for the tag, to be sealed when it is written.
bool seal_in_place(T_IPC_CONN conn, T_IPC_MSG msg, T_PTR packet, T_INT4 size, bool counted) {
  T_IPC_BUF_STRUCT &buf = conn->write_buf;
  const int64_t at = static_cast<char *>(packet) - static_cast<char *>(buf.data);
  constexpr auto kTag = static_cast<T_INT4>(qs::ipc::crypt::kTagSize);
  const bool fits = size <= INT32_MAX - 4 - kTag;
  if (!fits || !qs::ipc::buf_reserve(&buf, 4 + kTag)) {
    qs::ipc::crypt::wipe(static_cast<char *>(buf.data) + at, static_cast<size_t>(size));
    buf.size = static_cast<T_INT4>(at);
    return fits ? false : qs::ipc::conn_encode_refused(conn);
  }
  char *frame = static_cast<char *>(buf.data) + at;
  std::memmove(frame + 4, frame, static_cast<size_t>(size));
  if (conn->seal_late) {
    conn->write_unsealed += 4 + size + kTag;
  } else if (!qs::ipc::crypt::frame_seal_in_place(conn, conn->crypt, frame + 4, size)) {
    qs::ipc::crypt::wipe(frame, static_cast<size_t>(size) + 4);
    buf.size = static_cast<T_INT4>(at);
    return qs::ipc::conn_encode_refused(conn);
  }
  qs::store_uint<uint32_t>(frame, static_cast<uint32_t>(size + kTag + 4), TutGetIntFormat() == T_INT_BIG_ENDIAN);
  buf.size = static_cast<T_INT4>(at + 4 + size + kTag);
  if (counted) qs::ipc::conn_count_sent_frame(conn, msg, frame + 4, size + kTag, size);
  return true;
}

// The encode step when no frame cipher runs and the connection's encode callbacks are none or
// only the process's traffic counter (named by conn_set_counting_cbs, registered without an
// argument): the packet leaves as it is, counted in place of the counter's call.  False when
// the step needs the general path (nothing was counted or called then): a cipher, other
// callbacks, or a list not looked up since callback lists last changed.
inline bool encode_counted(T_IPC_CONN conn, T_INT4 size, const qs::ipc::CountingEncode &counting) {
  if (conn->crypt != nullptr || conn->encode_cbs_generation != qs::cb_list_generation()) return false;
  if (conn->encode_cbs_count == 0) return true;
  if (conn->encode_cbs_counter == nullptr || conn->encode_cbs_counter != counting.func) return false;
  qs::ipc::conn_count_traffic(conn, counting.totals, true, size);
  return true;
}

// The auto-flush once a packet was added.
inline bool auto_flush(T_IPC_CONN conn) {
  if (conn->auto_flush_size == -1 || qs::ipc::conn_write_pending(conn) <= conn->auto_flush_size) return true;
  return qs::ipc::conn_flush_locked(conn);
}

// The general encode step of a packet at the end of the write buffer: the encode callbacks
// (whose result replaces the packet by an encoded frame), then the auto-flush.
[[gnu::noinline]] bool encode_and_flush(T_IPC_CONN conn, T_IPC_MSG msg, T_PTR packet, T_INT4 size) {
  bool counted = false;
  const bool own_cipher = qs::ipc::conn_encodes_by_own_cipher(conn, &counted);
  // Frames waiting to be sealed go before a frame encoded otherwise (their counts come first).
  if (conn->write_unsealed > 0 && !(own_cipher && conn->seal_late)) {
    const auto at = static_cast<T_INT4>(static_cast<char *>(packet) - static_cast<char *>(conn->write_buf.data));
    const T_INT4 before = conn->write_buf.size;
    qs::ErrStateGuard keep;
    qs::ipc::crypt::frames_seal_pending(conn, at);
    packet = static_cast<char *>(packet) - (before - conn->write_buf.size);
  }
  if (own_cipher) return seal_in_place(conn, msg, packet, size, counted) && auto_flush(conn);
  // Without encode callbacks the packet comes back unchanged.
  T_PTR encoded = packet;
  T_INT4 encoded_size = size;
  if (!qs::ipc::conn_encode_cb_call(conn, packet, size, &encoded, &encoded_size, msg)) {
    TipcBufReset(&conn->write_buf, packet);
    return false;
  }
  if (encoded != packet && !reframe(conn, packet, encoded, encoded_size)) return false;
  return auto_flush(conn);
}

// The rest of a send once the message's packet lies at the end of the write buffer: the hook of
// a packet that starts the buffer's output, the encode step and the auto-flush.
inline bool finish_send(T_IPC_CONN conn, T_IPC_MSG msg, T_PTR packet, T_INT4 size,
                        const qs::ipc::CountingEncode &counting) {
  if (conn->write_started != nullptr && packet == conn->write_buf.data) conn->write_started(conn->write_started_arg);
  if (!encode_counted(conn, size, counting)) return encode_and_flush(conn, msg, packet, size);
  return auto_flush(conn);
}

// The first send of a shared packet packs it: a sealed type is sealed once for all the
// connections.  The traffic counter is read once for all its sends.
[[gnu::noinline]] bool pack_shared(T_IPC_CONN conn, T_IPC_MSG msg, qs::ipc::SharedPacket &packet) {
  if (!qs::ipc::crypt::msg_seal_for_send(msg, &packet.sealed)) return false;
  packet.buf.size = 0;
  if (!TipcBufMsgInsertRecursive(&packet.buf, packet.sealed != nullptr ? packet.sealed : msg, conn, nullptr, nullptr)) {
    return false;
  }
  packet.counting = qs::ipc::conn_counting_encode();
  packet.packed = true;
  return true;
}

// Appends a packet's bytes to the write buffer in place (the buffer is compacted or grown only
// when they do not fit behind what it holds) and finishes the send.  msg may be NULL where the
// connection takes packets (conn_takes_packets): nothing then asks for it.
inline bool append_packet(T_IPC_CONN conn, T_IPC_MSG msg, const void *bytes, T_INT4 n,
                          const qs::ipc::CountingEncode &counting) {
  T_IPC_BUF_STRUCT &buf = conn->write_buf;
  if (static_cast<int64_t>(buf.size) + n > buf.max) {
    qs::ipc::conn_write_room(conn, n);
    if (!qs::ipc::buf_reserve(&buf, n)) return false;
  }
  char *at = static_cast<char *>(buf.data) + buf.size;
  std::memcpy(at, bytes, static_cast<size_t>(n));
  buf.size += n;
  return finish_send(conn, msg, at, n, counting);
}

inline bool append_shared(T_IPC_CONN conn, T_IPC_MSG msg, qs::ipc::SharedPacket &packet) {
  return append_packet(conn, msg, packet.buf.data, packet.buf.size, packet.counting);
}

// A shared send under the connection's write mutex, after its write callbacks; the first packs.
[[gnu::noinline]] bool send_shared_locked(T_IPC_CONN conn, T_IPC_MSG msg, qs::ipc::SharedPacket &packet) {
  MutexHold hold(qs::ipc::write_mutex(conn));
  write_cbs(conn, msg);
  if (!packet.packed && !pack_shared(conn, msg, packet)) return false;
  return append_shared(conn, msg, packet);
}

}  // namespace

namespace qs::ipc {

void conn_write_sent(T_IPC_CONN conn, int64_t sent) {
  T_IPC_BUF_STRUCT &buf = conn->write_buf;
  buf.current = static_cast<T_INT4>(buf.current + sent);
  if (buf.current >= buf.size) {
    buf.size = 0;
    buf.current = 0;
  } else if (2 * static_cast<int64_t>(buf.current) >= buf.max) {
    write_compact(conn);
  }
}

void conn_write_room(T_IPC_CONN conn, int64_t need) {
  const T_IPC_BUF_STRUCT &buf = conn->write_buf;
  if (buf.current == 0 || buf.size + need <= buf.max) return;
  if (2 * static_cast<int64_t>(buf.current) >= buf.size) write_compact(conn);
}

SharedPacket::~SharedPacket() {
  if (buf.data != nullptr) T_FREE(buf.data, "message buffer");
  if (sealed != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(sealed);
  }
}

bool conn_msg_send_shared(T_IPC_CONN conn, T_IPC_MSG msg, SharedPacket &packet) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (!msg_valid(msg)) return false;
  // A guaranteed message gets its own sequence number per connection: packed per connection.
  if (msg->header_encode || conn->peer_protocol_version < kProtocolWithClientNumbers ||
      (msg->delivery_mode != T_IPC_DELIVERY_BEST_EFFORT && conn->auto_gmd)) {
    return TipcConnMsgSend(conn, msg);
  }
  // A packet packed already, on a connection without a write mutex or write callbacks (a
  // server's), is only appended.
  if (!packet.packed || conn->write_mutex != T_INVALID_MUTEX || conn->write_cbs_by_type != nullptr ||
      conn->global_write_cbs != nullptr) {
    return send_shared_locked(conn, msg, packet);
  }
  return append_shared(conn, msg, packet);
}

bool conn_packet_send(T_IPC_CONN conn, const void *bytes, T_INT4 n, const CountingEncode &counting) {
  MutexHold hold(write_mutex(conn));
  return append_packet(conn, nullptr, bytes, n, counting);
}

bool conn_flush_locked(T_IPC_CONN conn) {
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, false);
  // A write owner that failed fails every flush, with nothing waiting here too.
  if (conn_write_pending(conn) == 0 && !conn_write_owner_failed(conn)) return true;
  if (conn->link->block_mode || conn->write_timeout == 0.0) return write_attempt(conn, true);
  for (;;) {
    if (write_attempt(conn, false)) return true;
    if (TutErrNumGet() != T_ERR_WOULD_BLOCK) {
      TipcConnErrorCbCall(conn);
      return false;
    }
    // Bounded by what is left of the write timeout; its end is error 514 with the error
    // callbacks run.
    if (!conn_check(conn, T_IO_CHECK_WRITE, -1.0)) return false;
  }
}

bool conn_write_out(T_IPC_CONN conn) {
  MutexHold hold(write_mutex(conn));
  if (conn_write_pending(conn) == 0 && !conn_write_owner_failed(conn)) return true;
  return write_attempt(conn, false);
}

bool conn_flush_before_read(T_IPC_CONN conn) {
  if (conn->auto_flush_size == -1) return true;
  T_MUTEX mutex = conn->write_mutex;
  if (mutex == T_INVALID_MUTEX && conn_write_pending(conn) == 0) return true;
  if (mutex != T_INVALID_MUTEX) {
    // The write buffer is looked at only under its mutex: another thread may be sending.
    // Another thread that holds the write mutex flushes on its own; the read does not wait.
    qs::ErrStateGuard keep;
    if (!TutMutexLock(mutex, 0.0)) return true;
  }
  bool ok = conn_write_pending(conn) == 0 || conn_flush_locked(conn);
  if (mutex != T_INVALID_MUTEX) {
    qs::ErrStateGuard keep;
    TutMutexUnlock(mutex);
  }
  return ok;
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcConnMsgSend(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (!qs::ipc::conn_gmd_send_prepare(conn, msg)) return T_FALSE;
  MutexHold hold(qs::ipc::write_mutex(conn));
  // Write callbacks see the message as the caller gave it, before anything is packed.
  write_cbs(conn, msg);
  // A sealed type leaves sealed, or not at all.  A guaranteed message is spooled (and numbered)
  // in the form it leaves, before it is packed, so that the spool keeps no plaintext and a
  // resend sends the same sealed message; nothing is sent when either fails.
  T_IPC_MSG sealed = nullptr;
  if (!qs::ipc::crypt::msg_seal_for_send(msg, &sealed)) return T_FALSE;
  T_IPC_MSG out = sealed != nullptr ? sealed : msg;
  if (!qs::ipc::conn_gmd_spool(conn, out)) {
    if (sealed != nullptr) {
      qs::ErrStateGuard keep;
      TipcMsgDestroy(sealed);
    }
    return T_FALSE;
  }
  if (sealed != nullptr) msg->seq_num = sealed->seq_num;
  T_PTR packet = nullptr;
  T_INT4 size = 0;
  // The packet's size is known only once packed: its fields' bytes and a header stand for it.
  qs::ipc::conn_write_room(conn, static_cast<int64_t>(out->field_data_buf.size) + out->variable_data_buf.size + qs::ipc::kHeaderBytes);
  T_BOOL ok = TipcBufMsgInsertRecursive(&conn->write_buf, out, conn, &packet, &size);
  if (ok) ok = finish_send(conn, out, packet, size, qs::ipc::conn_counting_encode()) ? T_TRUE : T_FALSE;
  if (sealed != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(sealed);
  }
  return ok;
}

T_BOOL TipcConnMsgWriteVa(T_IPC_CONN conn, T_IPC_MT mt, va_list args) {
  if (conn == nullptr || mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = TipcMsgCreate(mt);
  if (msg == nullptr) return T_FALSE;
  T_BOOL ok = qs::ipc::with_va_copy(args, [&](va_list list) { return TipcMsgWriteVa(msg, list); });
  if (ok) ok = TipcConnMsgSend(conn, msg);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return ok;
}

T_BOOL TipcConnMsgWrite(T_IPC_CONN conn, T_IPC_MT mt, ...) {
  va_list args;
  va_start(args, mt);
  T_BOOL ok = TipcConnMsgWriteVa(conn, mt, args);
  va_end(args);
  return ok;
}

T_BOOL TipcConnFlush(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  MutexHold hold(qs::ipc::write_mutex(conn));
  return qs::ipc::conn_flush_locked(conn) ? T_TRUE : T_FALSE;
}

}  // extern "C"
