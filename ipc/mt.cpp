// The message-type registry: types by name and by number, their grammars and header defaults,
// and the name tables of field types, delivery modes and load-balancing modes.
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "internal.h"

namespace {

// Field types and keywords share one name table (index = value).
const char *const kFtNames[32] = {
    "<invalid>", "char",        "binary",      "str",          "str_array",    "int2",          "int2_array",
    "int4",      "int4_array",  "int8",        "int8_array",   "real4",        "real4_array",   "real8",
    "real8_array", "real16",    "real16_array", "msg",         "msg_array",    "group",         "bool",
    "id",        "verbose",     "delivery_mode", "dest",       "priority",     "sender",        "type",
    "user_prop", "dest_server", "scope",       "delivery_timeout"};
// Indexed by delivery mode value, so the order of the names is part of the contract.
// TipcStrToDeliveryMode searches up to the literal index 2, so a fourth name needs that bound, the
// array size and the range checks changed together.
const char *const kDeliveryModeNames[3] = {"best_effort", "some", "all"};
const char *const kLbModeNames[4] = {"none", "round_robin", "fifo", "sorted"};

// Last usable index of kFtNames. Searches and range checks start at 1, so the "<invalid>" entry in
// slot 0 is neither matched nor handed out.
constexpr T_INT4 kMaxFt = 31;
constexpr T_INT4 kRegistrySize = 100;

T_HASH_TABLE g_name_table = nullptr;  // case-insensitive name -> T_IPC_MT
T_HASH_TABLE g_num_table = nullptr;   // number -> the same T_IPC_MT
// Set only once the standard types are in. A non-null g_name_table means less: the build may still
// be running.
std::atomic<bool> g_registry_ready{false};
// Stays invalid until TipcMtInitThreadSafe runs, and until then MtLock does nothing.
T_MUTEX g_mt_mutex = T_INVALID_MUTEX;

// The number itself travels as the pointer value, so a key needs no storage and must not be
// dereferenced. Widening to intptr_t first makes the integer as wide as a pointer.
T_PTR num_key(T_INT4 num) { return reinterpret_cast<T_PTR>(static_cast<intptr_t>(num)); }

// Holds the registry mutex for a scope while thread support is on.
class MtLock {
 public:
  // The decision to lock is taken once and kept in locked_, so the release matches the acquisition
  // even if threads_on() answers differently later.
  MtLock() : locked_(qs::ipc::threads_on() && g_mt_mutex != T_INVALID_MUTEX) {
    if (locked_) TutMutexLock(g_mt_mutex, -1.0);
  }
  ~MtLock() { unlock(); }
  void unlock() {
    if (locked_) TutMutexUnlock(g_mt_mutex);
    // Clearing the flag lets the destructor run after an early unlock() without releasing the
    // mutex a second time.
    locked_ = false;
  }
  // A copy would carry locked_ along and release the same mutex twice.
  MtLock(const MtLock &) = delete;
  MtLock &operator=(const MtLock &) = delete;

