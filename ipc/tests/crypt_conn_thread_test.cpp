// Connection encryption between two connections of one process, the answering end served by a
// thread of its own: switching on (with and without a pre-shared key) and off, messages both
// ways while on, a refused key, a fresh exchange per switch-on, and frames that fail closed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connpair.h"
#include "relay.h"
#include "crypt/crypt_internal.h"
#include "internal.h"
#include "msgfwd.h"

namespace {

using qstest::ConnPair;
using qstest::OutputCapture;

// The answering end: processes every message (type 3 by the connection's own handler) and
// sends every other one back, until its link ends or it has sent back test message -1.
class Answerer {
 public:
  // greet: right after each type-3 message it sends test message 100.
  explicit Answerer(T_IPC_CONN conn, bool greet = false) : conn_(conn), greet_(greet), thread_([this] { run(); }) {}
  ~Answerer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Answerer(const Answerer &) = delete;
  Answerer &operator=(const Answerer &) = delete;

 private:
  void run() {
    for (;;) {
      T_IPC_MSG msg = TipcConnMsgNext(conn_, -1.0);
      if (msg == nullptr) return;
      TipcConnMsgProcess(conn_, msg);
      const bool last = msg->type == 9001 && qstest::msg_number(msg) == -1;
      if (msg->type != qs::ipc::crypt::kMtConnCrypt) {
        TipcConnMsgSend(conn_, msg);
        TipcConnFlush(conn_);
      } else if (greet_) {
        T_IPC_MSG hello = qstest::test_msg(100, "hello");
        TipcConnMsgSend(conn_, hello);
        TipcConnFlush(conn_);
        TipcMsgDestroy(hello);
      }
      TipcMsgDestroy(msg);
      if (last) return;
    }
  }
  T_IPC_CONN conn_;
  bool greet_;
  std::thread thread_;
};

class ConnCryptTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    qstest::IpcTest::SetUp();
    ASSERT_TRUE(TipcInitThreads());
    qstest::test_mt();
  }
  // Sends a numbered message on a and expects it back.
  static void round_trip(T_IPC_CONN a, T_INT4 n) {
    T_IPC_MSG msg = qstest::test_msg(n, "payload");
    ASSERT_TRUE(TipcConnMsgSend(a, msg));
    ASSERT_TRUE(TipcConnFlush(a));
    TipcMsgDestroy(msg);
    T_IPC_MSG back = TipcConnMsgNext(a, 10.0);
    ASSERT_NE(back, nullptr) << TutErrNumGet();
    EXPECT_EQ(qstest::msg_number(back), n);
    TipcMsgDestroy(back);
  }
};

TEST_F(ConnCryptTest, OnBothWaysThenOffWithAndWithoutAPreSharedKey) {
  const std::string psk = "shared secret of the two ends";
  ASSERT_TRUE(TovConnCryptKeyAdd(const_cast<char *>(psk.data()), static_cast<T_INT4>(psk.size())));
  struct Case {
    const char *what;
    const char *key;
  } cases[] = {{"no pre-shared key", nullptr}, {"pre-shared key", psk.c_str()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = std::make_unique<ConnPair>();
    Answerer answerer(pair->b);
    round_trip(pair->a, 1);
    T_INT4 len = c.key != nullptr ? static_cast<T_INT4>(strlen(c.key)) : 0;
    ASSERT_TRUE(TovSetEncryptionOn(pair->a, const_cast<char *>(c.key), len)) << TutErrNumGet();
    EXPECT_TRUE(qs::ipc::crypt::conn_encrypted(pair->a));
    for (T_INT4 n = 2; n < 6; ++n) round_trip(pair->a, n);
    // A switch-on while on is a fresh exchange; messages still pass.
    ASSERT_TRUE(TovSetEncryptionOn(pair->a, const_cast<char *>(c.key), len));
    round_trip(pair->a, 6);
    ASSERT_TRUE(TovSetEncryptionOff(pair->a));
    EXPECT_FALSE(qs::ipc::crypt::conn_encrypted(pair->a));
    round_trip(pair->a, 7);
    // The connection's key record is the argument of its type-3 handler.
    T_CB cb = TipcConnProcessCbLookup(pair->a, TipcMtLookupByNum(3), TovConnMsgEncodeCb, pair->a->crypt);
    EXPECT_NE(cb, nullptr);
    TipcConnDestroy(pair->a);
    pair->a = nullptr;
    answerer.join();
  }
}

TEST_F(ConnCryptTest, AnUnknownPreSharedKeyIsRefusedAndNothingChanges) {
  ConnPair pair;
  Answerer answerer(pair.b);
  OutputCapture out;
  const std::string wrong = "a key the answering end does not hold";
  EXPECT_FALSE(TovSetEncryptionOn(pair.a, const_cast<char *>(wrong.data()), static_cast<T_INT4>(wrong.size())));
  EXPECT_FALSE(qs::ipc::crypt::conn_encrypted(pair.a));
  round_trip(pair.a, 1);
  EXPECT_NE(out.text().find("encryption refused, the peer's key is not known here"), std::string::npos) << out.text();
  // Arguments are checked first.
  EXPECT_FALSE(TovSetEncryptionOn(nullptr, nullptr, 0));
  EXPECT_FALSE(TovSetEncryptionOn(pair.a, nullptr, 3));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TovConnCryptKeyAdd(const_cast<char *>("k"), 0));
  TipcConnDestroy(pair.a);
  pair.a = nullptr;
}

