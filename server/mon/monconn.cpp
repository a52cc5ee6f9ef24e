// The server connection watch and poll: the links of the server graph with an end in scope.
// No other server is asked, the graph being the same on every server of the group.
#include "mon_internal.h"

namespace {

using qs::srv::mon::Names;

// Four parallel lists: index i in each describes the same link, so whatever adds a link must push
// to all four. They leave in a message as four separate arrays, and the reader can pair them up
// only by position.
struct Edges {
  Names first, second, conns;
  std::vector<T_INT4> weights;
};

// Each undirected link once, in the direction met first: the vertex an edge leads to, then the
// vertex being walked.
Edges edges_in_scope(const Names &scope) {
  Edges out;
  // Without a server graph the result is four empty lists, which append_edges still sends as a
  // well-formed body.
  if (TsrvServerGraph == nullptr) return out;
  for (T_GRAPH_VERTEX v = TutGraphVertexGetFirst(TsrvServerGraph); v != nullptr; v = TutGraphVertexGetNext(v)) {
    for (T_GRAPH_EDGE e = TutGraphEdgeGetFirst(v); e != nullptr; e = TutGraphEdgeGetNext(e)) {
      const char *first = TsrvGraphGetVertexString(e->to_vertex);
      const char *second = TsrvGraphGetVertexString(v);
      // One end in scope is enough; a link is dropped only when both ends lie outside.
      if (!qs::srv::mon::in_scope(scope, first) && !qs::srv::mon::in_scope(scope, second)) continue;
      // With servers A and B joined, walking A meets the edge to B and stores (B, A); walking B
      // later meets the edge to A, giving first = A and second = B, which matches the stored pair
      // reversed. Only a reversed pair counts as listed, so two parallel edges met in the same
      // direction both stay.
      bool listed = false;
      for (size_t i = 0; i < out.first.size() && !listed; ++i)
        listed = TutStrCmpi(out.first[i].c_str(), second) == 0 && TutStrCmpi(out.second[i].c_str(), first) == 0;
      if (listed) continue;
      out.first.emplace_back(first);
      out.second.emplace_back(second);
      // An edge without an id still gets an empty entry, to keep this list as long as the others.
      out.conns.emplace_back(e->edge_id != nullptr ? static_cast<const char *>(e->edge_id) : "");
      out.weights.push_back(e->weight);
    }
  }
  return out;
}

// The receiver reads by position, so the order is fixed: the two name lists, the connection names,
// then the weights.
void append_edges(T_IPC_MSG msg, const Names &scope) {
  Edges edges = edges_in_scope(scope);
  qs::srv::mon::append_names(msg, edges.first);
  qs::srv::mon::append_names(msg, edges.second);
  qs::srv::mon::append_names(msg, edges.conns);
  // An empty vector may hand out a null data pointer, so an empty list is sent as the address of a
  // dummy with length 0.
  T_INT4 none = 0;
  TipcMsgAppendInt4Array(msg, edges.weights.empty() ? &none : edges.weights.data(),
                         static_cast<T_INT4>(edges.weights.size()));
}

// Each status repeats the whole list of links in scope, and the four strings say what changed: one
// pair for a link that started, one for a link that stopped, empty where nothing did. The scope is
// read afresh from the message kept in the watch.
void send_status(T_SRV_MON_WATCH watch, const char *start1, const char *start2, const char *stop1, const char *stop2) {
  qs::srv::mon::send_status(
      watch->client, T_MT_MON_SERVER_CONN_STATUS, "_client",
      [&](T_IPC_MSG msg) { append_edges(msg, qs::srv::mon::scope_of(watch->set_watch_msg)); },
      {start1, start2, stop1, stop2});
}

void cb_graph_change(T_PTR /*graph*/, T_CB_DATA data, T_PTR watch_ptr) {
  auto watch = static_cast<T_SRV_MON_WATCH>(watch_ptr);
  auto *change = reinterpret_cast<T_GRAPH_CHANGE_CB_DATA>(data);
  // A change that concerns no edge, such as one of a vertex alone, is of no interest here.
  if (change == nullptr || change->edge == nullptr) return;
  const char *first = TsrvGraphGetVertexString(change->edge->to_vertex);
  const char *second = TsrvGraphGetVertexString(change->edge->from_vertex);
  Names scope = qs::srv::mon::scope_of(watch->set_watch_msg);
  // The scope test comes before the count, so changes outside the scope cannot upset the pairing.
  // The first edge of a link brings the count to 1 and ends here; the second brings it to 2 and
  // sends. The count belongs to the watch, not to a link, so both halves must arrive one after the
  // other.
  if (!qs::srv::mon::in_scope(scope, first) && !qs::srv::mon::in_scope(scope, second)) return;
  // An undirected link comes and goes as two directed edges: one status per pair.
  if (++watch->edge_change_count % 2 != 0) return;
  if (change->add_flag)
    send_status(watch, first, second, "", "");
  else
    send_status(watch, "", "", first, second);
}

// Goes through the ordinary switch-off in TsrvMonServerConnSetWatch, so callbacks, watch and
// client pointer are undone in one place only.
void cb_watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR watch_ptr) {
  qs::srv::mon::turn_off_for_gone_watcher(static_cast<T_SRV_MON_WATCH>(watch_ptr), 0, [client](T_IPC_MSG off) {
    TsrvMonServerConnSetWatch(static_cast<T_SRV_CLIENT>(client), T_FALSE, off);
  });
}

}  // namespace

