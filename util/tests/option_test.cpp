// Options: the registry with its old names, typed values and their errors, the install step
// (read-only, required, verify functions, change callbacks), the value syntax, printing, dumps,
// the real-number format, and the readers by name the modules use.
#include <csetjmp>
#include <cstdio>
#include <string>

#include "../internal.h"
#include "qstest.h"

namespace {

using qstest::OutputCapture;

class OptionTest : public qstest::QsTest {};

// Declared before node2_a, which points to it: together they are the list a, b. The texts are
// string literals behind a const_cast, so nothing may write through these nodes.
T_OPTION_LIST_NODE_STRUCT node2_b{nullptr, const_cast<char *>("b")};
T_OPTION_LIST_NODE_STRUCT node2_a{&node2_b, const_cast<char *>("a")};

// Parses text as the option's value through a lexer whose error function returns.
T_BOOL parse(T_OPTION option, const char *text, T_INT4 *next_token = nullptr) {
  // The attributes are pairs ended by 0. The unary plus turns the lambda into a plain function
  // pointer. Since it returns, a syntax error comes back as a false result from
  // TutOptionParseValue and the lexer can still be destroyed below.
  T_LEXER lx = TutLexCreate(
      T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC,
      +[](T_LEXER, const char *, va_list, T_PTR) {}, 0);
  T_BOOL ok = TutOptionParseValue(option, lx);
  // The token at which parsing stopped, for example the semicolon in "false ;". It must be read
  // before the lexer is destroyed.
  if (next_token != nullptr) *next_token = lx->token;
  TutLexDestroy(lx);
  return ok;
}

// Options that other tests of this program may have created already.
T_OPTION lookup_or_create(const char *name, T_OPT_TYPE type) {
  // An option that is found keeps the type it was created with; type counts only for a new one. A
  // failed lookup also changes the error number, so tests check that number only after a later
  // call.
  T_OPTION option = TutOptionLookup(name);
  return option != nullptr ? option : TutOptionCreate(name, type);
}

TEST_F(OptionTest, NamesOldNamesAndErrors) {
  // Names are stored in lower case and found in any case, so Foo, FOO and fOO are one option.
  // Creating it again is refused even with a different type.
  T_OPTION foo = TutOptionCreate("Foo", T_OPT_TYPE_STRING);
  ASSERT_NE(foo, nullptr);
  EXPECT_STREQ(TutOptionGetName(foo), "foo");
  EXPECT_EQ(TutOptionLookup("FOO"), foo);
  EXPECT_EQ(TutOptionCreate("fOO", T_OPT_TYPE_BOOLEAN), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  // The type codes run from 0 to 6, so 7 is the first invalid one.
  EXPECT_EQ(TutOptionCreate("bar", 7), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_EQ(TutOptionCreate(nullptr, 0), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TutOptionLookup("nothing_here"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);

  // An old name leads to the option with the current name, again in any case. It also counts as
  // taken: creating an option under it fails just as for the current name.
  struct Old {
    const char *current, *old;
    T_OPT_TYPE type;
  } olds[] = {{"project", "Application", T_OPT_TYPE_ENUM},
              {"subjects", "DATAGROUPS", T_OPT_TYPE_STRING_LIST},
              {"unique_subject", "unique_datagroup", T_OPT_TYPE_STRING}};
  for (const auto &o : olds) {
    T_OPTION option = lookup_or_create(o.current, o.type);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(TutOptionLookup(o.old), option) << o.old;
    EXPECT_EQ(TutOptionCreate(o.old, o.type), nullptr) << o.old;
    EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  }
  EXPECT_TRUE(TutOptionDestroy(foo));
  EXPECT_EQ(TutOptionLookup("foo"), nullptr);
}

TEST_F(OptionTest, TypedValues) {
  T_OPTION b = TutOptionCreate("t_bool", T_OPT_TYPE_BOOLEAN);
  T_OPTION n = TutOptionCreate("t_num", T_OPT_TYPE_NUMERIC);
  T_OPTION s = TutOptionCreate("t_str", T_OPT_TYPE_STRING);
  T_OPTION sl = TutOptionCreate("t_strlist", T_OPT_TYPE_STRING_LIST);
  T_BOOL bv = T_FALSE;
  T_REAL8 nv = 0;
  const char *sv = nullptr;
  T_OPTION_LIST_NODE lv = nullptr;

  // A new option has a type but no value, and reading it is an error instead of giving a zero
  // value.
  EXPECT_FALSE(TutOptionGetBool(b, &bv));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_UNKNOWN);
  EXPECT_FALSE(TutOptionSetBool(b, 2));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TutOptionSetBool(n, 2)) << "the 0/1 test comes before the type test";
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_TRUE(TutOptionSetBool(b, T_TRUE));
  EXPECT_TRUE(TutOptionGetBool(b, &bv));
  EXPECT_EQ(bv, T_TRUE);
  // The T_GOPT macros read the option directly and return the value itself, with no result flag or
  // error number to check.
  EXPECT_TRUE(T_GOPT_KNOWN(b));
  EXPECT_EQ(T_GOPT_BOOL(b), T_TRUE);

  EXPECT_FALSE(TutOptionSetNum(s, 1.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_INVALID);
  EXPECT_TRUE(TutOptionSetNum(n, -2.5));
  EXPECT_TRUE(TutOptionGetNum(n, &nv));
  EXPECT_EQ(nv, -2.5);
  EXPECT_EQ(T_GOPT_NUM(n), -2.5);
  EXPECT_EQ(T_GOPT_TYPE(n), T_OPT_TYPE_NUMERIC);

  // An array and not a literal, because the next lines overwrite it to prove that the option does
  // not share the caller's storage.
  char text[] = "abc";
  EXPECT_TRUE(TutOptionSetStr(s, text));
  text[0] = 'X';
  EXPECT_TRUE(TutOptionGetStr(s, &sv));
  EXPECT_STREQ(sv, "abc") << "the option keeps its own copy";
  EXPECT_FALSE(TutOptionSetStr(s, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TutOptionGetStr(s, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);

  EXPECT_TRUE(TutOptionSetStrList(sl, &node2_a));
  EXPECT_TRUE(TutOptionGetStrList(sl, &lv));
  // The list is copied as well, so the option never hands out the caller's nodes. The later steps
  // can therefore use node2_a again.
  ASSERT_NE(lv, &node2_a);
  EXPECT_STREQ(lv->string, "a");
  EXPECT_STREQ(lv->next->string, "b");
  EXPECT_EQ(lv->next->next, nullptr);
  // String lists and enumerated lists have the same node type, but the calls still insist on the
  // option's own type.
  EXPECT_FALSE(TutOptionGetEnumList(sl, &lv));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_INVALID);

  EXPECT_TRUE(TutOptionSetUnknown(s));
  EXPECT_FALSE(T_GOPT_KNOWN(s));

  // subjects and unique_subject are a string list and a string whatever call is used.
  T_OPTION subjects = lookup_or_create("subjects", T_OPT_TYPE_STRING_LIST);
  T_OPTION unique = lookup_or_create("unique_subject", T_OPT_TYPE_STRING);
  // The enumerated calls work on these two options, while the same kind of call on t_strlist above
  // is refused with T_ERR_TYPE_INVALID.
  EXPECT_TRUE(TutOptionSetEnumList(subjects, &node2_a));
  EXPECT_TRUE(TutOptionGetEnumList(subjects, &lv));
  EXPECT_STREQ(lv->string, "a");
  EXPECT_TRUE(TutOptionSetEnum(unique, "_node_1"));
  EXPECT_TRUE(TutOptionGetEnum(unique, &sv));
  EXPECT_STREQ(sv, "_node_1");
}

TEST_F(OptionTest, LegalValues) {
  // Legal values limit an option only once the first one is added. The value "anything", set
  // before that, does not stop them from being added.
  T_OPTION e = TutOptionCreate("feedback", T_OPT_TYPE_ENUM);
  EXPECT_TRUE(TutOptionSetEnum(e, "anything")) << "no legal values: any text";
  for (const char *v : {"always", "never", "interactive"}) EXPECT_TRUE(TutOptionLegValAdd(e, v));
  EXPECT_FALSE(TutOptionLegValAdd(e, "Never"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  // The word unknown, in any case, is reserved: in a parsed value it means that the option has no
  // value, so it cannot be a legal value too.
  EXPECT_FALSE(TutOptionLegValAdd(e, "Unknown"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  EXPECT_FALSE(TutOptionLegValAdd(TutOptionCreate("not_enum", T_OPT_TYPE_STRING), "x"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_TYPE_INVALID);

  // Legal values are matched without regard to case, but the setter stores the caller's spelling.
  // Parsing differs: ParseValues expects "Slot" to be stored as "slot".
  EXPECT_TRUE(TutOptionSetEnum(e, "NEVER"));
  EXPECT_STREQ(static_cast<const char *>(e->value), "NEVER");
  EXPECT_FALSE(TutOptionSetEnum(e, "sometimes"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  // A refused value leaves the previous one in place.
  EXPECT_STREQ(static_cast<const char *>(e->value), "NEVER");

  OutputCapture out;
  EXPECT_FALSE(parse(e, "sometimes"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  std::string t = out.text();
  const std::string head = "<sometimes> is not a legal value for enumerated option feedback.\nLegal values:";
  EXPECT_EQ(t.substr(0, head.size()), head);
  // The order of the legal values is left open. Finding all three and then comparing the total
  // length shows that nothing else was printed.
  for (const char *v : {" always", " never", " interactive"}) EXPECT_NE(t.find(v), std::string::npos) << v;
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(t.size(), head.size() + std::string(" always never interactive\n").size());
}

TEST_F(OptionTest, RequiredAndReadOnly) {
  T_OPTION o = TutOptionCreate("guarded", T_OPT_TYPE_NUMERIC);
  EXPECT_FALSE(TutOptionSetRequired(o, 2));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  // An option without a value can be made required. From then on it cannot be made unknown, not
  // even while it still has no value.
  EXPECT_TRUE(TutOptionSetRequired(o, T_TRUE));
  EXPECT_TRUE(TutOptionSetUnknown(o) == T_FALSE);
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_REQUIRED);
  EXPECT_TRUE(TutOptionSetNum(o, 1.0));
  EXPECT_FALSE(TutOptionSetUnknown(o));
  // The text unknown takes the same route as TutOptionSetUnknown, so a required option refuses it
  // with the same error and keeps 1.0.
  EXPECT_FALSE(parse(o, "unknown"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_REQUIRED);
  EXPECT_EQ(T_GOPT_NUM(o), 1.0);

  // Read-only blocks setting by call and by parsing alike, with T_ERR_READ_ONLY.
  EXPECT_TRUE(TutOptionSetReadOnly(o, T_TRUE));
  EXPECT_FALSE(TutOptionSetNum(o, 2.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_READ_ONLY);
  EXPECT_FALSE(parse(o, "3"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_READ_ONLY);
  EXPECT_EQ(T_GOPT_NUM(o), 1.0);
  T_BOOL flag = T_FALSE;
  EXPECT_TRUE(TutOptionGetReadOnly(o, &flag));
  EXPECT_EQ(flag, T_TRUE);
  EXPECT_TRUE(TutOptionDestroy(o)) << "read-only options are destroyed like any other";
}

// What the change callback records: how often it ran and the value pointer it was given last,
// which is null once the option is made unknown.
struct Seen {
  int calls = 0;
  T_PTR value = nullptr;
};

TEST_F(OptionTest, VerifyFunctionsAndChangeCallbacks) {
  T_OPTION o = TutOptionCreate("watched", T_OPT_TYPE_NUMERIC);
  // Static, because a lambda without captures, as a plain function pointer needs, cannot use an
  // ordinary local variable.
  static T_REAL8 candidate = 0;
  // Refuses 10 and above without setting an error number, in which case the caller must see
  // T_ERR_VERIFY_FAILED.
  auto refuse_silently = +[](T_OPTION, T_PTR value, T_PTR) -> T_BOOL {
    candidate = value != nullptr ? *static_cast<T_REAL8 *>(value) : -1;
    return candidate < 10.0;
  };
  // Sets its own error number before refusing, and the caller must see that number instead of the
  // general one.
  auto refuse_with_4 = +[](T_OPTION, T_PTR, T_PTR) -> T_BOOL {
    TutErrNumSet(T_ERR_VAL_TOO_SMALL);
    return T_FALSE;
  };
  Seen seen;
  T_CB cb = TutOptionChangeCbCreate(o,
                                    [](T_PTR obj, T_CB_DATA data, T_PTR arg) {
                                      auto *s = static_cast<Seen *>(arg);
                                      s->calls++;
                                      s->value = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data)->value;
                                      // When the callback runs, the new value is already in place
                                      // and is the very pointer passed in the callback data.
                                      EXPECT_EQ(static_cast<T_OPTION>(obj)->value, s->value);
                                    },
                                    &seen);
  ASSERT_NE(cb, nullptr);

  EXPECT_TRUE(TutOptionSetVerifyFunc(o, refuse_silently, nullptr));
  EXPECT_TRUE(TutOptionSetNum(o, 5.0));
  // The verify function is given the new value before it is installed, so it can refuse while the
  // old value still stands.
  EXPECT_EQ(candidate, 5.0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(*static_cast<T_REAL8 *>(seen.value), 5.0);
  EXPECT_FALSE(TutOptionSetNum(o, 50.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VERIFY_FAILED);
  EXPECT_EQ(seen.calls, 1) << "no callback after a refused change";
  EXPECT_EQ(T_GOPT_NUM(o), 5.0);

  EXPECT_TRUE(TutOptionSetVerifyFunc(o, refuse_with_4, nullptr));
  // 1.0 would pass the first function, so this refusal shows that setting a verify function
  // replaces the earlier one.
  EXPECT_FALSE(TutOptionSetNum(o, 1.0));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_TOO_SMALL);
  // A null function removes the check; otherwise refuse_with_4 would also refuse the change to
  // unknown below.
  EXPECT_TRUE(TutOptionSetVerifyFunc(o, nullptr, nullptr));
  EXPECT_TRUE(TutOptionSetUnknown(o));
  // Two calls so far, for 5.0 and for this change to unknown. The refused 50.0 and 1.0 did not
  // count.
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.value, nullptr);

  // The ready-made copy callbacks.
  T_INT4 i4 = 0;
  T_BOOL flag = T_FALSE;
  T_OPTION b = TutOptionCreate("copied_bool", T_OPT_TYPE_BOOLEAN);
  ASSERT_NE(TutOptionChangeCbCreate(o, TutCbOptionCopyInt42, &i4), nullptr);
  ASSERT_NE(TutOptionChangeCbCreate(b, TutCbOptionCopyBool, &flag), nullptr);
  // A callback is identified by its function together with its argument, so the same pair cannot
  // be added twice, and the lookup needs both.
  EXPECT_EQ(TutOptionChangeCbCreate(o, TutCbOptionCopyInt42, &i4), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_NE(TutOptionChangeCbLookup(o, TutCbOptionCopyInt42, &i4), nullptr);
  // The copy cuts towards zero, -7.9 to -7, and limits 1e12 to the largest 32-bit integer. Making
  // the option unknown leaves the target as it was.
  TutOptionSetNum(o, -7.9);
  EXPECT_EQ(i4, -7);
  TutOptionSetNum(o, 1e12);
  EXPECT_EQ(i4, 2147483647);
  TutOptionSetUnknown(o);
  EXPECT_EQ(i4, 2147483647);
  TutOptionSetBool(b, T_TRUE);
  EXPECT_EQ(flag, T_TRUE);
  // The callbacks of this option point at seen and i4, locals of this test, so it is destroyed
  // before they go out of scope.
  EXPECT_TRUE(TutOptionDestroy(o));
}

// Each row parses one text into a new option, then checks the result, the printed form and the
// token left for the caller. A failed parse leaves the option unknown. Enumerated values are
// stored in lower case, strings as written. Quotes make a difference: UNKNOWN alone means no
// value, while "unknown" in quotes is ordinary text.
TEST_F(OptionTest, ParseValues) {
  struct Case {
    T_OPT_TYPE type;
    const char *text;
    bool ok;
    const char *printed;
    // The token the lexer stands on afterwards. For the numeric list it is still the first number,
    // because that type is refused before anything is read.
    T_INT4 next;
  } cases[] = {
      {T_OPT_TYPE_BOOLEAN, "TRUE", true, "TRUE", T_TOK_EOF},
      {T_OPT_TYPE_BOOLEAN, "false ;", true, "FALSE", T_TOK_SEMICOLON},
      {T_OPT_TYPE_BOOLEAN, "yes", false, "UNKNOWN", T_TOK_EOF},
      {T_OPT_TYPE_ENUM, "Slot", true, "slot", T_TOK_EOF},
      {T_OPT_TYPE_NUMERIC, "-2.5", true, "-2.5", T_TOK_EOF},
      {T_OPT_TYPE_NUMERIC, "+8192", true, "8192", T_TOK_EOF},
      {T_OPT_TYPE_NUMERIC, "ten", false, "UNKNOWN", T_TOK_EOF},
      {T_OPT_TYPE_STRING, "\"two words\"", true, "\"two words\"", T_TOK_EOF},
      {T_OPT_TYPE_STRING, "\"unknown\"", true, "\"unknown\"", T_TOK_EOF},
      {T_OPT_TYPE_STRING, "~/logs/in.log next", true, "\"~/logs/in.log\"", T_TOK_IDENTIFIER},
      {T_OPT_TYPE_STRING, "UNKNOWN", true, "UNKNOWN", T_TOK_EOF},
      {T_OPT_TYPE_ENUM_LIST, "local, TCP", true, "local, tcp", T_TOK_EOF},
      {T_OPT_TYPE_ENUM_LIST, "local,", false, "UNKNOWN", T_TOK_EOF},
      {T_OPT_TYPE_STRING_LIST, "a, tcp:b", true, "\"a\", \"tcp:b\"", T_TOK_EOF},
      {T_OPT_TYPE_STRING_LIST, "\"x y\", z;", true, "\"x y\", \"z\"", T_TOK_SEMICOLON},
      {T_OPT_TYPE_NUMERIC_LIST, "1, 2", false, "UNKNOWN", T_TOK_NUMBER},
  };
  OutputCapture out;
  int i = 0;
  for (const auto &c : cases) {
    // The number in the name is the row's position counted from 0. The messages checked after the
    // loop name parsed_2 and parsed_15, so a row added in front of those has to change them.
    std::string name = "parsed_" + std::to_string(i++);
    T_OPTION o = TutOptionCreate(name.c_str(), c.type);
    T_INT4 next = 0;
    EXPECT_EQ(parse(o, c.text, &next), c.ok ? T_TRUE : T_FALSE) << c.text;
    EXPECT_STREQ(TutOptionValToStr(o), c.printed) << c.text;
    EXPECT_EQ(next, c.next) << c.text;
  }
  EXPECT_NE(out.text().find("WARNING: Bad boolean value <yes> for option <parsed_2>.\n"), std::string::npos);
  EXPECT_NE(out.text().find("WARNING: TutOptionParseValue: bad type 5 for option parsed_15.\n"), std::string::npos);
}

// A list whose parse fails half way through a long-jump error function leaves nothing behind.
TEST_F(OptionTest, ParseErrorInsideAListLeaksNothing) {
  T_OPTION o = TutOptionCreate("names", T_OPT_TYPE_STRING_LIST);
  jmp_buf jump;
  // The first pass gets 0 and parses; the jump comes back here with another value and skips the
  // block. o was set before setjmp and does not change afterwards, so it may still be used below.
  if (setjmp(jump) == 0) {
    // Two items are already read when the quote that is never closed raises the error.
    T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, "a, b, \"open", T_LEX_ATT_ERROR_FUNC, TutLexQuietLongjmpErrorFunc,
                              T_LEX_ATT_ERROR_ARG, &jump, 0);
    TutOptionParseValue(o, lx);
    ADD_FAILURE() << "the error function jumps";
  }
  EXPECT_FALSE(T_GOPT_KNOWN(o));
}

TEST_F(OptionTest, DumpsAndTypeNames) {
  TutOptionSetStr(TutOptionCreate("d_str", T_OPT_TYPE_STRING), "x");
  TutOptionSetNum(TutOptionCreate("d_num", T_OPT_TYPE_NUMERIC), 30.0);
  TutOptionSetEnumList(TutOptionCreate("d_list", T_OPT_TYPE_ENUM_LIST), &node2_a);
  TutOptionCreate("d_bool", T_OPT_TYPE_BOOLEAN);
  // A leading underscore keeps an option out of the full dump. Asking for it by name still prints
  // it, and TutOptionSort lists it too.
  TutOptionSetNum(TutOptionCreate("_d_hidden", T_OPT_TYPE_NUMERIC), 49152.0);
  OutputCapture out;
  EXPECT_TRUE(TutOptionDump(nullptr, TutOut));
  // The lines of this test's options and the built-in one (other tests of this program may have
  // added theirs when it runs as one process).
  std::string mine;
  for (const auto &line : out.calls()) mine += line;
  std::string kept;
  for (size_t pos = 0; pos < mine.size();) {
    // Each line is cut out together with its newline, so the collected text has to end with one.
    size_t end = mine.find('\n', pos);
    std::string line = mine.substr(pos, end - pos + 1);
    // The prefix _d is kept on purpose: if the hidden option were dumped, its line would land in
    // kept and fail the comparison.
    if (line.rfind("d_", 0) == 0 || line.rfind("_d", 0) == 0 || line.rfind("real_number_format ", 0) == 0)
      kept += line;
    pos = end + 1;
  }
  // The lines come sorted by name and not in order of creation. Numbers are printed with the
  // real-number format, so 30.0 appears as 30.
  EXPECT_EQ(kept,
            "d_bool UNKNOWN\n"
            "d_list a, b\n"
            "d_num 30\n"
            "d_str \"x\"\n"
            "real_number_format \"%g\"\n");
  out.clear();
  EXPECT_TRUE(TutOptionDump("_D_HIDDEN", TutOut));
  EXPECT_FALSE(TutOptionDump("nope", TutOut));
  EXPECT_EQ(out.text(), "_d_hidden 49152\nNo option named <nope>\n");

  T_INT4 count = 0;
  T_OPTION *all = TutOptionSort(&count);
  // At least the five options made above and the built-in real_number_format.
  ASSERT_GE(count, 6);
  bool hidden_listed = false;
  for (T_INT4 i = 0; i < count; ++i) hidden_listed = hidden_listed || std::strcmp(all[i]->name, "_d_hidden") == 0;
  EXPECT_TRUE(hidden_listed);
  // Strictly ascending, which rules out duplicates as well as a wrong order.
  for (T_INT4 i = 1; i < count; ++i) EXPECT_LT(std::strcmp(all[i - 1]->name, all[i]->name), 0);
  // The caller frees the array; the options in it still belong to the registry.
  T_FREE(all, "test");

  struct Case {
    T_OPT_TYPE type;
    const char *name;
  } names[] = {{0, "boolean"}, {1, "enumerated"}, {2, "numeric"}, {3, "string"},
               {4, "enumerated list"}, {5, "numeric list"}, {6, "string list"}};
  for (const auto &c : names) EXPECT_STREQ(TutOptionTypeToStr(c.type), c.name);
  out.clear();
  // A bad code still gives printable text and not null, together with a warning.
  EXPECT_STREQ(TutOptionTypeToStr(9), "bad type");
  EXPECT_EQ(out.text(), "WARNING: TutOptionTypeToStr: bad option type 9.\n");
}

TEST_F(OptionTest, TraverseStopsAtFirstResult) {
  TutOptionCreate("trav_a", T_OPT_TYPE_STRING);
  // A result that is not null ends the walk and becomes the result of TutOptionTraverse. If every
  // call gives null, the walk itself returns null and sets T_ERR_END_OF_TRAVERSAL.
  auto find_trav = +[](const char *name, T_OPTION option, T_PTR) -> T_PTR {
    return std::strcmp(name, "trav_a") == 0 ? option : nullptr;
  };
  EXPECT_EQ(TutOptionTraverse(find_trav, nullptr), TutOptionLookup("trav_a"));
  EXPECT_EQ(TutOptionTraverse(+[](const char *, T_OPTION, T_PTR) -> T_PTR { return nullptr; }, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
}

TEST_F(OptionTest, ByName) {
  OutputCapture out;
  T_OPTION n = TutOptionCreate("by_num", T_OPT_TYPE_NUMERIC);
  TutOptionCreate("by_str", T_OPT_TYPE_STRING);
  TutOptionCreate("by_nlist", T_OPT_TYPE_NUMERIC_LIST);
  EXPECT_EQ(TutOptionGetNumValue("by_num"), 0.0);
  EXPECT_EQ(out.text(), "") << "an unknown numeric value is 0.0 without a message";
  TutOptionSetNumValue("BY_NUM", 4.5);
  EXPECT_EQ(TutOptionGetNumValue("by_num"), 4.5);
  EXPECT_EQ(*static_cast<T_REAL8 *>(TutOptionGetValue("by_num")), 4.5);
  // Stands in as the value for the calls below that must fail before they use it.
  T_BOOL t = T_TRUE;
  // TutOptionSet takes an untyped pointer, read according to the option's type, and returns the
  // option's own value, or null on failure.
  EXPECT_EQ(TutOptionSet("by_str", const_cast<char *>("v")), TutOptionLookup("by_str")->value);
  EXPECT_TRUE(TutOptionUnset("by_num"));
  EXPECT_FALSE(T_GOPT_KNOWN(n));

  EXPECT_EQ(TutOptionGetNumValue("by_none"), 0.0);
  EXPECT_EQ(TutOptionGetNumValue("by_str"), 0.0);
  EXPECT_EQ(TutOptionSet("by_none", &t), nullptr);
  EXPECT_FALSE(TutOptionUnset("by_none"));
  EXPECT_EQ(TutOptionGetValue("by_none"), nullptr);
  // The option exists, but a numeric list cannot be set this way. This one call writes the last
  // two warnings of the expected text.
  EXPECT_EQ(TutOptionSet("by_nlist", &t), nullptr);
  EXPECT_EQ(out.text(),
            "TutOptionSetNumValue: Unknown option: by_none\n"
            "TutOptionSetNumValue: option by_str not numeric\n"
            "TutOptionSet: unknown option <by_none>\n"
            "Cannot unset <by_none>: no such option.\n"
            "WARNING: TutOptionGetValue: unknown option <by_none>.\n"
            "WARNING: utOptionSet: cannot set option <by_nlist>.\n"
            "WARNING: utOptionSet: setting type 5 not implemented.\n");
}

// The readers by name that modules use on every message see each creation, value and
// destruction of the option at once, also when a caller reuses the storage of a name for
// another name.
TEST_F(OptionTest, ReadersByNameFollowTheRegistry) {
  T_REAL8 v = 0.0;
  std::string text;
  // A missing option counts as a value, namely the default; kUnknown is kept for an option that
  // exists without a value.
  EXPECT_EQ(qs::option_num("rd_num", 7.0, &v), qs::OptionRead::kValue);
  EXPECT_EQ(v, 7.0) << "no option: the default";
  T_OPTION n = TutOptionCreate("rd_num", T_OPT_TYPE_NUMERIC);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(qs::option_num("rd_num", 7.0, &v), qs::OptionRead::kUnknown) << "created without a value";
  ASSERT_TRUE(TutOptionSetNum(n, 3.0));
  EXPECT_EQ(qs::option_num("rd_num", 7.0, &v), qs::OptionRead::kValue);
  EXPECT_EQ(v, 3.0);
  ASSERT_TRUE(TutOptionSetNum(n, 4.0));
  EXPECT_EQ(qs::option_num("RD_NUM", 7.0, &v), qs::OptionRead::kValue);
  EXPECT_EQ(v, 4.0);
  ASSERT_TRUE(TutOptionDestroy(n));
  EXPECT_EQ(qs::option_num("rd_num", 7.0, &v), qs::OptionRead::kValue);
  EXPECT_EQ(v, 7.0) << "destroyed: the default again";
  // A new option under the old name, with its own value: the reader must neither stay with the
  // default nor go back to the 4.0 of the destroyed one.
  n = TutOptionCreate("rd_num", T_OPT_TYPE_NUMERIC);
  ASSERT_TRUE(TutOptionSetNum(n, 5.0));
  EXPECT_EQ(qs::option_num("rd_num", 7.0, &v), qs::OptionRead::kValue);
  EXPECT_EQ(v, 5.0);
  // One buffer, two names.
  T_OPTION s = TutOptionCreate("rd_str", T_OPT_TYPE_STRING);
  ASSERT_TRUE(TutOptionSetStr(s, "text"));
  // The address stays the same while the text changes, so a reader that remembered names by
  // pointer alone would return the wrong option here.
  char name[16] = "rd_num";
  EXPECT_EQ(qs::option_num(name, 7.0, &v), qs::OptionRead::kValue);
  EXPECT_EQ(v, 5.0);
  std::snprintf(name, sizeof name, "rd_str");
  EXPECT_EQ(qs::option_str(name, "dflt", &text), qs::OptionRead::kValue);
  EXPECT_EQ(text, "text");
  std::snprintf(name, sizeof name, "rd_none");
  EXPECT_EQ(qs::option_str(name, "dflt", &text), qs::OptionRead::kValue);
  EXPECT_EQ(text, "dflt");
  TutOptionDestroy(n);
  TutOptionDestroy(s);
}

// The memos that modules read on every message: each change of the options shows in the next
// read, the caller's error number stays, and an option without a readable value gives the
// default for numbers and flags but an empty text for strings.
TEST_F(OptionTest, MemosSeeEveryChangeAndWhatAnUnsetOptionGives) {
  // Made before the options exist, so each memo must notice the creation later on. The flag's
  // default is true so that the T_FALSE set below can be told from it.
  qs::OptionNumMemo num("memo_num", 7.0);
  qs::OptionBoolMemo flag("memo_flag", true);
  qs::OptionStrMemo str("memo_str", "dflt");
  EXPECT_EQ(num.get(), 7.0);
  EXPECT_TRUE(flag.get());
  EXPECT_EQ(str.get(), "dflt") << "no option: the defaults";

  T_OPTION n = TutOptionCreate("memo_num", T_OPT_TYPE_NUMERIC);
  T_OPTION f = TutOptionCreate("memo_flag", T_OPT_TYPE_BOOLEAN);
  T_OPTION s = TutOptionCreate("memo_str", T_OPT_TYPE_STRING);
  ASSERT_TRUE(n != nullptr && f != nullptr && s != nullptr);
  // An arbitrary number: reading options that have no value must not leave an error number of its
  // own behind.
  TutErrNumSet(4321);
  EXPECT_EQ(num.get(), 7.0);
  EXPECT_TRUE(flag.get());
  // Strings differ from the other two here: the default applies only while the option does not
  // exist.
  EXPECT_EQ(str.get(), "") << "created without a value";
  EXPECT_EQ(TutErrNumGet(), 4321) << "the caller's error number stays";

  ASSERT_TRUE(TutOptionSetNum(n, 3.0));
  T_BOOL off = T_FALSE;
  ASSERT_TRUE(TutOptionSetBool(f, off));
  ASSERT_TRUE(TutOptionSetStr(s, "text"));
  EXPECT_EQ(num.get(), 3.0);
  EXPECT_FALSE(flag.get());
  EXPECT_EQ(str.get(), "text");

  ASSERT_TRUE(TutOptionDestroy(n));
  ASSERT_TRUE(TutOptionDestroy(f));
  ASSERT_TRUE(TutOptionDestroy(s));
  EXPECT_EQ(num.get(), 7.0);
  EXPECT_TRUE(flag.get());
  EXPECT_EQ(str.get(), "dflt") << "destroyed: the defaults again";
}

TEST_F(OptionTest, RealNumberFormat) {
  // Built in, so it is there without being created. Its verify step prints the reasons tested
  // below.
  T_OPTION f = TutOptionLookup("real_number_format");
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(TutRealToStr(0.1), "0.1");
  // A format needs exactly one conversion for a real number, with plain text allowed around it.
  // "%%" is plain text, so on its own it counts as no conversion. "%s", "%n" and "%*g" would make
  // printf expect other arguments than the one real number, and a second conversion would have no
  // argument at all.
  struct Case {
    const char *value;
    const char *message;  // nullptr: accepted
  } cases[] = {
      {"%g", nullptr},
      {"%-+10.3lf", nullptr},
      {"x=%.2f%%", nullptr},
      {"%Le", nullptr},
      {"g", "The option <real_number_format> must start with '%'.\n"},
      {"%%", "The option <real_number_format> must start with '%'.\n"},
      {"%q", "Illegal character 'q' in option <real_number_format>.\n"},
      {"%s", "Illegal character 's' in option <real_number_format>.\n"},
      {"%n", "Illegal character 'n' in option <real_number_format>.\n"},
      {"%*g", "Illegal character '*' in option <real_number_format>.\n"},
      {"%g%g", "Bad character '%' in option <real_number_format> after end of valid format.\n"},
      {"%10", "Missing conversion character at the end of option <real_number_format>.\n"},
      {"OVERRIDE:%s", "Illegal character 's' in option <real_number_format>.\n"},
  };
  OutputCapture out;
  for (const auto &c : cases) {
    // Emptied for each row, so that the comparison covers the complete output of one call.
    out.clear();
    T_BOOL ok = TutOptionSetStr(f, c.value);
    EXPECT_EQ(ok, c.message == nullptr ? T_TRUE : T_FALSE) << c.value;
    if (c.message != nullptr) {
      EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID) << c.value;
      EXPECT_EQ(out.text(), c.message) << c.value;
    }
  }
  // 2.25 is exact in binary and lies halfway, so rounding to even gives 2.2. "%Lg" still prints a
  // T_REAL8 correctly, as 0.5 shows.
  struct Fmt {
    const char *format;
    T_REAL8 value;
    const char *text;
  } formats[] = {
      {"%.2f", 3.14159, "3.14"}, {"x=%.1f%%", 2.25, "x=2.2%"}, {"%Lg", 0.5, "0.5"},
      {"override:%.1e", 1500.0, "1.5e+03"},
  };
  for (const auto &c : formats) {
    out.clear();
    ASSERT_TRUE(TutOptionSetStr(f, c.format)) << c.format;
    EXPECT_STREQ(TutRealToStr(c.value), c.text) << c.format;
    char buf[T_STRING_SIZE];
    EXPECT_STREQ(TutRealToStrCopy(c.value, buf), c.text);
  }
  // The capture was last emptied before the final row, so only its message is left. The text shows
  // the format without the override prefix.
  EXPECT_EQ(out.text(), "Accepting override value for real_number_format of <%.1e>\n");
  EXPECT_EQ(TutRealToStrCopy(1.0, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_BOOL required = T_FALSE;
  EXPECT_TRUE(TutOptionGetRequired(f, &required));
  EXPECT_EQ(required, T_TRUE);
}

}  // namespace
