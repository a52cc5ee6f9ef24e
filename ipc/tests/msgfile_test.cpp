// Message files: binary and text round trips, the text layouts, the property switches, and
// files that do not hold together.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qstest.h"
#include "tests/support/packet_support.h"
#include "msgfile_internal.h"
#include "wire_internal.h"

namespace {

using packet_support::content;
using qstest::QsTest;

// Reads in binary mode, so the sizes and bytes compared are those on disk. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Writes messages to files and reads them back, comparing either the files' exact text or the
// messages' content. A test builds messages with make() or numeric(), passes them to write_text()
// and gets a file's messages from read_all(); tests of damaged input put the bytes there with
// spit() instead. Writing does not take a message over, and those read belong to the test as well,
// so it has to destroy both.
class MsgFileTest : public QsTest {
 protected:
  static T_IPC_MSG make(T_INT4 type) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgSetPriority(msg, 0);
    return msg;
  }
  static T_IPC_MSG numeric(const char *dest) {
    T_IPC_MSG msg = make(T_MT_NUMERIC_DATA);
    if (dest != nullptr) TipcMsgSetDest(msg, dest);
    TipcMsgAppendStr(msg, "x");
    TipcMsgAppendReal8(msg, 1.5);
    TipcMsgAppendStr(msg, "y");
    TipcMsgAppendReal8(msg, 2);
    return msg;
  }
  // A type whose messages have no fixed layout.
  static T_IPC_MT verbose_type() {
    // Looks the type up first, so the function can be called any number of times: once the type is
    // registered, later calls find it.
    T_IPC_MT mt = TipcMtLookup("test_verbose");
    return mt != nullptr ? mt : TipcMtCreate("test_verbose", 7001, "verbose");
  }
  // Writes the messages to a text file and returns the text.
  std::string write_text(const std::vector<T_IPC_MSG> &msgs, const char *name = "out.msg") {
    T_IPC_MSG_FILE mf = TipcMsgFileCreate(path(name).c_str(), T_IPC_MSG_FILE_CREATE_WRITE);
    EXPECT_NE(mf, nullptr);
    for (T_IPC_MSG m : msgs) EXPECT_TRUE(TipcMsgFileWrite(mf, m)) << TutErrNumGet();
    EXPECT_TRUE(TipcMsgFileDestroy(mf));
    return slurp(path(name));
  }
  // Every message of a file, read until the end (error 10).
  std::vector<T_IPC_MSG> read_all(const char *name) {
    std::vector<T_IPC_MSG> out;
    T_IPC_MSG_FILE mf = TipcMsgFileCreate(path(name).c_str(), T_IPC_MSG_FILE_CREATE_READ);
    EXPECT_NE(mf, nullptr) << TutErrNumGet();
    // The expectation above does not stop the test, so an unreadable file comes back as no
    // messages and the caller's check of the number fails.
    if (mf == nullptr) return out;
    T_IPC_MSG msg = nullptr;
    while (TipcMsgFileRead(mf, &msg)) out.push_back(msg);
    // The end of the file is the one accepted reason for the loop to stop; a corrupt message must
    // not pass for a shorter file.
    EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
    TipcMsgFileDestroy(mf);
    return out;
  }
  static void destroy_all(const std::vector<T_IPC_MSG> &msgs) {
    for (T_IPC_MSG m : msgs) TipcMsgDestroy(m);
  }
};

