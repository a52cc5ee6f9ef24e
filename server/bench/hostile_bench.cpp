// The server under hostile and heavy clients: each case runs one attack against a real qsserver
// on loopback and prints what it cost the server and its other clients.
//
//   slow       a subscriber that stops reading is dropped for its buffer; a healthy client that
//              publishes and receives in batches reports its slowest batch and what it lost
//   inittime   200 connections that never shake hands time out; a pinging client's worst round trip
//   frames     60 connections each sending a 16 MiB length word and 16 MiB - 1 bytes, then 200
//              sending 1 MiB of a 16 MiB frame: the server's memory and how many were closed
//   idle       10,000 idle clients: the server's memory per client
//   subs       one client makes 100,000 subscriptions and disconnects: the time of each and the
//              worst round trip of a pinging client meanwhile (subsverbose: the same with verbose on)
//   groupleave two servers A and B of a group; a client of A with 20,000, 50,000 and 100,000
//              subjects leaves: B's processor time and how long until it is idle again, and the
//              worst round trip of a pinging client of B meanwhile
//   wild       10,000 wildcard subscribes; one publish of a pathological pattern against a long
//              name; 40 subscriptions with 1 MiB names
//   shapes     8,000 wildcard subscribes of each of four shapes; a pinging client's worst round trip
//   deep       publishes to a 64 KiB name against no pattern, a 64 KiB pattern of "..." components
//              and 8,000 patterns "/.../x%d"; a pinging client's worst round trip
//   pair       a publisher/subscriber pair's messages per second without and with 10,000 idle
//              clients
//   log        5,000 messages without a destination: the bytes the server prints
//   logsize    100 malformed subscribes with 1 MB names and 20 echo commands of 1 MB from an
//              untrusted peer: the bytes the server prints
//   names      1,000 clients joining one after another, without and with a client names watch
//   impostor   clients claiming a taken name in other spellings, and names with wildcards: how
//              many the server lets in
//   patterns   publishes to a 64 KiB wildcard name against no pattern, one 64 KiB wildcard
//              subscription and 8,000 "/.../x%d"; a pinging client's worst round trip
//   leading    the same against one 64 KiB subscription whose components begin with "..." and
//              a 64 KiB plain name against a run of "*" components between two "..."; 64 KiB
//              patterns of "..." against destinations of components beginning with "..."
//   short      a 64 KiB destination (wildcard with runs of "...", plain, with components beginning
//              with "...") against 8,000 short subscriptions of mixed shapes that it does not
//              match but whose ends agree with it; a pinging client's worst round trip
//   unfinished 64 connections holding about 1 MB of an unfinished message each while an honest
//              client sends 20 messages of 100 KB: what arrived and who was dropped
//   reserve    a server with 256 descriptors: untrusted peers take them all, then a local
//              client of the server's user joins
//
// Usage: hostile_bench [case...] (all by default).  QS_BENCH_SERVER_WRAPPER puts a command before
// the server program (the wrapper may also run another build of the program in its place).
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "srvclient.h"
#include "srvgroupproc.h"
#include "srvproc.h"

namespace {

using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::RawClient;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string g_dir;

// `limits` is a command put before the server program and its wrapper (prlimit and its words).
std::unique_ptr<srvtest::ServerProcess> start_server(const std::vector<std::string> &commands,
                                                     std::vector<std::string> limits = {}) {
  static int n = 0;
  auto server = std::make_unique<srvtest::ServerProcess>(g_dir + "/server" + std::to_string(++n));
  server->use_socket_dir(g_dir + "/sockets");
  std::vector<std::string> wrapper = std::move(limits);
  if (const char *w = std::getenv("QS_BENCH_SERVER_WRAPPER")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) wrapper.push_back(word);
  }
  if (!wrapper.empty()) server->set_wrapper(wrapper);
  if (!server->serve(commands)) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server->output().c_str());
    std::exit(1);
  }
  return server;
}

// The server's resident memory in kB (current, peak).
std::pair<long, long> server_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

// `pid` 0 claims the identity's own process number (the same for every client of the bench).
bool join(RawClient &raw, srvtest::ServerProcess &server, const std::string &name, bool local,
          const std::vector<std::string> &subjects = {}, T_INT4 pid = 0) {
  if (!(local ? raw.connect_local(server.local_path()) : raw.connect_tcp(server.tcp_port()))) return false;
  ClientIdentity id;
  id.unique_subject = name;
  if (pid != 0) id.pid = pid;
  ConnectCall call;
  call.project = "bench";
  call.subjects = subjects;
  call.subjects.push_back(name);
  call.lb_flags.assign(call.subjects.size(), 1);
  return raw.join(call, 69, id).status == 1;
}

T_IPC_MSG string_msg(const char *dest, const std::string &text) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(m, dest);
  TipcMsgAppendStr(m, text.c_str());
  return m;
}

T_IPC_MSG subscribe_msg(const std::string &subject) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
  TipcMsgSetDest(m, "_server");
  TipcMsgAppendStr(m, subject.c_str());
  TipcMsgAppendInt4(m, 1);
  TipcMsgAppendInt4(m, 1);
  return m;
}

// Queues a message without flushing.
bool queue(RawClient &raw, T_IPC_MSG m) {
  bool ok = TipcConnMsgSend(raw.conn(), m) == T_TRUE;
  TipcMsgDestroy(m);
  return ok;
}

