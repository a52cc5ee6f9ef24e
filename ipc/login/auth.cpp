// Authentication messages: a message sealed with a certificate that only the broker hands out,
// wrapped with its sender's user name, role and user data; certificate ids and their sequence
// number; reading the tag pairs of an authentication message or identity.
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

}  // namespace qs::ipc::login

extern "C" {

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
