// A session's traffic: sending with the process's sender and the default subject prefix,
// reading and taking messages, processing them, and the server session's main loop.  Every
// call applies the automatic connection rule; what a call does without a full session depends
// on its class (full only, full or warm, reading).
#include <climits>
#include <cstring>

#include "conn_io.h"
#include "srv_internal.h"

namespace {

// Seconds TipcSrvStop waits for the server's answer on a link that keep-alive does not watch.
constexpr T_REAL8 kStopAnswerBound = 30.0;

using qs::ipc::srv::Session;
using qs::ipc::srv::SrvLock;

bool is_bool(T_INT4 v) { return v == T_TRUE || v == T_FALSE; }

// Timeouts of the reading calls: -1.0, 0.0 or more.
bool read_timeout_ok(T_REAL8 timeout) { return timeout == -1.0 || timeout >= 0.0; }

bool is_warm(Session &s, T_IPC_CONN conn) { return conn != nullptr && conn == s.st.warm_conn; }

// A reading call that finds only the warm record waits as long as it would have waited for
// data (a second when it would wait for ever), so that a loop around it does not spin while the
// server is away, and fails with 502.
template <typename T>
T warm_wait_fail(SrvLock &lock, T_REAL8 timeout, T value) {
  lock.release();
  T_REAL8 seconds = timeout == -1.0 ? 1.0 : timeout;
  if (seconds > 0.0) {
    qs::ErrStateGuard keep;
    TutSleep(seconds);
  }
  return qs::fail(T_ERR_SRV_NOT_CONNECTED, value);
}

// The checks of a message a server may not accept.
// The message is valid (the callers checked it): its modes are read from the record.
bool acceptable_to_server(T_IPC_CONN conn, T_IPC_MSG msg) {
  const auto lb = static_cast<T_IPC_LB_MODE>(msg->lb_mode);
  const auto delivery = static_cast<T_IPC_DELIVERY_MODE>(msg->delivery_mode);
  if (conn->peer_protocol_version <= 66 && lb != T_IPC_LB_NONE) return qs::fail(T_ERR_PROTOCOL_MISMATCH, false);
  if (lb == T_IPC_LB_FIFO && delivery == T_IPC_DELIVERY_BEST_EFFORT) return qs::fail(T_ERR_TYPE_MISMATCH, false);
  if (msg->type == T_MT_GMD_INIT_CALL && conn->peer_protocol_version < 69) {
    return qs::fail(T_ERR_PROTOCOL_MISMATCH, false);
  }
  return true;
}

// For one send the message carries the process's unique subject as its sender and a
// destination with the default subject prefix; both are put back afterwards, so the caller's
// message is unchanged.  The strings of the send are the message's own (its record keeps their
// blocks for the next use).
class SendAddressing {
 public:
  explicit SendAddressing(T_IPC_MSG msg) : msg_(msg), sender_(msg->sender), dest_(msg->dest) {
    const char *unique = qs::ipc::unique_subject_text();
    if (unique != nullptr && *unique != '\0') {
      msg->sender = nullptr;
      qs::ipc::header_str_set(msg, &msg->sender, unique);
      own_sender_ = true;
    }
    if (dest_ != nullptr && dest_[0] != '/') {
      // The completed name is made in a buffer of the thread's that keeps its size.
      thread_local struct Scratch {
        T_SAFE_STRING text = TutSafeStringCreate();
        ~Scratch() { TutSafeStringDestroy(&text); }
      } scratch;
      const char *full = TipcSubjectAddDefaultPrefix(dest_, &scratch.text);
      msg->dest = nullptr;
      qs::ipc::header_str_set(msg, &msg->dest, full != nullptr ? full : "");
      own_dest_ = true;
    }
  }
  ~SendAddressing() {
    if (own_sender_) {
      qs::ipc::header_str_release(msg_, &msg_->sender);
      msg_->sender = sender_;
    }
    if (own_dest_) {
      qs::ipc::header_str_release(msg_, &msg_->dest);
      msg_->dest = dest_;
    }
  }
  SendAddressing(const SendAddressing &) = delete;
  SendAddressing &operator=(const SendAddressing &) = delete;

