// Chained hash tables with a power-of-two number of buckets.
//
// Each bucket holds a singly linked chain of entries, newest first.  A table grows on insert only,
// to four times its bucket count once its entries exceed three quarters of its buckets, and keeps
// its entries (they are relinked, never copied) so entry pointers stay valid across growth.
//
// A small table gets its bucket array with its first entry: until then its buckets are one
// array of empty chains that every such table reads and none writes (many tables stay empty for
// life, such as most of the per-client tables of a server).
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "internal.h"

namespace {

// The largest bucket array whose byte size the checked allocator's T_INT4 size can hold.
constexpr T_INT4 kMaxBuckets = T_INT4{1} << 27;

// ---- the four ready-made key kinds -------------------------------------------------------------

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// What each byte adds to a string's hash: the byte as a signed char, for the folding kind an
// upper-case letter as its lower case.
constexpr std::array<uint32_t, 256> byte_values(bool folded) {
  std::array<uint32_t, 256> out{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    out[static_cast<size_t>(b)] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(folded ? fold(c) : c)));
  }
  return out;
}
constexpr std::array<uint32_t, 256> kByteValues = byte_values(false), kFoldedByteValues = byte_values(true);

// h = 27 * h + c over the bytes as signed chars, with 32-bit wrap-around (the values may be kept
// or compared by other processes: they never change).  Eight bytes a step as
// h * 27^8 + c0 * 27^7 + ... + c7, the same value, so that the eight products do not wait for
// one another: a long subject costs a third of the instructions of one byte a step.
template <bool kFold>
T_INT4 string_hash(T_PTR key) {
  QS_ASSERT(key != nullptr, "key != NULL");
  const auto *p = static_cast<const unsigned char *>(key);
  const size_t n = std::strlen(static_cast<const char *>(key));
  const uint32_t *v = kFold ? kFoldedByteValues.data() : kByteValues.data();
  constexpr uint32_t p1 = 27, p2 = p1 * 27, p3 = p2 * 27, p4 = p3 * 27, p5 = p4 * 27, p6 = p5 * 27, p7 = p6 * 27,
                     p8 = p7 * 27;
  uint32_t h = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = h * p8 + v[p[i]] * p7 + v[p[i + 1]] * p6 + v[p[i + 2]] * p5 + v[p[i + 3]] * p4 + v[p[i + 4]] * p3 +
        v[p[i + 5]] * p2 + v[p[i + 6]] * p1 + v[p[i + 7]];
  }
  for (; i < n; ++i) h = h * p1 + v[p[i]];
  return static_cast<T_INT4>(h);
}

T_INT4 str_hash(T_PTR key) { return string_hash<false>(key); }
T_INT4 stri_hash(T_PTR key) { return string_hash<true>(key); }

T_BOOL str_test(T_PTR a, T_PTR b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0 ? T_TRUE : T_FALSE;
}

T_BOOL stri_test(T_PTR a, T_PTR b) {
  const char *p = static_cast<const char *>(a);
  const char *q = static_cast<const char *>(b);
  for (;; ++p, ++q) {
    // Equal bytes need no folding (the common case of keys written alike).
    if (*p != *q && fold(*p) != fold(*q)) return T_FALSE;
    if (*p == '\0') return T_TRUE;
  }
}

T_INT4 int_hash(T_PTR key) { return static_cast<T_INT4>(reinterpret_cast<intptr_t>(key)); }
T_INT4 ptr_hash(T_PTR key) { return static_cast<T_INT4>(reinterpret_cast<uintptr_t>(key) >> 4); }
T_BOOL word_test(T_PTR a, T_PTR b) { return a == b ? T_TRUE : T_FALSE; }

bool has_string_keys(T_HASH_TABLE t) { return t->hash_func == str_hash || t->hash_func == stri_hash; }

// How warnings, dumps and traces show a key: the string for the string kinds, else the word.
std::string key_text(T_HASH_TABLE t, T_PTR key) {
  if (has_string_keys(t)) return key != nullptr ? static_cast<const char *>(key) : "(null)";
  return qs::format("%ld", static_cast<long>(reinterpret_cast<intptr_t>(key)));
}

