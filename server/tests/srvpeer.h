// Clients of a running server driven by one thread without blocking: each joins with the
// connect exchange and then, turn by turn, a publisher queues numbered messages while less
// than a window waits on its connection and flushes what its socket takes, and a subscriber
// reads what came and checks each publisher's messages arrive in order.  The tests of flow
// control and of many connections share them.
#pragma once

#include <poll.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "srvclient.h"
#include "srvproc.h"

namespace srvtest {

struct Peer {
  std::unique_ptr<RawClient> raw = std::make_unique<RawClient>();
  std::string name;
  // Publisher: messages queued so far.  Subscriber: the next sequence number expected from
  // each publisher, and what it counted.
  int sent = 0;
  std::vector<int> next;
  int received = 0;
  bool broken = false;  // out of order, or the connection ended
};

// Joins `project` under the peer's name, subscribed to `subjects` beside its own name; the
// connection is then non-blocking, with no write timeout and no automatic flush (a flush makes
// one attempt and never waits for write readiness).
inline bool join_connected_peer(bool connected, Peer &peer, const std::string &project,
                                const std::vector<std::string> &subjects) {
  bool ok = connected;
  ClientIdentity id;
  id.unique_subject = peer.name;
  ConnectCall call;
  call.project = project;
  call.subjects = {peer.name};
  call.subjects.insert(call.subjects.end(), subjects.begin(), subjects.end());
  call.lb_flags.assign(call.subjects.size(), 0);
  ok = ok && peer.raw->join(call, 69, id).status == 1;
  return ok && TipcConnSetBlockMode(peer.raw->conn(), T_FALSE) &&
         TipcConnSetTimeout(peer.raw->conn(), T_IPC_TIMEOUT_WRITE, 0.0) && TipcConnSetAutoFlushSize(peer.raw->conn(), -1);
}
inline bool join_peer(ServerProcess &server, Peer &peer, bool local, const std::string &project,
                      const std::vector<std::string> &subjects) {
  const bool connected = local ? peer.raw->connect_local(server.local_path()) : peer.raw->connect_tcp(server.tcp_port());
  return join_connected_peer(connected, peer, project, subjects);
}
// The same over TCP to a port on loopback (a member of a server group).
inline bool join_peer_tcp(int port, Peer &peer, const std::string &project, const std::vector<std::string> &subjects) {
  return join_connected_peer(peer.raw->connect_tcp(port), peer, project, subjects);
}

// Queues string messages "<index> <seq> <padding>" to `subject` while less than `window` bytes
// wait, up to `total` in all, then flushes what the socket takes.
inline bool publish_some(Peer &p, int index, int total, const char *subject, const std::string &padding,
                         T_INT4 window = 64 * 1024) {
  T_IPC_CONN conn = p.raw->conn();
  T_INT4 waiting = 0;
  while (p.sent < total && TipcConnGetWriteSize(conn, &waiting) && waiting < window) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(m, subject);
    TipcMsgAppendStr(m, (std::to_string(index) + " " + std::to_string(p.sent) + " " + padding).c_str());
    bool ok = TipcConnMsgSend(conn, m);
    TipcMsgDestroy(m);
    if (!ok) return false;
    ++p.sent;
  }
  return TipcConnFlush(conn) || TutErrNumGet() == T_ERR_WOULD_BLOCK;
}

// Reads once (up to `reads` receives) and counts the queued messages, each in order from its
// publisher; false once the server closed the connection.
inline bool receive_some(Peer &s, int reads) {
  T_IPC_CONN conn = s.raw->conn();
  for (int i = 0; i < reads; ++i) {
    if (TipcConnRead(conn, 0.0)) continue;
    T_INT4 err = TutErrNumGet();
    if (err == T_ERR_TIMEOUT_REACHED || err == T_ERR_WOULD_BLOCK) break;
    return false;
  }
  while (T_IPC_MSG m = TipcConnMsgNext(conn, 0.0)) {
    // The server's answer to a keep-alive call of the subscriber's is no data.
    if (m->type == T_MT_KEEP_ALIVE_RESULT) {
      TipcMsgDestroy(m);
      continue;
    }
    T_STR text = nullptr;
    int pub = -1, seq = -1;
    TipcMsgSetCurrent(m, 0);
    if (TipcMsgNextStr(m, &text) && std::sscanf(text, "%d %d", &pub, &seq) == 2 && pub >= 0 &&
        pub < static_cast<int>(s.next.size()) && seq == s.next[static_cast<size_t>(pub)]) {
      ++s.next[static_cast<size_t>(pub)];
      ++s.received;
    } else {
      s.broken = true;
    }
    TipcMsgDestroy(m);
  }
  return true;
}

// The peer's socket, for a wait with poll; -1 when it has none.
inline int peer_socket(const Peer &p) {
  T_INT4 fd = -1;
  if (p.raw->conn() == nullptr || !TipcConnGetSocket(p.raw->conn(), &fd)) return -1;
  return fd;
}

}  // namespace srvtest
