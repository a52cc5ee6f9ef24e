// Appending fields: where each value goes, the append-by-pointer calls, field sizes and
// TipcMsgWrite.
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

// Each test gets a fresh lookup of one message type and builds its messages from it. The type
// serves only as something to create messages with: the tests append integers, reals, arrays and
// nested messages to it, whatever its name suggests.
class MsgAppendTest : public QsTest {
 protected:
  // The base SetUp runs before the lookup. A failed assertion here is fatal, so googletest skips
  // the test body and no test creates a message from a null type.
  void SetUp() override {
    QsTest::SetUp();
    mt_ = TipcMtLookupByNum(T_MT_STRING_DATA);
    ASSERT_NE(mt_, nullptr);
  }
  // A message whose variable data already holds 10 bytes (a 9-character string), so that the
  // alignment of the next value shows in its offset.
  T_IPC_MSG padded() {
    // The string takes 9 characters plus the terminating NUL, 10 bytes, which is over the 8 a
    // descriptor can hold, so it lands in the variable data. The result has one field, and the
    // caller must destroy it.
    T_IPC_MSG msg = TipcMsgCreate(mt_);
    EXPECT_TRUE(TipcMsgAppendStr(msg, "123456789"));
    EXPECT_EQ(msg->variable_data_buf.size, 10);
    return msg;
  }
  T_IPC_MT mt_ = nullptr;
};

// Points into the message's own descriptor array rather than at a copy. The index is not checked,
// so it must be below num_fields.
T_IPC_MSG_FIELD field(T_IPC_MSG msg, T_INT4 i) { return &qs::ipc::msg_fields(msg)[i]; }

// Flag bits that an appended field should carry for this machine's number formats. The real format
// is shifted into its own bits, and the integer bit is set for big-endian only, so a little-endian
// host adds nothing for integers.
T_UCHAR local_format_flags() {
  T_UCHAR flags = static_cast<T_UCHAR>(TutGetRealFormat() << T_MSG_FIELD_REAL_FORMAT_SHIFT);
  if (TutGetIntFormat() == T_INT_BIG_ENDIAN) flags |= T_MSG_FIELD_INT_BIG_ENDIAN;
  return flags;
}

// Zero could not serve as the marker, because it is a real offset: the first value stored in an
// empty buffer starts there.
constexpr T_INT4 kInline = -1;  // expected offset of a value held in its descriptor

// One append and the descriptor it must produce. The size is in bytes, not elements, and includes
// the NUL for strings and the packed header for string arrays.
struct Placement {
  const char *name;
  std::function<T_BOOL(T_IPC_MSG)> append;
  T_IPC_FT type;
  T_INT4 size;
  T_INT4 offset;  // kInline, or the offset after the 10 bytes already there
};

