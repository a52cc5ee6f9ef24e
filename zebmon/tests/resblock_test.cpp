// The resource block appended to the built program: its layout, its entries, the menus,
// accelerators and strings read back, re-appending, and damaged blocks refused.
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "internal.h"
#include "resource.h"
#include "zwtest.h"

namespace {

using zwtest::read_file;

// Numbers in the block are stored high byte first on every machine. There is no bounds check, so
// the caller makes sure that four bytes follow the offset.
uint32_t be32(const std::string &s, size_t at) { return qs::load_uint<uint32_t>(s.data() + at, true); }

// One program file with the block read from it; start is the file offset where the block begins,
// so the bytes before it are the program itself.
struct Parsed {
  std::string file;
  zres::Block block;
  size_t start = 0;
};

// Reads and parses the program once, on the first call, and shares the result between the tests. A
// failed read is reported in the test that happens to call first, and later tests then work on
// whatever was parsed.
const Parsed &built() {
  static Parsed p = [] {
    Parsed x;
    x.file = read_file(zwtest::program());
    std::string error;
    EXPECT_TRUE(zres::ReadBlock(x.file, &x.block, &x.start, &error)) << error;
    return x;
  }();
  return p;
}

// Returns null when there is no such entry. The pointer leads into the static data of built(), so
// it stays valid for the whole run.
const zres::Entry *entry(uint16_t type, uint16_t name) {
  for (const zres::Entry &e : built().block.entries)
    if (e.type == type && e.name == name) return &e;
  return nullptr;
}

TEST(ResourceBlock, FooterHeaderAndSizeWord) {
  const std::string &f = built().file;
  // Keeps the subtractions from the file size below from wrapping around on a truncated program.
  ASSERT_GT(f.size(), 1000u);
  // The footer is 164 bytes: 80 of text padded with zeros, a 4-byte offset at 80 and 80 zero bytes
  // from 84 on.
  std::string foot = f.substr(f.size() - 164);
  EXPECT_EQ(foot.substr(0, 80), std::string(zres::kFooterText) + std::string(80 - strlen(zres::kFooterText), '\0'));
  EXPECT_EQ(foot.substr(84), std::string(80, '\0'));
  size_t off = be32(foot, 80);
  EXPECT_EQ(off, zres::ElfEnd(f)) << "the block starts right after the program's last ELF byte";
  EXPECT_EQ(f.substr(off, strlen(zres::kHeaderText)), zres::kHeaderText);
  // The name has 14 characters; comparing 15 bytes checks its terminating zero as well.
  EXPECT_EQ(f.substr(off + 80, 15), std::string("sol2/qsmon.res") + '\0');
  // The header takes 288 bytes: 80 of text, 80 for the name, 40 for the date, 4 for the size, 4
  // for the format word and 80 zeros. The size therefore counts from offset 288 up to the footer.
  EXPECT_EQ(be32(f, off + 200), f.size() - 164 - (off + 288)) << "size word: first entry to footer";
  EXPECT_EQ(be32(f, off + 204), 0x00030200u);
  EXPECT_EQ(f.substr(off + 208, 80), std::string(80, '\0'));
  std::string date = f.substr(off + 160, 40);
  // The ctime text is 24 characters long, so its newline is at index 24.
  EXPECT_EQ(date[24], '\n') << "ctime form";
}

TEST(ResourceBlock, EntriesTypesFlagsAndLanguage) {
  const auto &en = built().block.entries;
  ASSERT_FALSE(en.empty());
  // Entry 0 is an empty marker with type 0 and name 0, which is why the loops below begin at 1.
  EXPECT_EQ(en[0].type, 0);
  EXPECT_EQ(en[0].name, 0);
  EXPECT_TRUE(en[0].data.empty());
  // Memory flags: 0x1070 for menus 128 and 181 and string blocks 9 and 3585, 0x0070 for the
  // accelerators, 0x0030 for bitmap 128 and the version block, 0x1030 for the others.
  std::map<std::pair<int, int>, int> special = {{{4, 128}, 0x1070}, {{4, 181}, 0x1070}, {{6, 9}, 0x1070},
                                                {{6, 3585}, 0x1070}, {{9, 128}, 0x0070}, {{2, 128}, 0x0030},
                                                {{16, 1}, 0x0030}};
  std::vector<int> string_blocks;
  for (size_t i = 1; i < en.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(en[i].type) + "/" + std::to_string(en[i].name));
    EXPECT_EQ(en[i].language, 0x0409);
    auto s = special.find({en[i].type, en[i].name});
    EXPECT_EQ(en[i].mem_flags, s == special.end() ? 0x1030 : s->second);
    if (en[i].type == 6) string_blocks.push_back(en[i].name);
  }
  // Compared as a vector, so the order in the file counts too: blocks 2049 and 2050 come last
  // although their numbers are lower than most.
  EXPECT_EQ(string_blocks, (std::vector<int>{9, 3585, 3601, 3602, 3603, 3604, 3605, 3606, 3697, 3713, 3825, 3826, 3841, 2049, 2050}));
  // The inventory: 77 entries with the marker.
  std::set<std::pair<int, int>> want = {{3, 1}, {3, 2}, {14, 129}, {241, 128}, {4, 128}, {4, 143}, {4, 146},
                                        {4, 147}, {4, 180}, {4, 181}, {9, 128}, {16, 1}, {2, 128}};
  for (int b : {137, 139, 140, 141}) want.insert({2, b});
  for (int b = 167; b <= 184; ++b) want.insert({2, b});
  for (int d : {100, 102, 106, 131, 132, 133, 130, 181, 134, 159, 150, 151, 152, 154, 155, 156, 157, 153, 158, 160, 161, 162,
                163, 169, 183, 186})
    want.insert({5, d});
  for (int s : string_blocks) want.insert({6, s});
  std::set<std::pair<int, int>> got;
  for (size_t i = 1; i < en.size(); ++i) got.insert({en[i].type, en[i].name});
  // Sets ignore order, so this checks only which resources exist.
  EXPECT_EQ(got, want);
  // A set would hide an entry stored twice, but the count does not: 13 listed singly, 22 further
  // bitmaps, 26 dialogs and 15 string blocks make 76, and the marker makes 77.
  EXPECT_EQ(en.size(), 77u);
}

