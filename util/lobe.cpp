// Lobes (values attached to objects by address) and quarks (numbers standing for strings).
#include <cstdint>
#include <cstring>

#include "internal.h"

// Attaches values to objects from outside, keyed by object address, and gives strings small
// positive numbers. A lobe is found or made through its integer key in one registry and holds a
// table from object address to a heap copy owned by the lobe, so the get and set calls go from
// lobe to table to copy. Clearing an object walks the registry and deletes that object's entry in
// each lobe. The quark half keeps two tables, string to number and number to string, which are
// created together and filled together. The registries are created lazily under the process mutex.
struct T_LOBE_STRUCT {
  T_INT4 key;
  T_HASH_TABLE values;  // object address -> private copy of its value
  T_INT4 size;          // bytes per value, or T_LOBE_STRING_SIZE
};

namespace {

// Registries, created by their first use under the process mutex and kept for the process.
T_HASH_TABLE utLobeTable = nullptr;
// Maps a string to its quark, which is stored in the value pointer itself through int_key.
T_HASH_TABLE utQuarkStrTable = nullptr;
// Maps a quark back to the same string copy that serves as key in utQuarkStrTable.
T_HASH_TABLE utQuarkIntTable = nullptr;
// The last number given out. Numbering starts at 1, because int_key(0) is a null pointer and would
// read as "not found".
T_INT4 utQuarkLastUsed = 0;

// Carries the number in the pointer bits, without an allocation. Such a pointer must not be
// dereferenced or freed.
inline T_PTR int_key(T_INT4 k) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(k)); }
inline T_INT4 key_int(T_PTR k) { return static_cast<T_INT4>(reinterpret_cast<intptr_t>(k)); }

// Makes the copy that the lobe will own. A fixed-size lobe reads exactly lobe->size bytes from
// value, a string lobe reads up to the terminator.
T_PTR copy_value(const T_LOBE_STRUCT *lobe, const void *value) {
  if (lobe->size == T_LOBE_STRING_SIZE) return TutStrDup(static_cast<const char *>(value));
  T_PTR copy = T_MALLOC(lobe->size, "lobe value");
  std::memcpy(copy, value, static_cast<size_t>(lobe->size));
  return copy;
}

// Traversal step of TutLobeClear: removes the object's value from one lobe and goes on.
T_PTR hciClearLobe(T_PTR key, T_PTR value, T_PTR object) {
  // The registry's values are the lobes, and the traversal argument is the object. The deletion
  // touches the lobe's own table, not the registry being walked.
  TutLobeDelete(object, static_cast<T_LOBE>(value));
  return nullptr;
}

T_PTR quark_print_one(T_PTR key, T_PTR value, T_PTR arg) {
  // The output function travels as the traversal argument. Here the key is the string and the
  // value is the quark.
  auto out = reinterpret_cast<T_OUT_FUNC>(arg);
  out("  quark %ld = string <%s>\n", static_cast<long>(key_int(value)), static_cast<const char *>(key));
  return nullptr;
}

void check_quark_tables() {
  QS_ASSERT((utQuarkStrTable == nullptr) == (utQuarkIntTable == nullptr),
            "(utQuarkStrTable == NULL) == (utQuarkIntTable == NULL)");
}

}  // namespace

namespace qs {

// Treats a null lobe or object as "no value" and sets no error for it, unlike the extern "C" calls
// that use qs::fail.
T_PTR lobe_find_quiet(T_PTR object, T_LOBE lobe) {
  if (lobe == nullptr || object == nullptr) return nullptr;
  return hash_find(lobe->values, object);
}

}  // namespace qs

extern "C" {

T_LOBE TutLobeDeclare(T_INT4 key, T_INT4 size) {
  if (size < 1 && size != T_LOBE_STRING_SIZE) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_LOBE>(nullptr));
  qs::ProcessLock lock;
  if (utLobeTable == nullptr) utLobeTable = TutHashCreateInt(10);
  auto lobe = static_cast<T_LOBE>(qs::hash_find(utLobeTable, int_key(key)));
  // A key that is already declared gives back its existing lobe with the size of the first
  // declaration; the size passed now is ignored.
  if (lobe != nullptr) return lobe;
  lobe = static_cast<T_LOBE>(T_MALLOC(sizeof(T_LOBE_STRUCT), "lobe"));
  lobe->key = key;
  lobe->values = TutHashCreatePtr(10);
  lobe->size = size;
  TutHashInsert(utLobeTable, int_key(key), lobe);
  return lobe;
}

T_LOBE TutLobeStringDeclare(T_INT4 key) { return TutLobeDeclare(key, T_LOBE_STRING_SIZE); }

T_LOBE TutLobeLookup(T_INT4 key) {
  qs::ProcessLock lock;
  if (utLobeTable == nullptr) return nullptr;
  return static_cast<T_LOBE>(TutHashLookup(utLobeTable, int_key(key)));
}

T_HASH_TABLE TutLobeTable(void) { return utLobeTable; }

T_INT4 TutLobeGetSize(T_LOBE lobe) { return lobe == nullptr ? 0 : lobe->size; }

