// Ring buffers: creating buffers and headers, storing, inserting, deleting and clearing values.
// The queries and traversals over what is stored are in ring_query.cpp.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ring_internal.h"

namespace ring = qs::ring;
using ring::Usec;

namespace {

// Where every increment grid begins; {-1, -1} until a program sets it.
T_TIME_STRUCT g_anchor = {-1, -1};

// Remains null until a first overwrite callback is requested, which TutRingOverwriteCbLookup uses
// as proof that there is nothing to find.
std::atomic<T_CB_TYPE> g_overwrite_type{nullptr};

// The acquire load pairs with the release store, so a thread that sees the pointer also sees the
// type behind it. A failure is not remembered, and the next call tries again.
T_CB_TYPE overwrite_type() {
  T_CB_TYPE type = g_overwrite_type.load(std::memory_order_acquire);
  if (type != nullptr) return type;
  type = qs::cb_type_ensure(T_CB_TYPE_RING_OVERWRITE, "ring_overwrite", T_CB_NO_GLOBALS, T_CB_DIRECT);
  if (type != nullptr) g_overwrite_type.store(type, std::memory_order_release);
  return type;
}

// ---- void values held by several slots ----
// A void value stored in several headers, the history and the initial value is counted, so
// that the free function sees it once, when the last holder lets it go.
using HeldCounts = std::unordered_map<void *, int32_t>;

// The buffer keeps the map behind an untyped pointer; it is null until hold counts a first value.
HeldCounts *held(T_RING_BUFFER b) { return static_cast<HeldCounts *>(b->held_values); }

// Null is a legal void value but owns nothing, so it is not counted here or in let_go.
void hold(T_RING_BUFFER b, void *value) {
  if (value == nullptr) return;
  if (b->held_values == nullptr) b->held_values = new HeldCounts;
  ++(*held(b))[value];
}

// Lets one holder of the value go; the last one hands it to the free function when may_free.
void let_go(T_RING_BUFFER b, void *value, bool may_free) {
  if (value == nullptr) return;
  HeldCounts *counts = held(b);
  if (counts != nullptr) {
    auto it = counts->find(value);
    // A value in two headers has count 2: the first release leaves 1 and returns, the second
    // reaches 0 and goes on to the free function.
    if (it != counts->end() && --it->second > 0) return;
    // The entry is erased before the free function runs, so the map holds no count for a pointer
    // that may soon be reused.
    if (it != counts->end()) counts->erase(it);
  }
  if (may_free && b->free_func != nullptr) {
    qs::ErrStateGuard keep;
    b->free_func(value);
  }
}

// ---- values in slots ----

T_RING_STRING new_holder(T_INT4 blocks) {
  // The text is allocated zeroed, so a new holder is already an empty string.
  auto *holder = static_cast<T_RING_STRING>(T_CALLOC(sizeof(T_RING_STRING_STRUCT), "ring string holder"));
  holder->text = static_cast<char *>(T_CALLOC(blocks * T_RING_STRING_BLOCK, "ring string text"));
  holder->blocks = blocks;
  return holder;
}

void free_holder(T_RING_STRING holder) {
  if (holder == nullptr) return;
  T_FREE(holder->text, "ring string text");
  T_FREE(holder, "ring string holder");
}

// Copies the text into the entry's holder, creating it or growing it in 32-byte blocks.  The
// text may be the holder's own.
void store_text(T_RING_ENTRY e, const char *text) {
  size_t len = std::strlen(text);
  // Rounds up with the terminator included: 31 characters need 32 bytes and one block, 32
  // characters need 33 bytes and two.
  auto blocks = static_cast<T_INT4>((len + 1 + T_RING_STRING_BLOCK - 1) / T_RING_STRING_BLOCK);
  auto *holder = static_cast<T_RING_STRING>(e->value.ptr);
  if (holder == nullptr) {
    holder = new_holder(blocks);
    e->value.ptr = holder;
  }
  if (holder->blocks < blocks) {
    auto *grown = static_cast<char *>(T_MALLOC(blocks * T_RING_STRING_BLOCK, "ring string text"));
    // The copy is made before the old block is freed, because the text may lie in that block.
    std::memcpy(grown, text, len + 1);
    T_FREE(holder->text, "ring string text");
    holder->text = grown;
    holder->blocks = blocks;
  } else {
    // A holder never shrinks. memmove is needed because the text may overlap its own destination.
    std::memmove(holder->text, text, len + 1);
  }
}

// Puts the value into the entry by the buffer's type.  A void value replaced in an occupied
// slot is let go (freed when free_old and nothing else holds it).
void set_value(T_RING_BUFFER b, T_RING_ENTRY e, const void *value, bool occupied, bool free_old) {
  switch (b->type) {
    case T_RING_TYPE_VOID: {
      void *old = e->value.ptr;
      // The new value is held before the old one is let go. When the same pointer is stored again,
      // the opposite order could bring its count to zero and free a value that is still in use.
      hold(b, const_cast<void *>(value));
      if (occupied) let_go(b, old, free_old);
      e->value.ptr = const_cast<void *>(value);
      break;
    }
    case T_RING_TYPE_BOOLEAN:
    case T_RING_TYPE_ENUM:
    case T_RING_TYPE_INTEGER:
      std::memmove(&e->value.int4, value, sizeof(T_INT4));
      break;
    case T_RING_TYPE_FLOAT:
      std::memmove(&e->value.real4, value, sizeof(T_REAL4));
      break;
    case T_RING_TYPE_NUMERIC:
      // A numeric slot points to its own real, so the number is copied there and the pointer stays
      // the same.
      std::memmove(e->value.ptr, value, sizeof(T_REAL8));
      break;
    case T_RING_TYPE_STRING:
      store_text(e, static_cast<const char *>(value));
      break;
    default:
      TutWarning("Unexpected value type in utRingSetValue: %ld\n", static_cast<long>(b->type));
      break;
  }
}

// Resets an entry's value to its type's zero; an occupied void slot lets its value go.
void reset_value(T_RING_BUFFER b, T_RING_ENTRY e) {
  switch (b->type) {
    case T_RING_TYPE_VOID:
      // Only an occupied slot holds a counted value. Numeric and string slots keep their storage
      // and just lose its contents.
      if (e->status != 0) let_go(b, e->value.ptr, true);
      e->value.ptr = nullptr;
      break;
    case T_RING_TYPE_NUMERIC:
      if (e->value.ptr != nullptr) *static_cast<T_REAL8 *>(e->value.ptr) = 0.0;
      break;
    case T_RING_TYPE_STRING:
      if (e->value.ptr != nullptr) static_cast<T_RING_STRING>(e->value.ptr)->text[0] = '\0';
      break;
    case T_RING_TYPE_FLOAT:
      e->value.real4 = 0.0F;
      break;
    default:
      e->value.int4 = 0;
      break;
  }
}

// The value must be reset first: reset_value reads the status to see whether a void value has to
// be let go.
void empty_slot(T_RING_BUFFER b, T_RING_ENTRY e) {
  reset_value(b, e);
  e->time = {0, 0};
  e->status = 0;
  e->aux = 0;
}

// Moves an entry into an empty slot; the source slot becomes empty.  A numeric value goes into
// the destination's own real, a string holder changes places with the destination's.
void move_entry(T_RING_BUFFER b, T_RING_ENTRY dst, T_RING_ENTRY src) {
  // Numeric pointers must not change places, because slot 0's pointer is also the start of the
  // block that free_header releases. Strings can swap, since each holder is allocated separately.
  switch (b->type) {
    case T_RING_TYPE_NUMERIC:
      *static_cast<T_REAL8 *>(dst->value.ptr) = *static_cast<T_REAL8 *>(src->value.ptr);
      *static_cast<T_REAL8 *>(src->value.ptr) = 0.0;
      break;
    case T_RING_TYPE_STRING:
      std::swap(dst->value.ptr, src->value.ptr);
      if (src->value.ptr != nullptr) static_cast<T_RING_STRING>(src->value.ptr)->text[0] = '\0';
      break;
    case T_RING_TYPE_VOID:
      // The pointer changes slots but the number of holders does not, so hold and let_go are not
      // involved.
      dst->value.ptr = src->value.ptr;
      src->value.ptr = nullptr;
      break;
    default:
      dst->value = src->value;
      src->value.int4 = 0;
      break;
  }
  dst->time = src->time;
  dst->status = src->status;
  dst->aux = src->aux;
  src->time = {0, 0};
  src->status = 0;
  src->aux = 0;
}

// The callbacks get the entry with its old value, time and status intact. The guard keeps their
// errors from changing the caller's error number.
void run_overwrite(T_RING_HEADER h, T_RING_ENTRY e) {
  T_RING_BUFFER b = h->buffer;
  if (b->overwrite_cb_list == nullptr) return;
  qs::ErrStateGuard keep;
  T_RING_OVERWRITE_CB_DATA_STRUCT data = {nullptr, h, e};
  TutCbListCall(b->overwrite_cb_list, b, reinterpret_cast<T_CB_DATA>(&data));
}

// Gives up an occupied slot's entry to make room: the callbacks see it first.
void drop_entry(T_RING_HEADER h, T_RING_ENTRY e) {
  run_overwrite(h, e);
  empty_slot(h->buffer, e);
}

// The store step: the callbacks run before an occupied slot changes, then value, time, aux and
// status are written.
T_RING_ENTRY store(T_RING_HEADER h, T_RING_ENTRY e, Usec t, const void *value, T_INT2 status, T_INT2 aux) {
  // Callers use the null result to leave newest where it is; store itself never moves newest.
  if (!ring::in_array(h, e)) {
    if (QS_DBG(T_DBG_RING)) TutDebug("Invalid entry in utRingStoreValue, Buffer: %s\n", ring::name_of(h->buffer));
    return nullptr;
  }
  // Read before anything is written, because an old void value may be let go only if the slot was
  // in use.
  bool occupied = e->status != 0;
  if (occupied) run_overwrite(h, e);
  set_value(h->buffer, e, value, occupied, true);
  e->time = ring::from_usec(t);
  e->aux = aux;
  e->status = status;
  return e;
}

// Wraps at the end of the array. In a full ring this is the oldest entry's slot, so storing there
// replaces the oldest value.
T_RING_ENTRY slot_after_newest(T_RING_HEADER h) {
  return &h->start[ring::next_index(h, ring::newest_index(h))];
}

// The grid rule: next_time becomes the first grid point after t (anchor + increment x (n + 1));
// for a zero increment the current time when it is set, else the anchor.
void set_next_time(T_RING_HEADER h, Usec t) {
  QS_EXPECT(g_anchor.sec >= 0 && g_anchor.usec >= 0, "ring buffer start time set");
  Usec inc = ring::to_usec(h->increment);
  Usec anchor = ring::to_usec(g_anchor);
  if (inc != 0) {
    // With the anchor at 0 and an increment of 10 s, t = 25 s gives n = 2 and a next time of 30 s.
    // A t of exactly 30 s gives 40 s, so the result is later than t.
    Usec n = (t - anchor) / inc;
    h->next_time = ring::from_usec(anchor + inc * (n + 1));
    return;
  }
  Usec now = 0;
  h->next_time = ring::current_time(&now) ? ring::from_usec(now) : g_anchor;
}

// Accepts null, as a buffer may have no history. A header in the buffer's list must be detached
// first, and the buffer must still have its type, counts and free function, which the slots need
// here.
void free_header(T_RING_HEADER h) {
  if (h == nullptr) return;
  ring::forget_iteration(h);
  T_RING_BUFFER b = h->buffer;
  if (h->start != nullptr) {
    // All reals of a header are one block that starts at slot 0's pointer, so it is freed once and
    // not per slot.
    if (b->type == T_RING_TYPE_NUMERIC) T_FREE(h->start[0].value.ptr, "ring reals");
    for (int i = 0; i < h->size; ++i) {
      T_RING_ENTRY e = &h->start[i];
      if (b->type == T_RING_TYPE_STRING) free_holder(static_cast<T_RING_STRING>(e->value.ptr));
      if (b->type == T_RING_TYPE_VOID && e->status != 0) let_go(b, e->value.ptr, true);
    }
    T_FREE(h->start, "ring slots");
  }
  T_FREE(h, "ring header");
}

// Makes the array of count slots with their storage.
void allocate_array(T_RING_HEADER h, T_INT4 count) {
  auto *slots = static_cast<T_RING_ENTRY>(T_CALLOC(count * sizeof(T_RING_ENTRY_STRUCT), "ring slots"));
  T_INT4 type = h->buffer->type;
  if (type == T_RING_TYPE_NUMERIC) {
    // One block serves all slots, each pointing to its own element; the code that frees or moves
    // slots relies on this layout.
    auto *reals = static_cast<T_REAL8 *>(T_CALLOC(count * sizeof(T_REAL8), "ring reals"));
    for (T_INT4 i = 0; i < count; ++i) slots[i].value.ptr = &reals[i];
  } else if (type == T_RING_TYPE_STRING) {
    for (T_INT4 i = 0; i < count; ++i) slots[i].value.ptr = new_holder(1);
  }
  h->start = slots;
  h->size = static_cast<T_INT2>(count);
  // With newest on the last slot, the slot after it is slot 0, which is where an empty ring
  // begins.
  h->newest = &slots[count - 1];
}

// Moves the entries, oldest first, into slots 0 upward of a new array of count slots.
void realloc_array(T_RING_HEADER h, T_INT4 count) {
  // The count must not be below the number of stored entries; the callers here never pass less
  // than the current size. Pointers to entries taken before the call are invalid afterwards.
  T_RING_BUFFER b = h->buffer;
  auto *slots = static_cast<T_RING_ENTRY>(T_CALLOC(count * sizeof(T_RING_ENTRY_STRUCT), "ring slots"));
  T_REAL8 *reals = nullptr;
  if (b->type == T_RING_TYPE_NUMERIC) {
    reals = static_cast<T_REAL8 *>(T_CALLOC(count * sizeof(T_REAL8), "ring reals"));
    for (T_INT4 i = 0; i < count; ++i) slots[i].value.ptr = &reals[i];
  }
  int n = ring::is_empty(h) ? 0 : ring::count(h);
  int oldest = n > 0 ? ring::oldest_index(h) : 0;
  std::vector<bool> moved(static_cast<size_t>(h->size), false);
  for (int p = 0; p < n; ++p) {
    // In a ring of 4 whose newest entry is in slot 1, slots 2, 3, 0, 1 are copied to 0, 1, 2, 3.
    // The next value then goes to slot 4 of the larger array.
    int i = ring::slot_at(h, oldest, p);
    T_RING_ENTRY src = &h->start[i];
    T_RING_ENTRY dst = &slots[p];
    if (b->type == T_RING_TYPE_NUMERIC) {
      *static_cast<T_REAL8 *>(dst->value.ptr) = *static_cast<T_REAL8 *>(src->value.ptr);
    } else {
      // Void pointers and string holders pass to the new slot, so hold counts stay the same and no
      // text is copied.
      dst->value = src->value;
    }
    dst->time = src->time;
    dst->status = src->status;
    dst->aux = src->aux;
    moved[static_cast<size_t>(i)] = true;
  }
  if (b->type == T_RING_TYPE_STRING) {
    // Slots left behind give their holders to the new empty slots.
    int next_free = n;
    for (int i = 0; i < h->size; ++i) {
      if (moved[static_cast<size_t>(i)]) continue;
      // New slots that get no holder stay null; store_text creates one when it is first needed.
      if (next_free < count) {
        slots[next_free++].value.ptr = h->start[i].value.ptr;
      } else {
        free_holder(static_cast<T_RING_STRING>(h->start[i].value.ptr));
      }
    }
  }
  if (b->type == T_RING_TYPE_NUMERIC) T_FREE(h->start[0].value.ptr, "ring reals");
  T_FREE(h->start, "ring slots");
  // Done before the header gets its new array, so that no traversal keeps a position in the old
  // one.
  ring::forget_iteration(h);
  h->start = slots;
  h->size = static_cast<T_INT2>(count);
  h->newest = n > 0 ? &slots[n - 1] : &slots[count - 1];
}

// The size field is a T_INT2, so a count has to pass through this limit before it reaches an
// array.
T_INT4 cap_size(T_INT4 size) { return std::min<T_INT4>(size, T_RING_MAX_SIZE); }

// The sizing rule for a growing header that is full before covering its required span.
T_INT4 new_size(T_RING_HEADER h) {
  const char *name = ring::name_of(h->buffer);
  bool dbg = QS_DBG(T_DBG_RING);
  if (dbg) TutDebug("Entering utRingGetNewSize for %s\n", name);
  T_INT4 size = h->size;
  // Growth by half is both the fallback when no rate can be measured and the least that the
  // estimate may return.
  T_INT4 dflt = size + size / 2;
  Usec covered = 0;
  ring::covered_span(h, &covered);
  double span = ring::to_seconds(covered);
  T_INT4 result = dflt;
  // A span this short gives no usable rate, and dividing by it could produce a huge or infinite
  // one.
  if (span > 0.001) {
    double inc = ring::to_seconds(ring::to_usec(h->increment));
    double limit = inc > 1e-6 ? 1.0 / inc : 1e-6;
    // Takes the measured rate, but not more than one entry per increment. With 100 entries over
    // 200 s, an increment of 1 s and a required span of 1000 s, the rate is 0.5 and the size
    // becomes 502.
    double rate = std::min(limit, static_cast<double>(size) / span);
    if (dbg) TutDebug("Entries per second: %s\n", TutRealToStr(rate));
    if (rate >= 1e-8) {
      double want = ring::to_seconds(ring::to_usec(h->required_span)) * rate;
      // Sizes beyond the cap only need to compare as large.
      double n = std::min(want, 1e8);
      T_INT4 ni = static_cast<T_INT4>(n) + 2;
      // A jump to more than five times the size gets a fifth on top. If the example above required
      // 2000 s, 1002 would become 1202 before the cap.
      if (ni / size > 5) ni += ni / 5;
      if (ni < dflt) {
        if (dbg) TutDebug("new size (%ld) < default (%ld)\n", static_cast<long>(ni), static_cast<long>(dflt));
        ni = dflt;
      }
      if (ni <= size) {
        ni = ni + ni / 2;
        TutDebug("Ring Buffer Resize algorithm Failed, buffer %s\n", name);
        ring::debug_times();
        TutDebug("new size = %ld, current size = %ld\n", static_cast<long>(ni), static_cast<long>(size));
      }
      result = ni;
    }
  }
  result = cap_size(result);
  if (dbg) TutDebug("Returning from utRingGetNewSize with %ld\n", static_cast<long>(result));
  return result;
}

// The update rule of one header.
T_RING_ENTRY update(T_RING_HEADER h, Usec t, const void *value, T_INT2 status, T_INT2 aux) {
  T_RING_BUFFER b = h->buffer;
  // The first value goes to slot 0 and fixes the next grid point, which the later decisions
  // compare with.
  if (ring::is_empty(h)) {
    T_RING_ENTRY e = store(h, h->start, t, value, status, aux);
    if (e != nullptr) {
      h->newest = e;
      set_next_time(h, t);
    }
    return e;
  }
  // A repeated value returns the newest entry as it is, with its old time, status and aux. This
  // comes before the time checks, so a repeated value with an older time is not reported as a
  // reversal.
  if ((h->flags & T_RING_FLAG_VALUE_REPEAT) == 0 && ring::values_equal(b->type, h->newest, value)) return h->newest;
  Usec newest_t = ring::to_usec(h->newest->time);
  T_TIME_STRUCT ts = ring::from_usec(t);
  if (t < newest_t) {
    if (QS_DBG(T_DBG_RING)) {
      TutDebug("Time reversal Buffer %s, incr %ld.%06ld (%ld.%06ld vs %ld.%06ld) - data ignored\n", ring::name_of(b),
               static_cast<long>(h->increment.sec), static_cast<long>(h->increment.usec), static_cast<long>(ts.sec),
               static_cast<long>(ts.usec), static_cast<long>(h->newest->time.sec),
               static_cast<long>(h->newest->time.usec));
    }
    return nullptr;
  }
  if ((h->flags & T_RING_FLAG_TIME_REPEAT) == 0 && t == newest_t) {
    if (QS_DBG(T_DBG_RING) && ring::name_of(b)[0] != '_') {
      TutDebug("Duplicate timestamp received for %s, incr %ld.%06ld\n", ring::name_of(b),
               static_cast<long>(h->increment.sec), static_cast<long>(h->increment.usec));
      TutDebug("at time %ld.%06ld - overwriting previous value\n", static_cast<long>(ts.sec),
               static_cast<long>(ts.usec));
    }
    // The value replaces the newest one in its slot, so two entries do not share a time unless the
    // header allows it.
    return store(h, h->newest, t, value, status, aux);
  }
  // Growing is considered only when the next value would cost an old one. If the required span is
  // already covered, the ring simply wraps and gives up its oldest entry.
  if ((h->flags & T_RING_FLAG_FIXED) == 0 && ring::no_room(h)) {
    Usec covered = 0;
    ring::covered_span(h, &covered);
    if (covered < ring::to_usec(h->required_span) && h->size < T_RING_MAX_SIZE) {
      T_INT4 grown = new_size(h);
      if (QS_DBG(T_DBG_RING)) {
        TutDebug("Resize %s buffer from %ld to %ld entries, incr = %ld.%06ld\n", ring::name_of(b),
                 static_cast<long>(h->size), static_cast<long>(grown), static_cast<long>(h->increment.sec),
                 static_cast<long>(h->increment.usec));
      }
      // This moves the entries, so the target slot is chosen only afterwards.
      if (grown > h->size) realloc_array(h, grown);
    }
  }
  T_RING_ENTRY e;
  if ((h->flags & T_RING_FLAG_TIME_REPEAT) != 0) {
    e = store(h, slot_after_newest(h), t, value, status, aux);
  } else {
    // True while slot 0 holds the newest entry and the last slot was never filled, that is, when
    // the ring holds a single entry. That entry is kept and not overwritten by the next value.
    bool one = ring::newest_index(h) == 0 && h->start[h->size - 1].status == 0;
    Usec next = ring::to_usec(h->next_time);
    Usec inc = ring::to_usec(h->increment);
    // Tells whether the newest entry lies exactly on the last grid point. Such an entry is kept;
    // one between grid points is provisional and may be overwritten.
    bool on_grid = newest_t == next - inc;
    // With the anchor at 0, an increment of 10 and differing values, time 0 goes to slot 0, 3 to
    // slot 1, and 7 and 10 each overwrite slot 1. Then 12 opens slot 2, 15 overwrites it, and 25
    // lies past grid point 20 and opens slot 3.
    if (t < next) {
      e = store(h, (one || on_grid) ? slot_after_newest(h) : h->newest, t, value, status, aux);
    } else if (t == next) {
      e = store(h, (on_grid || one) ? slot_after_newest(h) : h->newest, t, value, status, aux);
      set_next_time(h, t);
    } else {
      if ((h->flags & T_RING_FLAG_FIXED) != 0 || inc == 0) {
        // Makes each later time lie past next_time, so each gets its own slot and none is thinned
        // out to the grid.
        h->next_time = ts;
      } else {
        set_next_time(h, t);
      }
      e = store(h, slot_after_newest(h), t, value, status, aux);
    }
  }
  // Moved only after a successful store, so newest does not point to a slot that was not written.
  if (e != nullptr) h->newest = e;
  return e;
}

// Inserts at the time position in one header (TutRingInsertValue after its checks).
T_RING_ENTRY insert(T_RING_HEADER h, Usec t, const void *value, T_INT2 status, T_INT2 aux) {
  T_RING_BUFFER b = h->buffer;
  if (ring::is_empty(h)) {
    T_RING_ENTRY e = store(h, h->start, t, value, status, aux);
    if (e != nullptr) h->newest = e;
    return e;
  }
  // A value newer than all others is an ordinary update, with the rules for repeats, grid and
  // growth. The rest of this function deals with times up to the newest one.
  if (t > ring::to_usec(h->newest->time)) return update(h, t, value, status, aux);
  int n = ring::count(h);
  int oldest = ring::oldest_index(h);
  int p = ring::position_at(h, t);  // last entry not after t
  // Positions count from the oldest entry, whatever slot it is in. The oldest index is captured
  // once, so positions stay fixed while entries move.
  auto slot = [&](int pos) { return &h->start[ring::slot_at(h, oldest, pos)]; };
  if ((h->flags & T_RING_FLAG_TIME_REPEAT) == 0 && p >= 0 && ring::to_usec(slot(p)->time) == t) {
    return store(h, slot(p), t, value, status, aux);
  }
  if (n == h->size) {
    // Full: the entries older than t move toward the oldest, whose entry is given up.
    int q = p + 1;
    while (q > 0 && ring::to_usec(slot(q - 1)->time) == t) --q;  // first entry not older than t
    // Nothing stored is older than t, so making room would give up an entry that is newer than the
    // value or just as old.
    if (q == 0) {
      if (QS_DBG(T_DBG_RING)) TutDebug("Value older than a full buffer %s - data ignored\n", ring::name_of(b));
      return nullptr;
    }
    drop_entry(h, slot(0));
    // With times 10, 20, 30, 40 and t = 25, q is 2: 10 is dropped, 20 moves to its place and 25
    // takes position 1, giving 20, 25, 30, 40. The newest entry stays in its slot.
    for (int i = 1; i < q; ++i) move_entry(b, slot(i - 1), slot(i));
    return store(h, slot(q - 1), t, value, status, aux);
  }
  // Room left: the entries newer than t move one slot on, and so does newest.
  int r = p + 1;
  // Works from the newest end, so each destination is empty when move_entry fills it. With 10, 20,
  // 30 and t = 15, first 30 and then 20 move on, and 15 goes to position 1.
  for (int i = n - 1; i >= r; --i) move_entry(b, slot(i + 1), slot(i));
  h->newest = slot(n);
  return store(h, slot(r), t, value, status, aux);
}

// A copy of a caller's value taken before anything is stored: a value that points into the
// buffer's own storage stays valid while callbacks run, slots move and arrays grow.
class ValueCopy {
 public:
  ValueCopy(T_INT4 type, const void *value) {
    switch (type) {
      case T_RING_TYPE_VOID:
        // For a void value the pointer itself is the value, so nothing behind it is copied.
        ptr_ = value;
        break;
      case T_RING_TYPE_NUMERIC:
        std::memcpy(&real_, value, sizeof real_);
        ptr_ = &real_;
        break;
      case T_RING_TYPE_STRING:
        text_ = static_cast<const char *>(value);
        ptr_ = text_.c_str();
        break;
      default:
        // Integers and floats are carried as the same four raw bytes, which set_value copies into
        // the field that fits the type.
        std::memcpy(&word_, value, sizeof word_);
        ptr_ = &word_;
        break;
    }
  }
  // ptr_ may point into the object itself, so a copied object would point into the one it came
  // from. The result of get() is valid only as long as the object lives.
  ValueCopy(const ValueCopy &) = delete;
  ValueCopy &operator=(const ValueCopy &) = delete;
  const void *get() const { return ptr_; }

