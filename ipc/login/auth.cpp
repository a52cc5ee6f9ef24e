// Authentication messages: a message sealed with a certificate that only the broker hands out,
// wrapped with its sender's user name, role and user data; certificate ids and their sequence
// number; the certificates of messages, from the cache or fetched from the broker; reading the
// tag pairs of an authentication message or identity.
//
// Any logged-in user may fetch the certificate of any id from the broker, so a receiver that
// verifies a message only knows that a logged-in user sent it under the name the id carries.
#include <unistd.h>

#include <cstring>
#include <string>

#include "login_internal.h"

namespace {

T_INT4 g_seq_num = 0;
std::string g_cert_id;

// The message's destination with the default subject prefix added ("" without one), always
// beginning with "/": the user name in an id ends at the next "/", never in the destination.
std::string prefixed_dest(T_IPC_MSG msg) {
  if (msg == nullptr || msg->dest == nullptr) return {};
  T_SAFE_STRING s = TutSafeStringCreate();
  std::string out = TipcSubjectAddDefaultPrefix(msg->dest, &s) != nullptr && s.str != nullptr ? s.str : msg->dest;
  TutSafeStringDestroy(&s);
  return out.empty() || out[0] != '/' ? "/" + out : out;
}

// Field 1 and the id of an authentication message, the current field standing after the id.
bool auth_head(T_IPC_MSG auth, T_STR *id) {
  if (auth->type != T_MT_AUTHENTICATED) return false;
  T_INT4 version = 0;
  TipcMsgSetCurrent(auth, 0);
  qs::ErrStateGuard keep;
  return TipcMsgNextInt4(auth, &version) && version == 1 && TipcMsgNextStr(auth, id) && *id != nullptr;
}

// The value of the first tag pair `wanted`: a string, or a message for tag 4, pointing into the
// message.  False without a value; error -2 when the message is no readable authentication
// message, the error number left as it was when the pairs simply end.
bool extract(T_IPC_MSG auth, T_INT4 wanted, T_STR *str, T_IPC_MSG *msg) {
  *str = nullptr;
  *msg = nullptr;
  T_STR id = nullptr;
  if (!qs::ipc::msg_valid(auth) || !auth_head(auth, &id)) return qs::fail(T_ERR_OVM_BAD_AUTHENTICATION, false);
  if (id[0] != '\0') {
    T_IPC_MSG wrapped = nullptr;
    bool read = false;
    {
      qs::ErrStateGuard keep;
      read = TipcMsgNextMsg(auth, &wrapped) != 0;
    }
    if (!read) return qs::fail(T_ERR_OVM_BAD_AUTHENTICATION, false);
  }
  for (;;) {
    T_INT4 tag = 0;
    {
      qs::ErrStateGuard keep;
      if (!TipcMsgNextInt4(auth, &tag)) return false;
    }
    T_STR s = nullptr;
    T_IPC_MSG m = nullptr;
    bool read = false;
    {
      qs::ErrStateGuard keep;
      read = tag == 4 ? TipcMsgNextMsg(auth, &m) != 0 : TipcMsgNextStr(auth, &s) != 0;
    }
    if (!read) return qs::fail(T_ERR_OVM_BAD_AUTHENTICATION, false);
    if (tag == wanted) {
      *str = s;
      *msg = m;
      return true;
    }
  }
}

}  // namespace

