// Ready-made option verify functions, the default unique subject and the command gate that the
// option allowed_commands installs.
#include <atomic>
#include <cmath>
#include <cstring>

#include "option_table.h"

namespace {

// The command gate: a case-insensitive table of the allowed command names (own copies), or
// nullptr for no gate.  Readers take no lock; a new gate is published only once it is complete.
std::atomic<T_HASH_TABLE> g_gate{nullptr};

const char *name_of(T_OPTION option) { return option != nullptr && option->name != nullptr ? option->name : ""; }

bool has_wildcard(const char *s) { return std::strchr(s, '*') != nullptr || std::strstr(s, "...") != nullptr; }

// A refusal with its message already printed.
T_BOOL refuse(T_INT4 err) { return qs::fail(err, T_FALSE); }

// The candidate as a string of a string or enumerated option; nullptr when the option holds
// another type.
const char *string_value(T_OPTION option, T_PTR value) {
  if (option == nullptr || (option->type != T_OPT_TYPE_STRING && option->type != T_OPT_TYPE_ENUM)) return nullptr;
  return static_cast<const char *>(value);
}

bool must_start_with_slash(T_OPTION option, const char *s) {
  if (s[0] == '/') return true;
  TutOut("The option <%s> must start with <%s>.\n", name_of(option), "/");
  return false;
}

bool must_not_hold_wildcard(T_OPTION option, const char *s) {
  if (!has_wildcard(s)) return true;
  TutOut("The option <%s> cannot contain the wildcard <%s> or <%s>.\n", name_of(option), "*", "...");
  return false;
}

void gate_destroy(T_HASH_TABLE gate) {
  if (gate != nullptr) TutHashDestroyFreeKey(gate);
}

}  // namespace

// A value that is unknown passes every function below that checks the form of a value: only the
// form of a known value is theirs to judge.

T_BOOL utOptionVerifyDefaultClassAttr(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (value == nullptr) return T_TRUE;
  const char *s = string_value(option, value);
  if (s == nullptr) return refuse(T_ERR_TYPE_INVALID);
  if (TutIdIsValid(s)) return T_TRUE;
  TutOut("Option <%s> must be a valid id name.\n", name_of(option));
  return refuse(T_ERR_VAL_INVALID);
}

T_BOOL utOptionVerifyDefaultSubjectPrefix(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (value == nullptr) {
    // The server, the one program with conn_names, needs a prefix.
    QS_EXPECT(qs::option_find("conn_names") == nullptr, "utOptionLookup(\"conn_names\") == NULL");
    return T_TRUE;
  }
  const char *s = string_value(option, value);
  if (s == nullptr) return refuse(T_ERR_TYPE_INVALID);
  if (!must_start_with_slash(option, s) || !must_not_hold_wildcard(option, s)) return refuse(T_ERR_VAL_INVALID);
  return T_TRUE;
}

T_BOOL utOptionVerifyMonitorScope(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (value == nullptr) return T_TRUE;
  const char *s = string_value(option, value);
  if (s == nullptr) return refuse(T_ERR_TYPE_INVALID);
  if (!must_start_with_slash(option, s)) return refuse(T_ERR_VAL_INVALID);
  if (!has_wildcard(s)) {
    TutOut("The option <%s> must contain the wildcard(s) <%s> and/or <%s>.\n", name_of(option), "*", "...");
    return refuse(T_ERR_VAL_INVALID);
  }
  return T_TRUE;
}

T_BOOL utOptionVerifyUniqueSubject(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (value == nullptr) return T_TRUE;
  const char *s = string_value(option, value);
  if (s == nullptr) return refuse(T_ERR_TYPE_INVALID);
  if (!must_not_hold_wildcard(option, s)) return refuse(T_ERR_VAL_INVALID);
  return T_TRUE;
}

T_BOOL utOptionSetTimeFormat(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (value == nullptr) return T_TRUE;
  const char *s = string_value(option, value);
  if (s == nullptr) return refuse(T_ERR_TYPE_INVALID);
  T_TIME_CVTR converter;
  {
    qs::ErrStateGuard keep;
    converter = TutTimeCvtLookup(s);
  }
  if (converter == nullptr) {
    TutWarning("Time converter <%s> does not exist.\n", s);
    return refuse(T_ERR_VERIFY_FAILED);
  }
  TutTimeCvtSetCurrent(converter);
  return T_TRUE;
}

