// The broker's password check: the password file named by broker_password_file, else the
// system's shadow database.  Private header.
#pragma once

#include <string>
#include <string_view>

#include "qsutil.h"

namespace qs::brk {

// The longest user name or password (of a login, or in clear in an entry); a longer one never
// matches.  A crypt(3) hash in an entry may be longer, up to kMaxHash.
inline constexpr size_t kMaxField = 79;
inline constexpr size_t kMaxHash = 512;

// What the entries of a password file said about one login.
struct FileVerdict {
  bool accepted = false;
  // The deciding entry held its password in clear (not a crypt(3) hash).
  bool plain = false;
};
// Checks a login against the text of a password file: entries of a user name, a colon and the
// password up to the end of the line, the first entry of the user deciding; after the first
// line, blanks and empty lines before an entry are passed over.  A line without a colon or with
// nothing after it ends the search.  A password that begins with "$" and is a setting crypt(3)
// knows is a hash, checked through crypt_r; any other is compared as it stands.  Compares in
// constant time.
FileVerdict check_password_text(std::string_view text, std::string_view user, std::string_view passwd);

// Whether a password matches a crypt(3) hash (the whole hash is the setting).  A hash that is
// empty, locked ("!" or "*" first) or that crypt_r cannot use never matches.
bool hash_matches(std::string_view passwd, const std::string &hash);

// The file of broker_password_file's value: <QSHOME>/standard/<value>.txt; false when QSHOME is
// not set or the path is too long.
bool password_file_path(const char *value, std::string *path);
// The check against that file: a file that others may write, or that neither the broker's user
// nor root owns, is not used (a warning); one that others may read, and one holding a password
// in clear, is warned about once.
bool check_password_file(const std::string &path, std::string_view user, std::string_view passwd);
// The check against the system's shadow database (getspnam_r).
bool check_shadow(std::string_view user, std::string_view passwd);

// The verify function of broker_password_file: a name without "/" and not empty.
T_BOOL verify_password_file_name(T_OPTION option, T_PTR value, T_PTR arg);

}  // namespace qs::brk
