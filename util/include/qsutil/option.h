/* Options: the named, typed settings of a process, kept in one registry.  Names are compared
 * without regard to case and stored in lower case; the old names application, datagroups and
 * unique_datagroup stand for project, subjects and unique_subject wherever a name is looked up.
 * The registry and the built-in options come into being on the first registry call. */
#ifndef QSUTIL_OPTION_H
#define QSUTIL_OPTION_H

#include "qsutil/types.h"
#include "qsutil/hash.h"
#include "qsutil/callback.h"
#include "qsutil/lexer.h"

T_EXTERN_C_BEGIN

/* Option types; the number travels in monitoring answers. */
typedef T_INT4 T_OPT_TYPE;
#define T_OPT_TYPE_BOOLEAN 0
#define T_OPT_TYPE_ENUM 1
#define T_OPT_TYPE_NUMERIC 2
#define T_OPT_TYPE_STRING 3
#define T_OPT_TYPE_ENUM_LIST 4
#define T_OPT_TYPE_NUMERIC_LIST 5 /* can be created, never holds a value */
#define T_OPT_TYPE_STRING_LIST 6

typedef struct T_OPTION_STRUCT T_OPTION_STRUCT, *T_OPTION;

/* Called before a new value is installed with (option, candidate value, verify argument); the
 * candidate is in the option's representation, NULL for the unknown value. */
typedef T_BOOL (*T_OPTION_VERIFY_FUNC)(T_OPTION option, T_PTR value, T_PTR arg);
typedef T_PTR (*T_OPTION_TRAV_FUNC)(const char *name, T_OPTION option, T_PTR arg);
typedef T_PTR (*T_OPTION_LEGVAL_TRAV_FUNC)(const char *value, const char *same_value, T_PTR arg);

/* The value of a list option: the elements in the order given. */
typedef struct T_OPTION_LIST_NODE_STRUCT {
  struct T_OPTION_LIST_NODE_STRUCT *next;
  char *string;
} T_OPTION_LIST_NODE_STRUCT, *T_OPTION_LIST_NODE;

/* The data of every option_change callback; value is the new value, NULL when unknown. */
typedef struct T_OPTION_CHANGE_CB_DATA_STRUCT {
  T_CB cb;
  T_PTR value;
} T_OPTION_CHANGE_CB_DATA_STRUCT, *T_OPTION_CHANGE_CB_DATA;

/* The option record, owned by the registry; callers keep pointers to it for the option's life. */
struct T_OPTION_STRUCT {
  char *name;                      /* lower-cased copy of the name; the registry key */
  T_OPT_TYPE type;
  T_PTR value;                     /* T_BOOL *, char *, T_REAL8 * or the first list node; NULL unknown */
  T_OPTION_VERIFY_FUNC verify_func;
  T_PTR verify_arg;
  T_BOOL required;                 /* cannot be made unknown */
  T_HASH_TABLE legal_values;       /* of an enumerated option, NULL until the first */
  T_BOOL read_only;                /* every change fails */
};

#define T_GOPT_KNOWN(option) ((option)->value != NULL)
#define T_GOPT_TYPE(option) ((option)->type)
#define T_GOPT_NUM(option) (*(T_REAL8 *)(option)->value)
#define T_GOPT_BOOL(option) (*(T_BOOL *)(option)->value)
#define T_GOPT_LEGVALS(option) ((option)->legal_values)

/* Registry. */
T_HASH_TABLE TutGetOptionTable(void);
T_OPTION TutOptionCreate(const char *name, T_OPT_TYPE type);
T_BOOL TutOptionDestroy(T_OPTION option);
T_OPTION TutOptionLookup(const char *name);
/* A new array of every option sorted by name; the caller frees it with T_FREE. */
T_OPTION *TutOptionSort(T_INT4 *count_return);
T_PTR TutOptionTraverse(T_OPTION_TRAV_FUNC func, T_PTR arg);
/* One option by name (hidden ones too), or with NULL every option whose name does not begin
 * with "_", as "name value" lines through the printf-like out. */
T_BOOL TutOptionDump(const char *name, T_OUT_FUNC out);

