// The message form with the keys each thread keeps ready: a sealed message is exactly what the
// form defines (HKDF-SHA256 of the key bytes with the form's info, AES-256-GCM under the nonce it
// carries, the format byte and the four format fields as associated data), checked here against
// OpenSSL called directly; a message sealed that way by hand unseals.  A changed key is derived
// again (its old entry goes), a removed one is forgotten, the kept keys stay bounded, and a
// damaged sealed message is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connpair.h"
#include "crypt/cipher.h"
#include "internal.h"
#include "packet_support.h"

namespace {

namespace crypt = qs::ipc::crypt;
using Bytes = std::vector<uint8_t>;

class SealKeysTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    qstest::IpcTest::SetUp();
    TutCommandParseStr("setopt default_subject_prefix /plant");
    TovMsgSetEncryptKey(nullptr, nullptr, 0);
    for (const char *s : {"/plant/line1", "/plant/line2"}) TovMsgSetEncryptKey(s, nullptr, 0);
  }
  void TearDown() override {
    TovMsgSetEncryptKey(nullptr, nullptr, 0);
    for (const char *s : {"/plant/line1", "/plant/line2"}) TovMsgSetEncryptKey(s, nullptr, 0);
    qstest::IpcTest::TearDown();
  }
};

void set_key(const char *subject, const std::string &key) {
  ASSERT_TRUE(TovMsgSetEncryptKey(subject, const_cast<char *>(key.data()), static_cast<T_INT4>(key.size())));
}

// The form's key by OpenSSL's HKDF through the key-derivation context (not the library's call).
Bytes reference_key(const std::string &key) {
  Bytes out(32);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static const char kInfo[] = "qs message key v1";
  size_t n = out.size();
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char *>(key.data()),
                                             static_cast<int>(key.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char *>(kInfo), sizeof kInfo - 1) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &n) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// AES-256-GCM in one go: encrypt gives ciphertext then tag; decrypt takes them and gives the
// plaintext, or false when the tag does not match.
bool reference_gcm(bool encrypt, const Bytes &key, const uint8_t *nonce, const Bytes &aad, const Bytes &in, Bytes *out) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const size_t body = encrypt ? in.size() : in.size() - 16;
  out->assign(encrypt ? in.size() + 16 : body, 0);
  int len = 0;
  bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (body == 0 || EVP_CipherUpdate(ctx, out->data(), &len, in.data(), static_cast<int>(body)) == 1);
  if (ok && !encrypt) {
    Bytes tag(in.end() - 16, in.end());
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, out->data() + body, &len) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out->data() + body) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The associated data of a sealed message: the form's format byte, then the four format fields
// big-endian.
using Formats = std::array<T_INT4, 4>;

Bytes sealed_aad(const Formats &fields) {
  Bytes aad(1 + 4 * fields.size());
  aad[0] = 1;
  for (size_t i = 0; i < fields.size(); ++i) qs::store_uint<uint32_t>(aad.data() + 1 + 4 * i, static_cast<uint32_t>(fields[i]), true);
  return aad;
}

// The sealed form's four format fields as this process writes them.
Formats local_formats() { return {1, TutGetIntFormat(), TutGetRealFormat(), TutGetCharFormat()}; }

// The encoded field of a sealed message (empty when it has not the sealed form).
Bytes sealed_field(T_IPC_MSG sealed) {
  if (!TovMsgIsEncrypted(sealed)) return {};
  T_INT4 v = 0;
  T_PTR data = nullptr;
  T_INT4 n = 0;
  TipcMsgSetCurrent(sealed, 0);
  for (int i = 0; i < 4; ++i) TipcMsgNextInt4(sealed, &v);
  TipcMsgNextBinary(sealed, &data, &n);
  TipcMsgSetCurrent(sealed, 0);
  const auto *p = static_cast<const uint8_t *>(data);
  return Bytes(p, p + n);
}

// Whether the sealed message's field opens under the key (by the reference) to the packet.
bool opens_to(T_IPC_MSG sealed, const std::string &key, const Bytes &packet) {
  const Bytes field = sealed_field(sealed);
  if (field.size() < 29 || field[0] != 1) return false;
  Bytes plain;
  const Bytes body(field.begin() + 13, field.end());
  return reference_gcm(false, reference_key(key), field.data() + 1, sealed_aad(local_formats()), body, &plain) &&
         plain == packet;
}

