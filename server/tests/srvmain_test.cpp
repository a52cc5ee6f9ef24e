// The main loop in this process: the wait of a pass on a clock the test moves, the end-of-pass
// sync that flushes clients and destroys the marked ones, a client destroyed inside its own
// handler, the per-client buffer limit, flushing that waits for write readiness, the list of
// clients with work that the sync visits instead of every client, the read buffers that only
// clients in the middle of a message hold, and the traffic counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The options a pass reads: a number with a value is that number, every other case is 0, and
// no case changes the caller's error number; a value set between passes is seen by the next.
TEST_F(SrvMainTest, AnOptionOfThePassIsItsNumberOrZeroAndLeavesTheErrorNumber) {
  T_OPTION number = TutOptionCreate("_srvmain_test_number", T_OPT_TYPE_NUMERIC);
  T_OPTION text = TutOptionCreate("_srvmain_test_text", T_OPT_TYPE_STRING);
  ASSERT_NE(number, nullptr);
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(TutOptionSetStr(text, "7"));
  struct Row {
    const char *what;
    T_OPTION option;
    T_REAL8 value;
  } rows[] = {
      {"no option", nullptr, 0.0},
      {"a number without a value", number, 0.0},
      {"an option of another type", text, 0.0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TutErrNumSet(T_ERR_DOESNT_EXIST);
    EXPECT_EQ(qs::srv::option_value(r.option), r.value);
    EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  }
  for (T_REAL8 v : {2.5, 0.0, -1.0, 30.0}) {
    ASSERT_TRUE(TutOptionSetNum(number, v));
    TutErrNumSet(T_ERR_DOESNT_EXIST);
    EXPECT_EQ(qs::srv::option_value(number), v);
    EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  }
  TutOptionDestroy(number);
  TutOptionDestroy(text);
}

// A pass with nothing ready waits exactly its wait in the dispatcher and returns.
TEST_F(SrvMainTest, AnIdlePassReturnsAfterItsWait) {
  set_num("server_read_timeout", 0.05);
  set_num("server_keep_alive_timeout", 0);
  auto start = std::chrono::steady_clock::now();
  TsrvRunOne();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The end of a pass lets the group messages still waiting be resent: those the pass started,
// the earlier ones staying so; a message started after it waits for the end of its own pass,
// also when the newest marked one went meanwhile.
TEST_F(SrvMainTest, APassEndLetsTheGroupMessagesItStartedBeResent) {
  set_num("server_read_timeout", 0.01);
  set_num("server_keep_alive_timeout", 0);
  auto start_one = [] {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
    T_SRV_SERVER_SEND_ACK record = TsrvServerSendAckCreate(msg);
    TipcMsgDestroy(msg);
    return record;
  };
  std::vector<T_SRV_SERVER_SEND_ACK> first = {start_one(), start_one(), start_one()};
  for (T_SRV_SERVER_SEND_ACK r : first) EXPECT_EQ(r->resend_flag, 0);
  TsrvRunOne();
  for (T_SRV_SERVER_SEND_ACK r : first) EXPECT_EQ(r->resend_flag, 1);
  ASSERT_TRUE(TsrvServerSendAckDestroy(first.back()));
  first.pop_back();
  std::vector<T_SRV_SERVER_SEND_ACK> second = {start_one(), start_one()};
  for (T_SRV_SERVER_SEND_ACK r : second) EXPECT_EQ(r->resend_flag, 0);
  TsrvRunOne();
  for (T_SRV_SERVER_SEND_ACK r : first) EXPECT_EQ(r->resend_flag, 1);
  for (T_SRV_SERVER_SEND_ACK r : second) EXPECT_EQ(r->resend_flag, 1);
  for (T_SRV_SERVER_SEND_ACK r : first) TsrvServerSendAckDestroy(r);
  for (T_SRV_SERVER_SEND_ACK r : second) TsrvServerSendAckDestroy(r);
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
  qs::srv::client_mark_destroy(drop.record);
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
  qs::srv::client_mark_destroy(keep.record);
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

T_INT4 type_of(T_IPC_MSG msg) {
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  return type;
}

T_IPC_MSG control_msg(const char *text) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(msg, text);
  return msg;
}

// The next message the peer reads after the connect_result, or 0 when none comes.
T_INT4 next_type_after_connect(T_IPC_CONN peer) {
  T_INT4 type = 0;
  for (int i = 0; i < 2; ++i) {
    T_IPC_MSG msg = TipcConnMsgNext(peer, 5.0);
    if (msg == nullptr) return 0;
    type = type_of(msg);
    TipcMsgDestroy(msg);
    if (type != T_MT_CONNECT_RESULT) return type;
  }
  return 0;
}

// The end-of-pass sync visits the clients that have output waiting or are marked for
// destruction, and no other: whatever gave a client its work, also output the connection wrote on
// its own, the client is listed, visited once and then left alone.
TEST_F(SrvMainTest, TheSyncVisitsOnlyTheClientsWithWork) {
  std::vector<std::unique_ptr<srvtest::LocalClient>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(std::make_unique<srvtest::LocalClient>(("/idle" + std::to_string(i)).c_str()));
    ASSERT_NE(crowd.back()->record, nullptr);
  }
  TsrvSyncAll();
  EXPECT_EQ(qs::srv::busy_client_count(), 0u);
  uint64_t before = qs::srv::sync_client_visits();
  TsrvSyncAll();
  EXPECT_EQ(qs::srv::sync_client_visits(), before) << "a sync with nothing to do visits no client";

  struct Row {
    const char *what;
    void (*work)(srvtest::LocalClient &c);
    T_INT4 peer_gets;  // the type the peer reads next; 0: the client is destroyed
  } rows[] = {
      {"a message the server sends",
       [](srvtest::LocalClient &c) {
         T_IPC_MSG msg = control_msg("sent");
         EXPECT_TRUE(TsrvClientMsgSend(c.record, msg));
         TipcMsgDestroy(msg);
       },
       T_MT_CONTROL},
      {"a message sent on the client's connection itself",
       [](srvtest::LocalClient &c) {
         T_IPC_MSG msg = control_msg("direct");
         EXPECT_TRUE(TipcConnMsgSend(c.record->conn, msg));
         TipcMsgDestroy(msg);
       },
       T_MT_CONTROL},
      {"the keep_alive_result the connection answers with",
       [](srvtest::LocalClient &c) {
         T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL));
         EXPECT_TRUE(TipcConnMsgSend(c.peer, call));
         EXPECT_TRUE(TipcConnFlush(c.peer));
         TipcMsgDestroy(call);
         ASSERT_TRUE(TutSocketCheck(socket_of(c.record->conn), T_IO_CHECK_READ, 5.0));
         TsrvClientRead(c.record);
       },
       T_MT_KEEP_ALIVE_RESULT},
      {"a mark for destruction", [](srvtest::LocalClient &c) { qs::srv::client_mark_destroy(c.record); }, 0},
      {"a destruction while busy",
       [](srvtest::LocalClient &c) {
         c.record->busy = T_TRUE;
         EXPECT_TRUE(TsrvClientDestroy(c.record));
         c.record->busy = T_FALSE;
       },
       0},
      {"a send past the buffer limit",
       [](srvtest::LocalClient &c) {
         TsrvClientMaxBuffer = 100;
         T_IPC_MSG msg = control_msg(std::string(500, 'b').c_str());
         qstest::OutputCapture out;
         EXPECT_FALSE(TsrvClientMsgSend(c.record, msg));
         TipcMsgDestroy(msg);
         TsrvClientMaxBuffer = 0;
       },
       0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    srvtest::LocalClient target("/target");
    ASSERT_NE(target.record, nullptr);
    TsrvSyncAll();
    before = qs::srv::sync_client_visits();
    r.work(target);
    EXPECT_EQ(qs::srv::busy_list_check(), "");
    EXPECT_EQ(qs::srv::busy_client_count(), 1u);
    TsrvSyncAll();
    EXPECT_EQ(qs::srv::sync_client_visits() - before, 1u);
    EXPECT_EQ(qs::srv::busy_client_count(), 0u);
    if (r.peer_gets == 0) {
      EXPECT_FALSE(srvtest::LocalClient::alive(target.record));
    } else {
      EXPECT_TRUE(srvtest::LocalClient::alive(target.record));
      EXPECT_EQ(next_type_after_connect(target.peer), r.peer_gets);
    }
  }
}

