// The session dispatcher over raw descriptors: dispatch order, removal during a round, the ready
// list, timeouts and signals, descriptors beyond 1023, shared descriptors, exception
// conditions, plain files and fork.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "ipctest.h"
#include "connpair.h"
#include "pairlink.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

// Fixture that gives each test a fresh session and a list of descriptors to close afterwards. A
// test that lets its session be destroyed must set session_ to null, or TearDown would destroy it
// a second time.
class SessionTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    session_ = TipcSessionCreate();
    // A fatal failure here makes the framework skip the test body, but TearDown still runs, which
    // is one reason for its null check.
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_TRUE(TipcSessionDestroy(session_));
    }
    // The descriptors are closed after the session is destroyed, so the session does not outlive
    // what it waits on. Each number must be in the list once, and a test that closes a descriptor
    // itself must keep it out of the list.
    for (int fd : fds_) close(fd);
    QsTest::TearDown();
  }
  // A pipe whose descriptors the fixture closes; {read end, write end}.
  std::pair<T_INT4, T_INT4> make_pipe() {
    int p[2];
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns a pair.
    EXPECT_EQ(pipe(p), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    return {p[0], p[1]};
  }
  // Puts one byte in the pipe. record_cb does not read it, so the source stays ready in later
  // rounds until a test reads the byte itself. A failed ASSERT leaves only this helper, not the
  // calling test.
  void make_readable(T_INT4 write_end) { ASSERT_EQ(write(write_end, "x", 1), 1); }

  T_IPC_SESSION session_ = nullptr;
  std::vector<int> fds_;
};

// What the callbacks saw, in call order.
struct Calls {
  std::vector<std::string> names;
  // Copies of the dispatch data, so the checks made after a round do not depend on the structure
  // the callback was handed.
  std::vector<T_IPC_SESSION_DISPATCH_DATA_STRUCT> data;
  std::vector<T_PTR> objects;
};

// One source's argument: a name and the shared record.
struct Tag {
  std::string name;
  // Borrowed, not owned: several tags point at one Calls, which is how the order between different
  // sources becomes visible.
  Calls *calls;
  // Optional extra step, run after the call has been recorded. An empty function means the
  // callback only records.
  std::function<void(T_IPC_SESSION_DISPATCH_DATA)> action;
};

// The argument must be a Tag whenever this can run. Tests that register it with a null argument
// rely on the callback not being reached. Recording comes before the action, so an action that
// dispatches again or destroys the session still leaves its own call first in the record.
void record_cb(T_PTR object, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg) {
  auto *tag = static_cast<Tag *>(arg);
  tag->calls->names.push_back(tag->name);
  tag->calls->data.push_back(*data);
  tag->calls->objects.push_back(object);
  if (tag->action) tag->action(data);
}

TEST_F(SessionTest, ReadyObjectsAreCalledByPriorityThenInOrderOfAdding) {
  Calls calls;
  struct Src {
    const char *name;
    T_INT4 priority;
  };
  // The list is deliberately not in priority order. The two 300s test the tie rule, and -5 shows
  // that negative priorities are accepted and rank below the default 0.
  const Src srcs[] = {{"a100", 100}, {"b300", 300}, {"c200", 200}, {"d300", 300}, {"e0", 0}, {"f-5", -5}};
  std::vector<T_INT4> fds(6);
  std::vector<Tag> tags;
  tags.reserve(6);
  for (size_t i = 0; i < 6; ++i) {
    auto [r, w] = make_pipe();
    fds[i] = r;
    make_readable(w);
    tags.push_back(Tag{srcs[i].name, &calls, {}});
  }
  // A separate loop, because the session is given the addresses of fds[i] and tags[i]: both
  // vectors must have reached their final size before the first source is added.
  for (size_t i = 0; i < 6; ++i) {
    T_IPC_SESSION_OBJECT obj =
        TipcSessionSourceAdd(session_, &fds[i], 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tags[i]);
    ASSERT_NE(obj, nullptr);
    // Starts at -1, so the 0 expected below must have been written by the call: a new object has
    // priority 0.
    T_INT4 prio = -1;
    ASSERT_TRUE(TipcSessionObjectGetPriority(obj, &prio));
    EXPECT_EQ(prio, 0);
    ASSERT_TRUE(TipcSessionObjectSetPriority(obj, srcs[i].priority));
  }
  // Success has to be read from the return value, since the error number holds the timeout code
  // even after a round that called six callbacks.
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);  // set after every round
  EXPECT_EQ(calls.names, (std::vector<std::string>{"b300", "d300", "c200", "a100", "e0", "f-5"}));
  ASSERT_EQ(calls.data.size(), 6u);
  EXPECT_EQ(calls.data[0].session, session_);
  EXPECT_EQ(calls.data[0].check_mode, T_IO_CHECK_READ);
  EXPECT_EQ(calls.objects[0], &fds[1]);  // a source's object is the descriptor variable

  // Setting a priority again, even the same one, moves the object behind its equals.
  T_IPC_SESSION_OBJECT b = TipcSessionSourceLookup(session_, &fds[1], 0, T_IO_CHECK_READ);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(TipcSessionObjectSetPriority(b, 300));
  calls.names.clear();
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"d300", "b300", "c200", "a100", "e0", "f-5"}));

  // Traversal goes in the same order and ends with error 18 when nothing stops it.
  std::vector<T_IPC_SESSION_OBJECT> seen;
  // Returning null tells the traversal to go on. A non-null result stops it and becomes the return
  // value of the traverse call, which stop_at_second below uses.
  auto trav = [](T_IPC_SESSION, T_IPC_SESSION_OBJECT obj, T_PTR arg) -> T_PTR {
    static_cast<std::vector<T_IPC_SESSION_OBJECT> *>(arg)->push_back(obj);
    return nullptr;
  };
  EXPECT_EQ(TipcSessionObjectTraverse(session_, trav, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], TipcSessionSourceLookup(session_, &fds[3], 0, T_IO_CHECK_READ));
  EXPECT_EQ(seen[1], b);
  auto stop_at_second = [](T_IPC_SESSION, T_IPC_SESSION_OBJECT obj, T_PTR arg) -> T_PTR {
    return ++*static_cast<int *>(arg) == 2 ? obj : nullptr;
  };
  // The counter reaches 2 on the second object visited. That is b, since setting its priority
  // again put it behind d300.
  int count = 0;
  EXPECT_EQ(TipcSessionObjectTraverse(session_, stop_at_second, &count), b);
}

