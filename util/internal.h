// Private helpers of libqsutil and the libraries above it.  Not a public header.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "qsutil.h"

namespace qs {

// Holds the process mutex for a scope (it is recursive; a no-op while thread support is off).
class ProcessLock {
 public:
  ProcessLock() { TutProcessMutexLock(); }
  ~ProcessLock() { TutProcessMutexUnlock(); }
  ProcessLock(const ProcessLock &) = delete;
  ProcessLock &operator=(const ProcessLock &) = delete;
};

// The calling thread's record once TutGetTsdValue has found or made it (NULL before), and the
// record fetched without a call when it is there.  The slow path may change errno.
extern __thread T_TSD tsd_cache __attribute__((tls_model("initial-exec")));
inline T_TSD tsd_fetch() {
#ifdef T_NO_THREADS
  return TutGetTsdValue();
#else
  T_TSD tsd = tsd_cache;
  return tsd != nullptr ? tsd : TutGetTsdValue();
#endif
}

// Saves the caller's error number and errno and puts them back at the end of the scope, for
// code that prints or runs callbacks on the caller's behalf.  The same as TutErrNumSave and
// TutErrNumRestore (a saved errno of 0 leaves errno as the scope left it), with the thread's
// record fetched once.
class ErrStateGuard {
 public:
  ErrStateGuard() : errno_(errno), tsd_(tsd_fetch()) {
    errno = errno_;  // a thread's first fetch makes its record, which may change errno
    err_num_ = tsd_ != nullptr ? tsd_->err_num : 0;
  }
  ~ErrStateGuard() {
    if (tsd_ != nullptr) tsd_->err_num = err_num_;
    if (errno_ != 0) errno = errno_;
  }
  ErrStateGuard(const ErrStateGuard &) = delete;
  ErrStateGuard &operator=(const ErrStateGuard &) = delete;

 private:
  int errno_;
  T_TSD tsd_;
  T_INT4 err_num_ = 0;
};

// Blocks the calling thread took from the checked allocator (TutMalloc, TutCalloc and
// TutRealloc) since it began: tests count the allocations of a path with it.
uint64_t allocations();
// The bytes a block from the checked allocator can hold (at least the size it was asked for).
size_t block_bytes(const void *block);

// The calling thread's record (as TutGetTsdValue), errno left as it was.
T_TSD tsd_keep_errno();

// Sets the error number and returns the given failure value: `return qs::fail(3, T_FALSE);`.
template <typename T>
inline T fail(T_INT4 err, T value) {
  TutErrNumSet(err);
  return value;
}

// True when the environment variable exists, whatever its value.
inline bool env_set(const char *name) { return std::getenv(name) != nullptr; }

// vsnprintf into a std::string, never overflowing.
std::string vformat(const char *format, va_list args);
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Clears the default error jump buffer: a jump to it before the program arms it ends the process.
void arm_default_jump_buffer();

// Timed waits measure their budgets on the monotonic clock, so that setting the wall clock
// neither cuts a wait short nor stretches it.
// The monotonic clock, in seconds.
double monotonic_seconds();
// The absolute monotonic time `seconds` from now, as the deadline of a timed wait on a condition
// variable that uses the monotonic clock (budgets beyond decades are capped).
timespec monotonic_deadline(double seconds);

// The number of threads waiting for the write side of a read/write mutex (writers and
// upgraders), for tests that must know that a waiter has queued.
T_INT4 rw_mutex_waiting(T_RW_MUTEX rw_mutex);

// Byte-order helpers for explicit layouts: an unsigned value of sizeof(U) bytes read from or
// written to memory most significant byte first (big_endian) or least significant first.
template <typename U>
inline U load_uint(const void *bytes, bool big_endian) {
  const auto *b = static_cast<const unsigned char *>(bytes);
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    v = static_cast<U>(static_cast<U>(v << 8) | b[big_endian ? i : sizeof(U) - 1 - i]);
  }
  return v;
}
template <typename U>
inline void store_uint(void *bytes, U v, bool big_endian) {
  auto *b = static_cast<unsigned char *>(bytes);
  for (size_t i = 0; i < sizeof(U); ++i) {
    b[big_endian ? sizeof(U) - 1 - i : i] = static_cast<unsigned char>(v & 0xFF);
    v = static_cast<U>(v >> 8);
  }
}

// Copies src into a caller buffer of `cap` bytes, truncating and always terminating.
void copy_bounded(char *dst, size_t cap, const char *src);
// The architecture of this build as TutGetArch reports it: the machine's name and the system's,
// in lower case, joined by an underscore ("x86_64_linux").
const char *build_arch_text();

