// The receiving half of the file transfer: the handlers of begin, data and end messages, free-
// space queries and remote commands, name translation and directory creation.
//
// A received file is written only below one of the roots of ovm_ftp_roots: the destination and
// the file name are checked as text (no ".." component, a plain file name), the directories are
// walked from the root without following symbolic links (missing ones are made on the way), and
// the data go to a private temporary file beside the target that a good end renames over it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ovm_internal.h"

namespace {

// ---- options ----

std::vector<std::string> option_list(const char *name) {
  std::vector<std::string> out;
  qs::ErrStateGuard keep;
  T_OPTION o = TutOptionLookup(name);
  T_OPTION_LIST_NODE list = nullptr;
  if (o == nullptr || !TutOptionGetStrList(o, &list)) return out;
  for (; list != nullptr; list = list->next)
    if (list->string != nullptr && list->string[0] != '\0') out.emplace_back(list->string);
  return out;
}

bool option_bool(const char *name) {
  qs::ErrStateGuard keep;
  T_OPTION o = TutOptionLookup(name);
  T_BOOL v = T_FALSE;
  return o != nullptr && TutOptionGetBool(o, &v) && v;
}

// The transfer user: ORVEUSER, else the option ovm_ftp_user, else "orvendal".
std::string transfer_user() {
  if (const char *e = std::getenv("ORVEUSER"); e != nullptr && *e != '\0') return e;
  std::string v;
  if (qs::ovm::option_text("ovm_ftp_user", &v) == qs::ovm::Opt::kValue && !v.empty()) return v;
  return "orvendal";
}

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool lookup_user(const std::string &name, User *user) {
  struct passwd pw {};
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  *user = {name, pw.pw_uid, pw.pw_gid};
  return true;
}

// Whether the message's sender is one of the patterns; `empty_means` when there are none.
bool sender_allowed(T_IPC_MSG msg, const char *option, bool empty_means) {
  std::vector<std::string> patterns = option_list(option);
  if (patterns.empty()) return empty_means;
  for (const std::string &p : patterns)
    if (qs::ovm::sender_is(msg, p.c_str())) return true;
  return false;
}

std::string sender_of(T_IPC_MSG msg) {
  T_STR s = nullptr;
  qs::ErrStateGuard keep;
  return TipcMsgGetSender(msg, &s) && s != nullptr ? s : "";
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- paths ----

// The components of an absolute path (a relative one is taken from "/"), "." and empty pieces
// dropped; false for a ".." component.
bool components(const std::string &path, std::vector<std::string> *out) {
  out->clear();
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(at, slash - at);
    if (piece == "..") return false;
    if (!piece.empty() && piece != ".") out->push_back(piece);
    at = slash + 1;
  }
  return true;
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Opens the directory of the path below one of the roots, walking from the root without
// following symbolic links and, with `create`, making missing directories (0755) on the way.
// -1 when the path lies outside every root or cannot be walked.
int open_below_root(const std::string &path, bool create) {
  std::vector<std::string> want;
  if (!components(path, &want)) return -1;
  for (const std::string &root_text : option_list("ovm_ftp_roots")) {
    char real[PATH_MAX];
    if (realpath(root_text.c_str(), real) == nullptr) continue;
    std::vector<std::string> root;
    components(real, &root);
    if (root.size() > want.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < root.size() && prefix; ++i) prefix = root[i] == want[i];
    if (!prefix) continue;
    Fd dir(open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = root.size(); i < want.size() && dir.fd >= 0; ++i) {
      const char *piece = want[i].c_str();
      int next = openat(dir.fd, piece, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create && mkdirat(dir.fd, piece, 0755) == 0)
        next = openat(dir.fd, piece, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      dir = Fd(next);
    }
    if (dir.fd >= 0) {
      int fd = dir.fd;
      dir.fd = -1;
      return fd;
    }
  }
  return -1;
}

// Whether a file name may be used as it stands: not empty, ".", "..", no "/" or backslash.
bool plain_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

std::string translated(const std::string &text, bool *ok = nullptr) {
  T_STR out = nullptr;
  if (!TovFtpTranslateFileName(text.c_str(), &out)) {
    if (ok != nullptr) *ok = false;
    return text;
  }
  if (ok != nullptr) *ok = true;
  std::string s = out;
  T_FREE(out, "ftp name");
  return s;
}

// ---- transfers ----

struct Profile {
  T_INT4 version = 0;
  T_INT4 counter = 0;
  std::string file_name, directory, sender, data_subject;
  T_INT4 node_index = 0;
  Fd dir;               // the directory of the target
  Fd file;              // the temporary file
  std::string temp_name, target_name;

  ~Profile() {
    // A transfer that did not end well leaves nothing behind.
    if (file.fd >= 0 && dir.fd >= 0 && !temp_name.empty()) unlinkat(dir.fd, temp_name.c_str(), 0);
  }
};

// The transfer table: data subject (compared without case) -> profile.
std::map<std::string, std::unique_ptr<Profile>> &transfer_table() {
  static auto *table = new std::map<std::string, std::unique_ptr<Profile>>;
  return *table;
}

T_IPC_MT mt(T_INT4 number) { return TipcMtLookupByNum(number); }

void send_end_ack(const std::string &to, T_INT4 version, const char *status, T_INT4 index) {
  qs::ErrStateGuard keep;
  TipcSrvMsgWrite(to.c_str(), mt(T_MT_OVM_QSFTP_END_ACK), T_TRUE, T_IPC_FT_INT4, version, T_IPC_FT_STR, status,
                  T_IPC_FT_INT4, index, nullptr);
  TipcSrvFlush();
}

// A transfer that fails here: the receiver's log says why, and so does the failure answer, in
// a field after the three every sender reads.
void refuse(const std::string &to, T_INT4 version, T_INT4 index, const std::string &file, const std::string &cause) {
  TutWarning("File transfer of <%s> from <%s> failed: %s.\n", file.c_str(), to.c_str(), cause.c_str());
  qs::ErrStateGuard keep;
  TipcSrvMsgWrite(to.c_str(), mt(T_MT_OVM_QSFTP_END_ACK), T_TRUE, T_IPC_FT_INT4, version, T_IPC_FT_STR, "FAILURE",
                  T_IPC_FT_INT4, index, T_IPC_FT_STR, cause.c_str(), nullptr);
  TipcSrvFlush();
}

std::string os_error() { return std::strerror(errno); }

// Why a destination directory is not one this receiver writes to.
std::string outside_roots(const std::string &dest, const std::string &directory) {
  if (option_list("ovm_ftp_roots").empty()) return "refused: the receiver has no ovm_ftp_roots";
  if (dest.find('%') != std::string::npos && !option_bool("ovm_ftp_expand_vars"))
    return "refused: <" + dest + "> is not expanded (the receiver's ovm_ftp_expand_vars is off) and is not below its ovm_ftp_roots";
  return "refused: <" + directory + "> is not below the receiver's ovm_ftp_roots";
}

// Ends a transfer: stops the subscription and drops the profile (its temporary file with it,
// unless it was renamed over the target).
void drop_transfer(const std::string &key) {
  auto &table = transfer_table();
  auto it = table.find(key);
  if (it == table.end()) return;
  {
    qs::ErrStateGuard keep;
    TipcSrvSubjectSetSubscribe(it->second->data_subject.c_str(), T_FALSE);
  }
  table.erase(it);
}

// The temporary file beside the target, given to the transfer user when there is one.
bool open_temp(Profile *p) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "." + p->target_name + ".qsftp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    if (name.size() > NAME_MAX) name = ".qsftp-" + std::to_string(getpid()) + "-" + std::to_string(counter);
    int fd = qs::create_private_file(p->dir.fd, name.c_str());
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    p->file = Fd(fd);
    p->temp_name = name;
    User user;
    if (lookup_user(transfer_user(), &user) && fchown(fd, user.uid, user.gid) != 0 && geteuid() == 0) {
      unlinkat(p->dir.fd, name.c_str(), 0);
      p->file.reset();
      return false;
    }
    return true;
  }
  return false;
}

// A good end: the file gets the mode a newly written file would and replaces the target.
bool finish(Profile *p) {
  const mode_t mask = umask(022);
  umask(mask);
  if (fchmod(p->file.fd, 0666 & ~mask) != 0) return false;
  if (renameat(p->dir.fd, p->temp_name.c_str(), p->dir.fd, p->target_name.c_str()) != 0) return false;
  p->temp_name.clear();
  return true;
}

bool write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

T_IPC_MSG msg_of(T_CB_DATA data) { return reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg; }

void cb_begin(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_INT4 version = 0, index = 0;
  T_STR name = nullptr, dest = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextInt4(msg, &version) || !TipcMsgNextStr(msg, &name) ||
        !TipcMsgNextStr(msg, &dest) || !TipcMsgNextInt4(msg, &index) || name == nullptr || dest == nullptr)
      return;
  }
  const std::string sender = sender_of(msg);
  if (sender.empty()) return;
  if (!sender_allowed(msg, "ovm_ftp_senders", true)) {
    refuse(sender, version, index, name, "refused: the sender is not one of the receiver's ovm_ftp_senders");
    return;
  }
  auto p = std::make_unique<Profile>();
  p->version = version;
  p->node_index = index;
  p->file_name = name;
  p->directory = translated(dest);
  p->sender = sender;
  p->data_subject = sender + "/" + p->file_name;
  const std::string key = lower(p->data_subject);
  // A second begin for the same data subject ends the first transfer.
  drop_transfer(key);

  // The path: the destination as received followed directly by the file name, translated.
  const std::string path = translated(std::string(dest) + name);
  const size_t slash = path.rfind('/');
  const std::string target_dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  p->target_name = slash == std::string::npos ? path : path.substr(slash + 1);
  const bool names_ok = plain_name(p->file_name) && plain_name(translated(p->file_name)) && plain_name(p->target_name);
  std::vector<std::string> ignored;
  if (!names_ok) {
    refuse(sender, version, index, name, "refused: <" + p->file_name + "> is not a plain file name");
    return;
  }
  Fd made(components(p->directory, &ignored) ? open_below_root(p->directory, true) : -1);
  if (made.fd < 0) {
    refuse(sender, version, index, name, outside_roots(dest, p->directory));
    return;
  }
  made.reset();
  Profile *prof = p.get();
  transfer_table()[key] = std::move(p);
  {
    qs::ErrStateGuard keep;
    TipcSrvSubjectSetSubscribe(prof->data_subject.c_str(), T_TRUE);
    TipcSrvMsgWrite(sender.c_str(), mt(T_MT_OVM_QSFTP_BEGIN_ACK), T_TRUE, T_IPC_FT_INT4, version, T_IPC_FT_STR,
                    "SUCCESS", T_IPC_FT_INT4, index, nullptr);
    TipcSrvFlush();
  }
  prof->dir = Fd(open_below_root(target_dir, false));
  if (prof->dir.fd < 0) {
    refuse(sender, version, index, name, outside_roots(dest, target_dir));
    drop_transfer(key);
  } else if (!open_temp(prof)) {
    refuse(sender, version, index, name, "write error: cannot create a file in <" + target_dir + ">: " + os_error());
    drop_transfer(key);
  }
}

