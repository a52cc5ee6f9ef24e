// Safe strings, string utilities, quoted strings and pattern matching.
#include <cstdio>
#include <memory>
#include <string>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

class StrUtilTest : public QsTest {};

// A safe string that is destroyed at the end of the scope.
struct Safe {
  // Tests pass this member straight to the library calls and read its size, length and str fields
  // to check the bookkeeping as well as the text.
  T_SAFE_STRING ss;
  // A size of 0 or less takes the plain create call, which starts with 256 bytes; a positive size
  // is used as given, so Safe(10) holds 9 characters and the NUL before it has to grow.
  explicit Safe(T_INT4 size = 0) : ss(size > 0 ? TutSafeStringQCreate(size) : TutSafeStringCreate()) {}
  ~Safe() { TutSafeStringDestroy(&ss); }
  // Building a std::string from a null pointer is undefined, and str is null after
  // TutSafeStringDestroy, so call this only while the string has a buffer.
  std::string text() const { return ss.str; }
};

// Lets a unique_ptr own a C stream. It does not call its deleter on a null pointer, so fclose is
// not handed one.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A stream holding the given bytes, positioned at the start.
File stream_of(const std::string &bytes) {
  File f(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  // C requires a positioning call between writing to a stream and reading from it; without it the
  // read would also start behind the bytes just written.
  std::rewind(f.get());
  return f;
}

// Reads from the current position, not from the start, so after a read call it shows exactly which
// bytes that call left in the stream.
std::string rest_of(FILE *f) {
  std::string s;
  // The result of fgetc stays an int so that a byte of 0xFF is not taken for EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

// The size grows from the initial one by whole steps until the text and its NUL fit. With
// 10/10/35, 36 bytes are needed, so the size goes 10, 20, 30, 40; with 4/0/5, 6 bytes are needed
// and one default step of 256 gives 260.
TEST_F(StrUtilTest, SafeStringGrowsInWholeSteps) {
  struct Case {
    T_INT4 initial;
    T_INT4 step;  // 0: the call without Q
    size_t appended;
    T_INT4 size;
  } cases[] = {
      {0, 0, 255, 256},  // exactly fills the first 256 bytes with the NUL
      {0, 0, 256, 512},
      {0, 0, 1000, 1024},
      {10, 10, 9, 10},
      {10, 10, 10, 20},
      {10, 10, 35, 40},
      {1, 1, 3, 4},
      {4, 0, 5, 260},
      {8, -5, 8, 264},  // a step below 1 grows by the default step
  };
  for (const auto &c : cases) {
    Safe s(c.initial);
    std::string piece(c.appended, 'x');
    if (c.step == 0) TutSafeStringAppend(&s.ss, piece.c_str());
    else TutSafeStringQAppend(&s.ss, piece.c_str(), c.step);
    EXPECT_EQ(s.ss.size, c.size) << c.initial << "/" << c.step << "/" << c.appended;
    EXPECT_EQ(s.ss.length, static_cast<T_INT4>(c.appended));
    EXPECT_EQ(s.text(), piece);
  }
}

TEST_F(StrUtilTest, SafeStringPiecesAndCharacters) {
  Safe s;
  std::string expect;
  // The 300 rounds add 100 single characters and 200 pairs, 500 characters in all, so the buffer
  // must outgrow its first 256 bytes while default steps and steps of 7 are mixed.
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      TutSafeStringAppendChar(&s.ss, 'c');
      expect += 'c';
    } else {
      TutSafeStringQAppend(&s.ss, "ab", 7);
      expect += "ab";
    }
    // The length leaves out the NUL, hence the 1. The ASSERT form ends the test at the first
    // overrun instead of going on with a bad string.
    ASSERT_LE(s.ss.length + 1, s.ss.size);
  }
  EXPECT_EQ(s.text(), expect);
  // "abc" and its NUL fill all 4 bytes, so the next character forces growth, and a step of 1 makes
  // the size exactly 5.
  Safe full(4);
  TutSafeStringAppend(&full.ss, "abc");
  TutSafeStringQAppendChar(&full.ss, 'z', 1);
  EXPECT_EQ(full.ss.size, 5);
  EXPECT_EQ(full.text(), "abcz");

  TutSafeStringCopy(&s.ss, "fresh");
  EXPECT_EQ(s.text(), "fresh");
  EXPECT_EQ(s.ss.length, 5);
  TutSafeStringQCopy(&s.ss, "", 3);
  EXPECT_EQ(s.text(), "");
}

