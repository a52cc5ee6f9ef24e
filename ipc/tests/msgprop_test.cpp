// The header properties of a message and their checks.
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

// Checks the setters and getters of the message header against four kinds of handle: a writable
// message, a read-only one, a destroyed one and NULL. SetUp prepares the first three, and two
// table-driven tests run the accessors over them, comparing the result and the last error number.
// The remaining tests look at single rules: which values are refused, who owns strings and lists,
// how the read position and the field count move, and how a message relates to its type.
class MsgPropTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    mt_ = TipcMtLookupByNum(T_MT_STRING_DATA);
    ASSERT_NE(mt_, nullptr);
    msg_ = TipcMsgCreate(mt_);
    ASSERT_NE(msg_, nullptr);
    // A read-only message: the nested copy that an outer message holds.
    T_IPC_MSG inner = TipcMsgCreate(mt_);
    outer_ = TipcMsgCreate(mt_);
    ASSERT_TRUE(TipcMsgAppendMsg(outer_, inner));
    // Appending made a copy inside outer_, so the source can go at once.
    ASSERT_TRUE(TipcMsgDestroy(inner));
    // Reading the field gives a pointer to the copy that outer_ owns. It stays usable as long as
    // outer_ lives and is not destroyed by itself.
    ASSERT_TRUE(TipcMsgNextMsg(outer_, &read_only_));
    // A destroyed message.
    dead_ = TipcMsgCreate(mt_);
    // dead_ has to be the last message made here: a later creation could be handed its record and
    // make the handle valid again. A test that uses dead_ must not create a message before it
    // does.
    ASSERT_TRUE(TipcMsgDestroy(dead_));
  }
  void TearDown() override {
    // The dead record is handed out again by the next creation; keep it on the list.
    EXPECT_TRUE(TipcMsgDestroy(msg_));
    // This releases the read-only copy too, which is why read_only_ has no destroy of its own.
    EXPECT_TRUE(TipcMsgDestroy(outer_));
    QsTest::TearDown();
  }
  T_IPC_MT mt_ = nullptr;
  T_IPC_MSG msg_ = nullptr;
  T_IPC_MSG outer_ = nullptr;
  T_IPC_MSG read_only_ = nullptr;
  T_IPC_MSG dead_ = nullptr;
};

// Gives a string on the library's heap, as needed where a message takes over the pointer and later
// frees it.
T_STR dup(const char *s) { return TutStrDup(s); }

// Builds a list that a message can take over: the array and its strings are separate allocations,
// and the setter that receives it becomes the owner. The caller passes the count itself, and it
// must equal the number of names given here.
T_STR *owned_list(std::initializer_list<const char *> names) {
  auto *list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * names.size(), "test list"));
  T_INT4 i = 0;
  for (const char *n : names) list[i++] = dup(n);
  return list;
}

