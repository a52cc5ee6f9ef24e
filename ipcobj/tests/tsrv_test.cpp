// The server-session object against the real qsserver: the process-wide instance, creating
// and ending the session, publishing to a second process, the result message, callbacks in the
// main loop, the server_msg_send check, the inherited Write, the standard subjects, and the
// values of failed calls.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <string>

#include "srvobjtest.h"

namespace {

using objtest::ChildLines;
using objtest::Count;
using objtest::first_int;
using objtest::int_msg;
using objtest::kPlain;

class SrvObjTest : public objtest::ServerObjTest {
 protected:
  void SetUp() override {
    objtest::ServerObjTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_msg_send"), T_TRUE));
  }
  static T_IPC_SRV_CONN_STATUS session() {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    return s;
  }
};

TEST_F(SrvObjTest, TheInstanceIsOneObjectAndConnectsNothing) {
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_auto_connect"), T_TRUE));
  TipcSrv *a = TipcSrv::Instance();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(TipcSrv::Instance(), a);
  EXPECT_EQ(TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL), a);  // the instance exists: s is not used
  EXPECT_TRUE(a->status);
  EXPECT_EQ(a->ConnStatus(), T_IPC_SRV_CONN_NONE);
  EXPECT_TRUE(a->status);
  // Deleting the instance forgets it: the next Instance() is a new, working object.
  delete a;
  TipcSrv *b = TipcSrv::Instance();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ConnStatus(), T_IPC_SRV_CONN_NONE);
  EXPECT_EQ(session(), T_IPC_SRV_CONN_NONE);
}

TEST_F(SrvObjTest, InstanceCreateMakesASessionOrLeavesTheOneThatExists) {
  struct Case {
    const char *name;
    T_IPC_SRV_CONN_STATUS before;  // made by the library first (none: no session)
    T_IPC_SRV_CONN_STATUS asked;
    T_IPC_SRV_CONN_STATUS after;
  } cases[] = {
      {"no session, full", T_IPC_SRV_CONN_NONE, T_IPC_SRV_CONN_FULL, T_IPC_SRV_CONN_FULL},
      {"no session, warm", T_IPC_SRV_CONN_NONE, T_IPC_SRV_CONN_WARM, T_IPC_SRV_CONN_WARM},
      {"full session, warm asked", T_IPC_SRV_CONN_FULL, T_IPC_SRV_CONN_WARM, T_IPC_SRV_CONN_FULL},
      {"warm session, full asked", T_IPC_SRV_CONN_WARM, T_IPC_SRV_CONN_FULL, T_IPC_SRV_CONN_WARM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before != T_IPC_SRV_CONN_NONE) {
      ASSERT_TRUE(TipcSrvCreate(c.before)) << TutErrStrGet();
    }
    TipcSrv *srv = TipcSrv::InstanceCreate(c.asked);
    ASSERT_NE(srv, nullptr);
    EXPECT_TRUE(srv->status) << TutErrStrGet();
    EXPECT_EQ(srv->ConnStatus(), c.after);
    // Asked again while the instance exists: nothing changes.
    EXPECT_EQ(TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL), srv);
    EXPECT_EQ(session(), c.after);
    delete srv;
    EXPECT_EQ(session(), T_IPC_SRV_CONN_NONE);
  }
}

// A second process subscribes; what SrvWrite and Send(msg, FALSE) publish reaches it, while
// Send(msg, TRUE) with server_msg_send FALSE and the inherited Write send nothing.
// WriteVa of a connection object, with its arguments.
T_BOOL write_va(TipcConn &conn, TipcMt *mt, ...) {
  va_list args;
  va_start(args, mt);
  T_BOOL ok = conn.WriteVa(*mt, args);
  va_end(args);
  return ok;
}

