// The monitor's resource compiler.
//
//   zebrc compile <script> <out.res> <header>...   writes the resource block of the script
//   zebrc append <program> <block.res>             puts the block after the program's last ELF
//                                                  byte, replacing any block already there
//
// The script is line based: a statement per line, "#" starts a comment, texts are in double
// quotes with the escapes \n \t \" and \\.  Numbers may be written as names: every
// "#define NAME value" and "constexpr <type> NAME = value;" of the headers given defines one, and
// "A|B" joins values.  Entries are written in the order of the script.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "resblock.h"

namespace {

// Thrown for each problem the tool finds itself. It does not derive from std::exception, so it
// needs its own catch clauses: compile() puts the script path and line in front of the text, and
// main prints it and returns 1.
struct Error {
  std::string what;
};

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error{"cannot read " + path};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Numeric names from the headers, filled by read_names() and looked up by number(). main loads the
// headers before it calls compile(), because a name has to be known when its statement is reached.
// A name defined twice keeps the later value.
std::map<std::string, long> g_names;

// Goes through a header line by line and splits on white space; it does no real preprocessing. A
// line counts only if its first word is exactly "#define" or "constexpr", and a value that isn't a
// plain number is passed over without an error, since headers hold plenty of other definitions.
void read_names(const std::string &path) {
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string w, name, eq, value;
    l >> w;
    if (w == "#define") {
      l >> name >> value;
    } else if (w == "constexpr") {
      std::string type;
      l >> type >> name >> eq >> value;
      if (eq != "=") continue;
      // The semicolon sticks to the value when splitting on spaces: "constexpr int A = 5;" gives
      // "5;", which becomes "5" here.
      if (!value.empty() && value.back() == ';') value.pop_back();
    } else {
      continue;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so it must be zeroed first for the range
    // test below to mean anything.
    errno = 0;
    long v = std::strtol(value.c_str(), &end, 0);
    if (!value.empty() && end && *end == '\0' && errno == 0) g_names[name] = v;
  }
}

// Splits the word at each '|' and ORs the parts together. Base 0 takes decimal, 0x hex and octal
// with a leading 0, so "0x10|3" gives 0x13 and "010" gives 8.
long number(const std::string &tok) {
  long v = 0;
  size_t start = 0;
  while (start <= tok.size()) {
    size_t bar = tok.find('|', start);
    std::string part = tok.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    char *end = nullptr;
    long x = std::strtol(part.c_str(), &end, 0);
    // A part that strtol can't use up to its last character is looked up as a name. An empty part,
    // as in "A|" or "", ends up here too and is refused, because read_names() stores no empty
    // name.
    if (part.empty() || *end != '\0') {
      auto it = g_names.find(part);
      if (it == g_names.end()) throw Error{"unknown name " + part};
      x = it->second;
    }
    v |= x;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return v;
}

// Splits a line into words; a quoted text is one word that starts with '"' (kept as a marker).
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (isspace(static_cast<unsigned char>(line[i]))) {
      // The loop treats '#' and '"' specially only at the start of a word. Inside an unquoted word
      // they are ordinary characters, so a#b stays one word.
      ++i;
    } else if (line[i] == '#') {
      break;
    } else if (line[i] == '"') {
      std::string t = "\"";
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          char c = line[++i];
          // Only n and t change their meaning; other escaped characters stand for themselves,
          // which covers \" and \\.
          t += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
          t += line[i];
        }
      }
      if (i >= line.size()) throw Error{"unterminated text"};
      ++i;
      // The marker means that no word is ever empty, even for "", so callers may look at the first
      // character of a word without testing its length.
      out.push_back(t);
    } else {
      size_t j = i;
      while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) ++j;
      out.push_back(line.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// Takes the marker off again. An unquoted word is refused, so a forgotten pair of quotes is
// reported instead of being taken as text.
std::string text(const std::string &w) {
  if (w.empty() || w[0] != '"') throw Error{"text expected, got " + w};
  return w.substr(1);
}

// The split script and the reading position shared by compile() and menu_level(). The lines vector
// isn't changed once reading starts, so references returned by next() stay valid while further
// statements are taken.
struct Script {
  std::vector<std::vector<std::string>> lines;
  // Source line number of each entry in lines, index for index. Blank and comment lines are
  // counted but not stored, so the two numberings differ.
  std::vector<int> numbers;
  // Index of the next statement to take; the one being handled is at - 1, which is what the error
  // messages use.
  size_t at = 0;
  std::string dir;
  const std::vector<std::string> &next() {
    if (at >= lines.size()) throw Error{"unexpected end of script"};
    return lines[at++];
  }
};

// Trailing "flags=N" of a statement.
uint16_t flags_of(const std::vector<std::string> &w, uint16_t dflt) {
  for (const std::string &x : w)
    if (x.rfind("flags=", 0) == 0) return static_cast<uint16_t>(number(x.substr(6)));
  return dflt;
}

zres::Image read_image(const std::string &path, bool icon) {
  // An image file: "W H" then H rows of W characters, each a hex digit (a palette index) or,
  // in icons, '.' for a transparent pixel.
  std::istringstream in(read_file(path));
  zres::Image img;
  in >> img.width >> img.height;
  // The limits are tested before pixels are read, so a broken header can't ask for a huge image.
  if (!in || img.width <= 0 || img.height <= 0 || img.width > 256 || img.height > 256) throw Error{path + ": bad size"};
  std::string row;
  for (int y = 0; y < img.height; ++y) {
    in >> row;
    if (static_cast<int>(row.size()) != img.width) throw Error{path + ": row " + std::to_string(y) + " has the wrong width"};
    for (char c : row) {
      bool clear = c == '.';
      if (clear && !icon) throw Error{path + ": '.' only in icons"};
      // A transparent pixel gets index 0 and is told apart only by its mask byte. Hex digits must
      // be lower case: 'c' gives 12, while 'C' gives -1 and is refused.
      int v = clear ? 0 : isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (v < 0) throw Error{path + ": bad pixel"};
      img.pixels.push_back(static_cast<uint8_t>(v));
      img.mask.push_back(clear ? 1 : 0);
    }
  }
  return img;
}

// SOURCE_DATE_EPOCH, when set, replaces the clock so that repeated builds give identical bytes,
// and gmtime_r keeps the local time zone out of it. The value 0 gives "Thu Jan  1 00:00:00 1970"
// and a newline.
std::string compile_date() {
  time_t t = time(nullptr);
  if (const char *e = getenv("SOURCE_DATE_EPOCH"); e && *e) t = static_cast<time_t>(std::strtoll(e, nullptr, 10));
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &tm);
  return buf;
}

