// The broker's monitoring answers in this process with the broker's process kind: the subject
// subscribe poll's part (a plain name: that subject alone; "@": every subject in scope once,
// pattern by pattern in table order), the priming of a subject subscribe watch (subjects with
// receivers only), the client polls handed to the matching clients; a real broker answering the
// subject subscribe polls another broker of the group relays to it; and qsmon pointed at a real
// broker, whose polls it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "brkgroup.h"
#include "brkkind.h"
#include "brkproc.h"
#include "monproc.h"
#include "mon/mon_internal.h"
#include "qsbroker.h"
#include "srvgroup.h"
#include "srvtest.h"

namespace {

using Names = std::vector<std::string>;

class BrkMonTest : public srvtest::SrvTest {
 protected:
  void SetUp() override {
    qs::srv::set_kind(qs::brk::broker_kind());
    srvtest::SrvTest::SetUp();
    if (TipcMtLookupByNum(T_MT_SRV_END_OF_INIT) == nullptr) {
      ASSERT_TRUE(TsrvInitMt());
    }
  }
  void TearDown() override {
    srvtest::SrvTest::TearDown();
    qs::srv::set_kind(qs::srv::kServerKind);
  }

  // A request of the type from the client, in its project, with the scope list and its fields.
  static T_IPC_MSG request(T_INT4 type, const char *name, const Names &scope) {
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(type));
    TipcMsgAppendStr(msg, name);
    qs::ipc::msg_set_app(msg, "watched");
    TipcMsgSetSender(msg, "/poller");
    qs::srv::mon::set_scope(msg, scope);
    return msg;
  }

  // This broker's own part of a subject subscribe poll: subject -> receivers, in order.
  static std::vector<std::pair<std::string, Names>> poll_part(const char *name, const Names &scope) {
    T_IPC_MSG call = request(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, name, scope);
    static T_IPC_MSG answered = nullptr;
    answered = nullptr;
    T_SRV_MON_POLL_STRUCT poll{};
    poll.call_msg = call;
    poll.result_msgs = TutPtrAryCreate(1);
    poll.result_func = [](T_SRV_MON_POLL p) { answered = static_cast<T_IPC_MSG>(T_GPA_ITEM(p->result_msgs, 0)); };
    T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, call};
    TbrkCbSeMonSubjSubsPollCall(nullptr, reinterpret_cast<T_CB_DATA>(&data), &poll);
    std::vector<std::pair<std::string, Names>> out;
    if (answered != nullptr) {
      TipcMsgSetCurrent(answered, 0);
      T_STR subject = nullptr;
      while (TipcMsgNextStr(answered, &subject)) {
        Names receivers;
        qs::srv::mon::next_names(answered, &receivers);
        out.emplace_back(subject, receivers);
      }
      TipcMsgDestroy(answered);
    }
    TutPtrAryDestroy(poll.result_msgs, nullptr, nullptr);
    TipcMsgDestroy(call);
    return out;
  }

  // The messages waiting for the client on its connection.
  static std::vector<T_IPC_MSG> received(srvtest::LocalClient &c) {
    std::vector<T_IPC_MSG> out;
    TipcConnFlush(c.record->conn);
    // The flush wrote whatever there is into the socket pair: a short read finds it.
    TipcConnRead(c.peer, 0.05);
    while (T_IPC_MSG m = TipcConnMsgNext(c.peer, 0.0)) out.push_back(m);
    return out;
  }
  // Drops what waits for the client.
  static void discard(srvtest::LocalClient &c) {
    for (T_IPC_MSG m : received(c)) TipcMsgDestroy(m);
  }
};

// The project's subject names in the order of its table.
Names table_order(const char *project) {
  Names out;
  for (T_SRV_SUBJECT s : qs::srv::mon::project_subjects(TsrvProjectLookup(project))) out.emplace_back(s->name);
  return out;
}

TEST_F(BrkMonTest, SubjectSubscribePollCollectsTheBrokersWay) {
  srvtest::LocalClient one("/one", "watched", 0, {"/a/b", "/a/c", "/x"});
  srvtest::LocalClient two("/two", "watched", 0, {"/a/*", "/x"});
  ASSERT_NE(one.record, nullptr);
  ASSERT_NE(two.record, nullptr);
  // A plain name: that subject alone, although /a/* matches it.
  auto part = poll_part("/a/b", {"/..."});
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0].first, "/a/b");
  EXPECT_EQ(part[0].second, Names{"/one"});
  EXPECT_TRUE(poll_part("/nothing", {"/..."}).empty());
  // "@": the first pattern's subjects, then the second's that are new, in table order.
  part = poll_part("@", {"/x", "/a/*", "/x"});
  Names got;
  for (const auto &[subject, receivers] : part) got.push_back(subject);
  Names expected{"/x"};
  for (const std::string &n : table_order("watched"))
    if (n != "/x" && n.rfind("/a/", 0) == 0) expected.push_back(n);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(part[0].second, (Names{"/one", "/two"}));
}

