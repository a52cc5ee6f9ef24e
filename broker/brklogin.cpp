// Logins, the password check and certificates: the login table and the handlers of
// login_request, certificate_request and logoff_request on a broker client's connection.
//
// The exchanges are sealed: a login with the key its connection agreed first (the client's key
// offer, answered here), everything after it with the login certificate.  A request that does
// not open is dropped unanswered: replies carry no id, so an answer to a stale request would
// pass for the answer to the next one.
#include "brklogin.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "brkpasswd.h"
#include "internal.h"
#include "login/login_internal.h"

namespace {

// Never destroyed: a broker that ends by exit keeps its clients' logins, as the server keeps its
// client records, reachable to the end.
std::unordered_map<T_SRV_CLIENT, T_BRK_LOGIN> &logins() {
  static auto *table = new std::unordered_map<T_SRV_CLIENT, T_BRK_LOGIN>;
  return *table;
}

T_IPC_MSG msg_of(T_CB_DATA data) {
  auto *cb_data = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  return cb_data != nullptr && qs::ipc::msg_valid(cb_data->msg) ? cb_data->msg : nullptr;
}

void wipe_free(T_STR *s, const char *tag) {
  if (*s == nullptr) return;
  OPENSSL_cleanse(*s, std::strlen(*s));
  T_FREE(*s, tag);
  *s = nullptr;
}

T_REAL8 certificate_interval() {
  T_REAL8 value = 300.0;
  qs::ErrStateGuard keep;
  if (qs::option_num("broker_certificate_interval", 300.0, &value) != qs::OptionRead::kValue) value = 300.0;
  return value;
}

// A reply of the type with its first two fields, int4 1 and the status.
T_IPC_MSG reply_msg(T_INT4 type, const char *status) {
  T_IPC_MSG reply = TipcMsgCreate(TipcMtLookupByNum(type));
  if (reply == nullptr) return nullptr;
  TipcMsgAppendInt4(reply, 1);
  TipcMsgAppendStr(reply, status);
  return reply;
}

T_IPC_MSG success_reply(T_INT4 type, T_OVM_CERTIFICATE cert) {
  T_IPC_MSG reply = reply_msg(type, "SUCCESS");
  if (reply == nullptr) return nullptr;
  TipcMsgAppendBinary(reply, cert->certificate, cert->length);
  TipcMsgAppendReal8(reply, cert->expiry);
  return reply;
}

T_IPC_MSG failure_reply(T_INT4 type, const char *status, const char *reason) {
  T_IPC_MSG reply = reply_msg(type, status);
  if (reply != nullptr) TipcMsgAppendStr(reply, reason);
  return reply;
}

// Seals the reply with the key, sends it to the client and flushes; the reply is destroyed.
void send_sealed(T_SRV_CLIENT client, T_IPC_MSG reply, T_OVM_CERTIFICATE key) {
  if (reply == nullptr) return;
  T_IPC_MSG sealed = key != nullptr ? TovMsgSealWithCertificate(reply, key) : nullptr;
  TipcMsgDestroy(reply);
  if (sealed == nullptr) return;
  {
    qs::ErrStateGuard keep;
    if (TsrvClientMsgSend(client, sealed)) TsrvClientFlush(client);
  }
  TipcMsgDestroy(sealed);
}

// The request opened with the key; NULL when it is not sealed or does not open with it.
T_IPC_MSG open_request(T_IPC_MSG msg, T_OVM_CERTIFICATE key) {
  if (key == nullptr || !TovMsgIsEncrypted(msg)) return nullptr;
  qs::ErrStateGuard keep;
  return TovMsgUnsealWithCertificate(msg, key);
}


// The password is only viewed here, never copied: no copy of it is left behind in freed memory.
bool check_login(std::string_view user, std::string_view passwd) {
  std::string file;
  const qs::OptionRead read = qs::option_str("broker_password_file", "", &file);
  if (read == qs::OptionRead::kValue && !file.empty()) {
    std::string path;
    if (!qs::brk::password_file_path(file.c_str(), &path)) return qs::fail(T_ERR_NULL_PTR, false);
    return qs::brk::check_password_file(path, user, passwd);
  }
  return qs::brk::check_shadow(user, passwd);
}

}  // namespace

