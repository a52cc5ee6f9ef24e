/* Compiled as strict C11: the public headers must stay plain C and link from a C program. */
#include <qsutil.h>
#include <string.h>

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
  return 0;
}
