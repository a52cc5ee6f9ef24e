// Subject matching, the default prefix and the unique subject.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../internal.h"
#include "qsipc.h"
#include "qstest.h"

namespace {

using qstest::QsTest;

bool match(const std::string &a, const std::string &b) {
  T_BOOL m = T_FALSE;
  EXPECT_TRUE(TipcSubjectMatch(a.c_str(), b.c_str(), &m));
  return m == T_TRUE;
}

// The matching rules step by step, recursively and without any care for cost, as the reference
// that the library's matcher must agree with.
namespace oracle {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool component(const std::string &a, const std::string &b) {
  if (a.empty()) return b.empty() || b == "*";
  if (b.empty()) return a == "*";
  if (equal_ci(a, b)) return true;
  auto plain = [](const std::string &s) { return s.find('*') == std::string::npos && s.find("...") == std::string::npos; };
  if (plain(a) && plain(b)) return false;
  const std::string &pattern = a[0] == '*' ? a : b;
  const std::string &text = a[0] == '*' ? b : a;
  if (pattern[0] == '*') {
    std::string q = pattern.substr(1);
    if (q.empty()) return true;
    for (size_t k = 0; k < text.size(); ++k)
      if (component(q, text.substr(k))) return true;
    return false;
  }
  if (fold(pattern[0]) != fold(text[0])) return false;
  return component(pattern.substr(1), text.substr(1));
}

// Head and rest of a remainder; the rest is empty when the head is the last component.
void split(const std::string &s, std::string &head, std::string &rest) {
  size_t slash = s.find('/');
  head = s.substr(0, slash);
  rest.clear();
  if (slash == std::string::npos) return;
  size_t i = slash;
  while (i < s.size() && s[i] == '/') ++i;
  rest = s.substr(i);
}

bool names(const std::string &a, const std::string &b) {
  if (a.empty()) return b.empty() || b == "..." || b == "*";
  if (b.empty()) return a == "..." || a == "*";
  if (equal_ci(a, b)) return true;
  bool lead_a = a.rfind("...", 0) == 0;
  const std::string &lead = lead_a ? a : b;
  const std::string &follow = lead_a ? b : a;
  std::string head, rest;
  split(lead, head, rest);
  if (head == "...") {
    if (rest.empty()) return true;
    size_t pos = 0;
    while (pos < follow.size()) {
      if (names(rest, follow.substr(pos))) return true;
      size_t slash = follow.find('/', pos);
      if (slash == std::string::npos) break;
      pos = slash;
      while (pos < follow.size() && follow[pos] == '/') ++pos;
    }
    return false;
  }
  std::string fhead, frest;
  split(follow, fhead, frest);
  if (!component(head, fhead)) return false;
  return names(rest, frest);
}

bool subject(const std::string &a, const std::string &b) {
  if (equal_ci(a, b)) return true;
  auto strip = [](const std::string &s) { return s.substr(std::min(s.find_first_not_of('/'), s.size())); };
  return names(strip(a), strip(b));
}

}  // namespace oracle

TEST(SubjectMatchTest, Cases) {
  struct Case {
    const char *a;
    const char *b;
    bool match;
  };
  const Case cases[] = {
      {"/a/b", "/A/B", true},
      {"/a/*", "/a/b", true},
      {"/a/*", "/a", true},
      {"/a/*", "/a/b/c", false},
      {"/*", "/a/b", false},
      {"/a/...", "/a", true},
      {"/a/...", "/a/b", true},
      {"/a/...", "/a/b/c", true},
      {"/.../c", "/a/b/c", true},
      {"/.../c", "/c", true},
      {"/a/.../c", "/a/c", true},
      {"/a/.../c", "/a/b/x/c", true},
      {"/a/*/b", "/a/b", false},
      {"/a/*", "/a/*", true},
      {"/a/b*d", "/a/bd", true},
      {"/a/b*d", "/a/bxd", true},
      {"/a/x*", "/a/x", true},
      {"/a/x**", "/a/x", false},
      {"/a/x**", "/a/xy", true},
      {"/a/b...", "/a/b...", true},
      {"/a/b...", "/a/bx", false},
      {"/...x/b", "/q/b", false},
      {"/a/b", "/a/.", false},
      {"/a/b", "/a/..", false},
      {"/a//b", "/a/b", true},
      {"/a/", "/a", true},
      {"/", "/a", false},
      {"/a/.../...", "/a", false},
      {"/a/*/c", "/a/xyz/c", true},
      {"/a/*x*", "/a/yxz", true},
      {"/a/b", "/a/c", false},
      // Relative names are matched by their components as they stand.
      {"abc", "ABC", true},
      {"abc", "xyz", false},
      {"x/b", "y/b", false},
      {"x/b", "x/b", true},
      {"x/*", "x/b", true},
      {"abc", "/abc", true},
      {"", "", true},
      {"", "/a", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(match(c.a, c.b), c.match) << c.a << " vs " << c.b;
    EXPECT_EQ(match(c.b, c.a), c.match) << c.b << " vs " << c.a;
    EXPECT_EQ(oracle::subject(c.a, c.b), c.match) << "reference: " << c.a << " vs " << c.b;
  }
}

TEST(SubjectMatchTest, AgreesWithTheStepByStepRulesOnRandomNames) {
  const char *const parts[] = {"a", "B", "ab", "*", "a*", "*b", "*a*", "**", "...", "..", ".", "...a", "a...", "x*y"};
  std::mt19937 rng(1234);
  auto name = [&] {
    std::string s = (rng() % 4 != 0) ? "/" : "";
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += (rng() % 6 == 0) ? "//" : "/";
      s += parts[rng() % std::size(parts)];
    }
    if (rng() % 8 == 0) s += "/";
    return s;
  };
  auto component = [&] {
    const char alphabet[] = {'a', 'A', 'b', '*', '.'};
    std::string s = "/";
    int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  int disagreements = 0, matches = 0;
  for (int i = 0; i < 40000 && disagreements < 10; ++i) {
    std::string a = i % 2 == 0 ? name() : component();
    std::string b = i % 2 == 0 ? name() : component();
    matches += match(a, b);
    if (match(a, b) != oracle::subject(a, b)) {
      ++disagreements;
      ADD_FAILURE() << "'" << a << "' vs '" << b << "': reference says " << oracle::subject(a, b);
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(matches, 4000);
  EXPECT_LT(matches, 36000);
}

// The matcher's answer for two names, checked against the rule over all pairs of suffixes and
// against each name taken apart once for many matches (either way round); a disagreement is
// reported and counted.
bool match_checked(const std::string &a, const std::string &b, int *disagreements) {
  const bool got = match(a, b);
  if (got != qs::ipc::subject_match_by_pairs(a.c_str(), b.c_str())) {
    ++*disagreements;
    ADD_FAILURE() << "'" << a << "' vs '" << b << "': the rule over all pairs says " << !got;
  }
  if (qs::ipc::SubjectMatcher(a.c_str()).matches(b.c_str()) != got ||
      qs::ipc::SubjectMatcher(b.c_str()).matches(a.c_str(), true) != got) {
    ++*disagreements;
    ADD_FAILURE() << "'" << a << "' vs '" << b << "': the prepared name says " << !got;
  }
  return got;
}

// Longer names than the step-by-step rules can take: the matcher agrees with the rule evaluated
// over every pair of suffixes, whichever way it takes (a name with "..." against one without, both
// with "...", neither); and a name taken as plain text agrees where it has no wildcard.
TEST(SubjectMatchTest, AgreesWithTheRuleOverAllPairsOnLongRandomNames) {
  const char *const parts[] = {"a", "B", "ab", "*", "a*", "*b", "*a*", "**", "...", "...", "..", "...a", "a...", "x*y", "b"};
  const char *const plain_parts[] = {"a", "B", "ab", "b", "ba", "..", "."};
  std::mt19937 rng(4321);
  auto name = [&](bool plain) {
    std::string s = (rng() % 5 != 0) ? "/" : "";
    int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += (rng() % 8 == 0) ? "//" : "/";
      s += plain ? plain_parts[rng() % std::size(plain_parts)] : parts[rng() % std::size(parts)];
    }
    if (rng() % 8 == 0) s += "/";
    return s;
  };
  int disagreements = 0, matches = 0, runs = 0;
  for (int i = 0; i < 200000 && disagreements < 10; ++i, ++runs) {
    const bool plain = i % 3 != 2;
    std::string a = name(false), b = name(plain);
    if (i % 2 == 1) std::swap(a, b);
    const bool got = match_checked(a, b, &disagreements);
    matches += got;
    const std::string &pattern = i % 2 == 1 ? b : a;
    const std::string &text = i % 2 == 1 ? a : b;
    if (plain && qs::ipc::subject_match_name(pattern.c_str(), text.c_str()) != match(pattern, text)) {
      ++disagreements;
      ADD_FAILURE() << "'" << text << "' as a plain name against '" << pattern << "'";
    }
  }
  EXPECT_GT(matches, runs / 20);
  EXPECT_LT(matches, runs - runs / 20);
}

// Two patterns that both hold "...": the matcher agrees with the rule over all pairs of suffixes
// on longer names than the test above makes, with many "..." and, now and then, components that
// only begin with "...".
TEST(SubjectMatchTest, TwoPatternsWithDotsAgreeWithTheRuleOverAllPairs) {
  const char *const parts[] = {"a", "B", "ab", "*", "a*", "*b", "*a*", "**", "...", "...", "...", "..", "a...", "b"};
  std::mt19937 rng(2468);
  auto name = [&](bool odd) {
    std::string s = (rng() % 5 != 0) ? "/" : "";
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += (rng() % 8 == 0) ? "//" : "/";
      s += (odd && rng() % 12 == 0) ? "...a" : parts[rng() % std::size(parts)];
    }
    if (rng() % 3 == 0) s += "/...";
    if (rng() % 8 == 0) s += "/";
    return s;
  };
  int disagreements = 0, matches = 0, runs = 0;
  for (int i = 0; i < 100000 && disagreements < 10; ++i) {
    const std::string a = name(i % 4 == 0), b = name(i % 4 == 0);
    if (a.find("...") == std::string::npos || b.find("...") == std::string::npos) continue;
    ++runs;
    const bool got = match_checked(a, b, &disagreements);
    matches += got;
  }
  EXPECT_GT(runs, 50000);
  EXPECT_GT(matches, runs / 20);
  EXPECT_LT(matches, runs - runs / 20);
}

// Two patterns whose components begin with "..." without being "..." itself ("....", "...*",
// "...a"), where the rule's answer depends on which name comes first: the matcher agrees with
// the rule over all pairs of suffixes both ways round, on short random names and on long ones
// made from one random name (so that they often match) with more than 64 components each.
TEST(SubjectMatchTest, ComponentsBeginningWithDotsAgreeWithTheRuleOverAllPairs) {
  const char *const parts[] = {"...", "...", "...", "....", "...*", "...a", "...A", "...**", "*", "a*", "*a",
                               "**", ".", "..", "a", "b", "A", "*...", "a...", ".*"};
  std::mt19937 rng(97531);
  auto pick = [&] { return std::string(parts[rng() % std::size(parts)]); };
  auto finish = [&](std::string s) {
    if (rng() % 6 == 0) s += "/";
    return (rng() % 5 == 0) ? s.substr(1) : s;
  };
  auto random_name = [&] {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) s += ((rng() % 10 == 0) ? "//" : "/") + pick();
    return finish(s);
  };
  // A long name of plain components, and names made from it: each component kept, replaced by a
  // wildcard, dropped, or followed by an inserted one.
  auto derived = [&](const std::vector<std::string> &base) {
    std::string s;
    for (const std::string &c : base) {
      const unsigned r = rng() % 32;
      if (r == 0) continue;
      s += "/" + (r < 3 ? pick() : c);
      if (r == 31) s += "/" + pick();
    }
    return finish(s);
  };
  int disagreements = 0, matches = 0, runs = 0;
  for (int i = 0; i < 15000 && disagreements < 10; ++i, ++runs) {
    const std::string a = random_name(), b = random_name();
    matches += match_checked(a, b, &disagreements);
    match_checked(b, a, &disagreements);
  }
  const char *const base_parts[] = {"a", "b", "a", "b", "...a", "....", "...", "*"};
  for (int i = 0; i < 150 && disagreements < 10; ++i, ++runs) {
    std::vector<std::string> base(70 + rng() % 130);
    for (std::string &c : base) c = base_parts[rng() % std::size(base_parts)];
    const std::string a = derived(base), b = derived(base);
    matches += match_checked(a, b, &disagreements);
    match_checked(b, a, &disagreements);
  }
  // Dense names over a few kinds each, a third of them "...": both names keep opening columns
  // and rows that reach every later column, across runs of one or two components.
  const char *const dense_parts[] = {"...", "...a", "a", "...*", "b", "....", "*", "...b", "a*"};
  for (int i = 0; i < 2000 && disagreements < 10; ++i, ++runs) {
    const size_t kinds = 2 + rng() % (std::size(dense_parts) - 1);
    auto dense = [&] {
      std::string s;
      for (int n = 20 + static_cast<int>(rng() % 60); n > 0; --n)
        s += "/" + std::string(rng() % 3 == 0 ? "..." : dense_parts[rng() % kinds]);
      return s;
    };
    const std::string a = dense(), b = dense();
    matches += match_checked(a, b, &disagreements);
    match_checked(b, a, &disagreements);
  }
  EXPECT_GT(matches, runs / 20);
  EXPECT_LT(matches, runs - runs / 20);
}

// Names made of one short unit repeated (often a "..." and a run of one to three components of
// the kinds that make the rule's answer depend on the order: "....", "...a", "...*", "*", "a*"),
// now and then with a component put in or left out, against each other both ways round: once
// every "..." of one name has led, the other's "..." reach whole rows whose first place through
// the run to the next "..." is all that counts.
TEST(SubjectMatchTest, RepeatedRunsBetweenDotsAgreeWithTheRuleOverAllPairs) {
  const char *const kinds[] = {"...a", "...*", "a", "b", "*", "a*", "....", "...b", "...", "*a", "...**"};
  std::mt19937 rng(24680);
  auto pick = [&](size_t among) { return std::string(kinds[rng() % among]); };
  auto repeated = [&] {
    std::string unit;
    for (size_t q = 0, n = 1 + rng() % 4; q < n; ++q) unit += "/" + (q == 0 && rng() % 2 == 0 ? std::string("...") : pick(rng() % 2 == 0 ? 4 : std::size(kinds)));
    std::string s = rng() % 2 == 0 ? "/" + pick(std::size(kinds)) : "";
    for (int i = 1 + static_cast<int>(rng() % 30); i > 0; --i) {
      const unsigned r = rng() % 30;
      if (r == 0) s += "/" + pick(std::size(kinds));
      if (r != 1) s += unit;
    }
    return rng() % 3 == 0 ? s + "/" + pick(std::size(kinds)) : s;
  };
  // Names over a few of the kinds, the second often beginning with a part of the first.
  auto few_kinds = [&] {
    std::vector<std::string> among;
    for (size_t n = 2 + rng() % 5; n > 0; --n) among.push_back(pick(std::size(kinds)));
    if (rng() % 2 == 0) among.push_back("...");
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 120 : 40)); n > 0; --n) s += "/" + among[rng() % among.size()];
    return s;
  };
  int disagreements = 0, matches = 0, runs = 0;
  // Short pairs where following such a row's places alone goes wrong unless the leading side
  // is kept along the run, a component that matches "..." is allowed for, and the other name's
  // "..." have all led.
  const std::pair<const char *, const char *> small[] = {
      {"/*/b/*/..../*.../...a/*", "/.../a*/b/*.../.../..."}, {"/.../*/B/B/.../*", "/...b/B/B/...b/B/B"},
      {"/.../*.../.../*...", "/...*/...*/...*/...*"},        {"/.../*/.../...", "/..../..../..../...."},
      {"/.../a/.../...", "/.../a/...b/...b"},
  };
  for (const auto &[a, b] : small) {
    match_checked(a, b, &disagreements);
    match_checked(b, a, &disagreements);
  }
  for (int i = 0; i < 4000 && disagreements < 10; ++i, ++runs) {
    std::string a, b;
    if (i % 2 == 0) {
      a = repeated();
      b = repeated();
    } else {
      a = few_kinds();
      b = few_kinds();
      if (rng() % 3 == 0) b = a.substr(0, rng() % (a.size() + 1)) + b.substr(rng() % (b.size() + 1));
    }
    matches += match_checked(a, b, &disagreements);
    match_checked(b, a, &disagreements);
  }
  EXPECT_GT(matches, runs / 20);
  EXPECT_LT(matches, runs - runs / 20);
}

