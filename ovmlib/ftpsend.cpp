// The sending half of the file transfer: status tables, the transfer itself (begin, data and
// end phases), free-space queries and remote commands.
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "ovm_internal.h"

namespace {

// The open file being sent (one transfer at a time per process).
FILE *ov_ftp_fp = nullptr;

T_OVM_FTP_NODE entry_at(T_OVM_FTP_STATUS table, T_INT4 index) {
  if (table == nullptr || index < 0 || index >= T_GPA_COUNT(table)) return nullptr;
  return static_cast<T_OVM_FTP_NODE>(T_GPA_ITEM(table, index));
}

// Why the transfer to an entry failed, as its receiver said (the text after the three fields of
// a failure answer); kept for the entries of the transfer in progress.
std::map<T_OVM_FTP_NODE, std::string> g_causes;

// Reads version, status and node index of an acknowledgement; false when one is missing.
bool read_ack(T_IPC_MSG msg, T_STR *status, T_INT4 *index) {
  T_INT4 version = 0;
  qs::ErrStateGuard keep;
  return TipcMsgSetCurrent(msg, 0) && TipcMsgNextInt4(msg, &version) && TipcMsgNextStr(msg, status) &&
         TipcMsgNextInt4(msg, index) && *status != nullptr;
}

// The entry an acknowledgement names, when it comes from that entry's receiver (an answer from
// any other process changes nothing).  The cause of a failure answer is kept.
T_OVM_FTP_NODE acked_entry(T_IPC_MSG msg, T_PTR table, T_STR *status) {
  T_INT4 index = -1;
  if (!read_ack(msg, status, &index)) return nullptr;
  T_OVM_FTP_NODE e = entry_at(static_cast<T_OVM_FTP_STATUS>(table), index);
  if (e == nullptr || e->subject.str == nullptr || e->subject.str[0] == '\0') return nullptr;
  if (!qs::ovm::sender_is(msg, e->subject.str)) return nullptr;
  if (TutStrCmpi(*status, "SUCCESS") != 0 && g_causes.find(e) == g_causes.end()) {
    qs::ErrStateGuard keep;
    T_STR cause = nullptr;
    g_causes[e] = TipcMsgNextStr(msg, &cause) && cause != nullptr && cause[0] != '\0'
                      ? cause
                      : std::string("the receiver answered ") + *status;
  }
  return e;
}

std::string no_answer(T_REAL8 timeout) { return std::string("no answer within ") + TutRealToStr(timeout) + " seconds"; }

// One line per node the file did not reach, naming why.
void report_failures(T_OVM_FTP_STATUS table, const std::string &file, T_REAL8 timeout) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_OVM_FTP_NODE e = entry_at(table, i);
    if (e->success != 0) continue;
    std::string cause;
    if (auto it = g_causes.find(e); it != g_causes.end()) {
      cause = it->second;
    } else if (e->subject.str == nullptr || e->subject.str[0] == '\0') {
      cause = "no receiver found on the node";
    } else if (e->state == T_OVM_FTP_END_SENT) {
      cause = no_answer(timeout);
    } else {
      cause = "the transfer could not be sent";
    }
    TutWarning("File <%s> did not reach node %s: %s.\n", file.c_str(), e->node.str, cause.c_str());
  }
  g_causes.clear();
}

void cb_begin_ack(T_PTR, T_CB_DATA data, T_PTR table) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_STR status = nullptr;
  T_OVM_FTP_NODE e = acked_entry(msg, table, &status);
  if (e == nullptr || TutStrCmpi(status, "SUCCESS") != 0) return;
  e->state = e->state == T_OVM_FTP_BEGIN_SENT ? T_OVM_FTP_BEGIN_ACKED : T_OVM_FTP_FAILED;
}

void cb_end_ack(T_PTR, T_CB_DATA data, T_PTR table) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_STR status = nullptr;
  T_OVM_FTP_NODE e = acked_entry(msg, table, &status);
  if (e == nullptr) return;
  if (e->state != T_OVM_FTP_END_SENT) {
    e->state = T_OVM_FTP_FAILED;
  } else if (TutStrCmpi(status, "SUCCESS") != 0) {
    e->state = T_OVM_FTP_FAILED;
  } else {
    e->success = 1;
    e->state = T_OVM_FTP_DONE;
  }
}

// Whether an entry still waits for the acknowledgement of the phase.
bool any_in(T_OVM_FTP_STATUS table, T_INT4 state) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i)
    if (entry_at(table, i)->state == state) return true;
  return false;
}

