// What every kind of monitoring shares: scope patterns, message building and sending, the
// collections of clients, subjects and servers a request concerns, and the watch record.
#include <cstring>

#include "mon_internal.h"

namespace qs::srv::mon {

namespace {

T_PTR collect_value(T_PTR /*key*/, T_PTR value, T_PTR arg) {
  static_cast<std::vector<T_PTR> *>(arg)->push_back(value);
  return nullptr;
}

// Takes a copy of the value pointers, so callers loop over a vector and not over the live table.
// The objects are not held, so the pointers are good only while the objects exist.
std::vector<T_PTR> values_of(T_HASH_TABLE table) {
  std::vector<T_PTR> out;
  if (table == nullptr) return out;
  qs::ErrStateGuard keep;
  TutHashTraverse(table, collect_value, &out);
  return out;
}

// A match call that fails, for instance on a malformed pattern, counts as no match.
bool pattern_matches(const std::string &pattern, const char *name) {
  T_BOOL match = T_FALSE;
  qs::ErrStateGuard keep;
  return TipcSubjectMatch(pattern.c_str(), name, &match) && match;
}

}  // namespace

const char *self_name() {
  const char *unique = TipcSubjectGetUnique();
  return unique != nullptr ? unique : "";
}

T_IPC_MSG msg_of(T_CB_DATA data) {
  auto *cb_data = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  return cb_data != nullptr && qs::ipc::msg_valid(cb_data->msg) ? cb_data->msg : nullptr;
}

// Lists clients grouped by the first pattern they match. With scope {"/a", "/b"}, a client
// matching only "/b" gets index 1 and one matching both gets 0, so the second is listed first. An
// index equal to the scope size means no match.
std::vector<T_SRV_CLIENT> clients_in_scope(T_SRV_PROJECT project, const Names &scope, bool skip_marked,
                                           ScopeMemo *memo) {
  // A project holds one client of a name, so a client is listed under the first pattern it
  // matches.
  std::vector<T_SRV_CLIENT> clients = project_clients(project);
  std::vector<size_t> first(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    T_SRV_CLIENT c = clients[i];
    if (memo != nullptr)
      if (auto known = memo->find(c); known != memo->end()) {
        // The kept index refers to a position in the scope, and the key is the client's address. A
        // memo is therefore good only for the scope it was filled with, and an entry must not
        // outlast its client.
        first[i] = known->second.first;
        continue;
      }
    size_t k = 0;
    while (k < scope.size() && !pattern_matches(scope[k], c->name)) ++k;
    first[i] = k;
    // Clients out of scope are remembered as well, with the scope size as index and an empty info
    // string, so their patterns are not tried again.
    if (memo != nullptr) memo->emplace(c, ScopeEntry{k, k < scope.size() ? info_str(c->ident, c->user, c->node) : ""});
  }
  std::vector<T_SRV_CLIENT> out;
  // The outer loop over the patterns gives the order of the result. The destroy mark is read here
  // and not kept in the memo, since it can change between two calls.
  for (size_t k = 0; k < scope.size(); ++k)
    for (size_t i = 0; i < clients.size(); ++i)
      if (first[i] == k && !(skip_marked && clients[i]->destroy_flag)) out.push_back(clients[i]);
  return out;
}

// Builds three lists that belong together by position. The server entry is this server's own name,
// as the clients of the project table are connected here.
ClientList list_clients(T_SRV_PROJECT project, const Names &scope, bool skip_marked) {
  ClientList out;
  const char *self = self_name();
  for (T_SRV_CLIENT c : clients_in_scope(project, scope, skip_marked)) {
    out.names.emplace_back(c->name);
    out.infos.push_back(info_str(c->ident, c->user, c->node));
    out.servers.emplace_back(self);
  }
  return out;
}

// Writes the same three arrays as append_client_list, but points at the clients' names and the
// kept info strings where it can, without copying them into lists first.
void append_clients(T_IPC_MSG msg, const std::vector<T_SRV_CLIENT> &clients, const ScopeMemo *memo) {
  // The info strings kept in the memo are taken as they are; the others are written one after
  // another in one text, each ended by its NUL.
  std::string infos;
  std::vector<const char *> kept(clients.size(), nullptr);
  // Offsets and not pointers, because the text may move while it grows. If the first info is "x:
  // u@n", it takes 6 characters and a NUL, so the second one starts at 7.
  std::vector<size_t> at(clients.size(), 0);
  for (size_t i = 0; i < clients.size(); ++i) {
    T_SRV_CLIENT c = clients[i];
    // An empty info marks a client remembered as out of scope; its text is then built here. A real
    // info string is never empty, since info_str always writes its separators.
    if (memo != nullptr)
      if (auto known = memo->find(c); known != memo->end() && !known->second.info.empty()) {
        kept[i] = known->second.info.c_str();
        continue;
      }
    at[i] = infos.size();
    infos += info_str(c->ident, c->user, c->node);
    infos += '\0';
  }
  static char none[] = "";
  std::vector<T_STR> names, info_ptrs, servers;
  names.reserve(clients.size() + 1);
  info_ptrs.reserve(clients.size() + 1);
  servers.reserve(clients.size() + 1);
  const auto self = const_cast<T_STR>(self_name());
  for (size_t i = 0; i < clients.size(); ++i) {
    names.push_back(clients[i]->name);
    // Pointers into the joined text are taken only now that it has stopped growing.
    info_ptrs.push_back(const_cast<T_STR>(kept[i] != nullptr ? kept[i] : infos.data() + at[i]));
    servers.push_back(self);
  }
  const auto count = static_cast<T_INT4>(clients.size());
  for (std::vector<T_STR> *list : {&names, &info_ptrs, &servers}) {
    // With no clients the call still gets a real array; the count, taken beforehand, stays 0, so
    // the extra entry is not part of the list.
    if (list->empty()) list->push_back(none);
    TipcMsgAppendStrArray(msg, list->data(), count);
  }
}

// The arrays are read into a local part first, so a failed read leaves the caller's list as it
// was. Results are added to the list, which lets several answers be gathered. If the arrays hold
// 3, 2 and 3 entries, 2 are taken.
bool read_client_list(T_IPC_MSG msg, ClientList *list) {
  ClientList part;
  if (!next_names(msg, &part.names) || !next_names(msg, &part.infos) || !next_names(msg, &part.servers)) return false;
  for (size_t k = 0; k < part.names.size() && k < part.infos.size() && k < part.servers.size(); ++k) {
    list->names.push_back(part.names[k]);
    list->infos.push_back(part.infos[k]);
    list->servers.push_back(part.servers[k]);
  }
  return true;
}

// The order of names, infos and servers must stay the same as in read_client_list and
// append_clients.
void append_client_list(T_IPC_MSG msg, const ClientList &list) {
  append_names(msg, list.names);
  append_names(msg, list.infos);
  append_names(msg, list.servers);
}

// Returns copies, so the patterns stay usable when the message is changed or destroyed. A null
// message or a failed read gives an empty scope, which matches nothing.
Names scope_of(T_IPC_MSG msg) {
  Names out;
  T_STR *list = nullptr;
  T_INT4 count = 0;
  qs::ErrStateGuard keep;
  if (msg == nullptr || !TipcMsgGetScopeList(msg, &list, &count)) return out;
  for (T_INT4 i = 0; i < count; ++i)
    if (list[i] != nullptr) out.emplace_back(list[i]);
  return out;
}

bool is_all(const char *name) { return name != nullptr && TutStrCmpi(name, "@") == 0; }

// With the name "@" the scope list of the message decides; another name is the only pattern and
// the scope list is ignored. The name must not be null, as a string is made from it.
Names patterns_for(const char *name, T_IPC_MSG msg) {
  if (is_all(name)) return scope_of(msg);
  return Names{name};
}

bool in_scope(const Names &patterns, const char *name) {
  if (name == nullptr) return false;
  for (const std::string &p : patterns)
    if (pattern_matches(p, name)) return true;
  return false;
}

void set_scope(T_IPC_MSG msg, const Names &patterns) {
  qs::ErrStateGuard keep;
  if (patterns.empty()) {
    TipcMsgSetScopeList(msg, nullptr, 0);
    return;
  }
  auto list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * patterns.size(), "string list"));
  // The array and its strings are allocated one by one and left with the message; nothing here
  // frees them after the call.
  for (size_t i = 0; i < patterns.size(); ++i) list[i] = TutStrDup(patterns[i].c_str());
  TipcMsgSetScopeList(msg, list, static_cast<T_INT4>(patterns.size()));
}

