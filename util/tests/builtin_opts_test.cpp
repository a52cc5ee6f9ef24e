// The built-in option table, the ready-made verify functions and the default unique subject.
#include <unistd.h>

#include <fstream>
#include <set>

#include "qschild.h"
#include "qstest.h"

using qstest::OutputCapture;
using qstest::run_in_child;

namespace {

// The fixture adds no state of its own. It gives the option tests their own suite name, while
// helpers such as path() come from the base.
class BuiltinOptionTest : public qstest::QsTest {};

// Says what a row expects of option->verify_func. kNone is an assertion too: the pointer must be
// null. kOwn stands for a function with no public name to compare against, so the test can ask
// only that the pointer is not null.
enum class Verify { kNone, kNonNeg, kInt2, kLogFile, kCommand, kRealFormat, kOwn };

struct Row {
  const char *name;
  // Compared directly with option->type. Because the rows hold bare numbers, renumbering the type
  // constants fails here even if their names stay the same.
  T_OPT_TYPE type;
  // A required option refuses to be set to the unknown value, but it may still start out unknown:
  // time_format is required and its shown value is UNKNOWN.
  bool required;
  const char *shown;  // the value as TutOptionValToStr prints it; nullptr: computed at start-up
  Verify verify;
};

// The table every process starts with.
const Row kTable[] = {
    {"backup_name", 3, false, "\"~\"", Verify::kNone},
    {"command_feedback", 1, true, "interactive", Verify::kNone},
    {"dbms_driver", 1, false, "qssdb", Verify::kNone},
    {"dbms_driver_arg", 3, false, "UNKNOWN", Verify::kNone},
    {"dbms_table_locking", 0, false, "UNKNOWN", Verify::kNone},
    {"variable_table", 3, false, "UNKNOWN", Verify::kNone},
    {"variable_filter", 3, false, "UNKNOWN", Verify::kNone},
    {"default_primary_key", 1, true, "slot", Verify::kNone},
    {"default_class_name", 3, true, "\"class\"", Verify::kOwn},
    {"default_attr_name", 3, true, "\"attr\"", Verify::kOwn},
    {"subjects", 6, false, "UNKNOWN", Verify::kNone},
    {"default_msg_priority", 2, true, "0", Verify::kInt2},
    {"default_protocols", 4, false, "local, tcp", Verify::kNone},
    {"default_subject_prefix", 3, false, "UNKNOWN", Verify::kOwn},
    {"editor", 3, true, "\"vi\"", Verify::kNone},
    {"enable_control_msgs", 4, false, "echo, quit", Verify::kNone},
    {"frame_interval", 2, true, "0", Verify::kNonNeg},
    {"ipc_gmd_directory", 3, true, nullptr, Verify::kNone},
    {"log_in_data", 3, false, "UNKNOWN", Verify::kLogFile},
    {"log_in_internal", 3, false, "UNKNOWN", Verify::kLogFile},
    {"log_in_status", 3, false, "UNKNOWN", Verify::kLogFile},
    {"log_out_data", 3, false, "UNKNOWN", Verify::kLogFile},
    {"log_out_internal", 3, false, "UNKNOWN", Verify::kLogFile},
    {"log_out_status", 3, false, "UNKNOWN", Verify::kLogFile},
    {"monitor_scope", 3, true, "\"/*\"", Verify::kOwn},
    {"playback_check_count", 2, false, "3", Verify::kNone},
    {"project", 1, true, "quistor", Verify::kNone},
    {"prompt", 3, false, "UNKNOWN", Verify::kNone},
    {"real_number_format", 3, true, "\"%g\"", Verify::kRealFormat},
    {"server_auto_connect", 0, true, "TRUE", Verify::kNone},
    {"server_auto_flush_size", 2, true, "8192", Verify::kNonNeg},
    {"server_delivery_timeout", 2, true, "30", Verify::kNonNeg},
    {"server_disconnect_mode", 1, true, "gmd_failure", Verify::kNone},
    {"server_keep_alive_timeout", 2, true, "5", Verify::kNonNeg},
    {"server_msg_send", 0, true, "TRUE", Verify::kNone},
    {"server_names", 6, true, "\"_node\"", Verify::kNone},
    {"broker_names", 6, true, "\"_node\"", Verify::kNone},
    {"server_read_timeout", 2, true, "30", Verify::kNonNeg},
    {"server_start_delay", 2, true, "1", Verify::kNone},
    {"server_start_max_tries", 2, true, "1", Verify::kNone},
    {"server_start_timeout", 2, true, "30", Verify::kNonNeg},
    {"server_write_timeout", 2, true, "30", Verify::kNonNeg},
    {"socket_connect_timeout", 2, true, "5", Verify::kNonNeg},
    {"trusted_control_senders", 6, false, "UNKNOWN", Verify::kNone},
    {"time_format", 1, true, "UNKNOWN", Verify::kOwn},
    {"udp_broadcast_timeout", 2, true, "5", Verify::kNonNeg},
    {"use_encrypt_server", 0, false, "FALSE", Verify::kNone},
    {"encrypt_server_cmd", 3, false, "\"vodadar.x\"", Verify::kNone},
    {"allowed_commands", 6, false, "UNKNOWN", Verify::kCommand},
    {"broker_conn_name", 3, false, "\"tcp:_node:5003\"", Verify::kNone},
    {"ovm_client_accept_timeout", 2, false, "60", Verify::kNone},
    {"ovm_server_accept_timeout", 2, false, "60", Verify::kNone},
    {"ovm_resolve_timeout", 2, false, "60", Verify::kNone},
    {"ovm_ftp_ack_timeout", 2, false, "30", Verify::kNone},
    {"unique_subject", 3, true, nullptr, Verify::kOwn},
    {"_conn_init_timeout", 2, true, "30", Verify::kNonNeg},
    {"_conn_socket_buffer_size", 2, true, "49152", Verify::kNonNeg},
    {"_server_connect_timeout", 2, true, "30", Verify::kNonNeg},
    {"_socket_buffer_size", 2, true, "0", Verify::kNonNeg},
    {"_socket_linger_time", 2, false, "60", Verify::kNone},
    {"_socket_listen_backlog", 2, true, "50", Verify::kNonNeg},
    {"_conn_read_size_init", 2, true, "8192", Verify::kNonNeg},
};

// Both kNone and kOwn fall to the default and give nullptr. For kNone that is the value to compare
// with. A kOwn row must be sorted out by the caller first, or the comparison would demand a null
// pointer from an option that has a function.
T_OPTION_VERIFY_FUNC public_verify(Verify v) {
  switch (v) {
    case Verify::kNonNeg: return TutOptionVerifyNonNeg;
    case Verify::kInt2: return TutOptionVerifyInt2;
    case Verify::kLogFile: return TutOptionVerifyLogFile;
    case Verify::kCommand: return TutOptionVerifyCommand;
    case Verify::kRealFormat: return TutOptionRealNumberFormatVf;
    default: return nullptr;
  }
}

// The argument must point to a std::set<std::string>. Inserting copies the name, so the set stays
// valid whatever happens to the option afterwards.
T_PTR collect_name(const char *name, T_OPTION, T_PTR arg) {
  static_cast<std::set<std::string> *>(arg)->insert(name);
  return nullptr;
}

// Comparing two whole sets of names catches an extra option as well as a missing one. The fields
// are then checked row by row through a lookup.
TEST_F(BuiltinOptionTest, EveryProcessStartsWithTheTable) {
  // Pins the number of rows at compile time, which the line count of the dump further down relies
  // on: 62 rows less 7 hidden ones leave 55.
  static_assert(sizeof kTable / sizeof kTable[0] == 62);
  std::set<std::string> names;
  TutOptionTraverse(collect_name, &names);
  std::set<std::string> expected;
  for (const Row &row : kTable) expected.insert(row.name);
  EXPECT_EQ(names, expected);
  for (const Row &row : kTable) {
    SCOPED_TRACE(row.name);
    T_OPTION option = TutOptionLookup(row.name);
    // A missing option has to end the test here, since the checks that follow read through the
    // pointer.
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->type, row.type);
    EXPECT_EQ(option->required, row.required ? T_TRUE : T_FALSE);
    EXPECT_EQ(option->read_only, T_FALSE);
    // Two rows have no fixed text, ipc_gmd_directory and unique_subject. Their values depend on
    // the running process and are compared after the loop.
    if (row.shown != nullptr) {
      EXPECT_STREQ(TutOptionValToStr(option), row.shown);
    }
    // This case is split off because public_verify gives nullptr for kOwn, which would turn the
    // comparison into the opposite of what the row says.
    if (row.verify == Verify::kOwn)
      EXPECT_NE(option->verify_func, nullptr);
    else
      EXPECT_EQ(option->verify_func, public_verify(row.verify));
  }
  EXPECT_STREQ(static_cast<const char *>(TutOptionGetValue("ipc_gmd_directory")), TutGetSocketDir());
  char expected_subject[T_STRING_SIZE];
  // The expected text is rebuilt from this process's own pid, which is why the table cannot hold
  // it as a constant.
  TutOptionGetUniqueSubjectDefault(expected_subject, static_cast<T_INT4>(getpid()));
  EXPECT_STREQ(static_cast<const char *>(TutOptionGetValue("unique_subject")), expected_subject);
  // unique_datagroup is not a row of the table, and the comparison of names above shows that the
  // traversal does not report it. A lookup by that name still has to give the value of
  // unique_subject.
  EXPECT_STREQ(static_cast<const char *>(TutOptionGetValue("unique_datagroup")), expected_subject);

