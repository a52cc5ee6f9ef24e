// File names, hashed base names, the open-file table, the editor, search lists and dump files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Calls the library's file functions with plain and awkward names and then checks the disk itself
// through small helpers, not only the return values. Expected base names are computed here by
// hash_step and hex8, independently of the library, and compared with what base_name gets from it.
// Streams come from a table that counts holders, so each successful TutOpenFile needs its own
// TutCloseFile, and contents are mostly read back after the last close. Bare names and names made
// with path() mean the same files, because relative names start in the test directory.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is on disk when the
// function returns. Earlier contents are replaced.
void spit(const std::string &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

bool exists(const std::string &p) {
  // lstat looks at the name itself, so a link whose target is missing still counts as existing.
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

mode_t file_mode(const std::string &p) {
  // A link yields its own mode and not its target's, so a check for 0600 also notices a link left
  // in place. A missing file gives 0.
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The continued hash of a name as the base-name algorithm computes it.
uint32_t hash_step(uint32_t h, const std::string &name) {
  // The cast through signed char makes bytes above 127 count as negative on every platform, and
  // the unsigned arithmetic wraps at 32 bits. For "ab" the result is 97 * 27 + 98 = 2717.
  for (char c : name) h = h * 27u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}

std::string hex8(uint32_t h) {
  char b[16];
  // Leading zeros keep the name at eight characters, so 2717 becomes 00000a9d.
  std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(h));
  return b;
}

// A null value takes the option's value away. A failed assertion leaves only this helper, and the
// calling test goes on.
void set_str_option(const char *name, const char *value) {
  T_OPTION o = qstest::test_option(name, T_OPT_TYPE_STRING);
  ASSERT_NE(o, nullptr);
  if (value == nullptr) {
    ASSERT_TRUE(TutOptionSetUnknown(o));
  } else {
    ASSERT_TRUE(TutOptionSetStr(o, value));
  }
}

class FilesTest : public QsTest {
 protected:
  // The base name of a name in the test directory; "" when the call fails.
  std::string base_name(const std::string &name, T_BOOL create = T_TRUE) {
    char *base = nullptr;
    // A failed call must leave the pointer NULL, so there is nothing to free on this path.
    if (!TutBuildBaseName(dir().c_str(), name.c_str(), &base, create)) {
      EXPECT_EQ(base, nullptr);
      return "";
    }
    std::string s = base;
    // The caller owns the returned name, so it is copied into a string and then freed.
    T_FREE(base, "base name");
    return s;
  }
};

// ---- names ----------------------------------------------------------------------------------

TEST_F(FilesTest, BuildsFileAndDirectoryNames) {
  // One slash is put between directory and name only where the directory does not already end in
  // one. A NULL or empty directory adds none, so the result stays relative.
  struct Case {
    const char *dir, *base, *ext, *want;
  } cases[] = {
      {"/a/b", "c", ".txt", "/a/b/c.txt"}, {"/a/b/", "c", nullptr, "/a/b/c"},
      {nullptr, "c", ".x", "c.x"},         {"", "c", nullptr, "c"},
      {"/", "c", nullptr, "/c"},
  };
  for (const auto &c : cases) {
    char buf[256];
    EXPECT_STREQ(TutBuildFileName(buf, c.dir, c.base, c.ext), c.want) << c.want;
  }
  char buf[256];
  EXPECT_STREQ(TutBuildDirName(buf, "/opt/qs", "standard"), "/opt/qs/standard");
  EXPECT_STREQ(TutBuildDirName(buf, "/opt/qs/", "standard"), "/opt/qs/standard");
  // The extension must end the name and have something before it: "cm" is shorter than ".cm", and
  // "a.cmd" has it in the middle.
  EXPECT_TRUE(TutHasExtension("qsserver.cm", ".cm"));
  EXPECT_FALSE(TutHasExtension("cm", ".cm"));
  EXPECT_FALSE(TutHasExtension("a.cmd", ".cm"));
  EXPECT_STREQ(TutGetFileName("/a/b/c.txt", nullptr), "c.txt");
  EXPECT_STREQ(TutGetFileName("plain", buf), "plain");
}

TEST_F(FilesTest, ExplodesPathsIntoDirectoryBaseAndExtension) {
  // Only a dot in the last component separates an extension, so a.b/c has none. A trailing dot
  // stays with the base, and a missing directory becomes ".". Names that leave no base, such as
  // .profile, a/b/ and a/.., are refused.
  struct Case {
    const char *path;
    bool ok;
    const char *dir, *base, *ext;
  } cases[] = {
      {"/a/b/c.txt", true, "/a/b", "c", "txt"}, {"c.txt", true, ".", "c", "txt"},
      {"a.b/c", true, "a.b", "c", ""},          {"/c", true, "/", "c", ""},
      {"x.", true, ".", "x.", ""},              {".profile", false, nullptr, nullptr, nullptr},
      {"a/b/", false, nullptr, nullptr, nullptr}, {"a/..", false, nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    char *d = nullptr, *b = nullptr, *e = nullptr;
    ASSERT_EQ(TutFileExplodeName(c.path, &d, &b, &e), c.ok ? T_TRUE : T_FALSE) << c.path;
    if (!c.ok) {
      EXPECT_TRUE(d == nullptr && b == nullptr && e == nullptr) << c.path;
      continue;
    }
    EXPECT_STREQ(d, c.dir) << c.path;
    EXPECT_STREQ(b, c.base) << c.path;
    EXPECT_STREQ(e, c.ext) << c.path;
    // All three parts are separate allocations owned by the caller, even an empty extension.
    T_FREE(d, "t");
    T_FREE(b, "t");
    T_FREE(e, "t");
  }
}

// ---- hashed base names ------------------------------------------------------------------------

TEST_F(FilesTest, LongAndSpecialNamesAreHashedAndRemembered) {
  std::string long_name(300, 'n');
  // The first name is too long to be a file name. The others contain a slash or a control
  // character, are empty, or already mean a directory.
  std::string names[] = {long_name, "/unique/subject/a", "", ".", "..", "tab\there", "line\nfeed"};
  for (const auto &name : names) {
    std::string base = base_name(name);
    ASSERT_EQ(base, hex8(hash_step(0, name))) << name;
    // The .nam file records the full name and a newline. The repeated call below recognises its
    // own hash by that record; without it the name could not be told from a colliding one.
    EXPECT_EQ(slurp(path(base + ".nam")), name + "\n") << name;
    EXPECT_EQ(file_mode(path(base + ".nam")), 0600u) << name;
    EXPECT_EQ(base_name(name), base) << "the same name again finds its file: " << name;
  }
  // A name that can serve as a file name is its own base, so no record is needed.
  EXPECT_EQ(base_name("ordinary.name"), "ordinary.name");
  EXPECT_FALSE(exists(path("ordinary.name.nam")));
}

TEST_F(FilesTest, VeryLongNamesKeepTheirBaseName) {
  // A name longer than any fixed read buffer must still find its own ".nam" file.
  std::string name(5000, 'x');
  name[4000] = 'y';
  std::string base = base_name(name);
  ASSERT_EQ(base.size(), 8u);
  // If only the first part of the record were compared, the name would look like a collision and
  // get another hash.
  EXPECT_EQ(base_name(name), base);
  EXPECT_EQ(slurp(path(base + ".nam")).size(), name.size() + 1);
}

TEST_F(FilesTest, CollidingNamesGetTheContinuedHash) {
  // A limit of 1 forces even two-letter names to be hashed, which allows a short colliding pair:
  // 27 * 97 + 98 and 27 * 96 + 125 are both 2717.
  setenv("QS_MAX_BASE_NAME", "1", 1);
  // 27 * 'a' + 'b' == 27 * '`' + '}': both two-letter names hash to the same first value.
  ASSERT_EQ(hash_step(0, "ab"), hash_step(0, "`}"));
  std::string first = base_name("ab");
  std::string second = base_name("`}");
  EXPECT_EQ(first, hex8(hash_step(0, "ab")));
  // The record under 2717 belongs to "ab", so the hash runs over the second name again, starting
  // from 2717. That gives (2717 * 27 + 96) * 27 + 125 = 1983410, or 001e43b2.
  EXPECT_EQ(second, hex8(hash_step(hash_step(0, "`}"), "`}")));
  EXPECT_EQ(slurp(path(second + ".nam")), "`}\n");
  // Asking again must give the same answers, since other files may already be stored under these
  // base names.
  EXPECT_EQ(base_name("ab"), first);
  EXPECT_EQ(base_name("`}"), second);
}

TEST_F(FilesTest, BaseNameLimitComesFromTheEnvironment) {
  // The limit is inclusive: eight characters are kept and nine are hashed.
  setenv("QS_MAX_BASE_NAME", "8", 1);
  EXPECT_EQ(base_name("12345678"), "12345678");
  EXPECT_EQ(base_name("123456789"), hex8(hash_step(0, "123456789")));
}

TEST_F(FilesTest, CheckOnlyAndNoCreateLeaveNoFile) {
  std::string name(300, 'q');
  std::string want = hex8(hash_step(0, name));
  // In check-only mode a name that would need a new record fails. With the mode off and create
  // false, the hash is still returned, but in both cases nothing is written.
  TutSetCheckOnly(T_TRUE);
  EXPECT_EQ(base_name(name), "");
  EXPECT_FALSE(exists(path(want + ".nam")));
  TutSetCheckOnly(T_FALSE);
  EXPECT_EQ(base_name(name, T_FALSE), want);
  EXPECT_FALSE(exists(path(want + ".nam")));
}

TEST_F(FilesTest, BaseNameErrors) {
  char *base = nullptr;
  EXPECT_FALSE(TutBuildBaseName(nullptr, "a", &base, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TutBuildBaseName(".", "a", &base, 2));
  EXPECT_EQ(TutErrNumGet(), 7);
  std::string name(300, 'e');
  std::string nam = path(hex8(hash_step(0, name)) + ".nam");
  // An empty record does not say which name owns the hash. The call fails with error 24 and
  // neither takes the hash over nor moves on to the next one.
  spit(nam, "");
  EXPECT_FALSE(TutBuildBaseName(dir().c_str(), name.c_str(), &base, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), 24);
  EXPECT_EQ(base, nullptr);
}

TEST_F(FilesTest, NamFileIsNeverWrittenThroughALink) {
  std::string name(300, 'l');
  std::string nam = path(hex8(hash_step(0, name)) + ".nam");
  // The link's target does not exist, so writing through the link would create it. The record must
  // instead become a file of its own under the same name.
  ASSERT_EQ(symlink(path("victim").c_str(), nam.c_str()), 0);
  EXPECT_EQ(base_name(name), hex8(hash_step(0, name)));
  EXPECT_FALSE(exists(path("victim")));
  EXPECT_EQ(slurp(nam), name + "\n");
}

// ---- the open-file table -----------------------------------------------------------------------

TEST_F(FilesTest, OneCountedStreamPerNameAndMode) {
  FILE *a = TutOpenFile("shared.txt", "w");
  ASSERT_NE(a, nullptr);
  // The same name and mode give the same stream and one more holder. Another mode is refused with
  // error 15, since one stream cannot serve both.
  EXPECT_EQ(TutOpenFile("shared.txt", "w"), a);
  EXPECT_EQ(TutOpenFile("shared.txt", "r"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 15);
  EXPECT_EQ(TutLookupFile("shared.txt"), a);
  EXPECT_TRUE(TutCloseFile(a));
  EXPECT_EQ(TutLookupFile("shared.txt"), a) << "one holder is left";
  EXPECT_GE(std::fputs("still open\n", a), 0);
  // Only this second close really closes the stream, so the contents are read after it.
  EXPECT_TRUE(TutCloseFile(a));
  EXPECT_EQ(TutLookupFile("shared.txt"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);
  EXPECT_EQ(slurp(path("shared.txt")), "still open\n");
}

TEST_F(FilesTest, HomeNamesAreExpandedAndShared) {
  FILE *a = TutOpenFile("~/home.txt", "a");
  ASSERT_NE(a, nullptr);
  // The tilde is expanded before the table is searched, so the short and the full name share one
  // entry. The three opens need the three closes below.
  EXPECT_EQ(TutOpenFile("~/home.txt", "a"), a);
  EXPECT_EQ(TutOpenFile(path("home.txt").c_str(), "a"), a);
  EXPECT_EQ(TutLookupFile(path("home.txt").c_str()), a);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(TutCloseFile(a));
  EXPECT_EQ(TutLookupFile(path("home.txt").c_str()), nullptr);

  unsetenv("HOME");
  OutputCapture out;
  FILE *b = TutOpenFile("~/nohome", "w");
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(out.text().find("TutOpenFile: environment variable HOME is not set.\n"), std::string::npos);
}

TEST_F(FilesTest, WriteModeBacksUpTheOldFile) {
  spit(path("data.txt"), "old\n");
  // The option's value is added to the file name, so the old contents move to data.txt~ before the
  // file is opened for writing.
  set_str_option("backup_name", "~");
  FILE *f = TutOpenFile("data.txt", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("new\n", f);
  TutCloseFile(f);
  EXPECT_EQ(slurp(path("data.txt~")), "old\n");
  EXPECT_EQ(slurp(path("data.txt")), "new\n");

  set_str_option("backup_name", nullptr);
  // The earlier backup is removed so that a new one would be noticed. With the option unset,
  // opening for writing simply empties the file.
  std::filesystem::remove(path("data.txt~"));
  f = TutOpenFile("data.txt", "w");
  ASSERT_NE(f, nullptr);
  TutCloseFile(f);
  EXPECT_FALSE(exists(path("data.txt~")));
  EXPECT_EQ(slurp(path("data.txt")), "");
}

TEST_F(FilesTest, StreamsOutsideTheTableAreLeftAlone) {
  FILE *own = std::fopen(path("own.txt").c_str(), "w");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(TutCloseFile(own));
  EXPECT_EQ(TutErrNumGet(), 8);
  // The write shows that the refused close left the stream open, as its owner still has to close
  // it.
  EXPECT_GE(std::fputs("x", own), 0);
  std::fclose(own);
  EXPECT_FALSE(TutCloseFile(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

FILE *g_hook_opened = nullptr;
int g_hook_closes = 0;
// Remembers the stream, so that the test can show TutOpenFile returned the hook's own result.
FILE *hook_open(const char *name, const char *mode) { return g_hook_opened = std::fopen(name, mode); }
// A close hook replaces the table's own fclose, so it has to close the stream itself.
int hook_close(FILE *f) {
  ++g_hook_closes;
  std::fclose(f);
  return 7;  // a non-zero result draws the close warning
}
// A non-null result stops the traversal and becomes its return value, while NULL moves on to the
// next node. The argument is the mode to look for.
T_PTR find_mode(T_FILE_NODE node, T_PTR arg) {
  return std::strcmp(node->mode, static_cast<const char *>(arg)) == 0 ? node : nullptr;
}

TEST_F(FilesTest, HooksAndTraversal) {
  TutSetFileOpenFunc(hook_open);
  TutSetFileCloseFunc(hook_close);
  FILE *w = TutOpenFile("one.txt", "w");
  EXPECT_EQ(w, g_hook_opened);
  FILE *a = TutOpenFile("two.txt", "a");
  ASSERT_TRUE(w != nullptr && a != nullptr);
  auto *node = static_cast<T_FILE_NODE>(TutFileTraverse(find_mode, const_cast<char *>("a")));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->file_ptr, a);
  EXPECT_EQ(node->ref_count, 1);
  EXPECT_EQ(TutFileTraverse(find_mode, const_cast<char *>("r")), nullptr);
  // Reaching the end without a match is not an error: the result is NULL and the number is 0.
  EXPECT_EQ(TutErrNumGet(), 0);
  OutputCapture out;
  TutCloseFile(w);
  TutCloseFile(a);
  EXPECT_EQ(g_hook_closes, 2);
  EXPECT_NE(out.text().find("TutCloseFile: fclose (fname one.txt) returned 7\n"), std::string::npos);
  // NULL removes the hooks, which would otherwise still serve files opened later.
  TutSetFileOpenFunc(nullptr);
  TutSetFileCloseFunc(nullptr);
}

// ---- showing files ------------------------------------------------------------------------------

class ShowTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    // With this value a file is printed to the captured output and no editor is started.
    set_str_option("editor", "_cat");
  }
};

TEST_F(ShowTest, CatAndEditPrintTheFile) {
  // The text has no final newline, and none may be added. The line number passed below has no
  // effect on plain printing.
  spit(path("shown.txt"), "ab\nc");
  OutputCapture out;
  EXPECT_TRUE(TutEditFile("shown.txt", 3));
  EXPECT_EQ(out.text(), "ab\nc");
  out.clear();
  EXPECT_FALSE(TutCatFile("missing.txt"));
  EXPECT_EQ(out.text(), "WARNING: TutCatFile: could not open file <missing.txt> for reading.\n");
}

TEST_F(ShowTest, ViewingASharedStreamKeepsItOpen) {
  FILE *f = TutOpenFile("log.txt", "w");
  ASSERT_EQ(TutOpenFile("log.txt", "w"), f);
  std::fputs("first\n", f);
  OutputCapture out;
  // The text must reach the file before it is shown, although the stream is still open. The same
  // pointer comes back because the second holder still uses it.
  EXPECT_EQ(TutViewFilePtr(f), f);
  EXPECT_EQ(out.text(), "first\n");
  EXPECT_GE(std::fputs("second\n", f), 0) << "the other holder goes on writing";
  TutCloseFile(f);
  TutCloseFile(f);
  EXPECT_EQ(slurp(path("log.txt")), "first\nsecond\n");
}

TEST_F(ShowTest, ViewingAnOwnStreamReopensItForAppending) {
  FILE *f = TutOpenFile("own.log", "w");
  std::fputs("one\n", f);
  OutputCapture out;
  // With a single holder the stream is closed for viewing and opened again, so f must not be used
  // after this call. Reopening in mode w would lose the first line, hence append mode.
  FILE *g = TutViewFilePtr(f);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(out.text(), "one\n");
  std::fputs("two\n", g);
  EXPECT_TRUE(TutCloseFile(g));
  EXPECT_EQ(slurp(path("own.log")), "one\ntwo\n");

  FILE *stray = std::fopen(path("stray").c_str(), "w");
  out.clear();
  EXPECT_EQ(TutViewFilePtr(stray), stray);
  // Position 0 means that the output starts with this text. The rest of the warning is not
  // compared.
  EXPECT_EQ(out.text().rfind("WARNING: TutViewFilePtr: could not find file ", 0), 0u);
  std::fclose(stray);
}

TEST_F(ShowTest, ExamineListsOpenFiles) {
  FILE *f = TutOpenFile("held.txt", "a");
  OutputCapture out;
  // The list is written to files.dmp, which is itself opened through the table and therefore
  // appears in its own listing.
  EXPECT_TRUE(TutFileExamine());
  std::string text = out.text();
  EXPECT_EQ(text.rfind("     Open Files\n\n", 0), 0u);
  EXPECT_NE(text.find("File Name: <held.txt>\nFile Mode: <a>\nFile Ptr:  <"), std::string::npos);
  EXPECT_NE(text.find("File Name: <files.dmp>\nFile Mode: <w>\n"), std::string::npos);
  EXPECT_NE(text.find("Ref Count: <1>\n\n"), std::string::npos);
  TutCloseFile(f);
}

TEST_F(FilesTest, EditorCommandTakesTheFileNameAsOneWord) {
  // A file name full of shell syntax: it must reach the editor as it is and run nothing.
  std::string name = "a b'c;$(touch pwned)`touch pwned2`\".txt";
  spit(path(name), "content\n");
  // The file name is added after the command, so the inner shell receives it as $0 and cat copies
  // that file.
  set_str_option("editor", "sh -c 'cat \"$0\" > copied.txt'");
  EXPECT_TRUE(TutEditFile(name.c_str(), 1));
  EXPECT_EQ(slurp(path("copied.txt")), "content\n");
  // Either file would exist if a shell had run the text inside the name.
  EXPECT_FALSE(exists(path("pwned")));
  EXPECT_FALSE(exists(path("pwned2")));
}

// The editor vi (the option's default) is qsvi with the line and the file name; qsvi, installed
// beside the programs, opens the file in vi at that line, the name as one word.
TEST_F(FilesTest, TheEditorViOpensTheFileAtItsLineThroughQsvi) {
  std::filesystem::create_directories(path("bin"));
  spit(path("bin/vi"), "#!/bin/sh\nprintf '%s|' \"$@\" > vi.args\n");
  // A newly written file is not executable, and the search through PATH would not run it.
  chmod(path("bin/vi").c_str(), 0755);
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The test's bin comes first so that its vi is found before a real one, then the directory with
  // qsvi, then the old path for the shell.
  setenv("PATH", (path("bin") + ":" + QSVI_DIR + ":" + saved).c_str(), 1);
  const std::string name = path("a file; $(x).txt");
  spit(name, "text\n");
  set_str_option("editor", "vi");
  EXPECT_TRUE(TutEditFile(name.c_str(), 7));
  setenv("PATH", saved.c_str(), 1);
  // The double dash ends the options, so even a name that starts with a dash would be taken as a
  // file.
  EXPECT_EQ(slurp(path("vi.args")), "-c|7|--|" + name + "|");
}

TEST(ShellQuote, QuotesEveryTextAsOneWord) {
  // A single quote cannot stand inside single quotes, so the quoted part is closed, an escaped
  // quote is added and a new part is opened. That turns it's into 'it'\''s'.
  struct Case {
    const char *text, *quoted;
  } cases[] = {{"", "''"}, {"plain", "'plain'"}, {"it's", "'it'\\''s'"}, {"''", "''\\'''\\'''"}};
  for (const auto &c : cases) EXPECT_EQ(qs::shell_quote(c.text), c.quoted) << c.text;
  for (std::string text : {"it's", "$HOME `x` \"q\" \\ ; & | *", "new\nline", "'"}) {
    // A real shell reads the quoted word back. Equal output shows that nothing was expanded, split
    // or run.
    std::string command = "printf '%s' " + qs::shell_quote(text);
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    // An int holds EOF apart from every byte value, which a char could not do.
    int c;
    while ((c = std::fgetc(p)) != EOF) got += static_cast<char>(c);
    pclose(p);
    EXPECT_EQ(got, text);
  }
}

// ---- tests and simple operations --------------------------------------------------------------

TEST_F(FilesTest, ExistenceSizeDeletionAndTemporaryDirectory) {
  spit(path("f"), "12345");
  EXPECT_TRUE(TutFileExists("f"));
  EXPECT_FALSE(TutFileExists("nope"));
  EXPECT_EQ(TutErrNumGet(), 1);
  // The general number 1 says that the system call failed, and the C code beside it gives the
  // reason.
  EXPECT_EQ(TutErrNumGetC(), ENOENT);
  EXPECT_TRUE(TutFileWritable("f"));
  int size = 0;
  EXPECT_TRUE(TutFileGetSize("f", &size));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(TutFileGetSize("nope", &size));
  EXPECT_EQ(TutErrNumGet(), 1);
  // Zero means success here, as with unlink, unlike the T_TRUE of the calls above.
  EXPECT_EQ(TutDeleteFile("f"), 0);
  // errno is cleared so that ENOENT can only come from the second deletion.
  errno = 0;
  EXPECT_NE(TutDeleteFile("f"), 0);
  EXPECT_EQ(errno, ENOENT);
  char buf[4096];
  EXPECT_TRUE(TutGetTmpFilePath(buf));
  EXPECT_STREQ(buf, "./");
}

// ---- search lists -------------------------------------------------------------------------------

T_PTR stop_at(const char *dir, T_PTR arg) { return std::strcmp(dir, static_cast<const char *>(arg)) == 0 ? arg : nullptr; }

TEST_F(FilesTest, SearchListsFindLowerCaseNames) {
  std::filesystem::create_directories(path("one"));
  std::filesystem::create_directories(path("two"));
  spit(path("two/setup.cm"), "x");
  T_PATH p = TutPathCreate();
  // TutPathAddDir returns the list, which allows the nesting. The inner call runs first, so "one"
  // stands before "two".
  TutPathAddDir(TutPathAddDir(p, path("one").c_str()), path("two").c_str());
  TutPathAddDir(p, nullptr);
  char buf[4096];
  // The name is turned to lower case before the search, so Setup.CM finds setup.cm. The buffer may
  // be NULL, as the next call shows.
  EXPECT_STREQ(TutPathFindFile(p, "Setup.CM", buf), path("two/setup.cm").c_str());
  EXPECT_STREQ(TutPathFindFile(p, "Setup.CM", nullptr), path("two/setup.cm").c_str());
  EXPECT_EQ(TutPathFindFile(p, "absent", buf), nullptr);
  // A failed search empties the buffer, so an earlier result cannot be mistaken for a new one.
  EXPECT_STREQ(buf, "");
  std::string two = path("two");
  // The walk ends at the first non-null result of the callback and returns it, here the very
  // pointer passed in.
  EXPECT_EQ(TutPathForEachDir(p, stop_at, two.data()), two.data());
  std::string upper = path("TWO");
  // Directories are matched without regard to case, so this removes "two", the only one that holds
  // the file.
  TutPathDeleteDir(p, upper.c_str());
  EXPECT_EQ(TutPathFindFile(p, "setup.cm", buf), nullptr);
  TutPathDestroy(p);
  // Without a list the name is looked up from the current directory, and its directory part is
  // turned to lower case as well.
  EXPECT_STREQ(TutPathFindFile(nullptr, "TWO/SETUP.CM", buf), "two/setup.cm");
}

// ---- dump file ------------------------------------------------------------------------------------

TEST_F(FilesTest, DumpFileLifecycle) {
  char *name = nullptr;
  // Until something is dumped there is no name and no open file, so all three calls fail with
  // error 8.
  EXPECT_FALSE(TutDumpGetName(&name));
  EXPECT_EQ(TutErrNumGet(), 8);
  EXPECT_FALSE(TutDumpView());
  EXPECT_EQ(TutErrNumGet(), 8);
  EXPECT_FALSE(TutDumpClose());
  EXPECT_EQ(TutErrNumGet(), 8);
  // The first output opens the dump file by itself, with no TutDumpOpen before it.
  TutDumpOut("value %d\n", 42);
  ASSERT_TRUE(TutDumpGetName(&name));
  std::string dump = name;
  EXPECT_EQ(dump, "./" + qs::format("dump%ld.dmp", static_cast<long>(getpid())));
  EXPECT_EQ(file_mode(path(dump.substr(2))), 0600u);
  // While the dump is open, both a second open and a removal are refused with error 6.
  EXPECT_EQ(TutDumpOpen(), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_FALSE(TutDumpRemove());
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_TRUE(TutDumpClose());
  EXPECT_EQ(slurp(dump), "value 42\n");
  // Appending continues the closed dump under the same name, so the first line is still there
  // afterwards.
  FILE *f = TutDumpOpenAppend();
  ASSERT_NE(f, nullptr);
  TutDumpOut("more\n");
  TutDumpClose();
  EXPECT_EQ(slurp(dump), "value 42\nmore\n");
  EXPECT_TRUE(TutDumpRemove());
  EXPECT_FALSE(exists(dump));
  // The file is already gone, so the system call fails and the number is 1, not the 8 of a dump
  // that never existed.
  EXPECT_FALSE(TutDumpRemove());
  EXPECT_EQ(TutErrNumGet(), 1);
  ASSERT_NE(TutDumpOpen(), nullptr);
  ASSERT_TRUE(TutDumpGetName(&name));
  EXPECT_EQ(std::string(name), dump) << "the name is kept";
  TutDumpClose();
}

TEST_F(FilesTest, DumpFileReplacesWhatSitsUnderItsName) {
  std::string dump = qs::format("dump%ld.dmp", static_cast<long>(getpid()));
  // Opening the dump must replace this link with a new file. Writing through it would overwrite
  // the target, and the mode checked below would be the link's own.
  ASSERT_EQ(symlink(path("target").c_str(), path(dump).c_str()), 0);
  spit(path("target"), "precious\n");
  ASSERT_NE(TutDumpOpen(), nullptr);
  TutDumpOut("dump\n");
  TutDumpClose();
  EXPECT_EQ(slurp(path("target")), "precious\n");
  EXPECT_EQ(slurp(path(dump)), "dump\n");
  EXPECT_EQ(file_mode(path(dump)), 0600u);
}

TEST_F(ShowTest, DumpViewShowsTheDump) {
  TutDumpOut("seen\n");
  OutputCapture out;
  EXPECT_TRUE(TutDumpView());
  EXPECT_EQ(out.text(), "seen\n");
  EXPECT_FALSE(TutDumpClose()) << "viewing closed it";
}

// ---- support notice (start-up texts read through the open-file table) ------------------------------

TEST_F(FilesTest, SupportNoticeIsAppendedFromTheProductHome) {
  T_SAFE_STRING text = TutSafeStringCreate();
  // The text put in first shows that the notice is appended, and the final comparison shows that
  // the two failed calls added nothing.
  TutSafeStringAppend(&text, "> ");
  EXPECT_FALSE(TutGetSupportNotice(&text));
  std::filesystem::create_directories(path("home/standard"));
  setenv("QSHOME", path("home").c_str(), 1);
  OutputCapture out;
  // The home directory is known now but has no support.txt, so this failure prints a warning with
  // the full path.
  EXPECT_FALSE(TutGetSupportNotice(&text));
  EXPECT_EQ(out.text(), "WARNING: TutGetSupportNotice: could not open <" + path("home/standard/support.txt") + ">\n");
  // The line of 600 characters must arrive whole, without a cut or an extra line break.
  std::string notice = "Call us.\n" + std::string(600, 'z') + "\n";
  spit(path("home/standard/support.txt"), notice);
  EXPECT_TRUE(TutGetSupportNotice(&text));
  EXPECT_EQ(std::string(text.str), "> " + notice);
  EXPECT_EQ(TutLookupFile(path("home/standard/support.txt").c_str()), nullptr) << "closed again";
  TutSafeStringDestroy(&text);
}

}  // namespace
