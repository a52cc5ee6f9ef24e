// Guaranteed delivery and load balancing across the group, seen from one real qsserver and a
// fake server peer: the publishing server asks the peer for its receivers, keeps records for
// them, counts their acknowledgements and reports from the peer (and refuses what the peer may
// not say about receivers that are not its own); as a receiving server it answers the peer's
// init with its receivers, reports their changes, and forgets the peer as a publisher when
// told.  Load balancing over members on two real servers skips a member behind a peer of
// protocol 66.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qstest.h"
#include "srvgroup.h"

namespace {

using srvtest::FakeServer;
using srvtest::GroupClient;
using srvtest::ServerGroup;

constexpr char kProject[] = "test_project";

std::vector<std::string> strs_at(T_IPC_MSG msg, int index) {
  std::vector<std::string> out;
  T_STR *a = nullptr;
  T_INT4 n = 0;
  if (!TipcMsgSetCurrent(msg, index) || !TipcMsgNextStrArray(msg, &a, &n)) return {"<none>"};
  for (T_INT4 i = 0; i < n; ++i) out.emplace_back(a[i]);
  return out;
}

std::vector<T_INT2> int2s_at(T_IPC_MSG msg, int index) {
  T_INT2 *a = nullptr;
  T_INT4 n = 0;
  if (!TipcMsgSetCurrent(msg, index) || !TipcMsgNextInt2Array(msg, &a, &n)) return {-1};
  return std::vector<T_INT2>(a, a + n);
}

std::vector<std::string> strings(T_IPC_MSG msg) {
  std::vector<std::string> out;
  T_STR s = nullptr;
  TipcMsgSetCurrent(msg, 0);
  while (TipcMsgNextStr(msg, &s) && s != nullptr) out.emplace_back(s);
  return out;
}

// A client subscribes a subject, with load balancing on or off.
bool subscribe(GroupClient &client, const std::string &subject, bool lb) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_SUBJECT_SET_SUBSCRIBE));
  TipcMsgSetDest(m, "_server");
  TipcMsgAppendStr(m, subject.c_str());
  TipcMsgAppendInt4(m, 1);
  TipcMsgAppendInt4(m, lb ? 1 : 0);
  bool ok = client.raw.send(m);
  TipcMsgDestroy(m);
  return ok;
}

// One entry of a receivers list: name, subscribe status, disconnect mode, load balancing, warm.
struct Entry {
  std::string name;
  T_INT2 subscribe, mode, lb, warm;
};

void append_entries(T_IPC_MSG m, const std::vector<Entry> &entries, size_t drop_last_warm = 0) {
  std::vector<T_STR> names;
  std::vector<T_INT2> sub, mode, lb, warm;
  for (const Entry &e : entries) {
    names.push_back(const_cast<T_STR>(e.name.c_str()));
    sub.push_back(e.subscribe);
    mode.push_back(e.mode);
    lb.push_back(e.lb);
    warm.push_back(e.warm);
  }
  warm.resize(warm.size() - std::min(drop_last_warm, warm.size()));
  static char empty[] = "";
  T_STR none = empty;
  T_INT2 no2 = 0;
  TipcMsgAppendStrArray(m, names.empty() ? &none : names.data(), static_cast<T_INT4>(names.size()));
  for (std::vector<T_INT2> *v : {&sub, &mode, &lb, &warm})
    TipcMsgAppendInt2Array(m, v->empty() ? &no2 : v->data(), static_cast<T_INT4>(v->size()));
}

