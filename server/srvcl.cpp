// Clients of the server: lookups, accessors, the client callback types and the monitoring poll
// records a client holds.
#include "internal.h"

namespace {

// Finds and walks the server's clients, reads and sets fields of a client record, and registers
// and runs callbacks about clients. Create and destroy callbacks belong to callback types fetched
// through qs::cb_type_ensure, while receive callbacks sit in lists held by the client and project
// records. recv_list_slot picks the list for both subscribing and looking up, and
// TsrvClientSubscribeCbCall later runs the lists from those same fields. The last function
// releases one monitoring poll when a client's poll table is destroyed.
T_CB_TYPE create_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_CLIENT_CREATE, "srv_client_create", T_CB_GLOBAL_ONLY, T_CB_INDIRECT);
}

T_CB_TYPE destroy_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_CLIENT_DESTROY, "srv_client_destroy", T_CB_GLOBALS_OK, T_CB_INDIRECT);
}

// srv_client_recv keeps its lists in the records: the client's recv_cbs and the project's
// client_recv_cbs.
T_CB_TYPE recv_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_CLIENT_RECV, "srv_client_recv", T_CB_GLOBALS_OK, T_CB_DIRECT);
}

// The srv_client_recv list that a subscribe callback of (project, client) belongs to, after
// the argument checks.
T_CB_LIST *recv_list_slot(T_SRV_PROJECT project, T_SRV_CLIENT client, T_CB_FUNC func) {
  if (project == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB_LIST *>(nullptr));
  // No client means the callback is for the whole project, so its shared list is used.
  if (client == nullptr) return &project->client_recv_cbs;
  // A client that has joined no project has a null app and is refused here too, so a callback
  // cannot land on a client outside the named project.
  if (client->app != project) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_CB_LIST *>(nullptr));
  return &client->recv_cbs;
}

}  // namespace

extern "C" {

// Tries the name as given, then completed with the prefix: with prefix "/", "mon" is looked for
// first and "/mon" second. With a project only that project's table is searched; without one the
// table of direct clients is scanned in order.
T_SRV_CLIENT TsrvClientLookup(T_SRV_PROJECT project, T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CLIENT>(nullptr));
  auto find = [project](const char *key) -> T_SRV_CLIENT {
    if (project != nullptr) return static_cast<T_SRV_CLIENT>(qs::hash_find(project->client_table, const_cast<char *>(key)));
    if (TsrvDirectClientTable == nullptr) return nullptr;
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectClientTable); ++i) {
      auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
      if (TutStrCmpi(client->name, key) == 0) return client;
    }
    return nullptr;
  };
  T_SRV_CLIENT found = find(name);
  // A connected client is recorded under its absolute name: a relative one (an operator's
  // command, a peer's destination) is also looked for completed with the prefix.
  if (found == nullptr && name[0] != '/' && name[0] != '\0') found = find(qs::srv::absolute_subject(name).c_str());
  if (found == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_CLIENT>(nullptr));
  return found;
}

// Stops at the first non-null result of func and returns it. A null return therefore means that no
// call gave a result, or that there is no table, and comes with T_ERR_END_OF_TRAVERSAL.
T_PTR TsrvClientTraverse(T_SRV_CLIENT_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  if (TsrvDirectClientTable != nullptr) {
    // The count is read again at each step but the index is not adjusted, so func should not
    // remove clients from the table during the walk.
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectClientTable); ++i) {
      auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
      T_PTR result = func(client->name, client, arg);
      if (result != nullptr) return result;
    }
  }
  return qs::fail(T_ERR_END_OF_TRAVERSAL, static_cast<T_PTR>(nullptr));
}

