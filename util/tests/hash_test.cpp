// Chained hash tables.
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Exercises the chained hash table through its public calls and through the table's own fields.
// Each test builds its tables, fills them and destroys them again. The expected values are worked
// out from three rules: the bucket is the hash masked by the size less one, a new entry goes to
// the head of its chain, and a table grows once its entries pass three quarters of its buckets.
// Failures are read from the library's error number, which tests set to 0 just before the call in
// question, from captured warnings, or from a child process that dies.
class HashTest : public QsTest {};

// The integer itself becomes the pointer value, so such a key or value must never be dereferenced.
// ikey(0) is a null pointer, which matters where the library refuses NULL.
T_PTR ikey(intptr_t n) { return reinterpret_cast<T_PTR>(n); }
// Casts const away because the table takes plain pointers. String literals pass through here, so
// nothing may write to or free such a key.
T_PTR skey(const char *s) { return const_cast<char *>(s); }

// The text with every address ("0x..." as printed by %p) replaced by P.
std::string without_addresses(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A hex digit has to follow the prefix, so a bare "0x" in the text is copied unchanged. The
    // length test comes before the index, which keeps s[i + 2] inside the string. A null pointer
    // printed as "(nil)" has no prefix and stays as it is.
    if (s.compare(i, 2, "0x") == 0 && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      i += 2;
      while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
      out += 'P';
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Keys in traversal order (bucket 0 first, each chain from its head).
std::vector<intptr_t> int_keys_in_order(T_HASH_TABLE t) {
  std::vector<intptr_t> keys;
  TutHashTraverse(
      t,
      [](T_PTR key, T_PTR, T_PTR arg) -> T_PTR {
        // The vector travels through the untyped argument, as a function pointer cannot carry
        // captures. Returning NULL afterwards keeps the traversal going to the last entry.
        static_cast<std::vector<intptr_t> *>(arg)->push_back(reinterpret_cast<intptr_t>(key));
        return nullptr;
      },
      &keys);
  return keys;
}

TEST_F(HashTest, RoundUpToPowerOfTwo) {
  struct Case {
    T_INT4 n;
    T_INT4 expected;
  };
  // The result is never below 2, even for 0 and 1, and exact powers from 2 upwards stay as they
  // are. 1 << 30 is the largest power of two that a signed 32-bit integer holds.
  for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{8, 8}, Case{9, 16}, Case{1 << 30, 1 << 30}}) {
    EXPECT_EQ(TutRoundUpToPowerOf2(c.n), c.expected) << c.n;
  }
  // The capture starts after the loop, so the text compared comes from the overflowing call alone.
  // The next power above 1073741825 would be 2^31, which does not fit; the call warns and falls
  // back to 2.
  OutputCapture out;
  EXPECT_EQ(TutRoundUpToPowerOf2((1 << 30) + 1), 2);
  EXPECT_EQ(out.text(), "WARNING: TutRoundUpToPowerOf2: overflow on 1073741825\n");
}

TEST_F(HashTest, SizingForExpectedEntries) {
  struct Case {
    T_INT4 expected;
    T_INT4 size;
    T_INT4 max;
  };
  // The size is the smallest power of two, at least 8, whose three quarters hold the expected
  // entries. 12 fits in 16 buckets (limit 12) and 13 needs 32; 50 passes the 48 of 64 buckets and
  // gets 128. Negative and zero counts get the minimum.
  for (Case c : {Case{-5, 8, 6}, Case{0, 8, 6}, Case{4, 8, 6}, Case{5, 8, 6}, Case{10, 16, 12}, Case{12, 16, 12},
                 Case{13, 32, 24}, Case{50, 128, 96}}) {
    SCOPED_TRACE(c.expected);
    T_HASH_TABLE t = TutHashCreateInt(c.expected);
    EXPECT_EQ(t->size, c.size);
    EXPECT_EQ(t->max_entries, c.max);
    // As the size is a power of two, size - 1 has all its low bits set and hash & mask gives the
    // bucket, for negative hashes too.
    EXPECT_EQ(t->mask, c.size - 1);
    EXPECT_EQ(t->num_entries, 0);
    EXPECT_EQ(t->collisions, 0);
    TutHashDestroy(t, nullptr, nullptr);
  }
}

// Pins the hash of each kind to fixed numbers. Integers hash to themselves and pointers lose their
// low four bits, so 0x12345678 gives 0x1234567. "AB" gives 27 * 65 + 66 = 1821 when case counts,
// and the 2717 of "ab" when it does not.
TEST_F(HashTest, KindHashes) {
  struct Case {
    T_HASH_TABLE (*create)(T_INT4);
    T_PTR key;
    T_INT4 hash;
  };
  const Case cases[] = {
      {TutHashCreateStr, skey("ab"), 2717},  // 27 * 97 + 98
      {TutHashCreateStr, skey("AB"), 1821},
      {TutHashCreateStri, skey("AB"), 2717},
      {TutHashCreateStri, skey("ab"), 2717},
      {TutHashCreateStr, skey(""), 0},
      {TutHashCreateStr, skey("\xe9t\xe9"), -13658},  // bytes above 127 count as negative
      {TutHashCreateStr, skey("subject/one/two"), -1251395196},  // 32-bit wrap-around
      {TutHashCreateStr, skey("QSSERVER"), 205521705},
      {TutHashCreateStri, skey("QSSERVER"), -81245911},
      {TutHashCreateInt, ikey(42), 42},
      {TutHashCreateInt, ikey(-7), -7},
      {TutHashCreatePtr, ikey(0x12345678), 0x1234567},
  };
  for (const auto &c : cases) {
    T_HASH_TABLE t = c.create(4);
    // The function is fetched from the table and called directly, so a wrong value shows here even
    // if lookups would still work with it.
    EXPECT_EQ(TutHashGetHashFunc(t)(c.key), c.hash);
    TutHashDestroy(t, nullptr, nullptr);
  }
}

