// The built-in commands of every program: options, aliases, command files, shell commands,
// help, history, statistics, quitting and the internal commands that act on the process.
//
// Each parse function reads all of its arguments first, in frames that hold only trivially
// destructible objects (an argument error leaves through longjmp), and then acts, often in a
// helper that may use C++ objects freely.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "command_internal.h"

namespace {

using qs::at_command_end;

// A growing text that the lexer frees if an argument error abandons the command.
void free_held_text(T_PTR p) {
  auto *text = static_cast<T_SAFE_STRING *>(p);
  TutSafeStringDestroy(text);
  T_FREE(text, "command text");
}

T_SAFE_STRING *held_text(T_LEXER lx) {
  auto *text = static_cast<T_SAFE_STRING *>(T_MALLOC(sizeof(T_SAFE_STRING), "command text"));
  *text = TutSafeStringCreate();
  qs::lex_hold(lx, text, free_held_text);
  return text;
}

// Takes the text back from the lexer once the arguments are read; the caller frees it.
T_SAFE_STRING *release_text(T_LEXER lx) { return static_cast<T_SAFE_STRING *>(qs::lex_release(lx)); }

// The tokens up to the end of the command as echo and sh join them: each token's text (a string
// constant without its quotes) and one blank for each white-space token (a run of white space
// or a comment) that the end of the command does not directly follow.
T_SAFE_STRING *read_words(T_LEXER lx) {
  T_SAFE_STRING *text = held_text(lx);
  T_BOOL saved = lx->white_space_flag;
  lx->white_space_flag = T_TRUE;
  T_INT4 blanks = 0;
  while (!at_command_end(lx)) {
    if (lx->token == T_TOK_WHITE_SPACE) {
      ++blanks;
      TutLexAccept(lx, T_TOK_WHITE_SPACE);
      continue;
    }
    for (; blanks > 0; --blanks) TutSafeStringAppendChar(text, ' ');
    TutSafeStringAppend(text, lx->token_buffer);
    TutLexAccept(lx, lx->token);
  }
  lx->white_space_flag = saved;
  return release_text(lx);
}

// A string constant written back as the lexer reads it.
void append_string_constant(T_SAFE_STRING *text, const char *s) {
  TutSafeStringAppendChar(text, '"');
  for (; *s != '\0'; ++s) {
    switch (*s) {
      case '"': TutSafeStringAppend(text, "\\\""); break;
      case '\\': TutSafeStringAppend(text, "\\\\"); break;
      case '\n': TutSafeStringAppend(text, "\\n"); break;
      case '\t': TutSafeStringAppend(text, "\\t"); break;
      default: TutSafeStringAppendChar(text, *s); break;
    }
  }
  TutSafeStringAppendChar(text, '"');
}

// The tokens up to the end of the command joined by single blanks, as an alias value.  A string
// constant keeps its quotes, so that running the value reads the same tokens again and quoted
// text never becomes commands.
T_SAFE_STRING *read_alias_value(T_LEXER lx) {
  T_SAFE_STRING *text = held_text(lx);
  while (!at_command_end(lx)) {
    if (text->length > 0) TutSafeStringAppendChar(text, ' ');
    if (lx->token == T_TOK_STRING)
      append_string_constant(text, lx->token_buffer);
    else
      TutSafeStringAppend(text, lx->token_buffer);
    TutLexAccept(lx, lx->token);
  }
  return release_text(lx);
}

// Passes over the rest of the command.
void skip_command(T_LEXER lx) {
  while (!at_command_end(lx)) TutLexAccept(lx, lx->token);
}

// Reads an identifier into name (T_LEX_MAX_ID_LEN + 1 bytes).
void read_name(T_LEXER lx, char *name) {
  TutLexAcceptId(lx);
  qs::copy_bounded(name, T_LEX_MAX_ID_LEN + 1, lx->id);
}

// Options that decide what control messages may do, or that make the process write files or
// run programs: a control message may set them only when enable_control_msgs names setopt.
bool guarded_option(const char *name) {
  return std::strcmp(name, "enable_control_msgs") == 0 || std::strcmp(name, "allowed_commands") == 0 ||
         std::strcmp(name, "trusted_control_senders") == 0 ||
         std::strcmp(name, "editor") == 0 || std::strncmp(name, "log_", 4) == 0 ||
         std::strcmp(name, "encrypt_server_cmd") == 0 || std::strcmp(name, "use_encrypt_server") == 0;
}

// ---- internal commands --------------------------------------------------------------------

void utCommandParseAbort(T_LEXER /*lx*/) {
  TutCommandPrintFeedback("Aborting process\n");
  TutFlushStdout();
  std::abort();
}

void utCommandParseAlarm(T_LEXER lx) {
  TutLexAcceptUnsignedInt(lx);
  auto seconds = static_cast<unsigned>(lx->num);
  if (!at_command_end(lx)) {
    TutOut("ERROR: Too many arguments for _alarm command.\n");
    return;
  }
  alarm(seconds);
  if (seconds == 0)
    TutCommandPrintFeedback("Cancelled any pending alarm.\n");
  else
    TutCommandPrintFeedback("Starting alarm to go off in %d seconds.\n", static_cast<int>(seconds));
}

// Sets a debugging flag to 1 (on) or 0; numbers outside the flags are refused.
void set_debug_flag(T_LEXER lx, char value) {
  const char *command = value != 0 ? "_debug_on" : "_debug_off";
  TutLexAcceptUnsignedInt(lx);
  if (lx->num >= T_DBG_NUM_FLAGS) {
    TutOut("ERROR: %s: no debugging flag %ld (the flags are 0 to %d).\n", command, static_cast<long>(lx->num),
           T_DBG_NUM_FLAGS - 1);
    return;
  }
  auto flag = static_cast<long>(lx->num);
  TutGetDebugFlags()[flag] = value;
  TutCommandPrintFeedback(value != 0 ? "Debugging flag %ld turned on\n" : "Debugging flag %ld turned off\n", flag);
}

void utCommandParseDebugOn(T_LEXER lx) { set_debug_flag(lx, 1); }

void utCommandParseDebugOff(T_LEXER lx) { set_debug_flag(lx, 0); }

void utCommandParseDebugSet(T_LEXER lx) {
  TutLexAcceptFileName(lx);
  TutDebugClose();
  TutDebugOpen(lx->str.str);
  TutCommandPrintFeedback("Debugging file set to %s\n", lx->str.str);
}

void utCommandParsePrintSbrk(T_LEXER /*lx*/) {
  TutOut("Current break is %ld\n", static_cast<long>(reinterpret_cast<intptr_t>(sbrk(0))));
}

void set_fd_limit(struct rlimit limits, T_REAL8 count, bool plus) {
  auto soft = static_cast<long>(count);
  if (plus) {
    // The lowest free descriptor: the number a duplicate gets (descriptor 0 itself when closed).
    int fd = dup(0);
    long lowest = fd >= 0 ? fd : 0;
    if (fd >= 0) close(fd);
    soft += lowest + 1;
  }
  limits.rlim_cur = static_cast<rlim_t>(soft);
  if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
    int e = errno;
    TutWarning("Could not set soft fd limit.\n");
    TutErrNumSetC(e);
    TutPerror("setrlimit");
    return;
  }
  TutCommandPrintFeedback("Set soft fd limit to %ld.\n", soft);
}

