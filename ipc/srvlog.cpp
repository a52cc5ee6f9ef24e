// A session's message logs: which message types it logs as data, status and internal traffic
// (each session has its own tables), and the six options (log_in_data, log_out_data,
// log_in_internal, log_out_internal, log_in_status, log_out_status) that put read or write
// callbacks for every type of their class on the session's connection.
#include <mutex>

#include "crypt/crypt_internal.h"
#include "srv_internal.h"

namespace {

using qs::ipc::srv::Session;
using qs::ipc::srv::SrvLock;

constexpr T_INT4 kNumLogs = 3;
constexpr T_INT4 kLogSlots = 20;

// Every write of a log file, whichever thread sends or reads (sessions with locks).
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
void apply(Session &s, T_IPC_CONN conn, T_OPTION option, const LogOption &row) {
  T_PTR_ARY types = s.logs[row.log_type];
  if (conn == nullptr || types == nullptr) return;
  const bool on = option->value != nullptr;
  T_CB_FUNC writer = s.traits.log_cb;
  qs::ErrStateGuard keep;
  for (T_INT4 i = 0; i < T_GPA_COUNT(types); ++i) {
    auto mt = static_cast<T_IPC_MT>(T_GPA_ITEM(types, i));
    T_CB cb = row.incoming ? TipcConnReadCbLookup(conn, mt, writer, option) : TipcConnWriteCbLookup(conn, mt, writer, option);
    if (on && cb == nullptr) {
      if (row.incoming)
        TipcConnReadCbCreate(conn, mt, writer, option);
      else
        TipcConnWriteCbCreate(conn, mt, writer, option);
    } else if (!on && cb != nullptr) {
      TutCbDestroy(cb);
    }
  }
}

// The change callback of each of the six options (arg: the session): the session's connection
// of the moment follows the new value.  It is registered once per session for the process, not
// once per connection, so that no callback outlives a connection that goes.
void log_option_changed(T_PTR object, T_CB_DATA /*data*/, T_PTR arg) {
  auto option = static_cast<T_OPTION>(object);
  const LogOption *row = option != nullptr ? option_row(option) : nullptr;
  if (row == nullptr) return;
  Session &s = *static_cast<Session *>(arg);
  SrvLock lock(s, true);
  auto &st = s.st;
  apply(s, st.conn != nullptr ? st.conn : st.warm_conn, option, *row);
}

void register_change_callbacks(Session &s) {
  qs::ErrStateGuard keep;
  for (const LogOption &row : kOptions) {
    T_OPTION option = TutOptionLookup(row.name);
    if (option != nullptr && TutOptionChangeCbLookup(option, log_option_changed, &s) == nullptr)
      TutOptionChangeCbCreate(option, log_option_changed, &s);
  }
}

bool session_exists(Session &s) { return s.st.conn != nullptr || s.st.warm_conn != nullptr; }

}  // namespace

namespace qs::ipc {

std::atomic<T_INT4> g_srv_conn_status{kSrvConnNone};

T_PTR_ARY srv_log_mts(T_INT4 log_type) {
  if (log_type < 0 || log_type >= kNumLogs) return nullptr;
  return srv::server().logs[log_type];
}

void srv_log_forget(T_IPC_MT mt) {
  qs::ErrStateGuard keep;
  auto forget = [mt](Session &s) {
    for (T_PTR_ARY log : s.logs) {
      T_INT4 removed = 0;
      if (log != nullptr) TutPtrAryRemoveAll(log, mt, &removed);
    }
  };
  {
    SrvLock lock(srv::server(), true);
    forget(srv::server());
  }
  // The broker session takes no lock (and counts no call here): one thread uses it at a time.
  forget(srv::broker());
}

}  // namespace qs::ipc

