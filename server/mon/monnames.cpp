// The client names, subject names and server names watches, the server names poll and the
// builders of their lists.  Client and subject names are merged from one part per server in
// scope (this server's own part first); server names come from this server alone.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "mon_internal.h"

namespace {

using qs::srv::mon::destroy_cb;
using qs::srv::mon::NameSet;
using qs::srv::mon::Names;
using qs::srv::mon::self_name;

const char *str_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Starts from null, so a message whose sender cannot be read gives null. own_part_index tests for
// that before comparing names, while new_part passes the result on as the destination as it
// stands.
T_STR request_sender(T_IPC_MSG msg) {
  T_STR sender = nullptr;
  qs::ErrStateGuard keep;
  TipcMsgGetSender(msg, &sender);
  return sender;
}

// ---- the parts ----

// What a client names watch (local or relayed) knows of the clients it has seen: the first
// pattern of its scope each matches, so that a join matches the newcomer alone.  Kept from the
// watch's start to its end; a client leaves it when it is destroyed.
std::unordered_map<const void *, qs::srv::mon::ScopeMemo> &scope_memos() {
  // The key is the address of the watch, kept as const void * because local and relayed watches
  // are of different types and share this table. An address can be used again after a watch is
  // freed, so the entry is erased when a watch stops and cleared when one starts.
  static std::unordered_map<const void *, qs::srv::mon::ScopeMemo> memos;
  return memos;
}

// Gives a pointer into the table, good until that watch's own entry is erased; entries added for
// other watches do not move it. Null means that no names watch was started under this address, and
// memo_forget then does nothing.
qs::srv::mon::ScopeMemo *memo_of(const void *watch) {
  auto it = scope_memos().find(watch);
  return it != scope_memos().end() ? &it->second : nullptr;
}

// The memo is keyed by the client's address, so an entry left behind could hand its match to a
// later client that gets the same address but has another name.
void memo_forget(const void *watch, T_SRV_CLIENT client) {
  if (qs::srv::mon::ScopeMemo *memo = memo_of(watch)) memo->erase(client);
}

// The client names watches whose own part was not built again for their last statuses: while a
// watch has no other server's part, a status is built straight from the clients, and the part
// only when a status has to merge it with another server's.
std::unordered_set<const void *> &stale_own_parts() {
  // Membership means that the own part in status_msgs lags behind the real clients.
  // client_names_changed puts a watch in, refresh_own_part and a full rebuild take it out, and
  // turning the watch off removes it before the record is freed.
  static std::unordered_set<const void *> stale;
  return stale;
}

// Leaves the lists first and the change names after them, the order in which the readers take the
// fields. A null created means no change fields at all, whereas "" still appends both; a null
// destroyed is then written as "".
void build_client_names(T_IPC_MSG msg, T_SRV_PROJECT project, const Names &scope, const char *created,
                        const char *destroyed, qs::srv::mon::ScopeMemo *memo = nullptr) {
  qs::srv::mon::set_scope(msg, scope);
  qs::srv::mon::append_clients(msg, qs::srv::mon::clients_in_scope(project, scope, true, memo), memo);
  if (created != nullptr) {
    TipcMsgAppendStr(msg, const_cast<T_STR>(created));
    TipcMsgAppendStr(msg, const_cast<T_STR>(str_or_empty(destroyed)));
  }
}

// The patterns form the outer loop, so subjects come out in the order of the scope: those matching
// the first pattern, then those matching the second that are not listed yet. A subject matching
// both is listed once, under the first.
void build_subject_names(T_IPC_MSG msg, T_SRV_PROJECT project, const Names &scope, const char *created,
                         const char *destroyed) {
  qs::srv::mon::set_scope(msg, scope);
  Names names;
  NameSet listed;
  std::vector<T_SRV_SUBJECT> subjects = qs::srv::mon::project_subjects(project);
  for (const std::string &pattern : scope) {
    for (T_SRV_SUBJECT s : subjects) {
      // Only subjects with a receiver on this server count as present, the same rule by which
      // subject_names_change tells a subject's coming and going.
      if (s->recv_table == nullptr || T_GPA_COUNT(s->recv_table) == 0) continue;
      if (!qs::srv::mon::in_scope(Names{pattern}, s->name) || !listed.insert(s->name).second) continue;
      names.emplace_back(s->name);
    }
  }
  qs::srv::mon::append_names(msg, names);
  if (created != nullptr) {
    TipcMsgAppendStr(msg, const_cast<T_STR>(created));
    TipcMsgAppendStr(msg, const_cast<T_STR>(str_or_empty(destroyed)));
  }
}

// Writes two arrays that belong together by index: infos[i] describes names[i]. They stay aligned
// because consider adds to both or to neither. An empty scope gives two empty arrays.
void append_server_names(T_IPC_MSG msg, const Names &scope) {
  Names names, infos;
  NameSet listed;
  // The insert into listed stands last in the test on purpose: a name that fails this pattern is
  // not marked as seen and can still be taken by a later one. Once taken, further entries of the
  // same name are dropped along with their info.
  auto consider = [&](const char *name, const std::string &info, const std::string &pattern) {
    if (name == nullptr || !qs::srv::mon::in_scope(Names{pattern}, name) || !listed.insert(name).second) return;
    names.emplace_back(name);
    infos.push_back(info);
  };
  for (const std::string &pattern : scope) {
    for (T_PTR_ARY table : {TsrvDirectServerTable, TsrvIndirectServerTable}) {
      if (table == nullptr) continue;
      for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
        auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i));
        consider(server->name, qs::srv::mon::info_str(server->ident, server->user, server->node), pattern);
      }
    }
    // This server is in neither table walked above as itself, so it is considered separately and
    // after them within each pattern. Should a table hold an entry under the same name, that entry
    // and its info win.
    T_STR ident = nullptr;
    char user[256] = "";
    char node[256] = "";
    {
      qs::ErrStateGuard keep;
      if (!TipcMonGetIdentStr(&ident) || ident == nullptr) ident = const_cast<T_STR>("<bad ident str>");
      TutGetUserName(user);
      TutGetNodeName(node);
    }
    consider(self_name(), qs::srv::mon::info_str(ident, user, node), pattern);
  }
  qs::srv::mon::append_names(msg, names);
  qs::srv::mon::append_names(msg, infos);
}

