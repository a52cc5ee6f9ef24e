/*
 * Builds and parses a block of Windows-style resources, stored big-endian, that sits at the very
 * end of a file. WriteBlock wraps ready-made entry data in a header and a footer; ReadBlock starts
 * from the footer, follows its offset back to the header, walks the entries and passes those after
 * the first to CheckEntry, which runs the decoder for the type. Encoders append to an Out buffer,
 * while decoders pull from an In cursor whose failure flag sticks. Decoders fill a local object
 * and move it to the caller only on success, so a failed call leaves the caller's object as it
 * was. ElfEnd works apart from this, on the little-endian ELF headers of a file.
 */
#include "resblock.h"

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace zres {

// ReadBlock compares this text, the footer text and the file name byte for byte, so changing one
// makes blocks already written unreadable.
const char kHeaderText[] = ".RES Header: Wind/U Resource Compiler - Bristol Technology, Inc.";
const char kFooterText[] = ".RES Footer: Wind/U Resource Compiler - Bristol Technology, Inc.";
const char kFileName[] = "sol2/qsmon.res";

// Colours as 0xRRGGBB. The position in the array is the pixel value, so the order matters as much
// as the colours do.
const std::array<uint32_t, 16> kPalette = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

namespace {

// An item with the popup bit has no id and is followed by its own nested level; the end bit marks
// the last item of a level.
constexpr uint16_t kMfPopup = 0x10, kMfEnd = 0x80;

// Appends big-endian integers and padding.
struct Out {
  std::string s;
  void u8(uint8_t v) { s.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    char b[2];
    qs::store_uint<uint16_t>(b, v, true);
    s.append(b, 2);
  }
  void u32(uint32_t v) {
    char b[4];
    qs::store_uint<uint32_t>(b, v, true);
    s.append(b, 4);
  }
  // Text longer than the field is cut at the width, and then no NUL follows it.
  void text(std::string_view t, size_t width) {  // fixed field, NUL padded
    std::string f(t.substr(0, width));
    f.resize(width, '\0');
    s += f;
  }
  void utf16z(std::string_view t) {
    s += ToUtf16(t);
    u16(0);
  }
  // Alignment counts from the start of this buffer, so a structure aligned relative to its own
  // start needs an Out of its own.
  void align4() {
    while (s.size() % 4) s.push_back('\0');
  }
  // Overwrites two bytes that are already in the buffer; it does not extend it, so the position
  // must come from an earlier write.
  void patch16(size_t at, uint16_t v) { qs::store_uint<uint16_t>(&s[at], v, true); }
};

// Checked big-endian reading: every read fails instead of running past the end.
struct In {
  // Only a view: the bytes must outlive the cursor.
  std::string_view d;
  size_t pos = 0;
  // Once false it stays false, and later reads return 0 without moving. Callers can therefore do a
  // run of reads and test this once at the end.
  bool ok = true;
  explicit In(std::string_view data) : d(data) {}
  // Compares by subtraction so that a huge n cannot overflow a sum. Should pos lie past the end,
  // the subtraction wraps, and the last test catches that case.
  bool have(size_t n) {
    if (!ok || d.size() - pos < n || pos > d.size()) ok = false;
    return ok;
  }
  uint8_t u8() {
    if (!have(1)) return 0;
    return static_cast<uint8_t>(d[pos++]);
  }
  uint16_t u16() {
    if (!have(2)) return 0;
    uint16_t v = qs::load_uint<uint16_t>(d.data() + pos, true);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    if (!have(4)) return 0;
    uint32_t v = qs::load_uint<uint32_t>(d.data() + pos, true);
    pos += 4;
    return v;
  }
  // A failed read leaves pos where it was and returns an empty string.
  std::string utf16z() {
    std::string t;
    if (ok && !ReadUtf16z(d, &pos, &t)) ok = false;
    return t;
  }
  // For pos 6 the step is (4 - 2) % 4 = 2; for pos 8 it is 4 % 4 = 0, which is why the outer
  // remainder is needed.
  void align4() {  // padding may be cut short by the end of the data
    if (ok) pos = std::min(d.size(), pos + (4 - pos % 4) % 4);
  }
  bool at_end() const { return ok && pos == d.size(); }
};

// Returns false so that a caller can report and leave in one statement; error may be null.
bool fail(std::string *error, const std::string &why) {
  if (error) *error = why;
  return false;
}

// A fixed text field: the text, then only NUL bytes.
bool field_is(std::string_view field, std::string_view text) {
  if (field.size() < text.size() || field.substr(0, text.size()) != text) return false;
  for (char c : field.substr(text.size()))
    if (c != '\0') return false;
  return true;
}

// An empty view counts as all zero, so a field with nothing left after its text passes.
bool all_zero(std::string_view f) {
  for (char c : f)
    if (c != '\0') return false;
  return true;
}

// Derives the end bit from the position in the list, whatever the caller's flags say, and sets the
// popup bit on items with children. decode_menu_level relies on that end bit to know where a level
// stops.
void encode_menu_level(Out &o, const std::vector<MenuItem> &items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem &m = items[i];
    uint16_t flags = static_cast<uint16_t>(m.flags & ~kMfEnd);
    if (!m.items.empty()) flags |= kMfPopup;
    if (i + 1 == items.size()) flags |= kMfEnd;
    o.u16(flags);
    if (!(flags & kMfPopup)) o.u16(m.id);
    o.utf16z(m.text);
    if (flags & kMfPopup) encode_menu_level(o, m.items);
  }
}

bool decode_menu_level(In &in, std::vector<MenuItem> *items, int depth) {
  // The top level has depth 0, so nine levels are accepted; the limit keeps damaged data from
  // driving the recursion arbitrarily deep.
  if (depth > 8) return false;
  for (;;) {
    MenuItem m;
    uint16_t flags = in.u16();
    if (!in.ok) return false;
    // Any bit outside this set is treated as damage, which also catches a cursor that has slipped
    // out of step with the items.
    if (flags & ~(0x0001 | 0x0002 | 0x0008 | kMfPopup | kMfEnd | 0x0800)) return false;
    if (!(flags & kMfPopup)) m.id = in.u16();
    m.text = in.utf16z();
    // The end bit is dropped because encode_menu_level works it out again; the popup bit stays in
    // the flags.
    m.flags = static_cast<uint16_t>(flags & ~kMfEnd);
    if (!in.ok) return false;
    if (flags & kMfPopup) {
      if (!decode_menu_level(in, &m.items, depth + 1)) return false;
    }
    items->push_back(std::move(m));
    if (flags & kMfEnd) return true;
  }
}

// Writes the 40-byte header (1 plane, 4 bits per pixel, no compression) and then 16 palette
// entries of 4 bytes. For icons h is the doubled height, not the visible one.
void bitmap_header(Out &o, int w, int h, uint32_t image_size) {
  o.u32(40);
  o.u32(static_cast<uint32_t>(w));
  o.u32(static_cast<uint32_t>(h));
  o.u16(1);
  o.u16(4);
  o.u32(0);
  o.u32(image_size);
  o.u32(0);
  o.u32(0);
  o.u32(0);
  o.u32(0);
  // The palette goes out as single bytes, blue first, and is not subject to the big-endian order
  // of the header: 0x800000 becomes 00 00 80 00.
  for (uint32_t c : kPalette) {
    o.u8(static_cast<uint8_t>(c & 0xFF));
    o.u8(static_cast<uint8_t>((c >> 8) & 0xFF));
    o.u8(static_cast<uint8_t>((c >> 16) & 0xFF));
    o.u8(0);
  }
}

// Bytes per row, rounded up to 32 bits. A width of 33 needs 132 bits at 4 bits per pixel, so (132
// + 31) / 32 = 5 words or 20 bytes; at 1 bit per pixel it takes 2 words or 8 bytes.
size_t stride4(int w) { return ((static_cast<size_t>(w) * 4 + 31) / 32) * 4; }
size_t stride1(int w) { return ((static_cast<size_t>(w) + 31) / 32) * 4; }

// Rows go out bottom-up, with the left pixel of each pair in the high half of the byte: values 3
// and 10 give 0x3A. The image must hold width * height pixels.
void pixel_rows(Out &o, const Image &img) {
  for (int y = img.height - 1; y >= 0; --y) {
    std::string row(stride4(img.width), '\0');
    for (int x = 0; x < img.width; ++x) {
      uint8_t p = img.pixels[static_cast<size_t>(y * img.width + x)] & 0xF;
      row[static_cast<size_t>(x / 2)] = static_cast<char>(row[static_cast<size_t>(x / 2)] | (x % 2 ? p : p << 4));
    }
    o.s += row;
  }
}

}  // namespace