 private:
  T_REAL8 real_ = 0.0;
  T_INT4 word_ = 0;
  std::string text_;
  const void *ptr_ = nullptr;
};

// The first header of exactly that increment, and the last one with a smaller increment.
T_RING_HEADER find_increment(T_RING_BUFFER b, Usec inc, T_RING_HEADER *finer) {
  // The list is kept in ascending order of increment, so the search stops at the first larger one.
  // What finer then holds is the place after which a new header belongs; null means the front.
  if (finer != nullptr) *finer = nullptr;
  for (T_RING_HEADER h = ring::first_header(b); h != nullptr; h = ring::next_header(b, h)) {
    Usec hi = ring::to_usec(h->increment);
    if (hi == inc) return h;
    if (hi > inc) break;
    if (finer != nullptr) *finer = h;
  }
  return nullptr;
}

void warn_mismatch(T_RING_BUFFER b, const T_TIME_STRUCT &inc) {
  TutWarning("Fixed size mismatch for buffer %s, incr %ld.%06ld\n", ring::name_of(b), static_cast<long>(inc.sec),
             static_cast<long>(inc.usec));
}

// Returns the existing header when the increment is already present, after enlarging it if needed;
// otherwise builds a new one, links it in order and gives it a first value.
T_RING_HEADER add_header(T_RING_BUFFER b, const T_TIME_STRUCT *span, const T_TIME_STRUCT *increment, T_INT4 size,
                         bool fixed) {
  Usec inc = ring::to_usec(*increment);
  if (inc < 0) {
    if (QS_DBG(T_DBG_RING)) {
      TutWarning("Smallest increment allowed is 0.%06d\n", 1);
      TutWarning("Requested Increment (%ld.%06ld) too small for buffer %s\n", static_cast<long>(increment->sec),
                 static_cast<long>(increment->usec), ring::name_of(b));
      TutWarning("Ring buffer not added for buffer %s\n", ring::name_of(b));
    }
    return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_RING_HEADER>(nullptr));
  }
  // At least two slots, and never more than the cap.
  size = cap_size(std::max<T_INT4>(size, 2));
  T_TIME_STRUCT inc_ts = ring::from_usec(inc);
  T_RING_HEADER finer = nullptr;
  T_RING_HEADER h = find_increment(b, inc, &finer);
  if (h != nullptr) {
    bool is_fixed = (h->flags & T_RING_FLAG_FIXED) != 0;
    if (is_fixed != fixed) {
      warn_mismatch(b, inc_ts);
      return qs::fail(T_ERR_VAL_MISMATCH, static_cast<T_RING_HEADER>(nullptr));
    }
    if (!fixed) {
      Usec wanted = ring::to_usec(*span);
      if (wanted > ring::to_usec(h->required_span)) {
        h->required_span = ring::from_usec(wanted);
        // Coarser headers that cover less than this one are superseded.
        for (T_RING_HEADER c = ring::next_header(b, h); c != nullptr && ring::to_usec(c->required_span) < wanted;) {
          // The successor is fetched before the header is detached and freed, because the link to
          // it goes with the header.
          T_RING_HEADER following = ring::next_header(b, c);
          TutDqDetach(b->headers, c);
          free_header(c);
          c = following;
        }
      }
    }
    // An existing header only grows: asking for fewer slots than it has changes nothing.
    if (size > h->size) realloc_array(h, size);
    return h;
  }
  // Taken before the new header is linked in, since the new one may itself become first and is
  // still empty.
  T_RING_HEADER source = ring::first_header(b);
  h = static_cast<T_RING_HEADER>(T_CALLOC(sizeof(T_RING_HEADER_STRUCT), "ring header"));
  h->buffer = b;
  h->increment = inc_ts;
  if (fixed) {
    h->flags = T_RING_FLAG_FIXED;
  } else {
    Usec wanted = ring::to_usec(*span);
    if (finer != nullptr && wanted < ring::to_usec(finer->required_span)) {
      // A coarser header has to reach further back than the finer one before it. If the finer one
      // covers 100 s, a request for 60 s at an increment of 10 s becomes 110 s.
      wanted = ring::to_usec(finer->required_span) + inc;
    }
    h->required_span = ring::from_usec(wanted);
  }
  Usec now = 0;
  if (ring::current_time(&now)) set_next_time(h, now);
  allocate_array(h, size);
  // Inserting to the right of the next finer header, or of the list head when there is none, keeps
  // the ascending order that find_increment depends on.
  TutDqRightInsert(h, finer != nullptr ? static_cast<T_PTR>(finer) : static_cast<T_PTR>(b->headers));
  // The new header starts from the latest known value.  The value is copied out first: the
  // source slot must not change under the store.
  T_RING_ENTRY seed = nullptr;
  if (source != nullptr) {
    if (!ring::is_empty(source)) seed = source->newest;
  } else if (b->initial_value != nullptr && (b->initial_value->status & T_RING_STATUS_RUNTIME) != 0) {
    seed = b->initial_value;
  }
  if (seed != nullptr) {
    const void *seed_value = TutRingValuePtr(seed, b->type);
    // A string slot without a holder has no text to point to and is read as an empty string.
    ValueCopy value(b->type, seed_value != nullptr || b->type == T_RING_TYPE_VOID ? seed_value : "");
    update(h, ring::to_usec(seed->time), value.get(), seed->status, seed->aux);
  }
  return h;
}

