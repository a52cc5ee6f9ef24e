// The check of a connecting client's name against the names this server knows.
#include <string>

#include "internal.h"
#include "kind.h"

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
  const std::string name = qs::srv::absolute_subject(conn->unique_subject != nullptr ? conn->unique_subject : "");
  // A name with a wildcard would pass checks of senders as a pattern; names are told apart by
  // their key, so that a second spelling of a name in use finds it taken.
  if (qs::srv::subject_has_wildcard(name.c_str())) {
    refuse(conn, name);
    return;
  }
  {
    qs::ErrStateGuard keep;
    const char *own = TutOptionLookup("unique_subject") != nullptr ? TipcSubjectGetUnique() : nullptr;
    if ((own != nullptr && qs::srv::client_key(own) == qs::srv::client_key(name.c_str())) ||
        TsrvServerLookup(name.c_str()) != nullptr) {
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
  const bool across = qs::srv::kind().client_names_across_projects;
  if (project == nullptr && !across) {
    accept(conn);
    return;
  }
  // Across projects the name is looked up among the clients of every project.
  auto in_use = [&]() -> T_SRV_CLIENT {
    if (across) return qs::srv::client_holding_anywhere(conn->unique_subject);
    qs::ErrStateGuard keep;
    T_SRV_PROJECT p = project_name != nullptr ? TsrvProjectLookup(project_name) : nullptr;
    return qs::srv::client_holding(p, conn->unique_subject);
  };
  T_SRV_CLIENT old = in_use();
  if (old != nullptr) {
    // The claims of the conn_init only open the question; what the system reports of both
    // peers decides (the same process on a local link, or the same host and a dead old
    // connection on TCP).
    bool same_process = TutStrCmpi(old->node, conn->node) == 0 && TutStrCmpi(old->user, conn->user) == 0 &&
                        old->pid == conn->pid;
    if (same_process && !old->busy) {
      qs::srv::PeerFacts facts;
      facts.uid = old->peer_cred_known ? old->peer_uid : -1;
      facts.pid = old->peer_cred_known ? old->peer_pid : -1;
      facts.addr = old->peer_addr != nullptr ? old->peer_addr : "";
      same_process = qs::srv::takeover_allowed(facts, old->conn, conn);
    }
    if (!same_process) {
      refuse(conn, name);
      return;
    }
    TsrvVerbose("Client <%s> is reconnecting: close the old connection.\n", qs::srv::peer_text(old->name).c_str());
    TsrvClientDestroy(old);
    // A client with many subscriptions leaves over several passes, holding its name: the new
    // connection is checked again once it is gone.
    if (qs::srv::client_is_leaving(old)) {
      qs::srv::wait_for_leaving(old, conn);
      return;
    }
    // The project went with its last client.  A client busy in its own callbacks goes only at
    // the end of the pass: its name is still taken, and the new connection is refused.
    if (in_use() != nullptr) {
      refuse(conn, name);
      return;
    }
    qs::ErrStateGuard keep;
    project = project_name != nullptr ? TsrvProjectLookup(project_name) : nullptr;
  }
  // The servers of the group that could have a client of the name are asked first: those of
  // the client's project, or across projects those of every project.
  if (across) {
    if (qs::srv::unique_check_group(conn, nullptr, name)) return;
  } else if (project != nullptr && qs::srv::unique_check_group(conn, project, name)) {
    return;
  }
  accept(conn);
}
