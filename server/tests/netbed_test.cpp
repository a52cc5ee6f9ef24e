// The server group across hosts: real qsserver processes and clients on the hosts of a bed of
// network namespaces (netbed.h), each host with its own node name and address, so that
// discovery by broadcast, links that break and heal and slow links are tried as users meet
// them.  The bed's own tests come first: it leaves nothing behind and a cut blocks exactly what
// it names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qsipc.h"
#include "netbed.h"
#include "srvgmdprog.h"
#include "srvproc.h"

namespace {

using srvtest::NetBed;
using srvtest::ServerProcess;

constexpr char kStarted[] = "QSserver started successfully.\n";

std::string capture(const std::string &command) {
  std::string out;
  if (FILE *f = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string server_link(int k) { return "tcp:" + NetBed::node(k) + ":5101"; }

// How often a server's trace shows that it learned of server /srv_<j>: linked directly (either
// side prints the peer's name) or through the group's announcements.
size_t known(ServerProcess *p, int j) {
  const std::string name = "/srv_" + std::to_string(j);
  return p->occurrences("QSserver name is <" + name + ">.\n") +
         p->occurrences("A new server <" + name + "> has connected to this group.\n");
}
// Waits until the server learned of /srv_<j> more than `before` times.
bool learns(ServerProcess *p, int j, size_t before = 0, double seconds = 30.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (known(p, j) <= before) {
    if (std::chrono::steady_clock::now() > end) return false;
    p->wait_for_more(0.2);
  }
  return true;
}

class NetBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetBed::unavailable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    char tmpl[] = "/tmp/netbed.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    procs_.clear();
    bed_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  NetBed &make_bed(int n) {
    bed_ = std::make_unique<NetBed>(n);
    return *bed_;
  }

  // A qsserver on host k with exactly these commands (after the run's own, see
  // ServerProcess::harness_commands; the defaults stand where no line sets an option); waits
  // until it is ready.
  ServerProcess *server_on(int k, const std::vector<std::string> &lines, const std::string &tag = "") {
    auto p = std::make_unique<ServerProcess>(dir_ + "/srv" + std::to_string(k) + tag);
    bed_->place(*p, k);
    std::ofstream out(p->command_file());
    for (const auto &l : ServerProcess::harness_commands()) out << l << "\n";
    for (const auto &l : lines) out << l << "\n";
    out.close();
    ServerProcess *raw = p.get();
    procs_.push_back(std::move(p));
    if (!raw->start() || !raw->wait_for_output(kStarted)) {
      ADD_FAILURE() << "the server on h" << k << " did not start:\n" << raw->output();
      return nullptr;
    }
    return raw;
  }

  // A member of a group on host k: named /srv_<k>, listening on tcp:_node:5101, linking to the
  // given links, trusting the bed's hosts, with short timeouts.
  std::vector<std::string> member(int k, const std::vector<int> &links) const {
    std::string names;
    for (int j : links) names += (names.empty() ? "" : ", ") + ("connect_one:" + server_link(j));
    if (names.empty()) names = server_link(k);
    return {"setopt conn_names tcp:_node:5101",
            "setopt server_names " + names,
            "setopt unique_subject /srv_" + std::to_string(k),
            "setopt trusted_peers " + trusted(),
            "setopt server_reconnect_interval 1",
            "setopt server_connect_timeout 2",
            "setopt server_read_timeout 1",
            "setopt server_keep_alive_timeout 1",
            "setopt _conn_init_timeout 5",
            "setopt verbose true"};
  }

  // The addresses of the bed's hosts, as a trusted_peers value.
  std::string trusted() const {
    std::string list;
    for (int j = 1; j <= bed_->size(); ++j) list += (j > 1 ? ", " : "") + NetBed::address(j);
    return list;
  }

  // Servers on hosts 1..n in a line, each linking to the one before it, once the first knows
  // the last; s[k] is host k's (s[0] unused), an empty list when one did not start or link.
  std::vector<ServerProcess *> start_line(int n) {
    std::vector<ServerProcess *> s(static_cast<size_t>(n) + 1, nullptr);
    for (int k = 1; k <= n; ++k) {
      s[k] = server_on(k, member(k, k > 1 ? std::vector<int>{k - 1} : std::vector<int>{}));
      if (s[k] == nullptr) return {};
    }
    if (!learns(s[1], n)) {
      ADD_FAILURE() << "the first server never learned of the last:\n" << s[1]->output();
      return {};
    }
    return s;
  }

  // A client of the session on host k (the test session program: commands on its input, "got
  // DEST VALUE" for every message it processes) connected to the first of `links` that answers.
  ServerProcess *client_on(int k, const std::string &links, const std::string &unique, bool must_connect = true,
                           const std::vector<std::string> &extra = {}) {
    auto p = std::make_unique<ServerProcess>(dir_ + "/cl_" + std::to_string(procs_.size()));
    p->set_program(QS_TEST_SESSION);
    p->use_input();
    bed_->place(*p, k);
    ServerProcess *raw = p.get();
    procs_.push_back(std::move(p));
    std::vector<std::string> args{links, "--unique=" + unique};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!raw->start(args, {}, true)) return nullptr;
    if (must_connect && !raw->wait_for_output("ready\n")) {
      ADD_FAILURE() << "the client " << unique << " on h" << k << " did not connect:\n" << raw->output();
      return nullptr;
    }
    return raw;
  }

  static bool command(ServerProcess *p, const std::string &line) {
    const std::string verb = line.substr(0, line.find(' '));
    const size_t done = p->occurrences("ok " + verb + "\n");
    return p->write_input(line + "\n") && p->wait_for_count("ok " + verb + "\n", done + 1);
  }

  // Publishes one message to dest again and again until every subscriber processed one: the
  // group may still be linking or priming.
  static bool until_reached(ServerProcess *pub, const std::string &dest, const std::vector<ServerProcess *> &subs,
                            double seconds = 30.0) {
    const std::string got = "got " + dest + " 0\n";
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<size_t> before;
    for (auto *s : subs) before.push_back(s->occurrences(got));
    while (std::chrono::steady_clock::now() < end) {
      if (!command(pub, "send " + dest + " 1")) return false;
      bool all = true;
      for (size_t i = 0; i < subs.size(); ++i) all = subs[i]->wait_for_count(got, before[i] + 1, 0.3) && all;
      if (all) return true;
    }
    return false;
  }

  // Publishes two messages to dest after what the publisher sent before and waits until every
  // subscriber processed the second, so that everything sent earlier on the same path was
  // processed too.  The marker is the value 1: until_reached publishes value 0 only, and a copy
  // of its still on the way (a subscriber may get every one it sent) cannot pass for the marker.
  static bool fence(ServerProcess *pub, const std::string &dest, const std::vector<ServerProcess *> &subs) {
    const std::string marker = "got " + dest + " 1\n";
    std::vector<size_t> before;
    for (auto *s : subs) before.push_back(s->occurrences(marker));
    if (!command(pub, "send " + dest + " 2")) return false;
    for (size_t i = 0; i < subs.size(); ++i)
      if (!subs[i]->wait_for_count(marker, before[i] + 1)) return false;
    return true;
  }

  // Guaranteed delivery across the bed: servers on h1..h4 whose only path is the one on h2
  // (each keeps a warm client for `warm_seconds`), warm subscribers with file spools on h3 and
  // h4 (sub_<k>, each subscribed and known on h1), and a connected publisher on h1.
  struct GmdLine {
    std::vector<ServerProcess *> s;
    std::vector<std::unique_ptr<srvtest::Program>> subs;
    std::unique_ptr<srvtest::Program> pub;
    // Every server's trace and the publisher's output, for a failure's message.
    std::string outputs() const {
      std::string out;
      for (int k = 1; k <= 4; ++k) out += "---- server h" + std::to_string(k) + "\n" + s[k]->output();
      return out + "---- publisher\n" + pub->proc().output();
    }
  };
  std::string sub_log(int k) const { return dir_ + "/sub_" + std::to_string(k) + "/log"; }
  void start_gmd_line(int warm_seconds, GmdLine *g) {
    g->s.assign(5, nullptr);
    for (int k : {2, 1, 3, 4}) {
      std::vector<std::string> lines = member(k, k == 2 ? std::vector<int>{} : std::vector<int>{2});
      lines.push_back("setopt client_reconnect_timeout " + std::to_string(warm_seconds));
      g->s[k] = server_on(k, lines);
      ASSERT_NE(g->s[k], nullptr);
    }
    for (int k : {3, 4}) ASSERT_TRUE(learns(g->s[1], k)) << g->s[1]->output();
    auto program = [&](const std::string &name, int k, std::vector<std::string> args, bool input) {
      const std::string d = dir_ + "/" + name;
      std::filesystem::create_directories(d + "/gmd");
      auto p = std::make_unique<srvtest::Program>(d, std::move(args), input);
      bed_->place(p->proc(), k);
      return p;
    };
    for (int k : {3, 4}) {
      const std::string name = "sub_" + std::to_string(k);
      g->subs.push_back(program(name, k, {"sub", "/" + name, server_link(k), dir_ + "/" + name + "/gmd", sub_log(k)}, false));
      ASSERT_TRUE(g->subs.back()->start());
      ASSERT_TRUE(g->subs.back()->wait_count("subscribed\n", 1)) << g->subs.back()->proc().output();
      ASSERT_TRUE(g->s[1]->wait_for_output("Server </srv_" + std::to_string(k) + "> subscribing to subject </gmd_e2e>", 30))
          << g->s[1]->output();
    }
    g->pub = program("pub", 1, {"pub", "/pub", server_link(1), dir_ + "/pub/gmd"}, true);
    ASSERT_TRUE(g->pub->start());
    ASSERT_TRUE(g->pub->wait_count("connected\n", 1)) << g->pub->proc().output();
  }

  std::unique_ptr<NetBed> bed_;
  std::vector<std::unique_ptr<ServerProcess>> procs_;
  std::string dir_;
};

// The bed comes up isolated (its own check passes), every host has its node name and resolves
// the others' names, and tearing it down leaves the machine's namespaces and links as they were.
TEST_F(NetBedTest, BringUpAndTearDownLeaveNothingBehind) {
  // Other tests' beds come and go meanwhile: the namespaces compared are those that are no bed's.
  const std::string not_a_bed = "ip netns list | awk '{print $1}' | grep -vE '^qs[0-9]+(h[0-9]+|b)$' | sort";
  const std::string mine = "ip netns list | awk '{print $1}' | grep -cE '^qs" + std::to_string(getpid()) + "(h[0-9]+|b)$'";
  const std::string namespaces = capture(not_a_bed);
  const std::string links = capture("ip -o link show | awk -F': ' '{print $2}' | sort");
  {
    NetBed &bed = make_bed(3);
    ASSERT_TRUE(bed.up());
    EXPECT_EQ(capture(mine), "4\n");  // three hosts and the bridge's namespace
    EXPECT_EQ(NetBed::run_script({"check", bed.prefix()}), 0);
    EXPECT_EQ(bed.run(2, {"sh", "-c", "[ \"$(hostname)\" = h2 ] && getent hosts h3 | grep -q '^198\\.18\\.0\\.3 '"}), 0);
    // The machine's namespace has no way into the bed.
    EXPECT_EQ(capture("ip route get 198.18.0.1 2>/dev/null | grep -c ' dev v\\| dev br0'"), "0\n");
    bed_.reset();
  }
  EXPECT_EQ(capture(mine), "0\n");
  EXPECT_EQ(capture(not_a_bed), namespaces);
  EXPECT_EQ(capture("ip -o link show | awk -F': ' '{print $2}' | sort"), links);
  EXPECT_EQ(capture("ls /etc/netns 2>/dev/null | grep -c '^qs" + std::to_string(getpid()) + "'"), "0\n");
}

// A cut of a pair blocks exactly that pair, both ways; a cut of a host blocks it from every
// other; a heal restores what the cut blocked.
TEST_F(NetBedTest, ACutBlocksExactlyTheTrafficItNames) {
  NetBed &bed = make_bed(3);
  ASSERT_TRUE(bed.up());
  for (int k = 1; k <= 3; ++k) ASSERT_NE(server_on(k, {"setopt conn_names tcp:_node:5101", "setopt server_names " + server_link(k)}), nullptr);
  auto reaches = [&](int from, int to) {
    return bed.run(from, {"timeout", "2", "bash", "-c", "exec 3<>/dev/tcp/" + NetBed::node(to) + "/5101"}) == 0;
  };
  auto expect_matrix = [&](const std::vector<std::pair<int, int>> &blocked, const char *what) {
    SCOPED_TRACE(what);
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b) {
        if (a == b) continue;
        const bool cut = std::find(blocked.begin(), blocked.end(), std::make_pair(a, b)) != blocked.end();
        EXPECT_EQ(reaches(a, b), !cut) << "h" << a << " -> h" << b;
      }
  };
  expect_matrix({}, "no cut");
  ASSERT_TRUE(bed.cut(1, 2));
  expect_matrix({{1, 2}, {2, 1}}, "the pair 1-2 cut");
  ASSERT_TRUE(bed.heal(1, 2));
  ASSERT_TRUE(bed.cut(3));
  expect_matrix({{1, 3}, {3, 1}, {2, 3}, {3, 2}}, "host 3 cut");
  ASSERT_TRUE(bed.heal(3));
  expect_matrix({}, "healed");
}

