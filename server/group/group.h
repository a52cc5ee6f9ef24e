// Private helpers shared by the modules of the server group.  Not a public header.
#pragma once

#include <string>
#include <vector>

#include "../internal.h"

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

// Resends every pending acknowledged group message whose resend flag is set (after the group
// changed).
void resend_pending();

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

}  // namespace qs::srv::group