TEST_F(MsgAppendTest, WhereEachValueGoes) {
  // These are static so that the lambdas below can use them with an empty capture list.
  static const T_INT2 i2[5] = {1, 2, 3, 4, 5};
  static const T_INT4 i4[3] = {1, 2, 3};
  static const T_INT8 i8[2] = {1, 2};
  static const T_REAL4 r4[3] = {1, 2, 3};
  static const T_REAL8 r8[2] = {1, 2};
  static const T_REAL16 r16[2] = {1, 2};
  static const char bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  static T_STR strs[2] = {const_cast<T_STR>("ab"), const_cast<T_STR>("c")};
  // Most rows sit on either side of the 8-byte inline limit: a 7-character string needs 8 bytes
  // and stays inline, one of 8 characters needs 9 and moves out. Stored values start at the next
  // multiple of their alignment after 10, so int2 stays at 10, int4 goes to 12 and real8 to 16.
  // String arrays and real16 values never go inline, even with a count of 0. The two-string array
  // takes 8 bytes of header, two 8-byte slots and 3 + 2 bytes of text, 29 in all.
  const std::vector<Placement> cases = {
      {"char", [](T_IPC_MSG m) { return TipcMsgAppendChar(m, 'x'); }, T_IPC_FT_CHAR, 1, kInline},
      {"binary 0", [](T_IPC_MSG m) { return TipcMsgAppendBinary(m, bytes, 0); }, T_IPC_FT_BINARY, 0, kInline},
      {"binary 8", [](T_IPC_MSG m) { return TipcMsgAppendBinary(m, bytes, 8); }, T_IPC_FT_BINARY, 8, kInline},
      {"binary 9", [](T_IPC_MSG m) { return TipcMsgAppendBinary(m, bytes, 9); }, T_IPC_FT_BINARY, 9, 16},
      {"str 7", [](T_IPC_MSG m) { return TipcMsgAppendStr(m, "1234567"); }, T_IPC_FT_STR, 8, kInline},
      {"str 8", [](T_IPC_MSG m) { return TipcMsgAppendStr(m, "12345678"); }, T_IPC_FT_STR, 9, 10},
      {"str empty", [](T_IPC_MSG m) { return TipcMsgAppendStr(m, ""); }, T_IPC_FT_STR, 1, kInline},
      {"str_array 0", [](T_IPC_MSG m) { return TipcMsgAppendStrArray(m, strs, 0); }, T_IPC_FT_STR_ARRAY, 8, 16},
      {"str_array 2", [](T_IPC_MSG m) { return TipcMsgAppendStrArray(m, strs, 2); }, T_IPC_FT_STR_ARRAY,
       8 + 16 + 5, 16},
      {"int2", [](T_IPC_MSG m) { return TipcMsgAppendInt2(m, 2); }, T_IPC_FT_INT2, 2, kInline},
      {"int2_array 4", [](T_IPC_MSG m) { return TipcMsgAppendInt2Array(m, i2, 4); }, T_IPC_FT_INT2_ARRAY, 8,
       kInline},
      {"int2_array 5", [](T_IPC_MSG m) { return TipcMsgAppendInt2Array(m, i2, 5); }, T_IPC_FT_INT2_ARRAY, 10, 10},
      {"int4", [](T_IPC_MSG m) { return TipcMsgAppendInt4(m, 4); }, T_IPC_FT_INT4, 4, kInline},
      {"int4_array 2", [](T_IPC_MSG m) { return TipcMsgAppendInt4Array(m, i4, 2); }, T_IPC_FT_INT4_ARRAY, 8,
       kInline},
      {"int4_array 3", [](T_IPC_MSG m) { return TipcMsgAppendInt4Array(m, i4, 3); }, T_IPC_FT_INT4_ARRAY, 12, 12},
      {"int8", [](T_IPC_MSG m) { return TipcMsgAppendInt8(m, 8); }, T_IPC_FT_INT8, 8, kInline},
      {"int8_array 0", [](T_IPC_MSG m) { return TipcMsgAppendInt8Array(m, i8, 0); }, T_IPC_FT_INT8_ARRAY, 0,
       kInline},
      {"int8_array 1", [](T_IPC_MSG m) { return TipcMsgAppendInt8Array(m, i8, 1); }, T_IPC_FT_INT8_ARRAY, 8,
       kInline},
      {"int8_array 2", [](T_IPC_MSG m) { return TipcMsgAppendInt8Array(m, i8, 2); }, T_IPC_FT_INT8_ARRAY, 16, 16},
      {"real4", [](T_IPC_MSG m) { return TipcMsgAppendReal4(m, 4.0f); }, T_IPC_FT_REAL4, 4, kInline},
      {"real4_array 0", [](T_IPC_MSG m) { return TipcMsgAppendReal4Array(m, r4, 0); }, T_IPC_FT_REAL4_ARRAY, 0,
       kInline},
      {"real4_array 2", [](T_IPC_MSG m) { return TipcMsgAppendReal4Array(m, r4, 2); }, T_IPC_FT_REAL4_ARRAY, 8,
       kInline},
      {"real4_array 3", [](T_IPC_MSG m) { return TipcMsgAppendReal4Array(m, r4, 3); }, T_IPC_FT_REAL4_ARRAY, 12,
       12},
      {"real8", [](T_IPC_MSG m) { return TipcMsgAppendReal8(m, 8.0); }, T_IPC_FT_REAL8, 8, kInline},
      {"real8_array 1", [](T_IPC_MSG m) { return TipcMsgAppendReal8Array(m, r8, 1); }, T_IPC_FT_REAL8_ARRAY, 8,
       kInline},
      {"real8_array 2", [](T_IPC_MSG m) { return TipcMsgAppendReal8Array(m, r8, 2); }, T_IPC_FT_REAL8_ARRAY, 16,
       16},
      {"real16", [](T_IPC_MSG m) { return TipcMsgAppendReal16(m, 16.0L); }, T_IPC_FT_REAL16, 16, 16},
      {"real16_array 0", [](T_IPC_MSG m) { return TipcMsgAppendReal16Array(m, r16, 0); }, T_IPC_FT_REAL16_ARRAY,
       0, 16},
      {"real16_array 2", [](T_IPC_MSG m) { return TipcMsgAppendReal16Array(m, r16, 2); }, T_IPC_FT_REAL16_ARRAY,
       32, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    T_IPC_MSG msg = padded();
    // Set after the padding string is in place, so the 850 found in the second field must have
    // been taken from the message at the time of the append.
    ASSERT_TRUE(TipcMsgSetCharFormat(msg, 850));
    ASSERT_TRUE(c.append(msg));
    // Fatal on a mismatch, since the code below reads the descriptor at index 1.
    ASSERT_EQ(msg->num_fields, 2);
    // Two descriptors of 16 bytes each. Inline values live inside them, so this size does not
    // depend on the value appended.
    EXPECT_EQ(msg->field_data_buf.size, 32);
    T_IPC_MSG_FIELD f = field(msg, 1);
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->char_format, 850);
    T_UCHAR form = c.offset == kInline ? T_MSG_FIELD_INLINE : T_MSG_FIELD_OFFSET;
    EXPECT_EQ(f->flags, form | local_format_flags());
    if (c.offset == kInline) {
      // An inline value must not add even alignment padding to the variable data.
      EXPECT_EQ(msg->variable_data_buf.size, 10);
    } else {
      EXPECT_EQ(f->value.offset, c.offset);
      // The padding counts towards the size. Three int4 values give 12 + 12 = 24, and an empty
      // real16 array still moves the end from 10 to 16.
      EXPECT_EQ(msg->variable_data_buf.size, c.offset + c.size);
    }
    // Copied values leave the message in one piece; the flag turns to 1 when a field refers to
    // memory through a pointer, as the nested and by-pointer tests show.
    EXPECT_EQ(msg->fragmented, 0);
    EXPECT_TRUE(TipcMsgDestroy(msg));
  }
}