// Discovery as users run it: three servers with the default group settings find each other by
// broadcast on the bed's network, and clients on a fourth host that look for a server by
// broadcast find one and reach each other through the group.
TEST_F(NetBedTest, ServersAndClientsFindEachOtherByBroadcast) {
  NetBed &bed = make_bed(4);
  ASSERT_TRUE(bed.up());
  std::vector<ServerProcess *> servers;
  for (int k = 1; k <= 3; ++k) {
    // conn_names (local, tcp, udp_broadcast) and server_names (udp_broadcast) keep their
    // defaults; the servers trust the bed's hosts, without which a server ignores the answers
    // of the others.
    servers.push_back(server_on(k, {"setopt unique_subject /srv_" + std::to_string(k), "setopt trusted_peers " + trusted(),
                                    "setopt verbose true"}));
    ASSERT_NE(servers.back(), nullptr);
  }
  for (int k = 1; k <= 3; ++k) {
    for (int j = 1; j <= 3; ++j) {
      if (j == k) continue;
      EXPECT_TRUE(learns(servers[k - 1], j))
          << "h" << k << " never heard of /srv_" << j << ":\n" << servers[k - 1]->output();
    }
  }
  ServerProcess *sub = client_on(4, "udp_broadcast", "/bed_sub");
  ServerProcess *pub = client_on(4, "udp_broadcast", "/bed_pub");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(pub, nullptr);
  ASSERT_TRUE(command(sub, "sub /bed/found"));
  EXPECT_TRUE(until_reached(pub, "/bed/found", {sub}));
}

