// Test support for the development-interface channel: the test interface program
// (support/dev_main.cpp, QS_TEST_DEV) driven step by step while this process is the runtime
// process, and what a runtime process registers once an interface is attached.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer.h"
#include "qsipc.h"
#include "qstest.h"

namespace qstest {

// An argument vector the caller owns (the start functions take T_STR *).
struct Argv {
  explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
    for (auto &a : strings) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char *> ptrs;
};

inline T_IPC_MT dev_mt(const char *name) { return TipcMtLookup(name); }

// The test interface's arguments (after the program) for the channel "T"/<this pid>.
inline std::vector<std::string> interface_args(const std::vector<std::string> &steps = {}) {
  std::vector<std::string> args = {"interface", "T", std::to_string(getpid())};
  args.insert(args.end(), steps.begin(), steps.end());
  return args;
}

// What the runtime process registers once the interface is attached, as a monitor does.
inline void register_dev_callbacks(T_PTR quit_func = nullptr) {
  TutCommandSetParseFunc(TutCommandLookup("quit"), TipcDevCommandParseQuit);
  TipcDevProcessCbCreate(dev_mt("_typed_command"), TipcDevRecvTypedCommand, nullptr);
  TipcDevProcessCbCreate(dev_mt("_internal_command"), TipcDevRecvInternalCommand, nullptr);
  TipcDevProcessCbCreate(dev_mt("_interrupt"), TipcDevRecvInterrupt, nullptr);
  TipcDevProcessCbCreate(dev_mt("_do_quit"), TipcDevRecvDoQuit, quit_func);
  TipcDevProcessCbCreate(dev_mt("_time_to_string_call"), TipcDevRecvTimeToStringCall, nullptr);
  TipcDevProcessCbCreate(dev_mt("_watch_msg_queue_start"), TipcDevRecvWatchMsgQueueStart, nullptr);
  TipcDevProcessCbCreate(dev_mt("_watch_msg_queue_stop"), TipcDevRecvWatchMsgQueueStop, nullptr);
  TipcDevDefaultCbCreate(TipcDevPrintMsgError, nullptr);
}

// The test interface as a program of its own, attached to this process's channel.
class DevInterface {
 public:
  // Starts it and takes it as the channel of the listening connection.
  void attach(T_IPC_CONN listener, bool forward) {
    ASSERT_TRUE(proc.start(interface_args(), QS_TEST_DEV));
    ASSERT_TRUE(TipcDevConnect(listener, 20.0, forward ? T_TRUE : T_FALSE)) << TutErrStrGet();
    ASSERT_TRUE(proc.wait_line("iface: connected"));
    register_dev_callbacks();
  }
  // Has it run a step.
  void step(const std::string &s) {
    ASSERT_TRUE(proc.send_line(s));
    ASSERT_TRUE(proc.wait_line("iface: ok " + s));
  }
  // Takes the next message of the type from the channel (up to 20 s) and processes it.
  static void process_next(const char *type) {
    T_IPC_MSG msg = TipcConnMsgSearchType(TipcDevGetConn(), 20.0, dev_mt(type));
    ASSERT_NE(msg, nullptr) << type << ": " << TutErrStrGet();
    TipcConnMsgProcess(TipcDevGetConn(), msg);
    TipcMsgDestroy(msg);
  }
  // The lines it prints next, up to and including `last`.
  std::vector<std::string> lines_until(const std::string &last) {
    std::vector<std::string> got;
    EXPECT_TRUE(proc.wait_line(last, 20.0, &got)) << last;
    got.push_back(last);
    return got;
  }
  std::string read_line() { return proc.read_line(); }

  PeerProcess proc;
};

}  // namespace qstest
