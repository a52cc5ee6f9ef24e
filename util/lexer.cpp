// The lexical analyser: tokens from files, streams and strings, the accept family, flexible
// strings, slot names, reserved words, error functions and token callbacks.
//
// Error functions may leave through longjmp.  Every frame of this file that can be active while
// an error function or a token callback runs therefore holds only trivially destructible
// objects, and no lock is held across those calls.
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "internal.h"

namespace {

// The buffer doubles when full, and 512 is a power of two, so growth lands exactly on
// kMaxTokenSize.
constexpr T_INT4 kInitialTokenSize = 512;
// The token buffer stops growing here; a longer token is reported as an error.
constexpr T_INT4 kMaxTokenSize = 1 << 30;

// Indexed by the negated token number: entry 0 is the identifier and entry 43 the error token. The
// order must therefore follow the token constants; the assertion below checks the count alone.
const char *const kTokenTexts[] = {
    "<identifier>", "<pattern>", "+", "++", "+=", "-", "--", "-=", "*", "*=", "/", "/=", "=", "<>",
    "<", "<=", ">", ">=", ":=", "(", ")", "[", "]", "{", "}", ":", ".", ",", ";", "!", "$", "^",
    "@", "#", "%", "&", "~", "|", "<unsigned numeric constant>", "<string constant>", "\\",
    "<white space>", "<end of file>", "<error>"};
static_assert(sizeof kTokenTexts / sizeof kTokenTexts[0] == 44, "one text per lexer token");

struct ReservedWord {
  char *name;  // lower-cased copy, also the table key
  T_INT4 number;
};

// Process-wide state, read and written under the process mutex.
T_LEX_ERROR_FUNC g_user_error_func = nullptr;
// When null, blocks are read with fread.
T_LEX_READ_FUNC g_read_func = nullptr;
// Created by the first successful request to add a word, so readers must allow for null.
T_HASH_TABLE g_reserved = nullptr;
// The lexer_token callback type once the first token callback made it.
std::atomic<T_CB_TYPE> g_token_cb_type{nullptr};

// These tests use plain ASCII ranges, so the locale has no influence, and they accept the end
// marker -1 as well as byte values.
inline bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
// ASCII capitals lie 32 below their small letters, so 'A' (65) becomes 'a' (97); other bytes pass
// unchanged.
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Numbers convert the same way whatever locale the program chose.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// TutFatalError may return when fatal errors are set to continue; TutLexError then marks the lexer
// as failed.
void default_error_func(T_LEXER lx, const char *format, va_list args, T_PTR /*arg*/) {
  TutVOut(format, args);
  if (lx->input_fname != nullptr)
    TutFatalError("\nLexer Error at line %ld of file %s", static_cast<long>(lx->line), lx->input_fname);
  else
    TutFatalError("\nLexer Error at line %ld (no file name)", static_cast<long>(lx->line));
}

// ---- input ----------------------------------------------------------------------------------

// Reads the next block of the stream; false at the end of the input.
bool reload(T_LEXER lx) {
  FILE *f = lx->input_file;
  if (f == nullptr) return false;
  // errno is put back after the read, so fetching input does not disturb a value the program is
  // still looking at.
  int saved_errno = errno;
  TutProcessMutexLock();
  // The offset is taken before reading, so it names the first byte of the block. It is negative
  // for a stream that cannot tell its position.
  T_INT8 offset = ftello(f);
  T_INT4 n;
  if (g_read_func != nullptr)
    n = g_read_func(lx->input_buffer, T_LEX_BLOCK_SIZE, f);
  else
    n = static_cast<T_INT4>(fread(lx->input_buffer, 1, T_LEX_BLOCK_SIZE, f));
  TutProcessMutexUnlock();
  errno = saved_errno;
  // An installed read function may return any number. Clamping keeps the terminator and input_end
  // inside the buffer, and a negative result counts as the end of input.
  if (n < 0) n = 0;
  if (n > T_LEX_BLOCK_SIZE) n = T_LEX_BLOCK_SIZE;
  lx->block_offset = offset;
  lx->input_buffer[n] = '\0';
  lx->input_ptr = lx->input_buffer;
  lx->input_end = lx->input_buffer + n;
  return n > 0;
}

// Moves to the next input byte.  A stream's block is used up at its end, not at a NUL byte, so
// a NUL inside the input becomes an input byte of its own (and then an error token).
void advance(T_LEXER lx) {
  for (;;) {
    if (lx->input_file != nullptr) {
      // The comparison with input_end, not a test for a zero byte, decides whether the block is
      // used up.
      if (lx->input_ptr != nullptr && lx->input_ptr < lx->input_end) {
        lx->input_char = static_cast<unsigned char>(*lx->input_ptr++);
        return;
      }
    } else if (lx->input_ptr != nullptr && *lx->input_ptr != '\0') {
      // The cast to unsigned char keeps byte 0xFF at 255, distinct from the end marker -1.
      lx->input_char = static_cast<unsigned char>(*lx->input_ptr++);
      return;
    }
    // A string has no stream, so reload returns false at its terminator and the end marker
    // follows.
    if (!reload(lx)) {
      lx->input_char = -1;
      return;
    }
  }
}

// ---- token text -----------------------------------------------------------------------------

void clear_token(T_LEXER lx) {
  lx->token_size = 0;
  lx->token_ptr = lx->token_buffer;
  lx->token_buffer[0] = '\0';
  lx->token_overflow = T_FALSE;
}

void put(T_LEXER lx, char c) {
  // One byte is kept for the terminator: a 512-byte buffer holds 511 characters, and the next one
  // makes it grow to 1024.
  if (lx->token_size + 1 >= lx->max_token_size) {
    if (lx->max_token_size >= kMaxTokenSize) {
      // The character is dropped and only a flag is set here; next_token reports the error once
      // the token has been scanned to its end.
      lx->token_overflow = T_TRUE;
      return;
    }
    lx->max_token_size *= 2;
    lx->token_buffer = static_cast<char *>(T_REALLOC(lx->token_buffer, lx->max_token_size, "lexer token"));
    // Reallocation may move the buffer, so the write position is rebuilt from the token size.
    lx->token_ptr = lx->token_buffer + lx->token_size;
  }
  *lx->token_ptr++ = c;
  lx->token_size++;
  *lx->token_ptr = '\0';
}

// Appends the current input byte to the token text and advances.
void take(T_LEXER lx) {
  put(lx, static_cast<char>(lx->input_char));
  advance(lx);
}

// The error function returned: the parse ends here and the lexer stays at the end for good.
void fail(T_LEXER lx) {
  // Besides the flag, the token becomes end of file, so parser loops that wait for the end stop
  // even if they do not test for failure.
  lx->failed = T_TRUE;
  lx->token = T_TOK_EOF;
  lx->input_char = -1;
  clear_token(lx);
}

// ---- reserved words and token callbacks -----------------------------------------------------

T_INT4 reserved_number(const char *text) {
  // Zero means "not reserved", which works because registered numbers must be positive.
  T_INT4 number = 0;
  T_ERR_STATE saved;
  // Most identifiers are not reserved, and a lookup that finds nothing must not leave its error
  // behind for the program to see.
  TutErrNumSave(&saved);
  TutProcessMutexLock();
  if (g_reserved != nullptr) {
    auto *word = static_cast<ReservedWord *>(TutHashLookup(g_reserved, const_cast<char *>(text)));
    if (word != nullptr) number = word->number;
  }
  TutProcessMutexUnlock();
  TutErrNumRestore(&saved);
  return number;
}

void token_cb_call(T_LEXER lx) {
  T_CB_TYPE type = g_token_cb_type.load(std::memory_order_acquire);
  // Without a callback type no token callback was ever created, so the usual case ends here
  // without touching any list.
  if (type == nullptr) return;
  T_CB_LIST global = nullptr;
  // The list pointer is set back to null on failure, so the choice below does not depend on what
  // the call left in it.
  if (!TutCbTypeGetCbList(type, nullptr, &global)) global = nullptr;
  T_CB_LIST own = lx->token_cb_list;
  // The record lives on this stack frame; a callback must not keep its address after returning.
  T_LEX_TOKEN_CB_DATA_STRUCT data = {nullptr, lx};
  auto *cb_data = reinterpret_cast<T_CB_DATA>(&data);
  if (own != nullptr && global != nullptr)
    TutCbMergeCall(own, global, lx, cb_data);
  else if (own != nullptr)
    TutCbListCall(own, lx, cb_data);
  else if (global != nullptr)
    TutCbListCall(global, lx, cb_data);
}

T_CB_TYPE token_cb_type() {
  T_CB_TYPE type = g_token_cb_type.load(std::memory_order_acquire);
  if (type != nullptr) return type;
  // A failed creation is not stored, so a later call tries again.
  type = qs::cb_type_ensure(T_CB_TYPE_LEXER_TOKEN, "lexer_token", T_CB_GLOBALS_OK, T_CB_DIRECT);
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the finished type.
  if (type != nullptr) g_token_cb_type.store(type, std::memory_order_release);
  return type;
}

// ---- the tokenizer --------------------------------------------------------------------------

void id_or_pattern(T_LEXER lx) {
  T_INT4 token = T_TOK_IDENTIFIER;
  int marks = 0;
  for (;;) {
    int c = lx->input_char;
    // Digits and percent signs are accepted here, but next_token does not enter this function on
    // them. So "a%b" is one identifier, while "%b" is a percent token and an identifier.
    if (is_alpha(c) || is_digit(c) || c == '_' || c == '%') {
      take(lx);
      continue;
    }
    if (c != '?') break;
    token = T_TOK_PATTERN;
    ++marks;
    take(lx);
    // A third mark ends the token right away; the text after it is scanned as the next token.
    if (marks == 3) {
      lx->token = T_TOK_ERROR;
      return;
    }
    if (lx->input_char == '?') {
      take(lx);
      TutLexError(lx, "ERROR: Pattern <%s> Has Two Adjacent Question Marks\n", lx->token_buffer);
      return;
    }
  }
  // The question marks of a pattern count towards the limit too. accept_current relies on this
  // check when it copies the text into id.
  if (lx->token_size > T_LEX_MAX_ID_LEN) {
    TutLexError(lx, "ERROR: utLexIdOrPattern\nIdentifier Too Long\n<%s>", lx->token_buffer);
    return;
  }
  if (token == T_TOK_IDENTIFIER) {
    T_INT4 number = reserved_number(lx->token_buffer);
    // A reserved word's own positive number becomes the token. This is why tests for "any
    // identifier" compare with >= T_TOK_IDENTIFIER.
    lx->token = number > 0 ? number : T_TOK_IDENTIFIER;
  } else {
    lx->token = marks == 2 ? T_TOK_PATTERN : T_TOK_ERROR;
  }
}

void take_digits(T_LEXER lx) {
  while (is_digit(lx->input_char)) take(lx);
}

// A number; has_point: the token already holds a leading point.
void number(T_LEXER lx, bool has_point) {
  if (!has_point) {
    take_digits(lx);
    // The point is taken without looking further, so "1." is a number. In "1.5e-3" the digits, the
    // point, the fraction and the signed exponent are gathered in turn into one token.
    if (lx->input_char == '.') {
      take(lx);
      has_point = true;
    }
  }
  if (has_point) take_digits(lx);
  if (lx->input_char == 'e' || lx->input_char == 'E') {
    take(lx);
    if (lx->input_char == '+' || lx->input_char == '-') take(lx);
    take_digits(lx);
  }
  lx->token = T_TOK_NUMBER;
}

// The token text receives the decoded characters without the quotes. Each error returns at once,
// since a lexer whose error function returned is already failed.
void string_constant(T_LEXER lx) {
  advance(lx);  // the opening quote is not part of the text
  for (;;) {
    int c = lx->input_char;
    if (c == '"') {
      advance(lx);
      lx->token = T_TOK_STRING;
      return;
    }
    if (c == -1) {
      TutLexError(lx, "ERROR: Found EOF in string constant %s", lx->token_buffer);
      return;
    }
    if (c == '\n') {
      TutLexError(lx, "ERROR: Found newline in string constant %s", lx->token_buffer);
      return;
    }
    if (c == 0) {
      TutLexError(lx, "ERROR: Found NUL byte in string constant %s", lx->token_buffer);
      return;
    }
    if (c != '\\') {
      take(lx);
      continue;
    }
    // The backslash is skipped, and the character after it decides what goes into the text.
    advance(lx);
    c = lx->input_char;
    switch (c) {
      case 'n': put(lx, '\n'); advance(lx); break;
      case 't': put(lx, '\t'); advance(lx); break;
      case '"': put(lx, '"'); advance(lx); break;
      case '\\': put(lx, '\\'); advance(lx); break;
      // A backslash at the end of a line joins the next line to the string, with neither character
      // in the text.
      case '\n': advance(lx); break;
      case -1:
      case 0:
        break;  // reported by the next round
      default:
        TutWarning("unknown escape sequence \\%c at line %ld of file <%s>\n", c, static_cast<long>(lx->line),
                   lx->input_fname != nullptr ? lx->input_fname : "???");
        // An unknown escape keeps its backslash: \q stays as the two characters \q.
        put(lx, '\\');
        take(lx);
        break;
    }
  }
}

// A block comment from `open` and "*" to "*" and `close`; the opener's first character is in
// the token text and its "*" is the current input byte.
void block_comment(T_LEXER lx, int open, int close) {
  T_INT4 first_line = lx->line;
  // The opening star is consumed before the loop, so it cannot also serve as the closing one:
  // "(*)" is still open.
  take(lx);
  for (;;) {
    int c = lx->input_char;
    if (c == -1) {
      // The line is set back so that an error function reports where the comment began instead of
      // the end of the input.
      lx->line = first_line;
      TutLexError(lx, "ERROR: No Closing Comment *%c Found\nFor Comment Started on Line Number %ld", close,
                  static_cast<long>(first_line));
      return;
    }
    if (c == '*') {
      take(lx);
      if (lx->input_char == close) {
        take(lx);
        return;
      }
      // The byte after the star is not consumed, because it may be another star: in "**)" the
      // second one closes the comment.
      continue;
    }
    if (c == open) {
      take(lx);
      if (lx->input_char == '*') {
        TutLexError(lx, "ERROR: Start Of Nested Comment\nComment began on line %ld, nesting occured on line %ld",
                    static_cast<long>(first_line), static_cast<long>(lx->line));
        return;
      }
      continue;
    }
    if (c == '\n') lx->line++;
    take(lx);
  }
}

// A line comment: the second "/" is the current input byte; the newline ends and belongs to it.
void line_comment(T_LEXER lx) {
  take(lx);
  while (lx->input_char != -1) {
    int c = lx->input_char;
    take(lx);
    if (c == '\n') {
      lx->line++;
      return;
    }
  }
}

void white_space_run(T_LEXER lx) {
  while (is_space(lx->input_char)) {
    if (lx->input_char == '\n') lx->line++;
    take(lx);
  }
}

// A white-space or comment token was read: true when it is to be returned to the parser.
bool white_token(T_LEXER lx) {
  // The token kind is set before the callbacks run, so that they can read it from the lexer. A
  // failure they cause also gives true, which makes next_token stop.
  lx->token = T_TOK_WHITE_SPACE;
  token_cb_call(lx);
  return lx->failed || lx->white_space_flag;
}

// Takes the current byte and, when the next one is `second`, that one too.
T_INT4 one_or_two(T_LEXER lx, T_INT4 alone, int second, T_INT4 both) {
  // Used for operators with one possible second character: ":" followed by "=" yields the assign
  // token, while ":" before anything else yields the colon and leaves the next byte unread.
  take(lx);
  if (lx->input_char != second) return alone;
  take(lx);
  return both;
}

T_INT4 single_char_token(int c) {
  switch (c) {
    case ')': return T_TOK_RPAREN;
    case '[': return T_TOK_LBRACKET;
    case ']': return T_TOK_RBRACKET;
    case '{': return T_TOK_LBRACE;
    case '}': return T_TOK_RBRACE;
    case ',': return T_TOK_COMMA;
    case ';': return T_TOK_SEMICOLON;
    case '!': return T_TOK_BANG;
    case '$': return T_TOK_DOLLAR;
    case '^': return T_TOK_CARET;
    case '@': return T_TOK_AT;
    case '#': return T_TOK_HASH;
    case '%': return T_TOK_PERCENT;
    case '&': return T_TOK_AMPERSAND;
    case '~': return T_TOK_TILDE;
    case '|': return T_TOK_BAR;
    case '\\': return T_TOK_BACKSLASH;
    case '=': return T_TOK_EQUAL;
    default: return T_TOK_ERROR;
  }
}

// Reads one token into the lexer (white space and comments only when white_space_flag is set).
void next_token(T_LEXER lx) {
  for (;;) {
    // Tested on each round, because a callback for skipped white space can make the lexer fail.
    if (lx->failed) return;
    // Text of skipped white space and comments is thrown away here, so the buffer holds the
    // current token alone.
    clear_token(lx);
    int c = lx->input_char;
    if (is_space(c)) {
      white_space_run(lx);
      if (white_token(lx)) return;
      continue;
    }
    // Reserved words also take this path; id_or_pattern tells them apart after the whole word is
    // read.
    if (is_alpha(c) || c == '?' || c == '_') {
      id_or_pattern(lx);
    } else if (is_digit(c)) {
      number(lx, false);
    } else if (c == '"') {
      string_constant(lx);
    } else if (c == '(') {
      // The parenthesis must be taken before its successor can be seen. If a star follows, the
      // parenthesis is already in the comment's text, as block_comment expects.
      take(lx);
      if (lx->input_char != '*') {
        lx->token = T_TOK_LPAREN;
      } else {
        block_comment(lx, '(', ')');
        // After a skipped comment the loop starts over; with white_space_flag set the comment
        // itself is the token, with its text in the buffer.
        if (lx->failed || white_token(lx)) return;
        continue;
      }
    } else if (c == '/') {
      take(lx);
      if (lx->input_char == '*' || lx->input_char == '/') {
        if (lx->input_char == '*')
          block_comment(lx, '/', '/');
        else
          line_comment(lx);
        if (lx->failed || white_token(lx)) return;
        continue;
      }
      if (lx->input_char == '=') {
        take(lx);
        lx->token = T_TOK_SLASH_EQUAL;
      } else {
        lx->token = T_TOK_SLASH;
      }
    } else if (c == '.') {
      take(lx);
      // One byte of lookahead separates ".5", a number, from the dot between two names.
      if (is_digit(lx->input_char))
        number(lx, true);
      else
        lx->token = T_TOK_DOT;
    } else if (c == '+' || c == '-') {
      bool plus = c == '+';
      take(lx);
      // Doubled signs form one token, so "--5" is a decrement and a number, and the signed readers
      // reject it. A number token itself carries no sign.
      if (lx->input_char == c) {
        take(lx);
        lx->token = plus ? T_TOK_PLUS_PLUS : T_TOK_MINUS_MINUS;
      } else if (lx->input_char == '=') {
        take(lx);
        lx->token = plus ? T_TOK_PLUS_EQUAL : T_TOK_MINUS_EQUAL;
      } else {
        lx->token = plus ? T_TOK_PLUS : T_TOK_MINUS;
      }
    } else if (c == '*') {
      lx->token = one_or_two(lx, T_TOK_STAR, '=', T_TOK_STAR_EQUAL);
    } else if (c == ':') {
      lx->token = one_or_two(lx, T_TOK_COLON, '=', T_TOK_ASSIGN);
    } else if (c == '<') {
      take(lx);
      if (lx->input_char == '=') {
        take(lx);
        lx->token = T_TOK_LESS_EQUAL;
      } else if (lx->input_char == '>') {
        take(lx);
        lx->token = T_TOK_NOT_EQUAL;
      } else {
        lx->token = T_TOK_LESS;
      }
    } else if (c == '>') {
      lx->token = one_or_two(lx, T_TOK_GREATER, '=', T_TOK_GREATER_EQUAL);
    } else if (c == -1) {
      lx->token = T_TOK_EOF;
    } else {
      // One-character tokens; every other byte (control bytes and NUL among them, the
      // apostrophe, the back quote, bytes above 0x7F) is an error token.
      lx->token = single_char_token(c);
      take(lx);
    }
    // A scanner may have reported an error; the end token that fail set must then stay as it is.
    if (lx->failed) return;
    // The flag set by put is turned into an error here, when the scanner has finished with the
    // token buffer.
    if (lx->token_overflow) {
      TutLexError(lx, "ERROR: Token longer than %ld characters\n", static_cast<long>(kMaxTokenSize - 1));
      return;
    }
    if (QS_DBG(T_DBG_LEXER))
      TutDebug("utLexGetNextToken: line %ld, token %ld <%s>\n", static_cast<long>(lx->line),
               static_cast<long>(lx->token), lx->token_buffer);
    return;
  }
}

// ---- accepting ------------------------------------------------------------------------------

void report_expected(T_LEXER lx, T_INT4 expected) {
  // Both names are copied to local buffers, because TutLexTokenToString writes into storage the
  // caller supplies.
  char want[T_STRING_SIZE];
  char found[T_STRING_SIZE];
  TutLexTokenToString(expected, want);
  TutLexTokenToString(lx->token, found);
  TutLexError(lx, "ERROR: Expected: %s,  Found: %s <%s>", want, found, lx->token_buffer);
}

// Accepts the current token whatever it is: callbacks, value, next token.
void accept_current(T_LEXER lx) {
  // Callbacks run before the value is stored, so they see the token and its text while num, str
  // and id still belong to earlier tokens.
  token_cb_call(lx);
  if (lx->failed) return;
  if (lx->token == T_TOK_STRING) {
    TutSafeStringCopy(&lx->str, lx->token_buffer);
  } else if (lx->token == T_TOK_NUMBER) {
    // A number out of range, such as 1e999, makes the conversion set errno; that must not reach
    // the program.
    int saved_errno = errno;
    lx->num = strtod_l(lx->token_buffer, nullptr, c_locale());
    // The value outlives the token: reading the next one leaves num alone, so the caller can use
    // it after the accept call.
    errno = saved_errno;
  } else if (lx->token >= T_TOK_PATTERN) {
    size_t n = static_cast<size_t>(lx->token_size);
    if (n > T_LEX_MAX_ID_LEN) n = T_LEX_MAX_ID_LEN;
    for (size_t i = 0; i < n; ++i)
      lx->id[i] = lx->case_sensitive_flag ? lx->token_buffer[i] : to_lower(lx->token_buffer[i]);
    lx->id[n] = '\0';
  }
  // This must come last, as it overwrites the token text from which the values above are taken.
  next_token(lx);
}

void accept_white_space(T_LEXER lx) {
  while (!lx->failed && lx->token == T_TOK_WHITE_SPACE) accept_current(lx);
}

// A signed real; `text` receives the number as written with its sign, for messages.
void accept_signed_real(T_LEXER lx, char *text, size_t cap) {
  // The sign is a token of its own, so "- 5" is read as -5 when white space is skipped. With
  // white_space_flag set, the blank becomes a token and the number is refused.
  bool negative = false;
  if (lx->token == T_TOK_PLUS || lx->token == T_TOK_MINUS) {
    negative = lx->token == T_TOK_MINUS;
    accept_current(lx);
    if (lx->failed) return;
  }
  if (lx->token != T_TOK_NUMBER) {
    report_expected(lx, T_TOK_NUMBER);
    return;
  }
  if (text != nullptr) {
    // The minus is written first and stays when the number is copied behind it; for a positive
    // number the copy starts at position 0 and overwrites it.
    text[0] = '-';
    qs::copy_bounded(text + (negative ? 1 : 0), cap - 1, lx->token_buffer);
  }
  accept_current(lx);
  // The negation waits until the accept has stored num, and is left out if the lexer failed
  // meanwhile.
  if (!lx->failed && negative) lx->num = -lx->num;
}

// The accepted number must be a whole number that fits a 4-byte integer.
void check_int(T_LEXER lx, const char *text) {
  if (lx->failed) return;
  T_REAL8 v = lx->num;
  // The range is tested first because casting a value outside it is undefined. The negated form
  // also catches NaN. For 2.5 the cast gives 2, which differs, so the error is raised; 1e3 passes
  // as 1000.
  if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != static_cast<T_REAL8>(static_cast<T_INT4>(v)))
    TutLexError(lx, "ERROR: Expected: signed integer,  Found: signed real <%s>", text);
}

