// Growable pointer arrays with change notifications and an in-place heapsort.
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace {

// The item block (capacity + 1 slots) must stay within what the checked allocator takes.
constexpr int64_t kMaxCapacity = INT32_MAX / static_cast<int64_t>(sizeof(T_PTR)) - 1;

// A struct without an item block is treated like a null array, so the functions below can use
// ptr_ary without a further test.
inline bool bad(T_PTR_ARY ary) { return ary == nullptr || ary->ptr_ary == nullptr; }

inline T_BOOL null_arg() { return qs::fail(T_ERR_NULL_PTR, T_FALSE); }

// Runs the array's own callbacks after a change.  Nothing touches the array afterwards: a
// callback may have destroyed it.
void notify(T_PTR_ARY ary, T_INT4 kind, T_PTR item, T_INT4 index, T_PTR other_item = nullptr, T_INT4 other_index = -1) {
  // The list does not exist until the first callback is created, so arrays without callbacks pay
  // only for this test.
  if (ary->change_cb_list == nullptr) return;
  // The record lives on this stack frame, so a callback must not keep its address.
  T_PTR_ARY_CHANGE_CB_DATA_STRUCT data{nullptr, kind, item, index, other_item, other_index};
  T_BOOL ok = TutCbListCall(ary->change_cb_list, ary, reinterpret_cast<T_CB_DATA>(&data));
  QS_EXPECT(ok, "TutCbListCall(ary->change_cb_list, ary, &data)");
  (void)ok;
}

// Makes room for one more item, growing by the increment.
bool make_room(T_PTR_ARY ary) {
  if (ary->count < ary->capacity) return true;
  // The sum is taken in 64 bits so that it cannot overflow before it is limited. A full array of
  // 10 with increment 10 grows to 20.
  int64_t capacity = static_cast<int64_t>(ary->capacity) + ary->increment;
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  // At the limit the clamped capacity no longer exceeds count; the array stays as it was and the
  // caller reports the error.
  if (capacity <= ary->count) return false;
  // The extra slot beyond the capacity is the one TutPtrArySort needs. The block may move, so
  // pointers into the old one are invalid afterwards.
  ary->ptr_ary = static_cast<T_PTR *>(T_REALLOC(ary->ptr_ary, (capacity + 1) * sizeof(T_PTR), "ary->ptr_ary"));
  ary->capacity = static_cast<T_INT4>(capacity);
  return true;
}

// Compares pointers, not what they point to, and finds the first match in linear time.
T_INT4 index_of(T_PTR_ARY ary, T_PTR item) {
  for (T_INT4 i = 0; i < ary->count; ++i)
    if (ary->ptr_ary[i] == item) return i;
  return -1;
}

// Inserts before position `index` (0..count) and notifies.
T_BOOL insert_at(T_PTR_ARY ary, T_PTR item, T_INT4 index) {
  // This must come before the block's address is taken, because growing can move the block.
  if (!make_room(ary)) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  T_PTR *a = ary->ptr_ary;
  // The ranges overlap, hence memmove. Inserting at 1 in [A, B, C] moves B and C to slots 2 and 3;
  // at index == count nothing moves.
  std::memmove(a + index + 1, a + index, static_cast<size_t>(ary->count - index) * sizeof(T_PTR));
  a[index] = item;
  ++ary->count;
  notify(ary, T_PTR_ARY_CHANGE_INSERT, item, index);
  return T_TRUE;
}

// The index must already be checked. No callback runs here, so the callers can hand back their
// results before they notify. The capacity stays the same.
T_PTR remove_at(T_PTR_ARY ary, T_INT4 index) {
  T_PTR *a = ary->ptr_ary;
  T_PTR item = a[index];
  std::memmove(a + index, a + index + 1, static_cast<size_t>(ary->count - index - 1) * sizeof(T_PTR));
  --ary->count;
  return item;
}

// A null function is allowed and means that the items need no treatment.
void call_each(T_PTR_ARY ary, T_PTR_ARY_FUNC func, T_PTR arg) {
  if (func == nullptr) return;
  for (T_INT4 i = 0; i < ary->count; ++i) func(i, ary->ptr_ary[i], arg);
}

// Sift-down on the 1-based view a[1..n].
void sift_down(T_PTR *a, T_INT4 i, T_INT4 n, T_PTR_ARY_COMPARE_FUNC compare) {
  // The item is held aside while larger children move up into the gap; it is written once, where
  // the gap ends.
  T_PTR item = a[i];
  // Doubling in 64 bits keeps the test right for indexes whose double does not fit in 32 bits.
  while (2 * static_cast<int64_t>(i) <= n) {
    T_INT4 child = 2 * i;
    // The last parent may have only a left child; child < n keeps the comparison from reading past
    // the heap.
    if (child < n && compare(a[child], a[child + 1]) < 0) ++child;
    if (compare(item, a[child]) >= 0) break;
    a[i] = a[child];
    i = child;
  }
  a[i] = item;
}

}  // namespace

