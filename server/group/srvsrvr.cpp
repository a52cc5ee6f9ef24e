// Server records: direct and indirect servers of the group, their callbacks, creation with the
// unique-name check, lookups, traversal, print, the server graph with first hops, and the two
// destructions (a lost connection turns a direct server indirect and may reconnect it; an
// indirect server that nothing reaches leaves the group).
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "group.h"
#include "../gmd/gmd.h"
#include "../srvmon_pending.h"

namespace {

using qs::srv::group::is_self;

// The type is registered when the first callback is created. Until then srvServerCreateCbCall
// finds no type and returns without doing anything.
T_CB_TYPE create_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_SERVER_CREATE, "srv_server_create", T_CB_GLOBAL_ONLY, T_CB_INDIRECT);
}

T_CB_TYPE destroy_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_SERVER_DESTROY, "srv_server_destroy", T_CB_GLOBALS_OK, T_CB_INDIRECT);
}

// srv_server_recv keeps its lists in the records and in one process-wide list.
T_CB_TYPE recv_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_SERVER_RECV, "srv_server_recv", T_CB_GLOBALS_OK, T_CB_DIRECT);
}

// Returned by reference so that TsrvServerSubscribeCbCreate can put the list here on first use. It
// is null until then.
T_CB_LIST &global_recv_list() {
  static T_CB_LIST list = nullptr;
  return list;
}

// A null becomes an empty string, so the texts set by new_record can be compared and printed
// without a null check.
T_STR dup(const char *s) { return TutStrDup(s != nullptr ? s : ""); }

void free_str(T_STR *s) {
  if (*s != nullptr) T_FREE(*s, "server string");
  *s = nullptr;
}

void free_conn_names(T_SRV_SERVER server) {
  for (T_INT4 i = 0; i < server->num_conn_names; ++i) T_FREE(server->conn_names[i], "server conn name");
  if (server->conn_names != nullptr) T_FREE(server->conn_names, "server conn names");
  server->conn_names = nullptr;
  server->num_conn_names = 0;
}

// Gives the address of table i, from 0 to 7, so creation and destruction share one list. Adding a
// table means extending this array and both loops that count to 8.
T_HASH_TABLE *watch_tables(T_SRV_SERVER s, int i) {
  T_HASH_TABLE *all[] = {&s->client_names_watch_table,      &s->subject_names_watch_table,
                         &s->subject_subscribe_watch_table, &s->client_subscribe_watch_table,
                         &s->client_time_watch_table,       &s->client_buffer_watch_table,
                         &s->client_msg_recv_watch_table,   &s->client_msg_send_watch_table};
  return all[i];
}

// A record with everything a new server has; the caller puts it in a table.
T_SRV_SERVER new_record(const char *name, const char *node, const char *user, T_INT4 pid, const char *arch,
                        const char *ident) {
  // The zeroed memory gives the starting state: no connection, no first hop, not busy, not marked.
  // Only what differs from zero is set below.
  auto server = static_cast<T_SRV_SERVER>(T_CALLOC(sizeof(T_SRV_SERVER_STRUCT), "server"));
  server->name = dup(name);
  server->node = dup(node);
  server->user = dup(user);
  server->pid = pid;
  server->arch = dup(arch);
  server->ident = dup(ident);
  // The record itself is the vertex id, which lets first_hop_server get from a vertex in the graph
  // back to a server.
  server->vertex = TutGraphVertexAdd(TsrvServerGraph, server);
  server->server_subscribe_table = TutPtrAryCreate(4);
  TutDqOpen(&server->pending_recv_acks);
  for (int i = 0; i < 8; ++i) *watch_tables(server, i) = qs::srv::name_table();
  // Zero would be a real user id, so -1 stands for facts that are not known.
  server->peer_uid = -1;
  server->peer_pid = -1;
  return server;
}

T_SRV_SERVER find_in(T_PTR_ARY table, const char *name) {
  if (table == nullptr) return nullptr;
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i));
    if (TutStrCmpi(server->name, name) == 0) return server;
  }
  return nullptr;
}