// Which name leads the rule alternates along a run of ordinary components, so the answer for
// a component beginning with "..." after the run depends on the run's length; the runs here
// take the places across the boundaries of 64 and 128 columns, either way round.
TEST(SubjectMatchTest, TheLeadingNameAlternatesAlongLongRuns) {
  int disagreements = 0, matches = 0, runs = 0;
  for (const char *prefix : {"", "/a", "/a/b"}) {
    for (int n : {61, 62, 63, 64, 65, 66, 126, 127, 128, 129}) {
      std::string a = std::string(prefix) + "/...a", b = std::string(prefix) + "/...a";
      for (int i = 0; i < n; ++i) {
        a += "/a";
        b += "/*";
      }
      a += "/..../x";
      b += "/.../x";
      matches += match_checked(a, b, &disagreements);
      matches += match_checked(b, a, &disagreements);
      runs += 2;
    }
  }
  EXPECT_GT(matches, runs / 4);
  EXPECT_LT(matches, runs - runs / 4);
}

// A name with "..." against one without, where the runs between the "..." hold "*": the runs
// are placed by the bits of the places they may begin at (more than 64 of them here), and the
// answers agree with the rule over all pairs, also for the name taken as plain text.
TEST(SubjectMatchTest, RunsWithStarsBetweenDotsAgreeWithTheRuleOverAllPairs) {
  const char *const plain[] = {"a", "b", "ab", "ba", "B"};
  const char *const stars[] = {"*", "*", "a*", "*b", "*a*", "**", "b*a", "A*", "*"};
  std::mt19937 rng(8642);
  int disagreements = 0, matches = 0, runs = 0;
  for (int i = 0; i < 300 && disagreements < 10; ++i, ++runs) {
    std::vector<std::string> base(i % 10 == 0 ? 500 + rng() % 200 : 70 + rng() % 130);
    for (std::string &c : base) c = plain[rng() % std::size(plain)];
    std::string text;
    for (const std::string &c : base) text += "/" + c;
    // Windows of the name in order, some components made wildcards, joined by "...".
    const bool leading = rng() % 2 == 0;
    std::string pattern = leading ? "/..." : "";
    for (size_t w = 0, at = 0, windows = 1 + rng() % 4; w < windows && at < base.size(); ++w) {
      if (leading || w > 0) at += rng() % (base.size() / windows);
      const size_t end = std::min(base.size(), at + 1 + rng() % (i % 10 == 0 ? 400 : 120));
      for (; at < end; ++at) {
        const unsigned r = rng() % 16;
        pattern += "/" + (r == 0 ? std::string(stars[rng() % std::size(stars)]) : r < 3 ? base[at] + "*" : r < 5 ? "*" : base[at]);
      }
      if (rng() % 9 == 0) pattern += "/x";
      pattern += "/...";
    }
    if (rng() % 2 == 0) pattern += "/" + base.back();
    matches += match_checked(pattern, text, &disagreements);
    match_checked(text, pattern, &disagreements);
    if (qs::ipc::subject_match_name(pattern.c_str(), text.c_str()) != match(pattern, text)) {
      ++disagreements;
      ADD_FAILURE() << "'" << text << "' as a plain name against '" << pattern << "'";
    }
  }
  EXPECT_GT(matches, runs / 20);
  EXPECT_LT(matches, runs - runs / 20);
}

