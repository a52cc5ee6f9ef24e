// An index of each project's subjects by their components: a tree with one branch per
// component, in which a component with "*" is a branch like any other, found by the text before
// its first star or after its last; and, beside the tree, the subjects with a "..." component by
// their first and by their last component.  A name looked up in it reaches the subjects that may
// match it (every one that does, and few that do not), so a new subject is linked after matching
// only those instead of every subject of the project, and a message to a name without a subject
// record is routed the same way; no shape of name makes a lookup visit the whole tree unless the
// name itself may match all of it.
//
// The ends decide much: when two names both have a first component that does not begin with
// "...", they match only if those two components match (the matcher compares the names from the
// front until one of them reaches a "..."), and the same holds of their last components (a last
// "*" that stands for no component matches the other's last as well).  A name is matched against
// the subjects with "..." whose first and last components pass that test, and against the
// tree's branches under its own "..." only where their last component does.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = fold(c);
  return out;
}

// The components of a name as the matcher splits them (after the leading separators, the runs
// between separators, a run of separators counting as one), up to the first one that begins
// with "...": what lies beyond it matters to the index only by the name's last component, which
// goes to `last` ("" when the name has none).  A long name with "..." is not taken apart whole.
std::vector<std::string_view> components(std::string_view s, std::string_view &last) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  while (i < s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    if (out.back().starts_with("...")) break;
    i = end;
    while (i < s.size() && s[i] == '/') ++i;
  }
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '/') --end;
  size_t from = end;
  while (from > 0 && s[from - 1] != '/') --from;
  last = s.substr(from, end - from);
  return out;
}

bool has_star(std::string_view c) { return c.find('*') != std::string_view::npos; }
bool leads(std::string_view c) { return c.substr(0, 3) == "..."; }

// Whether two components (neither beginning with "...") match: the matcher decides on the two
// alone.
bool may_match(std::string_view a, std::string_view b) {
  if (!has_star(a) && !has_star(b)) return folded(a) == folded(b);
  T_BOOL match = T_FALSE;
  std::string x(a), y(b);
  return TipcSubjectMatch(x.c_str(), y.c_str(), &match) && match;
}

std::string reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

// The text of a component with "*" before its first star and after its last, case folded.
std::string head_of(std::string_view c) { return folded(c.substr(0, c.find('*'))); }
std::string tail_of(std::string_view c) { return folded(c.substr(c.rfind('*') + 1)); }

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A subject with a component that is or begins with "..." may stand for any number of
// components: such subjects are kept apart from the tree, by their first and last components.
// (`components` stops at the first such component.)
bool dotted(const std::vector<std::string_view> &comps) { return !comps.empty() && leads(comps.back()); }

struct Node {
  std::string key;  // the component, case folded
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  // The children once more, for components with "*" to find the few that may match them: the
  // plain ones sorted by their component and by its reverse, those with "*" by the text before
  // their first star and by the reverse of the text after their last.  The plain ones are
  // sorted only once a component with "*" is looked up here (`sorted`): most nodes hold plain
  // children that only plain names look up, through `children`.
  std::map<std::string, Node *> plain, plain_rev;
  bool sorted = false;
  std::multimap<std::string, Node *> star_head, star_tail_rev;
  std::vector<std::pair<uint64_t, T_SRV_SUBJECT>> here;  // subjects whose last component this is, by number
  Node *parent = nullptr;
};

void erase_from(std::multimap<std::string, Node *> &map, const std::string &key, const Node *node) {
  auto [from, to] = map.equal_range(key);
  for (auto it = from; it != to; ++it)
    if (it->second == node) {
      map.erase(it);
      return;
    }
}

// Every child of the map whose key begins with `prefix`.
template <class Map, class F>
void each_with_prefix(const Map &map, const std::string &prefix, F &&f) {
  for (auto it = map.lower_bound(prefix); it != map.end() && starts_with(it->first, prefix); ++it) f(it->second);
}

// Every child with "*" whose head (or reversed tail) is exactly `key`.
template <class F>
void each_exact(const std::multimap<std::string, Node *> &map, const std::string &key, F &&f) {
  auto [from, to] = map.equal_range(key);
  for (auto it = from; it != to; ++it) f(it->second);
}

void sort_plain_children(Node *node) {
  if (node->sorted) return;
  node->sorted = true;
  for (const auto &[key, child] : node->children) {
    if (has_star(key)) continue;
    node->plain.emplace(key, child.get());
    node->plain_rev.emplace(reversed(key), child.get());
  }
}

