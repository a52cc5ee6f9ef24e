// The subject subscribe and client subscribe watches: who receives the watched subjects, and
// what the watched clients receive, primed from this server's project and kept up to date by
// the subscription callbacks.
#include "../kind.h"
#include "mon_internal.h"

namespace {

using qs::srv::mon::destroy_cb;
using qs::srv::mon::Names;

// The value needs no freeing: set_add stores one string as both key and value, so freeing the key
// releases the whole entry.
T_PTR free_key(T_PTR key, T_PTR /*value*/, T_PTR /*arg*/) {
  T_FREE(key, "watch name");
  return nullptr;
}

// Frees one merged_status entry: the receiver set with its names, then the subject name that
// set_of duplicated for the key.
T_PTR free_set(T_PTR key, T_PTR value, T_PTR /*arg*/) {
  TutHashDestroy(static_cast<T_HASH_TABLE>(value), free_key, nullptr);
  T_FREE(key, "watch name");
  return nullptr;
}

// The receivers recorded for a subject in merged_status, made when missing.
T_HASH_TABLE set_of(T_SRV_MON_WATCH watch, const char *subject) {
  // A subject has an entry here only while receivers are recorded or a status about it is being
  // made. Callers that may leave the set empty call drop_if_empty afterwards.
  auto set = static_cast<T_HASH_TABLE>(qs::hash_find(watch->merged_status, const_cast<char *>(subject)));
  if (set == nullptr) {
    set = TutHashCreateStri(4);
    // The table gets its own copy of the subject name, because the caller's string may belong to a
    // subject or a message part that goes away before the watch does. drop_if_empty or free_set
    // frees it.
    TutHashInsert(watch->merged_status, TutStrDup(subject), set);
  }
  return set;
}

// A name already in the set is left alone, so one removal is enough however often it was added.
// The key doubles as the value because membership is tested by hash_find returning non-null.
void set_add(T_HASH_TABLE set, const char *name) {
  if (qs::hash_find(set, const_cast<char *>(name)) != nullptr) return;
  T_STR key = TutStrDup(name);
  TutHashInsert(set, key, key);
}

// Takes the bucket out rather than just deleting the entry, since the stored key is a separate
// copy from `name` and has to be freed here. A name that is not in the set changes nothing.
void set_remove(T_HASH_TABLE set, const char *name) {
  T_HASH_BUCKET bucket = TutHashDeleteBucket(set, const_cast<char *>(name));
  if (bucket == nullptr) return;
  T_FREE(bucket->key, "watch name");
  TutFreeCheck(bucket, "hash bucket", __FILE__, __LINE__);
}

// Drops a subject's entry once nobody is recorded as receiving it.
void drop_if_empty(T_SRV_MON_WATCH watch, const char *subject) {
  // Does nothing for an unknown subject or a set that still has names. When it does drop the
  // entry, the set is destroyed, so a caller must not use its own pointer to the set after this
  // call.
  auto set = static_cast<T_HASH_TABLE>(qs::hash_find(watch->merged_status, const_cast<char *>(subject)));
  if (set == nullptr || TutHashGetSize(set) > 0) return;
  T_HASH_BUCKET bucket = TutHashDeleteBucket(watch->merged_status, const_cast<char *>(subject));
  if (bucket == nullptr) return;
  TutHashDestroy(set, free_key, nullptr);
  T_FREE(bucket->key, "watch name");
  TutFreeCheck(bucket, "hash bucket", __FILE__, __LINE__);
}

// A subscribe status: the watched subject or client, who receives it or what it receives, and
// the one name that started or stopped ("" for none).
bool send_subscribe_status(T_SRV_CLIENT watcher, T_INT4 type, const char *dest, const char *name, const Names &list,
                           const char *start, const char *stop) {
  // The fields are the name, the list, then the started and stopped names, the same order
  // read_subscribe_part expects. Both last fields are "" in a priming status.
  return qs::srv::mon::send_status(
      watcher, type, dest,
      [&](T_IPC_MSG msg) {
        TipcMsgAppendStr(msg, const_cast<T_STR>(name));
        qs::srv::mon::append_names(msg, list);
      },
      {start, stop});
}

// A part of a relayed subscription watch for the watching server: from the watched name (or
// "@") to the watching client, with the request's scope and project.
void send_relayed(T_SRV_SERVER_MON_WATCH watch, T_INT4 type, const char *name, const Names &list, const char *start,
                  const char *stop) {
  // The destination is whoever sent the watch request. part_watch on the watching server uses this
  // address to find the client again.
  T_IPC_MSG part = qs::srv::mon::status_msg(
      type, qs::srv::mon::sender_of(watch->set_watch_msg),
      [&](T_IPC_MSG msg) {
        TipcMsgAppendStr(msg, const_cast<T_STR>(name));
        qs::srv::mon::append_names(msg, list);
      },
      {start, stop});
  if (part == nullptr) return;
  // The sender must be the watched name exactly as requested, not the subject or client the part
  // is about: part_watch uses it as the key into the client's watch table.
  TipcMsgSetSender(part, watch->client_name);
  // part_watch compares this scope with the one of the watch's own request and drops the part when
  // they differ.
  qs::srv::mon::set_scope(part, qs::srv::mon::scope_of(watch->set_watch_msg));
  qs::ipc::msg_set_app(part, watch->project->name);
  qs::srv::mon::send_part(watch, part);
}

// Worked out again on each call from the watched name and the held request, so both must stay with
// the watch for as long as its callbacks can run.
Names patterns_of(T_SRV_MON_WATCH watch) {
  return qs::srv::mon::patterns_for(watch->client_name, watch->set_watch_msg);
}

// ---- subject subscribe ----

void cb_subject_receivers(T_PTR subject_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  auto subject = static_cast<T_SRV_SUBJECT>(subject_ptr);
  auto *d = reinterpret_cast<T_SRV_SUBJECT_SUBSCRIBE_CB_DATA>(data);
  // A watcher that is already being destroyed gets no more statuses; its watch is ended by
  // cb_subject_watcher_gone.
  if (d == nullptr || subject == nullptr || d->client == nullptr || watch->client->destroy_flag) return;
  // A plain watched name also concerns the wildcard subjects that match it, as its priming did.
  if (!qs::srv::mon::subject_reached(patterns_of(watch), subject)) return;
  // The set is changed before the status is sent, so the list shows the new state. With A recorded
  // and B starting, the watcher gets the list A, B with start "B"; when A then stops, it gets the
  // list B with stop "A".
  T_HASH_TABLE set = set_of(watch, subject->name);
  const char *client = d->client->name;
  if (d->recv_flag) {
    set_add(set, client);
    TsrvMonSendSubjectSubscribeStatus(watch->client, subject->name, set, client, "");
  } else {
    set_remove(set, client);
    TsrvMonSendSubjectSubscribeStatus(watch->client, subject->name, set, "", client);
  }
  // Comes after the send because the status reads the set. The last receiver's stop is thus
  // reported with an empty list before the entry goes.
  drop_if_empty(watch, subject->name);
}

// A watcher that goes away ends its watch through the ordinary set-watch call with an off request,
// so the other servers are told and the teardown is the same as for a watch the client turns off
// itself.
void cb_subject_watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  std::string name = watch->client_name;  // freed with the watch
  qs::srv::mon::turn_off_for_gone_watcher(watch, 1, [&](T_IPC_MSG off) {
    TsrvMonSubjectSubscribeSetWatch(static_cast<T_SRV_CLIENT>(client), name.c_str(), T_FALSE, off);
  });
}

