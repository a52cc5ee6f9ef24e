// Ring buffer queries: finding headers and entries by time, spans and counts, the entry
// iterator, change and time-stepped traversals, window extremes, value comparison and dumps.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qstest.h"
#include "ringtest.h"

namespace {

using namespace ringtest;
using RingQueryTest = RingFixture;
using qstest::OutputCapture;

// A print function with this signature has no argument for a destination, so the text is gathered
// here. Each test must clear it before the output it wants to compare.
std::string g_printed;
// Appends, because one dump is printed through several calls. A single call is cut to 511
// characters by the local buffer.
void print_to_string(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  g_printed += buf;
}

// Gives the time a name, because the lookup takes its address and a temporary has none.
T_RING_ENTRY find(T_RING_HEADER h, double t) {
  T_TIME_STRUCT tt = ts(t);
  return TutRingFindTime(h, &tt);
}

// The entry must not be null; walk() checks that before it calls this.
std::pair<double, double> pair_of(T_RING_ENTRY e) { return {secs(e->time), real_of(e)}; }

// Every result of a time-stepped traversal, (-1, -1) standing for NULL, up to its end.
Entries walk(T_RING_CONTEXT ctx, T_RING_ENTRY first, std::vector<bool> *done = nullptr) {
  Entries out;
  T_RING_ENTRY e = first;
  // The limit ends the loop if a traversal never reports its end; the comparison in the test then
  // fails instead of hanging.
  for (int guard = 0; guard < 100; ++guard) {
    out.push_back(e != nullptr ? pair_of(e) : std::make_pair(-1.0, -1.0));
    T_BOOL d = T_FALSE;
    // Read before the next step, so that done[i] belongs to the entry in out[i].
    TutRingContextGetDone(ctx, &d);
    if (done != nullptr) done->push_back(d != T_FALSE);
    e = TutRingTravNext(ctx);
    // A null alone does not end the walk, since steps before the data begins also give null. Only
    // null together with the done flag does. The last entry was stored at the top of the loop, so
    // it is not lost when the flag came with it.
    if (e == nullptr && (ctx->flags & T_RING_CTX_DONE) != 0) break;
  }
  return out;
}

// ---- finding ----------------------------------------------------------------------------------

TEST_F(RingQueryTest, FindTimeGivesTheEntryInEffect) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  archive(b, 0.5, 5, 1);  // initial value
  T_RING_HEADER h = add(b, 100, 0, 8);
  TutRingSetTimeRepeat(h, T_TRUE);
  // Time 2 is archived twice, with 20 and then 21, and a lookup there must give the later one.
  for (auto [t, v] : Entries{{1, 10}, {2, 20}, {2, 21}, {4, 40}}) archive(b, t, v);
  // A time between two entries gives the earlier one, so 1.5 gives the entry at 1. Times after the
  // newest give the newest. 0.7 lies before the header's first entry and falls back to the initial
  // value from 0.5.
  struct Case {
    double t;
    std::pair<double, double> expected;
  } cases[] = {{1.5, {1, 10}}, {2, {2, 21}}, {3, {2, 21}}, {4, {4, 40}}, {9, {4, 40}}, {1, {1, 10}}, {0.7, {0.5, 5}}};
  for (const auto &c : cases) {
    T_RING_ENTRY e = find(h, c.t);
    ASSERT_NE(e, nullptr) << c.t;
    EXPECT_EQ(pair_of(e), c.expected) << c.t;
  }
  // Compares the pointers, so the result must be the buffer's own initial entry and not an equal
  // copy.
  EXPECT_EQ(find(h, 0.7), b->initial_value);

  T_RING_BUFFER bare = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER bh = add(bare, 100, 0, 4);
  EXPECT_EQ(find(bh, 1), nullptr) << "an empty header without an initial value";
  archive(bare, 3, 3);
  EXPECT_EQ(find(bh, 1), nullptr) << "before the oldest entry, without an initial value";
  EXPECT_EQ(find(nullptr, 1), nullptr);
}

