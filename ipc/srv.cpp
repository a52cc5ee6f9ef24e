// The server session: its state (none, warm, full), creation, reconnection from warm,
// destruction, the create and destroy callbacks, the options a session makes read-only, the
// automatic connection rule, the session lock and the fork call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <cstdint>
#include <utility>
#include <vector>

#include "conn_io.h"
#include "crypt/crypt_internal.h"
#include "srv_internal.h"

namespace {

using qs::ipc::srv::state;

// The option of each timeout kind of the connection.
struct TimeoutOption {
  const char *name;
  T_IPC_TIMEOUT kind;
};
constexpr TimeoutOption kTimeoutOptions[] = {
    {"server_read_timeout", T_IPC_TIMEOUT_READ},
    {"server_write_timeout", T_IPC_TIMEOUT_WRITE},
    {"server_keep_alive_timeout", T_IPC_TIMEOUT_KEEP_ALIVE},
    {"server_delivery_timeout", T_IPC_TIMEOUT_DELIVERY},
};
constexpr const char *kAutoFlushOption = "server_auto_flush_size";

// Set while the recovery from a lost connection runs (under the session's write lock).
bool g_recovering = false;
// One recovery at a time: set from the moment a recovery is started until it has finished.
std::mutex g_error_thread_mutex;
bool g_error_thread_active = false;

T_INT4 status_now() {
  auto &st = state();
  if (st.conn != nullptr) return T_IPC_SRV_CONN_FULL;
  if (st.warm_conn != nullptr) return T_IPC_SRV_CONN_WARM;
  return T_IPC_SRV_CONN_NONE;
}

// The status the rest of the library reads (the message logs refuse changes while a session
// exists).
void publish_status() { qs::ipc::g_srv_conn_status.store(status_now()); }

void set_read_only(const char *name, bool flag) {
  qs::ErrStateGuard keep;
  if (T_OPTION option = TutOptionLookup(name)) TutOptionSetReadOnly(option, flag ? T_TRUE : T_FALSE);
}

// Options that must not change under a session: the names it subscribes and sends with, and the
// project of a connected session.
void option_modes(T_INT4 old_status, T_INT4 new_status) {
  if (old_status == T_IPC_SRV_CONN_NONE && new_status != T_IPC_SRV_CONN_NONE) {
    set_read_only("unique_subject", true);
    set_read_only("default_subject_prefix", true);
  } else if (new_status == T_IPC_SRV_CONN_NONE && old_status != T_IPC_SRV_CONN_NONE) {
    set_read_only("unique_subject", false);
    set_read_only("default_subject_prefix", false);
  }
  if (new_status == T_IPC_SRV_CONN_FULL && old_status != T_IPC_SRV_CONN_FULL) set_read_only("project", true);
  if (old_status == T_IPC_SRV_CONN_FULL && new_status != T_IPC_SRV_CONN_FULL) set_read_only("project", false);
}

T_CB_TYPE srv_cb_type(T_INT4 number) {
  return qs::cb_type_ensure(number, number == T_CB_TYPE_SRV_CREATE ? "srv_create" : "srv_destroy", T_CB_GLOBAL_ONLY,
                            T_CB_INDIRECT);
}

// Runs the create or destroy callbacks, when any were ever registered.
void call_status_cbs(T_INT4 number, T_IPC_CONN conn, T_INT4 old_status, T_INT4 new_status) {
  qs::ErrStateGuard keep;
  T_CB_TYPE type = TutCbTypeNumLookup(number);
  if (type == nullptr) return;
  // Both records have the same layout.
  T_IPC_SRV_CREATE_CB_DATA_STRUCT data{nullptr, static_cast<T_IPC_SRV_CONN_STATUS>(old_status),
                                       static_cast<T_IPC_SRV_CONN_STATUS>(new_status)};
  TutCbTypeCall(type, conn, reinterpret_cast<T_CB_DATA>(&data));
}

void status_changed(T_INT4 number, T_IPC_CONN conn, T_INT4 old_status) {
  T_INT4 new_status = status_now();
  publish_status();
  option_modes(old_status, new_status);
  call_status_cbs(number, conn, old_status, new_status);
}

T_IPC_CONN session_conn() {
  auto &st = state();
  return st.conn != nullptr ? st.conn : st.warm_conn;
}

// The auto-flush size of the option as an integer (8192 when it cannot be read).
T_INT4 auto_flush_from_option() {
  T_REAL8 value = 8192.0;
  qs::ErrStateGuard keep;
  if (qs::option_num(kAutoFlushOption, 8192.0, &value) != qs::OptionRead::kValue) value = 8192.0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < -1.0) return -1;
  return static_cast<T_INT4>(value);
}

void cb_auto_flush_change(T_PTR, T_CB_DATA data, T_PTR) {
  auto *change = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (change->value == nullptr) return;
  qs::ipc::srv::SrvLock lock(false);
  T_IPC_CONN conn = session_conn();
  if (conn == nullptr) return;
  T_REAL8 value = *static_cast<T_REAL8 *>(change->value);
  qs::ErrStateGuard keep;
  TipcConnSetAutoFlushSize(conn, value > INT32_MAX ? INT32_MAX : static_cast<T_INT4>(value));
}