// Null is a real value for void buffers; the other types are read through the pointer.
bool bad_value(T_RING_BUFFER b, const void *value) { return value == nullptr && b->type != T_RING_TYPE_VOID; }

}  // namespace

extern "C" {

// The new buffer has no headers. Until one is added, TutRingArchiveValue keeps only a single
// initial value. The name is copied and may be null.
T_RING_BUFFER TutRingCreate(T_INT4 type, const char *name) {
  if (!ring::valid_type(type)) {
    TutWarning("TutRingCreate: invalid type <%ld> requested (using double)\n", static_cast<long>(type));
    return qs::fail(T_ERR_VAL_INVALID, static_cast<T_RING_BUFFER>(nullptr));
  }
  auto *b = static_cast<T_RING_BUFFER>(T_CALLOC(sizeof(T_RING_BUFFER_STRUCT), "ring buffer"));
  TutDqOpen(&b->headers);
  b->type = type;
  if (name != nullptr) {
    size_t len = std::strlen(name) + 1;
    b->name = static_cast<char *>(T_MALLOC(len, "ring buffer name"));
    std::memcpy(b->name, name, len);
  }
  return b;
}

T_BOOL TutRingSetStartTime(const T_TIME_STRUCT *start) {
  if (start == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  QS_EXPECT(start->sec >= 0 && start->usec >= 0, "T_TIME_GEC(*start_time, 0, 0)");
  // One anchor serves the headers of all buffers. Headers keep the next_time they have already
  // computed until it is set again.
  g_anchor = *start;
  return T_TRUE;
}

T_BOOL TutRingGetStartTime(T_TIME_STRUCT *start_return) {
  if (start_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An anchor that was not set gives T_FALSE without setting an error number.
  if (g_anchor.sec < 0 || g_anchor.usec < 0) return T_FALSE;
  *start_return = g_anchor;
  return T_TRUE;
}

T_RING_HEADER TutRingAddBuffer(T_RING_BUFFER buffer, const T_TIME_STRUCT *required_span,
                               const T_TIME_STRUCT *increment, T_INT4 size) {
  if (buffer == nullptr || required_span == nullptr || increment == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_RING_HEADER>(nullptr));
  }
  return add_header(buffer, required_span, increment, size, false);
}

// A fixed header has no required span and never grows through update; once full, it replaces its
// oldest entry.
T_RING_HEADER TutRingAddFixedBuffer(T_RING_BUFFER buffer, T_INT4 size, const T_TIME_STRUCT *increment) {
  if (buffer == nullptr || increment == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_RING_HEADER>(nullptr));
  T_TIME_STRUCT none = {0, 0};
  return add_header(buffer, &none, increment, size, true);
}

// Null arguments and an unknown increment both give null, and this function sets no error number
// for either.
T_RING_HEADER TutRingGetIncrement(T_RING_BUFFER buffer, const T_TIME_STRUCT *increment) {
  if (buffer == nullptr || increment == nullptr) return nullptr;
  return find_increment(buffer, ring::to_usec(*increment), nullptr);
}

// Returns the previous setting, so a caller can restore it. Only the lowest bit of flag is looked
// at. T_FALSE can also mean a null header, in which case the error number is set.
static T_BOOL set_flag(T_RING_HEADER header, T_UCHAR bit, T_BOOL flag) {
  if (header == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_BOOL old = (header->flags & bit) != 0 ? T_TRUE : T_FALSE;
  if ((flag & 1) != 0) {
    header->flags = static_cast<T_UCHAR>(header->flags | bit);
  } else {
    header->flags = static_cast<T_UCHAR>(header->flags & ~bit);
  }
  return old;
}

// When set, values with equal times get slots of their own, and update no longer thins them to the
// grid.
T_BOOL TutRingSetTimeRepeat(T_RING_HEADER header, T_BOOL flag) {
  return set_flag(header, T_RING_FLAG_TIME_REPEAT, flag);
}
// While this is off, as in a new header, update ignores a value equal to the newest one.
T_BOOL TutRingSetValueRepeat(T_RING_HEADER header, T_BOOL flag) {
  return set_flag(header, T_RING_FLAG_VALUE_REPEAT, flag);
}
T_BOOL TutRingSetIndirect(T_RING_HEADER header, T_BOOL flag) { return set_flag(header, T_RING_FLAG_INDIRECT, flag); }

T_RING_HEADER TutRingAllocateArray(T_RING_HEADER header, T_INT4 count) {
  if (header == nullptr || header->buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_RING_HEADER>(nullptr));
  // Refused when there is an array already, because replacing it would lose its storage.
  if (header->start != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_RING_HEADER>(nullptr));
  if (count < 1) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_RING_HEADER>(nullptr));
  allocate_array(header, cap_size(count));
  return header;
}

// Never shrinks. The current size is accepted and still rebuilds the array with the oldest entry
// in slot 0, so pointers to entries become invalid even then.
T_BOOL TutRingReallocArray(T_RING_HEADER header, T_INT4 count) {
  if (header == nullptr || header->buffer == nullptr || header->start == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  count = cap_size(count);
  if (count < header->size) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  realloc_array(header, count);
  return T_TRUE;
}

T_RING_ENTRY TutRingArchiveValue(T_RING_BUFFER buffer, const T_TIME_STRUCT *time, T_PTR value, T_INT2 status,
                                 T_INT2 aux) {
  if (buffer == nullptr || time == nullptr || bad_value(buffer, value)) {
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_RING_ENTRY>(nullptr));
  }
  // Status 0 marks an empty slot, so a value stored with it could not be told from no value.
  if (status == 0) {
    TutDebug("Error in TutRingArchiveValue: Invalid status flag (%ld)\n", static_cast<long>(status));
    ring::debug_times();
    TutDebug("Buffer: %s, changing status to known runtime\n", ring::name_of(buffer));
    return qs::fail(T_ERR_VAL_INVALID, static_cast<T_RING_ENTRY>(nullptr));
  }
  Usec t = ring::to_usec(*time);
  Usec now = 0;
  // Several headers may store the value one after another, and the caller's pointer may lead into
  // a slot that the first of them changes or moves.
  ValueCopy copy(buffer->type, value);
  // Values reach the headers only with the runtime bit, at least one header and a current time.
  // Otherwise the value becomes the buffer's initial value.
  if ((status & T_RING_STATUS_RUNTIME) != 0 && ring::first_header(buffer) != nullptr && ring::current_time(&now)) {
    T_RING_ENTRY result = nullptr;
    for (T_RING_HEADER h = ring::first_header(buffer); h != nullptr; h = ring::next_header(buffer, h)) {
      T_RING_ENTRY e = update(h, t, copy.get(), status, aux);
      // The result comes from the first header that returned an entry. The others are still
      // updated, and null means that none took the value.
      if (result == nullptr) result = e;
    }
    return result;
  }
  T_RING_ENTRY init = buffer->initial_value;
  if (init == nullptr) {
    init = static_cast<T_RING_ENTRY>(T_CALLOC(sizeof(T_RING_ENTRY_STRUCT), "ring initial value"));
    // set_value writes a number through the pointer, so the real must exist beforehand. A string
    // holder needs no such step, since store_text creates it.
    if (buffer->type == T_RING_TYPE_NUMERIC) init->value.ptr = T_CALLOC(sizeof(T_REAL8), "ring initial real");
    buffer->initial_value = init;
  }
  // The value it replaces is not handed to the free function.
  set_value(buffer, init, copy.get(), init->status != 0, false);
  init->time = ring::from_usec(t);
  init->status = status;
  init->aux = aux;
  return init;
}

// Works on one header only; the buffer's other headers and its history do not see the value.
T_RING_ENTRY TutRingInsertValue(T_RING_HEADER header, const T_TIME_STRUCT *time, T_PTR value, T_INT2 status,
                                T_INT2 aux) {
  if (header == nullptr || header->buffer == nullptr || header->start == nullptr || time == nullptr ||
      bad_value(header->buffer, value)) {
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_RING_ENTRY>(nullptr));
  }
  if (status == 0) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_RING_ENTRY>(nullptr));
  ValueCopy copy(header->buffer->type, value);
  return insert(header, ring::to_usec(*time), copy.get(), status, aux);
}

