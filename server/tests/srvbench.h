// Bench support: the batch size and the wrapper program a run asks for in its environment, and
// the report of a subscriber process (a count of what it received, written on a pipe at each
// end marker) and the reading of it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "srvclient.h"
#include "srvproc.h"

namespace srvtest {

// The number of messages of a batch: QS_BENCH_BATCH, else 50,000.
inline T_INT4 batch_size() {
  const char *s = std::getenv("QS_BENCH_BATCH");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 50000;
}

// Runs the process under the program of QS_BENCH_SERVER_WRAPPER (a command line such as
// "valgrind --tool=callgrind"), when set.
inline void wrap(ServerProcess &server) {
  if (const char *w = std::getenv("QS_BENCH_SERVER_WRAPPER")) {
    std::istringstream words(w);
    std::vector<std::string> wrapper;
    for (std::string word; words >> word;) wrapper.push_back(word);
    server.set_wrapper(wrapper);
  }
}

// Reads one count from a subscriber's pipe, waiting up to two minutes.
inline bool read_int(int fd, T_INT4 *value) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 120000) <= 0) return false;
  return read(fd, value, sizeof *value) == sizeof *value;
}

// The rest of a subscriber process: for every message to its own name (the end marker) writes
// on `out` how many other messages came since the last one; ends the process once nothing came
// for two minutes or the connection closed.
[[noreturn]] inline void count_until_markers(RawClient &raw, const std::string &name, int out) {
  T_INT4 count = 0;
  for (;;) {
    T_IPC_MSG m = raw.next(120.0);
    if (m == nullptr) _exit(0);
    T_STR dest = nullptr;
    TipcMsgGetDest(m, &dest);
    if (dest != nullptr && name == dest) {
      if (write(out, &count, sizeof count) != sizeof count) _exit(1);
      count = 0;
    } else {
      ++count;
    }
    TipcMsgDestroy(m);
  }
}

}  // namespace srvtest
