// Header extensions: records, application properties, the standard properties in plain and
// compressed form, and the subject numbers of a connection.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "msgfwd.h"
#include "wire_internal.h"

namespace {

using qs::ipc::buf_bytes;
using qs::ipc::Order;

constexpr T_INT4 kKeyCompressedNames = -127;
constexpr T_INT4 kKeyDestServers = -125;
constexpr T_INT4 kKeyScopes = -123;
constexpr T_INT4 kKeyDestClients = -121;
constexpr T_INT4 kKeyLbMode = -119;
constexpr T_INT4 kKeySender = -117;
constexpr T_INT4 kKeySenderServer = -116;
constexpr T_INT4 kKeyDest = -115;
constexpr T_INT4 kKeyApp = -114;
constexpr T_INT4 kKeyDestServerList = -113;
constexpr T_INT4 kKeyScopeList = -112;
constexpr T_INT4 kKeyDestClientList = -111;
constexpr T_INT4 kKeyDeliveryTimeout = 31;
using qs::ipc::kProtocolWithClientNumbers;
constexpr int64_t kMaxUnits = INT16_MAX;

bool corrupt() { return qs::fail(T_ERR_MSG_CORRUPT, false); }

int64_t units_of(const unsigned char *r, Order o) { return o.i16(r + qs::ipc::kExtLength); }

// Whether one record of rb bytes holds together.
bool record_sound(const unsigned char *r, int64_t rb, Order o) {
  const int64_t n = o.i32(r + qs::ipc::kExtValue);
  auto fits = [&](int64_t width) { return n >= 0 && qs::ipc::kExtData + width * n <= rb; };
  switch (r[qs::ipc::kExtType]) {
    case T_IPC_FT_CHAR:
    case T_IPC_FT_INT2:
    case T_IPC_FT_INT4:
    case T_IPC_FT_REAL4:
      return true;
    case T_IPC_FT_INT8:
    case T_IPC_FT_REAL8:
      return rb >= 16;
    case T_IPC_FT_BINARY:
      return fits(1);
    case T_IPC_FT_INT2_ARRAY:
      return fits(2);
    case T_IPC_FT_INT4_ARRAY:
    case T_IPC_FT_REAL4_ARRAY:
      return fits(4);
    case T_IPC_FT_INT8_ARRAY:
    case T_IPC_FT_REAL8_ARRAY:
      return fits(8);
    case T_IPC_FT_STR:
      return std::memchr(r + qs::ipc::kExtValue, 0, rb - qs::ipc::kExtValue) != nullptr;
    case T_IPC_FT_STR_ARRAY: {
      if (!fits(8)) return false;
      int64_t at = qs::ipc::kExtData + 8 * n;
      for (int64_t i = 0; i < n; ++i) {
        const void *nul = at < rb ? std::memchr(r + at, 0, rb - at) : nullptr;
        if (nul == nullptr) return false;
        at = static_cast<const unsigned char *>(nul) - r + 1;
      }
      return true;
    }
    default:
      return false;
  }
}

// The length in bytes of the sound record at r within `left` bytes, or -1 (error 505).
int64_t sound_record_at(const unsigned char *r, int64_t left, Order o) {
  const int64_t units = left >= 8 ? units_of(r, o) : 0;
  if (units < 1 || units * 8 > left) {
    corrupt();
    return -1;
  }
  const int64_t rb = units * 8;
  // The usual record: a text that writers pad with zeros to the end of its last unit, so
  // that its last byte shows that it ends inside.
  if (r[qs::ipc::kExtType] == T_IPC_FT_STR && r[rb - 1] == 0) return rb;
  if (!record_sound(r, rb, o)) {
    corrupt();
    return -1;
  }
  return rb;
}

// The strings of a sound str_array record.
std::vector<T_STR> record_strings(unsigned char *r) {
  const int64_t n = Order::local().i32(r + qs::ipc::kExtValue);
  std::vector<T_STR> out;
  auto *s = reinterpret_cast<char *>(r + qs::ipc::kExtData + 8 * n);
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(s);
    s += std::strlen(s) + 1;
  }
  return out;
}

int64_t str_bytes(T_CONST_STR s) { return static_cast<int64_t>(std::strlen(s)) + 1; }

// The bytes of a string record whose text takes `bytes` bytes with its NUL: the four bytes
// before the text, the text, zeros up to the next unit.
constexpr int64_t str_record_bytes(int64_t bytes) { return (bytes + qs::ipc::kExtValue + 7) & ~int64_t{7}; }

// Writes the rb bytes (str_record_bytes(bytes)) of a string record of a text of `bytes` bytes
// with its NUL at r.
inline void write_str_record(unsigned char *r, T_INT4 key, T_CONST_STR text, int64_t bytes, int64_t rb) {
  std::memset(r + rb - 8, 0, 8);  // the padding of the last unit (the text goes over the rest)
  Order::local().put16(r + qs::ipc::kExtLength, static_cast<int32_t>(rb / 8));
  r[qs::ipc::kExtType] = static_cast<unsigned char>(T_IPC_FT_STR);
  r[qs::ipc::kExtKey] = static_cast<unsigned char>(static_cast<int8_t>(key));
  std::memcpy(r + qs::ipc::kExtValue, text, static_cast<size_t>(bytes));
}

// Writes a string record into the buffer (put_record of a T_IPC_FT_STR, the text's length
// taken once and the record written whole).
inline bool put_str_record(T_IPC_BUF buf, T_INT4 key, T_CONST_STR text) {
  const int64_t bytes = static_cast<int64_t>(std::strlen(text)) + 1;
  const int64_t rb = str_record_bytes(bytes);
  if (rb > kMaxUnits * 8) return qs::fail(T_ERR_VAL_TOO_LARGE, false);
  if (!qs::ipc::buf_reserve(buf, rb)) return false;
  write_str_record(buf_bytes(buf) + buf->size, key, text, bytes, rb);
  buf->size = static_cast<T_INT4>(buf->size + rb);
  return true;
}

