// What the fuzz targets over a server link share: a connection joined by a socket pair to an end
// nobody reads, the direct server record on it, and a message's destination-server list.
#pragma once

#include <string>
#include <vector>

#include "group/group.h"
#include "internal.h"
#include "pairlink.h"

namespace srvfuzz {

// A connection of this process whose peer is named `peer_name`; the other end of the pair is
// kept open until the link goes.
struct FuzzLink {
  qstest::LinkPair links;
  T_IPC_CONN peer = nullptr;
  T_IPC_CONN conn = nullptr;
  explicit FuzzLink(const char *peer_name) {
    peer = TipcConnCreate();
    TipcConnSetLink(peer, links.take_a());
    conn = TipcConnCreate();
    TipcConnSetLink(conn, links.take_b());
    T_FREE(conn->unique_subject, "connection peer string");
    conn->unique_subject = TutStrDup(peer_name);
  }
  ~FuzzLink() { TipcConnDestroy(peer); }
  FuzzLink(const FuzzLink &) = delete;
  FuzzLink &operator=(const FuzzLink &) = delete;
};

// The direct server record of the link's connection, an edge of the graph to it and the first
// hops worked out; NULL when the record could not be made.
inline T_SRV_SERVER direct_server(T_IPC_CONN conn) {
  T_SRV_SERVER server = TsrvServerCreateDirect(conn);
  if (server != nullptr) {
    qs::srv::group::edge_add(TsrvThisVertex, server->vertex, "fuzz");
    TsrvServerGroupUpdateFirstHops(T_FALSE);
  }
  return server;
}

// The message's destination-server list: the names given, without the empty ones.
inline void set_dest_servers(T_IPC_MSG msg, std::vector<std::string> &list) {
  T_PTR_ARY names = TutPtrAryCreate(4);
  for (std::string &s : list)
    if (!s.empty()) TutPtrAryAppend(names, s.data(), nullptr);
  TipcMsgSetDestServerList(msg, names, T_TRUE);
  TutPtrAryDestroy(names, nullptr, nullptr);
}

// The group left and the acknowledgement records that are still pending freed.
inline void leave_group() {
  TsrvServerGroupDestroy(0);
  while (auto send_ack = static_cast<T_SRV_SERVER_SEND_ACK>(TutDqFirst(TsrvServerSendAck)))
    TsrvServerSendAckDestroy(send_ack);
}

}  // namespace srvfuzz
