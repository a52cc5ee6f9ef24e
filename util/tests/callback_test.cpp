// Callback types and callback lists: order, merging, and changes made from inside a call.
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;
using Log = std::vector<std::string>;

// A callback's argument: its name, what it does when it runs, and where it reports.
struct Probe {
  // Goes into the log on each run, so a test can state the expected order as a list of names.
  std::string name;
  Log *log = nullptr;
  // May be empty. It runs after the name is logged and runs is raised, so an action sees self.runs
  // == 1 on its first run. Many actions act at that count alone, which leaves the second call to
  // show the settled list.
  std::function<void(Probe &, T_CB_DATA)> action;
  // Has to be filled in before the callback can run, because probe_cb compares it with the
  // callback named in the call data.
  T_CB cb = nullptr;
  int runs = 0;
};

// Logging and counting come before the action, which may start a nested call: the names logged by
// that call then follow this one. The argument must point to a Probe that is still alive, even if
// the action destroys the callback itself.
void probe_cb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto *p = static_cast<Probe *>(arg);
  EXPECT_EQ(data->cb, p->cb) << p->name << ": the call data names the running callback";
  p->log->push_back(p->name);
  ++p->runs;
  if (p->action) p->action(*p, data);
}

// A second function with no effect, for tests that need a callback which is not a probe or that
// never call the list. It accepts a null argument, which probe_cb would not.
void other_cb(T_PTR, T_CB_DATA, T_PTR) {}

