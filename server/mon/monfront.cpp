// The front end of the monitoring requests of a client connection: one table row per request
// type (its handler name, fields, operation, trace lines, whether it needs a trusted peer) and
// one handler that runs every row.
#include <array>
#include <deque>
#include <string>

#include "mon_internal.h"
#include "../srvmon_pending.h"

namespace {

using qs::srv::mon::Names;

// Bounds the S letters in a row's fields: parse refuses a request that would need a third name.
// Raising it also means passing more names to the trace lines in run_row.
constexpr int kMaxNames = 2;
using NameArgs = std::array<const char *, kMaxNames>;

using GetFn = T_BOOL (*)(T_SRV_CLIENT client, const NameArgs &names, T_BOOL *flag);
using SetFn = T_BOOL (*)(T_SRV_CLIENT client, const NameArgs &names, T_BOOL flag, T_IPC_MSG msg);
using PollFn = T_BOOL (*)(T_SRV_CLIENT client, const NameArgs &names, T_IPC_MSG msg);

// Decides which function pointers of a row are set: get and set for kSetWatch, poll for kPoll.
// run_row relies on this and does not test them for null.
enum class Op { kSetWatch, kPoll };

// One monitoring request.  `fields` holds one letter per field of its grammar: S a string,
// B a boolean (an int4 field).  The trace lines take the client's name, for a set-watch the
// word ("already"/"not", "started"/"stopped"), then the names in field order, or in the other
// order when `swap` is set.
struct Row {
  // The key row_of searches by; it returns the first match, so a type should stand in the table
  // once.
  T_INT4 type;
  // Text for traces and refusals only, never used to find a function. For the subject subscribe
  // requests it differs from the name of the C function, TsrvCbClMonSubjSubsSetWatch for instance.
  const char *name;
  // Its length is also the exact field count a request must have: "SSB" accepts three fields, no
  // more and no fewer.
  const char *fields;
  Op op;
  // Reads the present state, so that run_row can tell a real change from a repeated request.
  GetFn get;
  SetFn set;
  PollFn poll;
  const char *unchanged_line;  // set-watch: unchanged state; poll: the poll line
  // Null in poll rows, which have a single line.
  const char *changed_line;
  // Affects the trace only; the operation always gets the names in field order.
  bool swap;
  // When false the operation is handed a null message.
  bool takes_msg;
  // When set, trusted_for must agree before the request is changed, parsed or run.
  bool trusted;
};

// ---- adapters of the operations to the rows' one signature ----

T_BOOL get_project_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL *f) { return TsrvMonProjectNamesGetWatch(c, f); }
// The one set-watch whose operation takes no message, so the parameter is dropped here and its row
// has takes_msg false.
T_BOOL set_project_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL f, T_IPC_MSG) {
  return TsrvMonProjectNamesSetWatch(c, f);
}
T_BOOL get_client_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL *f) { return TsrvMonClientNamesGetWatch(c, f); }
T_BOOL set_client_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonClientNamesSetWatch(c, f, m);
}
T_BOOL get_server_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL *f) { return TsrvMonServerNamesGetWatch(c, f); }
T_BOOL set_server_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonServerNamesSetWatch(c, f, m);
}
T_BOOL get_subject_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL *f) { return TsrvMonSubjectNamesGetWatch(c, f); }
T_BOOL set_subject_names(T_SRV_CLIENT c, const NameArgs &, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonSubjectNamesSetWatch(c, f, m);
}
// From here on an adapter picks its names by index. n[0] is the first S field, and parse has
// filled it, since the row's fields begin with S. An adapter that reads n[1] needs a row with two
// S letters, or it passes on the empty default.
T_BOOL get_subject_subscribe(T_SRV_CLIENT c, const NameArgs &n, T_BOOL *f) {
  return TsrvMonSubjectSubscribeGetWatch(c, n[0], f);
}
T_BOOL set_subject_subscribe(T_SRV_CLIENT c, const NameArgs &n, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonSubjectSubscribeSetWatch(c, n[0], f, m);
}
T_BOOL get_client_subscribe(T_SRV_CLIENT c, const NameArgs &n, T_BOOL *f) {
  return TsrvMonClientSubscribeGetWatch(c, n[0], f);
}
T_BOOL set_client_subscribe(T_SRV_CLIENT c, const NameArgs &n, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonClientSubscribeSetWatch(c, n[0], f, m);
}
// The server connection watch takes its scope from the message rather than from a name field, so
// the names go unused.
T_BOOL get_server_conn(T_SRV_CLIENT c, const NameArgs &, T_BOOL *f) { return TsrvMonServerConnGetWatch(c, f); }
T_BOOL set_server_conn(T_SRV_CLIENT c, const NameArgs &, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonServerConnSetWatch(c, f, m);
}

