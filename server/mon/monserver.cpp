// The polls about servers: general, general_ex, time, buffer, option, route and msg_traffic.
// The polling client's server picks the servers the request names (the request's scope for
// "@"), routes the request to the other ones by a destination server list and answers for
// itself through the same handler the other servers run; every named server sends the poller
// one result about itself.  Nothing is merged.
#include <unistd.h>

#include "mon_internal.h"
#include "../../ipc/mon/mon_internal.h"

namespace {

using qs::srv::mon::Names;

// ---- picking the servers ----

void add_matching(T_PTR_ARY table, const std::string &pattern, std::vector<T_SRV_SERVER> *out) {
  if (table == nullptr) return;
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    auto s = static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i));
    if (s->name == nullptr || !qs::srv::mon::in_scope(Names{pattern}, s->name)) continue;
    bool listed = false;
    for (T_SRV_SERVER o : *out) listed = listed || o == s;
    if (!listed) out->push_back(s);
  }
}

// The routing step of a server poll: the request gets the poller's project, goes by a
// destination server list to the other servers it names, and this server answers through
// `answer` when its own name is among them.
void send_server_poll(T_SRV_CLIENT client, const char *server_name, T_IPC_MSG msg, T_CB_FUNC answer) {
  qs::ipc::msg_set_app(msg, client->app != nullptr ? client->app->name : nullptr);
  Names patterns = qs::srv::mon::patterns_for(server_name, msg);
  std::vector<T_SRV_SERVER> servers;
  for (const std::string &p : patterns) {
    add_matching(TsrvDirectServerTable, p, &servers);
    add_matching(TsrvIndirectServerTable, p, &servers);
  }
  qs::srv::mon::route_to_servers(msg, servers);
  if (!qs::srv::mon::in_scope(patterns, qs::srv::mon::self_name())) return;
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, msg};
  answer(nullptr, reinterpret_cast<T_CB_DATA>(&data), client);
}

// ---- the answers ----

// What a builder gets: the request's project (NULL when this server has none of that name)
// and the request's second field ("" for the kinds with one).
using Builder = bool (*)(T_IPC_MSG result, T_SRV_PROJECT project, const char *name);

std::vector<T_SRV_SERVER> servers_of(T_PTR_ARY table) {
  std::vector<T_SRV_SERVER> out;
  for (T_INT4 i = 0; table != nullptr && i < T_GPA_COUNT(table); ++i)
    out.push_back(static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i)));
  return out;
}

void append_str(T_IPC_MSG msg, const char *s) { TipcMsgAppendStr(msg, const_cast<T_STR>(s != nullptr ? s : "")); }

bool general(T_IPC_MSG r, T_SRV_PROJECT project, const char *) {
  T_STR ident = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcMonGetIdentStr(&ident);
  }
  T_STRING node, user;
  node[0] = user[0] = '\0';
  TutGetNodeName(node);
  TutGetUserName(user);
  append_str(r, ident != nullptr ? ident : "<bad ident str>");
  append_str(r, node);
  append_str(r, user);
  TipcMsgAppendInt4(r, static_cast<T_INT4>(getpid()));
  append_str(r, TutGetArch());
  qs::ipc::mon::append_break_fields(r);
  TipcMsgAppendInt2(r, static_cast<T_INT2>(TutGetIntFormat()));
  TipcMsgAppendInt2(r, static_cast<T_INT2>(TutGetRealFormat()));
  append_str(r, TsrvCmdFileName);
  TipcMsgAppendInt4(r, TsrvNoDaemonFlag ? T_TRUE : T_FALSE);
  TipcMsgAppendInt4(r, TsrvCmdModeFlag ? T_TRUE : T_FALSE);
  qs::srv::mon::append_names(r, project != nullptr ? qs::srv::mon::sorted_keys(project->client_table) : Names{});
  Names direct;
  for (T_SRV_SERVER s : servers_of(TsrvDirectServerTable)) direct.emplace_back(s->name != nullptr ? s->name : "");
  qs::srv::mon::append_names(r, direct);
  // This server's subscriptions in the group, split by whose account they are on.
  Names own, for_clients;
  qs::srv::server_table_settle();
  for (T_INT4 i = 0; project != nullptr && TsrvServerSubscribeTable != nullptr &&
                     i < T_GPA_COUNT(TsrvServerSubscribeTable);
       ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i));
    if (subject->app != project) continue;
    (subject->server_subscribe ? own : for_clients).emplace_back(subject->name);
  }
  qs::srv::mon::append_names(r, own);
  qs::srv::mon::append_names(r, for_clients);
  return true;
}

