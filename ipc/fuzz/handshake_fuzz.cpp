// Fuzzes the handshake: the input is what a peer sends (the 16-byte block, extra bytes, the
// first frame).  It is written to one end of a socket pair and the handshake runs on the other
// with no time to wait, so it reads what is there and stops; whatever it builds is freed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "conn_record.h"
#include "fuzzpair.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzpair::init();
  T_OPTION t = TutOptionLookup("_conn_init_timeout");
  if (t == nullptr) t = TutOptionCreate("_conn_init_timeout", T_OPT_TYPE_NUMERIC);
  TutOptionSetNum(t, 0.0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // More than the socket buffer holds would block the writer; a handshake reads far less.
  if (size > 32 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  std::string name = "fuzzpair:_node:" + std::to_string(fds[0]);
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetLink(conn, TipcLinkCreateClient(name.c_str()));
  TipcConnSendInit(conn);
  TipcConnDestroy(conn);
  close(fds[1]);
  return 0;
}
