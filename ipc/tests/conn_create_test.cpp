// Connections from link names: listening connections, accepting peers with their handshake and
// names, connecting as a client, and the argument checks of the creators.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conn_record.h"
#include "connpair.h"
#include "peer.h"

namespace {

using qstest::IpcTest;
using qstest::PeerProcess;

// The expected names are built at run time because the node name is part of them and differs from
// host to host.
class ConnCreateTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    // Failed handshakes end fast.
    ASSERT_TRUE(qstest::set_num_option("_conn_init_timeout", 5.0));
  }
  static std::string node() {
    T_STRING n;
    return TutGetNodeName(n);
  }
  // Takes its argument by value because the conversion rewrites the buffer in place. Returning
  // through c_str() ends the result at the first null byte.
  static std::string id_file_name(std::string s) {
    TutStrToIdFileName(s.data());
    return s.c_str();
  }
};

// Keeps the connections an accept callback was given.
struct Accepted {
  // In order of acceptance. The handles are not owned: the test destroys the connections itself
  // and afterwards only compares the pointers.
  std::vector<T_IPC_CONN> conns;
  // The last argument is the pointer given to TipcConnAcceptCbCreate, so the Accepted object has
  // to live as long as the server can accept.
  static void cb(T_PTR, T_CB_DATA data, T_PTR arg) {
    static_cast<Accepted *>(arg)->conns.push_back(reinterpret_cast<T_IPC_CONN_ACCEPT_CB_DATA>(data)->accept_conn);
  }
};

TEST_F(ConnCreateTest, AcceptedConnectionsAreNumberedAndNamedAfterTheirPeer) {
  // Port 0 lets the system choose a free port. The connection's name keeps the 0, so peers need
  // the real port, which is read from the link below.
  T_IPC_CONN server = TipcConnCreateServerTcp(0);
  ASSERT_NE(server, nullptr);
  const std::string link_name = "tcp:" + node() + ":0";
  EXPECT_EQ(std::string(server->name), "server:" + link_name);
  EXPECT_EQ(std::string(server->gmd_base_name), id_file_name(link_name));
  Accepted accepted;
  ASSERT_NE(TipcConnAcceptCbCreate(server, Accepted::cb, &accepted), nullptr);
  const std::string peer_name = "tcp:127.0.0.1:" + std::to_string(qstest::tcp_port(server->link));

  // Three peers: the second greets with a protocol version that is refused, and its number of
  // the process-wide count is used up all the same.
  std::vector<T_IPC_CONN> conns;
  std::vector<long> numbers;
  // An ASSERT in this lambda leaves only the lambda, not the test. A round that fails early may
  // add no number, which the size check before the comparison of numbers catches.
  auto shake = [&](const char *unique) {
    PeerProcess peer;
    ASSERT_TRUE(peer.start({"shake", peer_name, std::string("--unique=") + unique}));
    T_IPC_CONN conn = TipcConnAccept(server);
    ASSERT_NE(conn, nullptr) << unique;
    EXPECT_EQ(qstest::fields_of(peer.read_line())[0], "ok");
    conns.push_back(conn);
    std::string name = conn->name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The accept number is what follows the last colon: "server:tcp:host:0:7" gives 7.
    ASSERT_EQ(name.rfind("server:" + link_name + ":", 0), 0u) << name;
    numbers.push_back(std::stol(name.substr(name.rfind(':') + 1)));
    EXPECT_STREQ(conn->unique_subject, unique);
    // The unique subject is escaped injectively: each "/" becomes %2F.
    std::string escaped;
    // "/peer/one" gives "%2Fpeer%2Fone". Only the part after the link name is escaped this way;
    // the link name goes through id_file_name.
    for (const char *p = unique; *p != '\0'; ++p) escaped += *p == '/' ? std::string("%2F") : std::string(1, *p);
    EXPECT_EQ(std::string(conn->gmd_base_name), id_file_name(link_name) + ":" + escaped);
    TipcConnDestroy(conn);
    EXPECT_EQ(peer.wait_exit(), 0);
  };
  shake("/peer/one");
  {
    PeerProcess bad;
    // Four 32-bit words in network byte order: version 0x40 = 64, size 0x10 = 16, integer format 0
    // and real format 2. Only the version is wrong, as the lowest one not reported as too small is
    // 65.
    ASSERT_TRUE(bad.start({"raw", peer_name, "00000040000000100000000000000002"}));
    qstest::OutputCapture out;
    EXPECT_EQ(TipcConnAccept(server), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_CONN_INIT_FAILED);
    EXPECT_NE(out.text().find("protocol version was 64"), std::string::npos) << out.text();
    // Still 1, from the first peer: the accept callback does not run for a failed handshake.
    EXPECT_EQ(accepted.conns.size(), 1u);
  }
  shake("/peer/three");
  ASSERT_EQ(numbers.size(), 2u);
  // If the first peer got 7, the refused one took 8 and this one has 9.
  EXPECT_EQ(numbers[1], numbers[0] + 2);
  // Peers with other unique subjects never share guaranteed-delivery files.
  EXPECT_NE(id_file_name(id_file_name(link_name) + ":/peer/one"), id_file_name(id_file_name(link_name) + ":/peer/three"));
  // The callback saw the same handles as TipcConnAccept returned, in the same order, with no entry
  // for the refused peer.
  EXPECT_EQ(accepted.conns, conns);
  TipcConnDestroy(server);
}

