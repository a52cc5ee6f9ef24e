// Message sealing: the key table, the sealed form, unsealing with its checks, the sealing of a
// connection's sends and reads (fail closed: no key, no send; what does not unseal is dropped),
// and the sealed form checked against the cipher called directly, with the keys each thread
// keeps ready.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connpair.h"
#include "internal.h"
#include "crypt/cipher.h"
#include "gmdtest.h"
#include "packet_support.h"

namespace {

using qstest::ConnPair;
using qstest::OutputCapture;

class SealTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    qstest::IpcTest::SetUp();
    TutCommandParseStr("setopt default_subject_prefix /plant");
    // The key table lives for the process: every test starts from no key.
    TovMsgSetEncryptKey(nullptr, nullptr, 0);
    for (const char *s : {"/plant/line1", "/plant/line2"}) TovMsgSetEncryptKey(s, nullptr, 0);
  }
};

std::string key_of(T_CONST_STR subject) {
  T_PTR key = nullptr;
  T_INT4 n = -1;
  EXPECT_TRUE(TovMsgGetEncryptKey(subject, &key, &n));
  return std::string(static_cast<char *>(key), static_cast<size_t>(n));
}

T_IPC_MSG message(const char *dest = "/plant/line1", const char *text = "secret text") {
  T_IPC_MSG msg = qstest::test_msg(42, text);
  TipcMsgSetDest(msg, dest);
  return msg;
}

TEST_F(SealTest, KeyTableFindsSubjectKeysByTheirPrefixedName) {
  EXPECT_EQ(key_of(nullptr), "");
  EXPECT_FALSE(TovMsgGetEncryptKey(nullptr, nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TovMsgSetEncryptKey("a", nullptr, 4));
  ASSERT_TRUE(TovMsgSetEncryptKey(nullptr, const_cast<char *>("global"), 6));
  ASSERT_TRUE(TovMsgSetEncryptKey("line1", const_cast<char *>("relative"), 8));
  ASSERT_TRUE(TovMsgSetEncryptKey("/plant/empty", const_cast<char *>("x"), 0));
  struct Case {
    const char *subject;
    const char *key;
  } cases[] = {
      {"line1", "relative"},        {"/plant/line1", "relative"},  // relative and absolute
      {"/other/line1", "global"},   {"line3", "global"},           // no entry: the global key
      {"/plant/empty", ""},         {nullptr, "global"},           // an empty entry does not fall back
  };
  for (const Case &c : cases) EXPECT_EQ(key_of(c.subject), c.key) << (c.subject ? c.subject : "(null)");
}

TEST_F(SealTest, SealedFormAndWhatCountsAsSealed) {
  TovMsgSetEncryptKey("/plant/line1", const_cast<char *>("k1"), 2);
  T_IPC_MSG msg = message();
  TipcMsgSetSender(msg, "/plant/me");
  EXPECT_EQ(TovMsgSeal(msg, const_cast<char *>("k"), 0), nullptr);  // length 0: no seal
  T_IPC_MSG sealed = TovMsgSeal(msg, nullptr, 0);
  ASSERT_NE(sealed, nullptr);
  EXPECT_TRUE(TovMsgIsEncrypted(sealed));
  EXPECT_FALSE(TovMsgIsEncrypted(msg));
  // Same type and header, the five fields, and no plaintext in its packet.
  EXPECT_EQ(sealed->type, msg->type);
  EXPECT_STREQ(sealed->dest, "/plant/line1");
  EXPECT_EQ(sealed->num_fields, 5);
  packet_support::Bytes wire = packet_support::pack(sealed);
  EXPECT_EQ(std::string(wire.begin(), wire.end()).find("secret"), std::string::npos);
  // Look-alikes are not sealed: a string fourth field, six fields, another version.
  auto build = [](std::vector<int> types, T_INT4 version) {
    T_IPC_MSG m = TipcMsgCreate(qstest::test_mt());
    for (int t : types) {
      if (t == T_IPC_FT_INT4) TipcMsgAppendInt4(m, version);
      if (t == T_IPC_FT_STR) TipcMsgAppendStr(m, "x");
      if (t == T_IPC_FT_BINARY) TipcMsgAppendBinary(m, "b", 1);
    }
    return m;
  };
  const int I = T_IPC_FT_INT4, S = T_IPC_FT_STR, B = T_IPC_FT_BINARY;
  struct Case {
    std::vector<int> types;
    T_INT4 version;
    bool sealed;
  } cases[] = {{{I, I, I, I, B}, 1, true},  {{I, I, I, S, B}, 1, false}, {{I, I, I, I, B, B}, 1, false},
               {{I, I, I, I, B}, 2, false}, {{I, I, I, I}, 1, false}};
  for (const Case &c : cases) {
    T_IPC_MSG m = build(c.types, c.version);
    TipcMsgSetCurrent(m, 2);
    EXPECT_EQ(TovMsgIsEncrypted(m) == T_TRUE, c.sealed);
    T_INT4 cur = -1;
    TipcMsgGetCurrent(m, &cur);
    EXPECT_EQ(cur, 0);
    if (!c.sealed) {
      // Unsealing what is not sealed gives a copy.
      T_IPC_MSG copy = TovMsgUnseal(m, const_cast<char *>("k"), 1);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->num_fields, m->num_fields);
      EXPECT_TRUE(TipcMsgDestroy(copy)) << TutErrNumGet();
    }
    TipcMsgDestroy(m);
  }
  TipcMsgDestroy(sealed);
  TipcMsgDestroy(msg);
}

