// The connection side of a client of the server: the connect exchange, joining a project, the
// handlers of a client connection, the read loop, sending with the per-client buffer limit,
// flushing with write-readiness waits, destruction and print.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../ipc/conn_io.h"
#include "gmd/gmd.h"
#include "internal.h"
#include "srvreaders.h"
#include "srvfwd.h"
#include "kind.h"
#include "srvmon_pending.h"
#include "srvsealers.h"
#include "srvwriters.h"

namespace {

// The connection's estimate of a packet beyond its fields and variable data.
constexpr T_INT4 kPacketOverhead = 168;

// An empty buffer of a connection larger than this is given back after a read, or after a flush
// of no more than this: one large message does not pin its memory for the life of the
// connection, while the buffer of a receiver that takes this much every pass is kept.
constexpr T_INT4 kKeptBufferBytes = 64 * 1024;

// Clients whose read buffer holds the start of a message: since when.  A message that stays
// incomplete longer than the server's read timeout drops its client.
std::map<T_SRV_CLIENT, T_REAL8> &incomplete() {
  static std::map<T_SRV_CLIENT, T_REAL8> map;
  return map;
}

// Clients taken apart over several passes, in the order they left: a client with many
// subscriptions gives them up a slice per pass, so that the other clients are served between
// the slices.  Until its last subscription is gone it keeps its name and its place in the
// tables, marked for destruction: nothing is sent to it and nothing read from it.
constexpr size_t kLeavingSlice = 500;
struct Leaving {
  T_SRV_CLIENT client;
  std::vector<std::string> names;  // its subscriptions when it began to leave
  size_t next = 0;                 // the first of them not given up yet
};
std::vector<Leaving> &leaving() {
  static std::vector<Leaving> list;
  return list;
}
std::vector<Leaving>::iterator leaving_entry(T_SRV_CLIENT client) {
  return std::find_if(leaving().begin(), leaving().end(), [client](const Leaving &l) { return l.client == client; });
}
// New connections of a leaving client's own process (a reconnect): they wait for its end.
std::vector<std::pair<T_SRV_CLIENT, T_IPC_CONN>> &leaving_waiters() {
  static std::vector<std::pair<T_SRV_CLIENT, T_IPC_CONN>> list;
  return list;
}

// _server_max_incomplete_bytes (0: no bound).
int64_t g_incomplete_limit = 0;

// Clients whose connection failed on a write (the peer closed it, or reset it): what they sent
// before that may still wait in the socket (their last publishes, a disconnect notice), read and
// handled before the connection closes, in at most kLastWordsReads reads that never wait.
constexpr int kLastWordsReads = 64;
std::set<T_SRV_CLIENT> &write_failed() {
  static std::set<T_SRV_CLIENT> set;
  return set;
}

// How one read of a client ended.
enum class ReadEnd { kMore, kStopped, kDestroyed };
ReadEnd client_read_once(T_SRV_CLIENT client);

// When the incomplete messages of all connections hold more than the bound, the clients that hold
// the largest parts for the longest are dropped until the rest fits; the reader goes only when
// what it holds alone passes the bound.  So clients that keep frames open cannot make an honest
// sender's next large message the one that is refused.  False when the reader must go.
bool drop_frame_holders(T_SRV_CLIENT reader) {
  const int64_t limit = g_incomplete_limit;
  int64_t total = qs::ipc::held_frame_bytes();
  if (limit <= 0 || total <= limit) return true;
  const T_REAL8 now = TutGetWallTime();
  struct Holder {
    T_SRV_CLIENT client;
    int64_t bytes;
    T_REAL8 since;
  };
  std::vector<Holder> holders;
  for (const auto &[client, since] : incomplete()) {
    if (client == reader || client->conn == nullptr || client->busy) continue;
    if (client->conn->read_buf.size > 0) holders.push_back({client, client->conn->read_buf.size, since});
  }
  // The bytes held times the time they have been held (a part just begun counts for a second).
  auto weight = [now](const Holder &h) { return static_cast<T_REAL8>(h.bytes) * (now - h.since + 1.0); };
  std::sort(holders.begin(), holders.end(), [&](const Holder &a, const Holder &b) { return weight(a) > weight(b); });
  for (const Holder &h : holders) {
    if (total <= limit) break;
    TutWarning(
        "Client <%s> has held %lld bytes of an incomplete message for %s seconds while the incomplete messages "
        "of all connections passed %lld bytes: dropping client.\n",
        qs::srv::peer_text(h.client->name).c_str(), static_cast<long long>(h.bytes), TutRealToStr(now - h.since),
        static_cast<long long>(limit));
    TsrvClientDestroy(h.client);
    total -= h.bytes;
  }
  if (total <= limit) return true;
  TutWarning("Client <%s> would take the incomplete messages of all connections past %lld bytes: dropping client.\n",
             qs::srv::peer_text(reader->name).c_str(), static_cast<long long>(limit));
  return false;
}

T_REAL8 incomplete_timeout() {
  T_REAL8 value = 0.0;
  qs::ErrStateGuard keep;
  if (srvServerReadTimeout == nullptr || !TutOptionGetNum(srvServerReadTimeout, &value)) return 0.0;
  return value;
}

// Read buffers of clients whose last read left nothing behind.  A client keeps its read buffer
// only while it holds the start of a message, so an idle client holds none; the buffers given
// back wait here for the next client read, so that clients read one after another share a few
// buffers instead of each allocating one per read.  Main thread only (every client read runs
// there); a plain array, so that the spares left at exit are still reachable.
struct SpareReadBuffers {
  static constexpr int kMax = 8;
  T_PTR data[kMax];
  T_INT4 max[kMax];
  int count;
};
SpareReadBuffers g_spare_read_buffers{};

// Before a client read: a connection without a read buffer borrows a spare one.
void read_buffer_lend(T_IPC_CONN conn) {
  T_IPC_BUF_STRUCT &buf = conn->read_buf;
  SpareReadBuffers &spares = g_spare_read_buffers;
  if (buf.data != nullptr || spares.count == 0) return;
  --spares.count;
  buf.data = spares.data[spares.count];
  buf.max = spares.max[spares.count];
  buf.size = 0;
  buf.current = 0;
  buf.static_flag = 0;
}

// After a client read: an empty read buffer goes back to the spares (a large one, or one beyond
// the spares' room, to the heap).
void read_buffer_give_back(T_IPC_CONN conn) {
  T_IPC_BUF_STRUCT &buf = conn->read_buf;
  if (buf.size != 0 || buf.data == nullptr || buf.static_flag) return;
  SpareReadBuffers &spares = g_spare_read_buffers;
  if (buf.max <= kKeptBufferBytes && spares.count < SpareReadBuffers::kMax) {
    spares.data[spares.count] = buf.data;
    spares.max[spares.count] = buf.max;
    ++spares.count;
  } else {
    T_FREE(buf.data, "connection read buffer");
  }
  buf.data = nullptr;
  buf.max = 0;
  buf.current = 0;
}

void release_large_buffers(T_IPC_CONN conn) {
  if ((conn->read_buf.size == 0 && conn->read_buf.max > kKeptBufferBytes) ||
      (qs::ipc::conn_write_pending(conn) == 0 && conn->write_buf.max > kKeptBufferBytes))
    qs::ipc::conn_buffers_release(conn);
}

// The clients with work for the end of the pass (output waiting or their destruction): the set
// says who is listed; the list holds them in the order they came, and may also hold entries of
// clients that left the set since (destroyed, or listed again): an entry counts only while its
// client is in the set, and visiting it takes the client out, so no client is visited twice.
struct BusyClients {
  std::unordered_set<T_SRV_CLIENT> set;
  std::vector<T_SRV_CLIENT> list;
  // The storage of the last sync's round, kept empty for the next one: list and round trade
  // buffers, so a pass allocates no list.
  std::vector<T_SRV_CLIENT> spare;
  uint64_t visits = 0;
};
BusyClients &busy() {
  static BusyClients b;
  return b;
}

void write_started(T_PTR client) { qs::srv::client_mark_busy(static_cast<T_SRV_CLIENT>(client)); }

void remove_session_obj(T_IPC_SESSION_OBJECT *obj);

// What a writer thread did with a client's output before its flush (see write_ahead).
struct Ahead {
  bool tried = false;    // a writer made the attempt
  bool written = false;  // and the connection took everything
  T_INT4 pending = 0;    // the bytes that waited then
};

// A flush of the client's waiting output; a failed one destroys the client (only marks it while
// it is busy).  Output a writer thread wrote entirely counts as flushed here; output it could
// not write, or output added since, is flushed as always (a failed write fails again, with its
// error callbacks, on this thread).
enum class ClientFlush { kEmpty, kWaiting, kDestroyed };
ClientFlush client_flush(T_SRV_CLIENT client, const Ahead &ahead = Ahead{}) {
  T_INT4 pending = qs::ipc::conn_write_pending(client->conn);
  qs::srv::FlushOutcome outcome;
  if (ahead.tried && ahead.written && pending == 0) {
    remove_session_obj(&client->write_sess_obj);
    pending = ahead.pending;
    outcome = qs::srv::FlushOutcome::kFlushed;
  } else {
    if (pending == 0 && !qs::ipc::conn_write_owner_failed(client->conn)) {
      // Written on another path (the answer to the client's keep-alive call flushes the whole
      // connection): drained all the same, so the publishers it held go on.
      qs::srv::flow::drained(client);
      return ClientFlush::kEmpty;
    }
    outcome = qs::srv::flush_or_wait(client->conn, &client->write_sess_obj, TsrvClientWriteDf, T_SRV_PRIORITY_CLIENT);
  }
  switch (outcome) {
    case qs::srv::FlushOutcome::kFlushed:
      qs::srv::flow::drained(client);
      // A buffer this pass filled past the kept size is in steady use (a receiver of a busy
      // publisher): it stays for the next pass instead of growing again from small; one left
      // large by an earlier pass goes at a flush of less.
      if (pending <= kKeptBufferBytes) release_large_buffers(client->conn);
      return ClientFlush::kEmpty;
    case qs::srv::FlushOutcome::kWaiting:
      qs::srv::flow::drained(client);
      return ClientFlush::kWaiting;
    case qs::srv::FlushOutcome::kFailed:
      break;
  }
  bool freed = !client->busy;
  write_failed().insert(client);
  TsrvClientDestroy(client);
  return freed ? ClientFlush::kDestroyed : ClientFlush::kWaiting;
}

// When many of a round's clients have output waiting, their writes are made first, all at once,
// by the writer threads (one entry per client of the round); an empty result when they are not.
template <typename Set>
std::vector<Ahead> write_ahead(const std::vector<T_SRV_CLIENT> &round, const Set &listed) {
  if (round.size() < qs::srv::writers::kMinBatch || qs::srv::writers::count() <= 1) return {};
  std::vector<size_t> at;
  std::vector<T_IPC_CONN> conns;
  std::vector<Ahead> ahead(round.size());
  for (size_t k = 0; k < round.size(); ++k) {
    T_SRV_CLIENT client = round[k];
    if (listed.count(client) == 0 || client->destroy_flag || !qs::ipc::conn_writes_out(client->conn)) continue;
    ahead[k].pending = qs::ipc::conn_write_pending(client->conn);
    if (ahead[k].pending == 0) continue;
    at.push_back(k);
    conns.push_back(client->conn);
  }
  if (conns.size() < qs::srv::writers::kMinBatch) return {};
  std::vector<char> written;
  qs::srv::writers::write_all(conns, written);
  for (size_t i = 0; i < at.size(); ++i) {
    ahead[at[i]].tried = true;
    ahead[at[i]].written = written[i] != 0;
  }
  return ahead;
}

// Warnings written once per client: (client, what).
std::set<std::pair<T_SRV_CLIENT, std::string>> &warned() {
  static std::set<std::pair<T_SRV_CLIENT, std::string>> set;
  return set;
}

// Warnings written at most once a second per client: (client, what) -> when last written, and
// how many were held back since.
struct Throttle {
  T_REAL8 last = 0.0;
  long held = 0;
};
std::map<std::pair<T_SRV_CLIENT, std::string>, Throttle> &throttled() {
  static std::map<std::pair<T_SRV_CLIENT, std::string>, Throttle> map;
  return map;
}

const char *disconnect_mode_name(T_INT4 mode) {
  switch (mode) {
    case 0:
      return "gmd_failure";
    case 1:
      return "warm";
    case 2:
      return "gmd_success";
    default:
      return "<BAD DISCONNECT MODE!>";
  }
}

T_INT4 msg_type(T_IPC_MSG msg) {
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  return type;
}

void remove_session_obj(T_IPC_SESSION_OBJECT *obj) {
  if (*obj == nullptr) return;
  qs::ErrStateGuard keep;
  TipcSessionObjectRemove(TsrvSession, *obj);
  *obj = nullptr;
}

T_PTR free_key(T_PTR key, T_PTR /*value*/, T_PTR /*arg*/) {
  T_FREE(key, "watch name");
  return nullptr;
}

void free_str(T_STR *s, const char *tag) {
  if (*s != nullptr) T_FREE(*s, tag);
  *s = nullptr;
}

struct PrintTrav {
  T_OUT_FUNC out;
  const char *format;
};

T_PTR print_key(T_PTR key, T_PTR /*value*/, T_PTR arg) {
  auto *t = static_cast<PrintTrav *>(arg);
  t->out(t->format, static_cast<const char *>(key));
  return nullptr;
}

void print_keys(T_HASH_TABLE table, T_OUT_FUNC out, const char *format) {
  if (table == nullptr) return;
  PrintTrav t{out, format};
  qs::ErrStateGuard keep;
  TutHashTraverse(table, print_key, &t);
}

// A watched client's name, then each message type watched for it (an inner table).
T_PTR print_type_table(T_PTR key, T_PTR value, T_PTR arg) {
  auto out = reinterpret_cast<T_OUT_FUNC>(arg);
  out("  %s msg types:\n", static_cast<const char *>(key));
  print_keys(static_cast<T_HASH_TABLE>(value), out, "    %s:\n");
  return nullptr;
}

void print_type_tables(T_HASH_TABLE table, T_OUT_FUNC out) {
  if (table == nullptr) return;
  qs::ErrStateGuard keep;
  TutHashTraverse(table, print_type_table, reinterpret_cast<T_PTR>(out));
}

// The polls in progress by ascending poll number: the request and the answers so far.
void print_polls(T_HASH_TABLE polls, T_OUT_FUNC out) {
  if (polls == nullptr) return;
  qs::ErrStateGuard keep;
  T_INT4 count = 0;
  T_PTR *sorted = TutHashSort(polls, &count, reinterpret_cast<T_HASH_COMPARE_FUNC>(srvClientSortInt4), nullptr);
  for (T_INT4 i = 0; i < count; ++i) {
    auto poll = static_cast<T_SRV_MON_POLL>(sorted[i]);
    out("  call_msg\n");
    if (poll->call_msg != nullptr) TipcMsgPrint(poll->call_msg, out);
    out("  result_msgs\n");
    for (T_INT4 k = 0; poll->result_msgs != nullptr && k < T_GPA_COUNT(poll->result_msgs); ++k)
      TipcMsgPrint(static_cast<T_IPC_MSG>(T_GPA_ITEM(poll->result_msgs, k)), out);
  }
  if (sorted != nullptr) T_FREE(sorted, "sorted polls");
}

// A client whose output would pass client_max_buffer: dropped.
[[gnu::noinline]] bool client_over_max_buffer(T_SRV_CLIENT client, uint32_t estimate) {
  TutWarning("Client <%s> buffer %ld > maxbuffer %ld: dropping client.\n", qs::srv::peer_text(client->name).c_str(),
             static_cast<long>(estimate), static_cast<long>(TsrvClientMaxBuffer));
  qs::srv::client_mark_destroy(client);
  return false;
}

[[gnu::noinline]] void set_sender_server(T_IPC_MSG msg) {
  qs::ErrStateGuard keep;
  if (const char *unique = TipcSubjectGetUnique()) TipcMsgSetSenderServer(msg, unique);
}

// Whether a send of a message whose descriptors and data take field_bytes stays within
// client_max_buffer; a client it would pass is dropped.
inline bool client_send_room(T_SRV_CLIENT client, uint32_t field_bytes) {
  if (TsrvClientMaxBuffer == 0) return true;
  auto estimate = field_bytes + static_cast<uint32_t>(qs::ipc::conn_write_backlog(client->conn)) + kPacketOverhead;
  if (estimate > static_cast<uint32_t>(TsrvClientMaxBuffer)) return client_over_max_buffer(client, estimate);
  return true;
}

// The checks of a send to the client, and the sender server of a message without one.  It runs
// for every receiver of every message: what is rare is out of line.
inline bool client_send_admit(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (client == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, false);
  if (client->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, false);
  if (msg->sender_server == nullptr) set_sender_server(msg);
  return client_send_room(client, static_cast<uint32_t>(msg->field_data_buf.size) +
                                      static_cast<uint32_t>(msg->variable_data_buf.size));
}

}  // namespace

