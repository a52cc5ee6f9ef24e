// Connection callbacks: the eight kinds, where each keeps its lists, and how they are found and
// run in priority order.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "conn_record.h"
#include "crypt/crypt_internal.h"
#include "wire_internal.h"

namespace {

using qs::ipc::ConnLock;
using qs::ipc::ProcessLockHold;

struct KindInfo {
  T_INT4 number;
  const char *name;
  T_INT4 local_flag;  // 1: the connection keeps the lists in its record
};

constexpr KindInfo kKinds[] = {
    {T_CB_TYPE_CONN_ERROR, "conn_error", T_CB_INDIRECT},   {T_CB_TYPE_CONN_ACCEPT, "conn_accept", T_CB_INDIRECT},
    {T_CB_TYPE_CONN_READ, "conn_read", T_CB_DIRECT},       {T_CB_TYPE_CONN_WRITE, "conn_write", T_CB_DIRECT},
    {T_CB_TYPE_CONN_PROCESS, "conn_process", T_CB_DIRECT}, {T_CB_TYPE_CONN_QUEUE, "conn_queue", T_CB_DIRECT},
    {T_CB_TYPE_CONN_ENCODE, "conn_encode", T_CB_INDIRECT}, {T_CB_TYPE_CONN_DECODE, "conn_decode", T_CB_INDIRECT},
};

// The traffic counters named by conn_set_counting_cbs, and the routing callback named by
// conn_set_routing_cb (none until then).
std::atomic<T_CB_FUNC> g_counting_encode{nullptr};
std::atomic<T_CB_FUNC> g_counting_read{nullptr};
std::atomic<T_CB_FUNC> g_routing{nullptr};
std::atomic<T_IPC_MSG_TRAFFIC> g_counting_totals{nullptr};

// How a message of one type is processed on a connection, as its tables and lists stand: by a
// shared row alone; by the routing callback alone, without the list's frame; by the list to run
// (the type's own while it holds callbacks, else the default list); by that list merged with the
// all-types list; or by nothing.
struct ProcessCall {
  enum class How : uint8_t { kNothing, kRow, kRouting, kList, kMerged };
  How how;
  T_CB_FUNC func;  // the row's function, or the routing callback's
  T_CB_LIST list;
};

// The last type a thread found that for, and on which connection: a connection's messages come
// mostly of one type (a subscriber's data, a publisher's messages to route), so the next
// message mostly finds the same.  Kept while the connection's table of lists and shared rows is
// as it was (its epoch), no callback list changed anywhere (the callback generation: a callback
// created, destroyed or given another priority, a list destroyed) and the routing callback is
// the one named then.  An epoch is never given twice, so an entry of a destroyed connection
// matches no later one.  Thread-local: processing may run on several threads at once for one
// connection.
std::atomic<uint64_t> g_process_epochs{0};
struct LastProcessCall {
  T_IPC_CONN conn;
  uint64_t epoch;
  uint64_t generation;
  T_CB_FUNC routing;
  T_INT4 type;
  ProcessCall call;
};
thread_local LastProcessCall t_last_process_call __attribute__((tls_model("initial-exec"))) = {};

T_PTR num_key(T_INT4 num) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(num)); }

// Where a message-type number has its bit in the connection's process_types.
struct TypeBit {
  explicit TypeBit(T_INT4 num) : word(static_cast<uint32_t>(num) >> 6 & 3), bit(uint64_t{1} << (num & 63)) {}
  uint32_t word;
  uint64_t bit;
};

// The lists of one kind that a connection keeps in its record.
struct DirectLists {
  T_HASH_TABLE *by_type;
  T_CB_LIST *all_types;
};

DirectLists direct_lists(T_IPC_CONN conn, T_INT4 type_number) {
  switch (type_number) {
    case T_CB_TYPE_CONN_READ:
      return {&conn->read_cbs_by_type, &conn->global_read_cbs};
    case T_CB_TYPE_CONN_WRITE:
      return {&conn->write_cbs_by_type, &conn->global_write_cbs};
    case T_CB_TYPE_CONN_QUEUE:
      return {&conn->queue_cbs_by_type, &conn->global_queue_cbs};
    default:
      return {&conn->process_cbs_by_type, &conn->global_process_cbs};
  }
}