// The white_space_flag is on while a flexible string or slot name is read.
struct WhiteSpaceOn {
  // The old value is kept because the lexer may have been created with the flag on. A plain struct
  // without a destructor also lets an error function jump past the restore.
  T_BOOL saved;
};
WhiteSpaceOn white_space_on(T_LEXER lx) {
  WhiteSpaceOn w{lx->white_space_flag};
  lx->white_space_flag = T_TRUE;
  return w;
}
void white_space_restore(T_LEXER lx, WhiteSpaceOn w) { lx->white_space_flag = w.saved; }

void scratch_append(T_LEXER lx, const char *text) {
  // The scratch string is created on first use, so lexers that read no file or slot names do not
  // need one.
  if (lx->scratch.str == nullptr) lx->scratch = TutSafeStringCreate();
  if (text[0] != '\0') TutSafeStringAppend(&lx->scratch, text);
}

void scratch_clear(T_LEXER lx) {
  if (lx->scratch.str == nullptr)
    lx->scratch = TutSafeStringCreate();
  else
    TutSafeStringClear(&lx->scratch);
}

// Reads a run of tokens of a flexible string into the scratch string.
void flexible_run(T_LEXER lx) {
  scratch_clear(lx);
  while (!lx->failed) {
    T_INT4 t = lx->token;
    // The token that ends the run is not consumed and remains current for the caller.
    if (t == T_TOK_WHITE_SPACE || t == T_TOK_COMMA || t == T_TOK_SEMICOLON || t == T_TOK_EOF) break;
    if (t != T_TOK_DOLLAR) {
      // The text is appended before the accept, which replaces it. Quoted strings and error tokens
      // inside the run contribute their text as well.
      scratch_append(lx, lx->token_buffer);
      accept_current(lx);
      continue;
    }
    accept_current(lx);
    if (lx->failed) break;
    // "$$" stands for one dollar sign.
    if (lx->token == T_TOK_DOLLAR) {
      scratch_append(lx, "$");
      accept_current(lx);
    } else if (lx->token >= T_TOK_IDENTIFIER) {
      // The variable name is looked up as spelled in the input, before accepting replaces the
      // token text. "$HOME/x" with HOME=/u gives "/u/x".
      const char *value = std::getenv(lx->token_buffer);
      if (value != nullptr) {
        scratch_append(lx, value);
        accept_current(lx);
      } else {
        // An unset variable keeps its reference in the result. The name comes from id here, so it
        // is in lower case unless the lexer is case sensitive.
        accept_current(lx);
        scratch_append(lx, "$");
        scratch_append(lx, lx->id);
      }
    } else {
      scratch_append(lx, "$");  // the token after it is handled as usual
    }
  }
}

}  // namespace

