// One message's life per iteration: create from a standard type, append an int4, a real8, a
// 16-byte string and 64 bytes of binary data, read the four fields back, destroy.  With the
// free list the record and its buffers are reused, so no allocation happens in the loop.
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

}  // namespace
