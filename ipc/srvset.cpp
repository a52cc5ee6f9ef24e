// The rest of a session's interface: callbacks registered on the session's connection, its
// accessors and settings, the disconnect-mode names and the guaranteed-delivery calls, for the
// server and the broker session alike.  Each applies the automatic connection rule and forwards
// to the connection call of the same name.
#include <cstdarg>
#include <cstring>

#include "conn_record.h"
#include "srv_internal.h"

namespace {

using qs::ipc::srv::Session;

// The names of the disconnect modes, by mode.
constexpr const char *ipcSrvDisconnectModeStr[] = {"gmd_failure", "warm", "gmd_success"};
constexpr T_INT4 kNumDisconnectModes = 3;

// A timeout kind as the caller passed it: C callers may pass any integer, which is not a value
// of the enumeration, so it is read as its bytes.
T_INT4 kind_number(const T_IPC_TIMEOUT &kind) {
  static_assert(sizeof(T_IPC_TIMEOUT) == sizeof(T_INT4));
  T_INT4 n = 0;
  std::memcpy(&n, &kind, sizeof n);
  return n;
}

}  // namespace

namespace qs::ipc::srv {

T_BOOL get_timeout(Session &s, T_IPC_TIMEOUT kind, T_REAL8 *value_return) {
  const T_INT4 n = kind_number(kind);
  if (timeout_option(n) == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (value_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const auto valid = static_cast<T_IPC_TIMEOUT>(n);
  return with_conn(s, false, true, T_FALSE,
                   [&](T_IPC_CONN c) { return TipcConnGetTimeout(c, valid, value_return); });
}

// The option is set outside the session lock: its change callback takes the lock itself to copy
// the value into the session's connection.
T_BOOL set_timeout(Session &s, T_IPC_TIMEOUT kind, T_REAL8 value) {
  const char *option = timeout_option(kind_number(kind));
  if (option == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!(value >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (!with_conn(s, true, true, T_FALSE, [](T_IPC_CONN) { return T_TRUE; })) return T_FALSE;
  TutOptionSetNumValue(option, value);
  return T_TRUE;
}

T_BOOL set_auto_flush_size(Session &s, T_INT4 size) {
  if (size < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (!with_conn(s, false, true, T_FALSE, [](T_IPC_CONN) { return T_TRUE; })) return T_FALSE;
  TutOptionSetNumValue("server_auto_flush_size", static_cast<T_REAL8>(size));
  return T_TRUE;
}

T_BOOL disconnect_mode_to_str(T_IPC_SRV_DISCONNECT_MODE mode, T_STR *name_return) {
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (mode < 0 || mode >= kNumDisconnectModes) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *name_return = const_cast<T_STR>(ipcSrvDisconnectModeStr[mode]);
  return T_TRUE;
}

T_BOOL str_to_disconnect_mode(T_CONST_STR name, T_IPC_SRV_DISCONNECT_MODE *mode_return) {
  if (name == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_INT4 mode = 0; mode < kNumDisconnectModes; ++mode) {
    if (TutStrCmpi(name, ipcSrvDisconnectModeStr[mode]) == 0) {
      *mode_return = static_cast<T_IPC_SRV_DISCONNECT_MODE>(mode);
      return T_TRUE;
    }
  }
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

T_BOOL gmd_file_delete(Session &s) {
  if (!ensure_init(s)) return T_FALSE;
  SrvLock lock(s, false);
  auto &st = s.st;
  T_IPC_CONN conn = st.conn != nullptr ? st.conn : st.warm_conn;
  if (conn != nullptr && (conn->hsn != nullptr || conn->spool != nullptr)) return qs::fail(T_ERR_IN_USE, T_FALSE);
  if (!TipcHsnFileDelete(s.traits.gmd_base_name)) return T_FALSE;
  return TipcSpoolFileDelete(s.traits.gmd_base_name);
}

// The checks of a message given to the guaranteed-delivery calls: valid, with a sequence number.
T_BOOL gmd_msg_ok(T_IPC_MSG msg) {
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (msg->seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return T_TRUE;
}

// Asks the peer about one guaranteed message by its sequence number.
T_BOOL send_seq_num(Session &s, T_INT4 mt, T_IPC_MSG msg) {
  if (!qs::ipc::srv::gmd_msg_ok(msg)) return T_FALSE;
  return msg_write(s, s.traits.peer_subject, TipcMtLookupByNum(mt), T_FALSE, T_IPC_FT_INT4, msg->seq_num, 0);
}

T_BOOL msg_write(Session &s, T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, ...) {
  va_list args;
  va_start(args, check_msg_send);
  T_BOOL ok = msg_write_va(s, dest, mt, check_msg_send, args);
  va_end(args);
  return ok;
}

}  // namespace qs::ipc::srv

namespace {

// Registration calls: error 3 for a NULL function, else the connection call's result.
template <typename F>
T_CB register_cb(Session &s, T_CB_FUNC fn, F call) {
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return qs::ipc::srv::with_conn(s, true, true, static_cast<T_CB>(nullptr), call);
}

// Accessors: error 3 for a NULL result pointer, then the connection call under the read lock.
template <typename P, typename F>
T_BOOL get(Session &s, P *result, bool accept_warm, F call) {
  if (result == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return qs::ipc::srv::with_conn(s, false, accept_warm, T_FALSE, [&](T_IPC_CONN conn) { return call(conn, result); });
}

template <typename F>
T_BOOL set(Session &s, bool accept_warm, F call) {
  return qs::ipc::srv::with_conn(s, false, accept_warm, T_FALSE, call);
}

bool is_mode(T_BOOL mode) { return mode == T_TRUE || mode == T_FALSE; }

}  // namespace

// The calls that forward to the session's connection, for a prefix P (Srv, Brk) and its session
// S: the callbacks registered on the connection, its accessors and settings, the disconnect-mode
// names and the guaranteed-delivery calls.
#define QS_SESSION_CONN_CALLS(P, S) \
/* ---- callbacks on the session's connection ---- */ \
 \
T_CB Tipc##P##ErrorCbCreate(T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnErrorCbCreate(c, fn, arg); }); \
} \
T_CB Tipc##P##ErrorCbLookup(T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnErrorCbLookup(c, fn, arg); }); \
} \
T_CB Tipc##P##ReadCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnReadCbCreate(c, mt, fn, arg); }); \
} \
T_CB Tipc##P##ReadCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnReadCbLookup(c, mt, fn, arg); }); \
} \
T_CB Tipc##P##WriteCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnWriteCbCreate(c, mt, fn, arg); }); \
} \
T_CB Tipc##P##WriteCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnWriteCbLookup(c, mt, fn, arg); }); \
} \
T_CB Tipc##P##ProcessCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnProcessCbCreate(c, mt, fn, arg); }); \
} \
T_CB Tipc##P##ProcessCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnProcessCbLookup(c, mt, fn, arg); }); \
} \
T_CB Tipc##P##DefaultCbCreate(T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnDefaultCbCreate(c, fn, arg); }); \
} \
T_CB Tipc##P##DefaultCbLookup(T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnDefaultCbLookup(c, fn, arg); }); \
} \
T_CB Tipc##P##QueueCbCreate(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnQueueCbCreate(c, mt, fn, arg); }); \
} \
T_CB Tipc##P##QueueCbLookup(T_IPC_MT mt, T_CB_FUNC fn, T_PTR arg) { \
  return register_cb(S, fn, [&](T_IPC_CONN c) { return TipcConnQueueCbLookup(c, mt, fn, arg); }); \
} \
 \
