// Test support: a UDP socket on loopback that sends discovery requests (any bytes) to a
// server's or broker's discovery port and reads the replies, with deadlines.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace srvtest {

// A UDP socket on loopback that sends requests to the server's discovery port.
class DiscoveryPeer {
 public:
  explicit DiscoveryPeer(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  }
  ~DiscoveryPeer() { close(fd_); }
  bool send(const std::string &bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next reply within the time (without its NUL), or nothing.
  bool reply(std::string *text, int ms = 20000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return false;
    text->assign(buf, static_cast<size_t>(n));
    return true;
  }
  // Whether a reply is waiting already.
  bool reply_waiting() const {
    char c;
    return recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  int port_;
  int fd_ = -1;
};

}  // namespace srvtest
