// The connection classes: pairs over TCP, the local link and link names, each with a forked
// peer that plays the other end through the binding's client classes; the result message,
// insertion, search, remote calls and callbacks; ownership; DECnet; failed connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "objtest.h"
#include "srvproc.h"

namespace {

using objtest::ChildLines;
using objtest::Count;
using objtest::first_int;
using objtest::int_msg;
using objtest::kCall;
using objtest::kPlain;
using objtest::kReply;

// One way to make a pair: the listening object, its Accept, and the client object the peer
// makes from the address the listener gives.
struct Kind {
  const char *name;
  std::function<std::unique_ptr<TipcConn>(std::string &address)> listen;
  std::function<TipcConn *(TipcConn &)> accept;
  std::function<std::unique_ptr<TipcConn>(const std::string &address)> connect;
};

std::vector<Kind> kinds() {
  return {
      {"tcp",
       [](std::string &address) {
         auto s = std::make_unique<TipcTcpServer>(0);
         address = std::to_string(objtest::bound_port(s->Socket()));
         return std::unique_ptr<TipcConn>(std::move(s));
       },
       [](TipcConn &l) -> TipcConn * { return static_cast<TipcTcpServer &>(l).Accept(); },
       [](const std::string &address) {
         return std::unique_ptr<TipcConn>(new TipcTcpClient("127.0.0.1", std::stoi(address)));
       }},
      {"local",
       [](std::string &address) {
         address = "objtest_local";
         return std::unique_ptr<TipcConn>(new TipcLocalServer(address.c_str()));
       },
       [](TipcConn &l) -> TipcConn * { return static_cast<TipcLocalServer &>(l).Accept(); },
       [](const std::string &address) { return std::unique_ptr<TipcConn>(new TipcLocalClient(address.c_str())); }},
      {"link name",
       [](std::string &address) {
         auto s = std::make_unique<TipcConnServer>("tcp:_node:0");
         address = "tcp:127.0.0.1:" + std::to_string(objtest::bound_port(s->Socket()));
         return std::unique_ptr<TipcConn>(std::move(s));
       },
       [](TipcConn &l) { return static_cast<TipcConnServer &>(l).Accept(); },
       [](const std::string &address) { return std::unique_ptr<TipcConn>(new TipcConnClient(address.c_str())); }},
  };
}

class ConnObjTest : public objtest::ObjTest {
 protected:
  void SetUp() override {
    objtest::ObjTest::SetUp();
    std::filesystem::create_directories(TutGetSocketDir());
  }
  // Starts a peer for the listener and accepts it; the accepted object, or NULL.
  static TipcConn *join(const Kind &kind, TipcConn &listener, const std::string &address, ChildLines &peer) {
    if (!peer.start([&](ChildLines &report) {
          std::unique_ptr<TipcConn> conn = kind.connect(address);
          return objtest::serve_peer(*conn, report);
        }))
      return nullptr;
    TipcConn *accepted = kind.accept(listener);
    return peer.line() == "up" ? accepted : nullptr;
  }
};

// Looks for the message whose first int4 is *arg.
T_BOOL has_value(T_IPC_CONN, T_IPC_MSG msg, T_PTR arg) {
  T_INT4 v = 0;
  TipcMsgSetCurrent(msg, 0);
  return TipcMsgNextInt4(msg, &v) && v == *static_cast<T_INT4 *>(arg) ? T_TRUE : T_FALSE;
}

TEST_F(ConnObjTest, PairsExchangeMessagesThroughTheResultMessage) {
  // Sending ignores server_msg_send on a plain connection: both check values make the call.
  ASSERT_TRUE(TutOptionSetBool(TutOptionLookup("server_msg_send"), T_FALSE));
  for (const Kind &kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::string address;
    std::unique_ptr<TipcConn> listener = kind.listen(address);
    ASSERT_TRUE(listener->status) << TutErrStrGet();
    ChildLines peer;
    std::unique_ptr<TipcConn> conn(join(kind, *listener, address, peer));
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(listener->status);
    EXPECT_TRUE(conn->status);
    EXPECT_STRNE(conn->Node(), "");
    EXPECT_GT(conn->Pid(), 0);

    TipcMsg five = int_msg(kPlain, 5), six = int_msg(kPlain, 6);
    EXPECT_TRUE(conn->Send(five, T_TRUE));
    EXPECT_TRUE(conn->Send(six, T_FALSE));
    EXPECT_TRUE(conn->Flush());
    // The result of Next stays valid until the next Next; a copy keeps its message longer.
    TipcMsg &first = conn->Next(10.0);
    ASSERT_TRUE(conn->status);
    EXPECT_EQ(first_int(first), 5);
    TipcMsg kept(first);
    EXPECT_EQ(kept.RefCount(), 2);
    TipcMsg &second = conn->Next(10.0);
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(first_int(second), 6);
    EXPECT_EQ(kept.RefCount(), 1);
    EXPECT_EQ(first_int(kept), 5);
    // Nothing queued: a vacant result.
    TipcMsg &none = conn->Next(0.0);
    EXPECT_FALSE(conn->status);
    EXPECT_TRUE(none.Vacant());

    // A remote call gets its reply.
    TipcMsg call = int_msg(kCall, 41);
    TipcMsg &reply = conn->SendRpc(call, 10.0);
    ASSERT_TRUE(conn->status) << TutErrStrGet();
    EXPECT_EQ(reply.Type().Num(), kReply);
    EXPECT_EQ(first_int(reply), 42);

    // Insert vacates its message on success and keeps it on failure; Search and SearchType
    // take what they match out of the queue.
    TipcMsg seventy = int_msg(kPlain, 70);
    EXPECT_TRUE(conn->Insert(seventy, -1));
    EXPECT_TRUE(seventy.Vacant());
    EXPECT_EQ(conn->NumQueued(), 1);
    TipcMsg beyond = int_msg(kPlain, 71);
    EXPECT_FALSE(conn->Insert(beyond, 5));
    EXPECT_FALSE(conn->status);
    EXPECT_FALSE(beyond.Vacant());
    TipcMsg another_call = int_msg(kCall, 9);
    EXPECT_TRUE(conn->Send(another_call, T_FALSE) && conn->Flush());
    TipcMt reply_type(kReply);
    TipcMsg &typed = conn->SearchType(10.0, reply_type);
    ASSERT_TRUE(conn->status);
    EXPECT_EQ(first_int(typed), 10);
    T_INT4 wanted = 70;
    TipcMsg &found = conn->Search(10.0, has_value, &wanted);
    ASSERT_TRUE(conn->status);
    EXPECT_EQ(first_int(found), 70);
    EXPECT_EQ(conn->NumQueued(), 0);

    // Process callbacks run in the main loop.
    Count count;
    TipcMt plain(kPlain);
    T_CB cb = conn->ProcessCbCreate(plain, Count::process, &count);
    ASSERT_NE(cb, nullptr);
    EXPECT_TRUE(conn->status);
    EXPECT_EQ(conn->ProcessCbLookup(plain, Count::process, &count), cb);
    EXPECT_EQ(conn->ProcessCbLookup(plain, Count::process, nullptr), nullptr);
    EXPECT_FALSE(conn->status);
    TipcMsg eight = int_msg(kPlain, 8);
    EXPECT_TRUE(conn->Send(eight, T_FALSE) && conn->Flush());
    EXPECT_TRUE(qstest::wait_until([&] {
      conn->MainLoop(0.0);
      return count.calls >= 1;
    }));
    EXPECT_EQ(count.last, 8);
    TipcMsg processed = int_msg(kPlain, 9);
    EXPECT_TRUE(conn->Process(processed));
    EXPECT_EQ(count.last, 9);

    // The end of the accepted connection ends the peer.
    conn.reset();
    EXPECT_EQ(peer.wait_exit(), 0);
  }
}

// Deleting an accepted object closes that connection and leaves the listener open.
TEST_F(ConnObjTest, DeletingAnAcceptedObjectLeavesTheListener) {
  for (const Kind &kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::string address;
    std::unique_ptr<TipcConn> listener = kind.listen(address);
    ASSERT_TRUE(listener->status);
    for (int round = 0; round < 2; ++round) {
      ChildLines peer;
      TipcConn *accepted = join(kind, *listener, address, peer);
      ASSERT_NE(accepted, nullptr) << round;
      TipcMsg m = int_msg(kPlain, round);
      EXPECT_TRUE(accepted->Send(m, T_FALSE) && accepted->Flush());
      EXPECT_EQ(first_int(accepted->Next(10.0)), round);
      delete accepted;
      EXPECT_EQ(peer.wait_exit(), 0);
    }
  }
}

TEST_F(ConnObjTest, AWrapperWithoutOwnershipLeavesTheConnection) {
  T_IPC_CONN raw = TipcConnCreate();
  ASSERT_NE(raw, nullptr);
  {
    TipcConn wrapper(raw, T_FALSE);
    EXPECT_TRUE(wrapper.status);
    EXPECT_TRUE(wrapper.AutoFlushSize(1234));
    TipcConnClient client(raw, T_FALSE);
    EXPECT_EQ(client.AutoFlushSize(), 1234);
    TipcConnServer server(raw, T_FALSE);
    EXPECT_TRUE(server.status);
  }
  T_INT4 size = 0;
  EXPECT_TRUE(TipcConnGetAutoFlushSize(raw, &size));
  EXPECT_EQ(size, 1234);
  TipcConnDestroy(raw);
  // A record without a link, owned: status TRUE.
  TipcConn own;
  EXPECT_TRUE(own.status);
  EXPECT_TRUE(own.AutoFlushSize(10));
  TipcConn none(nullptr, T_FALSE);
  EXPECT_TRUE(none.status);
}

// UniqueDatagroup asks the object's own UniqueSubject, also when a derived class overrides it.
TEST_F(ConnObjTest, UniqueDatagroupFollowsAnOverridingUniqueSubject) {
  struct Named : TipcConn {
    T_STR UniqueSubject() noexcept override { return const_cast<T_STR>("/named/here"); }
  };
  Named named;
  EXPECT_STREQ(named.UniqueDatagroup(), "/named/here");
  TipcConn plain;
  EXPECT_STREQ(plain.UniqueDatagroup(), plain.UniqueSubject());
}

// DECnet links cannot be made: the classes report FALSE and the server's Accept NULL; the
// checked build reports a DECnet server that holds a connection.
TEST_F(ConnObjTest, DecnetClassesNeverWork) {
  TipcDecnetClient client("some_node", "some_object");
  EXPECT_FALSE(client.status);
  TipcDecnetServer server("some_object");
  EXPECT_FALSE(server.status);
  EXPECT_EQ(server.Accept(), nullptr);
  EXPECT_FALSE(server.status);
  TipcDecnetClient wrapped_client(nullptr, T_FALSE);
  EXPECT_FALSE(wrapped_client.status);

  // A DECnet server wrapping a real handle: reported, and it accepts as its siblings do.
  T_IPC_CONN listener = TipcConnCreateServerTcp(0);
  ASSERT_NE(listener, nullptr);
  T_INT4 fd = -1;
  ASSERT_TRUE(TipcConnGetSocket(listener, &fd));
  const int port = objtest::bound_port(fd);
  qstest::OutputCapture out;
  TipcDecnetServer wrapping(listener, T_FALSE);
  EXPECT_FALSE(wrapping.status);
  EXPECT_NE(out.text().find("Internal validation <T_NULL == _connection> failed, file: tdecsrv.cpp"),
            std::string::npos)
      << out.text();
  ChildLines peer;
  ASSERT_TRUE(peer.start([&](ChildLines &report) {
    TipcTcpClient conn("127.0.0.1", port);
    return objtest::serve_peer(conn, report);
  }));
  std::unique_ptr<TipcDecnetServer> accepted(wrapping.Accept());
  EXPECT_EQ(peer.line(), "up");
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(wrapping.status);
  EXPECT_FALSE(accepted->status);
  EXPECT_EQ(qstest::occurrences(out.text(), "<T_NULL == _connection>"), 3u) << out.text();
  accepted.reset();
  EXPECT_EQ(peer.wait_exit(), 0);
  TipcConnDestroy(listener);
}

// A connection that could not be made: status FALSE, and every getter gives its default with
// status FALSE and the library's error 3.
TEST_F(ConnObjTest, AFailedConnectionGivesTheGetterDefaults) {
  const int closed = srvtest::free_port();
  TipcTcpClient tcp("127.0.0.1", closed);
  EXPECT_FALSE(tcp.status);
  TipcLocalClient local("objtest_nobody_listens");
  EXPECT_FALSE(local.status);
  TipcConnClient named(("tcp:127.0.0.1:" + std::to_string(closed)).c_str());
  EXPECT_FALSE(named.status);
  TipcConnServer bad("no_such_protocol:x:y");
  EXPECT_FALSE(bad.status);
  EXPECT_EQ(bad.Accept(), nullptr);
  EXPECT_FALSE(bad.status);
  struct Case {
    const char *name;
    std::function<std::string(TipcConn &)> get;
    std::string fallback;
  } cases[] = {
      {"AutoFlushSize", [](TipcConn &c) { return std::to_string(c.AutoFlushSize()); }, "-1"},
      {"BlockMode", [](TipcConn &c) { return std::to_string(c.BlockMode()); }, "1"},
      {"Timeout", [](TipcConn &c) { return std::to_string(c.Timeout(T_IPC_TIMEOUT_READ)); }, std::to_string(-1.0)},
      {"Socket", [](TipcConn &c) { return std::to_string(c.Socket()); }, "-1"},
      {"NumQueued", [](TipcConn &c) { return std::to_string(c.NumQueued()); }, "-1"},
      {"XtSource", [](TipcConn &c) { return std::to_string(c.XtSource()); }, "-1"},
      {"Pid", [](TipcConn &c) { return std::to_string(c.Pid()); }, "-1"},
      {"UniqueSubject", [](TipcConn &c) { return std::string(c.UniqueSubject()); }, ""},
      {"UniqueDatagroup", [](TipcConn &c) { return std::string(c.UniqueDatagroup()); }, ""},
      {"Node", [](TipcConn &c) { return std::string(c.Node()); }, ""},
      {"User", [](TipcConn &c) { return std::string(c.User()); }, ""},
      {"Arch", [](TipcConn &c) { return std::string(c.Arch()); }, ""},
      {"GmdMaxSize", [](TipcConn &c) { return std::to_string(c.GmdMaxSize()); }, "0"},
      {"GmdNumPending", [](TipcConn &c) { return std::to_string(c.GmdNumPending()); }, "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TutErrNumSet(0);
    EXPECT_EQ(c.get(tcp), c.fallback);
    EXPECT_FALSE(tcp.status);
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  }
  TipcMsg m = int_msg(kPlain, 1);
  EXPECT_FALSE(tcp.Send(m, T_FALSE));
  EXPECT_TRUE(tcp.Next(0.0).Vacant());
  EXPECT_EQ(tcp.ErrorCbCreate(Count::process, nullptr), nullptr);
  EXPECT_FALSE(tcp.status);
  TipcMt plain(kPlain);
  EXPECT_FALSE(tcp.Write(plain, T_IPC_FT_INT4, 1, 0));
}

// Settings and guaranteed-delivery calls reach the connection's record.
TEST_F(ConnObjTest, SettingsReachTheRecord) {
  TipcConn c;
  EXPECT_TRUE(c.Timeout(T_IPC_TIMEOUT_WRITE, 7.5));
  EXPECT_EQ(c.Timeout(T_IPC_TIMEOUT_WRITE), 7.5);
  TipcTcpServer listening(0);
  EXPECT_TRUE(listening.BlockMode(T_FALSE));
  EXPECT_EQ(listening.BlockMode(), T_FALSE);
  EXPECT_FALSE(c.GmdMaxSize(4096u));  // no spool yet
  {
    qstest::OutputCapture quiet;
    EXPECT_TRUE(c.GmdFileCreate()) << TutErrStrGet();
  }
  EXPECT_TRUE(c.GmdMaxSize(4096u));
  EXPECT_EQ(c.GmdMaxSize(), 4096u);
  // A limit beyond the library's range is its largest.
  EXPECT_TRUE(c.GmdMaxSize(0xFFFFFFF0u));
  EXPECT_EQ(c.GmdMaxSize(), static_cast<uint32_t>(INT32_MAX));
  EXPECT_EQ(c.GmdNumPending(), 0);
  EXPECT_TRUE(c.Lock());
  EXPECT_TRUE(c.Unlock());
  qstest::OutputCapture out;
  EXPECT_TRUE(c.Print(TutOut));
  EXPECT_FALSE(out.text().empty());
  EXPECT_TRUE(c.EncodeCbLookup(Count::process, nullptr) == nullptr);
  EXPECT_FALSE(c.status);
}

}  // namespace
