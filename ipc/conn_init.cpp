// The handshake of a connection: the 16-byte block of protocol version, block size and number
// formats, then the exchange of conn_init messages that tell each end who the other is.  Both
// ends run the same steps; neither waits for the other to start.  The whole handshake runs
// within one budget of `_conn_init_timeout` seconds on the monotonic clock, so a peer that
// trickles bytes cannot hold a process longer than that.  The steps are resumable: a caller that
// serves many peers at once (the server's accepting side) feeds them as the link becomes
// readable instead of waiting here.
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "conn_record.h"

namespace {

constexpr T_INT4 kBlockSize = 16;
constexpr T_INT4 kOldestVersion = 65;
constexpr uint32_t kMaxExtra = 10000;
constexpr T_REAL8 kDefaultInitTimeout = 30.0;
// A conn_init packet carries five short fields; a frame claiming more than this is no conn_init.
constexpr T_INT4 kMaxInitFrame = 64 * 1024;
constexpr T_INT4 kPacketHeader = 40;

// The overall budget of the handshake; a negative option value waits for ever.
struct Budget {
  bool forever;
  qs::Deadline deadline;
  explicit Budget(T_REAL8 seconds) : forever(seconds < 0.0), deadline(seconds < 0.0 ? 0.0 : seconds) {}
  // The wait to give one piece: what is left (at least 0.0), or -1.0 for ever.
  T_REAL8 wait() const {
    if (forever) return -1.0;
    T_REAL8 left = deadline.remaining();
    return left > 0.0 ? left : 0.0;
  }
};

T_REAL8 init_timeout() {
  T_REAL8 t = kDefaultInitTimeout;
  qs::ErrStateGuard keep;
  if (qs::option_num("_conn_init_timeout", kDefaultInitTimeout, &t) != qs::OptionRead::kValue) t = kDefaultInitTimeout;
  return t;
}

// The lines that follow a warning when the link call itself failed.
void report_link_failure(const char *call) {
  TutPerror(call);
  TutOutDebug("Error was <%s>.\n", TutErrStrGet());
}

// Reads the five fields of a conn_init; false when the message is not one.
bool parse_conn_init(T_IPC_MSG msg, T_STR fields[4], T_INT4 *pid) {
  T_INT4 type = 0, count = 0;
  TipcMsgGetTypeNum(msg, &type);
  TipcMsgGetNumFields(msg, &count);
  if (type != T_MT_CONN_INIT || count != 5) return false;
  return TipcMsgNextStr(msg, &fields[0]) && TipcMsgNextStr(msg, &fields[1]) && TipcMsgNextStr(msg, &fields[2]) &&
         TipcMsgNextInt4(msg, pid) && TipcMsgNextStr(msg, &fields[3]);
}

void replace(T_STR *s, const char *value) {
  if (*s != nullptr) T_FREE(*s, "connection peer string");
  *s = TutStrDup(value);
}

// What the system says of the peer, beside what it will claim.
void record_peer_credentials(T_IPC_CONN conn) {
  T_INT4 fd = -1;
  qs::ErrStateGuard keep;
  if (conn->link->driver->multiplex_mode != 0 || !TipcLinkGetMultiplexSource(conn->link, &fd)) return;
  qs::PeerIdentity peer;
  if (!qs::socket_peer_identity(fd, &peer)) return;
  conn->peer_os_uid = peer.uid;
  conn->peer_os_pid = peer.pid;
  if (!peer.address.empty()) replace(&conn->peer_os_addr, peer.address.c_str());
}


// Writes everything waiting in the write buffer within the budget.
bool flush_within(T_IPC_CONN conn, const Budget &budget) {
  const T_INT4 waiting = qs::ipc::conn_write_pending(conn);
  char *next = qs::ipc::conn_write_next(conn);
  T_INT4 sent = 0;
  while (sent < waiting) {
    if (!TipcLinkCheck(conn->link, T_IO_CHECK_WRITE, budget.wait())) break;
    T_INT4 n = TipcLinkSend(conn->link, next + sent, waiting - sent);
    if (n < 0 && TutErrNumGet() == T_ERR_WOULD_BLOCK) continue;
    if (n <= 0) break;
    sent += n;
  }
  // What was sent leaves the buffer; a rest (on failure) stays waiting.
  qs::ipc::conn_write_sent(conn, sent);
  if (sent > 0) conn->last_write_time = TutGetWallTime();
  return qs::ipc::conn_write_pending(conn) == 0;
}

// The message that tells the peer who this process is.
T_IPC_MSG own_conn_init() {
  const char *unique = nullptr;
  {
    qs::ErrStateGuard keep;
    if (TutOptionLookup("unique_subject") != nullptr) unique = TipcSubjectGetUnique();
  }
  T_STRING node, user;
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONN_INIT));
  if (msg == nullptr) return nullptr;
  TipcMsgAppendStr(msg, unique != nullptr ? unique : "_null");
  TipcMsgAppendStr(msg, TutGetNodeName(node));
  TipcMsgAppendStr(msg, TutGetUserName(user));
  TipcMsgAppendInt4(msg, static_cast<T_INT4>(getpid()));
  TipcMsgAppendStr(msg, TutGetArch());
  return msg;
}

}  // namespace

