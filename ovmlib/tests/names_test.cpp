// Process names: the builders, the parser of listed names, the records, the name filter over a
// subject-names poll result and the wildcard comparison.
#include <cstring>
#include <vector>

#include "qsovm.h"
#include "qstest.h"

namespace {

// Every test starts from the same options: the standard command files are parsed, "domains" is
// unset and the default prefix is "/". Tests change these options and do not put them back, so the
// next test relies on this reset.
class NamesTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    ASSERT_TRUE(TovCommandParseStdFiles("names_test"));
    TutOptionSetUnknown(TutOptionLookup("domains"));
    set_prefix("/");
    TutGetNodeName(node_);
  }
  static void set_prefix(const char *prefix) {
    // A failed ASSERT here returns from this helper alone; the test that called it goes on, marked
    // as failed.
    ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("default_subject_prefix"), prefix));
  }
  T_STRING node_;
};

// Building a std::string from a null pointer is undefined, so results that may be null pass
// through here before they are compared or printed.
std::string str_or_null(const char *s) { return s == nullptr ? "<null>" : s; }

// A null part becomes "*", while an empty domain drops out together with its dot: host h1 gives
// "h1.*" for a null domain and "h1" for "". When host and domain are both wildcards they merge
// into a single "*", not "*.*".
TEST_F(NamesTest, ResolveMaskBuilderTable) {
  struct Case {
    const char *app, *host, *domain, *res;
    const char *want;
  } cases[] = {
      {"app", "h1", nullptr, "r", "ov_app://h1.*/r"},
      {"app", "h1", "", "r", "ov_app://h1/r"},
      {"app", "h1", "example.org", "r", "ov_app://h1.example.org/r"},
      {"app", nullptr, nullptr, "r", "ov_app://*/r"},
      {nullptr, nullptr, nullptr, nullptr, "ov_*://*/*"},
      {"app", nullptr, "dom", "r", "ov_app://*.dom/r"},
      {"app", "*", "*", "r", "ov_app://*/r"},
  };
  for (const Case &c : cases) {
    T_STR mask = TovBuildResolveMask(c.app, c.host, c.domain, c.res);
    ASSERT_NE(mask, nullptr);
    EXPECT_STREQ(mask, c.want) << str_or_null(c.app) << "," << str_or_null(c.host) << "," << str_or_null(c.domain);
    // The builder hands over an allocated string, which the caller releases.
    T_FREE(mask, "mask");
  }
  // Every part is cut so that the whole stays within 62 characters.
  std::string long_res(100, 'r');
  T_STR mask = TovBuildResolveMask("app", "h", "", long_res.c_str());
  EXPECT_EQ(std::strlen(mask), 62u);
  EXPECT_EQ(std::string(mask), "ov_app://h/" + std::string(62 - 11, 'r'));
  T_FREE(mask, "mask");
}

// The host part is the bare node name until "domains" is set, after which the domain follows it in
// both the built name and TovGetNodeName.
TEST_F(NamesTest, OwnNameCarriesTheNodeAndTheDomainOption) {
  char out[T_OVM_FIELD_SIZE];
  ASSERT_EQ(TovBuildUniqueSubject(out, "qsftp", "recv"), 0);
  EXPECT_EQ(std::string(out), std::string("ov_qsftp://") + node_ + "/recv");
  EXPECT_EQ(str_or_null(TovGetNodeName()), node_);
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("domains"), "corp.example"));
  // Success is reported by returning the caller's own buffer, and failure by null, unlike the
  // numeric result of TovBuildUniqueSubject.
  ASSERT_EQ(TovSetIdentStr(out, "qsftp", "recv"), out);
  EXPECT_EQ(std::string(out), std::string("ov_qsftp://") + node_ + ".corp.example/recv");
  EXPECT_EQ(str_or_null(TovGetNodeName()), std::string(node_) + ".corp.example");
  EXPECT_EQ(TovBuildUniqueSubject(out, nullptr, "r"), 8);
  EXPECT_EQ(TutErrNumGet(), 3);
  EXPECT_EQ(TovSetIdentStr(out, "a", nullptr), nullptr);
  // Here the second argument is used as it stands, so the caller supplies host and resource and no
  // node name is added.
  ASSERT_TRUE(TovBuildSubject(out, "app", "host/res"));
  EXPECT_STREQ(out, "ov_app://host/res");
  EXPECT_FALSE(TovBuildSubject(out, nullptr, "x"));
}

