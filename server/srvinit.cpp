// Start-up of the server: the banner, the SIGINT handler, the server's debug file, the command
// line and the start-up sequence TsrvInit.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "../ipc/srvfind_internal.h"

#include "group/group.h"
#include "internal.h"
#include "kind.h"
#include "crypt/crypt_internal.h"

extern "C" {

T_BOOL TsrvCmdModeFlag = T_FALSE;
T_BOOL TsrvNoDaemonFlag = T_FALSE;
T_STR TsrvNodeName = nullptr;
T_INT4 TsrvStopType = 0;
T_SAFE_STRING srvCmdLineOptions = {nullptr, 0, 0};
T_SAFE_STRING srvRemoteCmdLineArgs = {nullptr, 0, 0};
T_BOOL srvParentExit = T_FALSE;

}  // extern "C"

namespace {

// Every client holds a descriptor: the soft limit of open descriptors goes up to the hard limit
// at start-up, so the number of clients is bounded by what the system grants, not by the
// smaller default of a login shell.
void raise_fd_limit() {
  struct rlimit limits;
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur >= limits.rlim_max) return;
  limits.rlim_cur = limits.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limits);
}

// The switches passed on to a start on another node, word by word as typed (the same as
// srvRemoteCmdLineArgs, which joins them with blanks): a file name with a blank stays one word.
std::vector<std::string> g_remote_args;

// The write end of the daemon's ready pipe in the child; -1 without a daemon start.
int g_ready_fd = -1;

// Set by the SIGINT handler; the main loop reads it between dispatches.
volatile sig_atomic_t g_sigint = 0;

// A pipe in the server's session that the SIGINT handler writes a byte to, so that a signal
// that comes while no wait is in progress (between the main loop's test of the flag and the
// dispatcher's wait) still ends the next wait at once.  -1 until the main loop makes it.
T_INT4 g_wake_read = -1;
volatile sig_atomic_t g_wake_write = -1;

void wake_read_df(T_PTR /*source*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR /*arg*/) {
  char buf[64];
  while (read(g_wake_read, buf, sizeof buf) > 0) {
  }
}

int discard_output(const char * /*format*/, va_list /*args*/) { return 0; }

bool is_switch(const char *arg, const char *name) { return TutStrCmpi(arg, name) == 0; }

// Appends one command to a "; "-joined command string.
void append_command(T_SAFE_STRING *commands, const char *command) {
  if (commands->length > 0) TutSafeStringAppend(commands, "; ");
  TutSafeStringAppend(commands, command);
}

// Keeps a switch, as typed, for the command of a start on another node.
void pass_on(const char *arg, const char *value = nullptr) {
  TutSafeStringAppend(&srvRemoteCmdLineArgs, " ");
  TutSafeStringAppend(&srvRemoteCmdLineArgs, arg);
  g_remote_args.emplace_back(arg);
  if (value != nullptr) {
    TutSafeStringAppend(&srvRemoteCmdLineArgs, " ");
    TutSafeStringAppend(&srvRemoteCmdLineArgs, value);
    g_remote_args.emplace_back(value);
  }
}

void set_debug_flag(const char *text, int flag) {
  TutDebug("%s", text);
#ifndef T_OPTIMIZED
  TutGetDebugFlags()[flag] = 1;
#else
  (void)flag;
#endif
}

// The debug file's path in the socket directory: <stem>_<node>_<pid>.dbg (srv for the server).
std::string debug_file_path() {
  T_STRING node;
  TutGetNodeName(node);
  std::string base = qs::format("%s_%s_%ld", qs::srv::kind().debug_stem, node, static_cast<long>(getpid()));
  return qs::build_file_name(TutGetSocketDir(), base.c_str(), ".dbg");
}

