// Fuzzes what the encryption code takes from outside.  The first byte picks the kind of input
// (its value modulo 4) and, in its higher bits, a setting; the rest is the input:
//   0  a text given to TovDecodeBCD (bit 2: the key record is off, so nothing is decrypted)
//   1  a sealed message built from the bytes and unsealed: byte 1 and 2 give the int and real
//      formats the seal claims, the rest is the inner packet, encrypted under the fixed key
//      (bit 2: the bytes are the ciphertext itself, as an attacker would write them)
//   2  a type-3 message processed by a connection's own handler: byte 1 the command, the rest
//      the binary exchange (the answer goes to the other end of a socket pair)
//   3  frames read by a connection that has just answered a fixed, well-formed switch-on: the
//      bytes are what the peer writes after it, read through the connection's frame decoder
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "conn_record.h"
#include "fuzzpair.h"
#include "internal.h"
#include "crypt/cipher.h"
#include "crypt/crypt_internal.h"

namespace qc = qs::ipc::crypt;

namespace {

constexpr T_INT4 kSealedType = 9401;
const std::string kKey = "the fuzzer's fixed key";
std::vector<uint8_t> g_exchange;  // a well-formed switch-on request

void decode_bcd(const uint8_t *data, size_t size, bool off) {
  std::string text(reinterpret_cast<const char *>(data), size);
  T_OV_KEY_STRUCT record{off ? 0 : 1, static_cast<T_INT4>(kKey.size()), const_cast<char *>(kKey.data())};
  T_PTR out = nullptr;
  T_INT4 n = 0;
  TovDecodeBCD(text.c_str(), &out, &n, &record);
  TovDecodeBCDSize(text.c_str());
}

void unseal(const uint8_t *data, size_t size, bool raw) {
  if (size < 2) return;
  const T_INT4 fields[4] = {1, data[0] % 4, data[1] % 4, 437};
  std::array<uint8_t, 16> aad{};
  for (int i = 0; i < 4; ++i) qs::store_uint<uint32_t>(aad.data() + 4 * i, static_cast<uint32_t>(fields[i]), true);
  qc::Bytes inner(data + 2, size - 2);
  std::vector<uint8_t> enc;
  if (raw) {
    enc.assign(inner.begin(), inner.end());
  } else if (!qc::message_encode(inner, qc::Bytes(reinterpret_cast<const uint8_t *>(kKey.data()), kKey.size()),
                                    aad, &enc)) {
    return;
  }
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(kSealedType));
  TipcMsgSetDest(msg, "/fuzz");
  for (T_INT4 f : fields) TipcMsgAppendInt4(msg, f);
  static const uint8_t empty = 0;
  TipcMsgAppendBinary(msg, enc.empty() ? const_cast<uint8_t *>(&empty) : enc.data(), static_cast<T_INT4>(enc.size()));
  T_IPC_MSG out = TovMsgUnseal(msg, const_cast<char *>(kKey.data()), static_cast<T_INT4>(kKey.size()));
  if (out != nullptr) TipcMsgDestroy(out);
  TipcMsgDestroy(msg);
}

// A connection on one end of a socket pair; *peer receives the other end.
T_IPC_CONN pair_conn(int *peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  std::string name = "fuzzpair:_node:" + std::to_string(fds[0]);
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetLink(conn, TipcLinkCreateClient(name.c_str()));
  conn->peer_int_format = TutGetIntFormat();
  conn->peer_real_format = TutGetRealFormat();
  conn->peer_char_format = 437;
  *peer = fds[1];
  return conn;
}

// Processes one type-3 message with the command and binary field on the connection.
void process_command(T_IPC_CONN conn, T_INT4 command, const uint8_t *data, size_t size) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(qc::kMtConnCrypt));
  TipcMsgAppendInt4(msg, command);
  static const uint8_t empty = 0;
  TipcMsgAppendBinary(msg, size == 0 ? const_cast<uint8_t *>(&empty) : const_cast<uint8_t *>(data),
                      static_cast<T_INT4>(size));
  TipcConnMsgProcess(conn, msg);
  TipcMsgDestroy(msg);
}

void exchange(const uint8_t *data, size_t size) {
  if (size < 1) return;
  int peer = -1;
  T_IPC_CONN conn = pair_conn(&peer);
  if (conn == nullptr) return;
  process_command(conn, data[0] % 5, data + 1, size - 1);
  TipcConnDestroy(conn);
  close(peer);
}

void frames(const uint8_t *data, size_t size) {
  // More than the socket buffer holds would block the writer.
  if (size > 64 * 1024 || g_exchange.empty()) return;
  int peer = -1;
  T_IPC_CONN conn = pair_conn(&peer);
  if (conn == nullptr) return;
  process_command(conn, 2, g_exchange.data(), g_exchange.size());
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(peer, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);
  for (int reads = 0; reads < 64 && TipcConnRead(conn, 0.0); ++reads) {
  }
  while (T_IPC_MSG msg = TipcConnMsgNext(conn, 0.0)) TipcMsgDestroy(msg);
  TipcConnDestroy(conn);
  close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzpair::init();
  TipcMtCreate("fuzz_sealed", kSealedType, "int4 str");
  TovConnCryptKeyAdd(const_cast<char *>(kKey.data()), static_cast<T_INT4>(kKey.size()));
  // The fixed switch-on: format 1, no key id, a public key, zero random bytes and id.
  qc::X25519Key key;
  if (key.generate()) {
    g_exchange.assign(2 + qc::kX25519Size + 32, 0);
    g_exchange[0] = 1;
    std::copy(key.public_key().begin(), key.public_key().end(), g_exchange.begin() + 2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool setting = (data[0] & 4) != 0;
  switch (data[0] % 4) {
    case 0: decode_bcd(data + 1, size - 1, setting); break;
    case 1: unseal(data + 1, size - 1, setting); break;
    case 2: exchange(data + 1, size - 1); break;
    default: frames(data + 1, size - 1); break;
  }
  return 0;
}
