// What the login layer keeps on disk: the storage key, the sealed message files and the
// credentials file of a user's process group, all in the user's private directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "../wire_internal.h"
#include "login_internal.h"

namespace {

namespace crypt = qs::ipc::crypt;
namespace login = qs::ipc::login;

constexpr const char *kStorageKeyName = "storage.key";
// The bounds of the credentials file's name: user name, name part and path.
constexpr size_t kMaxUser = 51;
constexpr size_t kMaxNamePart = 99;
constexpr size_t kMaxPath = 255;

char g_identity_file[kMaxPath + 1];

// The credentials file this process wrote last, as the system knows it: a later logoff finds
// it is the writer without reading and unsealing the file again.
struct Written {
  pid_t pid = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
};
Written g_written;

bool same_file(const struct stat &a, const Written &w) {
  return a.st_dev == w.dev && a.st_ino == w.ino && a.st_size == w.size && a.st_mtim.tv_sec == w.mtime.tv_sec &&
         a.st_mtim.tv_nsec == w.mtime.tv_nsec;
}

bool write_all(int fd, const void *data, size_t n) {
  const auto *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The credentials file's path, or "" when it cannot be built within the bounds; `dir`, when
// given, gets the private directory it lies in, as checked for it.
std::string identity_file_name(std::string *dir = nullptr) {
  char user[T_STRING_SIZE];
  if (TutGetUserName(user) == nullptr) return {};
  const size_t n = std::strlen(user);
  // The user name becomes part of a file name: one that could leave the directory is refused.
  if (n == 0 || n > kMaxUser || std::strchr(user, '/') != nullptr || std::strcmp(user, ".") == 0 ||
      std::strcmp(user, "..") == 0) {
    return {};
  }
  const std::string part = qs::format("%s%ld", user, static_cast<long>(getpgrp())) + ".brk";
  if (part.size() - 4 > kMaxNamePart) return {};
  std::string checked;
  if (!login::private_dir(&checked)) return {};
  std::string path = qs::build_file_name(checked.c_str(), part.c_str(), nullptr);
  if (path.size() > kMaxPath) return {};
  if (dir != nullptr) *dir = std::move(checked);
  return path;
}

// The message a private file holds, unsealed with the storage key; NULL when the file is
// missing (*missing) or refused.
T_IPC_MSG read_credentials(const std::string &path, bool *missing) {
  std::string why;
  FILE *f = login::open_private_read(path, missing, &why);
  if (f == nullptr) {
    if (!*missing) TutWarning("The credentials file <%s> is not used: %s.\n", path.c_str(), why.c_str());
    return nullptr;
  }
  login::PrivateMsgFile file;
  T_IPC_MSG msg = nullptr;
  if (!file.attach(f, T_IPC_MSG_FILE_CREATE_READ) || !ovMsgFileReadEncrypted(file.get(), &msg)) return nullptr;
  return msg;
}

T_STR dup(const std::string &s) { return TutStrDup(s.c_str()); }

// The message sealed with the storage key (of `dir`, a private directory just checked, else of
// the private directory); NULL when there is no key or it cannot be sealed.
T_IPC_MSG sealed_for_storage(T_IPC_MSG msg, const std::string *dir = nullptr) {
  std::vector<uint8_t> key;
  if (!login::storage_key(&key, dir)) return nullptr;
  T_IPC_MSG sealed = TovMsgSeal(msg, key.data(), static_cast<T_INT4>(key.size()));
  crypt::wipe(key);
  return sealed;
}

// The credentials file's contents: the login data as a login request with this process's id,
// sealed with the storage key (`dir` as for sealed_for_storage).
T_IPC_MSG sealed_credentials(const std::string *dir = nullptr) {
  T_IPC_MSG request = login::build_login_request(login::login_data(), true);
  if (request == nullptr) return nullptr;
  T_IPC_MSG sealed = sealed_for_storage(request, dir);
  login::destroy_secret_msg(request);
  return sealed;
}

// The name beside the credentials file under which this process writes a new one before it
// takes the file's place.
std::string temp_name(const std::string &path) { return qs::format("%s.%ld.new", path.c_str(), static_cast<long>(getpid())); }

enum class FileWrite { kDone, kNotMade, kNotWritten };

// Writes the sealed contents to a new private file at `file`, a name of this process's own (a
// leftover of an earlier write under it is removed first), and reads back what the system knows
// of it.  kNotMade (errno set) when it cannot be made; kNotWritten (nothing left behind) when it
// cannot be written.
FileWrite write_sealed_file(const std::string &file, T_IPC_MSG sealed, struct stat *written) {
  std::string bytes;
  if (sealed == nullptr || !qs::ipc::msg_file_bytes(sealed, &bytes)) return FileWrite::kNotWritten;
  int fd = qs::create_private_file(file.c_str());
  if (fd < 0 && errno == EEXIST && unlink(file.c_str()) == 0) fd = qs::create_private_file(file.c_str());
  if (fd < 0) return FileWrite::kNotMade;
  bool ok = write_all(fd, bytes.data(), bytes.size()) && fstat(fd, written) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) return FileWrite::kDone;
  unlink(file.c_str());
  return FileWrite::kNotWritten;
}

// Notes the file as the credentials file this process wrote.
void note_written(const struct stat &st) { g_written = {getpid(), st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

T_BOOL cannot_write(const std::string &path) {
  TutWarning("The credentials file <%s> cannot be written.\n", path.c_str());
  return T_FALSE;
}

// Moves the file written under `temp` to the credentials file at `path`: over the old one when
// overwriting, else only where none is there (a file system that cannot refuse to replace gets
// a link, which cannot replace either).  0, or the errno of the failure (EEXIST: another process
// of the group made its file first, which stays); `temp` is gone either way.
int publish(const std::string &temp, const std::string &path, bool overwrite) {
  if (overwrite) {
    const int err = rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (err != 0) unlink(temp.c_str());
    return err;
  }
  int err = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  const bool linked = err == EINVAL || err == ENOSYS;
  if (linked) err = link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (err != 0 || linked) unlink(temp.c_str());
  return err;
}

// Writes the sealed contents to the credentials file at `path`: a new private file under a name
// of this process's own, moved into place whole, so that no reader ever sees a part.  Without
// overwrite a file another process of the group made first stays.
T_BOOL write_credentials(const std::string &path, bool overwrite, T_IPC_MSG sealed) {
  const std::string temp = temp_name(path);
  struct stat written {};
  const FileWrite result = write_sealed_file(temp, sealed, &written);
  if (result == FileWrite::kNotMade) {
    TutWarning("The credentials file <%s> cannot be made: %s.\n", path.c_str(), std::strerror(errno));
    return T_FALSE;
  }
  if (result == FileWrite::kNotWritten) return cannot_write(path);
  const int err = publish(temp, path, overwrite);
  if (err == EEXIST && !overwrite) return T_TRUE;
  if (err != 0) return cannot_write(path);
  note_written(written);
  return T_TRUE;
}

}  // namespace

namespace qs::ipc::login {

void wipe(std::string *s) {
  if (!s->empty()) crypt::wipe(s->data(), s->size());
  s->clear();
}

void LoginData::clear() {
  wipe(&user);
  wipe(&passwd);
  wipe(&role);
  has_user = has_passwd = has_role = false;
  if (user_data != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(user_data);
  }
  user_data = nullptr;
}

void wipe_strings(T_IPC_MSG msg) {
  qs::ErrStateGuard keep;
  T_INT4 n = 0;
  if (!TipcMsgGetNumFields(msg, &n) || !TipcMsgSetCurrent(msg, 0)) return;
  for (T_INT4 i = 0; i < n; ++i) {
    T_IPC_FT type = T_IPC_FT_INVALID;
    if (!TipcMsgNextType(msg, &type)) return;
    if (type == T_IPC_FT_STR) {
      T_STR s = nullptr;
      if (!TipcMsgNextStr(msg, &s)) return;
      if (s != nullptr) crypt::wipe(s, std::strlen(s));
    } else if (!TipcMsgSetCurrent(msg, i + 1)) {
      return;
    }
  }
}

void destroy_secret_msg(T_IPC_MSG msg) {
  if (msg == nullptr) return;
  wipe_strings(msg);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
}

CredentialsDraft::~CredentialsDraft() {
  // A login that did not succeed leaves nothing behind.
  if (!temp_.empty()) unlink(temp_.c_str());
  if (sealed_ == nullptr) return;
  qs::ErrStateGuard keep;
  TipcMsgDestroy(sealed_);
}

void CredentialsDraft::prepare() {
  qs::ErrStateGuard keep;
  // One check of the private directory serves the file's name and the storage key.
  std::string dir;
  path_ = identity_file_name(&dir);
  struct stat st {};
  // A file of the group is there already: it stays, nothing is to be written.
  if (path_.empty() || lstat(path_.c_str(), &st) == 0) return;
  sealed_ = sealed_credentials(&dir);
  if (sealed_ == nullptr) return;
  // Written in full under a name of this process's own; a successful login only moves it into
  // place.
  const std::string temp = temp_name(path_);
  if (write_sealed_file(temp, sealed_, &written_) == FileWrite::kDone) temp_ = temp;
}

void CredentialsDraft::save() {
  if (path_.empty() || sealed_ == nullptr) {
    ovMsgFileSaveCredentials(T_FALSE);
    return;
  }
  if (temp_.empty()) {
    write_credentials(path_, false, sealed_);
    return;
  }
  // Moved into place unless another process of the group made its file first.
  const int err = publish(temp_, path_, false);
  temp_.clear();
  if (err == 0) {
    note_written(written_);
  } else if (err != EEXIST) {
    qs::ErrStateGuard keep;
    cannot_write(path_);
  }
}

LoginData &login_data() {
  static LoginData *data = new LoginData;  // process-wide for the process's life
  return *data;
}

T_IPC_MSG build_login_request(const LoginData &data, bool with_pid) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_LOGIN_REQUEST);
  T_IPC_MSG msg = mt != nullptr ? TipcMsgCreate(mt) : nullptr;
  if (msg == nullptr) return nullptr;
  bool ok = TipcMsgAppendInt4(msg, 1) != 0;
  if (ok && with_pid) ok = TipcMsgAppendInt4(msg, static_cast<T_INT4>(getpid())) != 0;
  if (ok && data.has_user) ok = TipcMsgAppendInt4(msg, 2) && TipcMsgAppendStr(msg, data.user.c_str());
  if (ok && data.has_passwd) ok = TipcMsgAppendInt4(msg, 1) && TipcMsgAppendStr(msg, data.passwd.c_str());
  if (ok && data.has_role) ok = TipcMsgAppendInt4(msg, 3) && TipcMsgAppendStr(msg, data.role.c_str());
  if (ok && data.user_data != nullptr) ok = TipcMsgAppendInt4(msg, 4) && TipcMsgAppendMsg(msg, data.user_data);
  if (!ok) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
    return nullptr;
  }
  return msg;
}

