// Timeouts and keep-alive: a connection detects a dead peer by itself.  After the read timeout
// without data it asks the peer with a keep_alive_call, which every connection answers with a
// keep_alive_result; a peer that does not answer within the keep-alive timeout, or a flush that
// stays blocked past the write timeout, is error 514 ("failure detected").  All timeouts count
// from the last successful receive or send, not from the start of a call.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "conn_io.h"

namespace {

using qs::ipc::MutexHold;
using qs::ipc::TimedHold;

T_REAL8 since(T_REAL8 then) { return TutGetWallTime() - then; }

// The peer is lost: closing the link must not wait for it to take what is still unsent.  A
// linger time (TCP sockets get one of a minute by default) would block that close, and with it
// the recovery from the loss, until it runs out; without it the close returns at once.
void stop_lingering(T_IPC_CONN conn) {
  qs::ErrStateGuard keep;
  T_INT4 fd = -1;
  if (!TipcConnGetSocket(conn, &fd) || fd < 0) return;
  struct linger off {};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

// The connection's verdict that its peer is lost: error 514 and the error callbacks.
bool failure_detected(T_IPC_CONN conn) {
  stop_lingering(conn);
  TutErrNumSet(T_ERR_FAILURE_DETECTED);
  TipcConnErrorCbCall(conn);
  return false;
}

bool check_write(T_IPC_CONN conn, T_REAL8 timeout) {
  T_IPC_LINK link = conn->link;
  if (link->block_mode || conn->write_timeout == 0.0) return TipcLinkCheck(link, T_IO_CHECK_WRITE, timeout);
  T_REAL8 budget = std::max(0.0, conn->write_timeout - since(conn->last_write_time));
  if (timeout != -1.0 && timeout < budget) return TipcLinkCheck(link, T_IO_CHECK_WRITE, timeout);
  if (TipcLinkCheck(link, T_IO_CHECK_WRITE, budget)) return true;
  if (TutErrNumGet() != T_ERR_TIMEOUT_REACHED) return false;
  return failure_detected(conn);
}

// The final link check of a read check; when nothing came, spooled messages whose delivery
// timeout passed are reported (the caller's error state stays).
bool final_read_check(T_IPC_CONN conn, T_REAL8 timeout) {
  if (TipcLinkCheck(conn->link, T_IO_CHECK_READ, timeout)) return true;
  qs::ErrStateGuard keep;
  TipcConnGmdCheck(conn, TutGetWallTime());
  return false;
}

bool check_read(T_IPC_CONN conn, T_REAL8 timeout) {
  if (!qs::ipc::conn_flush_before_read(conn)) return false;
  T_IPC_LINK link = conn->link;
  if (link->block_mode || conn->read_timeout == 0.0) return final_read_check(conn, timeout);
  qs::Deadline deadline(timeout < 0.0 ? 0.0 : timeout);
  for (;;) {
    T_REAL8 budget = std::max(0.0, conn->read_timeout - since(conn->last_read_time));
    if (timeout >= 0.0) {
      T_REAL8 left = std::max(0.0, deadline.remaining());
      // The caller's time ends first: that wait decides, and no keep-alive is tried.
      if (left < budget) return final_read_check(conn, left);
    }
    if (TipcLinkCheck(link, T_IO_CHECK_READ, budget)) return true;
    if (TutErrNumGet() != T_ERR_TIMEOUT_REACHED) return false;
    const T_INT4 queued = conn->num_queued;
    const T_INT4 held = conn->read_buf.size;
    if (!TipcConnKeepAlive(conn)) return failure_detected(conn);
    if (conn->num_queued != queued || conn->read_buf.size != held) return true;
    if (timeout >= 0.0 && deadline.passed()) return qs::fail(T_ERR_TIMEOUT_REACHED, false);
  }
}

T_BOOL keep_alive_match(T_IPC_CONN, T_IPC_MSG msg, T_PTR) {
  return msg->type == T_MT_KEEP_ALIVE_CALL || msg->type == T_MT_KEEP_ALIVE_RESULT ? T_TRUE : T_FALSE;
}

// The one-shot process callback of a keep-alive sent in non-blocking mode: the answer ends the
// keep-alive and gives the read timeout back.
void keep_alive_result_cb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto conn = static_cast<T_IPC_CONN>(object);
  conn->keep_alive_pending = T_FALSE;
  std::swap(conn->read_timeout, conn->keep_alive_timeout);
  TutCbDestroy(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->cb);
}

bool keep_alive_blocking(T_IPC_CONN conn, T_IPC_MT call_mt) {
  conn->keep_alive_pending = T_TRUE;
  // The reads of the exchange must not start keep-alives of their own.
  T_REAL8 saved = conn->read_timeout;
  conn->read_timeout = 0.0;
  T_IPC_MSG call = TipcMsgCreate(call_mt);
  bool ok = call != nullptr && TipcConnMsgSend(conn, call) && TipcConnFlush(conn);
  if (ok) {
    // One budget for the whole exchange, however many calls of the peer are answered meanwhile.
    qs::Deadline deadline(conn->keep_alive_timeout);
    for (;;) {
      T_REAL8 left = std::max(0.0, deadline.remaining());
      T_IPC_MSG found = qs::ipc::conn_search(conn, left, keep_alive_match, nullptr);
      if (found == nullptr) {
        ok = false;
        break;
      }
      bool answer = found->type == T_MT_KEEP_ALIVE_RESULT;
      // The peer is asking the same question: answer it and wait on.
      if (!answer) TipcConnMsgProcess(conn, found);
      TipcMsgDestroy(found);
      if (answer) break;
    }
  }
  qs::ErrStateGuard keep;
  if (call != nullptr) TipcMsgDestroy(call);
  conn->read_timeout = saved;
  conn->keep_alive_pending = T_FALSE;
  return ok;
}

bool keep_alive_one_shot(T_IPC_CONN conn, T_IPC_MT call_mt) {
  MutexHold hold(qs::ipc::write_mutex(conn));
  conn->keep_alive_pending = T_TRUE;
  std::swap(conn->read_timeout, conn->keep_alive_timeout);
  T_IPC_MSG call = TipcMsgCreate(call_mt);
  // A link that takes nothing at the moment (a stream the peer has not yet read) keeps the call
  // in the write buffer for the next flush: the peer still has the keep-alive timeout to answer.
  bool ok = call != nullptr && TipcConnMsgSend(conn, call) &&
            (TipcConnFlush(conn) || (!conn->link->block_mode && TutErrNumGet() == T_ERR_WOULD_BLOCK));
  qs::ErrStateGuard keep;
  if (call != nullptr) TipcMsgDestroy(call);
  if (!ok) {
    conn->keep_alive_pending = T_FALSE;
    std::swap(conn->read_timeout, conn->keep_alive_timeout);
    return false;
  }
  TipcConnProcessCbCreate(conn, TipcMtLookupByNum(T_MT_KEEP_ALIVE_RESULT), keep_alive_result_cb, nullptr);
  // The peer has exactly the keep-alive timeout to answer before the next read check fails.
  conn->last_read_time = TutGetWallTime();
  return true;
}

}  // namespace

