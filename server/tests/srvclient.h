// A client of a running qsserver for end-to-end tests: a socket to one of the server's links
// (TCP on loopback or a local socket), the 16-byte handshake block written by hand (so a test
// can claim any protocol version or stop half-way), then a connection of the connection layer
// on the same socket for conn_init, connect_call and everything after.  Every wait has a
// deadline.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "tests/support/pairlink.h"

namespace srvtest {

// What a client claims in its conn_init.
struct ClientIdentity {
  std::string unique_subject = "/test_client";
  std::string node = "testnode";
  std::string user = "tester";
  T_INT4 pid = 4242;
  std::string arch = "x86_64";
  // The real number format the handshake claims (-1: this host's).
  T_INT4 real_format = -1;
};

// The fields of a connect_call.
struct ConnectCall {
  std::string project = "test_project";
  std::string ident = "test client";
  T_INT2 disconnect_mode = 0;
  std::vector<std::string> subjects;
  std::vector<T_INT4> lb_flags;
  bool with_lb_flags = true;  // field 5 (peers of version 67 and above send it)
  T_INT4 type = T_MT_CONNECT_CALL;
};

// What connect_result said.
struct ConnectResult {
  bool received = false;
  T_INT4 type = 0;
  T_INT4 status = -1;
  std::string info;
  std::string prefix;
};

class RawClient {
 public:
  RawClient() {
    // The server's own message types, for tests that speak as another server.
    if (TipcMtLookupByNum(T_MT_SRV_CONNECT_CALL) == nullptr) TsrvInitMt();
  }
  ~RawClient() { close_all(); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool connect_tcp(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // As the library's own TCP links: small writes go out at once, not after the peer's
    // delayed acknowledgement of the one before.
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }

  bool connect_local(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }

  // Writes raw bytes (a handshake block or a part of it).
  bool write_raw(const void *data, size_t n) const {
    const auto *p = static_cast<const char *>(data);
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // The handshake block of a peer of this host's formats (or the given real format) speaking
  // `version`.
  static std::vector<unsigned char> block(uint32_t version, T_INT4 real_format = -1) {
    std::vector<unsigned char> b(16);
    const uint32_t words[4] = {version, 16, static_cast<uint32_t>(TutGetIntFormat()),
                               static_cast<uint32_t>(real_format >= 0 ? real_format : TutGetRealFormat())};
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < 4; ++i) b[static_cast<size_t>(w * 4 + i)] = static_cast<unsigned char>(words[w] >> (24 - 8 * i));
    return b;
  }

  // The whole handshake claiming `version`: the block, the server's block, then the conn_inits.
  bool handshake(uint32_t version = 69, const ClientIdentity &id = ClientIdentity{}, double seconds = 20.0) {
    auto b = block(version, id.real_format);
    if (!write_raw(b.data(), b.size())) return false;
    unsigned char theirs[16];
    if (!read_raw(theirs, sizeof theirs, seconds)) return false;
    conn_ = TipcConnCreate();
    TipcConnSetName(conn_, "test_client");
    TipcConnSetLink(conn_, qstest::pair_link(fd_));
    fd_ = -1;  // the link owns it now
    // The server speaks this host's formats and the current protocol.
    conn_->peer_protocol_version = T_IPC_PROTOCOL_VERSION;
    conn_->peer_int_format = TutGetIntFormat();
    conn_->peer_real_format = TutGetRealFormat();
    conn_->peer_char_format = 437;
    T_IPC_MSG init = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONN_INIT));
    TipcMsgAppendStr(init, id.unique_subject.c_str());
    TipcMsgAppendStr(init, id.node.c_str());
    TipcMsgAppendStr(init, id.user.c_str());
    TipcMsgAppendInt4(init, id.pid);
    TipcMsgAppendStr(init, id.arch.c_str());
    bool sent = TipcConnMsgSend(conn_, init) && TipcConnFlush(conn_);
    TipcMsgDestroy(init);
    if (!sent) return false;
    T_IPC_MSG theirs_init = TipcConnMsgNext(conn_, seconds);
    if (theirs_init == nullptr) return false;
    T_INT4 type = 0;
    TipcMsgGetTypeNum(theirs_init, &type);
    T_STR unique = nullptr;
    if (type == T_MT_CONN_INIT && TipcMsgSetCurrent(theirs_init, 0) && TipcMsgNextStr(theirs_init, &unique))
      server_unique_ = unique;
    TipcMsgDestroy(theirs_init);
    return type == T_MT_CONN_INIT;
  }

