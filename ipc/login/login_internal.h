// What the login layer shares between its modules, and what the broker end of a login exchange
// needs.  Private header.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../conn_record.h"
#include "../crypt/cipher.h"
#include "../internal.h"
#include "qsipc/login.h"

namespace qs::ipc {

// ---- the key of the login exchange ----

// The forms of the exchange: a login_request (30) of exactly int4 2 and the offering end's
// 32-byte public key, answered by a login_response (31) of exactly int4 2 and the answering
// end's public key.  Both travel unsealed.
constexpr T_INT4 kLoginKeyForm = 2;
constexpr size_t kLoginKeySize = 32;
// Whether a message is a key offer (the exact form above, in a login_request).
bool login_key_offer(T_IPC_MSG msg);
// The answering end: checks the offer, answers it with a public key of its own (sent and
// flushed; the pair made ahead by login_key_prepare_answer, else now) and keeps the agreed key
// in the connection, where TovInternalKeyCreate takes it out once.  False, with no key kept, for
// an offer of another form, when the answer cannot be sent, or when the offered key agrees on no
// key (one of small order: its answer went out, but nothing sealed for it opens).
bool login_key_answer(T_IPC_CONN conn, T_IPC_MSG offer);
// Makes the key pair of the answering end's next answer unless one is ready: for that end to
// call where it has time (at start-up, once a client has left), not while a peer waits.  The
// pair answers one offer; one still unused at exit is freed (and so cleansed) then.
void login_key_prepare_answer();
// The offering end in two steps, so that the offer may go out before the connect exchange's
// reply is read: the offer of `own`, a fresh key pair made for this one offer, sent and
// flushed; later the answer taken within the timeout (other messages stay queued) and the
// agreed key made the certificate of the exchange (NULL, error -2, for an answer of another
// form).  TovInternalKeyCreate runs both at once with a pair it makes.
bool login_key_offer_send(T_IPC_CONN conn, const crypt::X25519Key &own);
T_OVM_CERTIFICATE login_key_take_answer(T_IPC_CONN conn, const crypt::X25519Key &own, T_REAL8 timeout);
// The derivation both ends run: HKDF-SHA256 over the X25519 secret of `own` and `peer_public`,
// no salt, info "login key" || offer key || answer key.  False for an all-zero secret.
bool login_key_derive(const crypt::X25519Key &own, const uint8_t *peer_public, const uint8_t *offer_public,
                      const uint8_t *answer_public, std::array<uint8_t, kLoginKeySize> *key);

}  // namespace qs::ipc

namespace qs::ipc::login {

// ---- private files ----

// "<private directory>/<name>", or false (with a warning) when the private directory is not
// usable.
bool private_path(const std::string &name, std::string *path);
// The private directory (qs::private_socket_dir), or false with the same warning.
bool private_dir(std::string *dir);
// The storage key, read from "<private directory>/storage.key" or made there at first use:
// 32 random bytes in a private file.  False with a warning when it cannot be read or made (a
// file that is not private, not this user's or not 32 bytes long is never used).  The bytes
// are kept in memory while the file stays the same, unchanged private file (see
// later_changes_show); a file that changed is read and checked anew.  `dir`: the private
// directory as the caller has just found it (private_dir), for one check per operation.
bool storage_key(std::vector<uint8_t> *key, const std::string *dir = nullptr);
// Whether any change made to the file from now on would give it another change time than the
// one in `st` (its stamps lie before the current tick of the kernel's file clock), so that a
// copy of its contents may be kept and checked against the file's stamps alone.
bool later_changes_show(const std::string &path, const struct stat &st);

// A private file opened for reading: a regular file of this user without group or other
// permissions, never through a symbolic link.  NULL when it is missing (*missing set) or is
// not such a file (*why says what is wrong).
FILE *open_private_read(const std::string &path, bool *missing, std::string *why);

// An open binary message file on a private stream, destroyed and closed together.
class PrivateMsgFile {
 public:
  PrivateMsgFile() = default;
  ~PrivateMsgFile() { close(); }
  PrivateMsgFile(const PrivateMsgFile &) = delete;
  PrivateMsgFile &operator=(const PrivateMsgFile &) = delete;
  // Takes the stream (closed here also on failure); false when it holds no readable header.
  bool attach(FILE *file, T_IPC_MSG_FILE_CREATE_MODE mode);
  T_IPC_MSG_FILE get() const { return mf_; }
  // Closes the stream; false when its last writes failed.
  bool close();

 private:
  FILE *file_ = nullptr;
  T_IPC_MSG_FILE mf_ = nullptr;
};

// ---- the login data ----

struct LoginData {
  std::string user;
  std::string passwd;
  std::string role;
  bool has_user = false;
  bool has_passwd = false;
  bool has_role = false;
  T_IPC_MSG user_data = nullptr;
  // Wipes the password and frees everything.
  void clear();
};
LoginData &login_data();

// The login request of the login data: int4 1, then the tag pairs 2 user, 1 password, 3 role
// and 4 user data (those present); with `pid` the writer's process id follows the int4 1 (the
// form of the credentials file).  NULL when it cannot be built.
T_IPC_MSG build_login_request(const LoginData &data, bool with_pid);

// The credentials file a login writes, made ready while the login's reply is awaited: prepare()
// seals the login data and writes it to a file beside the group's unless the group's file is
// there already; save() moves that file into place without replacing one another process of
// the group made meanwhile (or writes it as ovMsgFileSaveCredentials(T_FALSE) does, which it
// calls when nothing was made).  A draft that is not saved is removed.
class CredentialsDraft {
 public:
  CredentialsDraft() = default;
  ~CredentialsDraft();
  CredentialsDraft(const CredentialsDraft &) = delete;
  CredentialsDraft &operator=(const CredentialsDraft &) = delete;
  void prepare();
  void save();

