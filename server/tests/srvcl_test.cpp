// Clients of the server: lookups, accessors, callbacks and poll records.
#include <string>
#include <vector>

#include "srvtest.h"

namespace {

using srvtest::NamedClient;

// Checks how clients are found, traversed and configured, and how their callbacks and poll records
// are handled. Lookups without a project and traversals read the shared TsrvDirectClientTable,
// which a test fills through add_direct and TearDown empties again. Subscribe callbacks go through
// record_cb into g_events, which is cleared before each call whose events are compared. Clients
// are local NamedClient objects, so a test must take them out of their projects and free their
// callback lists before it ends.
class SrvClTest : public srvtest::SrvTest {
 protected:
  // Puts the client into the table of direct clients for the test's duration.
  void add_direct(T_SRV_CLIENT client) {
    // A failed append returns here, so added_ holds only clients that really are in the table.
    ASSERT_TRUE(TutPtrAryAppend(TsrvDirectClientTable, client, nullptr));
    added_.push_back(client);
  }
  void TearDown() override {
    // The test's local clients are already gone at this point, so these pointers serve only to
    // find the entries and must not be dereferenced.
    for (T_SRV_CLIENT c : added_) TutPtrAryRemove(TsrvDirectClientTable, c);
    srvtest::SrvTest::TearDown();
  }

 private:
  std::vector<T_SRV_CLIENT> added_;
};

std::vector<std::string> g_events;
// Writes "label:client" and then "+" when recv_flag is set, or "-" when it is not, as in
// "own:_alpha_1-". Both the data and a string argument are needed whenever it is called.
void record_cb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_SRV_CLIENT_SUBSCRIBE_CB_DATA>(data);
  std::string event = std::string(static_cast<const char *>(arg)) + ":" + static_cast<T_SRV_CLIENT>(object)->name;
  g_events.push_back(event + (d->recv_flag ? "+" : "-"));
}

