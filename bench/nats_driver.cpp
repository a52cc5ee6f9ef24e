// A client of the NATS text protocol written directly on a TCP socket: CONNECT, PUB, SUB (with
// an optional queue group), MSG, PING and PONG.  The publisher packs PUB commands into a
// buffer of its own and writes it when it grows past 32 KiB or on flush; the subscriber reads
// in large blocks and parses MSG frames in place.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver.h"

namespace bench {
namespace {

// One connection with its read buffer; lines end in CRLF.
class Conn {
 public:
  explicit Conn(size_t buffer = 256 * 1024) : buf_(buffer) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }

  bool open(const HostPort &addr, std::string &error) {
    fd_ = tcp_connect(addr, error);
    if (fd_ < 0) return false;
    std::string_view line;
    if (!next_line(line) || line.substr(0, 4) != "INFO") {
      error = "no INFO from the server";
      return false;
    }
    static constexpr char kHello[] = "CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"bench\"}\r\n";
    if (!write_all(fd_, kHello, sizeof kHello - 1)) return false;
    return round_trip(error);
  }

  // PING, then reads up to the PONG: everything sent before has been processed by the server.
  bool round_trip(std::string &error) {
    if (!write_all(fd_, "PING\r\n", 6)) return false;
    std::string_view line;
    while (next_line(line)) {
      if (line == "PONG") return true;
      if (line.substr(0, 4) == "-ERR") {
        error = std::string(line);
        return false;
      }
    }
    error = "connection closed before PONG";
    return false;
  }

  int fd() const { return fd_; }

  // The next complete line without its CRLF, reading more when needed; consumed on return.
  bool next_line(std::string_view &line) {
    for (;;) {
      std::string_view avail(buf_.data() + pos_, end_ - pos_);
      size_t crlf = avail.find("\r\n");
      if (crlf != std::string_view::npos) {
        line = avail.substr(0, crlf);
        pos_ += crlf + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Makes at least n unread bytes available.
  bool need(size_t n) {
    while (end_ - pos_ < n) {
      if (!fill()) return false;
    }
    return true;
  }
  const char *data() const { return buf_.data() + pos_; }
  void consume(size_t n) { pos_ += n; }

 private:
  bool fill() {
    if (pos_ == end_) {
      pos_ = end_ = 0;
    } else if (pos_ > buf_.size() / 2) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
      ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r > 0) {
        end_ += static_cast<size_t>(r);
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_ = -1;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

class NatsPublisher : public Publisher {
 public:
  NatsPublisher(std::unique_ptr<Conn> conn, std::string subject) : conn_(std::move(conn)), subject_(std::move(subject)) {
    out_.reserve(kFlushAt + 4096);
  }

  bool send(const uint8_t *data, size_t size) override {
    out_ += "PUB ";
    out_ += subject_;
    out_ += ' ';
    out_ += std::to_string(size);
    out_ += "\r\n";
    out_.append(reinterpret_cast<const char *>(data), size);
    out_ += "\r\n";
    return out_.size() < kFlushAt || flush();
  }

  bool flush() override {
    answer_pings();
    bool ok = write_all(conn_->fd(), out_.data(), out_.size());
    out_.clear();
    return ok;
  }

 private:
  static constexpr size_t kFlushAt = 32 * 1024;

  // The server pings idle-looking clients; a publisher answers without waiting.
  void answer_pings() {
    char buf[512];
    ssize_t r = ::recv(conn_->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0 && std::string_view(buf, static_cast<size_t>(r)).find("PING\r\n") != std::string_view::npos) {
      out_ += "PONG\r\n";
    }
  }

  std::unique_ptr<Conn> conn_;
  std::string subject_;
  std::string out_;
};

class NatsSubscriber : public Subscriber {
 public:
  explicit NatsSubscriber(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  bool run(const OnMessage &on_message) override {
    std::string_view line;
    while (conn_->next_line(line)) {
      if (line.substr(0, 4) == "MSG ") {
        // MSG <subject> <sid> [reply-to] <#bytes>
        size_t sp = line.rfind(' ');
        size_t bytes = 0;
        std::string_view count = line.substr(sp + 1);
        if (std::from_chars(count.data(), count.data() + count.size(), bytes).ec != std::errc()) return false;
        if (!conn_->need(bytes + 2)) return false;
        on_message(reinterpret_cast<const uint8_t *>(conn_->data()), bytes);
        conn_->consume(bytes + 2);
      } else if (line == "PING") {
        if (!write_all(conn_->fd(), "PONG\r\n", 6)) return false;
      } else if (line.substr(0, 4) == "-ERR") {
        fprintf(stderr, "nats subscriber: %.*s\n", static_cast<int>(line.size()), line.data());
        return false;
      }
    }
    return false;
  }

 private:
  std::unique_ptr<Conn> conn_;
};

// Subscribed and then only answering the server's PINGs.
class NatsIdle : public IdleClient {
 public:
  explicit NatsIdle(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  int fd() const override { return conn_->fd(); }
  bool serve() override {
    char buf[512];
    ssize_t r = ::recv(conn_->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (r > 0 && std::string_view(buf, static_cast<size_t>(r)).find("PING\r\n") != std::string_view::npos)
      return write_all(conn_->fd(), "PONG\r\n", 6);
    return true;
  }

 private:
  std::unique_ptr<Conn> conn_;
};

class NatsDriver : public Driver {
 public:
  explicit NatsDriver(HostPort addr) : addr_(std::move(addr)) {}
  std::string name() const override { return "nats"; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool, std::string &error) override {
    auto conn = std::make_unique<Conn>();
    if (!conn->open(addr_, error)) return nullptr;
    return std::make_unique<NatsPublisher>(std::move(conn), "bench." + topic);
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &group,
                                         std::string &error) override {
    auto conn = std::make_unique<Conn>();
    if (!conn->open(addr_, error)) return nullptr;
    std::string sub = "SUB bench." + topic + (group.empty() ? "" : " " + group) + " 1\r\n";
    if (!write_all(conn->fd(), sub.data(), sub.size()) || !conn->round_trip(error)) return nullptr;
    return std::make_unique<NatsSubscriber>(std::move(conn));
  }

  std::unique_ptr<IdleClient> idle_client(const std::string &topic, std::string &error) override {
    auto conn = std::make_unique<Conn>(4096);
    if (!conn->open(addr_, error)) return nullptr;
    std::string sub = "SUB bench." + topic + " 1\r\n";
    if (!write_all(conn->fd(), sub.data(), sub.size()) || !conn->round_trip(error)) return nullptr;
    return std::make_unique<NatsIdle>(std::move(conn));
  }

 private:
  HostPort addr_;
};

}  // namespace

std::unique_ptr<Driver> make_nats_driver(const HostPort &address) { return std::make_unique<NatsDriver>(address); }

}  // namespace bench
