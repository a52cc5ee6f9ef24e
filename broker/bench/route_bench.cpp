// Messages a peer of the older server-to-server set forwards, delivered per second through the
// real qsbroker, beside the same peer against qsserver, on loopback only.  The peer joins the
// process under test as another broker (or server) of version 66 and sends numbered string
// messages whose destination list names that process, to a subject that 1 or 5 subscribers hold
// (child processes joined with the subject in their connect message); every subscriber counts
// what it received and reports once the peer's end marker (sent to its own name after the
// batch) came in.  BM_JoinAsked times 1,000 clients admitted one after another by a process
// that asks a second, linked one about each name (a client there holds a wildcard covering the
// names): two linked brokers beside two linked qsservers.
//
// QS_BENCH_BATCH overrides the batch size (number of forwarded messages).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brkgroup.h"
#include "srvbench.h"
#include "srvgroup.h"
#include "srvgroupproc.h"

namespace {

using srvtest::batch_size;
using srvtest::RawClient;
using srvtest::read_int;

constexpr const char *kSubject = "/bench/data";
constexpr const char *kEnd = "end";
constexpr const char *kTarget = "/_bench_target";
constexpr const char *kPeer = "/_bench_peer";

bool join(RawClient &raw, int port, const std::string &name, std::vector<std::string> subjects) {
  if (!raw.connect_tcp(port)) return false;
  srvtest::ClientIdentity id;
  id.unique_subject = name;
  id.pid = static_cast<T_INT4>(getpid());
  srvtest::ConnectCall call;
  call.project = "bench";
  call.subjects = std::move(subjects);
  call.lb_flags.assign(call.subjects.size(), 0);
  return raw.join(call, 69, id).status == 1;
}

// A subscriber process: joins with its own name and the subject, says so on `out`, then for
// every end marker writes the number of data messages received since the last one.
[[noreturn]] void subscriber(int port, const std::string &name, int out) {
  RawClient raw;
  T_INT4 status = join(raw, port, name, {name, kSubject}) ? 0 : -1;
  if (write(out, &status, sizeof status) != sizeof status || status != 0) _exit(1);
  srvtest::count_until_markers(raw, name, out);
}

// A message of the peer for the process under test: the destination, the project, the text.
T_IPC_MSG forwarded(const std::string &dest, const std::string &text) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(m, dest.c_str());
  TipcMsgSetSender(m, kPeer);
  TipcMsgSetSenderServer(m, kPeer);
  m->app = TutStrDup("bench");
  T_PTR_ARY list = TutPtrAryCreate(1);
  TutPtrAryAppend(list, const_cast<char *>(kTarget), nullptr);
  TipcMsgSetDestServerList(m, list, T_TRUE);
  TutPtrAryDestroy(list, nullptr, nullptr);
  TipcMsgAppendStr(m, text.c_str());
  return m;
}

