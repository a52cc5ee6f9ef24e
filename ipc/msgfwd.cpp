// Forwarding a received message without packing its fields again (see msgfwd.h).
#include "msgfwd.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "wire_internal.h"

namespace {

bool zeros(const unsigned char *p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

uint32_t word_at(const void *p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

namespace qs::ipc {

bool fields_packed(T_IPC_MSG msg) {
  const int64_t n = msg->num_fields;
  if (n < 0 || msg->field_data_buf.size < kDescriptorBytes * n) return false;
  static_assert(sizeof(T_IPC_MSG_FIELD_STRUCT) == kDescriptorBytes);
  return field_area_packed(reinterpret_cast<const unsigned char *>(msg_fields(msg)), n,
                           static_cast<const unsigned char *>(msg->variable_data_buf.data), msg->variable_data_buf.size);
}

bool field_area_packed(const unsigned char *descs, int64_t n, const unsigned char *data, int64_t data_size) {
  const Order local = Order::local();
  int64_t cursor = 0;
  for (int64_t i = 0; i < n; ++i) {
    const unsigned char *d = descs + kDescriptorBytes * i;
    const int type = d[0];
    const int flags = d[1];
    const int form = flags & T_MSG_FIELD_FORM_MASK;
    // An inline field's descriptor travels as it is held.
    if (form == T_MSG_FIELD_INLINE) continue;
    if (form != T_MSG_FIELD_OFFSET) return false;
    // The packed descriptor carries the offset in bytes 8-11 and zeros in 12-15.
    if (word_at(d + 12) != 0) return false;
    const int64_t at = round_up(cursor, field_alignment(type));
    const int64_t size = local.i32(d + 4);
    if (local.i32(d + 8) != at || size < 0 || at + size > data_size) return false;
    if (at != cursor && !zeros(data + cursor, at - cursor)) return false;
    if (type == T_IPC_FT_STR_ARRAY && size >= 8) {
      // Packing writes the slots (which may hold a reader's pointers) as zeros.
      const Order order{(flags & T_MSG_FIELD_INT_BIG_ENDIAN) != 0};
      const int64_t count = order.i32(data + at);
      if (count >= 0 && 8 + 8 * count <= size && !zeros(data + at + 4, 4 + 8 * count)) return false;
    }
    cursor = at + size;
  }
  const int64_t end = round_up(cursor, 8);
  return data_size == end && (end == cursor || zeros(data + cursor, end - cursor));
}

bool put_packed_fields(T_IPC_BUF buf, T_IPC_MSG msg) {
  const int64_t desc_bytes = static_cast<int64_t>(kDescriptorBytes) * msg->num_fields;
  const int64_t data_bytes = msg->variable_data_buf.size;
  const int64_t at = buf_append(buf, desc_bytes + data_bytes, false);
  if (at < 0) return false;
  unsigned char *p = buf_bytes(buf) + at;
  if (desc_bytes > 0) std::memcpy(p, msg->field_data_buf.data, static_cast<size_t>(desc_bytes));
  if (data_bytes > 0) std::memcpy(p + desc_bytes, msg->variable_data_buf.data, static_cast<size_t>(data_bytes));
  return true;
}

std::atomic<T_IPC_MSG> g_forwarded_msg{nullptr};

}  // namespace qs::ipc
