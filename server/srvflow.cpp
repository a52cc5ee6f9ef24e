// Flow control towards publishers.  A client or a server link whose waiting output passes the
// high-water mark holds back the clients that feed it: when a message read from a client is
// queued for a receiver above the mark, that client's processing stops after the message (the
// rest stays queued on its connection) and its connection leaves the dispatcher's read set, so
// its socket fills and its own sends wait.  Once every receiver that holds it has drained below
// the low-water mark, it is read again and its queued messages are processed first.  A server
// link is the receiver for every server whose first hop it is.  A direct server whose messages
// are being processed is held back the same way: the reading of its link pauses, its socket
// fills and the other server's output to this one grows, which holds back the clients that
// feed it there, so a slow receiver holds back publishers across the group.
//
// A receiver that stays above the mark longer than the hold time limit holds nobody any longer
// (until it drains below the low-water mark): its publishers go on and its output grows until
// the limit of client_max_buffer (a server link: _server_server_max_buffer) drops it, as
// without flow control.  So one receiver that has stopped reading delays its publishers for at
// most the time limit, and a publisher held back is read again in time for its keep-alive.  A
// paused server link must be read again before the other server's keep-alive to it fails: the
// pause begins with a keep-alive call to the other server (which counts its timeouts from what
// it last read), and a receiver that holds a link has the shorter of the hold time limit and
// half the shorter of the link's read and keep-alive timeouts as its limit.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "srvreaders.h"

namespace {

// A publisher whose messages are processed: a client, or a direct server (its link is read).
struct Feeder {
  T_SRV_CLIENT client = nullptr;
  T_SRV_SERVER server = nullptr;
  const void *key() const { return client != nullptr ? static_cast<const void *>(client) : server; }
};

// A publisher is held by its record's address.
using FeederKey = const void *;

struct Receiver {
  T_REAL8 since = 0.0;               // when its output passed the mark
  bool expired = false;              // held publishers longer than the time limit
  bool holds_link = false;           // has held a server link since it passed the mark
  std::vector<FeederKey> holds;      // the publishers it holds back
  const char *kind = "Client";       // "Server" for a server link
  std::string name;                  // the client's or the linked server's name
};

// A receiver is a client (its record) or a server link (its connection).
using ReceiverKey = const void *;

struct Held {
  int receivers = 0;  // the receivers holding it
  Feeder who;
};

struct State {
  std::unordered_map<ReceiverKey, Receiver> above;   // receivers above the high-water mark
  std::unordered_map<FeederKey, Held> held;          // the publishers held back
  uint64_t holds_total = 0;
};

State &state() {
  static State s;
  return s;
}

// Whose messages are being processed.  Set and put back around every message routed: kept
// apart from the state, without the first-use check of its function-local record.
constinit Feeder g_reading;

qs::OptionNumMemo &high_option() {
  static qs::OptionNumMemo memo("_server_client_high_water", 1024.0 * 1024.0);
  return memo;
}

qs::OptionNumMemo &low_option() {
  static qs::OptionNumMemo memo("_server_client_low_water", 256.0 * 1024.0);
  return memo;
}

qs::OptionNumMemo &hold_option() {
  static qs::OptionNumMemo memo("_server_client_hold_timeout", 5.0);
  return memo;
}

// How long a server link's reading may pause: half the shorter of the link's read and
// keep-alive timeouts (the group's servers share these settings).  The pause begins with a call
// that the other server reads, so it neither finds the link silent for its read timeout nor
// waits longer than its keep-alive timeout for the answer to a call of its own.
T_REAL8 link_pause_limit() {
  static qs::OptionNumMemo keep_alive("server_keep_alive_timeout", 5.0);
  static qs::OptionNumMemo read("server_read_timeout", 30.0);
  T_REAL8 shortest = 0.0;
  for (T_REAL8 t : {keep_alive.get(), read.get()})
    if (t > 0.0 && (shortest == 0.0 || t < shortest)) shortest = t;
  return shortest / 2.0;
}

T_IPC_CONN conn_of(const Feeder &f) { return f.client != nullptr ? f.client->conn : f.server->conn; }

bool gone(const Feeder &f) {
  return f.client != nullptr ? f.client->destroy_flag != T_FALSE : f.server->destroy_flag != T_FALSE;
}

void read_set_remove(const Feeder &f) {
  // A client read by a reader thread is not read by the routing thread while held: its reader
  // stops once a little waits, and its socket fills.
  if (f.client != nullptr && qs::srv::readers::pinned(f.client)) {
    qs::srv::readers::hold(f.client);
    return;
  }
  qs::ErrStateGuard keep;
  if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, conn_of(f), T_IO_CHECK_READ))
    TipcSessionObjectRemove(TsrvSession, obj);
}

