// A session's subscriptions: the table of subjects this process subscribes to (sent whole in
// every connect exchange, each change sent at once to a connected peer), the standard subjects,
// the retrieval of a subject's current values and the server session's set-up of guaranteed
// delivery or load balancing for a subject.
#include <cstdlib>
#include <string>
#include <vector>

#include "conn_record.h"
#include "srv_internal.h"

namespace {

using qs::ipc::srv::Session;
using qs::ipc::srv::SrvLock;

// Flags arrive as plain integers, so a value that is merely non-zero is refused here. Later tests
// such as `now == subscribe` compare values exactly and would misjudge it.
bool is_bool(T_INT4 v) { return v == T_TRUE || v == T_FALSE; }

// Whether the last component of a subject is the peer's own subject (_server, _broker: its own
// address, which no client may subscribe to).
bool names_peer(Session &s, const std::string &subject) {
  // The leading slash makes the test cover a whole component: with peer subject "_server",
  // "/a/_server" matches but "/a/my_server" does not. A bare "_server" has no slash and passes
  // too.
  const std::string tail = std::string("/") + s.traits.peer_subject;
  const size_t n = tail.size();
  // The length test must come first, since a subject shorter than the tail would make the
  // subtraction wrap.
  return subject.size() >= n && TutStrCmpi(subject.c_str() + subject.size() - n, tail.c_str()) == 0;
}

// The caller must hold the session lock, because the lookup, the table change and the send belong
// together. Each refusal returns before the table is touched; once the table is changed the result
// is true, even if the send fails.
bool subscribe_locked(Session &s, const char *subject, T_BOOL subscribe, T_BOOL lb) {
  auto &st = s.st;
  T_IPC_CONN conn = qs::ipc::srv::conn_for_call(s, true);
  if (conn == nullptr) return false;
  // The check applies to the name as given and to the name the peer will see.
  if (names_peer(s, subject)) return qs::fail(T_ERR_VAL_INVALID, false);
  std::string name = qs::ipc::srv::complete_subject(subject);
  // A bare peer name gets past the first check for want of a slash, so only this check on the
  // completed name can catch it.
  if (names_peer(s, name)) return qs::fail(T_ERR_VAL_INVALID, false);
  const bool present = qs::ipc::srv::subscription_find(s, name.c_str()) != nullptr;
  // Asking for the state the subject already has is an error, not a silent success. The load
  // balancing flag is not compared, so subscribing again with another `lb` also ends here; the
  // subject must be unsubscribed first to change it.
  if (present == (subscribe == T_TRUE)) return qs::fail(T_ERR_VAL_SAME, false);
  // The process's own unique subject can be subscribed to but never unsubscribed from through this
  // path, in whatever letter case it is given.
  if (!subscribe && TutStrCmpi(name.c_str(), qs::ipc::srv::unique_subject().c_str()) == 0) {
    return qs::fail(T_ERR_VAL_INVALID, false);
  }
  if (subscribe) {
    qs::ipc::srv::subscription_add(s, name.c_str(), lb);
  } else {
    qs::ipc::srv::subscription_remove(s, name.c_str());
  }
  // The table holds the change whatever becomes of the send: the next connect exchange carries
  // it.  A session that writes changes to its warm record too sends them on reconnection.
  qs::ErrStateGuard keep;
  const char *peer = s.traits.peer_subject;
  if (!s.traits.load_balancing) {
    // A session with `subscribe_when_warm` writes the change even without a connection; otherwise
    // the table entry alone carries it.
    if (st.conn != nullptr || s.traits.subscribe_when_warm) {
      qs::ipc::srv::msg_write(s, peer, TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE), T_FALSE, T_IPC_FT_STR,
                              name.c_str(), T_IPC_FT_INT4, subscribe, 0);
    }
  } else if (st.conn != nullptr) {
    // The field list depends on the peer: version 67 gets the name, the state and `lb`, while
    // version 66 gets the older message type without `lb`. For such a peer the flag stays in the
    // local table only.
    if (st.conn->peer_protocol_version > 66) {
      qs::ipc::srv::msg_write(s, peer, TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE), T_FALSE, T_IPC_FT_STR,
                              name.c_str(), T_IPC_FT_INT4, subscribe, T_IPC_FT_INT4, lb, 0);
    } else {
      qs::ipc::srv::msg_write(s, peer, TipcMtLookupByNum(T_MT__SUBJECT_SET_SUBSCRIBE_66), T_FALSE, T_IPC_FT_STR,
                              name.c_str(), T_IPC_FT_INT4, subscribe, 0);
    }
  }
  return true;
}

