// Certificates: the record, the cache of named ones, sealing with a certificate, the key of the
// login exchange, certificate ids and the certificate log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "../wire_internal.h"
#include "login_internal.h"

namespace {

namespace crypt = qs::ipc::crypt;
namespace login = qs::ipc::login;

// Both ends mix this label into the derived key, so changing it on one end alone makes their keys
// differ.
constexpr char kLoginKeyInfo[] = "login key";
// The longest path of a certificate log.
constexpr size_t kMaxLogPath = 199;

// Named certificates by id, the case of the id ignored (the key is the id in lower case).
std::map<std::string, T_OVM_CERTIFICATE> &cache() {
  // The map is never deleted, so code that runs during exit still finds a live table.
  static auto *table = new std::map<std::string, T_OVM_CERTIFICATE>;  // for the process's life
  return *table;
}

std::string folded(const char *key) {
  std::string s = key;
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // may have.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Wipes the bytes before the heap gets them back. The cache is not touched here, so a caller must
// have taken a named certificate out of it first.
void free_cert(T_OVM_CERTIFICATE cert) {
  if (cert->certificate != nullptr) {
    crypt::wipe(cert->certificate, static_cast<size_t>(cert->length));
    T_FREE(cert->certificate, "certificate bytes");
  }
  if (cert->key != nullptr) T_FREE(cert->key, "certificate id");
  T_FREE(cert, "certificate");
}

// The open certificate log.
login::PrivateMsgFile *g_log = nullptr;

// An empty result means the name is refused: it holds a "/", has no private path, or gives a path
// over 199 characters.
std::string log_path(const char *name) {
  std::string path;
  if (std::strchr(name, '/') != nullptr || !login::private_path(std::string(name) + ".log", &path) ||
      path.size() > kMaxLogPath) {
    return {};
  }
  return path;
}

T_IPC_MSG new_msg(T_INT4 type) {
  T_IPC_MT mt = TipcMtLookupByNum(type);
  return mt != nullptr ? TipcMsgCreate(mt) : nullptr;
}

// Reads exactly int4 2 and a binary of kLoginKeySize bytes from a message of the type.
bool key_form(T_IPC_MSG msg, T_INT4 type, const uint8_t **key) {
  if (msg == nullptr || msg->type != type) return false;
  T_INT4 n = 0;
  // The count is exact: a message with the right two fields and a third one behind them is
  // refused.
  if (!TipcMsgGetNumFields(msg, &n) || n != 2) return false;
  qs::ErrStateGuard keep;
  TipcMsgSetCurrent(msg, 0);
  T_INT4 form = 0;
  T_PTR data = nullptr;
  T_INT4 size = 0;
  const bool ok = TipcMsgNextInt4(msg, &form) && form == qs::ipc::kLoginKeyForm && TipcMsgNextBinary(msg, &data, &size) &&
                  size == static_cast<T_INT4>(qs::ipc::kLoginKeySize);
  // The position goes back to the start, so the message can be read again from its first field, as
  // login_key_answer does after login_key_offer.
  TipcMsgSetCurrent(msg, 0);
  // Set only on success and not copied: callers must finish with the key before they destroy the
  // message.
  if (ok) *key = static_cast<const uint8_t *>(data);
  return ok;
}

// Writes the two fields that key_form reads back, so the two functions must change together.
T_IPC_MSG key_message(T_INT4 type, const uint8_t *key) {
  T_IPC_MSG msg = new_msg(type);
  if (msg == nullptr) return nullptr;
  if (!TipcMsgAppendInt4(msg, qs::ipc::kLoginKeyForm) ||
      !TipcMsgAppendBinary(msg, const_cast<uint8_t *>(key), static_cast<T_INT4>(qs::ipc::kLoginKeySize))) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
    return nullptr;
  }
  return msg;
}

// Takes over the message: it is destroyed whether or not the send worked, and the guard keeps the
// error of a failed send from being overwritten. Connections buffer what they send, so without the
// flush the peer could wait for a key that never left.
bool send_flush(T_IPC_CONN conn, T_IPC_MSG msg) {
  const bool ok = TipcConnMsgSend(conn, msg) && TipcConnFlush(conn);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return ok;
}

// The key pair of the answering end's next answer, made ahead when that end has time
// (login_key_prepare_answer), so that an answer waits on no key generation; each pair answers
// one offer.
std::mutex g_answer_key_mutex;
crypt::X25519Key *g_answer_key = nullptr;

// At exit a pair still unused is freed, which cleanses its private key.  Registered once the
// first pair is made, that is after OpenSSL registered its own clean-up at exit: handlers run
// in the reverse order, so this one runs while OpenSSL is still there.
void free_answer_key_at_exit() {
  std::lock_guard<std::mutex> lock(g_answer_key_mutex);
  delete std::exchange(g_answer_key, nullptr);
}

// The pair made ahead, or a new one; NULL when none can be made.
std::unique_ptr<crypt::X25519Key> take_answer_key() {
  {
    std::lock_guard<std::mutex> lock(g_answer_key_mutex);
    // The slot is emptied under the same lock that reads it, so two answers at once cannot get the
    // same pair.
    if (g_answer_key != nullptr) return std::unique_ptr<crypt::X25519Key>(std::exchange(g_answer_key, nullptr));
  }
  // Generated outside the lock, so a slow generation does not hold up other threads.
  auto own = std::make_unique<crypt::X25519Key>();
  if (!own->generate()) return nullptr;
  return own;
}

// Without an id the certificate stays out of the cache, and the caller must destroy it.
T_OVM_CERTIFICATE key_certificate(const std::array<uint8_t, qs::ipc::kLoginKeySize> &key) {
  return TovCertificateCreate(const_cast<uint8_t *>(key.data()), static_cast<T_INT4>(key.size()), nullptr, 0.0);
}

}  // namespace