// The sealed form built by hand with the reference: a fixed nonce, the local formats.
T_IPC_MSG sealed_by_hand(T_IPC_MSG msg, const std::string &key, uint8_t nonce_byte) {
  const Bytes packet = packet_support::pack(msg);
  uint8_t nonce[12];
  std::memset(nonce, nonce_byte, sizeof nonce);
  Bytes enc;
  EXPECT_TRUE(reference_gcm(true, reference_key(key), nonce, sealed_aad(local_formats()), packet, &enc));
  Bytes field(1 + 12 + enc.size());
  field[0] = 1;
  std::memcpy(field.data() + 1, nonce, 12);
  std::memcpy(field.data() + 13, enc.data(), enc.size());
  T_IPC_MSG sealed = TipcMsgClone(msg);
  TipcMsgSetNumFields(sealed, 0);
  for (T_INT4 f : local_formats()) TipcMsgAppendInt4(sealed, f);
  TipcMsgAppendBinary(sealed, field.data(), static_cast<T_INT4>(field.size()));
  return sealed;
}

T_IPC_MSG message(const char *dest, size_t text_bytes) {
  T_IPC_MSG msg = qstest::test_msg(42, std::string(text_bytes, 'p').c_str());
  TipcMsgSetDest(msg, dest);
  return msg;
}

TEST_F(SealKeysTest, SealedBytesAreTheFormsAndHandSealedOnesOpen) {
  set_key(nullptr, "global key");
  set_key("line1", "the line's key");
  set_key("/plant/line2", "k");
  struct Case {
    const char *dest;
    const char *caller_key;  // nullptr: the key table's
    const char *expected_key;
    size_t text;
  } cases[] = {
      {"/plant/line1", nullptr, "the line's key", 16},  // a subject key by its absolute name
      {"line1", nullptr, "the line's key", 128},        // the same by its relative name
      {"/plant/line2", nullptr, "k", 0},                // a one-byte key, an empty text
      {"/other/place", nullptr, "global key", 1024},    // no subject key: the global one
      {"/plant/line1", "the caller's", "the caller's", 70000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.dest) + " " + std::to_string(c.text));
    T_IPC_MSG msg = message(c.dest, c.text);
    const Bytes packet = packet_support::pack(msg);
    T_PTR key = const_cast<char *>(c.caller_key);
    const auto key_n = static_cast<T_INT4>(c.caller_key != nullptr ? std::strlen(c.caller_key) : 0);
    // Twice, the second time from the thread's kept key: both are the form, with fresh nonces.
    T_IPC_MSG first = TovMsgSeal(msg, key, key_n);
    T_IPC_MSG second = TovMsgSeal(msg, key, key_n);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(opens_to(first, c.expected_key, packet));
    EXPECT_TRUE(opens_to(second, c.expected_key, packet));
    EXPECT_NE(sealed_field(first), sealed_field(second));
    EXPECT_EQ(first->type, msg->type);
    EXPECT_STREQ(first->dest, msg->dest);
    for (T_IPC_MSG sealed : {first, second}) {
      T_IPC_MSG plain = TovMsgUnseal(sealed, key, key_n);
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(packet_support::pack(plain), packet);
      TipcMsgDestroy(plain);
    }
    T_IPC_MSG by_hand = sealed_by_hand(msg, c.expected_key, 0x5a);
    T_IPC_MSG plain = TovMsgUnseal(by_hand, key, key_n);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(packet_support::content(plain), packet_support::content(msg));
    for (T_IPC_MSG m : {first, second, by_hand, plain, msg}) TipcMsgDestroy(m);
  }
}

