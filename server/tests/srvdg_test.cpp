// Subjects: wildcard links, route caches kept complete by every change, the server's group
// subscription with covering wildcards, destruction on the last release, callbacks.  Every
// test runs the full consistency check after each operation.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../ipc/internal.h"
#include "srvtest.h"

namespace {

// A client record with the tables subscriptions use, in a project for its lifetime.
class Client {
 public:
  Client(T_SRV_PROJECT project, const char *name) : name_(name) {
    record_ = T_SRV_CLIENT_STRUCT{};
    record_.name = name_.data();
    record_.recv_table = qs::srv::name_table();
    TsrvProjectClientAdd(project, &record_);
  }
  ~Client() {
    qs::srv::client_unsubscribe_all(&record_);
    if (record_.app != nullptr) TsrvProjectClientRemove(record_.app, &record_);
    TutHashDestroy(record_.recv_table, nullptr, nullptr);
  }
  T_SRV_CLIENT get() { return &record_; }

 private:
  std::string name_;
  T_SRV_CLIENT_STRUCT record_;
};

class SrvDgTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    srvtest::SrvTest::SetUp();
    project_ = TsrvProjectCreate("plant");
    ASSERT_NE(project_, nullptr);
    // A client keeps the project alive while subjects come and go.
    keeper_ = std::make_unique<Client>(project_, "_keeper_1");
  }
  void TearDown() override {
    clients_.clear();
    keeper_.reset();
    // Subjects the test left unused go, and their projects with them.
    std::vector<T_SRV_SUBJECT> left;
    TsrvProjectTraverse(
        [](T_STR, T_SRV_PROJECT p, T_PTR arg) -> T_PTR {
          TutHashTraverse(
              p->dg_table,
              [](T_PTR, T_PTR v, T_PTR a) -> T_PTR {
                static_cast<std::vector<T_SRV_SUBJECT> *>(a)->push_back(static_cast<T_SRV_SUBJECT>(v));
                return nullptr;
              },
              arg);
          return nullptr;
        },
        &left);
    for (T_SRV_SUBJECT s : left) EXPECT_TRUE(TsrvSubjectDestroy(s)) << s->name;
    EXPECT_EQ(TutHashGetSize(TsrvProjectTable), 0);
    srvtest::SrvTest::TearDown();
  }
  Client &client(const char *name) {
    clients_.push_back(std::make_unique<Client>(project_, name));
    return *clients_.back();
  }
  T_SRV_SUBJECT subject(const char *name) {
    T_SRV_SUBJECT s = TsrvSubjectLookup(project_, name);
    if (s == nullptr) s = TsrvSubjectCreate(project_, name);
    check();
    return s;
  }
  void sub(Client &c, const char *name, bool on = true, bool lb = true) {
    TsrvSubjectClientSetSubscribe(subject(name), c.get(), on ? T_TRUE : T_FALSE, lb ? T_TRUE : T_FALSE);
    check();
  }
  void check() { EXPECT_EQ(qs::srv::check_subjects(project_), ""); }
  std::set<std::string> cache_names(const char *subject_name) {
    std::set<std::string> out;
    T_SRV_SUBJECT s = TsrvSubjectLookup(project_, subject_name);
    if (s == nullptr) return out;
    for (T_INT4 i = 0; i < T_GPA_COUNT(s->wc_client_table); ++i)
      out.insert(static_cast<T_SRV_CLIENT>(T_GPA_ITEM(s->wc_client_table, i))->name);
    return out;
  }

  T_SRV_PROJECT project_ = nullptr;
  std::unique_ptr<Client> keeper_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// A lookup finds the subject that exists now under the name, in any case, however often the
