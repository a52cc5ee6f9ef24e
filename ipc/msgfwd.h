// Forwarding a received message without packing its fields again: the message's descriptor and
// data areas, as a received packet left them, already are the field area of the packet a send
// would build.  Not a public header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "wire_internal.h"

namespace qs::ipc {

// Whether the message's descriptors and variable data are, byte for byte, the field area that
// packing would write: every field inline or at an offset, the offsets in packing order at
// their alignment, padding and unused descriptor bytes zero, string-array slots zero, the data
// ending at the next multiple of 8.  What a checked packet unpacked into a message keeps as long
// as nothing changes its fields.
bool fields_packed(T_IPC_MSG msg);
// The same test on a field area as bytes: n descriptors in this process's byte order (the
// layout of T_IPC_MSG_FIELD_STRUCT) followed by data_size bytes of data.
bool field_area_packed(const unsigned char *descs, int64_t n, const unsigned char *data, int64_t data_size);

// That test one descriptor at a time, for a pass that looks at each descriptor for other
// reasons too (field_area_packed is its loop): `next` for each descriptor in order, false once
// the area is known not to be packed (the rest then need not be shown), `end` after the last.
class PackedFields {
 public:
  PackedFields(const unsigned char *data, int64_t data_size) : data_(data), data_size_(data_size) {}
  [[gnu::always_inline]] bool next(const unsigned char *d) {
    const int flags = d[1];
    const int form = flags & T_MSG_FIELD_FORM_MASK;
    // An inline field's descriptor travels as it is held.
    if (form == T_MSG_FIELD_INLINE) return true;
    if (form != T_MSG_FIELD_OFFSET) return false;
    // The packed descriptor carries the offset in bytes 8-11 and zeros in 12-15.
    const Order local = Order::local();
    if (local.u32(d + 12) != 0) return false;
    const int type = d[0];
    const int64_t at = round_up(cursor_, field_alignment(type));
    const int64_t size = local.i32(d + 4);
    if (local.i32(d + 8) != at || size < 0 || at + size > data_size_) return false;
    if (at != cursor_ && !zeros(data_ + cursor_, at - cursor_)) return false;
    if (type == T_IPC_FT_STR_ARRAY && size >= 8) {
      // Packing writes the slots (which may hold a reader's pointers) as zeros.
      const Order order{(flags & T_MSG_FIELD_INT_BIG_ENDIAN) != 0};
      const int64_t count = order.i32(data_ + at);
      if (count >= 0 && 8 + 8 * count <= size && !zeros(data_ + at + 4, 4 + 8 * count)) return false;
    }
    cursor_ = at + size;
    return true;
  }
  bool end() const {
    const int64_t end = round_up(cursor_, 8);
    return data_size_ == end && (end == cursor_ || zeros(data_ + cursor_, end - cursor_));
  }

 private:
  static bool zeros(const unsigned char *p, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  }
  const unsigned char *data_;
  int64_t data_size_;
  int64_t cursor_ = 0;
};

// Appends the message's descriptors and variable data to the buffer as they are (the caller
// checked fields_packed); false when the buffer cannot grow.
bool put_packed_fields(T_IPC_BUF buf, T_IPC_MSG msg);

// Names read where they lie: either packed one after another, each ending in its zero (as a
// received str_array record holds them), or the strings of an array of pointers (a table's).
// No name is copied to read or to write them.
class NameList {
 public:
  NameList() = default;
  static NameList packed(const char *first, int32_t count) { return NameList(first, nullptr, count); }
  static NameList pointers(const void *const *items, int32_t count) { return NameList(nullptr, items, count); }
  int32_t count() const { return count_; }
  bool empty() const { return count_ <= 0; }
  // Calls f(name) for each name in order.
  template <typename F>
  void each(F f) const {
    const char *s = packed_;
    for (int32_t i = 0; i < count_; ++i) {
      if (items_ != nullptr) {
        f(static_cast<const char *>(items_[i]));
      } else {
        f(s);
        s += std::strlen(s) + 1;
      }
    }
  }

  // The same packed list in a copy of its bytes `shift` bytes away.
  NameList moved(std::ptrdiff_t shift) const {
    if (items_ != nullptr || packed_ == nullptr) return *this;
    return NameList(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(packed_) + shift), nullptr, count_);
  }

 private:
  NameList(const char *packed, const void *const *items, int32_t count) : packed_(packed), items_(items), count_(count) {}
  const char *packed_ = nullptr;
  const void *const *items_ = nullptr;
  int32_t count_ = 0;
};

