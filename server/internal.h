// Private helpers of the server's modules.  Not a public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../ipc/conn_record.h"
#include "qsserver.h"

namespace qs::srv {

// What the server reads of its options for every message a client sends, read again only after
// an option changed (qs::option_generation): one check per message instead of one per option.
struct RouteOptions {
  uint64_t generation = 0;
  std::string completed_prefix;         // default_subject_prefix with exactly one closing "/"
  std::string server_name;              // this server's unique subject as it stamps messages; "" none
  T_REAL8 max_subject_length = 65535.0; // _server_max_subject_length
  bool forward_fields = true;           // _server_forward_fields
  bool route_frames = true;             // _server_route_frames
  T_REAL8 writer_threads = 0.0;         // _server_writer_threads (0: as suits the machine)
  T_REAL8 seal_threads = 0.0;           // _server_seal_threads (0: as suits the machine)
};
extern RouteOptions g_route_options;
const RouteOptions &route_options_read();
inline const RouteOptions &route_options() {
  return g_route_options.generation == qs::option_generation() ? g_route_options : route_options_read();
}

// A subject name made absolute over the server's default_subject_prefix with exactly one "/"
// between the two; a name beginning with "/" is returned as it is.
std::string absolute_subject(const char *name);
// Writes out what TsrvVerbose wrote since the last call (the debug file and standard output):
// once at the end of every pass of the main loop.
void verbose_flush();
// The one form of a client's name by which the server tells names apart (the uniqueness check
// here and across the group, the project's clients by name): absolute, a run of separators as
// one, no trailing separator and letters folded to lower case, since subjects compare that way.
// A client keeps its name as it spelled it (made absolute for the sender of its messages), so
// that what is sent to that sender reaches its subscription.
std::string client_key(const char *name);
// The client of the project whose name has the same key as `name`, or nullptr; the error
// number stays as it is.
T_SRV_CLIENT client_holding(T_SRV_PROJECT project, const char *name);
// The same among the clients of every project.
T_SRV_CLIENT client_holding_anywhere(const char *name);
// Whether `text` is absolute_subject(name), without making it; the second form with the
// completed prefix the caller has (RouteOptions::completed_prefix).
bool is_absolute_subject(const char *text, const char *name);
inline bool is_absolute_subject(const char *text, const char *name, const std::string &completed_prefix) {
  if (name[0] != '/') {
    // The prefix is short (usually "/"): compared here, stopping at the end of a shorter text.
    for (char c : completed_prefix) {
      if (*text != c) return false;
      ++text;
    }
  }
  return std::strcmp(text, name) == 0;
}
// The stamps of a message a client sent (stamp_client_msg): its sender stays when it is the
// client's absolute name as its library writes it; its sender's server when it is this server's
// name, or the server has none.
inline bool sender_stamp_kept(T_SRV_CLIENT client, const char *sender, const RouteOptions &options) {
  return sender != nullptr && is_absolute_subject(sender, client->name, options.completed_prefix);
}
inline bool server_stamp_kept(const char *sender_server, const RouteOptions &options) {
  const std::string &self = options.server_name;
  return self.empty() || (sender_server != nullptr && std::strcmp(sender_server, self.c_str()) == 0);
}

// An empty hash table with keys compared without regard to case, as the server's records
// keep their members.
inline T_HASH_TABLE name_table() { return TutHashCreateStri(4); }

// Registers the traffic counters (TsrvCbConnMsgTrafficEncode at priority -8192 and
// TsrvCbConnMsgTrafficRead) on a client or server connection.
void add_traffic_cbs(T_IPC_CONN conn);

// Calls the callbacks of the type with a T_SRV_CB_DATA record for the object, when the type
// exists.
void cb_type_call(T_INT4 type_number, T_PTR object);
// The callback of that type for the object (NULL: the global ones), function and argument;
// error 3 without a function, 8 while the type does not exist yet.
T_CB cb_lookup(T_INT4 type_number, T_PTR object, T_CB_FUNC func, T_PTR arg);

// Flushes a client or server connection that never blocks: a flush that would block registers
// one write-readiness wait in the session (kept in *wait_obj, with `df` at `priority`), a flush
// that succeeds removes that wait.
enum class FlushOutcome { kFlushed, kWaiting, kFailed };
FlushOutcome flush_or_wait(T_IPC_CONN conn, struct T_IPC_SESSION_OBJECT_STRUCT **wait_obj, T_IPC_SESSION_FUNC df,
                           T_INT2 priority);

// SIGINT outside command mode: whether it arrived, and the end of the process it asks for (the
// two verbose lines, then exit 0), which the main loop runs between dispatches.
bool sigint_received();
void exit_on_sigint();
// Puts the pipe that the SIGINT handler writes to into the server's session (once), so that the
// dispatcher's wait ends on a signal whenever it comes.
void sigint_wake_ensure();

// Pointer arrays as sets: membership, append unless present, removal of a member (false when
// it was not there).  None of them sets the error number.
bool ary_contains(T_PTR_ARY ary, T_PTR item);
bool ary_add_once(T_PTR_ARY ary, T_PTR item);
bool ary_remove(T_PTR_ARY ary, T_PTR item);

// Counts the changes of which clients the projects' name tables hold and of the guaranteed-
// delivery receiver records (made or dropped): a lookup of a receiver's client kept from one
// message to the next is good while the count stays.
// (Read for every load-balanced message: the counts are read in place.)
extern uint64_t g_client_names_generation;
extern uint64_t g_receivers_generation;
inline uint64_t client_names_generation() { return g_client_names_generation; }
inline void client_names_changed() { ++g_client_names_generation; }
// Counts the changes of what load balancing reads about a subject's receivers as a whole: a
// subject's guaranteed-delivery receivers table gaining or losing a receiver, a receiver's
// server, and the subjects a receiver has load balancing off for.  What routing keeps about a
// subject's receivers holds while the count stays.
inline uint64_t receivers_generation() { return g_receivers_generation; }
inline void receivers_changed() { ++g_receivers_generation; }

// The choice of load-balanced routing (srvCbClientRouteLoadBalanced) for a message that owes no
// acknowledgements to a subject whose receivers are all local with load balancing on: the
// cursor the choice leaves the subject and the connected client that gets the message (NULL
// when the one chosen is warm or has no client now: nobody gets it).  False, having changed
// nothing, for a subject without receivers, with a receiver that is not such, or a mode that
// is none of the three; the general routing decides then.  A subject without a cursor yet gets
// its first one, drawn as the general routing draws it; the choice itself is only taken when
// the caller sets the subject's cursor to it.
struct LbChoice {
  T_INT4 cursor = -1;
  T_SRV_CLIENT client = nullptr;
};
bool lb_local_choice(T_SRV_SUBJECT subject, T_INT4 mode, LbChoice *choice);

// Sets the project a message names (NULL: none; an empty name is kept as a text).  The text
// goes into the message's own string blocks: whoever sets or clears a message's project goes
// through here, never frees the string itself.
void msg_set_project(T_IPC_MSG msg, const char *name);

// The next server sequence number (TsrvServerHsn incremented, 1 in place of 0).
T_INT4 next_server_seq_num();

// Sets a message read from the client to carry the client's unique subject as sender and this
// server as sender server, whatever the client wrote there.
void stamp_client_msg(T_SRV_CLIENT client, T_IPC_MSG msg);

// Whether the client may change the server by control commands and stop calls: a local-link
// peer that the system reports as the server's own user or root, or a peer whose address the
// option trusted_peers names.
bool client_trusted(T_SRV_CLIENT client);
// The check behind it, on what the operating system reports of a peer: its uid on a local link
// (-1 when unknown) and its address as "host:port" on TCP (NULL when unknown).  Every right a
// peer claims (control, stop, being another server of the group) is decided here.
bool peer_os_trusted(T_INT4 uid, const char *addr);
// The same for the peer of a connection, from what its handshake recorded.
bool conn_trusted(T_IPC_CONN conn);

// What the system reported of the peer of an established connection.
struct PeerFacts {
  T_INT4 uid = -1;
  T_INT4 pid = -1;
  std::string addr;
};
PeerFacts peer_facts(T_IPC_CONN conn);
// Whether a new connection may take over the name of an old one: on a local link the system's
// uid and pid of both peers are equal; on TCP both come from the same host and the old
// connection fails a keep-alive within server_keep_alive_timeout.  The peers' own claims count
// for nothing here.
bool takeover_allowed(const PeerFacts &old_facts, T_IPC_CONN old_conn, T_IPC_CONN new_conn);
// The host part of "address:port" or "[address]:port".
std::string host_of(const char *addr);
// The reason given when a right is refused because client_trusted said no.
inline constexpr char kUntrustedPeer[] =
    "Peer is not trusted (trusted: a local-link peer of the server's own user, or an address in trusted_peers)";

// The clients with work for the end of a pass: output waiting on their connection, or their
// destruction.  The end-of-pass sync visits these and no other client.  A client joins when the
// first packet enters its empty write buffer, whoever sends it (the connection reports it, so
// also what the connection layer writes on its own), and when it is marked for destruction:
// code that marks a client sets destroy_flag through client_mark_destroy (or TsrvClientDestroy),
// never by hand.  A client whose output its socket did not take yet stays for the next sync.
void client_mark_busy(T_SRV_CLIENT client);
void client_mark_destroy(T_SRV_CLIENT client);
// The client half of one sweep of the sync: flushes the listed clients, then destroys the
// marked ones (several in the order of the walk from the end of TsrvDirectClientTable); what
// these produce for other clients is flushed in the same sweep.  True when it destroyed one.
bool clients_sync();
// The end of a client.  TsrvClientDestroy of a client with more than a slice of subscriptions
// starts its leaving: it is marked, its connection is no longer read or written, and
// leaving_clients_step (once a pass) gives up a slice of its subscriptions, then destroys it
// when none is left; until then it holds its name.  client_destroy_now destroys at once (a
// leaving client too), client_destroy_whole as well unless the client is busy (then it is
// marked); the group's takeover of a name uses it, so that the name is free when it answers.
bool client_leaves_in_slices(T_SRV_CLIENT client);
bool clients_leaving();
bool client_is_leaving(T_SRV_CLIENT client);
// A new connection of a leaving client's name from its own process: checked again
// (TsrvServerClientCheckUnique) once the client is gone.
void wait_for_leaving(T_SRV_CLIENT client, T_IPC_CONN conn);
void leaving_clients_step();
void client_destroy_now(T_SRV_CLIENT client);
void client_destroy_whole(T_SRV_CLIENT client);
// How many clients are listed, and how many the syncs have visited in all (for tests).
size_t busy_client_count();
uint64_t sync_client_visits();
// The names of the clients that have output waiting or are marked for destruction and are not
// listed, one per line; empty when the list is whole (for tests).
std::string busy_list_check();

// Flow control towards publishers (srvflow.cpp).  A receiver (a client, or the link to a
// server) whose waiting output passes the high-water mark holds back the client whose message
// is being processed: its processing stops after the message and its connection leaves the
// read set until every receiver holding it has drained below the low-water mark.  A receiver
// above the mark longer than the hold time limit holds nobody any more (client_max_buffer, or
// for a server link _server_server_max_buffer, then bounds it as before).
namespace flow {
struct Marks {
  T_REAL8 high = 0.0;          // bytes waiting; 0: flow control off
  T_REAL8 low = 0.0;           // at most half the high mark
  T_REAL8 hold_timeout = 0.0;  // seconds; 0: no limit
};
// _server_client_high_water (at most half of client_max_buffer when that is set),
// _server_client_low_water and _server_client_hold_timeout.
Marks marks();
// After a message was queued for the receiver: only output past queued_mark (the high-water
// mark once the marks were read, below any output before; none without flow control) is looked
// at further.
extern T_REAL8 queued_mark;
void queued_past(T_SRV_CLIENT receiver);
inline void queued_for(T_SRV_CLIENT receiver) {
  if (receiver->conn != nullptr && static_cast<T_REAL8>(qs::ipc::conn_write_backlog(receiver->conn)) > queued_mark)
    queued_past(receiver);
}
// The same for the connection of a direct server, through which messages to it and the
// servers behind it leave.
void queued_past_link(T_IPC_CONN link);
inline void queued_for_link(T_IPC_CONN link) {
  if (static_cast<T_REAL8>(qs::ipc::conn_write_pending(link)) > queued_mark) queued_past_link(link);
}
// After a flush of the receiver: releases what it holds once it is below the low mark.
void drained(T_SRV_CLIENT receiver);
void link_drained(T_IPC_CONN link);
// A direct server whose link closes: the publishers its link holds are released, and the link
// is held by nobody.
void link_gone(T_SRV_SERVER server);
// Whether the client, or the reading of a direct server's link, is held back by a receiver.
bool held(T_SRV_CLIENT client);
bool held(T_SRV_SERVER server);
// The client, or the direct server, whose messages are processed within the scope.
class ReadingScope {
 public:
  explicit ReadingScope(T_SRV_CLIENT client);
  explicit ReadingScope(T_SRV_SERVER server);
  ~ReadingScope();
  ReadingScope(const ReadingScope &) = delete;
  ReadingScope &operator=(const ReadingScope &) = delete;

