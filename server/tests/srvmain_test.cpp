// The main loop in this process: the wait of a pass on a clock the test moves, the end-of-pass
// sync that flushes clients and destroys the marked ones, a client destroyed inside its own
// handler, the per-client buffer limit, flushing that waits for write readiness, and the
// traffic counters.
#include <gtest/gtest.h>


#include "qschild.h"
#include "srvtest.h"

namespace {

T_REAL8 g_now = 1.0e6;

T_INT4 socket_of(T_IPC_CONN conn) {
  T_INT4 fd = -1;
  TipcConnGetSocket(conn, &fd);
  return fd;
}

T_BOOL test_clock(T_TIME_STRUCT *now) {
  now->sec = static_cast<long>(g_now);
  now->usec = static_cast<long>((g_now - static_cast<double>(now->sec)) * 1e6);
  return T_TRUE;
}

class SrvMainTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    srvInitModifyExistingOptions();
    qs::set_wall_clock(test_clock);
  }
  void TearDown() override {
    qs::set_wall_clock(nullptr);
    TsrvServerReconnectCount = 0;
    TsrvClientMaxBuffer = 0;
    srvtest::SrvTest::TearDown();
  }
  static void set_num(const char *name, T_REAL8 value) {
    T_OPTION option = TutOptionLookup(name);
    ASSERT_NE(option, nullptr) << name;
    ASSERT_TRUE(TutOptionSetNum(option, value)) << name;
  }
};

TEST_F(SrvMainTest, TheWaitOfAPassIsTheNextDueTimer) {
  struct Row {
    const char *what;
    T_REAL8 read, keep_alive, reconnect;
    T_INT4 servers_to_reconnect;
    T_REAL8 since_reconnect;
    T_REAL8 wait;
  } rows[] = {
      {"every timeout off", 0, 0, 0, 0, 0, 60},
      {"keep-alive counts only with a read timeout", 0, 5, 0, 0, 0, 60},
      {"built-in defaults", 30, 5, 0, 0, 0, 5},
      {"read timeout below keep-alive", 3, 5, 0, 0, 0, 3},
      {"read timeout alone", 30, 0, 0, 0, 0, 30},
      {"reconnect due in 6", 0, 0, 10, 1, 4, 6},
      {"reconnect due now", 0, 0, 10, 1, 10, 0},
      {"reconnect overdue", 0, 0, 10, 1, 25, 0},
      {"no server to reconnect", 0, 0, 10, 0, 4, 60},
      {"longer than a minute", 0, 0, 100, 1, 1, 60},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    set_num("server_read_timeout", r.read);
    set_num("server_keep_alive_timeout", r.keep_alive);
    set_num("server_reconnect_interval", r.reconnect);
    TsrvServerReconnectCount = r.servers_to_reconnect;
    srvLastReconnectTime = g_now - r.since_reconnect;
    EXPECT_DOUBLE_EQ(qs::srv::run_one_wait(), r.wait);
  }
}

// A pass with nothing ready waits exactly its wait in the dispatcher and returns.
TEST_F(SrvMainTest, AnIdlePassReturnsAfterItsWait) {
  set_num("server_read_timeout", 0.05);
  set_num("server_keep_alive_timeout", 0);
  auto start = std::chrono::steady_clock::now();
  TsrvRunOne();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// SIGINT outside command mode ends the server with 0 after the two verbose lines, also when the
// signal is handled at a moment the dispatcher is not waiting: the wait begun after it (a whole
// minute with the timeouts off) ends at once.
TEST_F(SrvMainTest, AnInterruptOutsideTheWaitStillEndsTheNextWaitAndTheServer) {
  auto run = qstest::run_in_child([] {
    set_num("server_read_timeout", 0.05);
    TsrvRunOne();
    set_num("server_read_timeout", 0);
    if (qs::srv::run_one_wait() != 60.0) return 2;
    // The signal comes between two waits.
    TsrvHandleSigint(SIGINT);
    auto start = std::chrono::steady_clock::now();
    TipcSessionDispatch(TsrvSession, 60.0);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return 3;
    set_verbose(true);
    TsrvRunAll();
    return 4;
  });
  EXPECT_TRUE(run.exited) << run.out;
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("QSserver interrupted by SIGINT signal (CONTROL-C).\nQSserver exiting.\n"), std::string::npos)
      << run.out;
}

