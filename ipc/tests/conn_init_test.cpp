// The handshake against a peer played by hand: the bytes the peer sends are written to the
// other end of a socket pair before the handshake runs, then what the handshake sent is read
// back from it.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "conn_record.h"
#include "ipctest.h"
#include "packet_support.h"
#include "pairlink.h"

namespace {

using packet_support::Bytes;
using qstest::IpcTest;
using qstest::OutputCapture;

class ConnInitTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    conn_ = peer_.take_conn("peer_conn");
  }
  void TearDown() override {
    TipcConnDestroy(conn_);
    IpcTest::TearDown();
  }
  void send(const Bytes &b) { ASSERT_TRUE(peer_.write_raw(b.data(), b.size())); }
  // Everything the handshake wrote to the peer.
  Bytes sent_by_us() {
    Bytes out;
    unsigned char buf[4096];
    for (;;) {
      ssize_t n = recv(peer_.raw, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  qstest::RawPeer peer_;
  T_IPC_CONN conn_ = nullptr;
};

void put32(Bytes &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes block(uint32_t version, uint32_t size, uint32_t int_format, uint32_t real_format) {
  Bytes b;
  for (uint32_t v : {version, size, int_format, real_format}) put32(b, v);
  return b;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

T_IPC_MSG conn_init_msg(const char *unique, const char *node, const char *user, T_INT4 pid, const char *arch) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONN_INIT));
  TipcMsgAppendStr(msg, unique);
  TipcMsgAppendStr(msg, node);
  TipcMsgAppendStr(msg, user);
  TipcMsgAppendInt4(msg, pid);
  TipcMsgAppendStr(msg, arch);
  return msg;
}

// The peer's conn_init as this host packs it (or as a big-endian host would).
Bytes conn_init(bool big_endian = false) {
  T_IPC_MSG msg = conn_init_msg("/peer/unique", "peerNode", "peerUser", 4242, "peerArch");
  Bytes b = packet_support::pack(msg);
  TipcMsgDestroy(msg);
  if (big_endian) packet_support::to_big_endian(b, 0);
  return b;
}

const Bytes kGoodBlock = block(69, 16, 0, 2);

// The warnings printed, without the prefix: each is the output call after a "WARNING: ".
std::vector<std::string> warnings(const OutputCapture &out) {
  std::vector<std::string> w;
  const auto &calls = out.calls();
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i] == "WARNING: ") w.push_back(calls[i + 1]);
  }
  return w;
}

TEST_F(ConnInitTest, BothEndsLearnEachOther) {
  ASSERT_TRUE(TipcConnSetReadSize(conn_, 1234));
  send(kGoodBlock + conn_init());
  ASSERT_TRUE(TipcConnSendInit(conn_));
  T_STR s = nullptr;
  TipcConnGetUniqueSubject(conn_, &s);
  EXPECT_STREQ(s, "/peer/unique");
  TipcConnGetNode(conn_, &s);
  EXPECT_STREQ(s, "peerNode");
  TipcConnGetUser(conn_, &s);
  EXPECT_STREQ(s, "peerUser");
  TipcConnGetArch(conn_, &s);
  EXPECT_STREQ(s, "peerArch");
  T_INT4 n = 0;
  TipcConnGetPid(conn_, &n);
  EXPECT_EQ(n, 4242);
  TipcConnGetIntFormat(conn_, &n);
  EXPECT_EQ(n, 0);
  TipcConnGetRealFormat(conn_, &n);
  EXPECT_EQ(n, 2);
  T_INT2 cf = 0;
  TipcConnGetCharFormat(conn_, &cf);
  EXPECT_EQ(cf, 437);
  EXPECT_EQ(conn_->peer_protocol_version, 69);
  EXPECT_GT(conn_->last_read_time, 0.0);
  EXPECT_GT(conn_->last_write_time, 0.0);
  TipcConnGetReadSize(conn_, &n);
  EXPECT_EQ(n, 1234);
  // Beside the claims, what the system says: here the peer is this very process.
  T_INT4 uid = 0, pid = 0;
  T_STR addr = s;
  ASSERT_TRUE(TipcConnGetPeerCredentials(conn_, &uid, &pid, &addr));
  EXPECT_EQ(uid, static_cast<T_INT4>(getuid()));
  EXPECT_EQ(pid, static_cast<T_INT4>(getpid()));
  EXPECT_EQ(addr, nullptr);

  // What we sent: the block in network byte order, then our own conn_init.
  Bytes ours = sent_by_us();
  ASSERT_GE(ours.size(), 16u + 40u);
  EXPECT_EQ(Bytes(ours.begin(), ours.begin() + 16), block(69, 16, TutGetIntFormat(), TutGetRealFormat()));
  T_IPC_MSG msg = packet_support::unpack(Bytes(ours.begin() + 16, ours.end()));
  ASSERT_NE(msg, nullptr);
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  EXPECT_EQ(type, T_MT_CONN_INIT);
  T_STR unique = nullptr, node = nullptr, user = nullptr, arch = nullptr;
  T_INT4 our_pid = 0;
  ASSERT_TRUE(TipcMsgNextStr(msg, &unique));
  ASSERT_TRUE(TipcMsgNextStr(msg, &node));
  ASSERT_TRUE(TipcMsgNextStr(msg, &user));
  ASSERT_TRUE(TipcMsgNextInt4(msg, &our_pid));
  ASSERT_TRUE(TipcMsgNextStr(msg, &arch));
  T_STRING here, me;
  EXPECT_STREQ(node, TutGetNodeName(here));
  EXPECT_STREQ(user, TutGetUserName(me));
  EXPECT_EQ(our_pid, static_cast<T_INT4>(getpid()));
  EXPECT_STREQ(arch, TutGetArch());
  EXPECT_STREQ(unique, TutOptionLookup("unique_subject") != nullptr ? TipcSubjectGetUnique() : "_null");
  TipcMsgDestroy(msg);
}

