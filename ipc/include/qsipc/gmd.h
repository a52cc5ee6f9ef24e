/* Guaranteed delivery's files: the process's guaranteed-delivery directory, the spool of the
 * guaranteed messages a connection sent and has not seen acknowledged, and the table of the
 * highest sequence numbers it acknowledged per sender.
 *
 * The directory is "gmd" inside the option ipc_gmd_directory (shared by all users: sticky),
 * and in it one directory per process named after its unique subject (the option
 * unique_subject, which must differ from its default), readable and writable by its owner
 * only.  A connection's files are named after its GMD base name: ".map" (an index of 24-byte
 * records, the first a header), ".msg" (a binary message file holding the packets) and ".hsn"
 * (per sender its name, a NUL byte and the 4-byte number), all in this host's byte order.
 * The base name "_memory" keeps spool and table in memory only.
 *
 * File mode survives reconnections and the end of either process (kill -9 included), not a
 * crash of the operating system: every insert and delete reaches the operating system before
 * the call returns, nothing is synced to the disk.  A spool or table damaged by an interrupted
 * process is checked record by record when it is opened again: what does not stand is dropped
 * with one warning, everything intact is kept.  A file that another connection or process has
 * open is refused (517).
 *
 * Spools and tables take no locks of their own: they are used under their connection's. */
#ifndef QSIPC_GMD_H
#define QSIPC_GMD_H

#include "qsipc/conn.h"

T_EXTERN_C_BEGIN

/* The process's guaranteed-delivery directory, made when missing; NULL with error 13 while the
 * process has the default unique subject, 1 for a directory that cannot be made or is not safe
 * (a symbolic link, another owner, writable by others).  The text stays valid until the next
 * call. */
T_STR TipcGetGmdDir(void);
/* The same with the choice not to make it (create 0 or 1, else error 7); without create a
 * missing directory is error 8. */
T_BOOL TipcGetGmdDirInternal(T_STR *path_return, T_INT4 create);
/* Gives the file read and write permission for its owner plus the group and other read and
 * write bits that mode (a directory's mode) has.  path NULL: 3; a failed chmod: 1. */
T_BOOL TipcSetGmdFileProt(T_CONST_STR path, T_INT4 mode);

/* ---- spools ---- */

/* Opens or creates a spool.  NULL with the error: 3, 13 and 1 from the directory, 517 when
 * another connection or process has the files open, 24 when the .msg file exists without its
 * .map (the numbers handed out are unknown). */
T_IPC_SPOOL TipcSpoolCreate(T_CONST_STR base_name);
T_BOOL TipcSpoolDestroy(T_IPC_SPOOL spool);
T_BOOL TipcSpoolGetName(T_IPC_SPOOL spool, T_STR *name_return);
T_BOOL TipcSpoolGetMaxSize(T_IPC_SPOOL spool, T_INT4 *size_return);
T_BOOL TipcSpoolSetMaxSize(T_IPC_SPOOL spool, T_INT4 size);
T_BOOL TipcSpoolGetNumMsgs(T_IPC_SPOOL spool, T_INT4 *num_return);
/* TRUE when both files exist; "_memory": FALSE with 15; a missing file: FALSE with 8. */
T_BOOL TipcSpoolFileLookup(T_CONST_STR base_name);
/* Deletes the .map and the .msg file (missing ones count as deleted); "_memory": TRUE. */
T_BOOL TipcSpoolFileDelete(T_CONST_STR base_name);
/* Spools a guaranteed message: gives it the next sequence number (0 is skipped, the count
 * wraps) and its deadline.  Errors 3, 507, 7 (best_effort), 5 (the size limit, or a .msg file
 * that would pass 2 GiB), 6 (the number is spooled already), 1. */
T_BOOL TipcSpoolMsgInsert(T_IPC_SPOOL spool, T_IPC_MSG msg);
/* The spooled message of a number and its original send time (time may be NULL).  In file mode
 * a new message the caller destroys; in memory mode the spool's own copy. */
T_BOOL TipcSpoolMsgRead(T_IPC_SPOOL spool, T_INT4 seq_num, T_IPC_MSG *msg_return, T_REAL8 *time_return);
/* The same by record index (1 to the number of records - 1): 7 outside, 507 for a hole. */
T_BOOL TipcSpoolMsgReadByPos(T_IPC_SPOOL spool, T_INT4 index, T_IPC_MSG *msg_return, T_REAL8 *time_return);
T_BOOL TipcSpoolMsgDelete(T_IPC_SPOOL spool, T_INT4 seq_num);
/* Every spooled message, oldest first (by distance from the last number handed out, so the
 * order holds across the wrap of the numbers).  The caller frees the array with T_FREE and in
 * file mode destroys the messages. */
T_BOOL TipcSpoolMsgReadSort(T_IPC_SPOOL spool, T_IPC_MSG **array_return, T_INT4 *count_return);
T_BOOL TipcSpoolPrint(T_IPC_SPOOL spool, T_OUT_FUNC func);

/* ---- highest-sequence-number tables ---- */

/* Opens or creates a table.  NULL with the error: 3, 13 and 1 from the directory, 517 when
 * another connection or process has the file open. */
T_IPC_HSN TipcHsnCreate(T_CONST_STR base_name);
T_BOOL TipcHsnDestroy(T_IPC_HSN hsn);
T_BOOL TipcHsnFileDelete(T_CONST_STR base_name);
/* is_old: the message has the resend flag and its sender's stored number says it was
 * acknowledged already.  Errors 3, 507, 7 (best_effort, no number, no pending
 * acknowledgement). */
T_BOOL TipcHsnCheckResend(T_IPC_HSN hsn, T_IPC_MSG msg, T_BOOL *is_old_return);
T_BOOL TipcHsnGetName(T_IPC_HSN hsn, T_STR *name_return);
T_BOOL TipcHsnPrint(T_IPC_HSN hsn, T_OUT_FUNC func);

T_EXTERN_C_END

#endif
