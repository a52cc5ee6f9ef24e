// Growable byte buffers.
#include <cstdint>
#include <cstring>

#include "wire_internal.h"

namespace {

// The offset of a position inside the buffer's bytes, or -1 when it lies outside 0 to size.
int64_t offset_of(T_IPC_BUF buf, T_PTR position) {
  // Compared as integers, because ordering pointers into different objects is unspecified and
  // position may point anywhere. With size 10, data + 10 gives 10, the end being a valid position,
  // and data + 11 gives -1.
  auto p = reinterpret_cast<uintptr_t>(position);
  auto d = reinterpret_cast<uintptr_t>(buf->data);
  if (p < d || p - d > static_cast<uintptr_t>(buf->size)) return -1;
  return static_cast<int64_t>(p - d);
}

// A power of two has a single bit set: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass the bit test,
// hence n > 0.
bool power_of_two(T_INT4 n) { return n > 0 && (n & (n - 1)) == 0; }

// Checks a range start..end of a buffer (end -1: up to size) and resolves end.
bool range(T_IPC_BUF buf, T_INT4 start, T_INT4 *end) {
  // With size 10, 3..-1 becomes 3..10. Only -1 has this meaning; -2 is refused. An empty range,
  // even 10..10, is valid.
  if (*end == -1) *end = buf->size;
  if (start < 0 || start > buf->size || *end < 0 || *end > buf->size) return qs::fail(T_ERR_VAL_INVALID, false);
  if (*end < start) return qs::fail(T_ERR_VAL_TOO_SMALL, false);
  return true;
}

// Appends n bytes from src's offset `from` (src may be dst itself) and returns the copy.
T_PTR append_from(T_IPC_BUF dst, T_IPC_BUF src, int64_t from, int64_t n) {
  int64_t at = qs::ipc::buf_append(dst, n, false);
  if (at < 0) return nullptr;
  // After a possible reallocation of dst (and so of src when they are the same buffer).
  if (n > 0) std::memmove(qs::ipc::buf_bytes(dst) + at, qs::ipc::buf_bytes(src) + from, n);
  return qs::ipc::buf_bytes(dst) + at;
}

}  // namespace

namespace qs::ipc {

bool buf_grow_to(T_IPC_BUF buf, int64_t need) {
  // A static buffer's bytes belong to the caller and must not be reallocated.
  if (buf->static_flag) return qs::fail(T_ERR_VAL_INVALID, false);
  return buf_grow(buf, need);
}

}  // namespace qs::ipc

