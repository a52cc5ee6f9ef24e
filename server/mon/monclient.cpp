// The monitoring requests about what happens inside clients: the time, buffer, received and
// sent messages watches, which this server hands to the watched clients (and to the ones that
// connect while the watch is on), and the client polls, which it hands to the polled clients.
// The watched and polled clients' libraries answer the monitor directly.
#include "mon_internal.h"

namespace {

using qs::srv::mon::destroy_cb;
using qs::srv::mon::Names;

// The kind picks the table in the watching client, the destroy callback and the key layout. Time
// and buffer watches are found by client name alone, received and sent messages watches by client
// name and then message type name.
enum class Kind { kTime, kBuffer, kRecv, kSend };

bool two_names(Kind k) { return k == Kind::kRecv || k == Kind::kSend; }

// Returned by reference so that set_on can store a newly created table in the client's own field.
// The send case leaves the switch and shares the final return.
T_HASH_TABLE &table_of(T_SRV_CLIENT client, Kind k) {
  switch (k) {
    case Kind::kTime: return client->client_time_watch_table;
    case Kind::kBuffer: return client->client_buffer_watch_table;
    case Kind::kRecv: return client->client_msg_recv_watch_table;
    case Kind::kSend: break;
  }
  return client->client_msg_send_watch_table;
}

// For the two-name kinds an entry of the outer table is not a watch but another table, keyed by
// message type: the watch for "/a" and type "t" is table["/a"]["t"]. The cast must therefore
// follow the kind. A missing table at either level means the watch is off.
T_SRV_MON_WATCH find_watch(T_SRV_CLIENT client, Kind k, const char *name, const char *type_name) {
  T_HASH_TABLE table = table_of(client, k);
  if (table == nullptr) return nullptr;
  auto found = qs::hash_find(table, const_cast<char *>(name));
  if (!two_names(k)) return static_cast<T_SRV_MON_WATCH>(found);
  if (found == nullptr) return nullptr;
  return static_cast<T_SRV_MON_WATCH>(qs::hash_find(static_cast<T_HASH_TABLE>(found), const_cast<char *>(type_name)));
}

// Null entries are skipped and do not cause a failure: the array {"/a", null} with a count of 2
// hands the message to the clients matching "/a". T_TRUE means the arguments were accepted, even
// if no client matched.
T_BOOL hand_over_checked(T_SRV_PROJECT project, T_IPC_MSG msg, T_STR *patterns, T_INT4 num_patterns) {
  if (project == nullptr || msg == nullptr || patterns == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (num_patterns <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  Names names;
  for (T_INT4 i = 0; i < num_patterns; ++i)
    if (patterns[i] != nullptr) names.emplace_back(patterns[i]);
  qs::srv::mon::hand_over(project, msg, names);
  return T_TRUE;
}

void set_off(T_SRV_CLIENT watcher, Kind k, const char *name, const char *type_name, T_IPC_MSG off);
// Declared ahead because the calls form a ring: set_watch calls set_on, which registers
// cb_watcher_gone, which calls set_watch to turn the watch off.
T_BOOL set_watch(T_SRV_CLIENT client, Kind k, const char *name, const char *type_name, T_BOOL flag, T_IPC_MSG msg);

// A client that connects while a watch naming it is on receives the held request.
void hand_to_new_client(T_SRV_CLIENT client, T_SRV_PROJECT project, const char *name, T_IPC_MSG msg) {
  // The create callback is registered without a project, so clients of other projects have to be
  // dropped here.
  if (client == nullptr || project == nullptr || client->app != project) return;
  if (!qs::srv::mon::in_scope(qs::srv::mon::patterns_for(name, msg), client->name)) return;
  T_STR dest = nullptr;
  TipcMsgGetDest(msg, &dest);
  // Copied before the destination is changed, so that restoring it does not depend on the pointer
  // read from the message staying good.
  std::string before = dest != nullptr ? dest : "";
  qs::ErrStateGuard keep;
  TipcMsgSetDest(msg, client->name);
  TsrvClientMsgSend(client, msg);
  // The held request is used again for later clients and for the other servers, so this client's
  // name must not stay in it. A missing and an empty destination are both restored as null.
  TipcMsgSetDest(msg, before.empty() ? nullptr : before.c_str());
}

// The project is reached through the watching client, so this callback has to be gone before the
// watch is freed; set_off sees to that order.
void cb_client_created(T_PTR client, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  hand_to_new_client(static_cast<T_SRV_CLIENT>(client), watch->client->app, watch->client_name, watch->set_watch_msg);
}

// A relayed watch belongs to another server's request and has no watching client to go through, so
// it carries its project itself.
void cb_relayed_client_created(T_PTR client, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_SERVER_MON_WATCH>(watch_ptr);
  hand_to_new_client(static_cast<T_SRV_CLIENT>(client), watch->project, watch->client_name, watch->set_watch_msg);
}


// The callback receives only the watch, which does not record its kind, so the kind is built into
// the function: one instance for each table.
template <Kind K>
void cb_watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  std::string name = watch->client_name;  // freed with the watch
  // Null for the time and buffer kinds. The empty string used then is never looked at, because
  // get_watch and find_watch ignore the type name for those kinds.
  std::string type_name = watch->msg_type_name != nullptr ? watch->msg_type_name : "";
  // The off request takes the same path as one made by the client itself: set_watch tells the
  // watched clients, then set_off removes the watch. The number passed is how many names identify
  // a watch of this kind.
  qs::srv::mon::turn_off_for_gone_watcher(watch, two_names(K) ? 2 : 1, [&](T_IPC_MSG off) {
    set_watch(static_cast<T_SRV_CLIENT>(client), K, name.c_str(), type_name.c_str(), T_FALSE, off);
  });
}

// set_on registers the function returned here and set_off looks the callback up by it, so both
// must get the same one for a kind.
T_CB_FUNC watcher_gone_fn(Kind k) {
  switch (k) {
    case Kind::kTime: return cb_watcher_gone<Kind::kTime>;
    case Kind::kBuffer: return cb_watcher_gone<Kind::kBuffer>;
    case Kind::kRecv: return cb_watcher_gone<Kind::kRecv>;
    case Kind::kSend: break;
  }
  return cb_watcher_gone<Kind::kSend>;
}

// Also serves as the argument check of set_watch. The type name may be null for the one-name
// kinds, and the flag is written only when the arguments pass.
T_BOOL get_watch(T_SRV_CLIENT client, Kind k, const char *name, const char *type_name, T_BOOL *flag) {
  if (client == nullptr || name == nullptr || (two_names(k) && type_name == nullptr) || flag == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *flag = find_watch(client, k, name, type_name) != nullptr ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_PTR free_outer_key(T_PTR key, T_PTR, T_PTR) {
  T_FREE(key, "watch name");
  return nullptr;
}

// Expects that no watch with these names is on, which set_watch has checked. It stores the watch,
// relays the request to other servers and then registers the callbacks that keep the watch up to
// date.
void set_on(T_SRV_CLIENT client, Kind k, const char *name, const char *type_name, T_IPC_MSG msg) {
  T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, msg, true);
  // For the one-name kinds this string is also the table key, so the entry has to leave the table
  // before the watch is freed.
  watch->client_name = TutStrDup(name);
  T_HASH_TABLE &table = table_of(client, k);
  if (table == nullptr) table = qs::srv::name_table();
  if (two_names(k)) {
    watch->msg_type_name = TutStrDup(type_name);
    auto inner = static_cast<T_HASH_TABLE>(qs::hash_find(table, const_cast<char *>(name)));
    if (inner == nullptr) {
      inner = TutHashCreateStr(4);
      // The outer key is a copy of its own, not the watch's string: with types "t" and "u" watched
      // under "/a", the inner table must survive the removal of whichever watch created it.
      TutHashInsert(table, TutStrDup(name), inner);
    }
    TutHashInsert(inner, watch->msg_type_name, watch);
  } else {
    TutHashInsert(table, watch->client_name, watch);
  }
  // The other servers where matching clients are connected: the request is relayed to them.
  qs::srv::mon::watch_add_servers_in_scope(watch, qs::srv::mon::patterns_for(name, msg));
  // Comes after the servers are collected, since the request is relayed to the servers listed in
  // the watch at this moment.
  TsrvMonSendRoutedSetWatch(watch);
  qs::ErrStateGuard keep;
  // From here on, later events reach the watch: a new client, the loss of the watcher, and a
  // server that subscribes. Clients already connected were served by hand_over in set_watch.
  TsrvClientCreateCbCreate(cb_client_created, watch);
  TsrvClientDestroyCbCreate(client, watcher_gone_fn(k), watch);
  TsrvServerSubscribeCbCreate(nullptr, qs::srv::mon::cb_server_subscribe, watch);
}

// Undoes set_on in an order that matters: table entry, off request to the servers, callbacks, and
// last the watch, whose strings and server list the earlier steps still use.
void set_off(T_SRV_CLIENT client, Kind k, const char *name, const char *type_name, T_IPC_MSG off) {
  T_SRV_MON_WATCH watch = find_watch(client, k, name, type_name);
  if (watch == nullptr) return;
  T_HASH_TABLE table = table_of(client, k);
  if (two_names(k)) {
    auto inner = static_cast<T_HASH_TABLE>(qs::hash_find(table, const_cast<char *>(name)));
    TutHashDelete(inner, watch->msg_type_name);
    // The inner table goes with its last watch. With types "t" and "u" under "/a", removing "t"
    // leaves a size of 1 and keeps the table; removing "u" brings it to 0 and drops the outer
    // entry too.
    if (TutHashGetSize(inner) == 0) {
      T_HASH_BUCKET bucket = TutHashDeleteBucket(table, const_cast<char *>(name));
      TutHashDestroy(inner, nullptr, nullptr);
      if (bucket != nullptr) {
        // The removed bucket still holds the name copied in set_on, so the key is freed first and
        // the bucket after it.
        free_outer_key(bucket->key, nullptr, nullptr);
        TutFreeCheck(bucket, "hash bucket", __FILE__, __LINE__);
      }
    }
  } else {
    TutHashDelete(table, watch->client_name);
  }
  // Must run while the watch still lists its servers, as it relays the off request to them.
  qs::srv::mon::watch_hold_off(watch, off);
  {
    qs::ErrStateGuard keep;
    destroy_cb(TsrvClientCreateCbLookup(cb_client_created, watch));
    // The lookups need the same function, watch and client or null server as in set_on, or the
    // callbacks would stay behind with a pointer to a freed watch.
    destroy_cb(TsrvClientDestroyCbLookup(client, watcher_gone_fn(k), watch));
    destroy_cb(TsrvServerSubscribeCbLookup(nullptr, qs::srv::mon::cb_server_subscribe, watch));
    qs::srv::mon::destroy_server_cbs(watch, qs::srv::mon::cb_server_lost);
  }
  qs::srv::mon::watch_free(watch);
}

T_BOOL set_watch(T_SRV_CLIENT client, Kind k, const char *name, const char *type_name, T_BOOL flag, T_IPC_MSG msg) {
  T_BOOL on = T_FALSE;
  // get_watch checks the arguments and reads the present state; set_watch_admit then refuses a
  // request that would change nothing, so set_on never meets an existing watch.
  if (!get_watch(client, k, name, type_name, &on) || !qs::srv::mon::set_watch_admit(client, on, flag, true, msg))
    return T_FALSE;
  // The request goes to the matching clients of this server whether it turns the watch on or off.
  if (client->app != nullptr) {
    // Filled in before the first send, so that the clients here and the servers that get the
    // relayed request see the same project. A project already named is kept.
    if (qs::ipc::msg_app(msg) == nullptr) qs::ipc::msg_set_app(msg, client->app->name);
    qs::srv::mon::hand_over(client->app, msg, qs::srv::mon::patterns_for(name, msg));
  }
  if (flag)
    set_on(client, k, name, type_name, msg);
  else
    set_off(client, k, name, type_name, msg);
  return T_TRUE;
}

}  // namespace

namespace qs::srv::mon {

// One message serves all the matching clients: its destination is rewritten for each and put back
// at the end, because callers go on to hold or relay the same message. A client matching two
// patterns gets it once.
void hand_over(T_SRV_PROJECT project, T_IPC_MSG msg, const Names &patterns) {
  T_STR dest = nullptr;
  TipcMsgGetDest(msg, &dest);
  std::string before = dest != nullptr ? dest : "";
  for (T_SRV_CLIENT c : clients_for(project, patterns)) {
    qs::ErrStateGuard keep;
    TipcMsgSetDest(msg, c->name);
    TsrvClientMsgSend(c, msg);
  }
  qs::ErrStateGuard keep;
  TipcMsgSetDest(msg, before.empty() ? nullptr : before.c_str());
}

void relayed_client_watch_start(T_SRV_SERVER_MON_WATCH watch) {
  qs::ErrStateGuard keep;
  TsrvClientCreateCbCreate(cb_relayed_client_created, watch);
}

// Must be called before the relayed watch is freed, since the callback holds a bare pointer to it.
void relayed_client_watch_stop(T_SRV_SERVER_MON_WATCH watch) {
  qs::ErrStateGuard keep;
  destroy_cb(TsrvClientCreateCbLookup(cb_relayed_client_created, watch));
}

void send_client_poll(T_SRV_PROJECT project, const char *client_name, T_IPC_MSG msg) {
  if (project == nullptr) return;
  // The receiving side finds the project by this name, here as well as on the other servers.
  qs::ipc::msg_set_app(msg, project->name);
  Names patterns = patterns_for(client_name, msg);
  // Routing comes before the local delivery, because the poll callback called below clears the
  // project from the message.
  route_to_servers(msg, servers_in_scope(project, patterns));
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, msg};
  // The local clients are served by the same code that handles polls arriving from other servers.
  // The null connection marks the poll as local, so it is not routed a second time.
  TsrvCbServerMonClientPollCall(nullptr, reinterpret_cast<T_CB_DATA>(&data), nullptr);
}

}  // namespace qs::srv::mon

extern "C" {

T_BOOL TsrvMonClientTimeGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL *watch_flag_return) {
  return get_watch(client, Kind::kTime, client_name, nullptr, watch_flag_return);
}
T_BOOL TsrvMonClientTimeSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL watch_flag,
                                 T_IPC_MSG set_watch_msg) {
  return set_watch(client, Kind::kTime, client_name, nullptr, watch_flag, set_watch_msg);
}
T_BOOL TsrvMonClientBufferGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL *watch_flag_return) {
  return get_watch(client, Kind::kBuffer, client_name, nullptr, watch_flag_return);
}
T_BOOL TsrvMonClientBufferSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_BOOL watch_flag,
                                   T_IPC_MSG set_watch_msg) {
  return set_watch(client, Kind::kBuffer, client_name, nullptr, watch_flag, set_watch_msg);
}
// The received and sent messages calls pass the type name as second key and fail with
// T_ERR_NULL_PTR when it is null.
T_BOOL TsrvMonClientMsgRecvGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL *watch_flag_return) {
  return get_watch(client, Kind::kRecv, client_name, msg_type_name, watch_flag_return);
}
T_BOOL TsrvMonClientMsgRecvSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL watch_flag, T_IPC_MSG set_watch_msg) {
  return set_watch(client, Kind::kRecv, client_name, msg_type_name, watch_flag, set_watch_msg);
}
T_BOOL TsrvMonClientMsgSendGetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL *watch_flag_return) {
  return get_watch(client, Kind::kSend, client_name, msg_type_name, watch_flag_return);
}
T_BOOL TsrvMonClientMsgSendSetWatch(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR msg_type_name,
                                    T_BOOL watch_flag, T_IPC_MSG set_watch_msg) {
  return set_watch(client, Kind::kSend, client_name, msg_type_name, watch_flag, set_watch_msg);
}

