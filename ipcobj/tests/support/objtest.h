// Test support of the object binding: the fixture (QsTest with this build's message types of
// the tests), a forked peer process that plays the other end of a connection through the
// binding's client classes, and a pipe on which a child reports lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "qsipcobj.h"
#include "qschild.h"
#include "qstest.h"

namespace objtest {

// The test's message types: a call (an int4) whose reply is the next number, and a plain
// message (an int4).
constexpr T_INT4 kCall = 7301;
constexpr T_INT4 kReply = 7302;
constexpr T_INT4 kPlain = 7303;

inline void ensure_types() {
  if (TipcMtLookupByNum(kCall) == nullptr) TipcMtCreate("objtest_call", kCall, "int4");
  if (TipcMtLookupByNum(kReply) == nullptr) TipcMtCreate("objtest_reply", kReply, "int4");
  if (TipcMtLookupByNum(kPlain) == nullptr) TipcMtCreate("objtest_plain", kPlain, "int4");
}

// A message of the type holding one int4.
inline TipcMsg int_msg(T_INT4 type, T_INT4 value) {
  TipcMsg m(type, nullptr, nullptr);
  m << value;
  return m;
}

// The first int4 of a message (-1 when it has none).
inline T_INT4 first_int(TipcMsg &m) {
  T_INT4 v = -1;
  m.Current(0);
  m.Next(&v);
  return v;
}

// Counts the messages a process callback got and keeps the first int4 of the last one.
struct Count {
  int calls = 0;
  T_INT4 last = -1;
  static void process(T_PTR, T_CB_DATA data, T_PTR arg) {
    auto *c = static_cast<Count *>(arg);
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    TipcMsgSetCurrent(msg, 0);
    TipcMsgNextInt4(msg, &c->last);
    ++c->calls;
  }
};

class ObjTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    ensure_types();
  }
};

// Lines from a child process over a pipe, read with a deadline.
class ChildLines {
 public:
  ChildLines() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ChildLines() {
    finish();
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  ChildLines(const ChildLines &) = delete;
  ChildLines &operator=(const ChildLines &) = delete;

  // Forks a child that runs body (with the writing end as its report) and exits with what
  // body returns; the parent keeps the reading end.
  bool start(const std::function<int(ChildLines &)> &body) {
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      qstest::end_with_parent(parent);
      close(fds_[0]);
      fds_[0] = -1;
      _exit(body(*this));
    }
    close(fds_[1]);
    fds_[1] = -1;
    return true;
  }
  // In the child: one line to the parent.
  void say(const std::string &line) {
    std::string text = line + "\n";
    if (write(fds_[1], text.data(), text.size()) < 0) _exit(9);
  }
  // In the parent: the next line, or "" when none came in time.
  std::string line(double seconds = 20.0) { return qstest::read_line_from(fds_[0], buffered_, seconds); }
  // In the parent: the child's exit status (-1 when it did not end in time; then it is killed).
  int wait_exit(double seconds = 20.0) {
    if (pid_ <= 0) return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) {
        finish();
        return -1;
      }
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        char buf[256];
        ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  void finish() {
    int none = -1;
    qstest::stop_child(pid_, none);
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
  int status_ = -1;
  std::string buffered_;
};

// The other end of a connection in a child: a call gets its reply (the value plus one), any
// other message is sent back as it came; a plain message of value -1 ends the peer.  The child
// says "up" once connected (or "fail <error number>"), and ends when the link closes.
inline int serve_peer(TipcConn &conn, ChildLines &report) {
  if (!conn.status) {
    report.say("fail " + std::to_string(TutErrNumGet()));
    return 3;
  }
  report.say("up");
  for (;;) {
    TipcMsg &m = conn.Next(-1.0);
    if (!conn.status) return 0;
    T_INT4 num = m.Type().Num();
    T_INT4 value = first_int(m);
    if (num == kPlain && value == -1) return 0;
    if (num == kCall) {
      TipcMsg reply = int_msg(kReply, value + 1);
      conn.Send(reply, T_FALSE);
    } else {
      conn.Send(m, T_FALSE);
    }
    if (!conn.Flush()) return 4;
  }
}

// The port a listening connection's descriptor is bound to.
inline int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  return -1;
}

}  // namespace objtest
