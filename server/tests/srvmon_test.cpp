// Server monitoring through the running server: the requests' front end (malformed requests,
// the trust gate, what a client may not forge), every watch of this server with its first
// status, its changes and its end, and the polls, each with exact lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "msgrender.h"
#include "srvmonitor.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using srvtest::ClientIdentity;
using srvtest::ConnectCall;
using srvtest::Monitor;
using srvtest::RawClient;
using srvtest::Received;
using Strings = std::vector<std::string>;
using srvtest::render;

class SrvMonTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server");
    ASSERT_TRUE(server_->serve({"setopt verbose true"})) << server_->output();
  }
  void TearDown() override {
    server_.reset();
    srvtest::SrvTest::TearDown();
  }
  std::unique_ptr<Monitor> monitor(const std::string &name, const std::string &project = "proj", bool local = false) {
    auto m = std::make_unique<Monitor>(*server_, name, project, local);
    EXPECT_TRUE(m->ok()) << server_->output();
    return m;
  }
  bool said(const std::string &text) { return server_->wait_for_output(text); }
  size_t count(const std::string &text) {
    const std::string &out = server_->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
};

// Each request shape refuses a wrong count or type of fields with its handler's warning and a
// print of the message, and answers nothing.
TEST_F(SrvMonTest, MalformedRequestsAreRefusedWithTheHandlersWarning) {
  auto m = monitor("/asker");
  struct Case {
    T_INT4 type;
    Strings names;
    T_INT4 flag;
    const char *handler;
  } cases[] = {
      {T_MT_MON_PROJECT_NAMES_SET_WATCH, {"x"}, 1, "TsrvCbClientMonProjectNamesSetWatch"},
      {T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, -1, "TsrvCbClientMonClientNamesSetWatch"},
      {T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {}, 1, "TsrvCbClientMonSubjectSubscribeSetWatch"},
      {T_MT_MON_CLIENT_MSG_TYPE_POLL_CALL, {"/c"}, -1, "TsrvCbClientMonClientMsgTypePollCall"},
      {T_MT_MON_CLIENT_NAMES_POLL_CALL, {"extra"}, -1, "TsrvCbClientMonClientNamesPollCall"},
      {T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {}, 3, "TsrvCbClientMonSubjectSubscribePollCall"},
      {T_MT_MON_SERVER_ROUTE_POLL_CALL, {"a", "b", "c"}, -1, "TsrvCbClientMonServerRoutePollCall"},
      {T_MT_MON_SERVER_CONN_SET_WATCH, {"on"}, -1, "TsrvCbClientMonServerConnSetWatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.handler);
    ASSERT_TRUE(m->request(c.type, c.names, c.flag));
    EXPECT_TRUE(said(std::string(c.handler) + ": could not parse message.\n")) << server_->output();
  }
  EXPECT_TRUE(m->sync().empty());
  EXPECT_GE(count("type = "), std::size(cases)) << server_->output();
  EXPECT_EQ(count("watching"), 0u) << server_->output();
}

// The project names watch: the first status at once, a status per project created and
// destroyed, the unchanged-state lines with nothing sent, off and on again, and a watcher
// that goes leaves nothing behind.
TEST_F(SrvMonTest, ProjectNamesWatch) {
  auto m = monitor("/watcher", "alpha");
  ASSERT_TRUE(m->request(T_MT_MON_PROJECT_NAMES_SET_WATCH, {}, 1));
  EXPECT_EQ(m->next_of(T_MT_MON_PROJECT_NAMES_STATUS), "[alpha] |  | ");
  EXPECT_TRUE(said("Client </watcher> has started watching app names.\n"));
  ASSERT_TRUE(m->request(T_MT_MON_PROJECT_NAMES_SET_WATCH, {}, 1));
  EXPECT_TRUE(said("Client </watcher> is already watching app names!\n"));
  EXPECT_TRUE(m->sync().empty());

  auto other = monitor("/other", "beta");
  EXPECT_EQ(m->next_of(T_MT_MON_PROJECT_NAMES_STATUS), "[alpha,beta] | beta | ");
  other->close();
  EXPECT_EQ(m->next_of(T_MT_MON_PROJECT_NAMES_STATUS), "[alpha] |  | beta");

  // A flag that is neither 0 nor 1 changes nothing and writes no changed-state line.
  ASSERT_TRUE(m->request(T_MT_MON_PROJECT_NAMES_SET_WATCH, {}, 0));
  EXPECT_TRUE(said("Client </watcher> has stopped watching app names.\n"));
  ASSERT_TRUE(m->request(T_MT_MON_PROJECT_NAMES_SET_WATCH, {}, 0));
  EXPECT_TRUE(said("Client </watcher> is not watching app names!\n"));
  ASSERT_TRUE(m->request(T_MT_MON_PROJECT_NAMES_SET_WATCH, {}, 2));
  EXPECT_TRUE(m->sync().empty());
  EXPECT_EQ(count("Client </watcher> has started watching app names.\n"), 1u) << server_->output();
  auto third = monitor("/third", "gamma");
  EXPECT_TRUE(m->sync().empty());

  ASSERT_TRUE(m->request(T_MT_MON_PROJECT_NAMES_SET_WATCH, {}, 1));
  EXPECT_EQ(m->next_of(T_MT_MON_PROJECT_NAMES_STATUS), "[alpha,gamma] |  | ");
  ASSERT_TRUE(m->request(T_MT_MON_PROJECT_NAMES_POLL_CALL, {}));
  EXPECT_EQ(m->next_of(T_MT_MON_PROJECT_NAMES_POLL_RESULT), "[alpha,gamma]");
  EXPECT_TRUE(said("Client </watcher> has polled for app names.\n"));

  // The watcher goes; a later project sends nothing to anybody, and the server stays.
  m->close();
  EXPECT_TRUE(said("Closing connection to client </watcher>.\n"));
  auto fourth = monitor("/fourth", "delta");
  EXPECT_TRUE(fourth->sync().empty());
}

// With overlapping patterns, each status of a client names watch lists what a poll of the same
// scope lists at that moment (each client once, under the first pattern it matches, in the
// project's order), through joins and leaves, also of a name that comes back after it left.
TEST_F(SrvMonTest, ClientNamesWatchListsWhatAPollListsThroughJoinsAndLeaves) {
  const Strings scope = {"/app/b*", "/app/...", "/other/*"};
  auto m = monitor("/mon", "proj");
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 1, scope));
  EXPECT_EQ(m->next_of(T_MT_MON_CLIENT_NAMES_STATUS).substr(0, 3), "[] ");
  auto lists = [](const std::string &text) {
    // The three lists of a status or poll result: what comes before its change names.
    size_t end = 0;
    for (int k = 0; k < 3; ++k) end = text.find(']', end) + 1;
    return text.substr(0, end);
  };
  std::vector<std::unique_ptr<Monitor>> clients;
  const char *names[] = {"/app/a", "/app/b1", "/other/x", "/app/b2/c", "/app/bb", "/elsewhere", "/app/z"};
  auto check = [&](const std::string &change) {
    std::string status = m->next_of(T_MT_MON_CLIENT_NAMES_STATUS);
    EXPECT_TRUE(status.ends_with(change)) << status;
    ASSERT_TRUE(m->request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}, -1, scope));
    EXPECT_EQ(lists(status), lists(m->next_of(T_MT_MON_CLIENT_NAMES_POLL_RESULT)));
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    clients.push_back(monitor(name, "proj"));
    if (std::string(name) != "/elsewhere") check(std::string(" | ") + name + " | ");
  }
  for (size_t i : {1u, 3u, 0u}) {
    SCOPED_TRACE(names[i]);
    clients[i]->close();
    check(std::string(" |  | ") + names[i]);
    clients[i] = monitor(names[i], "proj");
    check(std::string(" | ") + names[i] + " | ");
  }
  EXPECT_TRUE(m->sync().empty());
}

