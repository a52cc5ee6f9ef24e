/* The command language: the registry of commands and aliases, command strings and command
 * files, the standard command files every program reads at start-up, the interactive loop with
 * its history, yes-or-no questions, feedback, help files, quit callbacks and the command gate.
 *
 * A command string holds commands separated by ";".  Each command is a name followed by
 * arguments that the command's parse function reads from the lexer, which stands on the first
 * token after the name.  An error in reading an argument goes to the interpreter's error
 * function, which reports it with the command's usage and abandons the rest of the string
 * through a long jump: a parse function therefore keeps nothing in its own frame that needs
 * cleaning up while it still reads from the lexer. */
#ifndef QSUTIL_COMMAND_H
#define QSUTIL_COMMAND_H

#include "qsutil/types.h"
#include "qsutil/callback.h"
#include "qsutil/lexer.h"

T_EXTERN_C_BEGIN

/* Called with the lexer standing on the first token after the command name; reads its own
 * arguments and stops at ";" or at the end of the string. */
typedef void (*T_COMMAND_PARSE_FUNC)(T_LEXER lexer);

/* A registered command.  The name is the caller's string, kept, not copied; the interpreter
 * looks commands up by the lexer's lower-cased identifier, so names are lower case. */
typedef struct T_COMMAND_STRUCT {
  const char *name;
  T_COMMAND_PARSE_FUNC parse_func;
  T_BOOL hidden; /* left out of the list that help prints */
} T_COMMAND_STRUCT, *T_COMMAND;

/* Kinds of help text. */
#define T_HELP_SYNOPSIS 0
#define T_HELP_DETAILED 1

/* The registry.  Every function that needs it creates it, with the built-in commands and
 * aliases, on first use. */
T_COMMAND TutCommandCreate(const char *name, T_COMMAND_PARSE_FUNC parse_func);
/* The old names join_dg, leave_dg and retrieve_dg (any case) stand for subscribe, unsubscribe
 * and retrieve. */
T_COMMAND TutCommandLookup(const char *name);
T_BOOL TutCommandDestroy(T_COMMAND command);
T_BOOL TutCommandSetParseFunc(T_COMMAND command, T_COMMAND_PARSE_FUNC parse_func);
T_BOOL TutCommandSetHidden(T_COMMAND command, T_BOOL hidden);

/* Running command strings.  The Typed forms run the string as typed by the user (feedback is
 * printed by default); the Internal forms take the control-message flag: with it, only the
 * commands that the option enable_control_msgs allows run. */
void TutCommandParseStr(const char *string);
void TutCommandParseStrInternal(const char *string, T_BOOL control);
void TutCommandParseTypedStr(const char *string);
void TutCommandParseTypedStrInternal(const char *string, T_BOOL control);

/* Runs every line of the file as one command string.  Lines longer than 4095 characters are
 * refused with an error and not run. */
T_BOOL TutCommandParseFile(const char *file_name);
/* Reads the standard command files: <module>.cm (or .cmd) in the directory standard under
 * QSHOME, the same in HOME, then the program's own file; without QSHOME nothing is read and
 * the call fails with error 3, after the warning "QSHOME is not set: command file <%s> is not
 * read." when the own file is not the default <module>.cm or exists. */
T_BOOL TutCommandParseStd(const char *module_name, T_INT4 flag, const char *local_cmd_fname);
T_BOOL TutCommandParseStdInternal(const char *module_name, T_INT4 flag, const char *local_cmd_fname,
                                  const char *old_module_name, const char *old_local_cmd_fname);

/* The interactive loop and its history. */
void TutCommandRecordString(const char *string);
void TutCommandMainLoop(void);
T_BOOL TutCommandGetYesOrNo(const char *prompt);

/* Prints through the output function when the option command_feedback allows it: always, never,
 * or (the default) only for commands typed at the prompt. */
void TutCommandPrintFeedback(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The option_change callback of command_feedback. */
void TutCbCommandSetFeedback(T_PTR option, T_CB_DATA data, T_PTR arg);

/* The detailed help of a command from the help files under QSHOME. */
void TutCommandHelpPrint(const char *name);

/* Callbacks run by "quit force" before the process exits; they are called with no object. */
T_CB TutQuitCbCreate(T_CB_FUNC func, T_PTR arg);
T_CB TutQuitCbLookup(T_CB_FUNC func, T_PTR arg);

/* The command gate: TRUE for "setopt", when no gate is installed (the option allowed_commands
 * has no value), or when the gate holds the name; names are compared without regard to case. */
T_BOOL TutIsCommandAllowed(const char *name);

T_EXTERN_C_END

#endif
