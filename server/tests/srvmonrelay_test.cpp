// Monitoring across a line of three real servers A-B-C, the monitor on A: the merged polls, the
// names watches relayed to B and C, and what the monitor sees when a server leaves the group
// (frozen, killed) and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "mon/mon_internal.h"
#include "qstest.h"
#include "srvgroup.h"
#include "srvmonitor.h"

namespace {

using srvtest::Monitor;
using srvtest::Received;
using Strings = std::vector<std::string>;

constexpr int A = 0, B = 1, C = 2;

// The string arrays of a message, in field order (other fields skipped).
std::vector<Strings> arrays_of(T_IPC_MSG msg) {
  std::vector<Strings> out;
  T_INT4 count = 0;
  TipcMsgGetNumFields(msg, &count);
  TipcMsgSetCurrent(msg, 0);
  for (T_INT4 i = 0; i < count; ++i) {
    T_IPC_FT type = T_IPC_FT_INVALID;
    TipcMsgNextType(msg, &type);
    if (type == T_IPC_FT_STR_ARRAY) {
      T_STR *a = nullptr;
      T_INT4 n = 0;
      TipcMsgNextStrArray(msg, &a, &n);
      out.emplace_back(a, a + n);
    } else {
      T_STR s = nullptr;
      TipcMsgNextStr(msg, &s);
    }
  }
  return out;
}

// The string fields of a message, in field order.
Strings strs_of(T_IPC_MSG msg) {
  Strings out;
  T_INT4 count = 0;
  TipcMsgGetNumFields(msg, &count);
  TipcMsgSetCurrent(msg, 0);
  for (T_INT4 i = 0; i < count; ++i) {
    T_IPC_FT type = T_IPC_FT_INVALID;
    TipcMsgNextType(msg, &type);
    if (type == T_IPC_FT_STR) {
      T_STR s = nullptr;
      TipcMsgNextStr(msg, &s);
      out.emplace_back(s);
    } else {
      T_STR *a = nullptr;
      T_INT4 n = 0;
      TipcMsgNextStrArray(msg, &a, &n);
    }
  }
  return out;
}

Strings sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

// A status or result as the test reads it.
struct Got {
  T_INT4 type = 0;
  std::vector<Strings> arrays;
  Strings strs;
  std::string text;
};

Got got_of(T_IPC_MSG msg) {
  Got g;
  if (msg == nullptr) return g;
  TipcMsgGetTypeNum(msg, &g.type);
  g.arrays = arrays_of(msg);
  g.strs = strs_of(msg);
  g.text = srvtest::render(msg);
  TipcMsgDestroy(msg);
  return g;
}

// What a watched client was handed next: "<type>: <fields>".
std::string handed(Monitor &m) {
  Got g = got_of(m.next_msg(20.0));
  return std::to_string(g.type) + ": " + g.text;
}

// The client names of a client names status or result, each with its server, sorted.
Strings clients_with_servers(const Got &g) {
  Strings out;
  if (g.arrays.size() < 3) return out;
  for (size_t i = 0; i < g.arrays[0].size() && i < g.arrays[2].size(); ++i)
    out.push_back(g.arrays[0][i] + "@" + g.arrays[2][i]);
  return sorted(out);
}

// A line of three servers with the monitor /mon on A and watched clients on B and C, all of
// the project "proj".
class SrvMonRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/srvmonrelay.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_ = std::make_unique<srvtest::ServerGroup>(dir_, 3);
    ASSERT_TRUE(g_->start_line(A, B, C));
    ASSERT_TRUE(g_->proc(A).wait_for_output("A new server <" + g_->name(C) + "> has connected to this group.\n"))
        << g_->proc(A).output();
    mon_ = std::make_unique<Monitor>(g_->port(A), "/mon");
    ASSERT_TRUE(mon_->ok());
  }
  void TearDown() override {
    mon_.reset();
    clients_.clear();
    g_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Monitor &client(int server, const std::string &name) {
    clients_.push_back(std::make_unique<Monitor>(g_->port(server), name));
    EXPECT_TRUE(clients_.back()->ok()) << name;
    return *clients_.back();
  }
  std::string all_output() {
    return "A:\n" + g_->proc(A).output() + "\nB:\n" + g_->proc(B).output() + "\nC:\n" + g_->proc(C).output();
  }
  // The monitor's next message of the type; those of other types wait for their turn.
  Got next_of(T_INT4 type, double seconds = 20.0) {
    for (auto it = stash_.begin(); it != stash_.end(); ++it)
      if (it->type == type) {
        Got g = *it;
        stash_.erase(it);
        return g;
      }
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      Got g = got_of(mon_->next_msg(0.2));
      if (g.type == type) return g;
      if (g.type != 0) stash_.push_back(g);
    }
    return Got{};
  }
  // Polls client names at A until the poll lists every one of the names.
  bool group_knows(const Strings &names) {
    return qstest::wait_until([&] {
      mon_->request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {});
      Got g = next_of(T_MT_MON_CLIENT_NAMES_POLL_RESULT, 5.0);
      for (const std::string &n : names)
        if (g.arrays.empty() || std::find(g.arrays[0].begin(), g.arrays[0].end(), n) == g.arrays[0].end())
          return false;
      return true;
    });
  }

  // A has taken the monitor's last request (an "off") before anything else happens: a part of
  // another server that A reads first still gives a status.
  void off_taken() {
    for (const Received &r : mon_->sync()) ADD_FAILURE() << r.type << ": " << r.text;
  }
  // Polls the receivers of the subject at A until the poll lists n of them.
  bool receivers_known(const std::string &subject, size_t n) {
    return qstest::wait_until([&] {
      mon_->request(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {subject});
      Got g = next_of(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT, 5.0);
      return g.arrays.size() == 1 && g.arrays[0].size() == n;
    });
  }
  // Everything the monitor receives before the answer of a client names poll, which waits for
  // every server's part: what the events before it produced on any server of the line (a
  // server's messages to A arrive in the order it sent them).
  std::vector<Got> barrier() {
    std::vector<Got> before(stash_.begin(), stash_.end());
    stash_.clear();
    mon_->request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}, -1, {"/barrier"});
    for (;;) {
      Got g = got_of(mon_->next_msg(30.0));
      if (g.type == 0 || g.type == T_MT_MON_CLIENT_NAMES_POLL_RESULT) return before;
      before.push_back(g);
    }
  }
  // The next n messages of the type (fewer when they do not come).
  std::vector<Got> next_n(T_INT4 type, size_t n, double seconds = 20.0) {
    std::vector<Got> out;
    while (out.size() < n) {
      Got g = next_of(type, seconds);
      if (g.type == 0) break;
      out.push_back(g);
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<srvtest::ServerGroup> g_;
  std::unique_ptr<Monitor> mon_;
  std::vector<std::unique_ptr<Monitor>> clients_;
  std::deque<Got> stash_;
};

// The four merged polls: each server in scope answers its part and A merges them into one
// result, or sends none when no server has a group to tell.
TEST_F(SrvMonRelayTest, MergedPollsAnswerForTheWholeGroup) {
  Monitor &wb = client(B, "/wb");
  Monitor &wc = client(C, "/wc");
  wb.subscribe("/shared", 1);
  wb.subscribe("/bonly", 1);
  wc.subscribe("/shared", 1);
  ASSERT_TRUE(group_knows({"/mon", "/wb", "/wc"})) << all_output();
  // The subjects of B and C reach A's tables through the group.
  ASSERT_TRUE(receivers_known("/shared", 2)) << all_output();

  struct Case {
    const char *what;
    T_INT4 request;
    Strings names;
    Strings scope;
    T_INT4 result;            // 0: no result at all
    std::function<void(const Got &)> check;
  };
  const std::string a = g_->name(A), b = g_->name(B), c = g_->name(C);
  std::vector<Case> cases = {
      {"client names, every server's clients with their servers", T_MT_MON_CLIENT_NAMES_POLL_CALL, {}, {"/..."},
       T_MT_MON_CLIENT_NAMES_POLL_RESULT,
       [&](const Got &g) {
         EXPECT_EQ(clients_with_servers(g), (Strings{"/mon@" + a, "/wb@" + b, "/wc@" + c}));
         ASSERT_FALSE(g.arrays.empty());
         EXPECT_EQ(g.arrays[0][0], "/mon");  // this server's part first
       }},
      {"client names in a narrower scope", T_MT_MON_CLIENT_NAMES_POLL_CALL, {}, {"/w*"},
       T_MT_MON_CLIENT_NAMES_POLL_RESULT,
       [&](const Got &g) { EXPECT_EQ(clients_with_servers(g), (Strings{"/wb@" + b, "/wc@" + c})); }},
      {"subject names, each once and sorted", T_MT_MON_SUBJECT_NAMES_POLL_CALL, {}, {"/s*", "/b*"},
       T_MT_MON_SUBJECT_NAMES_POLL_RESULT,
       [&](const Got &g) { EXPECT_EQ(g.text, "[/bonly,/shared]"); }},
      {"subject subscribe, one group over two servers", T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {"/shared"}, {"/..."},
       T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT,
       [&](const Got &g) {
         ASSERT_EQ(g.strs, Strings{"/shared"}) << g.text;
         EXPECT_EQ(sorted(g.arrays[0]), (Strings{"/wb", "/wc"}));
       }},
      {"subject subscribe \"@\": every subject in scope once, empty where nobody receives it",
       T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {"@"}, {"/s*", "/b*"}, T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT,
       [&](const Got &g) {
         std::map<std::string, Strings> groups;
         for (size_t i = 0; i < g.strs.size() && i < g.arrays.size(); ++i) groups[g.strs[i]] = sorted(g.arrays[i]);
         EXPECT_EQ(g.strs.size(), groups.size()) << g.text;  // each subject once
         EXPECT_EQ(groups, (std::map<std::string, Strings>{{"/bonly", {"/wb"}}, {"/shared", {"/wb", "/wc"}}}))
             << g.text;
       }},
      {"client subscribe of a client on C", T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, {"/wc"}, {"/..."},
       T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT, [&](const Got &g) { EXPECT_EQ(g.text, "/wc | [/shared,/wc]"); }},
      {"client subscribe \"@\": every client in scope on every server", T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, {"@"},
       {"/w*"}, T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT,
       [&](const Got &g) {
         EXPECT_EQ(sorted(g.strs), (Strings{"/wb", "/wc"})) << g.text;
       }},
      {"client subscribe of nobody", T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL, {"/nobody"}, {"/..."}, 0, nullptr},
      {"subject subscribe of a subject nowhere", T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {"/nowhere"}, {"/..."}, 0,
       nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(mon_->request(k.request, k.names, -1, k.scope));
    if (k.result == 0) {
      // Nothing comes, not even after every server has answered.
      for (const Received &r : mon_->sync()) ADD_FAILURE() << r.type << ": " << r.text;
      continue;
    }
    Got g = next_of(k.result);
    ASSERT_EQ(g.type, k.result) << all_output();
    k.check(g);
    // One result, never a second.
    for (const Received &r : mon_->sync()) ADD_FAILURE() << r.type << ": " << r.text;
  }
}

// A server that has not answered yet: the poll waits for it, and completes with the parts that
// came once the group gives it up, whether it is frozen (after the group's timeouts) or killed.
TEST_F(SrvMonRelayTest, APollWaitingForALostServerCompletesWithThePartsThatCame) {
  client(B, "/wb");
  client(C, "/wc");
  ASSERT_TRUE(group_knows({"/mon", "/wb", "/wc"})) << all_output();
  g_->signal(C, SIGSTOP);
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}));
  Got frozen = next_of(T_MT_MON_CLIENT_NAMES_POLL_RESULT, 30.0);
  ASSERT_EQ(frozen.type, T_MT_MON_CLIENT_NAMES_POLL_RESULT) << all_output();
  EXPECT_EQ(clients_with_servers(frozen), (Strings{"/mon@" + g_->name(A), "/wb@" + g_->name(B)}));
  g_->signal(C, SIGCONT);
  g_->kill_hard(C);

  // Killed before it answers: B and A learn of it at once.
  ASSERT_TRUE(g_->start(C));
  client(C, "/wc2");
  ASSERT_TRUE(group_knows({"/wc2"})) << all_output();
  g_->signal(C, SIGSTOP);
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}));
  g_->kill_hard(C);
  Got killed = next_of(T_MT_MON_CLIENT_NAMES_POLL_RESULT, 30.0);
  ASSERT_EQ(killed.type, T_MT_MON_CLIENT_NAMES_POLL_RESULT) << all_output();
  EXPECT_EQ(clients_with_servers(killed), (Strings{"/mon@" + g_->name(A), "/wb@" + g_->name(B)}));
  for (const Received &r : mon_->sync()) ADD_FAILURE() << r.type << ": " << r.text;
}