// same name was looked up before and whatever came and went meanwhile; another project's
// subject of the same name is not it.
TEST_F(SrvDgTest, LookupsFollowSubjectsThatComeAndGo) {
  T_SRV_PROJECT other = TsrvProjectCreate("other_plant");
  ASSERT_NE(other, nullptr);
  Client other_keeper(other, "_keeper_2");
  T_SRV_SUBJECT mine = TsrvSubjectCreate(project_, "/look/up");
  ASSERT_NE(mine, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TsrvSubjectLookup(project_, "/look/up"), mine);
  EXPECT_EQ(TsrvSubjectLookup(project_, "/LOOK/Up"), mine);
  EXPECT_EQ(TsrvSubjectLookup(other, "/look/up"), nullptr);
  T_SRV_SUBJECT theirs = TsrvSubjectCreate(other, "/look/up");
  EXPECT_EQ(TsrvSubjectLookup(other, "/look/up"), theirs);
  EXPECT_EQ(TsrvSubjectLookup(project_, "/look/up"), mine);
  ASSERT_TRUE(TsrvSubjectDestroy(mine));
  EXPECT_EQ(TsrvSubjectLookup(project_, "/look/up"), nullptr);
  T_SRV_SUBJECT again = TsrvSubjectCreate(project_, "/look/up");
  EXPECT_EQ(TsrvSubjectLookup(project_, "/look/up"), again);
  ASSERT_TRUE(TsrvSubjectDestroy(again));
  ASSERT_TRUE(TsrvSubjectDestroy(theirs));
  EXPECT_EQ(TsrvSubjectLookup(project_, "/look/up"), nullptr);
  EXPECT_EQ(TsrvSubjectLookup(other, "/look/up"), nullptr);
}

