// Reading fields: every field type back as written, the read errors, conversion from other
// integer, real and character formats on the first read, TipcMsgRead and traversal.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Writes fields into a message and reads them back through the typed Next calls, TipcMsgRead and
// TipcMsgTraverse. Data from foreign hosts is imitated by appending ordinary fields and then
// changing their bytes and format flags in place, or by switching the message's character format
// between writing and reading. Many tests read twice with a rewind between the passes, because a
// first read may convert a field and the second must find it already converted. The fixture's
// message is destroyed in TearDown; further messages belong to the test that makes them.
class MsgReadTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    mt_ = TipcMtLookupByNum(T_MT_STRING_DATA);
    ASSERT_NE(mt_, nullptr);
    msg_ = TipcMsgCreate(mt_);
  }
  void TearDown() override {
    EXPECT_TRUE(TipcMsgDestroy(msg_));
    QsTest::TearDown();
  }
  // Gives direct access to a field record, without a range check on i. The tests take the pointer
  // after the last append they need, so that it refers to the message's present field area.
  T_IPC_MSG_FIELD field(T_INT4 i) { return &qs::ipc::msg_fields(msg_)[i]; }
  T_IPC_MT mt_ = nullptr;
  T_IPC_MSG msg_ = nullptr;
};

template <typename T>
std::vector<T> as_vector(const T *p, T_INT4 n) {
  // A count of 0 gives an empty vector without looking at p, since reading an empty array may
  // leave the caller's pointer as it was.
  return n > 0 ? std::vector<T>(p, p + n) : std::vector<T>();
}

