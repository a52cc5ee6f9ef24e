// The message record: allocation from the free list, creation from a type, deep copies,
// reference counts, destruction back onto the free list, and acknowledgements.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "internal.h"

namespace {

constexpr T_INT2 kProtocolVersion = 69;
constexpr T_INT4 kCreateFieldBytes = 1024;  // 64 descriptors
constexpr T_INT4 kCreateVariableBytes = 1024;
constexpr T_INT4 kCreateHeaderExtBytes = 128;

// Destroyed records, the last destroyed first, linked through their `next`: the record made
// next is the one whose memory was touched last.
T_IPC_MSG g_free_msgs = nullptr;
T_IPC_MSG g_ack_msg = nullptr;    // the one acknowledgement message, reused
T_OPTION g_default_priority = nullptr;
std::atomic<bool> g_default_priority_looked_up{false};

// A message record as allocated: the public record, then for each of its four header strings
// (sender, sender server, destination, project) up to two blocks the string had before (two: a
// send puts a completed destination or the process's sender in the place of the caller's for a
// while).  The next message made from the record copies its strings into these blocks, so a
// record reused from the free list takes no new memory for strings of the same lengths.
// A record unpacked in place reads its descriptors and data where the packet lies; its own
// two buffers wait in `kept` until the record is made again.
// The record knows the size of every block it keeps and of the block it put in each string's
// place (`held`), so that reuse measures nothing; a block someone else put in a place is not
// the held one and is measured once, when it is replaced or released.
struct StrPlace {
  T_STR held;  // the block the record put in the string's place, NULL when none
  size_t held_bytes;
  T_STR spare[2];
  size_t spare_bytes[2];
};
struct MsgRecord {
  T_IPC_MSG_STRUCT msg;
  qs::ipc::RecordQueueNode queue_node;  // see msg_queue_node
  T_IPC_BUF_STRUCT kept[2];  // field data, variable data; data NULL when none
  StrPlace places[4];        // sender, sender server, destination, project
};
static_assert(std::is_standard_layout_v<MsgRecord> && offsetof(MsgRecord, msg) == 0 &&
              offsetof(MsgRecord, queue_node) == sizeof(T_IPC_MSG_STRUCT));

MsgRecord *record_of(T_IPC_MSG msg) { return reinterpret_cast<MsgRecord *>(msg); }

// The blocks of one of the four header strings.
StrPlace &place_of(T_IPC_MSG msg, T_STR *slot) {
  static_assert(offsetof(T_IPC_MSG_STRUCT, sender_server) == offsetof(T_IPC_MSG_STRUCT, sender) + sizeof(T_STR) &&
                offsetof(T_IPC_MSG_STRUCT, dest) == offsetof(T_IPC_MSG_STRUCT, sender) + 2 * sizeof(T_STR) &&
                offsetof(T_IPC_MSG_STRUCT, app) == offsetof(T_IPC_MSG_STRUCT, sender) + 3 * sizeof(T_STR));
  const ptrdiff_t i = slot - &msg->sender;
  QS_ASSERT(i >= 0 && i < 4, "slot is a header string");
  return record_of(msg)->places[i];
}

// The usable bytes of the block in a string's place: known for the block the record put there,
// measured for one put there by someone else.
size_t placed_bytes(const StrPlace &place, T_STR block) {
  return block == place.held ? place.held_bytes : qs::block_bytes(block);
}
constexpr int kSpares = 2;

// Gives a buffer exactly n fresh bytes (a request of 0 still allocates).
void buf_alloc(T_IPC_BUF_STRUCT *buf, T_INT4 n) {
  buf->data = T_MALLOC(n, "message buffer");
  buf->current = 0;
  buf->size = 0;
  buf->max = n;
  buf->static_flag = 0;
}

// A reused buffer that cannot simply be emptied: it points at someone else's bytes (its own,
// kept aside, come back) or holds fewer than n.
void buf_refill(T_IPC_BUF_STRUCT *buf, T_INT4 n, T_IPC_BUF_STRUCT *kept) {
  if (buf->static_flag && kept != nullptr && kept->data != nullptr) {
    *buf = *kept;
    *kept = T_IPC_BUF_STRUCT{};
  }
  if (buf->static_flag || buf->max < n) {
    if (!buf->static_flag) T_FREE(buf->data, "message buffer");
    buf_alloc(buf, n);
    return;
  }
  buf->current = 0;
  buf->size = 0;
}

// Empties a reused buffer, keeping its bytes unless they are someone else's or too few (the
// usual case, a buffer of its own large enough, is inline).
inline void buf_reuse(T_IPC_BUF_STRUCT *buf, T_INT4 n, T_IPC_BUF_STRUCT *kept = nullptr) {
  if (!buf->static_flag && buf->max >= n) {
    buf->current = 0;
    buf->size = 0;
    return;
  }
  buf_refill(buf, n, kept);
}

T_STR *copy_str_list(T_STR *list, T_INT4 count) {
  return (count <= 0 || list == nullptr) ? nullptr : TutStrListDup(list, count);
}

void free_header(T_IPC_MSG msg) {
  if (msg->sender != nullptr) qs::ipc::header_str_release(msg, &msg->sender);
  if (msg->sender_server != nullptr) qs::ipc::header_str_release(msg, &msg->sender_server);
  if (msg->dest != nullptr) qs::ipc::header_str_release(msg, &msg->dest);
  if (msg->app != nullptr) qs::ipc::header_str_release(msg, &msg->app);
  if (msg->dest_server_list != nullptr) qs::ipc::free_str_list(msg->dest_server_list, msg->num_dest_servers);
  if (msg->dest_client_list != nullptr) qs::ipc::free_str_list(msg->dest_client_list, msg->num_dest_clients);
  if (msg->scope_list != nullptr) qs::ipc::free_str_list(msg->scope_list, msg->num_scopes);
  msg->dest_server_list = msg->dest_client_list = msg->scope_list = nullptr;
  msg->num_dest_servers = msg->num_dest_clients = msg->num_scopes = 0;
}

// The priority of new messages whose type has none: the option's value truncated toward zero.
T_INT2 default_priority() {
  if (!g_default_priority_looked_up.load(std::memory_order_acquire)) {
    qs::ErrStateGuard keep;
    qs::ProcessLock lock;
    if (!g_default_priority_looked_up.load(std::memory_order_relaxed)) {
      g_default_priority = TutOptionLookup("default_msg_priority");
      g_default_priority_looked_up.store(true, std::memory_order_release);
    }
  }
  if (g_default_priority == nullptr || !T_GOPT_KNOWN(g_default_priority)) return 0;
  T_REAL8 v = std::trunc(T_GOPT_NUM(g_default_priority));
  if (!(v > INT16_MIN)) return INT16_MIN;
  if (v > INT16_MAX) return INT16_MAX;
  return static_cast<T_INT2>(v);
}

// Rebuilds the variable data of a copy of a fragmented message field by field: data at an
// offset is repacked at its alignment, values owned through pointers are copied deeply, and
// values in caller memory are shared.
void clone_fragmented(T_IPC_MSG dst, T_IPC_MSG src) {
  dst->variable_data_buf.size = 0;
  T_IPC_MSG_FIELD f = qs::ipc::msg_fields(dst);
  for (T_INT4 i = 0; i < dst->num_fields; ++i, ++f) {
    if (f->flags & (T_MSG_FIELD_INLINE | T_MSG_FIELD_USER_PTR)) continue;
    if (f->flags & T_MSG_FIELD_OFFSET) {
      // real16 data keeps the 16-byte alignment it was appended with, so that the values stay
      // aligned for T_REAL16 in the copy; everything else takes its packing alignment.
      bool real16 = f->type == T_IPC_FT_REAL16 || f->type == T_IPC_FT_REAL16_ARRAY;
      T_INT4 at = qs::ipc::vdata_reserve(dst, f->size, real16 ? 16 : qs::ipc::field_alignment(f->type));
      std::memcpy(qs::ipc::msg_vdata(dst) + at, qs::ipc::msg_vdata(src) + f->value.offset, f->size);
      f->value.offset = at;
      continue;
    }
    switch (f->type) {
      case T_IPC_FT_STR_ARRAY:
        f->value.str_ptr = copy_str_list(f->value.str_ptr, f->size);
        break;
      case T_IPC_FT_MSG:
        f->value.msg_ptr = qs::ipc::nested_copy(static_cast<T_IPC_MSG>(f->value.msg_ptr));
        break;
      case T_IPC_FT_MSG_ARRAY: {
        auto *from = static_cast<T_IPC_MSG *>(f->value.msg_ptr);
        auto *to = static_cast<T_IPC_MSG *>(T_MALLOC(sizeof(T_IPC_MSG) * f->size, "message array"));
        for (T_INT4 k = 0; k < f->size; ++k) to[k] = qs::ipc::nested_copy(from[k]);
        f->value.msg_ptr = to;
        break;
      }
      default: {
        void *block = T_MALLOC(f->size, "message field value");
        std::memcpy(block, f->value.fragmented_value, f->size);
        f->value.fragmented_value = block;
        break;
      }
    }
  }
}

}  // namespace