// An empty sender or destination is treated like null and left unset. The caller owns the new
// message and can pass it to send_to, which destroys it.
T_IPC_MSG new_msg(T_INT4 type, const char *sender, const char *dest) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
  if (msg == nullptr) return nullptr;
  if (sender != nullptr && *sender != '\0') TipcMsgSetSender(msg, sender);
  if (dest != nullptr && *dest != '\0') TipcMsgSetDest(msg, dest);
  return msg;
}

// Uses up the message in every case, even with a null client, so the caller must not touch it
// afterwards.
void send_to(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (msg == nullptr) return;
  {
    qs::ErrStateGuard keep;
    if (client != nullptr) TsrvClientMsgSend(client, msg);
  }
  TipcMsgDestroy(msg);
}

// Accepts null so that the result of a callback lookup can be passed straight in, whether or not
// the callback was found.
void destroy_cb(T_CB cb) {
  if (cb != nullptr) TutCbDestroy(cb);
}

// Finds the callbacks through the watch's server list, so it has to run before that list is
// destroyed. Servers already taken off the list are not visited.
void destroy_server_cbs(T_SRV_MON_WATCH watch, T_CB_FUNC func) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(watch->matching_servers); ++i)
    destroy_cb(
        TsrvServerDestroyCbLookup(static_cast<T_SRV_SERVER>(T_GPA_ITEM(watch->matching_servers, i)), func, watch));
}

