// The wire packet: hand-written packets, both byte orders, foreign formats, unpacking copied and
// in place, and the refusal of packets that do not hold together.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qstest.h"
#include "tests/support/packet_support.h"
#include "wire_internal.h"

namespace {

using namespace packet_support;
using qstest::QsTest;

// Returns a value, so it uses EXPECT_NE: GoogleTest's ASSERT macros return without a value and
// compile only in void functions. If the lookup fails the test is marked failed but carries on
// with a null type.
T_IPC_MT mt(T_INT4 num) {
  T_IPC_MT t = TipcMtLookupByNum(num);
  EXPECT_NE(t, nullptr);
  return t;
}

// A message of the type with priority 0 on a record whose buffers hold stale bytes: the free
// list hands out the record destroyed last, so the packer's zeros are really written.
T_IPC_MSG fresh(T_INT4 type) {
  // The dirty record takes 3000 bytes of 0xAA as binary data, then the same bytes as a string.
  // Nothing may create or destroy a message between its destruction and the TipcMsgCreate of the
  // requested type, or another record would be handed out and the stale bytes would not be under
  // test.
  T_IPC_MSG dirty = TipcMsgCreate(mt(T_MT_STRING_DATA));
  std::vector<char> junk(3000, static_cast<char>(0xAA));
  TipcMsgAppendBinary(dirty, junk.data(), static_cast<T_INT4>(junk.size()));
  // TipcMsgAppendStr gets no length, so the junk needs a NUL as its last byte to be a valid C
  // string.
  junk.back() = '\0';
  TipcMsgAppendStr(dirty, junk.data());
  TipcMsgDestroy(dirty);
  T_IPC_MSG msg = TipcMsgCreate(mt(type));
  EXPECT_TRUE(TipcMsgSetPriority(msg, 0));
  return msg;
}

// No fields at all, only the priority set by fresh. Packed it takes 56 bytes, a 40-byte header and
// 16 bytes of extensions, which is why it fills bytes 120 to 175 when nested_message carries it.
T_IPC_MSG empty_message() { return fresh(T_MT_KEEP_ALIVE_CALL); }

// Packs to 200 bytes: the header in 0 to 39, extensions in 40 to 79, five 16-byte field
// descriptors in 80 to 159 and 40 bytes of data. Other tests use these offsets as plain numbers,
// so a changed property or field here means changing the hex files and those numbers too.
T_IPC_MSG fields_message() {
  T_IPC_MSG msg = fresh(T_MT_NUMERIC_DATA);
  TipcMsgSetDest(msg, "/a/b");
  TipcMsgSetSender(msg, "/x");
  TipcMsgSetPriority(msg, 3);
  TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_SOME);
  TipcMsgSetSeqNum(msg, 5);
  TipcMsgSetUserProp(msg, 7);
  const T_INT4 ints[] = {1, 2, 3};
  // Nine bytes, one more than the eight a descriptor can hold inline, so the value goes to the
  // data area. With the 12-byte string and the 12-byte int4 array that makes 33 bytes, padded to
  // 40.
  const unsigned char bin[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(TipcMsgAppendStr(msg, "temperature"));
  EXPECT_TRUE(TipcMsgAppendReal8(msg, 21.5));
  EXPECT_TRUE(TipcMsgAppendInt4Array(msg, ints, 3));
  EXPECT_TRUE(TipcMsgAppendInt2(msg, -2));
  EXPECT_TRUE(TipcMsgAppendBinary(msg, bin, sizeof(bin)));
  return msg;
}

// Packs to 176 bytes: two descriptors at 56 and 72, the string array from 88 and the nested packet
// from 120. The corruption cases for packet_nested.hex count on this layout.
T_IPC_MSG nested_message() {
  T_IPC_MSG msg = fresh(T_MT_STRING_DATA);
  T_STR strings[] = {const_cast<T_STR>("ab"), const_cast<T_STR>("c")};
  T_IPC_MSG inner = empty_message();
  EXPECT_TRUE(TipcMsgAppendStrArray(msg, strings, 2));
  EXPECT_TRUE(TipcMsgAppendMsg(msg, inner));
  // The inner message is destroyed before the outer one is packed, so the outer must not need it
  // after the append.
  TipcMsgDestroy(inner);
  return msg;
}

// Every field type, held every way a message can hold it.
T_IPC_MSG rich_message() {
  // The arrays are static because i4, strs and bin are also given to the Ptr appends below, and
  // the message is read and packed after this function has returned.
  static const T_INT2 i2[] = {1, -2, 3, 4, 5};
  static T_INT4 i4[] = {100000, -7, 9};
  static const T_INT8 i8[] = {1LL << 40, -3};
  static const T_REAL4 r4[] = {1.5F, -0.25F, 8.0F};
  static const T_REAL8 r8[] = {3.25, -1e10};
  static const T_REAL16 r16[] = {2.5L, -4.0L};
  // The empty string in the middle checks that an element of length zero keeps its place in the
  // array and does not end it.
  static T_STR strs[] = {const_cast<T_STR>("one"), const_cast<T_STR>(""), const_cast<T_STR>("three, four")};
  static unsigned char bin[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 255};
  T_IPC_MSG msg = fresh(T_MT_STRING_DATA);
  TipcMsgSetDest(msg, "/r/dest");
  TipcMsgSetSender(msg, "/r/me");
  TipcMsgSetSenderServer(msg, "srv1");
  TipcMsgSetScope(msg, "scope1");
  TipcMsgSetDestServer(msg, const_cast<T_STR>("srvA"), T_TRUE);
  TipcMsgSetLbMode(msg, T_IPC_LB_FIFO);
  TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_ALL);
  TipcMsgSetDeliveryTimeout(msg, 12.5);
  TipcMsgAppendChar(msg, 'q');
  TipcMsgAppendBinary(msg, bin, sizeof(bin));
  // The two strings take different paths: "short" needs 6 bytes with its NUL and fits the 8 inline
  // bytes of a descriptor, the next one does not.
  TipcMsgAppendStr(msg, "short");
  TipcMsgAppendStr(msg, "a string longer than eight bytes");
  TipcMsgAppendStrArray(msg, strs, 3);
  TipcMsgAppendInt2(msg, -5);
  TipcMsgAppendInt2Array(msg, i2, 5);
  TipcMsgAppendInt4(msg, 123456);
  TipcMsgAppendInt4Array(msg, i4, 3);
  TipcMsgAppendInt8(msg, -(1LL << 50));
  TipcMsgAppendInt8Array(msg, i8, 2);
  TipcMsgAppendReal4(msg, 0.5F);
  TipcMsgAppendReal4Array(msg, r4, 3);
  TipcMsgAppendReal8(msg, -2.75);
  TipcMsgAppendReal8Array(msg, r8, 2);
  TipcMsgAppendReal16(msg, 1.25L);
  TipcMsgAppendReal16Array(msg, r16, 2);
  TipcMsgAppendInt4ArrayPtr(msg, i4, 3, nullptr);
  TipcMsgAppendStrArrayPtr(msg, strs, 2, nullptr);
  TipcMsgAppendBinaryPtr(msg, bin, 4, nullptr);
  T_IPC_MSG inner = nested_message();
  TipcMsgAppendMsg(msg, inner);
  // The first element itself holds a message, so the array is nested two deep. The empty message
  // exists only through pair[1], which is why it is destroyed through the array below.
  T_IPC_MSG pair[] = {inner, empty_message()};
  TipcMsgAppendMsgArray(msg, pair, 2);
  // An array of no messages is still a field, and must survive packing and unpacking with its
  // count of 0.
  TipcMsgAppendMsgArray(msg, pair, 0);
  TipcMsgDestroy(pair[1]);
  TipcMsgDestroy(inner);
  T_INT4 ext = 77;
  EXPECT_TRUE(TipcMsgSetExtProp(msg, 5, T_IPC_FT_INT4, &ext, 1));
  return msg;
}

