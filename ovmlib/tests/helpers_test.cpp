// The kit's small services: token and environment expansion, log lines by class, the system
// helpers and the memory helpers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "qsovm.h"
#include "qstest.h"

namespace {

// Runs each helper in the test process and judges it by what it leaves behind: the returned value,
// the error number, environment variables, or the log calls an OutputCapture collects. Log checks
// cut the first 13 characters, the width of a stamp such as "12-31:23:59:59: ", so the remaining
// text can be compared exactly. The tests change process-wide state such as LOGNAME, ORACLE_SID
// and the options, so each one sets or unsets what it depends on before the call.
class HelpersTest : public qstest::QsTest {};

// Building a std::string from a null pointer is undefined, so null becomes a visible marker. It
// also keeps null apart from an empty result: "%%%" expands to null, "%OPT%" to "".
std::string str_or_null(const char *s) { return s == nullptr ? "<null>" : s; }

TEST_F(HelpersTest, TokenExpansionCutsAtPercentSigns) {
  const std::string pid = std::to_string(getpid());
  // One option of each type, because the expansion turns them into text differently: T_TRUE
  // becomes "True" and 2.5 becomes "2.500000".
  TutOptionSetStr(qstest::test_option("tok_string", T_OPT_TYPE_STRING), "value1");
  TutOptionSetBool(qstest::test_option("tok_bool", T_OPT_TYPE_BOOLEAN), T_TRUE);
  TutOptionSetNum(qstest::test_option("tok_num", T_OPT_TYPE_NUMERIC), 2.5);
  struct Case {
    const char *text;
    // "<null>" here means a null return, by way of str_or_null. In "%OPT tok_string%-%INSTANCE%"
    // the pieces are the option's value, a literal "-" and the process id, giving "value1-" plus
    // the id. An unknown option adds nothing, so "a%OPT no_such_option%b" gives "ab".
    std::string want;
  } cases[] = {
      {"%", "<null>"},
      {"%%%", "<null>"},
      {"", "<null>"},
      {"100%%INSTANCE%", "100" + pid},
      {"a%b", "a%b"},
      {"a%b%c", "a%b%c"},
      {"%abc%", "abc"},
      {"a%%b", "a%b"},
      {"%INSTANCE%", pid},
      {"INSTANCE", "INSTANCE"},  // the first piece is a token only after a leading "%"
      {"x%INSTANCE%y%z", "x" + pid + "yz"},
      {"%OPT tok_string%-%INSTANCE%", "value1-" + pid},
      {"%OPT   tok_bool%", "True"},
      {"%OPT tok_num%", "2.500000"},
      {"a%OPT no_such_option%b", "ab"},
      {"%OPT%", ""},
      {"%instance%", "instance"},  // case matters
  };
  for (const Case &c : cases) EXPECT_EQ(str_or_null(ovParseTokenString(c.text)), c.want) << c.text;
  std::string date = str_or_null(ovParseTokenString("%DATE%"));
  // The date changes with every run, so just its length is checked: 24 characters, as in "Thu Jan
  // 1 00:00:00 1970" without a line end.
  EXPECT_EQ(date.size(), 24u) << date;
  EXPECT_EQ(ovParseTokenString(nullptr), nullptr);
  // The null argument is reported through the error number as well as by the null return.
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(HelpersTest, TokenExpansionIsCutAt1999Characters) {
  std::string text(2500, 'x');
  // 2500 characters go in and 1999 come out. The excess is dropped without the call failing.
  std::string got = str_or_null(ovParseTokenString(text.c_str()));
  EXPECT_EQ(got, std::string(1999, 'x'));
  EXPECT_EQ(ovFindTokenString("nothing"), nullptr);
  // The token is recognised by its beginning: "abc" after INSTANCE neither prevents the match nor
  // shows up in the result.
  EXPECT_EQ(str_or_null(ovFindTokenString("INSTANCEabc")), std::to_string(getpid()));
}

TEST_F(HelpersTest, EnvironmentExpansionAlternatesLiteralsAndNames) {
  setenv("OVM_T_A", "alpha", 1);
  // A value inherited from the calling shell would break the cases that expect the name to stay
  // unexpanded.
  unsetenv("OVM_T_UNSET");
  struct Case {
    const char *text;
    // "a%OVM_T_A%b%OVM_T_A%" reads as literal a, name, literal b, name, and gives "a" + "alpha" +
    // "b" + "alpha". When a name is not set, the text comes back with its percent signs.
    std::string want;
  } cases[] = {
      {"%OVM_T_A%/file", "alpha/file"},
      {"dir/%OVM_T_A%", "dir/alpha"},
      {"lit%OVM_T_UNSET%", "lit%OVM_T_UNSET%"},
      {"%OVM_T_UNSET%x", "%OVM_T_UNSET%x"},
      {"a%OVM_T_A%b%OVM_T_A%", "aalphabalpha"},
      {"plain", "plain"},
      {"%%", "<null>"},
  };
  for (const Case &c : cases) EXPECT_EQ(str_or_null(TovStringExpandEnvVars(c.text)), c.want) << c.text;
}

TEST_F(HelpersTest, LogLinesAreStampedAndRoutedByClass) {
  const std::regex stamped(R"(^\d\d-\d\d:\d\d:\d\d: )");
  qstest::OutputCapture out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ovm_msg_put(OVM_MSG_INFO, "info %d\n", 3), OVM_MSG_INFO);
  EXPECT_EQ(ovm_msg_put(OVM_MSG_WARNING, "warn\n"), OVM_MSG_WARNING);
  EXPECT_EQ(ovm_msg_put(OVM_MSG_ERROR, "error %s\n", "e"), OVM_MSG_ERROR);
  // An unknown class is still returned to the caller but writes nothing, which is why three calls
  // are expected below, not four.
  EXPECT_EQ(ovm_msg_put(999, "never\n"), 999);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.calls().size(), 3u);
  EXPECT_TRUE(std::regex_search(out.calls()[0], stamped)) << out.calls()[0];
  EXPECT_EQ(out.calls()[0].substr(13), "info 3\n");
  EXPECT_EQ(out.calls()[1].substr(13), "warn\n");
  EXPECT_EQ(out.calls()[2].substr(13), "error e\n");
  EXPECT_TRUE(std::regex_search(err, stamped)) << err;
  // Comparing the whole rest of the text also proves that the info and warning lines did not reach
  // stderr.
  EXPECT_EQ(err.substr(13), "error e\n");
}