// Every setter with a value it accepts: on a valid message it succeeds, on a read-only one it
// fails with 28 (unless it makes no read-only check), on a destroyed one with 507, on NULL
// with 3.
TEST_F(MsgPropTest, CommonChecksOfTheSetters) {
  struct Setter {
    const char *name;
    std::function<T_BOOL(T_IPC_MSG)> set;
    // Both flags are true for most setters. SetCharFormat clears the first and SetDeliveryTimeout
    // clears both, so the loop expects those calls to succeed where the others are refused.
    bool checks_read_only;
    bool checks_fingerprint;
  };
  // Each entry must work on all four handles. SetNumFields and SetDataMax pass the message's
  // present value back, which is accepted without changing anything, and they test for NULL first
  // because the last run passes a null message whose members cannot be read.
  const std::vector<Setter> setters = {
      {"SetType", [&](T_IPC_MSG m) { return TipcMsgSetType(m, mt_); }, true, true},
      {"SetPriority", [](T_IPC_MSG m) { return TipcMsgSetPriority(m, 3); }, true, true},
      {"SetSender", [](T_IPC_MSG m) { return TipcMsgSetSender(m, "/s"); }, true, true},
      {"SetSenderServer", [](T_IPC_MSG m) { return TipcMsgSetSenderServer(m, "srv"); }, true, true},
      {"SetDest", [](T_IPC_MSG m) { return TipcMsgSetDest(m, "/d"); }, true, true},
      {"SetDestClientList", [](T_IPC_MSG m) { return TipcMsgSetDestClientList(m, nullptr, 0); }, true, true},
      {"SetScopeList", [](T_IPC_MSG m) { return TipcMsgSetScopeList(m, nullptr, 0); }, true, true},
      {"SetScope", [](T_IPC_MSG m) { return TipcMsgSetScope(m, "sc"); }, true, true},
      {"SetDestServer", [](T_IPC_MSG m) { return TipcMsgSetDestServer(m, const_cast<T_STR>("srv"), T_TRUE); },
       true, true},
      {"SetCharFormat", [](T_IPC_MSG m) { return TipcMsgSetCharFormat(m, 850); }, false, true},
      {"SetNumFields", [](T_IPC_MSG m) { return TipcMsgSetNumFields(m, m != nullptr ? m->num_fields : 0); }, true, true},
      {"SetDeliveryMode", [](T_IPC_MSG m) { return TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_SOME); }, true, true},
      {"SetLbMode", [](T_IPC_MSG m) { return TipcMsgSetLbMode(m, T_IPC_LB_ROUND_ROBIN); }, true, true},
      {"SetHeaderStrEncode", [](T_IPC_MSG m) { return TipcMsgSetHeaderStrEncode(m, T_TRUE); }, true, true},
      {"SetResendMode", [](T_IPC_MSG m) { return TipcMsgSetResendMode(m, T_TRUE); }, true, true},
      {"SetUserProp", [](T_IPC_MSG m) { return TipcMsgSetUserProp(m, 4); }, true, true},
      {"SetRecvConn", [](T_IPC_MSG m) { return TipcMsgSetRecvConn(m, nullptr); }, true, true},
      {"SetSeqNum", [](T_IPC_MSG m) { return TipcMsgSetSeqNum(m, 4); }, true, true},
      {"SetSrvSeqNum", [](T_IPC_MSG m) { return TipcMsgSetSrvSeqNum(m, 4); }, true, true},
      {"SetDataMax", [](T_IPC_MSG m) { return TipcMsgSetDataMax(m, m != nullptr ? m->field_data_buf.max : 0); }, true, true},
      {"SetDeliveryTimeout", [](T_IPC_MSG m) { return TipcMsgSetDeliveryTimeout(m, 1.0); }, false, false},
  };
  for (const auto &s : setters) {
    SCOPED_TRACE(s.name);
    TutErrNumSet(0);
    // The entries run one after another on the same msg_, so a setter added to the table has to
    // leave it in a state that the later ones accept.
    EXPECT_TRUE(s.set(msg_));
    EXPECT_EQ(s.set(read_only_), s.checks_read_only ? T_FALSE : T_TRUE);
    // The error number is compared only where a refusal is expected. After a success it may still
    // hold what an earlier call left.
    if (s.checks_read_only) {
      EXPECT_EQ(TutErrNumGet(), 28);
    }
    EXPECT_EQ(s.set(dead_), s.checks_fingerprint ? T_FALSE : T_TRUE);
    if (s.checks_fingerprint) {
      EXPECT_EQ(TutErrNumGet(), 507);
    }
    EXPECT_FALSE(s.set(nullptr));
    EXPECT_EQ(TutErrNumGet(), 3);
  }
}