// EXPECT_EQ alone would print the bytes as a list of numbers; the hex dumps can be compared with
// the hex files directly.
void expect_bytes(const Bytes &got, const Bytes &want) {
  EXPECT_EQ(got, want) << "got:\n" << hex(got) << "\nwant:\n" << hex(want);
}

class PacketTest : public QsTest {};

// Checks both directions against bytes that did not come from the packer, so that an error made
// alike in packing and unpacking cannot cancel itself out.
TEST_F(PacketTest, HandWrittenPackets) {
  struct Case {
    const char *file;
    std::function<T_IPC_MSG()> build;
  };
  const Case cases[] = {
      {"packet_empty.hex", empty_message},
      {"packet_fields.hex", fields_message},
      {"packet_nested.hex", nested_message},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes want = load_hex(c.file);
    T_IPC_MSG msg = c.build();
    // The text is taken from the message as built, before packing, and is the reference for both
    // unpacked forms below.
    const std::string text = content(msg);
    expect_bytes(pack(msg), want);
    T_INT4 size = 0;
    EXPECT_TRUE(TipcMsgGetPacketSize(msg, &size));
    EXPECT_EQ(size, static_cast<T_INT4>(want.size()));
    // Unpacked, copied or in place, the message reads the same and packs to the same bytes.
    for (T_BOOL in_place : {T_FALSE, T_TRUE}) {
      T_IPC_BUF keep = nullptr;
      T_IPC_MSG back = unpack(want, in_place, &keep);
      ASSERT_NE(back, nullptr) << TutErrNumGet();
      // A message unpacked in place is read-only, a copied one is not.
      EXPECT_EQ(back->read_only, in_place);
      EXPECT_EQ(content(back), text);
      expect_bytes(pack(back), want);
      // The message goes before its buffer, because one unpacked in place still refers to the
      // bytes in it.
      destroy(back);
      TipcBufDestroy(keep);
    }
    TipcMsgDestroy(msg);
  }
}

