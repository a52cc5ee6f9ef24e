// Remote procedure calls: the reply is the message whose type number is the call's plus one.
#include <vector>

#include "connpair.h"

namespace {

using qstest::ConnPair;
using qstest::msg_number;
using qstest::test_msg;

// Checks how a call is matched with its reply by type number alone, over a connected pair where
// the test plays the peer by sending from p.b. Replies are sent before the call is made, so no
// second thread is needed. kCall 9301 pairs with kReply 9302, while kLonely 9303 would need 9304,
// which is left unregistered; kOther skips to 9305 to keep that gap.
constexpr T_INT4 kCall = 9301, kReply = 9302, kLonely = 9303, kOther = 9305;

class ConnRpcTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    for (T_INT4 n : {kCall, kReply, kLonely, kOther}) ASSERT_NE(qstest::test_mt(n), nullptr);
  }
  // Takes over the messages: each is destroyed once sent, and one flush at the end pushes out the
  // whole batch.
  static void send(T_IPC_CONN conn, std::vector<T_IPC_MSG> msgs) {
    for (T_IPC_MSG m : msgs) {
      ASSERT_TRUE(TipcConnMsgSend(conn, m));
      TipcMsgDestroy(m);
    }
    ASSERT_TRUE(TipcConnFlush(conn));
  }
  static T_INT4 type_of(T_IPC_MSG m) {
    // Stays 0 if the type cannot be read, which matches none of the test types.
    T_INT4 n = 0;
    TipcMsgGetTypeNum(m, &n);
    return n;
  }
};

TEST_F(ConnRpcTest, SendRpcWaitsForTheReplyAndLeavesTheRestQueued) {
  ConnPair p;
  // Two unrelated messages and the reply are on their way before the call is made.
  send(p.b, {test_msg(1, "", 0, kOther), test_msg(2, "", 0, kOther), test_msg(3, "", 0, kReply)});
  T_IPC_MSG call = test_msg(7, "call", 0, kCall);
  T_IPC_MSG reply = TipcConnMsgSendRpc(p.a, call, 5.0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(type_of(reply), kReply);
  // Message 3 is returned although 1 and 2 arrived ahead of it; those two must then come out in
  // their old order.
  EXPECT_EQ(msg_number(reply), 3);
  TipcMsgDestroy(reply);
  for (T_INT4 n : {1, 2}) {
    T_IPC_MSG m = TipcConnMsgNext(p.a, 0.0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(msg_number(m), n);
    TipcMsgDestroy(m);
  }
  // The peer got the call.
  T_IPC_MSG got = TipcConnMsgNext(p.b, 5.0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(type_of(got), kCall);
  TipcMsgDestroy(got);

  // Nothing arrives: 0.0 gives up at once.
  EXPECT_EQ(TipcConnMsgSendRpc(p.a, call, 0.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  // The call remains the caller's after an RPC, so it could be used twice here and is destroyed
  // only now.
  TipcMsgDestroy(call);
}

TEST_F(ConnRpcTest, NextRpcWantsTheVeryNextMessage) {
  ConnPair p;
  T_IPC_MSG call = test_msg(7, "call", 0, kCall);
  send(p.b, {test_msg(1, "", 0, kOther), test_msg(3, "", 0, kReply)});
  EXPECT_EQ(TipcConnMsgNextRpc(p.a, call, 5.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  // A timeout of 0.0 is enough because the mismatched message is already back in the queue.
  T_IPC_MSG head = TipcConnMsgNext(p.a, 0.0);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(type_of(head), kOther);  // put back at the head
  TipcMsgDestroy(head);
  // With the unrelated message gone, the reply is the very next one and the same call succeeds.
  T_IPC_MSG reply = TipcConnMsgNextRpc(p.a, call, 5.0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(type_of(reply), kReply);
  TipcMsgDestroy(reply);
  TipcMsgDestroy(call);
}

TEST_F(ConnRpcTest, ACallWithoutAReplyTypeSendsNothing) {
  ConnPair p;
  T_IPC_MSG call = test_msg(1, "", 0, kLonely);
  EXPECT_EQ(TipcConnMsgSendRpc(p.a, call, 1.0), nullptr);
  EXPECT_EQ(TipcConnMsgNext(p.b, 0.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  // Argument checks come before anything is sent.
  EXPECT_EQ(TipcConnMsgSendRpc(nullptr, call, 1.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcConnMsgSendRpc(p.a, call, -0.5), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_EQ(TipcConnMsgNextRpc(p.a, nullptr, 1.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcMsgDestroy(call);
  EXPECT_EQ(TipcConnMsgSendRpc(p.a, call, 1.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_INVALID);
  EXPECT_EQ(TipcConnMsgNextRpc(p.a, call, 1.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_INVALID);
}

}  // namespace
