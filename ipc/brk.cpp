// The broker session: the session engine with the broker's traits, and the calls in which the
// broker session differs from the server session (setting the status through the login, the
// main loop, the error callback that leads to a new login, the order of names).  The calls of
// both sessions that forward to the session's connection are made in srvset.cpp.
#include <cstdarg>

#include "srv_internal.h"

namespace {

using qs::ipc::srv::Session;

// Set while the broker session's error callback runs.
bool g_error_cb_running = false;

// TipcBrkSetConnStatus and TipcCbBrkError2 test the one member they need for null before calling
// it, so a build or test without a login layer may leave either unset.
qs::ipc::brk::LoginHooks g_login_hooks;

// The traits hold a finalizer that takes no argument, so this wrapper names the session itself.
void brk_finalizer() { qs::ipc::srv::conn_finalize(qs::ipc::srv::broker()); }

// This must stay a constant expression, because the constinit g_broker_session is built from it.
// The formats fix their arguments: log_fail_named takes a string and a long, log_fail_numbered two
// longs, start_failed one long.
constexpr qs::ipc::srv::Traits kBrokerTraits = {
    .names_option = "broker_names",
    .logical_name = "QSbroker",
    .peer_subject = "_broker",
    .peer_control_alias = "_server",
    .start_env = "QSBROKER_CMD",
    .start_program = "qsbroker",
    .gmd_base_name = "qsbroker",
    .call_prefix = "TipcBrk",
    .cb_prefix = "TipcCbBrk",
    .internal_prefix = "ipcBrk",
    .create_cb_type = T_CB_TYPE_BRK_CREATE,
    .destroy_cb_type = T_CB_TYPE_BRK_DESTROY,
    .locks = false,
    .read_only_options = false,
    .load_balancing = false,
    .monitoring = false,
    .gmd_process_cbs = false,
    .setup_at_create = false,
    .strict_resend = false,
    .sets_prefix_option = false,
    .subscribe_when_warm = true,
    .name_order = qs::ipc::srv::NameOrder::kRotate,
    .error_cb = TipcCbBrkError,
    .control_cb = TipcCbBrkProcessControl,
    .gmd_failure_cb = TipcCbBrkProcessGmdFailure,
    .gmd_nack_cb = TipcCbBrkProcessGmdNack,
    .change_timeout_cb = TipcCbBrkChangeTimeout,
    .log_cb = ipcBrkLogCbMsgWrite,
    .finalizer = brk_finalizer,
    .log_fail_named = "ipcBrkLogCbMsgWrite: TipcMsgFileWrite failed for mt %s: error code = %ld.\n",
    .log_fail_numbered = "ipcBrkLogCbMsgWrite: TipcMsgFileWrite failed for mt %ld: error code = %ld.\n",
    .log_fail_error_text = false,
    .start_failed = "Starting QSbroker failed with error code %ld.\n",
    .start_failed_error_text = false,
};

Session &b() { return qs::ipc::srv::broker(); }

}  // namespace

namespace qs::ipc::srv {

// constinit makes the compiler refuse a constructor that needs code at startup, so the session
// already exists when static initializers of other files run and call into it.
constinit Session g_broker_session{kBrokerTraits};

}  // namespace qs::ipc::srv

namespace qs::ipc::brk {

void set_login_hooks(const LoginHooks &hooks) { g_login_hooks = hooks; }
// The reference is to the stored hooks themselves, so a caller that keeps it sees a later
// set_login_hooks.
const LoginHooks &login_hooks() { return g_login_hooks; }

// Sends and flushes as one step under a single SrvLock. Each stage returns T_FALSE at once on
// failure, so a false result can also mean that the message was sent but the flush did not
// succeed.
T_BOOL send_and_flush(T_IPC_MSG msg) {
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (!srv::ensure_init(b())) return T_FALSE;
  srv::SrvLock lock(b(), false);
  T_IPC_CONN conn = srv::conn_for_call(b(), true);
  if (conn == nullptr) return T_FALSE;
  if (!srv::msg_send(b(), msg, T_FALSE)) return T_FALSE;
  // The connection is fetched again because a failing write can run TipcCbBrkError2, which takes
  // the session down to warm; the pointer from before the send may then no longer be the session's
  // connection.
  conn = srv::conn_for_call(b(), true);
  if (conn == nullptr) return T_FALSE;
  return TipcConnFlush(conn);
}

// A number with no registered message type returns null at once, without waiting for the timeout.
T_IPC_MSG search_type(T_REAL8 timeout, T_INT4 type) {
  T_IPC_MT mt = TipcMtLookupByNum(type);
  if (mt == nullptr) return nullptr;
  return srv::msg_search_type(b(), timeout, mt);
}

}  // namespace qs::ipc::brk