// One field type and its array form, written and read back, with sizes on both sides of the
// inline limit.
TEST_F(MsgReadTest, EveryTypeReadsBackAsWritten) {
  const std::vector<T_INT2> i2s = {-1, 2, -3, 4, 5};
  const std::vector<T_INT4> i4s = {-100000, 2, 3};
  // -(1 << 50) does not fit in 32 bits, so a value handled as an int4 somewhere on the way would
  // not come back.
  const std::vector<T_INT8> i8s = {-(static_cast<T_INT8>(1) << 50), 7};
  const std::vector<T_REAL4> r4s = {0.5f, -1.5f, 1e30f};
  const std::vector<T_REAL8> r8s = {0.1, -2.0, 1e300};
  const std::vector<T_REAL16> r16s = {0.1L, -3.0L};
  const char bytes[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  T_STR strs[3] = {const_cast<T_STR>("first"), const_cast<T_STR>(""), const_cast<T_STR>("third one")};

  struct RoundTrip {
    const char *name;
    std::function<T_BOOL()> append;
    // Returns nothing because the ASSERT macros leave the enclosing function with a plain return.
    // A failed one therefore ends this check alone, and the loops go on with the next case.
    std::function<void()> read_and_check;
  };
  std::vector<RoundTrip> cases;
  cases.push_back({"char", [&] { return TipcMsgAppendChar(msg_, 'z'); },
                   [&] {
                     char c = 0;
                     ASSERT_TRUE(TipcMsgNextChar(msg_, &c));
                     EXPECT_EQ(c, 'z');
                   }});
  // n is captured by value because the lambdas run long after this loop has ended; the other data
  // is captured by reference and lives until the end of the test.
  for (T_INT4 n : {0, 8, 12}) {
    cases.push_back({"binary", [&, n] { return TipcMsgAppendBinary(msg_, bytes, n); },
                     [&, n] {
                       T_PTR data = nullptr;
                       T_INT4 size = -1;
                       ASSERT_TRUE(TipcMsgNextBinary(msg_, &data, &size));
                       ASSERT_EQ(size, n);
                       EXPECT_EQ(std::memcmp(data, bytes, n), 0);
                     }});
  }
  // With the terminator these take 1, 8, 9 and 39 bytes, so the second just fits into the 8 bytes
  // of a field record's value and the third just does not.
  for (const char *s : {"", "seven77", "eight888", "a much longer string than eight bytes"}) {
    cases.push_back({"str", [&, s] { return TipcMsgAppendStr(msg_, s); },
                     [&, s] {
                       T_STR got = nullptr;
                       ASSERT_TRUE(TipcMsgNextStr(msg_, &got));
                       EXPECT_STREQ(got, s);
                     }});
  }
  // A count of 0 is left to EmptyArraysLeaveTheResultAlone, because reading it does not set the
  // array pointer.
  for (T_INT4 n : {1, 3}) {
    cases.push_back({"str_array", [&, n] { return TipcMsgAppendStrArray(msg_, strs, n); },
                     [&, n] {
                       T_STR *got = nullptr;
                       T_INT4 count = -1;
                       ASSERT_TRUE(TipcMsgNextStrArray(msg_, &got, &count));
                       ASSERT_EQ(count, n);
                       for (T_INT4 i = 0; i < n; ++i) EXPECT_STREQ(got[i], strs[i]);
                     }});
  }
  cases.push_back({"int2", [&] { return TipcMsgAppendInt2(msg_, -12345); },
                   [&] {
                     T_INT2 v = 0;
                     ASSERT_TRUE(TipcMsgNextInt2(msg_, &v));
                     EXPECT_EQ(v, -12345);
                   }});
  cases.push_back({"int4", [&] { return TipcMsgAppendInt4(msg_, -123456789); },
                   [&] {
                     T_INT4 v = 0;
                     ASSERT_TRUE(TipcMsgNextInt4(msg_, &v));
                     EXPECT_EQ(v, -123456789);
                   }});
  cases.push_back({"int8", [&] { return TipcMsgAppendInt8(msg_, -1234567890123456789LL); },
                   [&] {
                     T_INT8 v = 0;
                     ASSERT_TRUE(TipcMsgNextInt8(msg_, &v));
                     EXPECT_EQ(v, -1234567890123456789LL);
                   }});
  cases.push_back({"real4", [&] { return TipcMsgAppendReal4(msg_, 3.25f); },
                   [&] {
                     T_REAL4 v = 0;
                     ASSERT_TRUE(TipcMsgNextReal4(msg_, &v));
                     EXPECT_EQ(v, 3.25f);
                   }});
  cases.push_back({"real8", [&] { return TipcMsgAppendReal8(msg_, -6.5e-200); },
                   [&] {
                     T_REAL8 v = 0;
                     ASSERT_TRUE(TipcMsgNextReal8(msg_, &v));
                     EXPECT_EQ(v, -6.5e-200);
                   }});
  cases.push_back({"real16", [&] { return TipcMsgAppendReal16(msg_, 0.1L); },
                   [&] {
                     T_REAL16 v = 0;
                     ASSERT_TRUE(TipcMsgNextReal16(msg_, &v));
                     EXPECT_EQ(v, 0.1L);
                   }});
// Makes a case for each prefix of the vector, from no elements to all of them. For the five int2
// values that is 0, 2, 4, 6, 8 and 10 bytes, so the lengths cross the 8-byte limit on the way.
#define ARRAY_CASES(Name, vec, T)                                                                         \
  for (T_INT4 n = 0; n <= static_cast<T_INT4>(vec.size()); ++n) {                                         \
    cases.push_back({#Name, [&, n] { return TipcMsgAppend##Name(msg_, vec.data(), n); }, [&, n] {         \
                       T *got = nullptr;                                                                  \
                       T_INT4 count = -1;                                                                 \
                       ASSERT_TRUE(TipcMsgNext##Name(msg_, &got, &count));                                \
                       ASSERT_EQ(count, n);                                                               \
                       EXPECT_EQ(as_vector(got, count), std::vector<T>(vec.begin(), vec.begin() + n)); \
                     }});                                                                                 \
  }
  ARRAY_CASES(Int2Array, i2s, T_INT2)
  ARRAY_CASES(Int4Array, i4s, T_INT4)
  ARRAY_CASES(Int8Array, i8s, T_INT8)
  ARRAY_CASES(Real4Array, r4s, T_REAL4)
  ARRAY_CASES(Real8Array, r8s, T_REAL8)
  ARRAY_CASES(Real16Array, r16s, T_REAL16)
#undef ARRAY_CASES

  // All in one message, then read in order, then again after rewinding.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test at once when an append fails, since the reads depend on the fields lying in
    // exactly this order.
    ASSERT_TRUE(c.append());
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      c.read_and_check();
    }
    // The pass has used up all fields, so one more read must report 508 and not return old data.
    // The rewind after it prepares the second pass and also the clone, which is read from its
    // first field.
    TutErrNumSet(0);
    T_INT4 v;
    EXPECT_FALSE(TipcMsgNextInt4(msg_, &v));
    EXPECT_EQ(TutErrNumGet(), 508);
    ASSERT_TRUE(TipcMsgSetCurrent(msg_, 0));
  }
  // Also after a copy.
  T_IPC_MSG copy = TipcMsgClone(msg_);
  // The stored checks read through the member msg_, so swapping the pointers lets the same checks
  // run on the clone.
  std::swap(copy, msg_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.read_and_check();
  }
  // Swapped back before the destroy, so that TearDown finds the fixture's own message in msg_.
  std::swap(copy, msg_);
  EXPECT_TRUE(TipcMsgDestroy(copy));
}