// Writes a record of one T_IPC_FT_INT4 into the buffer (put_record of one, written whole: it
// is one unit, the value filling the rest).
inline bool put_int4_record(T_IPC_BUF buf, T_INT4 key, T_INT4 value) {
  if (!qs::ipc::buf_reserve(buf, 8)) return false;
  unsigned char *r = buf_bytes(buf) + buf->size;
  const Order o = Order::local();
  o.put16(r + qs::ipc::kExtLength, 1);
  r[qs::ipc::kExtType] = static_cast<unsigned char>(T_IPC_FT_INT4);
  r[qs::ipc::kExtKey] = static_cast<unsigned char>(static_cast<int8_t>(key));
  o.put32(r + qs::ipc::kExtValue, value);
  buf->size = static_cast<T_INT4>(buf->size + 8);
  return true;
}

// Appends a record of `units` units, zeroed but for its length, type and key; NULL when it
// is too long for a record or the buffer cannot grow.
unsigned char *new_record(T_IPC_BUF buf, int64_t units, T_INT4 type, T_INT4 key) {
  if (units > kMaxUnits) return qs::fail(T_ERR_VAL_TOO_LARGE, static_cast<unsigned char *>(nullptr));
  const int64_t at = qs::ipc::buf_append(buf, units * 8, true);
  if (at < 0) return nullptr;
  unsigned char *r = buf_bytes(buf) + at;
  Order::local().put16(r + qs::ipc::kExtLength, static_cast<int32_t>(units));
  r[qs::ipc::kExtType] = static_cast<unsigned char>(type);
  r[qs::ipc::kExtKey] = static_cast<unsigned char>(static_cast<int8_t>(key));
  return r;
}

// The units of a str_array record of the names: a unit for its head, then a slot per name
// and the names one after another, up to the next unit.
int64_t names_record_units(const qs::ipc::NameList &names) {
  int64_t payload = 8 * static_cast<int64_t>(std::max<T_INT4>(names.count(), 0));
  names.each([&](const char *name) { payload += str_bytes(name); });
  return 1 + (payload + 7) / 8;
}

// Writes a str_array record of the names into the buffer: their count, a zero slot per name,
// the names one after another, zeros up to the next unit.
bool put_names_record(T_IPC_BUF buf, T_INT4 key, const qs::ipc::NameList &names) {
  const T_INT4 count = names.count();
  unsigned char *r = new_record(buf, names_record_units(names), T_IPC_FT_STR_ARRAY, key);
  if (r == nullptr) return false;
  Order::local().put32(r + qs::ipc::kExtValue, count);
  unsigned char *s = r + qs::ipc::kExtData + 8 * static_cast<int64_t>(std::max<T_INT4>(count, 0));
  names.each([&](const char *name) {
    const int64_t n = str_bytes(name);
    std::memcpy(s, name, static_cast<size_t>(n));
    s += n;
  });
  return true;
}

// Writes a record into the buffer.
bool put_record(T_IPC_BUF buf, T_INT4 key, T_INT4 type, const void *value, T_INT4 count) {
  if (type == T_IPC_FT_STR) return put_str_record(buf, key, static_cast<T_CONST_STR>(value));
  if (type == T_IPC_FT_INT4) return put_int4_record(buf, key, *static_cast<const T_INT4 *>(value));
  if (type == T_IPC_FT_STR_ARRAY) {
    auto strings = static_cast<T_STR const *>(value);
    for (T_INT4 i = 0; i < count; ++i)
      if (strings[i] == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
    return put_names_record(buf, key, qs::ipc::NameList::pointers(reinterpret_cast<const void *const *>(strings), count));
  }
  int64_t units = 1;
  int64_t payload = 0;
  switch (type) {
    case T_IPC_FT_INT8:
    case T_IPC_FT_REAL8: units = 2; break;
    case T_IPC_FT_BINARY: payload = count; break;
    case T_IPC_FT_INT2_ARRAY: payload = 2 * static_cast<int64_t>(count); break;
    case T_IPC_FT_INT4_ARRAY:
    case T_IPC_FT_REAL4_ARRAY: payload = 4 * static_cast<int64_t>(count); break;
    case T_IPC_FT_INT8_ARRAY:
    case T_IPC_FT_REAL8_ARRAY: payload = 8 * static_cast<int64_t>(count); break;
    default: break;
  }
  if (payload > 0) units += (payload + 7) / 8;
  unsigned char *r = new_record(buf, units, type, key);
  if (r == nullptr) return false;
  const Order o = Order::local();
  unsigned char *v = r + qs::ipc::kExtValue;
  unsigned char *data = r + qs::ipc::kExtData;
  switch (type) {
    case T_IPC_FT_CHAR: *v = *static_cast<const unsigned char *>(value); break;
    case T_IPC_FT_INT2: o.put16(v, *static_cast<const T_INT2 *>(value)); break;
    case T_IPC_FT_REAL4: std::memcpy(v, value, 4); break;
    case T_IPC_FT_INT8:
    case T_IPC_FT_REAL8:
      o.put32(v, 1);
      std::memcpy(data, value, 8);
      break;
    default:
      o.put32(v, count);
      if (payload > 0) std::memcpy(data, value, payload);
      break;
  }
  return true;
}

// ---- subject numbers -------------------------------------------------------------------------

T_PTR num_key(T_INT4 k) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(k)); }

// The name a number stands for (not a copy), NULL for no name; `text` is the text that came
// with the number.  A number -k received from the peer enters its text under k.
bool resolve(T_INT4 num, T_CONST_STR text, T_IPC_CONN conn, bool own, T_CONST_STR *name) {
  *name = nullptr;
  if (num == 0) return true;
  if (num == T_IPC_SUBJECT_NUM_NONE || conn == nullptr) {
    if (num > 0) return true;
    if (text == nullptr) return corrupt();
    *name = text;
    return true;
  }
  const T_INT4 k = num < 0 ? -num : num;
  if (own) {
    *name = static_cast<T_CONST_STR>(qs::hash_find(conn->out_subject_by_num, num_key(k)));
    return true;
  }
  auto known = static_cast<T_CONST_STR>(qs::hash_find(conn->in_subject_by_num, num_key(k)));
  if (num > 0) {
    *name = known;
    return true;
  }
  if (text == nullptr) return corrupt();
  if (known != nullptr) {
    // A number is announced once; a peer that renames it is not to be believed.
    if (std::strcmp(known, text) != 0) return corrupt();
    *name = known;
    return true;
  }
  if (TutHashGetSize(conn->in_subject_by_num) >= qs::ipc::kMaxSubjectNumbers) return corrupt();
  T_STR copy = TutStrDup(text);
  TutHashInsert(conn->in_subject_by_num, num_key(k), copy);
  *name = copy;
  return true;
}