TEST_F(MsgFileTest, BinaryRoundTripAndAppend) {
  T_IPC_MSG a = numeric("/a/b");
  T_IPC_MSG b = make(T_MT_GMD_FAILURE);
  T_IPC_MSG inner = numeric("/in");
  TipcMsgAppendMsg(b, inner);
  TipcMsgAppendStr(b, "proc");
  T_INT8 big[] = {1, -(1LL << 60)};
  TipcMsgAppendInt8Array(b, big, 2);
  // A file has no connection, so the timeout travels with the message; it is checked in the copy
  // read back.
  TipcMsgSetDeliveryTimeout(b, 3.5);
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(path("bin.msg").c_str(), T_IPC_MSG_FILE_CREATE_WRITE_BINARY);
  ASSERT_NE(mf, nullptr);
  ASSERT_TRUE(TipcMsgFileWrite(mf, a));
  ASSERT_TRUE(TipcMsgFileWrite(mf, b));
  // Each message is complete in the file once its write returned.
  T_INT4 size_a = 0, size_b = 0;
  TipcMsgGetPacketSize(a, &size_a);
  TipcMsgGetPacketSize(b, &size_b);
  // Sixteen bytes of file header, then the packets one after the other with nothing in between.
  // The file is read while mf is still open.
  EXPECT_EQ(slurp(path("bin.msg")).size(), 16u + size_a + size_b);
  TipcMsgFileDestroy(mf);
  const std::string bytes = slurp(path("bin.msg"));
  EXPECT_EQ(bytes.substr(0, 16), std::string("\xCA\xCA\xCA\xCA\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00", 16));

  // Appending names no format: the file's own header decides it, and no second header is written,
  // or the three messages could not be read in a row below.
  mf = TipcMsgFileCreate(path("bin.msg").c_str(), T_IPC_MSG_FILE_CREATE_APPEND);
  ASSERT_NE(mf, nullptr);
  // A binary file opened for appending stands at its end.
  T_IPC_MSG none = nullptr;
  EXPECT_FALSE(TipcMsgFileRead(mf, &none));
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
  ASSERT_TRUE(TipcMsgFileWrite(mf, a));
  TipcMsgFileDestroy(mf);
  EXPECT_EQ(slurp(path("bin.msg")).substr(0, bytes.size()), bytes);

  std::vector<T_IPC_MSG> got = read_all("bin.msg");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(content(got[0]), content(a));
  EXPECT_EQ(content(got[1]), content(b));
  EXPECT_EQ(content(got[2]), content(a));
  EXPECT_EQ(got[1]->delivery_timeout, 3.5);
  destroy_all(got);
  for (T_IPC_MSG m : {a, b, inner}) TipcMsgDestroy(m);
}