// Reads and processes the session's messages one at a time, each wait at most `timeout`
// seconds, until no entry is left in `state` or a wait ends without a message.
void await_acks(T_OVM_FTP_STATUS table, T_INT4 state, T_REAL8 timeout) {
  while (any_in(table, state)) {
    T_IPC_MSG msg = TipcSrvMsgNext(timeout);
    if (msg == nullptr) return;
    TipcSrvMsgProcess(msg);
    TipcMsgDestroy(msg);
  }
}

// The guaranteed chunk whose acknowledgement the data phase waits for, and the type of the
// mark the read callback queues for it.
struct GmdWait {
  T_INT4 seq = 0;
  T_IPC_MT ack_mt = nullptr;
};
GmdWait g_wait;

// Read callback of gmd_ack: the server's acknowledgement of the waited-for chunk queues an empty
// ovm_qsftp_data_ack at the head of the session's queue.
void cb_gmd_ack_read(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_INT4 seq = 0;
  {
    qs::ErrStateGuard keep;
    T_STR sender = nullptr;
    if (!TipcMsgGetSender(msg, &sender) || sender == nullptr || std::strcmp(sender, "_server") != 0) return;
    if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextInt4(msg, &seq) || seq == 0 || seq != g_wait.seq) return;
  }
  T_IPC_MSG mark = TipcMsgCreate(g_wait.ack_mt);
  if (mark == nullptr) return;
  if (!TipcSrvMsgInsert(mark, 0)) TipcMsgDestroy(mark);
}

// The kit's gmd_failure callback during a transfer: the failed chunk leaves the spool.
void cb_gmd_failure(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_IPC_MSG failed = nullptr;
  qs::ErrStateGuard keep;
  if (TipcMsgSetCurrent(msg, 0) && TipcMsgNextMsg(msg, &failed) && failed != nullptr) TipcSrvGmdMsgDelete(failed);
}

// The standard gmd_failure callbacks of the session, taken off for the data phase and put back
// after it.
struct FailureSwap {
  T_IPC_MT mt = nullptr;
  bool had_conn = false, had_srv = false;
  T_CB own = nullptr;

  explicit FailureSwap(T_IPC_MT failure_mt) : mt(failure_mt) {
    if (mt == nullptr) return;
    qs::ErrStateGuard keep;
    if (T_CB cb = TipcSrvProcessCbLookup(mt, TipcCbConnProcessGmdFailure, nullptr); cb != nullptr) {
      had_conn = TutCbDestroy(cb) != T_FALSE;
    }
    if (T_CB cb = TipcSrvProcessCbLookup(mt, TipcCbSrvProcessGmdFailure, nullptr); cb != nullptr) {
      had_srv = TutCbDestroy(cb) != T_FALSE;
    }
    own = TipcSrvProcessCbCreate(mt, cb_gmd_failure, nullptr);
  }
  ~FailureSwap() {
    if (mt == nullptr) return;
    qs::ErrStateGuard keep;
    if (own != nullptr) TutCbDestroy(own);
    if (had_conn) TipcSrvProcessCbCreate(mt, TipcCbConnProcessGmdFailure, nullptr);
    if (had_srv) TipcSrvProcessCbCreate(mt, TipcCbSrvProcessGmdFailure, nullptr);
  }
};

// Waits until the session's connection can take more data, for at most 0.1 seconds, processing
// what arrives meanwhile (the server may wait for this process to read before it reads more).
void yield_until_writable() {
  T_INT4 fd = -1;
  {
    qs::ErrStateGuard keep;
    if (TipcSrvCheck(T_IO_CHECK_WRITE, 0.0)) return;
    if (!TipcSrvGetSocket(&fd) || fd < 0) {
      TipcSrvMainLoop(0.1);
      return;
    }
  }
  const double end = qs::monotonic_seconds() + 0.1;
  for (;;) {
    const double left = end - qs::monotonic_seconds();
    if (left <= 0.0) return;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(left * 1000.0) + 1);
    if (n < 0 && errno != EINTR) return;
    qs::ErrStateGuard keep;
    if (n > 0 && (p.revents & POLLIN) != 0) TipcSrvMainLoop(0.0);
    if (TipcSrvCheck(T_IO_CHECK_WRITE, 0.0)) return;
  }
}