// A group found by discovery re-forms by itself.  Three servers with the default
// server_names (udp_broadcast), trusting the bed's hosts, reconnecting every second and with
// timeouts of a second: the third is started while its host is cut off and joins once the cut
// heals; then its host is cut off for 12 s, long enough for both sides to drop their links,
// and after the heal a message from h1 reaches a subscriber on h3 within 10 s.  Neither side
// named the other: the servers on h1 and h2 only accepted the third one's links.
TEST_F(NetBedTest, ADiscoveredGroupReformsAfterACutAndTakesInAServerStartedWhileCut) {
  NetBed &bed = make_bed(3);
  ASSERT_TRUE(bed.up());
  auto lines = [&](int k) {
    return std::vector<std::string>{"setopt unique_subject /srv_" + std::to_string(k),
                                    "setopt trusted_peers " + trusted(),
                                    "setopt server_reconnect_interval 1",
                                    "setopt server_connect_timeout 2",
                                    "setopt server_read_timeout 1",
                                    "setopt server_keep_alive_timeout 1",
                                    "setopt udp_broadcast_timeout 1",
                                    "setopt verbose true"};
  };
  std::vector<ServerProcess *> s(4, nullptr);
  for (int k : {1, 2}) {
    s[k] = server_on(k, lines(k));
    ASSERT_NE(s[k], nullptr);
  }
  ASSERT_TRUE(learns(s[2], 1)) << s[2]->output();
  ASSERT_TRUE(bed.cut(3));
  s[3] = server_on(3, lines(3));
  ASSERT_NE(s[3], nullptr);
  // Cut off, it keeps looking: more than one attempt fails.
  ASSERT_TRUE(s[3]->wait_for_count("Broadcasting failed.\n", 3, 30)) << s[3]->output();
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  ASSERT_TRUE(bed.heal(3));
  for (int j : {1, 2}) EXPECT_TRUE(learns(s[3], j, 0, 30)) << "h3:\n" << s[3]->output();
  for (int k : {1, 2}) EXPECT_TRUE(learns(s[k], 3, 0, 30)) << "h" << k << ":\n" << s[k]->output();
  const double joined = since(t0);

  ServerProcess *pub = client_on(1, server_link(1), "/bed_pub");
  ServerProcess *sub = client_on(3, server_link(3), "/bed_sub");
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(command(sub, "sub /bed/again"));
  ASSERT_TRUE(until_reached(pub, "/bed/again", {sub}));

  // 12 s cut: both sides notice within their two timeouts and drop the links.
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bed.cut(3));
  for (int k : {1, 2}) ASSERT_TRUE(s[k]->wait_for_output("Destroying indirect QSserver </srv_3>.\n", 30)) << s[k]->output();
  const size_t failed = s[3]->occurrences("Broadcasting failed.\n");
  // The rest of the 12 s goes by in the third server's attempts, one a second or so.
  while (since(t1) < 12.0) ASSERT_TRUE(s[3]->wait_for_count("Broadcasting failed.\n", failed + 1, 30)) << s[3]->output();
  std::vector<size_t> before(4, 0);
  for (int k : {1, 2}) before[k] = known(s[k], 3);
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bed.heal(3));
  EXPECT_TRUE(until_reached(pub, "/bed/again", {sub}, 10.0)) << "h1:\n" << s[1]->output() << "h3:\n" << s[3]->output();
  const double reformed = since(t2);
  for (int k : {1, 2}) EXPECT_TRUE(learns(s[k], 3, before[k], 30)) << "h" << k << ":\n" << s[k]->output();
  std::printf("discovered group: a server started while cut off joined %.1f s after the heal; after a 12 s cut, "
              "h1 to h3 delivered again %.1f s after the heal\n",
              joined, reformed);
  RecordProperty("joined_seconds", std::to_string(joined));
  RecordProperty("reformed_seconds", std::to_string(reformed));
}

