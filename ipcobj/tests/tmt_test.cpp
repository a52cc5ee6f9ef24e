// The message-type object: lookups, registration, the getters of a vacant object, and the
// type staying registered when objects go.
#include <gtest/gtest.h>

#include <string>

#include "objtest.h"

namespace {

using MtObjTest = objtest::ObjTest;

TEST_F(MtObjTest, LookupsByNameAndNumberWrapTheRegisteredType) {
  TipcMt by_name("info");
  EXPECT_TRUE(by_name.status);
  EXPECT_STREQ(by_name.Name(), "info");
  EXPECT_EQ(by_name.Num(), T_MT_INFO);
  EXPECT_STREQ(by_name.Grammar(), "str");
  TipcMt by_num(static_cast<T_INT4>(T_MT_INFO));
  EXPECT_TRUE(by_num.status);
  EXPECT_STREQ(by_num.Name(), "info");
  TipcMt copy(by_num);
  EXPECT_TRUE(copy.status);
  EXPECT_EQ(copy.Num(), T_MT_INFO);
  TipcMt wrapped(TipcMtLookupByNum(T_MT_INFO));
  EXPECT_TRUE(wrapped.status);

  // Lookups move the object to what they find, or back to vacant.
  TipcMt moving;
  EXPECT_TRUE(moving.Lookup("info"));
  EXPECT_FALSE(moving.Vacant());
  EXPECT_FALSE(moving.Lookup(-987654));
  EXPECT_TRUE(moving.Vacant());
  EXPECT_FALSE(moving.status);
  EXPECT_TRUE(moving.Lookup(static_cast<T_INT4>(T_MT_INFO)));
  EXPECT_STREQ(moving.Name(), "info");
}

// Every getter of an object without a type gives its default and leaves status FALSE with the
// library's error 3.
TEST_F(MtObjTest, AVacantTypeGivesTheGetterDefaults) {
  TipcMt unknown("no_such_type_anywhere");
  EXPECT_FALSE(unknown.status);
  EXPECT_TRUE(unknown.Vacant());
  struct Case {
    const char *name;
    std::function<std::string(TipcMt &)> get;
    std::string fallback;
  } cases[] = {
      {"Name", [](TipcMt &m) { return std::string(m.Name()); }, ""},
      {"Grammar", [](TipcMt &m) { return std::string(m.Grammar()); }, ""},
      {"Num", [](TipcMt &m) { return std::to_string(m.Num()); }, "0"},
      {"Priority", [](TipcMt &m) { return std::to_string(m.Priority()); }, "0"},
      {"UserProp", [](TipcMt &m) { return std::to_string(m.UserProp()); }, "0"},
      {"DeliveryMode", [](TipcMt &m) { return std::to_string(m.DeliveryMode()); }, "0"},
      {"LbMode", [](TipcMt &m) { return std::to_string(m.LbMode()); }, "0"},
      {"DeliveryTimeout", [](TipcMt &m) { return std::to_string(m.DeliveryTimeout()); }, std::to_string(-1.0)},
      {"HeaderStrEncode", [](TipcMt &m) { return std::to_string(m.HeaderStrEncode()); }, "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TipcMt vacant;
    EXPECT_TRUE(vacant.status);
    TutErrNumSet(0);
    EXPECT_EQ(c.get(vacant), c.fallback);
    EXPECT_FALSE(vacant.status);
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  }
  TipcMt vacant;
  EXPECT_FALSE(vacant.Priority(3));
  EXPECT_FALSE(vacant.SetPriorityUnknown());
  EXPECT_FALSE(TipcMt(vacant).status);  // a copy of a vacant object
  // Destroy() on a vacant object fails and leaves it vacant.
  EXPECT_FALSE(vacant.Destroy());
  EXPECT_TRUE(vacant.Vacant());
}

TEST_F(MtObjTest, TheTypeOutlivesItsObjectsAndCreateOverAWrappedTypeKeepsIt) {
  {
    TipcMt made("objtest_kept", 7311, "int4 str");
    ASSERT_TRUE(made.status);
    EXPECT_TRUE(made.Priority(5));
    EXPECT_EQ(made.Priority(), 5);
    EXPECT_TRUE(made.DeliveryMode(T_IPC_DELIVERY_SOME));
    EXPECT_EQ(made.DeliveryMode(), T_IPC_DELIVERY_SOME);
    EXPECT_TRUE(made.DeliveryTimeout(2.5));
    EXPECT_EQ(made.DeliveryTimeout(), 2.5);
    EXPECT_TRUE(made.UserProp(42));
    EXPECT_EQ(made.UserProp(), 42);
    EXPECT_TRUE(made.LbMode(T_IPC_LB_SORTED));
    EXPECT_EQ(made.LbMode(), T_IPC_LB_SORTED);
    EXPECT_TRUE(made.HeaderStrEncode(T_TRUE));
    EXPECT_EQ(made.HeaderStrEncode(), T_TRUE);
  }
  TipcMt found("objtest_kept");
  ASSERT_TRUE(found.status);
  EXPECT_EQ(found.Num(), 7311);
  EXPECT_EQ(found.Priority(), 5);

  // Create over a wrapped type: the old one stays registered, the object wraps the new one;
  // a failed creation (the number is taken) leaves the object vacant.
  TipcMt over(found);
  EXPECT_TRUE(over.Create("objtest_second", 7312, "str"));
  EXPECT_STREQ(over.Name(), "objtest_second");
  EXPECT_NE(TipcMtLookup("objtest_kept"), nullptr);
  EXPECT_FALSE(over.Create("objtest_third", 7312, "str"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_TRUE(over.Vacant());
  EXPECT_NE(TipcMtLookup("objtest_second"), nullptr);
  TipcMt taken("objtest_other", 7311, "str");
  EXPECT_FALSE(taken.status);
  EXPECT_TRUE(taken.Vacant());

  // Destroy unregisters the type and leaves the object vacant.
  TipcMt second("objtest_second");
  EXPECT_TRUE(second.Destroy());
  EXPECT_TRUE(second.Vacant());
  EXPECT_EQ(TipcMtLookup("objtest_second"), nullptr);
}

TEST_F(MtObjTest, TraverseAndPrintReachTheLibrary) {
  struct Counter {
    static T_PTR count(T_STR, T_IPC_MT mt, T_PTR arg) {
      T_INT4 num = 0;
      TipcMtGetNum(mt, &num);
      return num == objtest::kCall ? arg : nullptr;
    }
  };
  int marker = 0;
  EXPECT_EQ(TipcMt::Traverse(Counter::count, &marker), &marker);
  qstest::OutputCapture out;
  TipcMt call(objtest::kCall);
  EXPECT_TRUE(call.Print(TutOut));
  EXPECT_NE(out.text().find("objtest_call"), std::string::npos) << out.text();
  TipcMt vacant;
  vacant.status = T_TRUE;
  EXPECT_FALSE(vacant.Print(TutOut));
  EXPECT_TRUE(vacant.status);  // Print leaves status as it was
}

}  // namespace
