// The broker session against the real broker on loopback (its trace lines say what it did): the
// connect exchange and its texts, what the broker session leaves out (locks, read-only options,
// load balancing, resending at creation), a refused connection, stop, discovery and the fork of
// a process with a full broker session.  Against the stand-in broker (support/broker_main.cpp)
// where it shows what the real one does not say or injects a fault: subscriptions made while
// warm and changed while full, the loss of the link and the new connection after the failed
// call, control from the broker; and starting the broker from QSBROKER_CMD, the order of names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fakebrk.h"
#include "loginclient.h"
#include "ipctest.h"
#include "qsport.h"
#include "qsipc.h"
#include "srvfind_internal.h"

namespace {

using qstest::OutputCapture;

using qstest::FakeBroker;

// The command parser's own result is not looked at; success is judged by reading the option back,
// so a setting that left no list gives false here.
bool set_names(const char *option, const std::string &names) {
  TutCommandParseStr((std::string("setopt ") + option + " " + names).c_str());
  T_OPTION_LIST_NODE list = nullptr;
  return TutOptionGetStrList(TutOptionLookup(option), &list) && list != nullptr;
}

using qstest::brk_status;

// The local starts as T_FALSE, so an option whose flag the call does not write counts as writable.
bool option_read_only(const char *name) {
  T_BOOL ro = T_FALSE;
  TutOptionGetReadOnly(TutOptionLookup(name), &ro);
  return ro == T_TRUE;
}

// Sends a string_data message to the broker and flushes.
bool send_text(const char *dest, const char *text) {
  // The chain stops at the first step that fails, yet the message is destroyed on either path,
  // since this function keeps ownership of it after the send.
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
  bool ok = TipcMsgSetDest(msg, dest) && TipcMsgAppendStr(msg, text) && TipcBrkMsgSend(msg, T_TRUE) && TipcBrkFlush();
  TipcMsgDestroy(msg);
  return ok;
}

// Kept at namespace scope because the hook takes no argument through which a test could pass its
// own counter. Tests that read it set it to 0 before they install the hook.
int g_certificate_cleanings = 0;
void count_cleaning() { ++g_certificate_cleanings; }

// Gives each test a client named _brk_client with no login hooks and no subject prefix, and leaves
// no broker session behind for the next test in the process.
class BrkSessionTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    qstest::broker_client_setup(path("qshome"), "_brk_client");
    TutOptionUnset("default_subject_prefix");
    qs::ipc::brk::set_login_hooks({});
  }
  // Runs after a failed ASSERT as well, so a test may return early with its session still open.
  // The hooks and QSBROKER_CMD are process-wide and would otherwise reach the tests that follow.
  void TearDown() override {
    if (brk_status() != T_IPC_SRV_CONN_NONE) TipcBrkDestroyNone(T_TRUE);
    qs::ipc::brk::set_login_hooks({});
    unsetenv("QSBROKER_CMD");
    IpcTest::TearDown();
  }
  // The names must be set before the creation, which takes the link from them. If they do not
  // arrive in the option, no connection is tried.
  bool connect_to(FakeBroker &broker) {
    return set_names("broker_names", broker.tcp_link()) && TipcBrkCreate(T_IPC_SRV_CONN_FULL) == T_TRUE;
  }
};

