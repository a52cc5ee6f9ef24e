// Handlers of client requests that this server does not serve yet.  Each one warns its client
// once that the request is not available; a disconnect request ends the client; published
// messages go nowhere.
#include "internal.h"

extern "C" {

void TsrvCbClientSubjectSetSubscribe(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) {
  qs::srv::not_available(client, "subject_set_subscribe");
}

void TsrvCbClientRouteMsg(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR /*client*/) {}

void TsrvCbClientGmdAck(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) { qs::srv::not_available(client, "gmd_ack"); }

void TsrvCbClientGmdDelete(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) {
  qs::srv::not_available(client, "gmd_delete");
}

void TsrvCbClientGmdStatusCall(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) {
  qs::srv::not_available(client, "gmd_status_call");
}

void TsrvCbClientGmdInitCall(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) {
  qs::srv::not_available(client, "gmd_init_call");
}

void TsrvCbClientControl(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) { qs::srv::not_available(client, "control"); }

void TsrvCbClientServerStopCall(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) {
  qs::srv::not_available(client, "server_stop_call");
}

// The client asks to end its connection: it goes once its read loop returns.
void TsrvCbClientDisconnect(T_PTR /*conn*/, T_CB_DATA /*data*/, T_PTR client) {
  if (client != nullptr) TsrvClientDestroy(static_cast<T_SRV_CLIENT>(client));
}

}  // extern "C"
