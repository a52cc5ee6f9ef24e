// Private helpers of the connection layer (links, link drivers, connections).  Not a public
// header.
#pragma once

#include <string>

#include "internal.h"

namespace qs::ipc {

// ---- links ----

// The three parts of a full link name driver:node:address.
struct LinkNameParts {
  std::string driver;
  std::string node;
  std::string address;
};
// Cuts a link name at its colons: runs of colons are one separator and a leading colon is
// skipped, so each part is non-empty; text after a colon that follows the address is ignored.
// false when a part is missing.
bool split_link_name(const char *name, LinkNameParts *parts);
// Where a client link of that full name connects: its registered driver (nullptr with error 7
// when a part is missing or no driver has the name), the node translated and `_node` made this
// node's name.  The one reading of a client link name, for the connect and for anything that
// must reach the same peer first (a probe).
T_IPC_LINK_DRIVER client_link_target(const char *name, LinkNameParts *parts);

// Reads until `size` bytes have arrived, waiting for readability before each piece: for
// `timeout` each time (-1.0 for ever) or, with a deadline, only for what is left of it (one
// budget for the whole read, so a peer that trickles bytes cannot stretch it).  The bytes read
// when a wait ran out (error 9) or a read failed, -1 when nothing was read.
T_INT4 link_recv_wait(T_IPC_LINK link, T_PTR buffer, T_INT4 size, T_REAL8 timeout, const qs::Deadline *deadline);

// The descriptor cell of a socket driver's link, or nullptr.
inline T_INT4 *socket_cell(T_IPC_LINK link) { return static_cast<T_INT4 *>(link->device); }

// The part of create and accept that every socket driver shares once its socket exists: the
// socket buffer sizes of `_conn_socket_buffer_size` and the device cell.  A negative descriptor
// fails with the utility library's error.
bool socket_link_attach(T_IPC_LINK link, T_INT4 fd);

// Registers a socket driver (multiplex mode 0, the shared socket operations) with its default
// addresses for servers (`QSserver`) and brokers (`QSbroker`).
bool socket_driver_register(const char *name, T_INT4 network_flag, T_IPC_LINK_CREATE_SERVER_FUNC create_server,
                            T_IPC_LINK_CREATE_CLIENT_FUNC create_client, const char *server_default,
                            const char *broker_default);
// Whether a receive on the link that gives fewer bytes than asked leaves nothing behind it to
// receive: so for the stream sockets of the drivers registered above (local and TCP), whose
// receive takes all the socket holds up to the size asked.  Not for any other driver, which may
// hold bytes of its own or give a datagram at a time.
bool link_short_receive_empties(T_IPC_LINK link);

// ---- the login layer ----

// Wipes and frees a login key the connection still keeps (at its destruction).
void login_key_forget(T_IPC_CONN conn);

}  // namespace qs::ipc