// The client names watch and poll: the clients of the watcher's project in scope, each with
// its info string and server, a status per client that comes or goes.
TEST_F(SrvMonTest, ClientNamesWatchAndPoll) {
  auto m = monitor("/mon", "proj");
  auto a = monitor("/app/a", "proj");
  auto elsewhere = monitor("/app/z", "other");
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 1, {"/app/*"}));
  Received first = m->next();
  ASSERT_EQ(first.type, T_MT_MON_CLIENT_NAMES_STATUS);
  EXPECT_EQ(first.dest, "_client");
  // The server's name is its unique subject; the info string is ident: user@node.
  EXPECT_EQ(first.text.substr(0, first.text.find(" | ")), "[/app/a]");
  EXPECT_NE(first.text.find("[test client: tester@node_app/a]"), std::string::npos) << first.text;
  EXPECT_TRUE(said("Client </mon> has started watching client names.\n"));

  auto b = monitor("/app/b", "proj");
  std::string created = m->next_of(T_MT_MON_CLIENT_NAMES_STATUS);
  EXPECT_NE(created.find(" | /app/b | "), std::string::npos) << created;
  EXPECT_TRUE(created.ends_with(" | /app/b | ")) << created;
  auto outside = monitor("/elsewhere", "proj");  // not in the watch's scope
  EXPECT_TRUE(m->sync().empty());
  a->close();
  std::string destroyed = m->next_of(T_MT_MON_CLIENT_NAMES_STATUS);
  EXPECT_EQ(destroyed.substr(0, destroyed.find(" | ")), "[/app/b]");
  EXPECT_TRUE(destroyed.ends_with(" |  | /app/a")) << destroyed;

  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}, -1, {"/app/..."}));
  std::string polled = m->next_of(T_MT_MON_CLIENT_NAMES_POLL_RESULT);
  EXPECT_EQ(polled.substr(0, polled.find(" | ")), "[/app/b]") << polled;
  EXPECT_TRUE(said("Client </mon> has polled for client names.\n"));
  // An empty scope concerns no name.
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}, -1, {}));
  EXPECT_EQ(m->next_of(T_MT_MON_CLIENT_NAMES_POLL_RESULT), "[] | [] | []");

  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 0));
  EXPECT_TRUE(said("Client </mon> has stopped watching client names.\n"));
  b->close();
  EXPECT_TRUE(said("Closing connection to client </app/b>.\n"));
  EXPECT_TRUE(m->sync().empty());
}

