// Routing of the messages clients publish: the receivers come from the destination subject's
// route caches (or, for a destination without a record, from the subjects that match it), a
// load-balanced message goes to one receiver chosen by its mode, and copies to local clients
// are the one message object queued on each client's connection.
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gmd/gmd.h"
#include "internal.h"
#include "kind.h"
#include "srvfwd.h"

namespace {

using qs::srv::ary_add_once;
using qs::srv::ary_contains;

// The three receiver lists of a destination without a subject record: the own receivers of
// every subject that matches it (for a wildcard destination every subject, for a plain one
// the wildcard subjects), in the order the subjects were created, each receiver once.  A
// subject whose receivers are all in the lists already (thousands of one client's wildcard
// subscriptions) can add nothing, so it is not matched at all: the matches cost what the
// receivers add, not the number of subjects.
// A set of records by their address, for the receivers of one route: open addressing over a
// power-of-two table kept at most half full, so that a lookup is a multiplication and a probe
// or two, with no node per record.
class RecordSet {
 public:
  bool contains(T_PTR p) const { return !slots_.empty() && slots_[probe(p)] == p; }
  // False when the record was there already.
  bool insert(T_PTR p) {
    if (slots_.empty()) slots_.assign(16, nullptr);
    size_t at = probe(p);
    if (slots_[at] == p) return false;
    slots_[at] = p;
    if (++count_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  size_t probe(T_PTR p) const {
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots_[at] != nullptr && slots_[at] != p) at = (at + 1) & mask;
    return at;
  }
  void grow() {
    std::vector<T_PTR> old(slots_.size() * 2, nullptr);
    old.swap(slots_);
    for (T_PTR p : old)
      if (p != nullptr) slots_[probe(p)] = p;
  }

  std::vector<T_PTR> slots_;  // none until the first record
  size_t count_ = 0;
};

struct TempRoute {
  T_PTR_ARY servers = TutPtrAryCreate(4);
  T_PTR_ARY clients = TutPtrAryCreate(4);
  T_PTR_ARY wacls = TutPtrAryCreate(4);
  TempRoute(T_SRV_PROJECT project, const char *dest) {
    const bool wildcard = qs::srv::subject_has_wildcard(dest);
    std::vector<T_SRV_SUBJECT> candidates;
    qs::srv::subject_index_candidates(project, dest, candidates);
    qs::ErrStateGuard keep;
    const qs::ipc::SubjectMatcher matcher(dest);
    for (T_SRV_SUBJECT subject : candidates) {
      if (!wildcard && !qs::srv::subject_has_wildcard(subject->name)) continue;
      if (!adds_to_lists(subject)) continue;
      if (!matcher.matches(subject->name, true)) continue;
      add(subject);
    }
  }
  ~TempRoute() {
    for (T_PTR_ARY a : {servers, clients, wacls}) TutPtrAryDestroy(a, nullptr, nullptr);
  }
  TempRoute(const TempRoute &) = delete;
  TempRoute &operator=(const TempRoute &) = delete;

 private:
  // What each list holds, for the lookups: servers, clients, wacls.
  RecordSet listed_[3];

