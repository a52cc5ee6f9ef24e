// The wire packet: packing a message into a buffer, checking and unpacking a received packet,
// and converting a packet written in other formats.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "msgfwd.h"
#include "wire_internal.h"

namespace {

using qs::ipc::buf_append;
using qs::ipc::buf_bytes;
using qs::ipc::kDescriptorBytes;
using qs::ipc::kHeaderBytes;
using qs::ipc::Order;
using qs::ipc::round_up;

// Bytes of a fixed-size field type's value, 0 for the others.
constexpr int32_t scalar_width(int type) {
  switch (type) {
    case T_IPC_FT_CHAR: return 1;
    case T_IPC_FT_INT2: return 2;
    case T_IPC_FT_INT4:
    case T_IPC_FT_REAL4: return 4;
    case T_IPC_FT_INT8:
    case T_IPC_FT_REAL8: return 8;
    case T_IPC_FT_REAL16: return 16;
    default: return 0;
  }
}

// ---- packing ---------------------------------------------------------------------------------

bool pack(T_IPC_BUF buf, T_IPC_MSG msg, T_IPC_CONN conn);

// Appends n bytes at the next position aligned from the packet's start; returns their offset.
int64_t place(T_IPC_BUF buf, int64_t start, int32_t alignment, const void *src, int64_t n) {
  if (!qs::ipc::buf_align(buf, start, alignment)) return -1;
  int64_t at = buf_append(buf, n, false);
  if (at >= 0 && n > 0) std::memcpy(buf_bytes(buf) + at, src, n);
  return at;
}

// A string array from its strings: count, padding and zeroed slots, then the strings.
int64_t place_str_array(T_IPC_BUF buf, int64_t start, T_STR *strings, int32_t n, int64_t *bytes) {
  if (!qs::ipc::buf_align(buf, start, 8)) return -1;
  int64_t at = buf_append(buf, 8 + 8 * static_cast<int64_t>(n), true);
  if (at < 0) return -1;
  Order::local().put32(buf_bytes(buf) + at, n);
  for (int32_t i = 0; i < n; ++i) {
    size_t len = std::strlen(strings[i]) + 1;
    int64_t s = buf_append(buf, static_cast<int64_t>(len), false);
    if (s < 0) return -1;
    std::memcpy(buf_bytes(buf) + s, strings[i], len);
  }
  *bytes = buf->size - at;
  return at;
}

// A nested message as a complete packet of its own at a multiple of 8.
int64_t place_msg(T_IPC_BUF buf, int64_t start, T_IPC_MSG nested, int64_t *bytes) {
  if (!qs::ipc::buf_align(buf, start, 8)) return -1;
  int64_t at = buf->size;
  if (!pack(buf, nested, nullptr)) return -1;
  *bytes = buf->size - at;
  return at;
}

int64_t place_msg_array(T_IPC_BUF buf, int64_t start, T_IPC_MSG *msgs, int32_t n, int64_t *bytes) {
  if (!qs::ipc::buf_align(buf, start, 8)) return -1;
  int64_t at = buf_append(buf, 8, true);
  if (at < 0) return -1;
  Order::local().put32(buf_bytes(buf) + at, n);
  for (int32_t i = 0; i < n; ++i) {
    int64_t ignored;
    if (place_msg(buf, start, msgs[i], &ignored) < 0) return -1;
  }
  *bytes = buf->size - at;
  return at;
}

// Places one field's value in the data area and writes its descriptor.
bool pack_field(T_IPC_BUF buf, int64_t start, int64_t desc, int64_t data_start, T_IPC_MSG msg,
                const T_IPC_MSG_FIELD_STRUCT &f) {
  const Order order = Order::local();
  T_UCHAR flags = f.flags;
  int64_t size = f.size;
  int64_t at = -1;
  const int32_t alignment = qs::ipc::field_alignment(f.type);
  if (flags & T_MSG_FIELD_INLINE) {
    unsigned char *d = buf_bytes(buf) + desc;
    std::memcpy(d + 8, f.value.inline_data, 8);
  } else {
    if (flags & T_MSG_FIELD_OFFSET) {
      at = place(buf, start, alignment, qs::ipc::msg_vdata(msg) + f.value.offset, size);
      if (at >= 0 && f.type == T_IPC_FT_STR_ARRAY && size >= 8) {
        // The slots may hold a reader's pointers: they travel as zeros.
        unsigned char *p = buf_bytes(buf) + at;
        int64_t n = Order::of(flags & T_MSG_FIELD_INT_BIG_ENDIAN ? T_INT_BIG_ENDIAN : T_INT_LITTLE_ENDIAN).i32(p);
        if (n >= 0 && 8 + 8 * n <= size) std::memset(p + 4, 0, 4 + 8 * n);
      }
    } else {
      switch (f.type) {
        case T_IPC_FT_STR_ARRAY:
          at = place_str_array(buf, start, f.value.str_ptr, f.size, &size);
          break;
        case T_IPC_FT_MSG: {
          auto nested = static_cast<T_IPC_MSG>(f.value.msg_ptr);
          if (!qs::ipc::msg_valid(nested)) return false;
          at = place_msg(buf, start, nested, &size);
          break;
        }
        case T_IPC_FT_MSG_ARRAY: {
          auto msgs = static_cast<T_IPC_MSG *>(f.value.msg_ptr);
          for (int32_t i = 0; i < f.size; ++i)
            if (!qs::ipc::msg_valid(msgs[i])) return false;
          at = place_msg_array(buf, start, msgs, f.size, &size);
          break;
        }
        default:
          at = place(buf, start, alignment, f.value.fragmented_value, size);
          break;
      }
      flags = static_cast<T_UCHAR>((flags & ~T_MSG_FIELD_FORM_MASK) | T_MSG_FIELD_OFFSET);
    }
    if (at < 0) return false;
    if (size > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, false);
    unsigned char *d = buf_bytes(buf) + desc;
    order.put32(d + 8, at - data_start);
    std::memset(d + 12, 0, 4);
  }
  unsigned char *d = buf_bytes(buf) + desc;
  d[0] = f.type;
  d[1] = flags;
  order.put16(d + 2, f.char_format);
  order.put32(d + 4, size);
  return true;
}

// Appends the message as one packet; on failure the buffer's size is put back.
bool pack(T_IPC_BUF buf, T_IPC_MSG msg, T_IPC_CONN conn) {
  const int64_t start = buf->size;
  auto undo = [&] {
    buf->size = static_cast<T_INT4>(start);
    return false;
  };
  if (buf_append(buf, kHeaderBytes, true) < 0) return undo();
  if (!TipcMsgSetPropsInternal(msg, buf, conn)) return undo();
  const int64_t ext = buf->size - start - kHeaderBytes;
  if (msg == qs::ipc::forwarded_msg() && qs::ipc::fields_packed(msg)) {
    // A received message forwarded unchanged: its fields are copied as they came.
    if (!qs::ipc::put_packed_fields(buf, msg)) return undo();
  } else {
    const int64_t descs = buf_append(buf, static_cast<int64_t>(kDescriptorBytes) * msg->num_fields, false);
    if (descs < 0) return undo();
    const int64_t data_start = buf->size;
    const T_IPC_MSG_FIELD fields = qs::ipc::msg_fields(msg);
    for (T_INT4 i = 0; i < msg->num_fields; ++i) {
      if (!pack_field(buf, start, descs + static_cast<int64_t>(kDescriptorBytes) * i, data_start, msg, fields[i])) {
        return undo();
      }
    }
  }
  if (!qs::ipc::buf_align(buf, start, 8)) return undo();
  const int64_t total = buf->size - start;
  unsigned char *h = buf_bytes(buf) + start;
  const Order o = Order::local();
  o.put32(h + qs::ipc::kHdrSize, total);
  o.put32(h + qs::ipc::kHdrFingerprint, T_MSG_FINGERPRINT);
  o.put16(h + qs::ipc::kHdrProtocol, msg->protocol_version);
  o.put16(h + qs::ipc::kHdrReserved, msg->reserved);
  o.put32(h + qs::ipc::kHdrType, msg->type);
  o.put32(h + qs::ipc::kHdrNumFields, msg->num_fields);
  o.put32(h + qs::ipc::kHdrSeqNum, msg->seq_num);
  o.put32(h + qs::ipc::kHdrServerSeqNum, msg->server_seq_num);
  o.put16(h + qs::ipc::kHdrPriority, msg->priority);
  h[qs::ipc::kHdrDeliveryMode] = static_cast<unsigned char>(msg->delivery_mode);
  h[qs::ipc::kHdrResendMode] = static_cast<unsigned char>(msg->resend_mode);
  o.put32(h + qs::ipc::kHdrUserProp, msg->user_prop);
  o.put32(h + qs::ipc::kHdrExtSize, ext);
  return true;
}

// ---- unpacking -------------------------------------------------------------------------------

// Bytes of the string at p including its terminator, or -1 when none ends within n bytes.
inline int64_t text_length(const unsigned char *p, int64_t n, bool wide) {
  if (!wide) {
    const void *nul = n > 0 ? std::memchr(p, 0, static_cast<size_t>(n)) : nullptr;
    return nul == nullptr ? -1 : static_cast<const unsigned char *>(nul) - p + 1;
  }
  for (int64_t i = 0; i + 1 < n; i += 2)
    if (p[i] == 0 && p[i + 1] == 0) return i + 2;
  return -1;
}

// Whether a character format is 16-bit Unicode (its strings end in a zero unit).  The answer
// for the format asked last is kept: packets carry one or two formats.
constinit std::atomic<int32_t> g_last_char_format{-1};  // (format << 1) | wide, -1 before the first

[[gnu::noinline]] bool wide_format_find(T_INT2 char_format) {
  qs::ErrStateGuard keep;
  T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(char_format);
  const bool wide = info != nullptr && info->kind == 1 && info->max_width == 2;
  g_last_char_format.store(static_cast<int32_t>(static_cast<uint16_t>(char_format)) << 1 | (wide ? 1 : 0),
                           std::memory_order_relaxed);
  return wide;
}

inline bool wide_format(T_INT2 char_format) {
  const int32_t seen = g_last_char_format.load(std::memory_order_relaxed);
  if (seen >= 0 && static_cast<T_INT2>(seen >> 1) == char_format) return (seen & 1) != 0;
  return wide_format_find(char_format);
}

bool corrupt() { return qs::fail(T_ERR_MSG_CORRUPT, false); }

// What the check of a descriptor needs of its type byte, for each of the 256 values: whether it
// names a field type, the bytes of a fixed-size value (0 for the others), the alignment of its
// data less one, and whether its value needs more than its bounds checked (strings, string
// arrays, messages).
struct FieldTypeFacts {
  bool known;
  int8_t width;
  int8_t align_mask;
  bool plain;
};
constexpr std::array<FieldTypeFacts, 256> kFieldTypeFacts = [] {
  std::array<FieldTypeFacts, 256> t{};
  for (int type = T_IPC_FT_CHAR; type <= T_IPC_FT_MSG_ARRAY; ++type) {
    const bool deep = type == T_IPC_FT_STR || type == T_IPC_FT_STR_ARRAY || type == T_IPC_FT_MSG ||
                      type == T_IPC_FT_MSG_ARRAY;
    t[type] = FieldTypeFacts{true, static_cast<int8_t>(scalar_width(type)),
                             static_cast<int8_t>(qs::ipc::field_alignment(type) - 1), !deep};
  }
  return t;
}();

// One field descriptor of a packet and its value in the data area.
bool field_sound(const unsigned char *d, const unsigned char *data, int64_t data_size, Order order, int depth) {
  const int type = d[0];
  const int flags = d[1];
  const FieldTypeFacts &facts = kFieldTypeFacts[type];
  const int64_t size = order.i32(d + 4);
  if (!facts.known || size < 0) return corrupt();
  if (facts.width != 0 && size != facts.width) return corrupt();
  const int form = flags & T_MSG_FIELD_FORM_MASK;
  if (form == T_MSG_FIELD_INLINE) {
    if (size > 8 || type == T_IPC_FT_MSG || type == T_IPC_FT_MSG_ARRAY) return corrupt();
    if (type == T_IPC_FT_STR && text_length(d + 8, size, wide_format(order.i16(d + 2))) < 0) return corrupt();
    return true;
  }
  if (form != T_MSG_FIELD_OFFSET) return corrupt();
  const int64_t offset = order.i32(d + 8);
  if (offset < 0 || offset + size > data_size || (offset & facts.align_mask) != 0) return corrupt();
  if (facts.plain) return true;
  const unsigned char *p = data + offset;
  // The field's own data is in the integer format its flags record.
  const Order data_order{(flags & T_MSG_FIELD_INT_BIG_ENDIAN) != 0};
  switch (type) {
    case T_IPC_FT_STR:
      return text_length(p, size, wide_format(order.i16(d + 2))) >= 0 || corrupt();
    case T_IPC_FT_STR_ARRAY: {
      if (size < 8) return corrupt();
      const int64_t n = data_order.i32(p);
      if (n < 0 || 8 + 8 * n > size) return corrupt();
      int64_t at = 8 + 8 * n;
      for (int64_t i = 0; i < n; ++i) {
        int64_t len = text_length(p + at, size - at, false);
        if (len < 0) return corrupt();
        at += len;
      }
      return true;
    }
    case T_IPC_FT_MSG:
      if (depth + 1 > qs::ipc::kMaxNesting || size < kHeaderBytes) return corrupt();
      return (qs::ipc::packet_sound(p, size, data_order, depth + 1) && data_order.i32(p) == size) || corrupt();
    case T_IPC_FT_MSG_ARRAY: {
      if (depth + 1 > qs::ipc::kMaxNesting || size < 8) return corrupt();
      const int64_t n = data_order.i32(p);
      if (n < 0 || n > (size - 8) / kHeaderBytes) return corrupt();
      int64_t at = 8;
      for (int64_t i = 0; i < n; ++i) {
        at = round_up(at, 8);
        if (!qs::ipc::packet_sound(p + at, size - at, data_order, depth + 1)) return false;
        at += data_order.i32(p + at);
      }
      return true;
    }
    default:
      return true;
  }
}

// The header of the packet at p, checked against the n bytes there: its size, extension size
// and field count.
inline bool header_sound(const unsigned char *p, int64_t n, Order order, int64_t *size, int64_t *ext, int64_t *fields) {
  if (n < kHeaderBytes) return corrupt();
  *size = order.i32(p + qs::ipc::kHdrSize);
  *ext = order.i32(p + qs::ipc::kHdrExtSize);
  *fields = order.i32(p + qs::ipc::kHdrNumFields);
  if (*size < kHeaderBytes || *size % 8 != 0 || *size > n) return corrupt();
  if (order.u32(p + qs::ipc::kHdrFingerprint) != T_MSG_FINGERPRINT) return corrupt();
  if (*ext < 0 || *ext % 8 != 0 || *fields < 0 || kHeaderBytes + *ext + kDescriptorBytes * *fields > *size) {
    return corrupt();
  }
  return true;
}

// The extensions, descriptors and data of a packet whose header was checked.
inline bool body_sound(const unsigned char *p, int64_t size, int64_t ext, int64_t nfields, Order order, int depth) {
  if (!qs::ipc::ext_area_sound(p + kHeaderBytes, ext, order)) return false;
  const unsigned char *descs = p + kHeaderBytes + ext;
  const unsigned char *data = descs + kDescriptorBytes * nfields;
  const int64_t data_size = size - (data - p);
  for (int64_t i = 0; i < nfields; ++i) {
    if (!field_sound(descs + kDescriptorBytes * i, data, data_size, order, depth)) return false;
  }
  return true;
}

// Reads the packet at the buffer's cursor into a new message (see TipcBufMsgNext).
T_IPC_MSG unpack(T_IPC_BUF buf, bool in_place, T_IPC_CONN conn, bool own) {
  const int64_t at = round_up(buf->current, 8);
  if (buf->size - at < kHeaderBytes) return qs::fail<T_IPC_MSG>(T_ERR_VAL_TOO_SMALL, nullptr);
  const unsigned char *p = buf_bytes(buf) + at;
  const Order o = Order::local();
  const int64_t declared = o.i32(p + qs::ipc::kHdrSize);
  buf->current = static_cast<T_INT4>(at + kHeaderBytes);
  if (declared >= kHeaderBytes && declared % 8 == 0 && buf->size - at < declared) {
    return qs::fail<T_IPC_MSG>(T_ERR_VAL_TOO_SMALL, nullptr);
  }
  int64_t size, ext, nfields;
  if (!header_sound(p, buf->size - at, o, &size, &ext, &nfields)) return nullptr;
  if (!body_sound(p, size, ext, nfields, o, 0)) return nullptr;
  const unsigned char *descs = p + kHeaderBytes + ext;
  const int64_t data_size = size - kHeaderBytes - ext - kDescriptorBytes * nfields;
  if (in_place && reinterpret_cast<uintptr_t>(descs) % 8 != 0) return qs::fail<T_IPC_MSG>(T_ERR_VAL_INVALID, nullptr);

  T_IPC_MSG msg = TipcMsgAllocInternal(o.i32(p + qs::ipc::kHdrType), static_cast<T_INT4>(kDescriptorBytes * nfields),
                                       static_cast<T_INT4>(data_size), static_cast<T_INT4>(ext));
  msg->protocol_version = o.i16(p + qs::ipc::kHdrProtocol);
  msg->reserved = o.i16(p + qs::ipc::kHdrReserved);
  msg->num_fields = static_cast<T_INT4>(nfields);
  msg->seq_num = o.i32(p + qs::ipc::kHdrSeqNum);
  msg->server_seq_num = o.i32(p + qs::ipc::kHdrServerSeqNum);
  msg->priority = o.i16(p + qs::ipc::kHdrPriority);
  msg->delivery_mode = static_cast<int8_t>(p[qs::ipc::kHdrDeliveryMode]);
  msg->resend_mode = static_cast<int8_t>(p[qs::ipc::kHdrResendMode]);
  msg->user_prop = o.i32(p + qs::ipc::kHdrUserProp);
  if (!qs::ipc::get_props(msg, buf, ext, conn, own)) {
    T_ERR_STATE err;
    TutErrNumSave(&err);
    msg->num_fields = 0;
    TipcMsgDestroy(msg);
    TutErrNumRestore(&err);
    return nullptr;
  }
  // The cursor stands after the extensions; the descriptors and the data follow.
  const int64_t desc_bytes = kDescriptorBytes * nfields;
  if (in_place) {
    // The descriptors are read where they lie: in this process's byte order a packet
    // descriptor has the layout of T_IPC_MSG_FIELD_STRUCT.
    qs::ipc::msg_view_bytes(msg,
                            T_IPC_BUF_STRUCT{const_cast<unsigned char *>(descs), 0, static_cast<T_INT4>(desc_bytes),
                                             static_cast<T_INT4>(desc_bytes), 1},
                            T_IPC_BUF_STRUCT{const_cast<unsigned char *>(descs) + desc_bytes, 0,
                                             static_cast<T_INT4>(data_size), static_cast<T_INT4>(data_size), 1});
    msg->read_only = 1;
  } else {
    // A descriptor in this process's byte order is the field record (see below); an offset
    // takes the first 4 of the value's 8 bytes, the rest of them are zero.
    T_IPC_MSG_FIELD f = qs::ipc::msg_fields(msg);
    const unsigned char *d = descs;
    for (int64_t i = 0; i < nfields; ++i, ++f, d += kDescriptorBytes) {
      std::memcpy(f, d, sizeof(*f));
      if (!(f->flags & T_MSG_FIELD_INLINE)) {
        std::memset(reinterpret_cast<unsigned char *>(&f->value) + sizeof(T_INT4), 0, sizeof(f->value) - sizeof(T_INT4));
      }
    }
    msg->field_data_buf.size = static_cast<T_INT4>(desc_bytes);
    if (data_size > 0) std::memcpy(msg->variable_data_buf.data, descs + desc_bytes, data_size);
    msg->variable_data_buf.size = static_cast<T_INT4>(data_size);
  }
  buf->current = static_cast<T_INT4>(at + size);
  return msg;
}

static_assert(sizeof(T_IPC_MSG_FIELD_STRUCT) == 16 && offsetof(T_IPC_MSG_FIELD_STRUCT, flags) == 1 &&
                  offsetof(T_IPC_MSG_FIELD_STRUCT, char_format) == 2 && offsetof(T_IPC_MSG_FIELD_STRUCT, size) == 4 &&
                  offsetof(T_IPC_MSG_FIELD_STRUCT, value) == 8,
              "a packet descriptor in this process's byte order is a T_IPC_MSG_FIELD_STRUCT");

// ---- converting a foreign packet -------------------------------------------------------------

void reverse(unsigned char *p, int width) {
  switch (width) {
    case 2: TutSwapTwoBytes(p); break;
    case 4: TutSwapFourBytes(p); break;
    case 8: TutSwapEightBytes(p); break;
    default: break;
  }
}

// Converts n reals of `width` bytes at p; only reverses them when the real formats match.
bool convert_reals(unsigned char *p, int64_t n, int width, T_INT4 from_int, T_INT4 from_real, T_INT4 to_int,
                   T_INT4 to_real) {
  qs::ipc::RealSwap swap = qs::ipc::real_swap(width, from_real, to_real);
  for (int64_t i = 0; i < n; ++i, p += width) {
    if (swap != nullptr) {
      if (!swap(p, from_int, to_int)) return false;
    } else if (from_int != to_int) {
      reverse(p, width);
    }
  }
  return true;
}

// Converts the extension records of a checked area in place.  Lengths and counts are read
// before they are reversed.
bool convert_ext(unsigned char *area, int64_t len, int64_t header_offset, T_INT4 from_int, T_INT4 from_real,
                 T_INT2 from_char, T_INT4 to_int, T_INT4 to_real, T_INT2 to_char) {
  const Order from = Order::of(from_int);
  const bool swap_ints = from_int != to_int;
  T_CHAR_FORMAT_DRIVER map = nullptr;
  if (from_char != to_char) {
    qs::ErrStateGuard keep;
    map = TutCharFormatDriverLookup(from_char, to_char);
  }
  for (int64_t at = 0; at < len;) {
    unsigned char *r = area + at;
    const int64_t units = static_cast<uint16_t>(from.i16(r + qs::ipc::kExtLength));
    const int type = r[qs::ipc::kExtType];
    const int64_t count = from.i32(r + qs::ipc::kExtValue);
    switch (type) {
      case T_IPC_FT_STR:
        if (map != nullptr) TutSwapStr(reinterpret_cast<T_STR>(r + 4), map);
        break;
      case T_IPC_FT_STR_ARRAY:
        if (map != nullptr) {
          auto *s = reinterpret_cast<char *>(r + 8 + 8 * count);
          for (int64_t i = 0; i < count; ++i) {
            TutSwapStr(s, map);
            s += std::strlen(s) + 1;
          }
        }
        if (swap_ints) reverse(r + 4, 4);
        break;
      case T_IPC_FT_BINARY:
        // The byte count is a number like any other; the bytes themselves stay.
        if (swap_ints) reverse(r + 4, 4);
        break;
      case T_IPC_FT_INT2:
        if (swap_ints) reverse(r + 4, 2);
        break;
      case T_IPC_FT_INT4:
        if (swap_ints) reverse(r + 4, 4);
        break;
      case T_IPC_FT_INT8:
        // The number 1 before the value is turned as well, so that the whole record is local.
        if (swap_ints) {
          reverse(r + 4, 4);
          reverse(r + 8, 8);
        }
        break;
      case T_IPC_FT_INT2_ARRAY:
      case T_IPC_FT_INT4_ARRAY:
      case T_IPC_FT_INT8_ARRAY: {
        const int width = type == T_IPC_FT_INT2_ARRAY ? 2 : type == T_IPC_FT_INT4_ARRAY ? 4 : 8;
        if (swap_ints) {
          reverse(r + 4, 4);
          for (int64_t i = 0; i < count; ++i) reverse(r + 8 + width * i, width);
        }
        break;
      }
      case T_IPC_FT_REAL4:
        if (!convert_reals(r + 4, 1, 4, from_int, from_real, to_int, to_real)) return false;
        break;
      case T_IPC_FT_REAL8:
        if (swap_ints) reverse(r + 4, 4);
        if (!convert_reals(r + 8, 1, 8, from_int, from_real, to_int, to_real)) return false;
        break;
      case T_IPC_FT_REAL4_ARRAY:
      case T_IPC_FT_REAL8_ARRAY: {
        const int width = type == T_IPC_FT_REAL4_ARRAY ? 4 : 8;
        if (swap_ints) reverse(r + 4, 4);
        if (!convert_reals(r + 8, count, width, from_int, from_real, to_int, to_real)) return false;
        break;
      }
      default:
        TutWarning("TipcBufPacketSwap: Unknown header extension type, %d at offset %ld from begining of wire header.\n",
                   type, static_cast<long>(header_offset + at));
        return qs::fail(T_ERR_MSG_CORRUPT, false);
    }
    if (swap_ints) reverse(r + qs::ipc::kExtLength, 2);
    at += units * 8;
  }
  return true;
}

// The record types that a foreign packet's extensions may hold (char has no conversion).
bool ext_types_convertible(const unsigned char *area, int64_t len, Order from, int64_t header_offset) {
  for (int64_t at = 0; at < len;) {
    const unsigned char *r = area + at;
    const int type = r[qs::ipc::kExtType];
    if (type < T_IPC_FT_BINARY || type > T_IPC_FT_REAL8_ARRAY) {
      TutWarning("TipcBufPacketSwap: Unknown header extension type, %d at offset %ld from begining of wire header.\n",
                 type, static_cast<long>(header_offset + at));
      return qs::fail(T_ERR_MSG_CORRUPT, false);
    }
    at += static_cast<int64_t>(static_cast<uint16_t>(from.i16(r + qs::ipc::kExtLength))) * 8;
  }
  return true;
}

}  // namespace

