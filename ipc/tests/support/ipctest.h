// Test support for the connection layer: a fixture that gives each test its socket directory
// back, and small helpers for options and TCP ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "qsipc.h"
#include "qstest.h"

namespace qstest {

// Sets a numeric option, creating it when the option table does not hold it.
inline bool set_num_option(const char *name, double value) {
  T_OPTION o = test_option(name, T_OPT_TYPE_NUMERIC);
  return o != nullptr && TutOptionSetNum(o, value);
}

// The descriptor of a socket link.
inline int link_fd(T_IPC_LINK link) {
  T_INT4 fd = -1;
  return TipcLinkGetMultiplexSource(link, &fd) ? fd : -1;
}

// The port a TCP link is bound to (a listener made on port 0 gets one from the system).
inline int tcp_port(T_IPC_LINK link) {
  struct sockaddr_in sa {};
  socklen_t len = sizeof sa;
  if (getsockname(link_fd(link), reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

class IpcTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    // The socket directory is fixed by the first call in the process; give it back to each test.
    std::error_code ec;
    std::filesystem::create_directories(TutGetSocketDir(), ec);
  }
  std::string socket_path(const char *name) const { return std::string(TutGetSocketDir()) + "/" + name; }
};

}  // namespace qstest