void new_process_epoch(T_IPC_CONN conn) {
  conn->process_epoch = g_process_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The list of a kind for a message-type number, made (with the table) when missing; a new
// process list begins with the connection's shared rows of that type.
T_CB_LIST type_list_ensure(T_IPC_CONN conn, T_INT4 type_number, T_CB_TYPE type, DirectLists lists, T_INT4 num) {
  if (*lists.by_type == nullptr) *lists.by_type = TutHashCreateInt(4);
  auto list = static_cast<T_CB_LIST>(qs::hash_find(*lists.by_type, num_key(num)));
  if (list != nullptr) return list;
  list = TutCbListCreate(type, conn);
  TutHashInsert(*lists.by_type, num_key(num), list);
  if (type_number == T_CB_TYPE_CONN_PROCESS) {
    const TypeBit at(num);
    conn->process_types[at.word] |= at.bit;
    new_process_epoch(conn);
    if (conn->shared_process_cbs != nullptr) {
      qs::ErrStateGuard keep;
      for (const qs::ipc::SharedProcessCb &row : conn->shared_process_cbs->of_type(num))
        TutCbListCbCreate(list, row.func, conn->shared_process_arg);
    }
  }
  return list;
}

// Every shared row of the connection becomes an ordinary callback in its type's list, and the
// connection keeps no table.
void shared_rows_to_lists(T_IPC_CONN conn) {
  const qs::ipc::SharedProcessCbs *table = conn->shared_process_cbs;
  if (table == nullptr) return;
  T_CB_TYPE type = qs::ipc::conn_cb_type(T_CB_TYPE_CONN_PROCESS);
  if (type == nullptr) return;
  const DirectLists lists = direct_lists(conn, T_CB_TYPE_CONN_PROCESS);
  for (T_INT4 num : table->types()) type_list_ensure(conn, T_CB_TYPE_CONN_PROCESS, type, lists, num);
  conn->shared_process_cbs = nullptr;
  conn->shared_process_arg = nullptr;
  new_process_epoch(conn);
}

// The function of the connection's shared row of the message's type, when the type has exactly
// that row and no list of the connection's own (which then holds the row).
T_CB_FUNC shared_process_func(T_IPC_CONN conn, T_INT4 num) {
  if (conn->shared_process_cbs == nullptr) return nullptr;
  std::span<const qs::ipc::SharedProcessCb> rows = conn->shared_process_cbs->of_type(num);
  if (rows.size() != 1) return nullptr;
  if (conn->process_cbs_by_type != nullptr && qs::hash_find(conn->process_cbs_by_type, num_key(num)) != nullptr)
    return nullptr;
  return rows.front().func;
}

// Adds a callback to the list for mt's number (mt NULL: the all-types list), making the table
// and the list when they are missing.  An all-types process callback is merged by priority with
// the per-type lists when called, so the shared rows become lists first.
T_CB direct_create(T_IPC_CONN conn, T_INT4 type_number, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  T_CB_TYPE type = qs::ipc::conn_cb_type(type_number);
  if (type == nullptr) return nullptr;
  DirectLists lists = direct_lists(conn, type_number);
  T_CB_LIST list;
  if (mt != nullptr) {
    list = type_list_ensure(conn, type_number, type, lists, mt->num);
  } else {
    if (type_number == T_CB_TYPE_CONN_PROCESS) shared_rows_to_lists(conn);
    if (*lists.all_types == nullptr) *lists.all_types = TutCbListCreate(type, conn);
    list = *lists.all_types;
  }
  return TutCbListCbCreate(list, func, arg);
}

// The list that holds mt's callbacks (or the all-types list), or NULL with error 8.
T_CB_LIST direct_find_list(T_IPC_CONN conn, T_INT4 type_number, T_IPC_MT mt) {
  if (TutCbTypeNumLookup(type_number) == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, nullptr);
  DirectLists lists = direct_lists(conn, type_number);
  T_CB_LIST list = nullptr;
  if (mt != nullptr) {
    if (*lists.by_type != nullptr) list = static_cast<T_CB_LIST>(qs::hash_find(*lists.by_type, num_key(mt->num)));
  } else {
    list = *lists.all_types;
  }
  return list != nullptr ? list : qs::fail(T_ERR_DOESNT_EXIST, nullptr);
}

T_CB direct_lookup(T_IPC_CONN conn, T_INT4 type_number, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  T_CB_LIST list = direct_find_list(conn, type_number, mt);
  if (list == nullptr) return nullptr;
  T_CB cb = TutCbListCbLookup(list, func, arg);
  return cb != nullptr ? cb : qs::fail(T_ERR_DOESNT_EXIST, nullptr);
}

// Read, write and queue callbacks are created and looked up under the connection's lock.
T_CB direct_locked(T_IPC_CONN conn, T_INT4 type_number, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg, bool create) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  ConnLock lock(conn);
  return create ? direct_create(conn, type_number, mt, func, arg) : direct_lookup(conn, type_number, mt, func, arg);
}

// The kinds kept by the callback type hold every connection's list in one table of the type,
// which the process mutex guards (after the connection's own lock, never before it).
T_CB kept_create(T_IPC_CONN conn, T_INT4 type_number, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  T_CB_TYPE type = qs::ipc::conn_cb_type(type_number);
  if (type == nullptr) return nullptr;
  ConnLock lock(conn);
  qs::ProcessLock table_lock;
  return TutCbTypeCbCreate(type, conn, func, arg);
}

