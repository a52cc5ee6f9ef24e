// Reading built-in options by name for the modules that are configured through them (files,
// sockets, frame pacing).  A program may destroy a built-in option; the reader then uses the
// table's default.
#include <array>
#include <cstdint>
#include <string>

#include "internal.h"

namespace qs {

namespace {

// The option, or nullptr (without touching the caller's error number) when none is registered.
// Modules read their options on every message: each thread remembers its recent lookups, by the
// caller's name pointer and text, for as long as no option is created or destroyed.
T_OPTION lookup(const char *name) {
  if (name == nullptr) {
    ErrStateGuard keep;
    return TutOptionLookup(name);
  }
  struct Remembered {
    const char *key = nullptr;
    std::string name;
    uint64_t generation = 0;
    T_OPTION option = nullptr;
  };
  static thread_local std::array<Remembered, 16> remembered;
  Remembered &r = remembered[(reinterpret_cast<uintptr_t>(name) >> 3) % remembered.size()];
  const uint64_t generation = option_generation();
  if (r.key == name && r.generation == generation && r.name == name) return r.option;
  T_OPTION option = nullptr;
  {
    ErrStateGuard keep;
    option = TutOptionLookup(name);
  }
  r.key = name;
  r.name = name;
  r.generation = generation;
  r.option = option;
  return option;
}

}  // namespace

OptionRead option_num(const char *name, T_REAL8 dflt, T_REAL8 *value) {
  T_OPTION option = lookup(name);
  if (option == nullptr) {
    *value = dflt;
    return OptionRead::kValue;
  }
  if (TutOptionGetNum(option, value)) return OptionRead::kValue;
  return TutErrNumGet() == 12 ? OptionRead::kUnknown : OptionRead::kError;
}

OptionRead option_str(const char *name, const char *dflt, std::string *value) {
  T_OPTION option = lookup(name);
  if (option == nullptr) {
    *value = dflt;
    return OptionRead::kValue;
  }
  const char *text = nullptr;
  if (TutOptionGetStr(option, &text)) {
    *value = text != nullptr ? text : "";
    return OptionRead::kValue;
  }
  return TutErrNumGet() == 12 ? OptionRead::kUnknown : OptionRead::kError;
}

OptionRead option_bool(const char *name, bool dflt, bool *value) {
  T_OPTION option = lookup(name);
  if (option == nullptr) {
    *value = dflt;
    return OptionRead::kValue;
  }
  T_BOOL on = T_FALSE;
  if (TutOptionGetBool(option, &on)) {
    *value = on == T_TRUE;
    return OptionRead::kValue;
  }
  return TutErrNumGet() == 12 ? OptionRead::kUnknown : OptionRead::kError;
}

}  // namespace qs
