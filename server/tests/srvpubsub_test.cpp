// Publish and subscribe through the running server: wildcard subscriptions, each matching
// subscriber served once, load balancing over a group that loses a member, unsubscribing, the
// sender the server vouches for, and which peers may stop the server or run its commands.
//
// Messages from one connection are handled in order, so a client knows the server has handled
// what it sent once a message it addressed to itself comes back ("fence"); a publisher's fence
// to a receiver marks the end of what it published to that receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakesrv.h"
#include "srvclient.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::RawClient;

constexpr const char *kProject = "pubsub";

// One client of the server under its unique subject.
class Client {
 public:
  Client(srvtest::ServerProcess &server, const std::string &name, bool local = false) : name_(name) {
    ok_ = local ? raw_.connect_local(server.local_path()) : raw_.connect_tcp(server.tcp_port());
    ClientIdentity id;
    id.unique_subject = name;
    ConnectCall call;
    call.project = kProject;
    call.subjects = {name};
    call.lb_flags = {1};
    ok_ = ok_ && raw_.join(call, 69, id).status == 1;
  }
  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }
  RawClient &raw() { return raw_; }

  // Subscribes (or unsubscribes) and waits until the server has done it.
  bool subscribe(const std::string &subject, bool on = true, bool lb = true) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
    TipcMsgSetDest(m, "_server");
    TipcMsgAppendStr(m, subject.c_str());
    TipcMsgAppendInt4(m, on ? 1 : 0);
    TipcMsgAppendInt4(m, lb ? 1 : 0);
    bool sent = raw_.send(m);
    TipcMsgDestroy(m);
    return sent && fence_self();
  }
  bool fence_self() {
    fence(name_);
    until_fence(name_);
    return fenced_;
  }
  // Publishes a string message; lb_mode for load balancing; sender fields as given.
  bool publish(const std::string &dest, const std::string &text, T_INT4 lb_mode = T_IPC_LB_NONE,
               const char *sender = nullptr, const char *sender_server = nullptr) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDest(m, dest.c_str());
    TipcMsgSetSender(m, sender != nullptr ? sender : name_.c_str());
    if (sender_server != nullptr) TipcMsgSetSenderServer(m, sender_server);
    TipcMsgAppendStr(m, text.c_str());
    TipcMsgSetLbMode(m, static_cast<T_IPC_LB_MODE>(lb_mode));
    bool sent = raw_.send(m);
    TipcMsgDestroy(m);
    return sent;
  }
  void fence(const std::string &to) { publish(to, "fence:" + name_); }
  // The messages that came before the next fence (of any sender), as "dest text"; their
  // senders are kept.  A missing fence ends the list with "TIMEOUT".
  std::vector<std::string> until_fence(const std::string &from = "") {
    std::vector<std::string> out;
    fenced_ = false;
    senders_.clear();
    for (;;) {
      T_IPC_MSG m = raw_.next(20.0);
      if (m == nullptr) {
        out.push_back("TIMEOUT");
        return out;
      }
      T_STR dest = nullptr, text = nullptr, sender = nullptr, server = nullptr;
      TipcMsgGetDest(m, &dest);
      TipcMsgGetSender(m, &sender);
      TipcMsgGetSenderServer(m, &server);
      TipcMsgSetCurrent(m, 0);
      TipcMsgNextStr(m, &text);
      std::string t = text != nullptr ? text : "";
      if (t.rfind("fence:", 0) == 0 && (from.empty() || t == "fence:" + from)) {
        TipcMsgDestroy(m);
        fenced_ = true;
        return out;
      }
      out.push_back(std::string(dest != nullptr ? dest : "") + " " + t);
      senders_.push_back(std::string(sender != nullptr ? sender : "") + " " + (server != nullptr ? server : ""));
      TipcMsgDestroy(m);
    }
  }
  const std::vector<std::string> &senders() const { return senders_; }
  T_IPC_MSG next(double seconds = 20.0) { return raw_.next(seconds); }

 private:
  std::string name_;
  RawClient raw_;
  bool ok_ = false;
  bool fenced_ = false;
  std::vector<std::string> senders_;
};

class SrvPubSubTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server");
  }
  void TearDown() override {
    clients_.clear();
    server_.reset();
    srvtest::SrvTest::TearDown();
  }
  bool serve(const std::vector<std::string> &commands = {}) {
    std::vector<std::string> all{"setopt unique_subject /_srv_test"};
    all.insert(all.end(), commands.begin(), commands.end());
    return server_->serve(all);
  }
  Client &client(const std::string &name, bool local = false) {
    clients_[name] = std::make_unique<Client>(*server_, name, local);
    EXPECT_TRUE(clients_[name]->ok()) << server_->output();
    return *clients_[name];
  }
  // What each receiver got from the publisher since its last fence.
  std::map<std::string, std::vector<std::string>> collect(Client &publisher, const std::vector<Client *> &receivers) {
    for (Client *r : receivers) publisher.fence(r->name());
    std::map<std::string, std::vector<std::string>> out;
    for (Client *r : receivers) out[r->name()] = r->until_fence(publisher.name());
    return out;
  }

  std::unique_ptr<srvtest::ServerProcess> server_;
  std::map<std::string, std::unique_ptr<Client>> clients_;
};

TEST_F(SrvPubSubTest, WildcardSubscribersGetEachMatchingMessageOnce) {
  ASSERT_TRUE(serve()) << server_->output();
  Client &a = client("/_a");
  Client &b = client("/_b");
  Client &c = client("/_c");
  Client &d = client("/_d");
  Client &e = client("/_e");
  Client &pub = client("/_pub");
  ASSERT_TRUE(a.subscribe("/x/y"));
  ASSERT_TRUE(b.subscribe("/x/*"));
  ASSERT_TRUE(c.subscribe("/x/..."));
  ASSERT_TRUE(d.subscribe("/x/y"));
  ASSERT_TRUE(d.subscribe("/x/*"));
  ASSERT_TRUE(e.subscribe("/.../z"));
  for (const char *dest : {"/x/y", "/x/q", "/x/y/z", "/nobody", "/x/*"}) ASSERT_TRUE(pub.publish(dest, "m"));
  auto got = collect(pub, {&a, &b, &c, &d, &e});
  using V = std::vector<std::string>;
  EXPECT_EQ(got["/_a"], (V{"/x/y m", "/x/* m"}));
  EXPECT_EQ(got["/_b"], (V{"/x/y m", "/x/q m", "/x/* m"}));
  EXPECT_EQ(got["/_c"], (V{"/x/y m", "/x/q m", "/x/y/z m", "/x/* m"}));
  EXPECT_EQ(got["/_d"], (V{"/x/y m", "/x/q m", "/x/* m"}));
  EXPECT_EQ(got["/_e"], (V{"/x/y/z m", "/x/* m"}));
  // Unsubscribing stops delivery; d still receives /x/y through /x/*.
  ASSERT_TRUE(b.subscribe("/x/*", false));
  ASSERT_TRUE(d.subscribe("/x/y", false));
  ASSERT_TRUE(pub.publish("/x/y", "again"));
  got = collect(pub, {&a, &b, &c, &d});
  EXPECT_EQ(got["/_a"], V{"/x/y again"});
  EXPECT_EQ(got["/_b"], V{});
  EXPECT_EQ(got["/_c"], V{"/x/y again"});
  EXPECT_EQ(got["/_d"], V{"/x/y again"});
}

TEST_F(SrvPubSubTest, AForgedSenderIsReplacedByThePublisher) {
  ASSERT_TRUE(serve()) << server_->output();
  Client &r = client("/_receiver");
  Client &pub = client("/_honest");
  ASSERT_TRUE(r.subscribe("/news"));
  ASSERT_TRUE(pub.publish("/news", "forged", T_IPC_LB_NONE, "/_someone_else", "/_other_server"));
  pub.fence(r.name());
  ASSERT_EQ(r.until_fence(pub.name()), std::vector<std::string>{"/news forged"});
  EXPECT_EQ(r.senders(), std::vector<std::string>{"/_honest /_srv_test"});
}

