// The built-in option table: the options every process has, as data that the registry turns
// into options, in table order, the first time anything uses it.
#pragma once

#include <span>

#include "internal.h"

namespace qs {

enum class OptionDefault {
  kNone,  // the value starts unknown
  kBool,  // default_num is 0 or 1
  kNum,   // default_num
  kStr,   // default_text through the string setter
  kEnum,  // default_text through the enumerated setter
  kText,  // default_text parsed in the option's value syntax, as a setopt line would give it
};

struct OptionRow {
  const char *name;
  T_OPT_TYPE type;
  bool required;
  const char *const *legal_values;  // NULL-terminated, added in this order; nullptr for none
  T_OPTION_VERIFY_FUNC verify;
  const char *verify_arg;
  OptionDefault default_kind;
  T_REAL8 default_num;
  const char *default_text;
  // Runs last, for what a row cannot say as data: change callbacks, defaults computed at start-up,
  // environment overrides.
  void (*after)(T_OPTION option);
};

std::span<const OptionRow> builtin_option_rows();

}  // namespace qs

// Verify functions of built-in options that programs do not install themselves.
T_BOOL utOptionVerifyDefaultClassAttr(T_OPTION option, T_PTR value, T_PTR arg);
T_BOOL utOptionVerifyDefaultSubjectPrefix(T_OPTION option, T_PTR value, T_PTR arg);
T_BOOL utOptionVerifyMonitorScope(T_OPTION option, T_PTR value, T_PTR arg);
T_BOOL utOptionVerifyUniqueSubject(T_OPTION option, T_PTR value, T_PTR arg);
// Makes the named time converter current before accepting its name.
T_BOOL utOptionSetTimeFormat(T_OPTION option, T_PTR value, T_PTR arg);
