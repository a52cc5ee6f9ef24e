// The command interpreter: command strings, errors, aliases, feedback, command files, the
// standard command files, help files, the interactive loop, yes-or-no questions and quitting.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "qschild.h"
#include "qstest.h"

using qstest::OutputCapture;
using qstest::run_in_child;

namespace {

// Without QSHOME a command's usage is the help module's warning.
const char kNoHelp[] = "WARNING: Environment variable QSHOME is not set.\nWARNING: Aborting help.\n";

// Standard input becomes a terminal on which the text has been typed.
bool stdin_terminal(const std::string &typed) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the child. grantpt
  // and unlockpt have to succeed before the slave side can be opened through ptsname.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  // What is written to the master passes through the terminal's line handling as if keyed in, so a
  // reader gets it line by line. The terminal's echo goes back to the master, which nobody reads,
  // so typed text never shows up in the child's output.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0 || write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return false;
  // Descriptor 0 now names the slave, but stdio may still hold an end-of-file or error mark from
  // the former input; clearerr drops it so that the next read really reaches the terminal.
  if (dup2(slave, 0) < 0) return false;
  std::clearerr(stdin);
  return true;  // the master side stays open for the rest of the child's life
}

// Runs command strings inside the test process and hands back their output as text to compare.
// Only the output is per call: aliases, options and registered commands stay as a command left
// them, so later calls in a test build on earlier ones and tests undo what they set.
class CommandTest : public qstest::QsTest {
 protected:
  // The capture lives for this one call, so the result is what this string alone wrote. The string
  // goes in as untyped, which at the feedback level "interactive" keeps feedback out of the
  // result.
  std::string run(const char *line) {
    OutputCapture out;
    TutCommandParseStr(line);
    return out.text();
  }
  // Same as run, except that the string counts as typed by a user. At the level "interactive" that
  // is what makes feedback such as "Alias fb installed" appear.
  std::string run_typed(const char *line) {
    OutputCapture out;
    TutCommandParseTypedStr(line);
    return out.text();
  }
  // The name is relative to the test's own directory, and missing parent directories are made
  // first. Binary mode writes the bytes as given, and an existing file is replaced. The temporary
  // stream closes at the end of the statement, so the file is complete before a command reads it.
  void write_file(const std::string &name, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary) << text;
  }
};

// A command of the test's own that reads two numbers.
double g_sum = 0.0;
// The first number must be copied out of lx->num, because the second read overwrites it. g_sum is
// assigned only after both reads succeed, so a bad argument leaves it as it was: "add 2 -0.5"
// stores 1.5, "add 2" stores nothing.
void parse_add(T_LEXER lx) {
  TutLexAcceptSignedReal(lx);
  double a = lx->num;
  TutLexAcceptSignedReal(lx);
  g_sum = a + lx->num;
}

