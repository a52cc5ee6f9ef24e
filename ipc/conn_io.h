// Private helpers shared by the code that moves data on a connection: sending and flushing,
// receiving and the queue, the readiness checks with their timeouts and keep-alive, and remote
// procedure calls.  Not a public header.
#pragma once

#include <cstring>

#include "conn_record.h"

namespace qs::ipc {

// The largest frame a connection accepts from its peer, in bytes, unless the option
// `_conn_max_frame_size` says otherwise; a longer length word fails the read with error 505
// before anything is allocated for it.
constexpr T_REAL8 kDefaultMaxFrameSize = 16.0 * 1024 * 1024;
// That largest frame as the option gives it now (at least a packet's fixed header).
T_INT4 conn_max_frame_size();

// Whether a caller's check mode is T_IO_CHECK_READ or T_IO_CHECK_WRITE.  Read through its
// address as a plain integer: a C caller may pass any int, which is no valid value of the
// enumeration in C++.
inline bool check_mode_valid(const T_IO_CHECK_MODE *mode) {
  static_assert(sizeof(T_IO_CHECK_MODE) == sizeof(int));
  int raw = -1;
  std::memcpy(&raw, mode, sizeof raw);
  return raw == T_IO_CHECK_READ || raw == T_IO_CHECK_WRITE;
}

// Timeouts of connection calls: -1.0 (for ever), 0.0 or a positive number of seconds.
inline bool conn_timeout_ok(T_REAL8 timeout) { return timeout == -1.0 || timeout >= 0.0; }

// A connection mutex taken for a scope with a timeout (the caller's timeout of the call; -1.0
// for ever, 0.0 only when it is free at once).  ok() is false, with the mutex's error, when it
// was not obtained.  A connection made without thread support has no mutex to take.
class TimedHold {
 public:
  TimedHold(T_MUTEX mutex, T_REAL8 timeout) : mutex_(mutex) {
    if (mutex_ != T_INVALID_MUTEX && !TutMutexLock(mutex_, timeout)) {
      ok_ = false;
      mutex_ = T_INVALID_MUTEX;
    }
  }
  ~TimedHold() {
    if (mutex_ != T_INVALID_MUTEX) TutMutexUnlock(mutex_);
  }
  bool ok() const { return ok_; }
  TimedHold(const TimedHold &) = delete;
  TimedHold &operator=(const TimedHold &) = delete;

 private:
  T_MUTEX mutex_;
  bool ok_ = true;
};

// Writes the whole write buffer to the link; the caller holds the write mutex.  On a blocking
// link, or without a write timeout, one attempt (the error callbacks run when it fails);
// otherwise a would-block waits for writability within what is left of the write timeout.
bool conn_flush_locked(T_IPC_CONN conn);
// Whether conn_write_out may write the connection's waiting bytes: a link that does not block
// and no write timeout (then a flush is exactly one attempt).
inline bool conn_writes_out(T_IPC_CONN conn) {
  return conn->link != nullptr && !conn->link->block_mode && conn->write_timeout == 0.0;
}
// One attempt to write the waiting bytes of such a connection, as its flush makes, but without
// running the error callbacks: false with the error number set (T_ERR_WOULD_BLOCK when the link
// took less).  It touches only the connection and the calling thread's error state: a thread
// that holds the connection's write side for the time may call it.
bool conn_write_out(T_IPC_CONN conn);
// The flush before a read or a read check: unless the auto-flush size is -1, and when the write
// mutex is free at this instant, the waiting bytes are flushed.  False when that flush failed.
bool conn_flush_before_read(T_IPC_CONN conn);

// What the reads of one call that reads until it finds what it wants (a message, a reply) know
// of the link between them, with no wait of anyone else's in between: whether the last receive
// left the link empty (it gave fewer bytes than asked of a stream socket).  Never kept beyond
// the call: a caller's own wait (an edge-triggered one among them) may have seen data since.
struct ReadRun {
  bool emptied = false;
};

// One read (receive what the link offers within the timeout and unpack it); the caller holds the
// read mutex.  With a deadline, waits are bounded by what is left of it.  Given the run of the
// call's reads, a read after one that left the link empty waits for data before it receives
// (when it may wait at all), rather than making a receive that would find nothing.
bool conn_read(T_IPC_CONN conn, T_REAL8 timeout, ReadRun *run = nullptr);

// Waits until the connection can be read or written within the timeout, enforcing the read and
// write timeouts (keep-alive on a silent peer, error 514 on a dead one); the caller holds the
// mutex of the direction.
bool conn_check(T_IPC_CONN conn, T_IO_CHECK_MODE mode, T_REAL8 timeout);

// Removes and returns the first queued message accepted by func, reading until one arrives or
// the time is used up (error 9); every wait counts against the one timeout.  The caller holds
// the read mutex.
T_IPC_MSG conn_search(T_IPC_CONN conn, T_REAL8 timeout, T_BOOL (*func)(T_IPC_CONN, T_IPC_MSG, T_PTR), T_PTR arg);

// A search predicate: whether the message's type number is *type_num (a T_INT4).
T_BOOL conn_msg_type_is(T_IPC_CONN conn, T_IPC_MSG msg, T_PTR type_num);

// Removes and returns the head of the queue, reading while it is empty; every read waits only
// for what is left of the timeout.  The caller holds the read mutex.
T_IPC_MSG conn_msg_next(T_IPC_CONN conn, T_REAL8 timeout);

// TipcConnMsgNextRpc with `between(conn, arg)` run once the call is flushed and before the reply
// is read: work that overlaps the peer's handling of the call (it may send on the connection;
// what it sends goes out behind the call).  NULL `between`: the plain call.
T_IPC_MSG conn_msg_next_rpc(T_IPC_CONN conn, T_IPC_MSG call, T_REAL8 timeout, void (*between)(T_IPC_CONN, void *),
                            void *arg);

// Unpacks what the read buffer holds once a type-3 answer has been processed (the reader
// stopped behind it); a bad frame runs the error callbacks.  The caller holds the read mutex.
bool conn_unpack_held(T_IPC_CONN conn);

// A message built from a received frame: the read callbacks, then the queue by priority.
void conn_msg_received(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 frame_size);
// Puts a message into the queue (position -1 by priority); the caller holds the read mutex.
void conn_queue_insert(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 position);

}  // namespace qs::ipc
