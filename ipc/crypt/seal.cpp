// Message sealing: a message becomes one of the same type and header whose only contents are its
// own wire packet, encoded; the key table (one global key, one per subject) that sealing uses;
// and the sealing and unsealing of the connection's send and read paths.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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
// possibly from several threads: one mutex guards it.  Its generation changes with every key
// set, so that a thread's ready keys (crypt::message_key) are taken again without a look at the
// table until a key changes.
struct KeyTable {
  std::mutex mutex;
  std::atomic<uint64_t> generation{1};
  std::vector<uint8_t> global;
  std::map<std::string, std::vector<uint8_t>, std::less<>> by_subject;  // prefixed subject -> key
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

// Where a subject's key is looked up: its prefixed name (an absolute name is its own).  The
// global key stands under a name that no subject can have.
constexpr std::string_view kGlobalName("\0", 1);

// The key for a prefixed name, else the global key, copied out under the lock.
std::vector<uint8_t> key_for_name(std::string_view name) {
  KeyTable &t = key_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (name != kGlobalName) {
    auto it = t.by_subject.find(name);
    if (it != t.by_subject.end()) return it->second;
  }
  return t.global;
}

// The key for a subject (NULL: the global key).
std::vector<uint8_t> key_for(T_CONST_STR subject) {
  if (subject == nullptr) return key_for_name(kGlobalName);
  return key_for_name(prefixed(subject));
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

// The thread's ready key for a caller's key, or for the message's destination (its subject's
// key, else the global one); nullptr when there is none or it cannot be derived.  Valid until
// the thread's next key lookup.  The key table is read only when the thread holds no ready key
// for the name at the table's generation.
crypt::MessageKey *seal_message_key(T_IPC_MSG msg, T_PTR key, T_INT4 key_length) {
  if (key != nullptr) {
    if (key_length <= 0) return nullptr;
    return crypt::message_key(crypt::Bytes(static_cast<const uint8_t *>(key), static_cast<size_t>(key_length)));
  }
  const uint64_t generation = key_table().generation.load(std::memory_order_acquire);
  const char *dest = msg->dest;
  std::string relative;
  std::string_view name = kGlobalName;
  if (dest != nullptr && dest[0] == '/') {
    name = dest;
  } else if (dest != nullptr) {
    relative = prefixed(dest);
    name = relative;
  }
  if (crypt::MessageKey *kept = crypt::message_key_kept(name, generation)) return kept;
  std::vector<uint8_t> bytes = key_for_name(name);
  crypt::MessageKey *ready = crypt::message_key(bytes, name, generation);
  crypt::wipe(bytes);
  return ready;
}

// Scratch room of the calling thread for a packet being sealed or just unsealed (8-aligned, as
// packets are parsed); grown, never shrunk, and wiped after each use by its caller.
std::vector<uint64_t> &packet_scratch(size_t bytes) {
  thread_local struct Scratch {
    std::vector<uint64_t> words;
    ~Scratch() { crypt::wipe(words); }
  } scratch;
  if (scratch.words.size() * 8 < bytes) {
    crypt::wipe(scratch.words);
    scratch.words.assign(bytes / 8 + 1, 0);
  }
  return scratch.words;
}

// Packs the message into the thread's scratch room (grown when the message does not fit, which
// then is measured and packed again): its packet's size, or -1 when it cannot be packed.
T_INT4 pack_to_scratch(T_IPC_MSG msg, std::vector<uint64_t> **room) {
  constexpr size_t kFirstRoom = 2048;
  *room = &packet_scratch(kFirstRoom);
  {
    const size_t bytes = std::min<size_t>((*room)->size() * 8, INT32_MAX);
    T_IPC_BUF_STRUCT buf{(*room)->data(), 0, 0, static_cast<T_INT4>(bytes), 1};
    T_INT4 size = 0;
    qs::ErrStateGuard keep;
    if (TipcBufMsgInsertRecursive(&buf, msg, nullptr, nullptr, &size)) return size;
  }
  T_INT4 need = 0;
  if (!TipcMsgGetPacketSize(msg, &need) || need < 0) return -1;
  *room = &packet_scratch(static_cast<size_t>(need));
  return TipcMsgToPacket(msg, (*room)->data(), need) ? need : -1;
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
  t.generation.fetch_add(1, std::memory_order_acq_rel);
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
  // Through the encrypt server the key travels with each request; in process the thread's
  // ready key serves.
  const bool server = crypt::use_encrypt_server();
  std::vector<uint8_t> k;
  crypt::MessageKey *ready = nullptr;
  if (server) {
    k = seal_key(msg, key, key_length);
    if (k.empty()) return nullptr;
  } else {
    ready = seal_message_key(msg, key, key_length);
    if (ready == nullptr) return nullptr;
  }
  std::vector<uint64_t> *room = nullptr;
  const T_INT4 size = pack_to_scratch(msg, &room);
  if (size < kMinPacket || static_cast<size_t>(size) > INT32_MAX - crypt::kMessageOverhead) {
    if (size > 0) crypt::wipe(room->data(), static_cast<size_t>(size));
    crypt::wipe(k);
    return nullptr;
  }
  std::vector<uint64_t> &packet = *room;
  const crypt::Bytes plain(reinterpret_cast<const uint8_t *>(packet.data()), static_cast<size_t>(size));
  bool ok = true;
  const T_INT4 formats[4] = {kSealVersion, TutGetIntFormat(), TutGetRealFormat(), TutGetCharFormat()};
  const std::array<uint8_t, 16> aad = seal_aad(formats);
  std::vector<uint8_t> enc;
  if (ok && server) ok = crypt::cipher_call(true, plain, k, aad, &enc) && enc.size() <= INT32_MAX;
  crypt::wipe(k);
  T_IPC_MSG sealed = ok ? TipcMsgClone(msg) : nullptr;
  ok = sealed != nullptr && TipcMsgSetNumFields(sealed, 0) && TipcMsgAppendInt4(sealed, formats[0]) &&
       TipcMsgAppendInt4(sealed, formats[1]) && TipcMsgAppendInt4(sealed, formats[2]) &&
       TipcMsgAppendInt4(sealed, formats[3]);
  if (ok && server) {
    ok = TipcMsgAppendBinary(sealed, enc.data(), static_cast<T_INT4>(enc.size())) == T_TRUE;
  } else if (ok) {
    // Encoded straight into the sealed message's field.
    const auto n = static_cast<T_INT4>(crypt::kMessageOverhead + plain.size());
    char *field = qs::ipc::msg_append_binary_room(sealed, n);
    ok = field != nullptr && ready->encode(plain, aad, reinterpret_cast<uint8_t *>(field));
  }
  crypt::wipe(packet.data(), static_cast<size_t>(size));
  if (!ok) {
    if (sealed != nullptr) {
      qs::ErrStateGuard keep;
      TipcMsgDestroy(sealed);
    }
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
  const crypt::Bytes in(static_cast<const uint8_t *>(data), static_cast<size_t>(n));
  // The packet is decoded into the thread's 8-aligned room and parsed where it lies.
  std::vector<uint64_t> *room = nullptr;
  size_t size = 0;
  if (crypt::use_encrypt_server()) {
    std::vector<uint8_t> k = seal_key(msg, key, key_length);
    if (k.empty()) return nullptr;
    std::vector<uint8_t> plain;
    ok = crypt::cipher_call(false, in, k, seal_aad(fields), &plain);
    crypt::wipe(k);
    if (ok) {
      size = plain.size();
      room = &packet_scratch(size);
      std::memcpy(room->data(), plain.data(), size);
    }
    crypt::wipe(plain);
    if (!ok) return nullptr;
  } else {
    crypt::MessageKey *ready = seal_message_key(msg, key, key_length);
    if (ready == nullptr || in.size() < crypt::kMessageOverhead) return nullptr;
    size = in.size() - crypt::kMessageOverhead;
    room = &packet_scratch(size);
    if (!ready->decode(in, seal_aad(fields), reinterpret_cast<uint8_t *>(room->data()))) {
      crypt::wipe(room->data(), size);
      return nullptr;
    }
  }
  // The decoded packet is checked before it is parsed: its size word is its length.
  const bool big = int_format == T_INT_BIG_ENDIAN;
  auto *packet = reinterpret_cast<uint8_t *>(room->data());
  T_IPC_MSG out = nullptr;
  if (size >= static_cast<size_t>(kMinPacket) && size % 8 == 0 && size <= INT32_MAX &&
      qs::load_uint<uint32_t>(packet, big) == static_cast<uint32_t>(size) &&
      qs::load_uint<uint32_t>(packet + 4, big) == kValidityTag) {
    T_IPC_BUF_STRUCT buf{room->data(), 0, static_cast<T_INT4>(size), static_cast<T_INT4>(size), 1};
    if (TipcBufPacketSwap(&buf, int_format, real_format, char_format) &&
        qs::load_uint<uint32_t>(packet + 4, TutGetIntFormat() == T_INT_BIG_ENDIAN) == kValidityTag) {
      out = TipcBufMsgNext(&buf, T_FALSE, nullptr, T_FALSE);
    }
  }
  crypt::wipe(packet, size);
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
