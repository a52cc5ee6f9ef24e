// Sockets over loopback and Unix-domain sockets in the test's own socket directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd;
  // -1 means no descriptor. The socket calls return it on failure, so their result can be wrapped
  // first and checked afterwards.
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in the meantime.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  // Lets an Fd stand where a plain descriptor is expected. The Fd keeps ownership, so the number
  // is valid only while the object lives.
  operator int() const { return fd; }
};

// Tells which port the system picked for a socket made with port 0, and also the port of a
// connected client's own end. If getsockname fails, the zeroed address gives 0.
int bound_port(int s) {
  struct sockaddr_in sa {};
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Needs an open descriptor; the tests assert that before they ask.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Expects one send to take everything, which holds for the few bytes used here. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void send_all(int fd, const std::string &s) { ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }

// Blocks until n bytes or the end of the stream have come. The string is cut to what arrived, and
// an error gives an empty one, so a plain comparison in the test catches short reads and failures
// alike.
std::string recv_n(int fd, int n) {
  std::string buf(static_cast<size_t>(n), '\0');
  int got = TutSocketRecvAll(fd, buf.data(), n, 0);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

// A failed ASSERT marks the test as failed but returns only from this helper.
void set_num_option(const char *name, double value) {
  T_OPTION o = qstest::test_option(name, T_OPT_TYPE_NUMERIC);
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(TutOptionSetNum(o, value));
}

class SocketTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    // The socket directory is fixed by the first call in the process; give it back to each test.
    std::error_code ec;
    // The error code form does not throw. If the directory cannot be made, the tests fail later,
    // when they bind a name in it.
    std::filesystem::create_directories(TutGetSocketDir(), ec);
  }
  // The library places local names in this directory, so this is where a test finds the file
  // behind a name.
  std::string socket_path(const char *name) { return std::string(TutGetSocketDir()) + "/" + name; }
};

// ---- the socket directory ------------------------------------------------------------------------

// These run in a fresh process each: the directory is chosen once per process.
class SocketDirTest : public QsTest {
 protected:
  void SetUp() override {
    // The child must be a new run of the program: a plain fork would inherit a directory already
    // chosen by an earlier test. For the same reason this fixture does not ask for the directory
    // itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QsTest::SetUp();
  }
};