T_PTR kind_arg(T_IPC_TIMEOUT kind) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(kind)); }

// A full connection blocks while it has no read or no write timeout: without them a
// non-blocking link would never be waited on.
void block_mode_for_timeouts(T_IPC_CONN conn) {
  qs::ErrStateGuard keep;
  TipcConnSetBlockMode(conn, (conn->read_timeout == 0.0 || conn->write_timeout == 0.0) ? T_TRUE : T_FALSE);
}

// The settings that follow options: the four timeouts and the auto-flush size, copied now and
// again on every change of their options.
void attach_option_settings(T_IPC_CONN conn) {
  qs::ErrStateGuard keep;
  for (const auto &t : kTimeoutOptions) {
    T_REAL8 value = 0.0;
    if (qs::option_num(t.name, 0.0, &value) == qs::OptionRead::kValue && value >= 0.0) {
      TipcConnSetTimeout(conn, t.kind, value);
    }
    if (T_OPTION option = TutOptionLookup(t.name)) {
      if (TutOptionChangeCbLookup(option, TipcCbSrvChangeTimeout, kind_arg(t.kind)) == nullptr) {
        TutOptionChangeCbCreate(option, TipcCbSrvChangeTimeout, kind_arg(t.kind));
      }
    }
  }
  TipcConnSetAutoFlushSize(conn, auto_flush_from_option());
  if (T_OPTION option = TutOptionLookup(kAutoFlushOption)) {
    if (TutOptionChangeCbLookup(option, cb_auto_flush_change, nullptr) == nullptr) {
      TutOptionChangeCbCreate(option, cb_auto_flush_change, nullptr);
    }
  }
}

void detach_option_settings() {
  qs::ErrStateGuard keep;
  for (const auto &t : kTimeoutOptions) {
    if (T_OPTION option = TutOptionLookup(t.name)) {
      if (T_CB cb = TutOptionChangeCbLookup(option, TipcCbSrvChangeTimeout, kind_arg(t.kind))) TutCbDestroy(cb);
    }
  }
  if (T_OPTION option = TutOptionLookup(kAutoFlushOption)) {
    if (T_CB cb = TutOptionChangeCbLookup(option, cb_auto_flush_change, nullptr)) TutCbDestroy(cb);
  }
}

// What every new session connection gets, warm or full.
void setup_conn(T_IPC_CONN conn, bool full) {
  qs::ErrStateGuard keep;
  TipcConnSetGmdBaseName(conn, "qsserver");
  if (TipcConnErrorCbLookup(conn, TipcCbSrvError, nullptr) == nullptr) {
    TipcConnErrorCbCreate(conn, TipcCbSrvError, nullptr);
  }
  qs::ipc::srv::attach_process_cbs(conn);
  attach_option_settings(conn);
  if (full) block_mode_for_timeouts(conn);
  std::string unique = qs::ipc::srv::unique_subject();
  if (!unique.empty()) qs::ipc::srv::subscription_add(unique.c_str(), T_TRUE);
}

// The number of the disconnect mode the option names (gmd_failure when it cannot be read).
T_INT2 disconnect_mode_from_option() {
  std::string mode;
  qs::ErrStateGuard keep;
  if (qs::option_str("server_disconnect_mode", "gmd_failure", &mode) != qs::OptionRead::kValue) return 0;
  if (TutStrCmpi(mode.c_str(), "warm") == 0) return 1;
  if (TutStrCmpi(mode.c_str(), "gmd_success") == 0) return 2;
  return 0;
}

// Whether the connection's error callbacks are running: the connection is being given up
// because of an error, and a send on it would fail into the same callbacks again.
bool error_cbs_running(T_IPC_CONN conn) {
  T_CB_TYPE type = TutCbTypeNumLookup(T_CB_TYPE_CONN_ERROR);
  if (type == nullptr) return false;
  qs::ErrStateGuard keep;
  T_CB_LIST list = nullptr;
  {
    qs::ProcessLock table_lock;
    if (!TutCbTypeGetCbList(type, conn, &list)) return false;
  }
  return list != nullptr && TutCbListGetDepth(list) > 0;
}

// Tells the server that the client leaves; errors are ignored.  Nothing is sent while the
// connection is being given up because of an error.
void send_disconnect(T_IPC_CONN conn) {
  if (conn->link == nullptr || error_cbs_running(conn)) return;
  qs::ErrStateGuard keep;
  T_CB error_cb = TipcConnErrorCbLookup(conn, TipcCbSrvError, nullptr);
  if (error_cb != nullptr) TutCbDestroy(error_cb);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_DISCONNECT));
  if (msg != nullptr) {
    std::string unique = qs::ipc::srv::unique_subject();
    if (!unique.empty()) TipcMsgSetSender(msg, unique.c_str());
    TipcMsgSetDest(msg, "_server");
    TipcMsgAppendInt2(msg, disconnect_mode_from_option());
    if (TipcConnMsgSend(conn, msg)) TipcConnFlush(conn);
    TipcMsgDestroy(msg);
  }
  if (error_cb != nullptr) TipcConnErrorCbCreate(conn, TipcCbSrvError, nullptr);
}

