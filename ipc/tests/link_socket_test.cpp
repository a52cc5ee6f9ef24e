// The socket link drivers over real local and TCP sockets: listening, connecting, accepting and
// moving bytes, socket buffer sizes, a peer that goes away, would-block and interrupted calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "ipctest.h"

namespace {

using qstest::IpcTest;

class LinkSocketTest : public IpcTest {};

// A listening link, a client link connected to it and the accepted link.
struct Joined {
  T_IPC_LINK server = nullptr, client = nullptr, accepted = nullptr;
  ~Joined() {
    for (T_IPC_LINK l : {accepted, client, server}) {
      if (l != nullptr) TipcLinkDestroy(l);
    }
  }
};

bool join(const std::string &server_name, const std::string &client_prefix, Joined *j) {
  j->server = TipcLinkCreateServer(server_name.c_str());
  if (j->server == nullptr) return false;
  std::string client_name = client_prefix;
  if (client_prefix.rfind("tcp:", 0) == 0) client_name += std::to_string(qstest::tcp_port(j->server));
  j->client = TipcLinkCreateClient(client_name.c_str());
  if (j->client == nullptr) return false;
  j->accepted = TipcLinkAcceptClient(j->server);
  return j->accepted != nullptr;
}

// Both ways: what one end sends the other receives.
void expect_bytes_move(T_IPC_LINK a, T_IPC_LINK b) {
  char text[] = "twelve bytes";
  ASSERT_EQ(TipcLinkSend(a, text, 12), 12);
  char got[16] = {};
  ASSERT_EQ(TipcLinkRecvTimeout(b, got, 12, 10.0), 12);
  EXPECT_EQ(std::string(got, 12), "twelve bytes");
  ASSERT_EQ(TipcLinkSend(b, got, 5), 5);
  char back[8] = {};
  ASSERT_EQ(TipcLinkRecvTimeout(a, back, 5, 10.0), 5);
  EXPECT_EQ(std::string(back, 5), "twelv");
}

TEST_F(LinkSocketTest, LocalAndTcpLinksListenConnectAcceptAndMoveBytes) {
  struct Row {
    const char *server;
    const char *client;
  } rows[] = {
      {"local:_node:QSSERVER", "local:_node:QSSERVER"},
      {"local:_node:other_name", "LOCAL:_NODE:other_name"},
      {"tcp:_node:0", "tcp:127.0.0.1:"},
      {"tcp:127.0.0.1:0", "tcp:localhost:"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.server);
    setenv("QS_FORCE_NODE_NAME", "localhost", 1);
    Joined j;
    ASSERT_TRUE(join(r.server, r.client, &j)) << TutErrNumGet();
    EXPECT_STREQ(j.server->name, r.server);
    // An accepted link carries its listener's name and driver.
    EXPECT_STREQ(j.accepted->name, r.server);
    EXPECT_EQ(j.accepted->driver, j.server->driver);
    EXPECT_EQ(j.accepted->block_mode, T_TRUE);
    expect_bytes_move(j.client, j.accepted);
    // TCP links send what a flush writes at once instead of holding small segments back.
    if (std::string(r.server).rfind("tcp:", 0) == 0) {
      for (T_IPC_LINK l : {j.client, j.accepted}) {
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(qstest::link_fd(l), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0);
      }
    }
    EXPECT_TRUE(TipcLinkCheck(j.client, T_IO_CHECK_WRITE, 0.0));
    EXPECT_FALSE(TipcLinkCheck(j.client, T_IO_CHECK_READ, 0.0));
    EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  }
  // The node of a local client may be this node's own name.
  setenv("QS_FORCE_NODE_NAME", "hostA", 1);
  Joined j;
  EXPECT_TRUE(join("local:hostA:QSSERVER", "local:HOSTA:QSSERVER", &j));
}

TEST_F(LinkSocketTest, ServerLinkOnThisHostByAddress) {
  setenv("QS_FORCE_NODE_NAME", "localhost", 1);
  T_IPC_LINK link = TipcLinkCreateServer("tcp:10.255.255.1:0");
  EXPECT_EQ(link, nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  link = TipcLinkCreateServer("tcp:127.0.0.1:0");
  ASSERT_NE(link, nullptr);
  EXPECT_GT(qstest::tcp_port(link), 0);
  EXPECT_TRUE(TipcLinkDestroy(link));
}

TEST_F(LinkSocketTest, SocketBufferSizesFollowTheOption) {
  // The sizes the system reports for a socket given 65536 (it may double them) and for an
  // untouched one.
  int probe = socket(AF_UNIX, SOCK_STREAM, 0);
  T_INT4 untouched = 0, given = 0;
  ASSERT_TRUE(TutSocketGetRecvBufSize(probe, &untouched));
  ASSERT_TRUE(TutSocketSetRecvBufSize(probe, 65536));
  ASSERT_TRUE(TutSocketGetRecvBufSize(probe, &given));
  close(probe);
  ASSERT_NE(untouched, given);

  for (double option : {65536.0, 0.0}) {
    SCOPED_TRACE(option);
    ASSERT_TRUE(qstest::set_num_option("_conn_socket_buffer_size", option));
    Joined j;
    ASSERT_TRUE(join("local:_node:sized", "local:_node:sized", &j));
    for (T_IPC_LINK l : {j.server, j.client, j.accepted}) {
      T_INT4 rcv = 0, snd = 0;
      ASSERT_TRUE(TutSocketGetRecvBufSize(qstest::link_fd(l), &rcv));
      ASSERT_TRUE(TutSocketGetSendBufSize(qstest::link_fd(l), &snd));
      if (option != 0.0) {
        EXPECT_EQ(rcv, given);
        EXPECT_EQ(snd, given);
      } else {
        EXPECT_NE(rcv, given);
      }
    }
  }
}

TEST_F(LinkSocketTest, APeerThatGoesAwayIsEndOfFile) {
  for (const char *name : {"local:_node:gone", "tcp:_node:0"}) {
    SCOPED_TRACE(name);
    Joined j;
    ASSERT_TRUE(join(name, std::string(name).rfind("tcp", 0) == 0 ? "tcp:127.0.0.1:" : name, &j));
    ASSERT_TRUE(TipcLinkDestroy(j.client));
    j.client = nullptr;
    char buf[64] = {};
    EXPECT_EQ(TipcLinkRecv(j.accepted, buf, sizeof buf), -1);
    EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
    // The first sends may still be taken; once the system reports the broken pipe, end of file.
    T_INT4 n = 0;
    for (int i = 0; i < 1000 && n >= 0; ++i) n = TipcLinkSend(j.accepted, buf, sizeof buf);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
  }
}

TEST_F(LinkSocketTest, NonBlockingLinkWithNothingToRead) {
  Joined j;
  ASSERT_TRUE(join("local:_node:nb", "local:_node:nb", &j));
  ASSERT_TRUE(TipcLinkSetBlockMode(j.accepted, T_FALSE));
  T_BOOL mode = T_TRUE;
  ASSERT_TRUE(TipcLinkGetBlockMode(j.accepted, &mode));
  EXPECT_EQ(mode, T_FALSE);
  EXPECT_EQ(fcntl(qstest::link_fd(j.accepted), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  char buf[4];
  EXPECT_EQ(TipcLinkRecv(j.accepted, buf, 4), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_WOULD_BLOCK);
  // A non-blocking listener without a pending client would block too.
  ASSERT_TRUE(TipcLinkSetBlockMode(j.server, T_FALSE));
  EXPECT_EQ(TipcLinkAcceptClient(j.server), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_WOULD_BLOCK);
}

TEST_F(LinkSocketTest, LocalSocketPathRules) {
  // A file of that name that is no socket is never removed to make room.
  std::string plain = socket_path("PLAIN");
  { std::ofstream(plain) << "keep me"; }
  EXPECT_EQ(TipcLinkCreateServer("local:_node:PLAIN"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_C);
  struct stat st;
  ASSERT_EQ(lstat(plain.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A path that does not fit a socket address fails instead of naming another file.
  std::string long_name = "local:_node:" + std::string(200, 'x');
  EXPECT_EQ(TipcLinkCreateServer(long_name.c_str()), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_C);
  EXPECT_EQ(TutErrNumGetC(), ENAMETOOLONG);
  // A second listener on a name in use fails and leaves the first one working.
  Joined j;
  ASSERT_TRUE(join("local:_node:busy", "local:_node:busy", &j));
  EXPECT_EQ(TipcLinkCreateServer("local:_node:busy"), nullptr);
  T_IPC_LINK again = TipcLinkCreateClient("local:_node:busy");
  ASSERT_NE(again, nullptr);
  TipcLinkDestroy(again);
  // No listener: refused.
  EXPECT_EQ(TipcLinkCreateClient("local:_node:nobody"), nullptr);
  EXPECT_EQ(TutErrNumGetC(), ECONNREFUSED);
}

std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

// The state letter of a thread of this process (S: sleeping in a system call).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = all.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < all.size() ? all[close_paren + 2] : '?';
}

// Runs a receive on another thread, interrupts it with a signal while it waits, then writes one
// byte; returns the receive's result and its error number.
std::pair<T_INT4, T_INT4> interrupted_receive(T_IPC_LINK reader, T_IPC_LINK writer) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;  // no SA_RESTART: the waiting recv fails with EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<pid_t> tid{0};
  std::pair<T_INT4, T_INT4> result{0, 0};
  int before = g_signals;
  std::thread t([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char c;
    result.first = TipcLinkRecv(reader, &c, 1);
    result.second = TutErrNumGet();
  });
  pthread_t handle = t.native_handle();
  EXPECT_TRUE(qstest::wait_until([&] { return tid != 0 && thread_state(tid) == 'S'; }));
  pthread_kill(handle, SIGUSR1);
  EXPECT_TRUE(qstest::wait_until([&] { return g_signals > before; }));
  char one = 'x';
  TipcLinkSend(writer, &one, 1);
  t.join();
  signal(SIGUSR1, SIG_DFL);
  return result;
}

TEST_F(LinkSocketTest, AnUncountedInterruptIsRetried) {
  Joined j;
  ASSERT_TRUE(join("local:_node:intr", "local:_node:intr", &j));
  TutInterruptReset();
  auto [n, err] = interrupted_receive(j.accepted, j.client);
  EXPECT_EQ(n, 1);

  // A counted interrupt ends the call.
  TutInterruptIncr();
  std::tie(n, err) = interrupted_receive(j.accepted, j.client);
  TutInterruptReset();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, T_ERR_INTERRUPTED);
}

}  // namespace
