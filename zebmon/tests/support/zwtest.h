// Test support for the window layer: a private runtime folder, configuration home and the Qt
// offscreen platform for in-process tests, the built program's resource block, and waiting on
// conditions with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// For a test that needs the virtual X server: outside it, runs this very test again inside one
// and expects it to pass; true when the caller should return (the test ran in the child).
inline bool rerun_this_test_under_xvfb() {
  if (under_xvfb()) return false;
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  EXPECT_EQ(rerun_under_xvfb(std::string(info->test_suite_name()) + "." + info->name()), 0);
  return true;
}

// ---- the dump as data, and the screenshot check ----

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct DumpNode {
  std::string text;
  int image = -1;
  bool selected = false, has_icon = false;
  Rect px, icon;  // in the tree's own coordinates
};

// One window or control of the dump with what it shows.
struct DumpControl {
  std::string cls, kind, text, line;
  int id = 0, depth = 0;
  Rect px, win;  // win: in its top-level window's coordinates
  Rect viewport;  // where a report list draws its rows, in the list's coordinates
  bool visible = false;
  int rows = 0, entries = 0, filled_panes = 0;
  std::vector<DumpNode> nodes;
  std::string name() const { return cls + " id=" + std::to_string(id) + " \"" + text + "\""; }
  bool filled() const { return !text.empty() || rows > 0 || entries > 0 || filled_panes > 0 || !nodes.empty(); }
};

inline Rect parse_rect(const std::string &line, const std::string &key) {
  std::smatch m;
  Rect r;
  if (std::regex_search(line, m, std::regex(" " + key + "=(-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+)")))
    r = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  return r;
}

// The top-level window whose text is `title` and every control under it, in dump order.
inline std::vector<DumpControl> dump_controls(const std::string &dump, const std::string &title) {
  std::vector<DumpControl> out;
  std::istringstream in(dump);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const size_t ind = line.find_first_not_of(' ');
    if (ind == std::string::npos) continue;
    const std::string body = line.substr(ind);
    if (body.rfind("window ", 0) == 0) {
      std::smatch m;
      if (!std::regex_search(body, m, std::regex("class=(\\S+)(?: kind=(\\S+))? id=(-?\\d+) text=\"((?:[^\"\\\\]|\\\\.)*)\"")))
        continue;
      if (ind == 0) inside = m[4] == title;
      if (!inside) continue;
      DumpControl c;
      c.cls = m[1];
      c.kind = m[2];
      c.id = std::stoi(m[3]);
      c.text = m[4];
      c.line = body;
      c.depth = static_cast<int>(ind) / 2;
      c.px = parse_rect(body, "px");
      c.win = parse_rect(body, "win");
      c.visible = body.find("state=visible") != std::string::npos;
      out.push_back(c);
      continue;
    }
    if (!inside || out.empty() || ind == 0) {
      if (ind == 0) inside = false;
      continue;
    }
    DumpControl &c = out.back();
    if (body.rfind("row ", 0) == 0) ++c.rows;
    else if (body.rfind("viewport ", 0) == 0) c.viewport = parse_rect(body, "px");
    else if (body.rfind("entry ", 0) == 0) ++c.entries;
    else if (body.rfind("pane ", 0) == 0 && body.find("\"\"") == std::string::npos) ++c.filled_panes;
    else if (body.rfind("node ", 0) == 0) {
      DumpNode n;
      std::smatch m;
      if (std::regex_search(body, m, std::regex("^node \"((?:[^\"\\\\]|\\\\.)*)\""))) n.text = m[1];
      if (std::regex_search(body, m, std::regex(" image=(-?\\d+)"))) n.image = std::stoi(m[1]);
      n.selected = body.find(" selected") != std::string::npos;
      n.px = parse_rect(body, "px");
      n.has_icon = body.find(" icon=") != std::string::npos;
      n.icon = parse_rect(body, "icon");
      c.nodes.push_back(n);
    }
  }
  return out;
}

// A picture in RGB, as a PPM (P6) file holds it.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
    return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
  }
  void set(int x, int y, uint32_t c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
    rgb[i] = static_cast<uint8_t>(c >> 16);
    rgb[i + 1] = static_cast<uint8_t>(c >> 8);
    rgb[i + 2] = static_cast<uint8_t>(c);
  }
};

inline bool read_ppm(const std::string &path, Picture *p) {
  std::string data = read_file(path);
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  in >> magic >> p->w >> p->h >> maxval;
  if (magic != "P6" || p->w <= 0 || p->h <= 0 || maxval != 255) return false;
  in.get();
  const size_t n = static_cast<size_t>(p->w) * static_cast<size_t>(p->h) * 3;
  const size_t at = static_cast<size_t>(in.tellg());
  if (data.size() < at + n) return false;
  p->rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
  return true;
}

inline bool write_ppm(const std::string &path, const Picture &p) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << p.w << " " << p.h << "\n255\n";
  f.write(reinterpret_cast<const char *>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
  return static_cast<bool>(f);
}