// Real numbers of the dump, in the default real-number format.
std::string real_text(double x) { return TutRealToStr(x); }

// ---- sizing and chains -----------------------------------------------------------------------

T_INT4 bucket_count(T_INT4 expected) {
  T_INT4 e = expected < 4 ? 4 : expected;
  double want = e / 0.75;
  if (want > kMaxBuckets) return kMaxBuckets;
  return TutRoundUpToPowerOf2(static_cast<T_INT4>(want));
}

// The empty chains of the tables of at most kSharedBuckets buckets that hold no bucket array
// of their own yet; never written.
constexpr T_INT4 kSharedBuckets = 64;
T_HASH_BUCKET g_no_chains[kSharedBuckets] = {};

inline bool own_buckets(T_HASH_TABLE t) { return t->buckets != g_no_chains; }

void set_size(T_HASH_TABLE t, T_INT4 size) {
  t->size = size;
  t->max_entries = static_cast<T_INT4>(size * 0.75);
  t->mask = size - 1;
  t->buckets = size <= kSharedBuckets ? g_no_chains
                                      : static_cast<T_HASH_BUCKET *>(T_CALLOC(sizeof(T_HASH_BUCKET) * static_cast<size_t>(size), "hash buckets"));
}

T_HASH_BUCKET *chain_of(T_HASH_TABLE t, T_PTR key) {
  uint32_t h = static_cast<uint32_t>(t->hash_func(key));
  return &t->buckets[h & static_cast<uint32_t>(t->mask)];
}

// The link that points at the key's entry (or the chain's terminating NULL); *head_out gets the
// chain head's slot.
T_HASH_BUCKET *find_link(T_HASH_TABLE t, T_PTR key, T_HASH_BUCKET **head_out = nullptr) {
  T_HASH_BUCKET *head = chain_of(t, key);
  if (head_out != nullptr) *head_out = head;
  T_HASH_BUCKET *l = head;
  while (*l != nullptr && !t->test_func((*l)->key, key)) l = &(*l)->next;
  return l;
}

void link_entry(T_HASH_TABLE t, T_HASH_BUCKET e) {
  if (!own_buckets(t))
    t->buckets = static_cast<T_HASH_BUCKET *>(T_CALLOC(sizeof(T_HASH_BUCKET) * static_cast<size_t>(t->size), "hash buckets"));
  T_HASH_BUCKET *head = chain_of(t, e->key);
  if (*head != nullptr) ++t->collisions;
  e->next = *head;
  *head = e;
  ++t->num_entries;
}

// Adds an entry for a key known to be absent, then grows the table when it is too full.
void insert_new(T_HASH_TABLE t, T_PTR key, T_PTR value) {
  auto e = static_cast<T_HASH_BUCKET>(T_MALLOC(sizeof(T_HASH_BUCKET_STRUCT), "hash entry"));
  e->key = key;
  e->value = value;
  link_entry(t, e);
  if (QS_DBG(T_DBG_HASH)) TutDebug("  hash table now has %ld entries\n", static_cast<long>(t->num_entries));
  if (t->num_entries > t->max_entries) {
    T_INT4 target = t->size > INT32_MAX / 2 ? INT32_MAX : t->size * 2;
    TutHashResize(t, target);
  }
}

// ---- sorting ----------------------------------------------------------------------------------

using KeyCompare = T_INT4 (*)(T_PTR, T_PTR);