T_BOOL get_client_time(T_SRV_CLIENT c, const NameArgs &n, T_BOOL *f) { return TsrvMonClientTimeGetWatch(c, n[0], f); }
T_BOOL set_client_time(T_SRV_CLIENT c, const NameArgs &n, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonClientTimeSetWatch(c, n[0], f, m);
}
T_BOOL get_client_buffer(T_SRV_CLIENT c, const NameArgs &n, T_BOOL *f) {
  return TsrvMonClientBufferGetWatch(c, n[0], f);
}
T_BOOL set_client_buffer(T_SRV_CLIENT c, const NameArgs &n, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonClientBufferSetWatch(c, n[0], f, m);
}
// Two names in field order: n[0] is the client and n[1] the message type, the reverse of the order
// in which the trace line mentions them.
T_BOOL get_client_msg_recv(T_SRV_CLIENT c, const NameArgs &n, T_BOOL *f) {
  return TsrvMonClientMsgRecvGetWatch(c, n[0], n[1], f);
}
T_BOOL set_client_msg_recv(T_SRV_CLIENT c, const NameArgs &n, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonClientMsgRecvSetWatch(c, n[0], n[1], f, m);
}
T_BOOL get_client_msg_send(T_SRV_CLIENT c, const NameArgs &n, T_BOOL *f) {
  return TsrvMonClientMsgSendGetWatch(c, n[0], n[1], f);
}
T_BOOL set_client_msg_send(T_SRV_CLIENT c, const NameArgs &n, T_BOOL f, T_IPC_MSG m) {
  return TsrvMonClientMsgSendSetWatch(c, n[0], n[1], f, m);
}

// Like its set-watch, this poll takes no message.
T_BOOL poll_project_names(T_SRV_CLIENT c, const NameArgs &, T_IPC_MSG) { return TsrvMonProjectNamesPoll(c); }
T_BOOL poll_client_names(T_SRV_CLIENT c, const NameArgs &, T_IPC_MSG m) { return TsrvMonClientNamesPoll(c, m); }
T_BOOL poll_server_names(T_SRV_CLIENT c, const NameArgs &, T_IPC_MSG m) { return TsrvMonServerNamesPoll(c, m); }
T_BOOL poll_subject_names(T_SRV_CLIENT c, const NameArgs &, T_IPC_MSG m) { return TsrvMonSubjectNamesPoll(c, m); }
T_BOOL poll_subject_subscribe(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonSubjectSubscribePoll(c, n[0], m);
}
T_BOOL poll_client_subscribe(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonClientSubscribePoll(c, n[0], m);
}
T_BOOL poll_client_general(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) { return TsrvMonClientGeneralPoll(c, n[0], m); }
T_BOOL poll_client_general_ex(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonClientGeneralPollEx(c, n[0], m);
}
T_BOOL poll_client_time(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) { return TsrvMonClientTimePoll(c, n[0], m); }
T_BOOL poll_client_buffer(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) { return TsrvMonClientBufferPoll(c, n[0], m); }
// Second name: the option. The row asks for a trusted peer, but that is checked in run_row, not
// here, so a direct call to an adapter would skip the check.
T_BOOL poll_client_option(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonClientOptionPoll(c, n[0], n[1], m);
}
T_BOOL poll_client_msg_type(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonClientMsgTypePoll(c, n[0], n[1], m);
}
T_BOOL poll_client_cb(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) { return TsrvMonClientCbPoll(c, n[0], m); }
T_BOOL poll_client_msg_traffic(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonClientMsgTrafficPoll(c, n[0], m);
}
T_BOOL poll_client_subject(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonClientSubjectPoll(c, n[0], n[1], m);
}
// No name field: TsrvMonServerConnPoll reads the scope out of the call message.
T_BOOL poll_server_conn(T_SRV_CLIENT c, const NameArgs &, T_IPC_MSG m) { return TsrvMonServerConnPoll(c, m); }
T_BOOL poll_server_general(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) { return TsrvMonServerGeneralPoll(c, n[0], m); }
T_BOOL poll_server_general_ex(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonServerGeneralPollEx(c, n[0], m);
}
T_BOOL poll_server_time(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) { return TsrvMonServerTimePoll(c, n[0], m); }
// The server polls for buffer, option, route and message traffic need a second name beside the
// server's, unlike the client polls for buffer and traffic, which take one.
T_BOOL poll_server_buffer(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonServerBufferPoll(c, n[0], n[1], m);
}
T_BOOL poll_server_option(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonServerOptionPoll(c, n[0], n[1], m);
}
T_BOOL poll_server_route(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonServerRoutePoll(c, n[0], n[1], m);
}
T_BOOL poll_server_msg_traffic(T_SRV_CLIENT c, const NameArgs &n, T_IPC_MSG m) {
  return TsrvMonServerMsgTrafficPoll(c, n[0], n[1], m);
}