namespace qs::srv {

FlushOutcome flush_or_wait(T_IPC_CONN conn, T_IPC_SESSION_OBJECT *wait_obj, T_IPC_SESSION_FUNC df, T_INT2 priority) {
  if (TipcConnFlush(conn)) {
    remove_session_obj(wait_obj);
    return FlushOutcome::kFlushed;
  }
  if (TutErrNumGet() != T_ERR_WOULD_BLOCK) return FlushOutcome::kFailed;
  if (*wait_obj == nullptr) {
    *wait_obj = TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_WRITE, df, nullptr);
    if (*wait_obj != nullptr) TipcSessionObjectSetPriority(*wait_obj, priority);
  }
  return FlushOutcome::kWaiting;
}

std::string absolute_subject(const char *name) {
  if (name[0] == '/') return name;
  const std::string &prefix = route_options().completed_prefix;
  std::string out;
  out.reserve(prefix.size() + std::strlen(name));
  out = prefix;
  out += name;
  return out;
}

std::string client_key(const char *name) {
  const std::string full = absolute_subject(name != nullptr ? name : "");
  std::string out;
  out.reserve(full.size());
  for (char c : full) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_absolute_subject(const char *text, const char *name) {
  return is_absolute_subject(text, name, route_options().completed_prefix);
}

bool client_msg_send_shared(T_SRV_CLIENT client, T_IPC_MSG msg, qs::ipc::SharedPacket &packet) {
  if (!client_send_admit(client, msg)) return false;
  if (!qs::ipc::conn_msg_send_shared(client->conn, msg, packet)) {
    write_failed().insert(client);
    client_mark_destroy(client);
    return false;
  }
  flow::queued_for(client);
  return true;
}

bool client_packet_send(T_SRV_CLIENT client, const void *bytes, T_INT4 n, T_INT4 field_bytes,
                        const qs::ipc::CountingEncode &counting) {
  if (client->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, false);
  if (!client_send_room(client, static_cast<uint32_t>(field_bytes))) return false;
  if (!qs::ipc::conn_packet_send(client->conn, bytes, n, counting)) {
    write_failed().insert(client);
    client_mark_destroy(client);
    return false;
  }
  flow::queued_for(client);
  return true;
}

void client_mark_busy(T_SRV_CLIENT client) {
  BusyClients &b = busy();
  if (b.set.insert(client).second) b.list.push_back(client);
}

void client_mark_destroy(T_SRV_CLIENT client) {
  client->destroy_flag = T_TRUE;
  client_mark_busy(client);
}

bool clients_sync() {
  BusyClients &b = busy();
  bool destroyed = false;
  // Clients whose output the socket did not take, and busy clients marked for destruction: they
  // stay listed for the next sync.
  std::vector<T_SRV_CLIENT> again;
  // Each round takes the clients listed so far; flushes and destructions may list more (a
  // destruction tells watchers), which the next round takes.
  while (!b.list.empty()) {
    std::vector<T_SRV_CLIENT> round;
    round.swap(b.spare);
    round.swap(b.list);
    std::vector<T_SRV_CLIENT> doomed;
    const std::vector<Ahead> ahead = write_ahead(round, b.set);
    for (size_t k = 0; k < round.size(); ++k) {
      T_SRV_CLIENT client = round[k];
      if (b.set.count(client) == 0) continue;
      if (client->destroy_flag) {
        // Stays in the set until destroyed: a destruction on another path takes it out.
        if (std::find(doomed.begin(), doomed.end(), client) == doomed.end()) doomed.push_back(client);
        continue;
      }
      b.set.erase(client);
      ++b.visits;
      if (client_flush(client, ahead.empty() ? Ahead{} : ahead[k]) == ClientFlush::kWaiting && b.set.insert(client).second)
        again.push_back(client);
    }
    if (doomed.size() > 1 && TsrvDirectClientTable != nullptr) {
      std::unordered_map<T_SRV_CLIENT, T_INT4> position;
      for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectClientTable); ++i)
        position[static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i))] = i;
      std::sort(doomed.begin(), doomed.end(),
                [&](T_SRV_CLIENT a, T_SRV_CLIENT z) { return position[a] > position[z]; });
    }
    // The departures of the round give up their subscriptions in one batch: one pass over the
    // server's subscribe table for all of them.
    RemovalBatch departures;
    for (T_SRV_CLIENT client : doomed) {
      if (b.set.count(client) == 0) continue;
      ++b.visits;
      if (client->busy) {
        // Its busy section ends by destroying it.
        again.push_back(client);
        continue;
      }
      if (!TsrvClientDestroy(client)) TutWarning("TsrvSyncAll: TsrvClientDestroy failed.\n");
      destroyed = true;
    }
    round.clear();
    if (round.capacity() > b.spare.capacity()) round.swap(b.spare);
  }
  // The list is empty here: it keeps its storage unless clients wait for the next sync.
  if (!again.empty()) b.list.swap(again);
  return destroyed;
}