bool private_path(const std::string &name, std::string *path) {
  std::string dir;
  if (!private_dir(&dir)) return false;
  *path = qs::build_file_name(dir.c_str(), name.c_str(), nullptr);
  return true;
}

bool private_dir(std::string *dir) {
  if (!qs::private_socket_dir(dir)) {
    const int err = errno;
    const std::string want = qs::build_file_name(TutGetSocketDir(), ("user-" + std::to_string(geteuid())).c_str(), nullptr);
    TutWarning("The private directory <%s> is not usable: %s.\n", want.c_str(), std::strerror(err));
    TutErrNumSetC(err);
    return false;
  }
  return true;
}

// File systems that keep finer stamps than a second are stamped with the coarse clock's tick;
// others are given two seconds, as their stamps may be cut to whole seconds or coarser.
bool later_changes_show(const std::string &path, const struct stat &st) {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return false;
  constexpr long kExt4 = 0xEF53, kTmpfs = 0x01021994, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  const long type = static_cast<long>(fs.f_type);
  const bool fine = type == kExt4 || type == kTmpfs || type == kXfs || type == kBtrfs;
  if (!fine) now.tv_sec -= 2;
  const struct timespec &c = st.st_ctim;
  return c.tv_sec < now.tv_sec || (c.tv_sec == now.tv_sec && c.tv_nsec < now.tv_nsec);
}

