// Guaranteed delivery in the server: the send acknowledgement of each guaranteed message a
// client of this server publishes, the receive acknowledgements its receivers owe, the answer
// to the publisher by the message's delivery mode, the receiver records, the init of a
// subject's publishing state, resends and the timers of the main loop.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "../kind.h"
#include "gmd.h"

namespace {

using qs::srv::ary_add_once;
using qs::srv::ary_contains;
using qs::srv::ary_remove;
using qs::srv::option_value;

// A null server stands for this server itself: the records of its own clients carry no server, and
// traces show them as "local".
const char *server_name(T_SRV_SERVER server) { return server != nullptr ? server->name : "local"; }

// The time left of a timeout for an event at `since`: 0 once it is over.
T_REAL8 remaining(T_REAL8 timeout, T_REAL8 since) {
  // With a timeout of 30 s, an event 12 s ago leaves 18.0 and one 45 s ago leaves 0.0. The result
  // for a past event is not negative, so wait() can keep -1.0 for "nothing is due".
  T_REAL8 age = TutGetWallTime() - since;
  return age > timeout ? 0.0 : timeout - age;
}

// Walks a circular list whose head is a sentinel and not an entry. The successor is read before f
// runs, so f may detach and free the entry it is given, but not the one after it. The cast relies
// on the deque links being at the start of the acknowledgement's structure.
template <typename F>
void for_each_recv_ack(T_DEQUE head, F f) {
  for (T_DEQUE_STRUCT *n = head->next; n != head;) {
    T_DEQUE_STRUCT *next = n->next;
    f(reinterpret_cast<T_SRV_CLIENT_RECV_ACK>(n));
    n = next;
  }
}

// For arrays that own their strings, such as the success_names and failure_names of a send
// acknowledgement, which TsrvClientRecvAckDestroy fills with copies. Arrays of borrowed pointers
// must not come here.
void free_names(T_PTR_ARY names) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(names); ++i) T_FREE(T_GPA_ITEM(names, i), "gmd name");
  TutPtrAryDestroy(names, nullptr, nullptr);
}

void print_names(T_OUT_FUNC out, T_PTR_ARY names, const char *format) {
  for (T_INT4 i = 0; names != nullptr && i < T_GPA_COUNT(names); ++i) out(format, static_cast<char *>(T_GPA_ITEM(names, i)));
}

void print_subjects(T_OUT_FUNC out, T_PTR_ARY subjects) {
  for (T_INT4 i = 0; subjects != nullptr && i < T_GPA_COUNT(subjects); ++i)
    out("  %s\n", static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subjects, i))->name);
}

// Asks by membership in the table of direct clients and reads nothing through the pointer here, so
// init_release can use it on an entry whose client may have gone in the meantime.
bool client_alive(T_SRV_CLIENT client) {
  return TsrvDirectClientTable != nullptr && ary_contains(TsrvDirectClientTable, client);
}

// The local client of a receiver record that can be sent to now, or NULL.
T_SRV_CLIENT local_client(T_SRV_GMD_CLIENT gmd_client) {
  // A record with a server belongs to a client behind that server, which cannot be sent to
  // directly. A client already marked for destruction counts as absent too.
  if (gmd_client->app == nullptr || gmd_client->server != nullptr) return nullptr;
  qs::ErrStateGuard keep;
  T_SRV_CLIENT client = TsrvClientLookup(gmd_client->app, gmd_client->name);
  return client != nullptr && !client->destroy_flag ? client : nullptr;
}

// The outcome of the send is dropped. For a guaranteed message this loses nothing: the receive
// acknowledgement stays in the receiver's pending list until it is destroyed, and a later resend
// covers it.
void send_to(T_SRV_CLIENT client, T_IPC_MSG msg) {
  qs::ErrStateGuard keep;
  TsrvClientMsgSend(client, msg);
}

// One copy of the message to each first hop of the named servers, with the names behind it.
void send_to_servers(T_IPC_MSG msg, const std::vector<std::string> &names) {
  if (names.empty()) return;
  // The list borrows the characters of `names`, so the vector must stay alive and unchanged until
  // the list is destroyed below.
  T_SRV_DEST_SERVER_LIST collected = TsrvDestServerListCreate();
  for (const std::string &name : names) TutPtrAryAppend(collected->dest_server_list, const_cast<char *>(name.c_str()), nullptr);
  qs::srv::send_by_first_hop(msg, collected);
  TsrvDestServerListDestroy(collected);
}

// How many send acknowledgements of each publisher hold a message of each sequence number: a
// lookup of a number no pending message has (every new guaranteed message is looked up before
// it is filed) is answered without walking the publisher's send_acks, which hold up to its
// whole window.  The number is the held message's, which nothing changes while it is held
// (the server's connections do not number what they send).  Routing thread only.
std::unordered_map<T_SRV_CLIENT, std::unordered_map<T_INT4, T_INT4>> &filed_numbers() {
  // Made on first use and never deleted, so it stays usable however late in the process a send
  // acknowledgement is destroyed.
  static auto *numbers = new std::unordered_map<T_SRV_CLIENT, std::unordered_map<T_INT4, T_INT4>>();
  return *numbers;
}

// The index starts a missing count at 0. Each call must be matched by one unfile_number with the
// same client and number, otherwise number_filed goes wrong.
void file_number(T_SRV_CLIENT client, T_INT4 seq_num) { ++filed_numbers()[client][seq_num]; }

// Two acknowledgements with number 7 give a count of 2: the first call leaves 1 and the number is
// still found, the second erases it. A publisher's empty map goes as well, so that a later client
// at the same address does not inherit old counts. An unknown client or number is ignored.
void unfile_number(T_SRV_CLIENT client, T_INT4 seq_num) {
  auto &all = filed_numbers();
  auto of_client = all.find(client);
  if (of_client == all.end()) return;
  auto it = of_client->second.find(seq_num);
  if (it == of_client->second.end()) return;
  if (--it->second == 0) of_client->second.erase(it);
  if (of_client->second.empty()) all.erase(of_client);
}

// Uses find and not the index operator, so that asking about a number leaves no entry behind.
bool number_filed(T_SRV_CLIENT client, T_INT4 seq_num) {
  const auto &all = filed_numbers();
  auto of_client = all.find(client);
  return of_client != all.end() && of_client->second.count(seq_num) != 0;
}

}  // namespace

