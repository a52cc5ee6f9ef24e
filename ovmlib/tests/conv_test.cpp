// Data conversions: the kit's calls give what the utility library's swaps give with the byte
// order of each real format, and refuse formats outside a call's set with the fixed texts.
#include <cstring>

#include "qsovm.h"
#include "qstest.h"

namespace {

using Swap = T_BOOL (*)(T_PTR, T_INT_FORMAT, T_INT_FORMAT);

// The utility swaps need an explicit byte order, while the kit's calls take only a real format.
// This supplies the order belonging to each format: the host's own for IEEE, big-endian for IBM
// 370 and little-endian for the DEC formats.
T_INT_FORMAT order(T_OVM_REAL_FORMAT f) {
  return f == T_OVM_REAL_IEEE ? TutGetIntFormat() : f == T_OVM_REAL_IBM_370 ? T_INT_BIG_ENDIAN : T_INT_LITTLE_ENDIAN;
}

struct Pair {
  T_OVM_REAL_FORMAT from, to;
  Swap there;  // util's conversion from -> to
  Swap back;   // and to -> from
};

// Sends the same bits through the kit's call and the utility's swap, compares the results, then
// converts both back and compares them with the start. The three values need few significant bits
// (1234.125 needs 14), so every format holds them exactly and the round trip must restore each
// bit.
TEST(ConvTest, Real4PairsMatchTheUtilityConversionsBothWays) {
  const Pair pairs[] = {
      {T_OVM_REAL_IEEE, T_OVM_REAL_DEC_F, TutSwapReal4IeeeToDecF, TutSwapReal4DecFToIeee},
      {T_OVM_REAL_IEEE, T_OVM_REAL_IBM_370, TutSwapReal4IeeeToIbm370, TutSwapReal4Ibm370ToIeee},
      {T_OVM_REAL_DEC_F, T_OVM_REAL_IBM_370, TutSwapReal4DecFToIbm370, TutSwapReal4Ibm370ToDecF},
  };
  for (const Pair &p : pairs) {
    for (float v : {1.0f, -2.5f, 1234.125f}) {
      // The value in the source format to begin with.
      if (p.from == T_OVM_REAL_DEC_F) {
        // v then holds DEC bits and is only a four-byte container; its numeric value as a float no
        // longer means anything.
        ASSERT_TRUE(TutSwapReal4IeeeToDecF(&v, TutGetIntFormat(), T_INT_LITTLE_ENDIAN));
      }
      const float start = v;
      float ours = v, theirs = v;
      ASSERT_TRUE(p.there(&theirs, order(p.from), order(p.to)));
      ASSERT_TRUE(TovConvReal(&ours, p.from, p.to)) << p.from << "->" << p.to;
      // Compared as bytes because the converted bits are not IEEE numbers: a floating-point
      // comparison could meet a NaN pattern and fail even on equal bits.
      EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << p.from << "->" << p.to << " " << v;
      // The conversion works in place, so ours is now in the format p.to and the arguments change
      // places for the way back.
      ASSERT_TRUE(TovConvReal(&ours, p.to, p.from));
      ASSERT_TRUE(p.back(&theirs, order(p.to), order(p.from)));
      EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0);
      EXPECT_EQ(std::memcmp(&ours, &start, sizeof ours), 0) << "round trip " << p.from << "<->" << p.to;
    }
  }
}

// The six rows are all the pairs that four formats can form. The start values come from IEEE
// doubles with 53 significant bits, and DEC G, DEC D and IBM 370 each hold at least that many, so
// even 98765.4321 must survive the round trip bit for bit.
TEST(ConvTest, Real8PairsMatchTheUtilityConversionsBothWays) {
  const Pair pairs[] = {
      {T_OVM_REAL_IEEE, T_OVM_REAL_DEC_G, TutSwapReal8IeeeToDecG, TutSwapReal8DecGToIeee},
      {T_OVM_REAL_IEEE, T_OVM_REAL_DEC_D, TutSwapReal8IeeeToDecD, TutSwapReal8DecDToIeee},
      {T_OVM_REAL_IEEE, T_OVM_REAL_IBM_370, TutSwapReal8IeeeToIbm370, TutSwapReal8Ibm370ToIeee},
      {T_OVM_REAL_DEC_G, T_OVM_REAL_DEC_D, TutSwapReal8DecGToDecD, TutSwapReal8DecDToDecG},
      {T_OVM_REAL_DEC_G, T_OVM_REAL_IBM_370, TutSwapReal8DecGToIbm370, TutSwapReal8Ibm370ToDecG},
      {T_OVM_REAL_DEC_D, T_OVM_REAL_IBM_370, TutSwapReal8DecDToIbm370, TutSwapReal8Ibm370ToDecD},
  };
  for (const Pair &p : pairs) {
    for (double v : {1.0, -0.15625, 98765.4321}) {
      // At most one of these two steps applies, as a pair has one source format. IBM 370 stands
      // only on the target side of the table, so it needs no step of its own.
      if (p.from == T_OVM_REAL_DEC_G) {
        ASSERT_TRUE(TutSwapReal8IeeeToDecG(&v, TutGetIntFormat(), T_INT_LITTLE_ENDIAN));
      }
      if (p.from == T_OVM_REAL_DEC_D) {
        ASSERT_TRUE(TutSwapReal8IeeeToDecD(&v, TutGetIntFormat(), T_INT_LITTLE_ENDIAN));
      }
      const double start = v;
      double ours = v, theirs = v;
      ASSERT_TRUE(p.there(&theirs, order(p.from), order(p.to)));
      ASSERT_TRUE(TovConvReal8(&ours, p.from, p.to)) << p.from << "->" << p.to;
      EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << p.from << "->" << p.to << " " << v;
      ASSERT_TRUE(TovConvReal8(&ours, p.to, p.from));
      ASSERT_TRUE(p.back(&theirs, order(p.to), order(p.from)));
      EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0);
      EXPECT_EQ(std::memcmp(&ours, &start, sizeof ours), 0) << "round trip " << p.from << "<->" << p.to;
    }
  }
}

