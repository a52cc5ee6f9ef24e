// Pointer arrays: growth, insertion and removal, change notifications, sorting.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qstest.h"

namespace {

using qstest::QsTest;

// Items are addresses of these.
int items[16];
// The arrays hold plain pointers, so an address is all an item needs. The index must be 0 to 15,
// which is why the growth test wraps with i % 16.
T_PTR I(int i) { return &items[i]; }

// Holds the fields of one notification, so that a whole notification can be compared with a single
// ==. In the cases here, other_item and other_index are filled only by a swap; the other kinds
// have nullptr and -1 there.
struct Note {
  T_INT4 kind;
  T_PTR item;
  T_INT4 index;
  T_PTR other_item;
  T_INT4 other_index;
  bool operator==(const Note &) const = default;
};

// Lets a failed comparison print item numbers instead of addresses.
std::ostream &operator<<(std::ostream &os, const Note &n) {
  // Subtracting the base of items turns the address back into its index, and null becomes -1. It
  // works only for pointers into items, so notes about other objects would print meaningless
  // numbers.
  auto idx = [](T_PTR p) { return p == nullptr ? -1L : static_cast<long>(static_cast<int *>(p) - items); };
  return os << "{" << n.kind << ", item " << idx(n.item) << ", " << n.index << ", other " << idx(n.other_item) << ", "
            << n.other_index << "}";
}

// The callback argument is the vector to record into, so each test chooses where its notes go. The
// order of the values must follow the order of the fields in Note.
void record_cb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_PTR_ARY_CHANGE_CB_DATA>(data);
  static_cast<std::vector<Note> *>(arg)->push_back({d->kind, d->item, d->index, d->other_item, d->other_index});
}

class PtrAryTest : public QsTest {
 protected:
  // Destroys the arrays from make() before the base class tears down. A test must therefore not
  // destroy such an array itself; those that do call TutPtrAryCreate directly.
  void TearDown() override {
    for (T_PTR_ARY a : arrays_) TutPtrAryDestroy(a, nullptr, nullptr);
    QsTest::TearDown();
  }
  // An array of the given items with a recording callback.
  T_PTR_ARY make(std::initializer_list<int> idx, T_INT4 size = 4) {
    T_PTR_ARY a = TutPtrAryCreate(size);
    for (int i : idx) TutPtrAryAppend(a, I(i), nullptr);
    // The callback is added after the items, so filling the array leaves no notes.
    EXPECT_NE(TutPtrAryChangeCbCreate(a, record_cb, &notes), nullptr);
    arrays_.push_back(a);
    return a;
  }
  // Turns the stored pointers back into item numbers in array order, which lets a test write its
  // expectation as {1, 2, 3}.
  static std::vector<int> contents(T_PTR_ARY a) {
    std::vector<int> v;
    for (T_INT4 i = 0; i < T_GPA_COUNT(a); ++i) v.push_back(static_cast<int>(static_cast<int *>(T_GPA_ITEM(a, i)) - items));
    return v;
  }
  std::vector<Note> notes;

 private:
  std::vector<T_PTR_ARY> arrays_;
};

TEST_F(PtrAryTest, CreationAndGrowth) {
  // A size of zero or below gives no array and error 4.
  EXPECT_EQ(TutPtrAryCreate(0), nullptr);
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_EQ(TutPtrAryCreate(-3), nullptr);
  EXPECT_EQ(TutErrNumGet(), 4);

  // Size is both the first capacity and the growth step. With size 4 and 13 items the capacity
  // goes 4, 8, 12, 16; with exactly 4 items it stays 4, so growth happens only when an item no
  // longer fits.
  struct Case {
    T_INT4 size;
    int appended;
    T_INT4 capacity;
  } cases[] = {{1, 0, 1}, {1, 3, 3}, {4, 4, 4}, {4, 5, 8}, {4, 13, 16}, {10, 11, 20}};
  for (const auto &c : cases) {
    T_PTR_ARY a = TutPtrAryCreate(c.size);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < c.appended; ++i) {
      // Starts at -1 so that the check below proves that append reported the index.
      T_INT4 at = -1;
      ASSERT_TRUE(TutPtrAryAppend(a, I(i % 16), &at));
      EXPECT_EQ(at, i);
    }
    EXPECT_EQ(a->capacity, c.capacity) << c.size << "/" << c.appended;
    // The step stays at the size given at creation, however often the array has grown.
    EXPECT_EQ(a->increment, c.size);
    T_INT4 count = -1;
    EXPECT_TRUE(TutPtrAryGetItemCount(a, &count));
    EXPECT_EQ(count, c.appended);
    for (int i = 0; i < c.appended; ++i) EXPECT_EQ(T_GPA_ITEM(a, i), I(i % 16));
    EXPECT_EQ(TutPtrAryGetArray(a), a->ptr_ary);
    TutPtrAryDestroy(a, nullptr, nullptr);
  }
}