// Checks the layout of a packed string array: an 8-byte header that begins with the count, one
// 8-byte slot per string, then the strings back to back with their NULs. Here the text starts at 8
// + 3 * 8 = 32 and the whole value takes 43 bytes.
TEST_F(MsgAppendTest, PackedStringArray) {
  T_STR strs[3] = {const_cast<T_STR>("one"), const_cast<T_STR>(""), const_cast<T_STR>("three")};
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendStrArray(msg, strs, 3));
  T_IPC_MSG_FIELD f = field(msg, 0);
  const char *p = qs::ipc::msg_vdata(msg) + f->value.offset;
  T_INT4 count;
  std::memcpy(&count, p, 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(f->size, 8 + 24 + 4 + 1 + 6);
  // Both sides are built with an explicit length of 11, because the text holds NULs and a plain C
  // string comparison would stop after "one".
  EXPECT_EQ(std::string(p + 32, 4 + 1 + 6), std::string("one\0\0three\0", 11));
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

// An end at 10 rounds up to 16 for 8-byte and 16-byte alignment alike, so the placement table
// cannot tell them apart. An end at 1010 can: it gives 1016 for 8 and 1024 for 16.
TEST_F(MsgAppendTest, Real16AlignsToSixteen) {
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  std::vector<char> filler(1010, 'f');
  ASSERT_TRUE(TipcMsgAppendBinary(msg, filler.data(), 1002));  // offset 0, size 1002
  ASSERT_TRUE(TipcMsgAppendStr(msg, "1234567"));               // inline
  // The inline string added nothing to the variable data, so the end is moved by hand from 1002 to
  // 1010.
  msg->variable_data_buf.size = 1010;
  ASSERT_TRUE(TipcMsgAppendReal16(msg, 3.5L));
  EXPECT_EQ(field(msg, 2)->value.offset, 1024);
  EXPECT_EQ(msg->variable_data_buf.size, 1040);
  // The buffer has to grow for the 14 bytes of padding as well as the 16 of the value.
  EXPECT_GE(msg->variable_data_buf.max, 1040);
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

TEST_F(MsgAppendTest, NestedMessages) {
  T_IPC_MSG a = TipcMsgCreate(mt_);
  T_IPC_MSG b = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendStr(a, "inside a, long enough"));
  // Set on the original so that the zero checked on the copy below means something.
  ASSERT_TRUE(TipcMsgSetResendMode(a, T_TRUE));
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgSetCharFormat(msg, 850));
  ASSERT_TRUE(TipcMsgAppendMsg(msg, a));
  T_IPC_MSG arr[2] = {a, b};
  ASSERT_TRUE(TipcMsgAppendMsgArray(msg, arr, 2));
  EXPECT_EQ(msg->fragmented, 1);

  T_IPC_MSG_FIELD f = field(msg, 0);
  EXPECT_EQ(f->type, T_IPC_FT_MSG);
  EXPECT_EQ(f->flags & T_MSG_FIELD_FORM_MASK, 0);  // owned through a pointer
  EXPECT_EQ(f->size, 0);
  // The message was set to 850 before the append, yet a nested message field carries the system
  // default instead of the format of its container.
  EXPECT_EQ(f->char_format, TutGetCharFormatSystemDefault());
  auto copy = static_cast<T_IPC_MSG>(f->value.msg_ptr);
  EXPECT_NE(copy, a);
  EXPECT_EQ(copy->read_only, 1);
  EXPECT_EQ(copy->resend_mode, 0);
  EXPECT_EQ(copy->ref_count, 1);
  // The copy's buffers are exactly as large as their contents. It is read-only, so it needs no
  // room to grow.
  EXPECT_EQ(copy->field_data_buf.max, copy->field_data_buf.size);
  EXPECT_EQ(copy->variable_data_buf.max, copy->variable_data_buf.size);

  f = field(msg, 1);
  EXPECT_EQ(f->type, T_IPC_FT_MSG_ARRAY);
  // For an array of messages the size is the number of elements, while a single nested message
  // records 0.
  EXPECT_EQ(f->size, 2);
  auto *copies = static_cast<T_IPC_MSG *>(f->value.msg_ptr);
  EXPECT_NE(copies[0], a);
  EXPECT_NE(copies[1], b);
  EXPECT_EQ(copies[1]->read_only, 1);

  // The caller still owns what it passed.
  EXPECT_TRUE(TipcMsgDestroy(a));
  // Both originals are gone before the nested message is read, so the string below can only come
  // from the copy's own memory.
  EXPECT_TRUE(TipcMsgDestroy(b));
  T_IPC_MSG nested = nullptr;
  // The test does not destroy the nested message it receives here; it belongs to the container and
  // is read only while that is alive.
  ASSERT_TRUE(TipcMsgNextMsg(msg, &nested));
  T_STR s = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(nested, &s));
  EXPECT_STREQ(s, "inside a, long enough");

  // Appending to the nested copy is refused.
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgAppendInt4(nested, 1));
  EXPECT_EQ(TutErrNumGet(), 28);
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