// Marked clients go at the end of the pass; the others get what was queued for them.
TEST_F(SrvMainTest, TheSyncFlushesClientsAndDestroysTheMarkedOnes) {
  srvtest::LocalClient keep("/keep"), drop("/drop");
  ASSERT_NE(keep.record, nullptr);
  ASSERT_NE(drop.record, nullptr);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(msg, "for keep");
  ASSERT_TRUE(TsrvClientMsgSend(keep.record, msg));
  TipcMsgDestroy(msg);
  drop.record->destroy_flag = T_TRUE;
  TsrvSyncAll();
  EXPECT_FALSE(srvtest::LocalClient::alive(drop.record));
  EXPECT_TRUE(srvtest::LocalClient::alive(keep.record));
  // The peer reads the connect_result, then the message.
  T_IPC_MSG first = TipcConnMsgNext(keep.peer, 5.0);
  ASSERT_NE(first, nullptr);
  TipcMsgDestroy(first);
  T_IPC_MSG got = TipcConnMsgNext(keep.peer, 5.0);
  ASSERT_NE(got, nullptr);
  T_INT4 type = 0;
  TipcMsgGetTypeNum(got, &type);
  EXPECT_EQ(type, T_MT_CONTROL);
  TipcMsgDestroy(got);
  // A marked client gets nothing more.
  keep.record->destroy_flag = T_TRUE;
  T_IPC_MSG late = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  EXPECT_FALSE(TsrvClientMsgSend(keep.record, late));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TsrvClientFlush(keep.record));
  TipcMsgDestroy(late);
  TsrvSyncAll();
  EXPECT_FALSE(srvtest::LocalClient::alive(keep.record));
}

struct DestroyLog {
  bool later_handler_ran = false;
  bool later_handler_saw_record = false;
  bool destroyed_after_handlers = false;
};
DestroyLog g_log;

void later_disconnect_handler(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR arg) {
  auto client = static_cast<T_SRV_CLIENT>(arg);
  g_log.later_handler_ran = true;
  // The record is still whole: marked, busy, and its name readable.
  g_log.later_handler_saw_record = client->destroy_flag && client->busy && std::string(client->name) == "/self";
}

void on_client_destroy(T_PTR /*client*/, T_CB_DATA /*data*/, T_PTR /*arg*/) {
  g_log.destroyed_after_handlers = g_log.later_handler_ran;
}

TEST_F(SrvMainTest, AClientDestroyedInItsOwnHandlerGoesAfterItsReadLoop) {
  g_log = DestroyLog{};
  srvtest::LocalClient self("/self");
  ASSERT_NE(self.record, nullptr);
  T_CB later = TipcConnProcessCbCreate(self.record->conn, TipcMtLookupByNum(T_MT_DISCONNECT), later_disconnect_handler,
                                       self.record);
  ASSERT_NE(later, nullptr);
  TutCbSetPriority(later, -10);
  T_CB on_destroy = TsrvClientDestroyCbCreate(self.record, on_client_destroy, nullptr);
  ASSERT_NE(on_destroy, nullptr);
  T_IPC_MSG bye = TipcMsgCreate(TipcMtLookupByNum(T_MT_DISCONNECT));
  TipcMsgAppendInt2(bye, 0);
  ASSERT_TRUE(TipcConnMsgSend(self.peer, bye));
  ASSERT_TRUE(TipcConnMsgSend(self.peer, bye));
  ASSERT_TRUE(TipcConnFlush(self.peer));
  TipcMsgDestroy(bye);
  ASSERT_TRUE(TutSocketCheck(socket_of(self.record->conn), T_IO_CHECK_READ, 5.0));
  TsrvClientRead(self.record);
  EXPECT_TRUE(g_log.later_handler_ran);
  EXPECT_TRUE(g_log.later_handler_saw_record);
  EXPECT_TRUE(g_log.destroyed_after_handlers);
  EXPECT_FALSE(srvtest::LocalClient::alive(self.record));
}

