// Private helpers of the wire packet, the header extensions, the connection record and the
// message files.  Not a public header.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "conn_record.h"
#include "internal.h"

namespace qs::ipc {

// Peers of this protocol version or later read the numbered list of destination clients; older
// peers get every subject name of the header in the compressed form.
constexpr T_INT2 kProtocolWithClientNumbers = 69;

// ---- buffers -----------------------------------------------------------------------------------

// Grows the buffer by doubling until `need` bytes fit; false with error 7 for a static buffer,
// 5 when the buffer would outgrow an int4.
bool buf_grow_to(T_IPC_BUF buf, int64_t need);
// Makes room for `bytes` more bytes at the buffer's size.
inline bool buf_reserve(T_IPC_BUF buf, int64_t bytes) {
  const int64_t need = static_cast<int64_t>(buf->size) + bytes;
  return need <= buf->max || buf_grow_to(buf, need);
}
// Reserves `bytes` at the size (zeroed when `zero`) and returns their offset, or -1.
inline int64_t buf_append(T_IPC_BUF buf, int64_t bytes, bool zero) {
  if (!buf_reserve(buf, bytes)) return -1;
  const int64_t at = buf->size;
  if (zero && bytes > 0) std::memset(static_cast<unsigned char *>(buf->data) + at, 0, bytes);
  buf->size = static_cast<T_INT4>(at + bytes);
  return at;
}
// Zero-fills from the size up to the next multiple of `alignment` counted from offset `base`.
inline bool buf_align(T_IPC_BUF buf, int64_t base, int64_t alignment) {
  const int64_t used = buf->size - base;
  const int64_t pad = ((used + alignment - 1) & ~(alignment - 1)) - used;
  return pad == 0 || buf_append(buf, pad, true) >= 0;
}
inline unsigned char *buf_bytes(T_IPC_BUF buf) { return static_cast<unsigned char *>(buf->data); }

inline int64_t round_up(int64_t n, int64_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }

// ---- byte order --------------------------------------------------------------------------------

// Numbers in a byte layout written in one integer format: loaded and stored at explicit
// offsets, byte-reversed when the layout's order is not this host's.
constexpr bool kLocalBigEndian = std::endian::native == std::endian::big;

struct Order {
  bool big;
  static constexpr Order of(T_INT4 int_format) { return Order{int_format == T_INT_BIG_ENDIAN}; }
  static constexpr Order local() { return Order{kLocalBigEndian}; }
  uint16_t u16(const void *p) const {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return big == kLocalBigEndian ? v : __builtin_bswap16(v);
  }
  uint32_t u32(const void *p) const {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return big == kLocalBigEndian ? v : __builtin_bswap32(v);
  }
  int16_t i16(const void *p) const { return static_cast<int16_t>(u16(p)); }
  int32_t i32(const void *p) const { return static_cast<int32_t>(u32(p)); }
  void put16(void *p, int32_t v) const {
    auto x = static_cast<uint16_t>(v);
    if (big != kLocalBigEndian) x = __builtin_bswap16(x);
    std::memcpy(p, &x, sizeof(x));
  }
  void put32(void *p, int64_t v) const {
    auto x = static_cast<uint32_t>(v);
    if (big != kLocalBigEndian) x = __builtin_bswap32(x);
    std::memcpy(p, &x, sizeof(x));
  }
};

// The names of a delivery or load-balancing mode held in an integer (as received), or false
// for a value without a name; the value becomes an enumeration only once it is known to be one.
inline bool delivery_mode_name(T_INT4 mode, T_STR *name) {
  return mode >= T_IPC_DELIVERY_BEST_EFFORT && mode <= T_IPC_DELIVERY_ALL &&
         TipcDeliveryModeToStr(static_cast<T_IPC_DELIVERY_MODE>(mode), name);
}
inline bool lb_mode_name(T_INT4 mode, T_STR *name) {
  return mode >= T_IPC_LB_NONE && mode <= T_IPC_LB_SORTED && TipcLbModeToStr(static_cast<T_IPC_LB_MODE>(mode), name);
}

// ---- the wire packet ---------------------------------------------------------------------------

constexpr int32_t kHeaderBytes = 40;
constexpr int32_t kDescriptorBytes = 16;
// Header offsets.
constexpr int kHdrSize = 0, kHdrFingerprint = 4, kHdrProtocol = 8, kHdrReserved = 10, kHdrType = 12,
              kHdrNumFields = 16, kHdrSeqNum = 20, kHdrServerSeqNum = 24, kHdrPriority = 28,
              kHdrDeliveryMode = 30, kHdrResendMode = 31, kHdrUserProp = 32, kHdrExtSize = 36;
// Nested messages in a packet go at most this deep; deeper packets are refused as corrupt.
constexpr int kMaxNesting = 32;

// Whether a string of a character format ends inside the n bytes at p (a zero unit of two
// bytes for 16-bit Unicode, else a NUL byte).
bool text_ends_within(const unsigned char *p, int64_t n, T_INT2 char_format);

// Whether the n bytes at p hold one complete packet written in the byte order `order` (its
// size word at most n), checked down to its nested packets; false with error 505.
bool packet_sound(const unsigned char *p, int64_t n, Order order, int depth);

// ---- header extensions ---------------------------------------------------------------------------

// Extension-record offsets and helpers.
constexpr int kExtLength = 0, kExtType = 2, kExtKey = 3, kExtValue = 4, kExtData = 8;
// Whether the len bytes at p are a sequence of sound records (each at least one unit, within
// the area, of a type 1 to 14, with counts and strings inside the record), lengths and counts
// read in `order`; false with error 505.
bool ext_area_sound(const unsigned char *p, int64_t len, Order order);
// Consumes the size bytes of checked records at the buffer's cursor into the message (see
// TipcMsgGetPropsInternal).
bool get_props(T_IPC_MSG msg, T_IPC_BUF buf, int64_t size, T_IPC_CONN conn, bool own);
// Checks the extension area of len bytes at p as ext_area_sound does (false with error 505 where
// it refuses) and, in the same pass, reads its four header strings, destination-server list and
// load-balancing mode into the view and whether it is plain (see FrameView::plain_header).
struct FrameView;
bool ext_view(const unsigned char *p, int64_t len, FrameView *view);

// ---- binary message files ------------------------------------------------------------------------

// The 16-byte header of a binary message file (0xCACACACA, version 2, this host's integer and
// real formats, zeros), in this host's byte order.
constexpr size_t kMsgFileHeaderBytes = 16;
void msg_file_header(unsigned char *h);
// The bytes of a binary message file holding the one message (the header, then the message as
// TipcMsgFileWrite writes it), for a caller that writes the file in one piece; false when the
// message cannot be packed.
bool msg_file_bytes(T_IPC_MSG msg, std::string *out);
// 0 when the header is one this host reads, else the error: 15 another magic number, 14 another
// version or other formats.
T_INT4 msg_file_header_error(const unsigned char *h);
// A binary message file on a stream the caller opened itself (a private file it checked): mode
// 2 writes the header, 0 reads and checks it, 3 checks it and goes to the end.  The message file
// does not close the stream; the caller closes it after TipcMsgFileDestroy.  NULL with the error
// number (14 or 15 for another header, 1 for a failed read or write).
T_IPC_MSG_FILE msg_file_on_private_stream(FILE *file, T_IPC_MSG_FILE_CREATE_MODE mode);


}  // namespace qs::ipc

