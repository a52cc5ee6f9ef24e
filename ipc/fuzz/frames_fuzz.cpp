// Fuzzes reading on a connection: the input is one byte of settings followed by what a peer
// sends after the handshake.  The bytes are written to one end of a socket pair and the other
// end's connection reads them with no time to wait, cutting frames, decoding and unpacking,
// until a read fails; every message queued is then taken and freed.
//   settings bit 0: the peer writes big-endian numbers
//   settings bit 1: decode callbacks that hand the bytes back unchanged
//   settings bit 2: decode callbacks that invert every byte (encoded frames)
//   settings bit 3: a frame router (as the server's), which takes every other packet it is
//                   offered: each offered packet must be one that unpacking accepts, and it
//                   repacks into a packet that unpacks again
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "conn_record.h"
#include "fuzzpair.h"
#include "msgfwd.h"

namespace {

void decode_same(T_PTR, T_CB_DATA, T_PTR) {}

std::vector<unsigned char> g_decoded;
void decode_invert(T_PTR, T_CB_DATA data, T_PTR) {
  auto d = reinterpret_cast<T_IPC_CONN_DECODE_CB_DATA>(data);
  auto *p = static_cast<unsigned char *>(d->packet);
  g_decoded.assign(p, p + d->packet_size);
  for (auto &c : g_decoded) c = static_cast<unsigned char>(~c);
  d->packet = g_decoded.data();
}

// The routing callback the frame router stands in for; the router's argument is its own.
void route_default(T_PTR, T_CB_DATA, T_PTR) {}
int g_router_arg = 0;

T_IPC_MSG unpack_copy(const unsigned char *p, int64_t n) {
  T_IPC_BUF_STRUCT buf{const_cast<unsigned char *>(p), 0, static_cast<T_INT4>(n), static_cast<T_INT4>(n), 1};
  return qs::ipc::unpack_received(&buf, nullptr);
}

bool router(T_IPC_CONN, const qs::ipc::FrameView &frame, T_PTR) {
  static bool take = false;
  if (!frame.plain_header) return false;
  T_IPC_MSG msg = unpack_copy(frame.packet, frame.size);
  if (msg == nullptr) std::abort();
  TipcMsgDestroy(msg);
  if (frame.fields_packed) {
    static T_IPC_BUF const out = TipcBufCreate(0);
    out->size = 0;
    if (qs::ipc::frame_repack(out, frame, "/fuzz/sender", frame.sender_server)) {
      T_IPC_MSG again = unpack_copy(static_cast<unsigned char *>(out->data), out->size);
      if (again == nullptr) std::abort();
      TipcMsgDestroy(again);
    }
  }
  take = !take;
  return take;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzpair::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // More than the socket buffer holds would block the writer.
  if (size < 1 || size > 64 * 1024) return 0;
  const uint8_t settings = data[0];
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  size_t written = 1;
  while (written < size) {
    ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  std::string name = "fuzzpair:_node:" + std::to_string(fds[0]);
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetLink(conn, TipcLinkCreateClient(name.c_str()));
  conn->peer_int_format = (settings & 1) != 0 ? T_INT_BIG_ENDIAN : T_INT_LITTLE_ENDIAN;
  conn->peer_real_format = TutGetRealFormat();
  conn->peer_char_format = 437;
  if ((settings & 2) != 0) TipcConnDecodeCbCreate(conn, decode_same, nullptr);
  if ((settings & 4) != 0) TipcConnDecodeCbCreate(conn, decode_invert, nullptr);
  if ((settings & 8) != 0) {
    conn->auto_gmd = T_FALSE;
    qs::ipc::conn_set_routing_cb(route_default);
    TipcConnDefaultCbCreate(conn, route_default, &g_router_arg);
    qs::ipc::conn_set_frame_router(conn, router, &g_router_arg);
  }
  for (int reads = 0; reads < 64 && TipcConnRead(conn, 0.0); ++reads) {
  }
  while (T_IPC_MSG msg = TipcConnMsgNext(conn, 0.0)) TipcMsgDestroy(msg);
  TipcConnDestroy(conn);
  close(fds[1]);
  return 0;
}