TEST_F(SrvClTest, LookupByProjectOrAmongAllDirectClients) {
  NamedClient a("_alpha_1");
  NamedClient b("_beta_2");
  T_SRV_PROJECT p = TsrvProjectCreate("plant");
  ASSERT_TRUE(TsrvProjectClientAdd(p, b.get()));
  add_direct(a.get());
  add_direct(b.get());
  EXPECT_EQ(TsrvClientLookup(nullptr, "_ALPHA_1"), a.get());
  EXPECT_EQ(TsrvClientLookup(p, "_Beta_2"), b.get());
  TutErrNumSet(0);
  // The client is in the direct table but not in this project, and naming a project limits the
  // search to that project's clients.
  EXPECT_EQ(TsrvClientLookup(p, "_alpha_1"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TsrvClientLookup(nullptr, "_gamma_3"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TsrvClientLookup(nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  // This was the project's only use, so the project goes too.
  TsrvProjectClientRemove(p, b.get());
}

TEST_F(SrvClTest, TraverseInCreationOrder) {
  std::vector<std::string> seen;
  auto collect = [](T_STR name, T_SRV_CLIENT, T_PTR arg) -> T_PTR {
    static_cast<std::vector<std::string> *>(arg)->push_back(name);
    return nullptr;
  };
  TutErrNumSet(0);
  EXPECT_EQ(TsrvClientTraverse(collect, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  EXPECT_TRUE(seen.empty());
  // The names sort opposite to the order of creation, so a traversal by name would fail the
  // comparison below.
  NamedClient a("_b_1");
  NamedClient b("_a_2");
  add_direct(a.get());
  add_direct(b.get());
  EXPECT_EQ(TsrvClientTraverse(collect, &seen), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"_b_1", "_a_2"}));
  auto second = [](T_STR name, T_SRV_CLIENT c, T_PTR) -> T_PTR { return name[1] == 'a' ? c : nullptr; };
  EXPECT_EQ(TsrvClientTraverse(second, nullptr), b.get());
}

TEST_F(SrvClTest, DisconnectModeIsZeroToTwo) {
  NamedClient c("_alpha_1");
  for (T_INT4 mode : {0, 1, 2}) {
    EXPECT_TRUE(TsrvClientSetDisconnectMode(c.get(), mode));
    // Starts outside the valid range, so the check passes only if the getter writes the value.
    T_INT4 got = -1;
    EXPECT_TRUE(TsrvClientGetDisconnectMode(c.get(), &got));
    EXPECT_EQ(got, mode);
  }
  for (T_INT4 mode : {-1, 3}) {
    TutErrNumSet(0);
    EXPECT_FALSE(TsrvClientSetDisconnectMode(c.get(), mode));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  }
  T_INT4 got = -1;
  EXPECT_TRUE(TsrvClientGetDisconnectMode(c.get(), &got));
  // The refused values -1 and 3 left the last accepted mode in place.
  EXPECT_EQ(got, 2);
}

TEST_F(SrvClTest, SubscribeCallbacksOfTheClientAndOfItsProjectAreMerged) {
  T_SRV_PROJECT p = TsrvProjectCreate("plant");
  T_SRV_PROJECT other = TsrvProjectCreate("other");
  NamedClient c("_alpha_1");
  NamedClient stranger("_beta_2");
  ASSERT_TRUE(TsrvProjectClientAdd(p, c.get()));
  ASSERT_TRUE(TsrvProjectClientAdd(other, stranger.get()));

  TutErrNumSet(0);
  EXPECT_EQ(TsrvClientSubscribeCbLookup(p, c.get(), record_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  // The client belongs to the other project, so the pair is refused as an invalid value.
  EXPECT_EQ(TsrvClientSubscribeCbCreate(p, stranger.get(), record_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TsrvClientSubscribeCbCreate(nullptr, c.get(), record_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  // Only the project's list: every client of the project.
  T_CB shared = TsrvClientSubscribeCbCreate(p, nullptr, record_cb, const_cast<char *>("project"));
  ASSERT_NE(shared, nullptr);
  g_events.clear();
  // No project is passed: the project's callbacks are reached through the client, which joined it
  // above.
  TsrvClientSubscribeCbCall(c.get(), nullptr, T_TRUE);
  EXPECT_EQ(g_events, std::vector<std::string>{"project:_alpha_1+"});
  // Both lists, merged by priority.
  T_CB own = TsrvClientSubscribeCbCreate(p, c.get(), record_cb, const_cast<char *>("own"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(TsrvClientSubscribeCbLookup(p, c.get(), record_cb, const_cast<char *>("own")), own);
  // Priority 5 puts the project's callback ahead of the client's own, which keeps the priority it
  // was created with.
  ASSERT_TRUE(TutCbSetPriority(shared, 5));
  g_events.clear();
  TsrvClientSubscribeCbCall(c.get(), nullptr, T_FALSE);
  EXPECT_EQ(g_events, (std::vector<std::string>{"project:_alpha_1-", "own:_alpha_1-"}));
  // A client of another project runs only its own.
  g_events.clear();
  TsrvClientSubscribeCbCall(stranger.get(), nullptr, T_TRUE);
  EXPECT_TRUE(g_events.empty());

  // The client's own list hangs on its record, not on the project, so it is freed here, and the
  // pointer is cleared so that nothing uses the freed list.
  TutCbListDestroy(c.record.recv_cbs);
  c.record.recv_cbs = nullptr;
  // Each client is the only use of its project, so these calls also remove both projects.
  TsrvProjectClientRemove(p, c.get());
  TsrvProjectClientRemove(other, stranger.get());
}

TEST_F(SrvClTest, CreateAndDestroyCallbackTypes) {
  TutErrNumSet(0);
  EXPECT_EQ(TsrvClientCreateCbLookup(record_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  T_CB created = TsrvClientCreateCbCreate(record_cb, nullptr);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(TsrvClientCreateCbLookup(record_cb, nullptr), created);
  NamedClient c("_alpha_1");
  T_CB own = TsrvClientDestroyCbCreate(c.get(), record_cb, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(TsrvClientDestroyCbLookup(c.get(), record_cb, nullptr), own);
  // Create callbacks are registered without a client, and the type's flag must say that it has
  // only a global list.
  T_CB_TYPE create_type = TutCbTypeNumLookup(T_CB_TYPE_SRV_CLIENT_CREATE);
  T_INT4 flag = -1;
  ASSERT_TRUE(TutCbTypeGetGlobFlag(create_type, &flag));
  EXPECT_EQ(flag, T_CB_GLOBAL_ONLY);
  TutCbDestroy(created);
  // Drops the destroy callbacks kept for this client before the client goes out of scope; the
  // global create callback needed its own destroy.
  TutCbTypeNumObjClear(T_CB_TYPE_SRV_CLIENT_DESTROY, c.get());
}

TEST_F(SrvClTest, PollRecordsAreFreedWithTheirMessages) {
  // Leak checking in the sanitizer build shows that every message and the record go.
  auto poll = static_cast<T_SRV_MON_POLL>(T_CALLOC(sizeof(T_SRV_MON_POLL_STRUCT), "mon_poll"));
  // The record owns one call message and an array of two results, so four things besides the
  // record itself have to be freed.
  poll->call_msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL));
  poll->result_msgs = TutPtrAryCreate(4);
  for (int i = 0; i < 2; ++i) TutPtrAryAppend(poll->result_msgs, TipcMsgCreate(TipcMtLookupByNum(T_MT_CONTROL)), nullptr);
  T_HASH_TABLE polls = TutHashCreateInt(4);
  // The key is the number 7 stored in the pointer itself, so there is no key memory to free.
  TutHashInsert(polls, reinterpret_cast<T_PTR>(static_cast<intptr_t>(7)), poll);
  // The table hands each value to TsrvClientMonPollDestroy, which has to free the record with
  // everything in it.
  TutHashDestroy(polls, TsrvClientMonPollDestroy, nullptr);
}

}  // namespace
