// The monitor's model, callback lists and command glue in process without a window system,
// against a real qsserver and real test clients: the maps fill from the names statuses, a
// killed client turns inactive and one back in time is active again, a warm disconnect keeps
// the servers and a full one forgets them; the callback list's cases; `create`, `send` (the
// test client prints what came) and the forms of `disconnect` by their exact output; the
// commands the monitor removes are unknown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "peer.h"
#include "qscblist.h"
#include "qsmmon.h"
#include "qsmoncmd.h"
#include "qsmondoc.h"
#include "qstest.h"
#include "srvproc.h"

namespace {

using Clock = std::chrono::steady_clock;

class ModelTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    static bool started = [] {
      TutInit("qsmon");
      TutOptionCreate("monitor_poll_timeout", T_OPT_TYPE_NUMERIC);
      TmonCommandInit();
      return true;
    }();
    (void)started;
    TutCommandParseStr("setopt monitor_poll_timeout 0.2");
    ASSERT_TRUE(TutOptionSetEnum(TutOptionLookup("command_feedback"), "always"));
    server_ = srvtest::test_server();
    ASSERT_TRUE(server_->serve()) << server_->output();
    ASSERT_TRUE(srvtest::client_session_options("local:_node:QSSERVER", "/zebmon"));
    doc_ = std::make_unique<CQsmonDoc>();
    ASSERT_NE(TipcSrvCreateCbCreate(QsmServerCreateCb, &mon()), nullptr);
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
    doc_.reset();
    clients_.clear();
    server_.reset();
    qstest::QsTest::TearDown();
  }
  QsmMon &mon() { return doc_->GetQsmMon(); }

  // Runs the dispatch session (as the window program does between requests) until the
  // condition holds or the deadline passes.
  static bool pump_until(const std::function<bool()> &cond, double seconds = 20) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (cond()) return true;
      if (Clock::now() > end) return false;
      if (TipcSrvGetConn() != nullptr) TipcSrvMainLoop(0.05);
      else TipcSessionMainLoop(TmonSessionCreate(), 0.05);
    }
  }
  qstest::PeerProcess &client(const std::string &name) {
    clients_.push_back(std::make_unique<qstest::PeerProcess>());
    qstest::PeerProcess &p = *clients_.back();
    EXPECT_TRUE(p.start({"local:_node:QSSERVER", "--unique=" + name}, QS_TEST_SESSION));
    EXPECT_TRUE(p.wait_line("ready")) << server_->output();
    return p;
  }
  bool client_is(const char *name, bool active) {
    CQsMonClient c;
    return mon().Get(c, name) && (c.IsActive() != 0) == active;
  }
  static std::string run(const std::string &line) {
    qstest::OutputCapture out;
    TutCommandParseStr(line.c_str());
    return out.text();
  }
  static std::string help(const char *command) {
    qstest::OutputCapture out;
    TutCommandHelpPrint(command);
    return out.text();
  }
  static T_IPC_SRV_CONN_STATUS status() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    return s;
  }

  std::unique_ptr<srvtest::ServerProcess> server_;
  std::unique_ptr<CQsmonDoc> doc_;
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients_;
};

