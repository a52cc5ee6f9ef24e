// The server's message logs on client connections in this process, and a log set by the
// command file of the real qsserver.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qstest.h"
#include "srvclient.h"
#include "srvgroup.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using qstest::read_file;

using qstest::occurrences;

class SrvLogTest : public srvtest::SrvTest {
 protected:
  void TearDown() override {
    for (const char *name : {"log_in_client", "log_out_client"}) TutOptionSetUnknown(TutOptionLookup(name));
    srvtest::SrvTest::TearDown();
  }
  // Sets a log option and returns what it printed; false in *ok when the value was refused.
  static std::string set(const char *option, const char *value, bool *ok = nullptr) {
    qstest::OutputCapture out;
    T_BOOL done = value != nullptr ? TutOptionSetStr(TutOptionLookup(option), value)
                                   : TutOptionSetUnknown(TutOptionLookup(option));
    if (ok != nullptr) *ok = done == T_TRUE;
    return out.text();
  }
  // The peer publishes an info message with the text; the server's end reads it.
  static void client_sends(srvtest::LocalClient &client, const char *text) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
    TipcMsgSetDest(msg, "/news");
    TipcMsgAppendStr(msg, text);
    ASSERT_TRUE(TipcConnMsgSend(client.peer, msg));
    ASSERT_TRUE(TipcConnFlush(client.peer));
    TipcMsgDestroy(msg);
    T_IPC_MSG got = TipcConnMsgNext(client.record->conn, 5.0);
    ASSERT_NE(got, nullptr);
    TipcMsgDestroy(got);
  }
  static void server_sends(srvtest::LocalClient &client, const char *text) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
    TipcMsgSetDest(msg, client.record->name);
    TipcMsgAppendStr(msg, text);
    ASSERT_TRUE(TsrvClientMsgSend(client.record, msg));
    TipcMsgDestroy(msg);
  }
};

TEST_F(SrvLogTest, AnIncomingLogTakesEveryClientAndAppendsWithAnAt) {
  std::ofstream(path("in.log")) << "// kept\n";
  srvtest::LocalClient a("/log_a", "logs"), b("/log_b", "logs");
  ASSERT_NE(a.record, nullptr);
  ASSERT_NE(b.record, nullptr);
  EXPECT_EQ(set("log_in_client", ("@" + path("in.log")).c_str()),
            "Opening the file for appending.\nNow logging incoming client messages to <" + path("in.log") + ">.\n");
  client_sends(a, "from a");
  client_sends(b, "from b");
  server_sends(a, "to a");  // an outgoing message: no outgoing log is on
  // A client that connects now has its connect_call in the log.
  srvtest::LocalClient c("/log_c", "logs");
  ASSERT_NE(c.record, nullptr);
  client_sends(c, "from c");
  EXPECT_EQ(set("log_in_client", nullptr), "");
  client_sends(a, "after the end");
  std::string log = read_file(path("in.log"));
  EXPECT_EQ(log.rfind("// kept\n", 0), 0u) << log;
  for (const char *text : {"from a", "from b", "from c"}) EXPECT_NE(log.find(text), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "connect_call"), 1u) << log;
  EXPECT_EQ(log.find("to a"), std::string::npos) << log;
  EXPECT_EQ(log.find("after the end"), std::string::npos) << log;
  EXPECT_EQ(TutLookupFile(path("in.log").c_str()), nullptr);
}

