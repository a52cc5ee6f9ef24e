/* Header, container and user messages and shell transactions.  A container (type 2000) holds a
 * header message (2001: ten key/value pairs "Check", "RequestId", "RequestType",
 * "ReqTypeMinor", "Version", "Node", "User", "Sender", "Time", "TZ") followed by the request, a
 * user message.  A header's fields are what its writer claims: they grant no right.  The
 * accessors return -1 on a NULL argument, a missing or mistyped field or a "Check" that does
 * not fit the "RequestId". */
#ifndef QSOVM_HDRMSG_H
#define QSOVM_HDRMSG_H

#include "qsipc.h"

T_EXTERN_C_BEGIN

#define T_MT_OVM_CONTAINER 2000
#define T_MT_OVM_HEADER 2001
#define T_MT_OVM_SHELL 2201
#define T_MT_OVM_SHELL_RETURN 2202
#define T_MT_OVM_HEADER_RETURN 2300

typedef struct T_OVM_MSG_HEADER_STRUCT {
  T_INT4 request_id;
  T_INT4 request_type;
  T_INT4 request_type_minor;
  T_INT2 version;
  T_STR node;
  T_STR user;
  T_STR sender;
  T_STR time;
  T_STR time_zone;
} T_OVM_MSG_HEADER_STRUCT, T_OVM_MSG_HEADER;

/* The state of the process's one shell transaction: end flag and the final answer's value. */
extern int TovXactEnd;
extern int TovXactErr;

T_IPC_MSG ovm_OvMsgCreateContainerMessage(void);
T_IPC_MSG ovm_OvMsgCreateHeaderMessage(void);
/* A message of the user type (registered as "ovm_user_<number>" with the grammar when new). */
T_IPC_MSG ovm_OvMsgCreateUserMessage(T_INT4 number, T_CONST_STR grammar);
T_INT4 ovm_OvMsgCreateHeader(T_IPC_MSG container, T_INT4 request_id, T_INT4 request_type, T_INT4 minor,
                             T_CONST_STR sender);
T_INT4 ovm_OvMsgCreateHeaderFrom(T_IPC_MSG container, T_OVM_MSG_HEADER *record);
T_INT4 ovm_OvMsgGenerateMagic(T_INT4 request_id);
T_BOOL ovm_OvMsgSend(T_IPC_MSG container);
T_BOOL ovm_OvMsgResetMessage(T_IPC_MSG message);
T_BOOL T_EXPORTOvMsgResetMessage(T_IPC_MSG message);
T_BOOL ovm_OvMsgDeleteMessage(T_IPC_MSG message);
T_INT4 ovm_OvMsgGetToMsg(T_IPC_MSG container, T_IPC_MSG *inner, T_INT4 type);
T_INT4 ovm_OvMsgCheckKey(T_IPC_MSG header, T_CONST_STR key);
T_INT4 ovm_OvMsgRequestId(T_IPC_MSG container);
T_INT4 ovm_OvMsgRequestType(T_IPC_MSG container);
T_INT4 ovm_OvMsgReqTypeMinor(T_IPC_MSG container);
T_INT4 ovm_OvMsgVersion(T_IPC_MSG container);
T_INT4 ovm_OvMsgNode(T_IPC_MSG container, T_STR *text);
T_INT4 ovm_OvMsgUser(T_IPC_MSG container, T_STR *text);
T_INT4 ovm_OvMsgSender(T_IPC_MSG container, T_STR *text);
T_INT4 ovm_OvMsgTime(T_IPC_MSG container, T_STR *text);
T_INT4 ovm_OvMsgTZ(T_IPC_MSG container, T_STR *text);
T_INT4 ovm_OvMsgHeader(T_IPC_MSG container, T_OVM_MSG_HEADER *record);
/* Wraps the message in a container with a shell request, sends it to destination and waits
 * (60 seconds, option _ovm_transact_timeout) for the final answer from the destination; returns
 * its value, -1 when the container or header could not be made, 8 otherwise. */
T_INT4 TovTransact(T_PTR ignored, T_CONST_STR destination, T_IPC_MSG message);

T_EXTERN_C_END

#endif