// Reads statements up to the "end" of its own level. A popup calls it again, so the inner call
// takes the popup's "end" and the outer one carries on after it. A missing "end" runs into the
// end-of-script error of next().
std::vector<zres::MenuItem> menu_level(Script &s) {
  std::vector<zres::MenuItem> items;
  for (;;) {
    const auto &w = s.next();
    if (w[0] == "end") return items;
    zres::MenuItem m;
    if (w[0] == "popup") {
      // at() is used on purpose: a missing word throws std::out_of_range, which compile() turns
      // into "missing argument" with the line number.
      m.text = text(w.at(1));
      for (size_t i = 2; i < w.size(); ++i) m.flags |= w[i] == "grayed" ? 1 : 0;
      m.flags |= 0x10;
      m.items = menu_level(s);
      if (m.items.empty()) throw Error{"empty popup"};
    } else if (w[0] == "item") {
      m.text = text(w.at(1));
      m.id = static_cast<uint16_t>(number(w.at(2)));
      for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] == "grayed") m.flags |= 1;
        else if (w[i] == "checked") m.flags |= 8;
        else throw Error{"unknown item flag " + w[i]};
      }
    } else if (w[0] != "separator") {
      throw Error{"unknown menu statement " + w[0]};
    }
    items.push_back(std::move(m));
  }
}

