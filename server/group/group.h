// Private helpers shared by the modules of the server group.  Not a public header.
#pragma once

#include <string>
#include <vector>

#include "../internal.h"
#include "../kind.h"

namespace qs::srv::group {

// This server's own name in the group: its unique subject ("" before it has one).
const char *self_name();
bool is_self(const char *name);

// The message of a process callback's data, when it is a valid one.
T_IPC_MSG msg_of(T_CB_DATA data);

// A number option read at each use (dflt when unknown).
T_REAL8 num_option(const char *name, T_REAL8 dflt);

// The link name of a connection ("" without one).
const char *conn_link_name(T_IPC_CONN conn);

// A link name a peer gave: a local-link name whose address holds "/" would point this server
// at a path outside its socket directory; it is refused with a warning naming `from`.
bool peer_link_name_ok(const char *name, const char *from);

// The warning about a malformed server message and its printout.
void bad_msg(T_IPC_MSG msg, const char *warning);

// The fields of a server message read from the first one: `spec` gives their types in order
// ('s' string, 'i' int4, 'h' int2, 'a' string array, 'I' int4 array, 'H' int2 array, '.' any
// type, not read); the message must have exactly as many.  The strings point into the message.
struct Fields {
  std::vector<const char *> strs;
  std::vector<T_INT4> ints;
  std::vector<T_INT2> shorts;
  std::vector<std::vector<const char *>> arrays;
  std::vector<std::vector<T_INT4>> int4_arrays;
  std::vector<std::vector<T_INT2>> int2_arrays;
};
bool read_fields(T_IPC_MSG msg, const char *spec, Fields *out);

// Flushes a server connection with a write budget of server_connect_timeout (its own write
// timeout is off between passes).
bool flush_bounded(T_IPC_CONN conn);

// The initial data for a server new to this group: the announcements of it and its connection
// to the rest of the group, and the description of the group for it, flushed.
bool send_init(T_SRV_SERVER server);

// The sequence rule of one sender: whether `seq` is newer than `last`, the counter wrapping
// from the largest int4 to the smallest.
bool seq_is_new(T_INT4 last, T_INT4 seq);

// The sends and reads of the connect exchange: the list of names of this server's listening
// connections.
std::vector<std::string> own_conn_names();

// Removes the undirected edge between two vertices, if there is one.  True when one was removed.
bool edge_remove(T_GRAPH_VERTEX a, T_GRAPH_VERTEX b);
// Adds an undirected edge labelled with copies of the link name; false when one exists.
bool edge_add(T_GRAPH_VERTEX a, T_GRAPH_VERTEX b, const char *conn_name);

// The server that messages to `server` leave through (itself when it is direct), or NULL.
T_SRV_SERVER first_hop_server(T_SRV_SERVER server);

// Whether the reconnect timer is due now, and the seconds until it is (0 when due); a random
// part of up to half the interval is added to each wait, so that two servers that reach each
// other at once do not keep meeting in their connect calls.
T_REAL8 reconnect_wait();
void reconnect_done();

// The members of this server's group as discovery keeps them: a server that joined (directly
// or not), and any other change (one left).  While the last sweep of server_names looked by
// broadcast, discovery_looking holds as long as this server has no direct server or lacks one
// that has been in its group, and the reconnect timer runs meanwhile.
void member_added(const char *name);
void members_changed();
bool discovery_looking();

}  // namespace qs::srv::group
