// The process's guaranteed-delivery directory and the safe opening of the files in it.
//
// "gmd" inside ipc_gmd_directory is shared by every user of the machine, like the socket
// directory: made sticky (01777) when new and never changed afterwards; an existing one must be
// a real directory that is sticky or this user's own.  In it the process's own directory,
// named after its unique subject, is made 0700 and refused unless it belongs to this user and
// nobody else may write to it.  Files are opened relative to that directory's descriptor,
// never through a symbolic link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "gmd_internal.h"

namespace {

// The text TipcGetGmdDir hands out.
T_STR g_dir_text = nullptr;

bool fail_errno(int err) {
  TutErrNumSetC(err);
  return false;
}

// The unique subject the process gave itself; error 13 while it is the default.
bool own_unique_subject(std::string *unique) {
  char dflt[T_STRING_SIZE];
  TutOptionGetUniqueSubjectDefault(dflt, static_cast<T_INT4>(getpid()));
  if (qs::option_str("unique_subject", dflt, unique) != qs::OptionRead::kValue) {
    return qs::fail(T_ERR_VAL_REQUIRED, false);
  }
  if (unique->empty() || TutStrCmpi(unique->c_str(), dflt) == 0) return qs::fail(T_ERR_VAL_REQUIRED, false);
  return true;
}

// Makes (when asked) and opens the directory `name` inside `parent`; mode 01777 for the shared
// directory, 0700 for the process's own.  -1 with the error number set.
int open_sub_dir(int parent, const char *name, bool create, bool shared) {
  bool made = false;
  if (create) {
    if (mkdirat(parent, name, shared ? 01777 : 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      fail_errno(errno);
      return -1;
    }
  }
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      TutErrNumSet(T_ERR_DOESNT_EXIST);
    } else {
      fail_errno(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
    }
    return -1;
  }
  // mkdir applied the umask; a directory made here gets its full mode once.
  if (made && shared) fchmod(fd, 01777);
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (ok && shared) ok = (st.st_mode & S_ISVTX) != 0 || st.st_uid == geteuid();
  if (ok && !shared) ok = st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!ok) {
    close(fd);
    fail_errno(EACCES);
    return -1;
  }
  return fd;
}

}  // namespace

namespace qs::ipc::gmd {

bool memory_name(const char *name) { return TutStrCmpi(name, "_memory") == 0; }

Dir::~Dir() {
  if (fd_ >= 0) close(fd_);
}

bool Dir::open(bool create) {
  std::string unique;
  if (!own_unique_subject(&unique)) return false;
  std::string base;
  if (qs::option_str("ipc_gmd_directory", TutGetSocketDir(), &base) != qs::OptionRead::kValue || base.empty()) {
    base = TutGetSocketDir();
  }
  int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return errno == ENOENT && !create ? qs::fail(T_ERR_DOESNT_EXIST, false) : fail_errno(errno);
  int gmd_fd = open_sub_dir(base_fd, "gmd", create, true);
  close(base_fd);
  if (gmd_fd < 0) return false;
  std::string gmd_path = qs::build_file_name(base.c_str(), "gmd", nullptr);
  char *own = nullptr;
  if (!TutBuildBaseName(gmd_path.c_str(), unique.c_str(), &own, create ? T_TRUE : T_FALSE)) {
    close(gmd_fd);
    return false;
  }
  fd_ = open_sub_dir(gmd_fd, own, create, false);
  close(gmd_fd);
  path_ = qs::build_file_name(gmd_path.c_str(), own, nullptr);
  T_FREE(own, "base name");
  return fd_ >= 0;
}

bool Dir::file_name(const char *base_name, const char *ext, bool create, std::string *name) const {
  char *safe = nullptr;
  if (!TutBuildBaseName(path_.c_str(), base_name, &safe, create ? T_TRUE : T_FALSE)) return false;
  *name = std::string(safe) + ext;
  T_FREE(safe, "base name");
  return true;
}

int open_existing(int dir_fd, const std::string &name) {
  int fd = openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return qs::fail(T_ERR_DOESNT_EXIST, -1);
    fail_errno(errno == ELOOP ? EACCES : errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    fail_errno(EACCES);
    return -1;
  }
  return fd;
}

int create_new(int dir_fd, const std::string &name) {
  int fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno(errno);
  return fd;
}

bool lock_file(int fd, const std::string &path) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return fail_errno(errno);
  TutWarning("GMD file <%s> is in use by another connection or process.\n", path.c_str());
  return qs::fail(T_ERR_IN_USE, false);
}

bool write_at(int fd, const void *data, size_t n, int64_t offset) {
  const auto *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t k = pwrite(fd, p, n, offset);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return fail_errno(k < 0 ? errno : EIO);
    p += k;
    n -= static_cast<size_t>(k);
    offset += k;
  }
  return true;
}

bool read_at(int fd, void *data, size_t n, int64_t offset) {
  auto *p = static_cast<char *>(data);
  while (n > 0) {
    ssize_t k = pread(fd, p, n, offset);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail_errno(errno);
    if (k == 0) return qs::fail(T_ERR_FILE_CORRUPT, false);
    p += k;
    n -= static_cast<size_t>(k);
    offset += k;
  }
  return true;
}

}  // namespace qs::ipc::gmd

extern "C" {

T_BOOL TipcGetGmdDirInternal(T_STR *path_return, T_INT4 create) {
  if (path_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (create != 0 && create != 1) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  qs::ProcessLock lock;
  qs::ipc::gmd::Dir dir;
  if (!dir.open(create == 1)) return T_FALSE;
  if (g_dir_text != nullptr) T_FREE(g_dir_text, "gmd directory");
  g_dir_text = TutStrDup(dir.path().c_str());
  *path_return = g_dir_text;
  return T_TRUE;
}

T_STR TipcGetGmdDir(void) {
  T_STR path = nullptr;
  return TipcGetGmdDirInternal(&path, 1) ? path : nullptr;
}

T_BOOL TipcSetGmdFileProt(T_CONST_STR path, T_INT4 mode) {
  if (path == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const mode_t bits = S_IRUSR | S_IWUSR | (static_cast<mode_t>(mode) & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH));
  if (chmod(path, bits) != 0) return fail_errno(errno) ? T_TRUE : T_FALSE;
  return T_TRUE;
}

}  // extern "C"
