// The broker comparison: drives each messaging system through its own protocol with the same
// workloads and prints one table with every system's figures beside the reference system's
// (the first one given, normally qsserver on TCP), as ratios.
//
// A workload is P publishers and S subscribers on one topic, each in a process of its own:
// 1->1, 1->5, 5->5, 1->100 fan-out, a load-balanced group of 5 receivers that share one topic
// (each message reaches one of them), and 1->5 routed: the publisher on one node of a system,
// the five subscribers on a second node linked to the first (two servers of a group, two nodes
// of a cluster).  Every row runs with 16- and 128-byte payloads.  The guaranteed rows, 1->1
// and 1->5, run each system's acknowledged delivery (its guaranteed driver; throughput only):
// a publisher leaves at most kGuaranteedWindow messages unacknowledged by the broker, every
// subscriber acknowledges each message, and the figure runs from the start signal until the
// publisher holds every acknowledgement and every subscriber acknowledged every message.
//  - Throughput: every publisher sends as fast as the client takes messages for a fixed time
//    (3 s), never more than a bound of deliveries ahead of its subscribers (so that no broker
//    queues without limit); the figure is messages delivered per second, counted by the
//    subscribers, from the start signal to the last delivery.
//  - Latency: the publishers together offer a fixed rate for a fixed time (3 s): a tenth of the
//    reference system's throughput on the same row, so that the broker works under load; a
//    message goes out at its time, and the client flushes whenever the next one is not yet due.
//    Each message carries its send time (monotonic clock, same host) and the subscribers record
//    the delay in a histogram; the figures are p50 and p99.  A system whose throughput on the
//    row is below the offered rate is not measured there ("over").
// Every cell runs several times (5); the systems take turns on each repetition, in the order
// given on even repetitions and the reverse one on odd repetitions, so that a disturbance of
// the machine spreads over all of them.  A cell's figure is the median of its runs with their
// spread; it is marked where a run lost messages ("!") or a client process used more than 90 %
// of a core over the run ("^": the client, not the broker, set the pace).  The broker's CPU time
// per delivered message (its processes given with --pid) is a figure of its own.
// Before each run the publishers send warm-up messages until every subscriber has received
// one, so that every subscription is in force and every connection has carried traffic;
// warm-up messages are not counted.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver.h"

