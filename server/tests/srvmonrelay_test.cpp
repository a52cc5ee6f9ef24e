// Monitoring across a line of three real servers A-B-C, the monitor on A: the merged polls, the
// names watches relayed to B and C, and what the monitor sees when a server leaves the group
// (frozen, killed) and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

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
  // The monitor's next message of the type, others skipped.
  Got next_of(T_INT4 type, double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      Got g = got_of(mon_->next_msg(0.2));
      if (g.type == type) return g;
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

  // Everything the monitor receives before the answer of a client names poll, which waits for
  // every server's part: what the events before it produced on any server of the line (a
  // server's messages to A arrive in the order it sent them).
  std::vector<Got> barrier() {
    std::vector<Got> before;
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
  ASSERT_TRUE(qstest::wait_until([&] {
    mon_->request(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {"/shared"});
    Got g = next_of(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT, 5.0);
    return g.arrays.size() == 1 && g.arrays[0].size() == 2;
  })) << all_output();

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
  client(C, "/wc6");
  client(B, "/wb2");
  ASSERT_TRUE(group_knows({"/wc6", "/wb2"})) << all_output();
  for (const Got &g : barrier()) ADD_FAILURE() << g.type << ": " << g.text;
}

// The subject names watch reports the union over the servers: a subject received on B and C is
// created once, stays while either receives it and goes when the last receiver on the last
// server stops.
TEST_F(SrvMonRelayTest, SubjectNamesWatchReportsTheUnionOfTheServers) {
  Monitor &wb = client(B, "/wb");
  Monitor &wc = client(C, "/wc");
  wb.subscribe("/both", 1);
  wc.subscribe("/both", 1);
  ASSERT_TRUE(qstest::wait_until([&] {
    mon_->request(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, {"/both"});
    Got g = next_of(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT, 5.0);
    return g.arrays.size() == 1 && g.arrays[0].size() == 2;
  })) << all_output();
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
  wc.subscribe("/conly", 1);
  for (const Got &g : barrier()) ADD_FAILURE() << g.type << ": " << g.text;
}

}  // namespace
