// The broker's guaranteed-delivery bookkeeping of its subjects' receivers: the brokers that
// announced guaranteed publishing to a subject learn of each receiver that comes or goes, and
// a subject with receiver records keeps one per receiver.  The records and the messages to the
// other brokers are the server's (in the older message forms); the handlers of what other
// brokers report take the broker's rules and names over the server's readers and checks.
#include <vector>

#include "brkkind.h"
#include "gmd/gmd.h"
#include "group/group.h"
#include "internal.h"
#include "qsbroker.h"

namespace {

T_INT4 count(T_PTR_ARY ary) { return ary != nullptr ? T_GPA_COUNT(ary) : 0; }

void offer_destroy(T_SRV_SUBJECT subject) {
  qs::ErrStateGuard keep;
  TsrvSubjectDestroy(subject);
}

}  // namespace

namespace qs::brk {

T_CB_FUNC gmd_handler(T_INT4 type) {
  switch (type) {
    case T_MT_GMD_ACK:
      return TbrkCbServerGmdAck;
    case T_MT_SRV_GMD_INIT:
      return TbrkCbServerGmdSrvInit;
    case T_MT_SRV_GMD_INIT_DELETE_RESULT:
      return TbrkCbServerGmdSrvInitDeleteResult;
    default:
      return nullptr;
  }
}

}  // namespace qs::brk

