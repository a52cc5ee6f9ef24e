/* Compiled as strict C11: the public headers must stay plain C and link from a C program. */
#include <qsutil.h>
#include <string.h>

/* A change callback written the way C callers write them: its own data record, cast. */
static void count_change(T_PTR object, T_CB_DATA data, T_PTR arg) {
  T_PTR_ARY_CHANGE_CB_DATA change = (T_PTR_ARY_CHANGE_CB_DATA)data;
  (void)object;
  if (change->kind == T_PTR_ARY_CHANGE_INSERT) ++*(int *)arg;
}

/* A command of a C program: it reads one number and keeps it. */
static double g_number;
static void parse_keep(T_LEXER lexer) {
  TutLexAcceptSignedReal(lexer);
  g_number = lexer->num;
}

int main(void) {
  T_ERR_STATE state;
  TutErrNumSet(7);
  if (TutErrNumGet() != 7) return 1;
  if (strcmp(TutErrNumToStr(3), "NULL pointer") != 0) return 1;
  if (!TutErrNumSave(&state) || state.err_num != 7) return 1;
  {
    void *p = T_MALLOC(16, "p");
    T_FREE(p, "p");
  }
  {
    int inserts = 0;
    T_PTR_ARY ary = TutPtrAryCreate(2);
    T_SAFE_STRING ss = TutSafeStringCreate();
    if (TutPtrAryChangeCbCreate(ary, count_change, &inserts) == NULL) return 2;
    TutPtrAryAppend(ary, &state, NULL);
    if (T_GPA_COUNT(ary) != 1 || T_GPA_ITEM(ary, 0) != &state || inserts != 1) return 2;
    TutPtrAryDestroy(ary, NULL, NULL);
    TutSafeStringAppend(&ss, "text");
    if (ss.length != 4 || strcmp(ss.str, "text") != 0) return 2;
    TutSafeStringDestroy(&ss);
  }
  {
    T_COMMAND keep = TutCommandCreate("keep", parse_keep);
    if (keep == NULL || strcmp(keep->name, "keep") != 0) return 3;
    TutCommandParseStr("setopt prompt \"c> \"; keep -2.5");
    if (g_number != -2.5 || strcmp((const char *)TutOptionGetValue("prompt"), "c> ") != 0) return 3;
    if (!TutIsCommandAllowed("keep")) return 3;
  }
  return 0;
}
