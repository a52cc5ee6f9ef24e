// The message record: creation, copies, reference counts, the free list and acknowledgements.
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

class MsgTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    mt_ = TipcMtLookupByNum(T_MT_NUMERIC_DATA);
    ASSERT_NE(mt_, nullptr);
  }
  T_IPC_MT mt_ = nullptr;
};

T_IPC_MSG_FIELD field(T_IPC_MSG msg, T_INT4 i) { return &qs::ipc::msg_fields(msg)[i]; }

// First in the file: the option's handle is looked up by the first message made in a process.
TEST_F(MsgTest, TypesWithoutPriorityTakeTheDefaultOption) {
  T_OPTION option = TutOptionLookup("default_msg_priority");
  if (option == nullptr) option = TutOptionCreate("default_msg_priority", T_OPT_TYPE_NUMERIC);
  ASSERT_NE(option, nullptr);
  // The built-in option takes only whole numbers; the conversion of any value is tested without
  // its verify function.
  T_OPTION_VERIFY_FUNC verify = nullptr;
  ASSERT_TRUE(TutOptionGetVerifyFunc(option, &verify));
  ASSERT_TRUE(TutOptionSetVerifyFunc(option, nullptr, nullptr));
  const struct {
    T_REAL8 value;
    T_INT2 priority;
  } cases[] = {{2.9, 2}, {-2.9, -2}, {0.0, 0}, {32767.0, 32767}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(TutOptionSetNum(option, c.value));
    T_IPC_MSG msg = TipcMsgCreate(mt_);
    EXPECT_EQ(msg->priority, c.priority);
    EXPECT_TRUE(TipcMsgDestroy(msg));
  }
  ASSERT_TRUE(TutOptionSetVerifyFunc(option, verify, nullptr));
  // A type's own priority wins.
  T_IPC_MT mt = TipcMtCreate("own_priority", 7501, "");
  ASSERT_TRUE(TipcMtSetPriority(mt, -4));
  T_IPC_MSG msg = TipcMsgCreate(mt);
  EXPECT_EQ(msg->priority, -4);
  EXPECT_TRUE(TipcMsgDestroy(msg));
  TipcMtDestroy(mt);
}

