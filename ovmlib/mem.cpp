// Memory helpers over malloc and free: zeroed blocks, growing arrays and string vectors.
#include <cstdlib>
#include <cstring>

#include "ovm_internal.h"

extern "C" {

// Allocates zeroed blocks and builds growing arrays and string vectors on them. A request of zero
// or less yields a one-byte block and a failed allocation ends the process, so callers get no null
// back. Growth allocates a new block, copies and frees the old one, which makes earlier pointers
// into it invalid. The caller owns the results.
T_PTR ovm_mem_alloc(T_INT4 size) {
  void *block = std::calloc(1, size > 0 ? static_cast<size_t>(size) : 1);
  if (block == nullptr) {
    // Comes first because it reads errno, which the output calls below could change.
    ovm_sys_err("mem_alloc(malloc)");
    ovm_msg_put(OVM_MSG_ERROR, "mem_alloc() - failed to allocate %d bytes, halting program execution\n",
                static_cast<int>(size));
    std::printf("mem_alloc() - failed to allocate %d bytes, halting program execution\n", static_cast<int>(size));
    std::fflush(stdout);
    std::exit(-1);
  }
  return block;
}

// The caller has to pass the old size, as the block does not carry it. Growing 8 bytes to 20
// copies 8 and leaves 12 zero; shrinking 20 to 8 copies 8.
T_PTR ovm_mem_realloc(T_PTR block, T_INT4 old_size, T_INT4 new_size) {
  T_PTR grown = ovm_mem_alloc(new_size);
  if (block != nullptr) {
    T_INT4 keep = std::min(old_size, new_size);
    if (keep > 0) std::memcpy(grown, block, static_cast<size_t>(keep));
    std::free(block);
  }
  return grown;
}

T_PTR ovm_mem_realloc_chk(T_PTR block, T_INT4 *size, T_INT4 new_size) {
  if (new_size < 0 || size == nullptr) _YBAssert(__FILE__, __LINE__);
  T_PTR grown = ovm_mem_realloc(block, *size, new_size);
  *size = new_size;
  return grown;
}

// Capacity counts elements, not bytes. With capacity 10, position 12 grows the array to 22
// elements, and the skipped places read as zero.
T_INT4 ovm_mem_array_put(T_PTR *array, T_INT4 *capacity, T_PTR element, T_INT4 element_size, T_INT4 position) {
  if (array == nullptr || capacity == nullptr || element == nullptr || element_size <= 0 || position < 0) return -1;
  if (position >= *capacity) {
    T_INT4 grown = position + 10;
    T_PTR block = ovm_mem_realloc(*array, *capacity * element_size, grown * element_size);
    if (block == nullptr) {
      ovm_msg_put(OVM_MSG_ERROR, "mem_array_put() - error calling mem_realloc\n");
      return -1;
    }
    *array = block;
    *capacity = grown;
  }
  std::memcpy(static_cast<char *>(*array) + static_cast<size_t>(position) * element_size, element,
              static_cast<size_t>(element_size));
  return 0;
}

// Null entries stay null in the copy. No null terminator is added, so ovm_mem_argv_free needs the
// same count.
T_INT4 ovm_mem_argv_copy(T_STR **vector, T_STR *strings, T_INT4 count) {
  if (vector == nullptr) return -1;
  *vector = nullptr;
  if (count <= 0) return 0;
  auto *out = static_cast<T_STR *>(ovm_mem_alloc(count * static_cast<T_INT4>(sizeof(T_STR))));
  for (T_INT4 i = 0; i < count; ++i) {
    const char *s = strings != nullptr ? strings[i] : nullptr;
    if (s != nullptr) {
      size_t n = std::strlen(s) + 1;
      out[i] = static_cast<T_STR>(ovm_mem_alloc(static_cast<T_INT4>(n)));
      std::memcpy(out[i], s, n);
    }
  }
  *vector = out;
  return 0;
}

// A positive count frees exactly that many entries, null ones included; otherwise the vector must
// end with a null pointer.
void ovm_mem_argv_free(T_STR *vector, T_INT4 count) {
  if (vector == nullptr) return;
  if (count > 0) {
    for (T_INT4 i = 0; i < count; ++i) std::free(vector[i]);
  } else {
    for (T_STR *p = vector; *p != nullptr; ++p) std::free(*p);
  }
  std::free(vector);
}

T_STR *ovm_mem_argv_realloc(T_STR *vector, T_INT4 old_count, T_INT4 new_count, T_INT4 element_size) {
  if (old_count < 0 || new_count < 0) _YBAssert(__FILE__, __LINE__);
  const auto width = static_cast<T_INT4>(sizeof(T_STR));
  auto *out = static_cast<T_STR *>(ovm_mem_realloc(vector, old_count * width, new_count * width));
  // New entries get zeroed buffers of this size, or stay null when it is not positive.
  if (element_size > 0)
    for (T_INT4 i = old_count; i < new_count; ++i) out[i] = static_cast<T_STR>(ovm_mem_alloc(element_size));
  return out;
}

T_STR *ovm_mem_argv_realloc_chk(T_STR *vector, T_INT4 *count, T_INT4 new_count, T_INT4 element_size) {
  if (count == nullptr) _YBAssert(__FILE__, __LINE__);
  // Never shrinks: a vector already large enough comes back unchanged.
  if (*count >= new_count) return vector;
  T_STR *out = ovm_mem_argv_realloc(vector, *count, new_count, element_size);
  *count = new_count;
  return out;
}

}  // extern "C"