// A group of four in a line across four hosts: a subscriber and a wildcard subscriber at the far
// end each get every message of a publisher at the other end once; a unique name in use on one
// host is refused on another until its holder is gone.
TEST_F(NetBedTest, AGroupOfFourInALineAcrossHosts) {
  NetBed &bed = make_bed(4);
  ASSERT_TRUE(bed.up());
  std::vector<ServerProcess *> s = start_line(4);
  ASSERT_FALSE(s.empty());
  ServerProcess *pub = client_on(1, server_link(1), "/bed_pub");
  ServerProcess *exact = client_on(4, server_link(4), "/bed_exact");
  ServerProcess *wild = client_on(3, server_link(3), "/bed_wild");
  ASSERT_TRUE(pub && exact && wild);
  ASSERT_TRUE(command(exact, "sub /bed/a"));
  ASSERT_TRUE(command(exact, "sub /bed/end"));
  ASSERT_TRUE(command(wild, "sub /bed/*"));
  ASSERT_TRUE(until_reached(pub, "/bed/a", {exact, wild}));
  ASSERT_TRUE(until_reached(pub, "/bed/end", {exact, wild}));
  const size_t e0 = exact->occurrences("got /bed/a "), w0 = wild->occurrences("got /bed/a ");
  ASSERT_TRUE(command(pub, "send /bed/a 200"));
  // The end marker follows the 200 on the same path: once it is there, so is everything before.
  ASSERT_TRUE(fence(pub, "/bed/end", {exact, wild}));
  EXPECT_EQ(exact->occurrences("got /bed/a ") - e0, 200u);
  EXPECT_EQ(wild->occurrences("got /bed/a ") - w0, 200u);
  EXPECT_EQ(exact->occurrences("got /bed/a 199\n"), 1u);


  // A unique name held on h2 cannot be taken on h4 while its holder lives.
  ServerProcess *holder = client_on(2, server_link(2), "/bed_only");
  ASSERT_NE(holder, nullptr);
  ServerProcess *second = client_on(4, server_link(4), "/bed_only", false);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wait_exit(30), 3) << second->output();
  holder->kill_now();
  bool taken = false;
  for (int i = 0; i < 20 && !taken; ++i) {
    ServerProcess *again = client_on(4, server_link(4), "/bed_only", false);
    ASSERT_NE(again, nullptr);
    taken = again->wait_for_output("ready\n", 5);
    if (!taken) again->wait_exit(5);
  }
  EXPECT_TRUE(taken) << "the name of a client that is gone stays refused";
}

