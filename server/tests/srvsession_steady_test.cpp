// The client's server session in its steady state against the real qsserver: once the first
// messages have gone through, publishing (TipcSrvMsgWrite, TipcSrvMsgSend of a message the caller
// made, each with TipcSrvFlush; to absolute and to relative subject names) and reading
// (TipcSrvMainLoop with a process callback, TipcSrvMsgNext) take no memory at all in the client,
// over TCP and over the local link.
// The allocations counted are the checked allocator's and every operator new of the process
// on the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "internal.h"
#include "qsipc.h"
#include "qstest.h"
#include "srvsessfix.h"

namespace {

thread_local uint64_t t_news = 0;  // operator new calls of this thread

// Everything the thread allocated: the checked allocator's blocks and operator new.
uint64_t allocated() { return qs::allocations() + t_news; }

}  // namespace

// The replacements hand out malloc'd blocks and free them: GCC's optimiser sees free() of what
// "operator new" returned and warns, not knowing that this operator new is malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t n) {
  ++t_news;
  if (void *p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// The type of the test's messages: an int4, a real8, a string and binary data.
T_IPC_MT steady_type() {
  T_IPC_MT mt = TipcMtLookupByNum(9131);
  return mt != nullptr ? mt : TipcMtCreate("steady_news", 9131, "int4 real8 str binary");
}

class SrvSessionSteadyTest : public srvtest::SessionServerTest {
 protected:
  void connect(const std::string &link) {
    ASSERT_TRUE(srvtest::client_session_options(link, "_steady_client"));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  }
  std::string tcp_link() const { return "tcp:127.0.0.1:" + std::to_string(server_->tcp_port()); }
};

// What the process callback saw: the count, and the last value and texts checked in place.
struct Seen {
  int count = 0;
  int bad = 0;
  T_INT4 last = -1;
  static void cb(T_PTR, T_CB_DATA data, T_PTR arg) {
    auto *seen = static_cast<Seen *>(arg);
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    T_INT4 v = -1;
    T_REAL8 r = 0;
    T_STR s = nullptr;
    T_STR dest = nullptr;
    TipcMsgSetCurrent(msg, 0);
    if (!TipcMsgNextInt4(msg, &v) || !TipcMsgNextReal8(msg, &r) || !TipcMsgNextStr(msg, &s) ||
        !TipcMsgGetDest(msg, &dest) || r != 2.5 || std::strcmp(s, "steady text") != 0 ||
        std::strcmp(dest, "/steady/news") != 0 || v != seen->last + 1) {
      ++seen->bad;
    }
    seen->last = v;
    ++seen->count;
  }
};

const char kBinary[40] = "binary bytes of the steady message";

// Waits (with a deadline) until the main loop has processed `n` messages in all.
bool main_loop_until(const Seen &seen, int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.count < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    TipcSrvCheck(T_IO_CHECK_READ, 1.0);
    TipcSrvMainLoop(0.0);
  }
  return true;
}

TEST_F(SrvSessionSteadyTest, PublishingAndReadingTakeNoMemoryOnceWarm) {
  enum class Send { kWrite, kSendOwn };
  enum class Read { kMainLoop, kMsgNext };
  const struct Case {
    const char *name;
    Send send;
    Read read;
    const char *dest;  // relative names are completed with the default prefix "/"
  } cases[] = {{"write+main loop", Send::kWrite, Read::kMainLoop, "/steady/news"},
               {"send+msg next", Send::kSendOwn, Read::kMsgNext, "/steady/news"},
               {"write+msg next, relative", Send::kWrite, Read::kMsgNext, "steady/news"},
               {"send+main loop, relative", Send::kSendOwn, Read::kMainLoop, "steady/news"}};
  for (const std::string &link : {tcp_link(), std::string("local:_node:QSSERVER")}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(link + " " + c.name);
      connect(link);
      Seen seen;
      ASSERT_NE(TipcConnProcessCbCreate(TipcSrvGetConn(), steady_type(), Seen::cb, &seen), nullptr);
      ASSERT_TRUE(TipcSrvSubjectSetSubscribe("/steady/news", T_TRUE));
      T_INT4 next = 0;
      int bad_reads = 0;
      // One message out and back; the callback sees it in the main loop, or the caller takes
      // it from TipcSrvMsgNext and checks it.
      auto one = [&]() -> bool {
        const T_INT4 v = next++;
        if (c.send == Send::kWrite) {
          if (!TipcSrvMsgWrite(c.dest, steady_type(), T_TRUE, T_IPC_FT_INT4, v, T_IPC_FT_REAL8, 2.5,
                               T_IPC_FT_STR, "steady text", T_IPC_FT_BINARY, kBinary,
                               static_cast<T_INT4>(sizeof(kBinary)), nullptr)) {
            return false;
          }
        } else {
          T_IPC_MSG msg = TipcMsgCreate(steady_type());
          bool ok = TipcMsgSetDest(msg, c.dest) && TipcMsgAppendInt4(msg, v) && TipcMsgAppendReal8(msg, 2.5) &&
                    TipcMsgAppendStr(msg, "steady text") &&
                    TipcMsgAppendBinary(msg, const_cast<char *>(kBinary), static_cast<T_INT4>(sizeof(kBinary))) &&
                    TipcSrvMsgSend(msg, T_TRUE);
          // The caller's message keeps the destination it was given.
          T_STR kept = nullptr;
          if (ok && (!TipcMsgGetDest(msg, &kept) || std::strcmp(kept, c.dest) != 0)) ++bad_reads;
          TipcMsgDestroy(msg);
          if (!ok) return false;
        }
        if (!TipcSrvFlush()) return false;
        if (c.read == Read::kMainLoop) return main_loop_until(seen, v + 1);
        T_IPC_MSG got = TipcSrvMsgNext(20.0);
        if (got == nullptr) return false;
        T_INT4 value = -1;
        T_STR dest = nullptr;
        if (!TipcMsgNextInt4(got, &value) || value != v || !TipcMsgGetDest(got, &dest) ||
            std::strcmp(dest, "/steady/news") != 0) {
          ++bad_reads;
        }
        TipcMsgDestroy(got);
        return true;
      };
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(one()) << TutErrStrGet() << server_->output();
      const uint64_t before = allocated();
      for (int i = 0; i < 300; ++i) {
        if (!one()) {
          ADD_FAILURE() << "message " << next << ": " << TutErrStrGet() << server_->output();
          break;
        }
      }
      const uint64_t taken = allocated() - before;
      EXPECT_EQ(taken, 0u);
      EXPECT_EQ(seen.bad, 0);
      EXPECT_EQ(bad_reads, 0);
      EXPECT_EQ(seen.count, c.read == Read::kMainLoop ? next : 0);
      ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
    }
  }
}

}  // namespace