TEST_F(MsgReadTest, ReadErrors) {
  ASSERT_TRUE(TipcMsgAppendInt4(msg_, 99));
  T_INT2 i2 = 0;
  T_INT4 i4 = 0;
  TutErrNumSet(0);
  // A request for the wrong type gives 510 and does not move the position, so the caller can still
  // read the field with the right call.
  EXPECT_FALSE(TipcMsgNextInt2(msg_, &i2));
  EXPECT_EQ(TutErrNumGet(), 510);
  EXPECT_EQ(msg_->field_data_buf.current, 0);
  EXPECT_FALSE(TipcMsgNextInt4(msg_, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  T_INT4 *array = nullptr;
  EXPECT_FALSE(TipcMsgNextInt4Array(msg_, &array, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  T_IPC_FT type = T_IPC_FT_INVALID;
  // Asking for the type does not step over the field: the read that follows still gets the 99.
  ASSERT_TRUE(TipcMsgNextType(msg_, &type));
  EXPECT_EQ(type, T_IPC_FT_INT4);
  ASSERT_TRUE(TipcMsgNextInt4(msg_, &i4));
  EXPECT_EQ(i4, 99);
  EXPECT_FALSE(TipcMsgNextInt4(msg_, &i4));
  EXPECT_EQ(TutErrNumGet(), 508);
  // One 16-byte record has been read. The failed read at the end leaves the position there and
  // does not run past it.
  EXPECT_EQ(msg_->field_data_buf.current, 16);
  EXPECT_FALSE(TipcMsgNextType(msg_, &type));
  EXPECT_EQ(TutErrNumGet(), 508);
  // The position is at the end here, yet the answer is 3 and not 508, so the result pointer is
  // checked first.
  EXPECT_FALSE(TipcMsgNextType(msg_, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TipcMsgNextInt4(nullptr, &i4));
  EXPECT_EQ(TutErrNumGet(), 3);
  T_IPC_MSG dead = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgDestroy(dead));
  EXPECT_FALSE(TipcMsgNextInt4(dead, &i4));
  EXPECT_EQ(TutErrNumGet(), 507);
}

TEST_F(MsgReadTest, EmptyArraysLeaveTheResultAlone) {
  T_STR strs[1] = {nullptr};
  ASSERT_TRUE(TipcMsgAppendStrArray(msg_, strs, 0));
  // Its address is a recognisable start value: the pointer must still equal it after the read,
  // which reports the empty array through the count alone.
  T_STR sentinel[1] = {nullptr};
  T_STR *array = sentinel;
  T_INT4 n = -1;
  ASSERT_TRUE(TipcMsgNextStrArray(msg_, &array, &n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(array, sentinel);

  // An empty message array as a packet carries it: a count of 0 at an offset.
  ASSERT_TRUE(TipcMsgAppendBinary(msg_, "\0\0\0\0\0\0\0\0\0", 9));
  // The nine bytes appended above are too many for the field record, so they lie at an offset.
  // Changing the type and setting the size to 8 then makes the field look like an array that
  // arrived in a packet.
  T_IPC_MSG_FIELD f = field(1);
  f->type = T_IPC_FT_MSG_ARRAY;
  f->size = 8;
  // Starts out non-null, so that the null pointer afterwards proves a write. This differs from the
  // string array above, whose pointer is left alone.
  T_IPC_MSG *msgs = reinterpret_cast<T_IPC_MSG *>(sentinel);
  ASSERT_TRUE(TipcMsgNextMsgArray(msg_, &msgs, &n));
  EXPECT_EQ(msgs, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f->type, T_IPC_FT_MSG_ARRAY);
  // The empty array stays in its packed form; reading it builds no messages and leaves the field
  // unchanged.
  EXPECT_EQ(f->flags & T_MSG_FIELD_FORM_MASK, T_MSG_FIELD_OFFSET);
}

TEST_F(MsgReadTest, NestedMessagesReadTheSameEachTime) {
  T_IPC_MSG inner = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendInt4(inner, 5));
  T_IPC_MSG arr[2] = {inner, inner};
  ASSERT_TRUE(TipcMsgAppendMsg(msg_, inner));
  ASSERT_TRUE(TipcMsgAppendMsgArray(msg_, arr, 2));
  ASSERT_TRUE(TipcMsgDestroy(inner));
  T_IPC_MSG first = nullptr;
  T_IPC_MSG second = nullptr;
  ASSERT_TRUE(TipcMsgNextMsg(msg_, &first));
  ASSERT_TRUE(TipcMsgSetCurrent(msg_, 0));
  ASSERT_TRUE(TipcMsgNextMsg(msg_, &second));
  // The second read gives the same message again and not a new one, so a caller may keep the
  // pointer while the outer message lives.
  EXPECT_EQ(first, second);
  TutErrNumSet(0);
  // The nested message belongs to the outer one and cannot be destroyed through the pointer; the
  // attempt is refused with 28.
  EXPECT_FALSE(TipcMsgDestroy(first));
  EXPECT_EQ(TutErrNumGet(), 28);
  T_IPC_MSG *msgs = nullptr;
  T_INT4 n = 0;
  ASSERT_TRUE(TipcMsgNextMsgArray(msg_, &msgs, &n));
  ASSERT_EQ(n, 2);
  // Both elements came from the same inner message, yet each is a copy of its own, with its own
  // read position.
  EXPECT_NE(msgs[0], msgs[1]);
  T_INT4 v = 0;
  ASSERT_TRUE(TipcMsgNextInt4(msgs[1], &v));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(msgs[1]->read_only, 1);
}

// Integers and real16 values written by a host of the other byte order.
TEST_F(MsgReadTest, OtherByteOrderConvertsOnce) {
  // The bytes of these values all differ, so a swap that is left out or done with the wrong width
  // changes the result.
  ASSERT_TRUE(TipcMsgAppendInt2(msg_, 0x0102));
  ASSERT_TRUE(TipcMsgAppendInt4(msg_, 0x01020304));
  ASSERT_TRUE(TipcMsgAppendInt8(msg_, 0x0102030405060708LL));
  const T_INT4 ints[3] = {1, -2, 0x7f000001};
  ASSERT_TRUE(TipcMsgAppendInt4Array(msg_, ints, 3));
  ASSERT_TRUE(TipcMsgAppendReal16(msg_, 1.25L));
  const T_INT2 shorts[2] = {0x1234, -2};
  ASSERT_TRUE(TipcMsgAppendInt2Array(msg_, shorts, 2));
  // The element width of each field, in the order of the appends above. An array is reversed
  // element by element, not as one block, and the list has to be kept in step with the appends.
  const T_INT4 widths[6] = {2, 4, 8, 4, 16, 2};
  for (T_INT4 i = 0; i < 6; ++i) {
    T_IPC_MSG_FIELD f = field(i);
    // Flipping the bit, instead of setting it, marks the field as foreign on hosts of both byte
    // orders.
    f->flags ^= T_MSG_FIELD_INT_BIG_ENDIAN;
    auto *p = static_cast<unsigned char *>(qs::ipc::field_data(msg_, f));
    // On a little-endian host 0x01020304 is stored as 04 03 02 01 and becomes 01 02 03 04, just as
    // a big-endian writer would have left it.
    for (T_INT4 k = 0; k < f->size; k += widths[i]) std::reverse(p + k, p + k + widths[i]);
  }
  // The second pass reads the same fields again. If the first had converted the bytes without
  // updating the flag, they would be swapped back here.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    T_INT2 i2 = 0;
    T_INT4 i4 = 0;
    T_INT8 i8 = 0;
    T_INT4 *i4s = nullptr;
    T_REAL16 r16 = 0;
    T_INT2 *i2s = nullptr;
    T_INT4 n = 0;
    T_INT4 m = 0;
    ASSERT_TRUE(TipcMsgNextInt2(msg_, &i2));
    ASSERT_TRUE(TipcMsgNextInt4(msg_, &i4));
    ASSERT_TRUE(TipcMsgNextInt8(msg_, &i8));
    ASSERT_TRUE(TipcMsgNextInt4Array(msg_, &i4s, &n));
    ASSERT_TRUE(TipcMsgNextReal16(msg_, &r16));
    ASSERT_TRUE(TipcMsgNextInt2Array(msg_, &i2s, &m));
    EXPECT_EQ(i2, 0x0102);
    EXPECT_EQ(i4, 0x01020304);
    EXPECT_EQ(i8, 0x0102030405060708LL);
    EXPECT_EQ(as_vector(i4s, n), std::vector<T_INT4>(ints, ints + 3));
    EXPECT_EQ(r16, 1.25L);
    EXPECT_EQ(as_vector(i2s, m), std::vector<T_INT2>(shorts, shorts + 2));
    for (T_INT4 i = 0; i < 6; ++i) {
      // After the read the flag names the local byte order again, which is what keeps the next
      // read from converting.
      EXPECT_EQ(field(i)->flags & T_MSG_FIELD_INT_BIG_ENDIAN, TutGetIntFormat() == T_INT_BIG_ENDIAN ? 0x08 : 0);
    }
    ASSERT_TRUE(TipcMsgSetCurrent(msg_, 0));
  }
}

// Reals written in another real format: the bytes of the writer's format go in, the local
// value comes out, and the field then records the local formats.
TEST_F(MsgReadTest, OtherRealFormatsConvert) {
  struct Case {
    const char *name;
    T_IPC_FT type;
    // Needed for reals as well: the byte order in which the writer stored the value is kept apart
    // from its real format.
    T_INT4 int_format;
    T_INT4 real_format;
    // One element exactly as it lies in the writer's memory. Its length, 4 or 8, is also the step
    // used to fill the array field.
    std::vector<unsigned char> bytes;
    T_REAL8 value;
  };
  // The -100.0 worked out: 0xC2 is the sign bit and the exponent 0x42, which is 66 - 64 = 2, and
  // the fraction 0x64 is 100/256. That gives 100/256 * 16^2 = 100, with a minus sign.
  const std::vector<Case> cases = {
      // IBM System/370: 1.0 is 0x41100000..., big-endian.
      {"real8 ibm", T_IPC_FT_REAL8, T_INT_BIG_ENDIAN, T_REAL_IBM_370, {0x41, 0x10, 0, 0, 0, 0, 0, 0}, 1.0},
      {"real4 ibm", T_IPC_FT_REAL4, T_INT_BIG_ENDIAN, T_REAL_IBM_370, {0xC2, 0x64, 0, 0}, -100.0},
      // DEC F (both DEC codes for 4-byte reals): 1.0 is the words 0x4080 0x0000, little-endian.
      {"real4 dec d", T_IPC_FT_REAL4, T_INT_LITTLE_ENDIAN, T_REAL_DEC_D, {0x80, 0x40, 0, 0}, 1.0},
      {"real4 dec g", T_IPC_FT_REAL4, T_INT_LITTLE_ENDIAN, T_REAL_DEC_G, {0x80, 0x40, 0, 0}, 1.0},
      // DEC G: 1.0 is the words 0x4010 0 0 0.
      {"real8 dec g", T_IPC_FT_REAL8, T_INT_LITTLE_ENDIAN, T_REAL_DEC_G, {0x10, 0x40, 0, 0, 0, 0, 0, 0}, 1.0},
      // DEC D: 1.0 is the words 0x4080 0 0 0.
      {"real8 dec d", T_IPC_FT_REAL8, T_INT_LITTLE_ENDIAN, T_REAL_DEC_D, {0x80, 0x40, 0, 0, 0, 0, 0, 0}, 1.0},
      // IEEE from a big-endian host.
      {"real8 ieee big", T_IPC_FT_REAL8, T_INT_BIG_ENDIAN, T_REAL_IEEE, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 1.5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    T_IPC_MSG msg = TipcMsgCreate(mt_);
    // The zeros only create fields of the right type and size; the loop below overwrites their
    // bytes.
    const T_REAL8 zeros8[2] = {};
    const T_REAL4 zeros4[2] = {};
    if (c.type == T_IPC_FT_REAL8) {
      ASSERT_TRUE(TipcMsgAppendReal8(msg, 0.0));
      ASSERT_TRUE(TipcMsgAppendReal8Array(msg, zeros8, 2));
    } else {
      ASSERT_TRUE(TipcMsgAppendReal4(msg, 0.0f));
      ASSERT_TRUE(TipcMsgAppendReal4Array(msg, zeros4, 2));
    }
    // Field 0 holds a single value and field 1 an array of two, so both read paths meet the
    // foreign format.
    for (T_INT4 i = 0; i < 2; ++i) {
      T_IPC_MSG_FIELD f = &qs::ipc::msg_fields(msg)[i];
      // The append recorded the local formats. Both have to be cleared first, or the bits of the
      // case would be mixed with them.
      f->flags &= ~(T_MSG_FIELD_INT_BIG_ENDIAN | T_MSG_FIELD_REAL_FORMAT_MASK);
      if (c.int_format == T_INT_BIG_ENDIAN) f->flags |= T_MSG_FIELD_INT_BIG_ENDIAN;
      f->flags |= c.real_format << T_MSG_FIELD_REAL_FORMAT_SHIFT;
      auto *p = static_cast<unsigned char *>(qs::ipc::field_data(msg, f));
      // Runs once for the single value and twice for the array.
      for (T_INT4 k = 0; k < f->size; k += static_cast<T_INT4>(c.bytes.size())) {
        std::memcpy(p + k, c.bytes.data(), c.bytes.size());
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      if (c.type == T_IPC_FT_REAL8) {
        T_REAL8 v = 0;
        T_REAL8 *vs = nullptr;
        T_INT4 n = 0;
        ASSERT_TRUE(TipcMsgNextReal8(msg, &v));
        ASSERT_TRUE(TipcMsgNextReal8Array(msg, &vs, &n));
        // Exact comparison is right here, because the values in the table can be represented
        // without rounding in the formats on both sides.
        EXPECT_EQ(v, c.value);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(vs[0], c.value);
        EXPECT_EQ(vs[1], c.value);
      } else {
        T_REAL4 v = 0;
        T_REAL4 *vs = nullptr;
        T_INT4 n = 0;
        ASSERT_TRUE(TipcMsgNextReal4(msg, &v));
        ASSERT_TRUE(TipcMsgNextReal4Array(msg, &vs, &n));
        EXPECT_EQ(v, static_cast<T_REAL4>(c.value));
        ASSERT_EQ(n, 2);
        EXPECT_EQ(vs[1], static_cast<T_REAL4>(c.value));
      }
      for (T_INT4 i = 0; i < 2; ++i) {
        T_IPC_MSG_FIELD f = &qs::ipc::msg_fields(msg)[i];
        // Byte order and real format must both read as local now. The second pass relies on it:
        // converting local bytes once more would spoil the value.
        EXPECT_EQ((f->flags & T_MSG_FIELD_REAL_FORMAT_MASK) >> T_MSG_FIELD_REAL_FORMAT_SHIFT, TutGetRealFormat());
        EXPECT_EQ((f->flags & T_MSG_FIELD_INT_BIG_ENDIAN) != 0, TutGetIntFormat() == T_INT_BIG_ENDIAN);
      }
      ASSERT_TRUE(TipcMsgSetCurrent(msg, 0));
    }
    EXPECT_TRUE(TipcMsgDestroy(msg));
  }
}

// Text written in EBCDIC (code page 37) and read by a message in code page 437 goes through
// the direct map between the two, in place.
TEST_F(MsgReadTest, CharacterFormatsByDirectMap) {
  // A field keeps the character format that the message had when it was appended. The first four
  // are therefore marked 37, and the switch to 437 further down changes what the reader wants but
  // not those fields.
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 37));
  ASSERT_TRUE(TipcMsgAppendChar(msg_, '\xC1'));
  // Two characters and the terminator fit into the field record, while the nine characters of the
  // next string do not, so the map is applied in both places.
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "\xC8\xC9"));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9"));
  T_STR strs[2] = {const_cast<T_STR>("\xC1"), const_cast<T_STR>("\xC2\xC3")};
  ASSERT_TRUE(TipcMsgAppendStrArray(msg_, strs, 2));
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 437));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "A"));
  for (int pass = 0; pass < 2; ++pass) {
    char c = 0;
    T_STR s = nullptr;
    T_STR t = nullptr;
    T_STR *array = nullptr;
    T_INT4 n = 0;
    ASSERT_TRUE(TipcMsgNextChar(msg_, &c));
    EXPECT_EQ(c, 'A');
    ASSERT_TRUE(TipcMsgNextStr(msg_, &s));
    EXPECT_STREQ(s, "HI");
    ASSERT_TRUE(TipcMsgNextStr(msg_, &t));
    EXPECT_STREQ(t, "ABCDEFGHI");
    ASSERT_TRUE(TipcMsgNextStrArray(msg_, &array, &n));
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(array[0], "A");
    EXPECT_STREQ(array[1], "BC");
    // The fields now carry the reader's format. Without that the second pass would map text that
    // is already in 437 once more.
    for (T_INT4 i = 0; i < 4; ++i) EXPECT_EQ(field(i)->char_format, 437);
    // Done in the first pass only, because this read turns the fifth field into format 1 and it
    // would no longer start from 437.
    if (pass == 0) {
      // A one-call character format: 437 to 1 exchanges the letters' case.
      ASSERT_TRUE(TipcMsgNextStrCharFormat(msg_, &s, 1));
      EXPECT_STREQ(s, "a");
      EXPECT_EQ(field(4)->char_format, 1);
      // A format given for a single call converts the field but leaves the message's own setting
      // alone.
      EXPECT_EQ(msg_->char_format, 437);
    }
    ASSERT_TRUE(TipcMsgSetCurrent(msg_, 0));
  }
}