TEST(ResourceBlock, ImagesHaveTheirSizesAndSixteenColours) {
  std::map<int, std::pair<int, int>> sizes = {{128, {128, 15}}, {137, {21, 23}}, {139, {21, 21}}, {140, {21, 23}},
                                              {141, {21, 21}}, {167, {32, 18}}};
  for (int b = 168; b <= 184; ++b) sizes[b] = {28, 12};
  for (auto [id, wh] : sizes) {
    const zres::Entry *e = entry(2, static_cast<uint16_t>(id));
    ASSERT_NE(e, nullptr) << id;
    zres::Image img;
    // Starts at -1 so that the 0 expected below can only have been written by the decoder.
    int short_rows = -1;
    std::string error;
    ASSERT_TRUE(zres::DecodeImage(e->data, false, &img, &short_rows, &error)) << id << ": " << error;
    EXPECT_EQ(std::make_pair(img.width, img.height), wh) << id;
    EXPECT_EQ(short_rows, 0);
    // In a bitmap info header the bits per pixel are the 16-bit word at offset 14; 4 bits allow 16
    // colours.
    EXPECT_EQ(qs::load_uint<uint16_t>(e->data.data() + 14, true), 4) << "4 bits per pixel";
  }
  for (auto [id, side] : std::vector<std::pair<int, int>>{{1, 32}, {2, 16}}) {
    zres::Image img;
    ASSERT_TRUE(zres::DecodeImage(entry(3, static_cast<uint16_t>(id))->data, true, &img, nullptr, nullptr));
    EXPECT_EQ(img.width, side);
    EXPECT_EQ(img.height, side);
  }
  // A bitmap cut short keeps its top rows missing (they are drawn in the mask colour).
  zres::Entry cut = *entry(2, 137);
  // Bitmap 137 is 21 pixels wide, so a row needs 84 bits, or 11 bytes, padded to 12. Cutting 2 *
  // 12 bytes removes exactly two rows, and as rows are stored from the bottom up these are the top
  // ones.
  cut.data.resize(cut.data.size() - 2 * 12);
  zres::Image img;
  int short_rows = 0;
  ASSERT_TRUE(zres::DecodeImage(cut.data, false, &img, &short_rows, nullptr));
  EXPECT_EQ(short_rows, 2);
}

