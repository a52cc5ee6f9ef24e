// The login to the broker: the login and logoff exchanges, the sealed traffic with the broker,
// the login data calls of a logged-in process and the new login after a lost connection.
//
// Logged in means a broker connection and a login certificate.  A reply of the broker is
// believed when it opens with the certificate of the exchange; one in clear only when it
// refuses (an unsealed SUCCESS is no reply at all), since anyone on the link can write it.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../srv_internal.h"
#include "login_internal.h"

namespace {

namespace crypt = qs::ipc::crypt;
namespace login = qs::ipc::login;
namespace srv = qs::ipc::srv;

// The login certificate of the current login, with which every request to the broker and every
// reply from it is sealed.  During the login exchange it holds the key of the exchange.
T_OVM_CERTIFICATE g_login_cert = nullptr;
// Whether the last login ended in a refusal of the broker (as opposed to no answer).
bool g_refused = false;
// Set while a login runs: a new login asked for meanwhile (a link lost during the exchange)
// does not nest in it.
bool g_in_login = false;

// The broker session's connections, read without a session call (which could end in a pending
// new login).
T_IPC_CONN brk_conn() { return srv::broker().st.conn; }
T_IPC_CONN brk_warm_conn() { return srv::broker().st.warm_conn; }

T_REAL8 read_timeout() {
  T_REAL8 t = 30.0;
  qs::option_num("server_read_timeout", 30.0, &t);
  return t;
}

void drop_login_cert() {
  if (g_login_cert == nullptr) return;
  qs::ErrStateGuard keep;
  TovCertificateDestroy(g_login_cert);
  g_login_cert = nullptr;
}

bool has_credentials() {
  const auto &d = login::login_data();
  return d.has_user && d.has_passwd;
}

void destroy_session() {
  qs::ErrStateGuard keep;
  TipcBrkDestroy(T_IPC_SRV_CONN_NONE);
}

// The broker session's new login after a lost connection (status 2 of TipcBrkSetConnStatus
// too): on the session as it is, so that what the warm record holds goes out on the new link.
// Without login data the session connects as it is.
T_BOOL relogin_hook(T_INT4 status) {
  if (g_in_login) return T_FALSE;
  if (!has_credentials()) return srv::create(srv::broker(), static_cast<T_IPC_SRV_CONN_STATUS>(status));
  return login::log_in(static_cast<T_IPC_SRV_CONN_STATUS>(status), true) ? T_TRUE : T_FALSE;
}

void clean_hook() { TovCertificateCleanCache(); }

// The logoff's removal of the credentials file this process wrote.
void remove_own_credentials(void * /*arg*/) {
  qs::ErrStateGuard keep;
  ovMsgFileDestroyCredentials(T_FALSE);
}

// The key offer of a login written right behind the connect_call of the session's new
// connection, before the connect reply is read: the broker reads the two in order, so the
// login waits for the connect reply and the key answer together.  The key pair is made while
// the connect's handshake waits for the broker's first bytes (the broker accepting the
// connection meanwhile), else right before the offer.
// The offer is known by the link it went out on: a reconnection from the warm record moves the
// new connection's link (with what it read) into the record.
struct EarlyOffer {
  T_IPC_LINK link = nullptr;  // NULL: no offer went out
  crypt::X25519Key own;
  bool fresh = false;  // `own` is made and has gone out in no offer yet
};

// Makes the pair of the next offer unless one is ready.
void make_offer_key(void *arg) {
  auto *offer = static_cast<EarlyOffer *>(arg);
  qs::ErrStateGuard keep;
  if (!offer->fresh) offer->fresh = offer->own.generate();
}

void send_early_offer(T_IPC_CONN conn, void *arg) {
  auto *offer = static_cast<EarlyOffer *>(arg);
  make_offer_key(offer);
  // A pair goes out in one offer at most: a connect tried again makes a new one.
  const bool fresh = std::exchange(offer->fresh, false);
  qs::ErrStateGuard keep;
  offer->link = fresh && qs::ipc::login_key_offer_send(conn, offer->own) ? conn->link : nullptr;
}

// Connects the broker session with the key offer behind the connect_call.
bool connect_with_offer(T_IPC_SRV_CONN_STATUS status, EarlyOffer *offer) {
  auto &st = srv::broker().st;
  st.after_connect_call = send_early_offer;
  st.after_connect_call_arg = offer;
  bool ok = false;
  {
    const qs::ipc::HandshakeWaitTask make_key(make_offer_key, offer);
    ok = TipcBrkCreate(status) == T_TRUE;
  }
  st.after_connect_call = nullptr;
  st.after_connect_call_arg = nullptr;
  return ok;
}

// The broker session learns at the first use of the login layer how to log in again.
void install_hooks() {
  static bool done = false;
  if (done) return;
  done = true;
  qs::ipc::brk::set_login_hooks({relogin_hook, clean_hook});
}

bool read_reply_form(T_IPC_MSG msg, bool with_int, login::Reply *out) {
  qs::ErrStateGuard keep;
  TipcMsgSetCurrent(msg, 0);
  T_INT4 unused = 0;
  T_STR status = nullptr;
  if (with_int && !TipcMsgNextInt4(msg, &unused)) return false;
  if (!TipcMsgNextStr(msg, &status) || status == nullptr) return false;
  out->success = TutStrCmpi(status, "SUCCESS") == 0;
  if (out->success) {
    T_PTR data = nullptr;
    T_INT4 n = 0;
    T_REAL8 expiry = 0.0;
    if (TipcMsgNextBinary(msg, &data, &n) && n > 0 && TipcMsgNextReal8(msg, &expiry)) {
      out->cert.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + n);
      out->expiry = expiry;
    }
    return true;
  }
  T_STR reason = nullptr;
  if (TipcMsgNextStr(msg, &reason) && reason != nullptr) out->reason = reason;
  return true;
}


