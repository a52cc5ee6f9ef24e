// Link drivers, default addresses, link names (completion, parsing, comparison) and the generic
// link operations.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "conn_internal.h"
#include "pairlink.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

// Each test here runs with the node name forced to hostA, so `_node` in a name stands for hostA
// and the expected names are spelled with it.
class LinkTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    setenv("QS_FORCE_NODE_NAME", "hostA", 1);
  }
};

// One completion as the callback saw it. The strings are copies, so a test can look at them after
// the walk has ended. `driver` is the name held by the driver, which may differ in case from the
// name that was asked for.
struct Offer {
  std::string driver;
  std::string expanded;
  bool from_protocols;
};

// Collects every completion offered; returns `stop_at`'s result once that many were seen.
struct Collector {
  std::vector<Offer> offers;
  size_t stop_after = 0;  // 0: never stop
};

// The callback steers the walk with its result: nullptr asks for the next completion, anything
// else ends the walk and becomes the result of TipcLinkNameExpandTraverse.
T_PTR collect(T_IPC_LINK_DRIVER driver, T_IPC_LINK_EXPAND_DATA data, T_PTR arg) {
  auto *c = static_cast<Collector *>(arg);
  c->offers.push_back({driver->name, data->expanded_name, data->from_protocols == T_TRUE});
  // The size is at least 1 after the push, so a stop_after of 0 matches no count and the walk runs
  // to its end. With 1 the first offer already returns the collector.
  return c->offers.size() == c->stop_after ? c : nullptr;
}

// A protocol list like the value of an enumerated-list option.
struct Protocols {
  // Both vectors keep their size after the constructor. The nodes point into the strings of
  // `names` and at each other, so growing a vector would leave dangling pointers, and a copied
  // Protocols would still point into the one it was copied from.
  std::vector<T_OPTION_LIST_NODE_STRUCT> nodes;
  std::vector<std::string> names;
  // `nodes` is declared before `names` and so is initialized first, which lets it read the size of
  // `list` before the list is moved away. Swapping the two members would take the size of a
  // moved-from vector.
  explicit Protocols(std::vector<std::string> list) : nodes(list.size()), names(std::move(list)) {
    for (size_t i = 0; i < names.size(); ++i) {
      nodes[i].string = names[i].data();
      // For {"local", "tcp"} node 0 points at node 1 and node 1 ends the chain with nullptr.
      nodes[i].next = i + 1 < names.size() ? &nodes[i + 1] : nullptr;
    }
  }
  // An empty list is a null head, which is what the rows without protocols hand to the traversal.
  T_OPTION_LIST_NODE head() { return nodes.empty() ? nullptr : &nodes[0]; }
};