// Writes a menu tree as text, two spaces of indent per level, so that a failed comparison shows
// the differing line. Popups appear without a number, commands with their id.
std::string show(const std::vector<zres::MenuItem> &items, int depth = 0) {
  std::string o;
  for (const auto &m : items) {
    o += std::string(static_cast<size_t>(depth) * 2, ' ');
    // A separator is recognised as an item without text, id or children.
    if (m.items.empty() && m.text.empty() && m.id == 0) {
      o += "---\n";
      continue;
    }
    // Flag bit 1 prints as grayed and bit 8 as checked, so an item with id 32773 and flag 8 ends
    // in "32773 checked".
    o += m.text + (m.items.empty() ? " " + std::to_string(m.id) : "") + ((m.flags & 1) ? " grayed" : "") + ((m.flags & 8) ? " checked" : "") + "\n";
    // For an item without children this adds nothing, since the loop over an empty list returns an
    // empty string.
    o += show(m.items, depth + 1);
  }
  return o;
}

TEST(ResourceBlock, MenusReadBackAsTheirTables) {
  struct Case {
    uint16_t id;
    const char *expected;
  } cases[] = {
      {128,
       "&File\n  E&xit 57665\n&View\n  &Status Bar 59393\n  ---\n  System &Log 32771\n&Connection\n  C&onnect 32772\n"
       "  &Auto Connect 32773 checked\n&Options\n  Enter Commands 32792\n&Help\n  &About ZEBmon... 57664\n"},
      {143,
       "Client menu\n  Poll Client &Info 32775\n  Poll &Message Traffic 32780\n  ---\n  Watch &Time 32784\n  Watch &Buffers 32785\n"
       "  Watch S&ubjects 32786\n  Watch Messages &Recv'd 32787\n  Watch Messages Se&nt 32788\n  ---\n  S&end Message 32782 grayed\n"},
      {147, "Server Menu\n  Poll Server Info 32779\n  Poll Server &Buffers 32783\n"},
      {146, "&Options\n  Poll Interval 32778\n"},
      {180, "&File\n  &Save 32789\n  Save &As... 32790\n  ---\n  &Email 32791 grayed\n"},
      {181,
       "&File\n  &New\tCtrl+N 57600\n  &Open...\tCtrl+O 57601\n  &Save\tCtrl+S 57603\n  Save &As... 57604\n  &Print...\tCtrl+P 57607\n"
       "  Print Pre&view 57609\n  P&rint Setup... 57606\n  Recent File 57616 grayed\n  E&xit 57665\n&Edit\n  &Undo\tCtrl+Z 57643\n"
       "  Cu&t\tCtrl+X 57635\n  &Copy\tCtrl+C 57634\n  &Paste\tCtrl+V 57637\n&View\n  &Toolbar 59392\n  &Status Bar 59393\n"
       "  System &Log 32771\n&Connection\n  C&onnect 32772\n  &Auto Connect 32773 checked\n&Options\n  Send Message 32781 grayed\n"
       "  Enter Commands 32792\n&Help\n  &About ZEBmon... 57664\n"},
  };
  for (const Case &c : cases) {
    const zres::Entry *e = entry(4, c.id);
    ASSERT_NE(e, nullptr) << c.id;
    std::vector<zres::MenuItem> items;
    std::string error;
    ASSERT_TRUE(zres::DecodeMenu(e->data, &items, &error)) << error;
    // One comparison covers texts, ids, flags, nesting and order, because all of them are part of
    // the printed form.
    EXPECT_EQ(show(items), c.expected) << "menu " << c.id;
  }
}

