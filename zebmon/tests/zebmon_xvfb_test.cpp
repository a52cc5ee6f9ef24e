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
#include <memory>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "peer.h"
#include "qsspawn.h"
#include "srvgroupproc.h"
#include "srvproc.h"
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

  // Starts the program with `dir` as its runtime, configuration and home folder (and working
  // folder, where it finds its qsmon.cm), and the extra environment `env` ("NAME=value").
  void start(const std::string &dir, const std::vector<std::string> &env = {}) {
    dump = dir + "/dump";
    status = -1;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      qstest::end_with_parent(parent);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      setenv("HOME", dir.c_str(), 1);
      setenv("ZEBMON_DUMP", dump.c_str(), 1);
      unsetenv("QT_QPA_PLATFORM");
      unsetenv("ZEBMON_HOOKS");
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      if (chdir(dir.c_str()) != 0) _exit(126);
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
  // Runs again inside a virtual X server of its own (no TCP listener).
  if (zwtest::rerun_this_test_under_xvfb()) return;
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
  if (zwtest::rerun_this_test_under_xvfb()) return;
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

// ---- the program against a real server ----

// A private folder for the program: QSHOME with empty standard files and a qsmon.cm that
// points the program at `link` (never starting a server) with a short dispatch run.
std::string monitor_dir(const std::string &tag, const std::string &link) {
  std::string dir = zwtest::temp_dir(tag.c_str());
  chmod(dir.c_str(), 0700);
  mkdir((dir + "/qshome").c_str(), 0700);
  mkdir((dir + "/qshome/standard").c_str(), 0700);
  std::ofstream(dir + "/qshome/standard/qsmon.cm").close();
  std::ofstream(dir + "/qsmon.cm") << "setopt server_names start_never:" << link << "\n"
                                   << "setopt server_start_max_tries 1\nsetopt server_start_delay 0\n"
                                   << "setopt unique_subject /zebmon_x\nsetopt default_subject_prefix /\n"
                                   << "setopt project quistor\nsetopt monitor_poll_timeout 0.3\n";
  return dir;
}

std::vector<std::string> monitor_env(const std::string &dir, const std::string &hooks = "") {
  std::vector<std::string> env{"QSHOME=" + dir + "/qshome"};
  if (!hooks.empty()) env.push_back("ZEBMON_HOOKS=" + hooks);
  return env;
}

// The screen point of a node of the frame's tree: its icon's middle, or (button) the middle
// of its expand button left of the item.
bool node_point(const std::string &dump, const std::string &prefix, bool button, int *x, int *y) {
  std::vector<zwtest::DumpControl> cs = zwtest::dump_controls(dump, "ZEB - ZEBmon");
  if (cs.empty()) return false;
  for (const zwtest::DumpControl &c : cs) {
    if (c.kind != "treeview") continue;
    for (const zwtest::DumpNode &n : c.nodes) {
      if (n.text.rfind(prefix, 0) != 0 || n.px.w <= 0) continue;
      const int cy = cs[0].px.y + c.win.y + n.px.y + n.px.h / 2;
      if (button) *x = cs[0].px.x + c.win.x + n.px.x - 10;
      else *x = cs[0].px.x + c.win.x + n.icon.x + n.icon.w / 2;
      *y = cy;
      return true;
    }
  }
  return false;
}

std::string at(int x, int y) { return "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y); }

// Grabs the top window and runs the screenshot check on it.  The dump tells what the program
// holds, which the X server shows only once the program has painted it (later on a loaded
// machine): the window is grabbed again until the check passes and, with `changed_from`, until
// the grab differs from that one inside `changed_in` (a change the test expects), within 20 s.
zwtest::Picture checked_shot(const std::string &dump, const std::string &title, const std::string &name,
                             const zwtest::ImageSet &images = zwtest::tree_images(),
                             const zwtest::Picture *changed_from = nullptr, zwtest::Rect changed_in = {}) {
  zwtest::Picture p;
  const std::string path = shots_dir() + "/" + name + ".ppm";
  bool grabbed = false;
  std::vector<std::string> fails;
  wait_until([&] {
    p = zwtest::Picture{};
    grabbed = zwtest::grab(title, path, &p);
    if (!grabbed || p.w <= 0) return false;
    fails = zwtest::check_shot(p, dump, title, name, images);
    return fails.empty() && (changed_from == nullptr || zwtest::differs(*changed_from, p, changed_in));
  }, 20);
  EXPECT_TRUE(grabbed) << "no grab of " << title;
  if (p.w > 0) {
    EXPECT_EQ(zwtest::joined(fails), "") << name;
  }
  // A grab that passed in the end leaves no marked copy of an earlier one behind.
  if (fails.empty()) unlink((shots_dir() + "/" + name + "-marked.ppm").c_str());
  return p;
}

zwtest::Rect tree_rect(const std::string &dump) {
  for (const zwtest::DumpControl &c : zwtest::dump_controls(dump, "ZEB - ZEBmon"))
    if (c.kind == "treeview") return c.win;
  return {};
}

// A private directory of the test's own, whose sockets/ the servers and the program use.
std::string served_dir(const char *tag) {
  std::string base = zwtest::temp_dir(tag);
  chmod(base.c_str(), 0700);
  setenv("QSSOCKETDIR", (base + "/sockets").c_str(), 1);
  return base;
}

bool has_node(const std::string &dump, const std::string &prefix) { return dump.find("node \"" + prefix) != std::string::npos; }

TEST(ZEBmonOnX, ServersAndClientsLiveWithLogConsoleProjectAndAutoConnect) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  ASSERT_NE(getenv("DISPLAY"), nullptr);
  std::string base = served_dir("live");
  srvtest::ServerProcess server(base + "/server");
  ASSERT_TRUE(server.serve()) << server.output();
  const std::string link = "tcp:127.0.0.1:" + std::to_string(server.tcp_port());
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients;
  auto client = [&](const std::string &name, const std::string &project) -> qstest::PeerProcess & {
    clients.push_back(std::make_unique<qstest::PeerProcess>());
    std::vector<std::string> args{link, "--unique=" + name};
    if (!project.empty()) args.push_back("--project=" + project);
    EXPECT_TRUE(clients.back()->start(args, QS_TEST_SESSION));
    EXPECT_TRUE(clients.back()->wait_line("ready")) << server.output();
    return *clients.back();
  };
  client("/zx_a", "");
  qstest::PeerProcess &b = client("/zx_b", "");
  client("/zx_c", "zx_other");

  const std::string dir = monitor_dir("mon", link);
  Program p;
  p.start(dir, monitor_env(dir, "objtimeout=2"));
  std::string d = p.dump_with("pane 0 id=0 \"Ready\"");
  ASSERT_FALSE(d.empty()) << "no dump from the program";
  const std::string focus = "xdotool search --sync --name 'ZEB - ZEBmon' windowraise windowfocus --sync >/dev/null";
  ASSERT_EQ(run(focus), 0);
  d = p.dump_with("\"QSmon System Log Initialized\"");
  ASSERT_FALSE(d.empty());
  zwtest::Picture empty = checked_shot(d, "ZEB - ZEBmon", "live-empty");

  // Connection > Connect by keys: one root for the server, its clients under it.
  ASSERT_EQ(run(focus + "; xdotool key alt+c"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&Connection\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key o"), 0);
  d = p.dump_with("image=0 px=");
  ASSERT_FALSE(d.empty()) << "no server in the tree";
  EXPECT_NE(d.find("item id=32774 \"&Disconnect\""), std::string::npos);
  zwtest::Picture connected = checked_shot(d, "ZEB - ZEBmon", "live-connected", zwtest::tree_images(), &empty, tree_rect(d));
  EXPECT_TRUE(zwtest::differs(empty, connected, tree_rect(d))) << "the tree did not change";

  // A double click on the server's expand button only expands it.
  int x = 0, y = 0;
  ASSERT_TRUE(node_point(d, "", true, &x, &y)) << d;
  ASSERT_EQ(run(at(x, y) + " click --repeat 2 --delay 80 1"), 0);
  d = p.dump_with("\"/zx_a [");
  ASSERT_FALSE(d.empty());
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("node \"/zx_b [", 2); return d.find(" expanded image=0") != std::string::npos && node_point(d, "/zx_b [", false, &x, &y); }, 20)) << d;
  EXPECT_EQ(d.find("kind=sheet"), std::string::npos) << "a sheet opened";
  checked_shot(d, "ZEB - ZEBmon", "live-expanded");

  // A right click on a client opens the client menu, every item enabled by its handler.
  ASSERT_TRUE(node_point(d, "/zx_a [", false, &x, &y)) << d;
  ASSERT_EQ(run(at(x, y) + " click 3"), 0);
  d = p.dump_with("popupmenu px=");
  ASSERT_FALSE(d.empty()) << "no pop-up at " << x << "," << y << "\n" << p.dump_with("Ready");
  for (int id : {32775, 32780, 32784, 32785, 32786, 32787, 32788, 32782})
    EXPECT_NE(menu_item(d, id).find(" flags=enabled"), std::string::npos) << menu_item(d, id);
  ASSERT_EQ(run("xdotool key Escape"), 0);
  ASSERT_TRUE(wait_until([&] { return p.dump_with("Ready", 2).find("popupmenu") == std::string::npos; }, 20));

  // A killed client turns inactive, then goes when the (short) object timeout has passed.
  kill(b.pid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("Ready", 2); return d.find("node \"/zx_b [") != std::string::npos && d.find("\" image=3") != std::string::npos; }, 30)) << d;
  zwtest::Picture inactive = checked_shot(d, "ZEB - ZEBmon", "live-inactive", zwtest::tree_images(), &connected, tree_rect(d));
  EXPECT_TRUE(zwtest::differs(connected, inactive, tree_rect(d)));
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("Ready", 2); return !d.empty() && !has_node(d, "/zx_b [") && has_node(d, "/zx_a ["); }, 30)) << d;

  // View > System Log: the log's lines, shot-checked.
  ASSERT_EQ(run(focus + "; xdotool key alt+v"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&View\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key l"), 0);
  d = p.dump_with("text=\"QSMon System Log\" px=");
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("Ready", 2); return std::regex_search(d, std::regex("text=\"QSMon System Log\" [^\n]*state=visible")); }, 20));
  checked_shot(d, "QSMon System Log", "live-syslog");

  // Options > Enter Commands, a command typed into the console.
  ASSERT_EQ(run(focus + "; xdotool key alt+o"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&Options\" flags=enabled open").empty());
  // "Enter Commands" has no mnemonic: the menu's only item, taken by Return.
  ASSERT_EQ(run("xdotool key Down Return"), 0);
  ASSERT_FALSE(p.dump_with("text=\"QSmon Command\" px=").empty());
  ASSERT_EQ(run("xdotool search --sync --name '^QSmon Command$' windowfocus --sync >/dev/null; xdotool type 'echo typed here'; xdotool key Return"), 0);
  d = p.dump_with("row 0 \"typed here\"");
  ASSERT_FALSE(d.empty()) << "the console did not run the command";
  checked_shot(d, "QSmon Command", "live-console");

  // Another project chosen in the project box: the tree shows that project's clients.
  zwtest::Rect combo;
  zwtest::Rect frame_px;
  for (const zwtest::DumpControl &c : zwtest::dump_controls(d, "ZEB - ZEBmon")) {
    if (c.kind == "frame") frame_px = c.px;
    if (c.id == 1032) combo = c.win;
  }
  ASSERT_GT(combo.w, 0) << d;
  ASSERT_EQ(run(focus + "; " + at(frame_px.x + combo.x + combo.w - 8, frame_px.y + combo.y + combo.h / 2) + " click 1"), 0);
  ASSERT_FALSE(p.dump_with("entry 1 \"zx_other\"").empty()) << "the project box has no second project\n" << p.dump_with("Ready");
  ASSERT_EQ(run("xdotool key Down Return"), 0);
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("Ready", 2); return has_node(d, "/zx_c [") && !has_node(d, "/zx_a ["); }, 30)) << d;
  checked_shot(d, "ZEB - ZEBmon", "live-project");

  // Disconnect, Auto Connect on, File > Exit: status 0 and the flag kept.
  ASSERT_EQ(run(focus + "; xdotool key alt+c"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&Connection\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key d"), 0);
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("Ready", 2); return !d.empty() && d.find("node \"") == std::string::npos; }, 20)) << d;
  EXPECT_NE(d.find("item id=32772 \"&Connect\""), std::string::npos);
  for (const char *keys : {"alt+c a", "alt+f x"}) {
    ASSERT_EQ(run(focus + "; xdotool key " + std::string(keys).substr(0, 5)), 0);
    ASSERT_FALSE(p.dump_with(" flags=enabled open").empty());
    ASSERT_EQ(run(std::string("xdotool key ") + keys[6]), 0);
  }
  ASSERT_TRUE(p.ended(20)) << "the program did not end";
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(zwtest::read_file(dir + "/config/ORVENDAL/ZEBmon.ini").find("AutoConnect=1"), std::string::npos);

  // The next start connects at once; Auto Connect off again is kept too.
  Program again;
  again.start(dir, monitor_env(dir));
  d = again.dump_with("node \"/zx_a [");
  ASSERT_FALSE(d.empty()) << "no connection at start";
  for (const char *keys : {"alt+c a", "alt+f x"}) {
    ASSERT_EQ(run(focus + "; xdotool key " + std::string(keys).substr(0, 5)), 0);
    ASSERT_FALSE(again.dump_with(" flags=enabled open").empty());
    ASSERT_EQ(run(std::string("xdotool key ") + keys[6]), 0);
  }
  ASSERT_TRUE(again.ended(20));
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(zwtest::read_file(dir + "/config/ORVENDAL/ZEBmon.ini").find("AutoConnect=0"), std::string::npos);
}