TEST_F(SrvPubSubTest, LoadBalancingSpreadsOverTheGroupAndSkipsAReceiverThatLeft) {
  ASSERT_TRUE(serve({"setopt verbose true"})) << server_->output();
  Client &r1 = client("/_r1");
  Client &r2 = client("/_r2");
  Client &r3 = client("/_r3");
  Client &every = client("/_every");
  Client &pub = client("/_pub");
  ASSERT_TRUE(r1.subscribe("/work"));
  ASSERT_TRUE(r2.subscribe("/work"));
  ASSERT_TRUE(r3.subscribe("/w*"));
  ASSERT_TRUE(every.subscribe("/work", true, false));
  struct Case {
    T_INT4 mode;
    std::map<std::string, size_t> counts;  // per receiver; sorted always picks the first name
  };
  for (const Case &k : {Case{T_IPC_LB_ROUND_ROBIN, {{"/_r1", 2}, {"/_r2", 2}, {"/_r3", 2}, {"/_every", 6}}},
                        Case{T_IPC_LB_SORTED, {{"/_r1", 6}, {"/_r2", 0}, {"/_r3", 0}, {"/_every", 6}}}}) {
    SCOPED_TRACE(k.mode);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pub.publish("/work", "job" + std::to_string(i), k.mode));
    auto got = collect(pub, {&r1, &r2, &r3, &every});
    for (auto &[name, n] : k.counts) EXPECT_EQ(got[name].size(), n) << name;
  }
  // r1 goes away; once the server has closed it, the others share the work.
  clients_["/_r1"]->raw().close_all();
  ASSERT_TRUE(server_->wait_for_output("Closing connection to client </_r1>.\n")) << server_->output();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pub.publish("/work", "later", T_IPC_LB_ROUND_ROBIN));
  auto got = collect(pub, {&r2, &r3, &every});
  EXPECT_EQ(got["/_r2"].size(), 2u);
  EXPECT_EQ(got["/_r3"].size(), 2u);
  EXPECT_EQ(got["/_every"].size(), 4u);
}

// What a stop call or a control command can do depends on who asks: a local-link peer of the
// server's own user may, a TCP peer may not.
// The refusal by the trust rule names the rule and the option trusted_peers.
constexpr char kUntrusted[] =
    "Peer is not trusted (trusted: a local-link peer of the server's own user, or an address in trusted_peers)";

TEST_F(SrvPubSubTest, OnlyATrustedPeerStopsTheServerOrRunsItsCommands) {
  ASSERT_TRUE(serve()) << server_->output();
  Client &remote = client("/_remote");
  auto stop_reply = [](Client &c, T_INT4 type) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SERVER_STOP_CALL));
    TipcMsgSetDest(m, "_server");
    TipcMsgAppendInt4(m, type);
    c.raw().send(m);
    TipcMsgDestroy(m);
    T_IPC_MSG reply = c.next();
    std::string text;
    T_STR s = nullptr;
    if (reply != nullptr && TipcMsgSetCurrent(reply, 0) && TipcMsgNextStr(reply, &s)) text = s;
    if (reply != nullptr) TipcMsgDestroy(reply);
    return text;
  };
  EXPECT_EQ(stop_reply(remote, 1), std::string(kUntrusted) + ": disallow stop msg.\n");
  EXPECT_EQ(stop_reply(remote, 2), std::string(kUntrusted) + ": disallow stop msg for this QSserver.\n");
  T_IPC_MSG quit = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgSetDest(quit, "/_server");
  TipcMsgAppendStr(quit, "quit");
  ASSERT_TRUE(remote.raw().send(quit));
  ASSERT_TRUE(server_->wait_for_output(std::string(kUntrusted) + ": disallow command <quit>.\n")) << server_->output();
  // Still serving.
  ASSERT_TRUE(remote.fence_self());
  Client &local = client("/_local", true);
  EXPECT_EQ(stop_reply(local, 1), "QSserver stopping.");
  EXPECT_EQ(server_->wait_exit(), 0) << server_->output();
  TipcMsgDestroy(quit);
}