/* ---- accessors of the full connection only ---- */ \
 \
T_BOOL Tipc##P##GetSocket(T_INT4 *socket_return) { return get(S, socket_return, false, TipcConnGetSocket); } \
T_BOOL Tipc##P##SetSocket(T_INT4 socket) { \
  return set(S, false, [&](T_IPC_CONN c) { return TipcConnSetSocket(c, socket); }); \
} \
T_BOOL Tipc##P##GetXtSource(T_INT4 *source_return) { return get(S, source_return, false, TipcConnGetXtSource); } \
T_BOOL Tipc##P##GetBlockMode(T_BOOL *mode_return) { return get(S, mode_return, false, TipcConnGetBlockMode); } \
T_BOOL Tipc##P##SetBlockMode(T_BOOL mode) { \
  if (!is_mode(mode)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE); \
  return set(S, false, [&](T_IPC_CONN c) { return TipcConnSetBlockMode(c, mode); }); \
} \
T_BOOL Tipc##P##GetUniqueSubject(T_STR *subject_return) { \
  return get(S, subject_return, false, TipcConnGetUniqueSubject); \
} \
T_BOOL Tipc##P##GetNode(T_STR *node_return) { return get(S, node_return, false, TipcConnGetNode); } \
T_BOOL Tipc##P##GetUser(T_STR *user_return) { return get(S, user_return, false, TipcConnGetUser); } \
T_BOOL Tipc##P##GetPid(T_INT4 *pid_return) { return get(S, pid_return, false, TipcConnGetPid); } \
T_BOOL Tipc##P##GetArch(T_STR *arch_return) { return get(S, arch_return, false, TipcConnGetArch); } \
 \
/* ---- accessors of the full connection or the warm record ---- */ \
 \