// The node lines of the frame's tree, each with its depth (0: at the root).
std::vector<std::pair<int, std::string>> tree_lines(const std::string &dump) {
  std::vector<std::pair<int, std::string>> out;
  std::istringstream in(dump);
  std::string line;
  bool tree = false;
  while (std::getline(in, line)) {
    const size_t ind = line.find_first_not_of(' ');
    if (ind == std::string::npos) continue;
    if (line.compare(ind, 7, "window ") == 0) tree = line.find("kind=treeview") != std::string::npos;
    else if (tree && line.compare(ind, 5, "node ") == 0) out.emplace_back((static_cast<int>(ind) - 4) / 2, line.substr(ind + 5));
  }
  return out;
}

// Whether the tree has the server at the root with the client right under it.
bool client_under(const std::string &dump, const std::string &server, const std::string &client) {
  std::vector<std::pair<int, std::string>> nodes = tree_lines(dump);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].first != 0 || nodes[i].second.rfind("\"" + server + " [", 0) != 0) continue;
    for (size_t j = i + 1; j < nodes.size() && nodes[j].first > 0; ++j)
      if (nodes[j].first == 1 && nodes[j].second.rfind("\"" + client + " [", 0) == 0) return true;
  }
  return false;
}

TEST(ZEBmonOnX, AGroupOfThreeServersOneRootEachWithItsClients) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  std::string base = served_dir("group");
  srvtest::ServerGroup g(base + "/group", 3);
  ASSERT_TRUE(g.start_line(0, 1, 2));
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients;
  const char *names[] = {"/zg_a", "/zg_b", "/zg_c"};
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<qstest::PeerProcess>());
    ASSERT_TRUE(clients.back()->start({g.link(i), std::string("--unique=") + names[i]}, QS_TEST_SESSION));
    ASSERT_TRUE(clients.back()->wait_line("ready")) << g.proc(i).output();
    if (i > 0) {
      ASSERT_TRUE(g.proc(0).wait_for_output("Server <" + g.name(i) + "> subscribing to subject <" + names[i] + ">"))
          << g.proc(0).output();
    }
  }
  const std::string dir = monitor_dir("grpmon", g.link(0));
  Program p;
  p.start(dir, monitor_env(dir, "objtimeout=2"));
  ASSERT_FALSE(p.dump_with("pane 0 id=0 \"Ready\"").empty());
  const std::string focus = "xdotool search --sync --name 'ZEB - ZEBmon' windowraise windowfocus --sync >/dev/null";
  ASSERT_EQ(run(focus + "; xdotool key alt+c"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&Connection\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key o"), 0);
  // One root per server, each client under its own server.
  std::string d;
  ASSERT_TRUE(wait_until([&] {
    d = p.dump_with("Ready", 2);
    for (int i = 0; i < 3; ++i)
      if (!client_under(d, g.name(i), names[i])) return false;
    return true;
  }, 60)) << d;
  int roots = 0;
  for (auto &[depth, text] : tree_lines(d)) roots += depth == 0 ? 1 : 0;
  EXPECT_EQ(roots, 3) << d;
  // Each root opened by a click on its expand button shows its client under it.
  for (int i = 0; i < 3; ++i) {
    int x = 0, y = 0;
    ASSERT_TRUE(node_point(d, g.name(i) + " [", true, &x, &y)) << d;
    ASSERT_EQ(run(focus + "; " + at(x, y) + " click 1"), 0);
    const std::regex shown("node \"" + std::string(names[i]) + " \\[[^\n]* px=");
    ASSERT_TRUE(wait_until([&] { d = p.dump_with("Ready", 2); return std::regex_search(d, shown); }, 20)) << d;
  }
  checked_shot(d, "ZEB - ZEBmon", "group-tree");
  // The third server's client is killed: inactive under its server, then gone.
  kill(clients[2]->pid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    d = p.dump_with("Ready", 2);
    return std::regex_search(d, std::regex("node \"/zg_c \\[[^\n]*image=3"));
  }, 30)) << d;
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("Ready", 2); return !d.empty() && !has_node(d, "/zg_c [") && client_under(d, g.name(1), names[1]); }, 30)) << d;
  ASSERT_EQ(run(focus + "; xdotool key alt+f"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&File\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key x"), 0);
  ASSERT_TRUE(p.ended(20));
  EXPECT_EQ(p.status, 0);
}

// ---- the monitoring windows under X ----

// In every dump (the status bar's text changes with the menu item under the pointer).
const char *const kAny = "class=CMainFrame";

// The program against a real server with test clients, connected, the server's item expanded.
struct Monitored {
  std::string base, link, dir;
  std::unique_ptr<srvtest::ServerProcess> server;
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients;
  Program p;
  std::string focus = "xdotool search --sync --name 'ZEB - ZEBmon' windowraise windowfocus --sync >/dev/null";

  void start(const std::string &tag, const std::vector<std::string> &names) {
    base = served_dir(tag.c_str());
    server = std::make_unique<srvtest::ServerProcess>(base + "/server");
    // The monitor connects over TCP from loopback: trusted for option polls and message watches.
    ASSERT_TRUE(server->serve({"setopt trusted_peers 127.0.0.1"})) << server->output();
    link = "tcp:127.0.0.1:" + std::to_string(server->tcp_port());
    for (const std::string &n : names) client(n);
    dir = monitor_dir(tag + "-mon", link);
    p.start(dir, monitor_env(dir));
    ASSERT_FALSE(p.dump_with("\"QSmon System Log Initialized\"").empty()) << "no dump from the program";
    ASSERT_EQ(run(focus + "; xdotool key alt+c"), 0);
    ASSERT_FALSE(p.dump_with("popup id=0 \"&Connection\" flags=enabled open").empty());
    ASSERT_EQ(run("xdotool key o"), 0);
    std::string d = p.dump_with("image=0 px=");
    ASSERT_FALSE(d.empty()) << "no server in the tree";
    int x = 0, y = 0;
    ASSERT_TRUE(node_point(d, "", true, &x, &y)) << d;
    ASSERT_EQ(run(at(x, y) + " click 1"), 0);
    ASSERT_TRUE(wait_until([&] { d = p.dump_with(kAny, 2); return d.find(" expanded image=0") != std::string::npos && has_node(d, names.back() + " ["); }, 20)) << d;
  }
  qstest::PeerProcess &client(const std::string &name) {
    clients.push_back(std::make_unique<qstest::PeerProcess>());
    EXPECT_TRUE(clients.back()->start({link, "--unique=" + name}, QS_TEST_SESSION));
    EXPECT_TRUE(clients.back()->wait_line("ready")) << server->output();
    return *clients.back();
  }
  void tell(size_t i, const std::string &line) {
    ASSERT_TRUE(clients.at(i)->send_line(line));
    ASSERT_TRUE(clients.at(i)->wait_line("ok " + line.substr(0, line.find(' '))));
  }
  // A right click on the node, then the item's mnemonic key: the dump once a window titled
  // `title` is shown.
  std::string open_by_menu(const std::string &node, const std::string &key, const std::string &title) {
    std::string d = p.dump_with("node \"" + node);
    int x = 0, y = 0;
    if (!node_point(d, node, false, &x, &y)) return "no node " + node;
    if (run(focus + "; " + at(x, y) + " click 3") != 0) return "";
    if (p.dump_with("popupmenu px=").empty()) return "";
    if (run("xdotool key " + key) != 0) return "";
    std::string shown;
    wait_until([&] {
      shown = p.dump_with(kAny, 2);
      return std::regex_search(shown, std::regex("text=\"" + title + "\" [^\n]*state=visible"));
    }, 20);
    return shown;
  }
  // Clicks the middle of the control `id` of the top window `title`.
  bool click_control(const std::string &d, const std::string &title, int id) {
    int x = 0, y = 0;
    return centre_of(d, title, id, &x, &y) && run(at(x, y) + " click 1") == 0;
  }
  // File > Exit: the program ends with status 0.
  void exit_program() {
    ASSERT_EQ(run(focus + "; xdotool key alt+f"), 0);
    ASSERT_FALSE(p.dump_with("popup id=0 \"&File\" flags=enabled open").empty());
    ASSERT_EQ(run("xdotool key x"), 0);
    ASSERT_TRUE(p.ended(20)) << "the program did not end";
    EXPECT_EQ(p.status, 0);
  }
};

// The win rect of the control `id` in the top window `title`.
zwtest::Rect control_rect(const std::string &dump, const std::string &title, int id) {
  for (const zwtest::DumpControl &c : zwtest::dump_controls(dump, title))
    if (c.id == id && c.depth > 0) return c.win;
  return {};
}

TEST(ZEBmonOnX, ClientWatchWindowsFromTheClientMenu) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  Monitored m;
  m.start("watches", {"/zx_w"});
  // Watch Time: the client's name, times and frame count.
  const std::string time_title = "Watching Client time information for '/zx_w'";
  std::string d = m.open_by_menu("/zx_w [", "t", time_title);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("id=1043 text=\"/zx_w\"")); }, 20)) << d;
  EXPECT_TRUE(std::regex_search(d, std::regex("id=1046 text=\"-?[0-9]+\\.[0-9]{6}\""))) << d;
  checked_shot(d, time_title, "watch-time");
  ASSERT_TRUE(m.click_control(d, time_title, 1019));
  ASSERT_TRUE(wait_until([&] { return m.p.dump_with(kAny, 2).find(time_title) == std::string::npos; }, 20)) << "the Close button";

  // Watch Buffers: one row, overwritten as messages wait in the client's queue.
  const std::string buf_title = "Watching Client buffers for '/zx_w'";
  d = m.open_by_menu("/zx_w [", "b", buf_title);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return d.find("row 0 \"/zx_w\" \"0\"") != std::string::npos; }, 20)) << d;
  zwtest::Picture before = checked_shot(d, buf_title, "watch-buffers");
  m.tell(0, "hold");
  m.client("/zx_sender");
  m.tell(1, "send /zx_w 4");
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return d.find("row 0 \"/zx_w\" \"4\"") != std::string::npos; }, 20)) << d;
  zwtest::Picture after =
      checked_shot(d, buf_title, "watch-buffers-4", zwtest::tree_images(), &before, control_rect(d, buf_title, 1048));
  EXPECT_TRUE(zwtest::differs(before, after, control_rect(d, buf_title, 1048))) << "the row did not change";
  m.tell(0, "release");

  // Watch Subjects: the list follows the client; the window resizes with its list.
  const std::string subj_title = "Watching subjects subscribed to by '/zx_w'";
  d = m.open_by_menu("/zx_w [", "u", subj_title);
  m.tell(0, "sub /zx_topic");
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return d.find("\"/zx_topic\"") != std::string::npos; }, 20)) << d;
  checked_shot(d, subj_title, "watch-subjects");
  const zwtest::Rect list0 = control_rect(d, subj_title, 1050), close0 = control_rect(d, subj_title, 1051);
  const zwtest::Rect win0 = zwtest::dump_controls(d, subj_title)[0].px;
  ASSERT_EQ(run("xdotool search --name " + zwtest::title_pattern(subj_title) + " windowsize --sync " + std::to_string(win0.w + 120) + " " +
                std::to_string(win0.h + 80)), 0);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_rect(d, subj_title, 1050).w == list0.w + 120; }, 20)) << d;
  const zwtest::Rect list1 = control_rect(d, subj_title, 1050), close1 = control_rect(d, subj_title, 1051);
  const zwtest::Rect win1 = zwtest::dump_controls(d, subj_title)[0].px;
  EXPECT_EQ(list1.h, list0.h + 80);
  EXPECT_EQ(win1.w - (close1.x + close1.w), win0.w - (close0.x + close0.w)) << "the button left the right edge";
  EXPECT_EQ(close1.w, close0.w);
  checked_shot(d, subj_title, "watch-subjects-resized");
  m.exit_program();
}

