// Header extensions: record layouts, application properties, the standard properties in both
// forms, and the subject numbers of a connection.
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qstest.h"
#include "tests/support/packet_support.h"
#include "wire_internal.h"

namespace {

using namespace packet_support;
using qstest::QsTest;

// Passes messages through an in-memory packet and checks what the header extension records keep,
// or works on raw buffers and checks their bytes. Compression needs two connections: the sending
// one hands out subject numbers, and the receiving one learns them from the records it reads. A
// receiver must therefore see the messages in the order they were written, or it meets numbers it
// has no name for.
class MsgExtTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    msg_ = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    ASSERT_NE(msg_, nullptr);
  }
  void TearDown() override {
    TipcMsgDestroy(msg_);
    for (T_IPC_CONN c : conns_) qs::ipc::conn_destroy(c);
    QsTest::TearDown();
  }
  // There is no handshake here, so the peer's protocol version is written straight into the field;
  // 68 plays an older peer. The connection goes into conns_ and TearDown destroys it, so a test
  // must not do so itself.
  T_IPC_CONN conn(const char *name, T_INT2 protocol = 69) {
    T_IPC_CONN c = qs::ipc::conn_create(name);
    c->peer_protocol_version = protocol;
    conns_.push_back(c);
    return c;
  }
  // The message through a packet written for `out` and read on `in` (no connection: NULL).
  static T_IPC_MSG through(T_IPC_MSG msg, T_IPC_CONN out, T_IPC_CONN in) {
    T_IPC_BUF buf = TipcBufCreate(0);
    EXPECT_TRUE(TipcBufMsgInsert(buf, msg, out));
    T_IPC_MSG got = TipcBufMsgNext(buf, T_FALSE, in, T_FALSE);
    // The function returns a value, which the ASSERT macros do not allow, so a failed read is
    // recorded here and the caller still gets NULL. Callers own the message they get and destroy
    // it.
    EXPECT_NE(got, nullptr) << TutErrNumGet();
    TipcBufDestroy(buf);
    return got;
  }
  T_IPC_MSG msg_ = nullptr;
  std::vector<T_IPC_CONN> conns_;
};

// A record starts with four bytes: its length in units of 8 as a little-endian 16-bit number, the
// type, and the key as a signed byte. The value follows, and the whole is padded to a multiple of
// 8. A string counts its NUL, so "abc" takes 4 + 3 + 1 = 8 bytes and "abcd" needs 9, hence 16.
// Number arrays and binary values have a 4-byte count before their data: three int4 take 4 + 4 +
// 12 = 20, hence 24.
TEST_F(MsgExtTest, RecordLayouts) {
  T_STR two[] = {const_cast<T_STR>("ab"), const_cast<T_STR>("c")};
  T_INT8 i8 = -5;
  T_INT4 i4s[] = {1, 2, 3};
  T_REAL8 r8s[] = {1.0, 2.0};
  char bin[9] = {};
  char c = 'k';
  struct Case {
    const char *what;
    T_IPC_FT type;
    T_PTR value;
    T_INT4 count;
    T_INT4 bytes;
  };
  const Case cases[] = {
      {"str /a/b", T_IPC_FT_STR, const_cast<char *>("/a/b"), 1, 16},
      {"empty str", T_IPC_FT_STR, const_cast<char *>(""), 1, 8},
      {"str of 3", T_IPC_FT_STR, const_cast<char *>("abc"), 1, 8},
      {"str of 4", T_IPC_FT_STR, const_cast<char *>("abcd"), 1, 16},
      {"str_array ab, c", T_IPC_FT_STR_ARRAY, two, 2, 32},
      {"int8", T_IPC_FT_INT8, &i8, 1, 16},
      {"char", T_IPC_FT_CHAR, &c, 1, 8},
      {"binary of 9", T_IPC_FT_BINARY, bin, 9, 24},
      {"int4_array of 3", T_IPC_FT_INT4_ARRAY, i4s, 3, 24},
      {"real8_array of 2", T_IPC_FT_REAL8_ARRAY, r8s, 2, 24},
      {"empty int4_array", T_IPC_FT_INT4_ARRAY, i4s, 0, 8},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    T_IPC_BUF buf = TipcBufCreate(1);
    ASSERT_TRUE(TipcMsgSetExtPropInternal(buf, -3, k.type, k.value, k.count));
    ASSERT_EQ(buf->size, k.bytes);
    Bytes b = buf_bytes(buf);
    EXPECT_EQ(le16s(b, 0), k.bytes / 8);
    EXPECT_EQ(b[2], k.type);
    // The key is stored as one byte, -3 as 253, so it has to be read as signed before the
    // comparison.
    EXPECT_EQ(static_cast<int8_t>(b[3]), -3);
    // A single int8 carries a count of 1 like an array does, which puts the value at offset 8: 4 +
    // 4 + 8 = 16 bytes.
    if (k.type == T_IPC_FT_INT8) {
      EXPECT_EQ(le32s(b, 4), 1);
    }
    TipcBufDestroy(buf);
  }
}