// Builds expected text with the C library's own formatting, so that %p spells addresses in the
// platform's way. The result is cut at 1023 characters.
std::string qs_format(const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Callback types live for the process: every test takes numbers of its own.
T_CB_TYPE new_type(T_INT4 glob_flag = T_CB_GLOBALS_OK, T_INT4 local_flag = T_CB_INDIRECT) {
  // Numbers count up from 5000. Tests that choose their own numbers use negative ones, so the two
  // cannot meet.
  static T_INT4 next = 5000;
  T_CB_TYPE type = TutCbTypeCreate(next++, nullptr);
  EXPECT_NE(type, nullptr);
  TutCbTypeSetGlobFlag(type, glob_flag);
  TutCbTypeSetLocalFlag(type, local_flag);
  return type;
}

// Ties callbacks to named probes. add and add_typed create a probe with its callback, call and
// call_type run a list and return the names that ran, and order reads the list without running it.
// A test normally adds callbacks, gives some probes an action and compares the returned log with
// the expected names.
class CbTest : public QsTest {
 public:
  Log log;
  std::deque<Probe> probes;  // stable addresses
  std::map<std::string, Probe *> by_name;
  // Its address stands in for the object that owns the lists; the value is not used.
  int object = 0;

  Probe &probe(const std::string &name) {
    // Callbacks keep the address of their Probe as argument. Appending to a deque leaves
    // references to its elements valid, even when an action adds a probe in the middle of a call;
    // a vector could move them.
    probes.push_back(Probe{name, &log, {}, nullptr, 0});
    // A name used twice refers to the newer probe, although the older one lives on in the deque.
    by_name[name] = &probes.back();
    return probes.back();
  }
  // An unknown name throws instead of adding an empty entry, so a misspelt probe is noticed.
  Probe &p(const std::string &name) { return *by_name.at(name); }
  // A callback created, then given its priority, as callers do.
  T_CB add(T_CB_LIST list, const std::string &name, T_INT2 priority) {
    Probe &pr = probe(name);
    // The handle is stored straight away, since probe_cb checks it as soon as the callback runs.
    pr.cb = TutCbListCbCreate(list, probe_cb, &pr);
    EXPECT_NE(pr.cb, nullptr);
    EXPECT_TRUE(TutCbSetPriority(pr.cb, priority));
    return pr.cb;
  }
  T_CB add_typed(T_CB_TYPE type, T_PTR obj, const std::string &name, T_INT2 priority) {
    Probe &pr = probe(name);
    // A null obj makes the callback global for the type; otherwise it goes into that object's
    // list.
    pr.cb = TutCbTypeCbCreate(type, obj, probe_cb, &pr);
    EXPECT_NE(pr.cb, nullptr);
    EXPECT_TRUE(TutCbSetPriority(pr.cb, priority));
    return pr.cb;
  }
  Log call(T_CB_LIST list) {
    // Clearing the log here means that an action must not use this helper for a nested call: the
    // names logged so far would be lost. Such actions call the library function directly.
    log.clear();
    T_CB_DATA_STRUCT data{nullptr};
    EXPECT_TRUE(TutCbListCall(list, &object, &data));
    return log;
  }
  Log call_type(T_CB_TYPE type, T_PTR obj) {
    log.clear();
    // Starts with no callback named; the library has to fill in the running one, which probe_cb
    // verifies.
    T_CB_DATA_STRUCT data{nullptr};
    EXPECT_TRUE(TutCbTypeCall(type, obj, &data));
    return log;
  }
  // The names in list order.
  Log order(T_CB_LIST list) {
    Log names;
    TutCbListTraverse(
        list,
        [](T_CB_LIST, T_CB cb, T_PTR arg) -> T_PTR {
          // Each argument is taken to be a Probe, so this helper works only on lists made up of
          // probes.
          T_PTR a = nullptr;
          TutCbGetArgument(cb, &a);
          static_cast<Log *>(arg)->push_back(static_cast<Probe *>(a)->name);
          // Returning null lets the traversal go on to the next callback.
          return nullptr;
        },
        &names);
    return names;
  }
};

// Traced for priorities 5, 10, 5, 0, 10: the tens come first in the order they were created (2,
// 5), then the fives (1, 3), then the zero (4). The last case covers both ends of the two-byte
// range.
TEST_F(CbTest, DescendingPriorityFirstInFirstOut) {
  struct Case {
    std::vector<int> priorities;  // in creation order, named 1, 2, ...
    Log order;
  } cases[] = {
      {{5, 10, 5, 0, 10}, {"2", "5", "1", "3", "4"}},
      {{0, 0, 0}, {"1", "2", "3"}},
      {{1, 2, 3}, {"3", "2", "1"}},
      {{-3, 7, -3, 7, -32768, 32767}, {"6", "2", "4", "1", "3", "5"}},
  };
  for (const auto &c : cases) {
    T_CB_LIST list = TutCbListCreate(new_type(), &object);
    for (size_t i = 0; i < c.priorities.size(); ++i) add(list, std::to_string(i + 1), static_cast<T_INT2>(c.priorities[i]));
    EXPECT_EQ(call(list), c.order);
    // Walking the list must agree with calling it, which shows that the order is held in the list
    // itself and not worked out during the call.
    EXPECT_EQ(order(list), c.order);
    TutCbListDestroy(list);
  }
}

// The direct call of a list's one callback: only a list of exactly that function runs it, as a
// list call would (the data names the callback); anything else calls nothing.
TEST_F(CbTest, TheSoleCallbackOfAFunctionIsCalledDirectly) {
  T_CB_TYPE type = new_type();
  // The cases separate the two conditions. One callback of another function has the right count
  // but the wrong function; two probes have the right function but the wrong count.
  struct Case {
    const char *what;
    std::vector<std::string> names;  // probes in the list
    bool other_too;                  // a callback of another function as well
    bool called;
  } cases[] = {
      {"empty list", {}, false, false},
      {"one probe", {"a"}, false, true},
      {"one of another function", {}, true, false},
      {"two probes", {"a", "b"}, false, false},
      {"a probe and another function", {"a"}, true, false},
  };
  for (const Case &c : cases) {
    T_CB_LIST list = TutCbListCreate(type, nullptr);
    ASSERT_NE(list, nullptr);
    for (const std::string &n : c.names) add(list, n, 0);
    if (c.other_too) {
      ASSERT_NE(TutCbListCbCreate(list, other_cb, nullptr), nullptr);
    }
    log.clear();
    T_CB_DATA_STRUCT data{nullptr};
    EXPECT_EQ(qs::cb_list_call_sole(list, probe_cb, &object, &data), c.called) << c.what;
    // When the direct call declines, nothing may have run, so a caller could still fall back on
    // the ordinary list call without running a callback twice.
    EXPECT_EQ(log, c.called ? c.names : Log{}) << c.what;
    EXPECT_TRUE(TutCbListDestroy(list));
  }
  T_CB_DATA_STRUCT data{nullptr};
  // A missing list counts as one without a callback: the answer is false.
  EXPECT_FALSE(qs::cb_list_call_sole(nullptr, probe_cb, &object, &data));
}

TEST_F(CbTest, ReprioritisingMovesBehindEquals) {
  T_CB_LIST list = TutCbListCreate(new_type(), &object);
  add(list, "a", 5);
  add(list, "b", 5);
  add(list, "c", 1);
  EXPECT_TRUE(TutCbSetPriority(p("a").cb, 5));  // the same priority: stays in place
  EXPECT_EQ(order(list), (Log{"a", "b", "c"}));
  // Traced: c rises to 5 and joins behind its equals, giving a, b, c. Lowering a to 4 puts it
  // last, and raising it back to 5 leaves it there, because it now arrives after b and c. The
  // result is b, c, a.
  TutCbSetPriority(p("c").cb, 5);
  TutCbSetPriority(p("a").cb, 4);
  TutCbSetPriority(p("a").cb, 5);
  EXPECT_EQ(order(list), (Log{"b", "c", "a"}));
  T_INT2 pri = 0;
  EXPECT_TRUE(TutCbGetPriority(p("a").cb, &pri));
  EXPECT_EQ(pri, 5);
  TutCbListDestroy(list);
}

// Each case changes the list from inside a callback; the table gives what the call that
// made the change runs and what the next call runs.
TEST_F(CbTest, ChangesDuringACall) {
  struct Case {
    const char *name;
    // Created in this order with these priorities, before arm runs.
    std::vector<std::pair<const char *, int>> cbs;
    // Gives the probes their actions. It receives the fixture as a parameter because the table is
    // built without capturing anything.
    std::function<void(CbTest &, T_CB_LIST)> arm;
    // The names run by the call in which the change happens, and by the one after it.
    Log during, next;
  } cases[] = {
      {"destroys itself",
       {{"A", 0}, {"B", 0}, {"C", 0}},
       [](CbTest &t, T_CB_LIST) { t.p("B").action = [](Probe &self, T_CB_DATA d) { TutCbDestroy(d->cb); }; },
       {"A", "B", "C"},
       {"A", "C"}},
      {"destroys a later one",
       {{"A", 3}, {"B", 2}, {"C", 1}},
       [](CbTest &t, T_CB_LIST) {
         // C is still ahead of the running callback, so it must not run at all. The check of runs
         // matters in the second call, where C's handle no longer refers to a living callback.
         t.p("A").action = [&t](Probe &self, T_CB_DATA) {
           if (self.runs == 1) TutCbDestroy(t.p("C").cb);
         };
       },
       {"A", "B"},
       {"A", "B"}},
      {"destroys an earlier one",
       {{"A", 3}, {"B", 2}, {"C", 1}},
       [](CbTest &t, T_CB_LIST) {
         // A has already run, and removing it must not make the call lose its place: C still
         // follows.
         t.p("B").action = [&t](Probe &self, T_CB_DATA) {
           if (self.runs == 1) TutCbDestroy(t.p("A").cb);
         };
       },
       {"A", "B", "C"},
       {"B", "C"}},
      {"creates one of higher priority",
       {{"A", 5}, {"B", 3}},
       [](CbTest &t, T_CB_LIST list) {
         // X enters in front of the running callback, a part of the list the call has already
         // passed, so it first runs in the next call.
         t.p("B").action = [&t, list](Probe &self, T_CB_DATA) {
           if (self.runs == 1) t.add(list, "X", 10);
         };
       },
       {"A", "B"},
       {"X", "A", "B"}},
      {"creates one of lower priority",
       {{"A", 5}, {"B", 3}},
       [](CbTest &t, T_CB_LIST list) {
         // X lands behind the running callback, where the call has yet to go, so it runs in this
         // same call.
         t.p("A").action = [&t, list](Probe &self, T_CB_DATA) {
           if (self.runs == 1) t.add(list, "X", 1);
         };
       },
       {"A", "B", "X"},
       {"A", "B", "X"}},
      {"creates one of its own priority",
       {{"A", 5}, {"B", 5}},
       [](CbTest &t, T_CB_LIST list) {
         // A newcomer goes behind its equals, so X ends up after B as well and is still reached.
         t.p("A").action = [&t, list](Probe &self, T_CB_DATA) {
           if (self.runs == 1) t.add(list, "X", 5);
         };
       },
       {"A", "B", "X"},
       {"A", "B", "X"}},
      {"lowers its own priority and runs again",
       {{"A", 5}, {"B", 3}, {"C", 1}},
       [](CbTest &t, T_CB_LIST) {
         // Going from 5 to 2 moves A between B at 3 and C at 1. The call meets it there a second
         // time, which makes A, B, A, C. A callback that changes its own priority has to allow for
         // this.
         t.p("A").action = [](Probe &self, T_CB_DATA d) {
           if (self.runs == 1) TutCbSetPriority(d->cb, 2);
         };
       },
       {"A", "B", "A", "C"},
       {"B", "A", "C"}},
      {"raises its own priority",
       {{"A", 5}, {"B", 3}, {"C", 1}},
       [](CbTest &t, T_CB_LIST) {
         // B moves to the front while it runs. The call goes on with C, which followed B before
         // the move, and does not start again from B's new place.
         t.p("B").action = [](Probe &self, T_CB_DATA d) {
           if (self.runs == 1) TutCbSetPriority(d->cb, 10);
         };
       },
       {"A", "B", "C"},
       {"B", "A", "C"}},
      {"moves a later one to the front",
       {{"A", 5}, {"B", 3}, {"C", 1}},
       [](CbTest &t, T_CB_LIST) {
         // C jumps from ahead of the running callback to behind it, so this call misses C
         // altogether, although it was neither run nor destroyed.
         t.p("A").action = [&t](Probe &self, T_CB_DATA) {
           if (self.runs == 1) TutCbSetPriority(t.p("C").cb, 10);
         };
       },
       {"A", "B"},
       {"C", "A", "B"}},
      {"stops the call",
       {{"A", 3}, {"B", 2}, {"C", 1}},
       [](CbTest &t, T_CB_LIST list) {
         // The stop applies to the call in progress and leaves no trace: the next call runs the
         // whole list.
         t.p("B").action = [list](Probe &self, T_CB_DATA) {
           if (self.runs == 1) {
             EXPECT_TRUE(TutCbListStopCall(list));
           }
         };
       },
       {"A", "B"},
       {"A", "B", "C"}},
      {"calls the list again",
       {{"A", 3}, {"B", 2}, {"C", 1}},
       [](CbTest &t, T_CB_LIST list) {
         // The first run of B starts a complete inner call, in which B returns early because its
         // count is then 2. The inner call logs A, B, C, and then the outer one finishes with its
         // own C. Depth is back to 1 once the inner call returns.
         t.p("B").action = [&t, list](Probe &self, T_CB_DATA) {
           if (self.runs != 1) return;
           EXPECT_EQ(TutCbListGetDepth(list), 1);
           T_CB_DATA_STRUCT inner{nullptr};
           TutCbListCall(list, &t.object, &inner);
           EXPECT_EQ(TutCbListGetDepth(list), 1);
         };
         // C runs for the first time inside the inner call, where two calls are active on the
         // list.
         t.p("C").action = [list](Probe &self, T_CB_DATA) {
           if (self.runs == 1) {
             EXPECT_EQ(TutCbListGetDepth(list), 2);
           }
         };
       },
       {"A", "B", "A", "B", "C", "C"},
       {"A", "B", "C"}},
      {"destroys another one inside a nested call",
       {{"A", 3}, {"B", 2}, {"C", 1}},
       [](CbTest &t, T_CB_LIST list) {
         // B gives A a new action and then calls the list again. A, in its second run, destroys C,
         // which the outer call has not reached either. Both calls must therefore do without C,
         // leaving A, B, A, B.
         t.p("B").action = [&t, list](Probe &self, T_CB_DATA) {
           if (self.runs != 1) return;
           t.p("A").action = [&t](Probe &a, T_CB_DATA) {
             if (a.runs == 2) TutCbDestroy(t.p("C").cb);
           };
           T_CB_DATA_STRUCT inner{nullptr};
           TutCbListCall(list, &t.object, &inner);
         };
       },
       {"A", "B", "A", "B"},
       {"A", "B"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the old probes is possible because the list of the previous case, whose callbacks
    // pointed at them, has been destroyed by now.
    probes.clear();
    by_name.clear();
    T_CB_LIST list = TutCbListCreate(new_type(), &object);
    for (const auto &[name, pri] : c.cbs) add(list, name, static_cast<T_INT2>(pri));
    // Must follow the loop that adds the callbacks, since the actions are attached by looking
    // probes up by name.
    c.arm(*this, list);
    EXPECT_EQ(call(list), c.during);
    EXPECT_EQ(call(list), c.next);
    EXPECT_EQ(TutCbListGetDepth(list), 0);
    TutCbListDestroy(list);
  }
}

TEST_F(CbTest, DestroyingAListDuringItsCall) {
  T_CB_TYPE type = new_type(T_CB_NO_GLOBALS);
  add_typed(type, &object, "A", 3);
  add_typed(type, &object, "B", 2);
  add_typed(type, &object, "C", 1);
  T_CB_LIST list = nullptr;
  ASSERT_TRUE(TutCbTypeGetCbList(type, &object, &list));
  // During its own call a list can only be marked, so both requests answer false and the pointer
  // stays usable until the call ends. C is skipped because of the mark.
  p("B").action = [list](Probe &, T_CB_DATA) {
    EXPECT_FALSE(TutCbListDestroy(list));
    EXPECT_FALSE(TutCbListDestroy(list));  // still only marked
  };
  EXPECT_EQ(call_type(type, &object), (Log{"A", "B"}));
  T_CB_LIST after = nullptr;
  EXPECT_FALSE(TutCbTypeGetCbList(type, &object, &after));  // gone with the call
  EXPECT_EQ(call_type(type, &object), Log{});

  // From a nested call: the outer call stops after the callback that made the inner call.
  add_typed(type, &object, "D", 3);
  add_typed(type, &object, "E", 2);
  add_typed(type, &object, "F", 1);
  ASSERT_TRUE(TutCbTypeGetCbList(type, &object, &list));
  p("F").action = [list](Probe &, T_CB_DATA) { TutCbListDestroy(list); };
  // Traced: the outer call runs D and E; E's first run starts an inner call that runs D, E and F,
  // and F marks the list. The outer call would have gone on to F, but it stops when E returns, so
  // F appears once.
  p("E").action = [this, type](Probe &self, T_CB_DATA) {
    if (self.runs == 1) {
      T_CB_DATA_STRUCT inner{nullptr};
      TutCbTypeCall(type, &object, &inner);
    }
  };
  EXPECT_EQ(call_type(type, &object), (Log{"D", "E", "D", "E", "F"}));
  EXPECT_FALSE(TutCbTypeGetCbList(type, &object, &after));
}

TEST_F(CbTest, CallbacksCreatedWhileTheirListIsBeingDestroyedSurvive) {
  T_CB_TYPE type = new_type();
  add_typed(type, &object, "A", 1);
  // A marks the object's list and then asks the type for a new callback on the same object. N must
  // not be lost with the marked list, nor run in the present call.
  p("A").action = [this, type](Probe &self, T_CB_DATA) {
    if (self.runs != 1) return;
    EXPECT_FALSE(TutCbObjClear(type, &object));  // marked; destroyed when the call ends
    add_typed(type, &object, "N", 0);
  };
  add_typed(type, nullptr, "G", 1);
  // The same situation for the global list: M is added after the list has been marked. The first
  // call therefore runs A and G, the second N and M.
  p("G").action = [this, type](Probe &self, T_CB_DATA) {
    if (self.runs != 1) return;
    T_CB_LIST glob = nullptr;
    ASSERT_TRUE(TutCbTypeGetCbList(type, nullptr, &glob));
    EXPECT_FALSE(TutCbListDestroy(glob));
    add_typed(type, nullptr, "M", 0);
  };
  EXPECT_EQ(call_type(type, &object), (Log{"A", "G"}));
  EXPECT_EQ(call_type(type, &object), (Log{"N", "M"}));
  TutCbObjClear(type, &object);
  T_CB_LIST glob = nullptr;
  ASSERT_TRUE(TutCbTypeGetCbList(type, nullptr, &glob));
  EXPECT_TRUE(TutCbListDestroy(glob));
}

// A global list asked to be destroyed during a call goes when the call ends, and the type
// forgets it: later calls are not cut short by a mark left behind.
TEST_F(CbTest, GlobalListDestroyedDuringACall) {
  // Covers a type that runs global callbacks alone and one that combines them with the object's
  // own. The object has no list here, so in both cases the global callbacks are all there is to
  // run.
  for (T_INT4 flag : {T_CB_GLOBAL_ONLY, T_CB_GLOBALS_OK}) {
    SCOPED_TRACE(flag);
    T_CB_TYPE type = new_type(flag);
    add_typed(type, nullptr, "G1", 2);
    add_typed(type, nullptr, "G2", 1);
    T_CB_LIST glob = nullptr;
    ASSERT_TRUE(TutCbTypeGetCbList(type, nullptr, &glob));
    p("G1").action = [glob](Probe &self, T_CB_DATA) {
      if (self.runs == 1) {
        EXPECT_FALSE(TutCbListDestroy(glob));
      }
    };
    EXPECT_EQ(call_type(type, &object), Log{"G1"});
    T_CB_LIST now = nullptr;
    EXPECT_FALSE(TutCbTypeGetCbList(type, nullptr, &now));
    EXPECT_EQ(call_type(type, &object), Log{});

    // Fresh callbacks on the same type need a new list. It is called twice to show that neither
    // call is cut short by the earlier destruction.
    add_typed(type, nullptr, "H1", 2);
    add_typed(type, nullptr, "H2", 1);
    EXPECT_EQ(call_type(type, &object), (Log{"H1", "H2"}));
    EXPECT_EQ(call_type(type, &object), (Log{"H1", "H2"}));

    // Destroyed outside a call, the type forgets it as well.
    ASSERT_TRUE(TutCbTypeGetCbList(type, nullptr, &now));
    EXPECT_TRUE(TutCbListDestroy(now));
    EXPECT_FALSE(TutCbTypeGetCbList(type, nullptr, &now));
    EXPECT_EQ(call_type(type, &object), Log{});
  }
}

// Traced for object priorities 5 and 1 with global 5 and 3: o5 wins the tie against g5, then come
// g3 and o1. Within one side, equals keep the order in which they were created.
TEST_F(CbTest, MergedCallsObjectListWinsTies) {
  struct Case {
    std::vector<int> object_pri, global_pri;
    Log order;
  } cases[] = {
      {{5, 1}, {5, 3}, {"o5", "g5", "g3", "o1"}},
      {{2, 2}, {2}, {"o2", "o2b", "g2"}},
      {{0}, {9, 0}, {"g9", "o0", "g0"}},
      {{4, 3}, {}, {"o4", "o3"}},
      {{}, {4, 3}, {"g4", "g3"}},
  };
  for (const auto &c : cases) {
    probes.clear();
    by_name.clear();
    T_CB_TYPE type = new_type();
    // Names a probe after its side and priority, adding "b" to a repeat: two object callbacks at 2
    // become o2 and o2b. A third equal on one side would get the same "b" name again.
    auto name_of = [](const char *side, int pri, std::set<std::string> &used) {
      std::string n = side + std::to_string(pri);
      if (!used.insert(n).second) n += "b";
      return n;
    };
    std::set<std::string> used;
    for (int pri : c.object_pri) add_typed(type, &object, name_of("o", pri, used), static_cast<T_INT2>(pri));
    for (int pri : c.global_pri) add_typed(type, nullptr, name_of("g", pri, used), static_cast<T_INT2>(pri));
    EXPECT_EQ(call_type(type, &object), c.order);
    // The same through the merge call itself, when both lists exist.
    T_CB_LIST ol = nullptr, gl = nullptr;
    // Cases with one side empty have no list for that side, and the merge call requires both: in a
    // checked build a null list stops the program.
    if (TutCbTypeGetCbList(type, &object, &ol) && TutCbTypeGetCbList(type, nullptr, &gl)) {
      log.clear();
      T_CB_DATA_STRUCT data{nullptr};
      EXPECT_TRUE(TutCbMergeCall(ol, gl, &object, &data));
      EXPECT_EQ(log, c.order);
    }
    // Another object sees only the global callbacks.
    int other = 0;
    Log globals;
    // Keeps the global names in their expected order, which is what an object without callbacks of
    // its own should see.
    for (const auto &n : c.order)
      if (n[0] == 'g') globals.push_back(n);
    EXPECT_EQ(call_type(type, &other), globals);
    TutCbObjClear(type, &object);
  }
}

TEST_F(CbTest, ChangesDuringAMergedCall) {
  T_CB_TYPE type = new_type();
  add_typed(type, &object, "o3", 3);
  add_typed(type, &object, "o1", 1);
  add_typed(type, nullptr, "g2", 2);
  add_typed(type, nullptr, "g0", 0);
  // The object's list is cleared by its first callback: its other callbacks are skipped and
  // the global ones still run.
  p("o3").action = [this, type](Probe &self, T_CB_DATA) {
    if (self.runs == 1) {
      EXPECT_FALSE(TutCbObjClear(type, &object));
    }
  };
  EXPECT_EQ(call_type(type, &object), (Log{"o3", "g2", "g0"}));
  T_CB_LIST ol = nullptr;
  EXPECT_FALSE(TutCbTypeGetCbList(type, &object, &ol));

  // A stop from either list ends the merged call.
  add_typed(type, &object, "o1", 1);
  T_CB_LIST gl = nullptr;
  ASSERT_TRUE(TutCbTypeGetCbList(type, nullptr, &gl));
  p("g2").action = [gl](Probe &self, T_CB_DATA) {
    // g2 already ran once in the call above, so a count of 2 means the next call. The stop on the
    // global list also keeps o1 from running, though it belongs to the object's list; the call
    // after that is complete again.
    if (self.runs == 2) TutCbListStopCall(gl);
  };
  EXPECT_EQ(call_type(type, &object), (Log{"g2"}));
  EXPECT_EQ(call_type(type, &object), (Log{"g2", "o1", "g0"}));
  TutCbObjClear(type, &object);
}

TEST_F(CbTest, TypeCallFollowsTheGlobalFlag) {
  struct Case {
    T_INT4 flag;
    Log order;
  } cases[] = {
      {T_CB_GLOBAL_ONLY, {"g"}},
      {T_CB_NO_GLOBALS, {"o"}},
      {T_CB_GLOBALS_OK, {"o", "g"}},
  };
  for (const auto &c : cases) {
    probes.clear();
    by_name.clear();
    T_CB_TYPE type = new_type();
    add_typed(type, &object, "o", 1);
    add_typed(type, nullptr, "g", 0);
    // Set after both callbacks exist, because a type that allows no globals would have refused to
    // create "g".
    TutCbTypeSetGlobFlag(type, c.flag);
    EXPECT_EQ(call_type(type, &object), c.order) << c.flag;
    TutCbObjClear(type, &object);
  }
  T_CB_TYPE odd = new_type();
  add_typed(odd, nullptr, "g", 0);
  // 7 matches none of the known flags. The type call then runs nothing and prints a warning, but
  // it still reports success, as call_type checks.
  TutCbTypeSetGlobFlag(odd, 7);
  OutputCapture out;
  EXPECT_EQ(call_type(odd, &object), Log{});
  EXPECT_EQ(out.text(), "WARNING: Unexpected global flag (7) in TutCbTypeCall\n");
}

TEST_F(CbTest, StopOutsideACallAndErrorNumbers) {
  T_CB_TYPE type = new_type();
  T_CB_LIST list = TutCbListCreate(type, &object);
  // A marker value: finding 42 again later proves that the calls in between did not touch the
  // error number.
  TutErrNumSet(42);
  EXPECT_FALSE(TutCbListStopCall(list));
  EXPECT_EQ(TutErrNumGet(), 42);
  // Calling a type for an object without callbacks, or an unknown type, leaves the caller's
  // error number alone.
  T_CB_DATA_STRUCT data{nullptr};
  // Has no callbacks of any type. Calling for it counts as success, since there is simply nothing
  // to run.
  int bare = 0;
  EXPECT_TRUE(TutCbTypeCall(type, &bare, &data));
  EXPECT_TRUE(TutCbTypeNumCbCall(-987654, &bare, &data));
  EXPECT_EQ(TutErrNumGet(), 42);
  EXPECT_FALSE(TutCbTypeNumObjClear(-987654, &bare));
  EXPECT_EQ(TutCbTypeNumCbLookup(-987654, &bare, other_cb, nullptr), nullptr);
  EXPECT_FALSE(TutCbTypeNumCbDestroy(-987654, &bare, other_cb, nullptr));
  EXPECT_EQ(TutErrNumGet(), 42);
  // In contrast to the quiet failures above, a missing list or missing call data does set error 3,
  // the null pointer error.
  EXPECT_FALSE(TutCbListCall(nullptr, &object, &data));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TutCbListCall(list, &object, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_TRUE(TutCbListDestroy(list));
}

// A callback is identified within its list by its function and argument together. The same
// function may appear twice with different arguments, but the same pair may not.
TEST_F(CbTest, CallbacksAreUniquePerFunctionAndArgument) {
  T_CB_LIST list = TutCbListCreate(new_type(), &object);
  int a = 0, b = 0;
  T_CB first = TutCbListCbCreate(list, other_cb, &a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TutCbListCbCreate(list, other_cb, &a), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  T_CB second = TutCbListCbCreate(list, other_cb, &b);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(TutCbListCbLookup(list, other_cb, &b), second);
  EXPECT_EQ(TutCbListCbLookup(list, other_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);

  // Setting the argument it already has is refused like a duplicate, because the pair is already
  // in the list, held by this very callback.
  EXPECT_FALSE(TutCbSetArgument(first, &a));  // its present argument
  EXPECT_FALSE(TutCbSetArgument(first, &b));  // taken by the second
  int c = 0;
  EXPECT_TRUE(TutCbSetArgument(first, &c));
  T_PTR arg = nullptr;
  TutCbGetArgument(first, &arg);
  EXPECT_EQ(arg, &c);
  EXPECT_FALSE(TutCbSetFunction(second, other_cb));
  // Changing the function to probe_cb is harmless with an argument that is no Probe, since the
  // list is not called in this test.
  EXPECT_TRUE(TutCbSetFunction(second, probe_cb));
  T_CB_FUNC fn = nullptr;
  TutCbGetFunction(second, &fn);
  EXPECT_EQ(fn, probe_cb);
  EXPECT_TRUE(TutCbSetFunction(second, other_cb));

  T_CB_LIST got = nullptr;
  T_PTR owner = nullptr;
  T_CB_TYPE type = nullptr, list_type = nullptr;
  EXPECT_TRUE(TutCbGetList(first, &got));
  EXPECT_EQ(got, list);
  EXPECT_TRUE(TutCbGetOwner(first, &owner));
  EXPECT_EQ(owner, &object);
  EXPECT_TRUE(TutCbGetCbType(first, &type));
  EXPECT_TRUE(TutCbListGetType(list, &list_type));
  EXPECT_EQ(type, list_type);
  EXPECT_TRUE(TutCbListGetOwner(list, &owner));
  EXPECT_EQ(owner, &object);
  EXPECT_FALSE(TutCbGetOwner(first, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  TutCbListDestroy(list);
}

TEST_F(CbTest, TypeRegistry) {
  T_CB_TYPE t = TutCbTypeCreate(-7001, "Widget_Change");
  ASSERT_NE(t, nullptr);
  TutErrNumSet(42);
  // A number already in use gives null but no error, and the first type stays registered under it.
  EXPECT_EQ(TutCbTypeCreate(-7001, "again"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 42);
  EXPECT_EQ(TutCbTypeNumLookup(-7001), t);
  // The type's lobe holds each object's list: a whole pointer per object.
  EXPECT_EQ(TutLobeGetSize(TutLobeLookup(-7001)), static_cast<T_INT4>(sizeof(T_CB_LIST)));
  EXPECT_EQ(TutCbTypeNumLookup(-7002), nullptr);
  // Names are compared without regard to case, but as a whole: "widget" does not find
  // "Widget_Change".
  EXPECT_EQ(TutCbTypeLookup("widget_change"), t);
  EXPECT_EQ(TutCbTypeLookup("widget"), nullptr);
  T_CB_TYPE unnamed = TutCbTypeCreate(-7003, nullptr);
  // A type without a name must not be found under the text that a null pointer often prints as.
  EXPECT_EQ(TutCbTypeLookup("(null)"), nullptr);

  const char *name = nullptr;
  T_INT4 v = -1;
  EXPECT_TRUE(TutCbTypeGetName(t, &name));
  EXPECT_STREQ(name, "Widget_Change");
  EXPECT_TRUE(TutCbTypeGetName(unnamed, &name));
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(TutCbTypeGetNum(t, &v));
  EXPECT_EQ(v, -7001);
  EXPECT_TRUE(TutCbTypeGetGlobFlag(t, &v));
  // These are the flags of a type straight after its creation: 2 for the global one and 0 for the
  // local one.
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(TutCbTypeGetLocalFlag(t, &v));
  EXPECT_EQ(v, 0);
  // The local flag is checked, so 2 is refused with error 7, whereas the global flag below takes
  // 99 as it is.
  EXPECT_FALSE(TutCbTypeSetLocalFlag(t, 2));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_TRUE(TutCbTypeSetGlobFlag(t, 99));  // stored without a check
  TutCbTypeGetGlobFlag(t, &v);
  EXPECT_EQ(v, 99);
  // Types last as long as the process, so the odd value is replaced by the one the type started
  // with.
  TutCbTypeSetGlobFlag(t, 2);

  struct Found {
    T_CB_TYPE want;
    T_INT4 number;
  } found{unnamed, 0};
  // A non-null return ends the traversal and becomes its result. That is how the search hands back
  // the type it found, while its number travels through the argument.
  T_PTR r = TutCbTypeTraverse(
      [](T_INT4 number, T_CB_TYPE type, T_PTR arg) -> T_PTR {
        auto *f = static_cast<Found *>(arg);
        if (type != f->want) return nullptr;
        f->number = number;
        return type;
      },
      &found);
  EXPECT_EQ(r, unnamed);
  EXPECT_EQ(found.number, -7003);
}

TEST_F(CbTest, GlobalAndDirectRestrictions) {
  T_CB_TYPE no_glob = new_type(T_CB_NO_GLOBALS);
  EXPECT_EQ(TutCbCreateGlobal(no_glob, other_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 15);
  // Naming no object asks for a global callback by another route, so it meets the same refusal.
  EXPECT_EQ(TutCbTypeCbCreate(no_glob, nullptr, other_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 15);

  // A direct type: the object keeps its list in its own record.
  T_CB_TYPE direct = new_type(T_CB_NO_GLOBALS, T_CB_DIRECT);
  // For a direct type the list is created by itself and kept by the caller; calls that go through
  // the type refuse to create or find one for an object.
  T_CB_LIST own = TutCbListCreate(direct, &object);
  add(own, "d", 0);
  EXPECT_EQ(TutCbTypeCbCreate(direct, &object, other_cb, nullptr), nullptr);
  EXPECT_EQ(TutCbTypeCbListCreate(direct, &object), nullptr);
  EXPECT_EQ(call_type(direct, &object), Log{});  // the type's per-object calls do not apply
  EXPECT_EQ(call(own), Log{"d"});
  OutputCapture out;
  T_CB_LIST l = nullptr;
  EXPECT_FALSE(TutCbTypeGetCbList(direct, &object, &l));
  EXPECT_EQ(TutCbTypeCbLookup(direct, &object, probe_cb, &p("d")), nullptr);
  EXPECT_EQ(TutErrNumGet(), 15);
  // The number comes from new_type's counter, so the expected warnings have to be put together at
  // run time.
  T_INT4 num = 0;
  TutCbTypeGetNum(direct, &num);
  EXPECT_EQ(out.text(), "WARNING: TutCbTypeGetCbList: Attempted to look up local cblist, type: " + std::to_string(num) +
                            "\nWARNING: Attempted to use TutCbTypeCbLookup for local cb list (type: " +
                            std::to_string(num) + ")!\n");
  EXPECT_TRUE(TutCbListDestroy(own));

  // Indirect types: lists through the lobe, created on first use, looked up, cleared.
  T_CB_TYPE type = new_type();
  EXPECT_FALSE(TutCbTypeGetCbList(type, &object, &l));
  EXPECT_FALSE(TutCbObjClear(type, &object));
  EXPECT_EQ(TutCbTypeCbLookup(type, &object, other_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);
  T_CB_LIST made = TutCbTypeCbListCreate(type, &object);
  ASSERT_NE(made, nullptr);
  // Asking again returns the list that exists instead of a second one, and the callback created
  // below goes into that same list.
  EXPECT_EQ(TutCbTypeCbListCreate(type, &object), made);
  T_CB cb = TutCbTypeCbCreate(type, &object, other_cb, nullptr);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(TutCbTypeCbCreate(type, &object, other_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_EQ(TutCbTypeCbLookup(type, &object, other_cb, nullptr), cb);
  ASSERT_TRUE(TutCbTypeGetCbList(type, &object, &l));
  EXPECT_EQ(l, made);
  T_INT4 number = 0;
  TutCbTypeGetNum(type, &number);
  EXPECT_EQ(TutCbTypeNumCbLookup(number, &object, other_cb, nullptr), cb);
  EXPECT_TRUE(TutCbTypeNumCbDestroy(number, &object, other_cb, nullptr));
  EXPECT_EQ(TutCbTypeCbLookup(type, &object, other_cb, nullptr), nullptr);
  // Destroying the last callback did not remove the list: there is still an empty one here to
  // clear, so the first clear succeeds and the lookup after it finds nothing.
  EXPECT_TRUE(TutCbTypeNumObjClear(number, &object));
  EXPECT_FALSE(TutCbTypeGetCbList(type, &object, &l));
}

TEST_F(CbTest, Printing) {
  T_CB_TYPE type = TutCbTypeCreate(-7100, "printed");
  T_CB_LIST list = TutCbListCreate(type, &object);
  int arg = 0;
  T_CB cb = TutCbListCbCreate(list, other_cb, &arg);
  TutCbSetPriority(cb, 7);
  OutputCapture out;
  TutCbPrintType(type, TutOut);
  EXPECT_EQ(out.text(), qs_format("Callback Type Dump at %p, Type Number: -7100\nCallback type name: printed\n"
                                  "Global flag: globals_ok indirect\n",
                                  static_cast<void *>(type)));
  out.clear();
  TutCbPrintList(list, TutOut);
  // Built separately because the dump of a list repeats the dump of each callback after its
  // position.
  std::string cb_line = qs_format("Cb dump of %p Func: %p, arg: %p\n\tList: %p, pri: 7 Owner: %p, Type Num: -7100\n",
                                  static_cast<void *>(cb), reinterpret_cast<void *>(other_cb), static_cast<void *>(&arg),
                                  static_cast<void *>(list), static_cast<void *>(&object));
  EXPECT_EQ(out.text(), qs_format("Cb List Dump of %p Owner: %p, Type: -7100\nCurrent List has 1 entries:\n\t1 - ",
                                  static_cast<void *>(list), static_cast<void *>(&object)) +
                            cb_line + "Start thresh 0, current thresh: 0 Active: NO\n");

  T_CB_TYPE unnamed = TutCbTypeCreate(-7101, nullptr);
  TutCbTypeSetGlobFlag(unnamed, 0);
  TutCbTypeSetLocalFlag(unnamed, 1);
  out.clear();
  TutCbPrintType(unnamed, TutOut);
  EXPECT_NE(out.text().find("Callback type name: Unnamed\nGlobal flag: global_only direct\n"), std::string::npos);

  out.clear();
  T_INT2 v = 0;
  // The threshold calls print a warning and return false, yet the value is stored and read back.
  EXPECT_FALSE(TutCbListSetStartThresh(list, 3));
  EXPECT_FALSE(TutCbListGetStartThresh(list, &v));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(TutCbListSetCurrentThresh(list, 4));
  EXPECT_FALSE(TutCbListGetCurrentThresh(list, &v));
  EXPECT_EQ(v, 4);
  EXPECT_EQ(out.text(),
            "WARNING: TutCbListSetStartThresh not yet implemented\nWARNING: TutCbListGetStartThresh not yet implemented\n"
            "WARNING: TutListSetCurrentThresh not yet implemented\nWARNING: TutCbListGetCurrentThresh not yet implemented\n");
  TutCbListDestroy(list);
}

TEST_F(CbTest, DebugTraces) {
  T_CB_LIST list = TutCbListCreate(new_type(), &object);
  // Switched on after the list has been created and off again before it is destroyed, so the trace
  // covers just the three calls in between.
  TutGetDebugFlags()[T_DBG_CB] = 1;
  OutputCapture out;
  int a = 0;
  T_CB cb = TutCbListCbCreate(list, other_cb, &a);
  EXPECT_EQ(TutCbListCbCreate(list, other_cb, &a), nullptr);
  TutCbDestroy(cb);
  TutGetDebugFlags()[T_DBG_CB] = 0;
  std::string s = out.text();
  // rfind with position 0 matches at the very start alone, so this checks how the trace begins.
  EXPECT_EQ(s.rfind("in TutCbListCbCreate\nAfter insert:\nCb List Dump of ", 0), 0u) << s;
  EXPECT_NE(s.find("in TutCbListCbCreate\nTried to create an existing cb\nAfter remove:\nCb List Dump of "), std::string::npos)
      << s;
  EXPECT_NE(s.find("Current List has 0 entries:\n"), std::string::npos);
  TutCbListDestroy(list);
}

TEST_F(CbTest, MergeWithoutListsStopsCheckedBuild) {
  // Set before the death tests, whose child processes inherit it and abort on the fatal error.
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  T_CB_LIST list = TutCbListCreate(new_type(), &object);
  T_CB_DATA_STRUCT data{nullptr};
  // EXPECT_DEATH matches what the child writes to stderr, so stdout is redirected there first. The
  // failure happens in the child, and the list here remains usable.
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutCbMergeCall(nullptr, list, &object, &data)), "Assertion <objlist> failed");
  EXPECT_DEATH((qstest::stdout_to_stderr(), TutCbMergeCall(list, nullptr, &object, &data)), "Assertion <globlist> failed");
  TutCbListDestroy(list);
}

// Random changes from inside calls, checked against what must hold whatever happens: every
// call runs each callback at most once, runs every callback that lives through the whole
// call, and the list stays in descending order.  Meant for the sanitizer builds.
TEST_F(CbTest, RandomChangesDuringCalls) {
  // The seed is fixed, but pick walks a set ordered by address, so the victims chosen can still
  // differ between runs.
  std::mt19937 rng(20240611);
  T_CB_LIST list = TutCbListCreate(new_type(), &object);
  struct CallRecord {
    // Filled for one call: the callbacks living when it began, those destroyed while it was
    // active, and those it ran.
    std::set<const Probe *> at_start, destroyed, ran;
  };
  std::vector<CallRecord> calls;  // innermost last
  std::set<Probe *> live;
  // Returns null when nothing is left to choose. Stepping through the set takes time in proportion
  // to its size, which the limit of 40 keeps small.
  auto pick = [&]() -> Probe * {
    if (live.empty()) return nullptr;
    auto it = live.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng));
    return *it;
  };
  auto check_order = [&]() {
    // Starts at the largest two-byte value so that the first callback passes whatever its
    // priority.
    T_INT2 last = 32767;
    TutCbListTraverse(
        list,
        [](T_CB_LIST, T_CB cb, T_PTR arg) -> T_PTR {
          T_INT2 pri = 0;
          TutCbGetPriority(cb, &pri);
          auto *lastp = static_cast<T_INT2 *>(arg);
          EXPECT_LE(pri, *lastp);
          *lastp = pri;
          return nullptr;
        },
        &last);
  };
  // run_call and make are declared before they are defined because they reach each other: an
  // action made by make can start a call, and a call runs actions that make callbacks.
  std::function<void()> run_call;
  std::function<void(T_INT2)> make;
  int made = 0;
  make = [&](T_INT2 pri) {
    Probe &pr = probe("p" + std::to_string(made++));
    pr.cb = TutCbListCbCreate(list, probe_cb, &pr);
    TutCbSetPriority(pr.cb, pri);
    live.insert(&pr);
    // The action outlives this call of make, so it must not use pr or pri, which end with it. It
    // relies on self and on variables of the test body.
    pr.action = [&](Probe &self, T_CB_DATA) {
      // Running at most once holds because priorities are set when a callback is made and not
      // changed later. A callback that lowered its own could be met twice.
      EXPECT_TRUE(calls.back().ran.insert(&self).second) << self.name << " ran twice in one call";
      // Of ten values, 0 to 2 destroy, 3 to 5 create while fewer than 40 live, 6 starts a nested
      // call, and the rest change nothing.
      int what = std::uniform_int_distribution<int>(0, 9)(rng);
      if (what < 3) {  // destroy some callback, possibly itself
        if (Probe *victim = pick()) {
          TutCbDestroy(victim->cb);
          live.erase(victim);
          // Recorded for the outer calls as well, since a callback destroyed in an inner call may
          // also be missing from theirs.
          for (auto &c : calls) c.destroyed.insert(victim);
        }
      } else if (what < 6 && live.size() < 40) {
        make(static_cast<T_INT2>(std::uniform_int_distribution<int>(-5, 5)(rng)));
      } else if (what == 6 && calls.size() < 3) {
        run_call();
      }
      check_order();
    };
  };
  int nested = 0, runs = 0;
  run_call = [&]() {
    if (!calls.empty()) ++nested;
    CallRecord rec;
    rec.at_start.insert(live.begin(), live.end());
    calls.push_back(rec);
    T_CB_DATA_STRUCT data{nullptr};
    TutCbListCall(list, &object, &data);
    // Taken from the stack, because the actions wrote to the entry there and not to rec, which was
    // copied when it was pushed.
    CallRecord done = calls.back();
    calls.pop_back();
    runs += static_cast<int>(done.ran.size());
    for (const Probe *pr : done.at_start) {
      // Callbacks made during the call are not in at_start. Whether they run depends on where they
      // were inserted, so nothing is demanded of them.
      if (!done.destroyed.count(pr)) {
        EXPECT_TRUE(done.ran.count(pr)) << pr->name << " was skipped";
      }
    }
  };
  for (int i = 0; i < 12; ++i) make(static_cast<T_INT2>(std::uniform_int_distribution<int>(-5, 5)(rng)));
  for (int round = 0; round < 300; ++round) {
    run_call();
    // Refills the list before it dies out, so that later rounds still have callbacks to run and
    // destroy.
    if (live.size() < 5)
      for (int i = 0; i < 8; ++i) make(static_cast<T_INT2>(std::uniform_int_distribution<int>(-5, 5)(rng)));
  }
  EXPECT_GT(nested, 100);  // the run exercised what it is meant to
  EXPECT_GT(runs, 2000);
  // After 300 rounds with nested calls the depth must be back to zero; otherwise the destroy below
  // would only mark the list and return false.
  EXPECT_EQ(TutCbListGetDepth(list), 0);
  EXPECT_TRUE(TutCbListDestroy(list));
}

}  // namespace
