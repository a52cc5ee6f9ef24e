// Server discovery by UDP broadcast against a fake responder on loopback: the request, the
// checks of each answer, trying the names of an answer, and the limits that keep a hostile
// network from holding the client (no discovery from an answer's names, a capped number of
// names, one deadline for the whole discovery).
#include <atomic>
#include <mutex>
#include <thread>

#include "fakesrv.h"

namespace {

using qs::ipc::srv::state;

// Answers discovery requests on a loopback UDP port from a thread of its own (plain sockets
// only): each request is recorded and answered with the scripted datagrams; with `flood` the
// flood datagram is then sent to the asker again and again for up to ten seconds (so that an
// asker without a deadline fails the test instead of hanging it).
class FakeResponder {
 public:
  FakeResponder(std::vector<std::string> replies, std::string flood = "")
      : replies_(std::move(replies)), flood_(std::move(flood)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  FakeResponder(const FakeResponder &) = delete;
  FakeResponder &operator=(const FakeResponder &) = delete;

  std::string name() const { return "udp_broadcast:127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  int flooded() const { return flooded_; }

 private:
  void run() {
    sockaddr_in asker{};
    bool flooding = false;
    auto flood_end = std::chrono::steady_clock::now();
    while (!stop_) {
      if (flooding && std::chrono::steady_clock::now() > flood_end) flooding = false;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, flooding ? 1 : 20) > 0) {
        char buf[2048];
        socklen_t len = sizeof asker;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&asker), &len);
        if (n < 0) continue;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          requests_.emplace_back(buf, static_cast<size_t>(n));
        }
        for (const std::string &r : replies_)
          sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&asker), sizeof asker);
        flooding = !flood_.empty();
        flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      } else if (flooding) {
        sendto(fd_, flood_.data(), flood_.size(), 0, reinterpret_cast<sockaddr *>(&asker), sizeof asker);
        ++flooded_;
      }
    }
  }

  std::vector<std::string> replies_;
  std::string flood_;
  int fd_ = -1;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flooded_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A datagram text with its NUL.
std::string dgram(const std::string &text) { return text + std::string(1, '\0'); }


// Whether the lines occur in the text in this order.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const std::string &l : lines) {
    size_t found = text.find(l, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing <" << l << "> in:\n" << text;
    at = found + l.size();
  }
  return ::testing::AssertionSuccess();
}

