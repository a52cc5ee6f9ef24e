// The monitoring support every client carries: the identity string, the counting of traffic on
// the server connection, the destinations of watch statuses, the answers to the four client
// set-watch requests, and the installation and removal of it all as the server connection
// comes and goes.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "mon_internal.h"
#include "../crypt/crypt_internal.h"
#include "../srv_internal.h"

namespace {

T_STR &ident_slot() {
  static T_STR ident = nullptr;
  return ident;
}

constexpr T_INT4 kDestTag = static_cast<T_INT4>(0xCAFEBABE);
constexpr T_INT4 kDeadTag = static_cast<T_INT4>(0xFFFFFFFF);

// ---- traffic ----

struct NoCaseHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    size_t h = 1469598103934665603ull;
    for (char c : s) {
      h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
      h *= 1099511628211ull;
    }
    return h;
  }
};
struct NoCaseEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  }
};

struct Traffic {
  std::unordered_map<T_INT4, T_IPC_MSG_TRAFFIC_STRUCT> by_type;
  std::unordered_map<std::string, T_IPC_MSG_TRAFFIC_STRUCT, NoCaseHash, NoCaseEq> by_subject;
  // The records of the last message counted: a run of messages of one type to one subject is
  // counted without hashing (records are never removed, so the pointers stay valid).
  T_IPC_MSG_TRAFFIC last_type_rec = nullptr;
  T_INT4 last_type = 0;
  T_IPC_MSG_TRAFFIC last_subject_rec = nullptr;
  std::string last_subject;  // as the message spelt it
};

// ---- watch destinations and the callbacks made for watches ----

struct Dest {
  T_INT4 tag;
  std::string client;
  std::string server;
  T_INT4 refs;
};

struct State {
  bool inited = false;
  Traffic traffic;
  std::map<std::string, Dest *> dests;  // by watcher name, compared with case
  std::vector<T_CB> non_srv_cbs;        // time-change callbacks of time watches
  std::vector<T_CB> srv_cbs;            // callbacks on the server connection
  std::unordered_map<T_CB, T_INT4> uses;  // the start requests a watch callback serves
};

State &state() {
  static State *s = new State;  // lives until the process ends
  return *s;
}

void add_traffic(T_IPC_CONN conn, T_INT4 type, const char *subject, bool sent, T_INT4 bytes) {
  if (subject == nullptr) subject = "_null";
  qs::ipc::MsgLock lock;
  Traffic &t = state().traffic;
  if (t.last_type_rec == nullptr || t.last_type != type) {
    auto ti = t.by_type.find(type);
    if (ti == t.by_type.end()) ti = t.by_type.emplace(type, T_IPC_MSG_TRAFFIC_STRUCT{type, 0, 0, 0, 0}).first;
    t.last_type = type;
    t.last_type_rec = &ti->second;
  }
  if (t.last_subject_rec == nullptr || std::strcmp(t.last_subject.c_str(), subject) != 0) {
    std::string_view name(subject);
    auto si = t.by_subject.find(name);
    if (si == t.by_subject.end()) si = t.by_subject.emplace(std::string(name), T_IPC_MSG_TRAFFIC_STRUCT{}).first;
    t.last_subject = name;
    t.last_subject_rec = &si->second;
  }
  if (conn->msg_traffic == nullptr)
    conn->msg_traffic = static_cast<T_IPC_MSG_TRAFFIC>(T_CALLOC(sizeof(T_IPC_MSG_TRAFFIC_STRUCT), "connection traffic"));
  // The three records, one after the other (every message passes here).  Counts wrap as 32-bit
  // integers.
  const auto add = [](T_INT4 &count, uint32_t n) { count = static_cast<T_INT4>(static_cast<uint32_t>(count) + n); };
  const auto n = static_cast<uint32_t>(bytes);
  const auto count = [&](T_IPC_MSG_TRAFFIC_STRUCT &r) {
    if (sent) {
      add(r.total_msg_send, 1u);
      add(r.total_byte_send, n);
    } else {
      add(r.total_msg_recv, 1u);
      add(r.total_byte_recv, n);
    }
  };
  count(*conn->msg_traffic);
  count(*t.last_type_rec);
  count(*t.last_subject_rec);
}

