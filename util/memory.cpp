// Checked memory.  Running out of memory is fatal, so callers never test a checked result.
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "internal.h"

namespace {
void *g_initial_sbrk = nullptr;  // utInitialSbrk, recorded once
// Raises sizes of zero or less to 1. malloc(0) may return null, which the checked calls would take
// for an exhausted heap.
inline size_t at_least_one(T_INT4 size) { return size <= 0 ? 1 : static_cast<size_t>(size); }
inline long addr(const void *p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }
// Counts allocation calls of the current thread, including reallocations and calls that fail.
thread_local uint64_t t_allocations __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

namespace qs {
uint64_t allocations() { return t_allocations; }
// The usable size can be larger than the size that was asked for.
size_t block_bytes(const void *block) { return malloc_usable_size(const_cast<void *>(block)); }
}  // namespace qs

extern "C" {

void *TutMalloc(T_INT4 size) {
  ++t_allocations;
  return std::malloc(at_least_one(size));
}
void *TutCalloc(T_INT4 size) {
  ++t_allocations;
  return std::calloc(1, at_least_one(size));
}
void *TutRealloc(void *block, T_INT4 size) {
  ++t_allocations;
  return std::realloc(block, at_least_one(size));
}
// Only block matters here; the description and position serve the debug message in TutFreeCheck.
void TutFree(void *block, const char *desc, const char *file, T_INT4 line) { std::free(block); }

// Allocates through TutMalloc, so the call is counted, then reports failure or traces the new
// block with the caller's position.
void *TutMallocCheck(T_INT4 size, const char *desc, const char *file, T_INT4 line) {
  void *p = TutMalloc(size);
  if (p == nullptr) {
    TutFatalError("T_MALLOC <%s>: %ld bytes: out of heap: file %s, line %ld", desc, static_cast<long>(size), file,
                  static_cast<long>(line));
    return nullptr;
  }
  if (QS_DBG(T_DBG_MEMORY))
    TutDebug("T_MALLOC: %s (%ld): %ld bytes: file %s, line %ld\n", desc, addr(p), static_cast<long>(size), file,
             static_cast<long>(line));
  return p;
}

void *TutCallocCheck(T_INT4 size, const char *desc, const char *file, T_INT4 line) {
  void *p = TutCalloc(size);
  if (p == nullptr) {
    TutFatalError("T_CALLOC <%s>: %ld bytes: out of heap: file %s, line %ld", desc, static_cast<long>(size), file,
                  static_cast<long>(line));
    return nullptr;
  }
  if (QS_DBG(T_DBG_MEMORY))
    TutDebug("T_CALLOC: %s (%ld): %ld bytes: file %s, line %ld\n", desc, addr(p), static_cast<long>(size), file,
             static_cast<long>(line));
  return p;
}

void *TutReallocCheck(void *block, T_INT4 size, const char *desc, const char *file, T_INT4 line) {
  // A null block has nothing to resize and becomes a fresh checked allocation.
  if (block == nullptr) return T_MALLOC(size, "var");
  // The block may move, so the caller must go on with the returned pointer and drop the old one.
  void *p = TutRealloc(block, size);
  if (p == nullptr) {
    TutFatalError("T_REALLOC <%s>: %ld bytes: out of heap: file %s, line %ld", desc, static_cast<long>(size), file,
                  static_cast<long>(line));
    return nullptr;
  }
  if (QS_DBG(T_DBG_MEMORY))
    TutDebug("T_REALLOC: %s (%ld): %ld bytes: file %s, line %ld\n", desc, addr(p), static_cast<long>(size), file,
             static_cast<long>(line));
  return p;
}

void TutFreeCheck(void *block, const char *desc, const char *file, T_INT4 line) {
  // A null block is reported, but the call still continues to std::free, which ignores null.
  QS_EXPECT(block != nullptr, "(var) != NULL");
  if (QS_DBG(T_DBG_MEMORY))
    TutDebug("T_FREE: %s (%ld): file %s, line %ld\n", desc, addr(block), file, static_cast<long>(line));
  TutFree(block, desc, file, line);
}

void TutSetInitialSbrk(void) {
  qs::ProcessLock lock;
  // Only the first call records the program break; later calls leave it as it is.
  if (g_initial_sbrk == nullptr) g_initial_sbrk = sbrk(0);
}

void *TutGetInitialSbrk(void) {
  // If nothing was recorded before, the break at this moment becomes the initial one.
  TutSetInitialSbrk();
  return g_initial_sbrk;
}

}  // extern "C"
