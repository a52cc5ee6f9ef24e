// TipcTcpServer: a listening connection on the TCP link "tcp:<this node>:<port>".
#ifndef QSIPCOBJ_TTCPSRV_H
#define QSIPCOBJ_TTCPSRV_H

#include "qsipcobj/tipccw.h"

class TipcTcpServer : public TipcConnWrapper {
 public:
  TipcTcpServer(T_INT4 port) noexcept;                    // status TRUE when listening
  TipcTcpServer(T_IPC_CONN conn, T_BOOL owned) noexcept;  // status TRUE for a handle
  ~TipcTcpServer() noexcept override;

  // Waits for and admits one client: a new object that owns the accepted connection, which
  // the caller deletes (NULL and status FALSE on failure).
  TipcTcpServer *Accept() noexcept;
};

#endif