Dest *dest_lookup_create(const char *client, const char *server) {
  qs::ProcessLock lock;
  State &st = state();
  auto it = st.dests.find(client);
  if (it != st.dests.end()) {
    Dest *d = it->second;
    if (strcasecmp(d->server.c_str(), server) != 0) {
      TutWarning("QSclient %s appears to have moved from QSserver %s\nto QSserver %s!\n", client, d->server.c_str(),
                 server);
      d->server = server;
    }
    return d;
  }
  auto *d = new Dest{kDestTag, client, server, 0};
  st.dests.emplace(client, d);
  return d;
}

void dest_release(Dest *d) {
  if (d == nullptr) return;
  qs::ProcessLock lock;
  if (--d->refs >= 1) return;
  state().dests.erase(d->client);
  d->tag = kDeadTag;
  delete d;
}

// Appends or removes a watch callback from its list; with threads under the process mutex.
void list_add(std::vector<T_CB> &list, T_CB cb) {
  qs::ipc::MsgLock lock;
  list.push_back(cb);
}
void list_remove(std::vector<T_CB> &list, T_CB cb) {
  qs::ipc::MsgLock lock;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == cb) {
      list.erase(it);
      break;
    }
  state().uses.erase(cb);
}

T_STR str_or_empty(T_STR s) { return s != nullptr ? s : const_cast<T_STR>(""); }

T_STR unique_subject() { return str_or_empty(TipcSubjectGetUnique()); }

// A copy of a watched message for a status: as it travels when its type is sealed (its header
// alone when it cannot be sealed), else the message itself with one more reference.
T_IPC_MSG status_copy(T_IPC_MSG msg) {
  T_IPC_MSG sealed = nullptr;
  bool ok = false;
  {
    qs::ErrStateGuard keep;
    ok = qs::ipc::crypt::msg_seal_for_send(msg, &sealed);
  }
  if (ok && sealed != nullptr) return sealed;
  if (ok) {
    TipcMsgIncrRefCount(msg);
    return msg;
  }
  T_IPC_MSG header = TipcMsgClone(msg);
  if (header != nullptr) TipcMsgSetNumFields(header, 0);
  return header;
}

bool skipped_type(T_IPC_MSG msg) {
  T_INT4 t = msg->type;
  return t == T_MT_MON_CLIENT_BUFFER_STATUS || t == T_MT_MON_CLIENT_MSG_RECV_STATUS || t == T_MT_MON_CLIENT_MSG_SEND_STATUS;
}

void append_id(T_IPC_MSG msg, uint64_t id) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(id >> (8 * (7 - i)));
  TipcMsgAppendBinary(msg, bytes, 8);
}

// ---- status senders ----

void send_time_status(Dest *d) {
  T_IPC_MSG msg = qs::ipc::mon::new_msg(T_MT_MON_CLIENT_TIME_STATUS);
  if (msg == nullptr) return;
  TipcMsgAppendStr(msg, unique_subject());
  qs::ipc::mon::append_time_fields(msg);
  qs::ipc::mon::send_to_monitor(msg, d->client.c_str(), d->server.c_str());
}

void send_buffer_status(T_IPC_CONN conn, Dest *d) {
  T_IPC_MSG msg = qs::ipc::mon::new_msg(T_MT_MON_CLIENT_BUFFER_STATUS);
  if (msg == nullptr) return;
  TipcMsgAppendStr(msg, unique_subject());
  qs::ipc::mon::append_buffer_fields(msg, conn);
  qs::ipc::mon::send_to_monitor(msg, d->client.c_str(), d->server.c_str());
}

// A status about a watched message: client_name and the message (see status_copy); nullptr
// when it cannot be made.
T_IPC_MSG content_status(T_INT4 type, T_IPC_MSG watched) {
  T_IPC_MSG msg = qs::ipc::mon::new_msg(type);
  T_IPC_MSG copy = status_copy(watched);
  if (msg == nullptr || copy == nullptr) {
    if (msg != nullptr) TipcMsgDestroy(msg);
    if (copy != nullptr) TipcMsgDestroy(copy);
    return nullptr;
  }
  TipcMsgAppendStr(msg, unique_subject());
  TipcMsgAppendMsg(msg, copy);
  TipcMsgDestroy(copy);
  return msg;
}