// The unique check of a server name.  For a direct creation `conn` is the new connection, whose
// system facts decide whether it may replace a connection of the same name.
bool check_unique(const char *name, const char *node, const char *user, T_INT4 pid, T_IPC_CONN conn) {
  const bool direct = conn != nullptr;
  // A name may belong to one member only, so this server's own name and the names of its clients
  // are refused before the server tables are searched.
  if (is_self(name)) return false;
  {
    qs::ErrStateGuard keep;
    if (TsrvClientLookup(nullptr, name) != nullptr) return false;
  }
  T_SRV_SERVER old = find_in(TsrvDirectServerTable, name);
  if (old == nullptr) old = find_in(TsrvIndirectServerTable, name);
  if (old == nullptr) return true;
  // A reconnecting process shows the same node, user and pid. If the record has pid 100 and the
  // newcomer 101, it is another process under a taken name and is refused.
  if (TutStrCmpi(old->node, node) != 0 || TutStrCmpi(old->user, user) != 0 || old->pid != pid) return false;
  // An announcement does not replace a record: a server announced twice, or already connected
  // directly, keeps the record it has.
  if (!direct) return false;
  // A record without a connection is one known through other servers; TsrvServerCreateDirect then
  // converts it.
  if (old->conn == nullptr) return true;
  qs::srv::PeerFacts facts;
  facts.uid = old->peer_cred_known ? old->peer_uid : -1;
  facts.pid = old->peer_cred_known ? old->peer_pid : -1;
  facts.addr = old->peer_addr != nullptr ? old->peer_addr : "";
  // A busy record cannot be replaced now, because TsrvServerDestroy would only mark it and the old
  // connection would stay in place.
  if (old->busy || !qs::srv::takeover_allowed(facts, old->conn, conn)) return false;
  TsrvVerbose("Server <%s> is reconnecting: close the old connection.\n", name);
  // No reconnect is requested, as the new connection takes the old one's place. The old record may
  // now be indirect or freed, so the caller has to look it up again.
  TsrvServerDestroy(old, T_FALSE);
  return true;
}

// Gives the record a connection: the direct table, its settings and its handlers.
void set_direct(T_SRV_SERVER server, T_IPC_CONN conn) {
  // The caller must have taken a converted record out of the indirect table first; a record
  // belongs to one of the two tables at a time.
  TutPtrAryAppend(TsrvDirectServerTable, server, nullptr);
  qs::srv::group::member_added(server->name);
  TsrvOptionsSetReadOnly();
  server->conn = conn;
  server->first_hop_conn = conn;
  server->protocol_version = qs::srv::server_protocol_version(conn->peer_protocol_version);
  server->write_sess_obj = nullptr;
  qs::srv::PeerFacts facts = qs::srv::peer_facts(conn);
  server->peer_cred_known = facts.uid != -1 ? T_TRUE : T_FALSE;
  server->peer_uid = facts.uid;
  server->peer_pid = facts.pid;
  // A record converted from indirect may still hold the address of an earlier connection, which is
  // freed before the new one is stored.
  free_str(&server->peer_addr);
  if (!facts.addr.empty()) server->peer_addr = TutStrDup(facts.addr.c_str());
  // Before the initial connecting is done, no read handler is attached here. This is also why
  // remove_session_objs accepts that none is found.
  if (TsrvInitConnectDoneFlag) {
    T_IPC_SESSION_OBJECT obj = TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_READ, TsrvServerReadDf, server);
    if (obj != nullptr) TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_SERVER);
  }
  TipcConnSetKeepAliveBlockMode(conn, T_FALSE);
  qs::srv::kind().server_create_all_cb(server);
  // From here on a slow peer cannot stall the server's loop: output that does not fit waits on the
  // link, where link_over_max_buffer counts it and TsrvServerFlush writes it.
  TipcConnSetBlockMode(conn, T_FALSE);
  TipcConnSetAutoFlushSize(conn, -1);
  // The options give the starting values, 0.0 when unset; later changes reach existing links
  // through srvCbOptionCopyTimeout.
  TipcConnSetTimeout(conn, T_IPC_TIMEOUT_READ, qs::srv::group::num_option("server_read_timeout", 0.0));
  TipcConnSetTimeout(conn, T_IPC_TIMEOUT_KEEP_ALIVE, qs::srv::group::num_option("server_keep_alive_timeout", 0.0));
  TsrvLogServerInit(server);
}

