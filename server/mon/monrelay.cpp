// Watches that clients of other servers set here: the record of a relayed watch, kept in the
// watching server's record while the watch is on, the intake common to every relayed kind, and
// the clean-up when the watching server leaves the group.  Each kind's parts and callbacks are
// its own module's (names, subscriptions, the watches handed to the watched clients).
#include "mon_internal.h"

namespace qs::srv::mon {

namespace {

// The keys of a relayed watch in its table, outermost first: the watching client, then the
// watched name and the message type name for the kinds that have them.
using Path = std::vector<std::string>;

Path path_of(const RelayKind &kind, const char *watcher, const char *name, const char *type_name) {
  Path path{watcher};
  if (kind.names >= 1) path.emplace_back(name);
  if (kind.names >= 2) path.emplace_back(type_name);
  return path;
}

Path path_of(const RelayKind &kind, T_SRV_SERVER_MON_WATCH watch) {
  return path_of(kind, sender_of(watch->set_watch_msg), watch->client_name, watch->msg_type_name);
}

// Removes an entry, freeing its key (an owned copy); the value it held, or NULL.
T_PTR delete_entry(T_HASH_TABLE table, const std::string &key) {
  T_HASH_BUCKET bucket = TutHashDeleteBucket(table, const_cast<char *>(key.c_str()));
  if (bucket == nullptr) return nullptr;
  T_PTR value = bucket->value;
  T_FREE(bucket->key, "relayed watch key");
  TutFreeCheck(bucket, "hash bucket", __FILE__, __LINE__);
  return value;
}

T_PTR find_at(T_HASH_TABLE table, const Path &path) {
  T_PTR value = table;
  for (const std::string &key : path) {
    if (value == nullptr) return nullptr;
    value = qs::hash_find(static_cast<T_HASH_TABLE>(value), const_cast<char *>(key.c_str()));
  }
  return value;
}

// Inner tables are made when their first entry goes in, under an owned copy of the key.
void insert_at(T_HASH_TABLE table, const Path &path, T_SRV_SERVER_MON_WATCH watch) {
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto inner = static_cast<T_HASH_TABLE>(qs::hash_find(table, const_cast<char *>(path[i].c_str())));
    if (inner == nullptr) {
      inner = TutHashCreateStr(4);
      TutHashInsert(table, TutStrDup(path[i].c_str()), inner);
    }
    table = inner;
  }
  TutHashInsert(table, TutStrDup(path.back().c_str()), watch);
}

// ... and destroyed with their keys when their last entry goes, innermost first.
void remove_at(T_HASH_TABLE table, const Path &path, size_t i = 0) {
  if (table == nullptr || i >= path.size()) return;
  if (i + 1 == path.size()) {
    delete_entry(table, path[i]);
    return;
  }
  auto inner = static_cast<T_HASH_TABLE>(qs::hash_find(table, const_cast<char *>(path[i].c_str())));
  if (inner == nullptr) return;
  remove_at(inner, path, i + 1);
  if (TutHashGetSize(inner) > 0) return;
  delete_entry(table, path[i]);
  TutHashDestroy(inner, nullptr, nullptr);
}

void cb_watching_server_gone(T_PTR server, T_CB_DATA data, T_PTR watch);

T_STR dup_or_null(const char *s) { return s != nullptr ? TutStrDup(s) : nullptr; }

T_SRV_SERVER_MON_WATCH watch_make(T_SRV_SERVER server, T_SRV_PROJECT project, T_IPC_MSG msg, const char *name,
                                  const char *type_name) {
  auto watch = static_cast<T_SRV_SERVER_MON_WATCH>(T_CALLOC(sizeof(T_SRV_SERVER_MON_WATCH_STRUCT), "server_mon_watch"));
  watch->server = server;
  watch->project = project;
  watch->set_watch_msg = msg;
  TipcMsgIncrRefCount(msg);
  watch->client_name = dup_or_null(name);
  watch->msg_type_name = dup_or_null(type_name);
  TsrvProjectIncrMonRefCount(project);
  return watch;
}

// The off form of the held request handed to the clients it reached, so that they stop.
void hand_off_form(const RelayKind &kind, T_SRV_SERVER_MON_WATCH watch) {
  T_IPC_MSG off = off_request(watch->set_watch_msg, kind.names);
  if (off == nullptr) return;
  hand_over(watch->project, off, relayed_patterns(watch));
  TipcMsgDestroy(off);
}

// Ends a relayed watch: out of its table, its callbacks gone (the server core clears the
// server-destroy ones of a watching server that left), the project reference given back (a
// project only the watch kept goes with it), the request released.
void watch_end(const RelayKind &kind, T_SRV_SERVER_MON_WATCH watch, bool server_gone) {
  remove_at(watch->server->*kind.table, path_of(kind, watch));
  kind.stop(watch);
  if (!server_gone) {
    qs::ErrStateGuard keep;
    destroy_cb(TsrvServerDestroyCbLookup(watch->server, cb_watching_server_gone, watch));
  }
  {
    qs::ErrStateGuard keep;
    TsrvProjectDecrMonRefCount(watch->project);
  }
  TipcMsgDestroy(watch->set_watch_msg);
  if (watch->client_name != nullptr) T_FREE(watch->client_name, "watch name");
  if (watch->msg_type_name != nullptr) T_FREE(watch->msg_type_name, "watch name");
  T_FREE(watch, "server_mon_watch");
}

// The watching server left the group: its relayed watches go, and the watched clients of the
// kinds handed over receive the off form.  Nothing is sent to the watching server.
void cb_watching_server_gone(T_PTR /*server*/, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_SERVER_MON_WATCH>(watch_ptr);
  const RelayKind *kind = relay_kind(watch->set_watch_msg->type);
  if (kind == nullptr) return;
  if (kind->hand_over) hand_off_form(*kind, watch);
  watch_end(*kind, watch, true);
}

struct Request {
  Path names;
  T_INT4 flag = 0;
};

bool parse(const RelayKind &kind, T_IPC_MSG msg, Request *out) {
  qs::ErrStateGuard keep;
  T_INT4 count = 0;
  if (!TipcMsgGetNumFields(msg, &count) || count != kind.names + 1 || !TipcMsgSetCurrent(msg, 0)) return false;
  for (int i = 0; i < kind.names; ++i) {
    T_STR s = nullptr;
    if (!TipcMsgNextStr(msg, &s) || s == nullptr) return false;
    out->names.emplace_back(s);
  }
  return TipcMsgNextInt4(msg, &out->flag) != T_FALSE;
}

}  // namespace