// The transfer a data or end message belongs to, when it comes from that transfer's sender.
Profile *transfer_of(T_IPC_MSG msg, std::string *key) {
  T_STR dest = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgGetDest(msg, &dest) || dest == nullptr) return nullptr;
  }
  *key = lower(dest);
  auto &table = transfer_table();
  auto it = table.find(*key);
  if (it == table.end()) return nullptr;
  return qs::ovm::sender_is(msg, it->second->sender.c_str()) ? it->second.get() : nullptr;
}

void cb_data(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_INT4 version = 0, chunk = 0;
  T_PTR bytes = nullptr;
  T_INT4 size = 0;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextInt4(msg, &version) || !TipcMsgNextInt4(msg, &chunk) ||
        !TipcMsgNextBinary(msg, &bytes, &size) || size < 0)
      return;
  }
  std::string key;
  Profile *p = transfer_of(msg, &key);
  if (p == nullptr) return;
  if (chunk != p->counter) {
    refuse(p->sender, p->version, p->node_index, p->file_name,
           "chunk " + std::to_string(chunk) + " arrived where chunk " + std::to_string(p->counter) + " was due");
    drop_transfer(key);
    return;
  }
  ++p->counter;
  if (!write_all(p->file.fd, static_cast<const char *>(bytes), static_cast<size_t>(size))) {
    refuse(p->sender, p->version, p->node_index, p->file_name, "write error: " + os_error());
    drop_transfer(key);
  }
}

