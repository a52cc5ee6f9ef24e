// Named types and named functions: numbering and lookups, instances and their destruction, fixed
// and variable arguments with their values, errors and types, results, matching and the dump.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// Neither function is ever called here: they only supply two distinct addresses, so a pointer read
// back can be told from its neighbour's.
void dummy() {}
void other() {}
T_FUNC_PTR kFn = dummy;

// Assign hooks record what they were handed: the destination receives value and mask.
struct Delivered {
  T_PTR value = nullptr;
  T_INT4 mask = -1;
  int calls = 0;
};
// The destination is the opaque pointer a test hands to a value getter, so it must point to a
// Delivered. Only the address of the value is kept.
void deliver(T_PTR destination, T_PTR value, T_INT4 mask) {
  auto *d = static_cast<Delivered *>(destination);
  d->value = value;
  d->mask = mask;
  ++d->calls;
}

class FuncTest : public QsTest {
 protected:
  // Both results are ignored, because an initializer returns false with error 6 when its registry
  // already exists. Entries from earlier tests may still be there, so tests use their own names
  // and compare type numbers only with each other.
  void SetUp() override {
    QsTest::SetUp();
    TutTypeInitialize();
    TutFuncInitialize();
  }
  static T_TYPE type(const char *name) {
    T_TYPE t = TutTypeCreate(name);
    TutTypeSetAssignFunc(t, deliver);
    return t;
  }
};

// ---- before the registries exist ----------------------------------------------------------------

bool fresh_registry_behaviour() {
  // These checks need a process without either registry: up to the first initialization each call
  // has to fail with error 3. The ok && chain skips the chained calls after the first failure.
  bool ok = TutTypeCreate("a") == nullptr && TutErrNumGet() == 3;
  ok = ok && TutTypeLookup("a") == nullptr && TutErrNumGet() == 3;
  ok = ok && TutTypeLookupByNum(1) == nullptr && TutErrNumGet() == 3;
  T_INT4 count = 0;
  ok = ok && TutTypeSortByNum(&count) == nullptr && TutErrNumGet() == 3;
  ok = ok && TutFuncLookup("f", 0) == nullptr && TutErrNumGet() == 3;
  ok = ok && !TutDumpFuncName() && TutErrNumGet() == 3;
  ok = ok && TutFuncDestroyAll("f") == T_FALSE && TutErrNumGet() == 3;
  // Creating a type does not build the registry, so it is initialized explicitly, and a repeated
  // call is refused with 6.
  ok = ok && TutTypeInitialize() && !TutTypeInitialize() && TutErrNumGet() == 6;
  T_TYPE first = TutTypeCreate("first");
  T_INT4 number = 0;
  ok = ok && TutTypeGetNum(first, &number) && number == 1 && TutTypeLookupByNum(1) == first;
  // With a single type registered, 1 is the only valid number: 0 falls below the range and gives
  // 4, 2 lies above it and gives 5.
  ok = ok && TutTypeLookupByNum(0) == nullptr && TutErrNumGet() == 4;
  ok = ok && TutTypeLookupByNum(2) == nullptr && TutErrNumGet() == 5;
  ok = ok && TutFuncCreate("f", kFn, nullptr) != nullptr;  // creates the function registry
  // The refusal with 6 proves that TutFuncCreate made the registry on its own, unlike
  // TutTypeCreate, which failed at the top of this function.
  ok = ok && !TutFuncInitialize() && TutErrNumGet() == 6;
  return ok;
}