// The screen point of the middle of a row or tab line (its px in the control or window whose
// win rect is `in`) of the top window at `top`.
bool line_point(const std::string &line, const zwtest::Rect &top, const zwtest::Rect &in, int *x, int *y) {
  const zwtest::Rect r = zwtest::parse_rect(" " + line, "px");
  if (r.w <= 0) return false;
  *x = top.x + in.x + r.x + r.w / 2;
  *y = top.y + in.y + r.y + r.h / 2;
  return true;
}

// The line of the dump, after the window `title`, that begins (after blanks) with `start`.
std::string line_after(const std::string &dump, const std::string &title, const std::string &start) {
  size_t at = dump.find("text=\"" + title + "\" px=");
  if (at == std::string::npos) return {};
  std::istringstream in(dump.substr(at));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const size_t ind = line.find_first_not_of(' ');
    if (ind == 0) break;  // the next top window
    if (ind != std::string::npos && line.compare(ind, start.size(), start) == 0) return line.substr(ind);
  }
  return {};
}

// The line of the control `id` and the lines under it up to the next control.
std::string control_block(const std::string &dump, const std::string &title, int id) {
  size_t at = dump.find("text=\"" + title + "\" px=");
  if (at == std::string::npos) return {};
  at = dump.find(" id=" + std::to_string(id) + " ", at);
  if (at == std::string::npos) return {};
  size_t end = dump.find("window ", dump.find('\n', at));
  return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int row_count(const std::string &dump, const std::string &title, int id) {
  const std::string b = control_block(dump, title, id);
  const std::regex row("\n *row \\d+ ");
  return static_cast<int>(std::distance(std::sregex_iterator(b.begin(), b.end(), row), std::sregex_iterator()));
}

// Clicks the row of list `id` whose first column is `label` (double: a double click).
bool click_row(const std::string &dump, const std::string &title, int id, const std::string &label, bool twice = false) {
  std::vector<zwtest::DumpControl> cs = zwtest::dump_controls(dump, title);
  if (cs.empty()) return false;
  const std::string b = control_block(dump, title, id);
  std::smatch m;
  if (!std::regex_search(b, m, std::regex("row \\d+ \"" + label + "\"[^\n]*"))) return false;
  int x = 0, y = 0;
  if (!line_point(m[0], cs[0].px, control_rect(dump, title, id), &x, &y)) return false;
  return run(at(x, y) + (twice ? " click --repeat 2 --delay 80 1" : " click 1")) == 0;
}

TEST(ZEBmonOnX, PollWindowsAndInformationSheets) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  Monitored m;
  m.start("polls", {"/zx_p"});
  m.tell(0, "send /zx_subj 2");
  m.tell(0, "sub /zx_in");
  // Poll Message Traffic: rows per subject, updated in place by Poll.
  const std::string traffic = "Polling Client Message Traffic for '/zx_p'";
  std::string d = m.open_by_menu("/zx_p [", "m", traffic);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return d.find("\"/zx_subj\" \"2\"") != std::string::npos; }, 20)) << d;
  zwtest::Picture before = checked_shot(d, traffic, "poll-traffic");
  m.tell(0, "send /zx_subj 5");
  ASSERT_TRUE(m.click_control(d, traffic, 1018));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return d.find("\"/zx_subj\" \"7\"") != std::string::npos; }, 20)) << d;
  EXPECT_EQ(std::regex_search(control_block(d, traffic, 1017), std::regex("\"/zx_subj\"[^\n]*\n(.*\n)*.*\"/zx_subj\"")), false)
      << "the row doubled: " << control_block(d, traffic, 1017);
  zwtest::Picture after =
      checked_shot(d, traffic, "poll-traffic-again", zwtest::tree_images(), &before, control_rect(d, traffic, 1017));
  EXPECT_TRUE(zwtest::differs(before, after, control_rect(d, traffic, 1017)));
  ASSERT_TRUE(m.click_control(d, traffic, 1019));

  // The server's menu: Poll Server Buffers.
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(d, sm, std::regex("node \"([^ \"]+) \\[")));
  const std::string server = sm[1];
  const std::string buffers = "Polling '" + server + "' for Server buffers";
  d = m.open_by_menu(server + " [", "b", buffers);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, buffers, 1040).find("row 0 ") != std::string::npos; }, 20)) << d;
  EXPECT_NE(control_block(d, buffers, 1040).find("\"/zx_p\""), std::string::npos) << d;
  checked_shot(d, buffers, "poll-server-buffers");
  // Resized: the list grows, the buttons keep their distance to the right edge.
  const zwtest::Rect win0 = zwtest::dump_controls(d, buffers)[0].px, list0 = control_rect(d, buffers, 1040), poll0 = control_rect(d, buffers, 1042);
  ASSERT_EQ(run("xdotool search --name " + zwtest::title_pattern(buffers) + " windowsize --sync " + std::to_string(win0.w + 90) + " " + std::to_string(win0.h + 60)), 0);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_rect(d, buffers, 1040).w == list0.w + 90; }, 20)) << d;
  EXPECT_EQ(control_rect(d, buffers, 1040).h, list0.h + 60);
  EXPECT_EQ(control_rect(d, buffers, 1042).x, poll0.x + 90);
  checked_shot(d, buffers, "poll-server-buffers-resized");
  ASSERT_TRUE(m.click_control(d, buffers, 1041));

  // A double click on the client opens its sheet; each tab by a click on it.
  const std::string client_sheet = "Polling Client Information for '/zx_p'";
  int x = 0, y = 0;
  d = m.p.dump_with("node \"/zx_p [");
  ASSERT_TRUE(node_point(d, "/zx_p [", false, &x, &y));
  ASSERT_EQ(run(m.focus + "; " + at(x, y) + " click --repeat 2 --delay 80 1"), 0);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("id=1005 text=\"/zx_p\"")); }, 20)) << d;
  checked_shot(d, client_sheet, "client-sheet-general");
  for (int tab : {1, 2}) {
    const std::string line = line_after(d, client_sheet, "tab " + std::to_string(tab) + " ");
    const zwtest::Rect top = zwtest::dump_controls(d, client_sheet)[0].px;
    ASSERT_TRUE(line_point(line, top, {}, &x, &y)) << d;
    ASSERT_EQ(run(at(x, y) + " click 1"), 0);
    ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return line_after(d, client_sheet, "tab " + std::to_string(tab) + " ").find(" active") != std::string::npos; }, 20)) << d;
    ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, client_sheet, tab == 1 ? 1014 : 1016).find("row 0 ") != std::string::npos; }, 20)) << d;
    checked_shot(d, client_sheet, "client-sheet-" + std::to_string(tab));
  }
  EXPECT_NE(control_block(d, client_sheet, 1014).find("\"/zx_in\""), std::string::npos) << d;

  // The server's sheet by a double click on the server; all seven tabs.
  const std::string server_sheet = "Polling Server Information for " + server;
  d = m.p.dump_with(kAny);
  ASSERT_TRUE(node_point(d, server + " [", false, &x, &y));
  ASSERT_EQ(run(m.focus + "; " + at(x, y) + " click --repeat 2 --delay 80 1"), 0);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("id=1020 text=\"" + server + "\"")); }, 20)) << d;
  checked_shot(d, server_sheet, "server-sheet-0");
  const int lists[] = {0, 0, 1031, 1033, 1034, 1035, 1036};
  for (int tab = 1; tab < 7; ++tab) {
    const std::string line = line_after(d, server_sheet, "tab " + std::to_string(tab) + " ");
    const zwtest::Rect top = zwtest::dump_controls(d, server_sheet)[0].px;
    ASSERT_TRUE(line_point(line, top, {}, &x, &y)) << d;
    ASSERT_EQ(run(at(x, y) + " click 1"), 0);
    ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return line_after(d, server_sheet, "tab " + std::to_string(tab) + " ").find(" active") != std::string::npos; }, 20)) << d;
    if (tab == 1) {
      ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return !std::regex_search(d, std::regex("id=1029 text=\"\"")); }, 20)) << d;
    }
    checked_shot(d, server_sheet, "server-sheet-" + std::to_string(tab));
    if (tab == 2 || tab == 3 || tab == 5) {
      EXPECT_GT(row_count(d, server_sheet, lists[tab]), 0) << tab << "\n" << d;
    }
  }
  EXPECT_NE(control_block(d, server_sheet, 1035).find("\"/zx_in\""), std::string::npos) << "the client's subscription among the server's" << d;
  m.exit_program();
}