TEST_F(SrvObjTest, PublishingReachesASubscriberInAnotherProcess) {
  ChildLines peer;
  ASSERT_TRUE(peer.start([&](ChildLines &report) {
    if (!point_session("_objtest_peer")) return 2;
    TipcSrv *srv = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
    TipcMt info(static_cast<T_INT4>(T_MT_INFO));
    // A message to itself tells it that the server has its subscription.
    if (srv == nullptr || !srv->status || !srv->SubjectSubscribe("/objtest/news", T_TRUE) ||
        !srv->SubjectSubscribe("/objtest/news") || !srv->SrvWrite("/objtest/news", info, T_FALSE, T_IPC_FT_STR, "self", 0) ||
        !srv->Flush())
      return 3;
    for (;;) {
      TipcMsg &m = srv->Next(20.0);
      if (!srv->status) break;
      T_STR text = nullptr;
      m.Current(0);
      m >> text;
      report.say(std::string(text != nullptr ? text : "?") + " from " + m.Sender());
      if (text != nullptr && std::string(text) == "last") break;
    }
    delete srv;
    return 0;
  }));
  EXPECT_EQ(peer.line(), "self from /_objtest_peer");
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_msg_send"), T_FALSE));
  TipcSrv *srv = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
  ASSERT_TRUE(srv->status) << TutErrStrGet() << server_->output();
  TipcMt info(static_cast<T_INT4>(T_MT_INFO));
  EXPECT_TRUE(srv->SrvWrite("/objtest/news", info, T_FALSE, T_IPC_FT_STR, "hello", 0));
  TipcMsg quiet(T_MT_INFO, "/objtest/news", nullptr), loud(T_MT_INFO, "/objtest/news", nullptr);
  quiet << "quiet";
  loud << "loud";
  EXPECT_TRUE(srv->Send(quiet, T_TRUE));  // checked: server_msg_send FALSE sends nothing
  EXPECT_TRUE(srv->Send(loud, T_FALSE));
  // A write without a destination fails and says where messages for the session go.
  EXPECT_FALSE(srv->Write(info, T_IPC_FT_STR, "never", 0));
  EXPECT_FALSE(srv->status);
  EXPECT_EQ(TutErrNumGet(), T_ERR_OBJ_SRV_WRITE);
  EXPECT_NE(std::string(TutErrStrGet()).find("SrvWrite"), std::string::npos) << TutErrStrGet();
  EXPECT_FALSE(write_va(*srv, &info, T_IPC_FT_STR, "never either", 0));
  EXPECT_FALSE(srv->status);
  EXPECT_NE(std::string(TutErrStrGet()).find("SrvWrite"), std::string::npos) << TutErrStrGet();
  EXPECT_TRUE(srv->SrvWrite("/objtest/news", info, T_FALSE, T_IPC_FT_STR, "last", 0));
  EXPECT_TRUE(srv->Flush());
  EXPECT_EQ(peer.line(), "hello from /_objtest");
  EXPECT_EQ(peer.line(), "loud from /_objtest");
  EXPECT_EQ(peer.line(), "last from /_objtest");
  EXPECT_EQ(peer.wait_exit(), 0) << server_->output();
}

// The result message of the session's reading calls, and process callbacks in the main loop.
TEST_F(SrvObjTest, ReadingCallsAndCallbacksThroughTheSession) {
  TipcSrv *srv = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
  ASSERT_TRUE(srv->status) << TutErrStrGet();
  EXPECT_STRNE(srv->Node(), "");
  EXPECT_TRUE(srv->status);
  EXPECT_STREQ(srv->UniqueDatagroup(), srv->UniqueSubject());
  EXPECT_TRUE(srv->SubjectSubscribe("/objtest/self", T_TRUE));
  TipcMt plain(kPlain), info(static_cast<T_INT4>(T_MT_INFO));
  for (T_INT4 v : {1, 2}) EXPECT_TRUE(srv->SrvWrite("/objtest/self", plain, T_TRUE, T_IPC_FT_INT4, v, 0));
  EXPECT_TRUE(srv->SrvWrite("/objtest/self", info, T_TRUE, T_IPC_FT_STR, "typed", 0));
  EXPECT_TRUE(srv->Flush());
  // SearchType takes the info message out from behind the other two.
  TipcMsg &typed = srv->SearchType(10.0, info);
  ASSERT_TRUE(srv->status);
  T_STR text = nullptr;
  typed.Current(0);
  typed >> text;
  EXPECT_STREQ(text, "typed");
  TipcMsg &first = srv->Next(10.0);
  ASSERT_TRUE(srv->status);
  EXPECT_EQ(first_int(first), 1);
  TipcMsg kept(first);
  TipcMsg &second = srv->Next(10.0);
  EXPECT_EQ(first_int(second), 2);
  EXPECT_EQ(first_int(kept), 1);
  EXPECT_EQ(kept.RefCount(), 1);
  EXPECT_TRUE(srv->Next(0.0).Vacant());
  EXPECT_FALSE(srv->status);

  // Insert hands the message to the session's queue.
  TipcMsg local = int_msg(kPlain, 40);
  EXPECT_TRUE(srv->Insert(local, 0));
  EXPECT_TRUE(local.Vacant());
  EXPECT_EQ(srv->NumQueued(), 1);
  EXPECT_EQ(first_int(srv->Next(0.0)), 40);

  Count count;
  T_CB cb = srv->ProcessCbCreate(plain, Count::process, &count);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(srv->ProcessCbLookup(plain, Count::process, &count), cb);
  EXPECT_TRUE(srv->SrvWrite("/objtest/self", plain, T_TRUE, T_IPC_FT_INT4, 3, 0));
  EXPECT_TRUE(srv->Flush());
  EXPECT_TRUE(qstest::wait_until([&] {
    srv->MainLoop(0.0);
    return count.calls >= 1;
  })) << server_->output();
  EXPECT_EQ(count.last, 3);

  // Subscriptions and their load-balancing flag.
  T_BOOL subscribed = T_FALSE;
  EXPECT_TRUE(srv->SubjectSubscribeLb("/objtest/unbalanced", T_TRUE, T_FALSE));
  EXPECT_FALSE(srv->SubjectSubscribeLb("/objtest/unbalanced", &subscribed));
  EXPECT_TRUE(srv->status);
  EXPECT_TRUE(subscribed);
  EXPECT_FALSE(srv->SubjectSubscribeLb("/objtest/never", &subscribed));
  EXPECT_FALSE(subscribed);
  EXPECT_TRUE(srv->SubjectSubscribeLb("/objtest/balanced", T_TRUE, T_TRUE));
  EXPECT_TRUE(srv->SubjectSubscribeLb("/objtest/balanced", &subscribed));
  EXPECT_TRUE(subscribed);
  EXPECT_TRUE(srv->DgRecv("/objtest/self"));
  EXPECT_TRUE(srv->DgRecv("/objtest/self", T_FALSE));
  EXPECT_FALSE(srv->SubjectSubscribe("/objtest/self"));
}

