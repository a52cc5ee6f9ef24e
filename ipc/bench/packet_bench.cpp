// Packing messages into wire packets and unpacking them again: the 4-field message of the
// message benchmark (an int4, a real8, a 16-byte string and 64 bytes of binary data) and a
// 20-field message (five rounds of the same four fields).  The packet buffer is reused, and the
// unpacked messages go back to the free list, so the loop allocates nothing.  A received message
// (one unpacked from its packet) is packed again field by field and, as the server forwards
// it, with its fields copied as they came.
#include <benchmark/benchmark.h>

#include <cstring>

#include "msgfwd.h"
#include "qsipc.h"

namespace {

T_IPC_MSG make(int rounds) {
  static const char str[17] = "0123456789abcdef";
  static char binary[64];
  std::memset(binary, 0x5a, sizeof(binary));
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_NUMERIC_DATA));
  TipcMsgSetDest(msg, "/bench/subject");
  for (int i = 0; i < rounds; ++i) {
    TipcMsgAppendInt4(msg, 42 + i);
    TipcMsgAppendReal8(msg, 2.5 * i);
    TipcMsgAppendStr(msg, str);
    TipcMsgAppendBinary(msg, binary, sizeof(binary));
  }
  return msg;
}

// Packs the message again and again into one buffer, then destroys it.
void pack_loop(benchmark::State &state, T_IPC_MSG msg) {
  T_IPC_BUF buf = TipcBufCreate(0);
  for (auto _ : state) {
    buf->size = 0;
    TipcBufMsgInsert(buf, msg, nullptr);
    benchmark::DoNotOptimize(buf->data);
  }
  state.counters["bytes"] = buf->size;
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
}

void BM_Pack(benchmark::State &state) { pack_loop(state, make(static_cast<int>(state.range(0)))); }

void BM_Unpack(benchmark::State &state) {
  T_IPC_MSG msg = make(static_cast<int>(state.range(0)));
  T_IPC_BUF buf = TipcBufCreate(0);
  TipcBufMsgInsert(buf, msg, nullptr);
  for (auto _ : state) {
    buf->current = 0;
    T_IPC_MSG got = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
    benchmark::DoNotOptimize(got);
    TipcMsgDestroy(got);
  }
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
}

void BM_PackUnpack(benchmark::State &state) {
  T_IPC_MSG msg = make(static_cast<int>(state.range(0)));
  T_IPC_BUF buf = TipcBufCreate(0);
  for (auto _ : state) {
    buf->size = 0;
    buf->current = 0;
    TipcBufMsgInsert(buf, msg, nullptr);
    T_IPC_MSG got = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
    benchmark::DoNotOptimize(got);
    TipcMsgDestroy(got);
  }
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
}

// In place the message is read-only over the packet's bytes; it is handed back by clearing
// the flag, as the reader that owns the buffer does.
void BM_PackUnpackInPlace(benchmark::State &state) {
  T_IPC_MSG msg = make(static_cast<int>(state.range(0)));
  T_IPC_BUF buf = TipcBufCreate(0);
  for (auto _ : state) {
    buf->size = 0;
    buf->current = 0;
    TipcBufMsgInsert(buf, msg, nullptr);
    T_IPC_MSG got = TipcBufMsgNext(buf, T_TRUE, nullptr, T_FALSE);
    benchmark::DoNotOptimize(got);
    got->read_only = 0;
    TipcMsgDestroy(got);
  }
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
}

// Arguments: rounds of the four fields (1: the 4-field message, 5: the 20-field message).
// The message as a receiver holds it: unpacked from its packet.
T_IPC_MSG received(int rounds) {
  T_IPC_MSG built = make(rounds);
  T_IPC_BUF buf = TipcBufCreate(0);
  TipcBufMsgInsert(buf, built, nullptr);
  T_IPC_MSG msg = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
  TipcBufDestroy(buf);
  TipcMsgDestroy(built);
  return msg;
}

void pack_received(benchmark::State &state, bool forward) {
  T_IPC_MSG msg = received(static_cast<int>(state.range(0)));
  qs::ipc::ForwardScope scope(forward ? msg : nullptr);
  pack_loop(state, msg);
}

void BM_PackReceived(benchmark::State &state) { pack_received(state, false); }
void BM_ForwardReceived(benchmark::State &state) { pack_received(state, true); }

BENCHMARK(BM_Pack)->Arg(1)->Arg(5);
BENCHMARK(BM_PackReceived)->Arg(1)->Arg(5);
BENCHMARK(BM_ForwardReceived)->Arg(1)->Arg(5);
BENCHMARK(BM_Unpack)->Arg(1)->Arg(5);
BENCHMARK(BM_PackUnpack)->Arg(1)->Arg(5);
BENCHMARK(BM_PackUnpackInPlace)->Arg(1)->Arg(5);

}  // namespace
