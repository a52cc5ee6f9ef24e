/* Message files: whole messages one after another, in a binary or a text form.
 *
 * The binary form is a 16-byte header (0xCACACACA, version 2, the writing host's integer and
 * real formats, six zero bytes, all in the writer's byte order) followed by wire packets
 * exactly as connections send them; only a host of the same formats reads it back.
 *
 * The text form is written and read by people and programs alike: each message is its type's
 * name (or number), header properties switched on by the QSMSGFILE... environment variables,
 * the destination and the field values, laid out after the type's grammar or, for types
 * without a fixed layout, one line per field with its type name.  A text that would not read
 * back as itself (a destination or identifier with blanks, a comment opener, a leading "-")
 * is written as a quoted string.  The reader accepts every property the writer produces;
 * dest_server_list, sender_server, scope_list, dest_client_list, seq_num and server_seq_num
 * are read and ignored. */
#ifndef QSIPC_MSGFILE_H
#define QSIPC_MSGFILE_H

#include <stdio.h>

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

typedef enum {
  T_IPC_MSG_FILE_CREATE_READ = 0,         /* by name the form is recognised; a stream is text */
  T_IPC_MSG_FILE_CREATE_WRITE = 1,        /* the text form */
  T_IPC_MSG_FILE_CREATE_WRITE_BINARY = 2, /* the binary form, by name only */
  T_IPC_MSG_FILE_CREATE_APPEND = 3        /* in the form the file has; text when it has none */
} T_IPC_MSG_FILE_CREATE_MODE;

typedef struct T_IPC_MSG_FILE_STRUCT *T_IPC_MSG_FILE;

/* Opens the file through TutOpenFile (writing first moves an old file to its backup name).
 * Errors 3, 7 (mode), 15 (another magic number where a binary header was expected), 14 (a
 * binary header of another version or other formats), 1 (a failed system call), 505 (a text
 * file the lexer refuses at once). */
T_IPC_MSG_FILE TipcMsgFileCreate(T_CONST_STR file_name, T_IPC_MSG_FILE_CREATE_MODE mode);
/* On a stream the caller opened and keeps: reading (text), writing or appending text only. */
T_IPC_MSG_FILE TipcMsgFileCreateFromFile(FILE *file, T_IPC_MSG_FILE_CREATE_MODE mode);
T_BOOL TipcMsgFileDestroy(T_IPC_MSG_FILE msg_file);
/* Appends one message in the file's form and flushes.  Errors 3, 7, 507, 1, 510 (fields that do
 * not fit the type's grammar, in the text form). */
T_BOOL TipcMsgFileWrite(T_IPC_MSG_FILE msg_file, T_IPC_MSG msg);
/* Reads the next message into a new message that the caller destroys.  Error 10 at the end of
 * the file; 505 for a corrupt message (a syntax error ends reading of a text file for good;
 * later reads fail with error 3), a binary packet cut short, or a size word below 40, not a
 * multiple of 8 or above 64 MiB. */
T_BOOL TipcMsgFileRead(T_IPC_MSG_FILE msg_file, T_IPC_MSG *msg_return);

T_EXTERN_C_END

#endif