T_INT4 name_to_num(T_CONST_STR name, T_IPC_CONN conn) {
  if (name == nullptr || name[0] == '\0') return 0;
  if (conn == nullptr) return T_IPC_SUBJECT_NUM_NONE;
  if (T_PTR known = qs::hash_find(conn->out_subject_by_name, const_cast<T_STR>(name))) {
    return static_cast<T_INT4>(reinterpret_cast<intptr_t>(known));
  }
  // A full table sends further names as text, which every peer reads.
  if (conn->out_subject_last >= qs::ipc::kMaxSubjectNumbers) return T_IPC_SUBJECT_NUM_NONE;
  const T_INT4 k = ++conn->out_subject_last;
  T_STR copy = TutStrDup(name);
  TutHashInsert(conn->out_subject_by_name, copy, num_key(k));
  TutHashInsert(conn->out_subject_by_num, num_key(k), copy);
  return -k;
}

// The records of one subject-number list at the buffer's cursor, read no further than `end`:
// the int4_array of numbers and, when a number needs a text, the str_array under the next key.
bool read_subject_names(T_IPC_BUF buf, int64_t end, T_IPC_CONN conn, bool own, T_STR **names_return,
                        T_INT4 *count_return) {
  *names_return = nullptr;
  *count_return = 0;
  const Order o = Order::local();
  unsigned char *r = buf_bytes(buf) + buf->current;
  const int64_t rb = buf->current >= 0 ? sound_record_at(r, end - buf->current, o) : -1;
  if (rb < 0 || r[qs::ipc::kExtType] != T_IPC_FT_INT4_ARRAY) return false;
  const T_INT4 key = static_cast<int8_t>(r[qs::ipc::kExtKey]);
  const T_INT4 n = o.i32(r + qs::ipc::kExtValue);
  std::vector<T_INT4> nums(n);
  bool texts_needed = false;
  for (T_INT4 i = 0; i < n; ++i) {
    nums[i] = o.i32(r + qs::ipc::kExtData + 4 * static_cast<int64_t>(i));
    texts_needed = texts_needed || nums[i] < 0;
  }
  buf->current += static_cast<T_INT4>(rb);
  auto *names = static_cast<T_STR *>(T_CALLOC((static_cast<size_t>(n) + 1) * sizeof(T_STR), "subject names"));
  if (texts_needed && end - buf->current >= 8) {
    unsigned char *t = buf_bytes(buf) + buf->current;
    const int64_t tb = sound_record_at(t, end - buf->current, o);
    if (tb > 0 && t[qs::ipc::kExtType] == T_IPC_FT_STR_ARRAY && static_cast<int8_t>(t[qs::ipc::kExtKey]) == key + 1) {
      std::vector<T_STR> texts = record_strings(t);
      for (size_t i = 0; i < texts.size() && i < static_cast<size_t>(n); ++i) names[i] = texts[i];
      buf->current += static_cast<T_INT4>(tb);
    }
  }
  if (!TipcMsgSubjectNumsToNames(names, nums.data(), n, conn, own ? T_TRUE : T_FALSE)) {
    T_FREE(names, "subject names");
    return false;
  }
  *names_return = names;
  *count_return = n;
  return true;
}

// ---- the standard properties -----------------------------------------------------------------

// Gives the message one of its three lists, made by the caller: `list` holds n names of their
// own (NULL when n is 0), which the message owns from now on.
bool take_list(T_IPC_MSG msg, T_INT4 plain_key, T_STR *list, T_INT4 n) {
  if (plain_key == kKeyDestServerList) {
    if (!qs::ipc::msg_writable(msg)) {
      qs::ipc::free_str_list(list, n);
      return false;
    }
    qs::ipc::free_str_list(msg->dest_server_list, msg->num_dest_servers);
    msg->dest_server_list = n > 0 ? list : nullptr;
    msg->num_dest_servers = n > 0 ? n : 0;
    return true;
  }
  return (plain_key == kKeyScopeList ? TipcMsgSetScopeList(msg, list, n) : TipcMsgSetDestClientList(msg, list, n)) != 0;
}

// A name list of n entries to fill (NULL for none).
T_STR *new_list(T_INT4 n) { return n > 0 ? static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * n, "string list")) : nullptr; }

// Gives the message one of its three lists; names that arrived as no name become empty.
bool set_list(T_IPC_MSG msg, T_INT4 plain_key, T_STR *names, T_INT4 n) {
  T_STR *list = new_list(n);
  for (T_INT4 i = 0; i < n; ++i) list[i] = TutStrDup(names[i] != nullptr ? names[i] : "");
  return take_list(msg, plain_key, list, n);
}

// Gives the message one of its three lists from a sound str_array record: the strings are
// copied from the record straight into the list.
bool set_list_from_record(T_IPC_MSG msg, T_INT4 plain_key, const unsigned char *r) {
  const T_INT4 n = std::max<T_INT4>(0, Order::local().i32(r + qs::ipc::kExtValue));
  T_STR *list = new_list(n);
  const char *s = reinterpret_cast<const char *>(r + qs::ipc::kExtData + 8 * static_cast<int64_t>(n));
  for (T_INT4 i = 0; i < n; ++i) {
    const size_t bytes = std::strlen(s) + 1;
    list[i] = static_cast<T_STR>(T_MALLOC(bytes, "string list entry"));
    std::memcpy(list[i], s, bytes);
    s += bytes;
  }
  return take_list(msg, plain_key, list, n);
}

