// Warm clients: what a client of disconnect mode warm leaves when it goes.  The warm client
// holds the subjects the client received, so that the subjects, the server's group
// subscriptions and the client's guaranteed-delivery receiver stay while it is away; guaranteed
// messages published meanwhile wait for it.  It ends when a client of its name connects again,
// or expires after client_reconnect_timeout seconds, failing what it owes with error 519.
#include "gmd.h"

namespace {

using qs::srv::ary_add_once;
using qs::srv::ary_contains;
using qs::srv::ary_remove;

// The servers that publish guaranteed messages to any of the subjects.
T_PTR_ARY publishing_servers(T_PTR_ARY subjects) {
  T_PTR_ARY servers = TutPtrAryCreate(4);
  for (T_INT4 i = 0; i < T_GPA_COUNT(subjects); ++i)
    TsrvSubjectGmdPublishingServers(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subjects, i)), servers);
  return servers;
}

}  // namespace

extern "C" {

T_BOOL srvSubjectWildcardAddWaclTf(T_SRV_SUBJECT, T_SRV_SUBJECT linked, T_PTR wacl, T_PTR non_lb_flag) {
  if (!ary_add_once(linked->wc_wacl_table, wacl)) return T_FALSE;
  if (non_lb_flag != nullptr && *static_cast<T_BOOL *>(non_lb_flag)) ary_add_once(linked->wc_non_lb_wacl, wacl);
  return T_TRUE;
}

T_BOOL srvSubjectWildcardRemoveWaclTf(T_SRV_SUBJECT, T_SRV_SUBJECT linked, T_PTR wacl, T_PTR) {
  ary_remove(linked->wc_wacl_table, wacl);
  ary_remove(linked->wc_non_lb_wacl, wacl);
  return T_TRUE;
}

T_SRV_WACL TsrvWaclCreate(T_SRV_CLIENT client) {
  if (client == nullptr || client->app == nullptr || client->name == nullptr)
    return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_WACL>(nullptr));
  srvInitGlobals();
  auto wacl = static_cast<T_SRV_WACL>(T_CALLOC(sizeof(T_SRV_WACL_STRUCT), "wacl"));
  wacl->name = TutStrDup(client->name);
  wacl->app = client->app;
  wacl->expired = T_FALSE;
  wacl->disconnect_time = TutGetWallTime();
  T_INT4 count = client->recv_table != nullptr ? TutHashGetSize(client->recv_table) : 0;
  wacl->recv_table = TutPtrAryCreate(count > 0 ? count : 1);
  if (client->recv_table != nullptr)
    TutHashTraverse(
        client->recv_table,
        [](T_PTR, T_PTR subject, T_PTR list) -> T_PTR {
          TutPtrAryAppend(static_cast<T_PTR_ARY>(list), subject, nullptr);
          return nullptr;
        },
        wacl->recv_table);
  T_PTR_ARY servers = TutPtrAryCreate(4);
  for (T_INT4 i = 0; i < T_GPA_COUNT(wacl->recv_table); ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(wacl->recv_table, i));
    TutPtrAryAppend(subject->wacl_recv_table, wacl, nullptr);
    T_BOOL non_lb = T_FALSE;
    if (ary_remove(subject->non_lb_client, client)) {
      TutPtrAryAppend(subject->non_lb_wacl, wacl, nullptr);
      non_lb = T_TRUE;
    }
    TsrvSubjectWildcardTraverse(subject, srvSubjectWildcardAddWaclTf, nullptr, wacl, nullptr, &non_lb);
    TsrvSubjectGmdPublishingServers(subject, servers);
  }
  TutHashInsert(wacl->app->wacl_table, wacl->name, wacl);
  TutPtrAryAppend(TsrvWaclTable, wacl, nullptr);
  if (T_GPA_COUNT(servers) > 0) TsrvServerSrvGmdClientStatus(wacl->app->name, wacl->name, 1, 0, servers);
  TutPtrAryDestroy(servers, nullptr, nullptr);
  qs::ErrStateGuard keep;
  if (T_SRV_GMD_CLIENT record = TsrvGmdClientLookup(wacl->app, wacl->name)) record->warm = 1;
  return wacl;
}

