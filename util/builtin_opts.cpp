// The rows of the built-in option table, in creation order: the configuration vocabulary that
// every process shares.
#include <unistd.h>

#include "option_table.h"

namespace qs {

namespace {

using D = OptionDefault;

// The legal values of command_feedback. The null pointer ends the list, since a row carries only a
// pointer and no count; a new value goes before it. The row's default, "interactive", is spelled
// as it is here.
const char *const kFeedbackValues[] = {"always", "never", "interactive", nullptr};
// The legal values of default_primary_key, ended by a null pointer; its row starts the option at
// "slot", the second entry.
const char *const kPrimaryKeyValues[] = {"variable", "slot", nullptr};
// The legal values of server_disconnect_mode, again ended by a null pointer. Its row names the
// default by text, "gmd_failure", and not by position.
const char *const kDisconnectModes[] = {"gmd_failure", "warm", "gmd_success", nullptr};

// The last column of the command_feedback row. It ties the option to the command code by a change
// callback, so a later change of the option reaches TutCbCommandSetFeedback without the option
// code having to know about commands.
void feedback_callback(T_OPTION option) {
  T_CB cb = TutOptionChangeCbCreate(option, TutCbCommandSetFeedback, nullptr);
  // The callback is created in a statement of its own and only its result is asserted, so the
  // registration does not depend on the macro evaluating its argument. The other hooks with an
  // assertion keep to the same pattern.
  QS_ASSERT(cb != nullptr, "TutOptionChangeCbCreate(option, TutCbCommandSetFeedback, NULL) != NULL");
  (void)cb;
}

// QS_DEFAULT_PROTOCOLS replaces the list.  It is read as a value of the option and nothing
// else, so that no text in the environment can run commands.
void protocols_from_environment(T_OPTION option) {
  // Runs as the last column of the default_protocols row, whose own default is "local, tcp".
  const char *value = std::getenv("QS_DEFAULT_PROTOCOLS");
  // An unset variable leaves the row's default alone. A variable that is set but empty is not null
  // and goes on to the parser like other text.
  if (value == nullptr) return;
  // With QS_DEFAULT_PROTOCOLS set to "tcp", the list "local, tcp" gives way to tcp alone. Text
  // that the parser refuses is reported together with the value still in force, and startup goes
  // on: a bad environment does not stop the process.
  if (!option_parse_text(option, value))
    TutOut("QS_DEFAULT_PROTOCOLS <%s> is not a list of protocol names: default_protocols stays %s.\n", value,
           TutOptionValToStr(option));
}

// The ipc_gmd_directory row is required but has D::kNone as its default, because the directory
// comes from a call at run time and cannot stand in a constant table. This hook supplies the
// value.
void gmd_directory(T_OPTION option) {
  T_BOOL ok = TutOptionSetStr(option, TutGetSocketDir());
  QS_ASSERT(ok, "TutOptionSetStr(option, TutGetSocketDir())");
  (void)ok;
}

// Fills the required unique_subject option, which also has D::kNone in its row: the value depends
// on the process and so cannot be a constant.
void unique_subject(T_OPTION option) {
  char buffer[T_STRING_SIZE];
  // The process id goes into the default because processes running at the same time on one host
  // have different ids. It is read once, when the hook runs, so a child forked later inherits the
  // value made from its parent's id unless the option is set again.
  T_BOOL ok = TutOptionSetStr(option, TutOptionGetUniqueSubjectDefault(buffer, static_cast<T_INT4>(getpid())));
  QS_ASSERT(ok, "TutOptionSetStr(option, unique subject)");
  (void)ok;
}

// Short names for the type column of the rows. They are separate from the D:: names, which tell
// the kind of default; the number and the text after that kind hold the default itself. A boolean
// default uses the number: 1.0 for server_auto_connect, 0.0 for use_encrypt_server.
constexpr T_OPT_TYPE kBool = T_OPT_TYPE_BOOLEAN;
// An enum row may leave its legal values null, as dbms_driver, project and time_format do; a
// default, where there is one, is given as text.
constexpr T_OPT_TYPE kEnum = T_OPT_TYPE_ENUM;
// The default is usually in the number column, as 48.0 * 1024.0 = 49152 for
// _conn_socket_buffer_size. The ovm_ timeouts instead use D::kText with text such as "60.0", so
// the kind of default cannot be inferred from the option type.
constexpr T_OPT_TYPE kNum = T_OPT_TYPE_NUMERIC;
// Most string rows pair this with D::kStr or D::kNone; broker_conn_name uses D::kText.
constexpr T_OPT_TYPE kStr = T_OPT_TYPE_STRING;
// List rows of both kinds give their default as one D::kText string, with commas between the items
// as in "echo, quit", or have none.
constexpr T_OPT_TYPE kEnumList = T_OPT_TYPE_ENUM_LIST;
constexpr T_OPT_TYPE kStrList = T_OPT_TYPE_STRING_LIST;

// {name, type, required, legal values, verify function, its argument, default, after}
const OptionRow kRows[] = {
    {"backup_name", kStr, false, nullptr, nullptr, nullptr, D::kStr, 0.0, "~", nullptr},
    {"command_feedback", kEnum, true, kFeedbackValues, nullptr, nullptr, D::kEnum, 0.0, "interactive",
     feedback_callback},
    {"dbms_driver", kEnum, false, nullptr, nullptr, nullptr, D::kEnum, 0.0, "qssdb", nullptr},
    {"dbms_driver_arg", kStr, false, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"dbms_table_locking", kBool, false, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"variable_table", kStr, false, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"variable_filter", kStr, false, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"default_primary_key", kEnum, true, kPrimaryKeyValues, nullptr, nullptr, D::kEnum, 0.0, "slot", nullptr},
    {"default_class_name", kStr, true, nullptr, utOptionVerifyDefaultClassAttr, nullptr, D::kStr, 0.0, "class",
     nullptr},
    {"default_attr_name", kStr, true, nullptr, utOptionVerifyDefaultClassAttr, nullptr, D::kStr, 0.0, "attr",
     nullptr},
    {"subjects", kStrList, false, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"default_msg_priority", kNum, true, nullptr, TutOptionVerifyInt2, nullptr, D::kNum, 0.0, nullptr, nullptr},
    {"default_protocols", kEnumList, false, nullptr, nullptr, nullptr, D::kText, 0.0, "local, tcp",
     protocols_from_environment},
    {"default_subject_prefix", kStr, false, nullptr, utOptionVerifyDefaultSubjectPrefix, nullptr, D::kNone, 0.0,
     nullptr, nullptr},
    {"editor", kStr, true, nullptr, nullptr, nullptr, D::kStr, 0.0, "vi", nullptr},
    {"enable_control_msgs", kEnumList, false, nullptr, nullptr, nullptr, D::kText, 0.0, "echo, quit", nullptr},
    {"frame_interval", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 0.0, nullptr, nullptr},
    {"ipc_gmd_directory", kStr, true, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, gmd_directory},
    {"log_in_data", kStr, false, nullptr, TutOptionVerifyLogFile, "incoming data-related", D::kNone, 0.0, nullptr,
     nullptr},
    {"log_in_internal", kStr, false, nullptr, TutOptionVerifyLogFile, "incoming internal", D::kNone, 0.0, nullptr,
     nullptr},
    {"log_in_status", kStr, false, nullptr, TutOptionVerifyLogFile, "incoming status", D::kNone, 0.0, nullptr,
     nullptr},
    {"log_out_data", kStr, false, nullptr, TutOptionVerifyLogFile, "outgoing data-related", D::kNone, 0.0, nullptr,
     nullptr},
    {"log_out_internal", kStr, false, nullptr, TutOptionVerifyLogFile, "outgoing internal", D::kNone, 0.0, nullptr,
     nullptr},
    {"log_out_status", kStr, false, nullptr, TutOptionVerifyLogFile, "outgoing status", D::kNone, 0.0, nullptr,
     nullptr},
    {"monitor_scope", kStr, true, nullptr, utOptionVerifyMonitorScope, nullptr, D::kStr, 0.0, "/*", nullptr},
    {"playback_check_count", kNum, false, nullptr, nullptr, nullptr, D::kNum, 3.0, nullptr, nullptr},
    {"project", kEnum, true, nullptr, nullptr, nullptr, D::kEnum, 0.0, "quistor", nullptr},
    {"prompt", kStr, false, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"real_number_format", kStr, true, nullptr, TutOptionRealNumberFormatVf, nullptr, D::kStr, 0.0, "%g", nullptr},
    {"server_auto_connect", kBool, true, nullptr, nullptr, nullptr, D::kBool, 1.0, nullptr, nullptr},
    {"server_auto_flush_size", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 8192.0, nullptr,
     nullptr},
    {"server_delivery_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 30.0, nullptr,
     nullptr},
    {"server_disconnect_mode", kEnum, true, kDisconnectModes, nullptr, nullptr, D::kEnum, 0.0, "gmd_failure",
     nullptr},
    {"server_keep_alive_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 5.0, nullptr,
     nullptr},
    {"server_msg_send", kBool, true, nullptr, nullptr, nullptr, D::kBool, 1.0, nullptr, nullptr},
    {"server_names", kStrList, true, nullptr, nullptr, nullptr, D::kText, 0.0, "_node", nullptr},
    {"broker_names", kStrList, true, nullptr, nullptr, nullptr, D::kText, 0.0, "_node", nullptr},
    {"server_read_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 30.0, nullptr, nullptr},
    {"server_start_delay", kNum, true, nullptr, nullptr, nullptr, D::kNum, 1.0, nullptr, nullptr},
    {"server_start_max_tries", kNum, true, nullptr, nullptr, nullptr, D::kNum, 1.0, nullptr, nullptr},
    {"server_start_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 30.0, nullptr, nullptr},
    {"server_write_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 30.0, nullptr, nullptr},
    {"socket_connect_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 5.0, nullptr, nullptr},
    // Senders whose control messages may run more than echo, besides the server ("_server"):
    // none by default, since any client can publish to any subject.
    {"trusted_control_senders", kStrList, false, nullptr, nullptr, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"time_format", kEnum, true, nullptr, utOptionSetTimeFormat, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"udp_broadcast_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 5.0, nullptr, nullptr},
    {"use_encrypt_server", kBool, false, nullptr, nullptr, nullptr, D::kBool, 0.0, nullptr, nullptr},
    {"encrypt_server_cmd", kStr, false, nullptr, nullptr, nullptr, D::kStr, 0.0, "vodadar.x", nullptr},
    {"allowed_commands", kStrList, false, nullptr, TutOptionVerifyCommand, nullptr, D::kNone, 0.0, nullptr, nullptr},
    {"broker_conn_name", kStr, false, nullptr, nullptr, nullptr, D::kText, 0.0, "tcp:_node:5003", nullptr},
    {"ovm_client_accept_timeout", kNum, false, nullptr, nullptr, nullptr, D::kText, 0.0, "60.0", nullptr},
    {"ovm_server_accept_timeout", kNum, false, nullptr, nullptr, nullptr, D::kText, 0.0, "60.0", nullptr},
    {"ovm_resolve_timeout", kNum, false, nullptr, nullptr, nullptr, D::kText, 0.0, "60.0", nullptr},
    {"ovm_ftp_ack_timeout", kNum, false, nullptr, nullptr, nullptr, D::kText, 0.0, "30.0", nullptr},
    {"unique_subject", kStr, true, nullptr, utOptionVerifyUniqueSubject, nullptr, D::kNone, 0.0, nullptr,
     unique_subject},
    {"_conn_init_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 30.0, nullptr, nullptr},
    {"_conn_socket_buffer_size", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 48.0 * 1024.0, nullptr,
     nullptr},
    {"_server_connect_timeout", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 30.0, nullptr,
     nullptr},
    {"_socket_buffer_size", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 0.0, nullptr, nullptr},
    {"_socket_linger_time", kNum, false, nullptr, nullptr, nullptr, D::kNum, 60.0, nullptr, nullptr},
    {"_socket_listen_backlog", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 50.0, nullptr, nullptr},
    {"_conn_read_size_init", kNum, true, nullptr, TutOptionVerifyNonNeg, nullptr, D::kNum, 8192.0, nullptr, nullptr},
};

// The array takes its length from its initializer, so the compiler would accept a lost or doubled
// row in silence. Dividing the size of the array by that of one row gives the count, and whoever
// adds or removes a row must change 62 as well or the build stops.
static_assert(sizeof kRows / sizeof kRows[0] == 62, "the built-in option table has 62 rows");

}  // namespace

// The only way to the table from outside this file. The span refers to the constant array itself,
// copies nothing and stays valid for the life of the process; the caller must not free it. It
// yields the rows in the order written above, so moving a row changes the creation order.
std::span<const OptionRow> builtin_option_rows() { return kRows; }

}  // namespace qs
