// One message's life per iteration: create from a standard type, append an int4, a real8, a
// 16-byte string and 64 bytes of binary data, read the four fields back, destroy.  With the
// free list the record and its buffers are reused, so no allocation happens in the loop.
// BM_MessageWireCycle is the whole life of a message that travels: created, the four fields
// appended, packed into a (reused) packet buffer, unpacked into a second message, its fields
// read, and both destroyed; with a destination subject (argument 1) or without (0).
#include <benchmark/benchmark.h>

#include <cstring>

#include "qsipc.h"

namespace {

void BM_MessageCycle(benchmark::State &state) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_NUMERIC_DATA);
  const char str[17] = "0123456789abcdef";
  char binary[64];
  std::memset(binary, 0x5a, sizeof(binary));
  for (auto _ : state) {
    T_IPC_MSG msg = TipcMsgCreate(mt);
    TipcMsgAppendInt4(msg, 42);
    TipcMsgAppendReal8(msg, 2.5);
    TipcMsgAppendStr(msg, str);
    TipcMsgAppendBinary(msg, binary, sizeof(binary));
    T_INT4 i4;
    T_REAL8 r8;
    T_STR s;
    T_PTR data;
    T_INT4 size;
    TipcMsgNextInt4(msg, &i4);
    TipcMsgNextReal8(msg, &r8);
    TipcMsgNextStr(msg, &s);
    TipcMsgNextBinary(msg, &data, &size);
    benchmark::DoNotOptimize(i4);
    benchmark::DoNotOptimize(r8);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(data);
    TipcMsgDestroy(msg);
  }
}
BENCHMARK(BM_MessageCycle);

void BM_MessageWireCycle(benchmark::State &state) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_NUMERIC_DATA);
  const char str[17] = "0123456789abcdef";
  char binary[64];
  std::memset(binary, 0x5a, sizeof(binary));
  const bool with_dest = state.range(0) != 0;
  T_IPC_BUF buf = TipcBufCreate(0);
  for (auto _ : state) {
    T_IPC_MSG msg = TipcMsgCreate(mt);
    if (with_dest) TipcMsgSetDest(msg, "/bench/subject");
    TipcMsgAppendInt4(msg, 42);
    TipcMsgAppendReal8(msg, 2.5);
    TipcMsgAppendStr(msg, str);
    TipcMsgAppendBinary(msg, binary, sizeof(binary));
    buf->size = 0;
    buf->current = 0;
    TipcBufMsgInsert(buf, msg, nullptr);
    T_IPC_MSG got = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
    T_INT4 i4;
    T_REAL8 r8;
    T_STR s;
    T_PTR data;
    T_INT4 size;
    TipcMsgNextInt4(got, &i4);
    TipcMsgNextReal8(got, &r8);
    TipcMsgNextStr(got, &s);
    TipcMsgNextBinary(got, &data, &size);
    benchmark::DoNotOptimize(i4);
    benchmark::DoNotOptimize(r8);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(data);
    TipcMsgDestroy(got);
    TipcMsgDestroy(msg);
  }
  TipcBufDestroy(buf);
}
BENCHMARK(BM_MessageWireCycle)->Arg(0)->Arg(1);

}  // namespace
