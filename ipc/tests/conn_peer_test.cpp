// Two processes shake hands over local and TCP links: this test accepts, the peer program
// connects.  Also a big-endian peer, a peer that trickles its bytes and one that stays silent.
#include <unistd.h>

#include <string>
#include <vector>

#include "conn_record.h"
#include "ipctest.h"
#include "peer.h"

namespace {

using qstest::IpcTest;
using qstest::OutputCapture;
using qstest::PeerProcess;

class ConnPeerTest : public IpcTest {
 protected:
  void TearDown() override {
    if (conn_ != nullptr) TipcConnDestroy(conn_);
    if (server_ != nullptr) TipcLinkDestroy(server_);
    IpcTest::TearDown();
  }

  // Listens on `server_name`, starts the peer with its mode, the name it connects to and the
  // extra arguments, and makes a connection of the accepted link.
  bool accept_peer(const std::string &server_name, const std::string &mode, std::vector<std::string> extra = {}) {
    server_ = TipcLinkCreateServer(server_name.c_str());
    if (server_ == nullptr) return false;
    std::string client_name = server_name;
    if (server_name.rfind("tcp:", 0) == 0) client_name = "tcp:127.0.0.1:" + std::to_string(qstest::tcp_port(server_));
    std::vector<std::string> args{mode, client_name};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!peer_.start(args)) return false;
    if (!TipcLinkCheck(server_, T_IO_CHECK_READ, 20.0)) return false;
    T_IPC_LINK accepted = TipcLinkAcceptClient(server_);
    if (accepted == nullptr) return false;
    conn_ = TipcConnCreate();
    TipcConnSetName(conn_, "peer");
    TipcConnSetLink(conn_, accepted);
    return true;
  }

  // Closes our end; a peer waiting for the end then exits by itself.
  void hang_up() {
    TipcConnDestroy(conn_);
    conn_ = nullptr;
  }

  T_IPC_LINK server_ = nullptr;
  T_IPC_CONN conn_ = nullptr;
  PeerProcess peer_;
};

TEST_F(ConnPeerTest, TwoProcessesShakeHandsOverLocalAndTcpLinks) {
  for (const char *name : {"local:_node:peer_e2e", "tcp:_node:0"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(accept_peer(name, "shake", {"--unique=/peer/one"}));
    ASSERT_TRUE(TipcConnSendInit(conn_));
    // What the peer claims.
    T_STRING node, user;
    EXPECT_STREQ(conn_->unique_subject, "/peer/one");
    EXPECT_STREQ(conn_->node, TutGetNodeName(node));
    EXPECT_STREQ(conn_->user, TutGetUserName(user));
    EXPECT_EQ(conn_->pid, peer_.pid());
    EXPECT_STREQ(conn_->arch, TutGetArch());
    EXPECT_EQ(conn_->peer_int_format, TutGetIntFormat());
    EXPECT_EQ(conn_->peer_real_format, TutGetRealFormat());
    // What the system says.
    T_INT4 uid = -2, pid = -2;
    T_STR addr = nullptr;
    ASSERT_TRUE(TipcConnGetPeerCredentials(conn_, &uid, &pid, &addr));
    if (std::string(name).rfind("local", 0) == 0) {
      EXPECT_EQ(uid, static_cast<T_INT4>(getuid()));
      EXPECT_EQ(pid, peer_.pid());
      EXPECT_EQ(addr, nullptr);
    } else {
      EXPECT_EQ(uid, -1);
      EXPECT_EQ(pid, -1);
      ASSERT_NE(addr, nullptr);
      EXPECT_EQ(std::string(addr).rfind("127.0.0.1:", 0), 0u) << addr;
    }
    // What the peer learned of us.
    std::vector<std::string> got = qstest::fields_of(peer_.read_line());
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], "ok");
    EXPECT_EQ(got[1], TutOptionLookup("unique_subject") != nullptr ? TipcSubjectGetUnique() : "_null");
    EXPECT_EQ(got[2], node);
    EXPECT_EQ(got[4], std::to_string(getpid()));
    EXPECT_EQ(got[6], std::to_string(TutGetIntFormat()));
    hang_up();
    EXPECT_EQ(peer_.wait_exit(), 0);
    TipcLinkDestroy(server_);
    server_ = nullptr;
  }
}

