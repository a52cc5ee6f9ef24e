// Ring buffers: creating buffers and headers, the increment grid, storing, growth and its cap,
// overwrites and their callbacks, late values and the history, deletion, void values and their
// free function.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qstest.h"
#include "ringtest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;
using namespace ringtest;

using RingTest = RingFixture;

// ---- buffers and headers ----------------------------------------------------------------------

TEST_F(RingTest, CreateTakesTheListedTypesOnly) {
  // A null name is allowed and stays null in the buffer. A new buffer has no headers, so
  // increments must be added before values can be kept as a series.
  for (T_INT4 type : {T_RING_TYPE_VOID, T_RING_TYPE_BOOLEAN, T_RING_TYPE_ENUM, T_RING_TYPE_NUMERIC,
                      T_RING_TYPE_STRING, T_RING_TYPE_FLOAT, T_RING_TYPE_INTEGER}) {
    T_RING_BUFFER b = make(type, nullptr);
    ASSERT_NE(b, nullptr) << type;
    EXPECT_EQ(b->type, type);
    EXPECT_EQ(b->name, nullptr);
    EXPECT_EQ(TutDqFirst(b->headers), nullptr);
  }
  // These codes lie outside the accepted set. Creation fails with a null result, an error number
  // and one warning. The capture is made anew in each pass, so the exact text comparison sees that
  // pass's warning alone.
  for (T_INT4 type : {3, 16, -1}) {
    OutputCapture out;
    EXPECT_EQ(TutRingCreate(type, "x"), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
    EXPECT_EQ(out.text(), "WARNING: TutRingCreate: invalid type <" + std::to_string(type) +
                              "> requested (using double)\n");
  }
}

// The start time goes in and comes out through caller-owned structs, with seconds and microseconds
// kept separately. Both functions report a null pointer as T_ERR_NULL_PTR instead of following it.
TEST_F(RingTest, StartTimeIsKeptAndReadBack) {
  T_TIME_STRUCT t = {100, 250000};
  ASSERT_TRUE(TutRingSetStartTime(&t));
  T_TIME_STRUCT back = {0, 0};
  ASSERT_TRUE(TutRingGetStartTime(&back));
  EXPECT_EQ(back.sec, 100);
  EXPECT_EQ(back.usec, 250000);
  EXPECT_FALSE(TutRingSetStartTime(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutRingGetStartTime(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// The headers are added out of order (1, 0, 0.5 and 60 seconds) and must come out sorted by
// increment. Growing and fixed headers share the one list. The fixed header asks for size -3 and
// gets the minimum of 2, while its required span stays 0, because a fixed header is bounded by its
// size and not by time.
TEST_F(RingTest, HeadersStayInIncrementOrderAndSizesAreBounded) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER sec = add(b, 60, 1, 10);
  T_RING_HEADER zero = add(b, 10, 0, 1);
  T_RING_HEADER fine = add(b, 30, 0.5, 40000);
  T_RING_HEADER coarse = add_fixed(b, 60, -3);
  ASSERT_TRUE(sec && zero && fine && coarse);
  std::vector<T_RING_HEADER> order;
  // The list is circular and ends at its own head, so the walk stops on b->headers and not on
  // null.
  for (auto *n = static_cast<T_RING_HEADER>(TutDqFirst(b->headers)); static_cast<void *>(n) != b->headers;
       n = n->next) {
    order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<T_RING_HEADER>{zero, fine, sec, coarse}));
  EXPECT_EQ(zero->size, 2) << "sizes below 2 become 2";
  EXPECT_EQ(fine->size, T_RING_MAX_SIZE) << "sizes are capped";
  EXPECT_EQ(coarse->size, 2);
  EXPECT_EQ(coarse->flags & T_RING_FLAG_FIXED, T_RING_FLAG_FIXED);
  EXPECT_EQ(secs(coarse->required_span), 0.0);
  T_TIME_STRUCT half = ts(0.5);
  // The lookup wants an exact increment: 0.5 finds its header, while 2 gives null even though
  // headers for 1 and 60 seconds lie on either side.
  EXPECT_EQ(TutRingGetIncrement(b, &half), fine);
  T_TIME_STRUCT two = ts(2);
  EXPECT_EQ(TutRingGetIncrement(b, &two), nullptr);
  // A growing header whose span is below its finer neighbour's takes that span plus its increment.
  T_RING_HEADER mid = add(b, 5, 0.75, 4);
  // The new header asked for 5 seconds, but the finer 0.5 header already covers 30, so the result
  // is 30 + 0.75 = 30.75. A coarser header thus reaches further back than the finer one before it.
  EXPECT_EQ(secs(mid->required_span), 30.75);
}

// An increment belongs either to a growing or to a fixed header. Asking for the other kind at an
// increment already in use is refused with T_ERR_VAL_MISMATCH and does not convert the header.
TEST_F(RingTest, AddRefusesNegativeIncrementsAndKindMismatches) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC, "tank");
  ASSERT_NE(add(b, 10, 1, 4), nullptr);
  ASSERT_NE(add_fixed(b, 2, 4), nullptr);
  T_TIME_STRUCT minus = {-1, 0};
  T_TIME_STRUCT span = {10, 0};
  EXPECT_EQ(TutRingAddBuffer(b, &span, &minus, 4), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_EQ(TutRingAddFixedBuffer(b, 4, &minus), nullptr);
  struct Case {
    bool fixed;
    double inc;
    const char *warning;
  } cases[] = {{true, 1, "WARNING: Fixed size mismatch for buffer tank, incr 1.000000\n"},
               {false, 2, "WARNING: Fixed size mismatch for buffer tank, incr 2.000000\n"}};
  // The first case asks for a fixed header at increment 1, where a growing one exists. The second
  // asks for a growing header at increment 2, where a fixed one exists.
  for (const auto &c : cases) {
    OutputCapture out;
    EXPECT_EQ(c.fixed ? add_fixed(b, c.inc, 8) : add(b, 20, c.inc, 8), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_MISMATCH);
    EXPECT_EQ(out.text(), c.warning);
  }
  EXPECT_EQ(TutRingAddBuffer(nullptr, &span, &span, 4), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// Adding at an increment that already exists returns the same header, adjusted in place. In these
// calls the larger size and the larger span win, so repeated requests from different users of a
// buffer can be combined.
TEST_F(RingTest, AddingAgainGrowsAndWiderSpansSupersedeCoarserHeaders) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER zero = add(b, 10, 0, 4);
  T_RING_HEADER one = add(b, 20, 1, 4);
  T_RING_HEADER ten = add(b, 500, 10, 4);
  // Three entries are stored before the resize from 4 to 8, so the check on the contents proves
  // that they are carried over into the larger ring.
  for (int i = 0; i < 3; ++i) archive(b, i, i * 10.0);
  EXPECT_EQ(add(b, 5, 0, 8), zero) << "a smaller span keeps the header";
  EXPECT_EQ(zero->size, 8);
  EXPECT_EQ(contents(zero), (Entries{{0, 0}, {1, 10}, {2, 20}})) << "growing keeps the entries";
  EXPECT_EQ(secs(zero->required_span), 10.0);
  // The span rises from 10 to 100 seconds at the finest increment. That is more than the 20
  // seconds of the one-second header, which is removed, but less than the 500 of the ten-second
  // header, which stays. The pointer to the removed header must not be followed from here on.
  EXPECT_EQ(add(b, 100, 0, 2), zero);
  EXPECT_EQ(secs(zero->required_span), 100.0);
  EXPECT_EQ(TutDqFirst(b->headers), zero);
  EXPECT_EQ(zero->next, ten) << "the one-second header covered less and is gone";
  (void)one;
  // Fixed headers follow the same rule: a second request for increment 5 raises the size from 3 to
  // 6 and returns the same header.
  T_RING_HEADER fixed = add_fixed(b, 5, 3);
  EXPECT_EQ(add_fixed(b, 5, 6), fixed);
  EXPECT_EQ(fixed->size, 6);
}

// ---- storing ----------------------------------------------------------------------------------

TEST_F(RingTest, IncrementGridKeepsOneValuePerInterval) {
  // With increment 1 the newest entry stays provisional until the grid point in next_time is
  // reached. 0.9 replaces 0.7 because both fall before 1.0, and 1.0 lands exactly on the grid and
  // replaces 0.9. 3.2 passes the point at 2.0, so 1.5 is kept as the last value before it. The
  // next point then becomes 4.0, the first whole increment after 3.2, and the skipped interval
  // gets no entry.
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add(b, 0, 1, 10);
  struct Step {
    double t;
    Entries after;
    double next_time;
  } steps[] = {
      {0.5, {{0.5, 0.5}}, 1.0},
      {0.7, {{0.5, 0.5}, {0.7, 0.7}}, 1.0},
      {0.9, {{0.5, 0.5}, {0.9, 0.9}}, 1.0},
      {1.0, {{0.5, 0.5}, {1.0, 1.0}}, 2.0},
      {1.5, {{0.5, 0.5}, {1.0, 1.0}, {1.5, 1.5}}, 2.0},
      {3.2, {{0.5, 0.5}, {1.0, 1.0}, {1.5, 1.5}, {3.2, 3.2}}, 4.0},
  };
  // The steps build on each other in one header, so their order matters: each expected list is the
  // state left by all the steps before it.
  for (const auto &s : steps) {
    ASSERT_NE(archive(b, s.t, s.t), nullptr) << s.t;
    EXPECT_EQ(contents(h), s.after) << s.t;
    EXPECT_EQ(secs(h->next_time), s.next_time) << s.t;
  }
}

// With both flags off, an unchanged value at a later time adds nothing, and a new value at the
// same time overwrites the newest entry. Each flag lifts one of these two rules.
TEST_F(RingTest, RepeatFlagsDecideWhetherSameValuesAndTimesAddEntries) {
  struct Case {
    bool value_repeat;
    bool time_repeat;
    std::vector<std::pair<double, double>> archived;
    Entries expected;
  } cases[] = {
      {false, false, {{1, 5}, {2, 5}}, {{1, 5}}},
      {true, false, {{1, 5}, {2, 5}}, {{1, 5}, {2, 5}}},
      {false, false, {{1, 5}, {1, 6}}, {{1, 6}}},
      {false, true, {{1, 5}, {1, 6}}, {{1, 5}, {1, 6}}},
  };
  for (const auto &c : cases) {
    T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
    T_RING_HEADER h = add(b, 10, 0, 8);
    // The setters return the former flag, so these checks also show that both flags are off in a
    // new header.
    EXPECT_FALSE(TutRingSetValueRepeat(h, c.value_repeat));
    EXPECT_FALSE(TutRingSetTimeRepeat(h, c.time_repeat));
    for (const auto &[t, v] : c.archived) archive(b, t, v);
    EXPECT_EQ(contents(h), c.expected) << c.value_repeat << c.time_repeat;
  }
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add(b, 10, 0, 8);
  // A non-zero argument switches the flag on. The second call passes 0 and returns the former
  // state as true, after which the bit must be gone from the flags.
  EXPECT_FALSE(TutRingSetIndirect(h, 3));
  EXPECT_TRUE(TutRingSetIndirect(h, 0)) << "the old flag comes back";
  EXPECT_EQ(h->flags & T_RING_FLAG_INDIRECT, 0);
}

// Archiving only moves forward in time: a value older than the newest entry is not stored.
// Inserting works on one header instead of the whole buffer and finds the place that keeps the
// entries in time order.
TEST_F(RingTest, LateValueIsIgnoredByArchiveButPlacedByInsert) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add(b, 10, 0, 8);
  archive(b, 1, 1);
  archive(b, 3, 3);
  EXPECT_EQ(archive(b, 2, 2), nullptr);
  EXPECT_EQ(contents(h), (Entries{{1, 1}, {3, 3}}));
  T_TIME_STRUCT two = ts(2);
  double v = 2;
  T_RING_ENTRY e = TutRingInsertValue(h, &two, &v, T_RING_STATUS_RUNTIME, 7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->aux, 7);
  EXPECT_EQ(contents(h), (Entries{{1, 1}, {2, 2}, {3, 3}}));
  v = 22;
  TutRingInsertValue(h, &two, &v, T_RING_STATUS_RUNTIME, 0);
  EXPECT_EQ(contents(h), (Entries{{1, 1}, {2, 22}, {3, 3}})) << "the same time is overwritten";
  // Status 0 marks an empty slot, as clearing a header shows, so it cannot be given to a stored
  // value.
  EXPECT_EQ(TutRingInsertValue(h, &two, &v, 0, 0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
}

// The header is fixed, so a full ring cannot make room by growing. The insertion at 35 costs the
// entry of time 20, which is reported to the overwrite callback before it is lost.
TEST_F(RingTest, InsertIntoFullHeaderGivesUpTheOldestEntry) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add_fixed(b, 0, 4);
  Entries seen;
  ASSERT_NE(TutRingOverwriteCbCreate(b, record_overwrite, &seen), nullptr);
  for (int t = 1; t <= 5; ++t) archive(b, t * 10, t);  // wraps: 20 30 40 50
  // Filling the ring already overwrote the entry of time 10. Clearing the record leaves just what
  // the insertion itself causes.
  seen.clear();
  T_TIME_STRUCT at = ts(35);
  double v = 3.5;
  ASSERT_NE(TutRingInsertValue(h, &at, &v, T_RING_STATUS_RUNTIME, 0), nullptr);
  EXPECT_EQ(contents(h), (Entries{{30, 3}, {35, 3.5}, {40, 4}, {50, 5}}));
  EXPECT_EQ(seen, (Entries{{20, 2}}));
  // The oldest entry is now 30. Storing time 5 would mean giving up a newer entry for an older
  // one, so the value is refused and the contents stay as they were.
  at = ts(5);
  EXPECT_EQ(TutRingInsertValue(h, &at, &v, T_RING_STATUS_RUNTIME, 0), nullptr)
      << "a value older than every entry of a full header is dropped";
  EXPECT_EQ(contents(h), (Entries{{30, 3}, {35, 3.5}, {40, 4}, {50, 5}}));
}

// Both headers have 4 slots and receive 5 values. The growing one needs to cover 100 seconds and
// holds far less, so it enlarges to 6 slots. The fixed one reuses its oldest slot.
TEST_F(RingTest, GrowingHeaderGrowsFixedHeaderOverwrites) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER growing = add(b, 100, 0, 4);
  T_RING_BUFFER f = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER fixed = add_fixed(f, 0, 4);
  Entries seen;
  // Both buffers report into the same list, so the single expected entry also proves that the
  // growing header overwrote nothing.
  TutRingOverwriteCbCreate(f, record_overwrite, &seen);
  TutRingOverwriteCbCreate(b, record_overwrite, &seen);
  for (int t = 0; t < 5; ++t) {
    archive(b, t, t * 1.5);
    archive(f, t, t * 1.5);
  }
  EXPECT_EQ(growing->size, 6) << "one and a half times its size";
  EXPECT_EQ(contents(growing), (Entries{{0, 0}, {1, 1.5}, {2, 3}, {3, 4.5}, {4, 6}}));
  EXPECT_EQ(fixed->size, 4);
  EXPECT_EQ(contents(fixed), (Entries{{1, 1.5}, {2, 3}, {3, 4.5}, {4, 6}}));
  EXPECT_EQ(seen, (Entries{{0, 0}})) << "the callbacks see the entry before it changes";
}

// Growth by half takes 20000 to 30000, and the next step would give 45000, which is cut to the
// limit of 32767. The required span of a million seconds is never reached, so from then on even a
// growing header overwrites its oldest entries.
TEST_F(RingTest, GrowthStopsAtTheLargestSize) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add(b, 1e6, 0, 20000);
  Entries seen;
  TutRingOverwriteCbCreate(b, record_overwrite, &seen);
  // Three values more than the limit cause exactly three overwrites, those of times 1 to 3, and
  // leave time 4 as the oldest.
  const int n = T_RING_MAX_SIZE + 3;
  for (int t = 1; t <= n; ++t) ASSERT_NE(archive(b, t, t), nullptr) << t;
  EXPECT_EQ(h->size, T_RING_MAX_SIZE);
  EXPECT_EQ(TutRingNumChanges(h), T_RING_MAX_SIZE);
  EXPECT_EQ(seen, (Entries{{1, 1}, {2, 2}, {3, 3}}));
  // In a full ring the slot after the newest entry holds the oldest one, which is why the next
  // entry can be read as such here.
  T_RING_ENTRY oldest = TutRingNextEntry(h);
  EXPECT_EQ(secs(oldest->time), 4.0);
  EXPECT_EQ(secs(h->newest->time), n);
  // The ring has wrapped by now, so slot order is no longer time order. The search must still find
  // the exact entry.
  T_TIME_STRUCT at = ts(5000);
  EXPECT_EQ(real_of(TutRingFindTime(h, &at)), 5000.0);
}

// A header added later would otherwise stay empty until the next store. It is seeded with the
// newest entry of the existing header, time 6, so its first grid point is 7.
TEST_F(RingTest, NewHeaderStartsFromTheLatestKnownValue) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  add(b, 10, 0, 4);
  archive(b, 5, 42);
  archive(b, 6, 43);
  T_RING_HEADER h = add(b, 10, 1, 4);
  EXPECT_EQ(contents(h), (Entries{{6, 43}}));
  EXPECT_EQ(secs(h->next_time), 7.0);

  // Without any header the seed can only come from the initial value, and its status decides: a
  // runtime value is copied into the new header, while one with status 1 stays the initial value
  // only.
  struct Case {
    T_INT2 status;
    Entries expected;
  } cases[] = {{T_RING_STATUS_RUNTIME, {{2, 9}}}, {1, {}}};
  for (const auto &c : cases) {
    T_RING_BUFFER nb = make(T_RING_TYPE_NUMERIC);
    T_RING_ENTRY init = archive(nb, 2, 9, c.status);
    ASSERT_EQ(init, nb->initial_value) << "without headers the value is the initial value";
    EXPECT_EQ(contents(add(nb, 10, 0, 4)), c.expected) << c.status;
  }
}

