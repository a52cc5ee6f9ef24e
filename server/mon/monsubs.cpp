// The subject subscribe and client subscribe watches: who receives the watched subjects, and
// what the watched clients receive, primed from this server's project and kept up to date by
// the subscription callbacks.
#include "mon_internal.h"

namespace {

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

Names patterns_of(T_SRV_MON_WATCH watch) {
  return qs::srv::mon::patterns_for(watch->client_name, watch->set_watch_msg);
}

void destroy_cb(T_CB cb) {
  if (cb != nullptr) TutCbDestroy(cb);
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
  T_IPC_MSG msg = qs::srv::mon::new_msg(T_MT_MON_CLIENT_SUBSCRIBE_STATUS, "_server", dest);
  if (msg == nullptr) return;
  TipcMsgAppendStr(msg, client->name);
  qs::srv::mon::append_names(msg, qs::srv::mon::received_subjects(client));
  TipcMsgAppendStr(msg, const_cast<T_STR>(start));
  TipcMsgAppendStr(msg, const_cast<T_STR>(stop));
  qs::srv::mon::send_to(watcher, msg);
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

bool get_watch(T_SRV_CLIENT client, T_HASH_TABLE table, T_CONST_STR name, T_BOOL *flag) {
  if (client == nullptr || name == nullptr || flag == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  *flag = qs::hash_find(table, const_cast<char *>(name)) != nullptr ? T_TRUE : T_FALSE;
  return true;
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
  for (T_INT4 i = 0; i < T_GPA_COUNT(watch->matching_servers); ++i)
    destroy_cb(TsrvServerDestroyCbLookup(static_cast<T_SRV_SERVER>(T_GPA_ITEM(watch->matching_servers, i)),
                                         cb_server_destroyed, watch));
}

}  // namespace

extern "C" {

T_BOOL TsrvMonSendSubjectSubscribeStatus(T_SRV_CLIENT client, T_CONST_STR subject_name, T_HASH_TABLE client_table,
                                         T_CONST_STR start_client, T_CONST_STR stop_client) {
  if (client == nullptr || subject_name == nullptr || start_client == nullptr || stop_client == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = qs::srv::mon::new_msg(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, "_server", "_client");
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, const_cast<T_STR>(subject_name));
  qs::srv::mon::append_names(msg, qs::srv::mon::sorted_keys(client_table));
  TipcMsgAppendStr(msg, const_cast<T_STR>(start_client));
  TipcMsgAppendStr(msg, const_cast<T_STR>(stop_client));
  qs::srv::mon::send_to(client, msg);
  return T_TRUE;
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
    T_IPC_MSG msg = qs::srv::mon::new_msg(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, "_server", client_mon_watch->client->name);
    if (msg == nullptr) continue;
    TipcMsgAppendStr(msg, s->name);
    qs::srv::mon::append_names(msg, receivers);
    TipcMsgAppendStr(msg, const_cast<T_STR>(""));
    TipcMsgAppendStr(msg, const_cast<T_STR>(""));
    qs::srv::mon::send_to(client_mon_watch->client, msg);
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
  return get_watch(client, client != nullptr ? client->subject_subscribe_watch_table : nullptr, subject_name,
                   watch_flag_return)
             ? T_TRUE
             : T_FALSE;
}

T_BOOL TsrvMonSubjectSubscribeSetWatch(T_SRV_CLIENT client, T_CONST_STR subject_name, T_BOOL watch_flag,
                                       T_IPC_MSG set_watch_msg) {
  T_BOOL on = T_FALSE;
  if (!get_watch(client, client != nullptr ? client->subject_subscribe_watch_table : nullptr, subject_name, &on) ||
      !qs::srv::mon::set_watch_admit(client, on, watch_flag, true, set_watch_msg))
    return T_FALSE;
  if (watch_flag) {
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, true);
    watch->merged_status = TutHashCreateStri(4);
    watch->client_name = TutStrDup(subject_name);
    TutHashInsert(client->subject_subscribe_watch_table, watch->client_name, watch);
    TsrvMonSendRoutedSetWatch(watch);
    if (client->app != nullptr) {
      TsrvMonPrimeSubjectSubscribeStatus(watch->client_name, set_watch_msg, client->app, watch, nullptr);
      TsrvSubjectSubscribeCbCreate(client->app, nullptr, cb_subject_receivers, watch);
    }
    TsrvClientDestroyCbCreate(client, cb_subject_watcher_gone, watch);
    TsrvServerSubscribeCbCreate(nullptr, qs::srv::mon::cb_server_subscribe, watch);
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(qs::hash_find(client->subject_subscribe_watch_table, const_cast<char *>(subject_name)));
  end_watch(watch, client->subject_subscribe_watch_table, set_watch_msg);
  {
    qs::ErrStateGuard keep;
    if (client->app != nullptr)
      destroy_cb(TsrvSubjectSubscribeCbLookup(client->app, nullptr, cb_subject_receivers, watch));
  }
  TutHashDestroy(watch->merged_status, free_set, nullptr);
  qs::srv::mon::watch_free(watch);
  return T_TRUE;
}

T_BOOL TsrvMonClientSubscribeGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL *watch_flag_return) {
  return get_watch(client, client != nullptr ? client->client_subscribe_watch_table : nullptr, client_name,
                   watch_flag_return)
             ? T_TRUE
             : T_FALSE;
}

T_BOOL TsrvMonClientSubscribeSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL watch_flag,
                                      T_IPC_MSG set_watch_msg) {
  T_BOOL on = T_FALSE;
  if (!get_watch(client, client != nullptr ? client->client_subscribe_watch_table : nullptr, client_name, &on) ||
      !qs::srv::mon::set_watch_admit(client, on, watch_flag, true, set_watch_msg))
    return T_FALSE;
  if (watch_flag) {
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, true);
    watch->client_name = TutStrDup(client_name);
    TutHashInsert(client->client_subscribe_watch_table, watch->client_name, watch);
    TsrvMonSendRoutedSetWatch(watch);
    if (client->app != nullptr) {
      TsrvMonPrimeClientSubscribeStatus(watch->client_name, set_watch_msg, client->app, watch, nullptr);
      TsrvClientSubscribeCbCreate(client->app, nullptr, cb_client_receives, watch);
    }
    TsrvClientDestroyCbCreate(client, cb_client_watcher_gone, watch);
    TsrvServerSubscribeCbCreate(nullptr, qs::srv::mon::cb_server_subscribe, watch);
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(qs::hash_find(client->client_subscribe_watch_table, const_cast<char *>(client_name)));
  end_watch(watch, client->client_subscribe_watch_table, set_watch_msg);
  {
    qs::ErrStateGuard keep;
    if (client->app != nullptr) destroy_cb(TsrvClientSubscribeCbLookup(client->app, nullptr, cb_client_receives, watch));
  }
  qs::srv::mon::watch_free(watch);
  return T_TRUE;
}

}  // extern "C"
