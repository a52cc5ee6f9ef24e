// The polls about servers through the running server: each answer with its exact fields, the
// names no server or process here answers to, the requests that cannot be parsed, and the
// watches the server hands to the watched clients as those clients receive them; in a group of
// two servers, the answers of every server named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "mon/mon_internal.h"
#include "qstest.h"
#include "srvgroup.h"
#include "srvmonitor.h"
#include "srvtest.h"

namespace {

using srvtest::Monitor;
using srvtest::Received;
using Strings = std::vector<std::string>;

Strings split(const std::string &text) {
  Strings out;
  size_t at = 0;
  for (;;) {
    size_t bar = text.find(" | ", at);
    out.push_back(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 3;
  }
}

// What a client was handed: "<type> from <sender> to <destination>: <fields>", with " (project
// <p>)" when the message still carries a project field; "nothing" when none came in time.
std::string describe(T_IPC_MSG msg) {
  if (msg == nullptr) return "nothing";
  T_INT4 type = 0;
  T_STR sender = nullptr, dest = nullptr;
  TipcMsgGetTypeNum(msg, &type);
  TipcMsgGetSender(msg, &sender);
  TipcMsgGetDest(msg, &dest);
  std::string out = std::to_string(type) + " from " + (sender != nullptr ? sender : "") + " to " +
                    (dest != nullptr ? dest : "") + ": " + srvtest::render(msg);
  if (const char *app = qs::ipc::msg_app(msg)) out += std::string(" (project ") + app + ")";
  TipcMsgDestroy(msg);
  return out;
}
std::string handed(Monitor &m) { return describe(m.next_msg()); }

class SrvMonServerTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    server_ = std::make_unique<srvtest::ServerProcess>(std::filesystem::current_path().string() + "/server");
    // The server's own subscription in the project, beside its clients'.
    ASSERT_TRUE(server_->serve({"setopt verbose true", "subscribe proj /own"})) << server_->output();
  }
  void TearDown() override {
    server_.reset();
    srvtest::SrvTest::TearDown();
  }
  std::unique_ptr<Monitor> monitor(const std::string &name, const std::string &project = "proj", bool local = true) {
    auto m = std::make_unique<Monitor>(*server_, name, project, local);
    EXPECT_TRUE(m->ok()) << server_->output();
    return m;
  }
  // The answers to the requests sent so far, rendered.
  static Strings answers(Monitor &m) {
    Strings out;
    for (const Received &r : m.sync()) out.push_back(std::to_string(r.type) + ": " + r.text);
    return out;
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
};

// Every answer, field by field.  The program break moves and the clock runs: those fields are
// checked for their kind only.
TEST_F(SrvMonServerTest, EachServerPollIsAnsweredWithItsExactFields) {
  auto b = monitor("/mb");
  auto a = monitor("/ma");
  auto elsewhere = monitor("/elsewhere", "other");
  a->subscribe("/asub", 1);
  const std::string self = a->server_name();
  ASSERT_FALSE(self.empty());
  T_STRING node, user;
  TutGetNodeName(node);
  TutGetUserName(user);
  T_SYSTEM_INFO info{};
  ASSERT_TRUE(TutGetSystemInfo(&info));

  ASSERT_TRUE(a->request(T_MT_MON_SERVER_GENERAL_POLL_CALL, {self}));
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_GENERAL_POLL_EX_CALL, {"@"}));
  Strings got = answers(*a);
  ASSERT_EQ(got.size(), 2u) << server_->output();
  const std::string general_head = std::to_string(T_MT_MON_SERVER_GENERAL_POLL_RESULT) + ": ";
  ASSERT_EQ(got[0].rfind(general_head, 0), 0u) << got[0];
  Strings general = split(got[0].substr(general_head.size()));
  ASSERT_EQ(general.size(), 17u) << got[0];
  Strings expected = {self,
                      "QSserver",
                      node,
                      user,
                      std::to_string(server_->pid()),
                      TutGetArch(),
                      general[6],
                      general[7],
                      std::to_string(TutGetIntFormat()),
                      std::to_string(TutGetRealFormat()),
                      server_->command_file(),
                      "1",
                      "0",
                      // The project's clients here, sorted; no other server; the server's own
                      // subscription apart from its clients'.
                      "[/ma,/mb]",
                      "[]",
                      "[/own]",
                      "[/mb,/ma,/asub]"};
  EXPECT_EQ(general, expected) << got[0];
  EXPECT_NE(general[6], "0");

  const std::string ex_head = std::to_string(T_MT_MON_SERVER_GENERAL_POLL_EX_RESULT) + ": ";
  ASSERT_EQ(got[1].rfind(ex_head, 0), 0u) << got[1];
  Strings ex = split(got[1].substr(ex_head.size()));
  ASSERT_EQ(ex.size(), 24u) << got[1];
  for (size_t i = 0; i < 17; ++i) {
    if (i == 6 || i == 7) continue;
    EXPECT_EQ(ex[i], general[i]) << i;
  }
  EXPECT_EQ(Strings(ex.begin() + 17, ex.end()),
            (Strings{info.arch_name, info.arch_description, info.os_name, info.os_description,
                     std::to_string(info.major_version), std::to_string(info.minor_version), info.patch}));

  // Time: the processor time is a count of milliseconds in seconds.
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_TIME_POLL_CALL, {self}));
  T_IPC_MSG time = a->next_msg();
  ASSERT_NE(time, nullptr);
  T_INT4 type = 0;
  TipcMsgGetTypeNum(time, &type);
  EXPECT_EQ(type, T_MT_MON_SERVER_TIME_POLL_RESULT);
  std::string rendered = srvtest::render(time);
  Strings t = split(rendered);
  ASSERT_EQ(t.size(), 4u) << rendered;
  EXPECT_EQ(t[0], self);
  EXPECT_EQ(t[1], "<real>");
  EXPECT_FALSE(t[2].empty());
  EXPECT_EQ(t[3], "<real>");
  T_REAL8 wall = 0, cpu = -1;
  T_STR wall_str = nullptr, name = nullptr;
  ASSERT_TRUE(TipcMsgSetCurrent(time, 0) && TipcMsgNextStr(time, &name) && TipcMsgNextReal8(time, &wall) &&
              TipcMsgNextStr(time, &wall_str) && TipcMsgNextReal8(time, &cpu));
  EXPECT_GT(wall, 0.0);
  EXPECT_GE(cpu, 0.0);
  EXPECT_NEAR(cpu * 1000.0, std::round(cpu * 1000.0), 1e-6);
  TipcMsgDestroy(time);

  // Options: "@" every one without a leading "_", in name order; one by name.
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_OPTION_POLL_CALL, {self, "@"}));
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_OPTION_POLL_CALL, {self, "verbose"}));
  got = answers(*a);
  ASSERT_EQ(got.size(), 2u) << server_->output();
  Strings every = split(got[0].substr(got[0].find(": ") + 2));
  ASSERT_EQ((every.size() - 1) % 5, 0u) << got[0];
  EXPECT_EQ(every[0], self);
  Strings names;
  for (size_t i = 1; i < every.size(); i += 5) names.push_back(every[i]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << got[0];
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string &n) { return n[0] == '_'; })) << got[0];
  for (const char *n : {"conn_names", "server_names", "verbose", "trusted_peers"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_EQ(got[1], std::to_string(T_MT_MON_SERVER_OPTION_POLL_RESULT) + ": " + self + " | verbose | " +
                        std::to_string(T_OPT_TYPE_BOOLEAN) + " | TRUE | 1 | []");

  // Traffic: the server's whole as asked for, and a client that has just joined.
  auto fresh = monitor("/mfresh");
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, {self, "/_TOTAL"}));
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, {self, "/mfresh"}));
  got = answers(*a);
  ASSERT_EQ(got.size(), 2u) << server_->output();
  Strings total = split(got[0].substr(got[0].find(": ") + 2));
  ASSERT_EQ(total.size(), 6u) << got[0];
  EXPECT_EQ(Strings(total.begin(), total.begin() + 2), (Strings{self, "/_TOTAL"}));
  for (size_t i = 2; i < 6; ++i) EXPECT_GT(std::stol(total[i]), 0) << got[0];
  EXPECT_EQ(got[1], std::to_string(T_MT_MON_SERVER_MSG_TRAFFIC_POLL_RESULT) + ": " + self + " | /mfresh | 0 | 0 | 0 | 0");

  // Buffers: one client by name; "@" every client of the project here (no server is linked).
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "/mb"}));
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "@"}));
  got = answers(*a);
  ASSERT_EQ(got.size(), 2u) << server_->output();
  EXPECT_EQ(got[0], std::to_string(T_MT_MON_SERVER_BUFFER_POLL_RESULT) + ": " + self + " | /mb | 0 | 0 | 0 | 0");
  Strings all = split(got[1].substr(got[1].find(": ") + 2));
  ASSERT_EQ(all.size(), 1u + 3u * 5u) << got[1];
  Strings listed;
  for (size_t i = 1; i < all.size(); i += 5) listed.push_back(all[i]);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Strings{"/ma", "/mb", "/mfresh"})) << got[1];

  // A route poll with no other server in the group: the result names this server alone.
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_ROUTE_POLL_CALL, {self, "@"}));
  EXPECT_EQ(answers(*a), (Strings{std::to_string(T_MT_MON_SERVER_ROUTE_POLL_RESULT) + ": " + self}));
}