// Packs every guaranteed message still in the connection's spool (opening the spool files of
// an earlier run of the process when they exist) into the write buffer, in sequence order and
// marked as resent, without flushing: they leave with the next flush, on this link or, from the
// warm record, on the next one.  Failures are reported; the messages stay in the spool.
void resend_spool(T_IPC_CONN conn) {
  qs::ipc::ConnLock lock(conn);
  const T_INT4 saved = conn->auto_flush_size;
  conn->auto_flush_size = -1;
  if (!TipcConnGmdResend(conn)) {
    TutWarning("Cannot resend the guaranteed messages of the connection to QSserver: error <%s>.\n",
               TutErrStrGet());
  }
  conn->auto_flush_size = saved;
}

// Whether a message taken out of the warm record is a guaranteed one of the connection's spool:
// it keeps its sequence number and is sent as a resend, never spooled (and numbered) again.
bool spooled(T_IPC_CONN conn, T_IPC_MSG msg) {
  return msg->delivery_mode != T_IPC_DELIVERY_BEST_EFFORT && msg->seq_num != 0 && conn->auto_gmd &&
         conn->spool != nullptr;
}

// Sends one message taken out of the warm record.
bool send_taken(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (!spooled(conn, msg)) return TipcConnMsgSend(conn, msg) == T_TRUE;
  msg->resend_mode = 0;
  return TipcConnGmdMsgResend(conn, msg) == T_TRUE;
}

// The full session becomes warm: the link goes, the buffers are emptied and the record speaks
// this process's formats again.  The caller holds the write lock.
bool destroy_warm(bool tell_server) {
  auto &st = state();
  if (st.conn == nullptr) return qs::fail(T_ERR_SRV_NOT_CONNECTED, false);
  T_IPC_CONN conn = st.conn;
  {
    qs::ipc::ConnLock lock(conn);
    if (tell_server) send_disconnect(conn);
    if (conn->link != nullptr) {
      qs::ErrStateGuard keep;
      TipcLinkSetBlockMode(conn->link, T_TRUE);
      TipcLinkDestroy(conn->link);
      conn->link = nullptr;
    }
    // Encryption ends with the link: the warm buffer holds plain frames.
    qs::ipc::crypt::conn_crypt_link_ended(conn);
    conn->read_buf.size = 0;
    conn->read_buf.current = 0;
    conn->write_buf.size = 0;
    conn->write_buf.current = 0;
    conn->keep_alive_pending = T_FALSE;
    conn->peer_int_format = TutGetIntFormat();
    conn->peer_real_format = TutGetRealFormat();
    conn->peer_char_format = TutGetCharFormatSystemDefault();
    conn->char_converter = nullptr;
    st.warm_conn = conn;
    st.conn = nullptr;
    // What the old server did not acknowledge goes to the next one.
    resend_spool(conn);
  }
  status_changed(T_CB_TYPE_SRV_DESTROY, nullptr, T_IPC_SRV_CONN_FULL);
  return true;
}

// The messages packed into the warm record's write buffer, in buffer order; the buffer is
// emptied.  They are unpacked with the record's own outgoing subject numbers, so this runs
// before the record takes over a new connection's tables.
std::vector<T_IPC_MSG> take_warm_msgs(T_IPC_CONN rec) {
  std::vector<T_IPC_MSG> msgs;
  T_IPC_BUF_STRUCT &buf = rec->write_buf;
  while (buf.current < buf.size) {
    T_IPC_MSG msg = TipcBufMsgNext(&buf, T_FALSE, rec, T_TRUE);
    if (msg == nullptr) {
      TutWarning("Cannot take buffered messages out of the warm connection to QSserver: error <%s>.\n",
                 TutErrStrGet());
      break;
    }
    msgs.push_back(msg);
  }
  buf.size = 0;
  buf.current = 0;
  return msgs;
}

template <typename T>
void swap_field(T &a, T &b) {
  std::swap(a, b);
}

// The warm record takes over the link and the peer's state of a new connection; the new
// record keeps what the warm one had, to be destroyed with it.
void take_over(T_IPC_CONN rec, T_IPC_CONN fresh) {
  rec->link = fresh->link;
  fresh->link = nullptr;
  swap_field(rec->name, fresh->name);
  rec->peer_protocol_version = fresh->peer_protocol_version;
  rec->peer_int_format = fresh->peer_int_format;
  rec->peer_real_format = fresh->peer_real_format;
  rec->peer_char_format = fresh->peer_char_format;
  rec->char_converter = fresh->char_converter;
  swap_field(rec->unique_subject, fresh->unique_subject);
  swap_field(rec->node, fresh->node);
  swap_field(rec->user, fresh->user);
  swap_field(rec->arch, fresh->arch);
  rec->pid = fresh->pid;
  rec->peer_os_uid = fresh->peer_os_uid;
  rec->peer_os_pid = fresh->peer_os_pid;
  swap_field(rec->peer_os_addr, fresh->peer_os_addr);
  swap_field(rec->read_buf, fresh->read_buf);
  rec->last_read_time = fresh->last_read_time;
  rec->last_write_time = fresh->last_write_time;
  swap_field(rec->in_subject_by_num, fresh->in_subject_by_num);
  swap_field(rec->out_subject_by_name, fresh->out_subject_by_name);
  swap_field(rec->out_subject_by_num, fresh->out_subject_by_num);
  swap_field(rec->out_subject_last, fresh->out_subject_last);
  // Messages the new connection already read after the reply stay the session's.
  while (fresh->num_queued > 0) {
    T_IPC_MSG msg = qs::ipc::conn_msg_next(fresh, 0.0);
    if (msg == nullptr) break;
    qs::ipc::conn_queue_insert(rec, msg, -1);
  }
}

