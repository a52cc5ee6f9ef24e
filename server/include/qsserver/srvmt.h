/* The message types that servers exchange among themselves, -300 to -318.  Each one's number is
 * known as T_MT_ followed by the upper-case suffix of its line in qsserver/srvmt.def
 * (T_MT_SRV_CONNECT_CALL is -301). */
#ifndef QSSERVER_SRVMT_H
#define QSSERVER_SRVMT_H

#include "qsipc.h"

T_EXTERN_C_BEGIN

enum {
#define T_SRV_MT(num, upper, name, grammar) T_MT_##upper = (num),
#include "qsserver/srvmt.def"
#undef T_SRV_MT
};

/* Registers the nineteen types in the order of the table; FALSE, with the registry's error
 * number, when one of them cannot be registered (its name or number is taken). */
T_BOOL TsrvInitMt(void);

T_EXTERN_C_END

#endif
