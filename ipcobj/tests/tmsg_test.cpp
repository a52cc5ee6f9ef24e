// The message object: the stream operators over every field kind with the element-count
// manipulators, the sticky stream error, nested messages and message arrays, the reference
// rules, the getters of a vacant message, and message files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objtest.h"

namespace {

using MsgObjTest = objtest::ObjTest;
using objtest::first_int;
using objtest::int_msg;
using objtest::kPlain;

// One stream kind: put appends a value with <<, check reads it back with >> and compares
// (the array kinds through SetSize and GetSize).
struct StreamKind {
  const char *name;
  std::function<void(TipcMsg &)> put;
  std::function<bool(TipcMsg &)> check;
};

template <class T>
bool same_array(const T *got, T_INT4 n, const std::vector<T> &want) {
  if (got == nullptr || n != static_cast<T_INT4>(want.size())) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (!(got[i] == want[i])) return false;
  return true;
}

template <class T>
StreamKind scalar(const char *name, T value) {
  return {name, [value](TipcMsg &m) { m << value; },
          [value](TipcMsg &m) {
            T got{};
            m >> got;
            return m.status && got == value;
          }};
}

template <class T>
StreamKind array(const char *name, std::vector<T> values) {
  auto shared = std::make_shared<std::vector<T>>(std::move(values));
  return {name,
          [shared](TipcMsg &m) { m << SetSize(static_cast<T_INT4>(shared->size())) << shared->data(); },
          [shared](TipcMsg &m) {
            T *got = nullptr;
            T_INT4 n = -1;
            m >> got >> GetSize(&n);
            return m.status && same_array(got, n, *shared);
          }};
}

std::vector<StreamKind> stream_kinds() {
  static char bytes[] = "abcdef";
  static T_STR strs[] = {const_cast<T_STR>("one"), const_cast<T_STR>("two two")};
  return {
      {"binary", [](TipcMsg &m) { m << SetSize(6) << static_cast<T_PTR>(bytes); },
       [](TipcMsg &m) {
         T_PTR got = nullptr;
         T_INT4 n = -1;
         m >> got >> GetSize(&n);
         return m.status && n == 6 && std::memcmp(got, bytes, 6) == 0;
       }},
      scalar<char>("char", 'q'),
      scalar<T_INT2>("int2", -7),
      array<T_INT2>("int2 array", {1, -2, 3}),
      scalar<T_INT4>("int4", 123456),
      array<T_INT4>("int4 array", {5, 6, 7, 8, 9}),
      {"msg",
       [](TipcMsg &m) {
         TipcMsg inner = int_msg(kPlain, 41);
         m << inner;
       },
       [](TipcMsg &m) {
         TipcMsg target;
         m >> target;
         // The nested message is read-only: the target holds it without a reference.
         return m.status && !target.status && TutErrNumGet() == T_ERR_READ_ONLY && target.ReadOnly() &&
                first_int(target) == 41;
       }},
      {"msg array",
       [](TipcMsg &m) {
         TipcMsg parts[3] = {int_msg(kPlain, 1), int_msg(kPlain, 2), int_msg(kPlain, 3)};
         m << SetSize(2) << parts;  // the first two
       },
       [](TipcMsg &m) {
         TipcMsg *got = nullptr;
         T_INT4 n = -1;
         m >> got >> GetSize(&n);
         bool ok = m.status && got != nullptr && n == 2 && first_int(got[0]) == 1 && first_int(got[1]) == 2 &&
                   got[0].ReadOnly() && got[1].ReadOnly();
         delete[] got;
         return ok;
       }},
      scalar<T_REAL4>("real4", 1.5f),
      array<T_REAL4>("real4 array", {0.5f, -2.25f}),
      scalar<T_REAL8>("real8", 2.125),
      array<T_REAL8>("real8 array", {1e100, -3.5, 0.0}),
      {"str", [](TipcMsg &m) { m << "hello there"; },
       [](TipcMsg &m) {
         T_STR got = nullptr;
         m >> got;
         return m.status && got != nullptr && std::string(got) == "hello there";
       }},
      {"str array", [](TipcMsg &m) { m << SetSize(2) << strs; },
       [](TipcMsg &m) {
         T_STR *got = nullptr;
         T_INT4 n = -1;
         m >> got >> GetSize(&n);
         return m.status && n == 2 && std::string(got[0]) == "one" && std::string(got[1]) == "two two";
       }},
      scalar<T_INT8>("int8", static_cast<T_INT8>(1) << 40),
      array<T_INT8>("int8 array", {-1, static_cast<T_INT8>(1) << 50}),
      scalar<T_REAL16>("real16", 1.25L),
      array<T_REAL16>("real16 array", {2.5L, -0.125L, 7.0L}),
  };
}

// Every kind round-trips alone, and all 18 in one message in one chain, read back in order.
TEST_F(MsgObjTest, EveryStreamKindRoundTrips) {
  std::vector<StreamKind> kinds = stream_kinds();
  ASSERT_EQ(kinds.size(), 18u);
  TipcMsg all(kPlain, nullptr, nullptr);
  for (const StreamKind &k : kinds) {
    SCOPED_TRACE(k.name);
    TipcMsg alone(kPlain, nullptr, nullptr);
    k.put(alone);
    alone << Check;
    EXPECT_TRUE(alone.status);
    EXPECT_EQ(alone.NumFields(), 1);
    alone.Current(0);
    EXPECT_TRUE(k.check(alone));
    k.put(all);
  }
  all << Check;
  EXPECT_TRUE(all.status);
  EXPECT_EQ(all.NumFields(), 18);
  all.Current(0);
  for (const StreamKind &k : kinds) EXPECT_TRUE(k.check(all)) << k.name;
  T_IPC_FT ft = T_IPC_FT_INVALID;
  EXPECT_FALSE(all.NextType(&ft));  // nothing left
}

TEST_F(MsgObjTest, OneSetSizeServesEveryFollowingArray) {
  T_INT4 values[] = {1, 2, 3, 4, 5};
  T_INT4 other[] = {7, 8, 9};
  TipcMsg m(kPlain, nullptr, nullptr);
  m << SetSize(3) << values << other << Check;
  ASSERT_TRUE(m.status);
  m.Current(0);
  T_INT4 *a = nullptr, *b = nullptr;
  T_INT4 na = 0, nb = 0;
  m >> a >> GetSize(&na) >> b >> GetSize(&nb);
  EXPECT_TRUE(m.status);
  EXPECT_EQ(na, 3);
  EXPECT_EQ(nb, 3);
  EXPECT_EQ(a[2], 3);
  EXPECT_EQ(b[2], 9);
  // A five-element field read back gives five.
  TipcMsg five(kPlain, nullptr, nullptr);
  five << SetSize(5) << values;
  five.Current(0);
  T_INT4 *got = nullptr;
  T_INT4 n = 0;
  five >> got >> GetSize(&n);
  EXPECT_EQ(n, 5);
}

// The first failing step makes the error sticky until ResetCheck or a new message; Check
// reports the stream's state, not that of a named operation.
TEST_F(MsgObjTest, TheStreamErrorIsStickyUntilResetOrANewMessage) {
  TipcMsg m;
  m << 1;
  EXPECT_FALSE(m.status);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_TRUE(m.Create(kPlain));  // a new message clears the flag
  m.ResetCheck();
  TipcMsg broken;
  broken << 1;
  broken.Create(kPlain);
  broken << 5 << 6 << Check;
  EXPECT_TRUE(broken.status);
  EXPECT_EQ(broken.NumFields(), 2);

  // A failing >> (wrong field type): later steps are skipped and the status stays FALSE.
  broken.Current(0);
  T_STR s = nullptr;
  broken >> s;
  EXPECT_FALSE(broken.status);
  T_INT4 v = -1;
  broken >> v;
  EXPECT_EQ(v, -1);
  broken << 7;
  broken << Check;
  EXPECT_FALSE(broken.status);
  EXPECT_EQ(broken.NumFields(), 2);  // nothing was appended
  // ResetCheck alone clears the flag; the message and its read position stay.
  broken.ResetCheck();
  EXPECT_EQ(broken.Current(), 0);
  broken >> v << Check;
  EXPECT_TRUE(broken.status);
  EXPECT_EQ(v, 5);

  // Check after a failed named operation: the stream never failed, so TRUE.
  TipcMsg named = int_msg(kPlain, 3);
  named.Current(0);
  T_INT2 i2 = 0;
  EXPECT_FALSE(named.Next(&i2));
  named << Check;
  EXPECT_TRUE(named.status);
}

// A read of the wrong field type leaves every target as it was.
TEST_F(MsgObjTest, AFailedReadLeavesTheTargetUnchanged) {
  TipcMsg m(kPlain, nullptr, nullptr);
  m << "text";
  TipcMsg target = int_msg(kPlain, 99);
  T_INT4 *array = reinterpret_cast<T_INT4 *>(&m);
  T_INT4 n = 0;
  struct Case {
    const char *name;
    std::function<void(TipcMsg &)> read;
    std::function<bool()> unchanged;
  } cases[] = {
      {"int4", [](TipcMsg &x) { T_INT4 v = 4; x >> v; }, [] { return true; }},
      {"msg", [&](TipcMsg &x) { x >> target; }, [&] { return first_int(target) == 99 && target.RefCount() == 1; }},
      {"int4 array", [&](TipcMsg &x) { x << SetSize(17) >> array; },
       [&] { return array == reinterpret_cast<T_INT4 *>(&m) && (m >> GetSize(&n), n == 17); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    m.ResetCheck();
    m.Current(0);
    c.read(m);
    EXPECT_FALSE(m.status);
    EXPECT_TRUE(c.unchanged());
  }
  T_INT4 v = 4;
  m.ResetCheck();
  m.Current(0);
  m >> v;
  EXPECT_EQ(v, 4);
  TipcMsg *objects = &target;
  m.ResetCheck();
  m.Current(0);
  m >> objects;
  EXPECT_EQ(objects, &target);
}

// A nested message read into an object: the target's status is FALSE (error 28), it holds the
// sub-message without a reference, and its end leaves the enclosing message whole.
TEST_F(MsgObjTest, ANestedMessageReadIntoATargetLeavesTheEnclosingMessageIntact) {
  TipcMsg outer(kPlain, nullptr, nullptr);
  TipcMsg inner = int_msg(kPlain, 12);
  outer << inner << 34;
  for (int round = 0; round < 2; ++round) {
    outer.Current(0);
    {
      TipcMsg target;
      TutErrNumSet(0);
      EXPECT_TRUE(outer.Next(&target));
      EXPECT_FALSE(target.status);
      EXPECT_EQ(TutErrNumGet(), T_ERR_READ_ONLY);
      EXPECT_EQ(first_int(target), 12);
      // A copy shares the read-only message without a reference as well.
      TipcMsg copy(target);
      EXPECT_FALSE(copy.status);
      EXPECT_FALSE(copy.Destroy());  // the library refuses; the copy keeps it
      EXPECT_FALSE(copy.Vacant());
    }
    T_INT4 after = 0;
    outer >> after;
    EXPECT_EQ(after, 34);
    EXPECT_EQ(outer.RefCount(), 1);
  }
  // An object cannot read a part of its own message into itself.
  outer.Current(0);
  EXPECT_FALSE(outer.Next(&outer));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(outer.NumFields(), 2);

  // A message array read by Next: read-only elements the caller deletes as an array.
  TipcMsg parts[2] = {int_msg(kPlain, 5), int_msg(kPlain, 6)};
  TipcMsg holder(kPlain, nullptr, nullptr);
  EXPECT_TRUE(holder.Append(parts, 2));
  holder.Current(0);
  TipcMsg *got = nullptr;
  T_INT4 n = 0;
  ASSERT_TRUE(holder.Next(&got, &n));
  ASSERT_EQ(n, 2);
  EXPECT_EQ(first_int(got[1]), 6);
  delete[] got;
  EXPECT_EQ(holder.NumFields(), 1);
  EXPECT_EQ(parts[0].RefCount(), 1);
}

// Reference counts through copies, assignments and destruction.
TEST_F(MsgObjTest, CopiesAndAssignmentsHoldOneReferenceEach) {
  struct Case {
    const char *name;
    std::function<T_INT2(TipcMsg &, T_IPC_MSG)> run;  // the count of a's message afterwards
    T_INT2 want;
  } cases[] = {
      {"copy", [](TipcMsg &a, T_IPC_MSG) { TipcMsg b(a); return b.RefCount(); }, 2},
      {"copy destroyed", [](TipcMsg &a, T_IPC_MSG) { { TipcMsg b(a); } return a.RefCount(); }, 1},
      {"assignment", [](TipcMsg &a, T_IPC_MSG) { TipcMsg b = int_msg(kPlain, 2); b = a; return a.RefCount(); }, 2},
      {"assignment away", [](TipcMsg &a, T_IPC_MSG) { TipcMsg b(a); b = TipcMsg(); return a.RefCount(); }, 1},
      {"self-assignment", [](TipcMsg &a, T_IPC_MSG) { TipcMsg &same = a; a = same; return a.RefCount(); }, 1},
      {"same message assigned", [](TipcMsg &a, T_IPC_MSG) { TipcMsg b(a); b = a; return a.RefCount(); }, 2},
      {"handle assigned", [](TipcMsg &a, T_IPC_MSG raw) { TipcMsg b; b = raw; return a.RefCount(); }, 2},
      {"own handle assigned", [](TipcMsg &a, T_IPC_MSG raw) { a = raw; return a.RefCount(); }, 1},
      {"handle wrapped", [](TipcMsg &, T_IPC_MSG raw) { TipcMsg b(raw); return b.RefCount(); }, 2},
      {"extra reference",
       [](TipcMsg &a, T_IPC_MSG raw) {
         a.IncrRefCount();
         T_INT2 n = a.RefCount();
         TipcMsgDestroy(raw);
         return n;
       },
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // a holds the message's one reference; raw is its handle.
    T_IPC_MSG raw = TipcMsgCreate(TipcMtLookupByNum(kPlain));
    TipcMsgAppendInt4(raw, 1);
    TipcMsg a(raw);
    TipcMsgDestroy(raw);
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_EQ(c.run(a, raw), c.want);
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_EQ(first_int(a), 1);
  }
  // Objects drop exactly their own references: the caller's survives them.
  T_IPC_MSG raw = TipcMsgCreate(TipcMtLookupByNum(kPlain));
  {
    TipcMsg a(raw);
    TipcMsg b(a);
    TipcMsg c;
    c = b;
    T_INT2 n = 0;
    TipcMsgGetRefCount(raw, &n);
    EXPECT_EQ(n, 4);
  }
  T_INT2 n = 0;
  EXPECT_TRUE(TipcMsgGetRefCount(raw, &n));
  EXPECT_EQ(n, 1);
  TipcMsgDestroy(raw);
}

TEST_F(MsgObjTest, CreationCloneAndDestroy) {
  TipcMsg addressed(kPlain, "/to/here", "/from/there");
  EXPECT_TRUE(addressed.status);
  EXPECT_STREQ(addressed.Dest(), "/to/here");
  EXPECT_STREQ(addressed.Sender(), "/from/there");
  TipcMsg bare(kPlain, nullptr, nullptr);
  EXPECT_TRUE(bare.status);
  EXPECT_FALSE(bare.Vacant());
  TipcMsg unknown(-987654, nullptr, nullptr);
  EXPECT_FALSE(unknown.status);
  EXPECT_TRUE(unknown.Vacant());
  TipcMsg by_name("objtest_plain");
  EXPECT_TRUE(by_name.status);
  TipcMt plain(kPlain);
  TipcMsg by_type(plain);
  EXPECT_TRUE(by_type.status);
  EXPECT_EQ(by_type.Type().Num(), kPlain);
  TipcMsg no_name("no_such_type_anywhere");
  EXPECT_FALSE(no_name.status);
  EXPECT_FALSE(no_name.Create(-987654));
  EXPECT_TRUE(no_name.Vacant());
  EXPECT_FALSE(no_name.Create("no_such_type_anywhere"));
  EXPECT_TRUE(no_name.Create(plain));

  // Clone: an independent copy; of a vacant object, a vacant object with status TRUE; of
  // itself, a copy of its own live message.
  TipcMsg original = int_msg(kPlain, 8);
  TipcMsg clone;
  EXPECT_TRUE(clone.Clone(original));
  EXPECT_EQ(clone.RefCount(), 1);
  EXPECT_EQ(original.RefCount(), 1);
  EXPECT_EQ(first_int(clone), 8);
  TipcMsg vacant;
  EXPECT_TRUE(clone.Clone(vacant));
  EXPECT_TRUE(clone.Vacant());
  EXPECT_TRUE(clone.status);
  EXPECT_TRUE(original.Clone(original));
  EXPECT_EQ(first_int(original), 8);
  EXPECT_EQ(original.RefCount(), 1);

  // Destroy on a vacant object calls nothing and returns the current status.
  TipcMsg empty;
  empty.status = T_FALSE;
  EXPECT_FALSE(empty.Destroy());
  empty.status = T_TRUE;
  EXPECT_TRUE(empty.Destroy());
  EXPECT_TRUE(original.Destroy());
  EXPECT_TRUE(original.Vacant());

  // A packet round trip.
  TipcMsg source = int_msg(kPlain, 77);
  T_INT4 size = source.PacketSize();
  ASSERT_GT(size, 0);
  std::vector<char> packet(static_cast<size_t>(size));
  ASSERT_TRUE(source.MsgToPacket(packet.data(), static_cast<uint32_t>(size)));
  TipcMsg back;
  ASSERT_TRUE(back.PacketToMsg(packet.data()));
  EXPECT_EQ(first_int(back), 77);
  EXPECT_EQ(back.RefCount(), 1);
}

// Every getter of a vacant message gives its default with status FALSE and error 3.
TEST_F(MsgObjTest, AVacantMessageGivesTheGetterDefaults) {
  struct Case {
    const char *name;
    std::function<std::string(TipcMsg &)> get;
    std::string fallback;
  } cases[] = {
      {"DataPtr", [](TipcMsg &m) { return std::to_string(m.DataPtr() == nullptr); }, "1"},
      {"DataSize", [](TipcMsg &m) { return std::to_string(m.DataSize()); }, "-1"},
      {"ReadOnly", [](TipcMsg &m) { return std::to_string(m.ReadOnly()); }, "1"},
      {"RefCount", [](TipcMsg &m) { return std::to_string(m.RefCount()); }, "0"},
      {"SeqNum", [](TipcMsg &m) { return std::to_string(m.SeqNum()); }, "0"},
      {"PacketSize", [](TipcMsg &m) { return std::to_string(m.PacketSize()); }, "0"},
      {"Dest", [](TipcMsg &m) { return std::string(m.Dest()); }, ""},
      {"Sender", [](TipcMsg &m) { return std::string(m.Sender()); }, ""},
      {"Current", [](TipcMsg &m) { return std::to_string(m.Current()); }, "-1"},
      {"DataMax", [](TipcMsg &m) { return std::to_string(m.DataMax()); }, "-1"},
      {"NumFields", [](TipcMsg &m) { return std::to_string(m.NumFields()); }, "-1"},
      {"Priority", [](TipcMsg &m) { return std::to_string(m.Priority()); }, "0"},
      {"UserProp", [](TipcMsg &m) { return std::to_string(m.UserProp()); }, "0"},
      {"DeliveryMode", [](TipcMsg &m) { return std::to_string(m.DeliveryMode()); }, "0"},
      {"DeliveryTimeout", [](TipcMsg &m) { return std::to_string(m.DeliveryTimeout()); }, std::to_string(-1.0)},
      {"LbMode", [](TipcMsg &m) { return std::to_string(m.LbMode()); }, "0"},
      {"HeaderStrEncode", [](TipcMsg &m) { return std::to_string(m.HeaderStrEncode()); }, "-1"},
      {"Type", [](TipcMsg &m) { return std::to_string(m.Type().Vacant()); }, "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TipcMsg vacant;
    TutErrNumSet(0);
    EXPECT_EQ(c.get(vacant), c.fallback);
    EXPECT_FALSE(vacant.status);
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  }
  // The setters and the header of a live message.
  TipcMsg m = int_msg(kPlain, 1);
  EXPECT_TRUE(m.Priority(9));
  EXPECT_EQ(m.Priority(), 9);
  EXPECT_TRUE(m.DeliveryTimeout(4.5));
  EXPECT_EQ(m.DeliveryTimeout(), 4.5);
  EXPECT_TRUE(m.LbMode(T_IPC_LB_FIFO));
  EXPECT_EQ(m.LbMode(), T_IPC_LB_FIFO);
  EXPECT_FALSE(m.ReadOnly());
  TipcMt call(objtest::kCall);
  EXPECT_TRUE(m.Type(call));
  EXPECT_EQ(m.Type().Num(), objtest::kCall);
  T_STR name = nullptr;
  EXPECT_TRUE(TipcMsg::ModeToStr(T_IPC_DELIVERY_ALL, &name));
  EXPECT_STREQ(name, "all");
  T_IPC_LB_MODE mode = T_IPC_LB_NONE;
  EXPECT_TRUE(m.StrToLbMode("round_robin", &mode));
  EXPECT_EQ(mode, T_IPC_LB_ROUND_ROBIN);
  EXPECT_FALSE(m.StrToLbMode("sideways", &mode));
  EXPECT_FALSE(m.status);
}

TEST_F(MsgObjTest, MessageFilesRoundTripInTextAndBinary) {
  for (T_IPC_MSG_FILE_CREATE_MODE mode : {T_IPC_MSG_FILE_CREATE_WRITE, T_IPC_MSG_FILE_CREATE_WRITE_BINARY}) {
    SCOPED_TRACE(mode);
    std::string file = path("round.msg");
    {
      TipcMsgFile out(file.c_str(), mode);
      ASSERT_TRUE(out.status);
      TipcMsg first = int_msg(kPlain, 10);
      first.Dest("/file/one");
      out << first << int_msg(kPlain, 20);
      EXPECT_TRUE(out.status);
    }
    TipcMsgFile in(file.c_str(), T_IPC_MSG_FILE_CREATE_READ);
    ASSERT_TRUE(in.status);
    TipcMsg a, b;
    in >> a >> b;
    EXPECT_TRUE(in.status);
    EXPECT_EQ(first_int(a), 10);
    EXPECT_STREQ(a.Dest(), "/file/one");
    EXPECT_EQ(first_int(b), 20);
    EXPECT_EQ(a.RefCount(), 1);
    // At the end: the target gives up what it held.
    in >> b;
    EXPECT_FALSE(in.status);
    EXPECT_TRUE(b.Vacant());
  }
  TipcMsgFile nowhere(path("no/such/dir/x.msg").c_str(), T_IPC_MSG_FILE_CREATE_WRITE);
  EXPECT_FALSE(nowhere.status);
  TipcMsg held = int_msg(kPlain, 3);
  nowhere >> held;
  EXPECT_FALSE(nowhere.status);
  EXPECT_TRUE(held.Vacant());
  TipcMsgFile no_stream(static_cast<FILE *>(nullptr), T_IPC_MSG_FILE_CREATE_WRITE);
  EXPECT_TRUE(no_stream.status);
  no_stream << int_msg(kPlain, 1);
  EXPECT_FALSE(no_stream.status);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// The checked build reports a release that fails: here the message was destroyed behind the
// object's back (it lies on the library's free list, no longer a message).
TEST_F(MsgObjTest, TheCheckedBuildReportsAFailingRelease) {
  T_IPC_MSG raw = TipcMsgCreate(TipcMtLookupByNum(kPlain));
  qstest::OutputCapture out;
  {
    TipcMsg held(raw);
    TipcMsgDestroy(raw);
    TipcMsgDestroy(raw);
  }
  EXPECT_NE(out.text().find("Internal validation <status == TRUE> failed, file: tmsg.cpp"), std::string::npos)
      << out.text();
}

}  // namespace