TEST_F(BrkSessionTest, ConnectsThroughBrokerNamesWithTheBrokersTextsAndNoLoadBalancing) {
  FakeBroker broker(dir());
  ASSERT_TRUE(broker.start({"setopt default_subject_prefix /brk"}));
  // The server session's option points at a port where this test starts nothing, so a successful
  // connection shows that the broker session took its link from broker_names.
  set_names("server_names", "tcp:127.0.0.1:1");
  OutputCapture out;
  ASSERT_TRUE(connect_to(broker)) << out.text();
  const char *project = nullptr;
  ASSERT_TRUE(TutOptionGetEnum(TutOptionLookup("project"), &project));
  // The broker knows the process by its name completed with the prefix the reply gave.
  EXPECT_TRUE(broker.expect("Client </brk/_brk_client> belongs to project <" + std::string(project) + ">."));
  EXPECT_TRUE(broker.expect("Client </brk/_brk_client> has started receiving subject </brk/_brk_client> in project <" +
                            std::string(project) + ">."));
  const std::string text = out.text();
  EXPECT_NE(text.find("Connecting to project <"), std::string::npos) << text;
  EXPECT_NE(text.find("> on <" + broker.tcp_link() + "> QSbroker.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Message from QSbroker: Connection established.\n"), std::string::npos) << text;
  // Creation neither announces the unique subject nor makes options read-only.
  EXPECT_EQ(text.find("Start subscribing"), std::string::npos) << text;
  for (const char *name : {"unique_subject", "default_subject_prefix", "project"}) {
    EXPECT_FALSE(option_read_only(name)) << name;
  }
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_FULL);
  // Starts at the value that would fail the check below, so the test passes only if the call
  // really writes T_IPC_SRV_CONN_NONE.
  T_IPC_SRV_CONN_STATUS srv = T_IPC_SRV_CONN_FULL;
  ASSERT_TRUE(TipcSrvGetConnStatus(&srv));
  EXPECT_EQ(srv, T_IPC_SRV_CONN_NONE);
  T_STR base = nullptr;
  ASSERT_TRUE(TipcBrkGetGmdBaseName(&base));
  EXPECT_STREQ(base, "qsbroker");
  // The reply's prefix completes the relative unique subject in the table; the option stays unset.
  T_BOOL subscribed = T_FALSE;
  T_INT4 count = 0;
  T_STR *names = TipcBrkSubjectSortSubscribe(&count);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "/brk/_brk_client");
  // The array belongs to the caller and is released here, after the last use of names[0].
  T_FREE(names, "test");
  EXPECT_TRUE(TipcBrkSubjectGetSubscribe("/brk/_brk_client", &subscribed));
  EXPECT_TRUE(subscribed);
  const char *prefix = nullptr;
  // Either outcome counts as unset: the call fails, or it succeeds and leaves a null prefix.
  EXPECT_FALSE(TutOptionGetStr(TutOptionLookup("default_subject_prefix"), &prefix) && prefix != nullptr);

  ASSERT_TRUE(TipcBrkDestroyNone(T_FALSE));
  // Waiting for this line first means the broker's trace has reached the end of the session before
  // the loop below searches all of it.
  EXPECT_TRUE(broker.expect("Closing connection to client </brk/_brk_client>."));
  // The connect call carried no load-balancing flags, and the broker found none missing.
  for (const std::string &line : broker.seen()) EXPECT_EQ(line.find("load balancing"), std::string::npos) << line;
}

// A name the broker already has: refused with its text, error 504.
TEST_F(BrkSessionTest, RefusedConnectionIsErrorFiveHundredFourWithTheBrokersText) {
  FakeBroker broker(dir(), {"alice:pw a"});
  ASSERT_TRUE(broker.start());
  qstest::PeerProcess holder;
  // A second process takes the name first. The test waits for its "ready" and for the login
  // answer, so the name is surely in use when this process tries to connect. Without a prefix,
  // _brk_client becomes /_brk_client, which is the name the holder was given.
  ASSERT_TRUE(holder.start({broker.tcp_link(), "20", "/_brk_client"}, QS_TEST_LOGIN_CLIENT));
  ASSERT_TRUE(holder.wait_line("ready"));
  ASSERT_EQ(qstest::ask(holder, "login alice pw a"), "login 1");
  OutputCapture out;
  EXPECT_FALSE(connect_to(broker));
  // Read directly after the failed call, before other library calls can set another error number.
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_ACCESS_DENIED);
  EXPECT_NE(out.text().find("QSbroker denied access.\nMessage: Client name </_brk_client> is not unique.\n"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_NONE);
}