// The subject names watch: a subject in scope is reported when its first receiver starts and
// when its last one stops; the poll lists every subject of the project in scope.
TEST_F(SrvMonTest, SubjectNamesWatchAndPoll) {
  auto m = monitor("/mon");
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_NAMES_SET_WATCH, {}, 1, {"/news/..."}));
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_NAMES_STATUS), "[] |  | ");
  auto r1 = monitor("/r1");
  T_IPC_MSG sub = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
  TipcMsgAppendStr(sub, const_cast<T_STR>("/news/sport"));
  TipcMsgAppendInt4(sub, 1);
  TipcMsgAppendInt4(sub, 1);
  ASSERT_TRUE(r1->send(sub));
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_NAMES_STATUS), "[/news/sport] | /news/sport | ");
  auto r2 = monitor("/r2");
  ASSERT_TRUE(r2->send(sub));
  TipcMsgDestroy(sub);
  r2->sync();
  EXPECT_TRUE(m->sync().empty());  // a second receiver changes nothing the watcher sees
  r1->close();
  EXPECT_TRUE(said("Closing connection to client </r1>.\n"));
  EXPECT_TRUE(m->sync().empty());
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_NAMES_POLL_CALL, {}, -1, {"/news/*", "/r2"}));
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_NAMES_POLL_RESULT), "[/news/sport,/r2]");
  r2->close();
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_NAMES_STATUS), "[] |  | /news/sport");
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_NAMES_SET_WATCH, {}, 1));
  EXPECT_TRUE(said("Client </mon> is already watching dg names!\n"));
}

// With no other server, the server names watch and poll list this server alone, with the
// monitoring identity "QSserver"; the connection watch and poll list no link.
TEST_F(SrvMonTest, ServerNamesAndConnectionsOfAServerAlone) {
  auto m = monitor("/mon");
  ASSERT_TRUE(m->request(T_MT_MON_SERVER_NAMES_POLL_CALL, {}, -1, {"/..."}));
  std::string polled = m->next_of(T_MT_MON_SERVER_NAMES_POLL_RESULT);
  EXPECT_NE(polled.find(" | [QSserver: "), std::string::npos) << polled;
  ASSERT_TRUE(m->request(T_MT_MON_SERVER_NAMES_POLL_CALL, {}, -1, {"/nothing_here"}));
  EXPECT_EQ(m->next_of(T_MT_MON_SERVER_NAMES_POLL_RESULT), "[] | []");
  ASSERT_TRUE(m->request(T_MT_MON_SERVER_NAMES_SET_WATCH, {}, 1));
  EXPECT_EQ(m->next_of(T_MT_MON_SERVER_NAMES_STATUS), polled + " |  | ");
  ASSERT_TRUE(m->request(T_MT_MON_SERVER_CONN_SET_WATCH, {}, 1));
  EXPECT_EQ(m->next_of(T_MT_MON_SERVER_CONN_STATUS), "[] | [] | [] | [] |  |  |  | ");
  EXPECT_TRUE(said("Client </mon> has started watching server conn.\n"));
  ASSERT_TRUE(m->request(T_MT_MON_SERVER_CONN_POLL_CALL, {}));
  EXPECT_EQ(m->next_of(T_MT_MON_SERVER_CONN_POLL_RESULT), "[] | [] | [] | []");
  EXPECT_TRUE(said("Client </mon> has polled for server conn.\n"));
  ASSERT_TRUE(m->request(T_MT_MON_SERVER_CONN_SET_WATCH, {}, 0));
  EXPECT_TRUE(said("Client </mon> has stopped watching server conn.\n"));
}

