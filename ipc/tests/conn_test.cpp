// What the message layer uses of a connection: the highest-sequence-number table and
// acknowledgements.
#include <string>
#include <vector>

#include "qstest.h"
#include "tests/support/packet_support.h"
#include "gmd/gmd_internal.h"
#include "wire_internal.h"

namespace {

using qstest::QsTest;

class ConnTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    conn_ = qs::ipc::conn_create("client:local:peer");
  }
  void TearDown() override {
    qs::ipc::conn_destroy(conn_);
    QsTest::TearDown();
  }
  static T_IPC_MSG message(T_INT4 value) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(msg, "/d");
    TipcMsgAppendInt4(msg, value);
    return msg;
  }
  T_IPC_CONN conn_ = nullptr;
};

TEST_F(ConnTest, RecordAtCreation) {
  EXPECT_STREQ(conn_->name, "client:local:peer");
  EXPECT_EQ(conn_->peer_protocol_version, 69);
  EXPECT_EQ(conn_->peer_int_format, TutGetIntFormat());
  EXPECT_EQ(conn_->out_subject_last, 0);
  EXPECT_EQ(conn_->hsn, nullptr);
  EXPECT_EQ(TutDqFirst(conn_->ack_list), nullptr);
  EXPECT_EQ(conn_->auto_flush_size, 8192);
  EXPECT_EQ(conn_->write_buf.size, 0);
}

TEST_F(ConnTest, HighestSequenceNumbers) {
  T_IPC_HSN hsn = TipcHsnCreate("_memory");
  T_IPC_MSG msg = message(0);
  auto update = [&](T_INT4 seq, T_BOOL resend, const char *sender) {
    TipcMsgSetSeqNum(msg, seq);
    TipcMsgSetResendMode(msg, resend);
    return TipcHsnMsgUpdate(hsn, msg, sender);
  };
  auto stored = [&](const char *sender) {
    auto *e = static_cast<T_IPC_HSN_ENTRY>(qs::hash_find(hsn->table, const_cast<char *>(sender)));
    return e != nullptr ? e->hsn : -1;
  };
  // Without a pending acknowledgement, or with sequence number 0: error 7.
  EXPECT_FALSE(update(5, T_FALSE, "/a"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  ASSERT_TRUE(TipcMsgSetRecvConn(msg, conn_));
  EXPECT_FALSE(update(0, T_FALSE, "/a"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  struct Step {
    T_INT4 seq;
    T_BOOL resend;
    const char *sender;
    T_INT4 then;
  };
  const Step steps[] = {
      {5, T_FALSE, "/a", 5},
      {3, T_FALSE, "/a", 5},            // one overtaken fills its place below the highest
      {3, T_TRUE, "/a", 5},             // a resent copy of a processed one changes nothing
      {6, T_TRUE, "/a", 6},             // a resent newer one counts
      {3, T_FALSE, "/a", 3},            // a new message at a processed number: counting anew
      {2000000000, T_FALSE, "/a", 2000000000},
      {-2000000000, T_FALSE, "/a", -2000000000},
      {2000000000, T_TRUE, "/a", -2000000000},   // resent from before the wrap: older
      {-1999999999, T_TRUE, "/a", -1999999999},
      {7, T_FALSE, nullptr, 7},
  };
  for (const Step &s : steps) {
    ASSERT_TRUE(update(s.seq, s.resend, s.sender)) << s.seq;
    EXPECT_EQ(stored(s.sender != nullptr ? s.sender : "_null"), s.then) << s.seq;
  }
  EXPECT_FALSE(TipcHsnMsgUpdate(nullptr, msg, "/a"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcMsgSetRecvConn(msg, nullptr);
  TipcMsgDestroy(msg);
  TipcHsnDestroy(hsn);
}

TEST_F(ConnTest, AcknowledgementGoesOutOnTheReceivingConnection) {
  conn_->hsn = TipcHsnCreate("_memory");
  // A guaranteed message as it arrives from the peer.
  T_IPC_MSG sent = message(3);
  TipcMsgSetSender(sent, "/peer");
  TipcMsgSetSeqNum(sent, 41);
  T_IPC_MSG msg = packet_support::unpack(packet_support::pack(sent));
  ASSERT_NE(msg, nullptr);
  ASSERT_TRUE(TipcMsgSetRecvConn(msg, conn_));
  ASSERT_TRUE(TipcMsgAck(msg));
  EXPECT_EQ(msg->conn_ack, nullptr);
  EXPECT_EQ(TutDqFirst(conn_->ack_list), nullptr);
  EXPECT_EQ(static_cast<T_IPC_HSN_ENTRY>(qs::hash_find(conn_->hsn->table, const_cast<char *>("/peer")))->hsn, 41);
  // The gmd_ack in the write buffer goes back to the sender with the sequence number.
  T_IPC_MSG ack = TipcBufMsgNext(&conn_->write_buf, T_FALSE, conn_, T_TRUE);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->type, T_MT_GMD_ACK);
  EXPECT_STREQ(ack->dest, "/peer");
  T_INT4 seq = 0;
  EXPECT_TRUE(TipcMsgNextInt4(ack, &seq));
  EXPECT_EQ(seq, 41);
  TipcMsgDestroy(ack);
  TipcMsgDestroy(msg);
  TipcMsgDestroy(sent);
}

TEST_F(ConnTest, DestroyingAConnectionDropsItsPendingAcknowledgements) {
  T_IPC_CONN other = qs::ipc::conn_create("other");
  T_IPC_MSG msg = message(1);
  TipcMsgSetSeqNum(msg, 9);
  ASSERT_TRUE(TipcMsgSetRecvConn(msg, other));
  qs::ipc::conn_destroy(other);
  EXPECT_EQ(msg->conn_ack, nullptr);
  // Nothing is left to acknowledge when the message goes.
  EXPECT_TRUE(TipcMsgDestroy(msg));
  EXPECT_EQ(conn_->write_buf.size, 0);
}

}  // namespace