// The node part of the node subject.
std::string node_for_subject() {
  // A fixed name under test keeps the node subject the same on every machine.
  if (qs::env_set("RUN_TEST")) return "node_dg";
  T_STRING buffer = "";
  qs::ErrStateGuard keep;
  const char *node = TutGetNodeName(buffer);
  // Without a node name the text is empty, and the node subject becomes just "_" before it is
  // completed.
  std::string name = node != nullptr ? node : "";
  if (qs::env_set("QS_FORCE_SHORT_NODE_NAME")) {
    // Cuts at the first dot, so "host.example.com" becomes "host"; a name without a dot is kept
    // whole.
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  return name;
}

// The standard subjects in the order they are visited, each with the default prefix.
std::vector<std::string> std_subjects(bool include_time) {
  // Duplicates are kept: if the option also lists "_all", that name appears twice, and callers
  // visit it twice.
  std::vector<std::string> names;
  if (include_time) names.push_back("_time");
  {
    qs::ErrStateGuard keep;
    T_OPTION option = TutOptionLookup("subjects");
    T_OPTION_LIST_NODE list = nullptr;
    // A missing or unreadable option adds no subjects and is not treated as an error.
    if (option != nullptr && TutOptionGetStrList(option, &list)) {
      for (T_OPTION_LIST_NODE node = list; node != nullptr; node = node->next) {
        if (node->string != nullptr) names.emplace_back(node->string);
      }
    }
  }
  names.push_back("_" + node_for_subject());
  names.push_back("_all");
  const char *type = TutGetProcessType();
  if (type != nullptr && type[0] != '\0' && TutStrCmpi(type, "unknown") != 0) {
    // A leading "qs" in any letter case is dropped, so a type "qsclient" gives "_client", while
    // "monitor" gives "_monitor".
    const char *rest = TutStrNCmpi(type, "qs", 2) == 0 ? type + 2 : type;
    names.push_back(std::string("_") + rest);
  }
  for (auto &name : names) name = qs::ipc::srv::complete_subject(name.c_str());
  return names;
}

}  // namespace

namespace qs::ipc::srv {

T_BOOL subject_set_subscribe(Session &s, T_CONST_STR subject, T_BOOL subscribe, T_BOOL lb) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!is_bool(subscribe) || !is_bool(lb)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!ensure_init(s)) return T_FALSE;
  SrvLock lock(s, true);
  return subscribe_locked(s, subject, subscribe, lb) ? T_TRUE : T_FALSE;
}

