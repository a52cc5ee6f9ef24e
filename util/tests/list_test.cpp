// Intrusive lists, stacks, queues and deques, and the pointer stack, deque and queue.
#include <functional>

#include "qstest.h"

namespace {

using qstest::OutputCapture;
using qstest::QsTest;

class ListTest : public QsTest {};

// A caller record for lists, stacks and queues: the link word first.
struct Node {
  Node *next;
  int id;
};

// A caller record for deques: prev, then next.
struct DNode {
  DNode *prev;
  DNode *next;
  int id;
};

Node *new_node(int id) {
  auto n = static_cast<Node *>(T_MALLOC(sizeof(Node), "test node"));
  n->next = reinterpret_cast<Node *>(0x1);  // links are undefined outside a container
  n->id = id;
  return n;
}

DNode *new_dnode(int id) {
  auto n = static_cast<DNode *>(T_MALLOC(sizeof(DNode), "test deque node"));
  n->id = id;
  return n;
}

T_LIST_STRUCT *L(Node *n) { return reinterpret_cast<T_LIST_STRUCT *>(n); }
Node *N(T_PTR p) { return static_cast<Node *>(p); }

// Builds a list of fresh nodes in the given order; nodes[i] is the i-th.
T_LIST make_list(const std::vector<int> &ids, std::vector<Node *> *nodes = nullptr) {
  T_LIST head = nullptr;
  Node *last = nullptr;
  for (int id : ids) {
    Node *n = new_node(id);
    n->next = nullptr;
    if (last == nullptr) {
      head = L(n);
    } else {
      last->next = n;
    }
    last = n;
    if (nodes != nullptr) nodes->push_back(n);
  }
  return head;
}

std::vector<int> ids_of(T_PTR first) {
  std::vector<int> ids;
  for (Node *n = N(first); n != nullptr; n = n->next) ids.push_back(n->id);
  return ids;
}

// Ids of a front/rear queue, checking the invariant: rear is the last node, NULL exactly when
// front is NULL.
std::vector<int> queue_ids(T_QUEUE front, T_QUEUE rear) {
  EXPECT_EQ(front == nullptr, rear == nullptr);
  EXPECT_EQ(TutListEnd(front), static_cast<T_PTR>(rear));
  return ids_of(front);
}

// Ids of a deque from first to last, checking that the backward walk mirrors the forward one.
std::vector<int> dq_ids(T_DEQUE head) {
  std::vector<int> fwd;
  std::vector<int> back;
  for (auto n = reinterpret_cast<DNode *>(head->next); n != reinterpret_cast<DNode *>(head); n = n->next) {
    fwd.push_back(n->id);
  }
  for (auto n = reinterpret_cast<DNode *>(head->prev); n != reinterpret_cast<DNode *>(head); n = n->prev) {
    back.insert(back.begin(), n->id);
  }
  EXPECT_EQ(fwd, back);
  return fwd;
}

std::vector<T_PTR> pq_items(T_PTR_QUEUE *q) {
  std::vector<T_PTR> items;
  for (T_PQ_NODE n = T_PQ_FRONT(q); n != nullptr; n = n->next) items.push_back(n->item);
  EXPECT_EQ(T_PQ_FRONT(q) == nullptr, T_PQ_REAR(q) == nullptr);
  EXPECT_EQ(TutListEnd(T_PQ_FRONT(q)), static_cast<T_PTR>(T_PQ_REAR(q)));
  return items;
}

std::string ptr_text(const void *p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// ---- lists and stacks -------------------------------------------------------------------------

TEST_F(ListTest, LengthEndAndPosition) {
  std::vector<Node *> n;
  T_LIST head = make_list({10, 11, 12}, &n);
  EXPECT_EQ(TutListLength(nullptr), 0);
  EXPECT_EQ(TutListEnd(nullptr), nullptr);
  EXPECT_EQ(TutListLength(head), 3);
  EXPECT_EQ(TutListEnd(head), n[2]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TutListPos(head, n[i]), i);

  Node *stranger = new_node(99);
  OutputCapture out;
  EXPECT_EQ(TutListPos(head, stranger), -1);
  EXPECT_EQ(out.text(), "WARNING: TutListPos: element " + ptr_text(stranger) + " is not part of list " +
                            ptr_text(head) + "\n");
  T_FREE(stranger, "test node");
  TutStackClose(&head);
  EXPECT_EQ(head, nullptr);
}

TEST_F(ListTest, DeleteUnlinksOneNode) {
  struct Case {
    const char *name;
    std::vector<int> ids;
    int victim;  // index of the node to delete; -1 for a node outside the list
    std::vector<int> left;
  };
  const Case cases[] = {
      {"first, as a pop", {1, 2, 3}, 0, {2, 3}},
      {"middle", {1, 2, 3}, 1, {1, 3}},
      {"last", {1, 2, 3}, 2, {1, 2}},
      {"only", {1}, 0, {}},
      {"absent", {1, 2}, -1, {1, 2}},
      {"absent from an empty list", {}, -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node *> n;
    T_LIST head = make_list(c.ids, &n);
    Node *victim = c.victim >= 0 ? n[static_cast<size_t>(c.victim)] : new_node(99);
    Node *old_next = victim->next;
    T_PTR got = TutListDelete(&head, victim);
    if (c.victim >= 0) {
      EXPECT_EQ(got, victim);
      EXPECT_EQ(victim->next, nullptr);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(victim->next, old_next);  // untouched
    }
    EXPECT_EQ(ids_of(head), c.left);
    T_FREE(victim, "test node");
    TutStackClose(&head);
  }
}

TEST_F(ListTest, TravDelUnlinksAcceptedNodes) {
  struct Case {
    const char *name;
    std::vector<int> ids;
    std::function<bool(int)> accept;
    std::vector<int> left;
  };
  const Case cases[] = {
      {"none", {1, 2, 3}, [](int) { return false; }, {1, 2, 3}},
      {"leading run", {1, 2, 3, 4}, [](int id) { return id <= 2; }, {3, 4}},
      {"alternate", {1, 2, 3, 4, 5}, [](int id) { return id % 2 == 0; }, {1, 3, 5}},
      {"consecutive inner", {1, 2, 3, 4}, [](int id) { return id == 2 || id == 3; }, {1, 4}},
      {"last", {1, 2, 3}, [](int id) { return id == 3; }, {1, 2}},
      {"empty list", {}, [](int) { return true; }, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    T_LIST head = make_list(c.ids);
    std::vector<int> seen;
    struct Arg {
      const Case *c;
      std::vector<int> *seen;
    } arg{&c, &seen};
    // Accepted nodes are freed by the function: the walk must not touch them again.
    TutListTravDel(
        &head,
        [](T_PTR node, T_PTR a) -> T_BOOL {
          auto *x = static_cast<Arg *>(a);
          Node *nd = N(node);
          x->seen->push_back(nd->id);
          if (!x->c->accept(nd->id)) return T_FALSE;
          T_FREE(nd, "test node");
          return T_TRUE;
        },
        &arg);
    EXPECT_EQ(seen, c.ids);  // every node is offered exactly once, in order
    EXPECT_EQ(ids_of(head), c.left);
    TutStackClose(&head);
  }
  // Freeing and accepting every node leaves an empty list.
  T_LIST head = make_list({1, 2, 3});
  TutListTravDel(
      &head,
      [](T_PTR node, T_PTR) -> T_BOOL {
        T_FREE(node, "test node");
        return T_TRUE;
      },
      nullptr);
  EXPECT_EQ(head, nullptr);
}

TEST_F(ListTest, StackIsAListWithItsTopFirst) {
  T_STACK top = nullptr;
  EXPECT_EQ(TutStackPop(&top), nullptr);
  for (int id : {1, 2, 3}) TutStackPush(&top, new_node(id));
  EXPECT_EQ(ids_of(top), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(TutListLength(top), 3);  // list operations work on the same chain

  Node *three = N(TutStackPop(&top));
  EXPECT_EQ(three->id, 3);
  EXPECT_EQ(three->next, nullptr);
  T_FREE(three, "test node");
  Node *one = N(TutListEnd(top));
  EXPECT_EQ(TutListDelete(&top, one), one);
  T_FREE(one, "test node");
  Node *two = N(TutStackPop(&top));
  EXPECT_EQ(two->id, 2);
  EXPECT_EQ(two->next, nullptr);
  EXPECT_EQ(top, nullptr);
  T_FREE(two, "test node");

  for (int id : {4, 5}) TutStackPush(&top, new_node(id));
  TutStackClose(&top);  // frees both nodes (the sanitizer build checks for leaks)
  EXPECT_EQ(top, nullptr);
}

TEST_F(ListTest, PointerStack) {
  int a = 1;
  int b = 2;
  T_STACK top = nullptr;
  EXPECT_EQ(TutPopPstNode(&top), nullptr);
  EXPECT_EQ(TutFindPstNode(top, &a), nullptr);
  T_PST_NODE first = TutPushPstNode(&top, &a);
  TutPushPstNode(&top, &b);
  T_PST_NODE again = TutPushPstNode(&top, &a);
  EXPECT_EQ(again->item, &a);
  EXPECT_EQ(TutFindPstNode(top, &a), again);  // the one nearest the top
  EXPECT_EQ(TutListLength(top), 3);
  EXPECT_EQ(TutPopPstNode(&top), &a);
  EXPECT_EQ(TutFindPstNode(top, &a), first);
  EXPECT_EQ(TutPopPstNode(&top), &b);
  EXPECT_EQ(TutPopPstNode(&top), &a);
  EXPECT_EQ(top, nullptr);
  EXPECT_EQ(a + b, 3);  // items are never touched
}

// ---- front/rear queues ------------------------------------------------------------------------

TEST_F(ListTest, QueuePushAppendPopDelete) {
  T_QUEUE front = nullptr;
  T_QUEUE rear = nullptr;
  EXPECT_EQ(TutQueuePop(&front, &rear), nullptr);
  TutQueuePush(&front, &rear, new_node(2));  // into an empty queue: front and rear
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{2}));
  TutQueueAppend(&front, &rear, new_node(3));
  TutQueuePush(&front, &rear, new_node(1));
  TutQueueAppend(&front, &rear, new_node(4));
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{1, 2, 3, 4}));

  // Deleting the rear makes its predecessor the rear: the next append lands after it.
  Node *four = N(rear);
  EXPECT_EQ(TutQueueDelete(&front, &rear, four), four);
  EXPECT_EQ(four->next, nullptr);
  EXPECT_EQ(N(rear)->id, 3);
  TutQueueAppend(&front, &rear, four);
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{1, 2, 3, 4}));

  Node *two = N(front)->next;
  EXPECT_EQ(TutQueueDelete(&front, &rear, two), two);
  EXPECT_EQ(two->next, nullptr);
  Node *stranger = new_node(9);
  EXPECT_EQ(TutQueueDelete(&front, &rear, stranger), nullptr);
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{1, 3, 4}));
  Node *one = N(TutQueueDelete(&front, &rear, front));  // the front, as a pop
  EXPECT_EQ(one->id, 1);
  EXPECT_EQ(one->next, nullptr);
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{3, 4}));

  for (Node *n : {one, two, stranger}) T_FREE(n, "test node");
  Node *three = N(TutQueuePop(&front, &rear));
  EXPECT_EQ(three->next, nullptr);
  Node *last = N(TutQueuePop(&front, &rear));
  EXPECT_EQ(last->id, 4);
  EXPECT_EQ(last->next, nullptr);
  EXPECT_EQ(front, nullptr);
  EXPECT_EQ(rear, nullptr);
  T_FREE(three, "test node");
  T_FREE(last, "test node");
  EXPECT_EQ(TutQueueDelete(&front, &rear, stranger = new_node(5)), nullptr);
  T_FREE(stranger, "test node");
}

