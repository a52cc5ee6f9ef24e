// Timeouts and keep-alive: the read check probes a silent peer, a peer that stops answering is
// detected (514), the caller's own timeout is a plain 9, and keep-alive in blocking and one-shot
// modes.  Peers that answer or stay silent run in child processes.
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "conn_record.h"
#include "connpair.h"
#include "internal.h"

namespace {

using qstest::ConnPair;
using qstest::ErrorLog;
using qstest::RawConn;

class ConnKeepAliveTest : public qstest::IpcTest {
 protected:
  // As after a handshake: the timeouts count from now.  The read and write timeouts apply to
  // connections on non-blocking links.
  static void fresh(T_IPC_CONN conn) {
    conn->last_read_time = conn->last_write_time = TutGetWallTime();
    ASSERT_TRUE(TipcConnSetBlockMode(conn, T_FALSE));
  }
  static T_INT4 message_type(const std::vector<unsigned char> &packet) {
    return packet.size() < 16 ? 0
                              : static_cast<T_INT4>(qs::load_uint<uint32_t>(packet.data() + 12,
                                                                            TutGetIntFormat() == T_INT_BIG_ENDIAN));
  }
};

// Runs fn in a child process on the connection's end b, then _exit(0); the parent keeps a.  The
// child only closes its copy of a's descriptor: destroying the connection would also put the
// socket, which the parent shares, back into blocking mode.
template <typename Fn>
pid_t child_on(ConnPair &p, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    T_INT4 fd = -1;
    TipcConnGetSocket(p.a, &fd);
    close(fd);
    p.a = nullptr;
    fn(p.b);
    _exit(0);
  }
  TipcConnDestroy(p.b);
  p.b = nullptr;
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A child that answers keep-alive calls and, after the third, sends a message saying so.
T_INT4 g_calls = 0;
void count_calls(T_PTR conn, T_CB_DATA, T_PTR) {
  if (++g_calls == 3) {
    T_IPC_MSG note = qstest::test_msg(g_calls, "three calls answered");
    TipcConnMsgSend(static_cast<T_IPC_CONN>(conn), note);
    TipcMsgDestroy(note);
    TipcConnFlush(static_cast<T_IPC_CONN>(conn));
  }
}

TEST_F(ConnKeepAliveTest, ASilentPeerThatAnswersIsAskedAgainUntilDataComes) {
  ConnPair p;
  pid_t child = child_on(p, [](T_IPC_CONN b) {
    TipcConnProcessCbCreate(b, TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL), count_calls, nullptr);
    TipcConnMainLoop(b, -1.0);  // until the parent goes
  });
  ASSERT_TRUE(TipcConnSetTimeout(p.a, T_IPC_TIMEOUT_READ, 0.2));
  ASSERT_TRUE(TipcConnSetTimeout(p.a, T_IPC_TIMEOUT_KEEP_ALIVE, 5.0));
  ErrorLog errors;
  errors.attach(p.a);
  fresh(p.a);
  double start = qs::monotonic_seconds();
  EXPECT_TRUE(TipcConnCheck(p.a, T_IO_CHECK_READ, -1.0));
  EXPECT_GE(qs::monotonic_seconds() - start, 0.55);
  T_IPC_MSG got = TipcConnMsgNext(p.a, 5.0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(qstest::msg_number(got), 3);
  TipcMsgDestroy(got);
  // The answers were taken by the keep-alives; nothing else is queued.
  T_INT4 q = -1;
  ASSERT_TRUE(TipcConnGetNumQueued(p.a, &q));
  EXPECT_EQ(q, 0);
  EXPECT_TRUE(errors.errors.empty());
  TipcConnDestroy(p.a);
  p.a = nullptr;
  EXPECT_EQ(wait_child(child), 0);
}

TEST_F(ConnKeepAliveTest, APeerThatStopsAnsweringIsDetected) {
  for (T_BOOL block_mode : {T_TRUE, T_FALSE}) {
    ConnPair p;
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = child_on(p, [&](T_IPC_CONN) {
      close(hold[1]);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }  // reads nothing from the connection until the parent lets go
    });
    close(hold[0]);
    ASSERT_TRUE(TipcConnSetTimeout(p.a, T_IPC_TIMEOUT_READ, 0.2));
    ASSERT_TRUE(TipcConnSetTimeout(p.a, T_IPC_TIMEOUT_KEEP_ALIVE, 0.3));
    ASSERT_TRUE(TipcConnSetKeepAliveBlockMode(p.a, block_mode));
    ErrorLog errors;
    errors.attach(p.a);
    fresh(p.a);
    double start = qs::monotonic_seconds();
    EXPECT_FALSE(TipcConnCheck(p.a, T_IO_CHECK_READ, -1.0)) << block_mode;
    double took = qs::monotonic_seconds() - start;
    EXPECT_EQ(TutErrNumGet(), T_ERR_FAILURE_DETECTED) << block_mode;
    EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_FAILURE_DETECTED}) << block_mode;
    // Read timeout plus keep-alive timeout after the last data.
    EXPECT_GE(took, 0.45) << block_mode;
    EXPECT_LT(took, 10.0) << block_mode;
    close(hold[1]);
    TipcConnDestroy(p.a);
    p.a = nullptr;
    EXPECT_EQ(wait_child(child), 0);
  }
}