// Packs messages into the warm record's write buffer, where they wait for the next
// connection; a message that cannot be packed is reported and dropped.  Guaranteed ones are
// left out: turning warm packed every message of the spool again already.
void buffer_in_warm(T_IPC_CONN rec, std::vector<T_IPC_MSG> &msgs, size_t from) {
  qs::ipc::ConnLock lock(rec);
  T_INT4 saved = rec->auto_flush_size;
  rec->auto_flush_size = INT32_MAX;
  for (size_t i = from; i < msgs.size(); ++i) {
    if (spooled(rec, msgs[i])) continue;
    if (!TipcConnMsgSend(rec, msgs[i])) {
      TutWarning("Cannot keep a message for QSserver in the warm connection: error <%s>.\n", TutErrStrGet());
    }
  }
  rec->auto_flush_size = saved;
}

void destroy_msgs(std::vector<T_IPC_MSG> &msgs) {
  qs::ErrStateGuard keep;
  for (T_IPC_MSG msg : msgs) TipcMsgDestroy(msg);
  msgs.clear();
}

// Marks a session change in progress for a scope.
class Changing {
 public:
  Changing() : saved_(state().changing) { state().changing = true; }
  ~Changing() { state().changing = saved_; }
  Changing(const Changing &) = delete;
  Changing &operator=(const Changing &) = delete;

 private:
  bool saved_;
};

// Warm to full.  The messages buffered while warm go out in order; those the new server did not
// get because the link failed are buffered in the warm record again, not lost.
bool create_from_warm() {
  auto &st = state();
  TutOut("Attempting to reconnect to QSserver.\n");
  std::vector<T_IPC_MSG> pending;
  std::vector<T_INT4> ends;  // end offset of each pending message's frame in the write buffer
  T_IPC_CONN rec = st.warm_conn;
  {
    Changing changing;
    T_IPC_CONN fresh = ipcSrvConnCreateNew(T_TRUE, T_TRUE);
    if (fresh == nullptr) {
      T_INT4 err = TutErrNumGet();
      TutOut("Cannot reconnect to QSserver.\n");
      // A refusing server took the unique subject out of the table; the session that stays
      // keeps it, as every session does.
      std::string unique = qs::ipc::srv::unique_subject();
      if (!unique.empty()) qs::ipc::srv::subscription_add(unique.c_str(), T_TRUE);
      return qs::fail(err, false);
    }
    {
      qs::ipc::ConnLock lock(rec);
      qs::ipc::ConnLock fresh_lock(fresh);
      pending = take_warm_msgs(rec);
      take_over(rec, fresh);
    }
    {
      qs::ErrStateGuard keep;
      TipcConnDestroy(fresh);
    }
    st.conn = rec;
    st.warm_conn = nullptr;
    publish_status();

    // A session that was encrypted is switched on again on the new link before any buffered
    // or new message goes out; else the reconnection fails and the messages stay buffered.
    bool ok = qs::ipc::crypt::conn_crypt_resume(rec);
    // Everything is packed first and flushed once, so that a failure shows exactly which
    // messages the link did not take.
    if (ok) {
      qs::ipc::ConnLock lock(rec);
      T_INT4 saved = rec->auto_flush_size;
      rec->auto_flush_size = -1;
      const T_INT4 base = qs::ipc::conn_write_pending(rec);
      for (T_IPC_MSG msg : pending) {
        if (!send_taken(rec, msg)) {
          // Nothing has been flushed yet: every message is still the session's.
          ok = false;
          ends.clear();
          break;
        }
        ends.push_back(qs::ipc::conn_write_pending(rec) - base);
      }
      rec->auto_flush_size = saved;
      if (rec->read_timeout == 0.0 || rec->write_timeout == 0.0) block_mode_for_timeouts(rec);
      if (ok) {
        std::vector<std::string> names;
        if (st.subscribe_table != nullptr) {
          TutHashTraverse(
              st.subscribe_table,
              [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
                static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<IpcSrvSubscription *>(value)->name);
                return nullptr;
              },
              &names);
        }
        for (const auto &name : names) TutOut("Start subscribing to subject <%s> again.\n", name.c_str());
        const T_INT4 total = qs::ipc::conn_write_pending(rec) - base;
        if (!TipcConnFlush(rec)) {
          ok = false;
          // The link took total - left bytes: the messages that ended within them arrived.
          const T_INT4 taken = total - (qs::ipc::conn_write_pending(rec) - base);
          size_t delivered = 0;
          while (delivered < ends.size() && ends[delivered] <= taken) ++delivered;
          ends.resize(delivered);
        }
      }
    }
    if (!ok) {
      T_INT4 err = TutErrNumGet();
      size_t delivered = ends.size();
      destroy_warm(false);
      if (st.warm_conn != nullptr) buffer_in_warm(st.warm_conn, pending, delivered);
      destroy_msgs(pending);
      return qs::fail(err, false);
    }
  }
  destroy_msgs(pending);
  status_changed(T_CB_TYPE_SRV_CREATE, rec, T_IPC_SRV_CONN_WARM);
  return state().conn != nullptr;
}