TEST_F(ListTest, QueuePositions) {
  T_QUEUE front = nullptr;
  T_QUEUE rear = nullptr;
  // The address of `front` is the position before the first node.
  TutQueueRightInsert(&front, &rear, new_node(2), &front);
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{2}));
  TutQueueRightInsert(&front, &rear, new_node(4), rear);  // after the rear: the new rear
  TutQueueRightInsert(&front, &rear, new_node(3), front);
  TutQueueRightInsert(&front, &rear, new_node(1), &front);
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{1, 2, 3, 4}));

  EXPECT_EQ(TutQueueRightDetach(&front, &rear, rear), nullptr);  // no successor
  Node *three = N(front)->next->next;
  Node *four = N(TutQueueRightDetach(&front, &rear, three));
  EXPECT_EQ(four->id, 4);
  EXPECT_EQ(four->next, nullptr);
  EXPECT_EQ(rear, L(three));  // the position became the rear
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{1, 2, 3}));
  Node *one = N(TutQueueRightDetach(&front, &rear, &front));
  EXPECT_EQ(one->id, 1);
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{2, 3}));
  T_FREE(one, "test node");
  T_FREE(four, "test node");

  TutQueueClose(&front, &rear);
  EXPECT_EQ(front, nullptr);
  EXPECT_EQ(rear, nullptr);
  // The only node, detached from the front position, empties the queue.
  TutQueueAppend(&front, &rear, new_node(7));
  Node *seven = N(TutQueueRightDetach(&front, &rear, &front));
  EXPECT_EQ(seven->id, 7);
  EXPECT_EQ(front, nullptr);
  EXPECT_EQ(rear, nullptr);
  T_FREE(seven, "test node");
}

