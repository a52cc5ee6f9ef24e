// The channel to a development interface: the private local link it connects on, starting the
// interface program, the channel's message types, sending and remote calls on it, the output
// forwarded to it, and the standard requests it sends (commands, interrupts, quit, time texts,
// the watch of the server connection's queue).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../internal.h"
#include "dev_internal.h"

// POSIX leaves the declaration of environ to the program. spawn hands it to posix_spawnp, so the
// interface starts with this process's environment as it is at that moment, including variables
// set since start-up.
extern char **environ;

namespace {

// One record per process, reached through dev(). No lock guards it, so the functions that change
// it must not run at the same time in several threads.
struct DevState {
  T_IPC_CONN conn = nullptr;       // the channel, NULL while there is none
  // Owned here: TipcDevSetState frees the old copy when it stores a new one. It is kept even while
  // there is no channel.
  T_STR state = nullptr;           // the last state text set
  bool internal_command = false;   // a command sent as _internal_command is running
  bool watch_msg = false;          // the interface watches the server connection's queue
  // Also the filter of TipcDevConnect: with a value above 0 only that process is accepted as the
  // interface, otherwise any process of the same user is.
  pid_t child = -1;                // the interface TipcDevFork started
  // Meaningful only while forwarding is true; stop_forwarding puts it back.
  T_OUT_VA_FUNC saved_out = nullptr;  // the output function before forwarding
  bool forwarding = false;
  bool in_forward = false;         // a forwarded text is being sent (its own output goes out plain)
};

DevState &dev() {
  static DevState s;
  return s;
}

// ---- message types ----

struct MtRow {
  // A row without a third value takes the grammar "verbose"; only rows whose messages have a fixed
  // layout, or no fields, give their own.
  const char *name;
  T_INT4 num;
  const char *grammar = "verbose";
};

// A call and its result are paired by number: the result is the call's number plus 1, as in
// _var_save_call -126 and _var_save_result -125. TipcDevMsgSendRPC finds the result type by that
// sum alone, so a new pair must keep to it; the order of the rows does not matter for it.
const MtRow kCommon[] = {
    {"_typed_command", -100}, {"_var_save_call", -126}, {"_internal_command", -101}, {"_var_save_result", -125},
    {"_interrupt", -102}, {"_var_destroy", -127}, {"_confirm_quit", -103}, {"_var_unlock_call", -129},
    {"_do_quit", -104}, {"_var_unlock_result", -128}, {"_data_source_name", -105}, {"_var_close", -130},
    {"_option_name", -106}, {"_var_ready", -131}, {"_option_names_done", -107}, {"_var_table_info_call", -133},
    {"_option_changed", -108}, {"_var_table_info_result", -132}, {"_current_time", -109}, {"_dg_created", -140},
    {"_current_state", -110}, {"_dg_destroyed", -141}, {"_time_format_name", -111}, {"_dg_list_info_call", -143},
    {"_time_to_string_call", -113}, {"_dg_list_info_result", -142}, {"_time_to_string_result", -112},
    {"_dg_info_call", -145}, {"_cmd_file_name", -114}, {"_dg_info_result", -144}, {"_dbase_saved", -115},
    {"_dg_save_call", -147}, {"_get_statement_call", -161}, {"_dg_save_result", -146},
    {"_get_statement_result", -160}, {"_dg_destroy", -148}, {"_var_reset", -120}, {"_watch_var_create", -150},
    {"_var_created", -121}, {"_watch_var_changed", -151}, {"_var_destroyed", -122}, {"_watch_var_destroy", -152},
    {"_var_info_call", -124}, {"_watch_msg_queue_start", -153}, {"_var_info_result", -123},
    {"_watch_msg_queue_stop", -154}, {"_stdout_data", -162}, {"_watch_msg_queue_insert", -155},
    {"_watch_msg_queue_delete", -156},
};

// The extra tables reuse numbers between them: -202 is _gdi_send_message here and in kVarExtra,
// but _get_yes_no_call in kIeExtra. See register_rows for what happens when two sets are
// registered in one process.
const MtRow kMonExtra[] = {
    {"_gdi_send_message", -202, "msg"}, {"_gdi_send_message_result", -201, "bool str"}, {"_gdi_app_name_set", -203, ""}};

const MtRow kVarExtra[] = {
    {"_gdi_send_message", -202, "msg"},      {"_gdi_send_message_result", -201, "bool str"},
    {"_gdi_request_message", -210},          {"_gdi_request_message_result", -209},
    {"_vargdi_closed", -212},                {"_vargdi_closed_result", -211},
    {"_new_dsv", -214},                      {"_new_dsv_result", -213, "{ str str }"},
    {"_new_fds_result", -207},               {"_new_fds", -208},
    {"_var_duplicate_result", -217},         {"_var_duplicate", -218},
    {"_sub_dsv", -219, "{ str str }"}};

// All rows here use the default grammar. The call and result numbers follow the same plus 1 rule,
// for example _rule_compile_call -211 and _rule_compile_result -210.
const MtRow kIeExtra[] = {
    {"_get_yes_no_call", -202}, {"_get_yes_no_result", -201}, {"_legal_contexts", -205}, {"_current_context", -207},
    {"_frame_stats", -208}, {"_rule_compile_call", -211}, {"_rule_compile_result", -210}, {"_rule_edit", -226},
    {"_rule_created", -212}, {"_rule_destroyed", -213}, {"_rule_file_created", -214},
    {"_rule_file_destroyed", -215}, {"_rule_info_call", -217}, {"_rule_info_result", -216},
    {"_rule_save_call", -219}, {"_rule_save_result", -218}, {"_rule_destroy_call", -221},
    {"_rule_destroy_result", -220}, {"_rule_file_info_call", -223}, {"_rule_file_info_result", -222},
    {"_rule_browser_call", -225}, {"_rule_browser_result", -224}, {"_class_created", -232},
    {"_class_destroyed", -233}, {"_class_file_created", -234}, {"_class_file_destroyed", -235},
    {"_class_info_call", -237}, {"_class_info_result", -236}, {"_class_save_call", -239},
    {"_class_save_result", -238}, {"_class_destroy_call", -241}, {"_class_destroy_result", -240},
    {"_class_file_info_call", -243}, {"_class_file_info_result", -242}, {"_class_destroy_confirm_call", -245},
    {"_class_destroy_confirm_result", -244}, {"_class_new", -246}, {"_class_browser_call", -248},
    {"_class_browser_result", -247}, {"_obj_created", -252}, {"_obj_destroyed", -253}, {"_obj_file_created", -254},
    {"_obj_file_destroyed", -255}, {"_obj_info_call", -257}, {"_obj_info_result", -256}, {"_obj_save_call", -259},
    {"_obj_save_result", -258}, {"_obj_destroy_call", -261}, {"_obj_destroy_result", -260},
    {"_obj_info_file_call", -263}, {"_obj_info_file_result", -262}, {"_obj_new", -264}, {"_type_created", -272},
    {"_type_destroyed", -273}, {"_type_file_created", -274}, {"_type_file_destroyed", -275},
    {"_type_info_call", -277}, {"_type_info_result", -276}, {"_type_save_call", -279}, {"_type_save_result", -278},
    {"_type_destroy_call", -281}, {"_type_destroy_result", -280}, {"_type_file_info_call", -283},
    {"_type_file_info_result", -282}, {"_type_new", -284}, {"_att_save_call", -291}, {"_att_save_result", -290},
    {"_att_info_call", -293}, {"_att_info_result", -292}, {"_att_destroy_call", -295},
    {"_att_destroy_result", -294}, {"_att_new", -296}, {"_kb_created", -300}, {"_kb_destroyed", -301},
    {"_kb_info_call", -303}, {"_kb_info_result", -302}, {"_kb_remove_call", -305}, {"_kb_remove_result", -304},
    {"_kb_save_call", -307}, {"_kb_save_result", -306}, {"_kb_comp_complete", -308}, {"_kb_loaded", -309},
    {"_kb_set", -310}, {"_init_file_created", -315}, {"_init_file_destroyed", -316},
    {"_loopinit_file_created", -317}, {"_loopinit_file_destroyed", -318}, {"_init_info_call", -320},
    {"_init_info_result", -319}, {"_loopinit_info_call", -322}, {"_loopinit_info_result", -321},
    {"_init_save_call", -324}, {"_init_save_result", -323}, {"_loopinit_save_call", -326},
    {"_loopinit_save_result", -325}, {"_init_destroy_call", -328}, {"_init_destroy_result", -327},
    {"_loopinit_destroy_call", -330}, {"_loopinit_destroy_result", -329}, {"_init_compile_call", -332},
    {"_init_compile_result", -331}, {"_loopinit_compile_call", -334}, {"_loopinit_compile_result", -333},
    {"_watch_rule_queue", -340}, {"_unwatch_rule_queue", -341}, {"_watch_rule_queue_updated", -342},
    {"_watch_rule", -343}, {"_unwatch_rule", -344}, {"_watch_rule_changed", -345}, {"_func_info_call", -351},
    {"_func_info_result", -350}, {"_startup_complete", -360}, {"_edit_state", -363}, {"_edit_state_ack", -362},
    {"_primitive_types", -364},
};

// Registers the rows whose number is still free and returns the type of the last row that has one,
// or the given last when none has. Calling it again creates nothing new. A number already taken
// keeps its first name and grammar: after TipcDevInitMonMt, a call of TipcDevInitIeMt leaves -202
// as _gdi_send_message.
template <size_t N>
T_IPC_MT register_rows(const MtRow (&rows)[N], T_IPC_MT last) {
  for (const MtRow &r : rows) {
    // A number that is not registered yet is the normal case here, so the failed lookup must not
    // show up as the caller's error.
    qs::ErrStateGuard keep;
    T_IPC_MT mt = TipcMtLookupByNum(r.num);
    if (mt == nullptr) mt = TipcMtCreate(r.name, r.num, r.grammar);
    if (mt != nullptr) last = mt;
  }
  return last;
}

// Looks the type up at each use instead of keeping a pointer. The result is NULL until one of the
// TipcDevInit...Mt functions has registered the number, so those must run before anything is sent.
T_IPC_MT mt(T_INT4 num) {
  qs::ErrStateGuard keep;
  return TipcMtLookupByNum(num);
}

// These numbers repeat rows of kCommon. The sending functions reach their types only through them,
// so a number changed in one place must change in the other.
constexpr T_INT4 kTypedCommand = -100;
constexpr T_INT4 kInterrupt = -102;
constexpr T_INT4 kConfirmQuit = -103;
constexpr T_INT4 kDoQuit = -104;
constexpr T_INT4 kOptionName = -106;
constexpr T_INT4 kOptionChanged = -108;
constexpr T_INT4 kCurrentState = -110;
constexpr T_INT4 kTimeFormatName = -111;
constexpr T_INT4 kTimeToStringResult = -112;
constexpr T_INT4 kWatchMsgQueueInsert = -155;
constexpr T_INT4 kWatchMsgQueueDelete = -156;
constexpr T_INT4 kStdoutData = -162;

// ---- the link ----

// The channel's address, or false (error 7) when it is longer than 255 characters.
bool address_of(T_CONST_STR name, T_INT4 n, std::string *out) {
  // The buffer is larger than the limit, and snprintf returns the length the whole text would have
  // had, so a name that did not fit is also caught by the test below. For example, name "rt" and n
  // 3 give "rt_DE_3".
  char buf[300];
  int len = std::snprintf(buf, sizeof buf, "%s_DE_%d", name, static_cast<int>(n));
  if (len < 0 || len > 255) return qs::fail(T_ERR_VAL_INVALID, false);
  *out = buf;
  return true;
}

// The private socket directory of this user, where the channel's socket lies.
bool channel_dir(std::string *dir) {
  // The reason for a failure is in errno, which is read at once, before another call can change
  // it.
  if (qs::private_socket_dir(dir)) return true;
  TutErrNumSetC(errno);
  return false;
}

// Used by the functions that cannot work without a channel: they get NULL with the error already
// set and only have to return.
T_IPC_CONN conn_or_fail() {
  if (dev().conn == nullptr) TutErrNumSet(T_ERR_NULL_PTR);
  return dev().conn;
}

// Takes the result of a send and pushes the buffered message out at once, so that the interface
// sees it without waiting for later traffic, and so that a process that exits right after a send
// has sent it. The caller must have checked that there is a channel; after a failed send nothing
// is flushed.
bool flushed(T_BOOL sent) {
  if (!sent) return false;
  return TipcConnFlush(dev().conn) == T_TRUE;
}

// The message stays the property of whoever runs the callback. Its position is set back to the
// first field, because another reader may have left it further on.
T_IPC_MSG msg_of(T_CB_DATA data) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  if (d == nullptr || d->msg == nullptr) return nullptr;
  TipcMsgSetCurrent(d->msg, 0);
  return d->msg;
}