  static std::array<T_PTR_ARY, 3> tables(T_SRV_SUBJECT subject) {
    return {subject->server_subscribe_table, subject->recv_table, subject->wacl_recv_table};
  }
  bool adds_to_lists(T_SRV_SUBJECT subject) const {
    return adds_to(listed_[0], subject->server_subscribe_table) || adds_to(listed_[1], subject->recv_table) ||
           adds_to(listed_[2], subject->wacl_recv_table);
  }
  static bool adds_to(const RecordSet &listed, T_PTR_ARY from) {
    for (const T_PTR *item = from->ptr_ary, *end = item + T_GPA_COUNT(from); item != end; ++item)
      if (!listed.contains(*item)) return true;
    return false;
  }
  void add(T_SRV_SUBJECT subject) {
    const auto from = tables(subject);
    const T_PTR_ARY to[] = {servers, clients, wacls};
    for (size_t k = 0; k < from.size(); ++k)
      for (T_INT4 i = 0; i < T_GPA_COUNT(from[k]); ++i)
        if (listed_[k].insert(T_GPA_ITEM(from[k], i))) TutPtrAryAppend(to[k], T_GPA_ITEM(from[k], i), nullptr);
  }
};

// A receiver that load balancing may choose: a guaranteed-delivery receiver of the subject.
struct Candidate {
  T_SRV_GMD_CLIENT record;
  bool warm;
  bool non_lb;          // load balancing off for this subject: receives every message
  T_INT4 pending;       // receive acknowledgements it owes
};

// Whether the receiver has load balancing off for the subject (its table is usually empty).
bool lb_exempt(T_SRV_GMD_CLIENT record, T_SRV_SUBJECT subject) {
  return record->no_lb_subject_table != nullptr && T_GPA_COUNT(record->no_lb_subject_table) > 0 &&
         ary_contains(record->no_lb_subject_table, subject);
}

// The candidates of a subject in the order of its receivers table, without those behind a
// server too old for load balancing.  What a receiver owes is counted only for the mode that
// chooses by it.
void lb_candidates(T_SRV_SUBJECT subject, T_INT4 mode, std::vector<Candidate> &out) {
  out.clear();
  if (subject->gmd_recv_table == nullptr) return;
  const T_INT4 count = T_GPA_COUNT(subject->gmd_recv_table);
  out.reserve(static_cast<size_t>(count));
  for (T_INT4 i = 0; i < count; ++i) {
    auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(subject->gmd_recv_table, i));
    if (record->server != nullptr && record->server->protocol_version < 67) continue;
    out.push_back(Candidate{record, record->warm != 0, lb_exempt(record, subject),
                            mode == T_IPC_LB_FIFO ? qs::srv::gmd::pending_count(record) : 0});
  }
}

// The index after one of n, the first after the last.
inline T_INT4 lb_next(T_INT4 index, T_INT4 n) { return index + 1 < n ? index + 1 : 0; }

// The receiver the mode chooses among the n candidates visited from `start` on (at(i) gives the
// candidate at index i): round robin the first, fifo the first that owes the fewest
// acknowledgements, sorted the first name in case-blind order; among those not warm if there
// are any, else among the warm ones; one with load balancing off is never chosen.  -1 for none.
template <class At>
T_INT4 lb_choose(T_INT4 n, T_INT4 start, T_INT4 mode, const At &at) {
  T_INT4 chosen = -1;
  T_INT4 fallback = -1;
  T_INT4 best = INT_MAX;
  T_INT4 best_warm = INT_MAX;
  const char *chosen_name = nullptr;
  const char *fallback_name = nullptr;
  for (T_INT4 visited = 0, index = start; visited < n; ++visited, index = lb_next(index, n)) {
    const Candidate c = at(index);
    if (c.non_lb) continue;
    T_INT4 &pick = c.warm ? fallback : chosen;
    T_INT4 &best_count = c.warm ? best_warm : best;
    const char *&pick_name = c.warm ? fallback_name : chosen_name;
    switch (mode) {
      case T_IPC_LB_ROUND_ROBIN:
        if (pick == -1) pick = index;
        // Nothing later can take the turn of one that is not warm.
        if (!c.warm) return chosen;
        break;
      case T_IPC_LB_FIFO:
        if (best_count > 0 && c.pending < best_count) {
          pick = index;
          best_count = c.pending;
        }
        break;
      default:  // sorted
        if (pick == -1 || TutStrCmpi(c.record->name, pick_name) < 0) {
          pick = index;
          pick_name = c.record->name;
        }
        break;
    }
  }
  return chosen != -1 ? chosen : fallback;
}

// The first cursor of a subject's load balancing: a random receiver of the n, so that
// publishers that start together do not all begin with the same one.
void lb_cursor_start(T_SRV_SUBJECT subject, T_INT4 n) {
  if (subject->lb_cursor == -1) subject->lb_cursor = static_cast<T_INT4>(static_cast<uint32_t>(TutRandom()) % n);
}

// Where the scan of the receivers starts: after the cursor, inside the table whatever the
// cursor kept (receivers that left shift the indexes).
T_INT4 lb_scan_start(T_SRV_SUBJECT subject, T_INT4 n) {
  const int64_t next = static_cast<int64_t>(subject->lb_cursor) + 1;
  return static_cast<T_INT4>(next < n ? next : next % n);
}

// The connected client of a local receiver, as TsrvClientLookup finds it by the receiver's
// name: kept per receiver record and looked up again once a client joined or left a project or
// a receiver record was made or dropped since (qs::srv::client_names_generation).
struct LbClientSlot {
  T_SRV_GMD_CLIENT record;
  const char *name;
  T_SRV_PROJECT project;
  uint64_t generation;
  T_SRV_CLIENT client;
};
LbClientSlot g_lb_client_slots[64];

// The lookup when the kept one does not hold, out of line so that the kept one stays small.
[[gnu::noinline]] T_SRV_CLIENT lb_client_lookup(T_SRV_PROJECT project, T_SRV_GMD_CLIENT record, LbClientSlot *slot,
                                                uint64_t now) {
  T_SRV_CLIENT client = nullptr;
  {
    qs::ErrStateGuard keep;
    client = TsrvClientLookup(project, record->name);
  }
  if (slot != nullptr) *slot = LbClientSlot{record, record->name, project, now, client};
  return client;
}

inline T_SRV_CLIENT lb_client(T_SRV_PROJECT project, T_SRV_GMD_CLIENT record) {
  if (project == nullptr) return lb_client_lookup(project, record, nullptr, 0);
  const uint64_t now = qs::srv::client_names_generation();
  LbClientSlot &slot = g_lb_client_slots[(reinterpret_cast<uintptr_t>(record) * 0x9E3779B97F4A7C15ull) >> 58];
  if (slot.record == record && slot.name == record->name && slot.project == project && slot.generation == now)
    return slot.client;
  return lb_client_lookup(project, record, &slot, now);
}

// A subject whose receivers are all local with load balancing on for it, as load balancing
// reads it for every message: the connected client of each receiver (lb_client), in the order
// of the subject's receivers table.  Worked out from that table and kept per subject until a
// receivers table, a receiver's server or the subjects a receiver has load balancing off for
// change (qs::srv::receivers_generation), or a client joins or leaves a project or a receiver
// record is made or dropped (qs::srv::client_names_generation): one check per message instead
// of one per memo.
struct LocalGroup {
  T_SRV_SUBJECT subject = nullptr;
  T_PTR_ARY table = nullptr;
  T_INT4 count = 0;
  uint64_t receivers = 0;
  uint64_t names = 0;
  bool all = false;  // every receiver local with load balancing on
  std::vector<T_SRV_CLIENT> clients;
};

// The subject's kept group; nullptr when a receiver is behind a server or has load balancing
// off for the subject.
LocalGroup g_local_groups[16];

const LocalGroup *local_group(T_SRV_SUBJECT subject) {
  T_PTR_ARY table = subject->gmd_recv_table;
  const T_INT4 n = T_GPA_COUNT(table);
  const uint64_t receivers = qs::srv::receivers_generation();
  const uint64_t names = qs::srv::client_names_generation();
  LocalGroup &slot = g_local_groups[(reinterpret_cast<uintptr_t>(subject) * 0x9E3779B97F4A7C15ull) >> 60];
  if (slot.subject != subject || slot.table != table || slot.count != n || slot.receivers != receivers ||
      slot.names != names) {
    bool all = true;
    for (T_INT4 i = 0; all && i < n; ++i) {
      auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(table, i));
      all = record->server == nullptr && !lb_exempt(record, subject);
    }
    slot.clients.clear();
    for (T_INT4 i = 0; all && i < n; ++i)
      slot.clients.push_back(lb_client(subject->app, static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(table, i))));
    slot.subject = subject;
    slot.table = table;
    slot.count = n;
    slot.receivers = receivers;
    slot.names = names;
    slot.all = all;
  }
  return slot.all ? &slot : nullptr;
}

}  // namespace

