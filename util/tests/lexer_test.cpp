// The lexer: tokens, accepted values, flexible strings and slot names, errors and their
// functions, hostile input, positions, reserved words, token callbacks and the number
// conversions read with it.
#include <csetjmp>
#include <cmath>
#include <csignal>
#include <fstream>

#include "qstest.h"

namespace {

using qstest::OutputCapture;

// An error function that records the message and returns, so the lexer is left failed.
struct Recorded {
  int calls = 0;
  std::string message;
};

// The argument is the Recorded given as T_LEX_ATT_ERROR_ARG, which must therefore outlive the
// lexer. Every call is counted but only the first text is kept, so a follow-up error shows up in
// the count without hiding the original message.
void record_error(T_LEXER, const char *format, va_list args, T_PTR arg) {
  auto *r = static_cast<Recorded *>(arg);
  char buf[1024];
  vsnprintf(buf, sizeof buf, format, args);
  r->calls++;
  if (r->calls == 1) r->message = buf;
}

// The attribute list is variadic and ends with 0; T_LEX_ATT_WHITE_SPACE takes no value of its own.
// Creation already reads the first token, so an error in it reaches rec before this function
// returns.
T_LEXER string_lexer(const char *text, Recorded *rec, bool white_space = false) {
  if (white_space)
    return TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, record_error, T_LEX_ATT_ERROR_ARG, rec,
                        T_LEX_ATT_WHITE_SPACE, 0);
  return TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, record_error, T_LEX_ATT_ERROR_ARG, rec, 0);
}

struct Tok {
  T_INT4 token;
  std::string text;
  // Lets the token vectors be compared as a whole with EXPECT_EQ.
  bool operator==(const Tok &o) const { return token == o.token && text == o.text; }
};

// Used by the test framework to print the token number and text when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Tok &t) { return os << "{" << t.token << ", \"" << t.text << "\"}"; }

// Every token up to the end, accepting each.
std::vector<Tok> tokens_of(T_LEXER lx) {
  std::vector<Tok> out;
  // The loop also ends after an error, because a failed lexer stands at the end of input.
  while (lx->token != T_TOK_EOF) {
    // The text is copied by its length, since a token may contain a NUL byte. It has to be copied
    // before the accept, which reads the next token into the lexer.
    out.push_back({lx->token, std::string(lx->token_buffer, static_cast<size_t>(lx->token_size))});
    TutLexAccept(lx, lx->token);
  }
  return out;
}

// Unlike the overload above, which leaves the lexer to its caller, this one creates and destroys
// it.
std::vector<Tok> tokens_of(const std::string &text, Recorded *rec, bool white_space = false) {
  T_LEXER lx = string_lexer(text.c_str(), rec, white_space);
  auto out = tokens_of(lx);
  TutLexDestroy(lx);
  return out;
}

class LexerTest : public qstest::QsTest {};

TEST_F(LexerTest, TokenTable) {
  // Token kinds are written as raw numbers, so renumbering a constant fails here: 0 is an
  // identifier, -1 a pattern, -38 a number, -39 a string and -43 an error token. A second dot ends
  // a number and starts the next, so 1.5.3 gives 1.5 and .3. There is no == token, only two times
  // =. String text comes without its quotes and with escapes resolved, and a backslash before a
  // newline joins the lines.
  struct Case {
    std::string input;
    std::vector<Tok> tokens;
  } cases[] = {
      {"", {}},
      {"a.b", {{0, "a"}, {-26, "."}, {0, "b"}}},
      {".5 5. 1e", {{-38, ".5"}, {-38, "5."}, {-38, "1e"}}},
      {"1.5.3", {{-38, "1.5"}, {-38, ".3"}}},
      {"2.5e-3x", {{-38, "2.5e-3"}, {0, "x"}}},
      {"+ ++ += - -- -= * *= / /= = ==", {{-2, "+"}, {-3, "++"}, {-4, "+="}, {-5, "-"}, {-6, "--"}, {-7, "-="},
                                         {-8, "*"}, {-9, "*="}, {-10, "/"}, {-11, "/="}, {-12, "="}, {-12, "="},
                                         {-12, "="}}},
      {"<> < <= > >= := :", {{-13, "<>"}, {-14, "<"}, {-15, "<="}, {-16, ">"}, {-17, ">="}, {-18, ":="}, {-25, ":"}}},
      {"()[]{},;!$^@#&~|\\", {{-19, "("}, {-20, ")"}, {-21, "["}, {-22, "]"}, {-23, "{"}, {-24, "}"}, {-27, ","},
                              {-28, ";"}, {-29, "!"}, {-30, "$"}, {-31, "^"}, {-32, "@"}, {-33, "#"}, {-35, "&"},
                              {-36, "~"}, {-37, "|"}, {-40, "\\"}}},
      {"%a a%b?c? _x1", {{-34, "%"}, {0, "a"}, {-1, "a%b?c?"}, {0, "_x1"}}},
      {"?x? a?b", {{-1, "?x?"}, {-43, "a?b"}}},
      {"?a?b?c", {{-43, "?a?b?"}, {0, "c"}}},
      {"'`\x01\xff z", {{-43, "'"}, {-43, "`"}, {-43, "\x01"}, {-43, "\xff"}, {0, "z"}}},
      {"\"a\\tb\\n\\\"\\\\\" \"x\\\ny\"", {{-39, "a\tb\n\"\\"}, {-39, "xy"}}},
      {"x(*c*)y/*d**/z//e\nw", {{0, "x"}, {0, "y"}, {0, "z"}, {0, "w"}}},
  };
  for (const auto &c : cases) {
    Recorded rec;
    EXPECT_EQ(tokens_of(c.input, &rec), c.tokens) << c.input;
    // Error tokens such as a?b are handed to the parser like other tokens, without a call to the
    // error function.
    EXPECT_EQ(rec.calls, 0) << c.input << ": " << rec.message;
  }
}

