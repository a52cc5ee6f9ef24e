// The server's writer threads in this process: batch after batch of connections handed to
// write_all, each written by exactly one thread, whole and in order, with the answer per
// connection true exactly when it took everything.  Batches follow each other closely (the
// threads catch the next one while they poll) and after pauses (they sleep and are woken); a
// connection whose peer does not read keeps what it could not write, in order, for later.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "../../ipc/conn_io.h"
#include "srvtest.h"
#include "srvwriters.h"

namespace {

class SrvWritersTest : public srvtest::SrvTest {
 protected:
  static void set_threads(int n) {
    T_OPTION option = TutOptionLookup("_server_writer_threads");
    ASSERT_NE(option, nullptr);
    ASSERT_TRUE(TutOptionSetNum(option, n));
    ASSERT_EQ(qs::srv::writers::count(), n);
  }

  // A connection as the server keeps a client's: it does not block, flushes only when asked.
  struct Peer {
    qstest::RawConn raw;
    std::vector<unsigned char> sent;      // every byte handed to the connection so far
    std::vector<unsigned char> received;  // what its peer read so far
  };
  std::vector<std::unique_ptr<Peer>> make_peers(size_t n) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < n; ++i) {
      auto p = std::make_unique<Peer>();
      EXPECT_NE(p->raw.conn, nullptr);
      if (p->raw.conn == nullptr) return {};
      TipcConnSetBlockMode(p->raw.conn, T_FALSE);
      TipcConnSetAutoFlushSize(p->raw.conn, -1);
      EXPECT_TRUE(qs::ipc::conn_writes_out(p->raw.conn));
      peers.push_back(std::move(p));
    }
    return peers;
  }
  // Queues one message on the connection and keeps its bytes as the peer must get them.
  static void queue(Peer &p, T_INT4 n, const std::string &text) {
    T_IPC_MSG msg = qstest::test_msg(n, text.c_str());
    const std::vector<unsigned char> bytes = qstest::wire_bytes(p.raw.conn, msg);
    ASSERT_TRUE(TipcConnMsgSend(p.raw.conn, msg));
    TipcMsgDestroy(msg);
    p.sent.insert(p.sent.end(), bytes.begin(), bytes.end());
  }
  static std::vector<T_IPC_CONN> conns_of(const std::vector<std::unique_ptr<Peer>> &peers) {
    std::vector<T_IPC_CONN> conns;
    for (const auto &p : peers) conns.push_back(p->raw.conn);
    return conns;
  }
  static void take_in(Peer &p) {
    const std::vector<unsigned char> got = p.raw.read_raw();
    p.received.insert(p.received.end(), got.begin(), got.end());
  }

  void TearDown() override {
    T_OPTION option = TutOptionLookup("_server_writer_threads");
    if (option != nullptr) TutOptionSetNum(option, 0.0);
    srvtest::SrvTest::TearDown();
  }
};

TEST_F(SrvWritersTest, EveryConnectionOfEveryBatchIsWrittenOnceWholeAndInOrder) {
  struct Case {
    int threads;
    size_t conns;
    int batches;
    int messages;  // per connection and batch
  };
  // Few connections many times over (each pass of a busy 5->5), many connections (a fan-out),
  // more threads than connections, the smallest batch the threads take.
  const Case cases[] = {{4, 5, 2000, 1}, {3, 100, 60, 3}, {8, 5, 300, 2}, {2, qs::srv::writers::kMinBatch, 500, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", connections " + std::to_string(c.conns));
    set_threads(c.threads);
    auto peers = make_peers(c.conns);
    ASSERT_EQ(peers.size(), c.conns);
    const std::vector<T_IPC_CONN> conns = conns_of(peers);
    std::vector<char> written;
    for (int b = 0; b < c.batches; ++b) {
      for (size_t i = 0; i < peers.size(); ++i)
        for (int m = 0; m < c.messages; ++m)
          queue(*peers[i], b, "c" + std::to_string(i) + "b" + std::to_string(b) + "m" + std::to_string(m));
      qs::srv::writers::write_all(conns, written);
      ASSERT_EQ(written.size(), conns.size());
      for (size_t i = 0; i < peers.size(); ++i) {
        ASSERT_EQ(written[i], 1) << "connection " << i << ", batch " << b;
        ASSERT_EQ(qs::ipc::conn_write_pending(conns[i]), 0) << "connection " << i << ", batch " << b;
        take_in(*peers[i]);
      }
    }
    for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i]->received, peers[i]->sent) << "connection " << i;
  }
}

TEST_F(SrvWritersTest, AConnectionWhosePeerDoesNotReadKeepsTheRestInOrder) {
  set_threads(4);
  auto peers = make_peers(6);
  ASSERT_EQ(peers.size(), 6u);
  // The stuck peer's socket holds little, so that it fills within a few batches.
  Peer &stuck = *peers[2];
  T_INT4 fd = -1;
  ASSERT_TRUE(TipcConnGetSocket(stuck.raw.conn, &fd));
  const int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(stuck.raw.raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::vector<T_IPC_CONN> conns = conns_of(peers);
  const std::string text(500, 'x');
  std::vector<char> written;
  bool refused = false;
  for (int b = 0; b < 200; ++b) {
    for (auto &p : peers) queue(*p, b, text);
    qs::srv::writers::write_all(conns, written);
    for (size_t i = 0; i < peers.size(); ++i) {
      if (peers[i].get() == &stuck) continue;
      ASSERT_EQ(written[i], 1) << "connection " << i << ", batch " << b;
      take_in(*peers[i]);
    }
    if (written[2] == 0) {
      refused = true;
      EXPECT_GT(qs::ipc::conn_write_pending(stuck.raw.conn), 0);
    }
  }
  ASSERT_TRUE(refused) << "the stuck peer's socket never filled";
  // Read from now on: what waited goes out, after what went before.
  for (int round = 0; round < 100000 && qs::ipc::conn_write_pending(stuck.raw.conn) > 0; ++round) {
    take_in(stuck);
    qs::srv::writers::write_all(conns, written);
  }
  take_in(stuck);
  EXPECT_EQ(qs::ipc::conn_write_pending(stuck.raw.conn), 0);
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i]->received, peers[i]->sent) << "connection " << i;
}

}  // namespace