TEST_F(BrkMonTest, PrimingSendsOnlySubjectsWithReceivers) {
  srvtest::LocalClient watcher("/watcher", "watched", 0, {"/w"});
  srvtest::LocalClient one("/one", "watched", 0, {"/a/b"});
  ASSERT_NE(TsrvSubjectCreate(TsrvProjectLookup("watched"), "/a/empty"), nullptr);
  discard(watcher);
  T_IPC_MSG set = request(T_MT_MON_SUBJECT_SUBSCRIBE_SET_WATCH, "@", {"/a/..."});
  TipcMsgAppendInt4(set, 1);
  ASSERT_TRUE(TsrvMonSubjectSubscribeSetWatch(watcher.record, "@", T_TRUE, set));
  std::vector<T_IPC_MSG> got = received(watcher);
  ASSERT_EQ(got.size(), 1u);
  T_INT4 type = 0;
  T_IPC_MT mt = nullptr;
  TipcMsgGetType(got[0], &mt);
  TipcMtGetNum(mt, &type);
  EXPECT_EQ(type, T_MT_MON_SUBJECT_SUBSCRIBE_STATUS);
  T_STR subject = nullptr, start = nullptr, stop = nullptr;
  Names receivers;
  TipcMsgSetCurrent(got[0], 0);
  ASSERT_TRUE(TipcMsgNextStr(got[0], &subject));
  ASSERT_TRUE(qs::srv::mon::next_names(got[0], &receivers));
  ASSERT_TRUE(TipcMsgNextStr(got[0], &start));
  ASSERT_TRUE(TipcMsgNextStr(got[0], &stop));
  EXPECT_STREQ(subject, "/a/b");
  EXPECT_EQ(receivers, Names{"/one"});
  EXPECT_STREQ(start, "");
  EXPECT_STREQ(stop, "");
  for (T_IPC_MSG m : got) TipcMsgDestroy(m);
  ASSERT_TRUE(TsrvMonSubjectSubscribeSetWatch(watcher.record, "@", T_FALSE, set));
  TipcMsgDestroy(set);
  EXPECT_FALSE(TbrkMonPrimeSubjectSubscribeStatus("@", set, nullptr, nullptr, nullptr));
}

TEST_F(BrkMonTest, RelayedClientPollsReachTheMatchingClients) {
  srvtest::LocalClient one("/c/one", "watched");
  srvtest::LocalClient two("/c/two", "watched");
  srvtest::LocalClient other("/d/other", "watched");
  for (auto *c : {&one, &two, &other}) discard(*c);
  struct Case {
    T_INT4 type;
    const char *name;
    std::set<std::string> reached;
  };
  const Case cases[] = {
      {T_MT_MON_CLIENT_TIME_POLL_CALL, "/c/one", {"/c/one"}},
      {T_MT_MON_CLIENT_GENERAL_POLL_CALL, "@", {"/c/one", "/c/two"}},
      {T_MT_MON_CLIENT_SUBJECT_POLL_CALL, "/c/*", {"/c/one", "/c/two"}},
      // The extended general poll is not answered by a broker.
      {T_MT_MON_CLIENT_GENERAL_POLL_EX_CALL, "@", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    T_IPC_MSG msg = request(c.type, c.name, {"/c/..."});
    T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, msg};
    TbrkCbServerMonClientPollCall(nullptr, reinterpret_cast<T_CB_DATA>(&data), nullptr);
    TipcMsgDestroy(msg);
    std::set<std::string> reached;
    for (auto *client : {&one, &two, &other}) {
      for (T_IPC_MSG m : received(*client)) {
        T_STR dest = nullptr;
        TipcMsgGetDest(m, &dest);
        EXPECT_STREQ(dest, client->record->name);
        EXPECT_EQ(qs::ipc::msg_app(m), nullptr);
        reached.insert(client->record->name);
        TipcMsgDestroy(m);
      }
    }
    EXPECT_EQ(reached, c.reached);
  }
}

// A real broker with clients in project "watched", and a fake broker of the older set joined to
// it that relays polls of its client /watcher with the scopes it chooses.
class BrkRelayedPollTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    std::filesystem::create_directories(TutGetSocketDir());
    broker_ = std::make_unique<brktest::BrokerProcess>(path("broker"), TutGetSocketDir());
    ASSERT_TRUE(broker_->serve({"setopt unique_subject /brk", "setopt trusted_peers 127.0.0.1"}))
        << broker_->proc().output();
  }
  void TearDown() override {
    broker_.reset();
    QsTest::TearDown();
  }

  // Relays a poll of the type for the name (none: no name field) and returns the broker's
  // answer to it: the answer's number is the request's, and it goes to the poller.
  T_IPC_MSG relay(srvtest::FakeServer &fake, T_INT4 type, const char *name, const Names &scope) {
    const T_INT4 number = ++seq_;
    EXPECT_TRUE(fake.send_group(type, number, {"/brk"}, [&](T_IPC_MSG m) {
      TipcMsgSetSender(m, "/watcher");
      if (name != nullptr) TipcMsgAppendStr(m, name);
      qs::ipc::msg_set_app(m, "watched");
      qs::srv::mon::set_scope(m, scope);
    }));
    for (size_t skip = 0;; ++skip) {
      T_IPC_MSG answer = fake.wait_for(type + 1, 10.0, skip);
      if (answer == nullptr) {
        ADD_FAILURE() << "no answer to poll " << number << "\n" << broker_->proc().output();
        return nullptr;
      }
      if (answer->server_seq_num != number) continue;
      EXPECT_STREQ(answer->dest, "/watcher");
      return answer;
    }
  }
  // The subjects of a subject subscribe poll's answer with their receivers, in order.
  static std::vector<std::pair<std::string, Names>> groups_of(T_IPC_MSG answer) {
    std::vector<std::pair<std::string, Names>> out;
    T_STR subject = nullptr;
    if (answer == nullptr || !TipcMsgSetCurrent(answer, 0)) return out;
    while (TipcMsgNextStr(answer, &subject)) {
      Names receivers;
      if (!qs::srv::mon::next_names(answer, &receivers)) break;
      out.emplace_back(subject, receivers);
    }
    return out;
  }

  std::unique_ptr<brktest::BrokerProcess> broker_;
  T_INT4 seq_ = 0;
};

