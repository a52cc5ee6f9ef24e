// Interrupt counting with the SIGINT handler, file calls shielded from interrupts, shell
// commands (plain and with a time limit) and the audio player.
#include <fcntl.h>
#include <linux/soundcard.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"

extern char **environ;

namespace {

// utInterruptCount and utInterruptMax: written by the handler, read by program loops.
volatile sig_atomic_t g_interrupt_count = 0;
volatile sig_atomic_t g_interrupt_max = 5;

// Sets the action of SIGINT; a failure is reported with the caller's warning.  sigaction keeps
// a handler installed after it runs and does not restart interrupted calls, so waits see EINTR
// and can look at the count.
bool set_sigint(void (*handler)(int), const char *warning) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0) {
    TutErrNumSetC(0);
    TutPerror("signal");
    TutWarning("%s", warning);
    return false;
  }
  return true;
}

// Installs the counting handler (utInterruptEnable).
bool interrupt_enable() {
  return set_sigint(TutSigintHandler, "utInterruptEnable: could not install SIGINT handler.\n");
}

// Sets SIGINT to be ignored (utInterruptDisable).
bool interrupt_disable() {
  return set_sigint(SIG_IGN, "utInterruptDisable: could not disable SIGINT handler.\n");
}

// One system call with SIGINT ignored; `failed` tells a failing result.
template <typename Call, typename Failed>
auto shielded(Call call, Failed failed) {
  [[maybe_unused]] bool ok = interrupt_disable();
  QS_ASSERT(ok, "status");
  auto result = call();
  bool bad = failed(result);
  T_ERR_STATE state{};
  if (bad) {
    TutErrNumSetC(0);
    TutErrNumSave(&state);
  }
  ok = interrupt_enable();
  QS_ASSERT(ok, "status");
  if (bad) TutErrNumRestore(&state);
  return result;
}

// ---- children of TutSystemTimeout ----

// Commands left running after a timeout without kill; reaped by later calls.
std::vector<pid_t> &unreaped() {
  static std::vector<pid_t> pids;
  return pids;
}

void reap_finished() {
  qs::ProcessLock lock;
  auto &pids = unreaped();
  pids.erase(std::remove_if(pids.begin(), pids.end(),
                            [](pid_t pid) {
                              int st;
                              pid_t r = waitpid(pid, &st, WNOHANG);
                              return r == pid || (r < 0 && errno == ECHILD);
                            }),
             pids.end());
}

void leave_unreaped(pid_t pid) {
  qs::ProcessLock lock;
  unreaped().push_back(pid);
}

enum class Wait { kEnded, kRunning, kFailed };

// A descriptor that becomes readable when the child ends, or -1 where the system has none.
int child_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// Waits until the child ends or the deadline passes.
Wait wait_child(pid_t pid, const qs::Deadline &deadline, int *status) {
  int pidfd = child_descriptor(pid);
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) close(pidfd);
      return Wait::kFailed;
    }
    double left = deadline.remaining();
    if (left < 0.0) {
      if (pidfd >= 0) close(pidfd);
      return Wait::kRunning;
    }
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min(left, 1.0) * 1000.0) + 1);
    } else {
      // No process descriptors on this system: look again shortly.
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return Wait::kEnded;
}

// Stops a command that ran out of time and reaps it: SIGTERM, and SIGKILL when it is still
// there after a grace period.
void stop_child(pid_t pid, int *status) {
  if (kill(pid, SIGTERM) != 0) {
    TutErrNumSetC(0);
    TutPerror("kill");
    TutWarning("TutSystemTimeout: could not stop process.\n");
  }
  if (wait_child(pid, qs::Deadline(2.0), status) == Wait::kRunning) {
    kill(pid, SIGKILL);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
  }
}

void close_pipe_end(int fd, const char *warning) {
  if (close(fd) != 0) {
    qs::ErrStateGuard keep;
    TutErrNumSetC(0);
    TutPerror("close");
    TutWarning("%s", warning);
  }
}

// Reads one chunk of the command's output and passes it to the output function.
enum class Read { kData, kEof, kNothing, kError };
Read relay_once(int fd) {
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    TutOut("%s", buf);
    return Read::kData;
  }
  if (n == 0) return Read::kEof;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Read::kNothing;
  return Read::kError;
}