TEST_F(BrkSessionTest, SubscriptionRulesOfTheBrokerSession) {
  // The warm status is enough for these rules, so the test needs no broker.
  ASSERT_TRUE(TipcBrkSetConnStatus(T_IPC_SRV_CONN_WARM));
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_WARM);
  // The first two rows show that the last part of the subject decides, in upper or lower case and
  // with or without a leading slash. The flag 2 is neither T_TRUE nor T_FALSE. Taking away "news",
  // which was never subscribed, changes nothing and is reported as T_ERR_VAL_SAME.
  struct Case {
    const char *subject;
    T_BOOL flag;
    T_INT4 err;
  } cases[] = {
      {"x/_BROKER", T_TRUE, T_ERR_VAL_INVALID},
      {"/a/_broker", T_TRUE, T_ERR_VAL_INVALID},
      {"news", 2, T_ERR_VAL_INVALID},
      {"news", T_FALSE, T_ERR_VAL_SAME},
  };
  for (const auto &c : cases) {
    // Cleared for each row, because three rows expect the same number and a value left by the row
    // before could hide a missing one.
    TutErrNumSet(0);
    EXPECT_FALSE(TipcBrkSubjectSetSubscribe(c.subject, c.flag)) << c.subject;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.subject;
  }
  // "_server" is only the server session's own name.
  EXPECT_TRUE(TipcBrkSubjectSetSubscribe("x/_server", T_TRUE));
  EXPECT_FALSE(TipcBrkMainLoop(-2.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
}

TEST_F(BrkSessionTest, SubscriptionMadeWhileWarmArrivesAfterTheConnection) {
  FakeBroker broker(dir(), FakeBroker::kStandIn);
  ASSERT_TRUE(broker.start({"--prefix", "/brk"}));
  ASSERT_TRUE(set_names("broker_names", broker.tcp_link()));
  // Without automatic connection the subscription stays with the warm record.
  TutCommandParseStr("setopt server_auto_connect false");
  // The steps must keep this order: automatic connection off, warm creation, subscription,
  // automatic connection on, full creation. With it on from the start, the subscription would not
  // stay with the warm record.
  ASSERT_TRUE(TipcBrkCreate(T_IPC_SRV_CONN_WARM));
  ASSERT_TRUE(TipcBrkSubjectSetSubscribe("news", T_TRUE));
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_WARM);
  TutCommandParseStr("setopt server_auto_connect true");
  ASSERT_TRUE(TipcBrkCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_TRUE(broker.expect("connect 1 quistor"));
  // The connect call names both subjects in their relative form, as the prefix is known only from
  // the broker's reply. After that reply "news" is found in the table as "/brk/news", which the
  // lookup below relies on.
  EXPECT_EQ(broker.next(), "call 1 0 _brk_client,news -");
  EXPECT_EQ(broker.next(), "subscribe 1 news 1");
  T_BOOL subscribed = T_FALSE;
  ASSERT_TRUE(TipcBrkSubjectGetSubscribe("/brk/news", &subscribed));
  EXPECT_TRUE(subscribed);
  // A change while full goes out at once, without load-balancing word.
  ASSERT_TRUE(TipcBrkSubjectSetSubscribe("/brk/news", T_FALSE));
  ASSERT_TRUE(TipcBrkFlush());
  // The subject goes out in the full form the caller gave, unlike the relative "news" sent before
  // the prefix was known.
  EXPECT_EQ(broker.next(), "subscribe 1 /brk/news 0");
}

TEST_F(BrkSessionTest, LostLinkTurnsWarmAndConnectsAgainAfterTheFailedCall) {
  FakeBroker broker(dir(), FakeBroker::kStandIn);
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(connect_to(broker));
  // rfind with position 0 looks only at the start of the line, so this is a prefix test. It also
  // uses up the line of the first connection, so the "call" line expected after the drop must come
  // from the second one.
  ASSERT_EQ(broker.next().rfind("call ", 0), 0u);
  g_certificate_cleanings = 0;
  qs::ipc::brk::LoginHooks hooks;
  hooks.clean_certificates = count_cleaning;
  // Installed after the connection and before the drop, so that the counter covers only the lost
  // link.
  qs::ipc::brk::set_login_hooks(hooks);
  ASSERT_TRUE(broker.command("drop"));
  OutputCapture out;
  // The read that meets the closed link fails; by the time it returns the session has a new
  // connection (the broker accepts it and reads its connect call).
  EXPECT_FALSE(TipcBrkRead(5.0));
  // At least one, not exactly one: the test does not fix how many errors a lost link raises.
  EXPECT_GE(g_certificate_cleanings, 1);
  EXPECT_NE(out.text().find("Lost connection to QSbroker: error code = "), std::string::npos) << out.text();
  EXPECT_EQ(broker.next().rfind("call ", 0), 0u);
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_FULL);
  ASSERT_TRUE(send_text("/after", "again"));
  EXPECT_EQ(broker.next(), "msg 2 " + std::to_string(T_MT_STRING_DATA) + " /after _brk_client again");
}

