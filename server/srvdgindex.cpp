// An index of each project's subjects by their components: a tree with one branch per
// component, in which a wildcard component is a branch like any other.  A name walked through it
// reaches the subjects that may match it (every one that does, and few that do not), so a new
// subject is linked after matching only those instead of every subject of the project, and a
// message to a name without a subject record is routed the same way.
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

// The components of a name as the matcher splits them: after the leading separators, the runs
// between separators (a run of separators counts as one).
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  while (i < s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

bool has_star(std::string_view c) { return c.find('*') != std::string_view::npos; }
bool leads(std::string_view c) { return c.substr(0, 3) == "..."; }

// Whether two components may match: never false when the matcher says they do.
bool may_match(std::string_view a, std::string_view b) {
  if (has_star(a) && has_star(b)) return true;
  if (!has_star(a) && !has_star(b)) return folded(a) == folded(b);
  // One pattern against a plain component: the matcher decides, on one component only.
  T_BOOL match = T_FALSE;
  std::string x(a), y(b);
  return TipcSubjectMatch(x.c_str(), y.c_str(), &match) && match;
}

struct Node {
  std::string key;  // the component, case folded
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  std::vector<Node *> wild;  // children whose component holds "*" or begins with "..."
  std::vector<T_SRV_SUBJECT> here;  // subjects whose last component this is
  Node *parent = nullptr;
};

struct Index {
  Node root;
  std::unordered_map<T_SRV_SUBJECT, std::pair<Node *, uint64_t>> where;  // node, creation number
  uint64_t next = 0;
};

std::unordered_map<T_SRV_PROJECT, std::unique_ptr<Index>> &indexes() {
  static std::unordered_map<T_SRV_PROJECT, std::unique_ptr<Index>> map;
  return map;
}

void collect_all(const Node *node, std::vector<T_SRV_SUBJECT> &out) {
  out.insert(out.end(), node->here.begin(), node->here.end());
  for (const auto &[key, child] : node->children) collect_all(child.get(), out);
}

// The subjects under `node` that may match the components from `i` on.
void walk(const Node *node, const std::vector<std::string_view> &comps, size_t i, std::vector<T_SRV_SUBJECT> &out) {
  // A subject's "..." here may stand for any number of the components left.
  for (const Node *child : node->wild)
    if (leads(child->key)) collect_all(child, out);
  if (i == comps.size()) {
    out.insert(out.end(), node->here.begin(), node->here.end());
    // A lone "*" at the end of a subject matches nothing more.
    auto star = node->children.find("*");
    if (star != node->children.end()) out.insert(out.end(), star->second->here.begin(), star->second->here.end());
    return;
  }
  std::string_view c = comps[i];
  if (leads(c)) {
    collect_all(node, out);
    return;
  }
  if (i + 1 == comps.size() && c == "*") out.insert(out.end(), node->here.begin(), node->here.end());
  if (has_star(c)) {
    for (const auto &[key, child] : node->children)
      if (!leads(key) && may_match(c, key)) walk(child.get(), comps, i + 1, out);
    return;
  }
  auto exact = node->children.find(folded(c));
  if (exact != node->children.end()) walk(exact->second.get(), comps, i + 1, out);
  for (const Node *child : node->wild)
    if (!leads(child->key) && may_match(child->key, c)) walk(child, comps, i + 1, out);
}

}  // namespace

namespace qs::srv {

void subject_index_add(T_SRV_SUBJECT subject) {
  auto &slot = indexes()[subject->app];
  if (slot == nullptr) slot = std::make_unique<Index>();
  Node *node = &slot->root;
  for (std::string_view c : components(subject->name)) {
    std::string key = folded(c);
    auto &child = node->children[key];
    if (child == nullptr) {
      child = std::make_unique<Node>();
      child->key = key;
      child->parent = node;
      if (has_star(key) || leads(key)) node->wild.push_back(child.get());
    }
    node = child.get();
  }
  node->here.push_back(subject);
  slot->where[subject] = {node, slot->next++};
}

void subject_index_remove(T_SRV_SUBJECT subject) {
  auto it = indexes().find(subject->app);
  if (it == indexes().end()) return;
  Index &index = *it->second;
  auto at = index.where.find(subject);
  if (at == index.where.end()) return;
  Node *node = at->second.first;
  index.where.erase(at);
  node->here.erase(std::remove(node->here.begin(), node->here.end(), subject), node->here.end());
  // Branches that lead to no subject any more go.
  while (node->parent != nullptr && node->here.empty() && node->children.empty()) {
    Node *parent = node->parent;
    parent->wild.erase(std::remove(parent->wild.begin(), parent->wild.end(), node), parent->wild.end());
    parent->children.erase(node->key);
    node = parent;
  }
  if (index.where.empty()) indexes().erase(it);
}

void subject_index_candidates(T_SRV_PROJECT project, const char *name, std::vector<T_SRV_SUBJECT> &out) {
  out.clear();
  auto it = indexes().find(project);
  if (it == indexes().end()) return;
  walk(&it->second->root, components(name), 0, out);
  // Once each, in the order of their creation.
  const auto &where = it->second->where;
  std::sort(out.begin(), out.end(),
            [&](T_SRV_SUBJECT a, T_SRV_SUBJECT b) { return where.at(a).second < where.at(b).second; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace qs::srv
