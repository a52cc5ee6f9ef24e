// One message's life per iteration through the object binding, beside the same cycle through
// the C calls: create, append an int4, a real8, a 16-byte string and 64 bytes of binary data,
// read the four fields back, destroy.  The difference is what the binding adds per message.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qsipcobj.h"

namespace {

const char kStr[17] = "0123456789abcdef";

void BM_CallsCycle(benchmark::State &state) {
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_NUMERIC_DATA);
  char binary[64];
  std::memset(binary, 0x5a, sizeof(binary));
  for (auto _ : state) {
    T_IPC_MSG msg = TipcMsgCreate(mt);
    TipcMsgAppendInt4(msg, 42);
    TipcMsgAppendReal8(msg, 2.5);
    TipcMsgAppendStr(msg, kStr);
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
BENCHMARK(BM_CallsCycle);

void BM_StreamCycle(benchmark::State &state) {
  TipcMt mt(static_cast<T_INT4>(T_MT_NUMERIC_DATA));
  char binary[64];
  std::memset(binary, 0x5a, sizeof(binary));
  for (auto _ : state) {
    TipcMsg msg(mt);
    msg << 42 << 2.5 << kStr << SetSize(sizeof(binary)) << static_cast<T_PTR>(binary);
    T_INT4 i4;
    T_REAL8 r8;
    T_STR s;
    T_PTR data;
    msg >> i4 >> r8 >> s >> data >> Check;
    benchmark::DoNotOptimize(i4);
    benchmark::DoNotOptimize(r8);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_StreamCycle);

}  // namespace