// The value of the key, or NULL; unlike TutHashLookup it never sets the error number, for the
// lookups whose miss is no failure (registries asked whether something exists, the callback
// lists looked up on every event).
T_PTR hash_find(T_HASH_TABLE table, T_PTR key);

// The object's value in a lobe, or NULL, without touching the error number.
T_PTR lobe_find_quiet(T_PTR object, T_LOBE lobe);

// The registered callback type of the number, created with the name and flags when it is new;
// NULL when it cannot be created.  For the types the library creates on first use.
T_CB_TYPE cb_type_ensure(T_INT4 number, const char *name, T_INT4 glob_flag, T_INT4 local_flag);

// A number that changes whenever a callback list is attached to an object or destroyed, or a
// callback joins or leaves a list, moves in it or gets another function or argument, so that a
// caller may keep what it found in an object's list of a type and look again only after a
// change.  Read inline: the send of every message reads it.
extern std::atomic<uint64_t> g_cb_list_generation;
inline uint64_t cb_list_generation() { return g_cb_list_generation.load(std::memory_order_acquire); }

// The number of callbacks in a list (what a traversal would visit), without touching the error
// number; 0 for NULL.
T_INT4 cb_list_size(T_CB_LIST list);

// Whether the list holds exactly one callback and it is func with arg (a caller may then do
// that callback's work itself), without touching the error number.
bool cb_list_sole(T_CB_LIST list, T_CB_FUNC func, T_PTR arg);

// When the list holds exactly one callback and its function is func (any argument), calls it as
// TutCbListCall would (the data's T_CB set to it) and returns true; else calls nothing and
// returns false.  No call frame is kept: only for callbacks known to change no callback list
// (counters on a per-message path), where the frame costs more than the work.
bool cb_list_call_sole(T_CB_LIST list, T_CB_FUNC func, T_PTR object, T_CB_DATA data);

// Calls func with arg as the sole callback of a list would be called (the data's T_CB set to a
// record of the call that lives only during it, owned by no list), without a list: for
// callbacks that many objects share, each with an argument of its own, and that never touch the
// T_CB they are given.
void cb_call_func(T_CB_FUNC func, T_PTR arg, T_PTR object, T_CB_DATA data);

// Runs a list's callbacks as TutCbListCall does (the same call frame: callbacks added, removed or
// stopped during the call, and a destruction during it, behave the same), without its checks:
// the caller has a list and data.
void cb_list_run(T_CB_LIST list, T_PTR object, T_CB_DATA data);

// ---- files, shell commands and clocks ----

// Quotes a text as one shell word in which the shell interprets nothing: the text in single
// quotes, each single quote in it written as '\''.  Every outside piece spliced into a shell
// command goes through here.
std::string shell_quote(std::string_view text);

// TutSystemTimeout for a program run with an argument vector instead of a shell line: `file`
// is found on PATH unless it holds a slash, argv[0] is what the program sees as its name.  The
// same output copy, waiting, timeout (error 9) and SIGTERM at the timeout.  Outside text given
// to a program goes through here as separate arguments, never into a shell line.
T_BOOL run_timeout(const char *file, char *const argv[], T_REAL8 timeout, T_BOOL kill_at_timeout, int *status);

// The private directory of this user's local sockets, "<socket directory>/user-<euid>": made
// with mode 0700 when missing; false (errno EACCES) when it is not a directory of this user that
// only this user may enter (a symbolic link included), or errno of the failed creation.
bool private_socket_dir(std::string *dir);
// While it lives, the local socket calls of this thread (TutSocketCreateServerLocal and
// TutSocketCreateClientLocal, so the local links) use `dir` instead of the socket directory.
class LocalSocketDir {
 public:
  explicit LocalSocketDir(const char *dir);
  ~LocalSocketDir();
  LocalSocketDir(const LocalSocketDir &) = delete;
  LocalSocketDir &operator=(const LocalSocketDir &) = delete;

 private:
  const char *previous_;
};

// Creates a new file that only its owner may read and write (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600, close-on-exec) and returns the descriptor open for writing, or -1 with errno.  A name
// that exists, a symbolic link included, fails.
int create_private_file(const char *path);
// The same for the name in the directory open as dir_fd (openat), so that a caller that walked
// to the directory without following symbolic links creates the file there and nowhere else.
int create_private_file(int dir_fd, const char *name);
// Reads a file that must be private to this user (secrets such as key files): a regular file,
// not reached through a symbolic link, owned by this user, mode 0600 or stricter, in a
// directory that only this user or root owns and nobody else may write.  False with *why
// saying what is wrong (and nothing read) otherwise.
bool read_private_file(const char *path, std::string *bytes, std::string *why);