TEST_F(RingTest, ArchiveRefusesStatusZeroWithDebugLines) {
  TutDebugOpen(path("ring.dbg").c_str());
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC, "flow");
  add(b, 10, 0, 4);
  EXPECT_EQ(archive(b, 1, 1, 0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  // The log is closed before it is read back, so that the file holds all its lines.
  TutDebugClose();
  std::ifstream in(path("ring.dbg"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Error in TutRingArchiveValue: Invalid status flag (0)\nWall time "), std::string::npos);
  EXPECT_NE(text.str().find("Buffer: flow, changing status to known runtime\n"), std::string::npos);
  EXPECT_TRUE(TutRingBuffHasData(b) == T_FALSE);
  double v = 1;
  T_TIME_STRUCT t = ts(1);
  // Numeric values are passed by address, so a null value pointer is an error for this type.
  EXPECT_EQ(TutRingArchiveValue(b, &t, nullptr, 2, 0), nullptr) << "a numeric value needs its pointer";
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TutRingArchiveValue(nullptr, &t, &v, 2, 0), nullptr);
}

// Strings live in separately sized storage behind the entry's pointer, while the numeric kinds sit
// directly in the value union. TutRingValuePtr hides this difference and gives a usable pointer
// for either.
TEST_F(RingTest, ValueTypesAreStoredByTheirOwnRule) {
  T_RING_BUFFER s = make(T_RING_TYPE_STRING);
  T_RING_HEADER sh = add(s, 10, 0, 2);
  std::string long_text(100, 'x');
  // The mix of lengths checks that storage fits a long text and that an empty string counts as a
  // real value, stored with its own entry.
  const char *texts[] = {"abc", long_text.c_str(), "", "after"};
  for (int i = 0; i < 4; ++i) {
    TutSetCurrentTime(i);
    T_TIME_STRUCT t = ts(i);
    T_RING_ENTRY e = TutRingArchiveValue(s, &t, const_cast<char *>(texts[i]), 2, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(static_cast<char *>(TutRingValuePtr(e, T_RING_TYPE_STRING)), texts[i]);
    // The capacity is counted in whole blocks and must include the terminating null, so the text
    // of 100 characters needs room for 101.
    EXPECT_GE(static_cast<T_RING_STRING>(e->value.ptr)->blocks * T_RING_STRING_BLOCK,
              static_cast<T_INT4>(std::strlen(texts[i]) + 1));
  }
  EXPECT_EQ(TutRingNumChanges(sh), 4) << "the header grew to hold every text";

  struct Case {
    T_INT4 type;
    T_INT4 word;
  } cases[] = {{T_RING_TYPE_BOOLEAN, 1}, {T_RING_TYPE_ENUM, 7}, {T_RING_TYPE_INTEGER, -12}};
  // Boolean, enum and integer values share the int4 member, so one check serves all three types.
  for (const auto &c : cases) {
    T_RING_BUFFER b = make(c.type);
    add(b, 10, 0, 4);
    T_TIME_STRUCT t = ts(1);
    T_RING_ENTRY e = TutRingArchiveValue(b, &t, const_cast<T_INT4 *>(&c.word), 2, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value.int4, c.word);
    EXPECT_EQ(*static_cast<T_INT4 *>(TutRingValuePtr(e, c.type)), c.word);
  }
  T_RING_BUFFER f = make(T_RING_TYPE_FLOAT);
  add(f, 10, 0, 4);
  // 0.25 is exact in binary, so comparing with == is reliable.
  T_REAL4 quarter = 0.25F;
  T_TIME_STRUCT t = ts(1);
  EXPECT_EQ(TutRingArchiveValue(f, &t, &quarter, 2, 0)->value.real4, 0.25F);
}

TEST_F(RingTest, StoringIntoAnUnknownTypeWarns) {
  T_RING_BUFFER b = make(T_RING_TYPE_INTEGER);
  add(b, 10, 0, 4);
  // Creation would refuse this type, so the field is changed on a live buffer to reach the warning
  // in the store. The real type is put back at the end, because later handling of the buffer goes
  // by this field.
  b->type = 3;
  OutputCapture out;
  T_INT4 v = 1;
  T_TIME_STRUCT t = ts(1);
  TutRingArchiveValue(b, &t, &v, 2, 0);
  EXPECT_NE(out.text().find("WARNING: Unexpected value type in utRingSetValue: 3\n"), std::string::npos);
  b->type = T_RING_TYPE_INTEGER;
}

// The caller may pass a pointer into the ring itself. Growing can move the slots, so the value has
// to be secured before the old storage is given up, or the store would read released memory.
TEST_F(RingTest, ValueTakenFromTheBuffersOwnStorageSurvivesGrowth) {
  struct Case {
    T_INT4 type;
  } cases[] = {{T_RING_TYPE_NUMERIC}, {T_RING_TYPE_STRING}};
  for (const auto &c : cases) {
    T_RING_BUFFER b = make(c.type);
    T_RING_HEADER h = add(b, 100, 0, 2);
    // The same value is stored three times. Without this flag the repeats would be ignored and the
    // header of 2 slots would never grow.
    TutRingSetValueRepeat(h, T_TRUE);
    double real = 2.5;
    const char *text = "kept text that needs two blocks";
    T_PTR first = c.type == T_RING_TYPE_NUMERIC ? static_cast<T_PTR>(&real) : const_cast<char *>(text);
    for (int t = 1; t <= 3; ++t) {
      TutSetCurrentTime(t);
      T_TIME_STRUCT at = ts(t);
      T_PTR value = t == 1 ? first : TutRingValuePtr(h->newest, c.type);  // the newest entry's own storage
      ASSERT_NE(TutRingArchiveValue(b, &at, value, 2, 0), nullptr) << c.type << " " << t;
    }
    EXPECT_GT(h->size, 2) << "the header grew while storing";
    if (c.type == T_RING_TYPE_NUMERIC) {
      EXPECT_EQ(real_of(h->newest), 2.5);
    } else {
      EXPECT_STREQ(static_cast<char *>(TutRingValuePtr(h->newest, c.type)), text);
    }
  }
}

// ---- late values ------------------------------------------------------------------------------

TEST_F(RingTest, LateValuesGoIntoTheHistoryInTimeOrder) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add(b, 1000, 0, 8);
  // The current time is the border for late values: anything before 100 counts as history.
  TutSetCurrentTime(100);
  struct Late {
    double t, v;
  } late[] = {{50, 5}, {10, 1}, {30, 3}, {30, 33}, {60, 6}};
  // The values arrive out of order, and time 30 comes twice. The second value, 33, replaces 3, so
  // five calls leave four entries.
  for (const auto &l : late) {
    T_TIME_STRUCT t = ts(l.t);
    ASSERT_TRUE(TutRingArchiveHistoryData(b, &t, const_cast<double *>(&l.v), 2, 0)) << l.t;
  }
  // No history was requested: the first late value creates it, with the default size of 100.
  ASSERT_NE(b->hist_buff, nullptr);
  EXPECT_EQ(b->hist_buff->size, 100);
  Entries expected = {{10, 1}, {30, 33}, {50, 5}, {60, 6}};
  EXPECT_EQ(contents(b->hist_buff), expected);
  EXPECT_EQ(contents(h), expected) << "a header with room takes every late value in order";

  double v = 1;
  // A time equal to the current time is already not late, so both the border and a future time are
  // refused.
  for (double when : {100.0, 150.0}) {
    T_TIME_STRUCT t = ts(when);
    EXPECT_FALSE(TutRingArchiveHistoryData(b, &t, &v, 2, 0)) << "not historical: " << when;
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  }
}

TEST_F(RingTest, HistorySizeComesFromItsOption) {
  T_OPTION opt = qstest::test_option("default_history_buffer_size", T_OPT_TYPE_NUMERIC);
  struct Case {
    double option;
    // 10 is used as given, 2 is too small and falls back to the default of 100, and a million is
    // cut to the largest size. The history is created on first use, so each case needs a new
    // buffer after the option is set.
    T_INT2 size;
  } cases[] = {{10, 10}, {2, 100}, {1e6, T_RING_MAX_SIZE}};
  TutSetCurrentTime(100);
  for (const auto &c : cases) {
    ASSERT_TRUE(TutOptionSetNum(opt, c.option));
    T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
    T_TIME_STRUCT t = ts(1);
    double v = 1;
    ASSERT_TRUE(TutRingArchiveHistoryData(b, &t, &v, 2, 0));
    EXPECT_EQ(b->hist_buff->size, c.size) << c.option;
  }
  // The option outlives the buffers, so it is set back to unknown and does not leave its last
  // value to later code in the process.
  TutOptionSetUnknown(opt);
}

// The history starts with 100 slots and doubles when full: the value numbered 101 brings it to
// 200. After 25600 the next doubling would pass the limit, so it stops at 32767.
TEST_F(RingTest, FullHistoryDoublesUpToTheLargestSizeThenDropsItsOldest) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC, "level");
  TutSetCurrentTime(1e6);
  const int n = T_RING_MAX_SIZE + 1;
  OutputCapture out;
  for (int i = 1; i <= n; ++i) {
    T_TIME_STRUCT t = ts(i);
    double v = i;
    ASSERT_TRUE(TutRingArchiveHistoryData(b, &t, &v, 2, 0)) << i;
    if (i == 101) {
      EXPECT_EQ(b->hist_buff->size, 200);
    }
  }
  EXPECT_EQ(b->hist_buff->size, T_RING_MAX_SIZE);
  EXPECT_EQ(TutRingNumChanges(b->hist_buff), T_RING_MAX_SIZE);
  // One value more than the limit drops time 1. The oldest remaining entry is found in slot 0, so
  // for the history the first slot marks the start of time order here.
  EXPECT_EQ(secs(b->hist_buff->start[0].time), 2.0);
  EXPECT_EQ(secs(b->hist_buff->newest->time), n);
  EXPECT_EQ(out.text(), "WARNING: History of ring buffer level is full (32767 entries): oldest value dropped\n");
}

