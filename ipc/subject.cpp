// Subject names: wildcard matching, the default subject prefix and the unique subject.
//
// Matching follows one rule at two levels: a name is a sequence of components in which a
// component "..." stands for any number of components, and a component is a sequence of
// characters in which "*" stands for any run of characters.  Both names may hold wildcards.
// Components are matched in time linear in their lengths (a pattern's pieces between stars are
// placed as early as they fit), and so are names without a "..." component, a name with "..."
// against one without (its runs between "..." placed as early as they fit; a run with "*" found
// 64 places at a time) and two names whose "..." components are all exactly "..." (their ends
// decide).  Two names with components that only begin with "..." ("....", "...a") follow the
// rule as it stands, whose answer then depends on which name comes first: a sweep forward over
// the places the rule reaches, 64 places a step (`NameSweep`).  The rule itself, kept as the
// reference, is evaluated over the pairs of suffixes of the two sequences of components, from
// the ends towards the fronts, keeping only one row of results and running ORs: no recursion
// and no repeated work, at most the product of the two numbers of components.
#include <algorithm>
#include <bit>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace {

thread_local uint64_t g_steps = 0;

inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the suffixes x[i:] and y[j:] are equal without regard to case, for every i, given
// as one entry per position of x (the only j that can work is the one with as many characters
// left).  out[i] for i in [0, x.size()].
void suffix_equal(std::string_view x, std::string_view y, std::vector<uint8_t> &out) {
  size_t n = x.size();
  out.assign(n + 1, 0);
  int64_t d = static_cast<int64_t>(y.size()) - static_cast<int64_t>(n);
  out[n] = 1;
  for (size_t i = n; i-- > 0;) {
    int64_t j = static_cast<int64_t>(i) + d;
    out[i] = j >= 0 && fold(x[i]) == fold(y[static_cast<size_t>(j)]) && out[i + 1];
  }
}

// The rule shared by names and components.  For suffixes A and B of the two sequences X and Y:
//  1. A empty: true when B is empty or a lone wildcard; B empty: true when A is a lone wildcard.
//  2. A equal to B: true.  (Components: neither holding "*" then means false.)
//  3. The leading side is A when A leads (a name beginning with "...", a component beginning
//     with "*"), else B.  When the leading side's first element is the wildcard, the result is
//     true when nothing follows it, else whether what follows it matches the other side from
//     its current element or from any later element.  Otherwise the first elements must match
//     and the rests are matched, the leading side's rest first.
// `Level` supplies the primitives; side 0 is X, side 1 is Y.
template <class Level>
bool wild_match(const Level &lv) {
  const int32_t nx = lv.size(0);
  const int32_t ny = lv.size(1);
  auto edge = [&](int32_t k, int32_t l) -> bool {
    if (k == nx && l == ny) return true;
    if (k == nx) return lv.lone_wildcard(1, l);
    return lv.lone_wildcard(0, k);
  };
  // Sizes are never negative; "<=" lets the optimiser see that the rows below have room.
  if (nx <= 0 || ny <= 0) return edge(0, 0);

  // next0/next1: row k+1 with X's suffix (0) or Y's suffix (1) as A; or0: OR of next0 over
  // columns l.. ny-1; col1[l]: OR of the results with Y's suffix as A in column l over the rows
  // from the current one to nx-1.
  std::vector<uint8_t> next0(ny + 1), next1(ny + 1), or0(ny + 1), cur0(ny + 1), cur1(ny + 1), col1(ny + 1, 0);
  for (int32_t l = 0; l <= ny; ++l) next0[l] = next1[l] = edge(nx, l);
  auto row_or = [&](const std::vector<uint8_t> &row, std::vector<uint8_t> &out) {
    out[ny] = 0;
    for (int32_t l = ny; l-- > 0;) out[l] = out[l + 1] || row[l];
  };
  row_or(next0, or0);

  g_steps += static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
  for (int32_t k = nx; k-- > 0;) {
    cur0[ny] = cur1[ny] = edge(k, ny);
    for (int32_t l = ny; l-- > 0;) {
      bool decided = false, value = false;
      if (lv.equal(k, l)) {
        decided = value = true;
      } else if (lv.plain(k, l)) {
        decided = true;
      }
      // The continuation when the leading side is X (lead_x) or Y.
      auto go = [&](bool lead_x) -> bool {
        if (lead_x) {
          if (lv.wildcard(0, k)) return k + 1 == nx || or0[l];
          return next0[l + 1] && lv.element(0, k, l);
        }
        if (lv.wildcard(1, l)) return l + 1 == ny || col1[l + 1];
        return next1[l + 1] && lv.element(1, k, l);
      };
      cur1[l] = decided ? value : go(!lv.leads(1, l));
      col1[l] = col1[l] || cur1[l];
      cur0[l] = decided ? value : go(lv.leads(0, k));
    }
    std::swap(next0, cur0);
    std::swap(next1, cur1);
    row_or(next0, or0);
  }
  return next0[0] != 0;
}

// Case-folded equality of two runs of characters; `equal_folded` also counts the characters
// compared as steps.
bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  g_steps += a.size();
  return same_folded(a, b);
}

// The first place at or after `from` where `word` occurs in `text` without regard to case, or
// npos: Knuth-Morris-Pratt, so the search costs the lengths of the two and never their product.
size_t find_folded(std::string_view text, std::string_view word, size_t from) {
  if (word.empty()) return from <= text.size() ? from : std::string_view::npos;
  std::vector<size_t> fail(word.size(), 0);
  for (size_t i = 1, k = 0; i < word.size(); ++i) {
    while (k > 0 && fold(word[i]) != fold(word[k])) k = fail[k - 1];
    if (fold(word[i]) == fold(word[k])) ++k;
    fail[i] = k;
  }
  g_steps += word.size();
  for (size_t i = from, k = 0; i < text.size(); ++i) {
    ++g_steps;
    while (k > 0 && fold(text[i]) != fold(word[k])) k = fail[k - 1];
    if (fold(text[i]) == fold(word[k])) ++k;
    if (k == word.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

// A component with "*" against one without, in time linear in the two: the pieces between the
// stars are placed as early as they fit, the first at the start and the last at the end.  As the
// rule above has it, what follows a star is matched against a non-empty rest of the text unless
// nothing follows the star, so a run of two or more stars at the end needs a character.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0;;) {
    size_t star = pattern.find('*', i);
    pieces.push_back(pattern.substr(i, star == std::string_view::npos ? std::string_view::npos : star - i));
    if (star == std::string_view::npos) break;
    i = star + 1;
  }
  std::string_view first = pieces.front(), last = pieces.back();
  if (first.size() + last.size() > text.size()) return false;
  if (!equal_folded(text.substr(0, first.size()), first)) return false;
  if (!equal_folded(text.substr(text.size() - last.size()), last)) return false;
  const size_t end = text.size() - last.size();
  size_t pos = first.size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    size_t at = find_folded(text.substr(0, end), pieces[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + pieces[i].size();
  }
  const bool trailing_run = pieces.size() >= 3 && last.empty() && pieces[pieces.size() - 2].empty();
  return !trailing_run || pos < end;
}

bool component_match(std::string_view a, std::string_view b) {
  const bool star_a = a.find('*') != std::string_view::npos;
  const bool star_b = b.find('*') != std::string_view::npos;
  if (!star_a && !star_b) return equal_folded(a, b);
  if (star_a != star_b) return star_a ? glob_match(a, b) : glob_match(b, a);
  // Both hold "*": they match when the text before their first star and after their last agree,
  // for then a text can be built that both match (the head and tail of the longer, the pieces of
  // both between them).
  std::string_view head_a = a.substr(0, a.find('*')), head_b = b.substr(0, b.find('*'));
  std::string_view tail_a = a.substr(a.rfind('*') + 1), tail_b = b.substr(b.rfind('*') + 1);
  size_t head = std::min(head_a.size(), head_b.size()), tail = std::min(tail_a.size(), tail_b.size());
  return equal_folded(head_a.substr(0, head), head_b.substr(0, head)) &&
         equal_folded(tail_a.substr(tail_a.size() - tail), tail_b.substr(tail_b.size() - tail));
}

// Components of two names.  A suffix of a name is the text from the start of one of its
// components to the end of the name (trailing separators included).
class NameLevel {
 public:
  NameLevel(std::string_view x, std::string_view y) : s_{x, y} {
    suffix_equal(x, y, equal_);
    for (int side = 0; side < 2; ++side) {
      std::string_view s = s_[side];
      size_t i = 0;
      while (i < s.size()) {
        size_t end = s.find('/', i);
        if (end == std::string_view::npos) end = s.size();
        comps_[side].push_back(s.substr(i, end - i));
        starts_[side].push_back(i);
        i = end;
        while (i < s.size() && s[i] == '/') ++i;
      }
    }
  }
  int32_t size(int side) const { return static_cast<int32_t>(comps_[side].size()); }
  bool lone_wildcard(int side, int32_t k) const {
    std::string_view rest = suffix(side, k);
    return rest == "..." || rest == "*";
  }
  bool equal(int32_t k, int32_t l) const {
    return suffix(0, k).size() == suffix(1, l).size() && equal_[starts_[0][k]];
  }
  bool plain(int32_t, int32_t) const { return false; }
  bool leads(int side, int32_t k) const { return suffix(side, k).substr(0, 3) == "..."; }
  bool wildcard(int side, int32_t k) const { return comps_[side][k] == "..."; }
  // The leading side's first component against the other side's.
  bool element(int lead, int32_t k, int32_t l) const {
    return lead == 0 ? component_match(comps_[0][k], comps_[1][l]) : component_match(comps_[1][l], comps_[0][k]);
  }

 private:
  std::string_view suffix(int side, int32_t k) const { return s_[side].substr(starts_[side][k]); }

  std::string_view s_[2];
  std::vector<uint8_t> equal_;
  std::vector<std::string_view> comps_[2];
  std::vector<size_t> starts_[2];
};

// What a name's components that begin with "..." are: none, all of them "..." itself (each
// may stand for any number of components), or some that only begin with "..." (they lead the
// rule without standing for any).  One pass over the text: a long name is not taken apart.
enum class Dots : uint8_t { none, gaps, leads };

Dots dots_of(std::string_view s) {
  Dots out = Dots::none;
  const char *const p = s.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // i is where a component begins.
    if (p[i] == '.' && i + 2 < n && p[i + 1] == '.' && p[i + 2] == '.') {
      if (i + 3 < n && p[i + 3] != '/') return Dots::leads;
      out = Dots::gaps;
      i += 3;
    }
    while (i < n && p[i] != '/') ++i;
    while (i < n && p[i] == '/') ++i;
  }
  return out;
}

// Whether a name holds a component that is or begins with "...": only such a component can stand
// for several components or lead the rule.
bool has_dots_component(std::string_view s) { return dots_of(s) != Dots::none; }

// The component of `s` that starts at `at`; `at` moves past it and the separators after it (a
// run of separators counts as one).
std::string_view next_component(std::string_view s, size_t &at) {
  size_t end = s.find('/', at);
  if (end == std::string_view::npos) end = s.size();
  std::string_view comp = s.substr(at, end - at);
  at = end;
  while (at < s.size() && s[at] == '/') ++at;
  return comp;
}

// Two names without such components match component by component: their cost is linear in the
// names.  When one runs out first, the other's rest must be a lone "*".
bool plain_names_match(std::string_view x, std::string_view y) {
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    std::string_view cx = next_component(x, i), cy = next_component(y, j);
    if (!component_match(cx, cy)) return false;
  }
  if (i == x.size() && j == y.size()) return true;
  return i == x.size() ? y.substr(j) == "*" : x.substr(i) == "*";
}

