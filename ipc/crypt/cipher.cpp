// The cipher primitives on OpenSSL 3.
#include "cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

namespace qs::ipc::crypt {

namespace {

// The fetched algorithms, fetched once for the process (the fetch is what costs).
EVP_CIPHER *gcm_cipher() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_KDF *hkdf_kdf() {
  static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

EVP_CIPHER_CTX *ctx_of(void *p) { return static_cast<EVP_CIPHER_CTX *>(p); }

// The key of the message form, derived from the caller's bytes so that keys of any length
// (passwords, certificates) give a full AES-256 key.
constexpr char kMessageKeyInfo[] = "qs message key v1";

bool message_key(Bytes key, std::array<uint8_t, kKeySize> *out) {
  return hkdf_sha256(key, {}, Bytes(reinterpret_cast<const uint8_t *>(kMessageKeyInfo), sizeof kMessageKeyInfo - 1),
                     *out);
}

}  // namespace

void wipe(void *p, size_t n) { OPENSSL_cleanse(p, n); }

bool random_bytes(void *out, size_t n) {
  return n == 0 || RAND_bytes(static_cast<unsigned char *>(out), static_cast<int>(n)) == 1;
}

bool hkdf_sha256(Bytes ikm, Bytes salt, Bytes info, std::span<uint8_t> out) {
  EVP_KDF *kdf = hkdf_kdf();
  if (kdf == nullptr) return false;
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // OpenSSL takes the buffers as non-const void pointers but only reads them.
  static uint8_t empty = 0;
  auto ptr = [](Bytes b) { return const_cast<uint8_t *>(b.empty() ? &empty : b.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// ---- X25519 ----------------------------------------------------------------------------------

X25519Key::~X25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_)); }

bool X25519Key::generate() {
  EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_));
  pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (pkey_ == nullptr) return false;
  size_t n = public_.size();
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY *>(pkey_), public_.data(), &n) != 1 || n != public_.size()) {
    EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_));
    pkey_ = nullptr;
    return false;
  }
  return true;
}

bool X25519Key::derive(const uint8_t *peer_public, std::array<uint8_t, kX25519Size> *secret) const {
  if (pkey_ == nullptr) return false;
  EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, kX25519Size);
  if (peer == nullptr) return false;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(pkey_), nullptr);
  size_t n = secret->size();
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, secret->data(), &n) == 1 && n == secret->size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (ok) {
    uint8_t any = 0;
    for (uint8_t b : *secret) any |= b;
    ok = any != 0;
  }
  if (!ok) wipe(secret->data(), secret->size());
  return ok;
}

// ---- AES-256-GCM -----------------------------------------------------------------------------

Aead::~Aead() { clear(); }

void Aead::clear() {
  // Freeing the context cleanses its key schedule.
  EVP_CIPHER_CTX_free(ctx_of(ctx_));
  ctx_ = nullptr;
}

bool Aead::set_key(const uint8_t *key, bool encrypt) {
  clear();
  EVP_CIPHER *cipher = gcm_cipher();
  if (cipher == nullptr) return false;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr) == 1
                    : EVP_DecryptInit_ex2(ctx, cipher, key, nullptr, nullptr) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  ctx_ = ctx;
  encrypt_ = encrypt;
  return true;
}

bool Aead::seal(const uint8_t *nonce, Bytes aad, const uint8_t *in, size_t n, uint8_t *out) {
  EVP_CIPHER_CTX *ctx = ctx_of(ctx_);
  if (ctx == nullptr || !encrypt_ || n > INT32_MAX) return false;
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + n) == 1;
}

bool Aead::open(const uint8_t *nonce, Bytes aad, const uint8_t *in, size_t n, uint8_t *out) {
  EVP_CIPHER_CTX *ctx = ctx_of(ctx_);
  if (ctx == nullptr || encrypt_ || n < kTagSize || n > INT32_MAX) return false;
  const size_t body = n - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + body, kTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (body > 0 && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(body)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + body, &len) == 1;
}

// ---- the message form --------------------------------------------------------------------------

bool message_encode(Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out) {
  if (key.empty() || in.size() > static_cast<size_t>(INT32_MAX) - kMessageOverhead) return false;
  std::array<uint8_t, kKeySize> k{};
  Aead aead;
  bool ok = message_key(key, &k) && aead.set_key(k.data(), true);
  wipe(k.data(), k.size());
  if (!ok) return false;
  out->resize(kMessageOverhead + in.size());
  uint8_t *p = out->data();
  p[0] = kMessageFormat;
  // A random nonce per message: 96 bits make a repeat under one key negligible.
  if (!random_bytes(p + 1, kNonceSize)) return false;
  std::vector<uint8_t> ad(1 + aad.size());
  ad[0] = kMessageFormat;
  if (!aad.empty()) std::memcpy(ad.data() + 1, aad.data(), aad.size());
  return aead.seal(p + 1, ad, in.data(), in.size(), p + 1 + kNonceSize);
}

bool message_decode(Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out) {
  if (key.empty() || in.size() < kMessageOverhead || in[0] != kMessageFormat) return false;
  std::array<uint8_t, kKeySize> k{};
  Aead aead;
  bool ok = message_key(key, &k) && aead.set_key(k.data(), false);
  wipe(k.data(), k.size());
  if (!ok) return false;
  const size_t n = in.size() - 1 - kNonceSize;
  out->resize(n - kTagSize);
  std::vector<uint8_t> ad(1 + aad.size());
  ad[0] = kMessageFormat;
  if (!aad.empty()) std::memcpy(ad.data() + 1, aad.data(), aad.size());
  if (!aead.open(in.data() + 1, ad, in.data() + 1 + kNonceSize, n, out->data())) {
    wipe(*out);
    out->clear();
    return false;
  }
  return true;
}

}  // namespace qs::ipc::crypt
