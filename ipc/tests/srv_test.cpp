// The server session without a server: statuses and their errors, the create and destroy
// callbacks, the options a session makes read-only, the warm record (sending, reading and the
// main loop on it), the subscription table and its checks, the standard subjects, retrieval
// and fork.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conn_record.h"
#include "connpair.h"
#include "gmdtest.h"
#include "ipctest.h"
#include "qschild.h"
#include "srv_internal.h"

namespace {

using qstest::test_msg;
using qstest::test_mt;

// The messages waiting in the warm record's write buffer, unpacked as the record wrote them.
std::vector<T_IPC_MSG> buffered(T_IPC_CONN warm) {
  // Reading works on a copy of the buffer struct, so only the copy's cursor moves and the record
  // still holds the same messages afterwards. The caller owns the unpacked messages and hands them
  // to destroy_all.
  std::vector<T_IPC_MSG> out;
  T_IPC_BUF_STRUCT copy = warm->write_buf;
  // Start at the first byte whatever the record's own cursor says. The loop then runs to size, or
  // stops early when a message cannot be unpacked, so a short result shows up in the callers'
  // count checks.
  copy.current = 0;
  while (copy.current < copy.size) {
    T_IPC_MSG msg = TipcBufMsgNext(&copy, T_FALSE, warm, T_TRUE);
    if (msg == nullptr) break;
    out.push_back(msg);
  }
  return out;
}

// Clears the vector as well, so no handle to a destroyed message stays behind in it.
void destroy_all(std::vector<T_IPC_MSG> &msgs) {
  for (T_IPC_MSG m : msgs) TipcMsgDestroy(m);
  msgs.clear();
}

// Building a std::string from a null pointer is undefined, so a missing destination or sender
// becomes "<null>" and shows up as an ordinary mismatch in the failure text.
std::string str_of(T_STR s) { return s != nullptr ? std::string(s) : std::string("<null>"); }

// Each test starts with no session, fixed names and automatic connection off. The tests then work
// on the warm record, whose write buffer can be inspected because nothing drains it.
class SrvTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    // Nothing listens on this local socket, and no server is ever started.
    T_OPTION names = qstest::test_option("server_names", T_OPT_TYPE_STRING_LIST);
    // A list of one element: the first member is the next node, the second the value. The cast is
    // there because the node's value is a non-const char pointer.
    T_OPTION_LIST_NODE_STRUCT node{nullptr, const_cast<char *>("start_never:local:_node:no_server_here")};
    ASSERT_TRUE(TutOptionSetStrList(names, &node));
    // No delay and a limit of one keep the creates of a full session, which are expected to fail
    // here, from holding up the tests.
    qstest::set_num_option("server_start_delay", 0.0);
    qstest::set_num_option("server_start_max_tries", 1.0);
    // With automatic connection off, a call that needs a session fails with
    // T_ERR_SRV_NOT_CONNECTED. Many error checks below depend on exactly that number.
    set_bool("server_auto_connect", T_FALSE);
    // One test turns this option off. Setting it here for every test keeps that change from
    // reaching the next one.
    set_bool("server_msg_send", T_TRUE);
    // Together with the next line this gives the process the subject "/p/_me", which the expected
    // senders and subscriptions spell out. Both must be set before a session exists, because a
    // session makes them read-only.
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/p"));
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_me"));
  }
  // A session left by a test would keep its options read-only for the next SetUp. Destroying is
  // asked for only when there is a session, since without one the call fails with 502.
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&status);
    if (status != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    IpcTest::TearDown();
  }
  static void set_bool(const char *name, T_BOOL value) {
    TutOptionSetBool(qstest::test_option(name, T_OPT_TYPE_BOOLEAN), value);
  }
  // The status starts as NONE, so a failing query also reads as "no session".
  static T_IPC_SRV_CONN_STATUS status() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    return s;
  }
  // An EXPECT and not an ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function with a result. The tests only borrow this pointer: the session owns the record, so it
  // must not be used after the session is destroyed.
  static T_IPC_CONN warm() {
    T_IPC_CONN c = TipcSrvGetWarmConn();
    EXPECT_NE(c, nullptr);
    return c;
  }
};

