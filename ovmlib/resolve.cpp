// Resolution of masks through the server's subject-names poll, and sending to the first
// process found.
#include <cctype>
#include <cstring>
#include <vector>

#include "ovm_internal.h"

namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char above 127 can have. The string is taken by value, so the caller's copy keeps its
// case.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace qs::ovm {

// Runs a complete TovResolve and reads only the first record of its answer, a count followed by
// one binary T_OVM_MASK per name. *name is written only on success.
bool first_resolved(const char *mask, std::string *name) {
  T_IPC_MSG found = TovResolve(mask);
  if (found == nullptr) return false;
  T_INT4 count = 0;
  T_PTR data = nullptr;
  T_INT4 size = 0;
  bool ok = false;
  // Message fields are read in order, so the count must come first; a count of 0 stops the chain
  // before any record is read. The size test makes the copy below exactly one record long.
  if (TipcMsgNextInt4(found, &count) && count >= 1 && TipcMsgNextBinary(found, &data, &size) &&
      size == static_cast<T_INT4>(sizeof(T_OVM_MASK))) {
    T_OVM_MASK record;
    std::memcpy(&record, data, sizeof record);
    // The assignment below reads up to a terminator, so one is forced in case the field is filled
    // to its last byte.
    record.name[T_OVM_FIELD_SIZE - 1] = '\0';
    *name = record.name;
    ok = true;
  }
  TipcMsgDestroy(found);
  return ok;
}

}  // namespace qs::ovm

extern "C" {

// Rewrites poll_result in place: its fields are replaced by one string array holding the names
// that match. Matching is done on lower-case copies, while the names kept retain their own case.
T_BOOL ovMsgDgNamesFilter(T_IPC_MSG poll_result, T_CONST_STR mask) {
  if (poll_result == nullptr || mask == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_STR *names = nullptr;
  T_INT4 count = 0;
  if (!TipcMsgSetCurrent(poll_result, 0) || !TipcMsgNextStrArray(poll_result, &names, &count)) return T_FALSE;
  std::string m = lower(mask[0] == '/' ? mask + 1 : mask);
  // The mask may be the whole name, its end, its start or its middle. For "/App", m is "app" and
  // the patterns are "/app", "/.../app", "/app/..." and "/.../app/...".
  const std::string patterns[] = {"/" + m, "/.../" + m, "/" + m + "/...", "/.../" + m + "/..."};
  std::vector<std::string> kept;
  for (T_INT4 i = 0; i < count; ++i) {
    if (names[i] == nullptr) continue;
    std::string name = lower(names[i]);
    for (const std::string &p : patterns) {
      if (qs::ipc::subject_match_name(p.c_str(), name.c_str())) {
        kept.emplace_back(names[i]);
        // A name such as "/a/b/a" fits several patterns for the mask "a"; stopping at the first
        // keeps it once.
        break;
      }
    }
  }
  // The kept names are copied before the fields they point into are cleared.
  std::vector<T_STR> list;
  for (std::string &k : kept) list.push_back(k.data());
  if (!TipcMsgSetNumFields(poll_result, 0)) return T_FALSE;
  T_STR none = nullptr;
  if (!TipcMsgAppendStrArray(poll_result, list.empty() ? &none : list.data(), static_cast<T_INT4>(list.size())))
    return T_FALSE;
  return TipcMsgSetCurrent(poll_result, 0);
}

// Returns a new message that the caller must destroy. No matching name is not a failure: the
// message then holds just the count 0, which first_resolved turns into false.
T_IPC_MSG TovResolve(T_CONST_STR mask) {
  T_REAL8 timeout = 60.0;
  if (qs::option_num("ovm_resolve_timeout", 60.0, &timeout) != qs::OptionRead::kValue) timeout = 60.0;
  if (mask == nullptr) return qs::fail<T_IPC_MSG>(T_ERR_NULL_PTR, nullptr);
  T_IPC_MT result_mt = TipcMtLookupByNum(T_MT_MON_SUBJECT_NAMES_POLL_RESULT);
  if (result_mt == nullptr) return nullptr;
  if (!TipcMonSubjectNamesPoll()) return nullptr;
  TipcSrvFlush();
  T_IPC_MSG result = TipcSrvMsgSearchType(timeout, result_mt);
  if (result == nullptr) return nullptr;
  if (!ovMsgDgNamesFilter(result, mask)) {
    TipcMsgDestroy(result);
    return nullptr;
  }
  T_STR *names = nullptr;
  T_INT4 count = 0;
  TipcMsgSetCurrent(result, 0);
  if (!TipcMsgNextStrArray(result, &names, &count)) count = 0;
  T_IPC_MSG out = TipcMsgClone(result);
  bool ok = out != nullptr && TipcMsgSetNumFields(out, 0) && TipcMsgAppendInt4(out, count);
  for (T_INT4 i = 0; ok && i < count; ++i) {
    T_OVM_MASK *record = ovBuildResolveMaskDG(names[i]);
    ok = record != nullptr && TipcMsgAppendBinary(out, record, static_cast<T_INT4>(sizeof(T_OVM_MASK)));
    if (record != nullptr) T_FREE(record, "mask");
  }
  // The result can go only now, because names points into its string array; the clone was cleared
  // and refilled instead.
  TipcMsgDestroy(result);
  if (!ok) {
    if (out != nullptr) TipcMsgDestroy(out);
    return nullptr;
  }
  TipcMsgSetCurrent(out, 0);
  return out;
}

// The name is resolved before va_start, so the early return needs no va_end. Each call polls
// afresh, so two sends with one mask may reach different processes.
T_BOOL TovSrvMsgWriteToOne(T_CONST_STR mask, T_IPC_MT mt, T_BOOL check, ...) {
  std::string name;
  if (!qs::ovm::first_resolved(mask, &name)) return T_FALSE;
  va_list args;
  va_start(args, check);
  T_BOOL result = TipcSrvMsgWriteVa(name.c_str(), mt, check, args);
  va_end(args);
  return result;
}

}  // extern "C"