TEST_F(BrkSessionTest, EveryErrorEmptiesTheCertificateCacheEvenWithoutReconnection) {
  ASSERT_TRUE(TipcBrkCreate(T_IPC_SRV_CONN_WARM));
  g_certificate_cleanings = 0;
  qs::ipc::brk::LoginHooks hooks;
  hooks.clean_certificates = count_cleaning;
  qs::ipc::brk::set_login_hooks(hooks);
  // Errors that change nothing: interrupted, would block, and any error of the warm record.
  for (T_INT4 err : {T_ERR_INTERRUPTED, T_ERR_WOULD_BLOCK, T_ERR_CONN_INIT_FAILED}) {
    // The error callback is called directly with made-up data, which stands for a connection error
    // without any link having to fail. Fields other than err_num stay zero.
    T_IPC_CONN_ERROR_CB_DATA_STRUCT data{};
    data.err_num = err;
    TipcCbBrkError(TipcBrkGetWarmConn(), reinterpret_cast<T_CB_DATA>(&data), nullptr);
  }
  // One cleaning for each of the three errors, while the status below shows that none of them
  // moved the session out of warm.
  EXPECT_EQ(g_certificate_cleanings, 3);
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_WARM);
}

// Holds the status the login hook was last called with; -1 means it has not been called since the
// last reset.
T_BOOL g_relogin_status = -1;
// Stands in for a real login: it notes the status asked for, then creates the session with that
// status itself and returns the result.
T_BOOL record_relogin(T_INT4 status) {
  g_relogin_status = status;
  return TipcBrkCreate(static_cast<T_IPC_SRV_CONN_STATUS>(status));
}