void utCommandParseSetFdLimit(T_LEXER lx) {
  struct rlimit limits;
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    TutErrNumSetC(0);
    TutPerror("getrlimit");
    return;
  }
  if (at_command_end(lx)) {
    TutOut("Current fd limit is %ld soft, %ld hard.\n", static_cast<long>(limits.rlim_cur),
           static_cast<long>(limits.rlim_max));
    return;
  }
  bool plus = lx->token == T_TOK_PLUS;
  if (plus) TutLexAccept(lx, T_TOK_PLUS);
  TutLexAcceptUnsignedInt(lx);
  if (!at_command_end(lx)) {
    TutOut("ERROR: Too many arguments for _set_fd_limit command.\n");
    return;
  }
  set_fd_limit(limits, lx->num, plus);
}

void utCommandParseSetFrameCount(T_LEXER lx) {
  T_INT4 *frames = TutFrameCountGetPtr();
  if (at_command_end(lx)) {
    TutOut("Frame Count is %ld\n", static_cast<long>(*frames));
    return;
  }
  TutLexAcceptSignedInt(lx);
  *frames = static_cast<T_INT4>(lx->num);
  TutOut("Frame count is now %ld\n", static_cast<long>(*frames));
}

void utCommandParseSetTime(T_LEXER lx) {
  if (at_command_end(lx)) {
    TutOut("Current time is %s\n", TutRealToStr(TutGetCurrentTime()));
    return;
  }
  TutLexAcceptSignedReal(lx);
  TutSetCurrentTime(lx->num);
  TutOut("Current time is now %s\n", TutRealToStr(TutGetCurrentTime()));
}

