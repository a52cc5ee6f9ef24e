// A broker-role peer for the tests of the broker session: a process on the messaging library
// that listens like the broker, answers the connect exchange, discovery and stop requests, and
// reports on its standard output what its clients send.  The tests drive it through its
// standard input.
//
// Usage: qsipc_test_broker --link NAME [--link NAME...] [--udp PORT] [--prefix PREFIX]
//                          [--refuse TEXT]
//   --link     a link name to listen on (tcp:127.0.0.1:<port>, local:_node:<name>)
//   --udp      answers discovery requests on 127.0.0.1:PORT with the link names
//   --prefix   the default subject prefix of the connect reply (default /brk)
//   --refuse   refuses every client with this text
//   --daemon   starts as a daemon would (the way a client's auto-start runs it): listens, then
//              leaves a child that serves without reading commands, writes the child's pid to
//              PIDFILE and exits 0; -node NODE is accepted and ignored
// Commands (one per line): "drop" closes every client link, "silent" stops answering connect
// calls, "control TEXT" sends a control message with TEXT to every client, "quit" ends it.
// Report lines: "ready" once it listens, "accepted" for each client, "call PROJECT MODE
// SUBJECTS LB" for a connect call (SUBJECTS comma-separated, LB "lb" when load-balancing words
// followed, else "-"), "subscribe SUBJECT FLAG [LB]", "stop TYPE" (it answers, then exits 0),
// "disconnect MODE", "msg TYPE DEST SENDER [first string field]" for any other message, "gone"
// when a client's link ended, "discovery TEXT" for a discovery request it answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qsipc.h"

namespace {

void say(const std::string &line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The message's first field when it is a string, else "".
std::string first_str(T_IPC_MSG msg) {
  T_IPC_FT type = T_IPC_FT_INVALID;
  T_STR s = nullptr;
  if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextType(msg, &type) || type != T_IPC_FT_STR) return "";
  return TipcMsgNextStr(msg, &s) && s != nullptr ? std::string(s) : std::string();
}

struct Options {
  std::vector<std::string> links;
  int udp_port = -1;
  std::string prefix = "/brk";
  std::string refuse;
  std::string pidfile;  // with --daemon
};

class Broker {
 public:
  explicit Broker(Options options) : options_(std::move(options)) {}
  ~Broker() {
    while (!clients_.empty()) drop(clients_.front());
    for (T_IPC_CONN server : servers_) TipcConnDestroy(server);
    if (udp_ >= 0) close(udp_);
  }
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  bool listen() {
    for (const auto &name : options_.links) {
      T_IPC_CONN server = TipcConnCreateServer(name.c_str());
      if (server == nullptr) return false;
      servers_.push_back(server);
    }
    if (options_.udp_port > 0) {
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(options_.udp_port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (udp_ < 0 || bind(udp_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
    }
    return true;
  }

  // Serves until "quit", a stop request or the end of the standard input.
  int run() {
    say("ready");
    for (;;) {
      std::vector<pollfd> fds;
      // A daemon reads no commands: its standard input is not watched.
      fds.push_back({options_.pidfile.empty() ? 0 : -1, POLLIN, 0});
      if (udp_ >= 0) fds.push_back({udp_, POLLIN, 0});
      const size_t first_server = fds.size();
      for (T_IPC_CONN s : servers_) fds.push_back({socket_of(s), POLLIN, 0});
      const size_t first_client = fds.size();
      for (T_IPC_CONN c : clients_) fds.push_back({socket_of(c), POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0 && !command()) return 0;
      if (udp_ >= 0 && fds[1].revents != 0) discovery();
      for (size_t i = first_server; i < first_client; ++i) {
        if (fds[i].revents == 0) continue;
        T_IPC_CONN c = TipcConnAccept(servers_[i - first_server]);
        if (c == nullptr) continue;
        TipcConnSetBlockMode(c, T_TRUE);
        clients_.push_back(c);
        say("accepted");
      }
      std::vector<T_IPC_CONN> readable;
      for (size_t i = first_client; i < fds.size(); ++i)
        if (fds[i].revents != 0) readable.push_back(clients_[i - first_client]);
      for (T_IPC_CONN c : readable) {
        if (!serve(c)) {
          if (stopped_) return 0;
          drop(c);
          say("gone");
        }
      }
    }
  }

 private:
  static int socket_of(T_IPC_CONN conn) {
    T_INT4 fd = -1;
    TipcConnGetSocket(conn, &fd);
    return fd;
  }

  void drop(T_IPC_CONN c) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (*it == c) {
        clients_.erase(it);
        break;
      }
    }
    TipcConnDestroy(c);
  }

  bool command() {
    char line[4096];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "quit") return false;
    if (text == "drop") {
      while (!clients_.empty()) drop(clients_.front());
      say("dropped");
    } else if (text == "silent") {
      silent_ = true;
      say("silent");
    } else if (text.rfind("control ", 0) == 0) {
      for (T_IPC_CONN c : clients_) {
        T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
        TipcMsgAppendStr(m, text.c_str() + 8);
        TipcMsgSetSender(m, "_broker");
        TipcMsgSetDest(m, "_client");
        TipcConnMsgSend(c, m);
        TipcConnFlush(c);
        TipcMsgDestroy(m);
      }
      say("sent");
    }
    return true;
  }

  void discovery() {
    char buf[513];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return;
    buf[n] = '\0';
    std::string reply = "46 127.0.0.1";
    for (const auto &name : options_.links) reply += " " + name;
    sendto(udp_, reply.c_str(), reply.size() + 1, 0, reinterpret_cast<sockaddr *>(&from), len);
    say(std::string("discovery ") + buf);
  }

  void reply(T_IPC_CONN c, T_INT4 type, const std::vector<std::string> &texts, T_INT4 status, bool with_status) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
    if (with_status) TipcMsgAppendInt4(m, status);
    for (const auto &t : texts) TipcMsgAppendStr(m, t.c_str());
    TipcMsgSetSender(m, "_broker");
    TipcMsgSetDest(m, "_client");
    TipcConnMsgSend(c, m);
    TipcConnFlush(c);
    TipcMsgDestroy(m);
  }

