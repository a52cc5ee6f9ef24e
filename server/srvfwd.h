// Forwarding without repacking (srvfwd.cpp): a message a client sent that the server only routes
// leaves with a header written for each receiver and its fields as they came.  Not a public
// header.
#pragma once

#include "../ipc/msgfwd.h"
#include "internal.h"

namespace qs::srv::fwd {

enum class Path {
  kForward,  // the fields are copied as received wherever they still are in packed form
  kFull,     // the message is packed field by field for every send
};

// What decides the path of a message a client sent.
struct Facts {
  bool enabled = true;        // _server_forward_fields
  bool server_reads = false;  // process callbacks of the server take the message besides routing
  bool sealed_type = false;   // its type is sealed: the sealed form is made and packed for each send
};

// The one rule.
inline Path path_for(const Facts &facts) {
  if (!facts.enabled || facts.server_reads || facts.sealed_type) return Path::kFull;
  return Path::kForward;
}

// The facts of a message the client sent that reached the routing callback: its server request
// and monitoring types have their own process callbacks, which take them instead, so only
// callbacks of every type remain to be asked about.
Facts facts_of(T_SRV_CLIENT client, T_IPC_MSG msg, const RouteOptions &options);
// The same for a message of the type read from the connection.
Facts facts_of(T_IPC_CONN conn, T_INT4 type, const RouteOptions &options);

// Routing from the packet as read (the frame router of a client's connection while the server
// reads it, qs::ipc::conn_set_frame_router): a message that would take the forwarding path and
// is of the usual kind is routed without a message object.  The usual kind: best effort, no
// destination-server or client list, header names as text, from a client of the current
// protocol that sent it to a subject with a record, whose receivers are local clients of the
// current protocol (not the publisher itself) whose connections take packets as bytes
// (qs::ipc::conn_takes_packets) and servers of the group whose first-hop links take them; for a
// load-balanced message the receivers of the subject all local with load balancing on
// (qs::srv::lb_local_choice), the one chosen such a client.  Those receivers (the chosen one)
// get one packet, the received header with the stamps written fresh and the fields as they
// came; each first hop gets one with the project's name and the list of the subscribing servers
// behind it written in as well: the bytes the full path would send them.  For anything else
// (and with _server_route_frames 0) it returns false having changed nothing, and the message
// is built and routed as before.
bool route_frame(T_IPC_CONN conn, const qs::ipc::FrameView &frame, T_PTR client);

// The same for the link of a direct server of the group (the argument is its record): a
// best-effort message of the usual kind with a destination-server list and no server sequence
// number goes on to the other servers the list names (one packet per first hop, with the list
// of the servers behind it) and, when the list names this server, to the receivers of its
// project's subject here (without the project and the list), as TsrvCbServerClientRouteMsg
// sends it.  A subject without route caches, clients held for a guaranteed resend, links or
// receivers that do not take packets, a sealed type: false, and the message is built.
bool route_server_frame(T_IPC_CONN conn, const qs::ipc::FrameView &frame, T_PTR server);

// Routing a message a client sent: within the scope its sends take the path the rule gives.
class Scope {
 public:
  Scope(T_SRV_CLIENT client, T_IPC_MSG msg, const RouteOptions &options)
      : scope_(path_for(facts_of(client, msg, options)) == Path::kForward ? msg : nullptr) {}
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;

 private:
  qs::ipc::ForwardScope scope_;
};

}  // namespace qs::srv::fwd
