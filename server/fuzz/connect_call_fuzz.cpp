// Fuzzes a client's first message as the server reads it: the input chooses the message type
// (connect_call, the older _connect_call_66 or another), the protocol version the client
// claimed and the fields, one after another.  The message is queued on the server's end of a
// socket pair as an accepted connection would have it and TsrvClientCreateDirect runs; whether
// it admits the client or not, everything it built is freed.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "internal.h"
#include "pairlink.h"

using srvfuzz::append_fields;
using srvfuzz::discard_va;
using srvfuzz::Input;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  TutPerrorSetEnable(T_FALSE);
  srvInitGlobals();
  srvInitCreateNewOptions();
  TutOptionSetBool(TsrvVerboseOpt, T_FALSE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  static const T_INT4 kTypes[] = {T_MT_CONNECT_CALL, T_MT__CONNECT_CALL_66, T_MT_DISCONNECT};
  T_INT4 type = kTypes[in.byte() % 3];
  T_INT4 version = 60 + in.byte() % 10;

  qstest::LinkPair links;
  T_IPC_CONN peer = TipcConnCreate();
  TipcConnSetLink(peer, links.take_a());
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetLink(conn, links.take_b());
  conn->peer_protocol_version = version;
  T_FREE(conn->unique_subject, "connection peer string");
  conn->unique_subject = TutStrDup("_fuzz_client");

  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(type));
  append_fields(call, in);
  TipcConnMsgInsert(conn, call, -1);
  TipcConnSetAutoFlushSize(conn, -1);
  if (T_SRV_CLIENT client = TsrvClientCreateDirect(conn)) TsrvClientDestroy(client);
  TipcConnDestroy(peer);
  return 0;
}
