// Fuzzes the conversion of text between character formats: the first two bytes choose the
// source and destination formats, the rest is the text ("ISO10646" text is read as 16-bit
// units).  The table files come from the system's iconv, written once under a temporary QSHOME.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "../tests/support/chartables.h"

namespace {

const T_CHAR_FORMAT kFormats[] = {437,   37,    500,   1,     850,   25000, 25001, 25014,
                                  25015, 25016, 25017, 25018, 25019, 25020, 25021, 857};

char g_dir[] = "/tmp/charfmt_fuzz.XXXXXX";

void remove_tables() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (mkdtemp(g_dir) == nullptr) std::abort();
  std::atexit(remove_tables);
  const char *dir = g_dir;
  qstest::CharTableHome home(dir);
  home.install({437, 37, 500, 25001, 25014, 25015, 25016, 25017, 25018, 25019, 25020, 25021});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t n = sizeof kFormats / sizeof kFormats[0];
  T_CHAR_FORMAT from = kFormats[data[0] % n];
  T_CHAR_FORMAT to = kFormats[data[1] % n];
  data += 2;
  size -= 2;
  // The text with its terminator, in a buffer of exactly that size.
  std::vector<uint8_t> text;
  if (from == 25000) {
    text.assign(data, data + (size & ~size_t{1}));
    text.push_back(0);
    text.push_back(0);
  } else {
    text.assign(data, data + size);
    text.push_back(0);
  }
  const char *str = reinterpret_cast<const char *>(text.data());
  T_STR out = nullptr;
  if (TutConvertStr(str, from, &out, to)) {
    T_INT4 len = TutStrLenByte(out, to);
    T_STR back = nullptr;
    if (len >= 0 && TutConvertStr(out, to, &back, from)) T_FREE(back, "OutBuf");
    T_FREE(out, "OutBuf");
  } else if (out != nullptr) {
    std::abort();  // a failed conversion leaves no result
  }
  return 0;
}
