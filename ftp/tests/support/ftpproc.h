// End-to-end support of the file-transfer tests: the real qsserver (through ovmtest::KitTest,
// which also makes the test process a kit client), real qsftpd receivers, each in a private
// directory whose HOME holds the kit's "orvendal.cm" (the server on 127.0.0.1 and the
// receiver's settings) under a forced node name, and runs of the real qsftp.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kitproc.h"

namespace ftptest {

// A qsftpd on a node.  Its HOME is <dir>/home and its root the directory "in" there (made), so
// that "%HOME%/in/" names each receiver's own root.
class Receiver {
 public:
  // The root and `commands` go into the kit's command file, or with `own_file` into the
  // receiver's own command file, named on its command line (the kit's file then only names the
  // server).
  Receiver(const std::string &dir, int port, std::string node, const std::vector<std::string> &commands,
           bool own_file = false)
      : proc_(dir), node_(std::move(node)), root_(dir + "/home/in") {
    std::filesystem::create_directories(root_);
    proc_.set_program(QSFTPD_PROGRAM);
    proc_.use_socket_dir(ovmtest::shared_socket_dir());
    std::vector<std::string> all{"setopt ovm_ftp_roots " + root_};
    all.insert(all.end(), commands.begin(), commands.end());
    if (own_file) {
      own_file_ = dir + "/qsftpd.cm";
      std::ofstream own(own_file_);
      for (const std::string &line : all) own << line << "\n";
      all.clear();
    }
    std::ofstream(dir + "/home/orvendal.cm") << ovmtest::kit_commands(port, all);
  }
  // Starts it and waits for its ready line.
  bool start(const std::vector<std::string> &env = {}) {
    std::vector<std::string> all{"QS_FORCE_NODE_NAME=" + node_};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> args;
    if (!own_file_.empty()) args.push_back(own_file_);
    return proc_.start(args, all, true) && proc_.wait_for_output("qsftpd ready ");
  }
  const std::string &root() const { return root_; }
  const std::string &node() const { return node_; }
  std::string home() const { return proc_.dir() + "/home"; }
  std::string subject() const { return "/ov_qsftp://" + node_ + "/ftprecv"; }
  srvtest::ServerProcess &proc() { return proc_; }

 private:
  srvtest::ServerProcess proc_;
  std::string node_;
  std::string root_;
  std::string own_file_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that differ from one position to the next, so that a lost or moved chunk shows.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  return bytes;
}

// The files of a directory (names), for checks that nothing else was left there.
inline std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FtpTest : public ovmtest::KitTest {
 protected:
  void TearDown() override {
    receivers_.clear();
    ovmtest::KitTest::TearDown();
  }
  // A receiver of the fixture's server, or of the server on `port`.
  Receiver &receiver(const std::string &node, const std::vector<std::string> &commands = {},
                     const std::vector<std::string> &env = {}, int port = 0, bool own_file = false) {
    receivers_.push_back(std::make_unique<Receiver>(path("recv_" + node), port != 0 ? port : server_->tcp_port(),
                                                    node, commands, own_file));
    Receiver &r = *receivers_.back();
    EXPECT_TRUE(r.start(env)) << r.proc().output();
    return r;
  }
  // Runs qsftp with the arguments (a client of the fixture's server, or of the server on
  // `port`) and returns its exit status; its output in *out.
  int qsftp(const std::vector<std::string> &args, std::string *out, const std::vector<std::string> &extra = {},
            int port = 0) {
    srvtest::ServerProcess run(path("qsftp_" + std::to_string(++runs_)));
    run.set_program(QSFTP_PROGRAM);
    run.use_socket_dir(ovmtest::shared_socket_dir());
    std::ofstream(run.dir() + "/home/orvendal.cm")
        << ovmtest::kit_commands(port != 0 ? port : server_->tcp_port(), extra);
    if (!run.start(args, {"QS_FORCE_NODE_NAME=sender"}, true)) return -1;
    int status = run.wait_exit(120.0);
    *out = run.output();
    return status;
  }
  std::vector<std::unique_ptr<Receiver>> receivers_;
  int runs_ = 0;
};

}  // namespace ftptest
