// TipcMonServer: the library's polls about one server, by the name the caller keeps.
#include "internal.h"

using qs::obj::call;
using qs::obj::text;

// Sends the library's poll requests about the one server named at construction. A null name gives
// status FALSE, yet later polls do not test that and still call the library with _name. The buffer
// and traffic polls also take a process name, the option poll an option name.
TipcMonServer::TipcMonServer(T_CONST_STR name) noexcept : _name(text(name)) {
  status = name != nullptr ? T_TRUE : T_FALSE;
}
TipcMonServer::~TipcMonServer() noexcept = default;

T_BOOL TipcMonServer::GeneralPoll() noexcept { return call(*this, TipcMonServerGeneralPoll(_name)); }
T_BOOL TipcMonServer::TimePoll() noexcept { return call(*this, TipcMonServerTimePoll(_name)); }
T_BOOL TipcMonServer::BufferPoll(T_CONST_STR process) noexcept {
  return call(*this, TipcMonServerBufferPoll(_name, text(process)));
}
T_BOOL TipcMonServer::MsgTrafficPoll(T_CONST_STR process) noexcept {
  return call(*this, TipcMonServerMsgTrafficPoll(_name, text(process)));
}
T_BOOL TipcMonServer::OptionPoll(T_CONST_STR option) noexcept {
  return call(*this, TipcMonServerOptionPoll(_name, text(option)));
}