// ---- client subscribe ----

void send_client_status(T_SRV_CLIENT watcher, const char *dest, T_SRV_CLIENT client, const char *start,
                        const char *stop) {
  // The list is read from the client at the moment of sending. This kind of watch keeps no merged
  // record, unlike the subject one.
  send_subscribe_status(watcher, T_MT_MON_CLIENT_SUBSCRIBE_STATUS, dest, client->name,
                        qs::srv::mon::received_subjects(client), start, stop);
}

void cb_client_receives(T_PTR client_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  auto client = static_cast<T_SRV_CLIENT>(client_ptr);
  auto *d = reinterpret_cast<T_SRV_CLIENT_SUBSCRIBE_CB_DATA>(data);
  if (d == nullptr || client == nullptr || d->subject == nullptr || watch->client->destroy_flag) return;
  // The callback is made for the whole project with no client named, so the filtering by project
  // and watched name has to happen here.
  if (client->app != watch->client->app || !qs::srv::mon::in_scope(patterns_of(watch), client->name)) return;
  if (d->recv_flag)
    send_client_status(watch->client, "_client", client, d->subject->name, "");
  else
    send_client_status(watch->client, "_client", client, "", d->subject->name);
}

void cb_client_watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  std::string name = watch->client_name;  // freed with the watch
  qs::srv::mon::turn_off_for_gone_watcher(watch, 1, [&](T_IPC_MSG off) {
    TsrvMonClientSubscribeSetWatch(static_cast<T_SRV_CLIENT>(client), name.c_str(), T_FALSE, off);
  });
}