TEST_F(MsgTest, CreateCopiesTheTypeDefaults) {
  T_IPC_MT mt = TipcMtCreate("defaults_copied", 7500, "int4");
  ASSERT_NE(mt, nullptr);
  ASSERT_TRUE(TipcMtSetPriority(mt, 7));
  ASSERT_TRUE(TipcMtSetDeliveryMode(mt, T_IPC_DELIVERY_ALL));
  ASSERT_TRUE(TipcMtSetLbMode(mt, T_IPC_LB_FIFO));
  ASSERT_TRUE(TipcMtSetDeliveryTimeout(mt, 2.5));
  ASSERT_TRUE(TipcMtSetUserProp(mt, 99));
  ASSERT_TRUE(TipcMtSetHeaderStrEncode(mt, T_TRUE));
  T_IPC_MSG msg = TipcMsgCreate(mt);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->fingerprint, T_MSG_FINGERPRINT);
  EXPECT_EQ(msg->protocol_version, 69);
  EXPECT_EQ(msg->type, 7500);
  EXPECT_EQ(msg->priority, 7);
  EXPECT_EQ(msg->delivery_mode, T_IPC_DELIVERY_ALL);
  EXPECT_EQ(msg->lb_mode, T_IPC_LB_FIFO);
  EXPECT_EQ(msg->delivery_timeout, 2.5);
  EXPECT_EQ(msg->user_prop, 99);
  EXPECT_EQ(msg->header_encode, 1);
  EXPECT_EQ(msg->ref_count, 1);
  EXPECT_EQ(msg->num_fields, 0);
  EXPECT_EQ(msg->sender, nullptr);
  EXPECT_EQ(msg->dest, nullptr);
  EXPECT_EQ(msg->read_only, 0);
  EXPECT_EQ(msg->int_format, TutGetIntFormat());
  EXPECT_EQ(msg->real_format, TutGetRealFormat());
  EXPECT_EQ(msg->char_format, TutGetCharFormat());
  // Room for 64 fields and 1024 bytes of data before anything grows.
  EXPECT_GE(msg->field_data_buf.max, 1024);
  EXPECT_GE(msg->variable_data_buf.max, 1024);
  EXPECT_GE(msg->header_ext_buf.max, 128);
  ASSERT_TRUE(TipcMsgDestroy(msg));

  // A type without a timeout.
  msg = TipcMsgCreate(mt_);
  EXPECT_EQ(msg->delivery_timeout, -666.0);
  ASSERT_TRUE(TipcMsgDestroy(msg));

  TutErrNumSet(0);
  EXPECT_EQ(TipcMsgCreate(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  TipcMtDestroy(mt);
}

TEST_F(MsgTest, DestroyedRecordsAreReusedNewestFirst) {
  T_IPC_MSG a = TipcMsgCreate(mt_);
  T_IPC_MSG b = TipcMsgCreate(mt_);
  // Grow a's variable data well beyond the initial size.
  std::vector<char> big(5000, 'x');
  ASSERT_TRUE(TipcMsgAppendBinary(a, big.data(), static_cast<T_INT4>(big.size())));
  T_INT4 grown = a->variable_data_buf.max;
  ASSERT_GE(grown, 5000);
  ASSERT_TRUE(TipcMsgDestroy(b));
  ASSERT_TRUE(TipcMsgDestroy(a));

  // A second destroy finds the fingerprint gone.
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgDestroy(a));
  EXPECT_EQ(TutErrNumGet(), 507);

  T_IPC_MSG c = TipcMsgCreate(mt_);
  T_IPC_MSG d = TipcMsgCreate(mt_);
  T_IPC_MSG e = TipcMsgCreate(mt_);
  EXPECT_EQ(c, a);
  EXPECT_EQ(d, b);
  EXPECT_NE(e, a);
  EXPECT_NE(e, b);
  EXPECT_EQ(c->variable_data_buf.max, grown);
  EXPECT_EQ(c->variable_data_buf.size, 0);
  EXPECT_EQ(c->num_fields, 0);
  EXPECT_EQ(c->fingerprint, T_MSG_FINGERPRINT);
  for (T_IPC_MSG m : {c, d, e}) EXPECT_TRUE(TipcMsgDestroy(m));
}

TEST_F(MsgTest, ReuseClearsTheHeader) {
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgSetSender(msg, "/sender"));
  ASSERT_TRUE(TipcMsgSetDest(msg, "/dest"));
  ASSERT_TRUE(TipcMsgSetScope(msg, "scope"));
  ASSERT_TRUE(TipcMsgSetSeqNum(msg, 12));
  ASSERT_TRUE(TipcMsgSetUserProp(msg, 5));
  ASSERT_TRUE(TipcMsgSetResendMode(msg, T_TRUE));
  ASSERT_TRUE(TipcMsgSetDeliveryTimeout(msg, 3.0));
  ASSERT_TRUE(TipcMsgAppendStr(msg, "a string of some length"));
  ASSERT_TRUE(TipcMsgDestroy(msg));
  T_IPC_MSG again = TipcMsgCreate(mt_);
  ASSERT_EQ(again, msg);
  EXPECT_EQ(again->sender, nullptr);
  EXPECT_EQ(again->dest, nullptr);
  EXPECT_EQ(again->scope_list, nullptr);
  EXPECT_EQ(again->num_scopes, 0);
  EXPECT_EQ(again->seq_num, 0);
  EXPECT_EQ(again->user_prop, 0);
  EXPECT_EQ(again->resend_mode, 0);
  EXPECT_EQ(again->delivery_timeout, -666.0);
  EXPECT_EQ(again->field_data_buf.size, 0);
  EXPECT_EQ(again->field_data_buf.current, 0);
  EXPECT_TRUE(TipcMsgDestroy(again));
}