namespace qs::srv::gmd {

// The entry is then reachable from both sides, and whoever frees it must take it out of both:
// TsrvClientRecvAckDestroy does so for one receiver, TsrvClientSendAckDestroy for the whole
// message. Adding at the tail keeps the receiver's list in the order of filing, which is the order
// TsrvServerClientMsgResend follows.
void recv_ack_add(T_SRV_CLIENT_SEND_ACK send_ack, T_SRV_GMD_CLIENT gmd_client) {
  if (send_ack == nullptr || gmd_client == nullptr) return;
  auto recv_ack = static_cast<T_SRV_CLIENT_RECV_ACK>(T_CALLOC(sizeof(T_SRV_CLIENT_RECV_ACK_STRUCT), "recv_ack"));
  recv_ack->send_ack = send_ack;
  recv_ack->gmd_client = gmd_client;
  TutDqRightInsert(recv_ack, gmd_client->pending_acks->prev);
  TutPtrAryAppend(send_ack->recv_ack_table, recv_ack, nullptr);
}

// Counts by walking the list, so the cost grows with what is owed; an empty list has its head as
// its own successor and gives 0.
T_INT4 pending_count(T_SRV_GMD_CLIENT gmd_client) {
  T_INT4 n = 0;
  for (T_DEQUE_STRUCT *p = gmd_client->pending_acks->next; p != gmd_client->pending_acks; p = p->next) ++n;
  return n;
}

// A sequence number of 0 marks a message that is not guaranteed, and its publisher gets no answer.
void answer_no_receivers(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (client == nullptr || msg == nullptr || msg->seq_num == 0) return;
  // Failure is the default and stands when the option does not exist.
  T_BOOL fail_empty = T_TRUE;
  if (TsrvZeroRecvGmdFailure != nullptr) {
    qs::ErrStateGuard keep;
    TutOptionGetBool(TsrvZeroRecvGmdFailure, &fail_empty);
  }
  if (fail_empty)
    TsrvClientSendGmdNack(client, msg->seq_num, "N/A", T_ERR_GMD_NO_RECEIVERS);
  else
    TsrvClientSendGmdAck(client, msg->seq_num);
}

// Must run while the client's recv_table is still filled, since the servers to be told are
// gathered from it. A client without a project has no receiver record to end and is skipped.
void client_leaving(T_SRV_CLIENT client) {
  if (client == nullptr || client->app == nullptr) return;
  qs::ErrStateGuard keep;
  if (client->disconnect_mode == 1) {
    TsrvVerbose("Keep subjects being received by client <%s> warm for GMD.\n",
                qs::srv::peer_text(client->name).c_str());
    // A warm client of that name still there (the client came back and left again before it
    // ended) gives way to the new one.
    if (T_SRV_WACL old = TsrvWaclLookup(client->name)) TsrvWaclDestroy(old);
    // The return right after this leaves the receiver record and its pending acknowledgements in
    // place, so that what is owed can be resent when the client comes back.
    TsrvWaclCreate(client);
    return;
  }
  // The publishing servers are gathered before the record is destroyed, and they are told even
  // when this server holds no record for the client, because they may keep one of their own.
  T_PTR_ARY servers = TutPtrAryCreate(4);
  TutHashTraverse(
      client->recv_table,
      [](T_PTR, T_PTR subject, T_PTR list) -> T_PTR {
        TsrvSubjectGmdPublishingServers(static_cast<T_SRV_SUBJECT>(subject), static_cast<T_PTR_ARY>(list));
        return nullptr;
      },
      servers);
  if (T_SRV_GMD_CLIENT record = TsrvGmdClientLookup(client->app, client->name))
    TsrvGmdClientDestroy(record, T_ERR_GMD_RECEIVER_EXIT);
  if (T_GPA_COUNT(servers) > 0)
    TsrvServerSrvGmdClientStatus(client->app->name, client->name, 2, T_ERR_GMD_RECEIVER_EXIT, servers);
  TutPtrAryDestroy(servers, nullptr, nullptr);
}

void client_release(T_SRV_CLIENT client) {
  if (client == nullptr) return;
  group::client_gone(client);
  // Each destroy detaches the first entry, so the loop takes the head's successor again until the
  // list is empty. No ack or nack is sent: the publisher is the client that is going.
  if (client->send_acks != nullptr) {
    while (client->send_acks->next != client->send_acks)
      TsrvClientSendAckDestroy(reinterpret_cast<T_SRV_CLIENT_SEND_ACK>(client->send_acks->next));
  }
  // Nobody completes an init for a client that is gone.
  if (TsrvGmdSubjectPublishTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvGmdSubjectPublishTable); ++i) {
      auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvGmdSubjectPublishTable, i));
      if (subject->gmd_init_table == nullptr) continue;
      // Removal repeats until it finds nothing, because srvCbClientGmdInit appends a client
      // without checking whether the table already lists it.
      while (ary_remove(subject->gmd_init_table, client)) {
      }
    }
  }
}

void mark_resend() {
  // Every pass, whatever client_reconnect_timeout is: a receiver that comes back a second time
  // is resent what it owes then too.
  if (TsrvGmdClientTable == nullptr) return;
  // TsrvGmdClientSubjectSetSubscribe clears the flag after one resend. A receiver that reports
  // three known subjects again within one pass is thus resent its pending messages once, not three
  // times.
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvGmdClientTable); ++i)
    static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, i))->resend_flag = 1;
}

T_REAL8 wait() {
  T_REAL8 w = -1.0;
  // A negative w means that no time was taken yet. Starting from -1.0, times of 12, 5 and 9 leave
  // 12, then 5, then 5; a 0 for something overdue stays the minimum.
  auto take = [&w](T_REAL8 t) { w = w < 0.0 ? t : std::min(w, t); };
  // A timeout of zero or less switches this kind of expiry off, here as in the expire functions,
  // so it must not shorten the wait either.
  const T_REAL8 reconnect = option_value(srvClientReconnectTimeout);
  if (reconnect > 0.0) {
    for (T_INT4 i = 0; TsrvWaclTable != nullptr && i < T_GPA_COUNT(TsrvWaclTable); ++i)
      take(remaining(reconnect, static_cast<T_SRV_WACL>(T_GPA_ITEM(TsrvWaclTable, i))->disconnect_time));
    for (T_INT4 i = 0; TsrvGmdClientTable != nullptr && i < T_GPA_COUNT(TsrvGmdClientTable); ++i) {
      auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, i));
      // A disconnect_time of 0.0 means that the receiver is not being waited for.
      if (record->disconnect_time != 0.0) take(remaining(reconnect, record->disconnect_time));
    }
  }
  const T_REAL8 publish = option_value(srvGmdPublishTimeout);
  if (publish > 0.0) {
    for (T_INT4 i = 0; TsrvGmdSubjectPublishTable != nullptr && i < T_GPA_COUNT(TsrvGmdSubjectPublishTable); ++i)
      take(remaining(publish, static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvGmdSubjectPublishTable, i))->gmd_publish_time));
  }
  return w;
}

