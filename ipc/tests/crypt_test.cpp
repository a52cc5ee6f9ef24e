// The cipher: known answers of its primitives, the message form (round trip, every damage
// refused, no output on failure), the key record's off state, and the 6-bit text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/cipher.h"
#include "ipctest.h"

namespace {

namespace cr = qs::ipc::crypt;
using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

class CryptTest : public qstest::IpcTest {};

// Known answers computed with the openssl tool and the GCM reference vectors.
TEST_F(CryptTest, PrimitivesGiveKnownAnswers) {
  // HKDF-SHA256, RFC 5869 cases 1 to 3 (openssl kdf -keylen N ... HKDF): a salt and info, long
  // inputs with an output of three blocks, and neither salt nor info (the form the login's and
  // the message keys use).
  auto range = [](int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  };
  struct Kdf {
    Bytes ikm, salt, info;
    size_t n;
    const char *expected;
  } kdfs[] = {
      {Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 80), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b83677"
       "93a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Kdf &k : kdfs) {
    Bytes okm(k.n);
    ASSERT_TRUE(cr::hkdf_sha256(k.ikm, k.salt, k.info, okm));
    EXPECT_EQ(hex(okm.data(), okm.size()), k.expected);
  }
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(cr::hkdf_sha256(Bytes(22, 0x0b), {}, {}, too_long));
  // AES-256-GCM, zero key and nonce: 16 zero bytes, then nothing.
  struct Case {
    size_t n;
    const char *expected;
  } cases[] = {{16, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
               {0, "530f8afbc74536b9a963b4f1c4cb738b"}};
  const Bytes key(32, 0), nonce(12, 0);
  // The same answers through the provider's functions and through the EVP layer.
  for (bool evp_only : {false, true}) {
    SCOPED_TRACE(evp_only ? "EVP layer" : "provider");
    cr::aead_use_evp_only(evp_only);
    cr::Aead enc, dec;
    ASSERT_TRUE(enc.set_key(key.data(), true));
    ASSERT_TRUE(dec.set_key(key.data(), false));
    cr::aead_use_evp_only(false);
    for (const Case &c : cases) {
      Bytes in(c.n, 0), out(c.n + cr::kTagSize);
      ASSERT_TRUE(enc.seal(nonce.data(), {}, in.data(), in.size(), out.data()));
      EXPECT_EQ(hex(out.data(), out.size()), c.expected);
      Bytes back(c.n + 1);
      EXPECT_TRUE(dec.open(nonce.data(), {}, out.data(), out.size(), back.data()));
      out[0] ^= 1;
      EXPECT_FALSE(dec.open(nonce.data(), {}, out.data(), out.size(), back.data()));
    }
    // Associated data is authenticated: the other context opens what one sealed, and a changed
    // byte of it, of the tag or of the nonce is refused.
    const Bytes aad = {1, 2, 3}, data(40, 7);
    Bytes out(data.size() + cr::kTagSize), back(data.size());
    ASSERT_TRUE(enc.seal(nonce.data(), aad, data.data(), data.size(), out.data()));
    EXPECT_TRUE(dec.open(nonce.data(), aad, out.data(), out.size(), back.data()));
    EXPECT_EQ(back, data);
    Bytes other_aad = aad, other_nonce = nonce, other_tag = out;
    other_aad[2] ^= 1;
    other_nonce[11] ^= 1;
    other_tag.back() ^= 1;
    EXPECT_FALSE(dec.open(nonce.data(), other_aad, out.data(), out.size(), back.data()));
    EXPECT_FALSE(dec.open(other_nonce.data(), aad, out.data(), out.size(), back.data()));
    EXPECT_FALSE(dec.open(nonce.data(), aad, other_tag.data(), other_tag.size(), back.data()));
  }
  // An X25519 peer key of small order would give an all-zero secret: refused.
  cr::X25519Key a, b;
  ASSERT_TRUE(a.generate());
  ASSERT_TRUE(b.generate());
  std::array<uint8_t, 32> s1{}, s2{};
  ASSERT_TRUE(a.derive(b.public_key().data(), &s1));
  ASSERT_TRUE(b.derive(a.public_key().data(), &s2));
  EXPECT_EQ(s1, s2);
  const std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(a.derive(zero.data(), &s1));
  EXPECT_EQ(s1, zero);
}

TEST_F(CryptTest, MessageFormRoundTripsAndRefusesEveryDamage) {
  const std::string key = "a key of any length";
  T_OV_KEY_STRUCT rec{1, static_cast<T_INT4>(key.size()), const_cast<char *>(key.data())};
  for (size_t n : {0u, 1u, 40u, 1000u}) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7);
    T_PTR enc = nullptr;
    T_INT4 enc_n = 0;
    ASSERT_TRUE(TovEncode(data.data(), static_cast<T_INT4>(n), &enc, &enc_n, &rec));
    ASSERT_EQ(static_cast<size_t>(enc_n), n + cr::kMessageOverhead);
    Bytes sealed(static_cast<uint8_t *>(enc), static_cast<uint8_t *>(enc) + enc_n);
    EXPECT_EQ(sealed[0], cr::kMessageFormat);
    // A random nonce: the same data never encodes twice alike.
    T_PTR enc2 = nullptr;
    T_INT4 enc2_n = 0;
    ASSERT_TRUE(TovEncode(data.data(), static_cast<T_INT4>(n), &enc2, &enc2_n, &rec));
    EXPECT_NE(Bytes(static_cast<uint8_t *>(enc2), static_cast<uint8_t *>(enc2) + enc2_n), sealed);
    T_PTR dec = nullptr;
    T_INT4 dec_n = -1;
    ASSERT_TRUE(TovDecode(sealed.data(), enc_n, &dec, &dec_n, &rec));
    ASSERT_EQ(dec_n, static_cast<T_INT4>(n));
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(dec), static_cast<uint8_t *>(dec) + dec_n), data);
  }
  // Every damage fails closed: no output, error 505.
  Bytes data(64, 0x41);
  T_PTR enc = nullptr;
  T_INT4 enc_n = 0;
  ASSERT_TRUE(TovEncode(data.data(), 64, &enc, &enc_n, &rec));
  const Bytes good(static_cast<uint8_t *>(enc), static_cast<uint8_t *>(enc) + enc_n);
  const std::string other = "another key";
  T_OV_KEY_STRUCT wrong{1, static_cast<T_INT4>(other.size()), const_cast<char *>(other.data())};
  struct Damage {
    const char *what;
    size_t flip_at;  // SIZE_MAX: none
    size_t cut;      // bytes cut from the end
    T_OV_KEY key;
  } damages[] = {
      {"format byte", 0, 0, &rec},          {"nonce", 5, 0, &rec},      {"ciphertext", 20, 0, &rec},
      {"tag", good.size() - 1, 0, &rec},    {"cut", SIZE_MAX, 1, &rec}, {"cut to nothing", SIZE_MAX, good.size(), &rec},
      {"wrong key", SIZE_MAX, 0, &wrong},
  };
  for (const Damage &d : damages) {
    Bytes bad = good;
    if (d.flip_at != SIZE_MAX) bad[d.flip_at] ^= 0x10;
    bad.resize(bad.size() - d.cut);
    T_PTR out = &bad;
    T_INT4 out_n = 99;
    TutErrNumSet(0);
    EXPECT_FALSE(TovDecode(bad.data(), static_cast<T_INT4>(bad.size()), &out, &out_n, d.key)) << d.what;
    EXPECT_EQ(out, nullptr) << d.what;
    EXPECT_EQ(out_n, 0) << d.what;
    EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT) << d.what;
  }
}