namespace {

// The storage key as last read or made, with its file as the system knew it then: while the
// file is the same one, unchanged (inode, size, modification and change times) and still a
// private file of this user, it holds these bytes and is not read again.  Any change to the
// file (replaced, rewritten, its mode or owner changed) gives it a new change time, so the next
// use reads it anew with every check of a private file; a key is kept only once such a change
// would show (later_changes_show), and until then read each time.
struct KeptStorageKey {
  std::mutex mutex;
  bool valid = false;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  std::array<uint8_t, crypt::kKeySize> key{};
  void forget() {
    crypt::wipe(key.data(), key.size());
    valid = false;
  }
  static bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
  bool holds(const std::string &p, const struct stat &st) const {
    return valid && p == path && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
           st.st_dev == dev && st.st_ino == ino && st.st_size == size && same_time(st.st_mtim, mtime) &&
           same_time(st.st_ctim, ctime);
  }
  void keep(const std::string &p, const struct stat &st, const uint8_t *bytes) {
    if (!later_changes_show(p, st)) return;
    path = p;
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
    mtime = st.st_mtim;
    ctime = st.st_ctim;
    std::memcpy(key.data(), bytes, key.size());
    valid = true;
  }
};

KeptStorageKey &kept_storage_key() {
  static auto *kept = new KeptStorageKey;  // for the process's life, as the login data
  return *kept;
}

}  // namespace