T_INT4 type_of(T_IPC_MSG msg) {
  T_INT4 type = 0;
  qs::ErrStateGuard keep;
  TipcMsgGetTypeNum(msg, &type);
  return type;
}

// Seals the message with the certificate the reference designates and sends it to the broker.
// The seal covers the destination, so the copy sealed carries the one the session sends it to:
// the broker's own subject when the message has none, a relative name completed.
T_BOOL seal_and_send(T_IPC_MSG msg, T_OVM_CERTIFICATE *cert) {
  if (*cert == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG copy = TipcMsgClone(msg);
  if (copy == nullptr) return T_FALSE;
  const std::string dest = srv::complete_subject(copy->dest != nullptr ? copy->dest : "_broker");
  T_IPC_MSG sealed = !dest.empty() && TipcMsgSetDest(copy, dest.c_str()) ? TovMsgSealWithCertificate(copy, *cert) : nullptr;
  // The copy of a login request holds the password.
  login::destroy_secret_msg(copy);
  if (sealed == nullptr) return T_FALSE;
  const T_BOOL ok = qs::ipc::brk::send_and_flush(sealed);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(sealed);
  return ok;
}

}  // namespace

namespace qs::ipc::login {

bool read_reply(T_IPC_MSG msg, Reply *out) { return read_reply_form(msg, true, out) || read_reply_form(msg, false, out); }

T_OVM_CERTIFICATE *login_certificate() { return &g_login_cert; }

bool logged_in() { return g_login_cert != nullptr && brk_conn() != nullptr && !g_in_login; }

ReplyKind receive_reply(T_REAL8 timeout, T_INT4 type, T_OVM_CERTIFICATE cert, bool refusal_unsealed, T_IPC_MSG *out) {
  *out = nullptr;
  // The reply to a request comes on the connection the request went out on.
  T_IPC_CONN conn = brk_conn();
  if (conn == nullptr || cert == nullptr) return ReplyKind::kNone;
  qs::Deadline deadline(timeout < 0.0 ? 1e9 : timeout);
  for (;;) {
    const double left = deadline.remaining();
    if (left < 0.0 || brk_conn() != conn) return ReplyKind::kNone;
    T_IPC_MSG msg = qs::ipc::brk::search_type(left, type);
    if (msg == nullptr) return ReplyKind::kNone;
    if (TovMsgIsEncrypted(msg)) {
      T_IPC_MSG plain = nullptr;
      {
        qs::ErrStateGuard keep;
        plain = TovMsgUnsealWithCertificate(msg, cert);
        TipcMsgDestroy(msg);
      }
      if (plain != nullptr && type_of(plain) == type) {
        *out = plain;
        return ReplyKind::kSealed;
      }
      // One that does not open with the certificate was not written by the broker of this
      // exchange: wait on for the genuine one.
      if (plain != nullptr) TipcMsgDestroy(plain);
      continue;
    }
    // A reply in clear is believed only when it refuses.
    Reply r;
    if (refusal_unsealed && read_reply(msg, &r) && !r.success) {
      *out = msg;
      return ReplyKind::kRefusal;
    }
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
  }
}

bool log_in(T_IPC_SRV_CONN_STATUS status, bool on_session) {
  install_hooks();
  if (!has_credentials()) return qs::fail(T_ERR_NULL_PTR, false);
  if (g_in_login) return false;
  g_in_login = true;
  g_refused = false;
  struct Done {
    ~Done() { g_in_login = false; }
  } done;
  drop_login_cert();
  // A login of its own starts from nothing; the new login after a lost connection keeps the
  // session's warm record (or its plain connection) and logs in on it.
  if (!on_session) {
    destroy_session();
    if (brk_conn() != nullptr) return false;
  }
  const T_REAL8 timeout = read_timeout();
  T_IPC_MSG request = build_login_request(login_data(), false);
  if (request == nullptr) return false;
  struct Request {
    T_IPC_MSG msg;
    ~Request() { login::destroy_secret_msg(msg); }
  } req{request};
  EarlyOffer offer;
  if (brk_conn() == nullptr && !connect_with_offer(status, &offer)) return false;
  T_IPC_CONN conn = brk_conn();
  if (conn != nullptr) {
    g_login_cert = offer.link != nullptr && offer.link == conn->link
                       ? qs::ipc::login_key_take_answer(conn, offer.own, timeout)
                       : TovInternalKeyCreate(conn);
  }
  if (g_login_cert == nullptr || !TovBrkMsgSend(request, &g_login_cert)) {
    drop_login_cert();
    return false;
  }
  // The credentials file is made ready while the broker checks the login.
  login::CredentialsDraft credentials;
  credentials.prepare();
  T_IPC_MSG reply = nullptr;
  const ReplyKind kind = receive_reply(timeout, T_MT_LOGIN_RESPONSE, g_login_cert, true, &reply);
  drop_login_cert();
  if (kind == ReplyKind::kNone) {
    destroy_session();
    return false;
  }
  Reply r;
  const bool parsed = read_reply(reply, &r);
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(reply);
  }
  if (parsed && r.success && kind == ReplyKind::kSealed) {
    if (r.cert.empty()) {
      destroy_session();
      return qs::fail(T_ERR_MSG_CORRUPT, false);
    }
    g_login_cert = TovCertificateCreate(r.cert.data(), static_cast<T_INT4>(r.cert.size()), nullptr, r.expiry);
    if (g_login_cert == nullptr) {
      destroy_session();
      return false;
    }
    // The first process of the group that logs in writes the file; a failed save is warned of
    // there and the login stands.
    credentials.save();
    return true;
  }
  g_refused = true;
  TutOut("%s\n", r.reason.c_str());
  destroy_session();
  return false;
}

}  // namespace qs::ipc::login