TEST_F(SessionTest, OnlyReadyObjectsAreCalledAndNothingReadyIsErrorNine) {
  Calls calls;
  auto [r1, w1] = make_pipe();
  auto [r2, w2] = make_pipe();
  Tag t1{"reader1", &calls, {}}, t2{"reader2", &calls, {}}, tw{"writer", &calls, {}};
  // A source is registered by the address of a descriptor variable, so the write end gets a
  // variable of its own. An empty pipe has room, so this source is ready for writing at once.
  T_INT4 w1v = w1;
  ASSERT_NE(TipcSessionSourceAdd(session_, &r1, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &t1), nullptr);
  ASSERT_NE(TipcSessionSourceAdd(session_, &r2, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &t2), nullptr);
  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_TRUE(calls.names.empty());

  make_readable(w2);
  ASSERT_NE(TipcSessionSourceAdd(session_, &w1v, 0, nullptr, nullptr, T_IO_CHECK_WRITE, record_cb, &tw), nullptr);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  // Reader1 is skipped because its pipe is empty. The other two share priority 0, so they come in
  // the order they were added.
  EXPECT_EQ(calls.names, (std::vector<std::string>{"reader2", "writer"}));
  EXPECT_EQ(calls.data[1].check_mode, T_IO_CHECK_WRITE);
  (void)w1;
}