TEST_F(SealKeysTest, AChangedKeyIsDerivedAgainAndARemovedOneForgotten) {
  T_IPC_MSG msg = message("/plant/line1", 40);
  const Bytes packet = packet_support::pack(msg);
  set_key("line1", "first");
  T_IPC_MSG old_sealed = TovMsgSeal(msg, nullptr, 0);
  ASSERT_NE(old_sealed, nullptr);
  const size_t kept = crypt::message_keys_cached();
  set_key("line1", "second");
  T_IPC_MSG sealed = TovMsgSeal(msg, nullptr, 0);
  ASSERT_NE(sealed, nullptr);
  EXPECT_TRUE(opens_to(sealed, "second", packet));
  EXPECT_FALSE(opens_to(sealed, "first", packet));
  // The subject's entry was replaced, not joined by a second one.
  EXPECT_EQ(crypt::message_keys_cached(), kept);
  // What the old key sealed no longer opens with the table's key; by the caller's it does.
  EXPECT_EQ(TovMsgUnseal(old_sealed, nullptr, 0), nullptr);
  T_IPC_MSG plain = TovMsgUnseal(old_sealed, const_cast<char *>("first"), 5);
  ASSERT_NE(plain, nullptr);
  TipcMsgDestroy(plain);
  // Another thread keeps keys of its own and sees each change too.
  std::thread([&] {
    T_IPC_MSG there = TovMsgSeal(msg, nullptr, 0);
    EXPECT_TRUE(there != nullptr && opens_to(there, "second", packet));
    if (there != nullptr) TipcMsgDestroy(there);
  }).join();
  // Removed (an emptied subject key does not fall back on the global one): nothing seals, and
  // the entry is gone.
  const size_t before_removal = crypt::message_keys_cached();
  ASSERT_TRUE(TovMsgSetEncryptKey("line1", nullptr, 0));
  EXPECT_EQ(TovMsgSeal(msg, nullptr, 0), nullptr);
  EXPECT_EQ(TovMsgUnseal(sealed, nullptr, 0), nullptr);
  EXPECT_EQ(crypt::message_keys_cached(), before_removal - 1);
  // Set again, it is derived anew.
  set_key("/plant/line1", "third");
  T_IPC_MSG third = TovMsgSeal(msg, nullptr, 0);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(opens_to(third, "third", packet));
  EXPECT_EQ(crypt::message_keys_cached(), before_removal);
  for (T_IPC_MSG m : {old_sealed, sealed, third, msg}) TipcMsgDestroy(m);
}

TEST_F(SealKeysTest, KeptKeysStayBoundedAndAGivenUpKeyIsDerivedAgain) {
  T_IPC_MSG msg = message("/plant/line2", 8);
  const Bytes packet = packet_support::pack(msg);
  const size_t many = crypt::kMessageKeysKept + 5;
  for (size_t i = 0; i < many; ++i) {
    const std::string key = "caller key " + std::to_string(i);
    T_IPC_MSG sealed = TovMsgSeal(msg, const_cast<char *>(key.data()), static_cast<T_INT4>(key.size()));
    ASSERT_NE(sealed, nullptr);
    EXPECT_TRUE(opens_to(sealed, key, packet));
    TipcMsgDestroy(sealed);
    EXPECT_LE(crypt::message_keys_cached(), crypt::kMessageKeysKept);
  }
  EXPECT_EQ(crypt::message_keys_cached(), crypt::kMessageKeysKept);
  // The first key was given up long ago: derived again, it still seals to the form.
  const std::string first = "caller key 0";
  T_IPC_MSG again = TovMsgSeal(msg, const_cast<char *>(first.data()), static_cast<T_INT4>(first.size()));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(opens_to(again, first, packet));
  TipcMsgDestroy(again);
  TipcMsgDestroy(msg);
}

TEST_F(SealKeysTest, ADamagedSealedMessageIsRefused) {
  set_key("line1", "the line's key");
  T_IPC_MSG msg = message("/plant/line1", 128);
  T_IPC_MSG sealed = TovMsgSeal(msg, nullptr, 0);
  ASSERT_NE(sealed, nullptr);
  const Bytes field = sealed_field(sealed);
  struct Case {
    const char *what;
    size_t at;  // byte of the encoded field to change
  } cases[] = {{"format byte", 0}, {"nonce", 5}, {"ciphertext", 40}, {"tag", field.size() - 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = field;
    damaged[c.at] ^= 0x20;
    T_IPC_MSG copy = TipcMsgClone(sealed);
    TipcMsgSetNumFields(copy, 0);
    for (T_INT4 f : local_formats()) TipcMsgAppendInt4(copy, f);
    TipcMsgAppendBinary(copy, damaged.data(), static_cast<T_INT4>(damaged.size()));
    EXPECT_EQ(TovMsgUnseal(copy, nullptr, 0), nullptr);
    TipcMsgDestroy(copy);
  }
  // A format field changed: it is bound to the packet as associated data.
  T_IPC_MSG copy = TipcMsgClone(sealed);
  TipcMsgSetNumFields(copy, 0);
  Formats other_chars = local_formats();
  other_chars[3] += 1;
  for (T_INT4 f : other_chars) TipcMsgAppendInt4(copy, f);
  TipcMsgAppendBinary(copy, field.data(), static_cast<T_INT4>(field.size()));
  EXPECT_EQ(TovMsgUnseal(copy, nullptr, 0), nullptr);
  for (T_IPC_MSG m : {copy, sealed, msg}) TipcMsgDestroy(m);
}

}  // namespace
