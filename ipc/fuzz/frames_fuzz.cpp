// Fuzzes reading on a connection: the input is one byte of settings followed by what a peer
// sends after the handshake.  The bytes are written to one end of a socket pair and the other
// end's connection reads them with no time to wait, cutting frames, decoding and unpacking,
// until a read fails; every message queued is then taken and freed.
//   settings bit 0: the peer writes big-endian numbers
//   settings bit 1: decode callbacks that hand the bytes back unchanged
//   settings bit 2: decode callbacks that invert every byte (encoded frames)
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conn_record.h"
#include "fuzzpair.h"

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
  for (int reads = 0; reads < 64 && TipcConnRead(conn, 0.0); ++reads) {
  }
  while (T_IPC_MSG msg = TipcConnMsgNext(conn, 0.0)) TipcMsgDestroy(msg);
  TipcConnDestroy(conn);
  close(fds[1]);
  return 0;
}
