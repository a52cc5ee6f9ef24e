/* Directed graphs whose vertices and edges carry the caller's identities, with shortest paths of
 * unit-weight edges from one origin and the first hop towards every vertex.  The srv_graph_change
 * callbacks of a graph report every vertex and edge added or removed. */
#ifndef QSUTIL_GRAPH_H
#define QSUTIL_GRAPH_H

#include "qsutil/types.h"
#include "qsutil/callback.h"

T_EXTERN_C_BEGIN

typedef struct T_GRAPH_STRUCT *T_GRAPH;
typedef struct T_GRAPH_VERTEX_STRUCT *T_GRAPH_VERTEX;
typedef struct T_GRAPH_EDGE_STRUCT *T_GRAPH_EDGE;

/* The distance of a vertex that the origin does not reach. */
#define T_GRAPH_UNREACHED 99999

/* The records are read directly; they are owned by the graph. */
typedef struct T_GRAPH_STRUCT {
  T_GRAPH_VERTEX vertices;      /* the newest vertex */
  T_INT4 vertex_count;
  T_INT4 vertex_add_count;      /* vertices ever added */
  T_GRAPH_VERTEX origin_vertex; /* origin of the last computation, NULL once the graph changed */
} T_GRAPH_STRUCT;

typedef struct T_GRAPH_VERTEX_STRUCT {
  T_GRAPH_VERTEX prev; /* the next newer vertex */
  T_GRAPH_VERTEX next; /* the next older vertex */
  T_PTR vertex_id;
  T_INT4 distance;
  T_BOOL perm;
  T_GRAPH_VERTEX path_predecessor;
  T_GRAPH_VERTEX first_hop_vertex;
  T_GRAPH_EDGE edges; /* the newest outgoing edge */
} T_GRAPH_VERTEX_STRUCT;

typedef struct T_GRAPH_EDGE_STRUCT {
  T_GRAPH_EDGE prev; /* the next newer edge of the same vertex */
  T_GRAPH_EDGE next; /* the next older edge */
  T_PTR edge_id;
  T_INT4 weight;
  T_GRAPH_VERTEX to_vertex;
  T_GRAPH_VERTEX from_vertex;
  T_GRAPH_EDGE back_edge; /* the opposite edge of an undirected pair */
} T_GRAPH_EDGE_STRUCT;

/* The data of a srv_graph_change callback; the object of the call is the graph.  Exactly one
 * of vertex and edge is set. */
typedef struct T_GRAPH_CHANGE_CB_DATA_STRUCT {
  T_CB cb;
  T_BOOL add_flag;
  T_GRAPH_VERTEX vertex;
  T_GRAPH_EDGE edge;
} T_GRAPH_CHANGE_CB_DATA_STRUCT, *T_GRAPH_CHANGE_CB_DATA;

T_GRAPH TutGraphCreate(void);
T_BOOL TutGraphDestroy(T_GRAPH graph);
T_GRAPH_VERTEX TutGraphVertexAdd(T_GRAPH graph, T_PTR vertex_id);
T_BOOL TutGraphVertexRemove(T_GRAPH graph, T_GRAPH_VERTEX vertex);
T_GRAPH_EDGE TutGraphEdgeAdd(T_GRAPH graph, T_GRAPH_VERTEX from, T_GRAPH_VERTEX to, T_PTR edge_id);
T_GRAPH_EDGE TutGraphEdgeUndirectedAdd(T_GRAPH graph, T_GRAPH_VERTEX a, T_GRAPH_VERTEX b, T_PTR edge_id_ab,
                                       T_PTR edge_id_ba);
T_BOOL TutGraphEdgeRemove(T_GRAPH graph, T_GRAPH_EDGE edge);
T_BOOL TutGraphEdgeUndirectedRemove(T_GRAPH graph, T_GRAPH_EDGE edge);
T_GRAPH_VERTEX TutGraphVertexLookup(T_GRAPH graph, T_PTR vertex_id);
T_GRAPH_EDGE TutGraphEdgeLookup(T_GRAPH graph, T_GRAPH_VERTEX from, T_GRAPH_VERTEX to);
T_GRAPH_VERTEX TutGraphVertexGetFirst(T_GRAPH graph);
T_GRAPH_VERTEX TutGraphVertexGetNext(T_GRAPH_VERTEX vertex);
T_GRAPH_EDGE TutGraphEdgeGetFirst(T_GRAPH_VERTEX vertex);
T_GRAPH_EDGE TutGraphEdgeGetNext(T_GRAPH_EDGE edge);
T_BOOL TutGraphSetShortPath(T_GRAPH graph, T_GRAPH_VERTEX origin);
T_GRAPH_VERTEX TutGraphGetFirstHopVertex(T_GRAPH graph, T_GRAPH_VERTEX vertex);
T_CB TutGraphChangeCbCreate(T_GRAPH graph, T_CB_FUNC func, T_PTR arg);
T_CB TutGraphChangeCbLookup(T_GRAPH graph, T_CB_FUNC func, T_PTR arg);
T_BOOL TutGraphDump(T_GRAPH graph, T_OUT_FUNC out);

T_EXTERN_C_END

#endif