TEST_F(RingQueryTest, FindBufferTakesTheFinestHeaderThatReachesBackFarEnough) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_TIME_STRUCT at = ts(5);
  EXPECT_EQ(TutRingFindBuffer(b, &at), nullptr) << "no headers";
  EXPECT_EQ(TutRingFindTimeEntry(b, &at), nullptr);
  archive(b, 0, 99, 1);
  EXPECT_EQ(TutRingFindTimeEntry(b, &at), b->initial_value) << "without headers: the initial value";
  // The fine header keeps just two entries and the other keeps all ten, so after archiving 1 to 10
  // they reach back to 9 and to 1.
  T_RING_HEADER zero = add_fixed(b, 0, 2);
  T_RING_HEADER one = add(b, 1000, 1, 100);
  EXPECT_EQ(TutRingFindBuffer(b, &at), nullptr) << "the finest header is empty";
  EXPECT_FALSE(TutRingBuffHasData(b));
  // The initial value also serves as the current entry while the headers are empty.
  EXPECT_EQ(TutRingCurrentEntry(b), b->initial_value);
  for (int t = 1; t <= 10; ++t) archive(b, t, t);
  ASSERT_TRUE(TutRingBuffHasData(b));
  EXPECT_EQ(pair_of(TutRingCurrentEntry(b)), std::make_pair(10.0, 10.0));
  // 9 is the oldest entry of the fine header and still belongs to it. 8.5 is older and goes to the
  // other header, and 0.5 is older than both, so there is no header for it.
  struct Case {
    double t;
    T_RING_HEADER header;
  } cases[] = {{9.5, zero}, {9, zero}, {8.5, one}, {1, one}, {0.5, nullptr}};
  for (const auto &c : cases) {
    at = ts(c.t);
    EXPECT_EQ(TutRingFindBuffer(b, &at), c.header) << c.t;
  }
  // The fine header starts at 9, so 3.5 is looked up in the other one, where the entry at 3 is in
  // effect.
  at = ts(3.5);
  EXPECT_EQ(pair_of(TutRingFindTimeEntry(b, &at)), std::make_pair(3.0, 3.0));
}

// ---- spans, counts and the iterator -----------------------------------------------------------

TEST_F(RingQueryTest, SpansAndCounts) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER zero = add(b, 100, 0, 8);
  T_RING_HEADER coarse = add(b, 100, 10, 8);
  // Filled with sevens so that the zero below proves that a failed call clears the output.
  T_TIME_STRUCT span = {7, 7};
  EXPECT_EQ(TutRingZeroSpan(b), 0);
  EXPECT_FALSE(TutRingBufferSpan(zero, &span));
  EXPECT_EQ(secs(span), 0.0);
  EXPECT_FALSE(TutRingMaxSpan(b, &span));
  EXPECT_EQ(TutRingGetChanges(zero, 1), nullptr);
  for (int t = 1; t <= 3; ++t) archive(b, t, t);
  EXPECT_EQ(TutRingZeroSpan(b), 3);
  EXPECT_EQ(TutRingNumChanges(zero), 3);
  // The first entry is at 1, so with the time at 10.5 the span is 10.5 - 1 = 9.5, although the
  // newest entry is at 3.
  TutSetCurrentTime(10.5);
  ASSERT_TRUE(TutRingBufferSpan(zero, &span));
  EXPECT_EQ(secs(span), 9.5) << "to the current time when it is later";
  ASSERT_TRUE(TutRingMaxSpan(b, &span));
  EXPECT_EQ(secs(span), 9.5) << "the coarse header reaches back to the first value";
  // The entries at 1, 2 and 3 all fall within one step of 10, so 2 and 3 do not each get a slot.
  EXPECT_EQ(TutRingNumChanges(coarse), 2) << "its second entry holds the latest value of the interval";
  // This changes the unit of the span for the same data: from here on it is 3 entries instead of
  // 9.5 seconds.
  TutRingSetValueRepeat(zero, T_TRUE);
  ASSERT_TRUE(TutRingBufferSpan(zero, &span));
  EXPECT_EQ(secs(span), 3.0) << "a value-repeat header counts its entries";
  // The number counts back from the newest entry. 0 gives the one at 3 and 2 the one at 1; 10 is
  // more than there is and stops at the oldest, and a negative number gives the newest.
  struct Case {
    int n;
    double t;
  } cases[] = {{0, 3}, {1, 2}, {2, 1}, {10, 1}, {-1, 3}};
  for (const auto &c : cases) EXPECT_EQ(secs(TutRingGetChanges(zero, c.n)->time), c.t) << c.n;

  T_RING_BUFFER nozero = make(T_RING_TYPE_NUMERIC);
  add(nozero, 10, 1, 4);
  archive(nozero, 1, 1);
  EXPECT_EQ(TutRingZeroSpan(nozero), 0) << "no zero-increment header";
}

