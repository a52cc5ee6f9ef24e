// Test support of the server's unit tests: a fixture with the server's tables in place.
#pragma once

#include "internal.h"
#include "qstest.h"

namespace srvtest {

class SrvTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    srvInitGlobals();
    srvInitCreateNewOptions();
    set_verbose(false);
  }
  static void set_verbose(bool on) { ASSERT_TRUE(TutOptionSetBool(TsrvVerboseOpt, on ? T_TRUE : T_FALSE)); }
};

// A client record that only carries a name, for tests of the tables that hold clients.
struct NamedClient {
  explicit NamedClient(const char *name) {
    record = T_SRV_CLIENT_STRUCT{};
    record.name = const_cast<T_STR>(name);
  }
  T_SRV_CLIENT get() { return &record; }
  T_SRV_CLIENT_STRUCT record;
};

// Collects the lines of a print function of the server.
class PrintCapture {
 public:
  PrintCapture() { current() = this; }
  ~PrintCapture() { current() = nullptr; }
  static void out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (current() != nullptr) current()->text_ += buf;
  }
  const std::string &text() const { return text_; }

 private:
  static PrintCapture *&current() {
    static PrintCapture *cur = nullptr;
    return cur;
  }
  std::string text_;
};

}  // namespace srvtest