// An absent subject is a successful answer with both outputs false. On failure the outputs are
// left unwritten, so callers must test the result before reading them.
T_BOOL subject_get_subscribe(Session &s, T_CONST_STR subject, T_BOOL *subscribed_return, T_BOOL *lb_return) {
  if (subject == nullptr || subscribed_return == nullptr || lb_return == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  if (!ensure_init(s)) return T_FALSE;
  SrvLock lock(s, false);
  if (conn_for_call(s, true) == nullptr) return T_FALSE;
  std::string name = complete_subject(subject);
  IpcSrvSubscription *entry = subscription_find(s, name.c_str());
  *subscribed_return = entry != nullptr ? T_TRUE : T_FALSE;
  *lb_return = entry != nullptr ? entry->lb : T_FALSE;
  return T_TRUE;
}

// When both callbacks are given, `entry_fn` wins and `name_fn` is not called. The callbacks run
// with the session lock held, unlike those of `std_subject_traverse`.
T_PTR subject_traverse_subscribe(Session &s, T_IPC_SRV_SUBJECT_TRAV_FUNC entry_fn, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC name_fn,
                                 T_PTR arg) {
  if (entry_fn == nullptr && name_fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  if (!ensure_init(s)) return nullptr;
  SrvLock lock(s, true);
  if (conn_for_call(s, true) == nullptr) return nullptr;
  // The lambda below captures nothing, so that it can be passed as a plain function; this struct
  // carries the callbacks to it. It can live on the stack because the traversal ends before the
  // function returns.
  struct Visit {
    T_IPC_SRV_SUBJECT_TRAV_FUNC entry_fn;
    T_IPC_SRV_STD_SUBJECT_TRAV_FUNC name_fn;
    T_PTR arg;
  } visit{entry_fn, name_fn, arg};
  T_PTR result = TutHashTraverse(
      s.st.subscribe_table,
      [](T_PTR key, T_PTR value, T_PTR v) -> T_PTR {
        auto *visit_data = static_cast<Visit *>(v);
        auto *entry = static_cast<IpcSrvSubscription *>(value);
        if (visit_data->entry_fn != nullptr) return visit_data->entry_fn(static_cast<T_STR>(key), entry, visit_data->arg);
        return visit_data->name_fn(static_cast<T_STR>(key), entry->name, visit_data->arg);
      },
      &visit);
  // A null result is reported as the end of the traversal, so a callback must return non-null for
  // its result to reach the caller.
  return result != nullptr ? result : qs::fail(T_ERR_END_OF_TRAVERSAL, static_cast<T_PTR>(nullptr));
}

T_PTR *subject_sort_subscribe(Session &s, T_INT4 *count_return) {
  if (count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR *>(nullptr));
  if (!ensure_init(s)) return nullptr;
  SrvLock lock(s, true);
  if (conn_for_call(s, true) == nullptr) return nullptr;
  *count_return = 0;
  T_PTR *sorted = TutHashSort(s.st.subscribe_table, count_return, nullptr, nullptr);
  if (sorted != nullptr && !s.traits.load_balancing) {
    // Without load balancing the array is rewritten in place from entries to names. What the
    // elements point to therefore depends on the session, and the names are the table entries'
    // own, not copies.
    for (T_INT4 i = 0; i < *count_return; ++i) sorted[i] = static_cast<IpcSrvSubscription *>(sorted[i])->name;
  }
  return sorted;
}

// The names are gathered under the lock but `fn` runs after its release. The text handed to `fn`
// lives in the local vector, so a callback that needs it later must copy it.
T_PTR std_subject_traverse(Session &s, T_BOOL include_time, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC fn, T_PTR arg) {
  if (!is_bool(include_time)) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_PTR>(nullptr));
  if (fn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  std::vector<std::string> names;
  {
    SrvLock lock(s, false);
    names = std_subjects(include_time == T_TRUE);
  }
  for (auto &name : names) {
    if (T_PTR result = fn(name.data(), name.data(), arg)) return result;
  }
  return qs::fail(T_ERR_END_OF_TRAVERSAL, static_cast<T_PTR>(nullptr));
}

T_BOOL std_subject_set_subscribe(Session &s, T_BOOL include_time, T_BOOL subscribe) {
  if (!is_bool(include_time) || !is_bool(subscribe)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!ensure_init(s)) return T_FALSE;
  SrvLock lock(s, true);
  if (conn_for_call(s, true) == nullptr) return T_FALSE;
  // The calls in this loop take the session lock again while it is already held here, so the code
  // relies on the lock nesting within one thread.
  for (const auto &name : std_subjects(include_time == T_TRUE)) {
    T_BOOL now = T_FALSE;
    T_BOOL lb = T_FALSE;
    // Subjects already in the wanted state are passed over, which avoids the T_ERR_VAL_SAME
    // refusal and also absorbs a name listed twice.
    if (!subject_get_subscribe(s, name.c_str(), &now, &lb) || now == subscribe) continue;
    TutOut(subscribe ? "Start subscribing to subject <%s>.\n" : "Stop subscribing to subject <%s>.\n", name.c_str());
    qs::ErrStateGuard keep;
    // The result is ignored on purpose of the loop: one refused subject does not stop the rest,
    // and the function still returns T_TRUE.
    subject_set_subscribe(s, name.c_str(), subscribe, T_TRUE);
  }
  if (s.st.conn != nullptr) {
    qs::ErrStateGuard keep;
    // One flush after the loop serves all the changes written above.
    flush(s);
  }
  return T_TRUE;
}

T_BOOL std_subject_retrieve(Session &s, T_BOOL include_time) {
  if (!is_bool(include_time)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  std::vector<std::string> names;
  {
    SrvLock lock(s, false);
    names = std_subjects(include_time == T_TRUE);
  }
  T_BOOL ok = T_TRUE;
  T_INT4 err = 0;
  for (const auto &name : names) {
    TutOut("Retrieving subject <%s>.\n", name.c_str());
    // Every subject is tried even after a failure, but only the first error number is kept,
    // because later calls may replace the current one. It is set again at the end.
    if (!subject_retrieve(s, name.c_str()) && ok) {
      ok = T_FALSE;
      err = TutErrNumGet();
    }
  }
  {
    SrvLock lock(s, false);
    if (s.st.conn != nullptr) {
      qs::ErrStateGuard keep;
      flush(s);
    }
  }
  return ok ? T_TRUE : qs::fail(err, T_FALSE);
}

T_BOOL subject_retrieve(Session &s, T_CONST_STR subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_RETRIEVE));
  if (msg == nullptr) return T_FALSE;
  T_BOOL ok = TipcMsgSetDest(msg, "_daq") && TipcMsgAppendStr(msg, subject);
  if (ok) ok = msg_send(s, msg, T_FALSE);
  // The guard is declared before the message is destroyed so that the clean-up cannot disturb the
  // error of a failed send, which `std_subject_retrieve` reads afterwards.
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return ok;
}

}  // namespace qs::ipc::srv