// The rule over the pairs of suffixes: every case, at the product of the numbers of components.
bool pairs_match(std::string_view x, std::string_view y) {
  if (!has_dots_component(x) && !has_dots_component(y)) return plain_names_match(x, y);
  return wild_match(NameLevel(x, y));
}

// The kind of a component for the rule over names: "..." itself stands for components, one that
// only begins with "..." leads the rule without standing for any, any other is ordinary.
enum class Kind : uint8_t { plain, gap, lead };

Kind kind_of(std::string_view c) { return c == "..." ? Kind::gap : c.starts_with("...") ? Kind::lead : Kind::plain; }

// What the sweep over two names (`NameSweep`) needs of its column name whatever the row name
// is: each column's kind as bits, where the runs between the column name's "..." begin and end,
// whether the rest of a run from a column on only begins with "..." and which words hold a
// "...".  Built once per name, so that a name matched against many others pays for it once.
struct SweepColumns {
  using Word = uint64_t;
  std::vector<Word> gap, plain, lead, any;
  std::vector<size_t> seg_end, seg_start;
  std::vector<uint8_t> leads;
  std::vector<uint32_t> gap_words;  // ascending: the words of `gap` that are not zero

  explicit SweepColumns(const std::vector<std::string_view> &comps) {
    const size_t n = comps.size(), nw = n / 64 + 1;
    for (auto *v : {&gap, &plain, &lead, &any}) v->assign(nw, 0);
    auto set = [](std::vector<Word> &v, size_t i) { v[i / 64] |= Word{1} << (i % 64); };
    for (size_t l = 0; l < n; ++l) {
      const Kind c = kind_of(comps[l]);
      set(c == Kind::gap ? gap : c == Kind::lead ? lead : plain, l);
      set(any, l);
    }
    for (size_t w = 0; w < nw; ++w)
      if (gap[w] != 0) gap_words.push_back(static_cast<uint32_t>(w));
    seg_end.assign(n + 1, n);
    seg_start.assign(n, 0);
    leads.assign(n + 1, 0);
    for (size_t l = n; l-- > 0;) {
      seg_end[l] = comps[l] == "..." ? l : seg_end[l + 1];
      leads[l] = kind_of(comps[l]) == Kind::lead && (l + 1 == seg_end[l] || leads[l + 1]);
    }
    for (size_t l = 0, from = 0; l < n; ++l)
      if (comps[l] == "...") {
        seg_start[l] = from;
        from = l + 1;
      }
    g_steps += n;
  }
};

// A hash of a run of component ids: the ids as a number in base `run_hash_base()` modulo the
// prime 2^61 - 1, the base drawn once per process, so that runs cannot be chosen to share a hash
// (a shared hash only costs a check: places are always compared id by id).
constexpr uint64_t kRunHashPrime = (uint64_t{1} << 61) - 1;
uint64_t run_hash_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  const uint64_t r = (static_cast<uint64_t>(p) & kRunHashPrime) + static_cast<uint64_t>(p >> 61);
  return r >= kRunHashPrime ? r - kRunHashPrime : r;
}
uint64_t run_hash_base() {
  static const uint64_t base = []() -> uint64_t {
    uint64_t drawn = 0x9e3779b97f4a7c15ull;  // should the system have no source of randomness
    try {
      std::random_device rd;
      drawn = (static_cast<uint64_t>(rd()) << 32) | rd();
    } catch (...) {
    }
    return drawn % (kRunHashPrime - (uint64_t{1} << 33)) + (uint64_t{1} << 32);
  }();
  return base;
}
// The hash with one more id after the run; the hash without the run's first id `id`, given
// base^(length - 1) as `high`; base^k.
uint64_t run_hash_step(uint64_t h, uint32_t id) {
  const uint64_t r = run_hash_mul(h, run_hash_base()) + id + 1;
  return r >= kRunHashPrime ? r - kRunHashPrime : r;
}
uint64_t run_hash_drop(uint64_t h, uint32_t id, uint64_t high) {
  const uint64_t x = run_hash_mul(id + 1, high);
  return h >= x ? h - x : h + kRunHashPrime - x;
}
uint64_t run_hash_power(size_t k) {
  uint64_t out = 1;
  for (uint64_t b = run_hash_base(); k != 0; k >>= 1, b = run_hash_mul(b, b))
    if (k & 1) out = run_hash_mul(out, b);
  return out;
}

