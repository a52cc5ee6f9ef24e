// Fuzzes what another broker sends on a broker link, and the discovery datagrams a broker reads.
// The input chooses a sequence of messages, each of a type of the older server-to-server set
// (unique-name checks and their answers, announcements, a description of a group, subscriptions)
// or a message forwarded for local clients, with its server sequence number, sender server,
// destination, destination-server list, project and fields; they are processed on a broker
// connection with the broker's handlers, as its read loop would, while local clients of both
// projects subscribe to plain and wildcard subjects.  Now and then a datagram is read as a
// discovery request instead: a packet that is no text must come out printable and bounded.  At
// the end the group is left, which frees every record.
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

const char *const kNames[] = {"/self", "/peer", "/other", "/Local/Client", "/local/client", ""};
const char *const kDests[] = {"/wc/a", "/wc/*", "/wc/...", "/Local/Client", "/none", "*"};

// A discovery datagram read within its own size.
void read_datagram(Input &in) {
  const size_t wanted = in.byte() * 3u;
  const size_t n = std::min<size_t>(wanted, in.size - in.pos);
  std::vector<char> datagram(in.data + in.pos, in.data + in.pos + n);
  in.pos += n;
  qs::srv::DiscoveryRequest request = qs::srv::parse_discovery_request(datagram.data(), datagram.size());
  if (request.status != qs::srv::DiscoveryRequest::kNotText) return;
  if (request.text.size() > qs::srv::kPeerTextMax * 4 + 32) std::abort();
  for (char c : request.text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brkfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  brkfuzz::LocalClient one("proj", "/Local/Client", {"/wc/a", "/wc/b"});
  brkfuzz::LocalClient two("proj", "/second", {"/wc/*"});
  brkfuzz::LocalClient three("other", "/third", {"/wc/..."});
  srvfuzz::FuzzLink link("/peer");
  T_IPC_CONN conn = link.conn;
  conn->peer_protocol_version = 69;
  T_SRV_SERVER server = srvfuzz::direct_server(conn);
  static const T_INT4 kTypes[] = {T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67,
                                  T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT,
                                  T_MT_INFO,
                                  T_MT_STRING_DATA,
                                  T_MT_SRV_SERVER_CREATE,
                                  T_MT_SRV_CONN_CREATE,
                                  T_MT_SRV_CONN_DESTROY,
                                  T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE,
                                  T_MT_SRV_SERVER_PRIME,
                                  T_MT_SRV_GMD_ACK,
                                  T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL,
                                  T_MT_SRV_GMD_CLIENT_STATUS,
                                  T_MT_CONTROL,
                                  T_MT_SERVER_STOP_CALL};
  constexpr size_t kNumTypes = sizeof(kTypes) / sizeof(kTypes[0]);
  while (server != nullptr && !in.done() && !server->destroy_flag) {
    const uint8_t choice = in.byte();
    if (choice % 8 == 7) {
      read_datagram(in);
      continue;
    }
    const T_INT4 type = kTypes[choice % kNumTypes];
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    // Sequence numbers from a small range, so that repeats (duplicates) and answers to pending
    // checks come up.
    msg->server_seq_num = brkfuzz::pick_seq(in);
    std::string sender = pick(in, kNames), dest = pick(in, kDests);
    if (type == T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT && in.byte() % 2 == 0) dest = "/self";
    brkfuzz::set_ends(msg, sender, dest);
    const uint8_t app_kind = in.byte();
    const std::string app = app_kind % 4 == 0 ? "proj" : app_kind % 4 == 1 ? "other" : in.str();
    brkfuzz::set_app_and_servers(msg, in, app, kNames, 4);
    const size_t wanted = in.byte() % 64;
    Input fields{in.data + in.pos, std::min<size_t>(in.size - in.pos, wanted)};
    if (type == T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67 && fields.byte() % 4 != 0) {
      TipcMsgAppendStr(msg, pick(fields, kNames).c_str());
      TipcMsgAppendInt4(msg, fields.byte() % 2);
    } else if (type == T_MT_SRV_UNIQUE_SUBJECT_CHECK_RESULT && fields.byte() % 4 != 0) {
      TipcMsgAppendInt4(msg, fields.byte() % 2);
    } else {
      append_fields(msg, fields);
    }
    in.pos += fields.pos;
    brkfuzz::process(server, conn, msg);
  }
  srvfuzz::leave_group();
  return 0;
}
