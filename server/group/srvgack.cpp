// Acknowledged group messages: the send record of each message that waits for its target
// servers, one receive record per server that still owes its srv_gmd_ack, the start of such a
// message to one or many servers with its server sequence number, the grouping of the target
// names by first hop (one copy per first-hop connection), the resend of pending messages after
// the group changed, and the duplicate rule by which a receiver drops a copy it has seen.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "group.h"
#include "../gmd/gmd.h"

namespace {

T_DEQUE_STRUCT *dq_tail(T_DEQUE head) { return head->prev; }

// The pending group messages by the sequence number they had when they were entered, beside
// the list that keeps their order: every answer of a peer looks its message up, and with
// thousands of clients joining a server of a group the list holds thousands.  The number each
// record was entered under is kept too, so that a record leaves the index even if its
// message's number changed meanwhile.  Beside them, how many records the index does not hold
// (made under a number another record held, without a number, or renumbered here since): a
// number the index lacks is looked for in the list only while there are such records, so that
// the check of each new group message's number does not walk every record waiting for its
// acknowledgement.
struct PendingIndex {
  std::unordered_map<T_INT4, T_SRV_SERVER_SEND_ACK> by_seq;
  std::unordered_map<T_SRV_SERVER_SEND_ACK, T_INT4> key_of;
  size_t unindexed = 0;
};
PendingIndex &pending_index() {
  static auto *index = new PendingIndex();
  return *index;
}

// Gives the message the next number of this server; a pending record of the message under its
// old number leaves the index (the list finds it by the new one).
void renumber(T_IPC_MSG msg) {
  PendingIndex &index = pending_index();
  auto found = msg->server_seq_num != 0 ? index.by_seq.find(msg->server_seq_num) : index.by_seq.end();
  if (found != index.by_seq.end() && found->second->msg == msg) {
    index.key_of.erase(found->second);
    index.by_seq.erase(found);
    ++index.unindexed;
  }
  msg->server_seq_num = qs::srv::next_server_seq_num();
}

// Sets the message's destination-server list to the names (copies), or empties it (with one
// empty list kept for the purpose).
void set_dest_servers(T_IPC_MSG msg, T_PTR_ARY names) {
  static T_PTR_ARY const none = TutPtrAryCreate(1);
  TipcMsgSetDestServerList(msg, names != nullptr ? names : none, T_TRUE);
}

// Copies of acknowledged messages owed to servers that had no path yet when the message
// started: a server's announcement and its subscriptions can arrive before the links that lead
// to it (a link of the group that came back after a break primes them first).  Each copy goes
// out once a path is known, while the server still owes its acknowledgement; without this a
// watch relayed to such a server, or a guaranteed-delivery init, would never reach it.
struct Unsent {
  T_INT4 seq;
  T_SRV_SERVER server;  // compared with the record's receivers, never followed before that
};
std::vector<Unsent> &unsent() {
  static auto *list = new std::vector<Unsent>();
  return *list;
}

bool has_path(T_SRV_SERVER server) {
  qs::ErrStateGuard keep;
  return qs::srv::group::first_hop_server(server) != nullptr;
}

// The server, when it still owes the record its acknowledgement.
T_SRV_SERVER owing(T_SRV_SERVER_SEND_ACK send_ack, T_SRV_SERVER server) {
  for (T_DEQUE_STRUCT *n = send_ack->recv_ack_list->next; n != send_ack->recv_ack_list; n = n->next)
    if (reinterpret_cast<T_SRV_SERVER_RECV_ACK_P>(n)->recv_ack->server == server) return server;
  return nullptr;
}

T_IPC_CONN hop_conn(const char *name) {
  qs::ErrStateGuard keep;
  T_SRV_SERVER server = TsrvServerLookup(name);
  return server != nullptr ? server->first_hop_conn : nullptr;
}

const char *hop_name(const char *name) {
  T_IPC_CONN conn = hop_conn(name);
  return conn != nullptr && conn->unique_subject != nullptr ? conn->unique_subject : nullptr;
}

}  // namespace