// Hands out the record's own string, not a copy: the caller must not free it, and it ends with the
// client.
T_BOOL TsrvClientGetName(T_SRV_CLIENT client, T_STR *name_return) {
  if (client == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = client->name;
  return T_TRUE;
}

T_BOOL TsrvClientGetConn(T_SRV_CLIENT client, T_IPC_CONN *conn_return) {
  if (client == nullptr || conn_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *conn_return = client->conn;
  return T_TRUE;
}

// Succeeds with a null project for a client that has not joined one yet, so callers must check the
// returned pointer as well.
T_BOOL TsrvClientGetProject(T_SRV_CLIENT client, T_SRV_PROJECT *project_return) {
  if (client == nullptr || project_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *project_return = client->app;
  return T_TRUE;
}

T_BOOL TsrvClientGetDisconnectMode(T_SRV_CLIENT client, T_INT4 *mode_return) {
  if (client == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *mode_return = client->disconnect_mode;
  return T_TRUE;
}

T_BOOL TsrvClientSetDisconnectMode(T_SRV_CLIENT client, T_INT4 mode) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The modes are 0, 1 and 2. A mode of 3 fails and leaves the old one in place;
  // srvClientReadConnect answers such a failure by refusing the connection.
  if (mode < 0 || mode > 2) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  client->disconnect_mode = mode;
  return T_TRUE;
}

T_CB TsrvClientCreateCbCreate(T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  // The object is null because no client exists yet when the callback is registered, which matches
  // the type's T_CB_GLOBAL_ONLY.
  return TutCbTypeCbCreate(create_type(), nullptr, func, arg);
}

T_CB TsrvClientCreateCbLookup(T_CB_FUNC func, T_PTR arg) {
  return qs::srv::cb_lookup(T_CB_TYPE_SRV_CLIENT_CREATE, nullptr, func, arg);
}

T_CB TsrvClientDestroyCbCreate(T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return TutCbTypeCbCreate(destroy_type(), client, func, arg);
}

T_CB TsrvClientDestroyCbLookup(T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg) {
  return qs::srv::cb_lookup(T_CB_TYPE_SRV_CLIENT_DESTROY, client, func, arg);
}

T_CB TsrvClientSubscribeCbCreate(T_SRV_PROJECT project, T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg) {
  T_CB_LIST *slot = recv_list_slot(project, client, func);
  if (slot == nullptr) return nullptr;
  T_CB_TYPE type = recv_type();
  if (type == nullptr) return nullptr;
  // The list is created by the first subscription, with the client or the project as its object;
  // until then the field stays null, which lookup and call both allow for.
  if (*slot == nullptr) *slot = TutCbListCreate(type, client != nullptr ? static_cast<T_PTR>(client) : project);
  return TutCbListCbCreate(*slot, func, arg);
}

T_CB TsrvClientSubscribeCbLookup(T_SRV_PROJECT project, T_SRV_CLIENT client, T_CB_FUNC func, T_PTR arg) {
  T_CB_LIST *slot = recv_list_slot(project, client, func);
  if (slot == nullptr) return nullptr;
  // A lookup never creates the list: no list means nobody has subscribed, which is reported like a
  // missing callback.
  if (*slot == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbListCbLookup(*slot, func, arg);
}

// TsrvClientCreateDirect keeps the client busy around this call, so a callback that destroys the
// client only marks it.
void srvClientCreateCbCall(T_SRV_CLIENT client) { qs::srv::cb_type_call(T_CB_TYPE_SRV_CLIENT_CREATE, client); }

// client_destroy_now calls this while the name, connection and project are still in the record, so
// callbacks can read them.
void srvClientDestroyCbCall(T_SRV_CLIENT client) { qs::srv::cb_type_call(T_CB_TYPE_SRV_CLIENT_DESTROY, client); }

void TsrvClientSubscribeCbCall(T_SRV_CLIENT client, T_SRV_SUBJECT subject, T_BOOL recv_flag) {
  if (client == nullptr) return;
  T_CB_LIST own = client->recv_cbs;
  T_CB_LIST shared = client->app != nullptr ? client->app->client_recv_cbs : nullptr;
  // The data lives on the stack, so a callback must not keep a pointer to it after returning.
  T_SRV_CLIENT_SUBSCRIBE_CB_DATA_STRUCT data{nullptr, subject, recv_flag};
  qs::srv::cb_lists_call(own, shared, client, reinterpret_cast<T_CB_DATA>(&data));
}

// Has the signature of a hash table's destroy function, and client_destroy_now passes it for
// mon_polls. The poll owns its result messages and its call message, but not the send_ack record,
// which may already be gone.
T_PTR TsrvClientMonPollDestroy(T_PTR /*key*/, T_PTR value, T_PTR /*arg*/) {
  auto poll = static_cast<T_SRV_MON_POLL>(value);
  if (poll == nullptr) return nullptr;
  if (poll->result_msgs != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(poll->result_msgs); ++i)
      TipcMsgDestroy(static_cast<T_IPC_MSG>(T_GPA_ITEM(poll->result_msgs, i)));
    // The messages were destroyed in the loop above; the array is given no function for its
    // elements.
    TutPtrAryDestroy(poll->result_msgs, nullptr, nullptr);
  }
  // A poll still waiting for other servers ends without its result: the group record of its
  // request goes without completing it.
  if (poll->send_ack != nullptr && poll->call_msg != nullptr) {
    // The lookup may find nothing, and that error must not replace the caller's error state.
    qs::ErrStateGuard keep;
    // The record is looked up by number and only compared with the poll's pointer, so a stale
    // pointer is not followed. This needs call_msg, which is why that message is destroyed
    // afterwards.
    if (TsrvServerSendAckLookupBySeqNum(poll->call_msg->server_seq_num) == poll->send_ack)
      qs::srv::server_send_ack_discard(poll->send_ack);
  }
  poll->send_ack = nullptr;
  if (poll->call_msg != nullptr) TipcMsgDestroy(poll->call_msg);
  T_FREE(poll, "mon_poll");
  return nullptr;
}

}  // extern "C"