TEST_F(PacketTest, HandWrittenPacketsWithSubjectNumbers) {
  const Bytes want = load_hex("packet_compressed.hex");
  T_IPC_CONN sender = qs::ipc::conn_create("sender");
  T_IPC_MSG msg = fresh(T_MT_STRING_DATA);
  // Without this the header strings would travel as plain text and no subject numbers would be
  // used.
  TipcMsgSetHeaderStrEncode(msg, T_TRUE);
  TipcMsgSetSender(msg, "/x");
  TipcMsgSetDest(msg, "/a/b");
  TipcMsgAppendInt4(msg, 7);
  // The same message is sent twice on purpose: the first packet introduces the numbers for "/x"
  // and "/a/b" with their names, the second carries the numbers alone. Both stay in write_buf,
  // where they are compared and read back.
  ASSERT_TRUE(TipcConnMsgSend(sender, msg));
  ASSERT_TRUE(TipcConnMsgSend(sender, msg));
  expect_bytes(buf_bytes(&sender->write_buf), want);

  // The peer learns the names from the first packet and finds them again in the second; the
  // sender reads its own packets back through its outgoing tables.
  T_IPC_CONN receiver = qs::ipc::conn_create("receiver");
  for (auto [conn, own] : {std::pair{receiver, T_FALSE}, std::pair{sender, T_TRUE}}) {
    // Reading moves current past each packet, so it is set back for each reader to start at the
    // first packet again.
    sender->write_buf.current = 0;
    for (int i = 0; i < 2; ++i) {
      T_IPC_MSG got = TipcBufMsgNext(&sender->write_buf, T_FALSE, conn, own);
      ASSERT_NE(got, nullptr) << TutErrNumGet();
      EXPECT_STREQ(got->sender, "/x");
      EXPECT_STREQ(got->dest, "/a/b");
      EXPECT_EQ(got->sender_server, nullptr);
      EXPECT_EQ(got->header_encode, 1);
      EXPECT_EQ(got->delivery_timeout, T_IPC_DELIVERY_TIMEOUT_UNSET);
      TipcMsgDestroy(got);
    }
  }
  // A peer that never saw the first packet knows neither number.
  T_IPC_CONN late = qs::ipc::conn_create("late");
  // The first packet is 112 bytes long, so this starts at the second one, which has only the
  // numbers. An unknown number is no error: the message is still delivered, with null names.
  sender->write_buf.current = 112;
  T_IPC_MSG got = TipcBufMsgNext(&sender->write_buf, T_FALSE, late, T_FALSE);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->sender, nullptr);
  EXPECT_EQ(got->dest, nullptr);
  TipcMsgDestroy(got);
  for (T_IPC_CONN c : {sender, receiver, late}) qs::ipc::conn_destroy(c);
  TipcMsgDestroy(msg);
}