TEST_F(RingQueryTest, NextEntryIteratesOldestFirst) {
  // A header starts an iteration and returns its oldest entry; null asks for the next entry of the
  // iteration under way. That position is kept between calls, so the order of the calls in this
  // test matters.
  EXPECT_EQ(TutRingNextEntry(nullptr), nullptr) << "no iteration under way";
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add_fixed(b, 0, 3);
  EXPECT_EQ(TutRingNextEntry(h), nullptr) << "an empty header";
  archive(b, 1, 1);
  EXPECT_EQ(secs(TutRingNextEntry(h)->time), 1.0);
  EXPECT_EQ(TutRingNextEntry(nullptr), nullptr);
  // Asking again after the end gives null again and does not start over.
  EXPECT_EQ(TutRingNextEntry(nullptr), nullptr);
  // Three slots receive five entries, so 4 and 5 overwrite the oldest and the order in memory is
  // no longer the order in time.
  for (int t = 2; t <= 5; ++t) archive(b, t, t);
  EXPECT_EQ(contents(h), (Entries{{3, 3}, {4, 4}, {5, 5}})) << "a wrapped ring";
  // Starts an iteration on purpose, so that the reallocation below happens in the middle of it.
  TutRingNextEntry(h);
  ASSERT_TRUE(TutRingReallocArray(h, 6));
  EXPECT_EQ(TutRingNextEntry(nullptr), nullptr) << "a header whose array changed ends the iteration";
  EXPECT_EQ(contents(h), (Entries{{3, 3}, {4, 4}, {5, 5}}));
  // The new array has the entries in time order from its first slot, so the newest of three is at
  // index 2.
  EXPECT_EQ(h->newest, &h->start[2]);
  // The array now has 6 slots, and asking for 4 is refused even though the three entries would
  // fit.
  EXPECT_FALSE(TutRingReallocArray(h, 4));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
}

// ---- traversals -------------------------------------------------------------------------------

TEST_F(RingQueryTest, TimeSteppedTraversalGivesOneEntryPerStep) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  add(b, 100, 0, 8);
  archive(b, 0, 1);
  archive(b, 1.5, 2);
  T_RING_CONTEXT_STRUCT ctx;
  T_TIME_STRUCT start = ts(0);
  T_TIME_STRUCT inc = ts(1);
  T_TIME_STRUCT span = ts(3);
  std::vector<bool> done;
  // The steps are at 0, 1, 2 and 3, and each gives the entry in effect: the one from 0 twice, then
  // the one from 1.5 twice. The done flag comes up with the last entry, not one call later. The
  // init call fills ctx before walk() begins to read it.
  Entries steps = walk(&ctx, TutRingTravInit(b, &start, &inc, &span, &ctx), &done);
  EXPECT_EQ(steps, (Entries{{0, 1}, {0, 1}, {1.5, 2}, {1.5, 2}}));
  EXPECT_EQ(done, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(TutRingTravNext(&ctx), nullptr) << "over";

  std::vector<double> seen;
  // Returning 0 asks the traversal to go on.
  auto collect = [](T_RING_ENTRY e, T_PTR arg) -> int {
    static_cast<std::vector<double> *>(arg)->push_back(secs(e->time));
    return 0;
  };
  EXPECT_EQ(TutRingTraverse(b, &start, &inc, &span, collect, &seen), 0);
  EXPECT_EQ(seen, (std::vector<double>{0, 0, 1.5, 1.5}));
  // Any other result stops the traversal and becomes its return value. The entry at 1.5 has 1 as
  // its whole seconds, so 42 comes back at the third step.
  auto stop_at_change = [](T_RING_ENTRY e, T_PTR) -> int { return e->time.sec == 1 ? 42 : 0; };
  EXPECT_EQ(TutRingTraverse(b, &start, &inc, &span, stop_at_change, nullptr), 42);

  g_printed.clear();
  TutRingPrintTraversal(print_to_string, b, &start, &inc, &span);
  // The first number on each line is the time of the step and the second is the time of the entry,
  // which is why 1.000000 stands beside 0.000000.
  EXPECT_EQ(g_printed,
            "0.000000 Time: 0.000000 1\n1.000000 Time: 0.000000 1\n2.000000 Time: 1.500000 2\n"
            "3.000000 Time: 1.500000 2\n");
}