// The shapes that cost the rule over all pairs the product of the numbers of components:
// patterns whose components begin with "..." against patterns with "...", and a run of "*"
// components between two "..." against a plain name.  Built short, each agrees with the rule
// over all pairs both ways round; built as long as a server takes, each costs at most the
// product over 32 steps besides a few per character (the rule over all pairs: the product).
TEST(SubjectMatchTest, PatternsAgainstPatternsCostAtMostTheProductOver32) {
  auto repeated = [](const std::string &unit, size_t length) {
    std::string s;
    while (s.size() + unit.size() + 8 <= length) s += unit;
    return s;
  };
  // Each side of a shape from `unit` repeated to the length wanted.
  using Rep = std::function<std::string(const std::string &)>;
  using Side = std::function<std::string(const Rep &)>;
  const std::vector<std::pair<Side, Side>> shapes = {
      {[](const Rep &r) { return "/a" + r("/.../....") + "/*"; }, [](const Rep &r) { return r("/..../...") + "/b"; }},
      {[](const Rep &r) { return r("/.../...a"); }, [](const Rep &r) { return r("/...a/...") + "/b"; }},
      {[](const Rep &r) { return r("/...*/...") + "/b"; }, [](const Rep &r) { return "/a" + r("/.../...*"); }},
      {[](const Rep &r) { return r("/...."); }, [](const Rep &r) { return r("/...") + "/b"; }},
      {[](const Rep &r) { return r("/.../a") + "/...."; }, [](const Rep &r) { return r("/..../a") + "/b"; }},
      {[](const Rep &r) { return r("/...*/a") + "/..."; }, [](const Rep &r) { return r("/.../a") + "/a"; }},
      {[](const Rep &r) { return "/..." + r("/a*") + "/b/..."; }, [](const Rep &r) { return r("/a"); }},
      {[](const Rep &r) { return "/..." + r("/a*") + "/a/..."; }, [](const Rep &r) { return r("/a"); }},
  };
  auto components = [](const std::string &s) { return static_cast<uint64_t>(std::count(s.begin(), s.end(), '/')); };
  for (const auto &[make_a, make_b] : shapes) {
    const Rep small = [&](const std::string &unit) { return repeated(unit, 700); };
    const std::string a = make_a(small), b = make_b(small);
    SCOPED_TRACE(a.substr(0, 24) + " vs " + b.substr(0, 24));
    int disagreements = 0;
    match_checked(a, b, &disagreements);
    match_checked(b, a, &disagreements);
    const Rep large = [&](const std::string &unit) { return repeated(unit, 65535); };
    const std::string la = make_a(large), lb = make_b(large);
    for (bool swapped : {false, true}) {
      const uint64_t before = qs::ipc::subject_match_steps();
      match(swapped ? lb : la, swapped ? la : lb);
      const uint64_t steps = qs::ipc::subject_match_steps() - before;
      EXPECT_LE(steps, 8 * (la.size() + lb.size()) + components(la) * components(lb) / 32) << (swapped ? "swapped" : "");
    }
  }
}

