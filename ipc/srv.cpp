// The session engine's states (none, warm, full): creation, reconnection from warm, destruction,
// the create and destroy callbacks, the options a session makes read-only, the automatic
// connection rule and the session lock; and the server session's own calls (its traits, the
// thread-safety calls, the fork call and its error callback, which recovers a lost connection).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <cstdint>
#include <utility>
#include <vector>

#include "conn_io.h"
#include "crypt/crypt_internal.h"
#include "gmd/gmd_internal.h"
#include "srv_internal.h"

namespace {

using qs::ipc::srv::Session;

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

T_INT4 status_now(Session &s) {
  auto &st = s.st;
  if (st.conn != nullptr) return T_IPC_SRV_CONN_FULL;
  if (st.warm_conn != nullptr) return T_IPC_SRV_CONN_WARM;
  return T_IPC_SRV_CONN_NONE;
}

// The status the rest of the library reads (the message logs refuse changes while a session
// exists).
void publish_status(Session &s) {
  s.status.store(status_now(s));
  if (&s == &qs::ipc::srv::server()) qs::ipc::g_srv_conn_status.store(status_now(s));
}

void set_read_only(const char *name, bool flag) {
  qs::ErrStateGuard keep;
  if (T_OPTION option = TutOptionLookup(name)) TutOptionSetReadOnly(option, flag ? T_TRUE : T_FALSE);
}

// Options that must not change under a session: the names it subscribes and sends with, and the
// project of a connected session.
void option_modes(Session &s, T_INT4 old_status, T_INT4 new_status) {
  if (!s.traits.read_only_options) return;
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

T_CB_TYPE srv_cb_type(Session &s, T_INT4 number) {
  return qs::cb_type_ensure(number, number == s.traits.create_cb_type ? "srv_create" : "srv_destroy",
                            T_CB_GLOBAL_ONLY, T_CB_INDIRECT);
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

void status_changed(Session &s, T_INT4 number, T_IPC_CONN conn, T_INT4 old_status) {
  T_INT4 new_status = status_now(s);
  publish_status(s);
  option_modes(s, old_status, new_status);
  call_status_cbs(number, conn, old_status, new_status);
}

T_IPC_CONN session_conn(Session &s) {
  auto &st = s.st;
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

// The change callback of server_auto_flush_size (arg: the session).
void cb_auto_flush_change(T_PTR, T_CB_DATA data, T_PTR arg) {
  auto *change = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (change->value == nullptr) return;
  Session &s = *static_cast<Session *>(arg);
  qs::ipc::srv::SrvLock lock(s, false);
  T_IPC_CONN conn = session_conn(s);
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
void attach_option_settings(Session &s, T_IPC_CONN conn) {
  qs::ErrStateGuard keep;
  for (const auto &t : kTimeoutOptions) {
    T_REAL8 value = 0.0;
    if (qs::option_num(t.name, 0.0, &value) == qs::OptionRead::kValue && value >= 0.0) {
      TipcConnSetTimeout(conn, t.kind, value);
    }
    if (T_OPTION option = TutOptionLookup(t.name)) {
      if (TutOptionChangeCbLookup(option, s.traits.change_timeout_cb, kind_arg(t.kind)) == nullptr) {
        TutOptionChangeCbCreate(option, s.traits.change_timeout_cb, kind_arg(t.kind));
      }
    }
  }
  TipcConnSetAutoFlushSize(conn, auto_flush_from_option());
  if (T_OPTION option = TutOptionLookup(kAutoFlushOption)) {
    if (TutOptionChangeCbLookup(option, cb_auto_flush_change, &s) == nullptr) {
      TutOptionChangeCbCreate(option, cb_auto_flush_change, &s);
    }
  }
}

void detach_option_settings(Session &s) {
  qs::ErrStateGuard keep;
  for (const auto &t : kTimeoutOptions) {
    if (T_OPTION option = TutOptionLookup(t.name)) {
      if (T_CB cb = TutOptionChangeCbLookup(option, s.traits.change_timeout_cb, kind_arg(t.kind))) TutCbDestroy(cb);
    }
  }
  if (T_OPTION option = TutOptionLookup(kAutoFlushOption)) {
    if (T_CB cb = TutOptionChangeCbLookup(option, cb_auto_flush_change, &s)) TutCbDestroy(cb);
  }
}

// What every new session connection gets, warm or full.
void setup_conn(Session &s, T_IPC_CONN conn, bool full) {
  qs::ErrStateGuard keep;
  TipcConnSetGmdBaseName(conn, s.traits.gmd_base_name);
  if (TipcConnErrorCbLookup(conn, s.traits.error_cb, nullptr) == nullptr) {
    TipcConnErrorCbCreate(conn, s.traits.error_cb, nullptr);
  }
  qs::ipc::srv::attach_process_cbs(s, conn);
  attach_option_settings(s, conn);
  if (full) block_mode_for_timeouts(conn);
  if (!s.traits.setup_at_create) return;
  std::string unique = qs::ipc::srv::unique_subject();
  if (!unique.empty()) qs::ipc::srv::subscription_add(s, unique.c_str(), T_TRUE);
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

// After the disconnect message: the client's end is shut for writing (the server reads to the
// end of what was sent) and what the server still sends is read and thrown away until it
// closes, for at most a second (or the write timeout, when shorter).  Closing a TCP socket with
// the server's replies unread in it (acknowledgements of what was just sent) resets the
// connection at once and throws away what had not left yet, the disconnect message among it:
// the server would then keep the mode the client connected with.
void wait_for_server_close(Session &s, T_IPC_CONN conn) {
  constexpr double kMostSeconds = 1.0;
  T_INT4 fd = -1;
  {
    qs::ErrStateGuard keep;
    if (!TipcLinkGetMultiplexSource(conn->link, &fd) || fd < 0) return;
  }
  if (shutdown(fd, SHUT_WR) != 0) return;
  // The session owner's work for the wait, done while the server reads the end.
  if (auto task = std::exchange(s.st.while_closing, nullptr)) task(std::exchange(s.st.while_closing_arg, nullptr));
  const double seconds = conn->write_timeout > 0.0 ? std::min(conn->write_timeout, kMostSeconds) : kMostSeconds;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char scratch[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

// Tells the server that the client leaves, and waits until the server has read it; errors are
// ignored.  Nothing is sent while the connection is being given up because of an error.
void send_disconnect(Session &s, T_IPC_CONN conn) {
  if (conn->link == nullptr || error_cbs_running(conn)) return;
  qs::ErrStateGuard keep;
  T_CB error_cb = TipcConnErrorCbLookup(conn, s.traits.error_cb, nullptr);
  if (error_cb != nullptr) TutCbDestroy(error_cb);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_DISCONNECT));
  if (msg != nullptr) {
    std::string unique = qs::ipc::srv::unique_subject();
    if (!unique.empty()) TipcMsgSetSender(msg, unique.c_str());
    TipcMsgSetDest(msg, s.traits.peer_subject);
    TipcMsgAppendInt2(msg, qs::ipc::srv::disconnect_mode_option());
    if (TipcConnMsgSend(conn, msg) && TipcConnFlush(conn)) wait_for_server_close(s, conn);
    TipcMsgDestroy(msg);
  }
  if (error_cb != nullptr) TipcConnErrorCbCreate(conn, s.traits.error_cb, nullptr);
}

// Packs every guaranteed message still in the connection's spool (opening the spool files of
// an earlier run of the process when they exist) into the write buffer, in sequence order and
// marked as resent, without flushing: they leave with the next flush, on this link or, from the
// warm record, on the next one.  Failures are reported; the messages stay in the spool.
// The numbers in skip are left out: their messages are packed after, by the caller.
void resend_spool(Session &s, T_IPC_CONN conn, const std::vector<T_INT4> &skip = {}) {
  qs::ipc::srv::SessionConnLock lock(s, conn);
  const T_INT4 saved = conn->auto_flush_size;
  conn->auto_flush_size = -1;
  if (!qs::ipc::conn_gmd_resend_except(conn, skip)) {
    TutWarning("Cannot resend the guaranteed messages of the connection to %s: error <%s>.\n", s.traits.logical_name,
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
// this process's formats again; unless resend is clear, what the spool holds is packed for the
// next connection.  The caller holds the write lock.
bool destroy_warm(Session &s, bool tell_server, bool resend = true) {
  auto &st = s.st;
  if (st.conn == nullptr) return qs::fail(T_ERR_SRV_NOT_CONNECTED, false);
  T_IPC_CONN conn = st.conn;
  {
    qs::ipc::srv::SessionConnLock lock(s, conn);
    if (tell_server) send_disconnect(s, conn);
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
    if (resend) resend_spool(s, conn);
  }
  status_changed(s, s.traits.destroy_cb_type, nullptr, T_IPC_SRV_CONN_FULL);
  return true;
}

// The messages packed into the warm record's write buffer, in buffer order; the buffer is
// emptied.  They are unpacked with the record's own outgoing subject numbers, so this runs
// before the record takes over a new connection's tables.
std::vector<T_IPC_MSG> take_warm_msgs(Session &s, T_IPC_CONN rec) {
  std::vector<T_IPC_MSG> msgs;
  T_IPC_BUF_STRUCT &buf = rec->write_buf;
  while (buf.current < buf.size) {
    T_IPC_MSG msg = TipcBufMsgNext(&buf, T_FALSE, rec, T_TRUE);
    if (msg == nullptr) {
      TutWarning("Cannot take buffered messages out of the warm connection to %s: error <%s>.\n",
                 s.traits.logical_name, TutErrStrGet());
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

// Packs what the next connection is to get into the warm record's write buffer after a
// reconnection failed, in the order it was published: the guaranteed messages of the spool
// that are not among msgs[from..] (sent before them, on an earlier link or the failed one),
// then msgs[from..] as they were buffered, best-effort and guaranteed ones mixed.  A message
// that cannot be packed is reported and dropped (a guaranteed one stays in the spool).
void buffer_in_warm(Session &s, T_IPC_CONN rec, std::vector<T_IPC_MSG> &msgs, size_t from) {
  std::vector<T_INT4> later;
  for (size_t i = from; i < msgs.size(); ++i)
    if (spooled(rec, msgs[i])) later.push_back(msgs[i]->seq_num);
  resend_spool(s, rec, later);
  qs::ipc::srv::SessionConnLock lock(s, rec);
  T_INT4 saved = rec->auto_flush_size;
  rec->auto_flush_size = INT32_MAX;
  for (size_t i = from; i < msgs.size(); ++i) {
    if (!send_taken(rec, msgs[i])) {
      TutWarning("Cannot keep a message for %s in the warm connection: error <%s>.\n", s.traits.logical_name,
                 TutErrStrGet());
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
  explicit Changing(Session &s) : st_(s.st), saved_(s.st.changing) { st_.changing = true; }
  ~Changing() { st_.changing = saved_; }
  Changing(const Changing &) = delete;
  Changing &operator=(const Changing &) = delete;

 private:
  qs::ipc::srv::State &st_;
  bool saved_;
};

// Sends the messages taken out of the warm record on the reconnected link, packed first and
// flushed once, so that a failure shows exactly which messages the link did not take: `ends`
// receives the end offset of each delivered message's frame.  A session with strict resending
// stops at the first message the connection refuses; otherwise each is tried in turn and a
// refusal fails nothing.
bool resend_taken(Session &s, T_IPC_CONN rec, std::vector<T_IPC_MSG> &pending, std::vector<T_INT4> &ends) {
  auto &st = s.st;
  bool ok = true;
  qs::ipc::srv::SessionConnLock lock(s, rec);
  T_INT4 saved = rec->auto_flush_size;
  rec->auto_flush_size = -1;
  const T_INT4 base = qs::ipc::conn_write_pending(rec);
  for (T_IPC_MSG msg : pending) {
    if (!send_taken(rec, msg)) {
      if (!s.traits.strict_resend) {
        ends.push_back(qs::ipc::conn_write_pending(rec) - base);
        continue;
      }
      // Nothing has been flushed yet: every message is still the session's.
      ok = false;
      ends.clear();
      break;
    }
    ends.push_back(qs::ipc::conn_write_pending(rec) - base);
  }
  rec->auto_flush_size = saved;
  if (rec->read_timeout == 0.0 || rec->write_timeout == 0.0) block_mode_for_timeouts(rec);
  if (!ok) return false;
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
  if (TipcConnFlush(rec)) return true;
  if (!s.traits.strict_resend) {
    // The link failed: the connection's error callback has dealt with the session already.
    return true;
  }
  // The link took total - left bytes: the messages that ended within them arrived.
  const T_INT4 taken = total - (qs::ipc::conn_write_pending(rec) - base);
  size_t delivered = 0;
  while (delivered < ends.size() && ends[delivered] <= taken) ++delivered;
  ends.resize(delivered);
  return false;
}

// Warm to full.  The messages buffered while warm go out in order; those the new server did not
// get because the link failed are buffered in the warm record again, not lost.
bool create_from_warm(Session &s) {
  auto &st = s.st;
  TutOut("Attempting to reconnect to %s.\n", s.traits.logical_name);
  std::vector<T_IPC_MSG> pending;
  std::vector<T_INT4> ends;  // end offset of each pending message's frame in the write buffer
  T_IPC_CONN rec = st.warm_conn;
  {
    Changing changing(s);
    T_IPC_CONN fresh = qs::ipc::srv::conn_create_new(s, true, true);
    if (fresh == nullptr) {
      T_INT4 err = TutErrNumGet();
      TutOut("Cannot reconnect to %s.\n", s.traits.logical_name);
      // A refusing server took the unique subject out of the table; the session that stays
      // keeps it, as every session does.
      std::string unique = qs::ipc::srv::unique_subject();
      if (!unique.empty() && s.traits.setup_at_create) qs::ipc::srv::subscription_add(s, unique.c_str(), T_TRUE);
      return qs::fail(err, false);
    }
    {
      qs::ipc::srv::SessionConnLock lock(s, rec);
      qs::ipc::srv::SessionConnLock fresh_lock(s, fresh);
      pending = take_warm_msgs(s, rec);
      take_over(rec, fresh);
    }
    {
      qs::ErrStateGuard keep;
      TipcConnDestroy(fresh);
    }
    st.conn = rec;
    st.warm_conn = nullptr;
    publish_status(s);

    // A session that was encrypted is switched on again on the new link before any buffered
    // or new message goes out; else the reconnection fails and the messages stay buffered.
    bool ok = qs::ipc::crypt::conn_crypt_resume(rec);
    if (ok) ok = resend_taken(s, rec, pending, ends);
    if (!ok) {
      T_INT4 err = TutErrNumGet();
      size_t delivered = ends.size();
      destroy_warm(s, false, false);
      if (st.warm_conn != nullptr) buffer_in_warm(s, st.warm_conn, pending, delivered);
      destroy_msgs(pending);
      return qs::fail(err, false);
    }
  }
  destroy_msgs(pending);
  status_changed(s, s.traits.create_cb_type, rec, T_IPC_SRV_CONN_WARM);
  return s.st.conn != nullptr;
}

bool create_from_none(Session &s, T_INT4 status) {
  auto &st = s.st;
  if (!qs::ipc::srv::ensure_init(s)) return false;
  T_IPC_CONN conn = nullptr;
  {
    Changing changing(s);
    if (status == T_IPC_SRV_CONN_WARM) {
      conn = qs::ipc::conn_create("<NO NAME>");
      setup_conn(s, conn, false);
      qs::ipc::srv::log_cb_create(s, conn);
      if (s.traits.setup_at_create) resend_spool(s, conn);
      st.warm_conn = conn;
    } else {
      conn = qs::ipc::srv::conn_create_new(s, true, true);
      if (conn == nullptr) {
        // Still no session: the table forgets what a failed connect exchange put into it (the
        // unique subject of the moment, which the process may change before its next attempt).
        qs::ErrStateGuard keep;
        qs::ipc::srv::subscriptions_clear(s);
        return false;
      }
      st.conn = conn;
      setup_conn(s, conn, true);
      if (s.traits.setup_at_create) {
        resend_spool(s, conn);
        TutOut("Start subscribing to subject <%s>.\n", qs::ipc::srv::unique_subject().c_str());
      }
    }
  }
  status_changed(s, s.traits.create_cb_type, conn, T_IPC_SRV_CONN_NONE);
  return status == T_IPC_SRV_CONN_WARM || st.conn != nullptr;
}

bool destroy_none(Session &s, bool no_disconnect) {
  auto &st = s.st;
  T_INT4 old_status = status_now(s);
  if (old_status == T_IPC_SRV_CONN_NONE) return qs::fail(T_ERR_SRV_NOT_CONNECTED, false);
  T_IPC_CONN conn = session_conn(s);
  if (old_status == T_IPC_SRV_CONN_FULL && !no_disconnect) {
    qs::ipc::srv::SessionConnLock lock(s, conn);
    send_disconnect(s, conn);
  }
  qs::ipc::srv::subscriptions_clear(s);
  detach_option_settings(s);
  st.conn = nullptr;
  st.warm_conn = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcConnDestroy(conn);
  }
  status_changed(s, s.traits.destroy_cb_type, nullptr, old_status);
  return true;
}

// Runs while the session lock is held for writing: the full session becomes warm and a new
// connection is searched for at once.
void recover() {
  Session &s = qs::ipc::srv::server();
  qs::ipc::srv::SrvLock lock(s, true);
  g_recovering = true;
  {
    Changing changing(s);
    destroy_warm(s, false);
  }
  qs::ErrStateGuard keep;
  if (s.st.warm_conn != nullptr) create_from_warm(s);
  g_recovering = false;
}

bool is_bool(T_INT4 v) { return v == T_TRUE || v == T_FALSE; }

void srv_finalizer() { qs::ipc::srv::conn_finalize(qs::ipc::srv::server()); }

constexpr qs::ipc::srv::Traits kServerTraits = {
    .names_option = "server_names",
    .logical_name = "QSserver",
    .peer_subject = "_server",
    .peer_control_alias = nullptr,
    .start_env = "QSSERVER_CMD",
    .start_program = "qsserver",
    .gmd_base_name = "qsserver",
    .call_prefix = "TipcSrv",
    .cb_prefix = "TipcCbSrv",
    .internal_prefix = "ipcSrv",
    .create_cb_type = T_CB_TYPE_SRV_CREATE,
    .destroy_cb_type = T_CB_TYPE_SRV_DESTROY,
    .locks = true,
    .read_only_options = true,
    .load_balancing = true,
    .monitoring = true,
    .gmd_process_cbs = true,
    .setup_at_create = true,
    .strict_resend = true,
    .sets_prefix_option = true,
    .subscribe_when_warm = false,
    .name_order = qs::ipc::srv::NameOrder::kShuffle,
    .error_cb = TipcCbSrvError,
    .control_cb = TipcCbSrvProcessControl,
    .gmd_failure_cb = TipcCbSrvProcessGmdFailure,
    .gmd_nack_cb = TipcCbSrvProcessGmdNack,
    .change_timeout_cb = TipcCbSrvChangeTimeout,
    .log_cb = ipcSrvLogCbMsgWrite,
    .finalizer = srv_finalizer,
    .log_fail_named = "ipcSrvLogCbMsgWrite: TipcMsgFileWrite failed for mt %s: error = <%s>.\n",
    .log_fail_numbered = "ipcSrvLogCbMsgWrite: TipcMsgFileWrite failed for mt %ld: error = <%s>.\n",
    .log_fail_error_text = true,
    .start_failed = "Starting QSserver failed with error <%s>.\n",
    .start_failed_error_text = true,
};

}  // namespace

namespace qs::ipc::srv {

constinit Session g_server_session{kServerTraits};

State &state() { return server().st; }

bool ensure_init_first(Session &s) {
  auto &st = s.st;
  {
    qs::ProcessLock lock;
    if (st.subscribe_table == nullptr) st.subscribe_table = TutHashCreateStri(4);
    if (st.msg_send == nullptr) st.msg_send = TutOptionLookup("server_msg_send");
    if (st.msg_send == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, false);
  }
  // Monitoring registers its session callbacks once, outside the process mutex (the session
  // lock it takes comes first in the order of locks).
  if (s.traits.monitoring) TipcMonInit();
  return true;
}

bool ensure_init() { return ensure_init(server()); }

IpcSrvSubscription *subscription_find(Session &s, const char *name) {
  auto &st = s.st;
  if (st.subscribe_table == nullptr || name == nullptr) return nullptr;
  return static_cast<IpcSrvSubscription *>(qs::hash_find(st.subscribe_table, const_cast<char *>(name)));
}

void subscription_add(Session &s, const char *name, T_INT4 lb) {
  auto &st = s.st;
  if (name == nullptr) return;
  if (st.subscribe_table == nullptr) st.subscribe_table = TutHashCreateStri(4);
  if (subscription_find(s, name) != nullptr) return;
  auto *entry = static_cast<IpcSrvSubscription *>(T_MALLOC(sizeof(IpcSrvSubscription), "srv subscription"));
  entry->name = TutStrDup(name);
  entry->lb = s.traits.load_balancing ? lb : 0;
  TutHashInsert(st.subscribe_table, entry->name, entry);
}

void subscription_add(const char *name, T_INT4 lb) { subscription_add(server(), name, lb); }

namespace {
void free_entry(IpcSrvSubscription *entry) {
  T_FREE(entry->name, "srv subscription name");
  T_FREE(entry, "srv subscription");
}
}  // namespace

void subscription_remove(Session &s, const char *name) {
  IpcSrvSubscription *entry = subscription_find(s, name);
  if (entry == nullptr) return;
  qs::ErrStateGuard keep;
  TutHashDelete(s.st.subscribe_table, entry->name);
  free_entry(entry);
}

void subscriptions_prefix(Session &s, const char *prefix) {
  auto &st = s.st;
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
    if (subscription_find(s, renamed.c_str()) != nullptr) {
      // Both spellings were subscribed: one entry is enough.
      free_entry(entry);
      continue;
    }
    T_FREE(entry->name, "srv subscription name");
    entry->name = TutStrDup(renamed.c_str());
    TutHashInsert(st.subscribe_table, entry->name, entry);
  }
}

void subscriptions_clear(Session &s) {
  auto &st = s.st;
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

void subscriptions_clear() { subscriptions_clear(server()); }

namespace {
bool session_locked(Session &s) { return s.locks && threads_on() && g_srv_rw_lock != nullptr; }

// The re-login the broker session's error callback left pending, once the outermost session call
// ends (the callbacks of the failed connection have returned by then).
void run_pending_relogin(Session &s) {
  if (!s.relogin_pending || s.relogin_running) return;
  s.relogin_pending = false;
  s.relogin_running = true;
  {
    qs::ErrStateGuard keep;
    const auto &hooks = qs::ipc::brk::login_hooks();
    if (hooks.relogin != nullptr) {
      hooks.relogin(T_IPC_SRV_CONN_FULL);
    } else if (s.st.warm_conn != nullptr) {
      create(s, T_IPC_SRV_CONN_FULL);
    }
  }
  s.relogin_running = false;
}
}  // namespace

void SrvLock::lock(bool write) {
  held_ = true;
  if (write) {
    TutRwMutexWriteLock(g_srv_rw_lock);
  } else {
    TutRwMutexReadLock(g_srv_rw_lock);
  }
}

void SrvLock::unlock() {
  held_ = false;
  qs::ErrStateGuard keep;
  TutRwMutexUnlock(g_srv_rw_lock);
}

void SrvLock::call_ended() {
  ++s_.call_depth;
  run_pending_relogin(s_);
  --s_.call_depth;
}

bool lock_upgrade_now(Session &s) {
  if (!session_locked(s)) return true;
  qs::ErrStateGuard keep;
  if (TutRwMutexWriteLocked(g_srv_rw_lock)) return true;
  if (!TutRwMutexReadLocked(g_srv_rw_lock)) return false;
  return TutRwMutexUpgradeLock(g_srv_rw_lock, 0.0) == T_TRUE;
}

bool lock_held_for_writing(Session &s) {
  if (!session_locked(s)) return false;
  qs::ErrStateGuard keep;
  return TutRwMutexWriteLocked(g_srv_rw_lock) == T_TRUE;
}

void lock_downgrade(Session &s) {
  if (!session_locked(s)) return;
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

T_IPC_CONN conn_for_call_unconnected(Session &s, bool accept_warm) {
  auto &st = s.st;
  if (st.conn != nullptr) return st.conn;
  if (!ensure_init(s)) return nullptr;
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
    const bool was_writer = lock_held_for_writing(s);
    if (lock_upgrade_now(s)) {
      {
        qs::ErrStateGuard keep;
        create(s, T_IPC_SRV_CONN_FULL);
      }
      // The write hold was for connecting only: a call that goes on to wait (a main loop, a
      // read) must not keep other threads' session calls out meanwhile.
      if (!was_writer) lock_downgrade(s);
    }
  }
  if (st.conn != nullptr) return st.conn;
  if (accept_warm && st.warm_conn != nullptr) return st.warm_conn;
  return qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}

T_IPC_CONN conn_for_call(bool accept_warm) { return conn_for_call(server(), accept_warm); }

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

// ---- the engine's calls ----

T_BOOL create(Session &s, T_IPC_SRV_CONN_STATUS status) {
  auto &st = s.st;
  SrvLock lock(s, true);
  if (status == T_IPC_SRV_CONN_WARM) {
    if (st.conn != nullptr || st.warm_conn != nullptr) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
    return create_from_none(s, T_IPC_SRV_CONN_WARM) ? T_TRUE : T_FALSE;
  }
  if (status == T_IPC_SRV_CONN_FULL) {
    if (st.conn != nullptr) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
    if (st.warm_conn != nullptr) return create_from_warm(s) ? T_TRUE : T_FALSE;
    return create_from_none(s, T_IPC_SRV_CONN_FULL) ? T_TRUE : T_FALSE;
  }
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

T_BOOL destroy(Session &s, T_IPC_SRV_CONN_STATUS status) {
  if (status == T_IPC_SRV_CONN_NONE) return destroy_none_call(s, T_FALSE);
  if (status == T_IPC_SRV_CONN_WARM) return destroy_warm_call(s);
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

T_BOOL destroy_warm_call(Session &s) {
  SrvLock lock(s, true);
  return destroy_warm(s, true) ? T_TRUE : T_FALSE;
}

T_BOOL destroy_none_call(Session &s, T_BOOL no_disconnect) {
  if (!is_bool(no_disconnect)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  SrvLock lock(s, true);
  return destroy_none(s, no_disconnect == T_TRUE) ? T_TRUE : T_FALSE;
}

T_INT4 status_of(Session &s) { return status_now(s); }

T_BOOL get_conn_status(Session &s, T_IPC_SRV_CONN_STATUS *status_return) {
  if (status_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  SrvLock lock(s, false);
  *status_return = static_cast<T_IPC_SRV_CONN_STATUS>(status_now(s));
  return T_TRUE;
}

T_IPC_CONN get_conn(Session &s) {
  SrvLock lock(s, false);
  T_IPC_CONN conn = s.st.conn;
  return conn != nullptr ? conn : qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}

T_IPC_CONN get_warm_conn(Session &s) {
  SrvLock lock(s, false);
  T_IPC_CONN conn = s.st.warm_conn;
  return conn != nullptr ? conn : qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}

T_CB status_cb_create(Session &s, T_INT4 number, T_CB_FUNC fn, T_PTR arg) {
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  SrvLock lock(s, true);
  return TutCbCreateGlobal(srv_cb_type(s, number), fn, arg);
}

T_CB status_cb_lookup(Session &s, T_INT4 number, T_CB_FUNC fn, T_PTR arg) {
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  SrvLock lock(s, true);
  T_CB_TYPE type = TutCbTypeNumLookup(number);
  if (type == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbTypeCbLookup(type, nullptr, fn, arg);
}

void change_timeout(Session &s, T_CB_DATA data, T_PTR arg) {
  auto *change = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (change->value == nullptr) return;
  auto kind = static_cast<T_IPC_TIMEOUT>(reinterpret_cast<intptr_t>(arg));
  SrvLock lock(s, false);
  T_IPC_CONN conn = session_conn(s);
  if (conn == nullptr) return;
  qs::ErrStateGuard keep;
  TipcConnSetTimeout(conn, kind, *static_cast<T_REAL8 *>(change->value));
  if (conn == s.st.conn) block_mode_for_timeouts(conn);
}

}  // namespace qs::ipc::srv

namespace srv = qs::ipc::srv;

extern "C" {

T_BOOL TipcSrvCreate(T_IPC_SRV_CONN_STATUS status) { return srv::create(srv::server(), status); }
T_BOOL TipcSrvDestroy(T_IPC_SRV_CONN_STATUS status) { return srv::destroy(srv::server(), status); }
T_BOOL TipcSrvDestroyWarm(void) { return srv::destroy_warm_call(srv::server()); }
T_BOOL TipcSrvDestroyNone(T_BOOL no_disconnect) { return srv::destroy_none_call(srv::server(), no_disconnect); }

T_BOOL TipcSrvSetConnStatus(T_IPC_SRV_CONN_STATUS status) {
  T_INT4 raw = status;
  if (raw < T_IPC_SRV_CONN_NONE || raw > T_IPC_SRV_CONN_FULL) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  Session &s = srv::server();
  srv::SrvLock lock(s, true);
  T_INT4 now = status_now(s);
  if (now == raw) return T_TRUE;
  if (raw == T_IPC_SRV_CONN_NONE) return TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  if (raw == T_IPC_SRV_CONN_WARM) {
    return now == T_IPC_SRV_CONN_FULL ? TipcSrvDestroy(T_IPC_SRV_CONN_WARM) : TipcSrvCreate(T_IPC_SRV_CONN_WARM);
  }
  return TipcSrvCreate(T_IPC_SRV_CONN_FULL);
}

T_BOOL TipcSrvGetConnStatus(T_IPC_SRV_CONN_STATUS *status_return) {
  return srv::get_conn_status(srv::server(), status_return);
}
T_IPC_CONN TipcSrvGetConn(void) { return srv::get_conn(srv::server()); }
T_IPC_CONN TipcSrvGetWarmConn(void) { return srv::get_warm_conn(srv::server()); }

T_BOOL TipcSrvGetConnAutoConnectInternal(T_IPC_CONN *conn_return) {
  if (conn_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const bool locking = qs::ipc::threads_on() && qs::ipc::g_srv_rw_lock != nullptr;
  if (locking) TutRwMutexReadLock(qs::ipc::g_srv_rw_lock);
  T_IPC_CONN conn = srv::conn_for_call(srv::server(), true);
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
  return srv::status_cb_create(srv::server(), T_CB_TYPE_SRV_CREATE, fn, arg);
}
T_CB TipcSrvDestroyCbCreate(T_CB_FUNC fn, T_PTR arg) {
  return srv::status_cb_create(srv::server(), T_CB_TYPE_SRV_DESTROY, fn, arg);
}
T_CB TipcSrvCreateCbLookup(T_CB_FUNC fn, T_PTR arg) {
  return srv::status_cb_lookup(srv::server(), T_CB_TYPE_SRV_CREATE, fn, arg);
}
T_CB TipcSrvDestroyCbLookup(T_CB_FUNC fn, T_PTR arg) {
  return srv::status_cb_lookup(srv::server(), T_CB_TYPE_SRV_DESTROY, fn, arg);
}

T_BOOL TipcSrvInitThreadSafe(void) {
  if (qs::ipc::g_srv_rw_lock == nullptr) qs::ipc::g_srv_rw_lock = TutRwMutexCreate(T_FALSE, 2);
  srv_cb_type(srv::server(), T_CB_TYPE_SRV_CREATE);
  srv_cb_type(srv::server(), T_CB_TYPE_SRV_DESTROY);
  srv::ensure_init(srv::server());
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
  // The child leaves the parent's connections alone: its copies are closed without a word.
  // Each descriptor shares the parent's open socket, whose flags a destroy would change (it
  // puts the link in block mode, and the parent's reads would then block): the child's
  // descriptor is made one of /dev/null first, so that the destroy changes and closes only that.
  auto detach = [](T_IPC_CONN conn) {
    if (conn == nullptr) return;
    T_INT4 fd = -1;
    qs::ErrStateGuard keep;
    if (TipcConnGetSocket(conn, &fd) && fd >= 0) {
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  };
  detach(srv::state().conn);
  detach(srv::broker().st.conn);
  if (srv::state().conn != nullptr) TipcSrvDestroyNone(T_TRUE);
  if (srv::broker().st.conn != nullptr) srv::destroy_none_call(srv::broker(), T_TRUE);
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
  const std::string parent_unique = srv::unique_subject();
  T_OPTION option = TutOptionLookup("unique_subject");
  if (option != nullptr) {
    T_BOOL read_only = T_FALSE;
    TutOptionGetReadOnly(option, &read_only);
    TutOptionSetReadOnly(option, T_FALSE);
    TutOptionSetStr(option, subject.c_str());
    TutOptionSetReadOnly(option, read_only);
  }
  if (T_IPC_CONN warm = srv::state().warm_conn) {
    warm->write_buf.size = 0;
    warm->write_buf.current = 0;
    const std::string child_unique = srv::unique_subject();
    if (TutStrCmpi(parent_unique.c_str(), child_unique.c_str()) != 0) {
      srv::subscription_remove(srv::server(), parent_unique.c_str());
      if (!child_unique.empty()) srv::subscription_add(srv::server(), child_unique.c_str(), T_TRUE);
    }
  }
  return 0;
}

void TipcCbSrvError(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbSrvError2(conn, data, arg); }

void TipcCbSrvError2(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  auto &st = srv::state();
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
  if (srv::lock_upgrade_now(srv::server())) {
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

void TipcCbSrvChangeTimeout2(T_PTR /*option*/, T_CB_DATA data, T_PTR arg) {
  srv::change_timeout(srv::server(), data, arg);
}

}  // extern "C"
