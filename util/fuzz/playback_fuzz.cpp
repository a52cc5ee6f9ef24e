// Fuzzes the playback data-source argument parser.  Whatever the text, a declaration that is
// produced must keep its fixed words and hold no character outside the name whitelist inside its
// value lists; a failure must leave the caller's string untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qsutil.h"

namespace {

int discard_output(const char *, va_list) { return 0; }

bool list_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_./*%-, ", c);
}

// Every "(...)" of the declaration holds only names, commas and blanks.
bool lists_clean(const std::string &decl) {
  size_t at = 0;
  while ((at = decl.find('(', at)) != std::string::npos) {
    size_t end = decl.find(')', at);
    if (end == std::string::npos) return false;
    for (size_t i = at + 1; i < end; ++i) {
      if (!list_char(decl[i])) return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_output);
  TutSetCurrentTime(1000.0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  T_SAFE_STRING ss = TutSafeStringCreate();
  T_REAL8 start = 0, end = 0, inc = 0;
  char pb[32];
  int result = TutPlaybackDsArgParse(text.c_str(), &ss, &inc, "cur", pb, sizeof pb, &start, &end);
  std::string decl = ss.str;
  TutSafeStringDestroy(&ss);
  if (result == 0) {
    if (!decl.empty()) std::abort();
    return 0;
  }
  if (result != 1 && result != 2) std::abort();
  if (decl.rfind("DECLARE cur CURSOR FOR SELECT FROM ", 0) != 0 || !lists_clean(decl)) std::abort();
  if (std::strlen(pb) >= sizeof pb) std::abort();
  return 0;
}
