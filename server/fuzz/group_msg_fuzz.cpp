// Fuzzes the messages another server of the group sends: the input chooses a sequence of
// messages, each of a server-internal type (announcements of servers and connections,
// descriptions of a group, subscriptions, name checks and their answers, stop relays,
// acknowledgements, a client message to route, guaranteed delivery's inits, receivers lists and
// reports, receivers' acknowledgements, the monitoring relays: set-watch requests, status parts,
// merged poll requests and their answer parts), with its server sequence number, sender server,
// destination-server list, project, scope list and fields.  They are processed on the connection of a direct server
// record, as its read loop would; at the end the group is left, which frees every record.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_link.h"

using srvfuzz::append_fields;
using srvfuzz::discard_va;
using srvfuzz::Input;

namespace {

const char *const kNames[] = {"/self", "/peer", "/other", "/third", "/PEER", ""};

std::string name_from(Input &in) {
  uint8_t b = in.byte();
  return b % 8 < 6 ? kNames[b % 6] : in.str();
}

void append_names(T_IPC_MSG msg, const std::vector<std::string> &names) {
  std::vector<T_STR> ptrs;
  for (const std::string &n : names) ptrs.push_back(const_cast<T_STR>(n.c_str()));
  static char empty[] = "";
  T_STR none[] = {empty};
  TipcMsgAppendStrArray(msg, ptrs.empty() ? none : ptrs.data(), static_cast<T_INT4>(ptrs.size()));
}

// A description of a group in the fourteen arrays, each array's length off by the input now and
// then, so that both the reader's checks and what it creates are reached.
void append_prime(T_IPC_MSG msg, Input &in) {
  auto len = [&](size_t n) { return in.byte() % 8 == 0 ? static_cast<size_t>(in.byte() % 4) : n; };
  const size_t servers = in.byte() % 4, subs = in.byte() % 4, conns = in.byte() % 4;
  std::vector<std::string> names;
  for (size_t i = 0; i < servers; ++i) names.push_back(name_from(in));
  std::vector<std::string> column;
  for (int c = 0; c < 3; ++c) {
    column.assign(len(servers), "x");
    append_names(msg, c == 0 ? names : column);
  }
  std::vector<T_INT4> pids(len(servers), 1);
  T_INT4 no4 = 0;
  TipcMsgAppendInt4Array(msg, pids.empty() ? &no4 : pids.data(), static_cast<T_INT4>(pids.size()));
  for (int c = 0; c < 2; ++c) {
    column.assign(len(servers), "x");
    append_names(msg, column);
  }
  std::vector<T_INT2> versions(len(servers), static_cast<T_INT2>(66 + in.byte() % 4));
  T_INT2 no2 = 0;
  TipcMsgAppendInt2Array(msg, versions.empty() ? &no2 : versions.data(), static_cast<T_INT4>(versions.size()));
  column.clear();
  for (size_t i = 0; i < len(servers); ++i) {
    for (size_t k = in.byte() % 3; k > 0; --k) column.push_back(in.byte() % 2 ? "tcp:127.0.0.1:1" : in.str());
    column.emplace_back("");
  }
  append_names(msg, column);
  for (size_t group : {subs, conns}) {
    for (int c = 0; c < 3; ++c) {
      column.clear();
      for (size_t i = 0; i < len(group); ++i) column.push_back(c == 2 && group == subs ? "/s" + in.str() : name_from(in));
      append_names(msg, column);
    }
  }
}

// A receivers list in its own form: project, subject and five arrays, each array's length off
// by the input now and then.
void append_receivers(T_IPC_MSG msg, Input &in) {
  auto len = [&](size_t n) { return in.byte() % 8 == 0 ? static_cast<size_t>(in.byte() % 4) : n; };
  TipcMsgAppendStr(msg, in.byte() % 4 != 0 ? "test_project" : in.str().c_str());
  TipcMsgAppendStr(msg, in.byte() % 4 != 0 ? "/g" : in.str().c_str());
  const size_t n = in.byte() % 4;
  std::vector<std::string> names;
  for (size_t i = 0; i < len(n); ++i) names.push_back(in.byte() % 2 ? "/fx" : name_from(in));
  append_names(msg, names);
  for (int c = 0; c < 4; ++c) {
    std::vector<T_INT2> v;
    for (size_t i = 0; i < len(n); ++i) v.push_back(static_cast<T_INT2>(static_cast<int8_t>(in.byte()) % 4));
    T_INT2 no2 = 0;
    TipcMsgAppendInt2Array(msg, v.empty() ? &no2 : v.data(), static_cast<T_INT4>(v.size()));
  }
}

// The name fields before watch_status of a relayed set-watch request, or -1 for other types.
int relay_names(T_INT4 type) {
  switch (type) {
    case T_MT_MON_CLIENT_NAMES_SET_WATCH:
    case T_MT_MON_SUBJECT_NAMES_SET_WATCH:
      return 0;
    case T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH:
    case T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH:
    case T_MT_MON_CLIENT_TIME_SET_WATCH:
    case T_MT_MON_CLIENT_BUFFER_SET_WATCH:
      return 1;
    case T_MT_MON_CLIENT_MSG_RECV_SET_WATCH:
    case T_MT_MON_CLIENT_MSG_SEND_SET_WATCH:
      return 2;
    default:
      return -1;
  }
}

// A relayed set-watch request in its own form: its names ("@" or a name now and then) and the
// flag, on or off.
void append_set_watch(T_IPC_MSG msg, int names, Input &in) {
  for (int i = 0; i < names; ++i) TipcMsgAppendStr(msg, in.byte() % 2 ? "@" : name_from(in).c_str());
  TipcMsgAppendInt4(msg, in.byte() % 3 == 0 ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  TutPerrorSetEnable(T_FALSE);
  srvInitGlobals();
  srvInitCreateNewOptions();
  TsrvInitMt();
  TutOptionSetBool(TsrvVerboseOpt, T_FALSE);
  TutOptionSetStr(TutOptionLookup("unique_subject"), "/self");
  // A relayed stop must not end the fuzzer.
  TutOptionSetBool(TutOptionLookup("enable_stop_msgs"), T_FALSE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  srvfuzz::FuzzLink link("/peer");
  T_IPC_CONN conn = link.conn;
  T_SRV_SERVER server = srvfuzz::direct_server(conn);
  // A subject this server publishes guaranteed messages to, so that receivers lists and reports
  // find their records.
  T_SRV_PROJECT project = TsrvProjectLookup("test_project");
  if (project == nullptr) project = TsrvProjectCreate("test_project");
  if (project != nullptr) {
    T_SRV_SUBJECT subject = TsrvSubjectLookup(project, "/g");
    if (subject == nullptr) subject = TsrvSubjectCreate(project, "/g");
    if (subject != nullptr && subject->gmd_recv_table == nullptr) srvCbClientGmdInit(nullptr, nullptr, subject);
  }
  static const T_INT4 kTypes[] = {T_MT_SRV_SERVER_CREATE,
                                  T_MT_SRV_CONN_CREATE,
                                  T_MT_SRV_CONN_DESTROY,
                                  T_MT_SRV_GMD_ACK,
                                  T_MT_INFO,
                                  T_MT_SRV_END_OF_INIT,
                                  T_MT_SRV_SERVER_PRIME,
                                  T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE,
                                  T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL,
                                  T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67,
                                  T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT,
                                  T_MT_SERVER_STOP_CALL,
                                  T_MT_SRV_GMD_INIT,
                                  T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE,
                                  T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE,
                                  T_MT_SRV_GMD_INIT_RESULT,
                                  T_MT_SRV_GMD_INIT_ADD_RESULT,
                                  T_MT_SRV_GMD_INIT_DELETE_RESULT,
                                  T_MT_SRV_GMD_CLIENT_STATUS,
                                  T_MT_SRV_GMD_DELETE_INIT,
                                  T_MT_GMD_ACK,
                                  T_MT_MON_CLIENT_NAMES_SET_WATCH,
                                  T_MT_MON_SUBJECT_NAMES_SET_WATCH,
                                  T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH,
                                  T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH,
                                  T_MT_MON_CLIENT_TIME_SET_WATCH,
                                  T_MT_MON_CLIENT_BUFFER_SET_WATCH,
                                  T_MT_MON_CLIENT_MSG_RECV_SET_WATCH,
                                  T_MT_MON_CLIENT_MSG_SEND_SET_WATCH,
                                  T_MT_MON_CLIENT_NAMES_STATUS,
                                  T_MT_MON_SUBJECT_NAMES_STATUS,
                                  T_MT_MON_SUBJECT_SUBSCRIBE_STATUS,
                                  T_MT_MON_CLIENT_SUBSCRIBE_STATUS,
                                  T_MT_MON_CLIENT_NAMES_POLL_CALL,
                                  T_MT_MON_SUBJECT_NAMES_POLL_CALL,
                                  T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL,
                                  T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL,
                                  T_MT_MON_CLIENT_NAMES_POLL_RESULT,
                                  T_MT_MON_SUBJECT_NAMES_POLL_RESULT,
                                  T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT,
                                  T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT};
  constexpr size_t kNumTypes = sizeof(kTypes) / sizeof(kTypes[0]);
  while (server != nullptr && !in.done() && !server->destroy_flag) {
    const T_INT4 type = kTypes[in.byte() % kNumTypes];
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    msg->server_seq_num = in.value<T_INT4>();
    // An answer names the init it answers there: now and then the last number handed out.
    const uint8_t seq_kind = in.byte();
    if (seq_kind % 4 == 1) msg->seq_num = in.value<T_INT4>();
    if (seq_kind % 4 == 2) msg->seq_num = TsrvServerHsn;
    std::string sender = name_from(in), dest = name_from(in), app = in.str();
    if (!sender.empty()) {
      TipcMsgSetSender(msg, sender.c_str());
      TipcMsgSetSenderServer(msg, sender.c_str());
    }
    if (!dest.empty()) TipcMsgSetDest(msg, dest.c_str());
    // The monitoring relays mostly name the project that exists, with a scope list.
    if (seq_kind % 8 >= 4) app = "test_project";
    if (!app.empty()) msg->app = TutStrDup(app.c_str());
    if (seq_kind % 16 >= 8) {
      const char *patterns[] = {"/...", "/g", "/P*"};
      const size_t n = 1 + in.byte() % 3;
      auto scope = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * n, "string list"));
      for (size_t i = 0; i < n; ++i) scope[i] = TutStrDup(patterns[(i + seq_kind) % 3]);
      TipcMsgSetScopeList(msg, scope, static_cast<T_INT4>(n));
    }
    std::vector<std::string> list;
    for (size_t n = in.byte() % 4; n > 0; --n) list.push_back(name_from(in));
    srvfuzz::set_dest_servers(msg, list);
    // A few fields, then the next message; a description of a group mostly in its own form.
    const size_t wanted = in.byte() % 64;
    Input fields{in.data + in.pos, std::min<size_t>(in.size - in.pos, wanted)};
    if (type == T_MT_SRV_SERVER_PRIME && fields.byte() % 4 != 0)
      append_prime(msg, fields);
    else if (type == T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE && fields.byte() % 4 != 0)
      append_receivers(msg, fields);
    else if (relay_names(type) >= 0 && fields.byte() % 4 != 0)
      append_set_watch(msg, relay_names(type), fields);
    else
      append_fields(msg, fields);
    in.pos += fields.pos;
    server->busy = T_TRUE;
    TipcConnMsgProcess(conn, msg);
    server->busy = T_FALSE;
    TipcMsgDestroy(msg);
  }
  srvfuzz::leave_group();
  // What the input left of guaranteed delivery goes: receivers (those that wait for their
  // server included) and publishing state.
  while (TsrvGmdClientTable != nullptr && T_GPA_COUNT(TsrvGmdClientTable) > 0)
    TsrvGmdClientDestroy(static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, 0)), T_ERR_GMD_RECEIVER_EXIT);
  while (TsrvGmdSubjectPublishTable != nullptr && T_GPA_COUNT(TsrvGmdSubjectPublishTable) > 0)
    TsrvGmdPublishSubjectDestroy(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvGmdSubjectPublishTable, 0)));
  return 0;
}
