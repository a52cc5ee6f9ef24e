// Guaranteed delivery between a real broker and a fake peer broker of the older message set,
// which sends what only a publishing broker would: gmd_srv_init answered with the receivers of
// the subject, its matches and its peers (clients with their modes, then warm clients);
// receivers that join and leave reported to the publisher; the end of publishing after
// gmd_publish_timeout told to the subscribing broker with the receivers' records gone; reports
// about a receiver counted only from the broker it lives behind; and a leaving broker gone from
// every subject's list of publishers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brkgroup.h"
#include "ipctest.h"
#include "srvgroup.h"

namespace {

using brktest::BrokerClient;
using brktest::BrokerGroup;
using srvtest::FakeServer;
using srvtest::fields_text;
using Pairs = std::vector<std::pair<std::string, T_INT4>>;

// The name and mode pairs of a gmd_srv_init_result after its sequence number.
Pairs pairs_of(T_IPC_MSG answer) {
  Pairs out;
  TipcMsgSetCurrent(answer, 1);
  T_STR name = nullptr;
  T_INT4 mode = 0;
  while (TipcMsgNextStr(answer, &name) && TipcMsgNextInt4(answer, &mode)) out.emplace_back(name, mode);
  return out;
}

class BrkGmdTest : public qstest::IpcTest {
 protected:
  // One broker with the settings, and the fake peer joined to it in the older set.
  void start(std::vector<std::string> extra = {}) {
    group_ = std::make_unique<BrokerGroup>(path("gmd"), TutGetSocketDir(), 1);
    group_->set_extra(0, std::move(extra));
    ASSERT_TRUE(group_->start(0)) << out();
    fake_ = join("/fake_broker", 31400);
    ASSERT_NE(fake_, nullptr) << out();
  }
  std::unique_ptr<FakeServer> join(const std::string &name, T_INT4 pid) {
    auto f = std::make_unique<FakeServer>(name, pid);
    if (!f->join(group_->port(0), self(), 66)) return nullptr;
    return f;
  }
  std::string self() const { return group_->name(0); }
  srvtest::ServerProcess &proc() { return group_->proc(0); }
  std::string out() { return group_ ? proc().output() : ""; }
  int port() const { return group_->port(0); }
  // The fake's server sequence numbers, one counter for every sender it names.
  T_INT4 next() { return ++seq_; }

  // gmd_srv_init of the fake (or of a broker it names) for the subject: project, subject and
  // "__none_" (a third field of another type when `third_int`).
  bool init(FakeServer &f, T_INT4 seq, const std::string &project, const std::string &subject, bool third_int = false,
            const std::string &sender_server = "") {
    return f.send_group(T_MT_SRV_GMD_INIT, seq, {self()}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, project.c_str());
      TipcMsgAppendStr(m, subject.c_str());
      if (third_int)
        TipcMsgAppendInt4(m, 0);
      else
        TipcMsgAppendStr(m, "__none_");
    }, sender_server);
  }
  // A receiver behind the fake added to a subject this broker would publish to
  // (gmd_srv_init_add_result).
  bool add_receiver(const std::string &subject, const std::string &receiver, T_INT4 mode) {
    return fake_->send_group(T_MT_SRV_GMD_INIT_ADD_RESULT, next(), {self()}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, "proj");
      TipcMsgAppendStr(m, subject.c_str());
      TipcMsgAppendStr(m, receiver.c_str());
      TipcMsgAppendInt4(m, mode);
    });
  }
  bool subscribe(const std::string &subject) {
    return fake_->send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, next(), {self()}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, fake_->name().c_str());
      TipcMsgAppendStr(m, "proj");
      TipcMsgAppendStr(m, subject.c_str());
      TipcMsgAppendInt4(m, 1);
    });
  }
  // The next message of the type the fake received after the `seen` before it, as its fields.
  std::string next_of(FakeServer &f, T_INT4 type, size_t &seen, std::vector<std::string> *dest_servers = nullptr) {
    T_IPC_MSG m = f.wait_for(type, 20.0, seen);
    if (m == nullptr) return "(none)";
    ++seen;
    if (dest_servers != nullptr) *dest_servers = srvtest::dest_servers(m);
    return fields_text(m);
  }

  std::unique_ptr<BrokerGroup> group_;
  std::unique_ptr<FakeServer> fake_;
  T_INT4 seq_ = 0;
};

