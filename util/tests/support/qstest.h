// Test support shared by every test program: a fixture that isolates the process environment,
// and a capture of the replaceable output function so tests can pin exact texts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qsutil.h"

namespace qstest {

// Removes every environment variable that changes library behaviour.
// The whole contents of a file ("" when it cannot be read).
inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How often `what` stands in `text` (overlapping places count).
inline size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline void clear_qs_env() {
  std::vector<std::string> names;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    std::string name = kv.substr(0, kv.find('='));
    if (name.rfind("QS", 0) == 0 || name == "CHAR_FORMAT_DEFAULT" || name == "CHAR_FORMAT_DEFAULT_TEST" ||
        name == "TRANSLATE_NODE_NAME") {
      names.push_back(name);
    }
  }
  for (const auto &n : names) unsetenv(n.c_str());
}

// Waits up to `seconds` for pred to hold, yielding in between (or pausing `pause` between looks
// when the condition is costly to check, such as reading files); true when it held.  Tests wait
// on conditions like this, never by sleeping.
inline bool wait_until(const std::function<bool()> &pred, double seconds = 20.0,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

// For death tests, whose matcher reads standard error: sends standard output there too.
inline void stdout_to_stderr() {
  fflush(stdout);
  dup2(2, 1);
}

// The option of that name, created with the type when the option table does not hold it, so a
// test can set a built-in option whether or not the table has been built.
inline T_OPTION test_option(const char *name, T_INT4 type) {
  T_OPTION option = TutOptionLookup(name);
  return option != nullptr ? option : TutOptionCreate(name, type);
}

// Each test runs in a fresh temporary directory that is also HOME and QSSOCKETDIR's parent.
class QsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qstest.XXXXXX";
    char *d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    old_cwd_ = std::filesystem::current_path().string();
    clear_qs_env();
    setenv("HOME", dir_.c_str(), 1);
    std::string sock = dir_ + "/sockets";
    setenv("QSSOCKETDIR", sock.c_str(), 1);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
      ADD_FAILURE() << "cannot return to " << old_cwd_;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A path inside the test's directory.
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_cwd_;
};

// Captures every text that reaches the output function while it lives.  Each call of the
// output function is one entry of calls(); text() joins them.
class OutputCapture {
 public:
  OutputCapture() {
    previous_ = TutGetOutputFunc();
    current() = this;
    TutSetOutputFunc(&OutputCapture::capture);
  }
  ~OutputCapture() {
    TutSetOutputFunc(previous_);
    current() = nullptr;
  }
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  std::string text() const {
    std::string all;
    for (const auto &c : calls_) all += c;
    return all;
  }
  const std::vector<std::string> &calls() const { return calls_; }
  void clear() { calls_.clear(); }

 private:
  static OutputCapture *&current() {
    static OutputCapture *cur = nullptr;
    return cur;
  }
  static int capture(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(s.data(), s.size() + 1, format, args);
    if (current() != nullptr) current()->calls_.push_back(s);
    return n;
  }
  T_OUT_VA_FUNC previous_;
  std::vector<std::string> calls_;
};

}  // namespace qstest