// The life of a message that travels: made, addressed, filled, packed, unpacked into a second
// message and in place into a third, copied, read and destroyed.  Once the free list holds the records, doing it again
// takes no memory at all: the records, their buffers and their header strings are reused.
TEST_F(MsgTest, AMessageMadeAgainFromTheFreeListTakesNoMemory) {
  T_IPC_BUF buf = TipcBufCreate(0);
  char binary[64];
  std::memset(binary, 0x5a, sizeof(binary));
  auto cycle = [&](int i) {
    T_IPC_MSG msg = TipcMsgCreate(mt_);
    ASSERT_TRUE(TipcMsgSetSender(msg, "/_host_1234_client"));
    ASSERT_TRUE(TipcMsgSetSenderServer(msg, "_server_host_5678"));
    ASSERT_TRUE(TipcMsgSetDest(msg, i % 2 == 0 ? "/bench/subject" : "/bench/other"));
    qs::ipc::msg_set_app(msg, "project");
    ASSERT_TRUE(TipcMsgAppendInt4(msg, i));
    ASSERT_TRUE(TipcMsgAppendReal8(msg, 2.5));
    ASSERT_TRUE(TipcMsgAppendStr(msg, "0123456789abcdef"));
    ASSERT_TRUE(TipcMsgAppendBinary(msg, binary, sizeof(binary)));
    buf->size = 0;
    buf->current = 0;
    ASSERT_TRUE(TipcBufMsgInsert(buf, msg, nullptr));
    T_IPC_MSG got = TipcBufMsgNext(buf, T_FALSE, nullptr, T_FALSE);
    ASSERT_NE(got, nullptr);
    T_IPC_MSG copy = TipcMsgClone(got);
    // Unpacked once more, in place: read where the packet lies, handed back by the buffer's owner.
    buf->current = 0;
    T_IPC_MSG view = TipcBufMsgNext(buf, T_TRUE, nullptr, T_FALSE);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->field_data_buf.static_flag, 1);
    for (T_IPC_MSG m : {got, copy, view}) {
      EXPECT_STREQ(m->sender, "/_host_1234_client");
      EXPECT_STREQ(m->sender_server, "_server_host_5678");
      EXPECT_STREQ(m->dest, i % 2 == 0 ? "/bench/subject" : "/bench/other");
      EXPECT_STREQ(qs::ipc::msg_app(m), "project");
      T_INT4 i4 = -1;
      T_REAL8 r8 = 0;
      T_STR str = nullptr;
      T_PTR data = nullptr;
      T_INT4 size = 0;
      ASSERT_TRUE(TipcMsgNextInt4(m, &i4));
      ASSERT_TRUE(TipcMsgNextReal8(m, &r8));
      ASSERT_TRUE(TipcMsgNextStr(m, &str));
      ASSERT_TRUE(TipcMsgNextBinary(m, &data, &size));
      EXPECT_EQ(i4, i);
      EXPECT_EQ(r8, 2.5);
      EXPECT_STREQ(str, "0123456789abcdef");
      EXPECT_EQ(size, 64);
    }
    view->read_only = 0;
    for (T_IPC_MSG m : {view, copy, got, msg}) ASSERT_TRUE(TipcMsgDestroy(m));
  };
  for (int i = 0; i < 4; ++i) cycle(i);
  const uint64_t before = qs::allocations();
  for (int i = 0; i < 1000; ++i) cycle(i);
  EXPECT_EQ(qs::allocations() - before, 0u);
  TipcBufDestroy(buf);
}