namespace qs::ipc::login {

std::string certificate_id(const char *user, T_IPC_MSG msg) {
  return qs::format("%ld/", static_cast<long>(getpid())) + (user != nullptr ? user : "") + prefixed_dest(msg) +
         qs::format("/%ld", static_cast<long>(g_seq_num));
}

void raise_certificate_seq_num() { ++g_seq_num; }
T_INT4 certificate_seq_num() { return g_seq_num; }

bool id_names_user(const char *id, const char *user) {
  // A name with "/" could stand for the first part of another user's destination.
  if (id == nullptr || user == nullptr || std::strchr(user, '/') != nullptr || *id < '0' || *id > '9') return false;
  while (*id >= '0' && *id <= '9') ++id;
  if (*id++ != '/') return false;
  const size_t n = std::strlen(user);
  return n > 0 && std::strncmp(id, user, n) == 0 && id[n] == '/';
}

T_IPC_MSG build_authentication(T_IPC_MSG msg, T_OVM_CERTIFICATE cert, const LoginData &who) {
  if (!who.has_user || (msg != nullptr && (cert == nullptr || cert->key == nullptr))) {
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  }
  T_IPC_MSG sealed = msg != nullptr ? TovMsgSealWithCertificate(msg, cert) : nullptr;
  if (msg != nullptr && sealed == nullptr) return nullptr;
  T_IPC_MSG auth = TipcMsgCreate(TipcMtLookupByNum(T_MT_AUTHENTICATED));
  bool ok = auth != nullptr && TipcMsgAppendInt4(auth, 1) && TipcMsgAppendStr(auth, msg != nullptr ? cert->key : "");
  if (ok && sealed != nullptr) ok = TipcMsgAppendMsg(auth, sealed);
  if (ok) ok = TipcMsgAppendInt4(auth, 2) && TipcMsgAppendStr(auth, who.user.c_str());
  if (ok && who.has_role) ok = TipcMsgAppendInt4(auth, 3) && TipcMsgAppendStr(auth, who.role.c_str());
  if (ok && who.user_data != nullptr) ok = TipcMsgAppendInt4(auth, 4) && TipcMsgAppendMsg(auth, who.user_data);
  if (ok && msg != nullptr && msg->dest != nullptr) ok = TipcMsgSetDest(auth, msg->dest);
  qs::ErrStateGuard keep;
  if (sealed != nullptr) TipcMsgDestroy(sealed);
  if (!ok && auth != nullptr) {
    TipcMsgDestroy(auth);
    auth = nullptr;
  }
  return auth;
}

bool read_authentication(T_IPC_MSG auth, T_STR *id, T_IPC_MSG *wrapped) {
  *id = nullptr;
  *wrapped = nullptr;
  if (!qs::ipc::msg_valid(auth)) return false;
  if (auth->type != T_MT_AUTHENTICATED) return qs::fail(T_ERR_VAL_INVALID, false);
  T_STR found = nullptr;
  T_IPC_MSG inner = nullptr;
  bool ok = auth_head(auth, &found);
  if (ok) {
    qs::ErrStateGuard keep;
    ok = found[0] != '\0' && TipcMsgNextMsg(auth, &inner);
  }
  // The id must be one the claimed sender's certificates are made under, so that a message is
  // never taken as sent by a user whose name was put in front of another user's certificate.
  if (ok) ok = id_names_user(found, TovMsgAuthenticationExtractUser(auth));
  // Unsealing a message in clear gives it back as it is: only a sealed one proves its sender.
  if (ok) ok = TovMsgIsEncrypted(inner);
  TipcMsgSetCurrent(auth, 0);
  if (!ok) return qs::fail(T_ERR_OVM_BAD_AUTHENTICATION, false);
  *id = found;
  *wrapped = inner;
  return true;
}

T_OVM_CERTIFICATE fetch_certificate(const char *id, T_INT4 create, T_REAL8 timeout) {
  T_OVM_CERTIFICATE *login = login_certificate();
  if (*login == nullptr) return nullptr;
  T_IPC_MSG request = TipcMsgCreate(TipcMtLookupByNum(T_MT_CERTIFICATE_REQUEST));
  bool ok = request != nullptr && TipcMsgAppendInt4(request, 1) &&
            TipcMsgAppendStr(request, login_data().user.c_str()) && TipcMsgAppendStr(request, id) &&
            TipcMsgAppendInt4(request, create) && TovBrkMsgSend(request, login);
  if (request != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(request);
  }
  // The send may have logged in again: the reply is sealed with the certificate of now.
  T_IPC_MSG reply = nullptr;
  if (!ok || *login == nullptr ||
      receive_reply(timeout, T_MT_CERTIFICATE_RESPONSE, *login, true, &reply) != ReplyKind::kSealed) {
    if (reply != nullptr) TipcMsgDestroy(reply);
    return nullptr;
  }
  Reply r;
  const bool parsed = read_reply(reply, &r);
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(reply);
  }
  if (!parsed || !r.success || r.cert.empty()) return nullptr;
  return TovCertificateCreate(r.cert.data(), static_cast<T_INT4>(r.cert.size()), id, r.expiry);
}

T_OVM_CERTIFICATE certificate_for(T_IPC_MSG msg, const char *id, T_INT4 create) {
  T_REAL8 timeout = 30.0;
  qs::option_num("server_read_timeout", 30.0, &timeout);
  const char *user = login_data().user.c_str();
  std::string name = id != nullptr ? std::string(id) : certificate_id(user, msg);
  T_OVM_CERTIFICATE cert = TovCertificateLookup(name.c_str());
  // A certificate is valid up to its expiry itself.
  if (cert != nullptr && cert->expiry < TutGetWallTime()) {
    TovCertificateDestroy(cert);
    cert = nullptr;
    // A message of this process gets a certificate of a new id.
    if (create == 1 && msg != nullptr) {
      raise_certificate_seq_num();
      name = certificate_id(user, msg);
      cert = TovCertificateLookup(name.c_str());
    }
  }
  return cert != nullptr ? cert : fetch_certificate(name.c_str(), create, timeout);
}

}  // namespace qs::ipc::login