void utCommandParseSigint(T_LEXER lx) {
  char word[T_LEX_MAX_ID_LEN + 1] = "incr";
  if (!at_command_end(lx)) {
    read_name(lx, word);
    if (!at_command_end(lx)) {
      TutOut("ERROR: Too many arguments for _sigint command.\n");
      return;
    }
  }
  if (std::strcmp(word, "incr") == 0) {
    TutCommandPrintFeedback("Incrementing interrupt counter.\n");
    TutInterruptIncr();
  } else if (std::strcmp(word, "init") == 0) {
    TutCommandPrintFeedback("Initializing interrupt handler.\n");
    TutInterruptInit();
  } else if (std::strcmp(word, "reset") == 0) {
    TutCommandPrintFeedback("Resetting interrupt counter.\n");
    TutInterruptReset();
  } else if (std::strcmp(word, "get") == 0) {
    TutCommandPrintFeedback("Interrupt counter is %ld\n", static_cast<long>(TutInterruptGet()));
  } else {
    TutOut("ERROR: Bad argument for _sigint command.\n");
  }
}

void utCommandParseSleep(T_LEXER lx) {
  TutLexAccept(lx, T_TOK_NUMBER);
  TutSleep(lx->num);
}

void utCommandParsePutenv(T_LEXER lx) {
  TutLexAccept(lx, T_TOK_STRING);
  // The environment keeps the string itself, for the life of the process.
  char *assignment = TutStrDup(lx->str.str);
  if (putenv(assignment) != 0) TutWarning("utCommandParsePutenv: putenv could not allocate memory.\n");
}

// ---- aliases ------------------------------------------------------------------------------

void alias_list() {
  qs::ProcessLock lock;
  T_INT4 count = 0;
  T_PTR *all = TutHashSort(qs::alias_table_locked(), &count, nullptr, nullptr);
  for (T_INT4 i = 0; i < count; ++i) {
    auto *alias = static_cast<qs::AliasRecord *>(all[i]);
    TutOut("%s\t%s\n", alias->name, alias->value);
  }
  if (all != nullptr) T_FREE(all, "alias sort");
}

void alias_show(const char *name) {
  qs::ProcessLock lock;
  auto *alias = static_cast<qs::AliasRecord *>(qs::hash_find(qs::alias_table_locked(), const_cast<char *>(name)));
  if (alias != nullptr)
    TutOut("%s\n", alias->value);
  else
    TutOut("alias: <%s> not found\n", name);
}

void utCommandParseAlias(T_LEXER lx) {
  if (at_command_end(lx)) {
    alias_list();
    return;
  }
  char name[T_LEX_MAX_ID_LEN + 1];
  read_name(lx, name);
  if (at_command_end(lx)) {
    alias_show(name);
    return;
  }
  T_SAFE_STRING *value = read_alias_value(lx);
  {
    qs::ProcessLock lock;
    qs::alias_table_locked();
    qs::alias_install_locked(name, value->str);
  }
  free_held_text(value);
  TutCommandPrintFeedback("Alias %s installed\n", name);
}

void utCommandParseUnalias(T_LEXER lx) {
  char name[T_LEX_MAX_ID_LEN + 1];
  read_name(lx, name);
  qs::ProcessLock lock;
  T_HASH_TABLE table = qs::alias_table_locked();
  auto *alias = static_cast<qs::AliasRecord *>(qs::hash_find(table, name));
  if (alias == nullptr) {
    TutOut("No alias named <%s>.\n", name);
    return;
  }
  TutHashDelete(table, alias->name);
  T_FREE(alias->name, "alias name");
  T_FREE(alias->value, "alias value");
  T_FREE(alias, "alias");
  TutCommandPrintFeedback("Unalias command executed for alias %s\n", name);
}