// The part of this server among the watch's parts, or -1.
T_INT4 own_part_index(T_SRV_MON_WATCH watch) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(watch->status_msgs); ++i) {
    T_STR sender = request_sender(static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i)));
    // The sender is what identifies a part, compared without regard to case. It holds for this
    // server's parts because new_part stamps each with self_name().
    if (sender != nullptr && TutStrCmpi(sender, self_name()) == 0) return i;
  }
  return -1;
}

// Puts a new part of this server in place of the old one (or first when there is none).
void replace_own_part(T_SRV_MON_WATCH watch, T_IPC_MSG part) {
  // Takes over the part: from here the array owns it, and the message it displaces is destroyed.
  // Callers must not destroy the part or use the old one afterwards.
  T_INT4 i = own_part_index(watch);
  if (i < 0) {
    // Index 0 keeps this server's names ahead of the other servers' in the merged client list, and
    // lets a change named by another server's part win in merge_change.
    TutPtrAryInsertItemAtIndex(watch->status_msgs, part, 0);
    return;
  }
  T_PTR old = nullptr;
  TutPtrAryReplaceItemAtIndex(watch->status_msgs, part, i, &old);
  if (old != nullptr) TipcMsgDestroy(static_cast<T_IPC_MSG>(old));
}

// Addresses the part from this server to whoever asked for the watch. The result can be null, and
// callers then leave the current part in place.
T_IPC_MSG new_part(T_SRV_MON_WATCH watch, T_INT4 type) {
  return qs::srv::mon::new_msg(type, self_name(), request_sender(watch->set_watch_msg));
}

// Cuts a part back to its lists and appends two "", so that a change is reported once.
void reset_part(T_IPC_MSG part, T_INT4 lists) {
  qs::ErrStateGuard keep;
  // Each list is one field, so lists is 3 for client names and 1 for subject names. For example, a
  // client part holding names, infos, servers, "bob", "" is cut to its three lists and then ends
  // in "", "", so the next merge does not report bob again.
  TipcMsgSetNumFields(part, lists);
  TipcMsgAppendStr(part, const_cast<T_STR>(""));
  TipcMsgAppendStr(part, const_cast<T_STR>(""));
}

void reset_parts(T_SRV_MON_WATCH watch, T_INT4 lists) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(watch->status_msgs); ++i)
    reset_part(static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i)), lists);
}

// Reads created and destroyed of a part after its lists; the merged names take a name that is
// not "" (the last part read wins).
void merge_change(T_IPC_MSG part, std::string *created, std::string *destroyed) {
  // Reads from the current position, so the caller must have just read the lists of the part, all
  // three for client names. An empty or absent field leaves the result of earlier parts untouched.
  T_STR c = nullptr, d = nullptr;
  qs::ErrStateGuard keep;
  if (TipcMsgNextStr(part, &c) && c != nullptr && *c != '\0') *created = c;
  if (TipcMsgNextStr(part, &d) && d != nullptr && *d != '\0') *destroyed = d;
}

// ---- client names watch ----

void client_names_changed(T_SRV_MON_WATCH watch, T_SRV_CLIENT client, bool created) {
  T_SRV_CLIENT watcher = watch->client;
  // The watcher is not told of its own coming or going, and a client counts only if it belongs to
  // the same project; the project is compared by pointer, not by name.
  if (client == watcher || client->app != watcher->app) return;
  Names scope = qs::srv::mon::scope_of(watch->set_watch_msg);
  if (!qs::srv::mon::in_scope(scope, client->name)) return;
  const char *came = created ? client->name : "";
  const char *went = created ? "" : client->name;
  // With no other server's part there is nothing to merge, so the status is written directly from
  // the clients and the stored part is left as it was. The change names go straight into the
  // status and not into the part, so no later merge can report them twice.
  if (T_GPA_COUNT(watch->status_msgs) == 1 && own_part_index(watch) == 0) {
    // The status is what this server's part would list.
    qs::srv::mon::ScopeMemo *memo = memo_of(watch);
    const std::vector<T_SRV_CLIENT> clients = qs::srv::mon::clients_in_scope(watcher->app, scope, true, memo);
    // Records that the stored part is now out of date. The next call of
    // TsrvMonSendClientNamesStatus, for example when another server's part arrives, rebuilds it
    // before merging.
    stale_own_parts().insert(watch);
    qs::srv::mon::send_status(
        watcher, T_MT_MON_CLIENT_NAMES_STATUS, "_client",
        [&](T_IPC_MSG msg) { qs::srv::mon::append_clients(msg, clients, memo); }, {came, went});
    return;
  }
  T_IPC_MSG part = new_part(watch, T_MT_MON_CLIENT_NAMES_STATUS);
  if (part == nullptr) return;
  build_client_names(part, watcher->app, scope, came, went, memo_of(watch));
  replace_own_part(watch, part);
  // The part just built is current and carries the change. If the mark stayed, refresh_own_part
  // would replace this part with one whose change names are "", and the watcher would get the new
  // list without being told who came or went.
  stale_own_parts().erase(watch);
  TsrvMonSendClientNamesStatus(watch);
}

