// TipcTcpClient: a client connection on the TCP link "tcp:<node>:<port>".
#ifndef QSIPCOBJ_TTCPCLT_H
#define QSIPCOBJ_TTCPCLT_H

#include "qsipcobj/tipccw.h"

class TipcTcpClient : public TipcConnWrapper {
 public:
  TipcTcpClient(T_CONST_STR node, T_INT4 port) noexcept;  // status TRUE when connected
  TipcTcpClient(T_IPC_CONN conn, T_BOOL owned) noexcept;  // status TRUE for a handle
  ~TipcTcpClient() noexcept override;
};

#endif