namespace qs::srv {

// One copy of the message per first hop of the collected names, each with its list.
void send_by_first_hop(T_IPC_MSG msg, T_SRV_DEST_SERVER_LIST collected) {
  if (T_GPA_COUNT(collected->dest_server_list) == 1) {
    send_by_first_hop(msg, static_cast<T_STR>(T_GPA_ITEM(collected->dest_server_list, 0)));
    return;
  }
  T_PTR_ARY lists = TutPtrAryCreate(4);
  {
    qs::ErrStateGuard keep;
    TsrvDestServerListsCreate(nullptr, collected, lists);
  }
  for (T_INT4 i = 0; i < T_GPA_COUNT(lists); ++i) {
    auto dsl = static_cast<T_SRV_DEST_SERVER_LIST>(T_GPA_ITEM(lists, i));
    set_dest_servers(msg, dsl->dest_server_list);
    {
      qs::ErrStateGuard keep;
      TsrvServerMsgSend(dsl->first_hop_server, msg);
    }
    set_dest_servers(msg, nullptr);
    TsrvDestServerListDestroy(dsl);
  }
  TutPtrAryDestroy(lists, nullptr, nullptr);
}

// One name needs no grouping: the copy goes to its server's first hop, naming it alone.
void send_by_first_hop(T_IPC_MSG msg, T_STR name) {
  T_SRV_SERVER server = nullptr;
  {
    qs::ErrStateGuard keep;
    server = TsrvServerLookup(name);
  }
  if (server != nullptr) send_by_first_hop(msg, server, name);
}

// The copy names the server as the caller spelled it.
void send_by_first_hop(T_IPC_MSG msg, T_SRV_SERVER server, T_STR name) {
  T_SRV_SERVER hop = nullptr;
  {
    qs::ErrStateGuard keep;
    hop = qs::srv::group::first_hop_server(server);
  }
  if (hop == nullptr) return;
  TipcMsgSetDestServer(msg, name, T_TRUE);
  {
    qs::ErrStateGuard keep;
    TsrvServerMsgSend(hop, msg);
  }
  set_dest_servers(msg, nullptr);
}

}  // namespace qs::srv

namespace qs::srv::group {

bool seq_is_new(T_INT4 last, T_INT4 seq) {
  // The sender's counter wraps from the largest int4 to the smallest: a number far below a
  // large last one is the next after the wrap, one far above a small negative last one is from
  // before it.
  const bool wrapped_since = last > 1000000000 && seq < -1000000000;
  const bool from_before_wrap = last < -1000000000 && seq > 1000000000;
  return !from_before_wrap && (wrapped_since || seq > last);
}

}  // namespace qs::srv::group

extern "C" {

T_SRV_SERVER_SEND_ACK TsrvServerSendAckCreate(T_IPC_MSG msg) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER_SEND_ACK>(nullptr));
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, static_cast<T_SRV_SERVER_SEND_ACK>(nullptr));
  srvInitGlobals();
  auto send_ack = static_cast<T_SRV_SERVER_SEND_ACK>(T_CALLOC(sizeof(T_SRV_SERVER_SEND_ACK_STRUCT), "send_ack"));
  TipcMsgIncrRefCount(msg);
  send_ack->msg = msg;
  TutDqOpen(&send_ack->recv_ack_list);
  TutDqRightInsert(send_ack, dq_tail(TsrvServerSendAck));
  // The first record of a number stays indexed: the list's first is what a lookup returns.
  PendingIndex &index = pending_index();
  if (msg->server_seq_num != 0 && index.by_seq.emplace(msg->server_seq_num, send_ack).second)
    index.key_of.emplace(send_ack, msg->server_seq_num);
  else
    ++index.unindexed;
  return send_ack;
}