namespace qs::ipc {

// Both ends reach the same X25519 secret, each from its own private key and the other's public
// one. The offer's and the answer's public keys are passed in that order on both ends, whichever
// of them is the caller's own; swapping them on one end would give different keys.
bool login_key_derive(const crypt::X25519Key &own, const uint8_t *peer_public, const uint8_t *offer_public,
                      const uint8_t *answer_public, std::array<uint8_t, kLoginKeySize> *key) {
  std::array<uint8_t, crypt::kX25519Size> secret{};
  if (!own.derive(peer_public, &secret)) return false;
  // info = "login key" || A || B, of a fixed length.
  constexpr size_t kLabel = sizeof kLoginKeyInfo - 1;
  // The label has 9 bytes without its terminator. With 32-byte keys the offer starts at offset 9,
  // the answer at 41, and the whole is 73 bytes.
  std::array<uint8_t, kLabel + 2 * kLoginKeySize> info{};
  std::memcpy(info.data(), kLoginKeyInfo, kLabel);
  std::memcpy(info.data() + kLabel, offer_public, kLoginKeySize);
  std::memcpy(info.data() + kLabel + kLoginKeySize, answer_public, kLoginKeySize);
  const bool ok = crypt::hkdf_sha256(secret, {}, info, *key);
  crypt::wipe(secret.data(), secret.size());
  // A failed derivation leaves no partial key behind; after a success the caller has to wipe it.
  if (!ok) crypt::wipe(key->data(), key->size());
  return ok;
}

bool login_key_offer(T_IPC_MSG msg) {
  const uint8_t *key = nullptr;
  return key_form(msg, T_MT_LOGIN_REQUEST, &key);
}

// The answering half of the exchange: sends this end's public key and leaves the agreed key on the
// connection, where TovInternalKeyCreate picks it up. The offer is not destroyed here and must
// outlive the call, since `a` refers to its field.
bool login_key_answer(T_IPC_CONN conn, T_IPC_MSG offer) {
  const uint8_t *a = nullptr;
  if (conn == nullptr || !key_form(offer, T_MT_LOGIN_REQUEST, &a)) return false;
  // An earlier key goes first, so a failure below leaves the connection with none instead of a
  // stale one.
  login_key_forget(conn);
  std::unique_ptr<crypt::X25519Key> own = take_answer_key();
  if (own == nullptr) return false;
  T_IPC_MSG answer = key_message(T_MT_LOGIN_RESPONSE, own->public_key().data());
  if (answer == nullptr || !send_flush(conn, answer)) return false;
  // The peer derives its key now; this end derives its own meanwhile.
  std::array<uint8_t, kLoginKeySize> key{};
  // The peer's public key is also the offer's, hence `a` twice; the offering end passes its own
  // key as the offer and the received one as the answer.
  const bool agreed = login_key_derive(*own, a, a, own->public_key().data(), &key);
  own.reset();
  if (!agreed) return false;
  conn->login_key = static_cast<uint8_t *>(T_MALLOC(kLoginKeySize, "login key"));
  std::memcpy(conn->login_key, key.data(), kLoginKeySize);
  crypt::wipe(key.data(), key.size());
  return true;
}

void login_key_prepare_answer() {
  {
    std::lock_guard<std::mutex> lock(g_answer_key_mutex);
    // A pair still waiting is kept, which saves a needless generation.
    if (g_answer_key != nullptr) return;
  }
  auto next = std::make_unique<crypt::X25519Key>();
  if (!next->generate()) return;
  // A static local is initialised once even with several threads, so the exit handler is
  // registered a single time.
  static const bool freed_at_exit = std::atexit(free_answer_key_at_exit) == 0;
  (void)freed_at_exit;
  std::lock_guard<std::mutex> lock(g_answer_key_mutex);
  // Checked again because another thread may have filled the slot while the lock was free; the
  // spare pair is then freed with `next`.
  if (g_answer_key == nullptr) g_answer_key = next.release();
}

// Sends only the public half. The caller must keep `own` and pass the same pair to
// login_key_take_answer, or the derived keys will not match.
bool login_key_offer_send(T_IPC_CONN conn, const crypt::X25519Key &own) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (!own.valid()) return qs::fail(T_ERR_C, false);
  T_IPC_MSG offer = key_message(T_MT_LOGIN_REQUEST, own.public_key().data());
  return offer != nullptr && send_flush(conn, offer);
}

