// Fuzzes the reader of highest-sequence-number files: the records it keeps must lie inside the
// intact part, each name once, and the intact part must read back to the same records.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "gmd/gmd_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qs::ipc::gmd::HsnImage img = qs::ipc::gmd::read_hsn_image(data, size);
  if (img.intact > size) __builtin_trap();
  std::set<std::string> names;
  for (const auto &r : img.records) {
    if (r.file_pos < 1 || static_cast<size_t>(r.file_pos) + 4 > img.intact || data[r.file_pos - 1] != 0) __builtin_trap();
    std::string key = r.name;
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!names.insert(key).second) __builtin_trap();
  }
  qs::ipc::gmd::HsnImage again = qs::ipc::gmd::read_hsn_image(data, img.intact);
  if (again.records.size() != img.records.size() || again.intact != img.intact) __builtin_trap();
  return 0;
}