T_CB kept_lookup(T_IPC_CONN conn, T_INT4 type_number, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  T_CB_TYPE type = TutCbTypeNumLookup(type_number);
  if (type == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, nullptr);
  ConnLock lock(conn);
  qs::ProcessLock table_lock;
  T_CB cb = TutCbTypeCbLookup(type, conn, func, arg);
  return cb != nullptr ? cb : qs::fail(T_ERR_DOESNT_EXIST, nullptr);
}

// The connection's list of a kind kept by the type, or NULL.
T_CB_LIST kept_list(T_INT4 type_number, T_IPC_CONN conn) {
  T_CB_TYPE type = TutCbTypeNumLookup(type_number);
  if (type == nullptr) return nullptr;
  qs::ErrStateGuard keep;
  qs::ProcessLock table_lock;
  T_CB_LIST list = nullptr;
  return TutCbTypeGetCbList(type, conn, &list) ? list : nullptr;
}

T_CB_LIST type_list(T_HASH_TABLE by_type, T_IPC_MSG msg) {
  return by_type != nullptr ? static_cast<T_CB_LIST>(qs::hash_find(by_type, num_key(msg->type))) : nullptr;
}

// How a message of the type is processed on the connection, found in its tables.  Most types
// have neither a list nor a row (a server's clients publish types it has no callback for): a
// clear bit says so without a lookup.  A type with a list of the connection's own never has a
// row apart from it (the list holds the row), and a type of several rows always has a list; a
// row never meets all-types callbacks (they turn the rows into lists).
[[gnu::noinline]] ProcessCall process_call_find(T_IPC_CONN conn, T_INT4 type, T_CB_FUNC routing) {
  using How = ProcessCall::How;
  const TypeBit at(type);
  T_CB_LIST list = nullptr;
  if ((conn->process_types[at.word] & at.bit) != 0) {
    if (conn->process_cbs_by_type != nullptr)
      list = static_cast<T_CB_LIST>(qs::hash_find(conn->process_cbs_by_type, num_key(type)));
    if (list == nullptr && conn->shared_process_cbs != nullptr) {
      std::span<const qs::ipc::SharedProcessCb> rows = conn->shared_process_cbs->of_type(type);
      if (rows.size() == 1) return {How::kRow, rows.front().func, nullptr};
    }
  }
  // A type whose only callback was destroyed keeps an empty list: its messages go to the
  // default callbacks again.
  if (qs::ipc::cb_list_count(list) == 0) list = conn->default_cbs;
  if (qs::ipc::cb_list_count(conn->global_process_cbs) > 0) return {How::kMerged, nullptr, list};
  const T_INT4 count = qs::ipc::cb_list_count(list);
  if (count == 0) return {How::kNothing, nullptr, nullptr};
  // The routing callback alone (its function is checked when it is called).
  if (count == 1 && routing != nullptr) return {How::kRouting, routing, list};
  return {How::kList, nullptr, list};
}

// The same, kept for the thread's next message.  Every message processed passes here.  The
// generation is read before the tables, so that a change while they are read makes the next
// message look again.
inline ProcessCall process_call(T_IPC_CONN conn, T_INT4 type) {
  LastProcessCall &last = t_last_process_call;
  const uint64_t generation = qs::cb_list_generation();
  const T_CB_FUNC routing = g_routing.load(std::memory_order_relaxed);
  if (last.conn == conn && last.type == type && last.epoch == conn->process_epoch && last.generation == generation &&
      last.routing == routing)
    return last.call;
  const ProcessCall call = process_call_find(conn, type, routing);
  last = {conn, conn->process_epoch, generation, routing, type, call};
  return call;
}

// Runs a per-type list and the all-types list merged by priority, the per-type callback first
// among equals; either may be missing.  Every message read, queued, written and processed passes
// here: it is part of each caller.
[[gnu::always_inline]] inline void call_merged(T_CB_LIST per_type, T_CB_LIST all_types, T_IPC_CONN conn,
                                               T_CB_DATA data) {
  if (per_type != nullptr && all_types != nullptr) {
    TutCbMergeCall(per_type, all_types, conn, data);
  } else if (per_type != nullptr) {
    qs::cb_list_run(per_type, conn, data);
  } else if (all_types != nullptr) {
    qs::cb_list_run(all_types, conn, data);
  }
}

// Runs the callbacks a type keeps for the connection (error, accept, encode, decode); the types
// call the object's list only, which runs without the process mutex.
void call_kept(T_INT4 type_number, T_IPC_CONN conn, T_CB_DATA data) {
  T_CB_LIST list = kept_list(type_number, conn);
  if (list != nullptr) TutCbListCall(list, conn, data);
}

T_PTR destroy_list(T_PTR, T_PTR value, T_PTR) {
  TutCbListDestroy(static_cast<T_CB_LIST>(value));
  return nullptr;
}