TEST(ResourceBlock, AcceleratorsAndToolbar) {
  const zres::Entry *e = entry(9, 128);
  ASSERT_NE(e, nullptr);
  std::vector<zres::Accel> a;
  std::string error;
  ASSERT_TRUE(zres::DecodeAccels(e->data, &a, &error)) << error;
  // A multimap, because a command can have two keys, as 57643 has. Entries of one command keep
  // their insertion order, so the comparison also checks that those two come in table order.
  std::multimap<int, std::pair<int, int>> got;  // command -> (flags, key)
  for (const auto &x : a) got.emplace(x.command, std::make_pair(x.flags, x.key));
  // The bits of an accelerator's flags: virtual key, Shift, Ctrl and Alt. Ctrl+N is thus stored as
  // flags 9 with the key 'N'.
  const int V = 1, S = 4, C = 8, A = 16;
  std::multimap<int, std::pair<int, int>> want = {
      {57600, {V | C, 'N'}}, {57601, {V | C, 'O'}}, {57603, {V | C, 'S'}}, {57607, {V | C, 'P'}},
      {57643, {V | C, 'Z'}}, {57643, {V | A, 0x08}}, {57635, {V | C, 'X'}}, {57635, {V | S, 0x2E}},
      {57634, {V | C, 'C'}}, {57634, {V | C, 0x2D}}, {57637, {V | C, 'V'}}, {57637, {V | S, 0x2D}},
      {57680, {V, 0x75}},    {57681, {V | S, 0x75}}};
  EXPECT_EQ(got, want);
  // The last entry carries the end flag in the stored table.
  EXPECT_EQ(qs::load_uint<uint16_t>(e->data.data() + e->data.size() - 8, true) & 0x80, 0x80);

  const zres::Entry *t = entry(241, 128);
  ASSERT_NE(t, nullptr);
  zres::Toolbar tb;
  ASSERT_TRUE(zres::DecodeToolbar(t->data, &tb, &error)) << error;
  EXPECT_EQ(tb.width, 16);
  EXPECT_EQ(tb.height, 15);
  // A 0 is a separator between groups of buttons; the other values are command ids, in the order
  // of the buttons.
  EXPECT_EQ(tb.ids, (std::vector<uint16_t>{57600, 57601, 57603, 0, 57635, 57634, 57637, 0, 57607, 57664}));
}

