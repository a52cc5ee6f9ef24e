// Forwarding without repacking: the facts by which the rule (srvfwd.h) chooses the path of a
// message a client sent.  The received packet was checked in full when it was unpacked (frame
// bounds, header, extensions, field count, every descriptor and its data, nested packets); the
// copy of its fields is made only while the message still holds them in the packed form, so
// that a receiver gets the bytes the full path would write.  The field area does not depend on
// the receiver (the server writes its own formats; receivers of other formats convert on
// reading), so only the header is written per connection.
#include "srvfwd.h"

#include <cstring>
#include <optional>

#include "crypt/crypt_internal.h"
#include "gmd/gmd.h"
#include "group/group.h"

namespace qs::srv::fwd {

Facts facts_of(T_IPC_CONN conn, T_INT4 type, const RouteOptions &options) {
  Facts facts;
  facts.enabled = options.forward_fields;
  // Asked for every routed message: the usual answers without a call.
  T_CB_LIST every_type = conn != nullptr ? conn->global_process_cbs : nullptr;
  facts.server_reads = every_type != nullptr && qs::ipc::cb_list_count(every_type) > 0;
  facts.sealed_type = qs::ipc::g_sealed_types.load(std::memory_order_acquire) && qs::ipc::crypt::type_sealed(type);
  return facts;
}

Facts facts_of(T_SRV_CLIENT client, T_IPC_MSG msg, const RouteOptions &options) {
  return facts_of(client->conn, msg->type, options);
}

namespace {

using qs::ipc::CountingEncode;
using qs::ipc::FrameStamps;
using qs::ipc::FrameView;
using qs::ipc::NameList;

// Whether the frame is of the usual kind from this client, and the stamps it leaves with.
bool usual_frame(T_SRV_CLIENT client, const qs::ipc::FrameView &frame, const RouteOptions &options,
                 const char **sender, const char **sender_server) {
  if (!options.route_frames || options.server_name.empty()) return false;
  if (client->blocked || client->destroy_flag || client->app == nullptr || client->name == nullptr) return false;
  if (client->conn->peer_protocol_version < qs::ipc::kProtocolWithClientNumbers) return false;
  // A destination-server list names a client behind a server (the full path's own case).
  if (!frame.plain_header || !frame.fields_packed || frame.dest == nullptr || !frame.dest_servers.empty()) return false;
  if (frame.delivery_mode != T_IPC_DELIVERY_BEST_EFFORT) return false;
  if (path_for(facts_of(client->conn, frame.type, options)) != Path::kForward) return false;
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

// The buffer a routing repacks its frame into, kept from one routing to the next; a routing
// started while one runs (from a callback of its sends, which never happens today) works in a
// buffer of its own, made only then.
class PacketHold {
 public:
  PacketHold() : own_(!in_use()) { in_use() = true; }
  ~PacketHold() {
    if (own_) in_use() = false;
  }
  PacketHold(const PacketHold &) = delete;
  PacketHold &operator=(const PacketHold &) = delete;
  // The frame with the stamps, in place of what the buffer held; false when it cannot be.
  bool repack(const FrameView &frame, const FrameStamps &stamps) {
    T_IPC_BUF_STRUCT &b = buf();
    b.size = 0;
    return qs::ipc::frame_repack(&b, frame, stamps);
  }
  const void *data() { return buf().data; }
  T_INT4 size() { return buf().size; }

 private:
  static qs::ipc::SharedPacket &kept() {
    static qs::ipc::SharedPacket packet;
    return packet;
  }
  static bool &in_use() {
    static bool used = false;
    return used;
  }
  T_IPC_BUF_STRUCT &buf() {
    if (own_) return kept().buf;
    if (!local_) local_.emplace();
    return local_->buf;
  }
  std::optional<qs::ipc::SharedPacket> local_;
  bool own_;
};

// A receiver's waiting output of this size is enough for one pass: the read of the connection
// whose packets it gets then ends as a read of queued messages does (routed_output_full), so
// that a fan-out pass still writes about what a receiver's socket takes at once, while the
// receivers of a load-balanced group, each getting a share of what is read, get larger writes.
constexpr T_INT4 kPassOutputBytes = 32 * 1024;

// After a packet went out on `out`: tells the connection being read once that output is enough.
inline void note_output(T_IPC_CONN reading, T_IPC_CONN out) {
  if (reading != nullptr && out != nullptr && qs::ipc::conn_write_pending(out) >= kPassOutputBytes)
    reading->routed_output_full = T_TRUE;
}

// One packet, the frame with the stamps, for each of the n receivers; `reading` is the
// connection the frame was read from.
void send_to_clients(PacketHold &packet, T_PTR const *receivers, T_INT4 n, const FrameView &frame,
                     const FrameStamps &stamps, const CountingEncode &counting, T_IPC_CONN reading) {
  if (n == 0 || !packet.repack(frame, stamps)) return;
  for (T_INT4 i = 0; i < n; ++i) {
    auto receiver = static_cast<T_SRV_CLIENT>(receivers[i]);
    client_packet_send(receiver, packet.data(), packet.size(), frame.field_bytes(), counting);
    note_output(reading, receiver->conn);
  }
}

// Sends the receivers one packet: the frame repacked with the stamps.
bool send_repacked(T_SRV_CLIENT client, const FrameView &frame, const char *sender, const char *sender_server,
                   T_PTR const *receivers, T_INT4 n, const CountingEncode &counting) {
  // A failed send marks that client; the others still get theirs, and the caller's error
  // number stays.
  qs::ErrStateGuard keep;
  flow::ReadingScope reading(client);
  PacketHold packet;
  send_to_clients(packet, receivers, n, frame, FrameStamps{frame.app, sender, sender_server, {}}, counting,
                  client->conn);
  return true;
}

// The copies of a frame for other servers of the group: one per first hop, naming the servers
// behind it, as send_by_first_hop sends a message's copies (one name: its server's first hop;
// several: grouped by first hop by TsrvDestServerListsCreate).  The names are read where they
// are (a server's record, the received packet) and written once, into each copy's packet.
class ServerCopies {
 public:
  ServerCopies() = default;
  ~ServerCopies() {
    if (lists_ != nullptr) {
      for (T_INT4 i = 0; i < T_GPA_COUNT(lists_); ++i)
        TsrvDestServerListDestroy(static_cast<T_SRV_DEST_SERVER_LIST>(T_GPA_ITEM(lists_, i)));
      TutPtrAryDestroy(lists_, nullptr, nullptr);
    }
    if (collected_ != nullptr) TsrvDestServerListDestroy(collected_);
  }
  ServerCopies(const ServerCopies &) = delete;
  ServerCopies &operator=(const ServerCopies &) = delete;

  // The copy for one server, named by *name (which stays while the frame is routed).
  void add(T_SRV_SERVER server, const char *const *name) {
    qs::ErrStateGuard keep;
    hop_ = qs::srv::group::first_hop_server(server);
    name_ = name;
  }
  // The copies for the collected names (taken over).
  void add_grouped(T_SRV_DEST_SERVER_LIST collected) {
    collected_ = collected;
    lists_ = TutPtrAryCreate(4);
    qs::ErrStateGuard keep;
    TsrvDestServerListsCreate(nullptr, collected_, lists_);
  }
  // Whether every copy can leave as a packet (a hop marked for destruction or without a link
  // is refused its send, as on the full path).
  bool take_packets(const CountingEncode &counting) const {
    bool all = true;
    each([&](T_SRV_SERVER hop, const NameList &) {
      all = all && (hop->destroy_flag || hop->first_hop_conn == nullptr ||
                    qs::ipc::conn_takes_packets(hop->first_hop_conn, counting));
    });
    return all;
  }
  // Sends each copy with the stamps and its list.
  void send(PacketHold &packet, const FrameView &frame, FrameStamps stamps, const CountingEncode &counting,
            T_IPC_CONN reading) const {
    each([&](T_SRV_SERVER hop, const NameList &names) {
      stamps.dest_servers = names;
      if (packet.repack(frame, stamps)) {
        qs::srv::server_packet_send(hop, packet.data(), packet.size(), frame.field_bytes(), counting);
        note_output(reading, hop->first_hop_conn);
      }
    });
  }

 private:
  template <typename F>
  void each(F f) const {
    if (hop_ != nullptr) f(hop_, NameList::pointers(reinterpret_cast<const void *const *>(name_), 1));
    for (T_INT4 i = 0; lists_ != nullptr && i < T_GPA_COUNT(lists_); ++i) {
      auto dsl = static_cast<T_SRV_DEST_SERVER_LIST>(T_GPA_ITEM(lists_, i));
      const T_PTR_ARY names = dsl->dest_server_list;
      f(dsl->first_hop_server, NameList::pointers(names->ptr_ary, T_GPA_COUNT(names)));
    }
  }
  T_SRV_SERVER hop_ = nullptr;
  const char *const *name_ = nullptr;
  T_SRV_DEST_SERVER_LIST collected_ = nullptr;
  T_PTR_ARY lists_ = nullptr;
};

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
  const CountingEncode counting = qs::ipc::conn_counting_encode();
  if (frame.lb_mode != T_IPC_LB_NONE) return route_balanced(client, frame, subject, sender, sender_server, counting);
  T_PTR_ARY clients = subject->wc_client_table;
  const T_INT4 n = clients != nullptr ? T_GPA_COUNT(clients) : 0;
  for (T_INT4 i = 0; i < n; ++i)
    if (!takes_packet(client, static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, i)), counting)) return false;
  // The subscribing servers: a copy per first hop, with the project's name.
  T_PTR_ARY servers = subject->wc_server_table;
  const T_INT4 num_servers = servers != nullptr ? T_GPA_COUNT(servers) : 0;
  if (num_servers == 0) return n == 0 || send_repacked(client, frame, sender, sender_server, clients->ptr_ary, n, counting);
  ServerCopies copies;
  if (num_servers == 1) {
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(servers, 0));
    copies.add(server, &server->name);
  } else {
    T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
    for (T_INT4 i = 0; i < num_servers; ++i)
      TutPtrAryAppend(collected->dest_server_list, static_cast<T_SRV_SERVER>(T_GPA_ITEM(servers, i))->name, nullptr);
    copies.add_grouped(collected);
  }
  if (!copies.take_packets(counting)) return false;
  // A failed send marks that receiver; the others still get theirs, and the caller's error
  // number stays.
  qs::ErrStateGuard keep;
  flow::ReadingScope reading(client);
  PacketHold packet;
  if (n > 0)
    send_to_clients(packet, clients->ptr_ary, n, frame, FrameStamps{frame.app, sender, sender_server, {}}, counting,
                    client->conn);
  copies.send(packet, frame, FrameStamps{client->app->name, sender, sender_server, {}}, counting, client->conn);
  return true;
}


