// Start-up, the debug file and its flags, assertions, validations, warnings, fatal errors,
// the replaceable output function and the version texts.
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "internal.h"

extern "C" {
// One byte per debug area; a trace tests its flag before it formats anything.
char utDebugFlags[T_DBG_NUM_FLAGS];
}

namespace {

// Stored without a copy by TutInit and handed out again by TutGetProcessType, so the caller's text
// must stay valid for as long as anyone may ask for it.
const char *g_process_type = nullptr;   // utProcessType, the caller's pointer
// Null means closed or still pending. It may equal stderr, and the code that closes it tests for
// that first, since stderr is shared with the rest of the process.
FILE *g_debug_file = nullptr;           // utDebugFile
std::string g_debug_name;               // utDebugFileName ("" when none)
// Stays true after TutDebugClose, which is how TutDebugReopen knows that there is a name to open
// again.
bool g_debug_named = false;
// A debug file named but not made yet: it is created at the first text written to it, so a
// process that has nothing to say leaves no empty file behind.
bool g_debug_pending = false;
// Takes effect only while debug_is_file() holds; with no debug file the text still goes to the
// output function.
bool g_out_to_debug = false;            // TutOut's text goes to the debug file
FILE *g_fatal_file = nullptr;           // utFatalErrorFile
T_OUT_VA_FUNC g_out_func = nullptr;     // utOutVaFunc
// A fatal error raised while another is being reported finds this set and aborts instead of
// recursing.
volatile bool g_fatal_guard = false;    // set while a fatal error is reported

// The default is filled in on first use, and TutSetOutputFunc refuses null, so callers get a
// usable function without testing for it.
T_OUT_VA_FUNC out_func() {
  if (g_out_func == nullptr) g_out_func = vprintf;
  return g_out_func;
}

void call_out(const char *format, ...) {
  va_list args;
  va_start(args, format);
  out_func()(format, args);
  va_end(args);
}

// A pending file counts although it is not on disk yet: otherwise the first text would bypass
// debug_stream(), the place that creates it. Standard error does not count, which keeps it from
// being closed, or written to twice.
bool debug_is_file() { return g_debug_pending || (g_debug_file != nullptr && g_debug_file != stderr); }

void open_debug_file_now(const std::string &file);

// The debug stream, the named file made at this first use (under the process mutex).
FILE *debug_stream() {
  // The flag must be cleared before the open. If the open fails, its message goes through TutOut,
  // and with output redirected to the debug file a flag still set would lead straight back here
  // without end.
  if (g_debug_pending) {
    g_debug_pending = false;
    open_debug_file_now(g_debug_name);
  }
  return g_debug_file;
}

// Under the process mutex: the text to the output function and, when a debug file (not standard
// error) is open, to the debug file too.
void vout_debug(const char *format, va_list args) {
  qs::ProcessLock lock;
  // When output is already redirected, TutVOut itself writes to the debug file, so a second write
  // here would put the text there twice. The lock spans both writes, and both callees take it
  // again, so this relies on the lock nesting.
  if (debug_is_file() && !g_out_to_debug) {
    va_list copy;
    // The first function to read a va_list uses it up, so the second destination needs its own
    // copy, made beforehand.
    va_copy(copy, args);
    TutVOut(format, args);
    TutVDebug(format, copy);
    va_end(copy);
  } else {
    TutVOut(format, args);
  }
}

// The comparison is case-sensitive: "app.dbg" is left alone by debug_open, while "app.DBG" becomes
// "app.DBG.dbg".
bool ends_with_dbg(const std::string &name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".dbg") == 0;
}

// Mode "w" empties a file that exists. On failure the stored name changes along with the stream,
// because TutDebugRename decides by the name whether it is leaving stderr.
void open_debug_file_now(const std::string &file) {
  g_debug_file = std::fopen(file.c_str(), "w");
  if (g_debug_file == nullptr) {
    // g_debug_file is null at this point and nothing is pending, so this message reaches the
    // output function even when output is redirected to the debug file.
    TutOut("Cannot open debug file <%s>, using stderr instead.\n", file.c_str());
    g_debug_file = stderr;
    g_debug_name = "stderr";
  }
}

