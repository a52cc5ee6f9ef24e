// Listening connections and discovery answers of the running server: the reply to a discovery
// request on loopback names every listening link, old or malformed requests get none, and a
// server that cannot listen does not start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "srvclient.h"
#include "srvdiscpeer.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using srvtest::DiscoveryPeer;

class SrvConnTest : public srvtest::SrvTest {
 protected:
  std::string dir(const char *name) { return std::filesystem::current_path().string() + "/" + name; }
  // A listening connection of this process on a free TCP port, recorded under short_name.
  static T_SRV_CONN listen_here(const char *short_name, int *port) {
    *port = srvtest::free_port();
    std::string full = "tcp:_node:" + std::to_string(*port);
    T_IPC_CONN listening = TipcConnCreateServer(full.c_str());
    return listening == nullptr ? nullptr : TsrvConnCreate(full.c_str(), short_name, listening);
  }
};

TEST_F(SrvConnTest, DiscoveryRequestsOnLoopbackAreAnswered) {
  srvtest::ServerProcess server(dir("server"));
  int udp = srvtest::free_port(SOCK_DGRAM);
  ASSERT_TRUE(server.serve({}, udp, {"-verbose"})) << server.output();
  T_STRING node;
  TutGetNodeName(node);
  DiscoveryPeer peer(udp);
  const std::string expected = "46 " + std::string(node) + " tcp:" + node + ":" + std::to_string(server.tcp_port()) +
                               " local:" + node + ":QSSERVER" + std::string(1, '\0');

  // An older request gets no answer: the answer that comes is the newer request's, and only it.
  ASSERT_TRUE(peer.send(std::string("45 asker") + '\0'));
  ASSERT_TRUE(peer.send(std::string("47 asker") + '\0'));
  std::string text;
  ASSERT_TRUE(peer.reply(&text)) << server.output();
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(server.wait_for_output("Protocol version mismatch (45 vs 46): ignoring packet.\n"));
  EXPECT_FALSE(peer.reply_waiting());

  // Requests that are no text are refused with a warning; the socket goes on answering.
  struct Row {
    const char *what;
    std::string bytes;
    std::string warning;
  } rows[] = {
      {"empty datagram", "", "Read bad broadcast packet <>.\n"},
      {"512 bytes without an end: cut, with the size", std::string(512, 'x'),
       "Read bad broadcast packet <" + std::string(256, 'x') + "... (512 bytes)>.\n"},
      {"a request without its end", "46 asker", "Read bad broadcast packet <46 asker>.\n"},
      {"control bytes and a backslash escaped", std::string("\x01" "a\\b\n\xff"),
       "Read bad broadcast packet <\\x01a\\x5cb\\x0a\\xff>.\n"},
      {"one field", std::string("46") + '\0', "Could not read fields from broadcast packet: status 1\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(peer.send(r.bytes));
    ASSERT_TRUE(peer.send(std::string("46 asker") + '\0'));
    ASSERT_TRUE(peer.reply(&text)) << server.output();
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(server.wait_for_output(r.warning)) << server.output();
    EXPECT_FALSE(peer.reply_waiting());
  }
}

TEST_F(SrvConnTest, ADiscoveryRequestIsReadWithinItsDatagram) {
  using R = qs::srv::DiscoveryRequest;
  struct Row {
    const char *what;
    std::string bytes;
    R::Status status;
    int version;
    std::string node;
  } rows[] = {
      {"current", std::string("46 asker") + '\0', R::kAccepted, 46, "asker"},
      {"newer, more words", std::string("  67  asker  more") + '\0', R::kAccepted, 67, "asker"},
      {"bytes after the end are not read", std::string("46 a") + '\0' + "ignored", R::kAccepted, 46, "a"},
      {"older", std::string("45 asker") + '\0', R::kOldVersion, 45, "asker"},
      {"no end", "46 asker", R::kNotText, 0, ""},
      {"empty", "", R::kNotText, 0, ""},
      {"empty text", std::string(1, '\0'), R::kNoFields, 0, ""},
      {"no node", std::string("46 ") + '\0', R::kNoFields, 46, ""},
      {"no number", std::string("x asker") + '\0', R::kNoFields, 0, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<char> datagram(r.bytes.begin(), r.bytes.end());
    R got = qs::srv::parse_discovery_request(datagram.data(), datagram.size());
    EXPECT_EQ(got.status, r.status);
    if (r.status != R::kNotText) {
      EXPECT_EQ(got.version, r.version);
    }
    EXPECT_EQ(got.node, r.node);
  }
  // A node longer than a datagram holds is cut to that length.
  std::string long_request = "46 " + std::string(600, 'n') + '\0';
  R got = qs::srv::parse_discovery_request(long_request.data(), long_request.size());
  EXPECT_EQ(got.status, R::kAccepted);
  EXPECT_EQ(got.node, std::string(512, 'n'));
}

TEST_F(SrvConnTest, AServerThatCannotListenDoesNotStart) {
  // Only a discovery socket: nothing to accept clients on.
  {
    srvtest::ServerProcess server(dir("only_udp"));
    server.write_commands({"setopt conn_names udp_broadcast:_node:" + std::to_string(srvtest::free_port(SOCK_DGRAM))});
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_NE(server.output().find("TsrvInit: Could not create any connections!\nQSserver cannot be started.\n"),
              std::string::npos)
        << server.output();
  }
  // A second server on the same address.
  srvtest::ServerProcess first(dir("first"));
  ASSERT_TRUE(first.serve()) << first.output();
  srvtest::ServerProcess second(dir("second"));
  second.write_commands({"setopt conn_names tcp:_node:" + std::to_string(first.tcp_port())});
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_exit(), 2);
  EXPECT_NE(second.output().find("QSserver cannot be started.  There appears to be an QSserver\nrunning already (the "
                                 "conn <tcp:_node:" +
                                 std::to_string(first.tcp_port()) + "> is already in use).\n"),
            std::string::npos)
      << second.output();
}

}  // namespace