TEST_F(MsgFileTest, BinaryFilesThatDoNotHoldTogether) {
  T_IPC_MSG msg = numeric("/a");
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(path("good.msg").c_str(), T_IPC_MSG_FILE_CREATE_WRITE_BINARY);
  ASSERT_TRUE(TipcMsgFileWrite(mf, msg));
  TipcMsgFileDestroy(mf);
  TipcMsgDestroy(msg);
  const std::string good = slurp(path("good.msg"));
  // Replaces the size word of the first packet, the four bytes after the 16-byte file header, and
  // leaves the rest as it was.
  auto with_size = [&](uint32_t size) {
    std::string b = good;
    b.replace(16, 4, reinterpret_cast<const char *>(&size), 4);
    return b;
  };
  struct Case {
    const char *what;
    std::string bytes;
    T_INT4 err;
  };
  // The packet takes good.size() - 16 bytes. A size word 8 below that is still a multiple of 8, so
  // it is the packet's contents that no longer agree with it. Cutting at 18 leaves two of the four
  // bytes of the size word, which is corrupt, while cutting at 16 leaves no packet at all and is a
  // regular end of file.
  const Case cases[] = {
      {"size word below a header", with_size(16), T_ERR_MSG_CORRUPT},
      {"size word not a multiple of 8", with_size(100), T_ERR_MSG_CORRUPT},
      {"size word of a gigabyte", with_size(1u << 30), T_ERR_MSG_CORRUPT},
      {"negative size word", with_size(0x80000000u), T_ERR_MSG_CORRUPT},
      {"packet cut short", good.substr(0, good.size() - 8), T_ERR_MSG_CORRUPT},
      {"size word cut short", good.substr(0, 18), T_ERR_MSG_CORRUPT},
      {"packet that does not hold together", with_size(static_cast<uint32_t>(good.size() - 16 - 8)), T_ERR_MSG_CORRUPT},
      {"header only", good.substr(0, 16), T_ERR_END_OF_FILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    spit(path("bad.msg"), c.bytes);
    mf = TipcMsgFileCreate(path("bad.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ);
    ASSERT_NE(mf, nullptr);
    T_IPC_MSG got = nullptr;
    EXPECT_FALSE(TipcMsgFileRead(mf, &got));
    EXPECT_EQ(TutErrNumGet(), c.err);
    TipcMsgFileDestroy(mf);
  }
  // Headers of another version or other formats are refused when the file is opened.
  for (size_t at : {4, 6, 8}) {
    std::string b = good;
    // The four leading bytes stay intact, so the file is still taken for a binary one and refused
    // instead of being read as text.
    b[at] = 9;
    spit(path("other.msg"), b);
    for (auto mode : {T_IPC_MSG_FILE_CREATE_READ, T_IPC_MSG_FILE_CREATE_APPEND}) {
      EXPECT_EQ(TipcMsgFileCreate(path("other.msg").c_str(), mode), nullptr);
      EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_INVALID);
    }
  }
  // A file shorter than a header, the empty one included, is text with nothing in it.
  for (const char *text : {"", "abc"}) {
    spit(path("short.msg"), text);
    mf = TipcMsgFileCreate(path("short.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ);
    ASSERT_NE(mf, nullptr);
    T_IPC_MSG got = nullptr;
    if (text[0] == '\0') {
      EXPECT_FALSE(TipcMsgFileRead(mf, &got));
      EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
    }
    TipcMsgFileDestroy(mf);
  }
  EXPECT_EQ(TipcMsgFileCreate(path("missing.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_C);
}

TEST_F(MsgFileTest, TextLayouts) {
  T_IPC_MSG group = numeric("/a/b");
  T_IPC_MSG init = make(T_MT_CONN_INIT);
  for (const char *s : {"/proj/_n_1", "node1", "user"}) TipcMsgAppendStr(init, s);
  TipcMsgAppendInt4(init, 123);
  TipcMsgAppendStr(init, "arch");
  T_IPC_MSG verbose = TipcMsgCreate(verbose_type());
  TipcMsgSetPriority(verbose, 0);
  const T_REAL8 r8[] = {1, 2.5};
  const T_INT4 i4[] = {1, 2, 3, 4, 5, 6, 7};
  T_STR strs[] = {const_cast<T_STR>("p q"), const_cast<T_STR>("say \"hi\"")};
  TipcMsgAppendInt4(verbose, 5);
  TipcMsgAppendStr(verbose, "s");
  TipcMsgAppendReal8Array(verbose, r8, 2);
  TipcMsgAppendInt4Array(verbose, i4, 7);
  TipcMsgAppendStrArray(verbose, strs, 2);
  TipcMsgAppendChar(verbose, 'A');
  T_IPC_MSG empty = make(T_MT_KEEP_ALIVE_CALL);
  T_IPC_MSG no_reps = make(T_MT_BOOLEAN_DATA);
  T_IPC_MSG bools = make(T_MT_BOOLEAN_DATA);
  TipcMsgAppendStr(bools, "on");
  // 7 is written as TRUE and 0 as FALSE, so the 7 comes back as 1; that is why this message is not
  // compared as a whole.
  TipcMsgAppendInt4(bools, 7);
  TipcMsgAppendStr(bools, "off");
  TipcMsgAppendInt4(bools, 0);
  const std::string text = write_text({group, init, verbose, empty, no_reps, bools});
  // Three layouts show here. A type with a fixed list of fields goes on one line, a repeating one
  // puts a repetition per line in braces (with none, the braces stay), and a verbose one names the
  // type of each field. A missing destination is written as _null. The int4 row breaks after five
  // values, so seven make rows of five and two; a char is written as its number, 65 for 'A'.
  EXPECT_EQ(text,
            "numeric_data /a/b {\n x 1.5\n y 2\n}\n"
            "conn_init _null \"/proj/_n_1\" node1 user 123 arch\n"
            "test_verbose _null {\n"
            "  int4 5\n"
            "  str \"s\"\n"
            "  real8_array {\n 1 2.5\n\n}\n"
            "  int4_array {\n 1 2 3 4 5\n 6 7\n}\n"
            "  str_array {\n \"p q\"\n \"say \\\"hi\\\"\"\n}\n"
            "  char 65\n"
            "}\n"
            "keep_alive_call _null\n"
            "boolean_data _null {\n}\n"
            "boolean_data _null {\n on TRUE\n off FALSE\n}\n");
  std::vector<T_IPC_MSG> got = read_all("out.msg");
  ASSERT_EQ(got.size(), 6u);
  // A type read by name gets the sender _file; a bool reads back as 1 or 0.
  for (T_IPC_MSG m : got) EXPECT_STREQ(m->sender, "_file");
  // The original has no sender, while its copy got _file; giving it the same name makes the two
  // comparable.
  TipcMsgSetSender(init, "_file");
  EXPECT_EQ(content(got[1]), content(init));
  TipcMsgSetSender(verbose, "_file");
  EXPECT_EQ(content(got[2]), content(verbose));
  T_INT4 flag = -1;
  T_STR s = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(got[5], &s));
  ASSERT_TRUE(TipcMsgNextInt4(got[5], &flag));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(got[4]->num_fields, 0);
  destroy_all(got);
  for (T_IPC_MSG m : {group, init, verbose, empty, no_reps, bools}) TipcMsgDestroy(m);
}

TEST_F(MsgFileTest, FieldsThatDoNotFitTheGrammar) {
  struct Case {
    const char *what;
    T_INT4 type;
    std::function<void(T_IPC_MSG)> fill;
  };
  const Case cases[] = {
      {"a field for a type without fields", T_MT_KEEP_ALIVE_CALL, [](T_IPC_MSG m) { TipcMsgAppendInt4(m, 1); }},
      {"an incomplete repetition", T_MT_NUMERIC_DATA, [](T_IPC_MSG m) { TipcMsgAppendStr(m, "x"); }},
      {"a field of another type", T_MT_GMD_ACK, [](T_IPC_MSG m) { TipcMsgAppendStr(m, "x"); }},
      {"a missing field", T_MT_GMD_NACK, [](T_IPC_MSG m) { TipcMsgAppendInt4(m, 1); }},
      {"an int8 in a grammar", T_MT_GMD_ACK, [](T_IPC_MSG m) { TipcMsgAppendInt8(m, 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    T_IPC_MSG msg = make(c.type);
    c.fill(msg);
    T_IPC_MSG good = make(T_MT_KEEP_ALIVE_CALL);
    T_IPC_MSG_FILE mf = TipcMsgFileCreate(path("bad.msg").c_str(), T_IPC_MSG_FILE_CREATE_WRITE);
    EXPECT_FALSE(TipcMsgFileWrite(mf, msg));
    EXPECT_EQ(TutErrNumGet(), T_ERR_FT_MISMATCH);
    // The failed message leaves nothing behind: the next one stands on a line of its own and
    // the file reads back whole.
    EXPECT_TRUE(TipcMsgFileWrite(mf, good));
    TipcMsgFileDestroy(mf);
    // This is an exact match, so neither the type name nor a field written before the mismatch was
    // noticed may remain in the file.
    EXPECT_EQ(slurp(path("bad.msg")), "keep_alive_call _null\n");
    mf = TipcMsgFileCreate(path("bad.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ);
    T_IPC_MSG got = nullptr;
    ASSERT_TRUE(TipcMsgFileRead(mf, &got));
    EXPECT_EQ(got->type, T_MT_KEEP_ALIVE_CALL);
    TipcMsgDestroy(got);
    EXPECT_FALSE(TipcMsgFileRead(mf, &got));
    TipcMsgFileDestroy(mf);
    TipcMsgDestroy(good);
    TipcMsgDestroy(msg);
  }
  // In the verbose form an int8 leaves a line that reading refuses.
  T_IPC_MSG msg = TipcMsgCreate(verbose_type());
  TipcMsgAppendInt8(msg, 1);
  // Here the write itself succeeds, as write_text() expects, so the loss shows up when the file is
  // read and not before.
  EXPECT_EQ(write_text({msg}), "test_verbose _null {\n  int8 bad_field_type_9\n}\n");
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(path("out.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ);
  T_IPC_MSG got = nullptr;
  EXPECT_FALSE(TipcMsgFileRead(mf, &got));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  TipcMsgFileDestroy(mf);
  TipcMsgDestroy(msg);
}

TEST_F(MsgFileTest, TextsThatNeedQuotesReadBackAsThemselves) {
  // Unquoted, these could run into the file's own syntax: blanks separate fields, a leading dash
  // starts a property, and others hold comment signs, digits or punctuation.
  const char *const dests[] = {"/a/*", "/a//b", "with blank", "-dash", "/x/$HOME", "/a/...", "/7/x", "comma,semi;"};
  std::vector<T_IPC_MSG> msgs;
  for (const char *d : dests) {
    T_IPC_MSG msg = make(T_MT_CONN_INIT);
    TipcMsgSetDest(msg, d);
    // The text goes in as destination and as a string field, so quoting is tested in both places.
    for (const char *s : {d, "plain", "x y"}) TipcMsgAppendStr(msg, s);
    TipcMsgAppendInt4(msg, -4);
    TipcMsgAppendStr(msg, "arch");
    msgs.push_back(msg);
  }
  // With this variable set the writer adds -sender to the message; without it, the reader would
  // put _file in place of the sender.
  setenv("QSMSGFILESENDER", "", 1);
  TipcMsgSetSender(msgs[0], "/sender with/*blank*/");
  write_text(msgs);
  std::vector<T_IPC_MSG> got = read_all("out.msg");
  ASSERT_EQ(got.size(), msgs.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Without a sender the file says _null, which reads back as that name.
    if (i != 0) TipcMsgSetSender(msgs[i], "_null");
    EXPECT_EQ(content(got[i]), content(msgs[i])) << dests[i];
  }
  destroy_all(got);
  destroy_all(msgs);
}

TEST_F(MsgFileTest, PropertySwitches) {
  // Each variable switches on one property, which the writer then puts between the type name and
  // the destination.
  for (const char *name : {"QSMSGFILESENDER", "QSMSGFILEDESTSERVERLIST", "QSMSGFILESENDERSERVER", "QSMSGFILESCOPELIST",
                           "QSMSGFILEDESTCLIENTLIST", "QSMSGFILEPRIORITY", "QSMSGFILESEQNUM", "QSMSGFILESERVERSEQNUM",
                           "QSMSGFILEDELIVERYMODE", "QSMSGFILELBMODE", "QSMSGFILEDELIVERYTIMEOUT",
                           "QSMSGFILEUSERPROP"}) {
    setenv(name, "", 1);
  }
  T_IPC_MSG msg = numeric(nullptr);
  TipcMsgSetSender(msg, "/me");
  TipcMsgSetSenderServer(msg, "srv");
  TipcMsgSetScope(msg, "sc");
  TipcMsgSetPriority(msg, -3);
  TipcMsgSetSeqNum(msg, 11);
  TipcMsgSetDeliveryMode(msg, T_IPC_DELIVERY_ALL);
  TipcMsgSetLbMode(msg, T_IPC_LB_FIFO);
  TipcMsgSetDeliveryTimeout(msg, 2.5);
  TipcMsgSetUserProp(msg, 99);
  const std::string text = write_text({msg});
  // Properties that were not set are written too: the empty lists as { } and server_seq_num as 0.
  EXPECT_EQ(text,
            "numeric_data -sender /me -dest_server_list { } -sender_server srv -scope_list { \"sc\" } "
            "-dest_client_list { } -priority -3 -seq_num 11 -server_seq_num 0 -delivery_mode all -lb_mode fifo "
            "-delivery_timeout 2.5 -user_prop 99 _null {\n x 1.5\n y 2\n}\n");
  // Every property written reads back; the ones only written for people to read are left.
  std::vector<T_IPC_MSG> got = read_all("out.msg");
  ASSERT_EQ(got.size(), 1u);
  T_IPC_MSG m = got[0];
  EXPECT_STREQ(m->sender, "/me");
  EXPECT_EQ(m->priority, -3);
  EXPECT_EQ(m->delivery_mode, T_IPC_DELIVERY_ALL);
  EXPECT_EQ(m->lb_mode, T_IPC_LB_FIFO);
  EXPECT_EQ(m->delivery_timeout, 2.5);
  EXPECT_EQ(m->user_prop, 99);
  // The message had 11 here, a scope and a sender server; the reader accepts these properties in
  // the text but does not carry them over.
  EXPECT_EQ(m->seq_num, 0);
  EXPECT_EQ(m->num_scopes, 0);
  EXPECT_EQ(m->sender_server, nullptr);
  destroy_all(got);
  TipcMsgDestroy(msg);
  // The reader also takes -header_encode; an unknown property or mode is corrupt.
  spit(path("in.msg"),
       "string_data -header_encode -sender _null _null {\n}\n"
       "string_data -bogus 1 _null {\n}\n");
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(path("in.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ);
  T_IPC_MSG one = nullptr;
  ASSERT_TRUE(TipcMsgFileRead(mf, &one));
  EXPECT_EQ(one->header_encode, 1);
  // _null is an ordinary name when it stands for the sender, but as destination it means that
  // there is none.
  EXPECT_STREQ(one->sender, "_null");
  EXPECT_EQ(one->dest, nullptr);
  TipcMsgDestroy(one);
  EXPECT_FALSE(TipcMsgFileRead(mf, &one));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  TipcMsgFileDestroy(mf);
}

TEST_F(MsgFileTest, NestedMessagesAndTypesByNumber) {
  T_IPC_MSG inner = numeric("/in");
  // With the sender switch on, a message without a sender would read back with the name _null, so
  // the messages compared below are given one.
  TipcMsgSetSender(inner, "/s");
  T_IPC_MSG failure = make(T_MT_GMD_FAILURE);
  TipcMsgSetSender(failure, "/s");
  TipcMsgAppendMsg(failure, inner);
  TipcMsgAppendStr(failure, "proc");
  TipcMsgAppendInt4(failure, 5);
  TipcMsgAppendReal8(failure, 1.25);
  T_IPC_MSG holder = TipcMsgCreate(verbose_type());
  TipcMsgSetPriority(holder, 0);
  TipcMsgSetSender(holder, "/s");
  // inner is nested twice here, directly and inside failure, so the reader has to go two messages
  // deep.
  T_IPC_MSG pair[] = {inner, failure};
  TipcMsgAppendMsgArray(holder, pair, 2);
  // A type this process does not know is written by its number.
  T_IPC_MSG unknown = TipcMsgAllocInternal(7002, 64, 64, 64);
  TipcMsgSetSender(unknown, "/orig");
  TipcMsgAppendInt4(unknown, 8);
  setenv("QSMSGFILESENDER", "", 1);
  const std::string text = write_text({failure, holder, unknown});
  EXPECT_NE(text.find("7002 -sender /orig _null {\n  int4 8\n}\n"), std::string::npos) << text;
  // The type is registered between writing and reading: the writer has no name to use, while the
  // reader finds a type for the number.
  ASSERT_NE(TipcMtCreate("late_type", 7002, "int4"), nullptr);
  std::vector<T_IPC_MSG> got = read_all("out.msg");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(content(got[0]), content(failure));
  EXPECT_EQ(content(got[1]), content(holder));
  // Read by number, the sender is _file whatever the text says.
  EXPECT_STREQ(got[2]->sender, "_file");
  destroy_all(got);
  for (T_IPC_MSG m : {inner, failure, holder, unknown}) TipcMsgDestroy(m);
}

TEST_F(MsgFileTest, SyntaxErrorsEndReading) {
  struct Case {
    const char *what;
    std::string text;
  };
  std::string deep;
  // The text is well formed, with 40 messages opened and 40 closed around the innermost one, so
  // the depth is its one fault.
  for (int i = 0; i < 40; ++i) deep += "test_verbose _null {\n  msg ";
  deep += "keep_alive_call _null\n";
  for (int i = 0; i < 40; ++i) deep += "}\n";
  const Case cases[] = {
      {"a missing brace", "numeric_data _null {\n x 1.5\n"},
      {"a string for a number", "gmd_ack _null \"one\"\n"},
      {"messages nested too deep", deep},
      {"a number past any integer", "gmd_ack _null 1e300\n"},
  };
  // Without the registration the nested text would fail at its unknown type name and not at its
  // depth.
  verbose_type();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A sound message follows the broken one, so the second read below shows that reading does not
    // pick up again after a syntax error.
    spit(path("bad.msg"), c.text + "keep_alive_call _null\n");
    T_IPC_MSG_FILE mf = TipcMsgFileCreate(path("bad.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ);
    ASSERT_NE(mf, nullptr);
    T_IPC_MSG got = nullptr;
    {
      qstest::OutputCapture out;
      EXPECT_FALSE(TipcMsgFileRead(mf, &got));
      EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
      EXPECT_NE(out.text().find("File: " + path("bad.msg") + ", Line: "), std::string::npos) << out.text();
    }
    EXPECT_FALSE(TipcMsgFileRead(mf, &got));
    // The reader is finished after a syntax error: another try fails with a different error and
    // does not report the end of the file.
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
    TipcMsgFileDestroy(mf);
  }
  // An unknown type name fails that message only.
  spit(path("bad.msg"), "no_such_type _null\n");
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(path("bad.msg").c_str(), T_IPC_MSG_FILE_CREATE_READ);
  T_IPC_MSG got = nullptr;
  EXPECT_FALSE(TipcMsgFileRead(mf, &got));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  TipcMsgFileDestroy(mf);
}

TEST_F(MsgFileTest, EmptyListsReadBack) {
  // Every kind of list, empty, written in the verbose layout and read back.
  T_IPC_MSG msg = TipcMsgCreate(verbose_type());
  // The reader gives its messages the sender _file, so the original gets it beforehand.
  ASSERT_TRUE(TipcMsgSetSender(msg, "_file"));
  // Standard C++ has no arrays of length 0, so each list has one element that the count of 0
  // leaves out.
  T_STR no_strs[1] = {nullptr};
  T_INT4 no_ints[1] = {0};
  T_IPC_MSG no_msgs[1] = {nullptr};
  unsigned char no_bytes[1] = {0};
  ASSERT_TRUE(TipcMsgAppendStrArray(msg, no_strs, 0) && TipcMsgAppendInt4Array(msg, no_ints, 0) &&
              TipcMsgAppendMsgArray(msg, no_msgs, 0) && TipcMsgAppendBinary(msg, no_bytes, 0));
  write_text({msg});
  std::vector<T_IPC_MSG> got = read_all("out.msg");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(content(got[0]), content(msg));
  destroy_all(got);
  TipcMsgDestroy(msg);
}

TEST_F(MsgFileTest, AReaderOverACallersLexer) {
  // The reader parses from where the lexer stands, leaves it after the message and never
  // destroys it; a syntax error leaves the lexer to its owner too.
  const char *text = "numeric_data /d { x 1.5 } ; rest";
  T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, TutLexQuietLongjmpErrorFunc, 0);
  T_IPC_MSG_FILE mf = qs::ipc::msg_file_lexer_reader(lx);
  ASSERT_NE(mf, nullptr);
  T_IPC_MSG msg = nullptr;
  ASSERT_TRUE(TipcMsgFileRead(mf, &msg));
  T_STR dest = nullptr;
  ASSERT_TRUE(TipcMsgGetDest(msg, &dest));
  EXPECT_STREQ(dest, "/d");
  // The lexer is one token ahead: it has already scanned the semicolon that follows the message,
  // so the caller goes on by accepting that token.
  EXPECT_EQ(lx->token, T_TOK_SEMICOLON);
  // A finished message is no longer held by the reader; from here it belongs to the caller.
  EXPECT_EQ(qs::ipc::msg_file_take_building(mf), nullptr);
  TipcMsgDestroy(msg);
  EXPECT_TRUE(TipcMsgFileDestroy(mf));
  TutLexAccept(lx, T_TOK_SEMICOLON);
  TutLexAcceptId(lx);
  EXPECT_STREQ(lx->id, "rest");
  TutLexDestroy(lx);

  // An error function that takes the message being built: the read fails and leaves it alone.
  struct Taker {
    // Taking the message hands it over, so this function must destroy it and the reader must not.
    // It returns normally instead of jumping, and the read still has to fail.
    static void take(T_LEXER, const char *, va_list, T_PTR arg) {
      auto *mf2 = static_cast<T_IPC_MSG_FILE>(arg);
      T_IPC_MSG held = qs::ipc::msg_file_take_building(mf2);
      EXPECT_NE(held, nullptr);
      if (held != nullptr) TipcMsgDestroy(held);
    }
  };
  // The x pair is complete when oops stands where y's number should be, so a message is being
  // built at the moment of the error.
  lx = TutLexCreate(T_LEX_ATT_STRING, "numeric_data /d { x 1.5 y oops }", 0);
  mf = qs::ipc::msg_file_lexer_reader(lx);
  // Set after the reader exists, because the function needs mf as its argument.
  lx->error_func = Taker::take;
  lx->error_arg = mf;
  EXPECT_FALSE(TipcMsgFileRead(mf, &msg));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_CORRUPT);
  EXPECT_TRUE(TipcMsgFileDestroy(mf));
  TutLexDestroy(lx);
  EXPECT_EQ(qs::ipc::msg_file_lexer_reader(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(MsgFileTest, StreamsModesAndArguments) {
  T_IPC_MSG msg = numeric("/s");
  FILE *f = std::fopen(path("stream.msg").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  // A caller's stream can be written as text; the binary mode is refused.
  EXPECT_EQ(TipcMsgFileCreateFromFile(f, T_IPC_MSG_FILE_CREATE_WRITE_BINARY), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  T_IPC_MSG_FILE mf = TipcMsgFileCreateFromFile(f, T_IPC_MSG_FILE_CREATE_WRITE);
  ASSERT_NE(mf, nullptr);
  ASSERT_TRUE(TipcMsgFileWrite(mf, msg));
  T_IPC_MSG got = nullptr;
  EXPECT_FALSE(TipcMsgFileRead(mf, &got));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  TipcMsgFileDestroy(mf);
  // The caller's stream stays open and readable.
  std::rewind(f);
  // The stream was put back to its start first, which C also requires between writing and reading
  // the same stream.
  mf = TipcMsgFileCreateFromFile(f, T_IPC_MSG_FILE_CREATE_READ);
  ASSERT_NE(mf, nullptr);
  ASSERT_TRUE(TipcMsgFileRead(mf, &got));
  EXPECT_STREQ(got->dest, "/s");
  TipcMsgDestroy(got);
  EXPECT_FALSE(TipcMsgFileWrite(mf, msg));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  TipcMsgFileDestroy(mf);
  std::fclose(f);

  // Writing by name keeps the file that was there under its backup name; appending to a text
  // file writes text.
  spit(path("kept.msg"), "old");
  write_text({msg}, "kept.msg");
  EXPECT_EQ(slurp(path("kept.msg~")), "old");
  // The file just written is text, and appending keeps to that form: both messages are then read
  // from the one file.
  mf = TipcMsgFileCreate(path("kept.msg").c_str(), T_IPC_MSG_FILE_CREATE_APPEND);
  ASSERT_NE(mf, nullptr);
  ASSERT_TRUE(TipcMsgFileWrite(mf, msg));
  TipcMsgFileDestroy(mf);
  std::vector<T_IPC_MSG> two = read_all("kept.msg");
  EXPECT_EQ(two.size(), 2u);
  destroy_all(two);

  EXPECT_EQ(TipcMsgFileCreate(nullptr, T_IPC_MSG_FILE_CREATE_READ), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcMsgFileCreate(path("x").c_str(), static_cast<T_IPC_MSG_FILE_CREATE_MODE>(4)), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TipcMsgFileWrite(nullptr, msg));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcMsgFileDestroy(nullptr));
  mf = TipcMsgFileCreate(path("y.msg").c_str(), T_IPC_MSG_FILE_CREATE_WRITE);
  TipcMsgDestroy(msg);
  EXPECT_FALSE(TipcMsgFileWrite(mf, msg));
  EXPECT_EQ(TutErrNumGet(), T_ERR_MSG_INVALID);
  EXPECT_FALSE(TipcMsgFileWrite(mf, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcMsgFileDestroy(mf);
}

}  // namespace