namespace qs::srv {

bool lb_local_choice(T_SRV_SUBJECT subject, T_INT4 mode, LbChoice *choice) {
  T_PTR_ARY table = subject->gmd_recv_table;
  if (table == nullptr || (mode != T_IPC_LB_ROUND_ROBIN && mode != T_IPC_LB_FIFO && mode != T_IPC_LB_SORTED))
    return false;
  const T_INT4 n = T_GPA_COUNT(table);
  if (n == 0) return false;
  const LocalGroup *group = local_group(subject);
  if (group == nullptr) return false;
  // Every receiver is a candidate, in table order (what lb_candidates gives such a subject).
  auto at = [&](T_INT4 i) {
    auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(table, i));
    return Candidate{record, record->warm != 0, false, mode == T_IPC_LB_FIFO ? gmd::pending_count(record) : 0};
  };
  lb_cursor_start(subject, n);
  choice->cursor = lb_choose(n, lb_scan_start(subject, n), mode, at);
  choice->client = nullptr;
  if (choice->cursor == -1) return true;
  // A warm receiver owes nothing of a message without acknowledgements: it gets nothing.
  if (static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(table, choice->cursor))->warm == 0)
    choice->client = group->clients[static_cast<size_t>(choice->cursor)];
  return true;
}

}  // namespace qs::srv