 private:
  bool locked_;
};

// Frees one chain only and does not follow members; grammar_destroy does that. The next link is
// read before its element is freed. A null list is fine.
void grammar_free(IpcGrammarEl *list) {
  while (list != nullptr) {
    IpcGrammarEl *next = list->next;
    T_FREE(list, "grammar element");
    list = next;
  }
}

// Frees a parsed grammar: each group's members, then the top-level list.
void grammar_destroy(IpcGrammarEl *list) {
  for (IpcGrammarEl *el = list; el != nullptr; el = el->next) {
    if (el->type == T_IPC_FT_GROUP) grammar_free(el->members);
  }
  grammar_free(list);
}

// The element has to start zeroed: its null next ends the list it is appended to, and its null
// members means it owns no group.
IpcGrammarEl *grammar_el(T_INT4 type) {
  auto *el = static_cast<IpcGrammarEl *>(T_CALLOC(sizeof(IpcGrammarEl), "grammar element"));
  el->type = type;
  return el;
}

// The state of one grammar parse.  It lives on the heap so that it keeps its contents when
// the lexer's error path jumps back to the parse's start.
struct GrammarParse {
  T_LEXER lexer;
  IpcGrammarEl *top;
  // Address of the link to fill next: &top at first, then the next field of the last element.
  // Appending needs neither a walk nor a special case for an empty list. group_tail works the same
  // way.
  IpcGrammarEl **top_tail;
  // Members read while the braces are open. They belong to the parse until the closing brace, when
  // the group element takes them over.
  IpcGrammarEl *group;
  IpcGrammarEl **group_tail;
  const char *text;
};

enum class ParseResult { kOk, kFailed };

// Reads one identifier that must name a field type or keyword.
bool parse_ft(GrammarParse *p, T_IPC_FT *ft) {
  // The name is read from lexer->id after the accept, so nothing may advance the lexer between
  // this call and the last use of id.
  TutLexAcceptId(p->lexer);
  if (!TipcStrToFt(p->lexer->id, ft)) {
    TutWarning("ipcMtGrammarCreate: bad field type %s.\n", p->lexer->id);
    return false;
  }
  return true;
}

// The grammar language: field-type names, then at most one group in braces at the end.  Any
// token but an identifier where one is expected goes to the lexer's error path.  Holds no
// object that needs destruction, since that path leaves this frame by a jump.
ParseResult parse_grammar(GrammarParse *p) {
  // True until a top-level element has been added. It lets "verbose" lead the grammar: "verbose
  // int4" parses, "int4 verbose" fails.
  bool first = true;
  while (p->lexer->token != T_TOK_EOF) {
    // For "int4 { str real8 }" the top list becomes int4, group, and the group's members are str,
    // real8.
    if (p->lexer->token == T_TOK_LBRACE) {
      TutLexAccept(p->lexer, T_TOK_LBRACE);
      // Without this test the member loop would run zero times and yield a group with no members.
      if (p->lexer->token == T_TOK_RBRACE) {
        TutWarning("ipcMtGrammarCreate: empty group.\n");
        return ParseResult::kFailed;
      }
      // End of text inside the braces does not loop here: it is no identifier, so parse_ft leaves
      // through the lexer's error path.
      while (p->lexer->token != T_TOK_RBRACE) {
        T_IPC_FT ft;
        if (!parse_ft(p, &ft)) return ParseResult::kFailed;
        // Refused anywhere in a group, even when the group opens the grammar.
        if (ft == T_IPC_FT_VERBOSE) return ParseResult::kFailed;
        *p->group_tail = grammar_el(ft);
        p->group_tail = &(*p->group_tail)->next;
      }
      TutLexAccept(p->lexer, T_TOK_RBRACE);
      IpcGrammarEl *el = grammar_el(T_IPC_FT_GROUP);
      el->members = p->group;
      // Ownership has moved to el. Left set, this pointer would make grammar_create free the
      // members twice on failure, and free them under a live list on success.
      p->group = nullptr;
      *p->top_tail = el;
      p->top_tail = &el->next;
      // The group is already linked into the top list, so a failure here still lets grammar_create
      // free it.
      if (p->lexer->token != T_TOK_EOF) {
        TutWarning("ipcMtGrammarCreate: group not at end of grammar %s.\n", p->text);
        return ParseResult::kFailed;
      }
      break;
    }
    T_IPC_FT ft;
    if (!parse_ft(p, &ft)) return ParseResult::kFailed;
    if (ft == T_IPC_FT_VERBOSE && !first) return ParseResult::kFailed;
    *p->top_tail = grammar_el(ft);
    p->top_tail = &(*p->top_tail)->next;
    first = false;
  }
  return ParseResult::kOk;
}

// Parses a grammar text into a list (NULL for an empty grammar).  False on any error; the
// parser or the lexer has printed what it had to say.
bool grammar_create(const char *text, IpcGrammarEl **list) {
  auto *p = static_cast<GrammarParse *>(T_CALLOC(sizeof(GrammarParse), "grammar parse"));
  p->top_tail = &p->top;
  p->group_tail = &p->group;
  p->text = text;
  jmp_buf jump;
  // A local changed after setjmp has an indeterminate value after the jump unless it is volatile.
  // p needs no such care, because the pointer itself is not changed after setjmp.
  volatile bool ok = false;
  // The lexer is created inside the guarded branch, so an error raised while it is being set up
  // also lands here. A jump skips the assignment to ok, which then still reads false.
  if (setjmp(jump) == 0) {
    p->lexer = TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, TutLexLongjmpErrorFunc,
                            T_LEX_ATT_ERROR_ARG, &jump, 0);
    ok = parse_grammar(p) == ParseResult::kOk;
    TutLexDestroy(p->lexer);
  }
  // After a jump the lexer's error function has destroyed the lexer already.
  grammar_free(p->group);
  // On success the caller owns the list. Otherwise the elements parsed so far are released and
  // *list keeps its old value.
  if (ok) {
    *list = p->top;
  } else {
    grammar_destroy(p->top);
  }
  T_FREE(p, "grammar parse");
  return ok;
}