// ---- files, directories and the shell -----------------------------------------------------

void utCommandParseCd(T_LEXER lx) {
  const char *dir;
  if (at_command_end(lx)) {
    dir = std::getenv("HOME");
    if (dir == nullptr) {
      TutOut("cd: cannot find HOME directory\n");
      return;
    }
  } else {
    TutLexAcceptFileName(lx);
    dir = lx->str.str;
  }
  if (chdir(dir) != 0) {
    TutErrNumSetC(0);
    TutPerror(dir);
    return;
  }
  TutCommandPrintFeedback("Current directory changed to %s\n", dir);
}

void utCommandParseEcho(T_LEXER lx) {
  T_SAFE_STRING *text = read_words(lx);
  TutOut("%s\n", text->str);
  free_held_text(text);
}

void utCommandParseEdit(T_LEXER lx) {
  TutLexAcceptFileName(lx);
  TutCommandPrintFeedback("Editing file %s\n", lx->str.str);
  TutEditFile(lx->str.str, T_TRUE);
}

void utCommandParseSh(T_LEXER lx) {
  if (at_command_end(lx)) {
    TutSystem("$SHELL");
    return;
  }
  T_SAFE_STRING *text = read_words(lx);
  TutCommandPrintFeedback("sh command executing with string: %s\n", text->str);
  TutSystem(text->str);
  free_held_text(text);
}

void run_source(const std::string &name) {
  TutCommandPrintFeedback("Executing source command with file %s\n", name.c_str());
  // Lines of a file sourced by a control message pass the same checks as the message.
  qs::command_run_file(name.c_str(), qs::command_from_control());
}

void utCommandParseSource(T_LEXER lx) {
  if (at_command_end(lx)) {
    TutOut("source: not enough arguments\n");
    return;
  }
  TutLexAcceptFileName(lx);
  run_source(lx->str.str);
}

// ---- help and history ---------------------------------------------------------------------

// The heading, then the synopsis of each name from the help files.  Without QSHOME there are no
// help files: one warning says so, and the names are listed alone.
void synopsis_list(const char *heading, const char *category, const std::vector<std::string> &names) {
  const bool texts = std::getenv("QSHOME") != nullptr;
  if (!texts) TutWarning("Environment variable QSHOME is not set: no help texts, only the names.\n");
  TutOut("%s", heading);
  for (const std::string &name : names) {
    if (texts) {
      qs::help_print(category, name.c_str(), T_HELP_SYNOPSIS);
    } else {
      TutOut("%s\n", name.c_str());
    }
  }
}

void help_list() {
  std::vector<std::string> names;
  {
    qs::ProcessLock lock;
    T_INT4 count = 0;
    T_PTR *all = TutHashSort(qs::command_table_locked(), &count, nullptr, nullptr);
    for (T_INT4 i = 0; i < count; ++i) {
      auto *command = static_cast<T_COMMAND>(all[i]);
      if (command->name[0] != '_' && !command->hidden) names.emplace_back(command->name);
    }
    if (all != nullptr) T_FREE(all, "command sort");
  }
  synopsis_list("Legal Commands Are:\n", "commands", names);
}

void utCommandParseHelp(T_LEXER lx) {
  if (at_command_end(lx)) {
    help_list();
    return;
  }
  char name[T_LEX_MAX_ID_LEN + 1];
  read_name(lx, name);
  T_COMMAND command = TutCommandLookup(name);
  if (command == nullptr) {
    TutOut("ERROR: Unknown Command <%s>\n", name);
    return;
  }
  TutCommandHelpPrint(command->name);
}

void helpopt_list() {
  std::vector<std::string> names;
  T_INT4 count = 0;
  T_OPTION *all = TutOptionSort(&count);
  for (T_INT4 i = 0; i < count; ++i)
    if (all[i]->name[0] != '_') names.emplace_back(all[i]->name);
  if (all != nullptr) T_FREE(all, "option sort");
  synopsis_list("Legal Options Are:\n", "options", names);
}