void destroy_lists(T_HASH_TABLE *by_type, T_CB_LIST *all_types) {
  if (*by_type != nullptr) TutHashDestroy(*by_type, destroy_list, nullptr);
  *by_type = nullptr;
  if (*all_types != nullptr) TutCbListDestroy(*all_types);
  *all_types = nullptr;
}

}  // namespace

namespace qs::ipc {

SharedProcessCbs::SharedProcessCbs(std::vector<SharedProcessCb> rows) : by_type_(std::move(rows)) {
  std::stable_sort(by_type_.begin(), by_type_.end(),
                   [](const SharedProcessCb &a, const SharedProcessCb &b) { return a.type < b.type; });
  for (const SharedProcessCb &row : by_type_)
    if (types_.empty() || types_.back() != row.type) types_.push_back(row.type);
}

std::span<const SharedProcessCb> SharedProcessCbs::of_type(T_INT4 type) const {
  auto first = std::lower_bound(by_type_.begin(), by_type_.end(), type,
                                [](const SharedProcessCb &row, T_INT4 t) { return row.type < t; });
  auto last = first;
  while (last != by_type_.end() && last->type == type) ++last;
  return {first, last};
}

void conn_share_process_cbs(T_IPC_CONN conn, const SharedProcessCbs *table, T_PTR arg) {
  if (conn == nullptr || table == nullptr) return;
  ProcessLockHold lock(conn, true);
  shared_rows_to_lists(conn);
  conn->shared_process_cbs = table;
  conn->shared_process_arg = arg;
  // The table stands for its rows only where the call path can run a row alone: a type of
  // several rows, a type the connection has a list of already, and all of them when an
  // all-types callback is merged in, get lists now.
  if (cb_list_count(conn->global_process_cbs) > 0) {
    shared_rows_to_lists(conn);
    return;
  }
  T_CB_TYPE type = conn_cb_type(T_CB_TYPE_CONN_PROCESS);
  if (type == nullptr) return;
  const DirectLists lists = direct_lists(conn, T_CB_TYPE_CONN_PROCESS);
  for (T_INT4 num : table->types()) {
    const bool own = conn->process_cbs_by_type != nullptr && qs::hash_find(conn->process_cbs_by_type, num_key(num)) != nullptr;
    if (own) {
      auto list = static_cast<T_CB_LIST>(qs::hash_find(conn->process_cbs_by_type, num_key(num)));
      qs::ErrStateGuard keep;
      for (const SharedProcessCb &row : table->of_type(num)) TutCbListCbCreate(list, row.func, arg);
    } else if (table->of_type(num).size() > 1) {
      type_list_ensure(conn, T_CB_TYPE_CONN_PROCESS, type, lists, num);
    } else {
      const TypeBit at(num);
      conn->process_types[at.word] |= at.bit;
    }
  }
  new_process_epoch(conn);
}

T_INT4 conn_process_type_cb_count(T_IPC_CONN conn, T_INT4 type) {
  if (conn->process_cbs_by_type != nullptr) {
    if (auto list = static_cast<T_CB_LIST>(qs::hash_find(conn->process_cbs_by_type, num_key(type))))
      return cb_list_count(list);
  }
  return conn->shared_process_cbs != nullptr ? static_cast<T_INT4>(conn->shared_process_cbs->of_type(type).size()) : 0;
}

T_CB_TYPE conn_cb_type(T_INT4 number) {
  for (const KindInfo &k : kKinds) {
    if (k.number == number) return qs::cb_type_ensure(k.number, k.name, T_CB_NO_GLOBALS, k.local_flag);
  }
  return qs::fail(T_ERR_VAL_INVALID, static_cast<T_CB_TYPE>(nullptr));
}

T_INT4 cb_list_count(T_CB_LIST list) {
  // This runs for every message processed: the count is read, not traversed, and the error
  // number stays as it is.
  return qs::cb_list_size(list);
}

T_INT4 conn_type_cb_count(T_IPC_CONN conn, T_INT4 type_number) { return cb_list_count(kept_list(type_number, conn)); }

T_CB_LIST conn_type_cb_list(T_IPC_CONN conn, T_INT4 type_number) { return kept_list(type_number, conn); }

bool conn_accept_cb_call(T_IPC_CONN server_conn, T_IPC_CONN accepted_conn) {
  T_IPC_CONN_ACCEPT_CB_DATA_STRUCT data{nullptr, accepted_conn};
  call_kept(T_CB_TYPE_CONN_ACCEPT, server_conn, reinterpret_cast<T_CB_DATA>(&data));
  return true;
}

bool conn_write_cb_call(T_IPC_CONN conn, T_IPC_MSG msg) {
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, msg};
  call_merged(type_list(conn->write_cbs_by_type, msg), conn->global_write_cbs, conn,
              reinterpret_cast<T_CB_DATA>(&data));
  return true;
}

