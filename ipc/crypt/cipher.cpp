// The cipher primitives on OpenSSL 3.
#include "cipher.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::ipc::crypt {

namespace {

// The fetched algorithms, fetched once for the process (the fetch is what costs).
EVP_CIPHER *gcm_cipher() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A context of one kind kept per thread: made once by `make`, freed with the thread.
template <typename Ctx, void (*Free)(Ctx *)>
struct KeptCtx {
  Ctx *ctx = nullptr;
  ~KeptCtx() { Free(ctx); }
  template <typename Make>
  Ctx *get(Make make) {
    if (ctx == nullptr) ctx = make();
    return ctx;
  }
};

// HMAC-SHA256 with its digest set, never keyed: each use keys a copy of it.  Setting the digest
// by name is a fetch, which costs more than the few blocks of a key derivation.
EVP_MAC_CTX *hmac_sha256_template() {
  thread_local KeptCtx<EVP_MAC_CTX, EVP_MAC_CTX_free> kept;
  return kept.get([]() -> EVP_MAC_CTX * {
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  });
}

// The X25519 contexts of key generation and of making a peer's key from its public bytes:
// neither holds a key, so one per thread serves every exchange (each generation draws a new
// private key).  Made per use they cost a fetch of the key type each time.
EVP_PKEY_CTX *x25519_ctx(bool keygen) {
  auto make = [keygen]() -> EVP_PKEY_CTX * {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    if (ctx != nullptr && (keygen ? EVP_PKEY_keygen_init(ctx) : EVP_PKEY_fromdata_init(ctx)) != 1) {
      EVP_PKEY_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  };
  thread_local KeptCtx<EVP_PKEY_CTX, EVP_PKEY_CTX_free> gen, from;
  return (keygen ? gen : from).get(make);
}

// The peer's key of an exchange, one per thread: a public key only, which each derivation sets
// to the peer's bytes.  A key object made per derivation costs OpenSSL 3.0 a walk of all its
// algorithm names to type it.  NULL when it cannot be set (the caller fails).
EVP_PKEY *peer_key(const uint8_t *peer_public) {
  thread_local KeptCtx<EVP_PKEY, EVP_PKEY_free> kept;
  if (kept.ctx != nullptr && EVP_PKEY_set1_encoded_public_key(kept.ctx, peer_public, kX25519Size) == 1) return kept.ctx;
  EVP_PKEY_free(std::exchange(kept.ctx, nullptr));
  EVP_PKEY_CTX *from = x25519_ctx(false);
  EVP_PKEY *peer = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(peer_public), kX25519Size),
      OSSL_PARAM_construct_end()};
  if (from == nullptr || EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  kept.ctx = peer;
  return peer;
}

EVP_CIPHER_CTX *ctx_of(void *p) { return static_cast<EVP_CIPHER_CTX *>(p); }

// The key of the message form, derived from the caller's bytes so that keys of any length
// (passwords, certificates) give a full AES-256 key.
constexpr char kMessageKeyInfo[] = "qs message key v1";

}  // namespace

void wipe(void *p, size_t n) { OPENSSL_cleanse(p, n); }

bool random_bytes(void *out, size_t n) {
  return n == 0 || RAND_bytes(static_cast<unsigned char *>(out), static_cast<int>(n)) == 1;
}