TEST(ZEBmonOnX, MessageWatchAndViewer) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  Monitored m;
  m.start("msgwatch", {"/zx_s", "/zx_r"});
  const std::string title = "Watching messages received by '/zx_r'";
  std::string d = m.open_by_menu("/zx_r [", "r", title);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1060).find("\"session_data\"") != std::string::npos; }, 20)) << d;
  zwtest::Picture types = checked_shot(d, title, "msgwatch-types");
  // Resized (wide enough for every column of the messages): the message list grows both ways,
  // the type list only wider, the buttons follow the right edge.
  const zwtest::Rect win0 = zwtest::dump_controls(d, title)[0].px, msgs0 = control_rect(d, title, 1056), types0 = control_rect(d, title, 1060),
                     clear0 = control_rect(d, title, 1063);
  ASSERT_EQ(run("xdotool search --name " + zwtest::title_pattern(title) + " windowmove --sync 0 0 windowsize --sync " + std::to_string(win0.w + 190) + " " + std::to_string(win0.h + 50)), 0);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_rect(d, title, 1056).w == msgs0.w + 190; }, 20)) << d;
  EXPECT_EQ(control_rect(d, title, 1056).h, msgs0.h + 50);
  EXPECT_EQ(control_rect(d, title, 1060).w, types0.w + 190);
  EXPECT_EQ(control_rect(d, title, 1060).h, types0.h);
  EXPECT_EQ(control_rect(d, title, 1063).x, clear0.x + 190);
  checked_shot(d, title, "msgwatch-resized");
  // Watch the test type: a click in the type list, its name typed (the list jumps to the row
  // and selects it), then Watch.
  std::smatch first;
  const std::string type_rows = control_block(d, title, 1060);
  ASSERT_TRUE(std::regex_search(type_rows, first, std::regex("row 0 \"([^\"]*)\"")));
  ASSERT_TRUE(click_row(d, title, 1060, first[1]));
  ASSERT_EQ(run("xdotool type --delay 40 session_data"), 0);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1060).find("\"session_data\" \"\" selected") != std::string::npos; }, 20)) << d;
  ASSERT_TRUE(m.click_control(d, title, 1061));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1060).find("\"session_data\" \"Watched\"") != std::string::npos; }, 20)) << d;
  m.tell(1, "hold");
  m.tell(0, "send /zx_r 3");
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return row_count(d, title, 1056) == 3; }, 20)) << d;
  EXPECT_NE(control_block(d, title, 1056).find("row 0 \"1\" \"session_data\" \"9201\" \"0\" \"/zx_s\" \"\""), std::string::npos) << d;
  zwtest::Picture held = checked_shot(d, title, "msgwatch-held", zwtest::tree_images(), &types, control_rect(d, title, 1056));
  EXPECT_TRUE(zwtest::differs(types, held, control_rect(d, title, 1056))) << "no rows drawn";
  m.tell(1, "release");
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1056).find("\"Processed\"") != std::string::npos &&
                                                               !std::regex_search(control_block(d, title, 1056), std::regex("row \\d+ [^\n]*\"\" px")); }, 20)) << d;
  zwtest::Picture processed =
      checked_shot(d, title, "msgwatch-processed", zwtest::tree_images(), &held, control_rect(d, title, 1056));
  EXPECT_TRUE(zwtest::differs(held, processed, control_rect(d, title, 1056))) << "the Processed marks are not drawn";

  // A double click on a row opens the viewer on its message.
  ASSERT_TRUE(click_row(d, title, 1056, "2", true));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("text=\"Message Viewer\" [^\n]*state=visible")); }, 20)) << d;
  EXPECT_NE(d.find("node \"session_data\" expanded image=1"), std::string::npos) << d;
  EXPECT_NE(d.find("  node \"1\" image=5"), std::string::npos) << d;
  checked_shot(d, "Message Viewer", "viewer", zwtest::field_images());
  ASSERT_TRUE(m.click_control(d, "Message Viewer", 1));
  ASSERT_TRUE(wait_until([&] { return m.p.dump_with(kAny, 2).find("text=\"Message Viewer\"") == std::string::npos; }, 20));

  // Delete the selected row, then Clear the rest; then Unwatch and watch all types.
  d = m.p.dump_with(kAny);
  ASSERT_TRUE(click_row(d, title, 1056, "1"));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1056).find("row 0 \"1\"") != std::string::npos &&
                                                               control_block(d, title, 1056).find(" selected") != std::string::npos; }, 20)) << d;
  ASSERT_TRUE(m.click_control(d, title, 1064));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return row_count(d, title, 1056) == 2; }, 20)) << d;
  EXPECT_NE(control_block(d, title, 1056).find("row 0 \"2\""), std::string::npos) << d;
  ASSERT_TRUE(m.click_control(d, title, 1063));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return row_count(d, title, 1056) == 0; }, 20)) << d;
  zwtest::Picture cleared =
      checked_shot(d, title, "msgwatch-cleared", zwtest::tree_images(), &processed, control_rect(d, title, 1056));
  EXPECT_TRUE(zwtest::differs(processed, cleared, control_rect(d, title, 1056)));
  ASSERT_TRUE(click_row(d, title, 1060, "session_data"));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1060).find("\"Watched\" selected") != std::string::npos; }, 20)) << d;
  ASSERT_TRUE(m.click_control(d, title, 1062));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1060).find("\"Watched\"") == std::string::npos; }, 20)) << d;
  ASSERT_TRUE(m.click_control(d, title, 1057));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("id=1057 [^\n]*checked")) &&
                                                               std::regex_search(d, std::regex("id=1060 [^\n]*disabled")); }, 20)) << d;
  m.tell(0, "send /zx_r 1");
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, title, 1056).find("row 0 \"4\"") != std::string::npos; }, 20)) << d;
  checked_shot(d, title, "msgwatch-all");

  // Sent messages of the other client, with their destinations.
  const std::string sent = "Watching messages sent by '/zx_s'";
  d = m.open_by_menu("/zx_s [", "n", sent);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("id=1057 [^\n]*enabled")) &&
                                                               control_block(d, sent, 1060).find("row 0 ") != std::string::npos; }, 20)) << d;
  ASSERT_TRUE(m.click_control(d, sent, 1057));
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(control_block(d, sent, 1057), std::regex("checked")); }, 20)) << d;
  m.tell(0, "send /zx_r 2");
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return row_count(d, sent, 1056) == 2; }, 20)) << d;
  EXPECT_NE(control_block(d, sent, 1056).find("row 1 \"2\" \"session_data\" \"9201\" \"/zx_r\""), std::string::npos) << d;
  checked_shot(d, sent, "msgwatch-sent");
  m.exit_program();
}