TEST_F(NamesTest, ParserTable) {
  struct Case {
    const char *name;
    bool parses;
    const char *app, *host, *domain, *res;
  } cases[] = {
      {"/ov_app://h1/res", true, "app", "h1", "", "res"},
      {"/ov_app://h1.dom.org/res", true, "app", "h1", "dom.org", "res"},
      {"/ov_app://h1.dom/a/b", true, "app", "h1", "dom", "a/b"},
      {"/OV_App://H1/Res", true, "App", "H1", "", "Res"},
      {"/ov_app://h1/file.txt", false, nullptr, nullptr, nullptr, nullptr},  // "." without a domain
      {"/ov_app:/h1/res", false, nullptr, nullptr, nullptr, nullptr},
      {"/ov_app//h1/res", false, nullptr, nullptr, nullptr, nullptr},
      {"/ov_app://h1", false, nullptr, nullptr, nullptr, nullptr},
      {"/ov_app://h1.dom", false, nullptr, nullptr, nullptr, nullptr},
      {"ov_app://h1/res", false, nullptr, nullptr, nullptr, nullptr},  // not as the server lists it
      {"/x/ov_app://h1/res", false, nullptr, nullptr, nullptr, nullptr},
      {"/ov_", false, nullptr, nullptr, nullptr, nullptr},
      {"", false, nullptr, nullptr, nullptr, nullptr},
      {"/ov_://h/", true, "", "h", "", ""},
  };
  for (const Case &c : cases) {
    T_STR app = nullptr, host = nullptr, domain = nullptr, res = nullptr;
    ASSERT_EQ(TovExtractMask(c.name, &app, &host, &domain, &res) != T_FALSE, c.parses) << c.name;
    if (!c.parses) {
      // A name that does not parse yields null from the single-part call, not an empty string,
      // which would mean a part that is present but empty.
      EXPECT_EQ(TovExtractHost(c.name), nullptr) << c.name;
      continue;
    }
    EXPECT_STREQ(app, c.app) << c.name;
    EXPECT_STREQ(host, c.host) << c.name;
    EXPECT_STREQ(domain, c.domain) << c.name;
    EXPECT_STREQ(res, c.res) << c.name;
    EXPECT_STREQ(TovExtractAppl(c.name), c.app);
    EXPECT_STREQ(TovExtractHost(c.name), c.host);
    EXPECT_STREQ(TovExtractDomain(c.name), c.domain);
    EXPECT_STREQ(TovExtractResource(c.name), c.res);
  }
  EXPECT_FALSE(TovExtractMask(nullptr, nullptr, nullptr, nullptr, nullptr));
  // Each part is cut to 62 characters.
  std::string name = "/ov_app://h/" + std::string(80, 'r');
  // The limit holds for the part by itself: 80 characters become 62 even though the prefix,
  // application and host come before them. In the mask builder the same limit covers the whole
  // text.
  EXPECT_EQ(std::strlen(TovExtractResource(name.c_str())), 62u);
}

TEST_F(NamesTest, ParserExpectsTheDefaultPrefix) {
  set_prefix("/p");
  EXPECT_STREQ(TovExtractHost("/p/ov_app://h1/res"), "h1");
  EXPECT_EQ(TovExtractHost("/pov_app://h1/res"), nullptr);
  EXPECT_EQ(TovExtractHost("/ov_app://h1/res"), nullptr);
  set_prefix("/p/");
  EXPECT_STREQ(TovExtractHost("/p/ov_app://h1/res"), "h1");
}

TEST_F(NamesTest, RecordsHoldTheNameAndItsParts) {
  // Records travel as raw bytes in resolution results, where the reader compares the field size
  // with sizeof and copies the bytes, so a change of layout changes what processes exchange.
  static_assert(sizeof(T_OVM_MASK) == 315);
  T_OVM_MASK *r = ovBuildResolveMaskDG("/ov_app://h1.dom/res");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(TovExtractSubjectName(r), "/ov_app://h1.dom/res");
  EXPECT_STREQ(r->application, "app");
  EXPECT_STREQ(r->host, "h1");
  EXPECT_STREQ(r->domain, "dom");
  EXPECT_STREQ(r->resource, "res");
  T_FREE(r, "mask");
  // An ordinary subject still gets a record, with its full name and empty parts; a null name is
  // what yields no record.
  r = ovBuildResolveMaskDG("/news/sport");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "/news/sport");
  EXPECT_STREQ(r->application, "");
  EXPECT_STREQ(r->resource, "");
  T_FREE(r, "mask");
  EXPECT_EQ(ovBuildResolveMaskDG(nullptr), nullptr);
}