// The data phase: the file in chunks on the data subject; returns the number of chunks sent.
T_INT4 send_data(T_OVM_FTP_STATUS table, const std::string &data_subject) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_OVM_FTP_NODE e = entry_at(table, i);
    if (e->state != T_OVM_FTP_BEGIN_ACKED) e->state = T_OVM_FTP_FAILED;
  }
  FailureSwap swap(TipcMtLookupByNum(T_MT_GMD_FAILURE));
  g_wait = {0, TipcMtLookupByNum(T_MT_OVM_QSFTP_DATA_ACK)};
  T_IPC_MT gmd_ack = TipcMtLookupByNum(T_MT_GMD_ACK);
  T_CB read_cb = gmd_ack != nullptr ? TipcSrvReadCbCreate(gmd_ack, cb_gmd_ack_read, nullptr) : nullptr;
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_OVM_QSFTP_DATA));
  // With no receiver left there is nobody to keep pace with: guaranteed chunks are not waited
  // for (a wait would only run out).
  bool pace = false;
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) pace = pace || entry_at(table, i)->state == T_OVM_FTP_BEGIN_ACKED;
  T_INT4 chunks = 0;
  if (msg != nullptr) {
    std::string buffer(T_OVM_FTP_CHUNK_SIZE, '\0');
    for (bool more = true; more;) {
      size_t n = std::fread(buffer.data(), 1, buffer.size(), ov_ftp_fp);
      // A short read is the end of the file (or an error, which ends it as well).
      more = n == buffer.size();
      yield_until_writable();
      TipcMsgSetNumFields(msg, 0);
      TipcMsgAppendInt4(msg, 1);
      TipcMsgAppendInt4(msg, chunks);
      TipcMsgAppendBinaryPtr(msg, buffer.data(), static_cast<T_INT4>(n), nullptr);
      TipcMsgSetDest(msg, data_subject.c_str());
      if (chunks % 100 == 0) {
        TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_ALL);
        if (TipcSrvMsgSend(msg, T_TRUE)) {
          TipcMsgGetSeqNum(msg, &g_wait.seq);
          TipcSrvFlush();
          if (pace && g_wait.ack_mt != nullptr)
            if (T_IPC_MSG ack = TipcSrvMsgSearchType(30.0, g_wait.ack_mt); ack != nullptr) TipcMsgDestroy(ack);
          qs::ErrStateGuard keep;
          TipcSrvGmdMsgDelete(msg);
        }
        g_wait.seq = 0;
        TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_BEST_EFFORT);
      } else {
        TipcSrvMsgSend(msg, T_TRUE);
      }
      ++chunks;
      TipcSrvMainLoop(0.0);
    }
    // The chunk field pointed into the buffer, which goes now.
    TipcMsgSetNumFields(msg, 0);
    TipcSrvFlush();
    TipcMsgDestroy(msg);
  }
  if (read_cb != nullptr) TutCbDestroy(read_cb);
  g_wait = {};
  return chunks;
}

// The first answer of the type from the subject within the timeout (the caller destroys it);
// answers from any other process are dropped.  NULL when none came.
T_IPC_MSG answer_from(T_IPC_MT ack_mt, const std::string &subject, T_REAL8 timeout) {
  const double end = qs::monotonic_seconds() + timeout;
  for (;;) {
    const double left = end - qs::monotonic_seconds();
    T_IPC_MSG answer = TipcSrvMsgSearchType(left > 0.0 ? left : 0.0, ack_mt);
    if (answer == nullptr) return nullptr;
    if (qs::ovm::sender_is(answer, subject.c_str())) return answer;
    TipcMsgDestroy(answer);
    if (left <= 0.0) return nullptr;
  }
}

bool resolve_subject(T_CONST_STR node, T_CONST_STR receiver_name, std::string *subject) {
  T_STR s = nullptr;
  if (!TovFtpGetFtpNodeSubject(node, receiver_name, &s)) return false;
  *subject = s;
  T_FREE(s, "ftp subject");
  return true;
}

}  // namespace

