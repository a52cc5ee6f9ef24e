// TipcConnWrapper: the base of the protocol classes, which make their connection from the
// parts of a local, TCP or DECnet link name.
#ifndef QSIPCOBJ_TIPCCW_H
#define QSIPCOBJ_TIPCCW_H

#include "qsipcobj/tconn.h"

class TipcConnWrapper : public TipcConn {
 public:
  ~TipcConnWrapper() noexcept override;

 protected:
  TipcConnWrapper() noexcept;                               // the derived class connects
  TipcConnWrapper(T_IPC_CONN conn, T_BOOL owned) noexcept;  // wraps conn
};

#endif
