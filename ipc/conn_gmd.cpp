// Guaranteed delivery as a connection runs it.  Sending: a guaranteed message is stored in the
// connection's spool, which numbers it, before it is packed; it stays there until the peer's
// gmd_ack for its number arrives, is resent after a reconnection, and is reported through a
// locally built gmd_failure when its delivery timeout passes.  Receiving: a guaranteed message
// gets a pending acknowledgement, which its destruction sends; copies of a message not yet
// acknowledged are dropped, and resent copies that were acknowledged already are acknowledged
// again without being delivered (the highest-sequence-number table tells them).
//
// The files are opened on first use.  Only when the process can have no guaranteed-delivery
// directory (it has not named itself, or the directory cannot be made or is not safe) do the
// connection's spool and table live in memory instead; files that exist are recovered or the
// call fails, never silently replaced by memory.
#include <algorithm>
#include <string>
#include <vector>

#include "conn_io.h"
#include "crypt/crypt_internal.h"
#include "gmd/gmd_internal.h"

namespace {

using qs::ipc::MutexHold;

bool guaranteed(T_IPC_MSG msg) { return msg->delivery_mode != T_IPC_DELIVERY_BEST_EFFORT; }

// The warnings of a connection whose directory cannot be had, before it switches to memory.
void report_memory_fallback(T_IPC_CONN conn) {
  const T_INT4 err = TutErrNumGet();
  TutPerror("TipcSpoolCreate");
  TutWarning("Could not create GMD file(s) with base name <%s>\nfor connection <%s>", conn->gmd_base_name, conn->name);
  if (err != T_ERR_C && err != T_ERR_VAL_REQUIRED) TutDebug(": error = <%s>", TutErrNumToStr(err));
  TutDebug(".\n");
  if (err == T_ERR_VAL_REQUIRED) {
    char dflt[T_STRING_SIZE];
    std::string value;
    qs::option_str("unique_subject", TutOptionGetUniqueSubjectDefault(dflt, static_cast<T_INT4>(getpid())), &value);
    TutDebug("The option Unique_Subject must be set to a value other\nthan the default (%s).\n", value.c_str());
  }
  TutWarning("Switching to memory-only GMD.\n");
}

// Opens the spool and the table of the connection (both mutexes held).
bool open_gmd(T_IPC_CONN conn) {
  const char *base = conn->gmd_base_name;
  if (!qs::ipc::gmd::memory_name(base)) {
    qs::ipc::gmd::Dir dir;
    if (!dir.open(true)) {
      report_memory_fallback(conn);
      base = "_memory";
    }
  }
  conn->spool = TipcSpoolCreate(base);
  if (conn->spool != nullptr) {
    conn->hsn = TipcHsnCreate(base);
    if (conn->hsn != nullptr) return true;
    qs::ErrStateGuard keep;
    TipcSpoolDestroy(conn->spool);
    conn->spool = nullptr;
  }
  const T_INT4 err = TutErrNumGet();
  TutWarning("Could not create GMD file(s) with base name <%s>\nfor connection <%s>: error = <%s>.\n",
             conn->gmd_base_name, conn->name, TutErrNumToStr(err));
  return qs::fail(err, false);
}

// The first field of a gmd_ack when it is its only one, an int4.
bool ack_number(T_IPC_MSG msg, T_INT4 *seq) {
  qs::ErrStateGuard keep;
  TipcMsgSetCurrent(msg, 0);
  return msg->num_fields == 1 && TipcMsgNextInt4(msg, seq);
}

void ack_arrived(T_IPC_CONN conn, T_IPC_MSG msg) {
  MutexHold hold(qs::ipc::write_mutex(conn));
  T_INT4 seq = 0;
  if (!ack_number(msg, &seq)) {
    TutWarning("Could not parse GMD_ACK msg.\n");
    TipcMsgPrint(msg, TutOut);
    return;
  }
  // An unknown number (acknowledged twice, or never spooled here) changes nothing.  The map
  // writes of the deletes of one read go out together when the read is unpacked
  // (conn_gmd_flush).
  qs::ErrStateGuard keep;
  if (conn->spool != nullptr) qs::ipc::gmd::spool_delete_gathered(conn->spool, seq);
}

// Whether conn_acks holds a record of this sequence number and sender.
bool pending_copy(T_IPC_CONN conn, T_IPC_MSG msg) {
  for (auto ack = static_cast<T_IPC_CONN_ACK>(TutDqFirst(conn->ack_list));
       ack != nullptr && ack != reinterpret_cast<T_IPC_CONN_ACK>(conn->ack_list); ack = ack->next) {
    if (ack->seq_num != msg->seq_num) continue;
    if (ack->sender == nullptr && msg->sender == nullptr) return true;
    if (ack->sender != nullptr && msg->sender != nullptr && TutStrCmpi(ack->sender, msg->sender) == 0) return true;
  }
  return false;
}

void destroy_unacknowledged(T_IPC_MSG msg) {
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
}

}  // namespace