namespace srv = qs::ipc::srv;

extern "C" {

T_BOOL TipcBrkCreate(T_IPC_SRV_CONN_STATUS status) { return srv::create(b(), status); }
T_BOOL TipcBrkDestroy(T_IPC_SRV_CONN_STATUS status) { return srv::destroy(b(), status); }
T_BOOL TipcBrkDestroyWarm(void) { return srv::destroy_warm_call(b()); }
T_BOOL TipcBrkDestroyNone(T_BOOL no_disconnect) { return srv::destroy_none_call(b(), no_disconnect); }

// Moves the session to the wanted status by whichever engine call leads there. For example, full
// to warm is a destroy that stops at warm, none to warm is a create, and warm to full goes through
// the login hook if one is set.
T_BOOL TipcBrkSetConnStatus(T_IPC_SRV_CONN_STATUS status) {
  // Checked as a plain integer, since a C caller can pass a number outside the enumeration.
  T_INT4 raw = status;
  if (raw < T_IPC_SRV_CONN_NONE || raw > T_IPC_SRV_CONN_FULL) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  srv::SrvLock lock(b(), true);
  T_INT4 now = srv::status_of(b());
  // Asking for the status the session already has succeeds without side effects; full on a full
  // session does not log in again.
  if (now == raw) return T_TRUE;
  if (raw == T_IPC_SRV_CONN_NONE) return srv::destroy(b(), T_IPC_SRV_CONN_NONE);
  if (raw == T_IPC_SRV_CONN_WARM) {
    // From none the warm session alone: a login needs a connection to the broker.
    return now == T_IPC_SRV_CONN_FULL ? srv::destroy(b(), T_IPC_SRV_CONN_WARM) : srv::create(b(), T_IPC_SRV_CONN_WARM);
  }
  // Full: a login with the stored login data; without any, a plain connection.
  const auto &hooks = qs::ipc::brk::login_hooks();
  // The hook's result is final: a refused login is returned as a failure and does not fall back to
  // the plain connection below.
  if (hooks.relogin != nullptr) return hooks.relogin(T_IPC_SRV_CONN_FULL);
  return srv::create(b(), T_IPC_SRV_CONN_FULL);
}

T_BOOL TipcBrkGetConnStatus(T_IPC_SRV_CONN_STATUS *status_return) { return srv::get_conn_status(b(), status_return); }
T_IPC_CONN TipcBrkGetConn(void) { return srv::get_conn(b()); }
T_IPC_CONN TipcBrkGetWarmConn(void) { return srv::get_warm_conn(b()); }
T_BOOL TipcBrkIsRunning(void) { return srv::is_running(b()); }
T_BOOL TipcBrkStop(T_INT4 stop_type) { return srv::stop(b(), stop_type); }
T_BOOL TipcBrkStart(T_CONST_STR node, T_CONST_STR extra_args) { return srv::start(b(), node, extra_args); }
// The broker's traits name kRotate as the order, so do not expect a shuffle from the word in the
// function's name.
T_BOOL TipcBrkRandomizeServerNames(T_OPTION_LIST_NODE names, T_OPTION_LIST_NODE *result_return) {
  return srv::order_names(b(), names, result_return);
}

// The callback type here and in the lookup below has to agree with create_cb_type in
// kBrokerTraits, just as the destroy pair has to agree with destroy_cb_type.
T_CB TipcBrkCreateCbCreate(T_CB_FUNC fn, T_PTR arg) { return srv::status_cb_create(b(), T_CB_TYPE_BRK_CREATE, fn, arg); }
T_CB TipcBrkDestroyCbCreate(T_CB_FUNC fn, T_PTR arg) {
  return srv::status_cb_create(b(), T_CB_TYPE_BRK_DESTROY, fn, arg);
}
T_CB TipcBrkCreateCbLookup(T_CB_FUNC fn, T_PTR arg) { return srv::status_cb_lookup(b(), T_CB_TYPE_BRK_CREATE, fn, arg); }
T_CB TipcBrkDestroyCbLookup(T_CB_FUNC fn, T_PTR arg) {
  return srv::status_cb_lookup(b(), T_CB_TYPE_BRK_DESTROY, fn, arg);
}

T_BOOL TipcBrkMsgSend(T_IPC_MSG msg, T_BOOL check_msg_send) { return srv::msg_send(b(), msg, check_msg_send); }
// The caller started args and must also end it. Its position is indeterminate after the call, so a
// second message from the same arguments needs a va_copy made beforehand.
T_BOOL TipcBrkMsgWriteVa(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, va_list args) {
  return srv::msg_write_va(b(), dest, mt, check_msg_send, args);
}
T_BOOL TipcBrkMsgWrite(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, ...) {
  va_list args;
  va_start(args, check_msg_send);
  T_BOOL ok = srv::msg_write_va(b(), dest, mt, check_msg_send, args);
  // va_end has to run in the function that ran va_start, so the result waits in ok instead of
  // being returned directly.
  va_end(args);
  return ok;
}
T_IPC_MSG TipcBrkMsgSendRpc(T_IPC_MSG msg, T_REAL8 timeout) { return srv::msg_send_rpc(b(), msg, timeout); }
T_BOOL TipcBrkFlush(void) { return srv::flush(b()); }
T_BOOL TipcBrkKeepAlive(void) { return srv::keep_alive(b()); }
T_BOOL TipcBrkRead(T_REAL8 timeout) { return srv::read(b(), timeout); }
T_BOOL TipcBrkCheck(T_IO_CHECK_MODE check_mode, T_REAL8 timeout) { return srv::check(b(), check_mode, timeout); }
T_IPC_MSG TipcBrkMsgNext(T_REAL8 timeout) { return srv::msg_next(b(), timeout); }
T_IPC_MSG TipcBrkMsgSearch(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg) {
  return srv::msg_search(b(), timeout, fn, arg);
}
T_IPC_MSG TipcBrkMsgSearchType(T_REAL8 timeout, T_IPC_MT mt) { return srv::msg_search_type(b(), timeout, mt); }
T_BOOL TipcBrkMsgInsert(T_IPC_MSG msg, T_INT4 position) { return srv::msg_insert(b(), msg, position); }
T_BOOL TipcBrkMsgProcess(T_IPC_MSG msg) { return srv::msg_process(b(), msg); }

T_BOOL TipcBrkMainLoop(T_REAL8 timeout) {
  // Accepts exactly -1 or anything from 0 up; -0.5 is refused. Written as a negated acceptance so
  // that a NaN, which fails both comparisons, is refused too.
  if (!(timeout == -1.0 || timeout >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  srv::SrvLock lock(b(), false);
  T_IPC_CONN conn = srv::conn_for_call(b(), true);
  if (conn == nullptr) return T_FALSE;
  // The loop is handed the one connection fetched above; it does not go back to the session for
  // another.
  return TipcConnMainLoop(conn, timeout);
}

T_BOOL TipcBrkSubjectSetSubscribe(T_CONST_STR subject, T_BOOL subscribe) {
  return srv::subject_set_subscribe(b(), subject, subscribe, T_FALSE);
}
T_BOOL TipcBrkSubjectGetSubscribe(T_CONST_STR subject, T_BOOL *subscribed_return) {
  if (subscribed_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The engine reports a second flag that this call has no parameter for, so it goes into a local
  // and is dropped.
  T_BOOL lb = T_FALSE;
  return srv::subject_get_subscribe(b(), subject, subscribed_return, &lb);
}
T_PTR TipcBrkSubjectTraverseSubscribe(T_IPC_BRK_SUBJECT_TRAV_FUNC fn, T_PTR arg) {
  return srv::subject_traverse_subscribe(b(), nullptr, fn, arg);
}
T_STR *TipcBrkSubjectSortSubscribe(T_INT4 *count_return) {
  return reinterpret_cast<T_STR *>(srv::subject_sort_subscribe(b(), count_return));
}
T_BOOL TipcBrkSubjectRetrieve(T_CONST_STR subject) { return srv::subject_retrieve(b(), subject); }
T_PTR TipcBrkStdSubjectTraverse(T_BOOL include_time, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC fn, T_PTR arg) {
  return srv::std_subject_traverse(b(), include_time, fn, arg);
}
T_BOOL TipcBrkStdSubjectSetSubscribe(T_BOOL include_time, T_BOOL subscribe) {
  return srv::std_subject_set_subscribe(b(), include_time, subscribe);
}
T_BOOL TipcBrkStdSubjectRetrieve(T_BOOL include_time) { return srv::std_subject_retrieve(b(), include_time); }

T_BOOL TipcBrkLogMtCreate(T_IPC_MT mt, T_PTR_ARY *list) { return srv::log_mt_create(b(), mt, list); }
T_BOOL TipcBrkLogMtDestroy(T_IPC_MT mt, T_PTR_ARY *list) { return srv::log_mt_destroy(b(), mt, list); }
T_BOOL TipcBrkLogAddMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) { return srv::log_add_mt(b(), log_type, mt); }
T_BOOL TipcBrkLogRemoveMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) { return srv::log_remove_mt(b(), log_type, mt); }
// This is the log_cb of the traits. The connection is ignored because the session is fixed; arg is
// passed through to the engine unchanged.
void ipcBrkLogCbMsgWrite(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) { srv::log_msg_write(b(), data, arg); }

void TipcCbBrkError(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbBrkError2(conn, data, arg); }

// Every error of the broker connection empties the certificate cache.  A lost connection makes
// the session warm at once; the new login runs once the session call that met the failure has
// returned (never inside the callbacks of the connection it replaces), on the warm record, so
// that what was buffered is sent or stays buffered.
void TipcCbBrkError2(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  Session &s = b();
  // Done ahead of the recursion check and the error filter, so that the early returns below cannot
  // skip it. The guard keeps the hook from overwriting the error state of the failure being
  // reported.
  if (g_login_hooks.clean_certificates != nullptr) {
    qs::ErrStateGuard keep;
    g_login_hooks.clean_certificates();
  }
  // Taking the session down below can itself fail on the connection and call back into this
  // function; the nested call stops here, so one loss leads to one destroy.
  if (g_error_cb_running) {
    TutOut("Recursive error detected in TipcCbBrkError.  Ignoring\n");
    TutOut("all errors but first error.\n");
    return;
  }
  // The number comes from the callback data, which TipcConnErrorCbCall filled from the saved error
  // state before running any callback.
  T_INT4 err = reinterpret_cast<T_IPC_CONN_ERROR_CB_DATA>(data)->err_num;
  // An interrupted call is no loss: the connection stays and nothing is printed.
  if (err == T_ERR_INTERRUPTED) return;
  if (err == T_ERR_IN_PROGRESS) {
    TutWarning("Recursive TipcBrkRead attempted on connection to QSbroker.\n");
    return;
  }
  // Three cases leave the session alone: an operation that would only have blocked, an error on
  // the warm record, and an error on a connection that is not, or no longer, the session's current
  // one.
  if (err == T_ERR_WOULD_BLOCK || conn == s.st.warm_conn || conn != s.st.conn) return;
  // A failure while the session is being created or reconnected is that code's to report.
  if (s.st.changing) return;
  // Set only after the last early return, so no return path leaves it set and silences later
  // errors.
  g_error_cb_running = true;
  TutWarning("Lost connection to QSbroker: error code = %ld.\n", static_cast<long>(err));
  {
    // The session call that met the failure still has to report it, so whatever destroy does to
    // the error state is undone at the end of this block.
    qs::ErrStateGuard keep;
    srv::destroy(s, T_IPC_SRV_CONN_WARM);
  }
  // The new login runs on the warm record, so none is requested when destroy left no such record.
  // Only the request is noted here.
  if (s.st.warm_conn != nullptr) s.relogin_pending = true;
  g_error_cb_running = false;
}

void TipcCbBrkChangeTimeout(T_PTR option, T_CB_DATA data, T_PTR arg) { TipcCbBrkChangeTimeout2(option, data, arg); }
void TipcCbBrkChangeTimeout2(T_PTR /*option*/, T_CB_DATA data, T_PTR arg) { srv::change_timeout(b(), data, arg); }
void TipcCbBrkProcessControl(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbBrkProcessControl2(conn, data, arg); }
void TipcCbBrkProcessControl2(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) { srv::process_control(b(), data); }
void TipcCbBrkProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbBrkProcessGmdFailure2(conn, data, arg); }
void TipcCbBrkProcessGmdFailure2(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  srv::process_gmd_failure(b(), data);
}
void TipcCbBrkProcessGmdNack(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbBrkProcessGmdNack2(conn, data, arg); }
// Unlike the control and failure callbacks, this one passes the connection on, as the engine's
// nack handling takes it as an argument.
void TipcCbBrkProcessGmdNack2(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) { srv::process_gmd_nack(b(), conn, data); }

void TipcCbMonBrokerCreate(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR /*arg*/) {}
void TipcCbMonBrokerDestroy(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR /*arg*/) {}

}  // extern "C"