// The components of a name with where each begins (a suffix of the name runs from there to its
// end, trailing separators included).
struct Split {
  std::string_view text;
  std::vector<std::string_view> comps;
  std::vector<size_t> starts;
  bool stars = false;  // some component holds "*"
  explicit Split(std::string_view s) : text(s) {
    // One pass over the characters (components are short, so a search per component costs more
    // than it finds), into room taken once.
    const size_t most = static_cast<size_t>(std::count(s.begin(), s.end(), '/')) + 1;
    comps.reserve(most);
    starts.reserve(most);
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
      size_t end = i;
      while (end < n && s[end] != '/') {
        stars = stars || s[end] == '*';
        ++end;
      }
      comps.push_back(s.substr(i, end - i));
      starts.push_back(i);
      i = end;
      while (i < n && s[i] == '/') ++i;
    }
    g_steps += comps.size();
  }
  size_t size() const { return comps.size(); }
  // For a name matched against many others: the first component at or after each that is not
  // "...", so that a match steps over a run of "..." at once.  Empty unless asked for.
  std::vector<uint32_t> after_gaps;
  void index_gap_runs() {
    after_gaps.assign(comps.size() + 1, static_cast<uint32_t>(comps.size()));
    for (size_t k = comps.size(); k-- > 0;) after_gaps[k] = gap(k) ? after_gaps[k + 1] : static_cast<uint32_t>(k);
  }
  // The suffix from component k is exactly "..." or "*": it may stand for no component.
  bool lone(size_t k) const {
    if (k >= comps.size()) return false;
    std::string_view rest = text.substr(starts[k]);
    return rest == "..." || rest == "*";
  }
  bool gap(size_t k) const { return comps[k] == "..."; }

  // For a name matched against many others: where each of its components occurs, without regard
  // to case, so that a run of components is placed from the places of its rarest component
  // instead of by a search over the whole name (a name without "*" or "..."), and a sweep finds
  // the columns a component matches without comparing it with every one.  Built on the first
  // match that uses it, once for all later matches; nothing unless asked for.
  struct Places {
    struct Hash {
      size_t operator()(std::string_view c) const {
        uint64_t h = 1469598103934665603ull;
        for (char ch : c) h = (h ^ static_cast<unsigned char>(fold(ch))) * 1099511628211ull;
        return static_cast<size_t>(h);
      }
    };
    struct Equal {
      bool operator()(std::string_view a, std::string_view b) const { return same_folded(a, b); }
    };
    std::unordered_map<std::string_view, uint32_t, Hash, Equal> ids;  // distinct components
    std::vector<uint32_t> id_of;  // each component's id
    std::vector<uint32_t> first;  // id k's places are at[first[k] .. first[k + 1]), ascending
    std::vector<uint32_t> at;
    std::vector<std::string_view> texts;  // each id's component
    std::vector<uint32_t> starred;        // the ids whose component holds "*"
    // For a sweep: the places of every component that a component (folded) matches, kept for a
    // component that matches more than a few distinct ones, up to kMostMerged places in all.
    static constexpr size_t kMostMerged = size_t{1} << 20;
    mutable std::unordered_map<std::string, std::vector<uint32_t>> merged;
    mutable size_t merged_size;  // zero: Places is value-initialized (`places_.emplace()`)

    // For runs of `len` components that the places of their rarest component did not place
    // within a few tries (every component of the run occurs often, the run itself seldom): a
    // hash of the ids of the `len` components from each place, sorted with the place, so that
    // a run is looked up by its own hash and checked where it is found.  Built once per length
    // asked for, at most kMostLengths of them.
    static constexpr size_t kMostLengths = 32;
    using Window = std::pair<uint64_t, uint32_t>;  // (hash, place)
    mutable std::unordered_map<size_t, std::vector<Window>> windows;
    const std::vector<Window> *windows_of(size_t len) const {
      if (const auto it = windows.find(len); it != windows.end()) return &it->second;
      if (windows.size() >= kMostLengths) return nullptr;
      std::vector<Window> &out = windows[len];
      const size_t n = id_of.size();
      if (len == 0 || len > n) return &out;
      out.reserve(n - len + 1);
      const uint64_t high = run_hash_power(len - 1);
      uint64_t h = 0;
      for (size_t q = 0; q < len; ++q) h = run_hash_step(h, id_of[q]);
      for (size_t t = 0;; ++t) {
        out.emplace_back(h, static_cast<uint32_t>(t));
        if (t + len == n) break;
        h = run_hash_step(run_hash_drop(h, id_of[t], high), id_of[t + len]);
      }
      std::sort(out.begin(), out.end());
      g_steps += n;
      return &out;
    }
  };
  bool placeable = false;
  mutable std::optional<Places> places_;
  const Places &places() const {
    if (places_) return *places_;
    Places &p = places_.emplace();
    p.id_of.reserve(comps.size());
    std::vector<uint32_t> count;
    for (std::string_view c : comps) {
      const auto [it, added] = p.ids.try_emplace(c, static_cast<uint32_t>(count.size()));
      if (added) {
        if (c.find('*') != std::string_view::npos) p.starred.push_back(static_cast<uint32_t>(count.size()));
        count.push_back(0);
        p.texts.push_back(c);
      }
      p.id_of.push_back(it->second);
      ++count[it->second];
      g_steps += c.size() + 1;
    }
    p.first.assign(count.size() + 1, 0);
    for (size_t k = 0; k < count.size(); ++k) p.first[k + 1] = p.first[k] + count[k];
    p.at.resize(comps.size());
    std::vector<uint32_t> next(p.first.begin(), p.first.end() - 1);
    for (size_t t = 0; t < comps.size(); ++t) p.at[next[p.id_of[t]]++] = static_cast<uint32_t>(t);
    return p;
  }

  // A name matched against many others (prepared): what a sweep needs of it as the column name,
  // and where its components occur, are built once and kept for every later match.
  bool prepared = false;
  mutable std::optional<SweepColumns> columns_;
  const SweepColumns &columns() const {
    if (!columns_) columns_.emplace(comps);
    return *columns_;
  }
};

// A name whose "..." components stand for any number of components (the pattern), against one
// that has no component beginning with "..." (the other name), without going back over a "...":
// the runs of components between them are placed, in order, as early as they fit, which leaves
// the most for the runs after; a run of plain components is found by Knuth-Morris-Pratt over
// components when the other name has no "*" either, so the cost stays linear in the two names.
// With `literal`, the other name's "*" are characters like any other, and no suffix of it may
// stand for nothing.
class GapMatch {
 public:
  GapMatch(const Split &x, const Split &y, bool literal) : x_(x), y_(y), literal_(literal) {}

