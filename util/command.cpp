// The command interpreter: the command and alias registry, command strings with the checks of
// control messages and the command gate, command files and the standard command files, the
// interactive loop with its history, yes-or-no questions, feedback, help files and the quit
// callbacks.
//
// A lexer error inside a command leaves through longjmp back to the string's run (see
// command_internal.h for what that asks of the frames in between).
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "command_internal.h"

namespace {

// Command files nested deeper than this (files that source one another without end) are
// refused instead of exhausting the stack.
constexpr int kMaxFileDepth = 64;

// The tables, under the process mutex.
T_HASH_TABLE g_commands = nullptr;
T_HASH_TABLE g_aliases = nullptr;

// 0 interactive, 1 never, 2 always.
std::atomic<int> g_feedback_level{0};

// The record of one command string being run: the target of the error function's jump and
// the command whose arguments are being read.
struct ErrorRecord {
  jmp_buf jump;
  T_COMMAND current;
  bool control;
  const char *string;
  ErrorRecord *outer;
};

// The innermost command string being run on this thread.
thread_local ErrorRecord *t_record = nullptr;
thread_local int t_file_depth = 0;
// The one command control messages may run on this thread, or nullptr (see ControlCommandLimit).
thread_local const char *t_control_only = nullptr;
// Why the limit refuses a command that enable_control_msgs names, or nullptr.
thread_local const char *t_control_reason = nullptr;

bool interactive() {
  T_TSD tsd = TutGetTsdValue();
  return tsd != nullptr && tsd->interactive != T_FALSE;
}

// Runs the string with the thread's interactive flag set as given, then puts the flag back.
void run_with_flag(const char *string, bool control, bool typed) {
  if (string == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  T_TSD tsd = TutGetTsdValue();
  T_BOOL saved = tsd != nullptr ? tsd->interactive : T_FALSE;
  if (tsd != nullptr) tsd->interactive = typed ? T_TRUE : T_FALSE;
  qs::command_run(string, control);
  if (tsd != nullptr) tsd->interactive = saved;
}

// The elements of enable_control_msgs, or nullptr when it has no value.
T_OPTION_LIST_NODE control_list() {
  T_OPTION option = qs::option_find("enable_control_msgs");
  if (option == nullptr || option->value == nullptr) return nullptr;
  if (option->type != T_OPT_TYPE_ENUM_LIST && option->type != T_OPT_TYPE_STRING_LIST) return nullptr;
  return static_cast<T_OPTION_LIST_NODE>(option->value);
}

bool list_names(T_OPTION_LIST_NODE list, const char *name, bool all_counts) {
  for (T_OPTION_LIST_NODE n = list; n != nullptr; n = n->next) {
    if (n->string == nullptr) continue;
    if (TutStrCmpi(n->string, name) == 0) return true;
    if (all_counts && TutStrCmpi(n->string, "_all") == 0) return true;
  }
  return false;
}

// Commands that a control message may run only when enable_control_msgs names them (the
// element _all is not enough): _debug_set opens a file of the sender's choosing for writing.
bool needs_own_name(const char *name) { return TutStrCmpi(name, "_debug_set") == 0; }

// The check of a command that came from a control message; `whole` is the command string.
bool control_allows(const char *name, const char *whole) {
  T_OPTION_LIST_NODE list = control_list();
  if (list == nullptr) {
    TutOut("Enable_Control_Msgs is UNKNOWN: disallow command <%s>.\n", whole);
    return false;
  }
  if (list_names(list, name, !needs_own_name(name))) {
    if (t_control_only == nullptr || TutStrCmpi(name, t_control_only) == 0) return true;
    if (t_control_reason != nullptr) {
      TutOut("%s: disallow command <%s>.\n", t_control_reason, whole);
      return false;
    }
  }
  TutOut("Enable_Control_Msgs no match: disallow command <%s>.\n", whole);
  return false;
}

void command_error_func(T_LEXER lx, const char *format, va_list args, T_PTR arg) {
  auto *rec = static_cast<ErrorRecord *>(arg);
  TutVOut(format, args);
  TutOut("\n");
  if (rec->current == nullptr) {
    TutOut("bad command <%s> (type \"help\" for help)\n", lx->token_buffer);
  } else {
    const char *name = rec->current->name;
    if (lx->token == T_TOK_EOF)
      TutOut("%s: not enough arguments\n", name);
    else
      TutOut("%s: syntax error at or near \"%s\"\n", name, lx->token_buffer);
    TutOut("\nCommand Usage:\n");
    qs::help_print("commands", name, T_HELP_DETAILED);
  }
  TutLexDestroy(lx);
  std::longjmp(rec->jump, 42);
}

// An alias expansion: the alias value, then the rest of the string as it was written, from the
// character after the alias name on (quotes and all, so quoted text stays quoted).  False when
// the name is no alias.
bool expand_alias(const char *name, const char *rest, bool control) {
  std::string text;
  {
    qs::ProcessLock lock;
    auto *alias = static_cast<qs::AliasRecord *>(qs::hash_find(g_aliases, const_cast<char *>(name)));
    if (alias == nullptr) return false;
    if (alias->in_use) {
      TutOut("Alias loop on command <%s>.\n", name);
      alias->in_use = T_FALSE;
      return true;
    }
    text = alias->value;
    text += ' ';
    if (rest != nullptr) text += rest;
    alias->in_use = T_TRUE;
  }
  qs::command_run(text.c_str(), control);
  qs::ProcessLock lock;
  // Looked up again: the expansion may have removed or replaced the alias.
  auto *alias = static_cast<qs::AliasRecord *>(qs::hash_find(g_aliases, const_cast<char *>(name)));
  if (alias != nullptr) alias->in_use = T_FALSE;
  return true;
}

// The commands of one string, until its end or until one ends it early.
void run_commands(T_LEXER lx, ErrorRecord *rec) {
  for (;;) {
    if (lx->token == T_TOK_EOF) return;
    if (lx->token == T_TOK_SEMICOLON) {
      TutLexAccept(lx, T_TOK_SEMICOLON);
      continue;
    }
    // A bad name is reported as a bad command, not against the command before it.
    rec->current = nullptr;
    // While the name is the current token, the input stands on the character after it.
    T_INT4 after_name = -1;
    if (lx->token >= T_TOK_IDENTIFIER && lx->input_string != nullptr) after_name = TutLexGetCurrentPositionInFile(lx);
    TutLexAcceptId(lx);
    char name[T_LEX_MAX_ID_LEN + 1];
    qs::copy_bounded(name, sizeof name, lx->id);
    if (expand_alias(name, after_name >= 0 ? lx->input_string + after_name : nullptr, rec->control)) return;
    T_COMMAND command = TutCommandLookup(name);
    if (command == nullptr) {
      TutOut("bad command <%s> (type \"help\" for help)\n", name);
      return;
    }
    if (rec->control && !control_allows(command->name, rec->string)) return;
    rec->current = command;
    if (TutIsCommandAllowed(command->name))
      command->parse_func(lx);
    else
      TutOut("Command <%s> has been disable.\n", command->name);
    if (!qs::at_command_end(lx)) return;
  }
}

// Creates the tables with the built-in commands and aliases, once.
void ensure_init() {
  qs::ProcessLock lock;
  if (g_commands != nullptr) return;
  g_commands = TutHashCreateStr(32);
  g_aliases = TutHashCreateStr(32);
  qs::register_builtin_commands();
  static const char *const kAliases[] = {"alias exit quit force", "alias ls sh ls", "alias pwd sh pwd"};
  for (const char *line : kAliases) run_with_flag(line, false, false);
}

// Reads one line of any length without its line feed; false at the end of the input when
// nothing was read.
bool read_line(FILE *file, std::string *line) {
  line->clear();
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, file);
  if (n < 0) {
    std::free(buf);
    return false;
  }
  line->assign(buf, static_cast<size_t>(n));
  std::free(buf);
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return true;
}

// Why a line that was read is not run, or nullptr when it may run.
const char *line_refusal(const std::string &line) {
  if (line.size() > qs::kMaxCommandLine) return "is longer than 4095 characters";
  if (line.find('\0') != std::string::npos) return "holds a NUL byte";
  return nullptr;
}

// ---- yes or no --------------------------------------------------------------------------------

// 1 yes, 0 no, -1 neither; a lexical error is reported as a bad command and answers no.
int read_answer(const char *line) {
  ErrorRecord rec{};
  rec.string = line;
  if (setjmp(rec.jump) != 0) return 0;
  T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, line, T_LEX_ATT_ERROR_FUNC, command_error_func, T_LEX_ATT_ERROR_ARG,
                            &rec, 0);
  int answer = -1;
  if (lx->token >= T_TOK_IDENTIFIER) {
    TutLexAcceptId(lx);
    if (std::strcmp(lx->id, "yes") == 0 || std::strcmp(lx->id, "y") == 0) answer = 1;
    if (std::strcmp(lx->id, "no") == 0 || std::strcmp(lx->id, "n") == 0) answer = 0;
  }
  TutLexDestroy(lx);
  return answer;
}

