// Test support for the connection layer: a link driver `pair` registered through the driver
// API, whose links adopt one end of a socket pair, so tests join two links in one process, or
// a link to a raw descriptor on which they write and read bytes by hand.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qsipc.h"

namespace qstest {

// The driver's client links take the descriptor given as their address ("pair:_node:7").
inline T_BOOL pair_create_client(T_IPC_LINK link, T_CONST_STR, T_CONST_STR address) {
  char *end = nullptr;
  long fd = std::strtol(address, &end, 10);
  if (end == address || *end != '\0' || fd < 0) {
    TutErrNumSet(T_ERR_VAL_INVALID);
    return T_FALSE;
  }
  auto cell = static_cast<T_INT4 *>(T_CALLOC(sizeof(T_INT4), "pair link device"));
  *cell = static_cast<T_INT4>(fd);
  link->device = cell;
  return T_TRUE;
}

inline T_BOOL pair_create_server(T_IPC_LINK, T_CONST_STR) {
  TutErrNumSet(T_ERR_TYPE_INVALID);
  return T_FALSE;
}

// Registers the driver once; the other operations are the socket drivers'.
inline T_IPC_LINK_DRIVER pair_driver() {
  T_IPC_LINK_DRIVER driver = TipcLinkDriverLookup("pair");
  if (driver != nullptr) return driver;
  return TipcLinkDriverCreate("pair", 0, 0, pair_create_server, pair_create_client, TipcLinkSocketAcceptClient,
                              TipcLinkSocketDestroy, TipcLinkSocketCheck, TipcLinkSocketSend, TipcLinkSocketRecv,
                              TipcLinkSocketSetBlockMode, TipcLinkSocketGetMultiplexSource, nullptr, nullptr);
}

// A link that owns the descriptor (closed by TipcLinkDestroy).
inline T_IPC_LINK pair_link(int fd) {
  pair_driver();
  std::string name = "pair:_node:" + std::to_string(fd);
  return TipcLinkCreateClient(name.c_str());
}

// A link on one end of a new stream socket pair and the raw descriptor of the other end, which
// the holder closes (close_raw) to play a peer that goes away.
struct RawPeer {
  T_IPC_LINK link = nullptr;
  int raw = -1;
  RawPeer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    link = pair_link(fds[0]);
    raw = fds[1];
  }
  ~RawPeer() {
    if (link != nullptr) TipcLinkDestroy(link);
    close_raw();
  }
  void close_raw() {
    if (raw >= 0) close(raw);
    raw = -1;
  }
  // A new connection named `name` on the link end, which the connection then owns.
  T_IPC_CONN take_conn(const char *name = "c") {
    T_IPC_CONN conn = TipcConnCreate();
    TipcConnSetName(conn, name);
    TipcConnSetLink(conn, link);
    link = nullptr;
    return conn;
  }
  // Ends what the raw end sends (the link reads the end of the stream after the bytes written)
  // while it still takes what the link sends.
  void end_writes() const { shutdown(raw, SHUT_WR); }
  // Writes all the bytes to the raw end.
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
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;
};

// Two links joined to each other.
struct LinkPair {
  T_IPC_LINK a = nullptr;
  T_IPC_LINK b = nullptr;
  LinkPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    a = pair_link(fds[0]);
    b = pair_link(fds[1]);
  }
  // Hands a link over (to a connection that destroys it); the pair forgets it.
  T_IPC_LINK take_a() {
    T_IPC_LINK l = a;
    a = nullptr;
    return l;
  }
  T_IPC_LINK take_b() {
    T_IPC_LINK l = b;
    b = nullptr;
    return l;
  }
  ~LinkPair() {
    if (a != nullptr) TipcLinkDestroy(a);
    if (b != nullptr) TipcLinkDestroy(b);
  }
  LinkPair(const LinkPair &) = delete;
  LinkPair &operator=(const LinkPair &) = delete;
};

}  // namespace qstest