// The handshake as a sequence of pieces read from the peer: the first eight bytes of its block
// (version and size), the two format words, the extra bytes of a larger block, then the length
// word and the rest of its conn_init frame.  Each piece is taken with reads of exactly what it
// still lacks, so nothing after the frame leaves the link; a piece may arrive over many calls.
struct qs::ipc::Handshake {
  enum Phase { kHead, kFormats, kExtra, kFrameHead, kFrameBody, kDone, kFailed };
  T_IPC_CONN conn = nullptr;
  Budget budget{0.0};  // what the flush of the own conn_init may wait
  Phase phase = kHead;
  T_INT4 have = 0;     // bytes of the current piece received so far
  unsigned char head[8] = {};
  unsigned char formats[8] = {};
  unsigned char frame_head[4] = {};
  uint32_t extra = 0;
  std::vector<unsigned char> bytes;  // the extra bytes, then the frame
  T_INT4 frame_length = 0;
};

namespace {

using qs::ipc::Handshake;

enum class Take { kComplete, kWaiting, kEnded };

// Takes what the link has of the current piece (into dst, `need` bytes in all) without waiting.
Take take_piece(Handshake *hs, unsigned char *dst, T_INT4 need) {
  while (hs->have < need) {
    if (!TipcLinkCheck(hs->conn->link, T_IO_CHECK_READ, 0.0)) {
      return TutErrNumGet() == T_ERR_TIMEOUT_REACHED ? Take::kWaiting : Take::kEnded;
    }
    T_INT4 n = TipcLinkRecv(hs->conn->link, dst + hs->have, need - hs->have);
    if (n < 0 && TutErrNumGet() == T_ERR_WOULD_BLOCK) return Take::kWaiting;
    if (n <= 0) return Take::kEnded;
    hs->have += n;
  }
  return Take::kComplete;
}

void next_piece(Handshake *hs, Handshake::Phase phase) {
  hs->phase = phase;
  hs->have = 0;
}

qs::ipc::HandshakeResult failed(Handshake *hs) {
  hs->phase = Handshake::kFailed;
  return qs::ipc::HandshakeResult::kFailed;
}

// The warning for the piece that did not arrive whole (the link ended, failed or the time ran
// out); the error state of that cause stays.
void report_short_piece(Handshake *hs) {
  T_IPC_CONN conn = hs->conn;
  // Nothing of the piece came: the link call itself failed, and its error follows.
  bool nothing = hs->have == 0;
  switch (hs->phase) {
    case Handshake::kHead:
      TutWarning("Could only recv %ld/%ld first bytes from connection %s.\n", static_cast<long>(hs->have), 8L,
                 conn->name);
      break;
    case Handshake::kFormats:
      TutWarning("Could only recv %ld/%ld bytes from connection %s.\n", static_cast<long>(hs->have), 8L, conn->name);
      break;
    case Handshake::kExtra:
      TutWarning("Could only recv %ld/%ld bytes of extra handshake info from connection %s.\n",
                 static_cast<long>(hs->have), static_cast<long>(hs->extra), conn->name);
      break;
    default:
      TutWarning("Could not read CONN_INIT message from connection %s:error = <%s>.\n", conn->name, TutErrStrGet());
      TutPerror("TipcConnMsgNext");
      return;
  }
  if (nothing) report_link_failure("recv");
}

qs::ipc::HandshakeResult short_piece(Handshake *hs, Take take) {
  if (take == Take::kWaiting) return qs::ipc::HandshakeResult::kWaiting;
  report_short_piece(hs);
  return failed(hs);
}

// The peer's version and block size; false (with its warning) when they cannot be spoken to.
bool check_head(Handshake *hs) {
  T_IPC_CONN conn = hs->conn;
  auto version = static_cast<int32_t>(qs::load_uint<uint32_t>(hs->head, true));
  uint32_t size = qs::load_uint<uint32_t>(hs->head + 4, true);
  if (version < kOldestVersion) {
    TutWarning(
        "Connection %s protocol version was %ld (should have been at least %d).\n"
        "The two ends of the connection are NOT compatible.\n",
        conn->name, static_cast<long>(version), kOldestVersion);
    return false;
  }
  if (version == kOldestVersion) {
    TutWarning("Current code is not protocol compatible with original alpha test code.\n");
    return false;
  }
  if (size < static_cast<uint32_t>(kBlockSize)) {
    TutWarning(
        "Connection %s handshake size was %ld (should have been at least %ld).\n"
        "The two ends of the connection are NOT compatible.\n",
        conn->name, static_cast<long>(size), static_cast<long>(kBlockSize));
    return false;
  }
  hs->extra = size - static_cast<uint32_t>(kBlockSize);
  return true;
}

// Records the peer's version and formats once its whole block is in.
bool take_formats(Handshake *hs) {
  T_IPC_CONN conn = hs->conn;
  auto version = static_cast<int32_t>(qs::load_uint<uint32_t>(hs->head, true));
  conn->peer_protocol_version = static_cast<T_INT2>(version & 0xFFFF);
  auto int_format = static_cast<int32_t>(qs::load_uint<uint32_t>(hs->formats, true));
  auto real_format = static_cast<int32_t>(qs::load_uint<uint32_t>(hs->formats + 4, true));
  conn->peer_int_format = int_format;
  if (int_format != 0 && int_format != 1) {
    TutWarning("Connection %s int_format was %d.\nThe two ends of the connection are NOT compatible.\n", conn->name,
               int_format);
    return false;
  }
  conn->peer_real_format = real_format;
  if (real_format < 0 || real_format > 3) {
    TutWarning("Connection %s real_format was %d.\nThe two ends of the connection are NOT compatible.\n", conn->name,
               real_format);
    return false;
  }
  // The character format is not sent: a host with IBM 370 reals writes EBCDIC.
  conn->peer_char_format = real_format == 3 ? 37 : 437;
  conn->char_converter = TutCharFormatDriverLookup(conn->peer_char_format, TutGetCharFormatSystemDefault());
  return true;
}

// The own conn_init goes out once the peer's block is known (it is packed for the peer's
// protocol version).
bool send_own_conn_init(Handshake *hs) {
  T_IPC_CONN conn = hs->conn;
  T_IPC_MSG own = own_conn_init();
  bool written = own != nullptr && TipcConnMsgSend(conn, own);
  if (own != nullptr) TipcMsgDestroy(own);
  return written && flush_within(conn, hs->budget);
}

// Builds the peer's conn_init from its frame and takes the peer's claims from it.
bool take_conn_init(Handshake *hs) {
  T_IPC_CONN conn = hs->conn;
  conn->last_read_time = TutGetWallTime();
  T_IPC_MSG msg = nullptr;
  T_PTR packet = nullptr;
  T_INT4 packet_size = 0;
  // The read size is what the reading layer would ask per receive; the handshake takes only its
  // own frame, and the owner's setting is what it was afterwards.
  T_INT4 saved_read_size = conn->read_size;
  conn->read_size = kPacketHeader;
  if (TipcConnDecodeCbCall(conn, hs->bytes.data(), hs->frame_length, &packet, &packet_size)) {
    if (packet_size < kPacketHeader) {
      TutErrNumSet(T_ERR_MSG_CORRUPT);
    } else {
      // The packet goes to a buffer of its own, aligned as the unpacker wants it.
      T_IPC_BUF buf = TipcBufCreate(packet_size);
      std::memcpy(buf->data, packet, static_cast<size_t>(packet_size));
      buf->size = packet_size;
      if (TipcBufPacketSwap(buf, conn->peer_int_format, conn->peer_real_format, conn->peer_char_format)) {
        msg = TipcBufMsgNext(buf, T_FALSE, conn, T_FALSE);
      }
      qs::ErrStateGuard keep;
      TipcBufDestroy(buf);
    }
  }
  conn->read_size = saved_read_size;
  if (msg == nullptr) {
    report_short_piece(hs);
    return false;
  }
  TipcMsgSetCurrent(msg, 0);
  TutErrNumSet(0);
  T_STR fields[4] = {};
  T_INT4 pid = -1;
  if (!parse_conn_init(msg, fields, &pid)) {
    TutWarning("Could not parse CONN_INIT message from connection %s:error = <%s>.\n", conn->name, TutErrStrGet());
    TipcMsgPrint(msg, TutOutDebug);
    TipcMsgDestroy(msg);
    return false;
  }
  replace(&conn->unique_subject, fields[0]);
  replace(&conn->node, fields[1]);
  replace(&conn->user, fields[2]);
  conn->pid = pid;
  replace(&conn->arch, fields[3]);
  TipcMsgDestroy(msg);
  return true;
}

}  // namespace