// ---- help files ---------------------------------------------------------------------------

struct HelpRecord {
  jmp_buf jump;
  const char *path;
};

void help_error_func(T_LEXER lx, const char *format, va_list args, T_PTR arg) {
  auto *rec = static_cast<HelpRecord *>(arg);
  TutVOut(format, args);
  TutOut("\nFile: %s, Line: %ld\n", rec->path, static_cast<long>(lx->line));
  TutLexDestroy(lx);
  std::longjmp(rec->jump, 42);
}

// Entries: an identifier, then one or more string constants.  Prints the item's text and
// returns true at its entry.
bool help_entries(T_LEXER lx, const char *item, T_INT4 kind) {
  while (lx->token != T_TOK_EOF) {
    TutLexAcceptId(lx);
    bool match = std::strcmp(lx->id, item) == 0;
    TutLexAccept(lx, T_TOK_STRING);
    if (match && kind == T_HELP_SYNOPSIS) TutOut("%s\n", lx->str.str);
    while (lx->token == T_TOK_STRING) {
      TutLexAccept(lx, T_TOK_STRING);
      if (match && kind == T_HELP_DETAILED) TutOut("%s\n", lx->str.str);
    }
    if (match) return true;
  }
  return false;
}

bool help_scan(FILE *file, const char *path, const char *item, T_INT4 kind) {
  HelpRecord rec{};
  rec.path = path;
  if (setjmp(rec.jump) != 0) {
    TutOut("Help aborted.\n");
    return false;
  }
  T_LEXER lx = TutLexCreate(T_LEX_ATT_FILE, file, T_LEX_ATT_ERROR_FUNC, help_error_func, T_LEX_ATT_ERROR_ARG, &rec, 0);
  bool found = help_entries(lx, item, kind);
  TutLexDestroy(lx);
  return found;
}