// ---- deleting and clearing ----------------------------------------------------------------------

TEST_F(RingTest, DeleteKeepsTheEntriesInOrder) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  T_RING_HEADER h = add_fixed(b, 0, 5);
  TutRingSetTimeRepeat(h, T_TRUE);
  archive(b, 1, 1);
  // A pointer inside the slot array is not enough: the slot must also hold an entry. The same
  // holds for the last slot-0 deletion below, when the header is already empty.
  EXPECT_FALSE(TutRingDeleteEntry(h, &h->start[1])) << "a slot after newest";
  ASSERT_TRUE(TutRingDeleteEntry(h, &h->start[0]));
  EXPECT_FALSE(TutRingBuffHasData(b));
  EXPECT_EQ(h->newest, &h->start[4]) << "an empty header's newest is its last slot";
  EXPECT_FALSE(TutRingDeleteEntry(h, &h->start[0]));

  // With newest on the last slot, the next store moves on to slot 0. The times 1, 2 and 3
  // therefore take slots 0, 1 and 2, and deleting slot 1 removes time 2.
  for (int t = 1; t <= 3; ++t) archive(b, t, t);
  ASSERT_TRUE(TutRingDeleteEntry(h, &h->start[1]));
  EXPECT_EQ(contents(h), (Entries{{1, 1}, {3, 3}}));
  ASSERT_TRUE(TutRingDeleteEntry(h, h->newest));
  EXPECT_EQ(contents(h), (Entries{{1, 1}}));

  // A full, wrapped ring: slots hold 6 7 3 4 5 with newest at slot 1.
  TutRingClearBuffer(h);
  Entries seen;
  TutRingOverwriteCbCreate(b, record_overwrite, &seen);
  for (int t = 1; t <= 7; ++t) archive(b, t, t);
  seen.clear();
  ASSERT_EQ(h->newest, &h->start[1]);
  ASSERT_TRUE(TutRingDeleteEntry(h, &h->start[3]));  // the entry of time 4, in the wrapped part
  // The deletion closes the gap, so the remaining four entries stay contiguous and in time order
  // across the wrap.
  EXPECT_EQ(contents(h), (Entries{{3, 3}, {5, 5}, {6, 6}, {7, 7}}));
  EXPECT_EQ(TutRingNumChanges(h), 4);
  // The lookup returns the latest entry not after the given time. With time 4 deleted, 4.5 gives
  // the value of time 3.
  T_TIME_STRUCT at = ts(4.5);
  EXPECT_EQ(real_of(TutRingFindTime(h, &at)), 3.0);
  archive(b, 8, 8);
  EXPECT_EQ(contents(h), (Entries{{3, 3}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}));
  EXPECT_TRUE(seen.empty()) << "the freed slot is used before anything is overwritten";
  // Storing 8 filled all five slots again, so 9 has to overwrite the oldest entry, time 3, and the
  // callback sees it.
  archive(b, 9, 9);
  EXPECT_EQ(seen, (Entries{{3, 3}}));
  ASSERT_TRUE(TutRingDeleteEntry(h, &h->start[0]));  // time 6, older than newest in slot order
  EXPECT_EQ(contents(h), (Entries{{5, 5}, {7, 7}, {8, 8}, {9, 9}}));
  EXPECT_FALSE(TutRingDeleteEntry(h, nullptr));
  // An entry that is not part of this header's slot array is refused.
  T_RING_ENTRY_STRUCT outside{};
  EXPECT_FALSE(TutRingDeleteEntry(h, &outside));
}