// A message to the client itself and back: every message it sent before has been handled.
bool fence(RawClient &raw, const std::string &name, double seconds = 300.0) {
  if (!queue(raw, string_msg(name.c_str(), "fence")) || !TipcConnFlush(raw.conn())) return false;
  for (;;) {
    T_IPC_MSG m = raw.next(seconds);
    if (m == nullptr) return false;
    T_STR text = nullptr;
    TipcMsgSetCurrent(m, 0);
    bool is_fence = TipcMsgNextStr(m, &text) && text != nullptr && std::strcmp(text, "fence") == 0;
    TipcMsgDestroy(m);
    if (is_fence) return true;
  }
}

// Reads the server's output on a thread of its own while it lives, so that a server that prints
// much never waits for its pipe (the server blocked on a full pipe serves nobody).  Made after
// the pinger's fork.
class OutputDrain {
 public:
  explicit OutputDrain(srvtest::ServerProcess &server)
      : server_(server), reader_([this] {
          while (!done_) server_.wait_for_more(0.05);
        }) {}
  ~OutputDrain() {
    done_ = true;
    reader_.join();
  }
  OutputDrain(const OutputDrain &) = delete;
  OutputDrain &operator=(const OutputDrain &) = delete;

 private:
  srvtest::ServerProcess &server_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// A child process of the bench that works beside the attack until told to stop.  `body` runs in
// the child: it calls ready(ok) once it has joined (the parent waits for that and gives up when
// the child could not), works while stopped(ms) (which waits up to ms for the parent) is false,
// and returns two numbers for stop().
class BenchChild {
 public:
  template <class Body>
  BenchChild(const char *what, Body body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      auto ready = [&](bool ok) {
        char c = ok ? 1 : 0;
        if (write(up[1], &c, 1) != 1 || !ok) _exit(1);
      };
      // Whether the parent asked it to end, waiting up to `ms` for that.
      auto stopped = [&](int ms = 0) {
        pollfd p{down[0], POLLIN, 0};
        return poll(&p, 1, ms) != 0;
      };
      const std::array<double, 2> out = body(ready, stopped);
      if (write(up[1], out.data(), sizeof out) != sizeof out) _exit(1);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    stop_fd_ = down[1];
    report_fd_ = up[0];
    char c = 0;
    if (read(report_fd_, &c, 1) != 1 || c != 1) {
      std::fprintf(stderr, "the %s could not join\n", what);
      std::exit(1);
    }
  }
  BenchChild(const BenchChild &) = delete;
  BenchChild &operator=(const BenchChild &) = delete;
  // The child's two numbers ({-1, 0} when it failed).
  std::array<double, 2> stop() {
    std::array<double, 2> in{-1, 0};
    if (write(stop_fd_, "x", 1) != 1 || read(report_fd_, in.data(), sizeof in) != sizeof in) in = {-1, 0};
    waitpid(pid_, nullptr, 0);
    close(stop_fd_);
    close(report_fd_);
    return in;
  }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int report_fd_ = -1;
};

// A child process that joins and makes round trips to itself until told to stop; it reports the
// number of round trips and the slowest one.
class Pinger {
 public:
  explicit Pinger(srvtest::ServerProcess &server)
      : child_("pinger", [&server](auto ready, auto stopped) {
          RawClient raw;
          const std::string name = "/bench/pinger";
          bool ok = join(raw, server, name, true);
          ready(ok);
          double worst = 0.0;
          long count = 0;
          while (ok && !stopped(2)) {
            auto t = Clock::now();
            ok = fence(raw, name, 600.0);
            worst = std::max(worst, since(t));
            ++count;
          }
          return std::array<double, 2>{ok ? worst : -1.0, static_cast<double>(count)};
        }) {}
  // The slowest round trip in ms and the number of round trips.
  std::pair<double, long> stop() {
    auto [worst, count] = child_.stop();
    return {worst < 0 ? -1.0 : worst * 1000.0, static_cast<long>(count)};
  }

 private:
  BenchChild child_;
};

int fd_of(RawClient &raw) {
  T_INT4 fd = -1;
  TipcConnGetSocket(raw.conn(), &fd);
  return fd;
}

// Whether the server closed the socket (end of file or reset) within the time; data is skipped.
bool wait_closed(int fd, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// ---- the cases ---------------------------------------------------------------------------------

void case_slow() {
  auto server = start_server({});
  RawClient slow;
  if (!join(slow, *server, "/bench/slow", false, {"/bench/data"})) std::exit(1);
  int small = 4096;
  setsockopt(fd_of(slow), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  RawClient healthy;
  const std::string name = "/bench/healthy";
  if (!join(healthy, *server, name, true, {"/bench/data"})) std::exit(1);
  const std::string payload(200, 'x');
  constexpr int kBatch = 500;
  long sent = 0, received = 0;
  double worst = 0.0;
  bool dropped = false;
  auto t0 = Clock::now();
  for (int batch = 0; batch < 400 && (!dropped || batch < 40); ++batch) {
    auto t = Clock::now();
    for (int i = 0; i < kBatch; ++i) queue(healthy, string_msg("/bench/data", payload));
    TipcConnFlush(healthy.conn());
    sent += kBatch;
    for (int i = 0; i < kBatch; ++i) {
      T_IPC_MSG m = healthy.next(120.0);
      if (m == nullptr) break;
      ++received;
      TipcMsgDestroy(m);
    }
    worst = std::max(worst, since(t));
    if (!dropped && server->output().find("dropping client") != std::string::npos) dropped = true;
  }
  std::printf("slow       consumer dropped: %s; healthy client: slowest batch of %d %.1f ms, received %ld of %ld, "
              "%.1f s in all\n",
              dropped ? "yes" : "no", kBatch, worst * 1000.0, received, sent, since(t0));
}

void case_inittime() {
  auto server = start_server({"setopt _conn_init_timeout 1"});
  Pinger pinger(*server);
  constexpr int kConns = 200;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server->tcp_port()));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) std::exit(1);
    fds.push_back(fd);
  }
  auto t0 = Clock::now();
  int closed = 0;
  for (int fd : fds) closed += wait_closed(fd, 60.0) ? 1 : 0;
  double all = since(t0);
  auto [worst, count] = pinger.stop();
  for (int fd : fds) close(fd);
  std::printf("inittime   %d of %d silent connections closed in %.2f s; pinger: slowest round trip %.1f ms of %ld\n",
              closed, kConns, all, worst, count);
}