// Makes a set-watch row and both its trace lines from one phrase. "server names" gives "Client
// <%s> is %s watching server names!" and "Client <%s> has %s watching server names.". The phrase
// is part of a format string, so it must hold one %s for each S in fields, and a literal percent
// sign would need doubling.
Row watch(T_INT4 type, const char *name, const char *fields, GetFn get, SetFn set, const char *what, bool swap = false,
          bool takes_msg = true, bool trusted = false) {
  // Both lines of a kind differ only in their verb and end: "is %s ...!" and "has %s ... .".
  static std::deque<std::string> texts;  // the lines live as long as the table
  // Appending to a deque leaves its existing elements where they are, so the c_str() pointers kept
  // in earlier rows stay valid. In a vector, growth could move the strings, and short texts stored
  // inside the string object would leave dangling pointers.
  texts.push_back(std::string("Client <%s> is %s watching ") + what + "!\n");
  const char *unchanged = texts.back().c_str();
  texts.push_back(std::string("Client <%s> has %s watching ") + what + ".\n");
  const char *changed = texts.back().c_str();
  return Row{type, name, fields, Op::kSetWatch, get, set, nullptr, unchanged, changed, swap, takes_msg, trusted};
}

// Makes a poll row: get, set and the second line are null, and swap is false, so the line must
// mention the names in field order. The line is a whole format string: one %s for the client, then
// one for each S in fields.
Row poll(T_INT4 type, const char *name, const char *fields, PollFn fn, const char *line, bool takes_msg = true,
         bool trusted = false) {
  return Row{type, name, fields, Op::kPoll, nullptr, nullptr, fn, line, nullptr, false, takes_msg, trusted};
}

