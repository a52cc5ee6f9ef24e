// Message sealing: a message becomes one of the same type and header whose only contents are its
// own wire packet, encoded; the key table (one global key, one per subject) that sealing uses;
// and the sealing and unsealing of the connection's send and read paths.
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../internal.h"
#include "cipher.h"
#include "crypt_internal.h"

namespace {

namespace crypt = qs::ipc::crypt;

constexpr T_INT4 kSealVersion = 1;
constexpr T_INT4 kSealFields = 5;
constexpr T_INT4 kMinPacket = 40;
constexpr uint32_t kValidityTag = 0xDEADBEEF;

// The key table.  Keys are set at start-up and read on every send and receive of a sealed type,
// possibly from several threads: one mutex guards it.
struct KeyTable {
  std::mutex mutex;
  std::vector<uint8_t> global;
  std::map<std::string, std::vector<uint8_t>> by_subject;  // prefixed subject -> key
  ~KeyTable() {
    crypt::wipe(global);
    for (auto &entry : by_subject) crypt::wipe(entry.second);
  }
};

KeyTable &key_table() {
  static KeyTable *table = new KeyTable;  // lives as long as the process; never freed at exit
  return *table;
}

std::string prefixed(T_CONST_STR subject) {
  T_SAFE_STRING s = TutSafeStringCreate();
  std::string out = TipcSubjectAddDefaultPrefix(subject, &s) != nullptr && s.str != nullptr ? s.str : subject;
  TutSafeStringDestroy(&s);
  return out;
}

// The key for a subject (NULL: the global key), copied out under the lock.
std::vector<uint8_t> key_for(T_CONST_STR subject) {
  KeyTable &t = key_table();
  std::string name = subject != nullptr ? prefixed(subject) : std::string();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (subject != nullptr) {
    auto it = t.by_subject.find(name);
    if (it != t.by_subject.end()) return it->second;
  }
  return t.global;
}

// A key given by the caller, or the key of the message's destination.
std::vector<uint8_t> seal_key(T_IPC_MSG msg, T_PTR key, T_INT4 key_length) {
  if (key != nullptr) {
    if (key_length <= 0) return {};
    const auto *k = static_cast<const uint8_t *>(key);
    return std::vector<uint8_t>(k, k + key_length);
  }
  return key_for(msg->dest);
}

// The four format fields, bound to the encoded packet as associated data.
std::array<uint8_t, 16> seal_aad(const T_INT4 fields[4]) {
  std::array<uint8_t, 16> aad{};
  for (int i = 0; i < 4; ++i) qs::store_uint<uint32_t>(aad.data() + 4 * i, static_cast<uint32_t>(fields[i]), true);
  return aad;
}

T_INT4 field_type(T_IPC_MSG msg, T_INT4 i) { return qs::ipc::msg_fields(msg)[i].type; }

bool names_equal(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

const char *type_name(T_IPC_MSG msg) {
  T_IPC_MT mt = TipcMtLookupByNum(msg->type);
  return mt != nullptr && mt->name != nullptr ? mt->name : "unknown";
}

}  // namespace

namespace qs::ipc::crypt {

bool type_sealed(T_INT4 type) {
  if (!any_type_sealed()) return false;
  qs::ErrStateGuard keep;
  T_IPC_MT mt = TipcMtLookupByNum(type);
  return mt != nullptr && mt->encryption == 1;
}

bool msg_seal_typed_for_send(T_IPC_MSG msg, T_IPC_MSG *out) {
  *out = nullptr;
  if (!type_sealed(msg->type)) return true;
  // A message that already has the sealed form (a resend of a spooled one) leaves as it is.
  {
    qs::ErrStateGuard keep;
    if (TovMsgIsEncrypted(msg)) return true;
  }
  T_IPC_MSG sealed = TovMsgSeal(msg, nullptr, 0);
  if (sealed == nullptr) {
    TutWarning("Message of sealed type %s to <%s> not sent: no key to seal it with.\n", type_name(msg),
               msg->dest != nullptr ? msg->dest : "");
    return qs::fail(T_ERR_DOESNT_EXIST, false);
  }
  *out = sealed;
  return true;
}

bool msg_unseal_typed_received(T_IPC_MSG *msg) {
  T_IPC_MSG in = *msg;
  if (!type_sealed(in->type)) return true;
  T_IPC_MSG plain = nullptr;
  {
    qs::ErrStateGuard keep;
    if (TovMsgIsEncrypted(in)) plain = TovMsgUnseal(in, nullptr, 0);
  }
  if (plain == nullptr) {
    TutWarning("Dropped a message of sealed type %s from <%s>: it is not sealed with this process's key.\n",
               type_name(in), in->sender != nullptr ? in->sender : "");
    qs::ErrStateGuard keep;
    TipcMsgDestroy(in);
    *msg = nullptr;
    return false;
  }
  qs::ErrStateGuard keep;
  TipcMsgDestroy(in);
  *msg = plain;
  return true;
}

void msg_print_diag(T_IPC_MSG msg, T_OUT_FUNC func) {
  if (msg == nullptr || !type_sealed(msg->type)) {
    TipcMsgPrint(msg, func);
    return;
  }
  qs::ErrStateGuard keep;
  if (TovMsgIsEncrypted(msg)) {
    TipcMsgPrint(msg, func);
    return;
  }
  T_IPC_MSG shown = TovMsgSeal(msg, nullptr, 0);
  if (shown == nullptr) {
    // No key to seal it with: the header only.
    shown = TipcMsgClone(msg);
    if (shown == nullptr || !TipcMsgSetNumFields(shown, 0)) {
      if (shown != nullptr) TipcMsgDestroy(shown);
      func("  (a message of sealed type %s: not shown)\n", type_name(msg));
      return;
    }
    func("  (a message of sealed type %s: its fields are not shown)\n", type_name(msg));
  }
  TipcMsgPrint(shown, func);
  TipcMsgDestroy(shown);
}

}  // namespace qs::ipc::crypt

extern "C" {

T_BOOL TovMsgSetEncryptKey(T_CONST_STR subject, T_PTR key, T_INT4 key_length) {
  if (key == nullptr && key_length != 0) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (key_length < 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const auto *k = static_cast<const uint8_t *>(key);
  std::vector<uint8_t> bytes = key_length > 0 ? std::vector<uint8_t>(k, k + key_length) : std::vector<uint8_t>();
  KeyTable &t = key_table();
  std::string name = subject != nullptr ? prefixed(subject) : std::string();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::vector<uint8_t> &slot = subject != nullptr ? t.by_subject[name] : t.global;
  crypt::wipe(slot);
  slot = std::move(bytes);
  return T_TRUE;
}

T_BOOL TovMsgGetEncryptKey(T_CONST_STR subject, T_PTR *key_return, T_INT4 *key_length_return) {
  if (key_return == nullptr || key_length_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  thread_local std::vector<uint8_t> out;
  crypt::wipe(out);
  out = key_for(subject);
  // NUL after the key, so a key set from a string reads back as one.
  out.push_back(0);
  *key_return = out.data();
  *key_length_return = static_cast<T_INT4>(out.size() - 1);
  return T_TRUE;
}

T_BOOL TovMsgIsEncrypted(T_IPC_MSG msg) {
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  T_BOOL sealed = T_FALSE;
  if (msg->num_fields == kSealFields && field_type(msg, 0) == T_IPC_FT_INT4) {
    TipcMsgSetCurrent(msg, 0);
    T_INT4 v = 0;
    qs::ErrStateGuard keep;
    sealed = TipcMsgNextInt4(msg, &v) && v == kSealVersion ? T_TRUE : T_FALSE;
    for (int i = 1; i < 4 && sealed; ++i) sealed = field_type(msg, i) == T_IPC_FT_INT4 ? T_TRUE : T_FALSE;
    if (sealed) sealed = field_type(msg, 4) == T_IPC_FT_BINARY ? T_TRUE : T_FALSE;
  }
  TipcMsgSetCurrent(msg, 0);
  return sealed;
}

T_IPC_MSG TovMsgSeal(T_IPC_MSG msg, T_PTR key, T_INT4 key_length) {
  if (!qs::ipc::msg_valid(msg)) return nullptr;
  std::vector<uint8_t> k = seal_key(msg, key, key_length);
  if (k.empty()) return nullptr;
  T_INT4 size = 0;
  if (!TipcMsgGetPacketSize(msg, &size) || size < kMinPacket) {
    crypt::wipe(k);
    return nullptr;
  }
  std::vector<uint64_t> packet(static_cast<size_t>(size) / 8 + 1);
  bool ok = TipcMsgToPacket(msg, packet.data(), size) == T_TRUE;
  const T_INT4 formats[4] = {kSealVersion, TutGetIntFormat(), TutGetRealFormat(), TutGetCharFormat()};
  const std::array<uint8_t, 16> aad = seal_aad(formats);
  std::vector<uint8_t> enc;
  if (ok) {
    ok = crypt::cipher_call(true, crypt::Bytes(reinterpret_cast<const uint8_t *>(packet.data()), static_cast<size_t>(size)),
                            k, aad, &enc);
  }
  crypt::wipe(packet);
  crypt::wipe(k);
  if (!ok || enc.size() > INT32_MAX) return nullptr;
  T_IPC_MSG sealed = TipcMsgClone(msg);
  if (sealed == nullptr) return nullptr;
  ok = TipcMsgSetNumFields(sealed, 0) && TipcMsgAppendInt4(sealed, formats[0]) && TipcMsgAppendInt4(sealed, formats[1]) &&
       TipcMsgAppendInt4(sealed, formats[2]) && TipcMsgAppendInt4(sealed, formats[3]) &&
       TipcMsgAppendBinary(sealed, enc.data(), static_cast<T_INT4>(enc.size()));
  if (!ok) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(sealed);
    return nullptr;
  }
  return sealed;
}

T_IPC_MSG TovMsgUnseal(T_IPC_MSG msg, T_PTR key, T_INT4 key_length) {
  if (!qs::ipc::msg_valid(msg)) return nullptr;
  if (!TovMsgIsEncrypted(msg)) return TipcMsgClone(msg);
  T_INT4 fields[4] = {0, 0, 0, 0};
  T_PTR data = nullptr;
  T_INT4 n = 0;
  TipcMsgSetCurrent(msg, 0);
  bool ok = TipcMsgNextInt4(msg, &fields[0]) && TipcMsgNextInt4(msg, &fields[1]) && TipcMsgNextInt4(msg, &fields[2]) &&
            TipcMsgNextInt4(msg, &fields[3]) && TipcMsgNextBinary(msg, &data, &n);
  TipcMsgSetCurrent(msg, 0);
  if (!ok || n < 0) return nullptr;
  const T_INT4 int_format = fields[1] & 0xff;
  const T_INT4 real_format = fields[2] & 0xff;
  const auto char_format = static_cast<T_INT2>(fields[3] & 0xffff);
  if (int_format > T_INT_BIG_ENDIAN || real_format > T_REAL_IBM_370) return nullptr;
  std::vector<uint8_t> k = seal_key(msg, key, key_length);
  if (k.empty()) return nullptr;
  std::vector<uint8_t> plain;
  ok = crypt::cipher_call(false, crypt::Bytes(static_cast<const uint8_t *>(data), static_cast<size_t>(n)), k,
                          seal_aad(fields), &plain);
  crypt::wipe(k);
  if (!ok) return nullptr;
  // The decoded packet is checked before it is parsed: its size word is its length.
  const auto size = static_cast<int64_t>(plain.size());
  const bool big = int_format == T_INT_BIG_ENDIAN;
  T_IPC_MSG out = nullptr;
  if (size >= kMinPacket && size % 8 == 0 && size <= INT32_MAX &&
      qs::load_uint<uint32_t>(plain.data(), big) == static_cast<uint32_t>(size) &&
      qs::load_uint<uint32_t>(plain.data() + 4, big) == kValidityTag) {
    std::vector<uint64_t> aligned(static_cast<size_t>(size) / 8);
    std::memcpy(aligned.data(), plain.data(), static_cast<size_t>(size));
    T_IPC_BUF_STRUCT buf{aligned.data(), 0, static_cast<T_INT4>(size), static_cast<T_INT4>(size), 1};
    if (TipcBufPacketSwap(&buf, int_format, real_format, char_format) &&
        qs::load_uint<uint32_t>(reinterpret_cast<const uint8_t *>(aligned.data()) + 4,
                                TutGetIntFormat() == T_INT_BIG_ENDIAN) == kValidityTag) {
      out = TipcBufMsgNext(&buf, T_FALSE, nullptr, T_FALSE);
    }
    crypt::wipe(aligned);
  }
  crypt::wipe(plain);
  if (out == nullptr) return nullptr;
  // The sealed packet must be the message its header says it is; what the server stamped on the
  // way (sender, sender server, sequence number) is taken from the received header.
  if (out->type != msg->type || !names_equal(out->dest, msg->dest)) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(out);
    return nullptr;
  }
  qs::ErrStateGuard keep;
  TipcMsgSetSender(out, msg->sender);
  TipcMsgSetSenderServer(out, msg->sender_server);
  TipcMsgSetSeqNum(out, msg->seq_num);
  out->server_seq_num = msg->server_seq_num;
  return out;
}

}  // extern "C"
