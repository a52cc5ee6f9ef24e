// Character-set table files for tests: a writer of the table layout and tables made from the
// system's iconv, installed under a temporary QSHOME.
#pragma once

#include <iconv.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "qsutil.h"

namespace qstest {

// One entry of a table file: the code in the format and its Unicode value.
struct CharTableEntry {
  uint32_t code;
  uint32_t uni;
};

// Writes a table file: the name line, the count (big-endian), one skipped byte, the entries.
// `count` overrides the number of entries written into the count field (for corrupt files).
inline void write_char_table(const std::string &path, const std::string &name_line,
                             const std::vector<CharTableEntry> &entries, int64_t count = -1) {
  std::string bytes = name_line;
  auto be32 = [&bytes](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be32(static_cast<uint32_t>(count >= 0 ? count : static_cast<int64_t>(entries.size())));
  bytes.push_back('\0');
  for (const auto &e : entries) {
    be32(e.code);
    be32(e.uni);
  }
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The Unicode value of one character in a charset, or -1 when iconv gives anything but one
// 16-bit unit.
inline int iconv_one(iconv_t cd, const std::string &in) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[8];
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = out;
  size_t ol = sizeof out;
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return -1;
  if (sizeof out - ol != 2) return -1;
  return (static_cast<unsigned char>(out[0]) << 8) | static_cast<unsigned char>(out[1]);
}

class Iconv {
 public:
  explicit Iconv(const char *charset) : cd_(iconv_open("UTF-16BE", charset)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv lacks ") + charset);
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  int operator()(const std::string &in) const { return iconv_one(cd_, in); }

 private:
  iconv_t cd_;
};

// Every single byte of the charset that stands for one character (within [lo, hi]).
inline std::vector<CharTableEntry> iconv_bytes(const char *charset, unsigned lo = 0, unsigned hi = 255) {
  Iconv cv(charset);
  std::vector<CharTableEntry> entries;
  for (unsigned b = lo; b <= hi; ++b) {
    int u = cv(std::string(1, static_cast<char>(b)));
    if (u >= 0) entries.push_back({b, static_cast<uint32_t>(u)});
  }
  return entries;
}

// Every two-byte code of the charset with the lead and trail bytes in the given ranges,
// optionally after a prefix byte; each code is stored less `offset` (0x8080 turns EUC codes
// into the 7-bit codes of the escape-sequence encodings).
inline void iconv_pairs(std::vector<CharTableEntry> &entries, const char *charset, unsigned lead_lo, unsigned lead_hi,
                        const std::vector<std::pair<unsigned, unsigned>> &trails, uint32_t offset = 0,
                        const std::string &prefix = "") {
  Iconv cv(charset);
  for (unsigned a = lead_lo; a <= lead_hi; ++a) {
    for (const auto &[lo, hi] : trails) {
      for (unsigned b = lo; b <= hi; ++b) {
        int u = cv(prefix + static_cast<char>(a) + static_cast<char>(b));
        if (u >= 0) entries.push_back({((a << 8) | b) - offset, static_cast<uint32_t>(u)});
      }
    }
  }
}

// The charset whose single bytes make the table of a single-byte format.
inline std::string single_byte_charset(T_CHAR_FORMAT format) {
  switch (format) {
    case 737: return "CP737";
    case 775: return "CP775";
    case 949: return "CP949";
    case 950: return "CP950";
    case 25003: return "ANSI_X3.4-1968";
    default: break;
  }
  if (format >= 1250 && format <= 1257) return "CP" + std::to_string(format);
  if (format >= 25004 && format <= 25012) return "ISO-8859-" + std::to_string(format - 25003);
  char name[16];
  std::snprintf(name, sizeof name, "IBM%03d", format);
  return name;
}

// Table entries of a format as the system's iconv knows its characters.
inline std::vector<CharTableEntry> iconv_table(T_CHAR_FORMAT format) {
  const std::vector<std::pair<unsigned, unsigned>> gl94 = {{0xA1, 0xFE}};
  std::vector<CharTableEntry> entries;
  switch (format) {
    case 25001:  // Big5
      entries = iconv_bytes("BIG5", 0, 0x7F);
      iconv_pairs(entries, "BIG5", 0xA1, 0xFE, {{0x40, 0x7E}, {0xA1, 0xFE}});
      return entries;
    case 25014:  // Shift-JIS
      entries = iconv_bytes("SJIS");
      iconv_pairs(entries, "SJIS", 0x81, 0x9F, {{0x40, 0x7E}, {0x80, 0xFC}});
      iconv_pairs(entries, "SJIS", 0xE0, 0xEF, {{0x40, 0x7E}, {0x80, 0xFC}});
      return entries;
    case 25015: return iconv_bytes("SJIS");  // JIS X 0201 Roman and katakana
    case 25016: iconv_pairs(entries, "EUC-JP", 0xA1, 0xFE, gl94, 0x8080); return entries;
    case 25017: iconv_pairs(entries, "EUC-JP", 0xA1, 0xFE, gl94, 0x8080, "\x8f"); return entries;
    case 25018: return iconv_bytes("GB_1988-80", 0, 0x7F);
    case 25019: iconv_pairs(entries, "EUC-CN", 0xA1, 0xFE, gl94, 0x8080); return entries;
    case 25020: iconv_pairs(entries, "EUC-KR", 0xA1, 0xFE, gl94, 0x8080); return entries;
    case 25021: return iconv_bytes("KSC5636", 0, 0x7F);
    default: return iconv_bytes(single_byte_charset(format).c_str());
  }
}

// The table directory of a temporary product home: <home>/lib/<arch>; sets QSHOME and QSARCH.
class CharTableHome {
 public:
  explicit CharTableHome(const std::string &home, const std::string &arch = "x86_64_linux")
      : home_(home), arch_(arch), dir_(home + "/lib/" + arch) {
    std::filesystem::create_directories(dir_);
    setenv("QSHOME", home.c_str(), 1);
    setenv("QSARCH", arch.c_str(), 1);
  }
  const std::string &home() const { return home_; }
  const std::string &arch() const { return arch_; }
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &file) const { return dir_ + "/" + file; }

  // Installs the iconv table of a format under its record's name and file name.
  void install(T_CHAR_FORMAT format) const {
    T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(format);
    if (info == nullptr || info->file_name == nullptr) throw std::runtime_error("no table for format");
    write_char_table(path(info->file_name), std::string(info->name) + "\n", iconv_table(format));
  }
  void install(std::initializer_list<T_CHAR_FORMAT> formats) const {
    for (T_CHAR_FORMAT f : formats) install(f);
  }
  void install(const std::vector<T_CHAR_FORMAT> &formats) const {
    for (T_CHAR_FORMAT f : formats) install(f);
  }

 private:
  std::string home_;
  std::string arch_;
  std::string dir_;
};

}  // namespace qstest