// Builds this server's part of the watch again when its last statuses were built without it.
void refresh_own_part(T_SRV_MON_WATCH watch) {
  // erase gives 0 when the watch was not marked, so this costs one lookup while the part is
  // current. The rebuilt part names no change, since the statuses sent in the meantime have
  // already told each one.
  if (stale_own_parts().erase(watch) == 0) return;
  T_IPC_MSG part = new_part(watch, T_MT_MON_CLIENT_NAMES_STATUS);
  if (part == nullptr) return;
  build_client_names(part, watch->client->app, qs::srv::mon::scope_of(watch->set_watch_msg), "", "", memo_of(watch));
  replace_own_part(watch, part);
}

void cb_client_created(T_PTR client, T_CB_DATA /*data*/, T_PTR watch) {
  client_names_changed(static_cast<T_SRV_MON_WATCH>(watch), static_cast<T_SRV_CLIENT>(client), true);
}

void cb_client_destroyed(T_PTR client, T_CB_DATA /*data*/, T_PTR watch) {
  client_names_changed(static_cast<T_SRV_MON_WATCH>(watch), static_cast<T_SRV_CLIENT>(client), false);
  // Comes after the status, because building that status works with the memo and could enter the
  // leaving client again. Forgetting it last leaves no entry for an address about to be freed.
  memo_forget(watch, static_cast<T_SRV_CLIENT>(client));
}

void cb_client_names_watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR /*arg*/) {
  auto c = static_cast<T_SRV_CLIENT>(client);
  // Goes through the same method as an ordinary request to turn the watch off, so the callbacks,
  // the parts and the tables keyed by the watch are released in one place.
  qs::srv::mon::turn_off_for_gone_watcher(static_cast<T_SRV_MON_WATCH>(c->client_names_watch), 0,
                                          [c](T_IPC_MSG off) { TsrvMonClientNamesSetWatch(c, T_FALSE, off); });
}

// ---- subject names watch ----

// A subject in scope whose first receiver of this server started (created) or whose last one
// stopped (destroyed); false when the subject names part does not change.
bool subject_names_change(T_PTR subject_ptr, T_CB_DATA data, const Names &scope, const char **created,
                          const char **destroyed) {
  // The receiver count is read as the count after the change. A start that leaves 1 receiver is
  // the first, so the subject is created; one that leaves 2 changes nothing. A stop that leaves 0
  // makes it destroyed; one that leaves 1 changes nothing. The names returned point into the
  // subject and must be used while it exists; they mean something only when the result is true.
  auto subject = static_cast<T_SRV_SUBJECT>(subject_ptr);
  auto *d = reinterpret_cast<T_SRV_SUBJECT_SUBSCRIBE_CB_DATA>(data);
  if (d == nullptr || subject == nullptr || !qs::srv::mon::in_scope(scope, subject->name)) return false;
  const T_INT4 receivers = subject->recv_table != nullptr ? T_GPA_COUNT(subject->recv_table) : 0;
  *created = "";
  *destroyed = "";
  if (d->recv_flag) {
    if (receivers > 1) return false;
    *created = subject->name;
  } else {
    if (receivers > 0) return false;
    *destroyed = subject->name;
  }
  return true;
}

void cb_subject_receivers(T_PTR subject_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  Names scope = qs::srv::mon::scope_of(watch->set_watch_msg);
  const char *created = nullptr, *destroyed = nullptr;
  if (!subject_names_change(subject_ptr, data, scope, &created, &destroyed)) return;
  T_IPC_MSG part = new_part(watch, T_MT_MON_SUBJECT_NAMES_STATUS);
  if (part == nullptr) return;
  // Rebuilds the whole part instead of editing it, with the change names after the list. The merge
  // that follows may still send nothing, when another server's part already lists the subject.
  build_subject_names(part, watch->client->app, scope, created, destroyed);
  replace_own_part(watch, part);
  TsrvMonSendSubjectNamesStatus(watch);
}

void cb_subject_names_watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR /*arg*/) {
  auto c = static_cast<T_SRV_CLIENT>(client);
  qs::srv::mon::turn_off_for_gone_watcher(static_cast<T_SRV_MON_WATCH>(c->subject_names_watch), 0,
                                          [c](T_IPC_MSG off) { TsrvMonSubjectNamesSetWatch(c, T_FALSE, off); });
}

// merged_status holds the same string as key and as value, so only the key is freed; freeing the
// value as well would free it twice.
T_PTR free_key(T_PTR key, T_PTR /*value*/, T_PTR /*arg*/) {
  T_FREE(key, "subject name");
  return nullptr;
}

// ---- server names watch ----

void send_server_names_status(T_SRV_MON_WATCH watch, const char *created, const char *destroyed) {
  // Keeps no part between statuses: the list is built anew from the server tables each time, with
  // the scope read again from the stored request. Two "" mean a first status that names no change.
  qs::srv::mon::send_status(
      watch->client, T_MT_MON_SERVER_NAMES_STATUS, "_client",
      [&](T_IPC_MSG msg) { append_server_names(msg, qs::srv::mon::scope_of(watch->set_watch_msg)); },
      {created, destroyed});
}

void cb_server_created(T_PTR server_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  auto server = static_cast<T_SRV_SERVER>(server_ptr);
  auto *d = reinterpret_cast<T_SRV_SERVER_CREATE_CB_DATA>(data);
  // The callback also comes for servers that are not new; new_flag singles out those that are, so
  // a server already known is not announced as created.
  if (d == nullptr || !d->new_flag || server == nullptr) return;
  if (!qs::srv::mon::in_scope(qs::srv::mon::scope_of(watch->set_watch_msg), server->name)) return;
  send_server_names_status(watch, server->name, "");
}

void cb_server_destroyed(T_PTR server_ptr, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  auto server = static_cast<T_SRV_SERVER>(server_ptr);
  if (server == nullptr || !qs::srv::mon::in_scope(qs::srv::mon::scope_of(watch->set_watch_msg), server->name)) return;
  send_server_names_status(watch, "", server->name);
}