namespace {

// What one load-balanced routing works in: kept from one message to the next, so that routing
// allocates nothing once the tables have their size.  A routing started while one runs (from a
// callback of its sends) works in a fresh one.
struct LbScratch {
  std::vector<Candidate> candidates;
  std::vector<const char *> names;
  T_PTR_ARY clients = nullptr;
  T_PTR_ARY servers = nullptr;
  bool in_use = false;
};

class LbScratchHold {
 public:
  LbScratchHold() : s_(kept().in_use ? local_ : kept()), own_(&s_ == &kept()) {
    s_.in_use = true;
    if (s_.clients == nullptr) s_.clients = TutPtrAryCreate(4);
    if (s_.servers == nullptr) s_.servers = TutPtrAryCreate(4);
    s_.names.clear();
  }
  ~LbScratchHold() {
    if (T_GPA_COUNT(s_.clients) > 0) TutPtrAryClear(s_.clients, nullptr, nullptr);
    if (T_GPA_COUNT(s_.servers) > 0) TutPtrAryClear(s_.servers, nullptr, nullptr);
    if (own_) s_.in_use = false;
    if (local_.clients != nullptr) TutPtrAryDestroy(local_.clients, nullptr, nullptr);
    if (local_.servers != nullptr) TutPtrAryDestroy(local_.servers, nullptr, nullptr);
  }
  LbScratchHold(const LbScratchHold &) = delete;
  LbScratchHold &operator=(const LbScratchHold &) = delete;
  LbScratch *operator->() { return &s_; }

 private:
  static LbScratch &kept() {
    static LbScratch scratch;
    return scratch;
  }
  LbScratch local_;
  LbScratch &s_;
  bool own_;
};

bool has_receivers(T_SRV_SUBJECT subject) {
  return T_GPA_COUNT(subject->wc_client_table) > 0 || T_GPA_COUNT(subject->wc_wacl_table) > 0 ||
         T_GPA_COUNT(subject->wc_server_table) > 0;
}

// The message is packed once for all the clients; the packet's buffer is kept from one
// routing to the next.
void send_to_clients(T_IPC_MSG msg, T_PTR_ARY clients) {
  if (clients == nullptr || T_GPA_COUNT(clients) == 0) return;
  if (T_GPA_COUNT(clients) == 1) {
    qs::ErrStateGuard keep;
    TsrvClientMsgSend(static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, 0)), msg);
    return;
  }
  static qs::ipc::SharedPacket kept;
  static bool kept_in_use = false;
  qs::ipc::SharedPacket local;
  qs::ipc::SharedPacket &packet = kept_in_use ? local : kept;
  const bool own_kept = !kept_in_use;
  kept_in_use = true;
  packet.packed = false;
  // A failed send marks that client; the others still get theirs, and the caller's error
  // number stays.
  qs::ErrStateGuard keep;
  for (T_INT4 i = 0; i < T_GPA_COUNT(clients); ++i)
    qs::srv::client_msg_send_shared(static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, i)), msg, packet);
  if (own_kept) kept_in_use = false;
}

// The copies of a message from another server: a client that came back warm gets no new
// guaranteed copy of that server's until its resend is on the way (gmd::group::held).
void send_to_clients_from_server(T_IPC_MSG msg, T_PTR_ARY clients) {
  if (!qs::srv::gmd::group::holding()) {
    send_to_clients(msg, clients);
    return;
  }
  T_PTR_ARY some = TutPtrAryCreate(4);
  for (T_INT4 i = 0; clients != nullptr && i < T_GPA_COUNT(clients); ++i) {
    auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, i));
    if (!qs::srv::gmd::group::held(client, msg)) TutPtrAryAppend(some, client, nullptr);
  }
  send_to_clients(msg, some);
  TutPtrAryDestroy(some, nullptr, nullptr);
}

void clear_dest_servers(T_IPC_MSG msg) {
  static T_PTR_ARY const none = TutPtrAryCreate(1);
  TipcMsgSetDestServerList(msg, none, T_TRUE);
}