namespace {

// Whether the list is the connection's own frame cipher followed by the traffic counter (its
// priority below the cipher's, so that it runs second and sees the frame's body).
bool cipher_then_counter(T_IPC_CONN conn, T_CB_LIST list, T_CB_FUNC counter) {
  if (conn->crypt == nullptr || counter == nullptr || list == nullptr || cb_list_count(list) != 2) return false;
  qs::ErrStateGuard keep;
  T_CB cipher = TutCbListCbLookup(list, TovEncodeCb, conn->crypt);
  T_CB count = TutCbListCbLookup(list, counter, nullptr);
  T_INT2 cipher_priority = 0, count_priority = 0;
  return cipher != nullptr && count != nullptr && TutCbGetPriority(cipher, &cipher_priority) &&
         TutCbGetPriority(count, &count_priority) && cipher_priority > count_priority;
}

// The connection's encode callback list.  Every message sent asks for it (under the write
// mutex): the list, its size and whether the traffic counter is its only callback are looked up
// again only after a callback list or a callback changed somewhere.  The generation is read
// before the lookup, so a change during the lookup makes the next call look again.
T_CB_LIST encode_list(T_IPC_CONN conn) {
  const uint64_t generation = qs::cb_list_generation();
  if (conn->encode_cbs_generation != generation) {
    T_CB_LIST found = kept_list(T_CB_TYPE_CONN_ENCODE, conn);
    const T_CB_FUNC counter = g_counting_encode.load(std::memory_order_relaxed);
    conn->encode_cbs = found;
    conn->encode_cbs_count = cb_list_count(found);
    conn->encode_cbs_counter = counter != nullptr && qs::cb_list_sole(found, counter, nullptr) ? counter : nullptr;
    // Sealed in place and counted after it, into the process's totals or by the counter's own call.
    conn->encode_cbs_cipher_counted = cipher_then_counter(conn, found, counter) ? T_TRUE : T_FALSE;
    conn->encode_cbs_generation = generation;
  }
  return conn->encode_cbs;
}

}  // namespace

bool conn_encodes_by_own_cipher(T_IPC_CONN conn, bool *counted) {
  *counted = false;
  if (conn->crypt == nullptr) return false;
  T_CB_LIST list = encode_list(conn);
  if (crypt::frame_cbs_sole(conn, list, true)) return true;
  *counted = conn->encode_cbs_cipher_counted;
  return *counted;
}

bool conn_encode_refused(T_IPC_CONN conn) {
  TutWarning("Connection <%s>: a message could not be encoded and was not sent.\n", conn->name);
  return qs::fail(T_ERR_MSG_CORRUPT, false);
}

bool conn_encode_cb_call(T_IPC_CONN conn, T_PTR packet, T_INT4 size, T_PTR *new_packet, T_INT4 *new_size,
                         T_IPC_MSG msg) {
  T_IPC_CONN_ENCODE_CB_DATA_STRUCT data{nullptr, packet, size, packet, size, msg};
  T_CB_LIST list = encode_list(conn);
  if (crypt::frame_cbs_sole(conn, list, true)) {
    // Only the connection's own frame cipher: its work without the callback call.
    crypt::frame_seal(conn, conn->crypt, packet, size, &data.packet, &data.packet_size);
  } else if (qs::cb_list_call_sole(list, g_counting_encode.load(std::memory_order_relaxed), conn,
                                   reinterpret_cast<T_CB_DATA>(&data))) {
    // Only the traffic counter: it ran without the list's call frame.
  } else if (list != nullptr && cb_list_count(list) > 0) {
    TutCbListCall(list, conn, reinterpret_cast<T_CB_DATA>(&data));
  }
  if (data.packet == nullptr || data.packet_size < 0) return conn_encode_refused(conn);
  *new_packet = data.packet;
  *new_size = data.packet_size;
  return true;
}

CountingEncode conn_counting_encode() {
  CountingEncode c;
  c.totals = g_counting_totals.load(std::memory_order_relaxed);
  if (c.totals != nullptr) c.func = g_counting_encode.load(std::memory_order_relaxed);
  return c;
}

void conn_count_sent_frame(T_IPC_CONN conn, T_IPC_MSG msg, T_PTR frame, T_INT4 size, T_INT4 packet_size) {
  const T_IPC_MSG_TRAFFIC totals = g_counting_totals.load(std::memory_order_relaxed);
  if (totals != nullptr) {
    conn_count_traffic(conn, totals, true, size);
    return;
  }
  const T_CB_FUNC counter = g_counting_encode.load(std::memory_order_relaxed);
  if (counter == nullptr) return;
  T_IPC_CONN_ENCODE_CB_DATA_STRUCT data{nullptr, frame, size, frame, packet_size, msg};
  counter(conn, reinterpret_cast<T_CB_DATA>(&data), nullptr);
}

