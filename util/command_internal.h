// What the command interpreter shares with its built-in commands.  Not a public header.
//
// The interpreter's lexer error function leaves through longjmp.  Every frame that is active
// while a command reads from the interpreter's lexer (the parse loop and every parse function)
// holds only trivially destructible objects and no lock; helpers that use C++ objects or take
// the process mutex run between lexer calls and return before the next one.
#pragma once

#include <string>
#include <vector>

#include "internal.h"

namespace qs {

// An alias: a name that stands for a text.  Records come from the checked allocator.
struct AliasRecord {
  char *name;
  char *value;
  T_BOOL in_use;  // set while its expansion runs, to catch an alias that expands to itself
};

// Longest line that a command file or the interactive prompt runs.
constexpr size_t kMaxCommandLine = 4095;

// The tables, created by the first call that needs them.  The caller holds the process mutex.
T_HASH_TABLE command_table_locked();
T_HASH_TABLE alias_table_locked();
std::vector<std::string> &history_locked();

// Installs or replaces an alias; the caller holds the process mutex.
void alias_install_locked(const char *name, const char *value);

// Runs a command string with the control-message flag; the thread's interactive flag is left
// as it is.
void command_run(const char *string, bool control);
// Runs a command file line by line with the control-message flag, each line as a plain
// (not typed) command string; false when the file cannot be opened (already reported).
bool command_run_file(const char *name, bool control);
// True while the command being run came from a control message.
bool command_from_control();
// True when the option enable_control_msgs names the command itself (the element _all does not
// count): the commands that change how control messages are checked, or that write files,
// need this when they come from a control message.
bool control_names_command(const char *name);

// True when the lexer stands at the end of a command (";" or the end of the string).
inline bool at_command_end(T_LEXER lexer) {
  return lexer->token == T_TOK_SEMICOLON || lexer->token == T_TOK_EOF;
}

// Runs the quit callbacks, when their type exists.
void quit_callbacks_run();

// Prints the help text of an item ("commands" or "options") from the help files under QSHOME.
void help_print(const char *category, const char *item, T_INT4 kind);

// Registers the built-in commands in their order; run once by the registry's creation, under
// the process mutex.
void register_builtin_commands();

}  // namespace qs
