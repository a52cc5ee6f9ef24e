// Conversions of strings read with the lexer: whole numbers of a kind, and the first identifier
// of a text.  Each reads with a lexer on the string whose error function jumps back quietly.
#include <csetjmp>
#include <cstring>

#include "internal.h"

namespace {

// The three number kinds require the text to hold nothing else but white space and comments;
// kFirstId ignores what follows the first token.
enum class Want { kSignedReal, kSignedInt, kUnsignedReal, kFirstId };

// The id array has room for the longest identifier, since the tokenizer reports an error for
// longer ones.
struct ReadResult {
  T_REAL8 num;
  char id[T_LEX_MAX_ID_LEN + 1];
};

// The frames between the jump buffer and the lexer hold nothing that needs destroying.
bool read_with(const char *text, Want want, ReadResult *r, jmp_buf *jump) {
  // Creation already reads the first token, so the jump can happen before lx is assigned. The
  // error function destroys the lexer itself, so nothing leaks on that path.
  T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, TutLexQuietLongjmpErrorFunc,
                            T_LEX_ATT_ERROR_ARG, jump, 0);
  bool ok = false;
  switch (want) {
    case Want::kSignedReal:
      TutLexAcceptSignedReal(lx);
      // Accepting the number has already read the token after it, so "12 " succeeds while "12 x"
      // fails here.
      ok = lx->token == T_TOK_EOF;
      break;
    case Want::kSignedInt:
      TutLexAcceptSignedInt(lx);
      ok = lx->token == T_TOK_EOF;
      break;
    case Want::kUnsignedReal:
      TutLexAccept(lx, T_TOK_NUMBER);
      ok = lx->token == T_TOK_EOF;
      break;
    case Want::kFirstId:
      // Only the first token is read, so the rest of the text cannot matter.
      ok = lx->token >= T_TOK_IDENTIFIER;
      if (ok) TutStrLwr(r->id, lx->token_buffer);
      break;
  }
  // The value has to be copied out before the lexer that holds it is destroyed.
  r->num = lx->num;
  TutLexDestroy(lx);
  return ok;
}

bool read_text(const char *text, Want want, ReadResult *r) {
  jmp_buf jump;
  // A lexing error comes back here with a nonzero value. The buffer must live in this frame, which
  // stays active throughout read_with.
  if (setjmp(jump) != 0) return false;
  return read_with(text, want, r, &jump);
}

// One buffer serves all callers, so a later successful call overwrites the text returned earlier.
char g_id_buf[T_LEX_MAX_ID_LEN + 1];  // TutStringToId's result

}  // namespace

extern "C" {

T_BOOL TutStringToRealInvalid(const char *s) {
  if (s == nullptr) return qs::fail(T_ERR_NULL_PTR, T_TRUE);
  ReadResult r{};
  return read_text(s, Want::kSignedReal, &r) ? T_FALSE : T_TRUE;
}

T_BOOL TutStringToIntInvalid(const char *s) {
  if (s == nullptr) return qs::fail(T_ERR_NULL_PTR, T_TRUE);
  ReadResult r{};
  return read_text(s, Want::kSignedInt, &r) ? T_FALSE : T_TRUE;
}

// The result -1.0 cannot be confused with a real value, because a leading sign is not accepted.
T_REAL8 TutStringToUnsignedReal(const char *s) {
  if (s == nullptr) return qs::fail(T_ERR_NULL_PTR, -1.0);
  ReadResult r{};
  return read_text(s, Want::kUnsignedReal, &r) ? r.num : -1.0;
}

T_INT4 TutStringToInt(const char *s) {
  ReadResult r{};
  // The lexer has checked that the number is whole and in range, so the cast loses nothing: "1e3"
  // gives 1000 and "2.5" is refused.
  if (s != nullptr && read_text(s, Want::kSignedInt, &r)) return static_cast<T_INT4>(r.num);
  TutWarning("TutStringToInt: Unexpected invalid integer detected");
  return 0;
}

T_REAL8 TutStringToSignedReal(const char *s) {
  ReadResult r{};
  if (s != nullptr && read_text(s, Want::kSignedReal, &r)) return r.num;
  TutWarning("TutStringToSignedReal: Unexpected invalid real number detected");
  return 0.0;
}

// The identifier arrives in lower case and must match in full: "NUMERIC x" matches, "num" does
// not. On failure *mask is left unchanged.
T_BOOL TutStringToType(T_INT4 *mask, const char *text) {
  QS_ASSERT(text != nullptr, "text != NULL");
  if (mask == nullptr || text == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  ReadResult r{};
  if (!read_text(text, Want::kFirstId, &r)) return T_FALSE;
  static const struct {
    const char *name;
    T_INT4 mask;
  } kinds[] = {{"boolean", T_TYPE_BOOLEAN}, {"enumerated", T_TYPE_ENUM}, {"numeric", T_TYPE_NUMERIC},
               {"string", T_TYPE_STRING}};
  for (const auto &k : kinds) {
    if (std::strcmp(r.id, k.name) == 0) {
      *mask = k.mask;
      return T_TRUE;
    }
  }
  return T_FALSE;
}

// Only the first token decides, so "TRUE 5" yields T_TRUE. On failure *value keeps its old
// content.
T_BOOL TutStringToBool(T_BOOL *value, const char *text) {
  QS_ASSERT(text != nullptr, "text != NULL");
  if (value == nullptr || text == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  ReadResult r{};
  if (!read_text(text, Want::kFirstId, &r)) return T_FALSE;
  if (std::strcmp(r.id, "true") == 0) {
    *value = T_TRUE;
    return T_TRUE;
  }
  if (std::strcmp(r.id, "false") == 0) {
    *value = T_FALSE;
    return T_TRUE;
  }
  return T_FALSE;
}

const char *TutStringToId(const char *text) {
  QS_ASSERT(text != nullptr, "text != NULL");
  if (text == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<const char *>(nullptr));
  ReadResult r{};
  if (!read_text(text, Want::kFirstId, &r)) return nullptr;
  std::memcpy(g_id_buf, r.id, sizeof g_id_buf);
  return g_id_buf;
}

}  // extern "C"