void fatal_lines(FILE *f, const std::string &msg, const char *wall, T_INT4 errs[4]) {
  std::fprintf(f, "\n*** FATAL ERROR ***\n");
  std::fprintf(f, "%s", msg.c_str());
  std::fprintf(f, "\n");
  // No newline in the format: the text from ctime_r already ends with one.
  std::fprintf(f, "Wall Clock Time: %s", wall);
  std::fprintf(f, "Quistor Time: %f\n", TutGetCurrentTime());
  std::fprintf(f, "Last Quistor Error Code: %ld\n", static_cast<long>(errs[0]));
  std::fprintf(f, "Last C Error Code: %ld\n", static_cast<long>(errs[1]));
  std::fprintf(f, "Last OS Error Code: %ld\n", static_cast<long>(errs[2]));
  std::fprintf(f, "Last Socket Error Code: %ld\n", static_cast<long>(errs[3]));
}

}  // namespace

namespace qs {

void out_to_debug_file() {
  qs::ProcessLock lock;
  g_out_to_debug = true;
}

// Applies the same test as TutVOut, so the answer agrees with where the next text will go.
bool out_in_debug_file() {
  qs::ProcessLock lock;
  return g_out_to_debug && debug_is_file();
}

}  // namespace qs

extern "C" {

// The process type also serves as the debug file's base name: "app" gives "app.dbg". Because
// when_written is true, a file that does not exist yet appears only with the first text, unless
// QSDEBUGFILENAME is set.
void TutInit(const char *process_type) {
  QS_ASSERT(process_type != nullptr, "process_type != NULL");
  if (process_type == nullptr) return;
  {
    qs::ProcessLock lock;
    g_process_type = process_type;
  }
  qs::debug_open(process_type, true);
  qs::arm_default_jump_buffer();
}

const char *TutGetProcessType(void) {
  qs::ProcessLock lock;
  return g_process_type;
}

// Hands out the array itself, not a copy, so a flag the caller writes takes effect at the next
// trace test.
char *TutGetDebugFlags(void) { return utDebugFlags; }

void TutDebugOpen(const char *name) { qs::debug_open(name, false); }

}  // extern "C"

namespace qs {

void debug_open(const char *name, bool when_written) {
  QS_ASSERT(name != nullptr, "file_name != NULL");
  if (name == nullptr) return;
  TutSetInitialSbrk();
  qs::ProcessLock lock;
  // The first open wins: while a file, stderr or a pending name is in place, further calls change
  // nothing. TutDebugClose makes a new open possible.
  if (g_debug_file != nullptr || g_debug_pending) return;
  const char *env = std::getenv("QSDEBUGFILENAME");
  // The environment overrides the name even when a caller asked for a particular file.
  std::string file = env != nullptr ? env : name;
  if (strcasecmp(file.c_str(), "stderr") == 0) {
    g_debug_file = stderr;
    g_debug_name = file;
    g_debug_named = true;
    return;
  }
  // Only a name from the caller gets the suffix: "app" becomes "app.dbg", whereas
  // QSDEBUGFILENAME=trace.log is used exactly as given.
  if (env == nullptr && !ends_with_dbg(file)) file += ".dbg";
  g_debug_name = file;
  g_debug_named = true;
  // The start-up's default file is made when the first text is written (one that exists is
  // emptied now); a file named by the caller or by QSDEBUGFILENAME is made at once.
  if (when_written && env == nullptr && access(file.c_str(), F_OK) != 0) {
    g_debug_pending = true;
  } else {
    open_debug_file_now(file);
  }
}

}  // namespace qs