void cb_end(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_INT4 version = 0, count = 0;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextInt4(msg, &version) || !TipcMsgNextInt4(msg, &count)) return;
  }
  std::string key;
  Profile *p = transfer_of(msg, &key);
  if (p == nullptr) return;
  // Chunks lost at the end are never reported as a success.
  if (count != p->counter) {
    refuse(p->sender, version, p->node_index, p->file_name,
           std::to_string(p->counter) + " of " + std::to_string(count) + " chunks arrived");
  } else if (!finish(p)) {
    refuse(p->sender, version, p->node_index, p->file_name, "write error: " + os_error());
  } else {
    send_end_ack(p->sender, version, "SUCCESS", p->node_index);
  }
  drop_transfer(key);
}

void cb_space(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_INT4 version = 0;
  T_STR node = nullptr, path = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextInt4(msg, &version) || !TipcMsgNextStr(msg, &node) ||
        !TipcMsgNextStr(msg, &path) || path == nullptr)
      return;
  }
  const std::string sender = sender_of(msg);
  if (sender.empty()) return;
  if (!sender_allowed(msg, "ovm_ftp_senders", true)) {
    TutWarning("Free-space query from <%s> ignored: it is not one of ovm_ftp_senders.\n", sender.c_str());
    return;
  }
  qs::ErrStateGuard keep;
  TipcSrvMsgWrite(sender.c_str(), mt(T_MT_OVM_QSFTP_SPACE_QRY_ACK), T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_INT4,
                  TovFtpGetFSFreeSpace(path), nullptr);
  TipcSrvFlush();
}