TEST_F(LexerTest, WhiteSpaceTokensOnlyWithTheFlag) {
  Recorded rec;
  auto with = tokens_of("a (*c*)  b", &rec, true);
  // A run of blanks is one token, and a comment is a token of its own with its delimiters kept.
  std::vector<Tok> want = {{0, "a"}, {-41, " "}, {-41, "(*c*)"}, {-41, "  "}, {0, "b"}};
  EXPECT_EQ(with, want);
  EXPECT_EQ(tokens_of("a (*c*)  b", &rec).size(), 2u);
}

TEST_F(LexerTest, EndOfInputRepeats) {
  Recorded rec;
  T_LEXER lx = string_lexer("", &rec);
  EXPECT_EQ(lx->token, T_TOK_EOF);
  // Accepting the end of input does not move past it, so a parser that asks once more gets the
  // same token and no error.
  TutLexAccept(lx, T_TOK_EOF);
  TutLexAccept(lx, T_TOK_EOF);
  EXPECT_EQ(lx->token, T_TOK_EOF);
  EXPECT_EQ(rec.calls, 0);
  TutLexDestroy(lx);
}

TEST_F(LexerTest, LinesAreCounted) {
  Recorded rec;
  T_LEXER lx = string_lexer("a\n(*\n*)\n// c\n\"s\" b", &rec);
  TutLexAcceptId(lx);
  TutLexAccept(lx, T_TOK_STRING);
  EXPECT_EQ(lx->line, 5);
  TutLexDestroy(lx);
}

TEST_F(LexerTest, AcceptedValues) {
  Recorded rec;
  // Each accept stores the value of the token it consumed in id, num or str, while lx->token
  // already describes the next one. The value must be used before a later accept replaces it.
  T_LEXER lx = string_lexer("MixedCase -7 +2.5 12 \"str\" ?P? TrUe", &rec);
  TutLexAcceptId(lx);
  // Identifiers, and patterns below, are turned to lower case unless the lexer was created as case
  // sensitive.
  EXPECT_STREQ(lx->id, "mixedcase");
  // The sign is a separate token, so this call consumes two tokens and combines them into -7.
  TutLexAcceptSignedInt(lx);
  EXPECT_EQ(lx->num, -7.0);
  TutLexAcceptSignedReal(lx);
  EXPECT_EQ(lx->num, 2.5);
  TutLexAcceptUnsignedInt(lx);
  EXPECT_EQ(lx->num, 12.0);
  TutLexAccept(lx, T_TOK_STRING);
  EXPECT_STREQ(lx->str.str, "str");
  TutLexAcceptPattern(lx);
  EXPECT_STREQ(lx->id, "?p?");
  // The boolean is returned instead of stored in the lexer, and its spelling is accepted in any
  // case.
  EXPECT_EQ(TutLexAcceptBool(lx), T_TRUE);
  EXPECT_EQ(lx->token, T_TOK_EOF);
  EXPECT_EQ(rec.calls, 0) << rec.message;
  TutLexDestroy(lx);

  // T_LEX_ATT_CASE_SENSITIVE takes no value, so the 0 after it ends the list.
  T_LEXER cs = TutLexCreate(T_LEX_ATT_STRING, "MixedCase", T_LEX_ATT_CASE_SENSITIVE, 0);
  TutLexAcceptId(cs);
  EXPECT_STREQ(cs->id, "MixedCase");
  TutLexDestroy(cs);
}