TEST_F(SrvMainTest, AClientPastItsBufferLimitIsDropped) {
  srvtest::LocalClient c("/buffered");
  ASSERT_NE(c.record, nullptr);
  std::string big(2000, 'x');
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(msg, big.c_str());
  // No limit.
  TsrvClientMaxBuffer = 0;
  EXPECT_TRUE(TsrvClientMsgSend(c.record, msg));
  // A limit the message fits in, then one it does not.
  TsrvClientMaxBuffer = 100000;
  EXPECT_TRUE(TsrvClientMsgSend(c.record, msg));
  TsrvClientMaxBuffer = 1000;
  qstest::OutputCapture out;
  EXPECT_FALSE(TsrvClientMsgSend(c.record, msg));
  EXPECT_NE(out.text().find("Client </buffered> buffer "), std::string::npos) << out.text();
  EXPECT_NE(out.text().find(" > maxbuffer 1000: dropping client.\n"), std::string::npos) << out.text();
  EXPECT_TRUE(c.record->destroy_flag);
  TipcMsgDestroy(msg);
  TsrvSyncAll();
  EXPECT_FALSE(srvtest::LocalClient::alive(c.record));
}

// A flush that would block waits for write readiness through one session object, removed
// again by the flush that empties the buffer.
TEST_F(SrvMainTest, AFlushThatWouldBlockWaitsForWriteReadiness) {
  srvtest::LocalClient c("/slow_reader");
  ASSERT_NE(c.record, nullptr);
  std::string big(64 * 1024, 'y');
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(msg, big.c_str());
  for (int i = 0; i < 64 && c.record->write_sess_obj == nullptr; ++i) {
    ASSERT_TRUE(TsrvClientMsgSend(c.record, msg));
    EXPECT_TRUE(TsrvClientFlush(c.record));
  }
  TipcMsgDestroy(msg);
  ASSERT_NE(c.record->write_sess_obj, nullptr);
  T_IPC_SESSION_OBJECT waiting = c.record->write_sess_obj;
  EXPECT_TRUE(TsrvClientFlush(c.record));
  EXPECT_EQ(c.record->write_sess_obj, waiting);
  ASSERT_TRUE(qstest::wait_until([&] {
    TipcConnRead(c.peer, 0.1);
    TsrvClientFlush(c.record);
    return c.record->conn->write_buf.size == 0;
  }));
  EXPECT_EQ(c.record->write_sess_obj, nullptr);
  EXPECT_TRUE(srvtest::LocalClient::alive(c.record));
}

TEST_F(SrvMainTest, ClientConnectionsCountTheirTraffic) {
  srvtest::LocalClient c("/counted");
  ASSERT_NE(c.record, nullptr);
  T_IPC_MSG_TRAFFIC_STRUCT before = TsrvMsgTraffic;
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(msg, "counted");
  ASSERT_TRUE(TsrvClientMsgSend(c.record, msg));
  ASSERT_TRUE(TipcConnMsgSend(c.peer, msg));
  ASSERT_TRUE(TipcConnFlush(c.peer));
  TipcMsgDestroy(msg);
  ASSERT_TRUE(TutSocketCheck(socket_of(c.record->conn), T_IO_CHECK_READ, 5.0));
  TsrvClientRead(c.record);
  T_IPC_MSG_TRAFFIC t = c.record->conn->msg_traffic;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->total_msg_send, 1);
  EXPECT_EQ(t->total_msg_recv, 1);
  EXPECT_GT(t->total_byte_send, 0);
  EXPECT_EQ(t->total_byte_send, t->total_byte_recv);
  EXPECT_EQ(TsrvMsgTraffic.total_msg_send - before.total_msg_send, 1);
  EXPECT_EQ(TsrvMsgTraffic.total_msg_recv - before.total_msg_recv, 1);
  EXPECT_EQ(TsrvMsgTraffic.total_byte_recv - before.total_byte_recv, t->total_byte_recv);
}

}  // namespace