TEST_F(StrUtilTest, SafeStringResizeShortenClearDestroy) {
  Safe s;
  // A request is rounded up to whole steps: 300 becomes 2 * 256 = 512. Asking for no more than the
  // present size returns false and does not shrink the buffer.
  EXPECT_TRUE(TutSafeStringResize(&s.ss, 300));
  EXPECT_EQ(s.ss.size, 512);
  EXPECT_FALSE(TutSafeStringResize(&s.ss, 200));
  EXPECT_FALSE(TutSafeStringResize(&s.ss, 512));
  EXPECT_EQ(s.ss.size, 512);

  TutSafeStringCopy(&s.ss, "hello");
  // The number is how many characters to drop from the end, not the new length: "hello" less 2 is
  // "hel". Dropping more than there are is refused and leaves the text alone.
  EXPECT_FALSE(TutSafeStringShorten(&s.ss, 6));
  EXPECT_EQ(s.text(), "hello");
  EXPECT_TRUE(TutSafeStringShorten(&s.ss, 2));
  EXPECT_EQ(s.text(), "hel");
  EXPECT_TRUE(TutSafeStringShorten(&s.ss, 3));
  EXPECT_EQ(s.text(), "");
  EXPECT_EQ(s.ss.length, 0);

  // Destroying resets the fields but hands back the same struct, which belongs to the caller.
  // Clearing it afterwards gives it a new 256-byte buffer, so it can be used again.
  EXPECT_EQ(TutSafeStringDestroy(&s.ss), &s.ss);
  EXPECT_EQ(s.ss.str, nullptr);
  EXPECT_EQ(s.ss.size, 0);
  EXPECT_EQ(s.ss.length, 0);
  TutSafeStringClear(&s.ss);
  ASSERT_NE(s.ss.str, nullptr);
  EXPECT_EQ(s.ss.size, 256);
  TutSafeStringAppend(&s.ss, "again");
  EXPECT_EQ(s.text(), "again");
}

TEST_F(StrUtilTest, SafeStringMisuseStopsCheckedBuild) {
  // EXPECT_DEATH runs its statement in a child process that inherits the environment, so the
  // variable has to be set before the first of them.
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  Safe s;
  // The redirection comes first in the comma expression because EXPECT_DEATH matches its pattern
  // against the child's stderr only.
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutSafeStringAppend(&s.ss, nullptr)), "Assertion <text != NULL> failed");
  // Four backslashes in the source are two in the regular expression, which match the one
  // backslash in the printed '\0'.
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutSafeStringAppendChar(&s.ss, '\0')), "Assertion <c != '\\\\0'> failed");
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutSafeStringAppend(nullptr, "x")), "Assertion <dest != NULL> failed");
}

TEST_F(StrUtilTest, CaseInsensitiveComparisons) {
  EXPECT_LT(TutStrCmpi("ABC", "abd"), 0);
  EXPECT_EQ(TutStrCmpi("abc", "ABC"), 0);
  EXPECT_GT(TutStrCmpi("abcd", "ABC"), 0);
  EXPECT_EQ(TutStrCmpi("a[", "A["), 0);
  // '[' is 0x5B and '{' is 0x7B, 32 apart just like 'A' and 'a', so folding by flipping that bit
  // without a range check would make them equal.
  EXPECT_NE(TutStrCmpi("[", "{"), 0);  // only the 26 letters fold
  EXPECT_EQ(TutStrCmpi("\xC4", "\xE4"), '\xC4' - '\xE4');  // high bytes compare as signed and do not fold
  EXPECT_EQ(TutStrNCmpi("HELLOx", "helloY", 5), 0);
  EXPECT_NE(TutStrNCmpi("HELLOx", "helloY", 6), 0);
  EXPECT_EQ(TutStrNCmpi("a", "b", 0), 0);

  struct Case {
    const char *s, *affix;
    // The i forms ignore case. An empty affix fits every text, but a null on either side gives
    // false in all four functions.
    bool starts, istarts, ends, iends;
  } cases[] = {
      {"Server.log", "Server", true, true, false, false},
      {"Server.log", "server", false, true, false, false},
      {"Server.log", ".LOG", false, false, false, true},
      {"Server.log", ".log", false, false, true, true},
      {"ab", "abc", false, false, false, false},
      {"abc", "", true, true, true, true},
      {nullptr, "a", false, false, false, false},
      {"a", nullptr, false, false, false, false},
  };
  for (const auto &c : cases) {
    // The nulls are replaced here because a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.s ? c.s : "NULL") + " / " + (c.affix ? c.affix : "NULL"));
    EXPECT_EQ(TutStrStartsWith(c.s, c.affix), c.starts);
    EXPECT_EQ(TutStriStartsWith(c.s, c.affix), c.istarts);
    EXPECT_EQ(TutStrEndsWith(c.s, c.affix), c.ends);
    EXPECT_EQ(TutStriEndsWith(c.s, c.affix), c.iends);
  }
}