namespace qs::ipc {

bool conn_check(T_IPC_CONN conn, T_IO_CHECK_MODE mode, T_REAL8 timeout) {
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, false);
  return mode == T_IO_CHECK_WRITE ? check_write(conn, timeout) : check_read(conn, timeout);
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcConnCheck(T_IPC_CONN conn, T_IO_CHECK_MODE check_mode, T_REAL8 timeout) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::check_mode_valid(&check_mode)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!qs::ipc::conn_timeout_ok(timeout)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  TimedHold hold(check_mode == T_IO_CHECK_READ ? qs::ipc::read_mutex(conn) : qs::ipc::write_mutex(conn), timeout);
  if (!hold.ok()) return T_FALSE;
  return qs::ipc::conn_check(conn, check_mode, timeout) ? T_TRUE : T_FALSE;
}

T_BOOL TipcConnKeepAlive(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  MutexHold hold(qs::ipc::read_mutex(conn));
  if (conn->keep_alive_pending) return qs::fail(T_ERR_IN_PROGRESS, T_FALSE);
  if (conn->keep_alive_timeout == 0.0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_IPC_MT call_mt = TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL);
  if (call_mt == nullptr) return T_FALSE;
  bool ok = conn->keep_alive_block_mode ? keep_alive_blocking(conn, call_mt) : keep_alive_one_shot(conn, call_mt);
  return ok ? T_TRUE : T_FALSE;
}

void TipcCbConnProcessKeepAliveCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  TipcCbConnProcessKeepAliveCall2(conn, data, arg);
}

void TipcCbConnProcessKeepAliveCall2(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto conn = static_cast<T_IPC_CONN>(object);
  if (arg != nullptr) TutOut("%s", static_cast<const char *>(arg));
  T_IPC_MSG result = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_RESULT));
  if (result == nullptr) return;
  if (TipcConnMsgSend(conn, result)) TipcConnFlush(conn);
  TipcMsgDestroy(result);
}

}  // extern "C"