// Ends at most one warm client per call. Destroying it changes the table under the loop, so the
// function returns at once and the caller comes back for the next one.
bool expire_warm_client() {
  const T_REAL8 reconnect = option_value(srvClientReconnectTimeout);
  if (reconnect <= 0.0 || TsrvWaclTable == nullptr) return false;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvWaclTable); ++i) {
    auto wacl = static_cast<T_SRV_WACL>(T_GPA_ITEM(TsrvWaclTable, i));
    // The limit itself does not count as expired: with 30 s, an age of exactly 30 is kept and
    // anything above it goes.
    if (TutGetWallTime() - wacl->disconnect_time <= reconnect) continue;
    TsrvVerbose("Warm client <%s> did not reconnect within %s seconds.\n", qs::srv::peer_text(wacl->name).c_str(),
                TutRealToStr(reconnect));
    // Has to be set before the destroy, which is the last call to see the warm client; the one in
    // client_leaving, where the client came back, leaves it unset.
    wacl->expired = T_TRUE;
    TsrvWaclDestroy(wacl);
    return true;
  }
  return false;
}

void expire_receivers() {
  const T_REAL8 reconnect = option_value(srvClientReconnectTimeout);
  if (reconnect <= 0.0 || TsrvGmdClientTable == nullptr) return;
  // Runs from the end because destroying a record removes it from this table, and checks the index
  // again because more than one may go in a step. With 5 records, if the step at index 4 takes
  // three away, 2 remain: indexes 3 and 2 are skipped and the loop goes on at 1.
  for (T_INT4 i = T_GPA_COUNT(TsrvGmdClientTable) - 1; i >= 0; --i) {
    if (i >= T_GPA_COUNT(TsrvGmdClientTable)) continue;
    auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, i));
    if (record->disconnect_time == 0.0 || TutGetWallTime() - record->disconnect_time <= reconnect) continue;
    TsrvVerbose("Gmd receiving client <%s> did not reconnect within %s seconds.\n",
                qs::srv::peer_text(record->name).c_str(), TutRealToStr(reconnect));
    // What the receiver still owes is settled inside this call with the timeout error, or as
    // success for disconnect mode 2. The record is freed by it, which is why the trace comes
    // first.
    TsrvGmdClientDestroy(record, T_ERR_GMD_RECEIVER_TIMEOUT);
    TsrvSyncAll();
  }
}

void expire_publish_subjects() {
  const T_REAL8 publish = option_value(srvGmdPublishTimeout);
  if (publish <= 0.0 || TsrvGmdSubjectPublishTable == nullptr) return;
  // Same form as in expire_receivers: giving up one subject may take further entries out of the
  // table, so the index is checked again at each step.
  for (T_INT4 i = T_GPA_COUNT(TsrvGmdSubjectPublishTable) - 1; i >= 0; --i) {
    if (i >= T_GPA_COUNT(TsrvGmdSubjectPublishTable)) continue;
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvGmdSubjectPublishTable, i));
    if (TutGetWallTime() - subject->gmd_publish_time <= publish) continue;
    TsrvVerbose("Subject <%s> has not had a message published to it within %s seconds.\n", subject->name,
                TutRealToStr(publish));
    // The subject record may end here and must not be read afterwards.
    TsrvGmdPublishSubjectDestroy(subject);
    TsrvSyncAll();
  }
}

}  // namespace qs::srv::gmd

extern "C" {

// ---- send and receive acknowledgements ----

T_SRV_CLIENT_SEND_ACK TsrvClientSendAckCreate(T_IPC_MSG msg, T_SRV_CLIENT client) {
  if (msg == nullptr || client == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CLIENT_SEND_ACK>(nullptr));
  if (!qs::ipc::msg_valid(msg)) return nullptr;
  // Without the list there is nowhere to file the acknowledgement, so the call is refused before
  // anything is allocated.
  if (client->send_acks == nullptr) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_SRV_CLIENT_SEND_ACK>(nullptr));
  auto send_ack = static_cast<T_SRV_CLIENT_SEND_ACK>(T_CALLOC(sizeof(T_SRV_CLIENT_SEND_ACK_STRUCT), "send_ack"));
  // The acknowledgement holds its own reference to the message, given back by
  // TsrvClientSendAckDestroy. This keeps the message available for resends after the caller has
  // let go of it.
  TipcMsgIncrRefCount(msg);
  send_ack->msg = msg;
  send_ack->client = client;
  send_ack->recv_ack_table = TutPtrAryCreate(4);
  send_ack->success_names = TutPtrAryCreate(2);
  send_ack->failure_names = TutPtrAryCreate(2);
  // Filed at the tail, so the list runs from the oldest message to the newest. It starts with no
  // receivers; recv_ack_add adds them one at a time.
  TutDqRightInsert(send_ack, client->send_acks->prev);
  file_number(client, msg->seq_num);
  return send_ack;
}

T_SRV_CLIENT_SEND_ACK TsrvClientSendAckLookupBySeqNum(T_SRV_CLIENT client, T_INT4 seq_num) {
  if (client == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CLIENT_SEND_ACK>(nullptr));
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_SRV_CLIENT_SEND_ACK>(nullptr));
  // The count lookup comes first, so the list is walked just when some entry is known to match.
  // For a new message the outcome is T_ERR_DOESNT_EXIST, which here is an ordinary answer.
  if (client->send_acks != nullptr && number_filed(client, seq_num)) {
    for (T_DEQUE_STRUCT *n = client->send_acks->next; n != client->send_acks; n = n->next) {
      auto send_ack = reinterpret_cast<T_SRV_CLIENT_SEND_ACK>(n);
      if (send_ack->msg->seq_num == seq_num) return send_ack;
    }
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_CLIENT_SEND_ACK>(nullptr));
}

