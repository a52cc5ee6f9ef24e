// Private pieces of the search for a server, shared by the search, discovery and their tests.
// Not a public header.
#pragma once

#include <string>
#include <vector>

#include "srv_internal.h"

namespace qs::ipc::srv {

// The logical name under which server names are completed (port 5101, local socket QSSERVER).
inline constexpr const char *kServerLogicalName = "QSserver";

// Whether a node name may be handed to a started server: a non-empty host name of letters,
// digits, '-', '.' and '_' that does not begin with '-'.
bool node_name_valid(const char *node);

// The argument vector that starts a session's peer: the program, or, with a command from the
// session's environment variable (QSSERVER_CMD, QSBROKER_CMD), `sh -c '<command> "$@"' sh` followed by the arguments, so that the
// node and the extra words reach the command as arguments and never as shell text.
// extra_args is split at blanks.
// `program` is the peer program run without a command (qsserver, qsbroker).
std::vector<std::string> server_start_argv(const char *command, const char *node, const char *extra_args,
                                           const char *program = "qsserver");

// Discovery: the version both datagrams begin with, the most bytes a datagram may have, and
// the most link names of one answer that are tried.
inline constexpr int kDiscoveryVersion = 46;
inline constexpr size_t kDatagramMax = 512;
inline constexpr size_t kReplyMaxNames = 16;
// The request text for this host's node name, "46 <node>" (the node cut at 255 characters),
// without its NUL.
std::string discovery_request(const char *node);
// One answer to a discovery request: text ended by its NUL, "<version> <host> <link name>..."
// with a version of at least kDiscoveryVersion.  At most kReplyMaxNames names are kept; `cut`
// says the answer listed more.
struct DiscoveryReply {
  enum Status { kNotText, kEmpty, kOldVersion, kNoHost, kAccepted };
  Status status = kNotText;
  long version = 0;
  std::string host;
  std::vector<std::string> names;
  bool cut = false;
};
// Reads the `size` bytes of a datagram; it reads nothing past them.
DiscoveryReply parse_discovery_reply(const char *data, size_t size);

}  // namespace qs::ipc::srv

// Completes one server name over default_protocols (logical name QSserver; QSbroker for the
// broker session's twin) and tries each completion: a udp_broadcast completion runs discovery,
// any other connects a client connection with its handshake.  The first connection made, or NULL.
T_IPC_CONN ipcSrvExpandConnect(T_CONST_STR name);
T_IPC_CONN ipcBrkExpandConnect(T_CONST_STR name);
// The node on which a server for the name would be started (a new string, freed with
// T_FREE), or NULL: through the first completion that is not udp_broadcast, of a network
// driver, or of a local one naming this node.
T_STR ipcSrvGetNodeName(T_CONST_STR name);
// Discovery for one completed udp_broadcast link name: the first connection that an answer
// leads to, or NULL.
T_IPC_CONN ipcSrvBroadcast(T_CONST_STR link_name);
T_IPC_CONN ipcBrkBroadcast(T_CONST_STR link_name);
// The connect_call exchange on a new connection; FALSE with 504 when the server refused, 505
// when its reply is malformed, or the error of the wait.
T_BOOL ipcSrvConnInit(T_IPC_CONN conn);