// A ring of five (1-2-3-4-5-1) with a client host: host 2, on the only shortest path from a
// publisher on h1 to a subscriber on h3, is cut out while the publisher sends, and a subscriber
// on the client host is connected to /srv_2 first (/srv_4 its second name).  The group routes
// round the other way (1-5-4-3), the client moves to /srv_4 and gets messages again; after the
// heal /srv_2 rejoins and its new subscriber is reached.  The times are reported.
TEST_F(NetBedTest, PartitionAndHeal) {
  NetBed &bed = make_bed(6);
  ASSERT_TRUE(bed.up());
  std::vector<ServerProcess *> s(6, nullptr);
  for (int k = 1; k <= 5; ++k) {
    s[k] = server_on(k, member(k, {k % 5 + 1}));
    ASSERT_NE(s[k], nullptr);
  }
  for (int k = 1; k <= 5; ++k) {
    for (int j = 1; j <= 5; ++j) {
      if (j == k) continue;
      ASSERT_TRUE(learns(s[k], j)) << "h" << k << ":\n" << s[k]->output();
    }
  }
  ServerProcess *pub = client_on(1, server_link(1), "/bed_pub");
  ServerProcess *far = client_on(3, server_link(3), "/bed_far");
  // The mover notices a silent link within two seconds (read and keep-alive timeouts of 1 s).
  ServerProcess *mover = client_on(6, server_link(2) + "," + server_link(4), "/bed_mover", true, {"--timeouts=1"});
  ASSERT_TRUE(pub && far && mover);
  ASSERT_TRUE(command(far, "sub /bed/p"));
  ASSERT_TRUE(command(mover, "sub /bed/p"));
  ASSERT_TRUE(until_reached(pub, "/bed/p", {far, mover}));

  const auto t0 = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  ASSERT_TRUE(bed.cut(2));
  EXPECT_TRUE(until_reached(pub, "/bed/p", {far}, 40)) << "far:\n" << far->output();
  const double rerouted = since(t0);
  // Without a linger-free close the mover would hang a minute in closing its dead link.
  EXPECT_TRUE(until_reached(pub, "/bed/p", {mover}, 40)) << "mover:\n" << mover->output();
  const double moved = since(t0);
  if (std::getenv("NETBED_SHOW")) std::printf("%s\n", s[1]->output().c_str());
  // Both neighbours of /srv_2 noticed the silence by their keep-alive.
  for (int k : {1, 3}) EXPECT_TRUE(s[k]->wait_for_output("Closing connection to QSserver </srv_2>.\n", 30)) << s[k]->output();

  std::vector<size_t> joined(6, 0);
  for (int k : {1, 3, 4, 5}) joined[k] = known(s[k], 2);
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bed.heal(2));
  for (int k : {1, 3, 4, 5}) EXPECT_TRUE(learns(s[k], 2, joined[k], 60)) << "h" << k << ":\n" << s[k]->output();
  ServerProcess *back = client_on(2, server_link(2), "/bed_back");
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(command(back, "sub /bed/p"));
  EXPECT_TRUE(until_reached(pub, "/bed/p", {far, mover, back}, 60));
  const double healed = since(t1);
  std::printf("partition: delivery round the ring %.1f s after the cut, to the moved client %.1f s after it; group "
              "whole and primed %.1f s after the heal\n",
              rerouted, moved, healed);
  RecordProperty("rerouted_seconds", std::to_string(rerouted));
  RecordProperty("moved_seconds", std::to_string(moved));
  RecordProperty("healed_seconds", std::to_string(healed));
}