void send_recv_status(T_IPC_CONN conn, Dest *d, T_IPC_MSG queued, T_BOOL insert, T_INT4 pos, uint64_t id) {
  T_IPC_MSG msg = content_status(T_MT_MON_CLIENT_MSG_RECV_STATUS, queued);
  if (msg == nullptr) return;
  TipcMsgAppendInt4(msg, insert);
  TipcMsgAppendInt4(msg, pos);
  append_id(msg, id);
  std::vector<unsigned char> ids;
  ids.reserve(static_cast<size_t>(conn->num_queued) * 8);
  for (T_PQ_NODE n = conn->msg_queue.front; n != nullptr; n = n->next) {
    uint64_t v = qs::ipc::queue_entry_id(n);
    for (int i = 0; i < 8; ++i) ids.push_back(static_cast<unsigned char>(v >> (8 * (7 - i))));
  }
  static unsigned char none[1];
  TipcMsgAppendBinary(msg, ids.empty() ? none : ids.data(), static_cast<T_INT4>(ids.size()));
  qs::ipc::mon::send_to_monitor(msg, d->client.c_str(), d->server.c_str());
}

void send_send_status(Dest *d, T_IPC_MSG sent) {
  T_IPC_MSG msg = content_status(T_MT_MON_CLIENT_MSG_SEND_STATUS, sent);
  if (msg != nullptr) qs::ipc::mon::send_to_monitor(msg, d->client.c_str(), d->server.c_str());
}

}  // namespace

extern "C" {

// Callbacks registered by address: the plain names are registered, the names ending in 2 work.
void ipcCbMonTimeChange(T_PTR /*object*/, T_CB_DATA /*data*/, T_PTR arg) { send_time_status(static_cast<Dest *>(arg)); }

void ipcCbMonBufferChange(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_QUEUE_CB_DATA>(data);
  if (d == nullptr || d->msg == nullptr || skipped_type(d->msg)) return;
  send_buffer_status(static_cast<T_IPC_CONN>(conn), static_cast<Dest *>(arg));
}

void ipcCbMonSrvQueue(T_PTR conn_ptr, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_QUEUE_CB_DATA>(data);
  auto conn = static_cast<T_IPC_CONN>(conn_ptr);
  if (d == nullptr || d->msg == nullptr || skipped_type(d->msg)) return;
  const uint64_t id = conn->queue_event_id;
  {
    // A per-type callback gives way to the same watcher's all-types one.
    qs::ErrStateGuard keep;
    T_CB all = TipcConnQueueCbLookup(conn, nullptr, ipcCbMonSrvQueue, arg);
    if (all != nullptr && all != d->cb) return;
  }
  send_recv_status(conn, static_cast<Dest *>(arg), d->msg, d->insert_flag, d->position, id);
}

void ipcCbMonSrvSend(T_PTR conn_ptr, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  auto conn = static_cast<T_IPC_CONN>(conn_ptr);
  if (d == nullptr || d->msg == nullptr || skipped_type(d->msg)) return;
  {
    qs::ErrStateGuard keep;
    T_CB all = TipcConnWriteCbLookup(conn, nullptr, ipcCbMonSrvSend, arg);
    if (all != nullptr && all != d->cb) return;
  }
  send_send_status(static_cast<Dest *>(arg), d->msg);
}

void ipcCbMonClientMsgTrafficEncode(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  // The packet goes on unchanged, so frames stay plain.
  auto *d = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  if (d == nullptr) return;
  T_IPC_MSG msg = d->msg;
  add_traffic(static_cast<T_IPC_CONN>(conn), msg != nullptr ? msg->type : 0, msg != nullptr ? msg->dest : nullptr,
              true, d->packet_size);
}

void ipcCbMonClientMsgTrafficRead(T_PTR conn, T_CB_DATA data, T_PTR /*arg*/) {
  auto *d = reinterpret_cast<T_IPC_CONN_READ_CB_DATA>(data);
  if (d == nullptr || d->msg == nullptr) return;
  add_traffic(static_cast<T_IPC_CONN>(conn), d->msg->type, d->msg->dest, false, d->packet_size);
}

}  // extern "C"

