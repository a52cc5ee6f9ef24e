// The cipher primitives of the library, all on OpenSSL 3: random bytes, HKDF-SHA256, X25519 and
// AES-256-GCM contexts that keep their key and take only a nonce per use.  Private header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qs::ipc::crypt {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kX25519Size = 32;

using Bytes = std::span<const uint8_t>;

// Overwrites memory that held key material, in a way the compiler keeps.
void wipe(void *p, size_t n);
template <typename T>
void wipe(std::vector<T> &v) {
  if (!v.empty()) wipe(v.data(), v.size() * sizeof(T));
}

// Bytes from the system's random generator; false when it fails.
bool random_bytes(void *out, size_t n);

// HKDF-SHA256 (extract and expand) into out.
bool hkdf_sha256(Bytes ikm, Bytes salt, Bytes info, std::span<uint8_t> out);

// An X25519 key pair made for one exchange; the private half is freed with the object.
class X25519Key {
 public:
  X25519Key() = default;
  ~X25519Key();
  X25519Key(const X25519Key &) = delete;
  X25519Key &operator=(const X25519Key &) = delete;
  bool generate();
  // A pair from a given private key (the known-answer tests of the exchanges pin their bytes).
  bool set_private(const uint8_t *raw);
  bool valid() const { return pkey_ != nullptr; }
  const std::array<uint8_t, kX25519Size> &public_key() const { return public_; }
  // The shared secret with the peer's public key; false for a secret of all zero bytes (a peer
  // key of small order), which would make the agreed keys predictable.
  bool derive(const uint8_t *peer_public, std::array<uint8_t, kX25519Size> *secret) const;

 private:
  // Keeps a new key (an EVP_PKEY, replacing the one held) and reads its public half; false, with
  // nothing kept, when there is no key or its public half cannot be read.
  bool adopt(void *pkey);
  void *pkey_ = nullptr;  // EVP_PKEY
  std::array<uint8_t, kX25519Size> public_{};
};

// One AES-256-GCM context for one direction: the key is set once, each use sets only the nonce.
// It calls the cipher's provider directly where it can, else through the EVP layer.
class Aead {
 public:
  Aead() = default;
  ~Aead();
  Aead(const Aead &) = delete;
  Aead &operator=(const Aead &) = delete;
  // Replaces the key (the old one is wiped with the context's state); encrypt picks the direction.
  bool set_key(const uint8_t *key, bool encrypt);
  void clear();
  bool ready() const { return ctx_ != nullptr; }
  // out receives n + kTagSize bytes: the ciphertext, then the tag.
  bool seal(const uint8_t *nonce, Bytes aad, const uint8_t *in, size_t n, uint8_t *out);
  // in holds n bytes, the last kTagSize the tag; out receives n - kTagSize bytes.  False when
  // the tag does not match (nothing of out is to be used then).
  bool open(const uint8_t *nonce, Bytes aad, const uint8_t *in, size_t n, uint8_t *out);

 private:
  void *ctx_ = nullptr;  // the provider's own context when direct_, else an EVP_CIPHER_CTX
  bool direct_ = false;
  bool encrypt_ = true;
};

// Contexts made from now on go through the EVP layer only (tests compare both ways).
void aead_use_evp_only(bool on);

// A fresh random nonce.  Drawn from the system's generator in batches kept per thread (a nonce
// is public and used once); a forked child never hands out what its parent held.
bool random_nonce(uint8_t (&out)[kNonceSize]);

// The message form of the cipher: a format byte, a random nonce, the ciphertext and the tag,
// under a key derived from the caller's key bytes; the format byte and `aad` are authenticated
// with it.
constexpr uint8_t kMessageFormat = 1;
constexpr size_t kMessageOverhead = 1 + kNonceSize + kTagSize;

// The message form's key made ready: the key derived from the caller's bytes, set once into an
// encrypting and a decrypting context that every use then only gives a nonce.
class MessageKey {
 public:
  // Derives the key from the bytes (not empty) and sets both contexts; false with nothing kept.
  bool set(Bytes key);
  void clear();
  bool ready() const { return enc_.ready() && dec_.ready(); }
  // out receives kMessageOverhead + in.size() bytes (it must not overlap in).
  bool encode(Bytes in, Bytes aad, uint8_t *out);
  // in holds at least kMessageOverhead bytes; out receives in.size() - kMessageOverhead bytes,
  // none of them to be used when false is returned (wrong key, changed byte).
  bool decode(Bytes in, Bytes aad, uint8_t *out);

 private:
  Aead enc_;
  Aead dec_;
};

// The ready key of the calling thread for the key bytes, derived on first use and kept: each
// thread keeps up to kMessageKeysKept of them, the least recently used given up (wiped) first.
// `tag` and `generation` name where the bytes came from (a sealing subject and the key table's
// generation; empty and 0 for bytes a caller gave): one entry per tag, and an entry whose bytes
// changed is derived again.  nullptr when the key cannot be derived, or for no bytes (a tag's
// entry then goes).
constexpr size_t kMessageKeysKept = 16;
MessageKey *message_key(Bytes key, std::string_view tag = {}, uint64_t generation = 0);
// The thread's entry for a tag at that generation, without looking at key bytes; nullptr when
// there is none (not cached, or the key table changed since).
MessageKey *message_key_kept(std::string_view tag, uint64_t generation);
// The entries the calling thread holds (for tests).
size_t message_keys_cached();

// The message form with the caller's key bytes; out is replaced.
bool message_encode(Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out);
bool message_decode(Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out);
// The message form in process, or through the encrypt server while use_encrypt_server is on
// (false with the failure printed).
bool cipher_call(bool encode, Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out);

}  // namespace qs::ipc::crypt