T_SRV_CLIENT_SEND_ACK TsrvClientSendAckLookup(T_SRV_CLIENT client, T_IPC_MSG msg) {
  if (client == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CLIENT_SEND_ACK>(nullptr));
  if (!qs::ipc::msg_valid(msg)) return nullptr;
  // Matches by publisher and number and not by message pointer, so a second copy of a message
  // finds the acknowledgement filed for the first.
  return TsrvClientSendAckLookupBySeqNum(client, msg->seq_num);
}

T_BOOL TsrvClientSendAckDestroy(T_SRV_CLIENT_SEND_ACK send_ack) {
  if (send_ack == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Gives up the message without answering the publisher. The client and the message must still
  // exist here: the detach needs the client's list and unfile_number needs the message's number,
  // so both steps come before the reference is released.
  TutDqDetach(send_ack->client->send_acks, send_ack);
  unfile_number(send_ack->client, send_ack->msg->seq_num);
  for (T_INT4 i = 0; i < T_GPA_COUNT(send_ack->recv_ack_table); ++i) {
    auto recv_ack = static_cast<T_SRV_CLIENT_RECV_ACK>(T_GPA_ITEM(send_ack->recv_ack_table, i));
    // Each receiver's pending list has to lose the entry before it is freed. The receiver record
    // is still there at this point, because TsrvGmdClientDestroy empties its pending list before
    // it frees the record.
    TutDqDetach(recv_ack->gmd_client->pending_acks, recv_ack);
    T_FREE(recv_ack, "recv_ack");
  }
  TutPtrAryDestroy(send_ack->recv_ack_table, nullptr, nullptr);
  free_names(send_ack->success_names);
  free_names(send_ack->failure_names);
  TipcMsgDestroy(send_ack->msg);
  T_FREE(send_ack, "send_ack");
  return T_TRUE;
}

T_BOOL TsrvClientSendAckPrint(T_SRV_CLIENT_SEND_ACK send_ack, T_OUT_FUNC out) {
  if (send_ack == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  TipcMsgPrint(send_ack->msg, out);
  out("  pending recv acks for this sender:\n");
  // A receiver moves from this group to one of the two below when TsrvClientRecvAckDestroy settles
  // its acknowledgement.
  for (T_INT4 i = 0; i < T_GPA_COUNT(send_ack->recv_ack_table); ++i)
    out("    %s\n", static_cast<T_SRV_CLIENT_RECV_ACK>(T_GPA_ITEM(send_ack->recv_ack_table, i))->gmd_client->name);
  out("  clients that have successfully received and ACKed this msg:\n");
  print_names(out, send_ack->success_names, "    %s\n");
  out("  clients where GMD failed for this msg:\n");
  print_names(out, send_ack->failure_names, "    %s\n");
  return T_TRUE;
}

T_SRV_CLIENT_RECV_ACK TsrvClientRecvAckLookup(T_SRV_GMD_CLIENT gmd_client, T_CONST_STR sender, T_INT4 seq_num) {
  if (gmd_client == nullptr || sender == nullptr)
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CLIENT_RECV_ACK>(nullptr));
  if (seq_num == 0) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_SRV_CLIENT_RECV_ACK>(nullptr));
  // The number alone does not identify a message, since it belongs to its publisher: two
  // publishers may both have a message 7 pending for this receiver. The sender's name decides
  // between them.
  for (T_DEQUE_STRUCT *n = gmd_client->pending_acks->next; n != gmd_client->pending_acks; n = n->next) {
    auto recv_ack = reinterpret_cast<T_SRV_CLIENT_RECV_ACK>(n);
    T_IPC_MSG msg = recv_ack->send_ack->msg;
    if (msg->seq_num == seq_num && msg->sender != nullptr && TutStrCmpi(msg->sender, sender) == 0) return recv_ack;
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_CLIENT_RECV_ACK>(nullptr));
}