TEST_F(LexerTest, SyntaxErrorTexts) {
  using Fn = void (*)(T_LEXER);
  struct Case {
    const char *input;
    Fn accept;
    const char *message;
  } cases[] = {
      {"7.5", TutLexAcceptSignedInt, "ERROR: Expected: signed integer,  Found: signed real <7.5>"},
      {"-7.5", TutLexAcceptSignedInt, "ERROR: Expected: signed integer,  Found: signed real <-7.5>"},
      {"3000000000", TutLexAcceptSignedInt, "ERROR: Expected: signed integer,  Found: signed real <3000000000>"},
      {"1e400", TutLexAcceptUnsignedInt, "ERROR: Expected: signed integer,  Found: signed real <1e400>"},
      {"-7", TutLexAcceptUnsignedInt, "ERROR: Expected: <unsigned numeric constant>,  Found: - <->"},
      {"x", TutLexAcceptSignedReal, "ERROR: Expected: <unsigned numeric constant>,  Found: <identifier> <x>"},
      {"5", TutLexAcceptId, "ERROR: Expected: <identifier>,  Found: <unsigned numeric constant> <5>"},
      {"yes", [](T_LEXER lx) { TutLexAcceptBool(lx); }, "ERROR: Expected: boolean constant,  Found: <identifier> <yes>"},
      {",", TutLexAcceptFileName, "ERROR: Expected: flexible string,  Found: , <,>"},
      {";", TutLexAcceptSlot, "ERROR: Expected: slot name,  Found: ; <;>"},
      {"ab", TutLexAcceptSlot, "ERROR: slot name <ab> does not contain any dots"},
      {"a.b.", TutLexAcceptSlot, "ERROR: slot name <a.b.> cannot end with a dot"},
      {".a.b", TutLexAcceptSlot, "ERROR: slot name <.a.b> cannot start with a dot"},
      {"\"abc", TutLexAcceptId, "ERROR: Found EOF in string constant abc"},
      {"\"ab\ncd\"", TutLexAcceptId, "ERROR: Found newline in string constant ab"},
      {"(* a (* b *) *)", TutLexAcceptId,
       "ERROR: Start Of Nested Comment\nComment began on line 1, nesting occured on line 1"},
      {"x\n/* never closed\n", TutLexAcceptId, "ERROR: No Closing Comment */ Found\nFor Comment Started on Line Number 2"},
      {"a??b", TutLexAcceptId, "ERROR: Pattern <a\?\?> Has Two Adjacent Question Marks\n"},
  };
  for (const auto &c : cases) {
    Recorded rec;
    T_LEXER lx = string_lexer(c.input, &rec);
    // For input such as an unclosed string the error is already raised while the lexer is created.
    // The accept then meets a failed lexer and stays silent, which is why the count is 1 whether
    // the error came from reading or from accepting.
    c.accept(lx);
    EXPECT_EQ(rec.calls, 1) << c.input;
    EXPECT_EQ(rec.message, c.message) << c.input;
    TutLexDestroy(lx);
  }
}

TEST_F(LexerTest, IdentifierLimitIs63) {
  std::string ok(63, 'a');
  std::string bad(64, 'b');
  Recorded rec;
  T_LEXER lx = string_lexer(ok.c_str(), &rec);
  TutLexAcceptId(lx);
  EXPECT_EQ(std::string(lx->id), ok);
  TutLexDestroy(lx);
  EXPECT_EQ(rec.calls, 0);
  lx = string_lexer(bad.c_str(), &rec);
  // The overlong identifier is the first token, so creation alone reports it and no accept is
  // needed. The message quotes all 64 characters. The same rec can be reused because the
  // 63-character case left its count at 0.
  EXPECT_EQ(rec.message, "ERROR: utLexIdOrPattern\nIdentifier Too Long\n<" + bad + ">");
  TutLexDestroy(lx);
}