void conn_set_counting_cbs(T_CB_FUNC encode, T_CB_FUNC read, T_IPC_MSG_TRAFFIC totals) {
  g_counting_encode.store(encode, std::memory_order_relaxed);
  g_counting_read.store(read, std::memory_order_relaxed);
  g_counting_totals.store(totals, std::memory_order_relaxed);
}

T_IPC_MSG_TRAFFIC conn_traffic_record(T_IPC_CONN conn) {
  if (conn->msg_traffic == nullptr)
    conn->msg_traffic = static_cast<T_IPC_MSG_TRAFFIC>(T_CALLOC(sizeof(T_IPC_MSG_TRAFFIC_STRUCT), "connection traffic"));
  return conn->msg_traffic;
}

void conn_set_routing_cb(T_CB_FUNC process) { g_routing.store(process, std::memory_order_relaxed); }

namespace {

// The callback part of conn_frame_routable, found in the connection's tables and lists.
[[gnu::noinline]] bool frame_routable_find(T_IPC_CONN conn, T_INT4 type, T_PTR routing_arg, T_CB_FUNC routing,
                                           T_CB_FUNC counting_read, T_IPC_MSG_TRAFFIC totals) {
  // Read: at most the traffic counter, for every type, with totals to count into in its place.
  T_CB_LIST read_of_type =
      conn->read_cbs_by_type != nullptr ? static_cast<T_CB_LIST>(qs::hash_find(conn->read_cbs_by_type, num_key(type))) : nullptr;
  if (cb_list_count(read_of_type) > 0) return false;
  if (cb_list_count(conn->global_read_cbs) > 0 &&
      (totals == nullptr || !qs::cb_list_sole(conn->global_read_cbs, counting_read, nullptr))) {
    return false;
  }
  if (type == T_MT_GMD_FAILURE) return false;
  // Processed: the routing callback with the router's argument, as the only default callback,
  // and nothing of the type's own or of every type.
  const TypeBit at(type);
  if ((conn->process_types[at.word] & at.bit) != 0 && conn->process_cbs_by_type != nullptr &&
      cb_list_count(static_cast<T_CB_LIST>(qs::hash_find(conn->process_cbs_by_type, num_key(type)))) > 0) {
    return false;
  }
  if (conn->shared_process_cbs != nullptr && !conn->shared_process_cbs->of_type(type).empty()) return false;
  if (cb_list_count(conn->global_process_cbs) > 0) return false;
  return routing != nullptr && qs::cb_list_sole(conn->default_cbs, routing, routing_arg);
}

// The last answer a thread found, kept as process_call keeps its own (see LastProcessCall): a
// publisher's packets come mostly of one type, one read after another.  Besides that key, the
// answer depends on the router's argument and the process's traffic counter and its totals.
struct LastRoutable {
  T_IPC_CONN conn;
  uint64_t epoch;
  uint64_t generation;
  T_CB_FUNC routing;
  T_PTR routing_arg;
  T_CB_FUNC counting_read;
  T_IPC_MSG_TRAFFIC totals;
  T_INT4 type;
  bool routable;
};
thread_local LastRoutable t_last_routable __attribute__((tls_model("initial-exec"))) = {};

}  // namespace

bool conn_frame_routable(T_IPC_CONN conn, T_INT4 type, T_CB_FUNC routing, T_PTR routing_arg) {
  // Queued: no queue callbacks, and no guaranteed-delivery bookkeeping that would take it.
  if (conn->queue_cbs_by_type != nullptr || conn->global_queue_cbs != nullptr || conn->auto_gmd) return false;
  LastRoutable &last = t_last_routable;
  // The generation first, so that a change while the lists are read makes the next packet look
  // again.
  const uint64_t generation = qs::cb_list_generation();
  if (routing == nullptr) routing = g_routing.load(std::memory_order_relaxed);
  const T_CB_FUNC counting_read = g_counting_read.load(std::memory_order_relaxed);
  const T_IPC_MSG_TRAFFIC totals = g_counting_totals.load(std::memory_order_relaxed);
  if (last.conn == conn && last.type == type && last.epoch == conn->process_epoch && last.generation == generation &&
      last.routing == routing && last.routing_arg == routing_arg && last.counting_read == counting_read &&
      last.totals == totals)
    return last.routable;
  const bool routable = frame_routable_find(conn, type, routing_arg, routing, counting_read, totals);
  last = {conn, conn->process_epoch, generation, routing, routing_arg, counting_read, totals, type, routable};
  return routable;
}

void conn_frame_read(T_IPC_CONN conn, T_INT4 size) {
  if (cb_list_count(conn->global_read_cbs) > 0)
    conn_count_traffic(conn, g_counting_totals.load(std::memory_order_relaxed), false, size);
}