TEST_F(RingQueryTest, TraversalBeforeTheDataStartsWhenDataBegins) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  add(b, 100, 0, 8);
  archive(b, 2, 7);
  archive(b, 3.5, 8);
  T_RING_CONTEXT_STRUCT ctx;
  T_TIME_STRUCT start = ts(0);
  T_TIME_STRUCT inc = ts(1);
  T_TIME_STRUCT span = ts(4);
  // The steps at 0 and 1 have no value to give. The step at 2 meets the first entry, 3 still gives
  // it, and 4 gives the one from 3.5.
  EXPECT_EQ(walk(&ctx, TutRingTravInit(b, &start, &inc, &span, &ctx)),
            (Entries{{-1, -1}, {-1, -1}, {2, 7}, {2, 7}, {3.5, 8}}));

  // Without a header there is no data at all, which differs from a late start: the context is
  // marked as having no data and is done at once.
  T_RING_BUFFER none = make(T_RING_TYPE_NUMERIC);
  EXPECT_EQ(TutRingTravInit(none, &start, &inc, &span, &ctx), nullptr);
  // The mask keeps the check from depending on other flags that may be set with this one.
  EXPECT_EQ(ctx.flags & T_RING_CTX_NO_DATA, T_RING_CTX_NO_DATA);
  EXPECT_EQ(TutRingTravNext(&ctx), nullptr);
  T_BOOL d = T_FALSE;
  ASSERT_TRUE(TutRingContextGetDone(&ctx, &d));
  EXPECT_TRUE(d);
  EXPECT_EQ(TutRingTravNext(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutRingContextGetDone(nullptr, &d));
}

TEST_F(RingQueryTest, HistoryTraversalStandsOnTheInitialValueUntilTheHistoryBegins) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_CONTEXT_STRUCT ctx;
  T_TIME_STRUCT start = ts(0);
  T_TIME_STRUCT inc = ts(1);
  T_TIME_STRUCT span = ts(5);
  EXPECT_EQ(TutRingHistTravInit(b, &start, &inc, &span, &ctx), nullptr);
  EXPECT_EQ(ctx.flags & T_RING_CTX_DONE, T_RING_CTX_DONE) << "no history";
  archive(b, 0, 9, 1);
  // Moves the current time past the history times 2 and 4, so these are archived as past values.
  TutSetCurrentTime(100);
  for (auto [t, v] : Entries{{2, 5}, {4, 1}}) {
    T_TIME_STRUCT tt = ts(t);
    ASSERT_TRUE(TutRingArchiveHistoryData(b, &tt, &v, 2, 0));
  }
  // Steps 0 and 1 come before the history and give the initial 9. Steps 2 and 3 give the 5, and 4
  // and 5 give the 1.
  EXPECT_EQ(walk(&ctx, TutRingHistTravInit(b, &start, &inc, &span, &ctx)),
            (Entries{{0, 9}, {0, 9}, {2, 5}, {2, 5}, {4, 1}, {4, 1}}));
  T_TIME_STRUCT hist_span;
  // The result is 4 - 2 = 2, although the current time is 100. An ordinary header would be
  // measured up to that time.
  ASSERT_TRUE(TutRingBufferSpan(b->hist_buff, &hist_span));
  EXPECT_EQ(secs(hist_span), 2.0) << "newest minus first, whatever the current time";
}