// Clearing works on the stored series only. The initial value was archived with status 1 before
// the header existed, so it did not seed the header and is what the current entry falls back to.
TEST_F(RingTest, ClearEmptiesHeadersButKeepsTheInitialValue) {
  T_RING_BUFFER b = make(T_RING_TYPE_STRING);
  T_TIME_STRUCT t = ts(1);
  TutRingArchiveValue(b, &t, const_cast<char *>("first"), 1, 0);
  T_RING_HEADER h = add(b, 10, 0, 4);
  TutSetCurrentTime(2);
  t = ts(2);
  TutRingArchiveValue(b, &t, const_cast<char *>("second"), 2, 0);
  ASSERT_TRUE(TutRingClear(b));
  EXPECT_EQ(TutRingNumChanges(h), 0);
  EXPECT_EQ(h->newest, &h->start[h->size - 1]);
  // Every slot is checked, not just the used one: cleared slots have status 0 and still give a
  // readable empty string.
  for (int i = 0; i < h->size; ++i) {
    EXPECT_EQ(h->start[i].status, 0);
    EXPECT_STREQ(static_cast<char *>(TutRingValuePtr(&h->start[i], T_RING_TYPE_STRING)), "");
  }
  EXPECT_STREQ(static_cast<char *>(TutRingValuePtr(TutRingCurrentEntry(b), T_RING_TYPE_STRING)), "first");
}