namespace qs::ipc {

bool text_ends_within(const unsigned char *p, int64_t n, T_INT2 char_format) {
  return text_length(p, n, wide_format(char_format)) >= 0;
}

T_IPC_MSG unpack_received(T_IPC_BUF buf, T_IPC_CONN conn) { return unpack(buf, false, conn, false); }

FrameView frame_view_moved(const FrameView &view, const unsigned char *packet) {
  // Differences of addresses as integers: the bytes the view was made of may be gone.
  const auto shift = static_cast<std::ptrdiff_t>(reinterpret_cast<uintptr_t>(packet) -
                                                 reinterpret_cast<uintptr_t>(view.packet));
  auto move = [shift](const char *s) {
    return s == nullptr ? nullptr : reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(s) + shift);
  };
  FrameView moved = view;
  moved.packet = packet;
  moved.sender = move(view.sender);
  moved.sender_server = move(view.sender_server);
  moved.dest = move(view.dest);
  moved.app = move(view.app);
  moved.dest_servers = view.dest_servers.moved(shift);
  return moved;
}

bool frame_view(const unsigned char *p, int64_t n, FrameView *view) {
  const Order o = Order::local();
  int64_t size, ext, nfields;
  if (!header_sound(p, n, o, &size, &ext, &nfields)) return false;
  // body_sound's checks, each record and each descriptor looked at once for the check and for
  // the view.
  if (!ext_view(p + kHeaderBytes, ext, view)) return false;
  const unsigned char *descs = p + kHeaderBytes + ext;
  const int64_t desc_bytes = kDescriptorBytes * nfields;
  const unsigned char *data = descs + desc_bytes;
  const int64_t data_size = size - kHeaderBytes - ext - desc_bytes;
  PackedFields packed(data, data_size);
  bool is_packed = true;
  for (int64_t i = 0; i < nfields; ++i) {
    const unsigned char *d = descs + kDescriptorBytes * i;
    if (!field_sound(d, data, data_size, o, 0)) return false;
    if (is_packed) is_packed = packed.next(d);
  }
  view->fields_packed = is_packed && packed.end();
  view->packet = p;
  view->size = static_cast<int32_t>(size);
  view->ext_size = static_cast<int32_t>(ext);
  view->num_fields = static_cast<int32_t>(nfields);
  view->type = o.i32(p + kHdrType);
  view->protocol_version = o.i16(p + kHdrProtocol);
  view->delivery_mode = static_cast<int8_t>(p[kHdrDeliveryMode]);
  view->priority = o.i16(p + kHdrPriority);
  view->server_seq_num = o.i32(p + kHdrServerSeqNum);
  return true;
}