TEST_F(CryptTest, KeyRecordsOffPassAndBadKeysFailClosed) {
  char data[] = "plain";
  T_PTR out = nullptr;
  T_INT4 n = 0;
  T_OV_KEY_STRUCT off{0, 3, const_cast<char *>("key")};
  ASSERT_TRUE(TovEncode(data, 5, &out, &n, &off));
  EXPECT_EQ(out, static_cast<T_PTR>(data));
  EXPECT_EQ(n, 5);
  ASSERT_TRUE(TovDecode(data, 5, &out, &n, nullptr));
  EXPECT_EQ(out, static_cast<T_PTR>(data));
  struct Case {
    T_OV_KEY_STRUCT key;
    T_INT4 err;
  } cases[] = {{{1, 0, const_cast<char *>("key")}, T_ERR_VAL_INVALID}, {{1, 3, nullptr}, T_ERR_NULL_PTR}};
  for (Case &c : cases) {
    out = data;
    n = 5;
    EXPECT_FALSE(TovEncode(data, 5, &out, &n, &c.key));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(TutErrNumGet(), c.err);
  }
  EXPECT_FALSE(TovUserEncode(data, 5, &out, &n, nullptr, 3));
  EXPECT_FALSE(TovUserEncode(data, 5, nullptr, &n, const_cast<char *>("key"), 3));
}

