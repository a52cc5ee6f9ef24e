/* Named types and named functions, for applications that offer functions to an interpreter of
 * their own.
 *
 * A type has a name, a number (1 for the first created, then 2, 3, ...) and two hooks: the return
 * function hands a result of the type back to the caller of a named function, the assign
 * function delivers a value of the type into a caller's destination.  A function name can have
 * several instances (overloads), each with its own function pointer, return type, typed fixed
 * arguments and optionally typed variable arguments.  A caller finds the instance whose argument
 * types match the values it has (TutFuncMatchArgTypes), fills the argument values, calls the
 * function pointer itself (its signature is the application's), and the function reads its
 * arguments and hands back its result through these calls.
 *
 * Argument values are the caller's pointers: the registry never copies or frees them.  Masks are
 * bit sets chosen by the application; two masks match when they share a bit.
 *
 * Neither registry takes a lock: an application that uses them from several threads
 * serialises its calls itself. */
#ifndef QSUTIL_FUNC_H
#define QSUTIL_FUNC_H

#include "qsutil/types.h"
#include "qsutil/ptrary.h"

T_EXTERN_C_BEGIN

typedef struct T_TYPE_STRUCT *T_TYPE;
typedef struct T_FUNC_STRUCT *T_FUNC;

/* Hands a result back: (type, the type's return argument, the value, NULL for an unknown one). */
typedef void (*T_TYPE_RETURN_FUNC)(T_TYPE type, T_PTR return_arg, T_PTR value);
/* Delivers a value into the caller's destination, with the argument's mask. */
typedef void (*T_TYPE_ASSIGN_FUNC)(T_PTR destination, T_PTR value, T_INT4 mask);
typedef T_PTR (*T_TYPE_TRAV_FUNC)(const char *name, T_TYPE type, T_PTR arg);
/* A named function's pointer; callers cast it to the application's own signature. */
typedef void (*T_FUNC_PTR)(void);

/* A registered type, owned by the registry and never freed. */
typedef struct T_TYPE_STRUCT {
  char *name;
  T_INT4 number;
  T_TYPE_RETURN_FUNC return_func;
  T_PTR return_arg;
  T_TYPE_ASSIGN_FUNC assign_func;
  T_PTR user_arg;
} T_TYPE_STRUCT;

/* One fixed argument of an instance.  A new one holds no value, no current type and no error. */
typedef struct T_FUNC_ARG_STRUCT {
  T_TYPE type;         /* declared type, NULL: any */
  T_TYPE current_type; /* type of the value now held, or NULL */
  char *arg_name;
  T_INT4 mask;
  T_INT4 position;     /* 0 for the first */
  T_PTR value;         /* the caller's pointer, or NULL */
  T_INT4 arg_err_num;  /* explains a missing value; 0 for none */
} T_FUNC_ARG_STRUCT, *T_FUNC_ARG;

/* One variable-argument value. */
typedef struct T_FUNC_VAR_ARG_STRUCT {
  T_PTR value;
  T_INT4 arg_err_num;
  T_TYPE current_type;
} T_FUNC_VAR_ARG_STRUCT, *T_FUNC_VAR_ARG;

/* One instance of a named function, owned by the registry. */
typedef struct T_FUNC_STRUCT {
  char *func_name;
  T_FUNC_PTR function;
  T_TYPE return_type;                  /* NULL: none */
  T_PTR_ARY arguments;                 /* T_FUNC_ARG in position order */
  T_PTR user_arg;                      /* kept for the application's interpreter */
  T_PTR_ARY var_args;                  /* T_FUNC_VAR_ARG, NULL without variable arguments */
  T_TYPE var_arg_type;                 /* NULL: any */
  char *var_arg_name;
  T_INT4 var_arg_mask;
  T_INT4 index;                        /* among the instances of its name, 0 for the first */
  T_BOOL valid;                        /* FALSE once destroyed while other instances remain */
} T_FUNC_STRUCT;
typedef int (*T_FUNC_NAME_TRAV_FUNC)(const char *name, T_PTR arg);
typedef int (*T_FUNC_TRAV_FUNC)(T_FUNC func, T_PTR arg);

/* ---- types (TutTypeInitialize first: the others fail with error 3 before it) ---- */
T_BOOL TutTypeInitialize(void);
/* Names are not checked for duplicates: a second type of a name is found by number only. */
T_TYPE TutTypeCreate(const char *name);
T_TYPE TutTypeLookup(const char *name);
T_TYPE TutTypeLookupByNum(T_INT4 number);
T_BOOL TutTypeGetNum(T_TYPE type, T_INT4 *number_return);
T_BOOL TutTypeGetName(T_TYPE type, const char **name_return);
T_BOOL TutTypeGetUserArg(T_TYPE type, T_PTR *arg_return);
T_BOOL TutTypeSetUserArg(T_TYPE type, T_PTR arg);
T_BOOL TutTypeGetReturnFunc(T_TYPE type, T_TYPE_RETURN_FUNC *func_return, T_PTR *arg_return);
T_BOOL TutTypeSetReturnFunc(T_TYPE type, T_TYPE_RETURN_FUNC func, T_PTR arg);
T_BOOL TutTypeSetAssignFunc(T_TYPE type, T_TYPE_ASSIGN_FUNC func);
T_PTR TutTypeTraverse(T_TYPE_TRAV_FUNC func, T_PTR arg);
/* A new array (freed by the caller with T_FREE) of the types found by name, by number. */
T_TYPE *TutTypeSortByNum(T_INT4 *count_return);