TEST_F(SrvDgTest, LinksFollowTheMatcherWithAWildcardOnOneSide) {
  struct Case {
    const char *a, *b;
    bool linked;
  };
  const Case cases[] = {
      {"/a/b", "/a/*", true},      {"/a/b/c", "/a/...", true}, {"/a/b/c", "/a/*", false},
      {"/x/c", "/.../c", true},    {"/a/*", "/a/...", true},  {"/a/b", "/a/c", false},
      {"/a/bxd", "/a/b*d", true},  {"/q/b", "/...x/b", false}, {"/a/b", "/A/B/*", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    // Either order of creation gives the same links.
    for (int order = 0; order < 2; ++order) {
      T_SRV_SUBJECT first = subject(order == 0 ? c.a : c.b);
      T_SRV_SUBJECT second = subject(order == 0 ? c.b : c.a);
      EXPECT_EQ(qs::srv::ary_contains(first->match_table, second), c.linked);
      EXPECT_EQ(qs::srv::ary_contains(second->match_table, first), c.linked);
      TsrvSubjectDestroy(second);
      TsrvSubjectDestroy(first);
      check();
    }
  }
  // Names equal but for case are one subject.
  subject("/a/b");
  TutErrNumSet(0);
  EXPECT_EQ(TsrvSubjectCreate(project_, "/A/b"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
}

// Names whose match depends on which comes first (a "..." facing a component that only begins
// with "..."): the link follows the newer subject matched against the older, and the
// consistency check takes either order; a link it cannot explain is still reported.
TEST_F(SrvDgTest, LinksOfNamesMatchedOneWayRoundFollowTheNewerSubject) {
  const std::pair<const char *, const char *> pairs[] = {
      {"/...", "/...."}, {"/.../x", "/...a/x"}, {"/a/.../x", "/a/...a/x"}, {"/.../", "/..../b"},
  };
  for (const auto &[a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " " + b);
    T_BOOL ab = T_FALSE, ba = T_FALSE;
    TipcSubjectMatch(a, b, &ab);
    TipcSubjectMatch(b, a, &ba);
    EXPECT_NE(ab, ba);
    for (int order = 0; order < 2; ++order) {
      // subject() checks the project after each creation.
      T_SRV_SUBJECT older = subject(order == 0 ? a : b);
      T_SRV_SUBJECT newer = subject(order == 0 ? b : a);
      const bool linked = (order == 0 ? ba : ab) == T_TRUE;
      EXPECT_EQ(qs::srv::ary_contains(newer->match_table, older), linked);
      EXPECT_EQ(qs::srv::ary_contains(older->match_table, newer), linked);
      TsrvSubjectDestroy(newer);
      TsrvSubjectDestroy(older);
      check();
    }
  }
  // A pair that matches both ways round must be linked; one that matches neither way must not.
  T_SRV_SUBJECT wild = subject("/a/...");
  T_SRV_SUBJECT plain = subject("/a/b");
  T_SRV_SUBJECT other = subject("/c/d");
  TutPtrAryRemove(wild->match_table, plain);
  TutPtrAryRemove(plain->match_table, wild);
  EXPECT_NE(qs::srv::check_subjects(project_).find("/a/b: match_table differs"), std::string::npos);
  TutPtrAryAppend(wild->match_table, plain, nullptr);
  TutPtrAryAppend(plain->match_table, wild, nullptr);
  check();
  TutPtrAryAppend(wild->match_table, other, nullptr);
  TutPtrAryAppend(other->match_table, wild, nullptr);
  EXPECT_NE(qs::srv::check_subjects(project_).find("/c/d: match_table differs"), std::string::npos);
  TutPtrAryRemove(wild->match_table, other);
  TutPtrAryRemove(other->match_table, wild);
  check();
}

TEST_F(SrvDgTest, ReceiversReachEveryLinkedSubjectOnceAndLeaveOnlyWhenNothingLinksThem) {
  Client &x = client("_x_1");
  Client &y = client("_y_2");
  subject("/a/b");
  subject("/a/c");
  sub(x, "/a/*");
  // A wildcard created after the concrete subjects reaches them.
  EXPECT_EQ(cache_names("/a/b"), (std::set<std::string>{"_x_1"}));
  EXPECT_EQ(cache_names("/a/c"), (std::set<std::string>{"_x_1"}));
  EXPECT_EQ(cache_names("/a/*"), (std::set<std::string>{"_x_1"}));
  // A concrete subject created later takes the wildcard's receivers.
  sub(y, "/a/d");
  EXPECT_EQ(cache_names("/a/d"), (std::set<std::string>{"_x_1", "_y_2"}));
  EXPECT_EQ(cache_names("/a/*"), (std::set<std::string>{"_x_1", "_y_2"}));
  // x receives /a/b itself and through /a/* and /a/...: still there once each step.
  sub(x, "/a/b");
  sub(x, "/a/...");
  sub(x, "/a/*", false);
  EXPECT_EQ(cache_names("/a/b"), (std::set<std::string>{"_x_1"}));
  EXPECT_EQ(cache_names("/a/d"), (std::set<std::string>{"_x_1", "_y_2"}));
  sub(x, "/a/...", false);
  EXPECT_EQ(cache_names("/a/b"), (std::set<std::string>{"_x_1"}));
  EXPECT_EQ(cache_names("/a/d"), (std::set<std::string>{"_y_2"}));
  sub(x, "/a/b", false);
  EXPECT_EQ(TsrvSubjectLookup(project_, "/a/b"), nullptr);
}

TEST_F(SrvDgTest, LoadBalancingExemptionHoldsOnlyThroughSubjectsReceivedWithItOff) {
  Client &x = client("_x_1");
  Client &y = client("_y_2");
  sub(y, "/a/b");
  sub(x, "/a/b", true, false);
  sub(x, "/a/*", true, true);
  T_SRV_SUBJECT b = TsrvSubjectLookup(project_, "/a/b");
  EXPECT_TRUE(qs::srv::ary_contains(b->wc_non_lb_client, x.get()));
  // x still receives /a/b through /a/*, but with load balancing on: the exemption ends.
  sub(x, "/a/b", false);
  EXPECT_TRUE(qs::srv::ary_contains(b->wc_client_table, x.get()));
  EXPECT_FALSE(qs::srv::ary_contains(b->wc_non_lb_client, x.get()));
}

TEST_F(SrvDgTest, SubscribeRefusalsAndArgumentErrors) {
  Client &x = client("_x_1");
  T_SRV_SUBJECT s = subject("/a/b");
  EXPECT_TRUE(TsrvSubjectClientSetSubscribe(s, x.get(), T_TRUE, T_TRUE));
  TutErrNumSet(0);
  EXPECT_FALSE(TsrvSubjectClientSetSubscribe(s, x.get(), T_TRUE, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), 0);
  EXPECT_FALSE(TsrvSubjectClientSetSubscribe(s, x.get(), 2, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  T_SRV_PROJECT other = TsrvProjectCreate("other");
  Client stranger(other, "_s_3");
  EXPECT_FALSE(TsrvSubjectClientSetSubscribe(s, stranger.get(), T_TRUE, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TsrvSubjectClientSetSubscribe(nullptr, x.get(), T_TRUE, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TsrvSubjectDestroy(s));
  EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
  EXPECT_TRUE(TsrvSubjectClientSetSubscribe(s, x.get(), T_FALSE, T_TRUE));
  s = subject("/a/b");
  TutErrNumSet(0);
  EXPECT_FALSE(TsrvSubjectClientSetSubscribe(s, x.get(), T_FALSE, T_TRUE));
  EXPECT_EQ(TutErrNumGet(), 0);
  check();
}

TEST_F(SrvDgTest, GroupSubscriptionIsAnnouncedUnlessCoveredAndFollowsItsOwner) {
  set_verbose(true);
  Client &x = client("_x_1");
  Client &y = client("_y_2");
  {
    qstest::OutputCapture out;
    sub(x, "/a/*");
    EXPECT_NE(out.text().find("Creating server subscribe for subject </a/*>.\n"), std::string::npos);
  }
  {
    qstest::OutputCapture out;
    sub(y, "/a/b");
    EXPECT_EQ(out.text().find("Creating server subscribe"), std::string::npos);
    EXPECT_TRUE(TsrvSubjectLookup(project_, "/a/b")->subscribe_flag);
  }
  {
    qstest::OutputCapture out;
    sub(x, "/a/*", false);
    EXPECT_NE(out.text().find("Destroying server subscribe for subject </a/*>.\n"), std::string::npos);
    EXPECT_NE(out.text().find("Creating server subscribe for subject </a/b>, because covering subscribe </a/*> "
                              "was removed.\n"),
              std::string::npos);
  }
  // The server's own subscription outlives its clients; a client's is not ended by the server.
  T_SRV_SUBJECT own = subject("/own");
  EXPECT_TRUE(TsrvSubjectServerSetSubscribe(own, nullptr, nullptr, T_TRUE));
  sub(x, "/own");
  sub(x, "/own", false);
  own = TsrvSubjectLookup(project_, "/own");
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->subscribe_flag && own->server_subscribe);
  EXPECT_TRUE(TsrvSubjectServerSetSubscribe(own, nullptr, nullptr, T_FALSE));
  EXPECT_TRUE(TsrvSubjectDestroy(own));
  T_SRV_SUBJECT b = TsrvSubjectLookup(project_, "/a/b");
  EXPECT_FALSE(TsrvSubjectServerSetSubscribe(b, nullptr, nullptr, T_FALSE));
  EXPECT_TRUE(b->subscribe_flag);
  check();
}

TEST_F(SrvDgTest, MatchCollectsTheSubjectsAMessageConcerns) {
  for (const char *name : {"/a/b", "/a/*", "/a/...", "/b/c", "/.../c"}) subject(name);
  struct Case {
    const char *dest;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"/a/b", {"/a/b", "/a/*", "/a/..."}},
      {"/a/x", {"/a/*", "/a/..."}},  // no subject of its own
      {"/b/c", {"/b/c", "/.../c"}},
      {"/a/*", {"/a/b", "/a/*", "/a/...", "/.../c"}},
      {"/zz", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dest);
    T_HASH_TABLE table = TutHashCreatePtr(4);
    ASSERT_TRUE(TsrvSubjectMatch(project_, c.dest, table));
    std::set<std::string> got;
    TutHashTraverse(
        table,
        [](T_PTR, T_PTR v, T_PTR arg) -> T_PTR {
          static_cast<std::set<std::string> *>(arg)->insert(static_cast<T_SRV_SUBJECT>(v)->name);
          return nullptr;
        },
        &got);
    EXPECT_EQ(got, c.expected);
    TutHashDestroy(table, nullptr, nullptr);
  }
}

TEST_F(SrvDgTest, LastSubjectOfAnUnusedProjectTakesTheProjectWithIt) {
  T_SRV_PROJECT p = TsrvProjectCreate("brief");
  ASSERT_NE(TsrvSubjectCreate(p, "/only"), nullptr);
  ASSERT_TRUE(TsrvSubjectDestroy(TsrvSubjectLookup(p, "/only")));
  EXPECT_EQ(TsrvProjectLookup("brief"), nullptr);
}

TEST_F(SrvDgTest, ProjectPrintShowsEachSubjectWithItsListsAndCaches) {
  Client &x = client("_x_1");
  subject("/a/b");
  sub(x, "/a/*", true, false);
  srvtest::PrintCapture capture;
  ASSERT_TRUE(TsrvProjectPrint(project_, srvtest::PrintCapture::out));
  const std::string &text = capture.text();
  for (const char *piece : {"  </a/b>\n    subscribe_flag = false\n    server_subscribe = false\n"
                            "    gmd_publish_time = <n/a>\n    server_subscribe_table\n    recv_table\n"
                            "    wacl_recv_table\n    gmd_recv_table\n    gmd_init_table\n    gmd_sender_servers\n"
                            "    match_table\n      </a/*>\n    wc_client_table\n      <_x_1>\n",
                            "    non_lb_client\n      <_x_1>\n", "    no destroy callbacks\n    no recv callbacks\n",
                            "wc_dg_table\n  </a/*>\n"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin\n" << text;
}

std::vector<std::string> g_calls;
void record(T_PTR object, T_CB_DATA data, T_PTR arg) {
  std::string what = static_cast<const char *>(arg);
  if (what == "recv") {
    auto *d = reinterpret_cast<T_SRV_SUBJECT_SUBSCRIBE_CB_DATA>(data);
    what += std::string(":") + d->client->name + (d->recv_flag ? "+" : "-");
  }
  g_calls.push_back(what + ":" + static_cast<T_SRV_SUBJECT>(object)->name);
}

TEST_F(SrvDgTest, CallbacksOfCreationReceptionAndDestruction) {
  g_calls.clear();
  Client &x = client("_x_1");
  ASSERT_NE(TsrvSubjectCreateCbCreate(project_, record, const_cast<char *>("create")), nullptr);
  ASSERT_NE(TsrvSubjectDestroyCbCreate(project_, nullptr, record, const_cast<char *>("destroy")), nullptr);
  ASSERT_NE(TsrvSubjectSubscribeCbCreate(project_, nullptr, record, const_cast<char *>("recv")), nullptr);
  EXPECT_NE(TsrvSubjectCreateCbLookup(project_, record, const_cast<char *>("create")), nullptr);
  sub(x, "/a/b");
  sub(x, "/a/b", false);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"create:/a/b", "recv:_x_1+:/a/b", "recv:_x_1-:/a/b", "destroy:/a/b"}));
  T_SRV_PROJECT other = TsrvProjectCreate("other");
  T_SRV_SUBJECT elsewhere = TsrvSubjectCreate(other, "/e");
  TutErrNumSet(0);
  EXPECT_EQ(TsrvSubjectDestroyCbCreate(project_, elsewhere, record, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TsrvSubjectSubscribeCbLookup(other, nullptr, record, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  TsrvSubjectDestroy(elsewhere);
}

// Random subscriptions over a pool of names with and without wildcards: after every step the
// links and caches equal what a rebuild from scratch gives.
TEST_F(SrvDgTest, RandomSubscriptionSequencesKeepEveryCacheComplete) {
  const char *pool[] = {"/a",     "/a/b",     "/a/c",   "/a/b/c", "/a/*",     "/a/...", "/.../c",
                        "/*/b",   "/a/b*",    "/A/B/C", "/x/y",   "/x/...",   "/...",   "/a/*/c"};
  std::mt19937 rng(20261226);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < 4; ++i) {
      std::string name = "_c" + std::to_string(i) + "_" + std::to_string(round);
      cs.push_back(std::make_unique<Client>(project_, name.c_str()));
    }
    for (int step = 0; step < 60; ++step) {
      Client &c = *cs[rng() % cs.size()];
      const char *name = pool[rng() % (sizeof pool / sizeof pool[0])];
      T_SRV_SUBJECT s = subject(name);
      TsrvSubjectClientSetSubscribe(s, c.get(), rng() % 3 != 0 ? T_TRUE : T_FALSE, rng() % 2 ? T_TRUE : T_FALSE);
      std::string problems = qs::srv::check_subjects(project_);
      ASSERT_EQ(problems, "") << "round " << round << " step " << step;
      // Subjects nobody uses go again.
      if (T_SRV_SUBJECT left = TsrvSubjectLookup(project_, name)) TsrvSubjectDestroy(left);
    }
    cs.clear();
    check();
    EXPECT_EQ(TutHashGetSize(project_->dg_table), 0);
  }
}

// Names built so that a matcher that tries every split would run for ages: the server links
// them at once.
TEST_F(SrvDgTest, PathologicalNamesLinkInBoundedTime) {
  std::string deep = "/";
  for (int i = 0; i < 300; ++i) deep += "a/";
  deep += "b";
  std::string dots = "/...";
  for (int i = 0; i < 60; ++i) dots += "/.../a";
  dots += "/c";
  std::string stars = "/" + std::string(2000, 'a');
  std::string pattern = "/";
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "*b";
  Client &x = client("_x_1");
  sub(x, deep.c_str());
  sub(x, stars.c_str());
  sub(x, dots.c_str());
  sub(x, pattern.c_str());
  EXPECT_FALSE(qs::srv::ary_contains(TsrvSubjectLookup(project_, deep.c_str())->match_table,
                                     TsrvSubjectLookup(project_, dots.c_str())));
  EXPECT_FALSE(qs::srv::ary_contains(TsrvSubjectLookup(project_, stars.c_str())->match_table,
                                     TsrvSubjectLookup(project_, pattern.c_str())));
}

// A client that gives up thousands of subscriptions at once costs work in proportion to their
// number: the server's subscribe table moves each of its entries a bounded number of times (one
// removal at a time would shift the rest of the table on every one), and keeps the subjects that
// others still receive, in their order.
TEST_F(SrvDgTest, GivingUpManySubscriptionsAtOnceCostsWorkInProportionToTheirNumber) {
  constexpr int kSubjects = 3000;
  Client &many = client("_many_1");
  Client &some = client("_some_2");
  std::vector<std::string> kept;
  for (int i = 0; i < kSubjects; ++i) {
    std::string name = "/many/" + std::to_string(i);
    T_SRV_SUBJECT s = TsrvSubjectCreate(project_, name.c_str());
    TsrvSubjectClientSetSubscribe(s, many.get(), T_TRUE, T_TRUE);
    if (i % 10 == 0) {
      TsrvSubjectClientSetSubscribe(s, some.get(), T_TRUE, T_TRUE);
      kept.push_back(name);
    }
  }
  check();
  // Each change of the table reports where it happened: what lies behind that place moves.
  srvtest::SubscribeTableMoves moves;
  ASSERT_TRUE(moves.watching());
  qs::srv::client_unsubscribe_all(many.get());
  moves.stop();
  EXPECT_LE(moves.moved(), 2 * kSubjects);
  check();
  EXPECT_EQ(TutHashGetSize(many.get()->recv_table), 0);
  std::vector<std::string> table;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i) {
    auto s = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i));
    if (std::string(s->name).rfind("/many/", 0) == 0) table.push_back(s->name);
  }
  EXPECT_EQ(table, kept);
  EXPECT_EQ(TsrvSubjectLookup(project_, "/many/1"), nullptr);
  EXPECT_NE(TsrvSubjectLookup(project_, "/many/10"), nullptr);
}

// Thousands of clients of a subject or two of their own leave one after another (the end of a
// run with thousands of idle clients): each departure changes the server's subscribe table
// once per subject it takes out, not once per entry of the table, and the subjects of the
// clients that stay keep their order.
TEST_F(SrvDgTest, ClientsOfFewSubjectsLeavingOneByOneChangeTheTableOncePerSubject) {
  constexpr int kClients = 1000;
  std::vector<Client *> clients;
  std::vector<std::string> kept;
  for (int i = 0; i < kClients; ++i) {
    std::string name = "_one_" + std::to_string(i + 1);
    Client &c = client(name.c_str());
    clients.push_back(&c);
    // The subjects are made here, not by subject(): its check after each would take long.
    std::string own = "/one/" + std::to_string(i);
    TsrvSubjectClientSetSubscribe(TsrvSubjectCreate(project_, own.c_str()), c.get(), T_TRUE, T_TRUE);
    if (i % 2 == 1) kept.push_back(own);
    // Every tenth client has a second subject of its own.
    if (i % 10 == 0)
      TsrvSubjectClientSetSubscribe(TsrvSubjectCreate(project_, (own + "/b").c_str()), c.get(), T_TRUE, T_TRUE);
  }
  check();
  int64_t changes = 0;
  T_CB cb = TutPtrAryChangeCbCreate(
      TsrvServerSubscribeTable, [](T_PTR, T_CB_DATA, T_PTR arg) { ++*static_cast<int64_t *>(arg); }, &changes);
  ASSERT_NE(cb, nullptr);
  int64_t subjects_out = 0;
  for (int i = 0; i < kClients; i += 2) {
    subjects_out += TutHashGetSize(clients[static_cast<size_t>(i)]->get()->recv_table);
    qs::srv::client_unsubscribe_all(clients[static_cast<size_t>(i)]->get());
  }
  TutCbDestroy(cb);
  EXPECT_EQ(changes, subjects_out);
  check();
  std::vector<std::string> table;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i) {
    auto s = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i));
    if (std::string(s->name).rfind("/one/", 0) == 0) table.push_back(s->name);
  }
  EXPECT_EQ(table, kept);
}