extern "C" {

T_BOOL TutOptionVerifyNonNeg(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (value == nullptr) return T_TRUE;
  if (option == nullptr || option->type != T_OPT_TYPE_NUMERIC) return refuse(T_ERR_TYPE_INVALID);
  if (*static_cast<T_REAL8 *>(value) >= 0.0) return T_TRUE;
  TutOut("The option <%s> must be nonnegative.\n", name_of(option));
  return refuse(T_ERR_VAL_TOO_SMALL);
}

T_BOOL TutOptionVerifyInt2(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (value == nullptr) return T_TRUE;
  if (option == nullptr || option->type != T_OPT_TYPE_NUMERIC) return refuse(T_ERR_TYPE_INVALID);
  T_REAL8 v = *static_cast<T_REAL8 *>(value);
  // Range first: converting a real outside the range of the integer is undefined.
  if (v >= -32768.0 && v <= 32767.0 && v == std::trunc(v)) return T_TRUE;
  TutOut("The option <%s> must be a valid two-byte integer.\n", name_of(option));
  return refuse(T_ERR_VAL_INVALID);
}

T_BOOL TutOptionVerifyLogFile(T_OPTION option, T_PTR value, T_PTR arg) {
  if (option == nullptr || option->type != T_OPT_TYPE_STRING) return refuse(T_ERR_TYPE_INVALID);
  const char *what = arg != nullptr ? static_cast<const char *>(arg) : "";
  bool previous_closed = false;  // the previous value's file is closed already
  if (value != nullptr) {
    const char *name = static_cast<const char *>(value);
    const char *mode = "w";
    if (name[0] == '@') {
      TutOut("Opening the file for appending.\n");
      ++name;
      mode = "a";
    }
    TutErrNumSet(0);
    // A log is made for this user alone and never written through a link (see
    // open_library_file).
    FILE *opened = qs::open_library_file(name, mode);
    if (opened == nullptr && TutErrNumGet() == 15 && option->value != nullptr) {
      // The file of the previous value in the other form ("@" added or dropped): it is let go
      // first and opened anew, and the previous value no longer holds it.
      const char *old = static_cast<const char *>(option->value);
      if (old[0] == '@') ++old;
      qs::ErrStateGuard keep;
      FILE *previous = TutLookupFile(old);
      if (previous != nullptr && previous == TutLookupFile(name)) {
        TutCloseFile(previous);
        previous_closed = true;
      }
    }
    if (opened == nullptr && previous_closed) opened = qs::open_library_file(name, mode);
    if (opened == nullptr) {
      T_INT4 err = TutErrNumGet();
      TutOut("Could not open file <%s>.\n", name);
      return refuse(err != 0 ? err : T_ERR_VERIFY_FAILED);
    }
    TutOut("Now logging %s messages to <%s>.\n", what, name);
  }
  // The new file is open before the old one is closed, so the same name again keeps it open.
  if (option->value != nullptr && !previous_closed) {
    const char *old = static_cast<const char *>(option->value);
    if (old[0] == '@') ++old;
    qs::ErrStateGuard keep;
    FILE *file = TutLookupFile(old);
    if (file != nullptr) TutCloseFile(file);
  }
  return T_TRUE;
}

T_BOOL TutOptionVerifyCommand(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  if (option == nullptr) return refuse(T_ERR_NULL_PTR);
  if (option->read_only) return refuse(T_ERR_READ_ONLY);
  if (value == nullptr) {
    gate_destroy(g_gate.exchange(nullptr));
    return T_TRUE;
  }
  if (option->type != T_OPT_TYPE_STRING_LIST && option->type != T_OPT_TYPE_ENUM_LIST)
    return refuse(T_ERR_TYPE_INVALID);
  // Built aside and published whole; a refused list leaves the gate as it was.
  T_HASH_TABLE gate = TutHashCreateStri(30);
  for (auto node = static_cast<T_OPTION_LIST_NODE>(value); node != nullptr; node = node->next) {
    const char *command = node->string != nullptr ? node->string : "";
    bool known;
    {
      qs::ErrStateGuard keep;
      known = TutCommandLookup(command) != nullptr;
    }
    if (!known) {
      TutOut("The option <%s> contains command <%s> which is not a valid command.\n", name_of(option), command);
      gate_destroy(gate);
      return refuse(T_ERR_VAL_INVALID);
    }
    if (qs::hash_find(gate, const_cast<char *>(command)) == nullptr) {
      char *copy = TutStrDup(command);
      TutHashInsert(gate, copy, copy);
    }
  }
  gate_destroy(g_gate.exchange(gate));
  TutOptionSetReadOnly(option, T_TRUE);
  return T_TRUE;
}

char *TutOptionGetUniqueSubjectDefault(char *buffer, T_INT4 pid) {
  if (buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  char node[T_STRING_SIZE];
  TutGetNodeName(node);
  if (qs::env_set("QS_FORCE_SHORT_NODE_NAME")) {
    char *dot = std::strchr(node, '.');
    if (dot != nullptr) *dot = '\0';
  }
  std::string text = pid < 0 ? qs::format("_%s_%lx", node, static_cast<unsigned long>(static_cast<uint32_t>(pid)))
                             : qs::format("_%s_%ld", node, static_cast<long>(pid));
  qs::copy_bounded(buffer, T_STRING_SIZE, text.c_str());
  return buffer;
}

T_BOOL TutIsCommandAllowed(const char *name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (TutStrCmpi(name, "setopt") == 0) return T_TRUE;
  T_HASH_TABLE gate = g_gate.load();
  if (gate == nullptr) return T_TRUE;
  return qs::hash_find(gate, const_cast<char *>(name)) != nullptr ? T_TRUE : T_FALSE;
}

}  // extern "C"