bool help_from_file(const std::string &path, const char *item, T_INT4 kind) {
  if (!TutFileExists(path.c_str())) return false;
  FILE *file = TutOpenFile(path.c_str(), "r");
  if (file == nullptr) return false;
  bool found = help_scan(file, path.c_str(), item, kind);
  TutCloseFile(file);
  return found;
}

// ---- standard command files -------------------------------------------------------------------

// Runs the first candidate that exists; every later one that exists draws a warning.  True
// when a file was run.
bool run_std_one(const std::vector<std::string> &candidates) {
  const std::string *ran = nullptr;
  for (const std::string &c : candidates) {
    if (!TutFileExists(c.c_str())) continue;
    if (ran == nullptr) {
      TutCommandParseFile(c.c_str());
      ran = &c;
    } else {
      TutWarning("Both old <%s> and new <%s> exist: please rename old one.\n", c.c_str(), ran->c_str());
    }
  }
  return ran != nullptr;
}

// <dir>/<module>.cm and .cmd, then the same for the old module name.
std::vector<std::string> std_candidates(const char *dir, const char *module, const char *old_module) {
  std::vector<std::string> c;
  c.push_back(qs::build_file_name(dir, module, ".cm"));
  c.push_back(qs::build_file_name(dir, module, ".cmd"));
  if (old_module != nullptr) {
    c.push_back(qs::build_file_name(dir, old_module, ".cm"));
    c.push_back(qs::build_file_name(dir, old_module, ".cmd"));
  }
  return c;
}

// The ".cm" form and the ".cmd" form of a program's own command file name.
void local_forms(const std::string &name, std::vector<std::string> *out) {
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".cmd") == 0) {
    out->push_back(name.substr(0, name.size() - 1));
    out->push_back(name);
  } else {
    out->push_back(name);
    out->push_back(name + "d");
  }
}

}  // namespace

