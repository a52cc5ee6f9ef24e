/* File transfer and remote commands through the server.  A sender names the destination nodes in
 * a status table and TovFtpSend sends one file to all of them at once: a begin message to each
 * node's receiver ("ov_qsftp://<node>/<receiver name>"), the contents published once on the data
 * subject (the sender's unique subject, "/", the file name) in chunks of at most 32000 bytes,
 * every hundredth guaranteed and waited for, then an end message; the table records per node
 * whether the file arrived.  A receiver (TovFtpSetReceive) stores the files below the roots its
 * owner allows, answers free-space queries and runs the remote commands of the senders its
 * owner names. */
#ifndef QSOVM_FTP_H
#define QSOVM_FTP_H

#include "qsipc.h"

T_EXTERN_C_BEGIN

/* The largest chunk of a data message. */
#define T_OVM_FTP_CHUNK_SIZE 32000

/* States of a node entry. */
#define T_OVM_FTP_DONE 0
#define T_OVM_FTP_BEGIN_SENT 1
#define T_OVM_FTP_BEGIN_ACKED 2
#define T_OVM_FTP_END_SENT 3
#define T_OVM_FTP_FAILED 4

/* One destination node of a transfer, in this field order. */
typedef struct T_OVM_FTP_NODE_STRUCT {
  T_INT4 success;        /* 1 once the node's end acknowledgement said "SUCCESS" */
  T_INT4 state;          /* T_OVM_FTP_DONE .. T_OVM_FTP_FAILED */
  T_SAFE_STRING subject; /* the node's receiver subject, empty when it could not be resolved */
  T_SAFE_STRING node;    /* the node name the caller gave */
} T_OVM_FTP_NODE_STRUCT, *T_OVM_FTP_NODE;

/* The status table: a pointer array of T_OVM_FTP_NODE in the order the nodes were added. */
typedef T_PTR_ARY T_OVM_FTP_STATUS;

T_OVM_FTP_STATUS TovFtpStatusCreate(void);
T_BOOL TovFtpStatusAddNode(T_OVM_FTP_STATUS table, T_CONST_STR node);
/* Removes and frees every entry. */
T_BOOL TovFtpStatusRemoveNode(T_OVM_FTP_STATUS table);
/* Destroys the array only (TovFtpStatusRemoveNode frees the entries). */
T_BOOL TovFtpStatusDestroy(T_OVM_FTP_STATUS table);
/* The success flag of the first entry of the node (compared without case). */
T_BOOL TovFtpGetNodeStatus(T_OVM_FTP_STATUS table, T_CONST_STR node, T_INT4 *success_return);
/* The node's receiver subject, newly allocated (the caller frees it with T_FREE). */
T_BOOL TovFtpGetFtpNodeSubject(T_CONST_STR node, T_CONST_STR receiver_name, T_STR *subject_return);
T_BOOL TovFtpStatusSubjectRefresh(T_OVM_FTP_STATUS table, T_CONST_STR receiver_name);
/* Sends one file to every node of the table; TRUE when the transfer was carried out (the
 * outcome per node is in the table), FALSE when it could not start. */
T_BOOL TovFtpSend(T_CONST_STR path, T_OVM_FTP_STATUS table, T_REAL8 timeout, T_CONST_STR destination_directory,
                  T_CONST_STR receiver_name);
/* The free space in kilobytes of the file system holding path on the node. */
T_BOOL TovFtpSpaceQuery(T_CONST_STR node, T_CONST_STR path, T_CONST_STR receiver_name, T_REAL8 timeout,
                        T_INT4 *kilobytes_return);
/* Asks the node to run a command; TRUE when its acknowledgement said "SUCCESS" in time.  The
 * response (ovm_qsftp_command_resp) comes later to the caller's own process callback. */
T_BOOL TovFtpExecuteCommand(T_CONST_STR node, T_CONST_STR working_directory, T_CONST_STR command,
                            T_CONST_STR arguments, T_INT4 user_flag, T_CONST_STR receiver_name, T_REAL8 timeout);

/* ---- the receiver ----
 *
 * Options (created by TovCommandParseStdFiles): ovm_ftp_roots (string list: the directories
 * below which files are written; empty: every transfer refused), ovm_ftp_user (the transfer
 * user, "orvendal" by default; the environment variable ORVEUSER overrides it),
 * ovm_ftp_allow_root (a command with user flag 1 may run as root), ovm_ftp_expand_vars
 * (%NAME% in peer text is expanded), ovm_ftp_senders (subject patterns whose transfers and
 * queries are served; empty: any) and ovm_ftp_command_senders (subject patterns whose commands
 * run; empty: none). */
T_BOOL TovFtpSetReceive(T_BOOL on);
/* Drive letter dropped, "\\" to "\", "\" to "/"; %NAME% expanded when ovm_ftp_expand_vars is
 * on.  The result is newly allocated (T_FREE). */
T_BOOL TovFtpTranslateFileName(T_CONST_STR name, T_STR *result_return);
/* Makes sure the directory exists (missing ones made with mode 0755 from "/"). */
T_BOOL TovFtpCreateRecursiveDirectory(T_CONST_STR path);
T_INT4 TovFtpGetFSFreeSpace(T_CONST_STR path);

T_EXTERN_C_END

#endif