bool conn_takes_packets_found(T_IPC_CONN conn, const CountingEncode &counting) {
  encode_list(conn);
  bool counted = false;
  if (conn->crypt != nullptr) return conn_encodes_by_own_cipher(conn, &counted);
  return conn->encode_cbs_count == 0 || (conn->encode_cbs_counter != nullptr && conn->encode_cbs_counter == counting.func);
}

void conn_cbs_destroy(T_IPC_CONN conn) {
  for (T_INT4 n : {T_CB_TYPE_CONN_ERROR, T_CB_TYPE_CONN_ACCEPT, T_CB_TYPE_CONN_ENCODE, T_CB_TYPE_CONN_DECODE}) {
    T_CB_TYPE type = TutCbTypeNumLookup(n);
    if (type != nullptr) {
      qs::ErrStateGuard keep;
      qs::ProcessLock table_lock;
      TutCbObjClear(type, conn);
    }
  }
  destroy_lists(&conn->read_cbs_by_type, &conn->global_read_cbs);
  destroy_lists(&conn->write_cbs_by_type, &conn->global_write_cbs);
  destroy_lists(&conn->queue_cbs_by_type, &conn->global_queue_cbs);
  destroy_lists(&conn->process_cbs_by_type, &conn->global_process_cbs);
  conn->shared_process_cbs = nullptr;
  conn->shared_process_arg = nullptr;
  for (uint64_t &word : conn->process_types) word = 0;
  conn->process_epoch = 0;
  if (conn->default_cbs != nullptr) TutCbListDestroy(conn->default_cbs);
  conn->default_cbs = nullptr;
}

}  // namespace qs::ipc

extern "C" {

// ---- creation and lookup -------------------------------------------------------------------

T_CB TipcConnErrorCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_create(conn, T_CB_TYPE_CONN_ERROR, func, arg);
}
T_CB TipcConnErrorCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_lookup(conn, T_CB_TYPE_CONN_ERROR, func, arg);
}
T_CB TipcConnAcceptCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_create(conn, T_CB_TYPE_CONN_ACCEPT, func, arg);
}
T_CB TipcConnAcceptCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_lookup(conn, T_CB_TYPE_CONN_ACCEPT, func, arg);
}
T_CB TipcConnEncodeCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_create(conn, T_CB_TYPE_CONN_ENCODE, func, arg);
}
T_CB TipcConnEncodeCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_lookup(conn, T_CB_TYPE_CONN_ENCODE, func, arg);
}
T_CB TipcConnDecodeCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_create(conn, T_CB_TYPE_CONN_DECODE, func, arg);
}
T_CB TipcConnDecodeCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  return kept_lookup(conn, T_CB_TYPE_CONN_DECODE, func, arg);
}

T_CB TipcConnReadCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  return direct_locked(conn, T_CB_TYPE_CONN_READ, mt, func, arg, true);
}
T_CB TipcConnReadCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  return direct_locked(conn, T_CB_TYPE_CONN_READ, mt, func, arg, false);
}
T_CB TipcConnWriteCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  return direct_locked(conn, T_CB_TYPE_CONN_WRITE, mt, func, arg, true);
}
T_CB TipcConnWriteCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  return direct_locked(conn, T_CB_TYPE_CONN_WRITE, mt, func, arg, false);
}
T_CB TipcConnQueueCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  return direct_locked(conn, T_CB_TYPE_CONN_QUEUE, mt, func, arg, true);
}
T_CB TipcConnQueueCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  return direct_locked(conn, T_CB_TYPE_CONN_QUEUE, mt, func, arg, false);
}

// Process and default callbacks: adding one waits until no thread runs process callbacks of the
// connection.
T_CB TipcConnProcessCbCreate(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  ProcessLockHold lock(conn, true);
  return direct_create(conn, T_CB_TYPE_CONN_PROCESS, mt, func, arg);
}
T_CB TipcConnProcessCbLookup(T_IPC_CONN conn, T_IPC_MT mt, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  // A shared row is looked up as the callback it stands for: the caller may change or destroy
  // it, so it becomes one in its type's list first.
  if (mt != nullptr && func != nullptr && arg == conn->shared_process_arg && shared_process_func(conn, mt->num) == func) {
    ProcessLockHold lock(conn, true);
    T_CB_TYPE type = qs::ipc::conn_cb_type(T_CB_TYPE_CONN_PROCESS);
    if (type != nullptr && conn->shared_process_cbs != nullptr)
      type_list_ensure(conn, T_CB_TYPE_CONN_PROCESS, type, direct_lists(conn, T_CB_TYPE_CONN_PROCESS), mt->num);
  }
  ProcessLockHold lock(conn, false);
  return direct_lookup(conn, T_CB_TYPE_CONN_PROCESS, mt, func, arg);
}

