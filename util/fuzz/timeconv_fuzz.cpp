// Fuzzes the readers of outside text in the time and file modules: the text-to-number time
// converters (full, hms, numeric, on the lexer) and path splitting and base names.  The first
// byte chooses what is driven; the rest is the text.
#include <cstdint>
#include <string>

#include "qsutil.h"

namespace {

int discard_output(const char *, va_list) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_output);
  TutSetCurrentTime(1700000000.0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  static const char *const kConverters[] = {"full", "hms", "numeric"};
  T_TIME_CVTR cvtr = TutTimeCvtLookup(kConverters[mode % 3]);
  T_REAL8 value = 0.0;
  if (TutTimeCvtStrToNum(cvtr, text.c_str(), &value)) {
    char *back = nullptr;
    TutTimeCvtNumToStr(cvtr, value, &back);
  }
  if ((mode & 4) != 0) {
    char *dir = nullptr, *base = nullptr, *ext = nullptr;
    if (TutFileExplodeName(text.c_str(), &dir, &base, &ext)) {
      T_FREE(dir, "fuzz");
      T_FREE(base, "fuzz");
      T_FREE(ext, "fuzz");
    }
    char *hashed = nullptr;
    if (TutBuildBaseName("/nonexistent-fuzz-dir", text.c_str(), &hashed, T_FALSE)) T_FREE(hashed, "fuzz");
  }
  return 0;
}