  // Without `flush` the call waits in the write buffer for the next send, and leaves with it in
  // one write.
  bool send_connect_call(const ConnectCall &call, bool flush = true) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(call.type));
    if (msg == nullptr) return false;
    TipcMsgAppendStr(msg, call.project.c_str());
    TipcMsgAppendStr(msg, call.ident.c_str());
    TipcMsgAppendInt2(msg, call.disconnect_mode);
    // An empty array is appended from a valid address.
    std::vector<T_STR> names{nullptr};
    names.clear();
    for (const auto &s : call.subjects) names.push_back(const_cast<T_STR>(s.c_str()));
    T_STR no_name = nullptr;
    TipcMsgAppendStrArray(msg, names.empty() ? &no_name : names.data(), static_cast<T_INT4>(names.size()));
    T_INT4 no_flag = 0;
    if (call.with_lb_flags && call.type == T_MT_CONNECT_CALL)
      TipcMsgAppendInt4Array(msg, call.lb_flags.empty() ? &no_flag : call.lb_flags.data(),
                             static_cast<T_INT4>(call.lb_flags.size()));
    bool ok = flush ? send(msg) : conn_ != nullptr && TipcConnMsgSend(conn_, msg);
    TipcMsgDestroy(msg);
    return ok;
  }

  // After the handshake: bytes written past the connection, as a hostile peer would.
  bool write_link(const void *data, T_INT4 n) {
    return conn_ != nullptr && TipcLinkSend(conn_->link, const_cast<void *>(data), n) == n;
  }

  bool send(T_IPC_MSG msg) { return conn_ != nullptr && TipcConnMsgSend(conn_, msg) && TipcConnFlush(conn_); }

  // The next message from the server, or NULL when none came in time (or the server closed).
  T_IPC_MSG next(double seconds = 20.0) { return conn_ == nullptr ? nullptr : TipcConnMsgNext(conn_, seconds); }

  ConnectResult connect_result(double seconds = 20.0) {
    ConnectResult r;
    T_IPC_MSG msg = next(seconds);
    if (msg == nullptr) return r;
    r.received = true;
    TipcMsgGetTypeNum(msg, &r.type);
    TipcMsgSetCurrent(msg, 0);
    T_STR info = nullptr, prefix = nullptr;
    TipcMsgNextInt4(msg, &r.status);
    if (TipcMsgNextStr(msg, &info)) r.info = info;
    if (TipcMsgNextStr(msg, &prefix)) r.prefix = prefix;
    TipcMsgDestroy(msg);
    return r;
  }

  // The whole way in: handshake and connect_call; the server's answer.
  ConnectResult join(const ConnectCall &call = ConnectCall{}, uint32_t version = 69,
                     const ClientIdentity &id = ClientIdentity{}) {
    if (!handshake(version, id) || !send_connect_call(call)) return ConnectResult{};
    return connect_result();
  }

  // Whether the server ended the connection (end of file) within the time.
  bool closed_by_server(double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      T_IPC_MSG msg = next(0.2);
      if (msg != nullptr) {
        TipcMsgDestroy(msg);
        continue;
      }
      if (TutErrNumGet() == T_ERR_END_OF_FILE) return true;
      if (TutErrNumGet() != T_ERR_TIMEOUT_REACHED) return true;
    }
    return false;
  }

  // Before the handshake: whether the server closed the socket within the time (what it sent
  // meanwhile, its own block, is skipped).
  bool raw_closed_by_server(double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      if (!TutSocketCheck(fd_, T_IO_CHECK_READ, static_cast<double>(left.count()) / 1000.0)) return false;
      char buf[256];
      ssize_t k = ::read(fd_, buf, sizeof buf);
      if (k <= 0) return true;
    }
  }

  T_IPC_CONN conn() const { return conn_; }
  // The unique subject that the server's conn_init claimed.
  const std::string &server_unique() const { return server_unique_; }

  void close_all() {
    if (conn_ != nullptr) TipcConnDestroy(conn_);
    conn_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool read_raw(unsigned char *buf, size_t n, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t got = 0;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!TutSocketCheck(fd_, T_IO_CHECK_READ, static_cast<double>(left.count()) / 1000.0)) return false;
      ssize_t k = ::read(fd_, buf + got, n - got);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }

  int fd_ = -1;
  T_IPC_CONN conn_ = nullptr;
  std::string server_unique_;
};

}  // namespace srvtest