TEST_F(StrUtilTest, SubstringsAndPositions) {
  // The text looked for comes first and the text searched second; the result is a 0-based position
  // or -1. An empty text is found at the end, not at 0. For "aab" in "aaab" the search must step
  // back after a partial match at 0 to find the one at 1.
  EXPECT_EQ(TutFindSubString("", "abc"), 3);
  EXPECT_EQ(TutFindSubString("abcd", "abc"), -1);
  EXPECT_EQ(TutFindSubString("bc", "abcbc"), 1);
  EXPECT_EQ(TutFindSubString("aab", "aaab"), 1);
  EXPECT_TRUE(utSubString("abcbc", 3, "bc"));
  EXPECT_FALSE(utSubString("abcbc", 2, "bc"));
  EXPECT_FALSE(utSubString("abc", 9, "c"));

  struct Case {
    // Positions count from 1 here, unlike in TutFindSubString: start 2 and length 3 of "hello"
    // give "ell".
    T_INT4 start, len;
    const char *sub;
    // True only if all len characters were there. From 4 with length 5 only "lo" is left, so the
    // part is still delivered but the result is false.
    bool full;
  } cases[] = {
      {2, 3, "ell", true}, {4, 5, "lo", false}, {1, 5, "hello", true}, {5, 1, "o", true},
      {6, 1, "", false},   {0, 2, "", false},   {2, 0, "", false},
  };
  for (const auto &c : cases) {
    // The junk shows that the buffer is overwritten even when the range is bad and the result is
    // an empty string.
    char sub[16] = "junk";
    EXPECT_EQ(TutGetSubStr("hello", sub, c.start, c.len), c.full) << c.start << "," << c.len;
    EXPECT_STREQ(sub, c.sub) << c.start << "," << c.len;
  }
}

TEST_F(StrUtilTest, ReplaceOneAndAll) {
  const char *s = "no match here";
  // Starts as true so that the check below proves the call also writes the flag when nothing
  // matches.
  T_BOOL replaced = T_TRUE;
  EXPECT_EQ(TutStrReplaceOne(s, "xyz", "q", &replaced), s);  // the argument itself, not a copy
  EXPECT_FALSE(replaced);
  EXPECT_STREQ(TutStrReplaceOne("a-b-c", "-", "+=", &replaced), "a+=b-c");
  EXPECT_TRUE(replaced);

  // The search starts over after each replacement, so new text can combine with old. The last row
  // runs aabb, abab, baab, baba, bbaa and ends when no "ab" is left.
  struct Case {
    const char *s, *old_str, *new_str, *result;
  } cases[] = {
      {"aab", "ab", "b", "b"},  // a replacement can create the next occurrence
      {"a-b-c", "-", "", "abc"},
      {"path/to/file", "/", "\\", "path\\to\\file"},
      {"nothing", "zz", "y", "nothing"},
      {"ab", "ab", "ab", "ab"},  // no progress ends it
      {"aabb", "ab", "ba", "bbaa"},
  };
  for (const auto &c : cases) EXPECT_STREQ(TutStrReplaceAll(c.s, c.old_str, c.new_str), c.result) << c.s;
}

