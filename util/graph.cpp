// Directed graphs with unit-weight shortest paths and first hops.
#include "internal.h"

namespace {

// Reports a change to the graph's callbacks.  Callers finish their bookkeeping first, so a
// callback always sees a consistent graph.
void changed(T_GRAPH graph, bool added, T_GRAPH_VERTEX vertex, T_GRAPH_EDGE edge) {
  // The record lives on this stack frame, so a callback must copy what it needs before returning.
  // Every caller fills exactly one of vertex and edge and passes null for the other, which is how
  // a callback tells the two kinds of change apart.
  T_GRAPH_CHANGE_CB_DATA_STRUCT data{nullptr, added ? T_TRUE : T_FALSE, vertex, edge};
  TutCbTypeNumCbCall(T_CB_TYPE_SRV_GRAPH_CHANGE, graph, reinterpret_cast<T_CB_DATA>(&data));
}

// Used by the dump alone: ids are opaque pointers elsewhere, so a graph can be dumped only if its
// ids point to NUL-terminated strings.
const char *id_text(T_PTR id) { return static_cast<const char *>(id); }

// Compares addresses only and never reads through the pointer being tested.
bool has_vertex(T_GRAPH graph, T_GRAPH_VERTEX vertex) {
  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr; v = v->next)
    if (v == vertex) return true;
  return false;
}

// The next vertex to make final: the smallest distance among the vertices not yet final; the
// scan runs from the newest to the oldest and takes a later vertex on equal distance, so the
// oldest of equals wins.
T_GRAPH_VERTEX next_current(T_GRAPH graph) {
  T_GRAPH_VERTEX best = nullptr;
  // Distance 0 belongs to the origin. Vertices still at T_GRAPH_UNREACHED are candidates too, so
  // the search also makes final those the origin cannot reach.
  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr; v = v->next)
    if (!v->perm && v->distance != 0 && (best == nullptr || v->distance <= best->distance)) best = v;
  return best;
}

}  // namespace