// Header strings that reuse memory keep exactly their texts: longer and shorter ones in turn, a
// string set to a part of itself, texts copied from another message's strings, a short block of
// a caller's own put in an emptied place, a string lent out and put back (as a send does), and
// a record made again after all of these.  The record keeps the sizes of its blocks: under the
// address sanitizer a block taken for larger than it is shows here.
TEST_F(MsgTest, HeaderStringsKeepTheirTextsWhileTheirMemoryIsReused) {
  const std::string longer(300, 'L');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    T_IPC_MSG msg = TipcMsgCreate(mt_);
    EXPECT_EQ(msg->dest, nullptr);
    EXPECT_EQ(msg->sender, nullptr);
    const char *texts[] = {"/a", "/a/much/longer/subject/name/than/before", "/b", longer.c_str(), "/c"};
    for (const char *t : texts) {
      ASSERT_TRUE(TipcMsgSetDest(msg, t));
      EXPECT_STREQ(msg->dest, t);
    }
    ASSERT_TRUE(TipcMsgSetSender(msg, "/x/y/z"));
    ASSERT_TRUE(TipcMsgSetSender(msg, msg->sender + 2));  // a part of the string itself
    EXPECT_STREQ(msg->sender, "/y/z");
    ASSERT_TRUE(TipcMsgSetSender(msg, msg->sender));
    EXPECT_STREQ(msg->sender, "/y/z");
    // A caller that empties a place and puts a short block of its own there: a longer text
    // does not go into it.
    qs::ipc::msg_set_app(msg, "first");
    qs::ipc::msg_set_app(msg, nullptr);
    msg->app = TutStrDup("own");
    EXPECT_STREQ(qs::ipc::msg_app(msg), "own");
    qs::ipc::msg_set_app(msg, longer.c_str());
    EXPECT_STREQ(qs::ipc::msg_app(msg), longer.c_str());
    // A string lent out while another text takes its place, then put back: it is the short
    // block it was, and a longer text goes elsewhere.
    T_STR lent = msg->sender;
    msg->sender = nullptr;
    ASSERT_TRUE(TipcMsgSetSender(msg, longer.c_str()));
    qs::ipc::header_str_release(msg, &msg->sender);
    msg->sender = lent;
    EXPECT_STREQ(msg->sender, "/y/z");
    const std::string sender = "/" + std::string(60, 's');
    ASSERT_TRUE(TipcMsgSetSender(msg, sender.c_str()));
    EXPECT_STREQ(msg->sender, sender.c_str());
    ASSERT_TRUE(TipcMsgSetSender(msg, "/y/z"));
    qs::ipc::msg_set_app(msg, "");
    EXPECT_EQ(qs::ipc::msg_app(msg), nullptr);
    qs::ipc::msg_set_app(msg, longer.c_str());
    T_IPC_MSG copy = TipcMsgClone(msg);
    EXPECT_STREQ(copy->dest, "/c");
    EXPECT_STREQ(copy->sender, "/y/z");
    EXPECT_STREQ(qs::ipc::msg_app(copy), longer.c_str());
    EXPECT_NE(copy->dest, msg->dest);
    ASSERT_TRUE(TipcMsgSetDest(copy, msg->dest));
    EXPECT_STREQ(copy->dest, "/c");
    // Setters refuse what they refused before and leave the string.
    TutErrNumSet(0);
    EXPECT_FALSE(TipcMsgSetDest(msg, ""));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
    EXPECT_FALSE(TipcMsgSetDest(msg, nullptr));
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
    EXPECT_STREQ(msg->dest, "/c");
    ASSERT_TRUE(TipcMsgDestroy(copy));
    ASSERT_TRUE(TipcMsgDestroy(msg));
  }
}

