/* The lexical analyser under every text the system parses: command lines and command files,
 * option values, grammars and text message files.  A lexer turns a file, an open stream or a
 * string into tokens with one token of look-ahead; parsers look at `token` and advance with the
 * accept calls, which store the accepted value in `id`, `str` or `num`.
 *
 * Errors go to an error function (the lexer's own, else the process-wide one).  The long-jump
 * error functions destroy the lexer and jump back to the caller's jump buffer; the default one
 * ends the process.  When an error function returns after all, the lexer is left failed: it
 * stands on T_TOK_EOF for good, every accept returns at once, and the caller still destroys it. */
#ifndef QSUTIL_LEXER_H
#define QSUTIL_LEXER_H

#include <stdio.h>
#include <stdarg.h>
#include "qsutil/types.h"
#include "qsutil/callback.h"

T_EXTERN_C_BEGIN

/* Token numbers: 0 and below are the lexer's own, above 0 the reserved words callers add. */
#define T_TOK_IDENTIFIER 0
#define T_TOK_PATTERN (-1)
#define T_TOK_PLUS (-2)
#define T_TOK_PLUS_PLUS (-3)
#define T_TOK_PLUS_EQUAL (-4)
#define T_TOK_MINUS (-5)
#define T_TOK_MINUS_MINUS (-6)
#define T_TOK_MINUS_EQUAL (-7)
#define T_TOK_STAR (-8)
#define T_TOK_STAR_EQUAL (-9)
#define T_TOK_SLASH (-10)
#define T_TOK_SLASH_EQUAL (-11)
#define T_TOK_EQUAL (-12)
#define T_TOK_NOT_EQUAL (-13)
#define T_TOK_LESS (-14)
#define T_TOK_LESS_EQUAL (-15)
#define T_TOK_GREATER (-16)
#define T_TOK_GREATER_EQUAL (-17)
#define T_TOK_ASSIGN (-18)
#define T_TOK_LPAREN (-19)
#define T_TOK_RPAREN (-20)
#define T_TOK_LBRACKET (-21)
#define T_TOK_RBRACKET (-22)
#define T_TOK_LBRACE (-23)
#define T_TOK_RBRACE (-24)
#define T_TOK_COLON (-25)
#define T_TOK_DOT (-26)
#define T_TOK_COMMA (-27)
#define T_TOK_SEMICOLON (-28)
#define T_TOK_BANG (-29)
#define T_TOK_DOLLAR (-30)
#define T_TOK_CARET (-31)
#define T_TOK_AT (-32)
#define T_TOK_HASH (-33)
#define T_TOK_PERCENT (-34)
#define T_TOK_AMPERSAND (-35)
#define T_TOK_TILDE (-36)
#define T_TOK_BAR (-37)
#define T_TOK_NUMBER (-38)
#define T_TOK_STRING (-39)
#define T_TOK_BACKSLASH (-40)
#define T_TOK_WHITE_SPACE (-41)
#define T_TOK_EOF (-42)
#define T_TOK_ERROR (-43)

/* Attributes of TutLexCreate: pairs of a number and a value, ended by 0; the last two take no
 * value. */
#define T_LEX_ATT_FILE_NAME 1
#define T_LEX_ATT_FILE 2
#define T_LEX_ATT_STRING 3
#define T_LEX_ATT_ERROR_FUNC 4
#define T_LEX_ATT_ERROR_ARG 5
#define T_LEX_ATT_WHITE_SPACE 6
#define T_LEX_ATT_CASE_SENSITIVE 7

/* Identifiers and patterns are at most this long (the id field holds one more byte). */
#define T_LEX_MAX_ID_LEN 63
#define T_LEX_BLOCK_SIZE 512

typedef struct T_LEXER_STRUCT T_LEXER_STRUCT, *T_LEXER;

/* Receives the lexer, the printf format of the message, its arguments and the lexer's error
 * argument (a jump buffer for the long-jump functions). */
typedef void (*T_LEX_ERROR_FUNC)(T_LEXER lexer, const char *format, va_list args, T_PTR arg);
/* Reads up to count bytes of the stream into buffer; returns the number read, 0 at the end. */
typedef T_INT4 (*T_LEX_READ_FUNC)(T_PTR buffer, T_INT4 count, FILE *stream);

/* The data of every lexer_token callback: the callback being run, then the lexer. */
typedef struct T_LEX_TOKEN_CB_DATA_STRUCT {
  T_CB cb;
  T_LEXER lexer;
} T_LEX_TOKEN_CB_DATA_STRUCT, *T_LEX_TOKEN_CB_DATA;

/* The lexer record.  Parsers read token, token_buffer, id, str, num and line; the other fields
 * belong to the lexer. */
