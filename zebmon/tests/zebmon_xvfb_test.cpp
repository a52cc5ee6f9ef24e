// The real program on a virtual X server: it starts with menu 128 and the status bar from its
// resource block, answers SIGUSR1 with a window dump, opens the about box from the keyboard,
// closes it by a click on the OK button where the dump says it is, and exits with status 0 from
// File > Exit.  Screenshots are left in the build folder for review.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <regex>
#include <thread>

#include "zwtest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `cond` holds, looking again every 20 ms, for at most `seconds`.
bool wait_until(const std::function<bool()> &cond, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (cond()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

using zwtest::run;
using zwtest::shots_dir;

struct Program {
  pid_t pid = -1;
  std::string dump;
  int status = -1;

  void start(const std::string &dir) {
    dump = dir + "/dump";
    pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      setenv("HOME", dir.c_str(), 1);
      setenv("ZEBMON_DUMP", dump.c_str(), 1);
      unsetenv("QT_QPA_PLATFORM");
      execl(ZW_PROGRAM, "ZEBmon", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  // Whether the program has its SIGUSR1 handler in place (before that the signal would end it).
  bool catches_dump_signal() const {
    std::string s = zwtest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("SigCgt:");
    if (p == std::string::npos) return false;
    unsigned long long mask = std::strtoull(s.c_str() + p + 7, nullptr, 16);
    return (mask >> (SIGUSR1 - 1)) & 1;
  }
  // Asks for a dump and waits until it holds `what`; the dump text, or empty.
  std::string dump_with(const std::string &what, double seconds = 20) {
    std::string text;
    if (!wait_until([&] { return catches_dump_signal(); }, seconds)) return text;
    wait_until([&] {
      unlink(dump.c_str());
      kill(pid, SIGUSR1);
      if (!wait_until([&] { return access(dump.c_str(), R_OK) == 0; }, 1)) return false;
      text = zwtest::read_file(dump);
      return text.find(what) != std::string::npos;
    }, seconds);
    return text.find(what) != std::string::npos ? text : std::string();
  }
  bool ended(double seconds) {
    return wait_until([&] {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) != pid) return false;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }, seconds);
  }
  ~Program() {
    if (pid > 0 && status < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The screen point at the middle of the control `id` of the top window whose text is `title`.
bool centre_of(const std::string &dump, const std::string &title, int id, int *x, int *y) {
  std::smatch m;
  std::regex top("text=\"" + title + "\" px=(-?\\d+),(-?\\d+),");
  if (!std::regex_search(dump, m, top)) return false;
  int tx = std::stoi(m[1]), ty = std::stoi(m[2]);
  std::regex ctl("id=" + std::to_string(id) + " text=\"[^\"]*\" px=(\\d+),(\\d+),(\\d+),(\\d+)");
  std::string rest = m.suffix();
  if (!std::regex_search(rest, m, ctl)) return false;
  *x = tx + std::stoi(m[1]) + std::stoi(m[3]) / 2;
  *y = ty + std::stoi(m[2]) + std::stoi(m[4]) / 2;
  return true;
}

TEST(ZEBmonOnX, StartDumpAboutByKeysExit) {
  if (!zwtest::under_xvfb()) {
    // Run this test again inside a virtual X server of its own (no TCP listener).
    EXPECT_EQ(zwtest::rerun_under_xvfb("ZEBmonOnX.StartDumpAboutByKeysExit"), 0);
    return;
  }
  ASSERT_NE(getenv("DISPLAY"), nullptr);
  std::string dir = zwtest::temp_dir("xvfb");
  chmod(dir.c_str(), 0700);
  Program p;
  p.start(dir);
  std::string d = p.dump_with("pane 0 id=0 \"Ready\"");
  ASSERT_FALSE(d.empty()) << "no dump from the program";
  EXPECT_NE(d.find("class=CMainFrame kind=frame id=0 text=\"ZEB - ZEBmon\""), std::string::npos) << d;
  for (const char *menu : {"\"&File\"", "\"&View\"", "\"&Connection\"", "\"&Options\"", "\"&Help\""})
    EXPECT_NE(d.find(std::string("popup id=0 ") + menu), std::string::npos) << menu;
  EXPECT_NE(d.find("pane 1 id=59137 \"CAP\""), std::string::npos);
  EXPECT_NE(d.find("pane 3 id=59139 \"SCRL\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(p.dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string shots = shots_dir();
  const std::string focus = "xdotool search --sync --name 'ZEB - ZEBmon' windowfocus --sync";
  ASSERT_EQ(run(focus + " >/dev/null"), 0);
  EXPECT_EQ(run("import -window root " + shots + "/frame.png"), 0);

  // Help > About by keys.
  ASSERT_EQ(run("xdotool key alt+h"), 0);
  ASSERT_TRUE(!p.dump_with("popup id=0 \"&Help\"").empty());
  ASSERT_EQ(run("xdotool key a"), 0);
  d = p.dump_with("text=\"About ZEBmon\" px=");
  ASSERT_FALSE(d.empty()) << "the about box did not open";
  // The title, the about box and the version block name the program and the package's version.
  EXPECT_NE(d.find("text=\"ZEB Monitor Version " ZW_VERSION "\""), std::string::npos) << d;
  EXPECT_EQ(run("import -window root " + shots + "/about.png"), 0);
  int x = 0, y = 0;
  ASSERT_TRUE(centre_of(d, "About ZEBmon", 1, &x, &y)) << d;
  ASSERT_EQ(run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
  ASSERT_TRUE(wait_until([&] {
    std::string t = p.dump_with("Ready", 2);
    return !t.empty() && t.find("text=\"About ZEBmon\"") == std::string::npos;
  }, 20)) << "the about box did not close";

  // File > Exit by keys: the program ends with status 0.
  ASSERT_EQ(run(focus + " key alt+f >/dev/null"), 0);
  ASSERT_TRUE(!p.dump_with("popup id=0 \"&File\"").empty());
  ASSERT_EQ(run("xdotool key x"), 0);
  ASSERT_TRUE(p.ended(20)) << "the program did not end";
  EXPECT_EQ(p.status, 0);
  // The profile was written privately on the way out.
  EXPECT_EQ(stat((dir + "/config/ORVENDAL/ZEBmon.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The item's line of an open pop-up in a dump.
std::string menu_item(const std::string &dump, int id) {
  const std::string key = "item id=" + std::to_string(id) + " ";
  size_t at = dump.find(key);
  return at == std::string::npos ? std::string() : dump.substr(at, dump.find('\n', at) - at);
}

// Connection > Auto Connect shows the flag the profile holds (the resource has the item
// checked: a profile without the flag clears it), and choosing it sets the flag that the next
// start reads.  (A start with the flag set connects at once, which needs a server.)
TEST(ZEBmonOnX, AutoConnectsCheckMarkFollowsTheProfile) {
  if (!zwtest::under_xvfb()) {
    EXPECT_EQ(zwtest::rerun_under_xvfb("ZEBmonOnX.AutoConnectsCheckMarkFollowsTheProfile"), 0);
    return;
  }
  std::string dir = zwtest::temp_dir("autoconnect");
  chmod(dir.c_str(), 0700);
  const std::string profile = dir + "/config/ORVENDAL/ZEBmon.ini";
  for (const char *flag : {"0"}) {
    SCOPED_TRACE(flag);
    std::filesystem::create_directories(dir + "/config/ORVENDAL");
    chmod((dir + "/config").c_str(), 0700);
    chmod((dir + "/config/ORVENDAL").c_str(), 0700);
    {
      std::ofstream(profile) << "[Settings]\nAutoConnect=" << flag << "\n";
    }
    chmod(profile.c_str(), 0600);
    Program p;
    p.start(dir);
    ASSERT_FALSE(p.dump_with("pane 0 id=0 \"Ready\"").empty()) << "no dump from the program";
    const std::string focus = "xdotool search --sync --name 'ZEB - ZEBmon' windowfocus --sync";
    // The menu's items are brought up to date when it opens (the resource has the item checked).
    ASSERT_EQ(run(focus + " key alt+c >/dev/null"), 0);
    const bool on = std::string(flag) == "1";
    const std::string line = std::string("item id=32773 \"&Auto Connect\" flags=") + (on ? "checked" : "enabled") + "\n";
    std::string d = p.dump_with(line);
    EXPECT_FALSE(d.empty()) << menu_item(p.dump_with("Ready", 2), 32773);
    // A toggles it; then File > Exit writes the profile.
    ASSERT_EQ(run("xdotool key a"), 0);
    ASSERT_EQ(run(focus + " key alt+f >/dev/null"), 0);
    ASSERT_TRUE(!p.dump_with("popup id=0 \"&File\"").empty());
    ASSERT_EQ(run("xdotool key x"), 0);
    ASSERT_TRUE(p.ended(20)) << "the program did not end";
    EXPECT_NE(zwtest::read_file(profile).find(std::string("AutoConnect=") + (on ? "0" : "1")), std::string::npos)
        << zwtest::read_file(profile);
  }
}

}  // namespace
