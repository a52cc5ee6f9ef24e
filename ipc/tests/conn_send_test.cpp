// Sending on a connection: the write buffer and its auto-flush, flushing with partial writes,
// would-block and the write timeout, the encode hook and the bytes that go on the wire.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "connpair.h"
#include "conn_record.h"
#include "internal.h"

namespace {

using qstest::ConnPair;
using qstest::ErrorLog;
using qstest::RawConn;
using qstest::test_msg;

class ConnSendTest : public qstest::IpcTest {};

TEST_F(ConnSendTest, WriteBufferHoldsMessagesUntilFlushedOrPastTheAutoFlushSize) {
  ConnPair p;
  T_IPC_MSG msg = test_msg(1, std::string(60, 'x').c_str());
  const T_INT4 size = qstest::wire_size(p.a, msg);
  ASSERT_GT(size, 64);
  ASSERT_LT(size, 200);

  // Default auto-flush size 8192: a small message stays in the buffer.
  ASSERT_TRUE(TipcConnMsgSend(p.a, msg));
  T_INT4 waiting = -1;
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_EQ(waiting, size);
  EXPECT_EQ(TipcConnMsgNext(p.b, 0.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  ASSERT_TRUE(TipcConnFlush(p.a));
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_EQ(waiting, 0);
  T_IPC_MSG got = TipcConnMsgNext(p.b, 5.0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(qstest::msg_number(got), 1);
  TipcMsgDestroy(got);

  // The send that takes the buffer past 8192 bytes flushes it.
  int sends = 0;
  do {
    ASSERT_TRUE(TipcConnMsgSend(p.a, msg));
    ++sends;
    ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  } while (waiting != 0 && sends < 1000);
  EXPECT_EQ(sends, 8192 / size + 1);
  for (int i = 0; i < sends; ++i) {
    got = TipcConnMsgNext(p.b, 5.0);
    ASSERT_NE(got, nullptr) << i;
    TipcMsgDestroy(got);
  }

  // 0 flushes every send; -1 leaves flushing to the program, and reads do not flush either.
  ASSERT_TRUE(TipcConnSetAutoFlushSize(p.a, 0));
  ASSERT_TRUE(TipcConnMsgSend(p.a, msg));
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_EQ(waiting, 0);
  got = TipcConnMsgNext(p.b, 5.0);
  ASSERT_NE(got, nullptr);
  TipcMsgDestroy(got);
  ASSERT_TRUE(TipcConnSetAutoFlushSize(p.a, -1));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(TipcConnMsgSend(p.a, msg));
  EXPECT_FALSE(TipcConnRead(p.a, 0.0));
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_EQ(waiting, 200 * size);
  // With an auto-flush size, a read flushes first.
  ASSERT_TRUE(TipcConnSetAutoFlushSize(p.a, 1000000));
  EXPECT_FALSE(TipcConnRead(p.a, 0.0));
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_EQ(waiting, 0);
  TipcMsgDestroy(msg);
}

TEST_F(ConnSendTest, ArgumentsAndWrite) {
  ConnPair p;
  T_IPC_MSG msg = test_msg(3);
  EXPECT_FALSE(TipcConnMsgSend(nullptr, msg));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcConnMsgSend(p.a, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcMsgDestroy(msg);
  EXPECT_FALSE(TipcConnMsgSend(p.a, msg));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_INVALID);
  EXPECT_FALSE(TipcConnFlush(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_IPC_CONN bare = TipcConnCreate();
  EXPECT_FALSE(TipcConnFlush(bare));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  TipcConnDestroy(bare);

  // A field list that does not fit the message sends nothing.
  EXPECT_FALSE(TipcConnMsgWrite(p.a, nullptr, T_IPC_FT_INT4, 1, 0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcConnMsgWrite(p.a, qstest::test_mt(), 99, 1, 0));
  T_INT4 waiting = -1;
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_EQ(waiting, 0);
  ASSERT_TRUE(TipcConnMsgWrite(p.a, qstest::test_mt(), T_IPC_FT_INT4, 77, T_IPC_FT_STR, "written", 0));
  ASSERT_TRUE(TipcConnFlush(p.a));
  T_IPC_MSG got = TipcConnMsgNext(p.b, 5.0);
  ASSERT_NE(got, nullptr);
  T_INT4 n = 0;
  T_STR s = nullptr;
  ASSERT_TRUE(TipcMsgNextInt4(got, &n));
  ASSERT_TRUE(TipcMsgNextStr(got, &s));
  EXPECT_EQ(n, 77);
  EXPECT_STREQ(s, "written");
  TipcMsgDestroy(got);
}

// A message with `bytes` of binary data of one value.
T_IPC_MSG binary_msg(size_t bytes, unsigned char value) {
  T_IPC_MT mt = qstest::test_mt(9011, "binary");
  std::vector<unsigned char> data(bytes, value);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(value + i * 7);
  T_IPC_MSG msg = TipcMsgCreate(mt);
  TipcMsgAppendBinary(msg, data.data(), static_cast<T_INT4>(bytes));
  return msg;
}

bool same_binary(T_IPC_MSG a, T_IPC_MSG b) {
  T_PTR da = nullptr, db = nullptr;
  T_INT4 na = -1, nb = -2;
  TipcMsgSetCurrent(a, 0);
  TipcMsgSetCurrent(b, 0);
  return TipcMsgNextBinary(a, &da, &na) && TipcMsgNextBinary(b, &db, &nb) && na == nb &&
         std::memcmp(da, db, static_cast<size_t>(na)) == 0;
}

void shrink_socket_buffers(T_IPC_CONN conn) {
  T_INT4 fd = -1;
  ASSERT_TRUE(TipcConnGetSocket(conn, &fd));
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

TEST_F(ConnSendTest, PartialWritesKeepTheUnsentBytesAtTheFront) {
  ConnPair p;
  shrink_socket_buffers(p.a);
  shrink_socket_buffers(p.b);
  ErrorLog errors;
  errors.attach(p.a);
  ASSERT_TRUE(TipcConnSetBlockMode(p.a, T_FALSE));
  ASSERT_TRUE(TipcConnSetAutoFlushSize(p.a, -1));
  T_IPC_MSG big = binary_msg(300000, 3);
  const T_INT4 size = qstest::wire_size(p.a, big);
  ASSERT_TRUE(TipcConnMsgSend(p.a, big));

  // Without a write timeout a would-block is a failure of the flush, with the error callbacks.
  EXPECT_FALSE(TipcConnFlush(p.a));
  EXPECT_EQ(TutErrNumGet(), T_ERR_WOULD_BLOCK);
  EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_WOULD_BLOCK});
  T_INT4 waiting = -1;
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_GT(waiting, 0);
  EXPECT_LT(waiting, size);

  // The reader takes what arrives while the writer flushes again and again; the message comes
  // out whole.
  ASSERT_TRUE(TipcConnSetBlockMode(p.b, T_FALSE));
  T_IPC_MSG got = nullptr;
  int rounds = 0;
  while (got == nullptr && rounds++ < 100000) {
    TipcConnFlush(p.a);
    TipcConnRead(p.b, 0.0);
    got = TipcConnMsgNext(p.b, 0.0);
  }
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(TipcConnGetWriteSize(p.a, &waiting));
  EXPECT_EQ(waiting, 0);
  EXPECT_TRUE(same_binary(big, got));
  TipcMsgDestroy(got);
  TipcMsgDestroy(big);
}

// A peer that takes a little at a time while the sender keeps sending: the bytes arrive whole
// and in order through thousands of partial writes, the waiting count and the empty-to-waiting
// hook follow the bytes not yet taken, and the buffer's compactions move fewer bytes than are
// sent (moving the rest after every partial write would move the backlog each time).
void count_call(T_PTR arg) { ++*static_cast<int *>(arg); }

TEST_F(ConnSendTest, ABacklogDrainedByASlowReaderArrivesWholeAndIsMovedLittle) {
  RawConn r;
  shrink_socket_buffers(r.conn);
  int small = 4096;
  setsockopt(r.raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  fcntl(r.raw, F_SETFL, fcntl(r.raw, F_GETFL) | O_NONBLOCK);
  ASSERT_TRUE(TipcConnSetBlockMode(r.conn, T_FALSE));
  ASSERT_TRUE(TipcConnSetAutoFlushSize(r.conn, -1));
  int started = 0;
  qs::ipc::conn_set_write_started(r.conn, count_call, &started);

  constexpr int kMessages = 3000;
  std::vector<unsigned char> want, got;
  int sent_msgs = 0;
  // Messages of many sizes, every third through a shared packet.
  auto send_next = [&] {
    T_IPC_MSG msg = binary_msg(static_cast<size_t>(1 + (sent_msgs * 397) % 3000), static_cast<unsigned char>(sent_msgs));
    std::vector<unsigned char> bytes = qstest::wire_bytes(r.conn, msg);
    want.insert(want.end(), bytes.begin(), bytes.end());
    const bool was_empty = qs::ipc::conn_write_pending(r.conn) == 0;
    const int before = started;
    if (sent_msgs % 3 == 0) {
      qs::ipc::SharedPacket packet;
      EXPECT_TRUE(qs::ipc::conn_msg_send_shared(r.conn, msg, packet));
    } else {
      EXPECT_TRUE(TipcConnMsgSend(r.conn, msg));
    }
    EXPECT_EQ(started, before + (was_empty ? 1 : 0)) << sent_msgs;
    TipcMsgDestroy(msg);
    ++sent_msgs;
  };
  // Bytes the link took: read here, or waiting in the reader's socket.
  auto taken = [&] {
    int queued = 0;
    ioctl(r.raw, FIONREAD, &queued);
    return got.size() + static_cast<size_t>(queued);
  };

  // A backlog of about 1.5 MB first, then more while the reader drains it 1000 bytes a turn.
  while (sent_msgs < kMessages / 2) send_next();
  int partial = 0;
  T_INT4 waiting = -1;
  for (int turn = 0; turn < 1000000; ++turn) {
    if (sent_msgs < kMessages && turn % 2 == 0) send_next();
    if (!TipcConnFlush(r.conn)) {
      ASSERT_EQ(TutErrNumGet(), T_ERR_WOULD_BLOCK);
      ++partial;
    }
    ASSERT_TRUE(TipcConnGetWriteSize(r.conn, &waiting));
    ASSERT_EQ(static_cast<size_t>(waiting), want.size() - taken()) << turn;
    unsigned char chunk[1000];
    ssize_t k = ::read(r.raw, chunk, sizeof chunk);
    if (k > 0) got.insert(got.end(), chunk, chunk + k);
    if (sent_msgs == kMessages && waiting == 0 && got.size() == want.size()) break;
  }
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_GT(partial, 1000);
  EXPECT_LE(r.conn->write_bytes_moved, static_cast<int64_t>(want.size()));
  EXPECT_EQ(r.conn->write_buf.size, 0);
  EXPECT_EQ(r.conn->write_buf.current, 0);
}

TEST_F(ConnSendTest, WriteTimeoutEndsABlockedFlushWithFailureDetected) {
  ConnPair p;
  shrink_socket_buffers(p.a);
  shrink_socket_buffers(p.b);
  ErrorLog errors;
  errors.attach(p.a);
  ASSERT_TRUE(TipcConnSetBlockMode(p.a, T_FALSE));
  ASSERT_TRUE(TipcConnSetAutoFlushSize(p.a, -1));
  ASSERT_TRUE(TipcConnSetTimeout(p.a, T_IPC_TIMEOUT_WRITE, 0.3));
  T_IPC_MSG big = binary_msg(300000, 5);
  ASSERT_TRUE(TipcConnMsgSend(p.a, big));
  double start = qs::monotonic_seconds();
  EXPECT_FALSE(TipcConnFlush(p.a));
  double took = qs::monotonic_seconds() - start;
  EXPECT_EQ(TutErrNumGet(), T_ERR_FAILURE_DETECTED);
  EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_FAILURE_DETECTED});
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 10.0);
  TipcMsgDestroy(big);
}

TEST_F(ConnSendTest, FlushToAPeerThatWentAwayFailsWithEndOfFile) {
  RawConn r;
  ErrorLog errors;
  errors.attach(r.conn);
  r.close_raw();
  T_IPC_MSG msg = test_msg(1);
  ASSERT_TRUE(TipcConnMsgSend(r.conn, msg));
  EXPECT_FALSE(TipcConnFlush(r.conn));
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
  EXPECT_EQ(errors.errors, std::vector<T_INT4>{T_ERR_END_OF_FILE});
  TipcMsgDestroy(msg);
}

// Encode callbacks of the tests: hand back a fixed 10-byte text, or the packet as it came.
const char kEncoded[] = "0123456789";
void encode_fixed(T_PTR, T_CB_DATA data, T_PTR) {
  auto d = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  d->packet = const_cast<char *>(kEncoded);
  d->packet_size = 10;
}
void encode_same(T_PTR, T_CB_DATA, T_PTR) {}

TEST_F(ConnSendTest, EncodedFramesCarryTheirLength) {
  RawConn r;
  T_IPC_MSG msg = test_msg(9, "encoded");
  std::vector<unsigned char> plain = qstest::wire_bytes(r.conn, msg);

  ASSERT_NE(TipcConnEncodeCbCreate(r.conn, encode_same, nullptr), nullptr);
  ASSERT_TRUE(TipcConnMsgSend(r.conn, msg));
  ASSERT_TRUE(TipcConnFlush(r.conn));
  EXPECT_EQ(r.read_raw(), plain);

  ASSERT_NE(TipcConnEncodeCbCreate(r.conn, encode_fixed, nullptr), nullptr);
  ASSERT_TRUE(TipcConnMsgSend(r.conn, msg));
  ASSERT_TRUE(TipcConnFlush(r.conn));
  std::vector<unsigned char> frame = r.read_raw();
  ASSERT_EQ(frame.size(), 14u);
  EXPECT_EQ(qs::load_uint<uint32_t>(frame.data(), TutGetIntFormat() == T_INT_BIG_ENDIAN), 14u);
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), "0123456789");
  TipcMsgDestroy(msg);
}

TEST_F(ConnSendTest, PacketsNeverCarryOldBytesOfTheWriteBuffer) {
  RawConn r;
  ASSERT_TRUE(TipcConnSetAutoFlushSize(r.conn, -1));
  // Fill the buffer's memory with 0xff bytes and send them away.
  T_IPC_MSG old = binary_msg(4000, 0xff);
  ASSERT_TRUE(TipcConnMsgSend(r.conn, old));
  ASSERT_TRUE(TipcConnFlush(r.conn));
  r.read_raw();
  // Small messages with padding after their data, packed over that memory.
  for (size_t bytes : {1u, 3u, 5u, 13u}) {
    T_IPC_MSG small = binary_msg(bytes, 0x11);
    ASSERT_TRUE(TipcConnMsgSend(r.conn, small));
    ASSERT_TRUE(TipcConnFlush(r.conn));
    EXPECT_EQ(r.read_raw(), qstest::wire_bytes(r.conn, small)) << bytes;
    TipcMsgDestroy(small);
  }
  TipcMsgDestroy(old);
}

}  // namespace

namespace {

// A message sent on several connections through one shared packet: every peer gets exactly
// the bytes TipcConnMsgSend would have written, header-encoded messages and old peers
// included, and each connection's own encode callbacks still run.
TEST_F(ConnSendTest, SharedPacketWritesWhatEachConnectionWouldHaveWritten) {
  T_IPC_MSG plain = test_msg(9, "shared");
  TipcMsgSetDest(plain, "/to/every");
  TipcMsgSetSender(plain, "/_sender");
  T_IPC_MSG encoded = TipcMsgClone(plain);
  ASSERT_TRUE(TipcMsgSetHeaderStrEncode(encoded, T_TRUE));
  for (T_IPC_MSG msg : {plain, encoded}) {
    RawConn current, other, old, framed;
    old.conn->peer_protocol_version = 66;
    ASSERT_NE(TipcConnEncodeCbCreate(framed.conn, encode_fixed, nullptr), nullptr);
    // Packing may number subject names on the connection: the expected bytes come from fresh
    // connections in the same state.
    std::vector<std::vector<unsigned char>> expected;
    for (RawConn *r : {&current, &other, &old}) {
      RawConn twin;
      twin.conn->peer_protocol_version = r->conn->peer_protocol_version;
      expected.push_back(qstest::wire_bytes(twin.conn, msg));
    }
    qs::ipc::SharedPacket packet;
    for (RawConn *r : {&current, &other, &old, &framed}) {
      ASSERT_TRUE(qs::ipc::conn_msg_send_shared(r->conn, msg, packet));
      ASSERT_TRUE(TipcConnFlush(r->conn));
    }
    EXPECT_EQ(current.read_raw(), expected[0]);
    EXPECT_EQ(other.read_raw(), expected[1]);
    EXPECT_EQ(old.read_raw(), expected[2]);
    std::vector<unsigned char> frame = framed.read_raw();
    EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), "0123456789");
  }
  TipcMsgDestroy(encoded);
  TipcMsgDestroy(plain);
}

}  // namespace