 private:
  std::string path_;
  std::string temp_;  // the file written ahead, until it is moved into place or removed
  struct stat written_ {};
  T_IPC_MSG sealed_ = nullptr;
};

// Wipes and frees a string of secret bytes.
void wipe(std::string *s);
// Overwrites the bytes of every string field of a message (a login request, or one opened from
// it, holding a password); then destroys it (NULL: nothing).
void wipe_strings(T_IPC_MSG msg);
void destroy_secret_msg(T_IPC_MSG msg);

// ---- authentication messages ----

// "<pid>/<user><destination with the default prefix>/<sequence number>".
std::string certificate_id(const char *user, T_IPC_MSG msg);
// The sequence number of certificate ids, raised whenever a certificate this process made for a
// message had expired (so that the new one gets a new id).
T_INT4 certificate_seq_num();
void raise_certificate_seq_num();
// Whether a certificate id names the user: digits, "/", the user, "/".
bool id_names_user(const char *id, const char *user);
// The authentication message of `who` for `msg` sealed with `cert` (named: its id goes into the
// message), or with a NULL `msg` the identity of `who` (an empty id, no message).  NULL when it
// cannot be built.
T_IPC_MSG build_authentication(T_IPC_MSG msg, T_OVM_CERTIFICATE cert, const LoginData &who);
// What a receiver checks before it asks for the certificate: an authenticated message (else
// error 7) of format 1 whose id names the user of its tag pair 2 and whose wrapped message is
// sealed (else error -2).  The id and the wrapped message point into the message.
bool read_authentication(T_IPC_MSG auth, T_STR *id, T_IPC_MSG *wrapped);
// The certificate for a message of this process (`create` 1: one the broker makes when it has
// none) or of an id (`create` 0: the one it has): from the cache, where an expired one is
// destroyed (and a message's id made anew with a raised sequence number), else asked of the
// broker in a request sealed with the login certificate, whose reply must open with it.  NULL
// when there is none or no reply in time (the option server_read_timeout).
T_OVM_CERTIFICATE certificate_for(T_IPC_MSG msg, const char *id, T_INT4 create);
// The request to the broker alone: {1, user, id, create}, a cached certificate made of a
// SUCCESS reply.
T_OVM_CERTIFICATE fetch_certificate(const char *id, T_INT4 create, T_REAL8 timeout);

// ---- the login ----

// The login certificate of the current login (NULL: none), as TovBrkMsgSend and
// TovBrkMsgReceive take it.
T_OVM_CERTIFICATE *login_certificate();
// Logged in: a broker connection and a login certificate (and no login running).
bool logged_in();
// Logs in with the stored login data.  on_session: the new login after a lost connection, which
// keeps the broker session's warm record (its buffered messages go out on the new link) or its
// connection; otherwise the session is destroyed first.
bool log_in(T_IPC_SRV_CONN_STATUS status, bool on_session);
// A reply of the broker: int4 (not used), str status, then a certificate and its expiry
// (SUCCESS, case ignored) or a reason.  The broker's answer to a process it knows no login of
// has no int4 before the status.
struct Reply {
  bool success = false;
  std::string reason;
  std::vector<uint8_t> cert;
  T_REAL8 expiry = 0.0;
  ~Reply() { crypt::wipe(cert); }
};
// Reads a reply of either form; false when it is neither.
bool read_reply(T_IPC_MSG msg, Reply *out);
// What receive_reply found: nothing usable in time, a reply that opened with the certificate,
// or a refusal in clear (believed only because it refuses; an unsealed SUCCESS is nothing).
enum class ReplyKind { kNone, kSealed, kRefusal };
// Waits up to `timeout` on the broker connection for a reply of the type; sealed ones that do
// not open with `cert` are dropped, unsealed ones too unless `refusal_unsealed` and they refuse
// (the status with or without the int4 before it).  *out is the caller's.
ReplyKind receive_reply(T_REAL8 timeout, T_INT4 type, T_OVM_CERTIFICATE cert, bool refusal_unsealed, T_IPC_MSG *out);

}  // namespace qs::ipc::login

extern "C" {

// The credentials file and the sealed message files (the names the rest of the layer knows).
T_BOOL ovMsgFileSaveCredentials(T_BOOL overwrite);
T_BOOL ovMsgFileLoadCredentials(T_STR *user, T_STR *password, T_STR *role, T_IPC_MSG *user_data);
T_BOOL ovMsgFileGetPid(T_INT4 *pid);
T_BOOL ovMsgFileDestroyCredentials(T_BOOL force);
T_BOOL ovMsgFileWriteEncrypted(T_IPC_MSG_FILE file, T_IPC_MSG msg);
// Reads the next message and unseals it with the storage key.  A message that is not sealed is
// refused (error 505) like one that does not unseal: stored secrets are never taken in clear.
T_BOOL ovMsgFileReadEncrypted(T_IPC_MSG_FILE file, T_IPC_MSG *msg);
// Prints a certificate's length, never its bytes.
void ovCertificatePrint(T_OVM_CERTIFICATE cert);
// The certificate of a message or an id (certificate_for); the second for a logged-in process
// only (TovIsLoggedIn), with error 3 for a NULL message.
T_OVM_CERTIFICATE ovCertificateCacheGetByMsgId(T_IPC_MSG msg, T_CONST_STR id, T_INT4 create);
T_OVM_CERTIFICATE ovCertificateCacheGet(T_IPC_MSG msg, T_INT4 create);

}  // extern "C"
