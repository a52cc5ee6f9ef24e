// Graphs: shortest paths, first hops, changes and their callbacks, the dump.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

T_PTR id(const char *name) { return const_cast<char *>(name); }

// How %p prints a null pointer differs between C libraries, so the expected text is produced with
// the same conversion.
std::string nil_text() {
  char b[32];
  std::snprintf(b, sizeof b, "%p", static_cast<void *>(nullptr));
  return b;
}
// Vertex ids in these tests point to C strings. A missing vertex becomes "-", which lets the
// tables spell out an absent predecessor or hop.
std::string name_of(T_GRAPH_VERTEX v) { return v == nullptr ? "-" : static_cast<const char *>(v->vertex_id); }

struct Change {
  bool added;
  std::string what;  // a vertex name, or "from>to" for an edge
  bool operator==(const Change &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Change &c) { return os << (c.added ? "+" : "-") << c.what; }

// A change concerns either a vertex or an edge, so exactly one of the two pointers may be set. The
// names are copied into strings during the call, because the records are read after a removed
// vertex or edge is gone.
void record_change(T_PTR graph, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_GRAPH_CHANGE_CB_DATA>(data);
  EXPECT_TRUE((d->vertex == nullptr) != (d->edge == nullptr));
  std::string what = d->vertex != nullptr ? name_of(d->vertex)
                                          : name_of(d->edge->from_vertex) + ">" + name_of(d->edge->to_vertex);
  static_cast<std::vector<Change> *>(arg)->push_back({d->add_flag != 0, what});
}

class GraphTest : public QsTest {
 protected:
  void TearDown() override {
    if (graph_ != nullptr) {
      EXPECT_TRUE(TutGraphDestroy(graph_));
    }
    QsTest::TearDown();
  }
  // The graph is created on first use, and again after drop_graph has cleared the pointer, which
  // gives each case of a table a graph of its own.
  T_GRAPH graph() {
    if (graph_ == nullptr) graph_ = TutGraphCreate();
    return graph_;
  }
  // Vertex identities are compared by address: every name has one stable copy.
  T_PTR intern(const std::string &name) { return id(names_.insert(name).first->c_str()); }
  // An unknown name is added, which changes the graph and discards the origin of the shortest
  // paths. Where a computed path has to survive, ask only for names already present.
  T_GRAPH_VERTEX v(const std::string &name) {
    T_GRAPH_VERTEX x = TutGraphVertexLookup(graph(), intern(name));
    return x != nullptr ? x : TutGraphVertexAdd(graph(), intern(name));
  }
  // New vertices are added in the order the names are given.
  void link(const std::string &a, const std::string &b) {
    // The two initializers run from left to right, so a is added before b. As arguments of the
    // call below they would have no guaranteed order.
    T_GRAPH_VERTEX va = v(a), vb = v(b);
    ASSERT_NE(TutGraphEdgeUndirectedAdd(graph(), va, vb, nullptr, nullptr), nullptr);
  }
  void arc(const std::string &a, const std::string &b) {
    T_GRAPH_VERTEX va = v(a), vb = v(b);
    ASSERT_NE(TutGraphEdgeAdd(graph(), va, vb, nullptr), nullptr);
  }
  void drop_graph() {
    EXPECT_TRUE(TutGraphDestroy(graph_));
    graph_ = nullptr;
  }

  // TearDown destroys the graph while its callbacks still point here, so a vector local to a test
  // body would already be gone.
  std::vector<Change> seen;  // outlives the fixture's graph

