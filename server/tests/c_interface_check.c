/* Compiled as strict C11: the server's public headers must stay plain C and link from a C
 * program. */
#include <qsserver.h>
#include <string.h>

int main(void) {
  T_IPC_MT mt;
  T_STR name = NULL;
  if (!TsrvInitMt()) return 1;
  mt = TipcMtLookupByNum(T_MT_SRV_CONNECT_CALL);
  if (mt == NULL || !TipcMtGetName(mt, &name) || strcmp(name, "srv_connect_call") != 0) return 1;
  srvInitGlobals();
  return TsrvProjectLookup("nothing") == NULL ? 0 : 1;
}
