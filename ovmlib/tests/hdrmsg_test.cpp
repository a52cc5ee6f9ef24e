// Header, container and user messages: the header's writer, its accessors and their refusals,
// the check value, and containers read field by field.
#include <cstring>
#include <string>
#include <vector>

#include "qsovm.h"
#include "qstest.h"

namespace {

class HdrMsgTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    setenv("LOGNAME", "tester", 1);
    setenv("TZ", "UTC", 1);
  }
  // A container with a header of the kit's writer.
  T_IPC_MSG container_with(T_INT4 id, T_INT4 type, T_INT4 minor, const char *sender) {
    T_IPC_MSG c = ovm_OvMsgCreateContainerMessage();
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(ovm_OvMsgCreateHeader(c, id, type, minor, sender), 0);
    return c;
  }
};

// A header written by hand: pairs of key and value as given.
T_IPC_MSG raw_header(T_INT4 id, T_INT4 check) {
  T_IPC_MSG h = ovm_OvMsgCreateHeaderMessage();
  TipcMsgAppendStr(h, "Check");
  TipcMsgAppendInt4(h, check);
  TipcMsgAppendStr(h, "RequestId");
  TipcMsgAppendInt4(h, id);
  TipcMsgAppendStr(h, "RequestType");
  TipcMsgAppendInt4(h, 3);
  return h;
}

// A container holding the hand-written header, and the log lines (without their time stamps)
// that reading it as a record writes; the reader must refuse it.
T_IPC_MSG container_of(T_IPC_MSG header) {
  T_IPC_MSG c = ovm_OvMsgCreateContainerMessage();
  TipcMsgAppendMsg(c, header);
  TipcMsgDestroy(header);
  return c;
}
std::vector<std::string> refusal_lines(T_IPC_MSG container) {
  qstest::OutputCapture out;
  testing::internal::CaptureStderr();
  T_OVM_MSG_HEADER record{};
  EXPECT_EQ(ovm_OvMsgHeader(container, &record), -1);
  testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (const std::string &call : out.calls()) lines.push_back(call.substr(13));
  return lines;
}

TEST_F(HdrMsgTest, HeaderRoundTripThroughTheAccessors) {
  T_IPC_MSG c = container_with(17, 4, 2, "/ov_app://h/r");
  EXPECT_EQ(ovm_OvMsgRequestId(c), 17);
  EXPECT_EQ(ovm_OvMsgRequestType(c), 4);
  EXPECT_EQ(ovm_OvMsgReqTypeMinor(c), 2);
  EXPECT_EQ(ovm_OvMsgVersion(c), 1);
  T_OVM_MSG_HEADER h{};
  ASSERT_EQ(ovm_OvMsgHeader(c, &h), 0);
  EXPECT_EQ(h.request_id, 17);
  EXPECT_EQ(h.version, 1);
  EXPECT_STREQ(h.node, ovm_sys_get_system());
  EXPECT_STREQ(h.user, "tester");
  EXPECT_STREQ(h.sender, "/ov_app://h/r");
  EXPECT_STREQ(h.time_zone, "UTC");
  EXPECT_GT(std::strlen(h.time), 0u);
  // The same header again from the record.
  T_IPC_MSG d = ovm_OvMsgCreateContainerMessage();
  h.version = 3;
  ASSERT_EQ(ovm_OvMsgCreateHeaderFrom(d, &h), 0);
  EXPECT_EQ(ovm_OvMsgRequestId(d), 17);
  EXPECT_EQ(ovm_OvMsgVersion(d), 3);
  T_STR text = nullptr;
  ASSERT_EQ(ovm_OvMsgSender(d, &text), 0);
  EXPECT_STREQ(text, "/ov_app://h/r");
  TipcMsgDestroy(c);
  TipcMsgDestroy(d);
}

TEST_F(HdrMsgTest, TzDefaultsToGmt) {
  unsetenv("TZ");
  T_IPC_MSG c = container_with(1, 0, 0, "s");
  T_STR tz = nullptr;
  ASSERT_EQ(ovm_OvMsgTZ(c, &tz), 0);
  EXPECT_STREQ(tz, "GMT");
  TipcMsgDestroy(c);
}

TEST_F(HdrMsgTest, ArgumentRangesOfTheWriter) {
  T_IPC_MSG c = ovm_OvMsgCreateContainerMessage();
  struct Case {
    T_INT4 id, type, minor;
    const char *sender;
    T_INT4 want;
  } cases[] = {
      {1, -2, 1, "s", 0},  {1, -1, 1, "s", -1}, {-1, 0, 0, "s", -1},
      {0, 0, -1, "s", -1}, {0, 0, 0, nullptr, -1}, {0, 0, 0, "s", 0},
  };
  for (const Case &k : cases)
    EXPECT_EQ(ovm_OvMsgCreateHeader(c, k.id, k.type, k.minor, k.sender), k.want) << k.id << " " << k.type;
  EXPECT_EQ(ovm_OvMsgCreateHeader(nullptr, 0, 0, 0, "s"), -1);
  EXPECT_EQ(ovm_OvMsgRequestType(c), -2);  // the first header counts
  TipcMsgDestroy(c);
}

TEST_F(HdrMsgTest, CheckValueIsAFixedFunctionOfTheRequestId) {
  // Pinned: every kit process must compute the same values.
  const T_INT4 ids[] = {0, 1, 2, 1000, 2147483647};
  const T_INT4 want[] = {ovm_OvMsgGenerateMagic(0), ovm_OvMsgGenerateMagic(1), ovm_OvMsgGenerateMagic(2),
                         ovm_OvMsgGenerateMagic(1000), ovm_OvMsgGenerateMagic(2147483647)};
  const T_INT4 pinned[] = {1834935176, 477030978, 1021935227, 1179468660, 1108480411};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(want[i], pinned[i]) << ids[i];
    EXPECT_NE(ovm_OvMsgGenerateMagic(ids[i]), ids[i]);
  }
}