TEST_F(MsgReadTest, CharacterWithoutDirectMapStaysUnread) {
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 850));
  ASSERT_TRUE(TipcMsgAppendChar(msg_, 'x'));
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 1));
  // A marker value: it must still be there after the failed read, which shows that this failure
  // reports no error number of its own.
  TutErrNumSet(1234);
  char c = 0;
  EXPECT_FALSE(TipcMsgNextChar(msg_, &c));
  EXPECT_EQ(TutErrNumGet(), 1234);
  // Nothing has moved or changed, so the character can still be read in another way. Strings
  // behave differently, as FailedConversionCountsAsRead shows.
  EXPECT_EQ(msg_->field_data_buf.current, 0);
  EXPECT_EQ(field(0)->char_format, 850);
  // Asking for the format in which the character is stored needs no conversion and succeeds.
  ASSERT_TRUE(TipcMsgNextCharCharFormat(msg_, &c, 850));
  EXPECT_EQ(c, 'x');
}

// Writes a character-set table file of a single-byte format mapping ASCII to itself, in the
// layout the character-format loader reads: the name line, a big-endian count, one skipped
// byte, then (source, Unicode) pairs of big-endian 4-byte numbers.
void write_ascii_table(const std::string &dir, const std::string &file, const std::string &name) {
  std::filesystem::create_directories(dir);
  // Binary mode keeps the numbers exactly as written, including bytes that happen to equal a
  // newline.
  std::ofstream out(dir + "/" + file, std::ios::binary);
  out << name << '\n';
  // The most significant byte goes first whatever the host's order is: 128 becomes 00 00 00 80.
  auto be32 = [&](uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.write(b, 4);
  };
  // The count must equal the number of pairs that follow. After the name line the file has 4 + 1 +
  // 128 * 8 = 1029 bytes.
  be32(128);
  out.put('\0');
  for (uint32_t cp = 0; cp < 128; ++cp) {
    be32(cp);
    be32(cp);
  }
}