TEST_F(HelpersTest, SystemCallErrorIsWrittenAsText) {
  qstest::OutputCapture out;
  testing::internal::CaptureStderr();
  errno = ENOENT;
  // The "%s" has to come out literally: the text is data, not a format with missing arguments.
  EXPECT_EQ(ovm_sys_err("open(%s)"), 0);
  // With errno 0 the line ends in "(0)" and carries no error text.
  errno = 0;
  ovm_sys_err("none");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.calls().size(), 2u);
  EXPECT_EQ(out.calls()[0].substr(13), "SYSTEM CALL ERROR: open(%s) (2; " + std::string(strerror(ENOENT)) + ")\n");
  EXPECT_EQ(out.calls()[1].substr(13), "SYSTEM CALL ERROR: none (0)\n");
}

TEST_F(HelpersTest, UserNodeAndEnvironmentHelpers) {
  setenv("LOGNAME", "someone", 1);
  EXPECT_STREQ(ovm_sys_get_user(), "someone");
  setenv("LOGNAME", std::string(80, 'u').c_str(), 1);
  // A name of 80 characters is cut to 49.
  EXPECT_EQ(std::string(ovm_sys_get_user()), std::string(49, 'u'));
  unsetenv("LOGNAME");
  {
    qstest::OutputCapture out;
    testing::internal::CaptureStderr();
    EXPECT_STREQ(ovm_sys_get_user(), "unknown");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.calls().size(), 1u);
    EXPECT_EQ(out.calls()[0].substr(13), "Environment variable LOGNAME is not defined\n");
  }
  ASSERT_NE(ovm_sys_get_system(), nullptr);
  EXPECT_GT(std::strlen(ovm_sys_get_system()), 0u);
  EXPECT_EQ(ovm_sys_get_pid(), getpid());
  EXPECT_EQ(ovm_sys_proc_exists(getpid()), 1);
  T_STR value = nullptr;
  setenv("OVM_T_V", "v1", 1);
  EXPECT_EQ(ovm_sys_get_envvbl("OVM_T_V", &value), 0);
  EXPECT_STREQ(value, "v1");
  EXPECT_EQ(ovm_sys_get_envvbl("OVM_T_NOT_SET", &value), -1);
  unsetenv("ybinst");
  EXPECT_EQ(ovm_sys_get_instance(), nullptr);
  EXPECT_STREQ(ovm_sys_sqlnet_alias_fn(), "/etc/sqlnet");
  // The return value is the requested number of microseconds, not a 0 for success.
  EXPECT_EQ(ovm_sys_usleep(1000), 1000);
  EXPECT_EQ(ovm_sys_increase_tablesize(), 0);
}

