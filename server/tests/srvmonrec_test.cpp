// Server monitoring inside this process, on the server's own tables: the server connection
// watch on a hand-made graph of server records, the servers a request concerns, the merge of
// subject names parts, and watches whose watcher goes leaving no callback behind.
#include <gtest/gtest.h>

#include <memory>

#include "mon/mon_internal.h"
#include "msgrender.h"
#include "srvtest.h"

namespace {

using Strings = std::vector<std::string>;
using srvtest::LocalClient;

// A request as the read loop hands it over: with the client's name as sender and a scope.
T_IPC_MSG request(T_SRV_CLIENT client, T_INT4 type, T_INT4 flag, const Strings &scope, const Strings &names = {}) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
  TipcMsgSetDest(msg, "_server");
  for (const auto &n : names) TipcMsgAppendStr(msg, const_cast<T_STR>(n.c_str()));
  if (flag >= 0) TipcMsgAppendInt4(msg, flag);
  qs::srv::mon::set_scope(msg, scope);
  qs::srv::stamp_client_msg(client, msg);
  return msg;
}

// Runs a handler of the front end on a request.
void handle(T_CB_FUNC handler, T_SRV_CLIENT client, T_IPC_MSG msg) {
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, msg};
  handler(nullptr, reinterpret_cast<T_CB_DATA>(&data), client);
}

// What the server sent the client so far (but its connect result), rendered.  The server's
// sends are written to the socket pair by the flush, so they are there to read at once.
Strings received(LocalClient &c) {
  Strings out;
  TsrvClientFlush(c.record);
  for (;;) {
    T_IPC_MSG msg = TipcConnMsgNext(c.peer, 0.0);
    if (msg == nullptr) return out;
    T_INT4 type = 0;
    TipcMsgGetTypeNum(msg, &type);
    if (type != T_MT_CONNECT_RESULT) out.push_back(srvtest::render(msg));
    TipcMsgDestroy(msg);
  }
}

// A server record of the group as the server core makes one, for the graph.
struct FakeServer {
  explicit FakeServer(const char *name) {
    record.name = const_cast<T_STR>(name);
    record.vertex = TutGraphVertexAdd(TsrvServerGraph, &record);
  }
  ~FakeServer() { TutGraphVertexRemove(TsrvServerGraph, record.vertex); }
  T_SRV_SERVER_STRUCT record{};
};

T_GRAPH_EDGE link(FakeServer &a, FakeServer &b, const char *name) {
  return TutGraphEdgeUndirectedAdd(TsrvServerGraph, a.record.vertex, b.record.vertex, TutStrDup(name), TutStrDup(name));
}

class SrvMonRecTest : public srvtest::SrvTest {};

// One status per undirected link in scope, its start or stop names the ends of the second
// directed edge; a link with both ends out of scope is not counted; the priming list holds
// every link.
TEST_F(SrvMonRecTest, ServerConnectionWatchOnAHandMadeGraph) {
  LocalClient w("/watcher");
  ASSERT_NE(w.record, nullptr);
  T_IPC_MSG on = request(w.record, T_MT_MON_SERVER_CONN_SET_WATCH, 1, {"/srv/*"});
  handle(TsrvCbClientMonServerConnSetWatch, w.record, on);
  TipcMsgDestroy(on);
  EXPECT_EQ(received(w), (Strings{"[] | [] | [] | [] |  |  |  | "}));
  auto watch = static_cast<T_SRV_MON_WATCH>(w.record->server_conn_watch);
  ASSERT_NE(watch, nullptr);

  FakeServer one("/srv/one"), two("/srv/two"), far1("/far/a"), far2("/far/b");
  T_GRAPH_EDGE in_scope = link(one, two, "tcp:one:two");
  EXPECT_EQ(received(w), (Strings{"[/srv/one] | [/srv/two] | [tcp:one:two] | [1] | /srv/one | /srv/two |  | "}));
  T_GRAPH_EDGE outside = link(far1, far2, "tcp:far");
  EXPECT_TRUE(received(w).empty());
  EXPECT_EQ(watch->edge_change_count, 2);
  T_GRAPH_EDGE half = link(one, far1, "tcp:one:far");  // one end in scope is enough
  Strings half_status = received(w);
  ASSERT_EQ(half_status.size(), 1u);
  EXPECT_TRUE(half_status[0].ends_with(" | /srv/one | /far/a |  | ")) << half_status[0];

  T_IPC_MSG all = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SERVER_CONN_POLL_RESULT));
  ASSERT_TRUE(TsrvMonBuildServerConnMsg(all, nullptr, 0));
  std::string every = srvtest::render(all);
  TipcMsgDestroy(all);
  // Newest vertex first, each link in the direction met first.
  EXPECT_EQ(every, "[/far/a,/srv/one,/srv/one] | [/far/b,/far/a,/srv/two] | [tcp:far,tcp:one:far,tcp:one:two] | [1,1,1]");

  TutGraphEdgeUndirectedRemove(TsrvServerGraph, in_scope);
  Strings removed = received(w);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].ends_with(" |  |  | /srv/two | /srv/one") || removed[0].ends_with(" |  |  | /srv/one | /srv/two"))
      << removed[0];
  EXPECT_EQ(removed[0].find("tcp:one:two"), std::string::npos) << removed[0];
  TutGraphEdgeUndirectedRemove(TsrvServerGraph, outside);
  TutGraphEdgeUndirectedRemove(TsrvServerGraph, half);
  received(w);
  // The watcher goes: its graph callback goes with it.
  TsrvClientDestroy(w.record);
  FakeServer three("/srv/three");
  link(one, three, "tcp:one:three");
}