void append_names(T_IPC_MSG msg, const Names &names) {
  std::vector<T_STR> ptrs;
  ptrs.reserve(names.size() + 1);
  for (const std::string &n : names) ptrs.push_back(const_cast<T_STR>(n.c_str()));
  static char none[] = "";
  if (ptrs.empty()) ptrs.push_back(none);
  TipcMsgAppendStrArray(msg, ptrs.data(), static_cast<T_INT4>(names.size()));
}

// The caller's list is replaced only after a successful read. Null entries become empty strings
// and are not skipped, which keeps parallel arrays in step.
bool next_names(T_IPC_MSG msg, Names *names) {
  T_STR *array = nullptr;
  T_INT4 count = 0;
  if (!TipcMsgNextStrArray(msg, &array, &count)) return false;
  names->clear();
  for (T_INT4 i = 0; i < count; ++i) names->emplace_back(array[i] != nullptr ? array[i] : "");
  return true;
}

Names sorted_keys(T_HASH_TABLE table) {
  Names out;
  if (table == nullptr) return out;
  T_INT4 count = 0;
  qs::ErrStateGuard keep;
  T_PTR *keys = TutHashSortKeys(table, &count, nullptr, nullptr);
  for (T_INT4 i = 0; i < count; ++i) out.emplace_back(static_cast<const char *>(keys[i]));
  // Only the array of pointers is freed; the keys still belong to the table and were copied above.
  if (keys != nullptr) T_FREE(keys, "sorted keys");
  return out;
}

Names receivers_of(T_SRV_SUBJECT subject) {
  Names out;
  if (subject->recv_table != nullptr)
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->recv_table); ++i)
      out.emplace_back(static_cast<T_SRV_CLIENT>(T_GPA_ITEM(subject->recv_table, i))->name);
  return out;
}

Names received_subjects(T_SRV_CLIENT client) { return sorted_keys(client->recv_table); }

// For "x", "u" and "n" the result is "x: u@n". Missing parts are left empty but the separators
// stay, so three nulls give ": @".
std::string info_str(const char *ident, const char *user, const char *node) {
  return std::string(ident != nullptr ? ident : "") + ": " + (user != nullptr ? user : "") + "@" +
         (node != nullptr ? node : "");
}