extern "C" {

T_SRV_GMD_CLIENT TbrkGmdClientCreate(T_CONST_STR name, T_INT4 disconnect_mode, T_SRV_SUBJECT subject,
                                     T_SRV_PROJECT project, T_SRV_SERVER server) {
  if (name == nullptr || subject == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_GMD_CLIENT>(nullptr));
  {
    // A receiver of that name in another project is another's: its record ends first.
    qs::ErrStateGuard keep;
    T_SRV_GMD_CLIENT other = TsrvGmdClientLookup(nullptr, name);
    if (other != nullptr && other->app != project) TsrvGmdClientDestroy(other, T_ERR_GMD_RECEIVER_TIMEOUT);
  }
  T_SRV_GMD_CLIENT record =
      qs::srv::gmd::record_create(name, disconnect_mode, project, server, disconnect_mode == 1 ? 1 : 0, subject->name);
  if (record == nullptr) return nullptr;
  TsrvGmdClientSubjectSetSubscribe(record, subject, T_TRUE, T_TRUE);
  return record;
}

T_BOOL TbrkGmdClientDestroy(T_SRV_GMD_CLIENT record, T_SRV_SUBJECT subject, T_INT4 err_num) {
  if (record == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (subject != nullptr) {
    if (qs::srv::ary_remove(record->subject_table, subject)) {
      TsrvVerbose("Gmd client <%s> on server <%s> removing subject <%s>\n", record->name,
                  record->server != nullptr ? record->server->name : "local", subject->name);
      if (subject->gmd_recv_table != nullptr) qs::srv::ary_remove(subject->gmd_recv_table, record);
      qs::srv::ary_remove(record->no_lb_subject_table, subject);
      qs::srv::receivers_changed();
    }
    // A subject the record does not list takes nothing from it: what it still receives keeps it.
    if (count(record->subject_table) > 0) return T_TRUE;
  }
  return TsrvGmdClientDestroy(record, err_num);
}

T_SRV_GMD_CLIENT TbrkGmdClientLookup(T_CONST_STR name) {
  // The broker's receiver names are unique whatever their project.
  return TsrvGmdClientLookup(nullptr, name);
}

T_BOOL TbrkGmdClientPrint(T_SRV_GMD_CLIENT record, T_OUT_FUNC out) { return TsrvGmdClientPrint(record, out); }

T_BOOL TbrkServerGmdSrvInitAddResult(T_CONST_STR project_name, T_CONST_STR subject_name, T_CONST_STR receiver,
                                     T_PTR_ARY senders, T_INT4 disconnect_mode) {
  return TsrvServerSrvGmdInitAddResult(project_name, subject_name, receiver, senders, disconnect_mode);
}

T_BOOL TbrkServerGmdSrvInitDeleteResult(T_CONST_STR receiver, T_CONST_STR subject_name, T_INT4 err_num,
                                        T_PTR_ARY senders) {
  return TsrvServerSrvGmdInitDeleteResult(receiver, subject_name, err_num, senders);
}

T_BOOL TbrkGmdSubjectClientAdd(T_SRV_CLIENT client, T_SRV_WACL wacl, T_SRV_SUBJECT subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const qs::brk::Receiver r = qs::brk::receiver_of(client, wacl);
  if (r.name == nullptr) return T_FALSE;
  for (T_SRV_SUBJECT s : qs::brk::with_links(subject)) {
    if (count(s->gmd_sender_servers) > 0) {
      qs::ErrStateGuard keep;
      TbrkServerGmdSrvInitAddResult(s->app->name, s->name, r.name, s->gmd_sender_servers, r.mode);
    }
    if (s->gmd_recv_table != nullptr) TbrkGmdClientCreate(r.name, r.mode, s, s->app, nullptr);
  }
  return T_TRUE;
}

T_BOOL TbrkGmdSubjectClientDelete(T_SRV_CLIENT client, T_SRV_WACL wacl, T_SRV_SUBJECT subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const qs::brk::Receiver r = qs::brk::receiver_of(client, wacl);
  if (r.name == nullptr) return T_FALSE;
  // A client exited; a warm client's record expired.
  const T_INT4 err = r.warm ? T_ERR_GMD_RECEIVER_TIMEOUT : T_ERR_GMD_RECEIVER_EXIT;
  for (T_SRV_SUBJECT s : qs::brk::with_links(subject)) {
    if (count(s->gmd_sender_servers) > 0) {
      qs::ErrStateGuard keep;
      TbrkServerGmdSrvInitDeleteResult(r.name, s->name, err, s->gmd_sender_servers);
    }
    T_SRV_GMD_CLIENT record = nullptr;
    {
      qs::ErrStateGuard keep;
      record = TbrkGmdClientLookup(r.name);
    }
    if (record != nullptr && qs::srv::ary_contains(record->subject_table, s)) TbrkGmdClientDestroy(record, s, err);
  }
  return T_TRUE;
}

T_BOOL TbrkCbServerGmdInit(T_SRV_SERVER server, T_SRV_SUBJECT subject) {
  if (server == nullptr || subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_SRV_SUBJECT s : qs::brk::with_links(subject)) {
    if (s->gmd_recv_table == nullptr) continue;
    T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(T_MT_SRV_GMD_INIT));
    if (msg == nullptr) continue;
    TipcMsgAppendStr(msg, s->app->name);
    TipcMsgAppendStr(msg, s->name);
    TipcMsgAppendStr(msg, "__none_");
    {
      qs::ErrStateGuard keep;
      TsrvServerMsgStart(server, msg);
    }
    TipcMsgDestroy(msg);
  }
  return T_TRUE;
}

T_BOOL TbrkServerGmdSrvDeleteInit(T_SRV_SUBJECT subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The brokers that subscribe to the subject or to a subject linked with it, each once.
  T_PTR_ARY servers = TutPtrAryCreate(4);
  for (T_SRV_SUBJECT s : qs::brk::with_links(subject))
    for (T_INT4 i = 0; i < count(s->server_subscribe_table); ++i)
      qs::srv::ary_add_once(servers, T_GPA_ITEM(s->server_subscribe_table, i));
  qs::srv::gmd::group::srv_delete_init(subject, servers);
  TutPtrAryDestroy(servers, nullptr, nullptr);
  return T_TRUE;
}

T_BOOL TbrkGmdPublishSubjectDestroy(T_SRV_SUBJECT subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::srv::ary_remove(TsrvGmdSubjectPublishTable, subject);
  TbrkServerGmdSrvDeleteInit(subject);
  // Each receiver loses the subject, the last first; one that receives nothing else ends, its
  // pending acknowledgements failed with the receiver timeout.
  for (T_INT4 i = count(subject->gmd_recv_table); i-- > 0;) {
    if (i >= count(subject->gmd_recv_table)) continue;
    TbrkGmdClientDestroy(static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(subject->gmd_recv_table, i)), subject,
                         T_ERR_GMD_RECEIVER_TIMEOUT);
  }
  if (subject->gmd_recv_table != nullptr) TutPtrAryDestroy(subject->gmd_recv_table, nullptr, nullptr);
  subject->gmd_recv_table = nullptr;
  subject->gmd_publish_time = 0.0;
  offer_destroy(subject);
  return T_TRUE;
}