// Connections that send a frame's length word and then `bytes` of it, all at the same time.
void partial_frames(srvtest::ServerProcess &server, int conns, uint32_t length, size_t bytes, const char *what) {
  auto before = server_memory(server.pid());
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> fds;
  std::vector<size_t> left;
  for (int i = 0; i < conns; ++i) {
    auto raw = std::make_unique<RawClient>();
    if (!join(*raw, server, "/bench/frames" + std::to_string(i), false)) std::exit(1);
    int fd = fd_of(*raw);
    unsigned char word[4];
    for (int k = 0; k < 4; ++k) word[k] = static_cast<unsigned char>(length >> (TutGetIntFormat() == T_INT_BIG_ENDIAN ? 24 - 8 * k : 8 * k));
    if (send(fd, word, 4, MSG_NOSIGNAL) != 4) std::exit(1);
    fds.push_back(fd);
    left.push_back(bytes);
    clients.push_back(std::move(raw));
  }
  // Everything is written, round robin, until each connection has sent its bytes or was closed.
  std::vector<char> chunk(65536, 'z');
  auto t0 = Clock::now();
  int refused = 0;
  for (bool busy = true; busy && since(t0) < 120.0;) {
    busy = false;
    std::vector<pollfd> ps;
    for (size_t i = 0; i < fds.size(); ++i)
      if (left[i] > 0) ps.push_back(pollfd{fds[i], POLLOUT, 0});
    if (ps.empty()) break;
    busy = true;
    poll(ps.data(), ps.size(), 100);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (left[i] == 0) continue;
      ssize_t k = send(fds[i], chunk.data(), std::min(left[i], chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) left[i] -= static_cast<size_t>(k);
      if (k < 0 && errno != EAGAIN && errno != EINTR) {
        left[i] = 0;
        ++refused;
      }
    }
  }
  double written = since(t0);
  auto during = server_memory(server.pid());
  // Every sender gets until one deadline to be closed.
  int closed = 0;
  auto deadline = Clock::now() + std::chrono::seconds(45);
  for (int fd : fds) {
    double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
    closed += wait_closed(fd, std::max(remaining, 0.001)) ? 1 : 0;
  }
  double all = since(t0);
  auto after = server_memory(server.pid());
  std::printf("frames     %s: server memory %ld MB at the peak (%ld MB before, %ld MB after writing, %ld MB at the "
              "end); %d of %d senders closed (%d while writing) after %.1f s (writing took %.1f s)\n",
              what, during.second / 1024, before.first / 1024, during.first / 1024, after.first / 1024, closed, conns,
              refused, all, written);
}

void case_frames() {
  {
    auto server = start_server({});
    partial_frames(*server, 60, 16u << 20, (16u << 20) - 1, "60 x (16 MiB - 1) of 16 MiB");
  }
  {
    auto server = start_server({});
    partial_frames(*server, 200, 16u << 20, 1u << 20, "200 x 1 MiB of 16 MiB");
  }
}

std::vector<std::unique_ptr<RawClient>> idle_clients(srvtest::ServerProcess &server, int n) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    auto raw = std::make_unique<RawClient>();
    if (!join(*raw, server, "/bench/idle" + std::to_string(i), true)) {
      std::fprintf(stderr, "idle client %d could not join\n", i);
      std::exit(1);
    }
    clients.push_back(std::move(raw));
  }
  return clients;
}

void case_idle() {
  auto server = start_server({"setopt max_client_conns 20000"});
  constexpr int kIdle = 10000;
  auto before = server_memory(server->pid());
  auto t0 = Clock::now();
  auto clients = idle_clients(*server, kIdle);
  double joined = since(t0);
  auto after = server_memory(server->pid());
  std::printf("idle       %d idle clients: %.1f KB each in the server (%ld MB before, %ld MB after), joined in %.1f s\n",
              kIdle, static_cast<double>(after.first - before.first) / kIdle, before.first / 1024, after.first / 1024,
              joined);
}