void helpopt_show(const char *name) {
  T_OPTION option = qs::option_find(name);
  if (option == nullptr) {
    TutOut("ERROR: Unknown Option <%s>\n", name);
    return;
  }
  std::string option_name = option->name;
  qs::help_print("options", option_name.c_str(), T_HELP_DETAILED);
}

void utCommandParseHelpopt(T_LEXER lx) {
  if (at_command_end(lx)) {
    helpopt_list();
    return;
  }
  char name[T_LEX_MAX_ID_LEN + 1];
  read_name(lx, name);
  helpopt_show(name);
}

void history_print(T_REAL8 count) {
  qs::ProcessLock lock;
  const std::vector<std::string> &history = qs::history_locked();
  size_t first = 0;
  if (count >= 0.0 && count < static_cast<T_REAL8>(history.size())) first = history.size() - static_cast<size_t>(count);
  for (size_t i = first; i < history.size(); ++i) TutOut("%4ld: %s\n", static_cast<long>(i + 1), history[i].c_str());
}

void utCommandParseHistory(T_LEXER lx) {
  T_REAL8 count = -1.0;
  if (!at_command_end(lx)) {
    TutLexAcceptUnsignedInt(lx);
    count = lx->num;
  }
  history_print(count);
}

// ---- options ------------------------------------------------------------------------------

void utCommandParseSetopt(T_LEXER lx) {
  if (at_command_end(lx)) {
    TutOptionDump(nullptr, TutOut);
    return;
  }
  char name[T_LEX_MAX_ID_LEN + 1];
  read_name(lx, name);
  if (at_command_end(lx)) {
    TutOptionDump(name, TutOut);
    return;
  }
  T_OPTION option = qs::option_find(name);
  if (option == nullptr) {
    TutOut("setopt: unknown option <%s>.\n", name);
    skip_command(lx);
    return;
  }
  if (qs::command_from_control() && guarded_option(option->name) && !qs::control_names_command("setopt")) {
    TutOut("setopt: a control message may set option <%s> only when enable_control_msgs names setopt.\n",
           option->name);
    skip_command(lx);
    return;
  }
  TutErrNumSet(0);
  if (!TutOptionParseValue(option, lx)) {
    if (TutErrNumGet() == T_ERR_READ_ONLY) TutOut("Cannot set <%s>: option is currently read only.\n", option->name);
    skip_command(lx);
    return;
  }
  if (option->value != nullptr)
    TutCommandPrintFeedback("Option %s set to %s.\n", option->name, TutOptionValToStr(option));
  else
    TutCommandPrintFeedback("Option %s set to UNKNOWN.\n", option->name);
  if (!at_command_end(lx)) TutOut("setopt %s: too many arguments (stopped at %s)\n", option->name, lx->token_buffer);
}

void utCommandParseUnsetopt(T_LEXER lx) {
  char name[T_LEX_MAX_ID_LEN + 1];
  read_name(lx, name);
  T_OPTION option = qs::option_find(name);
  if (option == nullptr) {
    TutOut("Cannot unset <%s>: no such option.\n", name);
    return;
  }
  TutErrNumSet(0);
  if (TutOptionSetUnknown(option)) {
    TutCommandPrintFeedback("Option %s unset\n", option->name);
    return;
  }
  T_INT4 err = TutErrNumGet();
  if (err == T_ERR_VAL_REQUIRED)
    TutOut("Cannot unset <%s>: option is required.\n", option->name);
  else if (err == T_ERR_READ_ONLY)
    TutOut("Cannot unset <%s>: option is currently read only.\n", option->name);
  else
    TutWarning("unsetopt: Unexpected error code %ld from TutOptionSetUnknown.\n", static_cast<long>(err));
}

// ---- statistics and quitting --------------------------------------------------------------

// The values of the previous stats command, under the process mutex.
struct StatsMark {
  bool kept;
  T_INT4 cpu_ms;
  T_REAL8 wall;
  uintptr_t brk;
  T_INT4 frames;
};
StatsMark g_stats{false, 0, 0.0, 0, 0};