TEST_F(PacketTest, OtherByteOrder) {
  const Bytes le = load_hex("packet_fields.hex");
  const Bytes be = load_hex("packet_fields_be.hex");
  // The test's own writer of the other byte order agrees with the hand-written packet.
  Bytes converted = le;
  to_big_endian(converted, 0);
  // The later tests build their foreign packets with to_big_endian, so it is checked here against
  // an independent packet first.
  expect_bytes(converted, be);

  T_IPC_BUF buf = TipcBufCreate(0);
  std::memcpy(buf->data, be.data(), be.size());
  // memcpy goes round the buffer functions, so the size has to be set by hand before the packet
  // can be found.
  buf->size = static_cast<T_INT4>(be.size());
  ASSERT_TRUE(TipcBufPacketSwap(buf, T_INT_BIG_ENDIAN, T_REAL_IEEE, TutGetCharFormatSystemDefault()));
  // Header and extensions are converted at once; the field data waits for its first read.
  Bytes swapped = buf_bytes(buf);
  // 80 is the 40-byte header plus the 40 bytes of extensions; the first field descriptor starts
  // right behind them.
  EXPECT_TRUE(std::equal(le.begin(), le.begin() + 80, swapped.begin()));
  T_IPC_MSG msg = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
  ASSERT_NE(msg, nullptr) << TutErrNumGet();
  T_IPC_MSG want = fields_message();
  // This comparison also does work: content reads every field and so triggers the delayed
  // conversion. The pack below must come after it to see converted fields.
  EXPECT_EQ(content(msg), content(want));
  // Once read, every field is in this host's formats and packs as this host writes it; only
  // fields without numbers (the string and the binary data) keep the writer's byte-order flag.
  Bytes again = pack(msg);
  // The flags are the second byte of a descriptor, and descriptors start at 80 and are 16 bytes
  // long: 80 + 1 is field 0, the string, and 80 + 4 * 16 + 1 = 145 is field 4, the binary data.
  for (size_t flags : {81, 145}) {
    EXPECT_EQ(again[flags], le[flags] | T_MSG_FIELD_INT_BIG_ENDIAN);
    // Once checked, the two flags are set to the expected bytes so that the whole packet can be
    // compared in one go.
    again[flags] = le[flags];
  }
  expect_bytes(again, le);
  TipcMsgDestroy(msg);
  TipcMsgDestroy(want);
  TipcBufDestroy(buf);
}

TEST_F(PacketTest, EveryFieldTypeThroughTheOtherByteOrder) {
  T_IPC_MSG msg = rich_message();
  const std::string text = content(msg);
  Bytes packet = pack(msg);
  {
    // The plain round trip comes first, while the packet is still in this host's byte order, so
    // that a failure there is not mistaken for a conversion error.
    T_IPC_MSG same = unpack(packet);
    ASSERT_NE(same, nullptr) << TutErrNumGet();
    EXPECT_EQ(content(same), text);
    TipcMsgDestroy(same);
  }
  to_big_endian(packet, 0);
  T_IPC_BUF buf = TipcBufCreate(static_cast<T_INT4>(packet.size()));
  std::memcpy(buf->data, packet.data(), packet.size());
  buf->size = static_cast<T_INT4>(packet.size());
  ASSERT_TRUE(TipcBufPacketSwap(buf, T_INT_BIG_ENDIAN, T_REAL_IEEE, TutGetCharFormatSystemDefault()));
  T_IPC_MSG back = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
  ASSERT_NE(back, nullptr) << TutErrNumGet();
  EXPECT_EQ(content(back), text);
  // Read a second time (from the first field again), converted fields stay right.
  EXPECT_EQ(content(back), text);
  TipcMsgDestroy(back);
  TipcMsgDestroy(msg);
  TipcBufDestroy(buf);
}

// Takes integers, reals and strings through their conversions in one packet. The values -666.0 and
// 2.5 are exact in both the base-16 IBM format and IEEE binary, so they can be compared for
// equality.
TEST_F(PacketTest, ForeignIntegerRealAndCharacterFormats) {
  const Bytes packet = load_hex("packet_mainframe.hex");
  T_IPC_BUF buf = TipcBufCreate(0);
  std::memcpy(buf->data, packet.data(), packet.size());
  buf->size = static_cast<T_INT4>(packet.size());
  ASSERT_TRUE(TipcBufPacketSwap(buf, T_INT_BIG_ENDIAN, T_REAL_IBM_370, 37));
  T_IPC_MSG msg = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
  ASSERT_NE(msg, nullptr) << TutErrNumGet();
  EXPECT_STREQ(msg->sender, "/x");
  EXPECT_EQ(msg->delivery_timeout, -666.0);
  T_INT4 i4 = 0;
  T_REAL8 r8 = 0;
  EXPECT_TRUE(TipcMsgNextInt4(msg, &i4));
  EXPECT_TRUE(TipcMsgNextReal8(msg, &r8));
  EXPECT_EQ(i4, 42);
  EXPECT_EQ(r8, 2.5);
  TipcMsgDestroy(msg);
  TipcBufDestroy(buf);
}

