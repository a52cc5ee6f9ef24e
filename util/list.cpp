// Intrusive lists, stacks, front/rear queues and deques, and the pointer containers built on them.
//
// The caller's records are the nodes: every list, stack and queue node begins with its `next`
// word, every deque node with `prev` then `next`.  Internally a node is seen through those words
// only.  A queue's `front` variable begins, like a node, with the word that names the first
// node, so its address serves as the position before the front.
#include "internal.h"

namespace {

using Link = T_LIST_STRUCT;
using DqLink = T_DEQUE_STRUCT;

inline Link *link(T_PTR p) { return static_cast<Link *>(p); }
inline DqLink *dq_link(T_PTR p) { return static_cast<DqLink *>(p); }

// The position before the first node of a queue, in node form.
inline Link *front_position(T_QUEUE *frontp) { return reinterpret_cast<Link *>(frontp); }

// Only reserves the memory. Callers set the fields themselves, and a link can be filled in by the
// insert that follows, as TutStackPush does for a pointer stack node.
template <typename Node>
Node *new_node(const char *desc) {
  return static_cast<Node *>(T_MALLOC(sizeof(Node), desc));
}

// A library node for the item, linked in front of `next`.
T_PQ_NODE pq_node(T_PTR item, T_PQ_NODE next) {
  T_PQ_NODE n = new_node<T_PQ_NODE_STRUCT>("pointer queue node");
  n->item = item;
  n->next = next;
  return n;
}

}  // namespace

