// The receiver's pieces that need no peer: name translation with and without expansion,
// directory creation without a change of directory, free space, the options, and the private
// file made in a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ovm_internal.h"
#include "qstest.h"

namespace {

class FtpRecvTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    ASSERT_TRUE(TovCommandParseStdFiles("qsftp"));
  }
  // Folds the result flag and the text into one string, so that a table row can state either. The
  // text is allocated for the caller, so it is copied and then freed.
  std::string translate(const char *name) {
    T_STR out = nullptr;
    if (!TovFtpTranslateFileName(name, &out)) return "<false>";
    std::string s = out;
    T_FREE(out, "name");
    return s;
  }
};

// Runs each input with expansion off and then on; only the row whose variable is set differs. In
// "C:\data\in\" the drive prefix is dropped and single backslashes become slashes, while a doubled
// backslash stands for one literal backslash, so three give "\/". "x:" succeeds with an empty
// text, but an empty input fails.
TEST_F(FtpRecvTest, TranslationTable) {
  setenv("FTP_TEST_DIR", "/srv/x", 1);
  struct Case {
    const char *in;
    const char *plain;     // ovm_ftp_expand_vars off (the default)
    const char *expanded;  // on
  } cases[] = {
      {"C:\\data\\in\\", "/data/in/", "/data/in/"},
      {"a\\\\b", "a\\b", "a\\b"},
      {"\\\\\\", "\\/", "\\/"},
      {"/tmp/in/", "/tmp/in/", "/tmp/in/"},
      {"x:", "", ""},
      {"%FTP_TEST_DIR%/in/", "%FTP_TEST_DIR%/in/", "/srv/x/in/"},
      {"%FTP_TEST_NOT_SET%/y", "%FTP_TEST_NOT_SET%/y", "%FTP_TEST_NOT_SET%/y"},
      {"", "<false>", "<false>"},
  };
  for (const Case &c : cases) EXPECT_EQ(translate(c.in), c.plain) << c.in;
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("ovm_ftp_expand_vars"), T_TRUE));
  for (const Case &c : cases) EXPECT_EQ(translate(c.in), c.expanded) << c.in;
  // Switched off again so that a later test in this process, such as the one for the defaults,
  // does not find it on.
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("ovm_ftp_expand_vars"), T_FALSE));
  T_STR out = nullptr;
  EXPECT_FALSE(TovFtpTranslateFileName(nullptr, &out));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(FtpRecvTest, OptionsAndTheirDefaults) {
  const char *user = nullptr;
  ASSERT_TRUE(TutOptionGetStr(TutOptionLookup("ovm_ftp_user"), &user));
  EXPECT_STREQ(user, "orvendal");
  for (const char *b : {"ovm_ftp_allow_root", "ovm_ftp_expand_vars"}) {
    // Starts as true, so a call that reported success without storing the default would fail the
    // check below.
    T_BOOL v = T_TRUE;
    ASSERT_TRUE(TutOptionGetBool(TutOptionLookup(b), &v)) << b;
    EXPECT_FALSE(v) << b;
  }
  for (const char *l : {"ovm_ftp_roots", "ovm_ftp_senders", "ovm_ftp_command_senders"}) {
    T_OPTION_LIST_NODE list = nullptr;
    TutOptionGetStrList(TutOptionLookup(l), &list);
    EXPECT_EQ(list, nullptr) << l;
  }
}

// Every check of a sender against a name the options give (the command and file senders, the
// answers of a peer) takes the sender as a plain name: its own "*" and "..." make it match
// nothing more than the letters they are.
TEST_F(FtpRecvTest, SenderChecksTakeTheSenderAsAPlainName) {
  struct Case {
    const char *allowed;
    const char *sender;
    bool match;
  };
  const Case cases[] = {
      {"/ops/*", "/ops/deploy", true},    {"/ops/*", "/...", false},         {"/ops/*", "/*/*", false},
      {"/ops/*", "/*", false},            {"/ops/*", "/.../x", false},       {"/ops/*", "/ops/a/b", false},
      {"/ops/...", "/ops/a/b", true},     {"/ops/...", "/...", false},       {"/ops/...", "/*/...", false},
      {"/ops/a*", "/ops/abc", true},      {"/ops/a*", "/ops/*", false},      {"/.../ctl", "/x/y/ctl", true},
      {"/.../ctl", "/.../*", false},      {"/ops/deploy", "/OPS/Deploy", true}, {"/ops/deploy", "/ops/*", false},
      {"ops/deploy", "/ops/deploy", true}, {"/ops/*/b", "/ops/*/b", true}, {"/ops/x/b", "/ops/*/b", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " from " + c.sender);
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    ASSERT_TRUE(TipcMsgSetSender(msg, c.sender));
    EXPECT_EQ(qs::ovm::sender_is(msg, c.allowed), c.match);
    TipcMsgDestroy(msg);
  }
}

// The working directory belongs to the whole process, so changing it would redirect relative paths
// used elsewhere in the program. An existing directory counts as success, but a path below a
// regular file fails.
TEST_F(FtpRecvTest, DirectoryCreationKeepsTheWorkingDirectory) {
  const std::string before = std::filesystem::current_path().string();
  EXPECT_TRUE(TovFtpCreateRecursiveDirectory(path("a/b/c").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_TRUE(TovFtpCreateRecursiveDirectory(path("a/b").c_str())) << "an existing directory";
  EXPECT_EQ(std::filesystem::current_path().string(), before);
  std::ofstream(path("file")) << "x";
  EXPECT_FALSE(TovFtpCreateRecursiveDirectory(path("file/below").c_str()));
  EXPECT_FALSE(TovFtpCreateRecursiveDirectory(nullptr));
  EXPECT_GE(TovFtpGetFSFreeSpace(dir().c_str()), 0);
  // The failure value is -1 because 0 is a valid answer for a full file system.
  EXPECT_EQ(TovFtpGetFSFreeSpace(path("none/such").c_str()), -1);
}

TEST_F(FtpRecvTest, PrivateFileInADirectory) {
  std::filesystem::create_directories(path("d"));
  int dir_fd = open(path("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  int fd = qs::create_private_file(dir_fd, "new");
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // The mask strips the file-type bits that st_mode also carries, leaving the permissions: read
  // and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
  EXPECT_LT(qs::create_private_file(dir_fd, "new"), 0) << "an existing name";
  // errno is checked directly after the failed creation, before another call can change it.
  EXPECT_EQ(errno, EEXIST);
  // The link's target does not exist, so a creation that followed the link would make the file
  // "elsewhere". Its absence afterwards shows that the link itself caused the refusal.
  std::filesystem::create_symlink(path("elsewhere"), path("d/link"));
  EXPECT_LT(qs::create_private_file(dir_fd, "link"), 0) << "a symbolic link";
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
  close(dir_fd);
}

}  // namespace