TEST_F(SessionTest, ArgumentErrors) {
  auto [r, w] = make_pipe();
  T_INT4 fd = r;
  // This is 1048576, a number expected not to be open in the process, so that the add fails on the
  // descriptor itself and reports the C library error.
  T_INT4 bad_fd = 1 << 20;
  struct Case {
    const char *what;
    T_IPC_SESSION session;
    T_INT4 *fd;
    T_INT4 mode;
    T_INT4 check;
    T_IPC_SESSION_FUNC cb;
    T_INT4 err;
  };
  // Each row has one bad argument and is otherwise valid, so the error can only come from that
  // argument. Multiplex modes 8 and -1 are rejected as values, while mode 3 is reported as a type
  // mismatch.
  const Case cases[] = {
      {"NULL session", nullptr, &fd, 0, 0, record_cb, T_ERR_NULL_PTR},
      {"NULL descriptor", session_, nullptr, 0, 0, record_cb, T_ERR_NULL_PTR},
      {"check mode 2", session_, &fd, 0, 2, record_cb, T_ERR_VAL_INVALID},
      {"multiplex mode 8", session_, &fd, 8, 0, record_cb, T_ERR_VAL_INVALID},
      {"multiplex mode -1", session_, &fd, -1, 0, record_cb, T_ERR_VAL_INVALID},
      {"NULL callback", session_, &fd, 0, 0, nullptr, T_ERR_NULL_PTR},
      {"multiplex mode 3", session_, &fd, 3, 0, record_cb, T_ERR_TYPE_MISMATCH},
      {"descriptor not open", session_, &bad_fd, 0, 0, record_cb, T_ERR_C},
  };
  for (const Case &c : cases) {
    // Cleared before each row, because neighbouring rows expect the same code and a leftover from
    // the row before would pass unnoticed.
    TutErrNumSet(0);
    EXPECT_EQ(TipcSessionSourceAdd(c.session, c.fd, c.mode, nullptr, nullptr, static_cast<T_IO_CHECK_MODE>(c.check),
                                   c.cb, nullptr),
              nullptr)
        << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
  // Once for reading and once for writing is allowed; twice for reading is not.
  T_IPC_SESSION_OBJECT rd = TipcSessionSourceAdd(session_, &fd, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, nullptr);
  ASSERT_NE(rd, nullptr);
  EXPECT_NE(TipcSessionSourceAdd(session_, &fd, 0, nullptr, nullptr, T_IO_CHECK_WRITE, record_cb, nullptr), nullptr);
  EXPECT_EQ(TipcSessionSourceAdd(session_, &fd, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);

  // Lookups.
  T_INT4 other = r;
  EXPECT_EQ(TipcSessionSourceLookup(session_, &fd, 0, T_IO_CHECK_READ), rd);
  EXPECT_EQ(TipcSessionSourceLookup(session_, &other, 0, T_IO_CHECK_READ), nullptr);  // by address
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TipcSessionSourceLookup(session_, &fd, 9, T_IO_CHECK_READ), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TipcSessionSourceLookup(nullptr, &fd, 0, T_IO_CHECK_READ), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  // Timeouts: -1.0, 0.0 and positive values; any other negative value (or NaN) is error 7.
  for (T_REAL8 t : {-0.5, -2.0, -1e-9, std::nan("")}) {
    EXPECT_FALSE(TipcSessionDispatch(session_, t)) << t;
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID) << t;
    EXPECT_FALSE(TipcSessionMainLoop(session_, t)) << t;
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID) << t;
    EXPECT_EQ(TipcSessionObjectNext(session_, t), nullptr) << t;
    EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID) << t;
  }
  EXPECT_FALSE(TipcSessionDispatch(nullptr, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  // Removal: objects of another session, and objects already removed.
  T_IPC_SESSION other_session = TipcSessionCreate();
  EXPECT_FALSE(TipcSessionObjectRemove(other_session, rd));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_TRUE(TipcSessionDestroy(other_session));
  EXPECT_TRUE(TipcSessionObjectRemove(session_, rd));
  EXPECT_EQ(TipcSessionSourceLookup(session_, &fd, 0, T_IO_CHECK_READ), nullptr);
  (void)w;
}

TEST_F(SessionTest, GettersAndObjectReference) {
  auto [r, w] = make_pipe();
  T_INT4 fd = r;
  int marker = 0;
  T_IPC_SESSION_OBJECT obj = TipcSessionSourceAdd(session_, &fd, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, nullptr);
  ASSERT_NE(obj, nullptr);
  T_IPC_SESSION_OBJECT_TYPE type{};
  T_INT4 mode = -1;
  T_IO_CHECK_MODE check{};
  T_IPC_SESSION s = nullptr;
  T_PTR *ref = nullptr;
  // The output variables start with values other than the expected ones. Here a non-null pointer
  // makes sure that the null user property read below really was written by the getter.
  T_PTR prop = &marker;
  ASSERT_TRUE(TipcSessionObjectGetType(obj, &type));
  EXPECT_EQ(type, T_IPC_SESSION_OBJECT_SOURCE);
  ASSERT_TRUE(TipcSessionObjectGetMultiplexMode(obj, &mode));
  EXPECT_EQ(mode, 0);
  ASSERT_TRUE(TipcSessionObjectGetCheckMode(obj, &check));
  EXPECT_EQ(check, T_IO_CHECK_READ);
  ASSERT_TRUE(TipcSessionObjectGetSession(obj, &s));
  EXPECT_EQ(s, session_);
  ASSERT_TRUE(TipcSessionObjectGetUserProp(obj, &prop));
  EXPECT_EQ(prop, nullptr);
  ASSERT_TRUE(TipcSessionObjectSetUserProp(obj, &marker));
  ASSERT_TRUE(TipcSessionObjectGetUserProp(obj, &prop));
  EXPECT_EQ(prop, &marker);
  // A pointer to the stored pointer, not the pointer itself.
  ASSERT_TRUE(TipcSessionObjectGetObject(obj, &ref));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(*ref, &fd);
  ASSERT_TRUE(TipcSessionSetUserProp(session_, &marker));
  ASSERT_TRUE(TipcSessionGetUserProp(session_, &prop));
  EXPECT_EQ(prop, &marker);
  // A null output pointer and a null object both give the null pointer error. These calls come
  // last, when the values of the object have already been checked.
  EXPECT_FALSE(TipcSessionObjectGetType(obj, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcSessionObjectGetPriority(nullptr, &mode));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcSessionObjectSetPriority(nullptr, 1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  (void)w;
}

TEST_F(SessionTest, RemovalDuringARound) {
  // Four ready sources in priority order a, b, c, d.  a removes itself and then still reads its
  // object (which must stay valid until its callback returns); b removes c, which is then not
  // called; d runs.
  Calls calls;
  std::vector<T_INT4> fds(4);
  std::vector<T_IPC_SESSION_OBJECT> objs(4);
  std::vector<Tag> tags;
  tags.reserve(4);
  const char *names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    auto [r, w] = make_pipe();
    fds[i] = r;
    make_readable(w);
    tags.push_back(Tag{names[i], &calls, {}});
  }
  // Set to -1 so that the 10 checked at the end proves the priority could still be read from the
  // object after its removal, inside its own callback.
  T_INT4 prio_after_remove = -1;
  tags[0].action = [&](T_IPC_SESSION_DISPATCH_DATA d) {
    EXPECT_TRUE(TipcSessionObjectRemove(d->session, d->object));
    EXPECT_TRUE(TipcSessionObjectGetPriority(d->object, &prio_after_remove));
    EXPECT_FALSE(TipcSessionObjectRemove(d->session, d->object));  // already removed
    EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  };
  // Takes objs by reference, because the handles are only filled in by the loop below, before the
  // dispatch runs this action.
  tags[1].action = [&](T_IPC_SESSION_DISPATCH_DATA d) { EXPECT_TRUE(TipcSessionObjectRemove(d->session, objs[2])); };
  for (int i = 0; i < 4; ++i) {
    objs[i] = TipcSessionSourceAdd(session_, &fds[i], 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tags[i]);
    ASSERT_NE(objs[i], nullptr);
    // Gives a, b, c and d the priorities 10, 9, 8 and 7, so the round order is fixed and c comes
    // after the callback that removes it.
    ASSERT_TRUE(TipcSessionObjectSetPriority(objs[i], 10 - i));
  }
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(prio_after_remove, 10);
  calls.names.clear();
  // The object in objs[2] is gone after the first round, so b must not try to remove it again. The
  // second round then finds only b and d, as a removed itself.
  tags[1].action = nullptr;
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"b", "d"}));
}