// ---- void values ------------------------------------------------------------------------------

// Counts what the buffer hands over; the tests free the blocks themselves at the end, so that no
// address is reused while the counts are read.
std::map<void *, int> g_freed;
// The count per address makes a value handed over twice show up as 2.
void count_and_free(T_PTR value) { ++g_freed[value]; }

// One pointer can be held by the initial value and by several headers at once. It may go to the
// free function only when the last of these holders lets go of it.
TEST_F(RingTest, VoidValueHeldByManyHeadersIsFreedOnce) {
  g_freed.clear();
  T_RING_BUFFER b = TutRingCreate(T_RING_TYPE_VOID, "objects");
  TutRingSetFreeFunc(b, count_and_free);
  void *first = std::malloc(8);
  T_TIME_STRUCT t = ts(0.5);
  TutRingArchiveValue(b, &t, first, 2, 0);  // the initial value, then the seed of both headers
  T_RING_HEADER zero = add_fixed(b, 0, 2);
  T_RING_HEADER one = add_fixed(b, 1, 2);
  std::vector<void *> values = {first};
  for (int i = 1; i <= 4; ++i) {
    values.push_back(std::malloc(8));
    TutSetCurrentTime(i);
    t = ts(i);
    ASSERT_NE(TutRingArchiveValue(b, &t, values.back(), 2, 0), nullptr);
  }
  // Both headers now hold the values of times 3 and 4; the initial value still holds the first.
  EXPECT_EQ(g_freed, (std::map<void *, int>{{values[1], 1}, {values[2], 1}}));
  // Values 3 and 4 are still in the other header, so clearing this one frees nothing.
  ASSERT_TRUE(TutRingClearBuffer(zero));
  EXPECT_EQ(g_freed.size(), 2U) << "the other header still holds them";
  EXPECT_EQ(TutRingNumChanges(one), 2);
  // Destroying the buffer hands over what is still held: the first value and those of times 3 and
  // 4. With the two freed earlier that makes five, each counted once.
  T_FREE(TutRingDestroy(b), "ring buffer");
  EXPECT_EQ(g_freed.size(), values.size());
  for (const auto &[value, n] : g_freed) EXPECT_EQ(n, 1) << value;
  for (void *v : values) std::free(v);
}

