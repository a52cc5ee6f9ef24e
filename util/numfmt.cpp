// Integer and real formats: codes and names, the host's formats, byte reversal, and the in-place
// real conversions.  A conversion reads the value into an unsigned integer whose top bit is the
// sign (the layout of its source format), builds the destination's bits and writes them back in
// the destination's layout.  Nothing is rounded: fraction bits that do not fit are dropped.
//
// Patterns whose exponent cannot be carried over at all get a fixed result: zero (all-zero bits
// in a DEC format, where a set sign with exponent 0 is a reserved operand; a signed zero
// elsewhere) for values too small or unnormalised at the source, the largest DEC F value for
// IEEE singles too large for DEC F.  IBM values whose first fraction digit is 0 are normalised
// first.
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace {

using u32 = uint32_t;
using u64 = uint64_t;

constexpr u32 kSign4 = 0x80000000u;
constexpr u64 kSign8 = 0x8000000000000000ull;
constexpr u64 kFrac52 = (u64{1} << 52) - 1;

// The three layouts in memory.  IEEE values take the byte order they are given; DEC values are
// 16-bit little-endian words, most significant word first; IBM values are big-endian.
enum class Layout { kIeee, kDec, kIbm };

bool accepts(Layout layout, T_INT_FORMAT format) {
  switch (layout) {
    case Layout::kIeee:
      return format == T_INT_LITTLE_ENDIAN || format == T_INT_BIG_ENDIAN;
    case Layout::kDec:
      return format == T_INT_LITTLE_ENDIAN;
    case Layout::kIbm:
      return format == T_INT_BIG_ENDIAN;
  }
  return false;
}

template <typename U>
U load(Layout layout, const unsigned char *p, T_INT_FORMAT format) {
  if (layout == Layout::kDec) {
    U v = 0;
    for (size_t w = 0; w < sizeof(U); w += 2) v = static_cast<U>((v << 16) | qs::load_uint<uint16_t>(p + w, false));
    return v;
  }
  return qs::load_uint<U>(p, layout == Layout::kIbm || format == T_INT_BIG_ENDIAN);
}

template <typename U>
void store(Layout layout, unsigned char *p, U v, T_INT_FORMAT format) {
  if (layout == Layout::kDec) {
    for (size_t w = sizeof(U); w > 0; w -= 2) {
      qs::store_uint<uint16_t>(p + w - 2, static_cast<uint16_t>(v & 0xFFFF), false);
      v = static_cast<U>(v >> 16);
    }
    return;
  }
  qs::store_uint<U>(p, v, layout == Layout::kIbm || format == T_INT_BIG_ENDIAN);
}

// Checks the arguments, then converts the value in place with fn.
template <typename U>
T_BOOL convert(T_PTR val, T_INT_FORMAT src, T_INT_FORMAT dst, Layout from, Layout to, U (*fn)(U)) {
  if (val == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!accepts(from, src) || !accepts(to, dst)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  auto *p = static_cast<unsigned char *>(val);
  store<U>(to, p, fn(load<U>(from, p, src)), dst);
  return T_TRUE;
}

// x mod 4 in 0 to 3, also for negative x.
int mod4(int x) { return ((x % 4) + 4) % 4; }

// The number of leading zero bits (0 to 3) of a non-zero hexadecimal digit.
int digit_zeros(unsigned digit) { return digit >= 8 ? 0 : digit >= 4 ? 1 : digit >= 2 ? 2 : 3; }

// ---- 4-byte values

u32 ieee4_to_dec_f(u32 v) {
  if ((v & ~kSign4) == 0) return 0;
  u32 e = (v >> 23) & 0xFF;
  if (e >= 254) return (v & kSign4) | 0x7FFFFFFFu;  // beyond DEC F: its largest value
  return v + (u32{2} << 23);
}

u32 dec_f_to_ieee4(u32 v) {
  if (v == 0) return 0;
  u32 e = (v >> 23) & 0xFF;
  if (e <= 1) return v & kSign4;  // below the IEEE range
  return v - (u32{2} << 23);
}

u32 ieee4_to_ibm4(u32 v) {
  if ((v & ~kSign4) == 0) return 0;
  int e = static_cast<int>((v >> 23) & 0xFF);
  u32 m = (v & 0x7FFFFFu) | 0x800000u;
  int s = mod4(2 - e);
  u32 exp = static_cast<u32>((e + 130 + s) / 4);
  return (v & kSign4) | (exp << 24) | (m >> s);
}

u32 ibm4_to_ieee4(u32 v) {
  if (v == 0) return 0;
  u32 sign = v & kSign4;
  int e = static_cast<int>((v >> 24) & 0x7F);
  u32 f = v & 0xFFFFFFu;
  if (f == 0) return sign;
  while ((f & 0xF00000u) == 0) {
    f <<= 4;
    --e;
  }
  if (e <= 32) {
    TutWarning("TutSwapReal4Ibm370ToIeee: IBM_370 exponent underflows IEEE exponent\n");
    e = 33;
  } else if (e > 96) {
    TutWarning("TutSwapReal4Ibm370ToIeee: IBM_370 exponent overflows IEEE exponent\n");
    e = 96;
  }
  int z = digit_zeros(f >> 20);
  int exp = 4 * (e - 32) - 2 - z;
  if (exp <= 0) return sign;  // below the IEEE normal range
  return sign | (static_cast<u32>(exp & 0xFF) << 23) | ((f << z) & 0x7FFFFFu);
}

u32 dec_f_to_ibm4(u32 v) { return ieee4_to_ibm4(dec_f_to_ieee4(v)); }
u32 ibm4_to_dec_f(u32 v) { return ieee4_to_dec_f(ibm4_to_ieee4(v)); }

// ---- 8-byte values

u64 ieee8_to_dec_d(u64 v) {
  if ((v & ~kSign8) == 0) return 0;
  int e = static_cast<int>((v >> 52) & 0x7FF);
  if (e == 0) return 0;  // denormal
  int u = e - 1023;
  if (u >= 127) {
    TutWarning("TutSwapReal8IeeeToDecD: IEEE exponent %d cannot fit in DEC_D exponent.\n", u);
    u = 126;
  }
  if (u <= -129) return 0;  // below DEC D
  u64 exp = static_cast<u64>((u + 129) & 0xFF);
  return (v & kSign8) | (exp << 55) | ((v & kFrac52) << 3);
}

u64 ieee8_to_dec_g(u64 v) {
  if ((v & ~kSign8) == 0) return 0;
  int e = static_cast<int>((v >> 52) & 0x7FF);
  if (e == 0) return 0;  // denormal
  int u = e - 1023;
  if (u > 1022) {
    TutWarning("TutSwapReal8IeeeToDecG: IEEE exponent %d cannot fit in DEC_G exponent.\n", u);
    u = 1022;
  }
  u64 exp = static_cast<u64>(u + 1025);
  return (v & kSign8) | (exp << 52) | (v & kFrac52);
}

u64 dec_d_to_ieee8(u64 v) {
  if (v == 0) return 0;
  u64 e = (v >> 55) & 0xFF;
  if (e == 0) return v & kSign8;
  return (v & kSign8) | ((e + 894) << 52) | ((v >> 3) & kFrac52);
}

u64 dec_d_to_dec_g(u64 v) {
  if (v == 0) return 0;
  u64 e = (v >> 55) & 0xFF;
  if (e == 0) return 0;
  return (v & kSign8) | ((e + 896) << 52) | ((v >> 3) & kFrac52);
}

u64 dec_g_to_ieee8(u64 v) {
  if (v == 0) return 0;
  u64 e = (v >> 52) & 0x7FF;
  if (e <= 1) return v & kSign8;  // below the IEEE range
  return (v & kSign8) | ((e - 2) << 52) | (v & kFrac52);
}

u64 dec_g_to_dec_d(u64 v) {
  if (v == 0) return 0;
  int e = static_cast<int>((v >> 52) & 0x7FF);
  if (e == 0) return 0;
  int d = e - 1024;
  u64 exp;
  if (d > 126) {
    TutWarning("TutSwapReal8DecGToDecD: DEC_G exponent %d cannot fit in DEC_D exponent.\n", d);
    exp = 254;
  } else if (d <= -128) {
    return 0;  // below DEC D
  } else {
    exp = static_cast<u64>((e + 128) & 0xFF);
  }
  return (v & kSign8) | (exp << 55) | ((v & kFrac52) << 3);
}

u64 ieee8_to_ibm8(u64 v) {
  if ((v & ~kSign8) == 0) return 0;
  int e = static_cast<int>((v >> 52) & 0x7FF);
  u64 m = (v & kFrac52) | (u64{1} << 52);
  int t = (e + 1) % 4;
  int exp = (e + 1 - t) / 4 - 191;
  if (exp < 0) {
    TutWarning("TutSwapReal8IeeeToIbm370: IEEE exponent underflows IBM_370 exponent\n");
    exp = 0;
  } else if (exp > 127) {
    TutWarning("TutSwapReal8IeeeToIbm370: IEEE exponent overflows IBM_370 exponent\n");
    exp = 127;
  }
  return (v & kSign8) | (static_cast<u64>(exp) << 56) | (m << t);
}

u64 ibm8_to_ieee8(u64 v) {
  if (v == 0) return 0;
  u64 sign = v & kSign8;
  int e = static_cast<int>((v >> 56) & 0x7F);
  u64 f = v & ((u64{1} << 56) - 1);
  if (f == 0) return sign;
  while ((f >> 52) == 0) {
    f <<= 4;
    --e;
  }
  int z = digit_zeros(static_cast<unsigned>(f >> 52));
  u64 exp = static_cast<u64>(4 * e + 766 - z);
  return sign | (exp << 52) | ((f >> (3 - z)) & kFrac52);
}

u64 dec_d_to_ibm8(u64 v) { return ieee8_to_ibm8(dec_d_to_ieee8(v)); }
u64 dec_g_to_ibm8(u64 v) { return ieee8_to_ibm8(dec_g_to_ieee8(v)); }
u64 ibm8_to_dec_d(u64 v) { return ieee8_to_dec_d(ibm8_to_ieee8(v)); }
u64 ibm8_to_dec_g(u64 v) { return ieee8_to_dec_g(ibm8_to_ieee8(v)); }

void reverse_bytes(T_PTR val, size_t n) {
  QS_ASSERT(val != nullptr, "val_in_out != NULL");
  if (val == nullptr) return;
  auto *p = static_cast<unsigned char *>(val);
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned char c = p[i];
    p[i] = p[n - 1 - i];
    p[n - 1 - i] = c;
  }
}

const char *const kIntFormatNames[] = {"LITTLE_ENDIAN", "BIG_ENDIAN"};
const char *const kRealFormatNames[] = {"DEC_D", "DEC_G", "IEEE", "IBM_370"};

template <size_t N>
T_BOOL format_name(const char *const (&names)[N], T_INT4 code, T_STR *name_return) {
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (code < 0 || static_cast<size_t>(code) >= N) return T_FALSE;
  *name_return = const_cast<T_STR>(names[code]);
  return T_TRUE;
}

}  // namespace