// Every refused append must return false, set the expected error number and leave the target
// without a field, a byte of data or the fragmented flag.
TEST_F(MsgAppendTest, RefusalsChangeNothing) {
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  T_IPC_MSG other = TipcMsgCreate(mt_);
  T_IPC_MSG holder = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendMsg(holder, other));
  T_IPC_MSG dead = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgDestroy(dead));
  T_IPC_MSG read_only = nullptr;
  // This is the read-only copy held inside the holder, so the holder must outlive the table and is
  // destroyed only after the loop.
  ASSERT_TRUE(TipcMsgNextMsg(holder, &read_only));
  T_INT4 ints[2] = {1, 2};
  // The bad element follows a good one here and in the message arrays below, so a refusal must
  // also leave no trace of the elements before it.
  T_STR with_null[3] = {const_cast<T_STR>("a"), nullptr, const_cast<T_STR>("c")};
  T_IPC_MSG with_null_msg[3] = {other, other, nullptr};
  T_IPC_MSG with_dead_msg[2] = {other, dead};
  T_IPC_MSG with_self[2] = {other, msg};
  struct Refusal {
    const char *name;
    std::function<T_BOOL()> append;
    T_INT4 err;
  };
  // A null pointer is refused even with a size or count of 0, unlike a valid pointer with size 0,
  // which the placement table accepts. In the "count too large" row, INT32_MAX elements of 8 bytes
  // do not fit a T_INT4 size, and the array holds only 8 bytes, so the refusal has to come before
  // any element is read.
  const std::vector<Refusal> cases = {
      {"NULL message", [&] { return TipcMsgAppendInt4(nullptr, 1); }, 3},
      {"destroyed message", [&] { return TipcMsgAppendInt4(dead, 1); }, 507},
      {"read-only message", [&] { return TipcMsgAppendInt4(read_only, 1); }, 28},
      {"NULL string", [&] { return TipcMsgAppendStr(msg, nullptr); }, 3},
      {"NULL binary", [&] { return TipcMsgAppendBinary(msg, nullptr, 0); }, 3},
      {"negative binary", [&] { return TipcMsgAppendBinary(msg, ints, -1); }, 4},
      {"NULL array", [&] { return TipcMsgAppendInt4Array(msg, nullptr, 1); }, 3},
      {"negative count", [&] { return TipcMsgAppendInt4Array(msg, ints, -2); }, 4},
      {"count too large", [&] { return TipcMsgAppendInt8Array(msg, reinterpret_cast<T_INT8 *>(ints), INT32_MAX); },
       5},
      {"NULL string in an array", [&] { return TipcMsgAppendStrArray(msg, with_null, 3); }, 3},
      {"NULL string array", [&] { return TipcMsgAppendStrArray(msg, nullptr, 0); }, 3},
      {"message in itself", [&] { return TipcMsgAppendMsg(msg, msg); }, 7},
      {"NULL nested", [&] { return TipcMsgAppendMsg(msg, nullptr); }, 3},
      {"destroyed nested", [&] { return TipcMsgAppendMsg(msg, dead); }, 507},
      {"NULL in a message array", [&] { return TipcMsgAppendMsgArray(msg, with_null_msg, 3); }, 3},
      {"destroyed in a message array", [&] { return TipcMsgAppendMsgArray(msg, with_dead_msg, 2); }, 507},
      {"itself in a message array", [&] { return TipcMsgAppendMsgArray(msg, with_self, 2); }, 7},
      {"NULL pointer by pointer", [&] { return TipcMsgAppendBinaryPtr(msg, nullptr, 1, nullptr); }, 3},
      {"negative size by pointer", [&] { return TipcMsgAppendInt4ArrayPtr(msg, ints, -1, nullptr); }, 4},
      {"read-only by pointer", [&] { return TipcMsgAppendInt4ArrayPtr(read_only, ints, 1, nullptr); }, 28},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so an error number left by the row before cannot satisfy the check.
    TutErrNumSet(0);
    EXPECT_FALSE(c.append());
    EXPECT_EQ(TutErrNumGet(), c.err);
    // All rows share one message, so these checks rely on the earlier refusals having left it
    // empty too.
    EXPECT_EQ(msg->num_fields, 0);
    EXPECT_EQ(msg->field_data_buf.size, 0);
    EXPECT_EQ(msg->variable_data_buf.size, 0);
    EXPECT_EQ(msg->fragmented, 0);
  }
  EXPECT_TRUE(TipcMsgDestroy(holder));
  EXPECT_TRUE(TipcMsgDestroy(other));
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

