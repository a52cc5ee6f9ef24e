// The server's options, the changes to built-in options, the read-only rule and the verbose
// trace.
#include <fstream>
#include <sstream>
#include <string>

#include "srvtest.h"

namespace {

using qstest::OutputCapture;
using srvtest::NamedClient;

class SrvOptsTest : public srvtest::SrvTest {};

TEST_F(SrvOptsTest, TheServersOptionsAndTheirDefaults) {
  struct Case {
    const char *name;
    const char *value;  // as the value's text
  };
  // Numbers appear as the option prints them, so ten million is 1e+07. The strings in conn_names
  // keep their quotes and are joined with commas, while words such as connect_all and TRUE have no
  // quotes.
  const Case cases[] = {
      {"client_connect_timeout", "10"},   {"client_max_buffer", "1e+07"},     {"gmd_publish_timeout", "300"},
      {"client_reconnect_timeout", "30"}, {"conn_max_restarts", "100"},
      {"conn_names", "\"local\", \"tcp\", \"udp_broadcast\""},
      {"default_connect_prefix", "connect_all"}, {"enable_stop_msgs", "TRUE"},  {"init_connect_timeout", "0"},
      {"server_reconnect_interval", "0"}, {"max_client_conns", "0"},         {"server_connect_timeout", "10"},
      {"verbose", "FALSE"},               {"zero_recv_gmd_failure", "TRUE"}, {"_conn_max_accepts", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    T_OPTION option = TutOptionLookup(c.name);
    ASSERT_NE(option, nullptr);
    EXPECT_STREQ(TutOptionValToStr(option), c.value);
    T_BOOL required = T_FALSE;
    // required starts false, so the check below passes only if the call stored TRUE.
    ASSERT_TRUE(TutOptionGetRequired(option, &required));
    EXPECT_TRUE(required);
  }
  EXPECT_EQ(TsrvClientMaxBuffer, 10000000);
  // These two variables hold the option itself, not its value, so they are compared with what a
  // lookup by name returns.
  EXPECT_EQ(TsrvVerboseOpt, TutOptionLookup("verbose"));
  EXPECT_EQ(TsrvZeroRecvGmdFailure, TutOptionLookup("zero_recv_gmd_failure"));
}

TEST_F(SrvOptsTest, ValuesAreCheckedAndCopied) {
  OutputCapture output;
  // Negative numbers are refused; the value stays.
  TutCommandParseStr("setopt client_reconnect_timeout -1");
  EXPECT_EQ(TutOptionGetNumValue("client_reconnect_timeout"), 30.0);
  EXPECT_NE(output.text().find("must be nonnegative"), std::string::npos);
  // Only the four connect prefixes.
  TutCommandParseStr("setopt default_connect_prefix connect_sometimes");
  EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("default_connect_prefix")), "connect_all");
  TutCommandParseStr("setopt default_connect_prefix connect_one_stop");
  EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("default_connect_prefix")), "connect_one_stop");
  // client_max_buffer is copied as an integer.
  TutCommandParseStr("setopt client_max_buffer 4096");
  EXPECT_EQ(TsrvClientMaxBuffer, 4096);
  // verbose switches the texts of TutPerror.
  T_BOOL perror_on = T_TRUE;
  // perror_on starts true, so a false result must have been written by the call. The texts are off
  // before verbose is first set here, in step with its default of FALSE.
  ASSERT_TRUE(TutPerrorGetEnable(&perror_on));
  EXPECT_FALSE(perror_on);
  TutCommandParseStr("setopt verbose true");
  ASSERT_TRUE(TutPerrorGetEnable(&perror_on));
  EXPECT_TRUE(perror_on);
  TutCommandParseStr("setopt verbose false");
  ASSERT_TRUE(TutPerrorGetEnable(&perror_on));
  EXPECT_FALSE(perror_on);
}

