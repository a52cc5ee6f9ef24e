// Checked memory.
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Checks the checked allocation calls: blocks of size zero, the trace lines written to a debug
// file, the warning on freeing null, and the fatal error when the heap runs out. Tests that change
// the environment, debug flags or process limits do so in a child process, so later tests are
// unaffected.
class MemoryTest : public QsTest {};

TEST_F(MemoryTest, ZeroSizesGiveUsableBlocks) {
  char *a = static_cast<char *>(T_MALLOC(0, "a"));
  char *b = static_cast<char *>(T_CALLOC(0, "b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a[0] = 'x';
  EXPECT_EQ(b[0], 0);
  // Resizing to zero does not act as a free: it returns a block that the caller must still free.
  a = static_cast<char *>(T_REALLOC(a, 0, "a"));
  ASSERT_NE(a, nullptr);
  char *c = static_cast<char *>(T_REALLOC(nullptr, 16, "c"));
  ASSERT_NE(c, nullptr);
  std::memset(c, 1, 16);
  T_FREE(a, "a");
  T_FREE(b, "b");
  T_FREE(c, "c");
}

TEST_F(MemoryTest, TraceLinesWithFlagZero) {
  std::string dbg = path("mem.dbg");
  EXPECT_EXIT(
      {
        setenv("QSDEBUGFILENAME", dbg.c_str(), 1);
        TutInit("mem");
        TutGetDebugFlags()[T_DBG_MEMORY] = 1;
        void *p = TutMallocCheck(24, "block", "m.c", 10);
        TutFreeCheck(p, "block", "m.c", 11);
        TutGetDebugFlags()[T_DBG_MEMORY] = 0;
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream f(dbg);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // "T_MALLOC: block (<addr>): 24 bytes: file m.c, line 10\nT_FREE: block (<addr>): file m.c, line 11\n"
  long a1 = 0, a2 = 0;
  int n1 = 0, n2 = 0;
  // sscanf returns 1 once the address is converted, even if the text after it differs. %n is
  // reached only when the whole line matched, so n1 above zero proves the rest.
  ASSERT_EQ(std::sscanf(s.c_str(), "T_MALLOC: block (%ld): 24 bytes: file m.c, line 10\n%n", &a1, &n1), 1) << s;
  ASSERT_GT(n1, 0) << s;
  ASSERT_EQ(std::sscanf(s.c_str() + n1, "T_FREE: block (%ld): file m.c, line 11\n%n", &a2, &n2), 1) << s;
  // Both lines together must fill the file, so any extra trace output fails here.
  EXPECT_EQ(static_cast<size_t>(n1 + n2), s.size()) << s;
  EXPECT_EQ(a1, a2);
}

TEST_F(MemoryTest, FreeNullIsAValidationWarning) {
  OutputCapture out;
  TutFreeCheck(nullptr, "p", "x.c", 3);
  EXPECT_NE(out.text().find("WARNING: Internal validation <(var) != NULL> failed"), std::string::npos) << out.text();
}

TEST_F(MemoryTest, OutOfHeapIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator reports failed allocations itself";
#endif
  // An address-space limit makes a large allocation fail for real.
  auto limit = [] {
    // The limit is 512 MiB and the request below is 0x40000000 bytes, 1 GiB, so it cannot be met.
    struct rlimit rl = {512L << 20, 512L << 20};
    setrlimit(RLIMIT_AS, &rl);
  };
  EXPECT_EXIT(
      {
        limit();
        setenv("QS_FATAL_ERROR_CONTINUE", "", 1);
        void *p = TutMallocCheck(0x40000000, "huge", "h.c", 5);
        // With the continue setting the fatal error returns and the call gives NULL.
        std::exit(p == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The same failure with the abort setting ends in SIGABRT. The continue setting was made in the
  // other child and does not reach this one.
  EXPECT_EXIT(
      {
        limit();
        setenv("QS_FATAL_ERROR_ABORT", "", 1);
        TutMallocCheck(0x40000000, "huge", "h.c", 5);
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST_F(MemoryTest, InitialBreakIsStable) {
  void *first = TutGetInitialSbrk();
  EXPECT_NE(first, nullptr);
  void *big = T_MALLOC(1 << 20, "big");
  EXPECT_EQ(TutGetInitialSbrk(), first);
  T_FREE(big, "big");
}

}  // namespace
