// Fuzzes the command interpreter through TutCommandParseStr and its control and typed forms: the
// first byte chooses the form, the rest is the command string.  Commands that run programs, write
// files, change the working directory, signal, sleep or end the process are disabled here, and the
// state a string can leave behind (aliases, the command gate, the control list) is reset after
// each input so that every input starts from the same process state.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "qsutil.h"

namespace {

int discard_output(const char *, va_list) { return 0; }

std::string g_listing;
int collect_output(const char *format, va_list args) {
  char buf[4096];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  g_listing += buf;
  return n;
}

void disabled(T_LEXER) {}

void reset_state() {
  g_listing.clear();
  TutSetOutputFunc(collect_output);
  TutCommandParseStr("alias");
  TutSetOutputFunc(discard_output);
  std::istringstream lines(g_listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find('\t'));
    if (name == "exit" || name == "ls" || name == "pwd" || name.empty()) continue;
    TutCommandParseStr(("unalias " + name).c_str());
  }
  T_OPTION gate = TutOptionLookup("allowed_commands");
  TutOptionSetReadOnly(gate, T_FALSE);
  TutOptionSetUnknown(gate);
  TutCommandParseStr("alias exit quit force; alias ls sh ls; alias pwd sh pwd");
  TutCommandParseStr("setopt enable_control_msgs echo, quit; setopt command_feedback interactive; "
                     "setopt real_number_format \"%g\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_output);
  const char *const off[] = {"sh", "edit", "cd", "source", "quit", "_abort", "_alarm", "_debug_on",
                             "_debug_set", "_putenv", "_set_fd_limit", "_sigint", "_sleep"};
  for (const char *name : off) TutCommandSetParseFunc(TutCommandLookup(name), disabled);
  // The message-log options open files for writing.
  const char *const logs[] = {"log_in_data", "log_in_internal", "log_in_status",
                              "log_out_data", "log_out_internal", "log_out_status"};
  for (const char *name : logs) TutOptionDestroy(TutOptionLookup(name));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  T_BOOL control = (mode & 1) != 0 ? T_TRUE : T_FALSE;
  if ((mode & 2) != 0)
    TutCommandParseTypedStrInternal(text.c_str(), control);
  else
    TutCommandParseStrInternal(text.c_str(), control);
  reset_state();
  return 0;
}