TEST_F(ConnInitTest, ABigEndianPeerIsUnderstood) {
  send(block(69, 16, 1, 2) + conn_init(true));
  ASSERT_TRUE(TipcConnSendInit(conn_));
  T_INT4 n = 0;
  TipcConnGetIntFormat(conn_, &n);
  EXPECT_EQ(n, 1);
  TipcConnGetPid(conn_, &n);
  EXPECT_EQ(n, 4242);
  T_STR s = nullptr;
  TipcConnGetNode(conn_, &s);
  EXPECT_STREQ(s, "peerNode");
}

TEST_F(ConnInitTest, AcceptedVersionsAndExtraBytes) {
  struct Row {
    uint32_t version;
    uint32_t size;
    uint32_t real_format;
    T_INT2 char_format;
  } rows[] = {{66, 16, 2, 437}, {67, 16, 0, 437}, {68, 16, 1, 437}, {69, 10016, 2, 437}, {0x7FFFFFFF, 17, 2, 437}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.version);
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    // The extra bytes are skipped, whatever they hold.
    Bytes extra(r.size - 16, 0xEE);
    Bytes bytes = block(r.version, r.size, 0, r.real_format) + extra + conn_init();
    ASSERT_TRUE(peer.write_raw(bytes.data(), bytes.size()));
    ASSERT_TRUE(TipcConnSendInit(conn));
    EXPECT_EQ(conn->peer_protocol_version, static_cast<T_INT2>(r.version & 0xFFFF));
    EXPECT_EQ(conn->peer_char_format, r.char_format);
    T_INT4 pid = 0;
    TipcConnGetPid(conn, &pid);
    EXPECT_EQ(pid, 4242);
    TipcConnDestroy(conn);
  }
}

TEST_F(ConnInitTest, APeerWithIbm370RealsWritesEbcdic) {
  for (uint32_t real_format : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(real_format);
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    Bytes bytes = block(69, 16, 1, real_format);
    ASSERT_TRUE(peer.write_raw(bytes.data(), bytes.size()));
    peer.end_writes();
    OutputCapture out;
    EXPECT_FALSE(TipcConnSendInit(conn));  // no conn_init follows
    EXPECT_EQ(conn->peer_real_format, static_cast<T_INT4>(real_format));
    EXPECT_EQ(conn->peer_char_format, real_format == 3 ? 37 : 437);
    // Strings from an EBCDIC peer are converted to this process's character format.
    EXPECT_EQ(conn->char_converter, TutCharFormatDriverLookup(conn->peer_char_format, TutGetCharFormatSystemDefault()));
    if (real_format == 3) {
      EXPECT_NE(conn->char_converter, nullptr);
    }
    TipcConnDestroy(conn);
  }
}