// The parts of a subscription watch's end common to both kinds: the off request held and
// relayed, the server callbacks and the parts freed.
void end_watch(T_SRV_MON_WATCH watch, T_HASH_TABLE table, T_IPC_MSG off_msg) {
  // The table's key is watch->client_name itself, not a copy, so the entry must go while the watch
  // still owns that string.
  TutHashDelete(table, watch->client_name);
  qs::srv::mon::watch_hold_off(watch, off_msg);
  qs::ErrStateGuard keep;
  // Both watcher-gone callbacks are tried because this function is not told the kind. A watch has
  // only one of them, so one lookup finds nothing, and the guard keeps that from disturbing the
  // caller's error state.
  destroy_cb(TsrvClientDestroyCbLookup(watch->client, cb_subject_watcher_gone, watch));
  destroy_cb(TsrvClientDestroyCbLookup(watch->client, cb_client_watcher_gone, watch));
  // The callbacks carry the watch as their argument, so they have to be gone before set_watch
  // frees it.
  destroy_cb(TsrvServerSubscribeCbLookup(nullptr, qs::srv::mon::cb_server_subscribe, watch));
  qs::srv::mon::destroy_server_cbs(watch, qs::srv::mon::cb_server_lost);
}

// What tells the two subscription watches apart.
struct SubscribeKind {
  T_HASH_TABLE T_SRV_CLIENT_STRUCT::*table;  // the watcher's watches of the kind, by watched name
  // Decides whether set_watch creates and destroys merged_status. subscribe_server_lost tells the
  // two kinds apart by whether that table exists, so the flag and the table must agree.
  bool merged;                               // the watch records the receivers of each subject
  // Called with either a local or a relayed watch and nullptr for the other; the one given decides
  // where the first statuses go.
  T_BOOL (*prime)(T_CONST_STR, T_IPC_MSG, T_SRV_PROJECT, T_SRV_MON_WATCH, T_SRV_SERVER_MON_WATCH);
  // The project's subscription callback of the watch.
  T_CB (*subscribe_cb_create)(T_SRV_PROJECT, T_SRV_MON_WATCH);
  // Must name the same callback function, project and watch as the create function, or turning the
  // watch off leaves the callback behind.
  T_CB (*subscribe_cb_lookup)(T_SRV_PROJECT, T_SRV_MON_WATCH);
  // end_watch looks these functions up by name rather than through this field, so a further kind
  // would need its own lookup there.
  T_CB_FUNC watcher_gone;
};

// Priming goes through qs::srv::kind() when it is called, inside a lambda, so the table can stay
// constexpr while the kind of server chooses the subjects.
constexpr SubscribeKind kSubjectKind{
    &T_SRV_CLIENT_STRUCT::subject_subscribe_watch_table,
    true,
    [](T_CONST_STR name, T_IPC_MSG msg, T_SRV_PROJECT p, T_SRV_MON_WATCH local, T_SRV_SERVER_MON_WATCH relayed) {
      return qs::srv::kind().mon_prime_subject_subscribe(name, msg, p, local, relayed);
    },
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) {
      return TsrvSubjectSubscribeCbCreate(p, nullptr, cb_subject_receivers, w);
    },
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) {
      return TsrvSubjectSubscribeCbLookup(p, nullptr, cb_subject_receivers, w);
    },
    cb_subject_watcher_gone,
};

// Priming is the same function for every kind of server here, so it is named directly.
constexpr SubscribeKind kClientKind{
    &T_SRV_CLIENT_STRUCT::client_subscribe_watch_table,
    false,
    TsrvMonPrimeClientSubscribeStatus,
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) { return TsrvClientSubscribeCbCreate(p, nullptr, cb_client_receives, w); },
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) { return TsrvClientSubscribeCbLookup(p, nullptr, cb_client_receives, w); },
    cb_client_watcher_gone,
};