bool create_from_none(T_INT4 status) {
  auto &st = state();
  if (!qs::ipc::srv::ensure_init()) return false;
  T_IPC_CONN conn = nullptr;
  {
    Changing changing;
    if (status == T_IPC_SRV_CONN_WARM) {
      conn = qs::ipc::conn_create("<NO NAME>");
      setup_conn(conn, false);
      ipcSrvLogCbCreate(conn);
      resend_spool(conn);
      st.warm_conn = conn;
    } else {
      if (!ipcSrvConnCreate(T_TRUE, T_TRUE)) {
        // Still no session: the table forgets what a failed connect exchange put into it (the
        // unique subject of the moment, which the process may change before its next attempt).
        qs::ErrStateGuard keep;
        qs::ipc::srv::subscriptions_clear();
        return false;
      }
      conn = st.conn;
      setup_conn(conn, true);
      resend_spool(conn);
      TutOut("Start subscribing to subject <%s>.\n", qs::ipc::srv::unique_subject().c_str());
    }
  }
  status_changed(T_CB_TYPE_SRV_CREATE, conn, T_IPC_SRV_CONN_NONE);
  return status == T_IPC_SRV_CONN_WARM || st.conn != nullptr;
}

bool destroy_none(bool no_disconnect) {
  auto &st = state();
  T_INT4 old_status = status_now();
  if (old_status == T_IPC_SRV_CONN_NONE) return qs::fail(T_ERR_SRV_NOT_CONNECTED, false);
  T_IPC_CONN conn = session_conn();
  if (old_status == T_IPC_SRV_CONN_FULL && !no_disconnect) {
    qs::ipc::ConnLock lock(conn);
    send_disconnect(conn);
  }
  qs::ipc::srv::subscriptions_clear();
  detach_option_settings();
  st.conn = nullptr;
  st.warm_conn = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcConnDestroy(conn);
  }
  status_changed(T_CB_TYPE_SRV_DESTROY, nullptr, old_status);
  return true;
}

// Runs while the session lock is held for writing: the full session becomes warm and a new
// connection is searched for at once.
void recover() {
  qs::ipc::srv::SrvLock lock(true);
  g_recovering = true;
  {
    Changing changing;
    destroy_warm(false);
  }
  qs::ErrStateGuard keep;
  if (state().warm_conn != nullptr) create_from_warm();
  g_recovering = false;
}

bool is_bool(T_INT4 v) { return v == T_TRUE || v == T_FALSE; }

}  // namespace

namespace qs::ipc::srv {

State &state() {
  static State s;
  return s;
}

bool ensure_init() {
  auto &st = state();
  if (st.msg_send != nullptr && st.subscribe_table != nullptr) return true;
  {
    qs::ProcessLock lock;
    if (st.subscribe_table == nullptr) st.subscribe_table = TutHashCreateStri(4);
    if (st.msg_send == nullptr) st.msg_send = TutOptionLookup("server_msg_send");
    if (st.msg_send == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, false);
  }
  // Monitoring registers its session callbacks once, outside the process mutex (the session
  // lock it takes comes first in the order of locks).
  TipcMonInit();
  return true;
}

IpcSrvSubscription *subscription_find(const char *name) {
  auto &st = state();
  if (st.subscribe_table == nullptr || name == nullptr) return nullptr;
  return static_cast<IpcSrvSubscription *>(qs::hash_find(st.subscribe_table, const_cast<char *>(name)));
}

void subscription_add(const char *name, T_INT4 lb) {
  auto &st = state();
  if (name == nullptr) return;
  if (st.subscribe_table == nullptr) st.subscribe_table = TutHashCreateStri(4);
  if (subscription_find(name) != nullptr) return;
  auto *entry = static_cast<IpcSrvSubscription *>(T_MALLOC(sizeof(IpcSrvSubscription), "srv subscription"));
  entry->name = TutStrDup(name);
  entry->lb = lb;
  TutHashInsert(st.subscribe_table, entry->name, entry);
}

namespace {
void free_entry(IpcSrvSubscription *entry) {
  T_FREE(entry->name, "srv subscription name");
  T_FREE(entry, "srv subscription");
}
}  // namespace

void subscription_remove(const char *name) {
  IpcSrvSubscription *entry = subscription_find(name);
  if (entry == nullptr) return;
  qs::ErrStateGuard keep;
  TutHashDelete(state().subscribe_table, entry->name);
  free_entry(entry);
}

void subscriptions_prefix(const char *prefix) {
  auto &st = state();
  if (st.subscribe_table == nullptr || prefix == nullptr) return;
  std::vector<IpcSrvSubscription *> relative;
  TutHashTraverse(
      st.subscribe_table,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        auto *entry = static_cast<IpcSrvSubscription *>(value);
        if (entry->name[0] != '/') static_cast<std::vector<IpcSrvSubscription *> *>(arg)->push_back(entry);
        return nullptr;
      },
      &relative);
  std::string head(prefix);
  if (head.empty() || head.back() != '/') head += '/';
  qs::ErrStateGuard keep;
  for (IpcSrvSubscription *entry : relative) {
    TutHashDelete(st.subscribe_table, entry->name);
    std::string renamed = head + entry->name;
    if (IpcSrvSubscription *same = subscription_find(renamed.c_str())) {
      // Both spellings were subscribed: one entry is enough.
      (void)same;
      free_entry(entry);
      continue;
    }
    T_FREE(entry->name, "srv subscription name");
    entry->name = TutStrDup(renamed.c_str());
    TutHashInsert(st.subscribe_table, entry->name, entry);
  }
}

