// Callback types and callback lists.
//
// A list keeps its callbacks in a pointer array in call order: priorities descend along the
// array and equal priorities stay in the order they were placed.  Every call of a list in
// progress has an index node on the list's stack (the node lives in the call's frame), holding
// the index of the next callback that call runs.  Inserting or removing a callback shifts the
// indexes of the running calls, so a call neither repeats nor skips a callback that keeps its
// place; a new priority is a removal and an insertion, so a callback moved behind the running
// one (the running one itself included) runs again in that call, and one moved in front of it
// does not.  A list that is destroyed during one of its calls is only marked; the outermost
// call destroys it when it ends.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "callback_internal.h"
#include "internal.h"

namespace qs {
// Starts at 1 and goes up by one in each lists_changed call, so a result worked out from a list
// can be kept together with the number it was made under and dropped once the number differs.
std::atomic<uint64_t> g_cb_list_generation{1};  // see qs::cb_list_generation
}  // namespace qs

namespace {

// A node of the list's call stack (a T_STACK: it begins with its link word).
struct IndexNode {
  IndexNode *next;  // the enclosing call of the same list
  T_INT4 index;     // the next callback this call runs
};

// The cast holds only because the link word is the first member of IndexNode; keep next in front
// if the node grows.
inline IndexNode *top_call(T_STACK calls) { return reinterpret_cast<IndexNode *>(calls); }

}  // namespace

// Within a list a callback is identified by func and arg together. Priority decides only its place
// and is not part of that identity.
struct T_CB_STRUCT {
  T_CB_FUNC func;
  T_PTR arg;
  // Back pointer to the list whose array holds this callback. TutCbDestroy and TutCbSetPriority go
  // through it unchecked, so it must be set for every callback that is handed out to callers.
  T_CB_LIST list;
  T_INT2 priority;
};

struct T_CB_LIST_STRUCT {
  T_PTR owner;  // NULL for a type's global list
  T_CB_TYPE type;
  T_PTR_ARY callbacks;  // of T_CB, in call order
  T_STACK calls;        // IndexNode of each call in progress, innermost first
  // The two thresholds are stored, fetched and printed, but no call of a list looks at them.
  T_INT2 start_thresh;
  T_INT2 current_thresh;
  // Set when TutCbListDestroy meets a running call. The callbacks and the array stay allocated
  // until finish sees that the last index node is gone.
  T_BOOL destroy_pending;
  // One flag serves all nested calls of the list. Each call clears it when it starts, and a stop
  // made in an inner call is still set when the enclosing call tests it, which then ends too.
  T_BOOL stop;
};

struct T_CB_TYPE_STRUCT {
  T_LOBE lobe;  // object -> its T_CB_LIST, for indirect types
  // Made by the first TutCbCreateGlobal and null again once destroy_now has removed it, so readers
  // must expect null.
  T_CB_LIST global_list;
  T_INT4 number;
  char *name;
  // Selects the lists that TutCbTypeCall runs: the global one, the object's, or both merged.
  T_INT4 glob_flag;
  // With T_CB_INDIRECT the list is found through the lobe. With T_CB_DIRECT attached_list answers
  // null, so the type cannot find a list from the object.
  T_INT4 local_flag;
};

namespace {

T_HASH_TABLE utCbTypeTable = nullptr;  // number -> type, built by the first TutCbTypeCreate

// Going through intptr_t widens the number to pointer width with its sign, so a negative number
// such as -1 comes back unchanged from key_int.
inline T_PTR int_key(T_INT4 k) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(k)); }
inline T_INT4 key_int(T_PTR k) { return static_cast<T_INT4>(reinterpret_cast<intptr_t>(k)); }
inline T_INT4 cb_count(T_CB_LIST list) { return T_GPA_COUNT(list->callbacks); }
// There is no range check here: i must be at least 0 and below cb_count(list).
inline T_CB cb_at(T_CB_LIST list, T_INT4 i) { return static_cast<T_CB>(T_GPA_ITEM(list->callbacks, i)); }
inline void *fn_ptr(T_CB_FUNC f) { return reinterpret_cast<void *>(f); }

// Pushes this call's index node for the life of the call; calls of one list nest, so the
// node is the top of the stack again when the call ends (also when a callback throws).  The
// push and pop are TutStackPush and TutStackPop on the list's stack, written out: every
// callback call passes here.
class CallFrame {
 public:
  // The member list_ is declared before node_, and both are set before the body runs, so
  // node_.next takes the old top of the stack before the body replaces it.
  explicit CallFrame(T_CB_LIST list) : list_(list), node_{top_call(list->calls), 0} {
    list->calls = reinterpret_cast<T_STACK>(&node_);
  }
  // The destructor still writes to the list, so the list must outlive the frame. That is why the
  // callers close the frame's block before they call finish.
  ~CallFrame() {
    QS_ASSERT(top_call(list_->calls) == &node_, "list->calls == node");
    list_->calls = reinterpret_cast<T_STACK>(node_.next);
  }
  // The list holds the address of node_ inside this very object; a copy would have a node that the
  // stack does not know.
  CallFrame(const CallFrame &) = delete;
  CallFrame &operator=(const CallFrame &) = delete;
  // The count is read anew each time because the callback that just ran may have added or removed
  // entries.
  bool has_next() const { return node_.index < cb_count(list_); }
  T_CB peek() const { return cb_at(list_, node_.index); }
  // The index moves on before the callback runs, which lets a callback destroy itself. With A, B,
  // C, taking A sets the index to 1; if A removes itself from place 0, remove_cb lowers the index
  // to 0, where B now stands, and B runs next.
  T_CB take() { return cb_at(list_, node_.index++); }

