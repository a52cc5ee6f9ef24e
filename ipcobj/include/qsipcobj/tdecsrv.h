// TipcDecnetServer: a listening connection on a DECnet link, which this system cannot make:
// the object's status is always FALSE and it is expected never to hold a connection.
#ifndef QSIPCOBJ_TDECSRV_H
#define QSIPCOBJ_TDECSRV_H

#include "qsipcobj/tipccw.h"

class TipcDecnetServer : public TipcConnWrapper {
 public:
  TipcDecnetServer(T_CONST_STR name) noexcept;
  TipcDecnetServer(T_IPC_CONN conn, T_BOOL owned) noexcept;
  ~TipcDecnetServer() noexcept override;

  // NULL with status FALSE unless the wrapped connection admits a client; then a new object
  // of this class that owns the accepted connection, as the other server classes give.
  TipcDecnetServer *Accept() noexcept;
};

#endif