bool hkdf_sha256(Bytes ikm, Bytes salt, Bytes info, std::span<uint8_t> out) {
  // RFC 5869 over HMAC-SHA256: PRK = HMAC(salt, IKM) (no salt: 32 zero bytes), then
  // T(i) = HMAC(PRK, T(i-1) || info || i) until out is full.
  constexpr size_t kHash = 32;
  if (out.size() > 255 * kHash) return false;
  EVP_MAC_CTX *tmpl = hmac_sha256_template();
  EVP_MAC_CTX *ctx = tmpl != nullptr ? EVP_MAC_CTX_dup(tmpl) : nullptr;
  if (ctx == nullptr) return false;
  static const uint8_t zeros[kHash] = {};
  uint8_t prk[kHash];
  uint8_t t[kHash];
  size_t n = 0;
  bool ok = EVP_MAC_init(ctx, salt.empty() ? zeros : salt.data(), salt.empty() ? kHash : salt.size(), nullptr) == 1 &&
            (ikm.empty() || EVP_MAC_update(ctx, ikm.data(), ikm.size()) == 1) && EVP_MAC_final(ctx, prk, &n, kHash) == 1 && n == kHash;
  for (size_t done = 0, i = 1; ok && done < out.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    ok = EVP_MAC_init(ctx, prk, kHash, nullptr) == 1 && (i == 1 || EVP_MAC_update(ctx, t, kHash) == 1) &&
         (info.empty() || EVP_MAC_update(ctx, info.data(), info.size()) == 1) && EVP_MAC_update(ctx, &counter, 1) == 1 &&
         EVP_MAC_final(ctx, t, &n, kHash) == 1 && n == kHash;
    const size_t take = std::min(kHash, out.size() - done);
    if (ok) std::memcpy(out.data() + done, t, take);
    done += take;
  }
  // Freeing the copy cleanses its keyed state.
  EVP_MAC_CTX_free(ctx);
  wipe(prk, sizeof prk);
  wipe(t, sizeof t);
  if (!ok) wipe(out.data(), out.size());
  return ok;
}

// ---- X25519 ----------------------------------------------------------------------------------

X25519Key::~X25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_)); }

bool X25519Key::adopt(void *pkey) {
  EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_));
  pkey_ = pkey;
  if (pkey_ == nullptr) return false;
  size_t n = public_.size();
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY *>(pkey_), public_.data(), &n) != 1 || n != public_.size()) {
    EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_));
    pkey_ = nullptr;
    return false;
  }
  return true;
}

bool X25519Key::generate() {
  EVP_PKEY_CTX *ctx = x25519_ctx(true);
  EVP_PKEY *pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_generate(ctx, &pkey) != 1) return adopt(nullptr);
  return adopt(pkey);
}

bool X25519Key::set_private(const uint8_t *raw) {
  return adopt(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, kX25519Size));
}

bool X25519Key::derive(const uint8_t *peer_public, std::array<uint8_t, kX25519Size> *secret) const {
  if (pkey_ == nullptr) return false;
  EVP_PKEY *peer = peer_key(peer_public);
  if (peer == nullptr) return false;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(pkey_), nullptr);
  size_t n = secret->size();
  // OpenSSL's check of an X25519 peer key asks only that it has one; what matters, a key of
  // small order, shows as the all-zero secret refused below.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
            EVP_PKEY_derive(ctx, secret->data(), &n) == 1 && n == secret->size();
  // Freeing the context lets go of the peer key, which the next derivation sets anew.
  EVP_PKEY_CTX_free(ctx);
  if (ok) {
    uint8_t any = 0;
    for (uint8_t b : *secret) any |= b;
    ok = any != 0;
  }
  if (!ok) wipe(secret->data(), secret->size());
  return ok;
}

// ---- AES-256-GCM -----------------------------------------------------------------------------
//
// A connection seals and opens one small frame after another, so what each frame costs beyond
// the cipher itself matters.  Through the EVP layer of OpenSSL 3.0 every nonce set asks the
// provider for the nonce length and every tag is a parameter call (each a walk of named
// parameters).  The context therefore calls the functions of the provider that implements the
// fetched cipher directly (public provider interface, same implementation, same results): one
// call sets the nonce, one reads or sets the tag.  Where the provider's functions cannot be had,
// the EVP layer does the same work.