// Patterns whose "..." components face components that only begin with "..." in the other name:
// the places the rule reaches stay near one column while the other name's "..." keep earlier
// columns open; a "..." of one name before each component beginning with "..." reaches every
// later column of the next row; "..." of the other name keep opening columns whose runs lead
// only to columns already open.  Each is checked against the rule over all pairs at a few
// hundred bytes (both ways round), and at the longest subject a server takes it costs steps in
// proportion to the two lengths (a sweep over every word of every row reached, or of every
// open column, took up to the product over 64, and with a new component per row the product).
TEST(SubjectMatchTest, DotsFacingLeadingComponentsCostStepsInProportionToTheirLength) {
  // `unit` repeated, with the repetition's number in it where it holds "#".
  auto repeated = [](const std::string &unit, size_t length) {
    std::string s;
    for (int i = 0;; ++i) {
      std::string u = unit;
      if (size_t at = u.find('#'); at != std::string::npos) u.replace(at, 1, std::to_string(i));
      if (s.size() + u.size() + 8 > length) break;
      s += u;
    }
    return s;
  };
  struct Shape {
    const char *unit_a, *unit_b, *tail;
  };
  const Shape shapes[] = {
      {"/.../a", "/..../a", ""},          {"/.../a", "/..../a", "/b"},   {"/..../a", "/.../a/...", ""},
      {"/..../a", "/.../a/...", "/a"},    {"/.../b/...a", "/...a/b/...", ""}, {"/.../...a", "/...a/...", ""},
      {"/.../...a", "/...a", ""},         {"/.../a.../b", "/..../a.../b", ""}, {"/.../...a#", "/...a#", ""},
      {"/.../...a#/.../a", "/...a#/a", ""},  {"/.../...a/b", "/...a/.../b", ""},
  };
  for (const auto &[unit_a, unit_b, tail] : shapes) {
    SCOPED_TRACE(std::string(unit_a) + " vs " + unit_b + tail);
    int disagreements = 0;
    const std::string sa = repeated(unit_a, 700) + tail, sb = repeated(unit_b, 700) + tail;
    match_checked(sa, sb, &disagreements);
    match_checked(sb, sa, &disagreements);
    const std::string la = repeated(unit_a, 65535) + tail, lb = repeated(unit_b, 65535) + tail;
    for (bool swapped : {false, true}) {
      const uint64_t before = qs::ipc::subject_match_steps();
      match(swapped ? lb : la, swapped ? la : lb);
      EXPECT_LE(qs::ipc::subject_match_steps() - before, 2 * (la.size() + lb.size())) << (swapped ? "swapped" : "");
    }
  }
}