// A subject-names poll result holding the names.
T_IPC_MSG poll_result(const std::vector<const char *> &names) {
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SUBJECT_NAMES_POLL_RESULT));
  std::vector<T_STR> list;
  // The list borrows the caller's pointers; the cast is needed because the message call takes an
  // array of non-const strings.
  for (const char *n : names) list.push_back(const_cast<T_STR>(n));
  TipcMsgAppendStrArray(msg, list.data(), static_cast<T_INT4>(list.size()));
  return msg;
}

std::vector<std::string> kept(T_IPC_MSG msg) {
  T_STR *names = nullptr;
  T_INT4 count = 0;
  std::vector<std::string> out;
  // The marker keeps a message that cannot be read apart from a readable list with no names, which
  // is a valid filter result.
  if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextStrArray(msg, &names, &count)) return {"<unreadable>"};
  for (T_INT4 i = 0; i < count; ++i) out.emplace_back(names[i]);
  return out;
}

TEST_F(NamesTest, FilterKeepsMatchesAnywhereInTheHierarchy) {
  const std::vector<const char *> names = {"/ov_qsftp://nodeA/recv", "/p/ov_qsftp://NodeB.dom/recv",
                                           "/ov_other://nodeA/recv", "/ov_qsftp://nodeA/recv/extra",
                                           "/news/sport", "/ov_qsftp://nodeC/send"};
  struct Case {
    const char *mask;
    std::vector<std::string> want;
  } cases[] = {
      {"ov_qsftp://*/recv",
       {"/ov_qsftp://nodeA/recv", "/p/ov_qsftp://NodeB.dom/recv", "/ov_qsftp://nodeA/recv/extra"}},
      {"/ov_qsftp://*/recv",
       {"/ov_qsftp://nodeA/recv", "/p/ov_qsftp://NodeB.dom/recv", "/ov_qsftp://nodeA/recv/extra"}},
      {"OV_QSFTP://NODEB.*/RECV", {"/p/ov_qsftp://NodeB.dom/recv"}},
      {"ov_*://nodea/*", {"/ov_qsftp://nodeA/recv", "/ov_other://nodeA/recv", "/ov_qsftp://nodeA/recv/extra"}},
      {"ov_qsftp://nodeZ/recv", {}},
      {"news/sport", {"/news/sport"}},
  };
  for (const Case &c : cases) {
    // The filter rewrites the message it is given, so each mask needs a fresh one with the full
    // list.
    T_IPC_MSG msg = poll_result(names);
    // Finding no match is still success and leaves an empty list; false is for a null message or
    // one without a name list.
    ASSERT_TRUE(ovMsgDgNamesFilter(msg, c.mask)) << c.mask;
    EXPECT_EQ(kept(msg), c.want) << c.mask;
    TipcMsgDestroy(msg);
  }
  T_IPC_MSG empty = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_SUBJECT_NAMES_POLL_RESULT));
  EXPECT_FALSE(ovMsgDgNamesFilter(empty, "x"));  // no name list
  TipcMsgDestroy(empty);
  EXPECT_FALSE(ovMsgDgNamesFilter(nullptr, "x"));
}

// The pattern must cover the whole text, ignoring case. For "*bc" against "abxbc" the first "b" is
// followed by "x", so the star has to give up that place and take the later "bc". In "a*?" the
// star may match nothing but "?" needs one character, so "a" fails and "ab" passes.
TEST(MatchTest, WildcardComparisonTable) {
  struct Case {
    const char *pattern, *text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "ABC", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**b", "aab", true},
      {"*c", "abcd", false},  // a "*" must try later places
      {"*bc", "abxbc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*?", "a", false},
      {"a*?", "ab", true},
      {"*.cm", "orvendal.CM", true},
      {"x*", "y", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ovDoesItMatchPattern(c.pattern, c.text) != T_FALSE, c.match) << c.pattern << " ~ " << c.text;
  EXPECT_FALSE(ovDoesItMatchPattern(nullptr, "x"));
}

}  // namespace