// Output that the socket does not take keeps its client listed, pass after pass, until the peer
// has read all of it; the sync alone gets it there.
TEST_F(SrvMainTest, AClientWhoseSocketIsFullStaysListedUntilItsOutputIsOut) {
  srvtest::LocalClient c("/full"), other("/other");
  ASSERT_NE(c.record, nullptr);
  ASSERT_NE(other.record, nullptr);
  TsrvSyncAll();
  T_IPC_MSG msg = control_msg(std::string(64 * 1024, 'f').c_str());
  int sent = 0;
  for (; sent < 64 && c.record->write_sess_obj == nullptr; ++sent) {
    ASSERT_TRUE(TsrvClientMsgSend(c.record, msg));
    TsrvSyncAll();
  }
  TipcMsgDestroy(msg);
  ASSERT_NE(c.record->write_sess_obj, nullptr) << "the socket never filled";
  EXPECT_EQ(qs::srv::busy_client_count(), 1u);
  EXPECT_EQ(qs::srv::busy_list_check(), "");
  int got = 0;
  ASSERT_TRUE(qstest::wait_until([&] {
    for (T_IPC_MSG m; (m = TipcConnMsgNext(c.peer, 0.05)) != nullptr; TipcMsgDestroy(m))
      if (type_of(m) == T_MT_CONTROL) ++got;
    TsrvSyncAll();
    return got == sent;
  }));
  EXPECT_EQ(c.record->conn->write_buf.size, 0);
  EXPECT_EQ(c.record->write_sess_obj, nullptr);
  EXPECT_EQ(qs::srv::busy_client_count(), 0u);
}