T_BOOL get_watch(T_SRV_CLIENT client, const SubscribeKind &k, T_CONST_STR name, T_BOOL *flag) {
  // On a null argument the flag is left unwritten, so callers must look at the return value first.
  if (client == nullptr || name == nullptr || flag == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *flag = qs::hash_find(client->*k.table, const_cast<char *>(name)) != nullptr ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL set_watch(T_SRV_CLIENT client, const SubscribeKind &k, T_CONST_STR name, T_BOOL watch_flag,
                 T_IPC_MSG set_watch_msg) {
  T_BOOL on = T_FALSE;
  // get_watch comes first because it also rejects a null client or name before the table is
  // touched. The off path below uses the found watch without a check, so it relies on
  // set_watch_admit refusing an off request for a name that is not watched.
  if (!get_watch(client, k, name, &on) || !qs::srv::mon::set_watch_admit(client, on, watch_flag, true, set_watch_msg))
    return T_FALSE;
  T_HASH_TABLE table = client->*k.table;
  if (watch_flag) {
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, true);
    // Has to exist before priming, which records the first receivers in it.
    if (k.merged) watch->merged_status = TutHashCreateStri(4);
    watch->client_name = TutStrDup(name);
    // Entered before the request is routed, because parts coming back from other servers are
    // matched through this table.
    TutHashInsert(table, watch->client_name, watch);
    // The servers in scope are put on the watch before the routed request is sent for it.
    qs::srv::mon::watch_add_servers_in_scope(watch, patterns_of(watch));
    TsrvMonSendRoutedSetWatch(watch);
    if (client->app != nullptr) {
      // Priming runs before the callback is created, so the watcher first gets the present state
      // with empty start and stop names, then the changes. A client without a project gets neither
      // and is served only by other servers' parts.
      k.prime(watch->client_name, set_watch_msg, client->app, watch, nullptr);
      k.subscribe_cb_create(client->app, watch);
    }
    // Without this callback a watcher that disconnects would leave a watch pointing at a client
    // that is gone.
    TsrvClientDestroyCbCreate(client, k.watcher_gone, watch);
    TsrvServerSubscribeCbCreate(nullptr, qs::srv::mon::cb_server_subscribe, watch);
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(qs::hash_find(table, const_cast<char *>(name)));
  end_watch(watch, table, set_watch_msg);
  {
    qs::ErrStateGuard keep;
    // The subject callback writes to merged_status, so it is removed before that table is
    // destroyed.
    if (client->app != nullptr) destroy_cb(k.subscribe_cb_lookup(client->app, watch));
  }
  // Frees the record of receivers first, as the watch that points to it is gone after watch_free.
  if (k.merged) TutHashDestroy(watch->merged_status, free_set, nullptr);
  qs::srv::mon::watch_free(watch);
  return T_TRUE;
}

// ---- the relayed subscription watches, on a server in scope ----

void cb_relayed_subject_receivers(T_PTR subject_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  // Nothing is recorded on this side: each change sends the subject's current receivers whole, and
  // the watching server merges them into its own record.
  auto watch = static_cast<T_SRV_SERVER_MON_WATCH>(watch_ptr);
  auto subject = static_cast<T_SRV_SUBJECT>(subject_ptr);
  auto *d = reinterpret_cast<T_SRV_SUBJECT_SUBSCRIBE_CB_DATA>(data);
  if (d == nullptr || d->client == nullptr || !qs::srv::mon::subject_reached(qs::srv::mon::relayed_patterns(watch), subject))
    return;
  const char *client = d->client->name;
  // Just one of the two names is filled in: a client C that starts gives "C", "" and one that
  // stops gives "", "C". Both empty is kept for priming, and subject_part relies on that
  // difference.
  send_relayed(watch, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, subject->name, qs::srv::mon::receivers_of(subject),
               d->recv_flag ? client : "", d->recv_flag ? "" : client);
}

void cb_relayed_client_receives(T_PTR client_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_SERVER_MON_WATCH>(watch_ptr);
  auto client = static_cast<T_SRV_CLIENT>(client_ptr);
  auto *d = reinterpret_cast<T_SRV_CLIENT_SUBSCRIBE_CB_DATA>(data);
  // A client of another project is ignored, and so is one outside the watched names. The list sent
  // is what the client receives at this moment.
  if (d == nullptr || client == nullptr || d->subject == nullptr || client->app != watch->project ||
      !qs::srv::mon::in_scope(qs::srv::mon::relayed_patterns(watch), client->name))
    return;
  const char *subject = d->subject->name;
  send_relayed(watch, T_MT_MON_CLIENT_SUBSCRIBE_STATUS, client->name, qs::srv::mon::received_subjects(client),
               d->recv_flag ? subject : "", d->recv_flag ? "" : subject);
}

// ---- the parts of other servers, on the watching server ----

// A subscription part: the watched subject or client, its list, the started and stopped names.
struct SubscribePart {
  // Copies, not pointers into the message, so they stay valid after the part is stored,
  // readdressed or released.
  std::string name;
  Names list;
  std::string start, stop;
};

bool read_subscribe_part(T_IPC_MSG part, SubscribePart *out) {
  qs::ErrStateGuard keep;
  T_STR name = nullptr, start = nullptr, stop = nullptr;
  // Goes back to the first field each time, because a stored part is read again on every later
  // intake and when its server is lost. On failure the list may already be filled, so callers must
  // not use *out.
  if (!TipcMsgSetCurrent(part, 0) || !TipcMsgNextStr(part, &name) || name == nullptr ||
      !qs::srv::mon::next_names(part, &out->list) || !TipcMsgNextStr(part, &start) || start == nullptr ||
      !TipcMsgNextStr(part, &stop) || stop == nullptr)
    return false;
  out->name = name;
  out->start = start;
  out->stop = stop;
  return true;
}

const char *sender_server_of(T_IPC_MSG msg) {
  T_STR s = nullptr;
  qs::ErrStateGuard keep;
  TipcMsgGetSenderServer(msg, &s);
  return s;
}

// The index in status_msgs of the part of that server about that subject or client, or -1.
T_INT4 stored_part(T_SRV_MON_WATCH watch, const char *server, const std::string &name) {
  // Server and name together identify a part. If server S has told of subjects a and b, it has two
  // parts, and a new one about a replaces only the first. A null server gives -1 at once.
  for (T_INT4 i = 0; server != nullptr && i < T_GPA_COUNT(watch->status_msgs); ++i) {
    auto part = static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i));
    const char *from = sender_server_of(part);
    SubscribePart stored;
    if (from != nullptr && TutStrCmpi(from, server) == 0 && read_subscribe_part(part, &stored) &&
        TutStrCmpi(stored.name.c_str(), name.c_str()) == 0)
      return i;
  }
  return -1;
}

