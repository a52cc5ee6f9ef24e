// The password check of the broker.
#include "brkpasswd.h"

#include <crypt.h>
#include <fcntl.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "internal.h"

namespace {

using Digest = std::array<unsigned char, 32>;

// A digest is 32 bytes whatever the length of the text, which is what lets equal_secret compare
// texts of unequal length.
Digest sha256(std::string_view text) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Equal texts, compared in a time that does not depend on where they differ: their digests.
bool equal_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs both sides of one length. Comparing the digests meets that without first
  // testing the lengths, which would tell how long the stored password is.
  Digest da = sha256(a), db = sha256(b);
  const bool same = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
  OPENSSL_cleanse(da.data(), da.size());
  OPENSSL_cleanse(db.data(), db.size());
  return same;
}

// A field that begins with "$" and names a method crypt(3) knows with a usable setting.
bool is_hash(const std::string &field) {
  if (field.empty() || field[0] != '$') return false;
  // Legacy and cheap methods count as usable, so old hashes in a file still verify. A field such
  // as "$ecret", which names no method, is left to be compared as clear text.
  const int check = crypt_checksalt(field.c_str());
  return check == CRYPT_SALT_OK || check == CRYPT_SALT_METHOD_LEGACY || check == CRYPT_SALT_TOO_CHEAP;
}

// The newline is among the blanks, so skipping blanks before an entry also passes over empty
// lines.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Warnings given once per file (by path) for the life of the process.
bool first_time(std::set<std::string> &seen, const std::string &path) { return seen.insert(path).second; }

}  // namespace

namespace qs::brk {

bool hash_matches(std::string_view passwd, const std::string &hash) {
  if (hash.empty() || hash[0] == '!' || hash[0] == '*') return false;
  // crypt_data is large, so it goes on the heap. crypt_r wants it zeroed before its first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // crypt_r takes a C string and a string_view need not end in NUL, hence the copy, which is wiped
  // below.
  std::string word(passwd);
  const char *result = crypt_r(word.c_str(), hash.c_str(), data.get());
  // A failed crypt_r gives NULL or a text beginning with "*", which no stored hash equals.
  const bool ok = result != nullptr && result[0] != '*' && std::strlen(result) == hash.size() &&
                  CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(word.data(), word.size());
  return ok;
}

FileVerdict check_password_text(std::string_view text, std::string_view user, std::string_view passwd) {
  FileVerdict verdict;
  if (user.size() > kMaxField || passwd.size() > kMaxField) return verdict;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    // The first line is taken from its very first character, so a blank there belongs to the name.
    // With "bob:a\n\n  eve:b", the second round starts at 6, skips the newline and two spaces, and
    // reads "eve:b" from 9.
    if (!first) {
      while (at < text.size() && is_blank(text[at])) ++at;
      if (at == text.size()) break;
    }
    first = false;
    size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; at then lies past the end and the
    // loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The first colon splits the entry, so a password may itself hold colons: "bob:a:b" gives
    // "a:b".
    const size_t colon = line.find(':');
    // No name, no colon, or nothing after it: the entries end here.
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == line.size()) return verdict;
    const std::string_view name = line.substr(0, colon);
    if (name.size() > kMaxField || name != user) continue;
    // Nothing is trimmed from the end: trailing spaces or a carriage return are part of the
    // password.
    std::string field(line.substr(colon + 1));
    // The bound is the password's: a hash is longer (SHA-512 takes 106 characters).
    if (is_hash(field)) {
      verdict.accepted = field.size() <= kMaxHash && hash_matches(passwd, field);
    } else {
      // Set even when the password turns out wrong, so that the caller can warn about the file
      // either way.
      verdict.plain = true;
      verdict.accepted = field.size() <= kMaxField && equal_secret(passwd, field);
    }
    OPENSSL_cleanse(field.data(), field.size());
    // The search ends here on a mismatch too; a second entry of the same user is never tried.
    return verdict;
  }
  return verdict;
}

// The path is written before the lengths are tested, so it must not be used after a false result.
bool password_file_path(const char *value, std::string *path) {
  const char *home = std::getenv("QSHOME");
  if (home == nullptr || value == nullptr) return false;
  const std::string dir = qs::build_file_name(home, "standard", nullptr);
  *path = qs::build_file_name(dir.c_str(), value, ".txt");
  return dir.size() <= 255 && path->size() <= 255;
}

bool check_password_file(const std::string &path, std::string_view user, std::string_view passwd) {
  static std::set<std::string> warned_readable, warned_plain;
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from waiting on a FIFO, which the regular-file test then turns away.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    TutWarning("QSBroker password file \"%s\" not found.\n", path.c_str());
    return false;
  }
  struct stat st {};
  std::string why;
  // The tests look at the open descriptor, not the path, so they hold for the file that is read
  // even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    why = "is owned by neither the broker's user nor root";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "may be written by others";
  }
  if (!why.empty()) {
    close(fd);
    TutWarning("QSBroker password file \"%s\" %s: not used.\n", path.c_str(), why.c_str());
    return false;
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0 && first_time(warned_readable, path))
    TutWarning("QSBroker password file \"%s\" may be read by others.\n", path.c_str());
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  close(fd);
  const FileVerdict verdict = check_password_text(text, user, passwd);
  OPENSSL_cleanse(text.data(), text.size());
  if (verdict.plain && first_time(warned_plain, path))
    TutWarning("QSBroker password file \"%s\" holds passwords in clear: store crypt(3) hashes.\n", path.c_str());
  return verdict.accepted;
}

bool check_shadow(std::string_view user, std::string_view passwd) {
  if (user.size() > kMaxField || passwd.size() > kMaxField) return false;
  const std::string name(user);
  struct spwd entry {};
  struct spwd *found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  // ERANGE means the buffer is too small for the entry. It doubles from 16384 up to 1 MiB, where a
  // last attempt is made.
  while ((rc = getspnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  bool ok = false;
  // An unknown user gives rc 0 with found null. The entry's strings lie in buf, so the hash must
  // be checked before buf is wiped.
  if (rc == 0 && found != nullptr && found->sp_pwdp != nullptr) ok = hash_matches(passwd, found->sp_pwdp);
  OPENSSL_cleanse(buf.data(), buf.size());
  return ok;
}

T_BOOL verify_password_file_name(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  // A null value passes here; password_file_path answers false for it.
  if (value == nullptr) return T_TRUE;
  const char *name = static_cast<const char *>(value);
  if (*name != '\0' && std::strchr(name, '/') == nullptr) return T_TRUE;
  TutOut("The option <%s> names a file in the standard directory: not empty and without \"/\".\n",
         option != nullptr && option->name != nullptr ? option->name : "broker_password_file");
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

}  // namespace qs::brk
