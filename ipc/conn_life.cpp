// Connections: thread support, locks, creation, destruction and the simple accessors.
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "conn_record.h"
#include "crypt/crypt_internal.h"

namespace {

using qs::ipc::ConnLock;
using qs::ipc::MutexHold;

// The starting auto-flush size; TipcConnSetAutoFlushSize replaces it per connection, down to -1,
// which also turns off the flush before a read.
constexpr T_INT4 kAutoFlushSize = 8192;
constexpr T_REAL8 kDefaultReadSize = 8192.0;
// Each buffer holds twice the read size; beyond this a read size would overflow its count.
constexpr T_INT4 kMaxReadSize = 1 << 28;

// The read size of new connections: option _conn_read_size_init truncated to an integer.  A
// value below 1 would make every receive ask for nothing, so it stands for the default.
T_INT4 initial_read_size() {
  T_REAL8 size = kDefaultReadSize;
  // A missing or unreadable option is normal here, so the failed lookup must not change the
  // caller's error state.
  qs::ErrStateGuard keep;
  if (qs::option_num("_conn_read_size_init", kDefaultReadSize, &size) != qs::OptionRead::kValue) size = kDefaultReadSize;
  // Written as a negated comparison so that a NaN, for which every ordered comparison is false,
  // also falls back to the default. An option of 0.5 gives 8192, and 4096.7 ends as 4096.
  if (!(size >= 1.0)) size = kDefaultReadSize;
  // The clamp has to come before the cast: converting a double that does not fit the integer type
  // is undefined behaviour.
  if (size > kMaxReadSize) size = kMaxReadSize;
  return static_cast<T_INT4>(size);
}

// The data comes from the heap, so static_flag is 0; that is what lets buf_free and
// conn_buffers_release free it.
void buf_init(T_IPC_BUF_STRUCT *buf, T_INT4 bytes, const char *desc) {
  buf->data = T_MALLOC(bytes, desc);
  buf->current = 0;
  buf->size = 0;
  buf->max = bytes;
  buf->static_flag = 0;
}

// A buffer marked static is only let go of, since its memory is not the connection's to free. The
// fields end up null and zero, so a second call does nothing.
void buf_free(T_IPC_BUF_STRUCT *buf, const char *desc) {
  if (!buf->static_flag && buf->data != nullptr) T_FREE(buf->data, desc);
  buf->data = nullptr;
  buf->current = buf->size = buf->max = 0;
}

void free_str(T_STR *s, const char *desc) {
  if (*s != nullptr) T_FREE(*s, desc);
  *s = nullptr;
}

// The old string is freed here, so a pointer that a getter handed out earlier is dead once the
// value has been replaced.
void replace_str(T_STR *s, const char *value, const char *desc) {
  free_str(s, desc);
  *s = TutStrDup(value);
}

// The message type of the connection-encryption keys, registered by the first connection when
// nobody registered it before.
T_IPC_MT conn_crypt_mt() {
  T_IPC_MT mt = TipcMtLookupByNum(3);
  if (mt != nullptr) return mt;
  {
    // Losing the registration race makes the create call fail although the type then exists; the
    // guard hides that error, and the second lookup below finds the winner's type.
    qs::ErrStateGuard keep;
    mt = TipcMtCreate("ovm_conn_crypt", 3, "int4");
  }
  // Another thread may have won the race to register it.
  return mt != nullptr ? mt : TipcMtLookupByNum(3);
}

// The right side runs only for a null connection: it sets the error number and yields false, so
// callers just return T_FALSE.
bool conn_ok(T_IPC_CONN conn) { return conn != nullptr || qs::fail(T_ERR_NULL_PTR, false); }
bool args_ok(T_IPC_CONN conn, const void *p) {
  return (conn != nullptr && p != nullptr) || qs::fail(T_ERR_NULL_PTR, false);
}

// The one mapping from a timeout kind to its field, shared by the getter and the setter. It only
// computes an address, so it needs no lock; the callers read or write through it under theirs. An
// unknown kind gives null, which they report as T_ERR_VAL_INVALID.
T_REAL8 *timeout_field(T_IPC_CONN conn, T_IPC_TIMEOUT kind) {
  switch (kind) {
    case T_IPC_TIMEOUT_READ:
      return &conn->read_timeout;
    case T_IPC_TIMEOUT_WRITE:
      return &conn->write_timeout;
    case T_IPC_TIMEOUT_KEEP_ALIVE:
      return &conn->keep_alive_timeout;
    case T_IPC_TIMEOUT_DELIVERY:
      return &conn->delivery_timeout;
  }
  return nullptr;
}

// The link's descriptor cell for the socket accessors: error 15 without a link, or for a link
// whose driver gives no descriptor to wait on (multiplex modes other than 0 and 6).
T_INT4 *link_descriptor_cell(T_IPC_CONN conn) {
  T_IPC_LINK link = conn->link;
  if (link == nullptr || (link->driver->multiplex_mode != 0 && link->driver->multiplex_mode != 6) ||
      link->device == nullptr) {
    return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<T_INT4 *>(nullptr));
  }
  // The start of the driver's device record is taken as the descriptor itself, which is why the
  // driver's mode is checked before this cast.
  return static_cast<T_INT4 *>(link->device);
}