// The servers a request concerns: those subscribing a subject of the project that a pattern
// reaches; a plain name reaches its subject and the wildcard subjects matching it, "*" and
// "..." every subject they match, an empty list nothing.
TEST_F(SrvMonRecTest, TheServersInScopeOfARequest) {
  LocalClient a("/a/client", "p"), b("/b/client", "p");
  qs::srv::client_subscribe(a.record, "/news/x", T_TRUE);
  qs::srv::client_subscribe(b.record, "/news/*", T_TRUE);
  T_SRV_SUBJECT exact = TsrvSubjectLookup(a.record->app, "/news/x");
  T_SRV_SUBJECT wild = TsrvSubjectLookup(a.record->app, "/news/*");
  ASSERT_NE(exact, nullptr);
  ASSERT_NE(wild, nullptr);
  T_SRV_SERVER_STRUCT s1{}, s2{};
  s1.name = const_cast<T_STR>("/s1");
  s2.name = const_cast<T_STR>("/s2");
  TutPtrAryAppend(exact->server_subscribe_table, &s1, nullptr);
  TutPtrAryAppend(wild->server_subscribe_table, &s2, nullptr);
  auto names = [&](const Strings &patterns) {
    Strings out;
    for (T_SRV_SERVER s : qs::srv::mon::servers_in_scope(a.record->app, patterns)) out.emplace_back(s->name);
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    Strings patterns;
    Strings servers;
  } cases[] = {
      {{"/news/x"}, {"/s1", "/s2"}},
      {{"/news/y"}, {"/s2"}},
      {{"/news/*"}, {"/s1", "/s2"}},
      {{"/..."}, {"/s1", "/s2"}},
      {{"/other"}, {}},
      {{}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.patterns.empty() ? "(none)" : c.patterns[0]);
    EXPECT_EQ(names(c.patterns), c.servers);
  }
  // "@" stands for the request's scope list, in any case; a plain name for itself.
  T_IPC_MSG msg = request(a.record, T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, -1, {"/news/y"}, {"@"});
  EXPECT_EQ(qs::srv::mon::patterns_for("@", msg), (Strings{"/news/y"}));
  EXPECT_EQ(qs::srv::mon::patterns_for("/x", msg), (Strings{"/x"}));
  EXPECT_TRUE(qs::srv::mon::in_scope({"/news/*"}, "/news/x"));
  EXPECT_FALSE(qs::srv::mon::in_scope({"/news/*"}, "/news/x/y"));
  EXPECT_TRUE(qs::srv::mon::in_scope({"/news/..."}, "/news/x/y"));
  EXPECT_FALSE(qs::srv::mon::in_scope({}, "/news/x"));
  TipcMsgDestroy(msg);
  TutPtrAryRemove(exact->server_subscribe_table, &s1);
  TutPtrAryRemove(wild->server_subscribe_table, &s2);
}

