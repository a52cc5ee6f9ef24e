// The server's options, its process-wide tables and the verbose trace.
#include <cstdarg>

#include "internal.h"

extern "C" {

T_STR TsrvCmdFileName = nullptr;
T_SRV_BCAST_SOCKET_DEVICE_STRUCT TsrvBcastSocketDevice = {-1};
T_HASH_TABLE TsrvProjectTable = nullptr;
T_PTR_ARY TsrvDirectClientTable = nullptr;
T_PTR_ARY TsrvConnTable = nullptr;
T_HASH_TABLE TsrvInitConnTable = nullptr;
T_PTR_ARY TsrvDirectServerTable = nullptr;
T_PTR_ARY TsrvIndirectServerTable = nullptr;
T_PTR_ARY TsrvGmdClientTable = nullptr;
T_PTR_ARY TsrvWaclTable = nullptr;
T_PTR_ARY TsrvGmdSubjectPublishTable = nullptr;
T_PTR_ARY TsrvServerSubscribeTable = nullptr;
T_DEQUE TsrvServerSendAck = nullptr;
T_GRAPH TsrvServerGraph = nullptr;
T_PTR TsrvThisServer = nullptr;
T_GRAPH_VERTEX TsrvThisVertex = nullptr;

T_INT4 TsrvServerHsn = 0;
T_INT4 TsrvServerReconnectCount = 0;
T_INT4 TsrvClientCount = 0;
T_BOOL TsrvInitConnectDoneFlag = T_FALSE;

T_OPTION TsrvVerboseOpt = nullptr;
T_OPTION TsrvZeroRecvGmdFailure = nullptr;

}  // extern "C"

namespace {

bool table_empty(T_PTR_ARY table) { return table == nullptr || T_GPA_COUNT(table) == 0; }

}  // namespace

namespace qs::srv {

T_INT4 cb_list_count(T_CB_LIST list) {
  if (list == nullptr) return 0;
  T_INT4 count = 0;
  qs::ErrStateGuard keep;
  TutCbListTraverse(
      list,
      [](T_CB_LIST, T_CB, T_PTR arg) -> T_PTR {
        ++*static_cast<T_INT4 *>(arg);
        return nullptr;
      },
      &count);
  return count;
}

void cb_type_call(T_INT4 type_number, T_PTR object) {
  T_CB_TYPE type = TutCbTypeNumLookup(type_number);
  if (type == nullptr) return;
  T_SRV_CB_DATA_STRUCT data{nullptr};
  TutCbTypeCall(type, object, reinterpret_cast<T_CB_DATA>(&data));
}

}  // namespace qs::srv

extern "C" {

void srvInitGlobals(void) {
  if (TsrvProjectTable != nullptr) return;
  TutStringCopy(&TsrvCmdFileName, "qsserver.cm");
  TsrvBcastSocketDevice.socket_fd = -1;
  TsrvProjectTable = TutHashCreateStri(4);
  TsrvDirectClientTable = TutPtrAryCreate(4);
  TsrvConnTable = TutPtrAryCreate(4);
  TsrvInitConnTable = TutHashCreateStri(4);
  TsrvDirectServerTable = TutPtrAryCreate(4);
  TsrvIndirectServerTable = TutPtrAryCreate(4);
  TsrvGmdClientTable = TutPtrAryCreate(4);
  TsrvWaclTable = TutPtrAryCreate(4);
  TsrvGmdSubjectPublishTable = TutPtrAryCreate(4);
  TsrvServerSubscribeTable = TutPtrAryCreate(4);
  TutDqOpen(&TsrvServerSendAck);
  TsrvServerGraph = TutGraphCreate();
  TsrvThisServer = T_MALLOC(1, "this server");
  TsrvThisVertex = TutGraphVertexAdd(TsrvServerGraph, TsrvThisServer);
  // Runs after the graph-change callbacks of the default priority.
  T_CB cb = TutGraphChangeCbCreate(TsrvServerGraph, srvCbGraphEdgeDestroy, nullptr);
  T_INT2 priority = 0;
  if (cb != nullptr && TutCbGetPriority(cb, &priority)) TutCbSetPriority(cb, static_cast<T_INT2>(priority - 1));
}

void srvCbGraphEdgeDestroy(T_PTR /*graph*/, T_CB_DATA data, T_PTR /*arg*/) {
  auto *change = reinterpret_cast<T_GRAPH_CHANGE_CB_DATA>(data);
  if (change == nullptr || change->add_flag || change->edge == nullptr) return;
  if (change->edge->edge_id != nullptr) {
    T_FREE(change->edge->edge_id, "edge id");
    change->edge->edge_id = nullptr;
  }
}

T_BOOL TsrvOptionsSetReadOnly(void) {
  T_BOOL in_use = (table_empty(TsrvDirectClientTable) && table_empty(TsrvDirectServerTable) &&
                   table_empty(TsrvIndirectServerTable))
                      ? T_FALSE
                      : T_TRUE;
  T_BOOL ok = T_TRUE;
  for (const char *name : {"default_subject_prefix", "unique_subject"}) {
    T_OPTION option = TutOptionLookup(name);
    if (option == nullptr || !TutOptionSetReadOnly(option, in_use)) ok = T_FALSE;
  }
  return ok;
}

void TsrvVerbose(T_CONST_STR format, ...) {
  T_BOOL on = T_FALSE;
  if (TsrvVerboseOpt == nullptr || format == nullptr) return;
  {
    qs::ErrStateGuard keep;
    if (!TutOptionGetBool(TsrvVerboseOpt, &on) || !on) return;
  }
  va_list args;
  FILE *debug = TutDebugFilePtr();
  if (debug != nullptr) {
    va_start(args, format);
    vfprintf(debug, format, args);
    va_end(args);
  }
  va_start(args, format);
  TutVOut(format, args);
  va_end(args);
  fflush(stdout);
}

}  // extern "C"