TEST_F(MsgPropTest, GettersRefuseNullAndDestroyedMessages) {
  // These variables only give the getters somewhere to write; their values are not examined. The
  // table's lambdas refer to them, so they have to live as long as the table.
  T_INT4 i4;
  T_INT2 i2;
  T_STR s;
  T_BOOL b;
  T_REAL8 r8;
  T_PTR p;
  T_IPC_MT mt;
  T_IPC_CONN conn;
  T_IPC_DELIVERY_MODE dm;
  T_IPC_LB_MODE lb;
  T_STR *list;
  struct Getter {
    const char *name;
    std::function<T_BOOL(T_IPC_MSG, bool)> get;  // (message, NULL result pointer)
  };
// Turns one getter into a table entry: the call's name becomes the label, and the second argument
// chooses between the variable's address and a null result pointer.
#define GETTER(call, var) {#call, [&](T_IPC_MSG m, bool null) { return call(m, null ? nullptr : &var); }}
  // The two list getters return two results and so do not fit the macro. One entry leaves out the
  // list pointer and the other the count, so that both positions are tried.
  const std::vector<Getter> getters = {
      GETTER(TipcMsgGetType, mt),
      GETTER(TipcMsgGetTypeNum, i4),
      GETTER(TipcMsgGetPriority, i2),
      GETTER(TipcMsgGetSender, s),
      GETTER(TipcMsgGetSenderServer, s),
      GETTER(TipcMsgGetDest, s),
      GETTER(TipcMsgGetReadOnly, b),
      GETTER(TipcMsgGetIntFormat, i4),
      GETTER(TipcMsgGetRealFormat, i4),
      GETTER(TipcMsgGetCharFormat, i2),
      GETTER(TipcMsgGetNumFields, i4),
      GETTER(TipcMsgGetDeliveryMode, dm),
      GETTER(TipcMsgGetLbMode, lb),
      GETTER(TipcMsgGetHeaderStrEncode, b),
      GETTER(TipcMsgGetResendMode, b),
      GETTER(TipcMsgGetUserProp, i4),
      GETTER(TipcMsgGetRecvConn, conn),
      GETTER(TipcMsgGetSeqNum, i4),
      GETTER(TipcMsgGetSrvSeqNum, i4),
      GETTER(TipcMsgGetDataSize, i4),
      GETTER(TipcMsgGetDataPtr, p),
      GETTER(TipcMsgGetDataMax, i4),
      {"TipcMsgGetDestClientList",
       [&](T_IPC_MSG m, bool null) { return TipcMsgGetDestClientList(m, null ? nullptr : &list, &i4); }},
      {"TipcMsgGetScopeList",
       [&](T_IPC_MSG m, bool null) { return TipcMsgGetScopeList(m, &list, null ? nullptr : &i4); }},
  };
#undef GETTER
  for (const auto &g : getters) {
    SCOPED_TRACE(g.name);
    TutErrNumSet(0);
    EXPECT_TRUE(g.get(msg_, false));
    EXPECT_TRUE(g.get(read_only_, false));
    // The message is valid here, so the error 3 can only come from the null result pointer. The
    // null message further down gives the same number.
    EXPECT_FALSE(g.get(msg_, true));
    EXPECT_EQ(TutErrNumGet(), 3);
    EXPECT_FALSE(g.get(dead_, false));
    EXPECT_EQ(TutErrNumGet(), 507);
    EXPECT_FALSE(g.get(nullptr, false));
    EXPECT_EQ(TutErrNumGet(), 3);
  }
  // The delivery timeout checks only its pointers.
  EXPECT_TRUE(TipcMsgGetDeliveryTimeout(dead_, &r8));
  EXPECT_FALSE(TipcMsgGetDeliveryTimeout(msg_, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(MsgPropTest, ValueChecks) {
  struct Case {
    const char *name;
    std::function<T_BOOL()> set;
    T_INT4 err;
  };
  // Several cases show which check comes first. A client list of NULL with count -1 gives 4, for
  // the count, while NULL with count 2 gives 3, for the pointer. A header encoding of 2 on the
  // destroyed message gives 7 and not 507, so the value is looked at before the message. A field
  // count of -1 gives 4, but 1 on a message without fields gives 5.
  const std::vector<Case> cases = {
      {"sender NULL", [&] { return TipcMsgSetSender(msg_, nullptr); }, 3},
      {"sender empty", [&] { return TipcMsgSetSender(msg_, ""); }, 7},
      {"dest empty", [&] { return TipcMsgSetDest(msg_, ""); }, 7},
      {"sender server empty", [&] { return TipcMsgSetSenderServer(msg_, ""); }, 7},
      {"type NULL", [&] { return TipcMsgSetType(msg_, nullptr); }, 3},
      {"client list negative", [&] { return TipcMsgSetDestClientList(msg_, nullptr, -1); }, 4},
      {"client list NULL", [&] { return TipcMsgSetDestClientList(msg_, nullptr, 2); }, 3},
      {"scope list negative", [&] { return TipcMsgSetScopeList(msg_, nullptr, -1); }, 4},
      {"scope NULL", [&] { return TipcMsgSetScope(msg_, nullptr); }, 3},
      {"server list NULL", [&] { return TipcMsgSetDestServerList(msg_, nullptr, T_TRUE); }, 3},
      {"server NULL", [&] { return TipcMsgSetDestServer(msg_, nullptr, T_TRUE); }, 3},
      {"server copy 2", [&] { return TipcMsgSetDestServer(msg_, const_cast<T_STR>("s"), 2); }, 7},
      {"delivery mode 3", [&] { return TipcMsgSetDeliveryMode(msg_, static_cast<T_IPC_DELIVERY_MODE>(3)); }, 7},
      {"lb mode 4", [&] { return TipcMsgSetLbMode(msg_, static_cast<T_IPC_LB_MODE>(4)); }, 7},
      {"lb mode -1", [&] { return TipcMsgSetLbMode(msg_, static_cast<T_IPC_LB_MODE>(-1)); }, 7},
      {"header encode 2", [&] { return TipcMsgSetHeaderStrEncode(msg_, 2); }, 7},
      {"header encode 2, destroyed", [&] { return TipcMsgSetHeaderStrEncode(dead_, 2); }, 7},
      {"resend 2", [&] { return TipcMsgSetResendMode(msg_, 2); }, 7},
      {"timeout -1", [&] { return TipcMsgSetDeliveryTimeout(msg_, -1.0); }, 4},
      {"current 0 without fields", [&] { return TipcMsgSetCurrent(msg_, 0); }, 7},
      {"num fields -1", [&] { return TipcMsgSetNumFields(msg_, -1); }, 4},
      {"num fields 1", [&] { return TipcMsgSetNumFields(msg_, 1); }, 5},
      {"data max below", [&] { return TipcMsgSetDataMax(msg_, msg_->field_data_buf.max - 1); }, 4},
      {"data max negative", [&] { return TipcMsgSetDataMax(msg_, -5); }, 4},
  };
  // Gives the refused sender calls something to damage: the first two cases try NULL and an empty
  // string on this same property.
  ASSERT_TRUE(TipcMsgSetSender(msg_, "/kept"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TutErrNumSet(0);
    EXPECT_FALSE(c.set());
    EXPECT_EQ(TutErrNumGet(), c.err);
  }
  // A failing call changes nothing.
  EXPECT_STREQ(msg_->sender, "/kept");
  // No call in this test sets a timeout successfully, so this is the value the message has had
  // since its creation, and the refused -1.0 has not replaced it.
  EXPECT_EQ(msg_->delivery_timeout, -666.0);
}

TEST_F(MsgPropTest, AcknowledgementTypesRefuseGuaranteedDelivery) {
  for (T_INT4 num : {T_MT_GMD_ACK, T_MT_GMD_NACK}) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(num));
    TutErrNumSet(0);
    // Both guaranteed modes are refused with 14 for these two types, and best effort is still
    // accepted below.
    EXPECT_FALSE(TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_SOME));
    EXPECT_EQ(TutErrNumGet(), 14);
    EXPECT_FALSE(TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL));
    EXPECT_EQ(TutErrNumGet(), 14);
    EXPECT_TRUE(TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_BEST_EFFORT));
    EXPECT_TRUE(TipcMsgDestroy(m));
  }
  // The same mode passes on a string_data message, so the refusal above depends on the type and
  // not on the value.
  EXPECT_TRUE(TipcMsgSetDeliveryMode(msg_, T_IPC_DELIVERY_ALL));
  T_IPC_DELIVERY_MODE mode;
  ASSERT_TRUE(TipcMsgGetDeliveryMode(msg_, &mode));
  EXPECT_EQ(mode, T_IPC_DELIVERY_ALL);
}

