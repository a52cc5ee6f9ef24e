// TipcMsgFile: a message file written and read with message objects.
#include "internal.h"

using qs::obj::Access;

TipcMsgFile::TipcMsgFile(T_CONST_STR name, T_IPC_MSG_FILE_CREATE_MODE mode) noexcept
    : _msg_file(TipcMsgFileCreate(name, mode)) {
  status = _msg_file != nullptr ? T_TRUE : T_FALSE;
}

// A stream that cannot be wrapped shows at the first read or write (error 3).
TipcMsgFile::TipcMsgFile(FILE *stream, T_IPC_MSG_FILE_CREATE_MODE mode) noexcept
    : _msg_file(TipcMsgFileCreateFromFile(stream, mode)) {}

TipcMsgFile::~TipcMsgFile() noexcept {
  if (_msg_file != nullptr) TipcMsgFileDestroy(_msg_file);
}

TipcMsgFile &TipcMsgFile::operator<<(const TipcMsg &msg) noexcept {
  status = TipcMsgFileWrite(_msg_file, Access::msg(msg));
  return *this;
}

TipcMsgFile &TipcMsgFile::operator>>(TipcMsg &msg) noexcept {
  T_IPC_MSG m = nullptr;
  status = TipcMsgFileRead(_msg_file, &m);
  Access::release(msg);
  if (status) {
    Access::absorb(msg, m);
  } else {
    Access::vacate(msg);
  }
  return *this;
}