// A one-shot keep-alive on a link that takes nothing at the moment (the peer has not yet read
// a stream sent to it): the call waits in the write buffer behind the stream, and once the
// peer reads, it answers.  A flush that would block is no sign of a lost peer.
TEST_F(ConnKeepAliveTest, AOneShotCallOnAFullLinkWaitsForTheNextFlush) {
  ConnPair p;
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = child_on(p, [&](T_IPC_CONN b) {
    close(hold[1]);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }  // reads nothing from the connection until the parent lets go
    for (int i = 0; i < 100 && TipcConnMainLoop(b, 0.1); ++i) {
    }
  });
  close(hold[0]);
  fresh(p.a);
  ASSERT_TRUE(TipcConnSetAutoFlushSize(p.a, -1));
  const std::string padding(10000, 'x');
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i) {
    T_IPC_MSG m = qstest::test_msg(i, padding.c_str());
    ASSERT_TRUE(TipcConnMsgSend(p.a, m));
    TipcMsgDestroy(m);
    full = !TipcConnFlush(p.a) && TutErrNumGet() == T_ERR_WOULD_BLOCK;
  }
  ASSERT_TRUE(full) << "the socket took everything";
  ASSERT_TRUE(TipcConnSetTimeout(p.a, T_IPC_TIMEOUT_KEEP_ALIVE, 10.0));
  ASSERT_TRUE(TipcConnSetKeepAliveBlockMode(p.a, T_FALSE));
  EXPECT_TRUE(TipcConnKeepAlive(p.a)) << TutErrNumGet();
  EXPECT_TRUE(p.a->keep_alive_pending);
  close(hold[1]);
  // The rest of the stream and the call leave as the peer reads; its answer ends the keep-alive.
  const double end = qs::monotonic_seconds() + 10.0;
  while (p.a->keep_alive_pending && qs::monotonic_seconds() < end) {
    TipcConnFlush(p.a);
    if (T_IPC_MSG got = TipcConnMsgNext(p.a, 0.05)) {
      TipcConnMsgProcess(p.a, got);
      TipcMsgDestroy(got);
    }
  }
  EXPECT_FALSE(p.a->keep_alive_pending);
  TipcConnDestroy(p.a);
  p.a = nullptr;
  EXPECT_EQ(wait_child(child), 0);
}

