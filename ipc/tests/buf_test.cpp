// Byte buffers: creation, growth, positions, aligned appends and reads, copies and deletions.
#include <cstring>
#include <string>

#include "qsipc.h"
#include "qstest.h"

namespace {

// Drives the byte buffer calls and checks them through the buffer's own fields: size ends the
// content, current is the read position and max is the capacity. Appends and copies move size of
// the destination, while reads move current of the source. Failures show first in the return
// value, then in the error number, which is read right after the failing call because it is shared
// state.
std::string text(T_IPC_BUF buf) { return std::string(static_cast<char *>(buf->data), buf->size); }

// Writes the bytes and size directly, so a test's starting content doesn't depend on the append
// calls. The caller destroys the buffer.
T_IPC_BUF with(const std::string &s) {
  T_IPC_BUF buf = TipcBufCreate(static_cast<T_INT4>(s.size()) + 1);
  std::memcpy(buf->data, s.data(), s.size());
  buf->size = static_cast<T_INT4>(s.size());
  return buf;
}

// Counts from data, not from current, and checks no bounds. Take the pointer anew after an append,
// since growth may move the data.
char *at(T_IPC_BUF buf, T_INT4 offset) { return static_cast<char *>(buf->data) + offset; }

TEST(BufTest, CreateAndGrow) {
  T_IPC_BUF buf = TipcBufCreate(0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->max, 1024);
  EXPECT_EQ(buf->size, 0);
  EXPECT_EQ(buf->static_flag, 0);
  // Resizing doubles at least once, and until the request fits.
  EXPECT_TRUE(TipcBufResize(buf, 10));
  EXPECT_EQ(buf->max, 2048);
  EXPECT_TRUE(TipcBufResize(buf, 5000));
  // 2048 doubles to 4096, still below 5000, then to 8192.
  EXPECT_EQ(buf->max, 8192);
  EXPECT_FALSE(TipcBufResize(buf, 0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_TRUE(TipcBufDestroy(buf));

  char memory[16];
  T_IPC_BUF fixed = TipcBufCreateStatic(memory, sizeof(memory));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->static_flag, 1);
  EXPECT_FALSE(TipcBufResize(fixed, 32));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  // An aligned append that does not fit a static buffer fails without passing its end.
  EXPECT_NE(TipcBufAppendAligned(fixed, 12, 1), nullptr);
  // 12 bytes used plus 8 makes 20, more than the 16 available, so size must stay 12.
  EXPECT_EQ(TipcBufAppendAligned(fixed, 8, 1), nullptr);
  EXPECT_EQ(fixed->size, 12);
  EXPECT_TRUE(TipcBufDestroy(fixed));

  EXPECT_EQ(TipcBufCreate(-1), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_EQ(TipcBufCreateStatic(nullptr, 8), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcBufCreateStatic(memory, 0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_FALSE(TipcBufDestroy(nullptr));
  EXPECT_FALSE(TipcBufResize(nullptr, 1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST(BufTest, ResetAndRewind) {
  T_IPC_BUF buf = with("0123456789");
  buf->current = 8;
  // Cutting the content to 5 bytes leaves current 8 past the end, so it is pulled back to 5.
  EXPECT_TRUE(TipcBufReset(buf, at(buf, 5)));
  EXPECT_EQ(buf->size, 5);
  EXPECT_EQ(buf->current, 5);
  EXPECT_TRUE(TipcBufRewind(buf, at(buf, 2)));
  EXPECT_EQ(buf->current, 2);
  // Current 2 still lies within the 4 remaining bytes and is kept.
  EXPECT_TRUE(TipcBufReset(buf, at(buf, 4)));
  EXPECT_EQ(buf->current, 2);
  for (T_INT4 outside : {5, -1}) {
    EXPECT_FALSE(TipcBufReset(buf, at(buf, outside)));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
    EXPECT_FALSE(TipcBufRewind(buf, at(buf, outside)));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  }
  // A null position stands for the start of the data.
  EXPECT_TRUE(TipcBufRewind(buf, nullptr));
  EXPECT_EQ(buf->current, 0);
  EXPECT_TRUE(TipcBufReset(buf, nullptr));
  EXPECT_EQ(buf->size, 0);
  TipcBufDestroy(buf);
}

TEST(BufTest, AlignedAppendsAndReads) {
  T_IPC_BUF buf = TipcBufCreate(4);
  std::memset(buf->data, 0x77, 4);
  buf->size = 3;
  // Size 3 rounds up to 8, and 4 more bytes bring it to 12, beyond the 4 bytes asked for at
  // creation.
  char *p = static_cast<char *>(TipcBufAppendAligned(buf, 4, 8));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, at(buf, 8));
  EXPECT_EQ(buf->size, 12);
  EXPECT_GE(buf->max, 12);
  // The bytes skipped for the alignment are zeros.
  for (int i = 3; i < 8; ++i) EXPECT_EQ(*at(buf, i), 0) << i;
  // An alignment of 3 is refused, as it is not a power of two.
  EXPECT_EQ(TipcBufAppendAligned(buf, 1, 3), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TipcBufAppendAligned(buf, -1, 1), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);

  buf->current = 1;
  EXPECT_EQ(TipcBufNextAligned(buf, 4, 4), at(buf, 4));
  EXPECT_EQ(buf->current, 8);
  EXPECT_EQ(TipcBufNextAligned(buf, 4, 8), at(buf, 8));
  EXPECT_EQ(buf->current, 12);
  buf->current = 9;
  // Current 9 rounds up to 12, where no bytes are left. The read fails, yet current stays at the
  // aligned 12, so a failed read can still move the position.
  EXPECT_EQ(TipcBufNextAligned(buf, 4, 4), nullptr);
  EXPECT_EQ(buf->current, 12);
  TipcBufDestroy(buf);
}

TEST(BufTest, CopiesAndDeletions) {
  T_IPC_BUF src = with("abcdefgh");
  T_IPC_BUF dst = TipcBufCreate(1);
  src->current = 5;
  // A size of -1 takes everything from current to the end, here bytes 5 to 7.
  char *copy = static_cast<char *>(TipcBufCopyNext(dst, src, -1));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(text(dst), "fgh");
  EXPECT_EQ(copy, dst->data);
  EXPECT_EQ(src->current, 8);
  src->current = 1;
  ASSERT_NE(TipcBufCopyNext(dst, src, 2), nullptr);
  EXPECT_EQ(text(dst), "fghbc");
  // Current is now 3, leaving 5 bytes, so a request for 6 fails.
  EXPECT_EQ(TipcBufCopyNext(dst, src, 6), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TipcBufCopyNext(dst, src, -2), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);

  ASSERT_NE(TipcBufCopyRange(dst, src, 6, -1), nullptr);
  EXPECT_EQ(text(dst), "fghbcgh");
  // A range of a buffer appended to itself, growing it on the way.
  T_IPC_BUF self = with("xyz");
  ASSERT_NE(TipcBufCopyRange(self, self, 0, 3), nullptr);
  EXPECT_EQ(text(self), "xyzxyz");
  struct Bad {
    T_INT4 start, end, err;
  };
  // The ranges are checked against src's size of 8. Start 4 with end 2 is in bounds but reversed,
  // hence the different error.
  for (Bad b : {Bad{-1, 2, T_ERR_VAL_INVALID}, Bad{0, 9, T_ERR_VAL_INVALID}, Bad{4, 2, T_ERR_VAL_TOO_SMALL},
                Bad{9, -1, T_ERR_VAL_INVALID}}) {
    EXPECT_EQ(TipcBufCopyRange(dst, src, b.start, b.end), nullptr);
    EXPECT_EQ(TutErrNumGet(), b.err);
    EXPECT_FALSE(TipcBufDeleteRange(src, b.start, b.end));
    EXPECT_EQ(TutErrNumGet(), b.err);
  }
  char memory[4];
  T_IPC_BUF fixed = TipcBufCreateStatic(memory, sizeof(memory));
  EXPECT_EQ(TipcBufCopyRange(fixed, src, 0, 5), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);

  src->current = 7;
  EXPECT_TRUE(TipcBufDeleteRange(src, 2, 4));
  EXPECT_EQ(text(src), "abefgh");
  // Unlike a reset, deleting a range leaves current alone, even at 7 with only 6 bytes left.
  EXPECT_EQ(src->current, 7);
  EXPECT_TRUE(TipcBufDeleteRange(src, 0, -1));
  EXPECT_EQ(src->size, 0);
  EXPECT_EQ(TipcBufCopyNext(nullptr, src, 1), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  for (T_IPC_BUF b : {src, dst, self, fixed}) TipcBufDestroy(b);
}

}  // namespace