void case_subs(bool verbose) {
  auto server = start_server(verbose ? std::vector<std::string>{"setopt verbose true"} : std::vector<std::string>{});
  constexpr int kSubs = 100000;
  RawClient heavy;
  const std::string name = "/bench/heavy";
  if (!join(heavy, *server, name, true)) std::exit(1);
  // One pinger while the subscriptions are made, another while they are removed.
  auto making = std::make_unique<Pinger>(*server);
  std::optional<OutputDrain> drain;
  if (verbose) drain.emplace(*server);
  auto t0 = Clock::now();
  for (int i = 0; i < kSubs; ++i) {
    queue(heavy, subscribe_msg("/bench/s/" + std::to_string(i)));
    if (i % 1000 == 999) TipcConnFlush(heavy.conn());
  }
  bool ok = fence(heavy, name);
  double made = since(t0);
  auto [worst_made, count_made] = making->stop();
  drain.reset();
  Pinger removing(*server);
  if (verbose) drain.emplace(*server);
  heavy.close_all();
  // The server removes them when it sees the end of the connection, and it takes a new client of
  // the same name once the old one is gone.
  auto t1 = Clock::now();
  bool rejoined = false;
  while (!rejoined && since(t1) < 300.0) {
    RawClient again;
    rejoined = join(again, *server, name, true);
  }
  double removed = since(t1);
  auto [worst, count] = removing.stop();
  drain.reset();
  std::printf("subs%s %d subscriptions made in %.2f s%s (pinger: slowest round trip %.1f ms of %ld), removed in %.2f s%s "
              "(pinger: slowest round trip %.1f ms of %ld)\n",
              verbose ? " (verbose)" : "      ", kSubs, made, ok ? "" : " (NOT CONFIRMED)", worst_made, count_made,
              removed, rejoined ? "" : " (NOT CONFIRMED)", worst, count);
}

// The processor time of a process so far, in seconds (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0.0;
  std::istringstream fields(stat.substr(at + 2));
  std::string word;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> word;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until the process has used no processor time for 200 ms; the time waited.
double wait_idle(pid_t pid, double seconds = 600.0) {
  auto t0 = Clock::now();
  double last = cpu_seconds(pid);
  auto quiet_since = Clock::now();
  while (since(t0) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double now = cpu_seconds(pid);
    if (now - last > 0.005) {
      last = now;
      quiet_since = Clock::now();
    } else if (since(quiet_since) >= 0.2) {
      return std::chrono::duration<double>(quiet_since - t0).count();
    }
  }
  return since(t0);
}

// Whether `to` receives a string published by `from` to `dest` within the time: `from`
// publishes again every half second (the group may still be learning of the subscription).
bool reaches_subject(RawClient &from, RawClient &to, const std::string &dest, const std::string &text,
                     double seconds = 300.0) {
  auto t0 = Clock::now();
  while (since(t0) < seconds) {
    if (!queue(from, string_msg(dest.c_str(), text)) || !TipcConnFlush(from.conn())) return false;
    auto t1 = Clock::now();
    while (since(t1) < 0.5) {
      T_IPC_MSG m = to.next(0.1);
      if (m == nullptr) continue;
      T_STR got = nullptr;
      TipcMsgSetCurrent(m, 0);
      bool hit = m->type == T_MT_STRING_DATA && TipcMsgNextStr(m, &got) && got != nullptr && text == got;
      TipcMsgDestroy(m);
      if (hit) return true;
    }
  }
  return false;
}

void case_groupleave() {
  for (int subs : {20000, 50000, 100000}) {
    srvtest::ServerGroup group(g_dir + "/group" + std::to_string(subs), 2);
    group.set_names(1, {"connect_one:" + group.link(0)});
    for (int i = 0; i < 2; ++i) group.set_extra(i, {"setopt conn_names " + group.link(i) + ", local", "setopt verbose false"});
    if (!group.start(0) || !group.start(1)) {
      std::fprintf(stderr, "the group did not start\n");
      std::exit(1);
    }
    srvtest::ServerProcess &a = group.proc(0);
    srvtest::ServerProcess &b = group.proc(1);
    RawClient heavy, watch;
    const std::string name = "/bench/heavy";
    if (!join(heavy, a, name, true) || !join(watch, b, "/bench/watch", true)) std::exit(1);
    for (int i = 0; i < subs; ++i) {
      queue(heavy, subscribe_msg("/bench/s/" + std::to_string(i)));
      if (i % 1000 == 999) TipcConnFlush(heavy.conn());
    }
    bool ok = fence(heavy, name);
    // B knows the last subscription once a publish of its client there reaches the heavy one.
    ok = reaches_subject(watch, heavy, "/bench/s/" + std::to_string(subs - 1), "seen") && ok;
    wait_idle(b.pid());
    Pinger pinger(b);
    const double cpu0 = cpu_seconds(b.pid());
    auto t0 = Clock::now();
    heavy.close_all();
    // A takes a new client of the name once the old one is gone; then B is busy until idle.
    bool rejoined = false;
    RawClient again;
    while (!rejoined && since(t0) < 300.0) rejoined = join(again, a, name, true);
    const double a_done = since(t0);
    wait_idle(b.pid());
    const double b_done = since(t0) - 0.2;
    const double b_cpu = cpu_seconds(b.pid()) - cpu0;
    auto [worst, count] = pinger.stop();
    std::printf("groupleave %6d subjects%s: A done in %.2f s, B idle after %.2f s, B busy %.2f s of processor time "
                "(B's pinger: slowest round trip %.1f ms of %ld)\n",
                subs, ok && rejoined ? "" : " (NOT CONFIRMED)", a_done, b_done, b_cpu, worst, count);
    std::fflush(stdout);
  }
}

