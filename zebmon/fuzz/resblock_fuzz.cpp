// Reads arbitrary bytes as a program file with a resource block at its end: the reader must
// refuse damage without reading outside the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "resblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  zres::Block b;
  size_t start = 0;
  std::string error;
  zres::ReadBlock(in, &b, &start, &error);
  // Each format's reader on the raw bytes as well.
  zres::Entry e;
  e.data = std::string(in);
  for (uint16_t t : {2, 3, 4, 5, 6, 9, 14, 16, 241}) {
    e.type = t;
    zres::CheckEntry(e, &error);
  }
  zres::ElfEnd(in);
  return 0;
}
