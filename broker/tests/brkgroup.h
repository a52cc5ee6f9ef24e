// End-to-end support of a group of brokers: several real qsbroker processes on loopback whose
// ports are all picked first, so that each command file can name the others, and a raw client of
// one of them.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "brkproc.h"
#include "srvclient.h"

namespace brktest {

// A raw client of one broker of a group (not logged in), with its own subjects and disconnect
// mode in the connect message: what a broker's client subscribes to is what its connect message
// lists.
struct BrokerClient {
  srvtest::RawClient raw;
  srvtest::ConnectResult result;
  BrokerClient(int port, const std::string &name, std::vector<std::string> subjects = {},
               const std::string &project = "proj", T_INT4 pid = 0, T_INT2 disconnect_mode = 0) {
    srvtest::ClientIdentity id;
    id.unique_subject = name;
    id.pid = pid != 0 ? pid : static_cast<T_INT4>(getpid());
    srvtest::ConnectCall call;
    call.project = project;
    call.disconnect_mode = disconnect_mode;
    call.subjects = subjects.empty() ? std::vector<std::string>{name} : std::move(subjects);
    call.lb_flags.assign(call.subjects.size(), 0);
    if (raw.connect_tcp(port)) result = raw.join(call, 69, id);
  }
  bool joined() const { return result.received && result.status == 1; }
  // The texts of the string messages that arrive until one holding `last` (included), within
  // the time: what came before a marker sent after the messages looked at.
  std::vector<std::string> receive_until(const std::string &last, double seconds = 20.0) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      T_IPC_MSG msg = raw.next(0.1);
      if (msg == nullptr) continue;
      T_STR s = nullptr;
      if (msg->type == T_MT_INFO && TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &s) && s != nullptr)
        out.emplace_back(s);
      TipcMsgDestroy(msg);
      if (!out.empty() && out.back() == last) break;
    }
    return out;
  }
  // The names of the group as the broker lists them (a server names poll), sorted; empty when
  // no answer came.
  std::vector<std::string> group_names(double seconds = 10.0) {
    T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SERVER_NAMES_POLL_CALL));
    TipcMsgSetDest(call, "_server");
    auto scope = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR), "string list"));
    scope[0] = TutStrDup("/...");
    TipcMsgSetScopeList(call, scope, 1);
    const bool sent = raw.send(call);
    TipcMsgDestroy(call);
    std::vector<std::string> names;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (sent && std::chrono::steady_clock::now() < end) {
      T_IPC_MSG msg = raw.next(0.1);
      if (msg == nullptr) continue;
      const bool answer = msg->type == T_MT_MON_SERVER_NAMES_POLL_RESULT;
      T_STR *list = nullptr;
      T_INT4 n = 0;
      if (answer && TipcMsgSetCurrent(msg, 0) && TipcMsgNextStrArray(msg, &list, &n))
        for (T_INT4 i = 0; i < n; ++i) names.emplace_back(list[i]);
      TipcMsgDestroy(msg);
      if (answer) break;
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Brokers listening on tcp:127.0.0.1:<port> and a local link of their own, each with its own
// directories and password file (user "alice", password "pw a"), named /brk_<i> in the group,
// trusting loopback peers, reconnecting every second and with small timeouts, verbose.  A
// restart keeps the ports and files.
class BrokerGroup {
 public:
  BrokerGroup(const std::string &dir, const std::string &socket_dir, int n) {
    for (int i = 0; i < n; ++i) {
      members_.push_back(std::make_unique<BrokerProcess>(dir + "/brk" + std::to_string(i), socket_dir));
      members_.back()->write_passwords({"alice:pw a"});
      names_.emplace_back();
      extra_.emplace_back();
    }
  }
  int size() const { return static_cast<int>(members_.size()); }
  int port(int i) const { return members_[static_cast<size_t>(i)]->tcp_port(); }
  std::string link(int i) const { return members_[static_cast<size_t>(i)]->tcp_link(); }
  std::string name(int i) const { return "/brk_" + std::to_string(i); }
  BrokerProcess &broker(int i) { return *members_[static_cast<size_t>(i)]; }
  srvtest::ServerProcess &proc(int i) { return broker(i).proc(); }

  // The broker_names entries of broker i, e.g. {"connect_one:" + link(1)}; none: its own link
  // (the broker looks for no other).
  void set_names(int i, std::vector<std::string> names) { names_[static_cast<size_t>(i)] = std::move(names); }
  // Settings after the group's own.
  void set_extra(int i, std::vector<std::string> commands) { extra_[static_cast<size_t>(i)] = std::move(commands); }

  std::vector<std::string> commands(int i) const {
    std::vector<std::string> c;
    std::string names;
    for (const std::string &n : names_[static_cast<size_t>(i)]) names += (names.empty() ? "" : ", ") + n;
    if (!names.empty()) c.push_back("setopt broker_names " + names);
    for (const char *line : {"setopt trusted_peers 127.0.0.1", "setopt broker_reconnect_interval 1",
                             "setopt server_connect_timeout 5", "setopt server_read_timeout 1",
                             "setopt server_keep_alive_timeout 1", "setopt _conn_init_timeout 5",
                             "setopt client_connect_timeout 5"})
      c.emplace_back(line);
    c.push_back("setopt unique_subject " + name(i));
    for (const std::string &e : extra_[static_cast<size_t>(i)]) c.push_back(e);
    return c;
  }

  // Starts (or restarts) broker i and waits until it serves.
  bool start(int i) {
    srvtest::ServerProcess &p = proc(i);
    broker(i).write_config(commands(i));
    size_t started = p.occurrences(kStarted);
    return p.start() && p.wait_for_count(kStarted, started + 1);
  }
  // Each broker after the first names all before it (connect_all), started in order.
  bool start_all() {
    for (int i = 0; i < size(); ++i) {
      std::vector<std::string> names;
      for (int k = 0; k < i; ++k) names.push_back("connect_one:" + link(k));
      if (names_[static_cast<size_t>(i)].empty()) set_names(i, names);
      if (!start(i)) return false;
    }
    return true;
  }
  // A line of three: the middle one started first, then each end linking to it.
  bool start_line(int end1, int middle, int end2) {
    set_names(end1, {"connect_one:" + link(middle)});
    set_names(end2, {"connect_one:" + link(middle)});
    return start(middle) && start(end1) && start(end2);
  }
  // Reads what the running brokers printed, for about the time in all: a broker blocked on a
  // full output pipe would stall the group.
  void drain_all(double seconds) {
    std::vector<int> running;
    for (int i = 0; i < size(); ++i)
      if (proc(i).pid() > 0) running.push_back(i);
    for (int i : running) proc(i).wait_for_more(seconds / static_cast<double>(running.size()));
  }
  void signal(int i, int sig) {
    if (proc(i).pid() > 0) kill(proc(i).pid(), sig);
  }
  // Waits until broker i lists exactly the members given (itself among them) as its group.
  bool wait_members(int i, std::vector<int> members, double seconds = 20.0) {
    std::vector<std::string> want;
    for (int m : members) want.push_back(name(m));
    std::sort(want.begin(), want.end());
    static int count = 0;
    BrokerClient poller(port(i), "/group_poller_" + std::to_string(getpid()) + "_" + std::to_string(++count));
    if (!poller.joined()) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      if (poller.group_names() == want) return true;
      drain_all(0.1);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // SIGKILL and the wait for the end of the process.
  void kill_hard(int i) {
    signal(i, SIGKILL);
    proc(i).wait_exit(20.0);
  }

 private:
  std::vector<std::unique_ptr<BrokerProcess>> members_;
  std::vector<std::vector<std::string>> names_;
  std::vector<std::vector<std::string>> extra_;
};

}  // namespace brktest
