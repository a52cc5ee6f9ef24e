/* Intrusive linked lists, stacks, front/rear queues, deques and the pointer queue.
 *
 * Lists, stacks, queues and deques are intrusive: the caller's records are the nodes and begin
 * with the container's link words (one `next` word; for a deque `prev`, then `next`).  The
 * pointer stack, pointer deque and pointer queue carry the caller's pointers in nodes of their
 * own.  The containers take no locks, set no error numbers and copy nothing: an absent item or
 * an empty container shows in the result (NULL, or -1).  Nodes and heads freed by the library go
 * through TutFreeCheck, so nodes handed to a close call must come from the checked allocators. */
#ifndef QSUTIL_LIST_H
#define QSUTIL_LIST_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

/* The link word that every list, stack and queue node begins with. */
typedef struct T_LIST_STRUCT {
  struct T_LIST_STRUCT *next;
} T_LIST_STRUCT;

/* A list: its first node, NULL when empty. */
typedef T_LIST_STRUCT *T_LIST;
/* A stack: its top node, NULL when empty; a list whose front is its top. */
typedef T_LIST_STRUCT *T_STACK;
/* One end of a front/rear queue: the caller keeps a `front` and a `rear` variable. */
typedef T_LIST_STRUCT *T_QUEUE;

/* A deque: a head record whose two words, like those of every node, are `prev` then `next`.
 * The chain is circular through the head; an empty deque's head points at itself. */
typedef struct T_DEQUE_STRUCT {
  struct T_DEQUE_STRUCT *prev;
  struct T_DEQUE_STRUCT *next;
} T_DEQUE_STRUCT, *T_DEQUE;

/* Node of a pointer stack (a T_STACK of library nodes). */
typedef struct T_PST_NODE_STRUCT {
  struct T_PST_NODE_STRUCT *next;
  T_PTR item;
} T_PST_NODE_STRUCT, *T_PST_NODE;

/* Node of a pointer deque (a T_DEQUE of library nodes). */
typedef struct T_PDQ_NODE_STRUCT {
  struct T_PDQ_NODE_STRUCT *prev;
  struct T_PDQ_NODE_STRUCT *next;
  T_PTR item;
} T_PDQ_NODE_STRUCT, *T_PDQ_NODE;

/* Node of a pointer queue. */
typedef struct T_PQ_NODE_STRUCT {
  struct T_PQ_NODE_STRUCT *next;
  T_PTR item;
} T_PQ_NODE_STRUCT, *T_PQ_NODE;

/* Header of a pointer queue, kept by the caller and set to two NULL pointers before use. */
typedef struct T_PTR_QUEUE_STRUCT {
  T_PQ_NODE front;
  T_PQ_NODE rear;
} T_PTR_QUEUE;

#define T_PQ_FRONT(hdr) ((hdr)->front)
#define T_PQ_REAR(hdr) ((hdr)->rear)

/* Called on a node (or item) with the caller's argument; non-zero means "yes". */
typedef T_BOOL (*T_LIST_TRAV_FUNC)(T_PTR node, T_PTR arg);
/* Ordered insert: (new, queued), non-zero when the new one must stand before the queued one.
 * Position search: (queued node, key), non-zero when the node matches. */
typedef T_BOOL (*T_LIST_COMPARE_FUNC)(T_PTR a, T_PTR b);

/* ---- lists ---- */
T_INT4 TutListLength(T_PTR first);
T_PTR TutListEnd(T_PTR first);
T_INT4 TutListPos(T_PTR first, T_PTR node);
T_PTR TutListDelete(T_LIST *headp, T_PTR node);
/* Calls fn on every node; the nodes for which it returns TRUE are unlinked (not freed).  fn may
 * free or reuse the node it is handed. */
void TutListTravDel(T_LIST *headp, T_LIST_TRAV_FUNC fn, T_PTR arg);

/* ---- stacks ---- */
void TutStackPush(T_STACK *topp, T_PTR node);
T_PTR TutStackPop(T_STACK *topp);
void TutStackClose(T_STACK *topp);

/* ---- pointer stacks ---- */
T_PST_NODE TutPushPstNode(T_STACK *topp, T_PTR item);
T_PTR TutPopPstNode(T_STACK *topp);
T_PST_NODE TutFindPstNode(T_STACK top, T_PTR item);

/* ---- front/rear queues; `frontp` may stand as the position before the first node ---- */
void TutQueuePush(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node);
void TutQueueAppend(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node);
T_PTR TutQueuePop(T_QUEUE *frontp, T_QUEUE *rearp);
T_PTR TutQueueDelete(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node);
void TutQueueRightInsert(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node, T_PTR position);
T_PTR TutQueueRightDetach(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR position);
T_PTR TutQueueLeftFind(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR key, T_LIST_COMPARE_FUNC cmp);
void TutQueueInsert(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node, T_LIST_COMPARE_FUNC cmp);
void TutQueueClose(T_QUEUE *frontp, T_QUEUE *rearp);

/* ---- deques ---- */
void TutDqOpen(T_DEQUE *dqp);
void TutDqClose(T_DEQUE *dqp);
T_PTR TutDqRightInsert(T_PTR node, T_PTR position);
T_PTR TutDqDetach(T_DEQUE head, T_PTR node);
T_PTR TutDqPop(T_DEQUE head);
T_PTR TutDqFirst(T_DEQUE head);
T_PTR TutDqLast(T_DEQUE head);

/* ---- pointer deques (closed with TutDqClose; the items stay) ---- */
T_PDQ_NODE TutAddPdqNode(T_DEQUE *dqp, T_PTR item);
T_PDQ_NODE TutFindPdqNode(T_DEQUE head, T_PTR item);
T_INT4 TutDeletePdqNode(T_DEQUE head, T_PTR item);

/* ---- pointer queues ---- */
void TutPqPush(T_PTR_QUEUE *hdr, T_PTR item);
void TutPqAdd(T_PTR_QUEUE *hdr, T_PTR item);
void TutPqRInsert(T_PTR_QUEUE *hdr, T_PTR item, T_PQ_NODE node);
/* Ordered insert; returns the new item's 1-based position. */
T_INT4 TutPqInsert(T_PTR_QUEUE *hdr, T_PTR item, T_LIST_COMPARE_FUNC cmp);
T_PTR TutPqPop(T_PTR_QUEUE *hdr);
T_PTR TutPqDelete(T_PTR_QUEUE *hdr, T_PTR item);
T_PTR TutPqFind(T_PTR_QUEUE *hdr, T_PTR item);
T_INT4 TutPqCount(T_PTR_QUEUE *hdr);
void TutPqClose(T_PTR_QUEUE *hdr);

T_EXTERN_C_END

#endif