namespace {

struct GcmFunctions {
  void *provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn *newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn *freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn *einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn *dinit = nullptr;
  OSSL_FUNC_cipher_update_fn *update = nullptr;
  OSSL_FUNC_cipher_final_fn *final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn *get_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn *set_params = nullptr;
  bool complete() const {
    return newctx != nullptr && freectx != nullptr && einit != nullptr && dinit != nullptr && update != nullptr &&
           final != nullptr && get_params != nullptr && set_params != nullptr;
  }
};

// Whether a provider's list of names ("A:B:C") holds the name.
bool names_hold(const char *names, std::string_view name) {
  std::string_view rest(names != nullptr ? names : "");
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view one = rest.substr(0, colon);
    if (one.size() == name.size() && OPENSSL_strncasecmp(one.data(), name.data(), name.size()) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The functions of the provider behind the fetched cipher (which the process keeps, and with it
// the provider); none when they cannot all be found.
GcmFunctions load_gcm_functions() {
  GcmFunctions f;
  EVP_CIPHER *cipher = gcm_cipher();
  const OSSL_PROVIDER *prov = cipher != nullptr ? EVP_CIPHER_get0_provider(cipher) : nullptr;
  if (prov == nullptr) return {};
  int no_store = 0;
  auto *p = const_cast<OSSL_PROVIDER *>(prov);
  const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(p, OSSL_OP_CIPHER, &no_store);
  const OSSL_ALGORITHM *found = nullptr;
  for (const OSSL_ALGORITHM *a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (names_hold(a->algorithm_names, EVP_CIPHER_get0_name(cipher))) {
      found = a;
      break;
    }
  }
  for (const OSSL_DISPATCH *d = found != nullptr ? found->implementation : nullptr; d != nullptr && d->function_id != 0;
       ++d) {
    switch (d->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX: f.newctx = OSSL_FUNC_cipher_newctx(d); break;
      case OSSL_FUNC_CIPHER_FREECTX: f.freectx = OSSL_FUNC_cipher_freectx(d); break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT: f.einit = OSSL_FUNC_cipher_encrypt_init(d); break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT: f.dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
      case OSSL_FUNC_CIPHER_UPDATE: f.update = OSSL_FUNC_cipher_update(d); break;
      case OSSL_FUNC_CIPHER_FINAL: f.final = OSSL_FUNC_cipher_final(d); break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: f.get_params = OSSL_FUNC_cipher_get_ctx_params(d); break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: f.set_params = OSSL_FUNC_cipher_set_ctx_params(d); break;
      default: break;
    }
  }
  if (algs != nullptr) OSSL_PROVIDER_unquery_operation(p, OSSL_OP_CIPHER, algs);
  f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  if (!f.complete()) return {};
  return f;
}

const GcmFunctions &gcm_functions() {
  static const GcmFunctions f = load_gcm_functions();
  return f;
}

std::atomic<bool> g_evp_only{false};

}  // namespace

void aead_use_evp_only(bool on) { g_evp_only.store(on, std::memory_order_relaxed); }

Aead::~Aead() { clear(); }

void Aead::clear() {
  // Freeing either context cleanses its key schedule.
  if (direct_) {
    if (ctx_ != nullptr) gcm_functions().freectx(ctx_);
  } else {
    EVP_CIPHER_CTX_free(ctx_of(ctx_));
  }
  ctx_ = nullptr;
  direct_ = false;
}

bool Aead::set_key(const uint8_t *key, bool encrypt) {
  clear();
  EVP_CIPHER *cipher = gcm_cipher();
  if (cipher == nullptr) return false;
  const GcmFunctions &f = gcm_functions();
  if (f.complete() && !g_evp_only.load(std::memory_order_relaxed)) {
    void *ctx = f.newctx(f.provctx);
    if (ctx == nullptr) return false;
    const int ok = encrypt ? f.einit(ctx, key, kKeySize, nullptr, 0, nullptr) : f.dinit(ctx, key, kKeySize, nullptr, 0, nullptr);
    if (ok != 1) {
      f.freectx(ctx);
      return false;
    }
    ctx_ = ctx;
    direct_ = true;
    encrypt_ = encrypt;
    return true;
  }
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
  if (ctx_ == nullptr || !encrypt_ || n > INT32_MAX) return false;
  if (direct_) {
    const GcmFunctions &f = gcm_functions();
    size_t len = 0;
    if (f.einit(ctx_, nullptr, 0, nonce, kNonceSize, nullptr) != 1) return false;
    if (!aad.empty() && f.update(ctx_, nullptr, &len, aad.size(), aad.data(), aad.size()) != 1) return false;
    if (n > 0 && f.update(ctx_, out, &len, n, in, n) != 1) return false;
    if (f.final(ctx_, out + n, &len, 0) != 1) return false;
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, kTagSize),
                        OSSL_PARAM_construct_end()};
    return f.get_params(ctx_, tag) == 1;
  }
  EVP_CIPHER_CTX *ctx = ctx_of(ctx_);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + n) == 1;
}