// The table is built on the first call and is const afterwards, so references to its rows hold for
// the life of the program. Initialisation of a local static runs once, even when threads race for
// it.
const std::vector<Row> &rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> t;
    // One slot for each of the 11 set-watch and 23 poll rows. It only saves reallocation; a
    // further row would still fit.
    t.reserve(34);
    // The two trailing values are swap and takes_msg, both false here; trusted keeps its default
    // of false.
    t.push_back(watch(T_MT_MON_PROJECT_NAMES_SET_WATCH, "TsrvCbClientMonProjectNamesSetWatch", "B", get_project_names,
                      set_project_names, "app names", false, false));
    t.push_back(watch(T_MT_MON_CLIENT_NAMES_SET_WATCH, "TsrvCbClientMonClientNamesSetWatch", "B", get_client_names,
                      set_client_names, "client names"));
    t.push_back(watch(T_MT_MON_SERVER_NAMES_SET_WATCH, "TsrvCbClientMonServerNamesSetWatch", "B", get_server_names,
                      set_server_names, "server names"));
    t.push_back(watch(T_MT_MON_SUBJECT_NAMES_SET_WATCH, "TsrvCbClientMonSubjectNamesSetWatch", "B", get_subject_names,
                      set_subject_names, "dg names"));
    // Here the phrase brings a %s of its own, so the finished line takes client, word and subject
    // name, in line with the single S in "SB".
    t.push_back(watch(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, "TsrvCbClientMonSubjectSubscribeSetWatch", "SB",
                      get_subject_subscribe, set_subject_subscribe, "receivers for dg <%s>"));
    t.push_back(watch(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, "TsrvCbClientMonClientSubscribeSetWatch", "SB",
                      get_client_subscribe, set_client_subscribe, "receivers for client <%s>"));
    t.push_back(watch(T_MT_MON_CLIENT_TIME_SET_WATCH, "TsrvCbClientMonClientTimeSetWatch", "SB", get_client_time,
                      set_client_time,
                      "time for client <%s>"));
    t.push_back(watch(T_MT_MON_CLIENT_BUFFER_SET_WATCH, "TsrvCbClientMonClientBufferSetWatch", "SB", get_client_buffer,
                      set_client_buffer,
                      "buffer for client <%s>"));
    // The three trailing values are swap, takes_msg and trusted. For names "/c" and "T" in field
    // order, swap makes the trace read "type <T> for client </c>", while the operation still gets
    // "/c" first.
    t.push_back(watch(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, "TsrvCbClientMonClientMsgRecvSetWatch", "SSB",
                      get_client_msg_recv, set_client_msg_recv, "received messages for type <%s> for client <%s>", true, true, true));
    t.push_back(watch(T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, "TsrvCbClientMonClientMsgSendSetWatch", "SSB",
                      get_client_msg_send, set_client_msg_send, "sent messages for type <%s> for client <%s>", true, true, true));
    // Despite being limited by scope this row has only "B": the scope travels in the message, not
    // as a counted string field.
    t.push_back(watch(T_MT_MON_SERVER_CONN_SET_WATCH, "TsrvCbClientMonServerConnSetWatch", "B", get_server_conn,
                      set_server_conn, "server conn"));
    // From here on the rows are polls, and the trailing values shift meaning: the first is
    // takes_msg, the second trusted. There is no swap to give.
    t.push_back(poll(T_MT_MON_PROJECT_NAMES_POLL_CALL, "TsrvCbClientMonProjectNamesPollCall", "", poll_project_names,
                     "Client <%s> has polled for app names.\n", false));
    t.push_back(poll(T_MT_MON_CLIENT_NAMES_POLL_CALL, "TsrvCbClientMonClientNamesPollCall", "", poll_client_names,
                     "Client <%s> has polled for client names.\n"));
    t.push_back(poll(T_MT_MON_SERVER_NAMES_POLL_CALL, "TsrvCbClientMonServerNamesPollCall", "", poll_server_names,
                     "Client <%s> has polled for server names.\n"));
    t.push_back(poll(T_MT_MON_SUBJECT_NAMES_POLL_CALL, "TsrvCbClientMonSubjectNamesPollCall", "", poll_subject_names,
                     "Client <%s> has polled for dg names.\n"));
    t.push_back(poll(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, "TsrvCbClientMonSubjectSubscribePollCall", "S",
                     poll_subject_subscribe, "Client <%s> has polled for dg <%s> receivers.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, "TsrvCbClientMonClientSubscribePollCall", "S",
                     poll_client_subscribe, "Client <%s> has polled for client <%s> receivers.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_GENERAL_POLL_CALL, "TsrvCbClientMonClientGeneralPollCall", "S", poll_client_general,
                     "Client <%s> has polled client <%s> for general info.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL, "TsrvCbClientMonClientGeneralPollExCall", "S", poll_client_general_ex,
                     "Client <%s> has polled client <%s> for general info.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_TIME_POLL_CALL, "TsrvCbClientMonClientTimePollCall", "S", poll_client_time,
                     "Client <%s> has polled client <%s> for time info.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_BUFFER_POLL_CALL, "TsrvCbClientMonClientBufferPollCall", "S", poll_client_buffer,
                     "Client <%s> has polled client <%s> for buffer info.\n"));
    // To reach trusted, takes_msg has to be spelled out although true is its default. This row,
    // the server option poll and the two message watches are the ones that demand a trusted peer.
    t.push_back(poll(T_MT_MON_CLIENT_OPTION_POLL_CALL, "TsrvCbClientMonClientOptionPollCall", "SS", poll_client_option,
                     "Client <%s> has polled client <%s> for option <%s> info.\n", true, true));
    t.push_back(poll(T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL, "TsrvCbClientMonClientMsgTypePollCall", "SS", poll_client_msg_type,
                     "Client <%s> has polled client <%s> for msg type <%s> info.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_CB_POLL_CALL, "TsrvCbClientMonClientCbPollCall", "S", poll_client_cb,
                     "Client <%s> has polled client <%s> for cb info.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL, "TsrvCbClientMonClientMsgTrafficPollCall", "S", poll_client_msg_traffic,
                     "Client <%s> has polled client <%s> for msg traffic info.\n"));
    t.push_back(poll(T_MT_MON_CLIENT_SUBJECT_POLL_CALL, "TsrvCbClientMonClientSubjectPollCall", "SS", poll_client_subject,
                     "Client <%s> has polled client <%s> for dg <%s> info.\n"));
    t.push_back(poll(T_MT_MON_SERVER_GENERAL_POLL_CALL, "TsrvCbClientMonServerGeneralPollCall", "S", poll_server_general,
                     "Client <%s> has polled server <%s> for general info.\n"));
    t.push_back(poll(T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, "TsrvCbClientMonServerGeneralPollExCall", "S", poll_server_general_ex,
                     "Client <%s> has polled server <%s> for general extra info.\n"));
    t.push_back(poll(T_MT_MON_SERVER_TIME_POLL_CALL, "TsrvCbClientMonServerTimePollCall", "S", poll_server_time,
                     "Client <%s> has polled server <%s> for time info.\n"));
    t.push_back(poll(T_MT_MON_SERVER_BUFFER_POLL_CALL, "TsrvCbClientMonServerBufferPollCall", "SS", poll_server_buffer,
                     "Client <%s> has polled server <%s> for buffer <%s> info.\n"));
    t.push_back(poll(T_MT_MON_SERVER_OPTION_POLL_CALL, "TsrvCbClientMonServerOptionPollCall", "SS", poll_server_option,
                     "Client <%s> has polled server <%s> for option <%s> info.\n", true, true));
    // The only poll about servers in this last group without a name: it asks for links between
    // servers, not for one server.
    t.push_back(poll(T_MT_MON_SERVER_CONN_POLL_CALL, "TsrvCbClientMonServerConnPollCall", "", poll_server_conn,
                     "Client <%s> has polled for server conn.\n"));
    t.push_back(poll(T_MT_MON_SERVER_ROUTE_POLL_CALL, "TsrvCbClientMonServerRoutePollCall", "SS", poll_server_route,
                     "Client <%s> has polled server <%s> for route <%s> info.\n"));
    t.push_back(poll(T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, "TsrvCbClientMonServerMsgTrafficPollCall", "SS", poll_server_msg_traffic,
                     "Client <%s> has polled server <%s> for msg_traffic <%s> info.\n"));
    return t;
  }();
  return table;
}