// The children that may match a component with "*": a plain child has the component's head as
// its prefix and its tail as its suffix; a child with "*" has a head that is a prefix of the
// component's head or has it as one (and the same of the tails).  One of the two sides is
// searched, the one with the longer text; the matcher decides on what it offers.
template <class F>
void star_children(Node *node, std::string_view c, F &&f) {
  sort_plain_children(node);
  const std::string head = head_of(c), tail = reversed(tail_of(c));
  const bool by_head = head.size() >= tail.size();
  const std::string &key = by_head ? head : tail;
  each_with_prefix(by_head ? node->plain : node->plain_rev, key, f);
  const auto &stars = by_head ? node->star_head : node->star_tail_rev;
  for (size_t n = 0; n < key.size(); ++n) each_exact(stars, key.substr(0, n), f);
  each_with_prefix(stars, key, f);
}

// The children with "*" that may match a plain component: their head is a prefix of it and their
// tail a suffix; the side with fewer such children is searched.
template <class F>
void star_children_of_plain(const Node *node, std::string_view c, F &&f) {
  if (node->star_head.empty()) return;
  const std::string key = folded(c), rev = reversed(key);
  size_t by_head = 0, by_tail = 0;
  for (size_t n = 0; n <= key.size(); ++n) {
    by_head += node->star_head.count(key.substr(0, n));
    by_tail += node->star_tail_rev.count(rev.substr(0, n));
  }
  for (size_t n = 0; n <= key.size(); ++n) {
    if (by_head <= by_tail)
      each_exact(node->star_head, key.substr(0, n), f);
    else
      each_exact(node->star_tail_rev, rev.substr(0, n), f);
  }
}

// A subject's first or last component as the index keeps it: case folded, or "" when it begins
// with "..." (or the subject has none), which passes every test.
std::string end_key(std::string_view c) { return leads(c) ? std::string() : folded(c); }

// What a subject's first (or last) component must match for the subject to match a given name:
// anything (kAny: the name's component begins with "...", or is all stars), or the name's
// component, plain (kPlain) or with "*" (kGlob).
struct EndTest {
  enum Kind { kAny, kPlain, kGlob } kind = kAny;
  std::string text, head, tail;  // the folded component; with "*", its text before the first and after the last
  EndTest() = default;
  explicit EndTest(std::string_view c) : text(folded(c)) {
    if (!has_star(c)) {
      kind = kPlain;
      return;
    }
    head = head_of(c);
    tail = tail_of(c);
    kind = head.empty() && tail.empty() ? kAny : kGlob;
  }
  // Whether an end key may match the component: what the matcher needs of two components (a
  // star's head a prefix of the other's text, its tail a suffix; two stars' heads and tails
  // agreeing as far as both go), decided on the texts around the stars alone.
  bool admits(std::string_view key) const {
    if (kind == kAny || key.empty()) return true;
    const bool star = has_star(key);
    if (kind == kPlain && !star) return key == text;
    if (!star) return key.size() >= head.size() + tail.size() && key.starts_with(head) && key.ends_with(tail);
    const std::string_view kh = key.substr(0, key.find('*')), kt = key.substr(key.rfind('*') + 1);
    if (kind == kPlain)
      return text.size() >= kh.size() + kt.size() && std::string_view(text).starts_with(kh) &&
             std::string_view(text).ends_with(kt);
    const size_t n = std::min(kh.size(), head.size()), m = std::min(kt.size(), tail.size());
    return kh.substr(0, n) == std::string_view(head).substr(0, n) &&
           kt.substr(kt.size() - m) == std::string_view(tail).substr(tail.size() - m);
  }
};

// The tests of a name's first and last components.  (A last component that is a lone "*",
// which may also stand for no component, tests nothing, as every text of stars alone.)
struct EndTests {
  EndTest first, last;
  explicit EndTests(const std::vector<std::string_view> &comps, std::string_view last_comp) {
    if (comps.empty()) return;
    if (!leads(comps.front())) first = EndTest(comps.front());
    if (!leads(last_comp)) last = EndTest(last_comp);
  }
};

using Found = std::vector<std::pair<uint64_t, T_SRV_SUBJECT>>;