// ---- remote commands ----

const char *const kResultFiles[] = {"wexOut.txt", "wexErr.txt", "wexPI.log", "wexRC.txt"};

struct Command {
  std::string sender, node, directory, command, arguments;
};

// A result file as an info message, one str field per line (at most 1999 characters each); a
// file that cannot be opened (a symbolic link included) gives a message without fields.
T_IPC_MSG result_msg(const char *name, bool read_it, const char *extra_line) {
  T_IPC_MSG m = TipcMsgCreate(mt(T_MT_INFO));
  if (m == nullptr) return nullptr;
  int fd = read_it ? open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr; f != nullptr) {
    char line[2000];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      size_t n = std::strlen(line);
      if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
      TipcMsgAppendStr(m, line);
    }
    std::fclose(f);
  } else if (fd >= 0) {
    close(fd);
  }
  if (extra_line != nullptr) TipcMsgAppendStr(m, extra_line);
  return m;
}

void delete_results() {
  for (const char *name : kResultFiles) unlink(name);
}

// Sends the response: the command as received, the exit status, the four result files (read from
// the working directory only once the child is in it), the reason as one more line of the first.
void send_response(const Command &c, T_INT4 status, bool in_directory, const char *reason) {
  T_IPC_MSG resp = TipcMsgCreate(mt(T_MT_OVM_QSFTP_COMMAND_RESP));
  if (resp == nullptr) return;
  TipcMsgAppendInt4(resp, 1);
  TipcMsgAppendStr(resp, c.node.c_str());
  TipcMsgAppendStr(resp, c.directory.c_str());
  TipcMsgAppendStr(resp, c.command.c_str());
  TipcMsgAppendStr(resp, c.arguments.c_str());
  TipcMsgAppendInt4(resp, status);
  bool first = true;
  for (const char *name : kResultFiles) {
    T_IPC_MSG part = result_msg(name, in_directory, first ? reason : nullptr);
    first = false;
    if (part != nullptr) {
      TipcMsgAppendMsg(resp, part);
      TipcMsgDestroy(part);
    }
  }
  TipcMsgSetDest(resp, c.sender.c_str());
  qs::ErrStateGuard keep;
  TipcSrvMsgSend(resp, T_TRUE);
  TipcSrvFlush();
  TipcMsgDestroy(resp);
  if (in_directory) delete_results();
}

