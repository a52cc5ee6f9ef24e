// End-to-end support for the broker: the real qsbroker program in the private setting of
// ServerProcess (its own QSHOME, HOME and socket directory), with qsbroker.cm under
// <QSHOME>/standard naming its links (a local link of a name of its own and a free loopback TCP
// port, broker_names naming only that port), its password file and verbose, so that every kind
// of start (-no_daemon, a daemon start, the library's auto-start) reads the same settings.
#pragma once

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "loginclient.h"
#include "peer.h"
#include "qsipc.h"
#include "srvproc.h"

namespace brktest {

inline constexpr char kStarted[] = "QSbroker started successfully.\n";

class BrokerProcess {
 public:
  // dir: a private directory of the test.  The local link is made in socket_dir (the test
  // process's own, so its clients find it by name).
  BrokerProcess(const std::string &dir, const std::string &socket_dir) : proc_(dir) {
    proc_.set_program(QSBROKER_PROGRAM, "brk");
    proc_.use_socket_dir(socket_dir);
    static int count = 0;
    local_ = "QSBROKER_" + std::to_string(getpid()) + "_" + std::to_string(++count);
    port_ = srvtest::free_port();
    std::ofstream(proc_.command_file()).close();
  }

  srvtest::ServerProcess &proc() { return proc_; }
  std::string standard_dir() const { return proc_.dir() + "/qshome/standard"; }
  std::string local_link() const { return "local:_node:" + local_; }
  std::string tcp_link() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  int tcp_port() const { return port_; }

  // The password file <QSHOME>/standard/<name>.txt: the lines as they stand, with the mode.
  std::string write_passwords(const std::vector<std::string> &lines, mode_t mode = 0600,
                              const std::string &name = "passwords") {
    const std::string path = standard_dir() + "/" + name + ".txt";
    std::filesystem::remove(path);
    {
      std::ofstream out(path);
      for (const auto &l : lines) out << l << "\n";
    }
    chmod(path.c_str(), mode);
    return path;
  }

  // qsbroker.cm: the links, broker_password_file (unless `password_file` is empty), verbose,
  // then the extra commands.
  void write_config(const std::vector<std::string> &extra = {}, const std::string &password_file = "passwords") {
    std::ofstream out(standard_dir() + "/qsbroker.cm");
    out << "setopt broker_conn_names " << local_link() << ", " << tcp_link() << "\n";
    // No other broker, and no discovery (the default broadcasts): only its own link, which the
    // search for other brokers passes over.
    out << "setopt broker_names connect_one:" << tcp_link() << "\n";
    if (!password_file.empty()) out << "setopt broker_password_file " << password_file << "\n";
    out << "setopt verbose true\n";
    for (const auto &c : extra) out << c << "\n";
  }

  // Starts the broker in the foreground with the settings and waits until it serves.
  bool serve(const std::vector<std::string> &extra = {}, std::vector<std::string> args = {},
             const std::vector<std::string> &env = {}) {
    write_config(extra);
    return proc_.start(std::move(args), env) && proc_.wait_for_output(kStarted);
  }

 private:
  srvtest::ServerProcess proc_;
  std::string local_;
  int port_ = -1;
};

// Points this process's broker session at one link name (never starting a broker, one try)
// under the unique subject, with QSHOME for the login's files.
inline void broker_client_options(const std::string &link, const char *unique_subject, const std::string &qshome) {
  std::filesystem::create_directories(qshome);
  setenv("QSHOME", qshome.c_str(), 1);
  TutCommandParseStr(("setopt broker_names start_never:" + link).c_str());
  TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0);
  TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0);
  TutOptionSetNum(TutOptionLookup("server_read_timeout"), 20.0);
  TutOptionSetStr(TutOptionLookup("unique_subject"), unique_subject);
}

// A crypt(3) hash of the password with a new salt of the method ("$y$" yescrypt, "$6$" SHA-512).
inline std::string make_hash(const char *prefix, const std::string &passwd) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data{};
  const char *h = crypt_r(passwd.c_str(), setting, &data);
  return h != nullptr && h[0] != '*' ? std::string(h) : std::string();
}

using qstest::ask;
using qstest::start_login_client;

}  // namespace brktest
