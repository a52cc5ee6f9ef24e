// Test support for moving messages on connections in one process: two connections joined by a
// socket pair (no handshake: both ends keep this process's formats), a connection facing a raw
// descriptor on which a test writes bytes by hand, and message helpers.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipctest.h"
#include "pairlink.h"

namespace qstest {

// A connection on a link (which it then owns).
inline T_IPC_CONN conn_on(T_IPC_LINK link) {
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetLink(conn, link);
  return conn;
}

struct ConnPair {
  T_IPC_CONN a = nullptr;
  T_IPC_CONN b = nullptr;
  ConnPair() {
    LinkPair links;
    a = conn_on(links.take_a());
    b = conn_on(links.take_b());
  }
  ~ConnPair() {
    if (a != nullptr) TipcConnDestroy(a);
    if (b != nullptr) TipcConnDestroy(b);
  }
  ConnPair(const ConnPair &) = delete;
  ConnPair &operator=(const ConnPair &) = delete;
};

// A connection and the raw descriptor of the other end of its socket pair.
struct RawConn {
  T_IPC_CONN conn = nullptr;
  int raw = -1;
  RawConn() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    conn = conn_on(pair_link(fds[0]));
    raw = fds[1];
  }
  ~RawConn() {
    if (conn != nullptr) TipcConnDestroy(conn);
    close_raw();
  }
  void close_raw() {
    if (raw >= 0) close(raw);
    raw = -1;
  }
  bool write_raw(const void *data, size_t n) const {
    const auto *p = static_cast<const char *>(data);
    while (n > 0) {
      ssize_t k = ::write(raw, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Everything readable on the raw end now (it is made non-blocking for the read).
  std::vector<unsigned char> read_raw() const {
    std::vector<unsigned char> out;
    int flags = fcntl(raw, F_GETFL);
    fcntl(raw, F_SETFL, flags | O_NONBLOCK);
    unsigned char buf[65536];
    ssize_t k;
    while ((k = ::read(raw, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + k);
    fcntl(raw, F_SETFL, flags);
    return out;
  }
  RawConn(const RawConn &) = delete;
  RawConn &operator=(const RawConn &) = delete;
};

// A message type of the tests, registered once: an int4 and a str.
inline T_IPC_MT test_mt(T_INT4 num = 9001, const char *grammar = "int4 str") {
  T_IPC_MT mt = TipcMtLookupByNum(num);
  if (mt != nullptr) return mt;
  std::string name = "conn_test_" + std::to_string(num < 0 ? -num : num);
  return TipcMtCreate(name.c_str(), num, grammar);
}

// A message of test_mt with the number, a text and a priority.
inline T_IPC_MSG test_msg(T_INT4 n, const char *text = "text", T_INT2 priority = 0, T_INT4 type = 9001) {
  T_IPC_MSG msg = TipcMsgCreate(test_mt(type));
  TipcMsgAppendInt4(msg, n);
  TipcMsgAppendStr(msg, text);
  TipcMsgSetPriority(msg, priority);
  return msg;
}

// The int4 of a test message (-1 when it has none).
inline T_INT4 msg_number(T_IPC_MSG msg) {
  T_INT4 n = -1;
  TipcMsgSetCurrent(msg, 0);
  if (!TipcMsgNextInt4(msg, &n)) return -1;
  TipcMsgSetCurrent(msg, 0);
  return n;
}

// The packet the connection writes for the message (with a connection, header properties may
// travel in another form than in a packet written without one).
inline std::vector<unsigned char> wire_bytes(T_IPC_CONN conn, T_IPC_MSG msg) {
  T_IPC_BUF buf = TipcBufCreate(0);
  std::vector<unsigned char> out;
  if (TipcBufMsgInsert(buf, msg, conn)) {
    auto *d = static_cast<unsigned char *>(buf->data);
    out.assign(d, d + buf->size);
  }
  TipcBufDestroy(buf);
  return out;
}
inline T_INT4 wire_size(T_IPC_CONN conn, T_IPC_MSG msg) { return static_cast<T_INT4>(wire_bytes(conn, msg).size()); }

// Counts the error callbacks of a connection and keeps the error numbers they saw.
struct ErrorLog {
  std::vector<T_INT4> errors;
  void attach(T_IPC_CONN conn) { TipcConnErrorCbCreate(conn, record, this); }
  static void record(T_PTR, T_CB_DATA data, T_PTR arg) {
    static_cast<ErrorLog *>(arg)->errors.push_back(reinterpret_cast<T_IPC_CONN_ERROR_CB_DATA>(data)->err_num);
  }
};

}  // namespace qstest