extern "C" {

// ---- lists ------------------------------------------------------------------------------------

T_INT4 TutListLength(T_PTR first) {
  T_INT4 n = 0;
  for (Link *l = link(first); l != nullptr; l = l->next) ++n;
  return n;
}

T_PTR TutListEnd(T_PTR first) {
  Link *l = link(first);
  if (l == nullptr) return nullptr;
  while (l->next != nullptr) l = l->next;
  return l;
}

// Positions count from 0: in A, B, C the node C gives 2. A node that isn't found produces a
// warning and -1, so callers can't use the result as an index unchecked.
T_INT4 TutListPos(T_PTR first, T_PTR node) {
  QS_ASSERT(first != nullptr, "list != NULL");
  QS_ASSERT(node != nullptr, "elem != NULL");
  T_INT4 pos = 0;
  for (Link *l = link(first); l != nullptr; l = l->next, ++pos) {
    if (l == node) return pos;
  }
  TutWarning("TutListPos: element %p is not part of list %p\n", node, first);
  return -1;
}

// Unlinks the node without freeing it and hands it back with `next` cleared. The list is singly
// linked, so the walk stops at the predecessor, whose link has to change. An empty list or an
// absent node gives null and changes nothing.
T_PTR TutListDelete(T_LIST *headp, T_PTR node) {
  QS_ASSERT(headp != nullptr, "list_ptr != NULL");
  QS_ASSERT(node != nullptr, "elem != NULL");
  Link *head = *headp;
  if (head == nullptr) return nullptr;
  if (head == node) return TutStackPop(headp);
  for (Link *prev = head; prev->next != nullptr; prev = prev->next) {
    if (prev->next == node) {
      Link *n = prev->next;
      prev->next = n->next;
      n->next = nullptr;
      return n;
    }
  }
  return nullptr;
}

// A nonzero result from fn drops the node from the list; releasing its memory is left to fn.
// Leading nodes are dropped by moving the head, later ones by relinking the last kept node. For A,
// B, C, D with fn accepting A and C, the head moves to B, B is linked to D, and B, D remain.
void TutListTravDel(T_LIST *headp, T_LIST_TRAV_FUNC fn, T_PTR arg) {
  QS_ASSERT(headp != nullptr, "list_ptr != NULL");
  QS_ASSERT(fn != nullptr, "func != NULL");
  // Every link the walk still needs is read before fn sees the node, so fn may free it.
  while (*headp != nullptr) {
    Link *next = (*headp)->next;
    if (!fn(*headp, arg)) break;
    *headp = next;
  }
  // This head was already offered to fn and kept, so the second walk starts at its successor and
  // no node is offered twice.
  Link *cur = *headp;
  if (cur == nullptr) return;
  while (cur->next != nullptr) {
    Link *succ = cur->next;
    Link *after = succ->next;
    if (fn(succ, arg)) {
      cur->next = after;
    } else {
      // The kept node becomes the predecessor for the next step. After a removal `cur` stays put,
      // because its new successor hasn't been tested yet.
      cur = succ;
    }
  }
}

// ---- stacks -----------------------------------------------------------------------------------

void TutStackPush(T_STACK *topp, T_PTR node) {
  Link *n = link(node);
  // Overwrites the node's link, so a node still linked into another list would cut that list
  // short.
  n->next = *topp;
  *topp = n;
}

T_PTR TutStackPop(T_STACK *topp) {
  Link *n = *topp;
  if (n == nullptr) return nullptr;
  *topp = n->next;
  n->next = nullptr;
  return n;
}

// Frees each node with T_FREE, so the nodes must come from the matching allocator. Items held by
// pointer stack nodes are not freed.
void TutStackClose(T_STACK *topp) {
  Link *n = *topp;
  while (n != nullptr) {
    // The link must be read before the node holding it is freed.
    Link *next = n->next;
    T_FREE(n, "stack node");
    n = next;
  }
  *topp = nullptr;
}

// ---- pointer stacks ---------------------------------------------------------------------------

T_PST_NODE TutPushPstNode(T_STACK *topp, T_PTR item) {
  QS_ASSERT(topp != nullptr, "stack_ptr != NULL");
  T_PST_NODE n = new_node<T_PST_NODE_STRUCT>("pointer stack node");
  n->item = item;
  TutStackPush(topp, n);
  return n;
}

// Frees the library node and returns the caller's item. Null can mean an empty stack or a stored
// null item.
T_PTR TutPopPstNode(T_STACK *topp) {
  auto n = static_cast<T_PST_NODE>(TutStackPop(topp));
  if (n == nullptr) return nullptr;
  T_PTR item = n->item;
  T_FREE(n, "pointer stack node");
  return item;
}

// Compares item addresses, not contents, and returns the match nearest the top, still linked.
T_PST_NODE TutFindPstNode(T_STACK top, T_PTR item) {
  for (auto n = reinterpret_cast<T_PST_NODE>(top); n != nullptr; n = n->next) {
    if (n->item == item) return n;
  }
  return nullptr;
}

// ---- front/rear queues ------------------------------------------------------------------------

// Every queue operation tests the addresses of both end variables.
#define QS_ASSERT_QUEUE_ENDS()                           \
  do {                                                   \
    QS_ASSERT(frontp != nullptr, "front_ptr != NULL");   \
    QS_ASSERT(rearp != nullptr, "rear_ptr != NULL");     \
  } while (0)

void TutQueuePush(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node) {
  QS_ASSERT_QUEUE_ENDS();
  QS_ASSERT(node != nullptr, "elem != NULL");
  Link *n = link(node);
  n->next = *frontp;
  *frontp = n;
  // In an empty queue both ends are null, so the first node pushed is also the rear.
  if (*rearp == nullptr) *rearp = n;
}

void TutQueueAppend(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node) {
  QS_ASSERT_QUEUE_ENDS();
  QS_ASSERT(node != nullptr, "elem != NULL");
  Link *n = link(node);
  n->next = nullptr;
  if (*rearp != nullptr) {
    (*rearp)->next = n;
  } else {
    *frontp = n;
  }
  *rearp = n;
}

T_PTR TutQueuePop(T_QUEUE *frontp, T_QUEUE *rearp) {
  QS_ASSERT_QUEUE_ENDS();
  Link *n = *frontp;
  if (n == nullptr) return nullptr;
  *frontp = n->next;
  // When the last node leaves, the rear must be cleared too; otherwise the next TutQueueAppend
  // would link its node behind the removed one and leave the front null.
  if (*frontp == nullptr) *rearp = nullptr;
  n->next = nullptr;
  return n;
}

T_PTR TutQueueDelete(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node) {
  QS_ASSERT_QUEUE_ENDS();
  QS_ASSERT(node != nullptr, "elem != NULL");
  if (*frontp == nullptr) return nullptr;
  if (*frontp == node) return TutQueuePop(frontp, rearp);
  for (Link *prev = *frontp; prev->next != nullptr; prev = prev->next) {
    // The predecessor is what TutQueueRightDetach needs, and that call also repairs the rear if
    // the last node goes.
    if (prev->next == node) return TutQueueRightDetach(frontp, rearp, prev);
  }
  return nullptr;
}

// Inserts after `position`, which may be a node or the address of the front variable. In the
// latter case writing `pos->next` sets the front itself.
void TutQueueRightInsert(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node, T_PTR position) {
  QS_ASSERT_QUEUE_ENDS();
  QS_ASSERT(node != nullptr, "elem != NULL");
  QS_ASSERT(position != nullptr, "position != NULL");
  Link *n = link(node);
  Link *pos = link(position);
  n->next = pos->next;
  pos->next = n;
  // No successor means the node is now last. This also covers an empty queue entered through its
  // front position, where both ends become the new node.
  if (n->next == nullptr) *rearp = n;
}

T_PTR TutQueueRightDetach(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR position) {
  QS_ASSERT_QUEUE_ENDS();
  QS_ASSERT(position != nullptr, "position != NULL");
  Link *pos = link(position);
  Link *n = pos->next;
  if (n == nullptr) return nullptr;
  pos->next = n->next;
  n->next = nullptr;
  // Removing B from A, B after position A makes A the rear. Removing a sole node through the front
  // position empties the queue, and the rear must then be null, since `pos` is the front variable
  // and not a node.
  if (*rearp == n) *rearp = *frontp == nullptr ? nullptr : pos;
  return n;
}

// Returns the position before the first match, ready for TutQueueRightDetach or
// TutQueueRightInsert. In A, B, C a match on B returns A, and a match on A returns the address of
// the front variable. Null means no match.
T_PTR TutQueueLeftFind(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR key, T_LIST_COMPARE_FUNC cmp) {
  QS_ASSERT_QUEUE_ENDS();
  QS_ASSERT(key != nullptr, "key != NULL");
  QS_ASSERT(cmp != nullptr, "func != NULL");
  Link *n = *frontp;
  if (n == nullptr) return nullptr;
  if (cmp(n, key)) return front_position(frontp);
  for (; n->next != nullptr; n = n->next) {
    if (cmp(n->next, key)) return n;
  }
  return nullptr;
}

// Places the node before the first one for which cmp(node, other) is nonzero. With a strict
// less-than, a new 5 entering 3, 5, 7 lands after the existing 5, so equal nodes keep arrival
// order.
void TutQueueInsert(T_QUEUE *frontp, T_QUEUE *rearp, T_PTR node, T_LIST_COMPARE_FUNC cmp) {
  QS_ASSERT_QUEUE_ENDS();
  QS_ASSERT(node != nullptr, "elem != NULL");
  QS_ASSERT(cmp != nullptr, "func != NULL");
  if (*frontp == nullptr || cmp(node, *frontp)) {
    TutQueuePush(frontp, rearp, node);
    return;
  }
  for (Link *prev = *frontp; prev->next != nullptr; prev = prev->next) {
    if (cmp(node, prev->next)) {
      TutQueueRightInsert(frontp, rearp, node, prev);
      return;
    }
  }
  TutQueueAppend(frontp, rearp, node);
}

void TutQueueClose(T_QUEUE *frontp, T_QUEUE *rearp) {
  QS_ASSERT_QUEUE_ENDS();
  TutStackClose(frontp);
  *rearp = nullptr;
}

// ---- deques -----------------------------------------------------------------------------------

void TutDqOpen(T_DEQUE *dqp) {
  QS_ASSERT(dqp != nullptr, "dq_ptr != NULL");
  // The head is a sentinel in a ring and links to itself when the deque is empty. Insertion and
  // detaching therefore need no null checks for the ends.
  DqLink *head = new_node<DqLink>("deque head");
  head->prev = head;
  head->next = head;
  *dqp = head;
}

void TutDqClose(T_DEQUE *dqp) {
  QS_ASSERT(dqp != nullptr, "dq_ptr != NULL");
  DqLink *head = *dqp;
  DqLink *n = head->next;
  while (n != head) {
    DqLink *next = n->next;
    T_FREE(n, "deque node");
    n = next;
  }
  T_FREE(head, "deque head");
  *dqp = nullptr;
}

// Passing the deque head as `position` inserts at the front.
T_PTR TutDqRightInsert(T_PTR node, T_PTR position) {
  QS_ASSERT(node != nullptr, "elem != NULL");
  QS_ASSERT(position != nullptr, "position != NULL");
  DqLink *n = dq_link(node);
  DqLink *pos = dq_link(position);
  n->prev = pos;
  n->next = pos->next;
  // The old successor must be updated while `pos->next` still names it. With the last two steps
  // swapped, the node would become its own `prev`.
  pos->next->prev = n;
  pos->next = n;
  return n;
}

// Refuses to detach the head. A detached node keeps its old `prev` and `next` values, unlike nodes
// removed from lists and queues.
T_PTR TutDqDetach(T_DEQUE head, T_PTR node) {
  QS_ASSERT(head != nullptr, "dq != NULL");
  QS_ASSERT(node != nullptr, "elem != NULL");
  if (node == head) return nullptr;
  DqLink *n = dq_link(node);
  n->prev->next = n->next;
  n->next->prev = n->prev;
  return n;
}

T_PTR TutDqPop(T_DEQUE head) {
  QS_ASSERT(head != nullptr, "dq != NULL");
  if (head->next == head) return nullptr;
  return TutDqDetach(head, head->next);
}

T_PTR TutDqFirst(T_DEQUE head) {
  QS_ASSERT(head != nullptr, "dq != NULL");
  return head->next == head ? nullptr : head->next;
}

T_PTR TutDqLast(T_DEQUE head) {
  QS_ASSERT(head != nullptr, "dq != NULL");
  return head->prev == head ? nullptr : head->prev;
}

// ---- pointer deques ---------------------------------------------------------------------------

T_PDQ_NODE TutAddPdqNode(T_DEQUE *dqp, T_PTR item) {
  T_PDQ_NODE n = new_node<T_PDQ_NODE_STRUCT>("pointer deque node");
  n->item = item;
  // The head serves as the position, so the newest item comes first and TutFindPdqNode meets it
  // first.
  TutDqRightInsert(n, *dqp);
  return n;
}

T_PDQ_NODE TutFindPdqNode(T_DEQUE head, T_PTR item) {
  // The ring ends at the head, not at null. The head is allocated without an `item` and must not
  // be read as a pointer node.
  for (DqLink *l = head->next; l != head; l = l->next) {
    auto n = reinterpret_cast<T_PDQ_NODE>(l);
    if (n->item == item) return n;
  }
  return nullptr;
}

// Removes only the first match and leaves the item itself alone. Returns 0 on removal, -1 if the
// item isn't found.
T_INT4 TutDeletePdqNode(T_DEQUE head, T_PTR item) {
  T_PDQ_NODE n = TutFindPdqNode(head, item);
  if (n == nullptr) return -1;
  TutDqDetach(head, n);
  T_FREE(n, "pointer deque node");
  return 0;
}

// ---- pointer queues ---------------------------------------------------------------------------

void TutPqPush(T_PTR_QUEUE *hdr, T_PTR item) {
  QS_ASSERT(hdr != nullptr, "pq != NULL");
  QS_ASSERT(item != nullptr, "item != NULL");
  hdr->front = pq_node(item, hdr->front);
  if (hdr->rear == nullptr) hdr->rear = hdr->front;
}

void TutPqAdd(T_PTR_QUEUE *hdr, T_PTR item) {
  QS_ASSERT(hdr != nullptr, "pq != NULL");
  T_PQ_NODE n = pq_node(item, nullptr);
  if (hdr->rear != nullptr) {
    hdr->rear->next = n;
  } else {
    hdr->front = n;
  }
  hdr->rear = n;
}

void TutPqRInsert(T_PTR_QUEUE *hdr, T_PTR item, T_PQ_NODE node) {
  QS_ASSERT(hdr != nullptr, "pq != NULL");
  QS_ASSERT(hdr->front != nullptr, "T_PQ_FRONT(pq) != NULL");
  QS_ASSERT(hdr->rear != nullptr, "T_PQ_REAR(pq) != NULL");
  QS_ASSERT(item != nullptr, "item != NULL");
  QS_ASSERT(node != nullptr, "node != NULL");
  // The old `node->next` is passed on before the assignment replaces it, so the rest of the queue
  // stays attached.
  node->next = pq_node(item, node->next);
  if (hdr->rear == node) hdr->rear = node->next;
}

// Returns the 1-based place of the new item. With less-than, 25 entering 10, 20, 30 returns 3, and
// 40 is appended and returns 4. Here cmp receives the items, whereas TutQueueInsert passes it the
// nodes.
T_INT4 TutPqInsert(T_PTR_QUEUE *hdr, T_PTR item, T_LIST_COMPARE_FUNC cmp) {
  if (hdr->front == nullptr || cmp(item, hdr->front->item)) {
    TutPqPush(hdr, item);
    return 1;
  }
  T_INT4 pos = 2;
  for (T_PQ_NODE prev = hdr->front; prev->next != nullptr; prev = prev->next, ++pos) {
    if (cmp(item, prev->next->item)) {
      // The new node has a successor here, so the rear doesn't change.
      prev->next = pq_node(item, prev->next);
      return pos;
    }
  }
  TutPqAdd(hdr, item);
  return pos;
}

T_PTR TutPqPop(T_PTR_QUEUE *hdr) {
  QS_ASSERT(hdr != nullptr, "pq != NULL");
  T_PQ_NODE n = hdr->front;
  if (n == nullptr) return nullptr;
  hdr->front = n->next;
  if (hdr->front == nullptr) hdr->rear = nullptr;
  T_PTR item = n->item;
  T_FREE(n, "pointer queue node");
  return item;
}

T_PTR TutPqDelete(T_PTR_QUEUE *hdr, T_PTR item) {
  QS_ASSERT(hdr != nullptr, "pq != NULL");
  QS_ASSERT(hdr->front != nullptr, "T_PQ_FRONT(pq) != NULL");
  QS_ASSERT(hdr->rear != nullptr, "T_PQ_REAR(pq) != NULL");
  QS_ASSERT(item != nullptr, "item != NULL");
  T_PQ_NODE prev = nullptr;
  for (T_PQ_NODE n = hdr->front; n != nullptr; prev = n, n = n->next) {
    if (n->item != item) continue;
    if (prev == nullptr) {
      hdr->front = n->next;
    } else {
      prev->next = n->next;
    }
    // For a sole node `prev` is null, so front and rear become null together.
    if (hdr->rear == n) hdr->rear = prev;
    T_FREE(n, "pointer queue node");
    return item;
  }
  return nullptr;
}

// Returns the item itself when it is queued, so the result serves as a membership test.
T_PTR TutPqFind(T_PTR_QUEUE *hdr, T_PTR item) {
  for (T_PQ_NODE n = hdr->front; n != nullptr; n = n->next) {
    if (n->item == item) return item;
  }
  return nullptr;
}

T_INT4 TutPqCount(T_PTR_QUEUE *hdr) {
  QS_ASSERT(hdr != nullptr, "pq != NULL");
  // Works because a pointer queue node also begins with its `next` word.
  return TutListLength(hdr->front);
}

// Frees the nodes but neither the items nor the header, which is left as an empty queue.
void TutPqClose(T_PTR_QUEUE *hdr) {
  QS_ASSERT(hdr != nullptr, "pq != NULL");
  T_PQ_NODE n = hdr->front;
  while (n != nullptr) {
    T_PQ_NODE next = n->next;
    T_FREE(n, "pointer queue node");
    n = next;
  }
  hdr->front = nullptr;
  hdr->rear = nullptr;
}

}  // extern "C"
