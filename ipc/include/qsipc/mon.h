/* Monitoring support inside every client: the process's monitoring identity string, which the
 * connect exchanges send as the client's ident and monitoring answers report. */
#ifndef QSIPC_MON_H
#define QSIPC_MON_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* Stores the identity string in *ident_return: the library's own copy, valid until the next
 * TipcMonSetIdentStr; "QSclient" until a program sets another.  Error 3 for NULL. */
T_BOOL TipcMonGetIdentStr(T_STR *ident_return);
/* Replaces the identity string with a copy of ident.  Error 3 for NULL. */
T_BOOL TipcMonSetIdentStr(T_STR ident);

T_EXTERN_C_END

#endif