TEST_F(SealTest, UnsealChecksKeyContentsAndHeader) {
  TovMsgSetEncryptKey("/plant/line1", const_cast<char *>("k1"), 2);
  T_IPC_MSG msg = message();
  T_IPC_MSG sealed = TovMsgSeal(msg, nullptr, 0);
  ASSERT_NE(sealed, nullptr);
  // What the server stamps on the way is taken from the received header.
  TipcMsgSetSender(sealed, "/plant/stamped");
  TipcMsgSetSeqNum(sealed, 77);
  T_IPC_MSG plain = TovMsgUnseal(sealed, nullptr, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(qstest::msg_number(plain), 42);
  TipcMsgSetCurrent(plain, 1);
  T_STR text = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(plain, &text));
  EXPECT_STREQ(text, "secret text");
  EXPECT_STREQ(plain->sender, "/plant/stamped");
  EXPECT_EQ(plain->seq_num, 77);
  TipcMsgDestroy(plain);

  // Each of these unseals to nothing.
  struct Case {
    const char *what;
    std::function<void(T_IPC_MSG)> change;
    const char *key;
  } cases[] = {
      {"wrong key", [](T_IPC_MSG) {}, "k2"},
      {"no key", [](T_IPC_MSG) {}, nullptr},
      {"destination changed", [](T_IPC_MSG m) { TipcMsgSetDest(m, "/plant/line2"); }, "k1"},
      {"type changed", [](T_IPC_MSG m) { m->type = 9002; }, "k1"},
      {"format field changed", [](T_IPC_MSG m) { *reinterpret_cast<T_INT4 *>(qs::ipc::field_data(m, &qs::ipc::msg_fields(m)[2])) = 3; }, "k1"},
      {"sealed bytes changed", [](T_IPC_MSG m) { static_cast<uint8_t *>(qs::ipc::field_data(m, &qs::ipc::msg_fields(m)[4]))[20] ^= 1; }, "k1"},
  };
  qstest::test_mt(9002);
  for (const Case &c : cases) {
    T_IPC_MSG m = TipcMsgClone(sealed);
    c.change(m);
    TovMsgSetEncryptKey("/plant/line2", nullptr, 0);
    T_IPC_MSG out = nullptr;
    if (c.key != nullptr) {
      out = TovMsgUnseal(m, const_cast<char *>(c.key), static_cast<T_INT4>(strlen(c.key)));
    } else {
      // The destination's key, which is now empty.
      TovMsgSetEncryptKey("/plant/line1", nullptr, 0);
      out = TovMsgUnseal(m, nullptr, 0);
      TovMsgSetEncryptKey("/plant/line1", const_cast<char *>("k1"), 2);
    }
    EXPECT_EQ(out, nullptr) << c.what;
    if (out != nullptr) TipcMsgDestroy(out);
    TipcMsgDestroy(m);
  }
  TipcMsgDestroy(sealed);
  TipcMsgDestroy(msg);
}