// The process under test: a broker or a server on a loopback port, named kTarget, trusting
// loopback peers.
struct Target {
  std::string dir;
  std::unique_ptr<brktest::BrokerProcess> broker;
  std::unique_ptr<srvtest::ServerProcess> server;
  int port = -1;
  std::string output() { return broker ? broker->proc().output() : server->output(); }
  bool start(bool is_broker) {
    dir = std::filesystem::temp_directory_path().string() + "/qs_route_" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/sockets");
    const std::vector<std::string> commands = {std::string("setopt unique_subject ") + kTarget,
                                               "setopt trusted_peers 127.0.0.1", "setopt verbose false"};
    if (is_broker) {
      broker = std::make_unique<brktest::BrokerProcess>(dir + "/broker", dir + "/sockets");
      broker->write_passwords({"alice:pw a"});
      port = broker->tcp_port();
      return broker->serve(commands);
    }
    server = std::make_unique<srvtest::ServerProcess>(dir + "/server");
    server->use_socket_dir(dir + "/sockets");
    const bool ok = server->serve(commands, 0, {}, {});
    port = server->tcp_port();
    return ok;
  }
  ~Target() {
    if (broker) broker->proc().stop(120.0);
    if (server) server->stop(120.0);
    broker.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

// args: broker (1) or server (0), payload size, subscribers.
void BM_Route(benchmark::State &state) {
  const bool is_broker = state.range(0) != 0;
  const int size = static_cast<int>(state.range(1));
  const int subscribers = static_cast<int>(state.range(2));
  const T_INT4 batch = batch_size();
  Target target;
  if (!target.start(is_broker)) {
    state.SkipWithError(("the process under test did not start: " + target.output()).c_str());
    return;
  }
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int i = 0; i < subscribers; ++i) {
    int p[2];
    if (pipe(p) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      subscriber(target.port, "/_sub" + std::to_string(i), p[1]);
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
  srvtest::FakeServer peer(kPeer, static_cast<T_INT4>(getpid()));
  ok = ok && peer.join(target.port, kTarget, 66);
  if (!ok) state.SkipWithError(("subscribers or the peer did not join: " + target.output()).c_str());

  T_IPC_MSG data = forwarded(kSubject, std::string(static_cast<size_t>(size - 1), 'q'));
  std::vector<T_IPC_MSG> ends;
  for (int i = 0; i < subscribers; ++i) ends.push_back(forwarded("/_sub" + std::to_string(i), kEnd));
  T_IPC_CONN conn = peer.raw().conn();
  T_INT4 seq = 0;
  int64_t delivered = 0;
  for (auto _ : state) {
    if (!ok) break;
    for (T_INT4 i = 0; i < batch && ok; ++i) {
      data->server_seq_num = ++seq;
      ok = TipcConnMsgSend(conn, data) == T_TRUE;
    }
    for (T_IPC_MSG end : ends) {
      end->server_seq_num = ++seq;
      ok = ok && TipcConnMsgSend(conn, end);
    }
    ok = ok && TipcConnFlush(conn);
    int64_t got = 0;
    for (int fd : pipes) {
      T_INT4 n = 0;
      ok = ok && read_int(fd, &n);
      got += n;
    }
    const int64_t expected = static_cast<int64_t>(batch) * subscribers;
    if (ok && got != expected) {
      state.SkipWithError(("delivered " + std::to_string(got) + " of " + std::to_string(expected)).c_str());
      ok = false;
    }
    delivered += got;
  }
  if (!ok && !state.error_occurred()) state.SkipWithError("forwarding failed");
  state.SetItemsProcessed(delivered);
  state.SetLabel(std::string(is_broker ? "qsbroker" : "qsserver") + ", " + std::to_string(subscribers) +
                 " subscribers, " + std::to_string(size) + " bytes");
  TipcMsgDestroy(data);
  for (T_IPC_MSG end : ends) TipcMsgDestroy(end);
  peer.close();
  for (int fd : pipes) close(fd);
  for (pid_t pid : children) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// args: brokers (1) or servers (0), clients.  Process 1 holds a client subscribing
// "/bench/..."; process 0, linked to it, admits clients named /bench/c<i> one after another,
// asking process 1 about each name first.
void BM_JoinAsked(benchmark::State &state) {
  const bool is_broker = state.range(0) != 0;
  const int clients = static_cast<int>(state.range(1));
  const std::string dir = std::filesystem::temp_directory_path().string() + "/qs_joinasked_" + std::to_string(getpid());
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directories(dir + "/sockets");
    std::unique_ptr<brktest::BrokerGroup> brokers;
    std::unique_ptr<srvtest::ServerGroup> servers;
    bool ok;
    int port0 = -1, port1 = -1;
    std::string asked_trace;
    if (is_broker) {
      brokers = std::make_unique<brktest::BrokerGroup>(dir, dir + "/sockets", 2);
      brokers->set_names(0, {"connect_one:" + brokers->link(1)});
      ok = brokers->start(1) && brokers->start(0) && brokers->wait_members(0, {0, 1});
      port0 = brokers->port(0);
      port1 = brokers->port(1);
      asked_trace = "Server <" + brokers->name(1) + "> subscribing to subject </bench/...>";
    } else {
      servers = std::make_unique<srvtest::ServerGroup>(dir, 2);
      servers->set_names(0, {"connect_one:" + servers->link(1)});
      ok = servers->start(1) && servers->start(0) &&
           servers->proc(0).wait_for_output("QSserver name is <" + servers->name(1) + ">.\n");
      port0 = servers->port(0);
      port1 = servers->port(1);
      asked_trace = "Server <" + servers->name(1) + "> subscribing to subject </bench/...>";
    }
    srvtest::ServerProcess &first = is_broker ? brokers->proc(0) : servers->proc(0);
    srvtest::ServerProcess &second = is_broker ? brokers->proc(1) : servers->proc(1);
    RawClient holder;
    ok = ok && join(holder, port1, "/holder", {"/holder", "/bench/..."}) && first.wait_for_output(asked_trace);
    std::vector<std::unique_ptr<RawClient>> joined;
    state.ResumeTiming();
    for (int i = 0; i < clients && ok; ++i) {
      auto raw = std::make_unique<RawClient>();
      const std::string name = "/bench/c" + std::to_string(i);
      ok = join(*raw, port0, name, {name});
      joined.push_back(std::move(raw));
      // The traces are read as they come: a process blocked on its output would stall the group.
      if (i % 20 == 0) {
        first.wait_for_more(0.0);
        second.wait_for_more(0.0);
      }
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError(("a client was not admitted: " + first.output()).c_str());
    joined.clear();
    holder.close_all();
    brokers.reset();
    servers.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
    if (!ok) break;
  }
  state.SetLabel(std::to_string(clients) + " clients admitted, each name asked of a linked " +
                 (is_broker ? "qsbroker" : "qsserver"));
}

void route_args(benchmark::internal::Benchmark *b) {
  for (int size : {16, 128})
    for (int subs : {1, 5})
      for (int broker : {1, 0}) b->Args({broker, size, subs});
}

}  // namespace

BENCHMARK(BM_Route)->Apply(route_args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JoinAsked)->Args({1, 1000})->Args({0, 1000})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
