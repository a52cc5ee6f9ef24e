// End-to-end support: the real qsserver program started with a generated command file in a
// private directory (its own QSHOME, HOME and QSSOCKETDIR), its output collected, waited on
// with deadlines and stopped by its process id.  Every later test of the server reuses it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qsport.h"
#include "qsspawn.h"

namespace srvtest {

// A TCP or UDP port on loopback that nothing listens on, reserved for this test process (see
// qsport.h).
inline int free_port(int type = SOCK_STREAM) {
  (void)type;  // a reserved port is free for both kinds
  return qstest::reserved_port();
}

// The support notice of the private product home, which the banner prints.
inline constexpr char kSupportNotice[] = "For support see the README of this installation.\n";

class ServerProcess {
 public:
  // dir: a private directory of the test.  The server's QSHOME, HOME and QSSOCKETDIR are made
  // in it; the command file holds `commands`, one per line, after the lines that keep the
  // server on loopback (its group names point at loopback).
  explicit ServerProcess(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/qshome/standard");
    std::filesystem::create_directories(dir_ + "/home");
    std::ofstream(dir_ + "/qshome/standard/qsserver.cm").close();
    std::ofstream(dir_ + "/qshome/standard/support.txt") << kSupportNotice;
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  const std::string &dir() const { return dir_; }
  std::string socket_dir() const { return socket_dir_.empty() ? dir_ + "/sockets" : socket_dir_; }
  // Shares a socket directory with the test process (before start), so that the test's own
  // connections find the server's local link by name.
  void use_socket_dir(const std::string &dir) { socket_dir_ = dir; }
  std::string command_file() const { return dir_ + "/server.cm"; }
  // Runs another program than the server in the same private setting (a test program of a
  // library above the server), before start.
  // `debug_stem`: the stem of its debug file (<stem>_<node>_<pid>.dbg), by which a daemon start
  // finds the child.
  void set_program(std::string program, std::string debug_stem = "srv") {
    program_ = std::move(program);
    debug_stem_ = std::move(debug_stem) + "_";
  }
  // Runs the program under another one (a profiler, for benchmarks): its command line before
  // the program's path.
  void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }

  // Writes the command file.
  void write_commands(const std::vector<std::string> &commands) {
    std::ofstream out(command_file());
    out << "setopt server_names tcp:127.0.0.1:" << free_port() << "\n";
    for (const auto &c : harness_commands()) out << c << "\n";
    for (const auto &c : commands) out << c << "\n";
  }

  // Lines every command file of a test's servers begins with, from the test run's environment,
  // before the test's own (which win): SRVTEST_WRITER_THREADS=<n> gives each server n writer
  // threads and SRVTEST_READER_THREADS=<n> n reader threads (a sanitizer run of the whole suite
  // with several threads).
  static std::vector<std::string> harness_commands() {
    std::vector<std::string> lines;
    for (const auto &[var, option] : {std::pair{"SRVTEST_WRITER_THREADS", "_server_writer_threads"},
                                      std::pair{"SRVTEST_READER_THREADS", "_server_reader_threads"}}) {
      if (const char *n = std::getenv(var); n != nullptr && *n != '\0')
        lines.push_back(std::string("setopt ") + option + " " + n);
    }
    return lines;
  }

  // The TCP port the server listens on after serve() (a free port on loopback at that time) and
  // the path of its local link.
  int tcp_port() const { return tcp_port_; }
  std::string local_path() const { return socket_dir() + "/QSSERVER"; }

  // Starts a server that listens on TCP (a free port) and on its local link, with `commands`
  // after those settings, and waits until it is ready.  `udp_port` > 0 also opens the discovery
  // socket on that port.
  bool serve(const std::vector<std::string> &commands = {}, int udp_port = 0, std::vector<std::string> args = {},
             const std::vector<std::string> &env = {}) {
    tcp_port_ = free_port();
    std::string names = "setopt conn_names tcp:_node:" + std::to_string(tcp_port_) + ", local";
    if (udp_port > 0) names += ", udp_broadcast:_node:" + std::to_string(udp_port);
    std::vector<std::string> all{names};
    all.insert(all.end(), commands.begin(), commands.end());
    write_commands(all);
    served_args_ = args;
    served_env_ = env;
    return start(std::move(args), env) && wait_for_output("QSserver started successfully.\n");
  }