namespace {

// ---- the four set-watch requests ----

enum class Kind { kTime, kBuffer, kRecv, kSend };

struct WatchRow {
  Kind kind;
  const char *handler;
};

constexpr WatchRow kTimeRow{Kind::kTime, "ipcCbMonProcessClientTimeSetWatch"};
constexpr WatchRow kBufferRow{Kind::kBuffer, "ipcCbMonProcessClientBufferSetWatch"};
constexpr WatchRow kRecvRow{Kind::kRecv, "ipcCbMonProcessClientMsgRecvSetWatch"};
constexpr WatchRow kSendRow{Kind::kSend, "ipcCbMonProcessClientMsgSendSetWatch"};

bool named_type(Kind k) { return k == Kind::kRecv || k == Kind::kSend; }

T_CB answer_create(Kind k, T_IPC_CONN conn, T_IPC_MT mt, Dest *d) {
  switch (k) {
    case Kind::kTime: return TutTimeChangeCbCreate(ipcCbMonTimeChange, d);
    case Kind::kBuffer: return TipcConnQueueCbCreate(conn, nullptr, ipcCbMonBufferChange, d);
    case Kind::kRecv: return TipcConnQueueCbCreate(conn, mt, ipcCbMonSrvQueue, d);
    case Kind::kSend: return TipcConnWriteCbCreate(conn, mt, ipcCbMonSrvSend, d);
  }
  return nullptr;
}

T_CB answer_lookup(Kind k, T_IPC_CONN conn, T_IPC_MT mt, Dest *d) {
  qs::ErrStateGuard keep;
  switch (k) {
    case Kind::kTime: return TutTimeChangeCbLookup(ipcCbMonTimeChange, d);
    case Kind::kBuffer: return TipcConnQueueCbLookup(conn, nullptr, ipcCbMonBufferChange, d);
    case Kind::kRecv: return TipcConnQueueCbLookup(conn, mt, ipcCbMonSrvQueue, d);
    case Kind::kSend: return TipcConnWriteCbLookup(conn, mt, ipcCbMonSrvSend, d);
  }
  return nullptr;
}

void initial_report(Kind k, T_IPC_CONN conn, T_IPC_MT mt, Dest *d) {
  switch (k) {
    case Kind::kTime: send_time_status(d); break;
    case Kind::kBuffer: send_buffer_status(conn, d); break;
    case Kind::kRecv: {
      // Every queued message of the type, in queue order, with its position in the whole queue.
      std::vector<std::pair<T_IPC_MSG, uint64_t>> queued;
      for (T_PQ_NODE n = conn->msg_queue.front; n != nullptr; n = n->next)
        queued.emplace_back(static_cast<T_IPC_MSG>(n->item), qs::ipc::queue_entry_id(n));
      T_INT4 pos = 0;
      for (const auto &[m, id] : queued) {
        if (mt == nullptr || m->type == mt->num) send_recv_status(conn, d, m, T_TRUE, pos, id);
        ++pos;
      }
      break;
    }
    case Kind::kSend: break;
  }
}

void set_watch(const WatchRow &row, T_IPC_CONN conn, T_CB_DATA data) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  const T_INT4 want = named_type(row.kind) ? 3 : 2;
  T_STR client_name = nullptr, type_name = nullptr;
  T_INT4 watch = 0, count = 0;
  bool parsed = false;
  {
    qs::ErrStateGuard keep;
    parsed = TipcMsgGetNumFields(msg, &count) && count == want && TipcMsgSetCurrent(msg, 0) &&
             TipcMsgNextStr(msg, &client_name) && (!named_type(row.kind) || TipcMsgNextStr(msg, &type_name)) &&
             TipcMsgNextInt4(msg, &watch);
  }
  if (!parsed) {
    TutWarning("%s: could not parse msg.\n", row.handler);
    TipcMsgPrint(msg, TutOut);
    return;
  }
  T_IPC_MT mt = nullptr;
  if (named_type(row.kind) && strcmp(type_name, "@") != 0) {
    qs::ErrStateGuard keep;
    mt = TipcMtLookup(type_name);
    if (mt == nullptr) return;
  }
  T_STR sender = nullptr, sender_server = nullptr;
  TipcMsgGetSender(msg, &sender);
  TipcMsgGetSenderServer(msg, &sender_server);
  std::vector<T_CB> &list = row.kind == Kind::kTime ? state().non_srv_cbs : state().srv_cbs;
  if (watch) {
    // A stop never creates a destination (so forged stops cannot grow the table); a start does.
    Dest *d = dest_lookup_create(str_or_empty(sender), str_or_empty(sender_server));
    T_CB cb = nullptr;
    {
      qs::ErrStateGuard keep;
      cb = answer_create(row.kind, conn, mt, d);
    }
    if (cb == nullptr) {
      T_CB existing = answer_lookup(row.kind, conn, mt, d);
      if (existing != nullptr) {
        qs::ipc::MsgLock lock;
        ++state().uses[existing];
      }
      return;
    }
    {
      qs::ipc::MsgLock lock;
      state().uses[cb] = 1;
    }
    list_add(list, cb);
    initial_report(row.kind, conn, mt, d);
    {
      qs::ProcessLock lock;
      ++d->refs;
    }
    return;
  }
  Dest *d = nullptr;
  {
    qs::ProcessLock lock;
    auto it = state().dests.find(str_or_empty(sender));
    if (it != state().dests.end()) d = it->second;
  }
  T_CB cb = d != nullptr ? answer_lookup(row.kind, conn, mt, d) : nullptr;
  if (cb == nullptr) {
    if (named_type(row.kind))
      TutWarning("%s: could not find cb for client <%s> and msg type <%s>.\n", row.handler, client_name, type_name);
    else
      TutWarning("%s: could not find cb for client <%s>.\n", row.handler, client_name);
    return;
  }
  {
    qs::ipc::MsgLock lock;
    auto it = state().uses.find(cb);
    if (it != state().uses.end() && --it->second > 0) return;
  }
  list_remove(list, cb);
  TutCbDestroy(cb);
  dest_release(d);
}