T_OVM_CERTIFICATE login_key_take_answer(T_IPC_CONN conn, const crypt::X25519Key &own, T_REAL8 timeout) {
  if (conn == nullptr) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_NULL_PTR, nullptr);
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_LOGIN_RESPONSE);
  T_IPC_MSG answer = TipcConnMsgSearchType(conn, timeout, mt);
  if (answer == nullptr) return nullptr;
  const uint8_t *b = nullptr;
  std::array<uint8_t, kLoginKeySize> key{};
  // `b` refers to the answer's field, so the derivation has to come before the answer is
  // destroyed.
  bool ok = key_form(answer, T_MT_LOGIN_RESPONSE, &b) && login_key_derive(own, b, own.public_key().data(), b, &key);
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(answer);
  }
  if (!ok) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_MSG_CORRUPT, nullptr);
  T_OVM_CERTIFICATE cert = key_certificate(key);
  // The certificate holds its own copy of the bytes, so this one can be wiped.
  crypt::wipe(key.data(), key.size());
  return cert;
}

// Does nothing when no key is held, but the connection itself must not be NULL.
void login_key_forget(T_IPC_CONN conn) {
  if (conn->login_key == nullptr) return;
  crypt::wipe(conn->login_key, kLoginKeySize);
  T_FREE(conn->login_key, "login key");
  conn->login_key = nullptr;
}

}  // namespace qs::ipc

extern "C" {

// NULL data asks for `length` random bytes. With a key the certificate is entered in the cache,
// which then refers to it until it is destroyed; without one only the caller knows of it.
T_OVM_CERTIFICATE TovCertificateCreate(T_PTR data, T_INT4 length, T_CONST_STR key, T_REAL8 expiry) {
  if (length <= 0) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_VAL_INVALID, nullptr);
  // Ids that differ only in case collide: after "12/Bob/x/1", "12/bob/x/1" is refused. Checked
  // before anything is allocated, so there is nothing to free.
  if (key != nullptr && cache().count(folded(key)) != 0) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_ALREADY_EXISTS, nullptr);
  auto *bytes = static_cast<uint8_t *>(T_MALLOC(static_cast<size_t>(length), "certificate bytes"));
  if (data != nullptr) {
    std::memcpy(bytes, data, static_cast<size_t>(length));
  } else if (!crypt::random_bytes(bytes, static_cast<size_t>(length))) {
    // Never a certificate of predictable bytes.
    T_FREE(bytes, "certificate bytes");
    return qs::fail<T_OVM_CERTIFICATE>(T_ERR_C, nullptr);
  }
  auto cert = static_cast<T_OVM_CERTIFICATE>(T_CALLOC(sizeof(T_OVM_CERTIFICATE_STRUCT), "certificate"));
  cert->certificate = bytes;
  cert->length = length;
  // The id keeps its original case here; only the map's key is folded.
  cert->key = key != nullptr ? TutStrDup(key) : nullptr;
  cert->expiry = expiry;
  if (key != nullptr) cache()[folded(key)] = cert;
  return cert;
}