extern "C" {

// ---- creation -------------------------------------------------------------------------------

T_LEXER TutLexCreate(T_INT4 attribute, ...) {
  // Zeroed memory gives the flags, pointers and functions their defaults; only what differs is set
  // below.
  auto *lx = static_cast<T_LEXER>(T_CALLOC(sizeof(T_LEXER_STRUCT), "T_LEXER"));
  lx->max_token_size = kInitialTokenSize;
  lx->token_buffer = static_cast<char *>(T_MALLOC(kInitialTokenSize, "lexer token"));
  clear_token(lx);
  lx->str = TutSafeStringCreate();
  lx->line = 1;
  lx->block_offset = -1;
  {
    qs::ProcessLock lock;
    // The default is entered only when no function was installed, so an earlier
    // TutLexSetUserErrorFunc call keeps its effect.
    if (g_user_error_func == nullptr) g_user_error_func = default_error_func;
  }

  bool have_func = false;
  bool have_arg = false;
  const char *open_name = nullptr;
  va_list ap;
  va_start(ap, attribute);
  // The list consists of attribute numbers, some followed by a value, and must end with 0. Each
  // case has to fetch exactly its own value, or the following ones are misread.
  for (T_INT4 att = attribute; att != 0; att = va_arg(ap, T_INT4)) {
    switch (att) {
      case T_LEX_ATT_FILE_NAME: {
        const char *name = va_arg(ap, const char *);
        if (lx->input_fname != nullptr) {
          TutWarning("TutLexCreate: redeclaration of input file name <%s>.\n", name != nullptr ? name : "");
          TutWarning("  existing fname = <%s>, new fname = <%s>\n", lx->input_fname, name != nullptr ? name : "");
        } else if (name != nullptr) {
          lx->input_fname = TutStrDup(name);
          // Opening waits until the list has been read, because a later string attribute can still
          // replace the file.
          open_name = lx->input_fname;
        }
        break;
      }
      case T_LEX_ATT_FILE: {
        FILE *f = va_arg(ap, FILE *);
        if (lx->input_file != nullptr || open_name != nullptr)
          TutWarning("TutLexCreate: redeclaration of lexer input file.\n");
        else
          lx->input_file = f;
        break;
      }
      case T_LEX_ATT_STRING: {
        // The string is not copied: it must stay valid and unchanged while the lexer reads from
        // it.
        const char *s = va_arg(ap, const char *);
        if (lx->input_file != nullptr || open_name != nullptr) TutWarning("TutLexCreate: lexer already has input file.\n");
        if (lx->input_ptr != nullptr) TutWarning("TutLexCreate: lexer already has input string.\n");
        lx->input_file = nullptr;
        open_name = nullptr;
        lx->input_string = s;
        lx->input_ptr = s;
        break;
      }
      case T_LEX_ATT_ERROR_FUNC:
        if (have_func) TutWarning("TutLexCreate: lexer already has error func.\n");
        lx->error_func = va_arg(ap, T_LEX_ERROR_FUNC);
        have_func = true;
        break;
      case T_LEX_ATT_ERROR_ARG:
        if (have_arg) TutWarning("TutLexCreate: lexer already has error arg\n");
        lx->error_arg = va_arg(ap, T_PTR);
        have_arg = true;
        break;
      case T_LEX_ATT_WHITE_SPACE:
        lx->white_space_flag = T_TRUE;
        break;
      case T_LEX_ATT_CASE_SENSITIVE:
        lx->case_sensitive_flag = T_TRUE;
        break;
      default:
        TutWarning("TutLexCreate: unknown lex att %d\n", static_cast<int>(att));
        break;
    }
  }
  va_end(ap);

  if (open_name != nullptr) {
    // Only a file opened here is stored in owned_file, so TutLexDestroy does not close a stream
    // handed over by the caller.
    lx->owned_file = qs::open_input_file(open_name, "r");
    if (lx->owned_file == nullptr)
      TutFatalError("TutLexCreate: cannot open file <%s> for reading.", open_name);
    lx->input_file = lx->owned_file;  // with QS_FATAL_ERROR_CONTINUE: no input, only the end
  }
  advance(lx);
  // One token is read ahead from the start. Errors in it, and global callbacks for leading white
  // space, can therefore run before the caller has the lexer.
  next_token(lx);
  return lx;
}

// Frees what the lexer owns: the file it opened, its callback list, its strings and a value still
// held through lex_hold. A string or stream given by the caller is left alone.
void TutLexDestroy(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->owned_file != nullptr) qs::close_input_file(lx->owned_file);
  if (lx->token_cb_list != nullptr) TutCbListDestroy(lx->token_cb_list);
  if (lx->held != nullptr && lx->held_free != nullptr) lx->held_free(lx->held);
  TutSafeStringDestroy(&lx->str);
  if (lx->scratch.str != nullptr) TutSafeStringDestroy(&lx->scratch);
  T_FREE(lx->token_buffer, "lexer token");
  if (lx->input_fname != nullptr) T_FREE(lx->input_fname, "lexer file name");
  T_FREE(lx, "T_LEXER");
}