T_BOOL TsrvClientRecvAckDestroy(T_SRV_CLIENT_RECV_ACK recv_ack, T_INT4 status, T_INT4 err_num) {
  if (recv_ack == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Status 1 is success and goes with error 0; status 0 is failure and needs an error number. So
  // (1, 0) and (0, 520) pass, while (1, 520) and (0, 0) are refused before anything is changed.
  if ((status != 0 && status != 1) || (status == 1) != (err_num == 0)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // Both are read out now because recv_ack is freed before they are used for the last time.
  T_SRV_CLIENT_SEND_ACK send_ack = recv_ack->send_ack;
  T_SRV_GMD_CLIENT receiver = recv_ack->gmd_client;
  TutDqDetach(receiver->pending_acks, recv_ack);
  ary_remove(send_ack->recv_ack_table, recv_ack);
  // The name is copied, since the receiver record may be freed long before the send
  // acknowledgement is.
  TutPtrAryAppend(status == 1 ? send_ack->success_names : send_ack->failure_names, TutStrDup(receiver->name), nullptr);
  T_FREE(recv_ack, "recv_ack");
  // Taken after the removal above, so it tells whether any other receiver still has to answer.
  const bool pending = T_GPA_COUNT(send_ack->recv_ack_table) > 0;
  T_IPC_MSG msg = send_ack->msg;
  bool answer;
  // Chooses whether this outcome is reported to the publisher. Mode SOME reports it at once, so
  // with three receivers the first success brings the ack. Mode ALL stays silent after the first
  // and second success and acks on the third, while a failure is reported immediately. Other modes
  // report failures alone.
  switch (msg->delivery_mode) {
    case T_IPC_DELIVERY_SOME:
      answer = true;
      break;
    case T_IPC_DELIVERY_ALL:
      answer = !pending || status == 0;
      break;
    default:
      answer = status == 0;
      break;
  }
  if (!answer) return T_TRUE;
  {
    qs::ErrStateGuard keep;
    if (status == 1)
      TsrvClientSendGmdAck(send_ack->client, msg->seq_num);
    else
      TsrvClientSendGmdNack(send_ack->client, msg->seq_num, receiver->name, err_num);
  }
  // Comes after the answer, which still reads the message and the client. A success in mode SOME
  // ends the whole send acknowledgement, including entries that other receivers still have
  // pending. Callers must therefore not rely on the send acknowledgement, or on neighbours in a
  // pending list, after this call.
  if (status == 1 || !pending) TsrvClientSendAckDestroy(send_ack);
  return T_TRUE;
}

// ---- receivers ----

T_SRV_GMD_CLIENT TsrvGmdClientCreate(T_CONST_STR name, T_INT4 disconnect_mode, T_SRV_PROJECT project,
                                     T_SRV_SERVER server, T_INT4 warm) {
  return qs::srv::gmd::record_create(name, disconnect_mode, project, server, warm, nullptr);
}

}  // extern "C"

namespace qs::srv::gmd {

T_SRV_GMD_CLIENT record_create(const char *name, T_INT4 disconnect_mode, T_SRV_PROJECT project, T_SRV_SERVER server,
                               T_INT4 warm, const char *subject_name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_GMD_CLIENT>(nullptr));
  // Runs before the record is filed, since the append to TsrvGmdClientTable at the end does not
  // check for a missing table.
  srvInitGlobals();
  T_SRV_GMD_CLIENT record = nullptr;
  {
    qs::ErrStateGuard keep;
    record = TsrvGmdClientLookup(project, name);
  }
  // With a null project the lookup matches a record of that name in any project. Such a match is
  // taken just when the record has no project either: if "A" exists in project P and the call
  // names no project, P's record is left alone and a new one is made.
  if (record != nullptr && (project != nullptr || record->app == nullptr)) {
    if (subject_name != nullptr)
      TsrvVerbose("Gmd client <%s> updated with server <%s> and subject <%s>\n", name, server_name(server),
                  subject_name);
    else
      TsrvVerbose("Gmd client <%s> updated with server <%s>\n", name, server_name(server));
    // Ends the wait for the receiver's return: expire_receivers and wait() pass over a record
    // whose time is 0.0. Its subjects and pending acknowledgements are kept, so what it is owed
    // survives the reconnection.
    record->disconnect_time = 0.0;
    record->disconnect_mode = disconnect_mode;
    record->warm = warm;
    // A receiver that turns up behind another server, or directly at this one, moves between the
    // servers' gmd_recv_table lists. The lists and record->server must agree, because
    // TsrvGmdClientDestroy removes the record from the list of its current server alone.
    if (record->server != server) {
      if (record->server != nullptr && record->server->gmd_recv_table != nullptr)
        ary_remove(record->server->gmd_recv_table, record);
      if (server != nullptr) {
        if (server->gmd_recv_table == nullptr) server->gmd_recv_table = TutPtrAryCreate(4);
        TutPtrAryAppend(server->gmd_recv_table, record, nullptr);
      }
      record->server = server;
      qs::srv::receivers_changed();
    }
    return record;
  }
  if (subject_name != nullptr)
    TsrvVerbose("Gmd client <%s> from server <%s> created with subject <%s>\n", name, server_name(server),
                subject_name);
  else
    TsrvVerbose("Gmd client <%s> from server <%s> created.\n", name, server_name(server));
  record = static_cast<T_SRV_GMD_CLIENT>(T_CALLOC(sizeof(T_SRV_GMD_CLIENT_STRUCT), "gmd_client"));
  record->name = TutStrDup(name);
  record->app = project;
  record->subject_table = TutPtrAryCreate(4);
  TutDqOpen(&record->pending_acks);
  record->server = server;
  record->disconnect_time = 0.0;
  record->disconnect_mode = disconnect_mode;
  // Set from the start, so that a repeated subscription can trigger a resend before mark_resend
  // has run for this record.
  record->resend_flag = 1;
  record->no_lb_subject_table = TutPtrAryCreate(2);
  record->warm = warm;
  if (server != nullptr) {
    if (server->gmd_recv_table == nullptr) server->gmd_recv_table = TutPtrAryCreate(4);
    TutPtrAryAppend(server->gmd_recv_table, record, nullptr);
  }
  TutPtrAryAppend(TsrvGmdClientTable, record, nullptr);
  qs::srv::client_names_changed();
  return record;
}

}  // namespace qs::srv::gmd

extern "C" {

T_SRV_GMD_CLIENT TsrvGmdClientLookup(T_SRV_PROJECT project, T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_GMD_CLIENT>(nullptr));
  // A null project matches any, and the first record in table order wins. Callers that need one
  // particular project must pass it.
  for (T_INT4 i = 0; TsrvGmdClientTable != nullptr && i < T_GPA_COUNT(TsrvGmdClientTable); ++i) {
    auto record = static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, i));
    if (TutStrCmpi(record->name, name) == 0 && (project == nullptr || record->app == project)) return record;
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_GMD_CLIENT>(nullptr));
}

T_BOOL TsrvGmdClientDestroy(T_SRV_GMD_CLIENT record, T_INT4 err_num) {
  if (record == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  TsrvVerbose("Removing gmd client <%s> on server <%s>\n", qs::srv::peer_text(record->name).c_str(),
              server_name(record->server));
  // The record leaves the table first, so that lookups made while its acknowledgements are being
  // settled below no longer find it.
  ary_remove(TsrvGmdClientTable, record);
  qs::srv::client_names_changed();
  qs::srv::receivers_changed();
  for (T_INT4 i = 0; i < T_GPA_COUNT(record->subject_table); ++i) {
    // The subjects point back at the record, and each of those pointers has to go before the
    // memory does.
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(record->subject_table, i));
    if (subject->gmd_recv_table != nullptr) ary_remove(subject->gmd_recv_table, record);
  }
  if (record->server != nullptr && record->server->gmd_recv_table != nullptr)
    ary_remove(record->server->gmd_recv_table, record);
  // A failure needs its number: a receiver that goes without one is counted as gone.
  const T_INT4 err = err_num != 0 ? err_num : T_ERR_GMD_RECEIVER_EXIT;
  // Starts again at the head each time and does not keep a successor: settling one entry can
  // destroy its send acknowledgement, and with it other entries of this same list.
  while (record->pending_acks->next != record->pending_acks) {
    auto recv_ack = reinterpret_cast<T_SRV_CLIENT_RECV_ACK>(record->pending_acks->next);
    // For disconnect mode 2 the departure counts as receipt. A receiver of that mode owing three
    // messages yields three successes; in the other modes it yields three failures with the error
    // number.
    if (record->disconnect_mode == 2)
      TsrvClientRecvAckDestroy(recv_ack, 1, 0);
    else
      TsrvClientRecvAckDestroy(recv_ack, 0, err);
  }
  // The list must be empty by now, and the name is freed after it, because settling an entry
  // copies the receiver's name into the send acknowledgement.
  TutDqClose(&record->pending_acks);
  TutPtrAryDestroy(record->subject_table, nullptr, nullptr);
  TutPtrAryDestroy(record->no_lb_subject_table, nullptr, nullptr);
  T_FREE(record->name, "gmd client name");
  T_FREE(record, "gmd_client");
  return T_TRUE;
}

