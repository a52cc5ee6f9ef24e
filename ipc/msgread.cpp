// Reading fields in order from the read position, converting each field from the formats it
// was written in to the local ones on its first read.
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace qs::ipc {

// Picks the conversion routine for a pair of real formats. A null result means the representation
// is the same and no routine is needed; the bytes may still have to be reversed, which is left to
// the caller.
RealSwap real_swap(T_INT4 width, T_INT4 from, T_INT4 to) {
  if (from == to) return nullptr;
  if (width == 4) {
    // For 4-byte reals both DEC codes mean DEC F.
    enum { kDecF, kIeee, kIbm };
    // Folds the format codes into three kinds, with every code other than IEEE and IBM 370 counted
    // as DEC F. A change from DEC D to DEC G thus lands on the diagonal and returns null for
    // 4-byte values.
    auto kind = [](T_INT4 code) { return code == T_REAL_IEEE ? kIeee : code == T_REAL_IBM_370 ? kIbm : kDecF; };
    static const RealSwap kTable[3][3] = {{nullptr, TutSwapReal4DecFToIeee, TutSwapReal4DecFToIbm370},
                                          {TutSwapReal4IeeeToDecF, nullptr, TutSwapReal4IeeeToIbm370},
                                          {TutSwapReal4Ibm370ToDecF, TutSwapReal4Ibm370ToIeee, nullptr}};
    return kTable[kind(from)][kind(to)];
  }
  static const RealSwap kTable[4][4] = {
      {nullptr, TutSwapReal8DecDToDecG, TutSwapReal8DecDToIeee, TutSwapReal8DecDToIbm370},
      {TutSwapReal8DecGToDecD, nullptr, TutSwapReal8DecGToIeee, TutSwapReal8DecGToIbm370},
      {TutSwapReal8IeeeToDecD, TutSwapReal8IeeeToDecG, nullptr, TutSwapReal8IeeeToIbm370},
      {TutSwapReal8Ibm370ToDecD, TutSwapReal8Ibm370ToDecG, TutSwapReal8Ibm370ToIeee, nullptr}};
  // Rows are the source format and columns the target, both in the order DEC D, DEC G, IEEE, IBM
  // 370. The masks keep the indexes between 0 and 3, inside the table.
  return kTable[from & 3][to & 3];
}

}  // namespace qs::ipc