TEST_F(ConnPeerTest, AnEchoingPeerSendsBytesBack) {
  ASSERT_TRUE(accept_peer("local:_node:peer_echo", "echo"));
  ASSERT_TRUE(TipcConnSendInit(conn_));
  char text[] = "after the handshake";
  ASSERT_EQ(TipcLinkSend(conn_->link, text, sizeof text), static_cast<T_INT4>(sizeof text));
  char back[sizeof text] = {};
  ASSERT_EQ(TipcLinkRecvTimeout(conn_->link, back, sizeof back, 20.0), static_cast<T_INT4>(sizeof back));
  EXPECT_STREQ(back, text);
  hang_up();
  EXPECT_EQ(peer_.wait_exit(), 0);
}

TEST_F(ConnPeerTest, ABigEndianPeerProcess) {
  ASSERT_TRUE(accept_peer("local:_node:peer_be", "bigendian"));
  ASSERT_TRUE(TipcConnSendInit(conn_));
  EXPECT_EQ(conn_->peer_int_format, 1);
  EXPECT_STREQ(conn_->unique_subject, "/big/endian");
  EXPECT_STREQ(conn_->arch, "sparc_be");
  EXPECT_EQ(conn_->pid, peer_.pid());
}

// The block and a conn_init as a little-endian IEEE host sends them, as hex.
std::string greeting_hex() {
  std::string hex = "00000045000000100000000000000002";
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONN_INIT));
  for (const char *s : {"/slow", "slowNode", "slowUser"}) TipcMsgAppendStr(msg, s);
  TipcMsgAppendInt4(msg, 77);
  TipcMsgAppendStr(msg, "slowArch");
  T_IPC_BUF buf = TipcBufCreate(0);
  TipcBufMsgInsert(buf, msg, nullptr);
  char two[3];
  for (T_INT4 i = 0; i < buf->size; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char *>(buf->data)[i]);
    hex += two;
  }
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
  return hex;
}

TEST_F(ConnPeerTest, SplitDeliveryIsReassembled) {
  // One byte at a time, a few milliseconds apart, well inside the budget.
  ASSERT_TRUE(accept_peer("local:_node:peer_split", "trickle", {greeting_hex(), "1"}));
  ASSERT_TRUE(TipcConnSendInit(conn_));
  EXPECT_STREQ(conn_->node, "slowNode");
  EXPECT_EQ(conn_->pid, 77);
}

TEST_F(ConnPeerTest, APeerSlowerThanTheBudgetFails) {
  // Each byte would arrive within a fresh per-read wait; the handshake has one budget for all.
  ASSERT_TRUE(qstest::set_num_option("_conn_init_timeout", 0.5));
  ASSERT_TRUE(accept_peer("local:_node:peer_slow", "trickle", {greeting_hex(), "100"}));
  OutputCapture out;
  EXPECT_FALSE(TipcConnSendInit(conn_));
  EXPECT_NE(out.text().find("Could only recv "), std::string::npos) << out.text();
  peer_.stop();
}

TEST_F(ConnPeerTest, ASilentPeerFailsWhenTheBudgetRunsOut) {
  ASSERT_TRUE(qstest::set_num_option("_conn_init_timeout", 0.3));
  ASSERT_TRUE(accept_peer("tcp:_node:0", "stall"));
  OutputCapture out;
  EXPECT_FALSE(TipcConnSendInit(conn_));
  EXPECT_NE(out.text().find("Could only recv 0/8 first bytes from connection peer.\n"), std::string::npos);
  peer_.stop();
}

TEST_F(ConnPeerTest, MalformedBytesFromAPeerProcess) {
  // Version 64, then nothing more.
  ASSERT_TRUE(accept_peer("local:_node:peer_raw", "raw", {"00000040000000100000000000000002"}));
  OutputCapture out;
  EXPECT_FALSE(TipcConnSendInit(conn_));
  EXPECT_NE(out.text().find("Connection peer protocol version was 64"), std::string::npos);
  hang_up();
  EXPECT_EQ(peer_.wait_exit(), 0);
}

}  // namespace
