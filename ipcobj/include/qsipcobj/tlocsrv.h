// TipcLocalServer: a listening connection on the local link "local:<this node>:<name>".
#ifndef QSIPCOBJ_TLOCSRV_H
#define QSIPCOBJ_TLOCSRV_H

#include "qsipcobj/tipccw.h"

class TipcLocalServer : public TipcConnWrapper {
 public:
  TipcLocalServer(T_CONST_STR name) noexcept;               // status TRUE when listening
  TipcLocalServer(T_IPC_CONN conn, T_BOOL owned) noexcept;  // status TRUE for a handle
  ~TipcLocalServer() noexcept override;

  // Waits for and admits one client: a new object that owns the accepted connection, which
  // the caller deletes (NULL and status FALSE on failure).
  TipcLocalServer *Accept() noexcept;
};

#endif