T_BOOL TovCertificateDestroy(T_OVM_CERTIFICATE cert) {
  if (cert == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (cert->key != nullptr) {
    auto it = cache().find(folded(cert->key));
    // The pointer is compared too, so that destroying a certificate never drops another one cached
    // under the same id.
    if (it != cache().end() && it->second == cert) cache().erase(it);
  }
  free_cert(cert);
  return T_TRUE;
}

// An id that is not found gives NULL without an error being set here. Expiry is not looked at, so
// an expired certificate is returned as well; certificate_for does that check. The result stays in
// the cache and must not be freed directly.
T_OVM_CERTIFICATE TovCertificateLookup(T_CONST_STR key) {
  if (key == nullptr) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_NULL_PTR, nullptr);
  auto it = cache().find(folded(key));
  return it != cache().end() ? it->second : nullptr;
}

T_PTR TovCertificateTraverse(T_OVM_CERTIFICATE_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  // A copy, so that the function may destroy the certificate it is given.
  std::vector<T_OVM_CERTIFICATE> all;
  for (auto &entry : cache()) all.push_back(entry.second);
  for (T_OVM_CERTIFICATE cert : all) {
    // The first non-NULL result ends the walk and is returned. The function may destroy its own
    // certificate but not one still to come, whose pointer is already in the copy.
    if (T_PTR r = func(cert->key, cert, arg)) return r;
  }
  return nullptr;
}

// Frees the named certificates, so pointers got earlier from TovCertificateLookup are dead
// afterwards.
T_BOOL TovCertificateCleanCache(void) {
  auto &table = cache();
  while (!table.empty()) {
    T_OVM_CERTIFICATE cert = table.begin()->second;
    table.erase(table.begin());
    free_cert(cert);
  }
  return T_TRUE;
}

void ovCertificatePrint(T_OVM_CERTIFICATE cert) {
  if (cert == nullptr) return;
  // The bytes are a key: only their number is shown.
  TutOut("Length: %ld\n", static_cast<long>(cert->length));
}

T_IPC_MSG TovMsgSealWithCertificate(T_IPC_MSG msg, T_OVM_CERTIFICATE cert) {
  if (msg == nullptr || cert == nullptr) return qs::fail<T_IPC_MSG>(T_ERR_NULL_PTR, nullptr);
  return TovMsgSeal(msg, cert->certificate, cert->length);
}

T_IPC_MSG TovMsgUnsealWithCertificate(T_IPC_MSG msg, T_OVM_CERTIFICATE cert) {
  if (msg == nullptr || cert == nullptr) return qs::fail<T_IPC_MSG>(T_ERR_NULL_PTR, nullptr);
  T_IPC_MSG out = TovMsgUnseal(msg, cert->certificate, cert->length);
  // Unsealing may yield a message that does not pass the validity check; it is destroyed here so
  // that callers only get a usable one or NULL.
  if (out != nullptr && !qs::ipc::msg_valid(out)) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(out);
    return nullptr;
  }
  return out;
}

// Serves both ends of the exchange, and the connection decides which: with a key left by
// login_key_answer this end has answered, otherwise it makes an offer and waits for the answer.
// The result is not cached and belongs to the caller.
T_OVM_CERTIFICATE TovInternalKeyCreate(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_NULL_PTR, nullptr);
  std::array<uint8_t, qs::ipc::kLoginKeySize> key{};
  if (conn->login_key != nullptr) {
    // This end answered the offer: the key agreed then, taken once.
    std::memcpy(key.data(), conn->login_key, key.size());
    // Forgetting the key means a second call on this connection would start a new offer.
    qs::ipc::login_key_forget(conn);
    T_OVM_CERTIFICATE cert = key_certificate(key);
    crypt::wipe(key.data(), key.size());
    return cert;
  }
  T_REAL8 timeout = 30.0;
  qs::option_num("server_read_timeout", 30.0, &timeout);
  crypt::X25519Key own;
  if (!own.generate()) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_C, nullptr);
  if (!qs::ipc::login_key_offer_send(conn, own)) return nullptr;
  return qs::ipc::login_key_take_answer(conn, own, timeout);
}


T_BOOL TovCertificateOpenLogFile(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An open log is left as it is; it has to be closed before another can be opened.
  if (g_log != nullptr) return T_FALSE;
  const std::string path = log_path(name);
  auto *log = new login::PrivateMsgFile;
  bool ok = false;
  if (!path.empty()) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks then run on the
    // open descriptor, so the file checked is the file used.
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      FILE *f = qs::private_file_ok(fd) ? fdopen(fd, "r+") : nullptr;
      // fdopen takes over the descriptor only when it succeeds, so it is closed by hand otherwise.
      if (f == nullptr) ::close(fd);
      ok = f != nullptr && log->attach(f, T_IPC_MSG_FILE_CREATE_APPEND);
    } else if (errno == ENOENT) {
      const int nfd = qs::create_private_file(path.c_str());
      FILE *f = nfd >= 0 ? fdopen(nfd, "w") : nullptr;
      if (f == nullptr && nfd >= 0) ::close(nfd);
      ok = f != nullptr && log->attach(f, T_IPC_MSG_FILE_CREATE_WRITE_BINARY);
    }
  }
  if (!ok) {
    delete log;
    TutWarning("Unable to open broker log file. Certificates will not be logged.\n");
    return T_FALSE;
  }
  g_log = log;
  return T_TRUE;
}