extern "C" {

T_IPC_BUF TipcBufCreate(T_INT4 max) {
  if (max < 0) return qs::fail<T_IPC_BUF>(T_ERR_VAL_TOO_SMALL, nullptr);
  // Zero asks for the default capacity, whereas TipcBufCreateStatic refuses it because the
  // caller's memory has a given size.
  if (max == 0) max = 1024;
  auto buf = static_cast<T_IPC_BUF>(T_MALLOC(sizeof(T_IPC_BUF_STRUCT), "message buffer record"));
  buf->data = T_MALLOC(max, "message buffer");
  buf->current = 0;
  buf->size = 0;
  buf->max = max;
  buf->static_flag = 0;
  return buf;
}

T_IPC_BUF TipcBufCreateStatic(T_PTR data, T_INT4 max) {
  if (data == nullptr) return qs::fail<T_IPC_BUF>(T_ERR_NULL_PTR, nullptr);
  if (max <= 0) return qs::fail<T_IPC_BUF>(T_ERR_VAL_TOO_SMALL, nullptr);
  auto buf = static_cast<T_IPC_BUF>(T_MALLOC(sizeof(T_IPC_BUF_STRUCT), "message buffer record"));
  buf->data = data;
  buf->current = 0;
  buf->size = 0;
  buf->max = max;
  buf->static_flag = 1;
  return buf;
}

T_BOOL TipcBufDestroy(T_IPC_BUF buf) {
  if (buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Static bytes stay with the caller; only the record is freed for them.
  if (!buf->static_flag && buf->data != nullptr) T_FREE(buf->data, "message buffer");
  T_FREE(buf, "message buffer record");
  return T_TRUE;
}

T_BOOL TipcBufResize(T_IPC_BUF buf, T_INT4 n) {
  if (buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (buf->static_flag) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (n <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  // Capacity at least doubles, even when n already fits. From 1024 with n 5000 it goes 2048, 4096,
  // 8192. The 64-bit type lets the doubling pass INT32_MAX without overflow.
  int64_t max = buf->max > 0 ? static_cast<int64_t>(buf->max) * 2 : 1;
  while (max < n) max *= 2;
  if (max > INT32_MAX) {
    if (buf->max == INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
    // n is itself a T_INT4, so the capped capacity still covers it.
    max = INT32_MAX;
  }
  buf->data = T_REALLOC(buf->data, max, "message buffer");
  buf->max = static_cast<T_INT4>(max);
  return T_TRUE;
}

// Cuts the contents off at position, or empties the buffer when it is null. Capacity is kept, and
// a read position beyond the new end is pulled back to it.
T_BOOL TipcBufReset(T_IPC_BUF buf, T_PTR position) {
  if (buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  int64_t at = 0;
  if (position != nullptr && (at = offset_of(buf, position)) < 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  buf->size = static_cast<T_INT4>(at);
  if (buf->current > buf->size) buf->current = buf->size;
  return T_TRUE;
}

// Moves only the read position, to the start when position is null; the contents stay.
T_BOOL TipcBufRewind(T_IPC_BUF buf, T_PTR position) {
  if (buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  int64_t at = 0;
  if (position != nullptr && (at = offset_of(buf, position)) < 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  buf->current = static_cast<T_INT4>(at);
  return T_TRUE;
}

T_PTR TipcBufAppendAligned(T_IPC_BUF buf, T_INT4 n, T_INT4 alignment) {
  if (buf == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  if (n < 0) return qs::fail<T_PTR>(T_ERR_VAL_TOO_SMALL, nullptr);
  if (!power_of_two(alignment)) return qs::fail<T_PTR>(T_ERR_VAL_INVALID, nullptr);
  // Padding goes in first, so the returned position is where the n aligned bytes begin.
  if (!qs::ipc::buf_align(buf, 0, alignment)) return nullptr;
  int64_t at = qs::ipc::buf_append(buf, n, false);
  return at < 0 ? nullptr : qs::ipc::buf_bytes(buf) + at;
}

// With current 5, alignment 8, n 4 and size 12, it returns data + 8 and leaves current at 12. With
// size 11 it fails, and current stays at the aligned 8.
T_PTR TipcBufNextAligned(T_IPC_BUF buf, T_INT4 n, T_INT4 alignment) {
  if (buf == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  if (n < 0) return qs::fail<T_PTR>(T_ERR_VAL_TOO_SMALL, nullptr);
  if (!power_of_two(alignment)) return qs::fail<T_PTR>(T_ERR_VAL_INVALID, nullptr);
  int64_t at = qs::ipc::round_up(buf->current, alignment);
  // Rounding up a position near INT32_MAX can pass what current can hold.
  if (at > INT32_MAX) return qs::fail<T_PTR>(T_ERR_VAL_INVALID, nullptr);
  buf->current = static_cast<T_INT4>(at);
  if (buf->size - at < n) return qs::fail<T_PTR>(T_ERR_VAL_TOO_SMALL, nullptr);
  buf->current = static_cast<T_INT4>(at + n);
  return qs::ipc::buf_bytes(buf) + at;
}

T_PTR TipcBufCopyNext(T_IPC_BUF dst, T_IPC_BUF src, T_INT4 n) {
  if (dst == nullptr || src == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  // Measured before the append, so copying a buffer onto itself takes only the bytes it held at
  // the start.
  int64_t left = static_cast<int64_t>(src->size) - src->current;
  if (n == -1) n = static_cast<T_INT4>(left < 0 ? 0 : left);
  if (n < 0 || n > left || src->current < 0) return qs::fail<T_PTR>(T_ERR_VAL_INVALID, nullptr);
  int64_t from = src->current;
  T_PTR copy = append_from(dst, src, from, n);
  // The source advances only after a successful copy, so a failed call can be repeated.
  if (copy != nullptr) src->current = static_cast<T_INT4>(from + n);
  return copy;
}

T_PTR TipcBufCopyRange(T_IPC_BUF dst, T_IPC_BUF src, T_INT4 start, T_INT4 end) {
  if (dst == nullptr || src == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  if (!range(src, start, &end)) return nullptr;
  return append_from(dst, src, start, end - start);
}

T_BOOL TipcBufDeleteRange(T_IPC_BUF buf, T_INT4 start, T_INT4 end) {
  if (buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!range(buf, start, &end)) return T_FALSE;
  unsigned char *d = qs::ipc::buf_bytes(buf);
  // The tail moves down over the gap and may overlap it, hence memmove. Deleting 2..5 of 10 bytes
  // moves five bytes from 5 to 2 and leaves size 7.
  std::memmove(d + start, d + end, buf->size - end);
  buf->size -= end - start;
  return T_TRUE;
}

}  // extern "C"
