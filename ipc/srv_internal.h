// Private state of the process's server session.  Not a public header.
//
// The session (creation, statuses, sending, the main loop, the subscription table) and the
// search for a server (server names, starting a server, discovery, the connect exchange) are
// separate modules; this header is the contract between them.
#pragma once

#include <string>

#include "internal.h"

// One entry of the subscription table (struct IpcSrvSubscription, qsipc/srv.h): the subject
// (a private copy, normally with the default subject prefix) and whether the process takes
// part in load balancing for it.

namespace qs::ipc::srv {

// Process-wide state of the server session, all empty until first use.
struct State {
  T_IPC_CONN conn = nullptr;              // the connected server connection (full session)
  T_IPC_CONN warm_conn = nullptr;         // the warm record (no link); at most one is set
  T_HASH_TABLE subscribe_table = nullptr; // name (no case) -> IpcSrvSubscription*
  T_OPTION msg_send = nullptr;            // option server_msg_send; set once initialised
  T_OPTION auto_connect = nullptr;        // option server_auto_connect, looked up when needed
  bool exit_handler_registered = false;   // the exit handler of the search is registered
  // Set while a session is being created or reconnected, and while a lost connection is being
  // recovered: the session's error callback leaves failures then to the code that runs.
  bool changing = false;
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
// Frees every entry; the table stays.
void subscriptions_clear();
// The entry of the subject as given (no prefix added), or nullptr.
IpcSrvSubscription *subscription_find(const char *name);

// The session lock (the read/write lock of the session), held for a scope; nothing is locked
// without thread support.
class SrvLock {
 public:
  explicit SrvLock(bool write);
  ~SrvLock();
  // Releases the lock before the end of the scope (once), and takes it again.
  void release();
  void acquire(bool write);
  SrvLock(const SrvLock &) = delete;
  SrvLock &operator=(const SrvLock &) = delete;

 private:
  bool held_;
};

// Whether the caller may turn its hold of the session lock into a write hold at once (always
// without thread support).  On success the caller holds the write lock until it releases its
// hold.
bool lock_upgrade_now();
// Whether the caller holds the session lock for writing (never without thread support).
bool lock_held_for_writing();
// Turns a write hold won by lock_upgrade_now back into a read hold; other threads may change the
// session in between, so the caller looks at the session state again afterwards.
void lock_downgrade();

// The automatic connection rule of every session call that needs a connection; the caller holds
// the session lock.  The full connection; else, when server_auto_connect is TRUE and the lock
// can be taken for writing at once, a new or reconnected full session; else the warm record
// when `accept_warm`; else nullptr with error 502.
T_IPC_CONN conn_for_call(bool accept_warm);

// The option behind a timeout kind of the session's connection, or nullptr for no such kind.
const char *timeout_option(T_INT4 kind);

// The completion of a subject with the default subject prefix.
std::string complete_subject(const char *name);
// The process's unique subject (with the default prefix when it is relative).
std::string unique_subject();

// Whether a control message may run more than echo: its sender is "_server" (the server stamps
// every client's messages with the client's name, so this is the server itself) or a sender the
// string list option trusted_control_senders names.
bool control_sender_trusted(T_IPC_MSG msg);
// Registers the session's process callbacks for control, gmd_failure and gmd_nack on a new
// connection of the session (once each).
void attach_process_cbs(T_IPC_CONN conn);

}  // namespace qs::ipc::srv

extern "C" {

// The session's message logs on a connection of the session (a warm record at its creation, a
// connection just before its connect_call): read or write callbacks of ipcSrvLogCbMsgWrite for
// every type of each log option's class whose option has a value.  The callbacks go with the
// connection; a later change of an option applies to the session's connection of that moment.
void ipcSrvLogCbCreate(T_IPC_CONN conn);
void ipcSrvLogCbMsgWrite(T_PTR conn, T_CB_DATA data, T_PTR arg);

}  // extern "C"


// The search for a server (finding, starting and connecting, with the connect exchange when
// `with_connect_call`).  On success the new connection is in qs::ipc::srv::state().conn.
T_BOOL ipcSrvConnCreate(T_BOOL with_connect_call, T_BOOL allow_start);
// Makes a new connection as ipcSrvConnCreate does but returns it instead of storing it in the
// session state (reconnecting a warm session takes the new link over into the warm record).
T_IPC_CONN ipcSrvConnCreateNew(T_BOOL with_connect_call, T_BOOL allow_start);