T_INT4 compare_strings(T_PTR a, T_PTR b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Heap sort of the key/value pairs by key.  It never leaves the arrays, whatever the comparison
// answers, so an inconsistent compare function gives a strange order but no damage.
void heap_sort(T_PTR *keys, T_PTR *values, T_INT4 n, KeyCompare cmp) {
  auto swap = [&](T_INT4 i, T_INT4 j) {
    std::swap(keys[i], keys[j]);
    std::swap(values[i], values[j]);
  };
  auto sift_down = [&](T_INT4 root, T_INT4 end) {
    for (;;) {
      T_INT4 child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && cmp(keys[child], keys[child + 1]) < 0) ++child;
      if (cmp(keys[root], keys[child]) >= 0) return;
      swap(root, child);
      root = child;
    }
  };
  for (T_INT4 i = n / 2 - 1; i >= 0; --i) sift_down(i, n);
  for (T_INT4 end = n - 1; end > 0; --end) {
    swap(0, end);
    sift_down(0, end);
  }
}

// The entries that pass the filter, sorted by key, in two arrays from the checked allocator
// (both NULL when none passed).  Returns the count, or -1 with the error number set.
T_INT4 sorted_entries(T_HASH_TABLE t, T_HASH_COMPARE_FUNC compare, T_HASH_FILTER_FUNC filter, T_PTR **keys_out,
                      T_PTR **values_out) {
  *keys_out = nullptr;
  *values_out = nullptr;
  if (t == nullptr) return qs::fail(3, -1);
  // Integer and pointer keys cannot be compared as strings.
  if (compare == nullptr && (t->hash_func == int_hash || t->hash_func == ptr_hash)) {
    return qs::fail(3, -1);
  }
  T_INT4 total = t->num_entries;
  if (total <= 0) return 0;
  size_t bytes = sizeof(T_PTR) * static_cast<size_t>(total);
  auto keys = static_cast<T_PTR *>(T_MALLOC(bytes, "hash sort keys"));
  auto values = static_cast<T_PTR *>(T_MALLOC(bytes, "hash sort values"));
  T_INT4 n = 0;
  for (T_INT4 i = 0; i < t->size; ++i) {
    for (T_HASH_BUCKET e = t->buckets[i]; e != nullptr && n < total; e = e->next) {
      if (filter != nullptr && !filter(e->key, e->value)) continue;
      keys[n] = e->key;
      values[n] = e->value;
      ++n;
    }
  }
  if (n == 0) {
    T_FREE(keys, "hash sort keys");
    T_FREE(values, "hash sort values");
    return 0;
  }
  heap_sort(keys, values, n, compare != nullptr ? compare : compare_strings);
  if (n < total) {
    keys = static_cast<T_PTR *>(T_REALLOC(keys, sizeof(T_PTR) * static_cast<size_t>(n), "hash sort keys"));
    values = static_cast<T_PTR *>(T_REALLOC(values, sizeof(T_PTR) * static_cast<size_t>(n), "hash sort values"));
  }
  *keys_out = keys;
  *values_out = values;
  return n;
}

// The sorted keys (want_keys) or values, for TutHashSort and TutHashSortKeys.
T_PTR *sorted_array(T_HASH_TABLE t, T_INT4 *count, T_HASH_COMPARE_FUNC compare, T_HASH_FILTER_FUNC filter,
                    bool want_keys) {
  if (count == nullptr) return qs::fail<T_PTR *>(3, nullptr);
  T_PTR *keys;
  T_PTR *values;
  T_INT4 n = sorted_entries(t, compare, filter, &keys, &values);
  *count = n < 0 ? 0 : n;
  T_PTR *unwanted = want_keys ? values : keys;
  if (unwanted != nullptr) T_FREE(unwanted, "hash sort array");
  return want_keys ? keys : values;
}

// ---- freeing variants of reset and destroy ----------------------------------------------------

T_PTR free_key(T_PTR key, T_PTR value, T_PTR) {
  QS_ASSERT(key != nullptr, "key != NULL");
  T_FREE(key, "hash key");
  return nullptr;
}

T_PTR free_value(T_PTR key, T_PTR value, T_PTR) {
  QS_ASSERT(value != nullptr, "value != NULL");
  T_FREE(value, "hash value");
  return nullptr;
}

T_PTR free_key_value(T_PTR key, T_PTR value, T_PTR arg) {
  free_key(key, value, arg);
  free_value(key, value, arg);
  return nullptr;
}

}  // namespace