TEST_F(ListTest, QueueLeftFindFeedsInsertAndDetach) {
  static int calls;
  auto id_at_least = [](T_PTR queued, T_PTR key) -> T_BOOL {
    ++calls;
    return N(queued)->id >= *static_cast<int *>(key) ? T_TRUE : T_FALSE;
  };
  T_QUEUE front = nullptr;
  T_QUEUE rear = nullptr;
  int key = 1;
  calls = 0;
  EXPECT_EQ(TutQueueLeftFind(&front, &rear, &key, id_at_least), nullptr);
  EXPECT_EQ(calls, 0);  // an empty queue calls nothing

  for (int id : {10, 20, 30}) TutQueueAppend(&front, &rear, new_node(id));
  struct Case {
    int key;
    int left_id;  // id of the left neighbour of the match; 0 for `frontp`, -1 for none
  };
  for (Case c : {Case{5, 0}, Case{10, 0}, Case{15, 10}, Case{30, 20}, Case{31, -1}}) {
    SCOPED_TRACE(c.key);
    key = c.key;
    T_PTR pos = TutQueueLeftFind(&front, &rear, &key, id_at_least);
    if (c.left_id == 0) {
      EXPECT_EQ(pos, static_cast<T_PTR>(&front));
    } else if (c.left_id < 0) {
      EXPECT_EQ(pos, nullptr);
    } else {
      ASSERT_NE(pos, nullptr);
      EXPECT_EQ(N(pos)->id, c.left_id);
    }
  }
  // Insert before the first node of id >= 25, then remove the first of id >= 20.
  key = 25;
  TutQueueRightInsert(&front, &rear, new_node(25), TutQueueLeftFind(&front, &rear, &key, id_at_least));
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{10, 20, 25, 30}));
  key = 20;
  Node *twenty = N(TutQueueRightDetach(&front, &rear, TutQueueLeftFind(&front, &rear, &key, id_at_least)));
  EXPECT_EQ(twenty->id, 20);
  EXPECT_EQ(queue_ids(front, rear), (std::vector<int>{10, 25, 30}));
  T_FREE(twenty, "test node");
  TutQueueClose(&front, &rear);
}

