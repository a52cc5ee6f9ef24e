// TipcMonServer: the polls about one monitored server.  The object keeps the caller's pointer
// to the name without copying it: the string must outlive the object.
#ifndef QSIPCOBJ_TMONSRV_H
#define QSIPCOBJ_TMONSRV_H

#include "qsipcobj/tobj.h"

class TipcMonServer : public Tobj {
 public:
  TipcMonServer(T_CONST_STR name) noexcept;  // status FALSE for NULL
  ~TipcMonServer() noexcept override;

  T_BOOL GeneralPoll() noexcept;
  T_BOOL TimePoll() noexcept;
  // process: the name of a process connected to that server.
  T_BOOL BufferPoll(T_CONST_STR process) noexcept;
  T_BOOL MsgTrafficPoll(T_CONST_STR process) noexcept;
  T_BOOL OptionPoll(T_CONST_STR option) noexcept;

 protected:
  T_STR _name;
};

#endif