// Once on, a frame the peer's keys did not make fails closed: error 505 with the error
// callbacks, a warning, nothing queued.  b's frames are taken from its write buffer before they
// leave and written to its socket by hand, changed, twice, cut, out of order or plain.
TEST_F(ConnCryptTest, FramesThatDoNotDecryptFailClosed) {
  enum class Damage { kNone, kFlip, kReplay, kDrop, kCut, kPlain };
  struct Case {
    const char *what;
    Damage damage;
  } cases[] = {{"intact", Damage::kNone}, {"changed byte", Damage::kFlip}, {"replayed", Damage::kReplay},
               {"dropped", Damage::kDrop}, {"cut", Damage::kCut},          {"plain after on", Damage::kPlain}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConnPair pair;
    {
      Answerer answerer(pair.b);
      ASSERT_TRUE(TovSetEncryptionOn(pair.a, nullptr, 0));
      // Number -1 ends the answerer's loop; it is sent back first.
      round_trip(pair.a, -1);
    }
    ASSERT_TRUE(qs::ipc::crypt::conn_encrypted(pair.b));
    // One frame of b, as it would leave.
    auto frame_of = [&](T_INT4 n) {
      T_IPC_MSG msg = qstest::test_msg(n, "marker-plaintext");
      pair.b->auto_flush_size = -1;
      EXPECT_TRUE(TipcConnMsgSend(pair.b, msg));
      TipcMsgDestroy(msg);
      auto *d = static_cast<uint8_t *>(pair.b->write_buf.data);
      std::vector<uint8_t> f(d, d + pair.b->write_buf.size);
      pair.b->write_buf.size = 0;
      return f;
    };
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> f1 = frame_of(1), f2 = frame_of(2);
    EXPECT_EQ(std::string(f1.begin(), f1.end()).find("marker"), std::string::npos);
    switch (c.damage) {
      case Damage::kNone: bytes = f1; bytes.insert(bytes.end(), f2.begin(), f2.end()); break;
      case Damage::kFlip: bytes = f1; bytes[bytes.size() / 2] ^= 0x01; break;
      case Damage::kReplay: bytes = f1; bytes.insert(bytes.end(), f1.begin(), f1.end()); break;
      case Damage::kDrop: bytes = f2; break;
      case Damage::kCut: {
        bytes.assign(f1.begin(), f1.end() - 8);
        qs::store_uint<uint32_t>(bytes.data(), static_cast<uint32_t>(bytes.size()), TutGetIntFormat() == T_INT_BIG_ENDIAN);
        break;
      }
      case Damage::kPlain: {
        T_IPC_MSG msg = qstest::test_msg(3, "marker-plaintext");
        bytes = qstest::wire_bytes(pair.b, msg);
        TipcMsgDestroy(msg);
        break;
      }
    }
    // Frames before the damage are queued; the damaged one and what follows are not.
    const T_INT4 good = c.damage == Damage::kNone ? 2 : c.damage == Damage::kReplay ? 1 : 0;
    const int fd = qstest::link_fd(pair.b->link);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    qstest::ErrorLog errors;
    errors.attach(pair.a);
    OutputCapture out;
    if (c.damage == Damage::kNone) {
      for (T_INT4 i = 1; i <= 2; ++i) {
        T_IPC_MSG got = TipcConnMsgNext(pair.a, 10.0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(qstest::msg_number(got), i);
        TipcMsgDestroy(got);
      }
      continue;
    }
    EXPECT_FALSE(TipcConnRead(pair.a, 10.0));
    EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
    ASSERT_FALSE(errors.errors.empty());
    EXPECT_EQ(errors.errors.back(), T_ERR_MSG_CORRUPT);
    EXPECT_NE(out.text().find("refused"), std::string::npos) << out.text();
    T_INT4 queued = -1;
    TipcConnGetNumQueued(pair.a, &queued);
    EXPECT_EQ(queued, good);
  }
}

// Each packet is sealed where it lies in the write buffer: a frame is its 4-byte length, the
// packet's size plus the tag, and the ciphertext; packets of every size, several to a buffer
// and ones that make the buffer grow, arrive whole and in order.
TEST_F(ConnCryptTest, PacketsOfEverySizeAreSealedInTheWriteBuffer) {
  ConnPair pair;
  {
    Answerer answerer(pair.b);
    ASSERT_TRUE(TovSetEncryptionOn(pair.a, nullptr, 0));
    round_trip(pair.a, -1);
  }
  const size_t sizes[] = {0, 1, 7, 8, 100, 4000, 8150, 8200, 70000, 300000};
  // The frames as they leave, each after what the buffer held already.
  pair.b->auto_flush_size = -1;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t n : sizes) {
    T_IPC_MSG msg = qstest::test_msg(static_cast<T_INT4>(n), ("marker" + std::string(n, 'x')).c_str());
    const std::vector<uint8_t> packet = qstest::wire_bytes(pair.b, msg);
    const T_INT4 before = pair.b->write_buf.size;
    ASSERT_TRUE(TipcConnMsgSend(pair.b, msg));
    TipcMsgDestroy(msg);
    const auto *d = static_cast<uint8_t *>(pair.b->write_buf.data);
    frames.emplace_back(d + before, d + pair.b->write_buf.size);
    const std::vector<uint8_t> &f = frames.back();
    ASSERT_EQ(f.size(), packet.size() + 4 + qs::ipc::crypt::kTagSize) << n;
    EXPECT_EQ(qs::load_uint<uint32_t>(f.data(), TutGetIntFormat() == T_INT_BIG_ENDIAN), f.size());
    EXPECT_EQ(std::string(f.begin(), f.end()).find("marker"), std::string::npos);
  }
  // More than the socket holds: written by a thread of its own while this one reads.
  bool flushed = false;
  std::thread writer([&] { flushed = TipcConnFlush(pair.b) == T_TRUE; });
  for (size_t n : sizes) {
    T_IPC_MSG got = TipcConnMsgNext(pair.a, 10.0);
    ASSERT_NE(got, nullptr) << n << " error " << TutErrNumGet();
    EXPECT_EQ(qstest::msg_number(got), static_cast<T_INT4>(n));
    T_STR text = nullptr;
    T_INT4 number = 0;
    TipcMsgSetCurrent(got, 0);
    ASSERT_TRUE(TipcMsgNextInt4(got, &number) && TipcMsgNextStr(got, &text));
    EXPECT_EQ(std::string(text), "marker" + std::string(n, 'x'));
    TipcMsgDestroy(got);
  }
  writer.join();
  EXPECT_TRUE(flushed);
}