T_SRV_SERVER_SEND_ACK TsrvServerSendAckLookupBySeqNum(T_INT4 seq_num) {
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_SRV_SERVER_SEND_ACK>(nullptr));
  auto found = pending_index().by_seq.find(seq_num);
  if (found != pending_index().by_seq.end() && found->second->msg->server_seq_num == seq_num) return found->second;
  // Not indexed (a later record of a number, or one whose message was renumbered): the list,
  // unless the index holds every record under its number.
  const bool stale = found != pending_index().by_seq.end();
  if (TsrvServerSendAck != nullptr && (stale || pending_index().unindexed > 0)) {
    for (T_DEQUE_STRUCT *n = TsrvServerSendAck->next; n != TsrvServerSendAck; n = n->next) {
      auto send_ack = reinterpret_cast<T_SRV_SERVER_SEND_ACK>(n);
      if (send_ack->msg->server_seq_num == seq_num) return send_ack;
    }
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_SERVER_SEND_ACK>(nullptr));
}

T_SRV_SERVER_SEND_ACK TsrvServerSendAckLookup(T_IPC_MSG msg) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER_SEND_ACK>(nullptr));
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, static_cast<T_SRV_SERVER_SEND_ACK>(nullptr));
  return TsrvServerSendAckLookupBySeqNum(msg->server_seq_num);
}

}  // extern "C"

namespace {

void send_ack_destroy(T_SRV_SERVER_SEND_ACK send_ack, bool complete) {
  while (auto p = static_cast<T_SRV_SERVER_RECV_ACK_P>(TutDqFirst(send_ack->recv_ack_list))) {
    TutDqDetach(send_ack->recv_ack_list, p);
    T_SRV_SERVER_RECV_ACK recv_ack = p->recv_ack;
    TutDqDetach(recv_ack->server->pending_recv_acks, recv_ack);
    T_FREE(recv_ack, "recv_ack");
    T_FREE(p, "recv_ack_p");
  }
  TutDqDetach(TsrvServerSendAck, send_ack);
  PendingIndex &index = pending_index();
  auto key = index.key_of.find(send_ack);
  if (key != index.key_of.end()) {
    index.by_seq.erase(key->second);
    index.key_of.erase(key);
  } else if (index.unindexed > 0) {
    --index.unindexed;
  }
  // The completions of the messages that wait for every target's answer, by their modules:
  // the unique-name check, the guaranteed-delivery init across the group and the merged
  // monitoring polls.
  switch (complete ? send_ack->msg->type : 0) {
    case T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL:
    case T_MT_SRV_UNIQUE_SUBJECT_CHECK_CALL_67:
      qs::srv::unique_check_complete(send_ack->msg);
      break;
    case T_MT_SRV_GMD_INIT:
      if (const auto other = qs::srv::kind().gmd_init_complete)
        other(send_ack->msg);
      else
        qs::srv::gmd::group::init_complete(send_ack->msg);
      break;
    case T_MT_SRV_GMD_CLIENT_SUBJECT_SET_SUBSCRIBE:
      qs::srv::gmd::group::report_complete(send_ack->msg);
      break;
    case T_MT_MON_CLIENT_NAMES_POLL_CALL:
    case T_MT_MON_SUBJECT_NAMES_POLL_CALL:
    case T_MT_MON_SUBJECT_SUBSCRIBE_POLL_CALL:
    case T_MT_MON_CLIENT_SUBSCRIBE_POLL_CALL:
      qs::srv::mon_poll_complete(send_ack->msg);
      break;
    default:
      break;
  }
  TipcMsgDestroy(send_ack->msg);
  TutDqClose(&send_ack->recv_ack_list);
  T_FREE(send_ack, "send_ack");
}

}  // namespace

namespace qs::srv {

void server_send_ack_discard(T_SRV_SERVER_SEND_ACK send_ack) {
  if (send_ack != nullptr) send_ack_destroy(send_ack, false);
}

}  // namespace qs::srv