extern "C" {

T_GRAPH TutGraphCreate(void) {
  auto graph = static_cast<T_GRAPH>(T_MALLOC(sizeof(T_GRAPH_STRUCT), "graph"));
  graph->vertices = nullptr;
  graph->vertex_count = 0;
  graph->vertex_add_count = 0;
  // A null origin means that no valid path results exist. Adding or removing a vertex or an edge
  // resets it, and TutGraphSetShortPath sets it again; any new operation that changes the
  // structure must reset it too.
  graph->origin_vertex = nullptr;
  return graph;
}

T_BOOL TutGraphDestroy(T_GRAPH graph) {
  if (graph == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_BOOL ok = T_TRUE;
  // Removes the head until the list is empty. This ends even when a removal reports failure,
  // because TutGraphVertexRemove unlinks and frees a non-null vertex in any case.
  while (graph->vertices != nullptr)
    if (!TutGraphVertexRemove(graph, graph->vertices)) ok = T_FALSE;
  // Cleared only after the removals, so that callbacks still hear of each one, and before the
  // graph that serves as their key is freed.
  TutCbTypeNumObjClear(T_CB_TYPE_SRV_GRAPH_CHANGE, graph);
  T_FREE(graph, "graph");
  return ok;
}

// Keeps the id pointer itself, without copying or later freeing it, so the id must outlive the
// vertex. New vertices go to the head of the list, which makes every scan run from newest to
// oldest.
T_GRAPH_VERTEX TutGraphVertexAdd(T_GRAPH graph, T_PTR vertex_id) {
  if (graph == nullptr || vertex_id == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_VERTEX>(nullptr));
  if (TutGraphVertexLookup(graph, vertex_id) != nullptr)
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_GRAPH_VERTEX>(nullptr));
  auto v = static_cast<T_GRAPH_VERTEX>(T_MALLOC(sizeof(T_GRAPH_VERTEX_STRUCT), "vertex"));
  v->prev = nullptr;
  v->next = graph->vertices;
  if (graph->vertices != nullptr) graph->vertices->prev = v;
  graph->vertices = v;
  v->vertex_id = vertex_id;
  v->distance = T_GRAPH_UNREACHED;
  v->perm = T_FALSE;
  v->path_predecessor = nullptr;
  v->first_hop_vertex = nullptr;
  v->edges = nullptr;
  ++graph->vertex_count;
  // Never goes down, unlike vertex_count: three adds and one removal leave 3 here and 2 there.
  ++graph->vertex_add_count;
  graph->origin_vertex = nullptr;
  changed(graph, true, v, nullptr);
  return v;
}

T_BOOL TutGraphVertexRemove(T_GRAPH graph, T_GRAPH_VERTEX vertex) {
  if (graph == nullptr || vertex == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  graph->origin_vertex = nullptr;
  T_BOOL ok = T_TRUE;
  // Its own edges, each with the opposite edge of its pair.
  while (vertex->edges != nullptr) {
    // The head is read afresh each time because the removal below frees it. Removing the opposite
    // edge first is fine for e: it sits in another vertex's list and only clears e's back_edge.
    T_GRAPH_EDGE e = vertex->edges;
    if (e->back_edge != nullptr && !TutGraphEdgeRemove(graph, e->back_edge)) ok = T_FALSE;
    if (!TutGraphEdgeRemove(graph, e)) ok = T_FALSE;
  }
  // One-way edges into it; the old paths are gone as well.
  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr;) {
    T_GRAPH_VERTEX next = v->next;
    v->path_predecessor = nullptr;
    v->first_hop_vertex = nullptr;
    for (T_GRAPH_EDGE e = v->edges; e != nullptr; e = e->next) {
      if (e->to_vertex == vertex) {
        // Paired edges went in the loop above, so what still points here must be one-way.
        QS_EXPECT(e->back_edge == nullptr, "edge->back_edge == NULL");
        if (!TutGraphEdgeRemove(graph, e)) ok = T_FALSE;
        // TutGraphEdgeAdd refuses a second edge between the same two vertices in the same
        // direction, so there is no other match. Going on would also read the edge just freed.
        break;
      }
    }
    v = next;
  }
  if (vertex->prev != nullptr) vertex->prev->next = vertex->next;
  else graph->vertices = vertex->next;
  if (vertex->next != nullptr) vertex->next->prev = vertex->prev;
  --graph->vertex_count;
  // The vertex is already out of the list and the count but still allocated, so callbacks can read
  // its id; the pointer is dead once they return.
  changed(graph, false, vertex, nullptr);
  T_FREE(vertex, "vertex");
  return ok;
}

// Both vertices must belong to this graph; only nulls and an existing edge in the same direction
// are rejected. The edge is owned by the list of its from vertex, and edge_id may be null.
T_GRAPH_EDGE TutGraphEdgeAdd(T_GRAPH graph, T_GRAPH_VERTEX from, T_GRAPH_VERTEX to, T_PTR edge_id) {
  if (graph == nullptr || from == nullptr || to == nullptr)
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_EDGE>(nullptr));
  if (TutGraphEdgeLookup(graph, from, to) != nullptr)
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_GRAPH_EDGE>(nullptr));
  auto e = static_cast<T_GRAPH_EDGE>(T_MALLOC(sizeof(T_GRAPH_EDGE_STRUCT), "edge"));
  e->prev = nullptr;
  e->next = from->edges;
  if (from->edges != nullptr) from->edges->prev = e;
  from->edges = e;
  e->edge_id = edge_id;
  // With every weight 1, a distance is the number of edges on the path.
  e->weight = 1;
  e->to_vertex = to;
  e->from_vertex = from;
  e->back_edge = nullptr;
  graph->origin_vertex = nullptr;
  changed(graph, true, nullptr, e);
  return e;
}

// Builds the pair from two one-way edges and links them last, so callbacks for either add see a
// null back_edge.
T_GRAPH_EDGE TutGraphEdgeUndirectedAdd(T_GRAPH graph, T_GRAPH_VERTEX a, T_GRAPH_VERTEX b, T_PTR edge_id_ab,
                                       T_PTR edge_id_ba) {
  T_GRAPH_EDGE ab = TutGraphEdgeAdd(graph, a, b, edge_id_ab);
  if (ab == nullptr) return nullptr;
  T_GRAPH_EDGE ba = TutGraphEdgeAdd(graph, b, a, edge_id_ba);
  if (ba == nullptr) {
    // The second add fails if b to a already exists, or if a and b are the same vertex, since the
    // first add then made that very edge. The first edge is taken back, and the saved error keeps
    // the reason for the failure from being overwritten by the removal or its callbacks. Callbacks
    // have then seen an add and a remove.
    T_ERR_STATE err;
    TutErrNumSave(&err);
    TutGraphEdgeRemove(graph, ab);
    TutErrNumRestore(&err);
    return nullptr;
  }
  ab->back_edge = ba;
  ba->back_edge = ab;
  return ab;
}