// The answering end's first encrypted frame arrives in the same receive as its answer: the reader
// stops behind the answer until it is processed, then reads the frame with the new keys.
TEST_F(ConnCryptTest, AFrameRightBehindTheAnswerInOneReceive) {
  int x[2], y[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, x), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, y), 0);
  T_IPC_CONN a = qstest::conn_on(qstest::pair_link(x[0]));
  T_IPC_CONN b = qstest::conn_on(qstest::pair_link(y[0]));
  {
    qstest::FrameRelay relay(x[1], y[1], false);
    relay.arm(1, qstest::FrameRelay::Damage::kJoinAfterType3);
    Answerer answerer(b, true);
    ASSERT_TRUE(TovSetEncryptionOn(a, nullptr, 0));
    T_IPC_MSG hello = TipcConnMsgNext(a, 10.0);
    ASSERT_NE(hello, nullptr) << TutErrNumGet();
    EXPECT_EQ(qstest::msg_number(hello), 100);
    TipcMsgDestroy(hello);
    round_trip(a, 1);
    EXPECT_EQ(relay.seen().find("hello"), std::string::npos);
    TipcConnDestroy(a);
    answerer.join();
  }
  TipcConnDestroy(b);
}

// Many frames sealed when they are written (late) or as each is packed (in place): in both they
// arrive whole and in order with one sequence of counts, none in plaintext on the way, and frames
// packed before a switch-on leave under the old keys.
TEST_F(ConnCryptTest, FramesSealedLateOrInPlaceArriveWholeAndInOrder) {
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "in place");
    ConnPair pair;
    qs::ipc::conn_set_seal_late(pair.b, late);
    {
      Answerer answerer(pair.b);
      ASSERT_TRUE(TovSetEncryptionOn(pair.a, nullptr, 0));
      round_trip(pair.a, -1);
    }
    pair.b->auto_flush_size = -1;
    const std::string texts[] = {"", "marker", std::string(40, 'm'), "marker" + std::string(100, 'x')};
    constexpr T_INT4 kFrames = 200;
    auto pack_all = [&](T_INT4 from) {
      for (T_INT4 n = from; n < from + kFrames; ++n) {
        T_IPC_MSG msg = qstest::test_msg(n, texts[n % 4].c_str());
        ASSERT_TRUE(TipcConnMsgSend(pair.b, msg));
        TipcMsgDestroy(msg);
      }
      EXPECT_EQ(pair.b->write_unsealed > 0, late);
    };
    auto send_all = [&](T_INT4 from) {
      pack_all(from);
      ASSERT_TRUE(TipcConnFlush(pair.b));
      EXPECT_EQ(pair.b->write_unsealed, 0);
      // What waits in a's socket holds no plaintext.
      std::vector<char> waiting(1 << 16);
      const ssize_t n = recv(qstest::link_fd(pair.a->link), waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(waiting.data(), static_cast<size_t>(n)).find("marker"), std::string::npos);
    };
    auto read_all = [&](T_INT4 from) {
      for (T_INT4 n = from; n < from + kFrames; ++n) {
        T_IPC_MSG got = TipcConnMsgNext(pair.a, 10.0);
        ASSERT_NE(got, nullptr) << n << " error " << TutErrNumGet();
        T_INT4 number = 0;
        T_STR text = nullptr;
        TipcMsgSetCurrent(got, 0);
        ASSERT_TRUE(TipcMsgNextInt4(got, &number) && TipcMsgNextStr(got, &text));
        EXPECT_EQ(number, n);
        EXPECT_EQ(text, texts[n % 4]);
        TipcMsgDestroy(got);
      }
    };
    send_all(0);
    read_all(0);
    // Frames packed, then a switch-on of a: the frames before b's answer leave under the old
    // keys, what follows under the new.
    pack_all(1000);
    {
      Answerer answerer(pair.b);
      ASSERT_TRUE(TovSetEncryptionOn(pair.a, nullptr, 0));
      read_all(1000);
      round_trip(pair.a, -1);
    }
    send_all(2000);
    read_all(2000);
  }
}