namespace {

using qs::ipc::field_data;
using qs::ipc::msg_valid;

// The read position is counted in bytes, and one field takes up this many of them in the
// descriptor buffer.
constexpr T_INT4 kDescriptorBytes = static_cast<T_INT4>(sizeof(T_IPC_MSG_FIELD_STRUCT));

// The next field when it can be read as `type`; sets the error number otherwise.
T_IPC_MSG_FIELD next_field(T_IPC_MSG msg, const void *result, T_INT4 type) {
  if (!msg_valid(msg)) return nullptr;
  if (result == nullptr) return qs::fail<T_IPC_MSG_FIELD>(T_ERR_NULL_PTR, nullptr);
  // Turns the byte position into a field index. With num_fields of 3, positions of 0, 1 and 2
  // descriptors are readable, and 3 descriptors gives T_ERR_MSG_EOM.
  T_INT4 index = msg->field_data_buf.current / kDescriptorBytes;
  if (index < 0 || index >= msg->num_fields) return qs::fail<T_IPC_MSG_FIELD>(T_ERR_MSG_EOM, nullptr);
  T_IPC_MSG_FIELD f = &qs::ipc::msg_fields(msg)[index];
  // A mismatch leaves the position alone, so the caller can look at TipcMsgNextType and try again
  // with the right call.
  if (f->type != type) return qs::fail<T_IPC_MSG_FIELD>(T_ERR_FT_MISMATCH, nullptr);
  return f;
}

// Kept apart from next_field so that each reader decides whether a failure during conversion
// leaves the position on the field or past it.
void advance(T_IPC_MSG msg) { msg->field_data_buf.current += kDescriptorBytes; }

T_INT4 field_int_format(T_IPC_MSG_FIELD f) {
  return (f->flags & T_MSG_FIELD_INT_BIG_ENDIAN) ? T_INT_BIG_ENDIAN : T_INT_LITTLE_ENDIAN;
}
T_INT4 field_real_format(T_IPC_MSG_FIELD f) {
  // The real format sits in a few bits of the flags byte; the shift brings it down to the code
  // that real_swap takes.
  return (f->flags & T_MSG_FIELD_REAL_FORMAT_MASK) >> T_MSG_FIELD_REAL_FORMAT_SHIFT;
}

// Rewrites the format bits of one field and keeps its other flags, such as where the value is
// stored. Each field carries its own formats, so fields already converted and fields still in the
// writer's form can stand side by side in a message.
void record_formats(T_IPC_MSG_FIELD f, T_INT4 int_format, T_INT4 real_format) {
  // The old format bits are cleared first, since the new ones are only or-ed in and would
  // otherwise mix with them.
  T_UCHAR flags = f->flags & ~(T_MSG_FIELD_INT_BIG_ENDIAN | T_MSG_FIELD_REAL_FORMAT_MASK);
  if (int_format == T_INT_BIG_ENDIAN) flags |= T_MSG_FIELD_INT_BIG_ENDIAN;
  flags |= (real_format << T_MSG_FIELD_REAL_FORMAT_SHIFT) & T_MSG_FIELD_REAL_FORMAT_MASK;
  f->flags = flags;
}

// Reverses each element in place. The caller passes the number of elements, not bytes: a 12-byte
// field of width 4 has a count of 3.
void reverse_elements(void *data, T_INT4 count, T_INT4 width) {
  auto *p = static_cast<unsigned char *>(data);
  for (T_INT4 i = 0; i < count; ++i, p += width) {
    switch (width) {
      case 2:
        TutSwapTwoBytes(p);
        break;
      case 4:
        TutSwapFourBytes(p);
        break;
      case 8:
        TutSwapEightBytes(p);
        break;
      // Any width other than 2, 4 or 8 is treated as 16, which serves the real16 fields.
      default:
        TutSwapSixteenBytes(p);
        break;
    }
  }
}

// The process's integer and real formats, which every message records when its record is made.
T_INT4 local_int_format(T_IPC_MSG msg) { return msg->int_format; }
T_INT4 local_real_format(T_IPC_MSG msg) { return msg->real_format; }

// Puts a field's integers (or real16 values, which are only byte-reversed) in local order.
void convert_ints(T_IPC_MSG msg, T_IPC_MSG_FIELD f, T_INT4 width) {
  T_INT4 local = local_int_format(msg);
  // This test makes repeated reads harmless. Once the field is recorded as local, a second read
  // returns here instead of reversing the bytes back again.
  if (field_int_format(f) == local) return;
  reverse_elements(field_data(msg, f), f->size / width, width);
  // Only the integer format changes; the field's real format is passed through unchanged.
  record_formats(f, local, field_real_format(f));
}

// Converts a field's reals to the local real format and byte order; false with the
// conversion's error when a value cannot be converted.
bool convert_reals(T_IPC_MSG msg, T_IPC_MSG_FIELD f, T_INT4 width) {
  T_INT4 from_int = field_int_format(f);
  T_INT4 from_real = field_real_format(f);
  T_INT4 local_int = local_int_format(msg);
  T_INT4 local_real = local_real_format(msg);
  // Both formats must match for the data to be usable as it stands: IEEE values in the other byte
  // order still need work.
  if (from_int == local_int && from_real == local_real) return true;
  void *data = field_data(msg, f);
  T_INT4 count = f->size / width;
  qs::ipc::RealSwap swap = qs::ipc::real_swap(width, from_real, local_real);
  if (swap != nullptr) {
    auto *p = static_cast<unsigned char *>(data);
    for (T_INT4 i = 0; i < count; ++i, p += width) {
      // The routine receives both byte orders and deals with them itself, which is why no separate
      // reversal follows on this path.
      if (!swap(p, from_int, local_int)) return false;
    }
  } else if (from_int != local_int) {
    // Reached when the representation is the same but the byte order differs, so plain reversal is
    // enough.
    reverse_elements(data, count, width);
  }
  record_formats(f, local_int, local_real);
  return true;
}

// Selects the conversion a reader applies. Single bytes need none, integers need byte order only,
// and reals may also need a change of representation.
enum class Kind { kNone, kInt, kReal };

// Common path of the fixed-size readers: find the field, convert it inside the message, copy it
// out, then step on. A failed conversion returns before both the copy and the step, so the result
// is unwritten and the position unchanged.
T_BOOL read_scalar(T_IPC_MSG msg, void *result, T_INT4 type, T_INT4 bytes, Kind kind) {
  T_IPC_MSG_FIELD f = next_field(msg, result, type);
  if (f == nullptr) return T_FALSE;
  if (kind == Kind::kReal) {
    if (!convert_reals(msg, f, bytes)) return T_FALSE;
  } else if (kind == Kind::kInt) {
    convert_ints(msg, f, bytes);
  }
  // Copied byte by byte, so the stored value does not have to be aligned for its type.
  std::memcpy(result, field_data(msg, f), bytes);
  advance(msg);
  return T_TRUE;
}

template <typename T>
T_BOOL read_array(T_IPC_MSG msg, T **array, T_INT4 *count, T_INT4 type, Kind kind) {
  // A null count is reported only for a valid message. With a bad message the call falls through
  // to next_field, which fails on the message first.
  if (count == nullptr && msg_valid(msg)) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG_FIELD f = next_field(msg, array, type);
  if (f == nullptr) return T_FALSE;
  // The element width comes from the result type, so T must match the wire type passed in. The
  // count returned is the field's byte size divided by it, for example 24 bytes of T_INT8 give 3.
  constexpr auto width = static_cast<T_INT4>(sizeof(T));
  if (kind == Kind::kReal) {
    if (!convert_reals(msg, f, width)) return T_FALSE;
  } else if (kind == Kind::kInt) {
    convert_ints(msg, f, width);
  }
  *array = static_cast<T *>(field_data(msg, f));
  *count = f->size / width;
  // The caller has been given a pointer into the message, not a copy, so the array is only good
  // while the message keeps that data.
  advance(msg);
  return T_TRUE;
}

// Bytes of a string in a character format, its terminator included (16-bit Unicode ends in a
// zero unit of two bytes).
T_INT4 text_size(T_CONST_STR s, T_INT2 format) {
  T_CHAR_FORMAT_INFO info = TutCharFormatInfoLookup(format);
  // Three characters in a 16-bit format take 6 + 2 = 8 bytes; in a single-byte format they take 3
  // + 1 = 4. An unknown format is given one terminator byte.
  T_INT4 terminator = (info != nullptr && info->kind == 1 && info->max_width == 2) ? 2 : 1;
  return TutStrLenByte(s, format) + terminator;
}

// Makes a converted string the field's own value; a value the message owned is freed, one in
// caller memory is not.
void own_value(T_IPC_MSG msg, T_IPC_MSG_FIELD f, T_PTR value) {
  // Ownership is read from the flags and the old pointer, so this must come before both are
  // overwritten.
  if (qs::ipc::field_owned_ptr(f)) T_FREE(f->value.fragmented_value, "message field value");
  // With the form bits cleared the field is neither inline nor at an offset, which the readers
  // take to mean that the value is a separate pointer.
  f->flags &= ~T_MSG_FIELD_FORM_MASK;
  f->value.fragmented_value = value;
  // Tells later code that some fields hold separate values. TipcMsgSetNumFields, for one, releases
  // dropped fields only when this is set.
  msg->fragmented = 1;
}

// Makes unpacked nested messages the field's own value, recorded in the local formats and the
// system default character format.
void own_nested(T_IPC_MSG msg, T_IPC_MSG_FIELD f, T_PTR value, T_INT4 size) {
  // Moves the field from packed form to pointer form. The next read then finds the finished
  // messages and returns the same ones without unpacking again.
  f->flags &= ~T_MSG_FIELD_FORM_MASK;
  record_formats(f, local_int_format(msg), local_real_format(msg));
  f->char_format = TutGetCharFormatSystemDefault();
  f->value.msg_ptr = value;
  f->size = size;
  msg->fragmented = 1;
}

T_BOOL read_str(T_IPC_MSG msg, T_STR *result) {
  T_IPC_MSG_FIELD f = next_field(msg, result, T_IPC_FT_STR);
  if (f == nullptr) return T_FALSE;
  auto str = static_cast<T_STR>(field_data(msg, f));
  // The position moves before the conversion, so after a string that cannot be converted the next
  // read starts at the following field.
  advance(msg);
  if (f->char_format != msg->char_format) {
    T_CHAR_FORMAT_DRIVER map = TutCharFormatDriverLookup(f->char_format, msg->char_format);
    if (map != nullptr) {
      // A driver maps the characters in place, so the pointer and the field size stay as they are.
      TutSwapStr(str, map);
    } else {
      T_STR converted = nullptr;
      if (!TutConvertStr(str, f->char_format, &converted, msg->char_format)) {
        if (converted != nullptr) T_FREE(converted, "converted string");
        return T_FALSE;
      }
      T_INT4 size = text_size(converted, msg->char_format);
      // The converted text may overwrite the old only where it fits and the bytes lie within the
      // message. A result of 5 bytes goes back into an 8-byte field, while one of 12 bytes becomes
      // a separate value. A string held by pointer is never overwritten, as it may be in caller
      // memory.
      if (size <= f->size && (f->flags & (T_MSG_FIELD_INLINE | T_MSG_FIELD_OFFSET))) {
        std::memcpy(str, converted, size);
        T_FREE(converted, "converted string");
      } else {
        own_value(msg, f, converted);
        str = converted;
      }
      // The size always includes the terminator, so it has to follow the converted text on both
      // paths.
      f->size = size;
    }
    // Marks the field as converted, so that another read in the same format returns the text
    // without touching it.
    f->char_format = msg->char_format;
  }
  *result = str;
  return T_TRUE;
}

// The element count at the start of a packed array at an offset (string and message arrays),
// put in local byte order on the first read.
T_INT4 packed_count(T_IPC_MSG msg, T_IPC_MSG_FIELD f) {
  // Offsets count from the start of the variable data, so the address is worked out afresh on each
  // call rather than kept.
  char *p = qs::ipc::msg_vdata(msg) + f->value.offset;
  T_INT4 local = local_int_format(msg);
  if (field_int_format(f) != local) {
    TutSwapFourBytes(p);
    // Recorded together with the swap, or a second read would turn the count back into foreign
    // order.
    record_formats(f, local, field_real_format(f));
  }
  T_INT4 n;
  std::memcpy(&n, p, sizeof(n));
  return n;
}

// The packed string array at an offset: count, padding, one pointer slot per string, the
// strings.  Fills the slots so that they point at the strings; false (error 505) when the
// layout does not fit in the field.
bool unpack_str_array(T_IPC_MSG msg, T_IPC_MSG_FIELD f, T_STR **array, T_INT4 *count) {
  char *p = qs::ipc::msg_vdata(msg) + f->value.offset;
  T_INT4 n = packed_count(msg, f);
  // The sum is done in 64 bits so that a huge count cannot wrap around and pass. For n of 2 the
  // slots take bytes 8 to 23 and the field must have at least 24 bytes.
  if (n < 0 || 8 + 8 * static_cast<int64_t>(n) > f->size) return qs::fail(T_ERR_MSG_CORRUPT, false);
  *count = n;
  // An empty array is valid; array is left as the caller set it.
  if (n == 0) return true;
  auto *slots = reinterpret_cast<T_STR *>(p + 8);
  char *s = p + 8 + 8 * static_cast<size_t>(n);
  char *end = p + f->size;
  for (T_INT4 i = 0; i < n; ++i) {
    // The search is limited to what is left of the field, so a last string without its terminator
    // is caught instead of running into the data behind it.
    auto *nul = static_cast<char *>(std::memchr(s, '\0', end - s));
    if (nul == nullptr) return qs::fail(T_ERR_MSG_CORRUPT, false);
    // The slots are filled again on each read, so they hold addresses in the buffer as it is now,
    // whatever the packed bytes held there before.
    slots[i] = s;
    s = nul + 1;
  }
  *array = slots;
  return true;
}

T_BOOL read_str_array(T_IPC_MSG msg, T_STR **result, T_INT4 *count) {
  if (count == nullptr && msg_valid(msg)) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG_FIELD f = next_field(msg, result, T_IPC_FT_STR_ARRAY);
  if (f == nullptr) return T_FALSE;
  T_STR *array = nullptr;
  T_INT4 n = 0;
  // Three forms meet here. At an offset the size is in bytes and the array must be unpacked; in
  // pointer form the size is already the number of strings; an inline field is taken as an empty
  // array.
  if (f->flags & T_MSG_FIELD_OFFSET) {
    if (!unpack_str_array(msg, f, &array, &n)) return T_FALSE;
  } else if (!(f->flags & T_MSG_FIELD_INLINE)) {
    array = f->value.str_ptr;
    n = f->size;
  }
  advance(msg);
  if (n > 0 && f->char_format != msg->char_format) {
    T_CHAR_FORMAT_DRIVER map = TutCharFormatDriverLookup(f->char_format, msg->char_format);
    if (map != nullptr) {
      // The strings are mapped where they lie, so the array returned is the one found above.
      for (T_INT4 i = 0; i < n; ++i) TutSwapStr(array[i], map);
    } else {
      // Zeroed memory matters on failure: the slots not yet reached are null when the whole list
      // is handed to free_str_list.
      auto *converted = static_cast<T_STR *>(T_CALLOC(sizeof(T_STR) * n, "converted string array"));
      for (T_INT4 i = 0; i < n; ++i) {
        if (!TutConvertStr(array[i], f->char_format, &converted[i], msg->char_format)) {
          qs::ipc::free_str_list(converted, n);
          return T_FALSE;
        }
      }
      // The old list is let go only after every string has been converted, so a failure leaves the
      // field with its original strings.
      if (qs::ipc::field_owned_ptr(f)) qs::ipc::free_str_list(f->value.str_ptr, f->size);
      f->flags &= ~T_MSG_FIELD_FORM_MASK;
      f->value.str_ptr = converted;
      // From here on the size counts strings, as pointer form requires, even if the field came
      // from packed form where it counted bytes.
      f->size = n;
      msg->fragmented = 1;
      array = converted;
    }
  }
  if (n > 0 || f->char_format != msg->char_format) f->char_format = msg->char_format;
  // For an empty array only the count is written, and the caller's array pointer keeps its earlier
  // value.
  if (n > 0) *result = array;
  *count = n;
  return T_TRUE;
}

T_BOOL read_char(T_IPC_MSG msg, char *result) {
  T_IPC_MSG_FIELD f = next_field(msg, result, T_IPC_FT_CHAR);
  if (f == nullptr) return T_FALSE;
  auto *c = static_cast<char *>(field_data(msg, f));
  if (f->char_format != msg->char_format) {
    T_CHAR_FORMAT_DRIVER map;
    {
      qs::ErrStateGuard keep;
      map = TutCharFormatDriverLookup(f->char_format, msg->char_format);
    }
    // A character is converted only through a driver. Without one the read fails with the position
    // still on this field, unlike a failed string conversion.
    if (map == nullptr) return T_FALSE;
    TutSwapChar(c, map);
    f->char_format = msg->char_format;
  }
  *result = *c;
  advance(msg);
  return T_TRUE;
}

// Runs a read with the message's character format set to another for the one call.
template <typename Read>
T_BOOL with_char_format(T_IPC_MSG msg, T_INT2 char_format, Read read) {
  if (!msg_valid(msg)) return T_FALSE;
  T_INT2 saved = msg->char_format;
  // The readers take their target format from the message, so changing it for the call is enough
  // to redirect them. A field converted this way is recorded in the requested format, and a later
  // plain read converts it from there.
  msg->char_format = char_format;
  T_BOOL ok = read();
  // Restored after success and failure alike.
  msg->char_format = saved;
  return ok;
}

// One item of a read list: the result pointer, or the value pointer and the count pointer.
template <typename T>
T_BOOL va_read(T_BOOL (*read)(T_IPC_MSG, T *), T_IPC_MSG msg, va_list &args) {
  // The pointer type is deduced from the reader, so the argument is fetched with the type that
  // reader expects. The list is passed by reference so that each item continues where the previous
  // one stopped.
  return read(msg, va_arg(args, T *));
}
template <typename T>
T_BOOL va_read_counted(T_BOOL (*read)(T_IPC_MSG, T *, T_INT4 *), T_IPC_MSG msg, va_list &args) {
  // Fetched in a statement of its own because the order in which function arguments are evaluated
  // is not fixed, and two va_arg calls in one call could swap the pointers.
  T *value = va_arg(args, T *);
  return read(msg, value, va_arg(args, T_INT4 *));
}

// Reads a field for a traversal: a scalar into a copy (its address is the value), a string or
// nested message (the value itself), an array or binary data (the data, NULL when none).
template <typename T>
T_PTR trav_copy(T_IPC_MSG msg, T_BOOL (*read)(T_IPC_MSG, T *), T *copy) {
  // The outcome is not passed on: the address of the copy is returned whether or not the read
  // succeeded.
  read(msg, copy);
  return copy;
}
template <typename T>
T_PTR trav_value(T_IPC_MSG msg, T_BOOL (*read)(T_IPC_MSG, T *)) {
  // Starts as null, so a read that fails before storing anything gives the callback a null value.
  T value = nullptr;
  read(msg, &value);
  return value;
}
template <typename T>
T_PTR trav_array(T_IPC_MSG msg, T_BOOL (*read)(T_IPC_MSG, T **, T_INT4 *), T_INT4 *count) {
  T *array = nullptr;
  read(msg, &array, count);
  return const_cast<void *>(static_cast<const void *>(array));
}

// Reads a list of (tag, result pointers) items until the tag 0 or the first failure.
T_BOOL read_list(T_IPC_MSG msg, va_list &args) {
  for (;;) {
    // A short tag reaches a variadic function as an int. Keeping the low 16 bits makes a tag with
    // its top bit set compare equal whether or not it was sign-extended.
    T_INT4 tag = static_cast<uint16_t>(va_arg(args, int));
    T_BOOL ok;
    switch (tag) {
      case 0:
        return T_TRUE;
      case T_IPC_FT_CHAR:
        ok = va_read(TipcMsgNextChar, msg, args);
        break;
      case T_IPC_FT_BINARY:
        ok = va_read_counted(TipcMsgNextBinary, msg, args);
        break;
      case T_IPC_FT_STR:
        ok = va_read(TipcMsgNextStr, msg, args);
        break;
      case T_IPC_FT_STR_ARRAY:
        ok = va_read_counted(TipcMsgNextStrArray, msg, args);
        break;
      case T_IPC_FT_INT2:
        ok = va_read(TipcMsgNextInt2, msg, args);
        break;
      case T_IPC_FT_INT2_ARRAY:
        ok = va_read_counted(TipcMsgNextInt2Array, msg, args);
        break;
      case T_IPC_FT_INT4:
        ok = va_read(TipcMsgNextInt4, msg, args);
        break;
      case T_IPC_FT_INT4_ARRAY:
        ok = va_read_counted(TipcMsgNextInt4Array, msg, args);
        break;
      case T_IPC_FT_INT8:
        ok = va_read(TipcMsgNextInt8, msg, args);
        break;
      case T_IPC_FT_INT8_ARRAY:
        ok = va_read_counted(TipcMsgNextInt8Array, msg, args);
        break;
      case T_IPC_FT_REAL4:
        ok = va_read(TipcMsgNextReal4, msg, args);
        break;
      case T_IPC_FT_REAL4_ARRAY:
        ok = va_read_counted(TipcMsgNextReal4Array, msg, args);
        break;
      case T_IPC_FT_REAL8:
        ok = va_read(TipcMsgNextReal8, msg, args);
        break;
      case T_IPC_FT_REAL8_ARRAY:
        ok = va_read_counted(TipcMsgNextReal8Array, msg, args);
        break;
      case T_IPC_FT_REAL16:
        ok = va_read(TipcMsgNextReal16, msg, args);
        break;
      case T_IPC_FT_REAL16_ARRAY:
        ok = va_read_counted(TipcMsgNextReal16Array, msg, args);
        break;
      case T_IPC_FT_MSG:
        ok = va_read(TipcMsgNextMsg, msg, args);
        break;
      case T_IPC_FT_MSG_ARRAY:
        ok = va_read_counted(TipcMsgNextMsgArray, msg, args);
        break;
      // From here the tags name header properties. They go to the getters, which do not move the
      // read position, so they can stand anywhere between field tags.
      case T_IPC_FT_DELIVERY_MODE:
        ok = va_read(TipcMsgGetDeliveryMode, msg, args);
        break;
      case T_IPC_FT_DEST:
        ok = va_read(TipcMsgGetDest, msg, args);
        break;
      case T_IPC_FT_PRIORITY:
        ok = va_read(TipcMsgGetPriority, msg, args);
        break;
      case T_IPC_FT_SENDER:
        ok = va_read(TipcMsgGetSender, msg, args);
        break;
      case T_IPC_FT_TYPE:
        ok = va_read(TipcMsgGetType, msg, args);
        break;
      case T_IPC_FT_USER_PROP:
        ok = va_read(TipcMsgGetUserProp, msg, args);
        break;
      case T_IPC_FT_DELIVERY_TIMEOUT:
        ok = va_read(TipcMsgGetDeliveryTimeout, msg, args);
        break;
      case T_IPC_MSG_TAG_LB_MODE:
        ok = va_read(TipcMsgGetLbMode, msg, args);
        break;
      case T_IPC_MSG_TAG_HEADER_STR_ENCODE:
        ok = va_read(TipcMsgGetHeaderStrEncode, msg, args);
        break;
      default:
        // An unknown tag has to end the read, because the number and type of the arguments behind
        // it cannot be told.
        return qs::fail(T_ERR_FT_INVALID, T_FALSE);
    }
    // Items read before the failure keep their results, and the position stays behind the fields
    // already read.
    if (!ok) return T_FALSE;
  }
}

}  // namespace