// The client names watch: B's and C's clients are introduced one per status with their server
// names; a join or a leave on C is one status; C killed takes its clients back one per status,
// the last-listed first; C restarted brings its new clients in again; after "off" nothing comes.
TEST_F(SrvMonRelayTest, ClientNamesWatchFollowsEveryServerOfTheGroup) {
  client(B, "/wb1");
  for (const char *n : {"/wc1", "/wc2", "/wc3"}) client(C, n);
  ASSERT_TRUE(group_knows({"/wb1", "/wc1", "/wc2", "/wc3"})) << all_output();
  const std::string a = g_->name(A), b = g_->name(B), c = g_->name(C);

  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 1));
  // A's own part first, then one status per client of B and of C, the list one longer each
  // time and the new entry named as created.
  std::vector<Got> intro = next_n(T_MT_MON_CLIENT_NAMES_STATUS, 5);
  ASSERT_EQ(intro.size(), 5u) << all_output();
  EXPECT_EQ(clients_with_servers(intro[0]), Strings{"/mon@" + a});
  EXPECT_EQ(intro[0].strs, (Strings{"", ""}));
  for (size_t i = 1; i < intro.size(); ++i) {
    SCOPED_TRACE(intro[i].text);
    ASSERT_EQ(intro[i].arrays[0].size(), i + 1);
    ASSERT_EQ(intro[i].strs.size(), 2u);
    EXPECT_EQ(intro[i].strs[1], "");
    // The created client is the one new to the list, and it is listed last of its server's.
    Strings before = intro[i - 1].arrays[0], now = intro[i].arrays[0];
    EXPECT_EQ(std::count(now.begin(), now.end(), intro[i].strs[0]), 1);
    EXPECT_EQ(std::count(before.begin(), before.end(), intro[i].strs[0]), 0);
  }
  EXPECT_EQ(clients_with_servers(intro.back()),
            (Strings{"/mon@" + a, "/wb1@" + b, "/wc1@" + c, "/wc2@" + c, "/wc3@" + c}));
  EXPECT_TRUE(barrier().empty());

  // A join on C, then its leave: one status each.
  Monitor &joined = client(C, "/wc4");
  Got join = next_of(T_MT_MON_CLIENT_NAMES_STATUS);
  EXPECT_EQ(join.strs, (Strings{"/wc4", ""})) << join.text;
  EXPECT_EQ(join.arrays[0].size(), 6u);
  joined.close();
  Got leave = next_of(T_MT_MON_CLIENT_NAMES_STATUS);
  EXPECT_EQ(leave.strs, (Strings{"", "/wc4"})) << leave.text;
  EXPECT_EQ(clients_with_servers(leave), clients_with_servers(intro.back()));
  EXPECT_TRUE(barrier().empty());

  // C killed: its three clients go one per status, the last-listed first.
  Strings c_listed;
  for (size_t i = 0; i < leave.arrays[0].size(); ++i)
    if (leave.arrays[2][i] == c) c_listed.push_back(leave.arrays[0][i]);
  ASSERT_EQ(c_listed.size(), 3u);
  g_->kill_hard(C);
  std::vector<Got> lost = next_n(T_MT_MON_CLIENT_NAMES_STATUS, 3);
  ASSERT_EQ(lost.size(), 3u) << all_output();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lost[i].strs, (Strings{"", c_listed[2 - i]})) << lost[i].text;
    EXPECT_EQ(lost[i].arrays[0].size(), 4 - i);
  }
  EXPECT_EQ(clients_with_servers(lost.back()), (Strings{"/mon@" + a, "/wb1@" + b}));

  // C back with a client: it comes into scope again and its client is introduced.
  ASSERT_TRUE(g_->start(C));
  client(C, "/wc5");
  Got back = next_of(T_MT_MON_CLIENT_NAMES_STATUS, 30.0);
  EXPECT_EQ(back.strs, (Strings{"/wc5", ""})) << back.text << all_output();
  EXPECT_EQ(clients_with_servers(back), (Strings{"/mon@" + a, "/wb1@" + b, "/wc5@" + c}));

  // Off: the servers in scope forget it, and nothing more comes.
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 0));
  off_taken();
  client(C, "/wc6");
  client(B, "/wb2");
  ASSERT_TRUE(group_knows({"/wc6", "/wb2"})) << all_output();
  for (const Got &g : barrier()) ADD_FAILURE() << g.type << ": " << g.text;
}