namespace srv = qs::ipc::srv;

extern "C" {

T_BOOL TipcSrvSubjectSetSubscribeLb(T_CONST_STR subject, T_BOOL subscribe, T_BOOL lb) {
  return srv::subject_set_subscribe(srv::server(), subject, subscribe, lb);
}

T_BOOL TipcSrvSubjectSetSubscribe(T_CONST_STR subject, T_BOOL subscribe) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!is_bool(subscribe)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The short form asks for load balancing; a caller who does not want it must use the Lb form.
  return TipcSrvSubjectSetSubscribeLb(subject, subscribe, T_TRUE);
}

T_BOOL TipcSrvSubjectGetSubscribeLb(T_CONST_STR subject, T_BOOL *subscribed_return, T_BOOL *lb_return) {
  return srv::subject_get_subscribe(srv::server(), subject, subscribed_return, lb_return);
}

T_BOOL TipcSrvSubjectGetSubscribe(T_CONST_STR subject, T_BOOL *subscribed_return) {
  if (subscribed_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The Lb form refuses a null pointer, so the unwanted flag needs somewhere to go.
  T_BOOL lb = T_FALSE;
  return TipcSrvSubjectGetSubscribeLb(subject, subscribed_return, &lb);
}

T_PTR TipcSrvSubjectTraverseSubscribe(T_IPC_SRV_SUBJECT_TRAV_FUNC fn, T_PTR arg) {
  return srv::subject_traverse_subscribe(srv::server(), fn, nullptr, arg);
}

T_IPC_SRV_SUBJECT *TipcSrvSubjectSortSubscribe(T_INT4 *count_return) {
  // The cast holds only while the array contains table entries, that is, for a session with
  // `load_balancing` set.
  return reinterpret_cast<T_IPC_SRV_SUBJECT *>(srv::subject_sort_subscribe(srv::server(), count_return));
}

T_PTR TipcSrvStdSubjectTraverse(T_BOOL include_time, T_IPC_SRV_STD_SUBJECT_TRAV_FUNC fn, T_PTR arg) {
  return srv::std_subject_traverse(srv::server(), include_time, fn, arg);
}

T_BOOL TipcSrvStdSubjectSetSubscribe(T_BOOL include_time, T_BOOL subscribe) {
  return srv::std_subject_set_subscribe(srv::server(), include_time, subscribe);
}

T_BOOL TipcSrvStdSubjectRetrieve(T_BOOL include_time) { return srv::std_subject_retrieve(srv::server(), include_time); }

T_BOOL TipcSrvSubjectRetrieve(T_CONST_STR subject) { return srv::subject_retrieve(srv::server(), subject); }

// The subject is completed here before it is sent. The result is that of the write alone; no reply
// is awaited in this function.
T_BOOL TipcSrvSubjectGmdInit(T_CONST_STR subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string name = srv::complete_subject(subject);
  return TipcSrvMsgWrite("_server", TipcMtLookupByNum(T_MT_GMD_INIT_CALL), T_FALSE, T_IPC_FT_STR, name.c_str(), 0);
}

// Load balancing set-up sends exactly the same message as guaranteed delivery, so a change to that
// function affects both.
T_BOOL TipcSrvSubjectLbInit(T_CONST_STR subject) { return TipcSrvSubjectGmdInit(subject); }

}  // extern "C"
