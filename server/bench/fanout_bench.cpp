// Deliveries per second through the real qsserver: one publisher and N subscribers of one
// subject, on loopback only.  The server listens on TCP loopback and its local link; the
// subscribers are child processes on the local link, the publisher is this process on the link
// the case names.  Each iteration publishes a batch of string messages of the given size; every
// subscriber counts what it received and reports once the publisher's end marker (sent to its
// unique subject after the batch, so it arrives after every message of the batch) came in.  In
// the load-balanced case the subscribers form a group and each message goes to one of them.
//
// QS_BENCH_SERVER_WRAPPER (a command line, e.g. "valgrind --tool=callgrind") runs the server
// under that program (in every case); QS_BENCH_BATCH overrides the batch size (number of published messages).
// QS_BENCH_SERVER_COMMANDS adds lines to the server's command file (separated by ';', such as
// "setopt _server_writer_threads 4").  QS_BENCH_IDLE=N has N idle clients of this process join
// on the local link after the subscribers (each subscribed in its connect call to a subject of
// its own, as the broker bench's idle clients are) and stay until the end of the case;
// QS_BENCH_CHURN=N has N such clients join and leave before them (a server after churn).
// QS_BENCH_MONITOR=1 adds a monitoring client (a child process that reads whatever it gets)
// holding client names, subject names and "@" subject subscribe watches over "/...", set before
// the subscribers join.  BM_ConnectSubscribe times clients that join and subscribe one after
// another, with or without such a monitor (its argument).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "srvbench.h"
#include "srvclient.h"
#include "srvproc.h"

namespace {

using srvtest::batch_size;
using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::RawClient;
using srvtest::read_int;
using srvtest::wrap;

constexpr const char *kSubject = "/bench/data";
constexpr const char *kEnd = "end";

// The server's command file: its unique subject, and the lines of QS_BENCH_SERVER_COMMANDS
// (separated by ';').
std::vector<std::string> server_commands() {
  std::vector<std::string> commands = {"setopt unique_subject /_bench_srv"};
  if (const char *extra = std::getenv("QS_BENCH_SERVER_COMMANDS")) {
    std::istringstream lines(extra);
    for (std::string line; std::getline(lines, line, ';');)
      if (!line.empty()) commands.push_back(line);
  }
  return commands;
}

bool join(RawClient &raw, srvtest::ServerProcess &server, const std::string &name, bool local) {
  if (!(local ? raw.connect_local(server.local_path()) : raw.connect_tcp(server.tcp_port()))) return false;
  ClientIdentity id;
  id.unique_subject = name;
  ConnectCall call;
  call.project = "bench";
  call.subjects = {name};
  call.lb_flags = {1};
  return raw.join(call, 69, id).status == 1;
}

T_IPC_MSG string_msg(const char *dest, const std::string &text) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(m, dest);
  TipcMsgAppendStr(m, text.c_str());
  return m;
}

// A subscriber process: joins, subscribes, says "ready" on `out`, then for every end marker
// writes the number of data messages received since the last one.  Ends at end of file.
[[noreturn]] void subscriber(srvtest::ServerProcess &server, const std::string &name, bool lb, int out) {
  RawClient raw;
  bool ok = join(raw, server, name, true);
  if (ok) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgSetDest(m, "_server");
    TipcMsgAppendStr(m, kSubject);
    TipcMsgAppendInt4(m, 1);
    TipcMsgAppendInt4(m, lb ? 1 : 0);
    ok = raw.send(m);
    TipcMsgDestroy(m);
    // The server has handled the subscription once a message to ourselves comes back.
    T_IPC_MSG fence = string_msg(name.c_str(), "fence");
    ok = ok && raw.send(fence);
    TipcMsgDestroy(fence);
    T_IPC_MSG back = ok ? raw.next(60.0) : nullptr;
    ok = back != nullptr;
    if (back != nullptr) TipcMsgDestroy(back);
  }
  T_INT4 status = ok ? 0 : -1;
  if (write(out, &status, sizeof status) != sizeof status || !ok) _exit(1);
  srvtest::count_until_markers(raw, name, out);
}

T_IPC_MSG watch_request(T_INT4 type, const char *name) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
  TipcMsgSetDest(m, "_server");
  if (name != nullptr) TipcMsgAppendStr(m, name);
  TipcMsgAppendInt4(m, 1);
  TipcMsgSetScope(m, "/...");
  return m;
}