// Thousands of wildcard subjects beside thousands of plain ones: each new subject is matched
// against the few subjects that may match it, not against all of them, so the matching steps
// grow with the number of subjects and not with its square; the links are exactly the matcher's.
TEST_F(SrvDgTest, ANewSubjectIsMatchedOnlyAgainstTheSubjectsItMayMatch) {
  constexpr int kEach = 2000;
  const uint64_t before = qs::ipc::subject_match_steps();
  for (int i = 0; i < kEach; ++i) {
    ASSERT_NE(TsrvSubjectCreate(project_, ("/p/" + std::to_string(i) + "/x").c_str()), nullptr);
    ASSERT_NE(TsrvSubjectCreate(project_, ("/w/" + std::to_string(i) + "/*").c_str()), nullptr);
  }
  ASSERT_NE(TsrvSubjectCreate(project_, "/p/*/x"), nullptr);
  ASSERT_NE(TsrvSubjectCreate(project_, "/w/7/y"), nullptr);
  const uint64_t steps = qs::ipc::subject_match_steps() - before;
  EXPECT_LE(steps, 100u * 2 * kEach);
  EXPECT_EQ(T_GPA_COUNT(TsrvSubjectLookup(project_, "/p/*/x")->match_table), kEach);
  EXPECT_EQ(T_GPA_COUNT(TsrvSubjectLookup(project_, "/w/7/y")->match_table), 1);
  check();
}