// Whether an open descriptor is a regular file of the effective user without group or other
// permission bits: the check every private file read back goes through.
bool private_file_ok(int fd);

// Opens, through the open-file table, a file whose name the library chooses itself (dump
// files, ".nam" files): mode "w" replaces the file by a new private one (see
// create_private_file); mode "a" appends to an existing regular file, never through a symbolic
// link, or creates a private one.  NULL with error 1 on failure.
FILE *open_library_file(const char *name, const char *mode);

// dir + "/" (unless dir is empty or ends with one) + base + ext; a NULL dir or ext is left out.
std::string build_file_name(const char *dir, const char *base, const char *ext);

// What the operating system says about the other end of a connected socket, as opposed to what
// the peer claims about itself: for a local (Unix-domain) socket the peer process's user id and
// process id, for an IP socket its address as "address:port" ("[address]:port" for IPv6).
// Fields it cannot tell stay -1 or empty; false (errno set) when the socket cannot be asked.
struct PeerIdentity {
  int uid = -1;
  int pid = -1;
  std::string address;
};
bool socket_peer_identity(int fd, PeerIdentity *peer);

// A TCP connect to host:port that waits at most `wait` seconds, for a caller that must not
// block for socket_connect_timeout on a peer that does not answer (a host that is down or cut
// off).  kReady: it connected, and the connection is kept for the next TutSocketCreateClientTcp
// to that address, which takes it instead of connecting again (held at most a few seconds).
// kPending: no answer yet; the attempt stays open and the next probe of the address looks at it
// without waiting again.  kFailed: refused, unresolvable, or no answer within
// socket_connect_timeout (the next probe starts a new attempt).
enum class ConnectProbe { kReady, kPending, kFailed };
ConnectProbe socket_probe_tcp(const char *host, T_INT4 port, double wait);
// Whether a local peer's user id counts as this process's own: the same effective user, or root.
inline bool peer_uid_trusted(int uid) { return uid >= 0 && (uid == static_cast<int>(geteuid()) || uid == 0); }

// The number of threads waiting for the mutex (0 for none), for tests that must know a thread
// is waiting before they go on.
T_INT4 mutex_waiters(T_MUTEX mutex);

// Reading a built-in option by name.  An option that is not registered gives `dflt` (the
// table's default); kUnknown means it exists without a value; kError that its value could not
// be read (another type), with the option module's error number.
enum class OptionRead { kValue, kUnknown, kError };
OptionRead option_num(const char *name, T_REAL8 dflt, T_REAL8 *value);
OptionRead option_str(const char *name, const char *dflt, std::string *value);
OptionRead option_bool(const char *name, bool dflt, bool *value);

// A point some seconds ahead on the monotonic clock (monotonic_seconds), for waits that a
// change of the wall clock (or a frozen test wall time) must not stretch or cut short.
class Deadline {
 public:
  explicit Deadline(double seconds) : end_(monotonic_seconds() + (seconds > 1e9 ? 1e9 : seconds)) {}
  // Seconds left, negative once the point has passed.
  double remaining() const { return end_ - monotonic_seconds(); }
  bool passed() const { return remaining() < 0.0; }

 private:
  double end_;
};

// The system clock behind TutGetWallTime and TutGetWallTimeStruct.  Tests install a clock they
// move by hand (the server's timers are tested without sleeping); nullptr restores the system
// clock.  The function fills {sec, usec} and returns T_FALSE, with errno set, when it fails.
using WallClockFunc = T_BOOL (*)(T_TIME_STRUCT *now);
void set_wall_clock(WallClockFunc func);

// The audio device behind TutPlayAudioFile: open returns a descriptor for writing sound data
// (or -1 with errno), set_play_gain sets the play gain 0..255 (0, or -1 with errno).  Tests
// install their own; nullptr restores the system's device.
struct AudioOutput {
  int (*open)(const char *device);
  int (*set_play_gain)(int fd, unsigned gain);
};
void set_audio_output(const AudioOutput *output);
// The play gain for a volume from 0.0 to 1.0: volume x 255 truncated, volumes outside the
// range taken as the nearest end.
unsigned audio_play_gain(T_REAL8 volume);

// TutDebugOpen; with `when_written` (the start-up's own file, no QSDEBUGFILENAME) a file that
// does not exist yet is made only when the first text is written to it.
void debug_open(const char *name, bool when_written);
// From this call on, the text of TutOut goes to the debug file (when it is a file) in place of the
// output function, and a text meant for both reaches the file once: for a daemon whose standard
// descriptors point at /dev/null.
void out_to_debug_file();
// True once out_to_debug_file was called and a debug file takes the output.
bool out_in_debug_file();

}  // namespace qs