TEST_F(PacketTest, SwapEdgeCases) {
  // With this host's formats nothing changes.
  Bytes le = load_hex("packet_fields.hex");
  // The static buffer works directly on the vector's memory, so any byte the swap changed would
  // show up in le itself.
  T_IPC_BUF buf = TipcBufCreateStatic(le.data(), static_cast<T_INT4>(le.size()));
  buf->size = static_cast<T_INT4>(le.size());
  EXPECT_TRUE(TipcBufPacketSwap(buf, TutGetIntFormat(), TutGetRealFormat(), TutGetCharFormatSystemDefault()));
  expect_bytes(le, load_hex("packet_fields.hex"));
  TipcBufDestroy(buf);

  // A real8 array record of the other byte order: its count and elements convert, and only
  // they; a char record has no conversion and fails with a warning, changing nothing.
  T_IPC_MSG msg = empty_message();
  const T_REAL8 reals[] = {1.5, -2.0, 1e300};
  ASSERT_TRUE(TipcMsgSetExtProp(msg, 9, T_IPC_FT_REAL8_ARRAY, const_cast<T_REAL8 *>(reals), 3));
  Bytes p = pack(msg);
  to_big_endian(p, 0);
  buf = TipcBufCreateStatic(p.data(), static_cast<T_INT4>(p.size()));
  buf->size = static_cast<T_INT4>(p.size());
  ASSERT_TRUE(TipcBufPacketSwap(buf, T_INT_BIG_ENDIAN, T_REAL_IEEE, TutGetCharFormatSystemDefault()));
  T_IPC_MSG back = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
  ASSERT_NE(back, nullptr);
  T_REAL8 *got = nullptr;
  T_INT4 n = 0;
  // The type is not asked for, hence the null pointer. Count and elements are checked apart, as a
  // count left unswapped would read 3 as 0x03000000.
  ASSERT_TRUE(TipcMsgGetExtProp(back, 9, nullptr, &got, &n));
  ASSERT_EQ(n, 3);
  EXPECT_EQ(got[0], 1.5);
  EXPECT_EQ(got[1], -2.0);
  EXPECT_EQ(got[2], 1e300);
  TipcMsgDestroy(back);
  TipcBufDestroy(buf);

  char c = 'z';
  ASSERT_TRUE(TipcMsgSetExtProp(msg, 10, T_IPC_FT_CHAR, &c, 1));
  p = pack(msg);
  to_big_endian(p, 0);
  // Copied after the conversion to big-endian, because the refused swap must leave the foreign
  // bytes as they came, not restore this host's order.
  const Bytes unchanged = p;
  buf = TipcBufCreateStatic(p.data(), static_cast<T_INT4>(p.size()));
  buf->size = static_cast<T_INT4>(p.size());
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcBufPacketSwap(buf, T_INT_BIG_ENDIAN, T_REAL_IEEE, TutGetCharFormatSystemDefault()));
    EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
    // The offset in the warning is that of the char record: 40 bytes of header, 16 of the
    // message's own extensions and 32 for the real8 array record (4 of record head, 4 of count, 3
    // * 8 of elements) make 88.
    EXPECT_NE(out.text().find("TipcBufPacketSwap: Unknown header extension type, 1 at offset 88 from begining of "
                              "wire header.\n"),
              std::string::npos)
        << out.text();
  }
  EXPECT_EQ(p, unchanged);
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
}

