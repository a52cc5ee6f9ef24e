// The server session's message logs: which message types it logs as data, status and internal
// traffic, and the six options (log_in_data, log_out_data, log_in_internal, log_out_internal,
// log_in_status, log_out_status) that put read or write callbacks for every type of their
// class on the session's connection.
#include <mutex>

#include "crypt/crypt_internal.h"
#include "srv_internal.h"

namespace {

constexpr T_INT4 kNumLogs = 3;
constexpr T_INT4 kLogSlots = 20;
T_PTR_ARY g_logs[kNumLogs] = {nullptr, nullptr, nullptr};

using SrvWriteLock = qs::ipc::srv::SrvLock;

// Every write of a log file, whichever thread sends or reads.
std::mutex g_msg_file_mutex;

// The six options in the order they are attached, with their class and direction.
struct LogOption {
  const char *name;
  T_INT4 log_type;
  bool incoming;
};
constexpr LogOption kOptions[] = {
    {"log_in_data", T_IPC_SRV_LOG_DATA, true},          {"log_out_data", T_IPC_SRV_LOG_DATA, false},
    {"log_in_internal", T_IPC_SRV_LOG_INTERNAL, true},  {"log_out_internal", T_IPC_SRV_LOG_INTERNAL, false},
    {"log_in_status", T_IPC_SRV_LOG_STATUS, true},      {"log_out_status", T_IPC_SRV_LOG_STATUS, false},
};

const LogOption *option_row(T_OPTION option) {
  for (const LogOption &row : kOptions)
    if (TutStrCmpi(option->name, row.name) == 0) return &row;
  return nullptr;
}

// The callbacks of one option on one connection: one per type of its class, made of the type,
// the writer and the option.  With a value they are made (a callback that exists is kept), without
// one they are removed.
void apply(T_IPC_CONN conn, T_OPTION option, const LogOption &row) {
  T_PTR_ARY types = g_logs[row.log_type];
  if (conn == nullptr || types == nullptr) return;
  const bool on = option->value != nullptr;
  qs::ErrStateGuard keep;
  for (T_INT4 i = 0; i < T_GPA_COUNT(types); ++i) {
    auto mt = static_cast<T_IPC_MT>(T_GPA_ITEM(types, i));
    T_CB cb = row.incoming ? TipcConnReadCbLookup(conn, mt, ipcSrvLogCbMsgWrite, option)
                           : TipcConnWriteCbLookup(conn, mt, ipcSrvLogCbMsgWrite, option);
    if (on && cb == nullptr) {
      if (row.incoming)
        TipcConnReadCbCreate(conn, mt, ipcSrvLogCbMsgWrite, option);
      else
        TipcConnWriteCbCreate(conn, mt, ipcSrvLogCbMsgWrite, option);
    } else if (!on && cb != nullptr) {
      TutCbDestroy(cb);
    }
  }
}

// The change callback of each of the six options: the session's connection of the moment
// follows the new value.  It is registered once for the process, not once per connection, so
// that no callback outlives a connection that goes.
void log_option_changed(T_PTR object, T_CB_DATA /*data*/, T_PTR /*arg*/) {
  auto option = static_cast<T_OPTION>(object);
  const LogOption *row = option != nullptr ? option_row(option) : nullptr;
  if (row == nullptr) return;
  SrvWriteLock lock(true);
  auto &st = qs::ipc::srv::state();
  apply(st.conn != nullptr ? st.conn : st.warm_conn, option, *row);
}

void register_change_callbacks() {
  qs::ErrStateGuard keep;
  for (const LogOption &row : kOptions) {
    T_OPTION option = TutOptionLookup(row.name);
    if (option != nullptr && TutOptionChangeCbLookup(option, log_option_changed, nullptr) == nullptr)
      TutOptionChangeCbCreate(option, log_option_changed, nullptr);
  }
}

bool session_exists() {
  auto &st = qs::ipc::srv::state();
  return st.conn != nullptr || st.warm_conn != nullptr;
}

}  // namespace