TEST_F(CryptTest, TextFormSizesGroupsAndBounds) {
  EXPECT_EQ(TovEncodeBCDSize(0), 20);
  EXPECT_EQ(TovEncodeBCDSize(3), 24);
  EXPECT_EQ(TovEncodeBCDSize(4), 28);
  T_OV_KEY_STRUCT off{0, 0, nullptr};
  struct Case {
    Bytes data;
    const char *text;
  } cases[] = {
      {{}, "````````````"},                     // length 0 still has one data group
      {{0x01, 0x02, 0x03}, "`````P```0(#"},     // a byte below 4 first gives "`"
      {{0xff, 0xff, 0xff, 0x00}, "````!```____````"},
  };
  for (Case &c : cases) {
    T_STR text = nullptr;
    ASSERT_TRUE(TovEncodeBCD(c.data.data(), static_cast<T_INT4>(c.data.size()), &text, &off));
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(std::string(text).find(' '), std::string::npos);
    T_PTR back = nullptr;
    T_INT4 n = -1;
    ASSERT_TRUE(TovDecodeBCD(text, &back, &n, &off));
    EXPECT_EQ(TovDecodeBCDSize(text), static_cast<T_INT4>(c.data.size()));
    ASSERT_EQ(n, static_cast<T_INT4>(c.data.size()));
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(back), static_cast<uint8_t *>(back) + n), c.data);
  }
  // Encoded with a key, the text decodes back only with it.
  const std::string key = "text key";
  T_OV_KEY_STRUCT on{1, static_cast<T_INT4>(key.size()), const_cast<char *>(key.data())};
  Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  T_STR text = nullptr;
  ASSERT_TRUE(TovEncodeBCD(secret.data(), 6, &text, &on));
  const std::string saved = text;
  T_PTR back = nullptr;
  T_INT4 n = 0;
  ASSERT_TRUE(TovDecodeBCD(saved.c_str(), &back, &n, &on));
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(back), static_cast<uint8_t *>(back) + n), secret);
  // The stored length is outside input: more than the groups hold, or negative, is refused.
  struct Bad {
    std::string text;
  } bads[] = {{"````!```"},      // claims 4 bytes, holds no group
              {"````!0``````"},  // claims 5, one group holds 3
              {"_____P``````"},  // negative
              {"``"}};           // shorter than its length
  for (const Bad &b : bads) {
    EXPECT_FALSE(TovDecodeBCD(b.text.c_str(), &back, &n, &off)) << b.text;
    EXPECT_EQ(back, nullptr);
  }
  // Decoding stops at the stored length even when more groups follow.
  ASSERT_TRUE(TovDecodeBCD("`````0``!!!!!!!!", &back, &n, &off));
  EXPECT_EQ(n, 1);
}

}  // namespace
