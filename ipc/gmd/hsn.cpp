// The highest-sequence-number table: per sender, the highest sequence number processed and the
// runs of numbers below it that were not, so that copies resent after a reconnection are
// recognised and a message that a higher-priority one overtook is still taken when it is resent.
// In file mode mirrored in an .hsn file of records back to back (name, NUL, 4-byte number in
// this host's order): a new sender is appended in one write, an update overwrites its 4 bytes
// in place.  A run is a slot of two more records of that form, named after the sender with a
// unit separator, the slot's index and '<' (first number, 0 for a free slot) or '>' (last);
// a reader that knows nothing of runs takes them for senders of their own and the highest
// number for the sender's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gmd_internal.h"
#include "../wire_internal.h"

namespace {

using namespace qs::ipc::gmd;

// At most this many runs are kept per sender; past it the run furthest behind is given up.
constexpr size_t kMaxGaps = 1024;
// A run further behind the highest number than this is left out: the numbers may have wrapped.
constexpr uint32_t kGapSpan = 1u << 30;
constexpr char kGapMark = '\x1f';

T_PTR free_entry(T_PTR, T_PTR value, T_PTR) {
  auto e = static_cast<T_IPC_HSN_ENTRY>(value);
  delete e->gaps;
  T_FREE(e->name, "hsn sender");
  T_FREE(e, "hsn entry");
  return nullptr;
}

void free_hsn(T_IPC_HSN h) {
  qs::ErrStateGuard keep;
  if (h->table != nullptr) TutHashDestroy(h->table, free_entry, nullptr);
  if (h->file >= 0) close(h->file);
  if (h->full_name != nullptr) T_FREE(h->full_name, "hsn full name");
  T_FREE(h->name, "hsn name");
  T_FREE(h, "hsn table");
}

T_IPC_HSN_ENTRY insert(T_IPC_HSN h, const char *name, T_INT4 value, T_INT4 file_pos) {
  auto e = static_cast<T_IPC_HSN_ENTRY>(T_CALLOC(sizeof(T_IPC_HSN_ENTRY_STRUCT), "hsn entry"));
  e->name = TutStrDup(name);
  e->hsn = value;
  e->file_pos = file_pos;
  e->gaps = nullptr;
  TutHashInsert(h->table, e->name, e);
  return e;
}

T_IPC_HSN_ENTRY lookup(T_IPC_HSN h, const char *name) {
  return static_cast<T_IPC_HSN_ENTRY>(qs::hash_find(h->table, const_cast<char *>(name)));
}

// Whether the entry stands for numbers seen: one read back from a file whose sender record was
// never written (only its runs were) does not.
bool known(T_IPC_HSN_ENTRY e) { return e->file_pos >= 0; }

T_INT4 prev_seq(T_INT4 n) {
  auto v = static_cast<T_INT4>(static_cast<uint32_t>(n) - 1u);
  return v == 0 ? -1 : v;
}

// The name of the record of a run's first (hi clear) or last number.
std::string gap_name(const char *sender, size_t slot, bool hi) {
  return std::string(sender) + kGapMark + std::to_string(slot) + (hi ? '>' : '<');
}

// Splits a run's record name; false for a sender's own record.
bool split_gap_name(const std::string &name, std::string *sender, size_t *slot, bool *hi) {
  const size_t mark = name.rfind(kGapMark);
  if (mark == std::string::npos || name.size() < mark + 3) return false;
  const char last = name.back();
  if (last != '<' && last != '>') return false;
  size_t n = 0;
  for (size_t i = mark + 1; i + 1 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > kMaxGaps) return false;
    n = n * 10 + static_cast<size_t>(name[i] - '0');
  }
  if (n > kMaxGaps) return false;
  *sender = name.substr(0, mark);
  *slot = n;
  *hi = last == '>';
  return true;
}

// Whether the run holds n, seen from the sender's highest number.
bool gap_holds(const T_IPC_HSN_ENTRY_STRUCT &e, const HsnGap &g, T_INT4 n) {
  if (g.lo == 0) return false;
  const uint32_t behind = seq_age(e.hsn, g.hi);
  if (behind == 0 || behind >= kGapSpan) return false;
  return seq_age(g.hi, n) <= seq_age(g.hi, g.lo);
}

HsnGap *find_gap(T_IPC_HSN_ENTRY e, T_INT4 n) {
  if (e->gaps == nullptr) return nullptr;
  for (HsnGap &g : *e->gaps)
    if (gap_holds(*e, g, n)) return &g;
  return nullptr;
}