// Must run while server->conn is still set, since the read object is not stored in the record but
// looked up by its connection.
void remove_session_objs(T_SRV_SERVER server) {
  qs::ErrStateGuard keep;
  if (server->conn != nullptr) {
    if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, server->conn, T_IO_CHECK_READ))
      TipcSessionObjectRemove(TsrvSession, obj);
  }
  if (server->write_sess_obj != nullptr) {
    TipcSessionObjectRemove(TsrvSession, server->write_sess_obj);
    server->write_sess_obj = nullptr;
  }
}

T_BOOL destroy_direct(T_SRV_SERVER server, T_INT4 reconnect_flag) {
  TsrvVerbose("Closing connection to %s <%s>.\n", qs::srv::kind().name, server->name);
  // The record changes tables before the paths are computed again, because
  // TsrvServerGroupUpdateFirstHops looks for new first hops, and for servers to purge, in the
  // indirect table only.
  TutPtrAryRemove(TsrvDirectServerTable, server);
  TutPtrAryAppend(TsrvIndirectServerTable, server, nullptr);
  qs::srv::group::members_changed();
  remove_session_objs(server);
  // This flag, the link name and the peer name are copied now: the name goes away with the
  // connection, and the record itself may be freed before they are used below.
  const bool from_server_names = server->server_names != T_FALSE;
  std::string link = qs::srv::group::conn_link_name(server->conn);
  std::string peer = server->conn->unique_subject != nullptr ? server->conn->unique_subject : server->name;
  // Flow control is told while the record still has its connection, before that is closed and
  // cleared.
  qs::srv::flow::link_gone(server);
  {
    qs::ErrStateGuard keep;
    qs::srv::conn_close(server->conn);
  }
  server->conn = nullptr;
  server->first_hop_conn = nullptr;
  // Without this edge the graph would still offer the closed link as a path, and the server would
  // not be found unreachable.
  qs::srv::group::edge_remove(TsrvThisVertex, server->vertex);
  // The record, indirect now, gets a first hop through another server or leaves the group.
  TsrvServerGroupUpdateFirstHops(T_TRUE);
  // Only the copies are used from here on, because the purge above may have freed the record.
  TsrvServerGroupConnDestroy(link.c_str(), peer.c_str());
  if (reconnect_flag && from_server_names) {
    // The count goes up for each lost link that is to be reconnected and down again when the
    // attempt below succeeds, so a failed attempt stays counted.
    ++TsrvServerReconnectCount;
    // At an interval of zero or less, no attempt is made here and the link stays counted.
    if (qs::srv::group::num_option(qs::srv::kind().reconnect_interval_option, 0.0) > 0.0) {
      TsrvVerbose("Attempting auto-reconnect to <%s>\n", link.c_str());
      qs::ErrStateGuard keep;
      if (TsrvServerConnect(link.c_str(), T_TRUE)) --TsrvServerReconnectCount;
    }
  }
  return T_TRUE;
}

// A server that leaves the group publishes guaranteed messages to no subject any more: no
// subject keeps a pointer to its record, and a subject whose last guaranteed publisher it was
// is offered for destruction (it stays while anything else holds it).
void forget_gmd_sender(T_SRV_SERVER server) {
  if (TsrvProjectTable == nullptr) return;
  struct Walk {
    T_SRV_SERVER gone;
    std::vector<std::pair<std::string, std::string>> unused;  // project and subject names
  } walk{server, {}};
  // The lambdas capture nothing, so their state travels through the argument pointer. They return
  // null to keep the traversal going, the outer one over projects and the inner one over each
  // project's subjects.
  TutHashTraverse(
      TsrvProjectTable,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        TutHashTraverse(
            static_cast<T_SRV_PROJECT>(value)->dg_table,
            [](T_PTR, T_PTR entry, T_PTR walk_arg) -> T_PTR {
              auto subject = static_cast<T_SRV_SUBJECT>(entry);
              auto w = static_cast<Walk *>(walk_arg);
              T_PTR_ARY &senders = subject->gmd_sender_servers;
              // Nothing more is done for a subject without publishers, one this server did not
              // publish to, or one that still has another publisher.
              if (senders == nullptr || !qs::srv::ary_remove(senders, w->gone) || T_GPA_COUNT(senders) > 0)
                return nullptr;
              TutPtrAryDestroy(senders, nullptr, nullptr);
              // senders is a reference to the subject's own field, so this clears the pointer to
              // the list just destroyed.
              senders = nullptr;
              w->unused.emplace_back(subject->app->name, subject->name);
              return nullptr;
            },
            arg);
        return nullptr;
      },
      &walk);
  // Destruction changes the tables walked above: the subjects are found again by name.
  for (const auto &[project_name, subject_name] : walk.unused) {
    qs::ErrStateGuard keep;
    T_SRV_PROJECT project = TsrvProjectLookup(project_name.c_str());
    T_SRV_SUBJECT subject = project != nullptr ? TsrvSubjectLookup(project, subject_name.c_str()) : nullptr;
    // A subject that disappeared while an earlier one was destroyed is simply not found, and is
    // passed over.
    if (subject != nullptr) TsrvSubjectDestroy(subject);
  }
}

