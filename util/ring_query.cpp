// Ring buffers: finding and traversing what is stored, spans, extremes, value comparison and dumps.
// Nothing here changes a stored value.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "ring_internal.h"

namespace ring = qs::ring;
using ring::Usec;

namespace qs::ring {

// Looks up, walks, measures, compares and prints the entries of a buffer's ring headers, doing its
// time arithmetic in whole microseconds. The index helpers turn the circular slot array into
// positions ordered from oldest to newest, and the time searches, spans and extremes are built on
// them. A stepped traversal keeps its state in the caller's context: one of the init functions
// must fill it before TutRingTravNext advances it, and the done flag in it marks the end.
// TutRingNextEntry keeps its place in a single process-wide record instead, so starting a second
// iteration replaces the first.
T_TIME_STRUCT from_usec(Usec v) {
  Usec sec = v / kUsecPerSec;
  Usec usec = v % kUsecPerSec;
  // Division truncates toward zero, so a negative remainder borrows a second to keep the
  // microsecond part non-negative: -1 becomes second -1 with 999999 microseconds.
  if (usec < 0) {
    usec += kUsecPerSec;
    --sec;
  }
  // Seconds that do not fit 32 bits are pinned to the nearest end of the range rather than
  // wrapping to the opposite sign.
  if (sec > INT32_MAX) return {INT32_MAX, static_cast<T_INT4>(kUsecPerSec - 1)};
  if (sec < INT32_MIN) return {INT32_MIN, 0};
  return {static_cast<T_INT4>(sec), static_cast<T_INT4>(usec)};
}

// Leaves *now untouched when the time cannot be read, so callers must test the result or preset
// the variable, as covered_span does.
bool current_time(Usec *now) {
  qs::ErrStateGuard keep;
  T_TIME_STRUCT t;
  if (!TutGetCurrentTimeStruct(&t)) return false;
  *now = to_usec(t);
  return true;
}

void debug_times() {
  std::string wall = TutGetWallTimeStr();
  TutDebug("Wall time %s, data time: %s\n", wall.c_str(), TutTimeNumToStr(TutGetCurrentTime()));
}

// Finds the slot where time order begins. While the last slot is unused the ring has not wrapped
// and that is slot 0; afterwards it is the first occupied slot past newest. The search has no
// other stop, so a wrapped ring must hold at least one entry with non-zero status. With 5 slots,
// newest in 1 and slot 2 emptied, the result is 3.
int oldest_index(const T_RING_HEADER_STRUCT *h) {
  if (!last_slot_used(h)) return 0;
  // The slots right after newest may have been emptied by deletions.
  int i = next_index(h, newest_index(h));
  while (h->start[i].status == 0) i = next_index(h, i);
  return i;
}

// The distance from oldest to newest, corrected by the array size when the occupied run crosses
// the end. With 5 slots, oldest 3 and newest 1, the difference is -2, which becomes 3, and adding
// one gives the 4 entries in slots 3, 4, 0 and 1.
int count(const T_RING_HEADER_STRUCT *h) {
  if (is_empty(h)) return 0;
  int n = newest_index(h) - oldest_index(h);
  return (n < 0 ? n + h->size : n) + 1;
}

// A type added here also needs a case in values_equal, TutRingValuePtr and TutRingPrintRbe, which
// switch over the same constants and treat others as unknown.
bool valid_type(T_INT4 type) {
  switch (type) {
    case T_RING_TYPE_VOID:
    case T_RING_TYPE_BOOLEAN:
    case T_RING_TYPE_ENUM:
    case T_RING_TYPE_NUMERIC:
    case T_RING_TYPE_STRING:
    case T_RING_TYPE_FLOAT:
    case T_RING_TYPE_INTEGER:
      return true;
    default:
      return false;
  }
}

// Expects `value` in the form TutRingValuePtr returns: the stored pointer itself for VOID, the
// characters for STRING, and the address of the number for the rest. A null value equals nothing,
// whatever the entry holds.
bool values_equal(T_INT4 type, const T_RING_ENTRY_STRUCT *entry, const void *value) {
  if (value == nullptr) return false;
  switch (type) {
    case T_RING_TYPE_VOID:
      return entry->value.ptr == value;
    case T_RING_TYPE_BOOLEAN:
    case T_RING_TYPE_ENUM:
    case T_RING_TYPE_INTEGER: {
      T_INT4 v;
      // Copying the bytes lets callers pass an address that is not aligned for the number's type.
      std::memcpy(&v, value, sizeof v);
      return entry->value.int4 == v;
    }
    case T_RING_TYPE_NUMERIC: {
      T_REAL8 v;
      std::memcpy(&v, value, sizeof v);
      // Exact floating-point comparison without tolerance, so a NaN does not match even another
      // NaN.
      return entry->value.ptr != nullptr && *static_cast<const T_REAL8 *>(entry->value.ptr) == v;
    }
    case T_RING_TYPE_FLOAT: {
      T_REAL4 v;
      std::memcpy(&v, value, sizeof v);
      return entry->value.real4 == v;
    }
    case T_RING_TYPE_STRING: {
      const auto *holder = static_cast<const T_RING_STRING_STRUCT *>(entry->value.ptr);
      return holder != nullptr && holder->text != nullptr && std::strcmp(holder->text, static_cast<const char *>(value)) == 0;
    }
    default:
      TutWarning("Invalid buffer type: %ld in utRingValuesEqual\n", static_cast<long>(type));
      return false;
  }
}

// Span is set to 0 before the empty check, so it is defined even when the result is false. Three
// measures exist: a history header runs from its oldest to its newest entry, a value-repeat header
// counts one second per entry, and any other header runs from its oldest entry up to the current
// data time.
bool covered_span(const T_RING_HEADER_STRUCT *h, Usec *span) {
  *span = 0;
  if (is_empty(h)) return false;
  int oldest = oldest_index(h);
  if (is_history(h)) {
    *span = to_usec(h->newest->time) - to_usec(h->start[oldest].time);
  } else if ((h->flags & T_RING_FLAG_VALUE_REPEAT) != 0) {
    *span = static_cast<Usec>(count(h)) * kUsecPerSec;
  } else {
    Usec end = to_usec(h->newest->time);
    Usec now = 0;
    // The newest value is still in effect now, so the span reaches past its timestamp. Oldest at
    // 10 s, newest at 25 s and a current time of 30 s give 20 s. A clock that is unavailable or
    // behind newest leaves the end at newest.
    if (current_time(&now) && now >= end) end = now;
    *span = end - to_usec(h->start[oldest].time);
  }
  // An oldest time later than the end would otherwise give a negative span.
  if (*span < 0) *span = 0;
  return true;
}

// Binary search over positions counted from the oldest entry, which requires times that never
// decrease in that order. Returns -1 when the header is empty or every entry is later than t.
// Among equal times the latest entry wins: for times 10, 20, 20, 30 and t = 20, the bounds close
// at 3 and the result is 2.
int position_at(const T_RING_HEADER_STRUCT *h, Usec t) {
  int oldest = oldest_index(h);
  int lo = 0;
  int hi = count(h);  // the answer is the last position below hi whose time is not after t
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    // Position mid must go through slot_at because the ordered run may wrap around the end of the
    // array.
    if (to_usec(h->start[slot_at(h, oldest, mid)].time) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

}  // namespace qs::ring

namespace {

// The one iteration of TutRingNextEntry in the process.
struct Iteration {
  // Null means that no iteration is under way; the pointer is borrowed, which is why
  // forget_iteration exists.
  const T_RING_HEADER_STRUCT *header = nullptr;
  int index = 0;
  // Set once the newest entry has been handed out, so the following call ends instead of wrapping
  // round to the oldest.
  bool done = false;
};
Iteration g_iteration;

// The header must not be empty, since the slot is returned without looking at its status; callers
// test is_empty first.
T_RING_ENTRY oldest_entry(T_RING_HEADER h) { return &h->start[ring::oldest_index(h)]; }

// The entry in effect at t, meaning the latest one not after it, or null when t precedes all the
// data.
T_RING_ENTRY entry_at(T_RING_HEADER h, Usec t) {
  int p = ring::position_at(h, t);
  return p < 0 ? nullptr : &h->start[ring::slot_at(h, ring::oldest_index(h), p)];
}

// Looks only at the first header and accepts it only if its increment is zero; a null result
// therefore covers both a buffer without headers and one whose first header has a non-zero
// increment.
T_RING_HEADER zero_header(T_RING_BUFFER b) {
  T_RING_HEADER h = ring::first_header(b);
  return h != nullptr && ring::to_usec(h->increment) == 0 ? h : nullptr;
}

// Called only inside assertions, so it has no user in builds where those expand to nothing; the
// attribute keeps such builds free of a warning.
[[maybe_unused]] bool negative(const T_TIME_STRUCT *t) { return ring::to_usec(*t) < 0; }

// Keeps the types without a meaningful order away from compare_values, whose default branch would
// read them as integers.
bool extremes_type(T_INT4 type) {
  return type == T_RING_TYPE_NUMERIC || type == T_RING_TYPE_FLOAT || type == T_RING_TYPE_INTEGER;
}

// The arguments of the window extremes: asserted in checked builds; false also for a buffer
// whose values have no order.
bool window_args(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *span,
                 const T_TIME_STRUCT *increment, T_RING_ENTRY *emin, T_RING_ENTRY *emax) {
  QS_ASSERT(buffer != nullptr, "ring_buf != NULL");
  QS_ASSERT(start != nullptr && span != nullptr && increment != nullptr, "start && span && increment");
  QS_ASSERT(emin != nullptr && emax != nullptr, "emin && emax");
  // The null tests are repeated as ordinary code for builds in which the assertions do not stop
  // the call. They must precede the sign checks below, which dereference the times.
  if (buffer == nullptr || start == nullptr || span == nullptr || increment == nullptr || emin == nullptr ||
      emax == nullptr) {
    return false;
  }
  QS_ASSERT(!negative(start), "T_TIME_GEC(*start, 0, 0)");
  QS_ASSERT(!negative(increment), "T_TIME_GEC(*increment, 0, 0)");
  QS_ASSERT(!negative(span), "T_TIME_GEC(*span, 0, 0)");
  return extremes_type(buffer->type);
}

// Below zero when a's value is smaller than b's.
int compare_values(T_INT4 type, const T_RING_ENTRY_STRUCT *a, const T_RING_ENTRY_STRUCT *b) {
  // Values are compared rather than subtracted, so integers at opposite ends of the range cannot
  // overflow. A NaN gives 0 against everything and so never displaces an extreme already chosen.
  switch (type) {
    case T_RING_TYPE_NUMERIC: {
      T_REAL8 x = *static_cast<const T_REAL8 *>(a->value.ptr);
      T_REAL8 y = *static_cast<const T_REAL8 *>(b->value.ptr);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case T_RING_TYPE_FLOAT:
      return a->value.real4 < b->value.real4 ? -1 : (a->value.real4 > b->value.real4 ? 1 : 0);
    default:
      return a->value.int4 < b->value.int4 ? -1 : (a->value.int4 > b->value.int4 ? 1 : 0);
  }
}

// The extremes of one header over the window [ws, we].
T_BOOL header_max_min(T_RING_HEADER h, Usec ws, Usec we, T_RING_ENTRY *emin, T_RING_ENTRY *emax) {
  // Both outputs are left untouched on every path that returns false.
  if (ring::is_empty(h)) return T_FALSE;
  T_INT4 type = h->buffer->type;
  if (!extremes_type(type)) {
    TutWarning("Error in utRingHdrMaxMin: Invalid ring buff type: %ld\n", static_cast<long>(type));
    return T_FALSE;
  }
  int oldest = ring::oldest_index(h);
  int n = ring::count(h);
  // Starts from the entry already in effect at ws, even if it was stored earlier, because its
  // value holds as the window opens. With values 5, 3, 9 at times 10, 20, 30 and a window from 15
  // to 30, the entry at 10 counts and the one at 30 does not, giving minimum 3 and maximum 5.
  int p = ring::position_at(h, ws);
  if (p < 0) {
    p = 0;
    // The window opens before the data: the oldest entry becomes the starting point unless it lies
    // beyond the window's end.
    if (ring::to_usec(h->start[oldest].time) > we) return T_FALSE;
  }
  T_RING_ENTRY lo = &h->start[ring::slot_at(h, oldest, p)];
  T_RING_ENTRY hi = lo;
  for (int q = p + 1; q < n; ++q) {
    T_RING_ENTRY e = &h->start[ring::slot_at(h, oldest, q)];
    if (ring::to_usec(e->time) >= we) break;
    // Strict comparisons keep the earliest entry among equal extremes.
    if (compare_values(type, e, lo) < 0) lo = e;
    if (compare_values(type, e, hi) > 0) hi = e;
  }
  *emin = lo;
  *emax = hi;
  return T_TRUE;
}

// Reports a context whose entry lies outside its header's array and ends the traversal.
void invalid_context_entry(T_RING_CONTEXT ctx) {
  // The header is dereferenced below, so callers must have established that it is not null.
  T_RING_HEADER h = ctx->header;
  // Marking the context done makes later steps return null, which stops loops that poll the flag.
  ctx->flags = static_cast<T_UCHAR>(ctx->flags | T_RING_CTX_DONE);
  TutDebug("Ring Buffer Context Entry invalid (%p) in TutRingTravNext\n", static_cast<void *>(ctx->entry));
  ring::debug_times();
  TutDebug("Buffer is %s, start: %p, end: %p\n", ring::name_of(ctx->buffer), static_cast<void *>(h->start),
           static_cast<void *>(h->start + h->size));
}

// Adds the done bit and keeps the others. Only setting the context up again clears it.
void set_done(T_RING_CONTEXT ctx) { ctx->flags = static_cast<T_UCHAR>(ctx->flags | T_RING_CTX_DONE); }

// Sets up a time-stepped traversal's context; false when the arguments cannot start one.
bool start_context(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                   const T_TIME_STRUCT *span, T_RING_CONTEXT ctx) {
  QS_ASSERT(buffer != nullptr, "ring_buf != NULL");
  QS_ASSERT(start != nullptr, "start != NULL");
  QS_ASSERT(increment != nullptr, "increment != NULL");
  QS_ASSERT(span != nullptr, "span != NULL");
  QS_ASSERT(ctx != nullptr, "context != NULL");
  // On null arguments the context is not written at all; run_traversal relies on this to recognise
  // a refused start.
  if (buffer == nullptr || start == nullptr || increment == nullptr || span == nullptr || ctx == nullptr) return false;
  QS_ASSERT(!negative(start), "T_TIME_GEC(*start, 0, 0)");
  QS_ASSERT(!negative(increment), "T_TIME_GEC(*increment, 0, 0)");
  QS_ASSERT(!negative(span), "T_TIME_GEC(*span, 0, 0)");
  Usec inc = ring::to_usec(*increment);
  ctx->buffer = buffer;
  // Converting to microseconds and back normalises the times, so the stored microsecond part
  // always lies within one second.
  ctx->increment = ring::from_usec(inc);
  ctx->step_time = ring::from_usec(ring::to_usec(*start));
  ctx->end_time = ring::from_usec(ring::to_usec(*start) + ring::to_usec(*span));
  // A plain assignment, which also drops done and no-data bits left from an earlier use of the
  // context. A zero increment cannot step through time, so it selects entry-by-entry mode.
  ctx->flags = inc == 0 ? T_RING_CTX_CHANGE : 0;
  // Null header and entry are a valid state: TutRingTravNext reads it as nothing found yet and
  // searches again at its next step.
  ctx->header = nullptr;
  ctx->entry = nullptr;
  return true;
}

// The next step of a traversal in change mode: entry by entry, never past newest.
T_RING_ENTRY next_change(T_RING_CONTEXT ctx) {
  T_RING_HEADER h = ctx->header;
  T_RING_ENTRY e = ctx->entry;
  // In this mode end_time.sec is used as a countdown of entries still to deliver;
  // TutRingZeroTravInit stores nchanges - 1 there. A count of 2 allows two more entries, and the
  // third call ends the traversal.
  if (ctx->end_time.sec < 1 || h == nullptr || e == nullptr || ring::is_empty(h)) {
    set_done(ctx);
    return nullptr;
  }
  T_RING_ENTRY next;
  if (ring::in_array(h, e)) {
    if (e == h->newest) {
      set_done(ctx);
      return nullptr;
    }
    next = &h->start[ring::next_index(h, ring::index_of(h, e))];
  } else if (e == ctx->buffer->initial_value) {
    // The initial value lives outside the array and stands before all stored data, so the entry
    // following it is the oldest one.
    next = oldest_entry(h);
  } else {
    invalid_context_entry(ctx);
    return nullptr;
  }
  // A slot with status 0 holds no entry, so there is nothing further to deliver.
  if (next->status == 0) {
    set_done(ctx);
    return nullptr;
  }
  --ctx->end_time.sec;
  ctx->entry = next;
  return next;
}

// Drives a time-stepped traversal for TutRingTraverse and TutRingPrintTraversal: each entry
// and its step time go to `visit`, whose non-zero result ends it.
template <typename Visit>
int run_traversal(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                  const T_TIME_STRUCT *span, Visit visit) {
  // Zero-initialised so that a null buffer after the init call can only mean that the arguments
  // were refused.
  T_RING_CONTEXT_STRUCT ctx{};
  T_RING_ENTRY e = TutRingTravInit(buffer, start, increment, span, &ctx);
  if (ctx.buffer == nullptr) return 0;
  for (;;) {
    // A null entry means no value was in effect at that step; it is skipped and the walk goes on,
    // because data may begin at a later step.
    if (e != nullptr) {
      int result = visit(e, ctx.step_time);
      if (result != 0) return result;
    }
    // Tested after the visit, since TutRingTravNext can return the last entry and set the done bit
    // in the same call.
    if ((ctx.flags & (T_RING_CTX_DONE | T_RING_CTX_NO_DATA)) != 0) return 0;
    e = TutRingTravNext(&ctx);
    if (e == nullptr && (ctx.flags & T_RING_CTX_DONE) != 0) return 0;
  }
}

}  // namespace

namespace qs::ring {

// Compares addresses only and reads nothing through h. Afterwards a continuing TutRingNextEntry
// call returns null instead of reading that header's slots.
void forget_iteration(const T_RING_HEADER_STRUCT *h) {
  if (g_iteration.header == h) g_iteration.header = nullptr;
}

}  // namespace qs::ring

extern "C" {

// Only the first header decides; data held solely by later headers does not count.
T_BOOL TutRingBuffHasData(T_RING_BUFFER buffer) {
  if (buffer == nullptr) return T_FALSE;
  T_RING_HEADER h = ring::first_header(buffer);
  return h != nullptr && !ring::is_empty(h) ? T_TRUE : T_FALSE;
}

// Falls back to the buffer's initial value, which may be null, when the first header is missing or
// empty.
T_RING_ENTRY TutRingCurrentEntry(T_RING_BUFFER buffer) {
  if (buffer == nullptr) return nullptr;
  T_RING_HEADER h = ring::first_header(buffer);
  return h != nullptr && !ring::is_empty(h) ? h->newest : buffer->initial_value;
}

T_RING_HEADER TutRingFindBuffer(T_RING_BUFFER buffer, const T_TIME_STRUCT *time) {
  if (buffer == nullptr || time == nullptr) return nullptr;
  T_RING_HEADER h = ring::first_header(buffer);
  if (h == nullptr) {
    if (QS_DBG(T_DBG_RING)) TutDebug("Ring Buffer for %s Empty in TutRingFindBuffer\n", ring::name_of(buffer));
    return nullptr;
  }
  // An empty first header ends the search even if later headers hold entries; TutRingGetMaxMin
  // checks the same condition before relying on this function.
  if (ring::is_empty(h)) {
    if (QS_DBG(T_DBG_RING)) TutDebug("Buffer %s has no data\n", ring::name_of(buffer));
    return nullptr;
  }
  Usec t = ring::to_usec(*time);
  for (; h != nullptr; h = ring::next_header(buffer, h)) {
    // Takes the first header in chain order that reaches back to the time. If the first header
    // begins at 100 and the second at 40, time 60 selects the second and time 30 selects none. A
    // time later than the header's newest entry is accepted too.
    if (!ring::is_empty(h) && ring::to_usec(oldest_entry(h)->time) <= t) return h;
  }
  return nullptr;
}

// Gives the value in effect at a time within one header: the initial value, possibly null, when
// the header is empty or the time precedes its data, the newest entry for later times, and
// otherwise the last entry not after the time.
T_RING_ENTRY TutRingFindTime(T_RING_HEADER header, const T_TIME_STRUCT *time) {
  if (header == nullptr || time == nullptr) return nullptr;
  T_RING_ENTRY initial = header->buffer != nullptr ? header->buffer->initial_value : nullptr;
  if (ring::is_empty(header)) return initial;
  Usec t = ring::to_usec(*time);
  T_RING_ENTRY oldest = oldest_entry(header);
  if (t < ring::to_usec(oldest->time)) {
    if (initial == nullptr && QS_DBG(T_DBG_RING)) {
      TutDebug("TutRingFindTime: Req time (%ld.%06ld) before buf start (%ld.%06ld)\n", static_cast<long>(time->sec),
               static_cast<long>(time->usec), static_cast<long>(oldest->time.sec), static_cast<long>(oldest->time.usec));
    }
    return initial;
  }
  if (t > ring::to_usec(header->newest->time)) {
    if (QS_DBG(T_DBG_RING)) {
      TutDebug("Req time > newest time, %ld.%06ld vs %ld.%06ld\n", static_cast<long>(time->sec),
               static_cast<long>(time->usec), static_cast<long>(header->newest->time.sec),
               static_cast<long>(header->newest->time.usec));
    }
    return header->newest;
  }
  // The time lies between oldest and newest here, so the search finds a stored entry.
  return entry_at(header, t);
}

T_RING_ENTRY TutRingFindTimeEntry(T_RING_BUFFER buffer, const T_TIME_STRUCT *time) {
  if (buffer == nullptr || time == nullptr) return nullptr;
  // The initial value is returned only for a buffer without headers. When headers exist but none
  // reaches back to the time, the result is null.
  if (ring::first_header(buffer) == nullptr) return buffer->initial_value;
  T_RING_HEADER h = TutRingFindBuffer(buffer, time);
  return h != nullptr ? TutRingFindTime(h, time) : nullptr;
}

T_BOOL TutRingBufferSpan(T_RING_HEADER header, T_TIME_STRUCT *span_return) {
  if (header == nullptr || span_return == nullptr) return T_FALSE;
  Usec span = 0;
  // The span is written even for an empty header, as zero, while the result reports whether there
  // was any data.
  bool held = ring::covered_span(header, &span);
  *span_return = ring::from_usec(span);
  return held ? T_TRUE : T_FALSE;
}

// Measures the last header of the chain alone; without headers the output is not written.
T_BOOL TutRingMaxSpan(T_RING_BUFFER buffer, T_TIME_STRUCT *span_return) {
  if (buffer == nullptr || span_return == nullptr) return T_FALSE;
  T_RING_HEADER h = ring::last_header(buffer);
  if (h == nullptr) return T_FALSE;
  return TutRingBufferSpan(h, span_return);
}

int TutRingZeroSpan(T_RING_BUFFER buffer) {
  if (buffer == nullptr) return 0;
  T_RING_HEADER h = zero_header(buffer);
  return h != nullptr ? ring::count(h) : 0;
}

int TutRingNumChanges(T_RING_HEADER header) { return header != nullptr ? ring::count(header) : 0; }

// Steps back n entries from newest, where 0 or a negative n means newest itself. Larger requests
// stop at the oldest entry: with 4 entries held, n = 10 becomes 3 steps.
T_RING_ENTRY TutRingGetChanges(T_RING_HEADER header, int n) {
  if (header == nullptr || ring::is_empty(header)) return nullptr;
  int steps = n < 0 ? 0 : n;
  int held = ring::count(header);
  if (steps > held - 1) steps = held - 1;
  int i = ring::newest_index(header);
  for (int k = 0; k < steps; ++k) {
    int prev = ring::prev_index(header, i);
    // An emptied slot ends the walk early, leaving the last occupied entry as the result.
    if (header->start[prev].status == 0) break;
    i = prev;
  }
  return &header->start[i];
}

// Passing a header starts an iteration and returns its oldest entry; passing null continues it
// until null comes back. The header must stay alive between calls, or be dropped through
// forget_iteration.
T_RING_ENTRY TutRingNextEntry(T_RING_HEADER header) {
  Iteration &it = g_iteration;
  if (header != nullptr) {
    if (ring::is_empty(header)) {
      it.header = nullptr;
      return nullptr;
    }
    it.header = header;
    it.index = ring::oldest_index(header);
    // A header with a single entry is finished as soon as that entry is returned.
    it.done = it.index == ring::newest_index(header);
    return &header->start[it.index];
  }
  if (it.header == nullptr) {
    if (QS_DBG(T_DBG_RING)) TutDebug("TutRingNextEntry has NULL argument before initialized\n");
    return nullptr;
  }
  const T_RING_HEADER_STRUCT *h = it.header;
  // Emptiness is tested again because the header may have changed since the previous call.
  if (it.done || ring::is_empty(h)) {
    it.header = nullptr;
    return nullptr;
  }
  it.index = ring::next_index(h, it.index);
  T_RING_ENTRY e = &h->start[it.index];
  if (e->status == 0) {
    it.header = nullptr;
    return nullptr;
  }
  // Newest is read afresh on each call, so the end follows the header's present state rather than
  // the one at the start.
  it.done = it.index == ring::newest_index(h);
  return e;
}

// Begins an entry-by-entry walk over the zero-increment header. first_change counts back from
// newest, with 0 as newest, and the walk then moves forward in time. Both counts are reduced with
// a warning when they exceed what is available.
T_RING_ENTRY TutRingZeroTravInit(T_RING_BUFFER buffer, int first_change, int nchanges, T_RING_CONTEXT context) {
  QS_ASSERT(buffer != nullptr, "ring_buf != NULL");
  QS_ASSERT(context != nullptr, "context != NULL");
  if (context == nullptr) return nullptr;
  std::memset(context, 0, sizeof *context);
  context->buffer = buffer;
  context->flags = T_RING_CTX_CHANGE;
  // The cleared context has a null buffer at this point, which TutRingTravNext answers with null.
  if (buffer == nullptr) return nullptr;
  T_RING_HEADER h = zero_header(buffer);
  if (h == nullptr || ring::is_empty(h)) {
    if (ring::first_header(buffer) != nullptr && QS_DBG(T_DBG_RING)) {
      TutDebug("Buffer %s has no data\n", ring::name_of(buffer));
    }
    context->flags = static_cast<T_UCHAR>(context->flags | T_RING_CTX_NO_DATA);
    return nullptr;
  }
  int held = ring::count(h);
  int available = held;
  if ((h->flags & T_RING_FLAG_TIME_REPEAT) == 0) {
    // Counted from the covered span, but never beyond the entries held nor below the newest one.
    Usec span = 0;
    ring::covered_span(h, &span);
    Usec secs = span / ring::kUsecPerSec;
    // The comparison happens before the cast, so a very long span cannot overflow the int. Ten
    // entries over 6.5 seconds give 6 available changes.
    available = secs < held ? static_cast<int>(secs) : held;
    if (available < 1) available = 1;
  }
  if (first_change < 0) first_change = 0;
  if (first_change > available - 1) {
    TutWarning("First change (%ld) too big: buffer only has %ld changes\n", static_cast<long>(first_change),
               static_cast<long>(available));
    first_change = available - 1;
  }
  // From first_change back there are only first_change + 1 entries up to and including newest, so
  // no larger request can be met.
  if (nchanges > first_change + 1) {
    TutWarning("Too many changes requested: %ld, only have %ld\n", static_cast<long>(nchanges),
               static_cast<long>(first_change + 1));
    nchanges = first_change + 1;
  }
  // Positions run over all held entries, so this uses held and not the possibly smaller available.
  // With 5 held and first_change 2 the position is 2, and a request for 7 changes is cut to 3:
  // positions 2, 3 and 4.
  T_RING_ENTRY e = &h->start[ring::slot_at(h, ring::oldest_index(h), held - 1 - first_change)];
  context->header = h;
  context->entry = e;
  // The first entry is returned by this very call, so only the remaining ones are counted.
  context->end_time.sec = nchanges - 1;
  return e;
}

T_RING_ENTRY TutRingTravInit(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                             const T_TIME_STRUCT *span, T_RING_CONTEXT context) {
  if (!start_context(buffer, start, increment, span, context)) return nullptr;
  if (QS_DBG(T_DBG_RING)) {
    TutDebug("TutRingTravInit called for start %ld.%06ld, increment %ld.%06ld, span %ld.%06ld\n",
             static_cast<long>(start->sec), static_cast<long>(start->usec), static_cast<long>(increment->sec),
             static_cast<long>(increment->usec), static_cast<long>(span->sec), static_cast<long>(span->usec));
  }
  if (ring::first_header(buffer) == nullptr) {
    // Without any header the traversal cannot find data later, so this flag makes the next step
    // finish it.
    context->flags = static_cast<T_UCHAR>(context->flags | T_RING_CTX_NO_DATA);
    return nullptr;
  }
  T_RING_HEADER h = TutRingFindBuffer(buffer, start);
  // Headers exist but none reaches back to the start. No flag is set, so later steps search again
  // and pick up the data where it begins.
  if (h == nullptr) {
    if (QS_DBG(T_DBG_RING)) TutDebug("Could not find a buffer for rb %s\n", ring::name_of(buffer));
    return nullptr;
  }
  context->header = h;
  context->entry = TutRingFindTime(h, start);
  if (context->entry == nullptr) TutWarning("Could not find requested time\n");
  return context->entry;
}

T_RING_ENTRY TutRingHistTravInit(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                                 const T_TIME_STRUCT *span, T_RING_CONTEXT context) {
  if (!start_context(buffer, start, increment, span, context)) return nullptr;
  if (QS_DBG(T_DBG_RING)) {
    TutDebug("TutRingHistTravInit called for start %ld.%06ld, increment %ld.%06ld, end %ld.%06ld\n",
             static_cast<long>(start->sec), static_cast<long>(start->usec), static_cast<long>(increment->sec),
             static_cast<long>(increment->usec), static_cast<long>(context->end_time.sec),
             static_cast<long>(context->end_time.usec));
  }
  T_RING_HEADER h = buffer->hist_buff;
  if (h == nullptr) {
    // A missing history header ends the traversal at once, while an empty one is flagged as having
    // no data and becomes done at the next step.
    set_done(context);
    return nullptr;
  }
  context->header = h;
  if (ring::is_empty(h)) {
    context->flags = static_cast<T_UCHAR>(context->flags | T_RING_CTX_NO_DATA);
    return nullptr;
  }
  // The start may precede the history, in which case this is the initial value or null;
  // TutRingTravNext handles both.
  context->entry = TutRingFindTime(h, start);
  if (context->entry == nullptr && QS_DBG(T_DBG_RING)) TutDebug("Could not find requested time\n");
  return context->entry;
}

// Advances the step time by one increment and returns the entry in effect there, which can be the
// same entry as before. Null does not by itself mean the end; the done flag does.
T_RING_ENTRY TutRingTravNext(T_RING_CONTEXT context) {
  if (context == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_RING_ENTRY>(nullptr));
  if ((context->flags & T_RING_CTX_NO_DATA) != 0) {
    set_done(context);
    return nullptr;
  }
  if ((context->flags & T_RING_CTX_DONE) != 0 || context->buffer == nullptr) return nullptr;
  if ((context->flags & T_RING_CTX_CHANGE) != 0) return next_change(context);

  Usec inc = ring::to_usec(context->increment);
  Usec end = ring::to_usec(context->end_time);
  Usec step = ring::to_usec(context->step_time) + inc;
  if (step > end) {
    set_done(context);
    return nullptr;
  }
  context->step_time = ring::from_usec(step);
  T_RING_HEADER h = context->header;
  T_RING_ENTRY e = context->entry;
  T_RING_BUFFER b = context->buffer;
  if (h == nullptr || e == nullptr) {
    // Nothing was in effect yet: start again from this step.
    T_TIME_STRUCT increment = context->increment;
    // Local copies are passed because the init call rewrites this same context. The remaining span
    // keeps the original end: with end 20 and step 12 it is 8, and 12 + 8 is 20 again.
    T_TIME_STRUCT rest = ring::from_usec(end - step);
    T_TIME_STRUCT from = context->step_time;
    // The restart must use the same kind of init, or a history traversal would move over to the
    // ordinary headers.
    if (h != nullptr && h == b->hist_buff) return TutRingHistTravInit(b, &from, &increment, &rest, context);
    return TutRingTravInit(b, &from, &increment, &rest, context);
  }
  if (!ring::in_array(h, e)) {
    // Outside the array only the initial value is legitimate; any other pointer no longer matches
    // this header and cannot be stepped from.
    if (e != b->initial_value) {
      invalid_context_entry(context);
      return nullptr;
    }
    // Before the header's first entry the initial value stands until data begins.
    e = TutRingFindTime(h, &context->step_time);
    context->entry = e;
  } else if (e == h->newest) {
    // No later entry exists, so the newest value stands for every remaining step. The end is
    // flagged now if the next step would pass it.
    if (step + inc > end) set_done(context);
    return e;
  } else {
    T_RING_ENTRY next = &h->start[ring::next_index(h, ring::index_of(h, e))];
    Usec next_t = ring::to_usec(next->time);
    // The following entry has not taken effect yet, so the current one still applies and the
    // context keeps it.
    if (next_t > step) return e;
    if (next_t == step) {
      e = next;
    } else {
      // The step passed beyond the following entry, perhaps over several, so a search finds the
      // last one not after it.
      e = entry_at(h, step);
    }
    context->entry = e;
  }
  // Flags the end together with the last entry. Starting at 0 with increment 5 and span 12, the
  // step to 10 sets it because 15 would exceed 12.
  if (e != nullptr && (ring::to_usec(e->time) == end || step + inc > end)) set_done(context);
  return e;
}

// The result only says whether the arguments were usable; the answer itself goes through
// done_return.
T_BOOL TutRingContextGetDone(T_RING_CONTEXT context, T_BOOL *done_return) {
  if (context == nullptr || done_return == nullptr) return T_FALSE;
  *done_return = (context->flags & T_RING_CTX_DONE) != 0 ? T_TRUE : T_FALSE;
  return T_TRUE;
}

// A zero from func continues the walk and any other value stops it and becomes the result, so 0
// means it ran to the end or could not start.
int TutRingTraverse(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                    const T_TIME_STRUCT *span, T_RING_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return 0;
  return run_traversal(buffer, start, increment, span,
                       [&](T_RING_ENTRY e, const T_TIME_STRUCT &) { return func(e, arg); });
}

T_BOOL TutRingGetMaxMin(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *span,
                        const T_TIME_STRUCT *increment, T_RING_ENTRY *emin, T_RING_ENTRY *emax) {
  // Outputs are written only when the result is true.
  if (!window_args(buffer, start, span, increment, emin, emax)) return T_FALSE;
  Usec s = ring::to_usec(*start);
  Usec inc = ring::to_usec(*increment);
  Usec end = s + ring::to_usec(*span);
  // The first step at which some header holds data, found without walking the steps.
  T_RING_HEADER finest = ring::first_header(buffer);
  Usec t = s;
  bool found = false;
  if (finest != nullptr && !ring::is_empty(finest)) {
    Usec first = INT64_MAX;
    for (T_RING_HEADER h = finest; h != nullptr; h = ring::next_header(buffer, h)) {
      // Takes the earliest time held by any header, since a later header may reach further back
      // than the first.
      if (!ring::is_empty(h)) first = std::min(first, ring::to_usec(oldest_entry(h)->time));
    }
    if (first <= s) {
      found = true;
    } else if (inc > 0) {
      // Rounds up to the first step at or after the data's beginning. With start 10, first data at
      // 17 and increment 5, (7 + 4) / 5 gives 2 steps, so the window opens at 20.
      t = s + (first - s + inc - 1) / inc * inc;
      found = t <= end;
    }
  }
  if (!found) {
    // No step of the window meets stored data, so the initial value, if there is one, serves as
    // both extremes.
    if (buffer->initial_value == nullptr) return T_FALSE;
    *emin = buffer->initial_value;
    *emax = buffer->initial_value;
    return T_TRUE;
  }
  T_TIME_STRUCT from = ring::from_usec(t);
  // At time t some header is known to reach back far enough, so the lookup yields a header.
  return header_max_min(TutRingFindBuffer(buffer, &from), t, end, emin, emax);
}

// Works on the history header alone and, unlike TutRingGetMaxMin, does not fall back to the
// initial value.
T_BOOL TutRingGetHistMaxMin(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *span,
                            const T_TIME_STRUCT *increment, T_RING_ENTRY *emin, T_RING_ENTRY *emax) {
  if (!window_args(buffer, start, span, increment, emin, emax)) return T_FALSE;
  T_RING_HEADER h = buffer->hist_buff;
  if (h == nullptr || ring::is_empty(h)) return T_FALSE;
  Usec ws = ring::to_usec(*start);
  Usec inc = ring::to_usec(*increment);
  Usec end = ws + ring::to_usec(*span);
  Usec first = ring::to_usec(oldest_entry(h)->time);
  if (ws < first) {
    // The window begins at the first step after the oldest history entry.
    ws = inc > 0 ? ws + ((first - ws) / inc + 1) * inc : first;
    if (end < ws) return T_FALSE;
  }
  return header_max_min(h, ws, end, emin, emax);
}

// Yields the address form that values_equal accepts. For the scalar types it points into the entry
// itself, so it is valid only while that slot keeps its value; VOID and NUMERIC return the stored
// pointer and STRING returns the holder's text.
T_PTR TutRingValuePtr(T_RING_ENTRY entry, T_INT4 type) {
  if (entry == nullptr) return nullptr;
  switch (type) {
    case T_RING_TYPE_VOID:
    case T_RING_TYPE_NUMERIC:
      return entry->value.ptr;
    case T_RING_TYPE_BOOLEAN:
    case T_RING_TYPE_ENUM:
    case T_RING_TYPE_FLOAT:
    case T_RING_TYPE_INTEGER:
      return &entry->value;
    case T_RING_TYPE_STRING: {
      auto *holder = static_cast<T_RING_STRING>(entry->value.ptr);
      return holder != nullptr ? holder->text : nullptr;
    }
    default:
      return nullptr;
  }
}

T_BOOL TutRingEntriesEqual(T_RING_HEADER header, T_RING_ENTRY entry1, T_RING_ENTRY entry2) {
  if (header == nullptr || header->buffer == nullptr) return T_FALSE;
  // Both entries must belong to this header's array, so a buffer's initial value is never equal to
  // anything here.
  if (!ring::in_array(header, entry1) || !ring::in_array(header, entry2)) return T_FALSE;
  // An entry equals itself without its value being examined, so even a NaN passes.
  if (entry1 == entry2) return T_TRUE;
  T_INT4 type = header->buffer->type;
  return ring::values_equal(type, entry1, TutRingValuePtr(entry2, type)) ? T_TRUE : T_FALSE;
}

void TutRingPrintRbe(T_OUT_FUNC print, T_RING_ENTRY entry, T_INT4 type) {
  if (print == nullptr || entry == nullptr) return;
  print("Time: %ld.%06ld ", static_cast<long>(entry->time.sec), static_cast<long>(entry->time.usec));
  switch (type) {
    case T_RING_TYPE_VOID:
      print("0x%p\n", entry->value.ptr);
      break;
    case T_RING_TYPE_BOOLEAN:
    case T_RING_TYPE_ENUM:
    case T_RING_TYPE_INTEGER:
      print("%ld\n", static_cast<long>(entry->value.int4));
      break;
    case T_RING_TYPE_NUMERIC:
      // A missing number prints as an empty string, so the line is still completed.
      print("%s\n", entry->value.ptr != nullptr ? TutRealToStr(*static_cast<T_REAL8 *>(entry->value.ptr)) : "");
      break;
    case T_RING_TYPE_FLOAT:
      print("%s\n", TutRealToStr(entry->value.real4));
      break;
    case T_RING_TYPE_STRING: {
      const char *text = static_cast<const char *>(TutRingValuePtr(entry, type));
      print("%s\n", text != nullptr ? text : "");
      break;
    }
    default:
      print("\n");
      break;
  }
}

// Returns the buffer's name, also for an empty header, and null only when an argument is null.
const char *TutRingDumpBuffer(T_OUT_FUNC print, T_RING_HEADER header) {
  if (print == nullptr || header == nullptr) return nullptr;
  T_RING_BUFFER b = header->buffer;
  const char *name = ring::name_of(b);
  print("Buffer dump: Name: %s Min span: %ld.%06ld, Incr: %ld.%06ld, size: %ld\n", name,
        static_cast<long>(header->required_span.sec), static_cast<long>(header->required_span.usec),
        static_cast<long>(header->increment.sec), static_cast<long>(header->increment.usec),
        static_cast<long>(header->size));
  if (ring::is_empty(header)) {
    print("Buffer Empty\n");
    return name;
  }
  T_TIME_STRUCT span;
  // For a value-repeat header the span holds one second per entry, which is why the line below
  // labels it as a number of entries.
  TutRingBufferSpan(header, &span);
  T_INT4 type = b != nullptr ? b->type : 0;
  char type_name[256];
  TutTypeToString(type, type_name);
  print("%s: %ld.%06ld, type: %s fixed: %ld, time rep: %ld, value rep: %ld\n",
        (header->flags & T_RING_FLAG_VALUE_REPEAT) != 0 ? "Num Entries" : "Actual Span", static_cast<long>(span.sec),
        static_cast<long>(span.usec), type_name, static_cast<long>((header->flags >> 7) & 1),
        static_cast<long>((header->flags >> 6) & 1), static_cast<long>((header->flags >> 5) & 1));
  // Slots are listed in array order, not time order, and the arrow marks newest. Before the ring
  // has wrapped, slots past newest are unused and are left out; afterwards the whole array is
  // shown.
  int last = ring::last_slot_used(header) ? header->size - 1 : ring::newest_index(header);
  for (int i = 0; i <= last; ++i) {
    T_RING_ENTRY e = &header->start[i];
    if (e == header->newest) print("--> ");
    print("Entry: %ld ", static_cast<long>(i + 1));
    TutRingPrintRbe(print, e, type);
  }
  return name;
}

void TutRingPrintTraversal(T_OUT_FUNC print, T_RING_BUFFER buffer, const T_TIME_STRUCT *start,
                           const T_TIME_STRUCT *increment, const T_TIME_STRUCT *span) {
  if (print == nullptr || buffer == nullptr) return;
  // The step time comes first because the entry in effect may carry an earlier time of its own.
  // The visitor returns 0 throughout, so the traversal is never cut short.
  run_traversal(buffer, start, increment, span, [&](T_RING_ENTRY e, const T_TIME_STRUCT &step) {
    print("%ld.%06ld ", static_cast<long>(step.sec), static_cast<long>(step.usec));
    TutRingPrintRbe(print, e, buffer->type);
    return 0;
  });
}

}  // extern "C"