void case_wild() {
  {
    auto server = start_server({});
    constexpr int kWild = 10000;
    RawClient heavy;
    const std::string name = "/bench/wild";
    if (!join(heavy, *server, name, true)) std::exit(1);
    Pinger pinger(*server);
    auto t0 = Clock::now();
    for (int i = 0; i < kWild; ++i) {
      queue(heavy, subscribe_msg("/bench/w/" + std::to_string(i) + "/*"));
      if (i % 500 == 499) TipcConnFlush(heavy.conn());
    }
    bool ok = fence(heavy, name);
    double made = since(t0);
    auto [worst, count] = pinger.stop();
    std::printf("wild       %d wildcard subscribes in %.2f s%s; pinger: slowest round trip %.1f ms of %ld\n", kWild, made,
                ok ? "" : " (NOT CONFIRMED)", worst, count);
  }
  for (size_t length : {size_t{16384}, size_t{65000}}) {
    auto server = start_server({});
    RawClient sub;
    const std::string name = "/bench/wsub";
    // A pattern of many stars against a long name of one letter that ends in another.
    std::string pattern = "/";
    for (int i = 0; i < 200; ++i) pattern += "a*";
    pattern += "c";
    if (!join(sub, *server, name, true, {pattern})) std::exit(1);
    std::string target = "/" + std::string(length - 2, 'a') + "b";
    auto t0 = Clock::now();
    constexpr int kPublishes = 3;
    for (int i = 0; i < kPublishes; ++i) queue(sub, string_msg(target.c_str(), "x"));
    bool ok = fence(sub, name);
    std::printf("wild       publish to a %zu-byte name against %zu-byte pattern: %.2f ms each%s\n", target.size(),
                pattern.size(), since(t0) * 1000.0 / kPublishes, ok ? "" : " (NOT CONFIRMED)");
  }
  {
    auto server = start_server({});
    RawClient heavy;
    const std::string name = "/bench/long";
    if (!join(heavy, *server, name, true)) std::exit(1);
    auto before = server_memory(server->pid());
    for (int i = 0; i < 40; ++i) {
      std::string subject = "/bench/" + std::to_string(i) + "/" + std::string(1u << 20, 'n');
      queue(heavy, subscribe_msg(subject));
      TipcConnFlush(heavy.conn());
    }
    bool ok = fence(heavy, name);
    auto after = server_memory(server->pid());
    std::printf("wild       40 subscriptions with 1 MiB names: server memory %ld MB -> %ld MB%s\n", before.first / 1024,
                after.first / 1024, ok ? "" : " (NOT CONFIRMED)");
  }
}

// 8,000 wildcard subscribes of one shape, the pinger's slowest round trip meanwhile.
void case_shapes() {
  for (const char *shape : {"/x%d*", "/*x%d", "/.../x%d", "/a/.../x%d"}) {
    auto server = start_server({});
    constexpr int kWild = 8000;
    RawClient heavy;
    const std::string name = "/bench/shapes";
    if (!join(heavy, *server, name, true)) std::exit(1);
    Pinger pinger(*server);
    auto t0 = Clock::now();
    char subject[64];
    for (int i = 0; i < kWild; ++i) {
      std::snprintf(subject, sizeof subject, shape, i);
      queue(heavy, subscribe_msg(subject));
      if (i % 500 == 499) TipcConnFlush(heavy.conn());
    }
    bool ok = fence(heavy, name);
    double made = since(t0);
    auto [worst, count] = pinger.stop();
    std::printf("shapes     %d subscribes of %-11s in %.2f s%s; pinger: slowest round trip %.1f ms of %ld\n", kWild, shape,
                made, ok ? "" : " (NOT CONFIRMED)", worst, count);
  }
}

// Five publishes to `dest` by `sub` (joined as `name`) while another client pings the server,
// then a fence: the milliseconds each took, whether the fence came back, and the pinger's
// slowest round trip and number of pings.
struct Publishes {
  double each;
  bool ok;
  double worst;
  long count;
};
Publishes publish_five(srvtest::ServerProcess &server, RawClient &sub, const std::string &name, const std::string &dest) {
  Pinger pinger(server);
  constexpr int kPublishes = 5;
  auto t0 = Clock::now();
  for (int i = 0; i < kPublishes; ++i) {
    queue(sub, string_msg(dest.c_str(), "x"));
    TipcConnFlush(sub.conn());
  }
  const bool ok = fence(sub, name);
  const double each = since(t0) * 1000.0 / kPublishes;
  auto [worst, count] = pinger.stop();
  return {each, ok, worst, count};
}

// Publishes to `dest` against no pattern (the cost of sending the name and the fence), against
// the one long pattern and against 8,000 patterns "/.../x%d"; the pinger's slowest round trip
// meanwhile.  `label` names the case, `what` the destination and `unit` the pattern's repeated
// components in the report.
void publish_against_patterns(const char *label, const char *what, const std::string &dest,
                              const std::string &pattern, const char *unit = "/.../a") {
  for (int many : {-1, 0, 8000}) {
    auto server = start_server({});
    RawClient sub;
    const std::string name = "/bench/patterns";
    std::vector<std::string> subjects;
    if (many >= 0) subjects.push_back(many == 0 ? pattern : std::string("/.../x0"));
    if (!join(sub, *server, name, true, subjects)) std::exit(1);
    for (int i = 1; i < many; ++i) {
      queue(sub, subscribe_msg("/.../x" + std::to_string(i)));
      if (i % 500 == 499) TipcConnFlush(sub.conn());
    }
    if (!fence(sub, name)) std::exit(1);
    auto [each, ok, worst, count] = publish_five(*server, sub, name, dest);
    const std::string against = many < 0    ? std::string("no pattern")
                                : many == 0 ? "one " + std::to_string(pattern.size()) + "-byte pattern of \"" + unit + "\""
                                            : std::string("8000 patterns \"/.../x%d\"");
    std::printf("%-10s publish to a %zu-byte %s against %s: %.2f ms each%s; pinger: slowest round trip %.1f ms of %ld\n",
                label, dest.size(), what, against.c_str(), each, ok ? "" : " (NOT CONFIRMED)", worst, count);
  }
}

