// Character-set table files: reading a format's table on first use and the sorted element
// arrays its drivers search.
//
// Layout of a table file: the format's name and a newline; the element count as a 4-byte
// big-endian integer; one byte that is skipped; then count entries of two 4-byte big-endian
// integers, the code in the format and its Unicode value, of which the low 16 bits are used.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charfmt_internal.h"

namespace qs::charfmt {

CharSetGroup JISCharInfo{};
CharSetGroup GBCharInfo{};
CharSetGroup KSCCharInfo{};

namespace {

constexpr size_t kLineMax = 128;  // the name line is read as at most 127 bytes
constexpr size_t kEntrySize = 8;
constexpr T_INT4 kSlots = 256;
// The element block of a table is one checked allocation, whose size is a T_INT4.
constexpr size_t kMaxEntries = INT32_MAX / sizeof(T_CHAR_EL_STRUCT);

// Per record: its table is in place.  Set (release) after the record's fields are written, so
// a driver that sees it (acquire) sees the whole table.
std::atomic<bool> g_loaded[kNumCharFormats];

struct GroupMember {
  T_CHAR_FORMAT number;
  Group group;
  T_CHAR_FORMAT_INFO CharSetGroup::*slot;
};
constexpr GroupMember kGroupMembers[] = {
    {25015, Group::kJis, &CharSetGroup::single_byte}, {25016, Group::kJis, &CharSetGroup::double_byte},
    {25017, Group::kJis, &CharSetGroup::double_byte2}, {25018, Group::kGb, &CharSetGroup::single_byte},
    {25019, Group::kGb, &CharSetGroup::double_byte},  {25021, Group::kKsc, &CharSetGroup::single_byte},
    {25020, Group::kKsc, &CharSetGroup::double_byte},
};

CharSetGroup &group_record(Group group) {
  switch (group) {
    case Group::kJis: return JISCharInfo;
    case Group::kGb: return GBCharInfo;
    case Group::kKsc: break;
  }
  return KSCCharInfo;
}

const GroupMember *membership(T_CHAR_FORMAT number) {
  for (const auto &m : kGroupMembers)
    if (m.number == number) return &m;
  return nullptr;
}

std::atomic<bool> &loaded_flag(T_CHAR_FORMAT_INFO info) {
  auto index = static_cast<size_t>(info - utCharFormatInfo);
  QS_ASSERT(index < kNumCharFormats, "info is a built-in record");
  return g_loaded[index];
}

uint32_t get_be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

template <typename Compare>
void heap_sort(T_CHAR_EL *elements, T_INT4 count, Compare compare) {
  auto less = [compare](T_CHAR_EL a, T_CHAR_EL b) { return compare(a, b) < 0; };
  std::make_heap(elements, elements + count, less);
  std::sort_heap(elements, elements + count, less);
}

template <typename T>
T *alloc_array(size_t n, const char *desc) {
  return static_cast<T *>(T_MALLOC(n * sizeof(T), desc));
}

// The 8-bit loader: both arrays have one slot per byte; empty slots share one element that
// gives the substitution character and U+FFFD.
T_INT4 install_8bit(T_CHAR_FORMAT_INFO info, const std::vector<std::pair<uint16_t, uint16_t>> &entries) {
  auto *els = alloc_array<T_CHAR_EL_STRUCT>(kSlots + 1, "CharEl");
  auto *by_src = alloc_array<T_CHAR_EL>(kSlots, "CharElBySrc");
  auto *by_uni = alloc_array<T_CHAR_EL>(kSlots, "CharElByUni");
  T_CHAR_EL shared = &els[kSlots];
  *shared = {static_cast<T_INT2>(info->max_width), info->sub_char, kReplacement};
  std::fill(by_src, by_src + kSlots, shared);
  std::fill(by_uni, by_uni + kSlots, shared);
  T_INT4 skipped = 0;
  for (const auto &[cp, uni] : entries) {
    if (cp >= kSlots) {
      ++skipped;
      continue;
    }
    els[cp] = {static_cast<T_INT2>(info->max_width), cp, uni};
    by_src[cp] = by_uni[cp] = &els[cp];
  }
  heap_sort(by_uni, kSlots, TutCompareUni);
  info->src_elements = by_src;
  info->uni_elements = by_uni;
  info->num_elements = kSlots;
  return skipped;
}

// The multi-byte loader: one array sorted by code, one by Unicode.
void install_multibyte(T_CHAR_FORMAT_INFO info, const std::vector<std::pair<uint16_t, uint16_t>> &entries) {
  auto count = static_cast<T_INT4>(entries.size());
  auto *els = alloc_array<T_CHAR_EL_STRUCT>(entries.size(), "CharEl");
  auto *by_src = alloc_array<T_CHAR_EL>(entries.size(), "CharElBySrc");
  auto *by_uni = alloc_array<T_CHAR_EL>(entries.size(), "CharElByUni");
  for (T_INT4 i = 0; i < count; ++i) {
    els[i] = {static_cast<T_INT2>(info->max_width), entries[i].first, entries[i].second};
    by_src[i] = by_uni[i] = &els[i];
  }
  heap_sort(by_src, count, TutCompareSrcCp);
  heap_sort(by_uni, count, TutCompareUni);
  info->src_elements = by_src;
  info->uni_elements = by_uni;
  info->num_elements = count;
}

bool is_8bit(T_CHAR_FORMAT_INFO info) { return info->kind == 1 && info->max_width == 1; }

// utLoadCharSetTable: reads the table of one format.  A missing or malformed file, a name line
// that is not the format's name, and a count of 0 leave the format unloaded.
bool load_table(T_CHAR_FORMAT_INFO info) {
  const char *home = std::getenv("QSHOME");
  const char *arch = std::getenv("QSARCH");
  if (info->file_name == nullptr || home == nullptr || arch == nullptr) return false;
  std::string path = qs::format("%s//%s//%s//%s", home, "lib", arch, info->file_name);
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;

  char line[kLineMax];
  if (std::fgets(line, sizeof line, file.get()) == nullptr) return false;
  size_t len = std::strlen(line);
  if (len == 0 || line[len - 1] != '\n') return false;
  line[len - 1] = '\0';
  if (std::strcmp(line, info->name) != 0) return false;

  unsigned char head[5];
  if (std::fread(head, 1, sizeof head, file.get()) != sizeof head) return false;
  auto count = static_cast<T_INT4>(get_be32(head));
  if (count <= 0 || static_cast<size_t>(count) > kMaxEntries) return false;
  // The entries must be in the file before any memory is taken for them.
  struct stat st {};
  long pos = std::ftell(file.get());
  if (fstat(fileno(file.get()), &st) != 0 || pos < 0 || st.st_size < pos) return false;
  if (static_cast<uint64_t>(count) > static_cast<uint64_t>(st.st_size - pos) / kEntrySize) return false;

  std::vector<unsigned char> raw(static_cast<size_t>(count) * kEntrySize);
  if (std::fread(raw.data(), 1, raw.size(), file.get()) != raw.size()) return false;
  std::vector<std::pair<uint16_t, uint16_t>> entries(static_cast<size_t>(count));
  for (size_t i = 0; i < entries.size(); ++i) {
    const unsigned char *e = raw.data() + i * kEntrySize;
    entries[i] = {static_cast<uint16_t>(get_be32(e)), static_cast<uint16_t>(get_be32(e + 4))};
  }
  if (is_8bit(info)) {
    T_INT4 skipped = install_8bit(info, entries);
    if (skipped > 0) {
      TutWarning("character set table %s: skipped entries with a code above 255: %ld\n", path.c_str(),
                 static_cast<long>(skipped));
    }
  } else {
    install_multibyte(info, entries);
  }
  return true;
}

// Loads one record's table once.  The process mutex makes a second thread wait for the first
// one's load instead of reading the file again.
bool ensure_one(T_CHAR_FORMAT_INFO info) {
  std::atomic<bool> &flag = loaded_flag(info);
  if (flag.load(std::memory_order_acquire)) return true;
  qs::ProcessLock lock;
  if (flag.load(std::memory_order_relaxed)) return true;
  if (info->num_elements == 0 && !load_table(info)) return false;
  if (const GroupMember *m = membership(info->number)) group_record(m->group).*(m->slot) = info;
  flag.store(true, std::memory_order_release);
  return true;
}

}  // namespace

const CharSetGroup *loaded_group(Group group) {
  for (const auto &m : kGroupMembers) {
    if (m.group != group) continue;
    T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(m.number);
    if (info == nullptr || !loaded_flag(info).load(std::memory_order_acquire)) return nullptr;
  }
  return &group_record(group);
}

bool ensure_loaded(T_CHAR_FORMAT_INFO info) {
  try {
    if (!ensure_one(info)) return false;
    const GroupMember *member = membership(info->number);
    if (member == nullptr) return true;
    for (const auto &m : kGroupMembers) {
      if (m.group != member->group || m.number == info->number) continue;
      T_CHAR_FORMAT_INFO partner = TutCharFormatInfoLookup(m.number);
      if (partner == nullptr || !ensure_one(partner)) return false;
    }
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

}  // namespace qs::charfmt
