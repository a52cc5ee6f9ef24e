// The spool: the guaranteed messages a connection sent and has not seen acknowledged, with the
// sequence numbers it hands out.  In file mode a pair of files: the map (.map), an array of
// 24-byte records whose first is the header, and the message file (.msg), a binary message file
// holding the packets at the records' positions, with the space of acknowledged messages
// reused first-fit.  In memory mode ("_memory") the records hold clones of the messages.
//
// Every change reaches the operating system before the call returns (no sync to the disk):
// an insert writes its record, sets in_use in the header, writes the packet and clears in_use;
// a delete writes the record it turned into a hole, or the whole map in one write when records
// merged.  Whatever a killed process left half-written is checked when the spool is opened
// again (see read_spool_image).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gmd_internal.h"
#include "../wire_internal.h"
#include "../crypt/crypt_internal.h"

namespace {

using namespace qs::ipc::gmd;

// The header's fields, kept in record 0 where a message record keeps seq_num, pos and size.
T_INT4 &hsn_of(T_IPC_SPOOL s) { return s->entries[0].seq_num; }
T_INT4 &in_use_of(T_IPC_SPOOL s) { return s->entries[0].pos; }
T_INT4 &count_of(T_IPC_SPOOL s) { return s->entries[0].size; }

bool is_hole(const T_IPC_SPOOL_ENTRY_STRUCT &r) { return r.seq_num == 0; }

bool sys_fail() {
  TutErrNumSetC(errno);
  return false;
}

T_INT4 memory_account(T_IPC_MSG msg) {
  return msg->field_data_buf.size + msg->variable_data_buf.size + kMemoryOverhead;
}

void reserve(T_IPC_SPOOL s, T_INT4 need) {
  if (need <= s->max_entries) return;
  T_INT4 max = s->max_entries;
  while (max < need) max *= 2;
  s->entries = static_cast<T_IPC_SPOOL_ENTRY>(
      T_REALLOC(s->entries, static_cast<size_t>(max) * sizeof(T_IPC_SPOOL_ENTRY_STRUCT), "spool entries"));
  std::memset(s->entries + s->max_entries, 0, static_cast<size_t>(max - s->max_entries) * sizeof(T_IPC_SPOOL_ENTRY_STRUCT));
  s->max_entries = max;
}

void remove_record(T_IPC_SPOOL s, T_INT4 i) {
  T_INT4 &n = count_of(s);
  std::memmove(s->entries + i, s->entries + i + 1, static_cast<size_t>(n - i - 1) * sizeof(T_IPC_SPOOL_ENTRY_STRUCT));
  --n;
  std::memset(s->entries + n, 0, sizeof(T_IPC_SPOOL_ENTRY_STRUCT));
}

// After a failed write the file's bytes are not known: from then on every write goes to the
// file at once, as without an image.
void drop_image(T_IPC_SPOOL s) {
  delete s->map_image;
  s->map_image = nullptr;
}

// Hands the image's unwritten bytes to the file in one write.
bool flush_image(T_IPC_SPOOL s) {
  MapImage *img = s->map_image;
  if (img == nullptr || img->dirty_to == img->dirty_from) return true;
  if (!write_at(s->map_file, img->bytes.data() + img->dirty_from, img->dirty_to - img->dirty_from,
                static_cast<int64_t>(img->dirty_from))) {
    drop_image(s);
    return false;
  }
  img->dirty_from = img->dirty_to = 0;
  return true;
}

void mark_written(MapImage *img, size_t from, size_t to) {
  if (img->dirty_to == img->dirty_from) {
    img->dirty_from = from;
    img->dirty_to = to;
  } else {
    img->dirty_from = std::min(img->dirty_from, from);
    img->dirty_to = std::max(img->dirty_to, to);
  }
}

// Writes records first .. last (inclusive) of the map: in one write, with whatever gathered
// deletes left unwritten, unless this is a gathered delete.
bool write_records(T_IPC_SPOOL s, T_INT4 first, T_INT4 last) {
  const size_t from = static_cast<size_t>(first) * kMapRecordBytes;
  const size_t to = static_cast<size_t>(last + 1) * kMapRecordBytes;
  MapImage *img = s->map_image;
  if (img == nullptr) {
    std::vector<unsigned char> bytes(to - from);
    for (T_INT4 i = first; i <= last; ++i) put_map_record(bytes.data() + static_cast<size_t>(i - first) * kMapRecordBytes, s->entries[i]);
    return write_at(s->map_file, bytes.data(), bytes.size(), static_cast<int64_t>(from));
  }
  if (img->bytes.size() < to) img->bytes.resize(to);
  for (T_INT4 i = first; i <= last; ++i) put_map_record(img->bytes.data() + static_cast<size_t>(i) * kMapRecordBytes, s->entries[i]);
  mark_written(img, from, to);
  return img->gather || flush_image(s);
}

// The whole map in one write.  Records left beyond num_entries by a shrinking map are ignored
// by the reader; the map is cut to its records when it is rewritten after an opening or
// empties (cutting it on every delete would cost a truncation per acknowledgement).  A cut is
// never gathered: what is unwritten goes first.
bool write_map(T_IPC_SPOOL s, bool cut = false) {
  if (!write_records(s, 0, count_of(s) - 1)) return false;
  if (!cut) return true;
  if (!flush_image(s)) return false;
  const size_t keep = static_cast<size_t>(count_of(s)) * kMapRecordBytes;
  if (ftruncate(s->map_file, static_cast<off_t>(keep)) != 0) return sys_fail();
  if (s->map_image != nullptr && s->map_image->bytes.size() > keep) s->map_image->bytes.resize(keep);
  return true;
}

// The whole map written after a delete removed the records `removed` (in the order of their
// removal, each an index at the time) from a map of count_before records, and changed the
// header and record `changed` (none when it is past the end): what write_map writes, with the
// records that only moved moved in the image instead of encoded again.  Records from the new
// end up to count_before keep their bytes, as the whole-map write leaves them in the file.
bool write_shifted(T_IPC_SPOOL s, const T_INT4 *removed, int n_removed, T_INT4 count_before, T_INT4 changed) {
  MapImage *img = s->map_image;
  constexpr size_t R = kMapRecordBytes;
  const size_t end = static_cast<size_t>(count_of(s)) * R;
  const size_t before = static_cast<size_t>(count_before) * R;
  if (img == nullptr || img->bytes.size() < before) return write_map(s);
  unsigned char *bytes = img->bytes.data();
  unsigned char kept[3 * R];
  std::memcpy(kept, bytes + end, before - end);
  size_t live = static_cast<size_t>(count_before);
  for (int k = 0; k < n_removed; ++k, --live) {
    const auto at = static_cast<size_t>(removed[k]);
    std::memmove(bytes + at * R, bytes + (at + 1) * R, (live - at - 1) * R);
  }
  std::memcpy(bytes + end, kept, before - end);
  put_map_record(bytes, s->entries[0]);
  if (changed < count_of(s)) put_map_record(bytes + static_cast<size_t>(changed) * R, s->entries[changed]);
  mark_written(img, 0, end);
  return img->gather || flush_image(s);
}

// The image of an opened map: the file's bytes.  Without one (the file cannot be read whole)
// every write goes to the file at once.
void load_image(T_IPC_SPOOL s) {
  qs::ErrStateGuard keep;
  struct stat st {};
  if (fstat(s->map_file, &st) != 0 || st.st_size < 0) return;
  auto img = new MapImage();
  img->bytes.resize(static_cast<size_t>(st.st_size));
  if (!img->bytes.empty() && !read_at(s->map_file, img->bytes.data(), img->bytes.size(), 0)) {
    delete img;
    return;
  }
  s->map_image = img;
}

T_INT4 find(T_IPC_SPOOL s, T_INT4 seq) {
  for (T_INT4 i = 1; i < count_of(s); ++i) {
    if (s->entries[i].seq_num == seq) return i;
  }
  return -1;
}

void free_spool(T_IPC_SPOOL s) {
  qs::ErrStateGuard keep;
  if (s->map_image != nullptr) {
    if (s->map_file >= 0) flush_image(s);
    delete s->map_image;
  }
  if (s->entries != nullptr) {
    for (T_INT4 i = 1; i < count_of(s); ++i) {
      if (s->entries[i].clone != nullptr) TipcMsgDestroy(s->entries[i].clone);
    }
    T_FREE(s->entries, "spool entries");
  }
  if (s->msg_file >= 0) close(s->msg_file);
  if (s->map_file >= 0) close(s->map_file);
  if (s->packet_buf.data != nullptr) T_FREE(s->packet_buf.data, "spool packet");
  if (s->full_name != nullptr) T_FREE(s->full_name, "spool full name");
  T_FREE(s->name, "spool name");
  T_FREE(s, "spool");
}

T_IPC_SPOOL give_up(T_IPC_SPOOL s) {
  free_spool(s);
  return nullptr;
}

// Reads the packet of record i from the message file into a new message.
bool read_packet(T_IPC_SPOOL s, T_INT4 i, T_IPC_MSG *msg) {
  const T_IPC_SPOOL_ENTRY_STRUCT &r = s->entries[i];
  unsigned char word[4];
  if (!read_at(s->msg_file, word, sizeof word, r.pos)) return false;
  const int64_t len = qs::ipc::Order::local().i32(word);
  if (len < qs::ipc::kHeaderBytes || len % 8 != 0 || len > r.size) return qs::fail(T_ERR_FILE_CORRUPT, false);
  T_IPC_BUF_STRUCT &buf = s->packet_buf;
  buf.size = 0;
  buf.current = 0;
  if (!qs::ipc::buf_reserve(&buf, len)) return false;
  if (!read_at(s->msg_file, buf.data, static_cast<size_t>(len), r.pos)) return false;
  buf.size = static_cast<T_INT4>(len);
  *msg = TipcBufMsgNext(&buf, T_FALSE, nullptr, T_FALSE);
  return *msg != nullptr;
}

// The original send time of a record's message.
T_REAL8 send_time(const T_IPC_SPOOL_ENTRY_STRUCT &r, T_IPC_MSG msg) {
  if (r.expiration_time < 0.0) return -r.expiration_time;
  return r.expiration_time - msg->delivery_timeout;
}

bool read_index(T_IPC_SPOOL s, T_INT4 i, T_IPC_MSG *msg, T_REAL8 *time) {
  if (s->memory_mode) {
    *msg = s->entries[i].clone;
  } else if (!read_packet(s, i, msg)) {
    return false;
  }
  if (time != nullptr) *time = send_time(s->entries[i], *msg);
  return true;
}

std::string numbers_text(const std::vector<T_INT4> &numbers) {
  std::string text;
  for (T_INT4 n : numbers) {
    if (!text.empty()) text += ", ";
    text += std::to_string(n);
  }
  return text.empty() ? "none" : text;
}

// Opens both files of an existing or new spool in the process's directory.
bool open_files(T_IPC_SPOOL s, const char *base_name) {
  Dir dir;
  if (!dir.open(true)) return false;
  std::string map_name;
  std::string msg_name;
  if (!dir.file_name(base_name, ".map", true, &map_name) || !dir.file_name(base_name, ".msg", true, &msg_name)) {
    return false;
  }
  std::string base = map_name.substr(0, map_name.size() - 4);
  s->full_name = TutStrDup((dir.path() + "/" + base).c_str());
  const std::string map_path = std::string(s->full_name) + ".map";
  const std::string msg_path = std::string(s->full_name) + ".msg";

  s->map_file = open_existing(dir.fd(), map_name);
  if (s->map_file < 0 && TutErrNumGet() != T_ERR_DOESNT_EXIST) return false;
  const bool map_found = s->map_file >= 0;
  s->msg_file = open_existing(dir.fd(), msg_name);
  if (s->msg_file < 0 && TutErrNumGet() != T_ERR_DOESNT_EXIST) return false;
  const bool msg_found = s->msg_file >= 0;
  if (!map_found && msg_found) {
    // The numbers handed out are unknown: numbering again from 1 would make receivers take the
    // resent messages for old ones.
    TutWarning("GMD spool <%s> has no map file; its sequence numbers are unknown.\n", msg_path.c_str());
    return qs::fail(T_ERR_FILE_CORRUPT, false);
  }
  if (!map_found) {
    s->map_file = create_new(dir.fd(), map_name);
    if (s->map_file < 0 || !lock_file(s->map_file, map_path) || !write_records(s, 0, 0)) return false;
  } else if (!lock_file(s->map_file, map_path)) {
    return false;
  }

  int64_t msg_size = -1;
  if (msg_found) {
    struct stat st {};
    if (fstat(s->msg_file, &st) != 0) return sys_fail();
    msg_size = st.st_size;
    unsigned char h[kMsgHeaderBytes];
    if (msg_size >= kMsgHeaderBytes) {
      if (!read_at(s->msg_file, h, sizeof h, 0)) return false;
      if (!msg_header_ok(h)) {
        TutWarning("GMD spool <%s> is not a binary message file.\n", msg_path.c_str());
        return qs::fail(T_ERR_FILE_CORRUPT, false);
      }
    } else {
      msg_size = -1;  // a creation cut short: nothing of it stands
    }
  } else {
    s->msg_file = create_new(dir.fd(), msg_name);
    if (s->msg_file < 0) return false;
  }
  if (msg_size < 0) {
    unsigned char h[kMsgHeaderBytes];
    put_msg_header(h);
    if (!write_at(s->msg_file, h, sizeof h, 0)) return false;
    if (ftruncate(s->msg_file, kMsgHeaderBytes) != 0) return sys_fail();
  }
  if (!map_found) return true;

  // An existing spool: every record is checked, what does not stand is dropped.
  struct stat st {};
  if (fstat(s->map_file, &st) != 0) return sys_fail();
  std::vector<unsigned char> map(static_cast<size_t>(st.st_size));
  if (!map.empty() && !read_at(s->map_file, map.data(), map.size(), 0)) return false;
  const int fd = s->msg_file;
  auto reader = [fd, msg_size](int64_t pos, int64_t size, std::vector<unsigned char> *out) {
    if (pos < 0 || size < 0 || pos + size > msg_size) return false;
    out->resize(static_cast<size_t>(size));
    qs::ErrStateGuard keep;
    return read_at(fd, out->data(), out->size(), pos);
  };
  SpoolImage img = read_spool_image(map.data(), map.size(), msg_size, reader);
  reserve(s, static_cast<T_INT4>(img.records.size()) + 1);
  hsn_of(s) = img.hsn;
  in_use_of(s) = 0;
  count_of(s) = static_cast<T_INT4>(img.records.size()) + 1;
  for (size_t i = 0; i < img.records.size(); ++i) s->entries[i + 1] = img.records[i];
  if (!img.changed) return true;
  if (!img.damaged()) return write_map(s, true);  // only records left beyond its end
  TutWarning("GMD spool <%s> was left damaged%s; %ld intact messages kept, sequence numbers dropped: %s.\n",
             map_path.c_str(), img.in_use ? " by an interrupted insert" : "",
             static_cast<long>(std::count_if(img.records.begin(), img.records.end(),
                                             [](const T_IPC_SPOOL_ENTRY_STRUCT &r) { return r.seq_num != 0; })),
             numbers_text(img.dropped).c_str());
  return write_map(s, true);
}

const char *true_false(bool b) { return b ? "TRUE" : "FALSE"; }

}  // namespace