// 16-bit Unicode text in host order, as a string of bytes with its zero unit.
std::string unicode(const std::string &ascii) {
  std::string out;
  for (char ch : ascii) {
    // The step through unsigned char keeps a character above 127 from being widened as a negative
    // number.
    uint16_t u = static_cast<unsigned char>(ch);
    out.append(reinterpret_cast<const char *>(&u), 2);
  }
  // The end is a whole 16-bit zero, so "abc" takes 3 * 2 + 2 = 8 bytes.
  out.append(2, '\0');
  return out;
}

TEST_F(MsgReadTest, CharacterFormatsThroughUnicode) {
  // The two variables have to match the place where the table is written below, lib/testarch under
  // the test's own directory. They are set before the first read that needs the table.
  setenv("QSHOME", dir().c_str(), 1);
  setenv("QSARCH", "testarch", 1);
  write_ascii_table(dir() + "/lib/testarch", "cp00437.bin", "CP00437");
  // Code page 437 text read by a message in 16-bit Unicode (25000): no direct map, so the
  // strings are converted into new ones that the message then owns.
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 437));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "abc"));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "a longer string"));
  T_STR strs[2] = {const_cast<T_STR>("xy"), const_cast<T_STR>("z")};
  ASSERT_TRUE(TipcMsgAppendStrArray(msg_, strs, 2));
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 25000));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    T_STR s = nullptr;
    ASSERT_TRUE(TipcMsgNextStr(msg_, &s));
    // The length is given explicitly because 16-bit text contains zero bytes; a comparison as a C
    // string would end after the first letter.
    EXPECT_EQ(std::string(s, 8), unicode("abc"));
    // The field records the size of the converted string and no longer the 4 bytes of the original
    // "abc".
    EXPECT_EQ(field(0)->size, 8);
    ASSERT_TRUE(TipcMsgNextStr(msg_, &s));
    // Fifteen characters and the zero unit make 16 * 2 = 32 bytes.
    EXPECT_EQ(std::string(s, 32), unicode("a longer string"));
    T_STR *array = nullptr;
    T_INT4 n = 0;
    ASSERT_TRUE(TipcMsgNextStrArray(msg_, &array, &n));
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(array[0], 6), unicode("xy"));
    EXPECT_EQ(std::string(array[1], 4), unicode("z"));
    // Marked as converted, so the second pass returns the same strings without going through the
    // table again.
    for (T_INT4 i = 0; i < 3; ++i) EXPECT_EQ(field(i)->char_format, 25000);
    ASSERT_TRUE(TipcMsgSetCurrent(msg_, 0));
  }
  // The message is marked as fragmented once it holds converted strings of its own.
  EXPECT_EQ(msg_->fragmented, 1);
  // The copies hold the converted values too.
  T_IPC_MSG copy = TipcMsgClone(msg_);
  T_STR s = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(copy, &s));
  EXPECT_EQ(std::string(s, 8), unicode("abc"));
  EXPECT_TRUE(TipcMsgDestroy(copy));
}