// The output function while forwarding is on: each formatted text goes out as one _stdout_data
// message. Text beyond 8191 characters is cut, while the returned count is that of the whole text.
int forward_out(const char *format, va_list args) {
  char buf[8192];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  DevState &st = dev();
  // Sending may itself print, for example a warning, which would come back here and send again
  // without end. While in_forward is set such text goes to stdout instead, as does text printed
  // when there is no channel.
  if (st.conn == nullptr || st.in_forward) return std::fputs(buf, stdout) < 0 ? -1 : n;
  st.in_forward = true;
  TipcDevSendStr(mt(kStdoutData), buf);
  st.in_forward = false;
  return n;
}

// Does nothing when forwarding is off, so it can be called from both detach and the error callback
// without putting back a stale function.
void stop_forwarding() {
  DevState &st = dev();
  if (!st.forwarding) return;
  TutSetOutputFunc(st.saved_out);
  st.forwarding = false;
}

// Search filter for TipcDevProcessNonTyped: true picks a message out of the queue, so typed
// commands stay there in their order.
T_BOOL not_typed_command(T_IPC_CONN, T_IPC_MSG msg, T_PTR) {
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  return type != kTypedCommand ? T_TRUE : T_FALSE;
}

// Starts the interface without waiting for it; tov only adds one line of plain output on failure.
// The path is searched for in PATH when it has no slash.
T_BOOL spawn(T_CONST_STR path, T_STR *argv, bool tov) {
  if (path == nullptr || argv == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The child shares this process's stdout and stderr, so text still buffered here is written
  // first and comes before the child's.
  std::fflush(stdout);
  std::fflush(stderr);
  // A copy of the argument vector whose first element is the program: the caller's stays.
  std::vector<char *> args;
  args.push_back(const_cast<char *>(path));
  // The caller's first element is skipped because path takes its place; an empty vector has none
  // to skip. With path "gdi" and argv {"x", "-a", NULL} the child gets {"gdi", "-a", NULL}.
  for (T_STR *a = argv + (argv[0] != nullptr ? 1 : 0); *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, path, nullptr, nullptr, args.data(), environ);
  // Cleared before the result is looked at, so that after a failed start TipcDevConnect does not
  // go on expecting an earlier child.
  dev().child = -1;
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, and TutPerror is meant to report
    // from errno.
    errno = rc;
    TutErrNumSetC(rc);
    TutPerror("execvp");
    TutOut("TipcDevFork: child could not execvp <%s>.\n", path);
    TutOut("Cannot continue.\n");
    if (tov) std::printf("Could not create child process.\n");
    return T_FALSE;
  }
  dev().child = pid;
  return T_TRUE;
}

}  // namespace