T_INT4 plain_list_key(T_INT4 compressed_key) {
  switch (compressed_key) {
    case kKeyDestServers: return kKeyDestServerList;
    case kKeyScopes: return kKeyScopeList;
    default: return kKeyDestClientList;
  }
}

// Whether a key is one whose record the receiver takes as a standard property, with the type
// it must have (0 for keys that are not).
T_INT4 standard_type(T_INT4 key) {
  switch (key) {
    case kKeySender:
    case kKeySenderServer:
    case kKeyDest:
    case kKeyApp: return T_IPC_FT_STR;
    case kKeyDestServerList:
    case kKeyScopeList:
    case kKeyDestClientList: return T_IPC_FT_STR_ARRAY;
    case kKeyCompressedNames:
    case kKeyDestServers:
    case kKeyScopes:
    case kKeyDestClients: return T_IPC_FT_INT4_ARRAY;
    case kKeyLbMode: return T_IPC_FT_INT4;
    case kKeyDeliveryTimeout: return T_IPC_FT_REAL8;
    default: return 0;
  }
}

// The offset of the first record with the key in the message's own buffer, or -1.
int64_t find_record(T_IPC_MSG msg, T_INT4 key) {
  T_IPC_BUF_STRUCT *eb = &msg->header_ext_buf;
  const Order o = Order::local();
  for (int64_t at = 0; at + 8 <= eb->size;) {
    const unsigned char *r = static_cast<unsigned char *>(eb->data) + at;
    const int64_t units = units_of(r, o);
    if (units < 1) return -1;
    if (static_cast<int8_t>(r[qs::ipc::kExtKey]) == key) return at;
    at += units * 8;
  }
  return -1;
}

}  // namespace