TEST_F(MsgExtTest, ApplicationPropertiesRoundTrip) {
  T_INT2 i2 = -9;
  T_INT4 i4 = 123456;
  T_REAL4 r4 = 0.5F;
  T_REAL8 r8 = -7.25;
  // Bit 40 lies above the low 32 bits, so a value cut down to an int4 on the way would come back
  // as 0.
  T_INT8 i8 = 1LL << 40;
  T_INT2 i2s[] = {4, 5, 6};
  T_STR strs[] = {const_cast<T_STR>("x"), const_cast<T_STR>(""), const_cast<T_STR>("yz")};
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 1, T_IPC_FT_INT2, &i2, 1));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 2, T_IPC_FT_INT4, &i4, 1));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 3, T_IPC_FT_REAL4, &r4, 1));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 4, T_IPC_FT_REAL8, &r8, 1));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 5, T_IPC_FT_INT8, &i8, 1));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 6, T_IPC_FT_INT2_ARRAY, i2s, 3));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 7, T_IPC_FT_STR_ARRAY, strs, 3));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, -110, T_IPC_FT_STR, const_cast<char *>("hello"), 1));
  // Through a packet (its own records travel behind the standard ones) and back.
  T_IPC_MSG got = through(msg_, nullptr, nullptr);
  for (T_IPC_MSG m : {msg_, got}) {
    T_IPC_FT type;
    T_INT2 a;
    T_INT4 b;
    T_REAL4 c;
    T_REAL8 d;
    T_INT8 e;
    T_INT2 *f;
    T_STR *g;
    T_STR h;
    T_INT4 n;
    ASSERT_TRUE(TipcMsgGetExtProp(m, 1, &type, &a, nullptr));
    EXPECT_EQ(type, T_IPC_FT_INT2);
    EXPECT_EQ(a, -9);
    ASSERT_TRUE(TipcMsgGetExtProp(m, 2, nullptr, &b, nullptr));
    EXPECT_EQ(b, 123456);
    ASSERT_TRUE(TipcMsgGetExtProp(m, 3, nullptr, &c, nullptr));
    EXPECT_EQ(c, 0.5F);
    ASSERT_TRUE(TipcMsgGetExtProp(m, 4, nullptr, &d, nullptr));
    EXPECT_EQ(d, -7.25);
    ASSERT_TRUE(TipcMsgGetExtProp(m, 5, nullptr, &e, nullptr));
    EXPECT_EQ(e, 1LL << 40);
    ASSERT_TRUE(TipcMsgGetExtProp(m, 6, nullptr, &f, &n));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(f[2], 6);
    ASSERT_TRUE(TipcMsgGetExtProp(m, 7, &type, &g, &n));
    EXPECT_EQ(type, T_IPC_FT_STR_ARRAY);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(g[0], "x");
    EXPECT_STREQ(g[1], "");
    EXPECT_STREQ(g[2], "yz");
    ASSERT_TRUE(TipcMsgGetExtProp(m, -110, nullptr, &h, nullptr));
    EXPECT_STREQ(h, "hello");
    // Without a place for the count the caller could not know how long the array is, so the call
    // fails even though the property exists.
    EXPECT_FALSE(TipcMsgGetExtProp(m, 6, nullptr, &f, nullptr));
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  }
  TipcMsgDestroy(got);
}

