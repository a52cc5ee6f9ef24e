// The drivers of the character formats: each turns a string of its format into 16-bit Unicode
// and back.  Every result is a new string from the checked allocator, sized for the longest
// result its input can give; the writers below never pass that size.
#include <cstring>

#include "charfmt_internal.h"

namespace qs::charfmt {

namespace {

constexpr unsigned char kEsc = 0x1B;

// Designations of the escape-sequence encodings.
constexpr const char kJis0212[] = "\x1b$(D";
constexpr const char kJis0208Old[] = "\x1b$@";
constexpr const char kJis0208[] = "\x1b$B";
constexpr const char kJis0208Full[] = "\x1b&@\x1b$B";
constexpr const char kJisRomanAscii[] = "\x1b(B";
constexpr const char kJisRomanH[] = "\x1b(H";
constexpr const char kJisRoman[] = "\x1b(J";
constexpr const char kJisKana[] = "\x1b(I";
constexpr const char kGb2312[] = "\x1b$(A";
constexpr const char kGbAscii[] = "\x1b(B";
constexpr const char kGb1988[] = "\x1b(T";
constexpr const char kKsc5601[] = "\x1b$(C";
constexpr const char kKscAscii[] = "\x1b(B";

constexpr size_t kLongestDesignation = sizeof(kJis0208Full) - 1;

uint16_t unit_at(const void *str, size_t i) {
  uint16_t u;
  std::memcpy(&u, static_cast<const unsigned char *>(str) + 2 * i, sizeof u);
  return u;
}

// utLookupCharElByUni / utLookupCharElBySrcCp: binary search over a sorted array.
template <uint16_t T_CHAR_EL_STRUCT::*Key>
T_CHAR_EL search(const T_CHAR_EL *elements, T_INT4 count, uint16_t value) {
  if (elements == nullptr || count <= 0) return nullptr;
  T_INT4 low = 0;
  T_INT4 high = count - 1;
  while (low <= high) {
    T_INT4 mid = low + (high - low) / 2;
    uint16_t key = elements[mid]->*Key;
    if (key == value) return elements[mid];
    if (key < value) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return nullptr;
}

T_CHAR_EL by_uni(T_CHAR_FORMAT_INFO info, uint16_t u) {
  return search<&T_CHAR_EL_STRUCT::uni>(info->uni_elements, info->num_elements, u);
}
T_CHAR_EL by_src(T_CHAR_FORMAT_INFO info, uint16_t code) {
  return search<&T_CHAR_EL_STRUCT::src_cp>(info->src_elements, info->num_elements, code);
}

// The Unicode value of a byte in an 8-bit table (256 slots).
uint16_t slot_uni(T_CHAR_FORMAT_INFO info, unsigned index) {
  return index < 256 ? info->src_elements[index]->uni : kReplacement;
}

bool has_tables(T_CHAR_FORMAT_INFO info) {
  return info != nullptr && info->src_elements != nullptr && info->uni_elements != nullptr && info->num_elements > 0;
}
bool has_8bit_tables(T_CHAR_FORMAT_INFO info) { return has_tables(info) && info->num_elements == 256; }

// A new Unicode string of at most `cap` characters.  A character never becomes the zero unit,
// which would end the string: a table value of U+0000 is written as U+FFFD.
class UniWriter {
 public:
  explicit UniWriter(size_t cap) : cap_(cap), buf_(static_cast<uint16_t *>(alloc_result(cap, 2, "OutBuf"))) {}
  bool ok() const { return buf_ != nullptr; }
  void put(uint16_t u) {
    QS_EXPECT(n_ < cap_, "n < cap");
    if (n_ < cap_) buf_[n_++] = u == 0 ? kReplacement : u;
  }
  uint16_t *finish() {
    buf_[n_] = 0;
    return buf_;
  }

 private:
  size_t cap_;
  size_t n_ = 0;
  uint16_t *buf_;
};

// A new byte string of at most `cap` bytes.  A character is never written as a NUL byte, which
// would end the string early: a substitution character or code of 0 is written as 0x1A.
class ByteWriter {
 public:
  explicit ByteWriter(size_t cap) : cap_(cap), buf_(static_cast<char *>(alloc_result(cap, 1, "OutBuf"))) {}
  bool ok() const { return buf_ != nullptr; }
  void put(unsigned value) {
    auto b = static_cast<unsigned char>(value);
    QS_EXPECT(n_ < cap_, "n < cap");
    if (n_ < cap_) buf_[n_++] = static_cast<char>(b == 0 ? kSub : b);
  }
  void put_code(uint16_t code) {
    put(code >> 8);
    put(code & 0xFF);
  }
  void put_seq(const char *seq) {
    for (; *seq != '\0'; ++seq) put(static_cast<unsigned char>(*seq));
  }
  T_STR finish() {
    buf_[n_] = '\0';
    return buf_;
  }

 private:
  size_t cap_;
  size_t n_ = 0;
  char *buf_;
};

const unsigned char *bytes(T_CONST_STR str) { return reinterpret_cast<const unsigned char *>(str); }

// True, and *p moved past it, when the text at *p starts with the sequence.  The comparison
// stops at the first differing byte, so it never reads past the terminator.
bool take(const unsigned char *&p, const char *seq) {
  size_t i = 0;
  for (; seq[i] != '\0'; ++i)
    if (p[i] != static_cast<unsigned char>(seq[i])) return false;
  p += i;
  return true;
}

// Big5 and Shift-JIS: one- and two-byte codes, all looked up by code.
template <bool (*IsLead)(unsigned char)>
uint16_t *mixed_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) {
  if (str == nullptr || !has_tables(info)) return nullptr;
  const unsigned char *p = bytes(str);
  UniWriter out(std::strlen(str));
  if (!out.ok()) return nullptr;
  while (*p != 0) {
    uint16_t code = *p++;
    if (IsLead(static_cast<unsigned char>(code))) {
      if (*p == 0) {
        out.put(kReplacement);
        break;
      }
      code = static_cast<uint16_t>(code << 8 | *p++);
    }
    T_CHAR_EL e = by_src(info, code);
    out.put(e != nullptr ? e->uni : kReplacement);
  }
  return out.finish();
}

template <uint16_t TwoByteFrom>
T_STR mixed_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) {
  if (uni == nullptr || !has_tables(info)) return nullptr;
  size_t n = unicode_length(uni);
  ByteWriter out(2 * n);
  if (!out.ok()) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    T_CHAR_EL e = by_uni(info, unit_at(uni, i));
    if (e == nullptr) {
      out.put(info->sub_char);
    } else if (e->src_cp >= TwoByteFrom) {
      out.put_code(e->src_cp);
    } else {
      out.put(e->src_cp);
    }
  }
  return out.finish();
}