  // A full dump leaves the seven hidden options out.
  OutputCapture out;
  // The null option asks for the whole table instead of one entry. The capture is opened just
  // before this call, so the text counted below is the dump's.
  TutOptionDump(nullptr, TutOut);
  size_t lines = 0;
  // Counts one line per option. Seven names in the table begin with an underscore, which agrees
  // with 62 - 7 = 55.
  for (char c : out.text()) lines += c == '\n';
  EXPECT_EQ(lines, 55u);
}

// The cases build on one another and must stay in order. The refused value "other" is expected to
// leave "variable", which is there because the case before it was accepted. The closing cases put
// default_primary_key, server_disconnect_mode and project back to their table values.
TEST_F(BuiltinOptionTest, EnumeratedOptionsAndTheirLegalValues) {
  struct Case {
    // Must have the form "setopt", one space, the option name, one space, the value, because the
    // loop cuts the name out by position.
    const char *line;
    // The complete output expected from the command; an accepted value prints nothing.
    const char *out;
    // The option's value after the command, which for a refused command is the one it had before.
    const char *shown;
  } cases[] = {
      {"setopt project any_project", "", "any_project"},
      {"setopt default_primary_key variable", "", "variable"},
      {"setopt default_primary_key other",
       "<other> is not a legal value for enumerated option default_primary_key.\nLegal values: variable slot\n",
       "variable"},
      {"setopt default_primary_key slot", "", "slot"},
      {"setopt server_disconnect_mode warm", "", "warm"},
      {"setopt server_disconnect_mode gmd_failure", "", "gmd_failure"},
      {"setopt project quistor", "", "quistor"},
  };
  for (const auto &c : cases) {
    OutputCapture out;
    TutCommandParseStr(c.line);
    EXPECT_EQ(out.text(), c.out) << c.line;
    // "setopt " is seven characters long, so the name starts at offset 7 and ends at the next
    // space: "setopt project quistor" yields "project". A line without that second space would
    // make strchr return null and the range invalid.
    std::string name(c.line + 7, std::strchr(c.line + 7, ' '));
    EXPECT_STREQ(TutOptionValToStr(TutOptionLookup(name.c_str())), c.shown) << c.line;
  }
  T_OPTION feedback = TutOptionLookup("command_feedback");
  // The same check applies when the value is set by function instead of by command. The refusal
  // shows in the return value and the error number, and the last call puts back "interactive", the
  // value in the table.
  EXPECT_FALSE(TutOptionSetEnum(feedback, "sometimes"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_TRUE(TutOptionSetEnum(feedback, "never"));
  EXPECT_TRUE(TutOptionSetEnum(feedback, "interactive"));
  T_OPTION time_format = TutOptionLookup("time_format");
  // Being required, the option cannot be made unknown, even though unknown is how it starts.
  EXPECT_FALSE(TutOptionSetUnknown(time_format));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_REQUIRED);
}

// Each case sets one option directly and checks the result, the printed text and, after a refusal,
// the error number and the unchanged value. Accepted values stay in place for later cases, which
// is harmless because the old value is read again every time round.
TEST_F(BuiltinOptionTest, VerifyFunctions) {
  // The two-byte cases sit on the limits: 32767 and -32768 pass, 32768 is one too many, and 1.5 is
  // in range but not whole. -1e300 fits no integer type, so the function has to compare the double
  // before it converts it; converting first would be undefined.
  struct Case {
    const char *option;
    // Chooses between num and text. Numeric rows still carry an empty, non-null text, because a
    // null text means the unknown value and is tested first.
    bool numeric;
    double num;
    const char *text;  // for string options; nullptr: the unknown value
    bool accepted;
    const char *out;
    // Read for refused values alone; accepted rows hold a 0 that is not compared.
    T_INT4 err;
  } cases[] = {
      {"default_msg_priority", true, 32767.0, "", true, "", 0},
      {"default_msg_priority", true, -32768.0, "", true, "", 0},
      {"default_msg_priority", true, 32768.0, "", false,
       "The option <default_msg_priority> must be a valid two-byte integer.\n", T_ERR_VAL_INVALID},
      {"default_msg_priority", true, 1.5, "", false,
       "The option <default_msg_priority> must be a valid two-byte integer.\n", T_ERR_VAL_INVALID},
      {"default_msg_priority", true, -1e300, "", false,
       "The option <default_msg_priority> must be a valid two-byte integer.\n", T_ERR_VAL_INVALID},
      {"frame_interval", true, 0.0, "", true, "", 0},
      {"frame_interval", true, -0.5, "", false, "The option <frame_interval> must be nonnegative.\n",
       T_ERR_VAL_TOO_SMALL},
      {"monitor_scope", false, 0, "/*", true, "", 0},
      {"monitor_scope", false, 0, "/a/...", true, "", 0},
      {"monitor_scope", false, 0, "a", false, "The option <monitor_scope> must start with </>.\n",
       T_ERR_VAL_INVALID},
      {"monitor_scope", false, 0, "/a", false,
       "The option <monitor_scope> must contain the wildcard(s) <*> and/or <...>.\n", T_ERR_VAL_INVALID},
      {"unique_subject", false, 0, "_node_12", true, "", 0},
      {"unique_subject", false, 0, "a*b", false, "The option <unique_subject> cannot contain the wildcard <*> or "
                                                 "<...>.\n", T_ERR_VAL_INVALID},
      {"unique_subject", false, 0, "/a/.../b", false, "The option <unique_subject> cannot contain the wildcard <*> "
                                                      "or <...>.\n", T_ERR_VAL_INVALID},
      {"default_subject_prefix", false, 0, "/a", true, "", 0},
      {"default_subject_prefix", false, 0, nullptr, true, "", 0},
      {"default_subject_prefix", false, 0, "a", false, "The option <default_subject_prefix> must start with </>.\n",
       T_ERR_VAL_INVALID},
      {"default_subject_prefix", false, 0, "/a/*", false, "The option <default_subject_prefix> cannot contain the "
                                                          "wildcard <*> or <...>.\n", T_ERR_VAL_INVALID},
      {"default_class_name", false, 0, "a_class", true, "", 0},
      {"default_class_name", false, 0, "1class", false, "Option <default_class_name> must be a valid id name.\n",
       T_ERR_VAL_INVALID},
      {"default_attr_name", false, 0, "a b", false, "Option <default_attr_name> must be a valid id name.\n",
       T_ERR_VAL_INVALID},
      {"time_format", false, 0, "nosuch", false, "WARNING: Time converter <nosuch> does not exist.\n",
       T_ERR_VERIFY_FAILED},
  };
  for (const auto &c : cases) {
    // Labels failures with the number, the text or the word "unknown". The last choice is needed
    // because a std::string cannot be built from a null pointer.
    SCOPED_TRACE(std::string(c.option) + " " + (c.numeric ? std::to_string(c.num) : c.text ? c.text : "unknown"));
    T_OPTION option = TutOptionLookup(c.option);
    ASSERT_NE(option, nullptr);
    // Kept as a std::string copy, so the comparison after a refusal does not depend on the
    // returned buffer staying as it was.
    std::string before = TutOptionValToStr(option);
    OutputCapture out;
    T_BOOL ok;
    // Has to come before the test of numeric: the null text is the one sign that the unknown value
    // is wanted, and the setters below would be handed that null pointer.
    if (c.text == nullptr)
      ok = TutOptionSetUnknown(option);
    else if (c.numeric)
      ok = TutOptionSetNum(option, c.num);
    else if (option->type == T_OPT_TYPE_ENUM)
      ok = TutOptionSetEnum(option, c.text);
    else
      ok = TutOptionSetStr(option, c.text);
    EXPECT_EQ(ok, c.accepted ? T_TRUE : T_FALSE);
    EXPECT_EQ(out.text(), c.out);
    // A refused value must not be stored even for a moment that outlasts the call: the option has
    // to print just as it did before.
    if (!c.accepted) {
      EXPECT_EQ(TutErrNumGet(), c.err);
      EXPECT_EQ(TutOptionValToStr(option), before);
    }
  }
}

// Setting the option must change how times are printed, not just the stored name. The start value
// cannot be put back, since the option is required and refuses unknown, so the test ends with hms
// current.
TEST_F(BuiltinOptionTest, TimeFormatMakesAConverterCurrent) {
  OutputCapture out;
  TutCommandParseStr("setopt time_format numeric");
  EXPECT_EQ(out.text(), "");
  EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("time_format")), "numeric");
  // With the numeric converter the time comes out as the plain number, its fraction included.
  EXPECT_STREQ(TutTimeNumToStr(100.5), "100.5");
  TutCommandParseStr("setopt time_format hms");
  EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("time_format")), "hms");
}

