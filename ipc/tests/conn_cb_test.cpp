// Connection callbacks: the eight kinds, per message type and for all types, default callbacks,
// priority order, lookups, and the error state around error callbacks.
#include <algorithm>
#include <string>
#include <vector>

#include "conn_record.h"
#include "ipctest.h"

namespace {

using qstest::IpcTest;

using Calls = std::vector<std::string>;

// The labels of the callbacks that ran, in order.
Calls g_calls;

class ConnCbTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    g_calls.clear();
    conn_ = TipcConnCreate();
  }
  void TearDown() override {
    TipcConnDestroy(conn_);
    IpcTest::TearDown();
  }
  T_IPC_CONN conn_ = nullptr;
};

// A callback that records its argument, a label.
void record(T_PTR, T_CB_DATA, T_PTR arg) { g_calls.push_back(static_cast<const char *>(arg)); }

T_IPC_MSG msg_of(T_INT4 type) { return TipcMsgCreate(TipcMtLookupByNum(type)); }

Calls process(T_IPC_CONN conn, T_INT4 type) {
  g_calls.clear();
  T_IPC_MSG msg = msg_of(type);
  EXPECT_TRUE(TipcConnProcDefCbCall(conn, msg));
  TipcMsgDestroy(msg);
  return g_calls;
}