// A publisher of guaranteed messages on a raw connection (no spool of its own): it numbers its
// messages itself and reads the server's answers.
struct GmdPublisher {
  GroupClient client;
  GmdPublisher(int port, const std::string &name) : client(port, name) {
    if (client.raw.conn() != nullptr) client.raw.conn()->auto_gmd = T_FALSE;
  }
  bool publish(const std::string &subject, T_INT4 seq) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
    TipcMsgSetDest(m, subject.c_str());
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
    m->seq_num = seq;
    TipcMsgAppendStr(m, ("gmd " + std::to_string(seq)).c_str());
    bool ok = client.raw.send(m);
    TipcMsgDestroy(m);
    return ok;
  }
  // The next answer (gmd_ack or gmd_nack) as "ack <seq>" or "nack <seq> <name> <err>", "" when
  // none came in the time.
  std::string answer(double seconds = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      T_IPC_MSG m = client.raw.next(0.1);
      if (m == nullptr) continue;
      std::string out;
      T_INT4 seq = 0, err = 0;
      T_STR who = nullptr;
      TipcMsgSetCurrent(m, 0);
      if (m->type == T_MT_GMD_ACK && TipcMsgNextInt4(m, &seq)) out = "ack " + std::to_string(seq);
      if (m->type == T_MT_GMD_NACK && TipcMsgNextInt4(m, &seq) && TipcMsgNextStr(m, &who) && TipcMsgNextInt4(m, &err))
        out = "nack " + std::to_string(seq) + " " + (who != nullptr ? who : "?") + " " + std::to_string(err);
      TipcMsgDestroy(m);
      if (!out.empty()) return out;
    }
    return "";
  }
};

class SrvGroupGmdTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    group_ = std::make_unique<ServerGroup>(dir(), 1);
    ASSERT_TRUE(group_->start(0));
    fake_ = std::make_unique<FakeServer>("/fake", 100);
    ASSERT_TRUE(fake_->join(port(), self()));
  }
  int port() { return group_->port(0); }
  std::string self() { return group_->name(0); }
  srvtest::ServerProcess &server() { return group_->proc(0); }
  FakeServer &fake() { return *fake_; }
  T_INT4 next_seq() { return ++seq_; }

  // The fake peer subscribes a subject for its clients.
  void fake_subscribes(const std::string &subject) {
    ASSERT_TRUE(fake().send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, next_seq(), {self()}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, "/fake");
      TipcMsgAppendStr(m, kProject);
      TipcMsgAppendStr(m, subject.c_str());
      TipcMsgAppendInt4(m, 1);
    }));
    ASSERT_TRUE(server().wait_for_output("Server </fake> subscribing to subject <" + subject + ">"));
  }
  // A message of the fake peer's that is no group message (server sequence number 0).
  template <typename Fill>
  bool fake_sends(T_INT4 type, T_INT4 seq_num, Fill fill) {
    return fake().send_group(type, 0, {self()}, [&](T_IPC_MSG m) {
      m->seq_num = seq_num;
      fill(m);
    });
  }
  // The next gmd_srv_init the server sends the peer.
  T_IPC_MSG init_request() {
    T_IPC_MSG m = fake().wait_for(T_MT_SRV_GMD_INIT, 20.0, inits_);
    if (m != nullptr) ++inits_;
    return m;
  }
  // Whether the server acknowledged the peer's group message of that number.
  bool acked(T_INT4 seq) {
    for (size_t i = 0;; ++i) {
      T_IPC_MSG ack = fake().wait_for(T_MT_SRV_GMD_ACK, 10.0, i);
      if (ack == nullptr) return false;
      if (srvtest::first_int4(ack) == seq) return true;
    }
  }

  std::unique_ptr<ServerGroup> group_;
  std::unique_ptr<FakeServer> fake_;
  T_INT4 seq_ = 0;
  size_t inits_ = 0;
};