  bool run() const {
    const size_t m = x_.size(), n = y_.size();
    size_t i = 0, j = 0;
    // The run before the first "...", from the start of the other name.
    for (; i < m && !x_.gap(i); ++i, ++j) {
      if (j == n) return x_.lone(i);
      if (!element(i, j)) return false;
    }
    if (i == m) return j == n || lone_y(j);
    for (;;) {
      // x_[i] is "...".
      if (j == n) return x_.lone(i);
      if (i + 1 == m) return true;
      if (x_.gap(i + 1)) {
        // A run of "..." stands for what its last one does.
        ++g_steps;
        i = x_.after_gaps.empty() ? i + 1 : x_.after_gaps[i] - 1;
        continue;
      }
      size_t s = i + 1, e = s;
      while (e < m && !x_.gap(e)) ++e;
      if (e == m) return last_run(s, j);
      size_t at = find_run(s, e, j);
      if (at == npos) return false;
      i = e;
      j = at + (e - s);
    }
  }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);

  bool lone_y(size_t j) const { return !literal_ && y_.lone(j); }

  bool element(size_t i, size_t j) const {
    std::string_view a = x_.comps[i], b = y_.comps[j];
    if (!literal_) return component_match(a, b);
    return a.find('*') != std::string_view::npos ? glob_match(a, b) : equal_folded(a, b);
  }

  // The last run x_[s..m) from component j of the other name onwards, which must take the other
  // name's end (or leave its lone "*", or stop at a lone "*" of its own): at most three places.
  bool last_run(size_t s, size_t j) const {
    const size_t m = x_.size(), n = y_.size(), k = m - s;
    for (size_t back : {k, k - 1, k + 1}) {
      if (back > n || n - back < j || n - back >= n) continue;
      if (walk(s, n - back)) return true;
    }
    return false;
  }

  // The components from x_[s] and y_[j] in step to the end of the pattern.
  bool walk(size_t s, size_t j) const {
    const size_t m = x_.size(), n = y_.size();
    for (;; ++s, ++j) {
      if (s == m) return j == n || lone_y(j);
      if (j == n) return x_.lone(s);
      if (!element(s, j)) return false;
    }
  }

  // The first place at or after j where the run x_[s..e) lies whole in the other name, or npos.
  size_t find_run(size_t s, size_t e, size_t j) const {
    const size_t len = e - s, n = y_.size();
    if (j + len > n) return npos;
    bool plain = !y_.stars || literal_;
    for (size_t t = s; t < e && plain; ++t) plain = x_.comps[t].find('*') == std::string_view::npos;
    if (!plain) return find_starred_run(s, e, j);
    if (y_.placeable) return place_run(s, e, j);
    auto same = [&](size_t a, size_t b) { return equal_folded(x_.comps[s + a], x_.comps[s + b]); };
    std::vector<size_t> fail(len, 0);
    for (size_t q = 1, k = 0; q < len; ++q) {
      while (k > 0 && !same(q, k)) k = fail[k - 1];
      if (same(q, k)) ++k;
      fail[q] = k;
    }
    for (size_t at = j, k = 0; at < n; ++at) {
      ++g_steps;
      while (k > 0 && !equal_folded(y_.comps[at], x_.comps[s + k])) k = fail[k - 1];
      if (equal_folded(y_.comps[at], x_.comps[s + k])) ++k;
      if (k == len) return at + 1 - len;
    }
    return npos;
  }

  // find_run by the places of the other name's components: a component of the run that the
  // name lacks ends the search at once; otherwise the run can only begin where its rarest
  // component lies at its offset, and those places are tried in order from j.
  size_t place_run(size_t s, size_t e, size_t j) const {
    const Split::Places &p = y_.places();
    const size_t len = e - s, n = y_.size();
    std::vector<uint32_t> ids(len);
    size_t rare = 0;
    uint32_t fewest = UINT32_MAX;
    for (size_t q = 0; q < len; ++q) {
      const std::string_view c = x_.comps[s + q];
      g_steps += c.size() + 1;
      const auto it = p.ids.find(c);
      if (it == p.ids.end()) return npos;
      ids[q] = it->second;
      const uint32_t count = p.first[ids[q] + 1] - p.first[ids[q]];
      if (count < fewest) {
        fewest = count;
        rare = q;
      }
    }
    // The run at `at`, compared id by id.
    auto lies_at = [&](size_t at) {
      size_t q = 0;
      while (q < len && p.id_of[at + q] == ids[q]) ++q;
      g_steps += q + 1;
      return q == len;
    };
    const auto from = p.at.begin() + p.first[ids[rare]], to = p.at.begin() + p.first[ids[rare] + 1];
    size_t tried = 0;
    for (auto it = std::lower_bound(from, to, j + rare); it != to; ++it) {
      const size_t at = *it - rare;
      if (at + len > n) return npos;
      if (++tried > kTries) {
        // The places of the run's rarest component are many and the run is not at the first
        // ones: the run's own places, by the hash of its ids.
        if (const auto *windows = p.windows_of(len)) {
          uint64_t h = 0;
          for (uint32_t id : ids) h = run_hash_step(h, id);
          g_steps += len;
          for (auto w = std::lower_bound(windows->begin(), windows->end(), Split::Places::Window{h, static_cast<uint32_t>(at)});
               w != windows->end() && w->first == h; ++w)
            if (lies_at(w->second)) return w->second;
          return npos;
        }
      }
      if (lies_at(at)) return at;
    }
    return npos;
  }
  // Places tried by the rarest component before a run is looked up by its hash.
  static constexpr size_t kTries = 32;

  // find_run for a run with "*" (or against a name with "*"), whose components match by their
  // patterns rather than by equal texts: the places where the run may begin are taken 64 at a
  // time as bits and narrowed by one component of the run after the other, so that a block of
  // places no longer possible costs nothing more.  A component of the run compared at more
  // places than the other name has components is compared with each of them once and kept as
  // bits.  At most the length of the run times the places over 64 steps, with each component
  // compared with the other name's at most twice over.
  size_t find_starred_run(size_t s, size_t e, size_t j) const {
    using Word = uint64_t;
    const size_t len = e - s, n = y_.size(), starts = n - len + 1 - j;
    struct Known {
      size_t compared = 0;
      std::vector<Word> mask;  // bit t: the component matches the other name's component t
    };
    std::unordered_map<std::string, Known> known;
    std::vector<Known *> row(len, nullptr);
    size_t words = 0;
    for (size_t block = 0; block < starts; block += 64) {
      Word live = block + 64 <= starts ? ~Word{0} : (Word{1} << (starts - block)) - 1;
      for (size_t q = 0; q < len && live != 0; ++q) {
        ++words;
        Known *&kn = row[q];
        if (kn == nullptr) {
          std::string key(x_.comps[s + q]);
          for (char &ch : key) ch = fold(ch);
          kn = &known[std::move(key)];
        }
        const size_t first = j + block + q;  // the other name's component under bit 0
        if (kn->mask.empty() && kn->compared > n) {
          kn->mask.assign(n / 64 + 2, 0);
          for (size_t t = 0; t < n; ++t)
            if (element(s + q, t)) kn->mask[t / 64] |= Word{1} << (t % 64);
        }
        if (!kn->mask.empty()) {
          const size_t i = first / 64, sh = first % 64;
          live &= (kn->mask[i] >> sh) | (sh != 0 ? kn->mask[i + 1] << (64 - sh) : 0);
          continue;
        }
        for (Word left = live; left != 0; left &= left - 1) {
          const int b = std::countr_zero(left);
          ++kn->compared;
          if (!element(s + q, first + static_cast<size_t>(b))) live &= ~(Word{1} << b);
        }
      }
      if (live != 0) {
        g_steps += words;
        return j + block + static_cast<size_t>(std::countr_zero(live));
      }
    }
    g_steps += words;
    return npos;
  }

  const Split &x_;
  const Split &y_;
  bool literal_;
};

// The rule over names as a search forward from the first components of both names, over the
// places (k, l) = (component k of the row name, component l of the column name) and which of
// the two is the first remainder there.  A row of places is one set of bits per side, so a step
// of the rule is a few operations per 64 places; a "..." of the row name reaches the next row from
// its place onward (one range of bits), a "..." of the column name reaches the next column in
// this row and every later one (a column kept open).  Each place is reached at most once per side,
// and the components of a place are compared only when the rule reaches it; a component that the
// row name repeats is compared with the whole column name once and kept as bits.  The cost is
// the number of rows times the words of columns the search has reached (a row spans the words
// from the first to the last that hold a place reached or an open column), at most the product
// of the numbers of components divided by 64, and in proportion to the names when the search
// stays on few places (names that agree component by component up to their "...").  Two kinds of
// place stand for many, which keeps rows short where the bound would be reached: a row before a
// "..." of the row name needs only its first place reached with the row name first (every later
// column of the row after it is reached from there, and kept as that column); an open column
// whose run up to the next "..." of the column name can lead only to the column after that
// "...", once open, is no longer swept.  And once every "..." of the column name from some
// column on has led, a row that a "..." of the row name reaches from that column on is not
// swept at all: its places can then only lead "..." already led (nothing new) or come along the
// run to the next "..." of the row name, where the first of them stands for all, and that one
// is searched for along the run, 64 places at a time, when that row is reached (and only before
// the first place the row reaches otherwise).
class NameSweep {
 public:
  // `rows_first`: the row name is the first of the two names matched.
  NameSweep(const Split &rows, const Split &cols, bool rows_first)
      : x_(rows),
        y_(cols),
        nx_(rows.size()),
        ny_(cols.size()),
        nw_(ny_ / 64 + 1),
        start_(rows_first ? 0 : 1),
        cols_(cols.columns()),
        gap_(cols_.gap),
        plain_(cols_.plain),
        lead_(cols_.lead),
        any_(cols_.any),
        seg_end_(cols_.seg_end),
        seg_start_(cols_.seg_start),
        leads_(cols_.leads) {}

  bool run() {
    if (nx_ == 0 || ny_ == 0) return false;
    prepare();
    set(r_[start_], 0);
    size_t lo = 0, hi = 1;
    for (size_t k = 0; k < nx_; ++k) {
      if (row(k, lo, hi)) return true;
      if (k + 1 == nx_) return accepts_at_end();
      while (lo < hi && (r0_word(lo) | r_[1][lo] | active_[lo]) == 0) ++lo;
      if (lo >= hi && deferred_from_ == npos) return false;
    }
    return false;
  }

 private:
  using Word = uint64_t;
  // A component of the row name: how often it was compared place by place, and its bits
  // against the whole column name once kept.
  struct Known {
    size_t compared = 0;
    int32_t mask = -1;
  };
  static constexpr size_t kMaskBudget = size_t{1} << 18;  // words of kept bits

  static bool bit(const std::vector<Word> &v, size_t i) { return (v[i / 64] >> (i % 64)) & 1; }

