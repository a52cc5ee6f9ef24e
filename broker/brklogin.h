// The readers of the broker's login and certificate requests.  Private header.
#pragma once

#include <string>

#include "qsbroker.h"

namespace qs::brk {

// A login request's fields after its format: the tagged pairs (1 password, 2 user name, 3 role,
// 4 user data, 0 no value), a later value replacing an earlier one.
struct LoginFields {
  bool valid = false;  // an int4 first, known tags, each value of its tag's type
  bool has_user = false, has_passwd = false, has_role = false;
  std::string user, passwd, role;
  ~LoginFields();  // wipes the password
};
void read_login_request(T_IPC_MSG req, LoginFields *out);

// A certificate request: exactly int4 format, str user, str message id, int4 create flag.
struct CertificateFields {
  bool valid = false;
  std::string user, id;
  T_INT4 create = 0;
};
void read_certificate_request(T_IPC_MSG req, CertificateFields *out);

}  // namespace qs::brk