TEST_F(RingTest, VoidValueIsFreedWhenOverwrittenAndNotWhenInitialValueIsReplaced) {
  g_freed.clear();
  T_RING_BUFFER b = TutRingCreate(T_RING_TYPE_VOID, nullptr);
  TutRingSetFreeFunc(b, count_and_free);
  void *old_initial = std::malloc(8);
  void *new_initial = std::malloc(8);
  // Both initial values have status 1 and so do not seed the header added later. Its two slots
  // then take three values, and only the first of them is overwritten.
  T_TIME_STRUCT t = ts(0);
  TutRingArchiveValue(b, &t, old_initial, 1, 0);
  TutRingArchiveValue(b, &t, new_initial, 1, 0);
  EXPECT_EQ(g_freed.count(old_initial), 0U);
  add_fixed(b, 0, 2);
  std::vector<void *> values;
  for (int i = 1; i <= 3; ++i) {
    values.push_back(std::malloc(8));
    TutSetCurrentTime(i);
    t = ts(i);
    TutRingArchiveValue(b, &t, values.back(), 2, 0);
  }
  EXPECT_EQ(g_freed, (std::map<void *, int>{{values[0], 1}}));
  T_FREE(TutRingDestroy(b), "ring buffer");
  // The four are the three archived values and the second initial value. The replaced one is never
  // handed to the free function, so it stays with the caller, who has to release it.
  EXPECT_EQ(g_freed.size(), 4U);
  EXPECT_EQ(g_freed.count(old_initial), 0U);
  EXPECT_EQ(g_freed.count(new_initial), 1U);
  for (void *v : values) std::free(v);
  std::free(old_initial);
  std::free(new_initial);
}