// Converts UTF-8 to big-endian UTF-16 without a terminator. Continuation bytes are masked but not
// checked, and a lead byte whose sequence would run past the end is written as a character of its
// own value, so a final C3 becomes 00 C3.
std::string ToUtf16(std::string_view u) {
  std::string out;
  auto put = [&](uint32_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  for (size_t i = 0; i < u.size();) {
    auto c = static_cast<unsigned char>(u[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < u.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(u[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(u[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(u[i + 3]) & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < u.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(u[i + 1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(u[i + 2]) & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < u.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(u[i + 1]) & 0x3Fu);
      n = 2;
    }
    // Characters above 0xFFFF become a surrogate pair. For 0x1F600 the remainder is 0xF600, whose
    // top part 0x3D gives D83D and whose low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n;
  }
  return out;
}

// Reads big-endian UTF-16 up to a NUL and returns UTF-8. A missing NUL or an unpaired surrogate
// fails, and then neither pos nor out is changed; on success pos stands just after the NUL.
bool ReadUtf16z(std::string_view d, size_t *pos, std::string *out) {
  std::string t;
  size_t p = *pos;
  for (;;) {
    if (p > d.size() || d.size() - p < 2) return false;
    uint32_t c = qs::load_uint<uint16_t>(d.data() + p, true);
    p += 2;
    if (c == 0) break;
    if (c >= 0xDC00 && c < 0xE000) return false;
    if (c >= 0xD800 && c < 0xDC00) {
      if (d.size() - p < 2) return false;
      uint32_t lo = qs::load_uint<uint16_t>(d.data() + p, true);
      if (lo < 0xDC00 || lo >= 0xE000) return false;
      p += 2;
      // Undoes the split made in ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (c < 0x80) {
      t.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      t.push_back(static_cast<char>(0xC0 | (c >> 6)));
      t.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      t.push_back(static_cast<char>(0xE0 | (c >> 12)));
      t.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      t.push_back(static_cast<char>(0xF0 | (c >> 18)));
      t.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  *pos = p;
  *out = std::move(t);
  return true;
}

// The offset is where the caller will put the block in the file; it is only stored in the footer,
// for ReadBlock to find the header. For ReadBlock to accept the result, the first entry must be
// the empty one and the date must end in a newline.
std::string WriteBlock(const Block &b, uint32_t offset) {
  // Entries are built first because the header in front of them holds their total size. Their
  // separate buffer also makes padding count from the first entry.
  Out e;
  for (const Entry &en : b.entries) {
    // This is the size without padding, while the block's size word includes it. Five bytes of
    // data are recorded as 5 but take 32 + 5 + 3 = 40 bytes in the block.
    e.u32(static_cast<uint32_t>(en.data.size()));
    e.u32(32);
    // 0xFFFF says that a number follows instead of a string. It is written before both the type
    // and the name, and ReadBlock accepts no other form.
    e.u16(0xFFFF);
    e.u16(en.type);
    e.u16(0xFFFF);
    e.u16(en.name);
    e.u32(en.data_version);
    e.u16(en.mem_flags);
    e.u16(en.language);
    e.u32(en.version);
    e.u32(en.characteristics);
    e.s += en.data;
    e.align4();
  }
  Out o;
  o.text(kHeaderText, 80);
  o.text(kFileName, 80);
  o.text(b.date, 40);
  o.u32(static_cast<uint32_t>(e.s.size()));
  o.u32(kFormatWord);
  o.text("", 80);
  o.s += e.s;
  o.text(kFooterText, 80);
  o.u32(offset);
  o.text("", 80);
  return o.s;
}

// Nothing may follow the block, since the footer is looked for in the last bytes of the file. On
// success start, if not null, gets the offset of the header; on failure neither b nor start is
// touched.
bool ReadBlock(std::string_view file, Block *b, size_t *start, std::string *error) {
  if (file.size() < kHeaderSize + kFooterSize) return fail(error, "no resource block (file too short)");
  std::string_view foot = file.substr(file.size() - kFooterSize);
  if (!field_is(foot.substr(0, 80), kFooterText)) return fail(error, "no resource block (footer text missing)");
  if (!all_zero(foot.substr(84))) return fail(error, "resource block footer damaged");
  uint32_t off = qs::load_uint<uint32_t>(foot.data() + 80, true);
  // The first test must come first: it keeps the subtraction in the second from wrapping.
  if (off > file.size() - kFooterSize || file.size() - kFooterSize - off < kHeaderSize)
    return fail(error, "resource block offset out of range");
  std::string_view head = file.substr(off, kHeaderSize);
  if (!field_is(head.substr(0, 80), kHeaderText)) return fail(error, "resource block header text damaged");
  if (!field_is(head.substr(80, 80), kFileName)) return fail(error, "resource block file name damaged");
  std::string_view date = head.substr(160, 40);
  size_t nl = date.find('\n');
  // The date needs at least one character before its newline and only NULs after it; the loop
  // below limits those characters to printable ASCII.
  if (nl == std::string_view::npos || nl < 1 || !all_zero(date.substr(nl + 1)))
    return fail(error, "resource block date damaged");
  for (size_t i = 0; i < nl; ++i)
    if (date[i] < 0x20 || date[i] > 0x7E) return fail(error, "resource block date damaged");
  uint32_t size = qs::load_uint<uint32_t>(head.data() + 200, true);
  if (qs::load_uint<uint32_t>(head.data() + 204, true) != kFormatWord) return fail(error, "resource block format word wrong");
  if (!all_zero(head.substr(208, 80))) return fail(error, "resource block header damaged");
  // The entries must fill the space between header and footer exactly, so a wrong offset or size
  // word is caught before any entry is read.
  if (size != file.size() - kFooterSize - off - kHeaderSize) return fail(error, "resource block size word wrong");
  Block out;
  // The newline is kept, so the date can go back to WriteBlock unchanged.
  out.date = std::string(date.substr(0, nl + 1));
  In in(file.substr(off + kHeaderSize, size));
  while (in.ok && in.pos < in.d.size()) {
    Entry en;
    uint32_t dsize = in.u32();
    uint32_t hsize = in.u32();
    if (!in.ok) return fail(error, "resource entry truncated");
    if (hsize != 32) return fail(error, "resource entry header size wrong");
    if (in.u16() != 0xFFFF) return fail(error, "resource entry type not numeric");
    en.type = in.u16();
    if (in.u16() != 0xFFFF) return fail(error, "resource entry name not numeric");
    en.name = in.u16();
    en.data_version = in.u32();
    en.mem_flags = in.u16();
    en.language = in.u16();
    en.version = in.u32();
    en.characteristics = in.u32();
    // Must come before pos moves: dsize comes from the file and may be larger than what is left.
    if (!in.have(dsize)) return fail(error, "resource entry data runs past the block");
    en.data = std::string(in.d.substr(in.pos, dsize));
    in.pos += dsize;
    in.align4();
    if (!in.ok) return fail(error, "resource entry padding missing");
    // The leading entry has type 0, name 0 and no data. It is tested here and not by CheckEntry,
    // which would refuse type 0 as unknown.
    if (out.entries.empty() && (en.type != 0 || en.name != 0 || dsize != 0))
      return fail(error, "resource block does not start with the empty entry");
    if (!out.entries.empty()) {
      std::string why;
      if (!CheckEntry(en, &why))
        return fail(error, "resource " + std::to_string(en.type) + "/" + std::to_string(en.name) + ": " + why);
    }
    out.entries.push_back(std::move(en));
  }
  if (out.entries.empty()) return fail(error, "resource block holds no entry");
  *b = std::move(out);
  if (start) *start = off;
  return true;
}

// Returns the offset just past everything the ELF headers place in the file: header, both tables,
// segments and sections. The result is 0 when the file is not 64-bit little-endian ELF or when a
// range leaves the file.
size_t ElfEnd(std::string_view f) {
  if (f.size() < 64 || f.substr(0, 4) != "\x7f" "ELF" || f[4] != 2 || f[5] != 1) return 0;
  auto u16 = [&](size_t at) { return static_cast<uint64_t>(qs::load_uint<uint16_t>(f.data() + at, false)); };
  auto u64 = [&](size_t at) { return qs::load_uint<uint64_t>(f.data() + at, false); };
  uint64_t phoff = u64(0x20), shoff = u64(0x28);
  uint64_t phent = u16(0x36), phnum = u16(0x38), shent = u16(0x3A), shnum = u16(0x3C);
  uint64_t end = 64;
  // Written with a subtraction so that large 64-bit offsets cannot wrap; once it has passed,
  // adding the two values is within the file size.
  auto within = [&](uint64_t a, uint64_t n) { return a <= f.size() && n <= f.size() - a; };
  if (!within(phoff, phent * phnum) || !within(shoff, shent * shnum)) return 0;
  end = std::max({end, phoff + phent * phnum, shoff + shent * shnum});
  // A table whose entries are smaller than a 64-bit program header is not walked, as the reads
  // below would leave the entry. The section loop does the same with 64 bytes.
  for (uint64_t i = 0; i < phnum && phent >= 56; ++i) {
    size_t p = static_cast<size_t>(phoff + i * phent);
    uint64_t o = u64(p + 8), n = u64(p + 32);
    if (!within(o, n)) return 0;
    end = std::max(end, o + n);
  }
  for (uint64_t i = 0; i < shnum && shent >= 64; ++i) {
    size_t p = static_cast<size_t>(shoff + i * shent);
    // Such a section has a size but takes no bytes in the file, so counting it could push the end
    // too far or fail the range test.
    if (qs::load_uint<uint32_t>(f.data() + p + 4, false) == 8) continue;  // SHT_NOBITS
    uint64_t o = u64(p + 24), n = u64(p + 32);
    if (!within(o, n)) return 0;
    end = std::max(end, o + n);
  }
  return static_cast<size_t>(end);
}

// Two zero words come before the items, and DecodeMenu refuses other values. The list should not
// be empty, because the decoder reads until it meets an end bit.
std::string EncodeMenu(const std::vector<MenuItem> &items) {
  Out o;
  o.u16(0);
  o.u16(0);
  encode_menu_level(o, items);
  return o.s;
}

bool DecodeMenu(std::string_view data, std::vector<MenuItem> *items, std::string *error) {
  In in(data);
  // Failed reads also return 0, so without the last test data that is too short would pass as a
  // good header.
  if (in.u16() != 0 || in.u16() != 0 || !in.ok) return fail(error, "menu header wrong");
  std::vector<MenuItem> out;
  if (!decode_menu_level(in, &out, 0)) return fail(error, "menu item damaged");
  in.align4();
  // Once aligned, whatever remains may only be NUL padding.
  if (in.pos < data.size() && !all_zero(data.substr(in.pos))) return fail(error, "menu has trailing bytes");
  *items = std::move(out);
  return true;
}

std::string EncodeDialog(const Dialog &d) {
  Out o;
  // Bit 0x40 announces the point size and face name after the caption; DecodeDialog reads those
  // two fields only when it is set.
  o.u32(d.style | (d.point_size ? 0x40u : 0u));
  o.u32(d.ex_style);
  o.u16(static_cast<uint16_t>(d.items.size()));
  o.u16(static_cast<uint16_t>(d.x));
  o.u16(static_cast<uint16_t>(d.y));
  o.u16(static_cast<uint16_t>(d.cx));
  o.u16(static_cast<uint16_t>(d.cy));
  o.u16(0);  // no menu
  o.u16(0);  // the standard dialog class
  o.utf16z(d.caption);
  if (d.point_size) {
    o.u16(d.point_size);
    o.utf16z(d.face);
  }
  for (const DialogItem &it : d.items) {
    // Each control starts on a 4-byte boundary counted from the start of the dialog data; the
    // padding is not part of the control before it.
    o.align4();
    o.u32(it.style);
    o.u32(it.ex_style);
    o.u16(static_cast<uint16_t>(it.x));
    o.u16(static_cast<uint16_t>(it.y));
    o.u16(static_cast<uint16_t>(it.cx));
    o.u16(static_cast<uint16_t>(it.cy));
    o.u16(it.id);
    // A class is either 0xFFFF and a number or a NUL-terminated string, and the first word tells
    // which. The control's text follows the same scheme.
    if (it.class_atom) {
      o.u16(0xFFFF);
      o.u16(it.class_atom);
    } else {
      o.utf16z(it.class_name);
    }
    if (it.text_id) {
      o.u16(0xFFFF);
      o.u16(it.text_id);
    } else {
      o.utf16z(it.text);
    }
    o.u16(0);  // no creation data
  }
  return o.s;
}

bool DecodeDialog(std::string_view data, Dialog *d, std::string *error) {
  In in(data);
  Dialog out;
  out.style = in.u32();
  out.ex_style = in.u32();
  uint16_t n = in.u16();
  // Coordinates are stored as 16-bit two's complement, and the cast brings the sign back: 0xFFF6
  // becomes -10.
  out.x = static_cast<int16_t>(in.u16());
  out.y = static_cast<int16_t>(in.u16());
  out.cx = static_cast<int16_t>(in.u16());
  out.cy = static_cast<int16_t>(in.u16());
  if (in.u16() != 0 || in.u16() != 0) return fail(error, "dialog menu or class not supported");
  out.caption = in.utf16z();
  if (out.style & 0x40) {
    out.point_size = in.u16();
    out.face = in.utf16z();
  }
  if (!in.ok) return fail(error, "dialog header damaged");
  for (uint16_t i = 0; i < n; ++i) {
    DialogItem it;
    in.align4();
    it.style = in.u32();
    it.ex_style = in.u32();
    it.x = static_cast<int16_t>(in.u16());
    it.y = static_cast<int16_t>(in.u16());
    it.cx = static_cast<int16_t>(in.u16());
    it.cy = static_cast<int16_t>(in.u16());
    it.id = in.u16();
    // The next word is read only to see which form follows. If it is not 0xFFFF it is the first
    // character of a string, so the cursor goes back to read it again.
    size_t save = in.pos;
    if (in.u16() == 0xFFFF) {
      it.class_atom = in.u16();
      // These six numbers are the predefined control classes, from button to combo box.
      if (it.class_atom < 0x80 || it.class_atom > 0x85) return fail(error, "dialog control class unknown");
    } else {
      in.pos = save;
      it.class_name = in.utf16z();
    }
    save = in.pos;
    if (in.u16() == 0xFFFF) {
      it.text_id = in.u16();
    } else {
      in.pos = save;
      it.text = in.utf16z();
    }
    uint16_t extra = in.u16();
    // Creation data is checked for length and skipped, not kept, so decoding and encoding again
    // drops it. Testing here on each pass also ends the loop early when the item count is larger
    // than the data.
    if (!in.ok || !in.have(extra)) return fail(error, "dialog control damaged");
    in.pos += extra;
    out.items.push_back(std::move(it));
  }
  in.align4();
  if (!in.ok) return fail(error, "dialog damaged");
  if (in.pos < data.size() && !all_zero(data.substr(in.pos))) return fail(error, "dialog has trailing bytes");
  *d = std::move(out);
  return true;
}

// Strings are counted, not terminated. The count is in UTF-16 units, so a character above 0xFFFF
// counts as two, and an empty string is a single zero word.
std::string EncodeStrings(const StringBlock &s) {
  Out o;
  for (const std::string &t : s) {
    std::string u = ToUtf16(t);
    o.u16(static_cast<uint16_t>(u.size() / 2));
    o.s += u;
  }
  return o.s;
}

bool DecodeStrings(std::string_view data, StringBlock *s, std::string *error) {
  In in(data);
  StringBlock out;
  for (std::string &t : out) {
    uint16_t n = in.u16();
    if (!in.have(static_cast<size_t>(n) * 2)) return fail(error, "string runs past its block");
    // The counted text through the NUL-terminated reader: copy it with a terminator.
    std::string z(in.d.substr(in.pos, static_cast<size_t>(n) * 2));
    z.append(2, '\0');
    size_t p = 0;
    // The position test catches a NUL inside the text. With three units A, NUL, B the copy has 8
    // bytes, but the reader stops at 4.
    if (!ReadUtf16z(z, &p, &t) || p != z.size()) return fail(error, "string text damaged");
    in.pos += static_cast<size_t>(n) * 2;
  }
  // Unlike the menu and dialog decoders, this one allows no padding after the last string.
  if (!in.ok || in.pos != data.size()) return fail(error, "string block size wrong");
  *s = std::move(out);
  return true;
}

std::string EncodeAccels(const std::vector<Accel> &a) {
  Out o;
  for (size_t i = 0; i < a.size(); ++i) {
    // The end bit depends on position alone; a bit 0x80 in the caller's flags is masked off first.
    o.u16(static_cast<uint16_t>((a[i].flags & 0x7F) | (i + 1 == a.size() ? 0x80 : 0)));
    o.u16(a[i].key);
    o.u16(a[i].command);
    o.u16(0);
  }
  return o.s;
}

bool DecodeAccels(std::string_view data, std::vector<Accel> *a, std::string *error) {
  // The size alone gives the number of 8-byte entries, so after this test the reads in the loop
  // cannot run short.
  if (data.empty() || data.size() % 8) return fail(error, "accelerator table size wrong");
  In in(data);
  std::vector<Accel> out;
  for (size_t i = 0; i < data.size() / 8; ++i) {
    Accel x;
    uint16_t f = in.u16();
    x.key = in.u16();
    x.command = in.u16();
    in.u16();
    bool last = (f & 0x80) != 0;
    // The end bit must be on the last entry and on no other. The mask allows 0x01, 0x04, 0x08,
    // 0x10 and 0x80, so a flag word with 0x02 is refused.
    if (last != (i + 1 == data.size() / 8) || (f & ~0x9Du)) return fail(error, "accelerator entry damaged");
    x.flags = static_cast<uint16_t>(f & 0x7F);
    out.push_back(x);
  }
  *a = std::move(out);
  return true;
}

std::string EncodeBitmap(const Image &img) {
  Out o;
  bitmap_header(o, img.width, img.height, static_cast<uint32_t>(stride4(img.width) * static_cast<size_t>(img.height)));
  pixel_rows(o, img);
  return o.s;
}

std::string EncodeIcon(const Image &img) {
  Out o;
  size_t xor_size = stride4(img.width) * static_cast<size_t>(img.height);
  size_t and_size = stride1(img.width) * static_cast<size_t>(img.height);
  // The header gives twice the height because colour rows and mask rows are stacked. A 32 by 32
  // icon has 16 * 32 = 512 colour bytes and 4 * 32 = 128 mask bytes, so the size written is 640.
  bitmap_header(o, img.width, img.height * 2, static_cast<uint32_t>(xor_size + and_size));
  pixel_rows(o, img);
  // The mask is bottom-up as well, leftmost pixel in the highest bit: x = 10 sets 0x80 >> 2 = 0x20
  // in byte 1.
  for (int y = img.height - 1; y >= 0; --y) {
    std::string row(stride1(img.width), '\0');
    for (int x = 0; x < img.width; ++x)
      if (img.mask[static_cast<size_t>(y * img.width + x)])
        row[static_cast<size_t>(x / 8)] = static_cast<char>(row[static_cast<size_t>(x / 8)] | (0x80 >> (x % 8)));
    o.s += row;
  }
  return o.s;
}

// Icons must have exactly the expected size, whereas a bitmap may end early: its missing rows stay
// 0 and their number goes to short_rows, if not null.
bool DecodeImage(std::string_view data, bool icon, Image *img, int *short_rows, std::string *error) {
  In in(data);
  uint32_t hsize = in.u32();
  uint32_t w = in.u32(), h = in.u32();
  uint16_t planes = in.u16(), bits = in.u16();
  uint32_t compression = in.u32();
  in.u32();
  in.u32();
  in.u32();
  uint32_t used = in.u32();
  in.u32();
  if (!in.ok || hsize != 40 || planes != 1 || bits != 4 || compression != 0 || (used != 0 && used != 16))
    return fail(error, "image header not a 16-colour bitmap");
  // These limits keep the int products below small. Height is read as unsigned, so a negative,
  // top-down height shows up as a huge number and is refused.
  if (w == 0 || w > 256 || h == 0 || h > 512 || (icon && h % 2)) return fail(error, "image size out of range");
  if (!in.have(64)) return fail(error, "image palette truncated");
  // The stored palette is passed over without comparing it to kPalette; pixels are returned as
  // plain indexes.
  in.pos += 64;
  int height = static_cast<int>(icon ? h / 2 : h), width = static_cast<int>(w);
  size_t stride = stride4(width);
  // Counts whole rows only. With a stride of 4 and a height of 10, 38 bytes hold 9 rows; since
  // rows are stored bottom-up, the missing one is the top row of the picture.
  size_t avail = (data.size() - in.pos) / stride;
  size_t need = icon ? static_cast<size_t>(height) * (stride + stride1(width)) : static_cast<size_t>(height) * stride;
  if (icon && data.size() - in.pos != need) return fail(error, "icon size wrong");
  // Up to three bytes beyond the rows are accepted as alignment padding.
  if (!icon && data.size() - in.pos > need + 3) return fail(error, "bitmap has trailing bytes");
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<size_t>(width * height), 0);
  out.mask.assign(static_cast<size_t>(width * height), 0);
  int rows = static_cast<int>(std::min<size_t>(avail, static_cast<size_t>(height)));
  for (int r = 0; r < rows; ++r) {  // stored bottom-up
    int y = height - 1 - r;
    for (int x = 0; x < width; ++x) {
      auto b = static_cast<uint8_t>(data[in.pos + static_cast<size_t>(r) * stride + static_cast<size_t>(x / 2)]);
      out.pixels[static_cast<size_t>(y * width + x)] = x % 2 ? (b & 0xF) : (b >> 4);
    }
  }
  if (icon) {
    size_t m = in.pos + static_cast<size_t>(height) * stride;
    for (int r = 0; r < height; ++r) {
      int y = height - 1 - r;
      for (int x = 0; x < width; ++x) {
        auto b = static_cast<uint8_t>(data[m + static_cast<size_t>(r) * stride1(width) + static_cast<size_t>(x / 8)]);
        out.mask[static_cast<size_t>(y * width + x)] = (b >> (7 - x % 8)) & 1;
      }
    }
  }
  if (short_rows) *short_rows = height - rows;
  *img = std::move(out);
  return true;
}

// The colour count, the reserved byte and the plane count are constants here, and DecodeIconGroup
// skips them unchecked. Each entry takes 14 bytes after a 6-byte header.
std::string EncodeIconGroup(const std::vector<IconDirEntry> &e) {
  Out o;
  o.u16(0);
  o.u16(1);
  o.u16(static_cast<uint16_t>(e.size()));
  for (const IconDirEntry &x : e) {
    o.u8(x.width);
    o.u8(x.height);
    o.u8(16);
    o.u8(0);
    o.u16(1);
    o.u16(x.bit_count);
    o.u32(x.bytes);
    o.u16(x.id);
  }
  return o.s;
}

bool DecodeIconGroup(std::string_view data, std::vector<IconDirEntry> *e, std::string *error) {
  In in(data);
  if (in.u16() != 0 || in.u16() != 1) return fail(error, "icon group header wrong");
  uint16_t n = in.u16();
  std::vector<IconDirEntry> out;
  for (uint16_t i = 0; i < n; ++i) {
    IconDirEntry x;
    x.width = in.u8();
    x.height = in.u8();
    in.u8();
    in.u8();
    in.u16();
    x.bit_count = in.u16();
    x.bytes = in.u32();
    x.id = in.u16();
    out.push_back(x);
  }
  // Two entries end at 6 + 28 = 34, so padding to 36 is accepted. The test below also covers a
  // count too large for the data, as the loop itself does not stop on failed reads.
  in.align4();
  if (!in.ok || in.pos < data.size()) return fail(error, "icon group size wrong");
  *e = std::move(out);
  return true;
}

// The leading 1 is the version that DecodeToolbar insists on; the number of ids follows from the
// list.
std::string EncodeToolbar(const Toolbar &t) {
  Out o;
  o.u16(1);
  o.u16(t.width);
  o.u16(t.height);
  o.u16(static_cast<uint16_t>(t.ids.size()));
  for (uint16_t id : t.ids) o.u16(id);
  return o.s;
}

bool DecodeToolbar(std::string_view data, Toolbar *t, std::string *error) {
  In in(data);
  Toolbar out;
  if (in.u16() != 1) return fail(error, "toolbar version wrong");
  out.width = in.u16();
  out.height = in.u16();
  uint16_t n = in.u16();
  for (uint16_t i = 0; i < n; ++i) out.ids.push_back(in.u16());
  in.align4();
  if (!in.ok || in.pos < data.size()) return fail(error, "toolbar size wrong");
  *t = std::move(out);
  return true;
}

namespace {

// One node of the version tree: length, value length, type, key, then value and children.
size_t begin_node(Out &o, uint16_t value_length, uint16_t type, std::string_view key) {
  // The length is not known yet, so zero is written and this position returned; end_node fills it
  // in. Children written in between count towards it, which is how nodes nest.
  size_t at = o.s.size();
  o.u16(0);
  o.u16(value_length);
  o.u16(type);
  o.utf16z(key);
  o.align4();
  return at;
}
// Call this before aligning for the next sibling: the length must not include the padding after
// the node.
void end_node(Out &o, size_t at) { o.patch16(at, static_cast<uint16_t>(o.s.size() - at)); }

// Reads one node's header; `end` gets the node's end.  False when it does not fit in `limit`.
bool read_node(In &in, size_t limit, uint16_t *value_length, uint16_t *type, std::string *key, size_t *end) {
  size_t at = in.pos;
  uint16_t len = in.u16();
  *value_length = in.u16();
  *type = in.u16();
  *key = in.utf16z();
  in.align4();
  // The length covers the node's own header, so it is at least the three words, and the key with
  // its padding must end inside it. This also guarantees that a caller looping over siblings moves
  // forward.
  if (!in.ok || len < 6 || at + len > limit || in.pos > at + len) return false;
  *end = at + len;
  return true;
}

}  // namespace

std::string EncodeVersion(const VersionInfo &v) {
  Out o;
  // The value length is in bytes here: 13 words of 4 bytes make 52, and DecodeVersion checks for
  // that number.
  size_t root = begin_node(o, 52, 0, "VS_VERSION_INFO");
  for (uint32_t w : {0xFEEF04BDu, 0x00010000u, v.file_ms, v.file_ls, v.product_ms, v.product_ls, v.flags_mask, v.flags,
                     v.os, v.type, v.subtype, 0u, 0u})
    o.u32(w);
  o.align4();
  size_t sfi = begin_node(o, 0, 1, "StringFileInfo");
  size_t table = begin_node(o, 0, 1, "040904B0");
  for (const auto &[k, val] : v.strings) {
    o.align4();
    // For text the length is in UTF-16 units with the NUL included, so "1.0" gives 6 / 2 + 1 = 4.
    size_t s = begin_node(o, static_cast<uint16_t>(ToUtf16(val).size() / 2 + 1), 1, k);
    o.utf16z(val);
    end_node(o, s);
  }
  end_node(o, table);
  end_node(o, sfi);
  o.align4();
  size_t vfi = begin_node(o, 0, 1, "VarFileInfo");
  size_t var = begin_node(o, 4, 0, "Translation");
  // DecodeVersion reads these two words back in the same order, code page first; the two places
  // must change together.
  o.u16(v.code_page);
  o.u16(v.language);
  end_node(o, var);
  end_node(o, vfi);
  end_node(o, root);
  return o.s;
}

// Walks the tree by the nodes' stored lengths, each child being held within the end of its parent.
// The two known child nodes may come in either order; an unknown one is an error.
bool DecodeVersion(std::string_view data, VersionInfo *v, std::string *error) {
  In in(data);
  uint16_t vl, type;
  std::string key;
  size_t end;
  if (!read_node(in, data.size(), &vl, &type, &key, &end) || key != "VS_VERSION_INFO" || vl != 52)
    return fail(error, "version root damaged");
  VersionInfo out;
  if (in.u32() != 0xFEEF04BD) return fail(error, "version signature wrong");
  in.u32();
  out.file_ms = in.u32();
  out.file_ls = in.u32();
  out.product_ms = in.u32();
  out.product_ls = in.u32();
  out.flags_mask = in.u32();
  out.flags = in.u32();
  out.os = in.u32();
  out.type = in.u32();
  out.subtype = in.u32();
  in.u32();
  in.u32();
  // Makes sure that only strings found in the data are returned.
  out.strings.clear();
  while (in.ok && in.pos < end) {
    in.align4();
    size_t child_end;
    if (!read_node(in, end, &vl, &type, &key, &child_end)) return fail(error, "version node damaged");
    if (key == "StringFileInfo") {
      size_t table_end;
      // Only the first table is read and its key is not compared; any further table is passed over
      // by the jump to child_end.
      if (!read_node(in, child_end, &vl, &type, &key, &table_end)) return fail(error, "version string table damaged");
      while (in.ok && in.pos < table_end) {
        in.align4();
        size_t s_end;
        std::string name;
        if (!read_node(in, table_end, &vl, &type, &name, &s_end)) return fail(error, "version string damaged");
        std::string val = in.utf16z();
        if (!in.ok || in.pos > s_end) return fail(error, "version string damaged");
        out.strings.emplace_back(name, val);
        // Continues from the stored length rather than from where the text stopped, so extra bytes
        // inside the node are skipped.
        in.pos = s_end;
      }
    } else if (key == "VarFileInfo") {
      size_t var_end;
      if (!read_node(in, child_end, &vl, &type, &key, &var_end) || vl != 4) return fail(error, "version translation damaged");
      out.code_page = in.u16();
      out.language = in.u16();
    } else {
      return fail(error, "version node unknown");
    }
    in.pos = child_end;
  }
  if (!in.ok) return fail(error, "version damaged");
  *v = std::move(out);
  return true;
}

// Decodes into a throwaway object, so an entry is valid exactly when its decoder accepts it. Since
// ReadBlock refuses the whole block on a failure, a new resource type needs a case here before
// blocks holding it can be read.
bool CheckEntry(const Entry &e, std::string *error) {
  switch (e.type) {
    case 2: {
      Image i;
      return DecodeImage(e.data, false, &i, nullptr, error);
    }
    case 3: {
      Image i;
      return DecodeImage(e.data, true, &i, nullptr, error);
    }
    case 4: {
      std::vector<MenuItem> m;
      return DecodeMenu(e.data, &m, error);
    }
    case 5: {
      Dialog d;
      return DecodeDialog(e.data, &d, error);
    }
    case 6: {
      StringBlock s;
      return DecodeStrings(e.data, &s, error);
    }
    case 9: {
      std::vector<Accel> a;
      return DecodeAccels(e.data, &a, error);
    }
    case 14: {
      std::vector<IconDirEntry> g;
      return DecodeIconGroup(e.data, &g, error);
    }
    case 16: {
      VersionInfo v;
      return DecodeVersion(e.data, &v, error);
    }
    case 241: {
      Toolbar t;
      return DecodeToolbar(e.data, &t, error);
    }
    default:
      return fail(error, "resource type unknown");
  }
}

}  // namespace zres
