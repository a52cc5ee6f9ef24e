// Clients of the running server: the connect exchange over TCP and the local link, through the
// connection layer's own client and through a client that claims older protocol versions, the
// refusals, and a client that leaves.
#include <gtest/gtest.h>

#include "srvclient.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

class SrvClientConnTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server");
  }
  void TearDown() override {
    server_.reset();
    srvtest::SrvTest::TearDown();
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
};

// The connection layer's own client: TipcConnCreateClient shakes hands, then connect_call.
TEST_F(SrvClientConnTest, ARealClientConnectsOverTcpAndTheLocalLink) {
  server_->use_socket_dir(TutGetSocketDir());
  ASSERT_TRUE(server_->serve()) << server_->output();
  for (const std::string &link : {std::string("tcp:127.0.0.1:") + std::to_string(server_->tcp_port()), std::string("local:_node:QSSERVER")}) {
    SCOPED_TRACE(link);
    T_IPC_CONN conn = TipcConnCreateClient(link.c_str());
    ASSERT_NE(conn, nullptr) << server_->output();
    T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONNECT_CALL));
    TipcMsgAppendStr(call, "proj");
    TipcMsgAppendStr(call, "a real client");
    TipcMsgAppendInt2(call, 0);
    T_STR subjects[] = {const_cast<T_STR>("me")};
    TipcMsgAppendStrArray(call, subjects, 1);
    T_INT4 lb[] = {0};
    TipcMsgAppendInt4Array(call, lb, 1);
    ASSERT_TRUE(TipcConnMsgSend(conn, call));
    ASSERT_TRUE(TipcConnFlush(conn));
    TipcMsgDestroy(call);
    T_IPC_MSG result = TipcConnMsgNext(conn, 20.0);
    ASSERT_NE(result, nullptr) << server_->output();
    T_INT4 type = 0, status = -1;
    T_STR info = nullptr, prefix = nullptr;
    TipcMsgGetTypeNum(result, &type);
    TipcMsgSetCurrent(result, 0);
    EXPECT_TRUE(TipcMsgNextInt4(result, &status));
    EXPECT_TRUE(TipcMsgNextStr(result, &info));
    EXPECT_TRUE(TipcMsgNextStr(result, &prefix));
    EXPECT_EQ(type, T_MT_CONNECT_RESULT);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(info, "Connection established.\n");
    EXPECT_STREQ(prefix, "/");
    TipcMsgDestroy(result);
    // Still served: the server stays with the client; nothing arrives unasked.
    EXPECT_EQ(TipcConnMsgNext(conn, 0.3), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
    TipcConnDestroy(conn);
  }
}

}  // namespace