// The subject names merge compares what the watcher was told by contents: another server's
// part that swaps one subject for another at equal size is reported; the same set again is not.
TEST_F(SrvMonRecTest, SubjectNamesMergeReportsAChangeAtEqualSize) {
  LocalClient w("/watcher"), r("/receiver");
  qs::srv::client_subscribe(r.record, "/n/a", T_TRUE);
  T_IPC_MSG on = request(w.record, T_MT_MON_SUBJECT_NAMES_SET_WATCH, 1, {"/n/..."});
  handle(TsrvCbClientMonSubjectNamesSetWatch, w.record, on);
  TipcMsgDestroy(on);
  EXPECT_EQ(received(w), (Strings{"[/n/a] |  | "}));
  auto watch = static_cast<T_SRV_MON_WATCH>(w.record->subject_names_watch);
  auto other_part = [](const char *subject) {
    T_IPC_MSG part = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SUBJECT_NAMES_STATUS));
    TipcMsgSetSender(part, "/other_server");
    T_STR names[] = {const_cast<T_STR>(subject)};
    TipcMsgAppendStrArray(part, names, 1);
    TipcMsgAppendStr(part, const_cast<T_STR>(""));
    TipcMsgAppendStr(part, const_cast<T_STR>(""));
    return part;
  };
  TutPtrAryAppend(watch->status_msgs, other_part("/n/b"), nullptr);
  TsrvMonSendSubjectNamesStatus(watch);
  EXPECT_EQ(received(w), (Strings{"[/n/a,/n/b] |  | "}));
  T_PTR old = nullptr;
  TutPtrAryReplaceItemAtIndex(watch->status_msgs, other_part("/n/c"), 1, &old);
  TipcMsgDestroy(static_cast<T_IPC_MSG>(old));
  TsrvMonSendSubjectNamesStatus(watch);
  EXPECT_EQ(received(w), (Strings{"[/n/a,/n/c] |  | "}));
  TsrvMonSendSubjectNamesStatus(watch);
  EXPECT_TRUE(received(w).empty());
}

T_INT4 list_size(T_INT4 type_number, T_PTR object) {
  T_CB_TYPE type = TutCbTypeNumLookup(type_number);
  T_CB_LIST list = nullptr;
  qs::ErrStateGuard keep;
  if (type == nullptr || !TutCbTypeGetCbList(type, object, &list)) return 0;
  return qs::cb_list_size(list);
}