TEST_F(MsgPropTest, AddressStringsAreCopied) {
  std::string sender = "/a/sender";
  ASSERT_TRUE(TipcMsgSetSender(msg_, sender.c_str()));
  // Changes the caller's buffer to "/X/sender". The message must still answer "/a/sender", which
  // it can do only from a copy of its own.
  sender[1] = 'X';
  T_STR got = nullptr;
  ASSERT_TRUE(TipcMsgGetSender(msg_, &got));
  EXPECT_STREQ(got, "/a/sender");
  ASSERT_TRUE(TipcMsgSetSender(msg_, "/b"));
  ASSERT_TRUE(TipcMsgGetSender(msg_, &got));
  EXPECT_STREQ(got, "/b");
  // A destination that was not set is no error: the call succeeds and overwrites the "/b" still in
  // got with NULL.
  ASSERT_TRUE(TipcMsgGetDest(msg_, &got));
  EXPECT_EQ(got, nullptr);
}

TEST_F(MsgPropTest, ListsAreOwnedAndReplaced) {
  // Each setter frees the list it replaces (the leak checker of the sanitizer build sees it).
  ASSERT_TRUE(TipcMsgSetDestClientList(msg_, owned_list({"c1", "c2"}), 2));
  ASSERT_TRUE(TipcMsgSetDestClientList(msg_, owned_list({"c3"}), 1));
  T_STR *list = nullptr;
  T_INT4 count = 0;
  ASSERT_TRUE(TipcMsgGetDestClientList(msg_, &list, &count));
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(list[0], "c3");
  // The message's own list given back keeps its first entries.
  ASSERT_TRUE(TipcMsgSetDestClientList(msg_, list, 1));
  // NULL with a count of 0 is the way to empty the list. From here on the old pointer in list is
  // stale until the getter fills it again.
  ASSERT_TRUE(TipcMsgSetDestClientList(msg_, nullptr, 0));
  ASSERT_TRUE(TipcMsgGetDestClientList(msg_, &list, &count));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);

  ASSERT_TRUE(TipcMsgSetScopeList(msg_, owned_list({"s1", "s2", "s3"}), 3));
  // Setting a single scope replaces the whole list, so three entries become one.
  ASSERT_TRUE(TipcMsgSetScope(msg_, "only"));
  ASSERT_TRUE(TipcMsgGetScopeList(msg_, &list, &count));
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(list[0], "only");

  T_PTR_ARY names = TutPtrAryCreate(4);
  std::string a = "srv_a";
  std::string b = "srv_b";
  // The array carries plain pointers into a and b, which stay with the test. With T_TRUE the
  // message copies them, and the differing address checked below proves it.
  TutPtrAryAppend(names, a.data(), nullptr);
  TutPtrAryAppend(names, b.data(), nullptr);
  ASSERT_TRUE(TipcMsgSetDestServerList(msg_, names, T_TRUE));
  ASSERT_EQ(msg_->num_dest_servers, 2);
  EXPECT_STREQ(msg_->dest_server_list[1], "srv_b");
  EXPECT_NE(msg_->dest_server_list[1], b.data());
  // Without copying the message takes the strings themselves.
  TutPtrAryClear(names, nullptr, nullptr);
  // This one has to come from the heap, because the T_FALSE below makes the message its owner. The
  // test does not free it.
  T_STR mine = dup("srv_c");
  TutPtrAryAppend(names, mine, nullptr);
  ASSERT_TRUE(TipcMsgSetDestServerList(msg_, names, T_FALSE));
  ASSERT_EQ(msg_->num_dest_servers, 1);
  EXPECT_EQ(msg_->dest_server_list[0], mine);
  // Two replacements in a row: the first hands over a heap string, and the second has to free that
  // one and copy the literal, which must not be freed.
  ASSERT_TRUE(TipcMsgSetDestServer(msg_, dup("srv_d"), T_FALSE));
  ASSERT_TRUE(TipcMsgSetDestServer(msg_, const_cast<T_STR>("srv_e"), T_TRUE));
  // Cleared so that the count of 1 below speaks for the getter alone and not for the entry left
  // from before.
  TutPtrAryClear(names, nullptr, nullptr);
  ASSERT_TRUE(TipcMsgGetDestServerList(msg_, names));
  ASSERT_EQ(T_GPA_COUNT(names), 1);
  EXPECT_STREQ(static_cast<T_STR>(T_GPA_ITEM(names, 0)), "srv_e");
  // A NULL name is refused before anything changes.
  TutPtrAryClear(names, nullptr, nullptr);
  // The valid name stands before the NULL on purpose. A setter that replaced the list while still
  // checking would have lost "srv_e" by the time it met the second entry.
  TutPtrAryAppend(names, a.data(), nullptr);
  TutPtrAryAppend(names, nullptr, nullptr);
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgSetDestServerList(msg_, names, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_STREQ(msg_->dest_server_list[0], "srv_e");
  // An empty pointer array empties the list.
  TutPtrAryClear(names, nullptr, nullptr);
  ASSERT_TRUE(TipcMsgSetDestServerList(msg_, names, T_TRUE));
  EXPECT_EQ(msg_->num_dest_servers, 0);
  EXPECT_EQ(msg_->dest_server_list, nullptr);
  TutPtrAryDestroy(names, nullptr, nullptr);
}