TEST_F(MsgExtTest, SettingGettingAndDeleting) {
  T_INT4 one = 1, two = 2, value = 0;
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 9, T_IPC_FT_INT4, &one, 1));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 8, T_IPC_FT_STR, const_cast<char *>("keep"), 1));
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 9, T_IPC_FT_INT4, &two, 1));
  // One record of the key, the later one, at the end.
  EXPECT_EQ(msg_->header_ext_buf.size, 16 + 8);
  // The record of key 8 comes first: 4 + 4 + 1 = 9 bytes for "keep", padded to 16. The int4 record
  // of 4 + 4 = 8 bytes begins at 16, with its key in its fourth byte, at 19.
  EXPECT_EQ(static_cast<int8_t>(static_cast<uint8_t *>(msg_->header_ext_buf.data)[16 + 3]), 9);
  ASSERT_TRUE(TipcMsgGetExtProp(msg_, 9, nullptr, &value, nullptr));
  EXPECT_EQ(value, 2);
  // A value that lies in the message's own records may be set under another key.
  T_STR kept = nullptr;
  ASSERT_TRUE(TipcMsgGetExtProp(msg_, 8, nullptr, &kept, nullptr));
  // kept points into the very records this call adds to. The text has to survive their buffer
  // being changed, or moved as it grows, so key 7 must end up with "keep" and not with stale
  // bytes. The pointer is fetched anew afterwards, as the old one may no longer be good.
  ASSERT_TRUE(TipcMsgSetExtProp(msg_, 7, T_IPC_FT_STR, kept, 1));
  ASSERT_TRUE(TipcMsgGetExtProp(msg_, 7, nullptr, &kept, nullptr));
  EXPECT_STREQ(kept, "keep");

  EXPECT_FALSE(TipcMsgGetExtProp(msg_, 99, nullptr, &value, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_TRUE(TipcMsgDeleteExtProp(msg_, 9));
  EXPECT_FALSE(TipcMsgDeleteExtProp(msg_, 9));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);

  // A bad type warns, fails with 509 and leaves the key without a record.
  {
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcMsgSetExtProp(msg_, 8, static_cast<T_IPC_FT>(17), &value, 1));
    EXPECT_EQ(TutErrNumGet(), T_ERR_FT_INVALID);
    EXPECT_NE(out.text().find("TipcMsgSetExtProp: bad field type 17\n"), std::string::npos) << out.text();
  }
  EXPECT_FALSE(TipcMsgGetExtProp(msg_, 8, nullptr, &kept, nullptr));
  // The keys of the standard properties are not the application's to set.
  for (T_INT4 key : {-128, -127, -117, -115, -111, 31, 128, -129}) {
    // Keys -110 and 30, set below, are still accepted; -111 and 31 lie just past them. 128 and
    // -129 do not fit the record's signed key byte, where they would turn into -128 and 127.
    EXPECT_FALSE(TipcMsgSetExtProp(msg_, key, T_IPC_FT_STR, const_cast<char *>("/other"), 1)) << key;
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  }
  EXPECT_TRUE(TipcMsgSetExtProp(msg_, -110, T_IPC_FT_INT4, &value, 1));
  EXPECT_TRUE(TipcMsgSetExtProp(msg_, 30, T_IPC_FT_INT4, &value, 1));
  EXPECT_FALSE(TipcMsgSetExtProp(msg_, 1, T_IPC_FT_INT4_ARRAY, &value, -1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_FALSE(TipcMsgSetExtProp(nullptr, 1, T_IPC_FT_INT4, &value, 1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// The three name lists arrive as they were set, whatever their length (none, one, several with
// an empty name), written plainly or compressed for a connection.
TEST_F(MsgExtTest, NameListsOfEveryLengthArriveAsTheyWere) {
  using Names = std::vector<std::string>;
  const std::vector<Names> cases = {{}, {"one"}, {"srv_a", "", "srv_c", "a much longer name of a server or scope"}};
  auto owned = [](const Names &names) -> T_STR * {
    // No names means a NULL list with a count of 0. Otherwise the list and its texts are allocated
    // one by one, because the message takes them over: nothing in this test frees them.
    if (names.empty()) return nullptr;
    auto *list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * (names.size() + 1), "test"));
    for (size_t i = 0; i < names.size(); ++i) list[i] = TutStrDup(names[i].c_str());
    return list;
  };
  auto listed = [](T_STR *list, T_INT4 n) { return Names(list, list + n); };
  T_IPC_CONN out = conn("lists out"), in = conn("lists in");
  for (const Names &names : cases) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
    TipcMsgSetDest(m, "/lists");
    T_PTR_ARY servers = TutPtrAryCreate(4);
    for (const std::string &n : names) TutPtrAryAppend(servers, const_cast<char *>(n.c_str()), nullptr);
    ASSERT_TRUE(TipcMsgSetDestServerList(m, servers, T_TRUE));
    TutPtrAryDestroy(servers, nullptr, nullptr);
    ASSERT_TRUE(TipcMsgSetScopeList(m, owned(names), static_cast<T_INT4>(names.size())));
    ASSERT_TRUE(TipcMsgSetDestClientList(m, owned(names), static_cast<T_INT4>(names.size())));
    for (auto [from, to, encode] : {std::tuple<T_IPC_CONN, T_IPC_CONN, T_BOOL>{nullptr, nullptr, T_FALSE},
                                    std::tuple<T_IPC_CONN, T_IPC_CONN, T_BOOL>{out, in, T_TRUE}}) {
      TipcMsgSetHeaderStrEncode(m, encode);
      T_IPC_MSG got = through(m, from, to);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(listed(got->dest_server_list, got->num_dest_servers), names);
      EXPECT_EQ(listed(got->scope_list, got->num_scopes), names);
      EXPECT_EQ(listed(got->dest_client_list, got->num_dest_clients), names);
      EXPECT_EQ(got->dest_server_list == nullptr, names.empty());
      TipcMsgDestroy(got);
    }
    TipcMsgDestroy(m);
  }
}

TEST_F(MsgExtTest, PlainAndCompressedPropertiesArriveAlike) {
  T_STR scopes[] = {TutStrDup("s1"), TutStrDup(""), TutStrDup("S3")};
  T_STR clients[] = {TutStrDup("/c/one"), TutStrDup("/c/two")};
  auto *scope_list = static_cast<T_STR *>(T_MALLOC(sizeof(scopes), "test"));
  auto *client_list = static_cast<T_STR *>(T_MALLOC(sizeof(clients), "test"));
  std::memcpy(scope_list, scopes, sizeof(scopes));
  std::memcpy(client_list, clients, sizeof(clients));
  TipcMsgSetSender(msg_, "/me");
  TipcMsgSetSenderServer(msg_, "server1");
  TipcMsgSetDest(msg_, "/there");
  TipcMsgSetDestServer(msg_, const_cast<T_STR>("srv"), T_TRUE);
  TipcMsgSetScopeList(msg_, scope_list, 3);
  TipcMsgSetDestClientList(msg_, client_list, 2);
  TipcMsgSetLbMode(msg_, T_IPC_LB_SORTED);
  msg_->app = TutStrDup("proj");
  T_IPC_MSG copy = through(msg_, nullptr, nullptr);
  const std::string plain = content(copy);
  TipcMsgDestroy(copy);
  EXPECT_NE(plain.find("app = <proj>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("lb_mode = sorted"), std::string::npos) << plain;

  // Compressed on a connection, and to a peer of protocol 68 without header encoding; each
  // message is sent twice, so that the second one travels by numbers alone.
  T_IPC_CONN a = conn("a"), b = conn("b"), old_out = conn("old out", 68), old_in = conn("old in", 68);
  for (auto [out, in, encode] : {std::tuple{a, b, T_TRUE}, std::tuple{old_out, old_in, T_FALSE}}) {
    // The old pair has the switch off, yet the check below expects header_encode to be 1 on
    // arrival: compression for a peer of protocol 68 does not depend on the message's own switch.
    TipcMsgSetHeaderStrEncode(msg_, encode);
    for (int round = 0; round < 2; ++round) {
      T_IPC_MSG got = through(msg_, out, in);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->header_encode, 1);
      EXPECT_STREQ(got->sender, "/me");
      EXPECT_STREQ(got->sender_server, "server1");
      EXPECT_STREQ(got->app, "proj");
      ASSERT_EQ(got->num_scopes, 3);
      EXPECT_STREQ(got->scope_list[1], "");
      ASSERT_EQ(got->num_dest_clients, 2);
      EXPECT_STREQ(got->dest_client_list[1], "/c/two");
      TipcMsgSetHeaderStrEncode(got, T_FALSE);
      std::string text = content(got);
      EXPECT_EQ(text, plain);
      TipcMsgDestroy(got);
    }
  }
  // To the old peer the destination clients travel without numbers, each time with its text.
  // Numbered: the four header names, the server, two of the scopes (the empty one is 0), and
  // the two clients unless the peer is old.
  EXPECT_EQ(a->out_subject_last, 9);
  // Nine is 4 + 1 + 2 + 2, and seven is the same without the clients. The second round adds
  // nothing, since its names are already numbered.
  EXPECT_EQ(old_out->out_subject_last, 7);
}

// The sign tells the state of a number: -n announces n and must come with the text, n refers to a
// name announced before, 0 stands for an empty or missing name, and T_IPC_SUBJECT_NUM_NONE says
// that there is no number, so the text itself has to travel. Numbers start at 1 and count up per
// connection.
TEST_F(MsgExtTest, SubjectNumbersOfAConnection) {
  T_IPC_CONN out = conn("out"), in = conn("in");
  T_INT4 num = 0;
  ASSERT_TRUE(TipcMsgSubjectNameToNum(&num, "/A/b", out));
  EXPECT_EQ(num, -1);
  // Names that differ only in case share the number; the first spelling is what travels.
  ASSERT_TRUE(TipcMsgSubjectNameToNum(&num, "/a/B", out));
  EXPECT_EQ(num, 1);
  ASSERT_TRUE(TipcMsgSubjectNameToNum(&num, "", out));
  EXPECT_EQ(num, 0);
  ASSERT_TRUE(TipcMsgSubjectNameToNum(&num, "/x", nullptr));
  EXPECT_EQ(num, T_IPC_SUBJECT_NUM_NONE);

  // name is both input and output: it brings the text that came with the number and is replaced by
  // an allocated copy, which the caller frees. The literal passed in is left alone.
  T_STR name = const_cast<T_STR>("/A/b");
  ASSERT_TRUE(TipcMsgSubjectNumToName(&name, -1, in, T_FALSE));
  EXPECT_STREQ(name, "/A/b");
  T_FREE(name, "test");
  name = nullptr;
  ASSERT_TRUE(TipcMsgSubjectNumToName(&name, 1, in, T_FALSE));
  EXPECT_STREQ(name, "/A/b");
  T_FREE(name, "test");
  name = nullptr;
  // The last argument picks the table: T_TRUE looks among the numbers this connection gave out,
  // T_FALSE among those it received.
  ASSERT_TRUE(TipcMsgSubjectNumToName(&name, 1, out, T_TRUE));
  EXPECT_STREQ(name, "/A/b");
  T_FREE(name, "test");
  name = nullptr;
  // A positive number that was not announced is no error by itself; the call succeeds and name
  // stays NULL, so callers have to check it.
  ASSERT_TRUE(TipcMsgSubjectNumToName(&name, 5, in, T_FALSE));
  EXPECT_EQ(name, nullptr);

  // What a peer cannot be believed: a new number without its text, a number announced again
  // under another name (the same name again is harmless).
  name = nullptr;
  EXPECT_FALSE(TipcMsgSubjectNumToName(&name, -2, in, T_FALSE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  name = const_cast<T_STR>("/other");
  EXPECT_FALSE(TipcMsgSubjectNumToName(&name, -1, in, T_FALSE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  name = const_cast<T_STR>("/A/b");
  ASSERT_TRUE(TipcMsgSubjectNumToName(&name, -1, in, T_FALSE));
  T_FREE(name, "test");
  EXPECT_FALSE(TipcMsgSubjectNumToName(&name, -1, in, 2));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);

  // Arrays: the names that travel are kept, in order.
  T_STR names[] = {const_cast<T_STR>("/n1"), const_cast<T_STR>("/A/B"), nullptr, const_cast<T_STR>("/n2")};
  T_INT4 nums[4];
  T_INT4 count = 4;
  // "/A/b" already has number 1, so "/n1" gets 2, "/A/B" is found as 1, NULL gives 0 and "/n2"
  // gets 3. Just the two new names need their text: they are moved to the front of names, and
  // count drops from 4 to 2.
  ASSERT_TRUE(TipcMsgSubjectNamesToNums(nums, names, &count, out));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(nums[0], -2);
  EXPECT_EQ(nums[1], 1);
  EXPECT_EQ(nums[2], 0);
  EXPECT_EQ(nums[3], -3);
  EXPECT_STREQ(names[0], "/n1");
  EXPECT_STREQ(names[1], "/n2");
  // The reverse works in the same array, which must have room for all four results. The text for
  // nums[3] waits in names[1], a slot that the name for nums[1] also needs, so it must not be lost
  // before it is used.
  ASSERT_TRUE(TipcMsgSubjectNumsToNames(names, nums, 4, in, T_FALSE));
  EXPECT_STREQ(names[0], "/n1");
  EXPECT_STREQ(names[1], "/A/b");
  EXPECT_EQ(names[2], nullptr);
  EXPECT_STREQ(names[3], "/n2");
}

TEST_F(MsgExtTest, SubjectNumberTablesAreBounded) {
  T_IPC_CONN out = conn("out"), in = conn("in");
  // A full outgoing table sends further names as text, which the peer reads all the same.
  out->out_subject_last = qs::ipc::kMaxSubjectNumbers;
  T_INT4 num = 0;
  ASSERT_TRUE(TipcMsgSubjectNameToNum(&num, "/late", out));
  EXPECT_EQ(num, T_IPC_SUBJECT_NUM_NONE);
  TipcMsgSetHeaderStrEncode(msg_, T_TRUE);
  TipcMsgSetDest(msg_, "/late");
  // The receiver takes the name from the text and stores no number for it, which is why the loop
  // below can start with number 1 on the same connection.
  T_IPC_MSG got = through(msg_, out, in);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->dest, "/late");
  TipcMsgDestroy(got);
  // A peer announcing more names than the table holds is refused.
  std::string text;
  for (T_INT4 k = 1; k <= qs::ipc::kMaxSubjectNumbers; ++k) {
    text = "/s" + std::to_string(k);
    T_STR name = text.data();
    ASSERT_TRUE(TipcMsgSubjectNumToName(&name, -k, in, T_FALSE));
    T_FREE(name, "test");
  }
  T_STR name = const_cast<T_STR>("/one/more");
  EXPECT_FALSE(TipcMsgSubjectNumToName(&name, -(qs::ipc::kMaxSubjectNumbers + 1), in, T_FALSE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
}

TEST_F(MsgExtTest, DeliveryTimeoutTravelsOnlyWithoutAConnection) {
  T_IPC_CONN a = conn("a"), b = conn("b");
  TipcMsgSetDeliveryTimeout(msg_, 5.0);
  T_IPC_MSG plain = through(msg_, nullptr, nullptr);
  T_IPC_MSG on_conn = through(msg_, a, b);
  EXPECT_EQ(plain->delivery_timeout, 5.0);
  EXPECT_EQ(on_conn->delivery_timeout, T_IPC_DELIVERY_TIMEOUT_UNSET);
  TipcMsgDestroy(plain);
  TipcMsgDestroy(on_conn);
}

TEST_F(MsgExtTest, StringRecordsOfOneSubject) {
  T_IPC_CONN out = conn("out"), in = conn("in");
  T_IPC_BUF buf = TipcBufCreate(0);
  ASSERT_TRUE(TipcMsgSetExtPropStr(buf, 20, out, "/subj"));
  ASSERT_TRUE(TipcMsgSetExtPropStr(buf, 20, out, "/SUBJ"));
  // The first call writes the number -1 in 8 bytes and the text "/subj" in 4 + 5 + 1 = 10, padded
  // to 16. The second name differs only in case, so its known number takes 8 bytes and needs no
  // text.
  EXPECT_EQ(buf->size, 8 + 16 + 8);
  T_STR name = nullptr;
  for (int i = 0; i < 2; ++i) {
    // Each call moves on to the next entry of key 20: the first learns the name from its text, the
    // second looks the number up, and a third finds nothing.
    ASSERT_TRUE(TipcMsgGetExtPropStr(buf, 20, in, T_FALSE, &name));
    EXPECT_STREQ(name, "/subj");
    T_FREE(name, "test");
  }
  EXPECT_FALSE(TipcMsgGetExtPropStr(buf, 20, in, T_FALSE, &name));
  EXPECT_EQ(name, nullptr);
  TipcBufDestroy(buf);
}

// The header strings' records at every length around a unit boundary: written whole into a
// buffer whose bytes held junk (the padding is zeros all the same), and read back.
TEST_F(MsgExtTest, HeaderStringRecordsAtEveryLength) {
  // With 4 bytes in front and a NUL behind, a text of 3 fills one unit and one of 4 starts a
  // second; the same step comes at 11 and 12, 19 and 20, 123 and 124. The sender is one character
  // longer than dest, so a round covers two neighbouring lengths.
  const size_t lengths[] = {1, 2, 3, 4, 5, 10, 11, 12, 13, 19, 20, 21, 123, 124, 125, 300};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string dest = "/" + std::string(n - 1, 'd');
    const std::string sender = "/" + std::string(n, 's');
    ASSERT_TRUE(TipcMsgSetDest(msg_, dest.c_str()));
    ASSERT_TRUE(TipcMsgSetSender(msg_, sender.c_str()));
    T_IPC_BUF buf = TipcBufCreate(2048);
    std::memset(buf->data, 0xa5, 2048);
    ASSERT_TRUE(TipcMsgSetPropsInternal(msg_, buf, nullptr));
    Bytes b = buf_bytes(buf);
    size_t at = 0;
    for (auto [key, text] : {std::pair{-115, dest}, std::pair{-117, sender}}) {
      const size_t bytes = (4 + text.size() + 1 + 7) / 8 * 8;
      ASSERT_LE(at + bytes, b.size());
      EXPECT_EQ(le16s(b, at), static_cast<int>(bytes / 8));
      EXPECT_EQ(b[at + 2], T_IPC_FT_STR);
      EXPECT_EQ(static_cast<int8_t>(b[at + 3]), key);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[at + 4]), text.size()), text);
      for (size_t i = at + 4 + text.size(); i < at + bytes; ++i) EXPECT_EQ(b[i], 0) << "byte " << i - at;
      at += bytes;
    }
    T_IPC_MSG got = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    buf->current = 0;
    ASSERT_TRUE(TipcMsgGetPropsInternal(got, buf, buf->size, nullptr, T_FALSE)) << TutErrNumGet();
    EXPECT_EQ(got->dest, dest);
    EXPECT_EQ(got->sender, sender);
    TipcMsgDestroy(got);
    TipcBufDestroy(buf);
  }
}

// String records of other writers: what follows the text's NUL in its record is no part of it,
// and a record whose text does not end inside it is refused before anything is read.
TEST_F(MsgExtTest, HeaderStringRecordsOfOtherWriters) {
  const std::string longer(200, 'L');
  struct Case {
    const char *what;
    std::string text;     // the record's bytes after its first four
    const char *sender;   // what the message holds then (NULL: no sender)
    bool sound;
  };
  // Lengths are given explicitly where a plain literal would end at its first NUL. Each text plus
  // the four leading bytes makes a multiple of 8, such as 12 + 4 = 16.
  const Case cases[] = {
      {"junk after the NUL", std::string("/a\0\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f", 12), "/a", true},
      {"zeros, then junk", std::string("/a\0\0\0\0\0\0\0\0\0\x01", 12), "/a", true},
      {"NUL only in the last byte", std::string("/abcdefghij\0", 12), "/abcdefghij", true},
      {"empty text, junk after it", std::string("\0xyz", 4), nullptr, true},
      {"a long record, junk after the NUL", "/x" + std::string(1, '\0') + longer + "\x01", "/x", true},
      {"a long text, junk after the NUL", longer + std::string(1, '\0') + "\x01\x02\x03", longer.c_str(), true},
      {"no NUL", std::string("/abcdefghijk"), "/before", false},
      {"a long text without a NUL", longer + "1234", "/before", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ((4 + k.text.size()) % 8, 0u);
    Bytes area(4 + k.text.size());
    const size_t units = area.size() / 8;
    area[0] = static_cast<uint8_t>(units);
    area[1] = static_cast<uint8_t>(units >> 8);
    area[2] = T_IPC_FT_STR;
    area[3] = static_cast<uint8_t>(-117);
    std::memcpy(&area[4], k.text.data(), k.text.size());
    T_IPC_MSG got = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    // The sender set beforehand tells the outcomes apart: a sound record replaces it, an empty
    // text clears it to NULL, and a refused one leaves it as it was.
    ASSERT_TRUE(TipcMsgSetSender(got, "/before"));
    T_IPC_BUF buf = TipcBufCreate(static_cast<T_INT4>(area.size()));
    std::memcpy(buf->data, area.data(), area.size());
    buf->size = static_cast<T_INT4>(area.size());
    // Clears the error number, so that an error left by an earlier case cannot pass for this
    // one's.
    TutErrNumSet(0);
    EXPECT_EQ(TipcMsgGetPropsInternal(got, buf, buf->size, nullptr, T_FALSE), k.sound ? T_TRUE : T_FALSE);
    if (!k.sound) {
      EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
    }
    if (k.sender == nullptr) {
      EXPECT_EQ(got->sender, nullptr);
    } else {
      EXPECT_STREQ(got->sender, k.sender);
    }
    TipcMsgDestroy(got);
    TipcBufDestroy(buf);
  }
}

TEST_F(MsgExtTest, Printing) {
  T_INT4 i4s[] = {1, -2};
  T_REAL8 r8 = 2.5;
  T_INT8 i8 = 7;
  T_STR strs[] = {const_cast<T_STR>("p"), const_cast<T_STR>("q")};
  char bin[3] = {};
  char c = 'z';
  TipcMsgSetExtProp(msg_, 1, T_IPC_FT_INT4_ARRAY, i4s, 2);
  TipcMsgSetExtProp(msg_, -2, T_IPC_FT_REAL8, &r8, 1);
  TipcMsgSetExtProp(msg_, 3, T_IPC_FT_STR_ARRAY, strs, 2);
  TipcMsgSetExtProp(msg_, 4, T_IPC_FT_BINARY, bin, 3);
  TipcMsgSetExtProp(msg_, 5, T_IPC_FT_CHAR, &c, 1);
  TipcMsgSetExtProp(msg_, 6, T_IPC_FT_INT8, &i8, 1);
  print_target().clear();
  ASSERT_TRUE(TipcMsgPrintExtProps(msg_, print_into));
  // 104 is the sum of the records in the order they were set: 16 + 16 + 32 + 16 + 8 + 16. The
  // binary value, for one, takes 4 + 4 + 3 = 11 bytes, padded to 16, and is shown by its length
  // alone.
  EXPECT_EQ(print_target(),
            "header extensions (104 bytes):\n"
            "  key 1\n  int4_array 1 -2\n"
            "  key -2\n  real8 2.5\n"
            "  key 3\n  str_array \"p\" \"q\"\n"
            "  key 4\n  binary (3 bytes)\n"
            "  key 5\n  char 'z'\n"
            "  key 6\n  int8 7\n");
  T_IPC_MSG bare = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  print_target().clear();
  // Without any records not even the heading line is printed, and that counts as success.
  EXPECT_TRUE(TipcMsgPrintExtProps(bare, print_into));
  EXPECT_EQ(print_target(), "");
  TipcMsgDestroy(bare);
  EXPECT_FALSE(TipcMsgPrintExtProps(msg_, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

}  // namespace
