// Test support for the client's search for a server: a fixture that gives each test an empty
// subscription table and quick settings, and a fake server in a forked child that
// listens on a loopback TCP port, accepts one client per script entry, shakes hands with the
// protocol version of the entry, reads the client's first message, reports what it carried on
// a pipe, answers it as the entry says and waits until the client closes the link.
//
// Report lines: "msg|<type number>|<project>|<ident>|<mode>|<subjects, comma-separated>|<lb
// flags, comma-separated, or - when the message has none>", "msg|<type number>|other" for a
// message of another grammar, or "closed" when the client closed the link without sending;
// after an answered message "end|<number of messages the client sent after it>" once the
// client has closed the link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qsport.h"

#include "connpair.h"
#include "peer.h"
#include "srvfind_internal.h"

namespace qstest {

// A loopback TCP port that nothing listens on, reserved for this test process.
inline int closed_port() { return reserved_port(); }

enum class FakeReply {
  kAccept,          // status TRUE, the info and the prefix of the entry
  kRefuse,          // status FALSE and the info of the entry
  kSilent,          // no answer
  kMissingFields,   // status TRUE alone
  kWrongTypes,      // the info where the status belongs
  kBadStatus,       // status 7
  kOtherType,       // the three fields of an acceptance, in a message that is no connect_result
  kDrop,            // the link closed at once
};

struct FakeScript {
  FakeReply reply = FakeReply::kAccept;
  int version = T_IPC_PROTOCOL_VERSION;
  std::string info = "welcome\n";
  std::string prefix = "/fake";
};

class FakeServer {
 public:
  explicit FakeServer(std::vector<FakeScript> scripts) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(stdout);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      qstest::end_with_parent(parent);
      close(fds[0]);
      serve(scripts, fds[1]);
      _exit(0);
    }
    close(fds[1]);
    report_ = fds[0];
  }
  ~FakeServer() {
    if (listen_ >= 0) close(listen_);
    if (report_ >= 0) close(report_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  FakeServer(const FakeServer &) = delete;
  FakeServer &operator=(const FakeServer &) = delete;

  int port() const { return port_; }
  std::string name() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  // The next report line, or "" when none came in time.
  std::string next_report(double seconds = 20.0) { return read_line_from(report_, buffered_, seconds); }

 private:
  static void put32(std::vector<unsigned char> &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
  }

  static bool send_all(int fd, const std::vector<unsigned char> &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t k = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (k <= 0) return false;
      off += static_cast<size_t>(k);
    }
    return true;
  }

  // The handshake as a server of the given version: the block and conn_init out, the client's
  // block in (its conn_init is the first message the connection then reads).
  static bool greet(int fd, int version) {
    std::vector<unsigned char> b;
    for (uint32_t v : {static_cast<uint32_t>(version), 16u, static_cast<uint32_t>(TutGetIntFormat()),
                       static_cast<uint32_t>(TutGetRealFormat())})
      put32(b, v);
    T_IPC_MSG init = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONN_INIT));
    T_STRING node, user;
    TipcMsgAppendStr(init, const_cast<char *>("/fake/server"));
    TipcMsgAppendStr(init, TutGetNodeName(node));
    TipcMsgAppendStr(init, TutGetUserName(user));
    TipcMsgAppendInt4(init, static_cast<T_INT4>(getpid()));
    TipcMsgAppendStr(init, const_cast<char *>("fake_arch"));
    T_IPC_BUF buf = TipcBufCreate(0);
    TipcBufMsgInsert(buf, init, nullptr);
    auto *d = static_cast<unsigned char *>(buf->data);
    b.insert(b.end(), d, d + buf->size);
    TipcBufDestroy(buf);
    TipcMsgDestroy(init);
    if (!send_all(fd, b)) return false;
    unsigned char block[16];
    size_t got = 0;
    while (got < sizeof block) {
      ssize_t k = ::read(fd, block + got, sizeof block - got);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }

  static std::string describe(T_IPC_MSG msg) {
    T_IPC_MT mt = nullptr;
    T_INT4 num = 0;
    TipcMsgGetType(msg, &mt);
    TipcMtGetNum(mt, &num);
    std::string out = "msg|" + std::to_string(num) + "|";
    T_STR project = nullptr, ident = nullptr;
    T_INT2 mode = -1;
    T_STR *subjects = nullptr;
    T_INT4 count = 0;
    TipcMsgSetCurrent(msg, 0);
    if (!TipcMsgNextStr(msg, &project) || !TipcMsgNextStr(msg, &ident) || !TipcMsgNextInt2(msg, &mode) ||
        !TipcMsgNextStrArray(msg, &subjects, &count))
      return out + "other";
    out += std::string(project) + "|" + ident + "|" + std::to_string(mode) + "|";
    for (T_INT4 i = 0; i < count; ++i) out += (i > 0 ? "," : "") + std::string(subjects[i]);
    out += "|";
    T_INT4 *lbs = nullptr;
    T_INT4 lb_count = 0;
    if (TipcMsgNextInt4Array(msg, &lbs, &lb_count)) {
      for (T_INT4 i = 0; i < lb_count; ++i) out += (i > 0 ? "," : "") + std::to_string(lbs[i]);
    } else {
      out += "-";
    }
    return out;
  }

  static void answer(T_IPC_CONN conn, const FakeScript &s, T_INT4 result_type) {
    if (s.reply == FakeReply::kSilent) return;
    T_IPC_MSG reply =
        TipcMsgCreate(TipcMtLookupByNum(s.reply == FakeReply::kOtherType ? T_MT_CONNECT_CALL : result_type));
    switch (s.reply) {
      case FakeReply::kOtherType:
      case FakeReply::kAccept:
      case FakeReply::kRefuse:
        TipcMsgAppendInt4(reply, s.reply == FakeReply::kRefuse ? T_FALSE : T_TRUE);
        TipcMsgAppendStr(reply, const_cast<char *>(s.info.c_str()));
        TipcMsgAppendStr(reply, const_cast<char *>(s.prefix.c_str()));
        break;
      case FakeReply::kMissingFields:
        TipcMsgAppendInt4(reply, T_TRUE);
        break;
      case FakeReply::kWrongTypes:
        TipcMsgAppendStr(reply, const_cast<char *>(s.info.c_str()));
        TipcMsgAppendInt4(reply, T_TRUE);
        TipcMsgAppendStr(reply, const_cast<char *>(s.prefix.c_str()));
        break;
      case FakeReply::kBadStatus:
        TipcMsgAppendInt4(reply, 7);
        TipcMsgAppendStr(reply, const_cast<char *>(s.info.c_str()));
        TipcMsgAppendStr(reply, const_cast<char *>(s.prefix.c_str()));
        break;
      case FakeReply::kSilent:
      case FakeReply::kDrop:
        break;
    }
    TipcConnMsgSend(conn, reply);
    TipcConnFlush(conn);
    TipcMsgDestroy(reply);
  }

  void serve(const std::vector<FakeScript> &scripts, int report) {
    auto say = [report](const std::string &line) {
      std::string l = line + "\n";
      if (::write(report, l.data(), l.size()) < 0) _exit(3);
    };
    for (const FakeScript &s : scripts) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) _exit(2);
      if (!greet(fd, s.version)) {
        say("closed");
        close(fd);
        continue;
      }
      T_IPC_CONN conn = conn_on(pair_link(fd));
      T_IPC_MSG init = TipcConnMsgNext(conn, 20.0);
      if (init != nullptr) TipcMsgDestroy(init);
      T_IPC_MSG call = init != nullptr ? TipcConnMsgNext(conn, 20.0) : nullptr;
      if (call == nullptr) {
        say("closed");
      } else {
        say(describe(call));
        T_IPC_MT mt = nullptr;
        T_INT4 num = 0;
        TipcMsgGetType(call, &mt);
        TipcMtGetNum(mt, &num);
        TipcMsgDestroy(call);
        if (s.reply == FakeReply::kDrop) {
          TipcConnDestroy(conn);
          continue;
        }
        answer(conn, s, num + 1);
        // Until the client closes the link; then what it sent after the exchange.
        while (TipcConnRead(conn, 20.0)) {
        }
        T_INT4 queued = -1;
        TipcConnGetNumQueued(conn, &queued);
        say("end|" + std::to_string(queued));
      }
      TipcConnDestroy(conn);
    }
  }

  int listen_ = -1;
  int port_ = -1;
  int report_ = -1;
  pid_t pid_ = -1;
  std::string buffered_;
};

// Each test starts with an empty subscription table, the unique subject "_me", one round,
// no delay between rounds and no connection; a connection a test leaves is destroyed.
class SrvSearchTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    ASSERT_TRUE(qs::ipc::srv::ensure_init());
    qs::ipc::srv::subscriptions_clear();
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_me"));
    set_num_option("server_start_delay", 0.0);
    set_num_option("server_start_max_tries", 1.0);
  }
  void TearDown() override {
    if (qs::ipc::srv::state().conn != nullptr) {
      TipcConnDestroy(qs::ipc::srv::state().conn);
      qs::ipc::srv::state().conn = nullptr;
    }
    qs::ipc::srv::subscriptions_clear();
    IpcTest::TearDown();
  }
};

}  // namespace qstest