void subscriptions_clear() {
  auto &st = state();
  if (st.subscribe_table == nullptr) return;
  std::vector<IpcSrvSubscription *> all;
  TutHashTraverse(
      st.subscribe_table,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        static_cast<std::vector<IpcSrvSubscription *> *>(arg)->push_back(static_cast<IpcSrvSubscription *>(value));
        return nullptr;
      },
      &all);
  qs::ErrStateGuard keep;
  for (IpcSrvSubscription *entry : all) {
    TutHashDelete(st.subscribe_table, entry->name);
    free_entry(entry);
  }
}

SrvLock::SrvLock(bool write) : held_(false) { acquire(write); }

void SrvLock::acquire(bool write) {
  if (held_ || !threads_on() || g_srv_rw_lock == nullptr) return;
  held_ = true;
  if (write) {
    TutRwMutexWriteLock(g_srv_rw_lock);
  } else {
    TutRwMutexReadLock(g_srv_rw_lock);
  }
}

SrvLock::~SrvLock() { release(); }

void SrvLock::release() {
  if (!held_) return;
  held_ = false;
  qs::ErrStateGuard keep;
  TutRwMutexUnlock(g_srv_rw_lock);
}

bool lock_upgrade_now() {
  if (!threads_on() || g_srv_rw_lock == nullptr) return true;
  qs::ErrStateGuard keep;
  if (TutRwMutexWriteLocked(g_srv_rw_lock)) return true;
  if (!TutRwMutexReadLocked(g_srv_rw_lock)) return false;
  return TutRwMutexUpgradeLock(g_srv_rw_lock, 0.0) == T_TRUE;
}

bool lock_held_for_writing() {
  if (!threads_on() || g_srv_rw_lock == nullptr) return false;
  qs::ErrStateGuard keep;
  return TutRwMutexWriteLocked(g_srv_rw_lock) == T_TRUE;
}

void lock_downgrade() {
  if (!threads_on() || g_srv_rw_lock == nullptr) return;
  qs::ErrStateGuard keep;
  TutRwMutexUnlock(g_srv_rw_lock);
  TutRwMutexReadLock(g_srv_rw_lock);
}

const char *timeout_option(T_INT4 kind) {
  for (const auto &t : kTimeoutOptions) {
    if (t.kind == kind) return t.name;
  }
  return nullptr;
}

T_IPC_CONN conn_for_call(bool accept_warm) {
  auto &st = state();
  if (st.conn != nullptr) return st.conn;
  if (!ensure_init()) return nullptr;
  if (st.auto_connect == nullptr) {
    qs::ErrStateGuard keep;
    st.auto_connect = TutOptionLookup("server_auto_connect");
  }
  T_BOOL auto_connect = T_TRUE;
  if (st.auto_connect != nullptr) {
    qs::ErrStateGuard keep;
    if (!TutOptionGetBool(st.auto_connect, &auto_connect)) auto_connect = T_TRUE;
  }
  // A session call that fails to connect still reports what it can do without the server.
  if (auto_connect && !st.changing) {
    const bool was_writer = lock_held_for_writing();
    if (lock_upgrade_now()) {
      {
        qs::ErrStateGuard keep;
        TipcSrvCreate(T_IPC_SRV_CONN_FULL);
      }
      // The write hold was for connecting only: a call that goes on to wait (a main loop, a
      // read) must not keep other threads' session calls out meanwhile.
      if (!was_writer) lock_downgrade();
    }
  }
  if (st.conn != nullptr) return st.conn;
  if (accept_warm && st.warm_conn != nullptr) return st.warm_conn;
  return qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}

std::string complete_subject(const char *name) {
  T_SAFE_STRING s = TutSafeStringCreate();
  std::string out;
  if (TipcSubjectAddDefaultPrefix(name, &s) != nullptr) out = s.str;
  TutSafeStringDestroy(&s);
  return out;
}

std::string unique_subject() {
  qs::ErrStateGuard keep;
  T_STR unique = TipcSubjectGetUnique();
  return unique != nullptr ? std::string(unique) : std::string();
}

}  // namespace qs::ipc::srv

