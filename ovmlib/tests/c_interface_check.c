/* Compiled as strict C11: the kit's public headers must stay plain C and link from a C
 * program. */
#include <qsovm.h>
#include <string.h>

int main(void) {
  char out[T_OVM_FIELD_SIZE];
  T_INT2 s = 0x0102;
  T_STR mask = TovBuildResolveMask("app", NULL, NULL, "res");
  if (mask == NULL || strcmp(mask, "ov_app://*/res") != 0) return 1;
  T_FREE(mask, "mask");
  if (!TovBuildSubject(out, "a", "h/r") || strcmp(out, "ov_a://h/r") != 0) return 1;
  if (TovConvShort(&s) != 0x0201) return 1;
  if (!ovDoesItMatchPattern("*bc", "abxbc")) return 1;
  return sizeof(T_OVM_MASK) == 315 ? 0 : 1;
}
