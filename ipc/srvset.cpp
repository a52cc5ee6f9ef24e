// The rest of the server session's interface: callbacks registered on the session's connection,
// its accessors and settings, the disconnect-mode names and the guaranteed-delivery calls.  Each
// applies the automatic connection rule and forwards to the connection call of the same name.
#include <cstring>

#include "conn_record.h"
#include "srv_internal.h"

namespace {

using qs::ipc::srv::SrvLock;
using qs::ipc::srv::state;

// The names of the disconnect modes, by mode.
constexpr const char *ipcSrvDisconnectModeStr[] = {"gmd_failure", "warm", "gmd_success"};
constexpr T_INT4 kNumDisconnectModes = 3;

// Runs fn on the connection the automatic connection rule gives (the warm record when
// `accept_warm`), holding the session lock for writing or reading; `fail` when there is none.
template <typename R, typename F>
R with_conn(bool write, bool accept_warm, R fail, F fn) {
  if (!qs::ipc::srv::ensure_init()) return fail;
  SrvLock lock(write);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(accept_warm);
  if (conn == nullptr) return fail;
  return fn(conn);
}

// Registration calls: error 3 for a NULL function, else the connection call's result.
template <typename F>
T_CB register_cb(T_CB_FUNC fn, F call) {
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return with_conn(true, true, static_cast<T_CB>(nullptr), call);
}

// Accessors: error 3 for a NULL result pointer, then the connection call under the read lock.
template <typename P, typename F>
T_BOOL get(P *result, bool accept_warm, F call) {
  if (result == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return with_conn(false, accept_warm, T_FALSE, [&](T_IPC_CONN conn) { return call(conn, result); });
}

template <typename F>
T_BOOL set(bool accept_warm, F call) {
  return with_conn(false, accept_warm, T_FALSE, call);
}

// A timeout kind as the caller passed it: C callers may pass any integer, which is not a value
// of the enumeration, so it is read as its bytes.
T_INT4 kind_number(const T_IPC_TIMEOUT &kind) {
  static_assert(sizeof(T_IPC_TIMEOUT) == sizeof(T_INT4));
  T_INT4 n = 0;
  std::memcpy(&n, &kind, sizeof n);
  return n;
}

bool is_mode(T_BOOL mode) { return mode == T_TRUE || mode == T_FALSE; }

// The checks of a message given to the guaranteed-delivery calls: valid, with a sequence number.
bool gmd_msg_ok(T_IPC_MSG msg) {
  if (!qs::ipc::msg_valid(msg)) return false;
  if (msg->seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, false);
  return true;
}

// Asks the server about one guaranteed message by its sequence number.
T_BOOL send_seq_num(T_INT4 mt, T_IPC_MSG msg) {
  if (!gmd_msg_ok(msg)) return T_FALSE;
  return TipcSrvMsgWrite("_server", TipcMtLookupByNum(mt), T_FALSE, T_IPC_FT_INT4, msg->seq_num, 0);
}

}  // namespace

extern "C" {

// ---- callbacks on the session's connection ----

T_CB TipcSrvErrorCbCreate(T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnErrorCbCreate(c, fn, arg); });
}
T_CB TipcSrvErrorCbLookup(T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnErrorCbLookup(c, fn, arg); });
}
T_CB TipcSrvReadCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnReadCbCreate(c, mt, fn, arg); });
}
T_CB TipcSrvReadCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnReadCbLookup(c, mt, fn, arg); });
}
T_CB TipcSrvWriteCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnWriteCbCreate(c, mt, fn, arg); });
}
T_CB TipcSrvWriteCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnWriteCbLookup(c, mt, fn, arg); });
}
T_CB TipcSrvProcessCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnProcessCbCreate(c, mt, fn, arg); });
}
T_CB TipcSrvProcessCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnProcessCbLookup(c, mt, fn, arg); });
}
T_CB TipcSrvDefaultCbCreate(T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnDefaultCbCreate(c, fn, arg); });
}
T_CB TipcSrvDefaultCbLookup(T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnDefaultCbLookup(c, fn, arg); });
}
T_CB TipcSrvQueueCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnQueueCbCreate(c, mt, fn, arg); });
}
T_CB TipcSrvQueueCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) {
  return register_cb(fn, [&](T_IPC_CONN c) { return TipcConnQueueCbLookup(c, mt, fn, arg); });
}

