// Fuzzes the subscription and guaranteed-delivery reports another broker sends on a broker link:
// srv_server_subject_set_subscribe, gmd_srv_init and its results (the result, an added and a
// removed receiver), gmd_srv_delete_init and gmd_ack.  The input chooses a sequence of them with
// their server sequence number, sender server, destination, destination-server list, project and
// fields (the well-formed layouts often, any fields otherwise); they are processed on a broker
// connection with the broker's handlers while local clients of two projects, warm or not,
// receive plain and wildcard subjects, some of which the peer has announced guaranteed
// publishing to, and the publishing state of the subjects times out.  At the end the clients
// and the group are left, which frees every record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brkfuzz.h"

using brkfuzz::pick;
using srvfuzz::append_fields;
using srvfuzz::Input;

namespace {

const char *const kNames[] = {"/self", "/peer", "/other", "/Local/Client", "/warm", ""};
const char *const kSubjects[] = {"/wc/a", "/wc/*", "/wc/...", "/wc/b", "/none", "/x/*"};
const char *const kProjects[] = {"proj", "other", "", "nowhere"};

// The fields of a well-formed message of the type, chosen from the input.
void append_layout(T_IPC_MSG msg, T_INT4 type, Input &in) {
  auto str = [&](const char *const *table, size_t n = 6) { TipcMsgAppendStr(msg, pick(in, table, n).c_str()); };
  switch (type) {
    case T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE:
      str(kNames);
      str(kProjects, 4);
      str(kSubjects);
      TipcMsgAppendInt4(msg, in.byte() % 3);
      break;
    case T_MT_SRV_GMD_INIT:
      str(kProjects, 4);
      str(kSubjects);
      str(kNames);
      break;
    case T_MT_SRV_GMD_INIT_RESULT:
      TipcMsgAppendInt4(msg, static_cast<T_INT4>(in.byte() % 8));
      for (size_t n = in.byte() % 3; n > 0; --n) {
        str(kNames);
        TipcMsgAppendInt4(msg, in.byte() % 3);
      }
      break;
    case T_MT_SRV_GMD_INIT_ADD_RESULT:
      str(kProjects, 4);
      str(kSubjects);
      str(kNames);
      TipcMsgAppendInt4(msg, in.byte() % 3);
      break;
    case T_MT_SRV_GMD_INIT_DELETE_RESULT:
      str(kSubjects);
      str(kNames);
      TipcMsgAppendInt4(msg, in.byte() % 2 ? T_ERR_GMD_RECEIVER_EXIT : T_ERR_GMD_RECEIVER_TIMEOUT);
      break;
    case T_MT_SRV_GMD_DELETE_INIT:
      str(kProjects, 4);
      str(kSubjects);
      break;
    default:  // gmd_ack
      TipcMsgAppendInt4(msg, static_cast<T_INT4>(in.byte() % 8));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brkfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  srvfuzz::FuzzLink link("/peer");
  T_IPC_CONN conn = link.conn;
  conn->peer_protocol_version = 69;
  T_SRV_SERVER server = srvfuzz::direct_server(conn);
  {
    brkfuzz::LocalClient one("proj", "/Local/Client", {"/wc/a", "/wc/b"}, 0);
    brkfuzz::LocalClient two("proj", "/second", {"/wc/*"}, 2);
    brkfuzz::LocalClient warm("proj", "/warm", {"/wc/a", "/x/*"}, 1);
    brkfuzz::LocalClient three("other", "/third", {"/wc/..."}, 0);
    static const T_INT4 kTypes[] = {T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, T_MT_SRV_GMD_INIT,
                                    T_MT_SRV_GMD_INIT_RESULT,              T_MT_SRV_GMD_INIT_ADD_RESULT,
                                    T_MT_SRV_GMD_INIT_DELETE_RESULT,       T_MT_SRV_GMD_DELETE_INIT,
                                    T_MT_GMD_ACK};
    constexpr size_t kNumTypes = sizeof(kTypes) / sizeof(kTypes[0]);
    while (server != nullptr && !in.done() && !server->destroy_flag) {
      const uint8_t choice = in.byte();
      if (choice % 16 == 15 && warm.client != nullptr) {
        // The warm client goes (its warm record keeps its subjects) or its record expires.
        if (T_SRV_WACL wacl = TsrvWaclLookup("/warm")) {
          wacl->expired = T_TRUE;
          TsrvWaclDestroy(wacl);
        } else {
          TsrvClientDestroy(warm.client);
          warm.client = nullptr;
        }
        continue;
      }
      if (choice % 16 == 14) {
        // gmd_publish_timeout passes for every subject guaranteed messages are published to.
        while (TsrvGmdSubjectPublishTable != nullptr && T_GPA_COUNT(TsrvGmdSubjectPublishTable) > 0)
          TsrvGmdPublishSubjectDestroy(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvGmdSubjectPublishTable, 0)));
        continue;
      }
      const T_INT4 type = kTypes[choice % kNumTypes];
      T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
      msg->server_seq_num = brkfuzz::pick_seq(in);
      const std::string sender = pick(in, kNames), dest = pick(in, kNames);
      brkfuzz::set_ends(msg, sender, dest);
      const std::string app = pick(in, kProjects, 4);
      brkfuzz::set_app_and_servers(msg, in, app, kNames, 3);
      const size_t wanted = in.byte() % 64;
      Input fields{in.data + in.pos, std::min<size_t>(in.size - in.pos, wanted)};
      if (fields.byte() % 4 != 0)
        append_layout(msg, type, fields);
      else
        append_fields(msg, fields);
      in.pos += fields.pos;
      brkfuzz::process(server, conn, msg);
    }
  }
  if (T_SRV_WACL wacl = TsrvWaclLookup("/warm")) {
    wacl->expired = T_TRUE;
    TsrvWaclDestroy(wacl);
  }
  srvfuzz::leave_group();
  return 0;
}