// Thousands of wildcard subjects of one shape, with a star before or after a number or a "..."
// before it: each new one is matched against the few that may match it, so the steps grow with
// their number and not with its square, and a plain name finds the one that matches it.
TEST_F(SrvDgTest, WildcardSubjectsOfAnyShapeAreMatchedOnlyAgainstTheFewThatMayMatch) {
  constexpr int kEach = 2000, kChecked = 300;
  struct Shape {
    const char *format;
    const char *plain;  // a name that one of them matches
    int matches;
  };
  const Shape shapes[] = {{"/x%d*", "/x1999", 4}, {"/*x%d", "/abx1999", 1}, {"/.../x%d", "/q/r/x1999", 1},
                          {"/a/.../x%d", "/a/b/x1999", 1}, {"/a/*/x%d*", "/a/b/x1999", 4}};
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.format);
    auto filled = [&](const std::string &project_name, int count) {
      T_SRV_PROJECT project = TsrvProjectCreate(project_name.c_str());
      char name[64];
      for (int i = 0; project != nullptr && i < count; ++i) {
        std::snprintf(name, sizeof name, shape.format, i);
        if (TsrvSubjectCreate(project, name) == nullptr) return static_cast<T_SRV_PROJECT>(nullptr);
      }
      return project;
    };
    const uint64_t before = qs::ipc::subject_match_steps();
    T_SRV_PROJECT project = filled(std::string("shape") + shape.format, kEach);
    ASSERT_NE(project, nullptr);
    T_HASH_TABLE found = TutHashCreatePtr(4);
    TsrvSubjectMatch(project, shape.plain, found);
    EXPECT_EQ(TutHashGetSize(found), shape.matches);
    TutHashDestroy(found, nullptr, nullptr);
    EXPECT_LE(qs::ipc::subject_match_steps() - before, 200u * kEach);
    // The links the index made, against every pair matched again: the check is quadratic, so it
    // runs on a smaller project of the same shape.
    T_SRV_PROJECT checked = filled(std::string("checked") + shape.format, kChecked);
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(qs::srv::check_subjects(checked), "");
  }
}