// Load balancing over receivers on two other hosts of a line of three: each message reaches
// exactly one of them, and both get some.
TEST_F(NetBedTest, LoadBalancingAcrossHosts) {
  NetBed &bed = make_bed(3);
  ASSERT_TRUE(bed.up());
  std::vector<ServerProcess *> s = start_line(3);
  ASSERT_FALSE(s.empty());
  ServerProcess *pub = client_on(1, server_link(1), "/bed_pub");
  ServerProcess *lb2 = client_on(2, server_link(2), "/bed_lb2");
  ServerProcess *lb3 = client_on(3, server_link(3), "/bed_lb3");
  ASSERT_TRUE(pub && lb2 && lb3);
  for (ServerProcess *r : {lb2, lb3}) {
    ASSERT_TRUE(command(r, "sub /bed/lb"));
    ASSERT_TRUE(command(r, "sub /bed/end"));
  }
  ASSERT_TRUE(until_reached(pub, "/bed/end", {lb2, lb3}));
  ASSERT_TRUE(s[1]->wait_for_output("Server </srv_3> subscribing to subject </bed/lb>", 30)) << s[1]->output();
  ASSERT_TRUE(s[1]->wait_for_output("Server </srv_2> subscribing to subject </bed/lb>", 30)) << s[1]->output();
  ASSERT_TRUE(command(pub, "lbsend /bed/lb 100"));
  ASSERT_TRUE(fence(pub, "/bed/end", {lb2, lb3}));
  const size_t on2 = lb2->occurrences("got /bed/lb "), on3 = lb3->occurrences("got /bed/lb ");
  EXPECT_EQ(on2 + on3, 100u) << "h2 " << on2 << ", h3 " << on3;
  EXPECT_GT(on2, 0u);
  EXPECT_GT(on3, 0u);
}

// Guaranteed delivery through network faults: a publisher on h1, warm subscribers on h3 and h4,
// whose only path is the server on h2.  That host is cut off for longer than a keep-alive and
// healed, then its server is SIGKILLed and restarted, while the publisher goes on.  Every
// subscriber processes every number once and in order, and every message is acknowledged.
TEST_F(NetBedTest, GuaranteedDeliveryThroughACutAndAKilledMiddleServer) {
  NetBed &bed = make_bed(4);
  ASSERT_TRUE(bed.up());
  GmdLine g;
  ASSERT_NO_FATAL_FAILURE(start_gmd_line(120, &g));
  std::vector<ServerProcess *> &s = g.s;
  srvtest::Program *pub = g.pub.get();
  auto logged = [&](long n) {
    return srvtest::eventually([&] {
      for (int k : {3, 4})
        if (static_cast<long>(srvtest::numbers(sub_log(k)).size()) < n) return false;
      return true;
    }, 90.0);
  };
  auto outputs = [&] { return g.outputs(); };

  pub->send(1, 50, 0);
  ASSERT_TRUE(logged(50)) << outputs();
  ASSERT_TRUE(pub->pending_becomes(0)) << outputs();

  // The cut: h1 loses its only path, the publisher goes on; then the heal.
  ASSERT_TRUE(bed.cut(2));
  pub->send(51, 100, 10);
  ASSERT_TRUE(s[1]->wait_for_output("Destroying indirect QSserver </srv_3>.\n", 30)) << outputs();
  ASSERT_TRUE(pub->wait_count("sent 100\n", 1, 60));
  ASSERT_TRUE(bed.heal(2));
  ASSERT_TRUE(logged(100)) << outputs();
  ASSERT_TRUE(pub->pending_becomes(0, 90)) << outputs();

  // The middle server SIGKILLed and restarted while the publisher goes on.
  s[2]->kill_now();
  pub->send(101, 200, 10);
  ASSERT_TRUE(s[2]->restart()) << s[2]->output();
  ASSERT_TRUE(logged(200)) << outputs();
  ASSERT_TRUE(pub->pending_becomes(0, 90)) << outputs();
  for (int k : {3, 4}) {
    const std::vector<long> got = srvtest::numbers(sub_log(k));
    std::vector<long> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    const long duplicates = static_cast<long>(sorted.end() - std::unique(sorted.begin(), sorted.end()));
    long lost = 0;
    for (long n = 1; n <= 200; ++n) lost += std::binary_search(sorted.begin(), sorted.end(), n) ? 0 : 1;
    std::printf("guaranteed delivery on h%d: 200 published, %ld lost, %ld duplicates\n", k, lost, duplicates);
    EXPECT_EQ(got, srvtest::one_to(200)) << "h" << k;
  }
  EXPECT_EQ(pub->count("nack"), 0u) << pub->proc().output();
}

