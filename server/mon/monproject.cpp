// The project names watch and poll: every project of this server, not limited by the scope.
#include "mon_internal.h"

namespace {

using qs::srv::mon::Names;

// Sends a client the sorted names in TsrvProjectTable, once for a poll or on every change for a
// watch. Switching a watch on registers callbacks that carry the client as argument, and each
// project creation or destruction then sends a status through them. Switching it off finds those
// callbacks by the same function and argument pairs, so both branches must change together.
Names project_names() { return qs::srv::mon::sorted_keys(TsrvProjectTable); }

void append_project_names(T_IPC_MSG msg) { qs::srv::mon::append_names(msg, project_names()); }

// Creating project "A" passes "A" and "", destroying it passes "" and "A"; both are empty when
// nothing changed.
void send_status(T_SRV_CLIENT client, const char *created, const char *destroyed) {
  qs::srv::mon::send_status(client, T_MT_MON_PROJECT_NAMES_STATUS, "_client", append_project_names,
                            {created, destroyed});
}

void project_created(T_PTR project, T_CB_DATA /*data*/, T_PTR client) {
  send_status(static_cast<T_SRV_CLIENT>(client), static_cast<T_SRV_PROJECT>(project)->name, "");
}

void project_destroyed(T_PTR project, T_CB_DATA /*data*/, T_PTR client) {
  send_status(static_cast<T_SRV_CLIENT>(client), "", static_cast<T_SRV_PROJECT>(project)->name);
}

// The project callbacks hold a bare client pointer, so they must go with the client, or a later
// project change would use a destroyed one.
void watcher_gone(T_PTR client, T_CB_DATA /*data*/, T_PTR /*arg*/) {
  TsrvMonProjectNamesSetWatch(static_cast<T_SRV_CLIENT>(client), T_FALSE);
}

}  // namespace

extern "C" {

T_BOOL TsrvMonProjectNamesGetWatch(T_SRV_CLIENT client, T_BOOL *watch_flag_return) {
  if (client == nullptr || watch_flag_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *watch_flag_return = client->project_names_watch ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL TsrvMonProjectNamesSetWatch(T_SRV_CLIENT client, T_BOOL watch_flag) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // A refusal leaves the flag and the callbacks as they were.
  if (!qs::srv::mon::set_watch_admit(client, client->project_names_watch ? T_TRUE : T_FALSE, watch_flag, false, nullptr))
    return T_FALSE;
  if (watch_flag) {
    client->project_names_watch = T_TRUE;
    TsrvProjectCreateCbCreate(project_created, client);
    TsrvProjectDestroyCbCreate(nullptr, project_destroyed, client);
    TsrvClientDestroyCbCreate(client, watcher_gone, nullptr);
    // The new watcher gets the present list at once, without waiting for a change.
    send_status(client, "", "");
    return T_TRUE;
  }
  client->project_names_watch = T_FALSE;
  qs::ErrStateGuard keep;
  if (T_CB cb = TsrvProjectCreateCbLookup(project_created, client)) TutCbDestroy(cb);
  if (T_CB cb = TsrvProjectDestroyCbLookup(nullptr, project_destroyed, client)) TutCbDestroy(cb);
  if (T_CB cb = TsrvClientDestroyCbLookup(client, watcher_gone, nullptr)) TutCbDestroy(cb);
  return T_TRUE;
}

T_BOOL TsrvMonProjectNamesPoll(T_SRV_CLIENT client) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return qs::srv::mon::send_status(client, T_MT_MON_PROJECT_NAMES_POLL_RESULT, "_client", append_project_names)
             ? T_TRUE
             : T_FALSE;
}

}  // extern "C"