 private:
  T_CB_LIST list_;
  IndexNode node_;
};

// Needs a non-null data, since its first word is overwritten for every callback. The callback may
// free cb, so nothing may be read from cb after the call.
inline void invoke(T_CB cb, T_PTR object, T_CB_DATA data) {
  // The caller's record begins with a T_CB, whatever the rest of it holds.
  *reinterpret_cast<T_CB *>(data) = cb;
  cb->func(object, data, cb->arg);
}

// Compares func and arg only and returns the first match. Creation and the setters refuse a second
// callback with the same pair, so there is at most one to find.
T_CB find_cb(T_CB_LIST list, T_CB_FUNC func, T_PTR arg) {
  for (T_INT4 i = 0, n = cb_count(list); i < n; ++i) {
    T_CB cb = cb_at(list, i);
    if (cb->func == func && cb->arg == arg) return cb;
  }
  return nullptr;
}

// Where a callback of this priority goes: after every callback of greater or equal priority.
T_INT4 place_of(T_CB_LIST list, T_INT2 priority) {
  T_INT4 n = cb_count(list);
  // The two tests settle the common cases at the ends without a scan: a priority above the first
  // goes to the front, and one not above the last goes to the back.
  if (n == 0 || priority > cb_at(list, 0)->priority) return 0;
  if (priority <= cb_at(list, n - 1)->priority) return n;
  // For priorities 5, 3, 3, 1 and a new 3, the scan passes the 1 at place 3, stops at the 3 at
  // place 2 and returns 3, behind its equals. Item 0 is known to be at least as high, so the scan
  // finds a place.
  for (T_INT4 i = n - 1; i >= 0; --i)
    if (cb_at(list, i)->priority >= priority) return i + 1;
  return 0;
}

// To be called for each change that could make an earlier look at a list wrong, which includes a
// new func or arg and a newly attached list, not just insertions and removals.
inline void lists_changed() { qs::g_cb_list_generation.fetch_add(1, std::memory_order_acq_rel); }

void insert_cb(T_CB_LIST list, T_CB cb) {
  lists_changed();
  // The same k serves the array and the index shift. If a call is at index 2 and k is 1, its index
  // becomes 3 and it keeps the same next callback; if k is 2, the index stays and the new callback
  // runs next.
  T_INT4 k = place_of(list, cb->priority);
  TutPtrAryInsertItemAtIndex(list->callbacks, cb, k);
  // A call that has passed the new place must not run the callback that moved up to it.
  for (IndexNode *n = top_call(list->calls); n != nullptr; n = n->next)
    if (n->index >= k + 1) ++n->index;
  if (QS_DBG(T_DBG_CB)) {
    TutOut("After insert:\n");
    TutCbPrintList(list, TutOut);
  }
}

// Takes the callback out of the array without freeing it, because TutCbSetPriority puts the same
// callback back while TutCbDestroy frees it afterwards.
void remove_cb(T_CB_LIST list, T_CB cb) {
  lists_changed();
  T_INT4 k = -1;
  T_BOOL found = TutPtrAryGetItemIndex(list->callbacks, cb, &k);
  QS_ASSERT(found, "callback is in its list");
  if (!found) return;
  // With a call at index 2, removing place 0 lowers it to 1. Removing place 2 leaves it at 2,
  // where the following callback has moved in. The removed place k is still needed after this line
  // for that comparison.
  TutPtrAryRemoveItemAtIndex(list->callbacks, k, nullptr);
  // A call whose next callback stood after the removed one moves down with it.
  for (IndexNode *n = top_call(list->calls); n != nullptr; n = n->next)
    if (n->index > k && n->index > 0) --n->index;
  if (QS_DBG(T_DBG_CB)) {
    TutOut("After remove:\n");
    TutCbPrintList(list, TutOut);
  }
}

// The object's list of an indirect type, without touching the error number when it has none.

T_CB_LIST attached_list(T_CB_TYPE type, T_PTR object) {
  if (type->local_flag != T_CB_INDIRECT) return nullptr;
  T_PTR v = qs::lobe_find_quiet(object, type->lobe);
  if (v == nullptr) return nullptr;
  T_CB_LIST list;
  // The lobe's value is the list pointer itself, stored as raw bytes, so it is copied out instead
  // of being read through a cast pointer.
  std::memcpy(&list, v, sizeof list);
  return list;
}