extern "C" {

T_BOOL TsrvServerSendAckDestroy(T_SRV_SERVER_SEND_ACK send_ack) {
  if (send_ack == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  send_ack_destroy(send_ack, true);
  return T_TRUE;
}

T_BOOL TsrvServerRecvAckAdd(T_SRV_SERVER server, T_SRV_SERVER_SEND_ACK send_ack) {
  if (server == nullptr || send_ack == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  auto recv_ack = static_cast<T_SRV_SERVER_RECV_ACK>(T_CALLOC(sizeof(T_SRV_SERVER_RECV_ACK_STRUCT), "recv_ack"));
  recv_ack->send_ack = send_ack;
  recv_ack->server = server;
  TutDqRightInsert(recv_ack, dq_tail(server->pending_recv_acks));
  auto p = static_cast<T_SRV_SERVER_RECV_ACK_P>(T_CALLOC(sizeof(T_SRV_SERVER_RECV_ACK_P_STRUCT), "recv_ack_p"));
  p->recv_ack = recv_ack;
  TutDqRightInsert(p, dq_tail(send_ack->recv_ack_list));
  return T_TRUE;
}

T_SRV_SERVER_RECV_ACK TsrvServerRecvAckLookup(T_SRV_SERVER server, T_INT4 seq_num) {
  if (server == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SERVER_RECV_ACK>(nullptr));
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_SRV_SERVER_RECV_ACK>(nullptr));
  for (T_DEQUE_STRUCT *n = server->pending_recv_acks->next; n != server->pending_recv_acks; n = n->next) {
    auto recv_ack = reinterpret_cast<T_SRV_SERVER_RECV_ACK>(n);
    if (recv_ack->send_ack->msg->server_seq_num == seq_num) return recv_ack;
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_SERVER_RECV_ACK>(nullptr));
}

T_BOOL TsrvServerRecvAckDestroy(T_SRV_SERVER_RECV_ACK recv_ack) {
  if (recv_ack == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_SRV_SERVER_SEND_ACK send_ack = recv_ack->send_ack;
  for (T_DEQUE_STRUCT *n = send_ack->recv_ack_list->next; n != send_ack->recv_ack_list; n = n->next) {
    auto p = reinterpret_cast<T_SRV_SERVER_RECV_ACK_P>(n);
    if (p->recv_ack != recv_ack) continue;
    TutDqDetach(send_ack->recv_ack_list, p);
    T_FREE(p, "recv_ack_p");
    break;
  }
  TutDqDetach(recv_ack->server->pending_recv_acks, recv_ack);
  T_FREE(recv_ack, "recv_ack");
  if (TutDqFirst(send_ack->recv_ack_list) == nullptr) TsrvServerSendAckDestroy(send_ack);
  return T_TRUE;
}

int srvSendAckSrvSeqNumSort(T_PTR a, T_PTR b) {
  // Client and server send records both begin with their deque links and then the message.
  T_IPC_MSG ma = reinterpret_cast<T_SRV_SERVER_SEND_ACK>(a)->msg;
  T_IPC_MSG mb = reinterpret_cast<T_SRV_SERVER_SEND_ACK>(b)->msg;
  T_INT4 x = ma->server_seq_num, y = mb->server_seq_num;
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // extern "C"

namespace qs::srv {

void send_unsent() {
  std::vector<Unsent> &list = unsent();
  for (size_t i = 0; i < list.size();) {
    T_SRV_SERVER_SEND_ACK send_ack = nullptr;
    {
      qs::ErrStateGuard keep;
      send_ack = TsrvServerSendAckLookupBySeqNum(list[i].seq);
    }
    T_SRV_SERVER server = send_ack != nullptr ? owing(send_ack, list[i].server) : nullptr;
    if (server != nullptr && (server->destroy_flag || !has_path(server))) {
      ++i;
      continue;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (server != nullptr) send_by_first_hop(send_ack->msg, server, server->name);
  }
}

}  // namespace qs::srv

extern "C" {

T_BOOL TsrvServerMsgStart(T_SRV_SERVER server, T_IPC_MSG msg) {
  if (server == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, T_FALSE);
  TipcMsgSetSenderServer(msg, qs::srv::group::self_name());
  TipcMsgSetDestServer(msg, server->name, T_TRUE);
  renumber(msg);
  T_SRV_SERVER_SEND_ACK send_ack = TsrvServerSendAckCreate(msg);
  TsrvServerRecvAckAdd(server, send_ack);
  if (!has_path(server)) {
    // Sent once there is a path (a send now would fail and mark the server for destruction).
    if (msg->dest == nullptr) TipcMsgSetDest(msg, server->name);
    unsent().push_back({msg->server_seq_num, server});
  } else {
    // The message stays pending and is resent; a failed send marks the record.
    qs::ErrStateGuard keep;
    TsrvServerMsgSend(server, msg);
  }
  set_dest_servers(msg, nullptr);
  return T_TRUE;
}

T_BOOL TsrvServerGroupMsgStart(T_IPC_MSG msg, T_PTR_ARY servers, T_SRV_SERVER except_server) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, T_FALSE);
  srvInitGlobals();
  if (T_GPA_COUNT(TsrvDirectServerTable) == 0 && T_GPA_COUNT(TsrvIndirectServerTable) == 0) return T_TRUE;
  renumber(msg);
  TipcMsgSetDest(msg, "_server");
  TipcMsgSetSenderServer(msg, qs::srv::group::self_name());
  {
    qs::ErrStateGuard keep;
    if (TsrvServerSendAckLookup(msg) != nullptr) {
      TutWarning("TsrvServerGroupMsgStart:TsrvServerSendAckLookup returned a send_ack that I wasn't expecting\n");
      return T_FALSE;
    }
  }
  std::vector<T_SRV_SERVER> targets;
  auto consider = [&](T_PTR item) {
    auto server = static_cast<T_SRV_SERVER>(item);
    if (server != except_server && !server->destroy_flag) targets.push_back(server);
  };
  if (servers != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(servers); ++i) consider(T_GPA_ITEM(servers, i));
  } else {
    // Without a direct server nothing can be sent.
    if (T_GPA_COUNT(TsrvDirectServerTable) == 0) return T_TRUE;
    for (T_PTR_ARY table : {TsrvDirectServerTable, TsrvIndirectServerTable})
      for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) consider(T_GPA_ITEM(table, i));
  }
  if (targets.empty()) return T_TRUE;
  T_SRV_SERVER_SEND_ACK send_ack = TsrvServerSendAckCreate(msg);
  T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
  for (T_SRV_SERVER server : targets) {
    TsrvServerRecvAckAdd(server, send_ack);
    // A server named by the caller owes an answer or an acknowledgement that the caller waits
    // for: without a path yet, its copy waits for one.  (The announcements to the whole group
    // reach a server whose path comes later through the priming over that path.)
    if (servers != nullptr && !has_path(server))
      unsent().push_back({msg->server_seq_num, server});
    else
      TutPtrAryAppend(collected->dest_server_list, server->name, nullptr);
  }
  qs::srv::send_by_first_hop(msg, collected);
  TsrvDestServerListDestroy(collected);
  return T_TRUE;
}

T_BOOL TsrvServerGroupMsgResend(T_SRV_SERVER_SEND_ACK send_ack) {
  if (send_ack == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!send_ack->resend_flag) return T_TRUE;
  T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
  for (T_DEQUE_STRUCT *n = send_ack->recv_ack_list->next; n != send_ack->recv_ack_list; n = n->next) {
    T_SRV_SERVER server = reinterpret_cast<T_SRV_SERVER_RECV_ACK_P>(n)->recv_ack->server;
    if (!server->destroy_flag) TutPtrAryAppend(collected->dest_server_list, server->name, nullptr);
  }
  if (T_GPA_COUNT(collected->dest_server_list) > 0) qs::srv::send_by_first_hop(send_ack->msg, collected);
  TsrvDestServerListDestroy(collected);
  return T_TRUE;
}

T_SRV_DEST_SERVER_LIST TsrvDestServerListCreate(void) {
  auto dsl = static_cast<T_SRV_DEST_SERVER_LIST>(T_CALLOC(sizeof(T_SRV_DEST_SERVER_LIST_STRUCT), "dsl"));
  dsl->dest_server_list = TutPtrAryCreate(4);
  return dsl;
}

T_BOOL TsrvDestServerListDestroy(T_SRV_DEST_SERVER_LIST dsl) {
  if (dsl == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  TutPtrAryDestroy(dsl->dest_server_list, nullptr, nullptr);
  T_FREE(dsl, "dsl");
  return T_TRUE;
}

T_BOOL TsrvDestServerListsCreate(T_SRV_SUBJECT subject, T_SRV_DEST_SERVER_LIST incoming_dsl, T_PTR_ARY outgoing_dsls) {
  if (outgoing_dsls == nullptr || (subject == nullptr) == (incoming_dsl == nullptr))
    return qs::fail(subject == nullptr && incoming_dsl == nullptr ? T_ERR_NULL_PTR : T_ERR_VAL_INVALID, T_FALSE);
  T_SRV_DEST_SERVER_LIST current = nullptr;
  auto add = [&](T_SRV_SERVER server, T_STR name) {
    T_SRV_SERVER hop = qs::srv::group::first_hop_server(server);
    if (hop == nullptr) return;
    if (current == nullptr || current->first_hop_server != hop) {
      current = TsrvDestServerListCreate();
      current->first_hop_server = hop;
      TutPtrAryAppend(outgoing_dsls, current, nullptr);
    }
    TutPtrAryAppend(current->dest_server_list, name, nullptr);
  };
  if (subject != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->server_subscribe_table); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(subject->server_subscribe_table, i));
      add(server, server->name);
    }
    return T_TRUE;
  }
  // Names with the same first hop stand together once sorted by the first hop's name; names of
  // unknown servers keep their place and are skipped.
  std::vector<T_STR> names;
  for (T_INT4 i = 0; i < T_GPA_COUNT(incoming_dsl->dest_server_list); ++i)
    names.push_back(static_cast<T_STR>(T_GPA_ITEM(incoming_dsl->dest_server_list, i)));
  std::stable_sort(names.begin(), names.end(), [](T_STR a, T_STR b) {
    const char *ha = hop_name(a), *hb = hop_name(b);
    if (ha == nullptr || hb == nullptr) return false;
    return TutStrCmpi(ha, hb) < 0;
  });
  TutPtrAryClear(incoming_dsl->dest_server_list, nullptr, nullptr);
  for (T_STR name : names) TutPtrAryAppend(incoming_dsl->dest_server_list, name, nullptr);
  for (T_STR name : names) {
    T_SRV_SERVER server = nullptr;
    {
      qs::ErrStateGuard keep;
      server = TsrvServerLookup(name);
    }
    if (server != nullptr) add(server, name);
  }
  return T_TRUE;
}

