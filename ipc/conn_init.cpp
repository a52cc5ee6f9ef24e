// The handshake of a connection: the 16-byte block of protocol version, block size and number
// formats, then the exchange of conn_init messages that tell each end who the other is.  Both
// ends run the same steps; neither waits for the other to start.  The whole handshake runs
// within one budget of `_conn_init_timeout` seconds on the monotonic clock, so a peer that
// trickles bytes cannot hold a process longer than that.
#include <unistd.h>

#include <cstring>
#include <string>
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

// Receives n bytes within the budget; the bytes received (0 when nothing came).  *failed is set
// when the link returned -1.
T_INT4 recv_within(T_IPC_LINK link, void *buf, T_INT4 n, const Budget &budget, bool *failed) {
  T_INT4 got = qs::ipc::link_recv_wait(link, buf, n, budget.forever ? -1.0 : 0.0, budget.forever ? nullptr : &budget.deadline);
  *failed = got < 0;
  return got < 0 ? 0 : got;
}

// Writes everything waiting in the write buffer within the budget.
bool flush_within(T_IPC_CONN conn, const Budget &budget) {
  T_IPC_BUF_STRUCT *buf = &conn->write_buf;
  auto *bytes = static_cast<char *>(buf->data);
  T_INT4 sent = 0;
  while (sent < buf->size) {
    if (!TipcLinkCheck(conn->link, T_IO_CHECK_WRITE, budget.wait())) break;
    T_INT4 n = TipcLinkSend(conn->link, bytes + sent, buf->size - sent);
    if (n < 0 && TutErrNumGet() == T_ERR_WOULD_BLOCK) continue;
    if (n <= 0) break;
    sent += n;
  }
  // What was sent leaves the buffer; a rest (on failure) stays at its front.
  std::memmove(bytes, bytes + sent, static_cast<size_t>(buf->size - sent));
  buf->size -= sent;
  if (sent > 0) conn->last_write_time = TutGetWallTime();
  return buf->size == 0;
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

// Reads the peer's first frame within the budget and builds its message.  Only the frame's own
// bytes are taken from the link: whatever follows stays there for the connection's owner.
T_IPC_MSG read_first_message(T_IPC_CONN conn, const Budget &budget) {
  unsigned char head[4];
  bool failed = false;
  if (recv_within(conn->link, head, 4, budget, &failed) != 4) return nullptr;
  auto length = static_cast<T_INT4>(qs::load_uint<uint32_t>(head, conn->peer_int_format == 1));
  if (length < kPacketHeader || length > kMaxInitFrame) return qs::fail(T_ERR_MSG_CORRUPT, nullptr);
  std::vector<unsigned char> frame(static_cast<size_t>(length));
  std::memcpy(frame.data(), head, 4);
  if (recv_within(conn->link, frame.data() + 4, length - 4, budget, &failed) != length - 4) return nullptr;
  conn->last_read_time = TutGetWallTime();
  T_PTR packet = nullptr;
  T_INT4 packet_size = 0;
  if (!TipcConnDecodeCbCall(conn, frame.data(), length, &packet, &packet_size)) return nullptr;
  if (packet_size < kPacketHeader) return qs::fail(T_ERR_MSG_CORRUPT, nullptr);
  // The packet goes to a buffer of its own, aligned as the unpacker wants it.
  T_IPC_BUF buf = TipcBufCreate(packet_size);
  std::memcpy(buf->data, packet, static_cast<size_t>(packet_size));
  buf->size = packet_size;
  T_IPC_MSG msg = nullptr;
  if (TipcBufPacketSwap(buf, conn->peer_int_format, conn->peer_real_format, conn->peer_char_format)) {
    msg = TipcBufMsgNext(buf, T_FALSE, conn, T_FALSE);
  }
  qs::ErrStateGuard keep;
  TipcBufDestroy(buf);
  return msg;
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

bool exchange_blocks(T_IPC_CONN conn, const Budget &budget) {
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
    return false;
  }

  unsigned char head[8];
  bool failed = false;
  T_INT4 got = recv_within(conn->link, head, 8, budget, &failed);
  if (got != 8) {
    TutWarning("Could only recv %ld/%ld first bytes from connection %s.\n", static_cast<long>(got), 8L, conn->name);
    if (failed) report_link_failure("recv");
    return false;
  }
  auto version = static_cast<int32_t>(qs::load_uint<uint32_t>(head, true));
  uint32_t size = qs::load_uint<uint32_t>(head + 4, true);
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

  unsigned char formats[8];
  got = recv_within(conn->link, formats, 8, budget, &failed);
  if (got != 8) {
    TutWarning("Could only recv %ld/%ld bytes from connection %s.\n", static_cast<long>(got), 8L, conn->name);
    if (failed) report_link_failure("recv");
    return false;
  }
  uint32_t extra = size - static_cast<uint32_t>(kBlockSize);
  if (extra > kMaxExtra) {
    TutWarning("Impossible size %ld of extra handshake info\nfrom connection %s.\n", static_cast<long>(extra),
               conn->name);
    return false;
  }
  if (extra > 0) {
    std::vector<unsigned char> skipped(extra);
    got = recv_within(conn->link, skipped.data(), static_cast<T_INT4>(extra), budget, &failed);
    if (got != static_cast<T_INT4>(extra)) {
      TutWarning("Could only recv %ld/%ld bytes of extra handshake info from connection %s.\n", static_cast<long>(got),
                 static_cast<long>(extra), conn->name);
      if (failed) report_link_failure("recv");
      return false;
    }
  }

  conn->peer_protocol_version = static_cast<T_INT2>(version & 0xFFFF);
  auto int_format = static_cast<int32_t>(qs::load_uint<uint32_t>(formats, true));
  auto real_format = static_cast<int32_t>(qs::load_uint<uint32_t>(formats + 4, true));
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

bool exchange_conn_init(T_IPC_CONN conn, const Budget &budget) {
  T_IPC_MSG own = own_conn_init();
  bool written = own != nullptr && TipcConnMsgSend(conn, own);
  if (own != nullptr) TipcMsgDestroy(own);
  T_IPC_MSG msg = nullptr;
  // The read size is what the reading layer would ask per receive; the handshake takes only its
  // own frame, and the owner's setting is what it was afterwards.
  T_INT4 saved_read_size = conn->read_size;
  conn->read_size = kPacketHeader;
  if (written && flush_within(conn, budget)) msg = read_first_message(conn, budget);
  conn->read_size = saved_read_size;
  if (msg == nullptr) {
    TutWarning("Could not read CONN_INIT message from connection %s:error = <%s>.\n", conn->name, TutErrStrGet());
    TutPerror("TipcConnMsgNext");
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

extern "C" T_BOOL TipcConnSendInit(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  Budget budget(init_timeout());
  record_peer_credentials(conn);
  if (!exchange_blocks(conn, budget)) return T_FALSE;
  // The read and write timeouts count from the end of the handshake.
  conn->last_read_time = conn->last_write_time = TutGetWallTime();
  return exchange_conn_init(conn, budget) ? T_TRUE : T_FALSE;
}
