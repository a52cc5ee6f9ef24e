// Forwarding a received message without packing its fields again (see msgfwd.h).
#include "msgfwd.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "wire_internal.h"

namespace qs::ipc {

bool fields_packed(T_IPC_MSG msg) {
  const int64_t n = msg->num_fields;
  // The element count is checked against the bytes held before any descriptor is read, so the loop
  // in field_area_packed cannot run past the descriptor area.
  if (n < 0 || msg->field_data_buf.size < kDescriptorBytes * n) return false;
  static_assert(sizeof(T_IPC_MSG_FIELD_STRUCT) == kDescriptorBytes);
  return field_area_packed(reinterpret_cast<const unsigned char *>(msg_fields(msg)), n,
                           static_cast<const unsigned char *>(msg->variable_data_buf.data), msg->variable_data_buf.size);
}

bool field_area_packed(const unsigned char *descs, int64_t n, const unsigned char *data, int64_t data_size) {
  PackedFields packed(data, data_size);
  for (int64_t i = 0; i < n; ++i)
    if (!packed.next(descs + kDescriptorBytes * i)) return false;
  // The loop proves only the fields; the tail is tested here. If the last field ends at byte 13,
  // data_size must be 16 and bytes 13 to 15 zero.
  return packed.end();
}

bool put_packed_fields(T_IPC_BUF buf, T_IPC_MSG msg) {
  const int64_t desc_bytes = static_cast<int64_t>(kDescriptorBytes) * msg->num_fields;
  const int64_t data_bytes = msg->variable_data_buf.size;
  // One append makes room for both areas, so a failure leaves no half-written field area. The
  // address is formed from the returned offset only afterwards, which stays right if growing moves
  // the buffer.
  const int64_t at = buf_append(buf, desc_bytes + data_bytes, false);
  if (at < 0) return false;
  unsigned char *p = buf_bytes(buf) + at;
  if (desc_bytes > 0) std::memcpy(p, msg->field_data_buf.data, static_cast<size_t>(desc_bytes));
  if (data_bytes > 0) std::memcpy(p + desc_bytes, msg->variable_data_buf.data, static_cast<size_t>(data_bytes));
  return true;
}

std::atomic<T_IPC_MSG> g_forwarded_msg{nullptr};

}  // namespace qs::ipc