// The steps form one walk through the states: none, warm, none, warm, none. Each step starts from
// the status the one before it left, so they cannot be reordered or dropped singly.
TEST_F(SrvTest, StatusChangesAndTheirErrors) {
  // The field "after" is checked for failing steps too: a refused change must leave the status as
  // it was. The err of a successful step is not compared.
  struct Step {
    const char *what;
    std::function<T_BOOL()> call;
    bool ok;
    T_INT4 err;
    T_IPC_SRV_CONN_STATUS after;
  };
  const std::vector<Step> steps = {
      {"destroy warm without a full session", [] { return TipcSrvDestroy(T_IPC_SRV_CONN_WARM); }, false, 502,
       T_IPC_SRV_CONN_NONE},
      {"destroy none without a session", [] { return TipcSrvDestroyNone(T_FALSE); }, false, 502, T_IPC_SRV_CONN_NONE},
      {"destroy with status 2", [] { return TipcSrvDestroy(T_IPC_SRV_CONN_FULL); }, false, 7, T_IPC_SRV_CONN_NONE},
      {"destroy none with no_disconnect 2", [] { return TipcSrvDestroyNone(2); }, false, 7, T_IPC_SRV_CONN_NONE},
      {"create with status 3", [] { return TipcSrvCreate(static_cast<T_IPC_SRV_CONN_STATUS>(3)); }, false, 7,
       T_IPC_SRV_CONN_NONE},
      {"set status 7", [] { return TipcSrvSetConnStatus(static_cast<T_IPC_SRV_CONN_STATUS>(7)); }, false, 7,
       T_IPC_SRV_CONN_NONE},
      {"full without a server", [] { return TipcSrvCreate(T_IPC_SRV_CONN_FULL); }, false, 502, T_IPC_SRV_CONN_NONE},
      {"set status warm from none", [] { return TipcSrvSetConnStatus(T_IPC_SRV_CONN_WARM); }, true, 0,
       T_IPC_SRV_CONN_WARM},
      {"set the status it has", [] { return TipcSrvSetConnStatus(T_IPC_SRV_CONN_WARM); }, true, 0,
       T_IPC_SRV_CONN_WARM},
      {"warm over warm", [] { return TipcSrvCreate(T_IPC_SRV_CONN_WARM); }, false, 503, T_IPC_SRV_CONN_WARM},
      {"reconnect without a server stays warm", [] { return TipcSrvCreate(T_IPC_SRV_CONN_FULL); }, false, 502,
       T_IPC_SRV_CONN_WARM},
      {"destroy warm of a warm session", [] { return TipcSrvDestroyWarm(); }, false, 502, T_IPC_SRV_CONN_WARM},
      {"destroy to none", [] { return TipcSrvDestroy(T_IPC_SRV_CONN_NONE); }, true, 0, T_IPC_SRV_CONN_NONE},
      {"create warm again", [] { return TipcSrvCreate(T_IPC_SRV_CONN_WARM); }, true, 0, T_IPC_SRV_CONN_WARM},
      {"set status none", [] { return TipcSrvSetConnStatus(T_IPC_SRV_CONN_NONE); }, true, 0, T_IPC_SRV_CONN_NONE},
  };
  for (const auto &s : steps) {
    // Several neighbouring steps expect the same number. Without the reset, an error left by the
    // step before could pass for this one's.
    TutErrNumSet(0);
    EXPECT_EQ(s.call() == T_TRUE, s.ok) << s.what;
    if (!s.ok) {
      EXPECT_EQ(TutErrNumGet(), s.err) << s.what;
    }
    EXPECT_EQ(status(), s.after) << s.what;
  }
  EXPECT_FALSE(TipcSrvGetConnStatus(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  // A warm session has a record but no connection, so the plain getter returns null with an error
  // while TipcSrvGetWarmConn returns the record.
  EXPECT_EQ(TipcSrvGetConn(), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  T_IPC_CONN w = TipcSrvGetWarmConn();
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->gmd_base_name, "qsserver");
  // No peer has announced an integer format, so the warm record carries this process's own.
  EXPECT_EQ(w->peer_int_format, TutGetIntFormat());
  T_IPC_CONN via_rule = nullptr;
  // After success the session lock is held and the caller must release it, hence the unlock on the
  // next line. After the failing call further down there is nothing to unlock.
  ASSERT_TRUE(TipcSrvGetConnAutoConnectInternal(&via_rule));
  TipcSrvUnlock();
  EXPECT_EQ(via_rule, w);
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  EXPECT_FALSE(TipcSrvGetConnAutoConnectInternal(&via_rule));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
}

// The callbacks are static so that they can be passed as plain function pointers, and the log
// travels in arg. The log must therefore outlive both registrations.
struct CbLog {
  std::vector<std::string> calls;
  // Writes old status, new status and whether a connection was passed. Going from NONE to WARM
  // with a record gives "create 0 1 conn".
  static void create(T_PTR conn, T_CB_DATA data, T_PTR arg) {
    auto *d = reinterpret_cast<T_IPC_SRV_CREATE_CB_DATA>(data);
    static_cast<CbLog *>(arg)->calls.push_back("create " + std::to_string(d->old_conn_status) + " " +
                                              std::to_string(d->new_conn_status) + (conn ? " conn" : " null"));
  }
  // The same line format for the destroy event, whose data has its own struct type. Casting to the
  // wrong one of the two would misread the callback data.
  static void destroy(T_PTR conn, T_CB_DATA data, T_PTR arg) {
    auto *d = reinterpret_cast<T_IPC_SRV_DESTROY_CB_DATA>(data);
    static_cast<CbLog *>(arg)->calls.push_back("destroy " + std::to_string(d->old_conn_status) + " " +
                                              std::to_string(d->new_conn_status) + (conn ? " conn" : " null"));
  }
};

// Registers one callback of each kind, takes the session up and down once and compares the log as
// a whole, so a missing, extra or misordered call fails.
TEST_F(SrvTest, CreateAndDestroyCallbacks) {
  CbLog log;
  // Lookups before the types exist, NULL functions.
  EXPECT_EQ(TipcSrvDestroyCbLookup(CbLog::destroy, &log), nullptr);
  EXPECT_TRUE(TutErrNumGet() == T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TipcSrvCreateCbCreate(nullptr, &log), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcSrvCreateCbLookup(nullptr, &log), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  T_CB create = TipcSrvCreateCbCreate(CbLog::create, &log);
  T_CB destroy = TipcSrvDestroyCbCreate(CbLog::destroy, &log);
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);
  // A callback is identified by its function and argument together. The same pair is refused a
  // second time, and the same function with a null argument, looked up below, is a different
  // callback that does not exist.
  EXPECT_EQ(TipcSrvCreateCbCreate(CbLog::create, &log), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_EQ(TipcSrvCreateCbLookup(CbLog::create, &log), create);
  EXPECT_EQ(TipcSrvDestroyCbLookup(CbLog::destroy, &log), destroy);
  EXPECT_EQ(TipcSrvDestroyCbLookup(CbLog::destroy, nullptr), nullptr);

  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  EXPECT_FALSE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));  // no server: stays warm, no callback
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  // Two entries only: the failed attempt at a full session leaves no trace. The create callback
  // gets the record, while the destroy callback to NONE gets null.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"create 0 1 conn", "destroy 1 0 null"}));
  // The log is a local of this test. A registration left behind would call into a dead object at
  // the next test's session change.
  TutCbDestroy(create);
  TutCbDestroy(destroy);
}

// The unique subject and the prefix make up the name "/p/_me" that the session has subscribed to.
// Changing either while it exists would put the options at odds with the table.
TEST_F(SrvTest, SessionOptionsAreReadOnlyWhileItExists) {
  T_OPTION unique = TutOptionLookup("unique_subject");
  T_OPTION prefix = TutOptionLookup("default_subject_prefix");
  T_OPTION project = TutOptionLookup("project");
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  EXPECT_FALSE(TutOptionSetStr(unique, "_other"));
  EXPECT_FALSE(TutOptionSetStr(prefix, "/q"));
  // The project is fixed only while connected.
  T_BOOL ro = T_TRUE;
  // ro starts as T_TRUE, so a query that does not write its result fails the check as well.
  TutOptionGetReadOnly(project, &ro);
  EXPECT_FALSE(ro);
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  // The same two calls that failed above now succeed, which ties the refusal to the session.
  // Nothing needs restoring, because SetUp sets both options again.
  EXPECT_TRUE(TutOptionSetStr(unique, "_other"));
  EXPECT_TRUE(TutOptionSetStr(prefix, "/q"));
}

TEST_F(SrvTest, WarmRecordFollowsTheTimeoutAndFlushOptions) {
  // Set before the session exists, this checks that a new record takes the option's value. The
  // loop below checks the other way in, a change to an existing record.
  qstest::set_num_option("server_read_timeout", 7.0);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  EXPECT_EQ(w->read_timeout, 7.0);
  struct Case {
    const char *option;
    T_IPC_TIMEOUT kind;
  };
  // Each option is changed and the matching timeout read back from the record. A pair mapped to
  // the wrong kind would show another value than 2.5.
  for (const Case &c : {Case{"server_read_timeout", T_IPC_TIMEOUT_READ}, Case{"server_write_timeout", T_IPC_TIMEOUT_WRITE},
                        Case{"server_keep_alive_timeout", T_IPC_TIMEOUT_KEEP_ALIVE},
                        Case{"server_delivery_timeout", T_IPC_TIMEOUT_DELIVERY}}) {
    ASSERT_TRUE(qstest::set_num_option(c.option, 2.5)) << c.option;
    T_REAL8 v = 0.0;
    // v is zeroed for each case, so a value left from the case before cannot satisfy the
    // comparison.
    ASSERT_TRUE(TipcConnGetTimeout(w, c.kind, &v));
    EXPECT_EQ(v, 2.5) << c.option;
  }
  ASSERT_TRUE(qstest::set_num_option("server_auto_flush_size", 100.0));
  // The option holds a real number and the record an integer: 100.0 arrives as 100.
  EXPECT_EQ(w->auto_flush_size, 100);
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  // The session's change callbacks went with it.
  ASSERT_TRUE(qstest::set_num_option("server_read_timeout", 30.0));
  // The record is gone, so a change callback still registered would write to freed memory here.
  // These two settings also put back values that SetUp does not touch.
  ASSERT_TRUE(qstest::set_num_option("server_auto_flush_size", 8192.0));
}

// A send completes the destination and replaces the sender only while the message is packed. So
// the test looks at both sides: the caller's message must be unchanged and the buffered one must
// carry the completed names.
TEST_F(SrvTest, SendingWhileWarmBuffersWithSenderAndPrefixForThatSendOnly) {
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  struct Case {
    const char *dest;
    const char *sent_to;
  };
  // A relative name gets the default prefix, so "news" becomes "/p/news". A name that starts with
  // a slash goes out as it stands.
  const Case cases[] = {{"news", "/p/news"}, {"/x/news", "/x/news"}};
  for (const auto &c : cases) {
    T_IPC_MSG msg = test_msg(1, "hello");
    ASSERT_TRUE(TipcMsgSetDest(msg, c.dest));
    ASSERT_TRUE(TipcMsgSetSender(msg, "someone"));
    ASSERT_TRUE(TipcSrvMsgSend(msg, T_TRUE)) << TutErrStrGet();
    T_STR dest = nullptr, sender = nullptr;
    TipcMsgGetDest(msg, &dest);
    TipcMsgGetSender(msg, &sender);
    EXPECT_STREQ(dest, c.dest);
    EXPECT_STREQ(sender, "someone");
    auto out = buffered(w);
    // An ASSERT, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(out.empty());
    // Earlier messages are still in the buffer, since unpacking does not consume them. The last
    // one is the one just sent.
    TipcMsgGetDest(out.back(), &dest);
    TipcMsgGetSender(out.back(), &sender);
    EXPECT_EQ(str_of(dest), c.sent_to);
    // The sender the caller had set, "someone", is not what goes out: the session stamps its own
    // unique subject with the prefix.
    EXPECT_EQ(str_of(sender), "/p/_me");
    destroy_all(out);
    TipcMsgDestroy(msg);
  }
  // A large auto-flush size does not matter: the warm record never flushes.
  w->auto_flush_size = 0;
  T_IPC_MSG msg = test_msg(2);
  TipcMsgSetDest(msg, "news");
  EXPECT_TRUE(TipcSrvMsgSend(msg, T_FALSE));
  // The send must leave the record's flush size at the value it found, here 0, even if it needs
  // another one while it runs.
  EXPECT_EQ(w->auto_flush_size, 0);
  auto out = buffered(w);
  // Two messages from the loop and one from here. A flush in between would have emptied the buffer
  // and given a smaller count.
  EXPECT_EQ(out.size(), 3u);
  destroy_all(out);

  // server_msg_send FALSE silences the sends that ask for the check.
  set_bool("server_msg_send", T_FALSE);
  T_INT4 before = w->write_buf.size;
  // A silenced send still returns TRUE, so the caller cannot tell it from a real one by the
  // result. Only the unchanged buffer size shows that nothing was written.
  EXPECT_TRUE(TipcSrvMsgSend(msg, T_TRUE));
  EXPECT_EQ(w->write_buf.size, before);
  // The fields follow as pairs of type and value, and the final 0 ends the list. Without that 0
  // the call would read past its arguments.
  EXPECT_TRUE(TipcSrvMsgWrite("news", test_mt(), T_TRUE, T_IPC_FT_INT4, 5, T_IPC_FT_STR, "x", 0));
  EXPECT_EQ(w->write_buf.size, before);
  EXPECT_TRUE(TipcSrvMsgSend(msg, T_FALSE));
  EXPECT_GT(w->write_buf.size, before);
  // Taken afresh, because the send just above has made the buffer larger.
  before = w->write_buf.size;
  EXPECT_TRUE(TipcSrvMsgWrite("news", test_mt(), T_FALSE, T_IPC_FT_INT4, 5, T_IPC_FT_STR, "x", 0));
  EXPECT_GT(w->write_buf.size, before);
  TipcMsgDestroy(msg);
}

// One table of refused calls on a warm session. The closing check on the buffer size shows that
// none of them wrote part of a message before failing.
TEST_F(SrvTest, SendArgumentAndServerChecks) {
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  T_IPC_MSG no_dest = test_msg(1);
  T_IPC_MSG fifo = test_msg(2);
  TipcMsgSetDest(fifo, "news");
  // FIFO load balancing with no delivery mode set. That combination is refused with
  // T_ERR_TYPE_MISMATCH, as the table below expects.
  TipcMsgSetLbMode(fifo, T_IPC_LB_FIFO);
  T_IPC_MSG rr = test_msg(3);
  TipcMsgSetDest(rr, "news");
  TipcMsgSetLbMode(rr, T_IPC_LB_ROUND_ROBIN);
  T_IPC_MSG gmd_init = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_INIT_CALL));
  TipcMsgSetDest(gmd_init, "_server");
  TipcMsgAppendStr(gmd_init, "/p/x");
  struct Case {
    const char *what;
    std::function<T_BOOL()> call;
    T_INT4 err;
  };
  // The cases share the record and change its protocol version as they go, so their order matters:
  // 66, then 68, then back to the current version.
  const std::vector<Case> cases = {
      {"NULL message", [] { return TipcSrvMsgSend(nullptr, T_TRUE); }, T_ERR_NULL_PTR},
      {"no destination", [&] { return TipcSrvMsgSend(no_dest, T_TRUE); }, T_ERR_NULL_PTR},
      {"check flag 2", [&] { return TipcSrvMsgSend(fifo, 2); }, T_ERR_VAL_INVALID},
      {"fifo with best effort", [&] { return TipcSrvMsgSend(fifo, T_TRUE); }, T_ERR_TYPE_MISMATCH},
      {"write with NULL type", [] { return TipcSrvMsgWrite("news", nullptr, T_TRUE, 0); }, T_ERR_NULL_PTR},
      {"write with empty dest", [] { return TipcSrvMsgWrite("", test_mt(), T_TRUE, 0); }, T_ERR_VAL_INVALID},
      {"write with check 3", [] { return TipcSrvMsgWrite("news", test_mt(), 3, 0); }, T_ERR_VAL_INVALID},
      {"load balancing to protocol 66", [&] {
         // Pretends that the peer speaks an older protocol. Load balancing modes are refused for
         // 66, before anything is packed.
         w->peer_protocol_version = 66;
         return TipcSrvMsgSend(rr, T_TRUE);
       },
       T_ERR_PROTOCOL_MISMATCH},
      {"gmd_init_call to protocol 68", [&] {
         // For the gmd_init_call message a peer at 68 is still too old.
         w->peer_protocol_version = 68;
         return TipcSrvMsgSend(gmd_init, T_TRUE);
       },
       T_ERR_PROTOCOL_MISMATCH},
      {"rpc without a full session", [&] {
         // Puts the current version back, so that this call fails for want of a full session and
         // not for the protocol. The round-robin send after the loop needs it too.
         w->peer_protocol_version = T_IPC_PROTOCOL_VERSION;
         // The call returns the reply message, so the pointer is turned into the T_BOOL the table
         // works with.
         return TipcSrvMsgSendRpc(rr, 0.0) != nullptr ? T_TRUE : T_FALSE;
       },
       T_ERR_SRV_NOT_CONNECTED},
      {"rpc timeout -3", [&] { return TipcSrvMsgSendRpc(rr, -3.0) != nullptr ? T_TRUE : T_FALSE; },
       T_ERR_VAL_TOO_SMALL},
      {"flush without a full session", [] { return TipcSrvFlush(); }, T_ERR_SRV_NOT_CONNECTED},
      {"keep-alive without a full session", [] { return TipcSrvKeepAlive(); }, T_ERR_SRV_NOT_CONNECTED},
      {"stop type 0", [] { return TipcSrvStop(0); }, T_ERR_VAL_INVALID},
      {"stop type 5", [] { return TipcSrvStop(5); }, T_ERR_VAL_INVALID},
      {"stop without a full session", [] { return TipcSrvStop(T_IPC_SRV_STOP_ALL); }, T_ERR_SRV_NOT_CONNECTED},
  };
  for (const auto &c : cases) {
    TutErrNumSet(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
  // Still zero after all refused calls: the checks come before the packing.
  EXPECT_EQ(w->write_buf.size, 0);
  // A round-robin message to a current server is fine.
  EXPECT_TRUE(TipcSrvMsgSend(rr, T_TRUE));
  TipcMsgDestroy(no_dest);
  TipcMsgDestroy(fifo);
  TipcMsgDestroy(rr);
  TipcMsgDestroy(gmd_init);

  // Without a session and without automatic connection nothing can be sent.
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  T_IPC_MSG msg = test_msg(4);
  TipcMsgSetDest(msg, "news");
  // The message has a destination and valid flags, so the missing session is the only thing left
  // to fail on.
  EXPECT_FALSE(TipcSrvMsgSend(msg, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  TipcMsgDestroy(msg);
}

// Keeps the number test_msg put into each message, in the order the callback ran. This shows both
// which messages were processed and in what order.
struct ProcessLog {
  std::vector<T_INT4> numbers;
  static void cb(T_PTR, T_CB_DATA data, T_PTR arg) {
    auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
    static_cast<ProcessLog *>(arg)->numbers.push_back(qstest::msg_number(d->msg));
  }
};

// The test carries one queue from step to step. What a step leaves queued is part of the next
// step's expected result.
TEST_F(SrvTest, ReadingAndTheMainLoopOnTheWarmRecord) {
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  ProcessLog log;
  // Registered for the type of test_mt() only. Messages of types 9002 and 9003 used below
  // therefore never appear in the log.
  ASSERT_NE(TipcConnProcessCbCreate(w, test_mt(), ProcessLog::cb, &log), nullptr);

  // An empty queue: 0.0 fails at once, a timeout waits before failing.
  struct Case {
    const char *what;
    // Returns bool, so that calls with a pointer result and calls with a T_BOOL result fit in one
    // table.
    std::function<bool()> call;
    T_INT4 err;
  };
  // A warm record has no link that could deliver anything. Finding the queue empty is therefore
  // reported as "not connected" and not as a timeout, and argument errors are reported ahead of
  // it.
  const std::vector<Case> cases = {
      {"next 0.0", [] { return TipcSrvMsgNext(0.0) != nullptr; }, T_ERR_SRV_NOT_CONNECTED},
      {"read 0.0", [] { return TipcSrvRead(0.0) == T_TRUE; }, T_ERR_SRV_NOT_CONNECTED},
      {"check 0.0", [] { return TipcSrvCheck(T_IO_CHECK_READ, 0.0) == T_TRUE; }, T_ERR_SRV_NOT_CONNECTED},
      {"check mode 5", [] { return TipcSrvCheck(static_cast<T_IO_CHECK_MODE>(5), 0.0) == T_TRUE; },
       T_ERR_VAL_INVALID},
      {"next -3.0", [] { return TipcSrvMsgNext(-3.0) != nullptr; }, T_ERR_VAL_TOO_SMALL},
      {"search NULL", [] { return TipcSrvMsgSearch(0.0, nullptr, nullptr) != nullptr; }, T_ERR_NULL_PTR},
      {"search type NULL", [] { return TipcSrvMsgSearchType(0.0, nullptr) != nullptr; }, T_ERR_NULL_PTR},
      {"main loop -3.0", [] { return TipcSrvMainLoop(-3.0) == T_TRUE; }, T_ERR_VAL_TOO_SMALL},
      {"insert NULL", [] { return TipcSrvMsgInsert(nullptr, -1) == T_TRUE; }, T_ERR_NULL_PTR},
      {"process NULL", [] { return TipcSrvMsgProcess(nullptr) == T_TRUE; }, T_ERR_NULL_PTR},
  };
  for (const auto &c : cases) {
    TutErrNumSet(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TipcSrvMsgNext(0.2), nullptr);
  // The bound is a little under 0.2 to allow for clock and sleep rounding. There is no upper
  // bound, so a busy machine cannot fail the test.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.19);
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);

  // Queued messages of the warm record are served.
  ASSERT_TRUE(TipcSrvMsgInsert(test_msg(1), -1));
  // Position -1 appends: message 1, inserted first, is also read first below.
  ASSERT_TRUE(TipcSrvMsgInsert(test_msg(2), -1));
  ASSERT_TRUE(TipcSrvMsgInsert(TipcMsgCreate(test_mt(9002, "str")), -1));
  // The search by type passes over messages 1 and 2 and takes the third off the queue. The two in
  // front keep their order, and the caller now owns the one returned.
  T_IPC_MSG other = TipcSrvMsgSearchType(0.0, test_mt(9002, "str"));
  ASSERT_NE(other, nullptr);
  TipcMsgDestroy(other);
  T_IPC_MSG first = TipcSrvMsgNext(-1.0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(qstest::msg_number(first), 1);
  // Processing runs the callbacks but leaves the message to the caller, who destroys it on the
  // next line.
  EXPECT_TRUE(TipcSrvMsgProcess(first));
  TipcMsgDestroy(first);
  EXPECT_EQ(log.numbers, std::vector<T_INT4>{1});

  // -2.0 and 0.0 process what is queued and never touch a link.
  ASSERT_TRUE(TipcSrvMsgInsert(test_msg(3), -1));
  EXPECT_TRUE(TipcSrvMainLoop(-2.0));
  // Message 2 was still queued from above and 3 was added, so a single call has worked through
  // both.
  EXPECT_EQ(log.numbers, (std::vector<T_INT4>{1, 2, 3}));
  // With nothing queued, -2.0 is still a success, unlike a timed loop, which fails below once its
  // queue is empty.
  EXPECT_TRUE(TipcSrvMainLoop(-2.0));
  ASSERT_TRUE(TipcSrvMsgInsert(test_msg(4), -1));
  // 0.0 also returns TRUE after processing the queue, although a read with 0.0 on an empty queue
  // fails.
  EXPECT_TRUE(TipcSrvMainLoop(0.0));
  EXPECT_EQ(log.numbers, (std::vector<T_INT4>{1, 2, 3, 4}));
  // Messages that keep coming: a timed loop ends when its time is used, TRUE with error 9.
  struct Refill {
    int n = 0;
    static void cb(T_PTR, T_CB_DATA, T_PTR arg) {
      // Each run puts another message of its own type on the queue, so the queue is never empty
      // while this callback is registered.
      ++static_cast<Refill *>(arg)->n;
      TipcSrvMsgInsert(qstest::test_msg(100, "again", 0, 9003), -1);
    }
  } refill;
  // A type of its own keeps the endless stream out of the ProcessLog, whose contents are compared
  // again at the end.
  T_IPC_MT refill_mt = test_mt(9003);
  ASSERT_NE(TipcConnProcessCbCreate(w, refill_mt, Refill::cb, &refill), nullptr);
  ASSERT_TRUE(TipcSrvMsgInsert(qstest::test_msg(100, "again", 0, 9003), -1));
  auto begun = std::chrono::steady_clock::now();
  TutErrNumSet(0);
  // With the queue never empty, only the clock can end this loop. The error number is cleared
  // first, so the timeout it reports must come from this call.
  EXPECT_TRUE(TipcSrvMainLoop(0.2));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(), 0.19);
  // More than one run shows that the loop was busy processing and did not just wait out its time.
  EXPECT_GT(refill.n, 1);
  // What is left of the stream goes without refilling.
  TutCbDestroy(TipcConnProcessCbLookup(w, refill_mt, Refill::cb, &refill));
  // Each run takes one message and adds one, so exactly one is still queued. With the callback
  // gone it is removed here, and the next step starts with an empty queue.
  EXPECT_TRUE(TipcSrvMainLoop(-2.0));
  // A timed loop processes the queue, then has nothing to wait on.
  ASSERT_TRUE(TipcSrvMsgInsert(test_msg(5), -1));
  // Message 5 is processed first, as the log shows. The call then returns FALSE because the
  // remaining time would have to be spent on a link the warm record lacks.
  EXPECT_FALSE(TipcSrvMainLoop(0.1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  EXPECT_EQ(log.numbers, (std::vector<T_INT4>{1, 2, 3, 4, 5}));
}

// Subscribing on a warm session only edits a table. The cases fill and probe it, and the later
// checks read it back by lookup, by sorted list and by traversal.
TEST_F(SrvTest, SubscriptionTableAndItsChecks) {
  // Without a session and without automatic connection there is no table to change.
  EXPECT_FALSE(TipcSrvSubjectSetSubscribe("news", T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();

  struct Case {
    const char *what;
    std::function<T_BOOL()> call;
    bool ok;
    T_INT4 err;
  };
  // The order matters: the second case fails only because the first has entered the subject.
  // "news" is completed to "/p/news", and names compare without regard to case, so "/P/NEWS" is
  // the same entry.
  const std::vector<Case> cases = {
      {"subscribe news", [] { return TipcSrvSubjectSetSubscribe("news", T_TRUE); }, true, 0},
      {"again, spelt otherwise", [] { return TipcSrvSubjectSetSubscribe("/P/NEWS", T_TRUE); }, false, T_ERR_VAL_SAME},
      {"without load balancing", [] { return TipcSrvSubjectSetSubscribeLb("/q/quiet", T_TRUE, T_FALSE); }, true, 0},
      {"unsubscribe what is not", [] { return TipcSrvSubjectSetSubscribe("/q/none", T_FALSE); }, false,
       T_ERR_VAL_SAME},
      {"an absolute _server", [] { return TipcSrvSubjectSetSubscribe("/a/_SERVER", T_TRUE); }, false,
       T_ERR_VAL_INVALID},
      {"a relative _server", [] { return TipcSrvSubjectSetSubscribe("_server", T_TRUE); }, false, T_ERR_VAL_INVALID},
      {"unsubscribe the unique subject", [] { return TipcSrvSubjectSetSubscribe("_ME", T_FALSE); }, false,
       T_ERR_VAL_INVALID},
      {"subscribe flag 2", [] { return TipcSrvSubjectSetSubscribe("x", 2); }, false, T_ERR_VAL_INVALID},
      {"lb flag 2", [] { return TipcSrvSubjectSetSubscribeLb("x", T_TRUE, 2); }, false, T_ERR_VAL_INVALID},
      {"NULL subject", [] { return TipcSrvSubjectSetSubscribe(nullptr, T_TRUE); }, false, T_ERR_NULL_PTR},
  };
  for (const auto &c : cases) {
    TutErrNumSet(0);
    EXPECT_EQ(c.call() == T_TRUE, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
    }
  }
  // A warm session sends nothing: the table reaches the server in the next connection.
  EXPECT_EQ(w->write_buf.size, 0);

  // The two flags start at the opposite of what the first lookup should return for "subscribed"
  // and at TRUE for lb. The lookup of "/q/quiet" then has to turn lb to FALSE.
  T_BOOL subscribed = T_FALSE, lb = T_TRUE;
  ASSERT_TRUE(TipcSrvSubjectGetSubscribeLb("/P/NEWS", &subscribed, &lb));
  EXPECT_TRUE(subscribed);
  // The short form of the call, which has no load balancing argument, subscribes with load
  // balancing on.
  EXPECT_TRUE(lb);
  ASSERT_TRUE(TipcSrvSubjectGetSubscribeLb("/q/quiet", &subscribed, &lb));
  EXPECT_TRUE(subscribed);
  EXPECT_FALSE(lb);
  // A subject that is not in the table is no error: the call succeeds and both flags come back
  // FALSE.
  ASSERT_TRUE(TipcSrvSubjectGetSubscribeLb("other", &subscribed, &lb));
  EXPECT_FALSE(subscribed);
  EXPECT_FALSE(lb);
  EXPECT_FALSE(TipcSrvSubjectGetSubscribe("news", nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  T_INT4 count = 0;
  T_IPC_SRV_SUBJECT *sorted = TipcSrvSubjectSortSubscribe(&count);
  // Three entries although only two were subscribed by hand. The session enters its own unique
  // subject itself.
  ASSERT_EQ(count, 3);
  std::vector<std::string> names;
  for (T_INT4 i = 0; i < count; ++i) names.emplace_back(sorted[i]->name);
  // The caller frees only the array. The subjects it points to still belong to the table, and
  // their names have been copied out by now.
  T_FREE(sorted, "sorted subscriptions");
  EXPECT_EQ(names, (std::vector<std::string>{"/p/_me", "/p/news", "/q/quiet"}));

  // The traversal stops at the first callback result that is not null and returns it. A callback
  // that always returns null runs to the end, which is reported as null with
  // T_ERR_END_OF_TRAVERSAL.
  struct Found {
    static T_PTR quiet(T_STR name, T_IPC_SRV_SUBJECT subject, T_PTR) {
      return TutStrCmpi(name, "/q/quiet") == 0 ? subject : nullptr;
    }
    static T_PTR none(T_STR, T_IPC_SRV_SUBJECT, T_PTR) { return nullptr; }
  };
  auto *hit = static_cast<T_IPC_SRV_SUBJECT>(TipcSrvSubjectTraverseSubscribe(Found::quiet, nullptr));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->lb, T_FALSE);
  EXPECT_EQ(TipcSrvSubjectTraverseSubscribe(Found::none, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);

  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_FALSE));
  // "Unsubscribed" reads the same as "was never there": the lookup succeeds with FALSE.
  ASSERT_TRUE(TipcSrvSubjectGetSubscribe("news", &subscribed));
  EXPECT_FALSE(subscribed);

  // A new session after none starts with only the unique subject.
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  // Possible only now that the session is gone, because the option is read-only while one exists.
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("unique_subject"), "_again"));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  sorted = TipcSrvSubjectSortSubscribe(&count);
  // One entry: neither "/q/quiet" nor the old "/p/_me" has survived the end of the session.
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(sorted[0]->name, "/p/_again");
  EXPECT_EQ(sorted[0]->lb, T_TRUE);
  T_FREE(sorted, "sorted subscriptions");
}

// Each of these calls is a message to a service subject, so on a warm session they can be checked
// by unpacking the write buffer.
TEST_F(SrvTest, RetrievalAndGmdInitAreSentThroughTheSession) {
  // Retrieval reports the send's result.
  EXPECT_FALSE(TipcSrvSubjectRetrieve("/p/x"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  EXPECT_FALSE(TipcSrvSubjectRetrieve(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  // No session exists yet, and still the error is the null pointer: arguments are checked first.
  EXPECT_FALSE(TipcSrvSubjectGmdInit(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  ASSERT_TRUE(TipcSrvSubjectRetrieve("/p/x"));
  ASSERT_TRUE(TipcSrvSubjectGmdInit("g"));
  ASSERT_TRUE(TipcSrvSubjectLbInit("/l"));
  auto out = buffered(w);
  // An ASSERT, because the loop below uses the same index for the fixed table of expected values.
  ASSERT_EQ(out.size(), 3u);
  struct Want {
    T_INT4 type;
    const char *dest;
    const char *field;
  };
  // Relative names are completed both in the destination and in the field: "g" becomes "/p/g",
  // while "/l" stays. The load balancing call sends the same message type as the gmd one and
  // differs only in its subject.
  const Want want[] = {{T_MT_SUBJECT_RETRIEVE, "/p/_daq", "/p/x"},
                       {T_MT_GMD_INIT_CALL, "/p/_server", "/p/g"},
                       {T_MT_GMD_INIT_CALL, "/p/_server", "/l"}};
  for (size_t i = 0; i < out.size(); ++i) {
    T_INT4 type = 0;
    T_STR dest = nullptr, field = nullptr;
    TipcMsgGetTypeNum(out[i], &type);
    TipcMsgGetDest(out[i], &dest);
    // Sets the field cursor back to the first field before reading it.
    TipcMsgSetCurrent(out[i], 0);
    TipcMsgNextStr(out[i], &field);
    EXPECT_EQ(type, want[i].type) << i;
    EXPECT_EQ(str_of(dest), want[i].dest) << i;
    EXPECT_EQ(str_of(field), want[i].field) << i;
  }
  destroy_all(out);
}

// Builds the expected list by hand and compares it with the traversal under several environment
// settings. The same list then serves to check subscribing, unsubscribing and retrieving.
TEST_F(SrvTest, StandardSubjectsInOrder) {
  T_OPTION subjects = qstest::test_option("subjects", T_OPT_TYPE_STRING_LIST);
  T_OPTION_LIST_NODE_STRUCT second{nullptr, const_cast<char *>("/abs/two")};
  // The list is built from its end: "one" points to "/abs/two", so "one" comes first in the
  // traversal.
  T_OPTION_LIST_NODE_STRUCT first{&second, const_cast<char *>("one")};
  ASSERT_TRUE(TutOptionSetStrList(subjects, &first));
  T_STRING node = "";
  TutGetNodeName(node);
  std::string short_node(node);
  // Cuts the name at its first dot, so "alpha.lab" becomes "alpha". Without a dot, find returns
  // npos and substr keeps the whole name.
  short_node = short_node.substr(0, short_node.find('.'));

  auto collect = [](T_BOOL include_time) {
    std::vector<std::string> names;
    // The callback captures nothing, so it can be passed as a plain function pointer, and the
    // vector travels in arg. Returning null each time takes the traversal to its end, so the
    // end-of-traversal error is the normal outcome.
    auto fn = [](T_STR name, T_STR same, T_PTR arg) -> T_PTR {
      // This compares the pointers, not the text: both arguments must be the very same string.
      EXPECT_EQ(name, same);
      static_cast<std::vector<std::string> *>(arg)->emplace_back(name);
      return nullptr;
    };
    EXPECT_EQ(TipcSrvStdSubjectTraverse(include_time, fn, &names), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
    return names;
  };
  // The process type of this test program is not set: there is no process subject.
  const char *type = TutGetProcessType();
  std::vector<std::string> tail;
  if (type != nullptr && TutStrCmpi(type, "unknown") != 0) {
    // A leading "qs", in either case, is dropped from the process type: "QSmon" gives "/p/_mon".
    tail.push_back(std::string("/p/_") + (TutStrNCmpi(type, "qs", 2) == 0 ? type + 2 : type));
  }
  // The configured subjects come first, then the node, then "_all", then the process subject if
  // there is one. The relative "one" gets the prefix.
  std::vector<std::string> want = {"/p/one", "/abs/two", std::string("/p/_") + node, "/p/_all"};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(collect(T_FALSE), want);
  setenv("QS_FORCE_SHORT_NODE_NAME", "1", 1);
  // The node is at index 2 here. The insert on the next line puts "_time" in front, so from then
  // on the node is at index 3.
  want[2] = "/p/_" + short_node;
  want.insert(want.begin(), "/p/_time");
  EXPECT_EQ(collect(T_TRUE), want);
  setenv("RUN_TEST", "1", 1);
  // With RUN_TEST set, a fixed name takes the place of the node's, and the rest of the list is
  // unchanged.
  want[3] = "/p/_node_dg";
  EXPECT_EQ(collect(T_TRUE), want);
  unsetenv("RUN_TEST");
  // Back to the short node name, since the list is used again below with RUN_TEST unset.
  want[3] = "/p/_" + short_node;
  EXPECT_EQ(TipcSrvStdSubjectTraverse(2, [](T_STR, T_STR, T_PTR) -> T_PTR { return nullptr; }, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);

  // Subscribing brings each to the state asked, printing what changes, and only that.
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  // Subscribed beforehand, so the call below finds nothing to change for it and must not print a
  // line about it.
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("/p/_all", T_TRUE));
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvStdSubjectSetSubscribe(T_TRUE, T_TRUE));
    EXPECT_NE(out.text().find("Start subscribing to subject </p/_time>.\n"), std::string::npos);
    EXPECT_EQ(out.text().find("</p/_all>"), std::string::npos);
  }
  for (const auto &name : want) {
    T_BOOL on = T_FALSE;
    ASSERT_TRUE(TipcSrvSubjectGetSubscribe(name.c_str(), &on));
    EXPECT_TRUE(on) << name;
  }
  {
    qstest::OutputCapture out;
    // With both flags FALSE the time subject is left out. The checks below find "/p/_time" still
    // subscribed and "/p/_all" not.
    ASSERT_TRUE(TipcSrvStdSubjectSetSubscribe(T_FALSE, T_FALSE));
    EXPECT_NE(out.text().find("Stop subscribing to subject </abs/two>.\n"), std::string::npos);
  }
  T_BOOL on = T_FALSE;
  ASSERT_TRUE(TipcSrvSubjectGetSubscribe("/p/_time", &on));
  EXPECT_TRUE(on);
  ASSERT_TRUE(TipcSrvSubjectGetSubscribe("/p/_all", &on));
  EXPECT_FALSE(on);
  {
    qstest::OutputCapture out;
    ASSERT_TRUE(TipcSrvStdSubjectRetrieve(T_FALSE));
    EXPECT_NE(out.text().find("Retrieving subject </p/one>.\n"), std::string::npos);
  }
  auto sent = buffered(warm());
  // One retrieval for each subject in the list except "_time". The subscription changes before it
  // add nothing to the buffer, because a warm session does not send them.
  EXPECT_EQ(sent.size(), want.size() - 1);
  destroy_all(sent);
  // The environment and the option outlive this test, and SetUp resets neither, so both are undone
  // here.
  unsetenv("QS_FORCE_SHORT_NODE_NAME");
  TutOptionSetUnknown(subjects);
}

// Runs in a child process, because TutInit sets the process type for the whole program and would
// change the list that the test above expects.
TEST_F(SrvTest, ProcessSubjectFromTheProcessType) {
  auto run = qstest::run_in_child([] {
    TutInit("QSmon");
    T_STR found = nullptr;
    // Overwrites the name at each call, so what remains is the last subject. The process subject
    // ends the list, so this is the one to check.
    auto last = [](T_STR name, T_STR, T_PTR arg) -> T_PTR {
      *static_cast<std::string *>(arg) = name;
      return nullptr;
    };
    std::string name;
    TipcSrvStdSubjectTraverse(T_FALSE, last, &name);
    (void)found;
    // The result travels back as the exit code, 0 for a match.
    return name == "/p/_mon" ? 0 : 1;
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
}

// The child must not act under its parent's name or deliver its parent's messages. Each child
// checks its own state, and at the end the parent checks that it has lost nothing.
TEST_F(SrvTest, ForkGivesTheChildItsOwnUniqueSubjectAndKeepsAWarmSession) {
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("news", T_TRUE));
  T_IPC_MSG before = test_msg(1);
  TipcMsgSetDest(before, "news");
  ASSERT_TRUE(TipcSrvMsgSend(before, T_TRUE));
  TipcMsgDestroy(before);
  // Kept to compare with the parent's buffer after both forks.
  const T_INT4 buffered_size = warm()->write_buf.size;
  ASSERT_GT(buffered_size, 0);
  // One round with a given name and one with null, where the fork has to make up a name. The cast
  // gives both list elements the same type, which the loop needs.
  for (const char *given : {"_child", static_cast<const char *>(nullptr)}) {
    // Output still waiting in stdio buffers would be copied into the child and could be printed
    // twice.
    fflush(nullptr);
    T_INT4 pid = TipcSrvFork(given);
    ASSERT_GE(pid, 0);
    // Failed gtest checks in the child would not reach the parent. The child therefore gathers its
    // findings in one flag and reports it as the exit status.
    if (pid == 0) {
      T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
      TipcSrvGetConnStatus(&s);
      const char *unique = nullptr;
      TutOptionGetStr(TutOptionLookup("unique_subject"), &unique);
      std::string want = given != nullptr ? given : "_";
      // A given name must be taken exactly as it is. A made-up one passes if it contains the
      // child's process id or at least differs from the parent's "_me".
      bool ok = s == T_IPC_SRV_CONN_WARM && unique != nullptr &&
                (given != nullptr ? want == unique : std::string(unique).find(std::to_string(getpid())) != std::string::npos ||
                                                         std::string(unique) != "_me");
      // The warm session's subscriptions stay, but under the child's unique subject: the
      // parent's own name is no longer among them, so the next connection does not claim it.
      T_BOOL news = T_FALSE, parents = T_TRUE, own = T_FALSE;
      ok = ok && TipcSrvSubjectGetSubscribe("news", &news) && news &&
           TipcSrvSubjectGetSubscribe("/p/_me", &parents) && !parents && unique != nullptr &&
           TipcSrvSubjectGetSubscribe(unique, &own) && own;
      T_INT4 count = 0;
      T_IPC_SRV_SUBJECT *all = TipcSrvSubjectSortSubscribe(&count);
      // Exactly two: "news" and the child's own unique subject.
      ok = ok && all != nullptr && count == 2;
      if (all != nullptr) T_FREE(all, "test");
      // What the parent sent before the fork is the parent's to deliver.
      ok = ok && TipcSrvGetWarmConn() != nullptr && TipcSrvGetWarmConn()->write_buf.size == 0;
      // _exit leaves without running exit handlers or flushing stdio, so the child does not go on
      // with the rest of the test program.
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (given ? given : "NULL");
  }
  const char *unique = nullptr;
  TutOptionGetStr(TutOptionLookup("unique_subject"), &unique);
  // Renaming the child must not change the option in the parent.
  EXPECT_STREQ(unique, "_me");
  EXPECT_EQ(warm()->write_buf.size, buffered_size);
}

}  // namespace

namespace {

// Counts runs of whatever it is registered for. One counter is shared by several kinds of callback
// below.
struct Calls {
  int n = 0;
  static void count(T_PTR, T_CB_DATA, T_PTR arg) { ++static_cast<Calls *>(arg)->n; }
};

// Writes the sequence number straight into the message, so the calls can be tested without sending
// a guaranteed message first. 0 stands for a message without a number.
T_IPC_MSG gmd_msg(T_INT4 seq_num) {
  T_IPC_MSG m = test_msg(1);
  m->seq_num = seq_num;
  return m;
}

}  // namespace

// Two tables run by the same loop, first without a session and then with a warm one. In the second
// table a getter often checks what the setter before it stored, so the order of the rows matters.
TEST_F(SrvTest, AccessorsAndSettingsByClassAndTheirErrors) {
  T_STR s = nullptr;
  T_INT4 i = 0;
  T_REAL8 r = 0.0;
  T_BOOL b = T_FALSE;
  struct Case {
    const char *what;
    std::function<T_BOOL()> call;
    T_INT4 err;  // 0: succeeds
  };
  // Without a session (and without connecting) everything that needs one fails with 502;
  // argument errors come first.
  const std::vector<Case> none = {
      {"name", [&] { return TipcSrvGetName(&s); }, T_ERR_SRV_NOT_CONNECTED},
      {"set timeout", [] { return TipcSrvSetTimeout(T_IPC_TIMEOUT_READ, 1.0); }, T_ERR_SRV_NOT_CONNECTED},
      {"set auto flush", [] { return TipcSrvSetAutoFlushSize(10); }, T_ERR_SRV_NOT_CONNECTED},
      {"gmd file create", [] { return TipcSrvGmdFileCreate(); }, T_ERR_SRV_NOT_CONNECTED},
      {"NULL name", [] { return TipcSrvGetName(nullptr); }, T_ERR_NULL_PTR},
      {"timeout kind 4", [] { return TipcSrvSetTimeout(static_cast<T_IPC_TIMEOUT>(4), 1.0); }, T_ERR_VAL_INVALID},
      {"negative timeout", [] { return TipcSrvSetTimeout(T_IPC_TIMEOUT_READ, -1.0); }, T_ERR_VAL_TOO_SMALL},
      {"negative flush size", [] { return TipcSrvSetAutoFlushSize(-1); }, T_ERR_VAL_TOO_SMALL},
      {"get timeout kind 4", [&] { return TipcSrvGetTimeout(static_cast<T_IPC_TIMEOUT>(4), &r); }, T_ERR_VAL_INVALID},
      {"block mode 2", [] { return TipcSrvSetBlockMode(2); }, T_ERR_VAL_INVALID},
      {"keep-alive block mode 2", [] { return TipcSrvSetKeepAliveBlockMode(2); }, T_ERR_VAL_INVALID},
  };
  // With a warm session: the server's identity and the link's settings need a full one, the
  // rest answers from the warm record.
  const std::vector<Case> warm_cases = {
      {"node", [&] { return TipcSrvGetNode(&s); }, T_ERR_SRV_NOT_CONNECTED},
      {"pid", [&] { return TipcSrvGetPid(&i); }, T_ERR_SRV_NOT_CONNECTED},
      {"unique subject", [&] { return TipcSrvGetUniqueSubject(&s); }, T_ERR_SRV_NOT_CONNECTED},
      {"user", [&] { return TipcSrvGetUser(&s); }, T_ERR_SRV_NOT_CONNECTED},
      {"arch", [&] { return TipcSrvGetArch(&s); }, T_ERR_SRV_NOT_CONNECTED},
      {"socket", [&] { return TipcSrvGetSocket(&i); }, T_ERR_SRV_NOT_CONNECTED},
      {"block mode", [&] { return TipcSrvGetBlockMode(&b); }, T_ERR_SRV_NOT_CONNECTED},
      {"set block mode", [] { return TipcSrvSetBlockMode(T_TRUE); }, T_ERR_SRV_NOT_CONNECTED},
      {"set name", [] { return TipcSrvSetName("warm one"); }, 0},
      {"name", [&] { return TipcSrvGetName(&s) && str_of(s) == "warm one"; }, 0},
      {"set read timeout", [] { return TipcSrvSetTimeout(T_IPC_TIMEOUT_READ, 12.5); }, 0},
      {"read timeout", [&] { return TipcSrvGetTimeout(T_IPC_TIMEOUT_READ, &r) && r == 12.5; }, 0},
      {"set delivery timeout", [] { return TipcSrvSetTimeout(T_IPC_TIMEOUT_DELIVERY, 0.0); }, 0},
      {"delivery timeout", [&] { return TipcSrvGetTimeout(T_IPC_TIMEOUT_DELIVERY, &r) && r == 0.0; }, 0},
      {"set auto flush", [] { return TipcSrvSetAutoFlushSize(0); }, 0},
      {"auto flush", [&] { return TipcSrvGetAutoFlushSize(&i) && i == 0; }, 0},
      {"set keep-alive block mode", [] { return TipcSrvSetKeepAliveBlockMode(T_TRUE); }, 0},
      {"keep-alive block mode", [&] { return TipcSrvGetKeepAliveBlockMode(&b) && b == T_TRUE; }, 0},
      {"gmd base name", [&] { return TipcSrvGetGmdBaseName(&s) && str_of(s) == "qsserver"; }, 0},
      // The connection's own answer while no spool is open.
      {"set gmd max size", [] { return TipcSrvSetGmdMaxSize(4096); }, T_ERR_VAL_INVALID},
      {"gmd pending", [&] { return TipcSrvGetGmdNumPending(&i) && i == 0; }, 0},
      {"queued", [&] { return TipcSrvGetNumQueued(&i) && i == 0; }, 0},
      {"int format", [&] { return TipcSrvGetIntFormat(&i) && i == TutGetIntFormat(); }, 0},
      {"write size", [&] { return TipcSrvGetWriteSize(&i) && i == 0; }, 0},
  };
  auto run = [](const std::vector<Case> &cases) {
    for (const auto &c : cases) {
      TutErrNumSet(0);
      // The getter cases combine the call with a comparison of its value, so a wrong value fails
      // in the same way as a refused call.
      const bool ok = c.call() == T_TRUE;
      EXPECT_EQ(ok, c.err == 0) << c.what;
      if (c.err != 0) {
        EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
      }
    }
  };
  run(none);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  run(warm_cases);
  // The settings went through their options.
  T_REAL8 v = 0.0;
  // The values set through the session calls must be readable from the options, not only from the
  // record.
  ASSERT_TRUE(TutOptionGetNum(TutOptionLookup("server_read_timeout"), &v));
  EXPECT_EQ(v, 12.5);
  ASSERT_TRUE(TutOptionGetNum(TutOptionLookup("server_auto_flush_size"), &v));
  EXPECT_EQ(v, 0.0);
  qstest::OutputCapture out;
  EXPECT_TRUE(TipcSrvPrint(TutOut));
  // Looks for the name one of the cases above gave the session, so the print must come from this
  // warm record.
  EXPECT_NE(out.text().find("warm one"), std::string::npos) << out.text();
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  // The setters have changed the options themselves, which last longer than the session and are
  // not reset by SetUp.
  ASSERT_TRUE(qstest::set_num_option("server_read_timeout", 30.0));
  ASSERT_TRUE(qstest::set_num_option("server_delivery_timeout", 30.0));
  ASSERT_TRUE(qstest::set_num_option("server_auto_flush_size", 8192.0));
}

// Checks that the session's registration calls are a way to the connection's own callbacks:
// whatever is created through the session must be found on the record too.
TEST_F(SrvTest, CallbacksLiveOnTheSessionConnection) {
  Calls calls;
  EXPECT_EQ(TipcSrvProcessCbCreate(test_mt(), Calls::count, &calls), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  // Still without a session, but the null function is reported first.
  EXPECT_EQ(TipcSrvProcessCbCreate(test_mt(), nullptr, &calls), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  // The third call, on_conn, asks the connection directly and so shows where the callback was
  // really stored.
  struct Reg {
    const char *what;
    std::function<T_CB()> create, lookup, on_conn;
  };
  T_IPC_MT mt = test_mt();
  const std::vector<Reg> regs = {
      {"error", [&] { return TipcSrvErrorCbCreate(Calls::count, &calls); },
       [&] { return TipcSrvErrorCbLookup(Calls::count, &calls); },
       [&] { return TipcConnErrorCbLookup(w, Calls::count, &calls); }},
      {"read", [&] { return TipcSrvReadCbCreate(mt, Calls::count, &calls); },
       [&] { return TipcSrvReadCbLookup(mt, Calls::count, &calls); },
       [&] { return TipcConnReadCbLookup(w, mt, Calls::count, &calls); }},
      {"write", [&] { return TipcSrvWriteCbCreate(mt, Calls::count, &calls); },
       [&] { return TipcSrvWriteCbLookup(mt, Calls::count, &calls); },
       [&] { return TipcConnWriteCbLookup(w, mt, Calls::count, &calls); }},
      {"process", [&] { return TipcSrvProcessCbCreate(mt, Calls::count, &calls); },
       [&] { return TipcSrvProcessCbLookup(mt, Calls::count, &calls); },
       [&] { return TipcConnProcessCbLookup(w, mt, Calls::count, &calls); }},
      {"default", [&] { return TipcSrvDefaultCbCreate(Calls::count, &calls); },
       [&] { return TipcSrvDefaultCbLookup(Calls::count, &calls); },
       [&] { return TipcConnDefaultCbLookup(w, Calls::count, &calls); }},
      {"queue", [&] { return TipcSrvQueueCbCreate(mt, Calls::count, &calls); },
       [&] { return TipcSrvQueueCbLookup(mt, Calls::count, &calls); },
       [&] { return TipcConnQueueCbLookup(w, mt, Calls::count, &calls); }},
  };
  for (const auto &r : regs) {
    // The same function and argument are used for each kind, so a lookup that finds something
    // before its own create would mean that two kinds share one table.
    EXPECT_EQ(r.lookup(), nullptr) << r.what;
    EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST) << r.what;
    T_CB cb = r.create();
    ASSERT_NE(cb, nullptr) << r.what;
    EXPECT_EQ(r.lookup(), cb) << r.what;
    EXPECT_EQ(r.on_conn(), cb) << r.what;
  }
  // A process callback registered on the session runs for the session's messages.
  T_IPC_MSG m = test_msg(1);
  ASSERT_TRUE(TipcSrvMsgProcess(m));
  TipcMsgDestroy(m);
  // The function is registered for all the kinds above with the same counter, yet processing adds
  // only one. The process callback ran, and neither the default callback nor the read, write and
  // queue ones did.
  EXPECT_EQ(calls.n, 1);
}

// Converts names to modes and back. Names are accepted in any case, so the way back is compared
// without regard to case: "WARM" gives 1, and 1 gives a name equal to it but for case.
TEST_F(SrvTest, DisconnectModeNames) {
  struct Case {
    const char *name;
    T_INT4 mode;  // -1: no such name
  };
  for (const Case &c : {Case{"gmd_failure", 0}, Case{"WARM", 1}, Case{"Gmd_Success", 2}, Case{"cold", -1},
                        Case{"", -1}}) {
    T_IPC_SRV_DISCONNECT_MODE mode = T_IPC_SRV_DISCONNECT_GMD_FAILURE;
    const bool ok = TipcStrToSrvDisconnectMode(c.name, &mode) == T_TRUE;
    EXPECT_EQ(ok, c.mode >= 0) << c.name;
    if (ok) {
      EXPECT_EQ(mode, c.mode) << c.name;
      T_STR back = nullptr;
      ASSERT_TRUE(TipcSrvDisconnectModeToStr(mode, &back));
      EXPECT_EQ(TutStrCmpi(back, c.name), 0) << c.name;
    } else {
      EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID) << c.name;
    }
  }
  T_STR name = nullptr;
  // 3 is one past the highest mode used in the table above, so it has no name.
  EXPECT_FALSE(TipcSrvDisconnectModeToStr(static_cast<T_IPC_SRV_DISCONNECT_MODE>(3), &name));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TipcSrvDisconnectModeToStr(T_IPC_SRV_DISCONNECT_WARM, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcStrToSrvDisconnectMode(nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// First the checks on the message, which come before the question of a session, then the messages
// these calls send, then the state in which the spool files are open.
TEST_F(SrvTest, GmdCallsCheckTheMessageAndAskTheServer) {
  T_IPC_MSG none = gmd_msg(0);
  T_IPC_MSG numbered = gmd_msg(5);
  T_IPC_MSG destroyed = gmd_msg(6);
  TipcMsgDestroy(destroyed);
  struct Case {
    const char *what;
    std::function<T_BOOL()> call;
    T_INT4 err;
  };
  const std::vector<Case> cases = {
      {"status without a number", [&] { return TipcSrvGmdMsgStatus(none); }, T_ERR_VAL_INVALID},
      {"server delete without a number", [&] { return TipcSrvGmdMsgServerDelete(none); }, T_ERR_VAL_INVALID},
      {"resend without a number", [&] { return TipcSrvGmdMsgResend(none); }, T_ERR_VAL_INVALID},
      {"delete without a number", [&] { return TipcSrvGmdMsgDelete(none); }, T_ERR_VAL_INVALID},
      {"status of NULL", [] { return TipcSrvGmdMsgStatus(nullptr); }, T_ERR_NULL_PTR},
      {"status of a destroyed message", [&] { return TipcSrvGmdMsgStatus(destroyed); }, T_ERR_MSG_INVALID},
      {"status without a session", [&] { return TipcSrvGmdMsgStatus(numbered); }, T_ERR_SRV_NOT_CONNECTED},
  };
  for (const auto &c : cases) {
    TutErrNumSet(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
  // Nothing open: deleting the files needs no session and succeeds.
  EXPECT_TRUE(TipcSrvGmdFileDelete());
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  // The same call on the same message failed above for want of a session. Now it succeeds by
  // writing a request into the warm buffer.
  ASSERT_TRUE(TipcSrvGmdMsgStatus(numbered));
  ASSERT_TRUE(TipcSrvGmdMsgServerDelete(numbered));
  auto out = buffered(w);
  ASSERT_EQ(out.size(), 2u);
  // In the order of the two calls above. Each request goes to the server's subject and carries the
  // message's sequence number, 5, as its first field.
  const T_INT4 types[] = {T_MT_GMD_STATUS_CALL, T_MT_GMD_DELETE};
  for (size_t k = 0; k < out.size(); ++k) {
    T_INT4 type = 0, seq = 0;
    T_STR dest = nullptr;
    TipcMsgGetTypeNum(out[k], &type);
    TipcMsgGetDest(out[k], &dest);
    TipcMsgSetCurrent(out[k], 0);
    TipcMsgNextInt4(out[k], &seq);
    EXPECT_EQ(type, types[k]) << k;
    EXPECT_EQ(str_of(dest), "/p/_server") << k;
    EXPECT_EQ(seq, 5) << k;
  }
  destroy_all(out);
  // Once the session's files are open they cannot be deleted.
  ASSERT_TRUE(TipcSrvGmdFileCreate());
  EXPECT_FALSE(TipcSrvGmdFileDelete());
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  // Succeeds although this test has spooled no message.
  EXPECT_TRUE(TipcSrvGmdResend());
  // Works now that the spool is open. In the accessor test, where none is open, the same call is
  // refused with T_ERR_VAL_INVALID.
  ASSERT_TRUE(TipcSrvSetGmdMaxSize(4096));
  T_INT4 max = 0;
  ASSERT_TRUE(TipcSrvGetGmdMaxSize(&max));
  EXPECT_EQ(max, 4096);
  TipcMsgDestroy(none);
  TipcMsgDestroy(numbered);
}

namespace {

// Each string becomes one field, so an empty list or a list of two gives the malformed messages
// that one test needs. A null sender leaves the sender unset.
T_IPC_MSG control_msg(const char *sender, const std::vector<std::string> &fields) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  if (sender != nullptr) TipcMsgSetSender(m, sender);
  TipcMsgSetDest(m, "/p/_me");
  for (const auto &f : fields) TipcMsgAppendStr(m, f.c_str());
  return m;
}

// The fields are read by position: sequence number, failed receiver, error. Null or 0 leaves a
// field out, which is how the message that cannot be parsed is made.
T_IPC_MSG nack_msg(const char *sender, T_INT4 seq, const char *failed, T_INT4 err) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_NACK));
  TipcMsgSetSender(m, sender);
  TipcMsgSetDest(m, "/p/_me");
  TipcMsgAppendInt4(m, seq);
  if (failed != nullptr) TipcMsgAppendStr(m, failed);
  if (err != 0) TipcMsgAppendInt4(m, err);
  return m;
}

// The gmd_failure messages the application's process callback saw.
struct FailureLog {
  // One line for each failure, made of receiver, error number and sequence number.
  std::vector<std::string> lines;
  static void cb(T_PTR, T_CB_DATA data, T_PTR arg) {
    static_cast<FailureLog *>(arg)->lines.push_back(
        qstest::gmd_failure_text(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg));
  }
};

// Starts at -1, which is no valid count, so a failed query cannot be taken for an empty spool.
T_INT4 pending() {
  T_INT4 n = -1;
  EXPECT_TRUE(TipcSrvGetGmdNumPending(&n));
  return n;
}

}  // namespace

// Any client can publish a control message to a subject this process subscribes to: only the
// server itself ("_server", which no client's stamped name can be) or a sender that
// trusted_control_senders names runs more than echo; enable_control_msgs still decides which
// commands run at all.  Each case runs in a child, since "quit force" ends the process.
TEST_F(SrvTest, ControlMessagesRunMoreThanEchoOnlyFromTrustedSenders) {
  // The text starts with the closing bracket so that it can follow any sender. With no sender it
  // gives "Sender <> is not trusted".
  const std::string refused = "> is not trusted (trusted: _server, or a sender in trusted_control_senders): "
                              "disallow command <quit force>.\n";
  struct Case {
    const char *sender;   // nullptr: none
    const char *trusted;  // the option's value; "" leaves it unset
    const char *line;
    bool quits;
    std::string out;  // part of the output (when it does not quit)
  } cases[] = {
      {"_server", "", "quit force", true, ""},
      {"/p/evil", "", "quit force", false, "Sender </p/evil" + refused},
      {"/p/_server", "", "quit force", false, "Sender </p/_server" + refused},
      {nullptr, "", "quit force", false, "Sender <" + refused},
      {"/p/ops", "/p/ops", "quit force", true, ""},
      {"/P/Ops", "/p/ops", "quit force", true, ""},
      // A relative name is completed with the default prefix, as the server stamps names.
      {"/p/ops", "ops", "quit force", true, ""},
      {"/p/evil", "/p/ops, /q/evil", "quit force", false, "Sender </p/evil" + refused},
      {"/p/evil", "", "echo hello", false, "hello\n"},
      // Trust does not widen enable_control_msgs.
      {"_server", "", "sh echo x", false, "Enable_Control_Msgs no match: disallow command <sh echo x>.\n"},
  };
  for (const auto &c : cases) {
    // Names the case in each failure message, since the checks below are the same for all of them.
    SCOPED_TRACE(std::string(c.sender != nullptr ? c.sender : "<none>") + " / " + c.trusted + " / " + c.line);
    // The lambda's result becomes the child's exit code. "quit force" ends the child with 0, while
    // 7 means that processing returned and the child lived on. 3 means that there was no session
    // to test with.
    auto r = qstest::run_in_child([&] {
      // Goes through the command parser, so the value is read the way a typed setopt line would
      // be. A list such as "/p/ops, /q/evil" is then one value.
      if (*c.trusted != '\0') TutCommandParseStr((std::string("setopt trusted_control_senders ") + c.trusted).c_str());
      if (!TipcSrvCreate(T_IPC_SRV_CONN_WARM)) return 3;
      T_IPC_MSG m = control_msg(c.sender, {c.line});
      TipcSrvMsgProcess(m);
      TipcMsgDestroy(m);
      return 7;
    });
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.code, c.quits ? 0 : 7) << r.out;
    if (!c.quits) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
  }
  // A control message that is not one string field is reported and runs nothing.
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  // One message with two fields and one with none. The sender is "_server" in both, so the refusal
  // can only be due to the fields.
  for (const auto &fields : {std::vector<std::string>{"echo a", "echo b"}, std::vector<std::string>{}}) {
    qstest::OutputCapture out;
    T_IPC_MSG m = control_msg("_server", fields);
    EXPECT_TRUE(TipcSrvMsgProcess(m));
    TipcMsgDestroy(m);
    EXPECT_NE(out.text().find("TipcCbSrvProcessControl2: received bad CONTROL message.\n"), std::string::npos)
        << out.text();
    // The warning ends its line, so if "echo a" had run after it, the output would hold a line
    // with just "a".
    EXPECT_EQ(out.text().find("\na\n"), std::string::npos) << out.text();
  }
}

// A gmd_nack fails a spooled message only when the server sent it: another client's (forged)
// nack changes nothing; the server's reaches the application as gmd_failure, takes the message
// out of the spool and asks the server to forget it (gmd_delete).
TEST_F(SrvTest, OnlyTheServersGmdNackFailsASpooledMessage) {
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_IPC_CONN w = warm();
  FailureLog failures;
  // Stands for the application: a failure must arrive here as a gmd_failure message, not as the
  // raw nack.
  ASSERT_NE(TipcSrvProcessCbCreate(TipcMtLookupByNum(T_MT_GMD_FAILURE), FailureLog::cb, &failures), nullptr);
  T_IPC_MSG m = test_msg(1);
  TipcMsgSetDest(m, "news");
  // Guaranteed delivery is what makes the send give the message a sequence number and keep it in
  // the spool.
  TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
  ASSERT_TRUE(TipcSrvMsgSend(m, T_TRUE)) << TutErrStrGet();
  // The send writes the number into the caller's message, so it has to be read before the message
  // is destroyed.
  const T_INT4 seq = m->seq_num;
  TipcMsgDestroy(m);
  ASSERT_NE(seq, 0);
  ASSERT_EQ(pending(), 1);
  // What the warm record holds for the next connection: the message itself.
  const T_INT4 held = w->write_buf.size;
  ASSERT_GT(held, 0);

  struct Case {
    const char *what;
    T_IPC_MSG nack;
    const char *warning;
  };
  // The first nack is complete but comes from another sender. The second has the right sender but
  // lacks its last field. Each must be stopped by its own check, as the two warnings show.
  const Case ignored[] = {
      {"another client's nack", nack_msg("/p/evil", seq, "/p/rcv", T_ERR_GMD_RECEIVER_EXIT),
       "TipcCbSrvProcessGmdNack2: ignored GMD_NACK message from </p/evil>: only QSserver reports failures.\n"},
      {"a nack without its error", nack_msg("_server", seq, "/p/rcv", 0),
       "TipcCbSrvProcessGmdNack2: could not parse message.\n"},
  };
  for (const auto &c : ignored) {
    qstest::OutputCapture out;
    EXPECT_TRUE(TipcSrvMsgProcess(c.nack)) << c.what;
    TipcMsgDestroy(c.nack);
    EXPECT_NE(out.text().find(c.warning), std::string::npos) << c.what << ": " << out.text();
    EXPECT_EQ(pending(), 1) << c.what;
    EXPECT_TRUE(failures.lines.empty()) << c.what;
    // An unchanged size shows that no gmd_delete went out for an ignored nack.
    EXPECT_EQ(w->write_buf.size, held) << c.what;
  }

  T_IPC_MSG nack = nack_msg("_server", seq, "/p/rcv", T_ERR_GMD_RECEIVER_EXIT);
  {
    qstest::OutputCapture out;
    EXPECT_TRUE(TipcSrvMsgProcess(nack));
  }
  TipcMsgDestroy(nack);
  EXPECT_EQ(failures.lines, std::vector<std::string>{"/p/rcv " + std::to_string(T_ERR_GMD_RECEIVER_EXIT) + " " +
                                                     std::to_string(seq)});
  EXPECT_EQ(pending(), 0);
  auto out = buffered(w);
  // The message itself, still waiting for a connection, and after it the request to forget it.
  // Hence index 1 below.
  ASSERT_EQ(out.size(), 2u);
  T_INT4 type = 0, asked = 0;
  T_STR dest = nullptr;
  TipcMsgGetTypeNum(out[1], &type);
  TipcMsgGetDest(out[1], &dest);
  TipcMsgSetCurrent(out[1], 0);
  TipcMsgNextInt4(out[1], &asked);
  EXPECT_EQ(type, T_MT_GMD_DELETE);
  EXPECT_EQ(str_of(dest), "/p/_server");
  EXPECT_EQ(asked, seq);
  destroy_all(out);
  // The same nack again finds nothing to fail.
  nack = nack_msg("_server", seq, "/p/rcv", T_ERR_GMD_RECEIVER_EXIT);
  EXPECT_TRUE(TipcSrvMsgProcess(nack));
  TipcMsgDestroy(nack);
  // The repeated nack is processed without error but adds no second failure, because the message
  // has already left the spool.
  EXPECT_EQ(failures.lines.size(), 1u);
}

// The guaranteed messages left in the spool files by an earlier session of this process (or an
// earlier run) go out again with a new session: packed into its write buffer as resends, with
// their sequence numbers.
TEST_F(SrvTest, ANewSessionResendsWhatTheSpoolFilesHold) {
  std::filesystem::create_directories(path("gmd"));
  // Set before the session is created, so that its spool files go into this test's own directory
  // and hold nothing from elsewhere.
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("ipc_gmd_directory"), path("gmd").c_str()));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  T_INT4 seqs[2] = {0, 0};
  for (T_INT4 n = 1; n <= 2; ++n) {
    T_IPC_MSG m = test_msg(n);
    TipcMsgSetDest(m, "news");
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
    ASSERT_TRUE(TipcSrvMsgSend(m, T_TRUE)) << TutErrStrGet();
    // Remembered to show later that a resend keeps the old number and does not take a new one.
    seqs[n - 1] = m->seq_num;
    TipcMsgDestroy(m);
  }
  // The write buffer goes with the session. From here on the two messages exist only in the spool
  // files.
  ASSERT_TRUE(TipcSrvDestroyNone(T_TRUE));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_WARM));
  // Counted before anything is sent in the new session, so both must come from the files.
  EXPECT_EQ(pending(), 2);
  auto out = buffered(warm());
  ASSERT_EQ(out.size(), 2u);
  for (size_t k = 0; k < out.size(); ++k) {
    T_BOOL resend = T_FALSE;
    ASSERT_TRUE(TipcMsgGetResendMode(out[k], &resend));
    // The messages come back in the order they were sent: index 0 holds number 1 and index 1 holds
    // number 2.
    EXPECT_EQ(qstest::msg_number(out[k]), static_cast<T_INT4>(k + 1));
    EXPECT_EQ(out[k]->seq_num, seqs[k]);
    EXPECT_EQ(resend, T_TRUE);
  }
  destroy_all(out);
}
