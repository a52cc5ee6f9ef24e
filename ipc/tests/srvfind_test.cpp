// The search for a server: rounds over server_names with their start prefixes, the connect
// exchange against a scripted fake server, the printed progress, random name order, starting a
// server through QSSERVER_CMD or the default program, and the check whether a server runs.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "fakesrv.h"
#include "qschild.h"
#include "qsport.h"

namespace {

using qs::ipc::srv::state;

// A list option's value from texts (the option copies it).
bool set_list(const char *name, const std::vector<std::string> &items, T_INT4 type = T_OPT_TYPE_STRING_LIST) {
  // The vector gets its full size before any link is made, so the addresses of later nodes stay
  // valid while each node points to the next. The nodes and the texts they point to need to live
  // only until the setter returns.
  std::vector<T_OPTION_LIST_NODE_STRUCT> nodes(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    nodes[i].string = const_cast<char *>(items[i].c_str());
    nodes[i].next = i + 1 < items.size() ? &nodes[i + 1] : nullptr;
  }
  T_OPTION option = qstest::test_option(name, type);
  // Enum lists have a setter of their own. With no items either setter is given a null list, not
  // the data pointer of an empty vector.
  if (type == T_OPT_TYPE_ENUM_LIST) return TutOptionSetEnumList(option, items.empty() ? nullptr : nodes.data());
  return TutOptionSetStrList(option, items.empty() ? nullptr : nodes.data());
}

// Copies the texts out of the list, so the caller may free the list and still compare the result.
std::vector<std::string> list_texts(T_OPTION_LIST_NODE list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->string);
  return out;
}


// Renders the subscription table as one text, each entry as name=lb, sorted and joined by commas,
// for example "/fake/alpha=1,/fake/news=0". An empty table gives an empty text, so a single
// comparison checks names, flags and the absence of extra entries.
std::string subscriptions() {
  T_INT4 count = 0;
  T_PTR *sorted = TutHashSort(state().subscribe_table, &count, nullptr, nullptr);
  std::string out;
  for (T_INT4 i = 0; i < count; ++i) {
    auto *e = static_cast<IpcSrvSubscription *>(sorted[i]);
    out += (i > 0 ? "," : "") + std::string(e->name) + "=" + std::to_string(e->lb);
  }
  // Only the sorted array is released here. The entries it points to still belong to the table,
  // which the code under test goes on using.
  if (sorted != nullptr) T_FREE(sorted, "test");
  return out;
}

// Gives every test the same starting options on top of the base fixture: no default prefix, long
// timeouts, local before tcp, and one server name that nothing answers. Tests override just what
// they are about, so a changed default here can alter the expected reports and printed texts
// below.
class SrvFindTest : public qstest::SrvSearchTest {
 protected:
  void SetUp() override {
    SrvSearchTest::SetUp();
    T_OPTION prefix = TutOptionLookup("default_subject_prefix");
    // The read-only mark is lifted before the prefix is cleared, and it stays off, since tests set
    // the option and a server's reply may set it too.
    TutOptionSetReadOnly(prefix, T_FALSE);
    TutOptionSetUnknown(prefix);
    // This mode shows up in the connect report as 0 after "QSclient"; the mode "warm" gives 1
    // there.
    ASSERT_TRUE(TutOptionSetEnum(TutOptionLookup("server_disconnect_mode"), "gmd_failure"));
    // Ten seconds leaves room for a slow machine. Tests that provoke a timeout lower the value to
    // 0.2 themselves.
    qstest::set_num_option("_server_connect_timeout", 10.0);
    qstest::set_num_option("server_start_timeout", 10.0);
    // The order matters for names without a protocol: local is tried first and tcp second, which
    // the node name test relies on for "hostB".
    ASSERT_TRUE(set_list("default_protocols", {"local", "tcp"}, T_OPT_TYPE_ENUM_LIST));
    // A closed port makes every connect attempt fail, and start_never keeps the search from
    // starting a server. The test of the round delay runs on this default name.
    ASSERT_TRUE(set_list("server_names", {"start_never:tcp:127.0.0.1:" + std::to_string(qstest::closed_port())}));
  }
  // A shell script in the test directory, made executable.
  std::string script(const std::string &name, const std::string &body) {
    std::string p = path(name);
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0700);
    return p;
  }
};