TEST_F(StrUtilTest, ReplacementsStayInTheirBuffersAndEnd) {
  std::string long_text(300, 'a');
  T_BOOL replaced = T_FALSE;
  std::string one = TutStrReplaceOne(long_text.c_str(), "a", "bb", &replaced);
  EXPECT_TRUE(replaced);
  // The full result would have 301 characters; 2 new ones and 253 of the old make up the 255 that
  // fit.
  EXPECT_EQ(one, "bb" + std::string(253, 'a'));

  // An empty old text and a new text that holds the old one would replace for ever; both
  // stop at the 255-character limit.
  std::string grown = TutStrReplaceAll("x", "", "yz");
  EXPECT_EQ(grown.size(), 255u);
  // The empty text matches at the end, as in TutFindSubString, so "x" becomes "xyz", then "xyzyz".
  // Each round adds 2 characters: 1 + 127 * 2 = 255.
  EXPECT_EQ(grown.rfind("xyz", 0), 0u);
  std::string nested = TutStrReplaceAll("a", "a", "ba");
  EXPECT_EQ(nested.size(), 255u);
  // Each round puts one more 'b' before the 'a', until the limit cuts the 'a' itself off and only
  // 255 of 'b' remain.
  EXPECT_EQ(nested.find_first_not_of('b'), std::string::npos);
  // The result of one call is a fine argument for the next.
  char *r = TutStrReplaceOne("abc", "b", "XX", &replaced);
  EXPECT_STREQ(TutStrReplaceOne(r, "X", "", &replaced), "aXc");
}

TEST_F(StrUtilTest, Tokens) {
  char text[] = "  a b";
  // Not a usable address: the call has to set next without first reading through it.
  char *next = reinterpret_cast<char *>(1);
  char *tok = TutStrTok(text, &next);
  EXPECT_STREQ(tok, "a");
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next, "b");
  // The same variable gives the text and receives the place to go on. After the last token it
  // becomes null, which is what ends a loop over tokens.
  EXPECT_STREQ(TutStrTok(next, &next), "b");
  EXPECT_EQ(next, nullptr);

  char blanks[] = " \t\n ";
  next = text;
  EXPECT_EQ(TutStrTok(blanks, &next), nullptr);
  EXPECT_EQ(next, nullptr);
  next = text;
  EXPECT_EQ(TutStrTok(nullptr, &next), nullptr);
  EXPECT_EQ(next, text);  // untouched

  char line[] = "setopt\tname\r\nvalue";
  std::vector<std::string> toks;
  // A remainder made up only of blanks gives a null token, so the token is tested before it is
  // stored. The "\r\n" counts as one gap and yields no empty token.
  for (char *p = line; p != nullptr;)
    if (char *t = TutStrTok(p, &p)) toks.emplace_back(t);
  EXPECT_EQ(toks, (std::vector<std::string>{"setopt", "name", "value"}));
}