extern "C" {

// The initial size is also the growth step, which is why it must be at least 1: with a step of 0
// make_room could never make room. A size of 4 allocates 5 slots and grows to 8, then 12.
T_PTR_ARY TutPtrAryCreate(T_INT4 initial_size) {
  if (initial_size < 1) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_PTR_ARY>(nullptr));
  if (initial_size > kMaxCapacity) return qs::fail(T_ERR_VAL_TOO_LARGE, static_cast<T_PTR_ARY>(nullptr));
  auto ary = static_cast<T_PTR_ARY>(T_MALLOC(sizeof(T_PTR_ARY_STRUCT), "ary"));
  ary->ptr_ary = static_cast<T_PTR *>(T_MALLOC((static_cast<int64_t>(initial_size) + 1) * sizeof(T_PTR), "ary->ptr_ary"));
  ary->capacity = initial_size;
  ary->count = 0;
  ary->increment = initial_size;
  ary->change_cb_list = nullptr;
  return ary;
}

// The function sees each item before the memory goes. Change callbacks are not told. The result is
// that of destroying the callback list, but the array is freed whatever it says.
T_BOOL TutPtrAryDestroy(T_PTR_ARY ary, T_PTR_ARY_FUNC func, T_PTR arg) {
  if (bad(ary)) return null_arg();
  call_each(ary, func, arg);
  T_BOOL ok = T_TRUE;
  if (ary->change_cb_list != nullptr) ok = TutCbListDestroy(ary->change_cb_list);
  T_FREE(ary->ptr_ary, "ary->ptr_ary");
  T_FREE(ary, "ary");
  return ok;
}

// The function runs while the items are still counted; only then is the array emptied and the
// change reported. The block keeps its capacity for reuse.
T_BOOL TutPtrAryClear(T_PTR_ARY ary, T_PTR_ARY_FUNC func, T_PTR arg) {
  if (bad(ary)) return null_arg();
  call_each(ary, func, arg);
  ary->count = 0;
  notify(ary, T_PTR_ARY_CHANGE_CLEAR, nullptr, -1);
  return T_TRUE;
}

T_BOOL TutPtrAryAppend(T_PTR_ARY ary, T_PTR item, T_INT4 *index_return) {
  if (bad(ary)) return null_arg();
  if (!make_room(ary)) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  T_INT4 index = ary->count;
  ary->ptr_ary[ary->count++] = item;
  // Results are written before notify, since a callback may destroy the array.
  if (index_return != nullptr) *index_return = index;
  notify(ary, T_PTR_ARY_CHANGE_INSERT, item, index);
  return T_TRUE;
}

T_BOOL TutPtrAryInsertItemAtIndex(T_PTR_ARY ary, T_PTR item, T_INT4 index) {
  if (bad(ary)) return null_arg();
  // An index equal to count is valid and appends.
  if (index < 0 || index > ary->count) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return insert_at(ary, item, index);
}