TEST_F(ListTest, QueueOrderedInsert) {
  // Records of (rank, arrival); the comparisons are (new, queued).
  auto strict = [](T_PTR n, T_PTR q) -> T_BOOL { return N(n)->id / 10 > N(q)->id / 10 ? T_TRUE : T_FALSE; };
  auto loose = [](T_PTR n, T_PTR q) -> T_BOOL { return N(n)->id / 10 >= N(q)->id / 10 ? T_TRUE : T_FALSE; };
  struct Case {
    const char *name;
    T_LIST_COMPARE_FUNC cmp;
    std::vector<int> expected;
  };
  // ids: tens digit is the rank, units digit the arrival.
  const std::vector<int> arrivals = {11, 12, 31, 21, 13, 32, 22, 41};
  const Case cases[] = {
      {"strict keeps arrival order among equals", strict, {41, 31, 32, 21, 22, 11, 12, 13}},
      {"non-strict puts the newest first", loose, {41, 32, 31, 22, 21, 13, 12, 11}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    T_QUEUE front = nullptr;
    T_QUEUE rear = nullptr;
    for (int id : arrivals) TutQueueInsert(&front, &rear, new_node(id), c.cmp);
    EXPECT_EQ(queue_ids(front, rear), c.expected);
    TutQueueClose(&front, &rear);
  }
}

// ---- deques -----------------------------------------------------------------------------------

TEST_F(ListTest, DequeOrderAndDetach) {
  T_DEQUE dq = nullptr;
  TutDqOpen(&dq);
  ASSERT_NE(dq, nullptr);
  EXPECT_EQ(dq->prev, dq);
  EXPECT_EQ(dq->next, dq);
  EXPECT_EQ(TutDqFirst(dq), nullptr);
  EXPECT_EQ(TutDqLast(dq), nullptr);
  EXPECT_EQ(TutDqPop(dq), nullptr);
  EXPECT_EQ(TutDqDetach(dq, dq), nullptr);
  EXPECT_EQ(dq->next, dq);

  DNode *a = new_dnode(1);
  DNode *b = new_dnode(2);
  EXPECT_EQ(TutDqRightInsert(a, dq), a);
  EXPECT_EQ(TutDqRightInsert(b, dq), b);
  EXPECT_EQ(TutDqFirst(dq), b);
  EXPECT_EQ(TutDqLast(dq), a);
  TutDqRightInsert(new_dnode(3), TutDqLast(dq));  // append at the back
  TutDqRightInsert(new_dnode(4), dq->prev);       // the same through the head's prev word
  TutDqRightInsert(new_dnode(5), a);              // after a node inside
  EXPECT_EQ(dq_ids(dq), (std::vector<int>{2, 1, 5, 3, 4}));

  EXPECT_EQ(TutDqDetach(dq, dq), nullptr);
  EXPECT_EQ(dq_ids(dq), (std::vector<int>{2, 1, 5, 3, 4}));
  EXPECT_EQ(TutDqDetach(dq, a), a);
  EXPECT_EQ(dq_ids(dq), (std::vector<int>{2, 5, 3, 4}));
  T_FREE(a, "test deque node");
  DNode *popped = static_cast<DNode *>(TutDqPop(dq));
  EXPECT_EQ(popped, b);
  EXPECT_EQ(dq_ids(dq), (std::vector<int>{5, 3, 4}));
  T_FREE(b, "test deque node");
  auto *last = static_cast<DNode *>(TutDqDetach(dq, TutDqLast(dq)));
  EXPECT_EQ(last->id, 4);
  T_FREE(last, "test deque node");
  EXPECT_EQ(dq_ids(dq), (std::vector<int>{5, 3}));

  TutDqClose(&dq);  // frees the two nodes left and the head
  EXPECT_EQ(dq, nullptr);
}

TEST_F(ListTest, PointerDeque) {
  int x = 1;
  int y = 2;
  T_DEQUE dq = nullptr;
  TutDqOpen(&dq);
  EXPECT_EQ(TutFindPdqNode(dq, &x), nullptr);
  EXPECT_EQ(TutDeletePdqNode(dq, &x), -1);
  T_PDQ_NODE older = TutAddPdqNode(&dq, &x);
  T_PDQ_NODE mid = TutAddPdqNode(&dq, &y);
  T_PDQ_NODE newer = TutAddPdqNode(&dq, &x);
  EXPECT_EQ(TutDqFirst(dq), newer);  // the newest item first
  EXPECT_EQ(TutDqLast(dq), older);
  EXPECT_EQ(newer->next, mid);
  EXPECT_EQ(TutFindPdqNode(dq, &x), newer);
  EXPECT_EQ(TutFindPdqNode(dq, &y), mid);
  EXPECT_EQ(TutDeletePdqNode(dq, &x), 0);  // removes the newer one
  EXPECT_EQ(TutFindPdqNode(dq, &x), older);
  EXPECT_EQ(TutDeletePdqNode(dq, &y), 0);
  EXPECT_EQ(TutDeletePdqNode(dq, &y), -1);
  // Closing frees the library's nodes and the head; the items stay (a heap item would show a
  // double free or a leak under the sanitizer build).
  auto *heap_item = static_cast<int *>(T_MALLOC(sizeof(int), "item"));
  *heap_item = 7;
  TutAddPdqNode(&dq, heap_item);
  TutDqClose(&dq);
  EXPECT_EQ(dq, nullptr);
  EXPECT_EQ(*heap_item, 7);
  EXPECT_EQ(x + y, 3);
  T_FREE(heap_item, "item");
}

// ---- pointer queues ---------------------------------------------------------------------------

int item_rank(T_PTR p) { return *static_cast<int *>(p) / 10; }

TEST_F(ListTest, PointerQueueBasics) {
  int v[5] = {0, 1, 2, 3, 4};
  T_PTR_QUEUE q = {nullptr, nullptr};
  EXPECT_EQ(TutPqPop(&q), nullptr);
  EXPECT_EQ(TutPqCount(&q), 0);
  EXPECT_EQ(TutPqFind(&q, &v[0]), nullptr);
  TutPqPush(&q, &v[1]);
  EXPECT_EQ(pq_items(&q), (std::vector<T_PTR>{&v[1]}));
  TutPqAdd(&q, &v[3]);
  TutPqPush(&q, &v[0]);
  TutPqRInsert(&q, &v[2], T_PQ_FRONT(&q)->next);  // after v[1]
  TutPqRInsert(&q, &v[4], T_PQ_REAR(&q));         // after the rear: the new rear
  EXPECT_EQ(pq_items(&q), (std::vector<T_PTR>{&v[0], &v[1], &v[2], &v[3], &v[4]}));
  EXPECT_EQ(TutPqCount(&q), 5);
  EXPECT_EQ(TutPqFind(&q, &v[3]), &v[3]);

  // Deleting the rear makes its predecessor the rear: a following add lands after it.
  EXPECT_EQ(TutPqDelete(&q, &v[4]), &v[4]);
  EXPECT_EQ(T_PQ_REAR(&q)->item, &v[3]);
  TutPqAdd(&q, &v[4]);
  EXPECT_EQ(TutPqDelete(&q, &v[0]), &v[0]);  // the front
  EXPECT_EQ(TutPqDelete(&q, &v[2]), &v[2]);
  int other = 9;
  EXPECT_EQ(TutPqDelete(&q, &other), nullptr);
  EXPECT_EQ(pq_items(&q), (std::vector<T_PTR>{&v[1], &v[3], &v[4]}));
  EXPECT_EQ(TutPqPop(&q), &v[1]);
  EXPECT_EQ(TutPqDelete(&q, &v[4]), &v[4]);
  EXPECT_EQ(TutPqDelete(&q, &v[3]), &v[3]);  // the only one: the queue empties
  EXPECT_EQ(T_PQ_FRONT(&q), nullptr);
  EXPECT_EQ(T_PQ_REAR(&q), nullptr);
  TutPqAdd(&q, &v[2]);
  EXPECT_EQ(TutPqPop(&q), &v[2]);
  EXPECT_EQ(T_PQ_REAR(&q), nullptr);

  // Closing frees the nodes, never the items.
  auto *heap_item = static_cast<int *>(T_MALLOC(sizeof(int), "item"));
  TutPqAdd(&q, heap_item);
  TutPqAdd(&q, &v[1]);
  TutPqClose(&q);
  EXPECT_EQ(T_PQ_FRONT(&q), nullptr);
  EXPECT_EQ(T_PQ_REAR(&q), nullptr);
  T_FREE(heap_item, "item");
}

TEST_F(ListTest, PointerQueueOrderedInsert) {
  // Strict: TRUE only when the new item ranks strictly higher (tens digit).
  auto strict = [](T_PTR n, T_PTR q) -> T_BOOL { return item_rank(n) > item_rank(q) ? T_TRUE : T_FALSE; };
  auto loose = [](T_PTR n, T_PTR q) -> T_BOOL { return item_rank(n) >= item_rank(q) ? T_TRUE : T_FALSE; };
  int a[] = {11, 12, 13, 31, 21, 32, 5};
  T_PTR_QUEUE q = {nullptr, nullptr};
  struct Step {
    int *item;
    T_INT4 pos;
  };
  const Step strict_steps[] = {{&a[0], 1}, {&a[1], 2}, {&a[2], 3},  // equal rank: arrival order
                               {&a[3], 1},                          // higher rank first
                               {&a[4], 2}, {&a[5], 2},              // between
                               {&a[6], 7}};                         // lowest: at the rear, count + 1
  for (const auto &s : strict_steps) EXPECT_EQ(TutPqInsert(&q, s.item, strict), s.pos) << *s.item;
  EXPECT_EQ(pq_items(&q), (std::vector<T_PTR>{&a[3], &a[5], &a[4], &a[0], &a[1], &a[2], &a[6]}));
  for (int *expect : {&a[3], &a[5], &a[4], &a[0], &a[1], &a[2], &a[6]}) EXPECT_EQ(TutPqPop(&q), expect);
  EXPECT_EQ(T_PQ_REAR(&q), nullptr);

  // Non-strict: a new item goes before those of equal rank.
  EXPECT_EQ(TutPqInsert(&q, &a[0], loose), 1);
  EXPECT_EQ(TutPqInsert(&q, &a[6], loose), 2);
  EXPECT_EQ(TutPqInsert(&q, &a[1], loose), 1);
  EXPECT_EQ(TutPqInsert(&q, &a[4], loose), 1);
  EXPECT_EQ(pq_items(&q), (std::vector<T_PTR>{&a[4], &a[1], &a[0], &a[6]}));
  TutPqClose(&q);
}

// ---- argument checks of the checked build -----------------------------------------------------

TEST_F(ListTest, AssertionsStopTheProcess) {
  struct Case {
    const char *name;
    std::function<void()> call;
    const char *text;
  };
  int item = 0;
  const Case cases[] = {
      {"pointer queue delete from an empty queue",
       [&] {
         T_PTR_QUEUE q = {nullptr, nullptr};
         TutPqDelete(&q, &item);
       },
       "Assertion <T_PQ_FRONT\\(pq\\) != NULL> failed"},
      {"pointer queue push of NULL",
       [] {
         T_PTR_QUEUE q = {nullptr, nullptr};
         TutPqPush(&q, nullptr);
       },
       "Assertion <item != NULL> failed"},
      {"queue append without a node",
       [] {
         T_QUEUE f = nullptr;
         T_QUEUE r = nullptr;
         TutQueueAppend(&f, &r, nullptr);
       },
       "Assertion <elem != NULL> failed"},
      {"list position in an empty list", [&] { TutListPos(nullptr, &item); }, "Assertion <list != NULL> failed"},
      {"deque open without an address", [] { TutDqOpen(nullptr); }, "Assertion <dq_ptr != NULL> failed"},
  };
  setenv("QS_FATAL_ERROR_ABORT", "1", 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH((qstest::stdout_to_stderr(), c.call()), c.text);
  }
}

}  // namespace