// Appends a record at the end of the file; *pos is the offset of its value.
bool append_record(T_IPC_HSN h, const std::string &name, T_INT4 value, T_INT4 *pos) {
  const off_t end = lseek(h->file, 0, SEEK_END);
  if (end < 0) {
    TutErrNumSetC(errno);
    return false;
  }
  if (static_cast<int64_t>(end) + static_cast<int64_t>(name.size()) + 5 > INT32_MAX)
    return qs::fail(T_ERR_VAL_TOO_LARGE, false);
  std::vector<unsigned char> rec(name.size() + 5);
  std::memcpy(rec.data(), name.data(), name.size());
  rec[name.size()] = '\0';
  qs::ipc::Order::local().put32(rec.data() + name.size() + 1, value);
  if (!write_at(h->file, rec.data(), rec.size(), end)) return false;
  *pos = static_cast<T_INT4>(end + static_cast<off_t>(name.size()) + 1);
  return true;
}

// Writes a value in place, or appends its record when it has none yet.
bool put_value(T_IPC_HSN h, const std::string &name, T_INT4 value, T_INT4 *pos) {
  if (h->memory_mode) return true;
  if (*pos < 0) return append_record(h, name, value, pos);
  unsigned char bytes[4];
  qs::ipc::Order::local().put32(bytes, value);
  return write_at(h->file, bytes, sizeof bytes, *pos);
}

bool put_sender(T_IPC_HSN h, T_IPC_HSN_ENTRY e) {
  if (h->memory_mode) {
    e->file_pos = 0;
    return true;
  }
  return put_value(h, e->name, e->hsn, &e->file_pos);
}

// Sets slot i of the sender's runs.  The last number is written before the first, which makes
// a free slot a run: a write cut short leaves a run free or as it was, never one that claims
// numbers processed that were not.
bool put_gap(T_IPC_HSN h, T_IPC_HSN_ENTRY e, size_t i, T_INT4 lo, T_INT4 hi) {
  HsnGap &g = (*e->gaps)[i];
  g.lo = lo;
  g.hi = hi;
  if (lo != 0 && !put_value(h, gap_name(e->name, i, true), hi, &g.hi_pos)) return false;
  return put_value(h, gap_name(e->name, i, false), lo, &g.lo_pos);
}

// Records lo..hi as not processed, in a free slot, a new one, or (all kMaxGaps in use) the slot
// of the run furthest behind.  spare is a slot that must not be taken (-1: none).
bool add_gap(T_IPC_HSN h, T_IPC_HSN_ENTRY e, T_INT4 lo, T_INT4 hi, long spare = -1) {
  if (e->gaps == nullptr) e->gaps = new std::vector<HsnGap>();
  std::vector<HsnGap> &gaps = *e->gaps;
  size_t at = gaps.size();
  for (size_t i = 0; i < gaps.size() && at == gaps.size(); ++i)
    if (static_cast<long>(i) != spare && !gap_holds(*e, gaps[i], gaps[i].hi)) at = i;
  if (at == gaps.size() && gaps.size() >= kMaxGaps) {
    uint32_t oldest = 0;
    for (size_t i = 0; i < gaps.size(); ++i) {
      if (static_cast<long>(i) == spare) continue;
      const uint32_t behind = seq_age(e->hsn, gaps[i].lo);
      if (at == gaps.size() || behind > oldest) {
        at = i;
        oldest = behind;
      }
    }
    TutWarning("Highest sequence number table <%s>: more than %ld runs of numbers not yet processed from <%s>; "
               "the oldest is given up.\n",
               h->name, static_cast<long>(kMaxGaps), e->name);
  }
  if (at == gaps.size()) gaps.emplace_back();
  return put_gap(h, e, at, lo, hi);
}

// Takes n, processed now, out of its run.
bool fill_gap(T_IPC_HSN h, T_IPC_HSN_ENTRY e, HsnGap *g, T_INT4 n) {
  const size_t i = static_cast<size_t>(g - e->gaps->data());
  const T_INT4 lo = g->lo, hi = g->hi;
  if (lo == hi) return put_gap(h, e, i, 0, 0);
  if (n == lo) return put_gap(h, e, i, next_seq(n), hi);
  if (n == hi) {
    // Only the last number changes: written alone, the run stays sound whichever write stands.
    g->hi = prev_seq(n);
    return put_value(h, gap_name(e->name, i, true), g->hi, &g->hi_pos);
  }
  // Split: the upper part is recorded before the lower one gives it up.
  if (!add_gap(h, e, next_seq(n), hi, static_cast<long>(i))) return false;
  HsnGap &kept = (*e->gaps)[i];
  kept.hi = prev_seq(n);
  return put_value(h, gap_name(e->name, i, true), kept.hi, &kept.hi_pos);
}