// A plain name against patterns: the name's own "*" and "..." are characters, never wildcards.
TEST(SubjectMatchTest, NamesTakenAsPlainTextMatchOnlyWhatTheirLettersMatch) {
  struct Case {
    const char *pattern;
    const char *name;
    bool match;
  };
  const Case cases[] = {
      {"/ops/*", "/ops/a", true},        {"/ops/*", "/...", false},        {"/ops/*", "/*/*", false},
      {"/ops/*", "/ops", true},          {"/ops/...", "/ops/a/b", true},   {"/ops/...", "/*/...", false},
      {"/.../x", "/a/b/x", true},        {"/.../x", "/.../*", false},      {"/a/*", "/a/*", true},
      {"/a/b", "/a/*", false},           {"/a/.../b", "/a/.../b", true},   {"/a/x/b", "/a/.../b", false},
      {"/a/.../...", "/a", false},       {"/a/.../...", "/a/b", true},     {"/A//b/", "/a/B", true},
      {"/*", "/a/b", false},             {"/a/x*", "/a/x", true},          {"/a/*b*", "/a/*", false},
  };
  for (const Case &c : cases) EXPECT_EQ(qs::ipc::subject_match_name(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// Names as long as a server takes, against patterns as long with "..." in every other component
// or long runs of components between two "...": the steps stay in proportion to the lengths
// (the rule over pairs of suffixes would take the product of the numbers of components).
TEST(SubjectMatchTest, DeepPatternsAgainstLongNamesCostStepsInProportionToTheirLength) {
  constexpr size_t kLength = 65535;
  std::string deep, run = "/...", comps;
  while (deep.size() + 10 < kLength) deep += "/.../a";
  while (run.size() + 10 < kLength) run += "/a";
  while (comps.size() + 4 < kLength) comps += "/a";
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {deep + "/b", comps, false},       {deep + "/a", comps, true},      {run + "/b/.../c", comps, false},
      {run + "/...", comps + "/b", true}, {run + "/...", comps.substr(0, comps.size() / 2), false},
      {"/.../" + std::string(200, 'x') + "/...", comps, false},
      {deep + "/b", deep + "/a", false},  {deep + "/a", "/a" + deep + "/*", true}, {"/x" + deep, "/y" + deep, false},
      {run + "/.../b", deep + "/a/b", true}, {run + "/b", "/a" + deep + "/a", false},
  };
  for (const Case &c : cases) {
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(c.pattern.substr(0, 20) + " vs " + c.name.substr(0, 20));
      const uint64_t before = qs::ipc::subject_match_steps();
      EXPECT_EQ(swapped ? match(c.name, c.pattern) : match(c.pattern, c.name), c.match);
      EXPECT_LE(qs::ipc::subject_match_steps() - before, 8 * (c.pattern.size() + c.name.size()));
    }
  }
}

// A long name taken apart once and matched against thousands of short ones costs steps in
// proportion to the short ones and the long one's ends, whichever of the kinds the long one is.
TEST(SubjectMatchTest, ALongNameAgainstManyShortOnesCostsTheShortOnes) {
  constexpr size_t kLength = 65535;
  std::string deep, comps;
  while (deep.size() + 10 < kLength) deep += "/.../a";
  while (comps.size() + 4 < kLength) comps += "/a";
  constexpr int kShort = 8000;
  struct Case {
    std::string name;
    int matched;  // of the patterns "/.../x%d" and "/x%d/...", one of each in turn
  };
  const Case cases[] = {{"/a" + deep + "/*", kShort / 2}, {deep + "/b", kShort / 2}, {comps, 0}};
  for (const auto &[name, expected] : cases) {
    SCOPED_TRACE(name.substr(0, 20));
    const qs::ipc::SubjectMatcher matcher(name.c_str());
    matcher.matches("/first");
    int matched = 0;
    const uint64_t before = qs::ipc::subject_match_steps();
    for (int i = 0; i < kShort; ++i) {
      const std::string x = "x" + std::to_string(i);
      const std::string pattern = i % 2 == 0 ? "/.../" + x : "/" + x + "/...";
      matched += matcher.matches(pattern.c_str(), i % 3 == 0);
    }
    EXPECT_LE(qs::ipc::subject_match_steps() - before, 40u * kShort);
    EXPECT_EQ(matched, expected);
  }
}

// Two names whose "..." are all "..." itself are decided by their ends, so a long one is read
// only as far as the other's ends go: its thousands of middle components are never taken apart
// (steps a few per component read, not per component of the long name), by the matcher and by
// a prepared name either way round, matching or not.
TEST(SubjectMatchTest, TwoGappedNamesAreReadAtTheirEndsOnly) {
  std::string middle;
  while (middle.size() + 20 < 65535) middle += "/a/...";
  struct Case {
    std::string long_name, other;
    bool match;
  };
  const Case cases[] = {
      {"/a" + middle + "/*", "/.../x1", true},     {"/a" + middle + "/b/c", "/.../x1", false},
      {"/a" + middle + "/b/c", "/a/.../c", true},  {"/b" + middle + "/c", "/a/.../c", false},
      {"/a" + middle + "/b/", "/a/.../*/b", true}, {"/a" + middle + "/...", "/a/*/.../q", true},
      {"/a" + middle + "/*", "/a/.../y/x", true},  {"/a" + middle, "/a/.../y/x/*", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.other);
    for (bool other_first : {false, true}) {
      const uint64_t before = qs::ipc::subject_match_steps();
      EXPECT_EQ(other_first ? match(c.other, c.long_name) : match(c.long_name, c.other), c.match);
      const qs::ipc::SubjectMatcher prepared(c.long_name.c_str());
      EXPECT_EQ(prepared.matches(c.other.c_str(), other_first), c.match);
      EXPECT_LE(qs::ipc::subject_match_steps() - before, 100u);
    }
  }
}

// A long name with long runs of "...", taken apart once, against thousands of short names
// without "...": each costs steps in proportion to the short name, not to the runs it steps over.
TEST(SubjectMatchTest, RunsOfDotsInAPreparedNameAreSteppedOverAtOnce) {
  std::string runs;
  for (int k = 0; k < 11; ++k) {
    for (int g = 0; g < 1400; ++g) runs += "/...";
    runs += "/b";
  }
  const std::string name = "/a" + runs + "/.../q/z";
  const qs::ipc::SubjectMatcher matcher(name.c_str());
  matcher.matches("/first");
  constexpr int kShort = 8000;
  int matched = 0;
  const uint64_t before = qs::ipc::subject_match_steps();
  for (int i = 0; i < kShort; ++i) {
    const std::string x = "x" + std::to_string(i);
    // The first never matches (too short for eleven "b"); the second does, "x..." in a "...".
    const std::string other = i % 2 == 0 ? "/*/" + x + "/z" : "/a/" + x + "/b/b/b/b/b/b/b/b/b/b/b/q/z";
    matched += matcher.matches(other.c_str(), i % 3 == 0);
  }
  EXPECT_EQ(matched, kShort / 2);
  EXPECT_LE(qs::ipc::subject_match_steps() - before, 100u * kShort);
}

// Long plain names of a few components repeated (in either case), against short patterns whose
// runs between "..." are mostly cut from the long name itself (so they occur many times, at the
// right place or too late), now and then with one component changed: the prepared long name
// (its runs placed by where its components occur) and the name taken apart for one match agree
// with the rule over all pairs, and one prepared name serves many patterns in turn.  Some runs
// are random orders of the name's components, which it holds seldom, late or never.
TEST(SubjectMatchTest, RunsPlacedInALongPlainNameAgreeWithTheRuleOverAllPairs) {
  const char *const kinds[] = {"a", "A", "b", "ab", "B", "c"};
  const char *const others[] = {"a", "b", "Ab", "c", "d", "*", "a*", "*b", "..."};
  std::mt19937 rng(13579);
  int disagreements = 0, matches = 0, runs = 0;
  for (int round = 0; round < 60 && disagreements < 10; ++round) {
    const size_t kinds_used = 2 + rng() % 4;
    std::vector<std::string> comps(40 + rng() % 260);
    for (std::string &c : comps) c = kinds[rng() % kinds_used];
    std::string name;
    for (const std::string &c : comps) name += "/" + c;
    if (rng() % 6 == 0) name += "/";
    const qs::ipc::SubjectMatcher prepared(name.c_str());
    for (int k = 0; k < 150; ++k, ++runs) {
      // Cut places in order; the parts between them become runs, the first and last the ends.
      std::vector<size_t> cuts(2 + rng() % 7);
      for (size_t &c : cuts) c = rng() % comps.size();
      std::sort(cuts.begin(), cuts.end());
      std::vector<std::string> parts;
      const size_t head = rng() % 3;
      for (size_t t = 0; t < head; ++t) parts.push_back(comps[t]);
      for (size_t c : cuts) {
        parts.push_back("...");
        if (rng() % 4 == 0) {
          // A run of the name's own components in an order it holds seldom or late: its rarest
          // component's places are many and tried in vain before the run's own are looked up.
          for (size_t len = 3 + rng() % 5; len > 0; --len) parts.push_back(kinds[rng() % kinds_used]);
          continue;
        }
        const size_t len = 1 + rng() % 4;
        for (size_t t = c; t < c + len && t < comps.size(); ++t) parts.push_back(comps[t]);
      }
      if (rng() % 3 == 0) parts.push_back("...");
      for (size_t t = comps.size() - rng() % 3; t < comps.size(); ++t) parts.push_back(comps[t]);
      if (rng() % 2 == 0) parts[rng() % parts.size()] = others[rng() % std::size(others)];
      // Places cut out of order make a run that lies in the name only before the one ahead of it.
      if (rng() % 4 == 0 && cuts.size() >= 2) std::swap(parts[parts.size() / 3], parts[2 * parts.size() / 3]);
      std::string pattern;
      for (const std::string &c : parts) pattern += "/" + c;
      const bool got = match_checked(name, pattern, &disagreements);
      matches += got;
      if (prepared.matches(pattern.c_str(), k % 2 == 1) != got) {
        ++disagreements;
        ADD_FAILURE() << "'" << name << "' vs '" << pattern << "': the name prepared once says " << !got;
      }
    }
  }
  EXPECT_GT(matches, runs / 10);
  EXPECT_LT(matches, runs - runs / 10);
}

// A 64 KiB plain name of one repeated component, taken apart once, against thousands of short
// patterns with a run between "..." that it lacks or holds at once: each costs steps in
// proportion to the pattern, not to the long name searched for its run.
TEST(SubjectMatchTest, RunsAgainstALongPlainNameCostTheRunsOnly) {
  std::string name;
  while (name.size() + 6 < 65535) name += "/a";
  name += "/z";
  const qs::ipc::SubjectMatcher matcher(name.c_str());
  EXPECT_TRUE(matcher.matches("/a/.../a/a/.../z"));
  constexpr int kShort = 8000;
  const char *const shapes[] = {"/a/.../x%d/z", "/*/.../x%d/.../z", "/a/.../x%d/.../z", "/a/.../a/a/.../x%d/.../a/z", "/*/.../A/a/.../a/z%d"};
  int matched = 0;
  const uint64_t before = qs::ipc::subject_match_steps();
  for (int i = 0; i < kShort; ++i) {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, shapes[i % std::size(shapes)], i);
    matched += matcher.matches(pattern, i % 3 == 0);
  }
  EXPECT_EQ(matched, 0);
  EXPECT_TRUE(matcher.matches("/*/.../A/a/.../a/z"));
  EXPECT_LE(qs::ipc::subject_match_steps() - before, 60u * kShort);
}

