// File and directory names, hashed base names with their ".nam" files, the shared open-file
// table, the editor, directory search lists and the process's dump file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "internal.h"

namespace {

// The terminating zero counts, so the longest path TutPathFindFile can return from its shared
// buffer is 255 characters.
constexpr size_t kSharedBufSize = 256;

// A ring with a header element: a walk starts at g_files->next and ends on reaching g_files again.
// The process mutex guards it.
T_DEQUE g_files = nullptr;                 // utFileDeque, created on first use
T_FILE_OPEN_FUNC g_open_func = nullptr;    // utFileOpenFunc
T_FILE_CLOSE_FUNC g_close_func = nullptr;  // utFileCloseFunc
T_BOOL g_check_only = T_FALSE;             // utGMDCheckOnly
// Owned here and kept after the dump is closed, so that viewing and removing can still find the
// file. Only a failed open frees it.
char *g_dump_name = nullptr;               // utDumpFname
// Non-null exactly while the dump is open. The stream also has a record in the open-file table, so
// it is closed through TutCloseFile.
FILE *g_dump_file = nullptr;               // utDumpFile
char g_file_name_buf[kSharedBufSize];      // result of TutGetFileName without a buffer
char g_find_buf[kSharedBufSize];           // result of TutPathFindFile without a buffer

// Copies the terminating zero too; the caller owns the result and releases it with T_FREE.
char *dup_checked(const std::string &s, const char *desc) {
  auto *p = static_cast<char *>(T_MALLOC(s.size() + 1, desc));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The table; the caller holds the process mutex.
T_DEQUE file_table() {
  if (g_files == nullptr) {
    if (QS_DBG(T_DBG_FILE)) TutDebug("  creating deque for open files\n");
    TutDqOpen(&g_files);
  }
  return g_files;
}

// The cast relies on the record starting with its ring links, because table_open inserts the
// record itself as the ring element.
T_FILE_NODE as_node(T_DEQUE link) { return reinterpret_cast<T_FILE_NODE>(link); }

// The first record (oldest first) for which pred holds, or nullptr; the caller holds the
// process mutex.
template <typename Pred>
T_FILE_NODE find_node(Pred pred) {
  // Before the first open there is no ring, and a search must not create one.
  if (g_files == nullptr) return nullptr;
  for (T_DEQUE p = g_files->next; p != g_files; p = p->next) {
    if (pred(as_node(p))) return as_node(p);
  }
  return nullptr;
}

T_FILE_NODE node_of_stream(FILE *file) {
  return find_node([file](T_FILE_NODE n) { return n->file_ptr == file; });
}

// Judges by the first letter alone: "w+" and "ab" count as writing, "r+" does not.
bool writes(const T_FILE_NODE n) { return n->mode[0] == 'w' || n->mode[0] == 'a'; }

// Unlinks before freeing, since the ring links live inside the record. The stream is not closed
// here; TutCloseFile does that first.
void free_node(T_FILE_NODE n) {
  TutDqDetach(g_files, n);
  T_FREE(n->fname, "file name");
  T_FREE(n->mode, "file mode");
  T_FREE(n, "T_FILE_NODE");
}

// "~/rest" becomes HOME + "/rest"; without HOME the name stays as it is, with a warning.
std::string expand_home(const char *name) {
  // Only a leading "~/" is expanded; "~" alone and "~user/x" pass unchanged. Reading name[1] is in
  // bounds because name[0] is then not the terminator.
  if (name[0] != '~' || name[1] != '/') return name;
  const char *home = std::getenv("HOME");
  if (home == nullptr) {
    TutWarning("TutOpenFile: environment variable HOME is not set.\n");
    return name;
  }
  // Skipping just the tilde keeps the slash: with HOME "/home/u", "~/a" gives "/home/u/a".
  return std::string(home) + (name + 1);
}

// Opens a file the library names itself, as open_library_file describes.
FILE *open_private(const char *path, const char *mode) {
  int fd = -1;
  // Modes starting with "a" keep existing content. Any other mode deletes what bears the name and
  // gets a write-only descriptor, so this function must not be used for reading.
  if (mode[0] == 'a') {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. That is not ENOENT, so the link is neither
    // followed nor replaced, and the open fails.
    fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The open descriptor is examined, not the path, so the file tested is the very one that
      // will be written.
      struct stat st;
      // Only a regular file of this user is appended to.
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        // A file that fails the type or owner test leaves no errno of its own, so one is set for
        // the error report below. It comes after close, which could change errno.
        errno = EINVAL;
        fd = -1;
      }
    } else if (errno == ENOENT) {
      fd = qs::create_private_file(path);
    }
  } else {
    // A name the library chose may be taken by anything: a stale file is replaced, a link is
    // removed rather than followed.
    if (unlink(path) != 0 && errno != ENOENT) {
      TutErrNumSetC(0);
      return nullptr;
    }
    // Creation is exclusive: if something takes the name again after the unlink, this fails
    // instead of opening it.
    fd = qs::create_private_file(path);
  }
  if (fd < 0) {
    TutErrNumSetC(0);
    return nullptr;
  }
  // On success the stream owns the descriptor; on failure it is still ours and must be closed
  // here.
  FILE *f = fdopen(fd, mode);
  if (f == nullptr) {
    TutErrNumSetC(0);
    qs::ErrStateGuard keep;
    close(fd);
  }
  return f;
}

