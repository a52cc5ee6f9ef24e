// Start-up of the command-line monitor: its process-wide state, the options it creates and the
// built-in ones it removes, the command line with its usage text, the choice between the
// graphical mode (start ZEBmon with this program's arguments and leave) and the command-line
// mode, and the command loop of the latter.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor.h"

extern "C" {

T_STR TmonCmdFname = nullptr;
T_BOOL TmonStateDevEnv = T_TRUE;
T_BOOL TmonStateRunning = T_FALSE;
T_STR monSavedName = nullptr;
T_STR monSavedGrammar = nullptr;

}  // extern "C"

namespace qsmon {

bool verbose() {
  const char *level = nullptr;
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  T_OPTION option = TutOptionLookup("command_feedback");
  if (option == nullptr || !TutOptionGetEnum(option, &level) || level == nullptr) level = "interactive";
  TutErrNumRestore(&saved);
  if (TutStrCmpi(level, "always") == 0) return true;
  return TutStrCmpi(level, "interactive") == 0 && isatty(STDIN_FILENO) != 0;
}

}  // namespace qsmon

namespace {

// Built-in options of the utility library that this program has no use for.
const char *const kUnusedOptions[] = {"dbms_driver",         "dbms_driver_arg",   "variable_filter",
                                      "dbms_table_locking",  "variable_table",    "default_primary_key",
                                      "default_attr_name",   "default_class_name", "frame_interval",
                                      "playback_check_count"};

T_OPTION create_option(const char *name, T_OPT_TYPE type) {
  T_OPTION option = TutOptionCreate(name, type);
  if (option == nullptr) TutWarning("could not create option %s: error code = %ld.\n", name, static_cast<long>(TutErrNumGet()));
  return option;
}

void create_required_bool(const char *name, T_BOOL value) {
  T_OPTION option = create_option(name, T_OPT_TYPE_BOOLEAN);
  if (option == nullptr) return;
  if (!TutOptionSetBool(option, value) || !TutOptionSetRequired(option, T_TRUE))
    TutWarning("could not set option %s: error code = %ld.\n", name, static_cast<long>(TutErrNumGet()));
}

bool set(const char *variable) {
  const char *value = std::getenv(variable);
  return value != nullptr && value[0] != '\0';
}

// Whether the search path holds an executable file of that name (as the start of the child
// will look for it).
bool on_path(const char *program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// The graphical mode: ZEBmon runs as a process of its own with this program's arguments.  What
// keeps it from starting is said in one line that names the cause, with status 2.
[[noreturn]] void start_graphical(char **argv) {
  const char *cause = nullptr;
  if (!on_path("ZEBmon")) {
    cause = "ZEBmon is not on PATH";
  } else if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    cause = "there is no display (DISPLAY is not set)";
  }
  if (cause != nullptr) {
    TutOut("qsmon: cannot start the graphical monitor: %s; qsmon -runtime runs the command-line monitor.\n", cause);
    std::fflush(stdout);
    std::exit(2);
  }
  std::exit(TovDevFork("ZEBmon", argv) ? 0 : 2);
}

}  // namespace

extern "C" {

void monPrintUsageAndExit(void) {
  TutOut("Usage: qsmon [ -command <file_name> ] [ -dev ]\n");
  TutOut("                 [ -help ] [ -nofork ] [ -runtime ]\n");
  TutOut("                 [ -xrm <resourcestring> ]\n");
  std::fflush(stdout);
  std::exit(2);
}

void monInitGlobals(void) {
  qsmon::free_saved(&TmonCmdFname);
  TmonCmdFname = TutStrDup("qsmon.cm");
  TmonStateDevEnv = T_TRUE;
}

void monInitOptions(void) {
  qsmon::use_absolute_default_name();
  create_required_bool("_auto_run", T_TRUE);
  create_option("_output_lines", T_OPT_TYPE_STRING);
  create_required_bool("compat_35_asterisk", T_TRUE);
  for (const char *name : kUnusedOptions) {
    T_OPTION option = TutOptionLookup(name);
    if (option == nullptr || !TutOptionDestroy(option))
      TutWarning("could not destroy option %s: error code = %ld.\n", name, static_cast<long>(TutErrNumGet()));
  }
}

void monInitParseCmdLine(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (TutStrCmpi(arg, "-command") == 0) {
      if (i + 1 >= argc) {
        TutOut("Not enough arguments (-command needs a <file_name>).\n");
        monPrintUsageAndExit();
      }
      qsmon::free_saved(&TmonCmdFname);
      TmonCmdFname = TutStrDup(argv[++i]);
    } else if (TutStrCmpi(arg, "-dev") == 0) {
      TmonStateDevEnv = T_TRUE;
    } else if (TutStrCmpi(arg, "-help") == 0) {
      monPrintUsageAndExit();
    } else if (TutStrCmpi(arg, "-nofork") == 0) {
      // Accepted for old scripts; the monitor never forks itself.
    } else if (TutStrCmpi(arg, "-runtime") == 0) {
      TmonStateDevEnv = T_FALSE;
    } else if (TutStrCmpi(arg, "-xrm") == 0) {
      // The resource reaches the graphical monitor as part of the argument vector.
      if (i + 1 >= argc) {
        TutOut("Not enough arguments (-xrm needs a <resourcestring>).\n");
        monPrintUsageAndExit();
      }
      ++i;
    } else {
      TutOut("Bad command-line argument: %s\n", arg);
      monPrintUsageAndExit();
    }
  }
}

void TmonInit(int argc, char **argv) {
  TutInit("qsmon");
  TutDebug("QSmon Debugging Trace Output\n");
  // Lines reach a pipe as they are printed, so that a script reading the monitor sees each
  // status when it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!TutOptionSetStr(TutOptionLookup("prompt"), "MONITOR> "))
    TutWarning("could not set option prompt: error code = %ld.\n", static_cast<long>(TutErrNumGet()));
  TutInterruptInit();
  monInitGlobals();
  monInitOptions();
  monInitParseCmdLine(argc, argv);

  if (TmonStateDevEnv) start_graphical(argv);

  TmonSrvCbInit();
  TmonCommandInit();
  const bool default_name = TutStrCmpi(TmonCmdFname, "qsmon.cm") == 0;
  TutCommandParseStdInternal("qsmon", 0, TmonCmdFname, "qsmonitor", default_name ? "qsmonitor.cm" : nullptr);
}

void TmonStart(void) {
  TutCommandMainLoop();
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
  if (TipcSrvGetConnStatus(&status) && status == T_IPC_SRV_CONN_FULL && TipcSrvGetConn() != nullptr) TipcSrvFlush();
}

}  // extern "C"