bool general_ex(T_IPC_MSG r, T_SRV_PROJECT project, const char *name) {
  general(r, project, name);
  T_SYSTEM_INFO info{};
  {
    qs::ErrStateGuard keep;
    TutGetSystemInfo(&info);
  }
  append_str(r, info.arch_name);
  append_str(r, info.arch_description);
  append_str(r, info.os_name);
  append_str(r, info.os_description);
  TipcMsgAppendInt4(r, info.major_version);
  TipcMsgAppendInt4(r, info.minor_version);
  append_str(r, info.patch);
  return true;
}

bool time_answer(T_IPC_MSG r, T_SRV_PROJECT, const char *) {
  TipcMsgAppendReal8(r, TutGetWallTime());
  append_str(r, TutGetWallTimeStr());
  TipcMsgAppendReal8(r, TutGetCpuTime() / 1000.0);
  return true;
}

// The process a buffer or msg_traffic request names: a directly connected server, else a client
// of the request's project here.  A server known only through another one has no connection
// here and counts as not found, like a name nobody has.
T_IPC_CONN named_conn(T_SRV_PROJECT project, const char *name, const char **found_name) {
  T_SRV_SERVER server = nullptr;
  {
    qs::ErrStateGuard keep;
    server = TsrvServerLookup(name);
  }
  if (server != nullptr) {
    *found_name = server->name;
    return server->conn;
  }
  T_SRV_CLIENT client = nullptr;
  if (project != nullptr) {
    qs::ErrStateGuard keep;
    client = TsrvProjectClientLookup(project, name);
  }
  if (client == nullptr) return nullptr;
  *found_name = client->name;
  return client->conn;
}

// One group per connection of the request: "@" every direct server, then every client of the
// project here; another name that process alone.  False when the name is not found.
template <typename Group>
bool per_connection(T_IPC_MSG r, T_SRV_PROJECT project, const char *name, Group group) {
  if (qs::srv::mon::is_all(name)) {
    for (T_SRV_SERVER s : servers_of(TsrvDirectServerTable))
      if (s->conn != nullptr) group(r, s->name, s->conn);
    for (T_SRV_CLIENT c : qs::srv::mon::project_clients(project))
      if (c->conn != nullptr) group(r, c->name, c->conn);
    return true;
  }
  const char *found = nullptr;
  T_IPC_CONN conn = named_conn(project, name, &found);
  if (conn == nullptr) return false;
  group(r, found, conn);
  return true;
}

bool buffer_answer(T_IPC_MSG r, T_SRV_PROJECT project, const char *name) {
  return per_connection(r, project, name, [](T_IPC_MSG msg, const char *process, T_IPC_CONN conn) {
    append_str(msg, process);
    qs::ipc::mon::append_buffer_fields(msg, conn);
  });
}

void traffic_group(T_IPC_MSG msg, const char *process, const T_IPC_MSG_TRAFFIC_STRUCT &t) {
  append_str(msg, process);
  qs::ipc::mon::append_traffic_fields(msg, t);
}

bool msg_traffic_answer(T_IPC_MSG r, T_SRV_PROJECT project, const char *name) {
  if (TutStrCmpi(name, "/_total") == 0) {
    traffic_group(r, name, TsrvMsgTraffic);
    return true;
  }
  return per_connection(r, project, name, [](T_IPC_MSG msg, const char *process, T_IPC_CONN conn) {
    // A connection that has counted nothing yet gets its zeroed counters now and keeps them.
    if (conn->msg_traffic == nullptr)
      conn->msg_traffic =
          static_cast<T_IPC_MSG_TRAFFIC>(T_CALLOC(sizeof(T_IPC_MSG_TRAFFIC_STRUCT), "connection traffic"));
    traffic_group(msg, process, *conn->msg_traffic);
  });
}

bool option_answer(T_IPC_MSG r, T_SRV_PROJECT, const char *name) { return qs::ipc::mon::append_options(r, name); }

// One route group: the server, its neighbours in the graph, its distance from this server and
// the path there (first hop first, this server left out; empty without a path).
void route_group(T_IPC_MSG r, T_GRAPH_VERTEX v) {
  append_str(r, TsrvGraphGetVertexString(v));
  Names neighbours;
  for (T_GRAPH_EDGE e = TutGraphEdgeGetFirst(v); e != nullptr; e = TutGraphEdgeGetNext(e))
    neighbours.emplace_back(TsrvGraphGetVertexString(e->to_vertex));
  qs::srv::mon::append_names(r, neighbours);
  TipcMsgAppendInt4(r, v->distance);
  Names route;
  T_GRAPH_VERTEX at = v;
  for (T_INT4 steps = 0; at != nullptr && at != TsrvThisVertex && steps <= TsrvServerGraph->vertex_count; ++steps) {
    route.insert(route.begin(), TsrvGraphGetVertexString(at));
    at = at->path_predecessor;
  }
  if (at != TsrvThisVertex) route.clear();
  qs::srv::mon::append_names(r, route);
}