// The monitoring client: joins, sets its three watches, says "ready" on `out`, then reads and
// drops every status until end of file.
[[noreturn]] void monitor(srvtest::ServerProcess &server, int out) {
  RawClient raw;
  bool ok = join(raw, server, "/_monitor", true);
  for (auto [type, name] : {std::pair<T_INT4, const char *>{T_MT_MON_CLIENT_NAMES_SET_WATCH, nullptr},
                            {T_MT_MON_SUBJECT_NAMES_SET_WATCH, nullptr}, {T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, "@"}}) {
    T_IPC_MSG m = watch_request(type, name);
    ok = ok && raw.send(m);
    TipcMsgDestroy(m);
  }
  // The first statuses of the two names watches show that the watches are set.
  for (int i = 0; i < 2 && ok; ++i) {
    T_IPC_MSG back = raw.next(60.0);
    ok = back != nullptr;
    if (back != nullptr) TipcMsgDestroy(back);
  }
  T_INT4 status = ok ? 0 : -1;
  if (write(out, &status, sizeof status) != sizeof status || !ok) _exit(1);
  for (;;) {
    T_IPC_MSG m = raw.next(600.0);
    if (m == nullptr) _exit(0);
    TipcMsgDestroy(m);
  }
}

bool monitored() {
  const char *s = std::getenv("QS_BENCH_MONITOR");
  return s != nullptr && *s != '\0' && *s != '0';
}

// The clients of QS_BENCH_CHURN that join and leave, then the idle clients of QS_BENCH_IDLE,
// joined one after another; false when one did not join.
bool join_idle(srvtest::ServerProcess &server, std::vector<std::unique_ptr<RawClient>> &idle) {
  auto count_of = [](const char *variable) {
    const char *n = std::getenv(variable);
    return n != nullptr ? std::atoi(n) : 0;
  };
  for (const char *kind : {"churn", "idle"}) {
    const int count = count_of(kind[0] == 'c' ? "QS_BENCH_CHURN" : "QS_BENCH_IDLE");
    for (int i = 0; i < count; ++i) {
      idle.push_back(std::make_unique<RawClient>());
      if (!join(*idle.back(), server, std::string("/_") + kind + std::to_string(i), true)) return false;
    }
    // The churning clients leave while the idle ones join.
    if (kind[0] == 'c') idle.clear();
  }
  return true;
}

// Forks the monitoring client and waits until its watches are set; its pid, or -1.
pid_t start_monitor(srvtest::ServerProcess &server) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    monitor(server, p[1]);
  }
  close(p[1]);
  T_INT4 status = -1;
  bool ok = pid > 0 && read_int(p[0], &status) && status == 0;
  close(p[0]);
  return ok ? pid : -1;
}

