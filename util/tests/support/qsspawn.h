// Processes that a test starts go with the test: a server, broker or client left running by a
// test that crashed or was killed would hold its ports and directories and disturb the tests
// that come after it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <mutex>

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

// A process that is not the test's own child (a daemon, which leaves the child that started it
// and so escapes end_with_parent) is tied to the test by a guard: a small process forked once
// that holds the read end of a pipe whose write end only the test holds.  When the test ends,
// however it ends (a crash, a kill), the pipe's end wakes the guard, which kills every process
// it was told of and not told to forget.  The guard leaves the test's process group (a kill of
// the group reaches it only through the pipe) and keeps none of the test's other descriptors.
class TestGuard {
 public:
  // The guard of this process: a child forked by the test (a test of the harness itself) that
  // starts daemons gets a guard of its own, tied to its own end.
  static TestGuard &get() {
    static TestGuard *guard = nullptr;
    static pid_t owner = 0;
    if (guard == nullptr || owner != getpid()) {
      if (guard != nullptr && guard->write_fd_ >= 0) close(guard->write_fd_);
      guard = new TestGuard;
      owner = getpid();
    }
    return *guard;
  }
  // The process is killed when the test ends, unless forgotten first.
  void watch(pid_t pid) { tell(pid); }
  // The process ended (the test collected it): its number may be taken by another process.
  void forget(pid_t pid) { tell(-pid); }

 private:
  TestGuard() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t guard = fork();
    if (guard < 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (guard == 0) run(fds[0]);
    close(fds[0]);
    write_fd_ = fds[1];
  }
  // The guard, in the forked child: only async-signal-safe calls.
  [[noreturn]] static void run(int in) {
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
      if (null >= 0 && fd != in) dup2(null, fd);
    int keep = in;
    if (in <= 2) {
      keep = fcntl(in, F_DUPFD, 3);
      if (keep < 0) _exit(1);
    }
    // Every other descriptor of the test closes here: the guard holds no pipe of ctest's, no
    // socket of a server.
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != keep) close(fd);
    constexpr int kMax = 1024;
    pid_t watched[kMax];
    int count = 0;
    pid_t word = 0;
    for (;;) {
      ssize_t n = read(keep, &word, sizeof word);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
      if (n != static_cast<ssize_t>(sizeof word)) continue;
      if (word > 0 && count < kMax) {
        watched[count++] = word;
      } else if (word < 0) {
        for (int i = 0; i < count; ++i)
          if (watched[i] == -word) watched[i] = watched[--count];
      }
    }
    for (int i = 0; i < count; ++i) kill(watched[i], SIGKILL);
    _exit(0);
  }
  void tell(pid_t word) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (write_fd_ >= 0 && word != 0) {
      [[maybe_unused]] ssize_t n = write(write_fd_, &word, sizeof word);
    }
  }
  std::mutex mutex_;
  int write_fd_ = -1;
};

// A process the test did not fork itself (a daemon) ends with the test, however it ends.
inline void end_with_test(pid_t pid) { TestGuard::get().watch(pid); }
// It has ended and was collected.
inline void ended(pid_t pid) { TestGuard::get().forget(pid); }

}  // namespace qstest
