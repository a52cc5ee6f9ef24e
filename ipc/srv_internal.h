// Private state of the process's server session.  Not a public header.
//
// The session (creation, statuses, sending, the main loop, the subscription table) and the
// search for a server (server names, starting a server, discovery, the connect exchange) are
// separate modules; this header is the contract between them.
#pragma once

#include "internal.h"

// One entry of the subscription table: the subject (a private copy, normally with the default
// subject prefix) and whether the process takes part in load balancing for it.
struct IpcSrvSubscription {
  T_STR name;
  T_INT4 lb;
};

namespace qs::ipc::srv {

// Process-wide state of the server session, all empty until first use.
struct State {
  T_IPC_CONN conn = nullptr;              // the connected server connection (full session)
  T_IPC_CONN warm_conn = nullptr;         // the warm record (no link); at most one is set
  T_HASH_TABLE subscribe_table = nullptr; // name (no case) -> IpcSrvSubscription*
  T_OPTION msg_send = nullptr;            // option server_msg_send; set once initialised
  T_OPTION auto_connect = nullptr;        // option server_auto_connect, looked up when needed
  bool exit_handler_registered = false;   // the exit handler of the search is registered
};

// The one state record of the process.
State &state();

// First use of the session: looks up server_msg_send and creates the subscription table.
// Returns false with the error number set when it cannot.
bool ensure_init();

// Adds the subject to the subscription table when it is not there (the name is copied); the
// entry's load-balancing word becomes `lb` only when the entry is new.
void subscription_add(const char *name, T_INT4 lb);
// Removes the subject's entry when it is there.
void subscription_remove(const char *name);
// Renames every entry whose name does not begin with "/" to prefix + "/" (unless the prefix
// already ends with one) + old name.
void subscriptions_prefix(const char *prefix);

}  // namespace qs::ipc::srv

// The search for a server (finding, starting and connecting, with the connect exchange when
// `with_connect_call`).  On success the new connection is in qs::ipc::srv::state().conn.
T_BOOL ipcSrvConnCreate(T_BOOL with_connect_call, T_BOOL allow_start);
// Makes a new connection as ipcSrvConnCreate does but returns it instead of storing it in the
// session state (reconnecting a warm session takes the new link over into the warm record).
T_IPC_CONN ipcSrvConnCreateNew(T_BOOL with_connect_call, T_BOOL allow_start);
