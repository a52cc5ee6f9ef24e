// Private helpers shared by the ring buffer storage (ring.cpp) and its queries (ring_query.cpp).
#pragma once

#include <cstdint>

#include "internal.h"

namespace qs::ring {

// Times as whole microseconds, so that grid points and comparisons are exact.
using Usec = int64_t;
constexpr Usec kUsecPerSec = 1000000;

inline Usec to_usec(const T_TIME_STRUCT &t) { return static_cast<Usec>(t.sec) * kUsecPerSec + t.usec; }
// Normalised (0 <= usec < 1000000); seconds beyond the 32-bit range are held at its ends.
T_TIME_STRUCT from_usec(Usec v);
inline double to_seconds(Usec v) { return static_cast<double>(v) / 1e6; }

// The current time of the time module, when it has been set; never touches the error number.
bool current_time(Usec *now);
// Writes the wall and data times to the debug file (after an internal error message).
void debug_times();

// The buffer's name for messages.
inline const char *name_of(const T_RING_BUFFER_STRUCT *buffer) {
  return buffer != nullptr && buffer->name != nullptr ? buffer->name : "Unnamed";
}

// ---- the buffer's headers, finest first ----
inline T_RING_HEADER first_header(const T_RING_BUFFER_STRUCT *b) {
  if (b->headers == nullptr || b->headers->next == b->headers) return nullptr;
  return reinterpret_cast<T_RING_HEADER>(b->headers->next);
}
inline T_RING_HEADER last_header(const T_RING_BUFFER_STRUCT *b) {
  if (b->headers == nullptr || b->headers->prev == b->headers) return nullptr;
  return reinterpret_cast<T_RING_HEADER>(b->headers->prev);
}
inline T_RING_HEADER next_header(const T_RING_BUFFER_STRUCT *b, const T_RING_HEADER_STRUCT *h) {
  return static_cast<void *>(h->next) == static_cast<void *>(b->headers) ? nullptr : h->next;
}

// ---- slots of a header ----
// The occupied slots form one run in ring order that ends at `newest`; deleting from a full
// header leaves empty slots right after `newest`, which the oldest-entry rule skips.
inline int index_of(const T_RING_HEADER_STRUCT *h, const T_RING_ENTRY_STRUCT *e) {
  return static_cast<int>(e - h->start);
}
inline bool in_array(const T_RING_HEADER_STRUCT *h, const T_RING_ENTRY_STRUCT *e) {
  return h->start != nullptr && e != nullptr && e >= h->start && e < h->start + h->size;
}
inline bool is_empty(const T_RING_HEADER_STRUCT *h) {
  return h->start == nullptr || h->newest == nullptr || h->newest->status == 0;
}
// The header's own definition of full: its last slot holds an entry.
inline bool last_slot_used(const T_RING_HEADER_STRUCT *h) {
  return h->start != nullptr && h->start[h->size - 1].status != 0;
}
inline int next_index(const T_RING_HEADER_STRUCT *h, int i) { return i + 1 < h->size ? i + 1 : 0; }
inline int prev_index(const T_RING_HEADER_STRUCT *h, int i) { return i > 0 ? i - 1 : h->size - 1; }
inline int newest_index(const T_RING_HEADER_STRUCT *h) { return index_of(h, h->newest); }
// The slot of the oldest entry; the header must not be empty.
int oldest_index(const T_RING_HEADER_STRUCT *h);
// Entries held.
int count(const T_RING_HEADER_STRUCT *h);
// No free slot is left.
inline bool no_room(const T_RING_HEADER_STRUCT *h) { return !is_empty(h) && count(h) == h->size; }
// The slot of logical position p, 0 being the oldest entry.
inline int slot_at(const T_RING_HEADER_STRUCT *h, int oldest, int p) {
  int i = oldest + p;
  return i >= h->size ? i - h->size : i;
}
inline bool is_history(const T_RING_HEADER_STRUCT *h) {
  return h->buffer != nullptr && h->buffer->hist_buff == h;
}

// ---- values ----
bool valid_type(T_INT4 type);
// The value comparison between an entry and a pointer to a value of the type.
bool values_equal(T_INT4 type, const T_RING_ENTRY_STRUCT *entry, const void *value);

// ---- queries used by the storage side ----
// The covered span of a header in microseconds; false (and 0) when it is empty.
bool covered_span(const T_RING_HEADER_STRUCT *h, Usec *span);
// The logical position of the entry in effect at t (last entry not after t), -1 before the
// oldest; the header must not be empty.
int position_at(const T_RING_HEADER_STRUCT *h, Usec t);
// Ends an iteration of TutRingNextEntry that stands on the header (its array is going away).
void forget_iteration(const T_RING_HEADER_STRUCT *h);

}  // namespace qs::ring
