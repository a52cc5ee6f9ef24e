// Tests across hosts: a bed of network namespaces (scripts/netbed.sh) with one host per
// namespace, each with its own address in 198.18.0.0/15, node name h<k> and hosts file, joined by
// a bridge in a namespace of the bed's own.  Programs run on a host through the script's exec
// (ServerProcess's wrapper), so they keep their process id and are stopped as on loopback.  The
// bed needs root; `NetBed::unavailable()` says why it cannot be made here.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "srvproc.h"

namespace srvtest {

class NetBed {
 public:
  // Why no bed can be made on this machine, or "" when one can.
  static std::string unavailable() {
    if (geteuid() != 0) return "the tests across hosts need root (network namespaces)";
    if (run_script({"probe"}) != 0) return "network namespaces, bridges or nftables cannot be used here";
    return "";
  }

  // A bed of n hosts; beds left behind by processes that are gone are removed first.
  explicit NetBed(int n) : prefix_("qs" + std::to_string(getpid())), n_(n) {
    run_script({"sweep"});
    up_ = run_script({"up", prefix_, std::to_string(n)}) == 0;
    if (up_) start_guard();
  }
  ~NetBed() { down(); }
  NetBed(const NetBed &) = delete;
  NetBed &operator=(const NetBed &) = delete;

  bool up() const { return up_; }
  void down() {
    if (up_) run_script({"down", prefix_});
    up_ = false;
  }
  const std::string &prefix() const { return prefix_; }
  int size() const { return n_; }
  static std::string node(int k) { return "h" + std::to_string(k); }
  static std::string address(int k) { return "198.18.0." + std::to_string(k); }
  std::string ns(int k) const { return prefix_ + "h" + std::to_string(k); }

  // The command line that runs a program on host k (before the program's path).
  std::vector<std::string> on_host(int k) const { return {"bash", QS_NETBED_SCRIPT, "exec", prefix_, std::to_string(k)}; }
  // A program (a server, or another with set_program) that is to run on host k.
  void place(ServerProcess &p, int k) const { p.set_wrapper(on_host(k)); }

  // Drops every frame to and from host k, or only those between hosts k and j; heal undoes it.
  bool cut(int k, int j = 0) { return run_script(pair_args("cut", k, j)) == 0; }
  bool heal(int k, int j = 0) { return run_script(pair_args("heal", k, j)) == 0; }
  // Delays every frame on host k's link by ms, give or take jitter ms (both ways).
  bool delay(int k, int ms, int jitter) {
    return run_script({"delay", prefix_, std::to_string(k), std::to_string(ms), std::to_string(jitter)}) == 0;
  }
  // Runs a command on host k to its end; its exit status (-1 when it could not run).
  int run(int k, const std::vector<std::string> &command) const {
    std::vector<std::string> all = on_host(k);
    all.insert(all.end(), command.begin(), command.end());
    return run_command(all);
  }

  static int run_script(const std::vector<std::string> &args) {
    std::vector<std::string> all{"bash", QS_NETBED_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    return run_command(all);
  }

 private:
  // A process of its own session that removes the bed once this process has ended, also when
  // a signal ended it before the destructor could run.
  void start_guard() const {
    const std::string owner = std::to_string(getpid());
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid > 0) {
      waitpid(pid, nullptr, 0);  // the first child ends at once, leaving the guard to init
      return;
    }
    setsid();
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    execlp("bash", "bash", QS_NETBED_SCRIPT, "guard", prefix_.c_str(), owner.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::vector<std::string> pair_args(const char *what, int k, int j) const {
    std::vector<std::string> a{what, prefix_, std::to_string(k)};
    if (j > 0) a.push_back(std::to_string(j));
    return a;
  }
  // Runs the command with its output on this process's standard error (the test's log).
  static int run_command(const std::vector<std::string> &command) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      qstest::end_with_parent(parent);
      dup2(2, 1);
      std::vector<char *> argv;
      for (const auto &a : command) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string prefix_;
  int n_;
  bool up_ = false;
};

}  // namespace srvtest