// One by-pointer append and its expected descriptor. The size is in bytes for strings, binary and
// number arrays, a count for arrays of strings or messages, and 0 for a single message.
struct PtrCase {
  const char *name;
  std::function<T_BOOL(T_IPC_MSG, T_IPC_MSG_FIELD *)> append;
  T_IPC_FT type;
  T_INT4 size;
  T_PTR pointer;
};

TEST_F(MsgAppendTest, AppendByPointerRecordsTheCallersPointer) {
  static char text[] = "text owned by the caller";
  static char bytes[5] = {1, 2, 3, 4, 5};
  static T_INT2 i2[3];
  static T_INT4 i4[3];
  static T_INT8 i8[3];
  static T_REAL4 r4[3];
  static T_REAL8 r8[3];
  static T_REAL16 r16[3];
  static T_STR strs[2] = {text, text};
  T_IPC_MSG inner = TipcMsgCreate(mt_);
  T_IPC_MSG msgs[1] = {inner};
  // The rows for messages capture by reference because the inner message and its array are locals;
  // the others use statics. The string row expects sizeof(text), which includes the NUL.
  const std::vector<PtrCase> cases = {
      {"str", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendStrPtr(m, text, f); }, T_IPC_FT_STR,
       static_cast<T_INT4>(sizeof(text)), text},
      {"binary", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendBinaryPtr(m, bytes, 5, f); },
       T_IPC_FT_BINARY, 5, bytes},
      {"msg", [&](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendMsgPtr(m, inner, f); }, T_IPC_FT_MSG, 0,
       inner},
      {"int2_array", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendInt2ArrayPtr(m, i2, 3, f); },
       T_IPC_FT_INT2_ARRAY, 6, i2},
      {"int4_array", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendInt4ArrayPtr(m, i4, 3, f); },
       T_IPC_FT_INT4_ARRAY, 12, i4},
      {"int8_array", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendInt8ArrayPtr(m, i8, 3, f); },
       T_IPC_FT_INT8_ARRAY, 24, i8},
      {"real4_array", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendReal4ArrayPtr(m, r4, 3, f); },
       T_IPC_FT_REAL4_ARRAY, 12, r4},
      {"real8_array", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendReal8ArrayPtr(m, r8, 3, f); },
       T_IPC_FT_REAL8_ARRAY, 24, r8},
      {"real16_array", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendReal16ArrayPtr(m, r16, 3, f); },
       T_IPC_FT_REAL16_ARRAY, 48, r16},
      {"str_array", [](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendStrArrayPtr(m, strs, 2, f); },
       T_IPC_FT_STR_ARRAY, 2, strs},
      {"msg_array", [&](T_IPC_MSG m, T_IPC_MSG_FIELD *f) { return TipcMsgAppendMsgArrayPtr(m, msgs, 1, f); },
       T_IPC_FT_MSG_ARRAY, 1, msgs},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    T_IPC_MSG msg = TipcMsgCreate(mt_);
    // A leading field puts the one under test at index 1, so a call that returned the first
    // descriptor by mistake would be noticed.
    ASSERT_TRUE(TipcMsgAppendInt4(msg, 0));
    T_IPC_MSG_FIELD got = nullptr;
    ASSERT_TRUE(c.append(msg, &got));
    // The caller receives the descriptor inside the message, not a copy, which is what lets
    // TipcMsgFieldSetSize change the field later.
    EXPECT_EQ(got, field(msg, 1));
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->flags, T_MSG_FIELD_USER_PTR | local_format_flags());
    // Pointer equality proves that nothing was copied, so the caller's memory must stay valid for
    // as long as the message is used.
    EXPECT_EQ(got->value.fragmented_value, c.pointer);
    EXPECT_EQ(got->char_format, msg->char_format);
    EXPECT_EQ(msg->fragmented, 1);
    // The descriptor may be left out.
    ASSERT_TRUE(c.append(msg, nullptr));
    EXPECT_EQ(msg->num_fields, 3);
    EXPECT_TRUE(TipcMsgDestroy(msg));  // caller memory is not freed
  }
  // The inner message was referenced by several messages that are now destroyed, and must still be
  // alive to be destroyed here.
  EXPECT_TRUE(TipcMsgDestroy(inner));
}