T_BOOL TsrvGmdClientSubjectSetSubscribe(T_SRV_GMD_CLIENT record, T_SRV_SUBJECT subject, T_BOOL lb_flag,
                                        T_BOOL subscribe_flag) {
  if (record == nullptr || subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (subscribe_flag) {
    // The first receiver opens the subject's publishing state. The clock is started along with it,
    // because a gmd_publish_time left at 0.0 would look long overdue to expire_publish_subjects.
    if (subject->gmd_recv_table == nullptr) {
      subject->gmd_recv_table = TutPtrAryCreate(4);
      ary_add_once(TsrvGmdSubjectPublishTable, subject);
      if (subject->gmd_publish_time == 0.0) subject->gmd_publish_time = TutGetWallTime();
    }
    // lb_flag is read when subscribing and ignored when unsubscribing. A subject once noted as not
    // load balanced stays noted until the receiver unsubscribes.
    if (!lb_flag && ary_add_once(record->no_lb_subject_table, subject)) qs::srv::receivers_changed();
    if (ary_contains(subject->gmd_recv_table, record)) {
      TsrvVerbose("Gmd client <%s> already subscribing to subject <%s>\n", qs::srv::peer_text(record->name).c_str(),
                  subject->name);
      // A subscription that is already known means that the receiver reported again, possibly
      // after a reconnection, so its pending messages go out once more. Clearing the flag holds
      // back further resends until mark_resend sets it again.
      if (record->resend_flag) {
        TsrvServerClientMsgResend(record);
        record->resend_flag = 0;
      }
      return T_TRUE;
    }
    TsrvVerbose("Gmd client <%s> subscribing to subject <%s>\n", qs::srv::peer_text(record->name).c_str(),
                subject->name);
    TutPtrAryAppend(subject->gmd_recv_table, record, nullptr);
    ary_add_once(record->subject_table, subject);
    qs::srv::receivers_changed();
    return T_TRUE;
  }
  // The three tables are changed together: the subject's list of receivers and the record's two
  // lists of subjects must tell the same story.
  if (subject->gmd_recv_table != nullptr && ary_remove(subject->gmd_recv_table, record)) {
    ary_remove(record->subject_table, subject);
    ary_remove(record->no_lb_subject_table, subject);
    qs::srv::receivers_changed();
    TsrvVerbose("Gmd client <%s> unsubscribing from subject <%s>\n", qs::srv::peer_text(record->name).c_str(),
                subject->name);
  }
  // A record without subjects has no purpose and is destroyed, with the timeout error for what it
  // still owes. After an unsubscribe the caller must treat the record pointer as possibly gone.
  if (T_GPA_COUNT(record->subject_table) == 0) TsrvGmdClientDestroy(record, T_ERR_GMD_RECEIVER_TIMEOUT);
  return T_TRUE;
}

T_BOOL TsrvGmdClientPrint(T_SRV_GMD_CLIENT record, T_OUT_FUNC out) {
  if (record == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("name = <%s>\n", record->name);
  out("server =<%s>\n", record->server != nullptr ? record->server->name : "null");
  out("app = <%s>\n", record->app != nullptr ? record->app->name : "");
  out("disconnect_time = <%s>\n", record->disconnect_time == 0.0 ? "n/a" : TutTimeNumToStr(record->disconnect_time));
  out("GMD subjects table\n");
  print_subjects(out, record->subject_table);
  // A kind without load balancing keeps no such subjects.
  if (qs::srv::kind().load_balancing && record->no_lb_subject_table != nullptr) {
    out("Non load balanced subjects table\n");
    print_subjects(out, record->no_lb_subject_table);
  }
  out("pending acks received by this client:\n");
  for_each_recv_ack(record->pending_acks, [out](T_SRV_CLIENT_RECV_ACK ack) { TipcMsgPrint(ack->send_ack->msg, out); });
  return T_TRUE;
}

// ---- subjects ----

T_BOOL srvCbClientGmdInit(T_SRV_CLIENT client, T_IPC_MSG msg, T_SRV_SUBJECT subject) {
  // The result tells whether a completion is to be waited for: T_FALSE means that the publisher
  // can go on at once, T_TRUE that an init is on its way to other servers. A null message is
  // allowed and means that there is nothing to hold back.
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  srvInitGlobals();
  if (subject->gmd_recv_table == nullptr) subject->gmd_recv_table = TutPtrAryCreate(4);
  ary_add_once(TsrvGmdSubjectPublishTable, subject);
  if (subject->gmd_publish_time == 0.0) subject->gmd_publish_time = TutGetWallTime();
  // This check just warns; the init goes on for such servers as for the others.
  if (msg != nullptr && (msg->lb_mode == T_IPC_LB_ROUND_ROBIN || msg->lb_mode == T_IPC_LB_FIFO)) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->wc_server_table); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(subject->wc_server_table, i));
      if (server->protocol_version < 67)
        TutWarning(
            "Server <%s> does not support load balancing. Load balanced messages to subject <%s> will not be sent to "
            "the server.\n",
            server->name, msg->dest != nullptr ? msg->dest : subject->name);
    }
  }
  T_SRV_PROJECT project = subject->app;
  for (T_INT4 i = 0; i < T_GPA_COUNT(subject->wc_client_table); ++i) {
    auto receiver = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(subject->wc_client_table, i));
    // Connected receivers get records without a server, which marks them as local. For a receiver
    // that already has one, this updates it and the subscription below finds it known, so running
    // the init again adds no duplicates.
    T_SRV_GMD_CLIENT record = TsrvGmdClientCreate(receiver->name, receiver->disconnect_mode, project, nullptr, 0);
    TsrvGmdClientSubjectSetSubscribe(record, subject, ary_contains(subject->wc_non_lb_client, receiver) ? T_FALSE : T_TRUE,
                                     T_TRUE);
  }
  for (T_INT4 i = 0; i < T_GPA_COUNT(subject->wc_wacl_table); ++i) {
    auto wacl = static_cast<T_SRV_WACL>(T_GPA_ITEM(subject->wc_wacl_table, i));
    // Warm clients are gone for now but get a record too, with disconnect mode 1 and the warm
    // mark, so that messages published in their absence are owed to them.
    T_SRV_GMD_CLIENT record = TsrvGmdClientCreate(wacl->name, 1, project, nullptr, 1);
    TsrvGmdClientSubjectSetSubscribe(record, subject, ary_contains(subject->wc_non_lb_wacl, wacl) ? T_FALSE : T_TRUE,
                                     T_TRUE);
  }
  // With no other server receiving the subject, the local records made above are the complete set
  // and nobody has to wait.
  if (T_GPA_COUNT(subject->wc_server_table) == 0) return T_FALSE;
  // Only when a completion will come does anybody wait for one.
  if (!qs::srv::gmd::group::srv_init_start(subject, client)) return T_FALSE;
  if (subject->gmd_init_table == nullptr) subject->gmd_init_table = TutPtrAryCreate(4);
  if (client == nullptr) return T_TRUE;
  TutPtrAryAppend(subject->gmd_init_table, client, nullptr);
  if (msg != nullptr) {
    // The message goes back to the connection and the client is blocked, so it is not routed
    // before the other servers' receivers are known. init_release clears the flag and reads the
    // client again. A client that came without a message is listed but not blocked.
    client->blocked = T_TRUE;
    TipcConnMsgInsert(client->conn, msg, 0);
  }
  return T_TRUE;
}

