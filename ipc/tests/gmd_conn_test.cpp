// Guaranteed delivery between two connections: numbering, acknowledgement, second copies,
// resending after a reconnection, expiry, malformed acknowledgements, files in use, and the
// fallback to memory of a process without its own name.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connpair.h"
#include "gmdtest.h"

namespace {

using qstest::ConnPair;
using qstest::gmd_number;
using qstest::OutputCapture;

class GmdConnTest : public qstest::GmdTest {
 protected:
  void SetUp() override {
    GmdTest::SetUp();
    pair_ = std::make_unique<ConnPair>();
    TipcConnSetGmdBaseName(a(), "a");
    TipcConnSetGmdBaseName(b(), "b");
  }
  void TearDown() override {
    pair_.reset();
    GmdTest::TearDown();
  }
  T_IPC_CONN a() { return pair_->a; }
  T_IPC_CONN b() { return pair_->b; }
  // Sends a guaranteed message holding n; its sequence number (0 when the send failed).
  static T_INT4 send(T_IPC_CONN conn, T_INT4 n, double timeout = -666.0) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
    TipcMsgSetSender(m, "/a");
    if (timeout != -666.0) TipcMsgSetDeliveryTimeout(m, timeout);
    TipcMsgAppendInt4(m, n);
    T_INT4 seq = TipcConnMsgSend(conn, m) ? m->seq_num : 0;
    TipcMsgDestroy(m);
    return seq;
  }
  // The next message that reaches `to` from `from`.
  static T_IPC_MSG next(T_IPC_CONN from, T_IPC_CONN to) {
    TipcConnFlush(from);
    return TipcConnMsgNext(to, 2.0);
  }
  // What `to` holds queued after reading everything `from` sent.
  static T_INT4 take_in(T_IPC_CONN from, T_IPC_CONN to) {
    TipcConnFlush(from);
    TipcConnRead(to, 0.0);
    T_INT4 q = 0;
    TipcConnGetNumQueued(to, &q);
    return q;
  }
  static T_INT4 pending(T_IPC_CONN conn) {
    T_INT4 n = -1;
    TipcConnGetGmdNumPending(conn, &n);
    return n;
  }
  std::unique_ptr<ConnPair> pair_;
};

// The read callbacks' view of what arrived: number and resend flag of each message.
struct Arrivals {
  std::vector<std::pair<T_INT4, bool>> seen;
  void attach(T_IPC_CONN conn, T_INT4 type) { TipcConnReadCbCreate(conn, TipcMtLookupByNum(type), record, this); }
  static void record(T_PTR, T_CB_DATA data, T_PTR arg) {
    T_IPC_MSG m = reinterpret_cast<T_IPC_CONN_READ_CB_DATA>(data)->msg;
    static_cast<Arrivals *>(arg)->seen.emplace_back(m->type == T_MT_GMD_ACK ? gmd_number(m) : m->seq_num,
                                                    m->resend_mode != 0);
  }
};

TEST_F(GmdConnTest, DeliveredNumberedAndAcknowledgedOnDestruction) {
  Arrivals acks;
  acks.attach(a(), T_MT_GMD_ACK);
  for (T_INT4 i = 1; i <= 3; ++i) EXPECT_EQ(send(a(), 10 + i), i);
  EXPECT_EQ(pending(a()), 3);
  // The base name is fixed once the files are open.
  EXPECT_FALSE(TipcConnSetGmdBaseName(a(), "other"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  std::vector<T_IPC_MSG> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(next(a(), b()));
    ASSERT_NE(got.back(), nullptr);
    EXPECT_EQ(got.back()->seq_num, i + 1);
    EXPECT_EQ(gmd_number(got.back()), 11 + i);
  }
  // Nothing is acknowledged before the application is done with a message.
  EXPECT_EQ(take_in(b(), a()), 0);
  EXPECT_EQ(pending(a()), 3);
  TipcMsgDestroy(got[1]);
  EXPECT_EQ(take_in(b(), a()), 0);  // the gmd_ack is consumed, never queued
  EXPECT_EQ(pending(a()), 2);
  TipcMsgAck(got[0]);
  TipcMsgDestroy(got[2]);
  take_in(b(), a());
  EXPECT_EQ(pending(a()), 0);
  TipcMsgDestroy(got[0]);  // acknowledged already: nothing more
  take_in(b(), a());
  EXPECT_EQ(acks.seen, (std::vector<std::pair<T_INT4, bool>>{{2, false}, {1, false}, {3, false}}));
  // The receiver's table remembers the highest number per sender.
  T_IPC_HSN_ENTRY e = static_cast<T_IPC_HSN_ENTRY>(qs::hash_find(b()->hsn->table, const_cast<char *>("/a")));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hsn, 3);
}