TEST_F(ConnCbTest, ProcessAndDefaultCallbacks) {
  T_IPC_MT a = TipcMtLookupByNum(T_MT_CONTROL);
  char la[] = "type A", ldef[] = "default", lall[] = "all types", la2[] = "type A second";
  T_CB cb_a = TipcConnProcessCbCreate(conn_, a, record, la);
  ASSERT_NE(cb_a, nullptr);
  ASSERT_NE(TipcConnDefaultCbCreate(conn_, record, ldef), nullptr);
  EXPECT_EQ(process(conn_, T_MT_CONTROL), Calls({"type A"}));
  EXPECT_EQ(process(conn_, T_MT_DISCONNECT), Calls({"default"}));

  // The all-types callbacks run for every message, merged by priority; among equal priorities
  // the per-type (or default) callback first.
  T_CB cb_all = TipcConnProcessCbCreate(conn_, nullptr, record, lall);
  ASSERT_NE(cb_all, nullptr);
  EXPECT_EQ(process(conn_, T_MT_CONTROL), Calls({"type A", "all types"}));
  EXPECT_EQ(process(conn_, T_MT_DISCONNECT), Calls({"default", "all types"}));
  ASSERT_TRUE(TutCbSetPriority(cb_all, 10));
  ASSERT_NE(TipcConnProcessCbCreate(conn_, a, record, la2), nullptr);
  EXPECT_EQ(process(conn_, T_MT_CONTROL), Calls({"all types", "type A", "type A second"}));
  EXPECT_EQ(process(conn_, T_MT_DISCONNECT), Calls({"all types", "default"}));

  // Once the type's callbacks are gone (its list stays, empty), its messages reach the default
  // callbacks again.
  TutCbDestroy(cb_a);
  TutCbDestroy(TipcConnProcessCbLookup(conn_, a, record, la2));
  EXPECT_EQ(process(conn_, T_MT_CONTROL), Calls({"all types", "default"}));

  EXPECT_EQ(TipcConnDefaultCbLookup(conn_, record, ldef) != nullptr, true);
  EXPECT_EQ(TipcConnProcessCbLookup(conn_, a, record, la), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
}

// A connection marks the numbers of its per-type process lists by a bit of their low eight bits:
// a type with its bit clear goes to the default callbacks without the table lookup; a type that
// shares its bit with a listed one is looked up and, without a list of its own, goes there too.
TEST_F(ConnCbTest, TypesSharingABitWithAListedTypeReachTheirOwnCallbacks) {
  T_IPC_MT listed = TipcMtCreate("cb_test_listed", 7001, "");
  T_IPC_MT same_bit = TipcMtCreate("cb_test_same_bit", 7001 + 256, "");
  T_IPC_MT other_bit = TipcMtCreate("cb_test_other_bit", 7002, "");
  ASSERT_NE(listed, nullptr);
  ASSERT_NE(same_bit, nullptr);
  ASSERT_NE(other_bit, nullptr);
  char llisted[] = "listed", ldef[] = "default", lsame[] = "same bit";
  ASSERT_NE(TipcConnDefaultCbCreate(conn_, record, ldef), nullptr);
  EXPECT_EQ(process(conn_, 7001), Calls({"default"}));
  T_CB cb = TipcConnProcessCbCreate(conn_, listed, record, llisted);
  ASSERT_NE(cb, nullptr);
  struct Case {
    T_INT4 type;
    Calls expected;
  };
  for (const Case &c : {Case{7001, {"listed"}}, Case{7001 + 256, {"default"}}, Case{7002, {"default"}}}) {
    EXPECT_EQ(process(conn_, c.type), c.expected) << c.type;
  }
  // The type sharing the bit gets a list of its own later: its messages go there.
  ASSERT_NE(TipcConnProcessCbCreate(conn_, same_bit, record, lsame), nullptr);
  EXPECT_EQ(process(conn_, 7001 + 256), Calls({"same bit"}));
  EXPECT_EQ(process(conn_, 7001), Calls({"listed"}));
  TutCbDestroy(cb);
  EXPECT_EQ(process(conn_, 7001), Calls({"default"}));
}

// The last list looked up is kept for the next message: with lists made between messages,
// types sharing the low bits of listed ones, and two connections with lists of their own for the
// same types taking turns, every message reaches its own connection's callbacks for its type,
// and a type without a list the default ones.
TEST_F(ConnCbTest, EveryMessageReachesTheListOfItsConnectionAndType) {
  const std::vector<T_INT4> numbers = {7100, 7101, 7100 + 256, 7102, 7103, 7101 + 512, 7104, 7100 + 768};
  std::vector<std::string> labels;
  std::vector<T_IPC_MT> types;
  for (T_INT4 n : numbers) {
    labels.push_back("type " + std::to_string(n));
    types.push_back(TipcMtCreate(("cb_test_many_" + std::to_string(n)).c_str(), n, ""));
    ASSERT_NE(types.back(), nullptr);
  }
  char ldef[] = "default", lother[] = "other connection", lother_def[] = "other default";
  T_IPC_CONN other = TipcConnCreate();
  ASSERT_NE(TipcConnDefaultCbCreate(conn_, record, ldef), nullptr);
  ASSERT_NE(TipcConnDefaultCbCreate(other, record, lother_def), nullptr);
  ASSERT_NE(TipcConnProcessCbCreate(other, types[1], record, lother), nullptr);
  for (size_t made = 0; made <= numbers.size(); ++made) {
    for (size_t j = 0; j < numbers.size(); ++j) {
      const Calls expected = {j < made ? labels[j] : std::string("default")};
      for (int twice = 0; twice < 2; ++twice)
        EXPECT_EQ(process(conn_, numbers[j]), expected) << numbers[j] << " with " << made << " listed";
      EXPECT_EQ(process(other, numbers[j]), Calls({j == 1 ? "other connection" : "other default"})) << numbers[j];
    }
    if (made == numbers.size()) break;
    ASSERT_NE(TipcConnProcessCbCreate(conn_, types[made], record, labels[made].data()), nullptr);
  }
  TipcConnDestroy(other);
}

// A callback named as the routing callback: records its label, and "direct" when it runs
// without its list's call frame (the list's depth 0 during the call).
void route(T_PTR, T_CB_DATA data, T_PTR arg) {
  T_CB_LIST list = nullptr;
  const bool framed = TutCbGetList(data->cb, &list) && TutCbListGetDepth(list) > 0;
  g_calls.push_back(std::string(static_cast<const char *>(arg)) + (framed ? "" : " direct"));
}

// The routing callback alone runs without the list's frame; beside any other callback at that
// point it runs in the frame, as every other callback does.  Messages reach the same callbacks
// in the same order either way.
TEST_F(ConnCbTest, TheRoutingCallbackAloneRunsWithoutAFrame) {
  T_IPC_MT a = TipcMtLookupByNum(T_MT_CONTROL);
  char lr[] = "route", lo[] = "other", lall[] = "all types";
  struct Case {
    const char *what;
    bool default_route;  // the routing callback as default callback
    bool type_route;     // the routing callback for type A
    bool other_default;  // another default callback after it
    bool all_types;      // a callback of every type
    bool named;          // conn_set_routing_cb named it
    T_INT4 type;
    Calls expected;
  } cases[] = {
      {"sole default", true, false, false, false, true, T_MT_DISCONNECT, {"route direct"}},
      {"sole of its type", false, true, false, false, true, T_MT_CONTROL, {"route direct"}},
      {"not named", true, false, false, false, false, T_MT_DISCONNECT, {"route"}},
      {"another default beside", true, false, true, false, true, T_MT_DISCONNECT, {"route", "other"}},
      {"all types beside", true, false, false, true, true, T_MT_DISCONNECT, {"route", "all types"}},
      {"its type's own first", true, true, false, false, true, T_MT_CONTROL, {"route direct"}},
      {"another callback's type", true, false, false, false, true, T_MT_CONTROL, {"other"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    T_IPC_CONN conn = TipcConnCreate();
    qs::ipc::conn_set_routing_cb(c.named ? route : nullptr);
    if (c.default_route) {
      EXPECT_NE(TipcConnDefaultCbCreate(conn, route, lr), nullptr);
    }
    if (c.type_route) {
      EXPECT_NE(TipcConnProcessCbCreate(conn, a, route, lr), nullptr);
    }
    if (c.other_default) {
      EXPECT_NE(TipcConnDefaultCbCreate(conn, record, lo), nullptr);
    }
    if (c.all_types) {
      EXPECT_NE(TipcConnProcessCbCreate(conn, nullptr, record, lall), nullptr);
    }
    if (c.type == T_MT_CONTROL && !c.type_route) {
      EXPECT_NE(TipcConnProcessCbCreate(conn, a, record, lo), nullptr);
    }
    EXPECT_EQ(process(conn, c.type), c.expected);
    TipcConnDestroy(conn);
  }
  qs::ipc::conn_set_routing_cb(nullptr);
}

TEST_F(ConnCbTest, EveryConnectionHasItsBuiltInProcessCallbacks) {
  EXPECT_NE(TipcConnProcessCbLookup(conn_, TipcMtLookupByNum(T_MT_KEEP_ALIVE_CALL), TipcCbConnProcessKeepAliveCall,
                                    nullptr),
            nullptr);
  EXPECT_NE(TipcConnProcessCbLookup(conn_, TipcMtLookupByNum(T_MT_GMD_FAILURE), TipcCbConnProcessGmdFailure, nullptr),
            nullptr);
  T_IPC_MT crypt = TipcMtLookup("ovm_conn_crypt");
  ASSERT_NE(crypt, nullptr);
  T_INT4 num = 0;
  T_STR grammar = nullptr;
  ASSERT_TRUE(TipcMtGetNum(crypt, &num));
  ASSERT_TRUE(TipcMtGetGrammar(crypt, &grammar));
  EXPECT_EQ(num, 3);
  EXPECT_STREQ(grammar, "int4");
  EXPECT_NE(TipcConnProcessCbLookup(conn_, crypt, TovConnMsgEncodeCb, nullptr), nullptr);
  EXPECT_EQ(TutHashGetSize(conn_->process_cbs_by_type), 3);
  // A second connection finds the type registered and adds the same three.
  T_IPC_CONN other = TipcConnCreate();
  EXPECT_NE(TipcConnProcessCbLookup(other, crypt, TovConnMsgEncodeCb, nullptr), nullptr);
  TipcConnDestroy(other);
}

// Callbacks that record their letter and the argument they were called with.
template <char kLetter>
void lettered(T_PTR, T_CB_DATA, T_PTR arg) {
  g_calls.push_back(std::string(1, kLetter) + ":" + static_cast<const char *>(arg));
}

// The printed lines of the connection's process callbacks, sorted.
std::vector<std::string> process_lines(T_IPC_CONN conn) {
  qstest::OutputCapture out;
  EXPECT_TRUE(TipcConnPrint(conn, TutOut));
  std::vector<std::string> lines;
  std::string text = out.text();
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (line.find("process callbacks") != std::string::npos || line.find("has ") != std::string::npos)
      lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A connection given shared process rows behaves as one whose callbacks were created one by one
// with its argument: the same callbacks run in the same order for every type, the counts and the
// printed lines agree, before and after further callbacks are created, a row is looked up and
// changed or destroyed, or an all-types callback is merged in.
TEST_F(ConnCbTest, SharedProcessRowsBehaveAsTheCallbacksTheyStandFor) {
  constexpr T_INT4 kOne = 7201, kTwo = 7202, kOwn = 7203, kSole = 7204, kNone = 7205, kBit = 7201 + 256;
  for (T_INT4 num : {kOne, kTwo, kOwn, kSole, kNone, kBit}) {
    if (TipcMtLookupByNum(num) == nullptr) {
      ASSERT_NE(TipcMtCreate(("cb_shared_" + std::to_string(num)).c_str(), num, ""), nullptr);
    }
  }
  auto mt = [](T_INT4 num) { return TipcMtLookupByNum(num); };
  // kTwo has two rows, kOwn a list of the connection's own before the rows come.
  static const qs::ipc::SharedProcessCbs table({{kOne, lettered<'a'>}, {kTwo, lettered<'b'>}, {kOwn, lettered<'c'>},
                                                {kTwo, lettered<'d'>}, {kSole, lettered<'h'>}});
  static char arg[] = "client", own[] = "own", late[] = "late", every[] = "every", dflt[] = "default";
  struct Step {
    const char *what;
    void (*change)(T_IPC_CONN conn);
  };
  const Step steps[] = {
      {"rows alone", [](T_IPC_CONN) {}},
      {"a callback joins a row's type",
       [](T_IPC_CONN c) { ASSERT_NE(TipcConnProcessCbCreate(c, TipcMtLookupByNum(kOne), lettered<'e'>, late), nullptr); }},
      {"a row of its type twice is refused",
       [](T_IPC_CONN c) {
         EXPECT_EQ(TipcConnProcessCbCreate(c, TipcMtLookupByNum(kOne), lettered<'a'>, arg), nullptr);
         EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
       }},
      {"a row looked up moves behind",
       [](T_IPC_CONN c) {
         T_CB cb = TipcConnProcessCbLookup(c, TipcMtLookupByNum(kOne), lettered<'a'>, arg);
         ASSERT_NE(cb, nullptr);
         ASSERT_TRUE(TutCbSetPriority(cb, -1));
       }},
      {"a row looked up with another argument is not found",
       [](T_IPC_CONN c) {
         EXPECT_EQ(TipcConnProcessCbLookup(c, TipcMtLookupByNum(kTwo), lettered<'b'>, own), nullptr);
         EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
       }},
      {"a row destroyed beside a callback of the connection's own",
       [](T_IPC_CONN c) {
         T_CB cb = TipcConnProcessCbLookup(c, TipcMtLookupByNum(kOwn), lettered<'c'>, arg);
         ASSERT_NE(cb, nullptr);
         ASSERT_TRUE(TutCbDestroy(cb));
       }},
      {"a sole row destroyed leaves its type to the default callbacks",
       [](T_IPC_CONN c) {
         T_CB cb = TipcConnProcessCbLookup(c, TipcMtLookupByNum(kSole), lettered<'h'>, arg);
         ASSERT_NE(cb, nullptr);
         ASSERT_TRUE(TutCbDestroy(cb));
       }},
      {"an all-types callback is merged in",
       [](T_IPC_CONN c) {
         T_CB cb = TipcConnProcessCbCreate(c, nullptr, lettered<'f'>, every);
         ASSERT_NE(cb, nullptr);
         ASSERT_TRUE(TutCbSetPriority(cb, 5));
       }},
      {"a callback joins a row's type after the merge",
       [](T_IPC_CONN c) { ASSERT_NE(TipcConnProcessCbCreate(c, TipcMtLookupByNum(kTwo), lettered<'g'>, late), nullptr); }},
  };
  T_IPC_CONN shared = TipcConnCreate();
  T_IPC_CONN made = conn_;
  for (T_IPC_CONN c : {shared, made}) {
    ASSERT_NE(TipcConnProcessCbCreate(c, mt(kOwn), lettered<'x'>, own), nullptr);
    ASSERT_NE(TipcConnDefaultCbCreate(c, lettered<'z'>, dflt), nullptr);
  }
  qs::ipc::conn_share_process_cbs(shared, &table, arg);
  for (T_INT4 num : {kOne, kTwo, kOwn, kSole}) {
    for (const qs::ipc::SharedProcessCb &row : table.of_type(num))
      ASSERT_NE(TipcConnProcessCbCreate(made, mt(num), row.func, arg), nullptr);
  }
  EXPECT_EQ(process(shared, kTwo), Calls({"b:client", "d:client"}));
  EXPECT_EQ(process(shared, kOwn), Calls({"x:own", "c:client"}));
  for (const Step &step : steps) {
    // A message before the change leaves the type's lookup kept.
    process(shared, kOne);
    step.change(shared);
    step.change(made);
    for (T_INT4 num : {kOne, kTwo, kOwn, kSole, kNone, kBit}) {
      EXPECT_EQ(process(shared, num), process(made, num)) << step.what << ", type " << num;
      EXPECT_EQ(qs::ipc::conn_process_type_cb_count(shared, num), qs::ipc::conn_process_type_cb_count(made, num))
          << step.what << ", type " << num;
    }
    EXPECT_EQ(process_lines(shared), process_lines(made)) << step.what;
  }
  EXPECT_EQ(process(shared, kOne), Calls({"f:every", "e:late", "a:client"}));
  TipcConnDestroy(shared);
}

// What a message of a type runs is kept for the next message of that type: every change of the
// connection's callbacks between two such messages shows in the second (the shared rows given,
// a first default callback, a callback for a type without a list, priorities, the type's last
// callback destroyed, a default callback joining or destroyed, a callback joining a row's type,
// the row destroyed, an all-types callback), while another connection's messages of the same
// types, in turns, reach that connection's callbacks.
TEST_F(ConnCbTest, EveryChangeOfCallbacksBetweenTwoMessagesShowsInTheSecond) {
  constexpr T_INT4 kRow = 7301, kData = 7302, kOwn = 7303;
  for (T_INT4 num : {kRow, kData, kOwn}) {
    if (TipcMtLookupByNum(num) == nullptr) {
      ASSERT_NE(TipcMtCreate(("cb_change_" + std::to_string(num)).c_str(), num, ""), nullptr);
    }
  }
  static const qs::ipc::SharedProcessCbs table({{kRow, lettered<'r'>}});
  static char client[] = "client", own[] = "own", dflt[] = "default", first[] = "first", second[] = "second",
              more[] = "more", late[] = "late", every[] = "every", other_dflt[] = "other";
  struct Step {
    const char *what;
    T_INT4 type;  // the type of the messages right before and after the change
    void (*change)(T_IPC_CONN conn);
    Calls row, data, own;
  };
  auto mt = [](T_INT4 num) { return TipcMtLookupByNum(num); };
  const Step steps[] = {
      {"the shared rows given", kRow, [](T_IPC_CONN c) { qs::ipc::conn_share_process_cbs(c, &table, client); },
       {"r:client"}, {}, {"o:own"}},
      {"a first default callback", kData,
       [](T_IPC_CONN c) { ASSERT_NE(TipcConnDefaultCbCreate(c, lettered<'z'>, dflt), nullptr); },
       {"r:client"}, {"z:default"}, {"o:own"}},
      {"a callback for a type without a list", kData,
       [](T_IPC_CONN c) { ASSERT_NE(TipcConnProcessCbCreate(c, TipcMtLookupByNum(kData), lettered<'a'>, first), nullptr); },
       {"r:client"}, {"a:first"}, {"o:own"}},
      {"a second callback of the type, before the first", kData,
       [](T_IPC_CONN c) {
         T_CB cb = TipcConnProcessCbCreate(c, TipcMtLookupByNum(kData), lettered<'b'>, second);
         ASSERT_NE(cb, nullptr);
         ASSERT_TRUE(TutCbSetPriority(cb, 3));
       },
       {"r:client"}, {"b:second", "a:first"}, {"o:own"}},
      {"its priority lowered", kData,
       [](T_IPC_CONN c) {
         T_CB cb = TipcConnProcessCbLookup(c, TipcMtLookupByNum(kData), lettered<'b'>, second);
         ASSERT_NE(cb, nullptr);
         ASSERT_TRUE(TutCbSetPriority(cb, -2));
       },
       {"r:client"}, {"a:first", "b:second"}, {"o:own"}},
      {"the type's callbacks destroyed", kData,
       [](T_IPC_CONN c) {
         ASSERT_TRUE(TutCbDestroy(TipcConnProcessCbLookup(c, TipcMtLookupByNum(kData), lettered<'a'>, first)));
         ASSERT_TRUE(TutCbDestroy(TipcConnProcessCbLookup(c, TipcMtLookupByNum(kData), lettered<'b'>, second)));
       },
       {"r:client"}, {"z:default"}, {"o:own"}},
      {"a default callback joins", kData,
       [](T_IPC_CONN c) { ASSERT_NE(TipcConnDefaultCbCreate(c, lettered<'y'>, more), nullptr); },
       {"r:client"}, {"z:default", "y:more"}, {"o:own"}},
      {"a default callback destroyed", kData,
       [](T_IPC_CONN c) { ASSERT_TRUE(TutCbDestroy(TipcConnDefaultCbLookup(c, lettered<'z'>, dflt))); },
       {"r:client"}, {"y:more"}, {"o:own"}},
      {"a callback joins the row's type, before it", kRow,
       [](T_IPC_CONN c) {
         T_CB cb = TipcConnProcessCbCreate(c, TipcMtLookupByNum(kRow), lettered<'c'>, late);
         ASSERT_NE(cb, nullptr);
         ASSERT_TRUE(TutCbSetPriority(cb, 1));
       },
       {"c:late", "r:client"}, {"y:more"}, {"o:own"}},
      {"the row destroyed", kRow,
       [](T_IPC_CONN c) { ASSERT_TRUE(TutCbDestroy(TipcConnProcessCbLookup(c, TipcMtLookupByNum(kRow), lettered<'r'>, client))); },
       {"c:late"}, {"y:more"}, {"o:own"}},
      {"the own type's callback destroyed", kOwn,
       [](T_IPC_CONN c) { ASSERT_TRUE(TutCbDestroy(TipcConnProcessCbLookup(c, TipcMtLookupByNum(kOwn), lettered<'o'>, own))); },
       {"c:late"}, {"y:more"}, {"y:more"}},
      {"an all-types callback", kData,
       [](T_IPC_CONN c) { ASSERT_NE(TipcConnProcessCbCreate(c, nullptr, lettered<'e'>, every), nullptr); },
       {"c:late", "e:every"}, {"y:more", "e:every"}, {"y:more", "e:every"}},
  };
  T_IPC_CONN other = TipcConnCreate();
  ASSERT_NE(TipcConnDefaultCbCreate(other, lettered<'w'>, other_dflt), nullptr);
  ASSERT_NE(TipcConnProcessCbCreate(conn_, mt(kOwn), lettered<'o'>, own), nullptr);
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    process(conn_, step.type);
    step.change(conn_);
    const Calls expected = step.type == kRow ? step.row : step.type == kData ? step.data : step.own;
    EXPECT_EQ(process(conn_, step.type), expected);
    EXPECT_EQ(process(other, step.type), Calls({"w:other"}));
    EXPECT_EQ(process(conn_, step.type), expected);
    EXPECT_EQ(process(conn_, kRow), step.row);
    EXPECT_EQ(process(conn_, kData), step.data);
    EXPECT_EQ(process(conn_, kOwn), step.own);
  }
  TipcConnDestroy(other);
  // A connection made after one was destroyed has its own callbacks only.
  process(conn_, kData);
  TipcConnDestroy(conn_);
  conn_ = TipcConnCreate();
  EXPECT_EQ(process(conn_, kData), Calls());
  ASSERT_NE(TipcConnDefaultCbCreate(conn_, lettered<'v'>, second), nullptr);
  EXPECT_EQ(process(conn_, kData), Calls({"v:second"}));
}

TEST_F(ConnCbTest, ReadWriteAndQueueCallbacksPerTypeAndForAll) {
  T_IPC_MT a = TipcMtLookupByNum(T_MT_CONTROL);
  char ra[] = "read A", rall[] = "read all", wa[] = "write A", qall[] = "queue all";
  ASSERT_NE(TipcConnReadCbCreate(conn_, a, record, ra), nullptr);
  ASSERT_NE(TipcConnReadCbCreate(conn_, nullptr, record, rall), nullptr);
  ASSERT_NE(TipcConnWriteCbCreate(conn_, a, record, wa), nullptr);
  ASSERT_NE(TipcConnQueueCbCreate(conn_, nullptr, record, qall), nullptr);
  T_IPC_MSG ma = msg_of(T_MT_CONTROL), mb = msg_of(T_MT_DISCONNECT);
  ASSERT_TRUE(TipcConnReadCbCall(conn_, ma, 48));
  ASSERT_TRUE(TipcConnReadCbCall(conn_, mb, 48));
  ASSERT_TRUE(qs::ipc::conn_write_cb_call(conn_, ma));
  ASSERT_TRUE(qs::ipc::conn_write_cb_call(conn_, mb));
  ASSERT_TRUE(TipcConnQueueCbCall(conn_, mb, T_TRUE, 0));
  EXPECT_EQ(g_calls, Calls({"read A", "read all", "read all", "write A", "queue all"}));
  TipcMsgDestroy(ma);
  TipcMsgDestroy(mb);

  // The same function and argument twice is refused.
  EXPECT_EQ(TipcConnReadCbCreate(conn_, a, record, ra), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  // Lookups: by type, for all types, and a type that never had one.
  EXPECT_NE(TipcConnReadCbLookup(conn_, a, record, ra), nullptr);
  EXPECT_NE(TipcConnReadCbLookup(conn_, nullptr, record, rall), nullptr);
  EXPECT_EQ(TipcConnReadCbLookup(conn_, TipcMtLookupByNum(T_MT_DISCONNECT), record, ra), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TipcConnWriteCbLookup(conn_, nullptr, record, wa), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TipcConnQueueCbLookup(conn_, a, record, qall), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TipcConnReadCbCreate(conn_, a, nullptr, ra), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcConnWriteCbLookup(nullptr, a, record, wa), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

struct ErrorSeen {
  T_INT4 err = 0, c_err = 0;
  int calls = 0;
};

void failing_error_cb(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  auto *seen = static_cast<ErrorSeen *>(arg);
  auto *d = reinterpret_cast<T_IPC_CONN_ERROR_CB_DATA>(data);
  seen->err = d->err_num;
  seen->c_err = d->c_err_num;
  ++seen->calls;
  // The callback fails in its turn: sending on the broken connection.
  char byte = 0;
  T_IPC_LINK link = static_cast<T_IPC_CONN>(conn)->link;
  TipcLinkSend(link, &byte, -1);
  TutErrNumSetC(EIO);
}

TEST_F(ConnCbTest, ErrorCallbacksLeaveTheFailureForTheCaller) {
  ErrorSeen seen;
  // Nothing registered: nothing runs, nothing changes.
  TutErrNumSet(T_ERR_END_OF_FILE);
  EXPECT_TRUE(TipcConnErrorCbCall(conn_));
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
  ASSERT_NE(TipcConnErrorCbCreate(conn_, failing_error_cb, &seen), nullptr);
  EXPECT_EQ(TipcConnErrorCbCreate(conn_, failing_error_cb, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_NE(TipcConnErrorCbLookup(conn_, failing_error_cb, &seen), nullptr);

  TutErrNumSetC(ECONNRESET);
  ASSERT_TRUE(TipcConnErrorCbCall(conn_));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.err, T_ERR_C);
  EXPECT_EQ(seen.c_err, ECONNRESET);
  EXPECT_EQ(TutErrNumGet(), T_ERR_C);
  EXPECT_EQ(TutErrNumGetC(), ECONNRESET);

  // Another connection's error callbacks are its own.
  T_IPC_CONN other = TipcConnCreate();
  EXPECT_EQ(TipcConnErrorCbLookup(other, failing_error_cb, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  TipcConnErrorCbCall(other);
  EXPECT_EQ(seen.calls, 1);
  TipcConnDestroy(other);
}

void accept_cb(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  *static_cast<T_IPC_CONN *>(arg) = reinterpret_cast<T_IPC_CONN_ACCEPT_CB_DATA>(data)->accept_conn;
}

// An encode callback that replaces the packet with its first half; a decode callback that hands
// back its own buffer.
char g_decoded[4] = {'p', 'l', 'a', 'n'};
struct Seen {
  T_PTR orig = nullptr;
  T_INT4 orig_size = 0;
  T_INT4 calls = 0;
};

void halve(T_PTR, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  auto *seen = static_cast<Seen *>(arg);
  seen->orig = d->orig_packet;
  seen->orig_size = d->orig_packet_size;
  ++seen->calls;
  d->packet_size /= 2;
  d->packet = static_cast<char *>(d->packet) + d->packet_size;
}

void decode(T_PTR, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_DECODE_CB_DATA>(data);
  auto *seen = static_cast<Seen *>(arg);
  seen->orig = d->orig_packet;
  seen->orig_size = d->orig_packet_size;
  ++seen->calls;
  d->packet = g_decoded;
  d->packet_size = 4;
}

TEST_F(ConnCbTest, AcceptEncodeAndDecodeCallbacks) {
  T_IPC_CONN accepted = nullptr;
  T_IPC_CONN other = TipcConnCreate();
  ASSERT_NE(TipcConnAcceptCbCreate(conn_, accept_cb, &accepted), nullptr);
  ASSERT_TRUE(qs::ipc::conn_accept_cb_call(conn_, other));
  EXPECT_EQ(accepted, other);
  TipcConnDestroy(other);

  char packet[16] = "0123456789abcde";
  T_PTR out = nullptr;
  T_INT4 out_size = 0;
  // No encode callbacks: the packet is what it was.
  ASSERT_TRUE(qs::ipc::conn_encode_cb_call(conn_, packet, 16, &out, &out_size, nullptr));
  EXPECT_EQ(out, packet);
  EXPECT_EQ(out_size, 16);
  Seen first, second;
  ASSERT_NE(TipcConnEncodeCbCreate(conn_, halve, &first), nullptr);
  ASSERT_NE(TipcConnEncodeCbCreate(conn_, halve, &second), nullptr);
  EXPECT_NE(TipcConnEncodeCbLookup(conn_, halve, &second), nullptr);
  ASSERT_TRUE(qs::ipc::conn_encode_cb_call(conn_, packet, 16, &out, &out_size, nullptr));
  EXPECT_EQ(out, packet + 12);
  EXPECT_EQ(out_size, 4);
  // Each callback sees the original beside what the one before handed on.
  EXPECT_EQ(second.orig, packet);
  EXPECT_EQ(second.orig_size, 16);

  // Decode: without callbacks the frame is the packet; with them, the bytes after the length.
  char frame[12] = {0, 0, 0, 12, 'e', 'n', 'c', 'o', 'd', 'e', 'd', '!'};
  ASSERT_TRUE(TipcConnDecodeCbCall(conn_, frame, 12, &out, &out_size));
  EXPECT_EQ(out, frame);
  EXPECT_EQ(out_size, 12);
  Seen dec;
  ASSERT_NE(TipcConnDecodeCbCreate(conn_, decode, &dec), nullptr);
  ASSERT_TRUE(TipcConnDecodeCbCall(conn_, frame, 12, &out, &out_size));
  EXPECT_EQ(dec.orig, frame + 4);
  EXPECT_EQ(dec.orig_size, 8);
  EXPECT_EQ(out, g_decoded);
  EXPECT_EQ(out_size, 4);
  EXPECT_EQ(TipcConnDecodeCbLookup(conn_, decode, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
}

// Sending keeps the connection's encode list between packets: the list in use follows every
// change -- callbacks of another connection, the list destroyed, a new list made after it.
TEST_F(ConnCbTest, EncodeListFollowsChangesBetweenPackets) {
  char packet[16] = "0123456789abcde";
  T_PTR out = nullptr;
  T_INT4 out_size = 0;
  auto encode = [&] { return qs::ipc::conn_encode_cb_call(conn_, packet, 16, &out, &out_size, nullptr); };
  ASSERT_TRUE(encode());
  EXPECT_EQ(out_size, 16);
  // Another connection's callback is not this one's.
  T_IPC_CONN other = TipcConnCreate();
  Seen elsewhere;
  ASSERT_NE(TipcConnEncodeCbCreate(other, halve, &elsewhere), nullptr);
  ASSERT_TRUE(encode());
  EXPECT_EQ(out_size, 16);
  EXPECT_EQ(elsewhere.calls, 0);
  TipcConnDestroy(other);

  Seen first;
  ASSERT_NE(TipcConnEncodeCbCreate(conn_, halve, &first), nullptr);
  ASSERT_TRUE(encode());
  EXPECT_EQ(out_size, 8);
  EXPECT_EQ(first.calls, 1);
  // The list destroyed under the connection: packets leave unchanged (and the freed list is not
  // called).
  T_CB_LIST list = nullptr;
  ASSERT_TRUE(TutCbTypeGetCbList(TutCbTypeNumLookup(T_CB_TYPE_CONN_ENCODE), conn_, &list));
  ASSERT_TRUE(TutCbListDestroy(list));
  ASSERT_TRUE(encode());
  EXPECT_EQ(out, packet);
  EXPECT_EQ(out_size, 16);
  EXPECT_EQ(first.calls, 1);
  // A callback created afterwards lives in a new list, which the next packet uses.
  Seen second;
  ASSERT_NE(TipcConnEncodeCbCreate(conn_, halve, &second), nullptr);
  ASSERT_TRUE(encode());
  EXPECT_EQ(out_size, 8);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.calls, 1);
}

TEST_F(ConnCbTest, AKeepAliveCallIsAnswered) {
  T_IPC_MSG call = msg_of(T_MT_KEEP_ALIVE_CALL);
  ASSERT_TRUE(TipcConnProcDefCbCall(conn_, call));
  TipcMsgDestroy(call);
  // The answer waits in the write buffer for the sending layer.
  T_IPC_BUF_STRUCT view = conn_->write_buf;
  view.static_flag = 1;
  T_IPC_MSG answer = nullptr;
  ASSERT_TRUE(TipcBufPacketToMsg(&view, &answer, T_FALSE, conn_, T_TRUE));
  T_INT4 type = 0;
  TipcMsgGetTypeNum(answer, &type);
  EXPECT_EQ(type, T_MT_KEEP_ALIVE_RESULT);
  TipcMsgDestroy(answer);
}

// In a process of its own: before the first callback of a kind exists anywhere, lookups fail
// with error 8.
TEST(ConnCbFreshProcessTest, LookupsBeforeAnyCallbackOfTheKind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = TutCbTypeNumLookup(T_CB_TYPE_CONN_READ) == nullptr;
        T_IPC_CONN conn = TipcConnCreate();
        ok = ok && TipcConnReadCbLookup(conn, nullptr, record, nullptr) == nullptr && TutErrNumGet() == 8;
        ok = ok && TipcConnQueueCbLookup(conn, TipcMtLookupByNum(T_MT_CONTROL), record, nullptr) == nullptr &&
             TutErrNumGet() == 8;
        ok = ok && TipcConnErrorCbLookup(conn, record, nullptr) == nullptr && TutErrNumGet() == 8;
        ok = ok && TipcConnEncodeCbLookup(conn, record, nullptr) == nullptr && TutErrNumGet() == 8;
        // The error callbacks of a type that does not exist yet: nothing to run.
        ok = ok && TipcConnErrorCbCall(conn);
        TipcConnDestroy(conn);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