T_BOOL srvGmdInitComplete(T_CONST_STR project_name, T_CONST_STR subject_name, T_CONST_STR client_name) {
  if (project_name == nullptr || subject_name == nullptr || client_name == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // This name stands for an init started without a publisher, so there is no waiting client to
  // release.
  if (TutStrCmpi(client_name, "__none_") == 0) return T_TRUE;
  T_SRV_SUBJECT subject = nullptr;
  {
    qs::ErrStateGuard keep;
    // A project or subject that no longer exists is not an error here, and the call still returns
    // T_TRUE.
    T_SRV_PROJECT project = TsrvProjectLookup(project_name);
    if (project != nullptr) subject = TsrvSubjectLookup(project, subject_name);
  }
  // The init table keeps its subject in use, so a subject that is gone had nobody waiting.
  if (subject != nullptr) qs::srv::gmd::init_release(subject);
  return T_TRUE;
}

}  // extern "C"

namespace qs::srv::gmd {

void init_release(T_SRV_SUBJECT subject) {
  if (subject == nullptr || subject->gmd_init_table == nullptr) return;
  // The table is taken off the subject before any client goes on. Messages routed from here may
  // start another init of the same subject, which then builds a table of its own and does not
  // disturb this loop.
  T_PTR_ARY waiting = subject->gmd_init_table;
  subject->gmd_init_table = nullptr;
  // A blocked client's messages, routed now, may end the subject record: the answers name it by
  // a copy.
  const std::string name = subject->name;
  for (T_INT4 i = 0; i < T_GPA_COUNT(waiting); ++i) {
    auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(waiting, i));
    // A client that went meanwhile left the table; one that goes while its queue is processed
    // is no longer in the server's table.
    if (!client_alive(client)) continue;
    if (client->blocked) {
      // Cleared before the read, so that the queued messages are processed; the client may be
      // blocked again during the read. It may also go away there, so it is not touched afterwards.
      client->blocked = T_FALSE;
      TsrvClientRead(client);
    } else if (client->gmd_init_pending > 0) {
      // One result goes out for each place the client has in the table, as long as its count of
      // pending calls is above zero. The result carries the subject's name, which tells the client
      // which call it answers.
      T_IPC_MSG reply = TipcMsgCreate(TipcMtLookupByNum(T_MT_GMD_INIT_RESULT));
      TipcMsgSetSender(reply, "_server");
      TipcMsgSetDest(reply, "_client");
      TipcMsgAppendStr(reply, name.c_str());
      send_to(client, reply);
      TipcMsgDestroy(reply);
      --client->gmd_init_pending;
    }
  }
  TutPtrAryDestroy(waiting, nullptr, nullptr);
}

}  // namespace qs::srv::gmd

extern "C" {

T_BOOL TsrvGmdPublishSubjectDestroy(T_SRV_SUBJECT subject) {
  // A server kind with its own version replaces this function completely; nothing below runs for
  // it.
  if (const auto other = qs::srv::kind().gmd_publish_subject_destroy) return other(subject);
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  ary_remove(TsrvGmdSubjectPublishTable, subject);
  // The other servers are told while wc_server_table is still intact, before the subject is given
  // up at the end.
  qs::srv::gmd::group::srv_delete_init(subject, subject->wc_server_table);
  if (subject->gmd_recv_table != nullptr) {
    // Each unsubscribe takes an entry out of this list and may destroy the receiver's record,
    // settling what it owes. The loop therefore runs backwards and checks the table and the index
    // again at each step.
    for (T_INT4 i = T_GPA_COUNT(subject->gmd_recv_table) - 1; i >= 0; --i) {
      if (subject->gmd_recv_table == nullptr || i >= T_GPA_COUNT(subject->gmd_recv_table)) continue;
      TsrvGmdClientSubjectSetSubscribe(static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(subject->gmd_recv_table, i)), subject,
                                       T_TRUE, T_FALSE);
    }
    if (subject->gmd_recv_table != nullptr) TutPtrAryDestroy(subject->gmd_recv_table, nullptr, nullptr);
    // The null pointer is what marks the publishing state as closed: the next subscription or init
    // sees it and opens a new one. Resetting the time below makes the clock start afresh then.
    subject->gmd_recv_table = nullptr;
  }
  subject->gmd_publish_time = 0.0;
  qs::ErrStateGuard keep;
  // Gives up the subject itself, so callers must not use the pointer after this function.
  TsrvSubjectDestroy(subject);
  return T_TRUE;
}

// ---- resends ----