TEST_F(RingQueryTest, ChangeTraversalStepsThroughTheLastChanges) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add_fixed(b, 0, 5);
  TutRingSetTimeRepeat(h, T_TRUE);
  for (int t = 1; t <= 7; ++t) archive(b, t, t);  // a wrapped ring holding 3 .. 7
  T_RING_CONTEXT_STRUCT ctx;
  // The first number says how many changes before the newest to begin, the second how many to
  // give. Two before 7 is 5, and three changes from there are 5, 6 and 7.
  EXPECT_EQ(walk(&ctx, TutRingZeroTravInit(b, 2, 3, &ctx)), (Entries{{5, 5}, {6, 6}, {7, 7}}));
  EXPECT_EQ(TutRingTravNext(&ctx), nullptr);

  OutputCapture out;
  // Both numbers are too large for the five entries held. Each is reduced with a warning of its
  // own, so the traversal starts at the oldest and gives all five.
  EXPECT_EQ(walk(&ctx, TutRingZeroTravInit(b, 10, 9, &ctx)), (Entries{{3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}));
  EXPECT_EQ(out.text(),
            "WARNING: First change (10) too big: buffer only has 5 changes\n"
            "WARNING: Too many changes requested: 9, only have 5\n");

  T_RING_BUFFER coarse = make(T_RING_TYPE_NUMERIC);
  add(coarse, 10, 1, 4);
  archive(coarse, 1, 1);
  EXPECT_EQ(TutRingZeroTravInit(coarse, 0, 1, &ctx), nullptr) << "no zero-increment header";
  // A buffer can hold data and still be marked this way, because this kind of traversal reads only
  // a header without an increment.
  EXPECT_EQ(ctx.flags & T_RING_CTX_NO_DATA, T_RING_CTX_NO_DATA);

  // Without time repeat the changes are counted from the covered span, but never beyond the
  // entries held.
  T_RING_BUFFER plain = make(T_RING_TYPE_NUMERIC);
  add(plain, 100, 0, 8);
  // The entries lie ten seconds apart, so the seconds they cover far exceed their number. This is
  // where the limit to the entries held matters.
  for (int t = 1; t <= 3; ++t) archive(plain, t * 10, t);
  // The capture still holds the two warnings from above.
  out.clear();
  // Five changes back is reduced to the oldest entry, at 10, and the count of 1 then gives that
  // entry alone.
  EXPECT_EQ(walk(&ctx, TutRingZeroTravInit(plain, 5, 1, &ctx)), (Entries{{10, 1}}));
  EXPECT_EQ(out.text(), "WARNING: First change (5) too big: buffer only has 3 changes\n");
}

TEST_F(RingQueryTest, ZeroIncrementTimeTraversalStopsAtNewest) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  add(b, 100, 0, 8);
  for (int t = 1; t <= 3; ++t) archive(b, t, t);
  T_RING_CONTEXT_STRUCT ctx;
  T_TIME_STRUCT start = ts(1.5);
  T_TIME_STRUCT zero = ts(0);
  T_TIME_STRUCT span = ts(1000);
  // With a zero step the traversal moves from entry to entry. It begins with the entry in effect
  // at 1.5, which is the one at 1, and ends at 3 because the data ends there, long before the span
  // of 1000.
  EXPECT_EQ(walk(&ctx, TutRingTravInit(b, &start, &zero, &span, &ctx)), (Entries{{1, 1}, {2, 2}, {3, 3}}));
}

// ---- extremes ---------------------------------------------------------------------------------