// True when a library debug trace of this area is on (one flag test; none in the _o builds).
#ifdef T_OPTIMIZED
#define QS_DBG(flag) false
#else
extern "C" char utDebugFlags[T_DBG_NUM_FLAGS];
#define QS_DBG(flag) (utDebugFlags[(flag)] != 0)
#endif

// Internal checks with exact expression texts; compiled out of the _o builds.  The condition is
// tested inline: checks sit on paths every message takes.
#ifdef T_OPTIMIZED
#define QS_ASSERT(cond, text) ((void)0)
#define QS_EXPECT(cond, text) ((void)0)
#else
#define QS_ASSERT(cond, text) ((cond) ? (void)0 : TutAssert(T_FALSE, (text), __FILE__, (T_INT4)__LINE__))
#define QS_EXPECT(cond, text) \
  ((cond) ? (void)0 : TutExpect(T_FALSE, (text), __FILE__, (T_INT4)__LINE__))
#endif

struct T_LEXER_STRUCT;
struct T_OPTION_STRUCT;

namespace qs {

// While an instance lives, the commands that control messages run on this thread are limited
// further to the one command named: a process that runs control messages from senders it does
// not trust lets them reach only a harmless command.  A command that enable_control_msgs names
// but the limit does not is refused with "<reason>: disallow command <...>." (without a reason,
// with the text of a command enable_control_msgs does not name).
class ControlCommandLimit {
 public:
  explicit ControlCommandLimit(const char *only, const char *reason = nullptr);
  ~ControlCommandLimit();
  ControlCommandLimit(const ControlCommandLimit &) = delete;
  ControlCommandLimit &operator=(const ControlCommandLimit &) = delete;

 private:
  const char *saved_;
  const char *saved_reason_;
};

// Opens and closes the files that the lexer reads by name.  One place, so that the shared
// open-file table can take them over.
FILE *open_input_file(const char *name, const char *mode);
void close_input_file(FILE *file);

// Lexer internals for the parsers of this library: whether an error function returned and left
// the lexer failed, and a value under construction that the lexer frees if it is destroyed
// (by a long-jump error function) before the parser takes it back.
bool lex_failed(T_LEXER_STRUCT *lexer);
void lex_hold(T_LEXER_STRUCT *lexer, void *value, void (*free_func)(void *));
void *lex_release(T_LEXER_STRUCT *lexer);

// Whether a format prints exactly one real number (flags, width, precision, an optional l or
// L, then e, f or g), as real_number_format must; and the real printed with such a format, "%g"
// standing in for one that is not.
bool real_format_ok(const char *format);
void format_real_with(char *buffer, size_t cap, const char *format, T_REAL8 real);

// Parses the whole text as a value of the option and installs it; false (error 7) on a lexical
// error or when anything follows the value.  Prints nothing of its own.
bool option_parse_text(T_OPTION_STRUCT *option, const char *text);

// The option of that name (old names included), or nullptr; the caller's error number stays.
T_OPTION_STRUCT *option_find(const char *name);
// A number that changes whenever an option is created, destroyed or given a value: what was read
// of the options stays true while it stays the same.
uint64_t option_generation();

// What an option memo reads when the options changed: the option's value, else what stands for
// an option without a readable value (the default for numbers and flags, an empty text for
// strings, as option_str leaves it).
inline void option_memo_read(const char *name, T_REAL8 dflt, T_REAL8 *value) {
  *value = dflt;
  option_num(name, dflt, value);
}
inline void option_memo_read(const char *name, bool dflt, bool *value) {
  *value = dflt;
  if (option_bool(name, dflt, value) != OptionRead::kValue) *value = dflt;
}
inline void option_memo_read(const char *name, const char *dflt, std::string *value) {
  value->clear();
  option_str(name, dflt, value);
}

// An option that a module reads on every message, read by name (with the caller's error number
// kept) only when the options changed since the last read.  For one thread; `name` must stay
// valid.
template <typename Value, typename Default = Value>
class OptionMemo {
 public:
  OptionMemo(const char *name, Default dflt) : name_(name), dflt_(dflt) {}
  const Value &get() {
    const uint64_t now = option_generation();
    if (now != generation_) {
      ErrStateGuard keep;
      option_memo_read(name_, dflt_, &value_);
      generation_ = now;
    }
    return value_;
  }

 private:
  const char *name_;
  Default dflt_;
  Value value_{};
  uint64_t generation_ = 0;
};

using OptionNumMemo = OptionMemo<T_REAL8>;
using OptionBoolMemo = OptionMemo<bool>;
using OptionStrMemo = OptionMemo<std::string, const char *>;

}  // namespace qs