// The value is passed by reference on purpose: it is read after the lock is taken. Passed by
// value, it would be copied before the lock, and a concurrent setter could slip in between.
template <typename T>
T_BOOL get_locked(T_IPC_CONN conn, T *out, const T &value) {
  ConnLock lock(conn);
  *out = value;
  return T_TRUE;
}

// A getter of a field written once, before the connection is shared: no lock.
template <typename T>
T_BOOL get_field(T_IPC_CONN conn, T *out, T T_IPC_CONN_STRUCT::*field) {
  // For a string field the caller receives the connection's own pointer, not a copy; it must not
  // free it, and it dies with the connection.
  if (!args_ok(conn, out)) return T_FALSE;
  *out = conn->*field;
  return T_TRUE;
}

}  // namespace

namespace qs::ipc {

// Gives back the memory of idle buffers. One that still holds unread or unsent bytes is kept, as
// is a static one. A released buffer has null data and a max of 0, so it needs new memory before
// bytes are put into it again. No lock is taken here.
void conn_buffers_release(T_IPC_CONN conn) {
  for (T_IPC_BUF_STRUCT *buf : {&conn->read_buf, &conn->write_buf}) {
    if (buf->size == 0 && buf->data != nullptr && !buf->static_flag) {
      T_FREE(buf->data, "connection buffer");
      buf->data = nullptr;
      buf->current = buf->max = 0;
    }
  }
}

}  // namespace qs::ipc