bool big5_lead(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }
bool sjis_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }

// The escape-sequence encodings (JIS, GB, KSC) share their state machine: a single-byte set
// and up to two double-byte sets, switched by designations.
enum class Set { kSingle, kDouble, kDouble2 };

// Decodes a two-byte code of a double-byte set; false at the terminator.
bool decode_pair(const unsigned char *&p, T_CHAR_FORMAT_INFO set, UniWriter &out) {
  unsigned char first = *p++;
  if (*p == 0) {
    out.put(kReplacement);
    return false;
  }
  T_CHAR_EL e = by_src(set, static_cast<uint16_t>(first << 8 | *p++));
  out.put(e != nullptr ? e->uni : kReplacement);
  return true;
}

// Encoder of the escape-sequence formats.  In the single-byte state the designation precedes
// the first single-byte character; one written on leaving a double-byte set does not count.
class EscapeEncoder {
 public:
  EscapeEncoder(const char *single_designation, const char *double_designation, const char *double2_designation,
                size_t n)
      : single_designation_(single_designation),
        double_designation_(double_designation),
        double2_designation_(double2_designation),
        out_(n * (kLongestDesignation + 2) + kLongestDesignation) {}

  void single(unsigned byte) {
    if (state_ == Set::kSingle && !designated_) {
      out_.put_seq(single_designation_);
      designated_ = true;
    } else if (state_ != Set::kSingle) {
      out_.put_seq(single_designation_);
      state_ = Set::kSingle;
      designated_ = false;
    }
    out_.put(byte);
  }
  void pair(Set set, uint16_t code) {
    if (state_ != set) {
      out_.put_seq(set == Set::kDouble ? double_designation_ : double2_designation_);
      state_ = set;
    }
    out_.put_code(code);
  }
  bool ok() const { return out_.ok(); }
  void raw(unsigned byte) { out_.put(byte); }
  Set state() const { return state_; }
  T_STR finish() {
    if (state_ != Set::kSingle) out_.put_seq(single_designation_);
    return out_.finish();
  }