// A plain scan, done anew for each request; with 34 rows the cost is slight. The returned
// reference points into the static table, so callers may keep it.
const Row &row_of(T_INT4 type) {
  for (const Row &r : rows())
    if (r.type == type) return r;
  return rows().front();  // every entry point names a type of the table
}

// What the client may not choose about its request: the project is its own, and the request
// starts its way through the server group here, with no sequence number or servers of its own.
void normalise(T_SRV_CLIENT client, T_IPC_MSG msg) {
  // A client without an app passes a null name here. The message is altered in place, so the
  // operation sees the altered one too.
  qs::ipc::msg_set_app(msg, client->app != nullptr ? client->app->name : nullptr);
  qs::ipc::msg_clear_server_route(msg);
}

// Reads exactly the row's fields; false when the count or a type differs.
bool parse(const Row &row, T_IPC_MSG msg, NameArgs *names, T_INT4 *flag) {
  // The guard spans the whole parse, failures included, as a malformed request is an expected
  // outcome that run_row reports itself.
  T_INT4 count = 0;
  qs::ErrStateGuard keep;
  // The count must match exactly before any field is read, so a surplus field is refused just as a
  // missing one is. For an empty fields string the count must be 0.
  if (!TipcMsgGetNumFields(msg, &count) || count != static_cast<T_INT4>(std::char_traits<char>::length(row.fields)))
    return false;
  // Reading starts at the first field wherever the message's position stood before. With no fields
  // there is nothing to point at, so the step is skipped.
  if (count > 0 && !TipcMsgSetCurrent(msg, 0)) return false;
  int n = 0;
  for (const char *k = row.fields; *k != '\0'; ++k) {
    // Walks letters and fields in step. For "SSB" the first string goes to names[0], the second to
    // names[1], and the int4 to flag. The pointers are stored as received, not duplicated, so
    // names must not be used beyond the message's life. After a failure names may be partly
    // filled, and the caller must not use them.
    if (*k == 'S') {
      T_STR s = nullptr;
      if (!TipcMsgNextStr(msg, &s) || s == nullptr || n >= kMaxNames) return false;
      (*names)[static_cast<size_t>(n++)] = s;
    } else if (!TipcMsgNextInt4(msg, flag)) {
      return false;
    }
  }
  return true;
}