TEST(ConvTest, EqualFormatsLeaveTheValueAlone) {
  // The four bytes differ from one another, so any reordering would show in the comparison.
  const unsigned char bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  unsigned char value[4];
  std::memcpy(value, bytes, 4);
  EXPECT_TRUE(TovConvReal(value, T_OVM_REAL_DEC_F, T_OVM_REAL_DEC_F));
  EXPECT_EQ(std::memcmp(value, bytes, 4), 0);
  double d = 3.5;
  EXPECT_TRUE(TovConvReal8(&d, T_OVM_REAL_DEC_G, T_OVM_REAL_DEC_G));
  EXPECT_EQ(d, 3.5);
}

// Each swap changes the variable in place and returns the new value as well, so both are checked.
// The swapped values 0x3412 and 0x44332211 have a clear top bit, which keeps the signed
// comparisons free of sign effects.
TEST(ConvTest, IntegerSwapsReturnTheSwappedValue) {
  T_INT2 s = 0x1234;
  EXPECT_EQ(TovConvShort(&s), 0x3412);
  EXPECT_EQ(s, 0x3412);
  T_INT4 l = 0x11223344;
  EXPECT_EQ(TovConvLong(&l), 0x44332211);
  EXPECT_EQ(l, 0x44332211);
  EXPECT_EQ(TovConvSQLDA(), 0);
}

TEST(ConvTest, StringTranslatesThroughTheDirectMap) {
  // The direct map from 437 to the test format 1 swaps the case of letters.
  char text[] = "Hello, World";
  // Only the first 5 of the 12 characters are translated, so "Hello" changes and ", World" stays;
  // the return value is the number translated.
  EXPECT_EQ(TovConvString(text, 5, 437, 1), 5);
  EXPECT_STREQ(text, "hELLO, World");
  // Zero is returned for an empty length and for failures alike, and only the error number tells
  // them apart. It is cleared here to show that length 0 sets no error, and again further down so
  // that the second 3 cannot be left over from the null string.
  TutErrNumSet(0);
  EXPECT_EQ(TovConvString(text, 0, 437, 1), 0);
  EXPECT_EQ(TutErrNumGet(), 0);
  EXPECT_STREQ(text, "hELLO, World");
  EXPECT_EQ(TovConvString(nullptr, 3, 437, 1), 0);
  EXPECT_EQ(TutErrNumGet(), 3);
  TutErrNumSet(0);
  EXPECT_EQ(TovConvString(text, 3, 437, 850), 0);  // no direct map between these two
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_STREQ(text, "hELLO, World");
}

// EXPECT_DEATH runs its statement in a child process and matches only that child's stderr, hence
// the redirection first. DEC G is refused as a four-byte target and DEC F as an eight-byte source;
// the expected text says TovConvReal for both calls.
TEST(ConvDeathTest, FormatsOutsideTheSetAreFatal) {
  float f = 1.0f;
  double d = 1.0;
  EXPECT_DEATH(
      {
        qstest::stdout_to_stderr();
        TovConvReal(&f, T_OVM_REAL_IEEE, T_OVM_REAL_DEC_G);
      },
      "TovConvReal: Invalid T_OVM_REAL_FORMAT specified in iTarget\\.");
  EXPECT_DEATH(
      {
        qstest::stdout_to_stderr();
        TovConvReal8(&d, T_OVM_REAL_DEC_F, T_OVM_REAL_IEEE);
      },
      "TovConvReal: Invalid T_OVM_REAL_FORMAT specified in iSource\\.");
  EXPECT_DEATH(
      {
        qstest::stdout_to_stderr();
        TovConvReal(&f, 9, T_OVM_REAL_IEEE);
      },
      "specified in iSource");
}

}  // namespace