// ---- accessors of the full connection only ----

T_BOOL TipcSrvGetSocket(T_INT4 *socket_return) { return get(socket_return, false, TipcConnGetSocket); }
T_BOOL TipcSrvSetSocket(T_INT4 socket) {
  return set(false, [&](T_IPC_CONN c) { return TipcConnSetSocket(c, socket); });
}
T_BOOL TipcSrvGetXtSource(T_INT4 *source_return) { return get(source_return, false, TipcConnGetXtSource); }
T_BOOL TipcSrvGetBlockMode(T_BOOL *mode_return) { return get(mode_return, false, TipcConnGetBlockMode); }
T_BOOL TipcSrvSetBlockMode(T_BOOL mode) {
  if (!is_mode(mode)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return set(false, [&](T_IPC_CONN c) { return TipcConnSetBlockMode(c, mode); });
}
T_BOOL TipcSrvGetUniqueSubject(T_STR *subject_return) {
  return get(subject_return, false, TipcConnGetUniqueSubject);
}
T_BOOL TipcSrvGetNode(T_STR *node_return) { return get(node_return, false, TipcConnGetNode); }
T_BOOL TipcSrvGetUser(T_STR *user_return) { return get(user_return, false, TipcConnGetUser); }
T_BOOL TipcSrvGetPid(T_INT4 *pid_return) { return get(pid_return, false, TipcConnGetPid); }
T_BOOL TipcSrvGetArch(T_STR *arch_return) { return get(arch_return, false, TipcConnGetArch); }

// ---- accessors of the full connection or the warm record ----

T_BOOL TipcSrvGetName(T_STR *name_return) { return get(name_return, true, TipcConnGetName); }
T_BOOL TipcSrvSetName(T_CONST_STR name) {
  return set(true, [&](T_IPC_CONN c) { return TipcConnSetName(c, name); });
}
T_BOOL TipcSrvGetNumQueued(T_INT4 *count_return) { return get(count_return, true, TipcConnGetNumQueued); }
T_BOOL TipcSrvGetTimeout(T_IPC_TIMEOUT kind, T_REAL8 *value_return) {
  const T_INT4 n = kind_number(kind);
  if (qs::ipc::srv::timeout_option(n) == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const auto valid = static_cast<T_IPC_TIMEOUT>(n);
  return get(value_return, true, [&](T_IPC_CONN c, T_REAL8 *v) { return TipcConnGetTimeout(c, valid, v); });
}
T_BOOL TipcSrvGetKeepAliveBlockMode(T_BOOL *mode_return) {
  return get(mode_return, true, TipcConnGetKeepAliveBlockMode);
}
T_BOOL TipcSrvSetKeepAliveBlockMode(T_BOOL mode) {
  if (!is_mode(mode)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return set(true, [&](T_IPC_CONN c) { return TipcConnSetKeepAliveBlockMode(c, mode); });
}
T_BOOL TipcSrvGetAutoFlushSize(T_INT4 *size_return) { return get(size_return, true, TipcConnGetAutoFlushSize); }
T_BOOL TipcSrvGetGmdBaseName(T_STR *name_return) { return get(name_return, true, TipcConnGetGmdBaseName); }
T_BOOL TipcSrvSetGmdBaseName(T_CONST_STR name) {
  return set(true, [&](T_IPC_CONN c) { return TipcConnSetGmdBaseName(c, name); });
}
T_BOOL TipcSrvGetGmdMaxSize(T_INT4 *size_return) { return get(size_return, true, TipcConnGetGmdMaxSize); }
T_BOOL TipcSrvSetGmdMaxSize(T_INT4 size) {
  return set(true, [&](T_IPC_CONN c) { return TipcConnSetGmdMaxSize(c, size); });
}
T_BOOL TipcSrvGetGmdNumPending(T_INT4 *count_return) {
  return get(count_return, true, TipcConnGetGmdNumPending);
}
T_BOOL TipcSrvGetIntFormat(T_INT4 *format_return) { return get(format_return, true, TipcConnGetIntFormat); }
T_BOOL TipcSrvGetRealFormat(T_INT4 *format_return) { return get(format_return, true, TipcConnGetRealFormat); }
T_BOOL TipcSrvGetWriteSize(T_INT4 *size_return) { return get(size_return, true, TipcConnGetWriteSize); }
T_BOOL TipcSrvPrint(T_OUT_FUNC fn) {
  return set(true, [&](T_IPC_CONN c) { return TipcConnPrint(c, fn); });
}

// ---- settings backed by options ----

// The option is set outside the session lock: its change callback takes the lock itself to copy
// the value into the session's connection.
T_BOOL TipcSrvSetTimeout(T_IPC_TIMEOUT kind, T_REAL8 value) {
  const char *option = qs::ipc::srv::timeout_option(kind_number(kind));
  if (option == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!(value >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (!with_conn(true, true, T_FALSE, [](T_IPC_CONN) { return T_TRUE; })) return T_FALSE;
  TutOptionSetNumValue(option, value);
  return T_TRUE;
}

T_BOOL TipcSrvSetAutoFlushSize(T_INT4 size) {
  if (size < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (!with_conn(false, true, T_FALSE, [](T_IPC_CONN) { return T_TRUE; })) return T_FALSE;
  TutOptionSetNumValue("server_auto_flush_size", static_cast<T_REAL8>(size));
  return T_TRUE;
}

// ---- disconnect modes ----

T_BOOL TipcSrvDisconnectModeToStr(T_IPC_SRV_DISCONNECT_MODE mode, T_STR *name_return) {
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (mode < 0 || mode >= kNumDisconnectModes) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *name_return = const_cast<T_STR>(ipcSrvDisconnectModeStr[mode]);
  return T_TRUE;
}

T_BOOL TipcStrToSrvDisconnectMode(T_CONST_STR name, T_IPC_SRV_DISCONNECT_MODE *mode_return) {
  if (name == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_INT4 mode = 0; mode < kNumDisconnectModes; ++mode) {
    if (TutStrCmpi(name, ipcSrvDisconnectModeStr[mode]) == 0) {
      *mode_return = static_cast<T_IPC_SRV_DISCONNECT_MODE>(mode);
      return T_TRUE;
    }
  }
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

// ---- guaranteed delivery ----

T_BOOL TipcSrvGmdFileCreate(void) { return set(true, TipcConnGmdFileCreate); }

T_BOOL TipcSrvGmdFileDelete(void) {
  if (!qs::ipc::srv::ensure_init()) return T_FALSE;
  SrvLock lock(false);
  auto &st = state();
  T_IPC_CONN conn = st.conn != nullptr ? st.conn : st.warm_conn;
  if (conn != nullptr && (conn->hsn != nullptr || conn->spool != nullptr)) return qs::fail(T_ERR_IN_USE, T_FALSE);
  if (!TipcHsnFileDelete("qsserver")) return T_FALSE;
  return TipcSpoolFileDelete("qsserver");
}

T_BOOL TipcSrvGmdResend(void) { return set(true, TipcConnGmdResend); }

T_BOOL TipcSrvGmdMsgResend(T_IPC_MSG msg) {
  if (!gmd_msg_ok(msg)) return T_FALSE;
  return set(true, [&](T_IPC_CONN c) { return TipcConnGmdMsgResend(c, msg); });
}

T_BOOL TipcSrvGmdMsgDelete(T_IPC_MSG msg) {
  if (!gmd_msg_ok(msg)) return T_FALSE;
  return set(true, [&](T_IPC_CONN c) { return TipcConnGmdMsgDelete(c, msg); });
}

T_BOOL TipcSrvGmdMsgServerDelete(T_IPC_MSG msg) { return send_seq_num(T_MT_GMD_DELETE, msg); }

T_BOOL TipcSrvGmdMsgStatus(T_IPC_MSG msg) { return send_seq_num(T_MT_GMD_STATUS_CALL, msg); }

}  // extern "C"
