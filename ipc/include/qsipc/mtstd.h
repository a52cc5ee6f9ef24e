/* The standard message types, registered in every process on the registry's first use.  Each
 * one's number is known as T_MT_ followed by its name in upper case (T_MT_CONTROL is -30). */
#ifndef QSIPC_MTSTD_H
#define QSIPC_MTSTD_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

enum {
#define T_IPC_MT_STD(num, upper, name, grammar, log) T_MT_##upper = (num),
#include "qsipc/mtstd.def"
#undef T_IPC_MT_STD
};

/* Registers every standard type in table order and adds it to its log of the server session;
 * returns the result of the last addition.  Run by the registry when it is built. */
T_BOOL TipcMtCreateStd(void);

T_EXTERN_C_END

#endif