TEST(ResourceBlock, StringBlocksHoldSixteenCountedStrings) {
  std::map<int, std::string> all;
  for (const zres::Entry &e : built().block.entries) {
    if (e.type != 6) continue;
    zres::StringBlock s;
    std::string error;
    ASSERT_TRUE(zres::DecodeStrings(e.data, &s, &error)) << e.name << ": " << error;
    // A block holds 16 consecutive ids, and its name is the first id divided by 16, plus 1. Block
    // 9 covers 128 to 143 and block 3585 starts at 3584 * 16 = 57344.
    for (int i = 0; i < 16; ++i) all[((e.name - 1) << 4) + i] = s[static_cast<size_t>(i)];
  }
  struct Case {
    int id;
    const char *text;
  } cases[] = {{128, "ZEBmon\n\nQsmon\n\n\nQsmon.Document\nQsmon Document"},
               {57344, "ZEB Monitor"},
               {57345, "Ready"},
               {57346, "Active Projects"},
               {57600, "Create a new document\nNew"},
               {57665, "Quit the application; prompts to save documents\nExit"},
               {57616, "Open this document"},
               {57631, "Open this document"},
               {59136, "EXT"},
               {59137, "CAP"},
               {59138, "NUM"},
               {59139, "SCRL"},
               {59140, "OVR"},
               {59141, "REC"},
               {32771, "View QSMon System Log"},
               {32791, "Email the current syslog to DAX support"},
               {32792, "Enter commands for the monitor"},
               {57608, ""},  // absent in a present block: length 0
               {129, ""}};
  for (const Case &c : cases) EXPECT_EQ(all[c.id], c.text) << c.id;
  // Every id the inventory names has a text.
  std::vector<int> ids;
  // The range stops at 57607 and resumes at 57609 because 57608 is one of the ids expected to be
  // empty above.
  for (int i = 57600; i <= 57607; ++i) ids.push_back(i);
  ids.push_back(57609);
  for (int i = 57616; i <= 57637; ++i) ids.push_back(i);
  for (int i = 57640; i <= 57644; ++i) ids.push_back(i);
  for (int i : {57653, 57664, 57665, 57680, 57681, 59392, 59393, 61202, 61203, 61445}) ids.push_back(i);
  for (int i = 59136; i <= 59141; ++i) ids.push_back(i);
  for (int i = 61184; i <= 61190; ++i) ids.push_back(i);
  for (int i = 32771; i <= 32792; ++i) ids.push_back(i);
  // For an id in no block the map's operator[] returns an empty string, so a missing block fails
  // here just like a missing text.
  for (int id : ids) EXPECT_FALSE(all[id].empty()) << id;
}