// When the anchor occurs more than once, its first occurrence counts. A missing anchor leaves the
// array unchanged.
T_BOOL TutPtrAryInsertBefore(T_PTR_ARY ary, T_PTR anchor, T_PTR item) {
  if (bad(ary)) return null_arg();
  T_INT4 i = index_of(ary, anchor);
  if (i < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  return insert_at(ary, item, i);
}

T_BOOL TutPtrAryInsertAfter(T_PTR_ARY ary, T_PTR anchor, T_PTR item) {
  if (bad(ary)) return null_arg();
  T_INT4 i = index_of(ary, anchor);
  if (i < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  // For an anchor in the last place i + 1 equals count, which insert_at handles as an append.
  return insert_at(ary, item, i + 1);
}

T_BOOL TutPtrAryRemoveItemAtIndex(T_PTR_ARY ary, T_INT4 index, T_PTR *item_return) {
  if (bad(ary)) return null_arg();
  // An empty array gets its own error code, different from that of an index out of range.
  if (ary->count == 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (index < 0 || index >= ary->count) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_PTR item = remove_at(ary, index);
  if (item_return != nullptr) *item_return = item;
  notify(ary, T_PTR_ARY_CHANGE_REMOVE, item, index);
  return T_TRUE;
}

// Removes only the first occurrence; later duplicates stay.
T_BOOL TutPtrAryRemove(T_PTR_ARY ary, T_PTR item) {
  if (bad(ary)) return null_arg();
  if (ary->count == 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  T_INT4 i = index_of(ary, item);
  if (i < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  remove_at(ary, i);
  notify(ary, T_PTR_ARY_CHANGE_REMOVE, item, i);
  return T_TRUE;
}

T_BOOL TutPtrAryRemoveAll(T_PTR_ARY ary, T_PTR item, T_INT4 *count_return) {
  if (bad(ary) || count_return == nullptr) return null_arg();
  *count_return = 0;
  // One pass that keeps the other items in order; the same result as removing the first
  // occurrence until none is left.
  T_INT4 kept = 0;
  // The write position never passes the read position, so the items can be packed in place.
  // Removing A from [A, B, A, C] leaves [B, C] with 2 removed.
  for (T_INT4 i = 0; i < ary->count; ++i)
    if (ary->ptr_ary[i] != item) ary->ptr_ary[kept++] = ary->ptr_ary[i];
  T_INT4 removed = ary->count - kept;
  if (removed == 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  ary->count = kept;
  *count_return = removed;
  notify(ary, T_PTR_ARY_CHANGE_REMOVE_ALL, item, -1);
  return T_TRUE;
}

// Callbacks are told only the new item, so the old one reaches the caller through old_return or
// not at all.
T_BOOL TutPtrAryReplaceItemAtIndex(T_PTR_ARY ary, T_PTR item, T_INT4 index, T_PTR *old_return) {
  if (bad(ary)) return null_arg();
  if (index < 0 || index >= ary->count) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (old_return != nullptr) *old_return = ary->ptr_ary[index];
  ary->ptr_ary[index] = item;
  notify(ary, T_PTR_ARY_CHANGE_REPLACE, item, index);
  return T_TRUE;
}

T_BOOL TutPtrArySwapItems(T_PTR_ARY ary, T_INT4 first, T_INT4 second) {
  if (bad(ary)) return null_arg();
  if (first < 0 || first >= ary->count || second < 0 || second >= ary->count)
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_PTR *a = ary->ptr_ary;
  T_PTR t = a[first];
  a[first] = a[second];
  a[second] = t;
  // Each item is reported with the index it has after the swap. Equal indexes are accepted and
  // still reported.
  notify(ary, T_PTR_ARY_CHANGE_SWAP, a[first], first, a[second], second);
  return T_TRUE;
}

T_BOOL TutPtrAryGetItemIndex(T_PTR_ARY ary, T_PTR item, T_INT4 *index_return) {
  if (bad(ary) || index_return == nullptr) return null_arg();
  T_INT4 i = index_of(ary, item);
  if (i < 0) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  *index_return = i;
  return T_TRUE;
}

// A missing item gives T_FALSE and also sets the error number, so an ordinary "no" changes the
// caller's error state.
T_BOOL TutPtrAryItemExists(T_PTR_ARY ary, T_PTR item) {
  if (bad(ary)) return null_arg();
  return index_of(ary, item) >= 0 ? T_TRUE : qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
}

T_BOOL TutPtrAryGetItemCount(T_PTR_ARY ary, T_INT4 *count_return) {
  if (bad(ary) || count_return == nullptr) return null_arg();
  *count_return = ary->count;
  return T_TRUE;
}

T_BOOL TutPtrAryGetItemAtIndex(T_PTR_ARY ary, T_INT4 index, T_PTR *item_return) {
  if (bad(ary) || item_return == nullptr) return null_arg();
  if (index < 0 || index >= ary->count) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *item_return = ary->ptr_ary[index];
  return T_TRUE;
}

// Returns the array's own block, not a copy. Only the first count slots hold items, a later
// insertion may move the block, and writes through the pointer reach no callback.
T_PTR *TutPtrAryGetArray(T_PTR_ARY ary) {
  if (bad(ary)) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR *>(nullptr));
  return ary->ptr_ary;
}

// Sorts in ascending order of compare without extra memory. Items that compare equal may change
// their relative order.
T_BOOL TutPtrArySort(T_PTR_ARY ary, T_PTR_ARY_COMPARE_FUNC compare) {
  if (bad(ary) || compare == nullptr) return null_arg();
  T_INT4 n = ary->count;
  if (n >= 2) {
    // Heapsort on slots 1..n: item 0 goes to the spare slot n first, and at the end every
    // item moves down one slot.
    T_PTR *a = ary->ptr_ary;
    // count never exceeds capacity and the block has capacity + 1 slots, so slot n exists even in
    // a full array. For [3, 1, 2] the view a[1..3] becomes 1, 2, 3, the heap 3, 2, 1, and the loop
    // below turns it back into 1, 2, 3.
    a[n] = a[0];
    // Slots above n / 2 have no children and are heaps already, so building starts at the last
    // parent.
    for (T_INT4 i = n / 2; i >= 1; --i) sift_down(a, i, n, compare);
    // The largest item goes behind the shrinking heap in each round, and the item that took its
    // place sinks again.
    for (T_INT4 end = n; end >= 2; --end) {
      T_PTR t = a[1];
      a[1] = a[end];
      a[end] = t;
      sift_down(a, 1, end - 1, compare);
    }
    std::memmove(a, a + 1, static_cast<size_t>(n) * sizeof(T_PTR));
  }
  // Reported even for fewer than two items, when nothing moved.
  notify(ary, T_PTR_ARY_CHANGE_SORT, nullptr, -1);
  return T_TRUE;
}

T_CB TutPtrAryChangeCbCreate(T_PTR_ARY ary, T_CB_FUNC func, T_PTR arg) {
  if (bad(ary) || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = qs::cb_type_ensure(T_CB_TYPE_PTR_ARY_CHANGE, "ptr_ary_change", T_CB_NO_GLOBALS, T_CB_DIRECT);
  if (type == nullptr) return nullptr;
  // The list is made for the first callback and then shared by later ones; TutPtrAryDestroy
  // releases it.
  if (ary->change_cb_list == nullptr) ary->change_cb_list = TutCbListCreate(type, ary);
  return TutCbListCbCreate(ary->change_cb_list, func, arg);
}

// Never creates the type or the list: if either is absent, no callback can have been registered on
// this array.
T_CB TutPtrAryChangeCbLookup(T_PTR_ARY ary, T_CB_FUNC func, T_PTR arg) {
  if (bad(ary) || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  if (TutCbTypeNumLookup(T_CB_TYPE_PTR_ARY_CHANGE) == nullptr || ary->change_cb_list == nullptr)
    return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbListCbLookup(ary->change_cb_list, func, arg);
}

}  // extern "C"
