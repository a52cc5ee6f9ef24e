// Fuzzes subject matching: the input holds two names (split at its first newline).  The matcher
// must agree with the rule evaluated over every pair of suffixes, and a name without "*" or "..."
// taken as plain text must match a pattern exactly when the matcher says so.
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"
#include "qsipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The rule over all pairs costs the product of the numbers of components: short names only.
  if (size > 512) return 0;
  std::string input(reinterpret_cast<const char *>(data), size);
  input = input.substr(0, input.find('\0'));
  const size_t cut = input.find('\n');
  const std::string a = input.substr(0, cut), b = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  T_BOOL match = T_FALSE;
  if (!TipcSubjectMatch(a.c_str(), b.c_str(), &match)) __builtin_trap();
  if ((match == T_TRUE) != qs::ipc::subject_match_by_pairs(a.c_str(), b.c_str())) __builtin_trap();
  const bool plain = b.find('*') == std::string::npos && b.find("...") == std::string::npos;
  if (plain && qs::ipc::subject_match_name(a.c_str(), b.c_str()) != (match == T_TRUE)) __builtin_trap();
  return 0;
}