// The publisher is read again: back in the read set, and called in the next dispatch even when
// its socket has nothing new (its queue may hold what the hold left unprocessed).
void read_set_restore(const Feeder &f) {
  T_IPC_CONN conn = conn_of(f);
  if (gone(f) || conn == nullptr) return;
  if (f.client != nullptr && qs::srv::readers::pinned(f.client)) {
    qs::srv::readers::resume(f.client);
    return;
  }
  qs::ErrStateGuard keep;
  T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, conn, T_IO_CHECK_READ);
  if (obj == nullptr) {
    obj = f.client != nullptr ? TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_READ, TsrvClientReadDf, f.client)
                              : TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_READ, TsrvServerReadDf, f.server);
    if (obj == nullptr) return;
    TipcSessionObjectSetPriority(obj, f.client != nullptr ? T_SRV_PRIORITY_CLIENT : T_SRV_PRIORITY_SERVER);
  }
  TipcSessionQueueReadyObject(obj);
}

void release(FeederKey publisher) {
  State &s = state();
  auto it = s.held.find(publisher);
  if (it == s.held.end()) return;
  if (--it->second.receivers > 0) return;
  const Feeder who = it->second.who;
  s.held.erase(it);
  if (who.client != nullptr) qs::srv::incomplete_restart(who.client);
  read_set_restore(who);
}

void release_all(Receiver &r) {
  std::vector<FeederKey> holds;
  holds.swap(r.holds);
  for (FeederKey p : holds) release(p);
}

// The receiver's hold time limit (0: none).
T_REAL8 limit_of(const Receiver &r, T_REAL8 hold_timeout) {
  if (!r.holds_link) return hold_timeout;
  const T_REAL8 pause = link_pause_limit();
  if (pause <= 0.0) return hold_timeout;
  return hold_timeout > 0.0 ? std::min(hold_timeout, pause) : pause;
}

// A link whose reading pauses tells the other server that this one lives: a keep-alive call
// (its answer waits with the rest), so that the other server's read timeout, and the wait for
// the answer to a call of its own still unread here, count from now.
void tell_alive(T_SRV_SERVER server) {
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL));
  if (call == nullptr) return;
  qs::ErrStateGuard keep;
  TipcConnMsgSend(server->conn, call);
  TipcMsgDestroy(call);
}

// Takes a publisher out of every receiver's holds.
void forget_feeder(FeederKey key) {
  State &s = state();
  if (g_reading.key() == key) g_reading = Feeder{};
  if (s.held.erase(key) != 0)
    for (auto &[receiver, r] : s.above) r.holds.erase(std::remove(r.holds.begin(), r.holds.end(), key), r.holds.end());
}

}  // namespace

