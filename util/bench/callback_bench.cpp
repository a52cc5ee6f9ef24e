// Cost of the callback machinery that every connection and server event runs through.
#include <benchmark/benchmark.h>

#include <qsutil.h>

namespace {

// Does nothing, so the time reported for a list call is that of the dispatch, not of work done in
// the callbacks.
void noop_cb(T_PTR, T_CB_DATA, T_PTR) {}

void BM_CbListCall3(benchmark::State &state) {
  T_CB_LIST list = TutCbListCreate(nullptr, nullptr);
  int args[3];
  for (int &a : args) TutCbListCbCreate(list, noop_cb, &a);
  T_CB_DATA_STRUCT data{};
  // Creating, filling and destroying the list stay outside this loop and so outside the measured
  // time.
  for (auto _ : state) TutCbListCall(list, nullptr, &data);
  TutCbListDestroy(list);
}
BENCHMARK(BM_CbListCall3);

void BM_HashLookupStr(benchmark::State &state) {
  T_HASH_TABLE t = TutHashCreateStr(1024);
  static char keys[1000][16];
  for (int i = 0; i < 1000; ++i) {
    snprintf(keys[i], sizeof keys[i], "/subject/%d", i);
    TutHashInsert(t, keys[i], keys[i]);
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TutHashLookup(t, keys[i]));
    // Index 999 wraps to 0, so each lookup asks for a key that was inserted.
    i = (i + 1) % 1000;
  }
  TutHashDestroy(t, nullptr, nullptr);
}
BENCHMARK(BM_HashLookupStr);

}  // namespace