namespace qs::brk {

LoginFields::~LoginFields() { OPENSSL_cleanse(passwd.data(), passwd.size()); }

void read_login_request(T_IPC_MSG req, LoginFields *out) {
  out->valid = false;
  qs::ErrStateGuard keep;
  T_INT4 format = 0;
  if (!TipcMsgSetCurrent(req, 0) || !TipcMsgNextInt4(req, &format)) return;
  for (;;) {
    T_IPC_FT type = T_IPC_FT_INVALID;
    // The end of the fields, or a field that is not a tag, ends the pairs.
    if (!TipcMsgNextType(req, &type) || type != T_IPC_FT_INT4) break;
    T_INT4 tag = 0;
    if (!TipcMsgNextInt4(req, &tag)) return;
    if (tag == 0) continue;
    if (tag == 4) {
      T_IPC_MSG user_data = nullptr;
      if (!TipcMsgNextType(req, &type) || type != T_IPC_FT_MSG || !TipcMsgNextMsg(req, &user_data)) return;
      continue;
    }
    if (tag < 1 || tag > 3) return;
    T_STR value = nullptr;
    if (!TipcMsgNextType(req, &type) || type != T_IPC_FT_STR || !TipcMsgNextStr(req, &value) || value == nullptr)
      return;
    if (tag == 1) {
      OPENSSL_cleanse(out->passwd.data(), out->passwd.size());
      out->passwd = value;
      out->has_passwd = true;
    } else if (tag == 2) {
      out->user = value;
      out->has_user = true;
    } else {
      out->role = value;
      out->has_role = true;
    }
  }
  out->valid = true;
}

void read_certificate_request(T_IPC_MSG req, CertificateFields *out) {
  out->valid = false;
  qs::ErrStateGuard keep;
  T_INT4 format = 0, num_fields = 0, create = 0;
  T_STR user = nullptr, id = nullptr;
  if (!TipcMsgGetNumFields(req, &num_fields) || num_fields != 4 || !TipcMsgSetCurrent(req, 0) ||
      !TipcMsgNextInt4(req, &format) || !TipcMsgNextStr(req, &user) || !TipcMsgNextStr(req, &id) ||
      !TipcMsgNextInt4(req, &create) || user == nullptr || id == nullptr)
    return;
  out->user = user;
  out->id = id;
  out->create = create;
  out->valid = true;
}

}  // namespace qs::brk

extern "C" {

T_BRK_LOGIN TbrkLoginCreate(T_CONST_STR user, T_CONST_STR passwd, T_CONST_STR role, T_IPC_CONN conn,
                            T_SRV_CLIENT client) {
  if (user == nullptr || passwd == nullptr || conn == nullptr || client == nullptr)
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_BRK_LOGIN>(nullptr));
  if (logins().count(client) != 0) {
    TsrvVerbose("Login connection for login <%s> already exist.\n", user);
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_BRK_LOGIN>(nullptr));
  }
  TsrvVerbose("Creating login <%s>.\n", user);
  auto login = static_cast<T_BRK_LOGIN>(T_CALLOC(sizeof(T_BRK_LOGIN_STRUCT), "login"));
  login->user = TutStrDup(user);
  login->passwd = TutStrDup(passwd);
  login->role = role != nullptr ? TutStrDup(role) : nullptr;
  login->conn = conn;
  login->certificate = nullptr;
  login->client = client;
  logins()[client] = login;
  return login;
}

T_BOOL TbrkLoginDestroy(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  auto it = logins().find(client);
  if (it == logins().end()) return T_TRUE;
  T_BRK_LOGIN login = it->second;
  logins().erase(it);
  TsrvVerbose("Destroying user <%s>.\n", login->user);
  wipe_free(&login->passwd, "login password");
  wipe_free(&login->user, "login user");
  wipe_free(&login->role, "login role");
  if (login->certificate != nullptr) TovCertificateDestroy(login->certificate);
  T_FREE(login, "login");
  return T_TRUE;
}

