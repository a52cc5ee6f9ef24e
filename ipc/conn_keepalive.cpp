// Keep-alive: the answer every connection gives to a keep_alive_call.
#include "conn_record.h"

extern "C" {

void TipcCbConnProcessKeepAliveCall(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  TipcCbConnProcessKeepAliveCall2(conn, data, arg);
}

void TipcCbConnProcessKeepAliveCall2(T_PTR conn, T_CB_DATA data, T_PTR arg) {}

}  // extern "C"