// Every watch registers callbacks; a watcher that goes takes them all with it, and later
// events reach nobody.
TEST_F(SrvMonRecTest, AWatcherThatGoesLeavesNoCallbackBehind) {
  LocalClient stay("/stay", "p");
  T_SRV_PROJECT project = stay.record->app;
  auto sizes = [&] {
    T_CB_TYPE graph_type = TutCbTypeLookup("srv_graph_change");
    T_CB_LIST graph_list = nullptr;
    if (graph_type != nullptr) TutCbTypeGetCbList(graph_type, TsrvServerGraph, &graph_list);
    return std::vector<T_INT4>{list_size(T_CB_TYPE_SRV_APP_CREATE, nullptr),
                               list_size(T_CB_TYPE_SRV_APP_DESTROY, nullptr),
                               list_size(T_CB_TYPE_SRV_CLIENT_CREATE, nullptr),
                               list_size(T_CB_TYPE_SRV_CLIENT_DESTROY, nullptr),
                               list_size(T_CB_TYPE_SRV_SERVER_CREATE, nullptr),
                               list_size(T_CB_TYPE_SRV_SERVER_DESTROY, nullptr),
                               qs::cb_list_size(project->dg_recv_cbs),
                               qs::cb_list_size(project->client_recv_cbs),
                               qs::cb_list_size(graph_list)};
  };
  const std::vector<T_INT4> before = sizes();
  struct Kind {
    T_CB_FUNC handler;
    T_INT4 type;
    Strings names;
  } kinds[] = {
      {TsrvCbClientMonProjectNamesSetWatch, T_MT_MON_PROJECT_NAMES_SET_WATCH, {}},
      {TsrvCbClientMonClientNamesSetWatch, T_MT_MON_CLIENT_NAMES_SET_WATCH, {}},
      {TsrvCbClientMonServerNamesSetWatch, T_MT_MON_SERVER_NAMES_SET_WATCH, {}},
      {TsrvCbClientMonSubjectNamesSetWatch, T_MT_MON_SUBJECT_NAMES_SET_WATCH, {}},
      {TsrvCbClMonSubjSubsSetWatch, T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"@"}},
      {TsrvCbClMonSubjSubsSetWatch, T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"/x"}},
      {TsrvCbClientMonClientSubscribeSetWatch, T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, {"/stay"}},
      {TsrvCbClientMonServerConnSetWatch, T_MT_MON_SERVER_CONN_SET_WATCH, {}},
  };
  {
    LocalClient watcher("/watcher", "p");
    for (const Kind &k : kinds) {
      T_IPC_MSG msg = request(watcher.record, k.type, 1, {"/..."}, k.names);
      handle(k.handler, watcher.record, msg);
      TipcMsgDestroy(msg);
    }
    EXPECT_NE(sizes(), before);
    srvtest::PrintCapture capture;
    TsrvClientPrint(watcher.record, srvtest::PrintCapture::out);
    for (const char *line : {"client is watching app names.\n", "client is watching client names.\n",
                             "client is watching server names.\n", "client is watching dg names.\n",
                             "watching receiving in the following dgs:\n  ", "watching receiving in the following clients:\n  /stay\n"})
      EXPECT_NE(capture.text().find(line), std::string::npos) << line << capture.text();
    TsrvClientDestroy(watcher.record);
  }
  EXPECT_EQ(sizes(), before);
  // Later events find no watcher.
  LocalClient later("/later", "p2");
  qs::srv::client_subscribe(stay.record, "/y", T_TRUE);
  EXPECT_TRUE(received(stay).empty());
}

// A server poll request as the front end hands it to the answering handler: the poller's
// project (here possibly one this server does not have) and the request's names.
T_IPC_MSG server_poll(T_SRV_CLIENT client, T_INT4 type, const Strings &names, const char *project) {
  T_IPC_MSG msg = request(client, type, -1, {"/..."}, names);
  qs::ipc::msg_set_app(msg, project);
  return msg;
}