// The publishing server's side: its first guaranteed message to a subject the peer receives
// waits for the peer's receivers list; the message then goes to the peer, and the publisher is
// answered when the peer's receiver acknowledges, or fails when the peer reports it gone.
// What the peer may not say (a client of this server as its own, a receiver behind another
// server acknowledging or reported gone, arrays of different lengths) is refused with a warning.
TEST_F(SrvGroupGmdTest, APublishingServerKeepsTheReceiversBehindAnotherServer) {
  fake_subscribes("/g");
  GmdPublisher pub(port(), "/pub");
  ASSERT_TRUE(pub.client.joined());
  ASSERT_TRUE(pub.publish("/g", 1));
  T_IPC_MSG init = init_request();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(strings(init), (std::vector<std::string>{kProject, "/g", "/pub"}));
  EXPECT_NE(init->server_seq_num, 0);
  EXPECT_EQ(srvtest::dest_servers(init), std::vector<std::string>{"/fake"});
  EXPECT_EQ(pub.answer(0.5), "") << "the publisher waits for the init";

  // The answer names a receiver of the peer and claims the publisher itself.
  ASSERT_TRUE(fake_sends(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE, init->server_seq_num, [&](T_IPC_MSG m) {
    TipcMsgAppendStr(m, kProject);
    TipcMsgAppendStr(m, "/g");
    append_entries(m, {{"/fx", 1, 0, 1, 0}, {"/pub", 1, 0, 1, 0}});
  }));
  T_IPC_MSG routed = fake().wait_for(T_MT_INFO, 20.0);
  ASSERT_NE(routed, nullptr) << server().output();
  EXPECT_EQ(routed->seq_num, 1);
  EXPECT_STREQ(routed->sender, "/pub");
  EXPECT_EQ(srvtest::dest_servers(routed), std::vector<std::string>{"/fake"});
  EXPECT_NE(server().output().find("gmd client </pub> is a client of this server: not taken as a client of server </fake>"),
            std::string::npos);

  // An acknowledgement for /fx that says it comes from another server is not taken.
  auto ack_from = [&](const std::string &sender_server, const std::string &receiver, T_INT4 seq) {
    return fake().send_group(T_MT_GMD_ACK, 0, {self()}, [&](T_IPC_MSG m) {
      TipcMsgSetDest(m, "/pub");
      TipcMsgSetSender(m, receiver.c_str());
      TipcMsgSetSenderServer(m, sender_server.c_str());
      m->app = TutStrDup(kProject);
      TipcMsgAppendInt4(m, seq);
    });
  };
  ASSERT_TRUE(ack_from("/elsewhere", "/fx", 1));
  ASSERT_TRUE(server().wait_for_output("TsrvCbServerGmdAck: gmd client </fx> does not live behind server </elsewhere>"));
  ASSERT_TRUE(ack_from("/fake", "/fx", 1));
  EXPECT_EQ(pub.answer(), "ack 1");

  // The peer reports /fx gone while it owes the second message: the publisher learns it.
  ASSERT_TRUE(pub.publish("/g", 2));
  ASSERT_NE(fake().wait_for(T_MT_INFO, 20.0, 1), nullptr);
  auto status = [&](const std::string &name, T_INT4 st, T_INT4 err) {
    const T_INT4 seq = next_seq();
    return fake().send_group(T_MT_SRV_GMD_CLIENT_STATUS, seq, {self()}, [&](T_IPC_MSG m) {
             TipcMsgAppendStr(m, kProject);
             TipcMsgAppendStr(m, name.c_str());
             TipcMsgAppendInt4(m, st);
             TipcMsgAppendInt4(m, err);
           }) &&
           acked(seq);
  };
  ASSERT_TRUE(status("/fx", 7, 0));
  ASSERT_TRUE(server().wait_for_output("don't understand status code <7> for gmd client </fx>"));
  ASSERT_TRUE(status("/nobody", 2, 520));
  ASSERT_TRUE(server().wait_for_output("TsrvCbServerSrvGmdClientStatus: can't find gmd_client </nobody>"));
  ASSERT_TRUE(status("/fx", 2, 520));
  EXPECT_EQ(pub.answer(), "nack 2 /fx 520");

  // A report with arrays of different lengths changes nothing; the next message has no
  // receiver left.
  ASSERT_TRUE(fake().send_group(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE, next_seq(), {self()}, [&](T_IPC_MSG m) {
    TipcMsgAppendStr(m, kProject);
    TipcMsgAppendStr(m, "/g");
    append_entries(m, {{"/fy", 1, 0, 1, 0}}, 1);
  }));
  ASSERT_TRUE(server().wait_for_output("could not parse SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE msg."));
  ASSERT_TRUE(pub.publish("/g", 3));
  EXPECT_EQ(pub.answer(), "nack 3 N/A 521");
  EXPECT_EQ(server().output().find("Gmd client </fy>"), std::string::npos);
}