// Must run only when no call of the list is in progress: it frees the callbacks and the array that
// a running call would still read. TutCbListDestroy and finish both check this first.
void destroy_now(T_CB_LIST list) {
  for (T_INT4 i = 0, n = cb_count(list); i < n; ++i) T_FREE(cb_at(list, i), "cb");
  TutPtrAryDestroy(list->callbacks, nullptr, nullptr);
  T_CB_TYPE type = list->type;
  if (list->owner != nullptr) {
    // The comparison with list matters when the object got a fresh list during the last call of
    // this one. The lobe then holds the fresh list, and deleting the entry would detach it; the
    // global list is compared for the same reason.
    if (type->local_flag == T_CB_INDIRECT && attached_list(type, list->owner) == list)
      TutLobeDelete(list->owner, type->lobe);
  } else if (type->global_list == list) {
    type->global_list = nullptr;
  }
  lists_changed();
  T_FREE(list, "cb list");
}

// Ends a call: a list marked for destruction goes once no call of it is left.
inline void finish(T_CB_LIST list) {
  // The stack is empty only after the outermost frame has popped its node, so nested calls pass
  // here without effect. The list may be gone after this line, and callers must not touch it
  // again.
  if (list->calls == nullptr && list->destroy_pending) destroy_now(list);
}

// The inner block ends the frame before finish runs. Otherwise the list would still count as being
// called, and a marked list would not be destroyed.
void run_list(T_CB_LIST list, T_PTR object, T_CB_DATA data) {
  {
    CallFrame frame(list);
    list->stop = T_FALSE;
    while (frame.has_next()) {
      invoke(frame.take(), object, data);
      // Both flags are tested after each callback, since only the callback can have set them
      // during this call; the remaining callbacks are then left out.
      if (list->destroy_pending || list->stop) break;
    }
  }
  finish(list);
}

// Merges two lists that are each sorted by descending priority, with an index node on both so that
// either may change meanwhile. The lists must be different. With object priorities 5, 0 and global
// 3, 0 the order is object 5, global 3, object 0, global 0.
void run_merged(T_CB_LIST obj, T_CB_LIST glob, T_PTR object, T_CB_DATA data) {
  {
    CallFrame of(obj);
    CallFrame gf(glob);
    obj->stop = T_FALSE;
    glob->stop = T_FALSE;
    for (;;) {
      // Both are worked out again on each turn, because a callback of one list may fill or empty
      // the other.
      bool o_left = of.has_next();
      bool g_left = gf.has_next();
      if (!o_left && !g_left) break;
      if (!o_left) {
        invoke(gf.take(), object, data);
        if (glob->stop) break;
      } else if (!g_left) {
        invoke(of.take(), object, data);
        if (obj->destroy_pending || obj->stop) break;
      } else {
        if (of.peek()->priority < gf.peek()->priority) {
          invoke(gf.take(), object, data);
        } else {  // the object's callback wins ties
          // If the object's list was marked for destruction on the way, its callback is taken but
          // not run here, so the merge moves on and the global callbacks behind it still get their
          // turn.
          T_CB cb = of.take();
          if (!obj->destroy_pending) invoke(cb, object, data);
        }
        // A stop on either list ends the whole merged call, not just that list's share.
        if (obj->stop || glob->stop) break;
      }
    }
  }
  finish(obj);
  finish(glob);
}

// Only builds the list; storing it in the lobe or in global_list is left to the caller. No
// constructor runs, so a new field needs its starting value here.
T_CB_LIST new_list(T_CB_TYPE type, T_PTR owner) {
  auto list = static_cast<T_CB_LIST>(T_MALLOC(sizeof(T_CB_LIST_STRUCT), "cb list"));
  list->owner = owner;
  list->type = type;
  list->callbacks = TutPtrAryCreate(4);
  list->calls = nullptr;
  list->start_thresh = 0;
  list->current_thresh = 0;
  list->destroy_pending = T_FALSE;
  list->stop = T_FALSE;
  return list;
}

// The list that new callbacks of the object join: a list already marked for destruction is
// replaced by a fresh one, so callbacks created during its last call are not lost with it.
T_CB_LIST object_list_for_create(T_CB_TYPE type, T_PTR object) {
  T_CB_LIST list = attached_list(type, object);
  if (list != nullptr && !list->destroy_pending) return list;
  list = new_list(type, object);
  // The address is passed because the lobe's value is the pointer. This replaces the entry of a
  // marked list, which destroy_now later notices by its comparison.
  TutLobeSet(object, type->lobe, &list);
  lists_changed();
  return list;
}

// Carries the caller's function and argument through the hash traversal, which has room for a
// single argument.
struct TypeTrav {
  T_CB_TYPE_TRAV_FUNC func;
  T_PTR arg;
};