  // Word w of the places reached with the row name as the first remainder: those set and, after
  // a "..." of the row name that led, every column from `full_from_` on (kept as that column
  // rather than written out, so that a row that needs only its first place costs no more).
  Word r0_word(size_t w) const {
    const size_t fw = full_from_ / 64;
    if (w < fw) return r_[0][w];
    if (w > fw) return r_[0][w] | any_[w];
    return r_[0][w] | (full_from_ % 64 == 0 ? any_[w] : ~Word{0} << (full_from_ % 64));
  }
  bool r0_bit(size_t i) const { return (r0_word(i / 64) >> (i % 64)) & 1; }
  static void set(std::vector<Word> &v, size_t i) { v[i / 64] |= Word{1} << (i % 64); }

  void prepare() {
    for (auto *v : {&open_, &active_, &r_[0], &r_[1], &n_[0], &n_[1]}) v->assign(nw_, 0);
    for (std::string_view c : x_.comps) row_dots_match_ = row_dots_match_ || (kind_of(c) == Kind::lead && component_match(c, "..."));
    for (std::string_view c : y_.comps) col_dots_match_ = col_dots_match_ || (kind_of(c) == Kind::lead && component_match(c, "..."));
    next_row_gap_.assign(nx_ + 1, nx_);
    for (size_t k = nx_; k-- > 0;) next_row_gap_[k] = x_.gap(k) ? k : next_row_gap_[k + 1];
    for (size_t l = ny_; l-- > 0;)
      if (bit(gap_, l)) {
        unled_gap_ = l;
        break;
      }
    g_steps += nx_;
    // Two suffixes can be equal only with as many characters each; the texts are compared once
    // from their ends.
    const bool x_shorter = x_.text.size() <= y_.text.size();
    suffix_equal(x_shorter ? x_.text : y_.text, x_shorter ? y_.text : x_.text, equal_);
    g_steps += std::min(x_.text.size(), y_.text.size());
  }

  // The one column of row k whose suffix can equal the row's (as many characters), or ny_.
  size_t equal_column(size_t k) {
    const size_t lx = x_.text.size() - x_.starts[k];
    // The columns' suffixes shorten from column to column: the first no longer than the row's
    // is found by halves, so that a short row name against a long column name costs no more.
    if (lx < y_.text.size())
      eq_col_ = static_cast<size_t>(std::lower_bound(y_.starts.begin() + static_cast<std::ptrdiff_t>(eq_col_), y_.starts.end(),
                                                     y_.text.size() - lx) -
                                    y_.starts.begin());
    if (eq_col_ == ny_ || y_.text.size() - y_.starts[eq_col_] != lx) return ny_;
    const bool x_shorter = x_.text.size() <= y_.text.size();
    return equal_[x_shorter ? x_.starts[k] : y_.starts[eq_col_]] != 0 ? eq_col_ : ny_;
  }

  // Column c is reached in this row with the column name as the first remainder, and in every
  // later row, since a "..." of the column name before it led; so is the column after a "..."
  // at c.  True when that settles the match: the equal suffixes of this row, or a "..." that is
  // the column name's last component.
  bool open_column(size_t c, size_t &hi) {
    for (; !bit(open_, c); ++c) {
      if (c == ny_ || c == eq_now_) return true;
      set(open_, c);
      open_top_ = std::max(open_top_, c / 64 + 1);
      while (unled_gap_ != npos && unled_gap_ + 1 < ny_ && bit(open_, unled_gap_ + 1))
        unled_gap_ = seg_start_[unled_gap_] > 0 ? seg_start_[unled_gap_] - 1 : npos;
      hi = std::max(hi, std::min(nw_, c / 64 + 2));
      if (c > 0 && bit(gap_, c - 1)) {
        // The run before the "..." at c - 1 may now be left alone.
        const size_t s = seg_start_[c - 1];
        if (s + 1 < c && bit(active_, s) && settled(s)) retire(s);
      }
      if (!bit(gap_, c)) {
        if (settled(c)) {
          retire(c);
        } else {
          set(active_, c);
        }
        break;
      }
    }
    return false;
  }

  // An open column c (the first of a run of the column name after a "...") need no longer be
  // swept row by row once the column after the "..." that ends its run is open, when its places
  // can lead nowhere else: every place of the run is then reached with the column name as the
  // first remainder and only compares components until that "..." leads (a run of components
  // that only begin with "..."), or the run begins with an ordinary component and the row name
  // has no component beginning with "..." that matches "...", so that a place of the run reaches
  // only the next row, a "..." of the row name that leads (from a later column than c itself,
  // which leads it too, kept as `retired_plain_`), or that "..." of the column name.  Equal
  // suffixes along the run stay equal to the column after the "...", which is open.
  bool settled(size_t c) const {
    const size_t e = seg_end_[c];
    if (e + 1 >= ny_ || !bit(open_, e + 1)) return false;
    return leads_[c] || (bit(plain_, c) && !row_dots_match_);
  }
  void retire(size_t c) {
    active_[c / 64] &= ~(Word{1} << (c % 64));
    if (bit(plain_, c)) retired_plain_ = std::min(retired_plain_, c);
  }

