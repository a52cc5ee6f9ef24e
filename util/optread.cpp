// Reading built-in options by name for the modules that are configured through them (files,
// sockets, frame pacing).  A program may destroy a built-in option; the reader then uses the
// table's default.
#include "internal.h"

namespace qs {

namespace {

// The option, or nullptr (without touching the caller's error number) when none is registered.
T_OPTION lookup(const char *name) {
  ErrStateGuard keep;
  return TutOptionLookup(name);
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

}  // namespace qs