// An answer the server cannot use (arrays that disagree, an unknown subject) still ends the
// init: the waiting publisher goes on, answered as without receivers.  An answer never
// completes a group message of another kind.
TEST_F(SrvGroupGmdTest, AnUnusableInitAnswerStillLetsThePublisherGoOn) {
  fake_subscribes("/bad");
  fake_subscribes("/gone");
  GmdPublisher pub(port(), "/pub");
  ASSERT_TRUE(pub.client.joined());
  struct Case {
    const char *subject;
    const char *answered_subject;
    size_t drop_last_warm;
    const char *warning;
  };
  const Case cases[] = {
      {"/bad", "/bad", 1, "could not parse SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE msg."},
      {"/gone", "/never", 0, "can't find subject </never>. not adding any gmd clients from server </fake>"},
  };
  T_INT4 seq = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subject);
    ASSERT_TRUE(pub.publish(c.subject, ++seq));
    T_IPC_MSG init = init_request();
    ASSERT_NE(init, nullptr);
    ASSERT_TRUE(fake_sends(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE, init->server_seq_num, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, kProject);
      TipcMsgAppendStr(m, c.answered_subject);
      append_entries(m, {{"/fz", 1, 0, 1, 0}}, c.drop_last_warm);
    }));
    ASSERT_TRUE(server().wait_for_output(c.warning));
    EXPECT_EQ(pub.answer(), "nack " + std::to_string(seq) + " N/A 521");
  }
}