// Long names of components that begin with "...", ordinary ones, a few "..." and a few with
// "*", each taken apart once, against many short names with "..." (the long name's columns
// found from its kept tables, places passed over word by word): the prepared name agrees with
// the rule over all pairs either way round, and so does the name taken apart for one match.
TEST(SubjectMatchTest, ShortNamesSweptAgainstAPreparedLongNameAgreeWithTheRuleOverAllPairs) {
  const char *const long_parts[] = {"....", "a", "....", "a", "...a", "b", "A", "...", "a*", "...*", "*", "q"};
  const char *const short_parts[] = {"...", "...", "a", "....", "...a", "b", "*", "a*", "...*", "q", "x", "*a", "...."};
  std::mt19937 rng(86420);
  int disagreements = 0, matches = 0, runs = 0;
  for (int round = 0; round < 40 && disagreements < 10; ++round) {
    // Few kinds, so that components recur; now and then "..." or "*" among them.
    const size_t kinds = 2 + rng() % 6;
    const size_t first = rng() % 2 == 0 ? 0 : 4;
    std::string name;
    for (size_t n = 70 + rng() % 250; n > 0; --n) {
      const size_t r = rng() % 40;
      name += "/" + std::string(r == 0 ? "..." : r == 1 ? "*b" : long_parts[first + rng() % kinds]);
    }
    if (rng() % 4 == 0) name += "/...";
    const std::string head = name.substr(0, name.find('/', 1)), tail = name.substr(name.rfind('/'));
    const qs::ipc::SubjectMatcher prepared(name.c_str());
    for (int k = 0; k < 120; ++k, ++runs) {
      // Mostly with the long name's first or last component at its ends, so that many match.
      std::string other = rng() % 2 == 0 ? head : "";
      for (size_t n = 1 + rng() % 6; n > 0; --n) other += "/" + std::string(short_parts[rng() % std::size(short_parts)]);
      if (other.find("...") == std::string::npos) other += "/...";
      if (rng() % 3 != 0) other += tail;
      const bool other_first = k % 2 == 1;
      const bool rule = other_first ? qs::ipc::subject_match_by_pairs(other.c_str(), name.c_str())
                                    : qs::ipc::subject_match_by_pairs(name.c_str(), other.c_str());
      matches += rule;
      if (prepared.matches(other.c_str(), other_first) != rule ||
          match(other_first ? other : name, other_first ? name : other) != rule) {
        ++disagreements;
        ADD_FAILURE() << "'" << name << "' vs '" << other << "'" << (other_first ? " (other first)" : "")
                      << ": the rule over all pairs says " << rule;
      }
    }
  }
  EXPECT_GT(matches, runs / 10);
  EXPECT_LT(matches, runs - runs / 10);
}

