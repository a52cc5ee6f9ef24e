/* Compiled as strict C11: the kit's public headers must stay plain C and link from a C
 * program. */
#include <qsovm.h>
#include <string.h>

int main(void) {
  T_INT2 s = 0x0102;
  T_STR text = ovParseTokenString("a%b");
  if (TovConvShort(&s) != 0x0201) return 1;
  return text != NULL && strcmp(text, "a%b") == 0 ? 0 : 1;
}