// A watch started while the middle server is frozen: the relay to C is lost with the broken
// links.  C links to B again and subscribes there first, then A links: B tells A of C and its
// subscriptions before the link that leads to it; the watch goes to C once that path is known, and C's client is
// introduced.
TEST_F(SrvMonRelayTest, AWatchReachesAServerWhoseSubscriptionsCameBeforeItsPath) {
  client(C, "/wc");
  ASSERT_TRUE(group_knows({"/wc"})) << all_output();
  const std::string c_linked = "Server <" + g_->name(C) + "> subscribing to subject </wc> in project <proj>.\n";
  const size_t lost = g_->proc(A).occurrences("Destroying indirect QSserver <" + g_->name(C) + ">.\n");
  const size_t back = g_->proc(A).occurrences("A new server <" + g_->name(C) + "> has connected to this group.\n");
  const size_t c_at_b = g_->proc(B).occurrences(c_linked);
  g_->signal(B, SIGSTOP);
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 1));
  Got own = next_of(T_MT_MON_CLIENT_NAMES_STATUS);
  EXPECT_EQ(clients_with_servers(own), Strings{"/mon@" + g_->name(A)}) << own.text;
  // A gives B (and C behind it) up by its keep-alive, and waits, frozen, until C is back at B.
  const bool given_up =
      g_->proc(A).wait_for_count("Destroying indirect QSserver <" + g_->name(C) + ">.\n", lost + 1, 30.0);
  g_->signal(A, SIGSTOP);
  g_->signal(B, SIGCONT);
  const bool c_back = g_->proc(B).wait_for_count(c_linked, c_at_b + 1, 30.0);
  g_->signal(A, SIGCONT);
  ASSERT_TRUE(given_up) << all_output();
  ASSERT_TRUE(c_back) << all_output();
  ASSERT_TRUE(g_->proc(A).wait_for_count("A new server <" + g_->name(C) + "> has connected to this group.\n",
                                         back + 1, 30.0))
      << all_output();
  Got introduced = next_of(T_MT_MON_CLIENT_NAMES_STATUS, 30.0);
  EXPECT_EQ(introduced.strs, (Strings{"/wc", ""})) << introduced.text << all_output();
  EXPECT_EQ(clients_with_servers(introduced), (Strings{"/mon@" + g_->name(A), "/wc@" + g_->name(C)}));
}