TEST_F(SessionTest, CallbacksMayAddObjectsAndDestroyTheirSession) {
  Calls calls;
  auto [r1, w1] = make_pipe();
  auto [r2, w2] = make_pipe();
  make_readable(w1);
  make_readable(w2);
  Tag added{"added", &calls, {}};
  Tag first{"first", &calls, {}};
  Tag second{"second", &calls, {}};
  // Adds to the session while its round is running. The same variable r2 may join twice because
  // the check modes differ. The new object is not called in this round, and second, which was
  // already found ready, still is.
  first.action = [&](T_IPC_SESSION_DISPATCH_DATA d) {
    EXPECT_NE(TipcSessionSourceAdd(d->session, &r2, 0, nullptr, nullptr, T_IO_CHECK_WRITE, record_cb, &added), nullptr);
  };
  ASSERT_NE(TipcSessionSourceAdd(session_, &r1, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &first), nullptr);
  ASSERT_NE(TipcSessionSourceAdd(session_, &r2, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &second), nullptr);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"first", "second"}));

  // The first callback of the next round destroys the session: nothing else is called and the
  // session goes when the round ends.
  calls.names.clear();
  // Replaces the adding action, which would otherwise fail on the second round because that object
  // already exists. The main loop must also notice that its session is gone: it returns success
  // after the one callback instead of going on for the five seconds.
  first.action = [&](T_IPC_SESSION_DISPATCH_DATA d) { EXPECT_TRUE(TipcSessionDestroy(d->session)); };
  EXPECT_TRUE(TipcSessionMainLoop(session_, 5.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"first"}));
  // The callback has already destroyed the session, so TearDown must not do it again.
  session_ = nullptr;
}

// A callback that dispatches the session again gets a round of its own (every object ready
// then, its own included), and the outer round goes on with what it found; the rounds after
// find the same objects again (the dispatcher keeps its list of ready objects between rounds).
TEST_F(SessionTest, ADispatchInsideACallbackHasARoundOfItsOwn) {
  Calls calls;
  auto [ra, wa] = make_pipe();
  auto [rb, wb] = make_pipe();
  make_readable(wa);
  make_readable(wb);
  Tag a{"a", &calls, {}};
  Tag b{"b", &calls, {}};
  // Stops the recursion. The byte in a's pipe is not read, so a is ready again in the nested
  // round, and without this guard each call would dispatch once more.
  int depth = 0;
  a.action = [&](T_IPC_SESSION_DISPATCH_DATA d) {
    if (depth > 0) return;
    ++depth;
    EXPECT_TRUE(TipcSessionDispatch(d->session, 0.0));
    --depth;
  };
  T_IPC_SESSION_OBJECT oa = TipcSessionSourceAdd(session_, &ra, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &a);
  T_IPC_SESSION_OBJECT ob = TipcSessionSourceAdd(session_, &rb, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &b);
  ASSERT_NE(oa, nullptr);
  ASSERT_NE(ob, nullptr);
  ASSERT_TRUE(TipcSessionObjectSetPriority(oa, 10));
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  // The outer round calls a, whose nested round calls a and b, and then the outer round goes on
  // with its own b. That gives a, a, b, b.
  EXPECT_EQ(calls.names, (std::vector<std::string>{"a", "a", "b", "b"}));
  a.action = nullptr;
  for (int round = 0; round < 3; ++round) {
    calls.names.clear();
    EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
    EXPECT_EQ(calls.names, (std::vector<std::string>{"a", "b"}));
  }
  // One ready object alone, and then none: nothing ready is error 9 after the wait.
  char c;
  // Reading the single byte makes a's pipe empty, so from here on a is no longer ready and only b
  // is left.
  ASSERT_EQ(read(ra, &c, 1), 1);
  calls.names.clear();
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"b"}));
  ASSERT_EQ(read(rb, &c, 1), 1);
  calls.names.clear();
  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_TRUE(calls.names.empty());
}