// A message sealed on a host of the other byte order unseals to the fields that were sealed.
TEST_F(SealTest, UnsealsAPacketOfTheOtherByteOrder) {
  T_IPC_MSG msg = message();
  packet_support::Bytes packet = packet_support::pack(msg);
  packet_support::to_big_endian(packet, 0);
  const T_INT4 fields[4] = {1, T_INT_BIG_ENDIAN, TutGetRealFormat(), TutGetCharFormat()};
  std::array<uint8_t, 16> aad{};
  for (int i = 0; i < 4; ++i) qs::store_uint<uint32_t>(aad.data() + 4 * i, static_cast<uint32_t>(fields[i]), true);
  const std::string key = "k1";
  std::vector<uint8_t> enc;
  ASSERT_TRUE(qs::ipc::crypt::message_encode(packet, qs::ipc::crypt::Bytes(reinterpret_cast<const uint8_t *>(key.data()), 2),
                                             aad, &enc));
  T_IPC_MSG sealed = TipcMsgClone(msg);
  TipcMsgSetNumFields(sealed, 0);
  for (T_INT4 f : fields) TipcMsgAppendInt4(sealed, f);
  TipcMsgAppendBinary(sealed, enc.data(), static_cast<T_INT4>(enc.size()));
  T_IPC_MSG plain = TovMsgUnseal(sealed, const_cast<char *>("k1"), 2);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(packet_support::content(plain), packet_support::content(msg));
  TipcMsgDestroy(plain);
  TipcMsgDestroy(sealed);
  TipcMsgDestroy(msg);
}

// The connection seals a sealed type on send and unseals it on read; without a key nothing
// leaves, and what does not unseal is dropped with a warning, never queued.
TEST_F(SealTest, ConnectionsSealOnSendAndUnsealOnRead) {
  T_IPC_MT mt = qstest::test_mt(9003);
  ConnPair pair;
  T_IPC_MSG msg = qstest::test_msg(7, "secret text", 0, 9003);
  TipcMsgSetDest(msg, "/plant/line1");
  // Without the flag the type travels as it is; with it and no key the send fails.
  ASSERT_TRUE(TovMtSetEncryption(mt, 1));
  {
    OutputCapture out;
    EXPECT_FALSE(TipcConnMsgSend(pair.a, msg));
    EXPECT_NE(out.text().find("no key to seal it with"), std::string::npos) << out.text();
  }
  TovMsgSetEncryptKey("line1", const_cast<char *>("k1"), 2);
  ASSERT_TRUE(TipcConnMsgSend(pair.a, msg));
  ASSERT_TRUE(TipcConnFlush(pair.a));
  T_IPC_MSG got = TipcConnMsgNext(pair.b, 5.0);
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(TovMsgIsEncrypted(got));
  EXPECT_EQ(qstest::msg_number(got), 7);
  TipcMsgDestroy(got);
  // A reader with another key drops it, and so it does a sealed type that arrives unsealed.
  TovMtSetEncryption(mt, 0);
  ASSERT_TRUE(TipcConnMsgSend(pair.a, msg));  // unsealed now
  TovMtSetEncryption(mt, 1);
  TovMsgSetEncryptKey("line1", const_cast<char *>("k2"), 2);
  T_IPC_MSG sealed_k1 = TovMsgSeal(msg, const_cast<char *>("k1"), 2);
  TovMtSetEncryption(mt, 0);
  ASSERT_TRUE(TipcConnMsgSend(pair.a, sealed_k1));
  T_IPC_MSG marker = qstest::test_msg(99);
  ASSERT_TRUE(TipcConnMsgSend(pair.a, marker));
  ASSERT_TRUE(TipcConnFlush(pair.a));
  TovMtSetEncryption(mt, 1);
  {
    OutputCapture out;
    got = TipcConnMsgNext(pair.b, 5.0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(qstest::msg_number(got), 99);  // both sealed-type messages were dropped
    const std::string text = out.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("Dropped a message of sealed type conn_test_9003"), std::string::npos) << text;
  }
  T_INT4 queued = -1;
  TipcConnGetNumQueued(pair.b, &queued);
  EXPECT_EQ(queued, 0);
  TipcMsgDestroy(got);
  TipcMsgDestroy(marker);
  TipcMsgDestroy(sealed_k1);
  TipcMsgDestroy(msg);
  TovMtSetEncryption(mt, 0);
}