// An error function that returns must end the parse: the lexer stays usable, stands at the end
// and reports nothing more.
TEST_F(LexerTest, ReturningErrorFunctionEndsTheParse) {
  Recorded rec;
  T_LEXER lx = string_lexer("a 7.5 b c", &rec);
  TutLexAcceptId(lx);
  // 7.5 is not an integer, so this accept fails and the rest of the input, b and c, is given up.
  TutLexAcceptSignedInt(lx);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(lx->token, T_TOK_EOF);
  // None of these three accepts matches the end of input, yet the failed lexer reports none of
  // them.
  TutLexAcceptId(lx);
  TutLexAccept(lx, T_TOK_STRING);
  TutLexAcceptFileName(lx);
  EXPECT_EQ(rec.calls, 1);
  TutLexDestroy(lx);
}

TEST_F(LexerTest, DefaultErrorFunctionThatReturnsLeavesTheLexerFailed) {
  // Makes the fatal error function return instead of ending the process; without it the test could
  // not look at the lexer afterwards.
  setenv("QS_FATAL_ERROR_CONTINUE", "1", 1);
  FILE *report = tmpfile();
  // Two outputs are kept apart here: the lexer's own message goes to the captured output and the
  // fatal error report to this temporary file.
  ASSERT_TRUE(TutSetFatalErrorFile(report));
  OutputCapture out;
  T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, "\"open", 0);
  EXPECT_EQ(lx->token, T_TOK_EOF);
  TutLexAcceptId(lx);
  TutLexAccept(lx, T_TOK_NUMBER);
  TutLexDestroy(lx);
  EXPECT_EQ(out.text(), "ERROR: Found EOF in string constant open");
  rewind(report);
  std::string fatal;
  for (int c; (c = fgetc(report)) != EOF;) fatal += static_cast<char>(c);
  EXPECT_NE(fatal.find("Lexer Error at line 1 (no file name)"), std::string::npos) << fatal;
  // The first and the last occurrence are at the same place only if the text appears once, so the
  // two accepts after the failure added no report.
  EXPECT_EQ(fatal.find("Lexer Error"), fatal.rfind("Lexer Error")) << "reported once";
  // The library must stop using the temporary file before it is closed.
  TutSetFatalErrorFile(stdout);
  fclose(report);
}

TEST_F(LexerTest, DefaultErrorFunctionIsFatal) {
  // Creation succeeds, since x is a valid token; the fatal error comes from the accept that asks
  // for a number.
  EXPECT_EXIT(
      {
        qstest::stdout_to_stderr();
        setenv("QS_FATAL_ERROR_ABORT", "1", 1);
        T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, "x", 0);
        TutLexAccept(lx, T_TOK_NUMBER);
      },
      testing::KilledBySignal(SIGABRT), "Lexer Error at line 1 \\(no file name\\)");
}

TEST_F(LexerTest, MissingFileIsFatal) {
  EXPECT_EXIT(
      {
        qstest::stdout_to_stderr();
        setenv("QS_FATAL_ERROR_ABORT", "1", 1);
        TutLexCreate(T_LEX_ATT_FILE_NAME, "no_such_file.cm", 0);
      },
      testing::KilledBySignal(SIGABRT), "TutLexCreate: cannot open file <no_such_file.cm> for reading.");
}

TEST_F(LexerTest, LongjmpErrorFunctions) {
  OutputCapture out;
  jmp_buf jump;
  // A local variable changed between setjmp and longjmp has a defined value after the jump only if
  // it is volatile.
  volatile int where = 0;
  if (setjmp(jump) == 0) {
    // The string is never closed, so the error function jumps out of TutLexCreate itself. No lexer
    // is returned, and the line that sets 1 is not reached.
    TutLexCreate(T_LEX_ATT_STRING, "\"x", T_LEX_ATT_ERROR_FUNC, TutLexLongjmpErrorFunc, T_LEX_ATT_ERROR_ARG, &jump, 0);
    where = 1;
  } else {
    where = 2;
  }
  EXPECT_EQ(where, 2);
  EXPECT_EQ(out.text(), "ERROR: Found EOF in string constant x\nFile: <NONE>, Line: 1\n");

  out.clear();
  volatile bool jumped = false;
  // The first return of setjmp is 0 and leads to the else branch, where the mismatch is raised.
  // The quiet function jumps back with 42, which selects this branch, and prints nothing.
  if (setjmp(jump) == 42) {
    jumped = true;
  } else {
    T_LEXER lx =
        TutLexCreate(T_LEX_ATT_STRING, "a b", T_LEX_ATT_ERROR_FUNC, TutLexQuietLongjmpErrorFunc, T_LEX_ATT_ERROR_ARG,
                     &jump, 0);
    TutLexAccept(lx, T_TOK_NUMBER);
  }
  EXPECT_TRUE(jumped);
  EXPECT_EQ(out.text(), "");
}