bool Aead::open(const uint8_t *nonce, Bytes aad, const uint8_t *in, size_t n, uint8_t *out) {
  if (ctx_ == nullptr || encrypt_ || n < kTagSize || n > INT32_MAX) return false;
  const size_t body = n - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + body, kTagSize);
  if (direct_) {
    const GcmFunctions &f = gcm_functions();
    size_t len = 0;
    if (f.dinit(ctx_, nullptr, 0, nonce, kNonceSize, nullptr) != 1) return false;
    if (!aad.empty() && f.update(ctx_, nullptr, &len, aad.size(), aad.data(), aad.size()) != 1) return false;
    if (body > 0 && f.update(ctx_, out, &len, body, in, body) != 1) return false;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
    if (f.set_params(ctx_, params) != 1) return false;
    return f.final(ctx_, out + body, &len, 0) == 1;
  }
  EVP_CIPHER_CTX *ctx = ctx_of(ctx_);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (body > 0 && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(body)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + body, &len) == 1;
}

// ---- nonces --------------------------------------------------------------------------------

namespace {

// Forks of this process so far, counted in each child: a thread's batch drawn before the last
// fork is not used, so that parent and child never send the same nonce.
std::atomic<uint64_t> g_forks{0};
void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct NonceBatch {
  static constexpr size_t kNonces = 64;
  uint8_t bytes[kNonces * kNonceSize];
  size_t next = kNonces;  // kNonces: none left
  uint64_t forks = 0;
  ~NonceBatch() { wipe(bytes, sizeof bytes); }
};

}  // namespace

bool random_nonce(uint8_t (&out)[kNonceSize]) {
  static const bool fork_counted = pthread_atfork(nullptr, nullptr, count_fork) == 0;
  if (!fork_counted) return random_bytes(out, kNonceSize);
  thread_local NonceBatch batch;
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (batch.next == NonceBatch::kNonces || batch.forks != forks) {
    batch.next = NonceBatch::kNonces;
    if (!random_bytes(batch.bytes, sizeof batch.bytes)) return false;
    batch.next = 0;
    batch.forks = forks;
  }
  std::memcpy(out, batch.bytes + batch.next * kNonceSize, kNonceSize);
  ++batch.next;
  return true;
}

// ---- the message form --------------------------------------------------------------------------

namespace {

// Calls fn with the message form's associated data: the format byte, then the caller's bytes
// (on the stack when they are few, as sealing's are).
template <typename Fn>
bool with_message_aad(Bytes aad, Fn fn) {
  constexpr size_t kSmall = 64;
  if (aad.size() <= kSmall) {
    uint8_t ad[1 + kSmall];
    ad[0] = kMessageFormat;
    if (!aad.empty()) std::memcpy(ad + 1, aad.data(), aad.size());
    return fn(Bytes(ad, 1 + aad.size()));
  }
  std::vector<uint8_t> ad(1 + aad.size());
  ad[0] = kMessageFormat;
  std::memcpy(ad.data() + 1, aad.data(), aad.size());
  return fn(Bytes(ad));
}

}  // namespace

bool MessageKey::set(Bytes key) {
  clear();
  if (key.empty()) return false;
  std::array<uint8_t, kKeySize> k{};
  bool ok = hkdf_sha256(key, {}, Bytes(reinterpret_cast<const uint8_t *>(kMessageKeyInfo), sizeof kMessageKeyInfo - 1),
                        k) &&
            enc_.set_key(k.data(), true) && dec_.set_key(k.data(), false);
  wipe(k.data(), k.size());
  if (!ok) clear();
  return ok;
}

void MessageKey::clear() {
  enc_.clear();
  dec_.clear();
}

bool MessageKey::encode(Bytes in, Bytes aad, uint8_t *out) {
  if (!ready() || in.size() > static_cast<size_t>(INT32_MAX) - kMessageOverhead) return false;
  uint8_t nonce[kNonceSize];
  // A random nonce per message: 96 bits make a repeat under one key negligible.
  if (!random_nonce(nonce)) return false;
  out[0] = kMessageFormat;
  std::memcpy(out + 1, nonce, kNonceSize);
  return with_message_aad(aad, [&](Bytes ad) { return enc_.seal(nonce, ad, in.data(), in.size(), out + 1 + kNonceSize); });
}

