// The message-type registry, the grammar parser, type defaults and the name tables.
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

// The fixture adds nothing to QsTest; it only gives these tests a suite name of their own.
class MtTest : public QsTest {};

// A parsed grammar written out as text: element names, a group's members in braces (a plain
// "group" keyword has none).
std::string describe(const IpcGrammarEl *list) {
  std::string out;
  for (const IpcGrammarEl *el = list; el != nullptr; el = el->next) {
    T_STR name = nullptr;
    // EXPECT is used because the fatal ASSERT macros of GoogleTest compile only in functions that
    // return void, and this one returns a string.
    EXPECT_TRUE(TipcFtToStr(static_cast<T_IPC_FT>(el->type), &name));
    if (!out.empty()) out += ' ';
    out += name;
    // Only one level of members is written out, which is enough because the parser is expected to
    // refuse a group inside braces. For example, "real8 { id bool }" comes out as "real8 group {
    // id bool }", since the braces themselves produce an element of type group.
    if (el->members != nullptr) {
      out += " {";
      for (const IpcGrammarEl *m = el->members; m != nullptr; m = m->next) {
        EXPECT_TRUE(TipcFtToStr(static_cast<T_IPC_FT>(m->type), &name));
        out += ' ';
        out += name;
      }
      out += " }";
    }
  }
  return out;
}

