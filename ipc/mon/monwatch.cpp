// The watches a monitoring program holds: one row per kind (its request, how many names it
// takes, its flag or tables and stored scopes), the set and get calls over the rows, the list
// of start requests sent again on every new full server connection, and its print.
#include <cstring>

#include "mon_internal.h"

namespace {

// The shape decides which fields of Kind are in use, which set and get functions fit the kind, and
// how each_watch lists it.
enum class Shape { kFlag, kOneName, kTwoNames };

// The state of one kind.  Flags: `on` and, unless the kind sends no scope, the scope stored at
// the start.  One name: a table of completed names (key and value the same copy) and the scope
// of the "@" watch.  Two names: client name -> inner table of type names, and the "@" scopes
// by type name.
struct Kind {
  // The first four fields are filled from the table in kind() and stay fixed; those after them are
  // the changing state, used under the process mutex.
  T_INT4 type;
  Shape shape;
  bool scoped;  // the request carries a scope
  const char *print_name;
  bool on = false;
  // An owned copy, freed when the watch that stored it is turned off. Kinds with two names leave
  // it null and use all_scopes instead.
  T_STR scope = nullptr;
  // Null until the first set call that passes its argument checks, so readers must allow for that.
  // Once created it is kept, even when it becomes empty.
  T_HASH_TABLE table = nullptr;
  T_HASH_TABLE all_scopes = nullptr;
};

// The values index the table in kind() and also fix the order in which held watches are sent again
// and printed, so moving one here means moving its row too.
enum Index {
  kProjectNames,
  kClientNames,
  kServerNames,
  kSubjectNames,
  kSubjectSubscribe,
  kClientSubscribe,
  kClientTime,
  kClientBuffer,
  kClientMsgRecv,
  kClientMsgSend,
  kServerConn,
  kNumKinds
};

// In the order of the re-send list.
Kind &kind(Index i) {
  // A local static, built once on first use and shared by all callers. The reference returned
  // stays valid for the life of the program, so a set function may take it before the lock, but
  // its changing fields are read only under the lock.
  static Kind kinds[kNumKinds] = {
      {T_MT_MON_PROJECT_NAMES_SET_WATCH, Shape::kFlag, false, "project_names"},
      {T_MT_MON_CLIENT_NAMES_SET_WATCH, Shape::kFlag, true, "client_names"},
      {T_MT_MON_SERVER_NAMES_SET_WATCH, Shape::kFlag, true, "server_names"},
      {T_MT_MON_SUBJECT_NAMES_SET_WATCH, Shape::kFlag, true, "subject_names"},
      {T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, Shape::kOneName, true, "subject_subscribe"},
      {T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, Shape::kOneName, true, "client_subscribe"},
      {T_MT_MON_CLIENT_TIME_SET_WATCH, Shape::kOneName, true, "client_time"},
      {T_MT_MON_CLIENT_BUFFER_SET_WATCH, Shape::kOneName, true, "client_buffer"},
      {T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, Shape::kTwoNames, true, "client_msg_recv"},
      {T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, Shape::kTwoNames, true, "client_msg_send"},
      {T_MT_MON_SERVER_CONN_SET_WATCH, Shape::kFlag, true, "server_conn"},
  };
  return kinds[i];
}

bool is_all(const char *name) { return name != nullptr && strcmp(name, "@") == 0; }

// A request {names..., int4 watch} with the scope given (none for nullptr).
T_IPC_MSG request(const Kind &k, const char *scope, const char *name1, const char *name2, T_BOOL watch) {
  // A null result means no message could be made; send() and watches_to_resend() both accept that.
  T_IPC_MSG msg = qs::ipc::mon::new_msg(k.type);
  if (msg == nullptr) return nullptr;
  qs::ErrStateGuard keep;
  TipcMsgSetDest(msg, "_server");
  if (scope != nullptr) TipcMsgSetScope(msg, scope);
  // Null names add no field, so one function serves all three shapes: a flag sends {watch}, one
  // name {name, watch}, two names {client, type name, watch}.
  if (name1 != nullptr) TipcMsgAppendStr(msg, const_cast<T_STR>(name1));
  if (name2 != nullptr) TipcMsgAppendStr(msg, const_cast<T_STR>(name2));
  TipcMsgAppendInt4(msg, watch);
  return msg;
}

// Sends and destroys; the send's error stays set, the calls return TRUE regardless.  A watch
// turned off while the session has no connection at all is only taken out of the list of
// held watches: nothing is sent, so the call makes no connection of its own (the next
// connection, which sends every held watch, no longer brings it back).
void send(T_IPC_MSG msg, T_BOOL watch) {
  if (msg == nullptr) return;
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
  {
    qs::ErrStateGuard keep;
    // A status that cannot be read counts as no connection, so a stop request is then not sent.
    if (!TipcSrvGetConnStatus(&status)) status = T_IPC_SRV_CONN_NONE;
  }
  // A start request is sent whatever the status, a stop request only when some connection status
  // other than NONE was found.
  if (watch || status != T_IPC_SRV_CONN_NONE) TipcSrvMsgSend(msg, T_FALSE);
  // Placed after the send, so that destroying the message leaves the send's error in place.
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
}

// Key and value are one block; table_remove recognises this by comparing the pointers and frees it
// once.
void table_add(T_HASH_TABLE table, const char *name) {
  T_STR copy = TutStrDup(name);
  TutHashInsert(table, copy, copy);
}

// Does nothing for a name that is not there, and the guard hides any error from that lookup. It
// suits tables whose values are strings, not the outer table of a two-name kind, whose values are
// hash tables.
void table_remove(T_HASH_TABLE table, const char *name) {
  qs::ErrStateGuard keep;
  T_HASH_BUCKET bucket = TutHashDeleteBucket(table, const_cast<char *>(name));
  if (bucket == nullptr) return;
  // In all_scopes the value is a scope with a block of its own, in the name tables it is the key
  // itself. Without the comparison a plain name would be freed twice.
  if (bucket->value != nullptr && bucket->value != bucket->key) T_FREE(bucket->value, "mon watch scope");
  T_FREE(bucket->key, "mon watch name");
  TutFreeCheck(bucket, "hash bucket", __FILE__, __LINE__);
}

bool table_has(T_HASH_TABLE table, const char *name) {
  return table != nullptr && qs::hash_find(table, const_cast<char *>(name)) != nullptr;
}

// Null when the kind has no table yet or the client was never watched; table_has takes that null
// as not held.
T_HASH_TABLE inner_of(const Kind &k, const char *client) {
  return k.table != nullptr ? static_cast<T_HASH_TABLE>(qs::hash_find(k.table, const_cast<char *>(client))) : nullptr;
}

// The state is changed and the request built under the process mutex, then sent once it is
// released. The send's outcome does not undo the change, so the watch counts as held even if the
// send fails.
T_BOOL set_flag(Index i, T_BOOL watch) {
  if (watch != T_TRUE && watch != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  Kind &k = kind(i);
  T_IPC_MSG msg = nullptr;
  {
    qs::ProcessLock lock;
    // Asking for the state already held is an error and sends nothing, so starts are not counted:
    // two starts need only one stop.
    if (watch == static_cast<T_BOOL>(k.on)) return qs::fail(T_ERR_VAL_SAME, T_FALSE);
    k.on = watch != T_FALSE;
    if (k.scoped) {
      // Kept so that the stop names the same scope as the start. If the watch begins under scope A
      // and the current scope is then B, the stop request still carries A.
      if (watch) k.scope = TutStrDup(qs::ipc::mon::current_scope().c_str());
      // Must come before the scope is freed below, because a stop request is built from it.
      msg = request(k, k.scope, nullptr, nullptr, watch);
      if (!watch && k.scope != nullptr) {
        T_FREE(k.scope, "mon watch scope");
        k.scope = nullptr;
      }
    } else {
      msg = request(k, nullptr, nullptr, nullptr, watch);
    }
  }
  // Sent after the mutex: the send takes the connection's locks, which come before it.
  send(msg, watch);
  return T_TRUE;
}

T_BOOL get_flag(Index i, T_BOOL *watch_return) {
  if (watch_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  *watch_return = kind(i).on ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL set_one(Index i, T_STR name, T_BOOL watch) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (watch != T_TRUE && watch != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  Kind &k = kind(i);
  T_IPC_MSG msg = nullptr;
  {
    qs::ProcessLock lock;
    if (k.table == nullptr) k.table = TutHashCreateStri(4);
    // The table holds completed names, so the test, the insert and the removal all have to use
    // this form, or one watch could be entered under two spellings.
    std::string full = qs::ipc::mon::complete_name(name);
    // Equal means nothing would change: present and asked on, or absent and asked off. Past this
    // line an insert never meets an existing key and a removal finds its entry.
    if (table_has(k.table, full.c_str()) == (watch != T_FALSE)) return qs::fail(T_ERR_VAL_SAME, T_FALSE);
    const bool all = is_all(full.c_str());
    if (watch) {
      table_add(k.table, full.c_str());
      if (all) k.scope = TutStrDup(qs::ipc::mon::current_scope().c_str());
    } else {
      table_remove(k.table, full.c_str());
    }
    // Only the "@" watch uses a stored scope; a named one is started and stopped with the scope
    // current at the call. The text is copied into a string, so it does not depend on k.scope.
    std::string scope = all && k.scope != nullptr ? k.scope : qs::ipc::mon::current_scope();
    msg = request(k, scope.c_str(), full.c_str(), nullptr, watch);
    if (!watch && all && k.scope != nullptr) {
      T_FREE(k.scope, "mon watch scope");
      k.scope = nullptr;
    }
  }
  send(msg, watch);
  return T_TRUE;
}

T_BOOL get_one(Index i, T_STR name, T_BOOL *watch_return) {
  if (name == nullptr || watch_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  Kind &k = kind(i);
  *watch_return = table_has(k.table, qs::ipc::mon::complete_name(name).c_str()) ? T_TRUE : T_FALSE;
  return T_TRUE;
}

// The client name is completed but the type name is used as given, both as the key and in the
// request.
T_BOOL set_two(Index i, T_STR client, T_STR type_name, T_BOOL watch) {
  if (client == nullptr || type_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (watch != T_TRUE && watch != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  Kind &k = kind(i);
  T_IPC_MSG msg = nullptr;
  {
    qs::ProcessLock lock;
    if (k.table == nullptr) k.table = TutHashCreateStri(4);
    std::string full = qs::ipc::mon::complete_name(client);
    T_HASH_TABLE inner = inner_of(k, full.c_str());
    if (table_has(inner, type_name) == (watch != T_FALSE)) return qs::fail(T_ERR_VAL_SAME, T_FALSE);
    // Only a start gets here without an inner table, since a stop would have failed the test
    // above. Stop requests therefore create no empty client entries.
    if (inner == nullptr) {
      inner = TutHashCreateStri(4);
      // The client's entry stays after its last type name is removed; each_watch then finds an
      // empty inner table and reports nothing for it.
      TutHashInsert(k.table, TutStrDup(full.c_str()), inner);
    }
    const bool all = is_all(full.c_str());
    if (watch) {
      table_add(inner, type_name);
      if (all) {
        if (k.all_scopes == nullptr) k.all_scopes = TutHashCreateStri(4);
        // Clears any scope left under this type name, so that the insert below does not meet a
        // duplicate key.
        table_remove(k.all_scopes, type_name);
        // Key and value are separate copies here, unlike in table_add, and table_remove frees
        // both.
        TutHashInsert(k.all_scopes, TutStrDup(type_name), TutStrDup(qs::ipc::mon::current_scope().c_str()));
      }
    } else {
      table_remove(inner, type_name);
    }
    auto stored = all && k.all_scopes != nullptr ? static_cast<T_STR>(qs::hash_find(k.all_scopes, type_name)) : nullptr;
    // Copied into a string before the stored scope is removed below; a stop of an "@" watch thus
    // still goes out with the scope it was started with.
    std::string scope = stored != nullptr ? stored : qs::ipc::mon::current_scope();
    msg = request(k, scope.c_str(), full.c_str(), type_name, watch);
    if (!watch && all && k.all_scopes != nullptr) table_remove(k.all_scopes, type_name);
  }
  send(msg, watch);
  return T_TRUE;
}

T_BOOL get_two(Index i, T_STR client, T_STR type_name, T_BOOL *watch_return) {
  if (client == nullptr || type_name == nullptr || watch_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  Kind &k = kind(i);
  *watch_return = table_has(inner_of(k, qs::ipc::mon::complete_name(client).c_str()), type_name) ? T_TRUE : T_FALSE;
  return T_TRUE;
}

// Returns the live table, not a copy, so later set calls show through it.
T_HASH_TABLE table_of(Index i) {
  qs::ProcessLock lock;
  return kind(i).table;
}

// The names of a table in its internal order.
std::vector<std::string> keys_of(T_HASH_TABLE table) {
  // The names are copied out first, so a caller loops over its own list and not over the table's
  // buckets.
  std::vector<std::string> out;
  if (table == nullptr) return out;
  qs::ErrStateGuard keep;
  TutHashTraverse(
      table,
      [](T_PTR key, T_PTR, T_PTR arg) -> T_PTR {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<const char *>(key));
        return nullptr;
      },
      &out);
  return out;
}

// Calls fn(kind index, name1, name2) for every watch held, in the order of the re-send list
// (the caller holds the process mutex).
template <typename F>
void each_watch(F fn) {
  // The name pointers given to fn point into temporary lists and are good only during that call; a
  // callback that wants to keep a name must copy it.
  for (int n = 0; n < kNumKinds; ++n) {
    auto i = static_cast<Index>(n);
    Kind &k = kind(i);
    switch (k.shape) {
      case Shape::kFlag:
        if (k.on) fn(i, nullptr, nullptr);
        break;
      case Shape::kOneName:
        for (const std::string &name : keys_of(k.table)) fn(i, name.c_str(), nullptr);
        break;
      case Shape::kTwoNames:
        for (const std::string &client : keys_of(k.table))
          for (const std::string &type_name : keys_of(inner_of(k, client.c_str())))
            fn(i, client.c_str(), type_name.c_str());
        break;
    }
  }
}

}  // namespace

namespace qs::ipc::mon {

// Only builds the requests, one for each watch held; sending and destroying them is left to the
// caller. The mutex is held throughout, as each_watch requires.
std::vector<T_IPC_MSG> watches_to_resend() {
  std::vector<T_IPC_MSG> out;
  qs::ProcessLock lock;
  const std::string current = current_scope();
  each_watch([&](Index i, const char *name1, const char *name2) {
    Kind &k = kind(i);
    const char *scope = nullptr;
    if (k.shape == Shape::kFlag) {
      scope = k.scoped ? k.scope : nullptr;
    } else if (!is_all(name1)) {
      // Named watches store no scope, so they take the one current now, which may differ from the
      // one they were started with.
      scope = current.c_str();
    } else if (k.shape == Shape::kOneName) {
      scope = k.scope;
    } else {
      scope = k.all_scopes != nullptr ? static_cast<T_STR>(qs::hash_find(k.all_scopes, const_cast<char *>(name2)))
                                      : nullptr;
    }
    // Fallback for a scoped kind with no stored scope. An unscoped flag keeps nullptr, which makes
    // request() set no scope.
    if (k.scoped && scope == nullptr) scope = current.c_str();
    T_IPC_MSG msg = request(k, scope, name1, name2, T_TRUE);
    // A request that could not be made is skipped, and the remaining watches are still collected.
    if (msg != nullptr) out.push_back(msg);
  });
  return out;
}

}  // namespace qs::ipc::mon

extern "C" {

T_BOOL TipcMonProjectNamesSetWatch(T_BOOL watch) { return set_flag(kProjectNames, watch); }
T_BOOL TipcMonClientNamesSetWatch(T_BOOL watch) { return set_flag(kClientNames, watch); }
T_BOOL TipcMonServerNamesSetWatch(T_BOOL watch) { return set_flag(kServerNames, watch); }
T_BOOL TipcMonSubjectNamesSetWatch(T_BOOL watch) { return set_flag(kSubjectNames, watch); }
T_BOOL TipcMonServerConnSetWatch(T_BOOL watch) { return set_flag(kServerConn, watch); }
T_BOOL TipcMonProjectNamesGetWatch(T_BOOL *w) { return get_flag(kProjectNames, w); }
T_BOOL TipcMonClientNamesGetWatch(T_BOOL *w) { return get_flag(kClientNames, w); }
T_BOOL TipcMonServerNamesGetWatch(T_BOOL *w) { return get_flag(kServerNames, w); }
T_BOOL TipcMonSubjectNamesGetWatch(T_BOOL *w) { return get_flag(kSubjectNames, w); }
T_BOOL TipcMonServerConnGetWatch(T_BOOL *w) { return get_flag(kServerConn, w); }

T_BOOL TipcMonSubjectSubscribeSetWatch(T_STR name, T_BOOL watch) { return set_one(kSubjectSubscribe, name, watch); }
T_BOOL TipcMonClientSubscribeSetWatch(T_STR name, T_BOOL watch) { return set_one(kClientSubscribe, name, watch); }
T_BOOL TipcMonClientTimeSetWatch(T_STR name, T_BOOL watch) { return set_one(kClientTime, name, watch); }
T_BOOL TipcMonClientBufferSetWatch(T_STR name, T_BOOL watch) { return set_one(kClientBuffer, name, watch); }
T_BOOL TipcMonSubjectSubscribeGetWatch(T_STR name, T_BOOL *w) { return get_one(kSubjectSubscribe, name, w); }
T_BOOL TipcMonClientSubscribeGetWatch(T_STR name, T_BOOL *w) { return get_one(kClientSubscribe, name, w); }
T_BOOL TipcMonClientTimeGetWatch(T_STR name, T_BOOL *w) { return get_one(kClientTime, name, w); }
T_BOOL TipcMonClientBufferGetWatch(T_STR name, T_BOOL *w) { return get_one(kClientBuffer, name, w); }

T_BOOL TipcMonClientMsgRecvSetWatch(T_STR client, T_STR type_name, T_BOOL watch) {
  return set_two(kClientMsgRecv, client, type_name, watch);
}
T_BOOL TipcMonClientMsgSendSetWatch(T_STR client, T_STR type_name, T_BOOL watch) {
  return set_two(kClientMsgSend, client, type_name, watch);
}
T_BOOL TipcMonClientMsgRecvGetWatch(T_STR client, T_STR type_name, T_BOOL *w) {
  return get_two(kClientMsgRecv, client, type_name, w);
}
T_BOOL TipcMonClientMsgSendGetWatch(T_STR client, T_STR type_name, T_BOOL *w) {
  return get_two(kClientMsgSend, client, type_name, w);
}

// Null until the kind's first set call has created the table. In the four tables with one name,
// each value is the same pointer as its key.
T_HASH_TABLE TipcMonGetSubjectSubscribeTable(void) { return table_of(kSubjectSubscribe); }
T_HASH_TABLE TipcMonGetClientSubscribeTable(void) { return table_of(kClientSubscribe); }
T_HASH_TABLE TipcMonGetClientTimeTable(void) { return table_of(kClientTime); }
T_HASH_TABLE TipcMonGetClientBufferTable(void) { return table_of(kClientBuffer); }
// For the two message kinds the keys are client names and the values are inner tables keyed by
// type name, not strings.
T_HASH_TABLE TipcMonGetClientMsgRecvTable(void) { return table_of(kClientMsgRecv); }
T_HASH_TABLE TipcMonGetClientMsgSendTable(void) { return table_of(kClientMsgSend); }

// Goes through each_watch, so the lines come in re-send order. The caller's print function runs
// while the process mutex is held.
T_BOOL TipcMonPrintWatch(T_OUT_FUNC print) {
  if (print == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  bool any = false;
  each_watch([&](Index i, const char *name1, const char *name2) {
    any = true;
    const char *what = kind(i).print_name;
    // The second name is tested first because it is only present together with the first. A
    // client_time watch on "@" prints as: Watching client_time <@>.
    if (name2 != nullptr)
      print("Watching %s <%s> <%s>.\n", what, name1, name2);
    else if (name1 != nullptr)
      print("Watching %s <%s>.\n", what, name1);
    else
      print("Watching %s.\n", what);
  });
  if (!any) TutOut("Not watching anything.\n");
  return T_TRUE;
}

}  // extern "C"