// The course of each request: trust, normalise, parse, then either the poll or a get, a comparison
// and a set. The order matters: an untrusted request is turned away before its message is altered
// or read, and no operation sees a message that has not been normalised and parsed.
void run_row(const Row &row, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = qs::srv::mon::msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  // trusted_for has already logged and answered the refusal, so nothing more is said here.
  if (row.trusted && !qs::srv::mon::trusted_for(client, row.name, msg)) return;
  normalise(client, msg);
  // Names the row does not have stay empty strings, never null, so they can be passed to a %s and
  // to the adapters.
  NameArgs names{"", ""};
  T_INT4 flag = 0;
  // The report names the request by its row, since one function serves them all.
  if (!parse(row, msg, &names, &flag)) {
    qs::srv::report_request(client, (std::string(row.name) + ": could not parse message.\n").c_str(), msg);
    return;
  }
  // For the trace only: the adapters below still receive names, in field order.
  const char *first = row.swap ? names[1] : names[0];
  const char *second = row.swap ? names[0] : names[1];
  T_IPC_MSG op_msg = row.takes_msg ? msg : nullptr;
  // The result of a poll is not looked at, so the line is traced even when the poll fails; it
  // records that the client asked. A line with fewer %s than arguments is fine, as printf-style
  // formatting ignores the surplus.
  if (row.op == Op::kPoll) {
    {
      qs::ErrStateGuard keep;
      row.poll(client, names, op_msg);
    }
    TsrvVerbose(row.unchanged_line, qs::srv::peer_text(client->name).c_str(), first, second);
    return;
  }
  // Starts as not watching, because the result of get is ignored: should get fail without writing
  // a value, the request is treated as if no watch were on.
  T_BOOL current = T_FALSE;
  {
    qs::ErrStateGuard keep;
    row.get(client, names, &current);
  }
  // Asking for what already holds does nothing but trace: flag 1 with the watch on gives
  // "already", flag 0 with it off gives "not". The int4 is compared before it is cast, so a 2
  // equals neither state and goes on to the set.
  if (flag == current) {
    TsrvVerbose(row.unchanged_line, qs::srv::peer_text(client->name).c_str(), flag ? "already" : "not", first, second);
    return;
  }
  // A flag other than 0 or 1 is refused by the operation and changes nothing: no line then.
  T_BOOL done = T_FALSE;
  {
    qs::ErrStateGuard keep;
    done = row.set(client, names, static_cast<T_BOOL>(flag), op_msg);
  }
  // A refused or failed set leaves no line here, so "started" and "stopped" appear only for
  // changes that took place.
  if (done)
    TsrvVerbose(row.changed_line, qs::srv::peer_text(client->name).c_str(), flag ? "started" : "stopped", first,
                second);
}

// The callbacks have no argument free to say which request they serve, so the type is fixed at
// compile time and each type gets a function of its own. A type without a row would silently run
// the first row, so the row must exist.
template <T_INT4 Type>
void entry(T_CB_DATA data, T_PTR client) {
  run_row(row_of(Type), data, client);
}

}  // namespace

namespace qs::srv::mon {

// Returns true without side effects for a trusted client. Otherwise the refusal is complete on
// return: a warning in the log, a reply to the client, and false, on which the caller must stop.
bool trusted_for(T_SRV_CLIENT client, const char *request, T_IPC_MSG msg) {
  if (qs::srv::client_trusted(client)) return true;
  // Only the log line is held back on repeats; the reply below is sent for each refused request.
  if (qs::srv::warn_once(client, request))
    TutWarning("%s: client <%s> is not a trusted peer: request refused.\n", request,
               qs::srv::peer_text(client->name).c_str());
  // Covers the lookups and the send below, so that trouble in answering does not add to the
  // refusal itself.
  qs::ErrStateGuard keep;
  T_STR type_name = nullptr;
  T_INT4 type = 0;
  // Without a readable type there is nothing to name in a reply, so the request is refused
  // silently.
  if (msg == nullptr || !TipcMsgGetTypeNum(msg, &type)) return false;
  // A type number that is not registered leaves type_name null, and the reply then says "unknown".
  if (T_IPC_MT mt = TipcMtLookupByNum(type)) TipcMtGetName(mt, &type_name);
  // Held in a local so that the text outlives the building of the message, which takes a pointer
  // to its characters.
  const std::string refused = std::string("refused as untrusted: ") + qs::srv::kUntrustedPeer;
  // The reply is a standard warning message of two strings: the name of the refused type, then the
  // reason.
  send_status(client, T_MT_WARNING, "_client", [&](T_IPC_MSG m) {
    TipcMsgAppendStr(m, type_name != nullptr ? type_name : const_cast<T_STR>("unknown"));
    TipcMsgAppendStr(m, const_cast<T_STR>(refused.c_str()));
  });
  return false;
}

}  // namespace qs::srv::mon