namespace qs::ipc {

namespace {

// Copies the `bytes` bytes at text (the text and its NUL, or more) into the slot's block when
// they fit, else into a block the record kept or a new one.
// Every case but the usual one (an empty place and a kept block that fits).
[[gnu::noinline]] void header_str_copy_other(T_IPC_MSG msg, T_STR *slot, StrPlace &place, T_CONST_STR text,
                                             size_t bytes) {
  T_STR old = *slot;
  // The text may lie inside the string it replaces: it is moved, never copied over itself.
  if (old != nullptr) {
    const size_t have = placed_bytes(place, old);
    if (have >= bytes) {
      std::memmove(old, text, bytes);
      place.held = old;
      place.held_bytes = have;
      return;
    }
  }
  static_assert(kSpares == 2);
  T_STR block;
  size_t block_size;
  if (place.spare[0] != nullptr && place.spare_bytes[0] >= bytes) {
    block = place.spare[0];
    block_size = place.spare_bytes[0];
    place.spare[0] = nullptr;
  } else if (place.spare[1] != nullptr && place.spare_bytes[1] >= bytes) {
    block = place.spare[1];
    block_size = place.spare_bytes[1];
    place.spare[1] = nullptr;
  } else {
    // Room for a little more, so that a slightly longer string later fits as well.
    block_size = (bytes + 31) & ~size_t{15};
    block = static_cast<T_STR>(T_MALLOC(block_size, "message string"));
  }
  std::memcpy(block, text, bytes);
  if (old != nullptr) header_str_release(msg, slot);
  *slot = block;
  place.held = block;
  place.held_bytes = block_size;
}

inline void header_str_copy(T_IPC_MSG msg, T_STR *slot, T_CONST_STR text, size_t bytes) {
  StrPlace &place = place_of(msg, slot);
  T_STR block = place.spare[0];
  if (*slot != nullptr || block == nullptr || place.spare_bytes[0] < bytes) {
    header_str_copy_other(msg, slot, place, text, bytes);
    return;
  }
  place.spare[0] = nullptr;
  place.held = block;
  place.held_bytes = place.spare_bytes[0];
  *slot = block;
  std::memcpy(block, text, bytes);
}

// Texts that end within this many bytes are copied with whatever follows their NUL there
// rather than measured first.
constexpr size_t kCopyUnmeasured = 128;

}  // namespace

void header_str_set(T_IPC_MSG msg, T_STR *slot, T_CONST_STR text) {
  if (text == nullptr || *text == '\0') {
    header_str_release(msg, slot);
    return;
  }
  if (text == *slot) return;
  header_str_copy(msg, slot, text, std::strlen(text) + 1);
}

void header_str_set(T_IPC_MSG msg, T_STR *slot, T_CONST_STR text, size_t within) {
  if (*text == '\0') {
    header_str_release(msg, slot);
    return;
  }
  header_str_copy(msg, slot, text, within <= kCopyUnmeasured ? within : std::strlen(text) + 1);
}

void msg_view_bytes(T_IPC_MSG msg, T_IPC_BUF_STRUCT fields, T_IPC_BUF_STRUCT data) {
  MsgRecord *record = record_of(msg);
  T_IPC_BUF_STRUCT *own[2] = {&msg->field_data_buf, &msg->variable_data_buf};
  const T_IPC_BUF_STRUCT views[2] = {fields, data};
  for (int i = 0; i < 2; ++i) {
    if (!own[i]->static_flag) {
      if (record->kept[i].data != nullptr) T_FREE(record->kept[i].data, "message buffer");
      record->kept[i] = *own[i];
    }
    *own[i] = views[i];
  }
}

namespace {

// Every case but the usual one (the record's own block, and a free place for it).
[[gnu::noinline]] void header_str_release_other(StrPlace &place, T_STR s) {
  const size_t bytes = placed_bytes(place, s);
  place.held = nullptr;
  for (int k = 0; k < kSpares; ++k) {
    if (place.spare[k] == nullptr) {
      place.spare[k] = s;
      place.spare_bytes[k] = bytes;
      return;
    }
  }
  // Both places taken: the smallest of the three blocks goes.
  const int smallest = place.spare_bytes[0] <= place.spare_bytes[1] ? 0 : 1;
  if (bytes <= place.spare_bytes[smallest]) {
    T_FREE(s, "message string");
    return;
  }
  T_FREE(place.spare[smallest], "message string");
  place.spare[smallest] = s;
  place.spare_bytes[smallest] = bytes;
}

}  // namespace

void header_str_release(T_IPC_MSG msg, T_STR *slot) {
  T_STR s = *slot;
  if (s == nullptr) return;
  *slot = nullptr;
  StrPlace &place = place_of(msg, slot);
  if (s != place.held || place.spare[0] != nullptr) {
    header_str_release_other(place, s);
    return;
  }
  place.spare[0] = s;
  place.spare_bytes[0] = place.held_bytes;
  place.held = nullptr;
}

void free_str_list(T_STR *list, T_INT4 count) {
  if (list == nullptr) return;
  for (T_INT4 i = 0; i < count; ++i) {
    if (list[i] != nullptr) T_FREE(list[i], "string list entry");
  }
  T_FREE(list, "string list");
}

bool buf_grow(T_IPC_BUF_STRUCT *buf, int64_t need) {
  if (need <= buf->max) return true;
  if (need > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, false);
  int64_t max = buf->max > 0 ? buf->max : 1;
  while (max < need) max *= 2;
  if (max > INT32_MAX) max = INT32_MAX;
  buf->data = T_REALLOC(buf->data, max, "message buffer");
  buf->max = static_cast<T_INT4>(max);
  return true;
}

T_INT4 vdata_reserve(T_IPC_MSG msg, T_INT4 bytes, T_INT4 alignment) {
  T_IPC_BUF_STRUCT *vb = &msg->variable_data_buf;
  int64_t at = (static_cast<int64_t>(vb->size) + alignment - 1) & ~static_cast<int64_t>(alignment - 1);
  if (at + bytes > vb->max && !buf_grow(vb, at + bytes)) return -1;
  vb->size = static_cast<T_INT4>(at + bytes);
  return static_cast<T_INT4>(at);
}

// Frees a pending acknowledgement record: unlinked from its connection's list when linked.
void conn_ack_free(T_IPC_MSG msg) {
  T_IPC_CONN_ACK ack = msg->conn_ack;
  msg->conn_ack = nullptr;
  if (ack->prev != nullptr) {
    const ConnServices *svc = conn_services();
    if (svc != nullptr) TutDqDetach(svc->ack_list(ack->conn), ack);
  }
  if (ack->sender != nullptr) T_FREE(ack->sender, "ack sender");
  T_FREE(ack, "conn ack");
}

T_IPC_MSG nested_copy(T_IPC_MSG msg) {
  T_IPC_MSG copy = TipcMsgClone(msg);
  copy->read_only = 1;
  return copy;
}

}  // namespace qs::ipc