TEST_F(LinkTest, BuiltInDriversAndTheirDefaults) {
  struct Row {
    const char *name;
    T_INT4 network;
    const char *server;
    const char *broker;
  } rows[] = {{"local", 0, "QSSERVER", "QSBROKER"},
              {"tcp", 1, "5101", "5103"},
              {"decnet", 1, "QSSERVER", "QSBROKER"},
              {"udp_broadcast", 0, "5101", "5103"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    T_IPC_LINK_DRIVER d = TipcLinkDriverLookup(r.name);
    ASSERT_NE(d, nullptr);
    // The appended empty text changes nothing but makes a separate string, so the lookup has to
    // compare characters and not pointers.
    EXPECT_EQ(TipcLinkDriverLookup(std::string(r.name).append("").c_str()), d);
    T_INT4 mode = -1;
    ASSERT_TRUE(TipcLinkDriverGetMultiplexMode(d, &mode));
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(d->network_flag, r.network);
    EXPECT_STREQ(TipcLinkDefaultLookup(d, "QSserver")->value, r.server);
    EXPECT_STREQ(TipcLinkDefaultLookup(d, "QSbroker")->value, r.broker);
    // Logical names compare with regard to case.
    EXPECT_EQ(TipcLinkDefaultLookup(d, "qsserver"), nullptr);
  }
  EXPECT_EQ(TipcLinkDriverLookup("LOCAL"), TipcLinkDriverLookup("local"));
  // The error number is cleared first to show that a lookup without a match returns nullptr and
  // leaves it untouched.
  TutErrNumSet(0);
  EXPECT_EQ(TipcLinkDriverLookup("nosuch"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 0);

  int count = 0;
  // A callback that returns nullptr throughout sees each driver once. The walk then returns
  // nullptr as well, and the end-of-traversal error number marks that it ran to its end.
  EXPECT_EQ(TipcLinkDriverTraverse(
                [](T_STR, T_IPC_LINK_DRIVER, T_PTR arg) -> T_PTR {
                  ++*static_cast<int *>(arg);
                  return nullptr;
                },
                &count),
            nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  // The count is exact, so a further driver registered at this point would break it.
  EXPECT_EQ(count, 4);
}

TEST_F(LinkTest, DriverCreateChecksItsArgumentsInOrder) {
  auto cs = qstest::pair_create_server;
  auto cc = qstest::pair_create_client;
  auto ac = TipcLinkSocketAcceptClient;
  auto de = TipcLinkSocketDestroy;
  auto ch = TipcLinkSocketCheck;
  auto se = TipcLinkSocketSend;
  auto re = TipcLinkSocketRecv;
  auto bm = TipcLinkSocketSetBlockMode;
  auto mx = TipcLinkSocketGetMultiplexSource;
  // Just an address that is not null, for the pointer arguments at the end of the create call and
  // for the user property further down.
  int dummy = 0;
  struct Row {
    const char *what;
    // The create call is wrapped so that it runs inside the loop, after the error number is
    // cleared. Made while the table is built, the calls would overwrite each other's error
    // numbers.
    std::function<T_IPC_LINK_DRIVER()> create;
    T_INT4 err;
  } rows[] = {
      // Each row also breaks the checks that come later, so the first failing check decides.
      {"null name", [&] { return TipcLinkDriverCreate(nullptr, 9, 0, nullptr, cc, ac, de, ch, se, re, bm, mx, &dummy, nullptr); }, 3},
      {"mode 8", [&] { return TipcLinkDriverCreate("x", 8, 0, nullptr, cc, ac, de, ch, se, re, bm, mx, &dummy, nullptr); }, 7},
      {"network 2", [&] { return TipcLinkDriverCreate("x", 0, 2, nullptr, cc, ac, de, ch, se, re, bm, mx, nullptr, nullptr); }, 7},
      {"null op", [&] { return TipcLinkDriverCreate("x", 0, 0, cs, cc, ac, de, ch, se, re, bm, nullptr, &dummy, nullptr); }, 3},
      {"reserved", [&] { return TipcLinkDriverCreate("TCP", 0, 0, cs, cc, ac, de, ch, se, re, bm, mx, nullptr, &dummy); }, 7},
      {"same name", [&] { return TipcLinkDriverCreate("TCP", 0, 1, cs, cc, ac, de, ch, se, re, bm, mx, nullptr, nullptr); }, 6},
  };
  // In "mode 8" the server function is null too, which alone would give 3. The expected 7 shows
  // that the mode is checked before the functions. Likewise "reserved" uses the taken name TCP,
  // which alone would give 6, yet 7 comes first.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TutErrNumSet(0);
    EXPECT_EQ(r.create(), nullptr);
    EXPECT_EQ(TutErrNumGet(), r.err);
  }

  // Mode 7 and network flag 1 are accepted where the rows above have 8 and 2 refused, so these are
  // the upper ends of both ranges.
  T_IPC_LINK_DRIVER d = TipcLinkDriverCreate("Extra", 7, 1, cs, cc, ac, de, ch, se, re, bm, mx, nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  // Driver names ignore case: "Extra" is found as "extra", just as "TCP" collided with the
  // built-in "tcp" above.
  EXPECT_EQ(TipcLinkDriverLookup("extra"), d);
  ASSERT_NE(TipcLinkDefaultCreate(d, "QSserver", "S"), nullptr);
  // A logical name can have one default per driver. A different value does not make the second one
  // acceptable, while the other spelling "qsserver" below counts as a new name because case
  // matters for logical names.
  EXPECT_EQ(TipcLinkDefaultCreate(d, "QSserver", "T"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_NE(TipcLinkDefaultCreate(d, "qsserver", "T"), nullptr);
  EXPECT_EQ(TipcLinkDefaultCreate(d, nullptr, "T"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  // The variable starts out non-null, so reading nullptr proves that the getter wrote to it.
  T_PTR prop = &dummy;
  ASSERT_TRUE(TipcLinkDriverGetUserProp(d, &prop));
  EXPECT_EQ(prop, nullptr);
  ASSERT_TRUE(TipcLinkDriverSetUserProp(d, &dummy));
  ASSERT_TRUE(TipcLinkDriverGetUserProp(d, &prop));
  EXPECT_EQ(prop, &dummy);
  // Destroying the driver also takes it out of the lookup table, which keeps the driver count that
  // another test expects.
  ASSERT_TRUE(TipcLinkDriverDestroy(d));
  EXPECT_EQ(TipcLinkDriverLookup("extra"), nullptr);
}

// A name has the parts driver, node and address, and the missing ones are filled in. A name
// without a driver is tried with each protocol in the list: `_node` with local and tcp becomes
// hostA twice, then takes the QSserver defaults QSSERVER and 5101, which gives two offers in list
// order.
TEST_F(LinkTest, NamesCompleteForTheProcessKind) {
  Protocols local_tcp({"local", "tcp"});
  struct Row {
    const char *name;
    const char *logical;
    std::vector<std::string> protocols;
    std::vector<std::string> offers;  // expanded names, in order
    bool from_protocols;
  } rows[] = {
      {"tcp", "QSserver", {}, {"tcp:hostA:5101"}, false},
      {"udp_broadcast", "QSserver", {}, {"udp_broadcast:hostA:5101"}, false},
      {"local", "QSserver", {}, {"local:hostA:QSSERVER"}, false},
      {"local", "QSbroker", {}, {"local:hostA:QSBROKER"}, false},
      {"local:hostB", "QSserver", {}, {"local:hostB:QSSERVER"}, false},
      {"tcp:_node", "QSbroker", {}, {"tcp:hostA:5103"}, false},
      {"tcp:_node:5103", "QSserver", {}, {"tcp:hostA:5103"}, false},
      {"tcp:_NODE:7", "QSserver", {}, {"tcp:hostA:7"}, false},
      {"TCP:hostC:5101", "QSserver", {}, {"tcp:hostC:5101"}, false},
      // Only exactly `_node` before the colon is this node.
      {"tcp:_nodes:1", "QSserver", {}, {"tcp:_nodes:1"}, false},
      // An empty node stays empty here; the create calls refuse it.
      {"tcp::5101", "QSserver", {}, {"tcp::5101"}, false},
      // A name with an address needs no default.
      {"tcp:hostB:99", "Nobody", {}, {"tcp:hostB:99"}, false},
      {"hostB", "QSserver", {"local"}, {"local:hostB:QSSERVER"}, true},
      {"_node", "QSserver", {"local", "tcp"}, {"local:hostA:QSSERVER", "tcp:hostA:5101"}, true},
      {"_node", "QSbroker", {"nosuch", "tcp"}, {"tcp:hostA:5103"}, true},
      // A protocol without a default for the kind is passed over.
      {"hostB", "Nobody", {"local", "tcp"}, {}, true},
  };
  for (Row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " as " + r.logical);
    // The list has to live as long as the traversal, which is given no more than a pointer to its
    // first node.
    Protocols protocols(r.protocols);
    Collector c;
    TutErrNumSet(0);
    EXPECT_EQ(TipcLinkNameExpandTraverse(r.name, r.logical, protocols.head(), collect, &c), nullptr);
    // Reaching the end is reported the same way whether or not something was offered: the row for
    // "hostB" as "Nobody" has no offers and still ends with this number.
    EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
    // This has to stop the test on a mismatch, because the loop below indexes the collected offers
    // by the expected count.
    ASSERT_EQ(c.offers.size(), r.offers.size());
    for (size_t i = 0; i < r.offers.size(); ++i) {
      EXPECT_EQ(c.offers[i].expanded, r.offers[i]);
      EXPECT_EQ(c.offers[i].from_protocols, r.from_protocols);
      // The expanded name begins with the driver's own spelling. For "TCP:hostC:5101" the driver
      // is "tcp", so the first 3 + 1 characters must be "tcp:".
      EXPECT_EQ(c.offers[i].expanded.substr(0, c.offers[i].driver.size() + 1), c.offers[i].driver + ":");
    }
  }

  // The first non-NULL result ends the walk.
  Collector first;
  first.stop_after = 1;
  // Two protocols could complete this name, but the collector returns itself at the first, so the
  // tcp completion is not offered.
  EXPECT_EQ(TipcLinkNameExpandTraverse("_node", "QSserver", local_tcp.head(), collect, &first), &first);
  ASSERT_EQ(first.offers.size(), 1u);
  EXPECT_EQ(first.offers[0].expanded, "local:hostA:QSSERVER");
}

// These names yield no offer and do not end with the end-of-traversal number either. The table
// separates malformed names, which set an error, from names whose driver or default does not
// exist, which set none.
TEST_F(LinkTest, NamesThatCannotBeCompleted) {
  Protocols tcp({"tcp"});
  struct Row {
    const char *name;
    const char *logical;
    bool with_protocols;
    T_INT4 err;  // -1: the error number is left alone
  } rows[] = {
      {"hostB:5101", "QSserver", true, -1},  // "hostB" is taken as a driver and there is none
      {"tcp:", "QSserver", true, T_ERR_VAL_INVALID},
      {"tcp:hostB:", "QSserver", true, T_ERR_VAL_INVALID},
      {"hostB", "QSserver", false, T_ERR_VAL_INVALID},
      {"tcp", "Nobody", true, -1},
      {"tcp:hostB", "Nobody", true, -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Collector c;
    // An unusual value rather than 0, so that "left alone" can be told from "reset to 0".
    TutErrNumSet(12345);
    // In the "tcp" as "Nobody" row the driver is named, so the protocol list does not come into
    // play. The missing default ends the call without an error number, unlike "hostB" as "Nobody"
    // in the test above.
    EXPECT_EQ(TipcLinkNameExpandTraverse(r.name, r.logical, r.with_protocols ? tcp.head() : nullptr, collect, &c),
              nullptr);
    EXPECT_EQ(TutErrNumGet(), r.err == -1 ? 12345 : r.err);
    EXPECT_TRUE(c.offers.empty());
  }
  // The collector argument is null here, so `collect` would crash if it were called. The null name
  // has to be refused before that.
  EXPECT_EQ(TipcLinkNameExpandTraverse(nullptr, "QSserver", nullptr, collect, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcLinkNameExpandTraverse("tcp", "QSserver", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(LinkTest, NamesCompare) {
  struct Row {
    const char *a;
    const char *b;
    bool same;
  } rows[] = {
      {"TCP:hostA:5101", "tcp:HOSTA:5101", true},
      {"tcp:hostA:5101", "tcp:hostA:5103", false},
      {"tcp:127.0.0.1:5101", "tcp:localhost:5101", true},
      {"local:hostA:QSSERVER", "LOCAL:HOSTA:qsserver", true},
      {"local:hostA:QSSERVER", "local:hostB:QSSERVER", false},
      {"local:hostA:X", "tcp:hostA:X", false},
      // Runs of colons are one separator; text after the address is ignored.
      {":::tcp:::hostA::5101", "tcp:hostA:5101", true},
      {"tcp:hostA:5101:whatever", "tcp:hostA:5101", true},
      // No translation of `_node` here.
      {"local:_node:QSSERVER", "local:hostA:QSSERVER", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.a) + " ~ " + r.b);
    // Starts as the opposite of the expected answer, so a call that succeeds without storing a
    // result fails the check.
    T_BOOL same = !r.same;
    // The return value says whether both names could be read. Whether they are equal comes back
    // through the pointer, so "different" is still a successful call.
    ASSERT_TRUE(TipcLinkNameCompare(r.a, r.b, &same));
    EXPECT_EQ(same, r.same ? T_TRUE : T_FALSE);
  }
  // A comparison needs driver, node and address. As a run of colons is one separator, "tcp::" has
  // a single part and ":::" has none. Each bad name is tried on both sides.
  for (const char *bad : {"tcp:hostA", "tcp", "", ":::", "tcp::"}) {
    SCOPED_TRACE(bad);
    T_BOOL same = T_TRUE;
    EXPECT_FALSE(TipcLinkNameCompare(bad, "tcp:hostA:5101", &same));
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
    EXPECT_FALSE(TipcLinkNameCompare("tcp:hostA:5101", bad, &same));
  }
  T_BOOL same;
  EXPECT_FALSE(TipcLinkNameCompare("tcp:a:1", nullptr, &same));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// Two kinds of refusal are told apart: an unusable name or address gives T_ERR_VAL_INVALID, and a
// well-formed name of a driver without links gives T_ERR_TYPE_INVALID. Port 65536 is one above the
// largest port.
TEST_F(LinkTest, CreateCallsRefuseBadNames) {
  struct Row {
    const char *name;
    bool server;
    T_INT4 err;
  } rows[] = {
      {"tcp::5101", false, T_ERR_VAL_INVALID},
      {"tcp:hostA", false, T_ERR_VAL_INVALID},
      {"nosuch:hostA:1", false, T_ERR_VAL_INVALID},
      {"nosuch:_node:1", true, T_ERR_VAL_INVALID},
      // A server link only on this node.
      {"local:otherhost:QSSERVER", true, T_ERR_VAL_INVALID},
      // A local client only to this node, refused before any socket is made.
      {"local:otherhost:QSSERVER", false, T_ERR_VAL_INVALID},
      // Local addresses name sockets inside the socket directory only.
      {"local:_node:../escape", true, T_ERR_VAL_INVALID},
      {"local:_node:a/b", false, T_ERR_VAL_INVALID},
      {"local:_node:..", true, T_ERR_VAL_INVALID},
      // Ports.
      {"tcp:_node:51x1", true, T_ERR_VAL_INVALID},
      {"tcp:_node:65536", true, T_ERR_VAL_INVALID},
      {"tcp:localhost:70000", false, T_ERR_VAL_INVALID},
      // No links over these two.
      {"udp_broadcast:_node:5101", true, T_ERR_TYPE_INVALID},
      {"udp_broadcast:hostA:5101", false, T_ERR_TYPE_INVALID},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TutErrNumSet(0);
    T_IPC_LINK link = r.server ? TipcLinkCreateServer(r.name) : TipcLinkCreateClient(r.name);
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(TutErrNumGet(), r.err);
  }
  // The error alone would not show that the refusal came early enough, so this checks that nothing
  // was created outside the socket directory.
  EXPECT_FALSE(std::filesystem::exists(path("escape")));
  EXPECT_EQ(TipcLinkCreateServer(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// The driver exists and its names are valid, so the failure is reported as a system error:
// T_ERR_C, with the cause in the separate C error number.
TEST_F(LinkTest, DecnetIsNotAvailable) {
  qstest::OutputCapture out;
  for (bool server : {true, false}) {
    SCOPED_TRACE(server);
    T_IPC_LINK link = server ? TipcLinkCreateServer("decnet:_node:QSSERVER") : TipcLinkCreateClient("decnet:hostB:X");
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(TutErrNumGet(), T_ERR_C);
    EXPECT_EQ(TutErrNumGetC(), EPROTONOSUPPORT);
  }
  // Its names still complete.
  Collector c;
  EXPECT_EQ(TipcLinkNameExpandTraverse("decnet", "QSserver", nullptr, collect, &c), nullptr);
  ASSERT_EQ(c.offers.size(), 1u);
  EXPECT_EQ(c.offers[0].expanded, "decnet:hostA:QSSERVER");
}

// Text is accepted as a number from 0 to 65535 or as a service name, and empty text means port 0.
// "99999999999" does not fit 32 bits and must be refused, not wrapped into range. The "ssh" row
// relies on the service database of the machine.
TEST_F(LinkTest, ServicesAndNumbersAsPorts) {
  struct Row {
    const char *text;
    bool ok;
    T_INT4 port;
  } rows[] = {
      {"5101", true, 5101}, {"0", true, 0},      {"", true, 0},          {"65535", true, 65535}, {"ssh", true, 22},
      {"51x1", false, 0},   {"65536", false, 0}, {"99999999999", false, 0}, {"-1", false, 0},    {"no-such-service", false, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    // Starting at -1 shows that the rows expecting 0 really had a port stored.
    T_INT4 port = -1;
    EXPECT_EQ(TipcLinkSocketParsePort(r.text, &port), r.ok ? T_TRUE : T_FALSE);
    if (r.ok) {
      EXPECT_EQ(port, r.port);
    } else {
      EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
    }
  }
  EXPECT_FALSE(TipcWinLinkSocketSetMultiplex());
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
}

// A driver that counts the calls that reach it, to show which calls the generic layer makes.
struct Counts {
  int send = 0, recv = 0, check = 0, destroy = 0, block = 0;
};
// Global because the driver functions below are lambdas without captures and have no other place
// to count. A test has to reset it before use.
Counts g_counts;

// The driver is registered on the first call and reused later, since a second create under the
// same name would fail.
T_IPC_LINK counting_link() {
  T_IPC_LINK_DRIVER d = TipcLinkDriverLookup("counting");
  if (d == nullptr) {
    d = TipcLinkDriverCreate(
        "counting", 0, 0, qstest::pair_create_server, qstest::pair_create_client, TipcLinkSocketAcceptClient,
        [](T_IPC_LINK l) -> T_BOOL {
          // Releases the device and then reports failure on purpose, so that a test can see what
          // the generic destroy does with a failing driver.
          ++g_counts.destroy;
          T_FREE(l->device, "pair link device");
          TutErrNumSet(T_ERR_C);
          return T_FALSE;
        },
        [](T_IPC_LINK, T_IO_CHECK_MODE, T_REAL8) -> T_BOOL {
          ++g_counts.check;
          return T_TRUE;
        },
        [](T_IPC_LINK, T_PTR, T_INT4 n) -> T_INT4 {
          // Claims that all n bytes were sent without touching them, so the count alone tells
          // whether the call got here.
          ++g_counts.send;
          return n;
        },
        [](T_IPC_LINK, T_PTR, T_INT4 n) -> T_INT4 {
          ++g_counts.recv;
          return n;
        },
        [](T_IPC_LINK l, T_BOOL mode) -> T_BOOL {
          ++g_counts.block;
          // The driver function stores the mode in the link itself. Without this the mode read
          // back later would still be T_TRUE.
          l->block_mode = mode;
          return T_TRUE;
        },
        TipcLinkSocketGetMultiplexSource, nullptr, nullptr);
  }
  // The address 99 is the descriptor number that the multiplex source reports later. It need not
  // be open, because the counting functions do not use it.
  return TipcLinkCreateClient("counting:_node:99");
}

TEST_F(LinkTest, GenericCallsCheckArgumentsBeforeTheDriver) {
  g_counts = {};
  T_IPC_LINK link = counting_link();
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link->name, "counting:_node:99");
  EXPECT_EQ(link->block_mode, T_TRUE);
  char buf[8] = {};
  // Zero bytes is a successful call that ends in the generic layer, while -1 bytes is an error.
  EXPECT_EQ(TipcLinkSend(link, buf, 0), 0);
  EXPECT_EQ(TipcLinkRecv(link, buf, 0), 0);
  EXPECT_EQ(TipcLinkSend(link, buf, -1), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_EQ(TipcLinkRecv(link, nullptr, 4), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcLinkSend(nullptr, buf, 4), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  // A negative timeout is refused at -0.5, yet exactly -1.0 is accepted further down.
  EXPECT_FALSE(TipcLinkCheck(link, T_IO_CHECK_READ, -0.5));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TipcLinkCheck(link, static_cast<T_IO_CHECK_MODE>(2), 1.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TipcLinkSetBlockMode(link, 2));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  // Unlike TipcLinkRecv, which returns 0 for zero bytes, the receive with a timeout refuses a
  // count of 0.
  EXPECT_EQ(TipcLinkRecvTimeout(link, buf, 0, 1.0), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  EXPECT_EQ(TipcLinkRecvAll(link, buf, -3), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  // The counters can only grow, so a sum of 0 proves that none of the calls above reached the
  // driver functions.
  EXPECT_EQ(g_counts.send + g_counts.recv + g_counts.check + g_counts.block, 0);

  EXPECT_EQ(TipcLinkSend(link, buf, 8), 8);
  EXPECT_TRUE(TipcLinkCheck(link, T_IO_CHECK_WRITE, -1.0));
  EXPECT_TRUE(TipcLinkSetBlockMode(link, T_FALSE));
  T_BOOL mode = T_TRUE;
  ASSERT_TRUE(TipcLinkGetBlockMode(link, &mode));
  EXPECT_EQ(mode, T_FALSE);
  EXPECT_EQ(g_counts.send, 1);
  EXPECT_EQ(g_counts.check, 1);
  EXPECT_EQ(g_counts.block, 1);

  T_PTR prop = buf;
  ASSERT_TRUE(TipcLinkGetUserProp(link, &prop));
  EXPECT_EQ(prop, nullptr);
  T_IPC_LINK_DRIVER driver = nullptr;
  ASSERT_TRUE(TipcLinkGetDriver(link, &driver));
  EXPECT_EQ(driver, TipcLinkDriverLookup("counting"));
  T_INT4 fd = -1;
  ASSERT_TRUE(TipcLinkGetMultiplexSource(link, &fd));
  EXPECT_EQ(fd, 99);

  // The link goes even when the driver's destroy fails; its result is passed on.
  EXPECT_FALSE(TipcLinkDestroy(link));
  EXPECT_EQ(g_counts.destroy, 1);
}

TEST_F(LinkTest, ReceiveWithTimeoutKeepsWhatArrived) {
  qstest::RawPeer peer;
  ASSERT_NE(peer.link, nullptr);
  char data[40];
  // Each byte has a different value, so bytes that arrive shifted or out of order would show in
  // the comparison.
  for (int i = 0; i < 40; ++i) data[i] = static_cast<char>(i);
  ASSERT_TRUE(peer.write_raw(data, 10));
  char got[40] = {};
  // Asked for 40 bytes with 10 available, the call returns 10 and sets the timeout error as well.
  // A caller has to look at the count first, because the error number alone does not mean that
  // nothing came.
  EXPECT_EQ(TipcLinkRecvTimeout(peer.link, got, 40, 0.05), 10);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_EQ(std::memcmp(got, data, 10), 0);
  // Nothing at all: -1 with the timeout.
  EXPECT_EQ(TipcLinkRecvTimeout(peer.link, got, 40, 0.0), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);

  // RecvAll stops at the end of the stream with what it read.
  ASSERT_TRUE(peer.write_raw(data, 4));
  // Closing after the write leaves the 4 bytes readable, so the first RecvAll returns them and the
  // next finds only the end of the stream.
  peer.close_raw();
  EXPECT_EQ(TipcLinkRecvAll(peer.link, got, 10), 4);
  EXPECT_EQ(TipcLinkRecvAll(peer.link, got, 10), -1);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_FILE);
}

TEST_F(LinkTest, OverallDeadlineBoundsATricklingPeer) {
  // Every piece arrives well inside its own wait, but the whole read has one budget: the waits
  // run out once the deadline has passed.
  qstest::RawPeer peer;
  ASSERT_NE(peer.link, nullptr);
  qs::Deadline deadline(0.0);
  // The deadline has to be over before the call below, otherwise the result would depend on
  // timing.
  ASSERT_TRUE(qstest::wait_until([&] { return deadline.passed(); }));
  ASSERT_TRUE(peer.write_raw("abc", 3));
  char got[8];
  // The 30 seconds are the wait for a single piece. If the expired deadline were ignored, the call
  // would sit that long waiting for the 5 missing bytes. The 3 that are already there are still
  // read and returned.
  EXPECT_EQ(qs::ipc::link_recv_wait(peer.link, got, 8, 30.0, &deadline), 3);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
}

}  // namespace