TEST_F(GmdConnTest, SecondCopyBeforeAcknowledgementIsDropped) {
  Arrivals acks;
  acks.attach(a(), T_MT_GMD_ACK);
  ASSERT_EQ(send(a(), 1), 1);
  T_IPC_MSG first = next(a(), b());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(TipcConnGmdResend(a()));
  EXPECT_EQ(take_in(a(), b()), 0);
  EXPECT_EQ(take_in(b(), a()), 0);
  EXPECT_TRUE(acks.seen.empty());
  TipcMsgDestroy(first);
  take_in(b(), a());
  EXPECT_EQ(acks.seen.size(), 1u);
  EXPECT_EQ(pending(a()), 0);
}

TEST_F(GmdConnTest, ResendAfterReconnectionSkipsWhatWasAcknowledged) {
  // Messages 7, 8 and 9; the receiver acknowledged 7 and 8 but the acknowledgements were lost
  // with the connection, and 9 was still being processed.
  ASSERT_TRUE(TipcConnGmdFileCreate(a()));
  a()->spool->entries[0].seq_num = 6;
  for (T_INT4 i = 7; i <= 9; ++i) ASSERT_EQ(send(a(), i), i);
  std::vector<T_IPC_MSG> got;
  for (int i = 0; i < 3; ++i) got.push_back(next(a(), b()));
  ASSERT_NE(got[2], nullptr);
  TipcMsgDestroy(got[0]);
  TipcMsgDestroy(got[1]);
  pair_.reset();  // the connection is lost; 9 was never acknowledged
  TipcMsgDestroy(got[2]);

  // A new connection on the same files resends 7, 8, 9 in order with the resend flag.
  pair_ = std::make_unique<ConnPair>();
  TipcConnSetGmdBaseName(a(), "a");
  TipcConnSetGmdBaseName(b(), "b");
  Arrivals arrived;
  arrived.attach(b(), T_MT_STRING_DATA);
  Arrivals acks;
  acks.attach(a(), T_MT_GMD_ACK);
  ASSERT_TRUE(TipcConnGmdResend(a()));
  EXPECT_EQ(pending(a()), 3);
  T_IPC_MSG only = next(a(), b());
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->seq_num, 9);
  EXPECT_EQ(take_in(a(), b()), 0);
  EXPECT_EQ(arrived.seen, (std::vector<std::pair<T_INT4, bool>>{{7, true}, {8, true}, {9, true}}));
  // 7 and 8 are acknowledged again at once.
  take_in(b(), a());
  EXPECT_EQ(acks.seen, (std::vector<std::pair<T_INT4, bool>>{{7, false}, {8, false}}));
  EXPECT_EQ(pending(a()), 1);
  TipcMsgDestroy(only);
  take_in(b(), a());
  EXPECT_EQ(pending(a()), 0);
  // Numbering goes on after the reconnection.
  EXPECT_EQ(send(a(), 10), 10);
}

