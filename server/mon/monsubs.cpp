// The subject subscribe and client subscribe watches: who receives the watched subjects, and
// what the watched clients receive, primed from this server's project and kept up to date by
// the subscription callbacks.
#include "mon_internal.h"

namespace {

using qs::srv::mon::destroy_cb;
using qs::srv::mon::Names;

T_PTR free_key(T_PTR key, T_PTR /*value*/, T_PTR /*arg*/) {
  T_FREE(key, "watch name");
  return nullptr;
}

T_PTR free_set(T_PTR key, T_PTR value, T_PTR /*arg*/) {
  TutHashDestroy(static_cast<T_HASH_TABLE>(value), free_key, nullptr);
  T_FREE(key, "watch name");
  return nullptr;
}

// The receivers recorded for a subject in merged_status, made when missing.
T_HASH_TABLE receivers_of(T_SRV_MON_WATCH watch, const char *subject) {
  auto set = static_cast<T_HASH_TABLE>(qs::hash_find(watch->merged_status, const_cast<char *>(subject)));
  if (set == nullptr) {
    set = TutHashCreateStri(4);
    TutHashInsert(watch->merged_status, TutStrDup(subject), set);
  }
  return set;
}

void set_add(T_HASH_TABLE set, const char *name) {
  if (qs::hash_find(set, const_cast<char *>(name)) != nullptr) return;
  T_STR key = TutStrDup(name);
  TutHashInsert(set, key, key);
}

void set_remove(T_HASH_TABLE set, const char *name) {
  T_HASH_BUCKET bucket = TutHashDeleteBucket(set, const_cast<char *>(name));
  if (bucket == nullptr) return;
  T_FREE(bucket->key, "watch name");
  TutFreeCheck(bucket, "hash bucket", __FILE__, __LINE__);
}

// Drops a subject's entry once nobody is recorded as receiving it.
void drop_if_empty(T_SRV_MON_WATCH watch, const char *subject) {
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
  return qs::srv::mon::send_status(
      watcher, type, dest,
      [&](T_IPC_MSG msg) {
        TipcMsgAppendStr(msg, const_cast<T_STR>(name));
        qs::srv::mon::append_names(msg, list);
      },
      {start, stop});
}

Names patterns_of(T_SRV_MON_WATCH watch) {
  return qs::srv::mon::patterns_for(watch->client_name, watch->set_watch_msg);
}

void cb_server_destroyed(T_PTR server, T_CB_DATA /*data*/, T_PTR watch) {
  qs::srv::mon::report_lost_server(static_cast<T_SRV_MON_WATCH>(watch), static_cast<T_SRV_SERVER>(server));
}

// ---- subject subscribe ----

void cb_subject_receivers(T_PTR subject_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  auto subject = static_cast<T_SRV_SUBJECT>(subject_ptr);
  auto *d = reinterpret_cast<T_SRV_SUBJECT_SUBSCRIBE_CB_DATA>(data);
  if (d == nullptr || subject == nullptr || d->client == nullptr || watch->client->destroy_flag) return;
  Names patterns = patterns_of(watch);
  bool concerned = qs::srv::mon::in_scope(patterns, subject->name);
  // A plain watched name also concerns the wildcard subjects that match it, as its priming did.
  for (size_t i = 0; !concerned && i < patterns.size(); ++i)
    concerned = qs::srv::subject_has_wildcard(subject->name) && qs::srv::mon::in_scope(Names{subject->name}, patterns[i].c_str());
  if (!concerned) return;
  T_HASH_TABLE set = receivers_of(watch, subject->name);
  const char *client = d->client->name;
  if (d->recv_flag) {
    set_add(set, client);
    TsrvMonSendSubjectSubscribeStatus(watch->client, subject->name, set, client, "");
  } else {
    set_remove(set, client);
    TsrvMonSendSubjectSubscribeStatus(watch->client, subject->name, set, "", client);
  }
  drop_if_empty(watch, subject->name);
}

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
  send_subscribe_status(watcher, T_MT_MON_CLIENT_SUBSCRIBE_STATUS, dest, client->name,
                        qs::srv::mon::received_subjects(client), start, stop);
}

void cb_client_receives(T_PTR client_ptr, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  auto client = static_cast<T_SRV_CLIENT>(client_ptr);
  auto *d = reinterpret_cast<T_SRV_CLIENT_SUBSCRIBE_CB_DATA>(data);
  if (d == nullptr || client == nullptr || d->subject == nullptr || watch->client->destroy_flag) return;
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
  TutHashDelete(table, watch->client_name);
  qs::srv::mon::watch_hold_off(watch, off_msg);
  qs::ErrStateGuard keep;
  destroy_cb(TsrvClientDestroyCbLookup(watch->client, cb_subject_watcher_gone, watch));
  destroy_cb(TsrvClientDestroyCbLookup(watch->client, cb_client_watcher_gone, watch));
  destroy_cb(TsrvServerSubscribeCbLookup(nullptr, qs::srv::mon::cb_server_subscribe, watch));
  qs::srv::mon::destroy_server_cbs(watch, cb_server_destroyed);
}

// What tells the two subscription watches apart.
struct SubscribeKind {
  T_HASH_TABLE T_SRV_CLIENT_STRUCT::*table;  // the watcher's watches of the kind, by watched name
  bool merged;                               // the watch records the receivers of each subject
  T_BOOL (*prime)(T_CONST_STR, T_IPC_MSG, T_SRV_PROJECT, T_SRV_MON_WATCH, T_SRV_SERVER_MON_WATCH);
  // The project's subscription callback of the watch.
  T_CB (*subscribe_cb_create)(T_SRV_PROJECT, T_SRV_MON_WATCH);
  T_CB (*subscribe_cb_lookup)(T_SRV_PROJECT, T_SRV_MON_WATCH);
  T_CB_FUNC watcher_gone;
};

