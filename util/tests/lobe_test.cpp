// Lobes and quarks.
#include <string>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Checks lobes, which attach a value to an object's address under an integer key, and quarks,
// which number strings. A test declares a lobe, stores and reads values through the returned
// handle, then removes them by lobe and object or clears an object from every lobe at once. Lobes
// hold either fixed-size values or strings, and the two kinds replace a stored value differently.
// The quark checks run in a child process, because their expected numbers depend on empty tables.
class LobeTest : public QsTest {};

// Every lobe key of this file is its own, since lobes live for the process.
TEST_F(LobeTest, DeclareKeepsTheFirstSize) {
  T_LOBE a = TutLobeDeclare(5, 4);
  ASSERT_NE(a, nullptr);
  // Declaring key 5 again with size 8 is not an error: it returns the existing lobe, whose size
  // stays 4.
  EXPECT_EQ(TutLobeDeclare(5, 8), a);
  EXPECT_EQ(TutLobeGetSize(a), 4);
  EXPECT_EQ(TutLobeLookup(5), a);
  EXPECT_EQ(TutLobeLookup(12345), nullptr);
  EXPECT_NE(TutLobeTable(), nullptr);
  EXPECT_EQ(TutLobeGetSize(nullptr), 0);
  T_LOBE s = TutLobeStringDeclare(6);
  // A string lobe has no fixed size and reports -1, distinct from the 0 that a null lobe gives.
  EXPECT_EQ(TutLobeGetSize(s), -1);
  EXPECT_EQ(TutLobeDeclare(7, 0), nullptr);
  EXPECT_EQ(TutErrNumGet(), 4);
}

TEST_F(LobeTest, FixedSizeValues) {
  T_LOBE lobe = TutLobeDeclare(20, static_cast<T_INT4>(sizeof(double)));
  int obj_a = 0, obj_b = 0;
  double v = 1.5, out = -1;
  EXPECT_FALSE(TutLobeGet(&obj_a, lobe, &out));
  EXPECT_EQ(out, -1);  // destination untouched
  EXPECT_EQ(TutLobeFindValue(&obj_a, lobe), nullptr);

  EXPECT_TRUE(TutLobeSet(&obj_a, lobe, &v));
  T_PTR stored = TutLobeFindValue(&obj_a, lobe);
  ASSERT_NE(stored, nullptr);
  // The set copied 1.5 into the lobe, so changing v alone does not alter the stored value. The
  // second set writes 2.5 to the same address, so a pointer from an earlier find then shows the
  // new value.
  v = 2.5;
  EXPECT_TRUE(TutLobeSet(&obj_a, lobe, &v));
  EXPECT_EQ(TutLobeFindValue(&obj_a, lobe), stored);  // overwritten in place
  EXPECT_TRUE(TutLobeGet(&obj_a, lobe, &out));
  EXPECT_EQ(out, 2.5);

  // A check-set stores only where the object has no value yet: obj_a keeps 2.5 and the call
  // returns false, while obj_b, still empty, takes 9.0.
  v = 9.0;
  EXPECT_FALSE(TutLobeCheckSet(&obj_a, lobe, &v));
  EXPECT_TRUE(TutLobeGet(&obj_a, lobe, &out));
  EXPECT_EQ(out, 2.5);
  EXPECT_TRUE(TutLobeCheckSet(&obj_b, lobe, &v));
  EXPECT_TRUE(TutLobeGet(&obj_b, lobe, &out));
  EXPECT_EQ(out, 9.0);

  TutLobeDelete(&obj_a, lobe);
  EXPECT_EQ(TutLobeFindValue(&obj_a, lobe), nullptr);
  TutLobeDelete(&obj_a, lobe);  // nothing left: no harm
  EXPECT_FALSE(TutLobeSet(&obj_a, nullptr, &v));
  EXPECT_EQ(TutLobeFindValue(&obj_a, nullptr), nullptr);
  TutLobeDelete(&obj_b, lobe);
}