// Virtual key codes of letters and digits equal their upper case ASCII codes, so "s" gives 0x53.
// Other keys are looked up as names: "F5" needs VK_F5 from one of the headers.
uint16_t key_code(const std::string &k) {
  if (k.size() == 1 && isalnum(static_cast<unsigned char>(k[0]))) return static_cast<uint16_t>(toupper(k[0]));
  return static_cast<uint16_t>(number("VK_" + k));
}

// Values given on the command line as NAME=value: each @NAME@ in the script becomes the value
// (the build's version, so that the program's texts and version block have the package's).
std::map<std::string, std::string> &defines() {
  static std::map<std::string, std::string> d;
  return d;
}

// Runs on the raw script before it is split into words, so a value put between quotes still goes
// through the escape handling of words().
std::string substituted(std::string text) {
  for (const auto &[name, value] : defines()) {
    const std::string token = "@" + name + "@";
    // The search goes on behind the inserted value, so a value that contains its own token doesn't
    // loop forever.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  }
  return text;
}

// Reads and splits the whole script first, then turns each top-level statement into entries of one
// Block and writes the block at the end. An error in the script therefore leaves the output file
// untouched.
int compile(const std::string &script_path, const std::string &out_path) {
  Script s;
  {
    std::istringstream in(substituted(read_file(script_path)));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      auto w = words(line);
      if (!w.empty()) {
        s.lines.push_back(std::move(w));
        s.numbers.push_back(n);
      }
    }
    size_t slash = script_path.rfind('/');
    // Image paths are taken relative to the script, not to the working directory: "res/a.rc" gives
    // "res", and "a.rc" gives ".".
    s.dir = slash == std::string::npos ? "." : script_path.substr(0, slash);
  }
  zres::Block b;
  b.date = compile_date();
  // Entry 0 comes from no statement; it is put in front, so the script's own entries start at
  // index 1.
  b.entries.emplace_back();
  b.entries[0].language = 0;
  // Encoded icons by name, kept so that a later icongroup can give their size in bytes and pixels.
  std::map<uint16_t, std::string> icon_data;
  try {
    while (s.at < s.lines.size()) {
      // A copy, because the branches below take further statements while w and kind are still in
      // use.
      const auto w = s.next();
      zres::Entry e;
      const std::string &kind = w[0];
      if (kind == "icon" || kind == "bitmap") {
        // The type values here and below are the Win32 resource type numbers, such as 3 for an
        // icon and 2 for a bitmap.
        e.type = kind == "icon" ? 3 : 2;
        e.name = static_cast<uint16_t>(number(w.at(1)));
        zres::Image img = read_image(s.dir + "/" + text(w.at(2)), kind == "icon");
        e.data = kind == "icon" ? zres::EncodeIcon(img) : zres::EncodeBitmap(img);
        e.mem_flags = flags_of(w, 0x1030);
        if (kind == "icon") icon_data[e.name] = e.data;
      } else if (kind == "icongroup") {
        e.type = 14;
        e.name = static_cast<uint16_t>(number(w.at(1)));
        std::vector<zres::IconDirEntry> dir;
        for (size_t i = 2; i < w.size() && w[i].rfind("flags=", 0) != 0; ++i) {
          auto id = static_cast<uint16_t>(number(w[i]));
          auto it = icon_data.find(id);
          // An icon must stand before the group that names it, as its data is needed for the
          // directory entry.
          if (it == icon_data.end()) throw Error{"icon group names an icon not yet given"};
          zres::Image img;
          std::string why;
          zres::DecodeImage(it->second, true, &img, nullptr, &why);
          // A side of 256 pixels becomes 0 in the 8-bit field, which is how an icon directory
          // writes 256.
          dir.push_back({static_cast<uint8_t>(img.width), static_cast<uint8_t>(img.height), 4,
                         static_cast<uint32_t>(it->second.size()), id});
        }
        e.data = zres::EncodeIconGroup(dir);
        e.mem_flags = flags_of(w, 0x1030);
      } else if (kind == "toolbar") {
        e.type = 241;
        e.name = static_cast<uint16_t>(number(w.at(1)));
        zres::Toolbar t;
        t.width = static_cast<uint16_t>(number(w.at(2)));
        t.height = static_cast<uint16_t>(number(w.at(3)));
        for (size_t i = 4; i < w.size() && w[i].rfind("flags=", 0) != 0; ++i)
          t.ids.push_back(static_cast<uint16_t>(number(w[i])));
        e.data = zres::EncodeToolbar(t);
        e.mem_flags = flags_of(w, 0x1030);
      } else if (kind == "menu") {
        e.type = 4;
        e.name = static_cast<uint16_t>(number(w.at(1)));
        e.mem_flags = flags_of(w, 0x1030);
        e.data = zres::EncodeMenu(menu_level(s));
      } else if (kind == "accelerators") {
        e.type = 9;
        e.name = static_cast<uint16_t>(number(w.at(1)));
        e.mem_flags = flags_of(w, 0x1030);
        std::vector<zres::Accel> a;
        for (;;) {
          const auto &k = s.next();
          if (k[0] == "end") break;
          if (k[0] != "key" || k.size() < 3) throw Error{"key <key> [ctrl] [shift] [alt] <command> expected"};
          zres::Accel x;
          // Flag 1 says that the key is a virtual key code, which is what key_code() returns.
          x.flags = 1;
          x.key = key_code(k[1]);
          // Words between the key and the last word are modifiers; the last is the command. "key S
          // ctrl 100" gives key 0x53, flags 1|8 = 9 and command 100.
          for (size_t i = 2; i + 1 < k.size(); ++i) {
            if (k[i] == "ctrl") x.flags |= 0x08;
            else if (k[i] == "shift") x.flags |= 0x04;
            else if (k[i] == "alt") x.flags |= 0x10;
            else throw Error{"unknown key modifier " + k[i]};
          }
          x.command = static_cast<uint16_t>(number(k.back()));
          a.push_back(x);
        }
        e.data = zres::EncodeAccels(a);
      } else if (kind == "dialog") {
        e.type = 5;
        e.name = static_cast<uint16_t>(number(w.at(1)));
        e.mem_flags = flags_of(w, 0x1030);
        zres::Dialog d;
        d.x = static_cast<int16_t>(number(w.at(2)));
        d.y = static_cast<int16_t>(number(w.at(3)));
        d.cx = static_cast<int16_t>(number(w.at(4)));
        d.cy = static_cast<int16_t>(number(w.at(5)));
        for (;;) {
          const auto &k = s.next();
          if (k[0] == "end") break;
          if (k[0] == "style") {
            d.style = static_cast<uint32_t>(number(k.at(1)));
          } else if (k[0] == "exstyle") {
            d.ex_style = static_cast<uint32_t>(number(k.at(1)));
          } else if (k[0] == "caption") {
            d.caption = text(k.at(1));
          } else if (k[0] == "font") {
            d.point_size = static_cast<uint16_t>(number(k.at(1)));
            d.face = text(k.at(2));
          } else if (k[0] == "control") {
            // control <class> <text or @resource> <id> <x> <y> <cx> <cy> <style> [exstyle]
            if (k.size() < 9) throw Error{"control needs class, text, id, x, y, cx, cy and style"};
            zres::DialogItem it;
            // Predefined window classes are stored as the number the dialog format reserves for
            // them; other classes must be given as quoted names.
            static const std::map<std::string, uint16_t> atoms = {
                {"button", 0x80}, {"edit", 0x81}, {"static", 0x82}, {"listbox", 0x83}, {"scrollbar", 0x84}, {"combobox", 0x85}};
            if (k[1][0] == '"') it.class_name = text(k[1]);
            else if (auto a = atoms.find(k[1]); a != atoms.end()) it.class_atom = a->second;
            else throw Error{"unknown control class " + k[1]};
            // "@" and a number or name refers to a resource instead of giving a text. It has no
            // closing "@", unlike the tokens that substituted() replaces.
            if (k[2][0] == '@') it.text_id = static_cast<uint16_t>(number(k[2].substr(1)));
            else it.text = text(k[2]);
            it.id = static_cast<uint16_t>(number(k[3]));
            it.x = static_cast<int16_t>(number(k[4]));
            it.y = static_cast<int16_t>(number(k[5]));
            it.cx = static_cast<int16_t>(number(k[6]));
            it.cy = static_cast<int16_t>(number(k[7]));
            it.style = static_cast<uint32_t>(number(k[8]));
            if (k.size() > 9) it.ex_style = static_cast<uint32_t>(number(k[9]));
            d.items.push_back(std::move(it));
          } else {
            throw Error{"unknown dialog statement " + k[0]};
          }
        }
        e.data = zres::EncodeDialog(d);
      } else if (kind == "strings") {
        // Strings go into blocks of 16 by number; the blocks are written in the order in which
        // their first string appears.
        std::vector<uint16_t> order;
        std::map<uint16_t, zres::StringBlock> blocks;
        // Keyed by block number, not string id, and applied after "end", so blockflags may stand
        // before or after the strings it concerns.
        std::map<uint16_t, uint16_t> block_flags;
        for (;;) {
          const auto &k = s.next();
          if (k[0] == "end") break;
          if (k[0] == "blockflags") {
            block_flags[static_cast<uint16_t>(number(k.at(1)))] = static_cast<uint16_t>(number(k.at(2)));
            continue;
          }
          auto id = static_cast<uint16_t>(number(k[0]));
          // The block is the id divided by 16, plus 1, and the low four bits are the place in it:
          // string 17 goes to block 2, place 1.
          auto blk = static_cast<uint16_t>((id >> 4) + 1);
          if (!blocks.count(blk)) order.push_back(blk);
          std::string &slot = blocks[blk][id & 15];
          // An empty place means that no string was given, so this test finds duplicates only
          // because empty texts are refused below.
          if (!slot.empty()) throw Error{"string " + std::to_string(id) + " given twice"};
          slot = text(k.at(1));
          if (slot.empty()) throw Error{"empty string " + std::to_string(id)};
        }
        for (uint16_t blk : order) {
          zres::Entry se;
          se.type = 6;
          se.name = blk;
          se.mem_flags = block_flags.count(blk) ? block_flags[blk] : 0x1030;
          se.data = zres::EncodeStrings(blocks[blk]);
          b.entries.push_back(std::move(se));
        }
        // This statement can yield several entries, which have been added above, so the single
        // entry e is not used.
        continue;
      } else if (kind == "version") {
        e.type = 16;
        e.name = static_cast<uint16_t>(number(w.at(1)));
        e.mem_flags = flags_of(w, 0x0030);
        zres::VersionInfo v;
        for (;;) {
          const auto &k = s.next();
          if (k[0] == "end") break;
          // Reads word i of the current statement as a number; a missing word throws and is
          // reported like any other missing argument.
          auto n = [&](size_t i) { return static_cast<uint32_t>(number(k.at(i))); };
          if (k[0] == "fileversion") { v.file_ms = n(1); v.file_ls = n(2); }
          else if (k[0] == "productversion") { v.product_ms = n(1); v.product_ls = n(2); }
          else if (k[0] == "flagsmask") v.flags_mask = n(1);
          else if (k[0] == "flags") v.flags = n(1);
          else if (k[0] == "os") v.os = n(1);
          else if (k[0] == "filetype") v.type = n(1);
          else if (k[0] == "value") v.strings.emplace_back(text(k.at(1)), text(k.at(2)));
          else if (k[0] == "translation") { v.code_page = static_cast<uint16_t>(n(1)); v.language = static_cast<uint16_t>(n(2)); }
          else throw Error{"unknown version statement " + k[0]};
        }
        e.data = zres::EncodeVersion(v);
      } else {
        throw Error{"unknown statement " + kind};
      }
      std::string why;
      // The encoded entry is read back before it is added, so a mismatch stops the build at the
      // statement that caused it. For a statement with a body, the line reported is that of its
      // "end".
      if (!zres::CheckEntry(e, &why)) throw Error{"entry does not read back: " + why};
      b.entries.push_back(std::move(e));
    }
  } catch (const Error &err) {
    // The line is that of the last statement taken, so an error inside a menu or dialog points at
    // the inner statement, not the opening one.
    int line = s.at == 0 ? 0 : s.numbers[s.at - 1];
    throw Error{script_path + ":" + std::to_string(line) + ": " + err.what};
  } catch (const std::out_of_range &) {
    int line = s.at == 0 ? 0 : s.numbers[s.at - 1];
    throw Error{script_path + ":" + std::to_string(line) + ": missing argument"};
  }
  // The second argument is the file offset where the block starts: 0 here, as the block has the
  // file to itself. append() writes it again with its real offset.
  std::string block = zres::WriteBlock(b, 0);
  std::ofstream f(out_path, std::ios::binary | std::ios::trunc);
  f << block;
  // A failed open or write leaves the stream in a failed state, so this one test reports both.
  if (!f.flush()) throw Error{"cannot write " + out_path};
  return 0;
}