// The windows about a client of another server of a line of three, and about that server: the
// relayed watches and the routed polls reach the real program, shot-checked.
TEST(ZEBmonOnX, WindowsForAClientAndAServerElsewhereInTheGroup) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  std::string base = served_dir("groupwin");
  srvtest::ServerGroup g(base + "/group", 3);
  ASSERT_TRUE(g.start_line(0, 1, 2));
  qstest::PeerProcess far;
  ASSERT_TRUE(far.start({g.link(2), "--unique=/zx_far"}, QS_TEST_SESSION));
  ASSERT_TRUE(far.wait_line("ready"));
  ASSERT_TRUE(far.send_line("sub /zx_far_topic"));
  ASSERT_TRUE(far.wait_line("ok sub"));
  const std::string dir = monitor_dir("groupwin-mon", g.link(0));
  Monitored m;  // only its helpers: the group is this test's own
  m.p.start(dir, monitor_env(dir));
  ASSERT_FALSE(m.p.dump_with("\"QSmon System Log Initialized\"").empty());
  ASSERT_EQ(run(m.focus + "; xdotool key alt+c"), 0);
  ASSERT_FALSE(m.p.dump_with("popup id=0 \"&Connection\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key o"), 0);
  std::string d = m.p.dump_with("node \"/zx_far [");
  ASSERT_FALSE(d.empty()) << "the far client is not in the tree";
  int x = 0, y = 0;
  ASSERT_TRUE(node_point(d, "/srv_2 [", true, &x, &y)) << d;
  ASSERT_EQ(run(m.focus + "; " + at(x, y) + " click 1"), 0);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return node_point(d, "/zx_far [", false, &x, &y); }, 20)) << d;

  // The subscriptions and the time of the far client, watched through its server.
  const std::string subj = "Watching subjects subscribed to by '/zx_far'";
  d = m.open_by_menu("/zx_far [", "u", subj);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, subj, 1050).find("\"/zx_far_topic\"") != std::string::npos; }, 20)) << d;
  checked_shot(d, subj, "group-subjects");
  const std::string time_title = "Watching Client time information for '/zx_far'";
  d = m.open_by_menu("/zx_far [", "t", time_title);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("id=1043 text=\"/zx_far\"")); }, 20)) << d;
  checked_shot(d, time_title, "group-time");
  // Its traffic, polled through the group.
  ASSERT_TRUE(far.send_line("send /zx_far_out 3"));
  ASSERT_TRUE(far.wait_line("ok send"));
  const std::string traffic = "Polling Client Message Traffic for '/zx_far'";
  d = m.open_by_menu("/zx_far [", "m", traffic);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return d.find("\"/zx_far_out\" \"3\"") != std::string::npos; }, 20)) << d;
  checked_shot(d, traffic, "group-traffic");
  // The far server's buffers and its sheet.
  const std::string buffers = "Polling '/srv_2' for Server buffers";
  d = m.open_by_menu("/srv_2 [", "b", buffers);
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return control_block(d, buffers, 1040).find("\"/zx_far\"") != std::string::npos; }, 20)) << d;
  checked_shot(d, buffers, "group-server-buffers");
  d = m.p.dump_with(kAny);
  ASSERT_TRUE(node_point(d, "/srv_2 [", false, &x, &y));
  ASSERT_EQ(run(m.focus + "; " + at(x, y) + " click --repeat 2 --delay 80 1"), 0);
  const std::string sheet = "Polling Server Information for /srv_2";
  ASSERT_TRUE(wait_until([&] { d = m.p.dump_with(kAny, 2); return std::regex_search(d, std::regex("id=1020 text=\"/srv_2\"")); }, 20)) << d;
  EXPECT_NE(d.find("id=1024 text=\"" + std::to_string(g.proc(2).pid()) + "\""), std::string::npos) << d;
  checked_shot(d, sheet, "group-server-sheet");
  m.exit_program();
}