namespace qs::srv {

// Pairs each request type with its C callback, for the caller to register. A new request needs
// four things that agree on its type: an adapter, a row in rows(), an entry in funcs and a
// QS_MON_ENTRY line. A row without an entry in funcs, or an entry without a row, is left out of
// the result with no message.
std::vector<MonHandler> mon_client_handlers() {
  std::vector<MonHandler> out;
  // Kept apart from Row because the rows know no callback; the type is what joins the two lists,
  // so the order of the entries here has no effect.
  static const struct {
    T_INT4 type;
    T_CB_FUNC func;
  } funcs[] = {
      {T_MT_MON_PROJECT_NAMES_SET_WATCH, TsrvCbClientMonProjectNamesSetWatch},
      {T_MT_MON_CLIENT_NAMES_SET_WATCH, TsrvCbClientMonClientNamesSetWatch},
      {T_MT_MON_SERVER_NAMES_SET_WATCH, TsrvCbClientMonServerNamesSetWatch},
      {T_MT_MON_SUBJECT_NAMES_SET_WATCH, TsrvCbClientMonSubjectNamesSetWatch},
      {T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, TsrvCbClMonSubjSubsSetWatch},
      {T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, TsrvCbClientMonClientSubscribeSetWatch},
      {T_MT_MON_CLIENT_TIME_SET_WATCH, TsrvCbClientMonClientTimeSetWatch},
      {T_MT_MON_CLIENT_BUFFER_SET_WATCH, TsrvCbClientMonClientBufferSetWatch},
      {T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, TsrvCbClientMonClientMsgRecvSetWatch},
      {T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, TsrvCbClientMonClientMsgSendSetWatch},
      {T_MT_MON_SERVER_CONN_SET_WATCH, TsrvCbClientMonServerConnSetWatch},
      {T_MT_MON_PROJECT_NAMES_POLL_CALL, TsrvCbClientMonProjectNamesPollCall},
      {T_MT_MON_CLIENT_NAMES_POLL_CALL, TsrvCbClientMonClientNamesPollCall},
      {T_MT_MON_SERVER_NAMES_POLL_CALL, TsrvCbClientMonServerNamesPollCall},
      {T_MT_MON_SUBJECT_NAMES_POLL_CALL, TsrvCbClientMonSubjectNamesPollCall},
      {T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, TsrvCbClMonSubjSubsPollCall},
      {T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, TsrvCbClientMonClientSubscribePollCall},
      {T_MT_MON_CLIENT_GENERAL_POLL_CALL, TsrvCbClientMonClientGeneralPollCall},
      {T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL, TsrvCbClientMonClientGeneralPollExCall},
      {T_MT_MON_CLIENT_TIME_POLL_CALL, TsrvCbClientMonClientTimePollCall},
      {T_MT_MON_CLIENT_BUFFER_POLL_CALL, TsrvCbClientMonClientBufferPollCall},
      {T_MT_MON_CLIENT_OPTION_POLL_CALL, TsrvCbClientMonClientOptionPollCall},
      {T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL, TsrvCbClientMonClientMsgTypePollCall},
      {T_MT_MON_CLIENT_CB_POLL_CALL, TsrvCbClientMonClientCbPollCall},
      {T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL, TsrvCbClientMonClientMsgTrafficPollCall},
      {T_MT_MON_CLIENT_SUBJECT_POLL_CALL, TsrvCbClientMonClientSubjectPollCall},
      {T_MT_MON_SERVER_GENERAL_POLL_CALL, TsrvCbClientMonServerGeneralPollCall},
      {T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, TsrvCbClientMonServerGeneralPollExCall},
      {T_MT_MON_SERVER_TIME_POLL_CALL, TsrvCbClientMonServerTimePollCall},
      {T_MT_MON_SERVER_BUFFER_POLL_CALL, TsrvCbClientMonServerBufferPollCall},
      {T_MT_MON_SERVER_OPTION_POLL_CALL, TsrvCbClientMonServerOptionPollCall},
      {T_MT_MON_SERVER_CONN_POLL_CALL, TsrvCbClientMonServerConnPollCall},
      {T_MT_MON_SERVER_ROUTE_POLL_CALL, TsrvCbClientMonServerRoutePollCall},
      {T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, TsrvCbClientMonServerMsgTrafficPollCall},
  };
  // Registered in the order of the table of requests.
  for (const Row &r : rows())
    for (const auto &f : funcs)
      if (f.type == r.type) out.push_back({r.type, f.func});
  // All 34 rows find their one entry, so the list has 34 handlers.
  return out;
}

}  // namespace qs::srv