// ---- accept family --------------------------------------------------------------------------

void TutLexAccept(T_LEXER lx, T_INT4 token) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->failed) return;
  // On a mismatch the lexer reports both token names, and when the error function returns it is
  // left failed, not on the unexpected token.
  if (lx->token != token) {
    report_expected(lx, token);
    return;
  }
  accept_current(lx);
}

void TutLexAcceptId(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->failed) return;
  // Tokens below the identifier are patterns, operators, constants and the end, so reserved words
  // pass as identifiers here.
  if (lx->token < T_TOK_IDENTIFIER) {
    report_expected(lx, T_TOK_IDENTIFIER);
    return;
  }
  accept_current(lx);
}

void TutLexAcceptPattern(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->failed) return;
  // Patterns rank just below identifiers, so this call accepts plain names and reserved words in
  // addition to patterns.
  if (lx->token < T_TOK_PATTERN) {
    report_expected(lx, T_TOK_IDENTIFIER);
    return;
  }
  accept_current(lx);
}

T_BOOL TutLexAcceptBool(T_LEXER lx) {
  if (lx == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  TutLexAcceptId(lx);
  if (lx->failed) return T_FALSE;
  // The comparison uses id, which is folded to lower case unless the lexer is case sensitive; in a
  // case-sensitive lexer "TRUE" is an error.
  if (std::strcmp(lx->id, "true") == 0) return T_TRUE;
  if (std::strcmp(lx->id, "false") != 0)
    TutLexError(lx, "ERROR: Expected: boolean constant,  Found: <identifier> <%s>", lx->id);
  // False is returned for an error as well, so a caller whose error function returns must check
  // the lexer to tell the two apart.
  return T_FALSE;
}

void TutLexAcceptSignedReal(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->failed) return;
  accept_signed_real(lx, nullptr, 0);
}

