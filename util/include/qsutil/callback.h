/* Callback types and callback lists.  A callback type is a numbered kind of event; its callbacks
 * live in one list per object (attached through the type's lobe, or kept in the object's own
 * record for direct types) and in one global list.  Callbacks run in descending priority, first
 * in first out among equal priorities; the lists stay consistent when callbacks are created,
 * destroyed or given another priority, the call is stopped, the list is called again or
 * destroyed from inside a callback. */
#ifndef QSUTIL_CALLBACK_H
#define QSUTIL_CALLBACK_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

typedef struct T_CB_STRUCT *T_CB;
typedef struct T_CB_LIST_STRUCT *T_CB_LIST;
typedef struct T_CB_TYPE_STRUCT *T_CB_TYPE;

/* Every call passes a record that begins with a T_CB; before each callback runs the list stores
 * that callback there.  Event records (T_PTR_ARY_CHANGE_CB_DATA, ...) are passed cast to this. */
typedef struct T_CB_DATA_STRUCT {
  T_CB cb;
} T_CB_DATA_STRUCT, *T_CB_DATA;

/* A callback: function(object, callback data, argument). */
typedef void (*T_CB_FUNC)(T_PTR object, T_CB_DATA data, T_PTR arg);
typedef T_PTR (*T_CB_LIST_TRAV_FUNC)(T_CB_LIST list, T_CB cb, T_PTR arg);
typedef T_PTR (*T_CB_TYPE_TRAV_FUNC)(T_INT4 number, T_CB_TYPE type, T_PTR arg);

/* Global flag of a type. */
#define T_CB_GLOBAL_ONLY 0
#define T_CB_NO_GLOBALS 1
#define T_CB_GLOBALS_OK 2
/* Local flag of a type. */
#define T_CB_INDIRECT 0
#define T_CB_DIRECT 1

/* Numbers of the utility library's types. */
#define T_CB_TYPE_TIME_CHANGE (-101)
#define T_CB_TYPE_OPTION_CHANGE (-102)
#define T_CB_TYPE_LEXER_TOKEN (-104)
#define T_CB_TYPE_SRV_GRAPH_CHANGE (-105)
#define T_CB_TYPE_QUIT (-106)
#define T_CB_TYPE_PTR_ARY_CHANGE (-107)
#define T_CB_TYPE_RING_OVERWRITE (-108)

/* Lists. */
T_CB_LIST TutCbListCreate(T_CB_TYPE type, T_PTR owner);
/* During a call of the list: marks it, returns T_FALSE, and the outermost call destroys it. */
T_BOOL TutCbListDestroy(T_CB_LIST list);
T_BOOL TutCbListCall(T_CB_LIST list, T_PTR object, T_CB_DATA data);
T_BOOL TutCbListStopCall(T_CB_LIST list);
T_CB TutCbListCbCreate(T_CB_LIST list, T_CB_FUNC func, T_PTR arg);
T_CB TutCbListCbLookup(T_CB_LIST list, T_CB_FUNC func, T_PTR arg);
T_PTR TutCbListTraverse(T_CB_LIST list, T_CB_LIST_TRAV_FUNC func, T_PTR arg);
T_BOOL TutCbListGetType(T_CB_LIST list, T_CB_TYPE *type_return);
T_BOOL TutCbListGetOwner(T_CB_LIST list, T_PTR *owner_return);
T_INT4 TutCbListGetDepth(T_CB_LIST list);
T_BOOL TutCbListSetStartThresh(T_CB_LIST list, T_INT2 value);
T_BOOL TutCbListGetStartThresh(T_CB_LIST list, T_INT2 *value_return);
T_BOOL TutCbListSetCurrentThresh(T_CB_LIST list, T_INT2 value);
T_BOOL TutCbListGetCurrentThresh(T_CB_LIST list, T_INT2 *value_return);
T_BOOL TutCbPrintList(T_CB_LIST list, T_OUT_FUNC print);

/* Types. */
T_CB_TYPE TutCbTypeCreate(T_INT4 number, const char *name);
T_CB_TYPE TutCbTypeNumLookup(T_INT4 number);
T_CB_TYPE TutCbTypeLookup(const char *name);
T_PTR TutCbTypeTraverse(T_CB_TYPE_TRAV_FUNC func, T_PTR arg);
T_BOOL TutCbTypeSetLocalFlag(T_CB_TYPE type, T_INT4 flag);
T_BOOL TutCbTypeSetGlobFlag(T_CB_TYPE type, T_INT4 flag);
T_BOOL TutCbTypeGetLocalFlag(T_CB_TYPE type, T_INT4 *flag_return);
T_BOOL TutCbTypeGetGlobFlag(T_CB_TYPE type, T_INT4 *flag_return);
T_BOOL TutCbTypeGetName(T_CB_TYPE type, const char **name_return);
T_BOOL TutCbTypeGetNum(T_CB_TYPE type, T_INT4 *number_return);
T_BOOL TutCbTypeGetCbList(T_CB_TYPE type, T_PTR object, T_CB_LIST *list_return);
T_CB_LIST TutCbTypeCbListCreate(T_CB_TYPE type, T_PTR object);
T_CB TutCbTypeCbCreate(T_CB_TYPE type, T_PTR object, T_CB_FUNC func, T_PTR arg);
T_CB TutCbCreateGlobal(T_CB_TYPE type, T_CB_FUNC func, T_PTR arg);
T_CB TutCbTypeCbLookup(T_CB_TYPE type, T_PTR object, T_CB_FUNC func, T_PTR arg);
T_BOOL TutCbTypeCall(T_CB_TYPE type, T_PTR object, T_CB_DATA data);
T_BOOL TutCbMergeCall(T_CB_LIST object_list, T_CB_LIST global_list, T_PTR object, T_CB_DATA data);
T_BOOL TutCbObjClear(T_CB_TYPE type, T_PTR object);
T_CB TutCbTypeNumCbLookup(T_INT4 number, T_PTR object, T_CB_FUNC func, T_PTR arg);
T_BOOL TutCbTypeNumCbDestroy(T_INT4 number, T_PTR object, T_CB_FUNC func, T_PTR arg);
T_BOOL TutCbTypeNumCbCall(T_INT4 number, T_PTR object, T_CB_DATA data);
T_BOOL TutCbTypeNumObjClear(T_INT4 number, T_PTR object);
T_BOOL TutCbPrintType(T_CB_TYPE type, T_OUT_FUNC print);

/* Callbacks. */
T_BOOL TutCbSetPriority(T_CB cb, T_INT2 priority);
T_BOOL TutCbGetPriority(T_CB cb, T_INT2 *priority_return);
T_BOOL TutCbSetArgument(T_CB cb, T_PTR arg);
T_BOOL TutCbSetFunction(T_CB cb, T_CB_FUNC func);
T_BOOL TutCbGetArgument(T_CB cb, T_PTR *arg_return);
T_BOOL TutCbGetFunction(T_CB cb, T_CB_FUNC *func_return);
T_BOOL TutCbGetList(T_CB cb, T_CB_LIST *list_return);
T_BOOL TutCbGetOwner(T_CB cb, T_PTR *owner_return);
T_BOOL TutCbGetCbType(T_CB cb, T_CB_TYPE *type_return);
T_BOOL TutCbDestroy(T_CB cb);
T_BOOL TutCbPrint(T_CB cb, T_OUT_FUNC print);

T_EXTERN_C_END

#endif
