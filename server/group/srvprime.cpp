// The description of a whole group that a server sends a newly joined server: every server it
// knows with its connection names, what each subscribes, and every connection of the graph;
// and the reading of one on the other side.
#include <deque>
#include <string>
#include <vector>

#include "group.h"

namespace {

using qs::srv::group::bad_msg;
using qs::srv::group::Fields;
using qs::srv::group::is_self;
using qs::srv::group::read_fields;
using qs::srv::group::self_name;

constexpr const char *kPrimeSpec = "aaaIaaHaaaaaaa";
constexpr const char *kBadPrime = "TsrvCbServerPrime: could not parse message.\n";

// Growable arrays of a message under construction; the strings stay owned by their records.
struct Column {
  std::vector<T_STR> items;
  void add(const char *s) { items.push_back(const_cast<T_STR>(s != nullptr ? s : "")); }
  void append_to(T_IPC_MSG msg) const {
    static char empty[] = "";
    T_STR none[] = {empty};
    TipcMsgAppendStrArray(msg, items.empty() ? none : const_cast<T_STR *>(items.data()),
                          static_cast<T_INT4>(items.size()));
  }
};

// The connections of the graph as monitoring lists them (server1, server2, connection name,
// weight), the weights left out.
bool graph_edges(Column *server1, Column *server2, Column *names, std::deque<std::string> *keep) {
  T_IPC_MSG tmp = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SERVER_CONN_POLL_RESULT));
  if (tmp == nullptr) return false;
  bool ok = TsrvMonBuildServerConnMsg(tmp, nullptr, 0) != T_FALSE;
  Fields f;
  ok = ok && read_fields(tmp, "aaaI", &f);
  Column *columns[] = {server1, server2, names};
  for (size_t c = 0; ok && c < 3; ++c)
    for (const char *s : f.arrays[c]) {
      keep->emplace_back(s);
      columns[c]->add(keep->back().c_str());
    }
  TipcMsgDestroy(tmp);
  return ok;
}

T_IPC_MSG prime_msg(T_SRV_SERVER primed) {
  std::vector<T_SRV_SERVER> servers;
  for (T_PTR_ARY table : {TsrvDirectServerTable, TsrvIndirectServerTable})
    for (T_INT4 i = 0; table != nullptr && i < T_GPA_COUNT(table); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(table, i));
      if (server != primed) servers.push_back(server);
    }
  Column names, nodes, users, archs, idents, conn_names, sub_servers, sub_projects, sub_subjects;
  std::vector<T_INT4> pids;
  std::vector<T_INT2> versions;
  for (T_SRV_SERVER s : servers) {
    names.add(s->name);
    nodes.add(s->node);
    users.add(s->user);
    pids.push_back(s->pid);
    archs.add(s->arch);
    idents.add(s->ident);
    versions.push_back(s->protocol_version);
    for (T_INT4 i = 0; i < s->num_conn_names; ++i) conn_names.add(s->conn_names[i]);
    conn_names.add("");
  }
  auto subscriptions = [&](const char *server_name, T_PTR_ARY subjects) {
    for (T_INT4 i = 0; subjects != nullptr && i < T_GPA_COUNT(subjects); ++i) {
      auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subjects, i));
      sub_servers.add(server_name);
      sub_projects.add(subject->app != nullptr ? subject->app->name : "");
      sub_subjects.add(subject->name);
    }
  };
  for (T_SRV_SERVER s : servers) subscriptions(s->name, s->server_subscribe_table);
  // This server's own subscriptions as the group knows them: a plain subject that a subscribed
  // wildcard covers was never announced, and its end would not be either.
  T_PTR_ARY own = TutPtrAryCreate(4);
  qs::srv::server_table_settle();
  for (T_INT4 i = 0; TsrvServerSubscribeTable != nullptr && i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i));
    bool covered = false;
    if (!qs::srv::subject_has_wildcard(subject->name))
      for (T_INT4 k = 0; !covered && k < T_GPA_COUNT(subject->match_table); ++k)
        covered = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, k))->subscribe_flag != T_FALSE;
    if (!covered) TutPtrAryAppend(own, subject, nullptr);
  }
  subscriptions(self_name(), own);
  TutPtrAryDestroy(own, nullptr, nullptr);
  Column server1, server2, edge_names;
  std::deque<std::string> edge_strings;
  if (!graph_edges(&server1, &server2, &edge_names, &edge_strings)) return nullptr;
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_SERVER_PRIME));
  if (msg == nullptr) return nullptr;
  T_INT4 no_int4 = 0;
  T_INT2 no_int2 = 0;
  names.append_to(msg);
  nodes.append_to(msg);
  users.append_to(msg);
  TipcMsgAppendInt4Array(msg, pids.empty() ? &no_int4 : pids.data(), static_cast<T_INT4>(pids.size()));
  archs.append_to(msg);
  idents.append_to(msg);
  TipcMsgAppendInt2Array(msg, versions.empty() ? &no_int2 : versions.data(), static_cast<T_INT4>(versions.size()));
  conn_names.append_to(msg);
  sub_servers.append_to(msg);
  sub_projects.append_to(msg);
  sub_subjects.append_to(msg);
  server1.append_to(msg);
  server2.append_to(msg);
  edge_names.append_to(msg);
  return msg;
}