// Guaranteed delivery at volume through every fault of the bed: 20,000 numbered messages in mode
// all from a publisher on h1 to warm subscribers on h3 and h4 (each with file spools), whose
// only path is the server on h2.  A quarter goes out steadily, a quarter while h2 is cut off for
// 10 s, a quarter once h2's link is slowed to 50 +- 10 ms, and the last quarter while h2's server
// is SIGKILLed and restarted (the link still slow).  Each subscriber processes every number
// once and in order (lost, duplicated and reordered are counted and reported), every message is
// acknowledged, and the time to catch up after each fault is reported.
TEST_F(NetBedTest, TwentyThousandGuaranteedMessagesThroughACutADelayAndAKill) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: no /dev/net/tun for the taps of a slow link";
  constexpr long kTotal = 20000, kQuarter = kTotal / 4;
  NetBed &bed = make_bed(4);
  ASSERT_TRUE(bed.up());
  GmdLine g;
  ASSERT_NO_FATAL_FAILURE(start_gmd_line(300, &g));
  std::vector<ServerProcess *> &s = g.s;
  srvtest::Program *pub = g.pub.get();
  auto outputs = [&] { return g.outputs(); };
  // The servers' traces are read as they come: a server blocked on a full pipe would stall.
  auto drain = [&] {
    for (int k = 1; k <= 4; ++k) s[k]->wait_for_more(0.0);
  };
  // The seconds until every subscriber logged n numbers (negative when the deadline passed).
  auto caught_up = [&](long n, std::chrono::steady_clock::time_point from) {
    const bool ok = srvtest::eventually([&] {
      drain();
      for (int k : {3, 4})
        if (static_cast<long>(srvtest::numbers(sub_log(k)).size()) < n) return false;
      return true;
    }, 180.0);
    return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count() : -1.0;
  };
  pub->send(1, kQuarter, 0);
  ASSERT_GE(caught_up(kQuarter, std::chrono::steady_clock::now()), 0.0) << outputs();

  // A cut of the middle host while the publisher sends a quarter, one every 2 ms: at least 10 s.
  ASSERT_TRUE(bed.cut(2));
  pub->send(kQuarter + 1, 2 * kQuarter, 2);
  ASSERT_TRUE(s[1]->wait_for_output("Destroying indirect QSserver </srv_3>.\n", 30)) << outputs();
  ASSERT_TRUE(srvtest::eventually([&] {
    drain();
    return pub->count("sent " + std::to_string(2 * kQuarter) + "\n") > 0;
  }, 90.0)) << outputs();
  ASSERT_TRUE(bed.heal(2));
  const double after_cut = caught_up(2 * kQuarter, std::chrono::steady_clock::now());
  ASSERT_GE(after_cut, 0.0) << outputs();

  // The middle host's link slowed.
  const auto slowed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(bed.delay(2, 50, 10));
  pub->send(2 * kQuarter + 1, 3 * kQuarter, 0);
  const double with_delay = caught_up(3 * kQuarter, slowed_at);
  ASSERT_GE(with_delay, 0.0) << outputs();

  // The middle server SIGKILLed and restarted while the publisher goes on.
  pub->send(3 * kQuarter + 1, kTotal, 1);
  ASSERT_TRUE(srvtest::eventually([&] {
    drain();
    return static_cast<long>(srvtest::numbers(sub_log(3)).size()) > 3 * kQuarter + 100;
  }, 60.0)) << outputs();
  s[2]->kill_now();
  ASSERT_TRUE(s[2]->restart()) << s[2]->output();
  const double after_kill = caught_up(kTotal, std::chrono::steady_clock::now());
  ASSERT_GE(after_kill, 0.0) << outputs();
  ASSERT_TRUE(pub->pending_becomes(0, 120)) << outputs();

  for (int k : {3, 4}) {
    const std::vector<long> got = srvtest::numbers(sub_log(k));
    std::vector<long> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    const long duplicated = static_cast<long>(sorted.end() - std::unique(sorted.begin(), sorted.end()));
    long lost = 0, reordered = 0;
    for (long n = 1; n <= kTotal; ++n) lost += std::binary_search(sorted.begin(), sorted.end(), n) ? 0 : 1;
    for (size_t i = 1; i < got.size(); ++i) reordered += got[i] < got[i - 1] ? 1 : 0;
    std::printf("guaranteed delivery on h%d: %ld published, %ld lost, %ld duplicated, %ld reordered\n", k, kTotal,
                lost, duplicated, reordered);
    EXPECT_EQ(lost, 0) << "h" << k;
    EXPECT_EQ(duplicated, 0) << "h" << k;
    EXPECT_EQ(reordered, 0) << "h" << k;
  }
  std::printf("guaranteed delivery recovery: %.1f s after the heal of a 10 s cut, %.1f s to deliver a quarter over "
              "the slowed link, %.1f s after the restart of the SIGKILLed middle server\n",
              after_cut, with_delay, after_kill);
  RecordProperty("after_cut_seconds", std::to_string(after_cut));
  RecordProperty("with_delay_seconds", std::to_string(with_delay));
  RecordProperty("after_kill_seconds", std::to_string(after_kill));
  EXPECT_EQ(pub->count("nack"), 0u) << pub->proc().output();
}