 private:
  T_SRV_CLIENT previous_client_;
  T_SRV_SERVER previous_server_;
};
// A client that goes: the publishers it holds are released, and it is held by nobody.
void forget(T_SRV_CLIENT client);
// The time until the first receiver reaches the hold time limit (-1.0: none), and the end of
// the holds of those that did (once a pass; it also takes up changed marks).
T_REAL8 wait();
void expire();
// Clients held now, and holds begun in all (for tests and the dump).
size_t held_count();
uint64_t holds_total();
}  // namespace flow

// One copy of the message per first hop of the collected server names, each copy naming the
// servers behind its hop; names of unknown or unreachable servers are dropped.  The message
// ends with an empty destination-server list.
void send_by_first_hop(T_IPC_MSG msg, T_SRV_DEST_SERVER_LIST collected);
// The same for one server name (no lists are made), and for one server's record found by
// that name (the copy names the server as spelled).
void send_by_first_hop(T_IPC_MSG msg, T_STR name);
void send_by_first_hop(T_IPC_MSG msg, T_SRV_SERVER server, T_STR name);
// Sends the copies of pending acknowledged messages that waited for a path to a server they
// name (TsrvServerMsgStart, TsrvServerGroupMsgStart with a list), where there is one now.
void send_unsent();

// Unique client names across the group: asks the servers that could have a client of the name
// (they subscribe its subject, or a wildcard covering it, in the project, or in any project when
// `project` is NULL); true when the
// connection was handled (waits for the answers, or refused because a check of the name is
// pending already), false when there is nobody to ask.
bool unique_check_group(T_IPC_CONN conn, T_SRV_PROJECT project, const std::string &name);
// The last answer of a check came (or the servers owing the others went): accept or refuse.
void unique_check_complete(T_IPC_MSG call);
// Connections waiting longer than client_connect_timeout are refused and closed, and answers
// held back for a sign of life of an old client are given; the seconds until the next is due.
T_REAL8 unique_check_wait();
void unique_check_expire();

// A merged monitoring poll sent to other servers is complete (every asked server answered or
// left the group): the poll leaves its client's mon_polls and its result is sent.
void mon_poll_complete(T_IPC_MSG request);
// Frees an acknowledged group message's record without its completion (its sender is gone).
void server_send_ack_discard(T_SRV_SERVER_SEND_ACK send_ack);

// A boolean option that is known and TRUE.
bool option_true(const char *name);
// Sends control "quit force" to every directly connected client and flushes each.
void quit_all_clients();
// Passes a stop of type 2 or 4 on to every direct server but the one it came from and flushes
// them.  A stop this server accepted from a client (from_msg NULL) is numbered from its server
// sequence counter, so that the servers of a cycle act on each stop once.
void stop_relay(T_INT4 type, T_IPC_MSG from_msg, T_SRV_SERVER from_server);

// TsrvClientMsgSend with the packet shared by every client one routing sends the message to.
bool client_msg_send_shared(T_SRV_CLIENT client, T_IPC_MSG msg, qs::ipc::SharedPacket &packet);
// A packet packed for the client's current-protocol connection (qs::ipc::conn_takes_packets)
// sent as those sends send a message whose descriptors and data take field_bytes: the same
// checks (a client marked for destruction gets nothing, client_max_buffer), the client marked
// for destruction when the send fails, flow control told of what waits.
bool client_packet_send(T_SRV_CLIENT client, const void *bytes, T_INT4 n, T_INT4 field_bytes,
                        const qs::ipc::CountingEncode &counting);
// The same for the first-hop link of a server of the group (TsrvServerMsgSend's checks: a server
// marked for destruction gets nothing, _server_server_max_buffer; the server marked when the
// send fails; flow control told of what waits on the link).
bool server_packet_send(T_SRV_SERVER server, const void *bytes, T_INT4 n, T_INT4 field_bytes,
                        const qs::ipc::CountingEncode &counting);

// Runs a record's own callback list and the list it shares with others (its project's), merged
// by priority when both exist, else the one that exists.
void cb_lists_call(T_CB_LIST own, T_CB_LIST shared, T_PTR object, T_CB_DATA data);

// Whether a subject name holds a wildcard: "*" or "..." anywhere (no client's name may).
bool subject_has_wildcard(const char *name);

// The index of each project's subjects by their components: a subject joins it when created
// and leaves it when destroyed; the candidates of a name are the subjects of the project that may
// match it (every one that does), once each, in the order of their creation.
void subject_index_add(T_SRV_SUBJECT subject);
// A subject was made or destroyed elsewhere than srvdg.cpp: the subjects found by name before
// are not trusted any more.
void subjects_changed();
// The server's subscribe table (TsrvServerSubscribeTable) and the subjects clients stop
// receiving, changed through these by the subjects module of either process kind.  Inside a
// batch of removals (a RemovalBatch is alive: client_unsubscribe_all, client_unsubscribe_names,
// the destructions of one round of the sync, the messages of one read of a server's link, a
// server leaving the group) a subject that leaves the table is taken out with
// the batch's others in one pass when the batch ends, and a released subject is destroyed then
// if it is still unused; outside a batch both happen at once.  Until then the table may still
// hold subjects whose subscribe_flag is off: every reader of the table in the server calls
// server_table_settle first, and so do the callbacks called by type (client and project
// creation and destruction, cb_type_call); the subscription callbacks of the removals
// themselves run unsettled, as within one client's removals.
void server_table_add(T_SRV_SUBJECT subject);
void server_table_remove(T_SRV_SUBJECT subject);
void subject_release(T_SRV_SUBJECT subject);
void server_table_settle();
// The same for another table of subjects: a server's table of the subjects it subscribes
// (T_SRV_SERVER server_subscribe_table), changed by the other server's unsubscriptions.  Inside
// a batch it may still hold the subjects that leave it: its readers call table_settle first,
// and a table destroyed inside a batch is table_forget'ed first.
void table_add(T_PTR_ARY table, T_SRV_SUBJECT subject);
void table_remove(T_PTR_ARY table, T_SRV_SUBJECT subject);
void table_settle(T_PTR_ARY table);
void table_forget(T_PTR_ARY table);
void removals_begin();
void removals_end();
class RemovalBatch {
 public:
  RemovalBatch() { removals_begin(); }
  ~RemovalBatch() { removals_end(); }
  RemovalBatch(const RemovalBatch &) = delete;
  RemovalBatch &operator=(const RemovalBatch &) = delete;
};
// A subject that goes leaves its project's tables, the index and an open batch (traced); its
// destroy callbacks run.
void subject_unlist(T_SRV_SUBJECT subject);
// The last of a subject's destruction, its tables already freed: its callback lists and record
// go, then its project if that is now unused.
void subject_free(T_SRV_SUBJECT subject, T_SRV_PROJECT project);
void subject_index_remove(T_SRV_SUBJECT subject);
void subject_index_candidates(T_SRV_PROJECT project, const char *name, std::vector<T_SRV_SUBJECT> &out);

// Checks every subject of the project against its own lists and the subject matcher: the
// links (symmetric, exactly the matching pairs with a wildcard on one side), each route cache
// rebuilt from the own lists of the subject and its linked subjects, the wildcard table and
// the clients' tables of received subjects.  Returns what differs, one line each; empty when
// all holds.
std::string check_subjects(T_SRV_PROJECT project);

// Warnings that a client gets once: true the first time for (client, what).  A destroyed
// client's entries are forgotten.
bool warn_once(T_SRV_CLIENT client, const char *what);
// Warnings that a client gets at most once a second for (client, what): true when it is due,
// with the number of those held back since the last one.
bool warn_throttled(T_SRV_CLIENT client, const char *what, long *held);
// " (<n> more since the last such warning)" for n > 0, else empty.
std::string held_back(long held);
// Every text from a peer that reaches the log goes through these two.  peer_text: the text cut to
// kPeerTextMax bytes, with its size said when it was longer ("NULL" for none), its control
// bytes written as \xNN; client names in log lines go through it too.  report_request:
// the warning about a client's message (malformed, refused), then the message printed with every
// line cut the same way; at most once a second per client and warning, with the number of those
// held back since (a NULL client: every time; a NULL message: the warning alone).
constexpr size_t kPeerTextMax = 256;
std::string peer_text(const char *text);
void report_request(T_SRV_CLIENT client, const char *warning, T_IPC_MSG msg);
void forget_warnings(T_SRV_CLIENT client);
// Whether a subject name a peer sent is longer than _server_max_subject_length (65535 bytes,
// 0: no bound); such a name is refused, with a warning at most once a second per client.
bool subject_too_long(T_SRV_CLIENT client, const char *name, const char *what);
// The same for a name whose length (strlen) the caller has, against the options it has; the
// warning of a refusal.
bool subject_refused(T_SRV_CLIENT client, size_t length, T_REAL8 limit, const char *what);
inline bool subject_too_long(const RouteOptions &options, T_SRV_CLIENT client, const char *name, size_t length,
                             const char *what) {
  const T_REAL8 limit = options.max_subject_length;
  return limit > 0.0 && static_cast<T_REAL8>(length) > limit && subject_refused(client, length, limit, what);
}
// TsrvSubjectLookup of a name whose length (strlen) the caller has, for a project and a name.
T_SRV_SUBJECT subject_lookup(T_SRV_PROJECT project, const char *name, size_t length);

// The client's subscriptions, kept by the subjects module: a subject of connect_call (absolute
// name, load-balancing flag), and every subject the client receives, given up at its end.
void client_subscribe(T_SRV_CLIENT client, const char *subject, T_BOOL lb_flag);
void client_unsubscribe_all(T_SRV_CLIENT client);
// The names of the subjects the client receives, and the end of its subscriptions of some of
// them (those it still has), in one batch.
std::vector<std::string> client_subscriptions(T_SRV_CLIENT client);
void client_unsubscribe_names(T_SRV_CLIENT client, const std::string *first, const std::string *last);

// Accepted connections that wait in the session for their handshake or first message: the time
// until the first of them is due (-1.0 when none waits), the drop of those that are overdue, and
// their number.
T_REAL8 pending_accept_wait();
void pending_accepts_expire();
T_INT4 pending_accept_count();

// One discovery datagram read: text ended by its NUL, "<version> <node>" with a version of at
// least T_SRV_BCAST_PROTOCOL_VERSION.  `text` is the request in this host's characters (empty
// when the datagram holds no NUL), `fields` how many of the two fields it held.
struct DiscoveryRequest {
  enum Status { kNotText, kNoFields, kOldVersion, kAccepted };
  Status status = kNotText;
  std::string text;
  int fields = 0;
  int version = 0;
  std::string node;
};
// Reads the `size` bytes of a datagram; it reads nothing past them.  A datagram that is no text
// (no NUL in it) has its bytes in `text` as packet_text gives them.
DiscoveryRequest parse_discovery_request(const char *data, std::size_t size);
// The bytes of a datagram for a warning: printable characters as they are, every other byte as
// \xNN, cut after kPeerTextMax bytes with the size said.
std::string packet_text(const char *data, std::size_t size);

// Destroys a connection of the server without waiting for its peer, whatever linger time the
// socket inherited: what the kernel still holds is sent in the background, and output the
// server could not write (a peer that stopped reading) is abandoned with a reset.
void conn_close(T_IPC_CONN conn);

// The bound of _server_max_incomplete_bytes on what incomplete messages of all connections hold
// together (0: none).
void set_incomplete_limit(int64_t bytes);
// Clients whose read buffer holds the start of a message: the time until the first of them has
// waited the server's read timeout for the rest (-1.0 when none waits or the timeout is 0), and
// the drop of those that have, with a warning each.
T_REAL8 incomplete_wait();
void incomplete_expire();
// A client held back by flow control is not read, so the start of a message in its buffer
// waits on this server, not on the client: held clients are left out, and a client read again
// has its start timed afresh.
void incomplete_restart(T_SRV_CLIENT client);

// Whether a pass of the main loop (TsrvRunOne) is under way: a run command that a message read
// during the pass carries runs no pass of its own.
bool run_pass_active();

// The wall time for records that the pass's messages stamp (a guaranteed or load-balanced
// subject's last publish): taken once in a pass, at its first use after the pass's wait, and
// read by the pass's later messages; outside a pass the time now.  A pass handles what one wait
// found, so a stamp is older than its message by at most the pass's own length, against
// timeouts counted in seconds.
T_REAL8 pass_wall_time();

// The value of a number option the server keeps a pointer to; 0 when it is absent or unreadable.
T_REAL8 option_value(T_OPTION option);

// The wait of the next pass of the main loop, in seconds (the smallest due time of the timers).
T_REAL8 run_one_wait();

// The record prints' pieces that another process kind's prints share.
namespace print {
// The heading, then "      <name>" for each member of the list.
void members(T_OUT_FUNC out, const char *heading, T_PTR_ARY list, T_STR (*name_of)(T_PTR));
T_STR client_name(T_PTR item);
T_STR subject_name(T_PTR item);
T_STR wacl_name(T_PTR item);
T_STR gmd_client_name(T_PTR item);
T_STR server_name(T_PTR item);
// A subject's first lines (name, flags, guaranteed-publish time) and its callback counts.
void subject_head(T_SRV_SUBJECT s, T_OUT_FUNC out);
void subject_callbacks(T_SRV_SUBJECT s, T_OUT_FUNC out);
using SubjectPrint = void (*)(T_SRV_SUBJECT, T_OUT_FUNC);
// A project as TsrvProjectPrint prints it, each subject by `subject`.
T_BOOL project(T_SRV_PROJECT project, T_OUT_FUNC out, SubjectPrint subject);
}  // namespace print

// The operator commands' pieces that another process kind's commands share.
namespace cmd {
// The line between the records of a listing.
inline constexpr const char *kSeparator = "\n----------------------------------------\n";
// Whether the command's arguments end here.
bool at_end(T_LEXER lx);
// "\nCommand Usage:\n" and the command's help.
void usage(const char *command);
// The reconnect flag of a manual disconnect: 1 with RECONNECT_AFTER_MANUAL_DISCONNECT set.
T_INT4 manual_reconnect_flag();
using ProjectPrint = T_BOOL (*)(T_SRV_PROJECT, T_OUT_FUNC);
// examine of every word but "client": projects printed by `print`, the tables' titles under the
// kind's name; an unknown word gets the error, the usage header and the help.
void examine(const char *what, T_LEXER lx, ProjectPrint print);
}  // namespace cmd

// The options of a process kind at start-up: one created (or found), given its verify function
// and change callback, then its value (required for numbers and booleans), so that the callback
// sees the value.
T_OPTION make_option(const char *name, T_OPT_TYPE type, T_OPTION_VERIFY_FUNC verify, T_CB_FUNC change,
                       T_PTR change_arg);
T_OPTION make_num_option(const char *name, T_REAL8 value, T_OPTION_VERIFY_FUNC verify = TutOptionVerifyNonNeg,
                    T_CB_FUNC change = nullptr, T_PTR change_arg = nullptr);
T_OPTION make_bool_option(const char *name, T_BOOL value, T_CB_FUNC change = nullptr);
// The links listened on ("local, tcp, udp_broadcast" at first), required.
T_OPTION make_conn_names_option(const char *name);
// default_connect_prefix: connect_all, connect_one, connect_all_stop or connect_one_stop.
T_OPTION make_connect_prefix_option();
// The options of the stop gate: enable_stop_msgs (TRUE) and trusted_peers (none).
void make_stop_gate_options();

}  // namespace qs::srv