TEST_F(SrvLogTest, BothDirectionsInOneFileAndClearingOneKeepsTheOther) {
  srvtest::LocalClient a("/both_a", "logs");
  ASSERT_NE(a.record, nullptr);
  const std::string file = path("both.log");
  set("log_in_client", file.c_str());
  set("log_out_client", file.c_str());
  client_sends(a, "in one");
  server_sends(a, "out one");
  set("log_in_client", nullptr);
  client_sends(a, "in two");
  server_sends(a, "out two");
  ASSERT_NE(TutLookupFile(file.c_str()), nullptr);
  set("log_out_client", nullptr);
  std::string log = read_file(file);
  for (const char *text : {"in one", "out one", "out two"}) EXPECT_NE(log.find(text), std::string::npos) << log;
  EXPECT_EQ(log.find("in two"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SrvLogTest, AFileThatCannotBeOpenedIsRefusedAndALinkIsNeverFollowed) {
  srvtest::LocalClient a("/refused_a", "logs");
  ASSERT_NE(a.record, nullptr);
  const std::string good = path("good.log");
  set("log_in_client", good.c_str());
  bool ok = true;
  const std::string missing = path("no/such/dir.log");
  EXPECT_EQ(set("log_in_client", missing.c_str(), &ok), "Could not open file <" + missing + ">.\n");
  EXPECT_FALSE(ok);
  // The log stays as it was.
  const char *value = nullptr;
  ASSERT_TRUE(TutOptionGetStr(TutOptionLookup("log_in_client"), &value));
  EXPECT_EQ(std::string(value), good);
  client_sends(a, "still logged");
  EXPECT_NE(read_file(good).find("still logged"), std::string::npos);
  // A planted link: "@" refuses it, a new file replaces the link, the target is untouched.
  const std::string victim = path("victim"), link = path("planted.log");
  std::ofstream(victim) << "keep me\n";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_NE(set("log_in_client", ("@" + link).c_str(), &ok).find("Could not open file"), std::string::npos);
  EXPECT_FALSE(ok);
  set("log_in_client", link.c_str(), &ok);
  EXPECT_TRUE(ok);
  client_sends(a, "into the new file");
  EXPECT_EQ(read_file(victim), "keep me\n");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(read_file(link).find("into the new file"), std::string::npos);
}

// The real server: a log set in its command file records a client's connect_call and messages.
class SrvLogE2eTest : public qstest::QsTest {};

TEST_F(SrvLogE2eTest, TheCommandFilesLogRecordsAClientFromItsConnectCall) {
  srvtest::ServerProcess server(path("run"));
  const std::string log = path("run/clients.log");
  ASSERT_TRUE(server.serve({"setopt log_in_client " + log, "setopt log_out_client " + log})) << server.output();
  srvtest::RawClient client;
  ASSERT_TRUE(client.connect_tcp(server.tcp_port()));
  srvtest::ConnectCall call;
  call.subjects = {"/logged"};
  ASSERT_EQ(client.join(call, 69, srvtest::ClientIdentity{"/logged_client"}).status, 1);
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
  TipcMsgSetDest(msg, "/logged");
  TipcMsgAppendStr(msg, "round trip");
  ASSERT_TRUE(client.send(msg));
  TipcMsgDestroy(msg);
  T_IPC_MSG back = client.next(20.0);
  ASSERT_NE(back, nullptr);
  TipcMsgDestroy(back);
  // In and out: the text appears twice once the server has written its copy of the delivery.
  ASSERT_TRUE(qstest::wait_until([&] { return occurrences(read_file(log), "round trip") == 2; })) << read_file(log);
  const std::string text = read_file(log);
  EXPECT_NE(text.find("connect_call"), std::string::npos) << text;
  EXPECT_NE(text.find("connect_result"), std::string::npos) << text;
}

// Two real servers: the first logs what it reads from and writes to the other server, from the
// other's srv_connect_call on.
TEST_F(SrvLogE2eTest, TheServerLogsTakeTheOtherServersOfTheGroup) {
  srvtest::ServerGroup g(path("group"), 2);
  const std::string in = path("servers_in.log"), out = path("servers_out.log");
  g.set_extra(0, {"setopt log_in_server " + in, "setopt log_out_server " + out});
  g.set_names(1, {"connect_one:" + g.link(0)});
  ASSERT_TRUE(g.start(0));
  ASSERT_TRUE(g.start(1));
  srvtest::GroupClient a(g.port(0), "/client_a");
  srvtest::GroupClient b(g.port(1), "/client_b");
  ASSERT_TRUE(a.joined());
  ASSERT_TRUE(b.joined());
  EXPECT_TRUE(srvtest::reaches(a, b, "/client_b", g.name(1)));
  ASSERT_TRUE(qstest::wait_until([&] { return read_file(in).find("srv_connect_call") != std::string::npos; }))
      << read_file(in);
  ASSERT_TRUE(qstest::wait_until([&] { return !read_file(out).empty(); }));
}

}  // namespace