// Answers of the route, buffer, msg_traffic and general polls on a hand-made group: this server
// P linked to Q, Q to R.  Q is known first through another server (no connection here), then
// directly; a request may name a project this server does not have.
TEST_F(SrvMonRecTest, ServerPollAnswersOnAHandMadeGroup) {
  LocalClient p("/poller");
  ASSERT_NE(p.record, nullptr);
  const std::string self = TsrvGraphGetVertexString(TsrvThisVertex);
  FakeServer q("/srv/q"), r("/srv/r");
  TutGraphEdgeUndirectedAdd(TsrvServerGraph, TsrvThisVertex, q.record.vertex, TutStrDup("tcp:p:q"),
                            TutStrDup("tcp:p:q"));
  link(q, r, "tcp:q:r");
  TutPtrAryAppend(TsrvIndirectServerTable, &q.record, nullptr);
  TutPtrAryAppend(TsrvIndirectServerTable, &r.record, nullptr);
  // The records leave the server's tables whatever happens, before they go out of scope.
  struct Unlist {
    FakeServer &q, &r;
    ~Unlist() {
      for (T_SRV_SERVER s : {&q.record, &r.record}) {
        qs::srv::ary_remove(TsrvDirectServerTable, s);
        qs::srv::ary_remove(TsrvIndirectServerTable, s);
      }
      if (q.record.conn != nullptr) TipcConnDestroy(q.record.conn);
      q.record.conn = nullptr;
    }
  } unlist{q, r};
  auto answer = [&](T_CB_FUNC handler, T_INT4 type, const Strings &names, const char *project = "test_project") {
    T_IPC_MSG msg = server_poll(p.record, type, names, project);
    handle(handler, p.record, msg);
    TipcMsgDestroy(msg);
    return received(p);
  };

  // Newest vertex and edge first; distances and paths from this server, the destination last.
  EXPECT_EQ(answer(TsrvCbServerMonServerRoutePollCall, T_MT_MON_SERVER_ROUTE_POLL_CALL, {self, "@"}),
            (Strings{self + " | /srv/r | [/srv/q] | 2 | [/srv/q,/srv/r] | /srv/q | [/srv/r," + self +
                     "] | 1 | [/srv/q]"}));
  EXPECT_EQ(answer(TsrvCbServerMonServerRoutePollCall, T_MT_MON_SERVER_ROUTE_POLL_CALL, {self, "/SRV/R"}),
            (Strings{self + " | /srv/r | [/srv/q] | 2 | [/srv/q,/srv/r]"}));
  // A server reached only through another one has no connection here: not found.
  EXPECT_TRUE(answer(TsrvCbServerMonServerBufferPollCall, T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "/srv/q"}).empty());
  EXPECT_TRUE(
      answer(TsrvCbServerMonServerMsgTrafficPollCall, T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, {self, "/srv/q"}).empty());

  // Directly linked: its connection's figures, a zeroed counter record made for it.
  qs::srv::ary_remove(TsrvIndirectServerTable, &q.record);
  q.record.conn = TipcConnCreate();
  ASSERT_NE(q.record.conn, nullptr);
  TutPtrAryAppend(TsrvDirectServerTable, &q.record, nullptr);
  EXPECT_EQ(answer(TsrvCbServerMonServerBufferPollCall, T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "/srv/q"}),
            (Strings{self + " | /srv/q | 0 | 0 | 0 | 0"}));
  ASSERT_EQ(q.record.conn->msg_traffic, nullptr);
  EXPECT_EQ(answer(TsrvCbServerMonServerMsgTrafficPollCall, T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, {self, "/srv/q"}),
            (Strings{self + " | /srv/q | 0 | 0 | 0 | 0"}));
  EXPECT_NE(q.record.conn->msg_traffic, nullptr);
  q.record.conn->msg_traffic->total_msg_send = 7;
  Strings every = answer(TsrvCbServerMonServerMsgTrafficPollCall, T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, {self, "@"});
  ASSERT_EQ(every.size(), 1u);
  EXPECT_EQ(every[0].rfind(self + " | /srv/q | 7 | 0 | 0 | 0 | /poller | ", 0), 0u) << every[0];

  // A project this server does not have: the server groups only, no client, empty lists.
  EXPECT_EQ(answer(TsrvCbServerMonServerBufferPollCall, T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "@"}, "no_such"),
            (Strings{self + " | /srv/q | 0 | 0 | 0 | 0"}));
  EXPECT_TRUE(
      answer(TsrvCbServerMonServerBufferPollCall, T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "/poller"}, "no_such").empty());
  Strings general = answer(TsrvCbServerMonServerGeneralPollCall, T_MT_MON_SERVER_GENERAL_POLL_CALL, {self}, "no_such");
  ASSERT_EQ(general.size(), 1u);
  EXPECT_TRUE(general[0].ends_with(" | [] | [/srv/q] | [] | []")) << general[0];
  general = answer(TsrvCbServerMonServerGeneralPollCall, T_MT_MON_SERVER_GENERAL_POLL_CALL, {self});
  ASSERT_EQ(general.size(), 1u);
  EXPECT_TRUE(general[0].ends_with(" | [/poller] | [/srv/q] | [] | [/poller]")) << general[0];

}