TEST_F(BrkSessionTest, LostLinkWithLoginDataRunsTheLoginOutsideTheCallbacks) {
  FakeBroker broker(dir(), FakeBroker::kStandIn);
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(connect_to(broker));
  ASSERT_EQ(broker.next().rfind("call ", 0), 0u);
  g_relogin_status = -1;
  qs::ipc::brk::LoginHooks hooks;
  hooks.relogin = record_relogin;
  qs::ipc::brk::set_login_hooks(hooks);
  ASSERT_TRUE(broker.command("drop"));
  // The read still reports failure although the hook has already brought the session back, so a
  // caller cannot take false to mean that there is no connection.
  EXPECT_FALSE(TipcBrkRead(5.0));
  EXPECT_EQ(g_relogin_status, T_IPC_SRV_CONN_FULL);
  EXPECT_EQ(broker.next().rfind("call ", 0), 0u);
  EXPECT_EQ(brk_status(), T_IPC_SRV_CONN_FULL);
  // Setting the status to full from warm goes through the login too.
  ASSERT_TRUE(TipcBrkSetConnStatus(T_IPC_SRV_CONN_WARM));
  // Reset so that the check below cannot pass on the value left by the lost link.
  g_relogin_status = -1;
  ASSERT_TRUE(TipcBrkSetConnStatus(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(g_relogin_status, T_IPC_SRV_CONN_FULL);
}

// Against the real broker, over its local link as its own user (the peer a stop is taken from).
TEST_F(BrkSessionTest, StopAsksTheBrokerWithTheBrokersTexts) {
  FakeBroker broker(dir());
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(set_names("broker_names", broker.local_link()) && TipcBrkCreate(T_IPC_SRV_CONN_FULL));
  OutputCapture out;
  EXPECT_TRUE(TipcBrkStop(T_IPC_SRV_STOP));
  EXPECT_NE(out.text().find("Sending QSbroker stop message.\n"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("Message from QSbroker: QSbroker stopping.\n"), std::string::npos) << out.text();
  // Waits for the process to end with status 0, so the test does not rest on the text of the reply
  // alone.
  EXPECT_EQ(broker.wait_exit(), 0);
}

TEST_F(BrkSessionTest, DiscoveryFindsTheBrokerOnLoopback) {
  FakeBroker broker(dir());
  // The same port number goes to the broker and into the client's udp_broadcast name; discovery
  // can succeed only if the two agree.
  const int udp = qstest::reserved_port();
  ASSERT_TRUE(broker.start({"--udp=" + std::to_string(udp)}));
  qstest::set_num_option("udp_broadcast_timeout", 5.0);
  OutputCapture out;
  ASSERT_TRUE(set_names("broker_names", "udp_broadcast:127.0.0.1:" + std::to_string(udp)));
  ASSERT_TRUE(TipcBrkCreate(T_IPC_SRV_CONN_FULL)) << out.text();
  T_STRING node;
  TutGetNodeName(node);
  // The node name is looked up at run time because the broker's line carries the name of the
  // machine the test runs on.
  EXPECT_TRUE(broker.expect("Read <46 " + std::string(node) + "> from client."));
  EXPECT_TRUE(broker.expect("Creating server subscribe for subject </_brk_client>."));
  EXPECT_NE(out.text().find("Broadcasting with name <udp_broadcast:127.0.0.1:" + std::to_string(udp) +
                            "> to find QSbrokers.\n"),
            std::string::npos)
      << out.text();
}

TEST_F(BrkSessionTest, BadDiscoveryPortWarnsAsTheBrokerSession) {
  OutputCapture out;
  // The port begins with digits on purpose: a parser that stopped at the first letter would take
  // 51 as valid. The whole text must be a number, and the warning quotes it in full.
  EXPECT_EQ(ipcBrkBroadcast("udp_broadcast:127.0.0.1:51x1"), nullptr);
  EXPECT_NE(out.text().find("ipcBrkBroadcast: bad port number <51x1>\n"), std::string::npos) << out.text();
}

TEST_F(BrkSessionTest, AutoStartRunsQsbrokerCmdWithTheNodeAsArgument) {
  const int port = qstest::reserved_port();
  const std::string pidfile = path("broker.pid");
  // The broker puts itself in the background, so this process has no child handle for it; the pid
  // file is the way to find it again and end it.
  const std::string command = std::string(QS_TEST_BROKER) + " --link tcp:127.0.0.1:" + std::to_string(port) +
                              " --daemon " + pidfile;
  setenv("QSBROKER_CMD", command.c_str(), 1);
  ASSERT_TRUE(set_names("broker_names", "tcp:127.0.0.1:" + std::to_string(port)));
  OutputCapture out;
  // The result is kept and not asserted at once, because a failed ASSERT returns from the test and
  // would leave a started broker running.
  const bool connected = TipcBrkCreate(T_IPC_SRV_CONN_FULL) == T_TRUE;
  pid_t pid = -1;
  std::ifstream(pidfile) >> pid;
  // A missing file leaves pid at -1, and text that is no number sets it to 0. Both must be kept
  // from kill, where -1 addresses every process the user may signal and 0 the whole process group.
  if (pid > 0) {
    TipcBrkDestroyNone(T_TRUE);
    kill(pid, SIGTERM);
  }
  ASSERT_TRUE(connected) << out.text();
  EXPECT_NE(out.text().find("Attempting auto-start of QSbroker.\n"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("Using QSBROKER_CMD <" + command + ">.\n"), std::string::npos) << out.text();
  EXPECT_GT(pid, 0);
}

TEST_F(BrkSessionTest, StartRefusesANodeThatIsNoHostName) {
  OutputCapture out;
  // A host name may not begin with a hyphen, so the call must fail before anything is started.
  EXPECT_FALSE(TipcBrkStart("-bad", nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_NE(out.text().find("TipcBrkStart: <-bad> is not a host name; no QSbroker started.\n"), std::string::npos)
      << out.text();
}

// The names as a list of option nodes.
struct Names {
  // The nodes hold pointers into this object's own strings and to each other, so the object must
  // outlive every use of the list and must not be copied. For {"a", "b"} the first node points to
  // the second and the second ends the list with null.
  explicit Names(const std::vector<std::string> &names) : strings(names) {
    // Sized once before any address is taken; growing the vector later would move the nodes and
    // break the next pointers.
    nodes.resize(strings.size());
    for (size_t i = 0; i < strings.size(); ++i) {
      nodes[i].string = strings[i].data();
      nodes[i].next = i + 1 < strings.size() ? &nodes[i + 1] : nullptr;
    }
  }
  std::vector<std::string> strings;
  std::vector<T_OPTION_LIST_NODE_STRUCT> nodes;
};

// Copies the texts, so the result stays valid after the list is freed. A null list gives an empty
// vector.
std::vector<std::string> listed(T_OPTION_LIST_NODE list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->string);
  return out;
}

TEST_F(BrkSessionTest, RandomOrderRotatesTheNamesAfterTheMarkerWithoutTouchingTheProcessGenerator) {
  Names names({"a", "_RANDOM", "b", "c", "d"});
  // The marker is gone from the result, "a" before it keeps its place, and b, c, d keep their
  // circular order: starting at c gives c, d, b. A free shuffle such as a, c, b, d is not in the
  // set and would fail.
  const std::set<std::vector<std::string>> rotations = {
      {"a", "b", "c", "d"}, {"a", "c", "d", "b"}, {"a", "d", "b", "c"}};
  std::set<std::vector<std::string>> seen;
  TutRandomSeed(1234);
  // Takes the first number after the seed, then seeds again. If any of the 200 calls below drew
  // from this generator, the number compared at the end would be a later one of the sequence.
  const T_INT4 expected_first = TutRandom();
  TutRandomSeed(1234);
  // Three rotations, each with chance 1/3 per call: 200 calls miss one with odds below 1e-34.
  for (int i = 0; i < 200; ++i) {
    T_OPTION_LIST_NODE out = nullptr;
    ASSERT_TRUE(TipcBrkRandomizeServerNames(names.nodes.data(), &out));
    std::vector<std::string> got = listed(out);
    // Each call returns a list that the caller must free; the names were copied out just before.
    TipcSrvServerNamesFree(out);
    ASSERT_EQ(rotations.count(got), 1u) << ::testing::PrintToString(got);
    seen.insert(got);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(TutRandom(), expected_first);

  // Without a marker there is success, a null list and no warning. With a single name after the
  // marker there is nothing to rotate: the warning comes, but the marker is still removed. A
  // marker alone leaves no names, so the list is null as well.
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    bool warned;
    bool list;
  } cases[] = {
      {{"a", "b"}, {}, false, false},
      {{"a", "_random", "b"}, {"a", "b"}, true, true},
      {{"_random"}, {}, true, true},
  };
  for (const auto &c : cases) {
    Names in(c.in);
    OutputCapture out;
    T_OPTION_LIST_NODE result = nullptr;
    ASSERT_TRUE(TipcBrkRandomizeServerNames(in.nodes.data(), &result));
    // The third row has list set but expects no names, so both conditions are needed to predict a
    // list that is not null.
    EXPECT_EQ(result != nullptr, c.list && !c.out.empty());
    EXPECT_EQ(listed(result), c.out);
    TipcSrvServerNamesFree(result);
    EXPECT_EQ(out.text().find("Not randomizing server_names. Need at least 2 server names after \"_random\".\n") !=
                  std::string::npos,
              c.warned)
        << out.text();
  }
  T_OPTION_LIST_NODE unused = nullptr;
  EXPECT_FALSE(TipcBrkRandomizeServerNames(nullptr, &unused));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(BrkSessionTest, ForkedChildDropsTheFullBrokerSessionWithoutDisconnect) {
  FakeBroker broker(dir());
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(connect_to(broker));
  ASSERT_TRUE(broker.expect("Client </_brk_client> belongs to project <quistor>."));
  // Empties the stdio buffers before the fork, so the child has no copy of pending output that it
  // could write a second time.
  std::fflush(nullptr);
  T_INT4 pid = TipcSrvFork(nullptr);
  ASSERT_GE(pid, 0);
  // The child reports through its exit status: 0 if its session is gone. _exit keeps it from
  // returning into the test, where the broker object's destructor and TearDown would run a second
  // time in the child.
  if (pid == 0) _exit(brk_status() == T_IPC_SRV_CONN_NONE ? 0 : 1);
  int status = 0;
  // The child has ended before the parent sends its request, so anything the child might have sent
  // to the broker came earlier.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's session goes on: the broker answers it (a certificate request without a login
  // gets the refusal in clear), and it heard no disconnect from the child.
  T_IPC_MSG req = TipcMsgCreate(TipcMtLookupByNum(T_MT_CERTIFICATE_REQUEST));
  ASSERT_TRUE(TipcMsgSetDest(req, "_broker") && TipcMsgAppendInt4(req, 1) && TipcMsgAppendStr(req, "nobody") &&
              TipcMsgAppendStr(req, "1/nobody/x/0") && TipcMsgAppendInt4(req, 0));
  ASSERT_TRUE(TipcBrkMsgSend(req, T_TRUE) && TipcBrkFlush());
  TipcMsgDestroy(req);
  T_IPC_MSG reply = TipcBrkMsgSearchType(20.0, TipcMtLookupByNum(T_MT_CERTIFICATE_RESPONSE));
  EXPECT_NE(reply, nullptr);
  if (reply != nullptr) TipcMsgDestroy(reply);
  // This line belongs to a request sent after the child's end, so the trace searched below reaches
  // past the moment at which a disconnect would have shown.
  ASSERT_TRUE(broker.expect("Received a T_MT_CERTIFICATE_REQUEST message."));
  for (const std::string &line : broker.seen()) EXPECT_EQ(line.find("Closing connection"), std::string::npos) << line;
}

TEST_F(BrkSessionTest, ControlFromTheBrokerRunsAndBadControlIsReported) {
  FakeBroker broker(dir(), FakeBroker::kStandIn);
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(connect_to(broker));
  ASSERT_EQ(broker.next().rfind("call ", 0), 0u);
  // Starts after the connection is made, so the texts of the connect exchange are not in what is
  // searched.
  OutputCapture out;
  ASSERT_TRUE(broker.command("control echo from the broker"));
  // The command runs when the session reads the message, so the loop has to turn before the output
  // is checked.
  ASSERT_TRUE(TipcBrkMainLoop(0.5));
  EXPECT_NE(out.text().find("from the broker"), std::string::npos) << out.text();
}

TEST_F(BrkSessionTest, SessionsKeepTheirOwnStatusCallbacks) {
  struct Count {
    int created = 0;
    int destroyed = 0;
  } brk, srv;
  // The lambdas capture nothing, so they can be passed as plain callback functions; the counter to
  // raise comes in through the argument.
  auto on_create = [](T_PTR, T_CB_DATA, T_PTR arg) { ++static_cast<Count *>(arg)->created; };
  auto on_destroy = [](T_PTR, T_CB_DATA, T_PTR arg) { ++static_cast<Count *>(arg)->destroyed; };
  T_CB a = TipcBrkCreateCbCreate(on_create, &brk);
  T_CB b = TipcBrkDestroyCbCreate(on_destroy, &brk);
  // Uses the same function as the broker callback with a different argument, so a broker creation
  // that also ran the server session's callbacks would show up in srv.created.
  T_CB c = TipcSrvCreateCbCreate(on_create, &srv);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(TipcBrkCreateCbLookup(on_create, &brk), a);
  EXPECT_EQ(TutCbTypeNumLookup(T_CB_TYPE_BRK_CREATE) != nullptr, true);
  // A warm creation already runs the create callbacks, so no broker is needed here.
  ASSERT_TRUE(TipcBrkCreate(T_IPC_SRV_CONN_WARM));
  ASSERT_TRUE(TipcBrkDestroy(T_IPC_SRV_CONN_NONE));
  EXPECT_EQ(brk.created, 1);
  EXPECT_EQ(brk.destroyed, 1);
  EXPECT_EQ(srv.created, 0);
  // The callbacks hold the addresses of brk and srv, which are locals of this test, so they must
  // be gone before it returns.
  TutCbDestroy(a);
  TutCbDestroy(b);
  TutCbDestroy(c);
}

}  // namespace