  // After serve() and the server's end (kill()): the server again on the same command file,
  // ports and directories; waits until it is ready once more.
  bool restart() {
    const size_t ready = occurrences("QSserver started successfully.\n");
    return start(served_args_, served_env_) && wait_for_count("QSserver started successfully.\n", ready + 1);
  }

  // Ends the program at once by SIGKILL and collects it; its output so far stays.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    collected();
    for (int i = 0; i < 20 && drain(100);) ++i;
  }

  // Starts the program with the arguments (the command file and -no_daemon are added unless
  // `plain` is set) and extra environment settings "NAME=value" ("NAME" alone unsets it).
  bool start(std::vector<std::string> args = {}, const std::vector<std::string> &env = {}, bool plain = false) {
    if (!plain) {
      args.insert(args.begin(), {"-no_daemon", "-command", command_file()});
    }
    int out[2];
    if (pipe(out) != 0) return false;
    int in[2] = {-1, -1};
    if (with_input_ && pipe2(in, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The program ends with the test (a daemon's own child, which leaves its parent, does
      // not).
      qstest::end_with_parent(parent);
      dup2(out[1], 1);
      dup2(out[1], 2);
      if (in[0] >= 0) dup2(in[0], 0);
      close(out[0]);
      close(out[1]);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      unsetenv("QSDEBUGFILENAME");
      setenv("QSHOME", (dir_ + "/qshome").c_str(), 1);
      setenv("HOME", (dir_ + "/home").c_str(), 1);
      setenv("QSSOCKETDIR", socket_dir().c_str(), 1);
      for (const auto &e : env) {
        if (e.find('=') == std::string::npos)
          unsetenv(e.c_str());
        else
          putenv(strdup(e.c_str()));
      }
      std::vector<char *> argv;
      for (auto &w : wrapper_) argv.push_back(const_cast<char *>(w.c_str()));
      argv.push_back(const_cast<char *>(program_.c_str()));
      for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      if (wrapper_.empty()) execv(program_.c_str(), argv.data());
      else execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    if (in[0] >= 0) {
      close(in[0]);
      in_fd_ = in[1];
    }
    out_fd_ = out[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    return true;
  }

  pid_t pid() const { return pid_; }

  // Standard input from a pipe that the test writes (set before start): the prompt of command
  // mode reads it; close_input() ends it.
  void use_input() { with_input_ = true; }
  bool write_input(const std::string &text) {
    return in_fd_ >= 0 && write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void close_input() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
  }

  // A daemon start: the program without -no_daemon (the command file is added).  Waits for the
  // starting process to end and returns its exit status (-1 when it did not end in time).  On 0
  // the daemon child is the program from then on (pid(), stop()): this process takes in the
  // orphans of its children (a subreaper), so the child, whose parent has ended, is its own to
  // wait for; it is found by its debug file srv_<node>_<pid>.dbg (or the stem set_program gave)
  // in the socket directory.  The daemon ends with the test however the test ends (a crash, a
  // kill): the test's guard (qsspawn.h) kills it unless the test collected it.
  int start_daemon(std::vector<std::string> args = {}, const std::vector<std::string> &env = {}) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    args.insert(args.begin(), {"-command", command_file()});
    if (!start(std::move(args), env, true)) return -1;
    const pid_t starter = pid_;
    int status = wait_exit();
    if (status != 0) return status;
    for (const auto &entry : std::filesystem::directory_iterator(socket_dir())) {
      std::string name = entry.path().filename().string();
      if (name.rfind(debug_stem_, 0) != 0 || name.size() <= debug_stem_.size() + 4 ||
          name.substr(name.size() - 4) != ".dbg")
        continue;
      std::string stem = name.substr(0, name.size() - 4);
      pid_t pid = static_cast<pid_t>(std::atol(stem.substr(stem.rfind('_') + 1).c_str()));
      if (pid > 0 && pid != starter && kill(pid, 0) == 0) pid_ = pid;
    }
    if (pid_ <= 0) return -1;
    qstest::end_with_test(pid_);
    daemon_ = true;
    return 0;
  }

  // serve() as a daemon start: the starting process has ended with 0 and the child serves.
  bool serve_daemon(const std::vector<std::string> &commands = {}) {
    tcp_port_ = free_port();
    std::vector<std::string> all{"setopt conn_names tcp:_node:" + std::to_string(tcp_port_) + ", local"};
    all.insert(all.end(), commands.begin(), commands.end());
    write_commands(all);
    return start_daemon() == 0;
  }

  // Everything the program wrote so far (standard output and standard error together).
  const std::string &output() {
    drain(0);
    return output_;
  }

  // Waits until the output holds the text; false when the deadline passed or the program ended
  // without writing it.
  bool wait_for_output(const std::string &text, double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (output_.find(text) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!drain(static_cast<int>(left.count())) && output_.find(text) == std::string::npos) return false;
    }
  }

  // Waits until every writer of the program's output pipe has closed it (the program and any
  // process that kept its descriptors); false when the deadline passed first.
  bool wait_output_end(double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out_fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      drain(static_cast<int>(left.count()));
    }
    return true;
  }

  // Waits up to `seconds` until the program writes more (or ends), and takes what it wrote: for
  // waits on conditions over the output that one text cannot name.
  void wait_for_more(double seconds) { drain(static_cast<int>(seconds * 1000.0)); }

  // Waits until the output holds the text at least `count` times (a server restarted on the same
  // output, or an event that repeats).
  bool wait_for_count(const std::string &text, size_t count, double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (occurrences(text) >= count) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!drain(static_cast<int>(left.count())) && occurrences(text) < count) return false;
    }
  }
  size_t occurrences(const std::string &text) const {
    size_t n = 0;
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) ++n;
    return n;
  }

  // Waits for the program to end by itself; its exit status, or -1 when it did not end in time
  // or ended by a signal.
  int wait_exit(double seconds = 20.0) {
    if (pid_ <= 0) return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        collected();
        drain(0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      // The wait is on the output pipe, which the program's end closes; once it is closed,
      // only the exit status is still to come.
      if (!drain(20)) std::this_thread::yield();
    }
  }

  // Stops the program: SIGINT, then SIGKILL when it has not ended within the deadline.
  int stop(double seconds = 20.0) {
    close_input();
    if (pid_ <= 0) return status_;
    kill(pid_, SIGINT);
    int st = wait_exit(seconds);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      collected();
    }
    if (out_fd_ >= 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
    // For a look at what a server said in a passing test (sanitizer reports at its exit).
    if (std::getenv("SRVTEST_SHOW_OUTPUT") != nullptr) std::fprintf(stderr, "%s", output_.c_str());
    return st;
  }

 private:
  // The program was waited for: a daemon's guard forgets its number.
  void collected() {
    if (daemon_) qstest::ended(pid_);
    daemon_ = false;
    pid_ = -1;
  }

  // Reads what is available, waiting up to `ms` for the first bytes; false at the end of the
  // output.
  bool drain(int ms) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        close(out_fd_);
        out_fd_ = -1;
        return false;
      }
      return true;
    }
  }

  std::string dir_;
  int tcp_port_ = -1;
  std::string socket_dir_;
  std::vector<std::string> wrapper_;
  std::string program_ = QSSERVER_PROGRAM;
  std::string debug_stem_ = "srv_";
  std::vector<std::string> served_args_;
  std::vector<std::string> served_env_;
  pid_t pid_ = -1;
  bool daemon_ = false;  // pid_ is a daemon child the guard kills at the test's end
  int out_fd_ = -1;
  bool with_input_ = false;
  int in_fd_ = -1;
  int status_ = -1;
  std::string output_;
};

// A server run from "server" in the test's working directory, on the process's socket directory
// (made when missing), so the test's own client finds its local link.
inline std::unique_ptr<ServerProcess> test_server() {
  std::filesystem::create_directories(TutGetSocketDir());
  auto server = std::make_unique<ServerProcess>(std::filesystem::current_path().string() + "/server");
  server->use_socket_dir(TutGetSocketDir());
  return server;
}

// Points this process's server session at one link name of a test server (never starting
// one, one try, no automatic connection) under the given unique subject and the prefix "/".
inline bool client_session_options(const std::string &link, const char *unique_subject) {
  std::string entry = "start_never:" + link;
  T_OPTION_LIST_NODE_STRUCT node{nullptr, entry.data()};
  return TutOptionSetStrList(TutOptionLookup("server_names"), &node) &&
         TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0) &&
         TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0) &&
         TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_FALSE) &&
         TutOptionSetStr(TutOptionLookup("unique_subject"), unique_subject) &&
         TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/");
}

}  // namespace srvtest