 private:
  T_IPC_MSG msg_;
  T_STR sender_;
  T_STR dest_;
  bool own_sender_ = false;
  bool own_dest_ = false;
};

// Sends on the session's connection; on the warm record the message stays in the write
// buffer whatever its size.
bool send_on(Session &s, T_IPC_CONN conn, T_IPC_MSG msg) {
  if (!acceptable_to_server(conn, msg)) return false;
  SendAddressing addressing(msg);
  if (!is_warm(s, conn)) return TipcConnMsgSend(conn, msg) == T_TRUE;
  qs::ipc::srv::SessionConnLock lock(s, conn);
  T_INT4 saved = conn->auto_flush_size;
  conn->auto_flush_size = INT32_MAX;
  bool ok = TipcConnMsgSend(conn, msg) == T_TRUE;
  conn->auto_flush_size = saved;
  return ok;
}

// The next message of the session's connection within the time: on the warm record only what
// is queued.
T_IPC_MSG next_msg(Session &s, SrvLock &lock, T_IPC_CONN conn, T_REAL8 timeout) {
  if (!is_warm(s, conn)) return TipcConnMsgNext(conn, timeout);
  {
    qs::ipc::MutexHold hold(qs::ipc::read_mutex(conn));
    if (conn->num_queued > 0) return qs::ipc::conn_msg_next(conn, 0.0);
  }
  return warm_wait_fail(lock, timeout, static_cast<T_IPC_MSG>(nullptr));
}

// Processes and destroys a message taken by the main loop, without the session lock, then
// obtains the connection again.
T_IPC_CONN process_and_reacquire(Session &s, SrvLock &lock, T_IPC_MSG msg) {
  lock.release();
  qs::ipc::srv::msg_process(s, msg);
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
  }
  lock.acquire(false);
  return qs::ipc::srv::conn_for_call(s, true);
}

bool send_checks(Session &s, T_IPC_MSG msg, T_BOOL check_msg_send) {
  if (!qs::ipc::msg_valid(msg)) return false;
  if (msg->dest == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (!is_bool(check_msg_send)) return qs::fail(T_ERR_VAL_INVALID, false);
  return qs::ipc::srv::ensure_init(s);
}

// Whether server_msg_send lets the call publish: yes unless the option has a value that is not
// TRUE.  Read on every send: the value is read from the option's record as TutOptionGetBool
// reads it, without the call and without touching the error state.
bool msg_send_on(Session &s) {
  const T_OPTION option = s.st.msg_send;
  if (option == nullptr || option->type != T_OPT_TYPE_BOOLEAN || option->value == nullptr) return true;
  return *static_cast<const T_BOOL *>(option->value) == T_TRUE;
}

}  // namespace

namespace qs::ipc::srv {

T_BOOL msg_send(Session &s, T_IPC_MSG msg, T_BOOL check_msg_send) {
  if (!send_checks(s, msg, check_msg_send)) return T_FALSE;
  if (check_msg_send && !msg_send_on(s)) return T_TRUE;
  SrvLock lock(s, false);
  T_IPC_CONN conn = conn_for_call(s, true);
  if (conn == nullptr) return T_FALSE;
  return send_on(s, conn, msg) ? T_TRUE : T_FALSE;
}

T_BOOL msg_write_va(Session &s, T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, va_list args) {
  if (dest == nullptr || mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!is_bool(check_msg_send) || dest[0] == '\0') return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!ensure_init(s)) return T_FALSE;
  if (check_msg_send && !msg_send_on(s)) return T_TRUE;
  T_IPC_MSG msg = TipcMsgCreate(mt);
  if (msg == nullptr) return T_FALSE;
  T_BOOL ok = qs::ipc::with_va_copy(args, [&](va_list list) { return TipcMsgWriteVa(msg, list); });
  if (ok) ok = TipcMsgSetDest(msg, dest);
  if (ok) ok = msg_send(s, msg, T_FALSE);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return ok;
}

T_IPC_MSG msg_send_rpc(Session &s, T_IPC_MSG msg, T_REAL8 timeout) {
  if (!qs::ipc::msg_valid(msg)) return nullptr;
  if (!read_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_MSG>(nullptr));
  if (!ensure_init(s)) return nullptr;
  SrvLock lock(s, false);
  T_IPC_CONN conn = conn_for_call(s, false);
  if (conn == nullptr) return nullptr;
  if (!acceptable_to_server(conn, msg)) return nullptr;
  SendAddressing addressing(msg);
  return TipcConnMsgSendRpc(conn, msg, timeout);
}

