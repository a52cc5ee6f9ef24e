// Subject matching of names as long as a server takes (65,535 bytes) in the shapes that cost a
// matcher the most: two patterns with "..." components, components that only begin with "..."
// ("....", "...a", "...*"), long runs of "*" components between two "...", and a plain name
// against a deep pattern.  Each benchmark matches one pair; the label gives the answer.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "qsipc.h"

namespace {

constexpr size_t kLength = 65535;

// `unit` repeated while the name stays within the longest accepted subject less `room`.
std::string repeated(const std::string &unit, size_t room = 8) {
  std::string s;
  while (s.size() + unit.size() + room <= kLength) s += unit;
  return s;
}

struct Shape {
  const char *label;
  std::string a, b;
};

const std::vector<Shape> &shapes() {
  static const std::vector<Shape> all = [] {
    std::vector<Shape> v;
    const std::string deep = repeated("/.../a");
    v.push_back({"gaps-vs-gaps", "/a" + deep.substr(0, deep.size() - 6) + "/*", deep + "/b"});
    v.push_back({"plain-vs-deep", repeated("/a"), deep + "/b"});
    v.push_back({"dots4-vs-gaps", "/a" + repeated("/.../....", 10) + "/*", repeated("/..../...", 10) + "/b"});
    v.push_back({"dotsa-vs-gaps", repeated("/.../...a", 10), repeated("/...a/...", 10) + "/b"});
    v.push_back({"dotsstar-vs-gaps", repeated("/...*/...", 10) + "/b", "/a" + repeated("/.../...*", 10)});
    v.push_back({"leads-vs-gaps", repeated("/....", 10), repeated("/...", 10) + "/b"});
    v.push_back({"gaps-a-vs-leads-a", repeated("/.../a", 10) + "/....", repeated("/..../a", 10) + "/b"});
    v.push_back({"star-run-vs-plain", "/..." + repeated("/a*", 16) + "/b/...", repeated("/a")});
    // "..." facing components that begin with "...": rows reaching every later column, columns
    // opened one after the other, a new component per row.
    v.push_back({"gaps-a-vs-leads-a-open", repeated("/.../a"), repeated("/..../a")});
    v.push_back({"gaps-dotsa-vs-dotsa-gaps", repeated("/.../...a"), repeated("/...a/...")});
    v.push_back({"gaps-a.../b-vs-leads-a.../b", repeated("/.../a.../b"), repeated("/..../a.../b")});
    std::string gaps_distinct, distinct;
    for (int i = 0; gaps_distinct.size() + 24 <= kLength; ++i) {
      distinct += "/...a" + std::to_string(i);
      gaps_distinct += "/.../...a" + std::to_string(i);
    }
    v.push_back({"gaps-distinct-leads-vs-distinct-leads", gaps_distinct, distinct});
    v.push_back({"gaps-dotsa-b-vs-dotsa-gaps-b", repeated("/.../...a/b"), repeated("/...a/.../b")});
    v.push_back({"dotsstar-a-vs-gaps-a", repeated("/...*/a"), repeated("/.../a")});
    return v;
  }();
  return all;
}

void BM_SubjectMatch(benchmark::State &state) {
  const Shape &shape = shapes()[static_cast<size_t>(state.range(0))];
  T_BOOL result = T_FALSE;
  for (auto _ : state) {
    TipcSubjectMatch(shape.a.c_str(), shape.b.c_str(), &result);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::string(shape.label) + (result ? " (match)" : " (no match)"));
}
BENCHMARK(BM_SubjectMatch)->DenseRange(0, 13)->Unit(benchmark::kMicrosecond);

}  // namespace
