// Private state of the process's sessions.  Not a public header.
//
// One session engine serves two sessions of the process: the server session (TipcSrv*) and the
// broker session (TipcBrk*).  A session is a traits record, which says what the kind of peer
// makes different (the option of names, the logical name and texts, the peer's own subject, the
// callback types, locks, the connect call's form, the start command, the order of names, the
// session's own callbacks), and a state record.  The engine's calls take the session; the public
// calls of both prefixes forward to them.
//
// The session (creation, statuses, sending, the main loop, the subscription table) and the
// search for a peer (names, starting a peer, discovery, the connect exchange) are separate
// modules; this header is the contract between them.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "internal.h"

// One entry of the subscription table (struct IpcSrvSubscription, qsipc/srv.h): the subject
// (a private copy, normally with the default subject prefix) and whether the process takes
// part in load balancing for it (always 0 in a session without load balancing).

namespace qs::ipc::srv {

// How a `_random` marker in the list of names reorders the names after it.
enum class NameOrder { kShuffle, kRotate };

struct Session;

// What makes a session the server session or the broker session.
struct Traits {
  const char *names_option;   // the names tried: server_names, broker_names
  const char *logical_name;   // QSserver, QSbroker: default link addresses and every printed text
  const char *peer_subject;   // _server, _broker: where requests go; no subscription may name it
  // Another sender name under which the peer itself writes control messages: the broker sends
  // its stops' "quit force" as "_server" (NULL: none).  Only the peer writes on the connection.
  const char *peer_control_alias;
  const char *start_env;      // QSSERVER_CMD, QSBROKER_CMD
  const char *start_program;  // qsserver, qsbroker
  const char *gmd_base_name;  // base name of the session's guaranteed-delivery files
  const char *call_prefix;    // TipcSrv, TipcBrk: the session's calls named in texts
  const char *cb_prefix;      // TipcCbSrv, TipcCbBrk: its callbacks named in texts
  const char *internal_prefix;  // ipcSrv, ipcBrk: its internal functions named in warnings
  T_INT4 create_cb_type;      // the srv_create and srv_destroy callback types
  T_INT4 destroy_cb_type;
  bool locks;              // the session lock, connection locks around changes, the log-file lock
  bool read_only_options;  // a session makes unique_subject, default_subject_prefix, project read-only
  bool load_balancing;     // load-balancing words in the table and connect call; old-peer forms
  bool monitoring;         // the monitoring answers are installed at first use
  bool gmd_process_cbs;    // process callbacks for gmd_failure and gmd_nack on every connection
  bool setup_at_create;    // creation subscribes the unique subject, resends the spool, says so
  bool strict_resend;      // a failed resend of buffered messages fails the reconnection
  bool sets_prefix_option; // the connect reply's prefix sets an unset default_subject_prefix
  bool subscribe_when_warm;  // subscription changes are written to the warm record too
  NameOrder name_order;
  T_CB_FUNC error_cb;           // the connection's error callback
  T_CB_FUNC control_cb;         // process callback of control messages
  T_CB_FUNC gmd_failure_cb;     // process callbacks of gmd_failure and gmd_nack
  T_CB_FUNC gmd_nack_cb;
  T_CB_FUNC change_timeout_cb;  // change callback of the four timeout options (arg: the kind)
  T_CB_FUNC log_cb;             // read and write callback of the message logs (arg: the option)
  void (*finalizer)();          // the exit handler that closes the full session's link
  // The log warnings of a failed write, with the type's name or number and the error.
  const char *log_fail_named;
  const char *log_fail_numbered;
  bool log_fail_error_text;  // the error is given as its text (%s), else as its number (%ld)
  // The warning of a failed start, with the error's text (%s) or number (%ld).
  const char *start_failed;
  bool start_failed_error_text;
};

// Process-wide state of a session, all empty until first use.
struct State {
  T_IPC_CONN conn = nullptr;              // the connected peer connection (full session)
  T_IPC_CONN warm_conn = nullptr;         // the warm record (no link); at most one is set
  T_HASH_TABLE subscribe_table = nullptr; // name (no case) -> IpcSrvSubscription*
  T_OPTION msg_send = nullptr;            // option server_msg_send; set once initialised
  T_OPTION auto_connect = nullptr;        // option server_auto_connect, looked up when needed
  bool exit_handler_registered = false;   // the exit handler of the search is registered
  // Run on each new connection once its connect_call is flushed, before the reply is read (the
  // login layer writes its key offer there); NULL: none.
  void (*after_connect_call)(T_IPC_CONN conn, void *arg) = nullptr;
  void *after_connect_call_arg = nullptr;
  // Run once while the connection, its disconnect sent, waits for the peer to close it (the
  // login layer removes its credentials file there); NULL: none.  Cleared when run.
  void (*while_closing)(void *arg) = nullptr;
  void *while_closing_arg = nullptr;
  // Set while a session is being created or reconnected, and while a lost connection is being
  // recovered: the session's error callback leaves failures then to the code that runs.
  bool changing = false;
};

struct Session {
  constexpr explicit Session(const Traits &t) : traits(t), locks(t.locks) {}
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  const Traits &traits;
  const bool locks;  // traits.locks, read on every call
  State st;
  // The message types logged per log class (data, status, internal).
  T_PTR_ARY logs[3] = {nullptr, nullptr, nullptr};
  // The status as the message logs read it, outside the session lock.
  std::atomic<T_INT4> status{kSrvConnNone};
  // Depth of the session calls running (sessions without locks only), and whether the error
  // callback left a re-login to the end of the outermost one.
  int call_depth = 0;
  bool relogin_pending = false;
  bool relogin_running = false;
};

// The two sessions of the process, constant-initialised (no code runs at load time).
extern Session g_server_session;
extern Session g_broker_session;
inline Session &server() { return g_server_session; }
inline Session &broker() { return g_broker_session; }

// The server session's state record.
State &state();

// First use of the session: looks up server_msg_send and creates the subscription table.
// Returns false with the error number set when it cannot.  Every session call passes here: the
// test of a session already set up is inline.
bool ensure_init_first(Session &s);
inline bool ensure_init(Session &s) {
  return (s.st.msg_send != nullptr && s.st.subscribe_table != nullptr) || ensure_init_first(s);
}
bool ensure_init();

// Adds the subject to the subscription table when it is not there (the name is copied); the
// entry's load-balancing word becomes `lb` only when the entry is new.
void subscription_add(Session &s, const char *name, T_INT4 lb);
void subscription_add(const char *name, T_INT4 lb);
// Removes the subject's entry when it is there.
void subscription_remove(Session &s, const char *name);
// Renames every entry whose name does not begin with "/" to prefix + "/" (unless the prefix
// already ends with one) + old name.
void subscriptions_prefix(Session &s, const char *prefix);
// Frees every entry; the table stays.
void subscriptions_clear(Session &s);
void subscriptions_clear();
// The entry of the subject as given (no prefix added), or nullptr.
IpcSrvSubscription *subscription_find(Session &s, const char *name);

// The session lock (the read/write lock of the server session), held for a scope; nothing is
// locked without thread support or in a session without locks.  In a session without locks the
// scope counts as a session call: when the outermost one ends, a re-login the error callback
// left pending runs.
class SrvLock {
 public:
  SrvLock(Session &s, bool write) : s_(s), held_(false) {
    if (!s.locks) {
      ++s.call_depth;
    } else if (threads_on() && g_srv_rw_lock != nullptr) {
      lock(write);
    }
  }
  ~SrvLock() {
    if (held_) unlock();
    if (!s_.locks && --s_.call_depth == 0 && s_.relogin_pending) call_ended();
  }
  // Releases the lock before the end of the scope (once), and takes it again.
  void release() {
    if (held_) unlock();
  }
  void acquire(bool write) {
    if (!held_ && s_.locks && threads_on() && g_srv_rw_lock != nullptr) lock(write);
  }
  SrvLock(const SrvLock &) = delete;
  SrvLock &operator=(const SrvLock &) = delete;