void cb_server_names_watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR /*arg*/) {
  auto c = static_cast<T_SRV_CLIENT>(client);
  qs::srv::mon::turn_off_for_gone_watcher(static_cast<T_SRV_MON_WATCH>(c->server_names_watch), 0,
                                          [c](T_IPC_MSG off) { TsrvMonServerNamesSetWatch(c, T_FALSE, off); });
}

bool scope_args_valid(T_IPC_MSG msg, T_SRV_PROJECT project, T_STR *scope_list, T_INT4 num_scopes) {
  // At least one pattern is required, and the pointers are tested before the count.
  // TsrvMonMsgAppendServerNames does not use this test and accepts a count of zero.
  if (msg == nullptr || project == nullptr || scope_list == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (num_scopes <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, false);
  return true;
}

// The watch of a names kind: its record hangs on the watcher (NULL when off).
using WatchSlot = T_PTR T_SRV_CLIENT_STRUCT::*;

// The slot is a pointer to member that picks which of the watcher's records is meant, so one body
// answers for all three kinds of names watch. A record that is not null is itself the flag that
// the watch is on.
T_BOOL get_watch(T_SRV_CLIENT client, WatchSlot slot, T_BOOL *flag) {
  if (client == nullptr || flag == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *flag = client->*slot != nullptr ? T_TRUE : T_FALSE;
  return T_TRUE;
}

bool admit(T_SRV_CLIENT client, WatchSlot slot, T_BOOL watch_flag, T_IPC_MSG set_watch_msg) {
  // Has to come first, because the next statement reads the slot through the client to tell
  // set_watch_admit whether the watch is already on.
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  return qs::srv::mon::set_watch_admit(client, client->*slot != nullptr ? T_TRUE : T_FALSE, watch_flag, true,
                                       set_watch_msg);
}

Names names_of(T_STR *list, T_INT4 count) {
  // Null entries are left out, so the scope can hold fewer patterns than count says. A count of
  // zero or less gives an empty scope without touching the list.
  Names out;
  for (T_INT4 i = 0; i < count; ++i)
    if (list[i] != nullptr) out.emplace_back(list[i]);
  return out;
}

// ---- the parts of other servers, on the watching server ----

// The index in status_msgs of the part whose sender is the name, or -1.
T_INT4 part_index(T_SRV_MON_WATCH watch, const char *name) {
  if (name == nullptr) return -1;
  for (T_INT4 i = 0; i < T_GPA_COUNT(watch->status_msgs); ++i) {
    const char *sender = qs::srv::mon::sender_of(static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i)));
    if (sender != nullptr && TutStrCmpi(sender, name) == 0) return i;
  }
  return -1;
}

// What a names part lists: the three lists of a client names part, or the subject names.
struct PartLists {
  // When false, only list.names is filled, and fill_part then writes one list instead of three.
  bool clients;
  qs::srv::mon::ClientList list;
  // The number of names stands for the whole entry count, so in a client names part infos and
  // servers must be as long as names: fill_part cuts all three at the same place.
  size_t size() const { return list.names.size(); }
};

PartLists read_part(T_IPC_MSG part, bool clients) {
  // The entries are copied out of the message, so the lists stay good after the part is reset or
  // destroyed. A part that cannot be rewound gives empty lists.
  PartLists out{clients, {}};
  qs::ErrStateGuard keep;
  if (!TipcMsgSetCurrent(part, 0)) return out;
  if (clients) {
    qs::srv::mon::read_client_list(part, &out.list);
  } else {
    qs::srv::mon::next_names(part, &out.list.names);
  }
  return out;
}

// Fills a part with the first n entries of the lists and the change names.
void fill_part(T_IPC_MSG part, const PartLists &lists, size_t n, const char *created, const char *destroyed) {
  qs::ErrStateGuard keep;
  // Empties the message and writes it anew, which lets one message serve for every step of growing
  // or shrinking. With names a, b, c and n = 2 the lists hold a and b, followed by the two change
  // names. n must not exceed the size of the lists.
  TipcMsgSetNumFields(part, 0);
  auto first = [n](const Names &all) { return Names(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)); };
  qs::srv::mon::append_names(part, first(lists.list.names));
  if (lists.clients) {
    qs::srv::mon::append_names(part, first(lists.list.infos));
    qs::srv::mon::append_names(part, first(lists.list.servers));
  }
  TipcMsgAppendStr(part, const_cast<T_STR>(created));
  TipcMsgAppendStr(part, const_cast<T_STR>(destroyed));
}

void merge_and_send(T_SRV_MON_WATCH watch, bool clients) {
  if (clients)
    TsrvMonSendClientNamesStatus(watch);
  else
    TsrvMonSendSubjectNamesStatus(watch);
}

// Another server's part.  A server that has answered before has its part replaced; a server's
// first part introduces its names one at a time, through a part growing by one entry that
// names the new one as created.
void take_part(T_SRV_MON_WATCH watch, T_IPC_MSG part, bool clients) {
  // The array will keep this message beyond the callback that delivered it, so it takes a
  // reference of its own. Each way out either leaves the part in status_msgs or gives that
  // reference back with TipcMsgDestroy.
  TipcMsgIncrRefCount(part);
  T_INT4 at = part_index(watch, qs::srv::mon::sender_of(part));
  if (at >= 0) {
    T_PTR old = nullptr;
    TutPtrAryReplaceItemAtIndex(watch->status_msgs, part, at, &old);
    if (old != nullptr) TipcMsgDestroy(static_cast<T_IPC_MSG>(old));
    merge_and_send(watch, clients);
    return;
  }
  PartLists lists = read_part(part, clients);
  T_IPC_MSG growing = TipcMsgCreate(TipcMtLookupByNum(part->type));
  if (growing == nullptr) {
    TipcMsgDestroy(part);
    return;
  }
  // The growing message carries the sender of the real part, since the parts are told apart by
  // sender.
  TipcMsgSetSender(growing, qs::srv::mon::sender_of(part));
  TutPtrAryAppend(watch->status_msgs, growing, nullptr);
  // A first part listing ann and bob leads to two merges: one with ann, created ann, then one with
  // ann and bob, created bob. An empty part leads to none, but it is still stored below, so that
  // the server's next part counts as a replacement.
  for (size_t j = 1; j <= lists.size(); ++j) {
    fill_part(growing, lists, j, lists.list.names[j - 1].c_str(), "");
    merge_and_send(watch, clients);
  }
  // The growing message was appended last and the merges do not add parts, so it is still at the
  // end. The real part takes its place and the growing one is destroyed.
  T_INT4 index = T_GPA_COUNT(watch->status_msgs) - 1;
  T_PTR old = nullptr;
  TutPtrAryReplaceItemAtIndex(watch->status_msgs, part, index, &old);
  TipcMsgDestroy(growing);
  // Its change, if it named one, has been told by the introduction.
  reset_part(part, clients ? 3 : 1);
}