size_t busy_client_count() { return busy().set.size(); }

uint64_t sync_client_visits() { return busy().visits; }

std::string busy_list_check() {
  std::string missing;
  for (T_INT4 i = 0; TsrvDirectClientTable != nullptr && i < T_GPA_COUNT(TsrvDirectClientTable); ++i) {
    auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
    bool work = client->destroy_flag || (client->conn != nullptr && qs::ipc::conn_write_pending(client->conn) > 0);
    if (work && busy().set.count(client) == 0) missing += std::string(client->name) + "\n";
  }
  return missing;
}

bool warn_once(T_SRV_CLIENT client, const char *what) {
  return warned().insert({client, what}).second;
}

bool warn_throttled(T_SRV_CLIENT client, const char *what, long *held) {
  Throttle &t = throttled()[{client, what}];
  T_REAL8 now = TutGetWallTime();
  if (t.last != 0.0 && now - t.last < 1.0) {
    ++t.held;
    return false;
  }
  *held = t.held;
  t.held = 0;
  t.last = now;
  return true;
}

std::string held_back(long held) {
  return held > 0 ? qs::format(" (%ld more since the last such warning)", held) : std::string();
}

std::string peer_text(const char *text) {
  if (text == nullptr) return "NULL";
  const size_t length = std::strlen(text);
  // Control bytes are written as \xNN, so that a text cannot begin a line of its own.
  std::string out;
  const size_t kept = std::min(length, kPeerTextMax);
  out.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      out += qs::format("\\x%02X", c);
    else
      out += static_cast<char>(c);
  }
  if (length > kPeerTextMax) out += qs::format("... (%lu bytes)", static_cast<unsigned long>(length));
  return out;
}