bool route_server_frame(T_IPC_CONN, const FrameView &frame, T_PTR arg) {
  auto from = static_cast<T_SRV_SERVER>(arg);
  const RouteOptions &options = route_options();
  if (!options.route_frames || options.server_name.empty() || from->destroy_flag || flow::held(from)) return false;
  // Of the usual kind: best effort, without a server sequence number (which asks for the
  // duplicate check), the header strings all present, for a subject of a project.
  if (!frame.plain_header || !frame.fields_packed || frame.delivery_mode != T_IPC_DELIVERY_BEST_EFFORT ||
      frame.server_seq_num != 0 || frame.dest == nullptr || frame.app == nullptr || frame.sender == nullptr ||
      frame.sender_server == nullptr || frame.dest_servers.empty()) {
    return false;
  }
  if (path_for(facts_of(from->conn, frame.type, options)) != Path::kForward) return false;
  // The list as TsrvServerRouteMsg reads it: whether it names this server, and the others.
  const char *self = options.server_name.c_str();
  bool here = false;
  T_INT4 others = 0;
  const char *other = nullptr;
  frame.dest_servers.each([&](const char *name) {
    if (TutStrCmpi(name, self) == 0) {
      here = true;
    } else if (others++ == 0) {
      other = name;
    }
  });
  ServerCopies copies;
  if (others == 1) {
    T_SRV_SERVER server = nullptr;
    {
      qs::ErrStateGuard keep;
      server = TsrvServerLookup(other);
    }
    if (server != nullptr) copies.add(server, &other);
  } else if (others > 1) {
    T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
    frame.dest_servers.each([&](const char *name) {
      if (TutStrCmpi(name, self) != 0) TutPtrAryAppend(collected->dest_server_list, const_cast<char *>(name), nullptr);
    });
    copies.add_grouped(collected);
  }
  const CountingEncode counting = qs::ipc::conn_counting_encode();
  if (!copies.take_packets(counting)) return false;
  // This server's receivers, as TsrvCbServerClientRouteMsg finds them.
  T_PTR_ARY clients = nullptr;
  if (here) {
    T_SRV_PROJECT project = nullptr;
    T_SRV_SUBJECT subject = nullptr;
    {
      qs::ErrStateGuard keep;
      project = TsrvProjectLookup(frame.app);
      if (project != nullptr) subject = TsrvSubjectLookup(project, frame.dest);
    }
    if (project != nullptr) {
      // A subject without route caches, and clients held for a resend, take the full path.
      if (subject == nullptr || subject->wc_client_table == nullptr || gmd::group::holding()) return false;
      clients = subject->wc_client_table;
      for (T_INT4 i = 0; i < T_GPA_COUNT(clients); ++i)
        if (!takes_packet(nullptr, static_cast<T_SRV_CLIENT>(T_GPA_ITEM(clients, i)), counting)) return false;
    }
  }
  qs::ErrStateGuard keep;
  PacketHold packet;
  copies.send(packet, frame, FrameStamps{frame.app, frame.sender, frame.sender_server, {}}, counting, from->conn);
  if (clients != nullptr)
    send_to_clients(packet, clients->ptr_ary, T_GPA_COUNT(clients), frame,
                    FrameStamps{nullptr, frame.sender, frame.sender_server, {}}, counting, from->conn);
  return true;
}

}  // namespace qs::srv::fwd
