// Fuzzes the messages another server of the group sends: the input chooses a sequence of
// messages, each of a server-internal type (announcements of servers and connections,
// acknowledgements, a client message to route), with its server sequence number, sender server,
// destination-server list and fields.  They are processed on the connection of a direct server
// record, as its read loop would; at the end the group is left, which frees every record.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "group/group.h"
#include "internal.h"
#include "pairlink.h"

using srvfuzz::append_fields;
using srvfuzz::discard_va;
using srvfuzz::Input;

namespace {

const char *const kNames[] = {"/self", "/peer", "/other", "/third", "/PEER", ""};

std::string name_from(Input &in) {
  uint8_t b = in.byte();
  return b % 8 < 6 ? kNames[b % 6] : in.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  TutPerrorSetEnable(T_FALSE);
  srvInitGlobals();
  srvInitCreateNewOptions();
  TsrvInitMt();
  TutOptionSetBool(TsrvVerboseOpt, T_FALSE);
  TutOptionSetStr(TutOptionLookup("unique_subject"), "/self");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  qstest::LinkPair links;
  T_IPC_CONN peer = TipcConnCreate();
  TipcConnSetLink(peer, links.take_a());
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetLink(conn, links.take_b());
  T_FREE(conn->unique_subject, "connection peer string");
  conn->unique_subject = TutStrDup("/peer");
  T_SRV_SERVER server = TsrvServerCreateDirect(conn);
  if (server != nullptr) {
    qs::srv::group::edge_add(TsrvThisVertex, server->vertex, "fuzz");
    TsrvServerGroupUpdateFirstHops(T_FALSE);
  }
  static const T_INT4 kTypes[] = {T_MT_SRV_SERVER_CREATE, T_MT_SRV_CONN_CREATE, T_MT_SRV_CONN_DESTROY,
                                  T_MT_SRV_GMD_ACK,       T_MT_INFO,            T_MT_SRV_END_OF_INIT};
  while (server != nullptr && !in.done() && !server->destroy_flag) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(kTypes[in.byte() % 6]));
    msg->server_seq_num = in.value<T_INT4>();
    std::string sender = name_from(in), dest = name_from(in), app = in.str();
    if (!sender.empty()) {
      TipcMsgSetSender(msg, sender.c_str());
      TipcMsgSetSenderServer(msg, sender.c_str());
    }
    if (!dest.empty()) TipcMsgSetDest(msg, dest.c_str());
    if (!app.empty()) msg->app = TutStrDup(app.c_str());
    std::vector<std::string> list;
    for (size_t n = in.byte() % 4; n > 0; --n) list.push_back(name_from(in));
    T_PTR_ARY names = TutPtrAryCreate(4);
    for (std::string &s : list)
      if (!s.empty()) TutPtrAryAppend(names, s.data(), nullptr);
    TipcMsgSetDestServerList(msg, names, T_TRUE);
    TutPtrAryDestroy(names, nullptr, nullptr);
    // A few fields, then the next message.
    const size_t wanted = in.byte() % 64;
    Input fields{in.data + in.pos, std::min<size_t>(in.size - in.pos, wanted)};
    append_fields(msg, fields);
    in.pos += fields.pos;
    server->busy = T_TRUE;
    TipcConnMsgProcess(conn, msg);
    server->busy = T_FALSE;
    TipcMsgDestroy(msg);
  }
  TsrvServerGroupDestroy(0);
  while (auto send_ack = static_cast<T_SRV_SERVER_SEND_ACK>(TutDqFirst(TsrvServerSendAck)))
    TsrvServerSendAckDestroy(send_ack);
  TipcConnDestroy(peer);
  return 0;
}
