// Appending fields: each call writes one descriptor and places the value inline, in the
// variable data, or behind a pointer.
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "internal.h"

namespace {

using qs::ipc::msg_writable;

// Adds typed fields to a message held in two buffers: a run of fixed-size descriptors and an area
// of variable data. A call checks its arguments, makes room with TipcMsgExpand, and has new_field
// write the descriptor, while small values go inside the descriptor and larger ones into the
// variable data. Room must come first, because new_field writes without checking for it. Nested
// messages and by-pointer fields store a pointer instead and mark the message fragmented. The
// write-list calls read tags from a variable argument list and pass each item to the same public
// functions.
constexpr T_INT4 kInlineBytes = 8;
constexpr T_INT4 kDescriptorBytes = static_cast<T_INT4>(sizeof(T_IPC_MSG_FIELD_STRUCT));
// new_field steps through the buffer by this size, so a change in the struct would move every
// later descriptor.
static_assert(sizeof(T_IPC_MSG_FIELD_STRUCT) == 16, "a field descriptor is 16 bytes");

// The format flags that every new field of the message carries.
T_UCHAR format_flags(T_IPC_MSG msg) {
  // The mask follows the shift, so an out-of-range real format cannot spill into the neighbouring
  // flag bits.
  T_UCHAR flags = (msg->real_format << T_MSG_FIELD_REAL_FORMAT_SHIFT) & T_MSG_FIELD_REAL_FORMAT_MASK;
  if (msg->int_format == T_INT_BIG_ENDIAN) flags |= T_MSG_FIELD_INT_BIG_ENDIAN;
  return flags;
}

// Writes a zeroed descriptor after the last one (the room is already made) and counts it.
T_IPC_MSG_FIELD new_field(T_IPC_MSG msg, T_INT4 type, T_UCHAR form, T_INT4 size, T_INT2 char_format) {
  T_IPC_BUF_STRUCT *fb = &msg->field_data_buf;
  // The used size doubles as the offset of the next descriptor: at size 48 the new one starts at
  // byte 48 and the size becomes 64. The address is taken from the buffer as it stands now, so any
  // growth must be finished before this call.
  auto *f = reinterpret_cast<T_IPC_MSG_FIELD>(static_cast<char *>(fb->data) + fb->size);
  // Clearing first means that a short inline value, such as a single char, is followed by zeros
  // and not by old buffer contents.
  std::memset(f, 0, sizeof(*f));
  f->type = static_cast<T_UCHAR>(type);
  f->flags = form | format_flags(msg);
  f->char_format = char_format;
  f->size = size;
  // The size and the field count move together; changing one alone would make the descriptors and
  // their number disagree.
  fb->size += kDescriptorBytes;
  ++msg->num_fields;
  return f;
}

// Appends a field of `bytes` bytes and returns where its value goes: inline when allowed, else
// in the variable data at the type's alignment; nullptr when there is no room.
char *append_room(T_IPC_MSG msg, T_INT4 type, T_INT4 bytes, bool inline_ok, T_INT4 alignment) {
  if (inline_ok) {
    // An inline value lives in the descriptor, so no variable data is asked for and the alignment
    // argument plays no part.
    if (!TipcMsgExpand(msg, 0)) return nullptr;
    return reinterpret_cast<char *>(new_field(msg, type, T_MSG_FIELD_INLINE, bytes, msg->char_format)->value.inline_data);
  }
  if (!TipcMsgExpand(msg, bytes)) return nullptr;
  // Space is reserved before the descriptor is written, so a failed reservation leaves no field
  // pointing at missing data.
  T_INT4 at = qs::ipc::vdata_reserve(msg, bytes, alignment);
  if (at < 0) return nullptr;
  // An offset is stored, not an address, so the field stays right if the variable data moves.
  new_field(msg, type, T_MSG_FIELD_OFFSET, bytes, msg->char_format)->value.offset = at;
  return qs::ipc::msg_vdata(msg) + at;
}

// Appends a copy of `bytes` bytes.
T_BOOL append_copy(T_IPC_MSG msg, T_INT4 type, const void *data, T_INT4 bytes, bool inline_ok, T_INT4 alignment) {
  char *at = append_room(msg, type, bytes, inline_ok, alignment);
  if (at == nullptr) return T_FALSE;
  // A value of zero bytes still gets its descriptor; only the copy is skipped.
  if (bytes > 0) std::memcpy(at, data, bytes);
  return T_TRUE;
}

// Entry checks of the calls that take a value pointer and an element count; the byte count
// is stored through `bytes` (error 5 when it does not fit in an int4).
bool array_ok(T_IPC_MSG msg, const void *array, T_INT4 count, T_INT4 element, T_INT4 *bytes) {
  if (!msg_writable(msg)) return false;
  if (array == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (count < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, false);
  // Dividing the limit avoids overflow in the test itself. For 4-byte elements the highest count
  // is 536870911, which gives 2147483644 bytes; one more is refused.
  if (count > INT32_MAX / element) return qs::fail(T_ERR_VAL_TOO_LARGE, false);
  *bytes = count * element;
  return true;
}

// Scalars always go inline, so `bytes` must not exceed 8. Nothing here checks that; the callers
// pass fixed widths from 1 to 8. The alignment of 1 is a mere placeholder, as the inline path
// ignores it.
T_BOOL append_scalar(T_IPC_MSG msg, T_INT4 type, const void *value, T_INT4 bytes) {
  if (!msg_writable(msg)) return T_FALSE;
  return append_copy(msg, type, value, bytes, true, 1);
}

// Numeric arrays: inline up to 8 bytes (int8 and real8 arrays only up to one element), else
// at the element's alignment.
T_BOOL append_array(T_IPC_MSG msg, T_INT4 type, const void *array, T_INT4 count, T_INT4 element) {
  T_INT4 bytes;
  if (!array_ok(msg, array, count, element, &bytes)) return T_FALSE;
  // Two int4 values (8 bytes) stay inline and three (12 bytes) go to the variable data. For 8-byte
  // elements one is inline and two are not. An empty array is inline with size 0.
  bool inline_ok = element == 8 ? count <= 1 : bytes <= kInlineBytes;
  return append_copy(msg, type, array, bytes, inline_ok, qs::ipc::field_alignment(type));
}

// A nested message as a message holds it: a read-only copy without a pending acknowledgement,
// not a resent copy, its descriptor and data areas no larger than their contents.
T_IPC_MSG nested_for_append(T_IPC_MSG src) {
  T_IPC_MSG copy = qs::ipc::nested_copy(src);
  // Only the copy is changed; the caller's message keeps its own resend mode.
  copy->resend_mode = 0;
  T_IPC_BUF_STRUCT *bufs[2] = {&copy->field_data_buf, &copy->variable_data_buf};
  for (T_IPC_BUF_STRUCT *b : bufs) {
    if (b->max > b->size) {
      // Reallocation may move the block, so the pointer is replaced along with the capacity.
      b->data = T_REALLOC(b->data, b->size, "message buffer");
      b->max = b->size;
    }
  }
  return copy;
}

// Checks a message to be nested in msg.
bool nestable(T_IPC_MSG msg, T_IPC_MSG nested) {
  // Null is ruled out first because the next check reads the fingerprint through the pointer.
  if (nested == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (nested->fingerprint != T_MSG_FINGERPRINT) return qs::fail(T_ERR_MSG_INVALID, false);
  if (nested == msg) return qs::fail(T_ERR_VAL_INVALID, false);
  return true;
}

// The common body of the append-by-pointer calls.
T_BOOL append_ptr(T_IPC_MSG msg, T_PTR pointer, T_INT4 size, T_INT4 type, T_IPC_MSG_FIELD *field_return) {
  if (msg == nullptr || pointer == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!msg_writable(msg)) return T_FALSE;
  if (size < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  // Only the pointer is stored, inside the descriptor, so no variable data is needed whatever the
  // size.
  if (!TipcMsgExpand(msg, 0)) return T_FALSE;
  msg->fragmented = 1;
  T_IPC_MSG_FIELD f = new_field(msg, type, T_MSG_FIELD_USER_PTR, size, msg->char_format);
  // The data is not copied: the caller's memory must stay valid for as long as the message uses
  // this field.
  f->value.fragmented_value = pointer;
  // The returned handle points into the descriptor buffer, so it is good only until that buffer is
  // moved, as growth by a later append may do.
  if (field_return != nullptr) *field_return = f;
  return T_TRUE;
}

// The pointer calls over arrays of fixed-size elements.
T_BOOL append_array_ptr(T_IPC_MSG msg, T_PTR array, T_INT4 count, T_INT4 element, T_INT4 type,
                        T_IPC_MSG_FIELD *field_return) {
  if (count > INT32_MAX / element) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  // A negative count is passed on unmultiplied, which avoids overflow and lets append_ptr report
  // it as too small.
  T_INT4 size = count < 0 ? count : count * element;
  return append_ptr(msg, array, size, type, field_return);
}

// One item of a write list that is an array (or binary data) and its count.
template <typename P>
T_BOOL va_append_counted(T_BOOL (*append)(T_IPC_MSG, P, T_INT4), T_IPC_MSG msg, va_list &args) {
  using T = std::remove_const_t<std::remove_pointer_t<P>>;
  // The pointer is read in a statement of its own. Two va_arg reads within one argument list would
  // have no fixed order, and the count could be taken for the pointer.
  P value = va_arg(args, T *);
  return append(msg, value, va_arg(args, T_INT4));
}

// Performs a list of (tag, values) items until the tag 0 or the first failure.
T_BOOL write_list(T_IPC_MSG msg, va_list &args) {
  // The list is taken by reference here and in va_append_counted, so each read moves the same
  // cursor on to the next item.
  for (;;) {
    // A 16-bit tag arrives widened to int. The cast brings it into 0 to 65535, so a tag passed as
    // a negative short still compares as its unsigned value.
    T_INT4 tag = static_cast<uint16_t>(va_arg(args, int));
    T_BOOL ok;
    switch (tag) {
      case 0:
        return T_TRUE;
      case T_IPC_FT_CHAR:
        // Types narrower than int are promoted when passed through "...", so char, int2 and the
        // enum modes are read as int and then narrowed.
        ok = TipcMsgAppendChar(msg, static_cast<char>(va_arg(args, int)));
        break;
      case T_IPC_FT_BINARY:
        ok = va_append_counted(TipcMsgAppendBinary, msg, args);
        break;
      case T_IPC_FT_STR:
        ok = TipcMsgAppendStr(msg, va_arg(args, T_STR));
        break;
      case T_IPC_FT_STR_ARRAY:
        ok = va_append_counted(TipcMsgAppendStrArray, msg, args);
        break;
      case T_IPC_FT_INT2:
        ok = TipcMsgAppendInt2(msg, static_cast<T_INT2>(va_arg(args, int)));
        break;
      case T_IPC_FT_INT2_ARRAY:
        ok = va_append_counted(TipcMsgAppendInt2Array, msg, args);
        break;
      case T_IPC_FT_INT4:
        ok = TipcMsgAppendInt4(msg, va_arg(args, T_INT4));
        break;
      case T_IPC_FT_INT4_ARRAY:
        ok = va_append_counted(TipcMsgAppendInt4Array, msg, args);
        break;
      case T_IPC_FT_INT8:
        // The caller must pass a true 8-byte integer here; a plain int literal would be read with
        // the wrong width.
        ok = TipcMsgAppendInt8(msg, va_arg(args, T_INT8));
        break;
      case T_IPC_FT_INT8_ARRAY:
        ok = va_append_counted(TipcMsgAppendInt8Array, msg, args);
        break;
      case T_IPC_FT_REAL4:
        // A float is promoted to double in a variable argument list, so reading it as T_REAL4
        // would be undefined.
        ok = TipcMsgAppendReal4(msg, static_cast<T_REAL4>(va_arg(args, double)));
        break;
      case T_IPC_FT_REAL4_ARRAY:
        ok = va_append_counted(TipcMsgAppendReal4Array, msg, args);
        break;
      case T_IPC_FT_REAL8:
        ok = TipcMsgAppendReal8(msg, va_arg(args, T_REAL8));
        break;
      case T_IPC_FT_REAL8_ARRAY:
        ok = va_append_counted(TipcMsgAppendReal8Array, msg, args);
        break;
      case T_IPC_FT_REAL16:
        ok = TipcMsgAppendReal16(msg, va_arg(args, T_REAL16));
        break;
      case T_IPC_FT_REAL16_ARRAY:
        ok = va_append_counted(TipcMsgAppendReal16Array, msg, args);
        break;
      case T_IPC_FT_MSG:
        ok = TipcMsgAppendMsg(msg, va_arg(args, T_IPC_MSG));
        break;
      case T_IPC_FT_MSG_ARRAY:
        ok = va_append_counted(TipcMsgAppendMsgArray, msg, args);
        break;
      case T_IPC_FT_DELIVERY_MODE:
        // From this tag on, the items go to the message's setters instead of the append calls.
        ok = TipcMsgSetDeliveryMode(msg, static_cast<T_IPC_DELIVERY_MODE>(va_arg(args, int)));
        break;
      case T_IPC_FT_DEST:
        ok = TipcMsgSetDest(msg, va_arg(args, T_STR));
        break;
      case T_IPC_FT_PRIORITY:
        ok = TipcMsgSetPriority(msg, static_cast<T_INT2>(va_arg(args, int)));
        break;
      case T_IPC_FT_SENDER:
        ok = TipcMsgSetSender(msg, va_arg(args, T_STR));
        break;
      case T_IPC_FT_TYPE:
        ok = TipcMsgSetType(msg, va_arg(args, T_IPC_MT));
        break;
      case T_IPC_FT_USER_PROP:
        ok = TipcMsgSetUserProp(msg, va_arg(args, T_INT4));
        break;
      case T_IPC_FT_DEST_SERVER:
        ok = TipcMsgSetDestServer(msg, va_arg(args, T_STR), T_TRUE);
        break;
      case T_IPC_FT_SCOPE:
        ok = TipcMsgSetScope(msg, va_arg(args, T_STR));
        break;
      case T_IPC_MSG_TAG_LB_MODE:
        ok = TipcMsgSetLbMode(msg, static_cast<T_IPC_LB_MODE>(va_arg(args, int)));
        break;
      case T_IPC_MSG_TAG_HEADER_STR_ENCODE:
        ok = TipcMsgSetHeaderStrEncode(msg, va_arg(args, T_BOOL));
        break;
      default:
        // An unknown tag ends the list, since the type and number of its values, and so the place
        // of the next tag, cannot be known.
        return qs::fail(T_ERR_FT_INVALID, T_FALSE);
    }
    // Items handled before the failure stay in the message; nothing is rolled back.
    if (!ok) return T_FALSE;
  }
}

}  // namespace

namespace qs::ipc {

// Lets a caller write binary data straight into the message. The field is already counted when the
// pointer comes back, so the caller must fill all `size` bytes, and do so before another append
// can move the buffers. A size of 0 still returns a non-null pointer.
char *msg_append_binary_room(T_IPC_MSG msg, T_INT4 size) {
  if (!msg_writable(msg)) return nullptr;
  if (size < 0) return qs::fail<char *>(T_ERR_VAL_TOO_SMALL, nullptr);
  return append_room(msg, T_IPC_FT_BINARY, size, size <= kInlineBytes, 8);
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcMsgAppendChar(T_IPC_MSG msg, char value) { return append_scalar(msg, T_IPC_FT_CHAR, &value, 1); }

T_BOOL TipcMsgAppendBinary(T_IPC_MSG msg, const void *data, T_INT4 size) {
  T_INT4 bytes;
  if (!array_ok(msg, data, size, 1, &bytes)) return T_FALSE;
  // Binary data beyond 8 bytes is placed at an 8-byte boundary, as its contents may be of any
  // type.
  return append_copy(msg, T_IPC_FT_BINARY, data, bytes, bytes <= kInlineBytes, 8);
}

T_BOOL TipcMsgAppendStr(T_IPC_MSG msg, T_CONST_STR str) {
  if (!msg_writable(msg)) return T_FALSE;
  if (str == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The terminating NUL is part of the stored size: seven characters take 8 bytes and fit inline,
  // eight take 9 and do not.
  size_t n = std::strlen(str) + 1;
  if (n > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  auto bytes = static_cast<T_INT4>(n);
  return append_copy(msg, T_IPC_FT_STR, str, bytes, bytes <= kInlineBytes, 1);
}

// Works in two passes: the first checks every string and adds up the size before the message is
// touched, the second copies. The strings must not change in between, as their lengths are
// measured again.
T_BOOL TipcMsgAppendStrArray(T_IPC_MSG msg, T_STR *array, T_INT4 count) {
  if (!msg_writable(msg)) return T_FALSE;
  if (array == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (count < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  // Packed layout: count, 4 bytes of padding, a slot of 8 bytes per string for the reader's
  // pointer table, then the strings with their NULs.
  int64_t size = 8 + 8 * static_cast<int64_t>(count);
  for (T_INT4 i = 0; i < count; ++i) {
    if (array[i] == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
    // Summed in 64 bits and tested at each string, so the total cannot wrap. For "ab" and "c" it
    // is 8 + 16 + 3 + 2 = 29 bytes.
    size += static_cast<int64_t>(std::strlen(array[i])) + 1;
    if (size > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  }
  auto bytes = static_cast<T_INT4>(size);
  // An empty array takes just 8 bytes, and 9 are then requested: the value goes to the variable
  // data even at a size that would otherwise be inline.
  if (!TipcMsgExpand(msg, bytes > kInlineBytes ? bytes : kInlineBytes + 1)) return T_FALSE;
  T_INT4 at = qs::ipc::vdata_reserve(msg, bytes, 8);
  if (at < 0) return T_FALSE;
  char *p = qs::ipc::msg_vdata(msg) + at;
  std::memcpy(p, &count, sizeof(count));
  // Clears the padding and the slots in one go; for two strings that is bytes 4 to 23, with the
  // first string starting at byte 24.
  std::memset(p + 4, 0, 4 + 8 * static_cast<size_t>(count));
  char *s = p + 8 + 8 * static_cast<size_t>(count);
  for (T_INT4 i = 0; i < count; ++i) {
    size_t n = std::strlen(array[i]) + 1;
    std::memcpy(s, array[i], n);
    s += n;
  }
  // The descriptor comes last, once the value is complete, so no failure above leaves a field
  // behind.
  new_field(msg, T_IPC_FT_STR_ARRAY, T_MSG_FIELD_OFFSET, bytes, msg->char_format)->value.offset = at;
  return T_TRUE;
}

T_BOOL TipcMsgAppendInt2(T_IPC_MSG msg, T_INT2 value) { return append_scalar(msg, T_IPC_FT_INT2, &value, 2); }
T_BOOL TipcMsgAppendInt4(T_IPC_MSG msg, T_INT4 value) { return append_scalar(msg, T_IPC_FT_INT4, &value, 4); }
T_BOOL TipcMsgAppendInt8(T_IPC_MSG msg, T_INT8 value) { return append_scalar(msg, T_IPC_FT_INT8, &value, 8); }
T_BOOL TipcMsgAppendReal4(T_IPC_MSG msg, T_REAL4 value) { return append_scalar(msg, T_IPC_FT_REAL4, &value, 4); }
T_BOOL TipcMsgAppendReal8(T_IPC_MSG msg, T_REAL8 value) { return append_scalar(msg, T_IPC_FT_REAL8, &value, 8); }

T_BOOL TipcMsgAppendReal16(T_IPC_MSG msg, T_REAL16 value) {
  if (!msg_writable(msg)) return T_FALSE;
  // The 16-byte value; of x87 extended precision only the first 10 bytes carry it, and the
  // rest is cleared rather than copied from whatever the stack held.
  constexpr size_t kValueBytes = LDBL_MANT_DIG == 64 ? 10 : 16;
  unsigned char bytes[16] = {};
  std::memcpy(bytes, &value, kValueBytes);
  // Sixteen bytes never fit inline, so the value always goes to the variable data at a 16-byte
  // boundary.
  return append_copy(msg, T_IPC_FT_REAL16, bytes, 16, false, 16);
}

T_BOOL TipcMsgAppendInt2Array(T_IPC_MSG msg, const T_INT2 *array, T_INT4 count) {
  // The element width drives the overflow check, the inline test and the stored size, so here and
  // in the sibling calls it must match the type tag.
  return append_array(msg, T_IPC_FT_INT2_ARRAY, array, count, 2);
}
T_BOOL TipcMsgAppendInt4Array(T_IPC_MSG msg, const T_INT4 *array, T_INT4 count) {
  return append_array(msg, T_IPC_FT_INT4_ARRAY, array, count, 4);
}
T_BOOL TipcMsgAppendInt8Array(T_IPC_MSG msg, const T_INT8 *array, T_INT4 count) {
  return append_array(msg, T_IPC_FT_INT8_ARRAY, array, count, 8);
}
T_BOOL TipcMsgAppendReal4Array(T_IPC_MSG msg, const T_REAL4 *array, T_INT4 count) {
  return append_array(msg, T_IPC_FT_REAL4_ARRAY, array, count, 4);
}
T_BOOL TipcMsgAppendReal8Array(T_IPC_MSG msg, const T_REAL8 *array, T_INT4 count) {
  return append_array(msg, T_IPC_FT_REAL8_ARRAY, array, count, 8);
}

T_BOOL TipcMsgAppendReal16Array(T_IPC_MSG msg, const T_REAL16 *array, T_INT4 count) {
  T_INT4 bytes;
  if (!array_ok(msg, array, count, 16, &bytes)) return T_FALSE;
  static_assert(sizeof(T_REAL16) == 16, "T_REAL16 fills 16 bytes");
  // Unlike the other numeric arrays, even an empty one is never placed inline.
  return append_copy(msg, T_IPC_FT_REAL16_ARRAY, array, bytes, false, 16);
}

T_BOOL TipcMsgAppendMsg(T_IPC_MSG msg, T_IPC_MSG nested) {
  if (!msg_writable(msg)) return T_FALSE;
  if (!nestable(msg, nested)) return T_FALSE;
  // Room is made before the copy, so a failure here leaves no copied message without an owner.
  if (!TipcMsgExpand(msg, 0)) return T_FALSE;
  T_IPC_MSG copy = nested_for_append(nested);
  // The field holds a private copy, and the caller keeps `nested`. Size 0 is stored because the
  // value is a single pointer, and the character format is the system default, not the one of the
  // outer message.
  new_field(msg, T_IPC_FT_MSG, 0, 0, TutGetCharFormatSystemDefault())->value.msg_ptr = copy;
  msg->fragmented = 1;
  return T_TRUE;
}

T_BOOL TipcMsgAppendMsgArray(T_IPC_MSG msg, T_IPC_MSG *array, T_INT4 count) {
  T_INT4 bytes;
  if (!array_ok(msg, array, count, static_cast<T_INT4>(sizeof(T_IPC_MSG)), &bytes)) return T_FALSE;
  // All elements are checked before the first is copied, so one bad entry leaves the message
  // unchanged.
  for (T_INT4 i = 0; i < count; ++i) {
    if (!nestable(msg, array[i])) return T_FALSE;
  }
  if (!TipcMsgExpand(msg, 0)) return T_FALSE;
  auto *copies = static_cast<T_IPC_MSG *>(T_MALLOC(bytes, "message array"));
  for (T_INT4 i = 0; i < count; ++i) copies[i] = nested_for_append(array[i]);
  // The size of this field is the number of messages, not a byte count: three messages store 3.
  new_field(msg, T_IPC_FT_MSG_ARRAY, 0, count, TutGetCharFormatSystemDefault())->value.msg_ptr = copies;
  msg->fragmented = 1;
  return T_TRUE;
}

T_BOOL TipcMsgAppendStrReal8(T_IPC_MSG msg, T_CONST_STR str, T_REAL8 value) {
  // If the number cannot be added, the string field already appended remains.
  return TipcMsgAppendStr(msg, str) && TipcMsgAppendReal8(msg, value);
}

T_BOOL TipcMsgAppendStrPtr(T_IPC_MSG msg, T_STR str, T_IPC_MSG_FIELD *field_return) {
  // strlen cannot take a null pointer, so null goes straight to append_ptr, which reports the
  // error.
  if (str == nullptr) return append_ptr(msg, str, 0, T_IPC_FT_STR, field_return);
  size_t n = std::strlen(str) + 1;
  if (n > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  return append_ptr(msg, str, static_cast<T_INT4>(n), T_IPC_FT_STR, field_return);
}

T_BOOL TipcMsgAppendBinaryPtr(T_IPC_MSG msg, T_PTR data, T_INT4 size, T_IPC_MSG_FIELD *field_return) {
  return append_ptr(msg, data, size, T_IPC_FT_BINARY, field_return);
}

T_BOOL TipcMsgAppendMsgPtr(T_IPC_MSG msg, T_IPC_MSG nested, T_IPC_MSG_FIELD *field_return) {
  // The nested message is referenced, not copied as in TipcMsgAppendMsg, so later changes to it
  // show through this field.
  return append_ptr(msg, nested, 0, T_IPC_FT_MSG, field_return);
}

T_BOOL TipcMsgAppendInt2ArrayPtr(T_IPC_MSG msg, T_INT2 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  // The count becomes a byte size: five int2 elements store 10.
  return append_array_ptr(msg, array, count, 2, T_IPC_FT_INT2_ARRAY, field_return);
}
T_BOOL TipcMsgAppendInt4ArrayPtr(T_IPC_MSG msg, T_INT4 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  return append_array_ptr(msg, array, count, 4, T_IPC_FT_INT4_ARRAY, field_return);
}
T_BOOL TipcMsgAppendInt8ArrayPtr(T_IPC_MSG msg, T_INT8 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  return append_array_ptr(msg, array, count, 8, T_IPC_FT_INT8_ARRAY, field_return);
}
T_BOOL TipcMsgAppendReal4ArrayPtr(T_IPC_MSG msg, T_REAL4 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  return append_array_ptr(msg, array, count, 4, T_IPC_FT_REAL4_ARRAY, field_return);
}
T_BOOL TipcMsgAppendReal8ArrayPtr(T_IPC_MSG msg, T_REAL8 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  return append_array_ptr(msg, array, count, 8, T_IPC_FT_REAL8_ARRAY, field_return);
}
T_BOOL TipcMsgAppendReal16ArrayPtr(T_IPC_MSG msg, T_REAL16 *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  return append_array_ptr(msg, array, count, 16, T_IPC_FT_REAL16_ARRAY, field_return);
}
T_BOOL TipcMsgAppendStrArrayPtr(T_IPC_MSG msg, T_STR *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  // The stored size is the number of strings, whereas TipcMsgAppendStrArray stores the byte size
  // of its packed block.
  return append_ptr(msg, array, count, T_IPC_FT_STR_ARRAY, field_return);
}
T_BOOL TipcMsgAppendMsgArrayPtr(T_IPC_MSG msg, T_IPC_MSG *array, T_INT4 count, T_IPC_MSG_FIELD *field_return) {
  return append_ptr(msg, array, count, T_IPC_FT_MSG_ARRAY, field_return);
}

// Changes only the recorded size; the data is neither moved nor checked, so the caller must make
// sure that the memory behind the field really holds that many elements.
T_BOOL TipcMsgFieldSetSize(T_IPC_MSG_FIELD field, T_INT4 count) {
  if (field == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (count < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  T_INT4 element = 1;
  switch (field->type) {
    case T_IPC_FT_MSG:
      return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
    case T_IPC_FT_STR:
      // One is added for the NUL below, and that would overflow at the largest int4.
      if (count == INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
      // For a string the count leaves out the NUL: 5 characters are stored as 6.
      field->size = count + 1;
      return T_TRUE;
    case T_IPC_FT_INT2_ARRAY:
      element = 2;
      break;
    case T_IPC_FT_INT4_ARRAY:
    case T_IPC_FT_REAL4_ARRAY:
      element = 4;
      break;
    case T_IPC_FT_INT8_ARRAY:
    case T_IPC_FT_REAL8_ARRAY:
      element = 8;
      break;
    case T_IPC_FT_REAL16_ARRAY:
      element = 16;
      break;
    default:
      // The remaining types keep a factor of 1: bytes for binary data, entries for string and
      // message arrays, in line with what the pointer calls store.
      break;
  }
  if (count > INT32_MAX / element) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  field->size = count * element;
  return T_TRUE;
}

T_BOOL TipcMsgWriteVa(T_IPC_MSG msg, va_list args) {
  return qs::ipc::with_va_copy(args, [&](va_list &list) { return write_list(msg, list); });
}

T_BOOL TipcMsgWrite(T_IPC_MSG msg, ...) {
  // Checked before any argument is read, so even a list holding only the end tag fails on a
  // message that cannot be written.
  if (!msg_writable(msg)) return T_FALSE;
  va_list args;
  va_start(args, msg);
  T_BOOL ok = TipcMsgWriteVa(msg, args);
  va_end(args);
  return ok;
}

}  // extern "C"