TEST_F(MsgReadTest, FailedConversionCountsAsRead) {
  // Code page 1 converts only through its direct maps to and from 437.
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 1));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "text"));
  T_STR strs[1] = {const_cast<T_STR>("text")};
  ASSERT_TRUE(TipcMsgAppendStrArray(msg_, strs, 1));
  // There is no direct map from 1 to 850, and 1 has no way through Unicode either, so both reads
  // below have to fail.
  ASSERT_TRUE(TipcMsgSetCharFormat(msg_, 850));
  TutErrNumSet(0);
  T_STR s = nullptr;
  EXPECT_FALSE(TipcMsgNextStr(msg_, &s));
  // Some error must be reported, but the test does not depend on which one.
  EXPECT_NE(TutErrNumGet(), 0);
  // The position has moved past the string although no value came back. A caller that wants to try
  // again has to set the position back first.
  EXPECT_EQ(msg_->field_data_buf.current, 16);
  T_STR *array = nullptr;
  T_INT4 n = 0;
  EXPECT_FALSE(TipcMsgNextStrArray(msg_, &array, &n));
  // The same holds for an array: its failed read moves the position by another 16-byte record, to
  // 32.
  EXPECT_EQ(msg_->field_data_buf.current, 32);
}

TEST_F(MsgReadTest, ReadTags) {
  T_IPC_MT time = TipcMtLookupByNum(T_MT_TIME);
  const T_INT4 ints[2] = {3, 4};
  // Field tags and header tags are mixed in one list that ends with 0. The first four entries
  // become fields, while the destination, sender, priority, user property and type go into the
  // header.
  ASSERT_TRUE(TipcMsgWrite(msg_, T_IPC_FT_STR, "name", T_IPC_FT_INT4_ARRAY, ints, 2, T_IPC_FT_REAL8, 0.5,
                           T_IPC_FT_BINARY, "bin", 3, T_IPC_FT_DEST, "/d", T_IPC_FT_SENDER, "/s",
                           T_IPC_FT_PRIORITY, 3, T_IPC_FT_USER_PROP, 77, T_IPC_FT_TYPE, time, 0));
  ASSERT_TRUE(TipcMsgSetDeliveryTimeout(msg_, 9.0));
  T_STR name = nullptr;
  T_INT4 *array = nullptr;
  T_INT4 n = 0;
  T_REAL8 r8 = 0;
  T_PTR bin = nullptr;
  T_INT4 bin_size = 0;
  T_STR dest = nullptr;
  T_STR sender = nullptr;
  T_INT2 priority = 0;
  T_INT4 user_prop = 0;
  T_IPC_MT type = nullptr;
  T_REAL8 timeout = 0;
  // These three start with values other than the expected ones, so a tag that wrote nothing would
  // be noticed.
  T_IPC_LB_MODE lb = T_IPC_LB_SORTED;
  T_BOOL encode = T_TRUE;
  T_IPC_DELIVERY_MODE mode = T_IPC_DELIVERY_ALL;
  // The pointers pass through a variable argument list, where the compiler cannot check them. Each
  // must have exactly the type that its tag writes, such as a T_INT2 for the priority, and the
  // array and binary tags take a second pointer for the count or size.
  ASSERT_TRUE(TipcMsgRead(msg_, T_IPC_FT_STR, &name, T_IPC_FT_INT4_ARRAY, &array, &n, T_IPC_FT_REAL8, &r8,
                          T_IPC_FT_BINARY, &bin, &bin_size, T_IPC_FT_DEST, &dest, T_IPC_FT_SENDER, &sender,
                          T_IPC_FT_PRIORITY, &priority, T_IPC_FT_USER_PROP, &user_prop, T_IPC_FT_TYPE, &type,
                          T_IPC_FT_DELIVERY_TIMEOUT, &timeout, T_IPC_MSG_TAG_LB_MODE, &lb,
                          T_IPC_MSG_TAG_HEADER_STR_ENCODE, &encode, T_IPC_FT_DELIVERY_MODE, &mode, 0));
  EXPECT_STREQ(name, "name");
  EXPECT_EQ(as_vector(array, n), std::vector<T_INT4>(ints, ints + 2));
  EXPECT_EQ(r8, 0.5);
  EXPECT_EQ(std::string(static_cast<char *>(bin), bin_size), "bin");
  EXPECT_STREQ(dest, "/d");
  EXPECT_STREQ(sender, "/s");
  EXPECT_EQ(priority, 3);
  EXPECT_EQ(user_prop, 77);
  EXPECT_EQ(type, time);
  EXPECT_EQ(timeout, 9.0);
  EXPECT_EQ(lb, T_IPC_LB_NONE);
  EXPECT_EQ(encode, T_FALSE);
  EXPECT_EQ(mode, T_IPC_DELIVERY_BEST_EFFORT);

  // The first failure ends the list; the fields read before it stay read.
  for (T_INT4 bad : {19, 22, 29, 30, 34}) {
    SCOPED_TRACE(bad);
    // Rewound for each tag, so that the string can be read again and 16 always means one field
    // read.
    ASSERT_TRUE(TipcMsgSetCurrent(msg_, 0));
    TutErrNumSet(0);
    EXPECT_FALSE(TipcMsgRead(msg_, T_IPC_FT_STR, &name, bad, &name, 0));
    EXPECT_EQ(TutErrNumGet(), 509);
    EXPECT_EQ(msg_->field_data_buf.current, 16);
  }
  ASSERT_TRUE(TipcMsgSetCurrent(msg_, 0));
  // The second field is an int4 array, so asking for a single int4 fails with 510 for the wrong
  // type, not with the 509 of a refused tag.
  EXPECT_FALSE(TipcMsgRead(msg_, T_IPC_FT_STR, &name, T_IPC_FT_INT4, &user_prop, 0));
  EXPECT_EQ(TutErrNumGet(), 510);
  EXPECT_FALSE(TipcMsgRead(nullptr, 0));
  EXPECT_EQ(TutErrNumGet(), 3);
}