namespace qs::ipc {

bool ext_area_sound(const unsigned char *p, int64_t len, Order order) {
  for (int64_t at = 0; at < len;) {
    const int64_t rb = sound_record_at(p + at, len - at, order);
    if (rb < 0) return false;
    at += rb;
  }
  return true;
}

namespace {

// Whether a record is one of the four header strings as text, which unpacking takes into the
// message's strings (any other record of their keys makes the packet corrupt).
inline bool header_string_record(const unsigned char *r) {
  const T_INT4 key = static_cast<int8_t>(r[kExtKey]);
  return r[kExtType] == T_IPC_FT_STR && key >= kKeySender && key <= kKeyApp;
}

// Whether a record is the load-balancing mode as a number, which unpacking takes into the
// message's mode (a record of its key of any other type makes the packet corrupt).
inline bool lb_mode_record(const unsigned char *r) {
  return r[kExtType] == T_IPC_FT_INT4 && static_cast<int8_t>(r[kExtKey]) == kKeyLbMode;
}

// Whether a record is the destination-server list as text (a record of its key of another
// type makes the packet corrupt).
inline bool dest_servers_record(const unsigned char *r) {
  return r[kExtType] == T_IPC_FT_STR_ARRAY && static_cast<int8_t>(r[kExtKey]) == kKeyDestServerList;
}

// Whether a record is one frame_repack writes itself rather than copies.
inline bool stamped_record(const unsigned char *r) {
  return header_string_record(r) || lb_mode_record(r) || dest_servers_record(r);
}

}  // namespace

bool ext_view(const unsigned char *p, int64_t len, FrameView *view) {
  const Order o = Order::local();
  const char *slots[4] = {nullptr, nullptr, nullptr, nullptr};
  static_assert(kKeySenderServer == kKeySender + 1 && kKeyDest == kKeySender + 2 && kKeyApp == kKeySender + 3);
  int32_t lb_mode = 0;
  NameList servers;
  bool plain = true;
  int64_t other = 0;
  // Each record is checked as ext_area_sound checks it and, while the area is plain, read in
  // the same pass.
  for (int64_t at = 0; at < len;) {
    const unsigned char *r = p + at;
    const int64_t rb = sound_record_at(r, len - at, o);
    if (rb < 0) return false;
    at += rb;
    if (!plain) continue;
    if (header_string_record(r)) {
      // The last record of a key counts, as unpacking sets the string once per record.
      const char *text = reinterpret_cast<const char *>(r + kExtValue);
      slots[static_cast<int8_t>(r[kExtKey]) - kKeySender] = text;
      plain = *text != '\0';
    } else if (lb_mode_record(r)) {
      lb_mode = o.i32(r + kExtValue);  // the last one counts here too
    } else if (dest_servers_record(r)) {
      // The last list counts as well (unpacking replaces the list per record).
      const T_INT4 n = o.i32(r + kExtValue);
      servers = NameList::packed(reinterpret_cast<const char *>(r + kExtData + 8 * static_cast<int64_t>(n)), n);
    } else {
      plain = standard_type(static_cast<int8_t>(r[kExtKey])) == 0;
      other += rb;
    }
  }
  view->sender = slots[0];
  view->sender_server = slots[1];
  view->dest = slots[2];
  view->app = slots[3];
  view->lb_mode = lb_mode;
  view->dest_servers = servers;
  view->other_ext_bytes = static_cast<int32_t>(other);
  view->plain_header = plain;
  return true;
}

bool frame_repack(T_IPC_BUF buf, const FrameView &frame, const FrameStamps &stamps) {
  // In the order and form the header writer gives a peer of the current protocol: the four
  // strings, the destination-server list, the load-balancing mode, then the other records as
  // they came.  Their sizes first, so that the buffer grows once (a mode record is one unit).
  struct Text {
    T_INT4 key;
    const char *text;
    int64_t bytes = 0;
    int64_t rb = 0;
  };
  Text texts[] = {{kKeyApp, stamps.app},
                  {kKeyDest, frame.dest},
                  {kKeySender, stamps.sender},
                  {kKeySenderServer, stamps.sender_server}};
  int64_t strings = 0;
  for (Text &t : texts) {
    if (t.text == nullptr) continue;
    t.bytes = static_cast<int64_t>(std::strlen(t.text)) + 1;
    t.rb = str_record_bytes(t.bytes);
    if (t.rb > kMaxUnits * 8) return qs::fail(T_ERR_VAL_TOO_LARGE, false);
    strings += t.rb;
  }
  const int64_t list = stamps.dest_servers.empty() ? 0 : names_record_units(stamps.dest_servers) * 8;
  const int64_t start = buf->size;
  const int64_t total =
      kHeaderBytes + strings + list + (frame.lb_mode != 0 ? 8 : 0) + frame.other_ext_bytes + frame.field_bytes();
  if (total > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, false);
  if (!qs::ipc::buf_reserve(buf, total)) return false;
  unsigned char *h = buf_bytes(buf) + start;
  std::memcpy(h, frame.packet, kHeaderBytes);
  unsigned char *r = h + kHeaderBytes;
  for (const Text &t : texts) {
    if (t.text == nullptr) continue;
    write_str_record(r, t.key, t.text, t.bytes, t.rb);
    r += t.rb;
  }
  buf->size = static_cast<T_INT4>(start + kHeaderBytes + strings);
  auto undo = [&] {
    buf->size = static_cast<T_INT4>(start);
    return false;
  };
  if (list > 0 && !put_names_record(buf, kKeyDestServerList, stamps.dest_servers)) return undo();
  if (frame.lb_mode != 0 && !put_int4_record(buf, kKeyLbMode, frame.lb_mode)) return undo();
  if (frame.other_ext_bytes > 0) {
    const unsigned char *p = frame.packet + kHeaderBytes;
    const Order o = Order::local();
    for (int64_t at = 0; at < frame.ext_size;) {
      const unsigned char *from = p + at;
      const int64_t rb = units_of(from, o) * 8;
      if (!stamped_record(from)) {
        const int64_t to = buf_append(buf, rb, false);
        if (to < 0) return undo();
        std::memcpy(buf_bytes(buf) + to, from, static_cast<size_t>(rb));
      }
      at += rb;
    }
  }
  const int64_t ext = buf->size - start - kHeaderBytes;
  const int64_t body = buf_append(buf, frame.field_bytes(), false);
  if (body < 0) return undo();
  std::memcpy(buf_bytes(buf) + body, frame.fields(), static_cast<size_t>(frame.field_bytes()));
  // Records are whole units and a packed field area ends at a multiple of 8: no padding.
  h = buf_bytes(buf) + start;
  const Order o = Order::local();
  o.put32(h + kHdrSize, buf->size - start);
  o.put32(h + kHdrExtSize, static_cast<int32_t>(ext));
  return true;
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcMsgSetExtPropInternal(T_IPC_BUF buf, T_INT4 key, T_IPC_FT type, T_PTR value, T_INT4 count) {
  if (buf == nullptr || value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (count < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (type < T_IPC_FT_CHAR || type > T_IPC_FT_REAL8_ARRAY) {
    TutWarning("TipcMsgSetExtProp: bad field type %d\n", static_cast<int>(type));
    return qs::fail(T_ERR_FT_INVALID, T_FALSE);
  }
  const T_INT4 before = buf->size;
  if (put_record(buf, key, type, value, count)) return T_TRUE;
  buf->size = before;
  return T_FALSE;
}

T_BOOL TipcMsgGetExtPropInternal(T_IPC_BUF buf, T_PTR value_return, T_INT4 *count_return) {
  if (buf == nullptr || value_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (buf->current < 0) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  const Order o = Order::local();
  unsigned char *r = buf_bytes(buf) + buf->current;
  const int64_t rb = sound_record_at(r, static_cast<int64_t>(buf->size) - buf->current, o);
  if (rb < 0) return T_FALSE;
  const int type = r[qs::ipc::kExtType];
  const T_INT4 n = o.i32(r + qs::ipc::kExtValue);
  unsigned char *v = r + qs::ipc::kExtValue;
  unsigned char *data = r + qs::ipc::kExtData;
  switch (type) {
    case T_IPC_FT_CHAR: *static_cast<unsigned char *>(value_return) = *v; break;
    case T_IPC_FT_INT2: {
      T_INT2 x = o.i16(v);
      std::memcpy(value_return, &x, sizeof(x));
      break;
    }
    case T_IPC_FT_INT4: {
      T_INT4 x = o.i32(v);
      std::memcpy(value_return, &x, sizeof(x));
      break;
    }
    case T_IPC_FT_REAL4: std::memcpy(value_return, v, 4); break;
    case T_IPC_FT_INT8:
    case T_IPC_FT_REAL8: std::memcpy(value_return, data, 8); break;
    case T_IPC_FT_STR: *static_cast<T_STR *>(value_return) = reinterpret_cast<T_STR>(v); break;
    case T_IPC_FT_STR_ARRAY: {
      if (count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
      // The pointer table is built in the record's reserved space.
      if (reinterpret_cast<uintptr_t>(data) % alignof(T_STR) != 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
      std::vector<T_STR> strings = record_strings(r);
      auto *slots = reinterpret_cast<T_STR *>(data);
      for (size_t i = 0; i < strings.size(); ++i) slots[i] = strings[i];
      *static_cast<T_STR **>(value_return) = slots;
      *count_return = n;
      break;
    }
    default:
      if (count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
      *static_cast<T_PTR *>(value_return) = data;
      *count_return = n;
      break;
  }
  buf->current += static_cast<T_INT4>(rb);
  return T_TRUE;
}

T_BOOL TipcMsgSetExtProp(T_IPC_MSG msg, T_INT4 key, T_IPC_FT type, T_PTR value, T_INT4 count) {
  if (msg == nullptr || value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  // A receiver takes the standard keys as the sender, destination and so on: an application
  // property may not pose as one of them.
  if (key < -128 || key > 127 || (key >= -128 && key <= -111) || key == kKeyDeliveryTimeout) {
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  // The record is built aside first: the value may lie in the message's own records.
  T_IPC_BUF record = TipcBufCreate(64);
  T_BOOL ok = TipcMsgSetExtPropInternal(record, key, type, value, count);
  if (ok) {
    int64_t old = find_record(msg, key);
    if (old >= 0) {
      const int64_t units = units_of(static_cast<unsigned char *>(msg->header_ext_buf.data) + old, Order::local());
      TipcBufDeleteRange(&msg->header_ext_buf, static_cast<T_INT4>(old), static_cast<T_INT4>(old + units * 8));
    }
    int64_t at = qs::ipc::buf_append(&msg->header_ext_buf, record->size, false);
    ok = at >= 0;
    if (ok) std::memcpy(buf_bytes(&msg->header_ext_buf) + at, record->data, record->size);
  } else {
    // A failing add still leaves the key without a record.
    qs::ErrStateGuard keep;
    int64_t old = find_record(msg, key);
    if (old >= 0) {
      const int64_t units = units_of(static_cast<unsigned char *>(msg->header_ext_buf.data) + old, Order::local());
      TipcBufDeleteRange(&msg->header_ext_buf, static_cast<T_INT4>(old), static_cast<T_INT4>(old + units * 8));
    }
  }
  qs::ErrStateGuard keep;
  TipcBufDestroy(record);
  return ok;
}

T_BOOL TipcMsgGetExtProp(T_IPC_MSG msg, T_INT4 key, T_IPC_FT *type_return, T_PTR value_return,
                         T_INT4 *count_return) {
  if (msg == nullptr || value_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  const int64_t at = find_record(msg, key);
  if (at < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  T_IPC_BUF_STRUCT *eb = &msg->header_ext_buf;
  if (type_return != nullptr) *type_return = static_cast<T_IPC_FT>(buf_bytes(eb)[at + qs::ipc::kExtType]);
  eb->current = static_cast<T_INT4>(at);
  return TipcMsgGetExtPropInternal(eb, value_return, count_return);
}

T_BOOL TipcMsgDeleteExtProp(T_IPC_MSG msg, T_INT4 key) {
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  const int64_t at = find_record(msg, key);
  if (at < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  const int64_t units = units_of(buf_bytes(&msg->header_ext_buf) + at, Order::local());
  return TipcBufDeleteRange(&msg->header_ext_buf, static_cast<T_INT4>(at), static_cast<T_INT4>(at + units * 8));
}

T_BOOL TipcMsgSubjectNameToNum(T_INT4 *num_return, T_CONST_STR name, T_IPC_CONN conn) {
  if (num_return == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *num_return = name_to_num(name, conn);
  return T_TRUE;
}

T_BOOL TipcMsgSubjectNumToName(T_STR *name_return, T_INT4 num, T_IPC_CONN conn, T_BOOL own) {
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (own != T_FALSE && own != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_CONST_STR name = nullptr;
  if (!resolve(num, *name_return, conn, own == T_TRUE, &name)) return T_FALSE;
  *name_return = name != nullptr ? TutStrDup(name) : nullptr;
  return T_TRUE;
}

T_BOOL TipcMsgSubjectNamesToNums(T_INT4 *nums, T_STR *names, T_INT4 *count_in_out, T_IPC_CONN conn) {
  if (nums == nullptr || names == nullptr || count_in_out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const T_INT4 n = *count_in_out;
  if (n < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  T_INT4 kept = 0;
  for (T_INT4 i = 0; i < n; ++i) {
    nums[i] = name_to_num(names[i], conn);
    if (nums[i] < 0) names[kept++] = names[i];
  }
  *count_in_out = kept;
  return T_TRUE;
}

T_BOOL TipcMsgSubjectNumsToNames(T_STR *names, T_INT4 *nums, T_INT4 count, T_IPC_CONN conn, T_BOOL own) {
  if (names == nullptr || nums == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (own != T_FALSE && own != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (count < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  std::vector<T_CONST_STR> out(count);
  T_INT4 next_text = 0;
  for (T_INT4 i = 0; i < count; ++i) {
    T_CONST_STR text = nums[i] < 0 ? names[next_text++] : nullptr;
    if (!resolve(nums[i], text, conn, own == T_TRUE, &out[i])) return T_FALSE;
  }
  for (T_INT4 i = 0; i < count; ++i) names[i] = const_cast<T_STR>(out[i]);
  return T_TRUE;
}

T_BOOL TipcMsgSetExtPropStr(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_CONST_STR name) {
  if (buf == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_INT4 num = name_to_num(name, conn);
  if (!TipcMsgSetExtPropInternal(buf, key, T_IPC_FT_INT4, &num, 1)) return T_FALSE;
  return num >= 0 || TipcMsgSetExtPropInternal(buf, key + 1, T_IPC_FT_STR, const_cast<T_STR>(name), 1);
}

T_BOOL TipcMsgGetExtPropStr(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_BOOL own, T_STR *name_return) {
  if (buf == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = nullptr;
  if (own != T_FALSE && own != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const Order o = Order::local();
  const int64_t end = buf->size;
  if (buf->current < 0) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  unsigned char *r = buf_bytes(buf) + buf->current;
  const int64_t rb = sound_record_at(r, end - buf->current, o);
  if (rb < 0 || r[qs::ipc::kExtType] != T_IPC_FT_INT4) return T_FALSE;
  const T_INT4 num = o.i32(r + qs::ipc::kExtValue);
  const T_INT4 record_key = static_cast<int8_t>(r[qs::ipc::kExtKey]);
  buf->current += static_cast<T_INT4>(rb);
  T_STR text = nullptr;
  if (num < 0 && end - buf->current >= 8) {
    unsigned char *t = buf_bytes(buf) + buf->current;
    const int64_t tb = sound_record_at(t, end - buf->current, o);
    if (tb > 0 && t[qs::ipc::kExtType] == T_IPC_FT_STR && static_cast<int8_t>(t[qs::ipc::kExtKey]) == record_key + 1) {
      text = reinterpret_cast<T_STR>(t + qs::ipc::kExtValue);
      buf->current += static_cast<T_INT4>(tb);
    }
  }
  (void)key;
  T_STR name = text;
  if (!TipcMsgSubjectNumToName(&name, num, conn, own)) return T_FALSE;
  *name_return = name;
  return T_TRUE;
}

T_BOOL TipcMsgSetExtPropSubjectNames(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_STR *names, T_INT4 count) {
  if (buf == nullptr || names == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (count <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  std::vector<T_INT4> nums(count);
  std::vector<T_STR> texts(names, names + count);
  T_INT4 travelling = count;
  TipcMsgSubjectNamesToNums(nums.data(), texts.data(), &travelling, conn);
  if (!TipcMsgSetExtPropInternal(buf, key, T_IPC_FT_INT4_ARRAY, nums.data(), count)) return T_FALSE;
  return travelling == 0 || TipcMsgSetExtPropInternal(buf, key + 1, T_IPC_FT_STR_ARRAY, texts.data(), travelling);
}

T_BOOL TipcMsgGetExtPropSubjectNames(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_BOOL own, T_STR **names_return,
                                     T_INT4 *count_return) {
  if (buf == nullptr || names_return == nullptr || count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (own != T_FALSE && own != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  (void)key;
  return read_subject_names(buf, buf->size, conn, own == T_TRUE, names_return, count_return);
}

T_BOOL TipcMsgSetPropsInternal(T_IPC_MSG msg, T_IPC_BUF buf, T_IPC_CONN conn) {
  if (msg == nullptr || buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  const bool old_peer = conn != nullptr && conn->peer_protocol_version < kProtocolWithClientNumbers;
  auto str = [&](T_INT4 key, T_STR s) { return s == nullptr || put_str_record(buf, key, s); };
  auto numbered = [&](T_INT4 key, T_IPC_CONN c, T_STR *names, T_INT4 n) {
    return n <= 0 || TipcMsgSetExtPropSubjectNames(buf, key, c, names, n);
  };
  bool ok;
  if (msg->header_encode || old_peer) {
    T_STR four[4] = {msg->sender, msg->sender_server, msg->dest, msg->app};
    bool any = four[0] != nullptr || four[1] != nullptr || four[2] != nullptr || four[3] != nullptr;
    ok = (!any || TipcMsgSetExtPropSubjectNames(buf, kKeyCompressedNames, conn, four, 4)) &&
         numbered(kKeyDestServers, conn, msg->dest_server_list, msg->num_dest_servers) &&
         numbered(kKeyScopes, conn, msg->scope_list, msg->num_scopes) &&
         numbered(kKeyDestClients, old_peer ? nullptr : conn, msg->dest_client_list, msg->num_dest_clients);
  } else {
    ok = str(kKeyApp, msg->app) && str(kKeyDest, msg->dest) && str(kKeySender, msg->sender) &&
         str(kKeySenderServer, msg->sender_server);
    // The lists, which few messages have.
    if (ok && (msg->num_dest_servers > 0 || msg->num_scopes > 0 || msg->num_dest_clients > 0)) {
      auto list = [&](T_INT4 key, T_STR *names, T_INT4 n) {
        return n <= 0 || put_record(buf, key, T_IPC_FT_STR_ARRAY, names, n);
      };
      ok = list(kKeyDestServerList, msg->dest_server_list, msg->num_dest_servers) &&
           list(kKeyScopeList, msg->scope_list, msg->num_scopes) &&
           list(kKeyDestClientList, msg->dest_client_list, msg->num_dest_clients);
    }
  }
  if (ok && msg->lb_mode != 0) ok = put_int4_record(buf, kKeyLbMode, msg->lb_mode);
  if (ok && conn == nullptr) ok = put_record(buf, kKeyDeliveryTimeout, T_IPC_FT_REAL8, &msg->delivery_timeout, 1);
  if (ok && msg->header_ext_buf.size > 0) {
    int64_t at = qs::ipc::buf_append(buf, msg->header_ext_buf.size, false);
    ok = at >= 0;
    if (ok) std::memcpy(buf_bytes(buf) + at, msg->header_ext_buf.data, msg->header_ext_buf.size);
  }
  return ok ? T_TRUE : T_FALSE;
}

T_BOOL TipcMsgGetPropsInternal(T_IPC_MSG msg, T_IPC_BUF buf, T_INT4 size, T_IPC_CONN conn, T_BOOL own) {
  if (msg == nullptr || buf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (own != T_FALSE && own != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (size == 0) return T_TRUE;
  const int64_t start = buf->current;
  if (size < 0 || start < 0 || start + size > buf->size) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  if (!qs::ipc::ext_area_sound(buf_bytes(buf) + start, size, Order::local())) return T_FALSE;
  return qs::ipc::get_props(msg, buf, size, conn, own == T_TRUE) ? T_TRUE : T_FALSE;
}

}  // extern "C"

namespace qs::ipc {

bool get_props(T_IPC_MSG msg, T_IPC_BUF buf, int64_t size, T_IPC_CONN conn, bool own) {
  const int64_t end = buf->current + size;
  const Order o = Order::local();
  bool ok = true;
  while (ok && buf->current < end) {
    unsigned char *r = buf_bytes(buf) + buf->current;
    const int64_t rb = units_of(r, o) * 8;
    const int type = r[qs::ipc::kExtType];
    const T_INT4 key = static_cast<int8_t>(r[qs::ipc::kExtKey]);
    if (type == T_IPC_FT_STR && key >= kKeySender && key <= kKeyApp) {
      // One of the four header strings, its text ending within the record (checked).
      static constexpr T_STR T_IPC_MSG_STRUCT::*kSlots[] = {&T_IPC_MSG_STRUCT::sender, &T_IPC_MSG_STRUCT::sender_server,
                                                            &T_IPC_MSG_STRUCT::dest, &T_IPC_MSG_STRUCT::app};
      static_assert(kKeySenderServer == kKeySender + 1 && kKeyDest == kKeySender + 2 && kKeyApp == kKeySender + 3);
      qs::ipc::header_str_set(msg, &(msg->*kSlots[key - kKeySender]), reinterpret_cast<T_STR>(r + qs::ipc::kExtValue),
                              static_cast<size_t>(rb - qs::ipc::kExtValue));
      buf->current += static_cast<T_INT4>(rb);
      continue;
    }
    const T_INT4 wanted = standard_type(key);
    if (wanted != 0 && wanted != type) return qs::fail(T_ERR_MSG_CORRUPT, false);
    switch (key) {
      case kKeyDestServerList:
      case kKeyScopeList:
      case kKeyDestClientList:
        ok = set_list_from_record(msg, key, r);
        break;
      case kKeyCompressedNames:
      case kKeyDestServers:
      case kKeyScopes:
      case kKeyDestClients: {
        T_IPC_CONN c = conn;
        if (key == kKeyDestClients && c != nullptr && c->peer_protocol_version < kProtocolWithClientNumbers) c = nullptr;
        T_STR *names = nullptr;
        T_INT4 n = 0;
        if (!read_subject_names(buf, end, c, own, &names, &n)) return false;
        if (key == kKeyCompressedNames) {
          if (n != 4) {
            ok = qs::fail(T_ERR_MSG_CORRUPT, false);
          } else {
            qs::ipc::header_str_set(msg, &msg->sender, names[0]);
            qs::ipc::header_str_set(msg, &msg->sender_server, names[1]);
            qs::ipc::header_str_set(msg, &msg->dest, names[2]);
            qs::ipc::header_str_set(msg, &msg->app, names[3]);
          }
        } else {
          ok = set_list(msg, plain_list_key(key), names, n);
        }
        T_FREE(names, "subject names");
        msg->header_encode = 1;
        continue;  // the cursor is past the records already
      }
      case kKeyLbMode: msg->lb_mode = o.i32(r + 4); break;
      case kKeyDeliveryTimeout: std::memcpy(&msg->delivery_timeout, r + 8, 8); break;
      default: {
        int64_t at = qs::ipc::buf_append(&msg->header_ext_buf, rb, false);
        ok = at >= 0;
        if (ok) std::memcpy(buf_bytes(&msg->header_ext_buf) + at, r, rb);
        break;
      }
    }
    buf->current += static_cast<T_INT4>(rb);
  }
  if (ok) buf->current = static_cast<T_INT4>(end);
  return ok;
}

}  // namespace qs::ipc

extern "C" {


T_BOOL TipcMsgPrintExtProps(T_IPC_MSG msg, T_OUT_FUNC func) {
  if (msg == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  T_IPC_BUF_STRUCT *eb = &msg->header_ext_buf;
  if (eb->size <= 0) return T_TRUE;
  qs::ErrStateGuard keep;
  const Order o = Order::local();
  TipcMsgPrintIndent(func);
  func("header extensions (%ld bytes):\n", static_cast<long>(eb->size));
  for (int64_t at = 0; at < eb->size;) {
    unsigned char *r = buf_bytes(eb) + at;
    const int64_t rb = sound_record_at(r, eb->size - at, o);
    if (rb < 0) break;
    at += rb;
    const int type = r[qs::ipc::kExtType];
    const int64_t n = o.i32(r + 4);
    const unsigned char *data = r + 8;
    TipcMsgPrintIndent(func);
    func("  key %d\n", static_cast<int>(static_cast<int8_t>(r[qs::ipc::kExtKey])));
    T_STR name = nullptr;
    if (!TipcFtToStr(static_cast<T_IPC_FT>(type), &name)) {
      TipcMsgPrintIndent(func);
      func("bad ext type %d\n", type);
      continue;
    }
    TipcMsgPrintIndent(func);
    func("  %s", name);
    auto each = [&](int width, auto print_one) {
      for (int64_t i = 0; i < n; ++i) print_one(data + width * i);
      func("\n");
    };
    switch (type) {
      case T_IPC_FT_CHAR: func(" '%c'\n", r[4]); break;
      case T_IPC_FT_BINARY: func(" (%ld bytes)\n", static_cast<long>(n)); break;
      case T_IPC_FT_STR: func(" \"%s\"\n", reinterpret_cast<char *>(r + 4)); break;
      case T_IPC_FT_STR_ARRAY:
        for (T_STR s : record_strings(r)) func(" \"%s\"", s);
        func("\n");
        break;
      case T_IPC_FT_INT2: func(" %d\n", static_cast<int>(o.i16(r + 4))); break;
      case T_IPC_FT_INT2_ARRAY: each(2, [&](const unsigned char *p) { func(" %d", static_cast<int>(o.i16(p))); }); break;
      case T_IPC_FT_INT4: func(" %ld\n", static_cast<long>(o.i32(r + 4))); break;
      case T_IPC_FT_INT4_ARRAY: each(4, [&](const unsigned char *p) { func(" %ld", static_cast<long>(o.i32(p))); }); break;
      case T_IPC_FT_INT8:
      case T_IPC_FT_INT8_ARRAY: {
        const int64_t count = type == T_IPC_FT_INT8 ? 1 : n;
        for (int64_t i = 0; i < count; ++i) {
          T_INT8 x;
          std::memcpy(&x, data + 8 * i, 8);
          func(" %lld", static_cast<long long>(x));
        }
        func("\n");
        break;
      }
      case T_IPC_FT_REAL4: {
        T_REAL4 x;
        std::memcpy(&x, r + 4, 4);
        func(" %s\n", TutRealToStr(x));
        break;
      }
      case T_IPC_FT_REAL4_ARRAY:
        each(4, [&](const unsigned char *p) {
          T_REAL4 x;
          std::memcpy(&x, p, 4);
          func(" %s", TutRealToStr(x));
        });
        break;
      case T_IPC_FT_REAL8: {
        T_REAL8 x;
        std::memcpy(&x, data, 8);
        func(" %s\n", TutRealToStr(x));
        break;
      }
      case T_IPC_FT_REAL8_ARRAY:
        each(8, [&](const unsigned char *p) {
          T_REAL8 x;
          std::memcpy(&x, p, 8);
          func(" %s", TutRealToStr(x));
        });
        break;
      default: func("\n"); break;
    }
  }
  return T_TRUE;
}

}  // extern "C"