TEST_F(ConnCreateTest, AcceptedNamesCountFromTheListeningName) {
  T_IPC_CONN server = TipcConnCreateServerLocal("accept_names");
  ASSERT_NE(server, nullptr);
  const std::string link_name = "local:" + node() + ":accept_names";
  EXPECT_EQ(std::string(server->name), "server:" + link_name);
  // The count is shared by the whole process, so its start depends on what ran before. The first
  // number seen becomes the base, and -1 means none yet.
  long first = -1;
  for (int n = 1; n <= 2; ++n) {
    PeerProcess peer;
    ASSERT_TRUE(peer.start({"shake", "local:_node:accept_names"}));
    T_IPC_CONN conn = TipcConnAccept(server);
    ASSERT_NE(conn, nullptr);
    std::string name = conn->name;
    ASSERT_EQ(name.rfind("server:" + link_name + ":", 0), 0u) << name;
    long number = std::stol(name.substr(name.rfind(':') + 1));
    if (first < 0) first = number;
    EXPECT_EQ(number, first + n - 1);
    // The connection is its own: the listening one can go first.
    if (n == 2) {
      // This is the last round, so the destroyed handle is not accepted on again.
      TipcConnDestroy(server);
      server = nullptr;
    }
    T_IPC_MSG msg = qstest::test_msg(n);
    EXPECT_TRUE(TipcConnMsgSend(conn, msg));
    EXPECT_TRUE(TipcConnFlush(conn));
    TipcMsgDestroy(msg);
    TipcConnDestroy(conn);
    EXPECT_EQ(peer.wait_exit(), 0);
  }
}

// A child process that listens on the name (made by the parent before the fork), accepts one
// peer and, with `greet`, shakes hands (else sends a refused greeting), then waits for the end.
pid_t serve_once(T_IPC_CONN server, bool greet) {
  // The name is already listening before the fork, so the parent may connect at once: the
  // connection waits in the queue until the child accepts it.
  pid_t pid = fork();
  if (pid != 0) return pid;
  int code = 0;
  if (greet) {
    T_IPC_CONN conn = TipcConnAccept(server);
    if (conn == nullptr) _exit(1);
    T_IPC_MSG msg = TipcConnMsgNext(conn, 20.0);
    // Exit codes: 1 when accepting fails, 2 when no message or one with another number comes, 0
    // for message 5, the one the parent sends.
    code = msg != nullptr && qstest::msg_number(msg) == 5 ? 0 : 2;
    // Keeps the child's end open while the parent finishes, for 20 seconds at most.
    TipcConnMainLoop(conn, 20.0);
  } else {
    // Accepts on the bare link, so no handshake runs on this side and the greeting can be written
    // by hand.
    T_IPC_LINK link = TipcLinkAcceptClient(server->link);
    // The same four-word block, with version 1 and size 16.
    unsigned char refused[16] = {0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 2};
    if (link == nullptr || TipcLinkSend(link, refused, 16) != 16) _exit(1);
    unsigned char buf[256];
    // Reads and drops what the client sends until its end closes. Exiting sooner could break the
    // link before the client has read the refused greeting.
    while (TipcLinkRecv(link, buf, sizeof buf) > 0) {
    }
  }
  // _exit skips the exit handlers and the stdio buffers copied from the parent, and keeps the
  // child from running on into the remaining tests.
  _exit(code);
}