extern "C" {

T_BOOL TsrvMonBuildServerConnMsg(T_IPC_MSG msg, T_STR *scope_list, T_INT4 num_scopes) {
  if (msg == nullptr || (scope_list == nullptr && num_scopes > 0)) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  Names scope;
  // A null list gets this far only with no names counted, and then means the whole tree. A list
  // that is present but has a count of 0 gives an empty scope instead.
  if (scope_list == nullptr) {
    scope.emplace_back("/...");
  } else {
    // Null entries are skipped, so the scope may hold fewer names than num_scopes.
    for (T_INT4 i = 0; i < num_scopes; ++i)
      if (scope_list[i] != nullptr) scope.emplace_back(scope_list[i]);
  }
  append_edges(msg, scope);
  return T_TRUE;
}

// The watch pointer in the client is itself the on/off state; no separate flag has to be kept in
// step.
T_BOOL TsrvMonServerConnGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return) {
  if (client == nullptr || watch_flag_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *watch_flag_return = client->server_conn_watch != nullptr ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL TsrvMonServerConnSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag, T_IPC_MSG set_watch_msg) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Admission comes first, from the current and the wanted state; on refusal nothing has been
  // created or removed.
  if (!qs::srv::mon::set_watch_admit(client, client->server_conn_watch != nullptr ? T_TRUE : T_FALSE, watch_flag, true,
                                     set_watch_msg))
    return T_FALSE;
  if (watch_flag) {
    T_SRV_MON_WATCH watch = qs::srv::mon::watch_create(client, set_watch_msg, false);
    client->server_conn_watch = watch;
    // Both callbacks carry the watch as their argument, and that same pair of function and watch
    // is what finds them again at switch-off.
    if (TsrvServerGraph != nullptr) TutGraphChangeCbCreate(TsrvServerGraph, cb_graph_change, watch);
    TsrvClientDestroyCbCreate(client, cb_watcher_gone, watch);
    // The first status names no change; it gives the watcher the present links as a starting
    // point.
    send_status(watch, "", "", "", "");
    return T_TRUE;
  }
  auto watch = static_cast<T_SRV_MON_WATCH>(client->server_conn_watch);
  {
    qs::ErrStateGuard keep;
    // Both callbacks hold the raw watch pointer, so they must go before watch_free; a graph change
    // after that would reach freed memory.
    if (TsrvServerGraph != nullptr)
      if (T_CB cb = TutGraphChangeCbLookup(TsrvServerGraph, cb_graph_change, watch)) TutCbDestroy(cb);
    if (T_CB cb = TsrvClientDestroyCbLookup(client, cb_watcher_gone, watch)) TutCbDestroy(cb);
  }
  qs::srv::mon::watch_hold_off(watch, set_watch_msg);
  qs::srv::mon::watch_free(watch);
  // Must be cleared, since the next get or set reads this pointer as the state.
  client->server_conn_watch = nullptr;
  return T_TRUE;
}

// Answers once from the scope in the call message itself. No watch is needed or touched, and the
// body has the same four arrays as a status but no start or stop names.
T_BOOL TsrvMonServerConnPoll(T_SRV_CLIENT client, T_IPC_MSG call_msg) {
  if (client == nullptr || call_msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return qs::srv::mon::send_status(client, T_MT_MON_SERVER_CONN_POLL_RESULT, "_client",
                                   [&](T_IPC_MSG msg) { append_edges(msg, qs::srv::mon::scope_of(call_msg)); })
             ? T_TRUE
             : T_FALSE;
}

}  // extern "C"
