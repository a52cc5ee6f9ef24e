/* Compiled as strict C11: the public headers must stay plain C and link from a C program. */
#include <qsutil.h>
#include <string.h>

/* A change callback written the way C callers write them: its own data record, cast. */
static void named_function(void) {}

/* Counts insertions and ignores other kinds of change. The argument has to be the int that main
   registered together with the callback. */
static void count_change(T_PTR object, T_CB_DATA data, T_PTR arg) {
  T_PTR_ARY_CHANGE_CB_DATA change = (T_PTR_ARY_CHANGE_CB_DATA)data;
  (void)object;
  if (change->kind == T_PTR_ARY_CHANGE_INSERT) ++*(int *)arg;
}

/* A command of a C program: it reads one number and keeps it. */
static double g_number;
/* The accepted number, sign included, is left in lexer->num, and is copied out at once because the
   lexer belongs to the parser. */
static void parse_keep(T_LEXER lexer) {
  TutLexAcceptSignedReal(lexer);
  g_number = lexer->num;
}

/* The exit status tells which group failed: 1 for error numbers, 2 for arrays and strings, 3 for
   the ring buffer or the commands, 4 for types, functions and playback arguments. */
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
    /* The record serves merely as an address to store. The callback must have run by the time this
       call returns, since inserts is checked on the next line. */
    TutPtrAryAppend(ary, &state, NULL);
    if (T_GPA_COUNT(ary) != 1 || T_GPA_ITEM(ary, 0) != &state || inserts != 1) return 2;
    TutPtrAryDestroy(ary, NULL, NULL);
    TutSafeStringAppend(&ss, "text");
    if (ss.length != 4 || strcmp(ss.str, "text") != 0) return 2;
    TutSafeStringDestroy(&ss);
  }
  {
    /* A ring buffer read through its public records. */
    T_TIME_STRUCT zero = {0, 0};
    T_TIME_STRUCT at = {5, 0};
    T_INT4 level = 9;
    T_RING_BUFFER ring = TutRingCreate(T_RING_TYPE_INTEGER, "c");
    T_RING_HEADER header = TutRingAddFixedBuffer(ring, 4, &zero);
    T_RING_ENTRY entry;
    TutRingSetStartTime(&zero);
    TutSetCurrentTime(5.0);
    entry = TutRingArchiveValue(ring, &at, &level, T_RING_STATUS_RUNTIME, 0);
    if (entry == NULL || entry != header->newest || entry->value.int4 != 9 || entry->time.sec != 5) return 3;
    /* Destroying the ring hands back its own record, which the caller then has to free. */
    T_FREE(TutRingDestroy(ring), "ring");
  }
  {
    T_TYPE type;
    T_FUNC func;
    T_INT4 wanted = 2;
    T_SAFE_STRING decl = TutSafeStringCreate();
    T_REAL8 start = 0, end = 0, inc = 0;
    char pb[16];
    TutTypeInitialize();
    type = TutTypeCreate("c_type");
    func = TutFuncCreate("c_func", named_function, NULL);
    if (type == NULL || func == NULL || !TutFuncCreateArg(func, 0, type, "a", 3)) return 4;
    if (TutFuncMatchArgTypes("c_func", &type, &wanted, 1) != func) return 4;
    /* The text gives a start of 10 and an end of 20 but no increment, yet the declaration must
       still contain an INCREMENT part. */
    if (TutPlaybackDsArgParse("10 end 20", &decl, &inc, "c", pb, sizeof pb, &start, &end) != 1) return 4;
    if (start != 10 || end != 20 || strstr(decl.str, "INCREMENT") == NULL) return 4;
    TutSafeStringDestroy(&decl);
  }
  {
    T_COMMAND keep = TutCommandCreate("keep", parse_keep);
    if (keep == NULL || strcmp(keep->name, "keep") != 0) return 3;
    /* One string carries two commands separated by a semicolon. g_number starts at zero, so -2.5
       proves that the second one ran and that the sign was read. */
    TutCommandParseStr("setopt prompt \"c> \"; keep -2.5");
    if (g_number != -2.5 || strcmp((const char *)TutOptionGetValue("prompt"), "c> ") != 0) return 3;
    if (!TutIsCommandAllowed("keep")) return 3;
  }
  return 0;
}