void TutLexAcceptSignedInt(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->failed) return;
  char text[T_STRING_SIZE];
  // The spelling is saved with its sign because the token is already replaced when check_int may
  // need it for the message.
  accept_signed_real(lx, text, sizeof text);
  check_int(lx, text);
}

void TutLexAcceptUnsignedInt(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->failed) return;
  if (lx->token != T_TOK_NUMBER) {
    report_expected(lx, T_TOK_NUMBER);
    return;
  }
  char text[T_STRING_SIZE];
  // Here too the text is copied before accepting, as the accept reads the next token into the same
  // buffer.
  qs::copy_bounded(text, sizeof text, lx->token_buffer);
  accept_current(lx);
  check_int(lx, text);
}

void TutLexAcceptFileName(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (lx->failed) return;
  WhiteSpaceOn ws = white_space_on(lx);
  // Blanks before the name are skipped; from here on a blank ends the name instead of being
  // dropped silently between its parts.
  accept_white_space(lx);
  if (!lx->failed && lx->token == T_TOK_STRING) {
    // A quoted name is stored in str by the accept itself, with no dollar substitution.
    accept_current(lx);
  } else if (!lx->failed) {
    flexible_run(lx);
    // An empty result means that the run stopped on its first token or that its parts were all
    // empty.
    if (!lx->failed && lx->scratch.length == 0) {
      char found[T_STRING_SIZE];
      TutLexError(lx, "ERROR: Expected: flexible string,  Found: %s <%s>", TutLexTokenToString(lx->token, found),
                  lx->token_buffer);
    }
    if (!lx->failed) TutSafeStringCopy(&lx->str, lx->scratch.str);
  }
  // Trailing white space is consumed while the flag is still on, so a lexer that normally skips it
  // is not left standing on a white-space token.
  accept_white_space(lx);
  white_space_restore(lx, ws);
}