namespace {

// What TipcMsgPrint writes, taken into a text.
thread_local std::string *g_printed = nullptr;

void print_into(const char *format, ...) {
  if (g_printed == nullptr) return;
  va_list args;
  va_start(args, format);
  *g_printed += qs::vformat(format, args);
  va_end(args);
}

}  // namespace

void report_request(T_SRV_CLIENT client, const char *warning, T_IPC_MSG msg) {
  long held = 0;
  if (client != nullptr && !warn_throttled(client, warning, &held)) return;
  std::string text = warning;
  const bool newline = !text.empty() && text.back() == '\n';
  if (newline) text.pop_back();
  TutWarning("%s%s%s", text.c_str(), held_back(held).c_str(), newline ? "\n" : "");
  if (msg == nullptr) return;
  std::string printed;
  g_printed = &printed;
  TipcMsgPrint(msg, print_into);
  g_printed = nullptr;
  for (size_t at = 0; at < printed.size();) {
    size_t end = printed.find('\n', at);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(at, end - at);
    TutOut("%s\n", peer_text(line.c_str()).c_str());
    at = end + 1;
  }
}

bool subject_too_long(T_SRV_CLIENT client, const char *name, const char *what) {
  return subject_too_long(route_options(), client, name, std::strlen(name), what);
}

bool subject_refused(T_SRV_CLIENT client, size_t length, T_REAL8 limit, const char *what) {
  long held = 0;
  if (client != nullptr && warn_throttled(client, "subject length", &held))
    TutWarning(
        "Client <%s> sent a subject name of %lu bytes, longer than _server_max_subject_length %s: %s refused%s.\n",
        qs::srv::peer_text(client->name).c_str(), static_cast<unsigned long>(length), TutRealToStr(limit), what,
        held_back(held).c_str());
  return true;
}

void forget_warnings(T_SRV_CLIENT client) {
  auto &set = warned();
  for (auto it = set.begin(); it != set.end();) {
    if (it->first == client)
      it = set.erase(it);
    else
      ++it;
  }
  auto &map = throttled();
  for (auto it = map.begin(); it != map.end();) {
    if (it->first.first == client)
      it = map.erase(it);
    else
      ++it;
  }
}

void set_incomplete_limit(int64_t bytes) {
  g_incomplete_limit = bytes > 0 ? bytes : 0;
  // The library refuses a receive only far past the bound, as the last guard of the memory: the
  // server drops the holders of the largest parts after every read before that.
  qs::ipc::set_held_frame_limit(g_incomplete_limit > 0 ? std::min<int64_t>(INT64_MAX / 4, g_incomplete_limit) * 2 + (1 << 20)
                                                      : 0);
}

T_REAL8 incomplete_wait() {
  if (incomplete().empty()) return -1.0;
  T_REAL8 timeout = incomplete_timeout();
  if (timeout <= 0.0) return -1.0;
  T_REAL8 now = TutGetWallTime(), w = -1.0;
  for (const auto &[client, since] : incomplete()) {
    if (qs::srv::flow::held(client)) continue;
    T_REAL8 left = std::max(0.0, since + timeout - now);
    if (w < 0.0 || left < w) w = left;
  }
  return w;
}

void incomplete_restart(T_SRV_CLIENT client) {
  auto it = incomplete().find(client);
  if (it != incomplete().end()) it->second = TutGetWallTime();
}