// Defines one callback with the three-argument signature, dropping the connection and handing the
// rest to entry. The type serves as a template argument, so it must be a constant expression.
#define QS_MON_ENTRY(func, type) \
  void func(T_PTR /*conn*/, T_CB_DATA data, T_PTR client) { entry<type>(data, client); }

extern "C" {

// One definition for each type in funcs. The type given here alone decides which row runs,
// whatever the function is called, so it must be the type the function is paired with in funcs;
// otherwise a request would be parsed and run by the rules of another. The lines end without a
// semicolon because the macro expands to a complete function body.
QS_MON_ENTRY(TsrvCbClientMonProjectNamesSetWatch, T_MT_MON_PROJECT_NAMES_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonClientNamesSetWatch, T_MT_MON_CLIENT_NAMES_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonServerNamesSetWatch, T_MT_MON_SERVER_NAMES_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonSubjectNamesSetWatch, T_MT_MON_SUBJECT_NAMES_SET_WATCH)
QS_MON_ENTRY(TsrvCbClMonSubjSubsSetWatch, T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonClientSubscribeSetWatch, T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonClientTimeSetWatch, T_MT_MON_CLIENT_TIME_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonClientBufferSetWatch, T_MT_MON_CLIENT_BUFFER_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonClientMsgRecvSetWatch, T_MT_MON_CLIENT_MSG_RECV_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonClientMsgSendSetWatch, T_MT_MON_CLIENT_MSG_SEND_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonServerConnSetWatch, T_MT_MON_SERVER_CONN_SET_WATCH)
QS_MON_ENTRY(TsrvCbClientMonProjectNamesPollCall, T_MT_MON_PROJECT_NAMES_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientNamesPollCall, T_MT_MON_CLIENT_NAMES_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerNamesPollCall, T_MT_MON_SERVER_NAMES_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonSubjectNamesPollCall, T_MT_MON_SUBJECT_NAMES_POLL_CALL)
QS_MON_ENTRY(TsrvCbClMonSubjSubsPollCall, T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientSubscribePollCall, T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientGeneralPollCall, T_MT_MON_CLIENT_GENERAL_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientGeneralPollExCall, T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientTimePollCall, T_MT_MON_CLIENT_TIME_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientBufferPollCall, T_MT_MON_CLIENT_BUFFER_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientOptionPollCall, T_MT_MON_CLIENT_OPTION_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientMsgTypePollCall, T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientCbPollCall, T_MT_MON_CLIENT_CB_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientMsgTrafficPollCall, T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonClientSubjectPollCall, T_MT_MON_CLIENT_SUBJECT_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerGeneralPollCall, T_MT_MON_SERVER_GENERAL_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerGeneralPollExCall, T_MT_MON_SERVER_GENERAL_POLL_EX_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerTimePollCall, T_MT_MON_SERVER_TIME_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerBufferPollCall, T_MT_MON_SERVER_BUFFER_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerOptionPollCall, T_MT_MON_SERVER_OPTION_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerConnPollCall, T_MT_MON_SERVER_CONN_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerRoutePollCall, T_MT_MON_SERVER_ROUTE_POLL_CALL)
QS_MON_ENTRY(TsrvCbClientMonServerMsgTrafficPollCall, T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL)

}  // extern "C"