using qstest::read_file;

// Takes one log option through appending, switching files, repeating a name, a failed open and
// unknown. The steps depend on each other, as each one checks what became of the file that the
// step before it opened.
TEST_F(BuiltinOptionTest, MessageLogFiles) {
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // option opens the file.
  std::ofstream(path("old.log")) << "kept\n";
  T_OPTION log = TutOptionLookup("log_out_status");
  OutputCapture out;
  // The leading @ asks for appending and is not part of the file name: the message and
  // TutLookupFile both use plain old.log, and the line already in the file survives.
  ASSERT_TRUE(TutOptionSetStr(log, "@old.log"));
  EXPECT_EQ(out.text(), "Opening the file for appending.\nNow logging outgoing status messages to <old.log>.\n");
  FILE *file = TutLookupFile("old.log");
  ASSERT_NE(file, nullptr);
  std::fputs("appended\n", file);
  // The stream stays open in the library, so its buffer must be flushed before the file is read
  // back through its path.
  std::fflush(file);
  EXPECT_EQ(read_file(path("old.log")), "kept\nappended\n");

  // Another file closes the first; the same name again keeps it open.
  out.clear();
  ASSERT_TRUE(TutOptionSetStr(log, "new.log"));
  EXPECT_EQ(out.text(), "Now logging outgoing status messages to <new.log>.\n");
  EXPECT_EQ(TutLookupFile("old.log"), nullptr);
  ASSERT_TRUE(TutOptionSetStr(log, "new.log"));
  EXPECT_NE(TutLookupFile("new.log"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(path("new.log")));

  out.clear();
  // The new file has to be opened successfully before the old one is given up. After this failure
  // the option still shows new.log, quoted as string values are.
  EXPECT_FALSE(TutOptionSetStr(log, "/nonexistent/dir/x.log"));
  EXPECT_EQ(out.text(), "Could not open file </nonexistent/dir/x.log>.\n");
  EXPECT_NE(TutErrNumGet(), 0);
  EXPECT_STREQ(TutOptionValToStr(log), "\"new.log\"");

  // This option is not required, so unknown is allowed, and it closes the current file.
  ASSERT_TRUE(TutOptionSetUnknown(log));
  EXPECT_EQ(TutLookupFile("new.log"), nullptr);
}

// Forces the node name through the environment, so the expected texts are fixed on whatever
// machine the test runs. The result is an underscore, the node name, another underscore and the
// number.
TEST_F(BuiltinOptionTest, UniqueSubjectDefault) {
  setenv("QS_FORCE_NODE_NAME", "a.b", 1);
  char buffer[T_STRING_SIZE];
  EXPECT_STREQ(TutOptionGetUniqueSubjectDefault(buffer, 1234), "_a.b_1234");
  // A negative number is written as its 32-bit pattern, so -1 becomes eight f digits, while 1234
  // above appears in decimal.
  EXPECT_STREQ(TutOptionGetUniqueSubjectDefault(buffer, -1), "_a.b_ffffffff");
  setenv("QS_FORCE_SHORT_NODE_NAME", "", 1);
  // With the short form asked for, the node name is cut before its dot: a.b becomes a.
  EXPECT_STREQ(TutOptionGetUniqueSubjectDefault(buffer, 1234), "_a_1234");
  // Without a buffer there is nowhere to write, so the call returns null and sets the null pointer
  // error.
  EXPECT_EQ(TutOptionGetUniqueSubjectDefault(nullptr, 1), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  std::string long_node(300, 'n');
  setenv("QS_FORCE_NODE_NAME", long_node.c_str(), 1);
  unsetenv("QS_FORCE_SHORT_NODE_NAME");
  // The full text would be 303 characters: 300 for the node, two underscores and one digit. It has
  // to be cut to fill the buffer exactly with its terminating zero, which this line can show as
  // long as T_STRING_SIZE is at most 304.
  EXPECT_EQ(std::strlen(TutOptionGetUniqueSubjectDefault(buffer, 1)), T_STRING_SIZE - 1u);
}

TEST_F(BuiltinOptionTest, DefaultProtocolsFromTheEnvironment) {
  struct Case {
    // Null leaves the variable unset, in which case the default must appear without a message.
    const char *env;
    // Names are matched without regard to case and printed in the library's own spelling, so
    // "Local" comes back as "local". One bad entry rejects the whole text: the "tcp" in front of
    // the semicolon is not kept.
    const char *shown;
    const char *out;
  } cases[] = {
      {nullptr, "local, tcp", ""},
      {"tcp", "tcp", ""},
      {"udp_broadcast, Local", "udp_broadcast, local", ""},
      // The value is read as the list and nothing else: it never runs as commands.
      {"tcp; echo injected", "local, tcp",
       "QS_DEFAULT_PROTOCOLS <tcp; echo injected> is not a list of protocol names: default_protocols stays local, "
       "tcp.\n"},
      {"", "local, tcp", "QS_DEFAULT_PROTOCOLS <> is not a list of protocol names: default_protocols stays local, "
                         "tcp.\n"},
  };
  for (const auto &c : cases) {
    // Each case needs its own process because the variable must be in place before the option
    // table is first used. The capture also starts before the first lookup, so a message printed
    // while the table is being set up is caught.
    QS_IN_FRESH_PROCESS({
      if (c.env != nullptr) setenv("QS_DEFAULT_PROTOCOLS", c.env, 1);
      OutputCapture out;
      EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("default_protocols")), c.shown);
      EXPECT_EQ(out.text(), c.out);
    });
  }
}

}  // namespace
