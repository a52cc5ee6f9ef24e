// TipcMon: the library's monitoring watches and polls about names, subjects and servers.
#include "internal.h"

using qs::obj::call;
using qs::obj::get;
using qs::obj::text;

// Offers the library's monitoring functions as methods that report through the object's status. A
// watch is a setting that one overload reads through get and another changes through call, while a
// poll is a single request made through call. No method passes the library anything that
// identifies the object, so two TipcMon objects read and change the same watches. The methods at
// the end are second names for the project and subject methods.
TipcMon::TipcMon() noexcept = default;
TipcMon::~TipcMon() noexcept = default;

T_STR TipcMon::IdentStr() noexcept { return get(*this, qs::obj::empty_str(), TipcMonGetIdentStr); }
T_BOOL TipcMon::IdentStr(T_CONST_STR ident) noexcept { return call(*this, TipcMonSetIdentStr(text(ident))); }
T_BOOL TipcMon::PrintWatch(T_OUT_FUNC fn) noexcept { return call(*this, TipcMonPrintWatch(fn)); }

// T_FALSE is also the value given to get for a failed read, so a FALSE result means "not watched"
// only when status is TRUE. The same holds for the other watch getters here.
T_BOOL TipcMon::ProjectNamesWatch() noexcept { return get<T_BOOL>(*this, T_FALSE, TipcMonProjectNamesGetWatch); }
T_BOOL TipcMon::ProjectNamesWatch(T_BOOL watch) noexcept { return call(*this, TipcMonProjectNamesSetWatch(watch)); }
T_BOOL TipcMon::ClientNamesWatch() noexcept { return get<T_BOOL>(*this, T_FALSE, TipcMonClientNamesGetWatch); }
T_BOOL TipcMon::ClientNamesWatch(T_BOOL watch) noexcept { return call(*this, TipcMonClientNamesSetWatch(watch)); }
T_BOOL TipcMon::ServerNamesWatch() noexcept { return get<T_BOOL>(*this, T_FALSE, TipcMonServerNamesGetWatch); }
T_BOOL TipcMon::ServerNamesWatch(T_BOOL watch) noexcept { return call(*this, TipcMonServerNamesSetWatch(watch)); }
T_BOOL TipcMon::SubjectNamesWatch() noexcept { return get<T_BOOL>(*this, T_FALSE, TipcMonSubjectNamesGetWatch); }
T_BOOL TipcMon::SubjectNamesWatch(T_BOOL watch) noexcept { return call(*this, TipcMonSubjectNamesSetWatch(watch)); }
T_BOOL TipcMon::SubjectSubscribeWatch(T_CONST_STR subject) noexcept {
  return get<T_BOOL>(*this, T_FALSE, TipcMonSubjectSubscribeGetWatch, text(subject));
}
// The number of arguments selects the action: with the subject alone the watch is read, with a
// flag behind it the watch is set for that one subject.
T_BOOL TipcMon::SubjectSubscribeWatch(T_CONST_STR subject, T_BOOL watch) noexcept {
  return call(*this, TipcMonSubjectSubscribeSetWatch(text(subject), watch));
}
T_BOOL TipcMon::ServerConnWatch() noexcept { return get<T_BOOL>(*this, T_FALSE, TipcMonServerConnGetWatch); }
T_BOOL TipcMon::ServerConnWatch(T_BOOL watch) noexcept { return call(*this, TipcMonServerConnSetWatch(watch)); }

// The result tells only whether the library took the request; no names come back through a poll
// method.
T_BOOL TipcMon::ProjectNamesPoll() noexcept { return call(*this, TipcMonProjectNamesPoll()); }
T_BOOL TipcMon::ClientNamesPoll() noexcept { return call(*this, TipcMonClientNamesPoll()); }
T_BOOL TipcMon::ServerNamesPoll() noexcept { return call(*this, TipcMonServerNamesPoll()); }
T_BOOL TipcMon::SubjectNamesPoll() noexcept { return call(*this, TipcMonSubjectNamesPoll()); }
T_BOOL TipcMon::ServerConnPoll() noexcept { return call(*this, TipcMonServerConnPoll()); }
T_BOOL TipcMon::SubjectSubscribePoll(T_CONST_STR subject) noexcept {
  return call(*this, TipcMonSubjectSubscribePoll(text(subject)));
}
T_BOOL TipcMon::ServerRoutePoll(T_CONST_STR from_server, T_CONST_STR to_server) noexcept {
  return call(*this, TipcMonServerRoutePoll(text(from_server), text(to_server)));
}

// These forward to the methods of this class instead of calling the library again, so status and
// the string arguments are handled in one place and both names behave alike.
T_BOOL TipcMon::AppNamesWatch() noexcept { return ProjectNamesWatch(); }
T_BOOL TipcMon::AppNamesWatch(T_BOOL watch) noexcept { return ProjectNamesWatch(watch); }
T_BOOL TipcMon::AppNamesPoll() noexcept { return ProjectNamesPoll(); }
T_BOOL TipcMon::DgNamesWatch() noexcept { return SubjectNamesWatch(); }
T_BOOL TipcMon::DgNamesWatch(T_BOOL watch) noexcept { return SubjectNamesWatch(watch); }
T_BOOL TipcMon::DgNamesPoll() noexcept { return SubjectNamesPoll(); }
T_BOOL TipcMon::DgRecvWatch(T_CONST_STR subject) noexcept { return SubjectSubscribeWatch(subject); }
T_BOOL TipcMon::DgRecvWatch(T_CONST_STR subject, T_BOOL watch) noexcept { return SubjectSubscribeWatch(subject, watch); }
T_BOOL TipcMon::DgRecvPoll(T_CONST_STR subject) noexcept { return SubjectSubscribePoll(subject); }