 private:
  const char *single_designation_;
  const char *double_designation_;
  const char *double2_designation_;
  ByteWriter out_;
  Set state_ = Set::kSingle;
  bool designated_ = false;
};

}  // namespace

void *alloc_result(size_t count, size_t width, const char *desc) {
  if (count >= static_cast<size_t>(INT32_MAX) / width) return nullptr;
  return T_MALLOC((count + 1) * width, desc);
}

size_t unicode_length(const void *str) {
  size_t n = 0;
  while (unit_at(str, n) != 0) ++n;
  return n;
}

// Single-byte formats: the byte indexes the table; back by binary search.

uint16_t *single_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) {
  if (str == nullptr || !has_8bit_tables(info)) return nullptr;
  UniWriter out(std::strlen(str));
  if (!out.ok()) return nullptr;
  for (const unsigned char *p = bytes(str); *p != 0; ++p) out.put(slot_uni(info, *p));
  return out.finish();
}

T_STR single_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) {
  if (uni == nullptr || !has_8bit_tables(info)) return nullptr;
  size_t n = unicode_length(uni);
  ByteWriter out(n);
  if (!out.ok()) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    T_CHAR_EL e = by_uni(info, unit_at(uni, i));
    out.put(e != nullptr ? e->src_cp : info->sub_char);
  }
  return out.finish();
}

// "ISO10646": both directions copy; an empty string gives no result.

uint16_t *unicode_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) {
  if (str == nullptr) return nullptr;
  size_t n = unicode_length(str);
  if (n == 0) return nullptr;
  auto *copy = static_cast<uint16_t *>(alloc_result(n, 2, "pOutBuf"));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, str, (n + 1) * 2);
  return copy;
}

T_STR unicode_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) {
  if (uni == nullptr) return nullptr;
  size_t n = unicode_length(uni);
  if (n == 0) return nullptr;
  auto *copy = static_cast<T_STR>(alloc_result(n, 2, "pOutBuf"));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, uni, (n + 1) * 2);
  return copy;
}

uint16_t *big5_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) { return mixed_to_uni<big5_lead>(str, info); }
T_STR big5_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) { return mixed_from_uni<0x80>(uni, info); }
uint16_t *sjis_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) { return mixed_to_uni<sjis_lead>(str, info); }
T_STR sjis_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) { return mixed_from_uni<0x100>(uni, info); }

// JIS: single-byte JIS X 0201 (sub-mode 0 Roman, 1 katakana by ESC ( I, 2 by the byte 0xE0),
// JIS X 0208 and JIS X 0212.

uint16_t *jis_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) {
  const CharSetGroup *g = loaded_group(Group::kJis);
  if (str == nullptr || g == nullptr) return nullptr;
  UniWriter out(std::strlen(str));
  if (!out.ok()) return nullptr;
  Set set = Set::kSingle;
  int sub_mode = 0;
  const unsigned char *p = bytes(str);
  while (*p != 0) {
    if (*p == kEsc) {
      if (take(p, kJis0212)) {
        set = Set::kDouble2;
        continue;
      }
      if (take(p, kJis0208Old) || take(p, kJis0208) || take(p, kJis0208Full)) {
        set = Set::kDouble;
        continue;
      }
      if (take(p, kJisRomanAscii) || take(p, kJisRomanH) || take(p, kJisRoman)) {
        set = Set::kSingle;
        sub_mode = 0;
        continue;
      }
      if (take(p, kJisKana)) {
        set = Set::kSingle;
        sub_mode = 1;
        continue;
      }
    }
    if (set != Set::kSingle) {
      if (!decode_pair(p, set == Set::kDouble ? g->double_byte : g->double_byte2, out)) break;
      continue;
    }
    unsigned char b = *p++;
    if (b == 0xE0) {
      sub_mode = 2;
    } else if (b == 0x0F) {
      sub_mode = 0;
    } else {
      // Katakana lie in the upper half of the table; a byte that would index past its 256
      // slots has no character.
      out.put(slot_uni(g->single_byte, sub_mode == 1 ? b + 128u : b));
    }
  }
  return out.finish();
}

