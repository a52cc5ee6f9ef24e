// Test support for the connection layer: the peer program (support/peer_main.cpp) started as a
// process of its own, its standard output read line by line with a deadline, and the process
// stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "qschild.h"
#include "qsipc.h"

extern char **environ;

namespace qstest {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;
  ~PeerProcess() { stop(); }

  // Starts the peer program (or another test program) with the arguments; it finds local
  // sockets in this process's socket directory, and reads what send_line writes.  `extra_env`: more
  // "NAME=value" settings of its environment.
  bool start(const std::vector<std::string> &args, const char *program = QS_TEST_PEER,
             const std::vector<std::string> &extra_env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QSSOCKETDIR=", 12) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string("QSSOCKETDIR=") + TutGetSocketDir());
    for (const auto &e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string &x) { return x.rfind(name, 0) == 0; }),
                env.end());
      env.push_back(e);
    }
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Forked rather than spawned, so that the peer ends with the test (qsspawn.h); the child
    // only moves descriptors before it becomes the program.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      end_with_parent(parent);
      dup2(fds[1], 1);
      dup2(in[0], 0);
      execve(program, argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    close(in[0]);
    if (pid_ < 0) {
      close(fds[0]);
      close(in[1]);
      pid_ = -1;
      return false;
    }
    out_ = fds[0];
    in_ = in[1];
    return true;
  }

  // Writes one line to the program's standard input.
  bool send_line(const std::string &line) {
    std::string text = line + "\n";
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Reads lines until one equals `line` (true) or none comes in time; the lines read before it
  // are appended to `before` when given.
  bool wait_line(const std::string &line, double seconds = 20.0, std::vector<std::string> *before = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      std::string got = read_line(left);
      if (got == line) return true;
      if (got.empty() && out_ < 0) return false;
      if (before != nullptr && !got.empty()) before->push_back(got);
    }
  }

  pid_t pid() const { return pid_; }

  // The next line the peer printed (without its newline), or "" when none came in time.
  std::string read_line(double seconds = 20.0) { return read_line_from(out_, buffered_, seconds); }

  // Waits for the peer to end by itself; its exit status, or -1 when it did not end in time.
  int wait_exit(double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      // Its end of the output pipe closes when it goes: wait on that instead of spinning.
      struct pollfd p = {out_, POLLIN, 0};
      poll(&p, 1, 10);
      if (p.revents & POLLIN) {
        char buf[512];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
      }
    }
    return -1;
  }

  // Stops the peer by its pid.
  void stop() {
    stop_child(pid_, out_);
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
};

// Splits a peer's report line at its bars.
inline std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

}  // namespace qstest
