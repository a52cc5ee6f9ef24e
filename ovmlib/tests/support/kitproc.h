// End-to-end support of the kit's tests: a real qsserver, kit processes of the program
// qsovm_test_kit, and the test process itself as a kit process, all pointed at the server on
// 127.0.0.1 through the kit's own command file "orvendal.cm" in each private HOME.  Every kit
// process of a test program shares one socket directory, so that local peer connections find
// each other.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qsovm.h"
#include "qstest.h"
#include "srvproc.h"

namespace ovmtest {

// The socket directory of every process of this test program (the library keeps the first it
// sees for the life of the process).
inline const std::string &shared_socket_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qsovm_sock.XXXXXX";
    const char *d = mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  return dir;
}

// The lines of an orvendal.cm that point a kit process at the server's TCP port.
inline std::string kit_commands(int port, const std::vector<std::string> &extra = {}) {
  std::string text = "setopt server_names start_never:tcp:127.0.0.1:" + std::to_string(port) + "\n" +
                     "setopt server_start_delay 0\nsetopt server_start_max_tries 1\n";
  for (const auto &line : extra) text += line + "\n";
  return text;
}

// Waits until a message has reached this process's server session and waits in its queue
// (read, not processed), so that a test knows what a later call will find first.
inline bool wait_queued(double seconds = 20.0) {
  return qstest::wait_until(
      [] {
        T_INT4 n = 0;
        TipcSrvRead(0.05);
        return TipcSrvGetNumQueued(&n) && n >= 1;
      },
      seconds);
}

// One kit process: the test program in a private directory (HOME with its orvendal.cm, QSHOME)
// under a forced node name.
class KitProcess {
 public:
  KitProcess(const std::string &dir, int port, std::string node, const std::vector<std::string> &commands = {})
      : proc_(dir), node_(std::move(node)) {
    proc_.set_program(QSOVM_TEST_KIT);
    proc_.use_socket_dir(shared_socket_dir());
    std::ofstream(dir + "/home/orvendal.cm") << kit_commands(port, commands);
  }
  // Starts `qsovm_test_kit mode name resource args...` and waits for its "init" line; true when
  // the kit started (init 0).
  bool start(const std::string &mode, const std::string &name, const std::string &resource,
             std::vector<std::string> args = {}) {
    args.insert(args.begin(), {mode, name, resource});
    if (!proc_.start(args, {"QS_FORCE_NODE_NAME=" + node_}, true)) return false;
    if (!proc_.wait_for_output("init ")) return false;
    return proc_.wait_for_output("\n") && proc_.output().find("init 0 ") != std::string::npos;
  }
  // The kit name the process reported ("init 0 <name>").
  std::string name() {
    const std::string &out = proc_.output();
    size_t at = out.find("init 0 ");
    if (at == std::string::npos) return "";
    size_t end = out.find('\n', at);
    return out.substr(at + 7, end - at - 7);
  }
  srvtest::ServerProcess &proc() { return proc_; }
  bool wait_for(const std::string &text, double seconds = 20.0) { return proc_.wait_for_output(text, seconds); }
  const std::string &output() { return proc_.output(); }

 private:
  srvtest::ServerProcess proc_;
  std::string node_;
};

// A test with a real server, the test process as kit client (its HOME's orvendal.cm names the
// server) and kit processes made on demand.
class KitTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    setenv("QSSOCKETDIR", shared_socket_dir().c_str(), 1);
    std::filesystem::create_directories(path("qshome/standard"));
    setenv("QSHOME", path("qshome").c_str(), 1);
    server_ = std::make_unique<srvtest::ServerProcess>(path("server"));
    ASSERT_TRUE(server_->serve()) << server_->output();
    write_own_commands({});
  }
  void TearDown() override {
    kits_.clear();
    server_.reset();
    qstest::QsTest::TearDown();
  }
  // This process's orvendal.cm in HOME, with extra lines.
  void write_own_commands(const std::vector<std::string> &extra) {
    std::ofstream(path("orvendal.cm")) << kit_commands(server_->tcp_port(), extra);
  }
  KitProcess &kit(const std::string &label, const std::string &node, const std::vector<std::string> &commands = {}) {
    kits_.push_back(std::make_unique<KitProcess>(path("kit_" + label), server_->tcp_port(), node, commands));
    return *kits_.back();
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
  std::vector<std::unique_ptr<KitProcess>> kits_;
};

}  // namespace ovmtest