void stop_monitor(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// args: subscribers, payload size, load balanced, publisher on TCP.
void BM_Fanout(benchmark::State &state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  const bool lb = state.range(2) != 0;
  const bool tcp = state.range(3) != 0;
  const T_INT4 batch = batch_size();

  const std::string dir = std::filesystem::temp_directory_path().string() + "/qs_fanout_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  setenv("QSSOCKETDIR", (dir + "/sockets").c_str(), 1);
  auto server = std::make_unique<srvtest::ServerProcess>(dir + "/server");
  server->use_socket_dir(dir + "/sockets");
  wrap(*server);
  if (!server->serve(server_commands(), 0, {}, {})) {
    state.SkipWithError(("server did not start: " + server->output()).c_str());
    return;
  }
  std::vector<pid_t> children;
  std::vector<int> pipes;
  pid_t monitor_pid = monitored() ? start_monitor(*server) : 0;
  for (int i = 0; i < subscribers; ++i) {
    int p[2];
    if (pipe(p) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      subscriber(*server, "/_sub" + std::to_string(i), lb, p[1]);
    }
    close(p[1]);
    children.push_back(pid);
    pipes.push_back(p[0]);
  }
  bool ok = static_cast<int>(children.size()) == subscribers;
  for (int fd : pipes) {
    T_INT4 status = -1;
    ok = ok && read_int(fd, &status) && status == 0;
  }
  std::vector<std::unique_ptr<RawClient>> idle;
  ok = ok && join_idle(*server, idle);
  RawClient pub;
  ok = ok && join(pub, *server, "/_pub", !tcp);
  if (!ok) state.SkipWithError(("subscribers, idle clients or publisher did not join: " + server->output()).c_str());

  T_IPC_MSG data = string_msg(kSubject, std::string(static_cast<size_t>(size - 1), 'q'));
  if (lb) TipcMsgSetLbMode(data, T_IPC_LB_ROUND_ROBIN);
  std::vector<T_IPC_MSG> ends;
  for (int i = 0; i < subscribers; ++i) ends.push_back(string_msg(("/_sub" + std::to_string(i)).c_str(), kEnd));
  int64_t delivered = 0;
  for (auto _ : state) {
    if (!ok) break;
    for (T_INT4 i = 0; i < batch && ok; ++i) ok = TipcConnMsgSend(pub.conn(), data) == T_TRUE;
    for (T_IPC_MSG end : ends) ok = ok && TipcConnMsgSend(pub.conn(), end);
    ok = ok && TipcConnFlush(pub.conn());
    int64_t got = 0;
    for (int fd : pipes) {
      T_INT4 n = 0;
      ok = ok && read_int(fd, &n);
      got += n;
    }
    const int64_t expected = static_cast<int64_t>(batch) * (lb ? 1 : subscribers);
    if (ok && got != expected) {
      state.SkipWithError(("delivered " + std::to_string(got) + " of " + std::to_string(expected)).c_str());
      ok = false;
    }
    delivered += got;
  }
  if (!ok && !state.error_occurred()) state.SkipWithError("publishing failed");
  state.SetItemsProcessed(delivered);
  state.SetLabel(std::to_string(subscribers) + (lb ? " in a load-balanced group" : " subscribers") + ", " +
                 std::to_string(size) + " bytes, publisher on " + (tcp ? "tcp" : "local"));
  TipcMsgDestroy(data);
  for (T_IPC_MSG end : ends) TipcMsgDestroy(end);
  pub.close_all();
  idle.clear();
  for (int fd : pipes) close(fd);
  for (pid_t pid : children) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  stop_monitor(monitor_pid);
  server->stop(120.0);
  server.reset();
  std::filesystem::remove_all(dir);
}

// args: clients, with a monitor.  Each client joins on the local link, subscribes a subject of
// its own and one common subject, and waits for its fence; the clients stay until the end.
void BM_ConnectSubscribe(benchmark::State &state) {
  const int clients = static_cast<int>(state.range(0));
  const bool with_monitor = state.range(1) != 0;
  const std::string dir = std::filesystem::temp_directory_path().string() + "/qs_connect_" + std::to_string(getpid());
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directories(dir);
    setenv("QSSOCKETDIR", (dir + "/sockets").c_str(), 1);
    auto server = std::make_unique<srvtest::ServerProcess>(dir + "/server");
    server->use_socket_dir(dir + "/sockets");
    wrap(*server);
    if (!server->serve({"setopt unique_subject /_bench_srv"}, 0, {}, {})) {
      state.SkipWithError(("server did not start: " + server->output()).c_str());
      break;
    }
    pid_t monitor_pid = with_monitor ? start_monitor(*server) : 0;
    std::vector<std::unique_ptr<RawClient>> joined;
    bool ok = !with_monitor || monitor_pid > 0;
    state.ResumeTiming();
    for (int i = 0; i < clients && ok; ++i) {
      auto raw = std::make_unique<RawClient>();
      const std::string name = "/_client" + std::to_string(i);
      ok = join(*raw, *server, name, true);
      for (const std::string &subject : {"/bench/own" + std::to_string(i), std::string(kSubject)}) {
        T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
        TipcMsgSetDest(m, "_server");
        TipcMsgAppendStr(m, subject.c_str());
        TipcMsgAppendInt4(m, 1);
        TipcMsgAppendInt4(m, 1);
        ok = ok && raw->send(m);
        TipcMsgDestroy(m);
      }
      T_IPC_MSG fence = string_msg(name.c_str(), "fence");
      ok = ok && raw->send(fence);
      TipcMsgDestroy(fence);
      T_IPC_MSG back = ok ? raw->next(60.0) : nullptr;
      ok = back != nullptr;
      if (back != nullptr) TipcMsgDestroy(back);
      joined.push_back(std::move(raw));
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError(("a client did not join: " + server->output()).c_str());
    joined.clear();
    stop_monitor(monitor_pid);
    server->stop(120.0);
    server.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
    if (!ok) break;
  }
  state.SetLabel(std::to_string(clients) + " clients join and subscribe" + (with_monitor ? ", monitored" : ""));
}

void args(benchmark::internal::Benchmark *b) {
  for (int size : {16, 128}) {
    for (int subs : {1, 5, 100}) b->Args({subs, size, 0, 1});
    b->Args({5, size, 1, 1});
    b->Args({1, size, 0, 0});
  }
}

}  // namespace

BENCHMARK(BM_Fanout)->Apply(args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConnectSubscribe)->Args({1000, 0})->Args({1000, 1})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