// Random subjects and names of few components: every subject that matches a name, either way
// round, is among the name's candidates, once, in the order the subjects were made; also after
// most subjects went and others came.
TEST_F(SrvDgTest, CandidatesHoldEverySubjectThatMatchesEitherWayRound) {
  const char *const parts[] = {"a", "B", "ab", "ba", "*", "a*", "*b", "a*b", "**", "...", "...", "...a", "....", "b", "x"};
  std::mt19937 rng(4646);
  auto name = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) s += (rng() % 10 == 0 ? "//" : "/") + std::string(parts[rng() % std::size(parts)]);
    if (rng() % 10 == 0) s += "/";
    return s.empty() ? std::string("/") : s;
  };
  std::vector<T_SRV_SUBJECT> made;
  for (int i = 0; i < 300; ++i) {
    const std::string n = name();
    if (TsrvSubjectLookup(project_, n.c_str()) == nullptr) made.push_back(TsrvSubjectCreate(project_, n.c_str()));
  }
  size_t matching = 0;
  std::vector<T_SRV_SUBJECT> candidates;
  for (int i = 0; i < 2000; ++i) {
    if (i == 1000) {
      // Two of every three subjects go (emptying buckets and leaving holes in the rest), and new
      // ones come after those that stay.
      std::vector<T_SRV_SUBJECT> kept;
      for (size_t k = 0; k < made.size(); ++k) {
        if (k % 3 == 0) {
          kept.push_back(made[k]);
          continue;
        }
        ASSERT_TRUE(TsrvSubjectDestroy(made[k]));
      }
      made = std::move(kept);
      for (int k = 0; k < 150; ++k) {
        const std::string again = name();
        if (TsrvSubjectLookup(project_, again.c_str()) == nullptr) made.push_back(TsrvSubjectCreate(project_, again.c_str()));
      }
    }
    const std::string n = name();
    qs::srv::subject_index_candidates(project_, n.c_str(), candidates);
    const std::set<T_SRV_SUBJECT> in(candidates.begin(), candidates.end());
    ASSERT_EQ(in.size(), candidates.size()) << n;
    // `made` is in the order of creation: the candidates are a subsequence of it.
    auto from = made.begin();
    for (T_SRV_SUBJECT c : candidates) {
      from = std::find(from, made.end(), c);
      ASSERT_NE(from, made.end()) << n << ": " << c->name << " out of order";
    }
    for (T_SRV_SUBJECT s : made) {
      T_BOOL one = T_FALSE, other = T_FALSE;
      TipcSubjectMatch(n.c_str(), s->name, &one);
      TipcSubjectMatch(s->name, n.c_str(), &other);
      if (!one && !other) continue;
      ++matching;
      EXPECT_TRUE(in.contains(s)) << n << " matches " << s->name << " but it is not offered";
    }
  }
  // Matches occur often enough for the comparison to mean something.
  EXPECT_GT(matching, 2000u);
}

