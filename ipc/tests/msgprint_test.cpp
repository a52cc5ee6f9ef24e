// Printing messages and message types.
#include <string>

#include "qstest.h"
#include "tests/support/packet_support.h"
#include "wire_internal.h"

namespace {

using packet_support::print_into;
using packet_support::print_target;
using packet_support::printed;
using qstest::QsTest;

// Checks the text form of messages and message types by building them through the library's own
// setters and comparing what the print calls produce. Messages go through printed(), which hands
// back the whole text, and are compared in full or by fragments with has(). Message types go
// through TipcMtPrint with print_into, whose output collects in the string behind print_target().
// That string is shared, so a test clears it before a print whose text it examines. Refused calls
// are checked by their result and the last error number.
class MsgPrintTest : public QsTest {
 protected:
  // The caller owns the message and has to destroy it. The priority is set to 0 here so that a
  // test starts from a known value, whatever creation left in it.
  static T_IPC_MSG make(T_INT4 type) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgSetPriority(msg, 0);
    return msg;
  }
  // A plain substring search, so a fragment that must match whole lines carries its own newlines,
  // and one that must be absent is kept short enough to catch the line with whatever value.
  static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
};

TEST_F(MsgPrintTest, WholeMessage) {
  T_IPC_MSG msg = make(T_MT_NUMERIC_DATA);
  TipcMsgSetDest(msg, "/a/b");
  TipcMsgSetSender(msg, "/x");
  TipcMsgSetPriority(msg, 3);
  TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_SOME);
  TipcMsgSetSeqNum(msg, 5);
  TipcMsgSetUserProp(msg, 7);
  const T_INT4 ints[] = {1, 2, 3};
  const unsigned char bin[] = {1, 171};
  TipcMsgAppendStr(msg, "temperature");
  TipcMsgAppendReal8(msg, 21.5);
  TipcMsgAppendInt4Array(msg, ints, 3);
  TipcMsgAppendInt2(msg, -2);
  TipcMsgAppendBinary(msg, bin, 2);
  // An exact match also fixes the order of the lines and the absence of optional ones. The size of
  // 104 is five 16-byte field records, 80, plus 24 bytes outside them: 12 for "temperature" with
  // its terminator and 12 for the three int4 values. The binary byte 171 comes out as hexadecimal
  // AB.
  EXPECT_EQ(printed(msg),
            "type = numeric_data\n"
            "sender = </x>\n"
            "dest = </a/b>\n"
            "max = 2048\n"
            "size = 104\n"
            "current = 0\n"
            "read_only = false\n"
            "priority = 3\n"
            "delivery_mode = some\n"
            "ref_count = 1\n"
            "seq_num = 5\n"
            "resend_mode = false\n"
            "user_prop = 7\n"
            "data (num_fields = 5):\n"
            "  str \"temperature\"\n"
            "  real8 21.5\n"
            "  int4_array 1 2 3\n"
            "  int2 -2\n"
            "  binary 01 AB\n");
  TipcMsgDestroy(msg);
}