void keep_srv_cb(T_CB cb) {
  if (cb == nullptr) return;
  qs::ProcessLock lock;
  state().srv_cbs.push_back(cb);
}

}  // namespace

extern "C" {

void ipcCbMonProcessClientTimeSetWatch(T_PTR conn, T_CB_DATA data, T_PTR) {
  set_watch(kTimeRow, static_cast<T_IPC_CONN>(conn), data);
}
void ipcCbMonProcessClientBufferSetWatch(T_PTR conn, T_CB_DATA data, T_PTR) {
  set_watch(kBufferRow, static_cast<T_IPC_CONN>(conn), data);
}
void ipcCbMonProcessClientMsgRecvSetWatch(T_PTR conn, T_CB_DATA data, T_PTR) {
  set_watch(kRecvRow, static_cast<T_IPC_CONN>(conn), data);
}
void ipcCbMonProcessClientMsgSendSetWatch(T_PTR conn, T_CB_DATA data, T_PTR) {
  set_watch(kSendRow, static_cast<T_IPC_CONN>(conn), data);
}

void TipcCbMonServerCreate2(T_IPC_CONN conn, T_IPC_SRV_CREATE_CB_DATA data, T_PTR /*arg*/) {
  if (conn == nullptr || data == nullptr) return;
  // A callback that ran before this one may have destroyed the connection again.
  const auto &session = qs::ipc::srv::state();
  if (conn != session.conn && conn != session.warm_conn) return;
  {
    qs::ProcessLock lock;
    if (conn->msg_traffic == nullptr)
      conn->msg_traffic =
          static_cast<T_IPC_MSG_TRAFFIC>(T_CALLOC(sizeof(T_IPC_MSG_TRAFFIC_STRUCT), "connection traffic"));
  }
  if (data->new_conn_status != T_IPC_SRV_CONN_FULL) return;
  // The callbacks are made outside the process mutex: a connection's locks come before it
  // (its callbacks take the mutex while the connection is locked).
  qs::ErrStateGuard keep;
  // The two counters only add to counts: where one is all a connection runs at that point (every
  // message sent or read on a plain server connection), it is called without the list's frame.
  qs::ipc::conn_set_counting_cbs(ipcCbMonClientMsgTrafficEncode, ipcCbMonClientMsgTrafficRead, nullptr);
  T_CB enc = TipcConnEncodeCbCreate(conn, ipcCbMonClientMsgTrafficEncode, nullptr);
  if (enc != nullptr) TutCbSetPriority(enc, -8192);
  keep_srv_cb(enc);
  keep_srv_cb(TipcConnReadCbCreate(conn, nullptr, ipcCbMonClientMsgTrafficRead, nullptr));
  static const struct {
    T_INT4 type;
    T_CB_FUNC fn;
  } handlers[] = {
      {T_MT_MON_CLIENT_TIME_SET_WATCH, ipcCbMonProcessClientTimeSetWatch},
      {T_MT_MON_CLIENT_BUFFER_SET_WATCH, ipcCbMonProcessClientBufferSetWatch},
      {T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, ipcCbMonProcessClientMsgRecvSetWatch},
      {T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, ipcCbMonProcessClientMsgSendSetWatch},
  };
  for (const auto &h : handlers) keep_srv_cb(TipcConnProcessCbCreate(conn, TipcMtLookupByNum(h.type), h.fn, nullptr));
  qs::ipc::mon::answers_create(conn, keep_srv_cb);
  // The watches this process holds, taken under the mutex and sent after it.
  for (T_IPC_MSG msg : qs::ipc::mon::watches_to_resend()) {
    TipcSrvMsgSend(msg, T_FALSE);
    TipcMsgDestroy(msg);
  }
  TipcSrvFlush();
}

void TipcCbMonServerDestroy2(T_IPC_CONN /*conn*/, T_IPC_SRV_DESTROY_CB_DATA data, T_PTR /*arg*/) {
  if (data == nullptr || data->old_conn_status != T_IPC_SRV_CONN_FULL) return;
  qs::ProcessLock lock;
  State &st = state();
  qs::ErrStateGuard keep;
  for (T_CB cb : std::vector<T_CB>(st.non_srv_cbs)) {
    T_PTR arg = nullptr;
    TutCbGetArgument(cb, &arg);
    st.uses.erase(cb);
    TutCbDestroy(cb);
    dest_release(static_cast<Dest *>(arg));
  }
  st.non_srv_cbs.clear();
  if (data->new_conn_status == T_IPC_SRV_CONN_WARM) {
    for (T_CB cb : std::vector<T_CB>(st.srv_cbs)) {
      T_PTR arg = nullptr;
      TutCbGetArgument(cb, &arg);
      st.uses.erase(cb);
      TutCbDestroy(cb);
      if (arg != nullptr && arg != reinterpret_cast<T_PTR>(1)) dest_release(static_cast<Dest *>(arg));
    }
  } else {
    // The connection went with its callbacks; the destinations they held stay as they are.
    for (T_CB cb : st.srv_cbs) st.uses.erase(cb);
  }
  st.srv_cbs.clear();
}

void TipcCbMonServerCreate(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  TipcCbMonServerCreate2(static_cast<T_IPC_CONN>(conn), reinterpret_cast<T_IPC_SRV_CREATE_CB_DATA>(data), arg);
}

void TipcCbMonServerDestroy(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  TipcCbMonServerDestroy2(static_cast<T_IPC_CONN>(conn), reinterpret_cast<T_IPC_SRV_DESTROY_CB_DATA>(data), arg);
}

void TipcMonInit(void) {
  {
    qs::ProcessLock lock;
    State &st = state();
    if (st.inited) return;
    st.inited = true;
  }
  qs::ErrStateGuard keep;
  TipcSrvCreateCbCreate(TipcCbMonServerCreate, nullptr);
  TipcSrvDestroyCbCreate(TipcCbMonServerDestroy, nullptr);
}


T_BOOL TipcMonGetIdentStr(T_STR *ident_return) {
  if (ident_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  T_STR &ident = ident_slot();
  if (ident == nullptr) ident = TutStrDup("QSclient");
  *ident_return = ident;
  return T_TRUE;
}

T_BOOL TipcMonSetIdentStr(T_STR ident) {
  if (ident == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_STR copy = TutStrDup(ident);
  qs::ProcessLock lock;
  T_STR &slot = ident_slot();
  if (slot != nullptr) T_FREE(slot, "ident str");
  slot = copy;
  return T_TRUE;
}

}  // extern "C"

namespace qs::ipc::mon {

std::string current_scope() {
  const char *value = nullptr;
  qs::ErrStateGuard keep;
  T_OPTION opt = TutOptionLookup("monitor_scope");
  if (opt != nullptr && TutOptionGetStr(opt, &value) && value != nullptr) return value;
  return "/*";
}

std::string complete_name(const char *name) {
  if (strcmp(name, "@") == 0) return name;
  T_SAFE_STRING ss = TutSafeStringCreate();
  T_STR done = TipcSubjectAddDefaultPrefix(name, &ss);
  std::string out = done != nullptr ? done : name;
  TutSafeStringDestroy(&ss);
  return out;
}

T_IPC_MSG new_msg(T_INT4 type) {
  qs::ErrStateGuard keep;
  T_IPC_MT mt = TipcMtLookupByNum(type);
  return mt != nullptr ? TipcMsgCreate(mt) : nullptr;
}

void send_to_monitor(T_IPC_MSG msg, const char *dest, const char *server) {
  qs::ErrStateGuard keep;
  TipcMsgSetDest(msg, dest);
  if (server != nullptr && *server != '\0') TipcMsgSetDestServer(msg, const_cast<T_STR>(server), T_TRUE);
  TipcSrvMsgSend(msg, T_FALSE);
  TipcMsgDestroy(msg);
}

void append_time_fields(T_IPC_MSG msg) {
  T_REAL8 now = TutGetCurrentTime();
  TipcMsgAppendReal8(msg, now);
  TipcMsgAppendStr(msg, const_cast<T_STR>(TutTimeNumToStr(now)));
  TipcMsgAppendReal8(msg, TutGetWallTime());
  TipcMsgAppendStr(msg, const_cast<T_STR>(TutGetWallTimeStr()));
  TipcMsgAppendReal8(msg, TutGetCpuTime() / 1000.0);
  T_INT4 *frames = TutFrameCountGetPtr();
  TipcMsgAppendInt4(msg, frames != nullptr ? *frames : 0);
}

void append_buffer_fields(T_IPC_MSG msg, T_IPC_CONN conn) {
  T_INT4 bytes = 0;
  for (T_PQ_NODE n = conn->msg_queue.front; n != nullptr; n = n->next) {
    auto m = static_cast<T_IPC_MSG>(n->item);
    bytes += m->field_data_buf.size + m->variable_data_buf.size;
  }
  TipcMsgAppendInt4(msg, conn->num_queued);
  TipcMsgAppendInt4(msg, bytes);
  TipcMsgAppendInt4(msg, conn->read_buf.size);
  TipcMsgAppendInt4(msg, qs::ipc::conn_write_pending(conn));
}

size_t dest_count() {
  qs::ProcessLock lock;
  return state().dests.size();
}

T_INT4 dest_refs(const char *watcher) {
  qs::ProcessLock lock;
  auto it = state().dests.find(watcher);
  return it != state().dests.end() ? it->second->refs : -1;
}

const T_IPC_MSG_TRAFFIC_STRUCT *type_traffic(T_INT4 type) {
  auto &by_type = state().traffic.by_type;
  auto it = by_type.find(type);
  return it != by_type.end() ? &it->second : nullptr;
}

std::vector<SubjectTraffic> subject_traffic(const char *only) {
  std::vector<SubjectTraffic> out;
  for (const auto &[name, counts] : state().traffic.by_subject)
    if (only == nullptr || strcasecmp(only, name.c_str()) == 0) out.push_back({name, counts});
  std::sort(out.begin(), out.end(), [](const SubjectTraffic &a, const SubjectTraffic &b) { return a.name < b.name; });
  return out;
}

}  // namespace qs::ipc::mon