void names_status(T_CB_DATA data, bool clients, const char *handler) {
  T_IPC_MSG part = qs::srv::mon::msg_of(data);
  if (part == nullptr) return;
  {
    qs::ErrStateGuard keep;
    if (!TsrvCbServerGroupMsgCheck(part)) return;
  }
  T_STR dest = nullptr;
  T_SRV_CLIENT client = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcMsgGetDest(part, &dest);
    const char *app = qs::ipc::msg_app(part);
    T_SRV_PROJECT project = app != nullptr && *app != '\0' ? TsrvProjectLookup(app) : nullptr;
    // Looks for the client when the project was found or when the message names none. A message
    // naming a project unknown here leaves client null and ends in the warning below, not in a
    // search without a project.
    if (project != nullptr || app == nullptr || *app == '\0') client = qs::srv::mon::client_of_subject(project, dest);
  }
  if (client == nullptr) {
    TutWarning("%s: client %s does not exist!\n", handler, dest != nullptr ? dest : "");
    return;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(clients ? client->client_names_watch : client->subject_names_watch);
  if (watch == nullptr) {
    TutWarning("%s: client %s not watching!\n", handler, qs::srv::peer_text(client->name).c_str());
    return;
  }
  // A part of an earlier watch with another scope.
  if (!qs::srv::mon::same_scope(part, watch->set_watch_msg) || qs::srv::mon::sender_of(part) == nullptr) return;
  take_part(watch, part, clients);
}

// ---- the relayed names watches, on a server in scope ----

// A part of a relayed names watch for the watching server, from this server to the watching
// client, listing what is in its scope here.
void send_relayed_part(T_SRV_SERVER_MON_WATCH watch, T_INT4 type, const char *created, const char *destroyed) {
  // This server keeps no parts for a relayed watch: each change sends the complete list again. On
  // the watching server take_part puts it in place of the previous one, and the change names after
  // the lists reach the watcher through merge_change.
  T_IPC_MSG part = qs::srv::mon::new_msg(type, self_name(), qs::srv::mon::sender_of(watch->set_watch_msg));
  if (part == nullptr) return;
  Names scope = qs::srv::mon::scope_of(watch->set_watch_msg);
  if (type == T_MT_MON_CLIENT_NAMES_STATUS)
    build_client_names(part, watch->project, scope, created, destroyed, memo_of(watch));
  else
    build_subject_names(part, watch->project, scope, created, destroyed);
  qs::srv::mon::send_part(watch, part);
}

void relayed_client_changed(T_SRV_SERVER_MON_WATCH watch, T_SRV_CLIENT client, bool created) {
  // There is no test for the watcher itself as in client_names_changed, because a relayed watch
  // holds a project and the request but no local client record for the watcher.
  if (client == nullptr || client->app != watch->project ||
      !qs::srv::mon::in_scope(qs::srv::mon::scope_of(watch->set_watch_msg), client->name))
    return;
  send_relayed_part(watch, T_MT_MON_CLIENT_NAMES_STATUS, created ? client->name : "", created ? "" : client->name);
}

void cb_relayed_client_created(T_PTR client, T_CB_DATA /*data*/, T_PTR watch) {
  relayed_client_changed(static_cast<T_SRV_SERVER_MON_WATCH>(watch), static_cast<T_SRV_CLIENT>(client), true);
}

void cb_relayed_client_destroyed(T_PTR client, T_CB_DATA /*data*/, T_PTR watch) {
  relayed_client_changed(static_cast<T_SRV_SERVER_MON_WATCH>(watch), static_cast<T_SRV_CLIENT>(client), false);
  memo_forget(watch, static_cast<T_SRV_CLIENT>(client));
}

void cb_relayed_subject_receivers(T_PTR subject, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_SERVER_MON_WATCH>(watch_ptr);
  const char *created = nullptr, *destroyed = nullptr;
  if (subject_names_change(subject, data, qs::srv::mon::scope_of(watch->set_watch_msg), &created, &destroyed))
    send_relayed_part(watch, T_MT_MON_SUBJECT_NAMES_STATUS, created, destroyed);
}

}  // namespace