// A connection's print shows a received (unsealed) message of a sealed type only sealed again,
// or without its fields when no key is left to seal it with; other types print as they are.
TEST_F(SealTest, ConnectionPrintsShowNoPlaintextOfASealedType) {
  T_IPC_MT mt = qstest::test_mt(9004);
  ConnPair pair;
  TovMsgSetEncryptKey("line1", const_cast<char *>("k1"), 2);
  ASSERT_TRUE(TovMtSetEncryption(mt, 1));
  T_IPC_MSG msg = qstest::test_msg(7, "printed secret", 0, 9004);
  TipcMsgSetDest(msg, "/plant/line1");
  T_IPC_MSG other = qstest::test_msg(8, "printed plain");
  for (T_IPC_MSG m : {msg, other}) ASSERT_TRUE(TipcConnMsgSend(pair.a, m));
  // Unflushed: the outgoing listing reads the sealed packet back from the write buffer.
  {
    OutputCapture out;
    ASSERT_TRUE(TipcConnPrint(pair.a, TutOut));
    EXPECT_EQ(out.text().find("printed secret"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("printed plain"), std::string::npos) << out.text();
  }
  ASSERT_TRUE(TipcConnFlush(pair.a));
  ASSERT_TRUE(TipcConnRead(pair.b, 5.0));
  T_INT4 queued = 0;
  ASSERT_TRUE(TipcConnGetNumQueued(pair.b, &queued));
  ASSERT_EQ(queued, 2);
  struct Case {
    const char *what;
    bool key;
    const char *shown;
  } cases[] = {{"sealed again with the key", true, "binary"}, {"no key left", false, "its fields are not shown"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TovMsgSetEncryptKey("line1", c.key ? const_cast<char *>("k1") : nullptr, c.key ? 2 : 0);
    OutputCapture out;
    ASSERT_TRUE(TipcConnPrint(pair.b, TutOut));
    EXPECT_EQ(out.text().find("printed secret"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find(c.shown), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("printed plain"), std::string::npos) << out.text();
  }
  TipcMsgDestroy(msg);
  TipcMsgDestroy(other);
  TovMtSetEncryption(mt, 0);
}

}  // namespace

namespace {

class SealGmdTest : public qstest::GmdTest {};

// A guaranteed message of a sealed type is numbered, then kept in the spool file only in its
// sealed form, and every resend sends that same sealed message (never sealed twice).
TEST_F(SealGmdTest, TheSpoolKeepsTheSealedFormAndResendsIt) {
  T_IPC_MT mt = qstest::test_mt(9005);
  ASSERT_TRUE(TovMtSetEncryption(mt, 1));
  TutCommandParseStr("setopt default_subject_prefix /plant");
  TovMsgSetEncryptKey("/plant/gmd", const_cast<char *>("gmd key"), 7);
  qstest::ConnPair pair;
  TipcConnSetGmdBaseName(pair.a, "a");
  TipcConnSetGmdBaseName(pair.b, "b");
  // What b reads, once unsealed: the first int4 (1 would be a message still sealed).
  std::vector<T_INT4> seen;
  TipcConnReadCbCreate(
      pair.b, mt,
      [](T_PTR, T_CB_DATA data, T_PTR arg) {
        static_cast<std::vector<T_INT4> *>(arg)->push_back(
            qstest::msg_number(reinterpret_cast<T_IPC_CONN_READ_CB_DATA>(data)->msg));
      },
      &seen);
  T_IPC_MSG msg = qstest::test_msg(42, "spooled secret", 0, 9005);
  TipcMsgSetDest(msg, "/plant/gmd");
  TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_ALL);
  ASSERT_TRUE(TipcConnMsgSend(pair.a, msg));
  const T_INT4 seq = msg->seq_num;
  EXPECT_GT(seq, 0);
  ASSERT_TRUE(TipcConnFlush(pair.a));
  T_IPC_MSG spooled = nullptr;
  T_REAL8 when = 0.0;
  ASSERT_TRUE(TipcSpoolMsgRead(pair.a->spool, seq, &spooled, &when));
  EXPECT_TRUE(TovMsgIsEncrypted(spooled));
  EXPECT_EQ(spooled->seq_num, seq);
  TipcMsgDestroy(spooled);
  for (const auto &entry : std::filesystem::directory_iterator(gmd_dir())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("spooled secret"), std::string::npos) << entry.path();
  }
  ASSERT_TRUE(TipcConnGmdResend(pair.a));
  ASSERT_TRUE(TipcConnFlush(pair.a));
  TipcConnRead(pair.b, 2.0);
  TipcConnRead(pair.b, 0.0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 42);
  EXPECT_EQ(seen[1], 42);
  T_IPC_MSG got = TipcConnMsgNext(pair.b, 0.0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->seq_num, seq);
  TipcMsgDestroy(got);
  TipcMsgDestroy(msg);
  TovMtSetEncryption(mt, 0);
}

// ---- the message form with the keys each thread keeps ready ----
// A sealed message is exactly what the form defines (HKDF-SHA256 of the key bytes with the
// form's info, AES-256-GCM under the nonce it carries, the format byte and the four format
// fields as associated data), checked against OpenSSL called directly; a message sealed that way
// by hand unseals.  A changed key is derived again (its old entry goes), a removed one is
// forgotten, the kept keys stay bounded, and a damaged sealed message is refused.

namespace crypt = qs::ipc::crypt;
using Bytes = std::vector<uint8_t>;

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

T_IPC_MSG sized_message(const char *dest, size_t text_bytes) {
  T_IPC_MSG msg = qstest::test_msg(42, std::string(text_bytes, 'p').c_str());
  TipcMsgSetDest(msg, dest);
  return msg;
}

TEST_F(SealTest, SealedBytesAreTheFormsAndHandSealedOnesOpen) {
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
    T_IPC_MSG msg = sized_message(c.dest, c.text);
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

TEST_F(SealTest, AChangedKeyIsDerivedAgainAndARemovedOneForgotten) {
  T_IPC_MSG msg = sized_message("/plant/line1", 40);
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

TEST_F(SealTest, KeptKeysStayBoundedAndAGivenUpKeyIsDerivedAgain) {
  T_IPC_MSG msg = sized_message("/plant/line2", 8);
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

TEST_F(SealTest, ADamagedSealedMessageIsRefused) {
  set_key("line1", "the line's key");
  T_IPC_MSG msg = sized_message("/plant/line1", 128);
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
