// Named types and named functions with overloaded instances, typed fixed and variable arguments,
// results through the types' hooks, and matching of argument types.  No lock is taken.
#include <cstring>
#include <string>

#include "internal.h"

namespace {

// The type registry: names (case-insensitive; the first type of a name) and numbers.
T_HASH_TABLE g_type_names = nullptr;
// Slot n - 1 holds the type whose number is n. TutTypeCreate is the one place that appends here,
// and nothing here removes an entry, so a number stays tied to its type.
T_PTR_ARY g_type_nums = nullptr;

// The function registry: name to its record.
struct FuncName {
  // Owned by the record and also used as the key of the table entry, so it must stay allocated
  // until that entry is deleted.
  char *name;
  T_PTR_ARY instances;  // T_FUNC in index order
};
// Null until TutFuncInitialize runs. TutFuncCreate calls that on demand, while lookups on a null
// table fail with T_ERR_NULL_PTR.
T_HASH_TABLE g_func_names = nullptr;

// A null passes through as null, which is how a fixed argument without a name comes to hold a null
// arg_name.
char *copy(const char *s) { return s != nullptr ? TutStrDup(s) : nullptr; }

// A failed append goes to QS_EXPECT and is not reported to the caller, so callers treat the item
// as stored.
void append(T_PTR_ARY ary, T_PTR item) {
  T_BOOL ok = TutPtrAryAppend(ary, item, nullptr);
  QS_EXPECT(ok, "TutPtrAryAppend(ary, item, NULL)");
  (void)ok;
}

FuncName *func_name_record(const char *name) {
  return static_cast<FuncName *>(qs::hash_find(g_func_names, const_cast<char *>(name)));
}

// NULL instance: error 3; destroyed one: error 8.
bool usable(T_FUNC f) {
  if (f == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  // The flag can be read only while the record is still allocated. A destroyed instance keeps its
  // memory as long as another instance of the name is valid; TutFuncDestroyAll then frees the
  // whole set, and older handles must not be passed in after that.
  if (!f->valid) return qs::fail(T_ERR_DOESNT_EXIST, false);
  return true;
}

T_INT4 arg_count(T_FUNC f) { return T_GPA_COUNT(f->arguments); }
T_FUNC_ARG arg_item(T_FUNC f, T_INT4 i) { return static_cast<T_FUNC_ARG>(T_GPA_ITEM(f->arguments, i)); }

// The argument at a position: error 4 below 0, `beyond` (the call's own number) past the end.
T_FUNC_ARG arg_by_pos(T_FUNC f, T_INT4 position, T_INT4 beyond) {
  if (!usable(f)) return nullptr;
  if (position < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_FUNC_ARG>(nullptr));
  // The public calls differ in this number: name and error reset use T_ERR_VAL_TOO_LARGE, setting
  // and reading values T_ERR_VAL_INVALID, and the type query T_ERR_DOESNT_EXIST. Callers that test
  // the error number depend on the difference.
  if (position >= arg_count(f)) return qs::fail(beyond, static_cast<T_FUNC_ARG>(nullptr));
  return arg_item(f, position);
}

// The argument of that name, compared exactly: error 8 when there is none.
T_FUNC_ARG arg_by_name(T_FUNC f, const char *name) {
  if (!usable(f)) return nullptr;
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_FUNC_ARG>(nullptr));
  for (T_INT4 i = 0; i < arg_count(f); ++i) {
    T_FUNC_ARG a = arg_item(f, i);
    // Unnamed arguments are skipped, so they can be reached by position only. When two arguments
    // share a name, the one at the lower position is found.
    if (a->arg_name != nullptr && std::strcmp(a->arg_name, name) == 0) return a;
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_FUNC_ARG>(nullptr));
}

// Stores the caller's pointer, not the data behind it, so the value must stay alive until it has
// been read or replaced. Both checks come before the first write, which means a refused call
// leaves the earlier value, type and error as they were.
T_BOOL set_arg_value(T_FUNC_ARG a, T_PTR value, T_TYPE type) {
  if (value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An explicit type applies to this value and leaves the declared type alone. An argument
  // declared without a type therefore needs one with each value.
  T_TYPE current = type != nullptr ? type : a->type;
  if (current == nullptr) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  a->value = value;
  a->current_type = current;
  a->arg_err_num = 0;
  return T_TRUE;
}

// Delivers a value through its type's assign function (error 8 when the type has none).
T_BOOL assign(T_TYPE type, T_PTR destination, T_PTR value, T_INT4 mask) {
  if (type == nullptr || type->assign_func == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  // The result of this function tells that the hook was called; the hook itself does the writing
  // to the destination.
  type->assign_func(destination, value, mask);
  return T_TRUE;
}

T_BOOL get_arg_value(T_FUNC_ARG a, T_PTR destination) {
  if (destination == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // A stored value takes precedence over an error. Setting a value clears the error and marking
  // the argument unknown clears the value, so the two are not normally present together.
  if (a->value != nullptr) return assign(a->current_type, destination, a->value, a->mask);
  // No value and no error means the argument is unset: the call succeeds and leaves the
  // destination untouched. A caller that must tell this case apart should preset the destination.
  if (a->arg_err_num == 0) return T_TRUE;
  return qs::fail(a->arg_err_num, T_FALSE);
}

T_BOOL get_arg_type(T_FUNC_ARG a, T_TYPE *type_return, T_INT4 *mask_return, bool unknown_ok) {
  if (type_return == nullptr || mask_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The by-position query passes unknown_ok as true and the by-name query passes false. With
  // T_ERR_VAL_UNKNOWN stored, the first still reports a type while the second fails with that
  // error. The type reported is that of the last value set, or the declared one if none was set,
  // and it may be null.
  if (a->arg_err_num != 0 && !(unknown_ok && a->arg_err_num == T_ERR_VAL_UNKNOWN)) {
    return qs::fail(a->arg_err_num, T_FALSE);
  }
  *type_return = a->current_type != nullptr ? a->current_type : a->type;
  *mask_return = a->mask;
  return T_TRUE;
}

// The instance must have declared variable arguments (error 3 otherwise).
bool has_var_args(T_FUNC f) {
  if (!usable(f)) return false;
  // The presence of the array is the mark of a declaration; an array with no entries still counts
  // as declared.
  if (f->var_args == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  return true;
}

T_FUNC_VAR_ARG var_item(T_FUNC f, T_INT4 i) { return static_cast<T_FUNC_VAR_ARG>(T_GPA_ITEM(f->var_args, i)); }

void append_var(T_FUNC f, T_PTR value, T_INT4 err_num, T_TYPE type) {
  // The block comes from T_MALLOC rather than T_CALLOC, so each field has to be assigned below. A
  // field added to the struct needs its own assignment here.
  auto *v = static_cast<T_FUNC_VAR_ARG>(T_MALLOC(sizeof(T_FUNC_VAR_ARG_STRUCT), "func var arg"));
  v->value = value;
  v->arg_err_num = err_num;
  v->current_type = type;
  append(f->var_args, v);
}

// Frees the registry's entries of the variable arguments; the values are the caller's.
void free_var_entries(T_FUNC f) {
  // The entries are freed while the array still holds their pointers, and the array is emptied
  // afterwards. The array itself survives, so the instance still accepts variable arguments.
  for (T_INT4 i = 0; i < T_GPA_COUNT(f->var_args); ++i) T_FREE(var_item(f, i), "func var arg");
  TutPtrAryClear(f->var_args, nullptr, nullptr);
}

// Releases what the instance owns: its names, argument records and arrays. Argument values, types
// and user_arg are left alone. The instance is not taken out of its record's list, so the caller
// must be discarding that list too.
void free_instance(T_FUNC f) {
  for (T_INT4 i = 0; i < arg_count(f); ++i) {
    T_FUNC_ARG a = arg_item(f, i);
    if (a->arg_name != nullptr) T_FREE(a->arg_name, "func arg name");
    T_FREE(a, "func arg");
  }
  TutPtrAryDestroy(f->arguments, nullptr, nullptr);
  if (f->var_args != nullptr) {
    // The entries have to go before the array, since it holds the pointers needed to free them.
    free_var_entries(f);
    TutPtrAryDestroy(f->var_args, nullptr, nullptr);
  }
  if (f->var_arg_name != nullptr) T_FREE(f->var_arg_name, "func var arg name");
  T_FREE(f->func_name, "func name");
  T_FREE(f, "func");
}

const char *type_name(T_TYPE t) { return t != nullptr && t->name != nullptr ? t->name : "(null)"; }

T_INT4 type_number_of(T_PTR name) {
  auto *t = static_cast<T_TYPE>(qs::hash_find(g_type_names, name));
  // Real numbers start at 1, so a name that is not found sorts ahead of the registered types.
  return t != nullptr ? t->number : 0;
}

// The sort hands over table keys, which are names, so each comparison looks both types up again to
// get their numbers.
T_INT4 compare_type_numbers(T_PTR name1, T_PTR name2) {
  T_INT4 a = type_number_of(name1);
  T_INT4 b = type_number_of(name2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// One shared bit is enough: 6 and 4 meet in bit 4, while 1 and 2 do not meet. A mask of 0 meets
// nothing, so a typed argument declared with mask 0 cannot be matched.
bool masks_meet(T_INT4 a, T_INT4 b) { return (a & b) != 0; }

bool instance_matches(T_FUNC f, T_TYPE *types, T_INT4 *masks, T_INT4 n) {
  T_INT4 k = arg_count(f);
  // Without variable arguments the counts must be equal. With them at least one extra argument is
  // required: for two fixed arguments, a count of 3 passes and a count of 2 does not.
  if (f->var_args == nullptr ? n != k : n <= k) return false;
  for (T_INT4 j = 0; j < k; ++j) {
    T_FUNC_ARG a = arg_item(f, j);
    // A single unnamed fixed argument rules the whole instance out of matching, whatever its type.
    if (a->arg_name == nullptr) return false;
    // An argument declared without a type accepts any type, and its mask is then not compared.
    // Types are compared by pointer, so two types created under the same name are different here.
    if (a->type != nullptr && (types[j] != a->type || !masks_meet(masks[j], a->mask))) return false;
  }
  if (f->var_args != nullptr && f->var_arg_type != nullptr) {
    // The trailing arguments all share one declared type and mask. With k = 2 and n = 4, positions
    // 2 and 3 are tested. Without a declared type this loop is skipped and any trailing types
    // pass.
    for (T_INT4 j = k; j < n; ++j) {
      if (types[j] != f->var_arg_type || !masks_meet(masks[j], f->var_arg_mask)) return false;
    }
  }
  return true;
}

void dump_instance(T_FUNC f) {
  // A destroyed instance still occupies its slot, so the dump shows its index and nothing more.
  if (!f->valid) {
    TutOut("\tVALID FLAG SET TO FALSE FOR - Instance no. %d:\n", static_cast<int>(f->index));
    return;
  }
  // The line is left open here; the return type branch below supplies the newline.
  TutOut("\tInstance no. %d: - Function name: %s", static_cast<int>(f->index), f->func_name);
  if (f->return_type != nullptr) {
    TutOut("\tReturn type name: %s\n", type_name(f->return_type));
  } else {
    TutOut("\tNo return type.\n");
  }
  for (T_INT4 i = 0; i < arg_count(f); ++i) {
    T_FUNC_ARG a = arg_item(f, i);
    // The type of the current value is shown when there is one, otherwise the declared type. The
    // casts to long make the arguments agree with %ld whatever the width of T_INT4.
    TutOut("\t\tFor fixed arguments: Pos. %ld: - Name: %s - Type name: %s\n", static_cast<long>(a->position),
           a->arg_name != nullptr ? a->arg_name : "(null)",
           type_name(a->current_type != nullptr ? a->current_type : a->type));
  }
  if (f->var_args != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(f->var_args); ++i) {
      T_FUNC_VAR_ARG v = var_item(f, i);
      TutOut("\t\tFor varargs: pos. %ld: - current_type: %s - arg_err_num: %ld\n", static_cast<long>(i),
             type_name(v->current_type), static_cast<long>(v->arg_err_num));
    }
  }
}

}  // namespace

extern "C" {

// ---- types --------------------------------------------------------------------------------------

T_BOOL TutTypeInitialize(void) {
  // A second call fails and leaves the existing registry as it is.
  if (g_type_names != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  g_type_names = TutHashCreateStri(32);
  g_type_nums = TutPtrAryCreate(32);
  return T_TRUE;
}

T_TYPE TutTypeCreate(const char *name) {
  // Unlike TutFuncCreate, this does not set up its registry, so TutTypeInitialize must have run
  // first.
  if (name == nullptr || g_type_names == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_TYPE>(nullptr));
  // Zeroed memory leaves both hooks null. Until they are set, reading a value of this type or
  // returning one through it fails with T_ERR_DOESNT_EXIST.
  auto *t = static_cast<T_TYPE>(T_CALLOC(sizeof(T_TYPE_STRUCT), "type"));
  t->name = copy(name);
  // Taken before the append, so the first type gets number 1 and number - 1 is its slot.
  t->number = T_GPA_COUNT(g_type_nums) + 1;
  append(g_type_nums, t);
  // A name already present keeps its first type (the table warns).
  TutHashInsert(g_type_names, t->name, t);
  return t;
}

T_TYPE TutTypeLookup(const char *name) {
  if (name == nullptr || g_type_names == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_TYPE>(nullptr));
  auto *t = static_cast<T_TYPE>(qs::hash_find(g_type_names, const_cast<char *>(name)));
  if (t == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_TYPE>(nullptr));
  return t;
}

T_TYPE TutTypeLookupByNum(T_INT4 number) {
  if (g_type_nums == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_TYPE>(nullptr));
  if (number <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_TYPE>(nullptr));
  if (number > T_GPA_COUNT(g_type_nums)) return qs::fail(T_ERR_VAL_TOO_LARGE, static_cast<T_TYPE>(nullptr));
  // The checks above leave numbers 1 to the count. With three types, number 3 reads slot 2.
  return static_cast<T_TYPE>(T_GPA_ITEM(g_type_nums, number - 1));
}

T_BOOL TutTypeGetNum(T_TYPE type, T_INT4 *number_return) {
  if (type == nullptr || number_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *number_return = type->number;
  return T_TRUE;
}

// Hands out the type's own string, not a copy, so the caller must not free it.
T_BOOL TutTypeGetName(T_TYPE type, const char **name_return) {
  if (type == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = type->name;
  return T_TRUE;
}

T_BOOL TutTypeGetUserArg(T_TYPE type, T_PTR *arg_return) {
  if (type == nullptr || arg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *arg_return = type->user_arg;
  return T_TRUE;
}

T_BOOL TutTypeSetUserArg(T_TYPE type, T_PTR arg) {
  if (type == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  type->user_arg = arg;
  return T_TRUE;
}

T_BOOL TutTypeGetReturnFunc(T_TYPE type, T_TYPE_RETURN_FUNC *func_return, T_PTR *arg_return) {
  if (type == nullptr || func_return == nullptr || arg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *func_return = type->return_func;
  *arg_return = type->return_arg;
  return T_TRUE;
}

// The function and its argument are replaced together. A null function is accepted and removes the
// hook, after which returning through this type fails.
T_BOOL TutTypeSetReturnFunc(T_TYPE type, T_TYPE_RETURN_FUNC func, T_PTR arg) {
  if (type == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  type->return_func = func;
  type->return_arg = arg;
  return T_TRUE;
}

T_BOOL TutTypeSetAssignFunc(T_TYPE type, T_TYPE_ASSIGN_FUNC func) {
  if (type == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  type->assign_func = func;
  return T_TRUE;
}

T_PTR TutTypeTraverse(T_TYPE_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr || g_type_names == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  // The table passes a single pointer to its callback, so the caller's function and argument
  // travel together in this struct. It lives on the stack, which suffices because it is used
  // during the traversal only.
  struct Visit {
    T_TYPE_TRAV_FUNC func;
    T_PTR arg;
  } visit = {func, arg};
  return TutHashTraverse(
      g_type_names,
      [](T_PTR key, T_PTR value, T_PTR v) -> T_PTR {
        auto *vis = static_cast<Visit *>(v);
        return vis->func(static_cast<const char *>(key), static_cast<T_TYPE>(value), vis->arg);
      },
      &visit);
}

T_TYPE *TutTypeSortByNum(T_INT4 *count_return) {
  if (count_return == nullptr || g_type_names == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_TYPE *>(nullptr));
  return reinterpret_cast<T_TYPE *>(TutHashSort(g_type_names, count_return, compare_type_numbers, nullptr));
}

// ---- functions ----------------------------------------------------------------------------------

T_BOOL TutFuncInitialize(void) {
  if (g_func_names != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  g_func_names = TutHashCreateStri(32);
  return T_TRUE;
}

T_FUNC TutFuncCreate(const char *name, T_FUNC_PTR func, T_PTR user_arg) {
  if (name == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_FUNC>(nullptr));
  // The first creation sets up the registry, so a program need not call TutFuncInitialize itself.
  if (g_func_names == nullptr) TutFuncInitialize();
  FuncName *rec = func_name_record(name);
  if (rec == nullptr) {
    rec = static_cast<FuncName *>(T_MALLOC(sizeof(FuncName), "func name record"));
    rec->name = copy(name);
    rec->instances = TutPtrAryCreate(8);
    // The key is the record's own copy, so the entry does not depend on the lifetime of the
    // caller's string.
    TutHashInsert(g_func_names, rec->name, rec);
  }
  auto *f = static_cast<T_FUNC>(T_CALLOC(sizeof(T_FUNC_STRUCT), "func"));
  // Each instance has its own copy of the name, separate from the record's, and free_instance
  // releases it.
  f->func_name = copy(name);
  f->function = func;
  f->arguments = TutPtrAryCreate(8);
  f->user_arg = user_arg;
  // Read before the append, so the index equals the slot. Destroyed instances keep their slots:
  // with 0, 1 and 2 created and 1 destroyed, the next instance gets 3 and the others do not move.
  f->index = T_GPA_COUNT(rec->instances);
  f->valid = T_TRUE;
  append(rec->instances, f);
  return f;
}

T_FUNC TutFuncLookup(const char *name, T_INT4 index) {
  if (name == nullptr || g_func_names == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_FUNC>(nullptr));
  if (index < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_FUNC>(nullptr));
  FuncName *rec = func_name_record(name);
  if (rec == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_FUNC>(nullptr));
  // An index past the end gives T_ERR_VAL_INVALID, while a slot whose instance was destroyed gives
  // T_ERR_DOESNT_EXIST below.
  if (index >= T_GPA_COUNT(rec->instances)) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_FUNC>(nullptr));
  auto *f = static_cast<T_FUNC>(T_GPA_ITEM(rec->instances, index));
  if (!f->valid) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_FUNC>(nullptr));
  return f;
}

T_BOOL TutFuncGetPtr(T_FUNC func, T_FUNC_PTR *ptr_return) {
  if (!usable(func)) return T_FALSE;
  if (ptr_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *ptr_return = func->function;
  return T_TRUE;
}

T_BOOL TutFuncGetName(T_FUNC func, const char **name_return) {
  if (!usable(func)) return T_FALSE;
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = func->func_name;
  return T_TRUE;
}

T_BOOL TutFuncGetReturnType(T_FUNC func, T_TYPE *type_return) {
  if (!usable(func)) return T_FALSE;
  if (type_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *type_return = func->return_type;
  return T_TRUE;
}

T_BOOL TutFuncGetIndex(T_FUNC func, T_INT4 *index_return) {
  if (!usable(func)) return T_FALSE;
  if (index_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *index_return = func->index;
  return T_TRUE;
}

T_BOOL TutFuncSetReturnType(T_FUNC func, T_TYPE type) {
  if (!usable(func)) return T_FALSE;
  func->return_type = type;
  return T_TRUE;
}

T_BOOL TutFuncDestroy(T_FUNC *func_ptr) {
  if (func_ptr == nullptr || *func_ptr == nullptr || g_func_names == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_FUNC f = *func_ptr;
  if (!f->valid) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  FuncName *rec = func_name_record(f->func_name);
  if (rec == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  for (T_INT4 i = 0; i < T_GPA_COUNT(rec->instances); ++i) {
    auto *other = static_cast<T_FUNC>(T_GPA_ITEM(rec->instances, i));
    // While another valid instance exists, this one is just flagged, which keeps the indexes
    // steady; its memory stays and the caller's pointer is not cleared. With 0 and 1 valid,
    // destroying 0 sets its flag, and destroying 1 then finds no other and frees both.
    if (other->valid && other->index != f->index) {
      f->valid = T_FALSE;
      return T_TRUE;
    }
  }
  // The name is copied because the instance that holds it is about to be freed. The caller's
  // pointer is cleared on this path, as it would otherwise refer to freed memory.
  std::string name = f->func_name;
  *func_ptr = nullptr;
  return TutFuncDestroyAll(name.c_str());
}

T_BOOL TutFuncDestroyAll(const char *name) {
  if (name == nullptr || g_func_names == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  FuncName *rec = func_name_record(name);
  if (rec == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  // The entry is deleted while its key, rec->name, is still allocated; the key may be freed only
  // afterwards.
  TutHashDelete(g_func_names, rec->name);
  // Flagged instances are freed along with the valid ones, so every handle to this name is dead
  // after the call.
  for (T_INT4 i = 0; i < T_GPA_COUNT(rec->instances); ++i) free_instance(static_cast<T_FUNC>(T_GPA_ITEM(rec->instances, i)));
  TutPtrAryDestroy(rec->instances, nullptr, nullptr);
  T_FREE(rec->name, "func name record");
  T_FREE(rec, "func name record");
  return T_TRUE;
}

int TutFuncTraverseAll(T_FUNC_NAME_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr || g_func_names == nullptr) return qs::fail(T_ERR_NULL_PTR, 0);
  struct Visit {
    T_FUNC_NAME_TRAV_FUNC func;
    T_PTR arg;
    // The callback's int result is kept here, since the traversal callback returns a pointer.
    int result;
  } visit = {func, arg, 0};
  TutHashTraverse(
      g_func_names,
      [](T_PTR key, T_PTR, T_PTR v) -> T_PTR {
        auto *vis = static_cast<Visit *>(v);
        vis->result = vis->func(static_cast<const char *>(key), vis->arg);
        // A non-null pointer marks that the caller's function asked to stop; the address itself
        // carries no meaning.
        return vis->result != 0 ? vis : nullptr;
      },
      &visit);
  // Zero is returned both for a completed traversal and for bad arguments, so the error number is
  // what tells them apart.
  if (visit.result == 0) TutErrNumSet(T_ERR_END_OF_TRAVERSAL);
  return visit.result;
}

int TutFuncTraverse(const char *name, T_FUNC_TRAV_FUNC func, T_PTR arg) {
  if (name == nullptr || func == nullptr || g_func_names == nullptr) return qs::fail(T_ERR_NULL_PTR, 0);
  // The function may destroy instances or the name: look the name up again at every step.
  std::string key = name;
  if (func_name_record(key.c_str()) == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, 0);
  // The count is read anew at each step, so instances the function adds under this name are
  // visited as well.
  for (T_INT4 i = 0;; ++i) {
    FuncName *rec = func_name_record(key.c_str());
    if (rec == nullptr || i >= T_GPA_COUNT(rec->instances)) break;
    auto *f = static_cast<T_FUNC>(T_GPA_ITEM(rec->instances, i));
    if (!f->valid) continue;
    // The instance must not be touched after this call, since the function may have freed it.
    int result = func(f, arg);
    if (result != 0) return result;
  }
  return qs::fail(T_ERR_END_OF_TRAVERSAL, 0);
}

T_BOOL TutDumpFuncName(void) {
  if (g_func_names == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  TutOut("\n**** Executing TutDumpFuncName ****\n");
  {
    qs::ErrStateGuard keep;  // the traversal's end is no failure of the dump
    TutHashTraverse(
        g_func_names,
        [](T_PTR, T_PTR value, T_PTR) -> T_PTR {
          auto *rec = static_cast<FuncName *>(value);
          TutOut("\nFunction name in T_USER_FUNC_MGR: %s\n", rec->name);
          for (T_INT4 i = 0; i < T_GPA_COUNT(rec->instances); ++i) {
            dump_instance(static_cast<T_FUNC>(T_GPA_ITEM(rec->instances, i)));
          }
          return nullptr;
        },
        nullptr);
  }
  TutOut("\n\n");
  return T_TRUE;
}

// ---- fixed arguments ----------------------------------------------------------------------------

T_BOOL TutFuncCreateArg(T_FUNC func, T_INT4 position, T_TYPE type, const char *name, T_INT4 mask) {
  if (!usable(func)) return T_FALSE;
  if (position < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  // Arguments must be created in order without gaps: with two present, position 2 is the one
  // accepted. This keeps an argument's position equal to its slot, which arg_by_pos relies on.
  if (position != arg_count(func)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // Zeroed memory gives the unset state, with no value and no error.
  auto *a = static_cast<T_FUNC_ARG>(T_CALLOC(sizeof(T_FUNC_ARG_STRUCT), "func arg"));
  // A null type is accepted. Such an argument matches any type, and setting its value then
  // requires an explicit one.
  a->type = type;
  a->arg_name = copy(name);
  a->mask = mask;
  a->position = position;
  append(func->arguments, a);
  return T_TRUE;
}

T_BOOL TutFuncGetArgCount(T_FUNC func, T_INT4 *count_return) {
  if (!usable(func)) return T_FALSE;
  if (count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *count_return = arg_count(func);
  return T_TRUE;
}

const char *TutFuncGetArgName(T_FUNC func, T_INT4 position) {
  T_FUNC_ARG a = arg_by_pos(func, position, T_ERR_VAL_TOO_LARGE);
  // Null may mean a failed lookup or an argument created without a name.
  return a != nullptr ? a->arg_name : nullptr;
}

T_BOOL TutFuncSetArgValue(T_FUNC func, const char *name, T_PTR value, T_TYPE type) {
  T_FUNC_ARG a = arg_by_name(func, name);
  return a != nullptr ? set_arg_value(a, value, type) : T_FALSE;
}

T_BOOL TutFuncSetArgValueByPos(T_FUNC func, T_INT4 position, T_PTR value, T_TYPE type) {
  T_FUNC_ARG a = arg_by_pos(func, position, T_ERR_VAL_INVALID);
  return a != nullptr ? set_arg_value(a, value, type) : T_FALSE;
}

T_BOOL TutFuncSetArgValueByPosToUnknown(T_FUNC func, T_INT4 position, T_INT4 err_num) {
  T_FUNC_ARG a = arg_by_pos(func, position, T_ERR_VAL_INVALID);
  if (a == nullptr) return T_FALSE;
  // The value has to be cleared, because get_arg_value prefers a value and would not report the
  // error. An err_num of 0 is stored as given and leaves the argument unset, so a later read
  // succeeds without writing.
  a->value = nullptr;
  a->arg_err_num = err_num;
  return T_TRUE;
}

T_BOOL TutFuncResetArgError(T_FUNC func, const char *name) {
  T_FUNC_ARG a = arg_by_name(func, name);
  if (a == nullptr) return T_FALSE;
  // Only the error goes; a value cleared by the unknown setter is not restored. Reading such an
  // argument afterwards succeeds and leaves the destination untouched.
  a->arg_err_num = 0;
  return T_TRUE;
}

T_BOOL TutFuncResetArgErrorByPos(T_FUNC func, T_INT4 position) {
  T_FUNC_ARG a = arg_by_pos(func, position, T_ERR_VAL_TOO_LARGE);
  if (a == nullptr) return T_FALSE;
  a->arg_err_num = 0;
  return T_TRUE;
}

T_BOOL TutFuncGetArgValue(T_FUNC func, const char *name, T_PTR destination) {
  T_FUNC_ARG a = arg_by_name(func, name);
  return a != nullptr ? get_arg_value(a, destination) : T_FALSE;
}

T_BOOL TutFuncGetArgValueByPos(T_FUNC func, T_INT4 position, T_PTR destination) {
  T_FUNC_ARG a = arg_by_pos(func, position, T_ERR_VAL_INVALID);
  return a != nullptr ? get_arg_value(a, destination) : T_FALSE;
}

T_BOOL TutFuncGetArgType(T_FUNC func, const char *name, T_TYPE *type_return, T_INT4 *mask_return) {
  T_FUNC_ARG a = arg_by_name(func, name);
  return a != nullptr ? get_arg_type(a, type_return, mask_return, false) : T_FALSE;
}

T_BOOL TutFuncGetArgTypeByPos(T_FUNC func, T_INT4 position, T_TYPE *type_return, T_INT4 *mask_return) {
  T_FUNC_ARG a = arg_by_pos(func, position, T_ERR_DOESNT_EXIST);
  return a != nullptr ? get_arg_type(a, type_return, mask_return, true) : T_FALSE;
}

// ---- variable arguments -------------------------------------------------------------------------

T_BOOL TutFuncCreateVarArg(T_FUNC func, T_TYPE type, const char *name, T_INT4 mask) {
  if (!usable(func)) return T_FALSE;
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (name[0] == '\0') return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  // An instance takes one declaration of variable arguments, and a second attempt leaves the first
  // unchanged.
  if (func->var_args != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  func->var_args = TutPtrAryCreate(4);
  func->var_arg_type = type;
  func->var_arg_name = copy(name);
  func->var_arg_mask = mask;
  return T_TRUE;
}

T_BOOL TutFuncGetVarArgName(T_FUNC func, const char **name_return) {
  if (!has_var_args(func)) return T_FALSE;
  if (name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = func->var_arg_name;
  return T_TRUE;
}

T_BOOL TutFuncAppendVarArgValue(T_FUNC func, T_PTR value, T_TYPE type) {
  if (!has_var_args(func)) return T_FALSE;
  if (value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The declared type is the fallback; if that is null too, the value is refused and nothing is
  // appended. As with fixed arguments, the pointer is stored and the data stays with the caller.
  T_TYPE current = type != nullptr ? type : func->var_arg_type;
  if (current == nullptr) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  append_var(func, value, 0, current);
  return T_TRUE;
}

T_BOOL TutFuncAppendVarArgUnknown(T_FUNC func, T_INT4 err_num) {
  if (!has_var_args(func)) return T_FALSE;
  // An error of 0 is replaced, so an entry with a null value carries a nonzero error.
  // TutFuncGetVarArgValue relies on this: with 0 it would pass the null value on to the assign
  // function.
  append_var(func, nullptr, err_num != 0 ? err_num : T_ERR_VAL_INVALID, func->var_arg_type);
  return T_TRUE;
}

T_BOOL TutFuncGetVarArgCount(T_FUNC func, T_INT4 *count_return) {
  if (!has_var_args(func)) return T_FALSE;
  if (count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *count_return = T_GPA_COUNT(func->var_args);
  return T_TRUE;
}

T_BOOL TutFuncGetVarArgValue(T_FUNC func, T_INT4 index, T_PTR destination) {
  if (!has_var_args(func)) return T_FALSE;
  if (destination == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (index < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (index >= T_GPA_COUNT(func->var_args)) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  T_FUNC_VAR_ARG v = var_item(func, index);
  if (v->value == nullptr && v->arg_err_num != 0) return qs::fail(v->arg_err_num, T_FALSE);
  // The mask belongs to the declaration, so each variable argument is delivered with the same one.
  return assign(v->current_type, destination, v->value, func->var_arg_mask);
}

T_BOOL TutFuncGetVarArgType(T_FUNC func, T_INT4 index, T_TYPE *type_return, const char **name_return,
                            T_INT4 *mask_return) {
  if (!has_var_args(func)) return T_FALSE;
  if (type_return == nullptr || name_return == nullptr || mask_return == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  if (index < 0 || index >= T_GPA_COUNT(func->var_args)) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  T_FUNC_VAR_ARG v = var_item(func, index);
  // An entry with any error reports no type, T_ERR_VAL_UNKNOWN included; the by-position query for
  // fixed arguments makes an exception for that number.
  if (v->arg_err_num != 0) return qs::fail(v->arg_err_num, T_FALSE);
  *type_return = v->current_type;
  *name_return = func->var_arg_name;
  *mask_return = func->var_arg_mask;
  return T_TRUE;
}

T_BOOL TutFuncResetVarArgValues(T_FUNC func) {
  if (!has_var_args(func)) return T_FALSE;
  // Values appended for one call would otherwise still be there when the next call appends its
  // own. The declaration, with its name, type and mask, is kept.
  free_var_entries(func);
  return T_TRUE;
}

// ---- results ------------------------------------------------------------------------------------

static T_BOOL return_through_type(T_FUNC func, T_PTR value) {
  if (!usable(func)) return T_FALSE;
  T_TYPE type = func->return_type;
  if (type == nullptr || type->return_func == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  // The hook gets the type, the argument registered with the hook, and the value. A null value
  // tells it that the result is unknown.
  type->return_func(type, type->return_arg, value);
  return T_TRUE;
}

T_BOOL TutFuncReturnValue(T_FUNC func, T_PTR value) {
  // Null is refused here because return_through_type uses it for an unknown result, which has its
  // own call below.
  if (func == nullptr || value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return return_through_type(func, value);
}

T_BOOL TutFuncReturnUnknown(T_FUNC func) { return return_through_type(func, nullptr); }

// ---- matching -----------------------------------------------------------------------------------

T_FUNC TutFuncMatchArgTypes(const char *name, T_TYPE *types, T_INT4 *masks, T_INT4 count) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_FUNC>(nullptr));
  if (count < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_FUNC>(nullptr));
  if (count > 0 && (types == nullptr || masks == nullptr)) return qs::fail(T_ERR_NULL_PTR, static_cast<T_FUNC>(nullptr));
  // A count of 0 must come with both arrays null; passing either one is treated as a count that is
  // too small.
  if (count == 0 && (types != nullptr || masks != nullptr)) {
    return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_FUNC>(nullptr));
  }
  for (T_INT4 i = 0; i < count; ++i) {
    // Rejecting null types first means that matching compares real types, and a null type does not
    // act as a wildcard on the caller's side.
    if (types[i] == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_FUNC>(nullptr));
  }
  if (g_func_names == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_FUNC>(nullptr));
  FuncName *rec = func_name_record(name);
  if (rec == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_FUNC>(nullptr));
  for (T_INT4 i = 0; i < T_GPA_COUNT(rec->instances); ++i) {
    auto *f = static_cast<T_FUNC>(T_GPA_ITEM(rec->instances, i));
    // The first match in index order wins, with no ranking by closeness. If instance 0 takes one
    // untyped argument and instance 1 one of the exact type, a single argument of that type
    // selects instance 0, so more specific instances should be created first.
    if (f->valid && instance_matches(f, types, masks, count)) return f;
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_FUNC>(nullptr));
}

}  // extern "C"