T_PTR type_trav_step(T_PTR key, T_PTR value, T_PTR arg) {
  auto *t = static_cast<TypeTrav *>(arg);
  return t->func(key_int(key), static_cast<T_CB_TYPE>(value), t->arg);
}

// Returns the type itself on a match, so the result of the traversal is the type that
// TutCbTypeLookup wants. Unnamed types match nothing.
T_PTR type_name_step(T_PTR key, T_PTR value, T_PTR arg) {
  auto type = static_cast<T_CB_TYPE>(value);
  return type->name != nullptr && TutStrCmpi(type->name, static_cast<const char *>(arg)) == 0 ? value : nullptr;
}

// The thresholds are only kept: each call warns that they do nothing and fails.
T_BOOL thresh_store(T_CB_LIST list, T_INT2 T_CB_LIST_STRUCT::*field, T_INT2 value, const char *warning) {
  if (list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  list->*field = value;
  TutWarning("%s", warning);
  return T_FALSE;
}

// The value is written before the failure is returned, so the caller has the stored threshold even
// though the result is T_FALSE.
T_BOOL thresh_fetch(T_CB_LIST list, T_INT2 T_CB_LIST_STRUCT::*field, T_INT2 *value_return, const char *warning) {
  if (list == nullptr || value_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *value_return = list->*field;
  TutWarning("%s", warning);
  return T_FALSE;
}

// The value is worked out by the caller before the null test here, so each getter must guard its
// own access to the owner with a conditional. T is deduced from both result and value, which must
// therefore have exactly the same type.
template <typename T>
T_BOOL get_field(const void *owner, T *result, T value) {
  if (owner == nullptr || result == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *result = value;
  return T_TRUE;
}

}  // namespace

namespace qs {

// Does no null checks, unlike TutCbListCall: list and data must both be valid.
void cb_list_run(T_CB_LIST list, T_PTR object, T_CB_DATA data) { run_list(list, object, data); }


T_INT4 cb_list_size(T_CB_LIST list) { return list != nullptr ? cb_count(list) : 0; }

bool cb_list_sole(T_CB_LIST list, T_CB_FUNC func, T_PTR arg) {
  if (list == nullptr || cb_count(list) != 1) return false;
  T_CB cb = cb_at(list, 0);
  return cb->func == func && cb->arg == arg;
}

// Runs the callback without an index node, so this call does not show in list->calls. If func
// destroys an otherwise idle list, it is freed at once, so neither list nor cb may be read after
// invoke. False means that nothing was run.
bool cb_list_call_sole(T_CB_LIST list, T_CB_FUNC func, T_PTR object, T_CB_DATA data) {
  if (func == nullptr || list == nullptr || cb_count(list) != 1) return false;
  T_CB cb = cb_at(list, 0);
  if (cb->func != func) return false;
  invoke(cb, object, data);
  return true;
}

// The callback lives on this stack frame and has no list. The function must not keep it, nor ask
// for its owner or type, which are reached through the list.
void cb_call_func(T_CB_FUNC func, T_PTR arg, T_PTR object, T_CB_DATA data) {
  T_CB_STRUCT cb{func, arg, nullptr, 0};
  invoke(&cb, object, data);
}

// Follows the choice of lists in TutCbTypeCall, so the two must be changed together. A list that
// exists but is empty does not count.
bool cb_type_has_callbacks(T_CB_TYPE type, T_PTR object) {
  if (type == nullptr) return false;
  auto some = [](T_CB_LIST list) { return list != nullptr && cb_count(list) > 0; };
  const bool global = type->glob_flag != T_CB_NO_GLOBALS && some(type->global_list);
  const bool own = type->glob_flag != T_CB_GLOBAL_ONLY && some(attached_list(type, object));
  return global || own;
}

T_CB_TYPE cb_type_ensure(T_INT4 number, const char *name, T_INT4 glob_flag, T_INT4 local_flag) {
  // Held over both the lookup and the creation so that two threads cannot both find the type
  // absent. The functions called here take the lock again, so it must allow that in one thread.
  qs::ProcessLock lock;
  T_CB_TYPE type = TutCbTypeNumLookup(number);
  if (type != nullptr) return type;
  type = TutCbTypeCreate(number, name);
  // The flags are given only to a type created here; one that already exists is returned with its
  // own flags.
  if (type != nullptr) {
    type->glob_flag = glob_flag;
    type->local_flag = local_flag;
  }
  return type;
}

}  // namespace qs

extern "C" {

// ---------------------------------------------------------------------------------------------
// Lists

T_CB_LIST TutCbListCreate(T_CB_TYPE type, T_PTR owner) {
  if (type == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB_LIST>(nullptr));
  return new_list(type, owner);
}

T_BOOL TutCbListDestroy(T_CB_LIST list) {
  if (list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // T_FALSE here means put off, not refused: the list is marked, and the call in progress destroys
  // it on ending.
  if (list->calls != nullptr) {
    list->destroy_pending = T_TRUE;
    return T_FALSE;
  }
  destroy_now(list);
  return T_TRUE;
}

T_BOOL TutCbListCall(T_CB_LIST list, T_PTR object, T_CB_DATA data) {
  if (list == nullptr || data == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  run_list(list, object, data);
  return T_TRUE;
}

// Takes effect when the running callback returns. Without a call in progress it returns T_FALSE
// and leaves the flag alone.
T_BOOL TutCbListStopCall(T_CB_LIST list) {
  if (list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (list->calls == nullptr) return T_FALSE;
  list->stop = T_TRUE;
  return T_TRUE;
}

T_CB TutCbListCbCreate(T_CB_LIST list, T_CB_FUNC func, T_PTR arg) {
  if (list == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  const bool dbg = QS_DBG(T_DBG_CB);
  if (dbg) TutOut("in TutCbListCbCreate\n");
  if (find_cb(list, func, arg) != nullptr) {
    if (dbg) TutOut("Tried to create an existing cb\n");
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_CB>(nullptr));
  }
  auto cb = static_cast<T_CB>(T_MALLOC(sizeof(T_CB_STRUCT), "cb"));
  cb->func = func;
  cb->arg = arg;
  cb->list = list;
  // Every callback starts at 0 and so goes behind those of priority 0 or more and ahead of
  // negative ones. All fields must be set before insert_cb, which sorts by priority and may print
  // the callback.
  cb->priority = 0;
  insert_cb(list, cb);
  return cb;
}

T_CB TutCbListCbLookup(T_CB_LIST list, T_CB_FUNC func, T_PTR arg) {
  if (list == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB cb = find_cb(list, func, arg);
  return cb != nullptr ? cb : qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
}

T_PTR TutCbListTraverse(T_CB_LIST list, T_CB_LIST_TRAV_FUNC func, T_PTR arg) {
  if (list == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  // The traversal has no index node, so changes made by func are not made up for: if func destroys
  // the callback at i, the next one moves to i and is passed over.
  for (T_INT4 i = 0; i < cb_count(list); ++i) {
    T_PTR r = func(list, cb_at(list, i), arg);
    if (r != nullptr) return r;
  }
  return nullptr;
}

T_BOOL TutCbListGetType(T_CB_LIST list, T_CB_TYPE *type_return) {
  return get_field(list, type_return, list != nullptr ? list->type : nullptr);
}

T_BOOL TutCbListGetOwner(T_CB_LIST list, T_PTR *owner_return) {
  return get_field(list, owner_return, list != nullptr ? list->owner : nullptr);
}

// Gives 0 for an idle list, 1 inside a callback and 2 when that callback calls the same list
// again.
T_INT4 TutCbListGetDepth(T_CB_LIST list) {
  if (list == nullptr) return qs::fail(T_ERR_NULL_PTR, 0);
  T_INT4 depth = 0;
  for (IndexNode *n = top_call(list->calls); n != nullptr; n = n->next) ++depth;
  return depth;
}

T_BOOL TutCbListSetStartThresh(T_CB_LIST list, T_INT2 value) {
  return thresh_store(list, &T_CB_LIST_STRUCT::start_thresh, value, "TutCbListSetStartThresh not yet implemented\n");
}

T_BOOL TutCbListGetStartThresh(T_CB_LIST list, T_INT2 *value_return) {
  return thresh_fetch(list, &T_CB_LIST_STRUCT::start_thresh, value_return, "TutCbListGetStartThresh not yet implemented\n");
}

T_BOOL TutCbListSetCurrentThresh(T_CB_LIST list, T_INT2 value) {
  return thresh_store(list, &T_CB_LIST_STRUCT::current_thresh, value, "TutListSetCurrentThresh not yet implemented\n");
}

T_BOOL TutCbListGetCurrentThresh(T_CB_LIST list, T_INT2 *value_return) {
  return thresh_fetch(list, &T_CB_LIST_STRUCT::current_thresh, value_return,
                      "TutCbListGetCurrentThresh not yet implemented\n");
}

T_BOOL TutCbPrintList(T_CB_LIST list, T_OUT_FUNC print) {
  if (list == nullptr || print == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  print("Cb List Dump of %p ", static_cast<void *>(list));
  print("Owner: %p, Type: %ld\n", list->owner, static_cast<long>(list->type->number));
  print("Current List has %ld entries:\n", static_cast<long>(cb_count(list)));
  for (T_INT4 i = 0; i < cb_count(list); ++i) {
    print("\t%ld - ", static_cast<long>(i + 1));
    TutCbPrint(cb_at(list, i), print);
  }
  print("Start thresh %d, current thresh: %d ", list->start_thresh, list->current_thresh);
  print("Active: %s\n", list->calls != nullptr ? "YES" : "NO");
  return T_TRUE;
}

// ---------------------------------------------------------------------------------------------
// Types

T_CB_TYPE TutCbTypeCreate(T_INT4 number, const char *name) {
  qs::ProcessLock lock;
  if (utCbTypeTable == nullptr) utCbTypeTable = TutHashCreateInt(10);
  // An existing number is left as it is and gives null; cb_type_ensure is the way to get the type
  // in either case.
  if (TutCbTypeNumLookup(number) != nullptr) return nullptr;
  auto type = static_cast<T_CB_TYPE>(T_MALLOC(sizeof(T_CB_TYPE_STRUCT), "cb type"));
  // The lobe holds a T_CB_LIST per object; a lobe of that key declared with another value
  // size cannot hold it, and the type then has none.
  type->lobe = TutLobeDeclare(number, static_cast<T_INT4>(sizeof(T_CB_LIST)));
  if (type->lobe != nullptr && TutLobeGetSize(type->lobe) != static_cast<T_INT4>(sizeof(T_CB_LIST)))
    type->lobe = nullptr;
  // The type is still created and can have global callbacks, but creating one for an object then
  // returns null.
  if (type->lobe == nullptr) TutWarning("Unable to create lobe\n");
  type->global_list = nullptr;
  type->number = number;
  type->name = name != nullptr ? TutStrDup(name) : nullptr;
  type->glob_flag = T_CB_GLOBALS_OK;
  type->local_flag = T_CB_INDIRECT;
  TutHashInsert(utCbTypeTable, int_key(number), type);
  return type;
}

T_CB_TYPE TutCbTypeNumLookup(T_INT4 number) {
  qs::ProcessLock lock;
  return static_cast<T_CB_TYPE>(qs::hash_find(utCbTypeTable, int_key(number)));
}

T_CB_TYPE TutCbTypeLookup(const char *name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB_TYPE>(nullptr));
  qs::ProcessLock lock;
  if (utCbTypeTable == nullptr) return nullptr;
  // The error number is put back when no name matches, so a failed search leaves it as the caller
  // had it.
  T_INT4 saved = TutErrNumGet();
  auto type = static_cast<T_CB_TYPE>(TutHashTraverse(utCbTypeTable, type_name_step, const_cast<char *>(name)));
  if (type == nullptr) TutErrNumSet(saved);
  return type;
}

T_PTR TutCbTypeTraverse(T_CB_TYPE_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  // The lock is kept while func runs for each type, so other threads that look up or create types
  // wait until the traversal ends.
  qs::ProcessLock lock;
  if (utCbTypeTable == nullptr) return nullptr;
  TypeTrav t{func, arg};
  return TutHashTraverse(utCbTypeTable, type_trav_step, &t);
}

T_BOOL TutCbTypeSetLocalFlag(T_CB_TYPE type, T_INT4 flag) {
  if (type == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (flag != T_CB_INDIRECT && flag != T_CB_DIRECT) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  type->local_flag = flag;
  return T_TRUE;
}

// Any value is stored. One that TutCbTypeCall does not know makes it warn and run nothing.
T_BOOL TutCbTypeSetGlobFlag(T_CB_TYPE type, T_INT4 flag) {
  if (type == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  type->glob_flag = flag;
  return T_TRUE;
}

T_BOOL TutCbTypeGetLocalFlag(T_CB_TYPE type, T_INT4 *flag_return) {
  return get_field(type, flag_return, type != nullptr ? type->local_flag : 0);
}

T_BOOL TutCbTypeGetGlobFlag(T_CB_TYPE type, T_INT4 *flag_return) {
  return get_field(type, flag_return, type != nullptr ? type->glob_flag : 0);
}

// Hands out the type's own string, not a copy, so the caller must not free or change it.
T_BOOL TutCbTypeGetName(T_CB_TYPE type, const char **name_return) {
  return get_field(type, name_return, type != nullptr ? static_cast<const char *>(type->name) : nullptr);
}

T_BOOL TutCbTypeGetNum(T_CB_TYPE type, T_INT4 *number_return) {
  return get_field(type, number_return, type != nullptr ? type->number : 0);
}

// A null object asks for the global list. When there is no list, the result is T_FALSE and
// *list_return keeps its old value.
T_BOOL TutCbTypeGetCbList(T_CB_TYPE type, T_PTR object, T_CB_LIST *list_return) {
  if (type == nullptr || list_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_CB_LIST list;
  if (object != nullptr) {
    if (type->local_flag == T_CB_DIRECT) {
      TutWarning("TutCbTypeGetCbList: Attempted to look up local cblist, type: %ld\n", static_cast<long>(type->number));
      return T_FALSE;
    }
    list = attached_list(type, object);
  } else {
    list = type->global_list;
  }
  if (list == nullptr) return T_FALSE;
  *list_return = list;
  return T_TRUE;
}

T_CB_LIST TutCbTypeCbListCreate(T_CB_TYPE type, T_PTR object) {
  if (type == nullptr || object == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB_LIST>(nullptr));
  if (type->local_flag != T_CB_INDIRECT || type->lobe == nullptr) return nullptr;
  return object_list_for_create(type, object);
}

T_CB TutCbTypeCbCreate(T_CB_TYPE type, T_PTR object, T_CB_FUNC func, T_PTR arg) {
  if (type == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  if (object == nullptr) return TutCbCreateGlobal(type, func, arg);
  if (type->local_flag != T_CB_INDIRECT || type->lobe == nullptr) return nullptr;
  // A marked list is not searched, so the same func and arg can be created again in the list that
  // replaces it.
  T_CB_LIST list = attached_list(type, object);
  if (list != nullptr && !list->destroy_pending && find_cb(list, func, arg) != nullptr)
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_CB>(nullptr));
  return TutCbListCbCreate(object_list_for_create(type, object), func, arg);
}

T_CB TutCbCreateGlobal(T_CB_TYPE type, T_CB_FUNC func, T_PTR arg) {
  if (type == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  if (type->glob_flag == T_CB_NO_GLOBALS) {
    if (QS_DBG(T_DBG_CB))
      TutDebug("Tried to create an unsupported global cb, type: %ld\n", static_cast<long>(type->number));
    return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<T_CB>(nullptr));
  }
  T_CB_LIST list = type->global_list;
  if (list != nullptr && !list->destroy_pending && find_cb(list, func, arg) != nullptr)
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_CB>(nullptr));
  // A marked list keeps running its last call on its own while the type already points to the new
  // one.
  if (list == nullptr || list->destroy_pending) {
    list = new_list(type, nullptr);
    type->global_list = list;
  }
  return TutCbListCbCreate(list, func, arg);
}

T_CB TutCbTypeCbLookup(T_CB_TYPE type, T_PTR object, T_CB_FUNC func, T_PTR arg) {
  if (type == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  T_CB_LIST list = type->global_list;
  if (object != nullptr) {
    if (type->local_flag == T_CB_DIRECT) {
      TutWarning("Attempted to use TutCbTypeCbLookup for local cb list (type: %ld)!\n", static_cast<long>(type->number));
      return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<T_CB>(nullptr));
    }
    list = attached_list(type, object);
  }
  if (list == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbListCbLookup(list, func, arg);
}

T_BOOL TutCbTypeCall(T_CB_TYPE type, T_PTR object, T_CB_DATA data) {
  if (type == nullptr || data == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  switch (type->glob_flag) {
    case T_CB_GLOBAL_ONLY:
      if (type->global_list != nullptr) run_list(type->global_list, object, data);
      break;
    case T_CB_NO_GLOBALS: {
      T_CB_LIST list = attached_list(type, object);
      if (list != nullptr) run_list(list, object, data);
      break;
    }
    case T_CB_GLOBALS_OK: {
      T_CB_LIST list = attached_list(type, object);
      T_CB_LIST glob = type->global_list;
      if (list != nullptr && glob != nullptr) {
        // Merging is needed only when both have callbacks. The choice is made once, so a callback
        // added to the list left out does not run in this call.
        bool o = cb_count(list) > 0;
        bool g = cb_count(glob) > 0;
        if (o && g) run_merged(list, glob, object, data);
        else if (o) run_list(list, object, data);
        else if (g) run_list(glob, object, data);
      } else if (list != nullptr) {
        run_list(list, object, data);
      } else if (glob != nullptr) {
        run_list(glob, object, data);
      }
      break;
    }
    default:
      TutWarning("Unexpected global flag (%d) in TutCbTypeCall\n", static_cast<int>(type->glob_flag));
      break;
  }
  // T_TRUE says that the arguments were accepted, not that a callback ran.
  return T_TRUE;
}

T_BOOL TutCbMergeCall(T_CB_LIST object_list, T_CB_LIST global_list, T_PTR object, T_CB_DATA data) {
  QS_ASSERT(object_list != nullptr, "objlist");
  QS_ASSERT(global_list != nullptr, "globlist");
  if (object_list == nullptr || global_list == nullptr || data == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Merging a list with itself would put two index nodes on it and run each callback twice.
  if (object_list == global_list) run_list(object_list, object, data);
  else run_merged(object_list, global_list, object, data);
  return T_TRUE;
}

// T_FALSE can mean that the object has no list, or that its list is being called and was only
// marked.
T_BOOL TutCbObjClear(T_CB_TYPE type, T_PTR object) {
  if (type == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_CB_LIST list = attached_list(type, object);
  if (list == nullptr) return T_FALSE;
  return TutCbListDestroy(list);
}

T_CB TutCbTypeNumCbLookup(T_INT4 number, T_PTR object, T_CB_FUNC func, T_PTR arg) {
  T_CB_TYPE type = TutCbTypeNumLookup(number);
  return type != nullptr ? TutCbTypeCbLookup(type, object, func, arg) : nullptr;
}

T_BOOL TutCbTypeNumCbDestroy(T_INT4 number, T_PTR object, T_CB_FUNC func, T_PTR arg) {
  T_CB cb = TutCbTypeNumCbLookup(number, object, func, arg);
  return cb != nullptr ? TutCbDestroy(cb) : T_FALSE;
}

T_BOOL TutCbTypeNumCbCall(T_INT4 number, T_PTR object, T_CB_DATA data) {
  T_CB_TYPE type = TutCbTypeNumLookup(number);
  // An unknown number counts as a type without callbacks, so the result is T_TRUE and data is not
  // checked.
  return type != nullptr ? TutCbTypeCall(type, object, data) : T_TRUE;
}

T_BOOL TutCbTypeNumObjClear(T_INT4 number, T_PTR object) {
  T_CB_TYPE type = TutCbTypeNumLookup(number);
  return type != nullptr ? TutCbObjClear(type, object) : T_FALSE;
}

T_BOOL TutCbPrintType(T_CB_TYPE type, T_OUT_FUNC print) {
  if (type == nullptr || print == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  print("Callback Type Dump at %p, Type Number: %ld\n", static_cast<void *>(type), static_cast<long>(type->number));
  print("Callback type name: %s\n", type->name != nullptr ? type->name : "Unnamed");
  print("Global flag: ");
  if (type->glob_flag == T_CB_GLOBAL_ONLY) print("global_only ");
  else if (type->glob_flag == T_CB_NO_GLOBALS) print("no_globals ");
  else if (type->glob_flag == T_CB_GLOBALS_OK) print("globals_ok ");
  print(type->local_flag != 0 ? "direct\n" : "indirect\n");
  return T_TRUE;
}

// ---------------------------------------------------------------------------------------------
// Callbacks

T_BOOL TutCbSetPriority(T_CB cb, T_INT2 priority) {
  if (cb == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Without this test the callback would be taken out and put back behind its equals, changing the
  // order although nothing was asked for.
  if (cb->priority == priority) {
    if (QS_DBG(T_DBG_CB)) TutDebug("Specified priority matches existing priority\n");
    return T_TRUE;
  }
  // The callback must be out of the array before its new place is sought. With A5, B3, C3 and A
  // set to 3 while it runs, removal lowers the call's index from 1 to 0 and A goes in at place 2,
  // so B, C and then A run.
  remove_cb(cb->list, cb);
  cb->priority = priority;
  insert_cb(cb->list, cb);
  return T_TRUE;
}

T_BOOL TutCbGetPriority(T_CB cb, T_INT2 *priority_return) {
  return get_field(cb, priority_return, cb != nullptr ? cb->priority : static_cast<T_INT2>(0));
}

T_BOOL TutCbSetArgument(T_CB cb, T_PTR arg) {
  if (cb == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Keeps each pair of func and arg single in its list. Setting the present argument again also
  // returns T_FALSE, because the search finds cb itself.
  if (find_cb(cb->list, cb->func, arg) != nullptr) return T_FALSE;
  cb->arg = arg;
  lists_changed();
  return T_TRUE;
}

T_BOOL TutCbSetFunction(T_CB cb, T_CB_FUNC func) {
  if (cb == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (find_cb(cb->list, func, cb->arg) != nullptr) return T_FALSE;
  cb->func = func;
  // The order has not changed, but an earlier answer of cb_list_sole may have, as it depends on
  // func and arg.
  lists_changed();
  return T_TRUE;
}

T_BOOL TutCbGetArgument(T_CB cb, T_PTR *arg_return) { return get_field(cb, arg_return, cb != nullptr ? cb->arg : nullptr); }

T_BOOL TutCbGetFunction(T_CB cb, T_CB_FUNC *func_return) {
  return get_field(cb, func_return, cb != nullptr ? cb->func : nullptr);
}

T_BOOL TutCbGetList(T_CB cb, T_CB_LIST *list_return) { return get_field(cb, list_return, cb != nullptr ? cb->list : nullptr); }

T_BOOL TutCbGetOwner(T_CB cb, T_PTR *owner_return) {
  return get_field(cb, owner_return, cb != nullptr ? cb->list->owner : nullptr);
}

T_BOOL TutCbGetCbType(T_CB cb, T_CB_TYPE *type_return) {
  return get_field(cb, type_return, cb != nullptr ? cb->list->type : nullptr);
}

T_BOOL TutCbDestroy(T_CB cb) {
  if (cb == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Removal comes first so that running calls adjust their indexes and destroy_now does not free
  // the callback a second time. The list stays in place even when this empties it.
  remove_cb(cb->list, cb);
  T_FREE(cb, "cb");
  return T_TRUE;
}

T_BOOL TutCbPrint(T_CB cb, T_OUT_FUNC print) {
  if (cb == nullptr || print == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  print("Cb dump of %p ", static_cast<void *>(cb));
  print("Func: %p, arg: %p\n", fn_ptr(cb->func), cb->arg);
  print("\tList: %p, pri: %d ", static_cast<void *>(cb->list), cb->priority);
  print("Owner: %p, Type Num: %ld\n", cb->list->owner, static_cast<long>(cb->list->type->number));
  return T_TRUE;
}

}  // extern "C"