extern "C" {

// ---- thread support and locks ----------------------------------------------------------------

T_BOOL TipcConnInitThreadSafe(void) {
  for (T_INT4 n : {T_CB_TYPE_CONN_READ, T_CB_TYPE_CONN_WRITE, T_CB_TYPE_CONN_PROCESS, T_CB_TYPE_CONN_QUEUE}) {
    if (qs::ipc::conn_cb_type(n) == nullptr) return T_FALSE;
  }
  return T_TRUE;
}

// The order is read mutex first, then write mutex, and other code that needs both must follow it
// or two threads can deadlock. TipcConnKeepAlive does so: it holds the read mutex when its
// one-shot form takes the write mutex. On failure neither mutex stays held.
T_BOOL TipcConnLock(T_IPC_CONN conn) {
  if (!conn_ok(conn)) return T_FALSE;
  if (conn->read_mutex != T_INVALID_MUTEX && !TutMutexLock(conn->read_mutex, -1.0)) return T_FALSE;
  if (conn->write_mutex != T_INVALID_MUTEX && !TutMutexLock(conn->write_mutex, -1.0)) {
    // Releasing the read mutex must not replace the error of the failed write lock, which is the
    // one the caller should see.
    qs::ErrStateGuard keep;
    if (conn->read_mutex != T_INVALID_MUTEX) TutMutexUnlock(conn->read_mutex);
    return T_FALSE;
  }
  return T_TRUE;
}

// Releases in the reverse order of TipcConnLock. A failure on the write mutex does not stop the
// release of the read mutex; it only makes the result T_FALSE.
T_BOOL TipcConnUnlock(T_IPC_CONN conn) {
  if (!conn_ok(conn)) return T_FALSE;
  T_BOOL ok = T_TRUE;
  if (conn->write_mutex != T_INVALID_MUTEX && !TutMutexUnlock(conn->write_mutex)) ok = T_FALSE;
  if (conn->read_mutex != T_INVALID_MUTEX && !TutMutexUnlock(conn->read_mutex)) ok = T_FALSE;
  return ok;
}

// ---- creation and destruction ----------------------------------------------------------------

T_IPC_CONN TipcConnCreate(void) {
  // A write to a peer that has gone fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  qs::ipc::conn_services_install();
  auto conn = static_cast<T_IPC_CONN>(T_CALLOC(sizeof(T_IPC_CONN_STRUCT), "connection"));
  if (qs::ipc::threads_on()) {
    // Both mutexes start out held by this thread, and the TipcConnUnlock at the end of creation
    // lets go of them. A holder must be able to lock them again: a read check runs with the read
    // mutex held and calls TipcConnKeepAlive, which takes it once more.
    conn->read_mutex = TutMutexCreate(T_TRUE);
    conn->write_mutex = TutMutexCreate(T_TRUE);
    conn->process_lock = TutRwMutexCreate(T_FALSE, 2);
  }
  conn->name = TutStrDup("<NO NAME>");
  conn->link = nullptr;
  conn->auto_flush_size = kAutoFlushSize;
  conn->keep_alive_block_mode = T_TRUE;
  conn->read_size = initial_read_size();
  // With the default read size of 8192 each buffer gets 16384 bytes. At the upper limit of
  // 268435456 it would be 536870912, which still fits a T_INT4.
  buf_init(&conn->read_buf, 2 * conn->read_size, "connection read buffer");
  buf_init(&conn->write_buf, 2 * conn->read_size, "connection write buffer");
  conn->peer_protocol_version = T_IPC_PROTOCOL_VERSION;
  // The value -1 stands for "not known yet": the format getters return it until the handshake has
  // filled the fields in.
  conn->peer_int_format = -1;
  conn->peer_real_format = -1;
  conn->peer_char_format = -1;
  conn->unique_subject = TutStrDup("<NO UNIQUE_SUBJECT>");
  conn->node = TutStrDup("<NO NODE>");
  conn->user = TutStrDup("<NO USER>");
  conn->pid = -1;
  conn->arch = TutStrDup("<NO ARCH>");
  conn->peer_os_uid = -1;
  conn->peer_os_pid = -1;
  // The setter can be used this early because the record is zeroed: there is no old name to free,
  // and with neither spool nor table open its in-use check passes.
  TipcConnSetGmdBaseName(conn, "<NO GMD>");
  conn->auto_gmd = T_TRUE;
  TutDqOpen(&conn->ack_list);
  {
    // Creation goes on even when one of these callbacks cannot be set up, so such a failure must
    // not show in the caller's error state.
    qs::ErrStateGuard keep;
    // This callback is what answers a peer's keep_alive_call; without it the peer's blocking
    // keep-alive would run into its timeout and report this side as dead.
    TipcConnProcessCbCreate(conn, TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL), TipcCbConnProcessKeepAliveCall, nullptr);
    TipcConnProcessCbCreate(conn, TipcMtLookupByNum(T_MT_GMD_FAILURE), TipcCbConnProcessGmdFailure, nullptr);
    TipcConnProcessCbCreate(conn, conn_crypt_mt(), TovConnMsgEncodeCb, nullptr);
  }
  conn->in_subject_by_num = TutHashCreateInt(4);
  conn->out_subject_by_name = TutHashCreateStri(4);
  conn->out_subject_by_num = TutHashCreateInt(4);
  conn->out_subject_last = 0;
  if (conn->read_mutex != T_INVALID_MUTEX) TipcConnUnlock(conn);
  return conn;
}