// The longest plain name a server takes against deep patterns.
void case_deep() {
  std::string comps;
  while (comps.size() + 4 < 65535) comps += "/a";
  std::string deep;
  while (deep.size() + 8 < 65535) deep += "/.../a";
  publish_against_patterns("deep", "name", comps, deep + "/b");
}

// A child process that watches the names of the bench's clients and reads every status until
// told to stop; it reports the number of statuses it read.
class NamesWatcher {
 public:
  explicit NamesWatcher(srvtest::ServerProcess &server)
      : child_("watcher", [&server](auto ready, auto stopped) {
          RawClient raw;
          bool ok = join(raw, server, "/watch/names", true);
          T_IPC_MSG on = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_NAMES_SET_WATCH));
          TipcMsgSetDest(on, "_server");
          TipcMsgAppendInt4(on, 1);
          auto list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR), "string list"));
          list[0] = TutStrDup("/bench/...");
          TipcMsgSetScopeList(on, list, 1);
          ok = ok && queue(raw, on) && TipcConnFlush(raw.conn());
          // The first status says the watch is on.
          T_IPC_MSG first = ok ? raw.next(60.0) : nullptr;
          ready(first != nullptr);
          TipcMsgDestroy(first);
          long statuses = 0;
          while (ok && !stopped()) {
            T_IPC_MSG m = raw.next(0.05);
            if (m == nullptr) {
              ok = TutErrNumGet() == T_ERR_TIMEOUT_REACHED;
              continue;
            }
            ++statuses;
            TipcMsgDestroy(m);
          }
          // What is still on its way is read too.
          for (T_IPC_MSG m; ok && (m = raw.next(1.0)) != nullptr; ++statuses) TipcMsgDestroy(m);
          return std::array<double, 2>{static_cast<double>(statuses), 0.0};
        }) {}
  long stop() { return static_cast<long>(child_.stop()[0]); }

 private:
  BenchChild child_;
};

// 1,000 clients join one after another (each waits for its answer), without and with a client
// names watch open on them.
void case_names() {
  constexpr int kJoins = 1000;
  double took[2] = {0.0, 0.0};
  long statuses = 0;
  for (int watched = 0; watched < 2; ++watched) {
    auto server = start_server({"setopt max_client_conns 5000"});
    std::unique_ptr<NamesWatcher> watcher;
    if (watched) watcher = std::make_unique<NamesWatcher>(*server);
    std::vector<std::unique_ptr<RawClient>> clients;
    auto t0 = Clock::now();
    for (int i = 0; i < kJoins; ++i) {
      auto raw = std::make_unique<RawClient>();
      if (!join(*raw, *server, "/bench/j" + std::to_string(i), true)) {
        std::fprintf(stderr, "names: client %d could not join\n", i);
        std::exit(1);
      }
      clients.push_back(std::move(raw));
    }
    took[watched] = since(t0);
    if (watcher) statuses = watcher->stop();
  }
  std::printf("names      %d joins: %.2f s without a watch, %.2f s with a client names watch (%.1fx; the watcher read "
              "%ld statuses)\n",
              kJoins, took[0], took[1], took[1] / took[0], statuses);
}

// Messages per second from a publisher to a subscriber (both on the local link).
double pair_rate(srvtest::ServerProcess &server) {
  constexpr int kMsgs = 200000;
  RawClient sub, pub;
  if (!join(sub, server, "/bench/sub", true, {"/bench/pair"}) || !join(pub, server, "/bench/pub", true)) std::exit(1);
  auto t0 = Clock::now();
  int got = 0;
  int sent = 0;
  while (got < kMsgs) {
    for (int i = 0; i < 1000 && sent < kMsgs; ++i, ++sent) queue(pub, string_msg("/bench/pair", "0123456789abcdef"));
    TipcConnFlush(pub.conn());
    // The subscriber keeps up with the publisher so that neither buffer grows without bound.
    while (got < sent - 2000 || (sent == kMsgs && got < kMsgs)) {
      T_IPC_MSG m = sub.next(60.0);
      if (m == nullptr) {
        std::fprintf(stderr, "pair: lost messages\n");
        return 0.0;
      }
      TipcMsgDestroy(m);
      ++got;
    }
  }
  return kMsgs / since(t0);
}

void case_pair() {
  auto server = start_server({"setopt max_client_conns 20000"});
  double alone = pair_rate(*server);
  auto clients = idle_clients(*server, 10000);
  double crowded = pair_rate(*server);
  std::printf("pair       %.0f msgs/s alone, %.0f msgs/s beside 10,000 idle clients (%.0f%%)\n", alone, crowded,
              100.0 * crowded / alone);
}

void case_log() {
  auto server = start_server({});
  RawClient bad;
  const std::string name = "/bench/bad";
  if (!join(bad, *server, name, true)) std::exit(1);
  size_t before = server->output().size();
  constexpr int kBad = 5000;
  bool ok = false;
  {
    OutputDrain drain(*server);
    for (int i = 0; i < kBad; ++i) {
      T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
      TipcMsgAppendStr(m, std::string(1000, 'p').c_str());
      queue(bad, m);
    }
    ok = fence(bad, name);
  }
  server->wait_for_output("\x01", 0.5);
  size_t after = server->output().size();
  std::printf("log        %d messages without a destination: %zu bytes of server output%s\n", kBad, after - before,
              ok ? "" : " (NOT CONFIRMED)");
}


