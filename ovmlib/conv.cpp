// Data conversions: thin wrappers over the utility library's swaps with the byte order each
// real format is kept in.
#include "ovm_internal.h"

namespace {

constexpr const char kBadSource[] = "TovConvReal: Invalid T_OVM_REAL_FORMAT specified in iSource.\n";
constexpr const char kBadTarget[] = "TovConvReal: Invalid T_OVM_REAL_FORMAT specified in iTarget.\n";

using Swap = T_BOOL (*)(T_PTR, T_INT_FORMAT, T_INT_FORMAT);

// The integer byte order a real format is kept in.
T_INT_FORMAT order_of(T_OVM_REAL_FORMAT format) {
  switch (format) {
    case T_OVM_REAL_IEEE: return TutGetIntFormat();
    case T_OVM_REAL_IBM_370: return T_INT_BIG_ENDIAN;
    default: return T_INT_LITTLE_ENDIAN;
  }
}

// One row per source format of a call: the conversion to each target format (index = code).
struct Table {
  bool accepted[5];
  Swap to[5][5];
};

const Table kReal4 = {
    {true, true, false, false, true},
    {
        {nullptr, TutSwapReal4IeeeToDecF, nullptr, nullptr, TutSwapReal4IeeeToIbm370},
        {TutSwapReal4DecFToIeee, nullptr, nullptr, nullptr, TutSwapReal4DecFToIbm370},
        {},
        {},
        {TutSwapReal4Ibm370ToIeee, TutSwapReal4Ibm370ToDecF, nullptr, nullptr, nullptr},
    },
};

const Table kReal8 = {
    {true, false, true, true, true},
    {
        {nullptr, nullptr, TutSwapReal8IeeeToDecG, TutSwapReal8IeeeToDecD, TutSwapReal8IeeeToIbm370},
        {},
        {TutSwapReal8DecGToIeee, nullptr, nullptr, TutSwapReal8DecGToDecD, TutSwapReal8DecGToIbm370},
        {TutSwapReal8DecDToIeee, nullptr, TutSwapReal8DecDToDecG, nullptr, TutSwapReal8DecDToIbm370},
        {TutSwapReal8Ibm370ToIeee, nullptr, TutSwapReal8Ibm370ToDecG, TutSwapReal8Ibm370ToDecD, nullptr},
    },
};

bool accepted(const Table &t, T_OVM_REAL_FORMAT f) { return f >= 0 && f < 5 && t.accepted[f]; }

T_BOOL convert(const Table &t, T_PTR value, T_OVM_REAL_FORMAT source, T_OVM_REAL_FORMAT target) {
  if (source == target) return T_TRUE;
  if (!accepted(t, source)) {
    TutFatalError("%s", kBadSource);
    return T_FALSE;
  }
  if (!accepted(t, target)) {
    TutFatalError("%s", kBadTarget);
    return T_FALSE;
  }
  Swap swap = t.to[static_cast<size_t>(source)][static_cast<size_t>(target)];
  return swap != nullptr ? swap(value, order_of(source), order_of(target)) : T_FALSE;
}

}  // namespace

extern "C" {

T_INT2 TovConvShort(T_INT2 *value) {
  if (value == nullptr) return qs::fail<T_INT2>(T_ERR_NULL_PTR, 0);
  TutSwapTwoBytes(value);
  return *value;
}

T_INT4 TovConvLong(T_INT4 *value) {
  if (value == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 0);
  TutSwapFourBytes(value);
  return *value;
}

T_BOOL TovConvReal(T_PTR value, T_OVM_REAL_FORMAT source, T_OVM_REAL_FORMAT target) {
  return convert(kReal4, value, source, target);
}

T_BOOL TovConvReal8(T_PTR value, T_OVM_REAL_FORMAT source, T_OVM_REAL_FORMAT target) {
  return convert(kReal8, value, source, target);
}

T_INT4 TovConvString(T_STR data, T_INT4 length, T_CHAR_FORMAT source, T_CHAR_FORMAT target) {
  if (data == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 0);
  T_CHAR_FORMAT_DRIVER driver = TutCharFormatDriverLookup(source, target);
  if (driver == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 0);
  for (T_INT4 i = 0; i < length; ++i) data[i] = static_cast<char>(driver->map[static_cast<unsigned char>(data[i])]);
  return length;
}

T_INT4 TovConvSQLDA(void) { return 0; }

}  // extern "C"