TEST_F(MsgTest, ReferenceCounts) {
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  T_INT2 count = 0;
  ASSERT_TRUE(TipcMsgGetRefCount(msg, &count));
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(TipcMsgIncrRefCount(msg));
  ASSERT_TRUE(TipcMsgGetRefCount(msg, &count));
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(TipcMsgDestroy(msg));
  EXPECT_EQ(msg->fingerprint, T_MSG_FINGERPRINT);
  ASSERT_TRUE(TipcMsgGetRefCount(msg, &count));
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(TipcMsgDestroy(msg));
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgGetRefCount(msg, &count));
  EXPECT_EQ(TutErrNumGet(), 507);
  EXPECT_FALSE(TipcMsgIncrRefCount(msg));
  EXPECT_EQ(TutErrNumGet(), 507);
  EXPECT_FALSE(TipcMsgGetRefCount(nullptr, &count));
  EXPECT_EQ(TutErrNumGet(), 3);

  // The 16-bit count refuses to wrap.
  msg = TipcMsgCreate(mt_);
  msg->ref_count = INT16_MAX;
  EXPECT_FALSE(TipcMsgIncrRefCount(msg));
  EXPECT_EQ(TutErrNumGet(), 5);
  msg->ref_count = 1;
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

TEST_F(MsgTest, NestedCopiesAreReadOnly) {
  T_IPC_MSG inner = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendStr(inner, "inner text that is long"));
  T_IPC_MSG outer = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendMsg(outer, inner));
  ASSERT_TRUE(TipcMsgDestroy(inner));  // the field holds its own copy
  T_IPC_MSG nested = nullptr;
  ASSERT_TRUE(TipcMsgNextMsg(outer, &nested));
  ASSERT_NE(nested, nullptr);
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgDestroy(nested));
  EXPECT_EQ(TutErrNumGet(), 28);
  EXPECT_FALSE(TipcMsgIncrRefCount(nested));
  EXPECT_EQ(TutErrNumGet(), 28);
  EXPECT_EQ(nested->fingerprint, T_MSG_FINGERPRINT);
  T_STR s = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(nested, &s));
  EXPECT_STREQ(s, "inner text that is long");
  EXPECT_TRUE(TipcMsgDestroy(outer));
}

