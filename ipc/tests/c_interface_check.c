/* Compiled as strict C11: the messaging library's public headers must stay plain C and link
 * from a C program. */
#include <qsipc.h>
#include <string.h>

int main(void) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_CONTROL);
  T_IPC_MSG msg;
  T_STR name = NULL;
  T_INT4 value = 0;
  if (mt == NULL || !TipcMtGetName(mt, &name) || strcmp(name, "control") != 0) return 1;
  msg = TipcMsgCreate(mt);
  if (msg == NULL || !TipcMsgAppendInt4(msg, 42) || !TipcMsgNextInt4(msg, &value) || value != 42) return 1;
  {
    /* A packet in caller memory and back, and a subject match. */
    char packet[256];
    T_IPC_MSG copy = NULL;
    T_BOOL match = T_FALSE;
    if (!TipcMsgToPacket(msg, packet, sizeof(packet)) || !TipcPacketToMsg(packet, &copy)) return 1;
    if (!TipcMsgNextInt4(copy, &value) || value != 42 || !TipcMsgDestroy(copy)) return 1;
    if (!TipcSubjectMatch("/a/...", "/A/b/c", &match) || !match) return 1;
  }
  if (!TipcMsgDestroy(msg)) return 1;
  return sizeof(T_IPC_MSG_FIELD_STRUCT) == 16 ? 0 : 1;
}