extern "C" {

// Looks at the next field without moving, so the caller can choose the matching reader.
T_BOOL TipcMsgNextType(T_IPC_MSG msg, T_IPC_FT *type_return) {
  if (!msg_valid(msg)) return T_FALSE;
  if (type_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_INT4 index = msg->field_data_buf.current / kDescriptorBytes;
  if (index < 0 || index >= msg->num_fields) return qs::fail(T_ERR_MSG_EOM, T_FALSE);
  *type_return = static_cast<T_IPC_FT>(qs::ipc::msg_fields(msg)[index].type);
  return T_TRUE;
}

T_BOOL TipcMsgNextChar(T_IPC_MSG msg, char *value_return) { return read_char(msg, value_return); }

T_BOOL TipcMsgNextBinary(T_IPC_MSG msg, T_PTR *data_return, T_INT4 *size_return) {
  // As in read_array, a null count is reported here only if the message itself is valid. No
  // conversion follows, since binary data is returned as stored with its size in bytes.
  if (size_return == nullptr && msg_valid(msg)) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG_FIELD f = next_field(msg, data_return, T_IPC_FT_BINARY);
  if (f == nullptr) return T_FALSE;
  *data_return = field_data(msg, f);
  *size_return = f->size;
  advance(msg);
  return T_TRUE;
}

T_BOOL TipcMsgNextStr(T_IPC_MSG msg, T_STR *str_return) { return read_str(msg, str_return); }

T_BOOL TipcMsgNextStrArray(T_IPC_MSG msg, T_STR **array_return, T_INT4 *count_return) {
  return read_str_array(msg, array_return, count_return);
}

T_BOOL TipcMsgNextInt2(T_IPC_MSG msg, T_INT2 *value_return) {
  return read_scalar(msg, value_return, T_IPC_FT_INT2, 2, Kind::kInt);
}
T_BOOL TipcMsgNextInt4(T_IPC_MSG msg, T_INT4 *value_return) {
  return read_scalar(msg, value_return, T_IPC_FT_INT4, 4, Kind::kInt);
}
T_BOOL TipcMsgNextInt8(T_IPC_MSG msg, T_INT8 *value_return) {
  return read_scalar(msg, value_return, T_IPC_FT_INT8, 8, Kind::kInt);
}
T_BOOL TipcMsgNextReal4(T_IPC_MSG msg, T_REAL4 *value_return) {
  return read_scalar(msg, value_return, T_IPC_FT_REAL4, 4, Kind::kReal);
}
T_BOOL TipcMsgNextReal8(T_IPC_MSG msg, T_REAL8 *value_return) {
  return read_scalar(msg, value_return, T_IPC_FT_REAL8, 8, Kind::kReal);
}
T_BOOL TipcMsgNextReal16(T_IPC_MSG msg, T_REAL16 *value_return) {
  // Real16 values go through the integer path, so their bytes are reversed if needed but the
  // representation is never changed.
  return read_scalar(msg, value_return, T_IPC_FT_REAL16, 16, Kind::kInt);
}

T_BOOL TipcMsgNextInt2Array(T_IPC_MSG msg, T_INT2 **array_return, T_INT4 *count_return) {
  return read_array(msg, array_return, count_return, T_IPC_FT_INT2_ARRAY, Kind::kInt);
}
T_BOOL TipcMsgNextInt4Array(T_IPC_MSG msg, T_INT4 **array_return, T_INT4 *count_return) {
  return read_array(msg, array_return, count_return, T_IPC_FT_INT4_ARRAY, Kind::kInt);
}
T_BOOL TipcMsgNextInt8Array(T_IPC_MSG msg, T_INT8 **array_return, T_INT4 *count_return) {
  return read_array(msg, array_return, count_return, T_IPC_FT_INT8_ARRAY, Kind::kInt);
}
T_BOOL TipcMsgNextReal4Array(T_IPC_MSG msg, T_REAL4 **array_return, T_INT4 *count_return) {
  return read_array(msg, array_return, count_return, T_IPC_FT_REAL4_ARRAY, Kind::kReal);
}
T_BOOL TipcMsgNextReal8Array(T_IPC_MSG msg, T_REAL8 **array_return, T_INT4 *count_return) {
  return read_array(msg, array_return, count_return, T_IPC_FT_REAL8_ARRAY, Kind::kReal);
}
T_BOOL TipcMsgNextReal16Array(T_IPC_MSG msg, T_REAL16 **array_return, T_INT4 *count_return) {
  return read_array(msg, array_return, count_return, T_IPC_FT_REAL16_ARRAY, Kind::kInt);
}

T_BOOL TipcMsgNextMsg(T_IPC_MSG msg, T_IPC_MSG *nested_return) {
  T_IPC_MSG_FIELD f = next_field(msg, nested_return, T_IPC_FT_MSG);
  if (f == nullptr) return T_FALSE;
  // A message value is either packed at an offset or held by pointer, so the inline form counts as
  // corrupt.
  if (f->flags & T_MSG_FIELD_INLINE) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  if (f->flags & T_MSG_FIELD_OFFSET) {
    // A nested packet in the data area of a message built from a wire packet.
    T_INT4 end;
    T_IPC_MSG nested = qs::ipc::unpack_nested(msg, f->value.offset, field_int_format(f), field_real_format(f),
                                              f->char_format, &end);
    if (nested == nullptr) return T_FALSE;
    // After this the parent owns the nested message, and the caller only borrows the pointer
    // returned below.
    own_nested(msg, f, nested, 0);
  }
  *nested_return = static_cast<T_IPC_MSG>(f->value.msg_ptr);
  advance(msg);
  return T_TRUE;
}

T_BOOL TipcMsgNextMsgArray(T_IPC_MSG msg, T_IPC_MSG **array_return, T_INT4 *count_return) {
  if (count_return == nullptr && msg_valid(msg)) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG_FIELD f = next_field(msg, array_return, T_IPC_FT_MSG_ARRAY);
  if (f == nullptr) return T_FALSE;
  if (f->flags & T_MSG_FIELD_INLINE) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  if (f->flags & T_MSG_FIELD_OFFSET) {
    // The element packets stay in the writer's formats when the count is put in local order.
    const T_INT4 int_format = field_int_format(f);
    const T_INT4 real_format = field_real_format(f);
    const T_INT2 char_format = f->char_format;
    const T_INT4 offset = f->value.offset;
    T_INT4 n = packed_count(msg, f);
    // Checks the count against the field's size before it is used for an allocation. A count of 2
    // needs at least 8 + 80 = 88 bytes.
    if (n < 0 || 8 + 40 * static_cast<int64_t>(n) > f->size) return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
    msg->fragmented = 1;
    // The field stays in packed form here; its count is now in local order, so another read takes
    // this path again.
    if (n == 0) {
      *array_return = nullptr;
      *count_return = 0;
      advance(msg);
      return T_TRUE;
    }
    auto *array = static_cast<T_IPC_MSG *>(T_MALLOC(sizeof(T_IPC_MSG) * n, "message array"));
    T_INT4 at = offset + 8;
    for (T_INT4 i = 0; i < n; ++i) {
      // Each element starts on a multiple of 8. An end of 61 is raised to 64, while 64 stays as it
      // is.
      at = (at + 7) & ~7;
      // The element's end is written back to at, which is where the search for the next element
      // begins.
      array[i] = qs::ipc::unpack_nested(msg, at, int_format, real_format, char_format, &at);
      if (array[i] == nullptr) {
        T_ERR_STATE err;
        // The cleanup below makes calls that could change the error number, so the one from
        // unpack_nested is set aside and put back for the caller.
        TutErrNumSave(&err);
        for (T_INT4 k = 0; k < i; ++k) {
          // Clears the read-only mark before each destroy; only the i elements already unpacked
          // exist at this point.
          array[k]->read_only = 0;
          TipcMsgDestroy(array[k]);
        }
        T_FREE(array, "message array");
        TutErrNumRestore(&err);
        return T_FALSE;
      }
    }
    // The size becomes the number of messages, which is what the count below returns on this read
    // and on later ones.
    own_nested(msg, f, array, n);
  }
  *array_return = static_cast<T_IPC_MSG *>(f->value.msg_ptr);
  *count_return = f->size;
  advance(msg);
  return T_TRUE;
}

T_BOOL TipcMsgNextStrReal8(T_IPC_MSG msg, T_STR *str_return, T_REAL8 *value_return) {
  // If the second read fails, the string has already been returned and the position has moved past
  // it.
  return TipcMsgNextStr(msg, str_return) && TipcMsgNextReal8(msg, value_return);
}

T_BOOL TipcMsgNextCharCharFormat(T_IPC_MSG msg, char *value_return, T_INT2 char_format) {
  return with_char_format(msg, char_format, [&] { return read_char(msg, value_return); });
}

T_BOOL TipcMsgNextStrCharFormat(T_IPC_MSG msg, T_STR *str_return, T_INT2 char_format) {
  return with_char_format(msg, char_format, [&] { return read_str(msg, str_return); });
}

T_BOOL TipcMsgNextStrArrayCharFormat(T_IPC_MSG msg, T_STR **array_return, T_INT4 *count_return,
                                     T_INT2 char_format) {
  return with_char_format(msg, char_format, [&] { return read_str_array(msg, array_return, count_return); });
}

T_BOOL TipcMsgReadVa(T_IPC_MSG msg, va_list args) {
  // The items are taken from a copy of the argument list. A va_list parameter can decay to a
  // pointer on some platforms, and read_list needs a real va_list to bind its reference to.
  return qs::ipc::with_va_copy(args, [&](va_list &list) { return read_list(msg, list); });
}

T_BOOL TipcMsgRead(T_IPC_MSG msg, ...) {
  if (!msg_valid(msg)) return T_FALSE;
  va_list args;
  va_start(args, msg);
  T_BOOL ok = TipcMsgReadVa(msg, args);
  va_end(args);
  return ok;
}

// Visits the fields in order until the callback returns something other than null, and returns
// that value. Null means that all fields were visited or that the arguments were refused. Fields
// are converted on the way, just as by the ordinary readers.
T_PTR TipcMsgTraverse(T_IPC_MSG msg, T_IPC_MSG_TRAV_FUNC func, T_PTR arg) {
  if (!msg_valid(msg)) return nullptr;
  if (func == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  T_IPC_BUF_STRUCT *fb = &msg->field_data_buf;
  T_PTR result = nullptr;
  for (T_INT4 i = 0; i < msg->num_fields && result == nullptr; ++i) {
    // Set anew for each field, so a callback that reads from the message, or a read that failed
    // without advancing, does not upset the order.
    fb->current = i * kDescriptorBytes;
    // Fetched again on each pass instead of being kept across the callback.
    T_IPC_MSG_FIELD f = &qs::ipc::msg_fields(msg)[i];
    T_INT2 type = f->type;
    T_INT4 count = 0;
    // One piece of storage for whichever scalar the field holds. It lives for a single pass, so
    // the callback must copy a value it wants to keep.
    union {
      char c;
      T_INT2 i2;
      T_INT4 i4;
      T_INT8 i8;
      T_REAL4 r4;
      T_REAL8 r8;
      T_REAL16 r16;
    } copy{};
    T_PTR value = nullptr;
    bool counted = true;
    switch (type) {
      case T_IPC_FT_BINARY: value = trav_array(msg, TipcMsgNextBinary, &count); break;
      case T_IPC_FT_STR_ARRAY: value = trav_array(msg, TipcMsgNextStrArray, &count); break;
      case T_IPC_FT_INT2_ARRAY: value = trav_array(msg, TipcMsgNextInt2Array, &count); break;
      case T_IPC_FT_INT4_ARRAY: value = trav_array(msg, TipcMsgNextInt4Array, &count); break;
      case T_IPC_FT_INT8_ARRAY: value = trav_array(msg, TipcMsgNextInt8Array, &count); break;
      case T_IPC_FT_REAL4_ARRAY: value = trav_array(msg, TipcMsgNextReal4Array, &count); break;
      case T_IPC_FT_REAL8_ARRAY: value = trav_array(msg, TipcMsgNextReal8Array, &count); break;
      case T_IPC_FT_REAL16_ARRAY: value = trav_array(msg, TipcMsgNextReal16Array, &count); break;
      case T_IPC_FT_MSG_ARRAY: value = trav_array(msg, TipcMsgNextMsgArray, &count); break;
      default:
        // Makes the callback's count pointer null, which separates single values from arrays with
        // a count of 0.
        counted = false;
        switch (type) {
          case T_IPC_FT_CHAR: value = trav_copy(msg, TipcMsgNextChar, &copy.c); break;
          case T_IPC_FT_INT2: value = trav_copy(msg, TipcMsgNextInt2, &copy.i2); break;
          case T_IPC_FT_INT4: value = trav_copy(msg, TipcMsgNextInt4, &copy.i4); break;
          case T_IPC_FT_INT8: value = trav_copy(msg, TipcMsgNextInt8, &copy.i8); break;
          case T_IPC_FT_REAL4: value = trav_copy(msg, TipcMsgNextReal4, &copy.r4); break;
          case T_IPC_FT_REAL8: value = trav_copy(msg, TipcMsgNextReal8, &copy.r8); break;
          case T_IPC_FT_REAL16: value = trav_copy(msg, TipcMsgNextReal16, &copy.r16); break;
          case T_IPC_FT_STR: value = trav_value(msg, TipcMsgNextStr); break;
          case T_IPC_FT_MSG: value = trav_value(msg, TipcMsgNextMsg); break;
          default:
            // An unknown type is reported and skipped without calling the callback; the continue
            // applies to the field loop, since a switch has none of its own.
            TutWarning("TipcMsgTraverse: Unknown field type, %d at offset %ld.\n", static_cast<int>(type),
                       static_cast<long>(fb->current));
            continue;
        }
    }
    T_IPC_MSG_TRAV_STRUCT trav{&type, value, counted ? &count : nullptr, f};
    result = func(msg, &trav, arg);
  }
  // The message is left rewound to its first field, also after an early stop, so the position held
  // before the traversal is lost.
  fb->current = 0;
  return result;
}

}  // extern "C"