TEST_F(MsgTest, CloneIsDeep) {
  T_IPC_MSG inner = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendInt4(inner, 17));
  T_INT4 caller_data[3] = {1, 2, 3};
  T_STR strs[] = {const_cast<T_STR>("alpha"), const_cast<T_STR>("beta")};

  T_IPC_MSG src = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgSetSender(src, "/from"));
  ASSERT_TRUE(TipcMsgSetDest(src, "/to"));
  ASSERT_TRUE(TipcMsgSetScope(src, "the_scope"));
  ASSERT_TRUE(TipcMsgSetDestServer(src, const_cast<T_STR>("server1"), T_TRUE));
  ASSERT_TRUE(TipcMsgSetSeqNum(src, 4));
  ASSERT_TRUE(TipcMsgSetUserProp(src, 8));
  ASSERT_TRUE(TipcMsgAppendStr(src, "a string past the inline limit"));
  ASSERT_TRUE(TipcMsgAppendReal8(src, 2.5));
  ASSERT_TRUE(TipcMsgAppendInt4ArrayPtr(src, caller_data, 3, nullptr));
  ASSERT_TRUE(TipcMsgAppendMsg(src, inner));
  ASSERT_TRUE(TipcMsgAppendStrArray(src, strs, 2));
  ASSERT_TRUE(TipcMsgAppendReal16(src, 1.25L));
  ASSERT_TRUE(TipcMsgIncrRefCount(src));
  T_STR first = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(src, &first));  // the copy keeps this read position

  T_IPC_MSG copy = TipcMsgClone(src);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy, src);
  EXPECT_EQ(copy->ref_count, 1);
  EXPECT_EQ(copy->read_only, 0);
  EXPECT_EQ(copy->num_fields, 6);
  EXPECT_EQ(copy->seq_num, 4);
  EXPECT_EQ(copy->user_prop, 8);
  EXPECT_STREQ(copy->sender, "/from");
  EXPECT_NE(copy->sender, src->sender);
  ASSERT_EQ(copy->num_scopes, 1);
  EXPECT_STREQ(copy->scope_list[0], "the_scope");
  ASSERT_EQ(copy->num_dest_servers, 1);
  EXPECT_STREQ(copy->dest_server_list[0], "server1");
  EXPECT_NE(copy->dest_server_list[0], src->dest_server_list[0]);
  EXPECT_EQ(copy->field_data_buf.current, src->field_data_buf.current);

  T_REAL8 r8 = 0;
  ASSERT_TRUE(TipcMsgNextReal8(copy, &r8));
  EXPECT_EQ(r8, 2.5);
  T_INT4 *ints = nullptr;
  T_INT4 n = 0;
  ASSERT_TRUE(TipcMsgNextInt4Array(copy, &ints, &n));
  EXPECT_EQ(ints, caller_data);  // caller memory is shared
  EXPECT_EQ(n, 3);
  T_IPC_MSG nested_copy = nullptr;
  ASSERT_TRUE(TipcMsgNextMsg(copy, &nested_copy));
  EXPECT_EQ(nested_copy->read_only, 1);
  EXPECT_NE(nested_copy, static_cast<T_IPC_MSG>(field(src, 3)->value.msg_ptr));
  T_INT4 v = 0;
  ASSERT_TRUE(TipcMsgNextInt4(nested_copy, &v));
  EXPECT_EQ(v, 17);
  T_STR *sa = nullptr;
  ASSERT_TRUE(TipcMsgNextStrArray(copy, &sa, &n));
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(sa[0], "alpha");
  EXPECT_STREQ(sa[1], "beta");
  T_REAL16 r16 = 0;
  ASSERT_TRUE(TipcMsgNextReal16(copy, &r16));
  EXPECT_EQ(r16, 1.25L);
  // The copy's data was repacked: its real16 stays 16-byte aligned.
  EXPECT_EQ(field(copy, 5)->value.offset % 16, 0);

  // Destroying the source leaves the copy intact.
  ASSERT_TRUE(TipcMsgDestroy(src));
  ASSERT_TRUE(TipcMsgDestroy(src));
  ASSERT_TRUE(TipcMsgSetCurrent(copy, 0));
  ASSERT_TRUE(TipcMsgNextStr(copy, &first));
  EXPECT_STREQ(first, "a string past the inline limit");
  EXPECT_TRUE(TipcMsgDestroy(copy));
  EXPECT_TRUE(TipcMsgDestroy(inner));

  TutErrNumSet(0);
  EXPECT_EQ(TipcMsgClone(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_EQ(TipcMsgClone(copy), nullptr);
  EXPECT_EQ(TutErrNumGet(), 507);
}

TEST_F(MsgTest, CloneOfAPlainMessageCopiesTheData) {
  T_IPC_MSG src = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgSetDest(src, "/to"));
  ASSERT_TRUE(TipcMsgAppendStr(src, "more than eight bytes"));
  ASSERT_TRUE(TipcMsgAppendInt8(src, 1234567890123LL));
  T_IPC_MSG copy = TipcMsgClone(src);
  ASSERT_TRUE(TipcMsgDestroy(src));
  EXPECT_EQ(copy->fragmented, 0);
  T_STR s = nullptr;
  T_INT8 i8 = 0;
  ASSERT_TRUE(TipcMsgNextStr(copy, &s));
  ASSERT_TRUE(TipcMsgNextInt8(copy, &i8));
  EXPECT_STREQ(s, "more than eight bytes");
  EXPECT_EQ(i8, 1234567890123LL);
  EXPECT_STREQ(copy->dest, "/to");
  EXPECT_TRUE(TipcMsgDestroy(copy));
}