TEST_F(MsgPrintTest, HeaderLinesThatAppearOnlyWhenSet) {
  T_IPC_MSG msg = make(T_MT_STRING_DATA);
  std::string text = printed(msg);
  EXPECT_TRUE(has(text, "sender = <(NULL)>\n"));
  EXPECT_TRUE(has(text, "dest = <(NULL)>\n"));
  for (const char *absent : {"sending server", "num_dest_servers", "num_scopes", "num_dest_clients", "app =",
                             "fragmented", "header_encode", "server_seq_num", "ack to", "delivery_timeout",
                             "lb_mode", "char_format", "header extensions"}) {
    EXPECT_FALSE(has(text, absent)) << absent;
  }
  T_IPC_CONN conn = qs::ipc::conn_create("server:tcp:node1");
  TipcMsgSetSenderServer(msg, "srv");
  TipcMsgSetScope(msg, "sc");
  TipcMsgSetDestServer(msg, const_cast<T_STR>("srvB"), T_TRUE);
  TipcMsgSetHeaderStrEncode(msg, T_TRUE);
  TipcMsgSetSrvSeqNum(msg, 12);
  TipcMsgSetLbMode(msg, T_IPC_LB_ROUND_ROBIN);
  TipcMsgSetSeqNum(msg, 1);
  TipcMsgSetRecvConn(msg, conn);
  TipcMsgSetDeliveryTimeout(msg, 10.0);
  TipcMsgSetCharFormat(msg, 850);
  text = printed(msg);
  for (const char *present :
       {"sending server = <srv>\n", "num_dest_servers = 1\ndest_server_list = {\nsrvB\n}\n",
        "num_scopes = 1\nscope_list = {\nsc\n}\n", "header_encode = true\n", "server_seq_num = 12\n",
        "lb_mode = round_robin\n", "ack to = <server:tcp:node1>\n", "char_format = 850\n"}) {
    EXPECT_TRUE(has(text, present)) << present << "\n" << text;
  }
  // A delivery timeout shows only with a guaranteed delivery mode.
  EXPECT_FALSE(has(text, "delivery_timeout"));
  TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_SOME);
  EXPECT_TRUE(has(printed(msg), "delivery_timeout = 10\n"));
  // Values without a name.
  msg->delivery_mode = 7;
  // Both values are written straight into the record because the setters refuse such numbers:
  // MsgPropTest gets error 7 for a delivery mode of 3 and a load balancing mode of 4.
  msg->lb_mode = 9;
  text = printed(msg);
  // The two fallbacks end differently: an empty line follows the delivery mode, while ref_count
  // comes right after the load balancing line. The newlines in the fragments hold both to that.
  EXPECT_TRUE(has(text, "delivery_mode = <bad delivery mode 7>\n\n")) << text;
  EXPECT_TRUE(has(text, "lb_mode = <bad load balancing mode 9>\nref_count")) << text;
  msg->delivery_mode = 0;
  // The message lets go of the connection before either of them is destroyed.
  TipcMsgSetRecvConn(msg, nullptr);
  TipcMsgDestroy(msg);
  qs::ipc::conn_destroy(conn);
  // A type number that is not registered prints as a number.
  T_IPC_MSG odd = TipcMsgAllocInternal(12345, 16, 16, 16);
  EXPECT_TRUE(has(printed(odd), "type = 12345\n"));
  TipcMsgDestroy(odd);
}

TEST_F(MsgPrintTest, FieldsOfEveryType) {
  T_IPC_MSG msg = make(T_MT_STRING_DATA);
  T_STR strs[] = {const_cast<T_STR>("a"), const_cast<T_STR>("b c")};
  const T_INT2 i2[] = {1, -2};
  const T_INT8 i8[] = {5, -6};
  const T_REAL4 r4[] = {0.5F, 2};
  const T_REAL8 r8[] = {1e20, -3.5};
  const T_REAL16 r16[] = {1.5L};
  TipcMsgAppendChar(msg, 'c');
  TipcMsgAppendStrArray(msg, strs, 2);
  TipcMsgAppendInt2Array(msg, i2, 2);
  // -(1LL << 40) is -1099511627776, too large for 32 bits, so a value cut short on its way to the
  // text would show.
  TipcMsgAppendInt8(msg, -(1LL << 40));
  TipcMsgAppendInt8Array(msg, i8, 2);
  TipcMsgAppendReal4(msg, 0.25F);
  TipcMsgAppendReal4Array(msg, r4, 2);
  TipcMsgAppendReal8Array(msg, r8, 2);
  TipcMsgAppendReal16(msg, 2.5L);
  TipcMsgAppendReal16Array(msg, r16, 1);
  TipcMsgAppendStrPtr(msg, const_cast<T_STR>("mine"), nullptr);
  // C++ has no arrays of length 0, so one unused element stands here and the count of 0 is what
  // matters. The int4 appended next shows that an empty msg_array prints its name alone and leaves
  // the following line intact.
  T_IPC_MSG empty[1] = {nullptr};
  TipcMsgAppendMsgArray(msg, empty, 0);
  TipcMsgAppendInt4(msg, 9);
  const std::string text = printed(msg);
  EXPECT_TRUE(has(text,
                  "data (num_fields = 13):\n"
                  "  char c\n"
                  "  str_array\n    \"a\"\n    \"b c\"\n"
                  "  int2_array 1 -2\n"
                  "  int8 -1099511627776\n"
                  "  int8_array 5 -6\n"
                  "  real4 0.25\n"
                  "  real4_array 0.5 2\n"
                  "  real8_array 1e+20 -3.5\n"
                  "  real16 2.500000\n"
                  "  real16_array 1.500000\n"
                  "  str (user-pointer) \"mine\"\n"
                  "  msg_array\n"
                  "  int4 9\n"))
      << text;
  TipcMsgDestroy(msg);
}