 private:
  T_GRAPH graph_ = nullptr;
  // Elements of a std::set never move, so the character pointers handed out as ids stay valid
  // while further names are added.
  std::set<std::string> names_;
};

TEST_F(GraphTest, EmptyAndOneVertexGraphs) {
  T_GRAPH_VERTEX_STRUCT stranger{};
  // A vertex unknown to the graph fails with 12. The lone vertex is accepted, yet no origin is
  // recorded, so asking for a first hop afterwards fails with 12 as well.
  EXPECT_FALSE(TutGraphSetShortPath(graph(), &stranger));
  EXPECT_EQ(TutErrNumGet(), 12);
  T_GRAPH_VERTEX a = v("a");
  EXPECT_TRUE(TutGraphSetShortPath(graph(), a));
  EXPECT_EQ(graph()->origin_vertex, nullptr);
  EXPECT_EQ(TutGraphGetFirstHopVertex(graph(), a), nullptr);
  EXPECT_EQ(TutErrNumGet(), 12);
}

// Small fixed graphs: vertices are added in the order they first appear, edges are
// undirected ("a-b") or one-way ("a>b"); per vertex the distance, predecessor and first hop.
TEST_F(GraphTest, ShortestPathsAndFirstHops) {
  struct Expect {
    // A distance of 99999 stands for a vertex the origin cannot reach; its predecessor and hop are
    // then absent.
    T_INT4 distance;
    const char *pred, *hop;
  };
  // The two diamonds have the same edges and differ only in vertex order, which decides whether d
  // is reached through b or c. In the shortcut graph d is 3 steps away through b and c but 2
  // through e, so e becomes its predecessor and hop.
  struct Case {
    const char *name;
    std::vector<const char *> vertices;
    std::vector<std::string> edges;
    const char *origin;
    std::map<std::string, Expect> want;
  } cases[] = {
      {"path", {"a", "b", "c"}, {"a-b", "b-c"}, "a",
       {{"a", {0, "-", "-"}}, {"b", {1, "a", "b"}}, {"c", {2, "b", "b"}}}},
      {"path from the middle", {"a", "b", "c"}, {"a-b", "b-c"}, "b",
       {{"a", {1, "b", "a"}}, {"b", {0, "-", "-"}}, {"c", {1, "b", "c"}}}},
      // Two routes of equal length to d: the older middle vertex is made final first.
      {"diamond, b older", {"a", "b", "c", "d"}, {"a-b", "a-c", "b-d", "c-d"}, "a",
       {{"b", {1, "a", "b"}}, {"c", {1, "a", "c"}}, {"d", {2, "b", "b"}}}},
      {"diamond, c older", {"a", "c", "b", "d"}, {"a-b", "a-c", "b-d", "c-d"}, "a",
       {{"b", {1, "a", "b"}}, {"c", {1, "a", "c"}}, {"d", {2, "c", "c"}}}},
      {"shortcut wins", {"a", "b", "c", "d", "e"}, {"a-b", "b-c", "c-d", "d-e", "a-e"}, "a",
       {{"c", {2, "b", "b"}}, {"d", {2, "e", "e"}}, {"e", {1, "a", "e"}}}},
      {"unreached", {"a", "b", "x", "y"}, {"a-b", "x-y"}, "a",
       {{"b", {1, "a", "b"}}, {"x", {99999, "-", "-"}}, {"y", {99999, "-", "-"}}}},
      {"one-way edges", {"a", "b", "c"}, {"a>b", "b>c", "c>a"}, "b",
       {{"a", {2, "c", "c"}}, {"b", {0, "-", "-"}}, {"c", {1, "b", "c"}}}},
      {"against the arrow", {"a", "b"}, {"a>b"}, "b", {{"a", {99999, "-", "-"}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The vertices are added before any edge, because the edge helpers would otherwise add them in
    // the order of the edges.
    for (const char *n : c.vertices) v(n);
    for (const auto &e : c.edges) {
      // Vertex names are one letter long, so character 1 is the separator: "a-b" splits into "a"
      // and "b".
      if (e[1] == '-') link(e.substr(0, 1), e.substr(2, 1));
      else arc(e.substr(0, 1), e.substr(2, 1));
    }
    ASSERT_TRUE(TutGraphSetShortPath(graph(), v(c.origin)));
    EXPECT_EQ(graph()->origin_vertex, v(c.origin));
    for (const auto &[n, w] : c.want) {
      T_GRAPH_VERTEX x = TutGraphVertexLookup(graph(), intern(n));
      ASSERT_NE(x, nullptr) << n;
      EXPECT_EQ(x->distance, w.distance) << n;
      EXPECT_EQ(name_of(x->path_predecessor), w.pred) << n;
      // Any older error is cleared, so that a leftover number cannot be mistaken for a failure of
      // the hop lookup.
      TutErrNumSet(0);
      EXPECT_EQ(name_of(TutGraphGetFirstHopVertex(graph(), x)), w.hop) << n;
      EXPECT_EQ(TutErrNumGet(), 0) << n;  // a missing hop is no failure
    }
    drop_graph();
  }
}

TEST_F(GraphTest, ChangesForgetTheOrigin) {
  link("a", "b");
  // The steps build on each other: c is added, gets an edge to a, loses it and is removed, so
  // their order matters. In the edge steps c is already present, so only the edge changes.
  struct Case {
    const char *name;
    std::function<void()> change;
  } cases[] = {
      {"vertex added", [&] { v("c"); }},
      {"edge added", [&] { arc("c", "a"); }},
      {"edge removed", [&] { TutGraphEdgeRemove(graph(), TutGraphEdgeLookup(graph(), v("c"), v("a"))); }},
      {"vertex removed", [&] { TutGraphVertexRemove(graph(), v("c")); }},
  };
  for (auto &c : cases) {
    ASSERT_TRUE(TutGraphSetShortPath(graph(), v("a")));
    EXPECT_EQ(TutGraphGetFirstHopVertex(graph(), v("b")), v("b")) << c.name;
    c.change();
    EXPECT_EQ(TutGraphGetFirstHopVertex(graph(), v("b")), nullptr) << c.name;
    EXPECT_EQ(TutErrNumGet(), 12) << c.name;
  }
}

TEST_F(GraphTest, DuplicatesAreRefused) {
  T_GRAPH_VERTEX a = v("a"), b = v("b");
  EXPECT_EQ(TutGraphVertexAdd(graph(), intern("a")), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  T_PTR ab_id = intern("ab");
  ASSERT_NE(TutGraphEdgeAdd(graph(), a, b, ab_id), nullptr);
  EXPECT_EQ(TutGraphEdgeAdd(graph(), a, b, id("ab2")), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  // b to a is free, but a to b is not: the pair is refused as a whole.
  TutGraphChangeCbCreate(graph(), record_change, &seen);
  // The direction b to a is added first and taken back when the other is refused, so a listener
  // sees both events. The existing edge keeps its id.
  EXPECT_EQ(TutGraphEdgeUndirectedAdd(graph(), b, a, id("ba"), id("ab3")), nullptr);
  EXPECT_EQ(TutErrNumGet(), 6);
  EXPECT_EQ(TutGraphEdgeLookup(graph(), b, a), nullptr);
  EXPECT_EQ(seen, (std::vector<Change>{{true, "b>a"}, {false, "b>a"}}));
  EXPECT_EQ(TutGraphEdgeLookup(graph(), a, b)->edge_id, ab_id);
  EXPECT_EQ(graph()->vertex_count, 2);
  EXPECT_EQ(graph()->vertex_add_count, 2);
}

TEST_F(GraphTest, UndirectedPairs) {
  T_GRAPH_VERTEX a = v("a"), b = v("b"), c = v("c");
  T_PTR ba_id = intern("ba");
  T_GRAPH_EDGE ab = TutGraphEdgeUndirectedAdd(graph(), a, b, intern("ab"), ba_id);
  ASSERT_NE(ab, nullptr);
  T_GRAPH_EDGE ba = TutGraphEdgeLookup(graph(), b, a);
  ASSERT_NE(ba, nullptr);
  EXPECT_EQ(ab->back_edge, ba);
  EXPECT_EQ(ba->back_edge, ab);
  EXPECT_EQ(ab->weight, 1);
  EXPECT_EQ(ab->from_vertex, a);
  EXPECT_EQ(ab->to_vertex, b);
  EXPECT_EQ(ba->edge_id, ba_id);

  T_GRAPH_EDGE one_way = TutGraphEdgeAdd(graph(), a, c, nullptr);
  // An edge without a partner is refused. For a pair either half will do: passing ba removes ab
  // too.
  EXPECT_FALSE(TutGraphEdgeUndirectedRemove(graph(), one_way));
  EXPECT_EQ(TutErrNumGet(), 7);
  EXPECT_TRUE(TutGraphEdgeUndirectedRemove(graph(), ba));
  EXPECT_EQ(TutGraphEdgeLookup(graph(), a, b), nullptr);
  EXPECT_EQ(TutGraphEdgeLookup(graph(), b, a), nullptr);

  // Removing one edge of a pair alone leaves the other without a partner.
  ab = TutGraphEdgeUndirectedAdd(graph(), a, b, nullptr, nullptr);
  ba = TutGraphEdgeLookup(graph(), b, a);
  EXPECT_TRUE(TutGraphEdgeRemove(graph(), ab));
  EXPECT_EQ(ba->back_edge, nullptr);
}

TEST_F(GraphTest, RemovingAVertexRemovesEveryEdgeThatTouchesIt) {
  T_CB cb = TutGraphChangeCbCreate(graph(), record_change, &seen);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(TutGraphChangeCbLookup(graph(), record_change, &seen), cb);
  link("v", "b");
  arc("c", "v");
  arc("v", "d");
  link("b", "c");
  // Paths are computed first so that predecessors and hops are filled in; the loop below checks
  // that the removal clears them. The record is then emptied of the events from building the
  // graph.
  ASSERT_TRUE(TutGraphSetShortPath(graph(), v("b")));
  seen.clear();
  EXPECT_TRUE(TutGraphVertexRemove(graph(), v("v")));
  // Its own edges newest first, each pair's far edge before the near one; then the one-way
  // edges into it; then the vertex.
  EXPECT_EQ(seen, (std::vector<Change>{{false, "v>d"}, {false, "b>v"}, {false, "v>b"}, {false, "c>v"}, {false, "v"}}));
  EXPECT_EQ(graph()->vertex_count, 3);
  // The add count is a running total: four vertices were added, and the removal lowers only
  // vertex_count.
  EXPECT_EQ(graph()->vertex_add_count, 4);
  for (T_GRAPH_VERTEX x = TutGraphVertexGetFirst(graph()); x != nullptr; x = TutGraphVertexGetNext(x)) {
    EXPECT_EQ(x->path_predecessor, nullptr);
    EXPECT_EQ(x->first_hop_vertex, nullptr);
    for (T_GRAPH_EDGE e = TutGraphEdgeGetFirst(x); e != nullptr; e = TutGraphEdgeGetNext(e))
      EXPECT_NE(name_of(e->to_vertex), "v");
  }
  EXPECT_NE(TutGraphEdgeLookup(graph(), v("b"), v("c")), nullptr);
}

TEST_F(GraphTest, IterationRunsFromNewestToOldest) {
  arc("a", "b");
  arc("a", "c");
  arc("a", "d");
  std::vector<std::string> vertices, edges;
  for (T_GRAPH_VERTEX x = TutGraphVertexGetFirst(graph()); x != nullptr; x = TutGraphVertexGetNext(x))
    vertices.push_back(name_of(x));
  for (T_GRAPH_EDGE e = TutGraphEdgeGetFirst(v("a")); e != nullptr; e = TutGraphEdgeGetNext(e))
    edges.push_back(name_of(e->to_vertex));
  // The vertices were created in the order a, b, c, d, and both lists come back reversed.
  EXPECT_EQ(vertices, (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(edges, (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_EQ(TutGraphVertexGetFirst(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(GraphTest, DestroyReportsEveryRemoval) {
  TutGraphChangeCbCreate(graph(), record_change, &seen);
  link("a", "b");
  seen.clear();
  drop_graph();
  // The newer vertex b goes first: the far edge a>b is reported before b>a, then b itself. By then
  // a has no edges left, so only its own removal follows.
  EXPECT_EQ(seen, (std::vector<Change>{{false, "a>b"}, {false, "b>a"}, {false, "b"}, {false, "a"}}));
  // The callbacks went with the graph: a new graph starts without any.
  T_GRAPH g = TutGraphCreate();
  EXPECT_EQ(TutGraphChangeCbLookup(g, record_change, &seen), nullptr);
  EXPECT_EQ(TutErrNumGet(), 8);
  TutGraphDestroy(g);
}

TEST_F(GraphTest, ChangeCbLookupBeforeTheTypeExists) {
  // The callback type comes into being with the first TutGraphChangeCbCreate, so the lookup before
  // it needs a process where no test has made one. Exit codes 1 to 4 tell which check failed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts from a fresh process
  EXPECT_EXIT(
      {
        T_GRAPH g = TutGraphCreate();
        int x = 0;
        if (TutGraphChangeCbLookup(g, record_change, &x) != nullptr || TutErrNumGet() != 8) std::exit(1);
        T_CB_TYPE type = TutCbTypeNumLookup(-105);
        if (type != nullptr) std::exit(2);
        std::vector<Change> seen;
        TutGraphChangeCbCreate(g, record_change, &seen);
        type = TutCbTypeNumLookup(-105);
        const char *name = nullptr;
        T_INT4 glob = -1;
        TutCbTypeGetName(type, &name);
        TutCbTypeGetGlobFlag(type, &glob);
        if (std::string(name) != "srv_graph_change" || glob != 1) std::exit(3);
        TutGraphVertexAdd(g, id("q"));
        if (seen != std::vector<Change>{{true, "q"}}) std::exit(4);
        TutGraphDestroy(g);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(GraphTest, Dump) {
  link("a", "b");
  ASSERT_TRUE(TutGraphSetShortPath(graph(), v("a")));
  OutputCapture out;
  EXPECT_TRUE(TutGraphDump(graph(), TutOut));
  const std::string stars = "*************************************\n";
  std::string nil = nil_text();
  // The newest vertex, b, is printed first. A missing predecessor or hop appears as a raw pointer
  // followed by a space, and the label is then path_predecessor with an underscore, so the two
  // blocks differ in wording.
  EXPECT_EQ(out.text(), stars + "TutGraphDump: Dumping graph\n   Vertex count = 2 \n   Vertex add count = 2 \n"
                                "   Origin vertex  = |a|\n" +
                            stars +
                            "\n*** Vertex |b| *** \n  distance = 1 \n  perm = 1 \n  path predecessor =  |a|\n"
                            "  first hop = |b|\n  ** edge <b,a>    weight = 1 \n"
                            "\n*** Vertex |a| *** \n  distance = 0 \n  perm = 1 \n  path_predecessor = " +
                            nil + " \n  first hop = " + nil + " \n  ** edge <a,b>    weight = 1 \n" +
                            "\nTutGraphDump: Done.\n" + stars + "\n");
  // Adding a vertex discards the origin, so the second dump has to print it as a null pointer.
  v("c");
  out.clear();
  TutGraphDump(graph(), TutOut);
  EXPECT_NE(out.text().find("   Origin vertex  = " + nil + " \n"), std::string::npos);
}

}  // namespace