T_IPC_MSG unpack_nested(T_IPC_MSG outer, T_INT4 offset, T_INT4 int_format, T_INT4 real_format, T_INT2 char_format,
                        T_INT4 *end) {
  // A view of the outer message's data, so that its own cursor stays where it is.
  T_IPC_BUF_STRUCT view{outer->variable_data_buf.data, offset, outer->variable_data_buf.size,
                        outer->variable_data_buf.size, 1};
  if (!TipcBufPacketSwap(&view, int_format, real_format, char_format)) return nullptr;
  // A copy rather than a view: the outer message's data may move when it grows later.
  T_IPC_MSG nested = unpack(&view, false, nullptr, false);
  if (nested == nullptr) return nullptr;
  nested->read_only = 1;
  *end = view.current;
  return nested;
}

bool packet_sound(const unsigned char *p, int64_t n, Order order, int depth) {
  int64_t size, ext, nfields;
  return header_sound(p, n, order, &size, &ext, &nfields) && body_sound(p, size, ext, nfields, order, depth);
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcBufMsgInsertRecursive(T_IPC_BUF buf, T_IPC_MSG msg, T_IPC_CONN conn, T_PTR *packet_return,
                                 T_INT4 *packet_size_return) {
  if (buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  const int64_t start = buf->size;
  if (!pack(buf, msg, conn)) return T_FALSE;
  if (packet_return != nullptr) *packet_return = buf_bytes(buf) + start;
  if (packet_size_return != nullptr) *packet_size_return = static_cast<T_INT4>(buf->size - start);
  return T_TRUE;
}

T_BOOL TipcBufMsgInsert(T_IPC_BUF buf, T_IPC_MSG msg, T_IPC_CONN conn) {
  return TipcBufMsgInsertRecursive(buf, msg, conn, nullptr, nullptr);
}

T_IPC_MSG TipcBufMsgNext(T_IPC_BUF buf, T_BOOL in_place, T_IPC_CONN conn, T_BOOL own) {
  if (buf == nullptr) return qs::fail<T_IPC_MSG>(T_ERR_NULL_PTR, nullptr);
  if ((in_place != T_FALSE && in_place != T_TRUE) || (own != T_FALSE && own != T_TRUE)) {
    return qs::fail<T_IPC_MSG>(T_ERR_VAL_INVALID, nullptr);
  }
  return unpack(buf, in_place == T_TRUE, conn, own == T_TRUE);
}

T_BOOL TipcBufPacketToMsg(T_IPC_BUF buf, T_IPC_MSG *msg_return, T_BOOL in_place, T_IPC_CONN conn, T_BOOL own) {
  if (msg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = TipcBufMsgNext(buf, in_place, conn, own);
  if (msg == nullptr) return T_FALSE;
  *msg_return = msg;
  return T_TRUE;
}

T_BOOL TipcBufPacketSwap(T_IPC_BUF buf, T_INT4 int_format, T_INT4 real_format, T_INT2 char_format) {
  if (buf == nullptr || buf->data == nullptr || buf->size <= 0) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const T_INT4 local_int = TutGetIntFormat();
  const T_INT4 local_real = TutGetRealFormat();
  const T_INT2 local_char = TutGetCharFormatSystemDefault();
  if (int_format == local_int && real_format == local_real && char_format == local_char) return T_TRUE;
  const int64_t at = round_up(buf->current, 8);
  if (buf->size - at < kHeaderBytes) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  unsigned char *p = buf_bytes(buf) + at;
  const Order from = Order::of(int_format);
  const int64_t declared = from.i32(p + qs::ipc::kHdrSize);
  if (declared >= kHeaderBytes && declared % 8 == 0 && buf->size - at < declared) {
    return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  }
  // Everything is checked in the writer's formats before the first byte changes.
  int64_t size, ext, nfields;
  if (!header_sound(p, buf->size - at, from, &size, &ext, &nfields)) return T_FALSE;
  unsigned char *area = p + kHeaderBytes;
  if (!qs::ipc::ext_area_sound(area, ext, from) || !ext_types_convertible(area, ext, from, kHeaderBytes)) {
    return T_FALSE;
  }
  if (!convert_ext(area, ext, kHeaderBytes, int_format, real_format, char_format, local_int, local_real, local_char)) {
    return T_FALSE;
  }
  if (int_format != local_int) {
    TipcWireSwapFields(p);
    unsigned char *d = area + ext;
    for (int64_t i = 0; i < nfields; ++i, d += kDescriptorBytes) {
      reverse(d + 2, 2);
      reverse(d + 4, 4);
      if ((d[1] & T_MSG_FIELD_FORM_MASK) == T_MSG_FIELD_OFFSET) reverse(d + 8, 4);
    }
  }
  return T_TRUE;
}

T_PTR TipcWireSwapFields(T_PTR header) {
  if (header == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  auto *h = static_cast<unsigned char *>(header);
  for (int off : {qs::ipc::kHdrSize, qs::ipc::kHdrFingerprint, qs::ipc::kHdrType, qs::ipc::kHdrNumFields,
                  qs::ipc::kHdrSeqNum, qs::ipc::kHdrServerSeqNum, qs::ipc::kHdrUserProp, qs::ipc::kHdrExtSize}) {
    reverse(h + off, 4);
  }
  for (int off : {qs::ipc::kHdrProtocol, qs::ipc::kHdrReserved, qs::ipc::kHdrPriority}) reverse(h + off, 2);
  return header;
}

T_BOOL TipcMsgGetPacketSize(T_IPC_MSG msg, T_INT4 *size_return) {
  if (size_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_BUF buf = TipcBufCreate(0);
  T_INT4 size = 0;
  T_BOOL ok = TipcBufMsgInsertRecursive(buf, msg, nullptr, nullptr, &size);
  {
    qs::ErrStateGuard keep;
    TipcBufDestroy(buf);
  }
  if (ok) *size_return = size;
  return ok;
}

T_BOOL TipcMsgToPacket(T_IPC_MSG msg, T_PTR memory, T_INT4 bytes) {
  T_IPC_BUF buf = TipcBufCreateStatic(memory, bytes);
  if (buf == nullptr) return T_FALSE;
  T_BOOL ok = TipcBufMsgInsert(buf, msg, nullptr);
  qs::ErrStateGuard keep;
  TipcBufDestroy(buf);
  return ok;
}

T_BOOL TipcPacketToMsg(T_PTR packet, T_IPC_MSG *msg_return) {
  if (packet == nullptr || msg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const T_INT4 size = Order::local().i32(packet);
  if (size <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  // Nothing beyond the size the packet states may be read, not even a whole header.
  if (size < kHeaderBytes || size % 8 != 0) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  T_IPC_BUF buf = TipcBufCreateStatic(packet, size);
  buf->size = size;
  T_BOOL ok = TipcBufPacketToMsg(buf, msg_return, T_FALSE, nullptr, T_FALSE);
  qs::ErrStateGuard keep;
  TipcBufDestroy(buf);
  return ok;
}

}  // extern "C"
