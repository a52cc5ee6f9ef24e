// The client's message logs (log_in_data ... log_out_status) on the server session's
// connection, against the real qsserver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qsipc.h"
#include "qstest.h"
#include "srv_internal.h"
#include "srvproc.h"

namespace {

using qstest::read_file;

using qstest::occurrences;

// Each test gets its own qsserver process and connects to it over TCP. The fixture only prepares
// the session options; a test calls TipcSrvCreate itself, so it can set its log options first and
// choose a full or a warm connection.
class SrvClientLogTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    std::filesystem::create_directories(TutGetSocketDir());
    server_ = std::make_unique<srvtest::ServerProcess>(path("server"));
    ASSERT_TRUE(server_->serve()) << server_->output();
    // The server's TCP port is read only after serve() has succeeded, and the session options are
    // built from it.
    ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(server_->tcp_port()), "_log_client"));
  }
  // Undoes the setup in reverse: first the session, then the log options, and the server process
  // last, so the client is disconnected before its server goes.
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    // A warm session counts as well, so the test is for anything other than NONE, not for a full
    // connection.
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    // Options belong to the whole process; a log file left set here would carry over into the next
    // test.
    for (const char *name : {"log_in_data", "log_out_data", "log_in_internal", "log_out_internal", "log_in_status",
                             "log_out_status"})
      TutOptionSetUnknown(TutOptionLookup(name));
    server_.reset();
    qstest::QsTest::TearDown();
  }
  // ASSERT_TRUE returns only from this helper. The calling test goes on after a failure, though it
  // is still marked as failed.
  static void set(const char *option, const std::string &value) {
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup(option), value.c_str())) << option << " " << value;
  }
  // A data message (string_data) to the subject, flushed.
  static void publish(const char *subject, const char *text) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(msg, subject);
    TipcMsgAppendStr(msg, "value");
    TipcMsgAppendStr(msg, text);
    ASSERT_TRUE(TipcSrvMsgSend(msg, T_TRUE));
    TipcMsgDestroy(msg);
    // The tests read the log file as soon as publish returns, and a message is logged when it is
    // sent, so it must not wait in a buffer.
    ASSERT_TRUE(TipcSrvFlush());
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
};

TEST_F(SrvClientLogTest, OutgoingDataIsLoggedAndAnAtAppends) {
  const std::string out = path("out.log");
  set("log_out_data", out);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  publish("/elsewhere", "first");
  publish("/elsewhere", "second");
  EXPECT_EQ(occurrences(read_file(out), "string_data"), 2u) << read_file(out);
  set("log_out_data", "@" + out);
  // With the leading @ the same file is opened again and keeps its content, so all three texts
  // must be found in it.
  publish("/elsewhere", "third");
  std::string log = read_file(out);
  for (const char *text : {"first", "second", "third"}) EXPECT_NE(log.find(text), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask keeps only the permission bits of st_mode: the log may be read and written by its
  // owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The classes are fixed while connected.
  EXPECT_FALSE(TipcSrvLogAddMt(T_IPC_SRV_LOG_DATA, TipcMtLookupByNum(T_MT_INFO)));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_ALREADY_CONNECTED);
}

// A message whose fields do not fill its type's layout cannot be logged; it leaves nothing in
// the log, and the messages around it stand in it whole.
TEST_F(SrvClientLogTest, AMessageThatDoesNotFitItsTypeLeavesTheLogReadable) {
  const std::string out = path("out.log");
  set("log_out_data", out);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  publish("/elsewhere", "first");
  // publish appends two strings to a string_data message; this one gets only the first, so its
  // layout is not filled.
  T_IPC_MSG half = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(half, "/elsewhere");
  TipcMsgAppendStr(half, "value");
  // Only the logging fails: the send itself still has to succeed.
  ASSERT_TRUE(TipcSrvMsgSend(half, T_TRUE));
  TipcMsgDestroy(half);
  publish("/elsewhere", "second");
  // The whole file is compared, so even a header line left behind by the half message would fail
  // the test.
  EXPECT_EQ(read_file(out), "string_data /elsewhere {\n value \"first\"\n}\nstring_data /elsewhere {\n value \"second\"\n}\n");
}

TEST_F(SrvClientLogTest, TheConnectExchangeIsInTheInternalLogs) {
  const std::string file = path("internal.log");
  set("log_in_internal", file);
  set("log_out_internal", file);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  // Nothing is published here. Both options name one file, so it holds the outgoing connect_call
  // and the incoming connect_result once TipcSrvCreate has returned.
  std::string log = read_file(file);
  EXPECT_NE(log.find("connect_call"), std::string::npos) << log;
  EXPECT_NE(log.find("connect_result"), std::string::npos) << log;
}

TEST_F(SrvClientLogTest, ClearingAnOptionTakesItsCallbacksOffTheConnection) {
  set("log_in_status", path("status.log"));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  T_IPC_CONN conn = qs::ipc::srv::state().conn;
  ASSERT_NE(conn, nullptr);
  T_OPTION option = TutOptionLookup("log_in_status");
  T_IPC_MT info = TipcMtLookupByNum(T_MT_INFO);
  // The callback is found by message type, function and argument, and the argument is the option
  // itself. The same lookup must come back empty once the option is unset.
  EXPECT_NE(TipcConnReadCbLookup(conn, info, ipcSrvLogCbMsgWrite, option), nullptr);
  ASSERT_TRUE(TutOptionSetUnknown(option));
  EXPECT_EQ(TipcConnReadCbLookup(conn, info, ipcSrvLogCbMsgWrite, option), nullptr);
  EXPECT_EQ(TutLookupFile(path("status.log").c_str()), nullptr);
}

TEST_F(SrvClientLogTest, WhatIsBufferedWhileWarmIsLoggedWhenItIsSent) {
  const std::string out = path("warm.log");
  set("log_out_data", out);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDest(msg, "/elsewhere");
  TipcMsgAppendStr(msg, "value");
  TipcMsgAppendStr(msg, "buffered");
  ASSERT_TRUE(TipcSrvMsgSend(msg, T_TRUE));
  TipcMsgDestroy(msg);
  EXPECT_EQ(read_file(out).find("buffered"), std::string::npos);
  // Going from warm to full sends what was buffered. The count of exactly one below shows that the
  // message is logged at the send and not a second time for the buffering.
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  ASSERT_TRUE(TipcSrvFlush());
  EXPECT_EQ(occurrences(read_file(out), "buffered"), 1u) << read_file(out);
}

TEST_F(SrvClientLogTest, AHomeRelativeNameIsFoundAsGiven) {
  set("log_out_data", "~/home.log");
  // The lookup takes the name as it was set, with its tilde, while the file itself is written
  // under HOME.
  ASSERT_NE(TutLookupFile("~/home.log"), nullptr);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  publish("/elsewhere", "at home");
  EXPECT_NE(read_file(std::string(std::getenv("HOME")) + "/home.log").find("at home"), std::string::npos);
}

}  // namespace