std::vector<T_SRV_CLIENT> project_clients(T_SRV_PROJECT project) {
  std::vector<T_SRV_CLIENT> out;
  if (project == nullptr) return out;
  for (T_PTR v : values_of(project->client_table)) out.push_back(static_cast<T_SRV_CLIENT>(v));
  return out;
}

std::vector<T_SRV_SUBJECT> project_subjects(T_SRV_PROJECT project) {
  std::vector<T_SRV_SUBJECT> out;
  if (project == nullptr) return out;
  for (T_PTR v : values_of(project->dg_table)) out.push_back(static_cast<T_SRV_SUBJECT>(v));
  return out;
}

std::vector<T_SRV_SUBJECT> subjects_for(T_SRV_PROJECT project, const Names &patterns) {
  std::vector<T_SRV_SUBJECT> out;
  if (project == nullptr) return out;
  std::set<T_SRV_SUBJECT> seen;
  // Overlapping patterns can lead to the same subject more than once; it is listed at its first
  // appearance only.
  auto take = [&](T_SRV_SUBJECT s) {
    if (seen.insert(s).second) out.push_back(s);
  };
  for (const std::string &p : patterns) {
    T_SRV_SUBJECT exact = nullptr;
    {
      qs::ErrStateGuard keep;
      exact = TsrvSubjectLookup(project, p.c_str());
    }
    // A pattern that exists as a subject is answered from that subject and its match table. Only
    // other patterns need the scan over all subjects of the project.
    if (exact != nullptr) {
      take(exact);
      if (exact->match_table != nullptr)
        for (T_INT4 i = 0; i < T_GPA_COUNT(exact->match_table); ++i)
          take(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(exact->match_table, i)));
      continue;
    }
    for (T_SRV_SUBJECT s : project_subjects(project))
      if (pattern_matches(p, s->name)) take(s);
  }
  return out;
}

// Keeps the order of the patterns, like clients_in_scope, but has no memo and also returns clients
// marked for destruction. A client is entered in the seen set only after it matched, so failing
// one pattern does not keep it from matching a later one.
std::vector<T_SRV_CLIENT> clients_for(T_SRV_PROJECT project, const Names &patterns) {
  std::vector<T_SRV_CLIENT> out;
  std::set<T_SRV_CLIENT> seen;
  std::vector<T_SRV_CLIENT> all = project_clients(project);
  for (const std::string &p : patterns)
    for (T_SRV_CLIENT c : all)
      if (pattern_matches(p, c->name) && seen.insert(c).second) out.push_back(c);
  return out;
}

// Other servers are known by what they subscribe to: the subjects matching the patterns are
// gathered first, then the servers subscribed to them. A server subscribed to several of these
// subjects is listed once.
std::vector<T_SRV_SERVER> servers_in_scope(T_SRV_PROJECT project, const Names &patterns) {
  std::vector<T_SRV_SERVER> out;
  if (project == nullptr) return out;
  std::set<T_SRV_SERVER> seen;
  T_HASH_TABLE found = TutHashCreatePtr(8);
  for (const std::string &p : patterns) {
    qs::ErrStateGuard keep;
    TsrvSubjectMatch(project, p.c_str(), found);
  }
  for (T_PTR v : values_of(found)) {
    auto subject = static_cast<T_SRV_SUBJECT>(v);
    if (subject->server_subscribe_table == nullptr) continue;
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->server_subscribe_table); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(subject->server_subscribe_table, i));
      if (seen.insert(server).second) out.push_back(server);
    }
  }
  TutHashDestroy(found, nullptr, nullptr);
  return out;
}

// Adds a reference to the message, so the caller may drop its own. The names start as null and are
// filled in by the caller. Without parts there is no server list, and the functions that add
// servers then do nothing.
T_SRV_MON_WATCH watch_create(T_SRV_CLIENT client, T_IPC_MSG set_watch_msg, bool parts) {
  auto watch = static_cast<T_SRV_MON_WATCH>(T_CALLOC(sizeof(T_SRV_MON_WATCH_STRUCT), "mon_watch"));
  watch->client = client;
  watch->set_watch_msg = set_watch_msg;
  if (set_watch_msg != nullptr) TipcMsgIncrRefCount(set_watch_msg);
  if (parts) {
    watch->matching_servers = TutPtrAryCreate(4);
    watch->status_msgs = TutPtrAryCreate(4);
  }
  return watch;
}