TEST_F(SessionTest, ReadyListIsCalledWithoutWaiting) {
  Calls calls;
  auto [r1, w1] = make_pipe();
  auto [r2, w2] = make_pipe();
  Tag t1{"one", &calls, {}}, t2{"two", &calls, {}};
  T_IPC_SESSION_OBJECT o1 = TipcSessionSourceAdd(session_, &r1, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &t1);
  struct HookSeen {
    int calls = 0;
    T_IPC_SESSION_OBJECT obj = nullptr;
    T_IO_CHECK_MODE mode{};
    T_IPC_SESSION session = nullptr;
    // The two arguments start out non-null, so the nulls checked later show that the hook was
    // really passed null for both.
    T_PTR a1 = &calls, a2 = &calls;
  };
  // Static, so that the lambda below can reach it without a capture. Only a lambda without
  // captures converts to the plain function pointer that the add call takes.
  static HookSeen hook_seen;
  auto hook = [](T_IPC_SESSION_OBJECT obj, T_IO_CHECK_MODE mode, T_IPC_SESSION s, T_PTR a1, T_PTR a2) -> T_BOOL {
    ++hook_seen.calls;
    hook_seen.obj = obj;
    hook_seen.mode = mode;
    hook_seen.session = s;
    hook_seen.a1 = a1;
    hook_seen.a2 = a2;
    return T_TRUE;
  };
  T_IPC_SESSION_OBJECT o2 = TipcSessionSourceAdd(session_, &r2, 0, hook, nullptr, T_IO_CHECK_READ, record_cb, &t2);
  ASSERT_NE(o1, nullptr);
  ASSERT_NE(o2, nullptr);

  // Queued objects: the next dispatch calls them in queue order although nothing is readable
  // and the timeout says "for ever".
  ASSERT_TRUE(TipcSessionQueueReadyObject(o2));
  EXPECT_EQ(hook_seen.calls, 1);
  EXPECT_EQ(hook_seen.obj, o2);
  EXPECT_EQ(hook_seen.mode, T_IO_CHECK_READ);
  EXPECT_EQ(hook_seen.session, session_);
  EXPECT_EQ(hook_seen.a1, nullptr);
  EXPECT_EQ(hook_seen.a2, nullptr);
  ASSERT_TRUE(TipcSessionQueueReadyObject(o1));
  // An object can be on the ready list only once. The refused second attempt leaves the first
  // entry in place, so o1 is called a single time.
  EXPECT_FALSE(TipcSessionQueueReadyObject(o1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_TRUE(TipcSessionDispatch(session_, -1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"two", "one"}));

  // A callback that queues itself again runs in the next round, not again in this one.
  calls.names.clear();
  // The object is already off the ready list when its callback runs, otherwise this call would
  // fail as a duplicate.
  t1.action = [&](T_IPC_SESSION_DISPATCH_DATA d) { EXPECT_TRUE(TipcSessionQueueReadyObject(d->object)); };
  ASSERT_TRUE(TipcSessionQueueReadyObject(o1));
  EXPECT_TRUE(TipcSessionDispatch(session_, -1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"one"}));
  t1.action = nullptr;
  EXPECT_TRUE(TipcSessionDispatch(session_, -1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"one", "one"}));

  // ObjectNext hands out ready objects one at a time without calling them; what it found and
  // did not hand out yet is called by the next dispatch without waiting.
  calls.names.clear();
  make_readable(w1);
  make_readable(w2);
  // Puts o2 ahead of o1, so that ObjectNext hands out o2 and leaves o1 as the one still waiting on
  // the ready list.
  ASSERT_TRUE(TipcSessionObjectSetPriority(o2, 5));
  EXPECT_EQ(TipcSessionObjectNext(session_, 1.0), o2);
  EXPECT_TRUE(calls.names.empty());
  char buf[4];
  ASSERT_EQ(read(r1, buf, sizeof buf), 1);  // no longer readable, but it is on the ready list
  // Only one is called, although r2 still holds its byte: with something on the ready list the
  // dispatcher does not look for further ready descriptors.
  EXPECT_TRUE(TipcSessionDispatch(session_, -1.0));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"one"}));
  // A removed object leaves the ready list.
  ASSERT_TRUE(TipcSessionQueueReadyObject(o1));
  ASSERT_TRUE(TipcSessionObjectRemove(session_, o1));
  calls.names.clear();
  ASSERT_EQ(read(r2, buf, sizeof buf), 1);
  // Both pipes are empty by now, so the removed o1 could only turn up here if it had stayed on the
  // ready list.
  EXPECT_EQ(TipcSessionObjectNext(session_, 0.0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_TRUE(calls.names.empty());
}

TEST_F(SessionTest, MainLoopUsesUpItsTime) {
  auto [r, w] = make_pipe();
  // Nothing is written to this pipe, so the callback with its null argument is not reached and the
  // loop has to wait out its time.
  ASSERT_NE(TipcSessionSourceAdd(session_, &r, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, nullptr), nullptr);
  double start = qs::monotonic_seconds();
  EXPECT_TRUE(TipcSessionMainLoop(session_, 0.3));
  EXPECT_GE(qs::monotonic_seconds() - start, 0.3);
  // A session without objects: a round finds nothing.
  T_IPC_SESSION empty = TipcSessionCreate();
  EXPECT_FALSE(TipcSessionDispatch(empty, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  // Unlike a single dispatch, the main loop reports success when its time runs out, even if no
  // callback was called.
  EXPECT_TRUE(TipcSessionMainLoop(empty, 0.05));
  EXPECT_TRUE(TipcSessionDestroy(empty));
  (void)w;
}

TEST_F(SessionTest, DescriptorsAboveTheOldLimit) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Raises the soft limit only when the hard limit allows it, as a process may do without
  // privileges. The test is skipped if 3000 descriptors still cannot be had.
  if (rl.rlim_cur < 3000 && rl.rlim_max >= 3000) {
    rl.rlim_cur = 3000;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  if (rl.rlim_cur < 3000) GTEST_SKIP() << "descriptor limit below 3000";
  auto [r, w] = make_pipe();
  // Above 1023, the highest descriptor that a select() set of the usual size can hold. The
  // duplicate refers to the same pipe, so a write to w makes it readable as well.
  T_INT4 high = 2500;
  ASSERT_EQ(dup2(r, high), high);
  fds_.push_back(high);
  Calls calls;
  Tag tag{"high", &calls, {}};
  ASSERT_NE(TipcSessionSourceAdd(session_, &high, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));
  make_readable(w);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, std::vector<std::string>{"high"});
}

TEST_F(SessionTest, RemovingOneOfTwoObjectsOnADescriptorKeepsTheOther) {
  Calls calls;
  auto [r, w] = make_pipe();
  T_INT4 alias1 = r, alias2 = r;  // two variables holding one descriptor
  Tag t1{"first", &calls, {}}, t2{"second", &calls, {}};
  T_IPC_SESSION_OBJECT o1 = TipcSessionSourceAdd(session_, &alias1, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &t1);
  ASSERT_NE(TipcSessionSourceAdd(session_, &alias2, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &t2), nullptr);
  ASSERT_NE(o1, nullptr);
  // An epoll set has one entry for a descriptor, which both objects depend on. If it were dropped
  // together with o1, the second object would no longer be woken.
  ASSERT_TRUE(TipcSessionObjectRemove(session_, o1));
  make_readable(w);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, std::vector<std::string>{"second"});
}

TEST_F(SessionTest, ADescriptorNumberUsedAgainIsWaitedOnAgain) {
  // An object stays for a descriptor its owner closed; a new descriptor of the same number
  // joins with a second object and must be waited on.
  Calls calls;
  // Made without make_pipe, because the test closes these two itself and their numbers are handed
  // out again. In fds_ they would be closed twice.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  T_INT4 old_fd = p[0];
  Tag t_old{"old", &calls, {}}, t_new{"new", &calls, {}};
  ASSERT_NE(TipcSessionSourceAdd(session_, &old_fd, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &t_old), nullptr);
  // A round before the close, so that the session has already waited on the old descriptor.
  // Closing the last reference makes the kernel drop it from an epoll set without telling the
  // program, so what the session remembers about that number no longer holds.
  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));
  close(p[0]);
  close(p[1]);
  auto [r, w] = make_pipe();
  ASSERT_EQ(r, old_fd);  // the lowest free number comes back
  T_INT4 new_fd = r;
  ASSERT_NE(TipcSessionSourceAdd(session_, &new_fd, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &t_new), nullptr);
  make_readable(w);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  // Both variables hold the same number, so the byte in the new pipe makes both objects ready, in
  // the order they were added.
  EXPECT_EQ(calls.names, (std::vector<std::string>{"old", "new"}));
}