T_BOOL destroy_indirect(T_SRV_SERVER server) {
  TsrvVerbose("Destroying indirect %s <%s>.\n", qs::srv::kind().name, server->name);
  // A record in use is only marked. Whoever set busy has to look at destroy_flag after clearing it
  // and call the destruction again.
  if (server->busy) {
    server->destroy_flag = T_TRUE;
    return T_TRUE;
  }
  // Its subscriptions are withdrawn, the last first, in one batch of removals: by name, since a
  // withdrawal may destroy subjects that are not yet withdrawn.  The table goes after them.
  {
    qs::srv::RemovalBatch removals;
    // The table is settled before its count and items are read, as TsrvServerPrint does too.
    qs::srv::table_settle(server->server_subscribe_table);
    std::vector<std::pair<std::string, std::string>> subscribed;
    // The decrement is part of the test, so a table of three is read at 2, 1 and 0, and a missing
    // or empty table skips the body.
    for (T_INT4 i = server->server_subscribe_table != nullptr ? T_GPA_COUNT(server->server_subscribe_table) : 0; i-- > 0;) {
      auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(server->server_subscribe_table, i));
      subscribed.emplace_back(subject->app != nullptr ? subject->app->name : "", subject->name);
    }
    for (const auto &[project, name] : subscribed) {
      qs::ErrStateGuard keep;
      // The server is given by name and is still in the indirect table at this point, so a lookup
      // of that name finds it; that is why the removal from the table comes later.
      TsrvServerSubjectSetSubscribe(server->name, project.c_str(), name.c_str(), T_FALSE);
    }
    qs::srv::table_forget(server->server_subscribe_table);
    TutPtrAryDestroy(server->server_subscribe_table, nullptr, nullptr);
    server->server_subscribe_table = nullptr;
  }
  forget_gmd_sender(server);
  // Out of the table first, so that the path computation and the callbacks below no longer meet
  // this server in lookups.
  TutPtrAryRemove(TsrvIndirectServerTable, server);
  qs::srv::group::members_changed();
  TutGraphVertexRemove(TsrvServerGraph, server->vertex);
  server->vertex = nullptr;
  // No purge is requested: this can already be running inside the purge loop of the same function,
  // which goes on to the remaining servers itself.
  TsrvServerGroupUpdateFirstHops(T_FALSE);
  // The destroy callbacks still see the name and the other texts, because those are freed further
  // down.
  srvServerDestroyCbCall(server);
  TutCbTypeNumObjClear(T_CB_TYPE_SRV_SERVER_DESTROY, server);
  free_conn_names(server);
  // The acknowledgements it owed complete the messages that waited only for it.
  while (auto recv_ack = static_cast<T_SRV_SERVER_RECV_ACK>(TutDqFirst(server->pending_recv_acks)))
    TsrvServerRecvAckDestroy(recv_ack);
  TutDqClose(&server->pending_recv_acks);
  qs::srv::gmd::group::server_leaving(server);
  if (server->gmd_recv_table != nullptr) TutPtrAryDestroy(server->gmd_recv_table, nullptr, nullptr);
  if (server->subscribe_cb_list != nullptr) TutCbListDestroy(server->subscribe_cb_list);
  for (int i = 0; i < 8; ++i) TutHashDestroy(*watch_tables(server, i), nullptr, nullptr);
  for (T_STR *s : {&server->ident, &server->arch, &server->user, &server->node, &server->name, &server->peer_addr})
    free_str(s);
  // By now the tables, the graph and the subjects' publisher lists have let go of the record; a
  // step that frees something it holds must come before this line.
  T_FREE(server, "server");
  TsrvOptionsSetReadOnly();
  return T_TRUE;
}