TEST_F(ConnInitTest, HostileBlocksAreRefusedWithOneWarning) {
  const std::string incompatible = "The two ends of the connection are NOT compatible.\n";
  struct Row {
    const char *what;
    Bytes bytes;
    std::string warning;
  } rows[] = {
      {"version 64", block(64, 16, 0, 2),
       "Connection c protocol version was 64 (should have been at least 65).\n" + incompatible},
      {"negative version", block(0xFFFFFFFF, 16, 0, 2),
       "Connection c protocol version was -1 (should have been at least 65).\n" + incompatible},
      {"version 65", block(65, 16, 0, 2), "Current code is not protocol compatible with original alpha test code.\n"},
      {"size 0", block(69, 0, 0, 2), "Connection c handshake size was 0 (should have been at least 16).\n" + incompatible},
      {"size 15", block(69, 15, 0, 2),
       "Connection c handshake size was 15 (should have been at least 16).\n" + incompatible},
      {"size 10017", block(69, 10017, 0, 2), "Impossible size 10001 of extra handshake info\nfrom connection c.\n"},
      // Sizes compare as unsigned numbers.
      {"size -1", block(69, 0xFFFFFFFF, 0, 2),
       "Impossible size 4294967279 of extra handshake info\nfrom connection c.\n"},
      {"int format 2", block(69, 16, 2, 2), "Connection c int_format was 2.\n" + incompatible},
      {"real format 4", block(69, 16, 0, 4), "Connection c real_format was 4.\n" + incompatible},
      {"real format -1", block(69, 16, 1, 0xFFFFFFFF), "Connection c real_format was -1.\n" + incompatible},
      {"5 bytes", Bytes(5, 0), "Could only recv 5/8 first bytes from connection c.\n"},
      {"11 bytes", Bytes(kGoodBlock.begin(), kGoodBlock.begin() + 11), "Could only recv 3/8 bytes from connection c.\n"},
      {"2 of 4 extra", block(69, 20, 0, 2) + Bytes(2, 0),
       "Could only recv 2/4 bytes of extra handshake info from connection c.\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    ASSERT_TRUE(peer.write_raw(r.bytes.data(), r.bytes.size()));
    peer.end_writes();  // nothing more will come
    OutputCapture out;
    EXPECT_FALSE(TipcConnSendInit(conn));
    EXPECT_EQ(warnings(out), std::vector<std::string>{r.warning});
    TipcConnDestroy(conn);
  }
}

TEST_F(ConnInitTest, APeerThatGoesAwayOrStaysSilent) {
  // Ends its side before sending anything: the link call failed, so its error follows.
  {
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    peer.end_writes();
    OutputCapture out;
    EXPECT_FALSE(TipcConnSendInit(conn));
    EXPECT_EQ(warnings(out), std::vector<std::string>{"Could only recv 0/8 first bytes from connection c.\n"});
    EXPECT_NE(out.text().find("Error was <" + std::string(TutErrNumToStr(T_ERR_END_OF_FILE)) + ">.\n"),
              std::string::npos);
    TipcConnDestroy(conn);
  }
  // Gone altogether: not even the block can be sent.
  {
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    peer.close_raw();
    OutputCapture out;
    EXPECT_FALSE(TipcConnSendInit(conn));
    EXPECT_EQ(warnings(out), std::vector<std::string>{"Could only send 0/16 bytes to connection c.\n"});
    TipcConnDestroy(conn);
  }
  // Silent: the budget of the whole handshake runs out.
  ASSERT_TRUE(qstest::set_num_option("_conn_init_timeout", 0.2));
  auto start = std::chrono::steady_clock::now();
  OutputCapture out;
  EXPECT_FALSE(TipcConnSendInit(conn_));
  EXPECT_EQ(warnings(out), std::vector<std::string>{"Could only recv 0/8 first bytes from connection peer_conn.\n"});
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ConnInitTest, ConnInitThatNeverComes) {
  ASSERT_TRUE(qstest::set_num_option("_conn_init_timeout", 0.2));
  send(kGoodBlock);
  OutputCapture out;
  EXPECT_FALSE(TipcConnSendInit(conn_));
  EXPECT_EQ(warnings(out),
            std::vector<std::string>{"Could not read CONN_INIT message from connection peer_conn:error = <" +
                                     std::string(TutErrNumToStr(T_ERR_TIMEOUT_REACHED)) + ">.\n"});
  // The block was understood before the wait ran out.
  EXPECT_EQ(conn_->peer_real_format, 2);
}

TEST_F(ConnInitTest, ConnInitsThatDoNotParse) {
  T_IPC_MT init = TipcMtLookupByNum(T_MT_CONN_INIT);
  auto packed = [](T_IPC_MSG msg) {
    Bytes b = packet_support::pack(msg);
    TipcMsgDestroy(msg);
    return b;
  };
  T_IPC_MSG four = conn_init_msg("u", "n", "us", 1, "a");
  TipcMsgSetNumFields(four, 4);
  T_IPC_MSG six = conn_init_msg("u", "n", "us", 1, "a");
  TipcMsgAppendStr(six, "more");
  T_IPC_MSG int_first = TipcMsgCreate(init);
  TipcMsgAppendInt4(int_first, 1);
  for (const char *s : {"n", "us"}) TipcMsgAppendStr(int_first, s);
  TipcMsgAppendInt4(int_first, 1);
  TipcMsgAppendStr(int_first, "a");
  T_IPC_MSG other_type = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  for (const char *s : {"u", "n", "us"}) TipcMsgAppendStr(other_type, s);
  TipcMsgAppendInt4(other_type, 1);
  TipcMsgAppendStr(other_type, "a");
  struct Row {
    const char *what;
    Bytes packet;
    T_INT4 err;
  } rows[] = {
      {"4 fields", packed(four), 0},
      {"6 fields", packed(six), 0},
      {"int4 for a str", packed(int_first), T_ERR_FT_MISMATCH},
      {"another type", packed(other_type), 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    Bytes bytes = kGoodBlock + r.packet;
    ASSERT_TRUE(peer.write_raw(bytes.data(), bytes.size()));
    OutputCapture out;
    EXPECT_FALSE(TipcConnSendInit(conn));
    EXPECT_EQ(warnings(out), std::vector<std::string>{"Could not parse CONN_INIT message from connection c:error = <" +
                                                      std::string(TutErrNumToStr(r.err)) + ">.\n"});
    // The peer stays unknown.
    EXPECT_STREQ(conn->node, "<NO NODE>");
    TipcConnDestroy(conn);
  }
}

TEST_F(ConnInitTest, CorruptFirstFrames) {
  Bytes bad_magic = conn_init();
  bad_magic[4] ^= 0xFF;
  Bytes huge;
  put32(huge, 0x7FFFFFF8);
  Bytes tiny;
  put32(tiny, 0);
  // A length in the peer's order: this peer is little-endian.
  std::reverse(huge.begin(), huge.end());
  struct Row {
    const char *what;
    Bytes frame;
  } rows[] = {{"length 0", tiny}, {"length 2 GB", huge}, {"no fingerprint", bad_magic}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    Bytes bytes = kGoodBlock + r.frame;
    ASSERT_TRUE(peer.write_raw(bytes.data(), bytes.size()));
    OutputCapture out;
    EXPECT_FALSE(TipcConnSendInit(conn));
    EXPECT_EQ(warnings(out), std::vector<std::string>{"Could not read CONN_INIT message from connection c:error = <" +
                                                      std::string(TutErrNumToStr(T_ERR_MSG_CORRUPT)) + ">.\n"});
    TipcConnDestroy(conn);
  }
}

TEST_F(ConnInitTest, WhatFollowsTheConnInitStaysForTheOwner) {
  T_IPC_MSG next = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(next, "echo hello");
  Bytes following = packet_support::pack(next);
  TipcMsgDestroy(next);
  send(kGoodBlock + conn_init() + following);
  ASSERT_TRUE(TipcConnSendInit(conn_));
  Bytes rest(following.size() + 8, 0);
  T_INT4 n = TipcLinkRecvTimeout(conn_->link, rest.data(), static_cast<T_INT4>(following.size()), 5.0);
  ASSERT_EQ(n, static_cast<T_INT4>(following.size()));
  rest.resize(following.size());
  EXPECT_EQ(rest, following);
}

TEST_F(ConnInitTest, ArgumentChecks) {
  EXPECT_FALSE(TipcConnSendInit(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_IPC_CONN bare = TipcConnCreate();
  EXPECT_FALSE(TipcConnSendInit(bare));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  TipcConnDestroy(bare);
}

}  // namespace

namespace {

// The handshake in steps, as a caller serving many peers drives it: a peer whose bytes come one
// at a time, with an extra block part and something after its conn_init, is waited for without
// blocking at every byte and understood at the last one; what follows stays on the link.
TEST_F(ConnInitTest, TheHandshakeInStepsTakesWhatEachStepBrings) {
  T_IPC_MSG next = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(next, "after");
  Bytes following = packet_support::pack(next);
  TipcMsgDestroy(next);
  Bytes bytes = block(69, 20, 0, 2) + Bytes{9, 9, 9, 9} + conn_init();
  qs::ipc::Handshake *hs = qs::ipc::handshake_start(conn_, 0.0);
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(qs::ipc::handshake_continue(hs), qs::ipc::HandshakeResult::kWaiting);
  for (size_t i = 0; i < bytes.size(); ++i) {
    Bytes one{bytes[i]};
    if (i + 1 == bytes.size()) one = one + following;
    send(one);
    auto start = std::chrono::steady_clock::now();
    qs::ipc::HandshakeResult r = qs::ipc::handshake_continue(hs);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(r, i + 1 == bytes.size() ? qs::ipc::HandshakeResult::kDone : qs::ipc::HandshakeResult::kWaiting) << i;
  }
  qs::ipc::handshake_free(hs);
  EXPECT_STREQ(conn_->unique_subject, "/peer/unique");
  EXPECT_EQ(conn_->pid, 4242);
  EXPECT_EQ(conn_->peer_protocol_version, 69);
  Bytes rest(following.size(), 0);
  ASSERT_EQ(TipcLinkRecvTimeout(conn_->link, rest.data(), static_cast<T_INT4>(rest.size()), 5.0),
            static_cast<T_INT4>(rest.size()));
  EXPECT_EQ(rest, following);
}

// The thread's task for the wait runs once, while the handshake waits for the peer: here the
// task is what the peer sends, so the handshake only completes because it ran there.  A
// handshake that need not wait leaves it, and the task ends with the object that set it.
TEST_F(ConnInitTest, TheWaitTaskRunsOnceWhileTheHandshakeWaits) {
  struct Peer {
    qstest::RawPeer *raw;
    int runs = 0;
  } peer{&peer_};
  // Without the task the handshake would wait this long for nothing.
  ASSERT_TRUE(qstest::set_num_option("_conn_init_timeout", 5.0));
  auto answer = [](void *arg) {
    auto *p = static_cast<Peer *>(arg);
    ++p->runs;
    const Bytes bytes = kGoodBlock + conn_init();
    p->raw->write_raw(bytes.data(), bytes.size());
  };
  {
    const qs::ipc::HandshakeWaitTask task(answer, &peer);
    ASSERT_TRUE(TipcConnSendInit(conn_));
    EXPECT_EQ(peer.runs, 1);
    EXPECT_STREQ(conn_->unique_subject, "/peer/unique");
    // Run and dropped: the next wait does not run it again.
    qs::ipc::HandshakeWaitTask::run_pending();
    EXPECT_EQ(peer.runs, 1);
  }
  // The peer's bytes are there before the handshake: nothing to wait for, the task stays for a
  // handshake that waits and goes with its object.
  qstest::RawPeer other;
  T_IPC_CONN conn = other.take_conn();
  ASSERT_TRUE(other.write_raw(kGoodBlock.data(), kGoodBlock.size()));
  const Bytes init = conn_init();
  ASSERT_TRUE(other.write_raw(init.data(), init.size()));
  {
    const qs::ipc::HandshakeWaitTask task(answer, &peer);
    EXPECT_TRUE(TipcConnSendInit(conn));
    EXPECT_EQ(peer.runs, 1);
  }
  qs::ipc::HandshakeWaitTask::run_pending();
  EXPECT_EQ(peer.runs, 1);
  TipcConnDestroy(conn);
}

// A step that gives up: the warning of the piece still missing, and error 9.
TEST_F(ConnInitTest, AHandshakeInStepsThatRunsOutOfTime) {
  struct Row {
    const char *what;
    Bytes bytes;
    std::string warning;
  } rows[] = {
      {"3 bytes of the block", Bytes(3, 0), "Could only recv 3/8 first bytes from connection c.\n"},
      {"the block", kGoodBlock,
       "Could not read CONN_INIT message from connection c:error = <" + std::string(TutErrNumToStr(T_ERR_TIMEOUT_REACHED)) +
           ">.\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    qstest::RawPeer peer;
    T_IPC_CONN conn = peer.take_conn();
    ASSERT_TRUE(peer.write_raw(r.bytes.data(), r.bytes.size()));
    qs::ipc::Handshake *hs = qs::ipc::handshake_start(conn, 0.0);
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(qs::ipc::handshake_continue(hs), qs::ipc::HandshakeResult::kWaiting);
    OutputCapture out;
    qs::ipc::handshake_time_out(hs);
    EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
    EXPECT_EQ(warnings(out), std::vector<std::string>{r.warning});
    // Given up: nothing more happens.
    EXPECT_EQ(qs::ipc::handshake_continue(hs), qs::ipc::HandshakeResult::kFailed);
    qs::ipc::handshake_free(hs);
    TipcConnDestroy(conn);
  }
}

}  // namespace
