// Peer connections negotiated through the real server between kit processes: the local link
// by default, TCP first when the acceptor prefers it, a reused listener, refusals, forged
// replies and requests, and a connection whose handshake names somebody else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kitproc.h"

namespace {

// The test process is itself a session named peertest, and so can be either the client or the
// accepting side. The other side runs as a kit process whose printed lines are the evidence of
// what it did.
class PeerTest : public ovmtest::KitTest {
 protected:
  void SetUp() override {
    ovmtest::KitTest::SetUp();
    // The name is set before TovInit so that it is in place when the session starts.
    TutOptionSetStr(TutOptionLookup("unique_subject"), "_peer_1");
    ASSERT_EQ(TovInit("peertest", "main"), 0);
    me_ = TipcSubjectGetUnique();
  }
  // The session ends before the base fixture takes down what it set up.
  void TearDown() override {
    TovTerm();
    ovmtest::KitTest::TearDown();
  }
  // The first message read on a peer connection, as its text.
  static std::string first_text(T_IPC_CONN conn) {
    T_IPC_MSG msg = TipcConnMsgNext(conn, 20.0);
    T_STR text = nullptr;
    std::string out = msg != nullptr && TipcMsgSetCurrent(msg, 0) && TipcMsgNextStr(msg, &text) ? text : "<none>";
    if (msg != nullptr) TipcMsgDestroy(msg);
    return out;
  }
  static int peer_port(T_IPC_CONN conn) {
    T_INT4 fd = -1;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Anything but an IPv4 peer gives -1, a local link included, so a positive port also proves
    // that the link is TCP.
    if (!TipcConnGetSocket(conn, &fd) || getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
    return addr.sin_family == AF_INET ? ntohs(addr.sin_port) : -1;
  }
  std::string me_;
};

// With no protocol option set, both sides report the local protocol. The acceptor's request line
// names the client without its first character, hence substr(1), while its "accepted" line shows
// the full subject.
TEST_F(PeerTest, LocalLinkByDefault) {
  ovmtest::KitProcess &acc = kit("acc", "nodea");
  ASSERT_TRUE(acc.start("accept", "acc", "r")) << acc.output();
  qstest::OutputCapture out;
  T_IPC_CONN conn = TovConnCreateClient("ov_acc://*/r");
  ASSERT_NE(conn, nullptr) << acc.output();
  EXPECT_EQ(out.text(), "Received Local Protocol request.\n");
  EXPECT_EQ(first_text(conn), "hello from /ov_acc://nodea/r");
  EXPECT_TRUE(acc.wait_for("Received Local Protocol request from " + me_.substr(1) + ".\n")) << acc.output();
  EXPECT_TRUE(acc.wait_for("accepted " + me_)) << acc.output();
  EXPECT_TRUE(TovConnDestroyClient(conn));
}

TEST_F(PeerTest, TcpFirstWhenPreferredAndTheListenerIsReused) {
  // The port is picked before the acceptor starts because it goes into that process's start
  // commands.
  const int port = srvtest::free_port();
  ovmtest::KitProcess &acc =
      kit("tcp", "localhost", {"setopt default_protocols tcp, local", "setopt ov_server_tcp_port " + std::to_string(port)});
  ASSERT_TRUE(acc.start("accept", "acc", "tcp")) << acc.output();
  qstest::OutputCapture out;
  T_IPC_CONN first = TovConnCreateClient("ov_acc://localhost/tcp");
  ASSERT_NE(first, nullptr) << acc.output();
  EXPECT_EQ(first_text(first), "hello from /ov_acc://localhost/tcp");
  // The first connection is still open here, so the second has to come through the same listener;
  // the equal peer ports below confirm it.
  T_IPC_CONN second = TovConnCreateClient("ov_acc://localhost/tcp");
  ASSERT_NE(second, nullptr) << acc.output();
  EXPECT_EQ(first_text(second), "hello from /ov_acc://localhost/tcp");
  EXPECT_EQ(out.text(), "Received TCP Protocol request.\nReceived TCP Protocol request.\n");
  EXPECT_EQ(peer_port(first), port);  // the port of ov_server_tcp_port, the listener reused
  EXPECT_EQ(peer_port(second), port);
  EXPECT_TRUE(acc.wait_for("accepted " + me_));
  EXPECT_TRUE(acc.proc().wait_for_count("Received TCP Protocol request from ", 2)) << acc.output();
  TovConnDestroyClient(first);
  TovConnDestroyClient(second);
}

// No port is configured, so the test can ask for no particular number, just a positive one.
TEST_F(PeerTest, TcpOnAPortTheSystemChooses) {
  ovmtest::KitProcess &acc = kit("tcp0", "localhost", {"setopt default_protocols tcp"});
  ASSERT_TRUE(acc.start("accept", "acc0", "tcp")) << acc.output();
  T_IPC_CONN conn = TovConnCreateClient("ov_acc0://*/*");
  ASSERT_NE(conn, nullptr) << acc.output();
  EXPECT_EQ(first_text(conn), "hello from /ov_acc0://localhost/tcp");
  EXPECT_GT(peer_port(conn), 0);
  TovConnDestroyClient(conn);
}

// A refusal and an empty resolution both return null; the printed line tells them apart. The plain
// process answers with protocol 0, which the client reports as a denial.
TEST_F(PeerTest, AProcessThatDoesNotAcceptDenies) {
  ovmtest::KitProcess &plain = kit("plain", "nodep");
  ASSERT_TRUE(plain.start("plain", "plainapp", "r")) << plain.output();
  qstest::OutputCapture out;
  EXPECT_EQ(TovConnCreateClient("ov_plainapp://*/*"), nullptr);
  EXPECT_EQ(out.text(), "Server denied the connection request.\n");
  // Nothing resolves: nothing is sent and nothing is written.
  out.clear();
  EXPECT_EQ(TovConnCreateClient("ov_nobody://*/*"), nullptr);
  EXPECT_EQ(out.text(), "");
}

// The client has to choose the reply by its sender, not by arrival. Had it taken the forged one,
// it would have tried port 1 and come back with no connection.
TEST_F(PeerTest, AReplyFromAThirdProcessIsIgnored) {
  ovmtest::KitProcess &acc = kit("acc", "nodea");
  ASSERT_TRUE(acc.start("accept", "acc", "r")) << acc.output();
  // The forger's reply points at a port where nobody listens; it is queued here first.
  ovmtest::KitProcess &forger = kit("forge", "nodef");
  ASSERT_TRUE(forger.start("forge", "forger", "r", {"--what=reply", "--to=" + me_, "--protocol=1", "--port=1"}));
  ASSERT_TRUE(forger.wait_for("sent\n"));
  // Without this wait the forged reply might arrive after the negotiation, and the test would pass
  // without trying anything.
  ASSERT_TRUE(ovmtest::wait_queued());
  qstest::OutputCapture out;
  T_IPC_CONN conn = TovConnCreateClient("ov_acc://*/r");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(out.text(), "Received Local Protocol request.\n");
  EXPECT_EQ(first_text(conn), "hello from /ov_acc://nodea/r");
  TovConnDestroyClient(conn);
}

// The first field of the request claims this test's name while the message comes from the forger.
// The acceptor answers with protocol 0 alone, without host and port, and its callback receives
// null, printed as "accepted none".
TEST_F(PeerTest, ARequestNamingAnotherProcessGetsProtocolZero) {
  ovmtest::KitProcess &acc = kit("acc", "nodea");
  ASSERT_TRUE(acc.start("accept", "acc", "r")) << acc.output();
  ovmtest::KitProcess &forger = kit("forge", "nodef");
  ASSERT_TRUE(forger.start("forge", "forger", "r",
                           {"--what=request", "--to=/ov_acc://nodea/r", "--claim=" + me_.substr(1)}));
  EXPECT_TRUE(forger.wait_for("reply 0 with 1 fields\n")) << forger.output() << acc.output();
  EXPECT_TRUE(acc.wait_for("Received invalid protocol request.\n")) << acc.output();
  EXPECT_TRUE(acc.wait_for("accepted none\n"));
  // By now the callback has reported, so a peer wrongly accepted for this request would already
  // show in the output.
  EXPECT_EQ(acc.output().find("accepted /"), std::string::npos);
}

// Greets an accepted client, which waits for one message.
void greet(T_IPC_CONN conn) {
  // A connect-mode client prints "connected" after it reads its first message, so the tests that
  // wait for that line depend on this greeting.
  TipcConnMsgWrite(conn, TipcMtLookupByNum(T_MT_INFO), T_IPC_FT_STR, "hello", nullptr);
  TipcConnFlush(conn);
}

// The accept callback is a plain function with no access to the fixture, so it leaves its
// connections here for the test to find.
std::vector<T_IPC_CONN> g_accepted;
void keep_accepted(T_IPC_CONN conn) {
  if (conn != nullptr) greet(conn);
  // A null result is stored too, which ends the wait in the test at once and lets its assertion
  // report the failure.
  g_accepted.push_back(conn);
}

// Three clients connect in turn: the first creates the listener, the second has a rogue ahead of
// it on the socket, and the third is accepted through the session's callbacks. In the first two
// rounds the test accepts by hand, to control what is waiting at that moment.
TEST_F(PeerTest, AConnectionWithAnotherHandshakeSubjectIsClosed) {
  // This process accepts, on a local socket of a known name.
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("ov_unix_local_name"), "ovm_peer_accept"));
  T_OVM_CONN_SERVER record = TovConnCreateServer(keep_accepted);
  ASSERT_NE(record, nullptr);
  T_IPC_MT request_mt = TipcMtLookupByNum(T_MT_OVM_CLIENT_PROTOCOLS);
  // A first client makes the listening connection.
  ovmtest::KitProcess &c1 = kit("c1", "nodec", {});
  ASSERT_TRUE(c1.start("connect", "client", "one", {"--mask=ov_peertest://*/main"}));
  // TovConnAccept works on the request held in the record, so the message is taken from the queue
  // by type and stored there first.
  record->pending = TipcSrvMsgSearchType(20.0, request_mt);
  ASSERT_NE(record->pending, nullptr);
  T_IPC_CONN conn = TovConnAccept(record);
  ASSERT_NE(conn, nullptr) << c1.output();
  greet(conn);
  EXPECT_TRUE(c1.wait_for("connected \"hello\"")) << c1.output();
  TipcConnDestroy(conn);
  // Closing the accepted connection leaves the listener in the record, ready for the next client;
  // slot 0 of conns and of protocols describe the same listener.
  ASSERT_NE(record->conns[0], nullptr);
  EXPECT_STREQ(record->file_name, "ovm_peer_accept");
  EXPECT_EQ(record->protocols[0], T_OVM_PROTO_LOCAL);
  // A rogue connects straight to the socket before the next client asks.
  ovmtest::KitProcess &rogue = kit("rogue", "noder", {});
  ASSERT_TRUE(rogue.start("rogue", "rogue", "x", {"--name=ovm_peer_accept"}));
  // A readable listener means the rogue's connection is already waiting. Starting the second
  // client before that could put it first, and the rogue would never be tested.
  ASSERT_TRUE(TipcConnCheck(record->conns[0], T_IO_CHECK_READ, 20.0));
  ovmtest::KitProcess &c2 = kit("c2", "nodec", {});
  ASSERT_TRUE(c2.start("connect", "client", "two", {"--mask=ov_peertest://*/main"}));
  record->pending = TipcSrvMsgSearchType(20.0, request_mt);
  ASSERT_NE(record->pending, nullptr);
  // One call has to drop the rogue, whose handshake subject is not the requester's, and carry on
  // to the real client. The peer name checked next shows which of the two came through.
  conn = TovConnAccept(record);
  ASSERT_NE(conn, nullptr);
  T_STR peer = nullptr;
  ASSERT_TRUE(TipcConnGetUniqueSubject(conn, &peer));
  EXPECT_STREQ(peer, "/ov_client://nodec/two");
  greet(conn);
  EXPECT_TRUE(c2.wait_for("connected \"hello\"")) << c2.output();
  // The rogue prints this when its read ends without a message, so it was never greeted.
  EXPECT_TRUE(rogue.wait_for("rogue refused\n")) << rogue.output();
  TipcConnDestroy(conn);
  // The accept function runs when a request is processed by the session's callbacks.
  ovmtest::KitProcess &c3 = kit("c3", "nodec", {});
  ASSERT_TRUE(c3.start("connect", "client", "three", {"--mask=ov_peertest://*/main"}));
  ASSERT_TRUE(qstest::wait_until([] {
    // Callbacks run inside the main loop, so the wait itself has to turn it, a tenth of a second
    // at a time.
    TipcSrvMainLoop(0.1);
    return !g_accepted.empty();
  }));
  ASSERT_NE(g_accepted[0], nullptr);
  EXPECT_TRUE(c3.wait_for("connected \"hello\"")) << c3.output();
  TipcConnDestroy(g_accepted[0]);
  EXPECT_TRUE(TovConnDestroyServer(record));
}

}  // namespace
