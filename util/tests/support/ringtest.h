// Helpers shared by the ring buffer tests: exact times, numeric entries and headers.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "qstest.h"

namespace ringtest {

inline T_TIME_STRUCT ts(double s) {
  T_TIME_STRUCT t;
  t.sec = static_cast<T_INT4>(std::floor(s));
  t.usec = static_cast<T_INT4>(std::llround((s - t.sec) * 1e6));
  if (t.usec == 1000000) {
    ++t.sec;
    t.usec = 0;
  }
  return t;
}
inline double secs(const T_TIME_STRUCT &t) { return t.sec + t.usec / 1e6; }

inline double real_of(T_RING_ENTRY e) { return *static_cast<T_REAL8 *>(TutRingValuePtr(e, T_RING_TYPE_NUMERIC)); }

using Entries = std::vector<std::pair<double, double>>;  // (time, value) oldest first

// The header's entries through the process-wide iterator.
inline Entries contents(T_RING_HEADER h) {
  Entries out;
  for (T_RING_ENTRY e = TutRingNextEntry(h); e != nullptr; e = TutRingNextEntry(nullptr)) {
    out.emplace_back(secs(e->time), real_of(e));
  }
  return out;
}

inline T_RING_HEADER add(T_RING_BUFFER b, double span, double inc, T_INT4 size) {
  T_TIME_STRUCT s = ts(span);
  T_TIME_STRUCT i = ts(inc);
  return TutRingAddBuffer(b, &s, &i, size);
}

inline T_RING_HEADER add_fixed(T_RING_BUFFER b, double inc, T_INT4 size) {
  T_TIME_STRUCT i = ts(inc);
  return TutRingAddFixedBuffer(b, size, &i);
}

// Archives a numeric value as a replay would: the current time follows the data.
inline T_RING_ENTRY archive(T_RING_BUFFER b, double t, double v, T_INT2 status = T_RING_STATUS_RUNTIME) {
  TutSetCurrentTime(t);
  T_TIME_STRUCT tt = ts(t);
  return TutRingArchiveValue(b, &tt, &v, status, 0);
}

// What the overwrite callbacks saw: (time, value) of the entry about to change.
inline void record_overwrite(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_RING_OVERWRITE_CB_DATA>(data);
  static_cast<Entries *>(arg)->emplace_back(secs(d->entry->time), real_of(d->entry));
}

// Each test starts with the grid anchored at 0 and the current time 0; the buffers made through
// make() are destroyed after it.
class RingFixture : public qstest::QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    T_TIME_STRUCT zero = {0, 0};
    TutRingSetStartTime(&zero);
    TutSetCurrentTime(0.0);
  }
  void TearDown() override {
    for (T_RING_BUFFER b : buffers_) T_FREE(TutRingDestroy(b), "ring buffer");
    QsTest::TearDown();
  }
  T_RING_BUFFER make(T_INT4 type, const char *name = "temp") {
    T_RING_BUFFER b = TutRingCreate(type, name);
    if (b != nullptr) buffers_.push_back(b);
    return b;
  }

 private:
  std::vector<T_RING_BUFFER> buffers_;
};

}  // namespace ringtest