struct Entry {
  T_SRV_SUBJECT subject;
  Node *node;               // none when the subject has "..."
  uint64_t number;          // creation number
  std::string first, last;  // end keys of a subject with "..."
};
// Subjects by creation number, in that order, in one flat array: a subject is appended when
// made (numbers only grow) and left as a hole (no entry) when removed, found by its number;
// the holes go once they are half the array, so a removal costs its search and a share of one
// compaction, and a walk over the bucket is a walk over an array.
class Bucket {
 public:
  void add(const Entry *e) {
    slots_.emplace_back(e->number, e);
    ++live_;
  }
  void remove(uint64_t number) {
    auto at = std::lower_bound(slots_.begin(), slots_.end(), number, [](const Slot &s, uint64_t n) { return s.first < n; });
    if (at == slots_.end() || at->first != number || at->second == nullptr) return;
    at->second = nullptr;
    if (--live_ * 2 < slots_.size()) std::erase_if(slots_, [](const Slot &s) { return s.second == nullptr; });
  }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  template <class F>
  void each(F &&f) const {
    for (const auto &[number, e] : slots_)
      if (e != nullptr) f(number, e);
  }

 private:
  using Slot = std::pair<uint64_t, const Entry *>;
  std::vector<Slot> slots_;
  size_t live_ = 0;
};

// The subjects with "..." by one of their end components: those whose end begins with "..."
// (free), those whose end holds "*" (each tested when looked up: few subscriptions have one),
// and the plain ones by their component.
struct EndIndex {
  Bucket free, star;
  std::map<std::string, Bucket> plain;

  void add(const std::string &key, const Entry *e) { (key.empty() ? free : has_star(key) ? star : plain[key]).add(e); }
  void remove(const std::string &key, uint64_t number) {
    if (key.empty() || has_star(key)) {
      (key.empty() ? free : star).remove(number);
      return;
    }
    auto at = plain.find(key);
    if (at == plain.end()) return;
    at->second.remove(number);
    if (at->second.empty()) plain.erase(at);
  }
  // The buckets that may hold a subject whose end passes the test (not kAny), and whether each
  // one's subjects must be tested one by one.
  template <class F>
  void each(const EndTest &test, F &&f) const {
    f(free, false);
    f(star, true);
    if (test.kind == EndTest::kPlain) {
      auto at = plain.find(test.text);
      if (at != plain.end()) f(at->second, false);
      return;
    }
    for (auto it = plain.lower_bound(test.head); it != plain.end() && starts_with(it->first, test.head); ++it)
      if (test.admits(it->first)) f(it->second, false);
  }
  size_t count(const EndTest &test) const {
    size_t n = 0;
    each(test, [&](const Bucket &b, bool) { n += b.size(); });
    return n;
  }
};

struct Index {
  Node root;
  // The subjects with "..." components: all of them, and by their first and by their last
  // component.
  Bucket dotted;
  EndIndex dotted_first, dotted_last;
  std::unordered_map<T_SRV_SUBJECT, Entry> where;  // (elements stay where they are)
  uint64_t next = 0;
};

// The subjects with "..." whose first and last components pass the name's tests: those of the
// side with fewer, each tested on the other side; `f(number, subject)` for each, in the order
// of their creation within a bucket (and overall when every subject is taken).
template <class F>
void dotted_candidates(const Index &index, const EndTests &tests, F &&f) {
  const bool by_first = tests.first.kind != EndTest::kAny, by_last = tests.last.kind != EndTest::kAny;
  if (!by_first && !by_last) {
    index.dotted.each([&](uint64_t number, const Entry *e) { f(number, e->subject); });
    return;
  }
  const bool first_side =
      by_first && (!by_last || index.dotted_first.count(tests.first) <= index.dotted_last.count(tests.last));
  const EndIndex &side = first_side ? index.dotted_first : index.dotted_last;
  const EndTest &test = first_side ? tests.first : tests.last;
  const EndTest &other = first_side ? tests.last : tests.first;
  const bool other_any = other.kind == EndTest::kAny;
  side.each(test, [&](const Bucket &bucket, bool one_by_one) {
    bucket.each([&](uint64_t number, const Entry *e) {
      if (one_by_one && !test.admits(first_side ? e->first : e->last)) return;
      if (other_any || other.admits(first_side ? e->last : e->first)) f(number, e->subject);
    });
  });
}

std::unordered_map<T_SRV_PROJECT, std::unique_ptr<Index>> &indexes() {
  static std::unordered_map<T_SRV_PROJECT, std::unique_ptr<Index>> map;
  return map;
}

// Every subject under `node` whose last component passes the test.
void collect_all(const Node *node, const EndTest &last, Found &out) {
  if (last.admits(node->key)) out.insert(out.end(), node->here.begin(), node->here.end());
  for (const auto &[key, child] : node->children) collect_all(child.get(), last, out);
}