// The subject names watch reports the union over the servers: a subject received on B and C is
// created once, stays while either receives it and goes when the last receiver on the last
// server stops.
TEST_F(SrvMonRelayTest, SubjectNamesWatchReportsTheUnionOfTheServers) {
  Monitor &wb = client(B, "/wb");
  Monitor &wc = client(C, "/wc");
  wb.subscribe("/both", 1);
  wc.subscribe("/both", 1);
  ASSERT_TRUE(receivers_known("/both", 2)) << all_output();
  const Strings scope{"/both", "/conly"};
  ASSERT_TRUE(mon_->request(T_MT_MON_SUBJECT_NAMES_SET_WATCH, {}, 1, scope));
  Got first = next_of(T_MT_MON_SUBJECT_NAMES_STATUS);
  EXPECT_EQ(first.text, "[] |  | ");  // A has no receiver of its own
  Got both = next_of(T_MT_MON_SUBJECT_NAMES_STATUS);
  EXPECT_EQ(both.text, "[/both] | /both | ");
  EXPECT_TRUE(barrier().empty());  // the second server's part changes nothing

  // A subject of C alone comes and goes.
  wc.subscribe("/conly", 1);
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_NAMES_STATUS).text, "[/both,/conly] | /conly | ");
  wc.subscribe("/conly", 0);
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_NAMES_STATUS).text, "[/both] |  | /conly");
  // B's receiver stops: nothing, since C still receives it; C's stops: gone.
  wb.subscribe("/both", 0);
  EXPECT_TRUE(barrier().empty());
  wc.subscribe("/both", 0);
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_NAMES_STATUS).text, "[] |  | /both");

  ASSERT_TRUE(mon_->request(T_MT_MON_SUBJECT_NAMES_SET_WATCH, {}, 0, scope));
  off_taken();
  wc.subscribe("/conly", 1);
  for (const Got &g : barrier()) ADD_FAILURE() << g.type << ": " << g.text;
}