T_BOOL TbrkServerClientMsgResend(T_SRV_GMD_CLIENT record) {
  // The server's resend: each copy to a receiver behind another broker gets a new number from
  // the server's counter (never 0), the resent mark, the project and that broker alone as its
  // destination; a local receiver's copy goes to its client.
  return TsrvServerClientMsgResend(record);
}

void TbrkCbServerGmdAck(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  static const char kHandler[] = "TbrkCbServerGmdAck";
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvServerRouteMsg(msg)) return;
  qs::srv::group::Fields f;
  if (msg->sender == nullptr || !qs::srv::group::read_fields(msg, "i", &f)) {
    qs::srv::group::bad_msg(msg, "TbrkCbServerGmdAck: could not parse message.\n");
    return;
  }
  T_SRV_GMD_CLIENT record = nullptr;
  {
    qs::ErrStateGuard keep;
    record = TbrkGmdClientLookup(msg->sender);
  }
  if (record == nullptr) {
    TsrvVerbose("TbrkCbServerGmdAck: Could not find gmd client for sender %s.\n", msg->sender);
    return;
  }
  // Only the broker the receiver lives behind acknowledges for it.
  T_SRV_SERVER from = qs::srv::gmd::group::known_sender(msg, kHandler);
  if (from == nullptr || !qs::srv::gmd::group::behind(record, from, kHandler)) return;
  qs::ErrStateGuard keep;
  if (msg->dest == nullptr) return;
  if (T_SRV_CLIENT_RECV_ACK ack = TsrvClientRecvAckLookup(record, msg->dest, f.ints[0])) TsrvClientRecvAckDestroy(ack, 1, 0);
}

void TbrkCbServerGmdSrvInit(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  // Three fields, the project and the subject first; the receivers are the clients and warm
  // clients of the subject and of its match and peer tables (the broker's subjects keep no
  // route caches).
  qs::srv::gmd::group::answer_init(qs::srv::group::msg_of(data), "TbrkCbServerGmdSrvInit", "ss.");
}

void TbrkCbServerGmdSrvInitDeleteResult(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  // The receiver's record loses the subject with the reported error.
  qs::srv::gmd::group::delete_result(qs::srv::group::msg_of(data), "TbrkCbServerGmdSrvInitDeleteResult",
                                     [](T_SRV_GMD_CLIENT record, T_SRV_SUBJECT subject, T_INT4 err_num) {
                                       TbrkGmdClientDestroy(record, subject, err_num);
                                     });
}

void brkServerSendAckDestroyGmdSrvInit(T_IPC_MSG msg) {
  if (msg == nullptr) return;
  qs::srv::group::Fields f;
  if (!qs::srv::group::read_fields(msg, "sss", &f)) {
    qs::srv::group::bad_msg(msg, "TbrkCbServerGmdSrvInitResult: could not parse GMD_SRV_INIT msg.\n");
    return;
  }
  if (TutStrCmpi(f.strs[2], "__none_") == 0) return;
  // The client that waited for the init reads again.
  T_SRV_CLIENT client = nullptr;
  {
    qs::ErrStateGuard keep;
    client = TsrvClientLookup(nullptr, f.strs[2]);
  }
  if (client == nullptr || client->destroy_flag) return;
  client->gmd_init_pending = 0;
  TsrvClientRead(client);
}

}  // extern "C"