// A sender seen for the first time, or one that counts again from below what was processed
// (restarted): everything before its number is unknown, so not processed.  The run goes to
// the file before the sender's record.
bool start_sender(T_IPC_HSN h, T_IPC_HSN_ENTRY e, T_INT4 seq) {
  std::vector<size_t> stale;
  if (e->gaps != nullptr)
    for (size_t i = 0; i < e->gaps->size(); ++i)
      if ((*e->gaps)[i].lo != 0) stale.push_back(i);
  e->hsn = seq;
  long kept = -1;
  if (seq > 1) {
    if (!add_gap(h, e, 1, seq - 1)) return false;
    for (size_t i = 0; i < e->gaps->size(); ++i)
      if ((*e->gaps)[i].lo == 1 && (*e->gaps)[i].hi == seq - 1) kept = static_cast<long>(i);
  }
  if (!put_sender(h, e)) return false;
  for (size_t i : stale)
    if (static_cast<long>(i) != kept && !put_gap(h, e, i, 0, 0)) return false;
  return true;
}

bool open_file(T_IPC_HSN h, const char *base_name) {
  Dir dir;
  if (!dir.open(true)) return false;
  std::string name;
  if (!dir.file_name(base_name, ".hsn", true, &name)) return false;
  const std::string path = dir.path() + "/" + name;
  h->full_name = TutStrDup(path.c_str());
  h->file = open_existing(dir.fd(), name);
  if (h->file < 0) {
    if (TutErrNumGet() != T_ERR_DOESNT_EXIST) return false;
    h->file = create_new(dir.fd(), name);
    return h->file >= 0 && lock_file(h->file, path);
  }
  if (!lock_file(h->file, path)) return false;
  struct stat st {};
  if (fstat(h->file, &st) != 0) {
    TutErrNumSetC(errno);
    return false;
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  if (!bytes.empty() && !read_at(h->file, bytes.data(), bytes.size(), 0)) return false;
  HsnImage img = read_hsn_image(bytes.data(), bytes.size());
  struct GapRecord {
    std::string sender;
    size_t slot;
    bool hi;
    T_INT4 value;
    T_INT4 pos;
  };
  std::vector<GapRecord> gap_records;
  for (const auto &r : img.records) {
    GapRecord g{};
    if (split_gap_name(r.name, &g.sender, &g.slot, &g.hi)) {
      g.value = r.hsn;
      g.pos = r.file_pos;
      gap_records.push_back(std::move(g));
    } else {
      insert(h, r.name.c_str(), r.hsn, r.file_pos);
    }
  }
  for (const GapRecord &g : gap_records) {
    T_IPC_HSN_ENTRY e = lookup(h, g.sender.c_str());
    if (e == nullptr) e = insert(h, g.sender.c_str(), 0, -1);
    if (e->gaps == nullptr) e->gaps = new std::vector<HsnGap>();
    if (e->gaps->size() <= g.slot) e->gaps->resize(g.slot + 1);
    HsnGap &slot = (*e->gaps)[g.slot];
    (g.hi ? slot.hi : slot.lo) = g.value;
    (g.hi ? slot.hi_pos : slot.lo_pos) = g.pos;
  }
  // A run missing one of its records is free (its first number written last never stood).
  TutHashTraverse(
      h->table,
      [](T_PTR, T_PTR value, T_PTR) -> T_PTR {
        auto e = static_cast<T_IPC_HSN_ENTRY>(value);
        if (e->gaps != nullptr)
          for (HsnGap &g : *e->gaps)
            if (g.lo_pos < 0 || g.hi_pos < 0 || g.hi == 0) g.lo = 0;
        return nullptr;
      },
      nullptr);
  if (!img.damaged) return true;
  // A record cut short by an interrupted write is dropped; every complete one is kept.
  TutWarning("GMD file <%s> was left damaged; %ld complete records kept, %ld bytes cut.\n", path.c_str(),
             static_cast<long>(img.records.size()), static_cast<long>(bytes.size() - img.intact));
  if (img.intact != bytes.size() && ftruncate(h->file, static_cast<off_t>(img.intact)) != 0) {
    TutErrNumSetC(errno);
    return false;
  }
  return true;
}

// The common checks of the calls on a received message.
bool msg_checks(T_IPC_HSN hsn, T_IPC_MSG msg) {
  if (hsn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (!qs::ipc::msg_valid(msg)) return false;
  if (msg->seq_num == 0 || msg->conn_ack == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  return true;
}

}  // namespace

extern "C" {

T_IPC_HSN TipcHsnCreate(T_CONST_STR base_name) {
  if (base_name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_HSN>(nullptr));
  auto h = static_cast<T_IPC_HSN>(T_CALLOC(sizeof(T_IPC_HSN_STRUCT), "hsn table"));
  h->name = TutStrDup(base_name);
  h->table = TutHashCreateStri(4);
  h->file = -1;
  if (memory_name(base_name)) {
    h->memory_mode = T_TRUE;
    h->full_name = TutStrDup(base_name);
    return h;
  }
  if (!open_file(h, base_name)) {
    free_hsn(h);
    return nullptr;
  }
  return h;
}

T_BOOL TipcHsnDestroy(T_IPC_HSN hsn) {
  if (hsn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  free_hsn(hsn);
  return T_TRUE;
}

T_BOOL TipcHsnFileDelete(T_CONST_STR base_name) {
  if (base_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (memory_name(base_name)) return T_TRUE;
  Dir dir;
  if (!dir.open(false)) return TutErrNumGet() == T_ERR_DOESNT_EXIST ? T_TRUE : T_FALSE;
  std::string name;
  if (!dir.file_name(base_name, ".hsn", false, &name)) return TutErrNumGet() == T_ERR_DOESNT_EXIST ? T_TRUE : T_FALSE;
  if (unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    TutErrNumSetC(errno);
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TipcHsnMsgUpdate(T_IPC_HSN hsn, T_IPC_MSG msg, T_CONST_STR sender) {
  if (!msg_checks(hsn, msg)) return T_FALSE;
  const char *name = sender != nullptr ? sender : "_null";
  const T_INT4 seq = msg->seq_num;
  T_IPC_HSN_ENTRY e = lookup(hsn, name);
  if (e == nullptr) e = insert(hsn, name, 0, -1);
  if (!known(e)) return start_sender(hsn, e, seq) ? T_TRUE : T_FALSE;
  if (HsnGap *g = find_gap(e, seq)) return fill_gap(hsn, e, g, seq) ? T_TRUE : T_FALSE;
  if (hsn_old(e->hsn, seq)) {
    // Processed before: a resent copy changes nothing; a new message numbered so is from a
    // sender that counts from 1 again.
    if (msg->resend_mode || seq == e->hsn) return T_TRUE;
    return start_sender(hsn, e, seq) ? T_TRUE : T_FALSE;
  }
  // Past the highest: the numbers skipped are not processed yet (lower priorities overtaken).
  const T_INT4 from = next_seq(e->hsn);
  if (from != seq && seq_age(seq, from) < kGapSpan && !add_gap(hsn, e, from, prev_seq(seq))) return T_FALSE;
  e->hsn = seq;
  return put_sender(hsn, e) ? T_TRUE : T_FALSE;
}

T_BOOL TipcHsnCheckResend(T_IPC_HSN hsn, T_IPC_MSG msg, T_BOOL *is_old_return) {
  if (!msg_checks(hsn, msg)) return T_FALSE;
  if (msg->delivery_mode == T_IPC_DELIVERY_BEST_EFFORT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (is_old_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const char *name = msg->conn_ack->sender != nullptr ? msg->conn_ack->sender : "_null";
  T_IPC_HSN_ENTRY e = lookup(hsn, name);
  // Only a number processed here is old: not one in a run of numbers skipped.
  const bool old = e != nullptr && known(e) && msg->resend_mode && hsn_old(e->hsn, msg->seq_num) &&
                   find_gap(e, msg->seq_num) == nullptr;
  *is_old_return = old ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL TipcHsnGetName(T_IPC_HSN hsn, T_STR *name_return) {
  if (hsn == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = hsn->name;
  return T_TRUE;
}

T_BOOL TipcHsnPrint(T_IPC_HSN hsn, T_OUT_FUNC func) {
  if (hsn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  func("Printing HSN table named <%s>.\n", hsn->name);
  func("full_name = <%s>\n", hsn->full_name);
  func("table\n");
  struct Out {
    T_OUT_FUNC func;
  } out{func};
  TutHashTraverse(
      hsn->table,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        auto e = static_cast<T_IPC_HSN_ENTRY>(value);
        static_cast<Out *>(arg)->func("  sender name = %s, hsn value = %ld, file pos = %ld\n", e->name,
                                      static_cast<long>(e->hsn), static_cast<long>(e->file_pos));
        if (e->gaps != nullptr)
          for (const HsnGap &g : *e->gaps)
            if (gap_holds(*e, g, g.hi))
              static_cast<Out *>(arg)->func("    not processed: %ld to %ld\n", static_cast<long>(g.lo),
                                            static_cast<long>(g.hi));
        return nullptr;
      },
      &out);
  func("memory_mode = %s\n", hsn->memory_mode ? "TRUE" : "FALSE");
  func("file = %s\n", hsn->file >= 0 ? "set" : "NULL");
  return T_TRUE;
}

}  // extern "C"