// The subscription watches: receivers of a subject on B and C merged into one list, a client
// of C's subjects passed on as C tells them; when C is killed its receivers stop, and its
// client's subjects stop one by one, the last-listed first.
TEST_F(SrvMonRelayTest, SubscriptionWatchesFollowReceiversOnEveryServer) {
  Monitor &wb1 = client(B, "/wb1");
  Monitor &wb2 = client(B, "/wb2");
  Monitor &wc = client(C, "/wc");
  wb1.subscribe("/sub", 1);
  wb2.subscribe("/sub", 1);
  wc.subscribe("/x", 1);
  ASSERT_TRUE(group_knows({"/wb1", "/wb2", "/wc"})) << all_output();
  ASSERT_TRUE(receivers_known("/sub", 2)) << all_output();

  // B primes with both of its receivers at once; C has none and primes nothing.
  ASSERT_TRUE(mon_->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"/sub"}, 1));
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, "/sub | [/wb1,/wb2] |  | ");
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, {"/wc"}, 1));
  Got primed = next_of(T_MT_MON_CLIENT_SUBSCRIBE_STATUS);
  EXPECT_EQ(primed.text, "/wc | [/wc,/x] |  | ");
  EXPECT_TRUE(barrier().empty());

  // A receiver on C starts, one on B stops.
  wc.subscribe("/sub", 1);
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, "/sub | [/wb1,/wb2,/wc] | /wc | ");
  EXPECT_EQ(next_of(T_MT_MON_CLIENT_SUBSCRIBE_STATUS).text, "/wc | [/sub,/wc,/x] | /sub | ");
  wb1.subscribe("/sub", 0);
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, "/sub | [/wb2,/wc] |  | /wb1");
  EXPECT_TRUE(barrier().empty());

  // C killed: its receiver of /sub stops; its client stops receiving each of its subjects.
  g_->kill_hard(C);
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, "/sub | [/wb2] |  | /wc");
  std::vector<Got> stops = next_n(T_MT_MON_CLIENT_SUBSCRIBE_STATUS, 3);
  ASSERT_EQ(stops.size(), 3u) << all_output();
  EXPECT_EQ(stops[0].text, "/wc | [/sub,/wc] |  | /x");
  EXPECT_EQ(stops[1].text, "/wc | [/sub] |  | /wc");
  EXPECT_EQ(stops[2].text, "/wc | [] |  | /sub");

  // The last receiver on B stops: an empty list naming it; then the watches go off and
  // nothing more comes.
  wb2.subscribe("/sub", 0);
  EXPECT_EQ(next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, "/sub | [] |  | /wb2");
  ASSERT_TRUE(mon_->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"/sub"}, 0));
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_SUBSCRIBE_SET_WATCH, {"/wc"}, 0));
  off_taken();
  wb1.subscribe("/sub", 1);
  for (const Got &g : barrier()) ADD_FAILURE() << g.type << ": " << g.text;
}

