// Clients joining one of two linked processes, each with its unique subject and ten subjects of
// its own in its connect message, beside 100 wildcard subjects that a holder client of the same
// process receives: two linked brokers beside two linked qsservers, on loopback only.  Nine of a
// client's ten subjects are plain names no wildcard matches, announced to the linked process;
// the tenth is matched (and covered) by one of the wildcards, so each join also links a subject
// to a wildcard.  The joins are timed at the client (each waits for its connect result); the
// subscriptions reaching the linked process and the leaves (clients closing one after another)
// are timed until the linked process has traced the last of them.  The joining process traces
// nothing, so that only its work is timed; the linked one is verbose for the traces counted.
//
// Counters (per iteration): joins/s over all joins and over the first and last tenth of them
// (a join's cost that grew with the number of subjects would show in the last tenth), subs/s
// reaching the linked process, leaves/s.
//
// A second row times leaves alone: clients of 100 or of 10,000 subjects leaving one process.
//
// QS_BENCH_SERVER_WRAPPER (a command line, e.g. "valgrind --tool=callgrind") runs the joining
// process under that program.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brkgroup.h"
#include "srvbench.h"
#include "srvgroupproc.h"

namespace {

using Clock = std::chrono::steady_clock;
using srvtest::RawClient;

constexpr int kWildcards = 100;
constexpr int kOwnSubjects = 10;
constexpr const char *kProject = "bench";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The subjects of client i: its unique subject, nine plain ones of its own and one that the
// wildcard /bench/*/w<i mod 100> matches.
std::vector<std::string> client_subjects(int i) {
  const std::string name = "/bench/c" + std::to_string(i);
  std::vector<std::string> out{name};
  for (int j = 0; j + 1 < kOwnSubjects; ++j) out.push_back(name + "/s" + std::to_string(j));
  out.push_back(name + "/w" + std::to_string(i % kWildcards));
  return out;
}

bool join(RawClient &raw, int port, std::vector<std::string> subjects) {
  if (!raw.connect_tcp(port)) return false;
  srvtest::ClientIdentity id;
  id.unique_subject = subjects.front();
  id.pid = static_cast<T_INT4>(getpid());
  srvtest::ConnectCall call;
  call.project = kProject;
  call.subjects = std::move(subjects);
  call.lb_flags.assign(call.subjects.size(), 0);
  return raw.join(call, 69, id).status == 1;
}

// Counts a trace of the linked process as its output grows, from where the last count ended.
class TraceCounter {
 public:
  TraceCounter(srvtest::ServerProcess &proc, std::string text) : proc_(proc), text_(std::move(text)) {}
  // Reads what the process wrote meanwhile (waiting up to `seconds` for more) and counts.
  size_t update(double seconds = 0.0) {
    proc_.wait_for_more(seconds);
    const std::string &out = proc_.output();
    for (size_t at = out.find(text_, from_); at != std::string::npos; at = out.find(text_, from_)) {
      ++count_;
      from_ = at + text_.size();
    }
    return count_;
  }
  // Waits until the count reaches `n`, for at most `seconds`.
  bool wait_for(size_t n, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (update(0.05) < n)
      if (Clock::now() > end) return false;
    return true;
  }

