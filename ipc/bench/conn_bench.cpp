// Messages per second between two processes over one connection, on the local link and on TCP
// loopback.  One process sends batches of small messages (binary data of 16 or 128 bytes) with
// the default auto-flush size of 8192 bytes; the other reads them in its main loop.  A batch
// ends with a sync message that the reader answers once it has processed everything before
// it, so a batch's time covers sending, reading, unpacking and processing.  Each figure is run
// both ways: the accepted connection sending to the client, and the client sending back.
// Besides messages per second, each figure gives the CPU time per message of the sending and
// of the reading process (what the throughput would be bounded by on an idle machine).
//
// The guaranteed rows (BM_Guaranteed) send guaranteed messages from the accepted side with at
// most 1000 unacknowledged, the reader acknowledging each once processed; the figure is
// messages acknowledged per second, in file mode (spool and table files in a temporary
// directory), in memory mode, and best-effort beside (ended by one sync).
//
// The secured rows (BM_Secured) send from the accepted side as BM_Messages does, plain, on a
// connection whose encryption is switched on (frames encrypted, no pre-shared key), and with
// the data type sealed (each message sealed by the sender and unsealed by the reader).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qsipc.h"

namespace {

constexpr T_INT4 kBatch = 200000;
constexpr T_INT4 kDataType = 9101;
constexpr T_INT4 kSyncType = 9103;  // answered by kSyncType + 1
constexpr T_INT4 kGoType = 9105;    // asks the client to send one batch

T_IPC_MT g_data_mt, g_sync_mt, g_sync_ack_mt, g_go_mt;
T_INT4 g_received = 0;
bool g_synced = false;
T_INT4 g_size = 16;
// CPU nanoseconds of the last batch: this process's reading since the last sync, and what the
// two sides reported.
int64_t g_read_mark = 0;
T_INT4 g_sender_ns = 0, g_reader_ns = 0;
// The reading child keeps its table of sequence numbers in memory (the memory rows).
bool g_child_memory = false;

int64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

T_INT4 int4_field(T_IPC_MSG msg) {
  T_INT4 v = 0;
  TipcMsgSetCurrent(msg, 0);
  TipcMsgNextInt4(msg, &v);
  return v;
}

void register_types() {
  if (g_data_mt != nullptr) return;
  g_data_mt = TipcMtCreate("bench_data", kDataType, "binary");
  g_sync_mt = TipcMtCreate("bench_sync", kSyncType, "int4");
  g_sync_ack_mt = TipcMtCreate("bench_sync_ack", kSyncType + 1, "int4");
  g_go_mt = TipcMtCreate("bench_go", kGoType, "int4");
}

// Sends one batch and waits until the reader has processed it.
bool send_batch(T_IPC_CONN conn) {
  std::vector<char> payload(static_cast<size_t>(g_size), 'q');
  const int64_t start = cpu_ns();
  T_IPC_MSG msg = TipcMsgCreate(g_data_mt);
  TipcMsgAppendBinary(msg, payload.data(), g_size);
  for (T_INT4 i = 0; i < kBatch; ++i) {
    if (!TipcConnMsgSend(conn, msg)) return false;
  }
  TipcMsgDestroy(msg);
  g_sender_ns = static_cast<T_INT4>(cpu_ns() - start);
  if (!TipcConnMsgWrite(conn, g_sync_mt, T_IPC_FT_INT4, g_sender_ns, 0) || !TipcConnFlush(conn)) return false;
  T_IPC_MSG ack = TipcConnMsgSearchType(conn, 60.0, g_sync_ack_mt);
  if (ack == nullptr) return false;
  g_reader_ns = int4_field(ack);
  TipcMsgDestroy(ack);
  return true;
}

void on_data(T_PTR, T_CB_DATA, T_PTR) { ++g_received; }
void on_sync(T_PTR conn, T_CB_DATA data, T_PTR) {
  g_sender_ns = int4_field(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg);
  int64_t now = cpu_ns();
  g_reader_ns = static_cast<T_INT4>(now - g_read_mark);
  g_read_mark = now;
  TipcConnMsgWrite(static_cast<T_IPC_CONN>(conn), g_sync_ack_mt, T_IPC_FT_INT4, g_reader_ns, 0);
  TipcConnFlush(static_cast<T_IPC_CONN>(conn));
  g_received = 0;
  g_synced = true;
}
void on_go(T_PTR conn, T_CB_DATA, T_PTR) {
  if (!send_batch(static_cast<T_IPC_CONN>(conn))) _exit(3);
}

void add_reader_cbs(T_IPC_CONN conn) {
  TipcConnProcessCbCreate(conn, g_data_mt, on_data, nullptr);
  TipcConnProcessCbCreate(conn, g_sync_mt, on_sync, nullptr);
  TipcConnProcessCbCreate(conn, g_go_mt, on_go, nullptr);
}

struct Peer {
  T_IPC_CONN conn = nullptr;
  pid_t child = -1;
};

// A connection from this process (the accepting side) to a child that connected as a client
// and then reads, answers syncs and sends batches on request, until the connection ends.
Peer start_peer(bool tcp) {
  register_types();
  static int serial = 0;
  T_IPC_CONN server = nullptr;
  std::string client_name;
  if (tcp) {
    server = TipcConnCreateServerTcp(0);
    T_INT4 fd = -1;
    if (server == nullptr || !TipcConnGetSocket(server, &fd)) return {};
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    client_name = "tcp:127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  } else {
    std::string address = "bench_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    server = TipcConnCreateServer(("local:_node:" + address).c_str());
    client_name = "local:_node:" + address;
  }
  if (server == nullptr) return {};
  pid_t child = fork();
  if (child == 0) {
    TipcConnDestroy(server);
    T_IPC_CONN conn = TipcConnCreateClient(client_name.c_str());
    if (conn == nullptr) _exit(2);
    if (g_child_memory) TipcConnSetGmdBaseName(conn, "_memory");
    add_reader_cbs(conn);
    TipcConnMainLoop(conn, -1.0);
    _exit(0);
  }
  Peer peer;
  peer.child = child;
  peer.conn = TipcConnAccept(server);
  TipcConnDestroy(server);
  if (peer.conn != nullptr) add_reader_cbs(peer.conn);
  return peer;
}

void stop_peer(Peer &peer) {
  if (peer.conn != nullptr) TipcConnDestroy(peer.conn);
  int status = 0;
  if (peer.child > 0) waitpid(peer.child, &status, 0);
}

// Reads in this process's main loop until the client's batch is done.
bool read_batch(T_IPC_CONN conn) {
  g_synced = false;
  g_read_mark = cpu_ns();
  if (!TipcConnMsgWrite(conn, g_go_mt, T_IPC_FT_INT4, kBatch, 0) || !TipcConnFlush(conn)) return false;
  while (!g_synced) {
    if (!TipcConnCheck(conn, T_IO_CHECK_READ, 60.0) || !TipcConnMainLoop(conn, 0.0)) return false;
  }
  return true;
}

void BM_Messages(benchmark::State &state) {
  const bool tcp = state.range(0) != 0;
  g_size = static_cast<T_INT4>(state.range(1));
  const bool client_sends = state.range(2) != 0;
  Peer peer = start_peer(tcp);
  if (peer.conn == nullptr) {
    state.SkipWithError("no connection");
    stop_peer(peer);
    return;
  }
  double sender_ns = 0, reader_ns = 0;
  bool first = true;
  for (auto _ : state) {
    bool ok = client_sends ? read_batch(peer.conn) : send_batch(peer.conn);
    if (!ok) {
      state.SkipWithError("batch failed");
      break;
    }
    // The reading child's first figure also covers its start; it is left out.
    if (!first || client_sends) {
      sender_ns += g_sender_ns;
      reader_ns += g_reader_ns;
    }
    first = false;
  }
  int64_t counted = state.iterations() - (client_sends ? 0 : 1);
  if (counted > 0) {
    state.counters["sender_ns_per_msg"] = sender_ns / (static_cast<double>(counted) * kBatch);
    state.counters["reader_ns_per_msg"] = reader_ns / (static_cast<double>(counted) * kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(std::string(tcp ? "tcp" : "local") + ", " + std::to_string(g_size) + " bytes, " +
                 (client_sends ? "client sends" : "accepted side sends"));
  stop_peer(peer);
}

void args(benchmark::internal::Benchmark *b) {
  for (int tcp : {0, 1}) {
    for (int size : {16, 128}) {
      for (int dir : {0, 1}) b->Args({tcp, size, dir});
    }
  }
}
BENCHMARK(BM_Messages)->Apply(args)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arguments: TCP or the local link, payload bytes, mode (0 plain, 1 encrypted connection,
// 2 sealed messages).  The sealing flag and key are set before the reading child is forked,
// so that it unseals.
void BM_Secured(benchmark::State &state) {
  const bool tcp = state.range(0) != 0;
  g_size = static_cast<T_INT4>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  register_types();
  static char key[] = "the benchmark's sealing key";
  if (mode == 2) {
    TovMsgSetEncryptKey(nullptr, key, static_cast<T_INT4>(sizeof key - 1));
    TovMtSetEncryption(g_data_mt, 1);
  }
  Peer peer = start_peer(tcp);
  if (peer.conn == nullptr || (mode == 1 && !TovSetEncryptionOn(peer.conn, nullptr, 0))) {
    state.SkipWithError("no connection");
    stop_peer(peer);
    return;
  }
  double sender_ns = 0, reader_ns = 0;
  bool first = true;
  for (auto _ : state) {
    if (!send_batch(peer.conn)) {
      state.SkipWithError("batch failed");
      break;
    }
    if (!first) {
      sender_ns += g_sender_ns;
      reader_ns += g_reader_ns;
    }
    first = false;
  }
  const int64_t counted = state.iterations() - 1;
  if (counted > 0) {
    state.counters["sender_ns_per_msg"] = sender_ns / (static_cast<double>(counted) * kBatch);
    state.counters["reader_ns_per_msg"] = reader_ns / (static_cast<double>(counted) * kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  static const char *const kModes[] = {"plain", "encrypted connection", "sealed messages"};
  state.SetLabel(std::string(tcp ? "tcp" : "local") + ", " + std::to_string(g_size) + " bytes, " + kModes[mode]);
  stop_peer(peer);
  if (mode == 2) {
    TovMtSetEncryption(g_data_mt, 0);
    TovMsgSetEncryptKey(nullptr, nullptr, 0);
  }
}

void secured_args(benchmark::internal::Benchmark *b) {
  for (int tcp : {0, 1}) {
    for (int size : {16, 128}) {
      for (int mode : {0, 1, 2}) b->Args({tcp, size, mode});
    }
  }
}
BENCHMARK(BM_Secured)->Apply(secured_args)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr T_INT4 kGmdBatch = 50000;
constexpr T_INT4 kWindow = 1000;

// The process names itself and gets a guaranteed-delivery directory of its own (its children
// inherit both).
void gmd_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/conn_bench_gmd.XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  for (auto [name, value] : {std::pair<const char *, std::string>{"ipc_gmd_directory", dir},
                             {"unique_subject", "/bench/gmd/" + std::to_string(getpid())}}) {
    T_OPTION o = TutOptionLookup(name);
    if (o == nullptr) o = TutOptionCreate(name, T_OPT_TYPE_STRING);
    TutOptionSetStr(o, value.c_str());
  }
  static std::string kept = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(kept, ec);
  });
}

T_INT4 pending(T_IPC_CONN conn) {
  T_INT4 n = 0;
  TipcConnGetGmdNumPending(conn, &n);
  return n;
}

// Sends one batch of guaranteed messages and waits until every one is acknowledged.
bool send_guaranteed(T_IPC_CONN conn) {
  std::vector<char> payload(static_cast<size_t>(g_size), 'q');
  T_IPC_MSG msg = TipcMsgCreate(g_data_mt);
  TipcMsgAppendBinary(msg, payload.data(), g_size);
  TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_ALL);
  bool ok = true;
  for (T_INT4 i = 0; ok && i < kGmdBatch; ++i) {
    while (ok && pending(conn) >= kWindow) ok = TipcConnRead(conn, 10.0) == T_TRUE;
    ok = ok && TipcConnMsgSend(conn, msg);
  }
  TipcMsgDestroy(msg);
  ok = ok && TipcConnFlush(conn);
  while (ok && pending(conn) > 0) ok = TipcConnRead(conn, 10.0) == T_TRUE;
  return ok;
}

// The best-effort batch of the same size beside them, ended by a sync.
bool send_best_effort(T_IPC_CONN conn) {
  std::vector<char> payload(static_cast<size_t>(g_size), 'q');
  T_IPC_MSG msg = TipcMsgCreate(g_data_mt);
  TipcMsgAppendBinary(msg, payload.data(), g_size);
  bool ok = true;
  for (T_INT4 i = 0; ok && i < kGmdBatch; ++i) ok = TipcConnMsgSend(conn, msg);
  TipcMsgDestroy(msg);
  ok = ok && TipcConnMsgWrite(conn, g_sync_mt, T_IPC_FT_INT4, 0, 0) && TipcConnFlush(conn);
  T_IPC_MSG ack = ok ? TipcConnMsgSearchType(conn, 60.0, g_sync_ack_mt) : nullptr;
  if (ack == nullptr) return false;
  TipcMsgDestroy(ack);
  return true;
}

// Arguments: TCP or the local link, payload bytes, mode (0 best effort, 1 memory, 2 file).
void BM_Guaranteed(benchmark::State &state) {
  const bool tcp = state.range(0) != 0;
  g_size = static_cast<T_INT4>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  gmd_setup();
  g_child_memory = mode == 1;
  Peer peer = start_peer(tcp);
  if (peer.conn == nullptr) {
    state.SkipWithError("no connection");
    stop_peer(peer);
    return;
  }
  if (mode == 1) TipcConnSetGmdBaseName(peer.conn, "_memory");
  for (auto _ : state) {
    if (!(mode == 0 ? send_best_effort(peer.conn) : send_guaranteed(peer.conn))) {
      state.SkipWithError("batch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kGmdBatch);
  static const char *const kModes[] = {"best effort", "guaranteed in memory", "guaranteed in files"};
  state.SetLabel(std::string(tcp ? "tcp" : "local") + ", " + std::to_string(g_size) + " bytes, " + kModes[mode]);
  stop_peer(peer);
}

void gmd_args(benchmark::internal::Benchmark *b) {
  for (int tcp : {0, 1}) {
    for (int size : {16, 128}) {
      for (int mode : {0, 1, 2}) b->Args({tcp, size, mode});
    }
  }
}
BENCHMARK(BM_Guaranteed)->Apply(gmd_args)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
