// Reading on a connection: frames cut from the byte stream (whole, split, corrupt, encoded,
// from a peer of the other byte order), the priority queue, searching, processing and the
// connection's main loop.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "conn_record.h"
#include "connpair.h"
#include "msgfwd.h"
#include "tests/support/packet_support.h"

namespace {

using qstest::ConnPair;
using qstest::ErrorLog;
using qstest::msg_number;
using qstest::RawConn;
using qstest::test_msg;

class ConnReadTest : public qstest::IpcTest {};

void send_all(T_IPC_CONN conn, const std::vector<T_IPC_MSG> &msgs) {
  for (T_IPC_MSG m : msgs) {
    ASSERT_TRUE(TipcConnMsgSend(conn, m));
    TipcMsgDestroy(m);
  }
  ASSERT_TRUE(TipcConnFlush(conn));
}

// Reads until n messages are queued.
bool queue_until(T_IPC_CONN conn, T_INT4 n) {
  return qstest::wait_until([&] {
    T_INT4 q = 0;
    TipcConnGetNumQueued(conn, &q);
    if (q >= n) return true;
    TipcConnRead(conn, 1.0);
    return false;
  });
}

// Reads until `queued` messages are queued and `held` bytes of an incomplete frame wait.
bool read_until_held_or_queued(T_IPC_CONN conn, T_INT4 queued, size_t held) {
  return qstest::wait_until([&] {
    T_INT4 q = 0;
    TipcConnGetNumQueued(conn, &q);
    if (q >= queued && static_cast<size_t>(conn->read_buf.size) >= held) return true;
    TipcConnRead(conn, 1.0);
    return false;
  }) && static_cast<size_t>(conn->read_buf.size) == held;
}

std::vector<T_INT4> take_all(T_IPC_CONN conn) {
  std::vector<T_INT4> out;
  T_IPC_MSG m;
  while ((m = TipcConnMsgNext(conn, 0.0)) != nullptr) {
    out.push_back(msg_number(m));
    TipcMsgDestroy(m);
  }
  return out;
}

TEST_F(ConnReadTest, QueueOrderIsPriorityThenArrival) {
  ConnPair p;
  send_all(p.a, {test_msg(1, "first", 1), test_msg(2, "second", 5), test_msg(3, "third", 5), test_msg(4, "low", -3),
                 test_msg(5, "mid", 2), test_msg(6, "top", 9)});
  ASSERT_TRUE(queue_until(p.b, 6));
  EXPECT_EQ(take_all(p.b), (std::vector<T_INT4>{6, 2, 3, 5, 1, 4}));
}

TEST_F(ConnReadTest, InsertAtPositions) {
  ConnPair p;
  struct Case {
    T_INT4 position;
    bool ok;
    std::vector<T_INT4> order;
  };
  const Case cases[] = {
      {0, true, {9, 1, 2}}, {1, true, {1, 9, 2}}, {2, true, {1, 2, 9}}, {3, false, {1, 2}}, {-2, false, {1, 2}},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(TipcConnMsgInsert(p.b, test_msg(1), -1));
    ASSERT_TRUE(TipcConnMsgInsert(p.b, test_msg(2), -1));
    T_IPC_MSG m = test_msg(9, "inserted", 100);  // the priority plays no part at a position
    EXPECT_EQ(TipcConnMsgInsert(p.b, m, c.position), c.ok ? T_TRUE : T_FALSE) << c.position;
    if (!c.ok) {
      EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
      TipcMsgDestroy(m);
    }
    EXPECT_EQ(take_all(p.b), c.order) << c.position;
  }
  EXPECT_FALSE(TipcConnMsgInsert(p.b, nullptr, 0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// Queue callbacks see each message enter and leave, with its position.
struct QueueLog {
  std::vector<std::string> events;
  static void cb(T_PTR, T_CB_DATA data, T_PTR arg) {
    auto d = reinterpret_cast<T_IPC_CONN_QUEUE_CB_DATA>(data);
    static_cast<QueueLog *>(arg)->events.push_back((d->insert_flag ? "in " : "out ") + std::to_string(msg_number(d->msg)) +
                                                   "@" + std::to_string(d->position));
  }
};

TEST_F(ConnReadTest, SearchTakesTheFirstMatchAndLeavesTheRestInOrder) {
  ConnPair p;
  QueueLog log;
  ASSERT_NE(TipcConnQueueCbCreate(p.b, nullptr, QueueLog::cb, &log), nullptr);
  T_IPC_MSG x = TipcMsgCreate(qstest::test_mt(9002));
  TipcMsgAppendInt4(x, 20);
  TipcMsgAppendStr(x, "x");
  send_all(p.a, {test_msg(10), test_msg(11), x, test_msg(12)});
  ASSERT_TRUE(queue_until(p.b, 4));
  T_IPC_MSG found = TipcConnMsgSearchType(p.b, 1.0, qstest::test_mt(9002));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(msg_number(found), 20);
  TipcMsgDestroy(found);
  EXPECT_EQ(log.events, (std::vector<std::string>{"in 10@0", "in 11@1", "in 20@2", "in 12@3", "out 20@2"}));
  // Nothing else matches: with 0.0 the search reads once and gives up.
  EXPECT_EQ(TipcConnMsgSearchType(p.b, 0.0, qstest::test_mt(9002)), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_EQ(take_all(p.b), (std::vector<T_INT4>{10, 11, 12}));
  EXPECT_EQ(TipcConnMsgSearch(p.b, 0.0, nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(ConnReadTest, TakenMessagesAreRewound) {
  ConnPair p;
  T_IPC_MSG m = test_msg(5);
  T_INT4 n = 0;
  ASSERT_TRUE(TipcMsgNextInt4(m, &n));
  ASSERT_TRUE(TipcConnMsgInsert(p.b, m, -1));
  T_IPC_MSG got = TipcConnMsgNext(p.b, 0.0);
  ASSERT_EQ(got, m);
  T_INT4 current = -1;
  ASSERT_TRUE(TipcMsgGetCurrent(got, &current));
  EXPECT_EQ(current, 0);
  TipcMsgDestroy(got);
}

TEST_F(ConnReadTest, AFrameSplitAcrossReceivesIsUnpackedWhenComplete) {
  RawConn r;
  T_IPC_MSG m = test_msg(42, "split");
  packet_support::Bytes bytes = packet_support::pack(m);
  TipcMsgDestroy(m);
  ASSERT_TRUE(r.write_raw(bytes.data(), 13));
  EXPECT_TRUE(TipcConnRead(r.conn, 5.0));  // bytes came, no message yet
  T_INT4 q = -1;
  ASSERT_TRUE(TipcConnGetNumQueued(r.conn, &q));
  EXPECT_EQ(q, 0);
  ASSERT_TRUE(r.write_raw(bytes.data() + 13, bytes.size() - 13));
  T_IPC_MSG got = TipcConnMsgNext(r.conn, 5.0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(msg_number(got), 42);
  TipcMsgDestroy(got);
}

// Two packets of several field kinds (inline, in the data area, a string array, a nested
// message) split at every byte of the stream: each arrives whole, once, in order, when its last
// byte has come.
TEST_F(ConnReadTest, PacketsSplitAtEveryByteArriveWholeWhenComplete) {
  T_IPC_MSG first = test_msg(31, "first, with a string of some length");
  const char *names[] = {"a", "bc", "def"};
  ASSERT_TRUE(TipcMsgAppendStrArray(first, const_cast<T_STR *>(names), 3));
  ASSERT_TRUE(TipcMsgSetSender(first, "/sender"));
  ASSERT_TRUE(TipcMsgSetDest(first, "/dest/of/first"));
  T_IPC_MSG second = test_msg(32, "2");
  const unsigned char blob[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(TipcMsgAppendBinary(second, const_cast<unsigned char *>(blob), sizeof(blob)));
  T_IPC_MSG nested = test_msg(33, "nested");
  ASSERT_TRUE(TipcMsgAppendMsg(second, nested));
  TipcMsgDestroy(nested);
  packet_support::Bytes stream = packet_support::pack(first);
  const size_t first_size = stream.size();
  packet_support::Bytes tail = packet_support::pack(second);
  stream.insert(stream.end(), tail.begin(), tail.end());
  TipcMsgDestroy(first);
  TipcMsgDestroy(second);

  RawConn r;
  for (size_t split = 1; split < stream.size(); ++split) {
    ASSERT_TRUE(r.write_raw(stream.data(), split));
    ASSERT_TRUE(read_until_held_or_queued(r.conn, split >= first_size ? 1 : 0, split >= first_size ? split - first_size : split))
        << split;
    ASSERT_TRUE(r.write_raw(stream.data() + split, stream.size() - split));
    ASSERT_TRUE(queue_until(r.conn, 2)) << split;
    T_IPC_MSG a = TipcConnMsgNext(r.conn, 0.0);
    T_IPC_MSG b = TipcConnMsgNext(r.conn, 0.0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    T_INT4 n = 0;
    T_STR text = nullptr;
    T_STR *strs = nullptr;
    T_INT4 count = 0;
    EXPECT_TRUE(TipcMsgNextInt4(a, &n) && n == 31) << split;
    EXPECT_TRUE(TipcMsgNextStr(a, &text) && std::string(text) == "first, with a string of some length") << split;
    ASSERT_TRUE(TipcMsgNextStrArray(a, &strs, &count)) << split;
    ASSERT_EQ(count, 3) << split;
    EXPECT_EQ(std::string(strs[2]), "def") << split;
    T_STR dest = nullptr;
    EXPECT_TRUE(TipcMsgGetDest(a, &dest) && std::string(dest) == "/dest/of/first") << split;
    EXPECT_TRUE(TipcMsgNextInt4(b, &n) && n == 32) << split;
    EXPECT_TRUE(TipcMsgNextStr(b, &text) && std::string(text) == "2") << split;
    T_PTR bytes = nullptr;
    T_INT4 size = 0;
    ASSERT_TRUE(TipcMsgNextBinary(b, &bytes, &size)) << split;
    EXPECT_EQ(packet_support::Bytes(static_cast<unsigned char *>(bytes), static_cast<unsigned char *>(bytes) + size),
              packet_support::Bytes(blob, blob + sizeof(blob)))
        << split;
    T_IPC_MSG inner = nullptr;
    ASSERT_TRUE(TipcMsgNextMsg(b, &inner)) << split;
    EXPECT_EQ(msg_number(inner), 33) << split;
    TipcMsgDestroy(a);
    TipcMsgDestroy(b);
    EXPECT_EQ(r.conn->read_buf.size, 0) << split;
  }
}

// Records of destroyed messages are made again for the next packets; a message whose reader
// kept a reference (TipcMsgIncrRefCount) stays as it came, on its own record, while later
// messages of the connection are read, processed and destroyed; one put back into the queue
// comes out again.
TEST_F(ConnReadTest, AMessageKeptByItsReaderStaysWhileLaterOnesReuseRecords) {
  struct Case {
    const char *what;
    std::vector<T_INT4> kept;      // numbers whose message the reader keeps
    std::vector<T_INT4> requeued;  // numbers the reader puts back at the queue's end (once)
  };
  const Case cases[] = {
      {"none kept", {}, {}},
      {"the first kept", {0}, {}},
      {"every third kept", {0, 3, 6, 9, 12, 15}, {}},
      {"kept and put back", {4}, {4, 7}},
  };
  for (const Case &c : cases) {
    ConnPair p;
    std::vector<T_IPC_MSG> out;
    for (T_INT4 i = 0; i < 16; ++i) out.push_back(test_msg(i, ("text " + std::to_string(i)).c_str()));
    send_all(p.a, out);
    ASSERT_TRUE(queue_until(p.b, 16)) << c.what;
    std::vector<T_IPC_MSG> kept;
    std::vector<T_INT4> order;
    std::vector<T_INT4> requeued = c.requeued;
    while (order.size() < 16 + c.requeued.size()) {
      T_IPC_MSG m = TipcConnMsgNext(p.b, 5.0);
      ASSERT_NE(m, nullptr) << c.what;
      const T_INT4 n = msg_number(m);
      order.push_back(n);
      for (T_IPC_MSG k : kept) ASSERT_NE(k, m) << c.what << ": a kept record was made again";
      auto again = std::find(requeued.begin(), requeued.end(), n);
      if (again != requeued.end()) {
        requeued.erase(again);
        ASSERT_TRUE(TipcConnMsgInsert(p.b, m, -1)) << c.what;
        continue;
      }
      if (std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end() &&
          std::find(kept.begin(), kept.end(), m) == kept.end()) {
        ASSERT_TRUE(TipcMsgIncrRefCount(m));
        kept.push_back(m);
      }
      ASSERT_TRUE(TipcMsgDestroy(m));
    }
    std::vector<T_INT4> expect;
    for (T_INT4 i = 0; i < 16; ++i) expect.push_back(i);
    expect.insert(expect.end(), c.requeued.begin(), c.requeued.end());
    EXPECT_EQ(order, expect) << c.what;
    ASSERT_EQ(kept.size(), c.kept.size()) << c.what;
    for (size_t i = 0; i < kept.size(); ++i) {
      T_INT2 refs = 0;
      ASSERT_TRUE(TipcMsgGetRefCount(kept[i], &refs)) << c.what;
      EXPECT_EQ(refs, 1) << c.what;
      EXPECT_EQ(msg_number(kept[i]), c.kept[i]) << c.what;
      T_STR text = nullptr;
      ASSERT_TRUE(TipcMsgSetCurrent(kept[i], 1));
      ASSERT_TRUE(TipcMsgNextStr(kept[i], &text)) << c.what;
      EXPECT_EQ(std::string(text), "text " + std::to_string(c.kept[i])) << c.what;
      TipcMsgDestroy(kept[i]);
    }
  }
}

// A message in more than one queue at a time (its record holds one queue node): each queue
// holds and gives it back in its order, and a connection destroyed with it queued drops only
// its own reference.
TEST_F(ConnReadTest, OneMessageInSeveralQueuesAtOnce) {
  ConnPair p;
  RawConn other;
  T_IPC_MSG shared = test_msg(7, "shared");
  ASSERT_TRUE(TipcMsgIncrRefCount(shared));
  ASSERT_TRUE(TipcMsgIncrRefCount(shared));
  ASSERT_TRUE(TipcConnMsgInsert(p.b, test_msg(1), -1));
  ASSERT_TRUE(TipcConnMsgInsert(p.b, shared, -1));
  ASSERT_TRUE(TipcConnMsgInsert(p.b, test_msg(2), -1));
  ASSERT_TRUE(TipcConnMsgInsert(p.b, shared, 0));  // twice in one queue
  ASSERT_TRUE(TipcConnMsgInsert(other.conn, shared, -1));
  ASSERT_TRUE(TipcConnMsgInsert(other.conn, test_msg(3), -1));
  EXPECT_EQ(take_all(p.b), (std::vector<T_INT4>{7, 1, 7, 2}));
  T_INT2 refs = 0;
  ASSERT_TRUE(TipcMsgGetRefCount(shared, &refs));
  EXPECT_EQ(refs, 1);  // the two taken from p.b were destroyed by take_all
  // Back into p.b while it still waits in the other queue; the other connection goes first.
  ASSERT_TRUE(TipcMsgIncrRefCount(shared));
  ASSERT_TRUE(TipcConnMsgInsert(p.b, shared, -1));
  ASSERT_TRUE(TipcConnDestroy(other.conn));
  other.conn = nullptr;
  ASSERT_TRUE(TipcMsgGetRefCount(shared, &refs));
  EXPECT_EQ(refs, 1);
  EXPECT_EQ(take_all(p.b), std::vector<T_INT4>{7});
}

TEST_F(ConnReadTest, CorruptFramesFailTheReadWithoutHugeAllocations) {
  T_IPC_MSG m = test_msg(7);
  packet_support::Bytes good = packet_support::pack(m);
  TipcMsgDestroy(m);
  auto word = [](int32_t v) {
    packet_support::Bytes b(4);
    qs::store_uint<uint32_t>(b.data(), static_cast<uint32_t>(v), TutGetIntFormat() == T_INT_BIG_ENDIAN);
    return b;
  };
  packet_support::Bytes bad_fingerprint = good;
  bad_fingerprint[4] ^= 0xff;
  struct Case {
    const char *what;
    packet_support::Bytes bytes;
  };
  std::vector<Case> cases = {
      {"length 0", word(0)},
      {"negative length", word(-64)},
      {"shorter than a header", word(32)},
      {"not a multiple of 8", word(44)},
      {"beyond the largest frame", word(1 << 30)},
      {"largest int", word(INT32_MAX)},
      {"wrong fingerprint", bad_fingerprint},
  };
  for (auto &c : cases) {
    c.bytes.resize(std::max<size_t>(c.bytes.size(), 48), 0);
    RawConn r;
    ErrorLog errors;
    errors.attach(r.conn);
    // A good frame first: it is queued even though the read fails on the next one.
    packet_support::Bytes stream = good;
    stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    ASSERT_TRUE(r.write_raw(stream.data(), stream.size()));
    EXPECT_FALSE(TipcConnRead(r.conn, 5.0)) << c.what;
    EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT) << c.what;
    EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_MSG_CORRUPT}) << c.what;
    T_INT4 q = -1;
    ASSERT_TRUE(TipcConnGetNumQueued(r.conn, &q));
    EXPECT_EQ(q, 1) << c.what;
    EXPECT_LT(r.conn->read_buf.max, 1 << 20) << c.what;
  }
}

TEST_F(ConnReadTest, FramesOfAPeerOfTheOtherByteOrder) {
  RawConn r;
  T_IPC_MSG m = test_msg(1234, "from afar", 3);
  packet_support::Bytes bytes = packet_support::pack(m);
  packet_support::to_big_endian(bytes, 0);
  r.conn->peer_int_format = TutGetIntFormat() == T_INT_BIG_ENDIAN ? T_INT_LITTLE_ENDIAN : T_INT_BIG_ENDIAN;
  r.conn->peer_real_format = TutGetRealFormat();
  ASSERT_TRUE(r.write_raw(bytes.data(), bytes.size()));
  ASSERT_TRUE(r.write_raw(bytes.data(), bytes.size()));
  for (int i = 0; i < 2; ++i) {
    T_IPC_MSG got = TipcConnMsgNext(r.conn, 5.0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(msg_number(got), 1234);
    T_INT2 prio = 0;
    TipcMsgGetPriority(got, &prio);
    EXPECT_EQ(prio, 3);
    TipcMsgDestroy(got);
  }
  TipcMsgDestroy(m);
}

// A reversible transformation of the tests: every byte XORed, handed back from a buffer of the
// callback's own (which stays valid until the next call, as callbacks promise).
std::vector<unsigned char> g_coded;
void xor_encode(T_PTR, T_CB_DATA data, T_PTR) {
  auto d = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  auto *p = static_cast<unsigned char *>(d->packet);
  g_coded.assign(p, p + d->packet_size);
  for (auto &c : g_coded) c ^= 0x5a;
  g_coded.push_back(0x77);  // an odd length: encoded frames are not padded
  d->packet = g_coded.data();
  d->packet_size = static_cast<T_INT4>(g_coded.size());
}
std::vector<unsigned char> g_decoded;
void xor_decode(T_PTR, T_CB_DATA data, T_PTR) {
  auto d = reinterpret_cast<T_IPC_CONN_DECODE_CB_DATA>(data);
  auto *p = static_cast<unsigned char *>(d->packet);
  g_decoded.assign(p, p + d->packet_size - 1);
  for (auto &c : g_decoded) c ^= 0x5a;
  d->packet = g_decoded.data();
  d->packet_size = static_cast<T_INT4>(g_decoded.size());
}
void decode_same(T_PTR, T_CB_DATA, T_PTR) {}
void decode_empty(T_PTR, T_CB_DATA data, T_PTR) { reinterpret_cast<T_IPC_CONN_DECODE_CB_DATA>(data)->packet_size = 0; }

TEST_F(ConnReadTest, DecodeCallbacksUndoTheEncoding) {
  ConnPair p;
  ASSERT_NE(TipcConnEncodeCbCreate(p.a, xor_encode, nullptr), nullptr);
  ASSERT_NE(TipcConnDecodeCbCreate(p.b, xor_decode, nullptr), nullptr);
  // Several encoded frames of odd lengths in one receive, each parsed from its own copy.
  send_all(p.a, {test_msg(1, "a"), test_msg(2, "bb"), test_msg(3, "ccc")});
  ASSERT_TRUE(queue_until(p.b, 3));
  EXPECT_EQ(take_all(p.b), (std::vector<T_INT4>{1, 2, 3}));
}

TEST_F(ConnReadTest, DecodeThatChangesNothingReadsPlainFrames) {
  ConnPair p;
  ASSERT_NE(TipcConnDecodeCbCreate(p.b, decode_same, nullptr), nullptr);
  send_all(p.a, {test_msg(1), test_msg(2)});
  ASSERT_TRUE(queue_until(p.b, 2));
  EXPECT_EQ(take_all(p.b), (std::vector<T_INT4>{1, 2}));

  ErrorLog errors;
  errors.attach(p.b);
  ASSERT_NE(TipcConnDecodeCbCreate(p.b, decode_empty, nullptr), nullptr);
  send_all(p.a, {test_msg(3)});
  EXPECT_FALSE(TipcConnRead(p.b, 5.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_MSG_CORRUPT});
}

// A read callback that reads again.
T_INT4 g_inner_error = 0;
void read_again(T_PTR conn, T_CB_DATA, T_PTR) {
  EXPECT_FALSE(TipcConnRead(static_cast<T_IPC_CONN>(conn), 0.0));
  g_inner_error = TutErrNumGet();
}

TEST_F(ConnReadTest, AReadInsideAReadIsRefused) {
  ConnPair p;
  ErrorLog errors;
  errors.attach(p.b);
  ASSERT_NE(TipcConnReadCbCreate(p.b, nullptr, read_again, nullptr), nullptr);
  send_all(p.a, {test_msg(1)});
  ASSERT_TRUE(TipcConnRead(p.b, 5.0));
  EXPECT_EQ(g_inner_error, T_ERR_IN_PROGRESS);
  EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_IN_PROGRESS});
  // The message itself was queued.
  EXPECT_EQ(take_all(p.b), std::vector<T_INT4>{1});
}

// Counts the driver's readiness checks, to show that a read did not wait.
int g_checks = 0;
T_BOOL counting_check(T_IPC_LINK link, T_IO_CHECK_MODE mode, T_REAL8 timeout) {
  ++g_checks;
  return TipcLinkSocketCheck(link, mode, timeout);
}

TEST_F(ConnReadTest, NonBlockingReadWithoutDataOrTimeoutsDoesNotWait) {
  qstest::pair_driver();
  T_IPC_LINK_DRIVER pair = TipcLinkDriverLookup("pair");
  ASSERT_NE(pair, nullptr);
  ASSERT_NE(TipcLinkDriverCreate("pair_counting", 0, 0, pair->create_server, pair->create_client,
                                 TipcLinkSocketAcceptClient, TipcLinkSocketDestroy, counting_check, TipcLinkSocketSend,
                                 TipcLinkSocketRecv, TipcLinkSocketSetBlockMode, TipcLinkSocketGetMultiplexSource,
                                 nullptr, nullptr),
            nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  T_IPC_CONN conn = qstest::conn_on(TipcLinkCreateClient(("pair_counting:_node:" + std::to_string(fds[0])).c_str()));
  ASSERT_TRUE(TipcConnSetBlockMode(conn, T_FALSE));
  g_checks = 0;
  EXPECT_FALSE(TipcConnRead(conn, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_EQ(g_checks, 0);
  // With a timeout the link is waited on.
  EXPECT_FALSE(TipcConnRead(conn, 0.01));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_GE(g_checks, 1);
  TipcConnDestroy(conn);
  close(fds[1]);
}

TEST_F(ConnReadTest, TimeoutsAndArguments) {
  ConnPair p;
  for (T_REAL8 t : {-0.5, -3.0, -1e-9}) {
    EXPECT_FALSE(TipcConnRead(p.b, t));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL) << t;
    EXPECT_EQ(TipcConnMsgNext(p.b, t), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL) << t;
    EXPECT_EQ(TipcConnMsgSearchType(p.b, t, qstest::test_mt()), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL) << t;
    EXPECT_FALSE(TipcConnMainLoop(p.b, t));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL) << t;
  }
  EXPECT_FALSE(TipcConnRead(nullptr, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_IPC_CONN bare = TipcConnCreate();
  EXPECT_FALSE(TipcConnRead(bare, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  // Only what is queued: the link is not needed.
  EXPECT_TRUE(TipcConnMainLoop(bare, -2.0));
  TipcConnDestroy(bare);
  // A positive timeout waits that long.
  double start = qs::monotonic_seconds();
  EXPECT_EQ(TipcConnMsgNext(p.b, 0.2), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_GE(qs::monotonic_seconds() - start, 0.19);
}

// A non-blocking connection on one end of a socket pair (fds) through a driver named `name` that
// receives with `recv` (the pair driver's operations otherwise), registered on first use.
T_IPC_CONN conn_with_receive(const char *name, T_IPC_LINK_RECV_FUNC recv, int fds[2]) {
  T_IPC_LINK_DRIVER pair = qstest::pair_driver();
  EXPECT_NE(pair, nullptr);
  if (pair == nullptr) return nullptr;
  if (TipcLinkDriverLookup(name) == nullptr) {
    EXPECT_NE(TipcLinkDriverCreate(name, 0, 0, pair->create_server, pair->create_client, TipcLinkSocketAcceptClient,
                                   TipcLinkSocketDestroy, TipcLinkSocketCheck, TipcLinkSocketSend, recv,
                                   TipcLinkSocketSetBlockMode, TipcLinkSocketGetMultiplexSource, nullptr, nullptr),
              nullptr);
  }
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  T_IPC_CONN conn = qstest::conn_on(TipcLinkCreateClient((std::string(name) + ":_node:" + std::to_string(fds[0])).c_str()));
  if (conn == nullptr || !TipcConnSetBlockMode(conn, T_FALSE)) ADD_FAILURE() << "no non-blocking connection";
  return conn;
}

// Counts the driver's receives and the bytes they gave.
int g_recvs = 0;
T_INT4 counting_recv(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  ++g_recvs;
  return TipcLinkSocketRecv(link, buffer, size);
}

// One non-blocking read takes what the peer sent in several receives of the read size (not
// one receive per read), and every message, also one split over many receives, is queued
// once and in order.
TEST_F(ConnReadTest, OneReadTakesSeveralReceivesAndEveryMessageArrivesOnceInOrder) {
  int fds[2];
  T_IPC_CONN conn = conn_with_receive("pair_recv_counting", counting_recv, fds);
  ASSERT_NE(conn, nullptr);
  constexpr T_INT4 kReadSize = 256;
  ASSERT_TRUE(TipcConnSetReadSize(conn, kReadSize));
  // Messages of many sizes; number 17 is many read sizes long.
  constexpr int kCount = 80;
  std::vector<std::string> texts;
  packet_support::Bytes stream;
  size_t first_receive_msgs = 0;
  for (int i = 0; i < kCount; ++i) {
    texts.push_back(i == 17 ? std::string(5 * kReadSize + 3, 'L') : std::string(static_cast<size_t>(i % 9) * 7, 'a' + i % 26));
    T_IPC_MSG m = test_msg(i, texts.back().c_str());
    packet_support::Bytes bytes = packet_support::pack(m);
    TipcMsgDestroy(m);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    if (stream.size() <= static_cast<size_t>(kReadSize)) ++first_receive_msgs;
  }
  ASSERT_GT(stream.size(), static_cast<size_t>(4 * kReadSize));
  ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  g_recvs = 0;
  ASSERT_TRUE(TipcConnRead(conn, 0.0));
  T_INT4 queued = 0;
  ASSERT_TRUE(TipcConnGetNumQueued(conn, &queued));
  EXPECT_GT(g_recvs, 1);
  EXPECT_GT(static_cast<size_t>(queued), first_receive_msgs);
  // The rest comes in further reads; each message once, in the order sent, whole.
  std::vector<T_INT4> numbers;
  bool whole = true;
  ASSERT_TRUE(qstest::wait_until([&] {
    T_IPC_MSG m;
    while ((m = TipcConnMsgNext(conn, 0.0)) != nullptr) {
      const T_INT4 n = msg_number(m);
      numbers.push_back(n);
      T_STR text = nullptr;
      TipcMsgSetCurrent(m, 1);
      if (n < 0 || n >= kCount || !TipcMsgNextStr(m, &text) || texts[static_cast<size_t>(n)] != text) whole = false;
      TipcMsgDestroy(m);
    }
    return numbers.size() >= static_cast<size_t>(kCount);
  }));
  std::vector<T_INT4> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ(numbers, expected);
  EXPECT_TRUE(whole);
  // Nothing more: the read says so without waiting.
  EXPECT_FALSE(TipcConnRead(conn, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  TipcConnDestroy(conn);
  close(fds[1]);
}

// A frame router that takes every packet, keeping its number, and says its output is enough
// for one read once it took `full_after` packets in the read (never when negative).
struct CountingRouter {
  int full_after = -1;
  int in_read = 0;
  std::vector<T_INT4> numbers;
};
void route_nothing(T_PTR, T_CB_DATA, T_PTR) {}
bool take_counting(T_IPC_CONN conn, const qs::ipc::FrameView &frame, T_PTR arg) {
  auto *router = static_cast<CountingRouter *>(arg);
  std::vector<uint64_t> copy(static_cast<size_t>(frame.size) / 8);
  std::memcpy(copy.data(), frame.packet, static_cast<size_t>(frame.size));
  T_IPC_BUF_STRUCT buf{copy.data(), 0, frame.size, frame.size, 1};
  T_IPC_MSG msg = qs::ipc::unpack_received(&buf, nullptr);
  if (msg == nullptr) return false;
  router->numbers.push_back(msg_number(msg));
  TipcMsgDestroy(msg);
  if (router->full_after >= 0 && ++router->in_read >= router->full_after) conn->routed_output_full = T_TRUE;
  return true;
}

// A read whose packets all go to the frame router goes on receiving beyond the batch of a read
// that queues, until the router says its output is enough; then it ends where the queuing read
// ends.  Every packet reaches the router once and in order over the reads.
TEST_F(ConnReadTest, ARoutedReadTakesMoreReceivesUntilTheRouterHasEnough) {
  constexpr T_INT4 kReadSize = 256;
  constexpr int kCount = 400;
  packet_support::Bytes stream;
  for (int i = 0; i < kCount; ++i) {
    T_IPC_MSG m = test_msg(i, "routed");
    packet_support::Bytes bytes = packet_support::pack(m);
    TipcMsgDestroy(m);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  ASSERT_GT(stream.size(), static_cast<size_t>(40 * kReadSize));
  // The receives of the first read of the whole stream.
  auto first_read = [&](CountingRouter *router, std::vector<T_INT4> *all) {
    int fds[2];
    T_IPC_CONN conn = conn_with_receive("pair_recv_counting", counting_recv, fds);
    if (conn == nullptr) return -1;
    EXPECT_TRUE(TipcConnSetReadSize(conn, kReadSize));
    if (router != nullptr) {
      conn->auto_gmd = T_FALSE;
      qs::ipc::conn_set_routing_cb(route_nothing);
      TipcConnDefaultCbCreate(conn, route_nothing, router);
      qs::ipc::conn_set_frame_router(conn, take_counting, router);
    }
    EXPECT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    g_recvs = 0;
    EXPECT_TRUE(TipcConnRead(conn, 0.0));
    const int receives = g_recvs;
    // The rest in further reads.
    EXPECT_TRUE(qstest::wait_until([&] {
      T_IPC_MSG m;
      while ((m = TipcConnMsgNext(conn, 0.0)) != nullptr) {
        all->push_back(msg_number(m));
        TipcMsgDestroy(m);
      }
      if (router != nullptr) {
        router->in_read = 0;
        TipcConnRead(conn, 0.0);
        *all = router->numbers;
      }
      return all->size() >= static_cast<size_t>(kCount);
    }));
    if (router != nullptr) {
      qs::ipc::conn_set_frame_router(conn, nullptr, nullptr);
      qs::ipc::conn_set_routing_cb(nullptr);
    }
    TipcConnDestroy(conn);
    close(fds[1]);
    return receives;
  };
  std::vector<T_INT4> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  std::vector<T_INT4> queued_numbers;
  const int queued = first_read(nullptr, &queued_numbers);
  EXPECT_EQ(queued_numbers, expected);
  struct Row {
    const char *name;
    int full_after;
    bool more;  // more receives than the queuing read
  };
  for (const Row &row : {Row{"never enough", -1, true}, Row{"enough at the first packet", 1, false}}) {
    SCOPED_TRACE(row.name);
    CountingRouter router;
    router.full_after = row.full_after;
    std::vector<T_INT4> numbers;
    const int receives = first_read(&router, &numbers);
    if (row.more) {
      EXPECT_GT(receives, queued);
    } else {
      EXPECT_EQ(receives, queued);
    }
    EXPECT_EQ(numbers, expected);
  }
}

// A driver that receives everything its socket holds into a store of its own and hands it out a
// few bytes at a time, as one that takes whole records off the wire and opens them would: its
// receives give fewer bytes than asked while it still holds more.
std::vector<unsigned char> g_driver_store;
T_INT4 holding_recv(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  if (g_driver_store.empty()) {
    unsigned char in[65536];
    const T_INT4 n = TipcLinkSocketRecv(link, in, sizeof in);
    if (n <= 0) return n;
    g_driver_store.assign(in, in + n);
  }
  const T_INT4 give = std::min<T_INT4>({size, 7, static_cast<T_INT4>(g_driver_store.size())});
  std::memcpy(buffer, g_driver_store.data(), static_cast<size_t>(give));
  g_driver_store.erase(g_driver_store.begin(), g_driver_store.begin() + give);
  return give;
}

T_BOOL number_is_two(T_IPC_CONN, T_IPC_MSG msg, T_PTR) { return msg_number(msg) == 2 ? T_TRUE : T_FALSE; }

// A short receive empties the link only for the stream sockets of the library's own drivers:
// from a driver that still holds bytes after one, the reader receives again rather than waiting
// on a socket where nothing more comes, both when it waits for the next message and when it
// searches for one.
TEST_F(ConnReadTest, AShortReceiveFromADriverHoldingMoreIsFollowedByAnotherReceive) {
  int fds[2];
  T_IPC_CONN conn = conn_with_receive("pair_holding", holding_recv, fds);
  ASSERT_NE(conn, nullptr);
  g_driver_store.clear();
  packet_support::Bytes stream;
  for (int i = 0; i < 3; ++i) {
    T_IPC_MSG m = test_msg(i, std::string(static_cast<size_t>(i) * 300 + 5, 'h').c_str());
    packet_support::Bytes bytes = packet_support::pack(m);
    TipcMsgDestroy(m);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  // Nothing more is written: a wait on the socket would last the whole timeout and fail.
  T_IPC_MSG found = TipcConnMsgSearch(conn, 20.0, number_is_two, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(msg_number(found), 2);
  TipcMsgDestroy(found);
  EXPECT_EQ(take_all(conn), std::vector<T_INT4>({0, 1}));
  T_IPC_MSG m = test_msg(3, std::string(700, 'k').c_str());
  packet_support::Bytes bytes = packet_support::pack(m);
  TipcMsgDestroy(m);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  T_IPC_MSG next = TipcConnMsgNext(conn, 20.0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(msg_number(next), 3);
  TipcMsgDestroy(next);
  TipcConnDestroy(conn);
  close(fds[1]);
}

// Process callbacks of the main-loop tests.
std::vector<T_INT4> g_processed;
void process_cb(T_PTR, T_CB_DATA data, T_PTR) {
  g_processed.push_back(msg_number(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg));
}

TEST_F(ConnReadTest, MainLoopModes) {
  g_processed.clear();
  RawConn r;
  ConnPair p;
  ErrorLog errors;
  errors.attach(r.conn);
  ASSERT_NE(TipcConnDefaultCbCreate(r.conn, process_cb, nullptr), nullptr);
  // Nothing to read: 0.0 returns at once.
  EXPECT_TRUE(TipcConnMainLoop(r.conn, 0.0));
  // -2.0 processes only what is queued.
  ASSERT_TRUE(TipcConnMsgInsert(r.conn, test_msg(1), -1));
  ASSERT_TRUE(TipcConnMsgInsert(r.conn, test_msg(2), -1));
  EXPECT_TRUE(TipcConnMainLoop(r.conn, -2.0));
  EXPECT_EQ(g_processed, (std::vector<T_INT4>{1, 2}));
  // 0.0 processes what one read brings.
  for (T_INT4 n : {3, 4}) {
    T_IPC_MSG m = test_msg(n);
    packet_support::Bytes b = packet_support::pack(m);
    TipcMsgDestroy(m);
    ASSERT_TRUE(r.write_raw(b.data(), b.size()));
  }
  ASSERT_TRUE(qstest::wait_until([&] {
    TipcConnMainLoop(r.conn, 0.0);
    return g_processed.size() == 4;
  }));
  EXPECT_EQ(g_processed, (std::vector<T_INT4>{1, 2, 3, 4}));
  // t seconds: processes what comes and returns TRUE when the time is used up.
  double start = qs::monotonic_seconds();
  EXPECT_TRUE(TipcConnMainLoop(r.conn, 0.2));
  EXPECT_GE(qs::monotonic_seconds() - start, 0.19);
  EXPECT_TRUE(errors.errors.empty());
  // A peer that went away: FALSE with end of file, and the error callbacks have run.
  r.close_raw();
  EXPECT_FALSE(TipcConnMainLoop(r.conn, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
  EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_END_OF_FILE});
  EXPECT_FALSE(TipcConnMainLoop(r.conn, -1.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
}

TEST_F(ConnReadTest, ProcessRunsTypeCallbacksOrDefaults) {
  ConnPair p;
  g_processed.clear();
  ASSERT_NE(TipcConnProcessCbCreate(p.b, qstest::test_mt(9002), process_cb, nullptr), nullptr);
  T_IPC_MSG typed = TipcMsgCreate(qstest::test_mt(9002));
  TipcMsgAppendInt4(typed, 5);
  T_IPC_MSG other = test_msg(6);
  EXPECT_TRUE(TipcConnMsgProcess(p.b, typed));
  EXPECT_TRUE(TipcConnMsgProcess(p.b, other));  // no default callback: nothing runs
  EXPECT_EQ(g_processed, std::vector<T_INT4>{5});
  EXPECT_FALSE(TipcConnMsgProcess(p.b, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcMsgDestroy(typed);
  TipcMsgDestroy(other);
  EXPECT_FALSE(TipcConnMsgProcess(p.b, other));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_INVALID);
}

}  // namespace

namespace {

// Reads until the connection holds `bytes` of an incomplete frame (or fails).
bool read_until_held(T_IPC_CONN conn, T_INT4 bytes) {
  return qstest::wait_until([&] { return conn->read_buf.size >= bytes || !TipcConnRead(conn, 1.0); }) &&
         conn->read_buf.size == bytes;
}

}  // namespace

TEST_F(ConnReadTest, IncompleteFramesCountAgainstOneBoundOfTheProcess) {
  T_IPC_MSG m = test_msg(5, std::string(200000, 'x').c_str());
  packet_support::Bytes frame = packet_support::pack(m);
  TipcMsgDestroy(m);
  constexpr T_INT4 kPart = 60004;
  const int64_t base = qs::ipc::held_frame_bytes();
  struct Unbound {
    ~Unbound() { qs::ipc::set_held_frame_limit(0); }
  } unbound;
  qs::ipc::set_held_frame_limit(base + 100000);
  {
    RawConn first, second;
    ErrorLog errors;
    errors.attach(second.conn);
    ASSERT_TRUE(first.write_raw(frame.data(), kPart));
    ASSERT_TRUE(read_until_held(first.conn, kPart));
    EXPECT_EQ(qs::ipc::held_frame_bytes(), base + kPart);
    // The buffer grows with what arrived, not with the frame's length word.
    EXPECT_LT(first.conn->read_buf.max, static_cast<T_INT4>(frame.size()));
    // The second connection takes the total past the bound: its read fails.
    ASSERT_TRUE(second.write_raw(frame.data(), 50000));
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i) failed = !TipcConnRead(second.conn, 1.0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(TutErrNumGet(), T_ERR_NO_MEMORY);
    EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_NO_MEMORY});
    TipcConnDestroy(second.conn);
    second.conn = nullptr;
    EXPECT_EQ(qs::ipc::held_frame_bytes(), base + kPart);
    qs::ipc::set_held_frame_limit(0);
    // The rest completes the first frame: nothing is held any more, and the empty buffers go.
    ASSERT_TRUE(first.write_raw(frame.data() + kPart, frame.size() - kPart));
    T_IPC_MSG got = TipcConnMsgNext(first.conn, 5.0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(msg_number(got), 5);
    TipcMsgDestroy(got);
    EXPECT_EQ(qs::ipc::held_frame_bytes(), base);
    qs::ipc::conn_buffers_release(first.conn);
    EXPECT_EQ(first.conn->read_buf.max, 0);
    EXPECT_EQ(first.conn->write_buf.max, 0);
    // A connection that gave its buffers back reads and writes as before.
    T_IPC_MSG again = test_msg(6);
    packet_support::Bytes small = packet_support::pack(again);
    TipcMsgDestroy(again);
    ASSERT_TRUE(first.write_raw(small.data(), small.size()));
    got = TipcConnMsgNext(first.conn, 5.0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(msg_number(got), 6);
    EXPECT_TRUE(TipcConnMsgSend(first.conn, got));
    EXPECT_TRUE(TipcConnFlush(first.conn));
    TipcMsgDestroy(got);
    EXPECT_FALSE(first.read_raw().empty());
  }
  EXPECT_EQ(qs::ipc::held_frame_bytes(), base);
}