extern "C" {

// The name is kept for TutDebugReopen. A pending file is simply forgotten and never appears on
// disk.
void TutDebugClose(void) {
  qs::ProcessLock lock;
  if (g_debug_file != nullptr && g_debug_file != stderr) std::fclose(g_debug_file);
  g_debug_file = nullptr;
  g_debug_pending = false;
}

void TutDebugReopen(void) {
  QS_ASSERT(g_debug_named, "utDebugFileName != NULL");
  if (!g_debug_named) return;
  qs::ProcessLock lock;
  // Standard error needs no reopening, and a pending file will be made by its first text anyway.
  if (g_debug_file == stderr || g_debug_pending) return;
  if (g_debug_file != nullptr) {
    TutWarning("TutDebugReopen: debug file already open!!\n");
    std::fclose(g_debug_file);
  }
  // Append mode keeps what was written before the close, unlike the first open, which empties the
  // file.
  g_debug_file = std::fopen(g_debug_name.c_str(), "a");
  if (g_debug_file == nullptr) {
    TutOut("Can't reopen debug file %s, using stderr\n", g_debug_name.c_str());
    g_debug_file = stderr;
    g_debug_name = "stderr";
  }
}

// Moves the debug output to another name; the four combinations of file and stderr on either side
// are handled separately. Fails with 3 for a null name, 8 when nothing is open or pending, and 6
// when the name is already in use. A failed open or rename leaves the stream and the stored name
// as they were.
T_BOOL TutDebugRename(const char *new_name) {
  if (new_name == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  if (g_debug_file == nullptr && !g_debug_pending) return qs::fail(8, T_FALSE);
  if (g_debug_name == new_name) return qs::fail(6, T_FALSE);
  bool from_stderr = g_debug_name == "stderr";
  bool to_stderr = std::strcmp(new_name, "stderr") == 0;
  if (g_debug_pending) {
    // Nothing was written yet: the file is made under its new name when something is.
    if (to_stderr) {
      g_debug_pending = false;
      g_debug_file = stderr;
    }
  } else if (from_stderr && !to_stderr) {
    // Opened into a local first, so that a failure leaves stderr in use as the debug stream.
    FILE *f = std::fopen(new_name, "w");
    if (f == nullptr) {
      TutErrNumSetC(0);
      return T_FALSE;
    }
    g_debug_file = f;
  } else if (!from_stderr && to_stderr) {
    // The old file is closed but stays on disk under its old name with its text.
    if (debug_is_file()) std::fclose(g_debug_file);
    g_debug_file = stderr;
  } else if (!from_stderr && !to_stderr) {
    // The open stream is not touched: on POSIX systems it follows the file to its new name, so
    // later text continues in the same file.
    if (std::rename(g_debug_name.c_str(), new_name) != 0) {
      TutErrNumSetC(0);
      return T_FALSE;
    }
  }
  g_debug_name = new_name;
  return T_TRUE;
}

// The pointer leads into g_debug_name, so a later rename or a fallback to stderr can invalidate
// it. Callers should use it at once or copy it.
const char *TutDebugFileName(void) { return g_debug_named ? g_debug_name.c_str() : nullptr; }

// Asking for the stream counts as first use: a pending file is created here even if the caller
// then writes nothing.
FILE *TutDebugFilePtr(void) {
  qs::ProcessLock lock;
  return debug_stream();
}

void TutVDebug(const char *format, va_list args) {
  QS_ASSERT(format != nullptr, "format_str");
  if (format == nullptr) return;
  qs::ProcessLock lock;
  // With nothing open the text goes to stderr, unless QSDEBUGFILENAME is set, because debug_open
  // prefers that over the name passed here.
  if (g_debug_file == nullptr && !g_debug_pending) TutDebugOpen("stderr");
  FILE *f = debug_stream();
  std::vfprintf(f, format, args);
  // Flushed after each write so that the text survives if the process dies right afterwards.
  std::fflush(f);
}

void TutDebug(const char *format, ...) {
  va_list args;
  va_start(args, format);
  TutVDebug(format, args);
  va_end(args);
}

// Can return after a failed condition, because TutFatalError returns when QS_FATAL_ERROR_CONTINUE
// is set. Callers therefore still need their own check after an assertion.
void TutAssert(T_BOOL condition, const char *expr_text, const char *file, T_INT4 line) {
  if (condition) return;
  TutFatalError("Assertion <%s> failed, file: %s, line %ld", expr_text, file, static_cast<long>(line));
}

// Unlike an assertion, a failed validation lets the caller go on. The error state is saved first,
// so that the codes printed are those at the failure and not ones left by the output calls.
void TutExpect(T_BOOL condition, const char *expr_text, const char *file, T_INT4 line) {
  if (condition) return;
  T_ERR_STATE state;
  TutErrNumSave(&state);
  TutWarning("Internal validation <%s> failed, file: %s, line %ld\n", expr_text, file, static_cast<long>(line));
  TutWarning("Please report this problem to technical support, with the debug file if there is one.\n");
#ifndef T_OPTIMIZED
  if (qs::env_set("QS_EXPECT_ABORT")) TutAssert(T_FALSE, "T_FALSE", __FILE__, static_cast<T_INT4>(__LINE__));
#endif
  TutOutDebug("Last Quistor Error Code: %ld\n", static_cast<long>(state.err_num));
  TutOutDebug("Last C Error Code: %ld\n", static_cast<long>(state.c_err_num));
  TutOutDebug("Last OS Error Code: %ld\n", static_cast<long>(state.os_err_num));
  TutOutDebug("Last Socket Error Code: %ld\n", static_cast<long>(state.socket_err_num));
  TutErrNumRestore(&state);
}

// Saves and restores the error state, so a warning given halfway through a failing call does not
// hide the error that the caller is about to read.
void TutWarning(const char *format, ...) {
  T_ERR_STATE state;
  TutErrNumSave(&state);
  std::fflush(stdout);
  TutOutDebug("WARNING: ");
  va_list args;
  va_start(args, format);
  vout_debug(format, args);
  va_end(args);
  if (qs::env_set("QS_WARNING_ABORT")) {
    std::fflush(stdout);  // the warning must be seen before the process goes
    std::abort();
  }
  TutErrNumRestore(&state);
}

void TutFatalError(const char *format, ...) {
  std::time_t now = std::time(nullptr);
  if (g_fatal_guard) std::abort();
  g_fatal_guard = true;
  // Taken before formatting and output, which may change errno.
  T_ERR_STATE state;
  TutErrNumSave(&state);
  T_INT4 errs[4] = {state.err_num, state.c_err_num, state.os_err_num, state.socket_err_num};
  va_list args;
  va_start(args, format);
  // Formatted once into a string because the text may go to two files and the argument list can be
  // read only once.
  std::string msg = qs::vformat(format, args);
  va_end(args);
  char wall[64];
  if (ctime_r(&now, wall) == nullptr) std::snprintf(wall, sizeof wall, "?\n");

  // No lock here: a fatal error must be reported whatever locks the failing thread holds.
  FILE *out = g_fatal_file != nullptr ? g_fatal_file : stdout;
  std::fflush(out);
  std::fflush(stderr);
  if (debug_is_file()) {
    FILE *f = debug_stream();
    fatal_lines(f, msg, wall, errs);
    std::fflush(f);
  }
  fatal_lines(out, msg, wall, errs);
  if (g_debug_file != nullptr && g_debug_file != out) std::fprintf(out, "See debug file: %s\n", g_debug_name.c_str());
  // The order of these tests sets the priority: continue beats abort, and abort beats sleep. With
  // none of them set, the process waits four seconds and exits with status 2, which runs the
  // functions registered through TutAtExit.
  if (qs::env_set("QS_FATAL_ERROR_CONTINUE")) {
    g_fatal_guard = false;
    std::fprintf(out, "Continuing execution.\n");
    std::fflush(out);
    std::fflush(stderr);
    return;
  }
  std::fprintf(out, "To create a core dump, please generate a QUIT signal\n");
  std::fprintf(out, "(usually by typing CTRL-\\) now.\n");
  std::fprintf(out, "You have four seconds to do this.\n");
  std::fflush(out);
  std::fflush(stderr);
  if (qs::env_set("QS_FATAL_ERROR_ABORT")) std::abort();
  if (qs::env_set("QS_FATAL_ERROR_SLEEP")) {
    sleep(3600);
    return;
  }
  sleep(4);
  std::exit(2);
}

T_BOOL TutGetFatalErrorFile(FILE **file) {
  if (file == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  *file = g_fatal_file;
  return T_TRUE;
}

T_BOOL TutSetFatalErrorFile(FILE *file) {
  if (file == nullptr) return qs::fail(3, T_FALSE);
  qs::ProcessLock lock;
  g_fatal_file = file;
  return T_TRUE;
}

void TutVOut(const char *format, va_list args) {
  qs::ProcessLock lock;
  T_OUT_VA_FUNC f = out_func();
  if (qs::env_set("QSTIMESTAMPOUTPUT")) {
    std::time_t now = std::time(nullptr);
    char stamp[64];
    if (ctime_r(&now, stamp) != nullptr) {
      size_t n = std::strlen(stamp);
      // Drops the newline that ctime_r adds, so that the stamp and the text share a line. The
      // stamp is added per call, not per line of text.
      if (n > 0 && stamp[n - 1] == '\n') stamp[n - 1] = '\0';
      if (g_out_to_debug && debug_is_file()) {
        std::fprintf(debug_stream(), "%s: ", stamp);
      } else {
        call_out("%s: ", stamp);
      }
    }
  }
  if (g_out_to_debug && debug_is_file()) {
    FILE *debug = debug_stream();
    std::vfprintf(debug, format, args);
    std::fflush(debug);
    return;
  }
  f(format, args);
}

void TutOut(const char *format, ...) {
  T_ERR_STATE state;
  TutErrNumSave(&state);
  va_list args;
  va_start(args, format);
  TutVOut(format, args);
  va_end(args);
  TutErrNumRestore(&state);
}

// Does not preserve the error state, unlike TutOut; callers that need it, such as TutWarning, save
// it around the call.
void TutOutDebug(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vout_debug(format, args);
  va_end(args);
}

// The function is called with the process mutex held and gets a va_list, as vprintf does, so it
// should return promptly and not wait for a thread that needs the mutex.
void TutSetOutputFunc(T_OUT_VA_FUNC func) {
  QS_ASSERT(func != nullptr, "output_func != NULL");
  if (func == nullptr) return;
  qs::ProcessLock lock;
  g_out_func = func;
}

T_OUT_VA_FUNC TutGetOutputFunc(void) {
  qs::ProcessLock lock;
  return out_func();
}

void TutFlushStdout(void) { std::fflush(stdout); }

T_BOOL TutAtExit(void (*func)(void)) {
  if (func == nullptr) return qs::fail(3, T_FALSE);
  if (std::atexit(func) != 0) return qs::fail(1, T_FALSE);
  return T_TRUE;
}

// Appends to the text and does not clear it first. Fails with 3 for a null argument and 8 when
// QSHOME is not set.
T_BOOL TutGetSupportNotice(T_SAFE_STRING *text) {
  if (text == nullptr) return qs::fail(3, T_FALSE);
  // Without a product home there is no notice to add.
  const char *home = std::getenv("QSHOME");
  if (home == nullptr) return qs::fail(8, T_FALSE);
  std::string dir = qs::build_file_name(home, "standard", nullptr);
  std::string path = qs::build_file_name(dir.c_str(), "support", ".txt");
  FILE *f = TutOpenFile(path.c_str(), "r");
  if (f == nullptr) {
    TutWarning("TutGetSupportNotice: could not open <%s>\n", path.c_str());
    return T_FALSE;
  }
  // A line longer than 254 characters arrives in several pieces, which are appended in order, so
  // nothing is cut.
  char piece[256];
  while (std::fgets(piece, 255, f) != nullptr) TutSafeStringAppend(text, piece);
  TutCloseFile(f);
  return T_TRUE;
}

const char *TutGetVersionName(void) {
  TutSetInitialSbrk();
  const char *env = std::getenv("QSVERSIONSTR");
  return env != nullptr ? env : "Version 4.2.97r ";
}

T_INT4 TutGetVersionNumber(void) {
  TutSetInitialSbrk();
  return 400;
}

const char *TutGetArch(void) {
  TutSetInitialSbrk();
  return qs::build_arch_text();
}

const char *TutGetCopyrightNotice(void) {
  TutSetInitialSbrk();
  return "Copyright (c) the QS messaging middleware developers. All rights reserved.\n";
}

}  // extern "C"