T_BOOL stop(Session &s, T_INT4 stop_type) {
  if (stop_type < T_IPC_SRV_STOP || stop_type > T_IPC_SRV_STOP_SERVERS) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!ensure_init(s)) return T_FALSE;
  const char *peer = s.traits.logical_name;
  SrvLock lock(s, true);
  T_IPC_CONN conn = conn_for_call(s, false);
  if (conn == nullptr) return T_FALSE;
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SERVER_STOP_CALL));
  if (msg == nullptr) return T_FALSE;
  TipcMsgSetDest(msg, s.traits.peer_subject);
  TipcMsgAppendInt4(msg, stop_type);
  // The server closes the link once it has answered: no recovery for that.
  T_CB error_cb = nullptr;
  {
    qs::ErrStateGuard keep;
    error_cb = TipcConnErrorCbLookup(conn, s.traits.error_cb, nullptr);
    if (error_cb != nullptr) TutCbDestroy(error_cb);
  }
  TutOut("Sending %s stop message.\n", peer);
  // The answer is awaited without a limit of its own while keep-alive watches the link (a server
  // that stops answering ends the wait with error 514); with keep-alive switched off the wait is
  // bounded instead, so that a stalled server cannot hold the caller for ever.
  T_REAL8 wait = -1.0;
  {
    qs::ErrStateGuard keep;
    T_REAL8 read = 0.0, keep_alive = 0.0;
    if (!TipcConnGetTimeout(conn, T_IPC_TIMEOUT_READ, &read) ||
        !TipcConnGetTimeout(conn, T_IPC_TIMEOUT_KEEP_ALIVE, &keep_alive) || read <= 0.0 || keep_alive <= 0.0)
      wait = kStopAnswerBound;
  }
  T_IPC_MSG reply = nullptr;
  {
    SendAddressing addressing(msg);
    reply = TipcConnMsgSendRpc(conn, msg, wait);
  }
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
    if (error_cb != nullptr && conn == s.st.conn) TipcConnErrorCbCreate(conn, s.traits.error_cb, nullptr);
  }
  if (reply == nullptr) {
    qs::ErrStateGuard keep;
    TutWarning("Could not send message to %s.\n", peer);
    return T_FALSE;
  }
  T_STR text = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgSetCurrent(reply, 0) || !TipcMsgNextStr(reply, &text)) text = nullptr;
  }
  TutOut("Message from %s: %s\n", peer, text != nullptr ? text : "");
  TipcMsgDestroy(reply);
  return T_TRUE;
}

T_BOOL flush(Session &s) {
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, false);
  return conn != nullptr ? TipcConnFlush(conn) : T_FALSE;
}

T_BOOL keep_alive(Session &s) {
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, false);
  return conn != nullptr ? TipcConnKeepAlive(conn) : T_FALSE;
}