// Declared ahead of its definition because detach looks the callback up by this function.
extern "C" void ipcDevCbConnError(T_PTR conn_ptr, T_CB_DATA data, T_PTR arg);

namespace qs::ipc::dev {

// The process id is -1 before a start, after a failed one and after detach.
pid_t forked_child() { return ::dev().child; }

// Drops the channel and returns to the state before a connection; the state text is kept. It can
// be called when there is no channel.
void detach() {
  DevState &st = ::dev();
  // Output goes back to the saved function first, so that nothing printed during the teardown is
  // sent on the channel being destroyed.
  stop_forwarding();
  if (st.conn != nullptr) {
    qs::ErrStateGuard keep;
    // The error callback ends the process, so it is taken off before the connection is destroyed:
    // a wanted detach must not look like a dead interface.
    if (T_CB cb = TipcConnErrorCbLookup(st.conn, ipcDevCbConnError, nullptr)) TutCbDestroy(cb);
    TipcConnDestroy(st.conn);
  }
  st.conn = nullptr;
  st.child = -1;
  st.watch_msg = false;
}

}  // namespace qs::ipc::dev

extern "C" {

// The read callback of accepted connections (it does nothing), the accept callback of the
// listening one, the error callback of the channel and the queue callback of the watch.
void ipcCbDevRead(T_PTR, T_CB_DATA, T_PTR) {}

void ipcCbDevAccept(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_CONN_ACCEPT_CB_DATA>(data);
  if (d != nullptr && d->accept_conn != nullptr) TipcConnReadCbCreate(d->accept_conn, nullptr, ipcCbDevRead, nullptr);
}

// Loss of the interface ends this process with exit code 2; the function does not return.
void ipcDevCbConnError(T_PTR conn_ptr, T_CB_DATA data, T_PTR) {
  auto conn = static_cast<T_IPC_CONN>(conn_ptr);
  // Must come first: the warning below would otherwise be forwarded to the broken channel.
  stop_forwarding();
  // The callback removes itself, so that further errors during the loop below do not enter it
  // again.
  if (data != nullptr && data->cb != nullptr) TutCbDestroy(data->cb);
  TipcConnSetAutoFlushSize(conn, -1);
  {
    qs::ErrStateGuard keep;
    TipcConnMainLoop(conn, 0.0);
  }
  TutWarning("The Graphical Development Interface process died abnormally.\n");
  std::exit(2);
}

// Runs for changes of the server connection's queue. It stays installed after the watch stops, so
// watch_msg decides whether anything is sent.
void ipcCbDevWatchMsg(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_CONN_QUEUE_CB_DATA>(data);
  if (!dev().watch_msg || dev().conn == nullptr || d == nullptr || d->msg == nullptr) return;
  qs::ErrStateGuard keep;
  if (!d->insert_flag) {
    // Positions are sent one higher than the callback gives them: 0 goes out as 1. A removal
    // carries the position only.
    TipcDevMsgWrite(mt(kWatchMsgQueueDelete), T_IPC_FT_INT4, d->position + 1, 0);
    return;
  }
  T_IPC_MSG m = d->msg;
  // The size reported is the sum of the message's two data buffers, without its header.
  T_INT4 size = m->field_data_buf.size + m->variable_data_buf.size;
  TipcDevMsgWrite(mt(kWatchMsgQueueInsert), T_IPC_FT_INT4, d->position + 1, T_IPC_FT_INT4, m->type, T_IPC_FT_INT4,
                  size, T_IPC_FT_STR, m->dest != nullptr ? m->dest : "", T_IPC_FT_STR,
                  m->sender != nullptr ? m->sender : "", 0);
}

T_IPC_CONN TipcDevGetConn(void) { return dev().conn; }

// Only stores the pointer. An earlier channel is not destroyed, and neither the error callback nor
// output forwarding is set up, as TipcDevConnect would do.
T_BOOL TipcDevSetConn(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  dev().conn = conn;
  return T_TRUE;
}

// Returns the listening connection, which belongs to the caller and is not the channel itself:
// TipcDevConnect takes the channel from it, and TipcDevServerDestroy ends it.
T_IPC_CONN TipcDevServerCreate(T_CONST_STR name, T_INT4 n) {
  std::string addr, dir;
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  if (!address_of(name, n, &addr) || !channel_dir(&dir)) return nullptr;
  T_IPC_CONN conn = nullptr;
  {
    // The private directory applies only to the creation of this socket; the block ends it before
    // anything else is done.
    qs::LocalSocketDir in(dir.c_str());
    conn = TipcConnCreateServerLocal(addr.c_str());
  }
  if (conn != nullptr) TipcConnAcceptCbCreate(conn, ipcCbDevAccept, nullptr);
  return conn;
}

// Name and n must be those given to TipcDevServerCreate, since the socket file's path is built
// from them again. The result is that of destroying the connection; a file that cannot be removed
// is not reported.
T_BOOL TipcDevServerDestroy(T_IPC_CONN conn, T_CONST_STR name, T_INT4 n) {
  if (conn == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_BOOL done = TipcConnDestroy(conn);
  std::string addr, dir;
  qs::ErrStateGuard keep;
  if (address_of(name, n, &addr) && channel_dir(&dir)) unlink(qs::build_file_name(dir.c_str(), addr.c_str(), nullptr).c_str());
  return done;
}

T_BOOL TipcDevGetConnTimeout(T_REAL8 *timeout_return) {
  if (timeout_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *timeout_return = 60.0;
  const char *text = std::getenv("T_GDI_CONNECT_TIMEOUT");
  if (text == nullptr) return T_TRUE;
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  double v = std::strtod(text, &end);
  // Refuses text with no number, text with anything after it such as "5s", values out of range,
  // and negative ones. The negated comparison also catches NaN, and the upper bound catches "inf",
  // which parses without an error. The default of 60 then stays and the call still succeeds; "2.5"
  // gives 2.5.
  if (end == text || *end != '\0' || errno != 0 || !(v >= 0.0) || v > 1e9) {
    TutWarning("Invalid float value (%s) used in environment variable T_GDI_CONNECT_TIMEOUT.  Using %s.\n", text,
               TutRealToStr(60.0));
    return T_TRUE;
  }
  *timeout_return = v;
  return T_TRUE;
}

// Waits for the interface and makes its connection the channel. A refused connection does not end
// the wait: with a timeout of 5 and a refusal after 2 seconds, the next round waits the remaining
// 3. A negative timeout sets no limit in this loop.
T_BOOL TipcDevConnect(T_IPC_CONN server_conn, T_REAL8 timeout, T_BOOL forward_output) {
  if (server_conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::Deadline deadline(timeout);
  for (;;) {
    T_REAL8 left = timeout < 0.0 ? -1.0 : deadline.remaining();
    // Time already used up must become 0, since a negative value stands for no limit.
    if (left < 0.0 && timeout >= 0.0) left = 0.0;
    if (!TipcConnCheck(server_conn, T_IO_CHECK_READ, left)) return T_FALSE;
    T_IPC_CONN conn = TipcConnAccept(server_conn);
    if (conn != nullptr) {
      // Only this user's processes, and the interface this process started when it did, may be
      // the interface: the channel runs typed commands.
      T_INT4 uid = -1, pid = -1;
      T_STR addr = nullptr;
      TipcConnGetPeerCredentials(conn, &uid, &pid, &addr);
      DevState &st = dev();
      if (uid == static_cast<T_INT4>(geteuid()) && (st.child <= 0 || pid == st.child)) {
        st.conn = conn;
        TipcConnErrorCbCreate(conn, ipcDevCbConnError, nullptr);
        // When forwarding is already on, the current output function is forward_out itself; saving
        // it would lose the real one and make stop_forwarding put back the forwarder.
        if (forward_output && !st.forwarding) {
          st.saved_out = TutGetOutputFunc();
          TutSetOutputFunc(forward_out);
          st.forwarding = true;
        }
        return T_TRUE;
      }
      TutWarning("Development interface: a connection from process %ld of user %ld was refused.\n",
                 static_cast<long>(pid), static_cast<long>(uid));
      TipcConnDestroy(conn);
    }
    if (timeout >= 0.0 && deadline.remaining() <= 0.0) return qs::fail(T_ERR_TIMEOUT_REACHED, T_FALSE);
  }
}

// The interface's side of the link: it must use the same name and n as the server. There is no
// failure return, because the process exits with code 2 when it cannot connect.
T_IPC_CONN TipcDevClientCreate(T_CONST_STR name, T_INT4 n) {
  std::string addr, dir;
  T_IPC_CONN conn = nullptr;
  if (name != nullptr && address_of(name, n, &addr) && channel_dir(&dir)) {
    qs::LocalSocketDir in(dir.c_str());
    conn = TipcConnCreateClientLocal(addr.c_str());
  }
  if (conn == nullptr) {
    TutOut("ERROR: Could not connect to runtime process.\n");
    TutOut("Connection name was <%s>.  Cannot continue.\n", addr.c_str());
    std::exit(2);
  }
  dev().conn = conn;
  return conn;
}

T_BOOL TipcDevFork(T_CONST_STR path, T_STR *argv) { return spawn(path, argv, false); }
T_BOOL TovDevFork(T_CONST_STR path, T_STR *argv) { return spawn(path, argv, true); }

T_IPC_MT TipcDevInitCommonMt(void) { return register_rows(kCommon, nullptr); }
T_IPC_MT TipcDevInitDaqMt(void) { return TipcDevInitCommonMt(); }
T_IPC_MT TipcDevInitMonMt(void) { return register_rows(kMonExtra, TipcDevInitCommonMt()); }
T_IPC_MT TipcDevInitVarMt(void) { return register_rows(kVarExtra, TipcDevInitCommonMt()); }
T_IPC_MT TipcDevInitIeMt(void) { return register_rows(kIeExtra, TipcDevInitCommonMt()); }

// Takes the message over only on success, when it is destroyed. After a failure it still belongs
// to the caller.
T_BOOL TipcDevMsgSend(T_IPC_MSG msg) {
  T_IPC_CONN conn = conn_or_fail();
  if (conn == nullptr || !flushed(TipcConnMsgSend(conn, msg))) return T_FALSE;
  return TipcMsgDestroy(msg);
}

// Sends like TipcDevMsgSend but leaves the message to the caller in every case, which suits one
// that is still being handled.
T_BOOL TipcDevMsgForward(T_IPC_MSG msg) {
  T_IPC_CONN conn = conn_or_fail();
  return conn != nullptr && flushed(TipcConnMsgSend(conn, msg)) ? T_TRUE : T_FALSE;
}

T_BOOL TipcDevMsgWriteVa(T_IPC_MT type, va_list args) {
  T_IPC_CONN conn = conn_or_fail();
  return conn != nullptr && flushed(TipcConnMsgWriteVa(conn, type, args)) ? T_TRUE : T_FALSE;
}

// The arguments are pairs of field type and value, ended by a 0. A missing end would make the
// reader run past the arguments.
T_BOOL TipcDevMsgWrite(T_IPC_MT type, ...) {
  va_list args;
  va_start(args, type);
  T_BOOL done = TipcDevMsgWriteVa(type, args);
  va_end(args);
  return done;
}

T_BOOL TipcDevSendNull(T_IPC_MT type) { return TipcDevMsgWrite(type, 0); }
T_BOOL TipcDevSendStr(T_IPC_MT type, T_CONST_STR text) { return TipcDevMsgWrite(type, T_IPC_FT_STR, text, 0); }
T_BOOL TipcDevSendInt4(T_IPC_MT type, T_INT4 value) { return TipcDevMsgWrite(type, T_IPC_FT_INT4, value, 0); }

// Sends a call and waits for the message whose type number is the call's plus 1: _var_info_call
// -124 is answered by _var_info_result -123. The call is taken over in every case except NULL, and
// the result belongs to the caller.
T_IPC_MSG TipcDevMsgSendRPC(T_IPC_MSG msg) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_MSG>(nullptr));
  T_IPC_CONN conn = conn_or_fail();
  // Without a result type nothing could answer: nothing is sent.
  T_IPC_MT result_mt = conn != nullptr ? TipcMtLookupByNum(msg->type + 1) : nullptr;
  // The call is destroyed on every path: TipcDevMsgWriteRPC's own message never leaks.
  if (result_mt == nullptr || !flushed(TipcConnMsgSend(conn, msg))) {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
    return nullptr;
  }
  T_IPC_MSG result = TipcConnMsgSearchType(conn, -1.0, result_mt);
  TipcMsgDestroy(msg);
  qs::ErrStateGuard keep;
  // Runs the channel's loop once without waiting, for messages that arrived while the search above
  // waited for the result.
  TipcConnMainLoop(conn, 0.0);
  return result;
}

T_IPC_MSG TipcDevMsgWriteRPC(T_IPC_MT type, ...) {
  T_IPC_MSG msg = TipcMsgCreate(type);
  if (msg == nullptr) return nullptr;
  va_list args;
  va_start(args, type);
  if (!TipcMsgWriteVa(msg, args)) TutWarning("TipcDevMsgWriteRPC: TipcMsgWriteVa failed.\n");
  va_end(args);
  return TipcDevMsgSendRPC(msg);
}

// The text is formatted as with printf and cut at 1023 characters.
T_BOOL TipcDevSendControl(T_CONST_STR format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return TipcDevSendStr(mt(T_MT_CONTROL), buf);
}

T_BOOL TipcDevSetState(T_CONST_STR text) {
  if (text == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  DevState &st = dev();
  // Copied before the old text is freed, so the caller may pass the stored text itself; for the
  // same reason the copy is sent below, not the argument.
  T_STR copy = TutStrDup(text);
  if (st.state != nullptr) T_FREE(st.state, "dev state");
  st.state = copy;
  // Without a channel the text is only stored, and that counts as success.
  if (st.conn == nullptr) return T_TRUE;
  return TipcDevSendStr(mt(kCurrentState), copy);
}

T_BOOL TipcDevSetStateLoading(void) { return TipcDevSetState("Loading Variable Table"); }
T_BOOL TipcDevSetStateAcquiring(void) { return TipcDevSetState("Acquiring Frame Of Data"); }
T_BOOL TipcDevSetStateDelaying(void) { return TipcDevSetState("Delaying Between Frames"); }

T_PTR TipcDevAddOneCvt(const char *name, T_TIME_CVTR, T_PTR) {
  TipcDevSendStr(mt(kTimeFormatName), name);
  return nullptr;
}

T_PTR TipcDevAddOneOption(const char *name, T_OPTION option, T_PTR) {
  T_OPT_TYPE type = 0;
  TutOptionGetType(option, &type);
  TipcDevMsgWrite(mt(kOptionName), T_IPC_FT_STR, name, T_IPC_FT_INT4, static_cast<T_INT4>(type), 0);
  return nullptr;
}

// Sends the option's current value as text, with an empty string when it has none, so the message
// has both fields in either case.
T_PTR TipcDevPrimeOneOption(const char *name, T_OPTION option, T_PTR) {
  const char *value = TutOptionValToStr(option);
  TipcDevMsgWrite(mt(kOptionChanged), T_IPC_FT_STR, name, T_IPC_FT_STR, value != nullptr ? value : "", 0);
  return nullptr;
}

// The same message in the form of a callback: the changed option comes as the first argument and
// its name is taken from it.
void TipcDevSendOneOption(T_PTR option, T_CB_DATA, T_PTR arg) {
  auto opt = static_cast<T_OPTION>(option);
  if (opt != nullptr) TipcDevPrimeOneOption(opt->name, opt, arg);
}

T_CB TipcDevProcessCbCreate(T_IPC_MT type, T_CB_FUNC func, T_PTR arg) {
  T_IPC_CONN conn = conn_or_fail();
  return conn != nullptr ? TipcConnProcessCbCreate(conn, type, func, arg) : nullptr;
}

T_CB TipcDevDefaultCbCreate(T_CB_FUNC func, T_PTR arg) {
  T_IPC_CONN conn = conn_or_fail();
  T_CB cb = conn != nullptr ? TipcConnDefaultCbCreate(conn, func, arg) : nullptr;
  if (cb == nullptr) TutWarning("TipcDevDefaultCbCreate: could not create default callback.\n");
  return cb;
}

// Runs a command typed in the interface as if it had been typed here: the prompt and the command
// are printed first, so that with forwarding on the interface's output shows them. The state text
// is empty while the command runs.
void TipcDevRecvTypedCommand(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  TipcDevSetState("");
  T_STR cmd = nullptr;
  if (msg == nullptr || !TipcMsgNextStr(msg, &cmd) || cmd == nullptr) {
    TutWarning("TipcDevRecvTypedCommand: could read command from message.\n");
    return;
  }
  const char *prompt = nullptr;
  T_OPTION opt = TutOptionLookup("prompt");
  // The fallback also serves when the option exists but its value cannot be read.
  if (opt == nullptr || !TutOptionGetStr(opt, &prompt) || prompt == nullptr) prompt = "> ";
  std::string line = cmd;  // the message may go while the command runs
  TutOut("%s", prompt);
  TutOut("%s", line.c_str());
  TutOut("\n");
  // Recorded before it runs, so a command that ends the process is recorded too.
  TutCommandRecordString(line.c_str());
  TutCommandParseTypedStr(line.c_str());
  TipcDevSetState("Waiting For Command");
}

// Runs a command without prompt, echo, record or state change. While it runs,
// TipcDevGetInternalCommand returns true, so code it calls can tell it from a typed one.
void TipcDevRecvInternalCommand(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_STR cmd = nullptr;
  if (msg == nullptr || !TipcMsgNextStr(msg, &cmd) || cmd == nullptr) {
    TutWarning("TipcDevRecvInternalCommand: could read command from message.\n");
    return;
  }
  // Copied for the same reason as in TipcDevRecvTypedCommand.
  std::string line = cmd;
  dev().internal_command = true;
  TutCommandParseStr(line.c_str());
  dev().internal_command = false;
}

void TipcDevRecvInterrupt(T_PTR, T_CB_DATA, T_PTR) { TutInterruptIncr(); }

// The callback's argument, when given, must be a function without arguments or result; it is
// called for clean-up just before the process exits with code 0.
void TipcDevRecvDoQuit(T_PTR, T_CB_DATA, T_PTR arg) {
  if (arg != nullptr) reinterpret_cast<void (*)(void)>(arg)();
  std::exit(0);
}

void TipcDevRecvTimeToStringCall(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  T_REAL8 t = 0.0;
  if (msg == nullptr || !TipcMsgNextReal8(msg, &t)) {
    TutWarning("TipcDevRecvTimeToStringCall: could not parse message.\n");
    // The interface may be waiting for an answer, so a call that cannot be read still gets a
    // result message, with no fields.
    TipcDevSendNull(mt(kTimeToStringResult));
    return;
  }
  char buf[256];
  TipcDevSendStr(mt(kTimeToStringResult), TutTimeToString(t, buf));
}

void TipcDevRecvWatchMsgQueueStart(T_PTR, T_CB_DATA, T_PTR) {
  // One callback on the session's connection record: a session made again after one that went
  // to none (and took its callbacks with it) gets it again.
  T_CB installed = nullptr;
  {
    qs::ErrStateGuard keep;
    installed = TipcSrvQueueCbLookup(nullptr, ipcCbDevWatchMsg, nullptr);
  }
  if (installed == nullptr) TipcSrvQueueCbCreate(nullptr, ipcCbDevWatchMsg, nullptr);
  dev().watch_msg = true;
}

// Only the flag is cleared. The queue callback stays installed and does nothing, and a later start
// finds it instead of adding a second.
void TipcDevRecvWatchMsgQueueStop(T_PTR, T_CB_DATA, T_PTR) { dev().watch_msg = false; }

void TipcDevPrintMsgError(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  if (msg != nullptr) TipcMsgPrintError(msg);
}

T_BOOL TipcDevGetInternalCommand(void) { return dev().internal_command ? T_TRUE : T_FALSE; }

// Handles what is queued now, without waiting, and leaves typed commands for later. This lets a
// running command serve the interface without another command starting inside it.
void TipcDevProcessNonTyped(void) {
  T_IPC_CONN conn = dev().conn;
  if (conn == nullptr) return;
  qs::ErrStateGuard keep;
  while (T_IPC_MSG msg = TipcConnMsgSearch(conn, 0.0, not_typed_command, nullptr)) {
    TipcConnMsgProcess(conn, msg);
    // Processing a message taken by a search does not free it, so that is done here.
    TipcMsgDestroy(msg);
  }
}

// Takes an interrupt out of the queue ahead of the messages before it, at most one per call. It
// counts only if TipcDevRecvInterrupt was registered for that type, as the message goes through
// the channel's normal callbacks.
void TipcDevInterruptCheck(void) {
  T_IPC_CONN conn = dev().conn;
  if (conn == nullptr) return;
  qs::ErrStateGuard keep;
  if (T_IPC_MSG msg = TipcConnMsgSearchType(conn, 0.0, mt(kInterrupt))) {
    TipcConnMsgProcess(conn, msg);
    TipcMsgDestroy(msg);
  }
}

void TipcDevMainLoop(void) {
  TipcDevSetState("Waiting For Command");
  if (dev().conn != nullptr) TipcConnMainLoop(dev().conn, -1.0);
}

// Parses what follows the quit command. Nothing more asks the interface to confirm, and this
// process goes on; "force", in upper or lower case, tells it to quit and exits here with code 0.
// Another word is reported and nothing is sent.
void TipcDevCommandParseQuit(T_LEXER lexer) {
  if (lexer->token == T_TOK_SEMICOLON || lexer->token == T_TOK_EOF) {
    TipcDevSendNull(mt(kConfirmQuit));
    return;
  }
  TutLexAcceptId(lexer);
  if (TutStrCmpi(lexer->id, "force") != 0) {
    TutOut("Don't know how to quit <%s>\n", lexer->id);
    return;
  }
  TipcDevSendNull(mt(kDoQuit));
  std::exit(0);
}

}  // extern "C"