/* ---- functions and their instances ---- */
T_BOOL TutFuncInitialize(void);
T_FUNC TutFuncCreate(const char *name, T_FUNC_PTR func, T_PTR user_arg);
T_FUNC TutFuncLookup(const char *name, T_INT4 index);
T_BOOL TutFuncGetPtr(T_FUNC func, T_FUNC_PTR *ptr_return);
T_BOOL TutFuncGetName(T_FUNC func, const char **name_return);
T_BOOL TutFuncGetReturnType(T_FUNC func, T_TYPE *type_return);
T_BOOL TutFuncGetIndex(T_FUNC func, T_INT4 *index_return);
T_BOOL TutFuncSetReturnType(T_FUNC func, T_TYPE type);
/* Marks the instance invalid while another valid instance of its name remains; otherwise
 * destroys the whole name and sets *func_ptr to NULL. */
T_BOOL TutFuncDestroy(T_FUNC *func_ptr);
T_BOOL TutFuncDestroyAll(const char *name);
int TutFuncTraverseAll(T_FUNC_NAME_TRAV_FUNC func, T_PTR arg);
int TutFuncTraverse(const char *name, T_FUNC_TRAV_FUNC func, T_PTR arg);
T_BOOL TutDumpFuncName(void);

/* ---- fixed arguments (created in position order) ---- */
T_BOOL TutFuncCreateArg(T_FUNC func, T_INT4 position, T_TYPE type, const char *name, T_INT4 mask);
T_BOOL TutFuncGetArgCount(T_FUNC func, T_INT4 *count_return);
const char *TutFuncGetArgName(T_FUNC func, T_INT4 position);
T_BOOL TutFuncSetArgValue(T_FUNC func, const char *name, T_PTR value, T_TYPE type);
T_BOOL TutFuncSetArgValueByPos(T_FUNC func, T_INT4 position, T_PTR value, T_TYPE type);
T_BOOL TutFuncSetArgValueByPosToUnknown(T_FUNC func, T_INT4 position, T_INT4 err_num);
T_BOOL TutFuncResetArgError(T_FUNC func, const char *name);
T_BOOL TutFuncResetArgErrorByPos(T_FUNC func, T_INT4 position);
T_BOOL TutFuncGetArgValue(T_FUNC func, const char *name, T_PTR destination);
T_BOOL TutFuncGetArgValueByPos(T_FUNC func, T_INT4 position, T_PTR destination);
T_BOOL TutFuncGetArgType(T_FUNC func, const char *name, T_TYPE *type_return, T_INT4 *mask_return);
T_BOOL TutFuncGetArgTypeByPos(T_FUNC func, T_INT4 position, T_TYPE *type_return, T_INT4 *mask_return);

/* ---- variable arguments ---- */
T_BOOL TutFuncCreateVarArg(T_FUNC func, T_TYPE type, const char *name, T_INT4 mask);
T_BOOL TutFuncGetVarArgName(T_FUNC func, const char **name_return);
T_BOOL TutFuncAppendVarArgValue(T_FUNC func, T_PTR value, T_TYPE type);
T_BOOL TutFuncAppendVarArgUnknown(T_FUNC func, T_INT4 err_num);
T_BOOL TutFuncGetVarArgCount(T_FUNC func, T_INT4 *count_return);
T_BOOL TutFuncGetVarArgValue(T_FUNC func, T_INT4 index, T_PTR destination);
T_BOOL TutFuncGetVarArgType(T_FUNC func, T_INT4 index, T_TYPE *type_return, const char **name_return,
                            T_INT4 *mask_return);
/* Forgets every variable-argument value (the values themselves stay the caller's). */
T_BOOL TutFuncResetVarArgValues(T_FUNC func);

/* ---- results ---- */
T_BOOL TutFuncReturnValue(T_FUNC func, T_PTR value);
T_BOOL TutFuncReturnUnknown(T_FUNC func);

/* ---- matching: the first valid instance of the name whose arguments take these types ---- */
T_FUNC TutFuncMatchArgTypes(const char *name, T_TYPE *types, T_INT4 *masks, T_INT4 count);

T_EXTERN_C_END

#endif
