// Forwarding without repacking: the facts by which the rule (srvfwd.h) chooses the path of a
// message a client sent.  The received packet was checked in full when it was unpacked (frame
// bounds, header, extensions, field count, every descriptor and its data, nested packets); the
// copy of its fields is made only while the message still holds them in the packed form, so
// that a receiver gets the bytes the full path would write.  The field area does not depend on
// the receiver (the server writes its own formats; receivers of other formats convert on
// reading), so only the header is written per connection.
#include "srvfwd.h"

#include <cstring>

#include "crypt/crypt_internal.h"

namespace qs::srv::fwd {

Facts facts_of(T_SRV_CLIENT client, T_INT4 type, const RouteOptions &options) {
  Facts facts;
  facts.enabled = options.forward_fields;
  // Asked for every routed message: the usual answers without a call.
  T_CB_LIST every_type = client->conn != nullptr ? client->conn->global_process_cbs : nullptr;
  facts.server_reads = every_type != nullptr && qs::ipc::cb_list_count(every_type) > 0;
  facts.sealed_type = qs::ipc::g_sealed_types.load(std::memory_order_acquire) && qs::ipc::crypt::type_sealed(type);
  return facts;
}

Facts facts_of(T_SRV_CLIENT client, T_IPC_MSG msg, const RouteOptions &options) {
  return facts_of(client, msg->type, options);
}

namespace {

// Whether the frame is of the usual kind from this client, and the stamps it leaves with.
bool usual_frame(T_SRV_CLIENT client, const qs::ipc::FrameView &frame, const RouteOptions &options,
                 const char **sender, const char **sender_server) {
  if (!options.route_frames || options.server_name.empty()) return false;
  if (client->blocked || client->destroy_flag || client->app == nullptr || client->name == nullptr) return false;
  if (client->conn->peer_protocol_version < qs::ipc::kProtocolWithClientNumbers) return false;
  if (!frame.plain_header || !frame.fields_packed || frame.dest == nullptr) return false;
  if (frame.delivery_mode != T_IPC_DELIVERY_BEST_EFFORT) return false;
  if (path_for(facts_of(client, frame.type, options)) != Path::kForward) return false;
  // The stamps as stamp_client_msg sets them: a sender that is not the client's absolute name
  // becomes that name (clients are recorded under it).
  if (sender_stamp_kept(client, frame.sender, options)) {
    *sender = frame.sender;
  } else if (client->name[0] == '/') {
    *sender = client->name;
  } else {
    return false;
  }
  *sender_server = server_stamp_kept(frame.sender_server, options) ? frame.sender_server : options.server_name.c_str();
  return !flow::held(client);
}

}  // namespace

bool route_frame(T_IPC_CONN, const qs::ipc::FrameView &frame, T_PTR arg) {
  auto client = static_cast<T_SRV_CLIENT>(arg);
  const RouteOptions &options = route_options();
  const char *sender = nullptr;
  const char *sender_server = nullptr;
  if (!usual_frame(client, frame, options, &sender, &sender_server)) return false;
  // The destination's receivers, as TsrvCbClientRouteMsg finds them for such a message.
  const size_t length = std::strlen(frame.dest);
  if (options.max_subject_length > 0.0 && static_cast<T_REAL8>(length) > options.max_subject_length) return false;
  T_SRV_SUBJECT subject = subject_lookup(client->app, frame.dest, length);
  if (subject == nullptr) return false;
  if (subject->wc_server_table != nullptr && T_GPA_COUNT(subject->wc_server_table) > 0) return false;
  T_PTR_ARY clients = subject->wc_client_table;
  const T_INT4 n = clients != nullptr ? T_GPA_COUNT(clients) : 0;
  const qs::ipc::CountingEncode counting = qs::ipc::conn_counting_encode();
  for (T_INT4 i = 0; i < n; ++i) {
    auto receiver = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, i));
    if (receiver == client) return false;
    // One marked for destruction is refused its send, as on the full path.
    if (!receiver->destroy_flag && (receiver->conn == nullptr || !qs::ipc::conn_takes_packets(receiver->conn, counting)))
      return false;
  }
  if (n == 0) return true;
  // One packet for all of them; its buffer is kept from one routing to the next.
  static qs::ipc::SharedPacket kept;
  static bool kept_in_use = false;
  qs::ipc::SharedPacket local;
  T_IPC_BUF_STRUCT &packet = (kept_in_use ? local : kept).buf;
  const bool own_kept = !kept_in_use;
  kept_in_use = true;
  packet.size = 0;
  // A failed send marks that client; the others still get theirs, and the caller's error
  // number stays.
  qs::ErrStateGuard keep;
  const bool routed = qs::ipc::frame_repack(&packet, frame, sender, sender_server);
  if (routed) {
    flow::ReadingScope reading(client);
    for (T_INT4 i = 0; i < n; ++i)
      client_packet_send(static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, i)), packet.data, packet.size,
                         frame.field_bytes(), counting);
  }
  if (own_kept) kept_in_use = false;
  return routed;
}

}  // namespace qs::srv::fwd
