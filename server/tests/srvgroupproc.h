// End-to-end support of the server group: several real qsserver processes on loopback whose
// ports are all picked first, so that each command file can name the others.  It needs only the
// server processes, so that the tests of other programs can run a group too.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "srvproc.h"

namespace srvtest {

// Servers listening on tcp:127.0.0.1:<port> (the address of _node varies by machine), each
// with its own directories, named /srv_<i> in the group, trusting loopback peers, reconnecting
// every second and with small timeouts, verbose.
class ServerGroup {
 public:
  ServerGroup(const std::string &dir, int n) {
    for (int i = 0; i < n; ++i) {
      members_.push_back(std::make_unique<ServerProcess>(dir + "/srv" + std::to_string(i)));
      ports_.push_back(free_port());
      names_.emplace_back();
      extra_.emplace_back();
    }
  }
  int size() const { return static_cast<int>(members_.size()); }
  int port(int i) const { return ports_[static_cast<size_t>(i)]; }
  std::string link(int i) const { return "tcp:127.0.0.1:" + std::to_string(port(i)); }
  std::string name(int i) const { return "/srv_" + std::to_string(i); }
  ServerProcess &proc(int i) { return *members_[static_cast<size_t>(i)]; }

  // The server_names entries of server i, e.g. {"connect_one:" + link(1)}; none names only its
  // own link, which a sweep skips.
  void set_names(int i, std::vector<std::string> names) { names_[static_cast<size_t>(i)] = std::move(names); }
  // Settings after the group's own.
  void set_extra(int i, std::vector<std::string> commands) { extra_[static_cast<size_t>(i)] = std::move(commands); }

  std::vector<std::string> commands(int i) const {
    std::string names;
    for (const std::string &n : names_[static_cast<size_t>(i)]) names += (names.empty() ? "" : ", ") + n;
    if (names.empty()) names = "connect_one:" + link(i);
    std::vector<std::string> c{
        "setopt conn_names " + link(i),
        "setopt server_names " + names,
        "setopt unique_subject " + name(i),
        "setopt trusted_peers 127.0.0.1",
        "setopt server_reconnect_interval 1",
        "setopt server_connect_timeout 5",
        "setopt server_read_timeout 1",
        "setopt server_keep_alive_timeout 1",
        "setopt _conn_init_timeout 5",
        "setopt verbose true",
    };
    for (const std::string &e : extra_[static_cast<size_t>(i)]) c.push_back(e);
    return c;
  }

  // Starts (or restarts, on the same ports and files) server i and waits until it is ready.
  bool start(int i) {
    ServerProcess &p = proc(i);
    p.write_commands(commands(i));
    size_t started = p.occurrences("QSserver started successfully.\n");
    return p.start() && p.wait_for_count("QSserver started successfully.\n", started + 1);
  }
  // A line of three: the middle one started first, then each end linking to it.
  bool start_line(int end1, int middle, int end2) {
    set_names(end1, {"connect_one:" + link(middle)});
    set_names(end2, {"connect_one:" + link(middle)});
    return start(middle) && start(end1) && start(end2);
  }
  void signal(int i, int sig) {
    if (proc(i).pid() > 0) kill(proc(i).pid(), sig);
  }
  // SIGKILL and the wait for the end of the process.
  void kill_hard(int i) {
    signal(i, SIGKILL);
    proc(i).wait_exit(20.0);
  }

 private:
  std::vector<std::unique_ptr<ServerProcess>> members_;
  std::vector<int> ports_;
  std::vector<std::vector<std::string>> names_;
  std::vector<std::vector<std::string>> extra_;
};

}  // namespace srvtest