T_STR jis_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) {
  const CharSetGroup *g = loaded_group(Group::kJis);
  if (uni == nullptr || g == nullptr) return nullptr;
  size_t n = unicode_length(uni);
  EscapeEncoder enc(kJisRoman, kJis0208Full, kJis0212, n);
  if (!enc.ok()) return nullptr;
  T_CHAR_FORMAT_INFO roman = g->single_byte;
  auto table = [g](Set set) { return set == Set::kDouble ? g->double_byte : g->double_byte2; };
  for (size_t i = 0; i < n; ++i) {
    uint16_t u = unit_at(uni, i);
    Set state = enc.state();
    if (state == Set::kSingle) {
      if (T_CHAR_EL e = by_uni(roman, u)) {
        enc.single(e->src_cp);
        continue;
      }
    }
    // A double-byte state keeps its own set first; the single-byte state tries JIS X 0208 first.
    Set first = state == Set::kDouble2 ? Set::kDouble2 : Set::kDouble;
    Set other = first == Set::kDouble ? Set::kDouble2 : Set::kDouble;
    if (T_CHAR_EL e = by_uni(table(first), u)) {
      enc.pair(first, e->src_cp);
    } else if (T_CHAR_EL e2 = by_uni(table(other), u)) {
      enc.pair(other, e2->src_cp);
    } else {
      T_CHAR_EL r = state == Set::kSingle ? nullptr : by_uni(roman, u);
      enc.single(r != nullptr ? r->src_cp : roman->sub_char);
    }
  }
  return enc.finish();
}

// GB and KSC: one single-byte set and one double-byte set.

namespace {

uint16_t *escape2_to_uni(T_CONST_STR str, Group group, const char *double_designation,
                         const char *const *single_designations) {
  const CharSetGroup *g = loaded_group(group);
  if (str == nullptr || g == nullptr) return nullptr;
  UniWriter out(std::strlen(str));
  if (!out.ok()) return nullptr;
  bool in_double = false;
  const unsigned char *p = bytes(str);
  while (*p != 0) {
    if (*p == kEsc) {
      if (take(p, double_designation)) {
        in_double = true;
        continue;
      }
      bool single = false;
      for (const char *const *d = single_designations; *d != nullptr && !single; ++d) single = take(p, *d);
      if (single) {
        in_double = false;
        continue;
      }
    }
    if (in_double) {
      if (!decode_pair(p, g->double_byte, out)) break;
      continue;
    }
    out.put(slot_uni(g->single_byte, *p++));
  }
  return out.finish();
}

// An unmappable unit gives the destination format's own substitution character, in the
// double-byte state without a designation.
T_STR escape2_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info, Group group, const char *single_designation,
                       const char *double_designation) {
  const CharSetGroup *g = loaded_group(group);
  if (uni == nullptr || info == nullptr || g == nullptr) return nullptr;
  size_t n = unicode_length(uni);
  EscapeEncoder enc(single_designation, double_designation, nullptr, n);
  if (!enc.ok()) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    uint16_t u = unit_at(uni, i);
    bool in_double = enc.state() != Set::kSingle;
    T_CHAR_EL single = by_uni(g->single_byte, u);
    T_CHAR_EL dbl = by_uni(g->double_byte, u);
    if (!in_double && single != nullptr) {
      enc.single(single->src_cp);
    } else if (dbl != nullptr) {
      enc.pair(Set::kDouble, dbl->src_cp);
    } else if (single != nullptr) {
      enc.single(single->src_cp);
    } else if (in_double) {
      enc.raw(info->sub_char);
    } else {
      enc.single(info->sub_char);
    }
  }
  return enc.finish();
}

constexpr const char *kGbSingles[] = {kGbAscii, kGb1988, nullptr};
constexpr const char *kKscSingles[] = {kKscAscii, nullptr};

}  // namespace

uint16_t *gb_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) {
  return escape2_to_uni(str, Group::kGb, kGb2312, kGbSingles);
}
T_STR gb_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) {
  return escape2_from_uni(uni, info, Group::kGb, kGb1988, kGb2312);
}
uint16_t *ksc_to_uni(T_CONST_STR str, T_CHAR_FORMAT_INFO info) {
  return escape2_to_uni(str, Group::kKsc, kKsc5601, kKscSingles);
}
T_STR ksc_from_uni(const uint16_t *uni, T_CHAR_FORMAT_INFO info) {
  return escape2_from_uni(uni, info, Group::kKsc, kKscAscii, kKsc5601);
}

}  // namespace qs::charfmt