// Keeps the value in a separate history ring, made on first use, and also inserts it into the
// headers it is still relevant to. T_TRUE means the value was handled, not that each ring kept it.
T_BOOL TutRingArchiveHistoryData(T_RING_BUFFER buffer, const T_TIME_STRUCT *time, T_PTR value, T_INT2 status,
                                 T_INT2 aux) {
  if (buffer == nullptr || time == nullptr || bad_value(buffer, value)) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (status == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  Usec t = ring::to_usec(*time);
  Usec now = 0;
  // The time must lie strictly before the current time. Without a current time nothing counts as
  // historical.
  if (!ring::current_time(&now) || t >= now) {
    if (QS_DBG(T_DBG_RING)) {
      TutDebug("Error in TutRingArchiveHistoryData: time not historical\n");
      TutDebug("Timestamp of data was: %ld.%06ld\n", static_cast<long>(time->sec), static_cast<long>(time->usec));
    }
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  ValueCopy copy(buffer->type, value);
  T_RING_HEADER hist = buffer->hist_buff;
  if (hist == nullptr) {
    T_INT4 size = 100;
    T_REAL8 wanted = 0.0;
    {
      qs::ErrStateGuard keep;
      if (qs::option_num("default_history_buffer_size", 0.0, &wanted) != qs::OptionRead::kValue) wanted = 0.0;
    }
    // An option of 2 or less, or one that cannot be read, leaves the size at 100; larger values
    // are limited by the cap.
    if (wanted > 2.0) size = static_cast<T_INT4>(std::min<T_REAL8>(wanted, T_RING_MAX_SIZE));
    if (QS_DBG(T_DBG_RING)) TutDebug("Allocating array of %ld for %s\n", static_cast<long>(size), ring::name_of(buffer));
    hist = static_cast<T_RING_HEADER>(T_CALLOC(sizeof(T_RING_HEADER_STRUCT), "ring history header"));
    // This header is not linked into the buffer's list, so the loops over the headers never reach
    // it, and its increment stays zero.
    hist->buffer = buffer;
    allocate_array(hist, size);
    buffer->hist_buff = hist;
  }
  // The history runs from its first slot in time order.
  if (ring::is_empty(hist)) {
    hist->newest = store(hist, hist->start, t, copy.get(), status, aux);
  } else {
    int n = ring::count(hist);
    int p = ring::position_at(hist, t);
    // As the history never wraps, a position is also a slot index. An entry with the same time is
    // replaced, so times are unique here.
    if (p >= 0 && ring::to_usec(hist->start[p].time) == t) {
      store(hist, &hist->start[p], t, copy.get(), status, aux);
    } else {
      int q = p + 1;
      if (n == hist->size && hist->size < T_RING_MAX_SIZE) {
        // Doubling keeps repeated growth rare while a long history is loaded.
        realloc_array(hist, cap_size(2 * hist->size));
      }
      // Tested again because the array may just have grown; it is still full only at the largest
      // size.
      if (n == hist->size) {
        // At the largest size the oldest entry gives way.
        TutWarning("History of ring buffer %s is full (%ld entries): oldest value dropped\n", ring::name_of(buffer),
                   static_cast<long>(hist->size));
        // When q is 0, the value is itself older than the whole history and is the one left out.
        if (q > 0) {
          drop_entry(hist, &hist->start[0]);
          for (int i = 1; i < q; ++i) move_entry(buffer, &hist->start[i - 1], &hist->start[i]);
          store(hist, &hist->start[q - 1], t, copy.get(), status, aux);
        }
      } else {
        for (int i = n - 1; i >= q; --i) move_entry(buffer, &hist->start[i + 1], &hist->start[i]);
        store(hist, &hist->start[q], t, copy.get(), status, aux);
        hist->newest = &hist->start[n];
      }
    }
  }
  Usec age = now - t;
  for (T_RING_HEADER h = ring::first_header(buffer); h != nullptr; h = ring::next_header(buffer, h)) {
    Usec covered = 0;
    ring::covered_span(h, &covered);
    // A full header takes the value only if its age is within the required span or less than what
    // it covers now. With 60 s required and 80 s covered, an age of 70 s is inserted and one of 90
    // s is skipped.
    if (!ring::no_room(h) || age <= ring::to_usec(h->required_span) || age < covered) {
      insert(h, t, copy.get(), status, aux);
    }
  }
  return T_TRUE;
}

T_BOOL TutRingDeleteEntry(T_RING_HEADER header, T_RING_ENTRY entry) {
  if (header == nullptr || header->buffer == nullptr || entry == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An empty slot or an entry from another array gives T_FALSE without an error number.
  if (ring::is_empty(header) || !ring::in_array(header, entry) || entry->status == 0) return T_FALSE;
  T_RING_BUFFER b = header->buffer;
  int ni = ring::newest_index(header);
  int di = ring::index_of(header, entry);
  // A void value is let go here, but overwrite callbacks do not run for a deletion.
  empty_slot(b, entry);
  if (di == ni) {
    header->newest = &header->start[ring::prev_index(header, ni)];
  } else if (di < ni) {
    // Closes the gap by moving each newer entry back one slot. Deleting slot 1 when newest is 3
    // moves 2 to 1 and 3 to 2, and newest becomes 2. Pointers to the moved entries then refer to
    // other values.
    for (int i = di; i < ni; ++i) move_entry(b, &header->start[i], &header->start[i + 1]);
    header->newest = &header->start[ni - 1];
  } else {
    // In the wrapped part: the entries between newest and it move up by one slot.
    for (int i = di; i > ni + 1; --i) move_entry(b, &header->start[i], &header->start[i - 1]);
  }
  // Puts an emptied ring back in its starting state, so that the next value goes to slot 0.
  if (ring::is_empty(header)) header->newest = &header->start[header->size - 1];
  return T_TRUE;
}

T_BOOL TutRingClearBuffer(T_RING_HEADER header) {
  if (header == nullptr || header->buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (header->start == nullptr) return T_TRUE;
  // Void values are let go and strings keep their holders. Overwrite callbacks do not run.
  for (int i = 0; i < header->size; ++i) empty_slot(header->buffer, &header->start[i]);
  header->newest = &header->start[header->size - 1];
  return T_TRUE;
}

// Clears the headers only; the history and the initial value stay.
T_BOOL TutRingClear(T_RING_BUFFER buffer) {
  if (buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_RING_HEADER h = ring::first_header(buffer); h != nullptr; h = ring::next_header(buffer, h)) {
    TutRingClearBuffer(h);
  }
  return T_TRUE;
}

// Releases what the buffer owns but not the buffer struct, which is returned to the caller.
// Headers, history and initial value go first, because letting their void values go needs the hold
// counts and the free function.
T_RING_BUFFER TutRingDestroy(T_RING_BUFFER buffer) {
  if (buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_RING_BUFFER>(nullptr));
  if (buffer->headers != nullptr) {
    while (T_PTR h = TutDqPop(buffer->headers)) free_header(static_cast<T_RING_HEADER>(h));
    TutDqClose(&buffer->headers);
  }
  free_header(buffer->hist_buff);
  buffer->hist_buff = nullptr;
  if (T_RING_ENTRY init = buffer->initial_value) {
    if (buffer->type == T_RING_TYPE_VOID && init->status != 0) let_go(buffer, init->value.ptr, true);
    if (buffer->type == T_RING_TYPE_STRING) free_holder(static_cast<T_RING_STRING>(init->value.ptr));
    // The real of the initial value was allocated by itself, not as part of a header's block.
    if (buffer->type == T_RING_TYPE_NUMERIC) T_FREE(init->value.ptr, "ring initial real");
    T_FREE(init, "ring initial value");
    buffer->initial_value = nullptr;
  }
  if (buffer->name != nullptr) T_FREE(buffer->name, "ring buffer name");
  buffer->name = nullptr;
  if (buffer->overwrite_cb_list != nullptr) TutCbListDestroy(buffer->overwrite_cb_list);
  buffer->overwrite_cb_list = nullptr;
  delete held(buffer);
  buffer->held_values = nullptr;
  return buffer;
}

void TutRingSetFreeFunc(T_RING_BUFFER buffer, T_RING_FREE_FUNC func) {
  if (buffer == nullptr) {
    // There is no return value to carry a failure, so a null buffer is reported through the error
    // number alone.
    TutErrNumSet(T_ERR_NULL_PTR);
    return;
  }
  if (buffer->type != T_RING_TYPE_VOID) {
    TutWarning("Cannot set free function for non-void ring buffer\n");
    return;
  }
  buffer->free_func = func;
}

T_CB TutRingOverwriteCbCreate(T_RING_BUFFER buffer, T_CB_FUNC func, T_PTR arg) {
  if (buffer == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = overwrite_type();
  if (type == nullptr) return nullptr;
  if (buffer->overwrite_cb_list == nullptr) {
    // One list serves the whole buffer, history included; the callback data tells which header and
    // entry are affected.
    buffer->overwrite_cb_list = TutCbListCreate(type, buffer);
    if (buffer->overwrite_cb_list == nullptr) return nullptr;
  }
  return TutCbListCbCreate(buffer->overwrite_cb_list, func, arg);
}

T_CB TutRingOverwriteCbLookup(T_RING_BUFFER buffer, T_CB_FUNC func, T_PTR arg) {
  if (buffer == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  // Looks without creating anything: with no type or no list, no callback was registered on this
  // buffer.
  if (g_overwrite_type.load(std::memory_order_acquire) == nullptr || buffer->overwrite_cb_list == nullptr) {
    return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  }
  return TutCbListCbLookup(buffer->overwrite_cb_list, func, arg);
}

}  // extern "C"
