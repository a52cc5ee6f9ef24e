// The connection record: its defaults, the accessors with their checks, and what destruction
// frees, sends and leaves.
#include <poll.h>

#include <cstring>
#include <functional>

#include <string>

#include "conn_record.h"
#include "ipctest.h"
#include "pairlink.h"

namespace {

using qstest::IpcTest;

// Exercises one connection record at a time, mostly with no transport behind it. The tests create
// a record, drive it through its setters and getters, and also read or write its fields directly
// where an accessor would hide the state. Where a link is needed, a raw peer supplies it, and
// reading the peer's end after destruction shows whether anything was sent. Failures are judged by
// the return value together with the library's error number, which has to be read before another
// call can replace it.
class ConnRecordTest : public IpcTest {};

TEST_F(ConnRecordTest, NewConnectionDefaults) {
  T_IPC_CONN conn = TipcConnCreate();
  ASSERT_NE(conn, nullptr);
  T_STR s = nullptr;
  // The text getters share one signature, so a table of function pointers covers them. An unset
  // string reads back as a placeholder, not as NULL.
  struct {
    T_BOOL (*get)(T_IPC_CONN, T_STR *);
    const char *value;
  } strings[] = {{TipcConnGetName, "<NO NAME>"},
                 {TipcConnGetGmdBaseName, "<NO GMD>"},
                 {TipcConnGetUniqueSubject, "<NO UNIQUE_SUBJECT>"},
                 {TipcConnGetNode, "<NO NODE>"},
                 {TipcConnGetUser, "<NO USER>"},
                 {TipcConnGetArch, "<NO ARCH>"}};
  for (const auto &row : strings) {
    ASSERT_TRUE(row.get(conn, &s));
    EXPECT_STREQ(s, row.value);
  }
  T_INT4 n = 0;
  ASSERT_TRUE(TipcConnGetPid(conn, &n));
  EXPECT_EQ(n, -1);
  ASSERT_TRUE(TipcConnGetIntFormat(conn, &n));
  EXPECT_EQ(n, -1);
  ASSERT_TRUE(TipcConnGetRealFormat(conn, &n));
  EXPECT_EQ(n, -1);
  T_INT2 cf = 0;
  ASSERT_TRUE(TipcConnGetCharFormat(conn, &cf));
  EXPECT_EQ(cf, -1);
  EXPECT_EQ(conn->peer_protocol_version, 69);
  ASSERT_TRUE(TipcConnGetReadSize(conn, &n));
  EXPECT_EQ(n, 8192);
  // Both buffers start at twice the read size: 2 * 8192 = 16384.
  EXPECT_EQ(conn->read_buf.max, 16384);
  EXPECT_EQ(conn->write_buf.max, 16384);
  ASSERT_TRUE(TipcConnGetAutoFlushSize(conn, &n));
  EXPECT_EQ(n, 8192);
  ASSERT_TRUE(TipcConnGetWriteSize(conn, &n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(TipcConnGetNumQueued(conn, &n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(TipcConnGetGmdNumPending(conn, &n));
  EXPECT_EQ(n, 0);
  for (T_IPC_TIMEOUT kind : {T_IPC_TIMEOUT_READ, T_IPC_TIMEOUT_WRITE, T_IPC_TIMEOUT_KEEP_ALIVE, T_IPC_TIMEOUT_DELIVERY}) {
    // Starting from -1.0 shows that the getter really wrote the 0.0.
    T_REAL8 t = -1.0;
    ASSERT_TRUE(TipcConnGetTimeout(conn, kind, &t));
    EXPECT_EQ(t, 0.0);
  }
  T_BOOL b = T_FALSE;
  ASSERT_TRUE(TipcConnGetKeepAliveBlockMode(conn, &b));
  EXPECT_EQ(b, T_TRUE);
  EXPECT_EQ(conn->auto_gmd, T_TRUE);
  EXPECT_EQ(conn->out_subject_last, 0);
  EXPECT_EQ(TutHashGetSize(conn->out_subject_by_name), 0);
  // A deliberately non-NULL starting value: the NULL expected below can then only come from the
  // getter. The pointer is never dereferenced.
  T_IPC_LINK link = reinterpret_cast<T_IPC_LINK>(&n);
  ASSERT_TRUE(TipcConnGetLink(conn, &link));
  EXPECT_EQ(link, nullptr);
  // Without thread support there are no locks at all.
  EXPECT_EQ(conn->read_mutex, nullptr);
  EXPECT_EQ(conn->write_mutex, nullptr);
  EXPECT_EQ(conn->process_lock, nullptr);
  // Locking and unlocking still report success when there is no mutex, so callers need no special
  // case.
  EXPECT_TRUE(TipcConnLock(conn));
  EXPECT_TRUE(TipcConnUnlock(conn));
  EXPECT_TRUE(TipcConnDestroy(conn));
}

TEST_F(ConnRecordTest, ReadSizeComesFromTheOption) {
  struct Row {
    double option;
    // The expected sizes cover each treatment of the option: 100.0 is used as it is, 4096.9 loses
    // its fraction, 0.0 falls back to the default 8192, and 1e12 is capped at 1 << 28 (268435456).
    // Twice the cap is 536870912, so the buffer size still fits a 32-bit integer.
    T_INT4 read_size;
  } rows[] = {{100.0, 100}, {4096.9, 4096}, {0.0, 8192}, {1e12, 1 << 28}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.option);
    // The option has to be set before the connection is created, because the sizes are checked on
    // the fresh record with no setter call in between.
    ASSERT_TRUE(qstest::set_num_option("_conn_read_size_init", r.option));
    T_IPC_CONN conn = TipcConnCreate();
    EXPECT_EQ(conn->read_size, r.read_size);
    EXPECT_EQ(conn->read_buf.max, 2 * r.read_size);
    EXPECT_EQ(conn->write_buf.max, 2 * r.read_size);
    TipcConnDestroy(conn);
  }
  // Removes the option so that connections created later get the default size again.
  TutOptionUnset("_conn_read_size_init");
}

TEST_F(ConnRecordTest, SettersCheckTheirValues) {
  T_IPC_CONN conn = TipcConnCreate();
  // The setters run while this table is being initialised, from top to bottom, so the whole
  // sequence is over before the loop starts. Later rows act on what earlier ones stored, and here
  // err only tells success from failure.
  struct Row {
    const char *what;
    T_BOOL result;
    T_INT4 err;  // 0: succeeded
  } rows[] = {
      {"auto flush -1", TipcConnSetAutoFlushSize(conn, -1), 0},
      {"auto flush 0", TipcConnSetAutoFlushSize(conn, 0), 0},
      {"auto flush -2", TipcConnSetAutoFlushSize(conn, -2), 4},
      {"read size 0", TipcConnSetReadSize(conn, 0), 4},
      {"read size 40", TipcConnSetReadSize(conn, 40), 0},
      {"timeout kind 4", TipcConnSetTimeout(conn, static_cast<T_IPC_TIMEOUT>(4), 1.0), 7},
      {"timeout -0.5", TipcConnSetTimeout(conn, T_IPC_TIMEOUT_READ, -0.5), 4},
      {"timeout 2.5", TipcConnSetTimeout(conn, T_IPC_TIMEOUT_DELIVERY, 2.5), 0},
      {"keep-alive mode 2", TipcConnSetKeepAliveBlockMode(conn, 2), 7},
      {"keep-alive mode 0", TipcConnSetKeepAliveBlockMode(conn, T_FALSE), 0},
      {"block mode 2", TipcConnSetBlockMode(conn, 2), 7},
      {"block mode without link", TipcConnSetBlockMode(conn, T_TRUE), 15},
      {"gmd max size without spool", TipcConnSetGmdMaxSize(conn, 100), 7},
      {"name NULL", TipcConnSetName(conn, nullptr), 3},
      {"name", TipcConnSetName(conn, "client:tcp:hostA:5101"), 0},
      {"gmd name", TipcConnSetGmdBaseName(conn, "_memory"), 0},
      {"link NULL", TipcConnSetLink(conn, nullptr), 3},
      {"socket without link", TipcConnSetSocket(conn, 3), 15},
      {"NULL conn", TipcConnSetReadSize(nullptr, 10), 3},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.result, r.err == 0 ? T_TRUE : T_FALSE);
  }
  // The error numbers, one call at a time.
  struct ErrRow {
    const char *what;
    // Wrapping the call delays it until the loop runs it, so its error number can be read straight
    // afterwards. This connection has no link, yet block mode 2 gives 7 and not 15: the value is
    // checked before the link.
    std::function<T_BOOL()> call;
    T_INT4 err;
  } errs[] = {
      {"auto flush -2", [&] { return TipcConnSetAutoFlushSize(conn, -2); }, 4},
      {"read size 0", [&] { return TipcConnSetReadSize(conn, 0); }, 4},
      {"timeout kind 4", [&] { return TipcConnSetTimeout(conn, static_cast<T_IPC_TIMEOUT>(4), 1.0); }, 7},
      {"timeout -0.5", [&] { return TipcConnSetTimeout(conn, T_IPC_TIMEOUT_READ, -0.5); }, 4},
      {"get timeout kind -1", [&] {
         T_REAL8 t;
         return TipcConnGetTimeout(conn, static_cast<T_IPC_TIMEOUT>(-1), &t);
       }, 7},
      {"get timeout NULL", [&] { return TipcConnGetTimeout(conn, T_IPC_TIMEOUT_READ, nullptr); }, 3},
      {"block mode 2", [&] { return TipcConnSetBlockMode(conn, 2); }, 7},
      {"get block mode without link", [&] {
         T_BOOL m;
         return TipcConnGetBlockMode(conn, &m);
       }, 15},
      {"socket without link", [&] {
         T_INT4 fd;
         return TipcConnGetSocket(conn, &fd);
       }, 15},
      {"gmd max size without spool", [&] {
         T_INT4 size;
         return TipcConnGetGmdMaxSize(conn, &size);
       }, 7},
      {"NULL result", [&] { return TipcConnGetName(conn, nullptr); }, 3},
      {"NULL conn", [&] { return TipcConnDestroy(nullptr); }, 3},
  };
  for (const ErrRow &r : errs) {
    SCOPED_TRACE(r.what);
    // Clears the number left by the previous row. The first two rows both expect 4, so a stale
    // value could otherwise pass for a new one.
    TutErrNumSet(0);
    EXPECT_FALSE(r.call());
    EXPECT_EQ(TutErrNumGet(), r.err);
  }
  T_INT4 n = 0;
  ASSERT_TRUE(TipcConnGetAutoFlushSize(conn, &n));
  // A refused value leaves the stored one alone: -1 and then 0 were accepted, -2 was refused, and
  // 0 remains. The read size likewise stays at 40 after the second attempt to set 0.
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(TipcConnGetReadSize(conn, &n));
  EXPECT_EQ(n, 40);
  T_REAL8 t = 0.0;
  ASSERT_TRUE(TipcConnGetTimeout(conn, T_IPC_TIMEOUT_DELIVERY, &t));
  EXPECT_EQ(t, 2.5);
  T_STR s = nullptr;
  ASSERT_TRUE(TipcConnGetName(conn, &s));
  EXPECT_STREQ(s, "client:tcp:hostA:5101");
  ASSERT_TRUE(TipcConnGetGmdBaseName(conn, &s));
  EXPECT_STREQ(s, "_memory");
  TipcConnDestroy(conn);
}

// Either a spool or an hsn on the record is enough to block a change of name, so the two are tried
// separately. The refused calls must leave "first" in place.
TEST_F(ConnRecordTest, GmdBaseNameIsFixedWhileGuaranteedDeliveryIsOpen) {
  T_IPC_CONN conn = TipcConnCreate();
  ASSERT_TRUE(TipcConnSetGmdBaseName(conn, "first"));
  T_IPC_SPOOL saved = conn->spool;
  conn->spool = reinterpret_cast<T_IPC_SPOOL>(conn);  // any non-NULL spool
  EXPECT_FALSE(TipcConnSetGmdBaseName(conn, "second"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  // Puts the real spool back, so that the next refusal is due to the hsn alone and destruction
  // never meets the fake pointer.
  conn->spool = saved;
  conn->hsn = TipcHsnCreate("_memory");
  EXPECT_FALSE(TipcConnSetGmdBaseName(conn, "third"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  T_STR s = nullptr;
  ASSERT_TRUE(TipcConnGetGmdBaseName(conn, &s));
  EXPECT_STREQ(s, "first");
  TipcConnDestroy(conn);
}

TEST_F(ConnRecordTest, TheLinkAndItsDescriptor) {
  qstest::RawPeer peer;
  T_IPC_CONN conn = TipcConnCreate();
  ASSERT_TRUE(TipcConnSetLink(conn, peer.link));
  // Keeps a plain copy of the pointer for looking inside the link after the peer has given it up.
  T_IPC_LINK link = peer.link;
  peer.link = nullptr;  // the connection owns it now
  T_INT4 fd = -1;
  ASSERT_TRUE(TipcConnGetSocket(conn, &fd));
  EXPECT_EQ(fd, qstest::link_fd(link));
  T_INT4 xt = -1;
  ASSERT_TRUE(TipcConnGetXtSource(conn, &xt));
  EXPECT_EQ(xt, fd);
  ASSERT_TRUE(TipcConnSetBlockMode(conn, T_FALSE));
  T_BOOL mode = T_TRUE;
  ASSERT_TRUE(TipcConnGetBlockMode(conn, &mode));
  EXPECT_EQ(mode, T_FALSE);
  // Another descriptor in the link's cell, and back.
  ASSERT_TRUE(TipcConnSetSocket(conn, 12345));
  // The link's device points to an integer holding the descriptor, and the setter overwrites that
  // integer.
  EXPECT_EQ(*static_cast<T_INT4 *>(link->device), 12345);
  // The real descriptor must be back before the connection is destroyed, since the end-of-stream
  // check below depends on it being closed.
  ASSERT_TRUE(TipcConnSetSocket(conn, fd));
  // A driver without a descriptor to wait on.
  T_INT4 saved_mode = link->driver->multiplex_mode;
  // Mode 3 makes the getter fail with a type mismatch although the link is present, while mode 6
  // is accepted.
  link->driver->multiplex_mode = 3;
  EXPECT_FALSE(TipcConnGetSocket(conn, &fd));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  link->driver->multiplex_mode = 6;
  EXPECT_TRUE(TipcConnGetSocket(conn, &fd));
  // The mode lives in the driver the link points to, not in the link, so it is restored before the
  // link is closed.
  link->driver->multiplex_mode = saved_mode;
  // Destroying the connection closes its link: the peer sees the end of the stream.
  TipcConnDestroy(conn);
  char c;
  // A read that returns 0 means end of stream.
  EXPECT_EQ(read(peer.raw, &c, 1), 0);
}

// Builds a message of the type registered under the given number. The caller owns it until it is
// handed to a queue.
T_IPC_MSG new_msg(T_INT4 type, T_INT2 priority) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
  TipcMsgSetPriority(msg, priority);
  return msg;
}

TEST_F(ConnRecordTest, DestroyFreesEverythingAndSendsNothing) {
  qstest::RawPeer peer;
  T_IPC_CONN conn = TipcConnCreate();
  ASSERT_TRUE(TipcConnSetLink(conn, peer.link));
  peer.link = nullptr;
  // Queued messages.
  for (T_INT2 p : {1, 5, 5}) {
    // Adding to the queue directly bypasses the connection's own count, so num_queued is raised by
    // hand. Two messages share priority 5, which puts duplicates in the queue.
    TutPqAdd(&conn->msg_queue, new_msg(T_MT_CONTROL, p));
    ++conn->num_queued;
  }
  // Buffered output.
  std::memset(conn->write_buf.data, 'x', 100);
  // Marks 100 bytes as waiting to be written. If destruction flushed them, the final read would
  // return 1 instead of 0.
  conn->write_buf.size = 100;
  // A received guaranteed message not yet acknowledged, one queued and one the owner holds.
  T_IPC_MSG held = new_msg(T_MT_CONTROL, 0);
  T_IPC_MSG queued = new_msg(T_MT_CONTROL, 0);
  for (T_IPC_MSG m : {held, queued}) {
    // The acknowledgement and its message point at each other, and the record is also on the
    // connection's list. Destruction therefore has to undo the link from both sides.
    auto ack = static_cast<T_IPC_CONN_ACK>(T_CALLOC(sizeof(T_IPC_CONN_ACK_STRUCT), "conn ack"));
    ack->conn = conn;
    ack->msg = m;
    ack->sender = TutStrDup("/sender");
    ack->seq_num = 7;
    m->conn_ack = ack;
    TutDqRightInsert(ack, conn->ack_list);
  }
  // This message is now reachable from both the queue and the acknowledgement list, yet must be
  // freed only once.
  TutPqAdd(&conn->msg_queue, queued);
  ++conn->num_queued;
  T_INT4 n = 0;
  ASSERT_TRUE(TipcConnGetNumQueued(conn, &n));
  // Three messages from the loop plus the queued one make 4. The held message is not in the queue
  // and does not count.
  EXPECT_EQ(n, 4);
  ASSERT_TRUE(TipcConnDestroy(conn));
  // The held message no longer owes an acknowledgement; destroying it sends nothing.
  EXPECT_EQ(held->conn_ack, nullptr);
  EXPECT_TRUE(TipcMsgDestroy(held));
  // Not one byte reached the peer: the stream just ends.
  char c;
  EXPECT_EQ(read(peer.raw, &c, 1), 0);
}

TEST_F(ConnRecordTest, GettersRefuseNullArguments) {
  T_IPC_CONN conn = TipcConnCreate();
  T_STR s;
  T_INT4 n;
  T_INT2 cf;
  // The calls in the braces run in order before the loop body, some with a NULL connection and
  // others with a NULL result pointer.
  for (T_BOOL r : {TipcConnGetUniqueSubject(nullptr, &s), TipcConnGetNode(conn, nullptr), TipcConnGetUser(nullptr, &s),
                   TipcConnGetArch(conn, nullptr), TipcConnGetPid(conn, nullptr), TipcConnGetIntFormat(nullptr, &n),
                   TipcConnGetRealFormat(conn, nullptr), TipcConnGetCharFormat(nullptr, &cf),
                   TipcConnGetWriteSize(conn, nullptr), TipcConnGetNumQueued(nullptr, &n),
                   TipcConnGetPeerCredentials(conn, &n, &n, nullptr)}) {
    EXPECT_FALSE(r);
  }
  // The loop makes no further library calls, so this is the number left by the last entry, where
  // only the address pointer is NULL.
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_INT4 uid = 0, pid = 0;
  T_STR addr = s;
  // With no link the call still succeeds and reports unknown credentials as -1, -1 and a NULL
  // address. The ids start at 0 so that the -1 values are seen to be written.
  ASSERT_TRUE(TipcConnGetPeerCredentials(conn, &uid, &pid, &addr));
  EXPECT_EQ(uid, -1);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(addr, nullptr);
  TipcConnDestroy(conn);
}

}  // namespace