extern "C" {

T_IPC_SPOOL TipcSpoolCreate(T_CONST_STR base_name) {
  if (base_name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_SPOOL>(nullptr));
  auto s = static_cast<T_IPC_SPOOL>(T_CALLOC(sizeof(T_IPC_SPOOL_STRUCT), "spool"));
  s->name = TutStrDup(base_name);
  s->max_entries = 1;
  s->entries = static_cast<T_IPC_SPOOL_ENTRY>(T_CALLOC(sizeof(T_IPC_SPOOL_ENTRY_STRUCT), "spool entries"));
  count_of(s) = 1;
  s->msg_file = -1;
  s->map_file = -1;
  if (memory_name(base_name)) {
    s->memory_mode = T_TRUE;
    s->full_name = TutStrDup(base_name);
    return s;
  }
  if (!open_files(s, base_name)) return give_up(s);
  load_image(s);
  for (T_INT4 i = 1; i < count_of(s); ++i) {
    if (is_hole(s->entries[i])) continue;
    s->size += s->entries[i].size;
    ++s->num_msgs;
  }
  return s;
}

T_BOOL TipcSpoolDestroy(T_IPC_SPOOL spool) {
  if (spool == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  free_spool(spool);
  return T_TRUE;
}

T_BOOL TipcSpoolGetName(T_IPC_SPOOL spool, T_STR *name_return) {
  if (spool == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = spool->name;
  return T_TRUE;
}

T_BOOL TipcSpoolGetMaxSize(T_IPC_SPOOL spool, T_INT4 *size_return) {
  if (spool == nullptr || size_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *size_return = spool->max_size;
  return T_TRUE;
}

T_BOOL TipcSpoolSetMaxSize(T_IPC_SPOOL spool, T_INT4 size) {
  if (spool == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (size < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  spool->max_size = size;
  return T_TRUE;
}

T_BOOL TipcSpoolGetNumMsgs(T_IPC_SPOOL spool, T_INT4 *num_return) {
  if (spool == nullptr || num_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *num_return = spool->num_msgs;
  return T_TRUE;
}

T_BOOL TipcSpoolFileLookup(T_CONST_STR base_name) {
  if (base_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (memory_name(base_name)) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  Dir dir;
  if (!dir.open(false)) return T_FALSE;
  for (const char *ext : {".map", ".msg"}) {
    std::string name;
    if (!dir.file_name(base_name, ext, false, &name)) return T_FALSE;
    struct stat st {};
    if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
      TutErrNumSetC(errno);
      return T_FALSE;
    }
  }
  return T_TRUE;
}

T_BOOL TipcSpoolFileDelete(T_CONST_STR base_name) {
  if (base_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (memory_name(base_name)) return T_TRUE;
  Dir dir;
  if (!dir.open(false)) return TutErrNumGet() == T_ERR_DOESNT_EXIST ? T_TRUE : T_FALSE;
  for (const char *ext : {".map", ".msg"}) {
    std::string name;
    if (!dir.file_name(base_name, ext, false, &name)) return TutErrNumGet() == T_ERR_DOESNT_EXIST ? T_TRUE : T_FALSE;
    if (unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      TutErrNumSetC(errno);
      return T_FALSE;
    }
  }
  return T_TRUE;
}

T_BOOL TipcSpoolMsgInsert(T_IPC_SPOOL spool, T_IPC_MSG msg) {
  if (spool == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (msg->delivery_mode == T_IPC_DELIVERY_BEST_EFFORT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_IPC_SPOOL s = spool;
  if (msg->delivery_timeout < 0.0) msg->delivery_timeout = 0.0;
  if (s->max_size != 0 && static_cast<int64_t>(s->size) + memory_account(msg) > s->max_size) {
    return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  }
  const T_INT4 seq = next_seq(hsn_of(s));
  const T_INT4 before = msg->seq_num;
  msg->seq_num = seq;
  T_INT4 index = -1;
  T_INT4 packet_size = 0;
  if (!s->memory_mode) {
    T_IPC_BUF_STRUCT &buf = s->packet_buf;
    buf.size = 0;
    buf.current = 0;
    if (!TipcBufMsgInsertRecursive(&buf, msg, nullptr, nullptr, nullptr)) {
      msg->seq_num = before;
      return T_FALSE;
    }
    packet_size = buf.size;
    // Only a map with holes is scanned: numbers handed out in turn cannot meet a spooled one
    // unless the spool held all four thousand million of them.
    const bool holes = count_of(s) - 1 > s->num_msgs;
    for (T_INT4 i = 1; holes && i < count_of(s); ++i) {
      if (s->entries[i].seq_num == seq) {
        msg->seq_num = before;
        return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
      }
      if (index < 0 && is_hole(s->entries[i]) && s->entries[i].size >= packet_size) index = i;
    }
  }
  T_IPC_SPOOL_ENTRY_STRUCT rec{};
  if (index >= 0) {
    rec = s->entries[index];
  } else {
    const T_INT4 n = count_of(s);
    int64_t pos = kMsgHeaderBytes;
    if (n > 1) pos = static_cast<int64_t>(s->entries[n - 1].pos) + s->entries[n - 1].size;
    // Positions are 32-bit: the message file cannot grow past 2 GiB.
    if (!s->memory_mode && pos + packet_size > INT32_MAX) {
      msg->seq_num = before;
      return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
    }
    rec.pos = s->memory_mode ? 0 : static_cast<T_INT4>(pos);
    rec.size = packet_size;
  }
  const T_REAL8 now = TutGetWallTime();
  if (msg->delivery_timeout == 0.0) {
    rec.expiration_time = -now;
  } else {
    rec.expiration_time = now + msg->delivery_timeout;
    if (s->next_expiration == 0.0 || rec.expiration_time < s->next_expiration) s->next_expiration = rec.expiration_time;
  }
  rec.seq_num = seq;
  rec.clone = nullptr;

  if (s->memory_mode) {
    reserve(s, count_of(s) + 1);
    rec.clone = TipcMsgClone(msg);
    s->entries[count_of(s)] = rec;
    ++count_of(s);
    hsn_of(s) = seq;
    s->size += memory_account(msg);
    ++s->num_msgs;
    return T_TRUE;
  }
  if (index < 0) {
    reserve(s, count_of(s) + 1);
    index = count_of(s);
  }
  const T_IPC_SPOOL_ENTRY_STRUCT old_rec = s->entries[index];
  const T_IPC_SPOOL_ENTRY_STRUCT old_header = s->entries[0];
  s->entries[index] = rec;
  if (index == count_of(s)) ++count_of(s);
  hsn_of(s) = seq;
  in_use_of(s) = 1;
  // The record, the header marked in use, the packet, the header again.
  bool ok = index == 1 ? write_records(s, 0, 1) : write_records(s, index, index) && write_records(s, 0, 0);
  ok = ok && write_at(s->msg_file, s->packet_buf.data, static_cast<size_t>(packet_size), rec.pos);
  in_use_of(s) = 0;
  ok = ok && write_records(s, 0, 0);
  if (!ok) {
    // The map on disk may be left in use; the next opening checks it.
    drop_image(s);
    s->entries[index] = old_rec;
    s->entries[0] = old_header;
    s->entries[0].seq_num = seq;
    msg->seq_num = before;
    return T_FALSE;
  }
  s->size += rec.size;
  ++s->num_msgs;
  return T_TRUE;
}

T_BOOL TipcSpoolMsgRead(T_IPC_SPOOL spool, T_INT4 seq_num, T_IPC_MSG *msg_return, T_REAL8 *time_return) {
  if (spool == nullptr || msg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const T_INT4 i = find(spool, seq_num);
  if (i < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  return read_index(spool, i, msg_return, time_return) ? T_TRUE : T_FALSE;
}

T_BOOL TipcSpoolMsgReadByPos(T_IPC_SPOOL spool, T_INT4 index, T_IPC_MSG *msg_return, T_REAL8 *time_return) {
  if (spool == nullptr || msg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (index < 1 || index >= count_of(spool)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (is_hole(spool->entries[index])) return qs::fail(T_ERR_MSG_INVALID, T_FALSE);
  return read_index(spool, index, msg_return, time_return) ? T_TRUE : T_FALSE;
}

T_BOOL TipcSpoolMsgDelete(T_IPC_SPOOL spool, T_INT4 seq_num) {
  if (spool == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_IPC_SPOOL s = spool;
  T_INT4 i = find(s, seq_num);
  if (i < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  T_IPC_SPOOL_ENTRY_STRUCT &r = s->entries[i];
  --s->num_msgs;
  if (s->memory_mode) {
    s->size -= memory_account(r.clone);
    TipcMsgDestroy(r.clone);
    remove_record(s, i);
    return T_TRUE;
  }
  s->size -= r.size;
  r.seq_num = 0;
  r.expiration_time = 0.0;
  const T_INT4 count_before = count_of(s);
  bool merged = false;
  T_INT4 removed[3];
  int n_removed = 0;
  if (i > 1 && is_hole(s->entries[i - 1])) {
    s->entries[i - 1].size += s->entries[i].size;
    remove_record(s, i);
    removed[n_removed++] = i;
    --i;
    merged = true;
  }
  if (i + 1 < count_of(s) && is_hole(s->entries[i + 1])) {
    s->entries[i].size += s->entries[i + 1].size;
    remove_record(s, i + 1);
    removed[n_removed++] = i + 1;
    merged = true;
  }
  if (i == count_of(s) - 1) {
    remove_record(s, i);
    removed[n_removed++] = i;
  }
  bool ok;
  if (count_of(s) == 1) {
    // Empty: the message file goes back to its header, so it never grows without bound.
    ok = write_map(s, true);
    if (ok && ftruncate(s->msg_file, kMsgHeaderBytes) != 0) ok = sys_fail();
  } else if (merged || count_of(s) != count_before) {
    ok = write_shifted(s, removed, n_removed, count_before, i);
  } else {
    ok = write_records(s, i, i);
  }
  return ok ? T_TRUE : T_FALSE;
}

T_BOOL TipcSpoolMsgReadSort(T_IPC_SPOOL spool, T_IPC_MSG **array_return, T_INT4 *count_return) {
  if (spool == nullptr || array_return == nullptr || count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_SPOOL s = spool;
  std::vector<T_INT4> live;
  for (T_INT4 i = 1; i < count_of(s); ++i) {
    if (!is_hole(s->entries[i])) live.push_back(i);
  }
  // Oldest first: by distance from the last number handed out, which holds across the wrap.
  const T_INT4 hsn = hsn_of(s);
  std::stable_sort(live.begin(), live.end(), [s, hsn](T_INT4 a, T_INT4 b) {
    return seq_age(hsn, s->entries[a].seq_num) > seq_age(hsn, s->entries[b].seq_num);
  });
  auto array = static_cast<T_IPC_MSG *>(T_MALLOC(std::max<size_t>(1, live.size()) * sizeof(T_IPC_MSG), "spool sort"));
  for (size_t k = 0; k < live.size(); ++k) {
    if (!read_index(s, live[k], &array[k], nullptr)) {
      qs::ErrStateGuard keep;
      if (!s->memory_mode) {
        for (size_t j = 0; j < k; ++j) TipcMsgDestroy(array[j]);
      }
      T_FREE(array, "spool sort");
      return T_FALSE;
    }
  }
  *array_return = array;
  *count_return = static_cast<T_INT4>(live.size());
  return T_TRUE;
}

T_BOOL TipcSpoolPrint(T_IPC_SPOOL spool, T_OUT_FUNC func) {
  if (spool == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_SPOOL s = spool;
  func("Printing spool named <%s>.\n", s->name);
  func("full_name = <%s>\n", s->full_name);
  func("memory_mode = %s\n", true_false(s->memory_mode));
  func("next_expiration = %s\n", TutRealToStr(s->next_expiration));
  func("msg_file = %s\n", s->msg_file >= 0 ? "set" : "NULL");
  func("map_file = %s\n", s->map_file >= 0 ? "set" : "NULL");
  func("in_use = %s\n", true_false(in_use_of(s) != 0));
  func("num_entries = %ld\n", static_cast<long>(count_of(s)));
  func("max_entries = %ld\n", static_cast<long>(s->max_entries));
  func("hsn = %ld\n", static_cast<long>(hsn_of(s)));
  func("size = %ld\n", static_cast<long>(s->size));
  func("max_size = %ld\n", static_cast<long>(s->max_size));
  for (T_INT4 i = 1; i < count_of(s); ++i) {
    const T_IPC_SPOOL_ENTRY_STRUCT &r = s->entries[i];
    const char *when = r.expiration_time < 0.0 ? "<not set>" : TutTimeNumToStr(r.expiration_time);
    func("map[%ld]: %s: expiration_time = %s, seq_num = %ld", static_cast<long>(i), is_hole(r) ? "hole" : "msg", when,
         static_cast<long>(r.seq_num));
    if (s->memory_mode) {
      func("\n");
    } else {
      func(", pos = %ld, size = %ld\n", static_cast<long>(r.pos), static_cast<long>(r.size));
    }
    if (is_hole(r)) continue;
    T_IPC_MSG msg = nullptr;
    if (!read_index(s, i, &msg, nullptr)) continue;
    qs::ipc::crypt::msg_print_diag(msg, func);
    if (!s->memory_mode) TipcMsgDestroy(msg);
  }
  return T_TRUE;
}

}  // extern "C"

namespace qs::ipc::gmd {

bool spool_delete_gathered(T_IPC_SPOOL spool, T_INT4 seq_num) {
  MapImage *img = spool != nullptr ? spool->map_image : nullptr;
  if (img == nullptr) return TipcSpoolMsgDelete(spool, seq_num) == T_TRUE;
  img->gather = true;
  const bool ok = TipcSpoolMsgDelete(spool, seq_num) == T_TRUE;
  img->gather = false;
  return ok;
}

bool spool_flush(T_IPC_SPOOL spool) { return spool == nullptr || flush_image(spool); }

void spool_write_direct(T_IPC_SPOOL spool) {
  if (spool == nullptr || spool->map_image == nullptr) return;
  flush_image(spool);
  drop_image(spool);
}

bool spool_unwritten(T_IPC_SPOOL spool) {
  return spool != nullptr && spool->map_image != nullptr && spool->map_image->dirty_to != spool->map_image->dirty_from;
}

}  // namespace qs::ipc::gmd