namespace {

// The process's traffic counter of the tests: counts into its own totals and its calls.
T_IPC_MSG_TRAFFIC_STRUCT g_totals{};
int g_counter_calls = 0;
void test_counter(T_PTR conn, T_CB_DATA data, T_PTR) {
  ++g_counter_calls;
  auto d = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  qs::ipc::conn_count_traffic(static_cast<T_IPC_CONN>(conn), &g_totals, true, d->packet_size);
}
int g_other_calls = 0;
void other_encode(T_PTR, T_CB_DATA, T_PTR) { ++g_other_calls; }

// Where the named counter is a connection's only encode callback (registered without an
// argument) its count is made in place of its call; anywhere else it is called as any callback.
// Either way every send is counted once with the size of the packet that leaves, the other
// callbacks run, and each receiver of a fan-out gets the bytes a send of its own would write.
TEST_F(ConnSendTest, TheTrafficCounterAloneIsCountedInPlaceOfItsCall) {
  struct Row {
    const char *name;
    bool counter;        // the counter is registered on the receiver
    T_PTR counter_arg;   // with this argument
    T_CB_FUNC other;     // another encode callback (NULL: none)
    bool named;          // the counter is named to the connection layer
    bool called;         // the counter is called (not counted in place)
  };
  int marker = 0;
  const Row rows[] = {
      {"counter alone", true, nullptr, nullptr, true, false},
      {"counter with an argument", true, &marker, nullptr, true, true},
      {"counter beside another callback", true, nullptr, other_encode, true, true},
      {"counter beside an encoder", true, nullptr, encode_fixed, true, true},
      {"counter not named", true, nullptr, nullptr, false, true},
      {"another callback alone", false, nullptr, other_encode, true, false},
      {"no callback", false, nullptr, nullptr, true, false},
  };
  T_IPC_MSG msg = test_msg(7, "counted");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    qs::ipc::conn_set_counting_cbs(row.named ? test_counter : nullptr, nullptr, row.named ? &g_totals : nullptr);
    RawConn plain, r;
    if (row.other != nullptr) {
      ASSERT_NE(TipcConnEncodeCbCreate(r.conn, row.other, nullptr), nullptr);
    }
    if (row.counter) {
      T_CB cb = TipcConnEncodeCbCreate(r.conn, test_counter, row.counter_arg);
      ASSERT_NE(cb, nullptr);
      TutCbSetPriority(cb, -8192);
    }
    const bool framed = row.other == encode_fixed;
    std::vector<unsigned char> alone = qstest::wire_bytes(plain.conn, msg);
    std::vector<unsigned char> want = alone;
    if (framed) {
      want = {0, 0, 0, 14};
      if (TutGetIntFormat() != T_INT_BIG_ENDIAN) std::reverse(want.begin(), want.end());
      want.insert(want.end(), kEncoded, kEncoded + 10);
    }
    const T_IPC_MSG_TRAFFIC_STRUCT before = g_totals;
    g_other_calls = 0;
    // One send of its own (the first looks the callbacks up), then two fan-outs that also reach
    // the plain connection, first and last.
    ASSERT_TRUE(TipcConnMsgSend(r.conn, msg));
    g_counter_calls = 0;
    for (int order = 0; order < 2; ++order) {
      qs::ipc::SharedPacket packet;
      for (RawConn *c : order == 0 ? std::vector<RawConn *>{&plain, &r} : std::vector<RawConn *>{&r, &plain})
        ASSERT_TRUE(qs::ipc::conn_msg_send_shared(c->conn, msg, packet));
    }
    ASSERT_TRUE(TipcConnFlush(r.conn));
    ASSERT_TRUE(TipcConnFlush(plain.conn));
    std::vector<unsigned char> all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), want.begin(), want.end());
    EXPECT_EQ(r.read_raw(), all);
    std::vector<unsigned char> two = alone;
    two.insert(two.end(), alone.begin(), alone.end());
    EXPECT_EQ(plain.read_raw(), two);
    EXPECT_EQ(g_counter_calls, row.counter && row.called ? 2 : 0);
    EXPECT_EQ(g_other_calls, row.other == other_encode ? 3 : 0);
    const T_INT4 counted = row.counter ? 3 : 0;
    const T_INT4 bytes = counted * (framed ? 10 : static_cast<T_INT4>(alone.size()));
    EXPECT_EQ(g_totals.total_msg_send - before.total_msg_send, counted);
    EXPECT_EQ(g_totals.total_byte_send - before.total_byte_send, bytes);
    if (row.counter) {
      ASSERT_NE(r.conn->msg_traffic, nullptr);
      EXPECT_EQ(r.conn->msg_traffic->total_msg_send, counted);
      EXPECT_EQ(r.conn->msg_traffic->total_byte_send, bytes);
    }
    // The plain connection counts nothing.
    EXPECT_EQ(plain.conn->msg_traffic, nullptr);
  }
  qs::ipc::conn_set_counting_cbs(nullptr, nullptr, nullptr);
  TipcMsgDestroy(msg);
}

