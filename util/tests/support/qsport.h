// Ports for tests on loopback.  A port is taken below the kernel's ephemeral range, so that no
// outgoing connection of any process gets it as its local port, and it is reserved for the
// rest of this process's life by a lock on a file of its own in a per-user directory, so that
// the suite's processes running in parallel never hand out the same one between the pick and
// the bind of the program that is to listen on it.  A bind checks that nothing else holds it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace qstest {

namespace port_detail {

inline constexpr int kLow = 20000;
inline constexpr int kHigh = 32000;  // below the default ephemeral range (32768 and up)

inline bool bindable(int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The directory of the lock files: made 0700 for this user; "" when it is not a directory of
// this user without group or other bits (then ports are only checked by the bind).
inline std::string lock_dir() {
  const std::string dir = "/tmp/qstest-ports-" + std::to_string(geteuid());
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return "";
  return dir;
}

}  // namespace port_detail

// A port on loopback free for TCP and UDP alike, reserved for this process; -1 when none is
// left.
inline int reserved_port() {
  using namespace port_detail;
  static std::mutex mutex;
  static int next = -1;
  std::lock_guard<std::mutex> hold(mutex);
  static const std::string dir = lock_dir();
  if (next < 0) next = kLow + static_cast<int>((static_cast<unsigned>(getpid()) * 613u) % (kHigh - kLow));
  for (int tries = 0; tries < kHigh - kLow; ++tries) {
    const int port = next;
    next = next + 1 >= kHigh ? kLow : next + 1;
    int lock = -1;
    if (!dir.empty()) {
      lock = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock < 0) continue;
      if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        continue;
      }
    }
    // Both kinds must be free: a test may open a discovery socket on a port it got for TCP.
    if (!bindable(port, SOCK_STREAM) || !bindable(port, SOCK_DGRAM)) {
      if (lock >= 0) close(lock);
      continue;
    }
    return port;  // the lock stays held (its descriptor open) until the process ends
  }
  return -1;
}

}  // namespace qstest