TEST_F(HelpersTest, DatabaseInstanceSwitch) {
  unsetenv("ORACLE_SID");
  unsetenv("ORACLE_HOME");
  EXPECT_EQ(ovm_sys_get_dbinst(), nullptr);
  // Without a "~" the whole string is the SID and ORACLE_HOME stays unset. With one,
  // "test~/opt/db" splits into SID "test" and home "/opt/db".
  EXPECT_EQ(ovm_sys_switch_dbinst("prod"), 0);
  EXPECT_STREQ(ovm_sys_get_dbinst(), "prod");
  EXPECT_EQ(std::getenv("ORACLE_HOME"), nullptr);
  EXPECT_EQ(ovm_sys_switch_dbinst("test~/opt/db"), 0);
  EXPECT_STREQ(std::getenv("ORACLE_SID"), "test");
  EXPECT_STREQ(std::getenv("ORACLE_HOME"), "/opt/db");
  qstest::OutputCapture out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ovm_sys_switch_dbinst(nullptr), -1);
  // The length limit applies to each part: here the home is too long behind a short SID, on the
  // next line the SID itself.
  EXPECT_EQ(ovm_sys_switch_dbinst(("x~" + std::string(485, 'h')).c_str()), -1);
  EXPECT_EQ(ovm_sys_switch_dbinst(std::string(485, 's').c_str()), -1);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.calls().size(), 3u);
  EXPECT_EQ(out.calls()[0].substr(13), "sys_switch_dbinst() - sid_string is NULL\n");
  EXPECT_EQ(out.calls()[1].substr(13), "sys_switch_dbinst() - home dir string too long \n");
  EXPECT_EQ(out.calls()[2].substr(13), "sys_switch_dbinst() - sid string too long \n");
  // The refused switches leave the last good SID in place.
  EXPECT_STREQ(std::getenv("ORACLE_SID"), "test");
}