// The open through the table behind TutOpenFile and open_library_file.
FILE *table_open(const char *name, const char *mode, bool library_file) {
  if (name == nullptr || mode == nullptr) return qs::fail(3, static_cast<FILE *>(nullptr));
  // Held from the search to the insertion, so two threads opening one name cannot both create a
  // record. The mutex must allow nesting, because dump_open already holds it when it gets here.
  qs::ProcessLock lock;
  if (QS_DBG(T_DBG_FILE)) TutDebug("Entering TutOpenFile(\"%s\", \"%s\")\n", name, mode);
  T_DEQUE table = file_table();
  T_FILE_NODE n = find_node([name](T_FILE_NODE r) { return std::strcmp(r->fname, name) == 0; });
  std::string path;
  if (n == nullptr) {
    // Records hold expanded names: "~/x" must find the stream that "~/x" opened before, or a
    // second "w" open would move the first one's file aside while it is being written.
    path = expand_home(name);
    n = find_node([&path](T_FILE_NODE r) { return path == r->fname; });
  }
  if (n != nullptr) {
    // A second open must repeat the mode letter for letter: "w" after "wb" is refused with error
    // 15.
    if (std::strcmp(n->mode, mode) != 0) return qs::fail(15, static_cast<FILE *>(nullptr));
    // Both callers now share one stream and its position, and each owes one TutCloseFile.
    n->ref_count++;
    return n->file_ptr;
  }
  // Only the exact mode "w" makes a backup, not "wb" or "w+". A failed backup gives a warning and
  // the open goes on, replacing the old content.
  if (std::strcmp(mode, "w") == 0 && !TutBackupFile(path.c_str())) {
    TutWarning("TutOpenFile: could not backup file %s.\n", path.c_str());
  }
  FILE *f;
  if (library_file) {
    f = open_private(path.c_str(), mode);
  } else if (g_open_func != nullptr) {
    // The installed hook is used for callers' files only; files the library names itself have
    // taken the branch above.
    f = g_open_func(path.c_str(), mode);
  } else {
    f = TutFOpen(path.c_str(), mode);
  }
  // The record is made only after the open has succeeded, so a failure leaves the table as it was.
  if (f == nullptr) return nullptr;
  auto *node = static_cast<T_FILE_NODE>(T_CALLOC(sizeof(T_FILE_NODE_STRUCT), "T_FILE_NODE"));
  node->fname = dup_checked(path, "file name");
  node->mode = dup_checked(mode, "file mode");
  node->file_ptr = f;
  node->ref_count = 1;
  // Inserting after the header's predecessor puts the record at the end of the ring, which keeps
  // the oldest-first order that find_node relies on.
  TutDqRightInsert(node, table->prev);
  return f;
}

// The temporary directory, ending in "/"; false when none can be written.
bool tmp_file_path(std::string *out) {
  // The current directory comes first, then HOME, then /tmp; the first writable one wins.
  if (access(".", W_OK) == 0) {
    *out = "./";
    return true;
  }
  const char *home = std::getenv("HOME");
  if (home != nullptr && access(home, W_OK) == 0) {
    *out = std::string(home) + "/";
    return true;
  }
  if (access("/tmp", W_OK) == 0) {
    *out = "/tmp/";
    return true;
  }
  return false;
}