namespace {

// A client record keeps what the system says of its peer beside what the peer claims: on a
// local link the peer's user and process id from the socket.
TEST_F(SrvMainTest, AClientRecordKeepsThePeerAsTheSystemReportsIt) {
  // Both ends shake hands at once on two threads: the shared tables need the process mutex.
  ASSERT_TRUE(TutInitThreads());
  qstest::ConnPair pair;
  // Both ends shake hands in steps on this one thread (the library is not set up for threads
  // here).
  qs::ipc::Handshake *ends[2] = {qs::ipc::handshake_start(pair.a, 0.0), qs::ipc::handshake_start(pair.b, 0.0)};
  ASSERT_NE(ends[0], nullptr);
  ASSERT_NE(ends[1], nullptr);
  bool done[2] = {false, false};
  ASSERT_TRUE(qstest::wait_until([&] {
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      qs::ipc::HandshakeResult r = qs::ipc::handshake_continue(ends[i]);
      if (r == qs::ipc::HandshakeResult::kFailed) return true;
      done[i] = r == qs::ipc::HandshakeResult::kDone;
    }
    return done[0] && done[1];
  }));
  qs::ipc::handshake_free(ends[0]);
  qs::ipc::handshake_free(ends[1]);
  ASSERT_TRUE(done[0] && done[1]);
  T_IPC_CONN conn = pair.b;
  pair.b = nullptr;
  T_FREE(conn->unique_subject, "connection peer string");
  conn->unique_subject = TutStrDup("/credentials");
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONNECT_CALL));
  TipcMsgAppendStr(call, "creds");
  TipcMsgAppendStr(call, "ident");
  TipcMsgAppendInt2(call, 0);
  T_STR none = nullptr;
  TipcMsgAppendStrArray(call, &none, 0);
  T_INT4 no_flag = 0;
  TipcMsgAppendInt4Array(call, &no_flag, 0);
  TipcConnMsgInsert(conn, call, -1);
  T_SRV_CLIENT client = TsrvClientCreateDirect(conn);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->peer_cred_known);
  EXPECT_EQ(client->peer_uid, static_cast<T_INT4>(getuid()));
  EXPECT_EQ(client->peer_pid, static_cast<T_INT4>(getpid()));
  EXPECT_EQ(client->peer_addr, nullptr);
  // Beside the claims of its conn_init.
  EXPECT_EQ(client->pid, static_cast<T_INT4>(getpid()));
  EXPECT_STREQ(client->ident, "ident");
  ASSERT_NE(client->app, nullptr);
  EXPECT_STREQ(client->app->name, "creds");
  TsrvClientDestroy(client);
  // The project went with its only client.
  EXPECT_EQ(TsrvProjectLookup("creds"), nullptr);
}

TEST_F(SrvMainTest, AClientPrintsItsRecord) {
  srvtest::LocalClient c("/printed", "print_project", 1);
  ASSERT_NE(c.record, nullptr);
  srvtest::PrintCapture cap;
  ASSERT_TRUE(TsrvClientPrint(c.record, srvtest::PrintCapture::out));
  const std::string &t = cap.text();
  for (const char *line :
       {"name = </printed>\n", "not checking for writing.\n", "ident = <local test client>\n", "app = <print_project>\n",
        "disconnect_mode = <warm>\n", "recv_table\n", "busy = false\n", "destroy_flag = false\n",
        "client is not watching app names.\n", "watching receiving in the following dgs:\n",
        "monitoring polls in progress:\n", "pending acks sent from this client:\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << t;
  EXPECT_LT(t.find("name = </printed>\n"), t.find("app = <print_project>\n"));
}

}  // namespace