// Keeps the part (a reference taken) in place of the stored one of its server and name.
void store_part(T_SRV_MON_WATCH watch, T_IPC_MSG part, T_INT4 old_at) {
  // The reference is taken before the old part is released, so the part survives even if the
  // caller's own reference ends. drop_part or subscribe_server_lost gives it back.
  TipcMsgIncrRefCount(part);
  // The index must come from stored_part with no change to the array in between, since the
  // replacement below goes by position.
  if (old_at < 0) {
    TutPtrAryAppend(watch->status_msgs, part, nullptr);
    return;
  }
  T_PTR old = nullptr;
  TutPtrAryReplaceItemAtIndex(watch->status_msgs, part, old_at, &old);
  if (old != nullptr) TipcMsgDestroy(static_cast<T_IPC_MSG>(old));
}

// Releases the reference only when the array really held the part, which keeps it in step with the
// one store_part took.
void drop_part(T_SRV_MON_WATCH watch, T_IPC_MSG part) {
  if (TutPtrAryRemove(watch->status_msgs, part)) TipcMsgDestroy(part);
}

// The common steps of a subscription part's intake: the group check, the watching client, its
// watch of the kind under the part's sender (the watched name), the scope; NULL to drop it.
T_SRV_MON_WATCH part_watch(T_IPC_MSG part, const SubscribeKind &k, const char *handler, bool name_sender) {
  {
    qs::ErrStateGuard keep;
    if (!TsrvCbServerGroupMsgCheck(part)) return nullptr;
  }
  T_STR dest = nullptr;
  T_SRV_CLIENT client = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcMsgGetDest(part, &dest);
    // The client is looked up inside the project the part names. A part without a project, or with
    // one not known here, ends in the same warning as a missing client.
    const char *app = qs::ipc::msg_app(part);
    T_SRV_PROJECT project = app != nullptr && *app != '\0' ? TsrvProjectLookup(app) : nullptr;
    if (project != nullptr) client = qs::srv::mon::client_of_subject(project, dest);
  }
  if (client == nullptr) {
    TutWarning("%s: client %s does not exist!\n", handler, dest != nullptr ? dest : "");
    return nullptr;
  }
  // send_relayed put the watched name in the sender field, so it is directly the key of the watch.
  const char *sender = qs::srv::mon::sender_of(part);
  auto watch = sender != nullptr ? static_cast<T_SRV_MON_WATCH>(qs::hash_find(client->*k.table, const_cast<char *>(sender)))
                                 : nullptr;
  if (watch == nullptr) {
    if (name_sender)
      TutWarning("%s: client %s not watching %s!\n", handler, qs::srv::peer_text(client->name).c_str(),
                 sender != nullptr ? sender : "");
    else
      TutWarning("%s: client %s not watching!\n", handler, qs::srv::peer_text(client->name).c_str());
    return nullptr;
  }
  // Drops a part that answers a watch of the same name with a different scope. The sending server
  // must be known too, because stored parts are matched by it later.
  if (!qs::srv::mon::same_scope(part, watch->set_watch_msg) || sender_server_of(part) == nullptr) return nullptr;
  return watch;
}

