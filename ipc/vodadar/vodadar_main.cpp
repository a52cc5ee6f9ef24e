// vodadar.x, the encrypt server: encodes and decodes for the library's encode and decode calls
// while their option use_encrypt_server is on.  It listens on the local link "vodadar.crypt",
// answers a type-2 request (data, key, associated data) with the encoded data and a type-1
// request with the decoded data, each in a message of the same type with one binary field (no
// field when the data does not decode), and talks only to peers of its own user or root.  It
// starts listening, then leaves a child in the background and returns, so that its starter can
// connect at once; a second start while one listens returns at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "crypt/cipher.h"
#include "crypt/crypt_internal.h"

namespace vc = qs::ipc::crypt;

namespace {

bool field(T_IPC_MSG msg, vc::Bytes *out) {
  T_PTR data = nullptr;
  T_INT4 n = 0;
  if (!TipcMsgNextBinary(msg, &data, &n) || n < 0) return false;
  *out = vc::Bytes(static_cast<const uint8_t *>(data), static_cast<size_t>(n));
  return true;
}

// Answers the requests of one peer until it goes.
void serve(T_IPC_CONN conn) {
  for (;;) {
    T_IPC_MSG msg = TipcConnMsgNext(conn, 30.0);
    if (msg == nullptr) return;
    T_INT4 type = -1;
    type = msg->type;
    if (type == vc::kMtEncrypt || type == vc::kMtDecrypt) {
      const bool encode = type == vc::kMtEncrypt;
      vc::Bytes data, key, aad;
      std::vector<uint8_t> out;
      TipcMsgSetCurrent(msg, 0);
      bool ok = field(msg, &data) && field(msg, &key) && field(msg, &aad);
      ok = ok && (encode ? vc::message_encode(data, key, aad, &out) : vc::message_decode(data, key, aad, &out));
      T_IPC_MSG reply = TipcMsgCreate(vc::encrypt_server_mt(encode));
      static const uint8_t empty = 0;
      if (reply != nullptr) {
        if (ok) TipcMsgAppendBinary(reply, out.empty() ? &empty : out.data(), static_cast<T_INT4>(out.size()));
        TipcConnMsgSend(conn, reply);
        TipcConnFlush(conn);
        TipcMsgDestroy(reply);
      }
      vc::wipe(out);
    }
    TipcMsgDestroy(msg);
  }
}

}  // namespace

int main(int, char **) {
  TutInit("vodadar.x");
  vc::encrypt_server_mt(true);
  vc::encrypt_server_mt(false);
  // Already running: nothing to do.
  {
    qs::ErrStateGuard keep;
    T_IPC_CONN probe = TipcConnCreateClientLocal(vc::kEncryptServerLink);
    if (probe != nullptr) {
      TipcConnDestroy(probe);
      return 0;
    }
  }
  T_IPC_CONN server = TipcConnCreateServerLocal(vc::kEncryptServerLink);
  if (server == nullptr) {
    std::fprintf(stderr, "vodadar.x: cannot listen on local link <%s>.\n", vc::kEncryptServerLink);
    return 1;
  }
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) return 1;
  // The starter ends at once, leaving the listener to the child: no exit handlers, no leak check
  // of the connection it hands over (destroying it here would remove the child's socket name).
  if (child > 0) _exit(0);
  // The child serves in the background: its starter's output closes when the parent returns.
  setsid();
  // Listening again makes this process the one its peers' SO_PEERCRED names (the credentials
  // of a listening socket are taken at listen()), so that it can be found and stopped by it.
  T_INT4 listen_fd = -1;
  if (TipcConnGetSocket(server, &listen_fd)) listen(listen_fd, SOMAXCONN);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    T_IPC_CONN conn = TipcConnAccept(server);
    if (conn == nullptr) continue;
    if (vc::encrypt_server_peer_ok(conn)) serve(conn);
    TipcConnDestroy(conn);
  }
}