TEST(ZEBmonOnX, WithoutAServerTheRealConnectBox) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  const std::string dir = monitor_dir("nosrv", "tcp:127.0.0.1:" + std::to_string(srvtest::free_port()));
  Program p;
  p.start(dir, monitor_env(dir));
  ASSERT_FALSE(p.dump_with("pane 0 id=0 \"Ready\"").empty());
  const std::string focus = "xdotool search --sync --name 'ZEB - ZEBmon' windowraise windowfocus --sync >/dev/null";
  ASSERT_EQ(run(focus + "; xdotool key alt+c"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&Connection\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key o"), 0);
  std::string d = p.dump_with("msgbox title=");
  ASSERT_FALSE(d.empty()) << "no message box";
  EXPECT_NE(d.find("text=\"Could not connect to QSserver.\""), std::string::npos) << d;
  zwtest::Rect box = zwtest::parse_rect(d.substr(d.find("msgbox title=")), "px");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(d, m, std::regex("msgbox title=\"([^\"]*)\"")));
  zwtest::Picture shot;
  ASSERT_TRUE(wait_until([&] { return zwtest::grab(m[1], shots_dir() + "/nosrv-box.ppm", &shot); }, 10))
      << m[1] << ": " << zwtest::output_of("xdotool search --name '" + std::string(m[1]) + "' 2>&1; xdotool search --onlyvisible --name '.' getwindowname %@ 2>&1");
  EXPECT_EQ(shot.w, box.w);
  EXPECT_EQ(shot.h, box.h);
  EXPECT_GT(zwtest::ink(shot, {0, 0, shot.w, shot.h}, 2), 20) << "the box shows nothing";
  ASSERT_EQ(run("xdotool key Return"), 0);
  ASSERT_TRUE(wait_until([&] { return p.dump_with("Ready", 2).find("msgbox") == std::string::npos; }, 20));
  EXPECT_EQ(p.dump_with("Ready").find("node \""), std::string::npos);
  ASSERT_EQ(run(focus + "; xdotool key alt+f"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&File\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key x"), 0);
  ASSERT_TRUE(p.ended(20));
  EXPECT_EQ(p.status, 0);
}

// The screen point at the middle of row `row` of the list `id` in the top window `title`.
bool row_point(const std::string &dump, const std::string &title, int id, int row, int *x, int *y) {
  std::smatch m;
  if (!std::regex_search(dump, m, std::regex("text=\"" + title + "\" px=(-?\\d+),(-?\\d+),"))) return false;
  const int tx = std::stoi(m[1]), ty = std::stoi(m[2]);
  const std::string rest = m.suffix();
  if (!std::regex_search(rest, m, std::regex("id=" + std::to_string(id) + " text=\"[^\"]*\" px=(\\d+),(\\d+),"))) return false;
  const int lx = std::stoi(m[1]), ly = std::stoi(m[2]);
  const std::string rows = m.suffix();
  if (!std::regex_search(rows, m, std::regex("\n *row " + std::to_string(row) + " [^\n]* px=(\\d+),(\\d+),(\\d+),(\\d+)"))) return false;
  *x = tx + lx + std::stoi(m[1]) + 20;
  *y = ty + ly + std::stoi(m[2]) + std::stoi(m[4]) / 2;
  return true;
}

// The open message box: its text and title in the dump, grabbed and checked (its size, ink),
// then answered with Return.
void answer_box(Program &p, const std::string &text, const std::string &shot) {
  std::string d = p.dump_with("msgbox title=");
  ASSERT_FALSE(d.empty()) << "no message box for " << text;
  EXPECT_NE(d.find("text=\"" + text + "\""), std::string::npos) << d.substr(d.find("msgbox title="));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(d, m, std::regex("msgbox title=\"([^\"]*)\"")));
  const zwtest::Rect box = zwtest::parse_rect(d.substr(d.find("msgbox title=")), "px");
  zwtest::Picture pic;
  ASSERT_TRUE(wait_until([&] { return zwtest::grab(m[1], shots_dir() + "/" + shot + ".ppm", &pic); }, 10)) << m[1];
  EXPECT_EQ(pic.w, box.w);
  EXPECT_EQ(pic.h, box.h);
  EXPECT_GT(zwtest::ink(pic, {0, 0, pic.w, pic.h}, 2), 20) << "the box shows nothing";
  ASSERT_EQ(run("xdotool search --sync --name '^" + std::string(m[1]) + "$' windowfocus --sync >/dev/null; xdotool key Return"), 0);
  ASSERT_TRUE(wait_until([&] {
    const std::string now = p.dump_with("window", 2);
    return !now.empty() && now.find("msgbox") == std::string::npos;
  }, 20));
}

// The message composer of the real program, opened from the client menu by its mnemonic:
// type and subject chosen by keys, rows edited by typing, a Boolean by a double click, an
// array filled in the array editor with a replacement picked by a double click, a refused
// value's box, Send: the subscriber gets exactly the fields composed.
TEST(ZEBmonOnX, ComposerSendsWhatWasComposedToTheSubscriber) {
  if (zwtest::rerun_this_test_under_xvfb()) return;
  ASSERT_NE(getenv("DISPLAY"), nullptr);
  std::string base = served_dir("compose");
  srvtest::ServerProcess server(base + "/server");
  ASSERT_TRUE(server.serve()) << server.output();
  const std::string link = "tcp:127.0.0.1:" + std::to_string(server.tcp_port());
  qstest::PeerProcess sub;
  ASSERT_TRUE(sub.start({link, "--unique=/zx_s"}, QS_TEST_SESSION));
  ASSERT_TRUE(sub.wait_line("ready")) << server.output();
  ASSERT_TRUE(sub.send_line("mt zx_plain 7201 char str int4 real8 bool int2_array"));
  ASSERT_TRUE(sub.wait_line("ok mt"));
  ASSERT_TRUE(sub.send_line("sub /zx/subj"));
  ASSERT_TRUE(sub.wait_line("ok sub"));

  const std::string dir = monitor_dir("compose-mon", link);
  Program p;
  p.start(dir, monitor_env(dir));
  ASSERT_FALSE(p.dump_with("pane 0 id=0 \"Ready\"").empty()) << "no dump from the program";
  const std::string focus = "xdotool search --sync --name 'ZEB - ZEBmon' windowraise windowfocus --sync >/dev/null";
  ASSERT_EQ(run(focus + "; xdotool key alt+c"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&Connection\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key o"), 0);
  std::string d = p.dump_with("image=0 px=");
  ASSERT_FALSE(d.empty()) << "no server in the tree";
  int x = 0, y = 0;
  ASSERT_TRUE(node_point(d, "", true, &x, &y)) << d;
  ASSERT_EQ(run(at(x, y) + " click 1"), 0);
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("node \"/zx_s [", 2); return node_point(d, "/zx_s [", false, &x, &y); }, 20)) << d;

  // The client menu by a right click, Send Message by its mnemonic.
  ASSERT_EQ(run(at(x, y) + " click 3"), 0);
  d = p.dump_with("popupmenu px=");
  ASSERT_FALSE(d.empty()) << "no pop-up";
  EXPECT_NE(d.find("  item id=32782 \"S&end Message\" flags=enabled"), std::string::npos) << d;
  ASSERT_EQ(run("xdotool key e"), 0);
  const std::string title = "Send a Message";
  d = p.dump_with("entry 0 \"/zx/subj\"");
  ASSERT_FALSE(d.empty()) << "the composer has no subjects\n" << p.dump_with("window");
  const std::string compose = "xdotool search --sync --name '^Send a Message$' windowraise windowfocus --sync >/dev/null";

  // The type by keys in its box's list; the subject likewise (the first is taken at the start).
  ASSERT_TRUE(centre_of(d, title, 1038, &x, &y)) << d;
  ASSERT_EQ(run(compose + "; " + at(x, y) + " click 1"), 0);
  ASSERT_EQ(run("xdotool type --delay 30 zx_plain; xdotool key Return"), 0);
  d = p.dump_with("\"# of Int2 Array elements\"");
  ASSERT_FALSE(d.empty()) << "no rows for the type\n" << p.dump_with("window");
  ASSERT_TRUE(centre_of(d, title, 1037, &x, &y));
  ASSERT_EQ(run(at(x, y) + " click 1"), 0);
  ASSERT_EQ(run("xdotool key Down Up Return"), 0);
  d = p.dump_with("\"# of Int2 Array elements\"");
  ASSERT_NE(d.find("text=\"/zx/subj\""), std::string::npos) << d;
  zwtest::Picture opened = checked_shot(d, title, "compose-open");

  // Rows by typing and Return: the first printable key opens the edit with itself.
  const std::pair<int, const char *> typed[] = {{0, "q"}, {1, "hello"}, {2, "42"}, {5, "2"}};
  for (const auto &[row, text] : typed) {
    ASSERT_TRUE(row_point(d, title, 1039, row, &x, &y)) << d;
    ASSERT_EQ(run(at(x, y) + " click 1; xdotool type --delay 30 '" + std::string(text) + "'; xdotool key Return"), 0);
    ASSERT_FALSE(p.dump_with("row " + std::to_string(row) + " \"" + text + "\"").empty()) << text << "\n" << p.dump_with("window");
  }
  // A refused value: its box, and the row keeps its old value.
  ASSERT_TRUE(row_point(d, title, 1039, 3, &x, &y));
  ASSERT_EQ(run(at(x, y) + " click 1; xdotool type --delay 30 1x; xdotool key Return"), 0);
  answer_box(p, "Field requires a floating point value.", "compose-refused");
  ASSERT_FALSE(p.dump_with("row 3 \"0\" \"Real8\"").empty());
  ASSERT_EQ(run(compose + "; " + at(x, y) + " click 1; xdotool type --delay 30 2.5; xdotool key Return"), 0);
  ASSERT_FALSE(p.dump_with("row 3 \"2.5\"").empty());
  // The Boolean by a double click.
  ASSERT_TRUE(row_point(d, title, 1039, 4, &x, &y));
  ASSERT_EQ(run(at(x, y) + " click --repeat 2 --delay 80 1"), 0);
  d = p.dump_with("row 4 \"TRUE\" \"Boolean\"");
  ASSERT_FALSE(d.empty()) << p.dump_with("window");
  zwtest::Picture edited = checked_shot(d, title, "compose-edited");
  for (const zwtest::DumpControl &c : zwtest::dump_controls(d, title)) {
    if (c.id != 1039) continue;
    EXPECT_TRUE(zwtest::differs(opened, edited, c.win)) << "the rows did not change";
  }

  // Edit Array on the int2 array's row: elements typed with Enter, one replaced after a
  // double click, OK.
  ASSERT_TRUE(row_point(d, title, 1039, 5, &x, &y));
  ASSERT_EQ(run(at(x, y) + " click 1"), 0);
  ASSERT_TRUE(centre_of(d, title, 1092, &x, &y));
  ASSERT_EQ(run(at(x, y) + " click 1"), 0);
  d = p.dump_with("text=\"Edit Int2 Array\" px=");
  ASSERT_FALSE(d.empty()) << "no array editor\n" << p.dump_with("window");
  const std::string array = "xdotool search --sync --name '^Edit Int2 Array$' windowraise windowfocus --sync >/dev/null";
  ASSERT_EQ(run(array + "; xdotool type 3; xdotool key Return; xdotool type 4; xdotool key Return"), 0);
  d = p.dump_with("row 1 \"4\"");
  ASSERT_FALSE(d.empty()) << p.dump_with("window");
  ASSERT_TRUE(row_point(d, "Edit Int2 Array", 1086, 0, &x, &y)) << d;
  ASSERT_EQ(run(at(x, y) + " click --repeat 2 --delay 80 1"), 0);
  ASSERT_FALSE(p.dump_with("id=1087 text=\"3\"").empty());
  ASSERT_EQ(run("xdotool type 9; xdotool key Return"), 0);
  d = p.dump_with("row 0 \"9\"");
  ASSERT_FALSE(d.empty()) << p.dump_with("window");
  checked_shot(d, "Edit Int2 Array", "compose-array");
  ASSERT_TRUE(centre_of(d, "Edit Int2 Array", 1089, &x, &y));
  ASSERT_EQ(run(at(x, y) + " click 1"), 0);
  ASSERT_TRUE(wait_until([&] { d = p.dump_with("window", 2); return !d.empty() && d.find("text=\"Edit Int2 Array\"") == std::string::npos; }, 20))
      << (p.ended(0.1) ? "the program ended with " + std::to_string(p.status) : d);

  // Send: the box, and the subscriber's line.
  ASSERT_TRUE(centre_of(d, title, 1, &x, &y)) << d;
  ASSERT_EQ(run(compose + "; " + at(x, y) + " click 1"), 0);
  answer_box(p, "Message has been sent", "compose-sent");
  std::string line;
  ASSERT_TRUE(wait_until([&] { line = sub.read_line(0.2); return line.rfind("msg ", 0) == 0; }, 20)) << "nothing arrived";
  EXPECT_EQ(zwtest::one_blank(line), "msg zx_plain /zx/subj 113 \"hello\" 42 2.5 TRUE { 9 4 }");

  // Close, then File > Exit.
  d = p.dump_with("window");
  ASSERT_TRUE(centre_of(d, title, 2, &x, &y));
  ASSERT_EQ(run(compose + "; " + at(x, y) + " click 1"), 0);
  ASSERT_TRUE(wait_until([&] { return p.dump_with("window", 2).find("text=\"Send a Message\"") == std::string::npos; }, 20));
  ASSERT_EQ(run(focus + "; xdotool key alt+f"), 0);
  ASSERT_FALSE(p.dump_with("popup id=0 \"&File\" flags=enabled open").empty());
  ASSERT_EQ(run("xdotool key x"), 0);
  ASSERT_TRUE(p.ended(20));
  EXPECT_EQ(p.status, 0);
}

}  // namespace