// The name is predictable and the directory shared: whatever stands under the name (a stale
// file, or a link planted there) is removed, and the file is made anew for this user alone.
// False when it cannot be made; the debug output then stays where it is.
bool make_private_debug_file(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  int fd = qs::create_private_file(path.c_str());
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

namespace qs::srv {

bool sigint_received() { return g_sigint != 0; }

void sigint_wake_ensure() {
  if (g_wake_read >= 0 || TsrvSession == nullptr) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_wake_read = fds[0];
  qs::ErrStateGuard keep;
  if (TipcSessionSourceAdd(TsrvSession, &g_wake_read, 0, nullptr, nullptr, T_IO_CHECK_READ, wake_read_df, nullptr) ==
      nullptr) {
    close(fds[0]);
    close(fds[1]);
    g_wake_read = -1;
    return;
  }
  g_wake_write = fds[1];
}

void exit_on_sigint() {
  if (g_sigint == 0) return;
  TsrvVerbose("%s interrupted by SIGINT signal (CONTROL-C).\n", qs::srv::kind().name);
  TsrvVerbose("%s exiting.\n", qs::srv::kind().name);
  exit(0);
}

}  // namespace qs::srv

extern "C" {

void TsrvHandleSigint(int /*sig*/) {
  // Only what is safe in a signal handler: the flag for the main loop, the interrupt count that
  // makes an interrupted wait of the dispatcher return, and the byte that ends a wait begun
  // after the signal.
  const int saved_errno = errno;
  g_sigint = 1;
  TutInterruptIncr();
  if (g_wake_write >= 0) {
    const char byte = 'i';
    [[maybe_unused]] ssize_t n = write(g_wake_write, &byte, 1);
  }
  errno = saved_errno;
}

void srvInitBanner(int *argc, char **argv) {
  if (argc == nullptr || argv == nullptr) return;
  bool banner = true;
  bool verbose = false;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    verbose = verbose || is_switch(argv[i], "-verbose");
    if (is_switch(argv[i], "-no_banner"))
      banner = false;
    else
      argv[kept++] = argv[i];
  }
  if (kept < *argc) argv[kept] = nullptr;
  *argc = kept;
  if (!banner) return;
  TutOut(qs::srv::kind().banner, TutGetVersionName());
  TutOut("%s", TutGetCopyrightNotice());
  // The support notice is optional: a product home without one says nothing of it (with
  // -verbose the reader learns which file was looked for).
  bool notice_file = false;
  if (const char *home = std::getenv("QSHOME"); home != nullptr) {
    std::string dir = qs::build_file_name(home, "standard", nullptr);
    notice_file = access(qs::build_file_name(dir.c_str(), "support", ".txt").c_str(), F_OK) == 0;
  }
  T_SAFE_STRING notice = TutSafeStringCreate();
  if (notice_file || verbose) {
    qs::ErrStateGuard keep;
    if (TutGetSupportNotice(&notice) && notice.length > 0) TutOut("%s", notice.str);
  }
  TutSafeStringDestroy(&notice);
}

void srvPrintUsageAndExit(void) {
  for (const char *const *line = qs::srv::kind().usage; *line != nullptr; ++line) TutOut("%s", *line);
  exit(2);
}

void srvInitParseCmdLine(int argc, char **argv) {
  if (srvCmdLineOptions.str == nullptr) srvCmdLineOptions = TutSafeStringCreate();
  if (srvRemoteCmdLineArgs.str == nullptr) srvRemoteCmdLineArgs = TutSafeStringCreate();
  const qs::srv::ProcessKind &k = qs::srv::kind();
  // -server_names for the server, -broker_names for the broker: a setopt of the group's names.
  const std::string names_switch = std::string("-") + k.group_names_option;
  const std::string names_setopt = std::string("setopt ") + k.group_names_option + " ";
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // The value of a switch that takes one; the usage when it is missing.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) srvPrintUsageAndExit();
      return argv[++i];
    };
    if (is_switch(arg, "-cmd_mode")) {
      TsrvCmdModeFlag = T_TRUE;
      TsrvNoDaemonFlag = T_TRUE;
      TutInterruptInit();
      pass_on(arg);
    } else if (is_switch(arg, "-command")) {
      const char *file = value();
      TutStringCopy(&TsrvCmdFileName, file);
      pass_on(arg, file);
    } else if (is_switch(arg, "-dbg_decnet")) {
      set_debug_flag("setting T_DBG_DECNET\n", T_DBG_DECNET);
      pass_on(arg);
    } else if (is_switch(arg, "-dbg_hash")) {
      set_debug_flag("setting T_DBG_HASH\n", T_DBG_HASH);
      pass_on(arg);
    } else if (is_switch(arg, "-dbg_vms_fd")) {
      set_debug_flag("setting T_DBG_VMS_FD\n", T_DBG_VMS_FD);
      pass_on(arg);
    } else if (is_switch(arg, "-help")) {
      srvPrintUsageAndExit();
    } else if (is_switch(arg, "-no_daemon") || is_switch(arg, "-nodaemon")) {
      TsrvNoDaemonFlag = T_TRUE;
      pass_on(arg);
    } else if (is_switch(arg, "-node")) {
      TutStringCopy(&TsrvNodeName, value());
    } else if (is_switch(arg, "-server_node")) {
      const char *name = value();
      if (TsrvStopType == 0) {
        TutStringCopy(&TsrvNodeName, name);
      } else {
        append_command(&srvCmdLineOptions, (names_setopt + name).c_str());
      }
    } else if (is_switch(arg, names_switch.c_str())) {
      append_command(&srvCmdLineOptions, (names_setopt + value()).c_str());
    } else if (is_switch(arg, "-stop")) {
      TsrvStopType = 1;
    } else if (k.group_stop_switches && is_switch(arg, "-stop_all")) {
      TsrvStopType = 2;
    } else if (k.group_stop_switches && is_switch(arg, "-stop_clients")) {
      TsrvStopType = 3;
    } else if (k.group_stop_switches && is_switch(arg, "-stop_servers")) {
      TsrvStopType = 4;
    } else if (is_switch(arg, "-verbose")) {
      TutCommandParseStr("setopt verbose true");
      append_command(&srvCmdLineOptions, "setopt verbose true");
      pass_on(arg);
    } else {
      TutOut("Bad command-line arg: %s\n", arg);
      srvPrintUsageAndExit();
    }
  }
}

