// TipcMsgFile: a message file of the library (text or binary), written and read with message
// objects.  The object owns the file and closes it when destroyed; it cannot be copied.
#ifndef QSIPCOBJ_TMSGFILE_H
#define QSIPCOBJ_TMSGFILE_H

#include "qsipcobj/tmsg.h"

class TipcMsgFile : public Tobj {
  friend struct qs::obj::Access;

 public:
  TipcMsgFile(T_CONST_STR name, T_IPC_MSG_FILE_CREATE_MODE mode) noexcept;  // status FALSE on failure
  TipcMsgFile(FILE *stream, T_IPC_MSG_FILE_CREATE_MODE mode) noexcept;     // status TRUE
  TipcMsgFile(const TipcMsgFile &) = delete;
  TipcMsgFile &operator=(const TipcMsgFile &) = delete;

  // 1-3
  ~TipcMsgFile() noexcept override;
  virtual TipcMsgFile &operator<<(const TipcMsg &msg) noexcept;
  // The next message of the file into msg, which gives up what it held (vacant on failure).
  virtual TipcMsgFile &operator>>(TipcMsg &msg) noexcept;

 protected:
  T_IPC_MSG_FILE _msg_file;
};

#endif