// The string kinds' hash is h = 27 * h + c over the bytes as signed chars (folded to lower case
// for the case-insensitive kind), 32-bit wrap-around, one byte at a time: the value other
// processes may have kept.  The library computes it several bytes a step; on random keys of
// every length up to a few hundred bytes and a 64 KiB subject, of all byte values, the two agree.
TEST_F(HashTest, StringHashesKeepTheirValuesOnRandomKeys) {
  // A plain byte-by-byte version to compare the library with. The sum is kept unsigned because
  // unsigned overflow wraps by definition, while signed overflow would be undefined.
  auto reference = [](const std::string &key, bool folded) {
    uint32_t h = 0;
    for (char c : key) {
      // Folding touches A to Z alone and does not depend on the locale; 'A' (65) becomes 'a' (97).
      if (folded && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      // The cast to signed char is needed because the sign of plain char differs between
      // platforms. Byte 0xe9 must add -23, not 233.
      h = 27 * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return static_cast<T_INT4>(h);
  };
  T_HASH_TABLE sens = TutHashCreateStr(4), insens = TutHashCreateStri(4);
  // The fixed seed yields the same keys on every run, so a mismatch can be reproduced.
  std::mt19937 rng(2024);
  std::vector<std::string> keys;
  // Gives 6000 keys, twenty for each length from 0 to 299, so every remainder of a multi-byte step
  // occurs many times.
  for (size_t n = 0; n < 300; ++n) {
    for (int k = 0; k < 20; ++k) {
      // Zero bytes are kept out because the key is passed as a C string and would end there. The
      // eleven characters of the second alphabet include @, [, ` and {, the direct neighbours of
      // the two letter ranges, where a wrong folding bound would show.
      std::string key(n, 'a');
      // Bytes of every value but 0, or mostly letters of both cases and separators.
      for (char &c : key) c = static_cast<char>(k % 2 == 0 ? 1 + rng() % 255 : "aZ/.*Qz@[`{"[rng() % 11]);
      keys.push_back(std::move(key));
    }
  }
  // Pieces of 6 and 4 bytes are added until the length reaches 65530, so the subject ends just
  // under 64 KiB. The pieces mix separators, capitals and a byte above 127.
  std::string subject;
  while (subject.size() < 65530) subject += rng() % 2 == 0 ? "/.../A" : "/q\xe9Z";
  keys.push_back(subject);
  int wrong = 0;
  for (const std::string &key : keys) {
    const T_PTR k = const_cast<char *>(key.c_str());
    if (TutHashGetHashFunc(sens)(k) != reference(key, false) || TutHashGetHashFunc(insens)(k) != reference(key, true)) {
      // Reports the first four mismatches and merely counts the rest, so a broken hash does not
      // flood the log with thousands of failures.
      if (++wrong < 5) ADD_FAILURE() << "a key of " << key.size() << " bytes";
    }
  }
  EXPECT_EQ(wrong, 0);
  TutHashDestroy(sens, nullptr, nullptr);
  TutHashDestroy(insens, nullptr, nullptr);
}

TEST_F(HashTest, CaseFoldingOfKeys) {
  struct Case {
    const char *stored;
    const char *probe;
    bool same_in_stri;
  };
  // '[' and '{' differ by 32, just as 'A' and 'a' do, and so do '@' and '`'. Folding that sets or
  // adds 32 without a range check would wrongly make these pairs equal.
  const Case cases[] = {
      {"Hello", "hELLO", true},  {"Hello", "Hello", true}, {"abc", "ABCD", false},
      {"ABCD", "abc", false},    {"a[", "A{", false},       // only A to Z fold
      {"x@", "X`", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.probe);
    T_HASH_TABLE sens = TutHashCreateStr(4);
    T_HASH_TABLE insens = TutHashCreateStri(4);
    // Only the address matters: a lookup returns it when found, and NULL otherwise.
    int value = 1;
    TutHashInsert(sens, skey(c.stored), &value);
    TutHashInsert(insens, skey(c.stored), &value);
    bool identical = std::strcmp(c.stored, c.probe) == 0;
    EXPECT_EQ(TutHashLookup(sens, skey(c.probe)) != nullptr, identical);
    EXPECT_EQ(TutHashLookup(insens, skey(c.probe)) != nullptr, c.same_in_stri);
    // Asks the table's own equality function as well, since a failed lookup could also come from
    // differing hashes.
    EXPECT_EQ(TutHashGetTestFunc(insens)(skey(c.stored), skey(c.probe)) != 0, c.same_in_stri);
    TutHashDestroy(sens, nullptr, nullptr);
    TutHashDestroy(insens, nullptr, nullptr);
  }
}

TEST_F(HashTest, GrowthOnTheSeventhInsertOfEight) {
  T_HASH_TABLE t = TutHashCreateStr(4);
  ASSERT_EQ(t->size, 8);
  std::vector<std::string> keys;
  // All strings exist before the first insertion because the table keeps the key pointers. If the
  // vector grew later, it would move its strings, and short ones carry their text inside the
  // object, so the stored pointers would dangle.
  for (int i = 0; i < 200; ++i) keys.push_back("key" + std::to_string(i));
  struct Step {
    size_t inserted;
    T_INT4 size;
  };
  size_t done = 0;
  // Each pair of steps sits on both sides of a limit: 6 entries fit in 8 buckets and the 7th grows
  // the table, as do the 25th (limit 24) and the 97th (limit 96). Each growth multiplies the
  // buckets by four.
  for (Step s : {Step{6, 8}, Step{7, 32}, Step{24, 32}, Step{25, 128}, Step{96, 128}, Step{97, 512}}) {
    // done carries over between steps, so each step adds just the missing keys to the same table.
    for (; done < s.inserted; ++done) TutHashInsert(t, keys[done].data(), keys[done].data());
    EXPECT_EQ(t->size, s.size) << s.inserted;
    EXPECT_EQ(t->max_entries, s.size * 3 / 4);
    EXPECT_EQ(t->mask, s.size - 1);
    EXPECT_EQ(TutHashGetSize(t), static_cast<T_INT4>(s.inserted));
    // Looks up every key inserted so far, as a growth that loses or misplaces an entry would show
    // here. The key's own address serves as its value, so a hit on the wrong entry is noticed too.
    for (size_t i = 0; i < done; ++i) ASSERT_EQ(TutHashLookup(t, keys[i].data()), keys[i].data()) << keys[i];
  }
  // Growth only: an explicit resize below the bucket count does nothing.
  T_HASH_BUCKET *buckets = t->buckets;
  // The array pointer saved above must be unchanged, which shows that the buckets were not even
  // rebuilt at the same size.
  TutHashResize(t, 100);
  EXPECT_EQ(t->buckets, buckets);
  EXPECT_EQ(t->size, 512);
  // The argument is a number of expected entries, not of buckets: 1024 buckets would hold 768, so
  // 1000 entries need 2048.
  TutHashResize(t, 1000);
  EXPECT_EQ(t->size, 2048);
  for (size_t i = 0; i < done; ++i) ASSERT_EQ(TutHashLookup(t, keys[i].data()), keys[i].data());
  TutHashDestroy(t, nullptr, nullptr);
}

TEST_F(HashTest, TraversalOrderAndCollisionsAcrossAResize) {
  T_HASH_TABLE t = TutHashCreateInt(4);
  // With 8 buckets: 1, 33, 65, 9 and 41 share bucket 1; 2 and 34 bucket 2.
  for (intptr_t k : {1, 33, 65, 9, 41, 2}) TutHashInsert(t, ikey(k), ikey(k + 1000));
  // Each insertion goes to the head of its chain, so bucket 1 reads from the newest key, 41, back
  // to the oldest, 1.
  EXPECT_EQ(int_keys_in_order(t), (std::vector<intptr_t>{41, 9, 65, 33, 1, 2}));
  // Counts the entries behind a chain's head: five keys in bucket 1 make 4, and key 2 alone in its
  // bucket adds none.
  EXPECT_EQ(TutHashGetCollisions(t), 4);
  // Kept from before the growth, to compare with the entry found for the same key afterwards.
  T_HASH_BUCKET entry = TutHashLookupBucket(t, ikey(9));
  // The seventh entry grows the table to 32 buckets; the entries are moved bucket by bucket, each
  // chain from its head, to the head of their new chain.
  TutHashInsert(t, ikey(34), ikey(1034));
  EXPECT_EQ(t->size, 32);
  // Moving from head to head reverses the keys that stay together: 41, 9, 65, 33, 1 become 1, 33,
  // 65 in bucket 1 and 9, 41 in bucket 9. That 2 comes before 34 shows the seventh entry was
  // linked into its old chain, 34 -> 2, before the move.
  EXPECT_EQ(int_keys_in_order(t), (std::vector<intptr_t>{1, 33, 65, 2, 34, 9, 41}));
  EXPECT_EQ(TutHashGetCollisions(t), 4);  // counted again in the new chains: 2 + 1 + 1
  EXPECT_EQ(TutHashLookupBucket(t, ikey(9)), entry);  // entries are moved, not copied
  EXPECT_EQ(TutHashGetFirstBucket(t)->key, ikey(1));
  for (intptr_t k : {1, 33, 65, 9, 41, 2, 34}) EXPECT_EQ(TutHashLookup(t, ikey(k)), ikey(k + 1000));
  TutHashDestroy(t, nullptr, nullptr);
}

// For each kind, a second insert under an equal key must warn and change nothing, while a replace
// swaps both value and key and hands back the old value.
TEST_F(HashTest, InsertTwiceKeepsTheFirstValueReplaceChangesIt) {
  int first = 1;
  int second = 2;
  int third = 3;
  struct Case {
    T_HASH_TABLE (*create)(T_INT4);
    T_PTR key;
    T_PTR same_key;  // equal under the kind's test, possibly another pointer
    std::string shown;
  };
  // Holds the same text as the literal at another address, so the key check after the replace can
  // tell which of the two pointers the entry holds.
  std::string heap_key = "alpha";
  static int object;
  const Case cases[] = {
      {TutHashCreateStr, skey("alpha"), heap_key.data(), "alpha"},
      {TutHashCreateStri, skey("Alpha"), heap_key.data(), "alpha"},  // the key being inserted
      {TutHashCreateInt, ikey(-42), ikey(-42), "-42"},
      {TutHashCreatePtr, &object, &object, std::to_string(reinterpret_cast<intptr_t>(&object))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    T_HASH_TABLE t = c.create(4);
    TutHashInsert(t, c.key, &first);
    // Starts after the first insertion, which would otherwise have a chance to add text of its
    // own. The warning prints integer and pointer keys as signed decimal numbers.
    OutputCapture out;
    TutHashInsert(t, c.same_key, &second);
    EXPECT_EQ(out.text(), "WARNING: TutHashInsert: key " + c.shown + " already exists in hash table.\n");
    EXPECT_EQ(TutHashLookup(t, c.key), &first);
    EXPECT_EQ(TutHashGetSize(t), 1);

    EXPECT_EQ(TutHashReplace(t, c.same_key, &third), &first);
    EXPECT_EQ(TutHashLookup(t, c.key), &third);
    // Code that owns its keys must note that the table no longer refers to the first key after a
    // replace.
    EXPECT_EQ(TutHashLookupBucket(t, c.key)->key, c.same_key);  // the entry takes the new key
    EXPECT_EQ(TutHashGetSize(t), 1);
    TutHashDestroy(t, nullptr, nullptr);
  }
  T_HASH_TABLE t = TutHashCreateStr(4);
  EXPECT_EQ(TutHashReplace(t, skey("new"), &first), nullptr);  // a missing key is inserted
  EXPECT_EQ(TutHashLookup(t, skey("new")), &first);
  TutHashDestroy(t, nullptr, nullptr);
}

// Tables that never held an entry read as empty through every call, and the first entry of one
// of them is seen by that table alone, also after the others were reset, resized or emptied
// again; an entry deleted leaves its table as empty as a new one.
TEST_F(HashTest, EmptyTablesAnswerAsEmptyAndEachEntryStaysInItsTable) {
  // Two tables of the same small size and a large one, so entries leaking between tables would
  // show whether or not their sizes match.
  T_HASH_TABLE a = TutHashCreateInt(4), b = TutHashCreateInt(4), big = TutHashCreateInt(1000);
  // Runs the reading calls and a delete of a missing key. The delete must leave the table as it
  // was, because the checks after it still expect it empty.
  auto all_empty = [&](T_HASH_TABLE t) {
    EXPECT_EQ(TutHashGetSize(t), 0);
    EXPECT_EQ(TutHashLookup(t, ikey(7)), nullptr);
    EXPECT_EQ(TutHashDelete(t, ikey(7)), nullptr);
    EXPECT_EQ(TutHashGetFirstBucket(t), nullptr);
    EXPECT_EQ(int_keys_in_order(t), std::vector<intptr_t>{});
  };
  for (T_HASH_TABLE t : {a, b, big}) all_empty(t);
  TutHashInsert(a, ikey(7), ikey(70));
  EXPECT_EQ(TutHashLookup(a, ikey(7)), ikey(70));
  // Repeated after the first insert into a: if empty tables shared any bucket storage, the entry
  // would now turn up in b.
  all_empty(b);
  // Reset and resize run on a table without entries, so they must cope with having nothing to free
  // or move before the first insert into b.
  TutHashReset(b, nullptr, nullptr);
  TutHashResize(b, 100);
  all_empty(b);
  TutHashInsert(b, ikey(8), ikey(80));
  EXPECT_EQ(TutHashLookup(b, ikey(7)), nullptr);
  EXPECT_EQ(TutHashLookup(a, ikey(8)), nullptr);
  EXPECT_EQ(TutHashDelete(a, ikey(7)), ikey(70));
  all_empty(a);
  TutHashInsert(big, ikey(7), ikey(71));
  EXPECT_EQ(TutHashLookup(big, ikey(7)), ikey(71));
  // Created last, after the others have been written to, so a new table cannot inherit entries
  // from them.
  T_HASH_TABLE fresh = TutHashCreateInt(4);
  all_empty(fresh);
  for (T_HASH_TABLE t : {a, b, big, fresh}) TutHashDestroy(t, nullptr, nullptr);
}

TEST_F(HashTest, LookupDeleteAndEntries) {
  T_HASH_TABLE t = TutHashCreateInt(4);
  int v1 = 1;
  int v9 = 9;
  int v17 = 17;
  TutHashInsert(t, ikey(1), &v1);
  // The error number is cleared before each failing call, so an 8 left behind by an earlier one
  // cannot make the check pass.
  TutErrNumSet(0);
  EXPECT_EQ(TutHashLookup(t, ikey(2)), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);
  EXPECT_EQ(TutHashLookupInt(t, 1), &v1);

  // Deleting the only entry.
  EXPECT_EQ(TutHashDelete(t, ikey(1)), &v1);
  EXPECT_EQ(TutHashGetSize(t), 0);
  TutErrNumSet(0);
  EXPECT_EQ(TutHashGetFirstBucket(t), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);
  TutErrNumSet(0);
  // Deleting a key that is already gone is harmless: NULL comes back and the error number is set,
  // as for a failed lookup.
  EXPECT_EQ(TutHashDelete(t, ikey(1)), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);

  // One chain 17 -> 9 -> 1: removing a chain's head leaves the collision counter alone, removing
  // an entry behind a predecessor decrements it.
  for (auto [k, v] : {std::pair{1, &v1}, {9, &v9}, {17, &v17}}) TutHashInsert(t, ikey(k), v);
  EXPECT_EQ(TutHashGetCollisions(t), 2);
  EXPECT_EQ(TutHashGetFirstBucket(t)->key, ikey(17));
  // Unlinks the entry and returns the entry itself, whereas TutHashDelete returns the stored
  // value. Its key and value are still readable until it is freed.
  T_HASH_BUCKET e = TutHashDeleteBucket(t, ikey(9));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, ikey(9));
  EXPECT_EQ(TutHashBucketGetValue(e), &v9);
  T_FREE(e, "entry");  // the caller frees what it was handed
  EXPECT_EQ(TutHashGetCollisions(t), 1);
  EXPECT_EQ(TutHashDelete(t, ikey(17)), &v17);
  // The counter is no exact count of colliding entries after deletions: it still says 1 although a
  // single entry is left.
  EXPECT_EQ(TutHashGetCollisions(t), 1);
  EXPECT_EQ(TutHashGetSize(t), 1);

  T_HASH_BUCKET one = TutHashLookupBucket(t, ikey(1));
  // Writes straight into the entry in the table and returns the value it displaced, so the next
  // lookup sees the new one without an insert.
  EXPECT_EQ(TutHashBucketSetValue(one, &v17), &v1);
  EXPECT_EQ(TutHashLookup(t, ikey(1)), &v17);
  TutHashDestroy(t, nullptr, nullptr);
}

TEST_F(HashTest, NullTableAndFunctionArguments) {
  int v = 0;
  T_HASH_TABLE t = TutHashCreateStr(4);
  struct Case {
    const char *name;
    std::function<bool()> call;  // true when the call gave its failure result
  };
  const Case cases[] = {
      {"lookup", [&] { return TutHashLookup(nullptr, skey("k")) == nullptr; }},
      {"lookup int", [&] { return TutHashLookupInt(nullptr, 1) == nullptr; }},
      {"lookup entry", [&] { return TutHashLookupBucket(nullptr, skey("k")) == nullptr; }},
      {"delete entry", [&] { return TutHashDeleteBucket(nullptr, skey("k")) == nullptr; }},
      {"delete", [&] { return TutHashDelete(nullptr, skey("k")) == nullptr; }},
      {"first entry", [&] { return TutHashGetFirstBucket(nullptr) == nullptr; }},
      {"traverse without table", [&] { return TutHashTraverse(nullptr, [](T_PTR, T_PTR, T_PTR) -> T_PTR { return nullptr; }, &v) == nullptr; }},
      {"traverse without function", [&] { return TutHashTraverse(t, nullptr, &v) == nullptr; }},
      {"entry value", [&] { return TutHashBucketGetValue(nullptr) == nullptr; }},
      {"size", [&] { return TutHashGetSize(nullptr) == 0; }},
      {"sort", [&] {
         // The 5 must be overwritten: a failing sort sets the count to 0, so a caller that loops
         // up to it does nothing.
         T_INT4 n = 5;
         return TutHashSort(nullptr, &n, nullptr, nullptr) == nullptr && n == 0;
       }},
      {"sort without count", [&] { return TutHashSortKeys(t, nullptr, nullptr, nullptr) == nullptr; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so every call has to set error 3 by itself.
    TutErrNumSet(0);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(TutErrNumGet(), 3);
  }
  TutHashDestroy(t, nullptr, nullptr);
}

TEST_F(HashTest, TraverseStopsAtTheFirstResult) {
  T_HASH_TABLE t = TutHashCreateInt(4);
  TutErrNumSet(0);
  EXPECT_EQ(TutHashTraverse(t, [](T_PTR, T_PTR, T_PTR) -> T_PTR { return nullptr; }, nullptr), nullptr);
  // Error 18 tells that no function call gave a result. The same number follows a full walk over
  // five entries below, so it does not tell an empty table from one without a match.
  EXPECT_EQ(TutErrNumGet(), 18);  // an empty table
  int values[5] = {0, 1, 2, 3, 4};
  // Keys 0 to 4 fall into buckets 0 to 4, one each, which fixes the order of the visits.
  for (intptr_t k = 0; k < 5; ++k) TutHashInsert(t, ikey(k), &values[k]);
  TutErrNumSet(0);
  EXPECT_EQ(TutHashTraverse(t, [](T_PTR, T_PTR, T_PTR) -> T_PTR { return nullptr; }, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 18);

  struct Seen {
    std::vector<intptr_t> keys;
  } seen;
  auto stop_at_two = [](T_PTR key, T_PTR value, T_PTR arg) -> T_PTR {
    static_cast<Seen *>(arg)->keys.push_back(reinterpret_cast<intptr_t>(key));
    // The returned value ends the walk and becomes the traversal's own result.
    return *static_cast<int *>(value) == 2 ? value : nullptr;
  };
  TutErrNumSet(0);
  EXPECT_EQ(TutHashTraverse(t, stop_at_two, &seen), &values[2]);
  // Keys 3 and 4 are missing because the walk ended at key 2. A walk ended by a result leaves the
  // error number at 0.
  EXPECT_EQ(seen.keys, (std::vector<intptr_t>{0, 1, 2}));
  EXPECT_EQ(TutErrNumGet(), 0);

  // A traversal function may delete the entry it is handed.
  TutHashTraverse(
      t,
      [](T_PTR key, T_PTR, T_PTR arg) -> T_PTR {
        // The table itself is passed as the argument. Its current entry is gone when the function
        // returns, so the traversal must know where to go on before it makes the call.
        TutHashDelete(static_cast<T_HASH_TABLE>(arg), key);
        return nullptr;
      },
      t);
  EXPECT_EQ(TutHashGetSize(t), 0);
  TutHashDestroy(t, nullptr, nullptr);
}

// Receives the keys themselves, not pointers to array elements as with qsort. It compares instead
// of subtracting, since a difference of two pointer-sized integers might not fit the result type.
T_INT4 compare_ints(T_PTR a, T_PTR b) {
  intptr_t x = reinterpret_cast<intptr_t>(a);
  intptr_t y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST_F(HashTest, SortedValuesAndKeys) {
  T_HASH_TABLE t = TutHashCreateStr(4);
  // Starts at a wrong value to prove that the call writes 0 for an empty table.
  T_INT4 n = 7;
  EXPECT_EQ(TutHashSort(t, &n, nullptr, nullptr), nullptr);  // an empty table
  EXPECT_EQ(n, 0);

  const char *names[] = {"pear", "apple", "fig", "cherry", "banana", "date", "grape", "elder", "kiwi", "lime"};
  // Leaving off the first letter makes key order and value order differ: "pple" comes first as the
  // value of "apple", although "anana" is the smaller value.
  for (const char *name : names) TutHashInsert(t, skey(name), skey(name + 1));  // value: the name less its first letter
  T_PTR *values = TutHashSort(t, &n, nullptr, nullptr);
  ASSERT_EQ(n, 10);
  auto strings = [](T_PTR *a, T_INT4 count) {
    std::vector<std::string> v;
    for (T_INT4 i = 0; i < count; ++i) v.emplace_back(static_cast<char *>(a[i]));
    return v;
  };
  // The strings are copied out before the array is freed. The caller owns the array, but the
  // strings in it still belong to the names.
  std::vector<std::string> got = strings(values, n);
  T_FREE(values, "sorted values");
  EXPECT_EQ(got, (std::vector<std::string>{"pple", "anana", "herry", "ate", "lder", "ig", "rape", "iwi", "ime", "ear"}));

  // The filter sees key and value, and the count covers just the entries it accepts: five of the
  // ten names have at most four letters.
  auto short_names = [](T_PTR key, T_PTR) -> T_BOOL { return std::strlen(static_cast<char *>(key)) <= 4 ? T_TRUE : T_FALSE; };
  T_PTR *keys = TutHashSortKeys(t, &n, nullptr, short_names);
  ASSERT_EQ(n, 5);
  got = strings(keys, n);
  T_FREE(keys, "sorted keys");
  EXPECT_EQ(got, (std::vector<std::string>{"date", "fig", "kiwi", "lime", "pear"}));

  n = 7;
  // When the filter rejects everything the result is NULL, so there is no array to free.
  EXPECT_EQ(TutHashSort(t, &n, nullptr, [](T_PTR, T_PTR) -> T_BOOL { return T_FALSE; }), nullptr);
  EXPECT_EQ(n, 0);

  // The sorted traversal stops at the first non-NULL result.
  std::vector<std::string> visited;
  T_PTR found = TutHashSortTraverse(
      t,
      [](T_PTR value, T_PTR arg) -> T_PTR {
        // The sorted traversal hands over the value and the argument but not the key; the order
        // still follows the keys.
        static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<char *>(value));
        return std::strcmp(static_cast<char *>(value), "herry") == 0 ? value : nullptr;
      },
      &visited, nullptr, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(static_cast<char *>(found), "herry");
  EXPECT_EQ(visited, (std::vector<std::string>{"pple", "anana", "herry"}));
  EXPECT_EQ(TutHashSortTraverse(t, [](T_PTR, T_PTR) -> T_PTR { return nullptr; }, nullptr, nullptr, nullptr), nullptr);
  TutHashDestroy(t, nullptr, nullptr);

  // Integer keys sort with a compare function; without one they cannot be compared as strings.
  T_HASH_TABLE it = TutHashCreateInt(4);
  // The value is k + 1 because key 0 used as its own value would be NULL, which an insert refuses.
  for (intptr_t k : {50, -3, 7, 1000, 0, 12}) TutHashInsert(it, ikey(k), ikey(k + 1));
  keys = TutHashSortKeys(it, &n, compare_ints, nullptr);
  ASSERT_EQ(n, 6);
  std::vector<intptr_t> ints;
  for (T_INT4 i = 0; i < n; ++i) ints.push_back(reinterpret_cast<intptr_t>(keys[i]));
  T_FREE(keys, "sorted keys");
  EXPECT_EQ(ints, (std::vector<intptr_t>{-3, 0, 7, 12, 50, 1000}));
  TutErrNumSet(0);
  EXPECT_EQ(TutHashSort(it, &n, nullptr, nullptr), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(TutErrNumGet(), 3);
  TutHashDestroy(it, nullptr, nullptr);
}

TEST_F(HashTest, SortSurvivesAnInconsistentComparison) {
  T_HASH_TABLE t = TutHashCreateInt(100);
  for (intptr_t k = 1; k <= 100; ++k) TutHashInsert(t, ikey(k), ikey(k));
  T_INT4 n = 0;
  // The comparison claims that each element is greater than any other, in both directions. No
  // order is correct then, but the sort must still end and stay within its array.
  T_PTR *values = TutHashSort(t, &n, [](T_PTR, T_PTR) -> T_INT4 { return 1; }, nullptr);
  ASSERT_EQ(n, 100);
  std::vector<intptr_t> got;
  for (T_INT4 i = 0; i < n; ++i) got.push_back(reinterpret_cast<intptr_t>(values[i]));
  // The order returned is meaningless here, so the values are sorted first; what is checked is
  // that none was lost or doubled.
  std::sort(got.begin(), got.end());
  for (intptr_t k = 1; k <= 100; ++k) EXPECT_EQ(got[static_cast<size_t>(k - 1)], k);  // each value once
  T_FREE(values, "sorted values");
  TutHashDestroy(t, nullptr, nullptr);
}

TEST_F(HashTest, ResetAndDestroyFreeWhatTheyAreTold) {
  // Uses the library's allocator because the table will free these copies itself. The extra byte
  // holds the terminating zero.
  auto dup = [](const char *s) {
    char *p = static_cast<char *>(T_MALLOC(std::strlen(s) + 1, "copy"));
    std::strcpy(p, s);
    return p;
  };
  // Stands in for a value that is not on the heap; freeing it would be an error, so the variant
  // for keys must leave values alone.
  static int plain = 1;
  struct Case {
    const char *name;
    std::function<void(T_HASH_TABLE)> reset;
    std::function<void(T_HASH_TABLE)> destroy;
    bool heap_key;
    bool heap_value;
  };
  const Case cases[] = {
      {"keys", TutHashResetFreeKey, TutHashDestroyFreeKey, true, false},
      {"values", TutHashResetFreeValue, TutHashDestroyFreeValue, false, true},
      {"both", TutHashResetFreeKeyValue, TutHashDestroyFreeKeyValue, true, true},
  };
  // Leaks and double frees show in the sanitizer build.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    T_HASH_TABLE t = TutHashCreateStr(4);
    // Eight names exceed the limit of six for 8 buckets, so the table has already grown when it is
    // reset. The strings must outlive the table, as the variant for values uses their text
    // directly as keys.
    std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
    auto fill = [&] {
      for (const auto &s : names) {
        T_PTR key = c.heap_key ? dup(s.c_str()) : skey(s.c_str());
        T_PTR value = c.heap_value ? static_cast<T_PTR>(dup(s.c_str())) : &plain;
        TutHashInsert(t, key, value);
      }
    };
    fill();
    // Taken after the growth, to show that a reset does not shrink the table back to its first
    // size.
    T_INT4 size = t->size;
    c.reset(t);
    EXPECT_EQ(TutHashGetSize(t), 0);
    EXPECT_EQ(TutHashGetCollisions(t), 0);
    EXPECT_EQ(t->size, size);  // the bucket array stays
    EXPECT_EQ(TutHashLookup(t, skey("a")), nullptr);
    // The copies of the first round were freed by the reset, so new ones are made; the destroy
    // below frees this second set.
    fill();  // usable again
    EXPECT_NE(TutHashLookup(t, skey("h")), nullptr);
    c.destroy(t);
  }

  // Reset and destroy call the function on every entry first.
  T_HASH_TABLE t = TutHashCreateInt(4);
  for (intptr_t k = 0; k < 5; ++k) TutHashInsert(t, ikey(k), &plain);
  int calls = 0;
  // The lambda captures nothing and counts through the argument, so that it converts to the plain
  // function pointer the table expects.
  auto count = [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
    EXPECT_EQ(value, &plain);
    ++*static_cast<int *>(arg);
    return value;  // the result does not stop a reset
  };
  TutHashReset(t, count, &calls);
  EXPECT_EQ(calls, 5);
  for (intptr_t k = 0; k < 3; ++k) TutHashInsert(t, ikey(k), &plain);
  TutHashDestroy(t, count, &calls);
  // Five calls from the reset and three from the destroy; entries removed by the reset are not
  // visited again.
  EXPECT_EQ(calls, 8);
}

TEST_F(HashTest, DumpText) {
  static int va;
  static int vb;
  static int vc;
  T_HASH_TABLE t = TutHashCreateInt(4);
  TutHashInsert(t, ikey(1), &va);
  TutHashInsert(t, ikey(9), &vb);
  TutHashInsert(t, ikey(2), &vc);
  // Formats with %p, as the dump does, so the expected text matches the platform's way of printing
  // addresses.
  auto p = [](const void *ptr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", ptr);
    return std::string(buf);
  };
  {
    OutputCapture out;
    TutHashDump(t, TutOut);
    // Bucket sizes are 2, 1 and six times 0. The average is 3 / 8 = 0.375 and the deviation sqrt(5
    // / 8 - 0.375^2) = 0.695971, divided by the number of buckets and not by one less. Key 9
    // precedes 1 because it was inserted later.
    std::string expected =
        "*** Dumping Hash Table ***\n"
        "  Size = 8, Num Entries = 3, Max Entries = 6, Collisions = 1\n"
        "  All Buckets: Avg Size = 0.375, Std Dev = 0.695971\n"
        "  Non-Empty Buckets (2): Avg Size = 1.5, Std Dev = 0.5\n"
        "  Bucket 0 has 0 entries\n"
        "  Bucket 1 has 2 entries\n"
        "    9\t" + p(&vb) + "\n"
        "    1\t" + p(&va) + "\n"
        "  Bucket 2 has 1 entries\n"
        "    2\t" + p(&vc) + "\n";
    for (int b = 3; b < 8; ++b) expected += "  Bucket " + std::to_string(b) + " has 0 entries\n";
    EXPECT_EQ(out.text(), expected);
  }
  TutHashReset(t, nullptr, nullptr);
  T_HASH_TABLE s = TutHashCreateStr(4);
  TutHashInsert(s, skey("name"), &va);
  {
    OutputCapture out;
    TutHashDump(t, TutOut);
    // With no entries there are no non-empty buckets to divide by; the averages must read 0, not
    // nan.
    EXPECT_NE(out.text().find("  All Buckets: Avg Size = 0, Std Dev = 0\n"
                              "  Non-Empty Buckets (0): Avg Size = 0, Std Dev = 0\n"),
              std::string::npos)
        << out.text();
    out.clear();
    TutHashDump(s, TutOut);
    EXPECT_NE(out.text().find("    name\t" + p(&va) + "\n"), std::string::npos) << out.text();
  }
  TutHashDestroy(t, nullptr, nullptr);
  TutHashDestroy(s, nullptr, nullptr);
}

TEST_F(HashTest, DebugTraces) {
  std::string dbg = path("hash.dbg");
  // Runs in a child process, so the environment variable, the debug flag and the initialisation do
  // not reach other tests. The parent reads the trace file after the child has ended.
  EXPECT_EXIT(
      {
        setenv("QSDEBUGFILENAME", dbg.c_str(), 1);
        TutInit("hash");
        TutRealToStr(1.0);  // builds the option registry before tracing starts
        TutGetDebugFlags()[T_DBG_HASH] = 1;
        static int v;
        T_HASH_TABLE t = TutHashCreateStr(4);
        TutHashInsert(t, skey("k1"), &v);
        TutHashLookup(t, skey("k1"));
        TutHashTraverse(t, [](T_PTR, T_PTR value, T_PTR) -> T_PTR { return value; }, nullptr);
        TutHashResize(t, 8);
        TutHashDelete(t, skey("zz"));
        TutHashDelete(t, skey("k1"));
        TutGetDebugFlags()[T_DBG_HASH] = 0;
        TutHashInsert(t, skey("quiet"), &v);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream f(dbg);
  std::stringstream ss;
  ss << f.rdbuf();
  // Addresses change from run to run, so they are masked before the whole trace is compared.
  std::string s = without_addresses(ss.str());
  std::string empty_buckets;
  // There are 16 buckets because the resize asks for 8 entries, more than the 6 that 8 buckets
  // hold.
  for (int b = 0; b < 16; ++b) empty_buckets += "  Bucket " + std::to_string(b) + " has 0 entries\n";
  std::string one_entry;  // k1 hashes to 27 * 107 + 49 = 2938, bucket 10 of 16
  for (int b = 0; b < 16; ++b) {
    one_entry += "  Bucket " + std::to_string(b) + " has " + (b == 10 ? "1" : "0") + " entries\n";
    if (b == 10) one_entry += "    k1\tP\n";
  }
  // The trace is compared as a whole, so extra lines fail as well. A resize and a successful
  // delete end with a dump, a delete of a missing key does not. The insert of "quiet" leaves no
  // line because the flag was cleared before it.
  EXPECT_EQ(s,
            "entering TutHashCreate(4)\n"
            "  using 8 as initial size of hash table P\n"
            "entering TutHashInsert(P, k1, P)\n"
            "  hash table now has 1 entries\n"
            "Entering TutHashLookup(P, k1)\n"
            "entering TutHashTraverse(P, P, (nil))\n"
            "  returning value P\n"
            "entering TutHashResize(P)\n"
            "entering TutHashCreate(8)\n"
            "  using 16 as initial size of hash table P\n"
            "*** Dumping Hash Table ***\n"
            "  Size = 16, Num Entries = 1, Max Entries = 12, Collisions = 0\n"
            "  All Buckets: Avg Size = 0.0625, Std Dev = 0.242061\n"
            "  Non-Empty Buckets (1): Avg Size = 1, Std Dev = 0\n" +
                one_entry +
                "end of TutHashResize\n"
                "entering TutHashDelete(P, zz)\n"
                "entering TutHashDeleteBucket(P, zz)\n"
                "  key zz not found (returning NULL)\n"
                "entering TutHashDelete(P, k1)\n"
                "entering TutHashDeleteBucket(P, k1)\n"
                "  hash table P now has 0 entries\n"
                "  returning bucket P\n"
                "*** Dumping Hash Table ***\n"
                "  Size = 16, Num Entries = 0, Max Entries = 12, Collisions = 0\n"
                "  All Buckets: Avg Size = 0, Std Dev = 0\n"
                "  Non-Empty Buckets (0): Avg Size = 0, Std Dev = 0\n" +
                empty_buckets);
}

TEST_F(HashTest, AssertionsStopTheProcess) {
  struct Case {
    const char *name;
    std::function<void()> call;
    const char *text;
  };
  // Static, so that the lambdas can use it without capturing it.
  static int v;
  const Case cases[] = {
      {"NULL string key", [] { TutHashLookup(TutHashCreateStr(4), nullptr); }, "Assertion <key != NULL> failed"},
      {"NULL case-insensitive key", [] { TutHashInsert(TutHashCreateStri(4), nullptr, &v); },
       "Assertion <key != NULL> failed"},
      {"NULL value", [] { TutHashInsert(TutHashCreateInt(4), ikey(1), nullptr); }, "Assertion <value != NULL> failed"},
      {"NULL table on insert", [] { TutHashInsert(nullptr, ikey(1), &v); }, "Assertion <table != NULL> failed"},
      {"negative power", [] { TutRoundUpToPowerOf2(-1); }, "Assertion <value >= 0> failed"},
      {"no hash function", [] { TutHashCreate(4, nullptr, TutHashGetTestFunc(TutHashCreateInt(4))); },
       "Assertion <hash_func != NULL> failed"},
      {"free a NULL key", [] {
         T_HASH_TABLE t = TutHashCreateInt(4);
         // An integer key of 0 is a null pointer. The table accepts it on insert, but the reset
         // that frees keys stops at it.
         TutHashInsert(t, ikey(0), &v);
         TutHashResetFreeKey(t);
       },
       "Assertion <key != NULL> failed"},
  };
  // Set in the parent because each death test's child process inherits the environment.
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The comma operator redirects standard output first, since the death test matches its pattern
    // against standard error alone.
    EXPECT_DEATH((qstest::stdout_to_stderr(), c.call()), c.text);
  }
}

}  // namespace