// Becomes the user for good: supplementary groups, group, user, each checked, and then a check
// that the superuser's id cannot be had back.
bool become(const User &u) {
  if (initgroups(u.name.c_str(), u.gid) != 0) return false;
  if (setgid(u.gid) != 0 || setuid(u.uid) != 0) return false;
  if (getuid() != u.uid || geteuid() != u.uid || getgid() != u.gid || getegid() != u.gid) return false;
  if (u.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return false;
  return true;
}

[[noreturn]] void child_end() {
  TovTerm();
  std::exit(0);
}

[[noreturn]] void run_child(const Command &c, const std::string &line, T_INT4 user_flag) {
  if (geteuid() == 0 && (user_flag == 0 || !option_bool("ovm_ftp_allow_root"))) {
    User user;
    if (!lookup_user(transfer_user(), &user)) {
      send_response(c, -1, false, "User does not exists on the target system.");
      child_end();
    }
    if (!become(user)) {
      send_response(c, -1, false, "Unable to switch to the user on the target system.");
      child_end();
    }
  }
  std::string dir = translated(c.directory);
  if (!TovFtpCreateRecursiveDirectory(dir.c_str())) {
    send_response(c, -1, false, "Unable to create the directory on the target system.");
    child_end();
  }
  if (chdir(dir.c_str()) != 0) {
    send_response(c, -1, false, "Unable to change to directory on the target system.");
    child_end();
  }
  delete_results();
  const int raw = TutSystem(line.c_str());
  if (TutDebugFilePtr() != nullptr) TutDebug("%s\n", line.c_str());
  const T_INT4 status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  send_response(c, status, true, nullptr);
  child_end();
}

void send_command_ack(const std::string &to, const char *status, const char *text) {
  qs::ErrStateGuard keep;
  TipcSrvMsgWrite(to.c_str(), mt(T_MT_OVM_QSFTP_COMMAND_ACK), T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, status,
                  T_IPC_FT_STR, text, nullptr);
  TipcSrvFlush();
}

void cb_command(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_INT4 version = 0, user_flag = 0;
  T_STR node = nullptr, dir = nullptr, command = nullptr, args = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextInt4(msg, &version) || !TipcMsgNextStr(msg, &node) ||
        !TipcMsgNextStr(msg, &dir) || !TipcMsgNextStr(msg, &command) || !TipcMsgNextStr(msg, &args) ||
        !TipcMsgNextInt4(msg, &user_flag) || node == nullptr || dir == nullptr || command == nullptr ||
        args == nullptr)
      return;
  }
  Command c{sender_of(msg), node, dir, command, args};
  if (c.sender.empty()) return;
  if (!sender_allowed(msg, "ovm_ftp_command_senders", false)) {
    TutWarning("Remote command from <%s> refused: it is not one of ovm_ftp_command_senders.\n", c.sender.c_str());
    send_command_ack(c.sender, "FAILURE", "Execution refused.");
    send_response(c, -1, false, "Remote commands from this sender are not allowed on the target system.");
    return;
  }
  const std::string line =
      translated(c.command) + " " + translated(c.arguments) + " 1>" + kResultFiles[0] + " 2>" + kResultFiles[1];
  const T_INT4 pid = TovFork("qsftpd", "%OPT unique_subject%-%INSTANCE%");
  if (pid == 0) run_child(c, line, user_flag);
  if (pid < 0) {
    send_command_ack(c.sender, "FAILURE", "Unable to fork process.");
  } else {
    send_command_ack(c.sender, "SUCCESS", "Execution started.");
  }
}

struct Handler {
  T_INT4 type;
  T_CB_FUNC func;
};
const Handler kHandlers[] = {
    {T_MT_OVM_QSFTP_BEGIN, cb_begin},         {T_MT_OVM_QSFTP_DATA, cb_data},
    {T_MT_OVM_QSFTP_END, cb_end},             {T_MT_OVM_QSFTP_SPACE_QRY, cb_space},
    {T_MT_OVM_QSFTP_COMMAND, cb_command},
};

}  // namespace