TEST_F(RingQueryTest, MaxMinKeepsTheEarliestOfEqualExtremes) {
  struct Case {
    T_INT4 type;
  } cases[] = {{T_RING_TYPE_NUMERIC}, {T_RING_TYPE_INTEGER}, {T_RING_TYPE_FLOAT}};
  for (const auto &c : cases) {
    T_RING_BUFFER b = make(c.type);
    add(b, 100, 0, 8);
    // The lowest value 1 is at times 2 and 4 and the highest value inside the window, 3, at 1 and
    // 3, so the test can tell which of the equal ones is kept.
    const double values[] = {3, 1, 3, 1, 9};
    for (int i = 0; i < 5; ++i) {
      TutSetCurrentTime(i + 1);
      T_TIME_STRUCT t = ts(i + 1);
      T_REAL8 r = values[i];
      T_INT4 n = static_cast<T_INT4>(values[i]);
      T_REAL4 f = static_cast<T_REAL4>(values[i]);
      // The archive call takes an untyped pointer, so it must point to a variable of exactly the
      // buffer's type.
      void *v = c.type == T_RING_TYPE_NUMERIC ? static_cast<void *>(&r)
                : c.type == T_RING_TYPE_INTEGER ? static_cast<void *>(&n)
                                                 : static_cast<void *>(&f);
      ASSERT_NE(TutRingArchiveValue(b, &t, v, 2, 0), nullptr);
    }
    T_TIME_STRUCT start = ts(1);
    T_TIME_STRUCT span = ts(4);  // the window ends at 5, the time of the 9
    T_TIME_STRUCT inc = ts(1);
    T_RING_ENTRY lo = nullptr;
    T_RING_ENTRY hi = nullptr;
    ASSERT_TRUE(TutRingGetMaxMin(b, &start, &span, &inc, &lo, &hi)) << c.type;
    EXPECT_EQ(secs(lo->time), 2.0) << c.type;
    // The expected maximum is the 3 at time 1 and not the 9, so an entry exactly at the end of the
    // window does not count.
    EXPECT_EQ(secs(hi->time), 1.0) << c.type;
  }
  T_RING_BUFFER s = make(T_RING_TYPE_STRING);
  T_TIME_STRUCT t = ts(0);
  T_RING_ENTRY lo = nullptr;
  T_RING_ENTRY hi = nullptr;
  // Strings have no order to take extremes from, so the call fails whatever the window.
  EXPECT_FALSE(TutRingGetMaxMin(s, &t, &t, &t, &lo, &hi));
}

TEST_F(RingQueryTest, MaxMinWindowBeginsWhereDataBegins) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  // The window runs from 7 to 17 in steps of 2, that is 7, 9, 11 and so on, while the data will
  // begin at 10.
  T_TIME_STRUCT start = ts(7);
  T_TIME_STRUCT span = ts(10);
  T_TIME_STRUCT inc = ts(2);
  T_RING_ENTRY lo = nullptr;
  T_RING_ENTRY hi = nullptr;
  EXPECT_FALSE(TutRingGetMaxMin(b, &start, &span, &inc, &lo, &hi)) << "no data and no initial value";
  // With only an initial value it is both the minimum and the maximum, even though no header
  // exists.
  archive(b, 0, 50, 1);
  ASSERT_TRUE(TutRingGetMaxMin(b, &start, &span, &inc, &lo, &hi));
  EXPECT_EQ(lo, b->initial_value);
  EXPECT_EQ(hi, b->initial_value);
  add(b, 100, 0, 8);
  for (auto [t, v] : Entries{{10, 4}, {11.5, 8}, {14, 2}, {18, 0}}) archive(b, t, v);
  // The first step at or after 10 is 11: the 4 is in effect there, the 0 is after the window.
  ASSERT_TRUE(TutRingGetMaxMin(b, &start, &span, &inc, &lo, &hi));
  EXPECT_EQ(pair_of(lo), std::make_pair(14.0, 2.0));
  // The 8 from 11.5 lies between two steps and is still found, so the search looks at entries and
  // not only at the step times.
  EXPECT_EQ(pair_of(hi), std::make_pair(11.5, 8.0));
  // This window ends at 9, before the first entry at 10.
  T_TIME_STRUCT short_span = ts(2);
  EXPECT_TRUE(TutRingGetMaxMin(b, &start, &short_span, &inc, &lo, &hi))
      << "a window that ends before the data gives the initial value";
  EXPECT_EQ(lo, b->initial_value);
}

TEST_F(RingQueryTest, HistoryMaxMin) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_TIME_STRUCT start = ts(0);
  T_TIME_STRUCT span = ts(10);
  T_TIME_STRUCT inc = ts(1);
  T_RING_ENTRY lo = nullptr;
  T_RING_ENTRY hi = nullptr;
  // Unlike the ordinary search, this one needs archived history and has nothing to report before
  // that.
  EXPECT_FALSE(TutRingGetHistMaxMin(b, &start, &span, &inc, &lo, &hi)) << "no history";
  TutSetCurrentTime(100);
  for (auto [t, v] : Entries{{2, 5}, {4, 1}, {6, 8}}) {
    T_TIME_STRUCT tt = ts(t);
    TutRingArchiveHistoryData(b, &tt, &v, 2, 0);
  }
  ASSERT_TRUE(TutRingGetHistMaxMin(b, &start, &span, &inc, &lo, &hi));
  EXPECT_EQ(pair_of(lo), std::make_pair(4.0, 1.0));
  EXPECT_EQ(pair_of(hi), std::make_pair(6.0, 8.0));
  // The window now runs from 0 to 2. The first history entry is at 2, which is not inside it, so
  // the call fails instead of giving that entry.
  span = ts(2);
  EXPECT_FALSE(TutRingGetHistMaxMin(b, &start, &span, &inc, &lo, &hi)) << "the window ends before 3";
  span = ts(10);
  // A step of zero leaves no grid of times to round up to, so the full window finds the same
  // maximum as before.
  inc = ts(0);
  ASSERT_TRUE(TutRingGetHistMaxMin(b, &start, &span, &inc, &lo, &hi)) << "a zero step starts at the first entry";
  EXPECT_EQ(pair_of(hi), std::make_pair(6.0, 8.0));
}