// Drops the watch's reference to the old request and puts the off request in its place without
// adding one. The caller must keep that message alive until the watch is freed. The swap comes
// first because the relay sends whatever message the watch holds.
void watch_hold_off(T_SRV_MON_WATCH watch, T_IPC_MSG off_msg) {
  if (watch->set_watch_msg != nullptr) TipcMsgDestroy(watch->set_watch_msg);
  watch->set_watch_msg = off_msg;
  if (watch->matching_servers != nullptr) TsrvMonSendRoutedSetWatch(watch);
}

// The status messages belong to the watch and are destroyed with it, while the servers are only
// pointed at. The held request is not released here: watch_hold_off has already given up the
// watch's reference.
void watch_free(T_SRV_MON_WATCH watch) {
  if (watch->status_msgs != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(watch->status_msgs); ++i)
      TipcMsgDestroy(static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i)));
    TutPtrAryDestroy(watch->status_msgs, nullptr, nullptr);
  }
  if (watch->matching_servers != nullptr) TutPtrAryDestroy(watch->matching_servers, nullptr, nullptr);
  if (watch->client_name != nullptr) T_FREE(watch->client_name, "watch name");
  if (watch->msg_type_name != nullptr) T_FREE(watch->msg_type_name, "watch name");
  T_FREE(watch, "mon_watch");
}

// Makes an off request from the on request by keeping the leading name fields and ending them with
// 0. With 3 fields held and names 2, the third is cut and a 0 is appended in its place. The held
// message itself stays unchanged.
T_IPC_MSG off_request(T_IPC_MSG held, T_INT4 names) {
  T_IPC_MSG off = TipcMsgClone(held);
  if (off == nullptr) return nullptr;
  qs::ErrStateGuard keep;
  TipcMsgSetSrvSeqNum(off, 0);
  T_INT4 count = 0;
  TipcMsgGetNumFields(off, &count);
  // The smaller number is used, so a message with fewer fields than expected is not lengthened.
  TipcMsgSetNumFields(off, names < count ? names : count);
  TipcMsgAppendInt4(off, 0);
  return off;
}

bool set_watch_admit(T_SRV_CLIENT client, T_BOOL on_now, T_BOOL watch_flag, bool need_msg, T_IPC_MSG msg) {
  if (client == nullptr || (need_msg && msg == nullptr)) return qs::fail(T_ERR_NULL_PTR, false);
  // Only the exact values T_TRUE and T_FALSE pass, which makes the plain comparison with the
  // present state on the next line valid.
  if (watch_flag != T_TRUE && watch_flag != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, false);
  if (watch_flag == on_now) return qs::fail(T_ERR_VAL_SAME, false);
  return true;
}

void cb_server_subscribe(T_PTR server, T_CB_DATA data, T_PTR watch) {
  auto *d = reinterpret_cast<T_SRV_SERVER_SUBSCRIBE_CB_DATA>(data);
  auto w = static_cast<T_SRV_MON_WATCH>(watch);
  // Unsubscribing is ignored here, as the loss of a server has its own callback. A server already
  // listed has had the request and must not get it twice.
  if (d == nullptr || !d->subscribe_flag || w->matching_servers == nullptr ||
      qs::srv::ary_contains(w->matching_servers, server))
    return;
  server_came_into_scope(w, static_cast<T_SRV_SERVER>(server), d->subject);
}

void set_dest_servers(T_IPC_MSG msg, const std::vector<T_SRV_SERVER> &servers) {
  qs::ErrStateGuard keep;
  T_PTR_ARY names = TutPtrAryCreate(static_cast<T_INT4>(servers.size() > 0 ? servers.size() : 1));
  for (T_SRV_SERVER s : servers) TutPtrAryAppend(names, s->name, nullptr);
  TipcMsgSetDestServerList(msg, names, T_TRUE);
  TutPtrAryDestroy(names, nullptr, nullptr);
}