void subject_part(T_IPC_MSG part) {
  T_SRV_MON_WATCH watch = part_watch(part, kSubjectKind, "TsrvCbServerMonSubjectSubscribeStatus", false);
  SubscribePart p;
  if (watch == nullptr || !read_subscribe_part(part, &p)) return;
  // Looked up before anything is stored, while the position still refers to the earlier part of
  // this server about this subject.
  T_INT4 old_at = stored_part(watch, sender_server_of(part), p.name);
  auto set = static_cast<T_HASH_TABLE>(qs::hash_find(watch->merged_status, const_cast<char *>(p.name.c_str())));
  // Points into the local copy, so it stays valid after drop_if_empty frees the table's own key.
  const char *subject = p.name.c_str();
  if (set == nullptr) {
    // The first receivers told of the subject: one status with all of them.
    set = set_of(watch, subject);
    // Filled completely before the single status goes out, so the watcher sees all the receivers
    // at once.
    for (const std::string &r : p.list) set_add(set, r.c_str());
    TsrvMonSendSubjectSubscribeStatus(watch->client, subject, set, p.start.c_str(), p.stop.c_str());
    store_part(watch, part, old_at);
    drop_if_empty(watch, subject);
    // No entry left means the part listed no receivers. It is then not worth keeping, as its
    // server would have nothing to stop when lost.
    if (qs::hash_find(watch->merged_status, const_cast<char *>(subject)) == nullptr) drop_part(watch, part);
    return;
  }
  store_part(watch, part, old_at);
  if (p.start.empty() && p.stop.empty()) {
    // Another server's receivers of a subject known already come one at a time.
    for (const std::string &r : p.list) {
      // With A recorded and a priming part listing B and C, the watcher gets the list A, B with
      // start "B", then A, B, C with start "C".
      set_add(set, r.c_str());
      TsrvMonSendSubjectSubscribeStatus(watch->client, subject, set, r.c_str(), "");
    }
  } else if (!p.stop.empty()) {
    // Only the stopped name leaves the set; receivers told of by other servers remain in it.
    set_remove(set, p.stop.c_str());
    TsrvMonSendSubjectSubscribeStatus(watch->client, subject, set, "", p.stop.c_str());
    // The size is read before drop_if_empty, which destroys the set. With no receivers left, the
    // part just stored goes as well.
    if (TutHashGetSize(set) == 0) {
      drop_if_empty(watch, subject);
      drop_part(watch, part);
    }
  } else {
    // Only the started name is added. The others in the part's list were merged from this server's
    // earlier parts.
    set_add(set, p.start.c_str());
    TsrvMonSendSubjectSubscribeStatus(watch->client, subject, set, p.start.c_str(), "");
  }
}

void client_part(T_IPC_MSG part) {
  T_SRV_MON_WATCH watch = part_watch(part, kClientKind, "TsrvCbServerMonClientSubscribeStatus", true);
  SubscribePart p;
  if (watch == nullptr || !read_subscribe_part(part, &p)) return;
  // Kept for subscribe_server_lost, which needs the last known list to report the stops. Getting
  // this far also means the sender is set, since part_watch finds no watch without one.
  store_part(watch, part, stored_part(watch, sender_server_of(part), p.name));
  // The part itself goes to the watcher, addressed as this server's statuses are; it is kept
  // with the addressing it came with.
  std::string sender = qs::srv::mon::sender_of(part);
  // Copied into strings before the message is readdressed, so the restore does not depend on a
  // pointer obtained from it earlier.
  T_STR dest = nullptr;
  TipcMsgGetDest(part, &dest);
  std::string to = dest != nullptr ? dest : "";
  qs::ErrStateGuard keep;
  TipcMsgSetDest(part, "_client");
  TipcMsgSetSender(part, "_server");
  TsrvClientMsgSend(watch->client, part);
  // The same message is now in status_msgs, so the original addressing is put back once the send
  // is done.
  TipcMsgSetDest(part, to.c_str());
  TipcMsgSetSender(part, sender.c_str());
}

}  // namespace