T_CB TipcConnDefaultCbCreate(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  T_CB_TYPE type = qs::ipc::conn_cb_type(T_CB_TYPE_CONN_PROCESS);
  if (type == nullptr) return nullptr;
  ProcessLockHold lock(conn, true);
  if (conn->default_cbs == nullptr) conn->default_cbs = TutCbListCreate(type, conn);
  return TutCbListCbCreate(conn->default_cbs, func, arg);
}
T_CB TipcConnDefaultCbLookup(T_IPC_CONN conn, T_CB_FUNC func, T_PTR arg) {
  if (conn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  if (TutCbTypeNumLookup(T_CB_TYPE_CONN_PROCESS) == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, nullptr);
  ProcessLockHold lock(conn, false);
  if (conn->default_cbs == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, nullptr);
  T_CB cb = TutCbListCbLookup(conn->default_cbs, func, arg);
  return cb != nullptr ? cb : qs::fail(T_ERR_DOESNT_EXIST, nullptr);
}

// ---- calling ---------------------------------------------------------------------------------

T_BOOL TipcConnErrorCbCall(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (TutCbTypeNumLookup(T_CB_TYPE_CONN_ERROR) == nullptr) return T_TRUE;
  // The callbacks see the failure and whatever they do leaves it for the caller to report.
  T_ERR_STATE state{};
  TutErrNumSave(&state);
  T_IPC_CONN_ERROR_CB_DATA_STRUCT data{nullptr, state.err_num, state.c_err_num, state.os_err_num,
                                       state.socket_err_num};
  call_kept(T_CB_TYPE_CONN_ERROR, conn, reinterpret_cast<T_CB_DATA>(&data));
  TutErrNumRestore(&state);
  return T_TRUE;
}

T_BOOL TipcConnReadCbCall(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 packet_size) {
  if (conn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_CONN_READ_CB_DATA_STRUCT data{nullptr, msg, packet_size};
  T_CB_LIST per_type = type_list(conn->read_cbs_by_type, msg);
  // Every message read passes here: the traffic counter alone runs without the list's frame.
  if (qs::ipc::cb_list_count(per_type) == 0 &&
      qs::cb_list_call_sole(conn->global_read_cbs, g_counting_read.load(std::memory_order_relaxed), conn,
                            reinterpret_cast<T_CB_DATA>(&data))) {
    return T_TRUE;
  }
  call_merged(per_type, conn->global_read_cbs, conn, reinterpret_cast<T_CB_DATA>(&data));
  return T_TRUE;
}

T_BOOL TipcConnQueueCbCall(T_IPC_CONN conn, T_IPC_MSG msg, T_BOOL insert_flag, T_INT4 position) {
  if (conn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_CONN_QUEUE_CB_DATA_STRUCT data{nullptr, msg, insert_flag, position};
  call_merged(type_list(conn->queue_cbs_by_type, msg), conn->global_queue_cbs, conn,
              reinterpret_cast<T_CB_DATA>(&data));
  return T_TRUE;
}

T_BOOL TipcConnProcDefCbCall(T_IPC_CONN conn, T_IPC_MSG msg) {
  if (conn == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, msg};
  const auto cb_data = reinterpret_cast<T_CB_DATA>(&data);
  const ProcessCall call = process_call(conn, msg->type);
  switch (call.how) {
    case ProcessCall::How::kRow:
      qs::cb_call_func(call.func, conn->shared_process_arg, conn, cb_data);
      break;
    case ProcessCall::How::kRouting:
      // Every message routed passes here: the routing callback alone runs without the list's
      // frame.
      if (qs::cb_list_call_sole(call.list, call.func, conn, cb_data)) break;
      [[fallthrough]];
    case ProcessCall::How::kList:
      qs::cb_list_run(call.list, conn, cb_data);
      break;
    case ProcessCall::How::kMerged:
      call_merged(call.list, conn->global_process_cbs, conn, cb_data);
      break;
    case ProcessCall::How::kNothing:
      break;
  }
  return T_TRUE;
}

T_BOOL TipcConnDecodeCbCall(T_IPC_CONN conn, T_PTR frame, T_INT4 frame_size, T_PTR *packet_return,
                            T_INT4 *size_return) {
  if (conn == nullptr || frame == nullptr || packet_return == nullptr || size_return == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  if (qs::ipc::conn_type_cb_count(conn, T_CB_TYPE_CONN_DECODE) == 0) {
    *packet_return = frame;
    *size_return = frame_size;
    return T_TRUE;
  }
  if (frame_size < 4) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  T_PTR body = static_cast<char *>(frame) + 4;
  T_IPC_CONN_DECODE_CB_DATA_STRUCT data{nullptr, body, frame_size - 4, body, frame_size - 4};
  call_kept(T_CB_TYPE_CONN_DECODE, conn, reinterpret_cast<T_CB_DATA>(&data));
  *packet_return = data.packet;
  *size_return = data.packet_size;
  return T_TRUE;
}

}  // extern "C"