 private:
  void lock(bool write);
  void unlock();
  // The outermost call of a session without locks ended with a re-login pending.
  void call_ended();
  Session &s_;
  bool held_;
};

// The connection locks of a session change, for a scope (none in a session without locks).
class SessionConnLock {
 public:
  SessionConnLock(Session &s, T_IPC_CONN conn) : conn_(s.traits.locks ? conn : nullptr) {
    if (conn_ != nullptr) TipcConnLock(conn_);
  }
  ~SessionConnLock() {
    if (conn_ != nullptr) TipcConnUnlock(conn_);
  }
  SessionConnLock(const SessionConnLock &) = delete;
  SessionConnLock &operator=(const SessionConnLock &) = delete;

 private:
  T_IPC_CONN conn_;
};

// Whether the caller may turn its hold of the session lock into a write hold at once (always
// without thread support).  On success the caller holds the write lock until it releases its
// hold.
bool lock_upgrade_now(Session &s);
// Whether the caller holds the session lock for writing (never without thread support).
bool lock_held_for_writing(Session &s);
// Turns a write hold won by lock_upgrade_now back into a read hold; other threads may change the
// session in between, so the caller looks at the session state again afterwards.
void lock_downgrade(Session &s);

// The automatic connection rule of every session call that needs a connection; the caller holds
// the session lock.  The full connection; else, when server_auto_connect is TRUE and the lock
// can be taken for writing at once, a new or reconnected full session; else the warm record
// when `accept_warm`; else nullptr with error 502.
// The connected session's connection is returned inline (every send and every message the main
// loop processes asks for it); the rest of the rule is conn_for_call_unconnected.
T_IPC_CONN conn_for_call_unconnected(Session &s, bool accept_warm);
inline T_IPC_CONN conn_for_call(Session &s, bool accept_warm) {
  return s.st.conn != nullptr ? s.st.conn : conn_for_call_unconnected(s, accept_warm);
}
T_IPC_CONN conn_for_call(bool accept_warm);

// The option behind a timeout kind of the session's connection, or nullptr for no such kind.
const char *timeout_option(T_INT4 kind);

// The completion of a subject with the default subject prefix.
std::string complete_subject(const char *name);
// The process's unique subject (with the default prefix when it is relative).
std::string unique_subject();
// The number of the disconnect mode the enumerated option server_disconnect_mode holds now
// (gmd_failure 0, warm 1, gmd_success 2; 0 when it has no value): the connect exchange and the
// disconnect message both send it, so a mode set while connected reaches the server when the
// client leaves.
T_INT2 disconnect_mode_option();

// Whether a control message may run more than echo: its sender is the peer's own subject (the
// server stamps every client's messages with the client's name, so this is the peer itself) or
// a sender the string list option trusted_control_senders names.
bool control_sender_trusted(Session &s, T_IPC_MSG msg);
// Registers the session's process callbacks for control (and gmd_failure and gmd_nack where the
// session has them) on a new connection of the session (once each).
void attach_process_cbs(Session &s, T_IPC_CONN conn);

// ---- the engine's calls behind both prefixes ----

T_BOOL create(Session &s, T_IPC_SRV_CONN_STATUS status);
T_BOOL destroy(Session &s, T_IPC_SRV_CONN_STATUS status);
T_BOOL destroy_warm_call(Session &s);
T_BOOL destroy_none_call(Session &s, T_BOOL no_disconnect);
T_INT4 status_of(Session &s);
T_BOOL get_conn_status(Session &s, T_IPC_SRV_CONN_STATUS *status_return);
T_IPC_CONN get_conn(Session &s);
T_IPC_CONN get_warm_conn(Session &s);
T_CB status_cb_create(Session &s, T_INT4 number, T_CB_FUNC fn, T_PTR arg);
T_CB status_cb_lookup(Session &s, T_INT4 number, T_CB_FUNC fn, T_PTR arg);
void change_timeout(Session &s, T_CB_DATA data, T_PTR arg);

T_BOOL msg_send(Session &s, T_IPC_MSG msg, T_BOOL check_msg_send);
T_BOOL msg_write_va(Session &s, T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, va_list args);
T_IPC_MSG msg_send_rpc(Session &s, T_IPC_MSG msg, T_REAL8 timeout);
T_BOOL stop(Session &s, T_INT4 stop_type);
T_BOOL flush(Session &s);
T_BOOL keep_alive(Session &s);
T_BOOL read(Session &s, T_REAL8 timeout);
T_BOOL check(Session &s, T_IO_CHECK_MODE check_mode, T_REAL8 timeout);
T_IPC_MSG msg_next(Session &s, T_REAL8 timeout);
T_IPC_MSG msg_search(Session &s, T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg);
T_IPC_MSG msg_search_type(Session &s, T_REAL8 timeout, T_IPC_MT mt);
T_BOOL msg_insert(Session &s, T_IPC_MSG msg, T_INT4 position);
T_BOOL msg_process(Session &s, T_IPC_MSG msg);

T_BOOL subject_set_subscribe(Session &s, T_CONST_STR subject, T_BOOL subscribe, T_BOOL lb);
T_BOOL subject_get_subscribe(Session &s, T_CONST_STR subject, T_BOOL *subscribed_return, T_BOOL *lb_return);
// The traversal passes each entry to entry_fn, or, when that is null, its name to name_fn; the
// sort gives the entries (or, in a session without load balancing, their names).
T_PTR subject_traverse_subscribe(Session &s, T_IPC_SRV_SUBJECT_TRAV_FUNC entry_fn, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC name_fn,
                                 T_PTR arg);
T_PTR *subject_sort_subscribe(Session &s, T_INT4 *count_return);
T_PTR std_subject_traverse(Session &s, T_BOOL include_time, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC fn, T_PTR arg);
T_BOOL std_subject_set_subscribe(Session &s, T_BOOL include_time, T_BOOL subscribe);
T_BOOL std_subject_retrieve(Session &s, T_BOOL include_time);
T_BOOL subject_retrieve(Session &s, T_CONST_STR subject);

// Runs fn on the connection the automatic connection rule gives (the warm record when
// `accept_warm`), holding the session lock for writing or reading; `fail` when there is none.
template <typename R, typename F>
R with_conn(Session &s, bool write, bool accept_warm, R fail, F fn) {
  if (!ensure_init(s)) return fail;
  SrvLock lock(s, write);
  T_IPC_CONN conn = conn_for_call(s, accept_warm);
  if (conn == nullptr) return fail;
  return fn(conn);
}
T_BOOL get_timeout(Session &s, T_IPC_TIMEOUT kind, T_REAL8 *value_return);
T_BOOL set_timeout(Session &s, T_IPC_TIMEOUT kind, T_REAL8 value);
T_BOOL set_auto_flush_size(Session &s, T_INT4 size);
T_BOOL gmd_file_delete(Session &s);
T_BOOL gmd_msg_ok(T_IPC_MSG msg);
T_BOOL send_seq_num(Session &s, T_INT4 mt, T_IPC_MSG msg);
T_BOOL msg_write(Session &s, T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, ...);

T_BOOL log_mt_create(Session &s, T_IPC_MT mt, T_PTR_ARY *list);
T_BOOL log_mt_destroy(Session &s, T_IPC_MT mt, T_PTR_ARY *list);
T_BOOL log_add_mt(Session &s, T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt);
T_BOOL log_remove_mt(Session &s, T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt);
// The session's message logs on a connection of the session (a warm record at its creation, a
// connection just before its connect_call): read or write callbacks of the session's log
// callback for every type of each log option's class whose option has a value.  The callbacks go
// with the connection; a later change of an option applies to the session's connection of that
// moment.
void log_cb_create(Session &s, T_IPC_CONN conn);
void log_msg_write(Session &s, T_CB_DATA data, T_PTR arg);

void process_control(Session &s, T_CB_DATA data);
void process_gmd_failure(Session &s, T_CB_DATA data);
void process_gmd_nack(Session &s, T_PTR conn, T_CB_DATA data);

// The search for a peer (finding, starting and connecting, with the connect exchange when
// `with_connect_call`); returns the new connection without storing it in the session state.
T_IPC_CONN conn_create_new(Session &s, bool with_connect_call, bool allow_start);
// Completes one name over default_protocols with the session's logical name and tries each
// completion: a udp_broadcast completion runs discovery, any other connects a client
// connection with its handshake.  The first connection made, or nullptr.
T_IPC_CONN expand_connect(Session &s, T_CONST_STR name);
// The node on which a peer for the name would be started (a new string), or nullptr.
T_STR node_name_for(Session &s, T_CONST_STR name);
// Discovery for one completed udp_broadcast link name.
T_IPC_CONN broadcast(Session &s, T_CONST_STR link_name);
// The connect_call exchange on a new connection; FALSE with 504 when the peer refused, 505 when
// its reply is malformed, or the error of the wait.
T_BOOL conn_init(Session &s, T_IPC_CONN conn);
// Starts the session's peer program on the node.
T_BOOL start(Session &s, T_CONST_STR node, T_CONST_STR extra_args);
// Whether a peer answers (the full session's, or a new connection without connect call).
T_BOOL is_running(Session &s);
// The copy of the names in the order the `_random` marker asks for (nullptr: no marker).
T_BOOL order_names(Session &s, T_OPTION_LIST_NODE names, T_OPTION_LIST_NODE *result_return);
// Closes the link of a full session at process exit, without a disconnect message.
void conn_finalize(Session &s);

T_BOOL disconnect_mode_to_str(T_IPC_SRV_DISCONNECT_MODE mode, T_STR *name_return);
T_BOOL str_to_disconnect_mode(T_CONST_STR name, T_IPC_SRV_DISCONNECT_MODE *mode_return);

}  // namespace qs::ipc::srv