T_BOOL TipcConnDestroy(T_IPC_CONN conn) {
  if (!conn_ok(conn)) return T_FALSE;
  if (conn->read_mutex != T_INVALID_MUTEX) {
    // Wait until nobody reads, writes or runs process callbacks on it any more; the mutexes are
    // destroyed while held.
    TipcConnLock(conn);
    // Used as a barrier: the write side is granted once the readers have left, and it can be
    // released at once because its purpose was the wait, not the exclusion.
    TutRwMutexWriteLock(conn->process_lock);
    TutRwMutexUnlock(conn->process_lock);
  }
  // Its write owner's thread lets go of it before anything of it goes.
  qs::ipc::conn_write_reclaim(conn);
  free_str(&conn->name, "connection name");
  if (conn->link != nullptr) {
    // Trouble while closing the link does not reach the caller's error state, as the destruction
    // carries on and reports success.
    qs::ErrStateGuard keep;
    TipcLinkSetBlockMode(conn->link, T_TRUE);
    TipcLinkDestroy(conn->link);
    conn->link = nullptr;
  }
  qs::ipc::held_frame_count(conn, true);
  buf_free(&conn->read_buf, "connection read buffer");
  buf_free(&conn->write_buf, "connection write buffer");
  free_str(&conn->unique_subject, "connection unique subject");
  free_str(&conn->node, "connection node");
  free_str(&conn->user, "connection user");
  free_str(&conn->arch, "connection arch");
  free_str(&conn->gmd_base_name, "connection gmd base name");
  free_str(&conn->peer_os_addr, "connection peer address");
  qs::ipc::conn_gmd_destroy(conn);
  // Received guaranteed messages lose their pending acknowledgement: destroying them later sends
  // nothing.
  while (auto ack = static_cast<T_IPC_CONN_ACK>(TutDqPop(conn->ack_list))) {
    if (ack->sender != nullptr) T_FREE(ack->sender, "ack sender");
    if (ack->msg != nullptr) ack->msg->conn_ack = nullptr;
    T_FREE(ack, "conn ack");
  }
  TutDqClose(&conn->ack_list);
  // The queue is cleared after the loop above has cut the messages' links to their
  // acknowledgements, so messages destroyed here are already detached.
  qs::ipc::conn_queue_clear(conn);
  qs::ipc::conn_queue_spares_free(conn);
  qs::ipc::conn_cbs_destroy(conn);
  qs::ipc::crypt::conn_crypt_destroy(conn);
  qs::ipc::login_key_forget(conn);
  if (conn->msg_traffic != nullptr) T_FREE(conn->msg_traffic, "connection traffic");
  // The outgoing tables share one copy of each name, owned through the name table's keys.
  TutHashDestroy(conn->out_subject_by_num, nullptr, nullptr);
  TutHashDestroyFreeKey(conn->out_subject_by_name);
  TutHashDestroyFreeValue(conn->in_subject_by_num);
  if (conn->read_mutex != T_INVALID_MUTEX) TutMutexDestroy(conn->read_mutex);
  if (conn->write_mutex != T_INVALID_MUTEX) TutMutexDestroy(conn->write_mutex);
  if (conn->process_lock != nullptr) TutRwMutexDestroy(conn->process_lock);
  T_FREE(conn, "connection");
  return T_TRUE;
}

// ---- accessors ---------------------------------------------------------------------------------

T_BOOL TipcConnGetName(T_IPC_CONN conn, T_STR *name_return) {
  if (!args_ok(conn, name_return)) return T_FALSE;
  // The result is the connection's own string: the next TipcConnSetName or TipcConnDestroy frees
  // it, so a caller that keeps the name longer must copy it.
  return get_locked(conn, name_return, conn->name);
}

T_BOOL TipcConnSetName(T_IPC_CONN conn, T_CONST_STR name) {
  if (!args_ok(conn, name)) return T_FALSE;
  ConnLock lock(conn);
  replace_str(&conn->name, name, "connection name");
  return T_TRUE;
}

// Success does not mean there is a link: a connection that was given none returns T_TRUE with a
// null link.
T_BOOL TipcConnGetLink(T_IPC_CONN conn, T_IPC_LINK *link_return) { return get_field(conn, link_return, &T_IPC_CONN_STRUCT::link); }

// The connection takes the link over, and TipcConnDestroy destroys it. A link set before is
// replaced without being destroyed. No lock is taken, so this belongs before the connection is
// shared.
T_BOOL TipcConnSetLink(T_IPC_CONN conn, T_IPC_LINK link) {
  if (!args_ok(conn, link)) return T_FALSE;
  conn->link = link;
  return T_TRUE;
}

T_BOOL TipcConnGetSocket(T_IPC_CONN conn, T_INT4 *socket_return) {
  if (!args_ok(conn, socket_return)) return T_FALSE;
  // The cell serves only as a test here, giving error 15 for unsuitable links; the number itself
  // is asked of the link.
  if (link_descriptor_cell(conn) == nullptr) return T_FALSE;
  return TipcLinkGetMultiplexSource(conn->link, socket_return);
}

// Overwrites the descriptor inside the link's device; the descriptor that was there is not closed.
T_BOOL TipcConnSetSocket(T_IPC_CONN conn, T_INT4 socket) {
  if (!conn_ok(conn)) return T_FALSE;
  T_INT4 *cell = link_descriptor_cell(conn);
  if (cell == nullptr) return T_FALSE;
  *cell = socket;
  return T_TRUE;
}