extern "C" {

T_OVM_CERTIFICATE ovCertificateCacheGetByMsgId(T_IPC_MSG msg, T_CONST_STR id, T_INT4 create) {
  return qs::ipc::login::certificate_for(msg, id, create);
}

T_OVM_CERTIFICATE ovCertificateCacheGet(T_IPC_MSG msg, T_INT4 create) {
  if (msg == nullptr) return qs::fail<T_OVM_CERTIFICATE>(T_ERR_NULL_PTR, nullptr);
  if (!TovIsLoggedIn()) return nullptr;
  return qs::ipc::login::certificate_for(msg, nullptr, create);
}

T_IPC_MSG TovMsgCreateAuthentication(T_IPC_MSG msg) {
  if (!TovIsLoggedIn()) return qs::fail<T_IPC_MSG>(T_ERR_OVM_NOT_LOGGED_IN, nullptr);
  T_OVM_CERTIFICATE cert = nullptr;
  if (msg != nullptr) {
    // One more try when the broker gave none.
    cert = ovCertificateCacheGet(msg, 1);
    if (cert == nullptr) cert = ovCertificateCacheGet(msg, 1);
    if (cert == nullptr) return nullptr;
  }
  return qs::ipc::login::build_authentication(msg, cert, qs::ipc::login::login_data());
}

T_IPC_MSG TovMsgVerifyAuthentication(T_IPC_MSG auth) {
  if (auth == nullptr) return qs::fail<T_IPC_MSG>(T_ERR_NULL_PTR, nullptr);
  if (!TovIsLoggedIn()) return qs::fail<T_IPC_MSG>(T_ERR_OVM_NOT_LOGGED_IN, nullptr);
  T_STR id = nullptr;
  T_IPC_MSG wrapped = nullptr;
  if (!qs::ipc::login::read_authentication(auth, &id, &wrapped)) return nullptr;
  // The id is copied: fetching may read the message's fields again.
  const std::string name = id;
  T_OVM_CERTIFICATE cert = qs::ipc::login::certificate_for(nullptr, name.c_str(), 0);
  if (cert == nullptr) return nullptr;
  return TovMsgUnsealWithCertificate(wrapped, cert);
}

T_IPC_MSG TovIdentityCreate(T_IPC_MSG msg) {
  return msg != nullptr ? TipcMsgClone(msg) : TovMsgCreateAuthentication(nullptr);
}

T_STR TovMsgGetCertificateId(T_CONST_STR user, T_IPC_MSG msg) {
  g_cert_id = qs::ipc::login::certificate_id(user, msg);
  return g_cert_id.data();
}

T_STR TovMsgAuthenticationExtractUser(T_IPC_MSG auth) {
  T_STR s = nullptr;
  T_IPC_MSG m = nullptr;
  extract(auth, 2, &s, &m);
  return s;
}

T_STR TovMsgAuthenticationExtractRole(T_IPC_MSG auth) {
  T_STR s = nullptr;
  T_IPC_MSG m = nullptr;
  extract(auth, 3, &s, &m);
  return s;
}

T_IPC_MSG TovMsgAuthenticationExtractUserData(T_IPC_MSG auth) {
  T_STR s = nullptr;
  T_IPC_MSG m = nullptr;
  extract(auth, 4, &s, &m);
  return m;
}

T_BOOL TovIdentityGetUser(T_IPC_MSG identity, T_STR *user_return) {
  if (user_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *user_return = TovMsgAuthenticationExtractUser(identity);
  return *user_return != nullptr ? T_TRUE : T_FALSE;
}

T_BOOL TovIdentityGetRole(T_IPC_MSG identity, T_STR *role_return) {
  if (role_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *role_return = TovMsgAuthenticationExtractRole(identity);
  return *role_return != nullptr ? T_TRUE : T_FALSE;
}

T_BOOL TovIdentityGetUserData(T_IPC_MSG identity, T_IPC_MSG *data_return) {
  if (data_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *data_return = TovMsgAuthenticationExtractUserData(identity);
  return *data_return != nullptr ? T_TRUE : T_FALSE;
}

T_BOOL TovIdentityDestroy(T_IPC_MSG identity) {
  if (identity == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return TipcMsgDestroy(identity);
}

}  // extern "C"