TEST_F(RingTest, FreeFunctionOnlyForVoidBuffers) {
  T_RING_BUFFER b = make(T_RING_TYPE_INTEGER);
  OutputCapture out;
  // Only void values are foreign pointers that a free function could release. For other types the
  // request is refused with a warning and the field stays null.
  TutRingSetFreeFunc(b, count_and_free);
  EXPECT_EQ(b->free_func, nullptr);
  EXPECT_EQ(out.text(), "WARNING: Cannot set free function for non-void ring buffer\n");
}

// ---- overwrite callbacks ----------------------------------------------------------------------

TEST_F(RingTest, OverwriteCallbacksLiveInTheBuffer) {
  T_RING_BUFFER b = make(T_RING_TYPE_NUMERIC);
  Entries seen;
  // A callback is found by its function and data pointer together. Before it is created, the
  // lookup reports T_ERR_DOESNT_EXIST, which differs from the null pointer error for bad
  // arguments.
  EXPECT_EQ(TutRingOverwriteCbLookup(b, record_overwrite, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  T_CB cb = TutRingOverwriteCbCreate(b, record_overwrite, &seen);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(TutRingOverwriteCbLookup(b, record_overwrite, &seen), cb);
  T_CB_TYPE type = TutCbTypeNumLookup(T_CB_TYPE_RING_OVERWRITE);
  ASSERT_NE(type, nullptr);
  // The flags start at -1, so a 1 can only have been written by the getters.
  T_INT4 glob = -1;
  T_INT4 local = -1;
  TutCbTypeGetGlobFlag(type, &glob);
  TutCbTypeGetLocalFlag(type, &local);
  EXPECT_EQ(glob, 1);
  EXPECT_EQ(local, 1);
  EXPECT_EQ(TutRingOverwriteCbCreate(nullptr, record_overwrite, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TutRingOverwriteCbLookup(b, nullptr, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// ---- before the current time is set ---------------------------------------------------------

// In a process whose current time was never set: headers get no grid point, values become the
// initial value, and no value is late.
bool unset_current_time_behaviour() {
  T_TIME_STRUCT zero = {0, 0};
  TutRingSetStartTime(&zero);
  T_RING_BUFFER b = TutRingCreate(T_RING_TYPE_NUMERIC, "early");
  T_TIME_STRUCT inc = {1, 0};
  T_RING_HEADER h = TutRingAddBuffer(b, &inc, &inc, 4);
  T_TIME_STRUCT t = {5, 0};
  double v = 3;
  // The conditions run from left to right: h is tested before it is read, and the header is
  // counted after the store to show that the value did not reach it.
  bool ok = h != nullptr && h->next_time.sec == 0 && h->next_time.usec == 0 &&
            TutRingArchiveValue(b, &t, &v, 2, 0) == b->initial_value && TutRingNumChanges(h) == 0 &&
            !TutRingArchiveHistoryData(b, &t, &v, 2, 0) && b->hist_buff == nullptr;
  T_FREE(TutRingDestroy(b), "b");  // the leak checker runs when the child exits
  return ok;
}

TEST(RingFreshProcess, WithoutCurrentTimeValuesBecomeTheInitialValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts from a fresh process
  // The child can report back only through its exit status, so the result is turned into 0 for
  // success and 1 for failure.
  EXPECT_EXIT(std::exit(unset_current_time_behaviour() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
