// Connections of one process used from different threads at once, each connection by one thread:
// a sender packing messages of several types and sizes on one connection while another thread
// reads and checks every message on another.  Messages are created and destroyed on both sides
// at once, so the message free list, the packing buffers and the per-thread caches of the
// receiving side are all in use by two threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connpair.h"

namespace {

constexpr int kPerSender = 2000;
constexpr T_INT4 kTypes[] = {9401, 9402, 9403};

T_IPC_MT burst_mt(T_INT4 num) {
  T_IPC_MT mt = TipcMtLookupByNum(num);
  return mt != nullptr ? mt : TipcMtCreate(("pairs_thread_" + std::to_string(num)).c_str(), num, "");
}

// The size of message n's variable field: mostly small, now and then one that grows every buffer
// it passes through.
T_INT4 body_size(T_INT4 n) { return n % 97 == 0 ? 100000 + n : (n * 53) % 3000; }

// Message n of one sender: its number, then by its type a text, a binary or an int4 array whose
// contents follow from n, sent to one of a few subjects.
T_IPC_MSG burst_msg(T_INT4 n) {
  const T_INT4 type = kTypes[n % 3];
  T_IPC_MSG msg = TipcMsgCreate(burst_mt(type));
  const std::string dest = "/pairs/" + std::to_string(n % 11);
  TipcMsgSetDest(msg, dest.c_str());
  TipcMsgAppendInt4(msg, n);
  const T_INT4 size = body_size(n);
  if (type == kTypes[0]) {
    std::string text(static_cast<size_t>(size), ' ');
    for (T_INT4 i = 0; i < size; ++i) text[static_cast<size_t>(i)] = static_cast<char>('a' + (n + i) % 26);
    TipcMsgAppendStr(msg, text.c_str());
  } else if (type == kTypes[1]) {
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    for (T_INT4 i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(n + i);
    TipcMsgAppendBinary(msg, bytes.data(), size);
  } else {
    std::vector<T_INT4> values(static_cast<size_t>(size / 4));
    for (size_t i = 0; i < values.size(); ++i) values[i] = n ^ static_cast<T_INT4>(i);
    TipcMsgAppendInt4Array(msg, values.data(), static_cast<T_INT4>(values.size()));
  }
  return msg;
}

// Whether `msg` is exactly message n of burst_msg; the first difference goes to `why`.
bool burst_matches(T_IPC_MSG msg, T_INT4 n, std::string *why) {
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  T_INT4 got = -1;
  TipcMsgSetCurrent(msg, 0);
  if (!TipcMsgNextInt4(msg, &got) || got != n || type != kTypes[n % 3]) {
    *why = "message " + std::to_string(got) + " of type " + std::to_string(type) + " where " + std::to_string(n) + " was due";
    return false;
  }
  const std::string dest = "/pairs/" + std::to_string(n % 11);
  if (msg->dest == nullptr || dest != msg->dest) {
    *why = "destination of " + std::to_string(n);
    return false;
  }
  const T_INT4 size = body_size(n);
  bool same = true;
  if (type == kTypes[0]) {
    T_STR text = nullptr;
    same = TipcMsgNextStr(msg, &text) && static_cast<T_INT4>(std::strlen(text)) == size;
    for (T_INT4 i = 0; same && i < size; ++i) same = text[i] == static_cast<char>('a' + (n + i) % 26);
  } else if (type == kTypes[1]) {
    T_PTR data = nullptr;
    T_INT4 got_size = -1;
    same = TipcMsgNextBinary(msg, &data, &got_size) && got_size == size;
    for (T_INT4 i = 0; same && i < size; ++i) same = static_cast<unsigned char *>(data)[i] == static_cast<unsigned char>(n + i);
  } else {
    T_INT4 *values = nullptr;
    T_INT4 count = -1;
    same = TipcMsgNextInt4Array(msg, &values, &count) && count == size / 4;
    for (T_INT4 i = 0; same && i < count; ++i) same = values[i] == (n ^ i);
  }
  if (!same) *why = "field of message " + std::to_string(n);
  return same;
}

// One direction: a thread sends the burst on `from`, another reads it on `to`, checks each
// message in order and processes it, so that the receiving connection's callback for the binary
// type counts it.  The first message found wrong is in `error` (empty when all arrived whole);
// the reader goes on draining after it, so that the sender is never left blocked.
struct Stream {
  Stream(T_IPC_CONN f, T_IPC_CONN t) : from(f), to(t) {}
  T_IPC_CONN from;
  T_IPC_CONN to;
  std::string error;
  int received = 0;
  int processed = 0;
};

void count_processed(T_PTR, T_CB_DATA, T_PTR arg) { ++static_cast<Stream *>(arg)->processed; }

void send_burst(Stream *s) {
  for (T_INT4 n = 0; n < kPerSender; ++n) {
    T_IPC_MSG msg = burst_msg(n);
    const bool sent = TipcConnMsgSend(s->from, msg) == T_TRUE;
    TipcMsgDestroy(msg);
    if (!sent) return;
  }
  TipcConnFlush(s->from);
}

void read_burst(Stream *s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (s->received < kPerSender && std::chrono::steady_clock::now() < deadline) {
    T_IPC_MSG msg = TipcConnMsgNext(s->to, 0.5);
    if (msg == nullptr) continue;
    std::string why;
    if (!burst_matches(msg, s->received, &why) && s->error.empty()) s->error = why;
    TipcConnMsgProcess(s->to, msg);
    TipcMsgDestroy(msg);
    ++s->received;
  }
  if (s->received < kPerSender && s->error.empty())
    s->error = "only " + std::to_string(s->received) + " messages before the deadline";
}

// Runs every stream at once, a sending and a reading thread for each.
void run_streams(std::vector<Stream> *streams) {
  for (Stream &s : *streams) ASSERT_NE(TipcConnProcessCbCreate(s.to, burst_mt(kTypes[1]), count_processed, &s), nullptr);
  std::vector<std::thread> threads;
  for (Stream &s : *streams) {
    threads.emplace_back(send_burst, &s);
    threads.emplace_back(read_burst, &s);
  }
  for (auto &t : threads) t.join();
  for (const Stream &s : *streams) {
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.received, kPerSender);
    EXPECT_EQ(s.processed, (kPerSender + 1) / 3);  // the numbers n with n % 3 == 1
  }
}

class ConnPairsThreadTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    ASSERT_TRUE(TipcInitThreads());
    for (T_INT4 type : kTypes) ASSERT_NE(burst_mt(type), nullptr);
  }
};

// One pair, either way, and two pairs at once with one stream in each direction (two threads
// packing on two connections while two others unpack).
TEST_F(ConnPairsThreadTest, EachConnectionOnItsOwnThreadKeepsEveryMessageWhole) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "b to a" : "a to b");
    qstest::ConnPair p;
    std::vector<Stream> streams{reverse ? Stream{p.b, p.a} : Stream{p.a, p.b}};
    run_streams(&streams);
  }
  SCOPED_TRACE("two pairs, both ways");
  qstest::ConnPair p, q;
  std::vector<Stream> streams{Stream{p.a, p.b}, Stream{q.b, q.a}};
  run_streams(&streams);
}

}  // namespace