namespace qs::ipc::srv {

T_BOOL log_mt_create(Session &s, T_IPC_MT mt, T_PTR_ARY *list) {
  if (mt == nullptr || list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  SrvLock lock(s, true);
  if (*list == nullptr) *list = TutPtrAryCreate(kLogSlots);
  if (TutPtrAryItemExists(*list, mt)) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  TutPtrAryAppend(*list, mt, nullptr);
  return T_TRUE;
}

T_BOOL log_mt_destroy(Session &s, T_IPC_MT mt, T_PTR_ARY *list) {
  if (mt == nullptr || list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  SrvLock lock(s, true);
  if (*list == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  return TutPtrAryRemove(*list, mt);
}

// The classes change only while there is no session: the check is made on the session's own
// records under its write lock.
T_BOOL log_add_mt(Session &s, T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  {
    SrvLock lock(s, true);
    if (session_exists(s)) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
  }
  if (log_type < 0 || log_type >= kNumLogs) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return log_mt_create(s, mt, &s.logs[log_type]);
}

T_BOOL log_remove_mt(Session &s, T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  {
    SrvLock lock(s, true);
    if (session_exists(s)) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
  }
  if (log_type < 0 || log_type >= kNumLogs) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return log_mt_destroy(s, mt, &s.logs[log_type]);
}

void log_cb_create(Session &s, T_IPC_CONN conn) {
  if (conn == nullptr) return;
  // Looking up a type builds the registry, which puts the standard types into their classes.
  qs::ipc::mt_init();
  register_change_callbacks(s);
  qs::ErrStateGuard keep;
  for (const LogOption &row : kOptions) {
    T_OPTION option = TutOptionLookup(row.name);
    if (option != nullptr && option->value != nullptr) apply(s, conn, option, row);
  }
}

void log_msg_write(Session &s, T_CB_DATA data, T_PTR arg) {
  // Nothing is logged while the session is warm: what is buffered then is logged when it is
  // sent after the reconnection.  The status is read from its copy, not under the session's
  // lock: this runs inside the connection's read or write with the connection's lock held, and
  // threads that hold the session's write lock take connection locks, so waiting for the
  // session's lock here could deadlock.
  if (s.status.load() == qs::ipc::kSrvConnWarm) return;
  auto option = static_cast<T_OPTION>(arg);
  T_IPC_MSG msg = data != nullptr ? reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg : nullptr;
  if (option == nullptr || msg == nullptr) return;
  const char *fn = s.traits.internal_prefix;
  qs::ErrStateGuard keep;
  std::unique_lock<std::mutex> lock(g_msg_file_mutex, std::defer_lock);
  if (s.traits.locks) lock.lock();
  const char *value = nullptr;
  if (!TutOptionGetStr(option, &value) || value == nullptr) return;
  const char *name = value[0] == '@' ? value + 1 : value;
  FILE *file = TutLookupFile(name);
  if (file == nullptr) {
    TutWarning("%sLogCbMsgWrite: log file <%s> is not open.\n", fn, name);
    return;
  }
  // A sealed type is logged only in its sealed form, never in plaintext.
  T_IPC_MSG clone = nullptr;
  if (qs::ipc::crypt::type_sealed(msg->type) && !TovMsgIsEncrypted(msg)) {
    clone = TovMsgSeal(msg, nullptr, 0);
    if (clone == nullptr) {
      TutWarning("%sLogCbMsgWrite: a message of a sealed type was not logged: no key to seal it with.\n", fn);
      return;
    }
  } else {
    clone = TipcMsgClone(msg);
  }
  if (clone == nullptr) return;
  T_IPC_MSG_FILE msg_file = TipcMsgFileCreateFromFile(file, T_IPC_MSG_FILE_CREATE_WRITE);
  if (msg_file == nullptr || !TipcMsgFileWrite(msg_file, clone)) {
    const T_INT4 err = TutErrNumGet();
    const char *err_text = TutErrNumToStr(err);
    T_IPC_MT mt = nullptr;
    T_STR mt_name = nullptr;
    if (TipcMsgGetType(clone, &mt) && mt != nullptr && TipcMtGetName(mt, &mt_name) && mt_name != nullptr) {
      if (s.traits.log_fail_error_text) {
        TutWarning(s.traits.log_fail_named, mt_name, err_text);
      } else {
        TutWarning(s.traits.log_fail_named, mt_name, static_cast<long>(err));
      }
    } else {
      T_INT4 type = 0;
      TipcMsgGetTypeNum(clone, &type);
      if (s.traits.log_fail_error_text) {
        TutWarning(s.traits.log_fail_numbered, static_cast<long>(type), err_text);
      } else {
        TutWarning(s.traits.log_fail_numbered, static_cast<long>(type), static_cast<long>(err));
      }
    }
  }
  if (msg_file != nullptr) TipcMsgFileDestroy(msg_file);
  TipcMsgDestroy(clone);
}

}  // namespace qs::ipc::srv

namespace srv = qs::ipc::srv;

extern "C" {

T_BOOL TipcSrvLogMtCreate(T_IPC_MT mt, T_PTR_ARY *list) { return srv::log_mt_create(srv::server(), mt, list); }
T_BOOL TipcSrvLogMtDestroy(T_IPC_MT mt, T_PTR_ARY *list) { return srv::log_mt_destroy(srv::server(), mt, list); }
T_BOOL TipcSrvLogAddMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) {
  return srv::log_add_mt(srv::server(), log_type, mt);
}
T_BOOL TipcSrvLogRemoveMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) {
  return srv::log_remove_mt(srv::server(), log_type, mt);
}

void ipcSrvLogCbCreate(T_IPC_CONN conn) { srv::log_cb_create(srv::server(), conn); }
void ipcSrvLogCbMsgWrite(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) { srv::log_msg_write(srv::server(), data, arg); }

}  // extern "C"
