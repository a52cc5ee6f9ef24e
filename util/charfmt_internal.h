// Private parts of the character formats: the built-in tables, the drivers and the table loader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal.h"

// The direct maps between IBM code pages (generated data, charfmt_maps.cpp).
constexpr size_t kNumCharFormatDrivers = 192;
extern T_CHAR_FORMAT_DRIVER_STRUCT utFormatCharFormatTable[kNumCharFormatDrivers];

// The built-in information records, in ascending number.
constexpr size_t kNumCharFormats = 65;
extern T_CHAR_FORMAT_INFO_STRUCT utCharFormatInfo[kNumCharFormats];

namespace qs::charfmt {

constexpr T_CHAR_FORMAT kTest = 1;
constexpr T_CHAR_FORMAT kPc437 = 437;
constexpr T_CHAR_FORMAT kUnicode = 25000;
constexpr uint16_t kReplacement = 0xFFFD;  // to-Unicode result for a code without a character
constexpr unsigned char kSub = 0x1A;       // written for a character instead of a NUL byte

// Drivers named by the information records.
uint16_t *single_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
T_STR single_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info);
uint16_t *unicode_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
T_STR unicode_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info);
uint16_t *big5_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
T_STR big5_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info);
uint16_t *sjis_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
T_STR sjis_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info);
uint16_t *jis_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
T_STR jis_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info);
uint16_t *gb_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
T_STR gb_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info);
uint16_t *ksc_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info);
T_STR ksc_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info);

// Formats whose tables are loaded together and whose drivers use all of them: JIS (JIS-0201,
// JIS-0208, JIS-0212), GB (GB-1988, GB-2312) and KSC (KSC-5636, KSC-5601).  A member is filled
// in when its table is loaded; double_byte2 is used by JIS only.
struct CharSetGroup {
  T_CHAR_FORMAT_INFO single_byte;
  T_CHAR_FORMAT_INFO double_byte;
  T_CHAR_FORMAT_INFO double_byte2;
};
enum class Group { kJis, kGb, kKsc };

// The group with every member loaded, nullptr while one is missing.
const CharSetGroup *loaded_group(Group group);

// Makes the table of a format (and of the formats loaded with it) ready for its drivers,
// reading it on first use; false when a table cannot be read.  Safe to call from any thread
// once thread support is on: a table is read once.
bool ensure_loaded(T_CHAR_FORMAT_INFO info);

// A result of `count` elements of `width` bytes and a terminator element, from the checked
// allocator; nullptr when that size is more than the allocator takes (a T_INT4).
void *alloc_result(size_t count, size_t width, const char *desc);

// Number of 16-bit units before the zero unit; the string need not be aligned.
size_t unicode_length(const void *str);

}  // namespace qs::charfmt