// Names no server, option or process here answers to get no result at all; requests that
// cannot be parsed get the handler's warning and the request printed.
TEST_F(SrvMonServerTest, UnknownNamesGetNoResultAndMalformedRequestsAWarning) {
  auto a = monitor("/ma");
  auto elsewhere = monitor("/elsewhere", "other");
  const std::string self = a->server_name();
  const std::vector<std::pair<T_INT4, Strings>> nothing = {
      {T_MT_MON_SERVER_GENERAL_POLL_CALL, {"/no_such_server"}},
      {T_MT_MON_SERVER_TIME_POLL_CALL, {"/no_such_server"}},
      {T_MT_MON_SERVER_OPTION_POLL_CALL, {self, "no_such_option"}},
      {T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "/nobody"}},
      // A client of another project is nobody here.
      {T_MT_MON_SERVER_BUFFER_POLL_CALL, {self, "/elsewhere"}},
      {T_MT_MON_SERVER_MSG_TRAFFIC_POLL_CALL, {self, "/nobody"}},
      {T_MT_MON_SERVER_ROUTE_POLL_CALL, {self, "/no_such_server"}},
      // This server is no destination of a route of its own.
      {T_MT_MON_SERVER_ROUTE_POLL_CALL, {self, self}},
  };
  for (const auto &[type, names] : nothing) ASSERT_TRUE(a->request(type, names));
  // "@" with an empty scope concerns no server.
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_TIME_POLL_CALL, {"@"}, -1, {}));
  EXPECT_TRUE(answers(*a).empty());

  // The answering side reads its request again: wrong counts and types of fields are refused.
  // The front end refuses them first, with its own handler's name.
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_BUFFER_POLL_CALL, {self}));
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_TIME_POLL_CALL, {self}, 1));
  EXPECT_TRUE(answers(*a).empty());
  EXPECT_TRUE(server_->wait_for_output("TsrvCbClientMonServerBufferPollCall: could not parse message.\n"))
      << server_->output();
  EXPECT_TRUE(server_->wait_for_output("TsrvCbClientMonServerTimePollCall: could not parse message.\n"));
  // Still served.
  ASSERT_TRUE(a->request(T_MT_MON_SERVER_TIME_POLL_CALL, {self}));
  EXPECT_EQ(answers(*a).size(), 1u);
}