struct T_LEXER_STRUCT {
  T_INT4 token;                /* number of the current token */
  char *token_buffer;          /* text of the current token, NUL-terminated */
  char *token_ptr;             /* where the next character of the token goes */
  T_INT4 token_size;           /* characters stored in the token so far */
  T_INT4 max_token_size;       /* size of token_buffer */
  char id[T_LEX_MAX_ID_LEN + 1]; /* last accepted identifier, pattern or reserved word */
  T_SAFE_STRING str;           /* last accepted string constant, flexible string or slot */
  T_REAL8 num;                 /* last accepted numeric constant */
  T_LEX_ERROR_FUNC error_func; /* the lexer's own error function, or NULL */
  T_PTR error_arg;             /* argument handed to the error function */
  char *input_fname;           /* copy of the file name when the lexer opened the file */
  FILE *input_file;            /* the input stream, or NULL */
  const char *input_string;    /* the input string (the caller keeps it alive) */
  T_INT4 line;                 /* current line number, from 1 */
  T_INT4 input_char;           /* current input byte (0..255), -1 at the end of input */
  const char *input_ptr;       /* position of the next input byte */
  char input_buffer[T_LEX_BLOCK_SIZE + 4]; /* the last block read from the stream, then a NUL */
  T_BOOL white_space_flag;     /* white space and comments come back as tokens */
  T_BOOL case_sensitive_flag;  /* identifiers keep their case in id */
  T_CB_LIST token_cb_list;     /* this lexer's lexer_token callbacks, NULL until the first */
  /* Private to the lexer. */
  const char *input_end;       /* end of the bytes of the current block */
  T_INT8 block_offset;         /* stream offset of the current block, -1 when unknown */
  FILE *owned_file;            /* the stream the lexer opened itself and closes */
  T_BOOL failed;               /* an error function returned: the parse is over */
  T_BOOL token_overflow;       /* the current token outgrew the largest token buffer */
  T_SAFE_STRING scratch;       /* flexible strings and slot names are built here */
  T_PTR held;                  /* a value under construction, freed with the lexer */
  void (*held_free)(T_PTR value);
};

#define T_GLEX_TOKEN_SIZE(lexer) ((lexer)->token_size)
#define T_GLEX_MAX_TOKEN_SIZE(lexer) ((lexer)->max_token_size)
#define T_GLEX_NUM(lexer) ((lexer)->num)
#define T_GLEX_INPUT_CHAR(lexer) ((lexer)->input_char)
#define T_GLEX_WHITE_SPACE_FLAG(lexer) ((lexer)->white_space_flag)

/* Creates a lexer from the attribute list and reads its first token.  A file that cannot be
 * opened is a fatal error. */
T_LEXER TutLexCreate(T_INT4 attribute, ...);
void TutLexDestroy(T_LEXER lexer);

/* The accept family: each checks the current token, stores its value and reads the next. */
void TutLexAccept(T_LEXER lexer, T_INT4 token);
void TutLexAcceptId(T_LEXER lexer);
void TutLexAcceptPattern(T_LEXER lexer);
T_BOOL TutLexAcceptBool(T_LEXER lexer);
void TutLexAcceptSignedReal(T_LEXER lexer);
void TutLexAcceptSignedInt(T_LEXER lexer);
void TutLexAcceptUnsignedInt(T_LEXER lexer);
/* A string constant, or a run of tokens up to white space, ",", ";" or the end in which $NAME
 * stands for the environment variable NAME; the value goes to str. */
void TutLexAcceptFileName(T_LEXER lexer);
void TutLexAcceptSlot(T_LEXER lexer);
T_BOOL TutLexAcceptSlotOrAlias(T_LEXER lexer);
void TutLexGobbleWhitespace(T_LEXER lexer);
/* Skips white space and comments up to the end of the current line, then reads the next token. */
void TutLexSkipToEoln(T_LEXER lexer);

/* The byte offset in the stream of the current input character, or -1 (with a warning) when the
 * stream cannot tell; for a string, the offset in the string. */
T_INT4 TutLexGetCurrentPositionInFile(T_LEXER lexer);

/* Reports an error through the lexer's error function (see the top of this file). */
void TutLexError(T_LEXER lexer, const char *format, ...) __attribute__((format(printf, 2, 3)));
T_BOOL TutLexSetUserErrorFunc(T_LEX_ERROR_FUNC func);
void TutLexQuietLongjmpErrorFunc(T_LEXER lexer, const char *format, va_list args, T_PTR arg);
void TutLexLongjmpErrorFunc(T_LEXER lexer, const char *format, va_list args, T_PTR arg);
/* NULL restores the standard buffered read. */
T_BOOL TutSetFileReadFunc(T_LEX_READ_FUNC func);

T_BOOL TutLexAddReservedWord(const char *name, T_INT4 number);
T_BOOL TutLexPrintReservedWords(T_OUT_FUNC print_func);
/* Writes the token's text into buffer (256 bytes) and returns it. */
char *TutLexTokenToString(T_INT4 token, char *buffer);

/* lexer_token callbacks run for every accepted token and every white-space or comment token;
 * a NULL lexer means every lexer. */
T_CB TutLexTokenCbCreate(T_LEXER lexer, T_CB_FUNC func, T_PTR arg);
T_CB TutLexTokenCbLookup(T_LEXER lexer, T_CB_FUNC func, T_PTR arg);

/* Conversions of whole strings read with the lexer: the text must be exactly one number of the
 * kind asked for (white space around it is allowed). */
T_BOOL TutStringToRealInvalid(const char *s);
T_BOOL TutStringToIntInvalid(const char *s);
/* The value, or -1.0 when s is not exactly one unsigned number. */
T_REAL8 TutStringToUnsignedReal(const char *s);
/* The value, or a warning and 0. */
T_INT4 TutStringToInt(const char *s);
T_REAL8 TutStringToSignedReal(const char *s);

T_EXTERN_C_END

#endif