void incomplete_expire() {
  if (incomplete().empty()) return;
  T_REAL8 timeout = incomplete_timeout();
  if (timeout <= 0.0) return;
  T_REAL8 now = TutGetWallTime();
  std::vector<T_SRV_CLIENT> late;
  for (const auto &[client, since] : incomplete())
    if (now - since >= timeout && !qs::srv::flow::held(client)) late.push_back(client);
  for (T_SRV_CLIENT client : late) {
    TutWarning("Client <%s> sent part of a message and not the rest within %s seconds: dropping client.\n",
               qs::srv::peer_text(client->name).c_str(), TutRealToStr(timeout));
    TsrvClientDestroy(client);
  }
}

bool client_leaves_in_slices(T_SRV_CLIENT client) {
  if (leaving_entry(client) != leaving().end()) return true;
  if (client->recv_table == nullptr || static_cast<size_t>(TutHashGetSize(client->recv_table)) <= kLeavingSlice)
    return false;
  TsrvVerbose("Closing connection to client <%s>.\n", qs::srv::peer_text(client->name).c_str());
  client_mark_destroy(client);
  readers::stop(client->conn);
  {
    qs::ErrStateGuard keep;
    if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, client->conn, T_IO_CHECK_READ))
      TipcSessionObjectRemove(TsrvSession, obj);
  }
  remove_session_obj(&client->write_sess_obj);
  incomplete().erase(client);
  flow::forget(client);
  // What the warm record or the receiver's end needs of its subscriptions is taken now.
  gmd::client_leaving(client);
  leaving().push_back(Leaving{client, client_subscriptions(client)});
  return true;
}

bool clients_leaving() { return !leaving().empty(); }

bool client_is_leaving(T_SRV_CLIENT client) { return leaving_entry(client) != leaving().end(); }

void wait_for_leaving(T_SRV_CLIENT client, T_IPC_CONN conn) { leaving_waiters().emplace_back(client, conn); }

void leaving_clients_step() {
  if (leaving().empty()) return;
  // The slice is taken out of the entry first: the callbacks of the removals may change the list.
  Leaving &l = leaving().front();
  const size_t end = std::min(l.names.size(), l.next + kLeavingSlice);
  const std::vector<std::string> slice(l.names.begin() + static_cast<std::ptrdiff_t>(l.next),
                                       l.names.begin() + static_cast<std::ptrdiff_t>(end));
  l.next = end;
  const bool last = end == l.names.size();
  T_SRV_CLIENT client = l.client;
  client_unsubscribe_names(client, slice.data(), slice.data() + slice.size());
  // What a callback of the removals subscribed goes with the rest of the client.
  if (last && client_is_leaving(client)) client_destroy_now(client);
}

void client_destroy_now(T_SRV_CLIENT client) {
  auto at = leaving_entry(client);
  const bool started = at != leaving().end();
  if (started) {
    leaving().erase(at);
  } else {
    client->destroy_flag = T_TRUE;
    TsrvVerbose("Closing connection to client <%s>.\n", qs::srv::peer_text(client->name).c_str());
  }
  --TsrvClientCount;
  write_failed().erase(client);
  if (kind().client_destroy != nullptr) kind().client_destroy(client);
  TutPtrAryRemove(TsrvDirectClientTable, client);
  TsrvOptionsSetReadOnly();
  // A warm client keeps its subjects, or its receiver record ends and fails what it owes.
  if (!started) gmd::client_leaving(client);
  client_unsubscribe_all(client);
  srvClientDestroyCbCall(client);
  TutCbTypeNumObjClear(T_CB_TYPE_SRV_CLIENT_DESTROY, client);
  if (client->app != nullptr) TsrvProjectClientRemove(client->app, client);
  readers::stop(client->conn);
  {
    qs::ErrStateGuard keep;
    if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, client->conn, T_IO_CHECK_READ))
      TipcSessionObjectRemove(TsrvSession, obj);
  }
  remove_session_obj(&client->write_sess_obj);
  flow::forget(client);
  qs::ipc::conn_set_write_started(client->conn, nullptr, nullptr);
  conn_close(client->conn);
  client->conn = nullptr;
  for (T_HASH_TABLE table : {client->subject_subscribe_watch_table, client->client_subscribe_watch_table,
                             client->client_time_watch_table, client->client_buffer_watch_table})
    TutHashDestroy(table, free_key, nullptr);
  TutHashDestroy(client->client_msg_recv_watch_table, nullptr, nullptr);
  TutHashDestroy(client->client_msg_send_watch_table, nullptr, nullptr);
  TutHashDestroy(client->mon_polls, TsrvClientMonPollDestroy, nullptr);
  gmd::client_release(client);
  TutDqClose(&client->send_acks);
  if (client->recv_cbs != nullptr) TutCbListDestroy(client->recv_cbs);
  TutHashDestroy(client->recv_table, nullptr, nullptr);
  forget_warnings(client);
  incomplete().erase(client);
  // Last: until here the destruction may still send, which lists the client again.
  busy().set.erase(client);
  free_str(&client->name, "client name");
  free_str(&client->node, "client node");
  free_str(&client->user, "client user");
  free_str(&client->arch, "client arch");
  free_str(&client->ident, "client ident");
  free_str(&client->peer_addr, "client peer address");
  std::vector<T_IPC_CONN> waiting;
  auto &waiters = leaving_waiters();
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (it->first != client) {
      ++it;
      continue;
    }
    waiting.push_back(it->second);
    it = waiters.erase(it);
  }
  T_FREE(client, "client");
  // The name is free now: the connections that waited for it are checked again.
  for (T_IPC_CONN conn : waiting) TsrvServerClientCheckUnique(conn);
}

void client_destroy_whole(T_SRV_CLIENT client) {
  if (client->busy)
    client_mark_destroy(client);
  else
    client_destroy_now(client);
}

}  // namespace qs::srv