TEST_F(MsgPropTest, ReadPositionAndFieldCount) {
  T_INT4 index = -1;
  TutErrNumSet(0);
  // An empty message has no current field, so the call fails with 508, yet it still writes: index
  // goes from -1 to 0.
  EXPECT_FALSE(TipcMsgGetCurrent(msg_, &index));
  EXPECT_EQ(TutErrNumGet(), 508);
  EXPECT_EQ(index, 0);
  // The int4 values sit inside their field records and the strings in the variable data, so the
  // later cuts fall on both kinds of field.
  ASSERT_TRUE(TipcMsgAppendInt4(msg_, 1));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "second field, at an offset"));
  ASSERT_TRUE(TipcMsgAppendInt4(msg_, 3));
  ASSERT_TRUE(TipcMsgAppendStr(msg_, "fourth field, at an offset"));
  ASSERT_TRUE(TipcMsgGetCurrent(msg_, &index));
  EXPECT_EQ(index, 0);
  ASSERT_TRUE(TipcMsgSetCurrent(msg_, 3));
  ASSERT_TRUE(TipcMsgGetCurrent(msg_, &index));
  EXPECT_EQ(index, 3);
  // With four fields the positions run from 0 to 3, and 4 is refused although reading can move the
  // position there, as the next steps show.
  EXPECT_FALSE(TipcMsgSetCurrent(msg_, 4));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_FALSE(TipcMsgSetCurrent(msg_, -1));
  EXPECT_EQ(TutErrNumGet(), 7);
  T_STR s = nullptr;
  // Reads the fourth field and leaves the position behind the last one. The query then fails as it
  // did on the empty message and resets index from 3 to 0.
  ASSERT_TRUE(TipcMsgNextStr(msg_, &s));
  EXPECT_FALSE(TipcMsgGetCurrent(msg_, &index));
  EXPECT_EQ(TutErrNumGet(), 508);
  EXPECT_EQ(index, 0);

  // Dropping fields: the variable data ends where the first dropped field's data began.
  T_INT4 second_offset = qs::ipc::msg_fields(msg_)[1].value.offset;
  T_INT4 fourth_offset = qs::ipc::msg_fields(msg_)[3].value.offset;
  ASSERT_TRUE(TipcMsgSetNumFields(msg_, 4));
  // Dropping from four fields to three removes the last string, so the variable data shrinks to
  // where that string began, and three records of 16 bytes make 48.
  ASSERT_TRUE(TipcMsgSetNumFields(msg_, 3));
  EXPECT_EQ(msg_->variable_data_buf.size, fourth_offset);
  EXPECT_EQ(msg_->field_data_buf.size, 48);
  // Fields two and three go together. The third is an int4 without variable data, so the new end
  // is set by the string in the second.
  ASSERT_TRUE(TipcMsgSetNumFields(msg_, 1));
  EXPECT_EQ(msg_->variable_data_buf.size, second_offset);
  T_INT4 n = 0;
  ASSERT_TRUE(TipcMsgGetNumFields(msg_, &n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(TipcMsgSetNumFields(msg_, 0));
  EXPECT_EQ(msg_->variable_data_buf.size, 0);
  EXPECT_EQ(msg_->field_data_buf.size, 0);

  // Dropped fields that own values free them.
  T_IPC_MSG nested = TipcMsgCreate(mt_);
  ASSERT_TRUE(TipcMsgAppendMsg(msg_, nested));
  // From here the copy inside msg_ is the only one left, and cutting the field count to 0 has to
  // free it.
  ASSERT_TRUE(TipcMsgDestroy(nested));
  ASSERT_TRUE(TipcMsgSetNumFields(msg_, 0));
  EXPECT_EQ(msg_->num_fields, 0);
}

TEST_F(MsgPropTest, DataArea) {
  ASSERT_TRUE(TipcMsgAppendInt4(msg_, 9));
  T_INT4 size = 0;
  T_INT4 max = 0;
  T_PTR data = nullptr;
  ASSERT_TRUE(TipcMsgGetDataSize(msg_, &size));
  ASSERT_TRUE(TipcMsgGetDataMax(msg_, &max));
  ASSERT_TRUE(TipcMsgGetDataPtr(msg_, &data));
  // One field makes one 16-byte record; an int4 needs no variable data.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(data, msg_->field_data_buf.data);
  EXPECT_EQ(static_cast<T_IPC_MSG_FIELD>(data)->type, T_IPC_FT_INT4);
  // Asking for the present maximum is allowed. ValueChecks shows that one byte less is refused
  // with 4.
  ASSERT_TRUE(TipcMsgSetDataMax(msg_, max));
  ASSERT_TRUE(TipcMsgSetDataMax(msg_, max + 1));
  ASSERT_TRUE(TipcMsgGetDataMax(msg_, &size));
  // The maximum grows to a power of two and not to the exact request: starting from 1024, a
  // request for 1025 would give 2048.
  EXPECT_EQ(size, TutRoundUpToPowerOf2(max + 1));
  T_INT4 v = 0;
  // The field written before the growth still reads back, so enlarging the area keeps its
  // contents.
  ASSERT_TRUE(TipcMsgNextInt4(msg_, &v));
  EXPECT_EQ(v, 9);
}

TEST_F(MsgPropTest, TypeLookupByNumber) {
  T_IPC_MT mine = TipcMtCreate("short_lived", 7600, "int4");
  T_IPC_MSG m = TipcMsgCreate(mine);
  T_IPC_MT got = nullptr;
  ASSERT_TRUE(TipcMsgGetType(m, &got));
  EXPECT_EQ(got, mine);
  // The message keeps the type's number, not the type itself. Once the type is gone the lookup
  // behind TipcMsgGetType fails with 8, while the number can still be read.
  ASSERT_TRUE(TipcMtDestroy(mine));
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgGetType(m, &got));
  EXPECT_EQ(TutErrNumGet(), 8);
  T_INT4 num = 0;
  ASSERT_TRUE(TipcMsgGetTypeNum(m, &num));
  EXPECT_EQ(num, 7600);
  // Setting a type stores its number only.
  T_IPC_MT time = TipcMtLookupByNum(T_MT_TIME);
  // Set before the type changes, so that the check below would notice if the new type's own
  // priority were taken over.
  ASSERT_TRUE(TipcMsgSetPriority(m, 11));
  ASSERT_TRUE(TipcMsgSetType(m, time));
  EXPECT_EQ(m->type, T_MT_TIME);
  EXPECT_EQ(m->priority, 11);
  EXPECT_TRUE(TipcMsgDestroy(m));
}

TEST_F(MsgPropTest, ReadOnlyMessagesKeepTheirHeader) {
  TutErrNumSet(0);
  EXPECT_FALSE(TipcMsgSetSender(read_only_, "/x"));
  EXPECT_EQ(TutErrNumGet(), 28);
  // The character format is the one property in this test that a read-only message lets itself be
  // given.
  EXPECT_TRUE(TipcMsgSetCharFormat(read_only_, 500));
  EXPECT_EQ(read_only_->char_format, 500);
  T_BOOL ro = T_FALSE;
  ASSERT_TRUE(TipcMsgGetReadOnly(read_only_, &ro));
  EXPECT_EQ(ro, T_TRUE);
  ASSERT_TRUE(TipcMsgGetReadOnly(msg_, &ro));
  EXPECT_EQ(ro, T_FALSE);
}

}  // namespace