// Subject subscribe watches on "@" and on two subjects at once, all relayed to B: each of B's
// parts finds its own watch by the watched name it is sent from; C, with no receiver in scope,
// primes nothing.
TEST_F(SrvMonRelayTest, EachRelayedSubscriptionPartFindsItsOwnWatch) {
  Monitor &wb = client(B, "/wb");
  client(C, "/wc");
  wb.subscribe("/s1", 1);
  wb.subscribe("/s2", 1);
  ASSERT_TRUE(receivers_known("/s2", 1)) << all_output();
  ASSERT_TRUE(group_knows({"/wc"})) << all_output();
  ASSERT_TRUE(mon_->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {"@"}, 1, {"/s*"}));
  Strings primed{next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text};
  EXPECT_EQ(sorted(primed), (Strings{"/s1 | [/wb] |  | ", "/s2 | [/wb] |  | "}));
  for (const char *subject : {"/s1", "/s2"}) {
    ASSERT_TRUE(mon_->request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, {subject}, 1));
    EXPECT_EQ(next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, std::string(subject) + " | [/wb] |  | ");
  }
  EXPECT_TRUE(barrier().empty());
  // One stop on B: the "@" watch and the /s1 watch each report it, the /s2 watch nothing.
  wb.subscribe("/s1", 0);
  Strings stops{next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text, next_of(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS).text};
  EXPECT_EQ(stops, (Strings{"/s1 | [] |  | /wb", "/s1 | [] |  | /wb"}));
  EXPECT_TRUE(barrier().empty());
}

// What a watched client on C is handed: the watch request from the watcher, the same when it
// connects later, the off form of one of two msg_recv watches; and, when the watching server
// leaves the group, the off form of every watch it still held.
TEST_F(SrvMonRelayTest, PerClientWatchesReachClientsOfOtherServers) {
  Monitor &wc = client(C, "/wc");
  ASSERT_TRUE(group_knows({"/wc"})) << all_output();
  const std::string time = std::to_string(T_MT_MON_CLIENT_TIME_SET_WATCH) + ": ";
  const std::string recv = std::to_string(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH) + ": ";
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_TIME_SET_WATCH, {"@"}, 1, {"/w*"}));
  EXPECT_EQ(handed(wc), time + "@ | 1");
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, {"/wc", "info"}, 1));
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, {"/wc", "numeric_data"}, 1));
  EXPECT_EQ(handed(wc), recv + "/wc | info | 1");
  EXPECT_EQ(handed(wc), recv + "/wc | numeric_data | 1");
  ASSERT_TRUE(mon_->request(T_MT_MON_CLIENT_MSG_RECV_SET_WATCH, {"/wc", "info"}, 0));
  EXPECT_EQ(handed(wc), recv + "/wc | info | 0");

  // A client in scope that connects later on C is handed the "@" watch when it connects; one
  // out of scope is not.
  Monitor &later = client(C, "/wlater");
  EXPECT_EQ(handed(later), time + "@ | 1");
  Monitor &outside = client(C, "/outside");
  for (const Received &r : outside.sync()) ADD_FAILURE() << r.type << ": " << r.text;

  // The watching server leaves: C hands its clients the off form of what A held.
  g_->kill_hard(A);
  Strings off{handed(wc), handed(wc)};
  EXPECT_EQ(sorted(off), sorted(Strings{time + "@ | 0", recv + "/wc | numeric_data | 0"})) << all_output();
  EXPECT_EQ(handed(later), time + "@ | 0");
}