// A 64 KiB name whose components begin with "....", taken apart once, against thousands of
// short names with "..." whose ends agree with it, so that each is swept: every one costs steps
// in proportion to itself and to the words of places the rule reaches in the long one, not to
// the long one's components (it once cost a comparison with each of them for each short name).  Among them
// components the long name lacks, holds at every other place ("a", "....") or once ("q"), and
// long names with a few components holding "*" and with "..." of their own.
TEST(SubjectMatchTest, AShortNameAgainstALongNameOfLeadingComponentsCostsItsOwnRows) {
  std::string unit;
  while (unit.size() + 20 < 65535) unit += "/..../a";
  const std::string names[] = {"/a" + unit + "/q/z", "/a" + unit + "/b*/q/z", "/a/...b" + unit + "/q/...",
                               "/a/..." + unit.substr(0, 30000) + "/.../q" + unit.substr(30000) + "/q/z"};
  const char *const shapes[] = {"/a/.../x%d/z",        "/*/.../x%d/.../z",    "/a/.../a/x%d/.../z", "/a/.../..../q%d/.../z",
                                "/.../q/z",            "/a/.../a/q/z/...",    "/a/.../..../a/.../q/z", "/*/.../..../.../b*/q/z",
                                "/a/.../q/.../...%d", "/a/.../a/..../.../z"};
  // The sanitizer build runs each step many times slower: fewer short names show the same
  // bound there (every bound below is per short name).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kShort = 1500;
#else
  constexpr int kShort = 8000;
#endif
  auto other = [&](int i) {
    char text[64];
    std::snprintf(text, sizeof text, shapes[static_cast<size_t>(i) % std::size(shapes)], i);
    return std::string(text);
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name.substr(name.size() - 12));
    // Each shape matches the same whatever its number: the rule over all pairs once per shape
    // and order.
    bool rule[std::size(shapes)][2];
    for (size_t k = 0; k < std::size(shapes); ++k) {
      const std::string o = other(static_cast<int>(k));
      rule[k][0] = qs::ipc::subject_match_by_pairs(name.c_str(), o.c_str());
      rule[k][1] = qs::ipc::subject_match_by_pairs(o.c_str(), name.c_str());
    }
    const qs::ipc::SubjectMatcher matcher(name.c_str());
    matcher.matches("/first/...");
    int matched = 0, expected = 0;
    const uint64_t before = qs::ipc::subject_match_steps();
    uint64_t most = 0;
    for (int i = 0; i < kShort; ++i) {
      const uint64_t start = qs::ipc::subject_match_steps();
      matched += matcher.matches(other(i).c_str(), i % 3 == 0);
      // Once every shape was matched each way round, what is kept with the long name is built.
      if (i >= 3 * static_cast<int>(std::size(shapes))) most = std::max(most, qs::ipc::subject_match_steps() - start);
    }
    const uint64_t steps = qs::ipc::subject_match_steps() - before;
    for (int i = 0; i < kShort; ++i) expected += rule[static_cast<size_t>(i) % std::size(shapes)][i % 3 == 0];
    EXPECT_EQ(matched, expected);
    EXPECT_GT(matched, 0);
    // A row whose component the long name holds at every other place reaches a place in each
    // of its words: such rows cost a pass over the words, the others their own length.
    const uint64_t words = name.size() / 4 / 64;
    EXPECT_LE(steps, (60 + words) * kShort);
    EXPECT_LE(most, 60 + 4 * words);
  }
}

// A 64 KiB plain name of two components in turn, taken apart once, against thousands of short
// patterns whose runs between "..." are made of those two components but lie in the name
// seldom or never ("a/a", "b/a/a", "B/b"): each costs steps in proportion to itself, whether
// its run is placed late, never, or found at once, not to the places of its components it
// would try one by one (once every "a" for "a/a").
TEST(SubjectMatchTest, RunsOfCommonComponentsAgainstALongPlainNameCostTheRunsOnly) {
  std::string name;
  while (name.size() + 40 < 65535) name += "/a/b";
  const std::string late = name + "/a/a/b/b/z";
  struct Case {
    const char *shape;
    bool matched;
  };
  const Case cases[] = {{"/a/.../a/a/.../x%d", false}, {"/.../b/a/a/...", true},  {"/a/.../B/b/.../z%d", false},
                        {"/.../a/b/.../a/a/b/b/z", true}, {"/a/.../a/b/.../b/b/b", false}, {"/.../b/a/.../A/A/...", true}};
  const qs::ipc::SubjectMatcher matcher(late.c_str());
  matcher.matches("/first/.../x");
  constexpr int kShort = 8000;
  int matched = 0, expected = 0;
  const uint64_t before = qs::ipc::subject_match_steps();
  for (int i = 0; i < kShort; ++i) {
    const Case &c = cases[static_cast<size_t>(i) % std::size(cases)];
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, c.shape, i);
    matched += matcher.matches(pattern, i % 3 == 0);
    expected += c.matched;
  }
  const uint64_t steps = qs::ipc::subject_match_steps() - before;
  EXPECT_EQ(matched, expected);
  // The places of each length of run asked for are hashed once for all the patterns.
  EXPECT_LE(steps, 100u * kShort + 4 * late.size());
  for (const Case &c : cases) {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, c.shape, 1);
    EXPECT_EQ(qs::ipc::subject_match_by_pairs(late.c_str(), pattern), c.matched) << pattern;
  }
}

// Names built to make a naive matcher try exponentially many ways still get an answer: the
// test would otherwise run into the test timeout.
TEST(SubjectMatchTest, AdversarialNamesAreAnsweredAtOnce) {
  std::string stars = "/";
  for (int i = 0; i < 300; ++i) stars += "*a";
  std::string as = "/" + std::string(600, 'a') + "b";
  EXPECT_FALSE(match(stars, as));
  EXPECT_TRUE(match(stars + "*", as));

  std::string dots, comps;
  for (int i = 0; i < 300; ++i) dots += "/.../a";
  dots += "/b";
  for (int i = 0; i < 600; ++i) comps += "/a";
  EXPECT_FALSE(match(dots, comps));
  EXPECT_TRUE(match(dots, comps + "/b"));
  EXPECT_FALSE(match(comps, dots));
}