// ---- the connect exchange ------------------------------------------------------------------------

TEST_F(SrvFindTest, ConnectCallCarriesTheSessionAndTheReplySetsThePrefix) {
  // Servers above version 66 get connect_call with the load-balancing flags; older ones
  // _connect_call_66 without them.  Subjects travel sorted, the unique subject among them.
  struct Case {
    int version;
    // Fields in order: message type, project, "QSclient", a digit for the disconnect mode, the
    // sorted subjects, and their load-balancing flags in the same order, or "-" where none are
    // sent. With "_me,alpha,news" the flags "1,1,0" mean that only news is not load balanced.
    const char *report;
  } cases[] = {
      {69, "msg|-75|quistor|QSclient|1|_me,alpha,news|1,1,0"},
      {66, "msg|-2|quistor|QSclient|1|_me,alpha,news|-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    // The previous case left subscriptions completed with "/fake" and a default prefix set by the
    // server. Both must go, or the second case would send absolute names and ignore the prefix in
    // the reply.
    qs::ipc::srv::subscriptions_clear();
    TutOptionSetUnknown(TutOptionLookup("default_subject_prefix"));
    // Added out of alphabetical order and with different flags, so the report shows both that
    // subjects are sorted and that each flag moves with its name.
    qs::ipc::srv::subscription_add("news", 0);
    qs::ipc::srv::subscription_add("alpha", 1);
    ASSERT_TRUE(TutOptionSetEnum(TutOptionLookup("server_disconnect_mode"), "warm"));
    qstest::FakeServer server({{qstest::FakeReply::kAccept, c.version, "welcome\n", "/fake"}});
    ASSERT_TRUE(set_list("server_names", {server.name()}));
    qstest::OutputCapture out;
    ASSERT_TRUE(ipcSrvConnCreate(T_TRUE, T_TRUE)) << out.text();
    EXPECT_EQ(server.next_report(), c.report);
    ASSERT_NE(state().conn, nullptr);
    EXPECT_EQ(out.text(), "Connecting to project <quistor> on <" + server.name() +
                              "> QSserver.\nUsing tcp protocol.\nMessage from QSserver: welcome\n");
    // The server's prefix became the default prefix and every relative subscription took it.
    const char *prefix = nullptr;
    EXPECT_TRUE(TutOptionGetStr(TutOptionLookup("default_subject_prefix"), &prefix));
    EXPECT_STREQ(prefix, "/fake");
    // The test added only news and alpha. The third entry, the unique subject, was put in by the
    // connect itself with its load-balancing flag set.
    EXPECT_EQ(subscriptions(), "/fake/_me=1,/fake/alpha=1,/fake/news=0");
    // Starts as true so that a call that leaves the variable alone cannot pass the check below.
    T_BOOL block = T_TRUE;
    TipcConnGetBlockMode(state().conn, &block);
    EXPECT_FALSE(block);
    // The pointer in the shared state is cleared along with the connection. Otherwise it would
    // still point to the destroyed link when the next case connects.
    TipcConnDestroy(state().conn);
    state().conn = nullptr;
  }
}

TEST_F(SrvFindTest, APrefixThatIsSetStaysAndSubscriptionsKeepTheirNames) {
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("default_subject_prefix"), "/mine"));
  qs::ipc::srv::subscription_add("/abs/one", 0);
  qstest::FakeServer server({{qstest::FakeReply::kAccept, 69, "hi\n", "/fake"}});
  ASSERT_TRUE(set_list("server_names", {server.name()}));
  ASSERT_TRUE(ipcSrvConnCreate(T_TRUE, T_TRUE));
  // With a prefix set beforehand the names are completed before they are sent: "_me" travels as
  // "/mine/_me", while "/abs/one" is absolute and stays. The flags "0,1" follow that sorted order.
  EXPECT_EQ(server.next_report(), "msg|-75|quistor|QSclient|0|/abs/one,/mine/_me|0,1");
  const char *prefix = nullptr;
  TutOptionGetStr(TutOptionLookup("default_subject_prefix"), &prefix);
  EXPECT_STREQ(prefix, "/mine");
}