T_BOOL Tipc##P##GetName(T_STR *name_return) { return get(S, name_return, true, TipcConnGetName); } \
T_BOOL Tipc##P##SetName(T_CONST_STR name) { \
  return set(S, true, [&](T_IPC_CONN c) { return TipcConnSetName(c, name); }); \
} \
T_BOOL Tipc##P##GetNumQueued(T_INT4 *count_return) { return get(S, count_return, true, TipcConnGetNumQueued); } \
T_BOOL Tipc##P##GetTimeout(T_IPC_TIMEOUT kind, T_REAL8 *value_return) { \
  return qs::ipc::srv::get_timeout(S, kind, value_return); \
} \
T_BOOL Tipc##P##GetKeepAliveBlockMode(T_BOOL *mode_return) { \
  return get(S, mode_return, true, TipcConnGetKeepAliveBlockMode); \
} \
T_BOOL Tipc##P##SetKeepAliveBlockMode(T_BOOL mode) { \
  if (!is_mode(mode)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE); \
  return set(S, true, [&](T_IPC_CONN c) { return TipcConnSetKeepAliveBlockMode(c, mode); }); \
} \
T_BOOL Tipc##P##GetAutoFlushSize(T_INT4 *size_return) { return get(S, size_return, true, TipcConnGetAutoFlushSize); } \
T_BOOL Tipc##P##GetGmdBaseName(T_STR *name_return) { return get(S, name_return, true, TipcConnGetGmdBaseName); } \
T_BOOL Tipc##P##SetGmdBaseName(T_CONST_STR name) { \
  return set(S, true, [&](T_IPC_CONN c) { return TipcConnSetGmdBaseName(c, name); }); \
} \
T_BOOL Tipc##P##GetGmdMaxSize(T_INT4 *size_return) { return get(S, size_return, true, TipcConnGetGmdMaxSize); } \
T_BOOL Tipc##P##SetGmdMaxSize(T_INT4 size) { \
  return set(S, true, [&](T_IPC_CONN c) { return TipcConnSetGmdMaxSize(c, size); }); \
} \
T_BOOL Tipc##P##GetIntFormat(T_INT4 *format_return) { return get(S, format_return, true, TipcConnGetIntFormat); } \
T_BOOL Tipc##P##GetRealFormat(T_INT4 *format_return) { return get(S, format_return, true, TipcConnGetRealFormat); } \
T_BOOL Tipc##P##GetWriteSize(T_INT4 *size_return) { return get(S, size_return, true, TipcConnGetWriteSize); } \
T_BOOL Tipc##P##Print(T_OUT_FUNC fn) { \
  return set(S, true, [&](T_IPC_CONN c) { return TipcConnPrint(c, fn); }); \
} \
 \
/* ---- settings backed by options ---- */ \
 \
T_BOOL Tipc##P##SetTimeout(T_IPC_TIMEOUT kind, T_REAL8 value) { \
  return qs::ipc::srv::set_timeout(S, kind, value); \
} \
 \
T_BOOL Tipc##P##SetAutoFlushSize(T_INT4 size) { return qs::ipc::srv::set_auto_flush_size(S, size); } \
 \
/* ---- disconnect modes ---- */ \
 \
T_BOOL Tipc##P##DisconnectModeToStr(T_IPC_SRV_DISCONNECT_MODE mode, T_STR *name_return) { \
  return qs::ipc::srv::disconnect_mode_to_str(mode, name_return); \
} \
 \
T_BOOL TipcStrTo##P##DisconnectMode(T_CONST_STR name, T_IPC_SRV_DISCONNECT_MODE *mode_return) { \
  return qs::ipc::srv::str_to_disconnect_mode(name, mode_return); \
} \
 \
/* ---- guaranteed delivery ---- */ \
 \
T_BOOL Tipc##P##GmdFileCreate(void) { return set(S, true, TipcConnGmdFileCreate); } \
 \
T_BOOL Tipc##P##GmdFileDelete(void) { return qs::ipc::srv::gmd_file_delete(S); } \
 \
T_BOOL Tipc##P##GmdResend(void) { return set(S, true, TipcConnGmdResend); } \
 \
T_BOOL Tipc##P##GmdMsgResend(T_IPC_MSG msg) { \
  if (!qs::ipc::srv::gmd_msg_ok(msg)) return T_FALSE; \
  return set(S, true, [&](T_IPC_CONN c) { return TipcConnGmdMsgResend(c, msg); }); \
} \
 \
T_BOOL Tipc##P##GmdMsgDelete(T_IPC_MSG msg) { \
  if (!qs::ipc::srv::gmd_msg_ok(msg)) return T_FALSE; \
  return set(S, true, [&](T_IPC_CONN c) { return TipcConnGmdMsgDelete(c, msg); }); \
} \
 \
T_BOOL Tipc##P##GmdMsgServerDelete(T_IPC_MSG msg) { return qs::ipc::srv::send_seq_num(S, T_MT_GMD_DELETE, msg); } \
 \
T_BOOL Tipc##P##GmdMsgStatus(T_IPC_MSG msg) { return qs::ipc::srv::send_seq_num(S, T_MT_GMD_STATUS_CALL, msg); }

extern "C" {

QS_SESSION_CONN_CALLS(Srv, qs::ipc::srv::server())
QS_SESSION_CONN_CALLS(Brk, qs::ipc::srv::broker())

T_BOOL TipcSrvGetGmdNumPending(T_INT4 *count_return) {
  return get(qs::ipc::srv::server(), count_return, true, TipcConnGetGmdNumPending);
}

}  // extern "C"