// Malformed requests and an untrusted peer's control commands with texts of 1 MB: the bytes they
// add to the server's output.
void case_logsize() {
  auto server = start_server({});
  RawClient bad;
  const std::string name = "/bench/bad";
  if (!join(bad, *server, name, false)) std::exit(1);
  const std::string big(1000000, 'q');
  auto run = [&](int count, auto make) {
    size_t before = server->output().size();
    bool ok = false;
    {
      OutputDrain drain(*server);
      for (int i = 0; i < count; ++i) {
        queue(bad, make());
        TipcConnFlush(bad.conn());
      }
      ok = fence(bad, name);
    }
    server->wait_for_output("\x01", 0.5);
    return std::make_pair(server->output().size() - before, ok);
  };
  auto [subscribes, ok1] = run(100, [&] {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgSetDest(m, "_server");
    TipcMsgAppendStr(m, big.c_str());
    return m;
  });
  auto [echoes, ok2] = run(20, [&] {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
    TipcMsgSetDest(m, "/_server");
    TipcMsgAppendStr(m, ("echo " + big).c_str());
    return m;
  });
  std::printf("logsize    100 malformed subscribes of 1 MB: %zu bytes of server output%s; 20 untrusted echo commands "
              "of 1 MB: %zu bytes%s\n",
              subscribes, ok1 ? "" : " (NOT CONFIRMED)", echoes, ok2 ? "" : " (NOT CONFIRMED)");
}

// A victim's name claimed again in other spellings, and names with wildcards: how many of the
// claims the server accepts (none should be).
void case_impostor() {
  auto server = start_server({});
  RawClient victim;
  if (!join(victim, *server, "/plant/ctrl", false, {}, 6999)) std::exit(1);
  int accepted = 0, tried = 0;
  for (const char *claim : {"plant/ctrl", "/PLANT/Ctrl", "/plant//ctrl", "//plant/ctrl/", "/...", "/*/*", "/ops/x*",
                            "/a/.../b"}) {
    RawClient impostor;
    ++tried;
    // Another process than the victim's (the victim's own process would take its name over).
    accepted += join(impostor, *server, claim, false, {}, 7000 + tried) ? 1 : 0;
  }
  std::printf("impostor   %d of %d claims of a taken name in another spelling or of a wildcard name accepted\n", accepted,
              tried);
}

// A 64 KiB wildcard destination against deep wildcard subscriptions.
void case_patterns() {
  std::string deep;
  while (deep.size() + 8 < 65535) deep += "/.../a";
  publish_against_patterns("patterns", "wildcard name", "/a" + deep.substr(0, deep.size() - 6) + "/*", deep + "/b");
}

// Patterns whose components only begin with "..." against wildcard destinations as long, and a
// run of "*" components between two "..." against a long plain name.
void case_leading() {
  auto repeated = [](const std::string &unit) {
    std::string s;
    while (s.size() + unit.size() + 8 < 65535) s += unit;
    return s;
  };
  publish_against_patterns("leading", "wildcard name", repeated("/..../a") + "/b", repeated("/.../a") + "/....",
                           "/.../a");
  publish_against_patterns("leading", "wildcard name", repeated("/...."), repeated("/...") + "/b", "/...");
  publish_against_patterns("leading", "name", repeated("/a"), "/..." + repeated("/a*") + "/b/...", "/a*");
  // "..." of the pattern facing components of the destination that begin with "...".
  publish_against_patterns("leading", "wildcard name", repeated("/..../a"), repeated("/.../a"), "/.../a");
  publish_against_patterns("leading", "wildcard name", repeated("/...a/..."), repeated("/.../...a"), "/.../...a");
  // A "..." of either name before a run of two components, one of them beginning with "...",
  // and components beginning with "..." that match "..." against "...".
  publish_against_patterns("leading", "wildcard name", repeated("/...a/.../b"), repeated("/.../...a/b"), "/.../...a/b");
  publish_against_patterns("leading", "wildcard name", repeated("/.../...a/b"), repeated("/...a/.../b"), "/...a/.../b");
  publish_against_patterns("leading", "wildcard name", repeated("/.../a"), repeated("/...*/a"), "/...*/a");
}

// One long destination against 8,000 short subscriptions of one client whose first and last
// components agree with it, so that the server's index offers every one of them, and which the
// destination does not match, so that every one is matched: the shapes are taken in turn, "%d"
// the subscription's number.
void publish_against_short(const char *what, const std::string &dest, const std::vector<const char *> &shapes) {
  auto server = start_server({});
  RawClient sub;
  const std::string name = "/bench/short";
  if (!join(sub, *server, name, true)) std::exit(1);
  constexpr int kShort = 8000;
  char subject[64];
  for (int i = 0; i < kShort; ++i) {
    std::snprintf(subject, sizeof subject, shapes[static_cast<size_t>(i) % shapes.size()], i);
    queue(sub, subscribe_msg(subject));
    if (i % 500 == 499) TipcConnFlush(sub.conn());
  }
  if (!fence(sub, name)) std::exit(1);
  auto [each, ok, worst, count] = publish_five(*server, sub, name, dest);
  std::string against;
  for (const char *shape : shapes) against += std::string(against.empty() ? "" : ", ") + "\"" + shape + "\"";
  std::printf("short      publish to a %zu-byte %s against %d of %s: %.2f ms each%s; pinger: slowest round trip %.1f ms of %ld\n",
              dest.size(), what, kShort, against.c_str(), each, ok ? "" : " (NOT CONFIRMED)", worst, count);
}