namespace {

// Shared by both slot functions: need_dot makes a name without a dot an error. The result tells
// whether the name has a dot, and the name itself goes into str as spelled.
T_BOOL accept_slot(T_LEXER lx, bool need_dot) {
  WhiteSpaceOn ws = white_space_on(lx);
  accept_white_space(lx);
  scratch_clear(lx);
  // Names and dots are joined until something else comes, so "a.b c" yields "a.b". A digit
  // straight after a dot starts a number token and ends the name.
  while (!lx->failed && (lx->token >= T_TOK_IDENTIFIER || lx->token == T_TOK_DOT)) {
    scratch_append(lx, lx->token_buffer);
    accept_current(lx);
  }
  T_BOOL has_dot = T_FALSE;
  if (!lx->failed) {
    const char *s = lx->scratch.str;
    size_t n = static_cast<size_t>(lx->scratch.length);
    has_dot = std::strchr(s, '.') != nullptr ? T_TRUE : T_FALSE;
    // The empty case must be tested first, because the later test reads the character at n - 1.
    if (n == 0) {
      char found[T_STRING_SIZE];
      TutLexError(lx, "ERROR: Expected: slot name,  Found: %s <%s>", TutLexTokenToString(lx->token, found),
                  lx->token_buffer);
    } else if (need_dot && !has_dot) {
      TutLexError(lx, "ERROR: slot name <%s> does not contain any dots", s);
    } else if (s[n - 1] == '.') {
      TutLexError(lx, "ERROR: slot name <%s> cannot end with a dot", s);
    } else if (s[0] == '.') {
      TutLexError(lx, "ERROR: slot name <%s> cannot start with a dot", s);
    } else {
      TutSafeStringCopy(&lx->str, s);
    }
  }
  accept_white_space(lx);
  white_space_restore(lx, ws);
  // A failed lexer gives false even if the rejected name contained a dot.
  return lx->failed ? T_FALSE : has_dot;
}

}  // namespace

