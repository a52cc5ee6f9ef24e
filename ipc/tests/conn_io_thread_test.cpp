// One connection used from several threads: senders share the write buffer (frames stay whole),
// and two readers share the queue (each message is taken exactly once).  A reader waiting
// inside one call for a frame that another thread writes in parts.
#include <sys/ioctl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn_record.h"
#include "connpair.h"
#include "tests/support/packet_support.h"

namespace {

constexpr int kSenders = 4;
constexpr int kPerSender = 2000;

class ConnIoThreadTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    ASSERT_TRUE(TipcInitThreads());
  }
};

TEST_F(ConnIoThreadTest, SendersAndReadersShareOneConnection) {
  qstest::test_mt();
  qstest::ConnPair p;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        T_IPC_MSG m = qstest::test_msg(s * kPerSender + i, "from a sender thread");
        TipcConnMsgSend(p.a, m);
        TipcMsgDestroy(m);
      }
      TipcConnFlush(p.a);
    });
  }
  std::mutex seen_lock;
  std::map<int, int> seen;
  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (taken.load() < kSenders * kPerSender) {
        T_IPC_MSG m = TipcConnMsgNext(p.b, 0.05);
        if (m == nullptr) continue;
        int n = qstest::msg_number(m);
        TipcMsgDestroy(m);
        std::lock_guard<std::mutex> hold(seen_lock);
        ++seen[n];
        ++taken;
      }
    });
  }
  for (auto &t : threads) t.join();
  for (auto &t : readers) t.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSenders * kPerSender));
  for (const auto &entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
}

}  // namespace

namespace {

// Bytes the socket holds that its reader has not received yet.
int unread_bytes(T_INT4 fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Frames written in parts, each part received by the reader before the next is written, arrive
// whole and in order while the reader waits inside one call, on the local link and over TCP:
// the receive of each part empties the link, and the reader must wait for the next one and read
// it (a frame that ends a part beside the start of the next, a part of one byte, a length word in
// two parts).
TEST_F(ConnIoThreadTest, FramesWrittenInPartsArriveWholeWhileTheReaderWaits) {
  qstest::test_mt();
  std::vector<packet_support::Bytes> frames;
  for (int i = 0; i < 3; ++i) {
    T_IPC_MSG m = qstest::test_msg(i, std::string(static_cast<size_t>(i) * 900 + 3, 'p').c_str());
    frames.push_back(packet_support::pack(m));
    TipcMsgDestroy(m);
  }
  packet_support::Bytes stream;
  for (const auto &f : frames) stream.insert(stream.end(), f.begin(), f.end());
  const size_t first = frames[0].size();
  const std::vector<size_t> cuts = {1, 3, first - 1, first + 2, first + 700, stream.size() - 1};
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "local");
    const std::string local = "io_parts_" + std::to_string(getpid());
    T_IPC_CONN server = tcp ? TipcConnCreateServerTcp(0) : TipcConnCreateServer(("local:_node:" + local).c_str());
    ASSERT_NE(server, nullptr);
    const std::string name =
        tcp ? "tcp:127.0.0.1:" + std::to_string(qstest::tcp_port(server->link)) : "local:_node:" + local;
    T_IPC_CONN client = nullptr;
    std::thread connecting([&] { client = TipcConnCreateClient(name.c_str()); });
    T_IPC_CONN reader = TipcConnAccept(server);
    connecting.join();
    TipcConnDestroy(server);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(TipcConnSetBlockMode(reader, T_FALSE));
    T_INT4 fd = -1;
    ASSERT_TRUE(TipcConnGetSocket(reader, &fd));
    std::atomic<bool> written{true};
    std::thread writer([&] {
      auto send = [&](size_t from, size_t to) {
        while (from < to) {
          const T_INT4 n = TipcLinkSend(client->link, stream.data() + from, static_cast<T_INT4>(to - from));
          if (n <= 0) return false;
          from += static_cast<size_t>(n);
        }
        return true;
      };
      size_t at = 0;
      for (size_t cut : cuts) {
        if (!send(at, cut)) written = false;
        at = cut;
        // The reader takes this part before the next is written.
        if (!qstest::wait_until([&] { return unread_bytes(fd) == 0; })) written = false;
      }
      if (!send(at, stream.size())) written = false;
    });
    std::vector<T_INT4> numbers;
    for (int i = 0; i < 3; ++i) {
      T_IPC_MSG m = TipcConnMsgNext(reader, 30.0);
      if (m == nullptr) break;
      numbers.push_back(qstest::msg_number(m));
      T_STR text = nullptr;
      TipcMsgSetCurrent(m, 1);
      EXPECT_TRUE(TipcMsgNextStr(m, &text) && std::string(text).size() == static_cast<size_t>(i) * 900 + 3) << i;
      TipcMsgDestroy(m);
    }
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(numbers, std::vector<T_INT4>({0, 1, 2}));
    TipcConnDestroy(reader);
    TipcConnDestroy(client);
  }
}

}  // namespace