bool storage_key(std::vector<uint8_t> *key, const std::string *dir) {
  key->clear();
  std::string path;
  if (dir != nullptr) {
    path = qs::build_file_name(dir->c_str(), kStorageKeyName, nullptr);
  } else if (!private_path(kStorageKeyName, &path)) {
    return false;
  }
  KeptStorageKey &kept = kept_storage_key();
  std::lock_guard<std::mutex> hold(kept.mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      kept.forget();
      std::array<uint8_t, crypt::kKeySize> fresh{};
      if (!crypt::random_bytes(fresh.data(), fresh.size())) {
        TutWarning("No storage key: the random generator failed.\n");
        return false;
      }
      const int fd = qs::create_private_file(path.c_str());
      if (fd < 0) {
        // Another process of this user made it meanwhile: read that one.
        if (errno == EEXIST) continue;
        TutWarning("Cannot make the storage key <%s>: %s.\n", path.c_str(), std::strerror(errno));
        crypt::wipe(fresh.data(), fresh.size());
        return false;
      }
      struct stat made {};
      const bool written = write_all(fd, fresh.data(), fresh.size()) && fsync(fd) == 0 && fstat(fd, &made) == 0;
      ::close(fd);
      if (!written) {
        unlink(path.c_str());
        TutWarning("Cannot write the storage key <%s>.\n", path.c_str());
        crypt::wipe(fresh.data(), fresh.size());
        return false;
      }
      kept.keep(path, made, fresh.data());
      key->assign(fresh.begin(), fresh.end());
      crypt::wipe(fresh.data(), fresh.size());
      return true;
    }
    if (kept.holds(path, st)) {
      key->assign(kept.key.begin(), kept.key.end());
      return true;
    }
    kept.forget();
    std::string bytes;
    std::string why;
    if (!qs::read_private_file(path.c_str(), &bytes, &why)) {
      TutWarning("The storage key <%s> is not used: %s.\n", path.c_str(), why.c_str());
      return false;
    }
    if (bytes.size() != crypt::kKeySize) {
      wipe(&bytes);
      TutWarning("The storage key <%s> is not used: it does not hold %d bytes.\n", path.c_str(),
                 static_cast<int>(crypt::kKeySize));
      return false;
    }
    // Kept with the file as it was before the read: had it been replaced in between, the next
    // use finds another file there and reads again.
    kept.keep(path, st, reinterpret_cast<const uint8_t *>(bytes.data()));
    key->assign(bytes.begin(), bytes.end());
    wipe(&bytes);
    return true;
  }
  TutWarning("Cannot make the storage key <%s>.\n", path.c_str());
  return false;
}

