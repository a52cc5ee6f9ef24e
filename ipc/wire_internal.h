// Private helpers of the wire packet, the header extensions, the connection record and the
// message files.  Not a public header.
#pragma once

#include <cstdint>
#include <cstring>

#include "conn_record.h"
#include "internal.h"

namespace qs::ipc {

// ---- buffers -----------------------------------------------------------------------------------

// Makes room for `bytes` more bytes at the buffer's size, doubling its capacity; false with
// error 7 when a static buffer would have to grow, 5 when the buffer would outgrow an int4.
bool buf_reserve(T_IPC_BUF buf, int64_t bytes);
// Reserves `bytes` at the size (zeroed when `zero`) and returns their offset, or -1.
int64_t buf_append(T_IPC_BUF buf, int64_t bytes, bool zero);
// Zero-fills from the size up to the next multiple of `alignment` counted from offset `base`.
bool buf_align(T_IPC_BUF buf, int64_t base, int64_t alignment);
inline unsigned char *buf_bytes(T_IPC_BUF buf) { return static_cast<unsigned char *>(buf->data); }

inline int64_t round_up(int64_t n, int64_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }

// ---- byte order --------------------------------------------------------------------------------

// Numbers in a byte layout written in one integer format.
struct Order {
  bool big;
  static Order of(T_INT4 int_format) { return Order{int_format == T_INT_BIG_ENDIAN}; }
  static Order local() { return of(TutGetIntFormat()); }
  int16_t i16(const void *p) const { return static_cast<int16_t>(qs::load_uint<uint16_t>(p, big)); }
  int32_t i32(const void *p) const { return static_cast<int32_t>(qs::load_uint<uint32_t>(p, big)); }
  uint32_t u32(const void *p) const { return qs::load_uint<uint32_t>(p, big); }
  void put16(void *p, int32_t v) const { qs::store_uint<uint16_t>(p, static_cast<uint16_t>(v), big); }
  void put32(void *p, int64_t v) const { qs::store_uint<uint32_t>(p, static_cast<uint32_t>(v), big); }
};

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


}  // namespace qs::ipc