// A plain TEST is used instead of the fixture, whose SetUp would create both registries before the
// first check could see them missing.
TEST(FuncFreshProcess, RegistriesAreCreatedAndNumberingStartsAtOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts from a fresh process
  // The threadsafe style runs the binary again for the child, so registries made by other tests in
  // the parent are not inherited. The boolean travels back as the exit status.
  EXPECT_EXIT(std::exit(fresh_registry_behaviour() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---- types ------------------------------------------------------------------------------------

TEST_F(FuncTest, TypeNamesAreNotUniqueButLookupFindsTheFirst) {
  T_TYPE a = TutTypeCreate("Dup");
  // Capturing starts after the first creation, so a warning found in the text belongs to the
  // duplicate, which is still created and returned.
  OutputCapture out;
  T_TYPE b = TutTypeCreate("dup");
  EXPECT_NE(out.text().find("WARNING: "), std::string::npos) << "the name table keeps the first";
  T_INT4 na = 0;
  T_INT4 nb = 0;
  TutTypeGetNum(a, &na);
  TutTypeGetNum(b, &nb);
  // Numbers are handed out consecutively, to duplicates as well. A lookup by name ignores case and
  // finds the first type, so b is looked up by its number.
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(TutTypeLookup("DUP"), a);
  EXPECT_EQ(TutTypeLookupByNum(nb), b);
  EXPECT_EQ(TutTypeLookup("no such type"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);

  const char *name = nullptr;
  ASSERT_TRUE(TutTypeGetName(b, &name));
  EXPECT_STREQ(name, "dup");
  int tag = 0;
  T_PTR arg = nullptr;
  ASSERT_TRUE(TutTypeSetUserArg(a, &tag));
  ASSERT_TRUE(TutTypeGetUserArg(a, &arg));
  EXPECT_EQ(arg, &tag);
  auto ret = [](T_TYPE, T_PTR, T_PTR) {};
  ASSERT_TRUE(TutTypeSetReturnFunc(a, ret, &tag));
  T_TYPE_RETURN_FUNC got = nullptr;
  ASSERT_TRUE(TutTypeGetReturnFunc(a, &got, &arg));
  EXPECT_EQ(got, static_cast<T_TYPE_RETURN_FUNC>(ret));
  EXPECT_EQ(arg, &tag);
  EXPECT_FALSE(TutTypeGetNum(nullptr, &na));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutTypeGetName(a, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutTypeSetAssignFunc(nullptr, deliver));
  EXPECT_EQ(TutTypeCreate(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(FuncTest, SortByNumAndTraverse) {
  T_TYPE x = TutTypeCreate("sort_x");
  T_TYPE y = TutTypeCreate("sort_y");
  T_INT4 count = 0;
  // The returned array belongs to the caller. It is copied into a vector and released at once, so
  // no later check depends on it.
  T_TYPE *sorted = TutTypeSortByNum(&count);
  ASSERT_NE(sorted, nullptr);
  std::vector<T_TYPE> all(sorted, sorted + count);
  T_FREE(sorted, "sorted types");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]->number, all[i]->number);
  // The two types just created carry the highest numbers, so they must be the last two entries
  // however many types were registered before.
  EXPECT_EQ(all.back(), y);
  EXPECT_EQ(all[all.size() - 2], x);

  // A traversal ends at the first callback result that is not null and returns it. If no callback
  // answers, it returns null and sets the end-of-traversal error.
  auto find_y = [](const char *name, T_TYPE t, T_PTR) -> T_PTR { return std::string(name) == "sort_y" ? t : nullptr; };
  EXPECT_EQ(TutTypeTraverse(find_y, nullptr), y);
  auto none = [](const char *, T_TYPE, T_PTR) -> T_PTR { return nullptr; };
  EXPECT_EQ(TutTypeTraverse(none, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  EXPECT_EQ(TutTypeTraverse(nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// ---- instances --------------------------------------------------------------------------------

TEST_F(FuncTest, DestroyedInstanceKeepsItsPlaceUntilTheLastGoes) {
  // Both spellings fall under one function name, because names match without regard to case, and
  // the instances get indexes 0 and 1 in order of creation.
  T_FUNC f0 = TutFuncCreate("scale", kFn, nullptr);
  int tag = 0;
  T_FUNC f1 = TutFuncCreate("SCALE", other, &tag);
  T_INT4 i0 = -1;
  T_INT4 i1 = -1;
  TutFuncGetIndex(f0, &i0);
  TutFuncGetIndex(f1, &i1);
  EXPECT_EQ(i0, 0);
  EXPECT_EQ(i1, 1);
  EXPECT_EQ(f1->user_arg, &tag);
  T_FUNC_PTR ptr = nullptr;
  ASSERT_TRUE(TutFuncGetPtr(f1, &ptr));
  EXPECT_EQ(ptr, other);
  const char *name = nullptr;
  ASSERT_TRUE(TutFuncGetName(f1, &name));
  EXPECT_STREQ(name, "SCALE");

  // TutFuncDestroy takes the address of the handle because it may set it to null. While f1 is
  // still valid, f0 is only marked: it stays readable, and f1 is still found at index 1.
  T_FUNC keep = f0;
  ASSERT_TRUE(TutFuncDestroy(&f0));
  EXPECT_EQ(f0, keep) << "only marked invalid";
  EXPECT_FALSE(f0->valid);
  EXPECT_EQ(TutFuncLookup("scale", 0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_EQ(TutFuncLookup("scale", 1), f1);
  EXPECT_FALSE(TutFuncDestroy(&f0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_FALSE(TutFuncGetIndex(f0, &i0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);

  // The name has two slots at this point: -1 is below the range and 2 is one past the end. Index 0
  // exists but holds an invalid instance, hence its different error above.
  struct Case {
    T_INT4 index;
    T_INT4 err;
  } cases[] = {{-1, T_ERR_VAL_TOO_SMALL}, {2, T_ERR_VAL_INVALID}};
  for (const auto &c : cases) {
    EXPECT_EQ(TutFuncLookup("scale", c.index), nullptr);
    EXPECT_EQ(TutErrNumGet(), c.err) << c.index;
  }
  // f1 is the last valid instance, so destroying it removes the name and sets this handle to null.
  // The pointer in f0 is not updated and must not be used from here on.
  ASSERT_TRUE(TutFuncDestroy(&f1));
  EXPECT_EQ(f1, nullptr) << "the whole name went";
  EXPECT_EQ(TutFuncLookup("scale", 1), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_FALSE(TutFuncDestroyAll("scale"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  EXPECT_FALSE(TutFuncDestroy(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TutFuncCreate("x", nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(FuncTest, TraversalsVisitNamesAndValidInstances) {
  T_FUNC a = TutFuncCreate("trav_a", kFn, nullptr);
  T_FUNC b = TutFuncCreate("trav_a", kFn, nullptr);
  T_FUNC c = TutFuncCreate("trav_a", kFn, nullptr);
  TutFuncDestroy(&b);
  std::vector<T_INT4> seen;
  auto collect = [](T_FUNC f, T_PTR arg) -> int {
    static_cast<std::vector<T_INT4> *>(arg)->push_back(f->index);
    return 0;
  };
  EXPECT_EQ(TutFuncTraverse("trav_a", collect, &seen), 0);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  EXPECT_EQ(seen, (std::vector<T_INT4>{0, 2}));
  // Index 0 yields 0 and the walk goes on; index 2 yields 5, which ends it and becomes the result.
  // An unknown name also gives 0, so that value alone does not prove a complete walk.
  auto stop = [](T_FUNC f, T_PTR) -> int { return f->index == 2 ? 5 : 0; };
  EXPECT_EQ(TutFuncTraverse("trav_a", stop, nullptr), 5);
  EXPECT_EQ(TutFuncTraverse("no such name", stop, nullptr), 0);

  auto find_name = [](const char *name, T_PTR) -> int { return std::string(name) == "trav_a" ? 7 : 0; };
  EXPECT_EQ(TutFuncTraverseAll(find_name, nullptr), 7);
  auto none = [](const char *, T_PTR) -> int { return 0; };
  EXPECT_EQ(TutFuncTraverseAll(none, nullptr), 0);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  EXPECT_EQ(TutFuncTraverseAll(nullptr, nullptr), 0);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  (void)a;
  (void)c;
  ASSERT_TRUE(TutFuncDestroyAll("trav_a"));
}

// ---- fixed arguments --------------------------------------------------------------------------

TEST_F(FuncTest, ArgumentsAreCreatedInPositionOrder) {
  T_FUNC f = TutFuncCreate("args_order", kFn, nullptr);
  T_TYPE t = type("order_t");
  // Arguments can only be appended: the position must equal the number already present. With none
  // present, 1 would leave a gap and -1 is out of range, while 0 and then 1 succeed below.
  struct Case {
    T_INT4 position;
    T_INT4 err;
  } cases[] = {{1, T_ERR_VAL_INVALID}, {-1, T_ERR_VAL_TOO_SMALL}};
  for (const auto &c : cases) {
    EXPECT_FALSE(TutFuncCreateArg(f, c.position, t, "x", 1));
    EXPECT_EQ(TutErrNumGet(), c.err) << c.position;
  }
  ASSERT_TRUE(TutFuncCreateArg(f, 0, t, "x", 1));
  ASSERT_TRUE(TutFuncCreateArg(f, 1, nullptr, nullptr, 1));
  T_INT4 count = 0;
  ASSERT_TRUE(TutFuncGetArgCount(f, &count));
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(TutFuncGetArgName(f, 0), "x");
  EXPECT_EQ(TutFuncGetArgName(f, 2), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_LARGE);
  EXPECT_FALSE(TutFuncCreateArg(nullptr, 0, t, "x", 1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(FuncTest, ArgumentValuesErrorsAndTypes) {
  T_FUNC f = TutFuncCreate("args_values", kFn, nullptr);
  T_TYPE declared = type("declared_t");
  T_TYPE actual = type("actual_t");
  TutFuncCreateArg(f, 0, declared, "speed", 6);
  TutFuncCreateArg(f, 1, nullptr, "any", 1);
  int speed = 42;
  int v = 7;

  Delivered d;
  ASSERT_TRUE(TutFuncGetArgValue(f, "speed", &d)) << "no value and no error: nothing to deliver";
  EXPECT_EQ(d.calls, 0);
  // The null type asks for the declared one. Only the address of speed is stored, so the variable
  // has to outlive the fetches.
  ASSERT_TRUE(TutFuncSetArgValue(f, "speed", &speed, nullptr));
  ASSERT_TRUE(TutFuncGetArgValue(f, "speed", &d));
  EXPECT_EQ(d.value, &speed);
  EXPECT_EQ(d.mask, 6);
  T_TYPE got = nullptr;
  T_INT4 mask = 0;
  ASSERT_TRUE(TutFuncGetArgType(f, "speed", &got, &mask));
  EXPECT_EQ(got, declared) << "the declared type stands in for a missing one";
  ASSERT_TRUE(TutFuncSetArgValueByPos(f, 0, &speed, actual));
  ASSERT_TRUE(TutFuncGetArgTypeByPos(f, 0, &got, &mask));
  EXPECT_EQ(got, actual);

  EXPECT_FALSE(TutFuncSetArgValueByPos(f, 1, &v, nullptr)) << "neither a given nor a declared type";
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_INVALID);
  // The argument is read directly from the instance's array, because a getter's success would not
  // show that both fields are still null after the refused call.
  auto *second = static_cast<T_FUNC_ARG>(T_GPA_ITEM(f->arguments, 1));
  EXPECT_EQ(second->value, nullptr) << "the argument stays as it was";
  EXPECT_EQ(second->current_type, nullptr);

  // Unknown with error 12: the value calls fail with it, the type by position still answers.
  ASSERT_TRUE(TutFuncSetArgValueByPosToUnknown(f, 0, T_ERR_VAL_UNKNOWN));
  EXPECT_FALSE(TutFuncGetArgValueByPos(f, 0, &d));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_UNKNOWN);
  // Asked by name, the type is refused for the same stored error that the call by position lets
  // through below. That call also shows that marking the value unknown leaves the current type in
  // place.
  EXPECT_FALSE(TutFuncGetArgType(f, "speed", &got, &mask));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_UNKNOWN);
  ASSERT_TRUE(TutFuncGetArgTypeByPos(f, 0, &got, &mask));
  EXPECT_EQ(got, actual);
  ASSERT_TRUE(TutFuncSetArgValueByPosToUnknown(f, 0, 21));
  EXPECT_FALSE(TutFuncGetArgTypeByPos(f, 0, &got, &mask));
  EXPECT_EQ(TutErrNumGet(), 21) << "other errors stop the type by position too";
  // Clearing the error does not bring the old value back: the fetch succeeds again but delivers
  // nothing. The record d is renewed first because it still counts the earlier delivery.
  ASSERT_TRUE(TutFuncResetArgError(f, "speed"));
  d = Delivered{};
  ASSERT_TRUE(TutFuncGetArgValue(f, "speed", &d));
  EXPECT_EQ(d.calls, 0);
  ASSERT_TRUE(TutFuncSetArgValueByPosToUnknown(f, 0, 9));
  ASSERT_TRUE(TutFuncResetArgErrorByPos(f, 0));
  EXPECT_TRUE(TutFuncGetArgValueByPos(f, 0, &d));

  // Valid positions are 0 and 1, so 2 is past the end throughout, yet the error depends on the
  // call: invalid for setting or getting a value, too large for a reset, does-not-exist for a
  // type. Argument names are case-sensitive, unlike function and type names.
  struct Case {
    const char *what;
    std::function<T_BOOL()> call;
    T_INT4 err;
  } cases[] = {
      {"names compare exactly", [&] { return TutFuncSetArgValue(f, "Speed", &speed, nullptr); }, T_ERR_DOESNT_EXIST},
      {"a value is needed", [&] { return TutFuncSetArgValue(f, "speed", nullptr, nullptr); }, T_ERR_NULL_PTR},
      {"set past the end", [&] { return TutFuncSetArgValueByPos(f, 2, &speed, nullptr); }, T_ERR_VAL_INVALID},
      {"unknown past the end", [&] { return TutFuncSetArgValueByPosToUnknown(f, 2, 12); }, T_ERR_VAL_INVALID},
      {"get past the end", [&] { return TutFuncGetArgValueByPos(f, 2, &d); }, T_ERR_VAL_INVALID},
      {"reset past the end", [&] { return TutFuncResetArgErrorByPos(f, 2); }, T_ERR_VAL_TOO_LARGE},
      {"type past the end", [&] { return TutFuncGetArgTypeByPos(f, 2, &got, &mask); }, T_ERR_DOESNT_EXIST},
      {"unknown name", [&] { return TutFuncGetArgValue(f, "nope", &d); }, T_ERR_DOESNT_EXIST},
      {"negative position", [&] { return TutFuncGetArgValueByPos(f, -1, &d); }, T_ERR_VAL_TOO_SMALL},
      {"no destination", [&] { return TutFuncGetArgValueByPos(f, 0, nullptr); }, T_ERR_NULL_PTR},
      {"no instance", [&] { return TutFuncGetArgValue(nullptr, "speed", &d); }, T_ERR_NULL_PTR},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(TutErrNumGet(), c.err) << c.what;
  }
}

// ---- variable arguments -----------------------------------------------------------------------

TEST_F(FuncTest, VariableArguments) {
  T_FUNC f = TutFuncCreate("var_args", kFn, nullptr);
  T_TYPE t = type("var_t");
  T_TYPE u = type("var_u");
  const char *name = nullptr;
  T_INT4 count = -1;
  EXPECT_FALSE(TutFuncGetVarArgName(f, &name));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutFuncAppendVarArgUnknown(f, 0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutFuncCreateVarArg(f, t, nullptr, 1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutFuncCreateVarArg(f, t, "", 1));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  // The refused attempts left nothing behind, so this creation succeeds. An instance takes one
  // such declaration, and repeating it is an error.
  ASSERT_TRUE(TutFuncCreateVarArg(f, t, "rest", 3));
  EXPECT_FALSE(TutFuncCreateVarArg(f, t, "rest", 3));
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  ASSERT_TRUE(TutFuncGetVarArgName(f, &name));
  EXPECT_STREQ(name, "rest");

  // The values belong to the caller: they must outlive a reset untouched.
  auto *first = static_cast<int *>(std::malloc(sizeof(int)));
  auto *second = static_cast<int *>(std::malloc(sizeof(int)));
  *first = 1;
  *second = 2;
  // Position 0 relies on the declared type t, position 1 brings its own type u, and positions 2
  // and 3 hold errors without a value. Unknowns count as entries, which makes four.
  ASSERT_TRUE(TutFuncAppendVarArgValue(f, first, nullptr));
  ASSERT_TRUE(TutFuncAppendVarArgValue(f, second, u));
  ASSERT_TRUE(TutFuncAppendVarArgUnknown(f, 0));
  ASSERT_TRUE(TutFuncAppendVarArgUnknown(f, 12));
  ASSERT_TRUE(TutFuncGetVarArgCount(f, &count));
  EXPECT_EQ(count, 4);

  Delivered d;
  ASSERT_TRUE(TutFuncGetVarArgValue(f, 1, &d));
  EXPECT_EQ(d.value, second);
  EXPECT_EQ(d.mask, 3) << "the variable arguments' mask";
  EXPECT_FALSE(TutFuncGetVarArgValue(f, 2, &d));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID) << "an unknown appended with 0 holds error 7";
  EXPECT_FALSE(TutFuncGetVarArgValue(f, 4, &d));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_LARGE);
  T_TYPE got = nullptr;
  T_INT4 mask = 0;
  ASSERT_TRUE(TutFuncGetVarArgType(f, 0, &got, &name, &mask));
  EXPECT_EQ(got, t) << "the declared type stands in";
  EXPECT_EQ(mask, 3);
  ASSERT_TRUE(TutFuncGetVarArgType(f, 1, &got, &name, &mask));
  EXPECT_EQ(got, u);
  EXPECT_FALSE(TutFuncGetVarArgType(f, 3, &got, &name, &mask));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_UNKNOWN);
  EXPECT_FALSE(TutFuncGetVarArgType(f, 9, &got, &name, &mask));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_LARGE);
  EXPECT_FALSE(TutFuncGetVarArgType(f, 0, nullptr, &name, &mask));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  ASSERT_TRUE(TutFuncResetVarArgValues(f));
  ASSERT_TRUE(TutFuncGetVarArgCount(f, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(*first + *second, 3);
  // This is the first release of the values. A reset that freed them would make the sum above read
  // freed memory and these calls free it twice.
  std::free(first);
  std::free(second);

  // Without a declared type each appended value has to bring its own, and a given type does not
  // make up for a null value.
  T_FUNC any = TutFuncCreate("var_any", kFn, nullptr);
  ASSERT_TRUE(TutFuncCreateVarArg(any, nullptr, "rest", 1));
  int v = 0;
  EXPECT_FALSE(TutFuncAppendVarArgValue(any, &v, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_INVALID);
  EXPECT_FALSE(TutFuncAppendVarArgValue(any, nullptr, t));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutFuncResetVarArgValues(TutFuncCreate("var_none", kFn, nullptr)));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// ---- results ----------------------------------------------------------------------------------

struct Returned {
  T_TYPE type = nullptr;
  // The value starts at an address that is neither null nor that of a real object, so a null
  // passed to the hook shows up as a change. It is only compared, never dereferenced.
  T_PTR value = reinterpret_cast<T_PTR>(1);
  int calls = 0;
};
void record_return(T_TYPE type, T_PTR return_arg, T_PTR value) {
  auto *r = static_cast<Returned *>(return_arg);
  r->type = type;
  r->value = value;
  ++r->calls;
}

TEST_F(FuncTest, ResultsGoThroughTheReturnTypesHook) {
  T_FUNC f = TutFuncCreate("results", kFn, nullptr);
  int v = 3;
  EXPECT_FALSE(TutFuncReturnValue(f, &v)) << "no return type";
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  T_TYPE t = TutTypeCreate("result_t");
  Returned r;
  TutTypeSetReturnFunc(t, record_return, &r);
  ASSERT_TRUE(TutFuncSetReturnType(f, t));
  T_TYPE got = nullptr;
  ASSERT_TRUE(TutFuncGetReturnType(f, &got));
  EXPECT_EQ(got, t);
  ASSERT_TRUE(TutFuncReturnValue(f, &v));
  EXPECT_EQ(r.type, t);
  EXPECT_EQ(r.value, &v);
  // An unknown result goes to the same hook with a null value. TutFuncReturnValue refuses null
  // itself, so the two cases cannot be confused.
  ASSERT_TRUE(TutFuncReturnUnknown(f));
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.calls, 2);
  EXPECT_FALSE(TutFuncReturnValue(f, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// ---- matching ---------------------------------------------------------------------------------

TEST_F(FuncTest, MatchingPicksTheFirstInstanceWhoseArgumentsTakeTheTypes) {
  T_TYPE t1 = TutTypeCreate("match_1");
  T_TYPE t2 = TutTypeCreate("match_2");
  T_TYPE t3 = TutTypeCreate("match_3");
  T_FUNC two = TutFuncCreate("match", kFn, nullptr);  // (t1/1, t2/1)
  TutFuncCreateArg(two, 0, t1, "a", 1);
  TutFuncCreateArg(two, 1, t2, "b", 1);
  T_FUNC var = TutFuncCreate("match", kFn, nullptr);  // (t1/1, t2/1, t3/2 ...)
  TutFuncCreateArg(var, 0, t1, "a", 1);
  TutFuncCreateArg(var, 1, t2, "b", 1);
  // The open part needs at least one entry: types t1 and t2 alone do not match this instance, as
  // the check after the table shows once two is gone.
  TutFuncCreateVarArg(var, t3, "rest", 2);
  T_FUNC any = TutFuncCreate("match", kFn, nullptr);  // (anything)
  // A null type accepts any type, and mask 0 shuts no caller out here: the case with t3 and mask 8
  // matches although 8 & 0 is 0.
  TutFuncCreateArg(any, 0, nullptr, "x", 0);
  T_FUNC unnamed = TutFuncCreate("match", kFn, nullptr);  // an argument without a name never matches
  TutFuncCreateArg(unnamed, 0, nullptr, nullptr, 1);
  // The count, null types and masks would fit t1 and t2 with masks 1 and 1, so only the missing
  // name keeps this instance from being found.
  TutFuncCreateArg(unnamed, 1, nullptr, "y", 1);

  // For arguments with a declared type, count, order and types must agree and the masks must share
  // a bit. In the first case 1 & 1 and 3 & 1 are both 1; in the third the open entries give 2 & 2
  // and 6 & 2, both 2. In the fifth 2 & 1 is 0.
  struct Case {
    std::vector<T_TYPE> types;
    std::vector<T_INT4> masks;
    T_FUNC expected;
  } cases[] = {
      {{t1, t2}, {1, 3}, two},
      {{t1, t2, t3}, {1, 1, 2}, var},
      {{t1, t2, t3, t3}, {1, 1, 2, 6}, var},
      {{t1, t2, t1}, {1, 1, 2}, nullptr},  // a variable argument of another type
      {{t1, t2}, {2, 1}, nullptr},         // mask 2 meets no bit of mask 1; the others need other counts
      {{t3}, {8}, any},
      {{t2, t1}, {1, 1}, nullptr},
  };
  for (const auto &c : cases) {
    std::vector<T_TYPE> types = c.types;
    std::vector<T_INT4> masks = c.masks;
    T_FUNC found = TutFuncMatchArgTypes("match", types.data(), masks.data(), static_cast<T_INT4>(types.size()));
    EXPECT_EQ(found, c.expected) << types.size();
    if (found == nullptr) {
      EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
    }
  }
  T_FUNC gone = two;
  TutFuncDestroy(&gone);
  T_TYPE pair[] = {t1, t2};
  T_INT4 masks[] = {1, 1};
  EXPECT_EQ(TutFuncMatchArgTypes("match", pair, masks, 2), nullptr) << "invalid instances are skipped";

  T_TYPE with_null[] = {t1, nullptr};
  // A count of 0 with arrays present is too small, but 0 with null arrays is the accepted way to
  // ask for a function without arguments, as the last check does. A null entry inside the type
  // list is no null-pointer error; it only finds no match.
  struct Err {
    const char *name;
    T_TYPE *types;
    T_INT4 *masks;
    T_INT4 n;
    T_INT4 err;
  } errors[] = {
      {nullptr, pair, masks, 2, T_ERR_NULL_PTR},        {"match", pair, masks, -1, T_ERR_VAL_TOO_SMALL},
      {"match", nullptr, masks, 2, T_ERR_NULL_PTR},     {"match", pair, nullptr, 2, T_ERR_NULL_PTR},
      {"match", pair, masks, 0, T_ERR_VAL_TOO_SMALL},   {"match", with_null, masks, 2, T_ERR_DOESNT_EXIST},
      {"no_such_fn", pair, masks, 2, T_ERR_DOESNT_EXIST},
  };
  for (const auto &e : errors) {
    EXPECT_EQ(TutFuncMatchArgTypes(e.name, e.types, e.masks, e.n), nullptr);
    EXPECT_EQ(TutErrNumGet(), e.err) << (e.name != nullptr ? e.name : "(null)") << " " << e.n;
  }
  EXPECT_EQ(TutFuncMatchArgTypes("match", nullptr, nullptr, 0), nullptr) << "no instance takes no argument";
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
}

// ---- dump -------------------------------------------------------------------------------------

TEST_F(FuncTest, DumpPrintsEveryNameAndInstance) {
  T_TYPE t = TutTypeCreate("dump_t");
  T_TYPE r = TutTypeCreate("dump_r");
  // This becomes instance 0. It is destroyed only after f exists, since destroying the sole valid
  // instance would remove the name and leave nothing invalid to print.
  T_FUNC gone = TutFuncCreate("dumped", kFn, nullptr);
  T_FUNC f = TutFuncCreate("dumped", kFn, nullptr);
  TutFuncSetReturnType(f, r);
  TutFuncCreateArg(f, 0, t, "a", 1);
  TutFuncCreateArg(f, 1, nullptr, nullptr, 1);
  TutFuncCreateVarArg(f, nullptr, "rest", 1);
  int v = 0;
  TutFuncAppendVarArgValue(f, &v, t);
  TutFuncAppendVarArgUnknown(f, 12);
  TutFuncDestroy(&gone);
  OutputCapture out;
  ASSERT_TRUE(TutDumpFuncName());
  std::string text = out.text();
  EXPECT_EQ(text.rfind("\n**** Executing TutDumpFuncName ****\n", 0), 0U);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  const std::string head = "\nFunction name in T_USER_FUNC_MGR: dumped\n";
  size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  // Functions left by other tests may be listed too, so only this name's block is compared. The
  // search starts one past at, as the block's own header begins with the same text; for the last
  // block the two closing newlines are cut off.
  size_t end = text.find("\nFunction name in", at + 1);
  std::string block = text.substr(at, end == std::string::npos ? text.size() - 2 - at : end - at);
  // The destroyed instance gets a single line, and the unknown variable argument shows its stored
  // 12 where a set value shows 0.
  EXPECT_EQ(block, head +
                       "\tVALID FLAG SET TO FALSE FOR - Instance no. 0:\n"
                       "\tInstance no. 1: - Function name: dumped\tReturn type name: dump_r\n"
                       "\t\tFor fixed arguments: Pos. 0: - Name: a - Type name: dump_t\n"
                       "\t\tFor fixed arguments: Pos. 1: - Name: (null) - Type name: (null)\n"
                       "\t\tFor varargs: pos. 0: - current_type: dump_t - arg_err_num: 0\n"
                       "\t\tFor varargs: pos. 1: - current_type: (null) - arg_err_num: 12\n");
}

}  // namespace