TEST_F(LexerTest, ProcessWideErrorFunction) {
  // The lambda below has to convert to a plain function pointer and so cannot capture anything; a
  // static object is usable in it without a capture.
  static Recorded rec;
  ASSERT_FALSE(TutLexSetUserErrorFunc(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  ASSERT_TRUE(TutLexSetUserErrorFunc([](T_LEXER lx, const char *f, va_list a, T_PTR) { record_error(lx, f, a, &rec); }));
  T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, "x", 0);
  // This lexer was created without an error function of its own, so the process-wide one receives
  // the error. In the expected text the first comma is the name of the token and the second
  // belongs to the message.
  TutLexAccept(lx, T_TOK_COMMA);
  EXPECT_EQ(rec.message, "ERROR: Expected: ,,  Found: <identifier> <x>");
  TutLexDestroy(lx);
}

TEST_F(LexerTest, UnknownEscapeWarnsAndKeepsBoth) {
  OutputCapture out;
  Recorded rec;
  T_LEXER lx = string_lexer("\"a\\qb\"", &rec);
  TutLexAccept(lx, T_TOK_STRING);
  // An unknown escape is no syntax error: backslash and letter both stay in the value, and only a
  // warning is printed.
  EXPECT_STREQ(lx->str.str, "a\\qb");
  EXPECT_EQ(out.text(), "WARNING: unknown escape sequence \\q at line 1 of file <\?\?\?>\n");
  TutLexDestroy(lx);
}

TEST_F(LexerTest, FlexibleStrings) {
  // Set before lexing, so that one input names a variable that exists and another one that does
  // not.
  setenv("QS_LEX_TEST_DIR", "/opt/x", 1);
  // A flexible string skips leading blanks and ends before a blank, comma or semicolon unless it
  // is quoted. $$ stands for one $, and a known variable is replaced by its value. An unknown one
  // stays as text with its name in lower case, and a $ with no name after it is kept.
  struct Case {
    const char *input;
    const char *value;
    T_INT4 next;
  } cases[] = {
      {"  abc/def.cm more", "abc/def.cm", T_TOK_IDENTIFIER},
      {"\"two words\" x", "two words", T_TOK_IDENTIFIER},
      {"a,b", "a", T_TOK_COMMA},
      {"$$x;", "$x", T_TOK_SEMICOLON},
      {"$QS_LEX_TEST_DIR/f", "/opt/x/f", T_TOK_EOF},
      {"$QS_LEX_UNSET_Q/f", "$qs_lex_unset_q/f", T_TOK_EOF},
      {"$/x", "$/x", T_TOK_EOF},
      {"tcp:_node:5101", "tcp:_node:5101", T_TOK_EOF},
  };
  for (const auto &c : cases) {
    Recorded rec;
    T_LEXER lx = string_lexer(c.input, &rec);
    TutLexAcceptFileName(lx);
    EXPECT_STREQ(lx->str.str, c.value) << c.input;
    // The token that ended the string is not lost: for a,b the value is a and the comma is the
    // next token.
    EXPECT_EQ(lx->token, c.next) << c.input;
    // White space tokens must be off again after the accept, or the parser would start to see
    // blanks.
    EXPECT_EQ(lx->white_space_flag, T_FALSE);
    EXPECT_EQ(rec.calls, 0) << rec.message;
    TutLexDestroy(lx);
  }
}

TEST_F(LexerTest, SlotNames) {
  Recorded rec;
  T_LEXER lx = string_lexer(" a.B.c alias x.y", &rec);
  TutLexAcceptSlot(lx);
  // Slot names keep their capital letters, unlike identifiers, and the leading blank is not part
  // of the name.
  EXPECT_STREQ(lx->str.str, "a.B.c");
  // The result tells the two kinds apart: false for a name without a dot, true for one with a dot
  // such as x.y. TutLexAcceptSlot would refuse the first.
  EXPECT_EQ(TutLexAcceptSlotOrAlias(lx), T_FALSE);
  EXPECT_STREQ(lx->str.str, "alias");
  EXPECT_EQ(TutLexAcceptSlotOrAlias(lx), T_TRUE);
  EXPECT_EQ(lx->token, T_TOK_EOF);
  EXPECT_EQ(rec.calls, 0) << rec.message;
  TutLexDestroy(lx);
}

TEST_F(LexerTest, SkipToEoln) {
  Recorded rec;
  T_LEXER lx = string_lexer("first (* c *) // x\nnext", &rec);
  // Drops the current token and the rest of its line, then reads the first token of the next line.
  // Blanks and comments may follow the current token; anything else is an error, as the second
  // input shows.
  TutLexSkipToEoln(lx);
  EXPECT_EQ(lx->token, T_TOK_IDENTIFIER);
  EXPECT_STREQ(lx->token_buffer, "next");
  EXPECT_EQ(lx->line, 2);
  TutLexDestroy(lx);
  lx = string_lexer("first (x\n", &rec);
  TutLexSkipToEoln(lx);
  EXPECT_EQ(rec.message, "ERROR: Unexpected token: (x found.\n");
  TutLexDestroy(lx);
}

// A NUL byte in a stream is an error token of its own; the rest of the block is still read.
TEST_F(LexerTest, NulByteInStreamIsAnErrorToken) {
  const char data[] = "a\0b \"s\" c";
  {
    std::ofstream f("nul.txt", std::ios::binary);
    // The size leaves out the literal's closing NUL but keeps the one in the middle, where
    // streaming the array as a string would stop. The enclosing block closes the file before the
    // lexer opens it.
    f.write(data, sizeof data - 1);
  }
  Recorded rec;
  T_LEXER lx = TutLexCreate(T_LEX_ATT_FILE_NAME, "nul.txt", T_LEX_ATT_ERROR_FUNC, record_error,
                            T_LEX_ATT_ERROR_ARG, &rec, 0);
  // The NUL has to be built with a length, as a string literal would give an empty text.
  std::vector<Tok> want = {{0, "a"}, {-43, std::string(1, '\0')}, {0, "b"}, {-39, "s"}, {0, "c"}};
  EXPECT_EQ(tokens_of(lx), want);
  TutLexDestroy(lx);

  const char in_string[] = "\"a\0b\"";
  FILE *f = fmemopen(const_cast<char *>(in_string), sizeof in_string - 1, "r");
  lx = TutLexCreate(T_LEX_ATT_FILE, f, T_LEX_ATT_ERROR_FUNC, record_error, T_LEX_ATT_ERROR_ARG, &rec, 0);
  // Inside a string the NUL is a real error, raised while the lexer is created. rec keeps only the
  // first message, so this also shows that the bare NUL above raised none.
  EXPECT_EQ(rec.message, "ERROR: Found NUL byte in string constant a");
  TutLexDestroy(lx);
  // The stream belongs to the caller, so it is closed here, after the lexer is gone.
  fclose(f);
}

// Positions are true stream offsets, also far into a large file and with a custom read function.
TEST_F(LexerTest, PositionInFile) {
  {
    std::ofstream f("big.txt");
    // Each line is 8 letters and a newline, 9 bytes, which makes 360000 bytes for 40000 lines.
    for (int i = 0; i < 40000; ++i) f << "abcdefgh\n";
  }
  auto check = [](T_LEXER lx) {
    for (int k = 0; k < 40000; ++k) {
      if (k % 997 == 0 || k == 39999) {
        // The position is the end of the current token, not its start: before token k is accepted
        // it is 9 * k + 8, so 8 for the first token and 17 for the second. Every token is
        // accepted, but only every 997th and the last are checked.
        ASSERT_EQ(TutLexGetCurrentPositionInFile(lx), 9 * k + 8) << k;
      }
      TutLexAcceptId(lx);
    }
    EXPECT_EQ(lx->token, T_TOK_EOF);
    // At the end of input the last newline has been read as well, which gives the full file size.
    EXPECT_EQ(TutLexGetCurrentPositionInFile(lx), 360000);
  };
  T_LEXER lx = TutLexCreate(T_LEX_ATT_FILE_NAME, "big.txt", 0);
  check(lx);
  TutLexDestroy(lx);

  ASSERT_TRUE(TutSetFileReadFunc([](T_PTR buf, T_INT4 count, FILE *f) -> T_INT4 {
    // Delivers at most 7 bytes per call, fewer than a line has, so tokens are cut at read
    // boundaries. A short read must not be taken for the end of the file, and positions must add
    // up across many small blocks.
    return static_cast<T_INT4>(fread(buf, 1, count > 7 ? 7 : static_cast<size_t>(count), f));
  }));
  lx = TutLexCreate(T_LEX_ATT_FILE_NAME, "big.txt", 0);
  check(lx);
  TutLexDestroy(lx);
  // The read function is process-wide, so it is taken out again before other lexers read files.
  TutSetFileReadFunc(nullptr);

  T_LEXER s = TutLexCreate(T_LEX_ATT_STRING, "ab cd", 0);
  EXPECT_EQ(TutLexGetCurrentPositionInFile(s), 2);
  TutLexDestroy(s);
}

TEST_F(LexerTest, StreamStaysOpen) {
  FILE *f = tmpfile();
  fputs("x y", f);
  rewind(f);
  T_LEXER lx = TutLexCreate(T_LEX_ATT_FILE, f, 0);
  TutLexAcceptId(lx);
  TutLexDestroy(lx);
  EXPECT_EQ(fseek(f, 0, SEEK_SET), 0) << "the caller's stream is still open";
  fclose(f);
}

TEST_F(LexerTest, LongTokensGrowTheBuffer) {
  std::string big = "\"" + std::string(100000, 'q') + "\" " + std::string(5000, '7');
  Recorded rec;
  T_LEXER lx = string_lexer(big.c_str(), &rec);
  TutLexAccept(lx, T_TOK_STRING);
  EXPECT_EQ(lx->str.length, 100000);
  // The buffer needs room for the 100000 characters and a closing NUL, hence 100001.
  EXPECT_GE(T_GLEX_MAX_TOKEN_SIZE(lx), 100001);
  TutLexAccept(lx, T_TOK_NUMBER);
  // A number of 5000 digits is beyond the range of a double; it becomes infinity and is not a
  // syntax error.
  EXPECT_TRUE(std::isinf(lx->num));
  EXPECT_EQ(rec.calls, 0);
  TutLexDestroy(lx);
}

TEST_F(LexerTest, CreateAttributeWarnings) {
  OutputCapture out;
  // An unknown attribute is skipped alone, without a value, so the list is read correctly from
  // T_LEX_ATT_STRING on. Of two input strings the later one is used. A null error argument counts
  // as given, so its repetition draws a warning too.
  T_LEXER lx = TutLexCreate(99, T_LEX_ATT_STRING, "a", T_LEX_ATT_STRING, "b", T_LEX_ATT_ERROR_ARG, nullptr,
                            T_LEX_ATT_ERROR_ARG, nullptr, 0);
  EXPECT_STREQ(lx->token_buffer, "b");
  EXPECT_EQ(out.text(),
            "WARNING: TutLexCreate: unknown lex att 99\n"
            "WARNING: TutLexCreate: lexer already has input string.\n"
            "WARNING: TutLexCreate: lexer already has error arg\n");
  TutLexDestroy(lx);
}

TEST_F(LexerTest, ReservedWords) {
  EXPECT_FALSE(TutLexAddReservedWord(nullptr, 5));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  // Zero is refused as a value; it is already the number of the plain identifier token.
  EXPECT_FALSE(TutLexAddReservedWord("zero", 0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  ASSERT_TRUE(TutLexAddReservedWord("Select", 501));
  // Words are compared without regard to case, so this spelling is taken already even though its
  // value differs.
  EXPECT_FALSE(TutLexAddReservedWord("SELECT", 502));
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);

  Recorded rec;
  T_LEXER lx = string_lexer("sElEcT selector", &rec);
  EXPECT_EQ(lx->token, 501);
  // A reserved word can still be accepted where an identifier is wanted, and its lower-case text
  // is stored in id. The match covers the whole word, so selector stays an ordinary identifier.
  TutLexAcceptId(lx);
  EXPECT_STREQ(lx->id, "select");
  EXPECT_EQ(lx->token, T_TOK_IDENTIFIER);
  TutLexDestroy(lx);

  char buf[256];
  EXPECT_STREQ(TutLexTokenToString(501, buf), "select");
  EXPECT_STREQ(TutLexTokenToString(T_TOK_BAR, buf), "|");
  OutputCapture out;
  // An unknown number still yields printable text, along with a warning, so the result can be used
  // in messages.
  EXPECT_STREQ(TutLexTokenToString(9999, buf), "<UNKNOWN TOKEN 9999>");
  EXPECT_EQ(out.text(), "WARNING: TutLexTokenToString: unknown token 9999\n");
  out.clear();
  EXPECT_TRUE(TutLexPrintReservedWords(TutOut));
  EXPECT_NE(out.text().find("Name select, value 501\n"), std::string::npos);
}

int g_token_count = 0;
// The callback data arrives as a generic type and is cast back to the token data. A non-null
// argument limits the count to that one lexer; null counts the tokens of any lexer.
void count_token(T_PTR, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_LEX_TOKEN_CB_DATA>(data);
  if (d->lexer == static_cast<T_LEXER>(arg) || arg == nullptr) g_token_count++;
}

TEST_F(LexerTest, TokenCallbacks) {
  EXPECT_EQ(TutLexTokenCbCreate(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, "a (*c*) b", 0);
  // A callback is looked up by lexer, function and argument together, and before it is created the
  // answer is null.
  EXPECT_EQ(TutLexTokenCbLookup(lx, count_token, lx), nullptr);
  T_CB own = TutLexTokenCbCreate(lx, count_token, lx);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(TutLexTokenCbLookup(lx, count_token, lx), own);
  g_token_count = 0;
  TutLexAcceptId(lx);  // the identifier, then the white space and the comment read after it
  TutLexAcceptId(lx);
  // The five are a, blank, comment, blank and b. The callback sees white space and comments
  // although the parser does not get them as tokens. The end of input is not counted yet, as it
  // has only been read and not accepted.
  EXPECT_EQ(g_token_count, 5);
  T_CB global = TutLexTokenCbCreate(nullptr, count_token, nullptr);
  ASSERT_NE(global, nullptr);
  g_token_count = 0;
  // One token is accepted, and each of the two callbacks counts it once.
  TutLexAccept(lx, T_TOK_EOF);
  EXPECT_EQ(g_token_count, 2) << "own and global callbacks both run";
  // The global callback is not tied to this lexer, so it is destroyed on its own; left in place it
  // would go on counting the tokens of other lexers.
  TutCbDestroy(global);
  TutLexDestroy(lx);
}

TEST_F(LexerTest, NumberConversions) {
  // -1.0 is the unsigned conversion's answer for text it cannot use, and that includes signed
  // numbers: " -3 " is a valid integer and a valid real but still gives -1. Overflow is treated by
  // type: 1e400 is a valid real with the value HUGE_VAL and 3000000000 is a valid real, while
  // neither is a valid integer.
  struct Case {
    const char *text;
    bool real_ok, int_ok;
    T_REAL8 unsigned_value;
  } cases[] = {
      {"12", true, true, 12.0},   {" -3 ", true, true, -1.0},     {"+2.5", true, false, -1.0},
      {"2.5", true, false, 2.5},  {"12x", false, false, -1.0},    {"abc", false, false, -1.0},
      {"", false, false, -1.0},   {"1 2", false, false, -1.0},    {"\"1", false, false, -1.0},
      {"1e400", true, false, HUGE_VAL}, {"3000000000", true, false, 3e9},
  };
  for (const auto &c : cases) {
    // The functions answer whether the text is invalid, so a usable number must give T_FALSE.
    EXPECT_EQ(TutStringToRealInvalid(c.text), c.real_ok ? T_FALSE : T_TRUE) << c.text;
    EXPECT_EQ(TutStringToIntInvalid(c.text), c.int_ok ? T_FALSE : T_TRUE) << c.text;
    EXPECT_EQ(TutStringToUnsignedReal(c.text), c.unsigned_value) << c.text;
  }
  EXPECT_EQ(TutStringToInt("-42"), -42);
  EXPECT_EQ(TutStringToSignedReal("-0.5"), -0.5);
  OutputCapture out;
  // The signed conversions return zero for bad text, which a caller can tell from a real zero only
  // by the warning or by asking the Invalid functions first. The warnings end without a newline,
  // so the two texts run together below.
  EXPECT_EQ(TutStringToInt("12x"), 0);
  EXPECT_EQ(TutStringToSignedReal("x"), 0.0);
  EXPECT_EQ(out.text(),
            "WARNING: TutStringToInt: Unexpected invalid integer detected"
            "WARNING: TutStringToSignedReal: Unexpected invalid real number detected");
}

}  // namespace