// What the callback saw for one field: its type, the value as text and the reported size, or -1
// where no size was given.
struct Visit {
  T_INT2 type;
  std::string value;
  T_INT4 size;
};

TEST_F(MsgReadTest, TraverseVisitsEveryField) {
  T_INT4 ints[3] = {1, 2, 3};
  ASSERT_TRUE(TipcMsgAppendInt4(msg_, 42));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "hello"));
  ASSERT_TRUE(TipcMsgAppendInt4Array(msg_, ints, 3));
  ASSERT_TRUE(TipcMsgAppendBinary(msg_, "xyz", 3));
  ASSERT_TRUE(TipcMsgAppendReal8(msg_, 2.0));
  ASSERT_TRUE(TipcMsgNextInt4(msg_, &ints[0]));  // the walk starts at the first field anyway

  std::vector<Visit> visits;
  // Captures nothing and gets the vector through arg, the pointer that TipcMsgTraverse hands on to
  // each call.
  auto record = [](T_IPC_MSG msg, T_IPC_MSG_TRAV trav, T_PTR arg) -> T_PTR {
    auto *v = static_cast<std::vector<Visit> *>(arg);
    // The size pointer is null for single numbers, so it is tested before it is read.
    Visit visit{*trav->type, "", trav->size != nullptr ? *trav->size : -1};
    // What value points to depends on the type: the number itself, the first character of a
    // string, or the first element of an array. The binary data has no terminator and needs the
    // size.
    switch (*trav->type) {
      case T_IPC_FT_INT4:
        visit.value = std::to_string(*static_cast<T_INT4 *>(trav->value));
        break;
      case T_IPC_FT_STR:
        visit.value = static_cast<T_STR>(trav->value);
        break;
      case T_IPC_FT_INT4_ARRAY:
        visit.value = std::to_string(static_cast<T_INT4 *>(trav->value)[2]);
        break;
      case T_IPC_FT_BINARY:
        visit.value = std::string(static_cast<char *>(trav->value), *trav->size);
        break;
      case T_IPC_FT_REAL8:
        visit.value = std::to_string(*static_cast<T_REAL8 *>(trav->value));
        break;
      default:
        break;
    }
    EXPECT_EQ(trav->field->type, *trav->type);
    v->push_back(visit);
    // NULL asks the walk to go on.
    return nullptr;
  };
  TutErrNumSet(0);
  EXPECT_EQ(TipcMsgTraverse(msg_, record, &visits), nullptr);
  // Reaching the last field is the normal end, so the 508 that a Next call reports there must not
  // be left behind.
  EXPECT_EQ(TutErrNumGet(), 0);
  ASSERT_EQ(visits.size(), 5u);
  EXPECT_EQ(visits[0].value, "42");
  EXPECT_EQ(visits[0].size, -1);
  EXPECT_EQ(visits[1].value, "hello");
  EXPECT_EQ(visits[2].value, "3");
  EXPECT_EQ(visits[2].size, 3);
  EXPECT_EQ(visits[3].value, "xyz");
  EXPECT_EQ(visits[3].size, 3);
  EXPECT_EQ(visits[4].value, std::to_string(2.0));
  // The position was behind the first field before the walk. Afterwards it is 0, so the walk
  // resets it and does not restore it.
  EXPECT_EQ(msg_->field_data_buf.current, 0);

  // A result other than NULL ends the walk and comes back; the read position is reset.
  T_INT4 calls = 0;
  auto stop_at_second = [](T_IPC_MSG, T_IPC_MSG_TRAV, T_PTR arg) -> T_PTR {
    auto *n = static_cast<T_INT4 *>(arg);
    // Returns its own argument on the second call, which makes the result easy to recognise as the
    // address of calls.
    return ++*n == 2 ? arg : nullptr;
  };
  EXPECT_EQ(TipcMsgTraverse(msg_, stop_at_second, &calls), &calls);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(msg_->field_data_buf.current, 0);

  // A field of an unknown type is stepped over with a warning.
  field(1)->type = 40;
  visits.clear();
  {
    OutputCapture out;
    EXPECT_EQ(TipcMsgTraverse(msg_, record, &visits), nullptr);
    // The offset is that of the field record: the second field starts after one record of 16
    // bytes.
    EXPECT_EQ(out.text(), "WARNING: TipcMsgTraverse: Unknown field type, 40 at offset 16.\n");
  }
  EXPECT_EQ(visits.size(), 4u);
  // Gives the field its real type back before the message is used again and destroyed.
  field(1)->type = T_IPC_FT_STR;

  // A walk without a callback and one without a message both return NULL, the same as a completed
  // walk, so only the error number tells them apart.
  EXPECT_EQ(TipcMsgTraverse(msg_, nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_EQ(TipcMsgTraverse(nullptr, record, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
}

}  // namespace