// The subjects under `node` that may match the components from `i` on.
void walk(Node *node, const std::vector<std::string_view> &comps, size_t i, const EndTests &tests, Found &out) {
  if (i == comps.size()) {
    out.insert(out.end(), node->here.begin(), node->here.end());
    // A lone "*" at the end of a subject matches nothing more.
    auto star = node->children.find("*");
    if (star != node->children.end()) out.insert(out.end(), star->second->here.begin(), star->second->here.end());
    return;
  }
  std::string_view c = comps[i];
  if (leads(c)) {
    collect_all(node, tests.last, out);
    return;
  }
  if (i + 1 == comps.size() && c == "*") out.insert(out.end(), node->here.begin(), node->here.end());
  auto visit = [&](Node *child) {
    if (may_match(c, child->key)) walk(child, comps, i + 1, tests, out);
  };
  if (has_star(c)) {
    star_children(node, c, visit);
    return;
  }
  auto exact = node->children.find(folded(c));
  if (exact != node->children.end()) walk(exact->second.get(), comps, i + 1, tests, out);
  star_children_of_plain(node, c, visit);
}

}  // namespace

namespace qs::srv {

void subject_index_add(T_SRV_SUBJECT subject) {
  auto &slot = indexes()[subject->app];
  if (slot == nullptr) slot = std::make_unique<Index>();
  Index &index = *slot;
  std::string_view last;
  const std::vector<std::string_view> comps = components(subject->name, last);
  const uint64_t number = index.next++;
  if (dotted(comps)) {
    const Entry &e =
        index.where.emplace(subject, Entry{subject, nullptr, number, end_key(comps.front()), end_key(last)})
            .first->second;
    index.dotted.add(&e);
    index.dotted_first.add(e.first, &e);
    index.dotted_last.add(e.last, &e);
    return;
  }
  Node *node = &index.root;
  for (std::string_view c : comps) {
    std::string key = folded(c);
    auto &child = node->children[key];
    if (child == nullptr) {
      child = std::make_unique<Node>();
      child->key = key;
      child->parent = node;
      if (has_star(key)) {
        node->star_head.emplace(head_of(key), child.get());
        node->star_tail_rev.emplace(reversed(tail_of(key)), child.get());
      } else if (node->sorted) {
        node->plain.emplace(key, child.get());
        node->plain_rev.emplace(reversed(key), child.get());
      }
    }
    node = child.get();
  }
  node->here.emplace_back(number, subject);
  index.where.emplace(subject, Entry{subject, node, number, {}, {}});
}

void subject_index_remove(T_SRV_SUBJECT subject) {
  auto it = indexes().find(subject->app);
  if (it == indexes().end()) return;
  Index &index = *it->second;
  auto at = index.where.find(subject);
  if (at == index.where.end()) return;
  const Entry entry = std::move(at->second);
  index.where.erase(at);
  Node *node = entry.node;
  if (node == nullptr) {
    index.dotted.remove(entry.number);
    index.dotted_first.remove(entry.first, entry.number);
    index.dotted_last.remove(entry.last, entry.number);
  } else {
    std::erase(node->here, std::pair{entry.number, subject});
    // Branches that lead to no subject any more go.
    while (node->parent != nullptr && node->here.empty() && node->children.empty()) {
      Node *parent = node->parent;
      if (has_star(node->key)) {
        erase_from(parent->star_head, head_of(node->key), node);
        erase_from(parent->star_tail_rev, reversed(tail_of(node->key)), node);
      } else if (parent->sorted) {
        parent->plain.erase(node->key);
        parent->plain_rev.erase(reversed(node->key));
      }
      parent->children.erase(node->key);
      node = parent;
    }
  }
  if (index.where.empty()) indexes().erase(it);
}

void subject_index_candidates(T_SRV_PROJECT project, const char *name, std::vector<T_SRV_SUBJECT> &out) {
  out.clear();
  auto it = indexes().find(project);
  if (it == indexes().end()) return;
  Index &index = *it->second;
  std::string_view last;
  const std::vector<std::string_view> comps = components(name, last);
  const EndTests tests(comps, last);
  // Kept from one lookup to the next: thousands of candidates are not gathered into a new
  // array each time.
  static Found found;
  found.clear();
  walk(&index.root, comps, 0, tests, found);
  dotted_candidates(index, tests, [&](uint64_t number, T_SRV_SUBJECT s) { found.emplace_back(number, s); });
  // Once each, in the order of their creation.
  if (!std::is_sorted(found.begin(), found.end())) std::sort(found.begin(), found.end());
  out.reserve(found.size());
  for (const auto &[number, s] : found)
    if (out.empty() || out.back() != s) out.push_back(s);
}

}  // namespace qs::srv