T_BOOL TipcConnGetXtSource(T_IPC_CONN conn, T_INT4 *source_return) { return TipcConnGetSocket(conn, source_return); }

T_BOOL TipcConnGetNumQueued(T_IPC_CONN conn, T_INT4 *num_return) {
  if (!args_ok(conn, num_return)) return T_FALSE;
  // The queue belongs to the read side, so the read mutex is enough and a long write does not hold
  // up this call.
  MutexHold lock(qs::ipc::read_mutex(conn));
  *num_return = conn->num_queued;
  return T_TRUE;
}

T_BOOL TipcConnGetReadSize(T_IPC_CONN conn, T_INT4 *size_return) {
  if (!args_ok(conn, size_return)) return T_FALSE;
  return get_locked(conn, size_return, conn->read_size);
}

T_BOOL TipcConnSetReadSize(T_IPC_CONN conn, T_INT4 size) {
  if (!conn_ok(conn)) return T_FALSE;
  if (size <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (size > kMaxReadSize) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  ConnLock lock(conn);
  // Only the number changes: the buffers allocated at creation are not resized here.
  conn->read_size = size;
  return T_TRUE;
}

T_BOOL TipcConnGetBlockMode(T_IPC_CONN conn, T_BOOL *mode_return) {
  if (!args_ok(conn, mode_return)) return T_FALSE;
  ConnLock lock(conn);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  return TipcLinkGetBlockMode(conn->link, mode_return);
}

T_BOOL TipcConnSetBlockMode(T_IPC_CONN conn, T_BOOL mode) {
  if (!conn_ok(conn)) return T_FALSE;
  // T_BOOL can carry other values than the two constants, and they are refused rather than taken
  // as true.
  if (mode != T_TRUE && mode != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  ConnLock lock(conn);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  return TipcLinkSetBlockMode(conn->link, mode);
}

T_BOOL TipcConnGetTimeout(T_IPC_CONN conn, T_IPC_TIMEOUT kind, T_REAL8 *timeout_return) {
  if (!args_ok(conn, timeout_return)) return T_FALSE;
  T_REAL8 *field = timeout_field(conn, kind);
  if (field == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return get_locked(conn, timeout_return, *field);
}

T_BOOL TipcConnSetTimeout(T_IPC_CONN conn, T_IPC_TIMEOUT kind, T_REAL8 timeout) {
  if (!conn_ok(conn)) return T_FALSE;
  T_REAL8 *field = timeout_field(conn, kind);
  if (field == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The negated form refuses a NaN along with the negative values.
  if (!(timeout >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  ConnLock lock(conn);
  *field = timeout;
  return T_TRUE;
}

T_BOOL TipcConnGetKeepAliveBlockMode(T_IPC_CONN conn, T_BOOL *mode_return) {
  if (!args_ok(conn, mode_return)) return T_FALSE;
  return get_locked(conn, mode_return, conn->keep_alive_block_mode);
}

// With T_TRUE a keep-alive waits for the peer's answer before it returns; with T_FALSE it sends
// the call and returns, and a process callback handles the answer when it arrives.
T_BOOL TipcConnSetKeepAliveBlockMode(T_IPC_CONN conn, T_BOOL mode) {
  if (!conn_ok(conn)) return T_FALSE;
  if (mode != T_TRUE && mode != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  ConnLock lock(conn);
  conn->keep_alive_block_mode = mode;
  return T_TRUE;
}

T_BOOL TipcConnGetAutoFlushSize(T_IPC_CONN conn, T_INT4 *size_return) {
  if (!args_ok(conn, size_return)) return T_FALSE;
  return get_locked(conn, size_return, conn->auto_flush_size);
}

T_BOOL TipcConnSetAutoFlushSize(T_IPC_CONN conn, T_INT4 size) {
  if (!conn_ok(conn)) return T_FALSE;
  // The smallest value accepted is -1, which has a meaning of its own; 0 is an ordinary size.
  if (size < -1) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  ConnLock lock(conn);
  conn->auto_flush_size = size;
  return T_TRUE;
}

T_BOOL TipcConnGetGmdBaseName(T_IPC_CONN conn, T_STR *name_return) {
  if (!args_ok(conn, name_return)) return T_FALSE;
  return get_locked(conn, name_return, conn->gmd_base_name);
}

T_BOOL TipcConnSetGmdBaseName(T_IPC_CONN conn, T_CONST_STR name) {
  if (!args_ok(conn, name)) return T_FALSE;
  ConnLock lock(conn);
  // The files of the spool and the table are named after it while they are open.
  if (conn->spool != nullptr || conn->hsn != nullptr) return qs::fail(T_ERR_IN_USE, T_FALSE);
  replace_str(&conn->gmd_base_name, name, "connection gmd base name");
  return T_TRUE;
}

T_BOOL TipcConnGetGmdMaxSize(T_IPC_CONN conn, T_INT4 *size_return) {
  if (!args_ok(conn, size_return)) return T_FALSE;
  ConnLock lock(conn);
  return qs::ipc::conn_gmd_max_size(conn, size_return) ? T_TRUE : T_FALSE;
}

T_BOOL TipcConnSetGmdMaxSize(T_IPC_CONN conn, T_INT4 size) {
  if (!conn_ok(conn)) return T_FALSE;
  ConnLock lock(conn);
  return qs::ipc::conn_gmd_set_max_size(conn, size) ? T_TRUE : T_FALSE;
}

T_BOOL TipcConnGetGmdNumPending(T_IPC_CONN conn, T_INT4 *num_return) {
  if (!args_ok(conn, num_return)) return T_FALSE;
  ConnLock lock(conn);
  *num_return = qs::ipc::conn_gmd_num_pending(conn);
  return T_TRUE;
}

// The backlog is counted in 64 bits and capped to fit the result: 3000000000 waiting bytes are
// reported as 2147483647. This function takes no connection lock itself.
T_BOOL TipcConnGetWriteSize(T_IPC_CONN conn, T_INT4 *size_return) {
  if (!args_ok(conn, size_return)) return T_FALSE;
  // What a write owner holds unwritten waits as well.
  *size_return = static_cast<T_INT4>(std::min<int64_t>(qs::ipc::conn_write_backlog(conn), INT32_MAX));
  return T_TRUE;
}

// The peer's formats and identity are written once, by the handshake, before the connection is
// shared: no lock.
T_BOOL TipcConnGetIntFormat(T_IPC_CONN conn, T_INT4 *format_return) { return get_field(conn, format_return, &T_IPC_CONN_STRUCT::peer_int_format); }

T_BOOL TipcConnGetRealFormat(T_IPC_CONN conn, T_INT4 *format_return) { return get_field(conn, format_return, &T_IPC_CONN_STRUCT::peer_real_format); }

T_BOOL TipcConnGetCharFormat(T_IPC_CONN conn, T_INT2 *format_return) { return get_field(conn, format_return, &T_IPC_CONN_STRUCT::peer_char_format); }

T_BOOL TipcConnGetUniqueSubject(T_IPC_CONN conn, T_STR *subject_return) { return get_field(conn, subject_return, &T_IPC_CONN_STRUCT::unique_subject); }

T_BOOL TipcConnGetNode(T_IPC_CONN conn, T_STR *node_return) { return get_field(conn, node_return, &T_IPC_CONN_STRUCT::node); }

T_BOOL TipcConnGetUser(T_IPC_CONN conn, T_STR *user_return) { return get_field(conn, user_return, &T_IPC_CONN_STRUCT::user); }

T_BOOL TipcConnGetPid(T_IPC_CONN conn, T_INT4 *pid_return) { return get_field(conn, pid_return, &T_IPC_CONN_STRUCT::pid); }

T_BOOL TipcConnGetArch(T_IPC_CONN conn, T_STR *arch_return) { return get_field(conn, arch_return, &T_IPC_CONN_STRUCT::arch); }

// All pointers are checked before anything is stored, so a failed call leaves the outputs
// untouched. Until the credentials are known the results are -1, -1 and a null address. The
// address remains the connection's string and is freed with it.
T_BOOL TipcConnGetPeerCredentials(T_IPC_CONN conn, T_INT4 *uid_return, T_INT4 *pid_return, T_STR *addr_return) {
  if (conn == nullptr || uid_return == nullptr || pid_return == nullptr || addr_return == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  *uid_return = conn->peer_os_uid;
  *pid_return = conn->peer_os_pid;
  *addr_return = conn->peer_os_addr;
  return T_TRUE;
}

}  // extern "C"