// A server whose group peer stops answering (cut off, not closed) keeps serving its own clients
// while it tries to reconnect: a TCP connect to the silent host would wait socket_connect_timeout
// (10 s here) in the dispatcher on every attempt, so the attempts probe without waiting.  No
// round trip between two local clients takes as long as one such wait.
TEST_F(NetBedTest, AServerKeepsServingWhileAPeerIsCutOff) {
  NetBed &bed = make_bed(2);
  ASSERT_TRUE(bed.up());
  ServerProcess *s2 = server_on(2, member(2, {}));
  ASSERT_NE(s2, nullptr);
  std::vector<std::string> lines = member(1, {2});
  lines.push_back("setopt socket_connect_timeout 10");
  ServerProcess *s1 = server_on(1, lines);
  ASSERT_NE(s1, nullptr);
  ASSERT_TRUE(learns(s1, 2)) << s1->output();
  ServerProcess *pub = client_on(1, server_link(1), "/bed_pub");
  ServerProcess *sub = client_on(1, server_link(1), "/bed_sub");
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(command(sub, "sub /bed/here"));
  ASSERT_TRUE(until_reached(pub, "/bed/here", {sub}));

  ASSERT_TRUE(bed.cut(2));
  ASSERT_TRUE(s1->wait_for_output("Closing connection to QSserver </srv_2>.\n", 30)) << s1->output();
  const std::string attempt = "Attempting to connect to QSserver with name <" + server_link(2) + ">.\n";
  const size_t attempts = s1->occurrences(attempt);
  double longest = 0.0;
  // Round trips while at least three reconnect attempts run (one a second).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((s1->output(), s1->occurrences(attempt)) < attempts + 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << s1->output();
    const size_t before = sub->occurrences("got /bed/here 0\n");
    const auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(command(pub, "send /bed/here 1"));
    ASSERT_TRUE(sub->wait_for_count("got /bed/here 0\n", before + 1, 30)) << s1->output();
    longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  EXPECT_LT(longest, 5.0) << "a reconnect attempt to the silent peer stalled the server";
  std::printf("peer cut off: the longest local round trip during reconnect attempts took %.3f s\n", longest);
}

// A slow link (20 ms +- 5 ms each way on host 2) in a line of three: the group still links,
// keeps its links alive, primes the subscription across it and delivers; a kill and restart of
// the far server across the slow link converges again.  The median time from the publish
// command to the subscriber's output across the link is reported.
TEST_F(NetBedTest, ASlowLinkStillConverges) {
  // A slow link is made of tap devices: without the tun device there are none.
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: no /dev/net/tun for the taps of a slow link";
  NetBed &bed = make_bed(3);
  ASSERT_TRUE(bed.up());
  ASSERT_TRUE(bed.delay(2, 20, 5));
  std::vector<ServerProcess *> s(4, nullptr);
  for (int k = 1; k <= 3; ++k) {
    s[k] = server_on(k, member(k, k > 1 ? std::vector<int>{1} : std::vector<int>{}));
    ASSERT_NE(s[k], nullptr);
  }
  ASSERT_TRUE(learns(s[3], 2)) << s[3]->output();
  ServerProcess *pub = client_on(3, server_link(3), "/bed_pub");
  ServerProcess *sub = client_on(2, server_link(2), "/bed_sub");
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(command(sub, "sub /bed/slow"));
  ASSERT_TRUE(until_reached(pub, "/bed/slow", {sub}));

  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    const size_t before = sub->occurrences("got /bed/slow 0\n");
    const auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(pub->write_input("send /bed/slow 1\n"));
    ASSERT_TRUE(sub->wait_for_count("got /bed/slow 0\n", before + 1));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("slow link: median publish-to-delivery across it %.1f ms (21 messages)\n", ms[ms.size() / 2]);
  RecordProperty("slow_link_p50_ms", std::to_string(ms[ms.size() / 2]));
  // Keep-alive holds the links (1 s timeout, 40 ms round trips): nothing was closed.
  EXPECT_EQ(s[1]->occurrences("Closing connection to QSserver"), 0u) << s[1]->output();

  // /srv_2 killed and back: the group links again across the slow link and primes anew.
  const size_t joined = known(s[3], 2);
  s[2]->kill_now();
  ASSERT_TRUE(s[2]->restart());
  EXPECT_TRUE(learns(s[3], 2, joined));
  ServerProcess *sub2 = client_on(2, server_link(2), "/bed_sub2");
  ASSERT_NE(sub2, nullptr);
  ASSERT_TRUE(command(sub2, "sub /bed/slow"));
  EXPECT_TRUE(until_reached(pub, "/bed/slow", {sub2}));
}

}  // namespace
