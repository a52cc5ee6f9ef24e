// The sending side of a client record, until the client connection's own module is in place.
#pragma once

#include "qsserver.h"

// Declares, with C linkage, sending to a client, its destruction and the handlers of its
// connection's messages.
T_EXTERN_C_BEGIN

T_BOOL TsrvClientMsgSend(T_SRV_CLIENT client, T_IPC_MSG msg);
T_BOOL TsrvClientSendGmdAck(T_SRV_CLIENT client, T_INT4 seq_num);
T_BOOL TsrvClientSendGmdNack(T_SRV_CLIENT client, T_INT4 seq_num, T_CONST_STR failed_proc_name, T_INT4 err_num);
T_BOOL TsrvClientFlush(T_SRV_CLIENT client);
// T_TRUE does not mean the record is gone: the client may only be marked.
T_BOOL TsrvClientDestroy(T_SRV_CLIENT client);

// Serves both the current subscribe message type and the _66 one in the handler table.
void TsrvCbClientSubjectSetSubscribe(T_PTR conn, T_CB_DATA data, T_PTR client);
// Installed as the connection's default callback, not as a row of that table.
void TsrvCbClientRouteMsg(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdAck(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdDelete(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdStatusCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientGmdInitCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientControl(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientServerStopCall(T_PTR conn, T_CB_DATA data, T_PTR client);
void TsrvCbClientDisconnect(T_PTR conn, T_CB_DATA data, T_PTR client);

T_EXTERN_C_END
