// Private helpers of the monitoring support inside every client.  Not a public header.
#pragma once

#include <string>
#include <vector>

#include "../conn_record.h"
#include "../internal.h"

namespace qs::ipc::mon {

// The value of option monitor_scope ("/*" when it cannot be read).
std::string current_scope();
// A name completed with the default subject prefix, "@" as it is.
std::string complete_name(const char *name);

// Sends a status or answer to a watcher or poller: destination `dest`, the single destination
// server `server` (when not empty), through the server session without the server_msg_send
// check.  The message is destroyed; a send error is dropped.
void send_to_monitor(T_IPC_MSG msg, const char *dest, const char *server);
// A new message of a standard type, or nullptr.
T_IPC_MSG new_msg(T_INT4 type);

// The fields of the time status and of the time poll answer (after client_name).
void append_time_fields(T_IPC_MSG msg);
// The fields of the buffer status and of the buffer poll answer (after client_name).
void append_buffer_fields(T_IPC_MSG msg, T_IPC_CONN conn);

// current_sbrk and sbrk_delta_since_startup of a general answer (the client's and the server's):
// the program break and its growth since start-up, the delta taken at full width, each sent as
// its low 32 bits (the fields are int4 on the wire, the break a 64-bit address).
void append_break_fields(T_IPC_MSG msg);
// The option groups of an option answer (the client's and the server's): "@" every option whose
// name does not begin with "_", in name order, otherwise the named one; false when there is none.
bool append_options(T_IPC_MSG msg, const char *name);

// The four counts of a traffic record (messages sent, received, bytes sent, received).
void append_traffic_fields(T_IPC_MSG msg, const T_IPC_MSG_TRAFFIC_STRUCT &t);

// The traffic counters of a type and of a subject (nullptr when none was counted), read under
// the process mutex by the caller.
const T_IPC_MSG_TRAFFIC_STRUCT *type_traffic(T_INT4 type);
struct SubjectTraffic {
  std::string name;
  T_IPC_MSG_TRAFFIC_STRUCT counts;
};
// The subject records in ascending byte order of the names; `only` limits them to one name
// (compared without case).
std::vector<SubjectTraffic> subject_traffic(const char *only);

// The number of watch destinations and the reference count of one (-1 when there is none):
// what the tests look at.
size_t dest_count();
T_INT4 dest_refs(const char *watcher);

// Creates the nine poll answer handlers on the server connection; each created callback is
// handed to `keep`.
void answers_create(T_IPC_CONN conn, void (*keep)(T_CB cb));
// The start requests of every watch this process holds as a monitor, in the order they are sent
// again on a new full server connection (the caller sends and destroys them).
std::vector<T_IPC_MSG> watches_to_resend();

}  // namespace qs::ipc::mon