const RelayKind *relay_kind(T_INT4 type) {
  using S = T_SRV_SERVER_STRUCT;
  static const RelayKind kinds[] = {
      {T_MT_MON_CLIENT_NAMES_SET_WATCH, "TsrvCbServerMonClientNamesSetWatch", &S::client_names_watch_table, 0, false,
       relayed_client_names_start, relayed_client_names_stop},
      {T_MT_MON_SUBJECT_NAMES_SET_WATCH, "TsrvCbServerMonSubjectNamesSetWatch", &S::subject_names_watch_table, 0,
       false, relayed_subject_names_start, relayed_subject_names_stop},
      {T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, "TsrvCbSeMonSubjSubsSetWatch", &S::subject_subscribe_watch_table, 1,
       false, relayed_subject_subscribe_start, relayed_subject_subscribe_stop},
      {T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, "TsrvCbSeMonClSubsSetWatch", &S::client_subscribe_watch_table, 1, false,
       relayed_client_subscribe_start, relayed_client_subscribe_stop},
      {T_MT_MON_CLIENT_TIME_SET_WATCH, "TsrvCbServerMonClientTimeSetWatch", &S::client_time_watch_table, 1, true,
       relayed_client_watch_start, relayed_client_watch_stop},
      {T_MT_MON_CLIENT_BUFFER_SET_WATCH, "TsrvCbServerMonClientBufferSetWatch", &S::client_buffer_watch_table, 1, true,
       relayed_client_watch_start, relayed_client_watch_stop},
      {T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, "TsrvCbServerMonClientMsgRecvSetWatch", &S::client_msg_recv_watch_table, 2,
       true, relayed_client_watch_start, relayed_client_watch_stop},
      {T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, "TsrvCbServerMonClientMsgSendSetWatch", &S::client_msg_send_watch_table, 2,
       true, relayed_client_watch_start, relayed_client_watch_stop},
  };
  for (const RelayKind &k : kinds)
    if (k.type == type) return &k;
  return nullptr;
}