size_t count_of(const std::string &text, const std::string &piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class SrvDiscTest : public qstest::SrvSearchTest {
 protected:
  void SetUp() override {
    SrvSearchTest::SetUp();
    setenv("QS_FORCE_NODE_NAME", "asker", 1);
    qstest::set_num_option("udp_broadcast_timeout", 5.0);
  }
};

TEST_F(SrvDiscTest, AnswersAreCheckedAndTheNamesOfTheFirstUsefulOneTriedInTurn) {
  qstest::FakeServer server({{qstest::FakeReply::kAccept}});
  const std::string refused = "tcp:127.0.0.1:" + std::to_string(qstest::closed_port());
  // An answer listing discovery again must not start another broadcast; its port is the
  // responder's own, which would answer a second request.
  FakeResponder responder({
      "no nul here",
      dgram(" \t\n"),
      dgram("45 hostOld " + server.name()),
      dgram("46"),
      dgram("46 hostOnly"),
      dgram("46 hostA local:hostA:QSSERVER " + refused + " " + server.name()),
  });
  FakeResponder loop_target({dgram("46 loop " + server.name())});
  // The same responder's name inside an answer: discovery is not entered again.
  FakeResponder looping({dgram("46 hostL " + loop_target.name())});
  T_OPTION names = qstest::test_option("server_names", T_OPT_TYPE_STRING_LIST);
  std::string first = "start_never:" + looping.name();
  std::string second = "start_never:" + responder.name();
  T_OPTION_LIST_NODE_STRUCT n2{nullptr, second.data()};
  T_OPTION_LIST_NODE_STRUCT n1{&n2, first.data()};
  ASSERT_TRUE(TutOptionSetStrList(names, &n1));
  qstest::set_num_option("udp_broadcast_timeout", 0.3);

  qstest::OutputCapture out;
  ASSERT_TRUE(ipcSrvConnCreate(T_TRUE, T_TRUE)) << out.text();
  EXPECT_EQ(server.next_report().rfind("msg|-75|", 0), 0u);
  std::string text = out.text();
  EXPECT_TRUE(in_order(text, {
                                 "Broadcasting with name <" + looping.name() + "> to find QSservers.\n",
                                 "Broadcasting packet.\n",
                                 "Waiting for broadcast replies.\n",
                                 "Reply packet is from host <hostL>.\n",
                                 "Broadcasting failed.\n",
                                 "Skipping starting <" + first + "> QSserver.\n",
                                 "Broadcasting with name <" + responder.name() + "> to find QSservers.\n",
                                 "Broadcasting packet.\n",
                                 "Waiting for broadcast replies.\n",
                                 "WARNING: Read bad broadcast packet <no nul here>.\n",
                                 "Empty packet: ignoring packet.\n",
                                 "Protocol version mismatch (45 vs 46): ignoring packet.\n",
                                 "Corrupt packet: ignoring packet.\n",
                                 "Reply packet is from host <hostOnly>.\n",
                                 "Reply packet is from host <hostA>.\n",
                                 "Connecting to project <quistor> on <local:hostA:QSSERVER> QSserver.\n",
                                 "Using local protocol.\n",
                                 "Could not connect to <local:hostA:QSSERVER> QSserver.\n",
                                 "Connecting to project <quistor> on <" + refused + "> QSserver.\n",
                                 "Could not connect to <" + refused + "> QSserver.\n",
                                 "Connecting to project <quistor> on <" + server.name() + "> QSserver.\n",
                                 "Using tcp protocol.\n",
                                 "Message from QSserver: welcome\n",
                             }));
  EXPECT_EQ(count_of(text, "Broadcasting packet.\n"), 2u);
  EXPECT_TRUE(loop_target.requests().empty());
  // One request each: "46 <node>" and its NUL.
  EXPECT_EQ(responder.requests(), std::vector<std::string>{dgram("46 asker")});
  EXPECT_EQ(looping.requests(), std::vector<std::string>{dgram("46 asker")});
}

TEST_F(SrvDiscTest, NoAnswerOrAFloodOfUselessAnswersEndsAtTheDeadline) {
  // The wait starts again after every datagram, but the whole discovery has one deadline.
  qstest::set_num_option("udp_broadcast_timeout", 0.2);
  struct Case {
    const char *what;
    std::string flood;
  } cases[] = {{"silence", ""}, {"flood", dgram("46 junk")}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeResponder responder({}, c.flood);
    qstest::OutputCapture out;
    double start = qs::monotonic_seconds();
    EXPECT_EQ(ipcSrvBroadcast(responder.name().c_str()), nullptr);
    double took = qs::monotonic_seconds() - start;
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(out.text().substr(out.text().size() - std::strlen("Broadcasting failed.\n")), "Broadcasting failed.\n");
    if (!c.flood.empty()) {
      EXPECT_GT(responder.flooded(), 0);
    }
  }
}

TEST_F(SrvDiscTest, OneAnswerHasItsNamesTriedUpToTheLimit) {
  qstest::set_num_option("udp_broadcast_timeout", 0.2);
  std::string text = "46 hostMany";
  // local names of another node fail at once.
  for (int i = 0; i < 30; ++i) text += " local:x:y";
  ASSERT_LE(text.size() + 1, qs::ipc::srv::kDatagramMax);
  FakeResponder responder({dgram(text)});
  qstest::OutputCapture out;
  EXPECT_EQ(ipcSrvBroadcast(responder.name().c_str()), nullptr);
  EXPECT_EQ(count_of(out.text(), "Connecting to project"), qs::ipc::srv::kReplyMaxNames);
  EXPECT_NE(out.text().find("WARNING: Reply packet lists more than 16 names: trying the first 16.\n"),
            std::string::npos);
}

TEST_F(SrvDiscTest, TheRequestFitsOneDatagramAndABadPortSendsNothing) {
  // A long node name is cut so that the request stays within 512 bytes with its NUL.
  std::string request = qs::ipc::srv::discovery_request(std::string(600, 'n').c_str());
  EXPECT_EQ(request, "46 " + std::string(255, 'n'));
  EXPECT_LE(request.size() + 1, qs::ipc::srv::kDatagramMax);

  qstest::OutputCapture out;
  EXPECT_EQ(ipcSrvBroadcast("udp_broadcast:127.0.0.1:51x1"), nullptr);
  EXPECT_EQ(out.text(),
            "Broadcasting with name <udp_broadcast:127.0.0.1:51x1> to find QSservers.\n"
            "WARNING: ipcSrvBroadcast: bad port number <51x1>\n");
}

}  // namespace
