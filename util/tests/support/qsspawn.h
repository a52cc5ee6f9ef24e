// Processes that a test starts go with the test: a server, broker or client left running by a
// test that crashed or was killed would hold its ports and directories and disturb the tests
// that come after it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qstest {

// Called in a child right after the fork (before any exec; only async-signal-safe calls):
// the child is killed when the process that forked it ends, however it ends.  `parent` is
// getpid() of the parent, taken before the fork: a parent that died before the request was in
// place has left the child with another parent, and the child ends at once.  The request holds
// across exec (of programs that are not set-user-id), so the program that the child becomes
// ends with the test; it is tied to the thread that forked, which must live as long as the
// child is wanted.
inline void end_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

}  // namespace qstest