// Each change, what it leaves and the one notification it sends.
TEST_F(PtrAryTest, ChangesAndTheirNotifications) {
  const T_INT4 INS = T_PTR_ARY_CHANGE_INSERT, REM = T_PTR_ARY_CHANGE_REMOVE, REP = T_PTR_ARY_CHANGE_REPLACE,
               ALL = T_PTR_ARY_CHANGE_REMOVE_ALL, SWP = T_PTR_ARY_CHANGE_SWAP;
  // Every row starts from {1, 2, 3} and gives the contents and the last notification expected
  // after op. A replace reports the new item, not the one it displaced. A swap reports the state
  // after the exchange: item 3 is now at 0 and item 1 at 2.
  struct Case {
    const char *name;
    std::function<T_BOOL(T_PTR_ARY)> op;
    std::vector<int> after;
    Note note;
  } cases[] = {
      {"append", [](T_PTR_ARY a) { return TutPtrAryAppend(a, I(9), nullptr); }, {1, 2, 3, 9}, {INS, I(9), 3, nullptr, -1}},
      {"insert at 0", [](T_PTR_ARY a) { return TutPtrAryInsertItemAtIndex(a, I(9), 0); }, {9, 1, 2, 3}, {INS, I(9), 0, nullptr, -1}},
      {"insert at count", [](T_PTR_ARY a) { return TutPtrAryInsertItemAtIndex(a, I(9), 3); }, {1, 2, 3, 9}, {INS, I(9), 3, nullptr, -1}},
      {"insert before the last", [](T_PTR_ARY a) { return TutPtrAryInsertBefore(a, I(3), I(9)); }, {1, 2, 9, 3}, {INS, I(9), 2, nullptr, -1}},
      {"insert before the first", [](T_PTR_ARY a) { return TutPtrAryInsertBefore(a, I(1), I(9)); }, {9, 1, 2, 3}, {INS, I(9), 0, nullptr, -1}},
      {"insert after the last", [](T_PTR_ARY a) { return TutPtrAryInsertAfter(a, I(3), I(9)); }, {1, 2, 3, 9}, {INS, I(9), 3, nullptr, -1}},
      {"insert after the first", [](T_PTR_ARY a) { return TutPtrAryInsertAfter(a, I(1), I(9)); }, {1, 9, 2, 3}, {INS, I(9), 1, nullptr, -1}},
      {"remove at index", [](T_PTR_ARY a) { return TutPtrAryRemoveItemAtIndex(a, 1, nullptr); }, {1, 3}, {REM, I(2), 1, nullptr, -1}},
      {"remove the last", [](T_PTR_ARY a) { return TutPtrAryRemove(a, I(3)); }, {1, 2}, {REM, I(3), 2, nullptr, -1}},
      {"replace", [](T_PTR_ARY a) { return TutPtrAryReplaceItemAtIndex(a, I(9), 2, nullptr); }, {1, 2, 9}, {REP, I(9), 2, nullptr, -1}},
      {"swap", [](T_PTR_ARY a) { return TutPtrArySwapItems(a, 0, 2); }, {3, 2, 1}, {SWP, I(3), 0, I(1), 2}},
      {"remove all", [](T_PTR_ARY a) {
         // These two calls make the array {2, 1, 2, 3, 2}, with the item at both ends and in the
         // middle, so three are removed and {1, 3} remains. The notification has index -1, as no
         // single position applies.
         TutPtrAryAppend(a, I(2), nullptr);
         TutPtrAryInsertItemAtIndex(a, I(2), 0);
         T_INT4 n = 0;
         T_BOOL ok = TutPtrAryRemoveAll(a, I(2), &n);
         EXPECT_EQ(n, 3);
         return ok;
       },
       {1, 3}, {ALL, I(2), -1, nullptr, -1}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Three items with size 3 fill the array exactly, so each row that inserts also has to grow
    // it.
    T_PTR_ARY a = make({1, 2, 3}, 3);
    notes.clear();
    EXPECT_TRUE(c.op(a));
    EXPECT_EQ(contents(a), c.after);
    ASSERT_FALSE(notes.empty());
    // Only the last note is compared, because the remove-all row records two inserts of its own
    // first.
    EXPECT_EQ(notes.back(), c.note);
  }
}

TEST_F(PtrAryTest, FailuresChangeNothing) {
  T_PTR_ARY a = make({1, 2, 3});
  T_PTR_ARY empty = make({});
  notes.clear();
  T_PTR out = nullptr;
  // Starts at 99 so that the 0 expected at the end must have been written by the failing
  // remove-all. The later failed index lookup is given the same variable and must leave the 0
  // there.
  T_INT4 n = 99;
  struct Case {
    const char *name;
    std::function<T_BOOL()> op;
    // In these rows 3 stands for a null argument, 4 for an empty array, 7 for an index out of
    // range and 8 for an item that is not there. Removing from an empty array gives 4 rather than
    // 8. The limits differ by operation: with three items, inserting at 3 is allowed and only 4
    // fails, while removing or replacing at 3 already fails.
    T_INT4 err;
  } cases[] = {
      {"insert past count", [&] { return TutPtrAryInsertItemAtIndex(a, I(9), 4); }, 7},
      {"insert below 0", [&] { return TutPtrAryInsertItemAtIndex(a, I(9), -1); }, 7},
      {"insert before absent", [&] { return TutPtrAryInsertBefore(a, I(8), I(9)); }, 8},
      {"insert after absent", [&] { return TutPtrAryInsertAfter(a, I(8), I(9)); }, 8},
      {"remove from empty", [&] { return TutPtrAryRemove(empty, I(1)); }, 4},
      {"remove at from empty", [&] { return TutPtrAryRemoveItemAtIndex(empty, 0, &out); }, 4},
      {"remove absent", [&] { return TutPtrAryRemove(a, I(8)); }, 8},
      {"remove at count", [&] { return TutPtrAryRemoveItemAtIndex(a, 3, &out); }, 7},
      {"remove all absent", [&] { return TutPtrAryRemoveAll(a, I(8), &n); }, 8},
      {"replace at count", [&] { return TutPtrAryReplaceItemAtIndex(a, I(9), 3, &out); }, 7},
      {"swap out of range", [&] { return TutPtrArySwapItems(a, 0, 3); }, 7},
      {"get at -1", [&] { return TutPtrAryGetItemAtIndex(a, -1, &out); }, 7},
      {"index of absent", [&] { return TutPtrAryGetItemIndex(a, I(8), &n); }, 8},
      {"exists absent", [&] { return TutPtrAryItemExists(a, I(8)); }, 8},
      {"null array", [&] { return TutPtrAryAppend(nullptr, I(1), nullptr); }, 3},
      {"null out count", [&] { return TutPtrAryGetItemCount(a, nullptr); }, 3},
      {"null compare", [&] { return TutPtrArySort(a, nullptr); }, 3},
      {"null remove-all count", [&] { return TutPtrAryRemoveAll(a, I(1), nullptr); }, 3},
  };
  for (auto &c : cases) {
    // Clears the error of the row before, so that an operation that fails without setting a number
    // cannot pass on an old one.
    TutErrNumSet(0);
    EXPECT_FALSE(c.op()) << c.name;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.name;
  }
  EXPECT_EQ(n, 0);  // remove-all sets its count first
  EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(notes.empty());
}

TEST_F(PtrAryTest, Lookups) {
  // Item 4 is in the array twice, and a lookup by item must give the first position, 0.
  T_PTR_ARY a = make({4, 5, 4});
  T_INT4 index = -1;
  EXPECT_TRUE(TutPtrAryGetItemIndex(a, I(4), &index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(TutPtrAryItemExists(a, I(5)));
  T_PTR item = nullptr, old = nullptr;
  EXPECT_TRUE(TutPtrAryGetItemAtIndex(a, 2, &item));
  EXPECT_EQ(item, I(4));
  // The replaced item comes back through the last argument, which is how a caller can still
  // release it.
  EXPECT_TRUE(TutPtrAryReplaceItemAtIndex(a, I(6), 1, &old));
  EXPECT_EQ(old, I(5));
  EXPECT_TRUE(TutPtrAryRemoveItemAtIndex(a, 0, &item));
  EXPECT_EQ(item, I(4));
  // The replace made {4, 6, 4}, and removing index 0 left {6, 4}.
  EXPECT_EQ(contents(a), (std::vector<int>{6, 4}));
}

TEST_F(PtrAryTest, ClearAndDestroyCallTheFunctionInOrder) {
  std::vector<std::pair<T_INT4, T_PTR>> calls;
  // The function gets its state only through arg: a lambda without captures is needed for the
  // conversion to a plain function pointer.
  auto each = [](T_INT4 i, T_PTR item, T_PTR arg) {
    static_cast<std::vector<std::pair<T_INT4, T_PTR>> *>(arg)->emplace_back(i, item);
  };
  T_PTR_ARY a = make({3, 1, 2});
  notes.clear();
  EXPECT_TRUE(TutPtrAryClear(a, each, &calls));
  // The indexes are the original positions 0, 1, 2, so the items are not shifted down while the
  // function is being called.
  EXPECT_EQ(calls, (std::vector<std::pair<T_INT4, T_PTR>>{{0, I(3)}, {1, I(1)}, {2, I(2)}}));
  EXPECT_EQ(T_GPA_COUNT(a), 0);
  // Clearing sends one notification for the whole array, not one for each item.
  EXPECT_EQ(notes, (std::vector<Note>{{T_PTR_ARY_CHANGE_CLEAR, nullptr, -1, nullptr, -1}}));
  EXPECT_TRUE(TutPtrAryAppend(a, I(7), nullptr));  // still usable

  // Built without make(), because the test destroys it itself and TearDown would do so again.
  T_PTR_ARY b = TutPtrAryCreate(2);
  TutPtrAryAppend(b, I(5), nullptr);
  TutPtrAryAppend(b, I(6), nullptr);
  TutPtrAryChangeCbCreate(b, record_cb, &notes);
  // Drops the note of the append to the first array above. What is checked at the end is then the
  // destroy alone, which must call the function for each item but send no change notification.
  notes.clear();
  calls.clear();
  EXPECT_TRUE(TutPtrAryDestroy(b, each, &calls));
  EXPECT_EQ(calls, (std::vector<std::pair<T_INT4, T_PTR>>{{0, I(5)}, {1, I(6)}}));
  EXPECT_TRUE(notes.empty());
}

// Compares instead of subtracting, since x - y can overflow for ints far apart.
int compare_ints(T_PTR a, T_PTR b) {
  int x = *static_cast<int *>(a), y = *static_cast<int *>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST_F(PtrAryTest, SortIsAscendingAndInPlace) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n : {0, 1, 2, 3, 5, 16, 17, 100, 257}) {
    std::vector<int> values(static_cast<size_t>(n));
    // For n = 100 the keys lie between 0 and 34, so at least some must be equal.
    for (auto &v : values) v = std::uniform_int_distribution<int>(0, n / 3 + 1)(rng);  // many equal keys
    T_PTR_ARY a = TutPtrAryCreate(n > 0 ? n : 1);  // full: only the spare slot is free
    // The items point into values, which must therefore not be resized or reordered while the
    // array is in use. The expected order is made from a copy for that reason.
    for (auto &v : values) TutPtrAryAppend(a, &v, nullptr);
    std::vector<Note> seen;
    TutPtrAryChangeCbCreate(a, record_cb, &seen);
    // Kept to prove that the sort works in the same block and does not allocate a new one, even
    // with the array full.
    T_PTR *block = a->ptr_ary;
    EXPECT_TRUE(TutPtrArySort(a, compare_ints));
    EXPECT_EQ(a->ptr_ary, block);
    std::vector<int> got;
    std::vector<T_PTR> ptrs;
    for (T_INT4 i = 0; i < T_GPA_COUNT(a); ++i) {
      got.push_back(*static_cast<int *>(T_GPA_ITEM(a, i)));
      ptrs.push_back(T_GPA_ITEM(a, i));
    }
    std::vector<int> want = values;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << n;
    // Comparing keys cannot show that one of two equal items was lost and the other stored twice.
    // Sorting the addresses brings such a double side by side, where adjacent_find sees it.
    std::sort(ptrs.begin(), ptrs.end());
    EXPECT_EQ(std::adjacent_find(ptrs.begin(), ptrs.end()), ptrs.end()) << "every item once";
    // One notification is expected at every size, including 0 and 1, where there is nothing to
    // reorder.
    EXPECT_EQ(seen, (std::vector<Note>{{T_PTR_ARY_CHANGE_SORT, nullptr, -1, nullptr, -1}})) << n;
    TutPtrAryDestroy(a, nullptr, nullptr);
  }
}

TEST_F(PtrAryTest, ChangeCallbacks) {
  T_PTR_ARY a = TutPtrAryCreate(2);
  // A lookup without a match gives null and error 8.
  EXPECT_EQ(TutPtrAryChangeCbLookup(a, record_cb, &notes), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);
  T_CB cb = TutPtrAryChangeCbCreate(a, record_cb, &notes);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(TutPtrAryChangeCbLookup(a, record_cb, &notes), cb);
  // The same function with the same argument is refused the second time, with error 6, so one
  // change cannot be recorded twice through a repeated registration.
  EXPECT_EQ(TutPtrAryChangeCbCreate(a, record_cb, &notes), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  T_CB_TYPE type = TutCbTypeNumLookup(-107);
  ASSERT_NE(type, nullptr);
  const char *name = nullptr;
  // The flags start at -1, so a getter that wrote nothing could not be taken for a set flag.
  T_INT4 glob = -1, local = -1;
  TutCbTypeGetName(type, &name);
  TutCbTypeGetGlobFlag(type, &glob);
  TutCbTypeGetLocalFlag(type, &local);
  EXPECT_STREQ(name, "ptr_ary_change");
  EXPECT_EQ(glob, 1);
  EXPECT_EQ(local, 1);
  // Global callbacks of the type are refused and an array's change never looks for them.
  EXPECT_EQ(TutCbCreateGlobal(type, record_cb, &notes), nullptr);
  TutPtrAryDestroy(a, nullptr, nullptr);
}

TEST_F(PtrAryTest, ChangeCbLookupBeforeTheTypeExists) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts from a fresh process
  // The exit code names the failed step: 1 if the lookup found something or did not set error 8, 2
  // if the lookup created the callback type as a side effect, 0 if both held. A child is needed
  // because earlier tests in this process may have created the type already.
  EXPECT_EXIT(
      {
        T_PTR_ARY a = TutPtrAryCreate(1);
        int x = 0;
        if (TutPtrAryChangeCbLookup(a, record_cb, &x) != nullptr || TutErrNumGet() != 8) std::exit(1);
        if (TutCbTypeNumLookup(-107) != nullptr) std::exit(2);
        TutPtrAryDestroy(a, nullptr, nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A callback may destroy the array it is told about; the array goes at once, its callback
// list when the notification is over.
TEST_F(PtrAryTest, DestroyedFromItsOwnNotification) {
  // Not made with make(), since the array is gone when TearDown runs.
  T_PTR_ARY a = TutPtrAryCreate(2);
  // destroyed starts as true so that the false returned by the destroy is visible, and calls shows
  // that the callback ran once.
  struct State {
    T_PTR_ARY ary;
    T_BOOL destroyed;
    int calls;
  } st{a, T_TRUE, 0};
  auto destroyer = [](T_PTR object, T_CB_DATA, T_PTR arg) {
    auto *s = static_cast<State *>(arg);
    ++s->calls;
    EXPECT_EQ(object, s->ary);
    s->destroyed = TutPtrAryDestroy(s->ary, nullptr, nullptr);
  };
  TutPtrAryChangeCbCreate(a, destroyer, &st);
  // Registered after the destroyer, so an empty notes vector shows that the callbacks still
  // waiting are skipped once the array is gone.
  TutPtrAryChangeCbCreate(a, record_cb, &notes);
  // The append still reports success, although the array it added to no longer exists when it
  // returns.
  EXPECT_TRUE(TutPtrAryAppend(a, I(1), nullptr));
  EXPECT_EQ(st.calls, 1);
  EXPECT_FALSE(st.destroyed);  // its list could not go during the call
  EXPECT_TRUE(notes.empty());  // the call ended with the destruction
}

}  // namespace
