// The broker's guaranteed-delivery bookkeeping of its subjects' receivers: the brokers that
// announced guaranteed publishing to a subject learn of each receiver that comes or goes, and
// a subject with receiver records keeps one per receiver.  The records and the messages to the
// other brokers are the server's (in the older message forms).
#include <vector>

#include "internal.h"
#include "qsbroker.h"

namespace {

T_INT4 count(T_PTR_ARY ary) { return ary != nullptr ? T_GPA_COUNT(ary) : 0; }
T_SRV_SUBJECT item(T_PTR_ARY ary, T_INT4 i) { return static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(ary, i)); }

// The subject, then those of its match table, then those of its peer table.
std::vector<T_SRV_SUBJECT> with_links(T_SRV_SUBJECT subject) {
  std::vector<T_SRV_SUBJECT> out{subject};
  for (T_INT4 i = 0; i < count(subject->match_table); ++i) out.push_back(item(subject->match_table, i));
  for (T_INT4 i = 0; i < count(subject->peer_table); ++i) out.push_back(item(subject->peer_table, i));
  return out;
}

}  // namespace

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
      TsrvGmdClientCreate(name, disconnect_mode, project, server, disconnect_mode == 1 ? 1 : 0);
  if (record == nullptr) return nullptr;
  TsrvGmdClientSubjectSetSubscribe(record, subject, T_TRUE, T_TRUE);
  return record;
}

T_BOOL TbrkGmdClientDestroy(T_SRV_GMD_CLIENT record, T_SRV_SUBJECT subject, T_INT4 err_num) {
  if (record == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (subject != nullptr && qs::srv::ary_remove(record->subject_table, subject)) {
    TsrvVerbose("Gmd client <%s> on server <%s> removing subject <%s>\n", record->name,
                record->server != nullptr ? record->server->name : "local", subject->name);
    if (subject->gmd_recv_table != nullptr) qs::srv::ary_remove(subject->gmd_recv_table, record);
    qs::srv::ary_remove(record->no_lb_subject_table, subject);
    qs::srv::receivers_changed();
    if (count(record->subject_table) > 0) return T_TRUE;
  }
  return TsrvGmdClientDestroy(record, err_num);
}

T_BOOL TbrkGmdSubjectClientAdd(T_SRV_SUBJECT subject, T_CONST_STR name, T_INT4 disconnect_mode) {
  if (subject == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_SRV_SUBJECT s : with_links(subject)) {
    if (count(s->gmd_sender_servers) > 0) {
      qs::ErrStateGuard keep;
      TsrvServerSrvGmdInitAddResult(s->app->name, s->name, name, s->gmd_sender_servers, disconnect_mode);
    }
    if (s->gmd_recv_table != nullptr) TbrkGmdClientCreate(name, disconnect_mode, s, s->app, nullptr);
  }
  return T_TRUE;
}

T_BOOL TbrkGmdSubjectClientDelete(T_SRV_SUBJECT subject, T_CONST_STR name, T_BOOL warm) {
  if (subject == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const T_INT4 err = warm ? T_ERR_GMD_RECEIVER_TIMEOUT : T_ERR_GMD_RECEIVER_EXIT;
  for (T_SRV_SUBJECT s : with_links(subject)) {
    if (count(s->gmd_sender_servers) > 0) {
      qs::ErrStateGuard keep;
      TsrvServerSrvGmdInitDeleteResult(name, s->name, err, s->gmd_sender_servers);
    }
    T_SRV_GMD_CLIENT record = nullptr;
    {
      qs::ErrStateGuard keep;
      record = TsrvGmdClientLookup(nullptr, name);
    }
    if (record != nullptr && qs::srv::ary_contains(record->subject_table, s)) TbrkGmdClientDestroy(record, s, err);
  }
  return T_TRUE;
}

T_BOOL TbrkCbServerGmdInit(T_SRV_SERVER server, T_SRV_SUBJECT subject) {
  if (server == nullptr || subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  for (T_SRV_SUBJECT s : with_links(subject)) {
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

}  // extern "C"