// One copy per first hop to the servers of the list, each naming the servers behind that hop;
// the copies carry the project's name.
void send_to_servers(T_IPC_MSG msg, T_SRV_PROJECT project, T_PTR_ARY servers) {
  if (T_GPA_COUNT(servers) == 1) {
    qs::srv::msg_set_project(msg, project->name);
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(servers, 0));
    qs::srv::send_by_first_hop(msg, server, server->name);
    qs::srv::msg_set_project(msg, nullptr);
    return;
  }
  T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
  for (T_INT4 i = 0; i < T_GPA_COUNT(servers); ++i)
    TutPtrAryAppend(collected->dest_server_list, static_cast<T_SRV_SERVER>(T_GPA_ITEM(servers, i))->name, nullptr);
  qs::srv::msg_set_project(msg, project->name);
  qs::srv::send_by_first_hop(msg, collected);
  qs::srv::msg_set_project(msg, nullptr);
  TsrvDestServerListDestroy(collected);
}

}  // namespace

namespace qs::srv {

void msg_set_project(T_IPC_MSG msg, const char *name) {
  if (name == nullptr || *name != '\0') {
    qs::ipc::header_str_set(msg, &msg->app, name);
    return;
  }
  if (msg->app != nullptr) qs::ipc::header_str_release(msg, &msg->app);
  msg->app = TutStrDup(name);
}

T_INT4 next_server_seq_num() {
  // Unsigned arithmetic wraps without overflow; 0 is never handed out.
  TsrvServerHsn = static_cast<T_INT4>(static_cast<uint32_t>(TsrvServerHsn) + 1u);
  if (TsrvServerHsn == 0) TsrvServerHsn = 1;
  return TsrvServerHsn;
}

RouteOptions g_route_options;

const RouteOptions &route_options_read() {
  RouteOptions &options = g_route_options;
  const uint64_t now = qs::option_generation();
  if (now != options.generation) {
    qs::ErrStateGuard keep;
    std::string prefix;
    qs::option_str("default_subject_prefix", "/", &prefix);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    options.completed_prefix = std::move(prefix);
    const char *self = TipcSubjectGetUnique();
    options.server_name = self != nullptr ? self : "";
    options.max_subject_length = 65535.0;
    qs::option_num("_server_max_subject_length", 65535.0, &options.max_subject_length);
    T_REAL8 forward = 1.0;
    qs::option_num("_server_forward_fields", 1.0, &forward);
    options.forward_fields = forward != 0.0;
    T_REAL8 frames = 1.0;
    qs::option_num("_server_route_frames", 1.0, &frames);
    options.route_frames = frames != 0.0;
    options.writer_threads = 0.0;
    qs::option_num("_server_writer_threads", 0.0, &options.writer_threads);
    options.seal_threads = 0.0;
    qs::option_num("_server_seal_threads", 0.0, &options.seal_threads);
    options.generation = now;
  }
  return options;
}

void stamp_client_msg(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (client == nullptr || msg == nullptr || client->name == nullptr) return;
  // A client is recorded under its absolute name; its messages carry it as its own library
  // writes it once the connect exchange gave it the prefix.
  const RouteOptions &options = route_options();
  const bool sender_kept = sender_stamp_kept(client, msg->sender, options);
  const std::string &self = options.server_name;
  const bool server_kept = server_stamp_kept(msg->sender_server, options);
  if (sender_kept && server_kept) return;
  if (sender_kept && msg->fingerprint == T_MSG_FINGERPRINT && !msg->read_only) {
    // The usual case: a message as read, without the server's name.  The copy cannot fail, so
    // it goes without the setter's checks and the error state's guard.
    qs::ipc::header_str_set(msg, &msg->sender_server, self.c_str());
    return;
  }
  qs::ErrStateGuard keep;
  if (!sender_kept) TipcMsgSetSender(msg, absolute_subject(client->name).c_str());
  if (!server_kept) TipcMsgSetSenderServer(msg, self.c_str());
}

}  // namespace qs::srv

