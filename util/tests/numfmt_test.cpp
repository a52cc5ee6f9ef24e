// Integer and real formats: names, byte swaps and the real conversions, checked byte for byte
// against patterns worked out by hand from the format layouts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

using Conversion = T_BOOL (*)(T_PTR, T_INT_FORMAT, T_INT_FORMAT);

// How each side of a conversion lies in memory: IEEE in either byte order (the tables give it
// big-endian; the little-endian case is the same bytes reversed), DEC always with format 0, IBM
// always with format 1.
enum Side { kIeee, kDec, kIbm };

template <size_t N>
using Bytes = std::array<uint8_t, N>;

// One row of a conversion table. in and out are written in layout order, and in_order turns them
// into the order a format calls for.
template <size_t N>
struct Case {
  const char *what;
  Conversion fn;
  Side from, to;
  Bytes<N> in, out;
  // Only the pointer is kept, so text built at run time must outlive the table.
  const char *warning;  // the warning text, "" for none
};

// The formats a conversion accepts for this side. run_cases combines both sides: a row from IEEE
// to DEC runs 2 x 1 = 2 times, a row from DEC to DEC once. RefusedFormatsChangeNothing uses the
// same list to tell which pairs must be refused, so a change here moves both kinds of test.
std::vector<T_INT_FORMAT> formats_of(Side side) {
  if (side == kIeee) return {T_INT_BIG_ENDIAN, T_INT_LITTLE_ENDIAN};
  return {side == kDec ? T_INT_LITTLE_ENDIAN : T_INT_BIG_ENDIAN};
}

// IEEE 1.0, 3F 80 00 00, becomes 00 00 80 3F for little-endian. DEC and IBM rows already hold
// their bytes as they lie in memory and pass through. b is a copy, so the table row stays intact
// for the next run.
template <size_t N>
Bytes<N> in_order(Bytes<N> b, Side side, T_INT_FORMAT format) {
  if (side == kIeee && format == T_INT_LITTLE_ENDIAN) std::reverse(b.begin(), b.end());
  return b;
}