TEST_F(MsgTest, ExpandDoublesUntilItFits) {
  T_IPC_MSG msg = TipcMsgCreate(mt_);
  T_INT4 fmax = msg->field_data_buf.max;
  T_INT4 vmax = msg->variable_data_buf.max;
  msg->field_data_buf.size = fmax;  // as if the descriptor area were full
  ASSERT_TRUE(TipcMsgExpand(msg, 8));
  EXPECT_EQ(msg->field_data_buf.max, 2 * fmax);
  EXPECT_EQ(msg->variable_data_buf.max, vmax);  // 8 bytes go inline
  msg->variable_data_buf.size = vmax - 8;
  ASSERT_TRUE(TipcMsgExpand(msg, 8));
  EXPECT_EQ(msg->variable_data_buf.max, vmax);
  ASSERT_TRUE(TipcMsgExpand(msg, 9));  // rounded up to 16 bytes
  EXPECT_EQ(msg->variable_data_buf.max, 2 * vmax);
  msg->field_data_buf.size = 0;
  msg->variable_data_buf.size = 0;
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgExpand(msg, INT32_MAX));
  EXPECT_EQ(TutErrNumGet(), 5);
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

// A connection as far as acknowledgements need one.
struct FakeConn {
  T_DEQUE acks = nullptr;
  std::vector<std::string> hsn_senders;
  struct Sent {
    std::string dest;
    std::vector<std::string> dest_servers;
    T_INT4 type;
    std::vector<T_INT4> fields;
  };
  std::vector<Sent> sent;
  T_BOOL send_result = T_TRUE;
};

FakeConn *fake(T_IPC_CONN conn) { return reinterpret_cast<FakeConn *>(conn); }

const qs::ipc::ConnServices kFakeServices = {
    [](T_IPC_CONN) { return T_INVALID_MUTEX; },
    [](T_IPC_CONN conn) { return fake(conn)->acks; },
    [](T_IPC_CONN conn, T_IPC_MSG, T_STR sender) {
      fake(conn)->hsn_senders.push_back(sender != nullptr ? sender : "<null>");
      return T_TRUE;
    },
    [](T_IPC_CONN conn, T_IPC_MSG msg) {
      FakeConn::Sent s;
      s.dest = msg->dest != nullptr ? msg->dest : "<null>";
      for (T_INT4 i = 0; i < msg->num_dest_servers; ++i) s.dest_servers.push_back(msg->dest_server_list[i]);
      s.type = msg->type;
      T_INT4 v;
      while (TipcMsgNextInt4(msg, &v)) s.fields.push_back(v);
      fake(conn)->sent.push_back(s);
      if (!fake(conn)->send_result) TutErrNumSet(9);
      return fake(conn)->send_result;
    },
};

class MsgAckTest : public MsgTest {
 protected:
  void SetUp() override {
    MsgTest::SetUp();
    TutDqOpen(&conn_.acks);
    qs::ipc::set_conn_services(&kFakeServices);
  }
  void TearDown() override {
    EXPECT_EQ(TutDqFirst(conn_.acks), nullptr);
    TutDqClose(&conn_.acks);
    qs::ipc::set_conn_services(nullptr);
    MsgTest::TearDown();
  }
  T_IPC_CONN conn() { return reinterpret_cast<T_IPC_CONN>(&conn_); }
  // A received guaranteed message with a pending acknowledgement on the fake connection.
  T_IPC_MSG received(const char *sender, T_INT4 seq) {
    T_IPC_MSG msg = TipcMsgCreate(mt_);
    if (sender != nullptr) {
      EXPECT_TRUE(TipcMsgSetSender(msg, sender));
    }
    EXPECT_TRUE(TipcMsgSetSeqNum(msg, seq));
    EXPECT_TRUE(TipcMsgSetRecvConn(msg, conn()));
    return msg;
  }
  FakeConn conn_;
};