TEST_F(SrvPubSubTest, ALocalPeerOfTheSameUserMayRunCommandsBeyondEcho) {
  ASSERT_TRUE(serve()) << server_->output();
  Client &local = client("/_local", true);
  T_IPC_MSG quit = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  TipcMsgSetDest(quit, "/_server");
  TipcMsgAppendStr(quit, "quit force");
  ASSERT_TRUE(local.raw().send(quit));
  TipcMsgDestroy(quit);
  EXPECT_EQ(server_->wait_exit(), 0) << server_->output();
}


// A stop call that may stop the server: the listening links close before the answer goes out,
// the clients get "quit force" when the type says so, and the server exits with 0.
TEST_F(SrvPubSubTest, AStopCallClosesTheListenersAnswersAndEndsTheServer) {
  struct Row {
    T_INT4 type;
    const char *reply;
    bool clients_quit;
  } rows[] = {
      {1, "QSserver stopping.", false},
      {2, "All QSservers and clients stopping.", true},
      {3, "QSserver and its clients stopping.", true},
      {4, "All QSservers stopping.", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.type);
    clients_.clear();
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server" +
                                                       std::to_string(r.type));
    ASSERT_TRUE(serve({"setopt verbose true"})) << server_->output();
    Client &other = client("/_other");
    Client &local = client("/_local", true);
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SERVER_STOP_CALL));
    TipcMsgSetDest(m, "_server");
    TipcMsgAppendInt4(m, r.type);
    ASSERT_TRUE(local.raw().send(m));
    TipcMsgDestroy(m);
    // The requester's answer; with quit the control message comes first.
    std::vector<std::string> got;
    for (T_IPC_MSG reply = local.next(); reply != nullptr; reply = local.next()) {
      T_STR s = nullptr;
      TipcMsgSetCurrent(reply, 0);
      TipcMsgNextStr(reply, &s);
      got.push_back(s != nullptr ? s : "");
      TipcMsgDestroy(reply);
      if (got.back() == r.reply) break;
    }
    std::vector<std::string> expected;
    if (r.clients_quit) expected.push_back("quit force");
    expected.push_back(r.reply);
    EXPECT_EQ(got, expected);
    // Nobody accepts any more, whether or not the process has gone yet.
    RawClient late;
    EXPECT_FALSE(late.connect_tcp(server_->tcp_port()));
    T_IPC_MSG quit = other.next();
    if (r.clients_quit) {
      ASSERT_NE(quit, nullptr) << server_->output();
      T_STR dest = nullptr, text = nullptr;
      TipcMsgGetDest(quit, &dest);
      TipcMsgSetCurrent(quit, 0);
      TipcMsgNextStr(quit, &text);
      EXPECT_STREQ(dest, "_all");
      EXPECT_STREQ(text, "quit force");
      TipcMsgDestroy(quit);
    } else {
      EXPECT_EQ(quit, nullptr);
      EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
    }
    EXPECT_EQ(server_->wait_exit(), 0) << server_->output();
    EXPECT_NE(server_->output().find("Starting cleanup.\nCleanup complete.\n"), std::string::npos) << server_->output();
    EXPECT_NE(server_->output().find("QSserver exiting.\n"), std::string::npos) << server_->output();
  }
}