// The receiving server's side: the peer's init is answered with this server's receivers (and
// with none for a project it lacks, or not at all when unreadable); a receiver that starts or
// stops receiving later is reported to the peer; the peer's end of publishing is taken, and a
// second one is refused with a warning.
TEST_F(SrvGroupGmdTest, AReceivingServerAnswersAndReportsItsReceivers) {
  GroupClient lsub(port(), "/lsub");
  ASSERT_TRUE(lsub.joined());
  ASSERT_TRUE(subscribe(lsub, "/r", false));
  ASSERT_TRUE(server().wait_for_output("Client </lsub> has started receiving subject </r>"));
  auto init = [&](T_INT4 seq, std::vector<std::string> fields) {
    return fake().send_group(T_MT_SRV_GMD_INIT, seq, {self()}, [&](T_IPC_MSG m) {
      for (const std::string &f : fields) TipcMsgAppendStr(m, f.c_str());
    });
  };
  ASSERT_TRUE(init(next_seq(), {kProject, "/r"}));
  ASSERT_TRUE(server().wait_for_output("TsrvCbServerSrvGmdInit: couldn't parse GMD_SRV_INIT msg."));
  const T_INT4 asked = next_seq();
  ASSERT_TRUE(init(asked, {kProject, "/r", "/publisher"}));
  T_IPC_MSG answer = fake().wait_for(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE, 20.0);
  ASSERT_NE(answer, nullptr) << server().output();
  EXPECT_EQ(answer->seq_num, asked);
  EXPECT_EQ(answer->server_seq_num, 0);
  EXPECT_EQ(srvtest::dest_servers(answer), std::vector<std::string>{"/fake"});
  EXPECT_STREQ(answer->sender_server, self().c_str());
  EXPECT_EQ(strs_at(answer, 2), std::vector<std::string>{"/lsub"});
  EXPECT_EQ(int2s_at(answer, 3), std::vector<T_INT2>{1});
  EXPECT_EQ(int2s_at(answer, 4), std::vector<T_INT2>{0}) << "its disconnect mode";
  EXPECT_EQ(int2s_at(answer, 5), std::vector<T_INT2>{0}) << "it receives with load balancing off";
  EXPECT_EQ(int2s_at(answer, 6), std::vector<T_INT2>{0});
  ASSERT_TRUE(init(next_seq(), {"no_such_project", "/r", "/publisher"}));
  T_IPC_MSG none = fake().wait_for(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE, 20.0, 1);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(strs_at(none, 2), std::vector<std::string>{});

  // A second client starts receiving /r: the peer, a publisher of it, is told by a group message.
  GroupClient lsub2(port(), "/lsub2");
  ASSERT_TRUE(lsub2.joined());
  ASSERT_TRUE(subscribe(lsub2, "/r", true));
  T_IPC_MSG report = fake().wait_for(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE, 20.0, 2);
  ASSERT_NE(report, nullptr) << server().output();
  EXPECT_EQ(report->seq_num, 0);
  EXPECT_NE(report->server_seq_num, 0);
  EXPECT_EQ(strs_at(report, 2), std::vector<std::string>{"/lsub2"});
  EXPECT_EQ(int2s_at(report, 3), std::vector<T_INT2>{1});

  // The peer's end of publishing; a second one finds no list of publishers.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(fake().send_group(T_MT_SRV_GMD_DELETE_INIT, next_seq(), {self()}, [&](T_IPC_MSG m) {
      TipcMsgAppendStr(m, kProject);
      TipcMsgAppendStr(m, "/r");
    }));
  ASSERT_TRUE(server().wait_for_output("TsrvCbServerSrvGmdDeleteInit: subject </r> does not have a list of gmd publishers"));
  // Nobody is told of a receiver's change now.
  lsub2.raw.close_all();
  ASSERT_TRUE(server().wait_for_output("Closing connection to client </lsub2>"));
  fake().pump(1.0);
  EXPECT_EQ(fake().of_type(T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE).size(), 3u);
  EXPECT_EQ(fake().of_type(T_MT_SRV_GMD_CLIENT_STATUS).size(), 0u);
}

}  // namespace

namespace {

// The load-balanced texts ("lb:<n>") a client got until the fence (which ends the list), or a
// list ending "TIMEOUT"; the probes sent while the group linked are left out.
std::vector<std::string> texts_until(GroupClient &c, const std::string &fence) {
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::string t = c.receive(0.2);
    if (t.rfind("lb:", 0) == 0 || t == fence) out.push_back(t);
    if (t == fence) return out;
  }
  out.push_back("TIMEOUT");
  return out;
}

bool publish_balanced(GroupClient &pub, const std::string &subject, const std::string &text) {
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
  TipcMsgSetDest(m, subject.c_str());
  m->lb_mode = T_IPC_LB_ROUND_ROBIN;
  TipcMsgAppendStr(m, text.c_str());
  bool ok = pub.raw.send(m);
  TipcMsgDestroy(m);
  return ok;
}

class SrvGroupLbTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    g_ = std::make_unique<ServerGroup>(dir(), 2);
    g_->set_names(1, {"connect_one:" + g_->link(0)});
    ASSERT_TRUE(g_->start(0));
    ASSERT_TRUE(g_->start(1));
  }
  ServerGroup &g() { return *g_; }
  std::unique_ptr<ServerGroup> g_;
};