// The standard subjects: the time subject only when asked for (the library's call takes the
// two flags the other way round).
TEST_F(SrvObjTest, StandardSubjectsWithAndWithoutTheTimeSubject) {
  TipcSrv *srv = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
  ASSERT_TRUE(srv->status);
  qstest::OutputCapture out;
  EXPECT_TRUE(TipcSrv::StdSubjectSetSubscribe(T_TRUE, T_FALSE));
  EXPECT_TRUE(srv->SubjectSubscribe("/_all"));
  EXPECT_FALSE(srv->SubjectSubscribe("/_time"));
  EXPECT_NE(out.text().find("Start subscribing to subject </_all>.\n"), std::string::npos) << out.text();
  EXPECT_TRUE(TipcSrv::StdDgSetRecv(T_TRUE, T_TRUE));
  EXPECT_TRUE(srv->SubjectSubscribe("/_time"));
  EXPECT_TRUE(TipcSrv::StdSubjectSetSubscribe(T_FALSE, T_TRUE));
  EXPECT_FALSE(srv->SubjectSubscribe("/_all"));
  EXPECT_FALSE(srv->SubjectSubscribe("/_time"));
}

// Deleting any TipcSrv object ends the session while the instance exists, and leaves it alone
// when there is none.
TEST_F(SrvObjTest, DeletingTheObjectsEndsTheSession) {
  TipcSrv *instance = TipcSrv::InstanceCreate(T_IPC_SRV_CONN_FULL);
  ASSERT_EQ(session(), T_IPC_SRV_CONN_FULL);
  {
    TipcSrv other(T_IPC_SRV_CONN_FULL, T_FALSE);
    EXPECT_EQ(other.ConnStatus(), T_IPC_SRV_CONN_FULL);  // the same session
  }
  EXPECT_EQ(session(), T_IPC_SRV_CONN_NONE);
  EXPECT_TRUE(instance->Create(T_IPC_SRV_CONN_FULL));
  delete instance;
  EXPECT_EQ(session(), T_IPC_SRV_CONN_NONE);
  {
    TipcSrv alone(T_IPC_SRV_CONN_FULL, T_TRUE);
    EXPECT_TRUE(alone.status);
    EXPECT_EQ(session(), T_IPC_SRV_CONN_FULL);
  }
  EXPECT_EQ(session(), T_IPC_SRV_CONN_FULL);
  EXPECT_TRUE(TipcSrv::Destroy(T_IPC_SRV_CONN_NONE));
  EXPECT_EQ(session(), T_IPC_SRV_CONN_NONE);
}

// Without a session (and without automatic connection) every call fails with error 502 and
// the getters give the values decided for them.
TEST_F(SrvObjTest, CallsWithoutASessionFail) {
  TipcSrv *srv = TipcSrv::Instance();
  struct Case {
    const char *name;
    std::function<std::string()> call;
    std::string value;
  } cases[] = {
      {"GmdNumPending", [&] { return std::to_string(srv->GmdNumPending()); }, "0"},
      {"SubjectSubscribe", [&] { return std::to_string(srv->SubjectSubscribe("/x")); }, "0"},
      {"SubjectSubscribeLb", [&] {
         T_BOOL sub = T_FALSE;
         return std::to_string(srv->SubjectSubscribeLb("/x", &sub));
       }, "0"},
      {"Node", [&] { return std::string(srv->Node()); }, ""},
      {"AutoFlushSize", [&] { return std::to_string(srv->AutoFlushSize()); }, "-1"},
      {"Flush", [&] { return std::to_string(srv->Flush()); }, "0"},
      {"Next", [&] { return std::to_string(srv->Next(0.0).Vacant()); }, "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TutErrNumSet(0);
    EXPECT_EQ(c.call(), c.value);
    EXPECT_FALSE(srv->status);
    EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  }
  EXPECT_EQ(srv->ConnStatus(), T_IPC_SRV_CONN_NONE);
  EXPECT_TRUE(srv->status);
  // The class-level calls return the library's results.
  TipcMt plain(kPlain);
  EXPECT_TRUE(TipcSrv::LogAddMt(T_IPC_SRV_LOG_DATA, plain));
  EXPECT_TRUE(TipcSrv::LogRemoveMt(T_IPC_SRV_LOG_DATA, plain));
  EXPECT_TRUE(TipcSrv::IsRunning());
}

}  // namespace