TEST_F(SessionTest, ManyDescriptorsOnlyTheReadyOnesAreCalledInPriorityOrder) {
  constexpr int kSources = 600;
  Calls calls;
  std::vector<T_INT4> fds(kSources), writers(kSources);
  std::vector<Tag> tags;
  tags.reserve(kSources);
  for (int i = 0; i < kSources; ++i) {
    auto [r, w] = make_pipe();
    fds[i] = r;
    writers[i] = w;
    tags.push_back(Tag{std::to_string(i), &calls, {}});
  }
  for (int i = 0; i < kSources; ++i) {
    T_IPC_SESSION_OBJECT o =
        TipcSessionSourceAdd(session_, &fds[i], 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tags[i]);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(TipcSessionObjectSetPriority(o, i % 3 == 0 ? 300 : 200));
  }
  // Ready: 599 (200), 3 (300), 10 (200), 300 (300), 598 (200).
  for (int i : {599, 3, 10, 300, 598}) make_readable(writers[i]);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  // 3 and 300 are divisible by three and so have priority 300. The others have 200 and come in the
  // order of adding, 10, 598, 599, although 599 was made readable first.
  EXPECT_EQ(calls.names, (std::vector<std::string>{"3", "300", "10", "598", "599"}));
}

// Catches SIGUSR1 without SA_RESTART so that a wait is interrupted.
std::atomic<int> g_signals{0};
// Leaves the library's interrupt counter alone, so a signal caught here is one the counter did not
// count. The counted case in the test raises the counter itself.
void count_signal(int) { ++g_signals; }

// Whether the thread is inside an epoll wait (read from the kernel, so no guessing with sleeps).
bool thread_in_epoll_wait(pid_t tid) {
  // The file starts with the number of the system call the thread is blocked in. For a running
  // thread it holds a word instead, so the number cannot be read and the result is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == 232 || nr == 281 || nr == 441;  // epoll_wait, epoll_pwait, epoll_pwait2
}