TEST_F(BrkRelayedPollTest, SubjectSubscribePollFromAnotherBroker) {
  const int port = broker_->tcp_port();
  brktest::BrokerClient one(port, "/one", {"/one", "/a/b", "/a/c", "/x"}, "watched");
  brktest::BrokerClient two(port, "/two", {"/two", "/a/*", "/a/d", "/x"}, "watched");
  ASSERT_TRUE(one.joined() && two.joined()) << broker_->proc().output();
  srvtest::FakeServer fake("/fake", 100);
  ASSERT_TRUE(fake.join(port, "/brk", 66)) << broker_->proc().output();

  // A plain name: that subject alone, although the wildcard /a/* matches it.
  auto groups = groups_of(relay(fake, T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, "/a/b", {"/..."}));
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, Names>>{{"/a/b", {"/one"}}}));
  EXPECT_TRUE(groups_of(relay(fake, T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, "/nothing", {"/..."})).empty());

  // "@" with two patterns: the first's subjects, then the second's not given yet, each once and
  // in the order of the project's table, as the subject names poll lists a pattern's subjects.
  // The patterns overlap (/a/* is in both), or not, either way round: pattern by pattern is not
  // the table order of them all.
  const std::vector<std::pair<const char *, const char *>> cases = {{"/a/b", "/a/*"}, {"/x", "/a/*"}, {"/a/*", "/x"}};
  for (const auto &[first, second] : cases) {
    SCOPED_TRACE(std::string(first) + " " + second);
    Names expected;
    for (const char *pattern : {first, second}) {
      T_IPC_MSG names = relay(fake, T_MT_MON_SUBJECT_NAMES_POLL_CALL, nullptr, {pattern});
      Names listed;
      ASSERT_TRUE(names != nullptr && TipcMsgSetCurrent(names, 0) && qs::srv::mon::next_names(names, &listed));
      for (const std::string &n : listed)
        if (std::find(expected.begin(), expected.end(), n) == expected.end()) expected.push_back(n);
    }
    groups = groups_of(relay(fake, T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL, "@", {first, second}));
    Names got;
    for (const auto &[subject, receivers] : groups) {
      got.push_back(subject);
      if (subject == "/a/b") {
        EXPECT_EQ(receivers, Names{"/one"});
      }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
    EXPECT_GE(got.size(), 4u);
  }
  // The broker answered and runs on: a client joins after.
  brktest::BrokerClient after(port, "/after", {}, "watched");
  EXPECT_TRUE(after.joined()) << broker_->proc().output();
}

// qsmon, a client of the broker's polls.
class BrkQsmonTest : public qstest::QsTest {};

TEST_F(BrkQsmonTest, QsmonPollsABroker) {
  std::filesystem::create_directories(TutGetSocketDir());
  brktest::BrokerProcess broker(path("broker"), TutGetSocketDir());
  ASSERT_TRUE(broker.serve({"subscribe kept /held"})) << broker.proc().output();
  montest::Monitor mon(path("mon"));
  mon.use_socket_dir(TutGetSocketDir());
  montest::write_file(mon.dir() + "/qsmon.cm", "setopt server_names start_never:" + broker.tcp_link() +
                                                   "\nsetopt server_start_max_tries 1\nsetopt server_start_delay 0\n"
                                                   "setopt project kept\nsetopt unique_subject /mon\n");
  ASSERT_TRUE(mon.start({"-runtime"}));
  ASSERT_TRUE(mon.input("poll server_names\npoll subject_names\nrun 2 20\n"));
  ASSERT_TRUE(mon.wait_for("POLL> Current Subjects: /held /mon\n")) << mon.output() << broker.proc().output();
  EXPECT_NE(mon.output().find("POLL> Current Servers:\n /_"), std::string::npos) << mon.output();
  EXPECT_NE(mon.output().find(" [QSbroker: "), std::string::npos) << mon.output();
  mon.close_input();
  EXPECT_EQ(mon.wait_exit(), 0) << mon.output();
}

}  // namespace
