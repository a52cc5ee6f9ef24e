// Test support for the window layer: a private runtime folder, configuration home and the Qt
// offscreen platform for in-process tests, the built program's resource block, and waiting on
// conditions with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "resblock.h"
#include "zwin.h"

namespace zwtest {

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The built program, the resource compiler and the compiled block.
inline std::string program() { return ZW_PROGRAM; }
inline std::string zebrc() { return ZW_ZEBRC; }
inline std::string block() { return ZW_BLOCK; }

// A fresh private folder under the system's temporary folder.
inline std::string temp_dir(const char *tag) {
  std::string t = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/zw-" + tag + "-XXXXXX";
  char *d = mkdtemp(t.data());
  return d ? std::string(d) : std::string();
}

// The block of the built program with extra entries for tests added, loaded into the layer.
inline bool load_block_with(const std::vector<zres::Entry> &extra, std::string *error) {
  zres::Block b;
  size_t start = 0;
  if (!zres::ReadBlock(read_file(program()), &b, &start, error)) return false;
  for (const zres::Entry &e : extra) b.entries.push_back(e);
  return zwin::LoadResourcesFromImage(zres::WriteBlock(b, 0), error);
}

inline zres::Entry dialog_entry(uint16_t id, const zres::Dialog &d) {
  zres::Entry e;
  e.type = 5;
  e.name = id;
  e.mem_flags = 0x1030;
  e.data = zres::EncodeDialog(d);
  return e;
}

// Sets up the process once: private XDG folders, the offscreen platform, the window system.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string run = temp_dir("run");
    chmod(run.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp_dir("cfg") + "/config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    unsetenv("ZEBMON_HOOKS");
    unsetenv("ZEBMON_DUMP");
    static int argc = 1;
    static char arg0[] = "zwtest";
    static char *argv[] = {arg0, nullptr};
    zwin::StartWindowSystem(argc, argv);
  }
};

inline bool wait_for(const std::function<bool()> &cond, double seconds = 10) { return zwin::RunUntil(cond, seconds); }

// Runs a shell command; its exit status (-1 when it did not exit).
inline int run(const std::string &cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The folder of the screenshots taken under Xvfb for review (in the build folder).
inline std::string shots_dir() {
  std::string d = std::string(ZW_BLOCK).substr(0, std::string(ZW_BLOCK).rfind('/')) + "/screenshots";
  mkdir(d.c_str(), 0755);
  return d;
}

// Whether this process runs inside the virtual X server that rerun_under_xvfb started.
inline bool under_xvfb() { return getenv("ZW_UNDER_XVFB") != nullptr; }

// Runs this test program again, with the gtest filter, inside a virtual X server of its own
// (no TCP listener) on Qt's X11 platform; the exit status.
inline int rerun_under_xvfb(const std::string &filter) {
  std::string self = std::string("/proc/") + std::to_string(getpid()) + "/exe";
  char exe[4096] = {};
  if (readlink(self.c_str(), exe, sizeof exe - 1) <= 0) return -1;
  return run("ZW_UNDER_XVFB=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s '-nolisten tcp -screen 0 800x600x24' '" + std::string(exe) +
             "' --gtest_filter=" + filter);
}

}  // namespace zwtest

// Each test file registers the environment once.
#define ZWTEST_ENVIRONMENT() \
  static ::testing::Environment *const zwtest_env_ = ::testing::AddGlobalTestEnvironment(new zwtest::Environment)
