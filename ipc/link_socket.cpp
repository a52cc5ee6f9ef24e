// The operations that the socket link drivers share once a socket exists: accept, destroy,
// check, send, receive, block mode and the descriptor to wait on; ports from addresses.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "conn_internal.h"

namespace {

constexpr T_INT4 kMaxPort = 65535;
constexpr T_REAL8 kDefaultConnSocketBufferSize = 49152.0;

// The error of a failed send or receive: 25 would block, 16 a counted interrupt, 10 a peer
// that has gone, else 1 with the socket's code kept.
T_INT4 io_failure(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) return qs::fail(T_ERR_WOULD_BLOCK, -1);
  if (code == EPIPE || code == ECONNRESET) return qs::fail(T_ERR_END_OF_FILE, -1);
  if (code == EINTR && TutInterruptGet() != 0) return qs::fail(T_ERR_INTERRUPTED, -1);
  TutErrNumSetSocket(code);
  return -1;
}

// Connections buffer what they send and write it out when flushed, so the kernel holding back
// small segments (waiting for the peer's acknowledgement) only adds latency: TCP sockets send
// at once.  Other sockets are left alone.
void tcp_send_at_once(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return;
  if (domain != AF_INET && domain != AF_INET6) return;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A signal that the interrupt counter did not see is no reason to give up on the link.
bool retry_after(int code) { return code == EINTR && TutInterruptGet() == 0; }

// The client-creating operations of the drivers socket_driver_register registered: every link
// they make, and every link accepted on a listening link they made, is a stream socket.
constexpr int kMaxSocketDrivers = 8;
std::atomic<T_IPC_LINK_CREATE_CLIENT_FUNC> g_stream_creators[kMaxSocketDrivers];
std::atomic<int> g_num_stream_creators{0};

}  // namespace

namespace qs::ipc {

bool socket_link_attach(T_IPC_LINK link, T_INT4 fd) {
  if (fd < 0) return false;
  T_REAL8 size = kDefaultConnSocketBufferSize;
  {
    qs::ErrStateGuard keep;
    if (qs::option_num("_conn_socket_buffer_size", kDefaultConnSocketBufferSize, &size) != qs::OptionRead::kValue) {
      size = kDefaultConnSocketBufferSize;
    }
    if (size != 0.0) {
      auto n = static_cast<T_INT4>(size);
      TutSocketSetRecvBufSize(fd, n);
      TutSocketSetSendBufSize(fd, n);
    }
  }
  tcp_send_at_once(fd);
  auto cell = static_cast<T_INT4 *>(T_CALLOC(sizeof(T_INT4), "socket link device"));
  *cell = fd;
  link->device = cell;
  return true;
}

bool socket_driver_register(const char *name, T_INT4 network_flag, T_IPC_LINK_CREATE_SERVER_FUNC create_server,
                            T_IPC_LINK_CREATE_CLIENT_FUNC create_client, const char *server_default,
                            const char *broker_default) {
  T_IPC_LINK_DRIVER driver = TipcLinkDriverCreate(
      name, 0, network_flag, create_server, create_client, TipcLinkSocketAcceptClient, TipcLinkSocketDestroy,
      TipcLinkSocketCheck, TipcLinkSocketSend, TipcLinkSocketRecv, TipcLinkSocketSetBlockMode,
      TipcLinkSocketGetMultiplexSource, nullptr, nullptr);
  if (driver == nullptr) return false;
  const int n = g_num_stream_creators.load(std::memory_order_acquire);
  if (n < kMaxSocketDrivers) {
    g_stream_creators[n].store(create_client, std::memory_order_relaxed);
    g_num_stream_creators.store(n + 1, std::memory_order_release);
  }
  return TipcLinkDefaultCreate(driver, "QSserver", server_default) != nullptr &&
         TipcLinkDefaultCreate(driver, "QSbroker", broker_default) != nullptr;
}

bool link_short_receive_empties(T_IPC_LINK link) {
  if (link == nullptr || link->driver == nullptr || link->driver->recv != TipcLinkSocketRecv) return false;
  const int n = g_num_stream_creators.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (g_stream_creators[i].load(std::memory_order_relaxed) == link->driver->create_client) return true;
  return false;
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcLinkSocketAcceptClient(T_IPC_LINK listening_link, T_IPC_LINK new_link) {
  T_INT4 *cell = qs::ipc::socket_cell(listening_link);
  if (cell == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  return qs::ipc::socket_link_attach(new_link, TutSocketAccept(*cell)) ? T_TRUE : T_FALSE;
}

T_BOOL TipcLinkSocketDestroy(T_IPC_LINK link) {
  T_INT4 *cell = qs::ipc::socket_cell(link);
  if (cell == nullptr) return T_TRUE;
  int rc = close(*cell);
  int code = errno;
  T_FREE(cell, "socket link device");
  link->device = nullptr;
  if (rc != 0) {
    TutErrNumSetSocket(code);
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TipcLinkSocketCheck(T_IPC_LINK link, T_IO_CHECK_MODE check_mode, T_REAL8 timeout) {
  T_INT4 *cell = qs::ipc::socket_cell(link);
  if (cell == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  return TutSocketCheck(*cell, check_mode, timeout);
}

T_INT4 TipcLinkSocketSend(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  T_INT4 *cell = qs::ipc::socket_cell(link);
  if (cell == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, -1);
  for (;;) {
    ssize_t n = send(*cell, buffer, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<T_INT4>(n);
    int code = errno;
    if (!retry_after(code)) return io_failure(code);
  }
}

T_INT4 TipcLinkSocketRecv(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  T_INT4 *cell = qs::ipc::socket_cell(link);
  if (cell == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, -1);
  for (;;) {
    ssize_t n = recv(*cell, buffer, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<T_INT4>(n);
    if (n == 0) return qs::fail(T_ERR_END_OF_FILE, -1);
    int code = errno;
    if (!retry_after(code)) return io_failure(code);
  }
}

T_BOOL TipcLinkSocketSetBlockMode(T_IPC_LINK link, T_BOOL block_mode) {
  T_INT4 *cell = qs::ipc::socket_cell(link);
  if (cell == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  if (!TutSocketSetBlockMode(*cell, block_mode)) return T_FALSE;
  link->block_mode = block_mode;
  return T_TRUE;
}

T_BOOL TipcLinkSocketGetMultiplexSource(T_IPC_LINK link, T_INT4 *source_return) {
  T_INT4 *cell = qs::ipc::socket_cell(link);
  if (cell == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  *source_return = *cell;
  return T_TRUE;
}

T_BOOL TipcLinkSocketParsePort(T_CONST_STR text, T_INT4 *port_return) {
  if (text == nullptr || port_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  bool digits = true;
  T_INT4 port = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      digits = false;
      break;
    }
    port = port * 10 + (*p - '0');
    // A number that no port can have, however many digits follow.
    if (port > kMaxPort) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  if (digits) {
    *port_return = port;
    return T_TRUE;
  }
  struct servent entry;
  struct servent *found = nullptr;
  char work[4096];
  if (getservbyname_r(text, "tcp", &entry, work, sizeof work, &found) != 0 || found == nullptr) {
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  *port_return = ntohs(static_cast<uint16_t>(found->s_port));
  return T_TRUE;
}

T_BOOL TipcWinLinkSocketSetMultiplex(void) { return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE); }

}  // extern "C"
