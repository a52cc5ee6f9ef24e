// Fuzzes the broker's readers of outside input: the password file's text (checked for a user and
// a password taken from the input too) and the login and certificate requests (messages whose
// fields the input makes).  A login accepted from a file must have an entry of that user with
// that password in clear or a hash; no reader may read past what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brklogin.h"
#include "brkpasswd.h"
#include "fuzz/fuzz_input.h"
#include "login/login_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  srvfuzz::Input in{data, size};
  const uint8_t mode = in.byte();
  if (mode % 2 == 0) {
    const std::string user = in.str(), passwd = in.str();
    const std::string text(reinterpret_cast<const char *>(data + in.pos), size - in.pos);
    const qs::brk::FileVerdict v = qs::brk::check_password_text(text, user, passwd);
    if (v.accepted && (user.empty() || text.find(user + ":") == std::string::npos)) std::abort();
    if (v.accepted && v.plain && text.find(user + ":" + passwd) == std::string::npos) std::abort();
    return 0;
  }
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(mode % 4 == 1 ? T_MT_LOGIN_REQUEST : T_MT_CERTIFICATE_REQUEST));
  if (msg == nullptr) return 0;
  srvfuzz::append_fields(msg, in);
  qs::brk::LoginFields login;
  qs::brk::read_login_request(msg, &login);
  if (login.valid && login.has_user && login.user.size() > size) std::abort();
  qs::brk::CertificateFields cert;
  qs::brk::read_certificate_request(msg, &cert);
  qs::ipc::login::destroy_secret_msg(msg);
  return 0;
}
