// The byte layouts of the guaranteed-delivery files and the checks that read them back.
#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "gmd_internal.h"
#include "../wire_internal.h"

namespace qs::ipc::gmd {

namespace {

// Map record offsets: a message record's fields; the header keeps hsn, in_use and num_entries
// where a message record keeps seq_num, pos and size.
constexpr int kRecTime = 0, kRecSeq = 8, kRecPos = 12, kRecSize = 16, kRecPad = 20;

// Whether the packet of a record stands: a whole sound packet within the reserved bytes that
// carries the record's number.
bool packet_stands(const T_IPC_SPOOL_ENTRY_STRUCT &r, const MsgReader &read_msg) {
  std::vector<unsigned char> word;
  if (!read_msg(r.pos, 4, &word) || word.size() != 4) return false;
  const int64_t len = Order::local().i32(word.data());
  if (len < kHeaderBytes || len % 8 != 0 || len > r.size) return false;
  std::vector<unsigned char> bytes;
  if (!read_msg(r.pos, len, &bytes) || static_cast<int64_t>(bytes.size()) != len) return false;
  std::vector<uint64_t> aligned(static_cast<size_t>(len) / 8);
  std::memcpy(aligned.data(), bytes.data(), static_cast<size_t>(len));
  T_IPC_BUF_STRUCT buf{aligned.data(), 0, static_cast<T_INT4>(len), static_cast<T_INT4>(len), 1};
  qs::ErrStateGuard keep;
  T_IPC_MSG msg = TipcBufMsgNext(&buf, T_FALSE, nullptr, T_FALSE);
  if (msg == nullptr) return false;
  const bool same = msg->seq_num == r.seq_num && msg->delivery_mode != T_IPC_DELIVERY_BEST_EFFORT;
  TipcMsgDestroy(msg);
  return same;
}

}  // namespace

void put_map_record(unsigned char *p, const T_IPC_SPOOL_ENTRY_STRUCT &r) {
  const Order o = Order::local();
  std::memcpy(p + kRecTime, &r.expiration_time, sizeof(T_REAL8));
  o.put32(p + kRecSeq, r.seq_num);
  o.put32(p + kRecPos, r.pos);
  o.put32(p + kRecSize, r.size);
  o.put32(p + kRecPad, 0);
}

T_IPC_SPOOL_ENTRY_STRUCT get_map_record(const unsigned char *p) {
  const Order o = Order::local();
  T_IPC_SPOOL_ENTRY_STRUCT r{};
  std::memcpy(&r.expiration_time, p + kRecTime, sizeof(T_REAL8));
  r.seq_num = o.i32(p + kRecSeq);
  r.pos = o.i32(p + kRecPos);
  r.size = o.i32(p + kRecSize);
  return r;
}

void put_msg_header(unsigned char *p) { msg_file_header(p); }

bool msg_header_ok(const unsigned char *p) { return msg_file_header_error(p) == 0; }

SpoolImage read_spool_image(const unsigned char *map, size_t map_len, int64_t msg_size, const MsgReader &read_msg) {
  SpoolImage img;
  if (map_len < static_cast<size_t>(kMapRecordBytes)) {
    // Only a creation cut short leaves less than a header: nothing was ever spooled.
    img.header_damaged = map_len > 0;
    img.changed = true;
    return img;
  }
  const T_IPC_SPOOL_ENTRY_STRUCT header = get_map_record(map);
  img.hsn = header.seq_num;
  img.in_use = header.pos != 0;
  const int64_t declared = header.size;
  const int64_t held = static_cast<int64_t>(map_len / kMapRecordBytes);
  int64_t count = declared;
  if (declared < 1 || declared > held) {
    img.header_damaged = true;
    count = held;
  }
  std::unordered_set<T_INT4> seen;
  int64_t end = kMsgHeaderBytes;  // the first byte after the last record that stands
  std::vector<T_IPC_SPOOL_ENTRY_STRUCT> original;
  for (int64_t i = 1; i < count; ++i) {
    T_IPC_SPOOL_ENTRY_STRUCT r = get_map_record(map + i * kMapRecordBytes);
    original.push_back(r);
    if (r.seq_num == 0) continue;  // a hole
    const bool placed = msg_size >= 0 && r.pos >= end && r.size >= kHeaderBytes &&
                        static_cast<int64_t>(r.pos) + r.size <= msg_size;
    if (!placed || !std::isfinite(r.expiration_time) || seen.count(r.seq_num) != 0 || !packet_stands(r, read_msg)) {
      img.dropped.push_back(r.seq_num);
      continue;
    }
    seen.insert(r.seq_num);
    // The number to go on from: the header's, or a higher one a record holds.
    if (static_cast<int32_t>(static_cast<uint32_t>(r.seq_num) - static_cast<uint32_t>(img.hsn)) > 0) {
      img.hsn = r.seq_num;
    }
    // The space between the records that stand becomes a hole.
    if (r.pos > end) {
      img.records.push_back(T_IPC_SPOOL_ENTRY_STRUCT{0.0, 0, static_cast<T_INT4>(end),
                                                     static_cast<T_INT4>(r.pos - end), nullptr});
    }
    r.clone = nullptr;
    img.records.push_back(r);
    end = static_cast<int64_t>(r.pos) + r.size;
  }
  auto same = [](const T_IPC_SPOOL_ENTRY_STRUCT &a, const T_IPC_SPOOL_ENTRY_STRUCT &b) {
    return a.seq_num == b.seq_num && a.pos == b.pos && a.size == b.size &&
           std::memcmp(&a.expiration_time, &b.expiration_time, sizeof(T_REAL8)) == 0;
  };
  bool equal = original.size() == img.records.size();
  for (size_t i = 0; equal && i < original.size(); ++i) equal = same(original[i], img.records[i]);
  img.rebuilt = !equal || img.hsn != header.seq_num;
  img.changed = img.damaged() || static_cast<int64_t>(map_len) != count * kMapRecordBytes;
  return img;
}

HsnImage read_hsn_image(const unsigned char *data, size_t len) {
  HsnImage img;
  std::unordered_set<std::string> names;
  size_t start = 0;
  while (start < len) {
    const void *nul = std::memchr(data + start, '\0', len - start);
    if (nul == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const unsigned char *>(nul) - data);
    if (len - at - 1 < 4 || at + 1 > static_cast<size_t>(INT32_MAX)) break;
    std::string name(reinterpret_cast<const char *>(data + start), at - start);
    const T_INT4 value = Order::local().i32(data + at + 1);
    std::string key = name;
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (names.insert(key).second) {
      img.records.push_back(HsnImage::Record{name, value, static_cast<T_INT4>(at + 1)});
    } else {
      img.damaged = true;
    }
    start = at + 5;
  }
  img.intact = start;
  if (start != len) img.damaged = true;
  return img;
}

}  // namespace qs::ipc::gmd