FILE *open_private_read(const std::string &path, bool *missing, std::string *why) {
  *missing = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return nullptr;
  }
  if (!qs::private_file_ok(fd)) {
    struct stat st {};
    fstat(fd, &st);
    *why = !S_ISREG(st.st_mode)       ? "it is not a regular file"
           : st.st_uid != geteuid()   ? "it belongs to another user"
                                      : "group or others have access to it (it must be mode 0600)";
    ::close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "r");
  if (f == nullptr) {
    *why = std::strerror(errno);
    ::close(fd);
  }
  return f;
}

bool PrivateMsgFile::attach(FILE *file, T_IPC_MSG_FILE_CREATE_MODE mode) {
  close();
  file_ = file;
  mf_ = qs::ipc::msg_file_on_private_stream(file, mode);
  return mf_ != nullptr;
}

bool PrivateMsgFile::close() {
  qs::ErrStateGuard keep;
  if (mf_ != nullptr) TipcMsgFileDestroy(mf_);
  mf_ = nullptr;
  bool ok = true;
  if (file_ != nullptr) ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

}  // namespace qs::ipc::login

extern "C" {

T_STR TovIdentityGetFileName(void) {
  const std::string path = identity_file_name();
  if (path.empty()) {
    g_identity_file[0] = '\0';
    return qs::fail<T_STR>(T_ERR_VAL_INVALID, nullptr);
  }
  std::memcpy(g_identity_file, path.c_str(), path.size() + 1);
  return g_identity_file;
}

T_BOOL ovMsgFileWriteEncrypted(T_IPC_MSG_FILE file, T_IPC_MSG msg) {
  if (file == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG sealed = sealed_for_storage(msg);
  if (sealed == nullptr) return T_FALSE;
  const T_BOOL ok = TipcMsgFileWrite(file, sealed);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(sealed);
  return ok;
}

T_BOOL ovMsgFileReadEncrypted(T_IPC_MSG_FILE file, T_IPC_MSG *msg) {
  if (file == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *msg = nullptr;
  T_IPC_MSG stored = nullptr;
  if (!TipcMsgFileRead(file, &stored)) return T_FALSE;
  T_IPC_MSG plain = nullptr;
  if (TovMsgIsEncrypted(stored)) {
    std::vector<uint8_t> key;
    if (login::storage_key(&key)) plain = TovMsgUnseal(stored, key.data(), static_cast<T_INT4>(key.size()));
    crypt::wipe(key);
  }
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(stored);
  }
  if (plain == nullptr) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  *msg = plain;
  return T_TRUE;
}

T_BOOL ovMsgFileSaveCredentials(T_BOOL overwrite) {
  const std::string path = identity_file_name();
  if (path.empty()) {
    TutWarning("The credentials file is not written: its name cannot be made.\n");
    return T_FALSE;
  }
  struct stat st {};
  if (!overwrite && lstat(path.c_str(), &st) == 0) return T_TRUE;
  T_IPC_MSG sealed = sealed_credentials();
  const T_BOOL ok = write_credentials(path, overwrite == T_TRUE, sealed);
  if (sealed != nullptr) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(sealed);
  }
  return ok;
}

T_BOOL ovMsgFileLoadCredentials(T_STR *user, T_STR *password, T_STR *role, T_IPC_MSG *user_data) {
  if (user != nullptr) *user = nullptr;
  if (password != nullptr) *password = nullptr;
  if (role != nullptr) *role = nullptr;
  if (user_data != nullptr) *user_data = nullptr;
  if (user == nullptr || password == nullptr || role == nullptr || user_data == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  const std::string path = identity_file_name();
  if (path.empty()) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  bool missing = false;
  T_IPC_MSG msg = read_credentials(path, &missing);
  if (msg == nullptr) {
    if (!missing) ovMsgFileDestroyCredentials(T_TRUE);
    return T_FALSE;
  }
  T_INT4 version = 0;
  T_INT4 writer = 0;
  TipcMsgSetCurrent(msg, 0);
  bool ok = TipcMsgNextInt4(msg, &version) && TipcMsgNextInt4(msg, &writer);
  bool failed = !ok;
  std::string u, p, r;
  bool has_u = false, has_p = false, has_r = false;
  T_IPC_MSG data = nullptr;
  while (ok) {
    T_INT4 tag = 0;
    {
      qs::ErrStateGuard keep;
      if (!TipcMsgNextInt4(msg, &tag)) break;
    }
    T_STR s = nullptr;
    if (tag == 1 || tag == 2 || tag == 3) {
      if (!TipcMsgNextStr(msg, &s)) {
        failed = true;
        break;
      }
      std::string &slot = tag == 1 ? p : tag == 2 ? u : r;
      login::wipe(&slot);
      slot = s;
      (tag == 1 ? has_p : tag == 2 ? has_u : has_r) = true;
    } else if (tag == 4) {
      T_IPC_MSG m = nullptr;
      if (!TipcMsgNextMsg(msg, &m)) {
        failed = true;
        break;
      }
      if (data != nullptr) TipcMsgDestroy(data);
      data = TipcMsgClone(m);
    }
  }
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
  }
  if (failed || !(has_u || has_p)) {
    login::wipe(&u);
    login::wipe(&p);
    login::wipe(&r);
    if (data != nullptr) TipcMsgDestroy(data);
    ovMsgFileDestroyCredentials(T_TRUE);
    return T_FALSE;
  }
  if (has_u) *user = dup(u);
  if (has_p) *password = dup(p);
  if (has_r) *role = dup(r);
  *user_data = data;
  login::wipe(&u);
  login::wipe(&p);
  login::wipe(&r);
  return T_TRUE;
}

T_BOOL ovMsgFileGetPid(T_INT4 *pid) {
  if (pid == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const std::string path = identity_file_name();
  if (path.empty()) return T_FALSE;
  bool missing = false;
  T_IPC_MSG msg = read_credentials(path, &missing);
  if (msg == nullptr) return T_FALSE;
  T_INT4 version = 0;
  TipcMsgSetCurrent(msg, 0);
  const bool ok = TipcMsgNextInt4(msg, &version) && TipcMsgNextInt4(msg, pid);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return ok ? T_TRUE : T_FALSE;
}

T_BOOL ovMsgFileDestroyCredentials(T_BOOL force) {
  const std::string path = identity_file_name();
  if (path.empty()) return T_FALSE;
  struct stat st {};
  if (force || (g_written.pid == getpid() && lstat(path.c_str(), &st) == 0 && same_file(st, g_written))) {
    // Forced, or the very file this process wrote: no need to read who wrote it.
    unlink(path.c_str());
    g_written = {};
    return T_TRUE;
  }
  T_INT4 writer = 0;
  if (!ovMsgFileGetPid(&writer)) return T_FALSE;
  if (writer == static_cast<T_INT4>(getpid())) unlink(path.c_str());
  return T_TRUE;
}

}  // extern "C"