TEST_F(BrkGmdTest, AnInitIsAnsweredWithTheReceiversOfTheSubjectItsMatchesAndItsPeers) {
  start();
  BrokerClient plain(port(), "/c_plain", {"/g/a"});
  BrokerClient success(port(), "/c_success", {"/g/a", "/g/*"}, "proj", 0, 2);
  BrokerClient star(port(), "/c_star", {"/g/*"});
  BrokerClient dots(port(), "/c_dots", {"/g/..."});
  BrokerClient elsewhere(port(), "/c_elsewhere", {"/h/x"});
  for (BrokerClient *c : {&plain, &success, &star, &dots, &elsewhere}) ASSERT_TRUE(c->joined()) << c->result.info;
  {
    BrokerClient warm(port(), "/c_warm", {"/g/a"}, "proj", 0, 1);
    ASSERT_TRUE(warm.joined()) << warm.result.info;
  }
  ASSERT_TRUE(proc().wait_for_output("</c_warm> warm for GMD")) << out();
  struct Case {
    const char *what, *project, *subject;
    bool third_int;
    Pairs clients, warm;  // clients in any order, then the warm ones
  };
  const Case cases[] = {
      {"a plain subject: its clients and those of the wildcards that match it", "proj", "/g/a", false,
       {{"/c_dots", 0}, {"/c_plain", 0}, {"/c_star", 0}, {"/c_success", 2}}, {{"/c_warm", 1}}},
      {"a wildcard: its clients, those of the plain subjects it matches and of its peers", "proj", "/g/*", false,
       {{"/c_dots", 0}, {"/c_plain", 0}, {"/c_star", 0}, {"/c_success", 2}}, {{"/c_warm", 1}}},
      {"a subject made by the init links with the wildcards that match it", "proj", "/g/new", false,
       {{"/c_dots", 0}, {"/c_star", 0}, {"/c_success", 2}}, {}},
      {"a third field of any type", "proj", "/h/x", true, {{"/c_elsewhere", 0}}, {}},
      {"a project the broker does not have", "nowhere", "/g/a", false, {}, {}},
  };
  size_t answers = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const T_INT4 seq = next();
    ASSERT_TRUE(init(*fake_, seq, c.project, c.subject, c.third_int));
    T_IPC_MSG answer = fake_->wait_for(T_MT_SRV_GMD_INIT_RESULT, 20.0, answers++);
    ASSERT_NE(answer, nullptr) << out();
    EXPECT_EQ(srvtest::first_int4(answer), seq);
    EXPECT_STREQ(answer->dest, "/fake_broker");
    EXPECT_STREQ(answer->sender_server, self().c_str());
    Pairs got = pairs_of(answer);
    ASSERT_GE(got.size(), c.warm.size());
    Pairs warm(got.end() - static_cast<std::ptrdiff_t>(c.warm.size()), got.end());
    got.resize(got.size() - c.warm.size());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.clients);
    EXPECT_EQ(warm, c.warm);
  }
  // Malformed or from an unknown broker: the warning, no answer.  The older reports the broker
  // reads beside the init, each malformed: the warning and nothing made of it (the receiver
  // /bad_rcv and the subject /bad/x stay unknown).
  struct Bad {
    const char *what;
    T_INT4 type;
    std::function<void(T_IPC_MSG)> fill;
    const char *sender_server, *warning;
  };
  const Bad bads[] = {
      {"two fields", T_MT_SRV_GMD_INIT, [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "proj");
         TipcMsgAppendStr(m, "/g/a");
       }, "", "TbrkCbServerGmdSrvInit: couldn't parse GMD_SRV_INIT msg.\n"},
      {"a number for the project", T_MT_SRV_GMD_INIT, [](T_IPC_MSG m) {
         TipcMsgAppendInt4(m, 1);
         TipcMsgAppendStr(m, "/g/a");
         TipcMsgAppendStr(m, "__none_");
       }, "", "TbrkCbServerGmdSrvInit: couldn't parse GMD_SRV_INIT msg.\n"},
      {"an unknown broker", T_MT_SRV_GMD_INIT, [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "proj");
         TipcMsgAppendStr(m, "/g/a");
         TipcMsgAppendStr(m, "__none_");
       }, "/nobody", "TbrkCbServerGmdSrvInit: could not lookup server /nobody"},
      {"an init's answer without its number", T_MT_SRV_GMD_INIT_RESULT, [this](T_IPC_MSG m) {
         TipcMsgSetDest(m, self().c_str());
         TipcMsgAppendStr(m, "/bad_rcv");
         TipcMsgAppendInt4(m, 0);
       }, "", "TsrvCbServerSrvGmdInitResult: could not parse GMD_SRV_INIT_RESULT msg.\n"},
      {"a receiver added without its mode", T_MT_SRV_GMD_INIT_ADD_RESULT, [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "proj");
         TipcMsgAppendStr(m, "/bad/x");
         TipcMsgAppendStr(m, "/bad_rcv");
       }, "", "TsrvCbServerSrvGmdInitAddResult: could not parse GMD_SRV_INIT_ADD_RESULT msg.\n"},
      {"a receiver's end with its error as text", T_MT_SRV_GMD_INIT_DELETE_RESULT, [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "/bad/x");
         TipcMsgAppendStr(m, "/bad_rcv");
         TipcMsgAppendStr(m, "520");
       }, "", "TbrkCbServerGmdSrvInitDeleteResult: could not parse GMD_SRV_INIT_DELETE_RESULT msg.\n"},
      {"the end of publishing without its subject", T_MT_SRV_GMD_DELETE_INIT, [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "proj");
       }, "", "TsrvCbServerSrvGmdDeleteInit: could not parse GMD_SRV_DELETE_INIT msg.\n"},
      {"an acknowledgement with two numbers", T_MT_GMD_ACK, [](T_IPC_MSG m) {
         TipcMsgSetSender(m, "/bad_rcv");
         TipcMsgAppendInt4(m, 1);
         TipcMsgAppendInt4(m, 2);
       }, "", "TbrkCbServerGmdAck: could not parse message.\n"},
      {"a subscription without its switch", T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, [this](T_IPC_MSG m) {
         TipcMsgAppendStr(m, fake_->name().c_str());
         TipcMsgAppendStr(m, "proj");
         TipcMsgAppendStr(m, "/bad/x");
       }, "", "TsrvCbServerServerSubjectSetSubscribe: could not parse message.\n"},
  };
  for (const Bad &b : bads) {
    SCOPED_TRACE(b.what);
    ASSERT_TRUE(fake_->send_group(b.type, next(), {self()}, b.fill, b.sender_server));
    EXPECT_TRUE(proc().wait_for_output(b.warning)) << out();
  }
  // A marker: answered, and the only answer since.
  ASSERT_TRUE(init(*fake_, next(), "proj", "/h/x"));
  ASSERT_NE(fake_->wait_for(T_MT_SRV_GMD_INIT_RESULT, 20.0, answers), nullptr) << out();
  EXPECT_EQ(fake_->of_type(T_MT_SRV_GMD_INIT_RESULT).size(), answers + 1);
  for (const char *made : {"Gmd client </bad_rcv>", "Creating subject </bad/x>", "subscribing to subject </bad/x>"})
    EXPECT_EQ(proc().occurrences(made), 0u) << made << "\n" << out();
}