// Each row gives one string and its exact output. A missing trailing "no" or "b" in the expected
// text is the proof that an error ended the string: "nosuch x; echo no" stops at nosuch. Command
// names match in any case, while arguments keep theirs.
TEST_F(CommandTest, StringsRunCommandByCommand) {
  struct Case {
    const char *line;
    const char *out;
  } cases[] = {
      {"echo a;;echo b;", "a\nb\n"},
      {";", ""},
      {"", ""},
      {"ECHO Mixed Case", "Mixed Case\n"},
      {"nosuch x; echo no", "bad command <nosuch> (type \"help\" for help)\n"},
      // An unknown name after a good command is still a bad command.
      {"echo a; 42; echo b",
       "a\nERROR: Expected: <identifier>,  Found: <unsigned numeric constant> <42>\n"
       "bad command <42> (type \"help\" for help)\n"},
      // A command that leaves arguments unread ends the string silently.
      {"history 1 2; echo no", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(run(c.line), c.out) << c.line;
  // Running out of input is told apart from a wrong token: when the lexer meets the end of the
  // string, the message is "not enough arguments". The usage follows in both cases.
  EXPECT_EQ(run("unalias"), std::string("ERROR: Expected: <identifier>,  Found: <end of file> <>\n"
                                        "unalias: not enough arguments\n\nCommand Usage:\n") +
                                kNoHelp);
  // Here a token was there but of the wrong kind, so the message quotes it, and the echo after the
  // ";" is not run.
  EXPECT_EQ(run("unalias 5; echo no"), std::string("ERROR: Expected: <identifier>,  Found: <unsigned numeric "
                                                   "constant> <5>\nunalias: syntax error at or near \"5\"\n\n"
                                                   "Command Usage:\n") +
                                           kNoHelp);
}

// Follows a command from creation through use to destruction. The handle from TutCommandCreate is
// the one TutCommandLookup returns, and the failing calls are checked by result and mostly by
// error number as well.
TEST_F(CommandTest, ProgramsRegisterTheirOwnCommands) {
  T_COMMAND add = TutCommandCreate("add", parse_add);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(TutCommandLookup("add"), add);
  EXPECT_EQ(run("add 2 -0.5; echo after"), "after\n");
  EXPECT_DOUBLE_EQ(g_sum, 1.5);
  // The error function leaves the parse function at its first bad argument.
  g_sum = 0.0;
  // The ";" stands where the second number should be, so the read fails there. The message names
  // an unsigned constant although the parse function asked for a signed one.
  EXPECT_EQ(run("add 2; echo no"), std::string("ERROR: Expected: <unsigned numeric constant>,  Found: ; <;>\n"
                                               "add: syntax error at or near \";\"\n\nCommand Usage:\n") +
                                       kNoHelp);
  EXPECT_EQ(g_sum, 0.0);

  // A name can be registered once; a second attempt returns null and leaves the first command in
  // place, as its later destruction shows.
  EXPECT_EQ(TutCommandCreate("add", parse_add), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_EQ(TutCommandCreate(nullptr, parse_add), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TutCommandCreate("x", nullptr), nullptr);
  EXPECT_FALSE(TutCommandSetParseFunc(add, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutCommandSetHidden(nullptr, T_TRUE));
  EXPECT_FALSE(TutCommandDestroy(nullptr));
  EXPECT_EQ(TutCommandLookup(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  // The old names stand for the new ones.
  T_COMMAND sub = TutCommandCreate("subscribe", parse_add);
  // The lookup ignores case and maps join_dg to subscribe, so both names lead to one command. For
  // the same reason creating join_dg fails next: subscribe already holds the place.
  EXPECT_EQ(TutCommandLookup("JOIN_DG"), sub);
  EXPECT_EQ(TutCommandCreate("join_dg", parse_add), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_TRUE(TutCommandDestroy(sub));
  EXPECT_EQ(TutCommandLookup("subscribe"), nullptr);
  EXPECT_TRUE(TutCommandDestroy(add));
  // Destroying a command frees its name, so the interpreter treats it like a word it never knew.
  // The handle must not be used after this.
  EXPECT_EQ(run("add 1 2"), "bad command <add> (type \"help\" for help)\n");
}

// The rows run in order and share their aliases: say starts as "echo x", is listed and shown in
// that form, and is then redefined as "echo new". Moving a row can change what later rows print,
// above all the full listing, which also holds exit, ls and pwd.
TEST_F(CommandTest, AliasesExpandWithTheRestOfTheLine) {
  // No output, since the string is untyped and feedback is at its interactive level.
  EXPECT_EQ(run("alias say echo x"), "");
  struct Case {
    const char *line;
    const char *out;
  } cases[] = {
      // The expansion runs the rest of the string.
      {"say y; echo z", "x y\nz\n"},
      {"say", "x\n"},
      // Quoted text after the alias stays one string constant.
      {"say \"p;q\"", "x p;q\n"},
      {"alias", "exit\tquit force\nls\tsh ls\npwd\tsh pwd\nsay\techo x\n"},
      {"alias say", "echo x\n"},
      {"alias nope", "alias: <nope> not found\n"},
      {"alias say echo new; say", "new\n"},
      // A quoted value keeps its quotes, so its ";" never becomes a separator.
      {"alias semi echo \"a;b\" c; alias semi", "echo \"a;b\" c\n"},
      {"semi", "a;b c\n"},
      {"alias loop loop again; loop", "Alias loop on command <loop>.\n"},
      {"alias self echo in; self", "in\n"},
      {"unalias semi; semi", "bad command <semi> (type \"help\" for help)\n"},
      {"unalias semi", "No alias named <semi>.\n"},
  };
  // In the first row "say y; echo z" becomes "echo x y; echo z", which prints "x y" and "z". The
  // loop row expands to a text that begins with loop again, which is reported instead of being
  // expanded without end.
  for (const auto &c : cases) EXPECT_EQ(run(c.line), c.out) << c.line;
  // An alias that removes itself while it runs.
  EXPECT_EQ(run("alias gone unalias gone; gone; gone"), "bad command <gone> (type \"help\" for help)\n");
  // The value of fb ends at the ";", so unalias is a command of its own, and each of the two gives
  // its feedback because the string is typed.
  EXPECT_EQ(run_typed("alias fb echo; unalias fb"), "Alias fb installed\nUnalias command executed for alias fb\n");
  // Removes the aliases that are still set. semi, gone and fb were already removed by the strings
  // above.
  run("unalias say; unalias loop; unalias self");
}

// Runs in a child because the shell command writes to standard output from a process of its own;
// r.out collects that together with the interpreter's feedback.
TEST_F(CommandTest, AliasedShellCommandsGetTheArgumentsAsWritten) {
  auto r = run_in_child([] {
    TutCommandParseStr("alias e2 sh echo");
    TutCommandParseTypedStr("e2 -l 'x'");
    return 0;
  });
  EXPECT_TRUE(r.exited);
  // The alias turns the line into "sh echo -l 'x'". The feedback shows the quotes still in place,
  // so they reached the shell; the shell then strips them, and echo prints "-l x".
  EXPECT_EQ(r.out, "sh command executing with string: echo -l 'x'\n-l x\n");
}

// Covers the three levels with both ways of entering a string. Only "interactive" depends on
// whether the string was typed; "always" and "never" give the same result for both.
TEST_F(CommandTest, FeedbackFollowsTheOption) {
  struct Case {
    const char *level;
    bool typed;
    bool shown;
  } cases[] = {
      {"interactive", true, true}, {"interactive", false, false}, {"never", true, false},
      {"never", false, false},     {"always", true, true},        {"always", false, true},
  };
  // The output of setopt is thrown away on purpose: it is feedback too, and at some levels it
  // would appear. Installing fb again in each round is allowed and gives the same message.
  for (const auto &c : cases) {
    run((std::string("setopt command_feedback ") + c.level).c_str());
    std::string out = c.typed ? run_typed("alias fb x") : run("alias fb x");
    EXPECT_EQ(out, c.shown ? "Alias fb installed\n" : "") << c.level << " " << c.typed;
  }
  EXPECT_EQ(run("setopt command_feedback sometimes"),
            "<sometimes> is not a legal value for enumerated option command_feedback.\nLegal values: interactive "
            "always never\n");
  // Goes back to the interactive level and drops fb, since the checks below depend on that level.
  run("setopt command_feedback interactive; unalias fb");
  // Feedback goes out only when the level says so, and every other text always.
  OutputCapture out;
  // No typed command is running at this point, so the interactive level suppresses "plain 1". The
  // words of echo are a command's result, not feedback, and do appear.
  TutCommandPrintFeedback("plain %d\n", 1);
  TutCommandParseTypedStr("echo typed");
  EXPECT_EQ(out.text(), "typed\n");
}

TEST_F(CommandTest, CommandFilesRunLineByLine) {
  // "echo", a blank and a quoted word: 4095 characters run, 4096 do not.
  std::string exact(4088, 'x');
  // The frame echo "" takes 4 + 1 + 2 = 7 characters. 4088 + 7 = 4095 is thus the longest line
  // that runs, and 4089 + 7 = 4096 is one too many. The newline is not counted.
  std::string too_long(4089, 'y');
  // A bad line costs only itself: the rest of that line is dropped, but the following lines run.
  // The last line has no newline and must run all the same.
  write_file("a.cm", "echo one\necho \"" + too_long + "\"\necho two\nbad line; echo skipped\necho \"" + exact +
                         "\"\necho last");
  OutputCapture out;
  // The result tells whether the file could be read, not whether its commands worked: it is true
  // here in spite of two failed lines, and false for a file that cannot be opened.
  EXPECT_TRUE(TutCommandParseFile("a.cm"));
  EXPECT_EQ(out.text(), "one\nERROR: Line 2 of file <a.cm> is longer than 4095 characters: not run.\ntwo\n"
                        "bad command <bad> (type \"help\" for help)\n" +
                            exact + "\nlast\n");
  out.clear();
  EXPECT_FALSE(TutCommandParseFile("missing.cm"));
  EXPECT_EQ(out.text(), "ERROR: Cannot open file <missing.cm> for reading.\n");
  EXPECT_FALSE(TutCommandParseFile(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  // The NUL is appended as a character because a string built from a literal would end there. The
  // line must be refused whole, not cut to "echo two", and the next line still runs.
  std::string nul_line("echo two");
  nul_line += '\0';
  write_file("nul.cm", nul_line + "three\necho four\n");
  out.clear();
  EXPECT_TRUE(TutCommandParseFile("nul.cm"));
  EXPECT_EQ(out.text(), "ERROR: Line 1 of file <nul.cm> holds a NUL byte: not run.\nfour\n");
}

TEST_F(CommandTest, SourcedFilesNestToALimit) {
  // Builds a chain in which each file sources the next: f0 to f69 are links and f70 is the end.
  for (int i = 0; i < 70; ++i)
    write_file("f" + std::to_string(i) + ".cm", "source f" + std::to_string(i + 1) + ".cm\n");
  write_file("f70.cm", "echo bottom\n");
  // f0 is level 1, so f63 is level 64 and the last one read; f64 would be level 65 and is refused.
  // "bottom" is therefore never printed. The refusal does not end the outer string, so "after"
  // still comes.
  EXPECT_EQ(run("source f0.cm; echo after"),
            "ERROR: Command files nested more than 64 deep: file <f64.cm> not read.\nafter\n");
  // Replacing f3 cuts the chain to f1, f2, f3. Only the typed source command gives feedback; those
  // inside the files do not count as typed.
  write_file("f3.cm", "echo third\n");
  EXPECT_EQ(run_typed("source f1.cm"), "Executing source command with file f1.cm\nthird\n");
  EXPECT_EQ(run("source"), "source: not enough arguments\n");
}

// Starts without QSHOME, then sets it and checks which files are read, in which order, and which
// missing ones are mentioned. The order of the steps matters, since later parts rely on the
// environment, the directory and the files set up before.
TEST_F(CommandTest, StandardCommandFiles) {
  std::string home = path("home");
  std::string qshome = path("qs");
  std::filesystem::create_directories(path("work"));
  write_file("qs/standard/prog.cm", "echo std cm\n");
  write_file("qs/standard/prog.cmd", "echo std cmd\n");
  write_file("home/old.cmd", "echo home old\n");
  write_file("work/prog.cmd", "echo local cmd\n");
  setenv("HOME", home.c_str(), 1);
  // A program's own command file is looked for in the current directory, so nothing below means
  // anything if this fails.
  ASSERT_EQ(chdir(path("work").c_str()), 0);

  OutputCapture out;
  // Without QSHOME nothing is read; a file the program was given, or its own file when it is
  // there, is named once.
  struct NoHome {
    const char *module;
    const char *local;
    const char *warned;  // nullptr: nothing said
  } no_home[] = {
      {"prog", "prog.cm", "prog.cm"},          // work/prog.cmd exists
      {"prog", "given.cm", "given.cm"},        // given, though missing
      {"prog", "/abs/mine.cmd", "/abs/mine.cmd"},
      {"other", "other.cm", nullptr},          // the default name, and no such file
  };
  for (const NoHome &c : no_home) {
    SCOPED_TRACE(c.local);
    out.clear();
    // The call fails with the same error number whether or not it printed a warning, so the output
    // has to be checked separately.
    EXPECT_FALSE(TutCommandParseStd(c.module, 0, c.local));
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
    EXPECT_EQ(out.text(), c.warned == nullptr ? std::string()
                                              : "WARNING: QSHOME is not set: command file <" + std::string(c.warned) +
                                                    "> is not read.\n");
  }
  out.clear();

  setenv("QSHOME", qshome.c_str(), 1);
  // The files come in the order QSHOME, HOME, current directory. Under QSHOME both endings exist,
  // so prog.cm is read and prog.cmd only warned about. HOME has just the file of the old module
  // name, old.cmd. In the current directory prog.cm is missing and prog.cmd takes its place.
  EXPECT_TRUE(TutCommandParseStdInternal("prog", 1, "prog.cm", "old", nullptr));
  EXPECT_EQ(out.text(), "std cm\nWARNING: Both old <" + qshome + "/standard/prog.cmd> and new <" + qshome +
                            "/standard/prog.cm> exist: please rename old one.\nhome old\nlocal cmd\n");
  out.clear();
  // The optional files (under QSHOME and HOME, and a program's own file of the default name)
  // say nothing when they are not there; an own file given by another name is reported.
  EXPECT_TRUE(TutCommandParseStd("other", 0, "mine.cmd"));
  EXPECT_EQ(out.text(), "Cannot open command file <mine.cmd> for reading.\n");
  for (const char *module : {"qsserver", "qsmon", "other"}) {
    out.clear();
    EXPECT_TRUE(TutCommandParseStd(module, 0, (std::string(module) + ".cm").c_str()));
    EXPECT_EQ(out.text(), "") << module;
  }
  out.clear();
  EXPECT_TRUE(TutCommandParseStdInternal("qsmon", 0, "qsmon.cm", "qsmonitor", "qsmonitor.cm"));
  EXPECT_EQ(out.text(), "");

  struct Bad {
    const char *module;
    T_INT4 flag;
    const char *local;
    const char *old_module;
    const char *old_local;
    T_INT4 err;
  } bad[] = {
      {nullptr, 0, "a.cm", nullptr, nullptr, T_ERR_NULL_PTR},
      {"a", 0, nullptr, nullptr, nullptr, T_ERR_NULL_PTR},
      {"a", 2, "a.cm", nullptr, nullptr, T_ERR_VAL_INVALID},
      {"a", 0, "a.cm", nullptr, "b.cm", T_ERR_VAL_INVALID},
      {"a", 0, "a.cmd", "b", "b.cm", T_ERR_VAL_INVALID},
  };
  // QSHOME is set by now. That matters for the null rows, because a missing QSHOME gives the same
  // T_ERR_NULL_PTR and would hide whether the argument was checked.
  for (const auto &b : bad) {
    EXPECT_FALSE(TutCommandParseStdInternal(b.module, b.flag, b.local, b.old_module, b.old_local));
    EXPECT_EQ(TutErrNumGet(), b.err);
  }
}

// Looks up help in the common files, then in a program's own file, and at last without QSHOME. The
// variable is read anew for each request, so setting and unsetting it in one process takes effect
// at once.
TEST_F(CommandTest, HelpFiles) {
  // An entry is a name, then the usage shown in the command list, then one string for each line of
  // help text. That is why "help" lists "echo words" while the help for echo prints the two lines
  // after it.
  write_file("qs/help/commands/common.hlp",
             "// help for every program\n"
             "echo \"echo words\" \"Prints its words.\" \"Quoted text loses its quotes.\"\n"
             "alias \"alias [name [text]]\" \"Shows or sets aliases.\"\n");
  // The good entry stands before the broken one on purpose: a search that ends at echo never
  // reaches the fault, while a search for alias does.
  write_file("qs/help/commands/helptest.hlp", "echo \"echo for this program\" \"Its own text.\"\nbroken 5\n");
  write_file("qs/help/options/common.hlp", "prompt \"prompt text\" \"The prompt.\"\n");
  setenv("QSHOME", path("qs").c_str(), 1);
  OutputCapture out;
  TutCommandHelpPrint("echo");
  EXPECT_EQ(out.text(), "Prints its words.\nQuoted text loses its quotes.\n");
  out.clear();
  // An unknown name is reported but does not end the string, so the help for alias follows.
  TutCommandParseStr("help nosuch; help alias");
  EXPECT_EQ(out.text(), "ERROR: Unknown Command <nosuch>\nShows or sets aliases.\n");
  out.clear();
  // Two kinds of failure are kept apart: zzz is no option at all, whereas _conn_init_timeout
  // exists but has no help entry.
  TutCommandParseStr("helpopt prompt; helpopt zzz; helpopt _conn_init_timeout");
  EXPECT_EQ(out.text(), "The prompt.\nERROR: Unknown Option <zzz>\nno help available for _conn_init_timeout\n");

  // The command list is sorted, so zhidden would come last if hiding it failed.
  T_COMMAND hidden = TutCommandCreate("zhidden", parse_add);
  TutCommandSetHidden(hidden, T_TRUE);
  out.clear();
  TutCommandParseStr("help");
  EXPECT_EQ(out.text(),
            "Legal Commands Are:\nalias [name [text]]\nno help available for cd\necho words\n"
            "no help available for edit\nno help available for help\nno help available for helpopt\n"
            "no help available for history\nno help available for quit\nno help available for setopt\n"
            "no help available for sh\nno help available for source\nno help available for stats\n"
            "no help available for unalias\nno help available for unsetopt\n");
  TutCommandDestroy(hidden);

  // The program's own file comes first; a broken one is reported and the common file used.
  auto r = run_in_child([] {
    // The program name given here selects helptest.hlp. Doing it in a child keeps the test process
    // without a program name.
    TutInit("helptest");
    TutCommandHelpPrint("echo");
    TutCommandHelpPrint("alias");
    return 0;
  });
  std::string file = path("qs") + "/help/commands/helptest.hlp";
  EXPECT_EQ(r.out, "Its own text.\nERROR: Expected: <string constant>,  Found: <unsigned numeric constant> <5>"
                   "\nFile: " + file + ", Line: 2\nHelp aborted.\nShows or sets aliases.\n");

  unsetenv("QSHOME");
  out.clear();
  TutCommandHelpPrint("echo");
  EXPECT_EQ(out.text(), kNoHelp);
  // Without QSHOME the lists say so once and name what there is.
  out.clear();
  TutCommandParseStr("help");
  EXPECT_EQ(out.text(), "WARNING: Environment variable QSHOME is not set: no help texts, only the names.\n"
                        "Legal Commands Are:\nalias\ncd\necho\nedit\nhelp\nhelpopt\nhistory\nquit\nsetopt\nsh\n"
                        "source\nstats\nunalias\nunsetopt\n");
  out.clear();
  TutCommandParseStr("helpopt");
  const std::string options = out.text();
  // rfind with position 0 can match only at the start, so this checks the beginning of the list
  // without fixing all its options.
  EXPECT_EQ(options.rfind("WARNING: Environment variable QSHOME is not set: no help texts, only the names.\n"
                          "Legal Options Are:\n",
                          0),
            0u)
      << options;
  // The first warning begins at position 0; searching from 1 finds only a second one.
  EXPECT_EQ(options.find("WARNING", 1), std::string::npos) << options;
  EXPECT_NE(options.find("\nprompt\n"), std::string::npos) << options;
}

// The loop runs in children, so each starts with an empty history and has its standard input to
// itself.
TEST_F(CommandTest, InteractiveLoopWithHistory) {
  // "!!" repeats the last command, "!EC" the latest one that starts with those letters in any
  // case, and a lone "!" also the last one. The line of 5 + 5000 characters is over the limit of
  // 4095.
  std::string input =
      "echo first\n\n!!\n!EC\n!zz\nsetopt prompt \"p> \"\necho " + std::string(5000, 'z') +
      "\n!\n!!\nhistory 3\n_sigint incr\n";
  auto r = run_in_child(
      [] {
        TutCommandMainLoop();
        // A string of blanks is not recorded, so the list printed next still ends with entry 8.
        TutCommandRecordString("   ");
        TutCommandParseStr("history");
        return 0;
      },
      input);
  EXPECT_TRUE(r.exited);
  // History keeps the expanded command, not the "!" form: entries 1 to 3 are all "echo first". The
  // blank line, the failed "!zz" and the overlong line get no entry. A command is recorded before
  // it runs, as "history 3" lists itself.
  EXPECT_EQ(r.out,
            "first\nfirst\nfirst\nNo history matching <!zz> available.\n"
            "Option prompt set to \"p> \".\nERROR: Input line is longer than 4095 characters: not run.\n"
            "Option prompt set to \"p> \".\nOption prompt set to \"p> \".\n"
            "   5: setopt prompt \"p> \"\n   6: setopt prompt \"p> \"\n   7: history 3\n"
            "Incrementing interrupt counter.\n"
            // The end of input right after an interrupt does not end the loop.
            "\n"
            "   1: echo first\n   2: echo first\n   3: echo first\n   4: setopt prompt \"p> \"\n"
            "   5: setopt prompt \"p> \"\n   6: setopt prompt \"p> \"\n   7: history 3\n   8: _sigint incr\n");
  auto empty = run_in_child(
      [] {
        TutCommandMainLoop();
        return 0;
      },
      "!!\n!\n");
  EXPECT_EQ(empty.out, "No history available.\nNo history matching <!> available.\n");
  // The greeting and the prompt are for a terminal; every feedback asked for brings the
  // greeting to a pipe too.
  auto typed = run_in_child([] {
    // \x04 at the start of a line is the terminal's end of input, which ends the loop after one
    // more prompt.
    if (!stdin_terminal("echo typed\n\x04")) return 9;
    TutCommandMainLoop();
    return 0;
  });
  EXPECT_EQ(typed.out, "Type 'help' for help.\n> typed\n> ");
  auto always = run_in_child(
      [] {
        // This string is untyped, but the new level already applies to its own feedback.
        TutCommandParseStr("setopt command_feedback always");
        TutCommandMainLoop();
        return 0;
      },
      "echo piped\n");
  EXPECT_EQ(always.out, "Option command_feedback set to always.\nType 'help' for help.\npiped\n");
}

// The first word decides, in any case of letters; another word or a blank line brings the question
// again. A lexer error counts as no and is not asked again.
TEST_F(CommandTest, YesOrNo) {
  struct Case {
    const char *input;
    int answer;
    const char *out;
  } cases[] = {
      {"Y\n", 1, "ok? "},
      {"no thanks\n", 0, "ok? "},
      {"maybe\n\nyes\n", 1, "ok? Please enter yes or no.\nok? Please enter yes or no.\nok? "},
      {"", 0, "ok? "},
      {"\"open\n", 0,
       "ok? ERROR: Found EOF in string constant open\nbad command <open> (type \"help\" for help)\n"},
  };
  for (const auto &c : cases) {
    // The answer travels out as the child's exit code, 1 for yes and 0 for no.
    auto r = run_in_child([] { return TutCommandGetYesOrNo("ok? ") ? 1 : 0; }, c.input);
    EXPECT_TRUE(r.exited) << c.input;
    EXPECT_EQ(r.code, c.answer) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
  }
  // False also means no, so only the error number tells this failure from an answer.
  EXPECT_FALSE(TutCommandGetYesOrNo(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// Prints its argument and whether it was given an object, so the expected text shows both that it
// ran and what it received.
void quit_marker(T_PTR object, T_CB_DATA, T_PTR arg) {
  TutOut("quit callback %s %s\n", static_cast<const char *>(arg), object == nullptr ? "without object" : "?");
}

// The exit code tells how each child ended: 0 when the command ended the process, 7 when it
// returned, 8 when input was used up, 9 when no terminal could be set up. The callback text is
// expected in the rows that quit by force, which includes exit, an alias for "quit force".
TEST_F(CommandTest, Quitting) {
  struct Case {
    const char *line;
    const char *input;
    bool terminal;
    bool exits;
    const char *out;
  } cases[] = {
      {"quit force", "", false, true, "quit callback one without object\nThis process is now exiting.\n"},
      {"exit", "", false, true, "quit callback one without object\nThis process is now exiting.\n"},
      {"QUIT FORCE; echo never", "", false, true, "quit callback one without object\nThis process is now exiting.\n"},
      // At a terminal the question is asked and answered.
      {"quit", "y\n", true, true, "Really quit? This process is now exiting.\n"},
      {"quit", "N\n", true, false, "Really quit? "},
      // From a pipe or a file nobody is asked: the next line stays a command.
      {"quit", "N\n", false, true, "This process is now exiting.\n"},
      {"quit", "", false, true, "This process is now exiting.\n"},
      {"quit now", "", false, false, "Don't know how to quit <now>\n"},
  };
  for (const auto &c : cases) {
    auto r = run_in_child(
        [&c] {
          if (c.terminal && !stdin_terminal(c.input)) return 9;
          TutQuitCbCreate(quit_marker, const_cast<char *>("one"));
          TutCommandParseTypedStr(c.line);
          if (!c.terminal) {
            // The input is still all there for the commands that follow.
            std::string rest(256, '\0');
            // fread returns how many bytes there were, and the string is cut to that length before
            // it is compared.
            rest.resize(std::fread(rest.data(), 1, rest.size(), stdin));
            if (rest != c.input) return 8;
          }
          return 7;
        },
        c.terminal ? "" : c.input);
    // The exit code means something only if the child exited by itself and was not killed by a
    // signal.
    ASSERT_TRUE(r.exited) << c.line << " " << c.input;
    EXPECT_EQ(r.code, c.exits ? 0 : 7) << c.line << " " << c.input;
    EXPECT_EQ(r.out, c.out) << c.line << " " << c.input;
  }
  // Each check returns a number of its own, so a failure names the step. A lookup goes by function
  // and argument together and returns the handle that creation gave.
  auto lookup = run_in_child([] {
    if (TutQuitCbLookup(quit_marker, nullptr) != nullptr || TutErrNumGet() != T_ERR_DOESNT_EXIST) return 1;
    T_CB cb = TutQuitCbCreate(quit_marker, nullptr);
    if (cb == nullptr || TutQuitCbLookup(quit_marker, nullptr) != cb) return 2;
    if (TutQuitCbCreate(nullptr, nullptr) != nullptr || TutErrNumGet() != T_ERR_NULL_PTR) return 3;
    return 0;
  });
  EXPECT_EQ(lookup.code, 0) << lookup.out;
}

}  // namespace