std::vector<std::string> g_destroyed;
void note_destroyed(T_PTR client, T_CB_DATA /*data*/, T_PTR /*arg*/) {
  g_destroyed.push_back(static_cast<T_SRV_CLIENT>(client)->name);
}

// Clients marked for destruction in one pass go in the order of the walk from the end of the
// client table, whatever order they were marked in.
TEST_F(SrvMainTest, MarkedClientsGoFromTheEndOfTheClientTable) {
  g_destroyed.clear();
  srvtest::LocalClient a("/a"), b("/b"), c("/c"), d("/d");
  for (srvtest::LocalClient *l : {&a, &b, &c, &d}) {
    ASSERT_NE(l->record, nullptr);
    ASSERT_NE(TsrvClientDestroyCbCreate(l->record, note_destroyed, nullptr), nullptr);
  }
  for (srvtest::LocalClient *l : {&b, &d, &a}) qs::srv::client_mark_destroy(l->record);
  TsrvSyncAll();
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"/d", "/b", "/a"}));
  EXPECT_TRUE(srvtest::LocalClient::alive(c.record));
}

// Clients leaving in one sync give up their subscriptions as they would one after another:
// the same server subscribe table in the same order, the same subjects destroyed, the same
// changes of the server's subscriptions in the group in the same order; and the table is
// passed over once for all of them, not once per subject.
TEST_F(SrvMainTest, ClientsLeavingInOneSyncLeaveTheTablesAsOneByOneWould) {
  constexpr int kLeavers = 20;
  struct Outcome {
    std::vector<std::string> table, subjects, group, destroyed;
    int64_t passes = 0;
  };
  auto lines_with = [](const std::string &text, const char *what) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
      if (text.compare(at, std::strlen(what), what) == 0) out.push_back(text.substr(at, end - at));
    return out;
  };
  auto run = [&](bool one_sync) {
    Outcome o;
    auto stay = std::make_unique<srvtest::LocalClient>("/stay", "test_project", 0,
                                                       std::vector<const char *>{"/stay", "/shared/0", "/w/*"});
    // Subjects of their own, subjects shared among them and with the client that stays, plain
    // subjects the staying wildcard covers, and a wildcard of their own that matches some.
    std::vector<std::vector<std::string>> names(kLeavers);
    std::vector<std::unique_ptr<srvtest::LocalClient>> leavers;
    for (int i = 0; i < kLeavers; ++i) {
      const std::string c = "/c" + std::to_string(i);
      names[static_cast<size_t>(i)] = {c, c + "/own", "/shared/" + std::to_string(i % 3), "/w/" + std::to_string(i)};
      if (i == kLeavers / 2) names[static_cast<size_t>(i)].push_back("/c1/...");
      std::vector<const char *> subjects;
      for (const std::string &n : names[static_cast<size_t>(i)]) subjects.push_back(n.c_str());
      leavers.push_back(std::make_unique<srvtest::LocalClient>(c.c_str(), "test_project", 0, subjects));
      EXPECT_NE(leavers.back()->record, nullptr);
    }
    T_CB cb = TutPtrAryChangeCbCreate(
        TsrvServerSubscribeTable,
        [](T_PTR, T_CB_DATA data, T_PTR arg) {
          if (reinterpret_cast<T_PTR_ARY_CHANGE_CB_DATA>(data)->kind != T_PTR_ARY_CHANGE_INSERT)
            ++*static_cast<int64_t *>(arg);
        },
        &o.passes);
    set_verbose(true);
    {
      qstest::OutputCapture out;
      if (one_sync) {
        for (auto &l : leavers) qs::srv::client_mark_destroy(l->record);
        TsrvSyncAll();
      } else {
        // In the order the sync takes them: from the end of the client table.
        for (auto l = leavers.rbegin(); l != leavers.rend(); ++l) TsrvClientDestroy((*l)->record);
      }
      o.group = lines_with(out.text(), "Creating server subscribe");
      for (const std::string &line : lines_with(out.text(), "Destroying server subscribe")) o.group.push_back(line);
      o.destroyed = lines_with(out.text(), "Destroying subject <");
    }
    set_verbose(false);
    TutCbDestroy(cb);
    for (auto &l : leavers) EXPECT_FALSE(srvtest::LocalClient::alive(l->record));
    T_SRV_PROJECT project = TsrvProjectLookup("test_project");
    EXPECT_NE(project, nullptr);
    if (project != nullptr) {
      EXPECT_EQ(qs::srv::check_subjects(project), "");
      TutHashTraverse(
          project->dg_table,
          [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<T_SRV_SUBJECT>(value)->name);
            return nullptr;
          },
          &o.subjects);
    }
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i)
      o.table.emplace_back(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i))->name);
    for (auto *list : {&o.subjects, &o.destroyed}) std::sort(list->begin(), list->end());
    leavers.clear();
    stay.reset();
    return o;
  };
  const Outcome one_by_one = run(false);
  const Outcome batched = run(true);
  EXPECT_EQ(batched.table, one_by_one.table);
  EXPECT_EQ(batched.table, (std::vector<std::string>{"/stay", "/shared/0", "/w/*"}));
  EXPECT_EQ(batched.subjects, one_by_one.subjects);
  EXPECT_EQ(batched.destroyed, one_by_one.destroyed);
  EXPECT_EQ(batched.destroyed.size(), static_cast<size_t>(3 * kLeavers + 2 + 1));
  EXPECT_EQ(batched.group, one_by_one.group);
  EXPECT_FALSE(batched.group.empty());
  EXPECT_EQ(batched.passes, 1);
}