TEST_F(MsgPrintTest, NestedMessagesAreIndented) {
  T_IPC_MSG inner = make(T_MT_KEEP_ALIVE_CALL);
  T_IPC_MSG middle = make(T_MT_STRING_DATA);
  TipcMsgAppendMsg(middle, inner);
  TipcMsgAppendStr(middle, "after");
  T_IPC_MSG outer = make(T_MT_STRING_DATA);
  TipcMsgAppendMsg(outer, middle);
  // The outer message holds its own copies, so inner can appear here twice, and once more inside
  // middle, and is still destroyed once at the end.
  T_IPC_MSG pair[] = {inner, inner};
  TipcMsgAppendMsgArray(outer, pair, 2);
  const std::string text = printed(outer);
  EXPECT_TRUE(has(text, "  msg\n  type = string_data\n  sender = <(NULL)>\n")) << text;
  EXPECT_TRUE(has(text, "    msg\n    type = keep_alive_call\n")) << text;
  // inner has no fields, so its data line is followed directly by middle's next field, back at the
  // four spaces that middle's own fields use.
  EXPECT_TRUE(has(text, "    data (num_fields = 0):\n    str \"after\"\n")) << text;
  EXPECT_TRUE(has(text, "  msg_array\n  type = keep_alive_call\n")) << text;
  EXPECT_TRUE(has(text, "  data (num_fields = 0):\n\n  type = keep_alive_call\n")) << text;
  // Afterwards the indentation is back to none and the outer message reads from its start.
  EXPECT_EQ(printed(inner).rfind("type = keep_alive_call\n", 0), 0U);
  T_INT4 current = -1;
  EXPECT_TRUE(TipcMsgGetCurrent(outer, &current));
  EXPECT_EQ(current, 0);
  for (T_IPC_MSG m : {outer, middle, inner}) TipcMsgDestroy(m);
}

TEST_F(MsgPrintTest, MessageTypes) {
  print_target().clear();
  ASSERT_TRUE(TipcMtPrint(TipcMtLookup("conn_init"), print_into));
  EXPECT_EQ(print_target(),
            "name = conn_init\n"
            "num = -10\n"
            "grammar string = id /*unique_subject*/ id /*node*/ id /*user*/ int4 /*pid*/ id /*arch*/\n"
            "priority = unknown\n"
            "delivery_mode = best_effort\n"
            "user_prop = 0\n"
            "grammar:\n"
            "  type id\n  type id\n  type id\n  type int4\n  type id\n");
  T_IPC_MT mt = TipcMtLookup("boolean_data");
  TipcMtSetPriority(mt, 4);
  TipcMtSetDeliveryTimeout(mt, 2.5);
  TipcMtSetLbMode(mt, T_IPC_LB_FIFO);
  print_target().clear();
  ASSERT_TRUE(TipcMtPrint(mt, print_into));
  // The text of conn_init above has neither an lb_mode nor a delivery_timeout line; they show up
  // here because the type has both set.
  EXPECT_TRUE(has(print_target(), "priority = 4\ndelivery_mode = best_effort\nlb_mode = fifo\n"
                                  "delivery_timeout = 2.5\n"));
  EXPECT_TRUE(has(print_target(), "grammar:\n  type group\n    type id\n    type bool\n"));
  print_target().clear();
  ASSERT_TRUE(TipcMtPrint(TipcMtLookup("keep_alive_call"), print_into));
  EXPECT_TRUE(has(print_target(), "grammar: None\n"));
  EXPECT_FALSE(TipcMtPrint(nullptr, print_into));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(MsgPrintTest, UnwantedMessageAndBadArguments) {
  T_IPC_MSG msg = make(T_MT_STRING_DATA);
  {
    qstest::OutputCapture out;
    EXPECT_TRUE(TipcMsgPrintError(msg));
    EXPECT_TRUE(has(out.text(), "Received unwanted message at time ")) << out.text();
    EXPECT_TRUE(has(out.text(), "type = string_data\n")) << out.text();
  }
  EXPECT_FALSE(TipcMsgPrint(msg, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcMsgDestroy(msg);
  // No message is created between the destroy and this call. A new one could be given the same
  // record, and the stale handle would then pass as valid.
  EXPECT_FALSE(TipcMsgPrint(msg, print_into));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_INVALID);
  EXPECT_FALSE(TipcMsgPrintError(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

}  // namespace