Names relayed_patterns(T_SRV_SERVER_MON_WATCH watch) {
  if (watch->client_name == nullptr) return scope_of(watch->set_watch_msg);
  return patterns_for(watch->client_name, watch->set_watch_msg);
}

void send_part(T_SRV_SERVER_MON_WATCH watch, T_IPC_MSG part) {
  if (part == nullptr) return;
  {
    // A failed send marks the watching server; the part stays pending for a resend.
    qs::ErrStateGuard keep;
    TsrvServerMsgStart(watch->server, part);
  }
  TipcMsgDestroy(part);
}

void relayed_set_watch(T_INT4 type, T_CB_DATA data) {
  T_IPC_MSG msg = msg_of(data);
  const RelayKind *found = relay_kind(type);
  if (msg == nullptr || found == nullptr) return;
  const RelayKind &kind = *found;
  {
    qs::ErrStateGuard keep;
    if (!TsrvCbServerGroupMsgCheck(msg)) return;
  }
  Request req;
  if (!parse(kind, msg, &req)) {
    TutWarning("%s: could not parse message.\n", kind.handler);
    TipcMsgPrint(msg, TutOut);
    return;
  }
  const char *watcher = sender_of(msg);
  T_STR server_name = nullptr;
  T_SRV_SERVER server = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcMsgGetSenderServer(msg, &server_name);
    if (server_name != nullptr) server = TsrvServerLookup(server_name);
  }
  if (watcher == nullptr || *watcher == '\0' || server == nullptr || server->*kind.table == nullptr) return;
  const char *app = qs::ipc::msg_app(msg);
  T_SRV_PROJECT project = nullptr;
  if (app != nullptr && *app != '\0') {
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(app);
  }
  const char *name = kind.names >= 1 ? req.names[0].c_str() : nullptr;
  const char *type_name = kind.names >= 2 ? req.names[1].c_str() : nullptr;
  auto held = static_cast<T_SRV_SERVER_MON_WATCH>(
      find_at(server->*kind.table, path_of(kind, watcher, name, type_name)));
  if (req.flag == 0) {
    // The clients are handed an off request whether or not a watch is kept for it.
    if (kind.hand_over && project != nullptr) hand_over(project, msg, patterns_for(name, msg));
    if (held != nullptr) watch_end(kind, held, false);
    return;
  }
  if (app == nullptr || *app == '\0') return;
  // A second "on" for the same keys replaces the watch held there, ended as by its "off", so
  // that a watched client holds the watch once.  (Its end may take a project that only it
  // kept: the project is looked up again below.)
  if (held != nullptr) {
    if (kind.hand_over) hand_off_form(kind, held);
    watch_end(kind, held, false);
  }
  // A project this server lacks is made, so that a client of it connecting later is reached;
  // it stays while the watch holds its reference.
  {
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(app);
    if (project == nullptr) project = TsrvProjectCreate(app);
  }
  if (project == nullptr) return;
  if (kind.hand_over) hand_over(project, msg, patterns_for(name, msg));
  T_SRV_SERVER_MON_WATCH watch = watch_make(server, project, msg, name, type_name);
  insert_at(server->*kind.table, path_of(kind, watch), watch);
  {
    qs::ErrStateGuard keep;
    TsrvServerDestroyCbCreate(server, cb_watching_server_gone, watch);
  }
  kind.start(watch);
}

}  // namespace qs::srv::mon

extern "C" {

void TsrvCbServerMonClientNamesSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_CLIENT_NAMES_SET_WATCH, data);
}
void TsrvCbServerMonSubjectNamesSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_SUBJECT_NAMES_SET_WATCH, data);
}
void TsrvCbSeMonSubjSubsSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, data);
}
void TsrvCbSeMonClSubsSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, data);
}
void TsrvCbServerMonClientTimeSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_CLIENT_TIME_SET_WATCH, data);
}
void TsrvCbServerMonClientBufferSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_CLIENT_BUFFER_SET_WATCH, data);
}
void TsrvCbServerMonClientMsgRecvSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, data);
}
void TsrvCbServerMonClientMsgSendSetWatch(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  qs::srv::mon::relayed_set_watch(T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, data);
}

}  // extern "C"