// While departures are batched the server's subscribe table still lists the subjects that left
// it; whoever reads the table sees only the subjects the server subscribes: the operator's
// subscription print, the subject check, a callback run when a client goes.
TEST_F(SrvMainTest, ReadersOfTheSubscribeTableSeeItSettledWhileDeparturesAreBatched) {
  TsrvCommandInitForCmd();
  srvtest::LocalClient stay("/stay", "test_project", 0, {"/stay", "/kept"});
  ASSERT_NE(stay.record, nullptr);
  auto table_text = [] {
    std::string text;
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i)
      text += std::string(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i))->name) + "\n";
    return text;
  };
  struct Reader {
    const char *what;
    std::function<std::string()> read;
  };
  const Reader readers[] = {
      {"print",
       [] {
         qstest::OutputCapture out;
         TutCommandParseStr("subscribe");
         return out.text();
       }},
      {"check",
       [&] {
         const std::string problems = qs::srv::check_subjects(TsrvProjectLookup("test_project"));
         return problems + table_text();
       }},
      {"client destroy callback",
       [&] {
         static std::string seen;
         seen.clear();
         srvtest::LocalClient extra("/extra");
         T_CB cb = TsrvClientDestroyCbCreate(
             nullptr,
             [](T_PTR, T_CB_DATA, T_PTR arg) {
               for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i)
                 seen += std::string(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i))->name) + "\n";
               (void)arg;
             },
             nullptr);
         TsrvClientDestroy(extra.record);
         TutCbDestroy(cb);
         return seen;
       }},
  };
  for (const Reader &r : readers) {
    SCOPED_TRACE(r.what);
    srvtest::LocalClient a("/a", "test_project", 0, {"/a", "/gone/1"}), b("/b", "test_project", 0, {"/b", "/gone/2"});
    qs::srv::RemovalBatch departures;
    qs::srv::client_unsubscribe_all(a.record);
    qs::srv::client_unsubscribe_all(b.record);
    const std::string text = r.read();
    EXPECT_NE(text.find("/kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("/gone/"), std::string::npos) << text;
    EXPECT_EQ(text.find("/a\n"), std::string::npos) << text;
  }
}

// A read that leaves nothing in a client's read buffer gives the buffer back, so an idle client
// holds none; a read that ends inside a message keeps that message's start; clients read after
// it (on buffers given back by others) get their messages whole.
TEST_F(SrvMainTest, AClientHoldsAReadBufferOnlyWhileItsMessageIsIncomplete) {
  srvtest::LocalClient first("/first"), second("/second"), partial("/partial");
  ASSERT_NE(first.record, nullptr);
  ASSERT_NE(second.record, nullptr);
  ASSERT_NE(partial.record, nullptr);
  auto received = [](const srvtest::LocalClient &c) {
    const T_IPC_MSG_TRAFFIC t = c.record->conn->msg_traffic;
    return t != nullptr ? t->total_msg_recv : 0;
  };
  // Sends a message of `bytes` from the client and has the server read until it came in.
  auto send_and_read = [&](srvtest::LocalClient &c, size_t bytes) {
    const T_INT4 before = received(c);
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(msg, "/nobody");
    TipcMsgAppendStr(msg, std::string(bytes, 'x').c_str());
    EXPECT_TRUE(TipcConnMsgSend(c.peer, msg));
    EXPECT_TRUE(TipcConnFlush(c.peer));
    TipcMsgDestroy(msg);
    return qstest::wait_until([&] {
      if (TutSocketCheck(socket_of(c.record->conn), T_IO_CHECK_READ, 0.01)) TsrvClientRead(c.record);
      return received(c) > before;
    });
  };
  // The first bytes of a frame from `partial`: its size word and no more.
  const uint32_t size = 64;
  ASSERT_EQ(::write(socket_of(partial.peer), &size, sizeof size), static_cast<ssize_t>(sizeof size));
  ASSERT_TRUE(qstest::wait_until([&] {
    if (TutSocketCheck(socket_of(partial.record->conn), T_IO_CHECK_READ, 0.01)) TsrvClientRead(partial.record);
    return partial.record->conn->read_buf.size > 0;
  }));
  for (size_t bytes : {size_t{3}, size_t{40000}, size_t{5}}) {
    for (srvtest::LocalClient *c : {&first, &second}) {
      ASSERT_TRUE(send_and_read(*c, bytes)) << bytes;
      EXPECT_EQ(c->record->conn->read_buf.data, nullptr) << bytes;
      EXPECT_EQ(c->record->conn->read_buf.max, 0) << bytes;
    }
  }
  EXPECT_EQ(partial.record->conn->read_buf.size, 4);
  EXPECT_NE(partial.record->conn->read_buf.data, nullptr);
  EXPECT_EQ(std::memcmp(partial.record->conn->read_buf.data, &size, sizeof size), 0);
  EXPECT_TRUE(srvtest::LocalClient::alive(first.record));
  EXPECT_TRUE(srvtest::LocalClient::alive(second.record));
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
