/* Message types: the process-wide registry by name and by number, grammars, the header
 * defaults that each new message of a type receives, and the names of field types, delivery
 * modes and load-balancing modes.
 *
 * The registry is built on first use and then holds the standard types (qsipc/mtstd.h).  Names
 * compare without regard to case; a name or a number is registered once.
 *
 * Destroying a type: TipcMtDestroy frees the record at once.  Messages keep only the type
 * number and are not affected (TipcMsgGetType then fails with error 8), but a T_IPC_MT handle
 * that another thread still holds, or that a traversal is visiting, dangles.  Destroy a type
 * only once no thread can still use its handle: look types up again rather than keeping
 * handles across a point where another thread may destroy them. */
#ifndef QSIPC_MT_H
#define QSIPC_MT_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

typedef T_PTR (*T_IPC_MT_TRAV_FUNC)(T_STR name, T_IPC_MT mt, T_PTR arg);

/* Registers a type.  Error 3 for a NULL name or grammar, 6 when the name (without regard to
 * case) or the number is registered, 7 when the grammar does not parse. */
T_IPC_MT TipcMtCreate(T_CONST_STR name, T_INT4 num, T_CONST_STR grammar);
T_BOOL TipcMtDestroy(T_IPC_MT mt);
T_IPC_MT TipcMtLookup(T_CONST_STR name);
T_IPC_MT TipcMtLookupByNum(T_INT4 num);
/* Calls func(name, type, arg) for every type until one returns non-NULL, and returns that; NULL
 * with error 18 when every call returned NULL. */
T_PTR TipcMtTraverse(T_IPC_MT_TRAV_FUNC func, T_PTR arg);
T_HASH_TABLE TipcGetMtNameTable(void);
T_HASH_TABLE TipcGetMtNumTable(void);
/* Gives the registry its own mutex (called once when thread support is switched on). */
T_BOOL TipcMtInitThreadSafe(void);

T_BOOL TipcMtGetName(T_IPC_MT mt, T_STR *name_return);
T_BOOL TipcMtGetNum(T_IPC_MT mt, T_INT4 *num_return);
/* The grammar text as given to TipcMtCreate. */
T_BOOL TipcMtGetGrammar(T_IPC_MT mt, T_STR *grammar_return);
/* Error 12 while the type has no priority of its own. */
T_BOOL TipcMtGetPriority(T_IPC_MT mt, T_INT2 *priority_return);
T_BOOL TipcMtSetPriority(T_IPC_MT mt, T_INT2 priority);
T_BOOL TipcMtSetPriorityUnknown(T_IPC_MT mt);
T_BOOL TipcMtGetDeliveryMode(T_IPC_MT mt, T_IPC_DELIVERY_MODE *mode_return);
/* Error 7 outside 0 to 2; gmd_ack and gmd_nack accept only best_effort (error 14). */
T_BOOL TipcMtSetDeliveryMode(T_IPC_MT mt, T_IPC_DELIVERY_MODE mode);
T_BOOL TipcMtGetDeliveryTimeout(T_IPC_MT mt, T_REAL8 *timeout_return);
/* Error 4 below 0.0. */
T_BOOL TipcMtSetDeliveryTimeout(T_IPC_MT mt, T_REAL8 timeout);
T_BOOL TipcMtGetLbMode(T_IPC_MT mt, T_IPC_LB_MODE *mode_return);
T_BOOL TipcMtSetLbMode(T_IPC_MT mt, T_IPC_LB_MODE mode);
T_BOOL TipcMtGetHeaderStrEncode(T_IPC_MT mt, T_BOOL *flag_return);
T_BOOL TipcMtSetHeaderStrEncode(T_IPC_MT mt, T_BOOL flag);
T_BOOL TipcMtGetUserProp(T_IPC_MT mt, T_INT4 *user_prop_return);
T_BOOL TipcMtSetUserProp(T_IPC_MT mt, T_INT4 user_prop);
/* 1: connections seal messages of the type when they send them and unseal them on reading. */
T_BOOL TovMtGetEncryption(T_IPC_MT mt, T_INT4 *value_return);
T_BOOL TovMtSetEncryption(T_IPC_MT mt, T_INT4 value);

/* Names of field types and keywords (1 to 31), delivery modes and load-balancing modes.  The
 * names point into tables of the library. */
T_BOOL TipcFtToStr(T_IPC_FT ft, T_STR *name_return);
T_BOOL TipcStrToFt(T_CONST_STR name, T_IPC_FT *ft_return);
T_BOOL TipcDeliveryModeToStr(T_IPC_DELIVERY_MODE mode, T_STR *name_return);
T_BOOL TipcStrToDeliveryMode(T_CONST_STR name, T_IPC_DELIVERY_MODE *mode_return);
T_BOOL TipcLbModeToStr(T_IPC_LB_MODE mode, T_STR *name_return);
T_BOOL TipcStrToLbMode(T_CONST_STR name, T_IPC_LB_MODE *mode_return);

T_EXTERN_C_END

#endif