void print_conn(const char *label, T_IPC_CONN conn, T_OUT_FUNC out) {
  if (conn == nullptr) {
    out("%s = NULL\n", label);
    return;
  }
  out("%s = \n", label);
  TipcConnPrint(conn, out);
}

}  // namespace

namespace qs::srv::group {

// Finds the direct server whose link leads to the given one. A direct server is its own first hop;
// if this server reaches B through A, the answer for B is A. Null means that no path is known or
// that the hop has no connection.
T_SRV_SERVER first_hop_server(T_SRV_SERVER server) {
  if (server == nullptr) return nullptr;
  if (server->conn != nullptr) return server;
  if (server->vertex == nullptr) return nullptr;
  T_GRAPH_VERTEX hop = server->vertex->first_hop_vertex;
  if (hop == nullptr || hop == TsrvThisVertex || hop->vertex_id == TsrvThisServer) return nullptr;
  auto via = static_cast<T_SRV_SERVER>(hop->vertex_id);
  return via->conn != nullptr ? via : nullptr;
}

bool edge_remove(T_GRAPH_VERTEX a, T_GRAPH_VERTEX b) {
  if (a == nullptr || b == nullptr) return false;
  qs::ErrStateGuard keep;
  T_GRAPH_EDGE edge = TutGraphEdgeLookup(TsrvServerGraph, a, b);
  // An undirected link is stored as two halves, and a caller may name the ends in either order, so
  // both directions are tried.
  if (edge == nullptr) edge = TutGraphEdgeLookup(TsrvServerGraph, b, a);
  if (edge == nullptr) return false;
  // The result is true only when an edge was really removed, which TsrvCbServerConnDestroy uses to
  // skip needless work.
  return TutGraphEdgeUndirectedRemove(TsrvServerGraph, edge) != T_FALSE;
}

bool edge_add(T_GRAPH_VERTEX a, T_GRAPH_VERTEX b, const char *conn_name) {
  if (a == nullptr || b == nullptr) return false;
  // A link of a server with itself is none, and a link that exists in either direction is not
  // added again: the graph would drop (and free) the half it added first.
  if (a == b) return false;
  {
    qs::ErrStateGuard keep;
    if (TutGraphEdgeLookup(TsrvServerGraph, a, b) != nullptr || TutGraphEdgeLookup(TsrvServerGraph, b, a) != nullptr)
      return false;
  }
  // Each half of the link gets its own copy of the name, because the graph frees them separately.
  // If the edge is not added, both copies still belong to this function and are freed here.
  T_STR ab = TutStrDup(conn_name != nullptr ? conn_name : "");
  T_STR ba = TutStrDup(conn_name != nullptr ? conn_name : "");
  qs::ErrStateGuard keep;
  if (TutGraphEdgeUndirectedAdd(TsrvServerGraph, a, b, ab, ba) == nullptr) {
    T_FREE(ab, "edge id");
    T_FREE(ba, "edge id");
    return false;
  }
  return true;
}

}  // namespace qs::srv::group

