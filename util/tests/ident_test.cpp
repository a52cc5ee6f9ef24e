// Process identity and small conversions: names with their overrides, system information,
// the pseudo-random generator, identifier and slot checks, type masks, string conversions and
// the keyword store.
#include <sys/utsname.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "qstest.h"

namespace {

using qstest::OutputCapture;

// Checks the process-level helpers, mostly with tables of inputs and expected results, including
// the text or error number a refused input leaves behind. Several tests change the environment and
// then call the library, so the order of setting and unsetting variables decides which name is
// returned. Calls that should abort, or that need a process with little CPU time behind it, run in
// a child process whose exit status is the result.
class IdentTest : public qstest::QsTest {};

TEST_F(IdentTest, RandomFollowsTheGenerator) {
  TutRandomSeed(1);
  // Repeats the generator beside the library: a 32-bit state that wraps around, of which bits 16
  // to 30 are returned. From seed 1 the first state is 1103527590, and shifted right by 16 that is
  // 16838.
  uint32_t seed = 1;
  for (int i = 0; i < 5; ++i) {
    seed = seed * 1103515245u + 12345u;
    EXPECT_EQ(TutRandom(), static_cast<T_INT4>((seed >> 16) & 0x7fff)) << i;
  }
  // Seeding again with the same number restarts the same sequence.
  TutRandomSeed(1);
  EXPECT_EQ(TutRandom(), 16838);
}

TEST_F(IdentTest, TypeMasks) {
  struct Case {
    T_INT4 mask;
    const char *text;
  } cases[] = {
      {0, "void"},
      {1023, "any value"},
      {1023 + 2048, "any slot"},
      {12, "numeric or string"},
      {5, "boolean or numeric"},
      {1 << 10, "type of first argument"},
      {(1 << 12) | (1 << 13), "float or integer"},
  };
  char buf[T_STRING_SIZE];
  // Single bits combine into "or" texts, as 12 = 4 + 8 gives "numeric or string", while some full
  // masks such as 1023 have a name of their own.
  for (const auto &c : cases) EXPECT_STREQ(TutTypeToString(c.mask, buf), c.text) << c.mask;
  // With no buffer given, the call still returns readable text.
  EXPECT_STREQ(TutTypeToString(1, nullptr), "boolean");
  OutputCapture out;
  // An unknown mask is not a failure for the caller: it gets a printable text, and a warning goes
  // to the output.
  EXPECT_STREQ(TutTypeToString(16384, buf), "<BAD TYPE 16384>");
  EXPECT_EQ(out.text(), "WARNING: TutTypeToString:illegal value: 16384.\n");
}

TEST_F(IdentTest, FirstIdentifierConversions) {
  struct BoolCase {
    const char *text;
    bool ok;
    T_BOOL value;
  } bools[] = {{"true", true, T_TRUE}, {"FaLsE rest ;\"", true, T_FALSE}, {"yes", false, T_FALSE},
               {"  TRUE", true, T_TRUE}, {"1", false, T_FALSE},           {"", false, T_FALSE},
               {"\"true\"", false, T_FALSE}};
  // The first word decides: leading blanks are skipped, case is ignored and whatever follows the
  // word does not matter. A quoted "true" is refused because the quote is not part of an
  // identifier.
  for (const auto &c : bools) {
    // 7 is neither truth value, so a call that reports success without storing a result is caught.
    T_BOOL v = 7;
    EXPECT_EQ(TutStringToBool(&v, c.text), c.ok ? T_TRUE : T_FALSE) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  struct TypeCase {
    const char *text;
    T_INT4 mask;  // 0: refused
  } types[] = {{"boolean", 1}, {"Enumerated", 2}, {"NUMERIC x", 4}, {"string", 8}, {"slot", 0}, {"+", 0}};
  for (const auto &c : types) {
    T_INT4 m = 0;
    EXPECT_EQ(TutStringToType(&m, c.text), c.mask != 0 ? T_TRUE : T_FALSE) << c.text;
    if (c.mask != 0) {
      EXPECT_EQ(m, c.mask) << c.text;
    }
  }
  EXPECT_STREQ(TutStringToId("Hello world"), "hello");
  EXPECT_EQ(TutStringToId("9lives"), nullptr);
  // 63 characters is the longest identifier accepted. A longer one gives NULL and is not cut.
  EXPECT_EQ(TutStringToId(std::string(64, 'x').c_str()), nullptr);
  EXPECT_STREQ(TutStringToId(std::string(63, 'x').c_str()), std::string(63, 'x').c_str());
}

TEST_F(IdentTest, IdentifierAndSlotChecks) {
  struct Case {
    const char *text;
    bool id, slot;
  } cases[] = {
      {"", true, false},      {"abc", true, false},     {"a%b_1", true, false}, {"2b", false, false},
      {"a-b", false, false},  {"a.b.c", false, true},   {"a.b", false, false},  {"a..b.c", false, false},
      {"a.2b.c", false, false}, {"a.b.c.", false, false}, {".a.b.c", false, false}, {"x.y_1.z%", false, true},
  };
  // The empty text passes as an identifier but not as a slot. The slots accepted here have three
  // parts joined by dots, and an empty part or one that starts with a digit spoils the whole name.
  for (const auto &c : cases) {
    EXPECT_EQ(TutIdIsValid(c.text), c.id ? T_TRUE : T_FALSE) << c.text;
    EXPECT_EQ(TutSlotIsValid(c.text), c.slot ? T_TRUE : T_FALSE) << c.text;
  }
  EXPECT_FALSE(TutIdIsValid(nullptr));
  EXPECT_FALSE(TutSlotIsValid(nullptr));
}

TEST_F(IdentTest, NamesAndOverrides) {
  char name[T_STRING_SIZE];
  ASSERT_NE(TutGetUserName(name), nullptr);
  EXPECT_GT(std::strlen(name), 0u);
  ASSERT_NE(TutGetNodeName(name), nullptr);
  EXPECT_GT(std::strlen(name), 0u);

  setenv("QS_FORCE_NODE_NAME", "forced.node", 1);
  setenv("QS_FORCE_USER_NAME", "forced_user", 1);
  EXPECT_STREQ(TutGetNodeName(name), "forced.node");
  EXPECT_STREQ(TutGetUserName(name), "forced_user");
  // With both of these variables set, MY_NAME wins over the forced user name that is still in
  // place.
  setenv("QSPURIFYTEST", "1", 1);
  setenv("MY_NAME", "me", 1);
  EXPECT_STREQ(TutGetUserName(name), "me");
  // Must be removed before the long overrides are tried, or the user name would still come from
  // MY_NAME.
  unsetenv("MY_NAME");
  unsetenv("QSPURIFYTEST");

  // Overrides longer than the caller's buffer are cut to it.
  std::string huge(1000, 'n');
  setenv("QS_FORCE_NODE_NAME", huge.c_str(), 1);
  setenv("QS_FORCE_USER_NAME", huge.c_str(), 1);
  // The buffer holds T_STRING_SIZE bytes including the terminating zero, so one character less of
  // the text survives.
  EXPECT_EQ(std::string(TutGetNodeName(name)), huge.substr(0, T_STRING_SIZE - 1));
  EXPECT_EQ(std::string(TutGetUserName(name)), huge.substr(0, T_STRING_SIZE - 1));
}

TEST_F(IdentTest, NullNameIsFatal) {
  // Needs a child process, as the assertion aborts it. Output is redirected first because the
  // expected text is looked for on standard error.
  EXPECT_EXIT(
      {
        qstest::stdout_to_stderr();
        setenv("QS_FATAL_ERROR_ABORT", "1", 1);
        TutGetUserName(nullptr);
      },
      testing::KilledBySignal(SIGABRT), "Assertion <name_return != NULL> failed");
}

TEST_F(IdentTest, SystemInfoAndCpuTime) {
  T_SYSTEM_INFO info;
  ASSERT_TRUE(TutGetSystemInfo(&info));
#if defined(__x86_64__) && defined(__linux__)
  // This host, from the tables: the machine and system the library was built for, the
  // kernel's version and its whole release text.
  EXPECT_STREQ(info.arch_name, "x86_64");
  EXPECT_STREQ(info.arch_description, "Intel x86, 64-bit");
  EXPECT_STREQ(info.os_name, "lin");
  EXPECT_STREQ(info.os_description, "Linux");
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  int major = -1;
  int minor = -1;
  // Reads the two leading numbers and ignores the rest, so a release such as "6.1.0-generic" gives
  // 6 and 1.
  ASSERT_EQ(std::sscanf(u.release, "%d.%d", &major, &minor), 2) << u.release;
  EXPECT_EQ(info.major_version, major);
  EXPECT_EQ(info.minor_version, minor);
  EXPECT_STREQ(info.patch, u.release);
  EXPECT_STREQ(TutGetArch(), "x86_64_linux");
#endif
  EXPECT_GE(info.major_version, 0);
  EXPECT_GE(info.minor_version, 0);
  EXPECT_FALSE(TutGetSystemInfo(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  T_INT4 before = TutGetCpuTime();
  EXPECT_GE(before, 0);
  // volatile keeps the compiler from removing the loop, which exists to use CPU time.
  volatile double x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + 1.0;
  // Equal readings are allowed, since the loop may take less than one unit of the clock on a fast
  // machine.
  EXPECT_GE(TutGetCpuTime(), before);
}

TEST_F(IdentTest, AFewMillisecondsOfCpuAreNotReportedAsNone) {
  // A fresh process that has computed for about 3 ms (less than one clock tick) reports them.
  EXPECT_EXIT(
      {
        struct timespec start {};
        struct timespec now {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        volatile double x = 0;
        do {
          // Adds work in small portions between clock readings, so the loop ends soon after 3 ms.
          // The clock counts the CPU time of the process, not elapsed time, so waiting for a
          // processor does not shorten the work.
          for (int i = 0; i < 1000; ++i) x = x + 1.0;
          clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 3000000L);
        T_INT4 ms = TutGetCpuTime();
        std::fprintf(stderr, "cpu %ld ms\n", static_cast<long>(ms));
        std::_Exit(ms >= 3 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "cpu");
}

TEST_F(IdentTest, StringCopy) {
  // Starts as NULL because the call looks at the old pointer. A second copy updates s, so a
  // pointer saved earlier must not be used afterwards; the last text is freed by the caller.
  char *s = nullptr;
  EXPECT_STREQ(TutStringCopy(&s, "first"), "first");
  char *second = TutStringCopy(&s, "second");
  EXPECT_EQ(second, s);
  EXPECT_STREQ(s, "second");
  T_FREE(s, "test");
}

TEST_F(IdentTest, KeywordStore) {
  EXPECT_FALSE(TovEnvPut(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_TRUE(TovEnvPut("ftp_nodes=alpha,beta"));
  EXPECT_STREQ(TovEnvGet("FTP_NODES"), "alpha,beta");
  // Keys ignore case, and a second put replaces the value. Blanks before the equals sign and at
  // the start of the value are dropped, but those at the end of the value are kept.
  EXPECT_TRUE(TovEnvPut("Ftp_Nodes =   gamma  "));
  EXPECT_STREQ(TovEnvGet("ftp_nodes"), "gamma  ");
  EXPECT_EQ(TovEnvGet("timeout"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_FALSE(TovEnvPut("no_equals_sign"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);

  // Overlong parts are cut and the put still reports success: the key is found under its first 29
  // characters, and 2047 characters of the value remain.
  std::string long_key(40, 'k');
  std::string long_value(3000, 'v');
  EXPECT_TRUE(TovEnvPut((long_key + "=" + long_value).c_str()));
  EXPECT_EQ(std::string(TovEnvGet(long_key.substr(0, 29).c_str())), long_value.substr(0, 2047));
}

}  // namespace