// The standard output of a shell command.
inline std::string output_of(const std::string &cmd) {
  std::string out;
  if (FILE *f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// A word for the shell: the text in single quotes.
inline std::string shell_quoted(const std::string &text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
// The window-name pattern of xdotool that matches `title` whole (its regex characters taken
// as they are), quoted for the shell.
inline std::string title_pattern(const std::string &title) {
  std::string r = "^";
  for (char c : title) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) r += '\\';
    r += c;
  }
  return shell_quoted(r + "$");
}
// Grabs the X window of the top-level window titled `title` as a PPM.
inline bool grab(const std::string &title, const std::string &path, Picture *p) {
  std::string ids = output_of("xdotool search --name " + title_pattern(title) + " 2>/dev/null");
  std::istringstream in(ids);
  // Qt may keep an unmapped window of the same name (a dialog's own leader): the first that
  // can be grabbed.
  for (std::string id; in >> id;) {
    unlink(path.c_str());
    if (run("import -window " + id + " -depth 8 ppm:'" + path + "' 2>/dev/null") == 0 && read_ppm(path, p)) return true;
  }
  return false;
}

// Whether a colour is clearly unlike another.
inline bool unlike(uint32_t a, uint32_t b) {
  auto d = [&](int s) { return std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)); };
  return d(16) + d(8) + d(0) > 120;
}

// The pixels of the rect (clipped to the picture, inset by `inset`) clearly unlike the rect's
// most common colour.
inline int ink(const Picture &p, Rect r, int inset) {
  const int x0 = std::max(0, r.x + inset), y0 = std::max(0, r.y + inset);
  const int x1 = std::min(p.w, r.x + r.w - inset), y1 = std::min(p.h, r.y + r.h - inset);
  std::map<uint32_t, int> count;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) ++count[p.at(x, y)];
  if (count.empty()) return 0;
  uint32_t bg = 0;
  int best = -1;
  for (auto &[c, n] : count)
    if (n > best) best = n, bg = c;
  int n = 0;
  for (auto &[c, k] : count)
    if (unlike(c, bg)) n += k;
  return n;
}

// Whether the two grabs differ inside the rect.
inline bool differs(const Picture &a, const Picture &b, Rect r) {
  if (a.w != b.w || a.h != b.h) return true;
  for (int y = std::max(0, r.y); y < std::min(a.h, r.y + r.h); ++y)
    for (int x = std::max(0, r.x); x < std::min(a.w, r.x + r.w); ++x)
      if (a.at(x, y) != b.at(x, y)) return true;
  return false;
}

