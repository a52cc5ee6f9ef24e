// TipcMon: the monitoring watches and polls about names, subjects and the server graph.  The
// object holds no state: a watch is the library's (process-wide) and stays on after the object
// goes, until it is switched off through any object or the library.  The answers arrive later
// as status and poll-result messages for the program's own process callbacks.
#ifndef QSIPCOBJ_TMON_H
#define QSIPCOBJ_TMON_H

#include "qsipcobj/tobj.h"

class TipcMon : public Tobj {
 public:
  TipcMon() noexcept;
  ~TipcMon() noexcept override;

  T_STR IdentStr() noexcept;  // "" on failure
  T_BOOL IdentStr(T_CONST_STR ident) noexcept;
  T_BOOL PrintWatch(T_OUT_FUNC fn) noexcept;

  // Getters: whether the watch is on (FALSE on failure); setters start or stop it.
  T_BOOL ProjectNamesWatch() noexcept;
  T_BOOL ProjectNamesWatch(T_BOOL watch) noexcept;
  T_BOOL ClientNamesWatch() noexcept;
  T_BOOL ClientNamesWatch(T_BOOL watch) noexcept;
  T_BOOL ServerNamesWatch() noexcept;
  T_BOOL ServerNamesWatch(T_BOOL watch) noexcept;
  T_BOOL SubjectNamesWatch() noexcept;
  T_BOOL SubjectNamesWatch(T_BOOL watch) noexcept;
  T_BOOL SubjectSubscribeWatch(T_CONST_STR subject) noexcept;
  T_BOOL SubjectSubscribeWatch(T_CONST_STR subject, T_BOOL watch) noexcept;
  T_BOOL ServerConnWatch() noexcept;  // FALSE on failure
  T_BOOL ServerConnWatch(T_BOOL watch) noexcept;

  T_BOOL ProjectNamesPoll() noexcept;
  T_BOOL ClientNamesPoll() noexcept;
  T_BOOL ServerNamesPoll() noexcept;
  T_BOOL SubjectNamesPoll() noexcept;
  T_BOOL ServerConnPoll() noexcept;
  T_BOOL SubjectSubscribePoll(T_CONST_STR subject) noexcept;
  T_BOOL ServerRoutePoll(T_CONST_STR from_server, T_CONST_STR to_server) noexcept;

  // Older names.
  T_BOOL AppNamesWatch() noexcept;
  T_BOOL AppNamesWatch(T_BOOL watch) noexcept;
  T_BOOL AppNamesPoll() noexcept;
  T_BOOL DgNamesWatch() noexcept;
  T_BOOL DgNamesWatch(T_BOOL watch) noexcept;
  T_BOOL DgNamesPoll() noexcept;
  T_BOOL DgRecvWatch(T_CONST_STR subject) noexcept;
  T_BOOL DgRecvWatch(T_CONST_STR subject, T_BOOL watch) noexcept;
  T_BOOL DgRecvPoll(T_CONST_STR subject) noexcept;
};

#endif