extern "C" {

T_BOOL TsrvMonBuildClientNamesMsg(T_IPC_MSG msg, T_SRV_PROJECT project, T_STR *scope_list, T_INT4 num_scopes,
                                  T_CONST_STR created_client, T_CONST_STR destroyed_client) {
  if (!scope_args_valid(msg, project, scope_list, num_scopes)) return T_FALSE;
  // Passes no memo, as this builder serves no particular watch; the clients are matched against
  // the scope afresh. A null created_client leaves the message with its lists alone.
  build_client_names(msg, project, names_of(scope_list, num_scopes), created_client, destroyed_client);
  return T_TRUE;
}

T_BOOL TsrvMonBuildSubjectNamesMsg(T_IPC_MSG msg, T_SRV_PROJECT project, T_STR *scope_list, T_INT4 num_scopes,
                                   T_CONST_STR created_subject, T_CONST_STR destroyed_subject) {
  if (!scope_args_valid(msg, project, scope_list, num_scopes)) return T_FALSE;
  build_subject_names(msg, project, names_of(scope_list, num_scopes), created_subject, destroyed_subject);
  return T_TRUE;
}

T_BOOL TsrvMonMsgAppendServerNames(T_IPC_MSG msg, T_STR *scope_list, T_INT4 num_scopes) {
  // A null list is accepted when the count is not above zero; the message then gets two empty
  // arrays.
  if (msg == nullptr || (scope_list == nullptr && num_scopes > 0)) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  append_server_names(msg, names_of(scope_list, num_scopes));
  return T_TRUE;
}

T_BOOL TsrvMonSendClientNamesStatus(T_SRV_MON_WATCH watch) {
  if (watch == nullptr || watch->status_msgs == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Must come before the parts are read: a rebuild destroys the old own part, and the pointers
  // gathered below point into the parts.
  refresh_own_part(watch);
  // The entries are taken as the parts hold them (the parts outlive the status): a status costs
  // one copy of the list into the message, whatever its length.
  std::vector<T_STR> names, infos, servers;
  std::string created, destroyed;
  for (T_INT4 i = 0; i < T_GPA_COUNT(watch->status_msgs); ++i) {
    auto part = static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i));
    qs::ErrStateGuard keep;
    T_STR *n = nullptr, *f = nullptr, *s = nullptr;
    T_INT4 nc = 0, fc = 0, sc = 0;
    // A part that lacks one of the three arrays is passed over whole, its change names included,
    // so the merged lists stay aligned by index.
    if (!TipcMsgSetCurrent(part, 0) || !TipcMsgNextStrArray(part, &n, &nc) || !TipcMsgNextStrArray(part, &f, &fc) ||
        !TipcMsgNextStrArray(part, &s, &sc))
      continue;
    // Cuts the three arrays of a part to the shortest. With counts 3, 3 and 2, two entries are
    // taken; otherwise the entries of the next part would no longer line up. The parts are simply
    // joined, without removing equal names.
    const T_INT4 count = std::min({nc, fc, sc});
    names.insert(names.end(), n, n + count);
    infos.insert(infos.end(), f, f + count);
    servers.insert(servers.end(), s, s + count);
    merge_change(part, &created, &destroyed);
  }
  auto append = [](T_IPC_MSG msg, std::vector<T_STR> &list) {
    static char none[] = "";
    // The count is taken before the placeholder goes in, so an empty list is sent as an array of 0
    // entries. The placeholder is there because data() of an empty vector may be null.
    const auto count = static_cast<T_INT4>(list.size());
    if (list.empty()) list.push_back(none);
    TipcMsgAppendStrArray(msg, list.data(), count);
  };
  if (!qs::srv::mon::send_status(
          watch->client, T_MT_MON_CLIENT_NAMES_STATUS, "_client",
          [&](T_IPC_MSG msg) {
            append(msg, names);
            append(msg, infos);
            append(msg, servers);
          },
          {created.c_str(), destroyed.c_str()}))
    return T_FALSE;
  // Done only after the status went out: if sending fails, the change names stay in the parts and
  // go with the next status.
  reset_parts(watch, 3);
  return T_TRUE;
}

T_BOOL TsrvMonSendSubjectNamesStatus(T_SRV_MON_WATCH watch) {
  if (watch == nullptr || watch->status_msgs == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Subjects, unlike clients, can be listed by several servers at once, so the names go into a set
  // and each is told once.
  NameSet merged;
  std::string created, destroyed;
  for (T_INT4 i = 0; i < T_GPA_COUNT(watch->status_msgs); ++i) {
    auto part = static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i));
    qs::ErrStateGuard keep;
    Names n;
    if (!TipcMsgSetCurrent(part, 0) || !qs::srv::mon::next_names(part, &n)) continue;
    merged.insert(n.begin(), n.end());
    merge_change(part, &created, &destroyed);
  }
  // What the watcher was told is compared by its contents: a set that changed at equal size
  // (one subject gone, another come) is a change too.
  if (watch->merged_status != nullptr) {
    NameSet told;
    for (const std::string &k : qs::srv::mon::sorted_keys(watch->merged_status)) told.insert(k);
    // The sizes are compared first, which keeps the loop from running past the end of merged. Both
    // sets are in the same order, so walking them side by side is enough.
    bool same = told.size() == merged.size();
    for (auto a = told.begin(), b = merged.begin(); same && a != told.end(); ++a, ++b)
      same = TutStrCmpi(a->c_str(), b->c_str()) == 0;
    if (same) {
      // Nothing is sent, but the change names must still go. If /x starts on a second server while
      // the first already lists it, the part names /x as created though the set is the same; left
      // in place, that name would turn up in a later, unrelated status.
      reset_parts(watch, 1);
      return T_TRUE;
    }
    TutHashDestroy(watch->merged_status, free_key, nullptr);
  }
  watch->merged_status = TutHashCreateStri(4);
  for (const std::string &name : merged) {
    T_STR key = TutStrDup(name.c_str());
    // The table owns this copy of the name, stored as both key and value. What the watcher is sent
    // is read back from the table, so the record of what was told and the status have the same
    // contents.
    TutHashInsert(watch->merged_status, key, key);
  }
  T_IPC_MSG msg = qs::srv::mon::status_msg(
      T_MT_MON_SUBJECT_NAMES_STATUS, "_client",
      [&](T_IPC_MSG m) { qs::srv::mon::append_names(m, qs::srv::mon::sorted_keys(watch->merged_status)); },
      {created.c_str(), destroyed.c_str()});
  if (msg == nullptr) return T_FALSE;
  // The message already holds the list and its own change names, so the parts can be reset before
  // it is sent.
  reset_parts(watch, 1);
  qs::srv::mon::send_to(watch->client, msg);
  return T_TRUE;
}