extern "C" {

void srvCbClientBuildRouteList(T_SRV_SUBJECT subject, T_PTR_ARY servers, T_PTR_ARY clients, T_PTR_ARY wacls) {
  if (subject == nullptr) return;
  for (auto [from, to] : {std::pair{subject->server_subscribe_table, servers}, std::pair{subject->recv_table, clients},
                          std::pair{subject->wacl_recv_table, wacls}}) {
    if (to == nullptr) continue;
    for (T_INT4 i = 0; i < T_GPA_COUNT(from); ++i) ary_add_once(to, T_GPA_ITEM(from, i));
  }
}

void srvCbClientRouteOne(T_IPC_MSG msg, T_SRV_SUBJECT subject, T_SRV_PROJECT project, T_SRV_CLIENT_SEND_ACK send_ack,
                         T_PTR_ARY servers, T_PTR_ARY clients) {
  if (msg == nullptr) return;
  // Every receiver owes an acknowledgement: connected, warm and remote ones alike.
  if (send_ack != nullptr && subject != nullptr && subject->gmd_recv_table != nullptr)
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->gmd_recv_table); ++i)
      qs::srv::gmd::recv_ack_add(send_ack, static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(subject->gmd_recv_table, i)));
  send_to_clients(msg, clients);
  if (servers == nullptr || T_GPA_COUNT(servers) == 0 || project == nullptr) return;
  send_to_servers(msg, project, servers);
}

T_BOOL srvCbClientRouteLoadBalanced(T_IPC_MSG msg, T_SRV_SUBJECT subject, T_SRV_CLIENT_SEND_ACK send_ack) {
  if (msg == nullptr || subject == nullptr || subject->gmd_recv_table == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (msg->lb_mode != T_IPC_LB_ROUND_ROBIN && msg->lb_mode != T_IPC_LB_FIFO && msg->lb_mode != T_IPC_LB_SORTED)
    return T_FALSE;
  // Every receiver local with load balancing on, nothing owed: one client at most gets it.
  qs::srv::LbChoice local;
  if (send_ack == nullptr && qs::srv::lb_local_choice(subject, msg->lb_mode, &local)) {
    subject->lb_cursor = local.cursor;
    if (local.client != nullptr) {
      qs::ErrStateGuard keep;
      TsrvClientMsgSend(local.client, msg);
    }
    return T_TRUE;
  }
  LbScratchHold scratch;
  std::vector<Candidate> &candidates = scratch->candidates;
  lb_candidates(subject, msg->lb_mode, candidates);
  const T_INT4 n = static_cast<T_INT4>(candidates.size());
  if (n == 0) return T_TRUE;
  lb_cursor_start(subject, n);
  const T_INT4 start = lb_scan_start(subject, n);
  T_PTR_ARY clients = scratch->clients;
  T_PTR_ARY servers = scratch->servers;
  std::vector<const char *> &names = scratch->names;
  // A warm receiver owes the message and gets it when it comes back (the resend); it is named
  // only when it owes it.
  auto deliver = [&](const Candidate &c, bool chosen) {
    if (send_ack != nullptr) qs::srv::gmd::recv_ack_add(send_ack, c.record);
    if (chosen || send_ack != nullptr || !c.warm) names.push_back(c.record->name);
    if (c.warm) return;
    if (c.record->server != nullptr) {
      ary_add_once(servers, c.record->server);
      return;
    }
    // The connected client of a local receiver is looked up only for the receivers that get
    // the message, not for every candidate.
    if (T_SRV_CLIENT client = lb_client(subject->app, c.record)) ary_add_once(clients, client);
  };
  // Receivers with load balancing off get every message, in the order of the scan; then the
  // one the mode chooses among the others.
  for (T_INT4 visited = 0, index = start; visited < n; ++visited, index = lb_next(index, n))
    if (candidates[static_cast<size_t>(index)].non_lb) deliver(candidates[static_cast<size_t>(index)], false);
  subject->lb_cursor = lb_choose(n, start, msg->lb_mode, [&](T_INT4 i) { return candidates[static_cast<size_t>(i)]; });
  if (subject->lb_cursor != -1) deliver(candidates[static_cast<size_t>(subject->lb_cursor)], true);
  // The names of the chosen receivers travel only to other servers, which deliver to them
  // alone; local receivers are handed the message directly.
  if (names.empty()) return T_TRUE;
  send_to_clients(msg, clients);
  if (T_GPA_COUNT(servers) > 0) {
    auto list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * names.size(), "string list"));
    for (size_t i = 0; i < names.size(); ++i) list[i] = TutStrDup(names[i]);
    TipcMsgSetDestClientList(msg, list, static_cast<T_INT4>(names.size()));
    srvCbClientRouteOne(msg, nullptr, subject->app, nullptr, servers, nullptr);
    TipcMsgSetDestClientList(msg, nullptr, 0);
  }
  return T_TRUE;
}

