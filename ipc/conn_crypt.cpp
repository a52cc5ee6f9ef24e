// Connection encryption: the process callback of message type 3, which carries the keys.
#include "conn_record.h"

extern "C" void TovConnMsgEncodeCb(T_PTR conn, T_CB_DATA data, T_PTR arg) {}