// Builds the complete new program in memory and swaps it in with a rename, so the old file stays
// whole until the new one is ready.
int append(const std::string &program, const std::string &block_path) {
  std::string file = read_file(program);
  std::string block = read_file(block_path);
  size_t end = zres::ElfEnd(file);
  if (end == 0) throw Error{program + " is not an ELF file"};
  zres::Block b;
  size_t start = 0;
  std::string why;
  if (!zres::ReadBlock(block, &b, &start, &why) || start != 0) throw Error{block_path + ": " + why};
  // Cutting at the ELF end drops an earlier block. With an end of 1000 and a file of 1300 bytes,
  // the last 300 go and the new block starts at 1000.
  std::string out = file.substr(0, end) + zres::WriteBlock(b, static_cast<uint32_t>(end));
  // When nothing would change the program isn't touched, so a second run keeps its modification
  // time.
  if (out == file) return 0;
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) throw Error{"cannot stat " + program};
  // The temporary file lies beside the program because rename works only within one file system.
  std::string tmp = program + ".zebrc";
  {
    // The inner scope closes the stream before the file is given its mode and renamed.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out;
    if (!f.flush()) throw Error{"cannot write " + tmp};
  }
  // A newly created file lacks the program's mode, so the execute and other permission bits are
  // copied first; the program never appears under its name without them.
  if (chmod(tmp.c_str(), st.st_mode & 07777) != 0 || rename(tmp.c_str(), program.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw Error{"cannot replace " + program};
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc >= 4 && std::strcmp(argv[1], "compile") == 0) {
      for (int i = 4; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        // An argument with '=' after its first character is a definition, anything else a header
        // path. Only the first '=' splits, so "A=b=c" gives A the value "b=c".
        if (eq != nullptr && eq != argv[i]) {
          defines()[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
        } else {
          read_names(argv[i]);
        }
      }
      return compile(argv[2], argv[3]);
    }
    if (argc == 4 && std::strcmp(argv[1], "append") == 0) return append(argv[2], argv[3]);
    std::fprintf(stderr, "usage: zebrc compile <script> <out.res> <header or NAME=value>... | zebrc append <program> <block.res>\n");
    // Wrong usage returns 2, to tell it from a failed run, which returns 1.
    return 2;
  } catch (const Error &e) {
    std::fprintf(stderr, "zebrc: %s\n", e.what.c_str());
    return 1;
  }
}