// ---- values and dumps -------------------------------------------------------------------------

TEST_F(RingQueryTest, EntriesEqualComparesValuesInsideTheArray) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add(b, 100, 0, 8);
  // Lets the second 4 be kept as an entry of its own, so that start[0] and start[1] hold equal
  // values at different times.
  TutRingSetValueRepeat(h, T_TRUE);
  for (auto [t, v] : Entries{{1, 4}, {2, 4}, {3, 5}}) archive(b, t, v);
  // A copy with the same time and value but an address outside the header's array.
  T_RING_ENTRY_STRUCT outside = h->start[0];
  struct Case {
    // Equal values at different times count as equal. The copy is not equal to the entry it was
    // made from, nor even to itself, so both pointers must lie inside the array before the values
    // matter.
    T_RING_ENTRY a, b;
    T_BOOL equal;
  } cases[] = {{&h->start[0], &h->start[0], T_TRUE},
               {&h->start[0], &h->start[1], T_TRUE},
               {&h->start[0], &h->start[2], T_FALSE},
               {&h->start[0], &outside, T_FALSE},
               {&outside, &outside, T_FALSE}};
  for (const auto &c : cases) EXPECT_EQ(TutRingEntriesEqual(h, c.a, c.b), c.equal);
  EXPECT_FALSE(TutRingEntriesEqual(nullptr, &h->start[0], &h->start[0]));
  // Clears all fields, so the value holds a null pointer where a string entry would have its
  // holder.
  T_RING_ENTRY_STRUCT bare{};
  EXPECT_EQ(TutRingValuePtr(&bare, T_RING_TYPE_STRING), nullptr) << "a string entry without a holder";
}

TEST_F(RingQueryTest, DumpPrintsTheHeaderAndItsSlots) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC, "temp");
  T_RING_HEADER h = add(b, 10, 0, 3);
  g_printed.clear();
  EXPECT_STREQ(TutRingDumpBuffer(print_to_string, h), "temp");
  EXPECT_EQ(g_printed, "Buffer dump: Name: temp Min span: 10.000000, Incr: 0.000000, size: 3\nBuffer Empty\n");
  archive(b, 1, 1.5);
  archive(b, 2, 2.5);
  g_printed.clear();
  TutRingDumpBuffer(print_to_string, h);
  // The arrow marks the newest entry. Two of the three slots are used, and the unused one is not
  // printed.
  EXPECT_EQ(g_printed,
            "Buffer dump: Name: temp Min span: 10.000000, Incr: 0.000000, size: 3\n"
            "Actual Span: 1.000000, type: numeric fixed: 0, time rep: 0, value rep: 0\n"
            "Entry: 1 Time: 1.000000 1.5\n"
            "--> Entry: 2 Time: 2.000000 2.5\n");
  archive(b, 3, 3.5);
  archive(b, 4, 4.5);
  // Replaces the span in the second line of the dump by the number of entries. The size has become
  // 4 because the header is not fixed and grew for the fourth entry.
  TutRingSetValueRepeat(h, T_TRUE);
  g_printed.clear();
  TutRingDumpBuffer(print_to_string, h);
  EXPECT_EQ(g_printed,
            "Buffer dump: Name: temp Min span: 10.000000, Incr: 0.000000, size: 4\n"
            "Num Entries: 4.000000, type: numeric fixed: 0, time rep: 0, value rep: 1\n"
            "Entry: 1 Time: 1.000000 1.5\n"
            "Entry: 2 Time: 2.000000 2.5\n"
            "Entry: 3 Time: 3.000000 3.5\n"
            "--> Entry: 4 Time: 4.000000 4.5\n");

  T_RING_BUFFER unnamed = make(T_RING_TYPE_NUMERIC, nullptr);
  g_printed.clear();
  // A fixed header is listed with a minimum span of zero, since it was given a number of slots and
  // not a time to cover.
  EXPECT_STREQ(TutRingDumpBuffer(print_to_string, add_fixed(unnamed, 1, 2)), "Unnamed");
  EXPECT_EQ(g_printed, "Buffer dump: Name: Unnamed Min span: 0.000000, Incr: 1.000000, size: 2\nBuffer Empty\n");
}