template <size_t N>
std::string hex(const Bytes<N> &b) {
  std::string s;
  // Two digits, a blank and the terminating NUL fill this exactly; snprintf would cut off anything
  // longer.
  char buf[4];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

// The conversions work in place, so each run starts from a fresh copy of the input, a new capture
// and error number 0. A clamped result must still return true and leave the error number at 0: the
// warning text is the only sign of it.
template <size_t N>
void run_cases(const std::vector<Case<N>> &cases) {
  for (const auto &c : cases) {
    for (T_INT_FORMAT src : formats_of(c.from)) {
      for (T_INT_FORMAT dst : formats_of(c.to)) {
        Bytes<N> val = in_order(c.in, c.from, src);
        OutputCapture out;
        TutErrNumSet(0);
        // A failure here leaves run_cases at once, so the remaining rows of the table are not
        // tried.
        ASSERT_TRUE(c.fn(val.data(), src, dst)) << c.what;
        std::string where = std::string(c.what) + " (" + std::to_string(src) + " to " + std::to_string(dst) + ")";
        EXPECT_EQ(hex(val), hex(in_order(c.out, c.to, dst))) << where;
        EXPECT_EQ(TutErrNumGet(), 0) << where;
        if (c.warning[0] == '\0') {
          EXPECT_EQ(out.text(), "") << where;
        } else {
          EXPECT_EQ(out.text(), std::string("WARNING: ") + c.warning) << where;
        }
      }
    }
  }
}

class NumFmtTest : public QsTest {};

TEST_F(NumFmtTest, HostFormatsAndNames) {
  // A 16-bit 1 has its non-zero byte first on a little-endian host and second on a big-endian one,
  // which gives the expected answer without asking the library.
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  EXPECT_EQ(TutGetIntFormat(), first == 1 ? T_INT_LITTLE_ENDIAN : T_INT_BIG_ENDIAN);
  EXPECT_EQ(TutGetRealFormat(), T_REAL_IEEE);

  struct Name {
    // Both functions share this signature, so one loop covers them. The codes just outside the
    // known ones, -1 and 2 for integer formats and 4 for real formats, must be refused.
    T_BOOL (*fn)(T_INT4, T_STR *);
    T_INT4 code;
    const char *name;  // nullptr: unknown code
  } names[] = {
      {TutIntFormatToStr, 0, "LITTLE_ENDIAN"}, {TutIntFormatToStr, 1, "BIG_ENDIAN"},
      {TutIntFormatToStr, 2, nullptr},         {TutIntFormatToStr, -1, nullptr},
      {TutRealFormatToStr, 0, "DEC_D"},        {TutRealFormatToStr, 1, "DEC_G"},
      {TutRealFormatToStr, 2, "IEEE"},         {TutRealFormatToStr, 3, "IBM_370"},
      {TutRealFormatToStr, 4, nullptr},
  };
  for (const auto &n : names) {
    T_STR s = nullptr;
    TutErrNumSet(42);
    EXPECT_EQ(n.fn(n.code, &s), n.name != nullptr ? T_TRUE : T_FALSE) << n.code;
    EXPECT_EQ(TutErrNumGet(), 42) << n.code;  // unknown codes set no error number
    if (n.name != nullptr) {
      EXPECT_STREQ(s, n.name);
    }
    // A null result pointer sets error 3 for unknown codes too, so the pointer error wins over the
    // silent refusal.
    EXPECT_FALSE(n.fn(n.code, nullptr));
    EXPECT_EQ(TutErrNumGet(), 3);
  }
}

TEST_F(NumFmtTest, ByteSwaps) {
  uint8_t b[16];
  // Each byte holds its own index, so its value after a swap tells where it came from.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
  TutSwapTwoBytes(b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 2);
  struct Swap {
    void (*fn)(T_PTR);
    int n;
  } swaps[] = {{TutSwapFourBytes, 4}, {TutSwapEightBytes, 8}, {TutSwapSixteenBytes, 16}};
  for (const auto &s : swaps) {
    // One byte more than the widest swap, so that v[s.n] exists for 16 as well. With n = 4 the
    // first five bytes must end as 3 2 1 0 4.
    uint8_t v[17];
    for (int i = 0; i < 17; ++i) v[i] = static_cast<uint8_t>(i);
    s.fn(v);
    for (int i = 0; i < s.n; ++i) EXPECT_EQ(v[i], s.n - 1 - i) << s.n;
    EXPECT_EQ(v[s.n], s.n);  // nothing beyond
  }
  // EXPECT_DEATH runs the block in a child process and matches only its stderr. The redirection
  // therefore comes first, and the changed environment does not reach the other tests.
  EXPECT_DEATH(
      {
        qstest::stdout_to_stderr();
        setenv("QS_FATAL_ERROR_ABORT", "", 1);
        TutSwapFourBytes(nullptr);
      },
      "Assertion <val_in_out != NULL> failed");
}

// IEEE 1.0 is 3F800000 with exponent field 127. DEC F needs 129, which gives 40800000, and storing
// each 16-bit word low byte first gives 80 40 00 00. Pi goes the same way: 40490FDB plus 01000000
// is 41490FDB, stored as 49 41 DB 0F.
TEST_F(NumFmtTest, FourByteConversions) {
  // The row from IBM to DEC F expects this same text, because the warning comes from the first of
  // its two steps.
  const char *ibm_over = "TutSwapReal4Ibm370ToIeee: IBM_370 exponent overflows IEEE exponent\n";
  const char *ibm_under = "TutSwapReal4Ibm370ToIeee: IBM_370 exponent underflows IEEE exponent\n";
  // IBM exponents count powers of 16 with an offset of 64, so up to three leading fraction bits
  // can be zero. Pi has the significand C90FDB; it moves right by two bits to 3243F6, and the way
  // back gives 40490FD8 instead of 40490FDB. Infinity is read as 2^128, which is 16^33 times 1/16,
  // hence exponent 33 + 64 = 97.
  std::vector<Case<4>> cases = {
      // IEEE single to DEC F: exponent + 2, fraction kept; zeros of either sign become 0.
      {"1.0", TutSwapReal4IeeeToDecF, kIeee, kDec, {0x3F, 0x80, 0, 0}, {0x80, 0x40, 0, 0}, ""},
      {"-1.0", TutSwapReal4IeeeToDecF, kIeee, kDec, {0xBF, 0x80, 0, 0}, {0x80, 0xC0, 0, 0}, ""},
      {"2.0", TutSwapReal4IeeeToDecF, kIeee, kDec, {0x40, 0, 0, 0}, {0, 0x41, 0, 0}, ""},
      {"0.15625", TutSwapReal4IeeeToDecF, kIeee, kDec, {0x3E, 0x20, 0, 0}, {0x20, 0x3F, 0, 0}, ""},
      {"pi", TutSwapReal4IeeeToDecF, kIeee, kDec, {0x40, 0x49, 0x0F, 0xDB}, {0x49, 0x41, 0xDB, 0x0F}, ""},
      {"+0", TutSwapReal4IeeeToDecF, kIeee, kDec, {0, 0, 0, 0}, {0, 0, 0, 0}, ""},
      {"-0", TutSwapReal4IeeeToDecF, kIeee, kDec, {0x80, 0, 0, 0}, {0, 0, 0, 0}, ""},
      {"denormal, as if normal", TutSwapReal4IeeeToDecF, kIeee, kDec, {0, 0x40, 0, 0}, {0x40, 0x01, 0, 0}, ""},
      {"largest single: largest DEC F", TutSwapReal4IeeeToDecF, kIeee, kDec, {0x7F, 0x7F, 0xFF, 0xFF},
       {0xFF, 0x7F, 0xFF, 0xFF}, ""},
      {"-infinity: largest DEC F", TutSwapReal4IeeeToDecF, kIeee, kDec, {0xFF, 0x80, 0, 0},
       {0xFF, 0xFF, 0xFF, 0xFF}, ""},
      // DEC F to IEEE single.
      {"1.0", TutSwapReal4DecFToIeee, kDec, kIeee, {0x80, 0x40, 0, 0}, {0x3F, 0x80, 0, 0}, ""},
      {"-1.0", TutSwapReal4DecFToIeee, kDec, kIeee, {0x80, 0xC0, 0, 0}, {0xBF, 0x80, 0, 0}, ""},
      {"2.0", TutSwapReal4DecFToIeee, kDec, kIeee, {0, 0x41, 0, 0}, {0x40, 0, 0, 0}, ""},
      {"pi", TutSwapReal4DecFToIeee, kDec, kIeee, {0x49, 0x41, 0xDB, 0x0F}, {0x40, 0x49, 0x0F, 0xDB}, ""},
      {"0", TutSwapReal4DecFToIeee, kDec, kIeee, {0, 0, 0, 0}, {0, 0, 0, 0}, ""},
      {"exponent 2", TutSwapReal4DecFToIeee, kDec, kIeee, {0x40, 0x01, 0, 0}, {0, 0x40, 0, 0}, ""},
      {"exponent 1: zero", TutSwapReal4DecFToIeee, kDec, kIeee, {0x80, 0x80, 0x12, 0x34}, {0x80, 0, 0, 0}, ""},
      // IEEE single to IBM single.
      {"1.0", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0x3F, 0x80, 0, 0}, {0x41, 0x10, 0, 0}, ""},
      {"2.0", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0x40, 0, 0, 0}, {0x41, 0x20, 0, 0}, ""},
      {"-1.0", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0xBF, 0x80, 0, 0}, {0xC1, 0x10, 0, 0}, ""},
      {"0.15625", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0x3E, 0x20, 0, 0}, {0x40, 0x28, 0, 0}, ""},
      {"100.0", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0x42, 0xC8, 0, 0}, {0x42, 0x64, 0, 0}, ""},
      {"pi, low bits dropped", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0x40, 0x49, 0x0F, 0xDB},
       {0x41, 0x32, 0x43, 0xF6}, ""},
      {"-0", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0x80, 0, 0, 0}, {0, 0, 0, 0}, ""},
      {"infinity: exponent 97", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0x7F, 0x80, 0, 0}, {0x61, 0x10, 0, 0}, ""},
      {"denormal, as if normal", TutSwapReal4IeeeToIbm370, kIeee, kIbm, {0, 0x40, 0, 0}, {0x21, 0x30, 0, 0}, ""},
      // IBM single to IEEE single, with the exponent clamps.
      {"1.0", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0x41, 0x10, 0, 0}, {0x3F, 0x80, 0, 0}, ""},
      {"-1.0", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0xC1, 0x10, 0, 0}, {0xBF, 0x80, 0, 0}, ""},
      {"0.15625", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0x40, 0x28, 0, 0}, {0x3E, 0x20, 0, 0}, ""},
      {"100.0", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0x42, 0x64, 0, 0}, {0x42, 0xC8, 0, 0}, ""},
      {"pi", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0x41, 0x32, 0x43, 0xF6}, {0x40, 0x49, 0x0F, 0xD8}, ""},
      {"0", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0, 0, 0, 0}, {0, 0, 0, 0}, ""},
      {"exponent 127", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0x7F, 0x80, 0, 0}, {0x7F, 0, 0, 0}, ibm_over},
      {"exponent 32", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0x20, 0x80, 0, 0}, {0x01, 0, 0, 0}, ibm_under},
      {"unnormalised 1/16", TutSwapReal4Ibm370ToIeee, kIbm, kIeee, {0x41, 0x01, 0, 0}, {0x3D, 0x80, 0, 0}, ""},
      // Through IEEE.
      {"1.0", TutSwapReal4DecFToIbm370, kDec, kIbm, {0x80, 0x40, 0, 0}, {0x41, 0x10, 0, 0}, ""},
      {"pi", TutSwapReal4DecFToIbm370, kDec, kIbm, {0x49, 0x41, 0xDB, 0x0F}, {0x41, 0x32, 0x43, 0xF6}, ""},
      {"1.0", TutSwapReal4Ibm370ToDecF, kIbm, kDec, {0x41, 0x10, 0, 0}, {0x80, 0x40, 0, 0}, ""},
      {"-0.15625", TutSwapReal4Ibm370ToDecF, kIbm, kDec, {0xC0, 0x28, 0, 0}, {0x20, 0xBF, 0, 0}, ""},
      {"exponent 127", TutSwapReal4Ibm370ToDecF, kIbm, kDec, {0x7F, 0x80, 0, 0}, {0xFF, 0x7F, 0xFF, 0xFF},
       ibm_over},
  };
  // IBM exponent 127 with fraction 1/2 is 2^251, too large for a single, so exponent field 254 is
  // written: 7F 00 00 00. On the way to DEC F that field would become 256, which does not fit in
  // eight bits, so the result there is the largest DEC F. At the low end, exponent 32 gives field
  // 2.
  run_cases(cases);
}