void srvInitOpenDebugFile(void) {
  std::string path = debug_file_path();
  bool named_by_env = std::getenv("QSDEBUGFILENAME") != nullptr;
  if (TutDebugFilePtr() != nullptr) {
    const char *current = TutDebugFileName();
    if (current != nullptr && path == current) return;
    if (!make_private_debug_file(path)) return;
    qs::ErrStateGuard keep;
    if (!TutDebugRename(path.c_str())) unlink(path.c_str());
    return;
  }
  if (!named_by_env && !make_private_debug_file(path)) {
    TutOut("Cannot open debug file <%s>, using stderr instead.\n", path.c_str());
    TutDebugOpen("stderr");
    return;
  }
  TutDebugOpen(path.c_str());
}

void srvRemoveDebugFileIfEmpty(void) {
  if (srvParentExit) return;
  if (TutDebugFilePtr() == nullptr) return;
  const char *current = TutDebugFileName();
  if (current == nullptr || TutStrCmpi(current, "stderr") == 0) return;
  std::string name = current;
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) {
    printf("Could not stat the file %s.\n", name.c_str());
    return;
  }
  if (st.st_size == 0) {
    TutDebugClose();
    TutDeleteFile(name.c_str());
  }
}

}  // extern "C"

namespace {

void install_sigint_handler() {
  struct sigaction sa {};
  sa.sa_handler = TsrvHandleSigint;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait that the signal interrupts returns, so that the main loop sees the
  // flag at once.
  sigaction(SIGINT, &sa, nullptr);
}

bool this_node(const char *node) {
  T_STRING here;
  TutGetNodeName(here);
  T_BOOL same = T_FALSE;
  qs::ErrStateGuard keep;
  return TutStrCmpi(node, here) == 0 || (TutCompareNodeNames(node, here, &same) && same);
}

}  // namespace