TEST_F(RingQueryTest, PrintRbeFormatsEachType) {
  // A string value is stored as a pointer to a holder and a numeric one as a pointer to a double,
  // while the smaller types sit in the union itself. Both variables must therefore live as long as
  // the cases that point to them.
  T_RING_STRING_STRUCT holder = {const_cast<char *>("level high"), 1};
  T_REAL8 real = 0.125;
  struct Case {
    T_INT4 type;
    T_RING_VALUE value;
    const char *text;
  } cases[] = {
      {T_RING_TYPE_BOOLEAN, {.int4 = 1}, "Time: 3.000004 1\n"},
      {T_RING_TYPE_INTEGER, {.int4 = -7}, "Time: 3.000004 -7\n"},
      {T_RING_TYPE_FLOAT, {.real4 = 0.25F}, "Time: 3.000004 0.25\n"},
      {T_RING_TYPE_NUMERIC, {.ptr = &real}, "Time: 3.000004 0.125\n"},
      {T_RING_TYPE_STRING, {.ptr = &holder}, "Time: 3.000004 level high\n"},
  };
  for (const auto &c : cases) {
    T_RING_ENTRY_STRUCT e{};
    // 3 seconds and 4 microseconds must print as 3.000004. Without padding with zeros it would
    // read as 3.4.
    e.time = {3, 4};
    e.value = c.value;
    // The status is set to show that it does not appear in the printed line.
    e.status = 2;
    g_printed.clear();
    TutRingPrintRbe(print_to_string, &e, c.type);
    EXPECT_EQ(g_printed, c.text) << c.type;
  }
}

// ---- checked-build assertions -----------------------------------------------------------------

TEST_F(RingQueryTest, TraversalStartsAndExtremesAssertTheirArguments) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_TIME_STRUCT t = ts(1);
  // One second below zero, used as a start and as a span, both of which must be at least zero.
  T_TIME_STRUCT minus = {-1, 0};
  T_RING_CONTEXT_STRUCT ctx;
  T_RING_ENTRY e = nullptr;
  struct Case {
    const char *name;
    std::function<void()> call;
    // The text is matched as a regular expression. The asterisk is therefore escaped, and a dot
    // stands in for each parenthesis, which would otherwise open or close a group.
    const char *text;
  } cases[] = {
      {"no buffer", [&] { TutRingTravInit(nullptr, &t, &t, &t, &ctx); }, "Assertion <ring_buf != NULL> failed"},
      {"no context", [&] { TutRingHistTravInit(b, &t, &t, &t, nullptr); }, "Assertion <context != NULL> failed"},
      {"no change context", [&] { TutRingZeroTravInit(b, 0, 1, nullptr); }, "Assertion <context != NULL> failed"},
      {"negative start", [&] { TutRingTravInit(b, &minus, &t, &t, &ctx); }, "Assertion <T_TIME_GEC.\\*start, 0, 0.> failed"},
      {"negative span", [&] { TutRingGetMaxMin(b, &t, &minus, &t, &e, &e); }, "Assertion <T_TIME_GEC.\\*span, 0, 0.> failed"},
      {"no output", [&] { TutRingGetHistMaxMin(b, &t, &t, &t, nullptr, &e); }, "Assertion <emin && emax> failed"},
  };
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The call is stored as a function and runs only in the child process, so the assertion ends
    // the child and the loop goes on with the next case.
    EXPECT_DEATH((qstest::stdout_to_stderr(), c.call()), c.text);
  }
}

}  // namespace
