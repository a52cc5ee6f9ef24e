/* Lobes attach a private copy of a value to any object, found by the object's address, in a
 * table registered under an integer key; quarks number strings (without regard to case) from 1.
 * The owner of an object removes its lobe values before freeing it. */
#ifndef QSUTIL_LOBE_H
#define QSUTIL_LOBE_H

#include "qsutil/types.h"
#include "qsutil/hash.h"

T_EXTERN_C_BEGIN

typedef struct T_LOBE_STRUCT *T_LOBE;

/* The size of a lobe whose values are NUL-terminated strings. */
#define T_LOBE_STRING_SIZE (-1)

typedef T_PTR (*T_LOBE_TRAV_FUNC)(T_PTR object, T_PTR value, T_PTR arg);

/* Returns the lobe of the key, registering it with values of `size` bytes (or strings for
 * T_LOBE_STRING_SIZE) when it is new; an existing lobe keeps its size.  Another size below 1
 * gives error 4 and NULL. */
T_LOBE TutLobeDeclare(T_INT4 key, T_INT4 size);
T_LOBE TutLobeStringDeclare(T_INT4 key);
T_LOBE TutLobeLookup(T_INT4 key);
T_HASH_TABLE TutLobeTable(void);
T_INT4 TutLobeGetSize(T_LOBE lobe);
T_PTR TutLobeFindValue(T_PTR object, T_LOBE lobe);
T_BOOL TutLobeSet(T_PTR object, T_LOBE lobe, const void *value);
T_BOOL TutLobeCheckSet(T_PTR object, T_LOBE lobe, const void *value);
T_BOOL TutLobeGet(T_PTR object, T_LOBE lobe, T_PTR destination);
void TutLobeDelete(T_PTR object, T_LOBE lobe);
void TutLobeClear(T_PTR object);
T_PTR TutLobeTraverse(T_LOBE lobe, T_LOBE_TRAV_FUNC func, T_PTR arg);

T_BOOL TutStrToQuark(const char *str, T_INT4 *quark_return);
/* The string stays owned by the quark table. */
T_BOOL TutQuarkToStr(T_INT4 quark, const char **str_return);
T_BOOL TutQuarkTablePrint(T_OUT_FUNC out);

T_EXTERN_C_END

#endif