namespace qs {

ControlCommandLimit::ControlCommandLimit(const char *only, const char *reason)
    : saved_(t_control_only), saved_reason_(t_control_reason) {
  t_control_only = only;
  t_control_reason = reason;
}
ControlCommandLimit::~ControlCommandLimit() {
  t_control_only = saved_;
  t_control_reason = saved_reason_;
}

T_HASH_TABLE command_table_locked() {
  ensure_init();
  return g_commands;
}

T_HASH_TABLE alias_table_locked() {
  ensure_init();
  return g_aliases;
}

std::vector<std::string> &history_locked() {
  static auto *history = new std::vector<std::string>();
  return *history;
}

void alias_install_locked(const char *name, const char *value) {
  auto *alias = static_cast<AliasRecord *>(hash_find(g_aliases, const_cast<char *>(name)));
  if (alias != nullptr) {
    T_FREE(alias->value, "alias value");
    alias->value = TutStrDup(value);
    return;
  }
  alias = static_cast<AliasRecord *>(T_CALLOC(sizeof(AliasRecord), "alias"));
  alias->name = TutStrDup(name);
  alias->value = TutStrDup(value);
  TutHashInsert(g_aliases, alias->name, alias);
}

void command_run(const char *string, bool control) {
  ensure_init();
  ErrorRecord rec{};
  rec.control = control;
  rec.string = string;
  rec.outer = t_record;
  t_record = &rec;
  if (setjmp(rec.jump) == 0) {
    T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, string, T_LEX_ATT_ERROR_FUNC, command_error_func, T_LEX_ATT_ERROR_ARG,
                              &rec, 0);
    run_commands(lx, &rec);
    TutLexDestroy(lx);
  }
  t_record = rec.outer;
}

bool command_run_file(const char *name, bool control) {
  if (t_file_depth >= kMaxFileDepth) {
    TutOut("ERROR: Command files nested more than %d deep: file <%s> not read.\n", kMaxFileDepth, name);
    return false;
  }
  FILE *file = TutOpenFile(name, "r");
  if (file == nullptr) {
    TutOut("ERROR: Cannot open file <%s> for reading.\n", name);
    return false;
  }
  ++t_file_depth;
  std::string line;
  long number = 0;
  while (read_line(file, &line)) {
    ++number;
    if (const char *why = line_refusal(line)) {
      TutOut("ERROR: Line %ld of file <%s> %s: not run.\n", number, name, why);
      continue;
    }
    run_with_flag(line.c_str(), control, false);
  }
  --t_file_depth;
  TutCloseFile(file);
  return true;
}

bool command_from_control() { return t_record != nullptr && t_record->control; }

bool control_names_command(const char *name) { return list_names(control_list(), name, false); }

void help_print(const char *category, const char *item, T_INT4 kind) {
  const char *home = std::getenv("QSHOME");
  if (home == nullptr) {
    TutWarning("Environment variable %s is not set.\n", "QSHOME");
    TutWarning("Aborting help.\n");
    return;
  }
  std::string dir = build_file_name(build_file_name(home, "help", nullptr).c_str(), category, nullptr);
  const char *process_type = TutGetProcessType();
  if (process_type != nullptr && help_from_file(build_file_name(dir.c_str(), process_type, ".hlp"), item, kind)) return;
  if (help_from_file(build_file_name(dir.c_str(), "common", ".hlp"), item, kind)) return;
  TutOut("no help available for %s\n", item);
}

void quit_callbacks_run() {
  T_CB_TYPE type;
  {
    ErrStateGuard keep;
    type = TutCbTypeNumLookup(T_CB_TYPE_QUIT);
  }
  if (type == nullptr) return;
  T_CB_DATA_STRUCT data{nullptr};
  TutCbTypeCall(type, nullptr, &data);
}

}  // namespace qs

extern "C" {

// ---- the registry -----------------------------------------------------------------------------

T_COMMAND TutCommandCreate(const char *name, T_COMMAND_PARSE_FUNC parse_func) {
  if (name == nullptr || parse_func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_COMMAND>(nullptr));
  ensure_init();
  qs::ProcessLock lock;
  if (TutCommandLookup(name) != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_COMMAND>(nullptr));
  auto *command = static_cast<T_COMMAND>(T_CALLOC(sizeof(T_COMMAND_STRUCT), "T_COMMAND"));
  command->name = name;
  command->parse_func = parse_func;
  command->hidden = T_FALSE;
  TutHashInsert(g_commands, const_cast<char *>(name), command);
  return command;
}

T_COMMAND TutCommandLookup(const char *name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_COMMAND>(nullptr));
  ensure_init();
  if (TutStrCmpi(name, "join_dg") == 0)
    name = "subscribe";
  else if (TutStrCmpi(name, "leave_dg") == 0)
    name = "unsubscribe";
  else if (TutStrCmpi(name, "retrieve_dg") == 0)
    name = "retrieve";
  qs::ProcessLock lock;
  return static_cast<T_COMMAND>(qs::hash_find(g_commands, const_cast<char *>(name)));
}