// Thousands of subjects of one shape that a name matches by none of its ends: looking the name
// up offers none of them, so matching it costs nothing per subject.
TEST_F(SrvDgTest, SubjectsWhoseEndsCannotMatchAreNotOffered) {
  constexpr int kEach = 1000;
  struct Shape {
    const char *format;
    const char *name;  // matches none of them
  };
  const Shape shapes[] = {{"/a/.../x%d", "/b/.../*"},  {"/a/.../x%d", "/a/.../y*"}, {"/a/.../x%d", "/a*/b/.../y"},
                          {"/a/x%d/b", "/a/.../c"},    {"/a/x%d/b", "/.../c*"},     {"/x%d*/.../b", "/.../c"},
                          {"/.../x%d*", "/q/y"},       {"/.../*x%d", "/.../y"},     {"/x%d*/.../b", "/y/.../b"},
                          {"/a/x%d*", "/a/.../y"},     {"/.../x%d/*b", "/y*/.../c"}};
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(std::string(shape.format) + " against " + shape.name);
    T_SRV_PROJECT project = TsrvProjectCreate((std::string("ends") + shape.format + shape.name).c_str());
    ASSERT_NE(project, nullptr);
    char name[64];
    for (int i = 0; i < kEach; ++i) {
      std::snprintf(name, sizeof name, shape.format, i);
      ASSERT_NE(TsrvSubjectCreate(project, name), nullptr);
    }
    std::vector<T_SRV_SUBJECT> candidates;
    qs::srv::subject_index_candidates(project, shape.name, candidates);
    EXPECT_EQ(candidates.size(), 0u);
  }
}

}  // namespace