  void connect_call(T_IPC_CONN c, T_IPC_MSG msg) {
    TipcMsgSetCurrent(msg, 0);
    T_STR project = nullptr, ident = nullptr;
    T_INT2 mode = -1;
    T_STR *subjects = nullptr;
    T_INT4 count = 0, lb_count = 0;
    T_INT4 *lbs = nullptr;
    std::string line = "call";
    if (!TipcMsgNextStr(msg, &project) || !TipcMsgNextStr(msg, &ident) || !TipcMsgNextInt2(msg, &mode) ||
        !TipcMsgNextStrArray(msg, &subjects, &count)) {
      say("call bad");
      return;
    }
    const bool lb = TipcMsgNextInt4Array(msg, &lbs, &lb_count) == T_TRUE;
    line += std::string(" ") + project + " " + std::to_string(mode) + " ";
    for (T_INT4 i = 0; i < count; ++i) line += (i > 0 ? "," : "") + std::string(subjects[i]);
    if (count == 0) line += "-";
    line += lb ? " lb" : " -";
    say(line);
    if (silent_) return;
    if (!options_.refuse.empty()) {
      reply(c, T_MT_CONNECT_RESULT, {options_.refuse, ""}, T_FALSE, true);
      return;
    }
    reply(c, T_MT_CONNECT_RESULT, {"Connection established.\n", options_.prefix}, T_TRUE, true);
  }

  // Reads what the client sent; false when its link ended.
  bool serve(T_IPC_CONN c) {
    if (!TipcConnRead(c, 0.0)) {
      T_INT4 err = TutErrNumGet();
      if (err != T_ERR_TIMEOUT_REACHED && err != T_ERR_WOULD_BLOCK) return false;
    }
    for (;;) {
      T_IPC_MSG msg = TipcConnMsgNext(c, 0.0);
      if (msg == nullptr) return true;
      T_INT4 type = 0;
      TipcMsgGetTypeNum(msg, &type);
      if (type == T_MT_CONNECT_CALL) {
        connect_call(c, msg);
      } else if (type == T_MT_SUBJECT_SET_SUBSCRIBE) {
        T_STR subject = nullptr;
        T_INT4 flag = -1, lb = -1;
        TipcMsgSetCurrent(msg, 0);
        TipcMsgNextStr(msg, &subject);
        TipcMsgNextInt4(msg, &flag);
        std::string line = std::string("subscribe ") + (subject != nullptr ? subject : "?") + " " + std::to_string(flag);
        if (TipcMsgNextInt4(msg, &lb)) line += " " + std::to_string(lb);
        say(line);
      } else if (type == T_MT_SERVER_STOP_CALL) {
        T_INT4 stop_type = 0;
        TipcMsgSetCurrent(msg, 0);
        TipcMsgNextInt4(msg, &stop_type);
        say("stop " + std::to_string(stop_type));
        reply(c, T_MT_SERVER_STOP_RESULT, {"QSbroker stopping."}, 0, false);
        TipcMsgDestroy(msg);
        stopped_ = true;
        return false;
      } else if (type == T_MT_DISCONNECT) {
        T_INT2 mode = -1;
        TipcMsgSetCurrent(msg, 0);
        TipcMsgNextInt2(msg, &mode);
        say("disconnect " + std::to_string(mode));
      } else {
        T_STR dest = nullptr, sender = nullptr;
        TipcMsgGetDest(msg, &dest);
        TipcMsgGetSender(msg, &sender);
        std::string line = "msg " + std::to_string(type) + " " + (dest ? dest : "-") + " " + (sender ? sender : "-");
        std::string text = first_str(msg);
        if (!text.empty()) line += " " + text;
        say(line);
      }
      TipcMsgDestroy(msg);
    }
  }

  Options options_;
  std::vector<T_IPC_CONN> servers_;
  std::vector<T_IPC_CONN> clients_;
  int udp_ = -1;
  bool silent_ = false;
  bool stopped_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--link") {
      options.links.emplace_back(argv[i + 1]);
    } else if (key == "--udp") {
      options.udp_port = std::atoi(argv[i + 1]);
    } else if (key == "--prefix") {
      options.prefix = argv[i + 1];
    } else if (key == "--refuse") {
      options.refuse = argv[i + 1];
    } else if (key == "--daemon") {
      options.pidfile = argv[i + 1];
    } else if (key == "-node") {
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (options.links.empty()) {
    std::fprintf(stderr, "usage: qsipc_test_broker --link NAME [--udp PORT] [--prefix P] [--refuse TEXT]\n");
    return 2;
  }
  Broker broker(options);
  if (!broker.listen()) {
    say("cannot listen");
    return 3;
  }
  if (!options.pidfile.empty()) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid > 0) {
      FILE *f = std::fopen(options.pidfile.c_str(), "w");
      if (f == nullptr) return 3;
      std::fprintf(f, "%ld\n", static_cast<long>(pid));
      std::fclose(f);
      _exit(0);
    }
    // The child's output goes nowhere: the starter waits for its own end only.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 3;
  }
  return broker.run();
}