extern "C" {

T_CB TsrvServerCreateCbCreate(T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return TutCbCreateGlobal(create_type(), func, arg);
}

T_CB TsrvServerCreateCbLookup(T_CB_FUNC func, T_PTR arg) {
  return qs::srv::cb_lookup(T_CB_TYPE_SRV_SERVER_CREATE, nullptr, func, arg);
}

T_CB TsrvServerDestroyCbCreate(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = destroy_type();
  // With a server the callback is tied to that record and cleared when it is destroyed; without
  // one it is global and called for any server.
  return server != nullptr ? TutCbTypeCbCreate(type, server, func, arg) : TutCbCreateGlobal(type, func, arg);
}

T_CB TsrvServerDestroyCbLookup(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg) {
  return qs::srv::cb_lookup(T_CB_TYPE_SRV_SERVER_DESTROY, server, func, arg);
}

T_CB TsrvServerSubscribeCbCreate(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  // The reference lets the next line store a new list straight into the record or the process-wide
  // slot. A record's list is destroyed with it.
  T_CB_LIST &list = server != nullptr ? server->subscribe_cb_list : global_recv_list();
  if (list == nullptr) list = TutCbListCreate(recv_type(), server);
  return list != nullptr ? TutCbListCbCreate(list, func, arg) : nullptr;
}

T_CB TsrvServerSubscribeCbLookup(T_SRV_SERVER server, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_LIST list = server != nullptr ? server->subscribe_cb_list : global_recv_list();
  // A lookup does not create a list: one that was never made just means that no such callback
  // exists.
  if (list == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbListCbLookup(list, func, arg);
}

void TsrvServerSubscribeCbCall(T_SRV_SERVER server, T_SRV_SUBJECT subject, T_BOOL subscribe_flag) {
  // An unregistered type means that no callback of this kind was ever created, so the common case
  // costs one lookup.
  if (server == nullptr || TutCbTypeNumLookup(T_CB_TYPE_SRV_SERVER_RECV) == nullptr) return;
  T_SRV_SERVER_SUBSCRIBE_CB_DATA_STRUCT data{nullptr, subject, subscribe_flag};
  qs::srv::cb_lists_call(server->subscribe_cb_list, global_recv_list(), server, reinterpret_cast<T_CB_DATA>(&data));
}

void srvServerCreateCbCall(T_SRV_SERVER server, T_BOOL client_flag, T_BOOL new_server) {
  T_CB_TYPE type = TutCbTypeNumLookup(T_CB_TYPE_SRV_SERVER_CREATE);
  if (type == nullptr || server == nullptr) return;
  T_SRV_SERVER_CREATE_CB_DATA_STRUCT data{nullptr, client_flag, new_server};
  TutCbTypeCall(type, server, reinterpret_cast<T_CB_DATA>(&data));
}

void srvServerDestroyCbCall(T_SRV_SERVER server) {
  if (server != nullptr) qs::srv::cb_type_call(T_CB_TYPE_SRV_SERVER_DESTROY, server);
}

// Takes charge of the connection: when the name is empty or refused, the connection is closed here
// and the caller must not use it again. Otherwise it ends up in a new record or in the converted
// indirect one.
T_SRV_SERVER TsrvServerCreateDirect(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER>(nullptr));
  srvInitGlobals();
  const char *name = conn->unique_subject != nullptr ? conn->unique_subject : "";
  if (*name == '\0' || !check_unique(name, conn->node != nullptr ? conn->node : "",
                                     conn->user != nullptr ? conn->user : "", conn->pid, conn)) {
    TutWarning("Server name <%s> is not unique.\n", name);
    qs::ErrStateGuard keep;
    qs::srv::conn_close(conn);
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_SRV_SERVER>(nullptr));
  }
  // Looked up only after check_unique, which may have just destroyed an old direct connection and
  // left its record in the indirect table. That record is then used again, with its subscriptions
  // and its vertex.
  T_SRV_SERVER server = find_in(TsrvIndirectServerTable, name);
  if (server != nullptr) {
    TsrvVerbose("Converting server <%s> from indirect to direct\n", name);
    TutPtrAryRemove(TsrvIndirectServerTable, server);
    // A mark set while the server was indirect must not close the new connection.
    server->destroy_flag = T_FALSE;
  } else {
    server = new_record(name, conn->node, conn->user, conn->pid, conn->arch, "<NO IDENT>");
  }
  set_direct(server, conn);
  return server;
}