namespace qs::ipc::brk {

// What the login layer does for the broker session, installed by it at its first use (until
// then there is no login to renew and no certificate cached): the re-login with the stored login
// data (status 2: a full session logged in again), and the emptying of the certificate cache.
struct LoginHooks {
  T_BOOL (*relogin)(T_INT4 status) = nullptr;
  void (*clean_certificates)() = nullptr;
};
void set_login_hooks(const LoginHooks &hooks);
const LoginHooks &login_hooks();

// Sends the message on the broker session (warm accepted) and flushes; TRUE when the flush
// succeeded.
T_BOOL send_and_flush(T_IPC_MSG msg);
// The next message of the type from the broker within the time (warm accepted), or nullptr.
T_IPC_MSG search_type(T_REAL8 timeout, T_INT4 type);

}  // namespace qs::ipc::brk

extern "C" {

void ipcSrvLogCbCreate(T_IPC_CONN conn);
void ipcSrvLogCbMsgWrite(T_PTR conn, T_CB_DATA data, T_PTR arg);
void ipcBrkLogCbMsgWrite(T_PTR conn, T_CB_DATA data, T_PTR arg);

}  // extern "C"


// The server session's search (finding, starting and connecting, with the connect exchange when
// `with_connect_call`).  On success the new connection is in qs::ipc::srv::state().conn.
T_BOOL ipcSrvConnCreate(T_BOOL with_connect_call, T_BOOL allow_start);
// Makes a new connection as ipcSrvConnCreate does but returns it instead of storing it in the
// session state (reconnecting a warm session takes the new link over into the warm record).
T_IPC_CONN ipcSrvConnCreateNew(T_BOOL with_connect_call, T_BOOL allow_start);