namespace bench {

bool parse_host_port(const std::string &text, HostPort &out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  out.host = text.substr(0, colon);
  out.port = std::atoi(text.c_str() + colon + 1);
  return out.port > 0 && out.port < 65536;
}

int tcp_connect(const HostPort &addr, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(addr.host.c_str(), std::to_string(addr.port).c_str(), &hints, &res) != 0 || res == nullptr) {
    error = "cannot resolve " + addr.host;
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    error = "connect to " + addr.host + ":" + std::to_string(addr.port) + ": " + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void pause_ms(int ms) { sleep_until(now_ns() + static_cast<uint64_t>(ms) * 1000000ull); }

// Latency histogram: bucket i holds delays in [1.02^i, 1.02^(i+1)) ns, up to about 17 s.
constexpr int kBuckets = 1200;
const double kLogBase = std::log(1.02);
int bucket_of(uint64_t ns) {
  if (ns < 1) ns = 1;
  int b = static_cast<int>(std::log(static_cast<double>(ns)) / kLogBase);
  return std::min(b, kBuckets - 1);
}
double bucket_value_ns(int b) { return std::pow(1.02, b + 0.5); }

// Payload: [0,8) send time in ns, [8,16) sequence number with the publisher's index in bits
// 48-55 and the warm-up flag; the rest filler.
constexpr uint64_t kWarmFlag = 1ull << 63;
constexpr int kPubShift = 48;
constexpr uint64_t kSeqMask = (1ull << kPubShift) - 1;

constexpr int kMaxSubs = 1000;
constexpr int kMaxPubs = 5;

// A run of numbers of one publisher that a subscriber did not get: seen when a later number
// came (or at the end of the run, `at_ns` 0), after `after` counted messages.
struct Gap {
  int pub = 0;
  uint64_t first = 0, last = 0;
  uint64_t after = 0;
  uint64_t at_ns = 0;
};
constexpr int kMaxGaps = 8;

struct SubSlot {
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<uint64_t> warm{0};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> last_ns{0};
  uint64_t hist[kBuckets];
  // Written by the subscriber alone and read once it has ended: the next number expected of
  // each publisher, the first gaps, how many there were, and numbers that came below the
  // expected one (repeated or out of order).
  uint64_t next[kMaxPubs];
  Gap gaps[kMaxGaps];
  int gap_count;
  uint64_t behind;
};

struct PubSlot {
  std::atomic<int> ready{0};
  std::atomic<int> armed{0};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> warm_sent{0};
  std::atomic<uint64_t> acked_ns{0};  // guaranteed: when the broker had acknowledged everything
  std::atomic<uint64_t> progress{0};  // messages sent so far (throughput runs, every 64)
  // The publisher's CPU time and wall time from the start signal to its last send.
  std::atomic<uint64_t> cpu_ns{0};
  std::atomic<uint64_t> wall_ns{0};
};

// Idle clients of the connection scale row are spread over this many processes.
constexpr int kIdleProcs = 4;

// Shared between the parent and every child of one run (anonymous shared mapping).
struct Shared {
  std::atomic<int> warm_done{0};
  // Idle clients: connected and subscribed, failed to, and lost (their connection ended)
  // before the end of the run.
  std::atomic<int> idle_ready{0};
  std::atomic<int> idle_failed{0};
  std::atomic<int> idle_lost{0};
  PubSlot pubs[kMaxPubs];
  SubSlot subs[kMaxSubs];
};

struct Workload {
  std::string name;
  int pubs;
  int subs;
  bool group;
  bool routed = false;  // publishers on one node, subscribers on another linked to it
  bool guaranteed = false;  // through each system's guaranteed driver
  bool idle = false;  // beside Settings::idle idle clients, each subscribed to a subject of its own
  bool encrypted = false;  // through each system's encrypted connections (qsserver's own, NATS's TLS)
};

struct Settings {
  // Throughput runs last run_seconds per publisher; with 0 (--count, --smoke) each publisher
  // sends a fixed number of messages instead.
  double run_seconds = 3.0;
  uint64_t count = 200000;        // messages per publisher, fixed-count throughput runs
  uint64_t fanout_count = 20000;  // the same for workloads with more than 10 subscribers
                                  // (a tenth of it with more than 100)
  // Deliveries the publishers may be ahead of their subscribers in a throughput run.
  uint64_t max_in_flight = 1000000;
  // Offered messages per second (all publishers together) in latency runs; 0: load_fraction of
  // the reference system's deliveries per second on the row.
  double rate = 0;
  double fanout_rate = 0;         // the same with more than 10 subscribers
  double load_fraction = 0.1;
  double latency_seconds = 3.0;
  uint64_t warm_min = 1000;       // warm-up messages per publisher at least
  double stall_seconds = 3.0;     // no delivery for this long after the publishers finished
  double slow_us = 0;             // the first subscriber spends this long on each message
  int repeat = 5;                 // runs per cell; the median counts
  bool smoke = false;
  bool latency = true;
  int idle = 10000;               // idle clients of the connection scale row
  std::string cores;              // how the run split the machine's cores, for the table
};

struct Result {
  bool ran = false;
  bool failed = false;   // a client could not connect or subscribe
  bool na = false;       // the system lacks the feature
  bool over = false;     // latency: the offered rate is above the system's throughput
  uint64_t expected = 0;
  uint64_t delivered = 0;
  double msgs_per_s = 0;
  double p50_us = 0, p99_us = 0;
  // The connection scale row: idle clients held, how many of them the broker dropped, and the
  // broker's resident memory per idle client (-1: not measured).
  int idle = 0;
  int idle_lost = 0;
  double idle_bytes = -1;
  // The busiest client process's CPU time over the run, as a share of one core.
  double client_cpu = 0;
  // The broker's CPU time per delivered message (-1: its processes not known).
  double server_ns = -1;
  double offered = 0;  // latency runs: messages offered per second, all publishers together
};

void write_header(uint8_t *buf, int pub, uint64_t seq, bool warm) {
  uint64_t t = now_ns();
  uint64_t s = seq | (static_cast<uint64_t>(pub) << kPubShift) | (warm ? kWarmFlag : 0);
  std::memcpy(buf, &t, 8);
  std::memcpy(buf + 8, &s, 8);
}

uint64_t cpu_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Deliveries still owed by the broker: what the publishers sent so far (each to every
// subscriber, or to one of a group) less what the subscribers counted.
uint64_t in_flight(const Workload &w, Shared *sh) {
  uint64_t sent = 0, got = 0;
  for (int i = 0; i < w.pubs; ++i) sent += sh->pubs[i].progress.load(std::memory_order_relaxed);
  for (int i = 0; i < w.subs; ++i) got += sh->subs[i].count.load(std::memory_order_relaxed);
  if (!w.group) sent *= static_cast<uint64_t>(w.subs);
  return sent > got ? sent - got : 0;
}

[[noreturn]] void publisher_main(Driver &driver, const std::string &topic, bool group, int index, const Workload &w,
                                 size_t size, bool latency_mode, double offered, const Settings &cfg, Shared *sh,
                                 int go_fd, int end_fd) {
  PubSlot &slot = sh->pubs[index];
  std::string error;
  auto pub = driver.publisher(topic, group, error);
  if (!pub) {
    fprintf(stderr, "%s publisher: %s\n", driver.name().c_str(), error.c_str());
    slot.failed = 1;
    _exit(1);
  }
  slot.ready = 1;
  std::vector<uint8_t> buf(size, 'q');
  // Warm-up: bursts of 100 until every subscriber has had a message and the minimum is sent.
  uint64_t warm_sent = 0;
  const uint64_t warm_deadline = now_ns() + 30ull * 1000000000ull;
  while ((sh->warm_done.load() == 0 || warm_sent < cfg.warm_min) && now_ns() < warm_deadline) {
    for (int i = 0; i < 100; ++i) {
      write_header(buf.data(), index, warm_sent++, true);
      if (!pub->send(buf.data(), size)) _exit(1);
    }
    if (!pub->flush()) _exit(1);
    pause_ms(1);
  }
  // The window starts empty.
  if (w.guaranteed && !pub->settle()) {
    slot.failed = 1;
    _exit(1);
  }
  slot.warm_sent = warm_sent;
  slot.armed = 1;
  char c;
  while (read(go_fd, &c, 1) < 0 && errno == EINTR) {
  }
  const uint64_t cpu_start = cpu_now_ns(), wall_start = now_ns();
  uint64_t sent = 0;
  if (!latency_mode) {
    const bool timed = cfg.run_seconds > 0;
    const uint64_t n = timed             ? UINT64_MAX
                       : w.subs > 100   ? std::max<uint64_t>(cfg.fanout_count / 10, 1)
                       : w.subs > 10    ? cfg.fanout_count
                                        : cfg.count;
    const uint64_t deadline = wall_start + static_cast<uint64_t>(cfg.run_seconds * 1e9);
    // Every 64 messages: the time, and the deliveries still owed (beyond the bound the
    // publisher flushes and waits for its subscribers).
    for (; sent < n; ++sent) {
      if ((sent & 63) == 0) {
        slot.progress.store(sent, std::memory_order_relaxed);
        if (timed && now_ns() >= deadline) break;
        if (in_flight(w, sh) > cfg.max_in_flight) {
          if (!pub->flush()) {
            slot.failed = 1;
            break;
          }
          while (in_flight(w, sh) > cfg.max_in_flight / 2 && now_ns() < deadline + 30000000000ull) pause_ms(1);
        }
      }
      write_header(buf.data(), index, sent, false);
      if (!pub->send(buf.data(), size)) {
        slot.failed = 1;
        break;
      }
    }
    pub->flush();
    slot.progress.store(sent, std::memory_order_relaxed);
    slot.cpu_ns = cpu_now_ns() - cpu_start;
    slot.wall_ns = now_ns() - wall_start;
    if (w.guaranteed && !pub->settle()) slot.failed = 1;
    slot.acked_ns = now_ns();
  } else {
    const double rate = offered / w.pubs;
    const uint64_t n = std::max<uint64_t>(static_cast<uint64_t>(rate * cfg.latency_seconds), 1);
    const double interval = 1e9 / rate;
    // The publishers take turns within each interval.  A message goes out at its time; the
    // client flushes when the next one is not yet due (at a high rate a late publisher sends
    // what is due in one write).
    const uint64_t start = now_ns() + static_cast<uint64_t>(interval * index / w.pubs);
    for (; sent < n; ++sent) {
      const uint64_t due = start + static_cast<uint64_t>(interval * static_cast<double>(sent));
      if (now_ns() < due) {
        if (!pub->flush()) {
          slot.failed = 1;
          break;
        }
        sleep_until(due);
      }
      write_header(buf.data(), index, sent, false);
      if (!pub->send(buf.data(), size)) {
        slot.failed = 1;
        break;
      }
    }
    if (!pub->flush()) slot.failed = 1;
    slot.cpu_ns = cpu_now_ns() - cpu_start;
    slot.wall_ns = now_ns() - wall_start;
  }
  slot.sent = sent;
  slot.done = 1;
  while (read(end_fd, &c, 1) < 0 && errno == EINTR) {
  }
  pub.reset();
  _exit(0);
}

[[noreturn]] void subscriber_main(Driver &driver, const std::string &topic, const std::string &group, int index,
                                  bool latency_mode, double slow_us, Shared *sh) {
  SubSlot &slot = sh->subs[index];
  std::string error;
  auto sub = driver.subscriber(topic, group, error);
  if (!sub) {
    fprintf(stderr, "%s subscriber: %s\n", driver.name().c_str(), error.c_str());
    slot.failed = 1;
    _exit(1);
  }
  slot.ready = 1;
  uint64_t count = 0;
  sub->run([&](const uint8_t *data, size_t size) {
    if (size < 16) return;
    uint64_t sent, seq;
    std::memcpy(&sent, data, 8);
    std::memcpy(&seq, data + 8, 8);
    if ((seq & kWarmFlag) != 0) {
      slot.warm.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const uint64_t now = now_ns();
    const int pub = static_cast<int>((seq >> kPubShift) & 0xff) % kMaxPubs;
    seq &= kSeqMask;
    if (seq > slot.next[pub]) {
      if (slot.gap_count < kMaxGaps) slot.gaps[slot.gap_count] = {pub, slot.next[pub], seq - 1, count, now};
      ++slot.gap_count;
    } else if (seq < slot.next[pub]) {
      ++slot.behind;
    }
    slot.next[pub] = std::max(slot.next[pub], seq + 1);
    if (slow_us > 0) {
      const uint64_t until = now + static_cast<uint64_t>(slow_us * 1000.0);
      while (now_ns() < until) {
      }
    }
    if (latency_mode) ++slot.hist[bucket_of(now - sent)];
    slot.last_ns.store(now, std::memory_order_relaxed);
    slot.count.store(++count, std::memory_order_release);
  });
  _exit(0);
}

// Waits until pred() holds; false after `seconds`.
template <class Pred>
bool wait_for(Pred pred, double seconds) {
  const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
  while (!pred()) {
    if (now_ns() > end) return false;
    pause_ms(1);
  }
  return true;
}

// Waits until count() reaches `target`, or until it has not changed for `quiet` seconds;
// looks every `step_ms`.
template <class Count>
void wait_while_moving(Count count, uint64_t target, double quiet, int step_ms) {
  uint64_t seen = 0, changed = now_ns();
  for (;;) {
    const uint64_t n = count();
    if (n >= target) return;
    if (n != seen) {
      seen = n;
      changed = now_ns();
    } else if (static_cast<double>(now_ns() - changed) > quiet * 1e9) {
      return;
    }
    pause_ms(step_ms);
  }
}

void reap(std::vector<pid_t> &pids, bool kill_first) {
  for (pid_t p : pids) {
    if (kill_first) kill(p, SIGKILL);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  pids.clear();
}

// The drivers of one system for a workload: both the same one, or for a routed workload the
// two nodes (none when the system was given no second node).
struct Nodes {
  Driver *pub;
  Driver *sub;
  pid_t broker = 0;  // the broker's process, for its memory (0: unknown)
  std::vector<pid_t> cpu;  // the broker's processes whose CPU time the row counts
};

// A process's CPU time (user and system) in ns, or -1.
double cpu_time_ns(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char line[1024];
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *p = got ? std::strrchr(line, ')') : nullptr;
  if (p == nullptr) return -1;
  // After the name: state (field 3) ... utime (14) and stime (15).
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The summed CPU time of processes, or -1 when one cannot be read (or none is given).
double cpu_time_ns(const std::vector<pid_t> &pids) {
  double sum = 0;
  for (pid_t p : pids) {
    const double t = cpu_time_ns(p);
    if (t < 0) return -1;
    sum += t;
  }
  return pids.empty() ? -1 : sum;
}

// The resident memory of a process in bytes, or -1.
long resident_bytes(pid_t pid) {
  if (pid <= 0) return -1;
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

// The open descriptors of a process, or -1.
long open_descriptors(pid_t pid) {
  if (pid <= 0) return -1;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// One process of idle clients: connects clients [first, last) one after another (each on a
// topic of its own), counts each in the shared record, then serves them until `end_fd` closes;
// a connection that ends before counts as lost.
[[noreturn]] void idle_main(Driver &driver, const std::string &topic, int first, int last, Shared *sh, int end_fd) {
  std::vector<std::unique_ptr<IdleClient>> clients;
  std::vector<pollfd> fds;
  for (int i = first; i < last; ++i) {
    std::string error;
    auto c = driver.idle_client(topic + "_idle" + std::to_string(i), error);
    if (!c) {
      fprintf(stderr, "%s idle client %d: %s\n", driver.name().c_str(), i, error.c_str());
      sh->idle_failed.fetch_add(last - i);
      break;
    }
    fds.push_back(pollfd{c->fd(), POLLIN, 0});
    clients.push_back(std::move(c));
    sh->idle_ready.fetch_add(1);
  }
  fds.push_back(pollfd{end_fd, POLLIN, 0});
  std::vector<bool> lost(clients.size(), false);
  for (bool ending = false; !ending;) {
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) break;
    ending = fds.back().revents != 0;
    // At the end once more without waiting, so that a connection closed meanwhile is seen.
    if (ending) poll(fds.data(), fds.size(), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (lost[i] || fds[i].revents == 0) continue;
      if (!clients[i]->serve()) {
        lost[i] = true;
        fds[i].fd = -1;
        sh->idle_lost.fetch_add(1);
      }
    }
  }
  _exit(0);
}

// Names, per subscriber, the numbers it missed (where they fell: after how many messages and
// how long after the start) and those that came out of order, when there are any.
void report_gaps(const Workload &w, size_t size, bool latency_mode, Shared &sh, uint64_t start) {
  for (int i = 0; i < w.subs; ++i) {
    SubSlot &slot = sh.subs[i];
    // What no later number revealed: the end of each publisher's run.
    for (int p = 0; p < w.pubs && !w.group; ++p) {
      const uint64_t sent = sh.pubs[p].sent.load();
      if (slot.next[p] < sent) {
        if (slot.gap_count < kMaxGaps) slot.gaps[slot.gap_count] = {p, slot.next[p], sent - 1, slot.count.load(), 0};
        ++slot.gap_count;
      }
    }
    if (w.group || (slot.gap_count == 0 && slot.behind == 0)) continue;
    fprintf(stderr, "%s %zu B%s subscriber %d: %d gaps, %llu out of order, %llu received\n", w.name.c_str(), size,
            latency_mode ? " latency" : "", i, slot.gap_count, static_cast<unsigned long long>(slot.behind),
            static_cast<unsigned long long>(slot.count.load()));
    for (int g = 0; g < std::min(slot.gap_count, kMaxGaps); ++g) {
      const Gap &gap = slot.gaps[g];
      char when[64] = "at the end";
      if (gap.at_ns != 0) snprintf(when, sizeof when, "seen %.1f ms after the start", static_cast<double>(gap.at_ns - start) / 1e6);
      fprintf(stderr, "  publisher %d missing %llu..%llu (%llu) after %llu received, %s\n", gap.pub,
              static_cast<unsigned long long>(gap.first), static_cast<unsigned long long>(gap.last),
              static_cast<unsigned long long>(gap.last - gap.first + 1), static_cast<unsigned long long>(gap.after), when);
    }
  }
}

Result run_once(const Nodes &nodes, const Workload &w, size_t size, bool latency_mode, double offered,
                const Settings &cfg) {
  static int serial = 0;
  Result r;
  r.ran = true;
  if (nodes.pub == nullptr || nodes.sub == nullptr) {
    r.na = true;
    return r;
  }
  Driver &driver = *nodes.pub;
  if (w.group && !driver.has_groups()) {
    r.na = true;
    return r;
  }
  ++serial;
  r.offered = offered;
  // Names of their own for every run, so that nothing of an earlier run reaches this one.
  std::string topic = "r", group;
  topic += std::to_string(getpid());
  topic += '_';
  topic += std::to_string(serial);
  if (w.group) {
    group = "grp";
    group += std::to_string(serial);
  }
  void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    r.failed = true;
    return r;
  }
  auto *sh = new (mem) Shared();
  std::vector<pid_t> subs, pubs, idlers;
  fflush(nullptr);
  // The connection scale row: the idle clients first, all connected and subscribed before the
  // workload's own clients come.
  int idle_end[2] = {-1, -1};
  const long fds_before = w.idle ? open_descriptors(nodes.broker) : -1;
  if (w.idle) {
    if (pipe(idle_end) != 0) abort();
    const long before = resident_bytes(nodes.broker);
    for (int k = 0; k < kIdleProcs; ++k) {
      pid_t p = fork();
      if (p == 0) {
        close(idle_end[1]);
        idle_main(*nodes.sub, topic, cfg.idle * k / kIdleProcs, cfg.idle * (k + 1) / kIdleProcs, sh, idle_end[0]);
      }
      idlers.push_back(p);
    }
    close(idle_end[0]);
    // Connecting takes a while: the wait ends when every client is counted, or when none
    // came for 60 s.
    wait_while_moving([&] { return static_cast<uint64_t>(sh->idle_ready.load() + sh->idle_failed.load()); },
                      static_cast<uint64_t>(cfg.idle), 60.0, 5);
    r.idle = sh->idle_ready.load();
    const long after = resident_bytes(nodes.broker);
    // Memory freed by an earlier run's clients is taken again by the next ones without the
    // process growing: only a broker's first run shows what its clients cost.
    static std::set<pid_t> measured;
    if (before >= 0 && after >= 0 && r.idle > 0 && measured.insert(nodes.broker).second)
      r.idle_bytes = static_cast<double>(after - before) / static_cast<double>(r.idle);
    if (r.idle < cfg.idle) {
      fprintf(stderr, "%s: %d of %d idle clients connected\n", driver.name().c_str(), r.idle, cfg.idle);
      r.failed = true;
      close(idle_end[1]);
      reap(idlers, true);
      munmap(mem, sizeof(Shared));
      return r;
    }
  }
  // Ends the idle clients (after they looked once more for connections the broker closed).
  // The next run starts once the broker has closed their connections (its descriptors back to
  // about the count before, for at most 30 s), so that it does not meet a broker still busy
  // with ten thousand departures or short of descriptors.
  auto end_idle = [&] {
    if (idlers.empty()) return;
    close(idle_end[1]);
    reap(idlers, false);
    r.idle_lost = sh->idle_lost.load();
    if (fds_before >= 0) wait_for([&] { return open_descriptors(nodes.broker) <= fds_before + 16; }, 30);
  };
  for (int i = 0; i < w.subs; ++i) {
    pid_t p = fork();
    if (p == 0) {
      if (idle_end[1] >= 0) close(idle_end[1]);
      subscriber_main(*nodes.sub, topic, group, i, latency_mode, i == 0 ? cfg.slow_us : 0.0, sh);
    }
    subs.push_back(p);
  }
  auto subs_ready = [&] {
    int n = 0;
    for (int i = 0; i < w.subs; ++i) n += sh->subs[i].ready + sh->subs[i].failed;
    return n == w.subs;
  };
  auto any_failed = [&] {
    for (int i = 0; i < w.subs; ++i)
      if (sh->subs[i].failed) return true;
    for (int i = 0; i < w.pubs; ++i)
      if (sh->pubs[i].failed) return true;
    return false;
  };
  int go[2], end[2];
  if (!wait_for(subs_ready, 60) || any_failed() || pipe(go) != 0) {
    r.failed = true;
    reap(subs, true);
    end_idle();
    munmap(mem, sizeof(Shared));
    return r;
  }
  if (pipe(end) != 0) abort();
  for (int i = 0; i < w.pubs; ++i) {
    pid_t p = fork();
    if (p == 0) {
      close(go[1]);
      close(end[1]);
      if (idle_end[1] >= 0) close(idle_end[1]);
      publisher_main(driver, topic, !group.empty(), i, w, size, latency_mode, offered, cfg, sh, go[0], end[0]);
    }
    pubs.push_back(p);
  }
  close(go[0]);
  close(end[0]);
  auto all_warm = [&] {
    for (int i = 0; i < w.subs; ++i)
      if (sh->subs[i].warm.load() == 0) return false;
    return true;
  };
  auto all_armed = [&] {
    for (int i = 0; i < w.pubs; ++i)
      if (!sh->pubs[i].armed && !sh->pubs[i].failed) return false;
    return true;
  };
  bool ok = wait_for([&] { return all_warm() || any_failed(); }, 40) && !any_failed();
  if (!ok && !any_failed()) fprintf(stderr, "%s: the warm-up messages did not reach every subscriber\n", driver.name().c_str());
  sh->warm_done = 1;
  ok = ok && wait_for(all_armed, 40) && !any_failed();
  if (!ok) {
    close(go[1]);
    close(end[1]);
    r.failed = true;
    reap(pubs, true);
    reap(subs, true);
    end_idle();
    munmap(mem, sizeof(Shared));
    return r;
  }
  // The warm-up traffic drains before the start, so that no run queues behind it: every
  // warm-up message delivered, or none delivered for half a second (a broker that dropped
  // some).
  {
    uint64_t warm_expected = 0;
    for (int i = 0; i < w.pubs; ++i) warm_expected += sh->pubs[i].warm_sent;
    if (!w.group) warm_expected *= static_cast<uint64_t>(w.subs);
    wait_while_moving(
        [&] {
          uint64_t n = 0;
          for (int i = 0; i < w.subs; ++i) n += sh->subs[i].warm.load();
          return n;
        },
        warm_expected, 0.5, 1);
  }
  auto delivered = [&] {
    uint64_t n = 0;
    for (int i = 0; i < w.subs; ++i) n += sh->subs[i].count.load(std::memory_order_acquire);
    return n;
  };
  auto pubs_done = [&] {
    for (int i = 0; i < w.pubs; ++i)
      if (!sh->pubs[i].done) return false;
    return true;
  };
  std::vector<double> sub_cpu_start(subs.size());
  for (size_t i = 0; i < subs.size(); ++i) sub_cpu_start[i] = cpu_time_ns(subs[i]);
  const double server_cpu_start = cpu_time_ns(nodes.cpu);
  const uint64_t start = now_ns();
  close(go[1]);
  // Every publisher's count is known only once it finished; until then wait for progress.
  uint64_t last_total = 0, last_change = now_ns();
  for (;;) {
    pause_ms(1);
    uint64_t total = delivered();
    if (total != last_total) {
      last_total = total;
      last_change = now_ns();
    }
    if (pubs_done()) {
      uint64_t sent = 0;
      for (int i = 0; i < w.pubs; ++i) sent += sh->pubs[i].sent;
      r.expected = w.group ? sent : sent * static_cast<uint64_t>(w.subs);
      if (total >= r.expected) break;
      if (static_cast<double>(now_ns() - last_change) > cfg.stall_seconds * 1e9) break;
    } else if (static_cast<double>(now_ns() - last_change) > 60e9) {
      break;
    }
  }
  r.delivered = delivered();
  uint64_t last = start;
  for (int i = 0; i < w.subs; ++i) last = std::max(last, sh->subs[i].last_ns.load());
  if (w.guaranteed)
    for (int i = 0; i < w.pubs; ++i) last = std::max(last, sh->pubs[i].acked_ns.load());
  // The clients' share of a core: each subscriber from the start to its last message, each
  // publisher from the start to its last send.
  const double server_cpu_end = cpu_time_ns(nodes.cpu);
  if (server_cpu_start >= 0 && server_cpu_end >= 0 && r.delivered > 0)
    r.server_ns = (server_cpu_end - server_cpu_start) / static_cast<double>(r.delivered);
  for (size_t i = 0; i < subs.size(); ++i) {
    const double busy = cpu_time_ns(subs[i]) - sub_cpu_start[i];
    const uint64_t until = sh->subs[i].last_ns.load();
    if (sub_cpu_start[i] >= 0 && until > start + 100000000ull)
      r.client_cpu = std::max(r.client_cpu, busy / static_cast<double>(until - start));
  }
  for (int i = 0; i < w.pubs; ++i) {
    const uint64_t wall = sh->pubs[i].wall_ns.load();
    if (wall > 100000000ull)
      r.client_cpu = std::max(r.client_cpu, static_cast<double>(sh->pubs[i].cpu_ns.load()) / static_cast<double>(wall));
  }
  close(end[1]);
  reap(subs, true);
  if (!wait_for([&] {
        for (auto it = pubs.begin(); it != pubs.end();) {
          if (waitpid(*it, nullptr, WNOHANG) == *it)
            it = pubs.erase(it);
          else
            ++it;
        }
        return pubs.empty();
      },
      10))
    reap(pubs, true);
  end_idle();
  r.failed = any_failed();
  report_gaps(w, size, latency_mode, *sh, start);
  if (last > start) r.msgs_per_s = static_cast<double>(r.delivered) / (static_cast<double>(last - start) / 1e9);
  if (latency_mode) {
    std::vector<uint64_t> hist(kBuckets, 0);
    uint64_t n = 0;
    for (int i = 0; i < w.subs; ++i)
      for (int b = 0; b < kBuckets; ++b) {
        hist[static_cast<size_t>(b)] += sh->subs[i].hist[b];
        n += sh->subs[i].hist[b];
      }
    auto pct = [&](double q) {
      uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(n)));
      uint64_t acc = 0;
      for (int b = 0; b < kBuckets; ++b) {
        acc += hist[static_cast<size_t>(b)];
        if (acc >= want && acc > 0) return bucket_value_ns(b) / 1000.0;
      }
      return 0.0;
    };
    r.p50_us = pct(0.50);
    r.p99_us = pct(0.99);
  }
  sh->~Shared();
  munmap(mem, sizeof(Shared));
  return r;
}

struct Target {
  std::string label;
  std::unique_ptr<Driver> driver;
  // Two linked nodes of the system for the routed workload, when given.
  std::unique_ptr<Driver> routed_pub, routed_sub;
  // The system's guaranteed delivery, when given.
  std::unique_ptr<Driver> guaranteed;
  // The system over encrypted connections, when given.
  std::unique_ptr<Driver> encrypted = nullptr;
  // The broker's processes (--pid): the plain one (its memory on the connection scale row), and
  // per kind of row those whose CPU time counts.
  std::map<std::string, std::vector<pid_t>> pids = {};
  pid_t pid() const {
    auto it = pids.find(label);
    return it == pids.end() || it->second.empty() ? 0 : it->second.front();
  }
  std::vector<pid_t> cpu_pids(const std::string &kind) const {
    auto it = pids.find(kind.empty() ? label : label + "-" + kind);
    return it == pids.end() ? std::vector<pid_t>{} : it->second;
  }
  Nodes nodes(const Workload &w) const {
    if (w.routed) return {routed_pub.get(), routed_sub.get(), 0, cpu_pids("routed")};
    if (w.guaranteed) return {guaranteed.get(), guaranteed.get(), 0, cpu_pids("gmd")};
    if (w.encrypted) return {encrypted.get(), encrypted.get(), pid(), cpu_pids("enc")};
    return {driver.get(), driver.get(), pid(), cpu_pids("")};
  }
};

std::string fmt_rate(double v) {
  char b[32];
  if (v >= 1e6)
    snprintf(b, sizeof b, "%.2fM", v / 1e6);
  else if (v >= 1e3)
    snprintf(b, sizeof b, "%.1fk", v / 1e3);
  else
    snprintf(b, sizeof b, "%.0f", v);
  return b;
}

std::string fmt_us(double v) {
  char b[32];
  snprintf(b, sizeof b, v >= 100 ? "%.0fus" : "%.1fus", v);
  return b;
}

// kLost: messages expected and not delivered; kIdleLost: idle clients whose connection the
// broker ended; kIdleBytes: the broker's memory per idle client; kServerCpu: the broker's CPU
// time per delivered message.
enum class Metric { kRate, kP50, kP99, kLost, kIdleLost, kIdleBytes, kServerCpu };

double metric_of(const Result &r, Metric m) {
  switch (m) {
    case Metric::kRate:
      return r.msgs_per_s;
    case Metric::kP50:
      return r.p50_us;
    case Metric::kP99:
      return r.p99_us;
    case Metric::kLost:
      return r.delivered < r.expected ? static_cast<double>(r.expected - r.delivered) : 0.0;
    case Metric::kIdleLost:
      return r.idle_lost;
    case Metric::kIdleBytes:
      return r.idle_bytes;
    case Metric::kServerCpu:
      return r.server_ns;
  }
  return 0;
}

const char *metric_label(Metric m) {
  static const char *const kLabels[] = {"msgs/s", "p50", "p99", "lost", "idle lost", "B/idle", "cpu/msg"};
  return kLabels[static_cast<int>(m)];
}

// The runs of one system on one row.
struct Cell {
  std::vector<Result> runs;
  bool na() const { return !runs.empty() && runs.front().na; }
  bool over() const { return !runs.empty() && runs.front().over; }
  bool failed() const {
    return std::any_of(runs.begin(), runs.end(), [](const Result &r) { return r.failed; });
  }
  bool usable() const { return !runs.empty() && !na() && !over() && !failed(); }
  bool lost() const {
    return std::any_of(runs.begin(), runs.end(), [](const Result &r) { return r.delivered < r.expected; });
  }
  bool client_bound() const {
    return std::any_of(runs.begin(), runs.end(), [](const Result &r) { return r.client_cpu > 0.9; });
  }
  // The metric's values over the runs that have it, sorted.
  std::vector<double> values(Metric m) const {
    std::vector<double> v;
    for (const Result &r : runs)
      if (m != Metric::kServerCpu || r.server_ns >= 0) v.push_back(metric_of(r, m));
    std::sort(v.begin(), v.end());
    return v;
  }
  // The median (-1: none), for lost messages and idle clients the worst run.
  double figure(Metric m) const {
    const std::vector<double> v = values(m);
    if (v.empty()) return -1;
    if (m == Metric::kLost || m == Metric::kIdleLost) return v.back();
    if (m == Metric::kIdleBytes) return runs.front().idle_bytes;  // a broker's first run only
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // Half the range of the runs as a share of the median.
  double spread(Metric m) const {
    const std::vector<double> v = values(m);
    const double mid = figure(m);
    return v.size() < 2 || mid <= 0 ? 0 : (v.back() - v.front()) / 2 / mid;
  }
};

std::string cell_text(const Cell &c, Metric m, const Cell *ref) {
  if (c.runs.empty()) return "-";
  if (c.na()) return "n/a";
  if (c.over()) return "over";
  if (c.failed()) return "failed";
  const double v = c.figure(m);
  if (m == Metric::kLost || m == Metric::kIdleLost) {
    std::string s = std::to_string(static_cast<uint64_t>(v));
    return v > 0 ? s + "!" : s;
  }
  if (v < 0) return "-";
  if (m == Metric::kIdleBytes) return std::to_string(static_cast<long>(std::lround(v)));
  char b[48];
  std::string s;
  if (m == Metric::kRate) {
    s = fmt_rate(v);
  } else if (m == Metric::kServerCpu) {
    snprintf(b, sizeof b, "%.0fns", v);
    s = b;
  } else {
    s = fmt_us(v);
  }
  if (c.runs.size() > 1) {
    snprintf(b, sizeof b, "~%.0f%%", 100 * c.spread(m));
    s += b;
  }
  if (c.lost()) s += "!";
  if (m != Metric::kServerCpu && c.client_bound()) s += "^";
  if (ref != nullptr && ref->usable() && ref->figure(m) > 0) {
    snprintf(b, sizeof b, " (%.2f)", v / ref->figure(m));
    s += b;
  }
  return s;
}

void usage() {
  fprintf(stderr,
          "usage: qs_broker_bench [--qs-api session|conn] [--qs-tcp LINK] [--qs-local LINK]\n"
          "                       [--nats HOST:PORT] [--mqtt HOST:PORT] [--redis HOST:PORT]\n"
          "                       [--qs-routed LINK,LINK] [--nats-routed HOST:PORT,HOST:PORT]\n"
          "                       [--qs-gmd-dir DIR] [--jetstream HOST:PORT] [--mqtt-qos1 HOST:PORT]\n"
          "                       [--qs-encrypted] [--nats-tls HOST:PORT --nats-tls-ca FILE]\n"
          "                       [--seconds S] [--max-in-flight N] [--count N] [--fanout-count N]\n"
          "                       [--rate R] [--fanout-rate R] [--load F] [--latency-seconds S] [--repeat N]\n"
          "                       [--sizes 16,128] [--slow-subscriber-us U]\n"
          "                       [--workloads 1-1,1-5,5-5,1-100,1-1000,group5,routed1-5,gmd1-1,gmd1-5,1-1idle,enc1-1]\n"
          "                       [--idle N] [--pid LABEL[-KIND]=PID[,PID]] [--cores TEXT] [--no-latency] [--smoke]\n"
          "The first system given is the reference of the ratios.  The routed workload publishes on the\n"
          "first node of a --*-routed pair and subscribes on the second (qsserver: to --qs-tcp's row).\n"
          "The guaranteed workloads (gmd*) use --qs-gmd-dir (file-based guaranteed delivery there, in\n"
          "--qs-tcp's column), --jetstream (in --nats's column) and --mqtt-qos1 (in --mqtt's).\n"
          "1-1idle is 1->1 beside --idle idle clients (10000), each subscribed to a subject of its own; its\n"
          "memory line is the resident memory of the broker's process (--pid, per column label) per idle\n"
          "client.  enc1-1 is 1->1 over encrypted connections: qsserver's own encryption switched on by each\n"
          "session (--qs-encrypted, in --qs-tcp's column) and NATS over TLS (--nats-tls, its server's\n"
          "certificate checked against --nats-tls-ca, in --nats's column).  --cores is printed above the\n"
          "table (how the brokers and the clients were placed).\n"
          "Throughput runs last --seconds (3) per publisher, never more than --max-in-flight deliveries\n"
          "ahead of the subscribers; --count / --fanout-count send fixed numbers instead.  Latency runs\n"
          "offer --load (0.1) of the reference system's deliveries per second on the row, unless --rate /\n"
          "--fanout-rate fix it.  Every cell runs --repeat (5) times, the systems in turns of alternating\n"
          "order; the median counts.  --pid names a system's broker processes, whose CPU time per message\n"
          "is a figure of the table: LABEL for the plain rows (and the memory of the connection scale\n"
          "row), LABEL-routed, LABEL-gmd and LABEL-enc for those rows.\n"
          "--slow-subscriber-us makes each run's first subscriber spend U microseconds on every message.\n"
          "A subscriber that missed messages (or got some out of order) is named on standard error with\n"
          "the numbers it missed, per publisher, and where in its stream they fell.\n");
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  using namespace bench;
  Settings cfg;
  std::vector<Target> targets;
  struct QsLink {
    size_t position;
    std::string label, link;
  };
  std::vector<QsLink> qs_links;
  std::vector<size_t> sizes = {16, 128};
  std::string workload_names = "1-1,1-5,5-5,1-100,1-1000,group5,routed1-5,gmd1-1,gmd1-5,1-1idle,enc1-1";
  std::map<std::string, std::vector<pid_t>> pids;
  // The two nodes of the routed workload, per system: "first,second".
  std::string qs_routed, nats_routed;
  // The guaranteed drivers' addresses.
  std::string qs_gmd_dir, jetstream, mqtt_qos1;
  // The encrypted row's connections.
  bool qs_encrypted = false;
  std::string nats_tls, nats_tls_ca;
  // How the qsserver clients talk to the server.
#ifdef QS_BENCH_HAVE_QS
  std::string qs_api = "session";
#else
  std::string qs_api = "conn";
#endif
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        exit(2);
      }
      return argv[++i];
    };
    HostPort hp;
    if (a == "--nats" || a == "--mqtt" || a == "--redis") {
      if (!parse_host_port(value(), hp)) {
        usage();
        return 2;
      }
      if (a == "--nats") targets.push_back({"nats", make_nats_driver(hp), nullptr, nullptr, nullptr});
#ifdef QS_BENCH_HAVE_MQTT
      if (a == "--mqtt") targets.push_back({"mqtt", make_mqtt_driver(hp), nullptr, nullptr, nullptr});
#endif
#ifdef QS_BENCH_HAVE_REDIS
      if (a == "--redis") targets.push_back({"redis", make_redis_driver(hp), nullptr, nullptr, nullptr});
#endif
      if (targets.empty() || targets.back().label != a.substr(2))
        fprintf(stderr, "%s: this build has no %s driver (its client library was missing)\n", argv[0], a.c_str() + 2);
    } else if (a == "--qs-tcp" || a == "--qs-local") {
      // Made once every option is read, so that --qs-api may come anywhere.
      qs_links.push_back({targets.size(), a.substr(2), value()});
    } else if (a == "--qs-gmd-dir") {
      qs_gmd_dir = value();
    } else if (a == "--jetstream") {
      jetstream = value();
    } else if (a == "--mqtt-qos1") {
      mqtt_qos1 = value();
    } else if (a == "--qs-encrypted") {
      qs_encrypted = true;
    } else if (a == "--nats-tls") {
      nats_tls = value();
    } else if (a == "--nats-tls-ca") {
      nats_tls_ca = value();
    } else if (a == "--qs-routed") {
      qs_routed = value();
    } else if (a == "--nats-routed") {
      nats_routed = value();
    } else if (a == "--qs-api") {
      qs_api = value();
    } else if (a == "--count") {
      cfg.count = std::strtoull(value().c_str(), nullptr, 10);
      cfg.run_seconds = 0;
    } else if (a == "--fanout-count") {
      cfg.fanout_count = std::strtoull(value().c_str(), nullptr, 10);
      cfg.run_seconds = 0;
    } else if (a == "--seconds") {
      cfg.run_seconds = std::max(0.0, std::atof(value().c_str()));
    } else if (a == "--max-in-flight") {
      cfg.max_in_flight = std::max<uint64_t>(1000, std::strtoull(value().c_str(), nullptr, 10));
    } else if (a == "--load") {
      cfg.load_fraction = std::clamp(std::atof(value().c_str()), 0.001, 1.0);
    } else if (a == "--rate") {
      cfg.rate = std::atof(value().c_str());
    } else if (a == "--fanout-rate") {
      cfg.fanout_rate = std::atof(value().c_str());
    } else if (a == "--slow-subscriber-us") {
      cfg.slow_us = std::atof(value().c_str());
    } else if (a == "--latency-seconds") {
      cfg.latency_seconds = std::atof(value().c_str());
    } else if (a == "--repeat") {
      cfg.repeat = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--sizes") {
      sizes.clear();
      std::string s = value();
      for (size_t p = 0; p < s.size();) {
        size_t q = s.find(',', p);
        if (q == std::string::npos) q = s.size();
        sizes.push_back(std::clamp<size_t>(std::strtoul(s.substr(p, q - p).c_str(), nullptr, 10), 16, kMaxPayload));
        p = q + 1;
      }
    } else if (a == "--workloads") {
      workload_names = value();
    } else if (a == "--idle") {
      cfg.idle = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--pid") {
      std::string v = value();
      size_t eq = v.find('=');
      if (eq == std::string::npos) {
        usage();
        return 2;
      }
      auto &list = pids[v.substr(0, eq)];
      for (size_t p = eq + 1; p < v.size();) {
        size_t q = v.find(',', p);
        if (q == std::string::npos) q = v.size();
        list.push_back(static_cast<pid_t>(std::atol(v.substr(p, q - p).c_str())));
        p = q + 1;
      }
    } else if (a == "--cores") {
      cfg.cores = value();
    } else if (a == "--no-latency") {
      cfg.latency = false;
    } else if (a == "--smoke") {
      cfg.smoke = true;
    } else {
      usage();
      return 2;
    }
  }
  if (cfg.smoke) {
    cfg.run_seconds = 0;
    cfg.repeat = 1;
    cfg.count = std::min<uint64_t>(cfg.count, 2000);
    cfg.fanout_count = std::min<uint64_t>(cfg.fanout_count, 200);
    cfg.warm_min = 10;
    cfg.latency = false;
    cfg.idle = std::min(cfg.idle, 200);
  }
  // The idle clients hold a descriptor each, in this process's children: as many as the hard
  // limit allows.
  rlimit fd_limit{};
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  for (auto it = qs_links.rbegin(); it != qs_links.rend(); ++it) {
    std::unique_ptr<Driver> d;
#ifdef QS_BENCH_HAVE_QS
    if (qs_api == "session") d = make_qs_driver(it->label, it->link);
#endif
    if (qs_api == "conn") d = make_qs_conn_driver(it->label, it->link);
    if (!d) {
      fprintf(stderr, "%s: no qsserver driver \"%s\" in this build\n", argv[0], qs_api.c_str());
      return 2;
    }
    std::unique_ptr<Driver> gmd;
#ifdef QS_BENCH_HAVE_QS
    if (it->label == "qs-tcp" && !qs_gmd_dir.empty()) gmd = make_qs_gmd_driver(it->label, it->link, qs_gmd_dir);
#endif
    Target t{it->label, std::move(d), nullptr, nullptr, std::move(gmd)};
#ifdef QS_BENCH_HAVE_QS
    if (it->label == "qs-tcp" && qs_encrypted && qs_api == "session") t.encrypted = make_qs_encrypted_driver(it->label, it->link);
#endif
    targets.insert(targets.begin() + static_cast<std::ptrdiff_t>(it->position), std::move(t));
  }
  if (targets.empty()) {
    usage();
    return 2;
  }
  // The routed pairs join the row of their system.
  auto split_pair = [](const std::string &text, std::string &a, std::string &b) {
    size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    a = text.substr(0, comma);
    b = text.substr(comma + 1);
    return !a.empty() && !b.empty();
  };
  for (auto &t : targets) {
    HostPort hp;
    for (const auto &[key, list] : pids)
      if (key == t.label || key.rfind(t.label + "-", 0) == 0) t.pids[key] = list;
    if (t.label == "nats" && !nats_tls.empty()) {
      if (!parse_host_port(nats_tls, hp) || nats_tls_ca.empty()) {
        usage();
        return 2;
      }
      t.encrypted = make_nats_tls_driver(hp, nats_tls_ca);
      if (!t.encrypted) fprintf(stderr, "%s: cannot make the TLS client context with %s\n", argv[0], nats_tls_ca.c_str());
    }
    if (t.label == "nats" && !jetstream.empty()) {
#ifdef QS_BENCH_HAVE_JETSTREAM
      if (!parse_host_port(jetstream, hp)) {
        usage();
        return 2;
      }
      t.guaranteed = make_jetstream_driver(hp);
#else
      fprintf(stderr, "%s: this build has no JetStream driver (libnats was missing)\n", argv[0]);
#endif
    }
#ifdef QS_BENCH_HAVE_MQTT
    if (t.label == "mqtt" && !mqtt_qos1.empty()) {
      if (!parse_host_port(mqtt_qos1, hp)) {
        usage();
        return 2;
      }
      t.guaranteed = make_mqtt_driver(hp, 1);
    }
#endif
    std::string first, second;
    if (t.label == "qs-tcp" && !qs_routed.empty()) {
      if (!split_pair(qs_routed, first, second)) {
        usage();
        return 2;
      }
#ifdef QS_BENCH_HAVE_QS
      if (qs_api == "session") {
        t.routed_pub = make_qs_driver(t.label, first);
        t.routed_sub = make_qs_driver(t.label, second);
      }
#endif
      if (qs_api == "conn") {
        t.routed_pub = make_qs_conn_driver(t.label, first);
        t.routed_sub = make_qs_conn_driver(t.label, second);
      }
    }
    if (t.label == "nats" && !nats_routed.empty()) {
      HostPort a, b;
      if (!split_pair(nats_routed, first, second) || !parse_host_port(first, a) || !parse_host_port(second, b)) {
        usage();
        return 2;
      }
      t.routed_pub = make_nats_driver(a);
      t.routed_sub = make_nats_driver(b);
    }
  }
  const std::vector<Workload> all = {
      {"1->1", 1, 1, false},       {"1->5", 1, 5, false},       {"5->5", 5, 5, false}, {"1->100", 1, 100, false},
      {"group of 5", 1, 5, true}, {"routed 1->5", 1, 5, false, true}, {"gmd 1->1", 1, 1, false, false, true},
      {"gmd 1->5", 1, 5, false, false, true}, {"1->1000", 1, 1000, false},
      {"1->1 idle", 1, 1, false, false, false, true}, {"enc 1->1", 1, 1, false, false, false, false, true}};
  const std::map<std::string, size_t> by_name = {{"1-1", 0},       {"1-5", 1},       {"5-5", 2},      {"1-100", 3},
                                                 {"group5", 4},    {"routed1-5", 5}, {"gmd1-1", 6}, {"gmd1-5", 7}, {"1-1000", 8},
                                                 {"1-1idle", 9}, {"enc1-1", 10}};
  std::vector<Workload> workloads;
  for (size_t p = 0; p < workload_names.size();) {
    size_t q = workload_names.find(',', p);
    if (q == std::string::npos) q = workload_names.size();
    auto it = by_name.find(workload_names.substr(p, q - p));
    if (it == by_name.end()) {
      usage();
      return 2;
    }
    // The smoke run leaves out the thousand subscriber processes.
    if (!cfg.smoke || all[it->second].subs <= kMaxSubs / 10) workloads.push_back(all[it->second]);
    p = q + 1;
  }
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_TIMERSLACK, 1UL);

  struct Row {
    const Workload *w;
    size_t size;
    bool latency;
    std::vector<Cell> cells;  // per system, in the order given
  };
  std::vector<Row> rows;
  // A latency row offers a tenth of the reference system's deliveries per second on the same
  // workload and size (as publishes: divided among the subscribers unless they are a group),
  // unless --rate / --fanout-rate fix it.
  auto offered_for = [&](const Workload &w, size_t size) {
    const double fixed = w.subs > 10 ? cfg.fanout_rate : cfg.rate;
    if (fixed > 0) return fixed;
    for (const Row &r : rows)
      if (r.w == &w && r.size == size && !r.latency && r.cells[0].usable()) {
        const double deliveries = cfg.load_fraction * r.cells[0].figure(Metric::kRate);
        return std::max(1.0, w.group ? deliveries : deliveries / w.subs);
      }
    return w.subs > 10 ? 100.0 : 5000.0;
  };
  for (const auto &w : workloads) {
    for (size_t size : sizes) {
      // Thousands of connections or processes per cell: the 1->1000 and connection scale rows
      // run at the first size only.
      if ((w.idle || w.subs > kMaxSubs / 10) && size != sizes.front()) continue;
      for (bool lat : {false, true}) {
        if (lat && (!cfg.latency || w.guaranteed)) continue;
        Row row{&w, size, lat, std::vector<Cell>(targets.size())};
        const double offered = lat ? offered_for(w, size) : 0;
        // The systems take turns on each repetition, in alternating order, so that a
        // disturbance of the machine does not fall on one system's whole column.
        for (int rep = 0; rep < cfg.repeat; ++rep) {
          for (size_t k = 0; k < targets.size(); ++k) {
            const size_t ti = rep % 2 == 0 ? k : targets.size() - 1 - k;
            Cell &cell = row.cells[ti];
            if (cell.na() || cell.over()) continue;
            Result r;
            if (lat) {
              // The same system's throughput on the row bounds what it can be offered.
              const Row &tp = rows.back();
              if (tp.w == &w && tp.size == size && !tp.latency && tp.cells[ti].usable() &&
                  tp.cells[ti].figure(Metric::kRate) < (w.group ? offered : offered * w.subs)) {
                r.ran = r.over = true;
                cell.runs.push_back(r);
                continue;
              }
            }
            r = run_once(targets[ti].nodes(w), w, size, lat, offered, cfg);
            cell.runs.push_back(r);
            fprintf(stderr, "  %-10s %-12s %4zu B %-10s run %d: %s\n", targets[ti].label.c_str(), w.name.c_str(), size,
                    lat ? "latency" : "throughput", rep + 1,
                    r.na ? "n/a"
                    : r.failed ? "failed"
                    : lat ? (fmt_us(r.p50_us) + " p50, " + fmt_us(r.p99_us) + " p99").c_str()
                          : fmt_rate(r.msgs_per_s).c_str());
          }
        }
        rows.push_back(std::move(row));
      }
    }
  }

  // The table: one line per figure; each cell the median over the runs, its spread and, in
  // parentheses, its ratio to the reference system's median on the same line.
  if (cfg.run_seconds > 0)
    printf("\nmessages delivered per second (throughput: every publisher sends for %.1f s, at most %llu deliveries ahead)\n",
           cfg.run_seconds, static_cast<unsigned long long>(cfg.max_in_flight));
  else
    printf("\nmessages delivered per second (throughput: %llu messages per publisher, %llu on 1->100, %llu on 1->1000)\n",
           static_cast<unsigned long long>(cfg.count), static_cast<unsigned long long>(cfg.fanout_count),
           static_cast<unsigned long long>(std::max<uint64_t>(cfg.fanout_count / 10, 1)));
  if (cfg.latency) {
    if (cfg.rate > 0 || cfg.fanout_rate > 0)
      printf("latency p50/p99 at %.0f messages/s offered (%.0f with more than 10 subscribers) for %.1f s\n", cfg.rate,
             cfg.fanout_rate, cfg.latency_seconds);
    else
      printf("latency p50/p99 for %.1f s at a fixed offered rate: %.0f%% of %s's deliveries per second on the row\n"
             "(\"offered\" line: messages published per second); \"over\": the system's throughput is below it\n",
             cfg.latency_seconds, 100 * cfg.load_fraction, targets[0].label.c_str());
  }
  printf("each cell: the median of %d runs, ~ half their range as a share of it; cpu/msg: the broker's CPU time per\n"
         "delivered message; \"^\" marks a cell in which a client process used more than 90%% of a core\n",
         cfg.repeat);
  if (std::any_of(rows.begin(), rows.end(), [](const Row &r) { return r.w->guaranteed; }))
    printf("gmd rows: guaranteed delivery, at most %d messages unacknowledged per publisher, timed until the\n"
           "publisher holds every acknowledgement and every subscriber acknowledged every message\n",
           kGuaranteedWindow);
  if (std::any_of(rows.begin(), rows.end(), [](const Row &r) { return r.w->idle; }))
    printf("1->1 idle: 1->1 beside %d idle clients, each subscribed to a subject of its own; B/idle: the\n"
           "broker's resident memory grown per idle client while they connected (first such run of a process)\n",
           cfg.idle);
  if (!cfg.cores.empty()) printf("cores: %s\n", cfg.cores.c_str());
  printf("ratios: system / %s; lost: messages not delivered (the worst run); \"!\" marks a cell in which\n"
         "messages (or idle clients) were lost\n\n",
         targets[0].label.c_str());
  printf("%-12s %5s %-9s", "workload", "bytes", "figure");
  for (auto &t : targets) printf(" %-22s", t.label.c_str());
  printf("\n");
  bool all_arrived = true;
  for (const auto &row : rows) {
    std::vector<Metric> metrics = row.latency ? std::vector<Metric>{Metric::kP50, Metric::kP99, Metric::kLost}
                                              : std::vector<Metric>{Metric::kRate, Metric::kLost, Metric::kServerCpu};
    if (row.w->idle) metrics.push_back(Metric::kIdleLost);
    if (row.w->idle && !row.latency) metrics.push_back(Metric::kIdleBytes);
    if (row.latency && !row.cells[0].runs.empty()) {
      printf("%-12s %5zu %-9s %s\n", row.w->name.c_str(), row.size, "offered",
             fmt_rate(row.cells[0].runs.front().offered).c_str());
    }
    for (Metric m : metrics) {
      printf("%-12s %5zu %-9s", row.w->name.c_str(), row.size, metric_label(m));
      const bool ratio = m == Metric::kRate || m == Metric::kP50 || m == Metric::kP99 || m == Metric::kServerCpu;
      for (const auto &c : row.cells) printf(" %-22s", cell_text(c, m, ratio ? &row.cells[0] : nullptr).c_str());
      printf("\n");
    }
    for (const auto &c : row.cells)
      for (const auto &r : c.runs)
        if (!r.na && !r.over && (r.failed || r.delivered != r.expected || r.idle_lost > 0)) all_arrived = false;
  }
  // The goals against nats-server: the reference system at least 1.5 times its rate on every
  // best-effort throughput line (the encrypted row: at least equal to NATS over TLS), p50 and p99
  // no worse on every latency line, and at least 1.5 times JetStream on the guaranteed lines.
  // The lines that miss are named.
  for (size_t ti = 1; ti < targets.size(); ++ti) {
    if (targets[ti].label != "nats") continue;
    struct Goal {
      const char *what;
      int met = 0, lines = 0;
      std::string missed = {};
    } rate{"throughput >= 1.5x (best effort)"}, enc{"throughput >= 1.0x (encrypted)"},
        gmd{"throughput >= 1.5x JetStream (guaranteed)"}, p50{"p50 no worse"}, p99{"p99 no worse"};
    auto check = [](Goal &g, const Row &row, bool ok) {
      ++g.lines;
      if (ok) {
        ++g.met;
      } else {
        if (!g.missed.empty()) g.missed += ", ";
        g.missed += row.w->name + " " + std::to_string(row.size) + " B";
      }
    };
    for (const auto &row : rows) {
      const Cell &ref = row.cells[0], &nats = row.cells[ti];
      if (!ref.usable() || !nats.usable()) continue;
      const bool clean = !ref.lost();
      if (row.latency) {
        check(p50, row, clean && ref.figure(Metric::kP50) <= nats.figure(Metric::kP50));
        check(p99, row, clean && ref.figure(Metric::kP99) <= nats.figure(Metric::kP99));
      } else {
        const double q = ref.figure(Metric::kRate) / nats.figure(Metric::kRate);
        if (row.w->guaranteed)
          check(gmd, row, clean && q >= 1.5);
        else if (row.w->encrypted)
          check(enc, row, clean && q >= 1.0);
        else
          check(rate, row, clean && q >= 1.5);
      }
    }
    printf("\n%s vs nats (a line with messages lost counts as missed):\n", targets[0].label.c_str());
    for (const Goal *g : {&rate, &enc, &gmd, &p50, &p99})
      if (g->lines > 0)
        printf("  %-42s met on %d of %d lines%s%s\n", g->what, g->met, g->lines, g->missed.empty() ? "" : "; missed: ",
               g->missed.c_str());
  }
  // The connection scale row against the same system's 1->1 at the same size: the goal is at
  // least 95% of it.
  for (const auto &row : rows) {
    if (!row.w->idle || row.latency) continue;
    const Row *plain = nullptr;
    for (const auto &other : rows)
      if (other.w->name == "1->1" && other.size == row.size && !other.latency) plain = &other;
    printf("\n");
    for (size_t ti = 0; ti < targets.size(); ++ti) {
      const Cell &c = row.cells[ti];
      if (!c.usable()) {
        printf("%s: 1->1 beside %d idle clients: %s\n", targets[ti].label.c_str(), cfg.idle, c.na() ? "n/a" : "failed");
        continue;
      }
      printf("%s: 1->1 beside %d idle clients at %zu B", targets[ti].label.c_str(), c.runs.front().idle, row.size);
      const Cell *base = plain != nullptr ? &plain->cells[ti] : nullptr;
      if (base != nullptr && base->usable() && base->figure(Metric::kRate) > 0) {
        const double q = c.figure(Metric::kRate) / base->figure(Metric::kRate);
        printf(": %.2f of its 1->1 rate (%s)", q, q >= 0.95 ? "within 5%" : "more than 5% slower");
      }
      printf("; %d idle clients lost", static_cast<int>(c.figure(Metric::kIdleLost)));
      if (c.figure(Metric::kIdleBytes) >= 0) printf("; %.0f bytes per idle client", c.figure(Metric::kIdleBytes));
      printf("\n");
    }
  }
  if (cfg.smoke) {
    printf("%s\n", all_arrived ? "smoke: every message arrived" : "smoke: messages missing");
    return all_arrived ? 0 : 1;
  }
  return 0;
}
