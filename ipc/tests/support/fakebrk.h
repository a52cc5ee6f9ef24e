// Test support for the broker session and the login layer: a broker started as a process of its
// own on a local link and a loopback TCP port, with a private password file, its report lines
// read with deadlines.  By default it is the real broker (qsbroker, QSBROKER_PROGRAM, -no_daemon,
// verbose: its report lines are its trace lines); the stand-in (support/broker_main.cpp,
// QS_TEST_BROKER) keeps what only it does: the fault injection of its commands (drop, silence,
// flips, replay, unsealed SUCCESS, control), --udp and its own report lines.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipctest.h"
#include "peer.h"
#include "qsport.h"

// The program's earlier name in the login tests.
#ifndef QS_TEST_LOGIN_BROKER
#define QS_TEST_LOGIN_BROKER QS_TEST_BROKER
#endif

namespace qstest {

class FakeBroker {
 public:
  enum Program { kBroker, kStandIn };
  // dir: a directory of the test for the password file (and the real broker's QSHOME).  users:
  // "name:password" lines.
  FakeBroker(const std::string &dir, const std::vector<std::string> &users, Program program = kBroker)
      : program_(program), home_(dir + "/broker_qshome") {
    std::filesystem::create_directories(home_ + "/standard");
    passwords_ = program == kBroker ? home_ + "/standard/passwords.txt" : dir + "/passwords.txt";
    std::filesystem::remove(passwords_);
    {
      std::ofstream out(passwords_);
      for (const auto &u : users) out << u << "\n";
    }
    chmod(passwords_.c_str(), 0600);
    local_ = "QSBROKER_" + std::to_string(getpid()) + "_" + std::to_string(++counter());
    tcp_port_ = reserved_port();
  }
  // A broker that knows no user.
  explicit FakeBroker(const std::string &dir, Program program = kBroker) : FakeBroker(dir, {}, program) {}
  ~FakeBroker() { stop(); }
  FakeBroker(const FakeBroker &) = delete;
  FakeBroker &operator=(const FakeBroker &) = delete;

  // Starts it and waits until it listens; extra: more arguments (--interval=, --udp=, ...; the
  // real broker takes --interval=, --udp= (its discovery port) and lines of its command file,
  // "setopt ...").
  bool start(const std::vector<std::string> &extra = {}) {
    if (program_ == kBroker) {
      std::string links = local_link() + ", " + tcp_link();
      for (const auto &e : extra)
        if (e.rfind("--udp=", 0) == 0) links += ", udp_broadcast:_node:" + e.substr(6);
      std::ofstream cm(home_ + "/standard/qsbroker.cm");
      cm << "setopt broker_conn_names " << links << "\n"
         << "setopt broker_names connect_one:" << tcp_link() << "\n"
         << "setopt broker_password_file passwords\nsetopt verbose true\n";
      for (const auto &e : extra) {
        if (e.rfind("setopt ", 0) == 0) cm << e << "\n";
        else if (e.rfind("--interval=", 0) == 0) cm << "setopt broker_certificate_interval " << e.substr(11) << "\n";
        else if (e.rfind("--udp=", 0) != 0) return false;
      }
      cm.close();
      return proc_.start({"-no_daemon", "-no_banner"}, QSBROKER_PROGRAM, {"QSHOME=" + home_}) &&
             proc_.wait_line("QSbroker started successfully.");
    }
    std::vector<std::string> args = {"--local=" + local_, "--tcp=" + std::to_string(tcp_port_),
                                     "--passwords=" + passwords_};
    args.insert(args.end(), extra.begin(), extra.end());
    return proc_.start(args, QS_TEST_BROKER) && proc_.wait_line("ready");
  }
  void stop() { proc_.stop(); }

  const std::string &local_name() const { return local_; }
  std::string local_link() const { return "local:_node:" + local_; }
  std::string tcp_link() const { return "tcp:127.0.0.1:" + std::to_string(tcp_port_); }
  int tcp_port() const { return tcp_port_; }
  pid_t pid() const { return proc_.pid(); }

  // Waits for a report line (true) and keeps the lines read before it.
  bool expect(const std::string &line, double seconds = 20.0) {
    return proc_.wait_line(line, seconds, &seen_);
  }
  // Waits for a report line that ends with `tail` (true) and keeps the lines read before it.
  bool expect_ending(const std::string &tail, double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      std::string line = proc_.read_line(left);
      if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
      if (!line.empty()) seen_.push_back(line);
    }
  }
  // The lines read before the last expected one (and since the last clear).
  const std::vector<std::string> &seen() const { return seen_; }
  void clear_seen() { seen_.clear(); }
  // The next report line that does not only repeat what a line beside it says in full (a new
  // client "conn N", "connect N PROJECT" before its "call" line, "drop N TYPE" after its "msg"
  // line), or "" when none came in time.
  std::string next(double seconds = 20.0) {
    for (;;) {
      std::string line = proc_.read_line(seconds);
      if (line.rfind("conn ", 0) != 0 && line.rfind("connect ", 0) != 0 && line.rfind("drop ", 0) != 0) return line;
    }
  }
  // The password file (to change it between starts).
  const std::string &password_file() const { return passwords_; }
  // Sends a command of the stand-in and waits for its acknowledgement.
  bool command(const std::string &cmd) { return proc_.send_line(cmd) && expect("ok " + cmd); }
  // Sends a line to its standard input without waiting.
  bool send_line(const std::string &line) { return proc_.send_line(line); }
  int wait_exit(double seconds = 20.0) { return proc_.wait_exit(seconds); }

 private:
  static int &counter() {
    static int n = 0;
    return n;
  }
  Program program_;
  std::string home_;
  std::string passwords_;
  std::string local_;
  int tcp_port_ = -1;
  PeerProcess proc_;
  std::vector<std::string> seen_;
};

// The client side of a broker test: QSHOME (a directory of the test), no waits between connect
// tries and one try, and the unique subject of the client.
inline void broker_client_setup(const std::string &qshome, const char *unique_subject) {
  std::filesystem::create_directories(qshome);
  setenv("QSHOME", qshome.c_str(), 1);
  set_num_option("server_start_delay", 0.0);
  set_num_option("server_start_max_tries", 1.0);
  TutOptionSetStr(test_option("unique_subject", T_OPT_TYPE_STRING), unique_subject);
}

// The broker session's status.
inline T_IPC_SRV_CONN_STATUS brk_status() {
  T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
  TipcBrkGetConnStatus(&s);
  return s;
}

}  // namespace qstest
