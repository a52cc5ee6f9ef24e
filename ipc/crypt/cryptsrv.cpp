// The encrypt server path of the cipher: while the option use_encrypt_server is on, encoding and
// decoding are asked of a separate process on the local link "vodadar.crypt" (started with the
// command of encrypt_server_cmd when it cannot be reached).  A request of type 2 (encode) or 1
// (decode) carries the data, the key and the associated data as binary fields; the answer is a
// message of the same type with the result as its one binary field (none when decoding failed).
// Both ends talk only to a peer of this user (or root), by what the system says of the socket.
#include <string>

#include "../internal.h"
#include "crypt_internal.h"

namespace qs::ipc::crypt {

namespace {

constexpr T_REAL8 kStartTimeout = 10.0;
constexpr T_REAL8 kReplyTimeout = 30.0;
// The command runs in a buffer of 200 bytes where it was first built: longer ones are refused.
constexpr size_t kMaxCommand = 199;

// Starts the encrypt server and returns its exit status (0: started), or -1.
int start_server() {
  std::string command;
  const bool set = qs::option_str("encrypt_server_cmd", "vodadar.x", &command) == qs::OptionRead::kValue;
  if (!set || command.empty()) command = "vodadar.x";
  if (set) TutOut("Using encrypt_server_cmd <%s>.\n", command.c_str());
  if (command.size() > kMaxCommand) {
    TutWarning("encrypt_server_cmd is longer than %ld characters: not run.\n", static_cast<long>(kMaxCommand));
    return -1;
  }
  int status = 0;
  if (!TutSystemTimeout(command.c_str(), kStartTimeout, T_TRUE, &status)) {
    if (TutErrNumGet() == T_ERR_TIMEOUT_REACHED) {
      TutOut("Could not start vodadar.x within %s seconds.\n", TutRealToStr(kStartTimeout));
    } else {
      TutWarning("Starting vodadar.x failed with error code %ld.\n", static_cast<long>(TutErrNumGet()));
    }
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

T_IPC_CONN connect_server() {
  qs::ErrStateGuard keep;
  T_IPC_CONN conn = TipcConnCreateClientLocal(kEncryptServerLink);
  if (conn != nullptr && !encrypt_server_peer_ok(conn)) {
    TutWarning("The encrypt server on <%s> belongs to another user: not used.\n", kEncryptServerLink);
    TipcConnDestroy(conn);
    return nullptr;
  }
  return conn;
}

bool append_bytes(T_IPC_MSG msg, Bytes b) {
  static const uint8_t empty = 0;
  return TipcMsgAppendBinary(msg, b.empty() ? &empty : b.data(), static_cast<T_INT4>(b.size())) == T_TRUE;
}

}  // namespace

bool use_encrypt_server() {
  // Asked for every sealed message: read again only after an option changed.
  thread_local qs::OptionBoolMemo on("use_encrypt_server", false);
  return on.get();
}

bool encrypt_server_peer_ok(T_IPC_CONN conn) {
  T_INT4 uid = -1, pid = -1;
  T_STR addr = nullptr;
  qs::ErrStateGuard keep;
  return TipcConnGetPeerCredentials(conn, &uid, &pid, &addr) && qs::peer_uid_trusted(uid);
}

T_IPC_MT encrypt_server_mt(bool encode) {
  const T_INT4 num = encode ? kMtEncrypt : kMtDecrypt;
  T_IPC_MT mt = TipcMtLookupByNum(num);
  if (mt != nullptr) return mt;
  qs::ErrStateGuard keep;
  mt = TipcMtCreate(encode ? "ov_encrypt" : "ov_decrypt", num, "binary binary binary");
  return mt != nullptr ? mt : TipcMtLookupByNum(num);
}

bool encrypt_server_call(bool encode, Bytes data, Bytes key, Bytes aad, std::vector<uint8_t> *out) {
  out->clear();
  T_IPC_CONN conn = connect_server();
  if (conn == nullptr) {
    if (start_server() != 0) {
      TutOut("Error: Unable to start vodadar.x.\n");
      return false;
    }
    // The started server listens before its starter returns; one more try after a second.
    TutSleep(1.0);
    conn = connect_server();
    if (conn == nullptr) {
      TutOut("Error: Unable to communicate with OVsecsrv.\n");
      return false;
    }
  }
  T_IPC_MT mt = encrypt_server_mt(encode);
  T_IPC_MSG msg = mt != nullptr ? TipcMsgCreate(mt) : nullptr;
  bool ok = msg != nullptr;
  if (!ok) TutOut("Error: Fail to create message T_MT_SRV_ENCODE.\n");
  if (ok && !(append_bytes(msg, data) && append_bytes(msg, key) && append_bytes(msg, aad))) {
    TutOut("Error: Fail to add binary data to T_MT_SRV_ENCODE message.\n");
    ok = false;
  }
  if (ok && !(TipcConnMsgSend(conn, msg) && TipcConnFlush(conn))) {
    TutOut("Error: Fail to send T_MT_SRV_ENCODE message.\n");
    ok = false;
  }
  if (msg != nullptr) TipcMsgDestroy(msg);
  if (ok) {
    T_IPC_MSG reply = TipcConnMsgSearchType(conn, kReplyTimeout, mt);
    T_PTR result = nullptr;
    T_INT4 n = 0;
    ok = false;
    if (reply != nullptr) {
      qs::ErrStateGuard keep;
      TipcMsgSetCurrent(reply, 0);
      if (TipcMsgNextBinary(reply, &result, &n) && n >= 0) {
        out->assign(static_cast<const uint8_t *>(result), static_cast<const uint8_t *>(result) + n);
        ok = true;
      }
      TipcMsgDestroy(reply);
    }
    if (!ok) {
      TutOut(encode ? "Error: Timeout receiving encrypted data from OVsecsrv.\n"
                    : "Error: Timeout receiving decrypted data from OVsecsrv.\n");
    }
  }
  qs::ErrStateGuard keep;
  TipcConnDestroy(conn);
  return ok;
}

}  // namespace qs::ipc::crypt