// With no servers it returns before touching the message, so the earlier destination list stays in
// it.
void route_to_servers(T_IPC_MSG msg, const std::vector<T_SRV_SERVER> &servers) {
  if (servers.empty()) return;
  set_dest_servers(msg, servers);
  qs::ErrStateGuard keep;
  TsrvServerRouteMsg(msg);
}

void relay_to_servers(T_IPC_MSG msg, T_PTR_ARY servers) {
  qs::ErrStateGuard keep;
  TsrvServerGroupMsgStart(msg, servers, nullptr);
}

namespace {

// The order in which the watches hear of a lost server: the subscription and per-client
// watches first, then the subject names watches, then the client names watches.
T_INT4 loss_priority(T_SRV_MON_WATCH watch) {
  // A watch without a message gets type 0 and so the default priority, the same as the
  // subscription and per-client watches.
  switch (watch->set_watch_msg != nullptr ? watch->set_watch_msg->type : 0) {
    case T_MT_MON_CLIENT_NAMES_SET_WATCH: return -2;
    case T_MT_MON_SUBJECT_NAMES_SET_WATCH: return -1;
    default: return 0;
  }
}

// The patterns a watch's servers are found with: the scope list for the names kinds, the
// watched name (or the scope list for "@") for the others.
Names watch_patterns(T_SRV_MON_WATCH watch) {
  if (watch->client_name == nullptr) return scope_of(watch->set_watch_msg);
  return patterns_for(watch->client_name, watch->set_watch_msg);
}

}  // namespace

void watch_add_server(T_SRV_MON_WATCH watch, T_SRV_SERVER server) {
  // The loss callback is created only when the server was really added, so a server has one such
  // callback per watch however often it is found.
  if (watch->matching_servers == nullptr || !qs::srv::ary_add_once(watch->matching_servers, server)) return;
  qs::ErrStateGuard keep;
  if (T_CB cb = TsrvServerDestroyCbCreate(server, cb_server_lost, watch)) TutCbSetPriority(cb, loss_priority(watch));
}

void watch_add_servers_in_scope(T_SRV_MON_WATCH watch, const Names &patterns) {
  if (watch->client == nullptr) return;
  for (T_SRV_SERVER s : servers_in_scope(watch->client->app, patterns)) watch_add_server(watch, s);
}

// Decides whether a subscription to this subject concerns the patterns. A wildcard pattern is
// matched against the subject name, and a plain one has to equal it without regard to case. If the
// subject itself is a wildcard, the roles are swapped and the plain pattern is tested against it.
bool subject_reached(const Names &patterns, T_SRV_SUBJECT subject) {
  if (subject == nullptr || subject->name == nullptr) return false;
  const bool wildcard_subject = qs::srv::subject_has_wildcard(subject->name);
  for (const std::string &p : patterns) {
    if (qs::srv::subject_has_wildcard(p.c_str())) {
      if (pattern_matches(p, subject->name)) return true;
    } else if (TutStrCmpi(p.c_str(), subject->name) == 0 || (wildcard_subject && pattern_matches(subject->name, p.c_str()))) {
      return true;
    }
  }
  return false;
}

// Catches up a server that subscribes after the watch was turned on: it joins the list and gets
// the held request alone. Subjects of another project are ignored, even if their names match.
void server_came_into_scope(T_SRV_MON_WATCH watch, T_SRV_SERVER server, T_SRV_SUBJECT subject) {
  if (watch->matching_servers == nullptr || watch->client == nullptr || server == nullptr || subject == nullptr ||
      subject->app == nullptr || subject->app != watch->client->app ||
      qs::srv::ary_contains(watch->matching_servers, server) || !subject_reached(watch_patterns(watch), subject))
    return;
  watch_add_server(watch, server);
  T_IPC_MSG copy = TipcMsgClone(watch->set_watch_msg);
  if (copy == nullptr) return;
  {
    qs::ErrStateGuard keep;
    // The sequence number is reset in a copy, so the held request, which may be relayed or cloned
    // again later, keeps its own.
    TipcMsgSetSrvSeqNum(copy, 0);
    TsrvServerMsgStart(server, copy);
  }
  TipcMsgDestroy(copy);
}

