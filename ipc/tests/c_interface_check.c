/* Compiled as strict C11: the messaging library's public headers must stay plain C and link
 * from a C program. */
#include <qsipc.h>
#include <string.h>

int main(void) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_CONTROL);
  T_STR name = NULL;
  if (mt == NULL || !TipcMtGetName(mt, &name) || strcmp(name, "control") != 0) return 1;
  return sizeof(T_IPC_MSG_FIELD_STRUCT) == 16 ? 0 : 1;
}