// Option contents go only to trusted peers: a monitor over TCP is refused, and answered only
// with the warning that names the refused request.
TEST_F(SrvMonServerTest, OptionPollsOfAnUntrustedPeerAreRefused) {
  auto remote = monitor("/remote", "proj", false);
  ASSERT_TRUE(remote->request(T_MT_MON_SERVER_OPTION_POLL_CALL, {remote->server_name(), "@"}));
  ASSERT_TRUE(remote->request(T_MT_MON_SERVER_TIME_POLL_CALL, {remote->server_name()}));
  Strings got = answers(*remote);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::to_string(T_MT_WARNING) + ": mon_server_option_poll_call | refused as untrusted: " +
                        qs::srv::kUntrustedPeer);
  EXPECT_EQ(got[1].rfind(std::to_string(T_MT_MON_SERVER_TIME_POLL_RESULT) + ": ", 0), 0u) << got[1];
  EXPECT_TRUE(server_->wait_for_output(
      "TsrvCbClientMonServerOptionPollCall: client </remote> is not a trusted peer: request refused.\n"))
      << server_->output();
}

// The watches handed over, as the watched clients receive them: a time watch on "@" reaches
// every client of the watcher's project in scope (the watcher too) addressed from the watcher
// whatever sender the request claimed; a buffer watch on a name reaches a client that joins
// later; the watcher's end hands each of them the off request.
TEST_F(SrvMonServerTest, HandedOverWatchesReachTheirClientsFromTheStampedWatcher) {
  auto watcher = monitor("/wme");
  auto watched = monitor("/wr");
  auto outside = monitor("/other");
  auto other_project = monitor("/wforeign", "other");
  T_IPC_MSG on = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_TIME_SET_WATCH));
  TipcMsgSetDest(on, "_server");
  TipcMsgSetSender(on, "/forged");
  TipcMsgAppendStr(on, const_cast<T_STR>("@"));
  TipcMsgAppendInt4(on, 1);
  Monitor::set_scope(on, {"/w*"});
  ASSERT_TRUE(watcher->send(on));
  TipcMsgDestroy(on);
  ASSERT_TRUE(watcher->request(T_MT_MON_CLIENT_BUFFER_SET_WATCH, {"/wlate"}, 1, {"/w*"}));

  // The watch requests keep the watcher's project (client polls lose it, below).
  const std::string kProj = " (project proj)";
  const std::string time_on = std::to_string(T_MT_MON_CLIENT_TIME_SET_WATCH) + " from /wme to ";
  EXPECT_EQ(handed(*watched), time_on + "/wr: @ | 1" + kProj);
  EXPECT_EQ(handed(*watcher), time_on + "/wme: @ | 1" + kProj);
  EXPECT_TRUE(outside->sync().empty());
  EXPECT_TRUE(other_project->sync().empty());

  auto late = monitor("/wlate");
  const std::string buffer = std::to_string(T_MT_MON_CLIENT_BUFFER_SET_WATCH) + " from /wme to /wlate: /wlate | ";
  // A client joining later is handed both: the buffer watch on its name and the time watch on "@".
  Strings joined;
  for (int i = 0; i < 2; ++i) joined.push_back(handed(*late));
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, (Strings{time_on + "/wlate: @ | 1" + kProj, buffer + "1" + kProj}));

  watcher->close();
  EXPECT_EQ(handed(*watched), time_on + "/wr: @ | 0" + kProj);
  Strings off;
  for (int i = 0; i < 2; ++i) off.push_back(handed(*late));
  std::sort(off.begin(), off.end());
  EXPECT_EQ(off, (Strings{time_on + "/wlate: @ | 0" + kProj, buffer + "0" + kProj}));
  EXPECT_TRUE(outside->sync().empty());
}