TEST_F(BrkGmdTest, ReceiversThatJoinAndLeaveAreReportedToThePublishingBroker) {
  start({"setopt client_reconnect_timeout 2"});
  BrokerClient first(port(), "/first", {"/r/a"});
  ASSERT_TRUE(first.joined()) << first.result.info;
  ASSERT_NE(fake_->wait_for(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, 20.0), nullptr) << out();
  // The fake publishes guaranteed messages to the subject: it learns of the receivers there.
  ASSERT_TRUE(init(*fake_, next(), "proj", "/r/a"));
  T_IPC_MSG answer = fake_->wait_for(T_MT_SRV_GMD_INIT_RESULT, 20.0);
  ASSERT_NE(answer, nullptr) << out();
  EXPECT_EQ(pairs_of(answer), (Pairs{{"/first", 0}}));
  std::unique_ptr<BrokerClient> client;
  struct Step {
    const char *what;
    const char *name;  // joins with the mode; NULL: the last one leaves
    T_INT2 mode;
    T_INT4 type;
    std::string report;
  };
  const Step steps[] = {
      {"a client in mode gmd_success joins", "/second", 2, T_MT_SRV_GMD_INIT_ADD_RESULT, "proj /r/a /second 2"},
      {"it leaves: the receiver exited", nullptr, 0, T_MT_SRV_GMD_INIT_DELETE_RESULT, "/r/a /second 520"},
      {"a client in mode warm joins", "/warm", 1, T_MT_SRV_GMD_INIT_ADD_RESULT, "proj /r/a /warm 1"},
      // Reported only when its warm record expires after client_reconnect_timeout.
      {"it leaves: the receiver timed out", nullptr, 0, T_MT_SRV_GMD_INIT_DELETE_RESULT, "/r/a /warm 519"},
  };
  size_t adds = 0, deletes = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.name != nullptr) {
      client = std::make_unique<BrokerClient>(port(), s.name, std::vector<std::string>{"/r/a"}, "proj", 0, s.mode);
      ASSERT_TRUE(client->joined()) << client->result.info;
    } else {
      client.reset();
    }
    std::vector<std::string> to;
    EXPECT_EQ(next_of(*fake_, s.type, s.type == T_MT_SRV_GMD_INIT_ADD_RESULT ? adds : deletes, &to), s.report) << out();
    EXPECT_EQ(to, std::vector<std::string>{"/fake_broker"});
  }
  EXPECT_TRUE(proc().wait_for_output("Warm client </warm> did not reconnect within")) << out();
}