TEST_F(MsgAckTest, AckSendsOnTheReceivingConnection) {
  T_IPC_MSG msg = received("/client/a", 41);
  ASSERT_TRUE(TipcMsgSetSenderServer(msg, "server_b"));
  T_IPC_CONN got = nullptr;
  ASSERT_TRUE(TipcMsgGetRecvConn(msg, &got));
  EXPECT_EQ(got, conn());
  ASSERT_EQ(TutDqFirst(conn_.acks), msg->conn_ack);
  EXPECT_EQ(msg->conn_ack->seq_num, 41);

  ASSERT_TRUE(TipcMsgAck(msg));
  ASSERT_EQ(conn_.sent.size(), 1u);
  EXPECT_EQ(conn_.sent[0].type, T_MT_GMD_ACK);
  EXPECT_EQ(conn_.sent[0].dest, "/client/a");
  EXPECT_EQ(conn_.sent[0].dest_servers, std::vector<std::string>{"server_b"});
  EXPECT_EQ(conn_.sent[0].fields, std::vector<T_INT4>{41});
  EXPECT_EQ(conn_.hsn_senders, std::vector<std::string>{"/client/a"});
  EXPECT_EQ(msg->conn_ack, nullptr);
  EXPECT_EQ(TutDqFirst(conn_.acks), nullptr);
  ASSERT_TRUE(TipcMsgGetRecvConn(msg, &got));
  EXPECT_EQ(got, nullptr);

  // Nothing is pending any more: a second ack fails and the destroy sends nothing.
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgAck(msg));
  EXPECT_EQ(TutErrNumGet(), 14);
  ASSERT_TRUE(TipcMsgDestroy(msg));
  EXPECT_EQ(conn_.sent.size(), 1u);

  // The reused acknowledgement message starts empty each time; a sender-less message gets an
  // acknowledgement without destination.
  msg = received(nullptr, 42);
  ASSERT_TRUE(TipcMsgAck(msg));
  ASSERT_EQ(conn_.sent.size(), 2u);
  EXPECT_EQ(conn_.sent[1].dest, "<null>");
  EXPECT_TRUE(conn_.sent[1].dest_servers.empty());
  EXPECT_EQ(conn_.sent[1].fields, std::vector<T_INT4>{42});
  EXPECT_EQ(conn_.hsn_senders.back(), "<null>");
  ASSERT_TRUE(TipcMsgDestroy(msg));
}

TEST_F(MsgAckTest, FirstDestroyAcknowledges) {
  T_IPC_MSG msg = received("/client/b", 7);
  ASSERT_TRUE(TipcMsgIncrRefCount(msg));
  ASSERT_TRUE(TipcMsgDestroy(msg));
  ASSERT_EQ(conn_.sent.size(), 1u);
  EXPECT_EQ(msg->fingerprint, T_MSG_FINGERPRINT);
  ASSERT_TRUE(TipcMsgDestroy(msg));
  EXPECT_EQ(conn_.sent.size(), 1u);
}

TEST_F(MsgAckTest, FailedSendStillFreesThePendingRecord) {
  conn_.send_result = T_FALSE;
  T_IPC_MSG msg = received("/client/c", 3);
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgAck(msg));
  EXPECT_EQ(TutErrNumGet(), 9);
  EXPECT_EQ(msg->conn_ack, nullptr);
  ASSERT_TRUE(TipcMsgDestroy(msg));
}

TEST_F(MsgAckTest, SetRecvConnReplacesThePendingRecord) {
  T_IPC_MSG msg = received("/client/d", 5);
  ASSERT_TRUE(TipcMsgSetSeqNum(msg, 6));
  ASSERT_TRUE(TipcMsgSetRecvConn(msg, conn()));
  EXPECT_EQ(TutDqFirst(conn_.acks), msg->conn_ack);
  EXPECT_EQ(TutDqLast(conn_.acks), msg->conn_ack);
  EXPECT_EQ(msg->conn_ack->seq_num, 6);
  ASSERT_TRUE(TipcMsgSetRecvConn(msg, nullptr));
  EXPECT_EQ(msg->conn_ack, nullptr);
  EXPECT_EQ(TutDqFirst(conn_.acks), nullptr);
  ASSERT_TRUE(TipcMsgDestroy(msg));
  EXPECT_TRUE(conn_.sent.empty());
}

}  // namespace
