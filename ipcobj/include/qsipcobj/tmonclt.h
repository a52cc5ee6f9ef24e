// TipcMonClient: the watches and polls about one monitored client.  The object keeps the
// caller's pointer to the name without copying it: the string must outlive the object, and a
// name changed by the caller is the name of the next call.
#ifndef QSIPCOBJ_TMONCLT_H
#define QSIPCOBJ_TMONCLT_H

#include "qsipcobj/tobj.h"

class TipcMonClient : public Tobj {
 public:
  TipcMonClient(T_CONST_STR name) noexcept;  // status FALSE for NULL
  ~TipcMonClient() noexcept override;

  T_BOOL SubscribeWatch() noexcept;
  T_BOOL SubscribeWatch(T_BOOL watch) noexcept;
  T_BOOL TimeWatch() noexcept;
  T_BOOL TimeWatch(T_BOOL watch) noexcept;
  T_BOOL BufferWatch() noexcept;
  T_BOOL BufferWatch(T_BOOL watch) noexcept;
  T_BOOL MsgRecvWatch(T_CONST_STR msg_type) noexcept;
  T_BOOL MsgRecvWatch(T_CONST_STR msg_type, T_BOOL watch) noexcept;
  T_BOOL MsgSendWatch(T_CONST_STR msg_type) noexcept;
  T_BOOL MsgSendWatch(T_CONST_STR msg_type, T_BOOL watch) noexcept;

  T_BOOL SubscribePoll() noexcept;
  T_BOOL GeneralPoll() noexcept;
  T_BOOL TimePoll() noexcept;
  T_BOOL BufferPoll() noexcept;
  T_BOOL CbPoll() noexcept;
  T_BOOL MsgTrafficPoll() noexcept;
  T_BOOL OptionPoll(T_CONST_STR option) noexcept;
  T_BOOL MsgTypePoll(T_CONST_STR msg_type) noexcept;
  T_BOOL SubjectPoll(T_CONST_STR subject) noexcept;

  // Older names.
  T_BOOL RecvWatch() noexcept;
  T_BOOL RecvWatch(T_BOOL watch) noexcept;
  T_BOOL RecvPoll() noexcept;
  T_BOOL DgPoll(T_CONST_STR subject) noexcept;

 protected:
  T_STR _name;
};

#endif
