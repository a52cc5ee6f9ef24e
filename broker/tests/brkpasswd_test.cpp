// The broker's password check in process: the password file's entries (a table of small
// texts), the file's modes and owner, the option's names, and the shadow database as root in a
// mount namespace of its own (a test file bound over /etc/shadow; the machine's is untouched).
#include <crypt.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "brkpasswd.h"
#include "brkproc.h"
#include "ipctest.h"

namespace {

using qs::brk::check_password_text;

// In this table plain says that an entry in clear was compared, not that the login passed:
// "alice:secret" tried with "secreT" gives accepted false and plain true. A matching hash gives
// the opposite pair, and where no entry was usable both are false.
TEST(PasswordText, EntriesTable) {
  const std::string yes = brktest::make_hash("$y$", "pw y");
  const std::string sha = brktest::make_hash("$6$", "pw 6");
  // make_hash returns an empty string when the crypt library can't do the method. rfind from
  // position 0 then finds no prefix and the test stops here, before rows are built on an empty
  // hash.
  ASSERT_EQ(yes.rfind("$y$", 0), 0u);
  ASSERT_EQ(sha.rfind("$6$", 0), 0u);
  // The two sides of the length limit, 79 the longest that matches and 80 the first that doesn't.
  // The parentheses matter: braces would build a string of two characters.
  const std::string n79(79, 'n'), n80(80, 'n');
  struct Case {
    const char *what;
    std::string text, user, passwd;
    bool accepted, plain;
  } cases[] = {
      {"plain", "alice:secret\n", "alice", "secret", true, true},
      {"plain, wrong", "alice:secret\n", "alice", "secreT", false, true},
      {"blanks and colons are the password", "alice: a:b c \n", "alice", " a:b c ", true, true},
      {"no newline at the end", "alice:secret", "alice", "secret", true, true},
      {"other users passed over", "alice:a\nbob:b\n", "bob", "b", true, true},
      {"the first entry decides", "bob:one\nbob:two\n", "bob", "two", false, true},
      {"the first entry accepts", "bob:one\nbob:two\n", "bob", "one", true, true},
      {"nothing after the colon ends the search", "alice:\nbob:b\n", "bob", "b", false, false},
      {"a line without a colon ends the search", "junk\nbob:b\n", "bob", "b", false, false},
      {"an empty name ends the search", ":x\nbob:b\n", "bob", "b", false, false},
      {"blank lines and blanks before later entries", "alice:a\n\n  \tbob:b\n", "bob", "b", true, true},
      {"names with case", "Bob:b\n", "bob", "b", false, false},
      {"a name of 79", n79 + ":p\n", n79, "p", true, true},
      {"a name of 80 never matches", n80 + ":p\n", n80, "p", false, false},
      {"a password of 80 never matches", "alice:" + n80 + "\n", "alice", n80, false, false},
      {"a login password of 80 never matches", "alice:p\n", "alice", n80, false, false},
      {"yescrypt", "alice:" + yes + "\n", "alice", "pw y", true, false},
      {"yescrypt, wrong", "alice:" + yes + "\n", "alice", "pw Y", false, false},
      {"yescrypt, the hash as the password", "alice:" + yes + "\n", "alice", yes, false, false},
      {"sha-512", "alice:" + sha + "\n", "alice", "pw 6", true, false},
      {"sha-512, wrong", "alice:" + sha + "\n", "alice", "pw", false, false},
      {"a $ without a hash is a password in clear", "alice:$nohash\n", "alice", "$nohash", true, true},
      {"empty", "", "alice", "a", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const qs::brk::FileVerdict v = check_password_text(c.text, c.user, c.passwd);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.plain, c.plain);
  }
}

class PasswordFileTest : public qstest::IpcTest {
 protected:
  // Writes the file where password_file_path is expected to look for that name, replacing an
  // earlier text, and returns its path. The mode is set by chmod because the umask could strip
  // bits such as the group write of 0620 from a mode given at creation.
  std::string write(const std::string &name, const std::string &text, mode_t mode) {
    std::filesystem::create_directories(path("qshome/standard"));
    const std::string p = path("qshome/standard/" + name + ".txt");
    // The unnamed stream is destroyed at the semicolon, so the text is flushed and the file closed
    // before chmod and before any reader opens it.
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
};

// A file others may write or that neither this user nor root owns is not used; one others may
// read is used with a warning (once); a file in clear is warned about once; a missing one warns.
TEST_F(PasswordFileTest, ModesAndOwner) {
  setenv("QSHOME", path("qshome").c_str(), 1);
  struct Case {
    const char *name;
    mode_t mode;
    bool accepted;
    const char *warning;
  } cases[] = {
      {"private", 0600, true, "holds passwords in clear"},
      {"readable", 0644, true, "may be read by others"},
      {"group_writable", 0620, false, "may be written by others: not used"},
      {"other_writable", 0606, false, "may be written by others: not used"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p;
    // The path comes from the name and QSHOME alone; the file does not exist until write makes it
    // in the next check, so that comparison can't be dropped as a mere check.
    ASSERT_TRUE(qs::brk::password_file_path(c.name, &p));
    EXPECT_EQ(p, write(c.name, "alice:pw\n", c.mode));
    qstest::OutputCapture out;
    EXPECT_EQ(qs::brk::check_password_file(p, "alice", "pw"), c.accepted);
    EXPECT_NE(out.text().find(c.warning), std::string::npos) << out.text();
    // Once per file.
    qstest::OutputCapture again;
    // The verdict must be the same on the second call, so a warning given once does not stand in
    // for the check. Silence is required only of files that are used; refused ones may print
    // again.
    EXPECT_EQ(qs::brk::check_password_file(p, "alice", "pw"), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(again.text(), "");
    }
  }
  // The link leads to private.txt, which the loop above saw accepted, so the refusal can only come
  // from the path being a symbolic link.
  const std::string link = path("qshome/standard/link.txt");
  ASSERT_EQ(symlink(path("qshome/standard/private.txt").c_str(), link.c_str()), 0);
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(qs::brk::check_password_file(link, "alice", "pw"));
    EXPECT_NE(out.text().find("not found"), std::string::npos) << out.text();
  }
  // Only root can give a file away. 65534 is neither root nor this user, and mode 0600 rules out
  // the mode as the reason for the refusal.
  if (geteuid() == 0) {
    const std::string other = write("others", "alice:pw\n", 0600);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    qstest::OutputCapture out;
    EXPECT_FALSE(qs::brk::check_password_file(other, "alice", "pw"));
    EXPECT_NE(out.text().find("owned by neither"), std::string::npos) << out.text();
  }
  // Without QSHOME no path can be made, even for a name that worked above.
  unsetenv("QSHOME");
  std::string p;
  EXPECT_FALSE(qs::brk::password_file_path("private", &p));
}

TEST_F(PasswordFileTest, TheOptionNamesAFileNotAPath) {
  T_OPTION o = TutOptionCreate("broker_password_file", T_OPT_TYPE_STRING);
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(TutOptionSetVerifyFunc(o, qs::brk::verify_password_file_name, nullptr));
  qstest::OutputCapture out;
  EXPECT_TRUE(TutOptionSetStr(o, "passwords"));
  for (const char *bad : {"", "/etc/shadow", "../passwords", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TutOptionSetStr(o, bad));
  }
  // The refused values, whether empty, absolute, climbing or with a subdirectory, must leave the
  // last good one in place.
  const char *value = nullptr;
  ASSERT_TRUE(TutOptionGetStr(o, &value));
  EXPECT_STREQ(value, "passwords");
}

// The shadow database: the whole stored hash is crypt_r's setting (a two-character salt would
// never match yescrypt or SHA-512); locked, starred and empty entries never match.  Run in a
// child with its own mount namespace, a test file bound over /etc/shadow.
TEST(PasswordShadow, HashesOfEveryKindLockedAndEmpty) {
  if (geteuid() != 0) GTEST_SKIP() << "the shadow database is read as root only";
  const std::string yes = brktest::make_hash("$y$", "pw y"), sha = brktest::make_hash("$6$", "pw 6");
  // crypt_r needs its work area zeroed before the first call, which the empty braces do.
  crypt_data data{};
  const char *des_raw = crypt_r("pw d", "ab", &data);
  // Some crypt libraries are built without the old DES method and return null or a text starting
  // with '*'. des is then empty, and its two rows are skipped in the child.
  const std::string des = des_raw != nullptr && des_raw[0] != '*' ? des_raw : "";
  char tmpl[] = "/tmp/qsshadow.XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  {
    std::ofstream out(tmpl);
    // Each line has the nine colon-separated fields of shadow(5), the hash second. The locked
    // entry is a valid hash behind a '!', and its row below gives the right password, so only the
    // '!' can cause the refusal.
    out << "yes:" << yes << ":19000:0:99999:7:::\n"
        << "sha:" << sha << ":19000:0:99999:7:::\n"
        << "des:" << des << ":19000:0:99999:7:::\n"
        << "locked:!" << sha << ":19000:0:99999:7:::\n"
        << "star:*:19000:0:99999:7:::\n"
        << "empty::19000:0:99999:7:::\n";
  }
  close(fd);
  struct Case {
    const char *user, *passwd;
    bool accepted;
  } cases[] = {
      {"yes", "pw y", true}, {"yes", "pw", false},       {"sha", "pw 6", true},   {"sha", "pw 7", false},
      {"des", "pw d", true}, {"des", "pw e", false},     {"locked", "pw 6", false}, {"star", "", false},
      {"star", "*", false},  {"empty", "", false},       {"nobody_here", "x", false},
  };
  // unshare changes the calling process, so a child does it and the test process keeps its own
  // view of /etc/shadow. The mount goes away with the child's namespace.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order is essential: mounts are first made private all the way down, since on a tree with
    // shared propagation the bind over /etc/shadow would also appear in the machine's own
    // namespace. A failed step stops the chain before the bind.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(tmpl, "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    // The child reports through its exit status alone. With 11 rows the count can neither reach
    // 77, the mark for a failed mount, nor overflow the 8 bits of a status.
    int wrong = 0;
    for (const Case &c : cases) {
      if (c.user == std::string("des") && des.empty()) continue;
      if (qs::brk::check_shadow(c.user, c.passwd) != c.accepted) ++wrong;
    }
    // _exit leaves out the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The file may go only after the child has ended, since the child binds it by this path; it goes
  // before the next assertion so that a failure there leaves nothing behind.
  unlink(tmpl);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cases that came out wrong";
}

}  // namespace
