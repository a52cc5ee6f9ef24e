// Fuzzes the unpacking of wire packets: the first byte chooses copied or in-place unpacking, the
// writer's formats given to the conversion of foreign packets, whether a connection's
// subject-number tables apply (and whose), and whether the packet also goes through
// TipcPacketToMsg; the rest is a buffer of packets.  Every message built is forwarded and packed
// (the two packets must be equal, without a connection and for connections of the current
// protocol), printed (which reads every field, nested messages included), forwarded and packed
// again and destroyed.  Each packet unpacked by copy is also read as a frame view, which must
// refuse what unpacking refuses and repack as the message packs.  The tests run the seed corpus
// and changed copies of it through the same function.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msgfwd.h"
#include "wire_internal.h"

namespace {

void discard(const char *, ...) {}
int discard_va(const char *, va_list) { return 0; }

// Forwarding the message (its fields copied as they came where they still are in packed form)
// must write exactly the packet that packing field by field writes.  With connections, each side
// has its own of the current protocol, and both see the same messages in the same order (header
// names numbered per connection stay alike).
bool same_packets(T_IPC_MSG msg, T_IPC_CONN full_conn, T_IPC_CONN forward_conn) {
  T_IPC_BUF full = TipcBufCreate(0);
  T_IPC_BUF forwarded = TipcBufCreate(0);
  const T_BOOL full_ok = TipcBufMsgInsert(full, msg, full_conn);
  T_BOOL forward_ok;
  {
    qs::ipc::ForwardScope scope(msg);
    forward_ok = TipcBufMsgInsert(forwarded, msg, forward_conn);
  }
  const bool same = full_ok == forward_ok && full->size == forwarded->size &&
                    (full->size == 0 || std::memcmp(full->data, forwarded->data, static_cast<size_t>(full->size)) == 0);
  TipcBufDestroy(full);
  TipcBufDestroy(forwarded);
  return same;
}

void check_forward(T_IPC_MSG msg) {
  static T_IPC_CONN const full_conn = qs::ipc::conn_create("full");
  static T_IPC_CONN const forward_conn = qs::ipc::conn_create("forward");
  if (!same_packets(msg, nullptr, nullptr) || !same_packets(msg, full_conn, forward_conn)) std::abort();
}

bool same_text(const char *a, const char *b) { return a == nullptr ? b == nullptr : b != nullptr && std::strcmp(a, b) == 0; }

// Whether the names read where they lie are the message's destination-server list.
bool same_servers(const qs::ipc::NameList &names, T_IPC_MSG msg) {
  if (names.count() != msg->num_dest_servers) return false;
  T_INT4 i = 0;
  bool same = true;
  names.each([&](const char *name) { same = same && same_text(name, msg->dest_server_list[i++]); });
  return same;
}

// The routing of a received packet as it lies (qs::ipc::frame_view) refuses exactly what
// unpacking refuses at its checks, takes no packet that unpacking refuses afterwards, and a
// packet it could route repacks into the packet that the message built of it packs into.
// `msg` is what copied unpacking made of the same bytes (NULL when it refused them).
void check_frame(const unsigned char *p, int64_t n, T_IPC_MSG msg) {
  qs::ipc::FrameView view;
  const bool viewed = qs::ipc::frame_view(p, n, &view);
  if (msg != nullptr && !viewed) std::abort();
  if (!viewed || !view.plain_header) return;
  if (msg == nullptr) std::abort();
  if (!same_text(view.sender, msg->sender) || !same_text(view.sender_server, msg->sender_server) ||
      !same_text(view.dest, msg->dest) || !same_text(view.app, msg->app) || view.type != msg->type ||
      view.num_fields != msg->num_fields || view.lb_mode != msg->lb_mode ||
      view.server_seq_num != msg->server_seq_num || !same_servers(view.dest_servers, msg)) {
    std::abort();
  }
  if (!view.fields_packed) return;
  static T_IPC_CONN const frame_conn = qs::ipc::conn_create("frame");
  T_IPC_BUF full = TipcBufCreate(0);
  T_IPC_BUF repacked = TipcBufCreate(0);
  const bool full_ok = TipcBufMsgInsert(full, msg, frame_conn) != T_FALSE;
  const bool repack_ok = qs::ipc::frame_repack(repacked, view, msg->sender, msg->sender_server);
  bool same = full_ok == repack_ok && full->size == repacked->size &&
              (full->size == 0 || std::memcmp(full->data, repacked->data, static_cast<size_t>(full->size)) == 0);
  // With the project and the list a server writes for another server (and a receiver of its
  // own, which gets neither): as the message packs once given them.
  if (same && msg->fingerprint == T_MSG_FINGERPRINT && !msg->read_only) {
    static const char *const kHops[] = {"_server_b", "", "_server_c"};
    for (T_INT4 count : {2, 0, 3}) {
      const qs::ipc::NameList hops = qs::ipc::NameList::pointers(reinterpret_cast<const void *const *>(kHops), count);
      T_PTR_ARY list = TutPtrAryCreate(3);
      for (T_INT4 i = 0; i < count; ++i) TutPtrAryAppend(list, const_cast<char *>(kHops[i]), nullptr);
      TipcMsgSetDestServerList(msg, list, T_TRUE);
      TutPtrAryDestroy(list, nullptr, nullptr);
      const char *app = count > 0 ? "plant" : nullptr;
      qs::ipc::msg_set_app(msg, app);
      full->size = 0;
      repacked->size = 0;
      const bool stamped_full = TipcBufMsgInsert(full, msg, frame_conn) != T_FALSE;
      const bool stamped_repack =
          qs::ipc::frame_repack(repacked, view, qs::ipc::FrameStamps{app, msg->sender, msg->sender_server, hops});
      same = same && stamped_full == stamped_repack && full->size == repacked->size &&
             (full->size == 0 || std::memcmp(full->data, repacked->data, static_cast<size_t>(full->size)) == 0);
    }
  }
  TipcBufDestroy(full);
  TipcBufDestroy(repacked);
  if (!same) std::abort();
}

void use(T_IPC_MSG msg) {
  check_forward(msg);
  TipcMsgPrint(msg, discard);
  // Reading left pointers in string-array slots: the forward must notice.
  check_forward(msg);
  T_INT4 size;
  TipcMsgGetPacketSize(msg, &size);
  msg->read_only = 0;
  TipcMsgDestroy(msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  T_IPC_CONN conn = (mode & 0x10) ? qs::ipc::conn_create("fuzz") : nullptr;
  if (conn != nullptr && (mode & 0x40)) conn->peer_protocol_version = 68;
  T_IPC_BUF buf = TipcBufCreate(static_cast<T_INT4>(bytes.size() + 8));
  if (!bytes.empty()) std::memcpy(buf->data, bytes.data(), bytes.size());
  buf->size = static_cast<T_INT4>(bytes.size());
  const T_BOOL in_place = (mode & 1) ? T_TRUE : T_FALSE;
  const T_BOOL own = (mode & 0x20) ? T_TRUE : T_FALSE;
  static const T_INT4 kReal[] = {T_REAL_IEEE, T_REAL_IBM_370, T_REAL_DEC_D, T_REAL_DEC_G};
  const T_INT4 int_format = (mode & 2) ? T_INT_BIG_ENDIAN : T_INT_LITTLE_ENDIAN;
  const T_INT4 real_format = kReal[(mode >> 2) & 3];
  const T_INT2 char_format = (mode & 0x80) ? 37 : TutGetCharFormatSystemDefault();
  for (int n = 0; n < 64 && buf->current < buf->size; ++n) {
    if (!TipcBufPacketSwap(buf, int_format, real_format, char_format)) break;
    // Copied unpacking is how a connection unpacks what it reads: the routing from the packet
    // is checked against it.
    const int64_t at = (static_cast<int64_t>(buf->current) + 7) & ~int64_t{7};
    const auto *packet = static_cast<const unsigned char *>(buf->data) + at;
    const int64_t held = buf->size - at;
    T_IPC_MSG msg = TipcBufMsgNext(buf, in_place, conn, own);
    if (!in_place && held >= 0) check_frame(packet, held, msg);
    if (msg == nullptr) break;
    use(msg);
  }
  TipcBufDestroy(buf);
  // The same bytes as one packet in caller memory, its size word no larger than the input.
  if (bytes.size() >= 4) {
    uint32_t word;
    std::memcpy(&word, bytes.data(), 4);
    if (word > bytes.size()) word = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &word, 4);
    T_IPC_MSG msg = nullptr;
    if (TipcPacketToMsg(bytes.data(), &msg)) use(msg);
  }
  qs::ipc::conn_destroy(conn);
  return 0;
}