TEST_F(ConnKeepAliveTest, TheCallersShorterTimeoutIsAPlainTimeoutWithoutProbing) {
  RawConn r;
  ASSERT_TRUE(TipcConnSetTimeout(r.conn, T_IPC_TIMEOUT_READ, 10.0));
  ASSERT_TRUE(TipcConnSetTimeout(r.conn, T_IPC_TIMEOUT_KEEP_ALIVE, 5.0));
  fresh(r.conn);
  double start = qs::monotonic_seconds();
  EXPECT_FALSE(TipcConnCheck(r.conn, T_IO_CHECK_READ, 0.2));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_GE(qs::monotonic_seconds() - start, 0.19);
  EXPECT_TRUE(r.read_raw().empty());  // no keep_alive_call went out
  // Argument checks.
  EXPECT_FALSE(TipcConnCheck(r.conn, static_cast<T_IO_CHECK_MODE>(2), 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TipcConnCheck(r.conn, T_IO_CHECK_READ, -0.5));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_FALSE(TipcConnCheck(nullptr, T_IO_CHECK_READ, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_IPC_CONN bare = TipcConnCreate();
  EXPECT_FALSE(TipcConnCheck(bare, T_IO_CHECK_WRITE, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  TipcConnDestroy(bare);
  EXPECT_TRUE(TipcConnCheck(r.conn, T_IO_CHECK_WRITE, 0.0));
}

TEST_F(ConnKeepAliveTest, BothEndsAskingAtOnceBothSucceed) {
  ConnPair p;
  auto exchange = [](T_IPC_CONN conn) -> bool {
    TipcConnSetTimeout(conn, T_IPC_TIMEOUT_KEEP_ALIVE, 10.0);
    bool ok = TipcConnKeepAlive(conn);
    // Stay to answer the other end until it is done too.
    T_IPC_MSG done = qstest::test_msg(ok ? 1 : 0, "done");
    TipcConnMsgSend(conn, done);
    TipcMsgDestroy(done);
    TipcConnFlush(conn);
    T_IPC_MSG other = TipcConnMsgSearchType(conn, 10.0, qstest::test_mt());
    if (other == nullptr) return false;
    bool other_ok = qstest::msg_number(other) == 1;
    TipcMsgDestroy(other);
    return ok && other_ok;
  };
  qstest::test_mt();
  pid_t child = child_on(p, [&](T_IPC_CONN b) { _exit(exchange(b) ? 0 : 1); });
  EXPECT_TRUE(exchange(p.a));
  EXPECT_EQ(wait_child(child), 0);
}

TEST_F(ConnKeepAliveTest, KeepAliveNeedsATimeoutAndOnlyOneAtATime) {
  RawConn r;
  EXPECT_FALSE(TipcConnKeepAlive(r.conn));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_TRUE(r.read_raw().empty());
  EXPECT_FALSE(TipcConnKeepAlive(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  // One-shot mode: the read and keep-alive timeouts trade places until the answer is processed.
  ASSERT_TRUE(TipcConnSetTimeout(r.conn, T_IPC_TIMEOUT_READ, 10.0));
  ASSERT_TRUE(TipcConnSetTimeout(r.conn, T_IPC_TIMEOUT_KEEP_ALIVE, 0.5));
  ASSERT_TRUE(TipcConnSetKeepAliveBlockMode(r.conn, T_FALSE));
  ASSERT_TRUE(TipcConnKeepAlive(r.conn));
  T_REAL8 t = 0.0;
  ASSERT_TRUE(TipcConnGetTimeout(r.conn, T_IPC_TIMEOUT_READ, &t));
  EXPECT_EQ(t, 0.5);
  EXPECT_EQ(message_type(r.read_raw()), T_MT_KEEP_ALIVE_CALL);
  EXPECT_FALSE(TipcConnKeepAlive(r.conn));
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_PROGRESS);

  T_IPC_MSG answer = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_RESULT));
  std::vector<unsigned char> bytes = qstest::wire_bytes(r.conn, answer);
  TipcMsgDestroy(answer);
  ASSERT_TRUE(r.write_raw(bytes.data(), bytes.size()));
  T_IPC_MSG got = TipcConnMsgNext(r.conn, 5.0);
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(TipcConnGetTimeout(r.conn, T_IPC_TIMEOUT_READ, &t));
  EXPECT_EQ(t, 0.5);  // taken, not yet processed
  ASSERT_TRUE(TipcConnMsgProcess(r.conn, got));
  TipcMsgDestroy(got);
  ASSERT_TRUE(TipcConnGetTimeout(r.conn, T_IPC_TIMEOUT_READ, &t));
  EXPECT_EQ(t, 10.0);
  ASSERT_TRUE(TipcConnGetTimeout(r.conn, T_IPC_TIMEOUT_KEEP_ALIVE, &t));
  EXPECT_EQ(t, 0.5);
  // The one-shot callback is gone: another answer changes nothing, and a new keep-alive works.
  ASSERT_TRUE(r.write_raw(bytes.data(), bytes.size()));
  got = TipcConnMsgNext(r.conn, 5.0);
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(TipcConnMsgProcess(r.conn, got));
  TipcMsgDestroy(got);
  ASSERT_TRUE(TipcConnGetTimeout(r.conn, T_IPC_TIMEOUT_READ, &t));
  EXPECT_EQ(t, 10.0);
  EXPECT_TRUE(TipcConnKeepAlive(r.conn));
}

TEST_F(ConnKeepAliveTest, EveryConnectionAnswersAKeepAliveCall) {
  ConnPair p;
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL));
  ASSERT_TRUE(TipcConnMsgSend(p.a, call));
  ASSERT_TRUE(TipcConnFlush(p.a));
  TipcMsgDestroy(call);
  qstest::OutputCapture out;
  T_IPC_MSG got = TipcConnMsgNext(p.b, 5.0);
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(TipcConnMsgProcess(p.b, got));
  TipcMsgDestroy(got);
  T_IPC_MSG answer = TipcConnMsgNext(p.a, 5.0);
  ASSERT_NE(answer, nullptr);
  T_INT4 type = 0;
  ASSERT_TRUE(TipcMsgGetTypeNum(answer, &type));
  EXPECT_EQ(type, T_MT_KEEP_ALIVE_RESULT);
  TipcMsgDestroy(answer);
  EXPECT_EQ(out.text(), "");
  // With an argument, the callback prints it first.
  T_IPC_MSG call2 = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL));
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, call2};
  TipcCbConnProcessKeepAliveCall(p.b, reinterpret_cast<T_CB_DATA>(&data), const_cast<char *>("still here\n"));
  EXPECT_EQ(out.text(), "still here\n");
  TipcMsgDestroy(call2);
}

}  // namespace