// The arrays of a prime agree: groups 1 to 7, 9 to 11 and 12 to 14 each of one length, and array
// 8 holding exactly one "" end per server, the last entry being one.
bool prime_consistent(const Fields &f) {
  const size_t n = f.arrays[0].size();
  for (size_t i = 1; i < 5; ++i)
    if (f.arrays[i].size() != n) return false;
  if (f.int4_arrays[0].size() != n || f.int2_arrays[0].size() != n) return false;
  const std::vector<const char *> &ends = f.arrays[5];
  size_t count = 0;
  for (const char *s : ends) count += *s == '\0' ? 1 : 0;
  if (count != n || (n > 0 && *ends.back() != '\0') || (n == 0 && !ends.empty())) return false;
  for (size_t first : {6u, 9u})
    for (size_t i = first + 1; i < first + 3; ++i)
      if (f.arrays[i].size() != f.arrays[first].size()) return false;
  return true;
}

}  // namespace

namespace qs::srv::group {

bool send_init(T_SRV_SERVER server) {
  TsrvServerGroupServerCreate(server);
  TsrvServerGroupConnCreate(server);
  T_IPC_MSG msg = prime_msg(server);
  if (msg == nullptr) return false;
  bool ok;
  {
    qs::ErrStateGuard keep_err;
    ok = TsrvServerMsgSend(server, msg) != T_FALSE;
  }
  TipcMsgDestroy(msg);
  return ok && flush_bounded(server->conn);
}

}  // namespace qs::srv::group

extern "C" {

void TsrvCbServerPrime(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  Fields f;
  if (msg->type != T_MT_SRV_SERVER_PRIME || !read_fields(msg, kPrimeSpec, &f) || !prime_consistent(f)) {
    bad_msg(msg, kBadPrime);
    return;
  }
  // arrays: 0 names, 1 nodes, 2 users, 3 archs, 4 idents, 5 connection names, 6..8 the
  // subscriptions, 9..11 the connections.
  const std::vector<const char *> &ends = f.arrays[5];
  size_t at = 0;
  for (size_t i = 0; i < f.arrays[0].size(); ++i) {
    T_PTR_ARY conn_names = TutPtrAryCreate(4);
    for (; at < ends.size() && *ends[at] != '\0'; ++at)
      if (qs::srv::group::peer_link_name_ok(ends[at], "a srv_server_prime description"))
        TutPtrAryAppend(conn_names, const_cast<char *>(ends[at]), nullptr);
    ++at;
    const char *name = f.arrays[0][i];
    if (!is_self(name)) {
      qs::ErrStateGuard keep;
      TsrvServerCreateIndirect(name, f.arrays[1][i], f.arrays[2][i], f.int4_arrays[0][i], f.arrays[3][i],
                               f.arrays[4][i], f.int2_arrays[0][i], conn_names);
    }
    TutPtrAryDestroy(conn_names, nullptr, nullptr);
  }
  for (size_t i = 0; i < f.arrays[6].size(); ++i) {
    qs::ErrStateGuard keep;
    TsrvServerSubjectSetSubscribe(f.arrays[6][i], f.arrays[7][i], f.arrays[8][i], T_TRUE);
  }
  for (size_t i = 0; i < f.arrays[9].size(); ++i) {
    qs::ErrStateGuard keep;
    TsrvServerConnCreate(f.arrays[9][i], f.arrays[10][i], f.arrays[11][i]);
  }
}

}  // extern "C"
