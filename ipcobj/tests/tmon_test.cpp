// The monitoring objects against the real qsserver: a watch started through one object is the
// library's (another object sees it) and the server answers it; a client poll is answered by a
// real client process, for the name the caller's string holds at the time of the call.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "srvobjtest.h"

namespace {

using objtest::ChildLines;

using MonObjTest = objtest::ServerObjTest;

// The messages of one type the session processed, each as its first string field.
struct Answers {
  std::vector<std::string> firsts;
  static void record(T_PTR, T_CB_DATA data, T_PTR arg) {
    T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
    TipcMsg m(msg);
    m.Current(0);
    T_IPC_FT ft = T_IPC_FT_INVALID;
    std::string first = "?";
    if (m.NextType(&ft) && ft == T_IPC_FT_STR) {
      T_STR s = nullptr;
      m >> s;
      first = s != nullptr ? s : "?";
    } else if (ft == T_IPC_FT_STR_ARRAY) {
      T_STR *names = nullptr;
      T_INT4 n = 0;
      m >> names >> GetSize(&n);
      first.clear();
      for (T_INT4 i = 0; i < n; ++i) first += std::string(i ? " " : "") + names[i];
    }
    static_cast<Answers *>(arg)->firsts.push_back(first);
  }
  bool wait_for(TipcSrv &srv, size_t n) {
    return qstest::wait_until([&] {
      srv.MainLoop(0.0);
      return firsts.size() >= n;
    });
  }
};

TEST_F(MonObjTest, AWatchThroughOneObjectIsSeenByAnotherAndAnswered) {
  TipcSrv *srv = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
  ASSERT_TRUE(srv->status) << TutErrStrGet();
  Answers status;
  TipcMt names_status(static_cast<T_INT4>(T_MT_MON_CLIENT_NAMES_STATUS));
  ASSERT_NE(srv->ProcessCbCreate(names_status, Answers::record, &status), nullptr);
  TipcMon one, other;
  EXPECT_TRUE(one.status);
  EXPECT_FALSE(other.ClientNamesWatch());
  EXPECT_TRUE(other.status);
  EXPECT_TRUE(one.ClientNamesWatch(T_TRUE));
  EXPECT_TRUE(other.ClientNamesWatch());
  EXPECT_TRUE(srv->Flush());
  ASSERT_TRUE(status.wait_for(*srv, 1)) << server_->output();
  EXPECT_NE(status.firsts[0].find("/_objtest"), std::string::npos) << status.firsts[0];
  // Starting it again is refused (error 11), through any object.
  EXPECT_FALSE(other.ClientNamesWatch(T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_SAME);
  EXPECT_EQ(one.AppNamesWatch(), one.ProjectNamesWatch());
  EXPECT_TRUE(other.ClientNamesWatch(T_FALSE));
  EXPECT_FALSE(one.ClientNamesWatch());
  qstest::OutputCapture out;
  EXPECT_TRUE(one.PrintWatch(TutOut));
  EXPECT_EQ(out.text(), "Not watching anything.\n");
}

// A client poll goes to the client the name names when the call is made.
TEST_F(MonObjTest, AClientPollIsAnsweredByTheClientNamedAtTheCall) {
  ChildLines peer;
  ASSERT_TRUE(peer.start([&](ChildLines &report) {
    if (!point_session("_objtest_peer")) return 2;
    TipcSrv *srv = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
    if (srv == nullptr || !srv->status) return 3;
    report.say("up");
    // Answers polls until the session ends.
    while (srv->MainLoop(-1.0)) {
    }
    delete srv;
    return 0;
  }));
  ASSERT_EQ(peer.line(), "up");
  TipcSrv *srv = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
  ASSERT_TRUE(srv->status);
  Answers general;
  TipcMt result(static_cast<T_INT4>(T_MT_MON_CLIENT_GENERAL_POLL_RESULT));
  ASSERT_NE(srv->ProcessCbCreate(result, Answers::record, &general), nullptr);
  char name[] = "/_objtest_nobody";
  TipcMonClient client(name);
  EXPECT_TRUE(client.status);
  std::strcpy(name, "/_objtest_peer");
  EXPECT_TRUE(client.GeneralPoll());
  EXPECT_TRUE(srv->Flush());
  ASSERT_TRUE(general.wait_for(*srv, 1)) << server_->output();
  EXPECT_EQ(general.firsts[0], "/_objtest_peer");
  // The watch kept under the name of the call.
  EXPECT_TRUE(client.TimeWatch(T_TRUE));
  TipcMonClient same("/_objtest_peer");
  EXPECT_TRUE(same.TimeWatch());
  EXPECT_TRUE(same.TimeWatch(T_FALSE));
}

TEST_F(MonObjTest, AMonitoredClientWithoutANameFails) {
  TipcMonClient nobody(nullptr);
  EXPECT_FALSE(nobody.status);
  EXPECT_FALSE(nobody.TimeWatch());
  EXPECT_FALSE(nobody.status);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(nobody.GeneralPoll());
  TipcMonServer no_server(nullptr);
  EXPECT_FALSE(no_server.status);
  EXPECT_FALSE(no_server.TimePoll());
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TipcMon mon;
  EXPECT_STRNE(mon.IdentStr(), "");
  EXPECT_TRUE(mon.IdentStr("objtest monitor"));
  EXPECT_STREQ(mon.IdentStr(), "objtest monitor");
}

}  // namespace
