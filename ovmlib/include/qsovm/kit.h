/* Start and stop of a kit process.  TovInit registers the kit's message types, creates its
 * options and reads its command files ("orvendal.cm" and "<name>.cm" in QSHOME/standard, then in
 * HOME), gives the process its kit name as unique subject (unless the program set another),
 * works in the project "orvendal" with the monitoring scope "/...", opens the full server
 * session and answers peer-connection requests.  TovTerm undoes it and puts the saved project
 * and unique subject back. */
#ifndef QSOVM_KIT_H
#define QSOVM_KIT_H

#include "qsipc.h"

T_EXTERN_C_BEGIN

/* Results of TovInit and TovTerm. */
#define T_OVM_OK 0
#define T_OVM_DENIED 4
#define T_OVM_FAILED 8

/* The kit's own error numbers. */
#define T_ERR_OVM_NO_MEMORY 1001   /* no memory for the command-file names */
#define T_ERR_OVM_NO_OPTION 1002   /* an option the kit needs does not exist */
#define T_ERR_OVM_OPTION_READ 1003 /* an option's value could not be read or monitor_scope set */
#define T_ERR_OVM_OPTION_SET 1004  /* an option could not be set */

/* Message types of the file transfer and of the peer-connection negotiation. */
#define T_MT_OVM_QSFTP_BEGIN 4
#define T_MT_OVM_QSFTP_BEGIN_ACK 5
#define T_MT_OVM_QSFTP_DATA 6
#define T_MT_OVM_QSFTP_END 7
#define T_MT_OVM_QSFTP_END_ACK 8
#define T_MT_OVM_QSFTP_COMMAND 9
#define T_MT_OVM_QSFTP_COMMAND_ACK 10
#define T_MT_OVM_QSFTP_SPACE_QRY 11
#define T_MT_OVM_QSFTP_SPACE_QRY_ACK 12
#define T_MT_OVM_QSFTP_COMMAND_RESP 13
#define T_MT_OVM_QSFTP_DATA_ACK 14
#define T_MT_OVM_CLIENT_PROTOCOLS 15
#define T_MT_OVM_PROTOCOL_REPLY 16

/* Names and resources are kept to this many characters after token expansion. */
#define T_OVM_NAME_MAX 72

T_INT4 TovInit(T_CONST_STR name, T_CONST_STR resource_template);
T_INT4 TovTerm(void);
/* Creates the kit's five options and reads its command files; FALSE with error 3 (NULL name)
 * or 1001. */
T_BOOL TovCommandParseStdFiles(T_CONST_STR name);
/* Forks through the server session; the child restarts the kit under the new name (0), the
 * parent gets the child's process id or the failure value. */
T_INT4 TovFork(T_CONST_STR name, T_CONST_STR resource_template);

T_EXTERN_C_END

#endif