T_BOOL TsrvServerClientMsgResend(T_SRV_GMD_CLIENT record) {
  if (record == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (record->pending_acks->next == record->pending_acks) return T_TRUE;
  if (record->server == nullptr) {
    // Looked up once for the whole list. When the client is not connected the messages are still
    // marked as resends, and they wait for its next return.
    T_SRV_CLIENT client = local_client(record);
    for_each_recv_ack(record->pending_acks, [&](T_SRV_CLIENT_RECV_ACK ack) {
      T_IPC_MSG msg = ack->send_ack->msg;
      TipcMsgSetResendMode(msg, T_TRUE);
      TsrvVerbose("Resending message with sequence number <%ld> to client <%s>.\n", static_cast<long>(msg->seq_num),
                  qs::srv::peer_text(record->name).c_str());
      // Not connected now: the acknowledgement stays owed.
      if (client != nullptr) send_to(client, msg);
    });
    return T_TRUE;
  }
  // Nothing can be sent through a server that is being removed. The acknowledgements stay owed and
  // the call still counts as successful.
  if (record->server->destroy_flag) return T_TRUE;
  const std::vector<std::string> to{record->server->name};
  for_each_recv_ack(record->pending_acks, [&](T_SRV_CLIENT_RECV_ACK ack) {
    T_IPC_MSG msg = ack->send_ack->msg;
    qs::srv::msg_set_project(msg, record->app != nullptr ? record->app->name : nullptr);
    // The copy reaches that client alone, and its new number passes the receiving server's
    // duplicate check.
    T_STR *names = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR), "string list"));
    names[0] = TutStrDup(record->name);
    // The message is shared with the other receivers that owe it, so its own destination list is
    // lifted out by hand before the setter runs and put back after the send. Otherwise the setter
    // would act on the original list, and later resends would go to this one client.
    T_STR *old_names = msg->dest_client_list;
    T_INT4 old_count = msg->num_dest_clients;
    msg->dest_client_list = nullptr;
    msg->num_dest_clients = 0;
    TipcMsgSetDestClientList(msg, names, 1);
    // This is the number used between servers and not the publisher's seq_num, so the counts in
    // filed_numbers stay right. Unlike the destination list and the project, it is not restored
    // after the send.
    msg->server_seq_num = qs::srv::next_server_seq_num();
    TipcMsgSetResendMode(msg, T_TRUE);
    TsrvVerbose("Resending message with sequence number <%ld> to client <%s>.\n", static_cast<long>(msg->seq_num),
                qs::srv::peer_text(record->name).c_str());
    send_to_servers(msg, to);
    TipcMsgSetDestClientList(msg, nullptr, 0);
    msg->dest_client_list = old_names;
    msg->num_dest_clients = old_count;
    // The project was added for the trip between servers; the held message goes back to carrying
    // none.
    qs::srv::msg_set_project(msg, nullptr);
  });
  return T_TRUE;
}

T_BOOL TsrvServerMsgResend(T_SRV_CLIENT_SEND_ACK send_ack) {
  if (send_ack == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = send_ack->msg;
  TipcMsgSetResendMode(msg, T_TRUE);
  std::vector<std::string> servers;
  // Receivers that have already answered are no longer in this table, so just those still owing
  // the message get it again.
  for (T_INT4 i = 0; i < T_GPA_COUNT(send_ack->recv_ack_table); ++i) {
    T_SRV_GMD_CLIENT record = static_cast<T_SRV_CLIENT_RECV_ACK>(T_GPA_ITEM(send_ack->recv_ack_table, i))->gmd_client;
    TsrvVerbose("Resending message with sequence number <%ld> to client <%s>.\n", static_cast<long>(msg->seq_num),
                qs::srv::peer_text(record->name).c_str());
    if (record->server == nullptr) {
      if (T_SRV_CLIENT client = local_client(record)) send_to(client, msg);
    } else if (!record->server->destroy_flag) {
      // Receivers behind other servers are gathered, and the message goes out once for the whole
      // list. Unlike TsrvServerClientMsgResend, this keeps the message's destination clients and
      // its server_seq_num.
      servers.emplace_back(record->server->name);
    }
  }
  if (!servers.empty()) {
    qs::srv::msg_set_project(msg, send_ack->client->app != nullptr ? send_ack->client->app->name : nullptr);
    send_to_servers(msg, servers);
    qs::srv::msg_set_project(msg, nullptr);
  }
  return T_TRUE;
}

T_BOOL TsrvGmdResendAll(void) {
  std::vector<T_SRV_CLIENT_SEND_ACK> client_acks;
  for (T_INT4 i = 0; TsrvDirectClientTable != nullptr && i < T_GPA_COUNT(TsrvDirectClientTable); ++i) {
    auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
    if (client->send_acks == nullptr) continue;
    for (T_DEQUE_STRUCT *n = client->send_acks->next; n != client->send_acks; n = n->next)
      client_acks.push_back(reinterpret_cast<T_SRV_CLIENT_SEND_ACK>(n));
  }
  // Compared as unsigned, so the order survives the step from the largest positive number to
  // negative ones: 2147483647 is followed by -2147483648, which reads as 2147483648 and sorts
  // after it.
  auto seq = [](T_IPC_MSG m) { return static_cast<uint32_t>(m->server_seq_num); };
  // The acknowledgements were gathered client by client and need sorting to get back into the
  // order of sending. The stable sort leaves equal numbers in the order in which each publisher
  // filed them.
  std::stable_sort(client_acks.begin(), client_acks.end(),
                   [&](T_SRV_CLIENT_SEND_ACK a, T_SRV_CLIENT_SEND_ACK b) { return seq(a->msg) < seq(b->msg); });
  std::vector<T_SRV_SERVER_SEND_ACK> group_acks;
  if (TsrvServerSendAck != nullptr)
    for (T_DEQUE_STRUCT *n = TsrvServerSendAck->next; n != TsrvServerSendAck; n = n->next)
      group_acks.push_back(reinterpret_cast<T_SRV_SERVER_SEND_ACK>(n));
  size_t c = 0, g = 0;
  while (c < client_acks.size() || g < group_acks.size()) {
    // Merges the two lists by number, with the client message first on a tie: client numbers 3 and
    // 8 and group number 5 go out as 3, 5, 8. The group list is not sorted here, so the merge
    // relies on it being in order already. Once one list is used up, the rest of the other
    // follows.
    const bool take_client =
        g == group_acks.size() || (c < client_acks.size() && seq(client_acks[c]->msg) <= seq(group_acks[g]->msg));
    qs::ErrStateGuard keep;
    if (take_client)
      TsrvServerMsgResend(client_acks[c++]);
    else
      TsrvServerGroupMsgResend(group_acks[g++]);
  }
  return T_TRUE;
}

}  // extern "C"