T_BOOL TutGraphEdgeRemove(T_GRAPH graph, T_GRAPH_EDGE edge) {
  if (graph == nullptr || edge == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_GRAPH_VERTEX from = edge->from_vertex;
  if (edge->prev != nullptr) edge->prev->next = edge->next;
  else from->edges = edge->next;
  if (edge->next != nullptr) edge->next->prev = edge->prev;
  graph->origin_vertex = nullptr;
  // Called after unlinking but before the pair link is cut, so a callback can still follow
  // back_edge.
  changed(graph, false, nullptr, edge);
  // The opposite edge, if any, stays; it must not keep pointing at a freed edge.
  if (edge->back_edge != nullptr && edge->back_edge->back_edge == edge) edge->back_edge->back_edge = nullptr;
  T_FREE(edge, "edge");
  return T_TRUE;
}

T_BOOL TutGraphEdgeUndirectedRemove(T_GRAPH graph, T_GRAPH_EDGE edge) {
  if (graph == nullptr || edge == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (edge->back_edge == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The opposite edge goes first; that clears this edge's back_edge but leaves the edge itself
  // valid for the next call.
  T_BOOL ok = TutGraphEdgeRemove(graph, edge->back_edge);
  // The removal stands left of && so that it runs even when the first one failed.
  return TutGraphEdgeRemove(graph, edge) && ok ? T_TRUE : T_FALSE;
}

// Ids match by pointer, not by text: two equal strings at different addresses are two vertices. A
// miss returns null without going through qs::fail.
T_GRAPH_VERTEX TutGraphVertexLookup(T_GRAPH graph, T_PTR vertex_id) {
  if (graph == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_VERTEX>(nullptr));
  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr; v = v->next)
    if (v->vertex_id == vertex_id) return v;
  return nullptr;
}

T_GRAPH_EDGE TutGraphEdgeLookup(T_GRAPH graph, T_GRAPH_VERTEX from, T_GRAPH_VERTEX to) {
  if (graph == nullptr || from == nullptr || to == nullptr)
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_EDGE>(nullptr));
  for (T_GRAPH_EDGE e = from->edges; e != nullptr; e = e->next)
    if (e->to_vertex == to) return e;
  return nullptr;
}

T_GRAPH_VERTEX TutGraphVertexGetFirst(T_GRAPH graph) {
  if (graph == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_VERTEX>(nullptr));
  return graph->vertices;
}

// When removing vertices during a walk, fetch the next one before removing the current one.
T_GRAPH_VERTEX TutGraphVertexGetNext(T_GRAPH_VERTEX vertex) {
  if (vertex == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_VERTEX>(nullptr));
  return vertex->next;
}

T_GRAPH_EDGE TutGraphEdgeGetFirst(T_GRAPH_VERTEX vertex) {
  if (vertex == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_EDGE>(nullptr));
  return vertex->edges;
}

T_GRAPH_EDGE TutGraphEdgeGetNext(T_GRAPH_EDGE edge) {
  if (edge == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_EDGE>(nullptr));
  return edge->next;
}

// Dijkstra's algorithm with a linear scan in place of a queue, followed by a pass that derives the
// first hops. The results stay in the vertices until the next change to the graph.
T_BOOL TutGraphSetShortPath(T_GRAPH graph, T_GRAPH_VERTEX origin) {
  if (graph == nullptr || origin == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (graph->vertices == nullptr) return qs::fail(T_ERR_VAL_UNKNOWN, T_FALSE);
  // A lone vertex has no paths: the call succeeds without looking at origin, and
  // TutGraphGetFirstHopVertex then answers T_ERR_VAL_UNKNOWN.
  if (graph->vertex_count == 1) {
    graph->origin_vertex = nullptr;
    return T_TRUE;
  }
  if (!has_vertex(graph, origin)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  graph->origin_vertex = origin;
  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr; v = v->next) {
    v->distance = T_GRAPH_UNREACHED;
    v->perm = T_FALSE;
    v->path_predecessor = nullptr;
    v->first_hop_vertex = nullptr;
  }
  origin->distance = 0;

  T_INT4 final_count = 0;
  for (T_GRAPH_VERTEX cur = origin; cur != nullptr; cur = next_current(graph)) {
    cur->perm = T_TRUE;
    // Once the last vertex is final, its edges cannot shorten anything.
    if (++final_count == graph->vertex_count) break;
    for (T_GRAPH_EDGE e = cur->edges; e != nullptr; e = e->next) {
      T_GRAPH_VERTEX to = e->to_vertex;
      // Strictly less, so the first of equal paths stays. With edges O-A, O-B, A-D and B-D and A
      // older than B, A becomes final first and gives D distance 2; B offers 2 as well and changes
      // nothing, so D is reached through A.
      if (cur->distance + e->weight < to->distance) {
        to->distance = cur->distance + e->weight;
        to->path_predecessor = cur;
      }
    }
  }

  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr; v = v->next) {
    // The origin and unreached vertices keep a null first hop.
    if (v == origin || v->path_predecessor == nullptr) continue;
    // Walks back until the vertex right after the origin. For the path O, A, C, E, the walk from E
    // passes C and stops at A, whose predecessor is O.
    T_GRAPH_VERTEX hop = v;
    while (hop->path_predecessor != origin) hop = hop->path_predecessor;
    v->first_hop_vertex = hop;
  }
  return T_TRUE;
}

T_GRAPH_VERTEX TutGraphGetFirstHopVertex(T_GRAPH graph, T_GRAPH_VERTEX vertex) {
  if (graph == nullptr || vertex == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_GRAPH_VERTEX>(nullptr));
  if (graph->origin_vertex == nullptr) return qs::fail(T_ERR_VAL_UNKNOWN, static_cast<T_GRAPH_VERTEX>(nullptr));
  // Null here, without an error being set, means that the vertex is the origin or cannot be
  // reached from it.
  return vertex->first_hop_vertex;
}

T_CB TutGraphChangeCbCreate(T_GRAPH graph, T_CB_FUNC func, T_PTR arg) {
  if (graph == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  // The callback type is obtained on demand here, whereas the lookup below reports
  // T_ERR_DOESNT_EXIST when it is not there.
  T_CB_TYPE type = qs::cb_type_ensure(T_CB_TYPE_SRV_GRAPH_CHANGE, "srv_graph_change", T_CB_NO_GLOBALS, T_CB_INDIRECT);
  if (type == nullptr) return nullptr;
  return TutCbTypeCbCreate(type, graph, func, arg);
}

T_CB TutGraphChangeCbLookup(T_GRAPH graph, T_CB_FUNC func, T_PTR arg) {
  if (graph == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_TYPE type = TutCbTypeNumLookup(T_CB_TYPE_SRV_GRAPH_CHANGE);
  if (type == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbTypeCbLookup(type, graph, func, arg);
}

T_BOOL TutGraphDump(T_GRAPH graph, T_OUT_FUNC out) {
  if (graph == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("*************************************\n");
  out("TutGraphDump: Dumping graph\n");
  // The casts matter: variadic arguments are not converted to match %ld.
  out("   Vertex count = %ld \n", static_cast<long>(graph->vertex_count));
  out("   Vertex add count = %ld \n", static_cast<long>(graph->vertex_add_count));
  if (graph->origin_vertex != nullptr) out("   Origin vertex  = |%s|\n", id_text(graph->origin_vertex->vertex_id));
  else out("   Origin vertex  = %p \n", static_cast<void *>(nullptr));
  out("*************************************\n");
  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr; v = v->next) {
    out("\n*** Vertex |%s| *** \n", id_text(v->vertex_id));
    out("  distance = %ld \n", static_cast<long>(v->distance));
    out("  perm = %ld \n", static_cast<long>(v->perm));
    if (v->path_predecessor != nullptr) out("  path predecessor =  |%s|\n", id_text(v->path_predecessor->vertex_id));
    else out("  path_predecessor = %p \n", static_cast<void *>(nullptr));
    if (v->first_hop_vertex != nullptr) out("  first hop = |%s|\n", id_text(v->first_hop_vertex->vertex_id));
    else out("  first hop = %p \n", static_cast<void *>(nullptr));
    for (T_GRAPH_EDGE e = v->edges; e != nullptr; e = e->next) {
      out("  ** edge <%s,%s>  ", id_text(e->from_vertex->vertex_id), id_text(e->to_vertex->vertex_id));
      out("  weight = %ld \n", static_cast<long>(e->weight));
    }
  }
  out("\nTutGraphDump: Done.\n");
  out("*************************************\n\n");
  return T_TRUE;
}

}  // extern "C"