// A signal ends the wait of each waiting call with error 16, also a wait of -1.0 and also a
// signal the interrupt counter did not count: a program's own signal handler gets its caller
// back.  Nothing ready means no callback ran.
TEST_F(SessionTest, ASignalEndsTheWaitWithError16) {
  struct sigaction sa {}, old {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  // The old action is kept and put back at the end. Without a handler, SIGUSR1 would end the whole
  // test process.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  auto [r, w] = make_pipe();
  Calls calls;
  Tag tag{"reader", &calls, {}};
  ASSERT_NE(TipcSessionSourceAdd(session_, &r, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  struct Case {
    const char *name;
    bool counted;
    std::function<bool()> wait;  // the call's success
  } cases[] = {
      {"Dispatch", false, [&] { return TipcSessionDispatch(session_, -1.0) != T_FALSE; }},
      {"Dispatch, timed", false, [&] { return TipcSessionDispatch(session_, 60.0) != T_FALSE; }},
      {"Dispatch, counted interrupt", true, [&] { return TipcSessionDispatch(session_, -1.0) != T_FALSE; }},
      {"MainLoop", false, [&] { return TipcSessionMainLoop(session_, -1.0) != T_FALSE; }},
      {"MainLoop, timed", false, [&] { return TipcSessionMainLoop(session_, 60.0) != T_FALSE; }},
      {"ObjectNext", false, [&] { return TipcSessionObjectNext(session_, -1.0) != nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TutInterruptReset();
    std::atomic<pid_t> tid{0};
    // Starts as true, so the false expected later must come from the interrupted call.
    bool result = true;
    T_INT4 err = 0;
    std::thread waiter([&] {
      tid = gettid();
      result = c.wait();
      // Read in the waiting thread right after the call. The main thread looks at result and err
      // only after the join, so these two need not be atomic.
      err = TutErrNumGet();
    });
    // The signal must not be sent before the thread is really waiting. Its handler would then run
    // too early, and a wait of -1.0 would have nothing left to end it.
    ASSERT_TRUE(qstest::wait_until([&] { return tid != 0 && thread_in_epoll_wait(tid); }));
    // Raised before the signal is sent, so the counter is already set when the waiting thread
    // wakes up.
    if (c.counted) TutInterruptSet(1);
    // Aimed at the waiting thread. A signal sent to the process could be delivered to the main
    // thread and leave the wait undisturbed.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(err, T_ERR_INTERRUPTED);
    EXPECT_TRUE(calls.names.empty());
  }
  TutInterruptReset();
  // The session still works: a readable source is dispatched.
  make_readable(w);
  EXPECT_TRUE(TipcSessionDispatch(session_, -1.0));
  EXPECT_EQ(calls.names, std::vector<std::string>{"reader"});
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(SessionTest, ExceptionConditionIsWarnedAndTheCallbackStillRuns) {
  // Urgent data on a TCP loopback connection is an exception condition.
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsock, 0);
  fds_.push_back(lsock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. The getsockname call below writes the chosen one
  // back into addr, which connect then uses.
  addr.sin_port = 0;
  ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lsock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  ASSERT_EQ(listen(lsock, 1), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  fds_.push_back(client);
  // Completes before accept is called, since the kernel finishes the handshake for a listening
  // socket. One thread can therefore play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  T_INT4 server = accept(lsock, nullptr, nullptr);
  ASSERT_GE(server, 0);
  fds_.push_back(server);
  // Urgent data alone: warned about, but the object is not ready for reading.
  ASSERT_EQ(send(client, "u", 1, MSG_OOB), 1);

  Calls calls;
  Tag tag{"urgent", &calls, {}};
  ASSERT_NE(TipcSessionSourceAdd(session_, &server, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  qstest::OutputCapture capture;
  EXPECT_FALSE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
  EXPECT_TRUE(calls.names.empty());
  // With ordinary data too, the warning comes and the callback runs.
  ASSERT_EQ(send(client, "n", 1, 0), 1);
  // Polls, because the ordinary byte may take a moment to arrive. It stops at the first successful
  // round, so the callback is recorded exactly once.
  ASSERT_TRUE(qstest::wait_until([&] { return TipcSessionDispatch(session_, 0.0); }));
  std::string all = capture.text();
  EXPECT_NE(all.find("Socket exception happened on Source <" + std::to_string(server) + ">\n"), std::string::npos)
      << all;
  EXPECT_EQ(calls.names, std::vector<std::string>{"urgent"});
}

TEST_F(SessionTest, PlainFilesAreAlwaysReady) {
  int f = open(path("plain").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(f, 0);
  fds_.push_back(f);
  T_INT4 fd = f;
  Calls calls;
  Tag tag{"file", &calls, {}};
  T_IPC_SESSION_OBJECT o = TipcSessionSourceAdd(session_, &fd, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tag);
  ASSERT_NE(o, nullptr);
  // An epoll set refuses regular files, so the session has to count them as ready by itself. With
  // a timeout of -1.0 this call would hang if it waited for the file instead.
  EXPECT_TRUE(TipcSessionDispatch(session_, -1.0));
  EXPECT_EQ(calls.names, std::vector<std::string>{"file"});
  ASSERT_TRUE(TipcSessionObjectRemove(session_, o));
  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TIMEOUT_REACHED);
}

TEST_F(SessionTest, ChildProcessChangesDoNotReachTheParent) {
  auto [r, w] = make_pipe();
  Calls calls;
  Tag tag{"parent", &calls, {}};
  T_IPC_SESSION_OBJECT o = TipcSessionSourceAdd(session_, &r, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, &tag);
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));  // the wait set exists before the fork
  // An epoll descriptor inherited through fork refers to the same wait set in both processes. If
  // the child removed its object from that set, the parent would stop being woken for the pipe.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops the object and dispatches its own (now empty) session.
    bool ok = TipcSessionObjectRemove(session_, o) && !TipcSessionDispatch(session_, 0.0);
    // Leaves with _exit, so the child does not run the fixture's TearDown or go on with the
    // remaining tests. The exit status carries its result to the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  make_readable(w);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, std::vector<std::string>{"parent"});
}

TEST_F(SessionTest, LinksWaitOnTheirDescriptor) {
  qstest::LinkPair pair;
  ASSERT_NE(pair.a, nullptr);
  Calls calls;
  Tag tag{"link", &calls, {}};
  EXPECT_EQ(TipcSessionLinkAdd(nullptr, pair.a, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcSessionLinkAdd(session_, pair.a, static_cast<T_IO_CHECK_MODE>(5), record_cb, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TipcSessionLinkAdd(session_, pair.a, T_IO_CHECK_READ, nullptr, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  // Succeeds after the three refused calls, so none of them left an object behind for this link
  // and check mode.
  T_IPC_SESSION_OBJECT obj = TipcSessionLinkAdd(session_, pair.a, T_IO_CHECK_READ, record_cb, &tag);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(TipcSessionLinkAdd(session_, pair.a, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_EQ(TipcSessionLinkLookup(session_, pair.a, T_IO_CHECK_READ), obj);
  EXPECT_EQ(TipcSessionLinkLookup(session_, pair.a, T_IO_CHECK_WRITE), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  T_IPC_SESSION_OBJECT_TYPE type{};
  ASSERT_TRUE(TipcSessionObjectGetType(obj, &type));
  EXPECT_EQ(type, T_IPC_SESSION_OBJECT_LINK);

  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));
  char byte = 'x';
  ASSERT_EQ(TipcLinkSend(pair.b, &byte, 1), 1);
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_EQ(calls.names, std::vector<std::string>{"link"});
  EXPECT_EQ(calls.objects[0], pair.a);

  // A driver whose links cannot be waited on with a descriptor is refused.
  T_IPC_LINK_DRIVER driver = nullptr;
  ASSERT_TRUE(TipcLinkGetDriver(pair.a, &driver));
  // Changed only for the next call and put back right after it. That call uses the write mode,
  // because the link is already present for reading and would be refused as a duplicate.
  driver->multiplex_mode = 2;
  EXPECT_EQ(TipcSessionLinkAdd(session_, pair.a, T_IO_CHECK_WRITE, record_cb, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  driver->multiplex_mode = 0;

  qstest::OutputCapture capture;
  ASSERT_TRUE(TipcSessionObjectPrint(obj, TutOut));
  // The printed name of the link ends in its descriptor number, which differs from run to run, so
  // the expected text is built here.
  std::string name = "  link pair:_node:" + std::to_string(qstest::link_fd(pair.a)) + "\n";
  EXPECT_NE(capture.text().find("  type = 0\n" + name), std::string::npos) << capture.text();
  EXPECT_TRUE(TipcSessionObjectRemove(session_, obj));
}

TEST_F(SessionTest, ConnectionsWaitOnTheirLink) {
  qstest::ConnPair pair;
  Calls calls;
  Tag tag{"conn", &calls, {}};
  // A connection without a link has nothing to wait on, so adding it is refused as a type
  // mismatch.
  T_IPC_CONN bare = TipcConnCreate();
  EXPECT_EQ(TipcSessionConnAdd(session_, bare, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_MISMATCH);
  TipcConnDestroy(bare);
  EXPECT_EQ(TipcSessionConnAdd(session_, nullptr, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  ASSERT_TRUE(TipcConnSetName(pair.b, "client:pair:b"));
  T_IPC_SESSION_OBJECT rd = TipcSessionConnAdd(session_, pair.b, T_IO_CHECK_READ, record_cb, &tag);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(TipcSessionConnAdd(session_, pair.b, T_IO_CHECK_READ, record_cb, &tag), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_EQ(TipcSessionConnLookup(session_, pair.b, T_IO_CHECK_READ), rd);
  // A connection and its link are different objects.
  T_IPC_LINK link = nullptr;
  ASSERT_TRUE(TipcConnGetLink(pair.b, &link));
  EXPECT_EQ(TipcSessionLinkLookup(session_, link, T_IO_CHECK_READ), nullptr);

  EXPECT_FALSE(TipcSessionDispatch(session_, 0.0));
  T_IPC_MSG msg = qstest::test_msg(1);
  ASSERT_TRUE(TipcConnMsgSend(pair.a, msg));
  // The message has to be pushed out to the link, because the other side becomes ready only when
  // bytes arrive. The sender still owns the message after sending and destroys it.
  ASSERT_TRUE(TipcConnFlush(pair.a));
  TipcMsgDestroy(msg);
  EXPECT_TRUE(TipcSessionDispatch(session_, 5.0));
  EXPECT_EQ(calls.names, std::vector<std::string>{"conn"});
  EXPECT_EQ(calls.objects[0], pair.b);

  qstest::OutputCapture capture;
  ASSERT_TRUE(TipcSessionObjectPrint(rd, TutOut));
  EXPECT_NE(capture.text().find("  type = 1\n  conn client:pair:b\n"), std::string::npos) << capture.text();
}

// Global, because the print function takes a plain printf-like callback without a user argument.
std::vector<std::string> g_lines;
void collect_line(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buf[512];
  // Cuts off output beyond 511 characters, so a single print call has to stay below that to be
  // compared in full.
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  g_lines.emplace_back(buf);
}

TEST_F(SessionTest, PrintShowsSetsObjectsAndReadyList) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Fixed numbers, so the expected text can be written out. The pipe is moved to 600 and 601 and
  // the original descriptors are closed, leaving only these two for TearDown.
  T_INT4 r = 600, w = 601;
  ASSERT_EQ(dup2(p[0], r), r);
  ASSERT_EQ(dup2(p[1], w), w);
  close(p[0]);
  close(p[1]);
  fds_.push_back(r);
  fds_.push_back(w);
  T_IPC_SESSION_OBJECT ro = TipcSessionSourceAdd(session_, &r, 0, nullptr, nullptr, T_IO_CHECK_READ, record_cb, nullptr);
  T_IPC_SESSION_OBJECT wo = TipcSessionSourceAdd(session_, &w, 0, nullptr, nullptr, T_IO_CHECK_WRITE, record_cb, nullptr);
  ASSERT_NE(ro, nullptr);
  ASSERT_NE(wo, nullptr);
  // Moves the write object ahead of the read object, although it was added second. It is therefore
  // object[0] in the expected list.
  ASSERT_TRUE(TipcSessionObjectSetPriority(wo, 7));
  ASSERT_TRUE(TipcSessionQueueReadyObject(ro));
  g_lines.clear();
  ASSERT_TRUE(TipcSessionPrint(session_, collect_line));
  std::string object_w = std::string("  type = 2\n") + "  source 601\n" + "  multiplex mode = 0\n" + "  priority = 7\n" +
                         "  multiplex resource = " + qs::format("%p", reinterpret_cast<void *>(601)) + "\n" +
                         "  check mode = 1\n" + "  user prop = (nil).\n";
  std::string object_r = std::string("  type = 2\n") + "  source 600\n" + "  multiplex mode = 0\n" + "  priority = 0\n" +
                         "  multiplex resource = " + qs::format("%p", reinterpret_cast<void *>(600)) + "\n" +
                         "  check mode = 0\n" + "  user prop = (nil).\n";
  // Each descriptor is in the set of its own check mode, and both are in the exception set as
  // well. The read object appears twice, once among the objects and once on the ready list where
  // it was queued.
  std::string expected = std::string("largest fd = 601.\n") + "read_set:\n" + "  fd 600 is set.\n" + "write_set:\n" +
                         "  fd 601 is set.\n" + "except_set:\n" + "  fd 600 is set.\n" + "  fd 601 is set.\n" +
                         "user prop = (nil).\n" + "num objects = 2.\n" + "objects:\n" + "object[0]:\n" + object_w +
                         "object[1]:\n" + object_r + "num ready objects = 1.\n" + "ready objects:\n" + "object[0]:\n" +
                         object_r + "next dispatch object = <NONE>\n";
  std::string all;
  // Joined before comparing, so the test does not depend on how the output is divided between
  // print calls.
  for (const auto &l : g_lines) all += l;
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(TipcSessionPrint(session_, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(SessionTest, NoDispatchCallbackWarns) {
  auto [r, w] = make_pipe();
  ASSERT_NE(TipcSessionSourceAdd(session_, &r, 0, nullptr, nullptr, T_IO_CHECK_READ, TipcSessionNoDispatchDf, nullptr),
            nullptr);
  make_readable(w);
  qstest::OutputCapture capture;
  // The default callback counts as a call like any other, so the round succeeds and the printed
  // line is the only sign that nothing handled the event.
  EXPECT_TRUE(TipcSessionDispatch(session_, 1.0));
  EXPECT_NE(capture.text().find("TipcSessionNoDispatchDf called.\n"), std::string::npos) << capture.text();
}

}  // namespace