// qsserver with a stop switch is a client of the server its client options reach.  Its exit
// status says whether the server stopped: 0 when it did or none runs, 2 when the server refused
// (it still runs) or never answered.
TEST_F(SrvPubSubTest, TheStopSwitchStopsTheServerItReachesAsItsClient) {
  const std::string base = std::filesystem::current_path().string();
  struct Run {
    int status;
    std::string out;
  };
  auto stopper = [&](const std::string &name, const std::vector<std::string> &commands,
                     std::vector<std::string> args = {"-stop"}, const std::vector<std::string> &env = {}) {
    auto p = std::make_unique<srvtest::ServerProcess>(base + "/" + name);
    p->use_socket_dir(server_->socket_dir());
    p->write_commands(commands);
    EXPECT_TRUE(p->start(std::move(args), env));
    int status = p->wait_exit(60.0);
    return Run{status, p->output()};
  };
  const std::string local = "start_never:local:_node:QSSERVER";
  {
    SCOPED_TRACE("no server runs");
    Run r = stopper("none", {"setopt server_names " + local});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("QSserver is not currently running.\n"), std::string::npos) << r.out;
  }
  {
    // Without QSHOME the command file is not read, and the program says so.
    SCOPED_TRACE("no QSHOME");
    auto p = std::make_unique<srvtest::ServerProcess>(base + "/nohome");
    p->use_socket_dir(server_->socket_dir());
    p->write_commands({});
    ASSERT_TRUE(p->start({"-stop", "-server_names", local}, {"QSHOME"}));
    EXPECT_EQ(p->wait_exit(), 0) << p->output();
    EXPECT_NE(p->output().find("WARNING: QSHOME is not set: command file <" + p->command_file() + "> is not read.\n"),
              std::string::npos)
        << p->output();
    EXPECT_NE(p->output().find("QSserver is not currently running.\n"), std::string::npos) << p->output();
  }
  {
    // A server that accepts the client but never answers: keep-alive ends the wait.
    SCOPED_TRACE("the server never answers");
    qstest::FakeServer silent({qstest::FakeScript{}, qstest::FakeScript{}});
    ASSERT_GT(silent.port(), 0);
    Run r = stopper("silent", {"setopt server_names start_never:" + silent.name(), "setopt server_read_timeout 0.5",
                               "setopt server_keep_alive_timeout 0.5"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("Sending QSserver stop message.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("WARNING: Could not stop QSserver.\n")) << r.out;
  }
  ASSERT_TRUE(serve()) << server_->output();
  {
    // Over TCP the peer is not trusted: the answer names the rule, the server goes on.
    SCOPED_TRACE("refused over TCP");
    Run r = stopper("tcp", {"setopt server_names start_never:tcp:127.0.0.1:" + std::to_string(server_->tcp_port())});
    EXPECT_EQ(r.status, 2) << r.out;
    // The refusal is the last thing said.
    EXPECT_TRUE(r.out.ends_with("Sending QSserver stop message.\nMessage from QSserver: " + std::string(kUntrusted) +
                                ": disallow stop msg.\n\n"))
        << r.out;
    Client &still = client("/_still");
    EXPECT_TRUE(still.fence_self());
  }
  {
    SCOPED_TRACE("stopped over the local link");
    Run r = stopper("local", {"setopt server_names " + local});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("Sending QSserver stop message.\nMessage from QSserver: QSserver stopping.\n"
                                "QSserver stopped.\n"))
        << r.out;
    EXPECT_EQ(server_->wait_exit(), 0) << server_->output();
    EXPECT_FALSE(std::filesystem::exists(server_->local_path()));
  }
}

}  // namespace

// A local client that sends its last messages and closes while the server still has output for
// it that it never read: the server's write fails, yet what the client sent before it closed is
// read and delivered (a verbose server is slow enough that the failed write comes first).
TEST_F(SrvPubSubTest, ALocalClientsLastMessagesArriveThoughTheServerCannotWriteToIt) {
  ASSERT_TRUE(serve({"setopt verbose true"})) << server_->output();
  Client &obs = client("/_obs", true);
  Client &flooder = client("/_flooder", true);
  constexpr int kRounds = 5;
  constexpr int kLast = 20;
  const std::string big(32 * 1024, 'f');
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "/_victim_" + std::to_string(round);
    const std::string prefix = "last " + std::to_string(round) + " ";
    auto victim = std::make_unique<Client>(*server_, name, true);
    ASSERT_TRUE(victim->ok()) << server_->output();
    // The server's output to the victim fills its socket: the victim reads none of it.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(flooder.publish(name, big));
    for (int i = 0; i < kLast; ++i) ASSERT_TRUE(victim->publish("/_obs", prefix + std::to_string(i)));
    victim->raw().close_all();
    for (int i = 0; i < 16; ++i) flooder.publish(name, big);
    int got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < kLast && std::chrono::steady_clock::now() < end) {
      T_IPC_MSG m = obs.next(0.2);
      if (m == nullptr) continue;
      T_STR text = nullptr;
      TipcMsgSetCurrent(m, 0);
      if (TipcMsgNextStr(m, &text) && text != nullptr && std::string(text).rfind(prefix, 0) == 0) ++got;
      TipcMsgDestroy(m);
    }
    EXPECT_EQ(got, kLast) << "round " << round;
  }
}