// A load-balanced group with a member on each of two real servers and one behind a peer of
// protocol 66: each message goes to exactly one member, in turn to the two, never to the old
// peer's; once the member on the other server leaves, every message goes to the one left.
TEST_F(SrvGroupLbTest, MembersOnTwoServersShareTheMessagesAndAnOldServersMemberGetsNone) {
  FakeServer old("/old", 100);
  ASSERT_TRUE(old.join(g().port(0), g().name(0), 66));
  ASSERT_TRUE(old.send_group(T_MT_SRV_SERVER_SUBJECT_SET_SUBSCRIBE, 1, {g().name(0)}, [](T_IPC_MSG m) {
    TipcMsgAppendStr(m, "/old");
    TipcMsgAppendStr(m, kProject);
    TipcMsgAppendStr(m, "/lb");
    TipcMsgAppendInt4(m, 1);
  }));
  GroupClient ma(g().port(0), "/m_a");
  GroupClient mb(g().port(1), "/m_b");
  ASSERT_TRUE(ma.joined() && mb.joined());
  ASSERT_TRUE(subscribe(ma, "/lb", true));
  ASSERT_TRUE(subscribe(mb, "/lb", true));
  ASSERT_TRUE(g().proc(0).wait_for_output("Server <" + g().name(1) + "> subscribing to subject </lb>", 30.0))
      << g().proc(0).output() << g().proc(1).output();
  GroupClient pub(g().port(0), "/pub");
  ASSERT_TRUE(pub.joined());
  ASSERT_TRUE(srvtest::reaches(pub, mb, "/m_b", g().name(1)));

  // The first message asks both servers for their members; the old peer answers in its form.
  ASSERT_TRUE(publish_balanced(pub, "/lb", "lb:0"));
  T_IPC_MSG init = old.wait_for(T_MT_SRV_GMD_INIT, 20.0);
  ASSERT_NE(init, nullptr);
  ASSERT_TRUE(old.send_group(T_MT_SRV_GMD_INIT_RESULT, 0, {}, [&](T_IPC_MSG m) {
    TipcMsgSetDest(m, g().name(0).c_str());
    TipcMsgAppendInt4(m, init->server_seq_num);
    TipcMsgAppendStr(m, "/old_member");
    TipcMsgAppendInt4(m, 0);
  }));
  EXPECT_TRUE(g().proc(0).wait_for_output("Server </old> does not support load balancing."));
  ASSERT_TRUE(g().proc(0).wait_for_output("Gmd client </old_member> from server </old> created."));

  auto run = [&](int first, int last) {
    for (int i = first; i <= last; ++i) EXPECT_TRUE(publish_balanced(pub, "/lb", "lb:" + std::to_string(i)));
    EXPECT_TRUE(pub.send_to("/m_a", g().name(0), "fence"));
    EXPECT_TRUE(pub.send_to("/m_b", g().name(1), "fence"));
    std::vector<std::string> a = texts_until(ma, "fence"), b = texts_until(mb, "fence");
    EXPECT_EQ(a.back(), "fence");
    EXPECT_EQ(b.back(), "fence");
    return std::make_pair(a.size() - 1, b.size() - 1);
  };
  auto [a1, b1] = run(1, 20);
  // Message 0 went to one of them; the twenty after it alternate.
  EXPECT_EQ(a1 + b1, 21u);
  EXPECT_GE(a1, 10u);
  EXPECT_GE(b1, 10u);
  // The member on B leaves: B reports it, and A gives every message to the one left.
  mb.raw.close_all();
  ASSERT_TRUE(g().proc(0).wait_for_output("Removing gmd client </m_b>")) << g().proc(0).output();
  for (int i = 21; i <= 30; ++i) ASSERT_TRUE(publish_balanced(pub, "/lb", "lb:" + std::to_string(i)));
  ASSERT_TRUE(pub.send_to("/m_a", g().name(0), "fence2"));
  EXPECT_EQ(texts_until(ma, "fence2").size(), 11u);
  old.pump(0.5);
  EXPECT_TRUE(old.of_type(T_MT_INFO).empty()) << "the old peer got a load-balanced message";
}

}  // namespace