T_SRV_SERVER TsrvServerCreateIndirect(T_CONST_STR name, T_CONST_STR node, T_CONST_STR user, T_INT4 pid,
                                      T_CONST_STR arch, T_CONST_STR ident, T_INT2 protocol_version,
                                      T_PTR_ARY conn_names) {
  if (name == nullptr || node == nullptr || user == nullptr || arch == nullptr || ident == nullptr ||
      conn_names == nullptr)
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER>(nullptr));
  // A server announced without a single link name, or without a name of its own, is refused.
  if (T_GPA_COUNT(conn_names) == 0 || *name == '\0') return qs::fail(T_ERR_VAL_INVALID, static_cast<T_SRV_SERVER>(nullptr));
  srvInitGlobals();
  // The null connection makes this the indirect form of the check, in which any existing record of
  // that name is a refusal.
  if (!check_unique(name, node, user, pid, nullptr)) return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_SRV_SERVER>(nullptr));
  TsrvVerbose("A new server <%s> has connected to this group.\n", name);
  T_SRV_SERVER server = new_record(name, node, user, pid, arch, ident);
  server->protocol_version = qs::srv::server_protocol_version(protocol_version);
  // The names are copied one by one, so the caller keeps its array and strings. free_conn_names
  // releases the copies.
  server->num_conn_names = T_GPA_COUNT(conn_names);
  server->conn_names = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * static_cast<size_t>(server->num_conn_names), "server conn names"));
  for (T_INT4 i = 0; i < server->num_conn_names; ++i)
    server->conn_names[i] = TutStrDup(static_cast<const char *>(T_GPA_ITEM(conn_names, i)));
  TutPtrAryAppend(TsrvIndirectServerTable, server, nullptr);
  qs::srv::group::member_added(server->name);
  TsrvOptionsSetReadOnly();
  // A callback may ask for this server's destruction; busy turns that into a mark, and the record
  // stays valid until all callbacks have returned. The first hop is still null here and is filled
  // in when the paths are next computed.
  server->busy = T_TRUE;
  srvServerCreateCbCall(server, T_TRUE, T_TRUE);
  server->busy = T_FALSE;
  if (server->destroy_flag) {
    // The destruction asked for by a callback happens now, and the caller gets null instead of a
    // freed record.
    TsrvServerDestroy(server, T_FALSE);
    return qs::fail(T_ERR_VAL_INVALID, static_cast<T_SRV_SERVER>(nullptr));
  }
  return server;
}

// Searches the direct servers first and ignores case. A miss sets T_ERR_DOESNT_EXIST, so callers
// for whom a miss is normal wrap the call in an ErrStateGuard.
T_SRV_SERVER TsrvServerLookup(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER>(nullptr));
  T_SRV_SERVER server = find_in(TsrvDirectServerTable, name);
  if (server == nullptr) server = find_in(TsrvIndirectServerTable, name);
  if (server == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_SERVER>(nullptr));
  return server;
}

T_BOOL srvServerCreateAllCb(T_SRV_SERVER server) {
  if (server == nullptr || server->conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_CONN conn = server->conn;
  // The default callback takes the message types that have no handler of their own and routes
  // them; the rows of server_handlers cover the types this server handles itself.
  TipcConnDefaultCbCreate(conn, TsrvCbServerClientRouteMsg, server);
  for (const qs::srv::MonHandler &row : qs::srv::server_handlers())
    TipcConnProcessCbCreate(conn, TipcMtLookupByNum(row.type), row.func, server);
  qs::srv::add_traffic_cbs(conn);
  return T_TRUE;
}

T_SRV_SERVER TsrvServerLookupDirectByConn(T_CONST_STR link_name) {
  if (link_name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER>(nullptr));
  if (TsrvDirectServerTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectServerTable); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i));
      for (T_INT4 k = 0; k < server->num_conn_names; ++k) {
        T_BOOL same = T_FALSE;
        qs::ErrStateGuard keep;
        // Equal text settles it quickly. Otherwise TipcLinkNameCompare decides, since two
        // different spellings can name the same link; a comparison that fails counts as no match.
        if (TutStrCmpi(server->conn_names[k], link_name) == 0 ||
            (TipcLinkNameCompare(server->conn_names[k], link_name, &same) && same))
          return server;
      }
    }
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_SERVER>(nullptr));
}

T_PTR TsrvServerTraverse(T_SRV_SERVER_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  for (T_PTR_ARY table : {TsrvDirectServerTable, TsrvIndirectServerTable}) {
    if (table == nullptr) continue;
    for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i));
      // The first non-null result ends the walk and is returned. The tables are walked in place,
      // so func should not add or remove servers, which could make the walk miss or repeat one.
      if (T_PTR result = func(server->name, server, arg)) return result;
    }
  }
  // A complete walk also returns null, and this error number tells it apart from a call with a
  // null function.
  return qs::fail(T_ERR_END_OF_TRAVERSAL, static_cast<T_PTR>(nullptr));
}