// Guaranteed messages of two priorities: the receiver processes the higher ones first, and the
// connection is lost before it got to the lower ones.  Resent after the reconnection, the lower
// ones are delivered (a higher number processed does not make them old) and the higher ones are
// only acknowledged again: every number is processed once.
TEST_F(GmdConnTest, ResendAfterReconnectionDeliversWhatHigherPrioritiesOvertook) {
  auto send_prio = [&](T_INT4 n, T_INT2 priority) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
    TipcMsgSetSender(m, "/a");
    TipcMsgSetPriority(m, priority);
    TipcMsgAppendInt4(m, n);
    T_INT4 seq = TipcConnMsgSend(a(), m) ? m->seq_num : 0;
    TipcMsgDestroy(m);
    return seq;
  };
  std::vector<T_INT4> processed;
  auto process = [&](T_IPC_MSG m) {
    processed.push_back(gmd_number(m));
    TipcMsgDestroy(m);
  };
  for (T_INT4 i = 1; i <= 6; ++i) ASSERT_EQ(send_prio(i, i % 2 == 0 ? 5 : 0), i);
  ASSERT_EQ(take_in(a(), b()), 6);
  // The even ones first; 1 is processed, then the connection goes with 3 and 5 still queued.
  for (int i = 0; i < 4; ++i) {
    T_IPC_MSG m = TipcConnMsgNext(b(), 0.0);
    ASSERT_NE(m, nullptr);
    process(m);
  }
  EXPECT_EQ(processed, (std::vector<T_INT4>{2, 4, 6, 1}));
  pair_.reset();  // the acknowledgements are lost with it, and so are 3 and 5

  pair_ = std::make_unique<ConnPair>();
  TipcConnSetGmdBaseName(a(), "a");
  TipcConnSetGmdBaseName(b(), "b");
  ASSERT_TRUE(TipcConnGmdResend(a()));
  EXPECT_EQ(pending(a()), 6);
  EXPECT_EQ(take_in(a(), b()), 2);
  while (T_IPC_MSG m = TipcConnMsgNext(b(), 0.0)) process(m);
  std::vector<T_INT4> sorted = processed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<T_INT4>{1, 2, 3, 4, 5, 6})) << "each number processed once";
  take_in(b(), a());
  EXPECT_EQ(pending(a()), 0);
}

TEST_F(GmdConnTest, ExpiryFollowsTheWallClock) {
  struct Case {
    const char *what;
    double conn_timeout;
    double msg_timeout;  // -666: the connection's
    double later;
    bool expires;
  };
  const Case cases[] = {
      {"the connection's timeout passed", 5.0, -666.0, 5.5, true},
      {"not yet", 5.0, -666.0, 4.5, false},
      {"the message's own timeout", 50.0, 2.0, 2.5, true},
      {"expiry off on the connection", 0.0, 5.0, 1000.0, false},
  };
  use_fake_clock();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    use_fake_clock();
    ASSERT_TRUE(TipcConnSetTimeout(a(), T_IPC_TIMEOUT_DELIVERY, c.conn_timeout));
    ASSERT_EQ(send(a(), 5, c.msg_timeout), 1);
    qstest::fake_now() += c.later;
    OutputCapture out;
    // The check of a read that finds nothing reports what expired.
    EXPECT_FALSE(TipcConnCheck(a(), T_IO_CHECK_READ, 0.0));
    const std::string text = out.text();
    EXPECT_EQ(pending(a()), c.expires ? 0 : 1);
    if (!c.expires) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_NE(text.find("WARNING: Guaranteed message delivery failed (error code\nT_ERR_GMD_SENDER_TIMEOUT) on the "
                        "connection <" +
                        std::string(a()->name) + ">.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARNING: The message was originally sent at "), std::string::npos);
    EXPECT_NE(text.find("WARNING: Did not receive acknowledgement within "), std::string::npos);
    EXPECT_NE(text.find("seconds for the\nfollowing guaranteed message:\n"), std::string::npos);
  }
}