// DEC D has 8 exponent bits and 55 fraction bits, DEC G has 11 and 52, and IBM has a 7-bit power
// of 16 and 56 fraction bits. So DEC D and IBM have the narrow ranges where most clamps are
// tested, while DEC G misses just the ends of the IEEE range.
TEST_F(NumFmtTest, EightByteConversions) {
  using B = Bytes<8>;
  // Bytes that are not listed are zero. The exponent fields for 1.0 are 1023 in IEEE, 129 in DEC D
  // and 1025 in DEC G; IBM writes it as 16 times 1/16, hence exponent 65 and first digit 1.
  const B one_ieee{0x3F, 0xF0}, one_d{0x80, 0x40}, one_g{0x10, 0x40}, one_ibm{0x41, 0x10};
  const B pi_ieee{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
  // The 52 fraction bits 921FB54442D18 move left by three to become the 55 bits 490FDAA22168C0,
  // whose words are then stored low byte first.
  const B pi_d{0x49, 0x41, 0xDA, 0x0F, 0x21, 0xA2, 0xC0, 0x68};
  const B pi_g{0x29, 0x40, 0xFB, 0x21, 0x44, 0x54, 0x18, 0x2D};
  const B pi_ibm{0x41, 0x32, 0x43, 0xF6, 0xA8, 0x88, 0x5A, 0x30};
  const B tenth_ieee{0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A};
  const B tenth_g{0xD9, 0x3F, 0x99, 0x99, 0x99, 0x99, 0x9A, 0x99};
  const B tenth_ibm{0x40, 0x19, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A};
  const B m35_ieee{0xC0, 0x0C}, m35_d{0x60, 0xC1}, m35_g{0x2C, 0xC0}, m35_ibm{0xC1, 0x38};
  const B m1e10_ieee{0xC2, 0x02, 0xA0, 0x5F, 0x20}, m1e10_d{0x15, 0xD1, 0xF9, 0x02};
  // 1e10 is 2540BE400 in hex, nine digits, so the exponent is 64 + 9 = 73 or 49 hex, and the sign
  // bit makes it C9.
  const B m1e10_ibm{0xC9, 0x25, 0x40, 0xBE, 0x40};
  // 8.0 is 16 times 1/2 and needs the longest shift into the IBM fraction, three bits.
  const B eight_ieee{0x40, 0x20}, eight_ibm{0x41, 0x80};
  const B zero{}, minus_zero{0x80};
  const B two127{0x47, 0xE0}, inf{0x7F, 0xF0}, denormal{0, 0, 0, 0, 0, 0, 0, 1};
  const B d_max{0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // d_exp255 has the highest exponent field and an empty fraction, which is how a power of two
  // looks once clamped; d_min has exponent field 1.
  const B d_exp255{0x80, 0x7F}, d_min{0x80, 0x00};
  // e is the exponent without its offset. Infinity is treated like an ordinary number with field
  // 2047 and so reports 2047 - 1023 = 1024.
  auto d_warn = [](int e) {
    return "TutSwapReal8IeeeToDecD: IEEE exponent " + std::to_string(e) + " cannot fit in DEC_D exponent.\n";
  };
  // These need names because the rows store c_str(): the text of a temporary would be gone before
  // run_cases reads it.
  const std::string d_warn127 = d_warn(127), d_warn1024 = d_warn(1024);
  const char *g_warn = "TutSwapReal8IeeeToDecG: IEEE exponent 1023 cannot fit in DEC_G exponent.\n";
  // This message counts from a fraction of at least 1/2, so 2^127 is reported as 128: field 1152
  // minus 1024.
  const char *gd_warn = "TutSwapReal8DecGToDecD: DEC_G exponent 128 cannot fit in DEC_D exponent.\n";
  const char *ibm_over = "TutSwapReal8IeeeToIbm370: IEEE exponent overflows IBM_370 exponent\n";
  const char *ibm_under = "TutSwapReal8IeeeToIbm370: IEEE exponent underflows IBM_370 exponent\n";
  // At the lower limit of DEC D, 2^-128 has IEEE field 895 and gets 895 - 1023 + 129 = 1; one
  // power less gives zero without a warning. At the upper limit 2^127 would need 256, so the field
  // is clamped with a warning, to 255 from IEEE but to 254 from DEC G.
  std::vector<Case<8>> cases = {
      // IEEE double to DEC D: exponent + 2 (with excess 128), three zero fraction bits added.
      {"1.0", TutSwapReal8IeeeToDecD, kIeee, kDec, one_ieee, one_d, ""},
      {"-3.5", TutSwapReal8IeeeToDecD, kIeee, kDec, m35_ieee, m35_d, ""},
      {"pi", TutSwapReal8IeeeToDecD, kIeee, kDec, pi_ieee, pi_d, ""},
      {"-1e10", TutSwapReal8IeeeToDecD, kIeee, kDec, m1e10_ieee, m1e10_d, ""},
      {"0", TutSwapReal8IeeeToDecD, kIeee, kDec, zero, zero, ""},
      {"-0", TutSwapReal8IeeeToDecD, kIeee, kDec, minus_zero, zero, ""},
      {"2^127: exponent 255", TutSwapReal8IeeeToDecD, kIeee, kDec, two127, d_exp255, d_warn127.c_str()},
      {"infinity: exponent 255", TutSwapReal8IeeeToDecD, kIeee, kDec, inf, d_exp255, d_warn1024.c_str()},
      {"2^-128: smallest DEC D", TutSwapReal8IeeeToDecD, kIeee, kDec, {0x37, 0xF0}, d_min, ""},
      {"2^-129: zero", TutSwapReal8IeeeToDecD, kIeee, kDec, {0x37, 0xE0}, zero, ""},
      {"denormal: zero", TutSwapReal8IeeeToDecD, kIeee, kDec, denormal, zero, ""},
      // IEEE double to DEC G.
      {"1.0", TutSwapReal8IeeeToDecG, kIeee, kDec, one_ieee, one_g, ""},
      {"-3.5", TutSwapReal8IeeeToDecG, kIeee, kDec, m35_ieee, m35_g, ""},
      {"pi", TutSwapReal8IeeeToDecG, kIeee, kDec, pi_ieee, pi_g, ""},
      {"0.1", TutSwapReal8IeeeToDecG, kIeee, kDec, tenth_ieee, tenth_g, ""},
      {"-0", TutSwapReal8IeeeToDecG, kIeee, kDec, minus_zero, zero, ""},
      {"largest double", TutSwapReal8IeeeToDecG, kIeee, kDec, {0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, d_max,
       g_warn},
      {"smallest normal", TutSwapReal8IeeeToDecG, kIeee, kDec, {0x00, 0x10}, {0x30, 0x00}, ""},
      {"denormal: zero", TutSwapReal8IeeeToDecG, kIeee, kDec, denormal, zero, ""},
      // DEC D to IEEE double: the lowest three fraction bits are dropped.
      {"1.0", TutSwapReal8DecDToIeee, kDec, kIeee, one_d, one_ieee, ""},
      {"-3.5", TutSwapReal8DecDToIeee, kDec, kIeee, m35_d, m35_ieee, ""},
      {"pi", TutSwapReal8DecDToIeee, kDec, kIeee, pi_d, pi_ieee, ""},
      {"pi with low bits", TutSwapReal8DecDToIeee, kDec, kIeee, {0x49, 0x41, 0xDA, 0x0F, 0x21, 0xA2, 0xC7, 0x68},
       pi_ieee, ""},
      {"largest DEC D", TutSwapReal8DecDToIeee, kDec, kIeee, d_max, {0x47, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       ""},
      {"0", TutSwapReal8DecDToIeee, kDec, kIeee, zero, zero, ""},
      // DEC G to IEEE double.
      {"1.0", TutSwapReal8DecGToIeee, kDec, kIeee, one_g, one_ieee, ""},
      {"0.1", TutSwapReal8DecGToIeee, kDec, kIeee, tenth_g, tenth_ieee, ""},
      {"pi", TutSwapReal8DecGToIeee, kDec, kIeee, pi_g, pi_ieee, ""},
      {"exponent 1: zero", TutSwapReal8DecGToIeee, kDec, kIeee, {0x10, 0x00, 0x55}, zero, ""},
      // Between the DEC formats.
      {"1.0", TutSwapReal8DecDToDecG, kDec, kDec, one_d, one_g, ""},
      {"pi", TutSwapReal8DecDToDecG, kDec, kDec, pi_d, pi_g, ""},
      {"0", TutSwapReal8DecDToDecG, kDec, kDec, zero, zero, ""},
      {"1.0", TutSwapReal8DecGToDecD, kDec, kDec, one_g, one_d, ""},
      {"pi", TutSwapReal8DecGToDecD, kDec, kDec, pi_g, pi_d, ""},
      {"2^127: exponent 254", TutSwapReal8DecGToDecD, kDec, kDec, {0x00, 0x48}, {0x00, 0x7F}, gd_warn},
      {"2^-128: smallest DEC D", TutSwapReal8DecGToDecD, kDec, kDec, {0x10, 0x38}, d_min, ""},
      {"2^-129: zero", TutSwapReal8DecGToDecD, kDec, kDec, {0x00, 0x38}, zero, ""},
      // IEEE double to IBM double and back: nothing is lost on the way there.
      {"1.0", TutSwapReal8IeeeToIbm370, kIeee, kIbm, one_ieee, one_ibm, ""},
      {"8.0", TutSwapReal8IeeeToIbm370, kIeee, kIbm, eight_ieee, eight_ibm, ""},
      {"-3.5", TutSwapReal8IeeeToIbm370, kIeee, kIbm, m35_ieee, m35_ibm, ""},
      {"pi", TutSwapReal8IeeeToIbm370, kIeee, kIbm, pi_ieee, pi_ibm, ""},
      {"0.1", TutSwapReal8IeeeToIbm370, kIeee, kIbm, tenth_ieee, tenth_ibm, ""},
      {"-1e10", TutSwapReal8IeeeToIbm370, kIeee, kIbm, m1e10_ieee, m1e10_ibm, ""},
      {"-0", TutSwapReal8IeeeToIbm370, kIeee, kIbm, minus_zero, zero, ""},
      {"1e300: exponent 127", TutSwapReal8IeeeToIbm370, kIeee, kIbm, {0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C},
       {0x7F, 0x17, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}, ibm_over},
      {"1e-300: exponent 0", TutSwapReal8IeeeToIbm370, kIeee, kIbm, {0x01, 0xA5, 0x6E, 0x1F, 0xC2, 0xF8, 0xF3, 0x59},
       {0x00, 0xAB, 0x70, 0xFE, 0x17, 0xC7, 0x9A, 0xC8}, ibm_under},
      {"infinity: exponent 127", TutSwapReal8IeeeToIbm370, kIeee, kIbm, inf, {0x7F, 0x10}, ibm_over},
      {"1.0", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, one_ibm, one_ieee, ""},
      {"8.0", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, eight_ibm, eight_ieee, ""},
      {"-3.5", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, m35_ibm, m35_ieee, ""},
      {"pi", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, pi_ibm, pi_ieee, ""},
      {"0.1", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, tenth_ibm, tenth_ieee, ""},
      {"-1e10", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, m1e10_ibm, m1e10_ieee, ""},
      {"0", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, zero, zero, ""},
      {"unnormalised 1/16", TutSwapReal8Ibm370ToIeee, kIbm, kIeee, {0x41, 0x01}, {0x3F, 0xB0}, ""},
      // Through IEEE.
      {"1.0", TutSwapReal8DecDToIbm370, kDec, kIbm, one_d, one_ibm, ""},
      {"-3.5", TutSwapReal8DecGToIbm370, kDec, kIbm, m35_g, m35_ibm, ""},
      {"pi", TutSwapReal8Ibm370ToDecD, kIbm, kDec, pi_ibm, pi_d, ""},
      {"0.1", TutSwapReal8Ibm370ToDecG, kIbm, kDec, tenth_ibm, tenth_g, ""},
  };
  // 1e300 is about 2^996 and would need 16^250, where IBM ends at 16^63: the exponent becomes 127
  // and the fraction stays. 1e-300 has binary exponent -997, three above a multiple of four, so
  // its significand moves left by three and the exponent becomes 0. The row for the largest DEC D
  // shows that low bits are cut and not rounded, since rounding would carry to 47 E0.
  run_cases(cases);
}

// A refused pair must give false, error 7 and untouched bytes. From IEEE to DEC 2 of the 16 pairs
// tried are accepted, so 14 must be refused; from DEC to DEC it is 15.
TEST_F(NumFmtTest, RefusedFormatsChangeNothing) {
  struct Conv {
    const char *name;
    Conversion fn;
    Side from, to;
  } convs[] = {
      {"Real4IeeeToDecF", TutSwapReal4IeeeToDecF, kIeee, kDec},
      {"Real4DecFToIeee", TutSwapReal4DecFToIeee, kDec, kIeee},
      {"Real4IeeeToIbm370", TutSwapReal4IeeeToIbm370, kIeee, kIbm},
      {"Real4Ibm370ToIeee", TutSwapReal4Ibm370ToIeee, kIbm, kIeee},
      {"Real4DecFToIbm370", TutSwapReal4DecFToIbm370, kDec, kIbm},
      {"Real4Ibm370ToDecF", TutSwapReal4Ibm370ToDecF, kIbm, kDec},
      {"Real8IeeeToDecD", TutSwapReal8IeeeToDecD, kIeee, kDec},
      {"Real8IeeeToDecG", TutSwapReal8IeeeToDecG, kIeee, kDec},
      {"Real8DecDToIeee", TutSwapReal8DecDToIeee, kDec, kIeee},
      {"Real8DecGToIeee", TutSwapReal8DecGToIeee, kDec, kIeee},
      {"Real8DecDToDecG", TutSwapReal8DecDToDecG, kDec, kDec},
      {"Real8DecGToDecD", TutSwapReal8DecGToDecD, kDec, kDec},
      {"Real8IeeeToIbm370", TutSwapReal8IeeeToIbm370, kIeee, kIbm},
      {"Real8Ibm370ToIeee", TutSwapReal8Ibm370ToIeee, kIbm, kIeee},
      {"Real8DecDToIbm370", TutSwapReal8DecDToIbm370, kDec, kIbm},
      {"Real8DecGToIbm370", TutSwapReal8DecGToIbm370, kDec, kIbm},
      {"Real8Ibm370ToDecD", TutSwapReal8Ibm370ToDecD, kIbm, kDec},
      {"Real8Ibm370ToDecG", TutSwapReal8Ibm370ToDecG, kIbm, kDec},
  };
  auto accepted = [](Side side, T_INT_FORMAT f) {
    auto fs = formats_of(side);
    return std::find(fs.begin(), fs.end(), f) != fs.end();
  };
  for (const auto &c : convs) {
    for (T_INT_FORMAT src : {-1, 0, 1, 2}) {
      for (T_INT_FORMAT dst : {-1, 0, 1, 2}) {
        if (accepted(c.from, src) && accepted(c.to, dst)) continue;
        // Eight bytes for the four-byte functions too, so the comparison also covers what lies
        // behind their value.
        const Bytes<8> before{0x41, 0x10, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
        Bytes<8> val = before;
        TutErrNumSet(0);
        EXPECT_FALSE(c.fn(val.data(), src, dst)) << c.name << " " << src << " to " << dst;
        EXPECT_EQ(TutErrNumGet(), 7) << c.name << " " << src << " to " << dst;
        EXPECT_EQ(val, before) << c.name << " " << src << " to " << dst;
      }
    }
    TutErrNumSet(0);
    // Both formats are acceptable here, so that error 3 can only come from the null pointer.
    EXPECT_FALSE(c.fn(nullptr, formats_of(c.from)[0], formats_of(c.to)[0])) << c.name;
    EXPECT_EQ(TutErrNumGet(), 3) << c.name;
  }
}

}  // namespace