T_BOOL TsrvMonClientNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return) {
  return get_watch(client, &T_SRV_CLIENT_STRUCT::client_names_watch, watch_flag_return);
}

T_BOOL TsrvMonClientNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg) {
  if (!admit(client, &T_SRV_CLIENT_STRUCT::client_names_watch, watch_flag, set_watch_msg)) return T_FALSE;
  if (watch_flag) {
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, true);
    client->client_names_watch = watch;
    // Creates the entry that memo_of looks for, so it has to precede the first build of the part.
    // clear() drops anything kept under the same address.
    scope_memos()[watch].clear();
    Names scope = qs::srv::mon::scope_of(set_watch_msg);
    // The servers in scope are added first, because the routed request that follows is given
    // nothing but the watch.
    qs::srv::mon::watch_add_servers_in_scope(watch, scope);
    TsrvMonSendRoutedSetWatch(watch);
    if (T_IPC_MSG part = new_part(watch, T_MT_MON_CLIENT_NAMES_STATUS)) {
      build_client_names(part, client->app, scope, "", "", memo_of(watch));
      TutPtrAryAppend(watch->status_msgs, part, nullptr);
    }
    // The first status goes out before the callbacks exist. It gives the full list with no change
    // named, and from then on each callback reports one coming or going.
    TsrvMonSendClientNamesStatus(watch);
    TsrvClientCreateCbCreate(cb_client_created, watch);
    // With null this callback covers the destruction of any client, while the next one is tied to
    // the watcher and turns the watch off.
    TsrvClientDestroyCbCreate(nullptr, cb_client_destroyed, watch);
    TsrvClientDestroyCbCreate(client, cb_client_names_watcher_gone, nullptr);
    TsrvServerSubscribeCbCreate(nullptr, qs::srv::mon::cb_server_subscribe, watch);
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(client->client_names_watch);
  qs::srv::mon::watch_hold_off(watch, set_watch_msg);
  qs::ErrStateGuard keep;
  // Each lookup must repeat the function and argument used at creation, otherwise the callback is
  // not found and would go on running with a freed watch.
  destroy_cb(TsrvClientCreateCbLookup(cb_client_created, watch));
  destroy_cb(TsrvClientDestroyCbLookup(nullptr, cb_client_destroyed, watch));
  destroy_cb(TsrvClientDestroyCbLookup(client, cb_client_names_watcher_gone, nullptr));
  qs::srv::mon::destroy_server_cbs(watch, qs::srv::mon::cb_server_lost);
  destroy_cb(TsrvServerSubscribeCbLookup(nullptr, qs::srv::mon::cb_server_subscribe, watch));
  // Both tables are keyed by the address of the watch, so their entries go before the record is
  // freed. The slot is set to null last, since it is what marks the watch as off.
  scope_memos().erase(watch);
  stale_own_parts().erase(watch);
  qs::srv::mon::watch_free(watch);
  client->client_names_watch = nullptr;
  return T_TRUE;
}

T_BOOL TsrvMonSubjectNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return) {
  return get_watch(client, &T_SRV_CLIENT_STRUCT::subject_names_watch, watch_flag_return);
}

T_BOOL TsrvMonSubjectNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg) {
  if (!admit(client, &T_SRV_CLIENT_STRUCT::subject_names_watch, watch_flag, set_watch_msg)) return T_FALSE;
  if (watch_flag) {
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, true);
    client->subject_names_watch = watch;
    qs::srv::mon::watch_add_servers_in_scope(watch, qs::srv::mon::scope_of(set_watch_msg));
    TsrvMonSendRoutedSetWatch(watch);
    if (T_IPC_MSG part = new_part(watch, T_MT_MON_SUBJECT_NAMES_STATUS)) {
      build_subject_names(part, client->app, qs::srv::mon::scope_of(set_watch_msg), "", "");
      TutPtrAryAppend(watch->status_msgs, part, nullptr);
    }
    TsrvMonSendSubjectNamesStatus(watch);
    // A watcher without a project gets no receivers callback; its list then changes only through
    // the parts of other servers. The off branch makes the same test before looking the callback
    // up.
    if (client->app != nullptr)
      if (T_CB cb = TsrvSubjectSubscribeCbCreate(client->app, nullptr, cb_subject_receivers, watch))
        TutCbSetPriority(cb, -1);
    TsrvClientDestroyCbCreate(client, cb_subject_names_watcher_gone, nullptr);
    TsrvServerSubscribeCbCreate(nullptr, qs::srv::mon::cb_server_subscribe, watch);
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(client->subject_names_watch);
  qs::srv::mon::watch_hold_off(watch, set_watch_msg);
  qs::ErrStateGuard keep;
  if (client->app != nullptr) destroy_cb(TsrvSubjectSubscribeCbLookup(client->app, nullptr, cb_subject_receivers, watch));
  destroy_cb(TsrvClientDestroyCbLookup(client, cb_subject_names_watcher_gone, nullptr));
  qs::srv::mon::destroy_server_cbs(watch, qs::srv::mon::cb_server_lost);
  destroy_cb(TsrvServerSubscribeCbLookup(nullptr, qs::srv::mon::cb_server_subscribe, watch));
  // The table of told names belongs to this watch and is released here with its keys, while the
  // watch record can still be read.
  if (watch->merged_status != nullptr) TutHashDestroy(watch->merged_status, free_key, nullptr);
  qs::srv::mon::watch_free(watch);
  client->subject_names_watch = nullptr;
  return T_TRUE;
}

T_BOOL TsrvMonServerNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return) {
  return get_watch(client, &T_SRV_CLIENT_STRUCT::server_names_watch, watch_flag_return);
}