T_BRK_LOGIN TbrkLoginLookup(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_BRK_LOGIN>(nullptr));
  auto it = logins().find(client);
  return it != logins().end() ? it->second : qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_BRK_LOGIN>(nullptr));
}

T_BOOL TbrkLoginIsValid(T_BRK_LOGIN login) {
  if (login == nullptr || login->user == nullptr || login->passwd == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return check_login(login->user, login->passwd) ? T_TRUE : T_FALSE;
}

T_BOOL ipcBrkSendFailure(T_IPC_CONN conn, T_INT4 type, T_CONST_STR reason) {
  if (conn == nullptr || reason == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, "FAILURE");
  TipcMsgAppendStr(msg, reason);
  const T_BOOL sent = TipcConnMsgSend(conn, msg) && TipcConnFlush(conn) ? T_TRUE : T_FALSE;
  TipcMsgDestroy(msg);
  return sent;
}

void TbrkCbClientAuthLoginRequest(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr || client->conn == nullptr) return;
  TsrvVerbose("Received a T_MT_LOGIN_REQUEST message.\n");
  T_IPC_CONN conn = client->conn;
  // The first step of a login: the key of the exchange, agreed in clear.
  if (qs::ipc::login_key_offer(msg)) {
    qs::ErrStateGuard keep;
    qs::ipc::login_key_answer(conn, msg);
    return;
  }
  // Only a key agreed on this connection opens the request; it is used once.
  if (conn->login_key == nullptr) return;
  T_OVM_CERTIFICATE key = TovInternalKeyCreate(conn);
  T_IPC_MSG req = open_request(msg, key);
  if (req == nullptr) {
    if (key != nullptr) TovCertificateDestroy(key);
    return;
  }
  const T_REAL8 interval = certificate_interval();
  qs::brk::LoginFields fields;
  qs::brk::read_login_request(req, &fields);
  qs::ipc::login::destroy_secret_msg(req);
  T_IPC_MSG reply = nullptr;
  if (!fields.valid) {
    TsrvVerbose("Error: Invalid T_MT_LOGIN_REQUEST token received.\n");
    reply = failure_reply(T_MT_LOGIN_RESPONSE, "FAILED", "Authorization check failed.");
    TsrvVerbose("Request denied.\n");
  } else {
    if (fields.has_user) TsrvVerbose("\tUser: %s (%d)\n", fields.user.c_str(), static_cast<int>(fields.user.size()));
    if (fields.has_role) TsrvVerbose("\tRole: %s (%d)\n", fields.role.c_str(), static_cast<int>(fields.role.size()));
    T_BRK_LOGIN login = nullptr;
    {
      qs::ErrStateGuard keep;
      login = TbrkLoginCreate(fields.has_user ? fields.user.c_str() : nullptr,
                              fields.has_passwd ? fields.passwd.c_str() : nullptr,
                              fields.has_role ? fields.role.c_str() : nullptr, conn, client);
    }
    bool valid = false;
    if (login != nullptr) {
      qs::ErrStateGuard keep;
      valid = TbrkLoginIsValid(login) == T_TRUE;
      // The password is not kept past its check.
      wipe_free(&login->passwd, "login password");
    }
    if (valid) {
      login->certificate = TovCertificateCreate(nullptr, 32, nullptr, TutGetWallTime() + interval);
      valid = login->certificate != nullptr;
    }
    if (valid) {
      reply = success_reply(T_MT_LOGIN_RESPONSE, login->certificate);
      TsrvVerbose("Request Succeded.\n");
    } else {
      reply = failure_reply(T_MT_LOGIN_RESPONSE, "FAILED", "Authorization check failed.");
      TsrvVerbose("Request denied.\n");
      // A failed login ends the connection's login, an earlier one too.
      TbrkLoginDestroy(client);
    }
  }
  send_sealed(client, reply, key);
  if (key != nullptr) TovCertificateDestroy(key);
}