extern "C" {

T_BOOL TsrvClientReplyConnect(T_IPC_CONN conn, T_BOOL status, T_CONST_STR format, ...) {
  if (conn == nullptr || format == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  TsrvVerbose("%s", text);
  std::string prefix;
  {
    qs::ErrStateGuard keep;
    qs::option_str("default_subject_prefix", "/", &prefix);
  }
  T_INT4 type = conn->peer_protocol_version >= 67 ? T_MT_CONNECT_RESULT : T_MT__CONNECT_RESULT_66;
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
  if (msg == nullptr) return T_FALSE;
  TipcMsgSetDest(msg, "_client");
  TipcMsgAppendInt4(msg, status ? 1 : 0);
  TipcMsgAppendStr(msg, text);
  TipcMsgAppendStr(msg, prefix.c_str());
  TipcConnMsgSend(conn, msg);
  TipcMsgDestroy(msg);
  return TipcConnFlush(conn);
}

T_IPC_MSG srvClientReadConnect(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  T_IPC_CONN conn = client->conn;
  T_IPC_MSG msg = TipcConnMsgNext(conn, 0.0);
  T_STR project = nullptr, ident = nullptr;
  T_INT2 mode = 0;
  T_STR *subjects = nullptr;
  T_INT4 num_subjects = 0;
  bool good = msg != nullptr && (msg_type(msg) == T_MT_CONNECT_CALL || msg_type(msg) == T_MT__CONNECT_CALL_66);
  if (good) {
    TipcMsgSetCurrent(msg, 0);
    good = TipcMsgNextStr(msg, &project) && TipcMsgNextStr(msg, &ident) && TipcMsgNextInt2(msg, &mode) &&
           TipcMsgNextStrArray(msg, &subjects, &num_subjects);
  }
  if (!good) {
    qs::srv::report_request(client, "srvClientReadConnect: Bad msg from new client.\n", msg);
    if (msg != nullptr) TipcMsgDestroy(msg);
    return nullptr;
  }
  free_str(&client->ident, "client ident");
  client->ident = TutStrDup(ident);
  TsrvVerbose("Client name is <%s>.\n", qs::srv::peer_text(client->name).c_str());
  T_STR int_name = nullptr, real_name = nullptr;
  {
    qs::ErrStateGuard keep;
    TutIntFormatToStr(static_cast<T_INT_FORMAT>(conn->peer_int_format), &int_name);
    TutRealFormatToStr(static_cast<T_REAL_FORMAT>(conn->peer_real_format), &real_name);
  }
  TsrvVerbose("Client integer format is %s format.\n", int_name != nullptr ? int_name : "unknown");
  TsrvVerbose("Client real number format is %s format.\n", real_name != nullptr ? real_name : "unknown");
  TsrvVerbose("Client <%s> belongs to project <%s>.\n", qs::srv::peer_text(client->name).c_str(), project);
  if (!TsrvClientSetDisconnectMode(client, mode)) {
    T_INT4 err = TutErrNumGet();
    TsrvClientReplyConnect(conn, T_FALSE, "Bad disconnect mode %d: error code = %d.\n", static_cast<int>(mode),
                           static_cast<int>(err));
    TipcMsgDestroy(msg);
    return nullptr;
  }
  if (!TsrvClientReplyConnect(conn, T_TRUE, "Connection established.\n")) {
    TipcMsgDestroy(msg);
    return nullptr;
  }
  TipcConnSetBlockMode(conn, T_FALSE);
  T_SRV_PROJECT app = nullptr;
  {
    qs::ErrStateGuard keep;
    app = TsrvProjectLookup(project);
  }
  if (app == nullptr) app = TsrvProjectCreate(project);
  if (app != nullptr) TsrvProjectClientAdd(app, client);
  return msg;
}

// The process callbacks of every client connection, each called with its client: one table
// the connections share (a client of its own lists would hold a few dozen of them).  C++
// linkage: it returns a C++ record from inside the file's C interface block.
extern "C++" {
namespace {
const qs::ipc::SharedProcessCbs &client_handlers() {
  static const qs::ipc::SharedProcessCbs table = [] {
    std::vector<qs::ipc::SharedProcessCb> rows = {
        {T_MT__SUBJECT_SET_SUBSCRIBE_66, TsrvCbClientSubjectSetSubscribe},
        {T_MT_GMD_ACK, TsrvCbClientGmdAck},
        {T_MT_GMD_DELETE, TsrvCbClientGmdDelete},
        {T_MT_GMD_STATUS_CALL, TsrvCbClientGmdStatusCall},
        {T_MT_GMD_INIT_CALL, TsrvCbClientGmdInitCall},
        {T_MT_SUBJECT_SET_SUBSCRIBE, TsrvCbClientSubjectSetSubscribe},
        {T_MT_CONTROL, TsrvCbClientControl},
        {T_MT_SERVER_STOP_CALL, TsrvCbClientServerStopCall},
        {T_MT_DISCONNECT, TsrvCbClientDisconnect},
    };
    for (const qs::srv::MonHandler &row : qs::srv::mon_handlers()) rows.push_back({row.type, row.func});
    return qs::ipc::SharedProcessCbs(std::move(rows));
  }();
  return table;
}
}  // namespace
}  // extern "C++"

T_BOOL srvClientCreateAllCb(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_CONN conn = client->conn;
  // Routing changes no callback list of the client's connection: called without a frame.
  qs::ipc::conn_set_routing_cb(TsrvCbClientRouteMsg);
  TipcConnDefaultCbCreate(conn, TsrvCbClientRouteMsg, client);
  qs::ipc::conn_share_process_cbs(conn, &client_handlers(), client);
  qs::srv::add_traffic_cbs(conn);
  return T_TRUE;
}

T_SRV_CLIENT TsrvClientCreateDirect(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CLIENT>(nullptr));
  srvInitGlobals();
  auto client = static_cast<T_SRV_CLIENT>(T_CALLOC(sizeof(T_SRV_CLIENT_STRUCT), "client"));
  // A client that connected before it knew a default prefix (its default name, "_<node>_<pid>",
  // is one) sent a relative name; it is recorded absolute, completed with the prefix the connect
  // reply gives it, which is how the client's own library writes it from then on.  So the
  // tables, the statuses and the polls name it with its "/".
  const char *own = conn->unique_subject != nullptr ? conn->unique_subject : "";
  client->name = TutStrDup(*own != '\0' ? qs::srv::absolute_subject(own).c_str() : own);
  client->node = TutStrDup(conn->node != nullptr ? conn->node : "");
  client->user = TutStrDup(conn->user != nullptr ? conn->user : "");
  client->pid = conn->pid;
  client->arch = TutStrDup(conn->arch != nullptr ? conn->arch : "");
  client->ident = TutStrDup("<NO IDENT>");
  client->conn = conn;
  qs::ipc::conn_set_write_started(conn, write_started, client);
  // An encrypted client's frames are sealed when they are written (by the writer threads when a
  // batch of clients is written at once) instead of one by one on the routing thread.
  qs::ipc::conn_set_seal_late(conn, true);
  // With sealing threads, they seal and write its output while it is encrypted.
  qs::srv::sealers::attach(client);
  client->recv_table = qs::srv::name_table();
  client->subject_subscribe_watch_table = qs::srv::name_table();
  client->client_subscribe_watch_table = qs::srv::name_table();
  client->client_time_watch_table = qs::srv::name_table();
  client->client_buffer_watch_table = qs::srv::name_table();
  client->client_msg_recv_watch_table = qs::srv::name_table();
  client->client_msg_send_watch_table = qs::srv::name_table();
  client->mon_polls = TutHashCreateInt(4);
  TutDqOpen(&client->send_acks);
  // What the system says of the peer, beside what it claims.
  T_INT4 uid = -1, pid = -1;
  T_STR addr = nullptr;
  TipcConnGetPeerCredentials(conn, &uid, &pid, &addr);
  client->peer_cred_known = uid != -1 ? T_TRUE : T_FALSE;
  client->peer_uid = uid;
  client->peer_pid = pid;
  client->peer_addr = addr != nullptr ? TutStrDup(addr) : nullptr;

  TutPtrAryAppend(TsrvDirectClientTable, client, nullptr);
  TsrvOptionsSetReadOnly();
  if (TsrvInitConnectDoneFlag) {
    T_IPC_SESSION_OBJECT obj = TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_READ, TsrvClientReadDf, client);
    if (obj != nullptr) TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_CLIENT);
  }
  ++TsrvClientCount;
  // The logs that are on; the connect_call, read while the client was accepted, is logged now.
  TsrvLogClientInit(client);

  T_IPC_MSG msg = srvClientReadConnect(client);
  if (msg == nullptr) {
    TsrvClientDestroy(client);
    return nullptr;
  }
  qs::srv::kind().client_create_all_cb(client);
  client->busy = T_TRUE;
  srvClientCreateCbCall(client);
  client->busy = T_FALSE;

  TipcMsgSetCurrent(msg, 3);
  T_STR *subjects = nullptr;
  T_INT4 num_subjects = 0;
  T_INT4 *lb = nullptr;
  T_INT4 num_lb = 0;
  TipcMsgNextStrArray(msg, &subjects, &num_subjects);
  // Load-balancing flags come with the subjects from peers of protocol 67 on, to a process kind
  // that balances load.
  const bool with_lb = conn->peer_protocol_version >= 67 && qs::srv::kind().load_balancing;
  if (with_lb) {
    qs::ErrStateGuard keep;
    if (!TipcMsgNextInt4Array(msg, &lb, &num_lb)) num_lb = 0;
  }
  if (with_lb && num_lb != num_subjects)
    TutWarning("Client <%s> sent %ld load balancing flags for %ld subjects: the missing ones count as 1.\n",
               qs::srv::peer_text(client->name).c_str(), static_cast<long>(num_lb), static_cast<long>(num_subjects));
  for (T_INT4 i = 0; i < num_subjects && !client->destroy_flag; ++i) {
    T_INT4 flag = with_lb && i < num_lb ? lb[i] : 1;
    std::string name = qs::srv::absolute_subject(subjects[i]);
    if (qs::srv::subject_too_long(client, name.c_str(), "subscription")) continue;
    qs::srv::client_subscribe(client, name.c_str(), flag != 0 ? T_TRUE : T_FALSE);
  }
  TipcMsgDestroy(msg);
  srvClientCreateCheckWacl(client);
  if (!client->destroy_flag && conn->num_queued > 0) {
    // What the client wrote right behind its connect_call was read with it (a login's key
    // offer): it is handled in the next pass, in order, as the link may have nothing more to
    // read that would wake the dispatcher for it.
    qs::ErrStateGuard keep;
    if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, conn, T_IO_CHECK_READ))
      TipcSessionQueueReadyObject(obj);
  }
  // An idle client holds no buffer; its next message or reply allocates one.
  if (!client->destroy_flag) qs::ipc::conn_buffers_release(conn);
  // Read by a reader thread from now on when it is of that kind (srvreaders.h).
  if (TsrvInitConnectDoneFlag) qs::srv::readers::start(client);
  return client;
}