  // Row k: the places reached lead to the next row by comparing components (the leading side's
  // rest first) or, where the row's "..." leads, to every column from the first such place on;
  // where the column's "..." leads, the next column opens in this row.  True when a place
  // reached settles the match.
  bool row(size_t k, size_t &lo, size_t &hi) {
    const Kind xk = kind_of(x_.comps[k]);
    eq_now_ = equal_column(k);
    if ((r0_bit(ny_) || bit(r_[1], ny_)) && x_.lone(k)) return true;
    if (eq_now_ < ny_ && (r0_bit(eq_now_) || bit(r_[1], eq_now_) || bit(open_, eq_now_))) return true;
    size_t reach_from = ny_;
    Hits hits;
    const bool use_hits = xk != Kind::gap && hits_for(k, lo, hits);
    Known &known = use_hits ? no_known_ : known_for(k);
    const Word *mask = known.mask >= 0 ? masks_[static_cast<size_t>(known.mask)].data() : nullptr;
    // What the row's component is, as masks over the words below.
    const Word x_plain = xk == Kind::plain ? ~Word{0} : 0, x_lead = xk == Kind::lead ? ~Word{0} : 0;
    const Word x_gap = xk == Kind::gap ? ~Word{0} : 0;
    Word *r0 = r_[0].data(), *r1 = r_[1].data(), *n0 = n_[0].data(), *n1 = n_[1].data();
    const Word *open = open_.data(), *active = active_.data(), *gap = gap_.data(), *plain = plain_.data(), *lead = lead_.data(), *any = any_.data();
    // Before a "..." of the row name, every place reached with the row name as the first
    // remainder only leads that "..." on from its column, so the first of them stands for all:
    // past the last word holding other places, a row whose component begins with "..." (whose
    // places all lead it) ends at its first place reached.
    const bool first_only = xk == Kind::lead && k + 1 < nx_ && x_.gap(k + 1);
    bool reached0 = false;
    Word carry = 0, carry0 = 0, carry1 = 0;
    size_t w = lo, top = 0, top1 = 0, skipped = 0;
    // The words that can change anything are gone to directly.  With the row's matches known from
    // the column name's tables, those are the words where the component matches or the column
    // name has a "..." (elsewhere a place reaches nothing: its bits are cleared at once after
    // the loop); in a row of "..." that holds every column from `full_from_` on, the words up to
    // the last holding places of their own or open columns (past them the row only holds the
    // column it reaches from, found in the first word).
    const size_t quiet = use_hits ? lo
                         : xk == Kind::gap && full_from_ != npos ? std::max({explicit_top_, open_top_, full_from_ / 64 + 1})
                                                                 : nw_;
    auto gap_word = cols_.gap_words.end();
    if (use_hits) gap_word = std::lower_bound(cols_.gap_words.begin(), cols_.gap_words.end(), static_cast<uint32_t>(lo));
    for (; w < hi; ++w) {
      if (w >= quiet && (carry | carry0 | carry1) == 0) {
        size_t next = use_hits ? hits.next_word() : npos;
        if (gap_word != cols_.gap_words.end()) {
          while (gap_word != cols_.gap_words.end() && *gap_word < w) ++gap_word;
          if (gap_word != cols_.gap_words.end()) next = std::min(next, static_cast<size_t>(*gap_word));
        }
        next = std::min(next, hi);
        skipped += next - w;
        w = next;
        if (w == hi) break;
      }
      if (first_only && reached0 && carry == 0 && w >= std::max(r1_top_, open_top_)) {
        // Words past the last written by the row before hold no place.
        std::fill(r0 + w, r0 + std::max(w, std::min(hi, explicit_top_)), Word{0});
        break;
      }
      const Word r0w = r0_word(w);
      // The column's "..." leads where the row's component does not begin with "..." or the
      // column name is the first remainder.
      const Word led = ((r0w & x_plain) | r1[w]) & gap[w];
      Word fresh = ((led << 1) | carry) & ~open[w];
      carry = led >> 63;
      if (carry != 0 && w + 1 == hi && hi < nw_) ++hi;
      while (fresh != 0) {
        const size_t c = w * 64 + static_cast<size_t>(std::countr_zero(fresh));
        if (open_column(c, hi)) {
          g_steps += w - lo - skipped;
          return true;
        }
        fresh &= fresh - 1;
        fresh &= ~open[w];
      }
      const Word a0 = r0w & any[w], a1 = (r1[w] | active[w]) & any[w];
      if ((x_gap & (a0 | (a1 & plain[w]))) != 0 && reach_from == ny_)
        reach_from = w * 64 + static_cast<size_t>(std::countr_zero(a0 | (a1 & plain[w])));
      Word s0 = (a0 & x_lead) | (a1 & plain[w] & ~x_gap);
      Word s1 = (a0 & x_plain & ~gap[w]) | (a1 & lead[w]);
      const Word want = s0 | s1;
      const Word cmp = use_hits ? hits.bits(w) : mask != nullptr ? mask[w] : want != 0 ? compared(k, w * 64, want, known) : 0;
      s0 &= cmp;
      s1 &= cmp;
      n0[w] = (s0 << 1) | carry0;
      n1[w] = (s1 << 1) | carry1;
      carry0 = s0 >> 63;
      carry1 = s1 >> 63;
      r0[w] = r1[w] = 0;
      reached0 = reached0 || (n0[w] | carry0) != 0;
      if ((n0[w] | n1[w]) != 0) top = w + 1;
      if (n1[w] != 0) top1 = w + 1;
    }
    if (w < nw_) {
      n0[w] |= carry0;
      n1[w] |= carry1;
      if ((carry0 | carry1) != 0) top = w + 1;
      if (carry1 != 0) top1 = w + 1;
    }
    g_steps += w - lo - skipped;
    if (skipped != 0 && lo < explicit_top_) {
      std::fill(r0 + lo, r0 + explicit_top_, Word{0});
      std::fill(r1 + lo, r1 + explicit_top_, Word{0});
    }
    if (xk == Kind::gap) reach_from = std::min(reach_from, retired_plain_);
    explicit_top_ = top;
    if (k == deferred_to_) {
      const size_t len = k - deferred_row_;
      if (reach_from > deferred_from_ + len) {
        const size_t at = deferred_first(deferred_from_, reach_from - len);
        if (at != npos) reach_from = at + len;
      }
      deferred_from_ = deferred_to_ = npos;
    }
    full_from_ = npos;
    std::swap(r_[0], n_[0]);
    std::swap(r_[1], n_[1]);
    r1_top_ = top1;
    if (reach_from < ny_) {
      if (k + 1 == nx_) return true;
      const size_t g2 = next_row_gap_[k + 1];
      if (g2 > k + 1 && g2 + 1 < nx_ && !col_dots_match_ && (unled_gap_ == npos || unled_gap_ < reach_from)) {
        // Every "..." of the column name from here on has led already, so of the places this
        // "..." reaches, only those that come through the run to the next "..." of the row
        // name matter, and only the first of them: found when that row is reached.  (A place
        // with equal suffixes comes along the run too; the rows of the run are not the last,
        // so none of them reaches the column name's end with the rest a lone wildcard; and a
        // component of the column name that matches "..." could let a place reach the row after
        // that "..." rather than lead it, hence the last condition.)
        deferred_from_ = reach_from;
        deferred_row_ = k + 1;
        deferred_to_ = g2;
        hi = std::max(top, open_top_);
        return false;
      }
      full_from_ = reach_from;
      lo = std::min(lo, reach_from / 64);
      hi = nw_;
    } else {
      // The next row's places lie below the last word written or an open column.
      hi = std::max(top, open_top_);
    }
    return false;
  }

  // Bits [at, at + 64) of a row of bits (none past its end).
  Word window(const std::vector<Word> &v, size_t at) const {
    const size_t i = at / 64, sh = at % 64;
    if (i >= nw_) return 0;
    const Word high = sh != 0 && i + 1 < nw_ ? v[i + 1] << (64 - sh) : 0;
    return (v[i] >> sh) | high;
  }

  // Of the deferred row's places, the first column in [from, to) whose place comes along the run
  // to the next "..." of the row name and leads it there, or npos.  Each place follows the rule
  // on its own: components compared, the leading side kept; at a "..." of the column name (led
  // already) only a component of the row name beginning with "..." and matching "..." with the
  // row name first goes on.  At the "..." reached, the row name first or an ordinary component
  // of the column name lets it lead.  64 places at a time, each block given up once no place of
  // it is left.
  size_t deferred_first(size_t from, size_t to) {
    const size_t len = deferred_to_ - deferred_row_;
    // With the column name prepared, each row of the run reads its matches from the column
    // name's tables (two words at a time, in ascending order, as the blocks go), and blocks in
    // which the run's first component matches nowhere are passed over.
    std::vector<RunHits> hits(len);
    for (size_t t = 0; t < len; ++t) hits[t].ok = hits_for(deferred_row_ + t, from / 64, hits[t].h);
    for (size_t b = from / 64 * 64; b < to; b += 64) {
      if (hits[0].ok) {
        const size_t next = hits[0].h.next_word();
        if (next == npos) break;
        b = std::max(b, next * 64);
        if (b >= to) break;
      }
      Word sx = (to - b >= 64 ? ~Word{0} : (Word{1} << (to - b)) - 1) & (b < from ? ~Word{0} << (from - b) : ~Word{0}), sy = 0;
      for (size_t t = 0; t < len && (sx | sy) != 0; ++t) {
        const size_t k = deferred_row_ + t, at = b + t;
        ++g_steps;
        const Kind xk = kind_of(x_.comps[k]);
        const Word live = (sx | sy) & window(any_, at), gaps = window(gap_, at), leads = window(lead_, at);
        const Word want = live & (xk == Kind::lead ? ~Word{0} : ~gaps);
        const Word cmp = hits[t].ok ? want & hits[t].window(at, nw_) : compare_window(k, at, want);
        const Word x_keeps = xk == Kind::lead ? ~Word{0} : 0;
        const Word on = cmp & ~gaps;
        const Word crossed = cmp & gaps & sx & x_keeps;
        const Word nx = (on & ((sx & x_keeps) | (sy & ~leads))) | crossed;
        sy = on & ((sx & ~x_keeps) | (sy & leads));
        sx = nx;
      }
      const size_t at = b + len;
      const Word led = (sx | (sy & window(plain_, at))) & window(any_, at);
      if (led != 0) return b + static_cast<size_t>(std::countr_zero(led));
    }
    return npos;
  }


  // The same, by the row's kept bits once it has them.
  Word compare_window(size_t k, size_t at, Word want) {
    if (want == 0) return 0;
    Known &known = known_for(k);
    if (known.mask >= 0) return want & window(masks_[static_cast<size_t>(known.mask)], at);
    return compared(k, at, want, known);
  }

  // The row after the last reached: the column name used up too, or its rest a lone wildcard.
  bool accepts_at_end() const {
    if (r0_bit(ny_) || bit(r_[1], ny_)) return true;
    return y_.lone(ny_ - 1) && (r0_bit(ny_ - 1) || bit(r_[1], ny_ - 1));
  }

