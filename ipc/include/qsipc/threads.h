/* Thread support of the messaging library. */
#ifndef QSIPC_THREADS_H
#define QSIPC_THREADS_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* Switches thread support on for the process, once: the utility library's threads, then the
 * message-type registry's mutex.  From then on the message free list and the acknowledgement
 * message are used under the process mutex.  Call it before a second thread uses the library.
 * Returns T_TRUE. */
T_BOOL TipcInitThreads(void);

T_EXTERN_C_END

#endif
