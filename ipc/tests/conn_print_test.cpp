// The diagnostic print of a connection.
#include <string>
#include <vector>

#include "conn_record.h"
#include "ipctest.h"
#include "pairlink.h"

namespace {

using qstest::IpcTest;
using qstest::OutputCapture;

// Checks the exact wording of TipcConnPrint, for a connection just created and for one filled with
// messages, callbacks and peer formats. Both tests get their text through printed() and then
// compare it. The first pins the start and the end of the output, while the second looks for
// separate pieces of it. A changed label or default in the print therefore has to be changed here
// too.
class ConnPrintTest : public IpcTest {};

// The capture has to exist before the print starts, since it collects what TutOut writes. A failed
// print is only recorded, so the caller still gets the text and can show it.
std::string printed(T_IPC_CONN conn) {
  OutputCapture out;
  EXPECT_TRUE(TipcConnPrint(conn, TutOut));
  return out.text();
}

TEST_F(ConnPrintTest, ANewConnection) {
  T_IPC_CONN conn = TipcConnCreate();
  // This is only the start of the output: it stops at the count of process callback types, whose
  // lines are then looked up one by one, in whatever order they come. The timeouts go through
  // TutRealToStr, so they follow the library's number format.
  std::string expected = std::string("Printing connection named <<NO NAME>>.\n") +
                         "logical_name = none:none:none.\n"
                         "socket_fd = -1.\n"
                         "read_buf: current = 0, size = 0, max = 16384\n"
                         "write_buf: current = 0, size = 0, max = 16384\n"
                         "num_queued = 0\n"
                         "int format = -1\n"
                         "real format = -1\n"
                         "char format = -1\n"
                         "unique subject = <NO UNIQUE_SUBJECT>\n"
                         "node:user:pid = <NO NODE>:<NO USER>:-1\n"
                         "arch = <NO ARCH>\n"
                         "block mode = none\n"
                         "auto flush size = 8192\n"
                         "read timeout = " + TutRealToStr(0.0) + "\n" +
                         "write timeout = " + TutRealToStr(0.0) + "\n" +
                         "keep alive timeout = " + TutRealToStr(0.0) + "\n" +
                         "delivery timeout = " + TutRealToStr(0.0) + "\n" +
                         "gmd file name = <NO GMD>\n"
                         "auto gmd mode = true\n"
                         "no error callbacks\n"
                         "no accept callbacks\n"
                         "no encode callbacks\n"
                         "no decode callbacks\n"
                         "no global read callbacks\n"
                         "no read callbacks\n"
                         "no global write callbacks\n"
                         "no write callbacks\n"
                         "no global process callbacks\n"
                         "num msg types with process callbacks = 3\n";
  std::string text = printed(conn);
  ASSERT_EQ(text.substr(0, expected.size()), expected);
  // The three types every connection has.
  for (const char *line : {"  msg type <keep_alive_call> has 1 callbacks.\n", "  msg type <gmd_failure> has 1 callbacks.\n",
                           "  msg type <ovm_conn_crypt> has 1 callbacks.\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  std::string tail = "no default process callbacks\nno global queue callbacks\nno queue callbacks\n";
  // Must come before the substr: with a text shorter than the tail the unsigned subtraction would
  // wrap round and substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  TipcConnDestroy(conn);
}

// An empty body is enough, as the test needs callbacks to be registered and counted, not to do
// anything.
void nothing(T_PTR, T_CB_DATA, T_PTR) {}

TEST_F(ConnPrintTest, AConnectionInUse) {
  qstest::RawPeer peer;
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetName(conn, "client:local:_node:QSSERVER");
  TipcConnSetLink(conn, peer.link);
  // The connection closes the link when it is destroyed, so the peer gives up its pointer and one
  // holder is left.
  peer.link = nullptr;
  conn->peer_protocol_version = 67;
  conn->peer_int_format = 1;
  conn->peer_real_format = 2;
  // A queued message and one waiting to be sent, whose destination got a subject number.
  T_IPC_MSG queued = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgAppendStr(queued, "queued text");
  // Goes straight into the queue, so num_queued has to be set by hand to match. The message stays
  // with the queue and is not destroyed here, unlike the one sent below.
  TutPqAdd(&conn->msg_queue, queued);
  conn->num_queued = 1;
  T_IPC_MSG out = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgSetDest(out, "/a/b");
  TipcMsgAppendStr(out, "outgoing text");
  conn->auto_flush_size = -1;
  ASSERT_TRUE(TipcConnMsgSend(conn, out));
  TipcMsgDestroy(out);
  ASSERT_NE(TipcConnErrorCbCreate(conn, nothing, nullptr), nullptr);
  ASSERT_NE(TipcConnReadCbCreate(conn, nullptr, nothing, nullptr), nullptr);
  // The same function with another argument counts as a second callback, hence the 2 expected
  // below. The null type makes both global, so the per-type list stays empty.
  ASSERT_NE(TipcConnReadCbCreate(conn, nullptr, nothing, conn), nullptr);
  ASSERT_NE(TipcConnQueueCbCreate(conn, TipcMtLookupByNum(T_MT_CONTROL), nothing, nullptr), nullptr);
  T_IPC_MT unregistered = TipcMtCreate("print_test_type", 4711, "");
  ASSERT_NE(TipcConnWriteCbCreate(conn, unregistered, nothing, nullptr), nullptr);
  // With the type gone before the print, the callback is listed by its number, 4711, instead of a
  // name in angle brackets.
  TipcMtDestroy(unregistered);
  ASSERT_NE(TipcConnDefaultCbCreate(conn, nothing, nullptr), nullptr);
  std::string text = printed(conn);
  // Each entry is searched for on its own, so the order of entries is not checked. An entry of
  // several lines does require those lines to follow each other directly.
  for (const std::string &line : {
           std::string("Printing connection named <client:local:_node:QSSERVER>.\n"),
           "logical_name = pair:_node:" + std::to_string(qstest::link_fd(conn->link)) + ".\n",
           "socket_fd = " + std::to_string(qstest::link_fd(conn->link)) + ".\n",
           std::string("num_queued = 1\nprinting message #1.\n"),
           std::string("printing outgoing message #1.\n"),
           std::string("protocol version = 67\n"),
           std::string("int format = BIG_ENDIAN\n"),
           std::string("real format = IEEE\n"),
           std::string("block mode = true\n"),
           std::string("auto flush size = -1\n"),
           std::string("num error callbacks = 1\n"),
           std::string("num global read callbacks = 2\nno read callbacks\n"),
           std::string("no global write callbacks\nnum msg types with write callbacks = 1\n"
                       "  msg type 4711 has 1 callbacks.\n"),
           std::string("num default process callbacks = 1\n"),
           std::string("no global queue callbacks\nnum msg types with queue callbacks = 1\n"
                       "  msg type <control> has 1 callbacks.\n"),
           std::string("outgoing subject count = 1\n"),
           std::string("outgoing name to num table\n  name </a/b>, num 1\n"),
           std::string("outgoing num to name table\n  num 1, name </a/b>\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_NE(text.find("queued text"), std::string::npos);
  EXPECT_NE(text.find("outgoing text"), std::string::npos);
  // Nothing was received on this connection, so the table of incoming subjects must be left out.
  EXPECT_EQ(text.find("incoming num to name table"), std::string::npos);
  EXPECT_FALSE(TipcConnPrint(conn, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcConnDestroy(conn);
}

}  // namespace
