// End-to-end support for the monitor: the built qsmon run in a private directory of its own
// (QSHOME with empty standard command files, HOME, the socket directory; see srvproc.h), its
// standard input from the test, its output collected, its end waited on with a deadline.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qsipc.h"
#include "srvproc.h"

namespace montest {

inline constexpr char kUsage[] =
    "Usage: qsmon [ -command <file_name> ] [ -dev ]\n"
    "                 [ -help ] [ -nofork ] [ -runtime ]\n"
    "                 [ -xrm <resourcestring> ]\n";

inline void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// One run of the monitor.  The command files the library looks for (the standard qsmon.cm and
// the own qsmon.cm) exist and are empty, so that a run prints only what it is given to do;
// the help files of the commands are in the home's help tree.
class Monitor {
 public:
  explicit Monitor(const std::string &dir) : proc_(std::make_unique<srvtest::ServerProcess>(dir)) {
    proc_->set_program(QSMON_PROGRAM);
    proc_->use_input();
    std::filesystem::create_directories(dir + "/qshome/help/commands");
    std::filesystem::copy_file(QSMON_HELP, dir + "/qshome/help/commands/qsmon.hlp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(QSUTIL_HELP, dir + "/qshome/help/commands/common.hlp",
                               std::filesystem::copy_options::overwrite_existing);
    write_file(dir + "/qshome/standard/qsmon.cm", "");
    write_file(dir + "/qsmon.cm", "");
  }
  const std::string &dir() const { return proc_->dir(); }
  // Uses the socket directory of the test (before start), so that local links are shared.
  void use_socket_dir(const std::string &d) { proc_->use_socket_dir(d); }

  bool start(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    return proc_->start(args, env, true);
  }
  bool input(const std::string &text) { return proc_->write_input(text); }
  void close_input() { proc_->close_input(); }
  bool wait_for(const std::string &text, double seconds = 20.0) { return proc_->wait_for_output(text, seconds); }
  size_t count(const std::string &text) {
    proc_->output();
    return proc_->occurrences(text);
  }
  const std::string &output() { return proc_->output(); }
  int wait_exit(double seconds = 30.0) { return proc_->wait_exit(seconds); }
  pid_t pid() const { return proc_->pid(); }

  // The whole run: start, the input, its end, the exit status.
  int run(const std::vector<std::string> &args, const std::string &in = "", const std::vector<std::string> &env = {}) {
    if (!start(args, env)) return -1;
    if (!in.empty() && !input(in)) return -1;
    close_input();
    return wait_exit();
  }

 private:
  std::unique_ptr<srvtest::ServerProcess> proc_;
};

}  // namespace montest