// Hands out the record's own string, which is valid as long as the record and must not be freed by
// the caller.
T_BOOL TsrvServerGetName(T_SRV_SERVER server, T_STR *name_return) {
  if (server == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = server->name;
  return T_TRUE;
}

// An indirect server gives T_TRUE with a null connection, so the caller has to test the returned
// pointer as well.
T_BOOL TsrvServerGetConn(T_SRV_SERVER server, T_IPC_CONN *conn_return) {
  if (server == nullptr || conn_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *conn_return = server->conn;
  return T_TRUE;
}

T_BOOL TsrvServerDestroy(T_SRV_SERVER server, T_INT4 reconnect_flag) {
  if (server == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (reconnect_flag != 0 && reconnect_flag != 1) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The reconnect wish is not stored with the mark; the later call that finishes the job passes
  // its own.
  if (server->busy) {
    server->destroy_flag = T_TRUE;
    return T_TRUE;
  }
  // Losing the connection does not always end the record: a direct server still reachable through
  // others lives on as an indirect one, while an unreachable one is freed. Callers must not rely
  // on the pointer either way.
  T_BOOL ok = server->conn != nullptr ? destroy_direct(server, reconnect_flag) : destroy_indirect(server);
  TsrvOptionsSetReadOnly();
  return ok;
}

T_BOOL TsrvServerGroupUpdateFirstHops(T_BOOL purge_unreachable_servers) {
  srvInitGlobals();
  {
    qs::ErrStateGuard keep;
    // All paths are computed afresh from this server's vertex, and the loop below copies them into
    // the records, so first_hop_conn does not keep pointing at a closed connection.
    TutGraphSetShortPath(TsrvServerGraph, TsrvThisVertex);
  }
  if (TsrvIndirectServerTable == nullptr) return T_TRUE;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvIndirectServerTable); ++i) {
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvIndirectServerTable, i));
    T_SRV_SERVER via = qs::srv::group::first_hop_server(server);
    server->first_hop_conn = via != nullptr ? via->conn : nullptr;
  }
  if (purge_unreachable_servers) {
    for (T_INT4 i = T_GPA_COUNT(TsrvIndirectServerTable) - 1; i >= 0; --i) {
      // Destroying one server can remove others as well, so the index is checked against the
      // current count before it is used.
      if (i >= T_GPA_COUNT(TsrvIndirectServerTable)) continue;
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvIndirectServerTable, i));
      // A server that has a path again loses an earlier mark, for instance one set when a send on
      // its former link failed.
      if (server->first_hop_conn != nullptr) {
        server->destroy_flag = T_FALSE;
      } else {
        TsrvServerDestroy(server, T_FALSE);
      }
    }
  }
  // What waited for a path to a server goes out to those that have one now.
  qs::srv::send_unsent();
  return T_TRUE;
}

T_BOOL TsrvServerPrint(T_SRV_SERVER server, T_OUT_FUNC out) {
  if (server == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("name = <%s>\n", server->name);
  if (server->conn_names != nullptr) {
    out("conn_names\n");
    for (T_INT4 i = 0; i < server->num_conn_names; ++i) out("  <%s>\n", server->conn_names[i]);
  } else {
    out("conn_names = NULL\n");
  }
  out("num_conn_names = %d\n", static_cast<int>(server->num_conn_names));
  print_conn("conn", server->conn, out);
  print_conn("first_hop_conn", server->first_hop_conn, out);
  out("%schecking for writing.\n", server->write_sess_obj != nullptr ? "" : "not ");
  out("node = <%s>\n", server->node);
  out("user = <%s>\n", server->user);
  out("pid = <%ld>\n", static_cast<long>(server->pid));
  out("arch = <%s>\n", server->arch);
  out("ident = <%s>\n", server->ident);
  out("protocol_version = <%d>\n", static_cast<int>(server->protocol_version));
  out("hsn = <%ld>\n", static_cast<long>(server->hsn));
  out("busy = %s\n", server->busy ? "true" : "false");
  out("server_names = %s\n", server->server_names ? "true" : "false");
  out("destroy_flag = %s\n", server->destroy_flag ? "true" : "false");
  out("gmd receiving clients:\n");
  out("server subscribes:\n");
  // Settled first so that the printed list shows the table's current subjects.
  qs::srv::table_settle(server->server_subscribe_table);
  for (T_INT4 i = 0; server->server_subscribe_table != nullptr && i < T_GPA_COUNT(server->server_subscribe_table); ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(server->server_subscribe_table, i));
    out("  project <%s>, subject <%s>\n", subject->app != nullptr ? subject->app->name : "", subject->name);
  }
  return T_TRUE;
}

}  // extern "C"