extern "C" {

T_BOOL TovBrkMsgSend(T_IPC_MSG msg, T_OVM_CERTIFICATE *cert) {
  if (msg == nullptr || cert == nullptr || *cert == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (seal_and_send(msg, cert)) return T_TRUE;
  // The failed flush may have led to a new login: once more, sealed with what the reference
  // designates now.
  return seal_and_send(msg, cert);
}

T_IPC_MSG TovBrkMsgReceive(T_REAL8 timeout, T_IPC_MT mt, T_OVM_CERTIFICATE *cert) {
  if (mt == nullptr || cert == nullptr || *cert == nullptr) return qs::fail<T_IPC_MSG>(T_ERR_NULL_PTR, nullptr);
  T_INT4 type = 0;
  if (!TipcMtGetNum(mt, &type)) return nullptr;
  T_IPC_MSG out = nullptr;
  login::receive_reply(timeout, type, *cert, false, &out);
  return out;
}

T_BOOL TovLoginCreate(T_CONST_STR user, T_CONST_STR password, T_CONST_STR role, T_IPC_MSG user_data) {
  if (user == nullptr || password == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  install_hooks();
  if (login::logged_in()) return T_FALSE;
  T_IPC_MSG data = nullptr;
  if (user_data != nullptr && (data = TipcMsgClone(user_data)) == nullptr) return T_FALSE;
  auto &d = login::login_data();
  d.clear();
  d.user = user;
  d.passwd = password;
  d.has_user = d.has_passwd = true;
  if (role != nullptr) {
    d.role = role;
    d.has_role = true;
  }
  d.user_data = data;
  return TovLoginReconnect(T_IPC_SRV_CONN_FULL);
}

T_BOOL TovLoginReconnect(T_IPC_SRV_CONN_STATUS status) { return login::log_in(status, false) ? T_TRUE : T_FALSE; }

T_BOOL TovIsLoggedIn(void) {
  install_hooks();
  if (login::logged_in()) return T_TRUE;
  // A lost connection whose new login has not yet come through: again with the login data in
  // memory, on the session's warm record.
  if (has_credentials() && (brk_conn() != nullptr || brk_warm_conn() != nullptr)) {
    return login::log_in(T_IPC_SRV_CONN_FULL, true) ? T_TRUE : T_FALSE;
  }
  T_STR user = nullptr, passwd = nullptr, role = nullptr;
  T_IPC_MSG data = nullptr;
  // A file that does not load is removed there.
  if (!ovMsgFileLoadCredentials(&user, &passwd, &role, &data)) return T_FALSE;
  // A file without a password leads to no login (error 3 of the login).
  const bool ok = TovLoginCreate(user, passwd, role, data) != 0;
  // The file goes when it cannot lead to a login or the broker refused it, not when no broker
  // answered.
  if (!ok && (g_refused || user == nullptr || passwd == nullptr)) ovMsgFileDestroyCredentials(T_TRUE);
  for (T_STR s : {user, passwd, role}) {
    if (s == nullptr) continue;
    crypt::wipe(s, std::strlen(s));
    T_FREE(s, "credential");
  }
  if (data != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(data);
  }
  return ok ? T_TRUE : T_FALSE;
}

T_BOOL TovLoginDestroy(void) {
  if (!login::logged_in()) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const T_REAL8 timeout = read_timeout();
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_LOGOFF_REQUEST);
  T_IPC_MSG request = mt != nullptr ? TipcMsgCreate(mt) : nullptr;
  if (request == nullptr) return T_FALSE;
  const bool ok = TipcMsgAppendInt4(request, 1) && TipcMsgAppendStr(request, login::login_data().user.c_str()) &&
                  TovBrkMsgSend(request, &g_login_cert);
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(request);
  }
  if (!ok) return T_FALSE;
  T_IPC_MSG reply = nullptr;
  if (login::receive_reply(timeout, T_MT_LOGOFF_RESPONSE, g_login_cert, false, &reply) == login::ReplyKind::kNone) {
    return T_FALSE;
  }
  TipcMsgDestroy(reply);
  login::login_data().clear();
  drop_login_cert();
  // The credentials file this process wrote is removed while the broker closes the connection,
  // which the session's end waits for (without a disconnect to wait through: after it).
  auto &st = srv::broker().st;
  st.while_closing = remove_own_credentials;
  st.while_closing_arg = nullptr;
  destroy_session();
  if (std::exchange(st.while_closing, nullptr) != nullptr) ovMsgFileDestroyCredentials(T_FALSE);
  return T_TRUE;
}

T_INT4 TovAuthGetMethod(void) { return 1; }

T_BOOL TovIdentitySetRole(T_CONST_STR role) {
  if (!TovIsLoggedIn()) return T_FALSE;
  auto &d = login::login_data();
  login::wipe(&d.role);
  d.has_role = role != nullptr;
  if (role != nullptr) d.role = role;
  return T_TRUE;
}

T_BOOL TovIdentitySetUserData(T_IPC_MSG msg) {
  if (!TovIsLoggedIn()) return T_FALSE;
  T_IPC_MSG copy = nullptr;
  if (msg != nullptr && (copy = TipcMsgClone(msg)) == nullptr) return T_FALSE;
  auto &d = login::login_data();
  if (d.user_data != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(d.user_data);
  }
  d.user_data = copy;
  return T_TRUE;
}

}  // extern "C"