namespace qs::srv::flow {

namespace {

Marks compute_marks() {
  Marks m;
  m.high = high_option().get();
  m.low = low_option().get();
  m.hold_timeout = hold_option().get();
  if (m.high <= 0.0) {
    m.high = m.low = 0.0;
    return m;
  }
  // The marks stay below the limit that drops a client, so that holding back comes first.
  if (TsrvClientMaxBuffer > 0) m.high = std::min(m.high, static_cast<T_REAL8>(TsrvClientMaxBuffer) / 2.0);
  m.low = std::min(m.low, m.high / 2.0);
  return m;
}

// The marks are read after every message queued for a client: worked out again only when an
// option or the buffer limit changed, and by those sends only once a pass (a value set during
// a pass holds from the next).
struct KeptMarks {
  bool known = false;
  uint64_t generation = 0;
  T_INT4 max_buffer = 0;
  Marks marks;
};
KeptMarks kept;

const Marks &current_marks() {
  const uint64_t generation = qs::option_generation();
  if (!kept.known || kept.generation != generation || kept.max_buffer != TsrvClientMaxBuffer) {
    kept.known = true;
    kept.marks = compute_marks();
    queued_mark = kept.marks.high > 0.0 ? kept.marks.high : std::numeric_limits<T_REAL8>::infinity();
    kept.generation = generation;
    kept.max_buffer = TsrvClientMaxBuffer;
  }
  return kept.marks;
}

}  // namespace

Marks marks() { return current_marks(); }

namespace {

// A receiver whose output passed the high-water mark: it holds back the publisher being read.
[[gnu::noinline]] void queued_above(ReceiverKey receiver, const char *kind, const char *name) {
  State &s = state();
  auto [it, fresh] = s.above.try_emplace(receiver);
  Receiver &r = it->second;
  if (fresh) {
    r.since = TutGetWallTime();
    r.kind = kind;
    r.name = name != nullptr ? name : "";
  }
  const Feeder publisher = g_reading;
  const FeederKey key = publisher.key();
  if (r.expired || key == nullptr || key == receiver || gone(publisher)) return;
  // A message from a server link that goes back out on the same link holds nothing.
  if (publisher.server != nullptr && publisher.server->conn == receiver) return;
  if (std::find(r.holds.begin(), r.holds.end(), key) != r.holds.end()) return;
  r.holds.push_back(key);
  if (publisher.server != nullptr) r.holds_link = true;
  ++s.holds_total;
  Held &h = s.held[key];
  h.who = publisher;
  if (h.receivers++ > 0) return;
  read_set_remove(publisher);
  if (publisher.server != nullptr) tell_alive(publisher.server);
}

}  // namespace

T_REAL8 queued_mark = -1.0;

namespace {

bool past_high(T_IPC_CONN conn) {
  const T_REAL8 high = kept.known ? kept.marks.high : current_marks().high;
  return high > 0.0 && conn != nullptr && static_cast<T_REAL8>(qs::ipc::conn_write_backlog(conn)) > high;
}

void drained(ReceiverKey receiver, T_IPC_CONN conn) {
  State &s = state();
  if (s.above.empty()) return;
  auto it = s.above.find(receiver);
  if (it == s.above.end()) return;
  if (conn != nullptr && static_cast<T_REAL8>(qs::ipc::conn_write_backlog(conn)) >= marks().low) {
    // Output a sealing thread holds drains without this thread: it tells when it is below.
    if (conn->write_owner != nullptr) conn->write_owner->notify_below(static_cast<int64_t>(marks().low));
    return;
  }
  Receiver r = std::move(it->second);
  s.above.erase(it);
  release_all(r);
}

// A receiver that goes: the publishers it holds are released.
void forget_receiver(ReceiverKey receiver) {
  State &s = state();
  auto it = s.above.find(receiver);
  if (it == s.above.end()) return;
  Receiver r = std::move(it->second);
  s.above.erase(it);
  release_all(r);
}

}  // namespace

void queued_past(T_SRV_CLIENT receiver) {
  if (past_high(receiver->conn)) queued_above(receiver, "Client", receiver->name);
}

void queued_past_link(T_IPC_CONN link) {
  if (past_high(link)) queued_above(link, "Server", link->unique_subject);
}

void drained(T_SRV_CLIENT receiver) { drained(receiver, receiver->conn); }

void link_drained(T_IPC_CONN link) { drained(link, link); }

void link_gone(T_SRV_SERVER server) {
  forget_receiver(server->conn);
  forget_feeder(server);
}

bool held(T_SRV_CLIENT client) {
  const State &s = state();
  return !s.held.empty() && s.held.count(client) != 0;
}

bool held(T_SRV_SERVER server) {
  const State &s = state();
  return !s.held.empty() && s.held.count(server) != 0;
}

ReadingScope::ReadingScope(T_SRV_CLIENT client) : previous_client_(g_reading.client), previous_server_(g_reading.server) {
  g_reading = Feeder{client, nullptr};
}
ReadingScope::ReadingScope(T_SRV_SERVER server) : previous_client_(g_reading.client), previous_server_(g_reading.server) {
  g_reading = Feeder{nullptr, server};
}
ReadingScope::~ReadingScope() { g_reading = Feeder{previous_client_, previous_server_}; }

void forget(T_SRV_CLIENT client) {
  forget_receiver(client);
  forget_feeder(client);
}

T_REAL8 wait() {
  State &s = state();
  if (s.above.empty()) return -1.0;
  const T_REAL8 hold_timeout = marks().hold_timeout;
  T_REAL8 now = TutGetWallTime(), w = -1.0;
  for (const auto &[receiver, r] : s.above) {
    if (r.expired || r.holds.empty()) continue;
    const T_REAL8 limit = limit_of(r, hold_timeout);
    if (limit <= 0.0) continue;
    T_REAL8 left = std::max(0.0, r.since + limit - now);
    if (w < 0.0 || left < w) w = left;
  }
  return w;
}

void expire() {
  State &s = state();
  const T_REAL8 hold_timeout = current_marks().hold_timeout;
  if (s.above.empty()) return;
  const T_REAL8 now = TutGetWallTime();
  std::vector<ReceiverKey> late;
  for (auto &[receiver, r] : s.above) {
    const T_REAL8 limit = limit_of(r, hold_timeout);
    if (!r.expired && limit > 0.0 && now - r.since >= limit) late.push_back(receiver);
  }
  for (ReceiverKey receiver : late) {
    auto it = s.above.find(receiver);
    if (it == s.above.end()) continue;
    Receiver &r = it->second;
    const T_REAL8 limit = limit_of(r, hold_timeout);
    r.expired = true;
    if (r.holds.empty()) continue;
    TsrvVerbose("%s <%s> has not taken its output for %s seconds: its publishers are no longer held back.\n",
                r.kind, r.name.c_str(), TutRealToStr(limit));
    release_all(r);
  }
}

size_t held_count() { return state().held.size(); }

uint64_t holds_total() { return state().holds_total; }

}  // namespace qs::srv::flow