namespace qs::ipc {

Handshake *handshake_start(T_IPC_CONN conn, T_REAL8 flush_wait) {
  auto *hs = new Handshake;
  hs->conn = conn;
  hs->budget = Budget(flush_wait);
  record_peer_credentials(conn);
  unsigned char block[kBlockSize];
  qs::store_uint<uint32_t>(block, T_IPC_PROTOCOL_VERSION, true);
  qs::store_uint<uint32_t>(block + 4, kBlockSize, true);
  qs::store_uint<uint32_t>(block + 8, static_cast<uint32_t>(TutGetIntFormat()), true);
  qs::store_uint<uint32_t>(block + 12, static_cast<uint32_t>(TutGetRealFormat()), true);
  T_INT4 sent = TipcLinkSend(conn->link, block, kBlockSize);
  if (sent != kBlockSize) {
    TutWarning("Could only send %ld/%ld bytes to connection %s.\n", static_cast<long>(sent < 0 ? 0 : sent),
               static_cast<long>(kBlockSize), conn->name);
    if (sent < 0) report_link_failure("send");
    delete hs;
    return nullptr;
  }
  return hs;
}

HandshakeResult handshake_continue(Handshake *hs) {
  for (;;) {
    switch (hs->phase) {
      case Handshake::kHead: {
        Take t = take_piece(hs, hs->head, 8);
        if (t != Take::kComplete) return short_piece(hs, t);
        if (!check_head(hs)) return failed(hs);
        next_piece(hs, Handshake::kFormats);
        break;
      }
      case Handshake::kFormats: {
        Take t = take_piece(hs, hs->formats, 8);
        if (t != Take::kComplete) return short_piece(hs, t);
        if (hs->extra > kMaxExtra) {
          TutWarning("Impossible size %ld of extra handshake info\nfrom connection %s.\n",
                     static_cast<long>(hs->extra), hs->conn->name);
          return failed(hs);
        }
        hs->bytes.assign(hs->extra, 0);
        next_piece(hs, Handshake::kExtra);
        break;
      }
      case Handshake::kExtra: {
        Take t = take_piece(hs, hs->bytes.data(), static_cast<T_INT4>(hs->extra));
        if (t != Take::kComplete) return short_piece(hs, t);
        if (!take_formats(hs)) return failed(hs);
        // The read and write timeouts count from the end of the block exchange.
        hs->conn->last_read_time = hs->conn->last_write_time = TutGetWallTime();
        next_piece(hs, Handshake::kFrameHead);
        if (!send_own_conn_init(hs)) {
          report_short_piece(hs);
          return failed(hs);
        }
        break;
      }
      case Handshake::kFrameHead: {
        Take t = take_piece(hs, hs->frame_head, 4);
        if (t != Take::kComplete) return short_piece(hs, t);
        auto length = static_cast<T_INT4>(qs::load_uint<uint32_t>(hs->frame_head, hs->conn->peer_int_format == 1));
        if (length < kPacketHeader || length > kMaxInitFrame) {
          TutErrNumSet(T_ERR_MSG_CORRUPT);
          report_short_piece(hs);
          return failed(hs);
        }
        hs->frame_length = length;
        hs->bytes.assign(static_cast<size_t>(length), 0);
        std::memcpy(hs->bytes.data(), hs->frame_head, 4);
        hs->phase = Handshake::kFrameBody;
        hs->have = 4;
        break;
      }
      case Handshake::kFrameBody: {
        Take t = take_piece(hs, hs->bytes.data(), hs->frame_length);
        if (t != Take::kComplete) return short_piece(hs, t);
        if (!take_conn_init(hs)) return failed(hs);
        hs->phase = Handshake::kDone;
        return HandshakeResult::kDone;
      }
      case Handshake::kDone:
        return HandshakeResult::kDone;
      case Handshake::kFailed:
        return HandshakeResult::kFailed;
    }
  }
}

void handshake_time_out(Handshake *hs) {
  if (hs->phase == Handshake::kDone || hs->phase == Handshake::kFailed) return;
  TutErrNumSet(T_ERR_TIMEOUT_REACHED);
  report_short_piece(hs);
  // The warning's own calls leave the cause as the last error.
  TutErrNumSet(T_ERR_TIMEOUT_REACHED);
  hs->phase = Handshake::kFailed;
}

void handshake_free(Handshake *hs) { delete hs; }

namespace {

struct WaitTask {
  void (*task)(void *) = nullptr;
  void *arg = nullptr;
};
thread_local WaitTask t_wait_task;

}  // namespace

HandshakeWaitTask::HandshakeWaitTask(void (*task)(void *arg), void *arg)
    : saved_task_(t_wait_task.task), saved_arg_(t_wait_task.arg) {
  t_wait_task = {task, arg};
}

HandshakeWaitTask::~HandshakeWaitTask() { t_wait_task = {saved_task_, saved_arg_}; }

void HandshakeWaitTask::run_pending() {
  const WaitTask pending = std::exchange(t_wait_task, WaitTask{});
  if (pending.task != nullptr) pending.task(pending.arg);
}

}  // namespace qs::ipc

extern "C" T_BOOL TipcConnSendInit(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  Handshake *hs = qs::ipc::handshake_start(conn, init_timeout());
  if (hs == nullptr) return T_FALSE;
  qs::ipc::HandshakeResult result = qs::ipc::handshake_continue(hs);
  while (result == qs::ipc::HandshakeResult::kWaiting) {
    qs::ipc::HandshakeWaitTask::run_pending();
    if (!TipcLinkCheck(conn->link, T_IO_CHECK_READ, hs->budget.wait())) {
      if (TutErrNumGet() == T_ERR_TIMEOUT_REACHED) {
        qs::ipc::handshake_time_out(hs);
      } else {
        report_short_piece(hs);
      }
      result = qs::ipc::HandshakeResult::kFailed;
      break;
    }
    result = qs::ipc::handshake_continue(hs);
  }
  qs::ipc::handshake_free(hs);
  return result == qs::ipc::HandshakeResult::kDone ? T_TRUE : T_FALSE;
}
