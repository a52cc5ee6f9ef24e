// Runs a piece of a test in a forked child, for state a process can set only once (read-only
// options, registries built from the environment) and for paths that end the process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "qsspawn.h"
#include "qsutil.h"

namespace qstest {

// The next line that arrives on a child's output (without its newline), or "" when none came
// in time; `buffered` keeps what was read beyond the line.
inline std::string read_line_from(int fd, std::string &buffered, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    size_t nl = buffered.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd < 0) return "";
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    buffered.append(buf, static_cast<size_t>(n));
  }
}

// Kills a child by its pid, reaps it and closes the pipe of its output.
inline void stop_child(pid_t &pid, int &out) {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  if (out >= 0) close(out);
  out = -1;
}

struct ChildRun {
  bool exited;       // ended through exit (else through a signal)
  int code;          // exit status, or the signal number
  std::string out;   // everything the child wrote to standard output and standard error
};

// Runs body in a child whose standard input reads stdin_text and whose standard output and
// standard error (where the default output function writes) come back in out.  The child exits
// with body's result unless body ends it otherwise.
inline ChildRun run_in_child(const std::function<int()> &body, const std::string &stdin_text = "") {
  std::fflush(stdout);
  std::fflush(stderr);
  char input_name[] = "/tmp/qschild.XXXXXX";
  int input = mkstemp(input_name);
  if (input < 0 || write(input, stdin_text.data(), stdin_text.size()) != static_cast<ssize_t>(stdin_text.size()))
    return {false, -1, "cannot write the child's input"};
  lseek(input, 0, SEEK_SET);
  unlink(input_name);
  int fds[2];
  if (pipe(fds) != 0) return {false, -1, "pipe failed"};
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    end_with_parent(parent);
    close(fds[0]);
    dup2(input, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(input);
    close(fds[1]);
    std::clearerr(stdin);
    TutSetOutputFunc(vprintf);
    int rc = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  close(input);
  close(fds[1]);
  ChildRun run{false, -1, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    run.exited = WIFEXITED(status);
    run.code = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  }
  return run;
}

// The body of a death test that passes when the expectations inside it hold: with the death-test
// style "threadsafe" the child is a fresh start of the test program, in which no registry exists
// yet.
inline void expectations_in_child(const std::function<void()> &body) {
  body();
  const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const auto &part = result->GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.summary());
  }
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace qstest

// Runs the statements in a fresh process and expects their expectations to hold.
#define QS_IN_FRESH_PROCESS(...)                                                                   \
  do {                                                                                             \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                \
    EXPECT_EXIT(::qstest::expectations_in_child([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), ""); \
  } while (0)