// Names a caller or a peer may hand in that would not be an ordinary file name in a directory.
bool special_base_name(const char *name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
  for (const char *p = name; *p != '\0'; ++p) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would pass as control characters, making every UTF-8 name with such bytes special.
    auto c = static_cast<unsigned char>(*p);
    if (c == '/' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The whole content of a stream.
std::string read_all(FILE *f) {
  std::string s;
  char block[1024];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) s.append(block, n);
  return s;
}

// Step 3 on of the base-name algorithm: the hash of name with its ".nam" file in dir.
T_BOOL hash_base_name(const char *dir, const char *name, char **base_return, T_BOOL create_files) {
  // Every failure after the allocation ends here, so the caller gets a null pointer and has
  // nothing to free.
  auto give_up = [base_return]() {
    T_FREE(*base_return, "base name");
    *base_return = nullptr;
    return T_FALSE;
  };
  // Not reset between rounds: when a hash is taken by another name, the next round goes on from it
  // and yields a different one. For "ab" the first candidate is 00000a9d, the second 001e43b2.
  uint32_t h = 0;
  std::string candidate;
  for (;;) {
    for (const char *p = name; *p != '\0'; ++p) {
      // The signed char step gives the same hash on platforms with signed and unsigned char: byte
      // 0xE9 counts as -23 on both. For "ab": 97, then 97 * 27 + 98 = 2717, which is 0xa9d.
      // Overflow wraps modulo 2^32.
      h = h * 27u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    // Eight hex digits and the zero need 9 bytes, the minimum that TutBuildBaseName allocates. A
    // 32-bit value cannot need more digits.
    std::snprintf(*base_return, 9, "%08lx", static_cast<unsigned long>(h));
    candidate = qs::build_file_name(dir, *base_return, ".nam");
    // No readable file means the hash is free, and the search ends with candidate naming the file
    // to create.
    if (!TutFileExists(candidate.c_str())) break;
    FILE *f = TutOpenFile(candidate.c_str(), "r");
    QS_EXPECT(f != nullptr, "nam_file != NULL");
    if (f == nullptr) return give_up();
    // The file holds the name and one line feed; reading it whole keeps names of any length
    // (and names with line feeds) matched to their own file.
    std::string held = read_all(f);
    TutCloseFile(f);
    if (held.empty()) {
      // The memory is released first and error 24 set last, so it is the error the caller sees.
      give_up();
      return qs::fail(24, T_FALSE);
    }
    // Removes just the line feed added on writing. A name "a\n" is stored as "a\n\n" and comes
    // back as "a\n".
    if (held.back() == '\n') held.pop_back();
    if (held == name) return T_TRUE;
  }
  T_BOOL check_only;
  {
    qs::ProcessLock lock;
    check_only = g_check_only;
  }
  // In check-only mode a name without a ".nam" file is a failure, whatever create_files says.
  if (check_only) return give_up();
  // The caller still gets the hash, but nothing on disk ties it to the name.
  if (!create_files) return T_TRUE;
  FILE *f = qs::open_library_file(candidate.c_str(), "w");
  if (f == nullptr) return give_up();
  // fprintf may only fill the buffer; the flush brings a full disk to light while the file can
  // still be removed.
  bool written = std::fprintf(f, "%s\n", name) >= 0 && std::fflush(f) == 0;
  if (!written) TutErrNumSetC(0);
  TutCloseFile(f);
  if (!written) {
    // A half-written file would make the name unreadable later (error 24); leave none.
    qs::ErrStateGuard keep;
    unlink(candidate.c_str());
    return give_up();
  }
  return T_TRUE;
}

// The editor: the option editor, else EDITOR when the option has no value, else vi.
std::string editor_name() {
  std::string editor;
  // A read error of the option also falls through to EDITOR, not only an option without a value.
  if (qs::option_str("editor", "vi", &editor) == qs::OptionRead::kValue) return editor;
  const char *env = std::getenv("EDITOR");
  return env != nullptr ? env : "vi";
}

// Shows a file with the configured editor and waits for it.
T_BOOL show_file(const char *name, int line) {
  std::string editor = editor_name();
  // "_cat" prints through TutCatFile within this process and starts no command.
  if (editor == "_cat") return TutCatFile(name);
  std::string command;
  if (editor == "emacs") {
    command = qs::format("emacs +%d ", line) + qs::shell_quote(name);
  } else if (editor == "vi") {
    command = qs::format("qsvi %d ", line) + qs::shell_quote(name);
  } else {
    // The editor text is inserted unquoted and may carry arguments: "less -N" gives less -N
    // 'files.dmp'. The line number is used for emacs and vi only.
    command = editor + " " + qs::shell_quote(name);
  }
  // The command's result is not looked at, so T_TRUE means only that it was handed over.
  TutSystem(command.c_str());
  return T_TRUE;
}

// Callback for TutFileTraverse. It returns nullptr because any other value would stop the walk
// after the first file.
T_PTR dump_one_file(T_FILE_NODE n, T_PTR arg) {
  auto *out = static_cast<FILE *>(arg);
  std::fprintf(out, "File Name: <%s>\n", n->fname);
  std::fprintf(out, "File Mode: <%s>\n", n->mode);
  std::fprintf(out, "File Ptr:  <%ld>\n", static_cast<long>(reinterpret_cast<intptr_t>(n->file_ptr)));
  // The stream is null when TutViewFilePtr could not reopen the file, and fileno must not be
  // called then.
  std::fprintf(out, "File Desc: <%d>\n", n->file_ptr != nullptr ? fileno(n->file_ptr) : -1);
  std::fprintf(out, "Ref Count: <%ld>\n\n", static_cast<long>(n->ref_count));
  return nullptr;
}

FILE *dump_open(const char *mode) {
  qs::ProcessLock lock;
  if (g_dump_file != nullptr) return qs::fail(6, static_cast<FILE *>(nullptr));
  // The name is chosen on the first open and reused by later ones. With process id 123 and a
  // writable current directory it is "./dump123.dmp".
  if (g_dump_name == nullptr) {
    std::string dir;
    if (!tmp_file_path(&dir)) return qs::fail(8, static_cast<FILE *>(nullptr));
    g_dump_name = dup_checked(dir + qs::format("dump%ld.dmp", static_cast<long>(getpid())), "dump file name");
  }
  g_dump_file = qs::open_library_file(g_dump_name, mode);
  if (g_dump_file == nullptr) {
    // Forgetting the name lets the next attempt choose a directory afresh, and makes view and
    // remove report that there is no dump.
    T_FREE(g_dump_name, "dump file name");
    g_dump_name = nullptr;
  }
  return g_dump_file;
}

}  // namespace

namespace qs {

// Inside single quotes a shell takes every character literally except the quote itself, which
// needs closing, escaping and reopening: it's becomes 'it'\''s'. Empty text gives '', still one
// argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

int create_private_file(const char *path) { return create_private_file(AT_FDCWD, path); }

// O_EXCL fails if the name exists in any form, even as a dangling link, so the descriptor always
// belongs to a file created by this call. Mode 0600 applies from the moment of creation.
int create_private_file(int dir_fd, const char *name) {
  return openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// On refusal bytes is empty and why holds a phrase that starts with "it", "its" or "others" for
// use in a message. On success why is left untouched.
bool read_private_file(const char *path, std::string *bytes, std::string *why) {
  bytes->clear();
  auto refuse = [why](const char *text) {
    *why = text;
    return false;
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before the regular-file
  // test can refuse it.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(errno == ELOOP ? "it is a symbolic link" : "it cannot be opened");
  struct stat st {};
  const uid_t me = geteuid();
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *why = "it cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    ok = refuse("it is not a regular file");
  } else if (st.st_uid != me) {
    ok = refuse("it belongs to another user");
  } else if ((st.st_mode & 077) != 0) {
    // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
    ok = refuse("others may read or write it (it must be mode 0600 or stricter)");
  } else if (st.st_size > (1 << 20)) {
    ok = refuse("it is too large");
  }
  if (ok) {
    // The directory must not let anybody else replace the file.
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    // "key" gives ".", "/key" gives "/" and "/a/key" gives "/a".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat ds {};
    if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
      // Besides the user's own directories, those of root are accepted below.
      ok = refuse("its directory cannot be examined");
    } else if (ds.st_uid != me && ds.st_uid != 0) {
      ok = refuse("its directory belongs to another user");
    } else if ((ds.st_mode & 022) != 0) {
      // Group or other write permission is enough to refuse, and the sticky bit does not help: a
      // directory with mode 1777 fails.
      ok = refuse("others may write its directory");
    }
  }
  char buf[4096];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = refuse("it cannot be read");
    if (n <= 0) break;
    bytes->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A read error may come after some blocks have arrived; no partial content is handed out.
  if (!ok) bytes->clear();
  return ok;
}

// Applies the file tests of read_private_file to an open descriptor, without those on size and
// directory.
bool private_file_ok(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

FILE *open_library_file(const char *name, const char *mode) { return table_open(name, mode, true); }

FILE *open_input_file(const char *name, const char *mode) { return TutOpenFile(name, mode); }

void close_input_file(FILE *file) {
  if (file != nullptr) TutCloseFile(file);
}

// A slash is added only where missing: "/tmp" and "/tmp/" with "a" and ".nam" both give
// "/tmp/a.nam". A null or empty dir adds nothing. ext must bring its own dot, and base must not be
// null.
std::string build_file_name(const char *dir, const char *base, const char *ext) {
  std::string s;
  if (dir != nullptr && dir[0] != '\0') {
    s = dir;
    if (s.back() != '/') s += '/';
  }
  s += base;
  if (ext != nullptr) s += ext;
  return s;
}

}  // namespace qs

extern "C" {

// ---- names -------------------------------------------------------------------------------

T_BOOL TutHasExtension(const char *name, const char *ext) {
  if (name == nullptr || ext == nullptr) return qs::fail(3, T_FALSE);
  size_t n = std::strlen(name);
  size_t e = std::strlen(ext);
  // The length test comes first so that the pointer cannot fall before the name. An empty ext
  // matches every name.
  return n >= e && std::strcmp(name + n - e, ext) == 0 ? T_TRUE : T_FALSE;
}

// buf must have room for all parts, a possible slash and the zero. The name is complete before the
// copy, so buf may also be one of the arguments.
char *TutBuildFileName(char *buf, const char *dir, const char *base, const char *ext) {
  QS_ASSERT(buf != nullptr, "buf != NULL");
  QS_ASSERT(base != nullptr, "base != NULL");
  if (buf == nullptr || base == nullptr) return qs::fail(3, static_cast<char *>(nullptr));
  std::string s = qs::build_file_name(dir, base, ext);
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

char *TutBuildDirName(char *buf, const char *base_dir, const char *sub_dir) {
  QS_ASSERT(buf != nullptr, "buf != NULL");
  if (buf == nullptr || base_dir == nullptr || sub_dir == nullptr) {
    return qs::fail(3, static_cast<char *>(nullptr));
  }
  std::string s = qs::build_file_name(base_dir, sub_dir, nullptr);
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

// The caller owns *base_return. An ordinary name is returned unchanged and dir is not touched; too
// long or special names go to hash_base_name, which sets the pointer to null on failure.
T_BOOL TutBuildBaseName(const char *dir, const char *name, char **base_return, T_BOOL create_files) {
  if (dir == nullptr || name == nullptr || base_return == nullptr) return qs::fail(3, T_FALSE);
  if (create_files != T_TRUE && create_files != T_FALSE) return qs::fail(7, T_FALSE);
  size_t len = std::strlen(name);
  *base_return = static_cast<char *>(T_MALLOC(std::max<size_t>(len + 1, 9), "base name"));
  std::memcpy(*base_return, name, len + 1);
  const char *env = std::getenv("QS_MAX_BASE_NAME");
  // Text that is not a number reads as 0, which sends every name to the hash.
  long limit = env != nullptr ? std::atol(env) : 255;
  if (static_cast<long long>(len) <= limit && !special_base_name(name)) return T_TRUE;
  return hash_base_name(dir, name, base_return, create_files);
}

T_BOOL TutSetCheckOnly(T_BOOL check_only) {
  qs::ProcessLock lock;
  g_check_only = check_only;
  // Returns the new setting, not success: T_FALSE here does not mean failure.
  return check_only;
}

char *TutGetFileName(const char *path, char *buf) {
  QS_ASSERT(path != nullptr, "path != NULL");
  if (path == nullptr) return qs::fail(3, static_cast<char *>(nullptr));
  const char *slash = std::strrchr(path, '/');
  // "/a/b" gives "b", "/a/" gives an empty name, and a path without a slash is returned whole.
  const char *name = slash != nullptr ? slash + 1 : path;
  if (buf != nullptr) {
    // memmove, because buf may be the path's own memory.
    std::memmove(buf, name, std::strlen(name) + 1);
    return buf;
  }
  qs::ProcessLock lock;
  // Overwritten by the next call without a buffer, so the caller must copy a result it wants to
  // keep.
  qs::copy_bounded(g_file_name_buf, sizeof g_file_name_buf, name);
  return g_file_name_buf;
}

T_BOOL TutFileExplodeName(const char *path, char **dir_ptr, char **base_ptr, char **ext_ptr) {
  if (path == nullptr || dir_ptr == nullptr || base_ptr == nullptr || ext_ptr == nullptr) {
    return qs::fail(3, T_FALSE);
  }
  *dir_ptr = *base_ptr = *ext_ptr = nullptr;
  std::string copy = path;
  size_t slash = copy.rfind('/');
  size_t dot = copy.rfind('.');
  std::string ext;
  // The dot must follow the last slash and have text after it: "a.d/b" has no extension, and "b."
  // keeps its dot in the base. "/a/b.c" splits into "/a", "b" and "c".
  bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                 dot + 1 < copy.size();
  if (has_ext) {
    ext = copy.substr(dot + 1);
    copy.resize(dot);
  }
  std::string dir;
  std::string base;
  if (slash != std::string::npos) {
    base = copy.substr(std::min(slash + 1, copy.size()));
    dir = slash == 0 ? std::string("/") : copy.substr(0, slash);
  } else {
    dir = ".";
    base = copy;
  }
  // Nothing has been allocated yet, so a refused path leaves all three results null.
  if (base.empty() || base == "." || base == ".." || base.back() == '/') return qs::fail(7, T_FALSE);
  *dir_ptr = dup_checked(dir, "directory name");
  *base_ptr = dup_checked(base, "base name");
  *ext_ptr = dup_checked(ext, "extension");
  return T_TRUE;
}

// ---- tests and simple operations --------------------------------------------------------------

T_BOOL TutFileExists(const char *name) {
  if (name == nullptr) return qs::fail(3, T_FALSE);
  // Tests readability: a file that exists but may not be read counts as missing.
  if (access(name, R_OK) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TutFileWritable(const char *name) {
  if (name == nullptr) return T_FALSE;
  // A negative answer is not an error here, so the error state of the caller is preserved.
  qs::ErrStateGuard keep;
  return access(name, W_OK) == 0 ? T_TRUE : T_FALSE;
}

int TutDeleteFile(const char *name) {
  // Follows the convention of remove: 0 is success and -1 failure, unlike the T_BOOL functions.
  if (name == nullptr) {
    TutErrNumSet(3);
    errno = EFAULT;
    return -1;
  }
  return std::remove(name);
}

T_BOOL TutBackupFile(const char *name) {
  if (name == nullptr) return qs::fail(3, T_FALSE);
  {
    qs::ErrStateGuard keep;
    if (access(name, R_OK) != 0) return T_TRUE;  // nothing readable to keep
  }
  std::string suffix;
  // An unknown option means that no backup is wanted, which counts as success; only a read error
  // fails.
  switch (qs::option_str("backup_name", "~", &suffix)) {
    case qs::OptionRead::kUnknown:
      return T_TRUE;
    case qs::OptionRead::kError:
      return T_FALSE;
    case qs::OptionRead::kValue:
      break;
  }
  std::string backup = qs::format("%s%s", name, suffix.c_str());
  // With suffix "~", "a.log" becomes "a.log~". rename replaces an earlier backup, so one
  // generation is kept.
  if (std::rename(name, backup.c_str()) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TutFileGetSize(const char *name, int *size) {
  if (name == nullptr || size == nullptr) return qs::fail(3, T_FALSE);
  struct stat st;
  if (stat(name, &st) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  // The result is an int; a larger size is reported as EOVERFLOW instead of being cut.
  if (st.st_size > INT_MAX) {
    TutErrNumSetC(EOVERFLOW);
    return T_FALSE;
  }
  *size = static_cast<int>(st.st_size);
  return T_TRUE;
}

T_BOOL TutGetTmpFilePath(char *buf) {
  if (buf == nullptr) return qs::fail(3, T_FALSE);
  std::string dir;
  if (!tmp_file_path(&dir)) return T_FALSE;
  std::memcpy(buf, dir.c_str(), dir.size() + 1);
  return T_TRUE;
}

// ---- the open-file table ----------------------------------------------------------------------

FILE *TutFOpen(const char *name, const char *mode) {
  // The stream gets no table record, so it must be closed with fclose; TutCloseFile would answer
  // with error 8.
  if (name == nullptr || mode == nullptr) return qs::fail(3, static_cast<FILE *>(nullptr));
  FILE *f = std::fopen(name, mode);
  if (f == nullptr) TutErrNumSetC(0);
  return f;
}

FILE *TutOpenFile(const char *name, const char *mode) { return table_open(name, mode, false); }

FILE *TutLookupFile(const char *name) {
  if (name == nullptr) return qs::fail(3, static_cast<FILE *>(nullptr));
  // The reference count stays as it is: the caller borrows the stream and must not close it on
  // account of this call.
  qs::ProcessLock lock;
  // Records hold expanded names: "~/x" finds what TutOpenFile("~/x") opened.
  const std::string path = expand_home(name);
  T_FILE_NODE n = find_node([name, &path](T_FILE_NODE r) {
    return std::strcmp(r->fname, name) == 0 || path == r->fname;
  });
  if (n == nullptr) return qs::fail(8, static_cast<FILE *>(nullptr));
  return n->file_ptr;
}

T_BOOL TutCloseFile(FILE *file) {
  if (file == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  if (QS_DBG(T_DBG_FILE)) TutDebug("Entering TutCloseFile(%p)\n", static_cast<void *>(file));
  T_FILE_NODE n = node_of_stream(file);
  if (n == nullptr) return qs::fail(8, T_FALSE);
  // Earlier holders only give up their reference; the last one closes the stream.
  if (--n->ref_count > 0) return T_TRUE;
  // The hook in force now is used, even if the stream was opened under another one, so the open
  // and close hooks must fit together.
  int rc = g_close_func != nullptr ? g_close_func(file) : std::fclose(file);
  // The record goes even if closing failed, because the stream is unusable afterwards. The warning
  // needs fname, so it comes before free_node.
  if (rc != 0) TutWarning("TutCloseFile: fclose (fname %s) returned %ld\n", n->fname, static_cast<long>(rc));
  free_node(n);
  return T_TRUE;
}

T_BOOL TutFlushFile(FILE *file) {
  if (file == nullptr) return qs::fail(3, T_FALSE);
  if (std::fflush(file) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TutSetFileOpenFunc(T_FILE_OPEN_FUNC func) {
  qs::ProcessLock lock;
  // A null pointer brings back TutFOpen.
  g_open_func = func;
  return T_TRUE;
}

T_BOOL TutSetFileCloseFunc(T_FILE_CLOSE_FUNC func) {
  qs::ProcessLock lock;
  g_close_func = func;
  return T_TRUE;
}

T_PTR TutFileTraverse(T_FILE_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(3, static_cast<T_PTR>(nullptr));
  qs::ProcessLock lock;
  if (g_files != nullptr) {
    for (T_DEQUE p = g_files->next; p != g_files;) {
      T_DEQUE next = p->next;  // the function may close the file it is handed
      // Runs with the process mutex held. The function may close its own file, but not the one
      // after it, since next already points there.
      T_PTR result = func(as_node(p), arg);
      if (result != nullptr) return result;
      p = next;
    }
  }
  // Clears the error number so that a full walk can be told from the null returned for a missing
  // function.
  TutErrNumSet(0);
  return nullptr;
}

T_BOOL TutFileExamine(void) {
  const char *name = "files.dmp";
  FILE *f = qs::open_library_file(name, "w");
  if (f == nullptr) {
    TutWarning("Cannot open files.dmp for writing.\n");
    return T_FALSE;
  }
  std::fprintf(f, "     Open Files\n\n");
  // files.dmp is itself in the table by now, so the listing includes it.
  TutFileTraverse(dump_one_file, f);
  // Closing writes out the buffer before the editor reads the file.
  TutCloseFile(f);
  return TutEditFile(name, 1);
}

// ---- showing files -----------------------------------------------------------------------------

T_BOOL TutCatFile(const char *name) {
  if (name == nullptr) return qs::fail(3, T_FALSE);
  // A plain open: the file may be held open for writing in the table (TutViewFilePtr).
  FILE *f = TutFOpen(name, "r");
  if (f == nullptr) {
    TutWarning("TutCatFile: could not open file <%s> for reading.\n", name);
    return T_FALSE;
  }
  int c;
  while ((c = std::getc(f)) != EOF) TutOut("%c", c);
  std::fclose(f);
  return T_TRUE;
}

T_BOOL TutEditFile(const char *name, int line) {
  if (name == nullptr) return qs::fail(3, T_FALSE);
  {
    qs::ProcessLock lock;
    T_FILE_NODE n = find_node([name](T_FILE_NODE r) { return std::strcmp(r->fname, name) == 0 && writes(r); });
    // Brings buffered output to disk so that the editor shows it. The lock ends with this block
    // and is not held by this function while the editor runs.
    if (n != nullptr && n->file_ptr != nullptr) std::fflush(n->file_ptr);
  }
  return show_file(name, line);
}

// The caller must go on with the returned stream, as the old one may have been closed. The result
// is null if the file could not be reopened.
FILE *TutViewFilePtr(FILE *file) {
  if (file == nullptr) return qs::fail(3, static_cast<FILE *>(nullptr));
  qs::ProcessLock lock;
  T_FILE_NODE n = node_of_stream(file);
  if (n == nullptr) {
    TutWarning("TutViewFilePtr: could not find file %p (fd %d).\n", static_cast<void *>(file), fileno(file));
    return file;
  }
  QS_ASSERT(writes(n), "file_node->mode[0] == 'w' || file_node->mode[0] == 'a'");
  std::string name = n->fname;
  if (n->ref_count > 1) {
    // Other holders write to this stream: show what has been written, keep it open.
    std::fflush(file);
    show_file(name.c_str(), 1);
    return file;
  }
  // Closes only the stream, not through TutCloseFile, so that the record and its reference survive
  // the viewing.
  std::fclose(file);
  show_file(name.c_str(), 1);
  // Reopening with "w" would empty the file. The record keeps its old mode, so later opens must
  // still ask for that one.
  n->file_ptr = TutFOpen(name.c_str(), "a");
  if (n->file_ptr == nullptr) TutWarning("TutViewFilePtr: could not reopen file <%s>.\n", name.c_str());
  return n->file_ptr;
}

// ---- directory search lists ---------------------------------------------------------------

T_PATH TutPathCreate(void) { return static_cast<T_PATH>(T_CALLOC(sizeof(T_PTR_QUEUE), "T_PATH")); }

T_PATH TutPathAddDir(T_PATH path, const char *dir) {
  QS_ASSERT(path != nullptr, "path != NULL");
  if (path == nullptr) return qs::fail(3, static_cast<T_PATH>(nullptr));
  // The list holds its own copy, so the caller's string may go away. A null dir adds nothing.
  if (dir != nullptr) TutPqAdd(path, dup_checked(dir, "search directory"));
  return path;
}

void TutPathDeleteDir(T_PATH path, const char *dir) {
  QS_ASSERT(path != nullptr, "path != NULL");
  if (path == nullptr || dir == nullptr) return;
  for (T_PQ_NODE n = path->front; n != nullptr; n = n->next) {
    if (TutStrCmpi(static_cast<const char *>(n->item), dir) == 0) {
      // The string is taken from the node before deletion and freed after it. The loop must end
      // here because n may no longer be used; a second equal entry stays.
      T_PTR item = n->item;
      TutPqDelete(path, item);
      T_FREE(item, "search directory");
      return;
    }
  }
}

T_PTR TutPathForEachDir(T_PATH path, T_PATH_TRAV_FUNC func, T_PTR arg) {
  QS_ASSERT(path != nullptr, "path != NULL");
  if (path == nullptr || func == nullptr) return qs::fail(3, static_cast<T_PTR>(nullptr));
  for (T_PQ_NODE n = path->front; n != nullptr;) {
    // Read before the call, so the function may delete the directory it was handed.
    T_PQ_NODE next = n->next;
    T_PTR result = func(static_cast<const char *>(n->item), arg);
    if (result != nullptr) return result;
    n = next;
  }
  return nullptr;
}

void TutPathDestroy(T_PATH path) {
  if (path == nullptr) return;
  T_PTR item;
  while ((item = TutPqPop(path)) != nullptr) T_FREE(item, "search directory");
  T_FREE(path, "T_PATH");
}

char *TutPathFindFile(T_PATH path, const char *name, char *buf) {
  if (name == nullptr) return nullptr;
  std::string lower = name;
  // Only the file name is lowered; directories keep their spelling.
  TutStrLwr(lower.data(), lower.c_str());
  // Locked only when the shared buffer is used; a caller with its own buffer needs no lock here.
  std::optional<qs::ProcessLock> lock;
  char *out = buf;
  size_t cap = SIZE_MAX;
  if (out == nullptr) {
    lock.emplace();
    out = g_find_buf;
    cap = sizeof g_find_buf;
  }
  auto found = [&](const std::string &candidate) {
    // Without a buffer, a candidate that does not fit is skipped rather than cut. For the caller's
    // buffer there is no limit, so it must be large enough for any candidate.
    if (candidate.size() >= cap || !TutFileExists(candidate.c_str())) return false;
    std::memcpy(out, candidate.c_str(), candidate.size() + 1);
    return true;
  };
  // Without a list the lowered name is tried as it stands.
  if (path == nullptr) return found(lower) ? out : nullptr;
  for (T_PQ_NODE n = path->front; n != nullptr; n = n->next) {
    if (found(qs::build_file_name(static_cast<const char *>(n->item), lower.c_str(), nullptr))) return out;
  }
  if (buf != nullptr) buf[0] = '\0';
  return nullptr;
}

// ---- the dump file ---------------------------------------------------------------------------

FILE *TutDumpOpen(void) { return dump_open("w"); }

FILE *TutDumpOpenAppend(void) { return dump_open("a"); }

void TutDumpOutVa(const char *format, va_list args) {
  if (format == nullptr) return;
  qs::ProcessLock lock;
  // The first output opens the dump on demand. The lock covers the test and the print, so no other
  // thread can close the dump in between.
  if (g_dump_file == nullptr && TutDumpOpen() == nullptr) {
    TutWarning("TutDumpOutVa: dump file is not open.\n");
    // The text goes to the normal output instead of being lost.
    TutVOut(format, args);
    return;
  }
  std::vfprintf(g_dump_file, format, args);
}

void TutDumpOut(const char *format, ...) {
  va_list args;
  va_start(args, format);
  TutDumpOutVa(format, args);
  va_end(args);
}

T_BOOL TutDumpClose(void) {
  qs::ProcessLock lock;
  if (g_dump_file == nullptr) return qs::fail(8, T_FALSE);
  FILE *f = g_dump_file;
  // Cleared before closing, so the dump counts as closed even if TutCloseFile fails. The name
  // stays for TutDumpView and TutDumpRemove.
  g_dump_file = nullptr;
  return TutCloseFile(f);
}

T_BOOL TutDumpView(void) {
  qs::ProcessLock lock;
  if (g_dump_name == nullptr) return qs::fail(8, T_FALSE);
  // Closing first puts the whole dump on disk. Output after viewing starts a new dump under the
  // same name.
  if (g_dump_file != nullptr && !TutDumpClose()) TutWarning("TutDumpView: TutDumpClose failed.\n");
  TutEditFile(g_dump_name, 1);
  return T_TRUE;
}

T_BOOL TutDumpRemove(void) {
  qs::ProcessLock lock;
  if (g_dump_name == nullptr) return qs::fail(8, T_FALSE);
  // An open dump must be closed first; error 6 says so.
  if (g_dump_file != nullptr) return qs::fail(6, T_FALSE);
  if (std::remove(g_dump_name) != 0) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TutDumpGetName(char **name_return) {
  if (name_return == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  if (g_dump_name == nullptr) return qs::fail(8, T_FALSE);
  *name_return = g_dump_name;
  // Hands out the library's own string: the caller must not free it, and a later failed open of
  // the dump invalidates it.
  return T_TRUE;
}

}  // extern "C"