namespace qs::ipc {

void conn_gmd_destroy(T_IPC_CONN conn) {
  if (conn->spool != nullptr) TipcSpoolDestroy(conn->spool);
  if (conn->hsn != nullptr) TipcHsnDestroy(conn->hsn);
  conn->spool = nullptr;
  conn->hsn = nullptr;
}

bool conn_gmd_max_size(T_IPC_CONN conn, T_INT4 *size) {
  MutexHold hold(write_mutex(conn));
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  return TipcSpoolGetMaxSize(conn->spool, size) == T_TRUE;
}

bool conn_gmd_set_max_size(T_IPC_CONN conn, T_INT4 size) {
  MutexHold hold(write_mutex(conn));
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  return TipcSpoolSetMaxSize(conn->spool, size) == T_TRUE;
}

void conn_gmd_flush(T_IPC_CONN conn) {
  MutexHold hold(write_mutex(conn));
  if (!gmd::spool_unwritten(conn->spool)) return;
  qs::ErrStateGuard keep;
  gmd::spool_flush(conn->spool);
}

T_INT4 conn_gmd_num_pending(T_IPC_CONN conn) {
  MutexHold hold(write_mutex(conn));
  T_INT4 n = 0;
  if (conn->spool != nullptr) TipcSpoolGetNumMsgs(conn->spool, &n);
  return n;
}

void conn_gmd_print(T_IPC_CONN conn, T_OUT_FUNC func) {
  if (conn->spool != nullptr) TipcSpoolPrint(conn->spool, func);
  if (conn->hsn != nullptr) TipcHsnPrint(conn->hsn, func);
}

bool conn_gmd_send_prepare(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (!guaranteed(msg) || !conn->auto_gmd) return true;
  {
    // The files are made under both mutexes; the write mutex alone tells whether they are.
    MutexHold hold(write_mutex(conn));
    if (conn->spool != nullptr) return true;
  }
  ConnLock lock(conn);
  return conn->spool != nullptr || TipcConnGmdFileCreate(conn);
}

bool conn_gmd_spool(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (!guaranteed(msg) || !conn->auto_gmd || msg->resend_mode) return true;
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, false);
  if (msg->delivery_timeout == T_IPC_DELIVERY_TIMEOUT_UNSET) msg->delivery_timeout = conn->delivery_timeout;
  return TipcSpoolMsgInsert(conn->spool, msg) == T_TRUE;
}

bool conn_gmd_received(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (msg->type == T_MT_GMD_FAILURE) {
    // Reports of failed deliveries are built by the sending connection itself; one that comes
    // over a link would make the default callback delete a spooled message.
    TutWarning("Dropped a gmd_failure message read from connection <%s>.\n", conn->name);
    destroy_unacknowledged(msg);
    return false;
  }
  if (!conn->auto_gmd) return true;
  if (msg->type == T_MT_GMD_ACK) {
    ack_arrived(conn, msg);
    destroy_unacknowledged(msg);
    return false;
  }
  if (!guaranteed(msg) || msg->seq_num == 0) return true;
  if (conn->hsn == nullptr) {
    ConnLock lock(conn);
    if (conn->hsn == nullptr && !TipcConnGmdFileCreate(conn)) {
      // Neither queued nor acknowledged: the sender keeps it and sends it again.
      destroy_unacknowledged(msg);
      return false;
    }
  }
  T_BOOL old = T_FALSE;
  {
    // conn_acks and the table are also changed by acknowledgements, which hold the write mutex
    // (on whatever thread destroys a message).
    MutexHold hold(write_mutex(conn));
    if (pending_copy(conn, msg)) {
      destroy_unacknowledged(msg);
      return false;
    }
    TipcMsgSetRecvConn(msg, conn);
    qs::ErrStateGuard keep;
    TipcHsnCheckResend(conn->hsn, msg, &old);
  }
  if (!old) return true;
  // Acknowledged before: destroying it acknowledges it again, so its sender stops resending.
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return false;
}

