// End-to-end support of guaranteed delivery: the client programs of the tests (a publisher of
// numbered guaranteed messages driven by its standard input, subscribers that log each number
// they process), each in a directory of its own that keeps its spool and log across restarts,
// and the waits on their output and logs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qstest.h"
#include "srvproc.h"

namespace srvtest {

// Waits for the condition, looking again every 10 ms as the programs' output or logs change (each
// look reads files); false when the deadline passed first.
inline bool eventually(const std::function<bool()> &done, double seconds = 60.0) {
  return qstest::wait_until(done, seconds, std::chrono::milliseconds(10));
}

// The numbers of a subscriber's log, in the order processed.
inline std::vector<long> numbers(const std::string &path) {
  std::vector<long> out;
  std::istringstream in(qstest::read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(std::stol(line));
  return out;
}

inline std::vector<long> one_to(long n) {
  std::vector<long> out;
  for (long i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// One client program in a directory of its own, which keeps its spool and log across restarts.
class Program {
 public:
  Program(const std::string &dir, std::vector<std::string> args, bool input)
      : proc_(std::make_unique<srvtest::ServerProcess>(dir)), args_(std::move(args)) {
    proc_->set_program(QS_GMD_CLIENT);
    if (input) proc_->use_input();
  }
  bool start() { return proc_->start(args_, {}, true); }
  srvtest::ServerProcess &proc() { return *proc_; }
  size_t count(const std::string &text) {
    proc_->output();
    return proc_->occurrences(text);
  }
  bool wait_count(const std::string &text, size_t n, double seconds = 60.0) {
    return proc_->wait_for_count(text, n, seconds);
  }
  // A publisher's commands: numbers first..last, one message each with the pause between them;
  // with k priorities number n has priority n % k.
  void send(long first, long last, long pause_ms, long priorities = 1) {
    proc_->write_input("send " + std::to_string(first) + " " + std::to_string(last) + " " + std::to_string(pause_ms) +
                       " " + std::to_string(priorities) + "\n");
  }
  // Asks the publisher to send the server a control message "echo <word>" after what it sent.
  void mark(const std::string &word) { proc_->write_input("mark " + word + "\n"); }
  // The number of messages a publisher's spool holds, as it reports it (-2 without an answer).
  long pending() {
    const size_t before = count("pending ");
    proc_->write_input("status\n");
    if (!wait_count("pending ", before + 1, 20.0)) return -2;
    const std::string &out = proc_->output();
    size_t at = out.rfind("pending ");
    return std::stol(out.substr(at + 8));
  }
  bool pending_becomes(long n, double seconds = 60.0) {
    return eventually([&] { return pending() == n; }, seconds);
  }

 private:
  std::unique_ptr<srvtest::ServerProcess> proc_;
  std::vector<std::string> args_;
};

}  // namespace srvtest