namespace {

// A listening connection in this process: found by its link name and its short name, printed,
// and accepting one connection per readable event whatever `_conn_max_accepts` says.
TEST_F(SrvConnTest, AListeningConnectionAcceptsOnePeerPerEvent) {
  int port = 0;
  T_SRV_CONN sconn = listen_here("tcp", &port);
  ASSERT_NE(sconn, nullptr);
  T_IPC_CONN listening = sconn->conn;
  EXPECT_EQ(TsrvConnLookupByShortName("TCP"), sconn);
  EXPECT_EQ(TsrvConnLookup(listening->link->name), sconn);
  EXPECT_EQ(TsrvConnLookupByShortName("local"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  {
    srvtest::PrintCapture cap;
    ASSERT_TRUE(TsrvConnPrint(sconn, srvtest::PrintCapture::out));
    EXPECT_EQ(cap.text().rfind("name = <" + std::string(listening->link->name) + ">\nshort_name = <tcp>\n", 0), 0u)
        << cap.text();
    EXPECT_NE(cap.text().find("num_accepts = 0\n"), std::string::npos);
  }
  // Nobody waiting: nothing accepted, and that is no failure.
  EXPECT_TRUE(TsrvConnAcceptAll(sconn));
  EXPECT_EQ(qs::srv::pending_accept_count(), 0);

  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("_conn_init_timeout"), 2.0));
  T_OPTION max_accepts = TutOptionLookup("_conn_max_accepts");
  ASSERT_NE(max_accepts, nullptr);
  for (T_REAL8 value : {0.0, 1.0, 5.0}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(TutOptionSetNum(max_accepts, value));
    srvtest::RawClient a, b;
    ASSERT_TRUE(a.connect_tcp(port));
    ASSERT_TRUE(b.connect_tcp(port));
    T_INT4 fd = -1;
    TipcConnGetSocket(listening, &fd);
    ASSERT_TRUE(qstest::wait_until([&] { return TutSocketCheck(fd, T_IO_CHECK_READ, 0.1) != T_FALSE; }));
    T_INT4 before = qs::srv::pending_accept_count();
    EXPECT_TRUE(TsrvConnAcceptAll(sconn));
    EXPECT_EQ(qs::srv::pending_accept_count(), before + 1);
    // The main loop wakes up in time to drop it when its handshake does not come.
    EXPECT_LE(qs::srv::run_one_wait(), 2.0);
    EXPECT_TRUE(TsrvConnAcceptAll(sconn));
    EXPECT_EQ(qs::srv::pending_accept_count(), before + 2);
    a.close_all();
    b.close_all();
    // The peers went before their handshake: the dispatcher drops them.
    ASSERT_TRUE(qstest::wait_until([&] {
      TipcSessionDispatch(TsrvSession, 0.1);
      return qs::srv::pending_accept_count() == 0;
    }));
  }
  EXPECT_TRUE(TsrvConnDestroy(sconn));
  EXPECT_EQ(TsrvConnLookupByShortName("tcp"), nullptr);
}

}  // namespace

namespace {

// A listening connection whose accept failed is replaced under the same names, until the
// process has used up conn_max_restarts; then it is dropped.
TEST_F(SrvConnTest, ARestartReplacesTheListeningConnectionUntilTheLimit) {
  int port = 0;
  T_SRV_CONN sconn = listen_here("restarted", &port);
  ASSERT_NE(sconn, nullptr);
  T_IPC_CONN listening = sconn->conn;
  sconn->num_accepts = 3;
  std::string link = listening->link->name;
  T_OPTION max_restarts = TutOptionLookup("conn_max_restarts");
  ASSERT_NE(max_restarts, nullptr);
  ASSERT_TRUE(TutOptionSetNum(max_restarts, srvNumRestarts + 1));

  T_INT4 restarts = srvNumRestarts;
  EXPECT_TRUE(TsrvConnRestart(sconn));
  EXPECT_EQ(srvNumRestarts, restarts + 1);
  T_SRV_CONN again = TsrvConnLookupByShortName("restarted");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->num_accepts, 0);
  EXPECT_STREQ(again->conn->link->name, link.c_str());
  EXPECT_EQ(T_GPA_ITEM(TsrvConnTable, T_GPA_COUNT(TsrvConnTable) - 1), again);
  // Still listening on the same address.
  srvtest::RawClient peer;
  EXPECT_TRUE(peer.connect_tcp(port));

  qstest::OutputCapture out;
  EXPECT_FALSE(TsrvConnRestart(again));
  EXPECT_NE(out.text().find("TsrvConnRestart: restart failing after " + std::to_string(restarts + 1) + " restarts\n"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(TsrvConnLookupByShortName("restarted"), nullptr);
}

}  // namespace

namespace {

// A server whose node is forced to be "localhost" never answers discovery requests.
TEST_F(SrvConnTest, AServerOnLocalhostAnswersNoDiscoveryRequest) {
  srvtest::ServerProcess server(dir("localhost"));
  int udp = srvtest::free_port(SOCK_DGRAM);
  ASSERT_TRUE(server.serve({}, udp, {}, {"QS_FORCE_NODE_NAME=localhost"})) << server.output();
  DiscoveryPeer peer(udp);
  ASSERT_TRUE(peer.send(std::string("46 asker") + '\0'));
  EXPECT_TRUE(server.wait_for_output("Skip localhost.\n")) << server.output();
  EXPECT_FALSE(peer.reply_waiting());
}

}  // namespace