TEST_F(SrvOptsTest, BuiltInOptionsInTheServersRole) {
  srvInitModifyExistingOptions();
  EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("prompt")), "\"SERVER> \"");
  EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("server_names")), "\"udp_broadcast\"");
  EXPECT_STREQ(TutOptionValToStr(TutOptionLookup("default_subject_prefix")), "\"/\"");
  T_BOOL required = T_TRUE;
  // required starts as the opposite of the expected answer, and the next check expects it to turn
  // back, so neither passes on a leftover value.
  ASSERT_TRUE(TutOptionGetRequired(TutOptionLookup("server_names"), &required));
  EXPECT_FALSE(required);
  ASSERT_TRUE(TutOptionGetRequired(TutOptionLookup("default_subject_prefix"), &required));
  EXPECT_TRUE(required);
  EXPECT_EQ(srvServerReadTimeout, TutOptionLookup("server_read_timeout"));
  EXPECT_EQ(srvServerKeepAliveTimeout, TutOptionLookup("server_keep_alive_timeout"));
  EXPECT_EQ(srvClientReconnectTimeout, TutOptionLookup("client_reconnect_timeout"));
  EXPECT_EQ(srvGmdPublishTimeout, TutOptionLookup("gmd_publish_timeout"));
  EXPECT_EQ(TsrvServerReconnectInterval, TutOptionLookup("server_reconnect_interval"));

  // The options only clients read are gone; setting one is answered as for any unknown option.
  ASSERT_NE(TutOptionLookup("server_auto_connect"), nullptr);
  srvInitDestroyUnusedOptions();
  for (const char *name : {"project", "subjects", "monitor_scope", "server_auto_connect", "server_write_timeout",
                           "log_in_data", "ipc_gmd_directory"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TutOptionLookup(name), nullptr);
  }
  // The read timeout must survive: srvServerReadTimeout was shown above to hold this same option.
  EXPECT_NE(TutOptionLookup("server_read_timeout"), nullptr);
  OutputCapture output;
  TutCommandParseStr("setopt project plant");
  // The failed setopt must not create the option either. Of the message, only its presence is
  // checked.
  EXPECT_EQ(TutOptionLookup("project"), nullptr);
  EXPECT_NE(output.text(), "");
}

TEST_F(SrvOptsTest, IdentityOptionsAreReadOnlyWhileAClientExists) {
  srvInitModifyExistingOptions();
  NamedClient client("_alpha_1");
  ASSERT_TRUE(TutPtrAryAppend(TsrvDirectClientTable, client.get(), nullptr));
  // The call settles the read-only state from the client table as it stands, so it is repeated
  // after the table changes: with the client in it the options are locked, and once it is removed
  // they can be set again.
  ASSERT_TRUE(TsrvOptionsSetReadOnly());
  T_OPTION prefix = TutOptionLookup("default_subject_prefix");
  TutErrNumSet(0);
  EXPECT_FALSE(TutOptionSetStr(prefix, "/plant"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_READ_ONLY);
  EXPECT_FALSE(TutOptionSetStr(TutOptionLookup("unique_subject"), "/other"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_READ_ONLY);
  // The table was given a pointer to an object held by the local client, so it is taken out before
  // client goes out of scope.
  ASSERT_TRUE(TutPtrAryRemove(TsrvDirectClientTable, client.get()));
  ASSERT_TRUE(TsrvOptionsSetReadOnly());
  EXPECT_TRUE(TutOptionSetStr(prefix, "/plant"));
  EXPECT_STREQ(TutOptionValToStr(prefix), "\"/plant\"");
}

TEST_F(SrvOptsTest, VerboseTracesGoToTheDebugFileAndTheOutput) {
  std::string debug = path("trace.dbg");
  TutDebugClose();
  TutDebugOpen(debug.c_str());
  OutputCapture output;
  // verbose is still at its default FALSE, so this text must reach neither place; the exact
  // comparisons below would show it.
  TsrvVerbose("quiet %d\n", 1);
  set_verbose(true);
  TsrvVerbose("loud %d\n", 2);
  EXPECT_EQ(output.text(), "loud 2\n");
  // The text may still sit in the stdio buffer, and the file is read back through a separate
  // stream, so it is flushed first.
  fflush(TutDebugFilePtr());
  std::ifstream in(debug);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "loud 2\n");
  TutDebugClose();
}

}  // namespace