extern "C" {

T_BOOL TipcSrvCreate(T_IPC_SRV_CONN_STATUS status) {
  auto &st = state();
  qs::ipc::srv::SrvLock lock(true);
  if (status == T_IPC_SRV_CONN_WARM) {
    if (st.conn != nullptr || st.warm_conn != nullptr) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
    return create_from_none(T_IPC_SRV_CONN_WARM) ? T_TRUE : T_FALSE;
  }
  if (status == T_IPC_SRV_CONN_FULL) {
    if (st.conn != nullptr) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
    if (st.warm_conn != nullptr) return create_from_warm() ? T_TRUE : T_FALSE;
    return create_from_none(T_IPC_SRV_CONN_FULL) ? T_TRUE : T_FALSE;
  }
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

T_BOOL TipcSrvDestroy(T_IPC_SRV_CONN_STATUS status) {
  if (status == T_IPC_SRV_CONN_NONE) return TipcSrvDestroyNone(T_FALSE);
  if (status == T_IPC_SRV_CONN_WARM) return TipcSrvDestroyWarm();
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

T_BOOL TipcSrvDestroyWarm(void) {
  qs::ipc::srv::SrvLock lock(true);
  return destroy_warm(true) ? T_TRUE : T_FALSE;
}

T_BOOL TipcSrvDestroyNone(T_BOOL no_disconnect) {
  if (!is_bool(no_disconnect)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  qs::ipc::srv::SrvLock lock(true);
  return destroy_none(no_disconnect == T_TRUE) ? T_TRUE : T_FALSE;
}

T_BOOL TipcSrvSetConnStatus(T_IPC_SRV_CONN_STATUS status) {
  T_INT4 raw = status;
  if (raw < T_IPC_SRV_CONN_NONE || raw > T_IPC_SRV_CONN_FULL) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  qs::ipc::srv::SrvLock lock(true);
  T_INT4 now = status_now();
  if (now == raw) return T_TRUE;
  if (raw == T_IPC_SRV_CONN_NONE) return TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  if (raw == T_IPC_SRV_CONN_WARM) {
    return now == T_IPC_SRV_CONN_FULL ? TipcSrvDestroy(T_IPC_SRV_CONN_WARM) : TipcSrvCreate(T_IPC_SRV_CONN_WARM);
  }
  return TipcSrvCreate(T_IPC_SRV_CONN_FULL);
}

T_BOOL TipcSrvGetConnStatus(T_IPC_SRV_CONN_STATUS *status_return) {
  if (status_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ipc::srv::SrvLock lock(false);
  *status_return = static_cast<T_IPC_SRV_CONN_STATUS>(status_now());
  return T_TRUE;
}

T_IPC_CONN TipcSrvGetConn(void) {
  qs::ipc::srv::SrvLock lock(false);
  T_IPC_CONN conn = state().conn;
  return conn != nullptr ? conn : qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}

T_IPC_CONN TipcSrvGetWarmConn(void) {
  qs::ipc::srv::SrvLock lock(false);
  T_IPC_CONN conn = state().warm_conn;
  return conn != nullptr ? conn : qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}

T_BOOL TipcSrvGetConnAutoConnectInternal(T_IPC_CONN *conn_return) {
  if (conn_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const bool locking = qs::ipc::threads_on() && qs::ipc::g_srv_rw_lock != nullptr;
  if (locking) TutRwMutexReadLock(qs::ipc::g_srv_rw_lock);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(true);
  if (conn == nullptr) {
    if (locking) {
      qs::ErrStateGuard keep;
      TutRwMutexUnlock(qs::ipc::g_srv_rw_lock);
    }
    return T_FALSE;
  }
  *conn_return = conn;
  return T_TRUE;
}

T_CB TipcSrvCreateCbCreate(T_CB_FUNC fn, T_PTR arg) {
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  qs::ipc::srv::SrvLock lock(true);
  return TutCbCreateGlobal(srv_cb_type(T_CB_TYPE_SRV_CREATE), fn, arg);
}

T_CB TipcSrvDestroyCbCreate(T_CB_FUNC fn, T_PTR arg) {
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  qs::ipc::srv::SrvLock lock(true);
  return TutCbCreateGlobal(srv_cb_type(T_CB_TYPE_SRV_DESTROY), fn, arg);
}

static T_CB srv_cb_lookup(T_INT4 number, T_CB_FUNC fn, T_PTR arg) {
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  qs::ipc::srv::SrvLock lock(true);
  T_CB_TYPE type = TutCbTypeNumLookup(number);
  if (type == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbTypeCbLookup(type, nullptr, fn, arg);
}

T_CB TipcSrvCreateCbLookup(T_CB_FUNC fn, T_PTR arg) { return srv_cb_lookup(T_CB_TYPE_SRV_CREATE, fn, arg); }
T_CB TipcSrvDestroyCbLookup(T_CB_FUNC fn, T_PTR arg) { return srv_cb_lookup(T_CB_TYPE_SRV_DESTROY, fn, arg); }

T_BOOL TipcSrvInitThreadSafe(void) {
  if (qs::ipc::g_srv_rw_lock == nullptr) qs::ipc::g_srv_rw_lock = TutRwMutexCreate(T_FALSE, 2);
  srv_cb_type(T_CB_TYPE_SRV_CREATE);
  srv_cb_type(T_CB_TYPE_SRV_DESTROY);
  qs::ipc::srv::ensure_init();
  return T_TRUE;
}

T_BOOL TipcSrvLock(void) {
  if (qs::ipc::threads_on() && qs::ipc::g_srv_rw_lock != nullptr) TutRwMutexWriteLock(qs::ipc::g_srv_rw_lock);
  return T_TRUE;
}

T_BOOL TipcSrvUnlock(void) {
  if (qs::ipc::threads_on() && qs::ipc::g_srv_rw_lock != nullptr) TutRwMutexUnlock(qs::ipc::g_srv_rw_lock);
  return T_TRUE;
}

T_INT4 TipcSrvFork(T_CONST_STR unique_subject) {
  if (qs::ipc::threads_on()) return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<T_INT4>(-1));
  std::string subject = unique_subject != nullptr ? unique_subject : "";
  pid_t pid = fork();
  if (pid < 0) {
    TutErrNumSetC(errno);
    return -1;
  }
  if (pid != 0) return static_cast<T_INT4>(pid);
  // The child leaves the parent's connection alone: its copy is closed without a word.  Its
  // descriptor shares the parent's open socket, whose flags a destroy would change (it puts the
  // link in block mode, and the parent's reads would then block): the child's descriptor is
  // made one of /dev/null first, so that the destroy changes and closes only that.
  if (T_IPC_CONN conn = state().conn; conn != nullptr) {
    T_INT4 fd = -1;
    qs::ErrStateGuard keep;
    if (TipcConnGetSocket(conn, &fd) && fd >= 0) {
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  if (state().conn != nullptr) TipcSrvDestroyNone(T_TRUE);
  if (subject.empty()) {
    T_STRING buffer;
    TutOptionGetUniqueSubjectDefault(buffer, static_cast<T_INT4>(getpid()));
    subject = buffer;
  }
  // A warm session stays: its subscriptions go with it, but the parent's unique subject is the
  // parent's, so the child's takes its place and the next connection subscribes the child only
  // to its own name.  The messages waiting in the warm record were sent by the parent, which
  // delivers them when it connects: the child's copy of them goes, or every one would arrive
  // twice.
  const std::string parent_unique = qs::ipc::srv::unique_subject();
  T_OPTION option = TutOptionLookup("unique_subject");
  if (option != nullptr) {
    T_BOOL read_only = T_FALSE;
    TutOptionGetReadOnly(option, &read_only);
    TutOptionSetReadOnly(option, T_FALSE);
    TutOptionSetStr(option, subject.c_str());
    TutOptionSetReadOnly(option, read_only);
  }
  if (T_IPC_CONN warm = state().warm_conn) {
    warm->write_buf.size = 0;
    warm->write_buf.current = 0;
    const std::string child_unique = qs::ipc::srv::unique_subject();
    if (TutStrCmpi(parent_unique.c_str(), child_unique.c_str()) != 0) {
      qs::ipc::srv::subscription_remove(parent_unique.c_str());
      if (!child_unique.empty()) qs::ipc::srv::subscription_add(child_unique.c_str(), T_TRUE);
    }
  }
  return 0;
}

void TipcCbSrvError(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvError2(conn, data, arg); }

void TipcCbSrvError2(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  auto &st = state();
  // Only a failure inside a session call is recovered here.
  if (qs::ipc::threads_on() && qs::ipc::g_srv_rw_lock != nullptr) {
    qs::ErrStateGuard keep;
    if (!TutRwMutexReadLocked(qs::ipc::g_srv_rw_lock)) return;
  }
  if (g_recovering) {
    TutOut("Recursive error detected in TipcCbSrvError (and ignored).\n");
    return;
  }
  if (st.changing) return;
  T_INT4 err = reinterpret_cast<T_IPC_CONN_ERROR_CB_DATA>(data)->err_num;
  if (err == T_ERR_INTERRUPTED || err == T_ERR_WOULD_BLOCK) return;
  if (err == T_ERR_IN_PROGRESS) {
    TutWarning("Recursive TipcSrvRead attempted on connection to QSserver.\n");
    return;
  }
  if (conn == st.warm_conn || conn != st.conn) return;
  std::unique_lock<std::mutex> hold(g_error_thread_mutex, std::defer_lock);
  if (qs::ipc::threads_on()) hold.lock();
  if (g_error_thread_active) return;
  TutWarning("Lost connection to QSserver: error code = %ld.\n", static_cast<long>(err));
  if (qs::ipc::srv::lock_upgrade_now()) {
    recover();
    return;
  }
  // Other threads are inside session calls: the recovery waits for them on a thread of its own.
  TutOut("Asynchronous recovery initiated.\n");
  g_error_thread_active = true;
  std::thread([] {
    recover();
    std::lock_guard<std::mutex> done(g_error_thread_mutex);
    g_error_thread_active = false;
  }).detach();
}

void TipcCbSrvChangeTimeout(T_PTR option, T_CB_DATA data, T_PTR arg) { TipcCbSrvChangeTimeout2(option, data, arg); }

void TipcCbSrvChangeTimeout2(T_PTR option, T_CB_DATA data, T_PTR arg) {
  auto *change = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (change->value == nullptr) return;
  auto kind = static_cast<T_IPC_TIMEOUT>(reinterpret_cast<intptr_t>(arg));
  qs::ipc::srv::SrvLock lock(false);
  T_IPC_CONN conn = session_conn();
  if (conn == nullptr) return;
  qs::ErrStateGuard keep;
  TipcConnSetTimeout(conn, kind, *static_cast<T_REAL8 *>(change->value));
  if (conn == state().conn) block_mode_for_timeouts(conn);
}

}  // extern "C"