TEST_F(PacketTest, BuffersOfPackets) {
  // Two packets back to back, the second not at a multiple of 8 of the buffer.
  T_IPC_BUF buf = TipcBufCreate(0);
  ASSERT_NE(TipcBufAppendAligned(buf, 3, 1), nullptr);
  buf->current = 3;
  T_IPC_MSG a = fields_message();
  T_IPC_MSG b = nested_message();
  TipcBufReset(buf, nullptr);
  T_PTR where = nullptr;
  T_INT4 size = 0;
  ASSERT_TRUE(TipcBufMsgInsertRecursive(buf, a, nullptr, &where, &size));
  EXPECT_EQ(where, buf->data);
  EXPECT_EQ(size, 200);
  ASSERT_TRUE(TipcBufMsgInsert(buf, b, nullptr));
  // 200 bytes for the first packet and 176 for the second, with no gap between them.
  EXPECT_EQ(buf->size, 376);
  for (T_IPC_MSG want : {a, b}) {
    T_IPC_MSG got = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(content(got), content(want));
    TipcMsgDestroy(got);
  }
  EXPECT_EQ(TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  // Only part of a packet: error 4.
  buf->current = 0;
  // One byte short of the first packet.
  buf->size = 199;
  EXPECT_EQ(TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  // The buffer still holds only part of a packet, yet the error is about the argument: both flags
  // are checked for being T_TRUE or T_FALSE before the bytes are looked at.
  EXPECT_EQ(TipcBufMsgNext(buf, 2, nullptr, T_FALSE), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TipcBufMsgNext(buf, T_FALSE, nullptr, -1), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  TipcBufDestroy(buf);
  TipcMsgDestroy(a);
  TipcMsgDestroy(b);
}

TEST_F(PacketTest, CallerMemory) {
  T_IPC_MSG msg = fields_message();
  // The 40 bytes beyond the 200-byte packet, filled with a known value, show any write past the
  // size given.
  std::vector<uint8_t> memory(240, 0x5C);
  // Too small: error 7, and not one byte written past the memory given.
  EXPECT_FALSE(TipcMsgToPacket(msg, memory.data(), 199));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  for (size_t i = 199; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0x5C) << i;
  ASSERT_TRUE(TipcMsgToPacket(msg, memory.data(), 200));
  expect_bytes(Bytes(memory.begin(), memory.begin() + 200), load_hex("packet_fields.hex"));
  T_IPC_MSG back = nullptr;
  // No length is passed here, so the size word at the start of the packet is the only bound on the
  // read.
  ASSERT_TRUE(TipcPacketToMsg(memory.data(), &back));
  EXPECT_EQ(content(back), content(msg));
  TipcMsgDestroy(back);
  // A size word that cannot be a packet is refused before anything else is read.
  for (uint32_t size : {0u, 0xFFFFFFF0u}) {
    // Only the size word changes; the rest is still the valid packet written above. As a signed
    // int4, 0xFFFFFFF0 is -16, so both values are refused as not positive.
    std::memcpy(memory.data(), &size, 4);
    EXPECT_FALSE(TipcPacketToMsg(memory.data(), &back));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  }
  for (uint32_t size : {16u, 44u}) {
    // Positive sizes get the other error: 16 is shorter than the 40-byte header, and 44 is long
    // enough but not a multiple of 8.
    std::memcpy(memory.data(), &size, 4);
    EXPECT_FALSE(TipcPacketToMsg(memory.data(), &back));
    EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  }
  EXPECT_FALSE(TipcPacketToMsg(nullptr, &back));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcMsgToPacket(msg, nullptr, 10));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcMsgToPacket(msg, memory.data(), 0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  // A static buffer that fills up keeps what it held before.
  T_IPC_BUF buf = TipcBufCreateStatic(memory.data(), 240);
  // Claims 48 of the 240 bytes as used. The 200-byte packet would end at 248, so the insert fails
  // and the size must stay at 48.
  buf->size = 48;
  EXPECT_FALSE(TipcBufMsgInsert(buf, msg, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(buf->size, 48);
  TipcBufDestroy(buf);
  TipcMsgDestroy(msg);
  T_IPC_MSG dead = empty_message();
  TipcMsgDestroy(dead);
  T_INT4 size;
  // No message may be created between the destruction and this call, since the free list would
  // hand the same record out again and the check would see a live message.
  EXPECT_FALSE(TipcMsgGetPacketSize(dead, &size));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_INVALID);
}

// Writes a little-endian int32 into a packet.
void put32(Bytes &b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
// Used for the length word at the start of an extension record, which counts units of 8 bytes.
void put16(Bytes &b, size_t at, int16_t v) { std::memcpy(&b[at], &v, 2); }

// Each case breaks one rule of an otherwise valid packet. In packet_fields.hex the size is at 0,
// the fingerprint at 4, the field count at 16, the extension size at 36 and the extension records
// from 40. Field descriptor i is at 80 + 16 * i, with type, flags, size at +4 and offset or inline
// value at +8. A count of 8 fields, for example, would end the descriptors at 80 + 128 = 208, past
// the 200 bytes.
TEST_F(PacketTest, PacketsThatDoNotHoldTogetherAreRefused) {
  struct Case {
    const char *what;
    const char *file;
    std::function<void(Bytes &)> spoil;
    // T_ERR_VAL_TOO_SMALL means the packet may be sound but its bytes are not all there;
    // T_ERR_MSG_CORRUPT means more bytes would not help.
    T_INT4 err;
  };
  // For packet_nested.hex, 73 is the flags byte of the message field, 88 the string count, 116 the
  // NUL of "c", and 120 the start of the inner packet, whose fingerprint is at 124 and first
  // extension record at 160. An inner size of 48 is valid by itself but disagrees with the 56
  // bytes of its field.
  const Case cases[] = {
      {"size below a header", "packet_fields.hex", [](Bytes &b) { put32(b, 0, 32); }, T_ERR_MSG_CORRUPT},
      {"size not a multiple of 8", "packet_fields.hex", [](Bytes &b) { put32(b, 0, 196); }, T_ERR_MSG_CORRUPT},
      {"size past the bytes present", "packet_fields.hex", [](Bytes &b) { put32(b, 0, 208); }, T_ERR_VAL_TOO_SMALL},
      {"no fingerprint", "packet_fields.hex", [](Bytes &b) { b[4] = 0; }, T_ERR_MSG_CORRUPT},
      {"extension size not whole units", "packet_fields.hex", [](Bytes &b) { put32(b, 36, 44); }, T_ERR_MSG_CORRUPT},
      {"negative extension size", "packet_fields.hex", [](Bytes &b) { put32(b, 36, -8); }, T_ERR_MSG_CORRUPT},
      {"extensions past the packet", "packet_fields.hex", [](Bytes &b) { put32(b, 36, 400); }, T_ERR_MSG_CORRUPT},
      {"descriptors past the packet", "packet_fields.hex", [](Bytes &b) { put32(b, 16, 8); }, T_ERR_MSG_CORRUPT},
      {"negative field count", "packet_fields.hex", [](Bytes &b) { put32(b, 16, -1); }, T_ERR_MSG_CORRUPT},
      {"field type 0", "packet_fields.hex", [](Bytes &b) { b[80] = 0; }, T_ERR_MSG_CORRUPT},
      {"field type 19", "packet_fields.hex", [](Bytes &b) { b[80] = 19; }, T_ERR_MSG_CORRUPT},
      {"user-pointer form", "packet_fields.hex", [](Bytes &b) { b[81] = 0x24; }, T_ERR_MSG_CORRUPT},
      {"owned-pointer form", "packet_fields.hex", [](Bytes &b) { b[81] = 0x20; }, T_ERR_MSG_CORRUPT},
      {"two forms", "packet_fields.hex", [](Bytes &b) { b[81] = 0x23; }, T_ERR_MSG_CORRUPT},
      {"value past the data area", "packet_fields.hex", [](Bytes &b) { put32(b, 88, 36); }, T_ERR_MSG_CORRUPT},
      {"negative offset", "packet_fields.hex", [](Bytes &b) { put32(b, 88, -4); }, T_ERR_MSG_CORRUPT},
      {"negative size", "packet_fields.hex", [](Bytes &b) { put32(b, 84, -1); }, T_ERR_MSG_CORRUPT},
      {"misaligned int4 array", "packet_fields.hex", [](Bytes &b) { put32(b, 120, 13); }, T_ERR_MSG_CORRUPT},
      {"string without its NUL", "packet_fields.hex", [](Bytes &b) { put32(b, 84, 11); }, T_ERR_MSG_CORRUPT},
      {"inline value over 8 bytes", "packet_fields.hex", [](Bytes &b) { b[96] = T_IPC_FT_REAL8_ARRAY; put32(b, 100, 16); },
       T_ERR_MSG_CORRUPT},
      {"scalar of another size", "packet_fields.hex", [](Bytes &b) { put32(b, 132, 4); }, T_ERR_MSG_CORRUPT},
      {"extension record of length 0", "packet_fields.hex", [](Bytes &b) { put16(b, 40, 0); }, T_ERR_MSG_CORRUPT},
      {"extension record past the area", "packet_fields.hex", [](Bytes &b) { put16(b, 64, 3); }, T_ERR_MSG_CORRUPT},
      {"extension of an unknown type", "packet_fields.hex", [](Bytes &b) { b[58] = 15; }, T_ERR_MSG_CORRUPT},
      {"extension string without its NUL", "packet_fields.hex", [](Bytes &b) { std::memset(&b[60], 'x', 4); },
       T_ERR_MSG_CORRUPT},
      {"standard key of another type", "packet_fields.hex", [](Bytes &b) { b[58] = T_IPC_FT_INT2; }, T_ERR_MSG_CORRUPT},
      {"string array count past its field", "packet_nested.hex", [](Bytes &b) { put32(b, 88, 3); }, T_ERR_MSG_CORRUPT},
      {"string array of a huge count", "packet_nested.hex", [](Bytes &b) { put32(b, 88, 0x10000000); },
       T_ERR_MSG_CORRUPT},
      {"string array string without its NUL", "packet_nested.hex", [](Bytes &b) { b[116] = 'd'; }, T_ERR_MSG_CORRUPT},
      {"nested packet of another size", "packet_nested.hex", [](Bytes &b) { put32(b, 120, 48); }, T_ERR_MSG_CORRUPT},
      {"nested packet without fingerprint", "packet_nested.hex", [](Bytes &b) { b[124] = 1; }, T_ERR_MSG_CORRUPT},
      {"nested packet's extension spoilt", "packet_nested.hex", [](Bytes &b) { put16(b, 160, 9); }, T_ERR_MSG_CORRUPT},
      {"nested message inline", "packet_nested.hex", [](Bytes &b) { b[73] = 0x21; }, T_ERR_MSG_CORRUPT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Loaded anew for each case, so that no damage carries over from the one before.
    Bytes b = load_hex(c.file);
    c.spoil(b);
    for (T_BOOL in_place : {T_FALSE, T_TRUE}) {
      T_IPC_MSG msg = unpack(b, in_place);
      EXPECT_EQ(msg, nullptr);
      EXPECT_EQ(TutErrNumGet(), c.err);
      destroy(msg);
    }
  }
}

TEST_F(PacketTest, NestingDepthIsBounded) {
  // Wraps an empty message in the given number of outer messages, so a depth of 0 would give the
  // empty message itself.
  auto nest = [](int depth) {
    T_IPC_MSG msg = empty_message();
    for (int i = 0; i < depth; ++i) {
      T_IPC_MSG outer = fresh(T_MT_STRING_DATA);
      TipcMsgAppendMsg(outer, msg);
      TipcMsgDestroy(msg);
      msg = outer;
    }
    return msg;
  };
  // Tests both sides of the limit: exactly kMaxNesting levels are read back whole, one more is
  // refused. The limit applies on unpacking, which protects the recursion over nested packets.
  for (int depth : {qs::ipc::kMaxNesting, qs::ipc::kMaxNesting + 1}) {
    T_IPC_MSG msg = nest(depth);
    Bytes packet = pack(msg);
    T_IPC_MSG back = unpack(packet);
    if (depth <= qs::ipc::kMaxNesting) {
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(content(back), content(msg));
    } else {
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
    }
    // In the deeper case back is null here, so this goes through the helper rather than
    // TipcMsgDestroy.
    destroy(back);
    TipcMsgDestroy(msg);
  }
}

TEST_F(PacketTest, NestedMessagesReadFromAPacket) {
  T_IPC_MSG msg = rich_message();
  Bytes packet = pack(msg);
  T_IPC_MSG back = unpack(packet);
  ASSERT_NE(back, nullptr);
  // The nested message: read twice it is the same message, and it cannot be destroyed.
  T_IPC_MSG first = nullptr, second = nullptr;
  T_IPC_FT type;
  T_INT4 index = 0;
  // Looks for the first single message field, which rich_message puts at index 20, after all the
  // scalars, arrays and pointer fields. TipcMsgNextType reads the type of the field that
  // TipcMsgSetCurrent has just chosen.
  for (; index < back->num_fields; ++index) {
    TipcMsgSetCurrent(back, index);
    TipcMsgNextType(back, &type);
    if (type == T_IPC_FT_MSG) break;
  }
  ASSERT_TRUE(TipcMsgSetCurrent(back, index));
  ASSERT_TRUE(TipcMsgNextMsg(back, &first));
  // Reading moved on to the next field, so the position is set back to read the same one again.
  ASSERT_TRUE(TipcMsgSetCurrent(back, index));
  ASSERT_TRUE(TipcMsgNextMsg(back, &second));
  EXPECT_EQ(first, second);
  // The nested message belongs to back and goes with it, so the caller may not destroy it.
  EXPECT_FALSE(TipcMsgDestroy(first));
  EXPECT_EQ(TutErrNumGet(), T_ERR_READ_ONLY);
  // The outer message may grow afterwards: the nested one does not depend on its data.
  std::vector<char> big(5000, 'b');
  // An append of 5000 bytes may move the outer message's data to new memory. A nested message that
  // pointed into the old data would then read freed bytes.
  TipcMsgAppendBinary(back, big.data(), static_cast<T_INT4>(big.size()));
  T_STR *strings = nullptr;
  T_INT4 n = 0;
  ASSERT_TRUE(TipcMsgNextStrArray(first, &strings, &n));
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(strings[1], "c");
  // Ends the life of first, second and the strings read from them as well, so the checks on them
  // have to come before.
  TipcMsgDestroy(back);
  TipcMsgDestroy(msg);
}

}  // namespace