// The four send functions only hand the message to matching clients and record no watch. The
// message itself says what is to be watched, so they share one body.
T_BOOL TsrvMonSendClientTimeSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                     T_INT4 num_patterns) {
  return hand_over_checked(project, set_watch_msg, patterns, num_patterns);
}
T_BOOL TsrvMonSendClientBufferSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                       T_INT4 num_patterns) {
  return hand_over_checked(project, set_watch_msg, patterns, num_patterns);
}
T_BOOL TsrvMonSendClientMsgRecvSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                        T_INT4 num_patterns) {
  return hand_over_checked(project, set_watch_msg, patterns, num_patterns);
}
T_BOOL TsrvMonSendClientMsgSendSetWatch(T_SRV_PROJECT project, T_IPC_MSG set_watch_msg, T_STR *patterns,
                                        T_INT4 num_patterns) {
  return hand_over_checked(project, set_watch_msg, patterns, num_patterns);
}

// Entered in two ways: with a connection for a poll from another server, and with a null one from
// send_client_poll. The caller gets the message back without its project and, if a client matched,
// addressed to the last one served.
void TsrvCbServerMonClientPollCall(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::mon::msg_of(data);
  if (msg == nullptr) return;
  if (conn != nullptr) {
    qs::ErrStateGuard keep;
    // A poll that came over a connection is first passed to the router; if that call returns
    // false, the local clients are not served.
    if (!TsrvServerRouteMsg(msg)) return;
  }
  const char *app = qs::ipc::msg_app(msg);
  T_SRV_PROJECT project = nullptr;
  {
    qs::ErrStateGuard keep;
    project = app != nullptr ? TsrvProjectLookup(app) : nullptr;
  }
  T_STR client_name = nullptr;
  {
    qs::ErrStateGuard keep;
    // Reading restarts at the first field, which holds the client name, wherever an earlier reader
    // left off. An unknown project or an unreadable name ends the poll without an answer.
    if (project == nullptr || !TipcMsgSetCurrent(msg, 0) || !TipcMsgNextStr(msg, &client_name) ||
        client_name == nullptr)
      return;
  }
  Names patterns = qs::srv::mon::patterns_for(client_name, msg);
  std::vector<T_SRV_CLIENT> clients = qs::srv::mon::clients_for(project, patterns);
  // Cleared only after the project was looked up by this name; the clients receive the message
  // without it.
  qs::ipc::msg_set_app(msg, nullptr);
  for (T_SRV_CLIENT c : clients) {
    qs::ErrStateGuard keep;
    TipcMsgSetDest(msg, c->name);
    TsrvClientMsgSend(c, msg);
  }
}