extern "C" {

T_INT_FORMAT TutGetIntFormat(void) {
  const uint32_t one = 1;
  unsigned char b[4];
  std::memcpy(b, &one, sizeof b);
  if (b[0] == 1) {
    QS_ASSERT(b[1] == 0 && b[2] == 0 && b[3] == 0, "0 == b[1] && 0 == b[2] && 0 == b[3]");
    return T_INT_LITTLE_ENDIAN;
  }
  QS_ASSERT(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1, "0 == b[0] && 0 == b[1] && 0 == b[2] && 1 == b[3]");
  return T_INT_BIG_ENDIAN;
}

T_REAL_FORMAT TutGetRealFormat(void) { return T_REAL_IEEE; }

T_BOOL TutIntFormatToStr(T_INT_FORMAT format, T_STR *name_return) {
  return format_name(kIntFormatNames, format, name_return);
}

T_BOOL TutRealFormatToStr(T_REAL_FORMAT format, T_STR *name_return) {
  return format_name(kRealFormatNames, format, name_return);
}

void TutSwapTwoBytes(T_PTR val_in_out) { reverse_bytes(val_in_out, 2); }
void TutSwapFourBytes(T_PTR val_in_out) { reverse_bytes(val_in_out, 4); }
void TutSwapEightBytes(T_PTR val_in_out) { reverse_bytes(val_in_out, 8); }
void TutSwapSixteenBytes(T_PTR val_in_out) { reverse_bytes(val_in_out, 16); }

#define QS_REAL_CONVERSION(name, U, from, to, fn)                         \
  T_BOOL name(T_PTR val_in_out, T_INT_FORMAT src, T_INT_FORMAT dst) {     \
    return convert<U>(val_in_out, src, dst, Layout::from, Layout::to, fn); \
  }

QS_REAL_CONVERSION(TutSwapReal4IeeeToDecF, u32, kIeee, kDec, ieee4_to_dec_f)
QS_REAL_CONVERSION(TutSwapReal4DecFToIeee, u32, kDec, kIeee, dec_f_to_ieee4)
QS_REAL_CONVERSION(TutSwapReal4IeeeToIbm370, u32, kIeee, kIbm, ieee4_to_ibm4)
QS_REAL_CONVERSION(TutSwapReal4Ibm370ToIeee, u32, kIbm, kIeee, ibm4_to_ieee4)
QS_REAL_CONVERSION(TutSwapReal4DecFToIbm370, u32, kDec, kIbm, dec_f_to_ibm4)
QS_REAL_CONVERSION(TutSwapReal4Ibm370ToDecF, u32, kIbm, kDec, ibm4_to_dec_f)

QS_REAL_CONVERSION(TutSwapReal8IeeeToDecD, u64, kIeee, kDec, ieee8_to_dec_d)
QS_REAL_CONVERSION(TutSwapReal8IeeeToDecG, u64, kIeee, kDec, ieee8_to_dec_g)
QS_REAL_CONVERSION(TutSwapReal8DecDToIeee, u64, kDec, kIeee, dec_d_to_ieee8)
QS_REAL_CONVERSION(TutSwapReal8DecGToIeee, u64, kDec, kIeee, dec_g_to_ieee8)
QS_REAL_CONVERSION(TutSwapReal8DecDToDecG, u64, kDec, kDec, dec_d_to_dec_g)
QS_REAL_CONVERSION(TutSwapReal8DecGToDecD, u64, kDec, kDec, dec_g_to_dec_d)
QS_REAL_CONVERSION(TutSwapReal8IeeeToIbm370, u64, kIeee, kIbm, ieee8_to_ibm8)
QS_REAL_CONVERSION(TutSwapReal8Ibm370ToIeee, u64, kIbm, kIeee, ibm8_to_ieee8)
QS_REAL_CONVERSION(TutSwapReal8DecDToIbm370, u64, kDec, kIbm, dec_d_to_ibm8)
QS_REAL_CONVERSION(TutSwapReal8DecGToIbm370, u64, kDec, kIbm, dec_g_to_ibm8)
QS_REAL_CONVERSION(TutSwapReal8Ibm370ToDecD, u64, kIbm, kDec, ibm8_to_dec_d)
QS_REAL_CONVERSION(TutSwapReal8Ibm370ToDecG, u64, kIbm, kDec, ibm8_to_dec_g)

#undef QS_REAL_CONVERSION

}  // extern "C"