// The subject subscribe watch: no priming for a subject nobody receives, a status per receiver
// that starts or stops, the entry dropped with the last one; "@" primes one status per subject
// in scope with receivers, sent to the watcher's own name.
TEST_F(SrvMonTest, SubjectSubscribeWatch) {
  auto m = monitor("/mon");
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"/s/x"}, 1));
  EXPECT_TRUE(said("Client </mon> has started watching receivers for dg </s/x>.\n"));
  EXPECT_TRUE(m->sync().empty());
  auto r1 = monitor("/r1");
  auto r2 = monitor("/r2");
  r1->subscribe("/s/x", 1);
  Received start = m->next();
  EXPECT_EQ(start.type, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS);
  EXPECT_EQ(start.dest, "_client");
  EXPECT_EQ(start.text, "/s/x | [/r1] | /r1 | ");
  r2->subscribe("/s/x", 1);
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS), "/s/x | [/r1,/r2] | /r2 | ");
  r2->subscribe("/s/other", 1);  // another subject: not watched
  EXPECT_TRUE(m->sync().empty());
  r1->subscribe("/s/x", 0);
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS), "/s/x | [/r2] |  | /r1");
  r2->close();
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS), "/s/x | [] |  | /r2");
  // Again: the subject's receivers start from nothing.
  r1->subscribe("/s/x", 1);
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS), "/s/x | [/r1] | /r1 | ");
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"/S/X"}, 1));
  EXPECT_TRUE(said("Client </mon> is already watching receivers for dg </S/X>!\n"));

  r1->subscribe("/s/y", 1);
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"@"}, 1, {"/s/*"}));
  std::vector<Received> primed = m->sync();
  ASSERT_EQ(primed.size(), 2u);
  std::vector<std::string> texts;
  for (const Received &r : primed) {
    EXPECT_EQ(r.dest, "/mon");
    texts.push_back(r.text);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (Strings{"/s/x | [/r1] |  | ", "/s/y | [/r1] |  | "}));
  // Both watches see a change of /s/x.
  r1->subscribe("/s/x", 0);
  std::vector<Received> both = m->sync();
  ASSERT_EQ(both.size(), 2u);
  for (const Received &r : both) EXPECT_EQ(r.text, "/s/x | [] |  | /r1");

  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"/s/x"}, 0));
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"@"}, 0));
  EXPECT_TRUE(said("Client </mon> has stopped watching receivers for dg <@>.\n"));
  r1->subscribe("/s/x", 1);
  EXPECT_TRUE(m->sync().empty());
}

// The client subscribe watch: the watched client's subjects, sorted, at once (sent to the
// watcher's name) and with every subject it starts or stops receiving.
TEST_F(SrvMonTest, ClientSubscribeWatch) {
  auto m = monitor("/mon");
  auto c = monitor("/c1");
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, {"/c1"}, 1));
  Received primed = m->next();
  EXPECT_EQ(primed.type, T_MT_MON_CLIENT_SUBSCRIBE_STATUS);
  EXPECT_EQ(primed.dest, "/mon");
  EXPECT_EQ(primed.text, "/c1 | [/c1] |  | ");
  EXPECT_TRUE(said("Client </mon> has started watching receivers for client </c1>.\n"));
  c->subscribe("/b", 1);
  c->subscribe("/a", 1);
  EXPECT_EQ(m->next_of(T_MT_MON_CLIENT_SUBSCRIBE_STATUS), "/c1 | [/b,/c1] | /b | ");
  EXPECT_EQ(m->next_of(T_MT_MON_CLIENT_SUBSCRIBE_STATUS), "/c1 | [/a,/b,/c1] | /a | ");
  c->subscribe("/b", 0);
  EXPECT_EQ(m->next_of(T_MT_MON_CLIENT_SUBSCRIBE_STATUS), "/c1 | [/a,/c1] |  | /b");
  auto other = monitor("/c2");
  other->subscribe("/a", 1);
  EXPECT_TRUE(m->sync().empty());
  // A watch on a client that is not connected primes nothing.
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, {"/nobody"}, 1));
  EXPECT_TRUE(m->sync().empty());
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, {"/c1"}, 0));
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, {"/c1"}, 0));
  EXPECT_TRUE(said("Client </mon> is not watching receivers for client </c1>!\n"));
  c->subscribe("/b", 1);
  EXPECT_TRUE(m->sync().empty());
}