T_BOOL TovCertificateCloseLogFile(void) {
  // Deleting NULL does nothing, so closing without an open log also succeeds.
  delete g_log;
  g_log = nullptr;
  return T_TRUE;
}

T_BOOL TovCertificateIsLogFileOpen(void) { return g_log != nullptr ? T_TRUE : T_FALSE; }

T_BOOL TovCertificateWriteToLogFile(T_CONST_STR key, T_OVM_CERTIFICATE cert) {
  if (key == nullptr || cert == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (g_log == nullptr) return T_FALSE;
  T_IPC_MSG record = new_msg(T_MT_CERTIFICATE_RESPONSE);
  if (record == nullptr) return T_FALSE;
  // TovCertificateInitFromLogFile reads these four fields in this order: version, id, bytes,
  // expiry. Change both together.
  bool ok = TipcMsgAppendInt4(record, 1) && TipcMsgAppendStr(record, key) &&
            TipcMsgAppendBinary(record, cert->certificate, cert->length) && TipcMsgAppendReal8(record, cert->expiry) &&
            ovMsgFileWriteEncrypted(g_log->get(), record);
  // The plain record held the certificate's bytes.
  qs::ErrStateGuard keep;
  TipcMsgDestroy(record);
  return ok ? T_TRUE : T_FALSE;
}

// Replaces the cache with the certificates of a log. It returns T_TRUE even when no record could
// be used, so success does not mean that certificates were loaded.
T_BOOL TovCertificateInitFromLogFile(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (g_log != nullptr) return T_FALSE;
  const std::string path = log_path(name);
  if (path.empty()) return T_FALSE;
  bool missing = false;
  std::string why;
  FILE *f = login::open_private_read(path, &missing, &why);
  if (f == nullptr) {
    // A log that does not exist yet is normal and gives no warning.
    if (!missing) TutWarning("The certificate log <%s> is not used: %s.\n", path.c_str(), why.c_str());
    return T_FALSE;
  }
  login::PrivateMsgFile file;
  if (!file.attach(f, T_IPC_MSG_FILE_CREATE_READ)) return T_FALSE;
  std::vector<uint8_t> key;
  // Fetched before the cache is emptied, so without a storage key the cached certificates survive.
  if (!login::storage_key(&key)) return T_FALSE;
  TovCertificateCleanCache();
  for (;;) {
    T_IPC_MSG stored = nullptr;
    // The first failed read ends the loop, be it the end of the file or a damaged record; what was
    // loaded before it stays.
    if (!TipcMsgFileRead(file.get(), &stored)) break;
    // Only records sealed with the storage key count; others are skipped.
    T_IPC_MSG record = TovMsgIsEncrypted(stored) ? TovMsgUnseal(stored, key.data(), static_cast<T_INT4>(key.size()))
                                                 : nullptr;
    TipcMsgDestroy(stored);
    if (record == nullptr) continue;
    T_INT4 version = 0;
    T_STR id = nullptr;
    T_PTR bytes = nullptr;
    T_INT4 n = 0;
    T_REAL8 expiry = 0.0;
    TipcMsgSetCurrent(record, 0);
    // When an id occurs twice, case ignored, the first record wins.
    if (record->type == T_MT_CERTIFICATE_RESPONSE && TipcMsgNextInt4(record, &version) && TipcMsgNextStr(record, &id) &&
        TipcMsgNextBinary(record, &bytes, &n) && TipcMsgNextReal8(record, &expiry) && n > 0 &&
        TovCertificateLookup(id) == nullptr) {
      TovCertificateCreate(bytes, n, id, expiry);
    }
    // The cache has its own copy by now, so the bytes inside the record are wiped before its
    // memory is released.
    if (bytes != nullptr && n > 0) crypt::wipe(bytes, static_cast<size_t>(n));
    TipcMsgDestroy(record);
  }
  crypt::wipe(key);
  return T_TRUE;
}

}  // extern "C"
