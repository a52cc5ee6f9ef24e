// A client of the NATS text protocol written directly on a TCP socket: CONNECT, PUB, SUB (with
// an optional queue group), MSG, PING and PONG.  The publisher packs PUB commands into a
// buffer of its own and writes it when it grows past 32 KiB or on flush; the subscriber reads
// in large blocks and parses MSG frames in place.  Over TLS (OpenSSL) the connection turns to
// TLS right after the server's INFO line, as the protocol has it, and everything after goes
// through the TLS session.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// One connection with its read buffer; lines end in CRLF.  `tls`: a client context (with the
// CA to check the server by) that the connection turns to TLS with after INFO.
class Conn {
 public:
  explicit Conn(size_t buffer = 256 * 1024, SSL_CTX *tls = nullptr) : buf_(buffer), tls_ctx_(tls) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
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
    if (tls_ctx_ != nullptr && !start_tls(addr, error)) return false;
    static constexpr char kHello[] = "CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"bench\"}\r\n";
    if (!write(kHello, sizeof kHello - 1)) return false;
    return round_trip(error);
  }

  // PING, then reads up to the PONG: everything sent before has been processed by the server.
  bool round_trip(std::string &error) {
    if (!write("PING\r\n", 6)) return false;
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

  // Writes all n bytes (false when the connection failed).
  bool write(const char *p, size_t n) {
    if (ssl_ == nullptr) return write_all(fd_, p, n);
    while (n > 0) {
      const int w = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Reads what has arrived without waiting (0 when nothing, -1 when the connection ended).
  ssize_t read_now(char *p, size_t n) {
    if (ssl_ == nullptr) {
      ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
      return r == 0 ? -1 : r;
    }
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const int r = SSL_read(ssl_, p, static_cast<int>(n));
    const int why = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    fcntl(fd_, F_SETFL, flags);
    if (r > 0) return r;
    return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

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
  bool start_tls(const HostPort &addr, std::string &error) {
    // Nothing may follow INFO in plain text: the server waits for the handshake.
    ssl_ = SSL_new(tls_ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_set1_host(ssl_, addr.host.c_str()) != 1 ||
        SSL_connect(ssl_) != 1) {
      char why[256];
      ERR_error_string_n(ERR_get_error(), why, sizeof why);
      error = std::string("TLS handshake failed: ") + why;
      return false;
    }
    return true;
  }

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
      if (ssl_ != nullptr) {
        const int r = SSL_read(ssl_, buf_.data() + end_, static_cast<int>(std::min<size_t>(buf_.size() - end_, 1 << 30)));
        if (r <= 0) return false;
        end_ += static_cast<size_t>(r);
        return true;
      }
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
  SSL_CTX *tls_ctx_ = nullptr;
  SSL *ssl_ = nullptr;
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
    bool ok = conn_->write(out_.data(), out_.size());
    out_.clear();
    return ok;
  }

 private:
  static constexpr size_t kFlushAt = 32 * 1024;

  // The server pings idle-looking clients; a publisher answers without waiting.
  void answer_pings() {
    char buf[512];
    ssize_t r = conn_->read_now(buf, sizeof buf);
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
        if (!conn_->write("PONG\r\n", 6)) return false;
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
    ssize_t r = conn_->read_now(buf, sizeof buf);
    if (r < 0) return false;
    if (r > 0 && std::string_view(buf, static_cast<size_t>(r)).find("PING\r\n") != std::string_view::npos)
      return conn_->write("PONG\r\n", 6);
    return true;
  }

 private:
  std::unique_ptr<Conn> conn_;
};

class NatsDriver : public Driver {
 public:
  // tls: the client context of a TLS driver (owned), else nullptr.
  NatsDriver(HostPort addr, SSL_CTX *tls) : addr_(std::move(addr)), tls_(tls) {}
  ~NatsDriver() override { SSL_CTX_free(tls_); }
  std::string name() const override { return "nats"; }
  bool has_groups() const override { return true; }

  std::unique_ptr<Publisher> publisher(const std::string &topic, bool, std::string &error) override {
    auto conn = std::make_unique<Conn>(256 * 1024, tls_);
    if (!conn->open(addr_, error)) return nullptr;
    return std::make_unique<NatsPublisher>(std::move(conn), "bench." + topic);
  }

  std::unique_ptr<Subscriber> subscriber(const std::string &topic, const std::string &group,
                                         std::string &error) override {
    auto conn = std::make_unique<Conn>(256 * 1024, tls_);
    if (!conn->open(addr_, error)) return nullptr;
    std::string sub = "SUB bench." + topic + (group.empty() ? "" : " " + group) + " 1\r\n";
    if (!conn->write(sub.data(), sub.size()) || !conn->round_trip(error)) return nullptr;
    return std::make_unique<NatsSubscriber>(std::move(conn));
  }

  std::unique_ptr<IdleClient> idle_client(const std::string &topic, std::string &error) override {
    auto conn = std::make_unique<Conn>(4096, tls_);
    if (!conn->open(addr_, error)) return nullptr;
    std::string sub = "SUB bench." + topic + " 1\r\n";
    if (!conn->write(sub.data(), sub.size()) || !conn->round_trip(error)) return nullptr;
    return std::make_unique<NatsIdle>(std::move(conn));
  }

 private:
  HostPort addr_;
  SSL_CTX *tls_;
};

}  // namespace

std::unique_ptr<Driver> make_nats_driver(const HostPort &address) { return std::make_unique<NatsDriver>(address, nullptr); }

std::unique_ptr<Driver> make_nats_tls_driver(const HostPort &address, const std::string &ca_file) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<NatsDriver>(address, ctx);
}

}  // namespace bench