// After the command ended: the output still in the pipe, as far as it is there now (a daemon
// that the command started may hold the pipe open and keep writing).
void drain(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  for (int i = 0; i < 256 && relay_once(fd) == Read::kData; ++i) {
  }
}

// Moves a descriptor above the standard three, so that the child's dup2 onto 1 is a real copy.
int above_std(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// ---- audio ----

int device_open(const char *device) { return open(device, O_WRONLY | O_CLOEXEC); }

int device_set_play_gain(int fd, unsigned gain) {
  // The play volume of the PCM channel, left and right, in percent.
  int percent = static_cast<int>(gain * 100u / 255u);
  int arg = percent | (percent << 8);
  return ioctl(fd, SOUND_MIXER_WRITE_PCM, &arg) == 0 ? 0 : -1;
}

constexpr qs::AudioOutput kDevice = {device_open, device_set_play_gain};
const qs::AudioOutput *g_audio = &kDevice;

}  // namespace

namespace qs {

void set_audio_output(const AudioOutput *output) {
  ProcessLock lock;
  g_audio = output != nullptr ? output : &kDevice;
}

unsigned audio_play_gain(T_REAL8 volume) {
  if (!(volume > 0.0)) return 0;
  if (volume >= 1.0) return 255;
  return static_cast<unsigned>(volume * 255.0);
}

T_BOOL run_timeout(const char *file, char *const argv[], T_REAL8 timeout, T_BOOL kill_at_timeout, int *status) {
  if (file == nullptr || argv == nullptr || argv[0] == nullptr) return qs::fail(3, T_FALSE);
  if (!(timeout >= 0.0)) return qs::fail(4, T_FALSE);
  if (status == nullptr) return qs::fail(3, T_FALSE);
  reap_finished();
  TutFlushFile(stdout);
  TutFlushFile(stderr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  fds[0] = above_std(fds[0]);
  fds[1] = above_std(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    TutErrNumSetC(0);
    qs::ErrStateGuard keep;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return T_FALSE;
  }

  // The command gets the pipe as its standard output, SIGPIPE back at its default (sockets
  // here ignore it) and no blocked signals; standard error stays ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, file, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_pipe_end(fds[1], "TutSystemTimeout: close on pipe 1 failed.\n");
  if (rc != 0) {
    close_pipe_end(fds[0], "TutSystemTimeout: close on pipe 0 failed.\n");
    TutErrNumSetC(rc);
    TutPerror("posix_spawn");
    TutWarning("TutSystemTimeout: execl failed.\n");
    return T_FALSE;
  }

  const int rd = fds[0];
  qs::Deadline deadline(timeout);
  bool eof = false;
  while (!eof) {
    double wait = std::min(std::max(deadline.remaining(), 0.0), 0.5);
    bool readable;
    {
      qs::ErrStateGuard keep;  // a wait that runs out is not an error of this call
      readable = TutSocketCheck(rd, T_IO_CHECK_READ, wait) == T_TRUE;
    }
    if (readable) {
      Read r = relay_once(rd);
      if (r == Read::kError) {
        TutErrNumSetC(0);
        qs::ErrStateGuard keep;
        close_pipe_end(rd, "TutSystemTimeout: close on pipe_fd failed.\n");
        if (kill_at_timeout == T_TRUE) {
          stop_child(pid, status);
        } else {
          leave_unreaped(pid);
        }
        return T_FALSE;
      }
      eof = r == Read::kEof;
    }
    if (!eof) {
      pid_t w = waitpid(pid, status, WNOHANG);
      if (w == pid) {
        drain(rd);
        close_pipe_end(rd, "TutSystemTimeout: close on pipe_fd failed.\n");
        return T_TRUE;
      }
      if (w < 0 && errno != EINTR) {
        TutErrNumSetC(0);
        TutPerror("waitpid");
        TutWarning("TutSystemTimeout: waitpid failed.\n");
        *status = -1;
        close_pipe_end(rd, "TutSystemTimeout: close on pipe_fd failed.\n");
        return T_FALSE;
      }
      if (deadline.passed()) break;
    }
  }
  close_pipe_end(rd, "TutSystemTimeout: close on pipe_fd failed.\n");
  if (eof) {
    // The command closed its output; it still has the rest of the time to end.
    switch (wait_child(pid, deadline, status)) {
      case Wait::kEnded:
        return T_TRUE;
      case Wait::kFailed:
        TutErrNumSetC(0);
        TutPerror("waitpid");
        TutWarning("TutSystemTimeout: waitpid failed.\n");
        *status = -1;
        return T_FALSE;
      case Wait::kRunning:
        break;
    }
  }
  if (kill_at_timeout == T_TRUE) {
    stop_child(pid, status);
  } else {
    leave_unreaped(pid);
  }
  return qs::fail(9, T_FALSE);
}

}  // namespace qs

extern "C" {

// ---- interrupts ------------------------------------------------------------------------------

void TutInterruptInit(void) {
  const char *env = std::getenv("QS_INTERRUPT_MAX");
  if (env != nullptr) {
    g_interrupt_max = std::atoi(env);
    TutOut("utInterruptMax = %ld\n", static_cast<long>(g_interrupt_max));
  }
  [[maybe_unused]] bool status = interrupt_enable();
  QS_ASSERT(status, "status");
}

void TutSigintHandler(int signal_number) {
  (void)signal_number;
  sig_atomic_t count = g_interrupt_count + 1;
  g_interrupt_count = count;
  if (count > g_interrupt_max) abort();
}

T_INT4 TutInterruptGet(void) { return g_interrupt_count; }

void TutInterruptReset(void) { g_interrupt_count = 0; }

T_INT4 TutInterruptSet(T_INT4 count) {
  g_interrupt_count = count;
  return count;
}

T_INT4 TutInterruptIncr(void) {
  sig_atomic_t count = g_interrupt_count + 1;
  g_interrupt_count = count;
  return count;
}

// ---- shielded file calls -----------------------------------------------------------------------

int TutReadAtomic(int fd, void *buffer, T_INT4 size) {
  if (size < 0) return qs::fail(4, -1);
  return shielded([&] { return static_cast<int>(read(fd, buffer, static_cast<size_t>(size))); },
                  [](int r) { return r < 0; });
}

int TutWriteAtomic(int fd, const void *data, T_INT4 size) {
  if (size < 0) return qs::fail(4, -1);
  return shielded([&] { return static_cast<int>(write(fd, data, static_cast<size_t>(size))); },
                  [](int r) { return r < 0; });
}

int TutFsyncAtomic(int fd) {
  return shielded([&] { return fsync(fd); }, [](int r) { return r != 0; });
}

int TutUnlinkAtomic(const char *path) {
  if (path == nullptr) return qs::fail(3, -1);
  return shielded([&] { return unlink(path); }, [](int r) { return r != 0; });
}

// ---- shell commands ------------------------------------------------------------------------------

int TutSystem(const char *command) {
  QS_ASSERT(command != nullptr, "command != NULL");
  if (command == nullptr) return qs::fail(3, -1);
  TutFlushFile(stdout);
  TutFlushFile(stderr);
  return std::system(command);
}

T_BOOL TutSystemTimeout(const char *command, T_REAL8 timeout, T_BOOL kill_at_timeout, int *status) {
  if (command == nullptr) return qs::fail(3, T_FALSE);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
  return qs::run_timeout("/bin/sh", argv, timeout, kill_at_timeout, status);
}

// ---- audio ---------------------------------------------------------------------------------------

void TutPlayAudioFile(const char *path, T_REAL8 volume) {
  if (path == nullptr) {
    TutWarning("NULL file name in TutPlayAudioFile\n");
    return;
  }
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    TutWarning("TutPlayAudioFile: could not open file <%s>\n", path);
    return;
  }
  const qs::AudioOutput *audio;
  {
    qs::ProcessLock lock;
    audio = g_audio;
  }
  int out = audio->open("/dev/audio");
  if (out < 0) {
    TutWarning("TutPlayAudioFile: could not open audio device /dev/audio\n");
    close(in);
    return;
  }
  if (audio->set_play_gain(out, qs::audio_play_gain(volume)) != 0) {
    TutErrNumSetC(0);
    TutPerror("SETINFO");
  }
  std::vector<char> block(8192);
  for (;;) {
    ssize_t n = read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (write(out, block.data(), static_cast<size_t>(n)) != n) {
      TutErrNumSetC(0);
      TutPerror("/dev/audio");
    }
  }
  close(out);
  close(in);
}

}  // extern "C"