// The new size is given in the caller's units and stored in bytes: 3 characters become 4 with the
// NUL, 4 int4 values become 16 and 2 real16 values become 32.
TEST_F(MsgAppendTest, FieldSetSize) {
  static T_INT4 i4[10];
  static T_REAL16 r16[10];
  static char text[] = "0123456789";
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  T_IPC_MSG_FIELD str_field = nullptr;
  ASSERT_TRUE(TipcMsgAppendStrPtr(msg, text, &str_field));
  ASSERT_TRUE(TipcMsgFieldSetSize(str_field, 3));
  EXPECT_EQ(str_field->size, 4);
  T_IPC_MSG_FIELD f = nullptr;
  ASSERT_TRUE(TipcMsgAppendInt4ArrayPtr(msg, i4, 10, &f));
  ASSERT_TRUE(TipcMsgFieldSetSize(f, 4));
  EXPECT_EQ(f->size, 16);
  ASSERT_TRUE(TipcMsgAppendReal16ArrayPtr(msg, r16, 10, &f));
  ASSERT_TRUE(TipcMsgFieldSetSize(f, 2));
  EXPECT_EQ(f->size, 32);
  T_INT4 *ints = nullptr;
  T_INT4 n = 0;
  // Index 1 is the int4 array. Reading it back gives 16 / 4 = 4 elements, so readers see the
  // reduced size and not the 10 first recorded.
  ASSERT_TRUE(TipcMsgSetCurrent(msg, 1));
  ASSERT_TRUE(TipcMsgNextInt4Array(msg, &ints, &n));
  EXPECT_EQ(n, 4);

  // By pointer a message may even refer to itself, which the copying call refuses with 7. Such a
  // field has no size to set, hence error 15.
  ASSERT_TRUE(TipcMsgAppendMsgPtr(msg, msg, &f));
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgFieldSetSize(f, 1));
  EXPECT_EQ(TutErrNumGet(), 15);
  // The error number is not cleared between these calls, but each expects a different one, so a
  // stale value would show.
  EXPECT_FALSE(TipcMsgFieldSetSize(str_field, -1));
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_FALSE(TipcMsgFieldSetSize(nullptr, 1));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