extern "C" {

void srvStartRemoteServer(void) {
  if (TsrvNodeName == nullptr) return;
  if (this_node(TsrvNodeName) && !qs::env_set("QS_FORCE_RSH")) {
    T_FREE(TsrvNodeName, "node name");
    TsrvNodeName = nullptr;
    return;
  }
  // The node becomes a word of a remote shell's command line: only a host name is taken.
  if (!qs::ipc::srv::node_name_valid(TsrvNodeName)) {
    TutWarning("TsrvInit: <%s> is not a host name; no remote %s started.\n", TsrvNodeName, qs::srv::kind().name);
    exit(2);
  }
  TutOut("Starting remote %s on node %s.\n", qs::srv::kind().name, TsrvNodeName);
  // Run as an argument vector here; the remote shell joins the words after the node and parses
  // them again, so each passed-on switch is quoted as one word of that shell.
  const char *remote = qs::srv::kind().remote_program;
  std::vector<std::string> words{"qsrsh", TsrvNodeName, remote};
  std::string command = "qsrsh " + std::string(TsrvNodeName) + " " + remote;
  for (const std::string &arg : g_remote_args) {
    words.push_back(qs::shell_quote(arg));
    command += " " + words.back();
  }
  TsrvVerbose("Running command <%s>\n", command.c_str());
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int status = 0;
  if (!qs::run_timeout("qsrsh", argv.data(), 1e9, T_FALSE, &status)) exit(2);
  // The command's own exit status; a command ended by a signal is a failed start.
  exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}

T_INT4 srvUnixFork(void) {
  int fds[2];
  // Close-on-exec: a program that a command file starts must not keep the parent waiting.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    TutErrNumSetC(0);
    TutPerror("pipe");
    TutWarning("%s: fork failed.  No daemon child created.\n", qs::srv::kind().init_name);
    return -1;
  }
  TutOut("Creating daemon child process.\n");
  fflush(stdout);
  fflush(stderr);
  if (TutDebugFilePtr() != nullptr) fflush(TutDebugFilePtr());
  pid_t pid = fork();
  if (pid < 0) {
    TutErrNumSetC(0);
    TutPerror("fork");
    TutWarning("%s: fork failed.  No daemon child created.\n", qs::srv::kind().init_name);
    close(fds[0]);
    return fds[1];
  }
  if (pid > 0) {
    close(fds[1]);
    char byte = 0;
    ssize_t n;
    do {
      n = read(fds[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    // The debug file and everything else now belong to the child.
    srvParentExit = T_TRUE;
    if (n != 1) exit(2);  // the child ended before it was ready; its own messages said why
    TutOut("Child process created successfully.  Parent process exiting.\n");
    TutOut("%s started successfully.\n", qs::srv::kind().name);
    exit(0);
  }
  close(fds[0]);
  // The child goes on serving when whoever read its output has gone: a write to a closed pipe
  // fails and is ignored.
  signal(SIGPIPE, SIG_IGN);
  {
    qs::ErrStateGuard keep;
    char parent_default[T_STRING_SIZE];
    char own_default[T_STRING_SIZE];
    TutOptionGetUniqueSubjectDefault(parent_default, static_cast<T_INT4>(getppid()));
    const char *current = nullptr;
    if (T_OPTION option = TutOptionLookup("unique_subject");
        option != nullptr && TutOptionGetStr(option, &current) && current != nullptr &&
        TutStrCmpi(current, parent_default) == 0)
      TutOptionSetStr(option, TutOptionGetUniqueSubjectDefault(own_default, static_cast<T_INT4>(getpid())));
  }
  srvInitOpenDebugFile();
  return fds[1];
}

void srvStopAnotherServer(void) {
  const qs::srv::ProcessKind &k = qs::srv::kind();
  if (!k.peer_is_running()) {
    TutOut("%s is not currently running.\n", k.name);
    exit(0);
  }
  if (!k.peer_create(T_IPC_SRV_CONN_FULL)) {
    TutWarning("Could not connect to %s.\n", k.name);
    TutWarning("Could not stop %s.\n", k.name);
    exit(2);
  }
  if (!k.peer_stop(TsrvStopType)) {
    TutWarning("Could not stop %s.\n", k.name);
    exit(2);
  }
  // A server that stops closes its listening links before it answers: one that can still be
  // reached refused, and its answer, printed above, is the last line.  The look for it prints
  // nothing of its connection attempts.
  k.peer_destroy(T_IPC_SRV_CONN_NONE);
  T_OUT_VA_FUNC out = TutGetOutputFunc();
  TutSetOutputFunc(discard_output);
  const bool refused = k.peer_is_running() == T_TRUE;
  TutSetOutputFunc(out);
  if (refused) exit(2);
  TutOut("%s stopped.\n", k.name);
  exit(0);
}

void TsrvConnCleanup(void) {
  TsrvVerbose("Starting cleanup.\n");
  while (TsrvConnTable != nullptr && T_GPA_COUNT(TsrvConnTable) > 0)
    TsrvConnDestroy(static_cast<T_SRV_CONN>(T_GPA_ITEM(TsrvConnTable, 0)));
  TsrvVerbose("Cleanup complete.\n");
}

void TsrvCleanupExit(void) {
  // What the pass queued for each client is written first, so that nothing a client was sent
  // before the stop is lost.  A flush that fails destroys its client and shortens the table, so
  // the walk goes from the end.
  for (T_INT4 i = TsrvDirectClientTable != nullptr ? T_GPA_COUNT(TsrvDirectClientTable) : 0; i-- > 0;) {
    if (i >= T_GPA_COUNT(TsrvDirectClientTable)) continue;
    auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
    qs::ErrStateGuard keep;
    if (!client->destroy_flag) TsrvClientFlush(client);
  }
  // The servers of the group are closed first, then every client's connection, in table order;
  // the client records stay.
  if (!qs::env_set("QSSERVER_CLEANUP")) {
    TsrvServerDirectFlush();
    TsrvServerGroupDestroy(0);
  }
  if (!qs::env_set("QSSERVER_CLEANUP") && TsrvDirectClientTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectClientTable); ++i) {
      auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
      if (client->conn == nullptr) continue;
      qs::ErrStateGuard keep;
      if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, client->conn, T_IO_CHECK_READ))
        TipcSessionObjectRemove(TsrvSession, obj);
      if (client->write_sess_obj != nullptr) {
        TipcSessionObjectRemove(TsrvSession, client->write_sess_obj);
        client->write_sess_obj = nullptr;
      }
      qs::srv::conn_close(client->conn);
      client->conn = nullptr;
    }
  }
  TsrvVerbose("%s exiting.\n", qs::srv::kind().name);
  exit(0);
}