// A received packet read where it lies, without a message being built of it: the packet was
// checked exactly as unpacking checks it (frame_view), and its header extensions were read as
// unpacking reads them into a message's properties.  Pointers point into the packet, which the
// view does not own.
struct FrameView {
  const unsigned char *packet = nullptr;  // the packet, in this process's formats
  int32_t size = 0;                       // its bytes (a multiple of 8)
  int32_t ext_size = 0;                   // bytes of its header extensions
  int32_t num_fields = 0;
  int32_t type = 0;
  int16_t protocol_version = 0;
  int8_t delivery_mode = 0;
  int16_t priority = 0;
  int32_t server_seq_num = 0;
  // The four header strings (NULL when the packet has none), each a text within its record.
  const char *sender = nullptr;
  const char *sender_server = nullptr;
  const char *dest = nullptr;
  const char *app = nullptr;
  // The load-balancing mode as a message built of it has it (the last mode record's number; 0
  // for none).
  int32_t lb_mode = 0;
  // The destination-server list as its record holds it (the last such record, as unpacking
  // keeps the last): its names one after another, each ending in its zero.
  NameList dest_servers;
  // Whether the header has no record that unpacking takes as a standard property besides the
  // four strings as text, the destination-server list as text and the load-balancing mode as a
  // number (no other name list, no numbered names, no delivery timeout, no standard key of
  // another type) and none of the four strings is empty: then its other records are what a
  // message built of it keeps as its header extensions, in order.
  bool plain_header = false;
  // Of a plain header: the bytes of its records other than the four strings, the list and the
  // mode.
  int32_t other_ext_bytes = 0;
  // Whether its field area is byte for byte what packing writes (field_area_packed).
  bool fields_packed = false;
  // The descriptors and data that follow the header extensions.
  const unsigned char *fields() const { return packet + kHeaderBytes + ext_size; }
  int32_t field_bytes() const { return size - kHeaderBytes - ext_size; }
};

// Reads the packet at p, of n bytes held, into a view, checked as unpacking checks a received
// packet (header, extensions, every descriptor and its data, nested packets): false with error
// 505 for a packet unpacking refuses too.  A view whose header is not plain says nothing of its
// four strings.
bool frame_view(const unsigned char *p, int64_t n, FrameView *view);
// The view of the same packet's bytes copied to `packet` (the view's pointers moved with them;
// nothing is read there).
FrameView frame_view_moved(const FrameView &view, const unsigned char *packet);

// The header parts a repacked packet gets written fresh (any string NULL for none).
struct FrameStamps {
  const char *app = nullptr;
  const char *sender = nullptr;
  const char *sender_server = nullptr;
  NameList dest_servers;
};

// Appends the packet that a message built of the viewed packet (plain header, packed fields)
// would be packed into for a peer of the current protocol once given the stamps (its project,
// sender, sender's server and destination-server list): the header as received with its
// sizes, the four strings, the list and the load-balancing mode as packing writes them, the
// other extension records as they came, the field area as it came.  False (the buffer as it
// was) when the buffer cannot grow or a string or the list is too long for a record.
bool frame_repack(T_IPC_BUF buf, const FrameView &frame, const FrameStamps &stamps);
// The same with the project and the destination-server list as received.
inline bool frame_repack(T_IPC_BUF buf, const FrameView &frame, const char *sender, const char *sender_server) {
  return frame_repack(buf, frame, FrameStamps{frame.app, sender, sender_server, frame.dest_servers});
}

// Whether a packed packet can be sent on the connection as bytes (conn_packet_send) and leave as
// a send of the message would: no write callbacks (they take the message), a peer of the
// current protocol, and encode callbacks that are none, the traffic counter named by
// `counting`, or the connection's own frame cipher.
// Asked for every receiver of every message routed from its packet: the encode callbacks as
// last looked up, while no callback list changed since, are read here; otherwise
// conn_takes_packets_found looks them up first.
bool conn_takes_packets_found(T_IPC_CONN conn, const CountingEncode &counting);
inline bool conn_takes_packets(T_IPC_CONN conn, const CountingEncode &counting) {
  if (conn->write_cbs_by_type != nullptr || conn->global_write_cbs != nullptr) return false;
  if (conn->peer_protocol_version < kProtocolWithClientNumbers) return false;
  if (conn->crypt != nullptr || conn->encode_cbs_generation != qs::cb_list_generation())
    return conn_takes_packets_found(conn, counting);
  return conn->encode_cbs_count == 0 || (conn->encode_cbs_counter != nullptr && conn->encode_cbs_counter == counting.func);
}

// The message whose sends copy its fields as they are (see ForwardScope); NULL for none.  One
// for the process rather than one per thread: a send in another thread compares its own
// message with it and finds another one, and were it the same message the copy it made would
// still be byte for byte what packing writes (fields_packed decides that, not the scope).
extern std::atomic<T_IPC_MSG> g_forwarded_msg;

// While a scope lives, packing the given message copies its fields as they are when
// fields_packed holds, instead of packing them one by one.  The header is written for each
// connection as always.  Scopes nest; the innermost message counts.
class ForwardScope {
 public:
  explicit ForwardScope(T_IPC_MSG msg) : previous_(g_forwarded_msg.load(std::memory_order_relaxed)) {
    g_forwarded_msg.store(msg, std::memory_order_relaxed);
  }
  ~ForwardScope() { g_forwarded_msg.store(previous_, std::memory_order_relaxed); }
  ForwardScope(const ForwardScope &) = delete;
  ForwardScope &operator=(const ForwardScope &) = delete;

 private:
  T_IPC_MSG previous_;
};

// The message of the innermost forward scope (NULL outside one).
inline T_IPC_MSG forwarded_msg() { return g_forwarded_msg.load(std::memory_order_relaxed); }

}  // namespace qs::ipc