void cb_server_lost(T_PTR server, T_CB_DATA /*data*/, T_PTR watch) {
  auto w = static_cast<T_SRV_MON_WATCH>(watch);
  auto s = static_cast<T_SRV_SERVER>(server);
  // The server leaves the list before the handlers for the kind run, so they see only the servers
  // that remain.
  if (w->matching_servers != nullptr) qs::srv::ary_remove(w->matching_servers, s);
  switch (w->set_watch_msg != nullptr ? w->set_watch_msg->type : 0) {
    case T_MT_MON_CLIENT_NAMES_SET_WATCH:
    case T_MT_MON_SUBJECT_NAMES_SET_WATCH:
      names_server_lost(w, s);
      break;
    case T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH:
    case T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH:
      subscribe_server_lost(w, s);
      break;
    default:
      break;  // the watched clients there simply stop reporting
  }
}

// The poll names the server it came from. If it names none, or that server is no longer known, the
// answer is dropped quietly. The caller still owns the answer in either case.
void send_back_to_polling_server(T_IPC_MSG request, T_IPC_MSG answer) {
  T_STR sender_server = nullptr;
  T_SRV_SERVER polling = nullptr;
  qs::ErrStateGuard keep;
  TipcMsgGetSenderServer(request, &sender_server);
  if (sender_server != nullptr) polling = TsrvServerLookup(sender_server);
  if (polling == nullptr) return;
  set_dest_servers(answer, {polling});
  // The answer carries the scope of its request, so the two compare equal in same_scope.
  set_scope(answer, scope_of(request));
  TsrvServerMsgSend(polling, answer);
}

// Two messages without a scope list count as equal, but a null message equals nothing, not even
// another null. The counts are compared first, so the lists are read only when they have the same
// length.
bool same_scope(T_IPC_MSG a, T_IPC_MSG b) {
  T_STR *la = nullptr, *lb = nullptr;
  T_INT4 na = 0, nb = 0;
  qs::ErrStateGuard keep;
  if (a == nullptr || b == nullptr) return false;
  TipcMsgGetScopeList(a, &la, &na);
  TipcMsgGetScopeList(b, &lb, &nb);
  if (na != nb) return false;
  if (na == 0) return true;
  if (la == nullptr || lb == nullptr) return false;
  return TutStrListEquali(la, na, lb, nb) != T_FALSE;
}

T_SRV_CLIENT client_of_subject(T_SRV_PROJECT project, const char *subject) {
  if (subject == nullptr || *subject == '\0') return nullptr;
  qs::ErrStateGuard keep;
  return TsrvClientLookup(project, subject);
}

// Returns the pointer read from the message and not a copy, so use it while the message is
// unchanged. Null if there is no message or no sender could be read.
const char *sender_of(T_IPC_MSG msg) {
  T_STR sender = nullptr;
  qs::ErrStateGuard keep;
  if (msg != nullptr) TipcMsgGetSender(msg, &sender);
  return sender;
}

}  // namespace qs::srv::mon

extern "C" {

// Sends whatever request the watch holds at the time: the on request when called from set_on, the
// off request when called from watch_hold_off. Having no servers to relay to is a success, not an
// error.
T_BOOL TsrvMonSendRoutedSetWatch(T_SRV_MON_WATCH watch) {
  if (watch == nullptr || watch->set_watch_msg == nullptr || watch->client == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = watch->set_watch_msg;
  if (qs::ipc::msg_app(msg) == nullptr && watch->client->app != nullptr) qs::ipc::msg_set_app(msg, watch->client->app->name);
  if (watch->matching_servers != nullptr && T_GPA_COUNT(watch->matching_servers) > 0)
    qs::srv::mon::relay_to_servers(msg, watch->matching_servers);
  return T_TRUE;
}

}  // extern "C"