// Fits the typed callback to the hash table's untyped one. arg is the pair on TipcMtTraverse's
// stack, valid only during that call.
T_PTR traverse_adapter(T_PTR key, T_PTR value, T_PTR arg) {
  auto *call = static_cast<std::pair<T_IPC_MT_TRAV_FUNC, T_PTR> *>(arg);
  return call->first(static_cast<T_STR>(key), static_cast<T_IPC_MT>(value), call->second);
}

// Compares whole names without regard to case; first and last are both inclusive. "FIFO" against
// kLbModeNames with 0 and 3 gives index 2. *index is written only on a match.
bool match_name(T_CONST_STR name, const char *const *names, T_INT4 first, T_INT4 last, T_INT4 *index) {
  for (T_INT4 i = first; i <= last; ++i) {
    if (strcasecmp(name, names[i]) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

// A getter of a type: both pointers required, then the value.
template <typename T, typename Read>
T_BOOL mt_get(T_IPC_MT mt, T *result, Read read) {
  // read() runs only after this check, so the getters' lambdas may use mt without testing it. On
  // failure *result is untouched.
  if (mt == nullptr || result == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *result = static_cast<T>(read());
  return T_TRUE;
}

bool gmd_reply_type(T_INT4 num) { return num == T_MT_GMD_ACK || num == T_MT_GMD_NACK; }

}  // namespace

namespace qs::ipc {

// Builds the registry on first use: the two tables, then the standard types.  The process
// mutex (recursive) keeps other threads out until the build is complete, while the build's
// own calls back into the registry find the tables already there.
void mt_init() {
  // Pairs with the release store below: a thread that sees true also sees the filled tables, and
  // skips the process lock.
  if (g_registry_ready.load(std::memory_order_acquire)) return;
  qs::ProcessLock lock;
  // Catches two callers: a thread that waited while another did the build, and the build's own
  // nested calls, for which the ready flag is still false.
  if (g_name_table != nullptr) return;
  // Both tables must exist before TipcMtCreateStd, since each TipcMtCreate it makes looks up and
  // inserts in them.
  g_name_table = TutHashCreateStri(kRegistrySize);
  g_num_table = TutHashCreateInt(kRegistrySize);
  TipcMtCreateStd();
  g_registry_ready.store(true, std::memory_order_release);
}

// Delivery and load-balancing mode checks shared by types and messages.
bool delivery_mode_settable(T_INT4 type_num, T_INT4 mode) {
  if (mode < T_IPC_DELIVERY_BEST_EFFORT || mode > T_IPC_DELIVERY_ALL) return qs::fail(T_ERR_VAL_INVALID, false);
  // Acknowledgement types accept best effort only, and the error differs from that of a mode out
  // of range.
  if (mode != T_IPC_DELIVERY_BEST_EFFORT && gmd_reply_type(type_num)) return qs::fail(T_ERR_TYPE_INVALID, false);
  return true;
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcMtInitThreadSafe(void) {
  // A repeated call keeps the first mutex, so a lock already held stays the right one.
  if (g_mt_mutex == T_INVALID_MUTEX) g_mt_mutex = TutMutexCreate(T_FALSE);
  qs::ipc::mt_init();
  return T_TRUE;
}

T_IPC_MT TipcMtCreate(T_CONST_STR name, T_INT4 num, T_CONST_STR grammar) {
  if (name == nullptr || grammar == nullptr) return qs::fail<T_IPC_MT>(T_ERR_NULL_PTR, nullptr);
  // Runs before MtLock is taken. The build takes the process lock first and the registry mutex
  // inside it, so calling this under the mutex would reverse that order.
  qs::ipc::mt_init();
  MtLock lock;
  // Names differing only in case collide here. The number is tested separately, so each type has
  // one name and one number.
  if (TutHashLookup(g_name_table, const_cast<T_STR>(name)) != nullptr) {
    return qs::fail<T_IPC_MT>(T_ERR_ALREADY_EXISTS, nullptr);
  }
  if (TutHashLookup(g_num_table, num_key(num)) != nullptr) return qs::fail<T_IPC_MT>(T_ERR_ALREADY_EXISTS, nullptr);
  IpcGrammarEl *list = nullptr;
  // The lexer's jump ends inside grammar_create, so it does not cross this frame and MtLock is
  // still released normally. Nothing has been allocated for the type yet, so failure needs no
  // cleanup here.
  if (!grammar_create(grammar, &list)) return qs::fail<T_IPC_MT>(T_ERR_VAL_INVALID, nullptr);

  // Zeroed memory supplies the defaults not set below: priority unknown, user property 0 and
  // encryption 0.
  auto *mt = static_cast<T_IPC_MT>(T_CALLOC(sizeof(T_IPC_MT_STRUCT), "message type"));
  mt->name = TutStrDup(name);
  mt->num = num;
  mt->delivery_mode = T_IPC_DELIVERY_BEST_EFFORT;
  mt->lb_mode = T_IPC_LB_NONE;
  mt->delivery_timeout = T_IPC_DELIVERY_TIMEOUT_UNSET;
  // The environment is read once per type, at creation. TipcMtSetHeaderStrEncode can change the
  // result afterwards.
  mt->header_encode = qs::env_set("QS_HEADER_ENCODE") ? 1 : 0;
  mt->grammar = list;
  mt->grammar_str = TutStrDup(grammar);
  // Keyed by the type's own copy of the name, not the caller's string, which may go away after
  // this call.
  TutHashInsert(g_name_table, mt->name, mt);
  TutHashInsert(g_num_table, num_key(num), mt);
  return mt;
}

T_BOOL TipcMtDestroy(T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  {
    // The inner scope releases the mutex before the log cleanup and the frees, once lookups can no
    // longer find the type.
    MtLock lock;
    // Has to come before the frees below, because mt->name and mt->num are the keys.
    TutHashDelete(g_name_table, mt->name);
    TutHashDelete(g_num_table, num_key(mt->num));
  }
  // Needs the type still intact, so it precedes the frees.
  qs::ipc::srv_log_forget(mt);
  T_FREE(mt->name, "message type name");
  grammar_destroy(mt->grammar);
  T_FREE(mt->grammar_str, "message type grammar");
  T_FREE(mt, "message type");
  return T_TRUE;
}

// Returns the registry's own object, not a copy; the mutex covers the lookup but not later use of
// the result. An unknown name gives null.
T_IPC_MT TipcMtLookup(T_CONST_STR name) {
  if (name == nullptr) return qs::fail<T_IPC_MT>(T_ERR_NULL_PTR, nullptr);
  qs::ipc::mt_init();
  MtLock lock;
  return static_cast<T_IPC_MT>(TutHashLookup(g_name_table, const_cast<T_STR>(name)));
}

T_IPC_MT TipcMtLookupByNum(T_INT4 num) {
  qs::ipc::mt_init();
  MtLock lock;
  return static_cast<T_IPC_MT>(TutHashLookup(g_num_table, num_key(num)));
}

T_PTR TipcMtTraverse(T_IPC_MT_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail<T_PTR>(T_ERR_NULL_PTR, nullptr);
  qs::ipc::mt_init();
  // Held for the whole walk, so with thread support on, other threads' lookups wait until the last
  // callback returns.
  MtLock lock;
  std::pair<T_IPC_MT_TRAV_FUNC, T_PTR> call(func, arg);
  return TutHashTraverse(g_name_table, traverse_adapter, &call);
}

// Hands out the live table, so a change made through it changes the registry itself.
T_HASH_TABLE TipcGetMtNameTable(void) {
  qs::ipc::mt_init();
  return g_name_table;
}

T_HASH_TABLE TipcGetMtNumTable(void) {
  qs::ipc::mt_init();
  return g_num_table;
}

// The string belongs to the type and is freed by TipcMtDestroy; callers must not free it. The same
// holds for the grammar text.
T_BOOL TipcMtGetName(T_IPC_MT mt, T_STR *name_return) { return mt_get(mt, name_return, [&] { return mt->name; }); }

T_BOOL TipcMtGetNum(T_IPC_MT mt, T_INT4 *num_return) { return mt_get(mt, num_return, [&] { return mt->num; }); }

T_BOOL TipcMtGetGrammar(T_IPC_MT mt, T_STR *grammar_return) { return mt_get(mt, grammar_return, [&] { return mt->grammar_str; }); }

T_BOOL TipcMtGetPriority(T_IPC_MT mt, T_INT2 *priority_return) {
  if (mt == nullptr || priority_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An unset priority is reported as an error of its own, so a caller can tell it from a priority
  // of 0.
  if (!mt->priority_known) return qs::fail(T_ERR_VAL_UNKNOWN, T_FALSE);
  *priority_return = mt->priority;
  return T_TRUE;
}

T_BOOL TipcMtSetPriority(T_IPC_MT mt, T_INT2 priority) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  mt->priority = priority;
  mt->priority_known = 1;
  return T_TRUE;
}

T_BOOL TipcMtSetPriorityUnknown(T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Only the flag is cleared. The old number stays in the field, but the getter no longer returns
  // it.
  mt->priority_known = 0;
  return T_TRUE;
}

T_BOOL TipcMtGetDeliveryMode(T_IPC_MT mt, T_IPC_DELIVERY_MODE *mode_return) { return mt_get(mt, mode_return, [&] { return static_cast<T_IPC_DELIVERY_MODE>(mt->delivery_mode); }); }

T_BOOL TipcMtSetDeliveryMode(T_IPC_MT mt, T_IPC_DELIVERY_MODE mode) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The check has already set the error code, which differs by cause, so it is passed on
  // unchanged.
  if (!qs::ipc::delivery_mode_settable(mt->num, mode)) return T_FALSE;
  mt->delivery_mode = mode;
  return T_TRUE;
}

T_BOOL TipcMtGetDeliveryTimeout(T_IPC_MT mt, T_REAL8 *timeout_return) { return mt_get(mt, timeout_return, [&] { return mt->delivery_timeout; }); }

T_BOOL TipcMtSetDeliveryTimeout(T_IPC_MT mt, T_REAL8 timeout) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Written as a negated comparison so that NaN is refused along with negative values; timeout <
  // 0.0 would let NaN through. Zero is accepted.
  if (!(timeout >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  mt->delivery_timeout = timeout;
  return T_TRUE;
}

T_BOOL TipcMtGetLbMode(T_IPC_MT mt, T_IPC_LB_MODE *mode_return) { return mt_get(mt, mode_return, [&] { return static_cast<T_IPC_LB_MODE>(mt->lb_mode); }); }

T_BOOL TipcMtSetLbMode(T_IPC_MT mt, T_IPC_LB_MODE mode) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The accepted range is also the index range of kLbModeNames.
  if (mode < T_IPC_LB_NONE || mode > T_IPC_LB_SORTED) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  mt->lb_mode = mode;
  return T_TRUE;
}

T_BOOL TipcMtGetHeaderStrEncode(T_IPC_MT mt, T_BOOL *flag_return) { return mt_get(mt, flag_return, [&] { return mt->header_encode; }); }

T_BOOL TipcMtSetHeaderStrEncode(T_IPC_MT mt, T_BOOL flag) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Tested before the narrowing below; otherwise a value such as 256 would be stored as 0.
  if (flag != T_FALSE && flag != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  mt->header_encode = static_cast<T_UCHAR>(flag);
  return T_TRUE;
}

T_BOOL TipcMtGetUserProp(T_IPC_MT mt, T_INT4 *user_prop_return) { return mt_get(mt, user_prop_return, [&] { return mt->user_prop; }); }

T_BOOL TipcMtSetUserProp(T_IPC_MT mt, T_INT4 user_prop) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  mt->user_prop = user_prop;
  return T_TRUE;
}

T_BOOL TovMtGetEncryption(T_IPC_MT mt, T_INT4 *value_return) { return mt_get(mt, value_return, [&] { return mt->encryption; }); }

T_BOOL TovMtSetEncryption(T_IPC_MT mt, T_INT4 value) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  mt->encryption = value;
  // The process-wide flag is only ever raised here. Setting the type back to another value leaves
  // it true, so it tells that some type was given 1, not that one still has it.
  if (value == 1) qs::ipc::g_sealed_types.store(true, std::memory_order_release);
  return T_TRUE;
}

T_BOOL TipcFtToStr(T_IPC_FT ft, T_STR *name_return) {
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The bounds protect the array access below. The name returned is a static string that callers
  // must neither change nor free.
  if (ft < 1 || ft > kMaxFt) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *name_return = const_cast<T_STR>(kFtNames[ft]);
  return T_TRUE;
}

T_BOOL TipcStrToFt(T_CONST_STR name, T_IPC_FT *ft_return) {
  if (name == nullptr || ft_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_INT4 i;
  // The index found is the field type value: "STR_ARRAY" gives 4. parse_ft relies on this call, so
  // a name added to the table also becomes a word of the grammar language.
  if (!match_name(name, kFtNames, 1, kMaxFt, &i)) return qs::fail(T_ERR_FT_INVALID, T_FALSE);
  *ft_return = static_cast<T_IPC_FT>(i);
  return T_TRUE;
}

T_BOOL TipcDeliveryModeToStr(T_IPC_DELIVERY_MODE mode, T_STR *name_return) {
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (mode < T_IPC_DELIVERY_BEST_EFFORT || mode > T_IPC_DELIVERY_ALL) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *name_return = const_cast<T_STR>(kDeliveryModeNames[mode]);
  return T_TRUE;
}

T_BOOL TipcStrToDeliveryMode(T_CONST_STR name, T_IPC_DELIVERY_MODE *mode_return) {
  if (name == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_INT4 i;
  if (!match_name(name, kDeliveryModeNames, 0, 2, &i)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *mode_return = static_cast<T_IPC_DELIVERY_MODE>(i);
  return T_TRUE;
}

T_BOOL TipcLbModeToStr(T_IPC_LB_MODE mode, T_STR *name_return) {
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (mode < T_IPC_LB_NONE || mode > T_IPC_LB_SORTED) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *name_return = const_cast<T_STR>(kLbModeNames[mode]);
  return T_TRUE;
}

T_BOOL TipcStrToLbMode(T_CONST_STR name, T_IPC_LB_MODE *mode_return) {
  if (name == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_INT4 i;
  // The bound 3 is the last index of kLbModeNames. i is set only when match_name returns true, so
  // the early return keeps it from being read unset.
  if (!match_name(name, kLbModeNames, 0, 3, &i)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  *mode_return = static_cast<T_IPC_LB_MODE>(i);
  return T_TRUE;
}

}  // extern "C"
