// Fuzzes the parsing of names that the server lists and the wildcard comparison: the input up
// to its first NUL is a name given to TovExtractMask and the record builder; the two halves
// of the input are also a pattern and a text for ovDoesItMatchPattern.
#include <cstdint>
#include <cstring>
#include <string>

#include "qsovm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::string name = input.substr(0, input.find('\0'));
  T_STR app = nullptr, host = nullptr, domain = nullptr, res = nullptr;
  if (TovExtractMask(name.c_str(), &app, &host, &domain, &res)) {
    if (std::strlen(app) > T_OVM_NAME_LEN || std::strlen(host) > T_OVM_NAME_LEN ||
        std::strlen(domain) > T_OVM_NAME_LEN || std::strlen(res) > T_OVM_NAME_LEN)
      __builtin_trap();
  }
  T_OVM_MASK *record = ovBuildResolveMaskDG(name.c_str());
  if (record != nullptr) {
    if (std::strlen(record->name) > T_OVM_NAME_LEN) __builtin_trap();
    T_FREE(record, "mask");
  }
  std::string pattern = name.substr(0, name.size() / 2), text = name.substr(name.size() / 2);
  ovDoesItMatchPattern(pattern.c_str(), text.c_str());
  return 0;
}