extern "C" {

T_OVM_FTP_STATUS TovFtpStatusCreate(void) { return TutPtrAryCreate(200); }

T_BOOL TovFtpStatusAddNode(T_OVM_FTP_STATUS table, T_CONST_STR node) {
  if (table == nullptr || node == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  auto e = static_cast<T_OVM_FTP_NODE>(T_CALLOC(sizeof(T_OVM_FTP_NODE_STRUCT), "ftp node"));
  e->success = 0;
  e->state = T_OVM_FTP_DONE;
  e->subject = TutSafeStringCreate();
  e->node = TutSafeStringCreate();
  TutSafeStringCopy(&e->node, node);
  if (!TutPtrAryAppend(table, e, nullptr)) {
    TutSafeStringDestroy(&e->subject);
    TutSafeStringDestroy(&e->node);
    T_FREE(e, "ftp node");
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TovFtpStatusRemoveNode(T_OVM_FTP_STATUS table) {
  if (table == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  while (T_GPA_COUNT(table) > 0) {
    T_PTR item = nullptr;
    if (!TutPtrAryRemoveItemAtIndex(table, T_GPA_COUNT(table) - 1, &item)) return T_FALSE;
    auto e = static_cast<T_OVM_FTP_NODE>(item);
    TutSafeStringDestroy(&e->subject);
    TutSafeStringDestroy(&e->node);
    T_FREE(e, "ftp node");
  }
  return T_TRUE;
}

T_BOOL TovFtpStatusDestroy(T_OVM_FTP_STATUS table) {
  if (table == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  TutPtrAryDestroy(table, nullptr, nullptr);
  return T_TRUE;
}

T_BOOL TovFtpGetNodeStatus(T_OVM_FTP_STATUS table, T_CONST_STR node, T_INT4 *success_return) {
  if (table == nullptr || node == nullptr || success_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_OVM_FTP_NODE e = entry_at(table, i);
    if (TutStrCmpi(e->node.str, node) == 0) {
      *success_return = e->success;
      return T_TRUE;
    }
  }
  return T_FALSE;
}

T_BOOL TovFtpGetFtpNodeSubject(T_CONST_STR node, T_CONST_STR receiver_name, T_STR *subject_return) {
  if (node == nullptr || receiver_name == nullptr || subject_return == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_STR mask = TovBuildResolveMask("qsftp", node, "", receiver_name);
  if (mask == nullptr) return T_FALSE;
  std::string name;
  const bool found = qs::ovm::first_resolved(mask, &name);
  T_FREE(mask, "mask");
  if (!found) return T_FALSE;
  *subject_return = TutStrDup(name.c_str());
  return T_TRUE;
}

T_BOOL TovFtpStatusSubjectRefresh(T_OVM_FTP_STATUS table, T_CONST_STR receiver_name) {
  if (table == nullptr || receiver_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_OVM_FTP_NODE e = entry_at(table, i);
    TutSafeStringCopy(&e->subject, "");
    std::string subject;
    if (resolve_subject(e->node.str, receiver_name, &subject)) TutSafeStringCopy(&e->subject, subject.c_str());
  }
  return T_TRUE;
}

T_BOOL TovFtpSend(T_CONST_STR path, T_OVM_FTP_STATUS table, T_REAL8 timeout, T_CONST_STR destination_directory,
                  T_CONST_STR receiver_name) {
  if (path == nullptr || table == nullptr || destination_directory == nullptr || receiver_name == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  struct stat st {};
  if (stat(path, &st) != 0) {
    TutWarning("File <%s> does not exists.\n", path);
    return T_FALSE;
  }
  if (ov_ftp_fp != nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!TovFtpStatusSubjectRefresh(table, receiver_name)) return T_FALSE;
  ov_ftp_fp = std::fopen(path, "r");
  if (ov_ftp_fp == nullptr) return T_FALSE;
  T_IPC_MT begin_mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_BEGIN);
  T_IPC_MT begin_ack_mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_BEGIN_ACK);
  T_IPC_MT end_mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_END);
  T_IPC_MT end_ack_mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_END_ACK);
  if (begin_mt == nullptr || begin_ack_mt == nullptr || end_mt == nullptr || end_ack_mt == nullptr) {
    std::fclose(ov_ftp_fp);
    ov_ftp_fp = nullptr;
    return T_FALSE;
  }
  g_causes.clear();
  T_CB begin_cb = TipcSrvProcessCbCreate(begin_ack_mt, cb_begin_ack, table);
  T_CB end_cb = TipcSrvProcessCbCreate(end_ack_mt, cb_end_ack, table);

  const char *slash = std::strrchr(path, '/');
  const std::string file_name = slash != nullptr ? slash + 1 : path;
  std::string unique;
  qs::ovm::option_text("unique_subject", &unique);
  const std::string data_subject = unique + "/" + file_name;

  // Begin phase.
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_OVM_FTP_NODE e = entry_at(table, i);
    e->state = T_OVM_FTP_FAILED;
    if (e->subject.str == nullptr || e->subject.str[0] == '\0') continue;
    if (TipcSrvMsgWrite(e->subject.str, begin_mt, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, file_name.c_str(),
                        T_IPC_FT_STR, destination_directory, T_IPC_FT_INT4, i, nullptr)) {
      TipcSrvFlush();
      e->state = T_OVM_FTP_BEGIN_SENT;
    }
  }
  await_acks(table, T_OVM_FTP_BEGIN_SENT, timeout);
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i)
    if (T_OVM_FTP_NODE e = entry_at(table, i); e->state == T_OVM_FTP_BEGIN_SENT)
      g_causes.emplace(e, no_answer(timeout));

  const T_INT4 chunks = send_data(table, data_subject);

  // End phase.
  TipcSrvMsgWrite(data_subject.c_str(), end_mt, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_INT4, chunks, nullptr);
  TipcSrvFlush();
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_OVM_FTP_NODE e = entry_at(table, i);
    if (e->state != T_OVM_FTP_BEGIN_ACKED) e->state = T_OVM_FTP_FAILED;
    if (e->state != T_OVM_FTP_FAILED) e->state = T_OVM_FTP_END_SENT;
  }
  await_acks(table, T_OVM_FTP_END_SENT, timeout);
  report_failures(table, path, timeout);

  std::fclose(ov_ftp_fp);
  ov_ftp_fp = nullptr;
  if (begin_cb != nullptr) TutCbDestroy(begin_cb);
  if (end_cb != nullptr) TutCbDestroy(end_cb);
  return T_TRUE;
}

T_BOOL TovFtpSpaceQuery(T_CONST_STR node, T_CONST_STR path, T_CONST_STR receiver_name, T_REAL8 timeout,
                        T_INT4 *kilobytes_return) {
  if (node == nullptr || path == nullptr || receiver_name == nullptr || kilobytes_return == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string subject;
  if (!resolve_subject(node, receiver_name, &subject)) return T_FALSE;
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_SPACE_QRY);
  T_IPC_MT ack_mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_SPACE_QRY_ACK);
  if (mt == nullptr || ack_mt == nullptr) return T_FALSE;
  if (!TipcSrvMsgWrite(subject.c_str(), mt, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, node, T_IPC_FT_STR, path,
                       nullptr))
    return T_FALSE;
  TipcSrvFlush();
  T_IPC_MSG answer = answer_from(ack_mt, subject, timeout);
  if (answer == nullptr) return T_FALSE;
  T_INT4 version = 0, kb = -1;
  const bool ok = TipcMsgSetCurrent(answer, 0) && TipcMsgNextInt4(answer, &version) && TipcMsgNextInt4(answer, &kb);
  TipcMsgDestroy(answer);
  if (ok) *kilobytes_return = kb;
  return ok ? T_TRUE : T_FALSE;
}