// The end of a daemon start in the child: the ready byte tells the waiting parent that the
// server listens, then the child leaves the terminal's session.
static void daemon_ready() {
  fflush(stdout);
  fflush(stderr);
  if (g_ready_fd >= 0) {
    const char byte = 'a';
    // Without a reader (the fork failed) the write fails, which changes nothing.
    [[maybe_unused]] ssize_t n = write(g_ready_fd, &byte, 1);
    close(g_ready_fd);
    g_ready_fd = -1;
  }
  if (setsid() < 0) {
    TutErrNumSetC(0);
    TutPerror("setsid");
    TutWarning("%s: setsid failed.  Signals may not work properly.\n", qs::srv::kind().init_name);
  }
  // The starter's descriptors stay with whoever started it (a pipe, a command substitution, a
  // remote shell), who waits for their end: the daemon points its own at /dev/null and writes
  // what it has to say to its debug file from now on.
  if (int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC); null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
    if (null_fd > 2) close(null_fd);
  }
  qs::out_to_debug_file();
}

// Reads the pre-shared keys named by encryption_key_files; a file that cannot be used stops the
// start (a server must not run without the keys it was given).
static void srvInitEncryptionKeys(void) {
  std::vector<std::string> files;
  {
    qs::ErrStateGuard keep;
    T_OPTION option = TutOptionLookup("encryption_key_files");
    T_OPTION_LIST_NODE list = nullptr;
    if (option != nullptr && TutOptionGetStrList(option, &list)) {
      for (T_OPTION_LIST_NODE n = list; n != nullptr; n = n->next)
        if (n->string != nullptr && *n->string != '\0') files.emplace_back(n->string);
    }
  }
  if (!qs::ipc::crypt::psk_load_files(files)) {
    TutOut("%s cannot be started.\n", qs::srv::kind().name);
    exit(2);
  }
}

T_BOOL TsrvInit(int argc, char **argv) {
  const qs::srv::ProcessKind &k = qs::srv::kind();
  srvInitBanner(&argc, argv);
  install_sigint_handler();
  srvInitOpenDebugFile();
  TutInit(k.program);
  TutAtExit(srvRemoveDebugFileIfEmpty);
  raise_fd_limit();
#ifndef T_OPTIMIZED
  if (qs::env_set("DBG_ALLOC")) TutGetDebugFlags()[T_DBG_MEMORY] = 1;
#endif
  srvInitGlobals();
  if (!k.init_mt()) TutFatalError("TsrvInit: could not create the server's message types.\n");
  k.create_new_options();
  srvInitParseCmdLine(argc, argv);

  if (TsrvStopType == 0) {
    srvStartRemoteServer();
    if (!TsrvNoDaemonFlag) g_ready_fd = srvUnixFork();
    srvInitModifyExistingOptions();
    srvInitDestroyUnusedOptions();
  }
  TipcMonSetIdentStr(const_cast<T_STR>(k.name));

  TsrvCommandInitForCmd();
  {
    qs::ErrStateGuard keep;
    TutCommandParseStd(k.program, 0, TsrvCmdFileName);
  }
  if (k.after_command_files != nullptr) k.after_command_files();
  if (srvCmdLineOptions.length > 0) TutCommandParseStr(srvCmdLineOptions.str);
  TutSafeStringDestroy(&srvCmdLineOptions);
  if (TsrvStopType != 0) srvStopAnotherServer();
  TutSafeStringDestroy(&srvRemoteCmdLineArgs);
  g_remote_args.clear();
  k.command_init();

  srvInitEncryptionKeys();
  TsrvConnInit();
  if (TsrvConnTable == nullptr || T_GPA_COUNT(TsrvConnTable) == 0) {
    TutOut("%s: Could not create any connections!\n", k.init_name);
    TutOut("%s cannot be started.\n", k.name);
    exit(2);
  }
  k.group_create(T_TRUE);
  qs::srv::group::reconnect_done();
  if (TsrvNoDaemonFlag) {
    TsrvVerbose("No child process being created.\n");
    TutOut("%s started successfully.\n", k.name);
    fflush(stdout);
  } else {
    daemon_ready();
  }
  srvInitConnect();
  return T_TRUE;
}

}  // extern "C"
