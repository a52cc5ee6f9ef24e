// The messaging library's commands (connect, disconnect, subscribe, unsubscribe, retrieve)
// driving the client's server session against the real qsserver.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "qsipc.h"
#include "qstest.h"
#include "srvproc.h"

namespace {

// Feeds command lines to the messaging library and checks both the text they print and the
// connection status they leave. For each test SetUp starts a real server, points this process's
// client session at its TCP port and makes sure the commands are registered; TearDown ends the
// session before the server goes. The status carries over from one command to the next within a
// test, so the order of commands matters.
class SrvLibCmdTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    std::filesystem::create_directories(TutGetSocketDir());
    server_ = std::make_unique<srvtest::ServerProcess>(path("server"));
    ASSERT_TRUE(server_->serve()) << server_->output();
    // The port is taken from the running server, so this must follow serve().
    ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(server_->tcp_port()), "_cmd_client"));
    TutCommandParseStr("setopt command_feedback never");
    // Once per process: a second registration of the same names fails.
    static const bool registered = TipcInitCommands() == T_TRUE;
    // The result is remembered for the whole process, so a failed first registration fails each
    // later test of this fixture too.
    ASSERT_TRUE(registered);
  }
  void TearDown() override {
    // Skipped when no session is left, as after a test that ended with a full disconnect or never
    // connected.
    if (status() != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    server_.reset();
    qstest::QsTest::TearDown();
  }
  static T_IPC_SRV_CONN_STATUS status() {
    // Starts as NONE, so a query that leaves it unset reads as no connection.
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    return s;
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
};

TEST_F(SrvLibCmdTest, EachCommandLineMovesTheSessionAndSaysSo) {
  constexpr auto kNone = T_IPC_SRV_CONN_NONE;
  constexpr auto kWarm = T_IPC_SRV_CONN_WARM;
  constexpr auto kFull = T_IPC_SRV_CONN_FULL;
  struct Step {
    const char *line;
    std::string text;  // what the output holds (the session's own progress lines may surround it)
    T_IPC_SRV_CONN_STATUS after;
  };
  // Each row starts from the status the row before it left, so rows cannot be moved or removed
  // freely. A plain disconnect takes a full connection down to warm, but on a warm one it reports
  // "not connected"; "disconnect full" is what reaches none. The last row shows subscribe opening
  // a full connection by itself.
  const Step steps[] = {
      {"disconnect", "disconnect: not connected.\n", kNone},
      {"retrieve", "retrieve: not enough arguments.\nCommand Usage:\n", kNone},
      {"connect cold", "ERROR: Don't know how to connect <cold>\nCommand Usage:\n", kNone},
      {"disconnect now", "ERROR: Don't know how to disconnect <now>\nCommand Usage:\n", kNone},
      {"connect warm now", "connect: too many arguments.\nCommand Usage:\n", kNone},
      {"connect WARM", "Connecting (warm) to QSserver.\n", kWarm},
      {"connect warm", "connect: already connected.\n", kWarm},
      {"disconnect", "disconnect: not connected.\n", kWarm},
      {"connect", "", kFull},
      {"connect warm", "connect: already connected.\n", kFull},
      {"connect", "connect: already connected.\n", kFull},
      {"subscribe", "/_cmd_client\n", kFull},
      {"subscribe -load_balancing_off a /b", "Start subscribing to subject /a.\nStart subscribing to subject /b.\n", kFull},
      {"subscribe -other", "subscribe: not enough arguments.\nCommand Usage:\n", kFull},
      {"subscribe", "/_cmd_client\n/a\n/b\n", kFull},
      {"unsubscribe", "unsubscribe: not enough arguments.\nCommand Usage:\n", kFull},
      {"unsubscribe a", "Stop subscribing to subject /a.\n", kFull},
      {"retrieve x /y", "Retrieving subject /x.\nRetrieving subject /y.\n", kFull},
      {"disconnect full now", "disconnect: too many arguments.\nCommand Usage:\n", kFull},
      {"disconnect", "Disconnecting (warm) from QSserver.\n", kWarm},
      {"disconnect full", "Disconnecting (full) from QSserver.\n", kNone},
      {"disconnect full", "Disconnecting (full) from QSserver.\nCannot (full) destroy connection to QSserver.\n", kNone},
      {"subscribe b", "Start subscribing to subject /b.\n", kFull},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.line);
    // A fresh capture for each step, so text from an earlier command cannot satisfy this one.
    qstest::OutputCapture out;
    TutCommandParseStr(s.line);
    EXPECT_NE(out.text().find(s.text), std::string::npos) << out.text();
    EXPECT_EQ(status(), s.after);
    if (std::string(s.line).find("load_balancing_off") != std::string::npos) {
      for (const char *subject : {"/a", "/b"}) {
        // Both start at the opposite of the expected value, so the checks pass only if the lookup
        // really fills them in.
        T_BOOL subscribed = T_FALSE, lb = T_TRUE;
        ASSERT_TRUE(TipcSrvSubjectGetSubscribeLb(subject, &subscribed, &lb));
        EXPECT_TRUE(subscribed);
        EXPECT_FALSE(lb);
      }
    }
  }
}

TEST_F(SrvLibCmdTest, ACommandThatFindsNoServerSaysSo) {
  // The session options still name the stopped server's port, so each command below has to try to
  // connect and fail.
  server_->stop();
  for (const char *command : {"subscribe", "unsubscribe", "retrieve"}) {
    SCOPED_TRACE(command);
    qstest::OutputCapture out;
    // The subject is needed to get as far as connecting: without one, unsubscribe and retrieve
    // stop at "not enough arguments".
    TutCommandParseStr((std::string(command) + " /a").c_str());
    EXPECT_NE(out.text().find(std::string(command) + ": Cannot connect to QSserver.\n"), std::string::npos) << out.text();
    EXPECT_EQ(status(), T_IPC_SRV_CONN_NONE);
  }
  qstest::OutputCapture out;
  TutCommandParseStr("connect");
  EXPECT_NE(out.text().find("Cannot connect to QSserver.\n"), std::string::npos) << out.text();
}

}  // namespace