T_BOOL TovFtpExecuteCommand(T_CONST_STR node, T_CONST_STR working_directory, T_CONST_STR command,
                            T_CONST_STR arguments, T_INT4 user_flag, T_CONST_STR receiver_name, T_REAL8 timeout) {
  if (node == nullptr || working_directory == nullptr || command == nullptr || arguments == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (receiver_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string subject;
  if (!resolve_subject(node, receiver_name, &subject)) return T_FALSE;
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_COMMAND);
  T_IPC_MT ack_mt = TipcMtLookupByNum(T_MT_OVM_QSFTP_COMMAND_ACK);
  if (mt == nullptr || ack_mt == nullptr) return T_FALSE;
  if (!TipcSrvMsgWrite(subject.c_str(), mt, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, node, T_IPC_FT_STR,
                       working_directory, T_IPC_FT_STR, command, T_IPC_FT_STR, arguments, T_IPC_FT_INT4, user_flag,
                       nullptr))
    return T_FALSE;
  TipcSrvFlush();
  T_IPC_MSG answer = answer_from(ack_mt, subject, timeout);
  if (answer == nullptr) return T_FALSE;
  T_INT4 version = 0;
  T_STR status = nullptr, text = nullptr;
  const bool read = TipcMsgSetCurrent(answer, 0) && TipcMsgNextInt4(answer, &version) &&
                    TipcMsgNextStr(answer, &status) && TipcMsgNextStr(answer, &text);
  const bool success = read && status != nullptr && std::strcmp(status, "SUCCESS") == 0;
  TipcMsgDestroy(answer);
  return success ? T_TRUE : T_FALSE;
}

}  // extern "C"