// Returns the lobe's own copy, not a new one, so the caller must not free it.
T_PTR TutLobeFindValue(T_PTR object, T_LOBE lobe) {
  if (lobe == nullptr) return nullptr;
  return TutHashLookup(lobe->values, object);
}

T_BOOL TutLobeSet(T_PTR object, T_LOBE lobe, const void *value) {
  if (lobe == nullptr) return T_FALSE;
  if (value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_PTR stored = qs::lobe_find_quiet(object, lobe);
  if (stored == nullptr) {
    TutHashInsert(lobe->values, object, copy_value(lobe, value));
  } else if (lobe->size == T_LOBE_STRING_SIZE) {
    // The new copy is made before the old one is freed, so value may be the stored string itself.
    // Pointers to the old string are stale afterwards.
    T_PTR old = TutHashReplace(lobe->values, object, copy_value(lobe, value));
    T_FREE(old, "lobe value");
  } else {
    // A fixed-size value is overwritten in place, so pointers from TutLobeFindValue stay valid.
    // memmove allows value to overlap the stored bytes.
    std::memmove(stored, value, static_cast<size_t>(lobe->size));
  }
  return T_TRUE;
}

T_BOOL TutLobeCheckSet(T_PTR object, T_LOBE lobe, const void *value) {
  if (lobe == nullptr) return T_FALSE;
  if (TutLobeFindValue(object, lobe) != nullptr) return T_FALSE;
  return TutLobeSet(object, lobe, value);
}

T_BOOL TutLobeGet(T_PTR object, T_LOBE lobe, T_PTR destination) {
  if (lobe == nullptr) return T_FALSE;
  if (destination == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_PTR stored = TutLobeFindValue(object, lobe);
  if (stored == nullptr) return T_FALSE;
  // A string is copied with its terminator, so "abc" needs 4 bytes at the destination. No capacity
  // is passed in; the caller must provide enough room.
  size_t n = lobe->size == T_LOBE_STRING_SIZE ? std::strlen(static_cast<const char *>(stored)) + 1
                                               : static_cast<size_t>(lobe->size);
  std::memmove(destination, stored, n);
  return T_TRUE;
}

void TutLobeDelete(T_PTR object, T_LOBE lobe) {
  // Testing first keeps the delete and the free from running for an object that has no value.
  if (qs::lobe_find_quiet(object, lobe) == nullptr) return;
  T_FREE(TutHashDelete(lobe->values, object), "lobe value");
}

void TutLobeClear(T_PTR object) {
  if (object == nullptr) return;
  qs::ProcessLock lock;
  if (utLobeTable == nullptr) return;
  qs::ErrStateGuard keep;  // the traversal ends with error 18 when every step went on
  TutHashTraverse(utLobeTable, hciClearLobe, object);
}

T_PTR TutLobeTraverse(T_LOBE lobe, T_LOBE_TRAV_FUNC func, T_PTR arg) {
  {
    // The mutex covers only the test of the registry; func runs after this lock has ended.
    qs::ProcessLock lock;
    if (utLobeTable == nullptr) return nullptr;
  }
  if (lobe == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  return TutHashTraverse(lobe->values, func, arg);
}

// ---------------------------------------------------------------------------------------------
// Quarks

T_BOOL TutStrToQuark(const char *str, T_INT4 *quark_return) {
  if (str == nullptr || quark_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  check_quark_tables();
  if (utQuarkStrTable == nullptr) {
    utQuarkStrTable = TutHashCreateStri(4);
    utQuarkIntTable = TutHashCreateInt(4);
  }
  T_PTR known = qs::hash_find(utQuarkStrTable, const_cast<char *>(str));
  if (known != nullptr) {
    *quark_return = key_int(known);
    return T_TRUE;
  }
  // Incremented before use: the first new string gets 1, the next one 2.
  T_INT4 quark = ++utQuarkLastUsed;
  char *copy = TutStrDup(str);
  // Both tables share this one copy, so neither entry may free it alone.
  TutHashInsert(utQuarkStrTable, copy, int_key(quark));
  TutHashInsert(utQuarkIntTable, int_key(quark), copy);
  *quark_return = quark;
  return T_TRUE;
}

T_BOOL TutQuarkToStr(T_INT4 quark, const char **str_return) {
  if (quark <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (str_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  check_quark_tables();
  if (utQuarkIntTable == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  auto *s = static_cast<const char *>(TutHashLookup(utQuarkIntTable, int_key(quark)));
  if (s == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  *str_return = s;
  return T_TRUE;
}

T_BOOL TutQuarkTablePrint(T_OUT_FUNC out) {
  if (out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  check_quark_tables();
  out("Printing quark table.\n");
  if (utQuarkStrTable == nullptr) {
    out("  quark tables do not exist.\n");
    return T_TRUE;
  }
  // Keeps the error state that the finished traversal leaves from reaching the caller.
  qs::ErrStateGuard keep;
  TutHashTraverse(utQuarkStrTable, quark_print_one, reinterpret_cast<T_PTR>(out));
  return T_TRUE;
}

}  // extern "C"