// T_TRUE says only that the arguments were present; it is also returned when no client matches.
#define QS_CLIENT_POLL(func)                                                                  \
  T_BOOL func(T_SRV_CLIENT client, T_CONST_STR client_name, T_IPC_MSG call_msg) {             \
    if (client == nullptr || client_name == nullptr || call_msg == nullptr)                   \
      return qs::fail(T_ERR_NULL_PTR, T_FALSE);                                               \
    qs::srv::mon::send_client_poll(client->app, client_name, call_msg);                       \
    return T_TRUE;                                                                            \
  }
// For polls with a second name. That name is only checked for null; the clients receive call_msg
// as the caller built it.
#define QS_CLIENT_POLL2(func)                                                                         \
  T_BOOL func(T_SRV_CLIENT client, T_CONST_STR client_name, T_CONST_STR name, T_IPC_MSG call_msg) { \
    if (client == nullptr || client_name == nullptr || name == nullptr || call_msg == nullptr)      \
      return qs::fail(T_ERR_NULL_PTR, T_FALSE);                                                     \
    qs::srv::mon::send_client_poll(client->app, client_name, call_msg);                             \
    return T_TRUE;                                                                                  \
  }

QS_CLIENT_POLL(TsrvMonClientGeneralPoll)
QS_CLIENT_POLL(TsrvMonClientGeneralPollEx)
QS_CLIENT_POLL(TsrvMonClientTimePoll)
QS_CLIENT_POLL(TsrvMonClientBufferPoll)
QS_CLIENT_POLL2(TsrvMonClientOptionPoll)
QS_CLIENT_POLL2(TsrvMonClientMsgTypePoll)
QS_CLIENT_POLL(TsrvMonClientCbPoll)
QS_CLIENT_POLL(TsrvMonClientMsgTrafficPoll)
QS_CLIENT_POLL2(TsrvMonClientSubjectPoll)

}  // extern "C"