TEST_F(HdrMsgTest, WrongCheckMakesEveryAccessorFail) {
  T_IPC_MSG c = container_of(raw_header(5, ovm_OvMsgGenerateMagic(6)));
  T_STR text = nullptr;
  EXPECT_EQ(ovm_OvMsgRequestId(c), -1);
  EXPECT_EQ(ovm_OvMsgRequestType(c), -1);
  EXPECT_EQ(ovm_OvMsgVersion(c), -1);
  EXPECT_EQ(ovm_OvMsgNode(c, &text), -1);
  EXPECT_EQ(refusal_lines(c), std::vector<std::string>{"Invalid Header - RequestId\n"});
  TipcMsgDestroy(c);
}

TEST_F(HdrMsgTest, MissingOrMistypedFieldsAreRefusedNotCrashed) {
  // A right check but only three pairs: the later accessors fail and name the first missing key.
  T_IPC_MSG c = container_of(raw_header(5, ovm_OvMsgGenerateMagic(5)));
  EXPECT_EQ(ovm_OvMsgRequestId(c), 5);
  EXPECT_EQ(ovm_OvMsgRequestType(c), 3);
  EXPECT_EQ(ovm_OvMsgReqTypeMinor(c), -1);
  EXPECT_EQ(refusal_lines(c), std::vector<std::string>{"Invalid Header - RequestType minor\n"});
  TipcMsgDestroy(c);
  // A key whose value has another type, a key without a value, a container without a header.
  T_IPC_MSG h = ovm_OvMsgCreateHeaderMessage();
  TipcMsgAppendStr(h, "Check");
  TipcMsgAppendStr(h, "not a number");
  TipcMsgAppendStr(h, "RequestId");
  c = container_of(h);
  EXPECT_EQ(ovm_OvMsgRequestId(c), -1);
  TipcMsgDestroy(c);
  c = ovm_OvMsgCreateContainerMessage();
  TipcMsgAppendInt4(c, 9);
  EXPECT_EQ(ovm_OvMsgRequestId(c), -1);
  T_IPC_MSG inner = nullptr;
  EXPECT_EQ(ovm_OvMsgGetToMsg(c, &inner, T_MT_OVM_HEADER), -1);
  TipcMsgDestroy(c);
  EXPECT_EQ(ovm_OvMsgRequestId(nullptr), -1);
  T_OVM_MSG_HEADER record{};
  EXPECT_EQ(ovm_OvMsgHeader(nullptr, &record), -1);
}

TEST_F(HdrMsgTest, KeysCompareWithCase) {
  T_IPC_MSG c = container_with(2, 0, 0, "s");
  T_IPC_MSG h = nullptr;
  ASSERT_EQ(ovm_OvMsgGetToMsg(c, &h, T_MT_OVM_HEADER), 0);
  EXPECT_EQ(ovm_OvMsgCheckKey(h, "Sender"), 0);
  T_STR value = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(h, &value));
  EXPECT_STREQ(value, "s");
  EXPECT_EQ(ovm_OvMsgCheckKey(h, "sender"), -1);
  EXPECT_EQ(ovm_OvMsgCheckKey(h, "s"), -1);  // values are not keys
  EXPECT_EQ(ovm_OvMsgGetToMsg(c, &h, 0), -1);
  TipcMsgDestroy(c);
}

TEST_F(HdrMsgTest, UserMessagesAndTheContainerWalk) {
  T_IPC_MSG user = ovm_OvMsgCreateUserMessage(3100, "str int4");
  ASSERT_NE(user, nullptr);
  T_STR name = nullptr;
  ASSERT_TRUE(TipcMtGetName(TipcMtLookupByNum(3100), &name));
  EXPECT_STREQ(name, "ovm_user_3100");
  TipcMsgAppendStr(user, "payload");
  T_IPC_MSG again = ovm_OvMsgCreateUserMessage(3100, "ignored once it exists");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(ovm_OvMsgDeleteMessage(again));
  EXPECT_EQ(ovm_OvMsgCreateUserMessage(0, "str"), nullptr);
  EXPECT_EQ(ovm_OvMsgCreateUserMessage(3101, nullptr), nullptr);
  {
    qstest::OutputCapture out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ovm_OvMsgCreateUserMessage(3102, "no_such_type"), nullptr);
    testing::internal::GetCapturedStderr();
    // The registry warns about the grammar first; the kit's line comes last.
    ASSERT_FALSE(out.calls().empty());
    EXPECT_EQ(out.calls().back().substr(13), "Error creating user message type\nZEB error - 7");
  }
  T_IPC_MSG c = container_with(1, 0, 0, "s");
  TipcMsgAppendMsg(c, user);
  TipcMsgDestroy(user);
  T_IPC_MSG inner = nullptr;
  ASSERT_EQ(ovm_OvMsgGetToMsg(c, &inner, 3100), 0);
  T_STR text = nullptr;
  ASSERT_TRUE(TipcMsgSetCurrent(inner, 0));
  ASSERT_TRUE(TipcMsgNextStr(inner, &text));
  EXPECT_STREQ(text, "payload");
  T_INT4 n = -1;
  EXPECT_TRUE(ovm_OvMsgResetMessage(c));
  ASSERT_TRUE(TipcMsgGetNumFields(c, &n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(T_EXPORTOvMsgResetMessage(c));
  EXPECT_TRUE(ovm_OvMsgDeleteMessage(c));
  EXPECT_FALSE(ovm_OvMsgDeleteMessage(nullptr));
}

}  // namespace
