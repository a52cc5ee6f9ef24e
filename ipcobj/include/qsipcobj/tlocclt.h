// TipcLocalClient: a client connection on the local link "local:<this node>:<name>".
#ifndef QSIPCOBJ_TLOCCLT_H
#define QSIPCOBJ_TLOCCLT_H

#include "qsipcobj/tipccw.h"

class TipcLocalClient : public TipcConnWrapper {
 public:
  TipcLocalClient(T_CONST_STR name) noexcept;               // status TRUE when connected
  TipcLocalClient(T_IPC_CONN conn, T_BOOL owned) noexcept;  // status TRUE for a handle
  ~TipcLocalClient() noexcept override;
};

#endif