TEST_F(MsgAppendTest, WriteAppendsAndSetsInOrder) {
  static T_INT4 i4[3] = {7, 8, 9};
  static T_STR strs[1] = {const_cast<T_STR>("s")};
  T_IPC_MT time = TipcMtLookupByNum(T_MT_TIME);
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  // The list alternates a tag with its value, arrays take a pointer and a count, and a 0 tag ends
  // it. Variadic promotion applies: the REAL4 value travels as a double and the char as an int,
  // while the INT8 value needs its cast to be passed, and shifted by 40, at full width.
  ASSERT_TRUE(TipcMsgWrite(msg, T_IPC_FT_INT4, 5, T_IPC_FT_STR, "five", T_IPC_FT_INT4_ARRAY, i4, 3,
                           T_IPC_FT_REAL4, 2.5, T_IPC_FT_REAL8, 0.25, T_IPC_FT_INT8, static_cast<T_INT8>(1) << 40,
                           T_IPC_FT_STR_ARRAY, strs, 1, T_IPC_FT_CHAR, 'q', T_IPC_FT_REAL16, 1.5L,
                           T_IPC_FT_DELIVERY_MODE, T_IPC_DELIVERY_SOME, T_IPC_FT_DEST, "/dest", T_IPC_FT_PRIORITY,
                           6, T_IPC_FT_SENDER, "/me", T_IPC_FT_USER_PROP, 12, T_IPC_FT_DEST_SERVER, "srv",
                           T_IPC_FT_SCOPE, "sc", T_IPC_MSG_TAG_LB_MODE, T_IPC_LB_SORTED,
                           T_IPC_MSG_TAG_HEADER_STR_ENCODE, T_TRUE, T_IPC_FT_TYPE, time, 0));
  // Only the nine value tags add fields. The others, from the delivery mode to the type, set
  // properties of the message and leave the count alone.
  EXPECT_EQ(msg->num_fields, 9);
  EXPECT_EQ(msg->delivery_mode, T_IPC_DELIVERY_SOME);
  EXPECT_STREQ(msg->dest, "/dest");
  EXPECT_EQ(msg->priority, 6);
  EXPECT_STREQ(msg->sender, "/me");
  EXPECT_EQ(msg->user_prop, 12);
  ASSERT_EQ(msg->num_dest_servers, 1);
  EXPECT_STREQ(msg->dest_server_list[0], "srv");
  ASSERT_EQ(msg->num_scopes, 1);
  EXPECT_EQ(msg->lb_mode, T_IPC_LB_SORTED);
  EXPECT_EQ(msg->header_encode, 1);
  EXPECT_EQ(msg->type, T_MT_TIME);
  T_REAL4 r4 = 0;
  // Fields are numbered in list order, so index 3 is the REAL4 after the int, the string and the
  // array. The value 2.5 is exact in both widths, which makes the equality check valid.
  ASSERT_TRUE(TipcMsgSetCurrent(msg, 3));
  ASSERT_TRUE(TipcMsgNextReal4(msg, &r4));
  EXPECT_EQ(r4, 2.5f);

  // A failure ends the list; what came before stays.
  for (T_INT4 bad : {19, 20, 21, 22, 31, 34, 200}) {
    SCOPED_TRACE(bad);
    T_IPC_MSG m = TipcMsgCreate(mt_);
    TutErrNumSet(0);
    // The good pair comes first, so a count of 1 shows that it was kept when the tag after it was
    // rejected.
    EXPECT_FALSE(TipcMsgWrite(m, T_IPC_FT_INT4, 1, bad, 0));
    EXPECT_EQ(TutErrNumGet(), 509);
    EXPECT_EQ(m->num_fields, 1);
    EXPECT_TRUE(TipcMsgDestroy(m));
  }
  T_IPC_MSG m = TipcMsgCreate(mt_);
  // The empty destination fails between two INT2 pairs. One field at the end means the first was
  // kept and the second never reached.
  EXPECT_FALSE(TipcMsgWrite(m, T_IPC_FT_INT2, 1, T_IPC_FT_DEST, "", T_IPC_FT_INT2, 2, 0));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_EQ(m->num_fields, 1);
  EXPECT_FALSE(TipcMsgWrite(nullptr, 0));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_TRUE(TipcMsgDestroy(m));
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

}  // namespace
