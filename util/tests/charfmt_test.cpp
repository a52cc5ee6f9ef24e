// Character formats: names, direct maps, conversion through Unicode with every driver, the
// table loader and the current format.  Tables are made from the system's iconv under a
// temporary QSHOME.  Tables stay loaded for the life of a process, so tests that depend on a
// format not being loaded yet run in a child process.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chartables.h"
#include "qschild.h"
#include "qstest.h"

namespace {

using qstest::CharTableEntry;
using qstest::CharTableHome;
using qstest::OutputCapture;

// Text in this format is a run of 16-bit units ended by a zero unit. It passes through the
// char-based interface by casts, so byte-wise handling such as strlen would stop at the first zero
// byte inside a unit.
constexpr T_CHAR_FORMAT kUnicode = 25000;

// At most one of bytes and units is filled, chosen by the destination format. Both stay empty
// after a failure as well as after an empty result, so a test has to look at ok to tell the two
// apart.
struct Converted {
  bool ok = false;
  T_INT4 err = 0;
  bool place_null = false;
  std::string bytes;     // result in a byte format
  std::u16string units;  // result in "ISO10646"
};

// The result pointer starts at a local sentinel instead of null. A null afterwards therefore
// proves that the call itself cleared it, which place_null records. The error number is reset
// first, so err cannot be left over from an earlier call.
Converted convert(const void *in, T_CHAR_FORMAT from, T_CHAR_FORMAT to) {
  char sentinel = 0;
  T_STR place = &sentinel;
  TutErrNumSet(0);
  Converted c;
  c.ok = TutConvertStr(static_cast<T_CONST_STR>(in), from, &place, to) == T_TRUE;
  c.err = TutErrNumGet();
  c.place_null = place == nullptr;
  // The sentinel lives on the stack and must not reach T_FREE, so the result is read and released
  // only if the call succeeded and put another pointer in its place.
  if (c.ok && place != nullptr && place != &sentinel) {
    if (to == kUnicode) {
      // The copy runs to the first zero unit, so the length of units is the length of the text as
      // a caller would see it.
      c.units = reinterpret_cast<const char16_t *>(place);
    } else {
      c.bytes = place;
    }
    // The caller owns the converted buffer. The text has been copied into c by now, which is why
    // it can be released here.
    T_FREE(place, "OutBuf");
  }
  return c;
}
// The c_str() call supplies the terminator that ends the input. A zero byte inside the string
// would end the conversion early, which is why the test data holds none.
Converted convert(const std::string &in, T_CHAR_FORMAT from, T_CHAR_FORMAT to) {
  return convert(in.c_str(), from, to);
}
Converted convert(const std::u16string &in, T_CHAR_FORMAT from, T_CHAR_FORMAT to) {
  return convert(in.c_str(), from, to);
}

// Every byte 1 to 255 once, in order.
std::string all_bytes() {
  // Zero is left out because it would end the text. Byte b therefore stands at index b - 1, and
  // the length is 255; tests that index converted results rely on this shift.
  std::string s;
  for (int b = 1; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

std::string hex(const std::string &s) {
  std::string out;
  char buf[4];
  // The unsigned type matters: as a negative char, 0xE9 would be sign-extended and print as
  // FFFFFFE9. The buffer holds exactly two digits, the space and the terminator.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// The macro is variadic because commas in the body, outside parentheses, would otherwise split it
// into several arguments. In the "threadsafe" style the child runs the test again from its start
// up to this statement, so code placed before IN_CHILD, SetUp included, runs in the child too.
// Changes to memory and environment made in the body do not come back to the parent.
#define IN_CHILD(...) \
  EXPECT_EXIT(qstest::expectations_in_child([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), "")

class CharFmtTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    // Children start the program afresh: no table is loaded and no format is current there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The base set-up comes before the table home is made from path(). Keep this order, and let
    // derived fixtures call this method before they use home().
    QsTest::SetUp();
    home_.emplace(path("qshome"));
  }
  // This dereferences the optional without a check, so it may be called only once SetUp has run.
  const CharTableHome &home() const { return *home_; }

 private:
  // It is optional because the home needs a path that is taken in SetUp, after the fixture has
  // been constructed.
  std::optional<CharTableHome> home_;
};

// ---------------------------------------------------------------------------------------------
// Formats and names

struct FormatGroup {
  std::vector<T_CHAR_FORMAT> numbers;
  T_INT2 kind;
  // This is written for a character that the format lacks. A value of 0x00 cannot appear in the
  // output since it would end the text; the conversion tests below expect 0x1A instead, for
  // example with 737 and 25019.
  uint16_t sub;
  // Widths are in bytes for one character. A format with 1 and 2 mixes both lengths in one text,
  // while 25000 has 2 for its 16-bit unit.
  T_INT4 min_width, max_width;
};

// The groups hold 1 + 17 + 21 + 16 + 1 + 2 + 3 + 3 + 1 = 65 distinct numbers. The first test
// compares this with the library in both directions, so a new format needs an entry here and a new
// total there.
const std::vector<FormatGroup> &format_groups() {
  static const std::vector<FormatGroup> groups = {
      {{1}, 1, 0x00, 1, 1},
      {{37, 273, 277, 278, 280, 284, 285, 297, 420, 423, 424, 500, 870, 871, 880, 905, 1026}, 1, 0x3F, 1, 1},
      {{437, 850, 851, 852, 855, 860, 864, 869, 891, 903, 904, 25003, 25004, 25005, 25006, 25007, 25008, 25009,
        25010, 25011, 25012},
       1, 0x1A, 1, 1},
      {{737, 775, 866, 874, 875, 932, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257}, 1, 0x00, 1, 1},
      {{25000}, 1, 0xFFFD, 2, 2},
      {{25001, 25014}, 3, 0x1A, 1, 2},
      {{25015, 25018, 25021}, 1, 0x1A, 1, 1},
      {{25016, 25019, 25020}, 2, 0x00, 2, 2},
      {{25017}, 2, 0x00, 1, 1},
  };
  return groups;
}

// Names and table files of the formats that are not code pages.
const std::map<T_CHAR_FORMAT, std::pair<std::string, std::string>> &named_formats() {
  // A number that is missing here is taken for a code page by the first test, which then builds
  // its name and file from the digits. Number 1 is the exception and is handled there.
  static const std::map<T_CHAR_FORMAT, std::pair<std::string, std::string>> names = {
      {25000, {"ISO10646", "iso10646.bin"}}, {25001, {"BIG5", "big5.bin"}},
      {25003, {"ISO646-IRV", "iso646.bin"}}, {25004, {"ISO8859-1", "iso88591.bin"}},
      {25005, {"ISO8859-2", "iso88592.bin"}}, {25006, {"ISO8859-3", "iso88593.bin"}},
      {25007, {"ISO8859-4", "iso88594.bin"}}, {25008, {"ISO8859-5", "iso88595.bin"}},
      {25009, {"ISO8859-6", "iso88596.bin"}}, {25010, {"ISO8859-7", "iso88597.bin"}},
      {25011, {"ISO8859-8", "iso88598.bin"}}, {25012, {"ISO8859-9", "iso88599.bin"}},
      {25014, {"SJIS", "sjis.bin"}},          {25015, {"JIS-0201", "jis0201.bin"}},
      {25016, {"JIS-0208", "jis0208.bin"}},   {25017, {"JIS-0212", "jis0212.bin"}},
      {25018, {"GB-1988", "gb1988.bin"}},     {25019, {"GB-2312", "gb2312.bin"}},
      {25020, {"KSC-5601", "ksc5601.bin"}},   {25021, {"KSC-5636", "ksc5636.bin"}},
  };
  return names;
}

TEST_F(CharFmtTest, EveryBuiltInFormatHasItsRecordAndName) {
  // A set is used so that a number entered in two groups is counted once and the total of 65 no
  // longer matches.
  std::set<T_CHAR_FORMAT> listed;
  for (const auto &g : format_groups()) {
    for (T_CHAR_FORMAT n : g.numbers) {
      SCOPED_TRACE(n);
      listed.insert(n);
      T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(n);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->number, n);
      EXPECT_EQ(info->kind, g.kind);
      EXPECT_EQ(info->sub_char, g.sub);
      EXPECT_EQ(info->min_width, g.min_width);
      EXPECT_EQ(info->max_width, g.max_width);
      // An element count of 0 means that no table has been loaded yet. The check therefore has to
      // run before a conversion in the same process loads one; 25000 has its count from the start.
      EXPECT_EQ(info->num_elements, n == kUnicode ? 65535 : 0);
      std::string name, file;
      if (n == 1) {
        // The file name stays empty here, which selects the null check for file_name further down.
        name = "TEST";
      } else if (auto it = named_formats().find(n); it != named_formats().end()) {
        std::tie(name, file) = it->second;
      } else {
        char buf[32];
        // The number is padded to five digits: 437 gives "CP00437" and "cp00437.bin", and 1250
        // gives "CP01250" and "cp01250.bin".
        std::snprintf(buf, sizeof buf, "CP%05d", n);
        name = buf;
        std::snprintf(buf, sizeof buf, "cp%05d.bin", n);
        file = buf;
      }
      EXPECT_STREQ(info->name, name.c_str());
      if (file.empty()) {
        EXPECT_EQ(info->file_name, nullptr);
      } else {
        EXPECT_STREQ(info->file_name, file.c_str());
      }
      EXPECT_STREQ(TutCharFormatNameLookup(n), name.c_str());
      EXPECT_EQ(TutCharFormatLookup(name.c_str()), n);
      std::string lower = name;
      // The lambda takes unsigned char because tolower is undefined for negative values other than
      // EOF. The lookup that follows shows that case does not matter in names.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(TutCharFormatLookup(lower.c_str()), n);
    }
  }
  EXPECT_EQ(listed.size(), 65u);
  // No other number has a record.
  int with_record = 0;
  // The counter is an int so that it can reach 32768 and end the loop; a 16-bit counter would wrap
  // round. Each comparison adds 0 or 1, and a total of 65 means that no number outside the groups
  // has a record.
  for (int n = -32768; n < 32768; ++n) with_record += TutCharFormatInfoLookup(static_cast<T_CHAR_FORMAT>(n)) != nullptr;
  EXPECT_EQ(with_record, 65);
}

// An alias need not lead to the code page with the same digits: "CP932" gives 25014 and "CP936"
// gives 25001, although 932 has a record of its own under "CP00932". Some targets, such as 861,
// 863 and 865, have no record, so only the number is compared.
TEST_F(CharFmtTest, AliasesNameTheirFormats) {
  const std::vector<std::pair<const char *, T_CHAR_FORMAT>> cases = {
      {"IBM37", 37},          {"ebcdic-cp-wt", 37},      {"CP273", 273},          {"EBCDIC-CP-NO", 277},
      {"EBCDIC-CP-SE", 278},  {"EBCDIC-CP-IT", 280},     {"EBCDIC-CP-ES", 284},   {"CP285", 285},
      {"EBCDIC-CP-FR", 297},  {"EBCDIC-CP-AR1", 420},    {"EBCDIC-CP-GR", 423},   {"EBCDIC-CP-HE", 424},
      {"cp437", 437},         {"IBM437", 437},           {"437", 437},            {"EBCDIC-CP-CH", 500},
      {"CP737", 737},         {"CP775", 775},            {"850", 850},            {"CP-IS", 861},
      {"IBM863", 863},        {"IBM865", 865},           {"CP-GR", 869},          {"EBCDIC-CP-ROECE", 870},
      {"EBCDIC-CP-YU", 870},  {"EBCDIC-CP-IS", 871},     {"EBCDIC-CYRILLIC", 880}, {"EBCDIC-CP-TR", 905},
      {"CP1026", 1026},       {"UNICODE", 25000},        {"CP936", 25001},        {"C", 25003},
      {"posix", 25003},       {"IRV", 25003},            {"l1", 25004},           {"CP819", 25004},
      {"LATIN2", 25005},      {"ISO-8859-3", 25006},     {"L4", 25007},           {"CYRILLIC", 25008},
      {"ASMO-708", 25009},    {"GREEK8", 25010},         {"HEBREW", 25011},       {"LATIN5", 25012},
      {"SHIFT-JIS", 25014},   {"CP932", 25014},          {"JIS", 25016},          {"ISO646-CN", 25018},
      {"PROC", 25019},        {"chinese", 25019},        {"KSC", 25020},          {"ISO646-KR", 25021},
  };
  for (const auto &[name, number] : cases) EXPECT_EQ(TutCharFormatLookup(name), number) << name;
}

TEST_F(CharFmtTest, AnAliasMayNameAFormatWithoutRecord) {
  EXPECT_EQ(TutCharFormatLookup("IBM857"), 857);
  // The value 77 is a marker. Finding it unchanged at the end shows that the failed lookups and
  // the refused TutSetCharFormat leave the error number alone, so callers must go by the return
  // value.
  TutErrNumSet(77);
  EXPECT_EQ(TutCharFormatNameLookup(857), nullptr);
  EXPECT_EQ(TutCharFormatInfoLookup(857), nullptr);
  EXPECT_EQ(TutSetCharFormat(857), T_FALSE);
  EXPECT_EQ(TutErrNumGet(), 77);
}

TEST_F(CharFmtTest, UnknownNamesAndNumbersAreNotFoundWithoutAnError) {
  TutErrNumSet(77);
  // These are near misses of names that do exist: "CP437" and "CP00437" are known but "CP0437" is
  // not, and "437" is an alias while "25000" is not. Lookup is by whole entry, not by parsing
  // digits.
  for (const char *name : {"", "CP437X", "IBM-437", "CP0437", "ISO8859-10", "25000"})
    EXPECT_EQ(TutCharFormatLookup(name), -1) << name;
  EXPECT_EQ(TutCharFormatNameLookup(2), nullptr);
  // Both pages have records, yet no direct map joins two PC pages. A null driver is thus an
  // ordinary answer and not an error.
  EXPECT_EQ(TutCharFormatDriverLookup(437, 850), nullptr);
  EXPECT_EQ(TutErrNumGet(), 77);
  // A null name differs from an unknown one: the result is -1 for both, but this one also sets the
  // error number.
  EXPECT_EQ(TutCharFormatLookup(nullptr), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(CharFmtTest, BuildingTheRegistriesPrintsNothing) {
  // A duplicate name or map key would draw a warning from the tables or the internal checks.
  IN_CHILD({
    OutputCapture out;
    EXPECT_EQ(TutCharFormatLookup("CP00437"), 437);
    EXPECT_EQ(out.text(), "");
  });
}

// ---------------------------------------------------------------------------------------------
// Direct maps

const std::vector<T_CHAR_FORMAT> kEbcdic = {37, 273, 277, 278, 280, 284, 285, 297, 500, 871};
// Having direct maps does not imply having a record: 863 and 865 take part in maps here but are in
// none of the format groups.
const std::vector<T_CHAR_FORMAT> kPc = {437, 850, 860, 863, 865};

// The keys are ordered pairs: 10 * 9 = 90 between EBCDIC pages, 10 * 5 * 2 = 100 between EBCDIC
// and PC pages, and 2 between 437 and 1, which makes 192.
std::set<std::pair<T_CHAR_FORMAT, T_CHAR_FORMAT>> expected_map_keys() {
  std::set<std::pair<T_CHAR_FORMAT, T_CHAR_FORMAT>> keys;
  for (auto a : kEbcdic) {
    for (auto b : kEbcdic)
      if (a != b) keys.insert({a, b});
    for (auto b : kPc) {
      keys.insert({a, b});
      keys.insert({b, a});
    }
  }
  keys.insert({437, 1});
  keys.insert({1, 437});
  return keys;
}

// There are 256 inputs and 256 possible outputs, so if every output value is seen, no two inputs
// can share one and the map can be undone.
bool is_permutation(const T_CHAR_FORMAT_DRIVER d) {
  std::vector<bool> seen(256);
  for (int i = 0; i < 256; ++i) seen[d->map[i]] = true;
  return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

TEST_F(CharFmtTest, The192DirectMapsExistAnd189ArePermutations) {
  auto keys = expected_map_keys();
  ASSERT_EQ(keys.size(), 192u);
  std::vector<T_CHAR_FORMAT> pages = kEbcdic;
  pages.insert(pages.end(), kPc.begin(), kPc.end());
  // These add pairs that must have no map. 851, 25000 and 25004 take part in none, and 1 is joined
  // to 437 alone. With 19 pages the loops try 361 pairs, and 169 of them must give null.
  pages.insert(pages.end(), {1, 851, 25000, 25004});
  int found = 0;
  int permutations = 0;
  for (auto a : pages) {
    for (auto b : pages) {
      T_CHAR_FORMAT_DRIVER d = TutCharFormatDriverLookup(a, b);
      ASSERT_EQ(d != nullptr, keys.count({a, b}) == 1) << a << " -> " << b;
      if (d == nullptr) continue;
      ++found;
      EXPECT_EQ(d->from, a);
      EXPECT_EQ(d->to, b);
      EXPECT_EQ(d->map[0], 0);
      // Only byte 0 may map to 0. A zero elsewhere would cut a translated string short at that
      // byte.
      for (int i = 1; i < 256; ++i) ASSERT_NE(d->map[i], 0) << a << " -> " << b << " byte " << i;
      permutations += is_permutation(d);
    }
  }
  EXPECT_EQ(found, 192);
  EXPECT_EQ(permutations, 189);
}

TEST_F(CharFmtTest, DirectMapsHoldTheKnownRows) {
  T_CHAR_FORMAT_DRIVER to_test = TutCharFormatDriverLookup(437, 1);
  T_CHAR_FORMAT_DRIVER from_test = TutCharFormatDriverLookup(1, 437);
  ASSERT_NE(to_test, nullptr);
  ASSERT_NE(from_test, nullptr);
  for (int b = 0; b < 256; ++b) {
    // Flipping bit 0x20 swaps the case of an ASCII letter: 'A' is 0x41 and becomes 0x61. Doing it
    // twice restores the letter, so the same rows are expected in both directions.
    int swapped = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ? b ^ 0x20 : b;
    EXPECT_EQ(to_test->map[b], swapped) << b;
    EXPECT_EQ(from_test->map[b], swapped) << b;
  }
  T_CHAR_FORMAT_DRIVER e2a = TutCharFormatDriverLookup(37, 437);
  T_CHAR_FORMAT_DRIVER a2e = TutCharFormatDriverLookup(437, 37);
  ASSERT_NE(e2a, nullptr);
  ASSERT_NE(a2e, nullptr);
  EXPECT_EQ(e2a->map[0xC1], 0x41);
  EXPECT_EQ(e2a->map[0x41], 0xFF);
  // 0x15 and 0x25 both become 0x0A, so this map has two inputs for one output and cannot be a
  // permutation. The way back has to choose one, and 0x0A goes to 0x15.
  EXPECT_EQ(e2a->map[0x15], 0x0A);
  EXPECT_EQ(e2a->map[0x25], 0x0A);
  EXPECT_EQ(a2e->map[0x0A], 0x15);
  EXPECT_EQ(a2e->map[0x41], 0xC1);
  EXPECT_FALSE(is_permutation(e2a));
  EXPECT_TRUE(is_permutation(a2e));
}

TEST_F(CharFmtTest, ReverseMapsUndoPermutations) {
  for (const auto &[a, b] : expected_map_keys()) {
    T_CHAR_FORMAT_DRIVER there = TutCharFormatDriverLookup(a, b);
    T_CHAR_FORMAT_DRIVER back = TutCharFormatDriverLookup(b, a);
    ASSERT_NE(there, nullptr);
    ASSERT_NE(back, nullptr);
    // If two bytes share an output, the way back cannot tell them apart, so exact reversal is
    // tested only for maps that lose nothing.
    if (!is_permutation(there)) continue;
    for (int x = 0; x < 256; ++x) {
      // The pages' NEL comes back as the line feed where the way back folds newlines.
      int expected = is_permutation(back) || there->map[x] != 0x25 ? x : 0x0A;
      // With 437 and 37, line feed 0x0A goes to 0x15 and returns as 0x0A. The byte that goes to
      // 0x25 also returns as 0x0A, since 37 to 437 folds both codes, and so it does not come back
      // as itself.
      ASSERT_EQ(back->map[there->map[x]], expected) << a << " -> " << b << " byte " << x;
    }
  }
}

// The system's idea of a page: byte to Unicode.
std::vector<int> iconv_page(T_CHAR_FORMAT page) {
  // The value -1 marks bytes for which the system has no character. It cannot clash with a real
  // code point, and the graphic test below rejects it.
  std::vector<int> table(256, -1);
  for (const auto &e : qstest::iconv_table(page)) table[e.code] = static_cast<int>(e.uni);
  return table;
}

TEST_F(CharFmtTest, DirectMapsPlaceSharedGraphicCharactersWhereTheDestinationHasThem) {
  std::map<T_CHAR_FORMAT, std::vector<int>> pages;
  for (auto p : kEbcdic) pages[p] = iconv_page(p);
  for (auto p : kPc) pages[p] = iconv_page(p);
  // Control characters are left out: those below 0x20, 0x7F, and 0x80 to 0x9F. The maps place
  // these by other rules, such as the folding of newlines, so only printable characters are
  // compared with the system's tables.
  auto graphic = [](int u) { return u >= 0x20 && u != 0x7F && !(u >= 0x80 && u < 0xA0); };
  for (const auto &[a, b] : expected_map_keys()) {
    if (a == 1 || b == 1) continue;
    T_CHAR_FORMAT_DRIVER d = TutCharFormatDriverLookup(a, b);
    std::map<int, int> pos;
    // This turns the destination page round, from character to byte. Bytes without a character
    // gather under -1, which is never looked up because the graphic test comes first.
    for (int i = 0; i < 256; ++i) pos[pages[b][i]] = i;
    int checked = 0;
    for (int x = 0; x < 256; ++x) {
      int u = pages[a][x];
      if (!graphic(u) || pos.count(u) == 0) continue;
      ASSERT_EQ(d->map[x], pos[u]) << a << " -> " << b << " byte " << x;
      ++checked;
    }
    // The lower bound keeps the test from passing with nothing compared, for instance if the
    // system's tables came back nearly empty.
    EXPECT_GT(checked, 120) << a << " -> " << b;
  }
}

TEST_F(CharFmtTest, SwapTranslatesBytesInPlace) {
  T_CHAR_FORMAT_DRIVER d = TutCharFormatDriverLookup(437, 1);
  char text[] = "Mixed Case 123";
  EXPECT_EQ(TutSwapStr(text, d), T_TRUE);
  EXPECT_STREQ(text, "mIXED cASE 123");
  char c = 'q';
  EXPECT_EQ(TutSwapChar(&c, d), T_TRUE);
  EXPECT_EQ(c, 'Q');
  // A NUL byte stays, even where the map would move it.
  T_CHAR_FORMAT_DRIVER_STRUCT shift{};
  // The cast makes entry 255 wrap to 0, and entry 0 holds 1. A swap that looked up the NUL would
  // therefore change it to 1, which makes the rule visible.
  for (int i = 0; i < 256; ++i) shift.map[i] = static_cast<T_UCHAR>(i + 1);
  char nul = '\0';
  EXPECT_EQ(TutSwapChar(&nul, &shift), T_TRUE);
  EXPECT_EQ(nul, '\0');
  char one[] = "\x01\x02";
  EXPECT_EQ(TutSwapStr(one, &shift), T_TRUE);
  EXPECT_STREQ(one, "\x02\x03");

  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // four would have different types and could not stand in one braced list.
  for (auto call : {+[](T_CHAR_FORMAT_DRIVER m) { return TutSwapStr(nullptr, m); },
                    +[](T_CHAR_FORMAT_DRIVER m) { return TutSwapChar(nullptr, m); },
                    +[](T_CHAR_FORMAT_DRIVER) {
                      // A local array is needed because the swap writes in place and a string
                      // literal must not be written to.
                      char x[] = "x";
                      return TutSwapStr(x, nullptr);
                    },
                    +[](T_CHAR_FORMAT_DRIVER) {
                      char x = 'x';
                      return TutSwapChar(&x, nullptr);
                    }}) {
    TutErrNumSet(0);
    EXPECT_EQ(call(d), T_FALSE);
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  }
}

// ---------------------------------------------------------------------------------------------
// Conversion through direct maps and its errors

TEST_F(CharFmtTest, DirectConversionsNeedNoTable) {
  // With QSHOME unset no table file can be found, so a success shows that the direct map alone did
  // the work.
  unsetenv("QSHOME");
  struct Case {
    std::string in;
    T_CHAR_FORMAT from, to;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Hello, World! 123", 437, 1, "hELLO, wORLD! 123"},
      {"hELLO", 1, 437, "Hello"},
      {"A\n", 437, 37, "\xC1\x15"},
      {"\x15\x25\xC1\x41", 37, 437, "\n\n\x41\xFF"},
      {"", 437, 37, ""},
  };
  for (const auto &c : cases) {
    Converted r = convert(c.in, c.from, c.to);
    EXPECT_TRUE(r.ok) << c.from << " -> " << c.to;
    EXPECT_EQ(hex(r.bytes), hex(c.out)) << c.from << " -> " << c.to;
  }
}

TEST_F(CharFmtTest, RoundTripsBetween437And37And500) {
  std::string bytes = all_bytes();
  // The lambda converts along neighbouring entries of the list, feeding each result into the next
  // step: {437, 37, 500, 437} makes three conversions. It uses EXPECT because ASSERT needs a
  // function that returns void.
  auto via = [&](std::string s, std::vector<T_CHAR_FORMAT> path) {
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      Converted r = convert(s, path[i], path[i + 1]);
      EXPECT_TRUE(r.ok);
      s = r.bytes;
    }
    return s;
  };
  EXPECT_EQ(via(bytes, {37, 500, 37}), bytes);
  EXPECT_EQ(via(bytes, {500, 37, 500}), bytes);
  // 437 to EBCDIC and back is exact except for the one byte that lands on EBCDIC NEL, which
  // the way back turns into a line feed like EBCDIC NL.
  for (T_CHAR_FORMAT e : {37, 500}) {
    std::string back = via(bytes, {437, e, 437});
    T_CHAR_FORMAT_DRIVER d = TutCharFormatDriverLookup(437, e);
    for (int x = 1; x < 256; ++x) {
      int expected = d->map[x] == 0x25 ? 0x0A : x;
      EXPECT_EQ(static_cast<unsigned char>(back[x - 1]), expected) << e << " byte " << x;
    }
  }
  EXPECT_EQ(via("Text 123\n", {437, 37, 500, 437}), "Text 123\n");
}

TEST_F(CharFmtTest, ConversionChecksItsArguments) {
  T_STR place = nullptr;
  TutErrNumSet(0);
  EXPECT_EQ(TutConvertStr(nullptr, 437, &place, 37), T_FALSE);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TutErrNumSet(0);
  EXPECT_EQ(TutConvertStr("x", 437, nullptr, 37), T_FALSE);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(CharFmtTest, ConversionErrorsLeaveNoResult) {
  // Tables must not be loaded yet, so the cases run in a fresh process each.
  struct Case {
    const char *what;
    // These are the tables put in place before the conversion. The cases rely on the order of the
    // checks: source record, destination record, source table, destination table. With nothing
    // loaded, 437 to 25004 gives 5004 if 437 is absent and 5005 if only 25004 is.
    std::vector<T_CHAR_FORMAT> installed;
    T_CHAR_FORMAT from, to;
    T_INT4 err;
    bool unset_home;
  };
  const std::vector<Case> cases = {
      {"source without record", {}, 857, 437, 5002, false},
      {"destination without record", {}, 437, 857, 5003, false},
      {"QSHOME unset", {}, 437, 25004, 5004, true},
      {"source table missing", {25004}, 437, 25004, 5004, false},
      {"destination table missing", {437}, 437, 25004, 5005, false},
      {"TEST has no table", {437}, 1, 25000, 5004, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    IN_CHILD({
      home().install(c.installed);
      if (c.unset_home) unsetenv("QSHOME");
      Converted r = convert("abc", c.from, c.to);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(r.place_null);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Conversion through Unicode: single-byte formats and "ISO10646"

TEST_F(CharFmtTest, SingleByteFormatsConvertThroughUnicode) {
  home().install({437, 37, 500, 850, 25004, 737});
  std::string bytes = all_bytes();
  Converted uni = convert(bytes, 437, kUnicode);
  ASSERT_TRUE(uni.ok) << uni.err;
  std::vector<int> page = iconv_page(437);
  // A length of 255 also shows that no byte became a zero unit, which would have ended the text
  // early.
  ASSERT_EQ(uni.units.size(), 255u);
  for (int b = 1; b < 256; ++b) EXPECT_EQ(uni.units[b - 1], page[b]) << b;
  Converted back = convert(uni.units, kUnicode, 437);
  ASSERT_TRUE(back.ok) << back.err;
  EXPECT_EQ(back.bytes, bytes);

  // Between two EBCDIC pages Unicode and the direct map agree on every byte.
  Converted e = convert(bytes, 37, kUnicode);
  ASSERT_TRUE(e.ok);
  Converted e500 = convert(e.units, kUnicode, 500);
  ASSERT_TRUE(e500.ok);
  Converted direct = convert(bytes, 37, 500);
  EXPECT_EQ(hex(e500.bytes), hex(direct.bytes));

  // Through Unicode without a direct map.
  Converted latin = convert("Caf\x82", 437, 25004);
  ASSERT_TRUE(latin.ok);
  EXPECT_EQ(latin.bytes, "Caf\xE9");
}

TEST_F(CharFmtTest, UnmappableCharactersBecomeTheSubstitutionCharacter) {
  home().install({437, 37, 25004, 737});
  // U+4E2D is in none of the four destinations. In 37 the letters around it are 0x81 and 0x82, and
  // it becomes 0x3F itself.
  const std::u16string text = u"a\u4E2Db";
  struct Case {
    T_CHAR_FORMAT to;
    // The expected literals are split after \x1A because a hex escape takes in all hex digits that
    // follow, and b is one.
    std::string out;
  };
  // 737's own substitution character is 0, which would end the text: 0x1A stands in for it.
  for (const auto &c : std::vector<Case>{{437, "a\x1A" "b"}, {37, "\x81\x3F\x82"}, {25004, "a\x1A" "b"},
                                         {737, "a\x1A" "b"}}) {
    Converted r = convert(text, kUnicode, c.to);
    ASSERT_TRUE(r.ok) << c.to;
    EXPECT_EQ(hex(r.bytes), hex(c.out)) << c.to;
  }
}

TEST_F(CharFmtTest, UnicodeCopiesAndEmptyStringsFail) {
  home().install({437});
  Converted copy = convert(u"\u4E2D\u0041", kUnicode, kUnicode);
  ASSERT_TRUE(copy.ok);
  EXPECT_EQ(copy.units, u"\u4E2D\u0041");
  // An empty string is an error on the way to or from "ISO10646", with a code for each direction,
  // while the direct map from 437 to 37 accepts it. Callers cannot treat empty text alike on both
  // routes.
  Converted to_uni = convert("", 437, kUnicode);
  EXPECT_FALSE(to_uni.ok);
  EXPECT_EQ(to_uni.err, 5007);
  EXPECT_TRUE(to_uni.place_null);
  Converted from_uni = convert(u"", kUnicode, 437);
  EXPECT_FALSE(from_uni.ok);
  EXPECT_EQ(from_uni.err, 5006);
  EXPECT_TRUE(from_uni.place_null);
  Converted empty = convert("", 437, 37);
  EXPECT_TRUE(empty.ok);
}

// ---------------------------------------------------------------------------------------------
// Multi-byte drivers

TEST_F(CharFmtTest, ShiftJisAndBig5RoundTripAndEndTruncatedCodes) {
  home().install({25014, 25001});
  struct Case {
    T_CHAR_FORMAT format;
    std::string bytes;
    std::u16string units;
  };
  const std::vector<Case> cases = {
      // Two-byte codes, one-byte katakana (below 0x100) and ASCII.
      {25014, "\x93\xFA\x96\x7B\x8C\xEA\xB6\xC5" "abc", u"\u65E5\u672C\u8A9E\uFF76\uFF85abc"},
      {25001, "\xA4\xA4\xA4\xE5" "abc", u"\u4E2D\u6587abc"},
  };
  for (const auto &c : cases) {
    Converted uni = convert(c.bytes, c.format, kUnicode);
    ASSERT_TRUE(uni.ok) << c.format << " " << uni.err;
    EXPECT_EQ(uni.units, c.units);
    Converted back = convert(c.units, kUnicode, c.format);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(hex(back.bytes), hex(c.bytes));
  }
  // A lone first byte at the end yields one U+FFFD. A complete pair without a character also
  // yields one and uses up both bytes: "\x85\x40z" leaves just the z after it.
  const std::vector<Case> broken = {
      {25014, "ab\x82", u"ab\uFFFD"},          // lone first byte at the end
      {25014, "\x82", u"\uFFFD"},
      {25014, "\x85\x40z", u"\uFFFDz"},        // a code without a character
      {25001, "\xA4", u"\uFFFD"},
      {25001, "x\xA4\xA4\xFE", u"x\u4E2D\uFFFD"},
  };
  for (const auto &c : broken) {
    Converted uni = convert(c.bytes, c.format, kUnicode);
    ASSERT_TRUE(uni.ok) << hex(c.bytes);
    EXPECT_EQ(uni.units, c.units) << hex(c.bytes);
  }
  // A character the format lacks becomes its substitution character.
  Converted sub = convert(u"a\uD55Cb", kUnicode, 25001);
  ASSERT_TRUE(sub.ok);
  EXPECT_EQ(sub.bytes, "a\x1A" "b");
  // Between the two multi-byte formats.
  Converted across = convert("\x92\x86", 25014, 25001);
  ASSERT_TRUE(across.ok);
  EXPECT_EQ(hex(across.bytes), hex("\xA4\xA4"));
}

class EscapeFormatsTest : public CharFmtTest {
 protected:
  void SetUp() override {
    // The base call creates the home that the next line uses. The seven tables are installed
    // together because some load as a group: 25016 fails without 25017, and 25018 fails without
    // 25019.
    CharFmtTest::SetUp();
    home().install({25015, 25016, 25017, 25018, 25019, 25020, 25021});
  }
};

struct Decode {
  std::string bytes;
  std::u16string units;
};

TEST_F(EscapeFormatsTest, JisDecodesItsDesignations) {
  const std::vector<Decode> cases = {
      {"\x1b$B$\"\x1b(Ja", u"\u3042a"},           // JIS X 0208, back to Roman
      {"\x1b$@$\"", u"\u3042"},                   // older JIS X 0208 designation
      {"\x1b&@\x1b$B$\"", u"\u3042"},             // the six-byte designation
      {"\x1b$(D\"C0!", u"\u00A6\u4E02"},          // JIS X 0212
      {"\x1b(I6", u"\uFF76"},                     // katakana in sub-mode 1
      {"\x1b(I\xB6", u"\uFFFD"},                  // past the table in sub-mode 1
      {"\xE0\xB6", u"\uFF76"},                    // 0xE0 selects sub-mode 2
      {"\x1b(I6\x0F" "6", u"\uFF766"},            // 0x0F back to sub-mode 0
      {"\x1b(Hab\x1b(Bc", u"abc"},
      {"\x1bx", u"\x1bx"},                        // an unknown sequence is text
      {"\x1b$", u"\x1b$"},
      {"\x1b$B$", u"\uFFFD"},                     // truncated pair
      {"\x1b$B\x7F\x7F", u"\uFFFD"},              // a code without a character
      {"\x1b$Bx", u"\uFFFD"},
  };
  // The results do not depend on which of the three formats is named as the source; the
  // designations in the text select the set.
  for (T_CHAR_FORMAT from : {25015, 25016, 25017}) {
    for (const auto &c : cases) {
      Converted r = convert(c.bytes, from, kUnicode);
      ASSERT_TRUE(r.ok) << hex(c.bytes);
      EXPECT_EQ(r.units, c.units) << from << ": " << hex(c.bytes);
    }
  }
}

struct Encode {
  std::u16string units;
  std::string bytes;
};

TEST_F(EscapeFormatsTest, JisEncodesWithDesignations) {
  // Text that ends in a double-byte set is closed with a return to Roman. In the second case b
  // follows the designation made on leaving the set, and c gets another because that one did not
  // count as the first.
  const std::vector<Encode> cases = {
      {u"ab", "\x1b(Jab"},
      // Leaving a double-byte set designates Roman; that designation is not the first one.
      {u"a\u3042bc", "\x1b(Ja\x1b&@\x1b$B$\"\x1b(Jb\x1b(Jc"},
      {u"\u3042\u00A6\u3042", "\x1b&@\x1b$B$\"\x1b$(D\"C\x1b&@\x1b$B$\"\x1b(J"},
      {u"\u00A6\u4E02", "\x1b$(D\"C0!\x1b(J"},
      {u"\uD55C", "\x1b(J\x1A"},
      {u"\u3042\uD55C", "\x1b&@\x1b$B$\"\x1b(J\x1A"},
      {u"\u3042\uFF76", "\x1b&@\x1b$B$\"\x1b(J\xB6"},
  };
  for (T_CHAR_FORMAT to : {25015, 25016, 25017}) {
    for (const auto &c : cases) {
      Converted r = convert(c.units, kUnicode, to);
      ASSERT_TRUE(r.ok) << to;
      EXPECT_EQ(hex(r.bytes), hex(c.bytes)) << to;
    }
  }
  // And back.
  Converted r = convert(u"x\u3042\u00A6y\u65E5", kUnicode, 25016);
  ASSERT_TRUE(r.ok);
  Converted back = convert(r.bytes, 25016, kUnicode);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.units, u"x\u3042\u00A6y\u65E5");
}

TEST_F(EscapeFormatsTest, GbAndKscUseOneDoubleByteSet) {
  struct Case {
    T_CHAR_FORMAT format;
    // Fields keep this order in both lists below: the encode cases turn units into bytes, and the
    // decode cases turn bytes into units.
    std::u16string units;
    std::string bytes;
  };
  // An unmappable unit gives the destination's substitution character; in the double-byte set
  // without a designation, and 0x1A where that character is 0.
  const std::vector<Case> encode = {
      {25018, u"a\u4E2Db", "\x1b(Ta\x1b$(AVP\x1b(Tb"},
      {25019, u"a\u4E2Db", "\x1b(Ta\x1b$(AVP\x1b(Tb"},
      {25018, u"\u4E2D\uD55C", "\x1b$(AVP\x1A\x1b(T"},
      {25019, u"\u4E2D\uD55C", "\x1b$(AVP\x1A\x1b(T"},
      {25019, u"\uD55C", "\x1b(T\x1A"},
      {25018, u"\u00A5", "\x1b(T$"},
      {25021, u"a\uD55Cb", "\x1b(Ba\x1b$(CGQ\x1b(Bb"},
      {25020, u"\uD55C\u0E01", "\x1b$(CGQ\x1A\x1b(B"},
      {25020, u"\u20A9", "\x1b(B\\"},
  };
  for (const auto &c : encode) {
    Converted r = convert(c.units, kUnicode, c.format);
    ASSERT_TRUE(r.ok) << c.format;
    EXPECT_EQ(hex(r.bytes), hex(c.bytes)) << c.format;
  }
  // Each family knows its own designations. For 25021 the GB sequence ESC ( T is plain text and
  // comes through unit by unit, as does the start of ESC $ ( C for 25019.
  const std::vector<Case> decode = {
      {25019, u"\u4E2Da", "\x1b$(AVP\x1b(Ba"},
      {25018, u"\u00A5a\u4E2D", "\x1b(T$a\x1b$(AVP"},
      {25019, u"\uFFFD", "\x1b$(AV"},
      {25019, u"\x1b\u00A5(C", "\x1b$(C"},  // not a GB designation; 0x24 is the yen sign
      {25020, u"\uD55Ca", "\x1b$(CGQ\x1b(Ba"},
      {25021, u"\uFFFD", "\x1b$(CG"},
      {25021, u"\x1b(T", "\x1b(T"},
  };
  for (const auto &c : decode) {
    Converted r = convert(c.bytes, c.format, kUnicode);
    ASSERT_TRUE(r.ok) << c.format;
    EXPECT_EQ(r.units, c.units) << c.format << ": " << hex(c.bytes);
  }
}

TEST_F(EscapeFormatsTest, WorstCaseOutputsFitTheirBuffers) {
  // Every unit switches sets: the longest results the encoders can give.
  std::u16string jis, gb;
  for (int i = 0; i < 200; ++i) {
    jis += u"\u3042\u00A6a";
    gb += u"\u4E2Da";
  }
  Converted j = convert(jis, kUnicode, 25016);
  ASSERT_TRUE(j.ok);
  // One round takes 3 + 3 + 2 = 8 bytes for U+3042 with its two designations, 4 + 2 = 6 for U+00A6
  // and 3 + 1 = 4 for a. The text ends in Roman, so no closing designation is added: 200 * 18 =
  // 3600 bytes.
  EXPECT_EQ(j.bytes.size(), 200u * (8 + 6 + 4));
  Converted g = convert(gb, kUnicode, 25019);
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.bytes.size(), 200u * (6 + 4));
  Converted back = convert(j.bytes, 25016, kUnicode);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.units, jis);
}

TEST_F(EscapeFormatsTest, MalformedInputNeverReadsPastTheEnd) {
  // Every prefix of sequences with designations and pairs; ASan reports any overrun.
  home().install({25014});
  const std::string samples[] = {"\x1b$B$\"\x1b(Ja\x1b$(D\"C\x1b&@\x1b$B0!\x1b(I6\xE0\x0F",
                                 "\x1b$(AVP\x1b(T$\x1b(B", "\x1b$(CGQ\x1b(B"};
  for (const auto &s : samples) {
    // The bound includes the full length, and length 0 gives the empty string. Designations and
    // pairs are thus cut at each possible place, and every format also meets the sequences of the
    // other families.
    for (size_t len = 0; len <= s.size(); ++len) {
      std::string prefix = s.substr(0, len);
      for (T_CHAR_FORMAT f : {25014, 25016, 25019, 25020}) {
        // A prefix that holds no character gives an empty result, which "ISO10646" refuses.
        Converted r = convert(prefix, f, kUnicode);
        EXPECT_TRUE(r.ok || r.err == 5007) << f;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Table loading

TEST_F(CharFmtTest, BadTableFilesLeaveTheFormatUnloaded) {
  struct Case {
    const char *what;
    std::string name_line;
    std::vector<CharTableEntry> entries;
    // The field is 64 bits wide so that -1, used where the count is not under test, differs from
    // 0xFFFFFFFF, whose low 32 bits read as -1 when signed.
    int64_t count;
  };
  const std::vector<CharTableEntry> some = {{'a', 'a'}, {'b', 'b'}};
  const std::vector<Case> cases = {
      {"wrong name", "CP437\n", some, -1},
      {"name without newline", "CP00437", {}, -1},
      {"count 0", "CP00437\n", {}, 0},
      {"negative count", "CP00437\n", some, 0xFFFFFFFF},
      {"fewer entries than the count", "CP00437\n", some, 3},
      {"huge count", "CP00437\n", some, 0x7FFFFFFF},
  };
  // The destination table is good, so 5004 points at the damaged source. An element count of 0
  // shows that nothing of a partly read file is kept, and the good table installed afterwards must
  // then load in the same process.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    IN_CHILD({
      home().install({25004});
      qstest::write_char_table(home().path("cp00437.bin"), c.name_line, c.entries, c.count);
      Converted r = convert("ab", 437, 25004);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.err, 5004);
      EXPECT_EQ(TutCharFormatInfoLookup(437)->num_elements, 0);
      // The next conversion tries again.
      home().install({437});
      EXPECT_TRUE(convert("ab", 437, 25004).ok);
    });
  }
  // Both tables are in place, but the path to them contains the architecture name, so without
  // QSARCH the source table cannot be found.
  IN_CHILD({
    home().install({437, 25004});
    unsetenv("QSARCH");
    EXPECT_EQ(convert("ab", 437, 25004).err, 5004);
  });
}

TEST_F(CharFmtTest, SingleByteTablesSkipCodesAbove255WithAWarning) {
  // 0x141 and 0x1FF are above 255 and make the count of 2 in the warning. The table still has 256
  // slots, indexed by byte. Since 'z' got no entry it decodes to U+FFFD, which 25004 lacks, and so
  // it comes out as 0x1A.
  IN_CHILD({
    home().install({25004});
    std::vector<CharTableEntry> entries = {{0x141, 'x'}, {'A', 'A'}, {0x10042, 'B'}, {0x1FF, 'y'}};
    qstest::write_char_table(home().path("cp00437.bin"), "CP00437\n", entries);
    OutputCapture out;
    // 0x10042 keeps its low 16 bits, 0x0042.
    Converted r = convert("AB", 437, 25004);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "AB");
    EXPECT_EQ(out.text(), "WARNING: character set table " + home().home() + "//lib//" + home().arch() +
                              "//cp00437.bin: skipped entries with a code above 255: 2\n");
    T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(437);
    EXPECT_EQ(info->num_elements, 256);
    // An empty slot gives U+FFFD and back the substitution character.
    EXPECT_EQ(info->src_elements[0x78]->uni, 0xFFFD);
    EXPECT_EQ(info->src_elements[0x78]->src_cp, 0x1A);
    EXPECT_EQ(info->src_elements[0x78]->width, 1);
    EXPECT_EQ(convert("Az", 437, 25004).bytes, "A\x1A");
  });
}

TEST_F(CharFmtTest, LoadedTablesAreSortedAndStay) {
  home().install({850, 25014});
  ASSERT_TRUE(convert("x", 850, 25014).ok);
  for (T_CHAR_FORMAT f : {850, 25014}) {
    T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(f);
    ASSERT_GT(info->num_elements, 0);
    for (T_INT4 i = 1; i < info->num_elements; ++i) {
      // Equal neighbours are allowed, because several slots may hold the same character, as empty
      // ones do with U+FFFD.
      ASSERT_LE(info->uni_elements[i - 1]->uni, info->uni_elements[i]->uni) << f;
      if (f == 25014) {
        ASSERT_LE(info->src_elements[i - 1]->src_cp, info->src_elements[i]->src_cp);
      }
    }
  }
  T_CHAR_FORMAT_INFO sjis = TutCharFormatInfoLookup(25014);
  // A multi-byte table has one element for each entry in its file, unlike a single-byte table with
  // its fixed 256 slots. That is why 850 can be indexed directly by byte on a line below.
  EXPECT_EQ(static_cast<size_t>(sjis->num_elements), qstest::iconv_table(25014).size());
  EXPECT_EQ(sjis->src_elements[0]->width, 2);
  EXPECT_EQ(TutCharFormatInfoLookup(850)->src_elements[0x82]->uni, 0x00E9);
  // Once loaded, the file is not read again.
  qstest::write_char_table(home().path("cp00850.bin"), "garbage\n", {});
  // Both files are spoiled only after the tables were loaded above: one is overwritten and one
  // removed. The conversion can succeed only from memory.
  std::remove(home().path("sjis.bin").c_str());
  EXPECT_TRUE(convert("\x82", 850, 25014).ok);
}

TEST_F(CharFmtTest, GroupedTablesLoadTogether) {
  // The table of 25016 is present at first, yet the destination fails because 25017 is not. Once
  // that is added, the conversion also loads 25015 and 25017, which it never names. The pair 0x82
  // 0xA0 is U+3042.
  IN_CHILD({
    home().install({25014, 25015, 25016});
    Converted missing = convert("\x82\xA0", 25014, 25016);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.err, 5005);
    home().install({25017});
    Converted r = convert("\x82\xA0", 25014, 25016);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "\x1b&@\x1b$B$\"\x1b(J");
    EXPECT_GT(TutCharFormatInfoLookup(25015)->num_elements, 0);
    EXPECT_GT(TutCharFormatInfoLookup(25017)->num_elements, 0);
  });
  // The same holds for 25018, which needs 25019 even when the text is plain ASCII. The failed
  // attempt does not block the second one.
  IN_CHILD({
    home().install({25014, 25018});
    EXPECT_EQ(convert("a", 25014, 25018).err, 5005);
    home().install({25019});
    EXPECT_EQ(convert("a", 25014, 25018).bytes, "\x1b(Ta");
  });
}

// ---------------------------------------------------------------------------------------------
// The current format

TEST_F(CharFmtTest, SystemDefaultComesFromTheEnvironment) {
  struct Case {
    const char *value;  // CHAR_FORMAT_DEFAULT, nullptr for unset
    bool test;          // CHAR_FORMAT_DEFAULT_TEST set
    T_CHAR_FORMAT expected;
  };
  // The number is cut to 16 bits: 65973 - 65536 = 437. Text that is no number gives 0, and 857 is
  // returned although it has no record. The test variable counts only while CHAR_FORMAT_DEFAULT is
  // unset.
  const std::vector<Case> cases = {
      {nullptr, false, 437}, {nullptr, true, 1}, {"850", true, 850}, {"65973", false, 437},
      {"abc", false, 0},     {"-1", false, -1},  {"857", false, 857},
  };
  for (const auto &c : cases) {
    // Variables set by the previous case would otherwise carry over, since the cases share one
    // process.
    qstest::clear_qs_env();
    if (c.value != nullptr) setenv("CHAR_FORMAT_DEFAULT", c.value, 1);
    // An empty value is enough: what counts is that the variable exists, not what it holds.
    if (c.test) setenv("CHAR_FORMAT_DEFAULT_TEST", "", 1);
    EXPECT_EQ(TutGetCharFormatSystemDefault(), c.expected) << (c.value ? c.value : "unset");
  }
}

TEST_F(CharFmtTest, TheFirstCurrentFormatIsTheSystemDefaultWhenKnown) {
  struct Case {
    const char *value;
    bool test;
    T_CHAR_FORMAT expected;
  };
  for (const auto &c : std::vector<Case>{{"850", false, 850}, {"857", false, -1}, {nullptr, true, 1},
                                         {nullptr, false, 437}}) {
    // The current format is fixed by the first call that finds a known default. With 850 the later
    // change to 37 has no effect, while with 857 the call gives -1, stores nothing, and the next
    // call takes 37.
    IN_CHILD({
      if (c.value != nullptr) setenv("CHAR_FORMAT_DEFAULT", c.value, 1);
      if (c.test) setenv("CHAR_FORMAT_DEFAULT_TEST", "1", 1);
      EXPECT_EQ(TutGetCharFormat(), c.expected);
      // A default that becomes known later is taken on a later call.
      setenv("CHAR_FORMAT_DEFAULT", "37", 1);
      EXPECT_EQ(TutGetCharFormat(), c.expected == -1 ? 37 : c.expected);
    });
  }
}

TEST_F(CharFmtTest, LookupsSetTheCurrentFormatOnce) {
  // A driver lookup also fixes the current format as a side effect. It happens while the default
  // is 850, so the later change to 37 comes too late.
  IN_CHILD({
    setenv("CHAR_FORMAT_DEFAULT", "850", 1);
    EXPECT_NE(TutCharFormatDriverLookup(437, 37), nullptr);
    setenv("CHAR_FORMAT_DEFAULT", "37", 1);
    EXPECT_EQ(TutGetCharFormat(), 850);
  });
  // Setting a format explicitly bypasses the default. A refused one, here 863, which has no
  // record, leaves both the current format and the error number as they were.
  IN_CHILD({
    EXPECT_EQ(TutSetCharFormat(25014), T_TRUE);
    EXPECT_EQ(TutGetCharFormat(), 25014);
    TutErrNumSet(77);
    EXPECT_EQ(TutSetCharFormat(863), T_FALSE);
    EXPECT_EQ(TutErrNumGet(), 77);
    EXPECT_EQ(TutGetCharFormat(), 25014);
  });
}

// ---------------------------------------------------------------------------------------------
// Lengths, copies and element comparison

TEST_F(CharFmtTest, LengthsAndCopiesCountUnicodeInUnits) {
  const char16_t abc[] = u"abc";
  auto *uni = reinterpret_cast<T_CONST_STR>(abc);
  EXPECT_EQ(TutStrLenByte(uni, kUnicode), 6);
  EXPECT_EQ(TutTextGetSize(uni, kUnicode), 6);
  EXPECT_EQ(TutStrLenByte(uni, 437), 1);  // "a", then a zero byte
  EXPECT_EQ(TutStrLenByte("abc", 25014), 3);
  EXPECT_EQ(TutStrLenByte("abc", 857), 3);  // no record: bytes

  char dst[16];
  // The filler shows where the copy stops: three units and the zero unit take 8 bytes, so byte 8
  // must still hold 0x7F. In the byte format below, "ab" and its terminator take 3.
  std::memset(dst, 0x7F, sizeof dst);
  EXPECT_EQ(TutStrCpy(dst, uni, kUnicode), dst);
  EXPECT_EQ(std::memcmp(dst, abc, 8), 0);
  EXPECT_EQ(dst[8], 0x7F);
  std::memset(dst, 0x7F, sizeof dst);
  EXPECT_EQ(TutStrCpy(dst, "ab", 37), dst);
  EXPECT_EQ(std::memcmp(dst, "ab", 3), 0);
  EXPECT_EQ(dst[3], 0x7F);

  TutErrNumSet(0);
  // A length of 0 is also right for an empty string, so only the error number tells a null
  // argument apart.
  EXPECT_EQ(TutStrLenByte(nullptr, 437), 0);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TutErrNumSet(0);
  EXPECT_EQ(TutStrCpy(nullptr, "a", 437), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TutErrNumSet(0);
  EXPECT_EQ(TutStrCpy(dst, nullptr, 437), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(CharFmtTest, ElementsCompareAsUnsigned16BitKeys) {
  // As unsigned keys the difference is 65535 - 1 = 65534. Read as signed 16-bit values, 0xFFFF
  // would be -1 and sort before 1, which would upset the order of the tables.
  T_CHAR_EL_STRUCT high{1, 0xFFFF, 0xFFFF};
  T_CHAR_EL_STRUCT low{1, 0x0001, 0x0001};
  EXPECT_EQ(TutCompareUni(&high, &low), 65534);
  EXPECT_EQ(TutCompareSrcCp(&low, &high), -65534);
  EXPECT_EQ(TutCompareUni(&low, &low), 0);
  TutErrNumSet(0);
  // The result for a null element equals that for equal keys, so a caller has to check the error
  // number to tell them apart.
  EXPECT_EQ(TutCompareUni(nullptr, &low), 0);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

}  // namespace