// The merged polls of a server alone: subject subscribe and client subscribe results hold one
// group per subject or client and come only when there is one.
TEST_F(SrvMonTest, SubscribePolls) {
  auto m = monitor("/mon");
  auto c1 = monitor("/c1");
  auto c2 = monitor("/c2");
  c1->subscribe("/t/x", 1);
  c2->subscribe("/t/x", 1);
  c2->subscribe("/t/*", 1);
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {"/t/x"}));
  // The exact subject, then the wildcard subjects that match it.
  EXPECT_EQ(m->next_of(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT), "/t/x | [/c1,/c2] | /t/* | [/c2]");
  EXPECT_TRUE(said("Client </mon> has polled for dg </t/x> receivers.\n"));
  ASSERT_TRUE(m->request(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {"/nothing/here"}));
  EXPECT_TRUE(m->sync().empty());
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, {"/c2"}));
  EXPECT_EQ(m->next_of(T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT), "/c2 | [/c2,/t/*,/t/x]");
  // "@": every client in scope, each once though two patterns match it.
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, {"@"}, -1, {"/c1", "/c*"}));
  std::string all = m->next_of(T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT);
  EXPECT_TRUE(all == "/c1 | [/c1,/t/x] | /c2 | [/c2,/t/*,/t/x]") << all;
  ASSERT_TRUE(m->request(T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, {"/nobody"}));
  EXPECT_TRUE(m->sync().empty());
  EXPECT_TRUE(said("Client </mon> has polled for client </nobody> receivers.\n"));
}

// Watches of message contents and option polls are served only to a trusted peer: a TCP peer
// gets one console warning per request type, and each refused request is answered with a
// warning message that names it, so that its monitor need not wait; a local peer of the same
// user passes the gate (and meets a request this server does not serve yet).
TEST_F(SrvMonTest, TheTrustGateOfMessageContentsAndOptions) {
  auto remote = monitor("/remote");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(remote->request(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, {"/x", "data"}, 1));
    ASSERT_TRUE(remote->request(T_MT_MON_CLIENT_OPTION_POLL_CALL, {"/x", "trusted_peers"}));
  }
  const std::string why = std::string(" | refused as untrusted: ") + qs::srv::kUntrustedPeer;
  std::vector<Received> answers = remote->sync();
  ASSERT_EQ(answers.size(), 4u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].type, T_MT_WARNING) << i;
    EXPECT_EQ(answers[i].text,
              (i % 2 == 0 ? std::string("mon_client_msg_recv_set_watch") : std::string("mon_client_option_poll_call")) + why)
        << i;
  }
  const std::string refused = ": client </remote> is not a trusted peer: request refused.\n";
  EXPECT_EQ(count("TsrvCbClientMonClientMsgRecvSetWatch" + refused), 1u) << server_->output();
  EXPECT_EQ(count("TsrvCbClientMonClientOptionPollCall" + refused), 1u) << server_->output();
  EXPECT_EQ(count("watching received messages"), 0u);
  EXPECT_EQ(count("not available"), 0u);

  auto local = monitor("/local", "proj", true);
  ASSERT_TRUE(local->request(T_MT_MON_CLIENT_MSG_SEND_SET_WATCH, {"/x", "data"}, 1));
  EXPECT_TRUE(said("Client </local> has started watching sent messages for type <data> for client </x>.\n"));
  EXPECT_EQ(count("</local> is not a trusted peer"), 0u);
}

// What a client may not choose: its sender, project, server sequence number and destination
// servers are the server's to set; a forged request is answered as the client's own.
TEST_F(SrvMonTest, AForgedSenderProjectOrSequenceNumberChangesNothing) {
  auto m = monitor("/mon", "proj");
  auto mine = monitor("/app/mine", "proj");
  auto theirs = monitor("/app/theirs", "other");
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_NAMES_POLL_CALL));
  TipcMsgSetDest(msg, "_server");
  TipcMsgSetSender(msg, "/app/theirs");
  qs::ipc::msg_set_app(msg, "other");
  TipcMsgSetSrvSeqNum(msg, 77);
  TipcMsgSetDestServer(msg, const_cast<T_STR>("/some/server"), T_TRUE);
  Monitor::set_scope(msg, {"/app/*"});
  ASSERT_TRUE(m->send(msg));
  TipcMsgDestroy(msg);
  std::string result = m->next_of(T_MT_MON_CLIENT_NAMES_POLL_RESULT);
  EXPECT_EQ(result.substr(0, result.find(" | ")), "[/app/mine]") << result;
  EXPECT_TRUE(said("Client </mon> has polled for client names.\n"));
  EXPECT_TRUE(theirs->sync().empty());
}

}  // namespace