 private:
  srvtest::ServerProcess &proc_;
  std::string text_;
  size_t from_ = 0;
  size_t count_ = 0;
};

// Two linked brokers or qsservers: process 0 links to process 1; process 0 is quiet.
struct Pair {
  std::unique_ptr<brktest::BrokerGroup> brokers;
  std::unique_ptr<srvtest::ServerGroup> servers;
  bool start(bool is_broker, const std::string &dir) {
    const std::vector<std::string> quiet = {"setopt verbose false"};
    if (is_broker) {
      brokers = std::make_unique<brktest::BrokerGroup>(dir, dir + "/sockets", 2);
      brokers->set_names(0, {"connect_one:" + brokers->link(1)});
      brokers->set_extra(0, quiet);
      srvtest::wrap(brokers->proc(0));
      return brokers->start(1) && brokers->start(0);
    }
    servers = std::make_unique<srvtest::ServerGroup>(dir, 2);
    servers->set_names(0, {"connect_one:" + servers->link(1)});
    servers->set_extra(0, quiet);
    srvtest::wrap(servers->proc(0));
    return servers->start(1) && servers->start(0);
  }
  srvtest::ServerProcess &proc(int i) { return brokers ? brokers->proc(i) : servers->proc(i); }
  int port(int i) const { return brokers ? brokers->port(i) : servers->port(i); }
  std::string name(int i) const { return brokers ? brokers->name(i) : servers->name(i); }
};

// args: brokers (1) or qsservers (0), clients.
void BM_ConnectSubscribe(benchmark::State &state) {
  const bool is_broker = state.range(0) != 0;
  const int clients = static_cast<int>(state.range(1));
  const int tenth = std::max(1, clients / 10);
  const std::string dir = std::filesystem::temp_directory_path().string() + "/qs_subject_" + std::to_string(getpid());
  double joins = 0, first = 0, last = 0, reached = 0, leaves = 0;
  for (auto _ : state) {
    std::filesystem::create_directories(dir + "/sockets");
    auto pair = std::make_unique<Pair>();
    bool ok = pair->start(is_broker, dir);
    const std::string from = "Server <" + pair->name(0) + "> ";
    TraceCounter subscribed(pair->proc(1), from + "subscribing to subject <");
    TraceCounter unsubscribed(pair->proc(1), from + "unsubscribing from subject <");
    // The holder of the wildcards; the linked process has them once the last one arrived.
    RawClient holder;
    std::vector<std::string> wildcards{"/bench/holder"};
    for (int k = 0; k < kWildcards; ++k) wildcards.push_back("/bench/*/w" + std::to_string(k));
    ok = ok && join(holder, pair->port(0), wildcards) &&
         pair->proc(1).wait_for_output(from + "subscribing to subject </bench/*/w" + std::to_string(kWildcards - 1) +
                                           "> in project <bench>.\n",
                                       60.0);
    const size_t before = subscribed.update();
    const size_t announced = static_cast<size_t>(clients) * (kOwnSubjects);

    std::vector<std::unique_ptr<RawClient>> joined;
    joined.reserve(static_cast<size_t>(clients));
    const auto start = Clock::now();
    auto tenth_start = start;
    for (int i = 0; i < clients && ok; ++i) {
      if (i == clients - tenth) tenth_start = Clock::now();
      auto raw = std::make_unique<RawClient>();
      ok = join(*raw, pair->port(0), client_subjects(i));
      joined.push_back(std::move(raw));
      if (i + 1 == tenth) first += tenth / seconds_since(start);
      // The linked process's traces are read as they come: blocked on its output it would stall.
      if (i % 20 == 0) subscribed.update();
    }
    const double join_time = seconds_since(start);
    last += tenth / seconds_since(tenth_start);
    ok = ok && subscribed.wait_for(before + announced, 120.0);
    const double reach_time = seconds_since(start);
    state.SetIterationTime(join_time);
    joins += clients / join_time;
    reached += static_cast<double>(announced) / reach_time;

    const size_t gone_before = unsubscribed.update();
    const auto leave_start = Clock::now();
    for (size_t i = 0; i < joined.size(); ++i) {
      joined[i]->close_all();
      if (i % 20 == 0) unsubscribed.update();
    }
    ok = ok && unsubscribed.wait_for(gone_before + announced, 120.0);
    leaves += clients / seconds_since(leave_start);

    if (!ok) state.SkipWithError(("a client did not join or its subjects did not reach the linked process: " +
                                  pair->proc(0).output() + pair->proc(1).output().substr(0, 4000))
                                     .c_str());
    joined.clear();
    holder.close_all();
    pair->proc(0).stop(120.0);
    pair->proc(1).stop(120.0);
    pair.reset();
    std::filesystem::remove_all(dir);
    if (!ok) break;
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["joins/s"] = benchmark::Counter(joins, avg);
  state.counters["first_tenth/s"] = benchmark::Counter(first, avg);
  state.counters["last_tenth/s"] = benchmark::Counter(last, avg);
  state.counters["subs_reached/s"] = benchmark::Counter(reached, avg);
  state.counters["leaves/s"] = benchmark::Counter(leaves, avg);
  state.SetLabel(std::to_string(clients) + " clients of 11 subjects beside " + std::to_string(kWildcards) +
                 " wildcards, " + (is_broker ? "two linked qsbrokers" : "two linked qsservers"));
}

// One process (broker or qsserver, verbose) and clients of many subjects of their own, 50,000
// subjects in all, that close one after another: timed until the process has traced the end of
// the last subject.  Leaves that cost work in proportion to their subjects give the same
// subjects/s in both rows; a removal that searched the whole subscribe table per subject would
// make both slow and the row of bigger clients no faster per subject.  A client names all its
// subjects in its connect call; a thread reads the process's traces while the clients join
// (blocked on its output the process would stall in the middle of a join).
// args: brokers (1) or qsservers (0), subjects per client.
void BM_LeaveManySubjects(benchmark::State &state) {
  const bool is_broker = state.range(0) != 0;
  const int per_client = static_cast<int>(state.range(1));
  constexpr int kAllSubjects = 50000;
  const int clients = std::max(1, kAllSubjects / per_client);
  const size_t all = static_cast<size_t>(clients) * static_cast<size_t>(per_client);
  const std::string dir = std::filesystem::temp_directory_path().string() + "/qs_leave_" + std::to_string(getpid());
  double leaves = 0, subjects = 0;
  for (auto _ : state) {
    std::filesystem::create_directories(dir + "/sockets");
    std::unique_ptr<brktest::BrokerGroup> brokers;
    std::unique_ptr<srvtest::ServerGroup> servers;
    bool ok = false;
    if (is_broker) {
      brokers = std::make_unique<brktest::BrokerGroup>(dir, dir + "/sockets", 1);
      srvtest::wrap(brokers->proc(0));
      ok = brokers->start(0);
    } else {
      servers = std::make_unique<srvtest::ServerGroup>(dir, 1);
      srvtest::wrap(servers->proc(0));
      ok = servers->start(0);
    }
    srvtest::ServerProcess &proc = brokers ? brokers->proc(0) : servers->proc(0);
    const int port = brokers ? brokers->port(0) : servers->port(0);
    TraceCounter received(proc, "has started receiving subject <");
    TraceCounter destroyed(proc, "Destroying subject <");
    std::vector<std::unique_ptr<RawClient>> joined;
    {
      // The process is only touched by the reading thread until it has joined.
      std::atomic<bool> joins_done{false};
      std::thread reader([&] {
        while (!joins_done.load()) received.update(0.05);
      });
      for (int i = 0; i < clients && ok; ++i) {
        const std::string name = "/bench/c" + std::to_string(i);
        std::vector<std::string> own{name};
        for (int j = 1; j < per_client; ++j) own.push_back(name + "/s" + std::to_string(j));
        auto raw = std::make_unique<RawClient>();
        ok = join(*raw, port, std::move(own));
        joined.push_back(std::move(raw));
      }
      joins_done = true;
      reader.join();
    }
    ok = ok && received.wait_for(all, 300.0);
    const size_t before = destroyed.update();
    const auto start = Clock::now();
    for (size_t i = 0; i < joined.size(); ++i) {
      joined[i]->close_all();
      if (i % 20 == 0) destroyed.update();
    }
    ok = ok && destroyed.wait_for(before + all, 300.0);
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    leaves += clients / elapsed;
    subjects += static_cast<double>(all) / elapsed;
    if (!ok)
      state.SkipWithError(("a client did not join or its subjects did not end: " +
                           proc.output().substr(proc.output().size() - std::min<size_t>(proc.output().size(), 3000)))
                              .c_str());
    joined.clear();
    proc.stop(120.0);
    brokers.reset();
    servers.reset();
    std::filesystem::remove_all(dir);
    if (!ok) break;
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["leaves/s"] = benchmark::Counter(leaves, avg);
  state.counters["subjects/s"] = benchmark::Counter(subjects, avg);
  state.SetLabel(std::to_string(clients) + " clients of " + std::to_string(per_client) + " subjects leaving, " +
                 (is_broker ? "one qsbroker" : "one qsserver"));
}

}  // namespace

BENCHMARK(BM_LeaveManySubjects)
    ->Args({1, 100})
    ->Args({1, 10000})
    ->Args({0, 100})
    ->Args({0, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_ConnectSubscribe)
    ->Args({1, 1000})
    ->Args({0, 1000})
    ->Args({1, 10000})
    ->Args({0, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