// The images a tree's image list holds: bitmaps of the resource folder by index, all of one
// size, and the palette index that is the mask colour (-1: an unmasked list).
struct ImageSet {
  std::string prefix;  // the files are <prefix><id>.txt
  std::vector<int> ids;
  int w = 0, h = 0;
  int mask = -1;
};
// The main tree's four images (white is the mask colour).
inline const ImageSet &tree_images() {
  static const ImageSet set{"tree", {137, 139, 140, 141}, 21, 23, 15};
  return set;
}
// The message viewer's field-type images (an unmasked list).
inline const ImageSet &field_images() {
  static const ImageSet set{"field", {178, 170, 177, 172, 174, 169, 171, 173, 175, 168, 176, 179, 182, 181, 183, 180, 184}, 28, 12, -1};
  return set;
}
// An image of the set as its image list holds it: a bitmap whose file has fewer rows than its
// height lacks them at the top, and rows below its height take the mask colour; palette
// indexes, -1 for a masked pixel.
inline std::vector<int> set_image(const ImageSet &set, int index, int *w, int *h) {
  std::vector<int> px;
  if (index < 0 || index >= static_cast<int>(set.ids.size())) return px;
  std::istringstream in(read_file(std::string(ZW_IMAGES) + "/" + set.prefix + std::to_string(set.ids[static_cast<size_t>(index)]) + ".txt"));
  int bw = 0, bh = 0;
  in >> bw >> bh;
  std::vector<std::string> rows;
  std::string row;
  while (in >> row) rows.push_back(row);
  *w = set.w;
  *h = set.h;
  px.assign(static_cast<size_t>(set.w * set.h), -1);
  const int skip = bh - static_cast<int>(rows.size());
  for (int y = std::max(0, skip); y < std::min(bh, set.h); ++y) {
    const std::string &r = rows[static_cast<size_t>(y - skip)];
    for (int x = 0; x < std::min({set.w, bw, static_cast<int>(r.size())}); ++x) {
      int v = std::stoi(std::string(1, r[static_cast<size_t>(x)]), nullptr, 16);
      px[static_cast<size_t>(y * set.w + x)] = v == set.mask ? -1 : v;
    }
  }
  return px;
}
// Checks a grab of the top-level window `title` against the dump: the grab has the window's
// size; every visible control with text, rows, nodes, entries or pane texts holds ink in its
// rect and every visible empty list or tree none; every node's icon equals its bitmap pixel
// for pixel (masked pixels all of one colour, the background), the images of the window's
// trees being `images`.  Each failure names the control; on failure the grab and a copy with
// the failed rects marked stay in the screenshots folder under `name`.
inline std::vector<std::string> check_shot(const Picture &p, const std::string &dump, const std::string &title,
                                           const std::string &name, const ImageSet &images = tree_images()) {
  std::vector<std::string> fails;
  std::vector<Rect> marks;
  std::vector<DumpControl> cs = dump_controls(dump, title);
  if (cs.empty()) return {"no window \"" + title + "\" in the dump"};
  if (p.w != cs[0].px.w || p.h != cs[0].px.h)
    fails.push_back("grab " + std::to_string(p.w) + "x" + std::to_string(p.h) + " but the dump says " + std::to_string(cs[0].px.w) +
                    "x" + std::to_string(cs[0].px.h));
  // A control is visible when it and every window above it are.
  std::vector<bool> shown(cs.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    shown[i] = cs[i].visible;
    for (size_t j = i; j-- > 0;)
      if (cs[j].depth < cs[i].depth) {
        shown[i] = shown[i] && shown[j];
        break;
      }
  }
  for (size_t i = 1; i < cs.size(); ++i) {
    const DumpControl &c = cs[i];
    if (!shown[i] || c.win.w <= 4 || c.win.h <= 4) continue;
    const bool list = c.kind == "listbox" || c.kind == "listview" || c.kind == "tree" || c.kind == "treeview";
    const bool plain = c.kind == "static" || c.kind == "button" || c.kind == "combobox" || c.kind == "edit" || c.kind == "statusbar";
    if (!list && !plain) continue;
    if (c.filled()) {
      if (ink(p, c.win, 1) < 4) {
        fails.push_back(c.name() + ": no ink in its rect");
        marks.push_back(c.win);
      }
    } else if (list) {
      // An empty report list shows its column captions and scroll bars alone: no ink where
      // its rows go.
      Rect body = c.win;
      if (c.viewport.w > 0) body = {c.win.x + c.viewport.x, c.win.y + c.viewport.y, c.viewport.w, c.viewport.h};
      if (ink(p, body, c.viewport.w > 0 ? 1 : 3) > 0) {
        fails.push_back(c.name() + ": empty, yet ink in its rect");
        marks.push_back(body);
      }
    }
    for (const DumpNode &n : c.nodes) {
      if (!n.has_icon || n.selected) continue;  // a selected item's icon is drawn tinted
      int w = 0, h = 0;
      std::vector<int> want = set_image(images, n.image, &w, &h);
      Rect r{c.win.x + n.icon.x, c.win.y + n.icon.y, n.icon.w, n.icon.h};
      bool ok = !want.empty() && r.w == w && r.h == h && r.x >= 0 && r.y >= 0 && r.x + w <= p.w && r.y + h <= p.h;
      int64_t mask = -1;
      for (int y = 0; ok && y < h; ++y)
        for (int x = 0; ok && x < w; ++x) {
          const int v = want[static_cast<size_t>(y * w + x)];
          const uint32_t got = p.at(r.x + x, r.y + y);
          if (v < 0) {
            if (mask < 0) mask = got;
            ok = got == static_cast<uint32_t>(mask);
          } else {
            ok = got == zres::kPalette[static_cast<size_t>(v)];
          }
        }
      if (!ok) {
        fails.push_back(c.name() + ": the icon of node \"" + n.text + "\" is not image " + std::to_string(n.image));
        marks.push_back(r);
      }
    }
  }
  if (!fails.empty()) {
    write_ppm(shots_dir() + "/" + name + ".ppm", p);
    Picture marked = p;
    for (const Rect &r : marks)
      for (int k = 0; k < 2; ++k) {
        for (int x = r.x - k; x < r.x + r.w + k; ++x) marked.set(x, r.y - 1 - k, 0xFF0000), marked.set(x, r.y + r.h + k, 0xFF0000);
        for (int y = r.y - k; y < r.y + r.h + k; ++y) marked.set(r.x - 1 - k, y, 0xFF0000), marked.set(r.x + r.w + k, y, 0xFF0000);
      }
    write_ppm(shots_dir() + "/" + name + "-marked.ppm", marked);
  }
  return fails;
}

// The text with every run of blanks made one blank and none at the ends (a message's text
// form joined into one line).
inline std::string one_blank(const std::string &text) {
  std::string out;
  for (char c : text)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Joins check_shot's failures for a test message.
inline std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += x + "\n";
  return s;
}

}  // namespace zwtest

// Each test file registers the environment once.
#define ZWTEST_ENVIRONMENT() \
  static ::testing::Environment *const zwtest_env_ = ::testing::AddGlobalTestEnvironment(new zwtest::Environment)
