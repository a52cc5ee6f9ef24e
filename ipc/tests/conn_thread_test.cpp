// Several threads sending on one connection: the write mutex keeps every packet whole.
#include <thread>
#include <vector>

#include "qstest.h"
#include "wire_internal.h"

namespace {

// Four threads each send 300 messages on one connection, whose packets pile up in its write
// buffer. Once all have joined, the main thread unpacks that same buffer and checks each number
// against its destination.
TEST(ConnThreadTest, ConcurrentSendsKeepPacketsWhole) {
  ASSERT_TRUE(TipcInitThreads());
  T_IPC_CONN conn = qs::ipc::conn_create("shared");
  // Keeps the packets in the write buffer, where the read loop below looks for them.
  conn->auto_flush_size = -1;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([conn, t] {
      for (int i = 0; i < kEach; ++i) {
        T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
        TipcMsgSetHeaderStrEncode(msg, T_TRUE);
        std::string dest = "/thread/" + std::to_string(t) + "/" + std::to_string(i % 7);
        TipcMsgSetDest(msg, dest.c_str());
        // Unique across threads, 0 to 1199, so the number alone identifies sender and iteration.
        TipcMsgAppendInt4(msg, t * kEach + i);
        EXPECT_TRUE(TipcConnMsgSend(conn, msg));
        TipcMsgDestroy(msg);
      }
    });
  }
  for (auto &th : threads) th.join();
  std::vector<int> seen(kThreads * kEach, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    T_IPC_MSG got = TipcBufMsgNext(&conn->write_buf, T_FALSE, conn, T_TRUE);
    ASSERT_NE(got, nullptr) << TutErrNumGet();
    T_INT4 v = -1;
    ASSERT_TRUE(TipcMsgNextInt4(got, &v));
    ASSERT_GE(v, 0);
    ASSERT_LT(v, kThreads * kEach);
    ++seen[v];
    // Rebuilds the destination from the number: 610 is thread 2, iteration 10, so "/thread/2/3".
    std::string want = "/thread/" + std::to_string(v / kEach) + "/" + std::to_string(v % kEach % 7);
    EXPECT_EQ(want, got->dest);
    TipcMsgDestroy(got);
  }
  // A lost packet would leave a 0 here, a repeated one a 2.
  for (int v : seen) EXPECT_EQ(v, 1);
  // Every destination was numbered once.
  EXPECT_EQ(conn->out_subject_last, kThreads * 7);
  qs::ipc::conn_destroy(conn);
}

}  // namespace