bool MessageKey::decode(Bytes in, Bytes aad, uint8_t *out) {
  if (!ready() || in.size() < kMessageOverhead || in[0] != kMessageFormat) return false;
  const size_t n = in.size() - 1 - kNonceSize;
  return with_message_aad(aad, [&](Bytes ad) { return dec_.open(in.data() + 1, ad, in.data() + 1 + kNonceSize, n, out); });
}

namespace {

// The derivation is what a message of the message form costs most (an HKDF and two key
// schedules against one short AES-GCM pass), so each thread keeps the keys it used.
struct KeptKey {
  std::string tag;
  std::vector<uint8_t> bytes;  // the caller's key bytes the key was derived from
  uint64_t generation = 0;
  uint64_t used = 0;  // 0: a free entry
  MessageKey key;
  void drop() {
    wipe(bytes);
    bytes.clear();
    tag.clear();
    key.clear();
    generation = 0;
    used = 0;
  }
};

struct KeptKeys {
  std::array<KeptKey, kMessageKeysKept> entries;
  uint64_t clock = 0;
  ~KeptKeys() {
    for (KeptKey &e : entries) e.drop();
  }
};

KeptKeys &kept_keys() {
  thread_local KeptKeys keys;
  return keys;
}

bool same_bytes(const std::vector<uint8_t> &kept, Bytes key) {
  return kept.size() == key.size() && CRYPTO_memcmp(kept.data(), key.data(), key.size()) == 0;
}

}  // namespace

MessageKey *message_key_kept(std::string_view tag, uint64_t generation) {
  if (tag.empty()) return nullptr;
  KeptKeys &keys = kept_keys();
  for (KeptKey &e : keys.entries) {
    if (e.used != 0 && e.generation == generation && e.tag == tag) {
      e.used = ++keys.clock;
      return &e.key;
    }
  }
  return nullptr;
}

MessageKey *message_key(Bytes key, std::string_view tag, uint64_t generation) {
  KeptKeys &keys = kept_keys();
  if (key.empty()) {
    // A tag left without a key: its entry goes.
    for (KeptKey &e : keys.entries) {
      if (!tag.empty() && e.used != 0 && e.tag == tag) e.drop();
    }
    return nullptr;
  }
  KeptKey *slot = nullptr;
  for (KeptKey &e : keys.entries) {
    // One entry per tag; untagged entries are told apart by their bytes.
    if (e.used != 0 && e.tag == tag && (!tag.empty() || same_bytes(e.bytes, key))) {
      slot = &e;
      break;
    }
  }
  if (slot != nullptr && same_bytes(slot->bytes, key)) {
    slot->generation = generation;
    slot->used = ++keys.clock;
    return &slot->key;
  }
  if (slot == nullptr) {
    // A free entry, else the least recently used.
    slot = &keys.entries[0];
    for (KeptKey &e : keys.entries) {
      if (e.used < slot->used) slot = &e;
    }
  }
  // A tag whose bytes changed, or a new key: whatever the entry held goes first.
  slot->drop();
  if (!slot->key.set(key)) return nullptr;
  slot->tag.assign(tag);
  slot->bytes.assign(key.begin(), key.end());
  slot->generation = generation;
  slot->used = ++keys.clock;
  return &slot->key;
}

size_t message_keys_cached() {
  size_t n = 0;
  for (const KeptKey &e : kept_keys().entries) n += e.used != 0 ? 1 : 0;
  return n;
}

bool message_encode(Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out) {
  if (key.empty() || in.size() > static_cast<size_t>(INT32_MAX) - kMessageOverhead) return false;
  MessageKey *k = message_key(key);
  if (k == nullptr) return false;
  out->resize(kMessageOverhead + in.size());
  return k->encode(in, aad, out->data());
}

bool message_decode(Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out) {
  if (key.empty() || in.size() < kMessageOverhead || in[0] != kMessageFormat) return false;
  MessageKey *k = message_key(key);
  if (k == nullptr) return false;
  out->resize(in.size() - kMessageOverhead);
  if (!k->decode(in, aad, out->data())) {
    wipe(*out);
    out->clear();
    return false;
  }
  return true;
}

}  // namespace qs::ipc::crypt