void TutLexAcceptSlot(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (!lx->failed) accept_slot(lx, true);
}

T_BOOL TutLexAcceptSlotOrAlias(T_LEXER lx) {
  if (lx == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (lx->failed) return T_FALSE;
  return accept_slot(lx, false);
}

void TutLexGobbleWhitespace(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  // This has an effect only on a lexer that returns white space; otherwise the current token is
  // never of that kind.
  accept_white_space(lx);
}

void TutLexSkipToEoln(T_LEXER lx) {
  if (lx == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  // The current token is discarded below, unless its text already starts with the line end.
  if (lx->failed || lx->token_buffer[0] == '\n') return;
  clear_token(lx);
  for (;;) {
    int c = lx->input_char;
    // The newline stays unread, so next_token sees it and counts the line.
    if (c == '\n' || c == -1) break;
    if (is_space(c)) {
      take(lx);
      continue;
    }
    // Anything that is not white space or a possible comment stops the skipping, and next_token
    // then reads it as the new current token.
    if (c != '(' && c != '/') break;
    take(lx);
    int second = lx->input_char;
    if (second == '*') {
      // The closing character follows from the opener: ")" for "(" and "/" for "/".
      block_comment(lx, c, c == '(' ? ')' : '/');
      if (lx->failed) return;
      continue;
    }
    if (c == '/' && second == '/') {
      // A line comment ends the line: its newline is the line end, which stays unread.
      while (lx->input_char != -1 && lx->input_char != '\n') take(lx);
      break;
    }
    if (c == '(')
      TutLexError(lx, "ERROR: Unexpected token: (%c found.\n", second);
    else
      TutLexError(lx, "ERROR: Unexpected token: /%c found.\n", second);
    return;
  }
  next_token(lx);
}

T_INT4 TutLexGetCurrentPositionInFile(T_LEXER lx) {
  if (lx == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_INT4>(-1));
  // The current byte was taken from just before input_ptr (none at the end of the input).
  T_INT8 back = lx->input_char == -1 ? 0 : 1;
  T_INT8 pos = -1;
  if (lx->input_file != nullptr) {
    // A negative block offset means that nothing was read yet or that the stream has no position.
    if (lx->block_offset >= 0 && lx->input_ptr != nullptr)
      pos = lx->block_offset + (lx->input_ptr - lx->input_buffer) - back;
  } else if (lx->input_string != nullptr && lx->input_ptr != nullptr) {
    // The result is the offset of the byte after the current token, since that byte has already
    // been fetched. In "ab cd" with "ab" current, input_ptr is 3 ahead, less 1 gives 2.
    pos = (lx->input_ptr - lx->input_string) - back;
  }
  // Offsets above the 4-byte range are reported as unknown, not cut off.
  if (pos < 0 || pos > 0x7fffffff) {
    TutWarning("TutLexGetCurrentPositionInFile: Cannot locate current position in file <%s>.\n",
               lx->input_fname != nullptr ? lx->input_fname : "<NONE>");
    return -1;
  }
  return static_cast<T_INT4>(pos);
}

// ---- errors ---------------------------------------------------------------------------------

void TutLexError(T_LEXER lx, const char *format, ...) {
  if (lx == nullptr || format == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  // The lexer's own function takes precedence; the process-wide one is looked up at the time of
  // the error, so a later change also affects existing lexers.
  T_LEX_ERROR_FUNC func = lx->error_func;
  if (func == nullptr) {
    TutProcessMutexLock();
    func = g_user_error_func;
    // The mutex is released before the function runs, because a jump out of it would leave the
    // mutex locked.
    TutProcessMutexUnlock();
    if (func == nullptr) func = default_error_func;
  }
  va_list args;
  va_start(args, format);
  func(lx, format, args, lx->error_arg);
  va_end(args);
  // Reached when the error function returns, so one that destroys the lexer has to jump and must
  // not return.
  fail(lx);
}

T_BOOL TutLexSetUserErrorFunc(T_LEX_ERROR_FUNC func) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  g_user_error_func = func;
  return T_TRUE;
}

void TutLexQuietLongjmpErrorFunc(T_LEXER lx, const char * /*format*/, va_list /*args*/, T_PTR arg) {
  if (arg == nullptr) return;  // nowhere to jump: the lexer is left failed
  // The lexer is destroyed before the jump because the code landed in may have no pointer to it.
  TutLexDestroy(lx);
  std::longjmp(*static_cast<jmp_buf *>(arg), 42);
}

void TutLexLongjmpErrorFunc(T_LEXER lx, const char *format, va_list args, T_PTR arg) {
  // The message is printed before the lexer is destroyed, since its arguments can point into the
  // lexer's own buffers.
  TutVOut(format, args);
  TutOut("\nFile: %s, Line: %ld\n", lx->input_fname != nullptr ? lx->input_fname : "<NONE>",
         static_cast<long>(lx->line));
  if (arg == nullptr) return;
  TutLexDestroy(lx);
  std::longjmp(*static_cast<jmp_buf *>(arg), 42);
}

// Passing null brings back fread. Lexers already open use the new function from their next block
// on, and it runs with the process mutex held.
T_BOOL TutSetFileReadFunc(T_LEX_READ_FUNC func) {
  qs::ProcessLock lock;
  g_read_func = func;
  return T_TRUE;
}

// ---- reserved words and token names ---------------------------------------------------------

T_BOOL TutLexAddReservedWord(const char *name, T_INT4 number) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Zero and negative numbers are taken by the built-in tokens and the "not reserved" result.
  if (number <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  qs::ProcessLock lock;
  if (g_reserved == nullptr) g_reserved = TutHashCreateStri(64);
  bool present;
  {
    // A miss is the wanted outcome here, so the error it leaves is undone.
    qs::ErrStateGuard keep;
    present = TutHashLookup(g_reserved, const_cast<char *>(name)) != nullptr;
  }
  if (present) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  auto *word = static_cast<ReservedWord *>(T_MALLOC(sizeof(ReservedWord), "reserved word"));
  word->name = TutStrDup(name);
  TutStrLwr(word->name, word->name);
  word->number = number;
  // The key is the word's own copy of the name, so it lasts as long as the entry and does not
  // depend on the caller's string.
  TutHashInsert(g_reserved, word->name, word);
  return T_TRUE;
}

T_BOOL TutLexPrintReservedWords(T_OUT_FUNC print_func) {
  if (print_func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The lock is held for the whole traversal, so print_func runs with the process mutex taken.
  qs::ProcessLock lock;
  if (g_reserved == nullptr) return T_FALSE;
  qs::ErrStateGuard keep;  // the traversal ends with error 18
  struct Print {
    T_OUT_FUNC func;
  } print{print_func};
  TutHashTraverse(
      g_reserved,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        auto *word = static_cast<ReservedWord *>(value);
        static_cast<Print *>(arg)->func("Name %s, value %ld\n", word->name, static_cast<long>(word->number));
        // A null result lets the traversal go on to the next word.
        return nullptr;
      },
      &print);
  return T_TRUE;
}

// The buffer must have room for T_STRING_SIZE bytes. Built-in tokens are found by index, while
// reserved words need a search through the table.
char *TutLexTokenToString(T_INT4 token, char *buffer) {
  if (buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  if (token <= 0 && token >= T_TOK_ERROR) {
    qs::copy_bounded(buffer, T_STRING_SIZE, kTokenTexts[-token]);
    return buffer;
  }
  const char *name = nullptr;
  {
    qs::ProcessLock lock;
    if (g_reserved != nullptr) {
      qs::ErrStateGuard keep;
      struct Find {
        T_INT4 number;
      } find{token};
      auto *word = static_cast<ReservedWord *>(TutHashTraverse(
          g_reserved,
          [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
            auto *w = static_cast<ReservedWord *>(value);
            // Returning the word ends the search with it as the result. Numbers need not be
            // unique, so one of several words with the same number is found.
            return w->number == static_cast<Find *>(arg)->number ? w : nullptr;
          },
          &find));
      if (word != nullptr) {
        // The name is copied while the lock is still held, because the entry belongs to the shared
        // table.
        qs::copy_bounded(buffer, T_STRING_SIZE, word->name);
        name = buffer;
      }
    }
  }
  if (name == nullptr) {
    std::snprintf(buffer, T_STRING_SIZE, "<UNKNOWN TOKEN %ld>", static_cast<long>(token));
    TutWarning("TutLexTokenToString: unknown token %ld\n", static_cast<long>(token));
  }
  return buffer;
}

// ---- token callbacks ------------------------------------------------------------------------

T_CB TutLexTokenCbCreate(T_LEXER lx, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = token_cb_type();
  if (type == nullptr) return nullptr;
  // With no lexer the callback becomes global and applies to all of them.
  if (lx == nullptr) return TutCbCreateGlobal(type, func, arg);
  if (lx->token_cb_list == nullptr) lx->token_cb_list = TutCbListCreate(type, lx);
  if (lx->token_cb_list == nullptr) return nullptr;
  return TutCbListCbCreate(lx->token_cb_list, func, arg);
}

T_CB TutLexTokenCbLookup(T_LEXER lx, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  // The pointer is read without creating the type, so asking for a callback changes nothing.
  T_CB_TYPE type = g_token_cb_type.load(std::memory_order_acquire);
  if (type == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  if (lx == nullptr) return TutCbTypeCbLookup(type, nullptr, func, arg);
  if (lx->token_cb_list == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbListCbLookup(lx->token_cb_list, func, arg);
}

}  // extern "C"

namespace qs {

bool lex_failed(T_LEXER lx) { return lx->failed != T_FALSE; }

// The value belongs to the lexer until lex_release, so it is freed when an error function destroys
// the lexer and jumps. A value already held is replaced without being freed, so release it first.
void lex_hold(T_LEXER lx, T_PTR value, void (*free_func)(T_PTR)) {
  lx->held = value;
  lx->held_free = free_func;
}

// Ownership goes back to the caller, and the cleared fields keep TutLexDestroy from freeing the
// value.
T_PTR lex_release(T_LEXER lx) {
  T_PTR value = lx->held;
  lx->held = nullptr;
  lx->held_free = nullptr;
  return value;
}

}  // namespace qs
