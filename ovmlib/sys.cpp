// Thin operating-system helpers: user, node, processes, database instance variables, sleeping
// and signals.  The helpers that return text use process-wide buffers without a lock.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovm_internal.h"

namespace {

// The text getters return these buffers themselves, so a caller must copy the text to keep it
// beyond the next call.
char g_user[50];
char g_system[sizeof(utsname::nodename)];
char g_sqlnet[] = "/etc/sqlnet";
constexpr size_t kDbStringMax = 484;

// The whole of a small file of /proc, or false (the process may end while it is read).
bool read_proc_file(const std::string &path, std::string *bytes) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, for example by
  // ovm_sys_submit.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  char buf[4096];
  // Files of /proc commonly report a size of 0, so the length is found by reading until read gives
  // 0; a negative result makes the function return false.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// The status line of one process: its id and its command line with blanks between the
// arguments ("[name]" for a process without one, as the listing shows kernel threads).
bool status_line(const char *pid, std::string *line) {
  std::string base = std::string("/proc/") + pid;
  std::string cmd;
  if (!read_proc_file(base + "/cmdline", &cmd)) return false;
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  // Trailing terminators are already gone, so those left separate arguments: "ls\0-l\0" has become
  // "ls\0-l" and now turns into "ls -l".
  for (char &c : cmd)
    if (c == '\0') c = ' ';
  if (cmd.empty()) {
    std::string name;
    if (!read_proc_file(base + "/comm", &name)) return false;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    cmd = "[" + name + "]";
  }
  *line = std::string(pid) + " " + cmd;
  return true;
}

}  // namespace

extern "C" {

T_STR ovm_sys_get_user(void) {
  const char *name = std::getenv("LOGNAME");
  if (name == nullptr) {
    ovm_msg_put(OVM_MSG_ERROR, "Environment variable LOGNAME is not defined\n");
    qs::copy_bounded(g_user, sizeof g_user, "unknown");
  } else {
    qs::copy_bounded(g_user, sizeof g_user, name);
  }
  return g_user;
}

T_STR ovm_sys_get_system(void) {
  utsname u{};
  if (uname(&u) != 0) {
    ovm_sys_err("get_system (uname)");
    return nullptr;
  }
  qs::copy_bounded(g_system, sizeof g_system, u.nodename);
  return g_system;
}

T_INT4 ovm_sys_get_pid(void) { return static_cast<T_INT4>(getpid()); }

T_INT4 ovm_sys_proc_exists(T_INT4 pid) { return kill(static_cast<pid_t>(pid), 0) == 0 ? 1 : 0; }

// Counts the processes whose status line contains name as a case-sensitive substring. The line
// includes the id and the arguments, so "ftp" counts "812 qsftp -v" and also "813 vi ftp.txt".
T_INT4 ovm_sys_pname_count(T_CONST_STR name) {
  if (name == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 0);
  DIR *dir = opendir("/proc");
  if (dir == nullptr) {
    ovm_sys_err("sys_proc_exists(popen)");
    return 0;
  }
  T_INT4 count = 0;
  std::string line;
  while (dirent *entry = readdir(dir)) {
    const char *pid = entry->d_name;
    // Process directories have purely numeric names: for "812" both lengths are 3, while "self"
    // gives 0 against 4 and is skipped.
    if (*pid == '\0' || std::strspn(pid, "0123456789") != std::strlen(pid)) continue;
    if (status_line(pid, &line) && line.find(name) != std::string::npos) ++count;
  }
  closedir(dir);
  return count;
}

T_STR ovm_sys_get_instance(void) { return std::getenv("ybinst"); }

T_INT4 ovm_sys_submit(T_CONST_STR command) {
  if (command != nullptr) {
    int status = std::system(command);
    static_cast<void>(status);
  }
  return 0;
}

// Splits spec at its first tilde: "PROD~/opt/db" sets ORACLE_SID to "PROD" and ORACLE_HOME to
// "/opt/db". Without a tilde ORACLE_HOME is left as it was. Each part may have up to 484
// characters.
T_INT4 ovm_sys_switch_dbinst(T_CONST_STR spec) {
  if (spec == nullptr) {
    ovm_msg_put(OVM_MSG_ERROR, "sys_switch_dbinst() - sid_string is NULL\n");
    return -1;
  }
  std::string sid(spec);
  if (size_t tilde = sid.find('~'); tilde != std::string::npos) {
    // Taken before the resize below, which cuts this text off.
    std::string home = sid.substr(tilde + 1);
    sid.resize(tilde);
    if (home.size() > kDbStringMax) {
      ovm_msg_put(OVM_MSG_ERROR, "sys_switch_dbinst() - home dir string too long \n");
      return -1;
    }
    setenv("ORACLE_HOME", home.c_str(), 1);
  }
  if (sid.size() > kDbStringMax) {
    ovm_msg_put(OVM_MSG_ERROR, "sys_switch_dbinst() - sid string too long \n");
    return -1;
  }
  setenv("ORACLE_SID", sid.c_str(), 1);
  return 0;
}

T_STR ovm_sys_sqlnet_alias_fn(void) { return g_sqlnet; }

// An empty value counts as unset, so after ovm_sys_switch_dbinst("~/opt/db"), which stores an
// empty ORACLE_SID, this returns null.
T_STR ovm_sys_get_dbinst(void) {
  char *sid = std::getenv("ORACLE_SID");
  return sid != nullptr && *sid != '\0' ? sid : nullptr;
}

T_INT4 ovm_sys_newgroup(void) { return setpgid(0, 0); }

// Collects the children that have already ended and does not wait for the others: WNOHANG gives 0
// while children still run and -1 when none are left, and both end the loop. value is handed back
// unchanged.
T_INT4 ovm_sys_reap_children(T_INT4 value) {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
  return value;
}

// The pointer handed out refers to the environment itself, so the caller must not free it, and a
// later setenv of that name may invalidate it. An unset variable gives -1 and leaves *value_return
// untouched.
T_INT4 ovm_sys_get_envvbl(T_CONST_STR name, T_STR *value_return) {
  if (name == nullptr || value_return == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, -1);
  char *value = std::getenv(name);
  if (value == nullptr) return -1;
  *value_return = value;
  return 0;
}

T_INT4 ovm_sys_usleep(T_INT4 microseconds) {
  if (microseconds > 0) {
    // The microsecond part of a timeval must stay below one million, so 2500000 becomes 2 seconds
    // and 500000 microseconds.
    timeval tv{microseconds / 1000000, microseconds % 1000000};
    select(0, nullptr, nullptr, nullptr, &tv);
  }
  return microseconds;
}

T_INT4 ovm_sys_proc_kill(T_INT4 pid) { return kill(static_cast<pid_t>(pid), SIGKILL); }

// SIGTERM can be caught or ignored, so a return of 0 means that the signal was sent, not that the
// process has ended.
T_INT4 ovm_sys_proc_term(T_INT4 pid) { return kill(static_cast<pid_t>(pid), SIGTERM); }

T_INT4 ovm_sys_increase_tablesize(void) { return 0; }

}  // extern "C"
