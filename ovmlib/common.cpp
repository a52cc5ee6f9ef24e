// Shared pieces of the kit's modules: option access by text, subjects made absolute, sender
// checks and message types created on first use.
#include <cstring>

#include "ovm_internal.h"

namespace qs::ovm {

Opt option_text(const char *name, std::string *value) {
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) return Opt::kMissing;
  T_OPT_TYPE type = -1;
  if (!TutOptionGetType(option, &type)) return Opt::kError;
  T_BOOL known = T_FALSE;
  if (TutOptionGetKnown(option, &known) && !known) return Opt::kUnknown;
  const char *text = nullptr;
  bool ok = false;
  if (type == T_OPT_TYPE_ENUM) {
    ok = TutOptionGetEnum(option, &text);
  } else if (type == T_OPT_TYPE_STRING) {
    ok = TutOptionGetStr(option, &text);
  }
  if (!ok) return Opt::kError;
  if (text == nullptr) return Opt::kUnknown;
  *value = text;
  return Opt::kValue;
}

bool option_set_text(const char *name, const char *value) {
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) return false;
  T_OPT_TYPE type = -1;
  if (!TutOptionGetType(option, &type)) return false;
  if (type == T_OPT_TYPE_ENUM) return TutOptionSetEnum(option, value) != T_FALSE;
  if (type == T_OPT_TYPE_STRING) return TutOptionSetStr(option, value) != T_FALSE;
  return false;
}

std::string absolute_subject(const char *name) {
  if (name == nullptr) return "";
  T_SAFE_STRING s = TutSafeStringCreate();
  std::string out;
  {
    qs::ErrStateGuard keep;
    T_STR full = TipcSubjectAddDefaultPrefix(name, &s);
    out = full != nullptr ? full : name;
  }
  TutSafeStringDestroy(&s);
  return out;
}

bool sender_is(T_IPC_MSG msg, const char *subject) {
  if (msg == nullptr || subject == nullptr || *subject == '\0') return false;
  T_STR sender = nullptr;
  qs::ErrStateGuard keep;
  if (!TipcMsgGetSender(msg, &sender) || sender == nullptr || *sender == '\0') return false;
  const std::string want = absolute_subject(subject);
  return qs::ipc::subject_match_name(want.c_str(), sender);
}

T_IPC_MT mt_ensure(T_INT4 number, const char *name, const char *grammar) {
  {
    qs::ErrStateGuard keep;
    if (T_IPC_MT mt = TipcMtLookupByNum(number); mt != nullptr) return mt;
  }
  return TipcMtCreate(name, number, grammar);
}

std::string cut(const char *text, size_t max) {
  std::string s = text != nullptr ? text : "";
  if (s.size() > max) s.resize(max);
  return s;
}

std::string expand_name(const char *text) {
  T_STR expanded = ovParseTokenString(text);
  return cut(expanded != nullptr ? expanded : "", T_OVM_NAME_MAX);
}

}  // namespace qs::ovm