void stats_print() {
  T_INT4 cpu = TutGetCpuTime();
  T_REAL8 wall = TutGetWallTime();
  auto brk = reinterpret_cast<uintptr_t>(sbrk(0));
  T_INT4 frames = *TutFrameCountGetPtr();
  TutOut("Total accumulated CPU time: %s seconds\n", TutRealToStr(cpu / 1000.0));
  TutOut("Total frames processed: %ld\n", static_cast<long>(frames));
  TutOut("Current sbrk address: %lu\n", static_cast<unsigned long>(brk));
  qs::ProcessLock lock;
  // A first run is told by a flag of its own: a process may well have used no measurable CPU
  // time by then.
  if (g_stats.kept) {
    T_REAL8 wall_diff = wall - g_stats.wall;
    T_INT4 frame_diff = frames - g_stats.frames;
    TutOut("Differences since last stats command:\n");
    TutOut("  CPU time, %s seconds", TutRealToStr((cpu - g_stats.cpu_ms) / 1000.0));
    TutOut(", wall time, %s seconds\n", TutRealToStr(wall_diff));
    TutOut("  Frame count: %ld, Frame rate: %s frames per wall second\n", static_cast<long>(frame_diff),
           TutRealToStr(frame_diff / wall_diff));
    uintptr_t brk_diff = brk > g_stats.brk ? brk - g_stats.brk : g_stats.brk - brk;
    TutOut("  Sbrk address changed by %d bytes.\n", static_cast<int>(brk_diff));
  }
  g_stats = StatsMark{true, cpu, wall, brk, frames};
}

void utCommandParseStats(T_LEXER lx) {
  if (!at_command_end(lx)) {
    TutWarning("stats: too many arguments\n");
    return;
  }
  stats_print();
}

[[noreturn]] void quit_now() {
  TutCommandPrintFeedback("This process is now exiting.\n");
  std::exit(0);
}

void utCommandParseQuit(T_LEXER lx) {
  if (at_command_end(lx)) {
    // Nobody answers a question asked on behalf of a control message.
    if (qs::command_from_control()) {
      TutOut("quit: a control message cannot answer \"Really quit? \": send quit force.\n");
      return;
    }
    // Only someone at a terminal is asked: from a pipe or a file the next input line is a
    // command, not an answer.
    if (!isatty(STDIN_FILENO) || TutCommandGetYesOrNo("Really quit? ")) quit_now();
    return;
  }
  char word[T_LEX_MAX_ID_LEN + 1];
  read_name(lx, word);
  if (std::strcmp(word, "force") != 0) {
    TutOut("Don't know how to quit <%s>\n", word);
    return;
  }
  qs::quit_callbacks_run();
  quit_now();
}

struct Builtin {
  const char *name;
  T_COMMAND_PARSE_FUNC func;
};

const Builtin kBuiltins[] = {
    {"_abort", utCommandParseAbort},
    {"_alarm", utCommandParseAlarm},
    {"_debug_on", utCommandParseDebugOn},
    {"_debug_off", utCommandParseDebugOff},
    {"_debug_set", utCommandParseDebugSet},
    {"_print_sbrk", utCommandParsePrintSbrk},
    {"_set_fd_limit", utCommandParseSetFdLimit},
    {"_set_frame_count", utCommandParseSetFrameCount},
    {"_set_time", utCommandParseSetTime},
    {"_sigint", utCommandParseSigint},
    {"_sleep", utCommandParseSleep},
    {"_putenv", utCommandParsePutenv},
    {"alias", utCommandParseAlias},
    {"cd", utCommandParseCd},
    {"echo", utCommandParseEcho},
    {"edit", utCommandParseEdit},
    {"help", utCommandParseHelp},
    {"helpopt", utCommandParseHelpopt},
    {"history", utCommandParseHistory},
    {"quit", utCommandParseQuit},
    {"setopt", utCommandParseSetopt},
    {"sh", utCommandParseSh},
    {"source", utCommandParseSource},
    {"stats", utCommandParseStats},
    {"unalias", utCommandParseUnalias},
    {"unsetopt", utCommandParseUnsetopt},
};

}  // namespace

namespace qs {

void register_builtin_commands() {
  for (const Builtin &b : kBuiltins) {
    T_COMMAND command = TutCommandCreate(b.name, b.func);
    QS_ASSERT(command != nullptr, "TutCommandCreate(name, func) != NULL");
    (void)command;
  }
}

}  // namespace qs
