// The resource block appended to the monitor's program file: its byte layout, and the formats
// of the resources in it (menus, dialog templates, string blocks, accelerators, images, the
// toolbar and version information).  Every integer is big-endian, every text UTF-16 big-endian.
// Writing and checked reading live here, shared by the resource compiler and the run-time loader.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zres {

constexpr size_t kHeaderSize = 288;
constexpr size_t kFooterSize = 164;
constexpr uint32_t kFormatWord = 0x00030200;
extern const char kHeaderText[];
extern const char kFooterText[];
extern const char kFileName[];

struct Entry {
  uint16_t type = 0;
  uint16_t name = 0;
  uint32_t data_version = 0;
  uint16_t mem_flags = 0;
  uint16_t language = 0x0409;
  uint32_t version = 0;
  uint32_t characteristics = 0;
  std::string data;
};

struct Block {
  std::string date;  // ctime form with its newline
  std::vector<Entry> entries;  // the empty marker entry first
};

// The whole block; `offset` is the file offset at which the block's first byte will lie.
std::string WriteBlock(const Block &b, uint32_t offset);
// Finds the block at the end of `file` (the footer is the last 164 bytes) and reads it, checking
// every text, word and size.  `start` gets the block's offset.  False with a reason on damage.
bool ReadBlock(std::string_view file, Block *b, size_t *start, std::string *error);
// Where the file's own object format ends (ELF: the last byte of its headers, sections and
// segments); 0 when it is not an ELF file.
size_t ElfEnd(std::string_view file);

// UTF-8 <-> UTF-16 big-endian.
std::string ToUtf16(std::string_view utf8);
// Reads a NUL-terminated UTF-16 text at `*pos`, moving past it; false when it runs off the end
// or holds an invalid sequence.
bool ReadUtf16z(std::string_view data, size_t *pos, std::string *out);

struct MenuItem {
  uint16_t flags = 0;  // MF_GRAYED, MF_CHECKED, MF_POPUP (MF_END is set by the writer)
  uint16_t id = 0;
  std::string text;  // empty with id 0 and no flags: a separator
  std::vector<MenuItem> items;
};
std::string EncodeMenu(const std::vector<MenuItem> &items);
bool DecodeMenu(std::string_view data, std::vector<MenuItem> *items, std::string *error);

struct DialogItem {
  uint32_t style = 0, ex_style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint16_t id = 0;
  uint16_t class_atom = 0;  // 0x80 button .. 0x85 combo box; 0 when class_name is set
  std::string class_name;
  std::string text;
  uint16_t text_id = 0;  // a resource named by number (an icon) instead of a text when nonzero
};
struct Dialog {
  uint32_t style = 0, ex_style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::string caption;
  uint16_t point_size = 0;
  std::string face;
  std::vector<DialogItem> items;
};
std::string EncodeDialog(const Dialog &d);
bool DecodeDialog(std::string_view data, Dialog *d, std::string *error);

using StringBlock = std::array<std::string, 16>;
std::string EncodeStrings(const StringBlock &s);
bool DecodeStrings(std::string_view data, StringBlock *s, std::string *error);

struct Accel {
  uint16_t flags = 0;  // FVIRTKEY | FSHIFT | FCONTROL | FALT; the last entry's 0x80 is the writer's
  uint16_t key = 0;
  uint16_t command = 0;
};
std::string EncodeAccels(const std::vector<Accel> &a);
bool DecodeAccels(std::string_view data, std::vector<Accel> *a, std::string *error);

// A 16-colour image: `pixels` holds one palette index per pixel (row 0 at the top), `mask` one
// flag per pixel for icons (1 = transparent).
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> mask;
};
extern const std::array<uint32_t, 16> kPalette;  // 0x00RRGGBB
std::string EncodeBitmap(const Image &img);
std::string EncodeIcon(const Image &img);
// Reads a bitmap or icon (icon: mask too).  A bitmap whose pixel rows stop short keeps the
// missing rows as `short_rows` from the top; they take the mask colour when drawn.
bool DecodeImage(std::string_view data, bool icon, Image *img, int *short_rows, std::string *error);

struct IconDirEntry {
  uint8_t width = 0, height = 0;
  uint16_t bit_count = 4;
  uint32_t bytes = 0;
  uint16_t id = 0;
};
std::string EncodeIconGroup(const std::vector<IconDirEntry> &e);
bool DecodeIconGroup(std::string_view data, std::vector<IconDirEntry> *e, std::string *error);

struct Toolbar {
  uint16_t width = 16, height = 15;
  std::vector<uint16_t> ids;  // 0 for a separator
};
std::string EncodeToolbar(const Toolbar &t);
bool DecodeToolbar(std::string_view data, Toolbar *t, std::string *error);

struct VersionInfo {
  uint32_t file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0;
  uint32_t flags_mask = 0x3F, flags = 0, os = 4, type = 1, subtype = 0;
  std::vector<std::pair<std::string, std::string>> strings;  // table 040904B0
  uint16_t code_page = 0x04B0, language = 0x0409;
};
std::string EncodeVersion(const VersionInfo &v);
bool DecodeVersion(std::string_view data, VersionInfo *v, std::string *error);

// Checks the data of one entry against the format of its type.
bool CheckEntry(const Entry &e, std::string *error);

}  // namespace zres