// What real servers never send, from a fake server of the group: relayed watches and polls for
// a project the server lacks, a second "on" for held keys, parts nobody waits for, parts for a
// client that is not there or not watching, parts of another scope.
TEST(SrvMonRelayFakeTest, OddRelaysFromAServerOfTheGroup) {
  char tmpl[] = "/tmp/srvmonfake.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    srvtest::ServerGroup g(dir, 1);
    ASSERT_TRUE(g.start(0));
    const std::string self = g.name(0);
    srvtest::FakeServer f("/fake", 100);
    ASSERT_TRUE(f.join(g.port(0), self));
    Monitor mon(g.port(0), "/mon");
    ASSERT_TRUE(mon.ok());
    T_INT4 seq = 0;
    // A group message from the fake on behalf of its client /watcher.
    auto relay = [&](T_INT4 type, const Strings &names, T_INT4 flag, const char *app, const Strings &scope,
                     const std::string &dest = "_server", T_INT4 number = 0) {
      return f.send_group(type, number != 0 ? number : ++seq, {self}, [&](T_IPC_MSG m) {
        TipcMsgSetSender(m, "/watcher");
        TipcMsgSetDest(m, dest.c_str());
        for (const std::string &n : names) TipcMsgAppendStr(m, n.c_str());
        if (flag >= 0) TipcMsgAppendInt4(m, flag);
        if (app != nullptr) qs::ipc::msg_set_app(m, app);
        Monitor::set_scope(m, scope);
      });
    };
    const std::string time = std::to_string(T_MT_MON_CLIENT_TIME_SET_WATCH) + ": ";

    // A watch for a project this server lacks reaches a client of it that connects later.
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_TIME_SET_WATCH, {"@"}, 1, "ghost", {"/l*"}));
    Monitor late(g.port(0), "/late", "ghost");
    EXPECT_EQ(handed(late), time + "@ | 1") << g.proc(0).output();
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_TIME_SET_WATCH, {"@"}, 0, "ghost", {"/l*"}));
    EXPECT_EQ(handed(late), time + "@ | 0");

    // A second "on" for the same keys replaces the first, which its client is told to stop.
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_TIME_SET_WATCH, {"/mon"}, 1, "proj", {"/..."}));
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_TIME_SET_WATCH, {"/mon"}, 1, "proj", {"/..."}));
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_TIME_SET_WATCH, {"/mon"}, 0, "proj", {"/..."}));
    Strings got{handed(mon), handed(mon), handed(mon), handed(mon)};
    EXPECT_EQ(got, (Strings{time + "/mon | 1", time + "/mon | 0", time + "/mon | 1", time + "/mon | 0"}));
    for (const Received &r : mon.sync()) ADD_FAILURE() << r.type << ": " << r.text;

    // A names watch and a merged poll for a missing project get empty parts.
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 1, "ghost2", {"/..."}));
    T_IPC_MSG part = f.wait_for(T_MT_MON_CLIENT_NAMES_STATUS, 10.0);
    ASSERT_NE(part, nullptr) << g.proc(0).output();
    EXPECT_EQ(srvtest::render(part), "[] | [] | [] |  | ");
    EXPECT_EQ(std::string(part->sender), self);
    EXPECT_EQ(std::string(part->dest), "/watcher");
    // Twice "on" for a project only the watch keeps, then "off": the project goes with the
    // first watch, comes again with the second and goes with it.
    for (T_INT4 flag : {1, 1, 0}) ASSERT_TRUE(relay(T_MT_MON_SUBJECT_NAMES_SET_WATCH, {}, flag, "ghost4", {"/..."}));
    ASSERT_TRUE(g.proc(0).wait_for_count("Destroying project <ghost4>.\n", 2)) << g.proc(0).output();
    EXPECT_NE(f.wait_for(T_MT_MON_SUBJECT_NAMES_STATUS, 10.0, 1), nullptr);
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}, -1, "ghost3", {"/..."}));
    const T_INT4 poll_seq = seq;
    T_IPC_MSG answer = f.wait_for(T_MT_MON_CLIENT_NAMES_POLL_RESULT, 10.0);
    ASSERT_NE(answer, nullptr) << g.proc(0).output();
    EXPECT_EQ(srvtest::render(answer), "[] | [] | []");
    EXPECT_EQ(answer->server_seq_num, poll_seq);
    EXPECT_EQ(std::string(answer->dest), "/watcher");

    // Parts for the watching side: nobody of that name, nobody watching, then a watch whose
    // scope differs from the part's (dropped) or only in letter case (taken).
    auto names_part = [&](const std::string &dest, const Strings &scope) {
      return f.send_group(T_MT_MON_CLIENT_NAMES_STATUS, ++seq, {self}, [&](T_IPC_MSG m) {
        TipcMsgSetDest(m, dest.c_str());
        T_STR names[] = {const_cast<T_STR>("/fc")}, infos[] = {const_cast<T_STR>("x: y@z")},
              servers[] = {const_cast<T_STR>("/fake")};
        TipcMsgAppendStrArray(m, names, 1);
        TipcMsgAppendStrArray(m, infos, 1);
        TipcMsgAppendStrArray(m, servers, 1);
        TipcMsgAppendStr(m, "");
        TipcMsgAppendStr(m, "");
        Monitor::set_scope(m, scope);
      });
    };
    ASSERT_TRUE(names_part("/nobody", {"/..."}));
    EXPECT_TRUE(g.proc(0).wait_for_output("TsrvCbServerMonClientNamesStatus: client /nobody does not exist!\n"));
    ASSERT_TRUE(names_part("/mon", {"/..."}));
    EXPECT_TRUE(g.proc(0).wait_for_output("TsrvCbServerMonClientNamesStatus: client /mon not watching!\n"));
    ASSERT_TRUE(mon.request(T_MT_MON_CLIENT_NAMES_SET_WATCH, {}, 1, {"/mon", "/Fc"}));
    EXPECT_EQ(mon.next_of(T_MT_MON_CLIENT_NAMES_STATUS).substr(0, 6), "[/mon]");
    ASSERT_TRUE(names_part("/mon", {"/other"}));
    ASSERT_TRUE(names_part("/mon", {"/MON", "/fc"}));
    Got taken = got_of(mon.next_msg());
    EXPECT_EQ(taken.type, T_MT_MON_CLIENT_NAMES_STATUS);
    EXPECT_EQ(clients_with_servers(taken), (Strings{"/fc@/fake", "/mon@" + self}));
    EXPECT_EQ(taken.strs, (Strings{"/fc", ""}));
    // A part nobody waits for changes nothing.
    ASSERT_TRUE(relay(T_MT_MON_CLIENT_NAMES_POLL_RESULT, {}, -1, nullptr, {"/..."}, "/mon", 424242));
    for (const Received &r : mon.sync()) ADD_FAILURE() << r.type << ": " << r.text;

    // The fake in scope of a merged poll: a poller that goes before the answer gets nothing
    // and its late answer is dropped; the next poll completes with the fake's part.
    ASSERT_TRUE(f.send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, ++seq, {self}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, "/fake");
      TipcMsgAppendStr(m, "proj");
      TipcMsgAppendStr(m, "/fc");
      TipcMsgAppendInt4(m, 1);
    }));
    f.forget();
    {
      Monitor poller(g.port(0), "/poller");
      ASSERT_TRUE(poller.request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}));
      ASSERT_NE(f.wait_for(T_MT_MON_CLIENT_NAMES_POLL_CALL, 10.0), nullptr) << g.proc(0).output();
    }
    const T_INT4 gone_seq = f.wait_for(T_MT_MON_CLIENT_NAMES_POLL_CALL, 1.0)->server_seq_num;
    ASSERT_TRUE(g.proc(0).wait_for_output("Closing connection to client </poller>.\n"));
    auto answer_part = [&](T_INT4 number, const std::string &dest) {
      return f.send_group(T_MT_MON_CLIENT_NAMES_POLL_RESULT, number, {self}, [&](T_IPC_MSG m) {
        TipcMsgSetSender(m, "_server");
        TipcMsgSetDest(m, dest.c_str());
        T_STR names[] = {const_cast<T_STR>("/fc")}, infos[] = {const_cast<T_STR>("x: y@z")},
              servers[] = {const_cast<T_STR>("/fake")};
        TipcMsgAppendStrArray(m, names, 1);
        TipcMsgAppendStrArray(m, infos, 1);
        TipcMsgAppendStrArray(m, servers, 1);
      });
    };
    ASSERT_TRUE(answer_part(gone_seq, "/poller"));
    f.forget();
    ASSERT_TRUE(mon.request(T_MT_MON_CLIENT_NAMES_POLL_CALL, {}));
    T_IPC_MSG call = f.wait_for(T_MT_MON_CLIENT_NAMES_POLL_CALL, 10.0);
    ASSERT_NE(call, nullptr);
    for (const Received &r : mon.sync()) ADD_FAILURE() << "early: " << r.type << ": " << r.text;
    ASSERT_TRUE(answer_part(call->server_seq_num, "/mon"));
    Got result = got_of(mon.next_msg());
    EXPECT_EQ(result.type, T_MT_MON_CLIENT_NAMES_POLL_RESULT);
    EXPECT_EQ(clients_with_servers(result), (Strings{"/fc@/fake", "/mon@" + self}));
    // A second answer to the same poll is dropped.
    ASSERT_TRUE(answer_part(call->server_seq_num, "/mon"));
    for (const Received &r : mon.sync()) ADD_FAILURE() << r.type << ": " << r.text;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