extern "C" {

T_IPC_MSG TipcMsgAllocInternal(T_INT4 type, T_INT4 field_bytes, T_INT4 variable_bytes, T_INT4 header_ext_bytes) {
  T_IPC_MSG msg;
  {
    qs::ipc::MsgLock lock;
    msg = g_free_msgs;
    if (msg != nullptr) g_free_msgs = msg->next;
  }
  if (msg == nullptr) {
    msg = &static_cast<MsgRecord *>(T_CALLOC(sizeof(MsgRecord), "message"))->msg;
    buf_alloc(&msg->header_ext_buf, header_ext_bytes);
    buf_alloc(&msg->field_data_buf, field_bytes);
    buf_alloc(&msg->variable_data_buf, variable_bytes);
    msg->int_format = static_cast<int8_t>(TutGetIntFormat());
    msg->real_format = static_cast<int8_t>(TutGetRealFormat());
  } else {
    MsgRecord *record = record_of(msg);
    buf_reuse(&msg->header_ext_buf, header_ext_bytes);
    buf_reuse(&msg->field_data_buf, field_bytes, &record->kept[0]);
    buf_reuse(&msg->variable_data_buf, variable_bytes, &record->kept[1]);
    msg->reserved = 0;
    msg->seq_num = 0;
    msg->server_seq_num = 0;
    msg->priority = 0;
    msg->delivery_mode = 0;
    msg->resend_mode = 0;
    msg->user_prop = 0;
    msg->conn_ack = nullptr;
    msg->lb_mode = 0;
    msg->read_only = 0;
    msg->fragmented = 0;
    msg->header_encode = 0;
  }
  msg->prev = msg->next = nullptr;
  msg->fingerprint = T_MSG_FINGERPRINT;
  msg->protocol_version = kProtocolVersion;
  msg->type = type;
  msg->ref_count = 1;
  msg->char_format = TutGetCharFormat();
  msg->delivery_timeout = T_IPC_DELIVERY_TIMEOUT_UNSET;
  return msg;
}

T_IPC_MSG TipcMsgCreate(T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail<T_IPC_MSG>(T_ERR_NULL_PTR, nullptr);
  T_INT2 priority = default_priority();
  T_IPC_MSG msg = TipcMsgAllocInternal(mt->num, kCreateFieldBytes, kCreateVariableBytes, kCreateHeaderExtBytes);
  msg->priority = mt->priority_known ? mt->priority : priority;
  msg->delivery_mode = static_cast<int8_t>(mt->delivery_mode);
  msg->lb_mode = mt->lb_mode;
  msg->header_encode = static_cast<int8_t>(mt->header_encode);
  msg->delivery_timeout = mt->delivery_timeout;
  msg->user_prop = mt->user_prop;
  return msg;
}

T_IPC_MSG TipcMsgClone(T_IPC_MSG src) {
  if (!qs::ipc::msg_valid(src)) return nullptr;
  T_IPC_MSG msg = TipcMsgAllocInternal(src->type, src->field_data_buf.max, src->variable_data_buf.max,
                                       src->header_ext_buf.max);
  qs::ipc::header_str_set(msg, &msg->sender, src->sender);
  qs::ipc::header_str_set(msg, &msg->sender_server, src->sender_server);
  qs::ipc::header_str_set(msg, &msg->dest, src->dest);
  qs::ipc::header_str_set(msg, &msg->app, src->app);
  msg->int_format = src->int_format;
  msg->real_format = src->real_format;
  msg->char_format = src->char_format;
  msg->protocol_version = src->protocol_version;
  msg->reserved = src->reserved;
  msg->num_fields = src->num_fields;
  msg->seq_num = src->seq_num;
  msg->server_seq_num = src->server_seq_num;
  msg->priority = src->priority;
  msg->delivery_mode = src->delivery_mode;
  msg->lb_mode = src->lb_mode;
  msg->resend_mode = src->resend_mode;
  msg->fragmented = src->fragmented;
  msg->header_encode = src->header_encode;
  msg->user_prop = src->user_prop;
  msg->delivery_timeout = src->delivery_timeout;
  msg->scope_list = copy_str_list(src->scope_list, src->num_scopes);
  msg->num_scopes = msg->scope_list != nullptr ? src->num_scopes : 0;
  msg->dest_client_list = copy_str_list(src->dest_client_list, src->num_dest_clients);
  msg->num_dest_clients = msg->dest_client_list != nullptr ? src->num_dest_clients : 0;
  msg->dest_server_list = copy_str_list(src->dest_server_list, src->num_dest_servers);
  msg->num_dest_servers = msg->dest_server_list != nullptr ? src->num_dest_servers : 0;

  // The buffers were given the source's capacities; the bytes in use carry everything.
  const T_IPC_BUF_STRUCT *from[2] = {&src->header_ext_buf, &src->field_data_buf};
  T_IPC_BUF_STRUCT *to[2] = {&msg->header_ext_buf, &msg->field_data_buf};
  for (int i = 0; i < 2; ++i) {
    if (from[i]->size > 0) std::memcpy(to[i]->data, from[i]->data, from[i]->size);
    to[i]->size = from[i]->size;
    to[i]->current = from[i]->current;
  }
  if (!src->fragmented) {
    if (src->variable_data_buf.size > 0) {
      std::memcpy(msg->variable_data_buf.data, src->variable_data_buf.data, src->variable_data_buf.size);
    }
    msg->variable_data_buf.size = src->variable_data_buf.size;
    msg->variable_data_buf.current = src->variable_data_buf.current;
  } else {
    clone_fragmented(msg, src);
  }
  return msg;
}

T_BOOL TipcMsgDestroy(T_IPC_MSG msg) {
  if (!qs::ipc::msg_writable(msg)) return T_FALSE;
  if (msg->conn_ack != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgAck(msg);
  }
  if (--msg->ref_count >= 1) return T_TRUE;
  if (msg->fragmented) TipcMsgDestroyFragRangeInternal(msg, 0, msg->num_fields);
  msg->num_fields = 0;
  free_header(msg);
  msg->fingerprint = 0;
  qs::ipc::MsgLock lock;
  msg->prev = nullptr;
  msg->next = g_free_msgs;
  g_free_msgs = msg;
  return T_TRUE;
}

T_BOOL TipcMsgDestroyFragRangeInternal(T_IPC_MSG msg, T_INT4 first, T_INT4 end) {
  T_IPC_MSG_FIELD fields = qs::ipc::msg_fields(msg);
  for (T_INT4 i = first; i < end; ++i) {
    T_IPC_MSG_FIELD f = &fields[i];
    if (!qs::ipc::field_owned_ptr(f)) continue;
    switch (f->type) {
      case T_IPC_FT_STR_ARRAY:
        qs::ipc::free_str_list(f->value.str_ptr, f->size);
        break;
      case T_IPC_FT_MSG: {
        auto nested = static_cast<T_IPC_MSG>(f->value.msg_ptr);
        nested->read_only = 0;
        TipcMsgDestroy(nested);
        break;
      }
      case T_IPC_FT_MSG_ARRAY: {
        auto *array = static_cast<T_IPC_MSG *>(f->value.msg_ptr);
        for (T_INT4 k = 0; k < f->size; ++k) {
          array[k]->read_only = 0;
          TipcMsgDestroy(array[k]);
        }
        T_FREE(array, "message array");
        break;
      }
      default:
        T_FREE(f->value.fragmented_value, "message field value");
        break;
    }
  }
  return T_TRUE;
}

T_BOOL TipcMsgExpand(T_IPC_MSG msg, T_INT4 data_bytes) {
  T_IPC_BUF_STRUCT *fb = &msg->field_data_buf;
  if (fb->max - fb->size < static_cast<T_INT4>(sizeof(T_IPC_MSG_FIELD_STRUCT)) &&
      !qs::ipc::buf_grow(fb, static_cast<int64_t>(fb->size) + sizeof(T_IPC_MSG_FIELD_STRUCT))) {
    return T_FALSE;
  }
  if (data_bytes > 8) {
    T_IPC_BUF_STRUCT *vb = &msg->variable_data_buf;
    int64_t need = static_cast<int64_t>(vb->size) + ((static_cast<int64_t>(data_bytes) + 7) & ~int64_t{7});
    if (need > vb->max && !qs::ipc::buf_grow(vb, need)) return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TipcMsgGetRefCount(T_IPC_MSG msg, T_INT2 *count_return) {
  if (msg == nullptr || count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  *count_return = msg->ref_count;
  return T_TRUE;
}

T_BOOL TipcMsgIncrRefCount(T_IPC_MSG msg) {
  if (!qs::ipc::msg_writable(msg)) return T_FALSE;
  // The count is 16 bits wide; one more would wrap and free the message early.
  if (msg->ref_count == INT16_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  ++msg->ref_count;
  return T_TRUE;
}

T_BOOL TipcMsgAck(T_IPC_MSG msg) {
  if (!qs::ipc::msg_writable(msg)) return T_FALSE;
  if (msg->conn_ack == nullptr) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  const qs::ipc::ConnServices *svc = qs::ipc::conn_services();
  if (svc == nullptr) {
    // The connection layer is gone (it installs its services before any connection exists).
    qs::ipc::conn_ack_free(msg);
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  T_IPC_CONN_ACK ack = msg->conn_ack;
  T_IPC_CONN conn = ack->conn;
  T_MUTEX write_mutex = qs::ipc::threads_on() ? svc->write_mutex(conn) : T_INVALID_MUTEX;
  if (write_mutex != T_INVALID_MUTEX) TutMutexLock(write_mutex, -1.0);
  {
    qs::ErrStateGuard keep;
    svc->hsn_update(conn, msg, ack->sender);
  }
  T_BOOL result = T_FALSE;
  {
    qs::ipc::MsgLock lock;
    if (g_ack_msg == nullptr) g_ack_msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_ACK));
    if (g_ack_msg != nullptr) {
      T_IPC_MSG reply = g_ack_msg;
      reply->field_data_buf.current = 0;
      reply->variable_data_buf.size = 0;
      reply->field_data_buf.size = 0;
      reply->num_fields = 0;
      qs::ipc::header_str_set(reply, &reply->dest, ack->sender);
      if (msg->sender_server != nullptr) TipcMsgSetDestServer(reply, msg->sender_server, T_FALSE);
      TipcMsgAppendInt4(reply, ack->seq_num);
      result = svc->msg_send(conn, reply);
      // The destination server name belongs to the received message: drop only the array.
      if (reply->num_dest_servers > 0) {
        T_FREE(reply->dest_server_list, "string list");
        reply->dest_server_list = nullptr;
        reply->num_dest_servers = 0;
      }
    }
    qs::ipc::conn_ack_free(msg);
  }
  if (write_mutex != T_INVALID_MUTEX) TutMutexUnlock(write_mutex);
  return result;
}

}  // extern "C"
