// Private helpers of server monitoring.  Not a public header.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "../internal.h"

namespace qs::srv::mon {

using Names = std::vector<std::string>;

// Names compared without regard to case, as the server compares client and subject names.
struct NoCase {
  bool operator()(const std::string &a, const std::string &b) const { return TutStrCmpi(a.c_str(), b.c_str()) < 0; }
};
using NameSet = std::set<std::string, NoCase>;

// This server's name in the group (its unique subject).
const char *self_name();
// The message of a connection process callback's data, or NULL.
T_IPC_MSG msg_of(T_CB_DATA data);

// The three lists of a client names part or result: entry i describes one client.
struct ClientList {
  Names names, infos, servers;
};
// The project's clients in scope, each once (for each pattern, in the project's order), this
// server named as theirs; with skip_marked the clients marked for destruction are left out.
ClientList list_clients(T_SRV_PROJECT project, const Names &scope, bool skip_marked);
// The clients list_clients lists, and the three lists of those clients appended to a message
// (as append_client_list of their list would).
// With a memo, the first pattern each client matches (the size of the scope for none) and the
// info string of a client in scope are kept there and taken from there: a watch, whose scope
// stays, keeps one and forgets a client when it goes.
struct ScopeEntry {
  size_t first;
  std::string info;
};
using ScopeMemo = std::unordered_map<T_SRV_CLIENT, ScopeEntry>;
std::vector<T_SRV_CLIENT> clients_in_scope(T_SRV_PROJECT project, const Names &scope, bool skip_marked,
                                           ScopeMemo *memo = nullptr);
void append_clients(T_IPC_MSG msg, const std::vector<T_SRV_CLIENT> &clients, const ScopeMemo *memo = nullptr);
// Appends the three lists read from the message's read position; false when one is missing.
bool read_client_list(T_IPC_MSG msg, ClientList *list);
void append_client_list(T_IPC_MSG msg, const ClientList &list);

// The request's scope list (the requesting client's monitor_scope patterns).
Names scope_of(T_IPC_MSG msg);
// The patterns of a request about one named subject or client: the name alone, or the scope
// list for "@" (compared without case).
Names patterns_for(const char *name, T_IPC_MSG msg);
bool is_all(const char *name);
// Whether the name matches at least one pattern.
bool in_scope(const Names &patterns, const char *name);
// Stores a copy of the patterns as the message's scope list.
void set_scope(T_IPC_MSG msg, const Names &patterns);

// A new message of the type with the sender and destination given.
T_IPC_MSG new_msg(T_INT4 type, const char *sender, const char *dest);
// Sends through TsrvClientMsgSend and destroys the message.
void send_to(T_SRV_CLIENT client, T_IPC_MSG msg);
// A status or poll result from "_server" to dest: what fill appends, then the change names
// (the started and stopped, or created and destroyed, names of a status; none for a result).
// NULL when the message cannot be made.
template <typename Fill>
T_IPC_MSG status_msg(T_INT4 type, const char *dest, Fill fill, std::initializer_list<const char *> changes = {}) {
  T_IPC_MSG msg = new_msg(type, "_server", dest);
  if (msg == nullptr) return nullptr;
  fill(msg);
  for (const char *s : changes) TipcMsgAppendStr(msg, const_cast<T_STR>(s));
  return msg;
}
// The message of status_msg sent to the client; false when it cannot be made.
template <typename Fill>
bool send_status(T_SRV_CLIENT client, T_INT4 type, const char *dest, Fill fill,
                 std::initializer_list<const char *> changes = {}) {
  T_IPC_MSG msg = status_msg(type, dest, fill, changes);
  if (msg == nullptr) return false;
  send_to(client, msg);
  return true;
}
// Destroys the callback, if there is one.
void destroy_cb(T_CB cb);
// Destroys the server-destroy callbacks (func, with the watch as argument) on each of the
// watch's matching servers.
void destroy_server_cbs(T_SRV_MON_WATCH watch, T_CB_FUNC func);
void append_names(T_IPC_MSG msg, const Names &names);
// Reads a str_array field at the read position; false when there is none.
bool next_names(T_IPC_MSG msg, Names *names);
// The keys of a string-keyed table in strcmp order.
Names sorted_keys(T_HASH_TABLE table);
// The names of the subject's receiving clients of this server, in the order of its list.
Names receivers_of(T_SRV_SUBJECT subject);
// The subjects a client receives, sorted.
Names received_subjects(T_SRV_CLIENT client);
// The info string of a client or server: "<ident>: <user>@<node>".
std::string info_str(const char *ident, const char *user, const char *node);
// The project's clients or subjects, in the order of its tables.
std::vector<T_SRV_CLIENT> project_clients(T_SRV_PROJECT project);
std::vector<T_SRV_SUBJECT> project_subjects(T_SRV_PROJECT project);
// The subjects a subscription request concerns, each once: for each pattern the subject of
// exactly that name and its wildcard matches, or else every subject the pattern matches.
std::vector<T_SRV_SUBJECT> subjects_for(T_SRV_PROJECT project, const Names &patterns);
// The project's clients whose names a pattern matches, each once.
std::vector<T_SRV_CLIENT> clients_for(T_SRV_PROJECT project, const Names &patterns);
// The subjects a subject subscribe poll or watch concerns (its name and its request).
using SubjectsFor = std::vector<T_SRV_SUBJECT> (*)(T_SRV_PROJECT project, const char *name, T_IPC_MSG request);
// The server's: subjects_for the name's patterns.
std::vector<T_SRV_SUBJECT> subscribed_subjects(T_SRV_PROJECT project, const char *name, T_IPC_MSG request);
// The answer part of a subject subscribe poll (handler of the relayed request, or this
// process's own part with no connection): each collected subject with its receivers here.
void answer_subject_subscribe_poll(T_PTR conn, T_CB_DATA data, T_PTR arg, SubjectsFor collect);
// The priming statuses of a subject subscribe watch (one of the local and the relayed watch):
// one per collected subject that has receivers here.
T_BOOL prime_subject_subscribe(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                               T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch,
                               SubjectsFor collect);
// The other servers a request concerns (the servers subscribing a subject of the project that
// a pattern reaches), each once, in the order met.
std::vector<T_SRV_SERVER> servers_in_scope(T_SRV_PROJECT project, const Names &patterns);

// A watch record of the client holding a reference on the request; with `parts` it has room
// for status parts and matching servers.
T_SRV_MON_WATCH watch_create(T_SRV_CLIENT client, T_IPC_MSG set_watch_msg, bool parts);
// Drops the watch's reference on its request, holds the off request instead and relays it.
void watch_hold_off(T_SRV_MON_WATCH watch, T_IPC_MSG off_msg);
// Frees the record with its parts, arrays and names (not merged_status).
void watch_free(T_SRV_MON_WATCH watch);
// The off request of a watch whose watcher goes: a copy of the held request with server
// sequence number 0, only its first `names` fields and an int4 0 after them.
T_IPC_MSG off_request(T_IPC_MSG held, T_INT4 names);
// The common checks of SetWatch: arguments (error 3), flag (7), same state (11).
bool set_watch_admit(T_SRV_CLIENT client, T_BOOL on_now, T_BOOL watch_flag, bool need_msg, T_IPC_MSG msg);

// The end of a watch whose watcher goes: the off request of the held one (see off_request),
// handed to the kind's SetWatch, then destroyed.
template <typename SetOff>
void turn_off_for_gone_watcher(T_SRV_MON_WATCH watch, T_INT4 names, SetOff set_off) {
  if (watch == nullptr) return;
  T_IPC_MSG off = off_request(watch->set_watch_msg, names);
  set_off(off);
  if (off != nullptr) TipcMsgDestroy(off);
}

// ---- the relay across the server group, on the watching or polling server ----

// Sends a request (on or off) to the servers as one acknowledged group message.
void relay_to_servers(T_IPC_MSG msg, T_PTR_ARY servers);
// Adds a server to the watch's matching_servers with its server-destroy callback (cb_server_lost,
// at the priority of the watch's kind).
void watch_add_server(T_SRV_MON_WATCH watch, T_SRV_SERVER server);
// Adds the other servers in scope of the patterns to matching_servers (see servers_in_scope).
void watch_add_servers_in_scope(T_SRV_MON_WATCH watch, const Names &patterns);
// A server that began to subscribe the subject joins matching_servers when the subject is one
// of the watcher's project that a pattern of the watch reaches; it gets a copy of the request
// numbered anew (the group record of the first send keeps the held request for resends).
void server_came_into_scope(T_SRV_MON_WATCH watch, T_SRV_SERVER server, T_SRV_SUBJECT subject);
// The server-destroy callback of a server in matching_servers: it leaves the array and what
// the watcher was told of its part is taken back (the kinds' reports below).
void cb_server_lost(T_PTR server, T_CB_DATA data, T_PTR watch);
void names_server_lost(T_SRV_MON_WATCH watch, T_SRV_SERVER server);
void subscribe_server_lost(T_SRV_MON_WATCH watch, T_SRV_SERVER server);
// The server-subscribe callback of a watch relayed to the servers in scope: a server that
// begins to subscribe and is not among matching_servers comes into scope.
void cb_server_subscribe(T_PTR server, T_CB_DATA data, T_PTR watch);
// Whether a subscription request's patterns reach the subject: a wildcard pattern matching its
// name, a plain one naming it or matched by it (a wildcard subject).
bool subject_reached(const Names &patterns, T_SRV_SUBJECT subject);
// Sends an answer of this server to the polling server named by the request's sender server:
// the destination server list names it alone and a copy of the request's scope list goes with
// it (not acknowledged).  Dropped when that server is no longer known.
void send_back_to_polling_server(T_IPC_MSG request, T_IPC_MSG answer);
// Whether the two messages carry the same scope list (patterns compared without case).
bool same_scope(T_IPC_MSG a, T_IPC_MSG b);
// The client of this server whose subject a status, part or request names (its sender or
// destination), as its absolute name.  NULL when there is none; with a NULL project among all
// clients of this server.
T_SRV_CLIENT client_of_subject(T_SRV_PROJECT project, const char *subject);
// The sender of a message, or NULL.
const char *sender_of(T_IPC_MSG msg);

// ---- the relay across the server group, on a server in scope ----

// What tells the relayed kinds apart.
struct RelayKind {
  T_INT4 type;                               // the set-watch request
  const char *handler;                       // the handler's name, for its warnings
  T_HASH_TABLE T_SRV_SERVER_STRUCT::*table;  // the watching server's table of the kind
  int names;                                 // the name fields before watch_status: 0, 1 or 2
  bool hand_over;                            // the request goes to the watched clients
  // After the record is made and kept: the first parts and the kind's callbacks.
  void (*start)(T_SRV_SERVER_MON_WATCH watch);
  // Before the record goes: the kind's callbacks destroyed.
  void (*stop)(T_SRV_SERVER_MON_WATCH watch);
};
// The kinds' parts: first parts and callbacks on, callbacks off.
void relayed_client_names_start(T_SRV_SERVER_MON_WATCH watch);
void relayed_client_names_stop(T_SRV_SERVER_MON_WATCH watch);
void relayed_subject_names_start(T_SRV_SERVER_MON_WATCH watch);
void relayed_subject_names_stop(T_SRV_SERVER_MON_WATCH watch);
void relayed_subject_subscribe_start(T_SRV_SERVER_MON_WATCH watch);
void relayed_subject_subscribe_stop(T_SRV_SERVER_MON_WATCH watch);
void relayed_client_subscribe_start(T_SRV_SERVER_MON_WATCH watch);
void relayed_client_subscribe_stop(T_SRV_SERVER_MON_WATCH watch);
void relayed_client_watch_start(T_SRV_SERVER_MON_WATCH watch);
void relayed_client_watch_stop(T_SRV_SERVER_MON_WATCH watch);
// The kind of a relayed set-watch request type, or NULL.
const RelayKind *relay_kind(T_INT4 type);
// The intake of a relayed set-watch request (the handlers of server connections).
void relayed_set_watch(T_INT4 type, T_CB_DATA data);
// The patterns of a relayed watch: the scope list for the names kinds, else the watched name
// (the scope list for "@").
Names relayed_patterns(T_SRV_SERVER_MON_WATCH watch);
// Sends a part to the watching server as an acknowledged message and destroys it.
void send_part(T_SRV_SERVER_MON_WATCH watch, T_IPC_MSG part);
// Hands the request to the project's clients matching the patterns (each once), giving it back
// its destination afterwards.
void hand_over(T_SRV_PROJECT project, T_IPC_MSG msg, const Names &patterns);

// Sets the message's destination server list to the servers' names.
void set_dest_servers(T_IPC_MSG msg, const std::vector<T_SRV_SERVER> &servers);
// With at least one server: the destination server list, then the forward towards each along
// the first hops (this server is not among them).
void route_to_servers(T_IPC_MSG msg, const std::vector<T_SRV_SERVER> &servers);

// A client poll on its way: the request gets the poller's project, goes to the other servers
// where matching clients are connected, and is handed to this server's matching clients.
void send_client_poll(T_SRV_PROJECT project, const char *client_name, T_IPC_MSG msg);

// Monitoring of message contents and configuration is served only to trusted peers.  The
// others get one warning per client on the console, and each refused request is answered with
// a warning message (from "_server" to "_client": the id field names the request's message
// type, the text says why) so that the monitor need not wait for an answer that never comes.
bool trusted_for(T_SRV_CLIENT client, const char *request, T_IPC_MSG msg);

}  // namespace qs::srv::mon