namespace qs::ipc {

std::atomic<T_INT4> g_srv_conn_status{kSrvConnNone};

T_PTR_ARY srv_log_mts(T_INT4 log_type) {
  if (log_type < 0 || log_type >= kNumLogs) return nullptr;
  return g_logs[log_type];
}

void srv_log_forget(T_IPC_MT mt) {
  qs::ErrStateGuard keep;
  SrvWriteLock lock(true);
  for (T_PTR_ARY log : g_logs) {
    T_INT4 removed = 0;
    if (log != nullptr) TutPtrAryRemoveAll(log, mt, &removed);
  }
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcSrvLogMtCreate(T_IPC_MT mt, T_PTR_ARY *list) {
  if (mt == nullptr || list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  SrvWriteLock lock(true);
  if (*list == nullptr) *list = TutPtrAryCreate(kLogSlots);
  if (TutPtrAryItemExists(*list, mt)) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  TutPtrAryAppend(*list, mt, nullptr);
  return T_TRUE;
}

T_BOOL TipcSrvLogMtDestroy(T_IPC_MT mt, T_PTR_ARY *list) {
  if (mt == nullptr || list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  SrvWriteLock lock(true);
  if (*list == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  return TutPtrAryRemove(*list, mt);
}

// The classes change only while there is no session: the check is made on the session's own
// records under its write lock.
T_BOOL TipcSrvLogAddMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  {
    SrvWriteLock lock(true);
    if (session_exists()) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
  }
  if (log_type < 0 || log_type >= kNumLogs) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return TipcSrvLogMtCreate(mt, &g_logs[log_type]);
}

T_BOOL TipcSrvLogRemoveMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  {
    SrvWriteLock lock(true);
    if (session_exists()) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
  }
  if (log_type < 0 || log_type >= kNumLogs) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return TipcSrvLogMtDestroy(mt, &g_logs[log_type]);
}

void ipcSrvLogCbCreate(T_IPC_CONN conn) {
  if (conn == nullptr) return;
  // Looking up a type builds the registry, which puts the standard types into their classes.
  qs::ipc::mt_init();
  register_change_callbacks();
  qs::ErrStateGuard keep;
  for (const LogOption &row : kOptions) {
    T_OPTION option = TutOptionLookup(row.name);
    if (option != nullptr && option->value != nullptr) apply(conn, option, row);
  }
}

void ipcSrvLogCbMsgWrite(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  // Nothing is logged while the session is warm: what is buffered then is logged when it is
  // sent after the reconnection.  The status is read from its copy, not under the session's
  // lock: this runs inside the connection's read or write with the connection's lock held, and
  // threads that hold the session's write lock take connection locks, so waiting for the
  // session's lock here could deadlock.
  if (qs::ipc::g_srv_conn_status.load() == qs::ipc::kSrvConnWarm) return;
  auto option = static_cast<T_OPTION>(arg);
  T_IPC_MSG msg = data != nullptr ? reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg : nullptr;
  if (option == nullptr || msg == nullptr) return;
  qs::ErrStateGuard keep;
  std::lock_guard<std::mutex> lock(g_msg_file_mutex);
  const char *value = nullptr;
  if (!TutOptionGetStr(option, &value) || value == nullptr) return;
  const char *name = value[0] == '@' ? value + 1 : value;
  FILE *file = TutLookupFile(name);
  if (file == nullptr) {
    TutWarning("ipcSrvLogCbMsgWrite: log file <%s> is not open.\n", name);
    return;
  }
  // A sealed type is logged only in its sealed form, never in plaintext.
  T_IPC_MSG clone = nullptr;
  if (qs::ipc::crypt::type_sealed(msg->type) && !TovMsgIsEncrypted(msg)) {
    clone = TovMsgSeal(msg, nullptr, 0);
    if (clone == nullptr) {
      TutWarning("ipcSrvLogCbMsgWrite: a message of a sealed type was not logged: no key to seal it with.\n");
      return;
    }
  } else {
    clone = TipcMsgClone(msg);
  }
  if (clone == nullptr) return;
  T_IPC_MSG_FILE msg_file = TipcMsgFileCreateFromFile(file, T_IPC_MSG_FILE_CREATE_WRITE);
  if (msg_file == nullptr || !TipcMsgFileWrite(msg_file, clone)) {
    const char *err = TutErrNumToStr(TutErrNumGet());
    T_IPC_MT mt = nullptr;
    T_STR mt_name = nullptr;
    if (TipcMsgGetType(clone, &mt) && mt != nullptr && TipcMtGetName(mt, &mt_name) && mt_name != nullptr) {
      TutWarning("ipcSrvLogCbMsgWrite: TipcMsgFileWrite failed for mt %s: error = <%s>.\n", mt_name, err);
    } else {
      T_INT4 type = 0;
      TipcMsgGetTypeNum(clone, &type);
      TutWarning("ipcSrvLogCbMsgWrite: TipcMsgFileWrite failed for mt %ld: error = <%s>.\n", static_cast<long>(type),
                 err);
    }
  }
  if (msg_file != nullptr) TipcMsgFileDestroy(msg_file);
  TipcMsgDestroy(clone);
}

}  // extern "C"