namespace qs::ovm {

void ftp_options_create() {
  struct Row {
    const char *name;
    T_OPT_TYPE type;
    const char *dflt;
  };
  const Row rows[] = {
      {"ovm_ftp_roots", T_OPT_TYPE_STRING_LIST, nullptr},  {"ovm_ftp_user", T_OPT_TYPE_STRING, "orvendal"},
      {"ovm_ftp_allow_root", T_OPT_TYPE_BOOLEAN, nullptr}, {"ovm_ftp_expand_vars", T_OPT_TYPE_BOOLEAN, nullptr},
      {"ovm_ftp_senders", T_OPT_TYPE_STRING_LIST, nullptr}, {"ovm_ftp_command_senders", T_OPT_TYPE_STRING_LIST, nullptr},
  };
  for (const Row &r : rows) {
    qs::ErrStateGuard keep;
    if (TutOptionLookup(r.name) != nullptr) continue;
    T_OPTION o = TutOptionCreate(r.name, r.type);
    if (o == nullptr) continue;
    if (r.type == T_OPT_TYPE_BOOLEAN) TutOptionSetBool(o, T_FALSE);
    if (r.dflt != nullptr) TutOptionSetStr(o, r.dflt);
  }
}

}  // namespace qs::ovm

extern "C" {

T_BOOL TovFtpSetReceive(T_BOOL on) {
  T_IPC_MT begin = TipcMtLookupByNum(T_MT_OVM_QSFTP_BEGIN);
  if (begin == nullptr) return T_FALSE;
  if (on == T_TRUE) {
    transfer_table();
    if (option_list("ovm_ftp_roots").empty())
      TutWarning("ovm_ftp_roots is empty: every file transfer to this process is refused.\n");
    for (const Handler &h : kHandlers) {
      T_IPC_MT m = TipcMtLookupByNum(h.type);
      if (m == nullptr) {
        if (h.type == T_MT_OVM_QSFTP_BEGIN) return T_FALSE;
        continue;
      }
      qs::ErrStateGuard keep;
      if (TipcSrvProcessCbLookup(m, h.func, nullptr) != nullptr) continue;
      if (TipcSrvProcessCbCreate(m, h.func, nullptr) == nullptr && h.type == T_MT_OVM_QSFTP_BEGIN) return T_FALSE;
    }
    return T_TRUE;
  }
  for (const Handler &h : kHandlers) {
    qs::ErrStateGuard keep;
    T_IPC_MT m = TipcMtLookupByNum(h.type);
    if (m == nullptr) continue;
    if (T_CB cb = TipcSrvProcessCbLookup(m, h.func, nullptr); cb != nullptr) TutCbDestroy(cb);
  }
  return T_TRUE;
}

T_BOOL TovFtpTranslateFileName(T_CONST_STR name, T_STR *result_return) {
  if (name == nullptr || result_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string text = name;
  if (option_bool("ovm_ftp_expand_vars")) {
    T_STR expanded = TovStringExpandEnvVars(name);
    if (expanded == nullptr) return T_FALSE;
    text = expanded;
  }
  if (text.empty()) return T_FALSE;
  if (text.size() > 1 && text[1] == ':') text.erase(0, 2);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      out += '/';
    }
  }
  *result_return = TutStrDup(out.c_str());
  return T_TRUE;
}

T_BOOL TovFtpCreateRecursiveDirectory(T_CONST_STR path) {
  if (path == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return T_TRUE;
  std::vector<std::string> pieces;
  std::string p = path;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    if (slash > at) pieces.push_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  if (pieces.empty()) return T_FALSE;
  std::string built;
  bool last = false;
  for (const std::string &piece : pieces) {
    built += "/" + piece;
    last = mkdir(built.c_str(), 0755) == 0;
  }
  return last ? T_TRUE : T_FALSE;
}

T_INT4 TovFtpGetFSFreeSpace(T_CONST_STR path) {
  if (path == nullptr) return -1;
  struct statvfs fs {};
  if (statvfs(path, &fs) != 0) return -1;
  const unsigned long long kb =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize) / 1024ULL;
  return kb > static_cast<unsigned long long>(INT32_MAX) ? INT32_MAX : static_cast<T_INT4>(kb);
}

}  // extern "C"
