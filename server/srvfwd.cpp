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

// Writes the frame repacked with the stamps into `packet` and sends it to the n receivers.
bool send_packet(T_SRV_CLIENT client, const qs::ipc::FrameView &frame, const char *sender, const char *sender_server,
                 T_PTR const *receivers, T_INT4 n, const qs::ipc::CountingEncode &counting, T_IPC_BUF_STRUCT &packet) {
  packet.size = 0;
  // A failed send marks that client; the others still get theirs, and the caller's error
  // number stays.
  qs::ErrStateGuard keep;
  if (!qs::ipc::frame_repack(&packet, frame, sender, sender_server)) return false;
  flow::ReadingScope reading(client);
  for (T_INT4 i = 0; i < n; ++i)
    client_packet_send(static_cast<T_SRV_CLIENT>(receivers[i]), packet.data, packet.size, frame.field_bytes(), counting);
  return true;
}

// Sends the receivers one packet: the frame repacked with the stamps.  Its buffer is kept from
// one routing to the next (a routing inside a send, which never happens today, would take a
// buffer of its own).
bool send_repacked(T_SRV_CLIENT client, const qs::ipc::FrameView &frame, const char *sender,
                   const char *sender_server, T_PTR const *receivers, T_INT4 n,
                   const qs::ipc::CountingEncode &counting) {
  static qs::ipc::SharedPacket kept;
  static bool kept_in_use = false;
  if (kept_in_use) {
    qs::ipc::SharedPacket own;
    return send_packet(client, frame, sender, sender_server, receivers, n, counting, own.buf);
  }
  kept_in_use = true;
  const bool sent = send_packet(client, frame, sender, sender_server, receivers, n, counting, kept.buf);
  kept_in_use = false;
  return sent;
}

// Whether the receiver would take the packet: one marked for destruction is refused its send,
// as on the full path; any other must be another client whose connection takes packets.
bool takes_packet(T_SRV_CLIENT client, T_SRV_CLIENT receiver, const qs::ipc::CountingEncode &counting) {
  if (receiver == client) return false;
  return receiver->destroy_flag || (receiver->conn != nullptr && qs::ipc::conn_takes_packets(receiver->conn, counting));
}

// A load-balanced message, as TsrvCbClientRouteMsg's balanced branch routes one without
// acknowledgements once the subject has its receivers: the one receiver the mode chooses gets
// the packet.  Subjects whose receivers are being set up with other servers, or that have one
// behind a server or with load balancing off, take the built path.
bool route_balanced(T_SRV_CLIENT client, const qs::ipc::FrameView &frame, T_SRV_SUBJECT subject, const char *sender,
                    const char *sender_server, const qs::ipc::CountingEncode &counting) {
  if (subject->gmd_init_table != nullptr) return false;
  LbChoice choice;
  if (!lb_local_choice(subject, frame.lb_mode, &choice)) return false;
  T_SRV_CLIENT receiver = choice.client;
  if (receiver != nullptr && !takes_packet(client, receiver, counting)) return false;
  subject->gmd_publish_time = pass_wall_time();
  subject->lb_cursor = choice.cursor;
  if (receiver == nullptr) return true;
  T_PTR one = receiver;
  return send_repacked(client, frame, sender, sender_server, &one, 1, counting);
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
  const qs::ipc::CountingEncode counting = qs::ipc::conn_counting_encode();
  if (frame.lb_mode != T_IPC_LB_NONE) return route_balanced(client, frame, subject, sender, sender_server, counting);
  if (subject->wc_server_table != nullptr && T_GPA_COUNT(subject->wc_server_table) > 0) return false;
  T_PTR_ARY clients = subject->wc_client_table;
  const T_INT4 n = clients != nullptr ? T_GPA_COUNT(clients) : 0;
  for (T_INT4 i = 0; i < n; ++i)
    if (!takes_packet(client, static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, i)), counting)) return false;
  if (n == 0) return true;
  return send_repacked(client, frame, sender, sender_server, clients->ptr_ary, n, counting);
}

}  // namespace qs::srv::fwd
