// The highest-sequence-number table: per sender, the highest sequence number acknowledged, so
// that copies resent after a reconnection are recognised.  In file mode mirrored in an .hsn
// file of records back to back (name, NUL, 4-byte number in this host's order): a new sender is
// appended in one write, an update overwrites its 4 bytes in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gmd_internal.h"
#include "../wire_internal.h"

namespace {

using namespace qs::ipc::gmd;

T_PTR free_entry(T_PTR, T_PTR value, T_PTR) {
  auto e = static_cast<T_IPC_HSN_ENTRY>(value);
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
  TutHashInsert(h->table, e->name, e);
  return e;
}

T_IPC_HSN_ENTRY lookup(T_IPC_HSN h, const char *name) {
  return static_cast<T_IPC_HSN_ENTRY>(qs::hash_find(h->table, const_cast<char *>(name)));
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
  for (const auto &r : img.records) insert(h, r.name.c_str(), r.hsn, r.file_pos);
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
  if (T_IPC_HSN_ENTRY e = lookup(hsn, name)) {
    // A resent copy never moves the number back; a restarted sender counting from 1 does.
    if (msg->resend_mode && hsn_old(e->hsn, seq)) return T_TRUE;
    e->hsn = seq;
    if (hsn->memory_mode) return T_TRUE;
    unsigned char value[4];
    qs::ipc::Order::local().put32(value, seq);
    return write_at(hsn->file, value, sizeof value, e->file_pos) ? T_TRUE : T_FALSE;
  }
  T_INT4 file_pos = 0;
  if (!hsn->memory_mode) {
    const off_t end = lseek(hsn->file, 0, SEEK_END);
    const size_t len = std::strlen(name);
    if (end < 0) {
      TutErrNumSetC(errno);
      return T_FALSE;
    }
    if (static_cast<int64_t>(end) + static_cast<int64_t>(len) + 5 > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
    std::vector<unsigned char> rec(len + 5);
    std::memcpy(rec.data(), name, len);
    rec[len] = '\0';
    qs::ipc::Order::local().put32(rec.data() + len + 1, seq);
    if (!write_at(hsn->file, rec.data(), rec.size(), end)) return T_FALSE;
    file_pos = static_cast<T_INT4>(end + static_cast<off_t>(len) + 1);
  }
  insert(hsn, name, seq, file_pos);
  return T_TRUE;
}

T_BOOL TipcHsnCheckResend(T_IPC_HSN hsn, T_IPC_MSG msg, T_BOOL *is_old_return) {
  if (!msg_checks(hsn, msg)) return T_FALSE;
  if (msg->delivery_mode == T_IPC_DELIVERY_BEST_EFFORT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (is_old_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const char *name = msg->conn_ack->sender != nullptr ? msg->conn_ack->sender : "_null";
  T_IPC_HSN_ENTRY e = lookup(hsn, name);
  *is_old_return = e != nullptr && msg->resend_mode && hsn_old(e->hsn, msg->seq_num) ? T_TRUE : T_FALSE;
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
        return nullptr;
      },
      &out);
  func("memory_mode = %s\n", hsn->memory_mode ? "TRUE" : "FALSE");
  func("file = %s\n", hsn->file >= 0 ? "set" : "NULL");
  return T_TRUE;
}

}  // extern "C"
