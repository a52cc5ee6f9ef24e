/* Routing of published messages: a client's message goes to every receiver of its destination
 * subject in the client's project (the subject's route caches, or the matching subjects when
 * the destination has no record), or to one receiver chosen by load balancing. */
#ifndef QSSERVER_SRVROUTE_H
#define QSSERVER_SRVROUTE_H

#include "qsserver/types.h"

T_EXTERN_C_BEGIN

/* Delivers the message to the clients of the list in order and once per first hop to the
 * servers of the list; with a send acknowledgement the subject's guaranteed receivers owe an
 * acknowledgement for it. */
void srvCbClientRouteOne(T_IPC_MSG msg, T_SRV_SUBJECT subject, T_SRV_PROJECT project, T_SRV_CLIENT_SEND_ACK send_ack,
                         T_PTR_ARY servers, T_PTR_ARY clients);
/* Sends the load-balanced message to the receiver its mode chooses, and to every receiver with
 * load balancing off.  FALSE for a message of load-balancing mode none. */
T_BOOL srvCbClientRouteLoadBalanced(T_IPC_MSG msg, T_SRV_SUBJECT subject, T_SRV_CLIENT_SEND_ACK send_ack);
/* Adds the subject's own servers, clients and warm clients to the three lists, each once. */
void srvCbClientBuildRouteList(T_SRV_SUBJECT subject, T_PTR_ARY servers, T_PTR_ARY clients, T_PTR_ARY wacls);
/* Takes this server off the message's destination-server list and forwards the message to the
 * rest; TRUE when this server was one of the destinations. */
T_BOOL TsrvServerRouteMsg(T_IPC_MSG msg);
T_EXTERN_C_END

#endif