  // The columns a row's component matches, read word by word in ascending order: the places of
  // the column name's components it matches, each kept ascending with the name, or merged into
  // one list (kept with the name too) when there are more than a few.
  struct Hits {
    struct Range {
      const uint32_t *at, *end;
    };
    std::vector<Range> ranges;
    Word bits(size_t w) {
      Word out = 0;
      const size_t from = w * 64, to = from + 64;
      for (Range &r : ranges)
        for (; r.at < r.end && *r.at < to; ++r.at)
          if (*r.at >= from) out |= Word{1} << (*r.at % 64);
      return out;
    }
    // The next word holding a match (npos: none).
    size_t next_word() const {
      size_t out = npos;
      for (const Range &r : ranges)
        if (r.at < r.end) out = std::min(out, static_cast<size_t>(*r.at / 64));
      return out;
    }
  };
  // A row's matches read as windows of 64 columns at ascending starts: the words under the
  // window kept from one read to the next, the second read only when the window needs it (so
  // that `next_word` of a row read at whole words says where its next match is).
  struct RunHits {
    Hits h;
    bool ok = false, have_next = false;
    size_t w = npos;
    Word cur = 0, next = 0;
    Word window(size_t at, size_t nw) {
      const size_t i = at / 64, sh = at % 64;
      if (i != w) {
        cur = have_next && i == w + 1 ? next : h.bits(i);
        have_next = false;
        w = i;
      }
      if (sh == 0) return cur;
      if (!have_next) {
        next = i + 1 < nw ? h.bits(i + 1) : 0;
        have_next = true;
      }
      return (cur >> sh) | (next << (64 - sh));
    }
  };
  // At most this many distinct components of the column name are compared with a row's.
  static constexpr size_t kFewKinds = 64;
  static constexpr size_t kFewRanges = 4;
  // Row k's matches from the column name's tables, when the column name is prepared (where its
  // distinct components lie is kept with it): a component without "*" matches its equal ones and
  // those with "*" that match it, one with "*" those of the distinct components that it
  // matches.  From word `lo` on; false (compared place by place) when more than a few distinct
  // components would have to be compared.
  bool hits_for(size_t k, size_t lo, Hits &h) const {
    if (!y_.prepared) return false;
    const std::string_view c = x_.comps[k];
    const Split::Places &p = y_.places();
    const bool star = c.find('*') != std::string_view::npos;
    if ((star ? p.texts.size() : p.starred.size()) > kFewKinds) return false;
    g_steps += c.size() + 1;
    std::vector<uint32_t> ids;
    if (!star) {
      if (const auto it = p.ids.find(c); it != p.ids.end()) ids.push_back(it->second);
      for (uint32_t id : p.starred)
        if (component_match(c, p.texts[id])) ids.push_back(id);
    } else {
      for (uint32_t id = 0; id < p.texts.size(); ++id)
        if (component_match(c, p.texts[id])) ids.push_back(id);
    }
    const uint32_t from = static_cast<uint32_t>(lo * 64);
    auto add = [&](const uint32_t *at, const uint32_t *end) { h.ranges.push_back({std::lower_bound(at, end, from), end}); };
    if (ids.size() <= kFewRanges) {
      for (uint32_t id : ids) add(p.at.data() + p.first[id], p.at.data() + p.first[id + 1]);
      return true;
    }
    // Merged once per component text for all the names matched against this one, within a bound
    // on what is kept (past it, compared place by place).
    std::string key(c);
    for (char &ch : key) ch = fold(ch);
    auto it = p.merged.find(key);
    if (it == p.merged.end()) {
      std::vector<uint32_t> all;
      for (uint32_t id : ids) all.insert(all.end(), p.at.data() + p.first[id], p.at.data() + p.first[id + 1]);
      if (p.merged_size + all.size() > Split::Places::kMostMerged) return false;
      std::sort(all.begin(), all.end());
      g_steps += all.size();
      p.merged_size += all.size();
      it = p.merged.emplace(std::move(key), std::move(all)).first;
    }
    add(it->second.data(), it->second.data() + it->second.size());
    return true;
  }

  // The row's component as known so far: once compared place by place more often than the
  // column name has components, it is compared with all of them once and kept as bits.
  Known &known_for(size_t k) {
    std::string key(x_.comps[k]);
    for (char &ch : key) ch = fold(ch);
    Known &known = known_.try_emplace(std::move(key)).first->second;
    if (known.mask < 0 && known.compared > ny_ && masks_.size() * nw_ < kMaskBudget) {
      known.mask = static_cast<int32_t>(masks_.size());
      std::vector<Word> &mask = masks_.emplace_back(nw_, 0);
      for (size_t l = 0; l < ny_; ++l)
        if (component_match(x_.comps[k], y_.comps[l])) set(mask, l);
    }
    return known;
  }

  // Of the places `want` of row k at columns [at, at + 64), those whose two components match,
  // place by place.
  Word compared(size_t k, size_t at, Word want, Known &known) const {
    Word out = 0;
    for (Word left = want; left != 0; left &= left - 1) {
      const int b = std::countr_zero(left);
      ++known.compared;
      if (component_match(x_.comps[k], y_.comps[at + static_cast<size_t>(b)])) out |= Word{1} << b;
    }
    return out;
  }

  const Split &x_;
  const Split &y_;
  const size_t nx_, ny_, nw_;
  const int start_;
  // The column name's kinds and runs between its "..." (SweepColumns), kept with the name.
  const SweepColumns &cols_;
  const std::vector<Word> &gap_, &plain_, &lead_, &any_;
  const std::vector<size_t> &seg_end_, &seg_start_;
  const std::vector<uint8_t> &leads_;
  std::vector<Word> open_, r_[2], n_[2];
  std::vector<Word> active_;  // the open columns still swept row by row
  bool row_dots_match_ = false;  // the row name has a component beginning with "..." that matches "..."
  bool col_dots_match_ = false;  // so has the column name
  std::vector<size_t> next_row_gap_;  // the first "..." of the row name at or after each row
  size_t unled_gap_ = static_cast<size_t>(-1);  // the last "..." of the column name not yet led
  // A row that a "..." of the row name reached from a column on, left unswept: its places are
  // followed only along the run to the next "..." of the row name (row `deferred_to_`).
  size_t deferred_from_ = static_cast<size_t>(-1), deferred_row_ = 0, deferred_to_ = static_cast<size_t>(-1);
  size_t retired_plain_ = static_cast<size_t>(-1);  // the first open column left alone that is ordinary
  std::vector<uint8_t> equal_;
  size_t eq_col_ = 0, eq_now_ = 0;
  size_t open_top_ = 0;  // one past the last word holding an open column
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t full_from_ = npos;  // this row holds every column from here on (npos: none)
  size_t r1_top_ = static_cast<size_t>(-1);  // one past the last word of r_[1] that may be set
  size_t explicit_top_ = 1;  // one past the last word of r_[0] or r_[1] that may be set
  std::unordered_map<std::string, Known> known_;
  Known no_known_;  // for rows whose matches come from the column name's tables
  std::vector<std::vector<Word>> masks_;
};

// Unless a name ends in "..." itself, every way the rule can end compares the two names' last
// components (or, where one name's rest is a lone "*", the other's last with the component
// before that "*"): when none of those can match, the names do not, whatever lies before.
bool ends_may_match(const Split &x, const Split &y) {
  const size_t m = x.size(), n = y.size();
  if (x.gap(m - 1) || y.gap(n - 1) || component_match(x.comps[m - 1], y.comps[n - 1])) return true;
  auto may = [&](size_t i, size_t j) { return x.gap(i) || y.gap(j) || component_match(x.comps[i], y.comps[j]); };
  return (n >= 2 && y.lone(n - 1) && may(m - 1, n - 2)) || (m >= 2 && x.lone(m - 1) && may(m - 2, n - 1));
}

// Two names that both hold "..." components, by the sweep with the fewer components as rows.
bool swept_names_match(const Split &first, const Split &second) {
  if (first.size() == 0 || second.size() == 0 || !ends_may_match(first, second)) return false;
  return first.size() <= second.size() ? NameSweep(first, second, true).run() : NameSweep(second, first, false).run();
}

// A name's components one by one from its front (`next`) or from its back (`prev`), a run of
// separators counting as one and separators at the end belonging to no component: only as far
// as they are asked for, so that a long name costs what is read of its ends.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s), back_(s.size()) {
    while (back_ > 0 && s_[back_ - 1] == '/') --back_;
  }
  std::string_view next() { return next_component(s_, front_); }
  std::string_view prev() {
    size_t from = back_;
    while (from > 0 && s_[from - 1] != '/') --from;
    std::string_view c = s_.substr(from, back_ - from);
    back_ = from;
    while (back_ > 0 && s_[back_ - 1] == '/') --back_;
    return c;
  }

 private:
  std::string_view s_;
  size_t front_ = 0, back_;
};