bool conn_gmd_resend_except(T_IPC_CONN conn, const std::vector<T_INT4> &skip) {
  ConnLock lock(conn);
  if (conn->spool == nullptr) {
    qs::ErrStateGuard keep;
    const bool files = TipcSpoolFileLookup(conn->gmd_base_name) == T_TRUE;
    if (!files) return true;
  }
  if (conn->spool == nullptr && !TipcConnGmdFileCreate(conn)) return false;
  T_IPC_MSG *msgs = nullptr;
  T_INT4 n = 0;
  if (!TipcSpoolMsgReadSort(conn->spool, &msgs, &n)) return false;
  const bool files = !conn->spool->memory_mode;
  bool ok = true;
  for (T_INT4 i = 0; i < n; ++i) {
    const bool left_out = std::find(skip.begin(), skip.end(), msgs[i]->seq_num) != skip.end();
    if (ok && !left_out && !TipcConnGmdMsgResend(conn, msgs[i])) ok = false;
    if (files) {
      qs::ErrStateGuard keep;
      TipcMsgDestroy(msgs[i]);
    }
  }
  T_FREE(msgs, "spool sort");
  return ok;
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcConnGmdFileCreate(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ipc::ConnLock lock(conn);
  if (conn->spool != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  return open_gmd(conn) ? T_TRUE : T_FALSE;
}

T_BOOL TipcConnGmdFileDelete(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ipc::ConnLock lock(conn);
  if (conn->spool != nullptr || conn->hsn != nullptr) return qs::fail(T_ERR_IN_USE, T_FALSE);
  if (!TipcHsnFileDelete(conn->gmd_base_name)) return T_FALSE;
  return TipcSpoolFileDelete(conn->gmd_base_name);
}

T_BOOL TipcConnGmdMsgResend(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (conn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (msg->seq_num == 0 || conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const int8_t before = msg->resend_mode;
  msg->resend_mode = 1;
  T_BOOL ok = TipcConnMsgSend(conn, msg);
  msg->resend_mode = before;
  return ok;
}

T_BOOL TipcConnGmdResend(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return qs::ipc::conn_gmd_resend_except(conn, {}) ? T_TRUE : T_FALSE;
}

T_BOOL TipcConnGmdMsgDelete(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (conn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  MutexHold hold(qs::ipc::write_mutex(conn));
  if (conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return TipcSpoolMsgDelete(conn->spool, msg->seq_num);
}

T_BOOL TipcConnGmdFailure(T_IPC_CONN conn, T_INT4 seq_num, T_CONST_STR failed_proc_name, T_INT4 err_num) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (failed_proc_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  MutexHold hold(qs::ipc::write_mutex(conn));
  if (err_num == 0 || conn->spool == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_IPC_MSG spooled = nullptr;
  T_REAL8 sent = 0.0;
  if (!TipcSpoolMsgRead(conn->spool, seq_num, &spooled, &sent)) return T_FALSE;
  const bool files = !conn->spool->memory_mode;
  T_IPC_MSG report = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_FAILURE));
  if (report != nullptr) {
    TipcMsgAppendMsg(report, spooled);
    TipcMsgAppendStr(report, failed_proc_name);
    TipcMsgAppendInt4(report, err_num);
    TipcMsgAppendReal8(report, sent);
  }
  // The spooled copy goes first: the callbacks may delete it from the spool.
  if (files) TipcMsgDestroy(spooled);
  if (report != nullptr) {
    TipcConnMsgProcess(conn, report);
    TipcMsgDestroy(report);
  }
  return T_TRUE;
}

T_BOOL TipcConnGmdCheck(T_IPC_CONN conn, T_REAL8 now) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (now < 0.0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (conn->spool == nullptr || conn->delivery_timeout == 0.0) return T_TRUE;
  MutexHold hold(qs::ipc::write_mutex(conn));
  T_IPC_SPOOL s = conn->spool;
  if (s == nullptr || s->num_msgs == 0) return T_TRUE;
  if (qs::ipc::threads_on()) now = TutGetWallTime();
  if (now < s->next_expiration) return T_TRUE;
  std::vector<T_INT4> expired;
  T_REAL8 next = 0.0;
  for (T_INT4 i = 1; i < s->entries[0].size; ++i) {
    const T_IPC_SPOOL_ENTRY_STRUCT &r = s->entries[i];
    if (r.seq_num == 0 || r.expiration_time <= 0.0) continue;
    if (r.expiration_time <= now) {
      expired.push_back(r.seq_num);
    } else if (next == 0.0 || r.expiration_time < next) {
      next = r.expiration_time;
    }
  }
  s->next_expiration = next;
  for (T_INT4 seq : expired) {
    qs::ErrStateGuard keep;
    TipcConnGmdFailure(conn, seq, "N/A", T_ERR_GMD_SENDER_TIMEOUT);
  }
  // A message a callback kept in the spool is reported again at the next check.
  if (conn->spool != nullptr) {
    for (T_INT4 i = 1; i < conn->spool->entries[0].size; ++i) {
      const T_IPC_SPOOL_ENTRY_STRUCT &r = conn->spool->entries[i];
      if (r.seq_num != 0 && r.expiration_time > 0.0 && r.expiration_time < conn->spool->next_expiration) {
        conn->spool->next_expiration = r.expiration_time;
      }
    }
  }
  return T_TRUE;
}

void TipcCbConnProcessGmdFailure(T_PTR conn, T_CB_DATA data, T_PTR arg) { TipcCbConnProcessGmdFailure2(conn, data, arg); }

void TipcCbConnProcessGmdFailure2(T_PTR object, T_CB_DATA data, T_PTR) {
  auto conn = static_cast<T_IPC_CONN>(object);
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_IPC_MSG failed = nullptr;
  T_STR name = nullptr;
  T_INT4 err = 0;
  T_REAL8 sent = 0.0;
  TipcMsgSetCurrent(msg, 0);
  if (msg->num_fields != 4 || !TipcMsgNextMsg(msg, &failed) || !TipcMsgNextStr(msg, &name) ||
      !TipcMsgNextInt4(msg, &err) || !TipcMsgNextReal8(msg, &sent)) {
    TutWarning("TipcCbConnProcessGmdFailure2: could not parse message.\n");
    TipcMsgPrint(msg, TutOut);
    return;
  }
  std::string err_name;
  switch (err) {
    case T_ERR_GMD_SENDER_TIMEOUT: err_name = "T_ERR_GMD_SENDER_TIMEOUT"; break;
    case T_ERR_GMD_RECEIVER_TIMEOUT: err_name = "T_ERR_GMD_RECEIVER_TIMEOUT"; break;
    case T_ERR_GMD_RECEIVER_EXIT: err_name = "T_ERR_GMD_RECEIVER_EXIT"; break;
    case T_ERR_GMD_NO_RECEIVERS: err_name = "T_ERR_GMD_NO_RECEIVERS"; break;
    default: err_name = std::to_string(err); break;
  }
  TutWarning("Guaranteed message delivery failed (error code\n%s) on the connection <%s>.\n", err_name.c_str(),
             conn->name);
  TutWarning("The message was originally sent at %s.\n", TutTimeNumToStr(sent));
  switch (err) {
    case T_ERR_GMD_SENDER_TIMEOUT:
      TutWarning("Did not receive acknowledgement within %s seconds for the\nfollowing guaranteed message:\n",
                 TutRealToStr(failed->delivery_timeout));
      break;
    case T_ERR_GMD_RECEIVER_TIMEOUT:
      TutWarning("The receiving QSclient process <%s> did not reconnect in\ntime for the following guaranteed message:\n",
                 name);
      break;
    case T_ERR_GMD_RECEIVER_EXIT:
      TutWarning(
          "The receiving QSclient process <%s> disconnected before\nacknowledging the following guaranteed message:\n",
          name);
      break;
    case T_ERR_GMD_NO_RECEIVERS:
      TutWarning("There were no receiving QSclient processes\nfor the following guaranteed message:\n");
      break;
    default: TutWarning("Failed process was <%s>.\n", name); break;
  }
  qs::ipc::crypt::msg_print_diag(failed, TutOut);
  TipcConnGmdMsgDelete(conn, failed);
}

}  // extern "C"