// Long destinations of each kind against thousands of short subscriptions that must each be
// matched: a wildcard name with a long run of "..." (and one of "..." between components), a
// plain name, a wildcard name whose components begin with "...".
void case_short() {
  auto repeated = [](const std::string &unit) {
    std::string s;
    while (s.size() + unit.size() + 8 < 65535) s += unit;
    return s;
  };
  const std::vector<const char *> shapes = {"/*/x%d/z", "/a/.../x%d/z", "/*/.../x%d/z"};
  publish_against_short("wildcard name", "/a" + repeated("/...") + "/q/z", shapes);
  publish_against_short("wildcard name", "/a" + repeated("/.../a") + "/q/z", shapes);
  publish_against_short("name", repeated("/a") + "/z", {"/a/.../x%d/z", "/*/.../x%d/.../z", "/a/.../x%d/.../z"});
  publish_against_short("wildcard name", "/a" + repeated("/..../a") + "/q/z", shapes);
}

// Sends a frame's length word and then `bytes` of it.
bool hold_partial(RawClient &raw, uint32_t length, size_t bytes) {
  const int fd = fd_of(raw);
  unsigned char word[4];
  for (int k = 0; k < 4; ++k)
    word[k] = static_cast<unsigned char>(length >> (TutGetIntFormat() == T_INT_BIG_ENDIAN ? 24 - 8 * k : 8 * k));
  if (send(fd, word, 4, MSG_NOSIGNAL) != 4) return false;
  const std::vector<char> chunk(65536, 'z');
  while (bytes > 0) {
    ssize_t k = send(fd, chunk.data(), std::min(bytes, chunk.size()), MSG_NOSIGNAL);
    if (k <= 0) return false;
    bytes -= static_cast<size_t>(k);
  }
  return true;
}

// 64 untrusted connections hold about 1 MB of an unfinished message each, close to the server's
// bound on what all unfinished messages may hold (64 MiB); an honest client then sends 20
// messages of 100 KB to itself.
void case_unfinished() {
  auto server = start_server({"setopt server_read_timeout 600"});
  constexpr int kHolders = 64;
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<RawClient>());
    if (!join(*holders.back(), *server, "/bench/holder" + std::to_string(i), false) ||
        !hold_partial(*holders.back(), 2u << 20, 1040000)) {
      std::fprintf(stderr, "holder %d could not start\n", i);
      std::exit(1);
    }
  }
  const std::string name = "/bench/honest";
  auto honest = std::make_unique<RawClient>();
  if (!join(*honest, *server, name, false)) std::exit(1);
  const std::string payload(100000, 'p');
  int arrived = 0, dropped = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) {
    queue(*honest, string_msg(name.c_str(), payload));
    TipcConnFlush(honest->conn());
    if (fence(*honest, name, 30.0)) {
      ++arrived;
      continue;
    }
    ++dropped;
    honest = std::make_unique<RawClient>();
    if (!join(*honest, *server, name, false)) std::exit(1);
  }
  double took = since(t0);
  int closed = 0;
  for (auto &h : holders) closed += wait_closed(fd_of(*h), 0.2) ? 1 : 0;
  std::printf("unfinished %d holders of about 1 MB each: the honest client's 20 messages of 100 KB: %d arrived, it was "
              "dropped %d times (%.2f s); %d holders dropped\n",
              kHolders, arrived, dropped, took, closed);
}

// A server with 256 descriptors: 300 silent untrusted connections take what they can, then the
// server's own user joins over the local link.
void case_reserve() {
  auto server = start_server({"setopt _conn_init_timeout 600"}, {"prlimit", "--nofile=256:256"});
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server->tcp_port()));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) break;
    fds.push_back(fd);
  }
  bool refused = server->wait_for_output("descriptors are kept for trusted peers", 20.0);
  RawClient op;
  auto t0 = Clock::now();
  const std::string name = "/bench/operator";
  bool joined = join(op, *server, name, true) && fence(op, name, 20.0);
  double took = since(t0);
  for (int fd : fds) close(fd);
  std::printf("reserve    %zu untrusted connections made%s; the operator's local client %s in %.1f ms\n", fds.size(),
              refused ? ", the last descriptors refused to them" : "", joined ? "joined" : "did NOT join", took * 1000.0);
}
}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) cases.push_back(argv[i]);
  if (cases.empty())
    cases = {"slow", "inittime", "frames",   "idle",       "subs",   "wild",    "shapes",  "deep",
             "pair", "log",      "logsize",  "names",      "impostor", "patterns", "leading",  "short", "unfinished", "reserve"};
  g_dir = std::filesystem::temp_directory_path().string() + "/qs_hostile_" + std::to_string(getpid());
  std::filesystem::create_directories(g_dir + "/sockets");
  setenv("QSSOCKETDIR", (g_dir + "/sockets").c_str(), 1);
  for (const auto &c : cases) {
    if (c == "slow") case_slow();
    else if (c == "inittime") case_inittime();
    else if (c == "frames") case_frames();
    else if (c == "idle") case_idle();
    else if (c == "subs") case_subs(false);
    else if (c == "subsverbose") case_subs(true);
    else if (c == "groupleave") case_groupleave();
    else if (c == "wild") case_wild();
    else if (c == "shapes") case_shapes();
    else if (c == "deep") case_deep();
    else if (c == "pair") case_pair();
    else if (c == "names") case_names();
    else if (c == "log") case_log();
    else if (c == "logsize") case_logsize();
    else if (c == "impostor") case_impostor();
    else if (c == "patterns") case_patterns();
    else if (c == "leading") case_leading();
    else if (c == "short") case_short();
    else if (c == "unfinished") case_unfinished();
    else if (c == "reserve") case_reserve();
    else std::fprintf(stderr, "unknown case <%s>\n", c.c_str());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