extern "C++" {
namespace {

// One read of a busy client's socket (none when a hold left messages queued) and the handling of
// what is queued: kDestroyed when the client went (its record is gone), kMore when the read took
// bytes and nothing stopped the handling.
ReadEnd client_read_once(T_SRV_CLIENT client) {
  T_IPC_CONN conn = client->conn;
  TutErrNumSet(0);
  bool progress = true;
  T_INT4 read_err = 0;
  // What a hold left queued is processed before more is read, so that the queue of a publisher
  // held back again and again never holds more than one read's worth.
  if (conn->num_queued == 0) {
    read_buffer_lend(conn);
    // What the client publishes of the usual kind is routed as it is read (srvfwd.h).
    const uint64_t routed = conn->frames_routed;
    qs::ipc::conn_set_frame_router(conn, qs::srv::fwd::route_frame, client);
    progress = TipcConnRead(conn, 0.0) != T_FALSE;
    if (!progress) read_err = TutErrNumGet();
    qs::ipc::conn_set_frame_router(conn, nullptr, nullptr);
    // The start of a message left in the read buffer is timed from the read that began it.
    if (conn->read_buf.size == 0) {
      incomplete().erase(client);
    } else if (conn->num_queued > 0 || conn->frames_routed != routed || incomplete().count(client) == 0) {
      incomplete()[client] = TutGetWallTime();
    }
    if (!drop_frame_holders(client)) {
      client->busy = T_FALSE;
      TsrvClientDestroy(client);
      return ReadEnd::kDestroyed;
    }
  }
  qs::srv::flow::ReadingScope reading(client);
  {
    // The connection's queue and process locks once for all that was read, not per message.
    qs::ipc::MutexHold queue_lock(qs::ipc::read_mutex(conn));
    qs::ipc::ProcessLockHold process_lock(conn, false);
    // A receiver that routed messages filled holds the rest back already.
    while (conn->num_queued > 0 && !qs::srv::flow::held(client)) {
      T_IPC_MSG msg = qs::ipc::conn_msg_next(conn, 0.0);
      if (msg == nullptr) break;
      qs::srv::stamp_client_msg(client, msg);
      TipcConnProcDefCbCall(conn, msg);
      // A handler that blocked the client put the message back in the queue.
      if (client->blocked) break;
      TipcMsgDestroy(msg);
      TutErrNumSet(0);
      // A receiver it feeds is full: the rest waits in the queue until that receiver drained.
      if (qs::srv::flow::held(client)) break;
    }
  }
  T_INT4 err = TutErrNumGet();
  // A refused packet ends the client, whatever ran since the read that refused it.
  if (read_err == T_ERR_MSG_CORRUPT) err = read_err;
  if (err == T_ERR_NO_MEMORY && !client->blocked) {
    TutWarning("Client <%s> would take the incomplete messages of all connections past %lld bytes: dropping client.\n",
               qs::srv::peer_text(client->name).c_str(), static_cast<long long>(qs::ipc::held_frame_limit()));
    TsrvClientDestroy(client);
  } else if (err != 0 && err != T_ERR_TIMEOUT_REACHED && err != T_ERR_WOULD_BLOCK && !client->blocked) {
    if (err != T_ERR_END_OF_FILE && !qs::env_set("QSSERVER_IGNORE_MAIN_LOOP_ERROR")) {
      TutWarning("TipcConnMsgNext failed with error code %ld\n", static_cast<long>(err));
      TutPerror("TipcConnMsgNext");
    }
    TsrvClientDestroy(client);
  }
  return progress && err == 0 && !client->blocked && !qs::srv::flow::held(client) ? ReadEnd::kMore : ReadEnd::kStopped;
}

// Before a client whose write failed is destroyed: what it sent before it closed is read and
// handled, a bounded number of reads that never wait.  False when that destroyed it.
bool read_last_words(T_SRV_CLIENT client) {
  if (write_failed().erase(client) == 0 || client->conn == nullptr) return true;
  qs::srv::readers::take_back(client->conn);
  client->busy = T_TRUE;
  for (int i = 0; i < kLastWordsReads && !client->blocked && !qs::srv::flow::held(client); ++i) {
    const ReadEnd end = client_read_once(client);
    if (end == ReadEnd::kDestroyed) return false;
    if (end == ReadEnd::kStopped) break;
  }
  client->busy = T_FALSE;
  return true;
}

}  // namespace
}  // extern "C++"