T_BOOL TsrvWaclDestroy(T_SRV_WACL wacl) {
  if (wacl == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  ary_remove(TsrvWaclTable, wacl);
  if (wacl->expired) {
    T_PTR_ARY servers = publishing_servers(wacl->recv_table);
    {
      qs::ErrStateGuard keep;
      if (T_SRV_GMD_CLIENT record = TsrvGmdClientLookup(wacl->app, wacl->name))
        TsrvGmdClientDestroy(record, T_ERR_GMD_RECEIVER_TIMEOUT);
    }
    if (T_GPA_COUNT(servers) > 0)
      TsrvServerSrvGmdClientStatus(wacl->app->name, wacl->name, 2, T_ERR_GMD_RECEIVER_TIMEOUT, servers);
    TutPtrAryDestroy(servers, nullptr, nullptr);
  }
  // First out of every subject and cache, then the subjects it alone kept go: a subject's
  // destruction must not find it in a linked subject's cache.
  for (T_INT4 i = 0; i < T_GPA_COUNT(wacl->recv_table); ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(wacl->recv_table, i));
    ary_remove(subject->wacl_recv_table, wacl);
    ary_remove(subject->non_lb_wacl, wacl);
    TsrvSubjectWildcardTraverse(subject, srvSubjectWildcardRemoveWaclTf, nullptr, wacl, nullptr, nullptr);
  }
  // A subject that its returning client no longer receives is released too, as an expired
  // one's are: each call changes nothing while someone still receives the subject.
  for (T_INT4 i = 0; i < T_GPA_COUNT(wacl->recv_table); ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(wacl->recv_table, i));
    qs::ErrStateGuard keep;
    TsrvSubjectServerSetSubscribe(subject, nullptr, wacl, T_FALSE);
    TsrvSubjectDestroy(subject);
  }
  TutPtrAryDestroy(wacl->recv_table, nullptr, nullptr);
  TutHashDelete(wacl->app->wacl_table, wacl->name);
  {
    qs::ErrStateGuard keep;
    TsrvProjectDestroy(wacl->app);
  }
  T_FREE(wacl->name, "wacl name");
  T_FREE(wacl, "wacl");
  return T_TRUE;
}

T_SRV_WACL TsrvWaclLookup(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_WACL>(nullptr));
  for (T_INT4 i = 0; TsrvWaclTable != nullptr && i < T_GPA_COUNT(TsrvWaclTable); ++i) {
    auto wacl = static_cast<T_SRV_WACL>(T_GPA_ITEM(TsrvWaclTable, i));
    if (TutStrCmpi(wacl->name, name) == 0) return wacl;
  }
  return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_SRV_WACL>(nullptr));
}

T_BOOL TsrvWaclPrint(T_SRV_WACL wacl, T_OUT_FUNC out) {
  if (wacl == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("name = <%s>\n", wacl->name);
  out("app = <%s>\n", wacl->app->name);
  out("disconnect_time = <%s>\n", TutTimeNumToStr(wacl->disconnect_time));
  out("recv_table\n");
  for (T_INT4 i = 0; i < T_GPA_COUNT(wacl->recv_table); ++i)
    out("  %s\n", static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(wacl->recv_table, i))->name);
  return T_TRUE;
}

void srvClientCreateCheckWacl(T_SRV_CLIENT client) {
  if (client == nullptr || client->destroy_flag || client->name == nullptr) return;
  T_SRV_WACL wacl = nullptr;
  {
    qs::ErrStateGuard keep;
    wacl = TsrvWaclLookup(client->name);
  }
  if (wacl == nullptr) return;
  if (wacl->app == client->app) {
    TsrvVerbose("Client <%s> was a warm client: initiating resend of guaranteed messages.\n",
                qs::srv::peer_text(client->name).c_str());
    qs::srv::gmd::group::client_returning(client);
  } else {
    TsrvVerbose("Client <%s> app <%s> does not match warm client app <%s>: destroying warm client.\n",
                qs::srv::peer_text(client->name).c_str(), client->app != nullptr ? client->app->name : "<NONE>",
                wacl->app->name);
    wacl->expired = T_TRUE;
  }
  TsrvWaclDestroy(wacl);
}

}  // extern "C"