TEST_F(HelpersTest, ProcessCountReadsTheListingAsPlainText) {
  // A child whose command line (its program name) holds a marker no other process has.
  const std::string marker = "ovm_marker_" + std::to_string(getpid());
  pid_t child = fork();
  if (child == 0) {
    // The second argument becomes the program name the child shows, so the marker stands where
    // "sleep" would. The 30 seconds bound the child's life if the test stops early.
    execlp("sleep", marker.c_str(), "30", static_cast<char *>(nullptr));
    // Reached only if the exec fails. _exit keeps the child from running on through the parent's
    // tests and exit handlers.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // The marker appears only once the child has passed its exec, some time after fork returns,
  // hence the wait.
  EXPECT_TRUE(qstest::wait_until([&] { return ovm_sys_pname_count(marker.c_str()) == 1; }));
  // Shell characters are plain text: nothing runs and nothing matches.
  EXPECT_EQ(ovm_sys_pname_count("'; touch hacked; '"), 0);
  EXPECT_NE(access("hacked", F_OK), 0);
  EXPECT_EQ(ovm_sys_proc_term(child), 0);
  int status = 0;
  // A terminated child stays in the process table until it is collected, so this must come before
  // the check that it no longer exists.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ovm_sys_proc_exists(child), 0);
  EXPECT_EQ(ovm_sys_pname_count(marker.c_str()), 0);
  // No child is left to collect, and the call returns the number it was given.
  EXPECT_EQ(ovm_sys_reap_children(7), 7);
}

TEST_F(HelpersTest, ArrayPutGrowsToTenPastThePosition) {
  T_PTR array = nullptr;
  T_INT4 capacity = 0;
  T_INT4 value = 42;
  ASSERT_EQ(ovm_mem_array_put(&array, &capacity, &value, sizeof value, 0), 0);
  EXPECT_EQ(capacity, 10);
  EXPECT_EQ(static_cast<T_INT4 *>(array)[0], 42);
  value = 7;
  ASSERT_EQ(ovm_mem_array_put(&array, &capacity, &value, sizeof value, 12), 0);
  // Writing at position 12 needs more than the 10 slots present, so the capacity becomes 12 + 10 =
  // 22. Old entries survive and the skipped ones read as zero.
  EXPECT_EQ(capacity, 22);
  EXPECT_EQ(static_cast<T_INT4 *>(array)[0], 42);
  EXPECT_EQ(static_cast<T_INT4 *>(array)[11], 0);
  EXPECT_EQ(static_cast<T_INT4 *>(array)[12], 7);
  std::free(array);
}

TEST_F(HelpersTest, StringVectors) {
  T_STR strings[] = {const_cast<T_STR>("one"), nullptr, const_cast<T_STR>("three")};
  // A non-null starting value shows that a copy of zero entries really stores null.
  T_STR *vector = reinterpret_cast<T_STR *>(1);
  EXPECT_EQ(ovm_mem_argv_copy(&vector, strings, 0), 0);
  EXPECT_EQ(vector, nullptr);
  ASSERT_EQ(ovm_mem_argv_copy(&vector, strings, 3), 0);
  EXPECT_STREQ(vector[0], "one");
  EXPECT_EQ(vector[1], nullptr);
  EXPECT_STREQ(vector[2], "three");
  // The strings are duplicated, so the vector can be freed apart from its source.
  EXPECT_NE(vector[0], strings[0]);
  T_INT4 count = 3;
  vector = ovm_mem_argv_realloc_chk(vector, &count, 2, 8);  // already reaches it: unchanged
  EXPECT_EQ(count, 3);
  // Entries 3 and 4 are new, and each gets its own zeroed block of 8 bytes.
  vector = ovm_mem_argv_realloc_chk(vector, &count, 5, 8);
  EXPECT_EQ(count, 5);
  EXPECT_STREQ(vector[2], "three");
  ASSERT_NE(vector[4], nullptr);
  EXPECT_EQ(std::memcmp(vector[4], "\0\0\0\0\0\0\0\0", 8), 0);
  // The explicit count matters: entry 1 is null, and a count of 0 would stop there and leave the
  // later entries unfreed.
  ovm_mem_argv_free(vector, 5);
  ovm_mem_argv_free(nullptr, 0);
  // A count of 0 frees up to the first NULL entry.
  T_STR two[] = {const_cast<T_STR>("a"), const_cast<T_STR>("b")};
  ASSERT_EQ(ovm_mem_argv_copy(&vector, two, 2), 0);
  // An element size of 0 leaves the new third entry null, and that null ends the free with count 0
  // below.
  vector = ovm_mem_argv_realloc(vector, 2, 3, 0);
  EXPECT_EQ(vector[2], nullptr);
  ovm_mem_argv_free(vector, 0);
}

TEST_F(HelpersTest, ReallocKeepsTheCommonPartAndZeroesTheRest) {
  auto *block = static_cast<char *>(ovm_mem_alloc(4));
  std::memcpy(block, "abcd", 4);
  T_INT4 size = 4;
  block = static_cast<char *>(ovm_mem_realloc_chk(block, &size, 8));
  // The _chk form writes the new size back through the pointer, while the plain form below takes
  // the old and new sizes by value.
  EXPECT_EQ(size, 8);
  EXPECT_EQ(std::memcmp(block, "abcd\0\0\0\0", 8), 0);
  block = static_cast<char *>(ovm_mem_realloc(block, 8, 2));
  EXPECT_EQ(std::memcmp(block, "ab", 2), 0);
  std::free(block);
}

TEST(HelpersDeathTest, AssertionLineThenAbort) {
  EXPECT_DEATH(
      {
        qstest::stdout_to_stderr();
        _YBAssert("kit.c", 12);
      },
      "[0-9][0-9]-[0-9][0-9]:[0-9][0-9]:[0-9][0-9]: \n.*Assertion failed: kit\\.c, line 12 \n");
  EXPECT_DEATH(
      {
        qstest::stdout_to_stderr();
        T_INT4 size = 0;
        ovm_mem_realloc_chk(nullptr, &size, -1);
      },
      "Assertion failed: .*mem\\.cpp, line");
}

}  // namespace