TEST_F(ModelTest, MapsFollowTheNamesStatusesAndTheConnection) {
  client("/zm_a");
  qstest::PeerProcess &b = client("/zm_b");
  ASSERT_TRUE(mon().Connect(T_IPC_SRV_CONN_FULL)) << server_->output();
  EXPECT_TRUE(mon().IsConnected());
  EXPECT_TRUE(pump_until([&] { return client_is("/zm_a", true) && client_is("/zm_b", true) && mon().GetServerCount() == 1; }))
      << "clients " << mon().GetClientCount() << " servers " << mon().GetServerCount();
  CQsMonServer s;
  mon().Rewind(s);
  ASSERT_TRUE(mon().Get(s));
  EXPECT_TRUE(s.IsActive());
  EXPECT_EQ(s.GetType(), 'S');
  CQsMonClient c;
  ASSERT_TRUE(mon().Get(c, "/zm_a"));
  EXPECT_EQ(c.GetServerName(), s.GetName()) << "a client sits under its own server";
  EXPECT_EQ(c.GetType(), 'C');
  EXPECT_GE(mon().GetProjectNames().GetSize(), 1);

  // A killed client turns inactive (its deactivation time set); started again within the
  // object timeout it is active again and the inactive count goes back.
  kill(b.pid(), SIGKILL);
  ASSERT_TRUE(pump_until([&] { return client_is("/zm_b", false); }));
  EXPECT_EQ(mon().GetInactiveClientCount(), 1);
  ASSERT_TRUE(mon().Get(c, "/zm_b"));
  EXPECT_NE(c.GetDeactiveTime(), 0);
  b.stop();
  client("/zm_b");
  ASSERT_TRUE(pump_until([&] { return client_is("/zm_b", true); }));
  EXPECT_EQ(mon().GetInactiveClientCount(), 0);

  // Warm: the servers stay, the clients go, the model is not connected.
  mon().Disconnect(T_IPC_SRV_CONN_WARM);
  EXPECT_FALSE(mon().IsConnected());
  EXPECT_FALSE(TmonIsInSession());
  EXPECT_EQ(mon().GetServerCount(), 1);
  EXPECT_EQ(mon().GetClientCount(), 0);
  // Full again: the watches come back (replayed by the library) and fill the clients.
  ASSERT_TRUE(mon().Connect(T_IPC_SRV_CONN_FULL));
  EXPECT_TRUE(TmonIsInSession());
  EXPECT_TRUE(pump_until([&] { return client_is("/zm_a", true) && client_is("/zm_b", true); }));
  // Full disconnect: everything goes.
  mon().Disconnect(T_IPC_SRV_CONN_NONE);
  EXPECT_EQ(mon().GetServerCount(), 0);
  EXPECT_EQ(mon().GetClientCount(), 0);
  EXPECT_EQ(mon().GetInactiveServerCount(), 0);
}

// Names statuses built by hand: replacing, reactivating, unequal lists and created names
// missing from the list.
TEST_F(ModelTest, NamesStatusesEdgeCases) {
  auto server_status = [](std::vector<const char *> names, std::vector<const char *> infos, const char *created,
                          const char *destroyed) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SERVER_NAMES_STATUS));
    const char *none[] = {""};
    TipcMsgAppendStrArray(m, const_cast<T_STR *>(names.empty() ? none : names.data()), static_cast<T_INT4>(names.size()));
    TipcMsgAppendStrArray(m, const_cast<T_STR *>(infos.empty() ? none : infos.data()), static_cast<T_INT4>(infos.size()));
    TipcMsgAppendStr(m, const_cast<T_STR>(created));
    TipcMsgAppendStr(m, const_cast<T_STR>(destroyed));
    return m;
  };
  auto apply = [&](T_IPC_MSG m) {
    qstest::OutputCapture out;
    mon().ServerNames(m);
    TipcMsgDestroy(m);
    return out.text();
  };
  EXPECT_EQ(apply(server_status({"s1", "s2"}, {"i1", "i2"}, "", "")), "");
  EXPECT_EQ(mon().GetServerCount(), 2);
  EXPECT_EQ(apply(server_status({"s1", "s2"}, {"i1", "i2"}, "", "s2")), "");
  EXPECT_EQ(mon().GetInactiveServerCount(), 1);
  // Destroyed twice counts once; created again reactivates it.
  apply(server_status({"s1"}, {"i1"}, "", "s2"));
  EXPECT_EQ(mon().GetInactiveServerCount(), 1);
  apply(server_status({"s1", "s2"}, {"i1", "i2"}, "s2", ""));
  CQsMonServer s;
  ASSERT_TRUE(mon().Get(s, "s2"));
  EXPECT_TRUE(s.IsActive());
  EXPECT_EQ(s.GetDeactiveTime(), 0);
  EXPECT_EQ(mon().GetInactiveServerCount(), 0);
  // A created name missing from an empty list: no read past the list, an empty info.
  EXPECT_EQ(apply(server_status({}, {}, "s3", "")), "");
  ASSERT_TRUE(mon().Get(s, "s3"));
  EXPECT_EQ(s.GetInfoStr(), "");
  // Lists of unequal length are unreadable: the model does not change.
  EXPECT_EQ(apply(server_status({"s4", "s5"}, {"i4"}, "", "")), "Error next\n");
  EXPECT_FALSE(mon().Get(s, "s4"));
  // A full list that no longer names a server leaves it as it was.
  apply(server_status({"s1"}, {"i1"}, "", ""));
  EXPECT_TRUE(mon().Get(s, "s2"));
  // A status cut short.
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SERVER_NAMES_STATUS));
  T_STR one[] = {const_cast<T_STR>("x")};
  TipcMsgAppendStrArray(m, one, 1);
  EXPECT_EQ(apply(m), "Error next\n");
}