T_STR TsrvDestServerListLookup(T_SRV_DEST_SERVER_LIST dsl, T_CONST_STR name) {
  if (dsl == nullptr || name == nullptr) return nullptr;
  for (T_INT4 i = 0; i < T_GPA_COUNT(dsl->dest_server_list); ++i) {
    auto s = static_cast<T_STR>(T_GPA_ITEM(dsl->dest_server_list, i));
    if (TutStrCmpi(s, name) == 0) return s;
  }
  return nullptr;
}

T_BOOL TsrvDestServerListRemove(T_SRV_DEST_SERVER_LIST dsl, T_STR name_ptr) {
  if (dsl == nullptr || name_ptr == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return qs::srv::ary_remove(dsl->dest_server_list, name_ptr) ? T_TRUE : qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
}

T_BOOL TsrvServerMsgCheckDup(T_SRV_SERVER server, T_IPC_MSG msg, T_BOOL *dup_return) {
  if (server == nullptr || msg == nullptr || dup_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, T_FALSE);
  const T_INT4 seq = msg->server_seq_num;
  if (!qs::srv::group::seq_is_new(server->hsn, seq)) {
    *dup_return = T_TRUE;
  } else {
    *dup_return = T_FALSE;
    server->hsn = seq;
  }
  return T_TRUE;
}

}  // extern "C"