TEST_F(GmdConnTest, FailureReportsReachTheProcessCallbacks) {
  struct Seen {
    std::string name;
    T_INT4 err = 0;
    T_INT4 number = -1;
  } seen;
  TipcConnProcessCbCreate(
      a(), TipcMtLookupByNum(T_MT_GMD_FAILURE),
      [](T_PTR, T_CB_DATA data, T_PTR arg) {
        T_IPC_MSG m = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
        auto s = static_cast<Seen *>(arg);
        T_IPC_MSG failed = nullptr;
        T_STR name = nullptr;
        TipcMsgSetCurrent(m, 0);
        TipcMsgNextMsg(m, &failed);
        TipcMsgNextStr(m, &name);
        TipcMsgNextInt4(m, &s->err);
        s->name = name;
        s->number = gmd_number(failed);
        TipcMsgSetCurrent(m, 0);
      },
      &seen);
  ASSERT_EQ(send(a(), 77), 1);
  struct Case {
    T_INT4 err;
    const char *text;
  };
  const Case cases[] = {
      {T_ERR_GMD_RECEIVER_EXIT, "The receiving QSclient process </r> disconnected before\nacknowledging"},
      {T_ERR_GMD_NO_RECEIVERS, "There were no receiving QSclient processes\nfor the following"},
      {T_ERR_GMD_RECEIVER_TIMEOUT, "The receiving QSclient process </r> did not reconnect in\ntime"},
      {4242, "Failed process was </r>.\n"},
  };
  for (const Case &c : cases) {
    if (pending(a()) == 0) {
      ASSERT_GT(send(a(), 77), 0);
    }
    T_INT4 seq = a()->spool->entries[1].seq_num;
    OutputCapture out;
    ASSERT_TRUE(TipcConnGmdFailure(a(), seq, "/r", c.err));
    EXPECT_NE(out.text().find(c.text), std::string::npos) << out.text();
    EXPECT_EQ(seen.err, c.err);
    EXPECT_EQ(seen.name, "/r");
    EXPECT_EQ(seen.number, 77);
    EXPECT_EQ(pending(a()), 0);  // the default callback took it out of the spool
  }
  EXPECT_FALSE(TipcConnGmdFailure(a(), 999, "/r", 518));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_FALSE(TipcConnGmdFailure(a(), 0, "/r", 518));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
}

TEST_F(GmdConnTest, AcknowledgementsOfAnotherShapeAndForeignFailureReports) {
  ASSERT_EQ(send(a(), 1), 1);
  struct Case {
    const char *what;
    T_INT4 type;
    std::vector<T_INT4> fields;
    const char *warning;
    T_INT4 pending_after;
  };
  const Case cases[] = {
      {"two fields", T_MT_GMD_ACK, {1, 1}, "WARNING: Could not parse GMD_ACK msg.\n", 1},
      {"no field", T_MT_GMD_ACK, {}, "WARNING: Could not parse GMD_ACK msg.\n", 1},
      {"an unknown number", T_MT_GMD_ACK, {5}, "", 1},
      {"a gmd_failure from the link", T_MT_GMD_FAILURE, {}, "WARNING: Dropped a gmd_failure message read from", 1},
      {"the right one", T_MT_GMD_ACK, {1}, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(c.type));
    for (T_INT4 f : c.fields) TipcMsgAppendInt4(m, f);
    if (c.type == T_MT_GMD_FAILURE) {
      // A well-formed report naming the spooled message: the link may not delete it.
      T_IPC_MSG inner = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
      inner->seq_num = 1;
      TipcMsgAppendMsg(m, inner);
      TipcMsgAppendStr(m, "x");
      TipcMsgAppendInt4(m, 518);
      TipcMsgAppendReal8(m, 1.0);
      TipcMsgDestroy(inner);
    }
    ASSERT_TRUE(TipcConnMsgSend(b(), m));
    TipcMsgDestroy(m);
    OutputCapture out;
    EXPECT_EQ(take_in(b(), a()), 0);
    if (c.warning[0] == '\0') {
      EXPECT_EQ(out.text(), "");
    } else {
      EXPECT_EQ(out.text().find(c.warning), 0u) << out.text();
    }
    EXPECT_EQ(pending(a()), c.pending_after);
  }
}