T_BOOL TsrvServerRouteMsg(T_IPC_MSG msg) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  const char *self = TipcSubjectGetUnique();
  bool here = false;
  std::vector<std::string> others;
  for (T_INT4 i = 0; i < msg->num_dest_servers; ++i) {
    if (self != nullptr && TutStrCmpi(msg->dest_server_list[i], self) == 0)
      here = true;
    else
      others.emplace_back(msg->dest_server_list[i]);
  }
  if (others.empty()) return here ? T_TRUE : T_FALSE;
  // One copy per first hop, with the names behind it; names of servers this server does not
  // know (or cannot reach) are dropped by the split.
  T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
  for (std::string &name : others) TutPtrAryAppend(collected->dest_server_list, name.data(), nullptr);
  clear_dest_servers(msg);
  qs::srv::send_by_first_hop(msg, collected);
  TsrvDestServerListDestroy(collected);
  return here ? T_TRUE : T_FALSE;
}

void TsrvCbServerClientRouteMsg(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  auto *cb_data = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  auto from = static_cast<T_SRV_SERVER>(arg);
  if (cb_data == nullptr || from == nullptr || !qs::ipc::msg_valid(cb_data->msg)) return;
  T_IPC_MSG msg = cb_data->msg;
  if (!TsrvServerRouteMsg(msg)) return;
  T_SRV_PROJECT project = nullptr;
  if (msg->app != nullptr) {
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(msg->app);
  }
  qs::srv::msg_set_project(msg, nullptr);
  clear_dest_servers(msg);
  if (project == nullptr || msg->dest == nullptr) return;
  // A guaranteed copy sent again passes: the server that had it may have lost the receiver's
  // acknowledgement with a server between them, and the receiver's own connection knows a copy
  // it had (and acknowledges it again).
  const bool resent = msg->resend_mode && msg->delivery_mode != T_IPC_DELIVERY_BEST_EFFORT;
  if (msg->server_seq_num > 0 && !resent) {
    T_SRV_SERVER sender = nullptr;
    {
      qs::ErrStateGuard keep;
      if (msg->sender_server != nullptr) sender = TsrvServerLookup(msg->sender_server);
    }
    if (sender != nullptr) {
      T_BOOL dup = T_FALSE;
      TsrvServerMsgCheckDup(sender, msg, &dup);
      if (dup) return;
    } else {
      TutWarning("%s: could not lookup server %s", qs::srv::kind().client_route_handler,
                 msg->sender_server != nullptr ? msg->sender_server : "");
    }
  }
  if (msg->num_dest_clients > 0) {
    for (T_INT4 i = 0; i < msg->num_dest_clients; ++i) {
      qs::ErrStateGuard keep;
      T_SRV_CLIENT to = TsrvClientLookup(project, msg->dest_client_list[i]);
      if (to != nullptr && !qs::srv::gmd::group::held(to, msg)) TsrvClientMsgSend(to, msg);
    }
    return;
  }
  T_SRV_SUBJECT subject = nullptr;
  {
    qs::ErrStateGuard keep;
    subject = TsrvSubjectLookup(project, msg->dest);
  }
  if (subject != nullptr && subject->wc_client_table != nullptr) {
    send_to_clients_from_server(msg, subject->wc_client_table);
  } else {
    // A subject kept without route caches (the broker's form) adds its own clients to those of
    // the wildcard subjects that match the destination.
    TempRoute route(project, msg->dest);
    if (subject != nullptr) srvCbClientBuildRouteList(subject, nullptr, route.clients, nullptr);
    send_to_clients_from_server(msg, route.clients);
  }
}