// Names as long as a server lets a peer send, against patterns built to cost the product of the
// two lengths: the steps the matcher takes stay in proportion to the lengths (a pattern with
// "..." to the product of the numbers of components).
TEST(SubjectMatchTest, LongHostileNamesCostStepsInProportionToTheirLength) {
  constexpr size_t kLength = 65535;
  std::string star_pairs = "/";
  while (star_pairs.size() + 3 < kLength) star_pairs += "a*";
  std::string few_stars = "/";
  for (int i = 0; i < 200; ++i) few_stars += "a*";
  const std::string letters = "/" + std::string(kLength - 2, 'a') + "b";
  std::string dots;
  for (int i = 0; i < 100; ++i) dots += "/.../a";
  std::string comps;
  while (comps.size() + 4 < kLength) comps += "/a";
  struct Case {
    std::string a, b;
    bool match;
    uint64_t components;  // pairs of components that the rule for "..." may visit
  };
  const std::vector<Case> cases = {
      {star_pairs + "c", letters, false, 0},
      {star_pairs + "b", letters, true, 0},
      {few_stars + "c", letters, false, 0},
      {letters, few_stars + "b", true, 0},
      {star_pairs + "c", "/" + std::string(kLength - 3, 'a') + "*c", true, 0},
      {"/x/" + star_pairs.substr(1) + "c", "/x/" + letters.substr(1), false, 0},
      {dots + "/b", comps, false, 100 * 2 * (kLength / 2)},
      {dots + "/a", comps, true, 100 * 2 * (kLength / 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a.substr(0, 20) + " vs " + c.b.substr(0, 20));
    const uint64_t before = qs::ipc::subject_match_steps();
    EXPECT_EQ(match(c.a, c.b), c.match);
    const uint64_t steps = qs::ipc::subject_match_steps() - before;
    EXPECT_LE(steps, 8 * (c.a.size() + c.b.size()) + 4 * c.components);
  }
}

TEST(SubjectMatchTest, NullArguments) {
  T_BOOL m;
  EXPECT_FALSE(TipcSubjectMatch(nullptr, "/a", &m));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TipcSubjectMatch("/a", nullptr, &m));
  EXPECT_FALSE(TipcSubjectMatch("/a", "/a", nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

class SubjectOptionTest : public QsTest {
 protected:
  void SetUp() override {
    QsTest::SetUp();
    prefix_ = option("default_subject_prefix");
    unique_ = option("unique_subject");
  }
  // The option, created as a string option when the program has not made it.
  static T_OPTION option(const char *name) {
    T_OPTION o = TutOptionLookup(name);
    if (o == nullptr) o = TutOptionCreate(name, T_OPT_TYPE_STRING);
    return o;
  }
  std::string with_prefix(const char *name) {
    T_SAFE_STRING ss = TutSafeStringCreate();
    T_STR r = TipcSubjectAddDefaultPrefix(name, &ss);
    std::string out = r != nullptr ? r : "<NULL>";
    EXPECT_EQ(r, ss.str);
    TutSafeStringDestroy(&ss);
    return out;
  }
  T_OPTION prefix_ = nullptr;
  T_OPTION unique_ = nullptr;
};

TEST_F(SubjectOptionTest, DefaultPrefix) {
  struct Case {
    const char *prefix;  // NULL: no value
    const char *name;
    const char *result;
  };
  const Case cases[] = {
      {"/proj", "a/b", "/proj/a/b"}, {"/proj/", "a/b", "/proj/a/b"}, {nullptr, "a/b", "a/b"},
      {"/proj", "/x", "/x"},         {nullptr, "/x", "/x"},          {"/proj/", "/x", "/x"},
  };
  for (const Case &c : cases) {
    if (c.prefix != nullptr) {
      ASSERT_TRUE(TutOptionSetStr(prefix_, c.prefix));
    } else {
      ASSERT_TRUE(TutOptionSetUnknown(prefix_));
    }
    EXPECT_EQ(with_prefix(c.name), c.result) << (c.prefix ? c.prefix : "(none)") << " + " << c.name;
  }
  // The safe string is cleared first.
  T_SAFE_STRING ss = TutSafeStringCreate();
  TutSafeStringAppend(&ss, "stale");
  EXPECT_STREQ(TipcSubjectAddDefaultPrefix("/x", &ss), "/x");
  TutSafeStringDestroy(&ss);
  EXPECT_EQ(TipcSubjectAddDefaultPrefix(nullptr, &ss), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_EQ(TipcSubjectAddDefaultPrefix("a", nullptr), nullptr);
}

TEST_F(SubjectOptionTest, UniqueSubjectFollowsBothOptions) {
  ASSERT_TRUE(TutOptionSetStr(unique_, "_node_42"));
  ASSERT_TRUE(TutOptionSetStr(prefix_, "/proj"));
  EXPECT_STREQ(TipcSubjectGetUnique(), "/proj/_node_42");
  // Unchanged options: the cached text itself.
  T_STR first = TipcSubjectGetUnique();
  EXPECT_EQ(TipcSubjectGetUnique(), first);

  ASSERT_TRUE(TutOptionSetStr(prefix_, "/other/"));
  EXPECT_STREQ(TipcSubjectGetUnique(), "/other/_node_42");
  ASSERT_TRUE(TutOptionSetStr(unique_, "me"));
  EXPECT_STREQ(TipcSubjectGetUnique(), "/other/me");
  ASSERT_TRUE(TutOptionSetStr(unique_, "/abs/me"));
  EXPECT_STREQ(TipcSubjectGetUnique(), "/abs/me");
  ASSERT_TRUE(TutOptionSetStr(unique_, "rel"));
  ASSERT_TRUE(TutOptionSetUnknown(prefix_));
  EXPECT_STREQ(TipcSubjectGetUnique(), "rel");

  // A completion with the new prefix between the change and the next call (it looks the prefix
  // option up again) does not bring back the text of the old prefix.
  ASSERT_TRUE(TutOptionSetStr(prefix_, "/p1"));
  EXPECT_STREQ(TipcSubjectGetUnique(), "/p1/rel");
  ASSERT_TRUE(TutOptionSetStr(prefix_, "/p2"));
  T_SAFE_STRING ss = TutSafeStringCreate();
  EXPECT_STREQ(TipcSubjectAddDefaultPrefix("x", &ss), "/p2/x");
  TutSafeStringDestroy(&ss);
  EXPECT_STREQ(TipcSubjectGetUnique(), "/p2/rel");
  // The send path's read of the same text.
  EXPECT_STREQ(qs::ipc::unique_subject_text(), "/p2/rel");
}

}  // namespace
