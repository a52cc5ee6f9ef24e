// Fuzzes the lexer and the option value parser: the first byte chooses the input kind (stream,
// so NUL bytes reach the lexer, or string), the lexer flags and the order of the accept calls;
// the rest is the text.  Errors jump back through the quiet long-jump error function.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qsutil.h"

namespace {

T_OPTION g_options[5];

int discard_output(const char *, va_list) { return 0; }

void drive(uint8_t mode, const char *text, FILE *stream, jmp_buf *jump) {
  T_LEXER lx;
  T_INT4 ws = (mode & 2) != 0 ? T_LEX_ATT_WHITE_SPACE : T_LEX_ATT_ERROR_ARG;
  T_INT4 cs = (mode & 4) != 0 ? T_LEX_ATT_CASE_SENSITIVE : T_LEX_ATT_ERROR_ARG;
  // An attribute without a flag repeats the error argument (which only warns).
  if (stream != nullptr)
    lx = TutLexCreate(T_LEX_ATT_FILE, stream, T_LEX_ATT_ERROR_FUNC, TutLexQuietLongjmpErrorFunc, T_LEX_ATT_ERROR_ARG,
                      jump, ws, jump, cs, jump, 0);
  else
    lx = TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, TutLexQuietLongjmpErrorFunc, T_LEX_ATT_ERROR_ARG,
                      jump, ws, jump, cs, jump, 0);
  unsigned step = mode >> 3;
  for (int n = 0; n < 100000 && lx->token != T_TOK_EOF; ++n, step = step * 5 + 1) {
    switch (step % 12) {
      case 0: TutLexAcceptId(lx); break;
      case 1: TutLexAcceptFileName(lx); break;
      case 2: TutLexAcceptSlotOrAlias(lx); break;
      case 3: TutLexAcceptSignedInt(lx); break;
      case 4: TutLexAcceptSignedReal(lx); break;
      case 5: TutLexAcceptPattern(lx); break;
      case 6: TutLexSkipToEoln(lx); break;
      case 7: TutLexAcceptBool(lx); break;
      default: {
        T_OPTION option = g_options[step % 5];
        if (!TutOptionParseValue(option, lx) && lx->token != T_TOK_EOF) TutLexAccept(lx, lx->token);
        TutOptionValToStr(option);
        break;
      }
    }
    TutLexGetCurrentPositionInFile(lx);
    TutLexAccept(lx, lx->token);
  }
  TutLexDestroy(lx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_output);
  const T_OPT_TYPE types[] = {T_OPT_TYPE_BOOLEAN, T_OPT_TYPE_ENUM, T_OPT_TYPE_NUMERIC, T_OPT_TYPE_STRING,
                              T_OPT_TYPE_STRING_LIST};
  for (int i = 0; i < 5; ++i) g_options[i] = TutOptionCreate(("fuzz_option_" + std::to_string(i)).c_str(), types[i]);
  TutOptionSetRequired(g_options[2], T_TRUE);
  TutOptionLegValAdd(g_options[1], "alpha");
  TutOptionLegValAdd(g_options[1], "beta");
  TutLexAddReservedWord("setopt", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  FILE *stream = nullptr;
  if ((mode & 1) != 0 && size > 1) stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  jmp_buf jump;
  if (setjmp(jump) == 0) drive(mode, text.c_str(), stream, &jump);
  if (stream != nullptr) fclose(stream);
  return 0;
}