extern "C" {

T_BOOL TsrvMonSendSubjectSubscribeStatus(T_SRV_CLIENT client, T_CONST_STR subject_name, T_HASH_TABLE client_table,
                                         T_CONST_STR start_client, T_CONST_STR stop_client) {
  // No started or stopped name is passed as "", never as NULL.
  if (client == nullptr || subject_name == nullptr || start_client == nullptr || stop_client == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return send_subscribe_status(client, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, "_client", subject_name,
                               qs::srv::mon::sorted_keys(client_table), start_client, stop_client)
             ? T_TRUE
             : T_FALSE;
}

T_BOOL TsrvMonPrimeSubjectSubscribeStatus(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                          T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch) {
  // Supplies the ordinary choice of subjects, subscribed_subjects; the shared function takes the
  // collector as a parameter so the choice can vary.
  return qs::srv::mon::prime_subject_subscribe(subject_name, set_watch_msg, project, client_mon_watch,
                                               server_mon_watch, qs::srv::mon::subscribed_subjects);
}

T_BOOL TsrvMonPrimeClientSubscribeStatus(T_CONST_STR client_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                         T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch) {
  if (client_name == nullptr || set_watch_msg == nullptr || project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // One watch is enough; if both are given, the local one is served and the relayed one ignored.
  if (client_mon_watch == nullptr && server_mon_watch == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  Names patterns = qs::srv::mon::patterns_for(client_name, set_watch_msg);
  // Each matching client gets its own status with empty start and stop names. No match still
  // counts as success and sends nothing.
  for (T_SRV_CLIENT c : qs::srv::mon::clients_for(project, patterns)) {
    if (client_mon_watch != nullptr)
      send_client_status(client_mon_watch->client, client_mon_watch->client->name, c, "", "");
    else
      send_relayed(server_mon_watch, T_MT_MON_CLIENT_SUBSCRIBE_STATUS, c->name, qs::srv::mon::received_subjects(c), "",
                   "");
  }
  return T_TRUE;
}

T_BOOL TsrvMonSubjectSubscribeGetWatch(T_SRV_CLIENT client, T_CONST_STR subject_name, T_BOOL *watch_flag_return) {
  return get_watch(client, kSubjectKind, subject_name, watch_flag_return);
}

T_BOOL TsrvMonSubjectSubscribeSetWatch(T_SRV_CLIENT client, T_CONST_STR subject_name, T_BOOL watch_flag,
                                       T_IPC_MSG set_watch_msg) {
  return set_watch(client, kSubjectKind, subject_name, watch_flag, set_watch_msg);
}

T_BOOL TsrvMonClientSubscribeGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL *watch_flag_return) {
  return get_watch(client, kClientKind, client_name, watch_flag_return);
}

T_BOOL TsrvMonClientSubscribeSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL watch_flag,
                                      T_IPC_MSG set_watch_msg) {
  return set_watch(client, kClientKind, client_name, watch_flag, set_watch_msg);
}

}  // extern "C"

extern "C" {

void TsrvCbServerMonSubjectSubscribeStatus(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  if (T_IPC_MSG part = qs::srv::mon::msg_of(data)) subject_part(part);
}

void TsrvCbServerMonClientSubscribeStatus(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  if (T_IPC_MSG part = qs::srv::mon::msg_of(data)) client_part(part);
}

}  // extern "C"

namespace qs::srv::mon {

void relayed_subject_subscribe_start(T_SRV_SERVER_MON_WATCH watch) {
  // The null local watch selects the relayed branch, so the present receivers go to the watching
  // server before the callback starts sending changes.
  qs::srv::kind().mon_prime_subject_subscribe(watch->client_name, watch->set_watch_msg, watch->project, nullptr, watch);
  qs::ErrStateGuard keep;
  TsrvSubjectSubscribeCbCreate(watch->project, nullptr, cb_relayed_subject_receivers, watch);
}

void relayed_subject_subscribe_stop(T_SRV_SERVER_MON_WATCH watch) {
  qs::ErrStateGuard keep;
  // Found again by the same project, function and watch as at the start, so it must run while the
  // watch still exists.
  destroy_cb(TsrvSubjectSubscribeCbLookup(watch->project, nullptr, cb_relayed_subject_receivers, watch));
}

void relayed_client_subscribe_start(T_SRV_SERVER_MON_WATCH watch) {
  // As for subjects, the current lists go out first and the callback that follows sends the
  // changes.
  TsrvMonPrimeClientSubscribeStatus(watch->client_name, watch->set_watch_msg, watch->project, nullptr, watch);
  qs::ErrStateGuard keep;
  TsrvClientSubscribeCbCreate(watch->project, nullptr, cb_relayed_client_receives, watch);
}

void relayed_client_subscribe_stop(T_SRV_SERVER_MON_WATCH watch) {
  qs::ErrStateGuard keep;
  destroy_cb(TsrvClientSubscribeCbLookup(watch->project, nullptr, cb_relayed_client_receives, watch));
}

// A server in matching_servers left: the receivers its parts told of stop, the last part
// first (a subject subscribe watch), or its clients stop receiving each of their subjects, the
// last-listed first (a client subscribe watch).
void subscribe_server_lost(T_SRV_MON_WATCH watch, T_SRV_SERVER server) {
  if (watch->status_msgs == nullptr) return;
  const bool subjects = watch->merged_status != nullptr;
  // Runs backwards so that removing an item does not shift those still to be visited. The bound is
  // tested again on every pass in case the array got shorter during the sends.
  for (T_INT4 i = T_GPA_COUNT(watch->status_msgs) - 1; i >= 0; --i) {
    if (i >= T_GPA_COUNT(watch->status_msgs)) continue;
    auto part = static_cast<T_IPC_MSG>(T_GPA_ITEM(watch->status_msgs, i));
    const char *from = sender_server_of(part);
    SubscribePart p;
    if (from == nullptr || TutStrCmpi(from, server->name) != 0) continue;
    if (read_subscribe_part(part, &p)) {
      if (subjects) {
        const char *subject = p.name.c_str();
        for (const std::string &r : p.list) {
          // Looked up afresh for each receiver, since drop_if_empty destroys the set with its last
          // name. With A, B, C recorded and the lost server's part listing A and B, the watcher
          // gets B, C with stop "A", then C with stop "B", and the entry stays.
          auto set = static_cast<T_HASH_TABLE>(qs::hash_find(watch->merged_status, const_cast<char *>(subject)));
          if (set == nullptr) break;
          set_remove(set, r.c_str());
          TsrvMonSendSubjectSubscribeStatus(watch->client, subject, set, "", r.c_str());
          drop_if_empty(watch, subject);
        }
      } else {
        // The list shrinks from its end: for x, y, z the watcher gets x, y with stop "z", then x
        // with stop "y", then an empty list with stop "x".
        for (size_t j = p.list.size(); j-- > 0;)
          send_subscribe_status(watch->client, T_MT_MON_CLIENT_SUBSCRIBE_STATUS, watch->client->name, p.name.c_str(),
                                Names(p.list.begin(), p.list.begin() + static_cast<std::ptrdiff_t>(j)), "",
                                p.list[j].c_str());
      }
    }
    // Done even for a part that could not be read, so nothing of the lost server stays behind. The
    // release matches the reference taken in store_part.
    TutPtrAryRemoveItemAtIndex(watch->status_msgs, i, nullptr);
    TipcMsgDestroy(part);
  }
}

}  // namespace qs::srv::mon

namespace qs::srv::mon {

T_BOOL prime_subject_subscribe(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                               T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch,
                               SubjectsFor collect) {
  if (subject_name == nullptr || set_watch_msg == nullptr || project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (client_mon_watch == nullptr && server_mon_watch == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_SRV_SUBJECT s : collect(project, subject_name, set_watch_msg)) {
    // A subject nobody receives gives no status, so the watcher first hears of it when a receiver
    // starts.
    if (s->recv_table == nullptr || T_GPA_COUNT(s->recv_table) == 0) continue;
    Names receivers = receivers_of(s);
    // For a relayed watch the whole list goes out in one part and nothing is recorded here; the
    // watching server keeps the record.
    if (client_mon_watch == nullptr) {
      send_relayed(server_mon_watch, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, s->name, receivers, "", "");
      continue;
    }
    // Receivers are recorded only once their status was sent, so the record does not hold names
    // the watcher was never told of. A failed send skips just this subject.
    if (!send_subscribe_status(client_mon_watch->client, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS,
                               client_mon_watch->client->name, s->name, receivers, "", ""))
      continue;
    T_HASH_TABLE set = set_of(client_mon_watch, s->name);
    for (const std::string &r : receivers) set_add(set, r.c_str());
  }
  return T_TRUE;
}

}  // namespace qs::srv::mon
