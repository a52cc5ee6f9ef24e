// The client's server session against the real qsserver: connecting over TCP and the local
// link, a subscription reaching the server, leaving; a server that goes away while the client
// waits in its main loop turns the session warm, what is sent meanwhile waits, and the session
// reconnects to a new server with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qsipc.h"
#include "qstest.h"
#include "srvproc.h"

namespace {

class SrvSessionE2eTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    std::filesystem::create_directories(TutGetSocketDir());
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server");
    server_->use_socket_dir(TutGetSocketDir());
    TutOptionSetNum(TutOptionLookup("server_start_delay"), 0.0);
    TutOptionSetNum(TutOptionLookup("server_start_max_tries"), 1.0);
    TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_FALSE);
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_e2e_client"));
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    server_.reset();
    qstest::QsTest::TearDown();
  }
  // Points the client at one link name of the server, never starting one.
  static void server_names(const std::string &link) {
    std::string entry = "start_never:" + link;
    T_OPTION_LIST_NODE_STRUCT node{nullptr, entry.data()};
    ASSERT_TRUE(TutOptionSetStrList(TutOptionLookup("server_names"), &node));
  }
  std::string tcp_link() const { return "tcp:127.0.0.1:" + std::to_string(server_->tcp_port()); }
  static T_IPC_SRV_CONN_STATUS status() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    return s;
  }
  static T_IPC_MT news_type() {
    T_IPC_MT mt = TipcMtLookupByNum(9101);
    return mt != nullptr ? mt : TipcMtCreate("e2e_news", 9101, "int4");
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
};

TEST_F(SrvSessionE2eTest, ConnectSubscribeSendAndLeave) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  int clients = 0;
  auto warnings = [&] {
    const std::string text = "subject_set_subscribe is not available in this server (client <";
    const std::string &all = server_->output();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  for (const std::string &link : {tcp_link(), std::string("local:_node:QSSERVER")}) {
    SCOPED_TRACE(link);
    server_names(link);
    {
      qstest::OutputCapture out;
      ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
      EXPECT_NE(out.text().find("Message from QSserver: Connection established.\n"), std::string::npos) << out.text();
      EXPECT_NE(out.text().find("Start subscribing to subject </_e2e_client>.\n"), std::string::npos) << out.text();
    }
    EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
    ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_TRUE));
    ASSERT_TRUE(TipcSrvMsgWrite("news", news_type(), T_TRUE, T_IPC_FT_INT4, 1, 0));
    ASSERT_TRUE(TipcSrvFlush());
    // The server has no subscriptions yet and says so, once per client.
    ++clients;
    EXPECT_TRUE(qstest::wait_until([&] { return warnings() >= clients; })) << server_->output();
    // Nothing comes back for a client nobody publishes to.
    EXPECT_TRUE(TipcSrvMainLoop(0.2));
    ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
    EXPECT_EQ(status(), T_IPC_SRV_CONN_NONE);
  }
}

TEST_F(SrvSessionE2eTest, ALostServerTurnsTheSessionWarmAndANewOneGetsWhatWaited) {
  ASSERT_TRUE(server_->serve()) << server_->output();
  server_names(tcp_link());
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  T_IPC_CONN record = TipcSrvGetConn();
  server_->stop();
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcSrvMainLoop(-1.0));
    EXPECT_NE(out.text().find("Lost connection to QSserver"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("Cannot reconnect to QSserver.\n"), std::string::npos) << out.text();
  }
  EXPECT_EQ(status(), T_IPC_SRV_CONN_WARM);
  EXPECT_EQ(TipcSrvGetWarmConn(), record);
  // Sent while warm: it waits in the record.
  ASSERT_TRUE(TipcSrvMsgWrite("news", news_type(), T_TRUE, T_IPC_FT_INT4, 2, 0));
  T_INT4 waiting = 0;
  ASSERT_TRUE(TipcConnGetWriteSize(record, &waiting));
  EXPECT_GT(waiting, 0);
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("later", T_TRUE));

  srvtest::ServerProcess second(std::filesystem::current_path().string() + "/server2");
  second.use_socket_dir(TutGetSocketDir());
  ASSERT_TRUE(second.serve()) << second.output();
  server_names("tcp:127.0.0.1:" + std::to_string(second.tcp_port()));
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << second.output();
    EXPECT_NE(out.text().find("Start subscribing to subject </later> again.\n"), std::string::npos) << out.text();
  }
  EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
  EXPECT_EQ(TipcSrvGetConn(), record);
  ASSERT_TRUE(TipcConnGetWriteSize(record, &waiting));
  EXPECT_EQ(waiting, 0);
  EXPECT_TRUE(TipcSrvMainLoop(0.0));
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  second.stop();
}

}  // namespace