void TsrvClientReadDf(T_PTR /*conn*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR client) {
  TsrvClientRead(static_cast<T_SRV_CLIENT>(client));
}

void TsrvClientWriteDf(T_PTR /*conn*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR /*arg*/) {}

void TsrvClientRead(T_SRV_CLIENT client) {
  if (client == nullptr) return;
  T_IPC_CONN conn = client->conn;
  // A client held back by a receiver is read again once the receiver drained.
  if (qs::srv::flow::held(client)) return;
  if (client->blocked) {
    qs::ErrStateGuard keep;
    TipcConnRead(conn, 0.0);
    return;
  }
  client->busy = T_TRUE;
  if (client_read_once(client) == ReadEnd::kDestroyed) return;
  client->busy = T_FALSE;
  if (client->destroy_flag) {
    TsrvClientDestroy(client);
    return;
  }
  read_buffer_give_back(conn);
  release_large_buffers(conn);
}

T_BOOL TsrvClientMsgSend(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (!client_send_admit(client, msg)) return T_FALSE;
  if (!TipcConnMsgSend(client->conn, msg)) {
    write_failed().insert(client);
    qs::srv::client_mark_destroy(client);
    return T_FALSE;
  }
  qs::srv::flow::queued_for(client);
  return T_TRUE;
}

T_BOOL TsrvClientSendGmdAck(T_SRV_CLIENT client, T_INT4 seq_num) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_ACK));
  TipcMsgSetSender(msg, "_server");
  TipcMsgSetDest(msg, client->name);
  TipcMsgAppendInt4(msg, seq_num);
  {
    qs::ErrStateGuard keep;
    TsrvClientMsgSend(client, msg);
  }
  TipcMsgDestroy(msg);
  return T_TRUE;
}

T_BOOL TsrvClientSendGmdNack(T_SRV_CLIENT client, T_INT4 seq_num, T_CONST_STR failed_proc_name, T_INT4 err_num) {
  if (client == nullptr || failed_proc_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (seq_num == 0 || err_num == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_NACK));
  TipcMsgSetSender(msg, "_server");
  TipcMsgSetDest(msg, client->name);
  TipcMsgAppendInt4(msg, seq_num);
  TipcMsgAppendStr(msg, failed_proc_name);
  TipcMsgAppendInt4(msg, err_num);
  {
    qs::ErrStateGuard keep;
    TsrvClientMsgSend(client, msg);
  }
  TipcMsgDestroy(msg);
  return T_TRUE;
}

T_BOOL TsrvClientFlush(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (client->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  client_flush(client);
  return T_TRUE;
}

T_BOOL TsrvClientDestroy(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (client->busy) {
    qs::srv::client_mark_destroy(client);
    return T_TRUE;
  }
  if (!read_last_words(client)) return T_TRUE;
  if (qs::srv::client_leaves_in_slices(client)) return T_TRUE;
  qs::srv::client_destroy_now(client);
  return T_TRUE;
}

int srvClientSortInt4(T_PTR key1, T_PTR key2) {
  auto a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key1));
  auto b = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key2));
  return a < b ? -1 : 1;
}

T_BOOL TsrvClientPrint(T_SRV_CLIENT client, T_OUT_FUNC out) {
  if (client == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("name = <%s>\n", client->name);
  if (client->conn != nullptr)
    TipcConnPrint(client->conn, out);
  else
    out("conn = NULL\n");
  out("%schecking for writing.\n", client->write_sess_obj != nullptr ? "" : "not ");
  out("node = <%s>\n", client->node);
  out("user = <%s>\n", client->user);
  out("pid = <%d>\n", static_cast<int>(client->pid));
  out("arch = <%s>\n", client->arch);
  out("ident = <%s>\n", client->ident);
  out("app = <%s>\n", client->app != nullptr ? client->app->name : "<NONE>");
  out("disconnect_mode = <%s>\n", disconnect_mode_name(client->disconnect_mode));
  out("recv_table\n");
  print_keys(client->recv_table, out, "  %s\n");
  out("busy = %s\n", client->busy ? "true" : "false");
  out("destroy_flag = %s\n", client->destroy_flag ? "true" : "false");
  T_BOOL watching[4] = {T_FALSE, T_FALSE, T_FALSE, T_FALSE};
  TsrvMonProjectNamesGetWatch(client, &watching[0]);
  TsrvMonClientNamesGetWatch(client, &watching[1]);
  TsrvMonServerNamesGetWatch(client, &watching[2]);
  TsrvMonSubjectNamesGetWatch(client, &watching[3]);
  out("client %s watching app names.\n", watching[0] ? "is" : "is not");
  out("client %s watching client names.\n", watching[1] ? "is" : "is not");
  out("client %s watching server names.\n", watching[2] ? "is" : "is not");
  out("client %s watching dg names.\n", watching[3] ? "is" : "is not");
  out("watching receiving in the following dgs:\n");
  print_keys(client->subject_subscribe_watch_table, out, "  %s\n");
  out("watching receiving in the following clients:\n");
  print_keys(client->client_subscribe_watch_table, out, "  %s\n");
  out("watching time in the following clients:\n");
  print_keys(client->client_time_watch_table, out, "  %s\n");
  out("watching buffer in the following clients:\n");
  print_keys(client->client_buffer_watch_table, out, "  %s\n");
  out("watching recv messages in the following clients:\n");
  print_type_tables(client->client_msg_recv_watch_table, out);
  out("watching send messages in the following clients:\n");
  print_type_tables(client->client_msg_send_watch_table, out);
  out("monitoring polls in progress:\n");
  print_polls(client->mon_polls, out);
  out("pending acks sent from this client:\n");
  for (T_DEQUE_STRUCT *n = client->send_acks->next; n != client->send_acks; n = n->next)
    TsrvClientSendAckPrint(reinterpret_cast<T_SRV_CLIENT_SEND_ACK>(n), out);
  return T_TRUE;
}

}  // extern "C"