void TbrkCbClientAuthCertificateRequest(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr || client->conn == nullptr) return;
  TsrvVerbose("Received a T_MT_CERTIFICATE_REQUEST message.\n");
  {
    static bool log_tried = false;
    qs::ErrStateGuard keep;
    if (!log_tried && !TovCertificateIsLogFileOpen()) TovCertificateOpenLogFile("qsbroker");
    log_tried = true;
  }
  const T_REAL8 interval = certificate_interval();
  T_BRK_LOGIN login = nullptr;
  {
    qs::ErrStateGuard keep;
    login = TbrkLoginLookup(client);
  }
  if (login == nullptr || login->certificate == nullptr) {
    ipcBrkSendFailure(client->conn, T_MT_CERTIFICATE_RESPONSE,
                      "User does not have any credentials registered withthe broker.");
    return;
  }
  T_IPC_MSG req = open_request(msg, login->certificate);
  if (req == nullptr) return;
  qs::brk::CertificateFields fields;
  qs::brk::read_certificate_request(req, &fields);
  qs::ipc::login::destroy_secret_msg(req);
  T_OVM_CERTIFICATE cert = nullptr;
  if (fields.valid) {
    TsrvVerbose("\tUser: %s (%d)\n", fields.user.c_str(), static_cast<int>(fields.user.size()));
    TsrvVerbose("\tMsgId: %s (%d)\n", fields.id.c_str(), static_cast<int>(fields.id.size()));
    TsrvVerbose("%s", fields.create == 1 ? "\tCreate: TRUE\n\n" : "\tCreate: FALSE\n\n");
    // A user asks only as the login's user, and makes certificates only under ids that name
    // that user: nobody signs under another's ids.
    const bool own = fields.user == login->user;
    qs::ErrStateGuard keep;
    if (own) cert = TovCertificateLookup(fields.id.c_str());
    if (own && fields.create == 1) {
      const T_REAL8 now = TutGetWallTime();
      if (!qs::ipc::login::id_names_user(fields.id.c_str(), login->user)) {
        cert = nullptr;
      } else {
        if (cert != nullptr && cert->expiry < now) {
          TovCertificateDestroy(cert);
          cert = nullptr;
        }
        if (cert == nullptr) cert = TovCertificateCreate(nullptr, 32, fields.id.c_str(), now + interval);
      }
    }
    // The cache finds ids without regard to case: one made under another user's id that
    // differs only by case is not this user's.
    if (own && fields.create == 1 && cert != nullptr && cert->key != nullptr &&
        !qs::ipc::login::id_names_user(cert->key, login->user))
      cert = nullptr;
  }
  if (cert != nullptr) {
    send_sealed(client, success_reply(T_MT_CERTIFICATE_RESPONSE, cert), login->certificate);
    qs::ErrStateGuard keep;
    if (TovCertificateIsLogFileOpen() && !TovCertificateWriteToLogFile(fields.id.c_str(), cert))
      TutWarning("Unable to write certificate to log file.\n");
  } else {
    send_sealed(client,
                failure_reply(T_MT_CERTIFICATE_RESPONSE, "FAILURE", "Certificate for this message was not found."),
                login->certificate);
  }
}

void TbrkCbClientAuthLogoffRequest(T_PTR /*conn*/, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = msg_of(data);
  auto client = static_cast<T_SRV_CLIENT>(arg);
  if (msg == nullptr || client == nullptr) return;
  T_BRK_LOGIN login = nullptr;
  {
    qs::ErrStateGuard keep;
    login = TbrkLoginLookup(client);
  }
  if (login == nullptr) {
    TsrvVerbose("Client <%s> is not logged in. Logoff request failed.\n", qs::srv::peer_text(client->name).c_str());
    return;
  }
  T_IPC_MSG reply = reply_msg(T_MT_LOGOFF_RESPONSE, "SUCCESS");
  if (login->certificate != nullptr) send_sealed(client, reply, login->certificate);
  else if (reply != nullptr) TipcMsgDestroy(reply);
  TsrvVerbose("Client <%s> has logged off from broker.\n", qs::srv::peer_text(client->name).c_str());
  TbrkLoginDestroy(client);
}

}  // extern "C"
