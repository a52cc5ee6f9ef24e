// TipcDecnetClient: a client connection on a DECnet link, which this system cannot make: the
// object's status is always FALSE.
#ifndef QSIPCOBJ_TDECCLT_H
#define QSIPCOBJ_TDECCLT_H

#include "qsipcobj/tipccw.h"

class TipcDecnetClient : public TipcConnWrapper {
 public:
  TipcDecnetClient(T_CONST_STR node, T_CONST_STR name) noexcept;
  TipcDecnetClient(T_IPC_CONN conn, T_BOOL owned) noexcept;
  ~TipcDecnetClient() noexcept override;
};

#endif