// The routing callback a frame router stands in for, and a router that takes every packet but
// the one numbered 3, keeping the numbers and texts of what it saw.
void route_default(T_PTR, T_CB_DATA, T_PTR) {}
struct Routed {
  std::vector<std::pair<T_INT4, std::string>> taken;
};
bool take_all_but_3(T_IPC_CONN, const qs::ipc::FrameView &frame, T_PTR arg) {
  std::vector<uint64_t> copy(static_cast<size_t>(frame.size) / 8);
  std::memcpy(copy.data(), frame.packet, static_cast<size_t>(frame.size));
  T_IPC_BUF_STRUCT buf{copy.data(), 0, frame.size, frame.size, 1};
  T_IPC_MSG msg = qs::ipc::unpack_received(&buf, nullptr);
  if (msg == nullptr) return false;
  T_INT4 number = -1;
  T_STR text = nullptr;
  TipcMsgSetCurrent(msg, 0);
  const bool read = TipcMsgNextInt4(msg, &number) && TipcMsgNextStr(msg, &text);
  const bool take = read && number != 3;
  if (take) static_cast<Routed *>(arg)->taken.emplace_back(number, text);
  TipcMsgDestroy(msg);
  return take;
}

// Frames of the connection's cipher, once opened, go to the connection's frame router as plain
// packets do, with their contents intact; a packet the router refuses is queued, and so is
// everything behind it (the order stays), plain or encrypted alike.
TEST_F(ConnCryptTest, OpenedFramesGoToTheFrameRouterAsPlainPacketsDo) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    ConnPair pair;
    if (encrypted) {
      Answerer answerer(pair.b);
      ASSERT_TRUE(TovSetEncryptionOn(pair.a, nullptr, 0));
      round_trip(pair.a, -1);
    }
    Routed routed;
    pair.a->auto_gmd = T_FALSE;
    qs::ipc::conn_set_routing_cb(route_default);
    TipcConnDefaultCbCreate(pair.a, route_default, &routed);
    qs::ipc::conn_set_frame_router(pair.a, take_all_but_3, &routed);
    constexpr T_INT4 kSent = 6;
    pair.b->auto_flush_size = -1;
    for (T_INT4 n = 0; n < kSent; ++n) {
      T_IPC_MSG msg = qstest::test_msg(n, ("marker" + std::string(static_cast<size_t>(n) * 30, 'x')).c_str());
      ASSERT_TRUE(TipcConnMsgSend(pair.b, msg));
      TipcMsgDestroy(msg);
    }
    ASSERT_TRUE(TipcConnFlush(pair.b));
    T_INT4 queued = 0;
    for (int reads = 0; reads < 50; ++reads) {
      TipcConnGetNumQueued(pair.a, &queued);
      if (static_cast<T_INT4>(pair.a->frames_routed) + queued == kSent) break;
      ASSERT_TRUE(TipcConnRead(pair.a, 10.0)) << TutErrNumGet();
    }
    qs::ipc::conn_set_frame_router(pair.a, nullptr, nullptr);
    qs::ipc::conn_set_routing_cb(nullptr);
    EXPECT_EQ(pair.a->frames_routed, 3u);
    ASSERT_EQ(routed.taken.size(), 3u);
    for (T_INT4 n = 0; n < 3; ++n) {
      EXPECT_EQ(routed.taken[static_cast<size_t>(n)].first, n);
      EXPECT_EQ(routed.taken[static_cast<size_t>(n)].second, "marker" + std::string(static_cast<size_t>(n) * 30, 'x'));
    }
    for (T_INT4 n = 3; n < kSent; ++n) {
      T_IPC_MSG got = TipcConnMsgNext(pair.a, 0.0);
      ASSERT_NE(got, nullptr) << n;
      EXPECT_EQ(qstest::msg_number(got), n);
      TipcMsgDestroy(got);
    }
  }
}

// An encode callback that fails stops the send: nothing is written, the send is FALSE.
TEST_F(ConnCryptTest, AFailedEncodeStopsTheSend) {
  ConnPair pair;
  int not_a_record = 0;
  ASSERT_NE(TipcConnEncodeCbCreate(pair.a, TovEncodeCb, &not_a_record), nullptr);
  T_IPC_MSG msg = qstest::test_msg(1, "marker-plaintext");
  OutputCapture out;
  EXPECT_FALSE(TipcConnMsgSend(pair.a, msg));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  EXPECT_EQ(pair.a->write_buf.size, 0);
  EXPECT_NE(out.text().find("could not be encoded"), std::string::npos) << out.text();
  TipcMsgDestroy(msg);
}

}  // namespace