// Two names that both hold "..." components, each of them "..." itself.  Either name's "..."
// can take whatever lies between the other's first and last "...", so the rule comes down to
// the two ends: the components agree one by one from the front until either name reaches its
// first "...", and from the back until either reaches its last one, where a last component that
// is exactly "*" (nothing after it) may also stand for no component.  A name whose last
// component is "..." takes any end of the other.  The names are read from their two ends only
// as far as the shorter end goes (either way round, the same).
bool gapped_names_match(std::string_view x, std::string_view y) {
  for (Cursor cx(x), cy(y);;) {
    const std::string_view a = cx.next(), b = cy.next();
    if (a == "..." || b == "...") break;
    if (!component_match(a, b)) return false;
  }
  // The tails aligned at their ends, either name's last component left out when it is a lone "*".
  auto tails = [&](bool skip_x, bool skip_y) {
    Cursor cx(x), cy(y);
    if (skip_x) cx.prev();
    if (skip_y) cy.prev();
    for (;;) {
      const std::string_view a = cx.prev(), b = cy.prev();
      if (a == "..." || b == "...") return true;
      if (!component_match(a, b)) return false;
    }
  };
  auto lone_star = [](std::string_view s) { return s.ends_with("/*"); };
  return tails(false, false) || (lone_star(x) && tails(true, false)) || (lone_star(y) && tails(false, true));
}

bool names_match(std::string_view x, std::string_view y) {
  const Dots dx = dots_of(x), dy = dots_of(y);
  if (dx == Dots::none && dy == Dots::none) return plain_names_match(x, y);
  // Both with "..." only as "..." itself: their ends decide.  One with "...": it leads wherever
  // it begins with "...", so the rule is the placement of its runs.  Both, with a component that
  // only begins with "...": it also leads without standing for other components, and the sweep
  // follows the rule.
  if (dx == Dots::gaps && dy == Dots::gaps) return gapped_names_match(x, y);
  Split sx(dx != Dots::none ? x : y), sy(dx != Dots::none ? y : x);
  if (dx == Dots::none || dy == Dots::none) return GapMatch(sx, sy, false).run();
  return swept_names_match(sx, sy);
}

// The name from its first component: an absolute name without its leading separators.
std::string_view components(T_CONST_STR name) {
  std::string_view s(name);
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

// The caches of the unique subject: the two option handles (NULL until first use and again
// after a change of the option) and the text computed from them.  Guarded by the process mutex.
T_OPTION g_unique_option = nullptr;
T_OPTION g_prefix_option = nullptr;
T_SAFE_STRING g_unique_text{nullptr, 0, 0};
// The text once computed, withdrawn when either option changes (set and cleared under the
// mutex; every send reads it without).  A handle found again by another call does not bring
// back a text computed before the change.
std::atomic<const char *> g_unique_ready{nullptr};

const char *unique_cached() { return g_unique_ready.load(std::memory_order_acquire); }

void cb_invalid_unique(T_PTR, T_CB_DATA, T_PTR) {
  qs::ProcessLock lock;
  g_unique_option = nullptr;
  g_unique_ready.store(nullptr, std::memory_order_release);
}

void cb_invalid_prefix(T_PTR, T_CB_DATA, T_PTR) {
  qs::ProcessLock lock;
  g_prefix_option = nullptr;
  g_unique_ready.store(nullptr, std::memory_order_release);
}

// Looks the option up and makes sure its change callback is registered once.
T_OPTION watch_option(const char *name, T_CB_FUNC func) {
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup(name);
  if (option != nullptr && TutOptionChangeCbLookup(option, func, nullptr) == nullptr) {
    TutOptionChangeCbCreate(option, func, nullptr);
  }
  return option;
}

}  // namespace

namespace qs::ipc {

struct SubjectMatcher::Parts {
  std::string_view comps;  // the name from its first component
  Dots dots;
  std::optional<Split> split;  // taken apart on the first match that needs every component
  explicit Parts(const char *name) : comps(components(name)), dots(dots_of(comps)) {}
  const Split &whole() {
    if (!split) {
      split.emplace(comps);
      if (dots != Dots::none) split->index_gap_runs();
      // A name without "..." is only matched as the other name of GapMatch, whose run
      // searches then go by the places of its components.
      if (dots == Dots::none && !split->stars) split->placeable = true;
      split->prepared = true;
    }
    return *split;
  }
};

SubjectMatcher::SubjectMatcher(const char *name) : name_(name) {}
SubjectMatcher::~SubjectMatcher() = default;

// The choice names_match makes, with this name looked at once and taken apart once at most.
bool SubjectMatcher::matches(const char *other, bool other_first) const {
  if (name_ == nullptr || other == nullptr) return false;
  if (TutStrCmpi(name_, other) == 0) return true;
  if (parts_ == nullptr) parts_ = std::make_unique<Parts>(name_);
  Parts &p = *parts_;
  const std::string_view y = components(other);
  const Dots dy = dots_of(y);
  if (p.dots == Dots::none && dy == Dots::none) return plain_names_match(p.comps, y);
  if (p.dots == Dots::gaps && dy == Dots::gaps) return gapped_names_match(p.comps, y);
  const Split sy(y);
  if (dy == Dots::none) return GapMatch(p.whole(), sy, false).run();
  if (p.dots == Dots::none) return GapMatch(sy, p.whole(), false).run();
  return other_first ? swept_names_match(sy, p.whole()) : swept_names_match(p.whole(), sy);
}

uint64_t subject_match_steps() { return g_steps; }

bool subject_match_by_pairs(const char *name1, const char *name2) {
  return TutStrCmpi(name1, name2) == 0 || pairs_match(components(name1), components(name2));
}

bool subject_match_name(const char *pattern, const char *name) {
  if (pattern == nullptr || name == nullptr) return false;
  if (TutStrCmpi(pattern, name) == 0) return true;
  Split sp(components(pattern)), sn(components(name));
  return GapMatch(sp, sn, true).run();
}

const char *unique_subject_text() {
  if (const char *text = unique_cached()) return text;
  qs::ErrStateGuard keep;
  return TipcSubjectGetUnique();
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcSubjectMatch(T_CONST_STR name1, T_CONST_STR name2, T_BOOL *match_return) {
  if (name1 == nullptr || name2 == nullptr || match_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  bool match = TutStrCmpi(name1, name2) == 0 || names_match(components(name1), components(name2));
  *match_return = match ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_STR TipcSubjectAddDefaultPrefix(T_CONST_STR name, T_SAFE_STRING *result) {
  if (name == nullptr || result == nullptr) return qs::fail<T_STR>(T_ERR_NULL_PTR, nullptr);
  TutSafeStringClear(result);
  if (name[0] == '/') {
    TutSafeStringAppend(result, name);
    return result->str;
  }
  {
    // The prefix goes into the result while the option cannot change.
    qs::ProcessLock lock;
    if (g_prefix_option == nullptr) g_prefix_option = watch_option("default_subject_prefix", cb_invalid_prefix);
    const char *value = nullptr;
    qs::ErrStateGuard keep;
    if (g_prefix_option != nullptr && TutOptionGetStr(g_prefix_option, &value) && value != nullptr) {
      TutSafeStringAppend(result, value);
      if (value[0] == '\0' || value[std::strlen(value) - 1] != '/') TutSafeStringAppend(result, "/");
    }
  }
  TutSafeStringAppend(result, name);
  return result->str;
}

T_STR TipcSubjectGetUnique(void) {
  qs::ProcessLock lock;
  if (const char *text = unique_cached()) return const_cast<T_STR>(text);
  if (g_unique_option == nullptr) g_unique_option = watch_option("unique_subject", cb_invalid_unique);
  if (g_unique_option == nullptr) return qs::fail<T_STR>(T_ERR_DOESNT_EXIST, nullptr);
  // The prefix is watched even when the name is absolute, so that the text computed below
  // serves every later call until one of the two options changes.
  if (g_prefix_option == nullptr) g_prefix_option = watch_option("default_subject_prefix", cb_invalid_prefix);
  const char *value = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TutOptionGetStr(g_unique_option, &value) || value == nullptr) value = "";
  }
  // The option's text is copied first: filling the cache may run code that changes options.
  std::string unique(value);
  if (g_unique_text.str == nullptr) g_unique_text = TutSafeStringCreate();
  if (!unique.empty() && unique[0] == '/') {
    TutSafeStringCopy(&g_unique_text, unique.c_str());
  } else {
    TipcSubjectAddDefaultPrefix(unique.c_str(), &g_unique_text);
  }
  g_unique_ready.store(g_unique_text.str, std::memory_order_release);
  return g_unique_text.str;
}

}  // extern "C"