namespace qs {

T_PTR hash_find(T_HASH_TABLE table, T_PTR key) {
  if (table == nullptr) return nullptr;
  T_HASH_BUCKET e = *find_link(table, key);
  return e != nullptr ? e->value : nullptr;
}

}  // namespace qs

extern "C" {

T_INT4 TutRoundUpToPowerOf2(T_INT4 n) {
  QS_ASSERT(n >= 0, "value >= 0");
  T_INT4 p = 2;
  while (p < n) {
    if (p > INT32_MAX / 2) {
      TutWarning("TutRoundUpToPowerOf2: overflow on %ld\n", static_cast<long>(n));
      return 2;
    }
    p *= 2;
  }
  return p;
}

// ---- creation ---------------------------------------------------------------------------------

T_HASH_TABLE TutHashCreate(T_INT4 expected, T_HASH_FUNC hash_func, T_HASH_TEST_FUNC test_func) {
  QS_ASSERT(hash_func != nullptr, "hash_func != NULL");
  QS_ASSERT(test_func != nullptr, "test_func != NULL");
  if (QS_DBG(T_DBG_HASH)) TutDebug("entering TutHashCreate(%ld)\n", static_cast<long>(expected));
  TutSetInitialSbrk();
  auto t = static_cast<T_HASH_TABLE>(T_MALLOC(sizeof(T_HASH_TABLE_STRUCT), "hash table"));
  t->num_entries = 0;
  t->collisions = 0;
  t->hash_func = hash_func;
  t->test_func = test_func;
  set_size(t, bucket_count(expected));
  if (QS_DBG(T_DBG_HASH)) {
    TutDebug("  using %ld as initial size of hash table %p\n", static_cast<long>(t->size), static_cast<void *>(t));
  }
  return t;
}

T_HASH_TABLE TutHashCreateInt(T_INT4 expected) { return TutHashCreate(expected, int_hash, word_test); }
T_HASH_TABLE TutHashCreateStr(T_INT4 expected) { return TutHashCreate(expected, str_hash, str_test); }
T_HASH_TABLE TutHashCreateStri(T_INT4 expected) { return TutHashCreate(expected, stri_hash, stri_test); }
T_HASH_TABLE TutHashCreatePtr(T_INT4 expected) { return TutHashCreate(expected, ptr_hash, word_test); }

// ---- entries ----------------------------------------------------------------------------------

void TutHashInsert(T_HASH_TABLE table, T_PTR key, T_PTR value) {
  QS_ASSERT(table != nullptr, "table != NULL");
  QS_ASSERT(value != nullptr, "value != NULL");
  if (QS_DBG(T_DBG_HASH)) {
    TutDebug("entering TutHashInsert(%p, %s, %p)\n", static_cast<void *>(table), key_text(table, key).c_str(), value);
  }
  if (*find_link(table, key) != nullptr) {
    TutWarning("TutHashInsert: key %s already exists in hash table.\n", key_text(table, key).c_str());
    return;
  }
  insert_new(table, key, value);
}

T_PTR TutHashReplace(T_HASH_TABLE table, T_PTR key, T_PTR value) {
  QS_ASSERT(table != nullptr, "table != NULL");
  QS_ASSERT(value != nullptr, "value != NULL");
  T_HASH_BUCKET e = *find_link(table, key);
  if (e == nullptr) {
    insert_new(table, key, value);
    return nullptr;
  }
  T_PTR old = TutHashBucketSetValue(e, value);
  e->key = key;
  return old;
}

T_HASH_BUCKET TutHashLookupBucket(T_HASH_TABLE table, T_PTR key) {
  if (table == nullptr) return qs::fail<T_HASH_BUCKET>(3, nullptr);
  T_HASH_BUCKET e = *find_link(table, key);
  if (e == nullptr) return qs::fail<T_HASH_BUCKET>(8, nullptr);
  return e;
}

T_PTR TutHashLookup(T_HASH_TABLE table, T_PTR key) {
  if (table == nullptr) return qs::fail<T_PTR>(3, nullptr);
  if (QS_DBG(T_DBG_HASH)) {
    TutDebug("Entering TutHashLookup(%p, %s)\n", static_cast<void *>(table), key_text(table, key).c_str());
  }
  T_HASH_BUCKET e = TutHashLookupBucket(table, key);
  return e != nullptr ? e->value : nullptr;
}

T_PTR TutHashLookupInt(T_HASH_TABLE table, T_INT4 key) {
  return TutHashLookup(table, reinterpret_cast<T_PTR>(static_cast<intptr_t>(key)));
}

T_PTR TutHashBucketGetValue(T_HASH_BUCKET entry) {
  if (entry == nullptr) return qs::fail<T_PTR>(3, nullptr);
  return entry->value;
}

T_PTR TutHashBucketSetValue(T_HASH_BUCKET entry, T_PTR value) {
  if (entry == nullptr) return qs::fail<T_PTR>(3, nullptr);
  QS_ASSERT(value != nullptr, "value != NULL");
  T_PTR old = entry->value;
  QS_ASSERT(old != nullptr, "old_value != NULL");
  entry->value = value;
  return old;
}

T_HASH_BUCKET TutHashDeleteBucket(T_HASH_TABLE table, T_PTR key) {
  if (table == nullptr) return qs::fail<T_HASH_BUCKET>(3, nullptr);
  bool trace = QS_DBG(T_DBG_HASH);
  std::string text = trace ? key_text(table, key) : std::string();
  if (trace) TutDebug("entering TutHashDeleteBucket(%p, %s)\n", static_cast<void *>(table), text.c_str());
  T_HASH_BUCKET *head;
  T_HASH_BUCKET *l = find_link(table, key, &head);
  T_HASH_BUCKET e = *l;
  if (e == nullptr) {
    if (trace) TutDebug("  key %s not found (returning NULL)\n", text.c_str());
    return qs::fail<T_HASH_BUCKET>(8, nullptr);
  }
  *l = e->next;
  e->next = nullptr;
  if (l != head) --table->collisions;
  --table->num_entries;
  QS_ASSERT(table->num_entries >= 0, "table->num_entries >= 0");
  if (trace) {
    TutDebug("  hash table %p now has %ld entries\n", static_cast<void *>(table), static_cast<long>(table->num_entries));
    TutDebug("  returning bucket %p\n", static_cast<void *>(e));
    TutHashDump(table, TutDebug);
  }
  return e;
}

T_PTR TutHashDelete(T_HASH_TABLE table, T_PTR key) {
  if (table == nullptr) return qs::fail<T_PTR>(3, nullptr);
  if (QS_DBG(T_DBG_HASH)) {
    TutDebug("entering TutHashDelete(%p, %s)\n", static_cast<void *>(table), key_text(table, key).c_str());
  }
  T_HASH_BUCKET e = TutHashDeleteBucket(table, key);
  if (e == nullptr) return nullptr;
  T_PTR value = e->value;
  T_FREE(e, "hash entry");
  return value;
}

// ---- queries ----------------------------------------------------------------------------------

T_INT4 TutHashGetSize(T_HASH_TABLE table) {
  if (table == nullptr) return qs::fail<T_INT4>(3, 0);
  return table->num_entries;
}

T_INT4 TutHashGetCollisions(T_HASH_TABLE table) {
  if (table == nullptr) return qs::fail<T_INT4>(3, 0);
  return table->collisions;
}

T_HASH_FUNC TutHashGetHashFunc(T_HASH_TABLE table) {
  if (table == nullptr) return qs::fail<T_HASH_FUNC>(3, nullptr);
  return table->hash_func;
}

T_HASH_TEST_FUNC TutHashGetTestFunc(T_HASH_TABLE table) {
  if (table == nullptr) return qs::fail<T_HASH_TEST_FUNC>(3, nullptr);
  return table->test_func;
}

T_HASH_BUCKET TutHashGetFirstBucket(T_HASH_TABLE table) {
  if (table == nullptr) return qs::fail<T_HASH_BUCKET>(3, nullptr);
  for (T_INT4 i = 0; i < table->size; ++i) {
    if (table->buckets[i] != nullptr) return table->buckets[i];
  }
  QS_EXPECT(table->num_entries == 0, "table->num_entries == 0");
  return qs::fail<T_HASH_BUCKET>(8, nullptr);
}

T_PTR TutHashTraverse(T_HASH_TABLE table, T_HASH_TRAV_FUNC func, T_PTR arg) {
  if (table == nullptr || func == nullptr) return qs::fail<T_PTR>(3, nullptr);
  if (QS_DBG(T_DBG_HASH)) {
    TutDebug("entering TutHashTraverse(%p, %p, %p)\n", static_cast<void *>(table), reinterpret_cast<void *>(func), arg);
  }
  for (T_INT4 i = 0; i < table->size; ++i) {
    T_HASH_BUCKET next;
    for (T_HASH_BUCKET e = table->buckets[i]; e != nullptr; e = next) {
      next = e->next;  // read first: func may delete the entry it is handed
      T_PTR result = func(e->key, e->value, arg);
      if (result != nullptr) {
        if (QS_DBG(T_DBG_HASH)) TutDebug("  returning value %p\n", result);
        return result;
      }
    }
  }
  return qs::fail<T_PTR>(18, nullptr);
}

// ---- growth, reset and destroy ----------------------------------------------------------------

void TutHashResize(T_HASH_TABLE table, T_INT4 expected) {
  if (table == nullptr) {
    TutErrNumSet(3);
    return;
  }
  if (expected < table->size) return;
  if (bucket_count(expected) <= table->size) return;  // already at the largest bucket array
  bool trace = QS_DBG(T_DBG_HASH);
  if (trace) TutDebug("entering TutHashResize(%p)\n", static_cast<void *>(table));
  T_HASH_TABLE grown = TutHashCreate(expected, table->hash_func, table->test_func);
  for (T_INT4 i = 0; i < table->size; ++i) {
    T_HASH_BUCKET next;
    for (T_HASH_BUCKET e = table->buckets[i]; e != nullptr; e = next) {
      next = e->next;
      link_entry(grown, e);
    }
  }
  QS_EXPECT(grown->num_entries == table->num_entries, "new_table->num_entries == table->num_entries");
  if (own_buckets(table)) T_FREE(table->buckets, "hash buckets");
  *table = *grown;
  T_FREE(grown, "hash table");
  if (trace) {
    TutHashDump(table, TutDebug);
    TutDebug("end of TutHashResize\n");
  }
}

void TutHashReset(T_HASH_TABLE table, T_HASH_TRAV_FUNC func, T_PTR arg) {
  if (table == nullptr) {
    TutErrNumSet(3);
    return;
  }
  for (T_INT4 i = 0; i < table->size; ++i) {
    T_HASH_BUCKET e = table->buckets[i];
    if (e == nullptr) continue;
    table->buckets[i] = nullptr;
    while (e != nullptr) {
      T_HASH_BUCKET next = e->next;
      if (func != nullptr) func(e->key, e->value, arg);
      T_FREE(e, "hash entry");
      e = next;
    }
  }
  table->num_entries = 0;
  table->collisions = 0;
}

void TutHashResetFreeKey(T_HASH_TABLE table) { TutHashReset(table, free_key, nullptr); }
void TutHashResetFreeValue(T_HASH_TABLE table) { TutHashReset(table, free_value, nullptr); }
void TutHashResetFreeKeyValue(T_HASH_TABLE table) { TutHashReset(table, free_key_value, nullptr); }

void TutHashDestroy(T_HASH_TABLE table, T_HASH_TRAV_FUNC func, T_PTR arg) {
  if (table == nullptr) {
    TutErrNumSet(3);
    return;
  }
  TutHashReset(table, func, arg);
  if (own_buckets(table)) T_FREE(table->buckets, "hash buckets");
  T_FREE(table, "hash table");
}

void TutHashDestroyFreeKey(T_HASH_TABLE table) { TutHashDestroy(table, free_key, nullptr); }
void TutHashDestroyFreeValue(T_HASH_TABLE table) { TutHashDestroy(table, free_value, nullptr); }
void TutHashDestroyFreeKeyValue(T_HASH_TABLE table) { TutHashDestroy(table, free_key_value, nullptr); }

// ---- sorting ----------------------------------------------------------------------------------

T_PTR *TutHashSort(T_HASH_TABLE table, T_INT4 *count, T_HASH_COMPARE_FUNC compare, T_HASH_FILTER_FUNC filter) {
  return sorted_array(table, count, compare, filter, false);
}

T_PTR *TutHashSortKeys(T_HASH_TABLE table, T_INT4 *count, T_HASH_COMPARE_FUNC compare, T_HASH_FILTER_FUNC filter) {
  return sorted_array(table, count, compare, filter, true);
}

T_PTR TutHashSortTraverse(T_HASH_TABLE table, T_HASH_VALUE_FUNC func, T_PTR arg, T_HASH_COMPARE_FUNC compare,
                          T_HASH_FILTER_FUNC filter) {
  if (func == nullptr) return qs::fail<T_PTR>(3, nullptr);
  T_INT4 n;
  T_PTR *values = TutHashSort(table, &n, compare, filter);
  if (values == nullptr) return nullptr;
  T_PTR result = nullptr;
  for (T_INT4 i = 0; i < n && result == nullptr; ++i) result = func(values[i], arg);
  T_FREE(values, "hash sort values");
  return result;
}

// ---- dump -------------------------------------------------------------------------------------

void TutHashDump(T_HASH_TABLE table, T_OUT_FUNC print) {
  if (table == nullptr) {
    TutErrNumSet(3);
    return;
  }
  if (print == nullptr) print = TutDebug;
  std::vector<T_INT4> lengths(static_cast<size_t>(table->size), 0);
  T_INT4 non_empty = 0;
  for (T_INT4 i = 0; i < table->size; ++i) {
    for (T_HASH_BUCKET e = table->buckets[i]; e != nullptr; e = e->next) ++lengths[static_cast<size_t>(i)];
    if (lengths[static_cast<size_t>(i)] > 0) ++non_empty;
  }
  // Mean and standard deviation of the chain lengths over all buckets, then over the non-empty
  // ones (both 0 when no bucket holds an entry).
  auto stats = [&](bool only_non_empty, double *avg, double *dev) {
    T_INT4 n = only_non_empty ? non_empty : table->size;
    *avg = 0.0;
    *dev = 0.0;
    if (n == 0) return;
    *avg = static_cast<double>(table->num_entries) / n;
    double sum = 0.0;
    for (T_INT4 len : lengths) {
      if (only_non_empty && len == 0) continue;
      sum += (len - *avg) * (len - *avg);
    }
    *dev = std::sqrt(sum / n);
  };
  double avg;
  double dev;
  print("*** Dumping Hash Table ***\n");
  print("  Size = %ld, Num Entries = %ld, Max Entries = %ld, Collisions = %ld\n", static_cast<long>(table->size),
        static_cast<long>(table->num_entries), static_cast<long>(table->max_entries),
        static_cast<long>(table->collisions));
  stats(false, &avg, &dev);
  print("  All Buckets: Avg Size = %s", real_text(avg).c_str());
  print(", Std Dev = %s\n", real_text(dev).c_str());
  stats(true, &avg, &dev);
  print("  Non-Empty Buckets (%ld): Avg Size = %s", static_cast<long>(non_empty), real_text(avg).c_str());
  print(", Std Dev = %s\n", real_text(dev).c_str());
  for (T_INT4 i = 0; i < table->size; ++i) {
    print("  Bucket %ld has %ld entries\n", static_cast<long>(i), static_cast<long>(lengths[static_cast<size_t>(i)]));
    for (T_HASH_BUCKET e = table->buckets[i]; e != nullptr; e = e->next) {
      print("    %s\t%p\n", key_text(table, e->key).c_str(), e->value);
    }
  }
}

}  // extern "C"