TEST_F(LobeTest, StringValues) {
  T_LOBE lobe = TutLobeStringDeclare(21);
  int obj = 0;
  char name[] = "first";
  EXPECT_TRUE(TutLobeSet(&obj, lobe, name));
  name[0] = 'X';  // the lobe keeps its own copy
  EXPECT_STREQ(static_cast<char *>(TutLobeFindValue(&obj, lobe)), "first");
  T_PTR before = TutLobeFindValue(&obj, lobe);
  // The characters are passed directly, not the address of a pointer to them. Unlike a fixed-size
  // lobe, a set here moves the value, so a pointer found earlier must not be used afterwards.
  EXPECT_TRUE(TutLobeSet(&obj, lobe, "a much longer second value"));
  T_PTR after = TutLobeFindValue(&obj, lobe);
  EXPECT_STREQ(static_cast<char *>(after), "a much longer second value");
  EXPECT_NE(after, before);  // a new copy replaced the old one
  char buf[64] = "";
  EXPECT_TRUE(TutLobeGet(&obj, lobe, buf));
  EXPECT_STREQ(buf, "a much longer second value");
  TutLobeDelete(&obj, lobe);
}

TEST_F(LobeTest, ClearRemovesTheObjectFromEveryLobe) {
  T_LOBE a = TutLobeDeclare(30, 4);
  T_LOBE b = TutLobeStringDeclare(31);
  int obj = 0, other = 0;
  T_INT4 n = 7;
  TutLobeSet(&obj, a, &n);
  TutLobeSet(&obj, b, "text");
  TutLobeSet(&other, a, &n);
  // A marker error number, which shows that a successful clear leaves the caller's error number
  // alone.
  TutErrNumSet(42);
  TutLobeClear(&obj);
  EXPECT_EQ(TutErrNumGet(), 42);
  EXPECT_EQ(TutLobeFindValue(&obj, a), nullptr);
  EXPECT_EQ(TutLobeFindValue(&obj, b), nullptr);
  EXPECT_NE(TutLobeFindValue(&other, a), nullptr);
  TutLobeClear(nullptr);

  // The traversal sees every entry of one lobe and stops at the first result.
  int third = 0;
  // The clear removed obj, so lobe a now holds two entries, other and third, both with value 7.
  TutLobeSet(&third, a, &n);
  int seen = 0;
  // A null result continues the walk. Both values are 7, so the callback returns null twice, seen
  // reaches 2 and the traversal itself returns null.
  auto count = [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
    ++*static_cast<int *>(arg);
    return *static_cast<T_INT4 *>(value) == 7 ? nullptr : value;
  };
  EXPECT_EQ(TutLobeTraverse(a, count, &seen), nullptr);
  EXPECT_EQ(seen, 2);
  TutLobeClear(&other);
  TutLobeClear(&third);
}

// Quarks need a fresh process: the tables belong to it.
TEST_F(LobeTest, QuarksInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts from a fresh process
  // Each check exits with its own code, so a failure tells which step broke. Storing x, y, X gives
  // 1, 2, 1: numbering starts at 1 and lookup ignores case.
  EXPECT_EXIT(
      {
        OutputCapture out;
        TutQuarkTablePrint(TutOut);
        if (out.text() != "Printing quark table.\n  quark tables do not exist.\n") std::exit(1);
        const char *s = nullptr;
        if (TutQuarkToStr(1, &s) || TutErrNumGet() != 8) std::exit(2);
        T_INT4 q[3] = {};
        if (!TutStrToQuark("x", &q[0]) || !TutStrToQuark("y", &q[1]) || !TutStrToQuark("X", &q[2])) std::exit(3);
        if (q[0] != 1 || q[1] != 2 || q[2] != 1) std::exit(4);
        if (!TutQuarkToStr(2, &s) || std::string(s) != "y") std::exit(5);
        if (!TutQuarkToStr(1, &s) || std::string(s) != "x") std::exit(6);  // the first spelling
        if (TutQuarkToStr(0, &s) || TutErrNumGet() != 4) std::exit(7);
        if (TutQuarkToStr(3, &s) || TutErrNumGet() != 8) std::exit(8);
        if (TutStrToQuark(nullptr, &q[0]) || TutErrNumGet() != 3) std::exit(9);
        if (TutQuarkToStr(1, nullptr) || TutErrNumGet() != 3) std::exit(10);
        out.clear();
        TutQuarkTablePrint(TutOut);
        std::string t = out.text();
        if (t.rfind("Printing quark table.\n", 0) != 0 || t.find("  quark 1 = string <x>\n") == std::string::npos ||
            t.find("  quark 2 = string <y>\n") == std::string::npos)
          std::exit(11);
        if (TutQuarkTablePrint(nullptr) || TutErrNumGet() != 3) std::exit(12);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