TEST(ResourceBlock, VersionBlock) {
  const zres::Entry *e = entry(16, 1);
  ASSERT_NE(e, nullptr);
  zres::VersionInfo v;
  std::string error;
  ASSERT_TRUE(zres::DecodeVersion(e->data, &v, &error)) << error;
  // The package's version, as the about box shows it.
  unsigned major = 0, minor = 0, patch = 0;
  // The version has to consist of three numbers; anything shorter stops the test here, before the
  // parts are used.
  ASSERT_EQ(std::sscanf(ZW_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  // Two 16-bit parts share each word: version 1.2.3 gives 0x00010002 here and 0x00030000 in
  // file_ls, where the low half stays 0.
  EXPECT_EQ(v.file_ms, (major << 16) | minor);
  EXPECT_EQ(v.file_ls, patch << 16);
  EXPECT_EQ(v.product_ms, v.file_ms);
  EXPECT_EQ(v.product_ls, v.file_ls);
  EXPECT_EQ(v.flags_mask, 0x3Fu);
  EXPECT_EQ(v.os, 4u);
  EXPECT_EQ(v.type, 1u);
  std::map<std::string, std::string> s(v.strings.begin(), v.strings.end());
  // Counted in the decoded list and not in the map, which would merge two strings of the same
  // name.
  EXPECT_EQ(v.strings.size(), 8u);
  EXPECT_EQ(s["FileDescription"], "ZEBmon Application");
  EXPECT_EQ(s["FileVersion"], ZW_VERSION);
  EXPECT_EQ(s["InternalName"], "ZEBMON");
  EXPECT_EQ(s["OriginalFilename"], "ZEBmon.EXE");
  EXPECT_EQ(s["ProductName"], "ZEBmon Application");
  EXPECT_EQ(s["ProductVersion"], ZW_VERSION);
  // 0x04B0 is 1200, the code page number of UTF-16.
  EXPECT_EQ(v.code_page, 0x04B0);
  EXPECT_EQ(v.language, 0x0409);
}

// Runs a command through the shell, so that redirections and variables set in front of it work,
// and returns its exit status. A command that did not exit normally gives -1, which matches none
// of the expected results.
int run(const std::string &cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ResourceBlock, AppendingAgainChangesNothingAndReplacesAnOldBlock) {
  std::string dir = zwtest::temp_dir("append");
  std::string prog = dir + "/ZEBmon";
  const std::string &f = built().file;
  std::string zebrc = zwtest::zebrc(), block = zwtest::block();
  {
    // The inner scope closes the stream, so the file is fully written before the tool opens it.
    std::ofstream o(prog, std::ios::binary);
    o << f;
  }
  ASSERT_EQ(run(zebrc + " append " + prog + " " + block), 0);
  EXPECT_EQ(read_file(prog), f) << "appending twice changes nothing";
  {
    // The program without its block, and with garbage where a block would be.
    std::ofstream o(prog, std::ios::binary | std::ios::trunc);
    // Everything before start is the bare program. The 1000 bytes after it are no valid block, and
    // the tool has to discard them for the result to equal the built file again.
    o << f.substr(0, built().start) << std::string(1000, 'x');
  }
  ASSERT_EQ(run(zebrc + " append " + prog + " " + block), 0);
  EXPECT_EQ(read_file(prog), f);
}

TEST(ResourceBlock, CompileDateFollowsSourceDateEpoch) {
  std::string dir = zwtest::temp_dir("date");
  std::string out = dir + "/b.res";
  // The unnamed stream is destroyed at the end of this statement, which closes the source file
  // before the compiler reads it.
  std::ofstream(dir + "/s.zrc") << "strings\n  1 \"x\"\nend\n";
  // 863538536 seconds are 9994 days and 56936 seconds after the epoch, which is 15:48:56 UTC on 13
  // May 1997.
  ASSERT_EQ(run("SOURCE_DATE_EPOCH=863538536 " + zwtest::zebrc() + " compile " + dir + "/s.zrc " + out), 0);
  std::string b = read_file(out);
  ASSERT_GT(b.size(), 200u);
  // A compiled file starts directly with the block header, so the date is at offset 160 with no
  // program before it; 25 bytes cover the text and its newline.
  EXPECT_EQ(b.substr(160, 25), "Tue May 13 15:48:56 1997\n");
}

TEST(ResourceBlock, DamagedBlocksAreRefused) {
  const std::string &f = built().file;
  // The cases below reach the footer from the end: its text starts at end - 164 and its offset
  // word is 80 bytes further on, at end - 84.
  const size_t start = built().start, end = f.size();
  const size_t first = start + 288;  // the marker entry
  // The marker is a bare 32-byte entry header. In the entry after it, the data size is at offset
  // 0, the header size at 4, the type at 8 and the data itself at 32, which the last cases rely
  // on.
  const size_t second = first + 32;  // the first real entry's header
  // Writes high byte first, as be32 reads, so a damaged number differs in its value and not in its
  // byte order.
  auto put32 = [](std::string &s, size_t at, uint32_t v) { qs::store_uint<uint32_t>(&s[at], v, true); };
  struct Case {
    const char *what;
    std::function<void(std::string &)> damage;
  } cases[] = {
      {"empty file", [](std::string &s) { s.clear(); }},
      {"last byte cut", [](std::string &s) { s.pop_back(); }},
      {"byte added at the end", [](std::string &s) { s.push_back('\0'); }},
      {"footer text", [&](std::string &s) { s[end - 164] = 'X'; }},
      {"footer padding", [&](std::string &s) { s[end - 1] = 1; }},
      {"offset beyond the file", [&](std::string &s) { put32(s, end - 84, 0xFFFFFFF0u); }},
      {"offset off by one", [&](std::string &s) { put32(s, end - 84, static_cast<uint32_t>(start + 1)); }},
      {"header text", [&](std::string &s) { s[start + 3] = 'x'; }},
      {"file name", [&](std::string &s) { s[start + 80] = 'S'; }},
      {"date without its newline", [&](std::string &s) { s[start + 160 + 24] = ' '; }},
      {"size word larger", [&](std::string &s) { put32(s, start + 200, be32(s, start + 200) + 4); }},
      {"size word smaller", [&](std::string &s) { put32(s, start + 200, be32(s, start + 200) - 4); }},
      {"format word", [&](std::string &s) { put32(s, start + 204, 0x00030201u); }},
      {"marker entry not empty", [&](std::string &s) { put32(s, first, 4); }},
      {"entry data size past the block", [&](std::string &s) { put32(s, second, 0x7FFFFFFFu); }},
      {"entry header size", [&](std::string &s) { put32(s, second + 4, 36); }},
      {"entry type by name", [&](std::string &s) { s[second + 8] = 0; }},
      {"image header size", [&](std::string &s) { put32(s, second + 32, 41); }},
  };
  for (const Case &c : cases) {
    // Each case damages its own copy, so the changes do not add up and each one must be caught by
    // itself.
    std::string s = f;
    c.damage(s);
    zres::Block b;
    size_t st = 0;
    std::string error;
    EXPECT_FALSE(zres::ReadBlock(s, &b, &st, &error)) << c.what;
    // A refusal must also say why; an empty message fails the test.
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(ResourceBlock, DamagedResourcesAreRefused) {
  // Each format's reader on cut and corrupted data: never a read past the end.
  const zres::Entry *menu = entry(4, 128), *strings = entry(6, 9), *dialog = entry(5, 100), *version = entry(16, 1);
  ASSERT_TRUE(menu && strings && dialog && version);
  for (const zres::Entry *e : {menu, strings, dialog, version, entry(9, 128), entry(3, 1), entry(14, 129), entry(241, 128)}) {
    ASSERT_NE(e, nullptr);
    // The intact entry must pass first, otherwise the refusals below would prove nothing about the
    // cuts.
    EXPECT_TRUE(zres::CheckEntry(*e, nullptr));
    // Tries every cut from 1 to 40 bytes, then goes on in steps of 37 (77, 114 and so on), which
    // covers the ends closely without trying every length of a large entry.
    for (size_t cut = 1; cut <= e->data.size(); cut += (cut < 40 ? 1 : 37)) {
      zres::Entry x = *e;
      x.data.resize(e->data.size() - cut);
      std::string error;
      EXPECT_FALSE(zres::CheckEntry(x, &error)) << e->type << "/" << e->name << " cut by " << cut;
    }
  }
  zres::Entry m = *menu;
  // The menu's own header takes 4 bytes, so this is the high byte of the first item's flags word
  // and sets the bit 0x4000.
  m.data[4] = static_cast<char>(0x40);  // an unknown item flag
  EXPECT_FALSE(zres::CheckEntry(m, nullptr));
  zres::Entry s = *strings;
  // Overwrites the length of the first string with 32767 characters, or 65534 bytes.
  qs::store_uint<uint16_t>(&s.data[0], 0x7FFF, true);  // a count past the block
  EXPECT_FALSE(zres::CheckEntry(s, nullptr));
  zres::Entry lone = *strings;
  // A complete block but for its one character: a count of 1, the code unit 0xDC00, and 15 empty
  // strings of two zero bytes each, 30 in all. The length 4 is given because the literal starts
  // with a zero byte, where the string would otherwise end.
  lone.data = std::string("\0\1\xDC\x00", 4) + std::string(30, '\0');  // a lone low surrogate
  EXPECT_FALSE(zres::CheckEntry(lone, nullptr));
}

TEST(ResourceBlock, ProgramWithADamagedBlockExitsWithStatus2) {
  std::string dir = zwtest::temp_dir("damaged");
  std::string prog = dir + "/ZEBmon";
  std::string f = built().file;
  f[f.size() - 100] ^= 1;  // inside the footer's offset word
  {
    std::ofstream o(prog, std::ios::binary);
    o << f;
  }
  // A file written through a stream is not executable, so the shell could not start the copy
  // without this.
  chmod(prog.c_str(), 0700);
  // The offscreen platform lets the program run without a display, and its error output goes to a
  // file for the check below.
  EXPECT_EQ(run("QT_QPA_PLATFORM=offscreen " + prog + " 2>" + dir + "/err"), 2);
  // The status alone could have another cause, so the message must name the resource block too.
  EXPECT_NE(read_file(dir + "/err").find("resource block"), std::string::npos) << read_file(dir + "/err");
}

}  // namespace