T_BOOL read(Session &s, T_REAL8 timeout) {
  if (!read_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  if (conn == nullptr) return T_FALSE;
  if (is_warm(s, conn)) return warm_wait_fail(lock, timeout, T_FALSE);
  return TipcConnRead(conn, timeout);
}

T_BOOL check(Session &s, T_IO_CHECK_MODE check_mode, T_REAL8 timeout) {
  if (!qs::ipc::check_mode_valid(&check_mode)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!read_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  if (conn == nullptr) return T_FALSE;
  if (is_warm(s, conn)) return warm_wait_fail(lock, timeout, T_FALSE);
  return TipcConnCheck(conn, check_mode, timeout);
}

T_IPC_MSG msg_next(Session &s, T_REAL8 timeout) {
  if (!read_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_MSG>(nullptr));
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  if (conn == nullptr) return nullptr;
  return next_msg(s, lock, conn, timeout);
}

T_IPC_MSG msg_search(Session &s, T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg) {
  if (!read_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_MSG>(nullptr));
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  if (conn == nullptr) return nullptr;
  if (!is_warm(s, conn)) return TipcConnMsgSearch(conn, timeout, fn, arg);
  {
    qs::ipc::MutexHold hold(qs::ipc::read_mutex(conn));
    if (conn->num_queued > 0) {
      // The queue is searched; the record has no link to read from.
      qs::ErrStateGuard keep;
      if (T_IPC_MSG msg = qs::ipc::conn_search(conn, 0.0, fn, arg)) return msg;
    }
  }
  return warm_wait_fail(lock, timeout, static_cast<T_IPC_MSG>(nullptr));
}

T_IPC_MSG msg_search_type(Session &s, T_REAL8 timeout, T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  T_INT4 num = 0;
  if (!TipcMtGetNum(mt, &num)) return nullptr;
  return msg_search(s, timeout, qs::ipc::conn_msg_type_is, &num);
}

T_BOOL msg_insert(Session &s, T_IPC_MSG msg, T_INT4 position) {
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  return conn != nullptr ? TipcConnMsgInsert(conn, msg, position) : T_FALSE;
}

T_BOOL msg_process(Session &s, T_IPC_MSG msg) {
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  return conn != nullptr ? TipcConnMsgProcess(conn, msg) : T_FALSE;
}

}  // namespace qs::ipc::srv

namespace {

T_BOOL server_main_loop(Session &s, T_REAL8 timeout) {
  if (!(timeout == -1.0 || timeout == -2.0 || timeout >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  SrvLock lock(s, false);
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  if (conn == nullptr) return T_FALSE;

  if (timeout == -2.0) {
    // Only what is queued, processed under the write lock; the link is never read.
    if (!qs::ipc::srv::lock_upgrade_now(s)) return qs::fail(T_ERR_TIMEOUT_REACHED, T_FALSE);
    qs::ipc::MutexHold hold(qs::ipc::read_mutex(conn));
    while (conn->num_queued > 0) {
      T_IPC_MSG msg = qs::ipc::conn_msg_next(conn, 0.0);
      TipcConnMsgProcess(conn, msg);
      qs::ErrStateGuard keep;
      TipcMsgDestroy(msg);
    }
    return T_TRUE;
  }

  if (timeout == 0.0) {
    // Everything queued, one read without waiting, and everything that read brought.
    bool have_read = false;
    for (;;) {
      T_IPC_MSG msg = nullptr;
      {
        qs::ipc::TimedHold hold(qs::ipc::read_mutex(conn), 0.0);
        if (!hold.ok()) return T_TRUE;
        if (conn->num_queued > 0) {
          msg = qs::ipc::conn_msg_next(conn, 0.0);
        } else if (have_read || is_warm(s, conn)) {
          return T_TRUE;
        } else {
          have_read = true;
          if (!qs::ipc::conn_read(conn, 0.0)) {
            T_INT4 err = TutErrNumGet();
            return err == T_ERR_TIMEOUT_REACHED || err == T_ERR_WOULD_BLOCK ? T_TRUE : T_FALSE;
          }
        }
      }
      if (msg != nullptr) {
        conn = process_and_reacquire(s, lock, msg);
        if (conn == nullptr) return T_FALSE;
      }
    }
  }

  // For ever, or for t seconds measured from the start.
  const T_REAL8 start = qs::monotonic_seconds();
  for (;;) {
    T_REAL8 wait = -1.0;
    if (timeout > 0.0) {
      wait = timeout - (qs::monotonic_seconds() - start);
      if (wait < 0.0) {
        TutErrNumSet(T_ERR_TIMEOUT_REACHED);
        break;
      }
    }
    T_IPC_MSG msg = next_msg(s, lock, conn, wait);
    if (msg == nullptr) break;
    conn = process_and_reacquire(s, lock, msg);
    if (conn == nullptr) return T_FALSE;
  }
  T_INT4 err = TutErrNumGet();
  return err == T_ERR_TIMEOUT_REACHED || err == T_ERR_WOULD_BLOCK ? T_TRUE : T_FALSE;
}

}  // namespace

namespace srv = qs::ipc::srv;

extern "C" {

T_BOOL TipcSrvMsgSend(T_IPC_MSG msg, T_BOOL check_msg_send) { return srv::msg_send(srv::server(), msg, check_msg_send); }
T_BOOL TipcSrvMsgWriteVa(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, va_list args) {
  return srv::msg_write_va(srv::server(), dest, mt, check_msg_send, args);
}
T_BOOL TipcSrvMsgWrite(T_CONST_STR dest, T_IPC_MT mt, T_BOOL check_msg_send, ...) {
  va_list args;
  va_start(args, check_msg_send);
  T_BOOL ok = srv::msg_write_va(srv::server(), dest, mt, check_msg_send, args);
  va_end(args);
  return ok;
}
T_IPC_MSG TipcSrvMsgSendRpc(T_IPC_MSG msg, T_REAL8 timeout) { return srv::msg_send_rpc(srv::server(), msg, timeout); }
T_BOOL TipcSrvStop(T_INT4 stop_type) { return srv::stop(srv::server(), stop_type); }
T_BOOL TipcSrvFlush(void) { return srv::flush(srv::server()); }
T_BOOL TipcSrvKeepAlive(void) { return srv::keep_alive(srv::server()); }
T_BOOL TipcSrvRead(T_REAL8 timeout) { return srv::read(srv::server(), timeout); }
T_BOOL TipcSrvCheck(T_IO_CHECK_MODE check_mode, T_REAL8 timeout) {
  return srv::check(srv::server(), check_mode, timeout);
}
T_IPC_MSG TipcSrvMsgNext(T_REAL8 timeout) { return srv::msg_next(srv::server(), timeout); }
T_IPC_MSG TipcSrvMsgSearch(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg) {
  return srv::msg_search(srv::server(), timeout, fn, arg);
}
T_IPC_MSG TipcSrvMsgSearchType(T_REAL8 timeout, T_IPC_MT mt) {
  return srv::msg_search_type(srv::server(), timeout, mt);
}
T_BOOL TipcSrvMsgInsert(T_IPC_MSG msg, T_INT4 position) { return srv::msg_insert(srv::server(), msg, position); }
T_BOOL TipcSrvMsgProcess(T_IPC_MSG msg) { return srv::msg_process(srv::server(), msg); }
T_BOOL TipcSrvMainLoop(T_REAL8 timeout) { return server_main_loop(srv::server(), timeout); }

}  // extern "C"