TEST_F(MtTest, NamesAndNumbersAreRegisteredOnce) {
  // The standard type conn_init exists, and names compare without regard to case.
  T_IPC_MT std = TipcMtLookup("CONN_INIT");
  ASSERT_NE(std, nullptr);
  // Both lookups must give the same pointer: a type is one object reachable through a name table
  // and a number table.
  EXPECT_EQ(std, TipcMtLookupByNum(T_MT_CONN_INIT));

  TutErrNumSet(0);
  // The clashes are tried one at a time, first a taken name with a free number, then a free name
  // with a taken number. Both report 6, and the lookup that follows shows that the refused name
  // was not left behind in the registry.
  EXPECT_EQ(TipcMtCreate("CONN_INIT", 7001, "int4"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_EQ(TipcMtCreate("brand_new", T_MT_CONN_INIT, "int4"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_EQ(TipcMtLookup("brand_new"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);
  // The name is tested before the number.
  EXPECT_EQ(TipcMtCreate("conn_init", T_MT_CONN_INIT, "not a grammar"), nullptr);
  // The grammar is bad too, and a bad grammar reports 7, so a 6 here means the clash is found
  // before the grammar is judged.
  EXPECT_EQ(TutErrNumGet(), 6);

  T_IPC_MT mt = TipcMtCreate("Sensor_Reading", 7002, "real8 /*value*/");
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(TipcMtLookup("sensor_reading"), mt);
  EXPECT_EQ(TipcMtLookupByNum(7002), mt);
  T_STR name = nullptr;
  T_STR grammar = nullptr;
  T_INT4 num = 0;
  ASSERT_TRUE(TipcMtGetName(mt, &name));
  ASSERT_TRUE(TipcMtGetGrammar(mt, &grammar));
  ASSERT_TRUE(TipcMtGetNum(mt, &num));
  // Lookup ignores case, but the name is kept as it was spelled at creation, and the grammar text
  // is handed back with its comment still in it.
  EXPECT_STREQ(name, "Sensor_Reading");
  EXPECT_STREQ(grammar, "real8 /*value*/");
  EXPECT_EQ(num, 7002);

  // A failed creation (bad grammar) registers nothing.
  EXPECT_EQ(TipcMtCreate("bad_grammar", 7003, "int4 nonsense"), nullptr);
  EXPECT_EQ(TipcMtLookupByNum(7003), nullptr);

  ASSERT_TRUE(TipcMtDestroy(mt));
  // Destruction has to clear both tables. An entry left in either one would still lead to the
  // destroyed type and would make the creation below fail as a duplicate.
  EXPECT_EQ(TipcMtLookup("Sensor_Reading"), nullptr);
  EXPECT_EQ(TipcMtLookupByNum(7002), nullptr);
  // Name and number are free again.
  mt = TipcMtCreate("sensor_reading", 7002, "");
  ASSERT_NE(mt, nullptr);
  EXPECT_TRUE(TipcMtDestroy(mt));

  EXPECT_EQ(TipcMtCreate(nullptr, 1, "int4"), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_EQ(TipcMtCreate("x", 1, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_EQ(TipcMtLookup(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TipcMtDestroy(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

struct GrammarCase {
  const char *grammar;
  bool ok;
  const char *parsed;  // the elements when ok
  // A null pointer means the exact text is not compared; the test then only looks for the lexer's
  // message.
  const char *output;  // everything printed (warnings, lexer errors)
};

TEST_F(MtTest, GrammarParser) {
  // Rules the rows pin down: an empty or comment-only grammar is valid, verbose may only come
  // first and never inside braces, keywords ignore case, and a braced group must be the last
  // element, so there can be only one. The bare word group is an ordinary field type and may also
  // stand within braces. A misplaced verbose is refused without printing anything.
  const std::vector<GrammarCase> cases = {
      {"", true, "", ""},
      {"/*empty*/", true, "", ""},
      {"verbose", true, "verbose", ""},
      {"verbose int4", true, "verbose int4", ""},
      {"int4 verbose", false, "", ""},
      {"INT4 Str /* comment */ real8_array", true, "int4 str real8_array", ""},
      {"real8 { id bool }", true, "real8 group { id bool }", ""},
      {"{ str str_array }", true, "group { str str_array }", ""},
      {"group delivery_timeout", true, "group delivery_timeout", ""},
      {"{ int4 group }", true, "group { int4 group }", ""},
      {"{ verbose }", false, "", ""},
      {"{}", false, "", "WARNING: ipcMtGrammarCreate: empty group.\n"},
      {"{ id } str", false, "", "WARNING: ipcMtGrammarCreate: group not at end of grammar { id } str.\n"},
      {"{ id } { str }", false, "", "WARNING: ipcMtGrammarCreate: group not at end of grammar { id } { str }.\n"},
      {"int4 float", false, "", "WARNING: ipcMtGrammarCreate: bad field type float.\n"},
      {"{ int4 Float }", false, "", "WARNING: ipcMtGrammarCreate: bad field type float.\n"},
      {"<invalid>", false, "", nullptr},
      {"int4, str", false, "", "ERROR: Expected: <identifier>,  Found: , <,>\nFile: <NONE>, Line: 1\n"},
      {"/* open", false, "", "ERROR: No Closing Comment */ Found\nFor Comment Started on Line Number 1\nFile: <NONE>, Line: 1\n"},
      {"int4 }", false, "", nullptr},
      {"{ int4 { str } }", false, "", nullptr},
      {"{ int4", false, "", nullptr},
      {"int4 7", false, "", nullptr},
  };
  // Each case gets its own name and number, so a leftover from one cannot make the next fail as a
  // duplicate. The first case is grammar_case_7100 with number 7100; the name is built before num
  // is incremented in the call, which keeps the two in step.
  T_INT4 num = 7100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.grammar);
    std::string name = "grammar_case_" + std::to_string(num);
    // The capture lives for one pass of the loop and must exist before the type is created, so
    // that the text compared below belongs to this grammar alone.
    OutputCapture out;
    TutErrNumSet(0);
    T_IPC_MT mt = TipcMtCreate(name.c_str(), num++, c.grammar);
    if (c.ok) {
      ASSERT_NE(mt, nullptr);
      EXPECT_EQ(describe(mt->grammar), c.parsed);
      // Accepted grammars are held to complete silence here; the output column is read only for
      // refused ones.
      EXPECT_EQ(out.text(), "");
      EXPECT_TRUE(TipcMtDestroy(mt));
    } else {
      EXPECT_EQ(mt, nullptr);
      // Every refusal reports 7, whatever the cause; only the printed text tells the cases apart.
      EXPECT_EQ(TutErrNumGet(), 7);
      if (c.output != nullptr) {
        EXPECT_EQ(out.text(), c.output);
      } else {
        // Tokens that are not identifiers go to the lexer's error path, which reports the
        // lexer's message and the position, and nothing of the parser's own.
        EXPECT_NE(out.text().find("ERROR: Expected"), std::string::npos) << out.text();
        EXPECT_EQ(out.text().find("ipcMtGrammarCreate"), std::string::npos) << out.text();
      }
    }
  }
}

TEST_F(MtTest, DefaultsAndSetters) {
  T_IPC_MT mt = TipcMtCreate("defaults", 7200, "int4");
  ASSERT_NE(mt, nullptr);
  // Apart from priority, each variable starts at a value that differs from the expected default,
  // so a getter that reports success without writing its result would be noticed.
  T_INT2 priority = 0;
  T_IPC_DELIVERY_MODE mode = T_IPC_DELIVERY_ALL;
  T_IPC_LB_MODE lb = T_IPC_LB_SORTED;
  T_REAL8 timeout = 0.0;
  T_BOOL encode = T_TRUE;
  T_INT4 user_prop = -1;
  T_INT4 encryption = -1;

  TutErrNumSet(0);
  // Priority has no default value. While it is unset the getter fails with 12, and
  // TipcMtSetPriorityUnknown below brings that state back.
  EXPECT_FALSE(TipcMtGetPriority(mt, &priority));
  EXPECT_EQ(TutErrNumGet(), 12);
  ASSERT_TRUE(TipcMtGetDeliveryMode(mt, &mode));
  EXPECT_EQ(mode, T_IPC_DELIVERY_BEST_EFFORT);
  ASSERT_TRUE(TipcMtGetLbMode(mt, &lb));
  EXPECT_EQ(lb, T_IPC_LB_NONE);
  ASSERT_TRUE(TipcMtGetDeliveryTimeout(mt, &timeout));
  // The default is negative, while the setter below refuses -1.0 and accepts 0.0, so a timeout of
  // zero is a setting distinct from the default.
  EXPECT_EQ(timeout, -666.0);
  ASSERT_TRUE(TipcMtGetHeaderStrEncode(mt, &encode));
  EXPECT_EQ(encode, T_FALSE);
  ASSERT_TRUE(TipcMtGetUserProp(mt, &user_prop));
  EXPECT_EQ(user_prop, 0);
  ASSERT_TRUE(TovMtGetEncryption(mt, &encryption));
  EXPECT_EQ(encryption, 0);

  ASSERT_TRUE(TipcMtSetPriority(mt, 5));
  ASSERT_TRUE(TipcMtGetPriority(mt, &priority));
  EXPECT_EQ(priority, 5);
  ASSERT_TRUE(TipcMtSetPriorityUnknown(mt));
  EXPECT_FALSE(TipcMtGetPriority(mt, &priority));
  EXPECT_EQ(TutErrNumGet(), 12);

  EXPECT_FALSE(TipcMtSetDeliveryTimeout(mt, -1.0));
  EXPECT_EQ(TutErrNumGet(), 4);
  ASSERT_TRUE(TipcMtSetDeliveryTimeout(mt, 0.0));
  ASSERT_TRUE(TipcMtGetDeliveryTimeout(mt, &timeout));
  EXPECT_EQ(timeout, 0.0);

  // Lambdas without captures convert to plain function pointers, which lets setters with different
  // parameter types share one table through T_INT4. The rows probe the edges of each range:
  // delivery mode 2 passes while 3 and -1 fail, and load balancing mode 3 passes while 4 fails.
  struct {
    T_BOOL (*set)(T_IPC_MT, T_INT4);
    T_INT4 value;
    T_INT4 err;  // 0: accepted
  } sets[] = {
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetDeliveryMode(m, static_cast<T_IPC_DELIVERY_MODE>(v)); }, 2, 0},
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetDeliveryMode(m, static_cast<T_IPC_DELIVERY_MODE>(v)); }, 3, 7},
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetDeliveryMode(m, static_cast<T_IPC_DELIVERY_MODE>(v)); }, -1, 7},
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetLbMode(m, static_cast<T_IPC_LB_MODE>(v)); }, 3, 0},
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetLbMode(m, static_cast<T_IPC_LB_MODE>(v)); }, 4, 7},
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetHeaderStrEncode(m, v); }, 1, 0},
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetHeaderStrEncode(m, v); }, 2, 7},
      {[](T_IPC_MT m, T_INT4 v) { return TipcMtSetUserProp(m, v); }, -42, 0},
      {[](T_IPC_MT m, T_INT4 v) { return TovMtSetEncryption(m, v); }, 9, 0},
  };
  for (const auto &s : sets) {
    SCOPED_TRACE(s.value);
    TutErrNumSet(0);
    EXPECT_EQ(s.set(mt, s.value), s.err == 0 ? T_TRUE : T_FALSE);
    if (s.err != 0) {
      EXPECT_EQ(TutErrNumGet(), s.err);
    }
    // Rows with a bad value also report 3 here, so the null type is noticed before the value is
    // checked.
    EXPECT_FALSE(s.set(nullptr, s.value));
    EXPECT_EQ(TutErrNumGet(), 3);
  }
  // Refused values must leave the setting alone: delivery mode was set to 2, then 3 and -1 were
  // turned down, and it still reads as T_IPC_DELIVERY_ALL.
  ASSERT_TRUE(TipcMtGetDeliveryMode(mt, &mode));
  EXPECT_EQ(mode, T_IPC_DELIVERY_ALL);
  ASSERT_TRUE(TipcMtGetLbMode(mt, &lb));
  EXPECT_EQ(lb, T_IPC_LB_SORTED);
  ASSERT_TRUE(TipcMtGetHeaderStrEncode(mt, &encode));
  EXPECT_EQ(encode, T_TRUE);
  ASSERT_TRUE(TipcMtGetUserProp(mt, &user_prop));
  EXPECT_EQ(user_prop, -42);
  ASSERT_TRUE(TovMtGetEncryption(mt, &encryption));
  EXPECT_EQ(encryption, 9);

  // Getters refuse NULL types and result pointers.
  EXPECT_FALSE(TipcMtGetUserProp(mt, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TipcMtGetName(nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);

  // Guaranteed delivery is refused for the acknowledgement types.
  for (T_INT4 num : {T_MT_GMD_ACK, T_MT_GMD_NACK}) {
    T_IPC_MT gmd = TipcMtLookupByNum(num);
    ASSERT_NE(gmd, nullptr);
    EXPECT_FALSE(TipcMtSetDeliveryMode(gmd, T_IPC_DELIVERY_SOME));
    EXPECT_EQ(TutErrNumGet(), 14);
    // An unknown mode reports 7 and not 14, so the range is checked before the rule for
    // acknowledgement types.
    EXPECT_FALSE(TipcMtSetDeliveryMode(gmd, static_cast<T_IPC_DELIVERY_MODE>(3)));
    EXPECT_EQ(TutErrNumGet(), 7);
    // These standard types are shared and not destroyed here, so the loop leaves them on best
    // effort.
    EXPECT_TRUE(TipcMtSetDeliveryMode(gmd, T_IPC_DELIVERY_BEST_EFFORT));
  }
  EXPECT_TRUE(TipcMtDestroy(mt));
}

TEST_F(MtTest, HeaderEncodingFollowsTheEnvironmentAtCreation) {
  setenv("QS_HEADER_ENCODE", "", 1);
  T_IPC_MT on = TipcMtCreate("encoded", 7300, "");
  // The variable is removed before either flag is read, so a true flag on the first type shows
  // that the setting was stored at creation. Removing it ahead of the assertions also keeps a
  // failed one from leaving it set for later tests in this process.
  unsetenv("QS_HEADER_ENCODE");
  T_IPC_MT off = TipcMtCreate("plain", 7301, "");
  ASSERT_NE(on, nullptr);
  ASSERT_NE(off, nullptr);
  T_BOOL flag = T_FALSE;
  ASSERT_TRUE(TipcMtGetHeaderStrEncode(on, &flag));
  EXPECT_EQ(flag, T_TRUE);
  ASSERT_TRUE(TipcMtGetHeaderStrEncode(off, &flag));
  EXPECT_EQ(flag, T_FALSE);
  TipcMtDestroy(on);
  TipcMtDestroy(off);
}

TEST_F(MtTest, TraverseStopsAtTheFirstResult) {
  T_INT4 visited = 0;
  // A null return lets the walk go on; the first other value ends it and becomes the result of
  // TipcMtTraverse.
  auto count_all = [](T_STR, T_IPC_MT, T_PTR arg) -> T_PTR {
    ++*static_cast<T_INT4 *>(arg);
    return nullptr;
  };
  TutErrNumSet(0);
  EXPECT_EQ(TipcMtTraverse(count_all, &visited), nullptr);
  // A walk that ends without a result returns null and sets 18, which sets it apart from the 3
  // given for a missing callback.
  EXPECT_EQ(TutErrNumGet(), 18);
  // Comparing with the table size keeps the test independent of how many standard types are
  // registered.
  EXPECT_EQ(visited, TutHashGetSize(TipcGetMtNameTable()));
  EXPECT_EQ(TutHashGetSize(TipcGetMtNameTable()), TutHashGetSize(TipcGetMtNumTable()));

  auto find_time = [](T_STR name, T_IPC_MT mt, T_PTR) -> T_PTR {
    return std::string(name) == "time" ? static_cast<T_PTR>(mt) : nullptr;
  };
  EXPECT_EQ(TipcMtTraverse(find_time, nullptr), TipcMtLookupByNum(T_MT_TIME));
  EXPECT_EQ(TipcMtTraverse(nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(MtTest, NameTables) {
  // The order is that of the numeric field types, which start at 1: type 1 is ft_names[0], "char",
  // and type 31 is ft_names[30], "delivery_timeout". A name inserted in the middle would shift all
  // those after it.
  const char *ft_names[] = {"char",          "binary",       "str",          "str_array",   "int2",
                            "int2_array",    "int4",         "int4_array",   "int8",        "int8_array",
                            "real4",         "real4_array",  "real8",        "real8_array", "real16",
                            "real16_array",  "msg",          "msg_array",    "group",       "bool",
                            "id",            "verbose",      "delivery_mode", "dest",       "priority",
                            "sender",        "type",         "user_prop",    "dest_server", "scope",
                            "delivery_timeout"};
  for (T_INT4 ft = 1; ft <= 31; ++ft) {
    T_STR name = nullptr;
    ASSERT_TRUE(TipcFtToStr(static_cast<T_IPC_FT>(ft), &name));
    EXPECT_STREQ(name, ft_names[ft - 1]);
    T_IPC_FT back = T_IPC_FT_INVALID;
    ASSERT_TRUE(TipcStrToFt(name, &back));
    EXPECT_EQ(back, ft);
  }
  T_STR name = nullptr;
  T_IPC_FT ft = T_IPC_FT_INVALID;
  // 0 and 32 lie just outside the valid range of 1 to 31.
  for (T_INT4 bad : {0, -1, 32}) {
    TutErrNumSet(0);
    EXPECT_FALSE(TipcFtToStr(static_cast<T_IPC_FT>(bad), &name));
    EXPECT_EQ(TutErrNumGet(), 7);
  }
  EXPECT_FALSE(TipcFtToStr(T_IPC_FT_INT4, nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_FALSE(TipcStrToFt("<invalid>", &ft));
  // An unknown field type name reports 509, unlike a bad field type number or an unknown mode
  // name, which report 7.
  EXPECT_EQ(TutErrNumGet(), 509);
  ASSERT_TRUE(TipcStrToFt("GROUP", &ft));
  EXPECT_EQ(ft, T_IPC_FT_GROUP);
  EXPECT_FALSE(TipcStrToFt(nullptr, &ft));
  EXPECT_EQ(TutErrNumGet(), 3);

  const char *modes[] = {"best_effort", "some", "all"};
  for (T_INT4 m = 0; m < 3; ++m) {
    ASSERT_TRUE(TipcDeliveryModeToStr(static_cast<T_IPC_DELIVERY_MODE>(m), &name));
    EXPECT_STREQ(name, modes[m]);
    T_IPC_DELIVERY_MODE back;
    std::string upper(modes[m]);
    // The upper-case spelling, such as "BEST_EFFORT", shows that parsing a delivery mode ignores
    // case.
    for (char &c : upper) c = static_cast<char>(toupper(c));
    ASSERT_TRUE(TipcStrToDeliveryMode(upper.c_str(), &back));
    EXPECT_EQ(back, m);
  }
  const char *lb_modes[] = {"none", "round_robin", "fifo", "sorted"};
  // Modes count from 0, so here the value is the array index itself, without the offset of one
  // that field types need.
  for (T_INT4 m = 0; m < 4; ++m) {
    ASSERT_TRUE(TipcLbModeToStr(static_cast<T_IPC_LB_MODE>(m), &name));
    EXPECT_STREQ(name, lb_modes[m]);
    T_IPC_LB_MODE back;
    ASSERT_TRUE(TipcStrToLbMode(lb_modes[m], &back));
    EXPECT_EQ(back, m);
  }
  T_IPC_DELIVERY_MODE mode;
  T_IPC_LB_MODE lb;
  EXPECT_FALSE(TipcDeliveryModeToStr(static_cast<T_IPC_DELIVERY_MODE>(3), &name));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_FALSE(TipcLbModeToStr(static_cast<T_IPC_LB_MODE>(-1), &name));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_FALSE(TipcStrToDeliveryMode("guaranteed", &mode));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_FALSE(TipcStrToLbMode("random", &lb));
  EXPECT_EQ(TutErrNumGet(), 7);
}

}  // namespace