TEST_F(BrkGmdTest, ThePublishTimeoutTellsTheSubscribingBrokerAndEndsTheReceivers) {
  start({"setopt gmd_publish_timeout 1"});
  BrokerClient holder(port(), "/holder", {"/p/a"});
  ASSERT_TRUE(holder.joined()) << holder.result.info;
  // The fake subscribes to a wildcard that matches the subject, and names a receiver of its own
  // for the subject, as if this broker published to it.
  ASSERT_TRUE(subscribe("/p/*"));
  ASSERT_TRUE(proc().wait_for_output("Server </fake_broker> subscribing to subject </p/*>")) << out();
  ASSERT_TRUE(add_receiver("/p/a", "/far", 0));
  size_t seen = 0;
  std::vector<std::string> to;
  EXPECT_EQ(next_of(*fake_, T_MT_SRV_GMD_DELETE_INIT, seen, &to), "proj /p/a") << out();
  EXPECT_EQ(to, std::vector<std::string>{"/fake_broker"});
  for (const char *trace : {"Subject </p/a> has not had a message published to it within 1",
                            "Gmd client </far> on server </fake_broker> removing subject </p/a>\n",
                            "Removing gmd client </far> on server </fake_broker>\n"})
    EXPECT_TRUE(proc().wait_for_output(trace)) << trace << "\n" << out();
  // Once: the subject publishes no more.
  fake_->pump(0.3);
  EXPECT_EQ(fake_->of_type(T_MT_SRV_GMD_DELETE_INIT).size(), 1u);
}