bool route_answer(T_IPC_MSG r, T_SRV_PROJECT, const char *name) {
  if (TsrvServerGraph == nullptr || TsrvThisVertex == nullptr) return false;
  // The paths from this server, computed again when the graph changed since the last time.
  if (TsrvServerGraph->origin_vertex != TsrvThisVertex) {
    qs::ErrStateGuard keep;
    TutGraphSetShortPath(TsrvServerGraph, TsrvThisVertex);
  }
  if (qs::srv::mon::is_all(name)) {
    for (T_GRAPH_VERTEX v = TutGraphVertexGetFirst(TsrvServerGraph); v != nullptr; v = TutGraphVertexGetNext(v))
      if (v != TsrvThisVertex) route_group(r, v);
    return true;
  }
  T_SRV_SERVER server = nullptr;
  {
    qs::ErrStateGuard keep;
    server = TsrvServerLookup(name);
  }
  if (server == nullptr || server->vertex == nullptr) return false;
  route_group(r, server->vertex);
  return true;
}

struct AnswerRow {
  T_INT4 call;
  const char *handler;
  T_INT4 fields;
  T_INT4 result;
  bool needs_project;
  Builder build;
};

constexpr AnswerRow kAnswers[] = {
    {T_MT_MON_SERVER_GENERAL_POLL_CALL, "TsrvCbServerMonServerGeneralPollCall", 1, T_MT_MON_SERVER_GENERAL_POLL_RESULT,
     true, general},
    {T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, "TsrvCbServerMonServerGeneralPollExCall", 1,
     T_MT_MON_SERVER_GENERAL_POLL_EX_RESULT, true, general_ex},
    {T_MT_MON_SERVER_TIME_POLL_CALL, "TsrvCbServerMonServerTimePollCall", 1, T_MT_MON_SERVER_TIME_POLL_RESULT, false,
     time_answer},
    {T_MT_MON_SERVER_BUFFER_POLL_CALL, "TsrvCbServerMonServerBufferPollCall", 2, T_MT_MON_SERVER_BUFFER_POLL_RESULT,
     true, buffer_answer},
    {T_MT_MON_SERVER_OPTION_POLL_CALL, "TsrvCbServerMonServerOptionPollCall", 2, T_MT_MON_SERVER_OPTION_POLL_RESULT,
     false, option_answer},
    {T_MT_MON_SERVER_ROUTE_POLL_CALL, "TsrvCbServerMonServerRoutePollCall", 2, T_MT_MON_SERVER_ROUTE_POLL_RESULT, false,
     route_answer},
    {T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, "TsrvCbServerMonServerMsgTrafficPollCall", 2,
     T_MT_MON_SERVER_MSG_TRAFFIC_POLL_RESULT, true, msg_traffic_answer},
};

// Reads exactly `fields` string fields; the second one (or "") into *name.
bool parse(T_IPC_MSG msg, T_INT4 fields, const char **name) {
  T_INT4 count = 0;
  qs::ErrStateGuard keep;
  if (!TipcMsgGetNumFields(msg, &count) || count != fields || !TipcMsgSetCurrent(msg, 0)) return false;
  *name = "";
  for (T_INT4 i = 0; i < fields; ++i) {
    T_STR s = nullptr;
    if (!TipcMsgNextStr(msg, &s) || s == nullptr) return false;
    if (i == 1) *name = s;
  }
  return true;
}

// Addresses a result (from this server, to the poller, in the request's project) and sends it:
// this server's own answer to the polling client, another server's back over the group.
void send_result(T_PTR conn, T_IPC_MSG request, T_IPC_MSG result, T_SRV_CLIENT poller) {
  T_STR sender = nullptr;
  {
    qs::ErrStateGuard keep;
    TipcMsgGetSender(request, &sender);
  }
  TipcMsgSetSender(result, const_cast<T_STR>(qs::srv::mon::self_name()));
  if (sender != nullptr && *sender != '\0') TipcMsgSetDest(result, sender);
  const char *app = qs::ipc::msg_app(request);
  qs::ipc::msg_set_app(result, app != nullptr && *app != '\0' ? app : nullptr);
  if (conn != nullptr) {
    qs::srv::mon::send_back_to_polling_server(request, result);
    TipcMsgDestroy(result);
    return;
  }
  qs::srv::mon::send_to(poller, result);
}

