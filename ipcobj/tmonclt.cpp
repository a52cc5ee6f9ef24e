// TipcMonClient: the library's watches and polls about one client, by the name the caller
// keeps.
#include "internal.h"

using qs::obj::call;
using qs::obj::get;
using qs::obj::text;

// Directs the library's per-client watches and polls at the one client whose name is given at
// construction. The constructor passes the name through text before storing it, but tests the
// original pointer for status, so a null name is reported as FALSE. Later methods do not look at
// that status: they hand _name to the library and set their own result. Watches come as a getter
// and a setter under one name, polls as single requests.
TipcMonClient::TipcMonClient(T_CONST_STR name) noexcept : _name(text(name)) {
  status = name != nullptr ? T_TRUE : T_FALSE;
}
TipcMonClient::~TipcMonClient() noexcept = default;

T_BOOL TipcMonClient::SubscribeWatch() noexcept {
  return get<T_BOOL>(*this, T_FALSE, TipcMonClientSubscribeGetWatch, _name);
}
T_BOOL TipcMonClient::SubscribeWatch(T_BOOL watch) noexcept {
  return call(*this, TipcMonClientSubscribeSetWatch(_name, watch));
}
T_BOOL TipcMonClient::TimeWatch() noexcept { return get<T_BOOL>(*this, T_FALSE, TipcMonClientTimeGetWatch, _name); }
T_BOOL TipcMonClient::TimeWatch(T_BOOL watch) noexcept { return call(*this, TipcMonClientTimeSetWatch(_name, watch)); }
T_BOOL TipcMonClient::BufferWatch() noexcept {
  return get<T_BOOL>(*this, T_FALSE, TipcMonClientBufferGetWatch, _name);
}
T_BOOL TipcMonClient::BufferWatch(T_BOOL watch) noexcept {
  return call(*this, TipcMonClientBufferSetWatch(_name, watch));
}
// The watch belongs to a pair, this client and one message type, so each type is switched and read
// separately. A FALSE from the getter means "off" only when status is TRUE.
T_BOOL TipcMonClient::MsgRecvWatch(T_CONST_STR msg_type) noexcept {
  return get<T_BOOL>(*this, T_FALSE, TipcMonClientMsgRecvGetWatch, _name, text(msg_type));
}
T_BOOL TipcMonClient::MsgRecvWatch(T_CONST_STR msg_type, T_BOOL watch) noexcept {
  return call(*this, TipcMonClientMsgRecvSetWatch(_name, text(msg_type), watch));
}
// Independent of MsgRecvWatch: sending and receiving of the same message type use different
// library calls and are set one by one.
T_BOOL TipcMonClient::MsgSendWatch(T_CONST_STR msg_type) noexcept {
  return get<T_BOOL>(*this, T_FALSE, TipcMonClientMsgSendGetWatch, _name, text(msg_type));
}
T_BOOL TipcMonClient::MsgSendWatch(T_CONST_STR msg_type, T_BOOL watch) noexcept {
  return call(*this, TipcMonClientMsgSendSetWatch(_name, text(msg_type), watch));
}

T_BOOL TipcMonClient::SubscribePoll() noexcept { return call(*this, TipcMonClientSubscribePoll(_name)); }
T_BOOL TipcMonClient::GeneralPoll() noexcept { return call(*this, TipcMonClientGeneralPoll(_name)); }
T_BOOL TipcMonClient::TimePoll() noexcept { return call(*this, TipcMonClientTimePoll(_name)); }
T_BOOL TipcMonClient::BufferPoll() noexcept { return call(*this, TipcMonClientBufferPoll(_name)); }
T_BOOL TipcMonClient::CbPoll() noexcept { return call(*this, TipcMonClientCbPoll(_name)); }
T_BOOL TipcMonClient::MsgTrafficPoll() noexcept { return call(*this, TipcMonClientMsgTrafficPoll(_name)); }
// Asks about one named option; GeneralPoll, TimePoll and the other polls without an argument need
// only the client's name.
T_BOOL TipcMonClient::OptionPoll(T_CONST_STR option) noexcept {
  return call(*this, TipcMonClientOptionPoll(_name, text(option)));
}
T_BOOL TipcMonClient::MsgTypePoll(T_CONST_STR msg_type) noexcept {
  return call(*this, TipcMonClientMsgTypePoll(_name, text(msg_type)));
}
T_BOOL TipcMonClient::SubjectPoll(T_CONST_STR subject) noexcept {
  return call(*this, TipcMonClientSubjectPoll(_name, text(subject)));
}

// The Recv and Dg names forward to the Subscribe and Subject methods, so they share the same
// watch: RecvWatch(T_TRUE) is seen by SubscribeWatch().
T_BOOL TipcMonClient::RecvWatch() noexcept { return SubscribeWatch(); }
T_BOOL TipcMonClient::RecvWatch(T_BOOL watch) noexcept { return SubscribeWatch(watch); }
T_BOOL TipcMonClient::RecvPoll() noexcept { return SubscribePoll(); }
T_BOOL TipcMonClient::DgPoll(T_CONST_STR subject) noexcept { return SubjectPoll(subject); }