TEST_F(GmdConnTest, WithoutAutoGmdNothingIsSpooledOrAcknowledged) {
  a()->auto_gmd = T_FALSE;
  b()->auto_gmd = T_FALSE;
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
  ASSERT_TRUE(TipcConnMsgSend(a(), m));
  EXPECT_EQ(m->seq_num, 0);
  EXPECT_EQ(a()->spool, nullptr);
  TipcMsgDestroy(m);
  T_IPC_MSG got = next(a(), b());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->conn_ack, nullptr);
  TipcMsgDestroy(got);
  // A gmd_ack is queued for the owner.
  TipcConnMsgWrite(b(), TipcMtLookupByNum(T_MT_GMD_ACK), T_IPC_FT_INT4, 1, 0);
  EXPECT_EQ(take_in(b(), a()), 1);
  // A gmd_failure from the link is dropped all the same, with its warning.
  OutputCapture out;
  TipcConnMsgWrite(b(), TipcMtLookupByNum(T_MT_GMD_FAILURE), T_IPC_FT_INT4, 1, 0);
  EXPECT_EQ(take_in(b(), a()), 1);
  EXPECT_EQ(out.text().find("WARNING: Dropped a gmd_failure message read from"), 0u) << out.text();
}

TEST_F(GmdConnTest, FilesInUseRefuseSendingAndReceiving) {
  ConnPair other;
  TipcConnSetGmdBaseName(other.a, "a");
  TipcConnSetGmdBaseName(other.b, "a");
  ASSERT_EQ(send(a(), 1), 1);
  {
    OutputCapture out;
    EXPECT_EQ(send(other.a, 1), 0);
    EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
    EXPECT_NE(out.text().find("Could not create GMD file(s) with base name <a>"), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find("Switching to memory-only GMD"), std::string::npos);
  }
  EXPECT_EQ(other.a->spool, nullptr);
  // A guaranteed message arriving on a connection whose files are held elsewhere is neither
  // queued nor acknowledged: its sender keeps it.
  ASSERT_EQ(send(other.b, 5), 0);
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
  m->seq_num = 3;
  other.a->auto_gmd = T_FALSE;
  ASSERT_TRUE(TipcConnMsgSend(other.a, m));
  TipcMsgDestroy(m);
  OutputCapture out;
  EXPECT_EQ(take_in(other.a, other.b), 0);
  EXPECT_EQ(other.b->write_buf.size, 0);
}

TEST_F(GmdConnTest, ProcessWithoutItsOwnNameFallsBackToMemory) {
  char dflt[T_STRING_SIZE];
  ASSERT_TRUE(qstest::set_str_option("unique_subject", TutOptionGetUniqueSubjectDefault(dflt, getpid())));
  OutputCapture out;
  ASSERT_EQ(send(a(), 1), 1);
  const std::string text = out.text();
  EXPECT_NE(text.find("WARNING: Could not create GMD file(s) with base name <a>\nfor connection <"), std::string::npos)
      << text;
  EXPECT_NE(text.find("WARNING: Switching to memory-only GMD.\n"), std::string::npos) << text;
  EXPECT_TRUE(a()->spool->memory_mode);
  T_IPC_MSG got = next(a(), b());
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(b()->hsn->memory_mode);
  TipcMsgDestroy(got);
  take_in(b(), a());
  EXPECT_EQ(pending(a()), 0);
}

TEST_F(GmdConnTest, AcceptedPeersKeepFilesOfTheirOwn) {
  T_IPC_CONN listener = TipcConnCreate();
  TipcConnSetGmdBaseName(listener, "listener");
  std::vector<T_IPC_CONN> conns;
  for (const char *unique : {"/a.b", "/a_b"}) {
    T_IPC_CONN c = TipcConnCreate();
    T_FREE(c->unique_subject, "connection unique subject");
    c->unique_subject = TutStrDup(unique);
    qs::ipc::conn_accept_finish(listener, c);
    ASSERT_TRUE(TipcConnGmdFileCreate(c)) << unique << " " << TutErrNumGet();
    conns.push_back(c);
  }
  EXPECT_STREQ(conns[0]->gmd_base_name, "listener:%2Fa%2Eb");
  EXPECT_STREQ(conns[1]->gmd_base_name, "listener:%2Fa_b");
  EXPECT_STRNE(conns[0]->spool->full_name, conns[1]->spool->full_name);
  for (T_IPC_CONN c : conns) TipcConnDestroy(c);
  TipcConnDestroy(listener);
}

}  // namespace
