// The messaging library with thread support on: the free list and the type registry shared
// by several threads.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

class IpcThreadsTest : public QsTest {};

constexpr int kThreads = 6;

TEST_F(IpcThreadsTest, RegistryIsBuiltOnceUnderConcurrentFirstUse) {
  // Only the utility library's threads are on: the first use of the registry still builds it
  // exactly once while other threads wait.
  ASSERT_TRUE(TutInitThreads());
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (TipcMtLookupByNum(T_MT_CONN_INIT) != nullptr && TipcMtLookup("mon_server_conn_poll_result") != nullptr) {
        ++found;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(found, kThreads);
  EXPECT_EQ(TutHashGetSize(TipcGetMtNumTable()), 156);
}

TEST_F(IpcThreadsTest, MessagesAndTypesFromManyThreads) {
  ASSERT_TRUE(TipcInitThreads());
  ASSERT_TRUE(TipcInitThreads());
  constexpr int kTypes = 20;
  constexpr int kMessages = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kTypes; ++k) {
        std::string name = "thread_type_" + std::to_string(t) + "_" + std::to_string(k);
        T_INT4 num = 10000 + t * 100 + k;
        if (TipcMtCreate(name.c_str(), num, "int4 str { real8 }") == nullptr) ++failures;
        // Everybody tries one shared name: exactly one creation wins.
        TipcMtCreate("contended_type", 9999, "int4");
      }
      T_IPC_MT mt = TipcMtLookupByNum(T_MT_NUMERIC_DATA);
      for (int i = 0; i < kMessages; ++i) {
        T_IPC_MSG msg = TipcMsgCreate(mt);
        TipcMsgAppendInt4(msg, t * kMessages + i);
        TipcMsgAppendStr(msg, "a string long enough to go to the variable data");
        T_IPC_MSG copy = TipcMsgClone(msg);
        T_INT4 v = -1;
        if (!TipcMsgNextInt4(copy, &v) || v != t * kMessages + i) ++failures;
        TipcMsgDestroy(copy);
        TipcMsgDestroy(msg);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(TutHashGetSize(TipcGetMtNumTable()), 156 + kThreads * kTypes + 1);
  EXPECT_EQ(TutHashGetSize(TipcGetMtNameTable()), 156 + kThreads * kTypes + 1);
  EXPECT_NE(TipcMtLookup("contended_type"), nullptr);
}

}  // namespace