constexpr SubscribeKind kSubjectKind{
    &T_SRV_CLIENT_STRUCT::subject_subscribe_watch_table,
    true,
    TsrvMonPrimeSubjectSubscribeStatus,
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) {
      return TsrvSubjectSubscribeCbCreate(p, nullptr, cb_subject_receivers, w);
    },
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) {
      return TsrvSubjectSubscribeCbLookup(p, nullptr, cb_subject_receivers, w);
    },
    cb_subject_watcher_gone,
};

constexpr SubscribeKind kClientKind{
    &T_SRV_CLIENT_STRUCT::client_subscribe_watch_table,
    false,
    TsrvMonPrimeClientSubscribeStatus,
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) { return TsrvClientSubscribeCbCreate(p, nullptr, cb_client_receives, w); },
    [](T_SRV_PROJECT p, T_SRV_MON_WATCH w) { return TsrvClientSubscribeCbLookup(p, nullptr, cb_client_receives, w); },
    cb_client_watcher_gone,
};

T_BOOL get_watch(T_SRV_CLIENT client, const SubscribeKind &k, T_CONST_STR name, T_BOOL *flag) {
  if (client == nullptr || name == nullptr || flag == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *flag = qs::hash_find(client->*k.table, const_cast<char *>(name)) != nullptr ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL set_watch(T_SRV_CLIENT client, const SubscribeKind &k, T_CONST_STR name, T_BOOL watch_flag,
                 T_IPC_MSG set_watch_msg) {
  T_BOOL on = T_FALSE;
  if (!get_watch(client, k, name, &on) || !qs::srv::mon::set_watch_admit(client, on, watch_flag, true, set_watch_msg))
    return T_FALSE;
  T_HASH_TABLE table = client->*k.table;
  if (watch_flag) {
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, true);
    if (k.merged) watch->merged_status = TutHashCreateStri(4);
    watch->client_name = TutStrDup(name);
    TutHashInsert(table, watch->client_name, watch);
    TsrvMonSendRoutedSetWatch(watch);
    if (client->app != nullptr) {
      k.prime(watch->client_name, set_watch_msg, client->app, watch, nullptr);
      k.subscribe_cb_create(client->app, watch);
    }
    TsrvClientDestroyCbCreate(client, k.watcher_gone, watch);
    TsrvServerSubscribeCbCreate(nullptr, qs::srv::mon::cb_server_subscribe, watch);
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(qs::hash_find(table, const_cast<char *>(name)));
  end_watch(watch, table, set_watch_msg);
  {
    qs::ErrStateGuard keep;
    if (client->app != nullptr) destroy_cb(k.subscribe_cb_lookup(client->app, watch));
  }
  if (k.merged) TutHashDestroy(watch->merged_status, free_set, nullptr);
  qs::srv::mon::watch_free(watch);
  return T_TRUE;
}

}  // namespace

extern "C" {

T_BOOL TsrvMonSendSubjectSubscribeStatus(T_SRV_CLIENT client, T_CONST_STR subject_name, T_HASH_TABLE client_table,
                                         T_CONST_STR start_client, T_CONST_STR stop_client) {
  if (client == nullptr || subject_name == nullptr || start_client == nullptr || stop_client == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return send_subscribe_status(client, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, "_client", subject_name,
                               qs::srv::mon::sorted_keys(client_table), start_client, stop_client)
             ? T_TRUE
             : T_FALSE;
}

T_BOOL TsrvMonPrimeSubjectSubscribeStatus(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                          T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch) {
  if (subject_name == nullptr || set_watch_msg == nullptr || project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (client_mon_watch == nullptr) {
    // The statuses of a watch relayed from another server go back through the server group.
    return server_mon_watch != nullptr ? T_TRUE : qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  Names patterns = qs::srv::mon::patterns_for(subject_name, set_watch_msg);
  for (T_SRV_SUBJECT s : qs::srv::mon::subjects_for(project, patterns)) {
    if (s->recv_table == nullptr || T_GPA_COUNT(s->recv_table) == 0) continue;
    Names receivers;
    for (T_INT4 i = 0; i < T_GPA_COUNT(s->recv_table); ++i)
      receivers.emplace_back(static_cast<T_SRV_CLIENT>(T_GPA_ITEM(s->recv_table, i))->name);
    if (!send_subscribe_status(client_mon_watch->client, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS,
                               client_mon_watch->client->name, s->name, receivers, "", ""))
      continue;
    T_HASH_TABLE set = receivers_of(client_mon_watch, s->name);
    for (const std::string &r : receivers) set_add(set, r.c_str());
  }
  return T_TRUE;
}

T_BOOL TsrvMonPrimeClientSubscribeStatus(T_CONST_STR client_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                         T_SRV_MON_WATCH client_mon_watch, T_SRV_SERVER_MON_WATCH server_mon_watch) {
  if (client_name == nullptr || set_watch_msg == nullptr || project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (client_mon_watch == nullptr) return server_mon_watch != nullptr ? T_TRUE : qs::fail(T_ERR_NULL_PTR, T_FALSE);
  Names patterns = qs::srv::mon::patterns_for(client_name, set_watch_msg);
  for (T_SRV_CLIENT c : qs::srv::mon::clients_for(project, patterns))
    send_client_status(client_mon_watch->client, client_mon_watch->client->name, c, "", "");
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