int child_status(pid_t pid) {
  int status = 0;
  // -1 for a failed wait and 128 for a child ended by a signal are both distinct from the child's
  // own codes 0, 1 and 2.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(ConnCreateTest, ClientConnectionsShakeHandsAtOnce) {
  T_IPC_CONN server = TipcConnCreateServerLocal("client_side");
  ASSERT_NE(server, nullptr);
  pid_t child = serve_once(server, true);
  T_IPC_CONN conn = TipcConnCreateClientLocal("client_side");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(std::string(conn->name), "client:local:" + node() + ":client_side");
  EXPECT_EQ(std::string(conn->gmd_base_name), id_file_name("local:" + node() + ":client_side"));
  // The process id comes from the peer's side of the handshake, so it is that of the child that
  // accepted, not of the parent that created the listening connection.
  EXPECT_EQ(conn->pid, child);
  T_IPC_MSG msg = qstest::test_msg(5);
  ASSERT_TRUE(TipcConnMsgSend(conn, msg));
  ASSERT_TRUE(TipcConnFlush(conn));
  TipcMsgDestroy(msg);
  // Destroyed before the wait, so that the child's main loop sees the end instead of running out
  // its time.
  TipcConnDestroy(conn);
  EXPECT_EQ(child_status(child), 0);

  // A peer that refuses the handshake: 500, and nothing is left over.
  child = serve_once(server, false);
  {
    qstest::OutputCapture out;
    EXPECT_EQ(TipcConnCreateClient(("local:_node:client_side")), nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_CONN_INIT_FAILED);
  }
  EXPECT_EQ(child_status(child), 0);
  TipcConnDestroy(server);
  // Nobody listening: the link's own error, not 500.
  EXPECT_EQ(TipcConnCreateClientLocal("client_side"), nullptr);
  EXPECT_NE(TutErrNumGet(), T_ERR_CONN_INIT_FAILED);
}

TEST_F(ConnCreateTest, TcpClientNamesAndArgumentChecks) {
  T_IPC_CONN server = TipcConnCreateServerTcp(0);
  ASSERT_NE(server, nullptr);
  T_INT4 port = qstest::tcp_port(server->link);
  pid_t child = serve_once(server, true);
  T_IPC_CONN conn = TipcConnCreateClientTcp("127.0.0.1", port);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(std::string(conn->name), "client:tcp:127.0.0.1:" + std::to_string(port));
  T_IPC_MSG msg = qstest::test_msg(5);
  ASSERT_TRUE(TipcConnMsgSend(conn, msg));
  ASSERT_TRUE(TipcConnFlush(conn));
  TipcMsgDestroy(msg);
  TipcConnDestroy(conn);
  EXPECT_EQ(child_status(child), 0);

  // Nobody waiting on a non-blocking listening connection: would block.
  ASSERT_TRUE(TipcConnSetBlockMode(server, T_FALSE));
  // The child took the only client so far, so the queue is empty.
  EXPECT_EQ(TipcConnAccept(server), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_WOULD_BLOCK);
  TipcConnDestroy(server);

  // The creators take different arguments, so each row wraps its call in a lambda without
  // captures, which converts to a plain function pointer.
  struct Case {
    const char *what;
    T_IPC_CONN (*make)();
    T_INT4 err;
  };
  const Case cases[] = {
      {"server tcp -1", [] { return TipcConnCreateServerTcp(-1); }, T_ERR_VAL_TOO_SMALL},
      {"client tcp -1", [] { return TipcConnCreateClientTcp("127.0.0.1", -1); }, T_ERR_VAL_TOO_SMALL},
      {"client tcp NULL", [] { return TipcConnCreateClientTcp(nullptr, 1); }, T_ERR_NULL_PTR},
      {"server local NULL", [] { return TipcConnCreateServerLocal(nullptr); }, T_ERR_NULL_PTR},
      {"client local NULL", [] { return TipcConnCreateClientLocal(nullptr); }, T_ERR_NULL_PTR},
      {"server NULL", [] { return TipcConnCreateServer(nullptr); }, T_ERR_NULL_PTR},
      {"client NULL", [] { return TipcConnCreateClient(nullptr); }, T_ERR_NULL_PTR},
      {"decnet NULL", [] { return TipcConnCreateClientDecnet("n", nullptr); }, T_ERR_NULL_PTR},
      {"bad link name", [] { return TipcConnCreateServer("tcp::"); }, T_ERR_VAL_INVALID},
      {"accept NULL", [] { return TipcConnAccept(nullptr); }, T_ERR_NULL_PTR},
  };
  for (const Case &c : cases) {
    // Several rows in a row expect the same error, so one left over from the row before would hide
    // a call that sets none.
    TutErrNumSet(0);
    EXPECT_EQ(c.make(), nullptr) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
  // DECnet links never open.
  EXPECT_EQ(TipcConnCreateServerDecnet("OBJ"), nullptr);
  EXPECT_EQ(TipcConnCreateClientDecnet("node", "OBJ"), nullptr);
  // A connection without a link is not null but cannot accept either, hence a different error from
  // the NULL row above.
  T_IPC_CONN bare = TipcConnCreate();
  EXPECT_EQ(TipcConnAccept(bare), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  TipcConnDestroy(bare);
}

}  // namespace