// The answering handlers read their request again: a wrong count or kind of fields gets the
// handler's own warning and a print of the request, and no result.
TEST_F(SrvMonRecTest, ServerPollAnswersRefuseMalformedRequests) {
  LocalClient p("/poller");
  ASSERT_NE(p.record, nullptr);
  const std::string self = TsrvGraphGetVertexString(TsrvThisVertex);
  const struct {
    T_CB_FUNC handler;
    const char *name;
    T_INT4 type;
    Strings names;
    T_INT4 number;  // an int4 field after the names, when 0 or more
  } cases[] = {
      {TsrvCbServerMonServerGeneralPollCall, "TsrvCbServerMonServerGeneralPollCall", T_MT_MON_SERVER_GENERAL_POLL_CALL,
       {}, -1},
      {TsrvCbServerMonServerGeneralPollExCall, "TsrvCbServerMonServerGeneralPollExCall",
       T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, {self, "extra"}, -1},
      {TsrvCbServerMonServerTimePollCall, "TsrvCbServerMonServerTimePollCall", T_MT_MON_SERVER_TIME_POLL_CALL, {}, 5},
      {TsrvCbServerMonServerBufferPollCall, "TsrvCbServerMonServerBufferPollCall", T_MT_MON_SERVER_BUFFER_POLL_CALL,
       {self}, -1},
      {TsrvCbServerMonServerOptionPollCall, "TsrvCbServerMonServerOptionPollCall", T_MT_MON_SERVER_OPTION_POLL_CALL,
       {self}, 1},
      {TsrvCbServerMonServerRoutePollCall, "TsrvCbServerMonServerRoutePollCall", T_MT_MON_SERVER_ROUTE_POLL_CALL,
       {self, "@", "@"}, -1},
      {TsrvCbServerMonServerMsgTrafficPollCall, "TsrvCbServerMonServerMsgTrafficPollCall",
       T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, {}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    T_IPC_MSG msg = request(p.record, c.type, c.number, {"/..."}, c.names);
    qstest::OutputCapture out;
    handle(c.handler, p.record, msg);
    EXPECT_NE(out.text().find(std::string(c.name) + ": could not parse message.\n"), std::string::npos) << out.text();
    EXPECT_GT(out.calls().size(), 1u);  // the request printed after the warning
    EXPECT_TRUE(received(p).empty());
    // Without a polling client to answer to, a well-formed request is answered to nobody.
    T_IPC_MSG good = server_poll(p.record, T_MT_MON_SERVER_TIME_POLL_CALL, {self}, "test_project");
    handle(TsrvCbServerMonServerTimePollCall, nullptr, good);
    EXPECT_TRUE(received(p).empty());
    TipcMsgDestroy(good);
    TipcMsgDestroy(msg);
  }
}

// Two received-messages watches of one client share one inner table of message types: ending
// one keeps it, ending both removes it.
TEST_F(SrvMonRecTest, MessageWatchesOfOneClientShareAnInnerTable) {
  LocalClient w("/watcher");
  ASSERT_NE(w.record, nullptr);
  T_IPC_MSG on_a = request(w.record, T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, 1, {"/..."}, {"/c", "type_a"});
  T_IPC_MSG on_b = request(w.record, T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, 1, {"/..."}, {"/C", "type_b"});
  ASSERT_TRUE(TsrvMonClientMsgRecvSetWatch(w.record, "/c", "type_a", T_TRUE, on_a));
  ASSERT_TRUE(TsrvMonClientMsgRecvSetWatch(w.record, "/C", "type_b", T_TRUE, on_b));
  T_HASH_TABLE outer = w.record->client_msg_recv_watch_table;
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(TutHashGetSize(outer), 1);
  auto inner = static_cast<T_HASH_TABLE>(qs::hash_find(outer, const_cast<char *>("/c")));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(TutHashGetSize(inner), 2);
  // The type names compare with case: another spelling is another watch.
  T_BOOL on = T_TRUE;
  ASSERT_TRUE(TsrvMonClientMsgRecvGetWatch(w.record, "/c", "TYPE_A", &on));
  EXPECT_FALSE(on);

  T_IPC_MSG off_a = request(w.record, T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, 0, {"/..."}, {"/c", "type_a"});
  ASSERT_TRUE(TsrvMonClientMsgRecvSetWatch(w.record, "/c", "type_a", T_FALSE, off_a));
  EXPECT_EQ(TutHashGetSize(inner), 1);
  ASSERT_TRUE(TsrvMonClientMsgRecvGetWatch(w.record, "/c", "type_b", &on));
  EXPECT_TRUE(on);
  T_IPC_MSG off_b = request(w.record, T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, 0, {"/..."}, {"/c", "type_b"});
  ASSERT_TRUE(TsrvMonClientMsgRecvSetWatch(w.record, "/c", "type_b", T_FALSE, off_b));
  EXPECT_EQ(TutHashGetSize(w.record->client_msg_recv_watch_table), 0);
  for (T_IPC_MSG m : {on_a, on_b, off_a, off_b}) TipcMsgDestroy(m);
}

}  // namespace