TEST_F(SrvFindTest, RepliesThatDoNotAcceptFailTheExchange) {
  // Refused: 504 and the unique subject leaves the table.  A reply without its three fields in
  // their types, with a status that is neither TRUE nor FALSE, or a next message that is no
  // connect_result: 505.  No reply in time: the wait's error; a server that drops the link: the
  // end of the link.
  qstest::set_num_option("_server_connect_timeout", 0.2);
  struct Case {
    qstest::FakeReply reply;
    T_INT4 err;
    const char *printed;
  } cases[] = {
      {qstest::FakeReply::kRefuse, T_ERR_SRV_ACCESS_DENIED, "QSserver denied access.\nMessage: go away\n"},
      {qstest::FakeReply::kMissingFields, T_ERR_MSG_CORRUPT, "WARNING: Bad connect reply from QSserver.\n"},
      {qstest::FakeReply::kWrongTypes, T_ERR_MSG_CORRUPT, "WARNING: Bad connect reply from QSserver.\n"},
      {qstest::FakeReply::kBadStatus, T_ERR_MSG_CORRUPT, "WARNING: Bad connect reply from QSserver.\n"},
      {qstest::FakeReply::kOtherType, T_ERR_MSG_CORRUPT, "WARNING: Bad connect reply from QSserver.\n"},
      {qstest::FakeReply::kSilent, T_ERR_TIMEOUT_REACHED, ""},
      {qstest::FakeReply::kDrop, T_ERR_END_OF_FILE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    // Empties the table so that a unique subject left by an earlier case cannot hide whether this
    // exchange removed its own.
    qs::ipc::srv::subscriptions_clear();
    qstest::FakeServer server({{c.reply, 69, "go away\n", ""}});
    // This makes the bare link only. The exchange is then run by hand on it, so its error and
    // output can be checked without the search around it.
    T_IPC_CONN conn = ipcSrvExpandConnect(server.name().c_str());
    ASSERT_NE(conn, nullptr);
    qstest::OutputCapture out;
    EXPECT_FALSE(ipcSrvConnInit(conn));
    EXPECT_EQ(TutErrNumGet(), c.err);
    EXPECT_EQ(out.text(), c.printed);
    // A reverse search limited to position 0 finds the text only at the very start, so any result
    // but npos means the report begins with the connect call. The server must have received it in
    // every case, including those where it stays silent or drops the link.
    EXPECT_NE(server.next_report().rfind("msg|-75|", 0), std::string::npos);
    if (c.reply == qstest::FakeReply::kRefuse) {
      EXPECT_EQ(subscriptions(), "");
    }
    // A failed exchange does not destroy the connection; the caller that opened it still has to.
    TipcConnDestroy(conn);
  }
}

// ---- the search ------------------------------------------------------------------------------------

TEST_F(SrvFindTest, ARefusalEndsTheSearchEvenWithNamesLeft) {
  qstest::FakeServer refusing({{qstest::FakeReply::kRefuse, 69, "no\n", ""}});
  qstest::FakeServer accepting({{qstest::FakeReply::kAccept}});
  // Three rounds and a second, willing server are both left when the refusal comes, so only a
  // search that stops at once can pass. The second server's name must not even be printed.
  qstest::set_num_option("server_start_max_tries", 3.0);
  ASSERT_TRUE(set_list("server_names", {refusing.name(), accepting.name()}));
  qstest::OutputCapture out;
  EXPECT_FALSE(ipcSrvConnCreate(T_TRUE, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_ACCESS_DENIED);
  EXPECT_EQ(state().conn, nullptr);
  EXPECT_EQ(out.text().find(accepting.name()), std::string::npos) << out.text();
}

TEST_F(SrvFindTest, OtherExchangeFailuresMoveOnToTheNextName) {
  qstest::set_num_option("_server_connect_timeout", 0.2);
  qstest::FakeServer silent({{qstest::FakeReply::kSilent}});
  qstest::FakeServer malformed({{qstest::FakeReply::kMissingFields}});
  qstest::FakeServer accepting({{qstest::FakeReply::kAccept}});
  // The two failing names carry start_never, so each failed exchange ends in a "Skipping starting"
  // line instead of a start attempt. Those lines prove that both names were tried before the third
  // accepted.
  ASSERT_TRUE(set_list("server_names", {"start_never:" + silent.name(), "start_never:" + malformed.name(),
                                        accepting.name()}));
  qstest::OutputCapture out;
  ASSERT_TRUE(ipcSrvConnCreate(T_TRUE, T_TRUE)) << out.text();
  EXPECT_NE(out.text().find("Skipping starting <start_never:" + silent.name() + "> QSserver.\n"), std::string::npos);
  EXPECT_NE(out.text().find("Skipping starting <start_never:" + malformed.name() + "> QSserver.\n"),
            std::string::npos);
  EXPECT_EQ(accepting.next_report().rfind("msg|-75|", 0), 0u);
}

TEST_F(SrvFindTest, NodeNameOverLocalAndTcpWithNothingRunningPrintsEachAttempt) {
  // `_node` over local (the socket directory holds no server socket) and over tcp; this node is
  // loopback for the test.  The TCP port is one reserved for this test process, closed, so that
  // a server of the user's own on the default port changes nothing.
  setenv("QS_FORCE_NODE_NAME", "127.0.0.1", 1);
  const std::string tcp = "tcp:_node:" + std::to_string(qstest::closed_port());
  ASSERT_TRUE(set_list("server_names", {"start_never:local:_node", "start_never:" + tcp}));
  qstest::OutputCapture out;
  EXPECT_FALSE(ipcSrvConnCreate(T_TRUE, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  const std::string text = out.text();
  // The connect lines print the name without its start prefix, while the skip line prints the
  // entry as configured, prefix included.
  for (const auto &[name, protocol] : {std::pair<std::string, std::string>{"local:_node", "local"}, {tcp, "tcp"}}) {
    EXPECT_NE(text.find("Connecting to project <quistor> on <" + name + "> QSserver.\nUsing " + protocol + " protocol.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Could not connect to <" + name + "> QSserver.\nSkipping starting <start_never:" + name +
                        "> QSserver.\n"),
              std::string::npos)
        << text;
  }
  const std::string tail = "Could not connect to <" + tcp + "> QSserver.\nSkipping starting <start_never:" + tcp + "> QSserver.\n";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(SrvFindTest, TheDelayFollowsEveryRoundTheLastIncludedAndNoRoundsFailAtOnce) {
  qstest::set_num_option("server_start_max_tries", 2.0);
  qstest::set_num_option("server_start_delay", 0.1);
  double start = qs::monotonic_seconds();
  EXPECT_FALSE(ipcSrvConnCreate(T_TRUE, T_TRUE));
  // Two rounds with 0.1 seconds after each make at least 0.2. A delay only between rounds would
  // take about 0.1 and fail here.
  EXPECT_GE(qs::monotonic_seconds() - start, 0.2);
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);

  // A value of 0.9 allows no round, just like zero and negative values. The delay of 1000 seconds
  // would make the test hang if even one round ran, and the empty output shows that no name was
  // tried.
  for (double tries : {0.0, -1.0, 0.9}) {
    qstest::set_num_option("server_start_max_tries", tries);
    qstest::set_num_option("server_start_delay", 1000.0);
    qstest::OutputCapture out;
    EXPECT_FALSE(ipcSrvConnCreate(T_TRUE, T_TRUE));
    EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
    EXPECT_EQ(out.text(), "");
  }
}

TEST_F(SrvFindTest, StartPrefixesDecideInWhichRoundsAServerIsStarted) {
  // Three rounds over a name nothing answers: the command records every start.
  std::string record = path("starts");
  // The command appends its arguments as one line per start and ends without any server listening,
  // so every round fails to connect and the next one follows.
  setenv("QSSERVER_CMD", script("wrapper.sh", "echo \"$*\" >> '" + record + "'\n").c_str(), 1);
  qstest::set_num_option("server_start_max_tries", 3.0);
  const std::string target = "tcp:127.0.0.1:" + std::to_string(qstest::closed_port());
  // For a name with a node, starts and skips add up to the three rounds: start_on_demand gives 2 +
  // 1, start_never 0 + 3, and no prefix behaves like start_always unless the caller forbids
  // starting. The broadcast name without a prefix gives neither. Prefixes are recognized in any
  // letter case.
  struct Case {
    std::string entry;
    bool allow_start;
    int starts;
    int skips;
  } cases[] = {
      {target, true, 3, 0},
      {"START_ALWAYS:" + target, true, 3, 0},
      {"start_on_demand:" + target, true, 2, 1},
      {"start_never:" + target, true, 0, 3},
      {target, false, 0, 3},
      {"start_never:udp_broadcast:127.0.0.1:1", true, 0, 3},
      {"udp_broadcast:127.0.0.1:1", true, 0, 0},  // no node to start a server on
  };
  // Broadcast attempts get no waiting time, since nothing will answer them.
  qstest::set_num_option("udp_broadcast_timeout", 0.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    // Drops the starts of the previous case. If this case starts nothing, the file does not exist
    // and the reading loop below counts zero.
    std::remove(record.c_str());
    ASSERT_TRUE(set_list("server_names", {c.entry}));
    qstest::OutputCapture out;
    EXPECT_FALSE(ipcSrvConnCreate(T_TRUE, c.allow_start ? T_TRUE : T_FALSE));
    EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
    std::ifstream in(record);
    int starts = 0;
    for (std::string line; std::getline(in, line);) {
      // The search took the node out of the server name and passed it on to the command; protocol
      // and port are not passed.
      EXPECT_EQ(line, "-node 127.0.0.1");
      ++starts;
    }
    EXPECT_EQ(starts, c.starts);
    std::string text = out.text();
    int skips = 0;
    int attempts = 0;
    // Advancing by one character after each hit makes the next search find the following
    // occurrence instead of the same one.
    for (size_t at = 0; (at = text.find("Skipping starting <" + c.entry + "> QSserver.\n", at)) != std::string::npos; ++at)
      ++skips;
    for (size_t at = 0; (at = text.find("Attempting auto-start of QSserver.\n", at)) != std::string::npos; ++at)
      ++attempts;
    EXPECT_EQ(skips, c.skips) << text;
    EXPECT_EQ(attempts, c.starts) << text;
  }
}

TEST_F(SrvFindTest, IsRunningConnectsWithoutTheExchangeAndClosesAtOnce) {
  {
    qstest::FakeServer server({{qstest::FakeReply::kAccept}});
    ASSERT_TRUE(set_list("server_names", {server.name()}));
    EXPECT_TRUE(TipcSrvIsRunning());
    // The first thing the server reports is the closed link, not a message, so no connect call was
    // sent.
    EXPECT_EQ(server.next_report(), "closed");
    EXPECT_EQ(state().conn, nullptr);
  }
  // The name below has no start prefix, which in a normal search would start a server in each
  // round. The file this command would write must stay absent, showing that the check never starts
  // one.
  setenv("QSSERVER_CMD", script("never.sh", "echo started >> '" + path("never") + "'\n").c_str(), 1);
  ASSERT_TRUE(set_list("server_names", {"tcp:127.0.0.1:" + std::to_string(qstest::closed_port())}));
  EXPECT_FALSE(TipcSrvIsRunning());
  EXPECT_EQ(TutErrNumGet(), T_ERR_SRV_NOT_CONNECTED);
  EXPECT_FALSE(std::filesystem::exists(path("never")));
}

TEST_F(SrvFindTest, AtExitTheServerLinkIsClosedWithoutADisconnectMessage) {
  qstest::FakeServer server({{qstest::FakeReply::kAccept}});
  ASSERT_TRUE(set_list("server_names", {server.name()}));
  // The connection is made in a child process because the exit handlers can only be observed by
  // letting a process end. The fake server stays in the parent, where its reports are read.
  qstest::ChildRun run = qstest::run_in_child([] {
    if (!ipcSrvConnCreate(T_TRUE, T_TRUE)) return 1;
    std::exit(0);  // the exit handlers run
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(server.next_report().rfind("msg|-75|", 0), 0u);
  // The link's end is the very next report after the connect call, so no message was sent in
  // between.
  EXPECT_EQ(server.next_report(), "end|0");
}

// ---- the node of a name -----------------------------------------------------------------------------

TEST_F(SrvFindTest, NodeNameOfAServerName) {
  // Fixes what counts as this node, so the results for "_node" and for local names do not depend
  // on the machine running the test.
  setenv("QS_FORCE_NODE_NAME", "hostA", 1);
  struct Case {
    const char *name;
    const char *node;  // nullptr: none
  } cases[] = {
      {"_node", "hostA"},          // local, this node
      {"hostB", "hostB"},          // local refuses another node, tcp gives it
      {"tcp:hostC:5101", "hostC"},
      {"local:hostB:QSSERVER", nullptr},
      {"local:hostA:QSSERVER", "hostA"},
      {"udp_broadcast", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The returned text belongs to the caller and is freed below; null means that the name yields
    // no node.
    T_STR node = ipcSrvGetNodeName(c.name);
    if (c.node == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(node, c.node);
      T_FREE(node, "test");
    }
  }
}

// ---- random order --------------------------------------------------------------------------------

T_INT4 g_fake_seconds = 0;
// Stands in for the wall clock and returns whatever second the test has set, which makes the
// shuffle's seed controllable.
T_BOOL fake_clock(T_TIME_STRUCT *now) {
  now->sec = g_fake_seconds;
  now->usec = 0;
  return T_TRUE;
}

TEST_F(SrvFindTest, RandomPartIsShuffledOverEveryOrderAndTheRestStays) {
  // The seed is the wall-clock second: a moving clock gives many shuffles.  Names before
  // `_random` keep their places; every name of the random part reaches every place, the last
  // one included, and a part of two names takes both orders.
  qs::set_wall_clock(fake_clock);
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> fixed;
    // The factorial of the number of names after the marker: three names give 6, two give 2, one
    // gives 1.
    size_t orders;  // distinct orders of the random part
  } cases[] = {
      {{"a", "_random", "b", "c", "d"}, {"a"}, 6},
      {{"_random", "b", "c"}, {}, 2},
      {{"x", "y", "_RANDOM", "z"}, {"x", "y"}, 1},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(set_list("server_names", c.names));
    T_OPTION_LIST_NODE names = nullptr;
    TutOptionGetStrList(TutOptionLookup("server_names"), &names);
    std::set<std::vector<std::string>> seen;
    // Three hundred different seconds give three hundred seeds, far more than the six orders that
    // must all turn up. The seeds are fixed, so the outcome does not vary between runs.
    for (g_fake_seconds = 1000; g_fake_seconds < 1300; ++g_fake_seconds) {
      T_OPTION_LIST_NODE result = nullptr;
      ASSERT_TRUE(TipcSrvRandomizeServerNames(names, &result));
      std::vector<std::string> got = list_texts(result);
      TipcSrvServerNamesFree(result);
      // The marker itself is dropped from the result, hence one name fewer than configured.
      ASSERT_EQ(got.size(), c.names.size() - 1);
      std::vector<std::string> head(got.begin(), got.begin() + static_cast<long>(c.fixed.size()));
      EXPECT_EQ(head, c.fixed);
      std::vector<std::string> tail(got.begin() + static_cast<long>(c.fixed.size()), got.end());
      // Skips the fixed names and the marker: for x, y, _RANDOM, z it starts at index 3 and holds
      // only z. Comparing as multisets ignores order but catches a lost or repeated name.
      std::multiset<std::string> expect(c.names.begin() + static_cast<long>(c.fixed.size()) + 1, c.names.end());
      EXPECT_EQ(std::multiset<std::string>(tail.begin(), tail.end()), expect);
      seen.insert(tail);
    }
    EXPECT_EQ(seen.size(), c.orders);
  }
  qs::set_wall_clock(nullptr);

  // An invalid non-null value, so that finding null afterwards proves the call wrote the result.
  // Without a marker the call succeeds and returns no list.
  T_OPTION_LIST_NODE result = reinterpret_cast<T_OPTION_LIST_NODE>(1);
  ASSERT_TRUE(set_list("server_names", {"a", "b"}));
  T_OPTION_LIST_NODE names = nullptr;
  TutOptionGetStrList(TutOptionLookup("server_names"), &names);
  EXPECT_TRUE(TipcSrvRandomizeServerNames(names, &result));
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(TipcSrvRandomizeServerNames(nullptr, &result));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcSrvRandomizeServerNames(names, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// ---- starting a server --------------------------------------------------------------------------

TEST_F(SrvFindTest, StartRunsTheUserCommandWithTheNodeAsAnArgument) {
  // The wrapper prints each argument in brackets; shell text in the arguments stays text.
  std::string wrapper = script("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo\n");
  // The command holds an argument of its own. It must be split off as a separate word and come
  // before the arguments added by the start.
  setenv("QSSERVER_CMD", (wrapper + " -first").c_str(), 1);
  qstest::OutputCapture out;
  EXPECT_TRUE(TipcSrvStart("host-1.example_net", "-a  b"));
  // The two spaces in "-a  b" separate two arguments and leave no empty one between them, which
  // would print as "[]".
  EXPECT_EQ(out.text(), "Using QSSERVER_CMD <" + wrapper + " -first>.\n[-first][-node][host-1.example_net][-a][b]\n");
  out.clear();
  // With neither node nor arguments, "-node" is left out altogether instead of being passed
  // without a value.
  EXPECT_TRUE(TipcSrvStart(nullptr, nullptr));
  EXPECT_EQ(out.text(), "Using QSSERVER_CMD <" + wrapper + " -first>.\n[-first]\n");
}

TEST_F(SrvFindTest, StartRefusesANodeThatIsNotAHostName) {
  std::string marker = path("ran");
  setenv("QSSERVER_CMD", script("mark.sh", "touch '" + marker + "'\n").c_str(), 1);
  // Covers the empty name, a leading dash that would read as an option, white space, quotes, a
  // slash and characters that a shell would act on. Each must be refused with a warning before the
  // command runs.
  for (const char *node : {"", "-stop", "a;touch x", "a b", "$(id)", "a`id`", "a\nb", "h\"q", "a'b", "a/b"}) {
    SCOPED_TRACE(node);
    qstest::OutputCapture out;
    EXPECT_FALSE(TipcSrvStart(node, nullptr));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
    EXPECT_EQ(out.text().rfind("WARNING: ", 0), 0u);
  }
  // Checked once after the loop: a single run for any of the names would have left this file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The longest accepted name has 255 characters; one more is refused.
  EXPECT_FALSE(qs::ipc::srv::node_name_valid(std::string(256, 'a').c_str()));
  EXPECT_TRUE(qs::ipc::srv::node_name_valid(std::string(255, 'a').c_str()));
}

TEST_F(SrvFindTest, StartWithoutACommandRunsTheProgramByArgumentVector) {
  // A stand-in program named qsserver in a directory that is the whole search path.
  std::filesystem::create_directories(path("bin"));
  // The script is started through an absolute interpreter path and uses only what the shell has
  // built in, so it works although the search path holds nothing but this directory.
  script("bin/qsserver", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo\n");
  // The old value is copied into a string because the pointer from getenv may no longer hold after
  // setenv.
  std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", path("bin").c_str(), 1);
  qstest::OutputCapture out;
  bool ok = TipcSrvStart("hostA", nullptr);
  // This directory is never created, so the second start finds no program.
  setenv("PATH", path("empty").c_str(), 1);
  bool missing = TipcSrvStart("hostA", nullptr);
  // Read right after the failing call, before other calls can replace the error number.
  T_INT4 missing_err = TutErrNumGet();
  // The search path is put back before any check runs, so a failed expectation cannot leave it
  // changed.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing_err, T_ERR_C);
  std::string text = out.text();
  EXPECT_EQ(text.rfind("[-node][hostA]\n", 0), 0u) << text;
  EXPECT_NE(text.find("WARNING: Starting QSserver failed with error <"), std::string::npos) << text;
}

TEST_F(SrvFindTest, StartReportsATimeoutAndAFailedCommand) {
  qstest::set_num_option("server_start_timeout", 0.2);
  // With exec the sleep takes the place of the shell, so the started process itself is what
  // outlasts the 0.2 seconds.
  setenv("QSSERVER_CMD", script("hang.sh", "exec sleep 30\n").c_str(), 1);
  qstest::OutputCapture out;
  EXPECT_FALSE(TipcSrvStart("hostA", nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  // The number is formatted with the library's own function, so the check does not depend on how
  // 0.2 is written out.
  EXPECT_NE(out.text().find(std::string("Could not start QSserver within ") + TutRealToStr(0.2) + " seconds.\n"),
            std::string::npos)
      << out.text();
  // The long limit is restored so that the next failure comes from the command's exit status of 3
  // and not from the timeout.
  qstest::set_num_option("server_start_timeout", 10.0);
  setenv("QSSERVER_CMD", script("fail.sh", "exit 3\n").c_str(), 1);
  EXPECT_FALSE(TipcSrvStart("hostA", nullptr));
}

}  // namespace