T_BOOL TutCommandDestroy(T_COMMAND command) {
  if (command == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  ensure_init();
  qs::ProcessLock lock;
  if (qs::hash_find(g_commands, const_cast<char *>(command->name)) == command) {
    qs::ErrStateGuard keep;
    TutHashDelete(g_commands, const_cast<char *>(command->name));
  }
  T_FREE(command, "T_COMMAND");
  return T_TRUE;
}

T_BOOL TutCommandSetParseFunc(T_COMMAND command, T_COMMAND_PARSE_FUNC parse_func) {
  if (command == nullptr || parse_func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  command->parse_func = parse_func;
  return T_TRUE;
}

T_BOOL TutCommandSetHidden(T_COMMAND command, T_BOOL hidden) {
  if (command == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  command->hidden = hidden;
  return T_TRUE;
}

// ---- command strings ----------------------------------------------------------------------

void TutCommandParseStr(const char *string) { TutCommandParseStrInternal(string, T_FALSE); }

void TutCommandParseStrInternal(const char *string, T_BOOL control) {
  run_with_flag(string, control != T_FALSE, false);
}

void TutCommandParseTypedStr(const char *string) { TutCommandParseTypedStrInternal(string, T_FALSE); }

void TutCommandParseTypedStrInternal(const char *string, T_BOOL control) {
  run_with_flag(string, control != T_FALSE, true);
}

// ---- command files ------------------------------------------------------------------------

T_BOOL TutCommandParseFile(const char *file_name) {
  if (file_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return qs::command_run_file(file_name, false) ? T_TRUE : T_FALSE;
}

T_BOOL TutCommandParseStd(const char *module_name, T_INT4 flag, const char *local_cmd_fname) {
  return TutCommandParseStdInternal(module_name, flag, local_cmd_fname, nullptr, nullptr);
}

T_BOOL TutCommandParseStdInternal(const char *module_name, T_INT4 flag, const char *local_cmd_fname,
                                  const char *old_module_name, const char *old_local_cmd_fname) {
  if (module_name == nullptr || local_cmd_fname == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (flag != 0 && flag != 1) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (old_local_cmd_fname != nullptr) {
    if (old_module_name == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
    bool local_cmd = TutStrEndsWith(local_cmd_fname, ".cmd") != T_FALSE;
    if (TutStrEndsWith(old_local_cmd_fname, local_cmd ? ".cmd" : ".cm") == T_FALSE)
      return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  const char *home = std::getenv("QSHOME");
  if (home == nullptr) {
    // Nothing is read; a file the program was given (or one of its own that is there) is named,
    // so that a user does not believe its settings took effect.
    std::vector<std::string> own;
    local_forms(local_cmd_fname, &own);
    bool given = std::string(local_cmd_fname) != std::string(module_name) + ".cm";
    for (const std::string &f : own) given = given || access(f.c_str(), F_OK) == 0;
    if (given) TutWarning("QSHOME is not set: command file <%s> is not read.\n", local_cmd_fname);
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }

  // The files under QSHOME and HOME are optional: one that is not there says nothing.
  std::string standard = qs::build_file_name(home, "standard", nullptr);
  run_std_one(std_candidates(standard.c_str(), module_name, old_module_name));

  if (const char *user_home = std::getenv("HOME"))
    run_std_one(std_candidates(user_home, module_name, old_module_name));

  std::vector<std::string> own;
  local_forms(local_cmd_fname, &own);
  if (old_local_cmd_fname != nullptr) local_forms(old_local_cmd_fname, &own);
  if (!run_std_one(own)) {
    // A program without a file of its own in the working directory is normal; a file the
    // program was given by name (any other name) is reported.
    bool default_name = own[0] == std::string(module_name) + ".cm";
    if (!default_name) TutOut("Cannot open command file <%s> for reading.\n", local_cmd_fname);
  }
  return T_TRUE;
}

// ---- the interactive loop -------------------------------------------------------------------

void TutCommandRecordString(const char *string) {
  if (string == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (string[std::strspn(string, " \t\n\r\f\v")] == '\0') return;
  qs::ProcessLock lock;
  qs::history_locked().emplace_back(string);
}

void TutCommandMainLoop(void) {
  TutInterruptInit();
  ensure_init();
  // The greeting is for someone at a terminal (or who asked for every feedback line); a
  // script piping commands in does not read it.
  if (isatty(STDIN_FILENO) || g_feedback_level.load() == 2) std::fputs("Type 'help' for help.\n", stdout);
  std::string line;
  for (;;) {
    if (isatty(STDIN_FILENO)) {
      T_OPTION prompt = qs::option_find("prompt");
      const char *text = "> ";
      if (prompt != nullptr && prompt->type == T_OPT_TYPE_STRING && prompt->value != nullptr)
        text = static_cast<const char *>(prompt->value);
      std::fputs(text, stdout);
    }
    std::fflush(stdout);
    if (!read_line(stdin, &line)) {
      if (TutInterruptGet() == 0) return;
      // An interrupt while reading does not end the loop.
      TutInterruptReset();
      std::clearerr(stdin);
      std::fputs("\n", stdout);
      std::fflush(stdout);
      continue;
    }
    if (line.empty()) continue;
    if (const char *why = line_refusal(line)) {
      TutOut("ERROR: Input line %s: not run.\n", why);
      continue;
    }
    if (line[0] == '!') {
      qs::ProcessLock lock;
      const std::vector<std::string> &history = qs::history_locked();
      if (line == "!!") {
        if (history.empty()) {
          TutOut("No history available.\n");
          continue;
        }
        line = history.back();
      } else {
        std::string prefix = line.substr(1);
        auto it = history.rbegin();
        for (; it != history.rend(); ++it)
          if (TutStrNCmpi(it->c_str(), prefix.c_str(), static_cast<T_INT4>(prefix.size())) == 0) break;
        if (it == history.rend()) {
          TutOut("No history matching <%s> available.\n", line.c_str());
          continue;
        }
        line = *it;
      }
    }
    TutCommandRecordString(line.c_str());
    TutCommandParseTypedStr(line.c_str());
  }
}

T_BOOL TutCommandGetYesOrNo(const char *prompt) {
  if (prompt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string line;
  for (;;) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    if (!read_line(stdin, &line)) return T_FALSE;
    int answer = read_answer(line.c_str());
    if (answer >= 0) return answer == 1 ? T_TRUE : T_FALSE;
    TutOut("Please enter yes or no.\n");
  }
}

// ---- feedback and help --------------------------------------------------------------------

void TutCommandPrintFeedback(const char *format, ...) {
  if (format == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  int level = g_feedback_level.load();
  if (level == 1 || (level == 0 && !interactive())) return;
  va_list args;
  va_start(args, format);
  TutVOut(format, args);
  va_end(args);
}

void TutCbCommandSetFeedback(T_PTR /*option*/, T_CB_DATA data, T_PTR /*arg*/) {
  auto *change = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (change == nullptr || change->value == nullptr) return;
  const char *value = static_cast<const char *>(change->value);
  if (TutStrCmpi(value, "always") == 0)
    g_feedback_level = 2;
  else if (TutStrCmpi(value, "never") == 0)
    g_feedback_level = 1;
  else if (TutStrCmpi(value, "interactive") == 0)
    g_feedback_level = 0;
  else
    TutOut("Invalid value <%s> for option command_feedback\n", value);
}

void TutCommandHelpPrint(const char *name) {
  if (name == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  qs::help_print("commands", name, T_HELP_DETAILED);
}

// ---- quit callbacks -----------------------------------------------------------------------

T_CB TutQuitCbCreate(T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = qs::cb_type_ensure(T_CB_TYPE_QUIT, "quit", T_CB_GLOBAL_ONLY, T_CB_INDIRECT);
  if (type == nullptr) return nullptr;
  return TutCbCreateGlobal(type, func, arg);
}

T_CB TutQuitCbLookup(T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type;
  {
    qs::ErrStateGuard keep;
    type = TutCbTypeNumLookup(T_CB_TYPE_QUIT);
  }
  if (type == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbTypeCbLookup(type, nullptr, func, arg);
}

}  // extern "C"