void TsrvCbClientRouteMsg(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  auto *cb_data = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (cb_data == nullptr || client == nullptr || !qs::ipc::msg_valid(cb_data->msg)) return;
  T_IPC_MSG msg = cb_data->msg;
  const qs::srv::RouteOptions &options = qs::srv::route_options();
  qs::srv::fwd::Scope forward(client, msg, options);
  const bool guaranteed = msg->delivery_mode != T_IPC_DELIVERY_BEST_EFFORT;
  if (msg->dest == nullptr || msg->sender == nullptr) {
    // Only the header, and at most once a second per client: a client must not be able to grow
    // the log as fast as it sends.
    long held = 0;
    if (qs::srv::warn_throttled(client, "NULL dest or sender", &held)) {
      TutWarning("TsrvCbClientRouteMsg: received msg (type %ld) with NULL dest or sender%s.\n",
                 static_cast<long>(msg->type), qs::srv::held_back(held).c_str());
      TutOut("  sender = <%s>, dest = <%s>, %ld fields\n", msg->sender != nullptr ? msg->sender : "NULL",
             msg->dest != nullptr ? msg->dest : "NULL", static_cast<long>(msg->num_fields));
    }
    if (guaranteed && msg->seq_num != 0) TsrvClientSendGmdNack(client, msg->seq_num, "N/A", T_ERR_NULL_PTR);
    return;
  }
  T_SRV_PROJECT project = client->app;
  if (project == nullptr) return;
  const size_t dest_length = std::strlen(msg->dest);
  if (qs::srv::subject_too_long(options, client, msg->dest, dest_length, "message")) {
    if (guaranteed && msg->seq_num != 0) TsrvClientSendGmdNack(client, msg->seq_num, "N/A", T_ERR_VAL_TOO_LARGE);
    return;
  }
  const bool balanced = msg->lb_mode != T_IPC_LB_NONE;
  // A message to one client behind a given server.
  if (msg->num_dest_servers > 0 && !guaranteed && !balanced && !qs::srv::subject_has_wildcard(msg->dest)) {
    qs::srv::msg_set_project(msg, project->name);
    if (TsrvServerRouteMsg(msg)) {
      qs::ErrStateGuard keep;
      if (T_SRV_CLIENT to = TsrvClientLookup(project, msg->dest)) TsrvClientMsgSend(to, msg);
    }
    qs::srv::msg_set_project(msg, nullptr);
    return;
  }
  T_SRV_SUBJECT subject = qs::srv::subject_lookup(project, msg->dest, dest_length);
  if (!guaranteed && !balanced) {
    if (subject != nullptr) {
      srvCbClientRouteOne(msg, subject, project, nullptr, subject->wc_server_table, subject->wc_client_table);
    } else {
      TempRoute route(project, msg->dest);
      srvCbClientRouteOne(msg, nullptr, project, nullptr, route.servers, route.clients);
    }
    return;
  }
  if (subject == nullptr) subject = TsrvSubjectCreate(project, msg->dest);
  if (subject == nullptr) return;
  subject->gmd_publish_time = qs::srv::pass_wall_time();
  // An init of the subject waits for other servers: the message waits with it.
  if (subject->gmd_init_table != nullptr) {
    TutPtrAryAppend(subject->gmd_init_table, client, nullptr);
    client->blocked = T_TRUE;
    TipcConnMsgInsert(client->conn, msg, 0);
    return;
  }
  if (subject->gmd_recv_table == nullptr && srvCbClientGmdInit(client, msg, subject)) return;
  T_SRV_CLIENT_SEND_ACK send_ack = nullptr;
  if (guaranteed) {
    msg->server_seq_num = qs::srv::next_server_seq_num();
    if (msg->seq_num != 0) {
      {
        qs::ErrStateGuard keep;
        // A copy the client sends again while the first is pending is the same message.
        if (TsrvClientSendAckLookup(client, msg) != nullptr) return;
      }
      send_ack = TsrvClientSendAckCreate(msg, client);
    }
  }
  const bool receivers = subject->gmd_recv_table != nullptr && T_GPA_COUNT(subject->gmd_recv_table) > 0;
  // Subscribers behind other servers get the message even while none of them is known here as
  // a receiver that owes an acknowledgement.
  if (receivers || T_GPA_COUNT(subject->wc_server_table) > 0) {
    if (balanced) {
      qs::ErrStateGuard keep;
      srvCbClientRouteLoadBalanced(msg, subject, send_ack);
    } else {
      srvCbClientRouteOne(msg, subject, project, send_ack, subject->wc_server_table, subject->wc_client_table);
    }
  }
  // Nobody owes it (no receiver, or load balancing could choose none): answered now.
  if (guaranteed && (send_ack == nullptr || T_GPA_COUNT(send_ack->recv_ack_table) == 0)) {
    qs::srv::gmd::answer_no_receivers(client, msg);
    if (send_ack != nullptr) TsrvClientSendAckDestroy(send_ack);
  }
  // A subject nobody receives keeps no publishing state worth its record: one that nothing
  // else uses goes again.
  if (!receivers && !has_receivers(subject)) {
    qs::ErrStateGuard keep;
    TsrvSubjectDestroy(subject);
  }
}

}  // extern "C"