// The umask of 077 would turn a plain mkdir with 01777 into 01700, so the expected mode shows that
// the library does not leave it to the umask. The variable has to be set before the first call,
// and the mask 07777 keeps the sticky bit while dropping the file type.
TEST_F(SocketDirTest, NewDirectoryIsSharedAndSticky) {
  EXPECT_EXIT(
      {
        umask(077);
        std::string d = std::string(getenv("HOME")) + "/fresh";
        setenv("QSSOCKETDIR", d.c_str(), 1);
        struct stat st;
        bool ok = std::string(TutGetSocketDir()) == d && stat(d.c_str(), &st) == 0 && (st.st_mode & 07777) == 01777;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A directory that is already there belongs to the user: its mode of 0700 must not be widened to
// the shared 01777.
TEST_F(SocketDirTest, ExistingDirectoryKeepsItsMode) {
  EXPECT_EXIT(
      {
        std::string d = std::string(getenv("HOME")) + "/mine";
        mkdir(d.c_str(), 0700);
        setenv("QSSOCKETDIR", d.c_str(), 1);
        TutGetSocketDir();
        struct stat st;
        std::exit(stat(d.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- local sockets --------------------------------------------------------------------------------

TEST_F(SocketTest, LocalSocketsMoveBytes) {
  Fd server(TutSocketCreateServerLocal("QSSERVER"));
  ASSERT_GE(server, 0);
  EXPECT_TRUE(cloexec(server));
  // The connection completes before it is accepted, because it waits in the listener's queue. That
  // is why one thread can play both sides.
  Fd client(TutSocketCreateClientLocal("QSSERVER"));
  ASSERT_GE(client, 0);
  EXPECT_TRUE(cloexec(client));
  Fd conn(TutSocketAccept(server));
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(cloexec(conn));
  send_all(client, "hello");
  EXPECT_EQ(recv_n(conn, 5), "hello");
  send_all(conn, "back");
  EXPECT_EQ(recv_n(client, 4), "back");
}

TEST_F(SocketTest, LocalNameInUseIsRefusedAndTheListenerKeepsWorking) {
  Fd first(TutSocketCreateServerLocal("busy"));
  ASSERT_GE(first, 0);
  OutputCapture out;
  EXPECT_EQ(TutSocketCreateServerLocal("busy"), -1);
  // Error 1 reports a failed system call, and TutErrNumGetC gives the errno value behind it.
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_EQ(TutErrNumGetC(), EADDRINUSE);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with "bind: ".
  EXPECT_EQ(out.text().rfind("bind: ", 0), 0u);
  // The refused attempt must not have removed the socket file of the live listener, or no client
  // could reach it any more.
  Fd client(TutSocketCreateClientLocal("busy"));
  ASSERT_GE(client, 0);
  Fd conn(TutSocketAccept(first));
  EXPECT_GE(conn, 0);
}

TEST_F(SocketTest, StaleLocalSocketIsReplacedButOtherFilesAreNot) {
  {
    Fd old(TutSocketCreateServerLocal("stale"));
    ASSERT_GE(old, 0);
  }  // closed without removing its file
  struct stat st;
  // Closing a Unix-domain socket leaves its file behind, and a plain bind to that name would fail
  // with EADDRINUSE. The second server must see that nobody listens there and replace the file.
  ASSERT_EQ(lstat(socket_path("stale").c_str(), &st), 0);
  Fd fresh(TutSocketCreateServerLocal("stale"));
  EXPECT_GE(fresh, 0);

  std::string plain = socket_path("plain");
  FILE *f = std::fopen(plain.c_str(), "w");
  std::fputs("keep", f);
  std::fclose(f);
  // The name is taken by a regular file, so replacing it would destroy data; the call must fail
  // and leave the file there.
  EXPECT_EQ(TutSocketCreateServerLocal("plain"), -1);
  EXPECT_EQ(TutErrNumGet(), 1);
  ASSERT_EQ(lstat(plain.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(SocketTest, LocalPathThatDoesNotFitFails) {
  // 200 characters do not fit into sun_path, whatever the directory: Linux has room for 108 bytes
  // including the closing zero.
  std::string name(200, 'n');
  OutputCapture out;
  EXPECT_EQ(TutSocketCreateServerLocal(name.c_str()), -1);
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_EQ(TutErrNumGetC(), ENAMETOOLONG);
  EXPECT_EQ(TutSocketCreateClientLocal(name.c_str()), -1);
  EXPECT_EQ(TutErrNumGetC(), ENAMETOOLONG);
  // Nothing was made under a cut name.
  size_t cut = sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1 - (std::strlen(TutGetSocketDir()) + 1);
  struct stat st;
  EXPECT_NE(lstat(socket_path(name.substr(0, cut).c_str()).c_str(), &st), 0);
}

TEST_F(SocketTest, LocalClientWithoutServerFails) {
  OutputCapture out;
  EXPECT_EQ(TutSocketCreateClientLocal("nobody"), -1);
  EXPECT_EQ(TutErrNumGet(), 1);
  // Connecting to a path that does not exist gives ENOENT from the system. The client is expected
  // to report a refusal instead, the same code a TCP client gets from a closed port.
  EXPECT_EQ(TutErrNumGetC(), ECONNREFUSED);
  EXPECT_EQ(out.text().rfind("connect: ", 0), 0u);
  EXPECT_EQ(TutSocketCreateServerLocal(nullptr), -1);
  EXPECT_EQ(TutErrNumGet(), 3);
}

// ---- TCP ---------------------------------------------------------------------------------------------

TEST_F(SocketTest, TcpSocketsMoveBytes) {
  // Runs with a connect timeout and with 0.0, since the two settings must give the same kind of
  // socket.
  for (double connect_timeout : {5.0, 0.0}) {
    set_num_option("socket_connect_timeout", connect_timeout);
    // Port 0 lets the system choose a free port, so tests do not collide with other programs.
    Fd server(TutSocketCreateServerTcp(0));
    ASSERT_GE(server, 0);
    int port = bound_port(server);
    Fd client(TutSocketCreateClientTcp("127.0.0.1", port));
    ASSERT_GE(client, 0) << connect_timeout;
    T_BOOL blocking = T_FALSE;
    // A connect with a time limit is usually made in non-blocking mode; the caller must not be
    // handed a socket still in that state.
    ASSERT_TRUE(TutSocketGetBlockMode(client, &blocking));
    EXPECT_TRUE(blocking) << "connected sockets are blocking again";
    EXPECT_TRUE(cloexec(client));
    Fd conn(TutSocketAccept(server));
    ASSERT_GE(conn, 0);
    send_all(client, "ping");
    EXPECT_EQ(recv_n(conn, 4), "ping");
  }
}

TEST_F(SocketTest, PeerIdentityComesFromTheSystem) {
  // A local peer: its user and process id.
  Fd server(TutSocketCreateServerLocal("who"));
  ASSERT_GE(server, 0);
  Fd client(TutSocketCreateClientLocal("who"));
  Fd conn(TutSocketAccept(server));
  qs::PeerIdentity peer;
  ASSERT_TRUE(qs::socket_peer_identity(conn, &peer));
  // Both ends belong to this process, so the peer's ids are its own.
  EXPECT_EQ(peer.uid, static_cast<int>(getuid()));
  EXPECT_EQ(peer.pid, static_cast<int>(getpid()));
  EXPECT_EQ(peer.address, "");
  // A TCP peer: its address and port.
  Fd tserver(TutSocketCreateServerTcp(0));
  Fd tclient(TutSocketCreateClientTcp("127.0.0.1", bound_port(tserver)));
  Fd tconn(TutSocketAccept(tserver));
  // Reuses the filled record on purpose: the uid, pid and address of the local peer must be
  // overwritten, with -1 standing for ids that TCP does not supply.
  ASSERT_TRUE(qs::socket_peer_identity(tconn, &peer));
  EXPECT_EQ(peer.uid, -1);
  EXPECT_EQ(peer.pid, -1);
  // The address names the client's end, so the port is the one the system gave the client, not the
  // listener's.
  EXPECT_EQ(peer.address, "127.0.0.1:" + std::to_string(bound_port(tclient)));
  // Not a socket.
  Fd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(qs::socket_peer_identity(file, &peer));
}

TEST_F(SocketTest, TcpClientToAClosedPortReportsTheRefusal) {
  int port;
  {
    // Finds a free port and closes the listener at once, which leaves a port number where nobody
    // answers.
    Fd probe(TutSocketCreateServerTcp(0));
    port = bound_port(probe);
  }
  for (double connect_timeout : {5.0, 0.0}) {
    set_num_option("socket_connect_timeout", connect_timeout);
    OutputCapture out;
    EXPECT_EQ(TutSocketCreateClientTcp("127.0.0.1", port), -1);
    EXPECT_EQ(TutErrNumGet(), 1);
    // The refusal must come out as the same errno value and the same "connect: " message whether
    // or not a time limit is in force.
    EXPECT_EQ(TutErrNumGetC(), ECONNREFUSED);
    EXPECT_EQ(out.text().rfind("connect: ", 0), 0u);
  }
}

// A probe of a listening peer connects, and the next client socket to that address is that
// very connection (the listener accepts one, not two) in blocking mode; a closed port fails;
// the probe of a port nobody took again starts a new attempt.
TEST_F(SocketTest, AProbedConnectionIsTheNextClientSocket) {
  Fd server(TutSocketCreateServerTcp(0));
  ASSERT_GE(server, 0);
  const int port = bound_port(server);
  ASSERT_EQ(qs::socket_probe_tcp("127.0.0.1", port, 1.0), qs::ConnectProbe::kReady);
  // Asked again before anybody took it: still the same ready connection.
  EXPECT_EQ(qs::socket_probe_tcp("127.0.0.1", port, 1.0), qs::ConnectProbe::kReady);
  Fd client(TutSocketCreateClientTcp("127.0.0.1", port));
  ASSERT_GE(client, 0);
  // Starts as false so that a call that leaves it untouched cannot pass the check.
  T_BOOL blocking = T_FALSE;
  ASSERT_TRUE(TutSocketGetBlockMode(client, &blocking));
  EXPECT_TRUE(blocking);
  EXPECT_TRUE(cloexec(client));
  Fd conn(TutSocketAccept(server));
  ASSERT_GE(conn, 0);
  send_all(client, "ping");
  EXPECT_EQ(recv_n(conn, 4), "ping");
  {
    // Only one connection was made: nothing else waits to be accepted.
    pollfd p{server, POLLIN, 0};
    // A listener becomes readable when a connection waits to be accepted. No event within 100 ms
    // means that the two probes and the client socket shared one connection.
    EXPECT_EQ(poll(&p, 1, 100), 0);
  }
  // A client socket without a probe connects by itself as before.
  Fd second(TutSocketCreateClientTcp("127.0.0.1", port));
  EXPECT_GE(second, 0);

  int closed;
  {
    Fd probe(TutSocketCreateServerTcp(0));
    closed = bound_port(probe);
  }
  // The probe has to report the refusal as a failure; a missing host fails in the same way.
  EXPECT_EQ(qs::socket_probe_tcp("127.0.0.1", closed, 1.0), qs::ConnectProbe::kFailed);
  EXPECT_EQ(qs::socket_probe_tcp(nullptr, port, 1.0), qs::ConnectProbe::kFailed);
}

TEST_F(SocketTest, ArgumentErrors) {
  struct Case {
    const char *what;
    std::function<int()> call;
    // 4 stands for a value that is too small, 5 for one that is too large and 3 for a missing
    // pointer. Port 0 is wrong for a client, though a server may use it to get a free port.
    int err;
  } cases[] = {
      {"tcp server port -1", [] { return TutSocketCreateServerTcp(-1); }, 4},
      {"tcp server port 70000", [] { return TutSocketCreateServerTcp(70000); }, 5},
      {"tcp client host NULL", [] { return TutSocketCreateClientTcp(nullptr, 1); }, 3},
      {"tcp client port 0", [] { return TutSocketCreateClientTcp("127.0.0.1", 0); }, 4},
      {"udp server port -1", [] { return TutSocketCreateServerBcast(-1); }, 4},
      {"accept -1", [] { return TutSocketAccept(-1); }, 4},
      {"local client NULL", [] { return TutSocketCreateClientLocal(nullptr); }, 3},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
}

TEST_F(SocketTest, TranslatedNodeNames) {
  Fd server(TutSocketCreateServerTcp(0));
  // With this setting a host name may be the name of an environment variable, whose value is then
  // used as the host: MYSERVERHOST leads to 127.0.0.1.
  setenv("TRANSLATE_NODE_NAME", "1", 1);
  setenv("MYSERVERHOST", "127.0.0.1", 1);
  Fd client(TutSocketCreateClientTcp("MYSERVERHOST", bound_port(server)));
  EXPECT_GE(client, 0);
  unsetenv("MYSERVERHOST");
}

TEST_F(SocketTest, AcceptWithoutPendingConnection) {
  Fd server(TutSocketCreateServerTcp(0));
  // A blocking listener would keep the accept below waiting for ever.
  ASSERT_TRUE(TutSocketSetBlockMode(server, T_FALSE));
  OutputCapture out;
  EXPECT_EQ(TutSocketAccept(server), -1);
  EXPECT_EQ(TutErrNumGet(), 25);
  // Having nothing to accept is a normal outcome for a caller that polls, so it has its own error
  // number, 25, and prints nothing.
  EXPECT_EQ(out.text(), "");
}

TEST_F(SocketTest, BufferSizesAndBlockMode) {
  // Set before the socket is made, because the option takes effect at creation.
  set_num_option("_socket_buffer_size", 65536.0);
  Fd s(TutSocketCreateServerTcp(0));
  T_INT4 size = 0;
  ASSERT_TRUE(TutSocketGetSendBufSize(s, &size));
  // A lower bound, since the system may report more than was asked for; Linux doubles the request,
  // so 65536 reads back as 131072.
  EXPECT_GE(size, 65536);
  ASSERT_TRUE(TutSocketGetRecvBufSize(s, &size));
  EXPECT_GE(size, 65536);
  ASSERT_TRUE(TutSocketSetRecvBufSize(s, 32768));
  ASSERT_TRUE(TutSocketGetRecvBufSize(s, &size));
  EXPECT_GE(size, 32768);
  // On Linux 32768 reads back as 65536. The upper bound shows that the new size replaced the old
  // one, which read back as 131072.
  EXPECT_LT(size, 131072);
  EXPECT_FALSE(TutSocketGetSendBufSize(-1, &size));
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_FALSE(TutSocketGetSendBufSize(s, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);

  T_BOOL mode;
  ASSERT_TRUE(TutSocketSetBlockMode(s, T_FALSE));
  ASSERT_TRUE(TutSocketGetBlockMode(s, &mode));
  EXPECT_FALSE(mode);
  ASSERT_TRUE(TutSocketSetBlockMode(s, T_TRUE));
  ASSERT_TRUE(TutSocketGetBlockMode(s, &mode));
  EXPECT_TRUE(mode);
  // The mode must be exactly T_TRUE or T_FALSE; 2 is refused and not taken as true.
  EXPECT_FALSE(TutSocketSetBlockMode(s, 2));
  EXPECT_EQ(TutErrNumGet(), 7);
}

TEST_F(SocketTest, WritingToAGoneReaderIsAnErrorNotASignal) {
  Fd server(TutSocketCreateServerLocal("pipe"));
  Fd client(TutSocketCreateClientLocal("pipe"));
  // Accepts the connection and drops it at once, which leaves the client without a reader.
  close(TutSocketAccept(server));
  ssize_t n = 0;
  // The flags are 0, so this call does nothing itself to hold back SIGPIPE, whose default action
  // would end the test program. The loop stops at the first error and is bounded in case none
  // comes.
  for (int i = 0; i < 100 && n >= 0; ++i) n = send(client, "x", 1, 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EPIPE);
}

// ---- waiting and receiving ------------------------------------------------------------------------

class PairTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    // Two sockets already connected to each other: what is sent on fds_[1] arrives at fds_[0],
    // with no listener or name involved.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    // A test that closes this end to produce an end of stream sets it to -1. Without that mark the
    // number would be closed twice.
    if (fds_[1] >= 0) close(fds_[1]);
    SocketTest::TearDown();
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PairTest, CheckWaitsForData) {
  // With 0.0 the call looks once and returns; nothing has been sent yet, so it reports the
  // time-out as error 9.
  EXPECT_FALSE(TutSocketCheck(fds_[0], T_IO_CHECK_READ, 0.0));
  EXPECT_EQ(TutErrNumGet(), 9);
  EXPECT_TRUE(TutSocketCheck(fds_[0], T_IO_CHECK_WRITE, 0.0));
  std::thread writer([this] { send(fds_[1], "z", 1, 0); });
  // -1.0 waits without limit, so the call returns whether the byte was sent before or during the
  // wait.
  EXPECT_TRUE(TutSocketCheck(fds_[0], T_IO_CHECK_READ, -1.0));
  writer.join();
  struct Case {
    int sock, mode;
    double timeout;
    // A bad descriptor and a bad timeout give 4, an unknown mode 7. -2.0 is refused because -1.0
    // is the one negative timeout with a meaning.
    int err;
  } cases[] = {{-1, 0, 0.0, 4}, {fds_[0], 2, 0.0, 7}, {fds_[0], 0, -2.0, 4}};
  for (const auto &c : cases) {
    EXPECT_FALSE(TutSocketCheck(c.sock, static_cast<T_IO_CHECK_MODE>(c.mode), c.timeout));
    EXPECT_EQ(TutErrNumGet(), c.err);
  }
}

TEST_F(PairTest, CheckWorksOnHighDescriptors) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Descriptor 1500 exists only if the limit is at least 1501. It is chosen to lie above the usual
  // 1024 that an fd_set of select can hold.
  if (rl.rlim_cur <= 1500) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is too low for this test";
  int high = dup2(fds_[0], 1500);
  ASSERT_EQ(high, 1500);
  send(fds_[1], "z", 1, 0);
  // high is a second descriptor for the same socket as fds_[0], so the byte sent on the other end
  // makes it readable.
  EXPECT_TRUE(TutSocketCheck(high, T_IO_CHECK_READ, 1.0));
  close(high);
}

TEST_F(PairTest, ReceiveWithTimeoutReturnsWhatArrived) {
  send_all(fds_[1], "abc");
  char buf[10];
  T_BOOL timed_out = T_FALSE;
  // Ten bytes are wanted and three arrive. When the 0.05 seconds are over the call returns 3 and
  // sets timed_out; partial data is not an error.
  EXPECT_EQ(TutSocketRecvTimeout(fds_[0], buf, 10, 0, 0.05, &timed_out), 3);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(std::string(buf, 3), "abc");
  send_all(fds_[1], "0123456789");
  EXPECT_EQ(TutSocketRecvTimeout(fds_[0], buf, 10, 0, 5.0, &timed_out), 10);
  EXPECT_FALSE(timed_out);
  send_all(fds_[1], "xy");
  close(fds_[1]);
  fds_[1] = -1;
  // A short count with timed_out false tells the caller that the peer has closed and that no more
  // will come, unlike the short count after a time-out.
  EXPECT_EQ(TutSocketRecvTimeout(fds_[0], buf, 10, 0, 5.0, &timed_out), 2) << "end of stream";
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(TutSocketRecvTimeout(fds_[0], buf, 0, 0, 5.0, &timed_out), -1);
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_EQ(TutSocketRecvTimeout(fds_[0], nullptr, 1, 0, 5.0, &timed_out), -1);
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(PairTest, ReceiveAllStopsAtEndOfStream) {
  send_all(fds_[1], "four");
  close(fds_[1]);
  fds_[1] = -1;
  char buf[10];
  // Ten bytes are asked for, but the stream ends after four. The count is what arrived, and the
  // call does not wait for the rest.
  EXPECT_EQ(TutSocketRecvAll(fds_[0], buf, 10, 0), 4);
  EXPECT_EQ(TutSocketRecvAll(-1, buf, 10, 0), -1);
  EXPECT_EQ(TutErrNumGet(), 4);
}

TEST_F(PairTest, ReceiveOnABrokenDescriptorGivesUp) {
  int dead = dup(fds_[0]);
  close(dead);
  char buf[4];
  T_BOOL timed_out;
  OutputCapture out;
  EXPECT_EQ(TutSocketRecvTimeout(dead, buf, 4, 0, 1.0, &timed_out), -1);
  EXPECT_EQ(TutErrNumGet(), 1);
  // An error other than an interruption must end the receive with its errno value instead of
  // starting another wait.
  EXPECT_EQ(TutErrNumGetC(), EBADF);
  EXPECT_NE(out.text().find("WARNING: TutSocketRecvTimeout: select failed\n"), std::string::npos);
}

std::atomic<int> g_signals{0};
// Runs as a signal handler and may interrupt any code, so it does nothing but add to an atomic
// counter.
void count_signal(int) { g_signals.fetch_add(1); }

// Sends SIGUSR1 to a thread until it reports that it is done.
void pester(pthread_t target, const std::atomic<bool> &done) {
  // One signal would not do: it could arrive just before the target starts to wait and have no
  // effect. Sending goes on until done is set or the deadline passes; the target thread has to be
  // alive until then.
  qstest::wait_until([&] {
    pthread_kill(target, SIGUSR1);
    return done.load();
  });
}

class SignalTest : public PairTest {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    struct sigaction sa {};
    sa.sa_handler = count_signal;  // no SA_RESTART: waits see EINTR
    sigaction(SIGUSR1, &sa, &old_);
    // Clears the interrupt state left by earlier tests, because a counted interrupt would end the
    // waits in the next one.
    TutInterruptReset();
  }
  void TearDown() override {
    // The sending threads are joined before this point. Under the default action a late SIGUSR1
    // would end the process.
    sigaction(SIGUSR1, &old_, nullptr);
    TutInterruptReset();
    PairTest::TearDown();
  }
  struct sigaction old_ {};
};

TEST_F(SignalTest, UncountedSignalsDoNotEndAReceive) {
  std::atomic<bool> done{false};
  // Taken here because the sender must aim at this thread; inside the lambda it would name the
  // sender itself.
  pthread_t self = pthread_self();
  std::thread sender([&] {
    // Signals while the receive waits, then the data.
    qstest::wait_until([&] {
      pthread_kill(self, SIGUSR1);
      // Counts signals handled, not sent, since several that are sent while one is pending are
      // delivered as one.
      return g_signals.load() >= 200;
    });
    send(fds_[1], "abc", 3, 0);
    // Goes on interrupting while the data is being read, until the receive has returned.
    pester(self, done);
  });
  char buf[3];
  T_BOOL timed_out;
  T_INT4 n = TutSocketRecvTimeout(fds_[0], buf, 3, 0, 30.0, &timed_out);
  // Must be set before the join, or the sender would keep signalling until its deadline.
  done = true;
  sender.join();
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(timed_out);
}

TEST_F(SignalTest, ACountedInterruptEndsTheWait) {
  // Marks an interrupt as pending, which is the difference from the test above: the next signal
  // that breaks into a wait now ends it.
  TutInterruptSet(1);
  std::atomic<bool> done{false};
  pthread_t self = pthread_self();
  std::thread sender([&] { pester(self, done); });
  EXPECT_FALSE(TutSocketCheck(fds_[0], T_IO_CHECK_READ, 30.0));
  // Saved at once, because the receive below sets the error number again.
  T_INT4 check_err = TutErrNumGet();
  char buf[3];
  T_BOOL timed_out;
  T_INT4 n = TutSocketRecvTimeout(fds_[0], buf, 3, 0, 30.0, &timed_out);
  T_INT4 recv_err = TutErrNumGet();
  done = true;
  sender.join();
  // No data is ever sent, so the two calls can end only by interrupt or time-out. 16 tells the
  // interrupt from the 9 of a time-out.
  EXPECT_EQ(check_err, 16);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(recv_err, 16);
}

TEST_F(SocketTest, Sleep) {
  EXPECT_FALSE(TutSleep(-0.5));
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_TRUE(TutSleep(0.0));
  EXPECT_TRUE(TutSleep(0.001));
}

// ---- hosts ---------------------------------------------------------------------------------------------

TEST_F(SocketTest, ParsesHostsAndAddresses) {
  struct Case {
    const char *host;
    bool ok;
    const char *addr;      // expected address when ok
    const char *warning;   // expected output otherwise
    // EINVAL is for text that looks like an address but is not a full one, such as 10.1.2, or has
    // a leading zero, which some parsers read as octal. 1.2.3.4.5 is looked up as a name instead
    // and ends as EHOSTUNREACH.
    int code;
  } cases[] = {
      {"10.1.2.3", true, "10.1.2.3", "", 0},
      {"255.255.255.255", true, "255.255.255.255", "", 0},
      {"localhost", true, "127.0.0.1", "", 0},
      {"10.1.2", false, nullptr, "WARNING: bad IP addr 10.1.2\n", EINVAL},
      {"010.1.2.3", false, nullptr, "WARNING: bad IP addr 010.1.2.3\n", EINVAL},
      {"1.2.3.4.5", false, nullptr, "WARNING: unknown node 1.2.3.4.5\n", EHOSTUNREACH},
  };
  for (const auto &c : cases) {
    OutputCapture out;
    struct in_addr a {};
    ASSERT_EQ(TutSocketParseIpAddr(c.host, &a), c.ok ? T_TRUE : T_FALSE) << c.host;
    if (c.ok) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, text, sizeof text);
      EXPECT_STREQ(text, c.addr) << c.host;
    } else {
      EXPECT_EQ(TutErrNumGet(), 1) << c.host;
      EXPECT_EQ(TutErrNumGetC(), c.code) << c.host;
    }
    // Also checks that a successful parse prints nothing, since warning is empty in those cases.
    EXPECT_EQ(out.text(), c.warning) << c.host;
  }
  struct in_addr a;
  EXPECT_FALSE(TutGetHostByName(nullptr, &a));
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(SocketTest, ComparesNodeNames) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"Some-Host", "some-host", true},  {"127.0.0.1", "127.0.0.1", true}, {"10.0.0.1", "10.0.0.2", false},
      {"127.0.0.1", "localhost", true},  {"localhost", "127.0.0.1", true}, {"localhost", "10.9.9.9", false},
      {"localhost", "localhost", true},
  };
  for (const auto &c : cases) {
    // Starts as neither true nor false, so a call that succeeds without storing an answer is
    // noticed.
    T_BOOL same = 2;
    // The return value tells whether the names could be compared, and the answer is in same. Two
    // different hosts are therefore a success with a false answer.
    ASSERT_TRUE(TutCompareNodeNames(c.a, c.b, &same)) << c.a << " " << c.b;
    EXPECT_EQ(same, c.same ? T_TRUE : T_FALSE) << c.a << " " << c.b;
  }
  T_BOOL same;
  EXPECT_FALSE(TutCompareNodeNames("a", nullptr, &same));
  EXPECT_EQ(TutErrNumGet(), 3);
}

// ---- UDP broadcast ----------------------------------------------------------------------------------

// Receives one datagram within the deadline; "" when none came.
std::string receive_datagram(int s, double seconds) {
  // Waits first, because a recv on a blocking socket would hang if the datagram was lost.
  if (!TutSocketCheck(s, T_IO_CHECK_READ, seconds)) return "";
  char buf[64];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(SocketTest, BroadcastClientToALoopbackAddressMovesBytes) {
  Fd server(TutSocketCreateServerBcast(0));
  ASSERT_GE(server, 0);
  EXPECT_TRUE(cloexec(server));
  int port = bound_port(server);
  struct sockaddr_in dest {};
  Fd client(TutSocketCreateClientBcast("127.0.0.1", port, &dest));
  ASSERT_GE(client, 0);
  int on = 0;
  socklen_t len = sizeof on;
  // Without SO_BROADCAST the system refuses to send to a broadcast address.
  getsockopt(client, SOL_SOCKET, SO_BROADCAST, &on, &len);
  EXPECT_NE(on, 0);
  EXPECT_EQ(dest.sin_family, AF_INET);
  EXPECT_EQ(ntohs(dest.sin_port), port);
  // An address given in figures is used as it stands and is not widened to the broadcast address
  // of its network.
  EXPECT_EQ(dest.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  ASSERT_EQ(sendto(client, "find", 4, 0, reinterpret_cast<struct sockaddr *>(&dest), sizeof dest), 4);
  EXPECT_EQ(receive_datagram(server, 10.0), "find");
}

TEST_F(SocketTest, BroadcastDestinations) {
  struct sockaddr_in dest {};
  // The limited broadcast address is taken as given (nothing is sent to it here).
  Fd all(TutSocketCreateClientBcast("255.255.255.255", 5101, &dest));
  ASSERT_GE(all, 0);
  // The address has all bits set and reads the same in both byte orders, so it needs no htonl.
  EXPECT_EQ(dest.sin_addr.s_addr, INADDR_BROADCAST);
  EXPECT_EQ(ntohs(dest.sin_port), 5101);
  // A name: the loopback interface has no broadcast address, so the network of 127.0.0.1 with
  // every host bit set.
  Fd named(TutSocketCreateClientBcast("localhost", 5101, &dest));
  ASSERT_GE(named, 0);
  EXPECT_EQ(dest.sin_addr.s_addr, htonl(0x7fffffff));

  OutputCapture out;
  EXPECT_EQ(TutSocketCreateClientBcast("1.2.3.4.5", 5101, &dest), -1);
  EXPECT_EQ(TutErrNumGetC(), EHOSTUNREACH);
  EXPECT_EQ(out.text(), "WARNING: unknown node 1.2.3.4.5\n");
  EXPECT_EQ(TutSocketCreateClientBcast("localhost", 0, &dest), -1);
  EXPECT_EQ(TutErrNumGet(), 4);
  EXPECT_EQ(TutSocketCreateClientBcast("localhost", 1, nullptr), -1);
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(SocketTest, BroadcastOnTheLoopbackNetwork) {
  Fd server(TutSocketCreateServerBcast(0));
  int port = bound_port(server);
  struct sockaddr_in dest {};
  Fd client(TutSocketCreateClientBcast("localhost", port, &dest));
  ASSERT_GE(client, 0);
  // Checked before anything is sent: with any other destination the test could broadcast on a real
  // network, so it stops here.
  ASSERT_EQ(dest.sin_addr.s_addr, htonl(0x7fffffff)) << "only ever sent on the loopback network";
  // Whether broadcasts work on the loopback network depends on the kernel, so a refusal or a lost
  // datagram skips the test and does not fail it.
  if (sendto(client, "all", 3, 0, reinterpret_cast<struct sockaddr *>(&dest), sizeof dest) != 3) {
    GTEST_SKIP() << "this kernel refuses broadcasts to 127.255.255.255: " << std::strerror(errno);
  }
  std::string got = receive_datagram(server, 5.0);
  if (got.empty()) GTEST_SKIP() << "this kernel does not deliver broadcasts on the loopback network";
  EXPECT_EQ(got, "all");
}

TEST_F(SocketTest, DecnetIsNotAvailable) {
  OutputCapture out;
  EXPECT_EQ(TutSocketCreateServerDecnet("obj"), -1);
  EXPECT_EQ(TutErrNumGet(), 1);
  EXPECT_EQ(TutErrNumGetC(), EPROTONOSUPPORT);
  EXPECT_EQ(TutSocketCreateClientDecnet("node", "obj"), -1);
  EXPECT_EQ(out.text().rfind("decnet: ", 0), 0u);
  // The arguments are checked first: a missing node gives 3 and not the error for the unsupported
  // protocol.
  EXPECT_EQ(TutSocketCreateClientDecnet(nullptr, "obj"), -1);
  EXPECT_EQ(TutErrNumGet(), 3);
}

}  // namespace