TEST_F(StrUtilTest, CaseConversionAndSmallHelpers) {
  char buf[32];
  EXPECT_STREQ(TutStrLwr(buf, "MiXeD 12_\xC4"), "mixed 12_\xC4");
  char in_place[] = "MiXeD";
  // Source and destination may be the same buffer; the result is the destination pointer.
  EXPECT_EQ(TutStrUpr(in_place, in_place), in_place);
  EXPECT_STREQ(in_place, "MIXED");

  char id[] = "a/b.c-d e";
  EXPECT_TRUE(TutStrToIdFileName(id));
  EXPECT_STREQ(id, "a_b_c_d_e");
  EXPECT_FALSE(TutStrToIdFileName(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);

  EXPECT_TRUE(TutIsWhiteEmptyOrNullStr(nullptr));
  EXPECT_TRUE(TutIsWhiteEmptyOrNullStr(""));
  EXPECT_TRUE(TutIsWhiteEmptyOrNullStr(" \t\r\n\v\f"));
  EXPECT_FALSE(TutIsWhiteEmptyOrNullStr(" x "));
  EXPECT_FALSE(TutIsWhiteEmptyOrNullStr("\xA0"));

  // The result is a new string that the caller releases with T_FREE.
  char *stripped = TutStrStripChar("a,b,,c", ',');
  EXPECT_STREQ(stripped, "abc");
  T_FREE(stripped, "stripped");
  EXPECT_EQ(TutStrStripChar(nullptr, ','), nullptr);
}

TEST_F(StrUtilTest, StringLists) {
  char a0[] = "One", a1[] = "two";
  char *list[] = {a0, a1};
  // The array and each string in it are copies, so the caller frees the strings first and then the
  // array that holds their pointers.
  char **copy = TutStrListDup(list, 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy[0], list[0]);
  EXPECT_STREQ(copy[0], "One");
  EXPECT_STREQ(copy[1], "two");

  char b0[] = "ONE", b1[] = "TWO";
  char *other[] = {b0, b1};
  EXPECT_TRUE(TutStrListEquali(copy, 2, other, 2));
  EXPECT_FALSE(TutStrListEquali(copy, 2, other, 1));
  // The list is now "ONE", "One", so the first pair is still equal but "two" against "One" is not.
  other[1] = a0;
  EXPECT_FALSE(TutStrListEquali(copy, 2, other, 2));
  for (int i = 0; i < 2; ++i) T_FREE(copy[i], "copy[i]");
  T_FREE(copy, "copy");

  EXPECT_EQ(TutStrListDup(nullptr, 1), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_EQ(TutStrListDup(list, -1), nullptr);
  EXPECT_EQ(TutErrNumGet(), 4);
  // Captures from here on, so the warning found below comes from the comparison with a null list,
  // which is false even though both counts are 0.
  OutputCapture out;
  EXPECT_FALSE(TutStrListEquali(nullptr, 0, list, 0));
  EXPECT_NE(out.text().find("WARNING: "), std::string::npos);
}

TEST_F(StrUtilTest, QuotedStringsRoundTrip) {
  // The last text holds a backslash followed by an n; unless the backslash is escaped on writing,
  // it would be read back as a line feed.
  const std::string texts[] = {"plain", "", "tab\there", "line\nfeed", "say \"hi\"", "back\\slash", "\\n literally"};
  for (const auto &t : texts) {
    File f(std::tmpfile());
    ASSERT_TRUE(TutDumpString(f.get(), t.c_str()));
    std::fputs("  \n\t", f.get());  // what lies between two quoted strings
    ASSERT_TRUE(TutDumpString(f.get(), "next"));
    std::rewind(f.get());
    T_STRING buf;
    ASSERT_EQ(TutReadString(f.get(), buf), f.get()) << t;
    EXPECT_EQ(buf, t);
    char *p = TutReadStringPtr(f.get());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "next");
    T_FREE(p, "p");

    // In the worst case every character needs a backslash, which doubles the text; the 3 more
    // bytes are for two quotes and the NUL.
    std::vector<char> dst(2 * t.size() + 3);
    TutDumpStringToString(dst.data(), t.c_str());
    File g(std::tmpfile());
    TutDumpString(g.get(), t.c_str());
    std::rewind(g.get());
    EXPECT_EQ(rest_of(g.get()), std::string(dst.data())) << t;
  }
  char dst[32];
  // A tab is written as it is; a line feed, a quote and a backslash are escaped.
  EXPECT_STREQ(TutDumpStringToString(dst, "a\tb\n\"\\"), "\"a\tb\\n\\\"\\\\\"");
}

TEST_F(StrUtilTest, ReadingQuotedStrings) {
  {
    File f = stream_of(" \"a\\tb\\qc\"rest");  // \t is a tab, any other escaped character itself
    T_STRING buf;
    ASSERT_NE(TutReadString(f.get(), buf), nullptr);
    EXPECT_STREQ(buf, "a\tbqc");
    // Reading stops right behind the closing quote, so the next reader loses nothing.
    EXPECT_EQ(rest_of(f.get()), "rest");
  }
  {
    // A text longer than the caller's T_STRING is cut; the whole quoted string is consumed.
    std::string big(1000, 'k');
    File f = stream_of("\"" + big + "\" \"after\"");
    T_STRING buf;
    ASSERT_NE(TutReadString(f.get(), buf), nullptr);
    EXPECT_EQ(std::string(buf), big.substr(0, T_STRING_SIZE - 1));
    char *p = TutReadStringPtr(f.get());
    EXPECT_STREQ(p, "after");
    T_FREE(p, "p");
    File g = stream_of("\"" + big + "\"");
    p = TutReadStringPtr(g.get());
    EXPECT_EQ(std::string(p), big);
    T_FREE(p, "p");
  }
  struct Case {
    const char *bytes;
    // 7 when the first character that is not blank is no quote, 10 when the input ends before a
    // string is complete, even right after a backslash.
    T_INT4 err;
  } bad[] = {
      {"  word", 7}, {"", 10}, {"   \n", 10}, {"\"unterminated", 10}, {"\"ends in escape\\", 10},
  };
  for (const auto &c : bad) {
    File f = stream_of(c.bytes);
    T_STRING buf;
    EXPECT_EQ(TutReadString(f.get(), buf), nullptr) << c.bytes;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.bytes;
    // The first call has used up its stream, so the second reader needs a new one.
    File g = stream_of(c.bytes);
    EXPECT_EQ(TutReadStringPtr(g.get()), nullptr) << c.bytes;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.bytes;
  }
}

// A pattern is a prefix, a name between two marks and a suffix. The name itself is not compared;
// whatever stands between prefix and suffix is the instance. The suffix is tied to the end:
// "srv_a.log.log" gives "a.log", not "a".
TEST_F(StrUtilTest, PatternMatch) {
  struct Case {
    const char *pattern, *match;
    bool result;
    const char *instance;  // nullptr: untouched
  } cases[] = {
      {"srv_?node?.log", "srv_alpha.log", true, "alpha"},
      {"srv_?node?.log", "srv_.log", true, ""},
      {"srv_?node?.log", "cli_alpha.log", false, nullptr},
      {"srv_?node?.log", "srv_alpha.txt", false, nullptr},
      {"srv_?node?.log", "srv_a.log.log", true, "a.log"},
      {"srv_?node?.log", "srv_", false, nullptr},
      {"?x?", "anything", true, "anything"},
      {"?x?", "", true, ""},
      {"pre?x?", "prefix", true, "fix"},
      {"?x?-?", "ab-?", true, "ab"},  // the suffix is literal, marks included
      {"exact", "exact", true, nullptr},
      {"exact", "Exact", false, nullptr},
  };
  for (const auto &c : cases) {
    // The preset text shows whether the call wrote an instance; a pattern without marks is
    // compared exactly and leaves it alone.
    T_STRING inst = "untouched";
    EXPECT_EQ(TutMatchPattern(c.pattern, c.match, inst), c.result) << c.pattern << " " << c.match;
    if (c.instance != nullptr) EXPECT_STREQ(inst, c.instance) << c.pattern << " " << c.match;
    else EXPECT_STREQ(inst, "untouched") << c.pattern << " " << c.match;
  }
}

TEST_F(StrUtilTest, PatternMatchBoundsOutsideText) {
  // The instance is cut to the caller's T_STRING.
  std::string name = "log_" + std::string(600, 'n') + ".txt";
  T_STRING inst;
  EXPECT_TRUE(TutMatchPattern("log_?n?.txt", name.c_str(), inst));
  // Only the copied instance is cut; the suffix is still found behind all 600 characters, so the
  // match holds.
  EXPECT_EQ(std::string(inst), std::string(T_STRING_SIZE - 1, 'n'));

  // A name that holds '?' itself ends in FALSE, never in a stop.
  OutputCapture out;
  EXPECT_FALSE(TutMatchPattern("srv_?n?.log", "srv_?x", inst));
  EXPECT_FALSE(TutMatchPattern("a?n?", "a?n?", inst));
  EXPECT_NE(out.text().find("TutMatchPattern(a?n?, a?n?) fell through while loop.\n"), std::string::npos);
}

TEST_F(StrUtilTest, PatternMisuseStopsCheckedBuild) {
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  T_STRING inst;
  // Marks come in pairs, so a single one is a caller's error that stops the program, not a
  // mismatch that returns false.
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutMatchPattern("one?mark", "x", inst)), "Assertion <second '\\?' in pattern> failed");
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutMatchPattern("", "x", inst)), "Assertion");
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutMatchPattern("a?b?", "x", nullptr)), "Assertion <instance_return != NULL>");
}

}  // namespace