T_BOOL TsrvMonServerNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg) {
  if (!admit(client, &T_SRV_CLIENT_STRUCT::server_names_watch, watch_flag, set_watch_msg)) return T_FALSE;
  if (watch_flag) {
    // The last argument is false where the other two kinds pass true: this watch merges no parts,
    // adds no servers in scope and sends no routed request, as its names come from this server's
    // own tables.
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, false);
    client->server_names_watch = watch;
    if (T_CB cb = TsrvServerCreateCbCreate(cb_server_created, watch)) TutCbSetPriority(cb, -3);
    if (T_CB cb = TsrvServerDestroyCbCreate(nullptr, cb_server_destroyed, watch)) TutCbSetPriority(cb, -3);
    TsrvClientDestroyCbCreate(client, cb_server_names_watcher_gone, nullptr);
    send_server_names_status(watch, "", "");
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(client->server_names_watch);
  qs::srv::mon::watch_hold_off(watch, set_watch_msg);
  qs::ErrStateGuard keep;
  destroy_cb(TsrvServerCreateCbLookup(cb_server_created, watch));
  destroy_cb(TsrvServerDestroyCbLookup(nullptr, cb_server_destroyed, watch));
  destroy_cb(TsrvClientDestroyCbLookup(client, cb_server_names_watcher_gone, nullptr));
  qs::srv::mon::watch_free(watch);
  client->server_names_watch = nullptr;
  return T_TRUE;
}

T_BOOL TsrvMonServerNamesPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg) {
  if (client == nullptr || call_msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Answers once with the scope carried by the call itself and leaves no watch behind. The result
  // ends after the names and infos, with no change names given.
  return qs::srv::mon::send_status(client, T_MT_MON_SERVER_NAMES_POLL_RESULT, "_client",
                                   [&](T_IPC_MSG msg) { append_server_names(msg, qs::srv::mon::scope_of(call_msg)); })
             ? T_TRUE
             : T_FALSE;
}

void TsrvCbServerMonClientNamesStatus(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  names_status(data, true, "TsrvCbServerMonClientNamesStatus");
}

void TsrvCbServerMonSubjectNamesStatus(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  names_status(data, false, "TsrvCbServerMonSubjectNamesStatus");
}

}  // extern "C"

namespace qs::srv::mon {

void relayed_client_names_start(T_SRV_SERVER_MON_WATCH watch) {
  // The memo entry has to exist before the first part is built, since send_relayed_part looks it
  // up. That part goes out with no change named, ahead of the callbacks that send the later ones.
  scope_memos()[watch].clear();
  send_relayed_part(watch, T_MT_MON_CLIENT_NAMES_STATUS, "", "");
  qs::ErrStateGuard keep;
  TsrvClientCreateCbCreate(cb_relayed_client_created, watch);
  TsrvClientDestroyCbCreate(nullptr, cb_relayed_client_destroyed, watch);
}

void relayed_client_names_stop(T_SRV_SERVER_MON_WATCH watch) {
  scope_memos().erase(watch);
  qs::ErrStateGuard keep;
  destroy_cb(TsrvClientCreateCbLookup(cb_relayed_client_created, watch));
  destroy_cb(TsrvClientDestroyCbLookup(nullptr, cb_relayed_client_destroyed, watch));
}

void relayed_subject_names_start(T_SRV_SERVER_MON_WATCH watch) {
  send_relayed_part(watch, T_MT_MON_SUBJECT_NAMES_STATUS, "", "");
  qs::ErrStateGuard keep;
  // The callback is given the watch's project and no particular subject, so it covers the subjects
  // of that project; relayed_subject_names_stop must look it up with the same arguments.
  if (T_CB cb = TsrvSubjectSubscribeCbCreate(watch->project, nullptr, cb_relayed_subject_receivers, watch))
    TutCbSetPriority(cb, -1);
}

void relayed_subject_names_stop(T_SRV_SERVER_MON_WATCH watch) {
  qs::ErrStateGuard keep;
  destroy_cb(TsrvSubjectSubscribeCbLookup(watch->project, nullptr, cb_relayed_subject_receivers, watch));
}

// A server in matching_servers left: its part is taken back one entry at a time, the last
// first, each status one entry shorter and naming the entry gone as destroyed.
void names_server_lost(T_SRV_MON_WATCH watch, T_SRV_SERVER server) {
  // A watch without an array of parts, or one that holds no part from this server, has nothing to
  // take back.
  if (watch->status_msgs == nullptr) return;
  T_INT4 at = part_index(watch, server->name);
  if (at < 0) return;
  auto old = static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, at));
  // Taken out before the shrinking copy goes in, or the merged list would hold the lost server's
  // entries twice. The message itself is kept until the end, as its type is still needed.
  TutPtrAryRemoveItemAtIndex(watch->status_msgs, at, nullptr);
  const bool clients = old->type == T_MT_MON_CLIENT_NAMES_STATUS;
  PartLists lists = read_part(old, clients);
  T_IPC_MSG shrinking = TipcMsgCreate(TipcMtLookupByNum(old->type));
  if (shrinking != nullptr) {
    TipcMsgSetSender(shrinking, server->name);
    TutPtrAryAppend(watch->status_msgs, shrinking, nullptr);
    // For a part listing ann and bob, the first pass has n = 1: ann remains and bob is destroyed.
    // The second has n = 0: nothing remains and ann is destroyed. For subject names, a step whose
    // name another server still lists leaves the merged set unchanged and sends nothing.
    for (size_t n = lists.size(); n-- > 0;) {
      fill_part(shrinking, lists, n, "", lists.list.names[n].c_str());
      merge_and_send(watch, clients);
    }
    // The emptied part has to leave the array too: client_names_changed takes its direct path only
    // when this server's part is the single one there.
    TutPtrAryRemove(watch->status_msgs, shrinking);
    TipcMsgDestroy(shrinking);
  }
  TipcMsgDestroy(old);
}

}  // namespace qs::srv::mon