TEST_F(BrkGmdTest, ReportsAboutAReceiverCountOnlyFromTheBrokerItLivesBehind) {
  start();
  BrokerClient holder(port(), "/holder", {"/d/a"});
  ASSERT_TRUE(holder.joined()) << holder.result.info;
  // Another broker behind the fake.
  ASSERT_TRUE(fake_->announce(next(), self(), "/behind", 31401));
  ASSERT_TRUE(fake_->announce_conn(next(), self(), "/behind"));
  // Each acknowledged once read.
  ASSERT_NE(fake_->wait_for(T_MT_SRV_GMD_ACK, 20.0, 1), nullptr) << out();
  ASSERT_TRUE(add_receiver("/d/a", "/far", 0));
  ASSERT_TRUE(proc().wait_for_output("Gmd client </far> subscribing to subject </d/a>")) << out();
  auto ack = [&](const std::string &sender_server, const std::string &receiver) {
    return fake_->send_group(T_MT_GMD_ACK, next(), {self()}, [&](T_IPC_MSG m) {
      TipcMsgSetDest(m, "/publisher");
      TipcMsgSetSender(m, receiver.c_str());
      TipcMsgAppendInt4(m, 5);
    }, sender_server);
  };
  auto ended = [&](const std::string &sender_server) {
    return fake_->send_group(T_MT_SRV_GMD_INIT_DELETE_RESULT, next(), {self()}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, "/d/a");
      TipcMsgAppendStr(m, "/far");
      TipcMsgAppendInt4(m, T_ERR_GMD_RECEIVER_EXIT);
    }, sender_server);
  };
  struct Case {
    const char *what;
    bool (*send)(decltype(ack) &, decltype(ended) &);
    std::string text;
  };
  const Case cases[] = {
      {"an acknowledgement from another broker", [](auto &a, auto &) { return a("/behind", "/far"); },
       "TbrkCbServerGmdAck: gmd client </far> does not live behind server </behind>: report ignored.\n"},
      {"an acknowledgement for an unknown receiver", [](auto &a, auto &) { return a("/fake_broker", "/nobody"); },
       "TbrkCbServerGmdAck: Could not find gmd client for sender /nobody.\n"},
      {"the receiver's end from another broker", [](auto &, auto &e) { return e("/behind"); },
       "TbrkCbServerGmdSrvInitDeleteResult: gmd client </far> does not live behind server </behind>: report "
       "ignored.\n"},
      {"the receiver's end from its broker", [](auto &, auto &e) { return e("/fake_broker"); },
       "Removing gmd client </far> on server </fake_broker>\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.send(ack, ended));
    EXPECT_TRUE(proc().wait_for_output(c.text)) << out();
    // Only the last one ends the record.
    if (&c != &cases[3]) {
      EXPECT_EQ(proc().occurrences("Removing gmd client </far>"), 0u) << out();
    }
  }
}

TEST_F(BrkGmdTest, ALeavingBrokerGoesFromEverySenderList) {
  start();
  std::unique_ptr<FakeServer> other = join("/fake_two", 31402);
  ASSERT_NE(other, nullptr) << out();
  BrokerClient holder(port(), "/holder", {"/l/held"});
  ASSERT_TRUE(holder.joined()) << holder.result.info;
  // Both publish to the held subject, the first also to one that only its init made.
  ASSERT_TRUE(init(*fake_, next(), "proj", "/l/held"));
  ASSERT_TRUE(init(*fake_, next(), "proj", "/l/only"));
  ASSERT_TRUE(init(*other, 1, "proj", "/l/held"));
  ASSERT_NE(fake_->wait_for(T_MT_SRV_GMD_INIT_RESULT, 20.0, 1), nullptr) << out();
  ASSERT_NE(other->wait_for(T_MT_SRV_GMD_INIT_RESULT, 20.0), nullptr) << out();
  fake_->close();
  ASSERT_TRUE(proc().wait_for_output("Destroying subject </l/only> in project <proj>.\n")) << out();
  // A new receiver is reported to the publisher that is left, alone.
  BrokerClient late(port(), "/late", {"/l/held"});
  ASSERT_TRUE(late.joined()) << late.result.info;
  size_t seen = 0;
  std::vector<std::string> to;
  EXPECT_EQ(next_of(*other, T_MT_SRV_GMD_INIT_ADD_RESULT, seen, &to), "proj /l/held /late 0") << out();
  EXPECT_EQ(to, std::vector<std::string>{"/fake_two"});
}

}  // namespace
