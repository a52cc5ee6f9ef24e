/* Growable byte buffers (T_IPC_BUF, the record of qsipc/types.h): every message holds three, and
 * connections and binary message files read and write wire packets through them.
 *
 * A buffer's `size` bytes are in use; writing appends at `size`; `current` is a read cursor.
 * Growth doubles `max` (from 1 when it is 0) until the bytes needed fit.  A static buffer lies
 * over someone else's memory: it is never freed and never grows, and an operation that would
 * have to grow it fails with error 7.  Positions are addresses inside the buffer's bytes. */
#ifndef QSIPC_BUF_H
#define QSIPC_BUF_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* max bytes (1024 when 0); error 4 for a negative max. */
T_IPC_BUF TipcBufCreate(T_INT4 max);
/* A buffer over caller memory of max bytes, none of them in use; error 3 for NULL data, 4 for
 * max <= 0. */
T_IPC_BUF TipcBufCreateStatic(T_PTR data, T_INT4 max);
T_BOOL TipcBufDestroy(T_IPC_BUF buf);
/* Doubles max at least once and until it reaches n.  Errors 3, 7 (static), 4 (n <= 0), 5 (more
 * than an int4 counts). */
T_BOOL TipcBufResize(T_IPC_BUF buf, T_INT4 n);
/* Truncates at the position (NULL: empties the buffer); the cursor is lowered to it when it was
 * beyond.  Error 7 for a position outside 0 to size. */
T_BOOL TipcBufReset(T_IPC_BUF buf, T_PTR position);
/* Moves the cursor to the position (NULL: the first byte); error 7 outside 0 to size. */
T_BOOL TipcBufRewind(T_IPC_BUF buf, T_PTR position);
/* Rounds size up to a multiple of alignment (a power of two; the skipped bytes are zeroed),
 * reserves n bytes there and returns their address; NULL when the buffer cannot grow. */
T_PTR TipcBufAppendAligned(T_IPC_BUF buf, T_INT4 n, T_INT4 alignment);
/* Rounds the cursor up likewise and returns the address of the next n bytes, advancing the
 * cursor past them; NULL when fewer remain (the cursor stays rounded). */
T_PTR TipcBufNextAligned(T_IPC_BUF buf, T_INT4 n, T_INT4 alignment);
/* Copies n bytes from src's cursor (-1: all up to src's size) to the end of dst, advancing
 * src's cursor; returns the copy's address.  Errors 3, 7. */
T_PTR TipcBufCopyNext(T_IPC_BUF dst, T_IPC_BUF src, T_INT4 n);
/* Copies src's bytes start to end - 1 (end -1: up to size) to the end of dst.  Errors 3, 7
 * (outside the buffer, or dst static and too small), 4 (end before start). */
T_PTR TipcBufCopyRange(T_IPC_BUF dst, T_IPC_BUF src, T_INT4 start, T_INT4 end);
/* Removes bytes start to end - 1 (end -1: up to size), moving the rest down; the cursor is left
 * alone.  Errors as for TipcBufCopyRange. */
T_BOOL TipcBufDeleteRange(T_IPC_BUF buf, T_INT4 start, T_INT4 end);

T_EXTERN_C_END

#endif