void never_called(T_PTR, T_CB_DATA, T_PTR) {}

TEST_F(ModelTest, CallbackListAddsOnceSkipsUnknownTypesAndEmptiesWithoutAConnection) {
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  CQsCbList list;
  int arg = 0;
  EXPECT_EQ(list.Add(T_MT_MON_CLIENT_TIME_STATUS, never_called, &arg), 0);
  EXPECT_EQ(list.Add(T_MT_MON_CLIENT_TIME_STATUS, never_called, &arg), 0);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_NE(TipcSrvProcessCbLookup(TipcMtLookupByNum(T_MT_MON_CLIENT_TIME_STATUS), never_called, &arg), nullptr);
  EXPECT_EQ(list.Add(987654, never_called, &arg), 0) << "no type of that number";
  EXPECT_EQ(list.GetCount(), 1);
  list.DeleteAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(TipcSrvProcessCbLookup(TipcMtLookupByNum(T_MT_MON_CLIENT_TIME_STATUS), never_called, &arg), nullptr);
  // Without a connection nothing is destroyed (the callbacks went with it), the list empties.
  EXPECT_EQ(list.Add(T_MT_MON_CLIENT_TIME_STATUS, never_called, &arg), 0);
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  list.DeleteAll();
  EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(ModelTest, DisconnectFormsByTheirOutput) {
  const std::string usage = "Command Usage:\n" + help("disconnect");
  ASSERT_TRUE(mon().Connect(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(run("disconnect warm"), "ERROR: Don't know how to disconnect <warm>\n" + usage);
  EXPECT_EQ(run("disconnect full now"), "disconnect: too many arguments.\n" + usage);
  EXPECT_EQ(status(), T_IPC_SRV_CONN_FULL);
  EXPECT_EQ(run("disconnect"), "Disconnecting (warm) from QSserver.\n");
  EXPECT_EQ(status(), T_IPC_SRV_CONN_WARM);
  EXPECT_FALSE(mon().IsConnected());
  EXPECT_FALSE(TmonIsInSession());
  EXPECT_EQ(run("disconnect FULL"), "Disconnecting (full) from QSserver.\n");
  EXPECT_EQ(status(), T_IPC_SRV_CONN_NONE);
  EXPECT_EQ(run("disconnect"), "disconnect: not connected.\n");
  // Full does not look first: the destroy fails and says so.
  EXPECT_EQ(run("disconnect full"), "Disconnecting (full) from QSserver.\nCannot (full) destroy connection to QSserver.\n");
}

TEST_F(ModelTest, RemovedCommandsAreUnknown) {
  // The interpreter's answer to a command it does not have (an alias such as exit for quit
  // names the command it stands for).
  std::string unknown = run("zz_no_such_command");
  const size_t name_at = unknown.find("<zz_no_such_command>");
  ASSERT_NE(name_at, std::string::npos) << unknown;
  const std::string head = unknown.substr(0, name_at + 1);
  const std::string tail = unknown.substr(name_at + std::string("<zz_no_such_command").size());
  for (const char *c : {"exit", "quit", "pwd", "sh", "cd", "sh ls", "cd /"}) {
    std::string got = run(c);
    EXPECT_EQ(got.rfind(head, 0), 0u) << c << ": " << got;
    EXPECT_NE(got.find(tail), std::string::npos) << c << ": " << got;
  }
}

TEST_F(ModelTest, CreateAndSendReachATestClient) {
  qstest::PeerProcess &p = client("/zm_recv");
  ASSERT_TRUE(p.send_line("mt zm_text 7101 str"));
  ASSERT_TRUE(p.wait_line("ok mt"));
  ASSERT_TRUE(p.send_line("sub /zm_subj"));
  ASSERT_TRUE(p.wait_line("ok sub"));
  // No connection guard: create works without a server connection.
  EXPECT_EQ(run("create msg_type zm_text 7101 str delivery_mode some priority 3 user_prop 9"),
            "Created message type <zm_text> successfully.\n");
  T_IPC_MT mt = TipcMtLookup("zm_text");
  ASSERT_NE(mt, nullptr);
  T_IPC_DELIVERY_MODE mode = T_IPC_DELIVERY_BEST_EFFORT;
  T_INT4 prop = 0;
  TipcMtGetDeliveryMode(mt, &mode);
  TipcMtGetUserProp(mt, &prop);
  EXPECT_EQ(mode, T_IPC_DELIVERY_SOME);
  EXPECT_EQ(prop, 9);
  for (const char *kw : {"lb_mode round_robin", "header_encode"}) {
    std::string word = std::string(kw).substr(0, std::string(kw).find(' '));
    EXPECT_EQ(run(std::string("create msg_type zm_other 7102 str ") + kw), "ERROR: Unknown property <" + word + ">.\n");
    EXPECT_EQ(TipcMtLookup("zm_other"), nullptr);
  }
  ASSERT_TRUE(mon().Connect(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(run("send zm_text /zm_subj hello"), "Sent zm_text message to /zm_subj subject.\n");
  std::vector<std::string> seen;
  std::string line;
  for (int i = 0; i < 50 && line.rfind("msg zm_text", 0) != 0; ++i) line = p.read_line(20);
  EXPECT_NE(line.find("zm_text"), std::string::npos) << line;
  EXPECT_NE(line.find("/zm_subj"), std::string::npos) << line;
  EXPECT_NE(line.find("hello"), std::string::npos) << line;
  // And the other way: the test client sends in the same form.
  ASSERT_TRUE(p.send_line("sendmsg zm_text /zebmon \"from the client\""));
  ASSERT_TRUE(p.wait_line("ok sendmsg"));
}

// Over TCP without trusted_peers the monitor is not trusted: a request the server refuses is
// shown as one line naming it, not left to wait for an answer that never comes.
TEST_F(ModelTest, ARequestRefusedAsUntrustedIsShown) {
  client("/zm_watched");
  ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(server_->tcp_port()), "/zebmon"));
  ASSERT_TRUE(mon().Connect(T_IPC_SRV_CONN_FULL)) << server_->output();
  ASSERT_TRUE(pump_until([&] { return client_is("/zm_watched", true); }));
  qstest::OutputCapture out;
  ASSERT_TRUE(TipcMonClientOptionPoll(const_cast<T_STR>("/zm_watched"), const_cast<T_STR>("server_names")));
  ASSERT_TRUE(TipcMonClientMsgRecvSetWatch(const_cast<T_STR>("/zm_watched"), const_cast<T_STR>("info"), T_TRUE));
  zebmon::FlushAndDispatch();
  const std::string why = " refused as untrusted: Peer is not trusted (";
  EXPECT_TRUE(pump_until([&] {
    return out.text().find("ERROR: QSserver: <mon_client_option_poll_call>" + why) != std::string::npos &&
           out.text().find("ERROR: QSserver: <mon_client_msg_recv_set_watch>" + why) != std::string::npos;
  })) << out.text();
  // One line per refused request (the callback is there once, also after a reconnection).
  mon().Disconnect(T_IPC_SRV_CONN_WARM);
  ASSERT_TRUE(mon().Connect(T_IPC_SRV_CONN_FULL));
  ASSERT_TRUE(TipcMonClientOptionPoll(const_cast<T_STR>("/zm_watched"), const_cast<T_STR>("server_names")));
  zebmon::FlushAndDispatch();
  auto polls = [&] {
    size_t n = 0;
    for (size_t at = out.text().find("<mon_client_option_poll_call>"); at != std::string::npos;
         at = out.text().find("<mon_client_option_poll_call>", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(pump_until([&] { return polls() >= 2; })) << out.text();
  EXPECT_EQ(polls(), 2u) << out.text();
}

}  // namespace