// The count in place follows the list: a callback that joins or leaves it, or gets another
// function or argument, between sends is seen by the next.
TEST_F(ConnSendTest, TheCountInPlaceFollowsChangesOfTheList) {
  qs::ipc::conn_set_counting_cbs(test_counter, nullptr, &g_totals);
  RawConn r;
  ASSERT_TRUE(TipcConnSetAutoFlushSize(r.conn, 0));
  T_CB counter = TipcConnEncodeCbCreate(r.conn, test_counter, nullptr);
  ASSERT_NE(counter, nullptr);
  T_IPC_MSG msg = test_msg(7, "counted");
  ASSERT_TRUE(TipcConnMsgSend(r.conn, msg));
  T_CB other = nullptr;
  int marker = 0;
  struct Step {
    const char *name;
    std::function<void()> change;
    int counter_calls;
    int other_calls;
    int counted;
  };
  const Step steps[] = {
      {"counter alone", [] {}, 0, 0, 1},
      {"another callback joins", [&] { other = TipcConnEncodeCbCreate(r.conn, other_encode, nullptr); }, 1, 1, 1},
      {"and leaves", [&] { TutCbDestroy(other); }, 0, 0, 1},
      {"the counter gets an argument", [&] { TutCbSetArgument(counter, &marker); }, 1, 0, 1},
      {"and loses it", [&] { TutCbSetArgument(counter, nullptr); }, 0, 0, 1},
      {"the counter's callback gets another function", [&] { TutCbSetFunction(counter, other_encode); }, 0, 1, 0},
      {"and its own back", [&] { TutCbSetFunction(counter, test_counter); }, 0, 0, 1},
      {"the counter leaves", [&] { TutCbDestroy(counter); }, 0, 0, 0},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The first send after a change looks the list up again (and calls what it finds); each
    // send counts once.
    for (int send = 0; send < 2; ++send) {
      g_counter_calls = g_other_calls = 0;
      const T_IPC_MSG_TRAFFIC_STRUCT before = g_totals;
      qs::ipc::SharedPacket packet;
      ASSERT_TRUE(qs::ipc::conn_msg_send_shared(r.conn, msg, packet));
      EXPECT_EQ(g_totals.total_msg_send - before.total_msg_send, step.counted);
      EXPECT_EQ(g_other_calls, step.other_calls);
    }
    EXPECT_EQ(g_counter_calls, step.counter_calls);
  }
  qs::ipc::conn_set_counting_cbs(nullptr, nullptr, nullptr);
  TipcMsgDestroy(msg);
}

}  // namespace