/* Attributes. */
T_BOOL TutOptionSetRequired(T_OPTION option, T_BOOL flag);
T_BOOL TutOptionSetReadOnly(T_OPTION option, T_BOOL flag);
T_BOOL TutOptionSetVerifyFunc(T_OPTION option, T_OPTION_VERIFY_FUNC func, T_PTR arg);
T_BOOL TutOptionGetRequired(T_OPTION option, T_BOOL *flag_return);
T_BOOL TutOptionGetReadOnly(T_OPTION option, T_BOOL *flag_return);
T_BOOL TutOptionGetType(T_OPTION option, T_OPT_TYPE *type_return);
T_BOOL TutOptionGetKnown(T_OPTION option, T_BOOL *known_return);
T_BOOL TutOptionGetVerifyFunc(T_OPTION option, T_OPTION_VERIFY_FUNC *func_return);
const char *TutOptionGetName(T_OPTION option);
T_BOOL TutOptionLegValAdd(T_OPTION option, const char *value);
T_PTR TutOptionLegValTraverse(T_OPTION option, T_OPTION_LEGVAL_TRAV_FUNC func, T_PTR arg);
const char *TutOptionTypeToStr(T_OPT_TYPE type);

/* Typed values.  Getters hand out the stored value (strings and lists stay owned by the
 * option); setters install a copy of the caller's value. */
T_BOOL TutOptionGetBool(T_OPTION option, T_BOOL *value_return);
T_BOOL TutOptionSetBool(T_OPTION option, T_BOOL value);
T_BOOL TutOptionGetEnum(T_OPTION option, const char **value_return);
T_BOOL TutOptionSetEnum(T_OPTION option, const char *value);
T_BOOL TutOptionGetNum(T_OPTION option, T_REAL8 *value_return);
T_BOOL TutOptionSetNum(T_OPTION option, T_REAL8 value);
T_BOOL TutOptionGetStr(T_OPTION option, const char **value_return);
T_BOOL TutOptionSetStr(T_OPTION option, const char *value);
T_BOOL TutOptionGetEnumList(T_OPTION option, T_OPTION_LIST_NODE *value_return);
T_BOOL TutOptionSetEnumList(T_OPTION option, T_OPTION_LIST_NODE value);
T_BOOL TutOptionGetStrList(T_OPTION option, T_OPTION_LIST_NODE *value_return);
T_BOOL TutOptionSetStrList(T_OPTION option, T_OPTION_LIST_NODE value);
T_BOOL TutOptionSetUnknown(T_OPTION option);

/* By name. */
T_PTR TutOptionGetValue(const char *name);
T_REAL8 TutOptionGetNumValue(const char *name);
/* value points to a T_BOOL or a T_REAL8, or is the string or the first list node. */
T_PTR TutOptionSet(const char *name, T_PTR value);
void TutOptionSetNumValue(const char *name, T_REAL8 value);
T_BOOL TutOptionUnset(const char *name);

/* Text. */
T_BOOL TutOptionParseValue(T_OPTION option, T_LEXER lexer);
/* The value as text in one buffer shared by every caller, valid until the next call. */
const char *TutOptionValToStr(T_OPTION option);
/* Formats the real with the option real_number_format into buffer (a T_STRING). */
char *TutRealToStrCopy(T_REAL8 real, char *buffer);
/* The same in one shared buffer, valid until the next call. */
const char *TutRealToStr(T_REAL8 real);
/* The verify function of real_number_format: literal text and "%%" around exactly one
 * conversion of a real (flags "-+ #0", width, precision, an optional l or L, one of e f g E G).
 * A value beginning with "OVERRIDE:" (any case) has the rest checked the same way. */
T_BOOL TutOptionRealNumberFormatVf(T_OPTION option, T_PTR value, T_PTR arg);

/* Change callbacks: they run after every successful change, with a T_OPTION_CHANGE_CB_DATA. */
T_CB TutOptionChangeCbCreate(T_OPTION option, T_CB_FUNC func, T_PTR arg);
T_CB TutOptionChangeCbLookup(T_OPTION option, T_CB_FUNC func, T_PTR arg);
/* Ready-made callbacks whose argument points to the caller's T_BOOL or T_INT4; a change to the
 * unknown value leaves the variable as it was, and a number outside the T_INT4 range is
 * clamped to it. */
void TutCbOptionCopyBool2(T_PTR option, T_CB_DATA data, T_PTR arg);
void TutCbOptionCopyInt42(T_PTR option, T_CB_DATA data, T_PTR arg);

T_EXTERN_C_END

#endif