void answer(const AnswerRow &row, T_PTR conn, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG request = qs::srv::mon::msg_of(data);
  if (request == nullptr) return;
  if (conn != nullptr) {
    qs::ErrStateGuard keep;
    if (!TsrvServerRouteMsg(request)) return;
  } else if (arg == nullptr) {
    return;  // this server's own answer goes to the polling client given
  }
  const char *name = "";
  if (!parse(request, row.fields, &name)) {
    qs::srv::report_request(nullptr, (std::string(row.handler) + ": could not parse message.\n").c_str(), request);
    return;
  }
  T_SRV_PROJECT project = nullptr;
  if (row.needs_project) {
    const char *app = qs::ipc::msg_app(request);
    qs::ErrStateGuard keep;
    project = app != nullptr ? TsrvProjectLookup(app) : nullptr;
  }
  T_IPC_MSG result = qs::srv::mon::new_msg(row.result, nullptr, nullptr);
  if (result == nullptr) return;
  append_str(result, qs::srv::mon::self_name());
  if (!row.build(result, project, name)) {
    TipcMsgDestroy(result);
    return;
  }
  send_result(conn, request, result, static_cast<T_SRV_CLIENT>(arg));
}

template <int I>
void entry(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  answer(kAnswers[I], conn, data, arg);
}

// The server poll operations: the names checked, then the routing step with the kind's
// answering handler.
T_BOOL server_poll(T_SRV_CLIENT client, const char *server_name, const char *extra, bool needs_extra, T_IPC_MSG msg,
                   T_CB_FUNC answer_fn) {
  if (client == nullptr || server_name == nullptr || (needs_extra && extra == nullptr) || msg == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  send_server_poll(client, server_name, msg, answer_fn);
  return T_TRUE;
}

}  // namespace

extern "C" {

void TsrvCbServerMonServerGeneralPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) { entry<0>(conn, data, arg); }
void TsrvCbServerMonServerGeneralPollExCall(T_PTR conn, T_CB_DATA data, T_PTR arg) { entry<1>(conn, data, arg); }
void TsrvCbServerMonServerTimePollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) { entry<2>(conn, data, arg); }
void TsrvCbServerMonServerBufferPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) { entry<3>(conn, data, arg); }
void TsrvCbServerMonServerOptionPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) { entry<4>(conn, data, arg); }
void TsrvCbServerMonServerRoutePollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) { entry<5>(conn, data, arg); }
void TsrvCbServerMonServerMsgTrafficPollCall(T_PTR conn, T_CB_DATA data, T_PTR arg) { entry<6>(conn, data, arg); }

T_BOOL TsrvMonServerGeneralPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_IPC_MSG call_msg) {
  return server_poll(client, server_name, nullptr, false, call_msg, TsrvCbServerMonServerGeneralPollCall);
}
T_BOOL TsrvMonServerGeneralPollEx(T_SRV_CLIENT client, T_CONST_STR server_name, T_IPC_MSG call_msg) {
  return server_poll(client, server_name, nullptr, false, call_msg, TsrvCbServerMonServerGeneralPollExCall);
}
T_BOOL TsrvMonServerTimePoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_IPC_MSG call_msg) {
  return server_poll(client, server_name, nullptr, false, call_msg, TsrvCbServerMonServerTimePollCall);
}
T_BOOL TsrvMonServerBufferPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_CONST_STR connected_process_name,
                               T_IPC_MSG call_msg) {
  return server_poll(client, server_name, connected_process_name, true, call_msg, TsrvCbServerMonServerBufferPollCall);
}
T_BOOL TsrvMonServerOptionPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_CONST_STR option_name,
                               T_IPC_MSG call_msg) {
  return server_poll(client, server_name, option_name, true, call_msg, TsrvCbServerMonServerOptionPollCall);
}
T_BOOL TsrvMonServerRoutePoll(T_SRV_CLIENT client, T_CONST_STR orig_server_name, T_CONST_STR dest_server_name,
                              T_IPC_MSG call_msg) {
  return server_poll(client, orig_server_name, dest_server_name, true, call_msg, TsrvCbServerMonServerRoutePollCall);
}
T_BOOL TsrvMonServerMsgTrafficPoll(T_SRV_CLIENT client, T_CONST_STR server_name, T_CONST_STR connected_process_name,
                                   T_IPC_MSG call_msg) {
  return server_poll(client, server_name, connected_process_name, true, call_msg,
                     TsrvCbServerMonServerMsgTrafficPollCall);
}

}  // extern "C"