// A client poll on "@" is handed once to every client of the poller's project in scope, the
// poller too, without the project field the server gave it; a name matching nobody reaches
// nobody.
TEST_F(SrvMonServerTest, ClientPollsAreHandedToEveryMatchingClientOnce) {
  auto poller = monitor("/wme");
  auto one = monitor("/wone");
  auto outside = monitor("/other");
  auto other_project = monitor("/wforeign", "other");
  // "/w*" and "/wo*" both match "/wone": still handed once.
  ASSERT_TRUE(poller->request(T_MT_MON_CLIENT_TIME_POLL_CALL, {"@"}, -1, {"/w*", "/wo*"}));
  ASSERT_TRUE(poller->request(T_MT_MON_CLIENT_TIME_POLL_CALL, {"/nobody"}, -1, {"/w*"}));
  const std::string poll = std::to_string(T_MT_MON_CLIENT_TIME_POLL_CALL) + " from /wme to ";
  EXPECT_EQ(handed(*poller), poll + "/wme: @");
  EXPECT_EQ(handed(*one), poll + "/wone: @");
  // Nothing more for either of them, nor for the others.
  for (Monitor *m : {poller.get(), one.get(), outside.get(), other_project.get()}) EXPECT_TRUE(m->sync().empty());
}

// Two linked servers: "@" is answered by both, each naming itself; the other server named alone
// answers alone, its result coming back over the group; the route from the first names the link.
TEST(SrvMonServerGroupTest, EveryNamedServerOfTheGroupAnswers) {
  char tmpl[] = "/tmp/srvmonserver.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    srvtest::ServerGroup g(dir, 2);
    g.set_names(1, {"connect_one:" + g.link(0)});
    ASSERT_TRUE(g.start(0));
    ASSERT_TRUE(g.start(1));
    Monitor m(g.port(0), "/mon");
    ASSERT_TRUE(m.ok());
    // Linked once the first server names the other among its servers.
    ASSERT_TRUE(qstest::wait_until([&] {
      m.request(T_MT_MON_SERVER_NAMES_POLL_CALL, {});
      Received r = m.next();
      return r.type == T_MT_MON_SERVER_NAMES_POLL_RESULT && r.text.find(g.name(1)) != std::string::npos;
    })) << g.proc(0).output();
    auto first_fields = [&](T_INT4 want, size_t n) {
      Strings out;
      while (out.size() < n) {
        Received r = m.next();
        if (r.type == 0) break;
        if (r.type == want) out.push_back(r.text);
      }
      return out;
    };

    ASSERT_TRUE(m.request(T_MT_MON_SERVER_TIME_POLL_CALL, {"@"}));
    Strings times = first_fields(T_MT_MON_SERVER_TIME_POLL_RESULT, 2);
    ASSERT_EQ(times.size(), 2u) << g.proc(0).output() << g.proc(1).output();
    Strings servers;
    for (const std::string &t : times) servers.push_back(split(t)[0]);
    std::sort(servers.begin(), servers.end());
    EXPECT_EQ(servers, (Strings{g.name(0), g.name(1)}));

    // The other server alone, then a time poll of it: its answers come in order, so nothing
    // else came from it for the first.
    ASSERT_TRUE(m.request(T_MT_MON_SERVER_GENERAL_POLL_CALL, {g.name(1)}));
    ASSERT_TRUE(m.request(T_MT_MON_SERVER_TIME_POLL_CALL, {g.name(1)}));
    Received general = m.next();
    ASSERT_EQ(general.type, T_MT_MON_SERVER_GENERAL_POLL_RESULT) << general.text << g.proc(1).output();
    Strings fields = split(general.text);
    ASSERT_EQ(fields.size(), 17u) << general.text;
    EXPECT_EQ(fields[0], g.name(1));
    EXPECT_EQ(fields[14], "[" + g.name(0) + "]");
    Received time = m.next();
    EXPECT_EQ(time.type, T_MT_MON_SERVER_TIME_POLL_RESULT);
    EXPECT_EQ(split(time.text)[0], g.name(1));

    ASSERT_TRUE(m.request(T_MT_MON_SERVER_ROUTE_POLL_CALL, {g.name(0), "@"}));
    Received route = m.next();
    ASSERT_EQ(route.type, T_MT_MON_SERVER_ROUTE_POLL_RESULT) << route.text;
    EXPECT_EQ(route.text, g.name(0) + " | " + g.name(1) + " | [" + g.name(0) + "] | 1 | [" + g.name(1) + "]");

    // A client poll about a client of the other server goes there, by the other server's
    // subscription to the client's name, and is handed to that client from the poller.
    Monitor far(g.port(1), "/wfar");
    ASSERT_TRUE(far.ok());
    T_IPC_MSG got = nullptr;
    ASSERT_TRUE(qstest::wait_until([&] {
      m.request(T_MT_MON_CLIENT_TIME_POLL_CALL, {"/wfar"});
      got = far.next_msg(0.5);
      return got != nullptr;
    })) << g.proc(0).output() << g.proc(1).output();
    EXPECT_EQ(describe(got), std::to_string(T_MT_MON_CLIENT_TIME_POLL_CALL) + " from /mon to /wfar: /wfar");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A line A-B-C: a poll of C at A crosses B both ways; the route from A to C goes through B.
TEST(SrvMonServerGroupTest, AServerPollCrossesTheMiddleServer) {
  char tmpl[] = "/tmp/srvmonline.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    srvtest::ServerGroup g(dir, 3);
    const int A = 0, B = 1, C = 2;
    ASSERT_TRUE(g.start_line(A, B, C));
    ASSERT_TRUE(g.proc(A).wait_for_output("A new server <" + g.name(C) + "> has connected to this group.\n"))
        << g.proc(A).output();
    Monitor m(g.port(A), "/mon");
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.request(T_MT_MON_SERVER_GENERAL_POLL_CALL, {g.name(C)}));
    Received general = m.next();
    ASSERT_EQ(general.type, T_MT_MON_SERVER_GENERAL_POLL_RESULT) << g.proc(B).output() << g.proc(C).output();
    Strings fields = split(general.text);
    ASSERT_EQ(fields.size(), 17u) << general.text;
    EXPECT_EQ(fields[0], g.name(C));
    EXPECT_EQ(fields[14], "[" + g.name(B) + "]");

    ASSERT_TRUE(m.request(T_MT_MON_SERVER_ROUTE_POLL_CALL, {g.name(A), g.name(C)}));
    Received route = m.next();
    ASSERT_EQ(route.type, T_MT_MON_SERVER_ROUTE_POLL_RESULT) << route.text;
    EXPECT_EQ(route.text, g.name(A) + " | " + g.name(C) + " | [" + g.name(B) + "] | 2 | [" + g.name(B) + "," +
                              g.name(C) + "]");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
