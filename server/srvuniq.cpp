// The check of a connecting client's name against the names this server knows.
#include <string>

#include "internal.h"

namespace {

void refuse(T_IPC_CONN conn, const std::string &name) {
  TsrvClientReplyConnect(conn, T_FALSE, "Client name <%s> is not unique.\n", name.c_str());
  qs::srv::conn_close(conn);
}

void accept(T_IPC_CONN conn) {
  if (TsrvClientCreateDirect(conn) == nullptr) TsrvVerbose("TsrvConnAcceptAll: TsrvClientCreateDirect failed.\n");
}

}  // namespace

extern "C" void TsrvServerClientCheckUnique(T_IPC_CONN conn) {
  if (conn == nullptr) return;
  std::string name = qs::srv::absolute_subject(conn->unique_subject != nullptr ? conn->unique_subject : "");
  {
    qs::ErrStateGuard keep;
    const char *own = TutOptionLookup("unique_subject") != nullptr ? TipcSubjectGetUnique() : nullptr;
    if ((own != nullptr && TutStrCmpi(own, name.c_str()) == 0) || TsrvServerLookup(name.c_str()) != nullptr) {
      refuse(conn, name);
      return;
    }
  }
  // The project is the first field of the connect_call, which stays queued.
  T_IPC_MSG first = TipcConnMsgNext(conn, 0.0);
  T_STR project_name = nullptr;
  if (first != nullptr) {
    TipcMsgSetCurrent(first, 0);
    qs::ErrStateGuard keep;
    if (!TipcMsgNextStr(first, &project_name)) project_name = nullptr;
  }
  T_SRV_PROJECT project = nullptr;
  if (project_name != nullptr) {
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(project_name);
  }
  if (first != nullptr) TipcConnMsgInsert(conn, first, 0);
  if (project == nullptr) {
    accept(conn);
    return;
  }
  T_SRV_CLIENT old = nullptr;
  {
    qs::ErrStateGuard keep;
    old = TsrvClientLookup(project, conn->unique_subject);
  }
  if (old != nullptr) {
    bool same_process = TutStrCmpi(old->node, conn->node) == 0 && TutStrCmpi(old->user, conn->user) == 0 &&
                        old->pid == conn->pid;
    if (!same_process) {
      refuse(conn, name);
      return;
    }
    TsrvVerbose("Client <%s> is reconnecting: close the old connection.\n", old->name);
    TsrvClientDestroy(old);
    // The project went with its last client.  A client busy in its own callbacks goes only at
    // the end of the pass: its name is still taken, and the new connection is refused.
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(project_name);
    if (project != nullptr && TsrvProjectClientLookup(project, conn->unique_subject) != nullptr) {
      refuse(conn, name);
      return;
    }
  }
  accept(conn);
}
