// The broker's subjects, in the older form: no route caches and no load-balancing lists; each
// subject keeps the subjects it matches (a plain subject the wildcard subjects that match it, a
// wildcard subject the plain ones it matches) and a wildcard subject its peers (the wildcard
// subjects whose names it matches), linked on both sides.  The broker subscribes its subjects
// at the other brokers with the rule that a subscribed wildcard subject covers the plain ones
// it matches; another broker's wider subscription replaces its narrower ones.  The server's
// modules reach these through the process kind.
#include <vector>

#include "brkkind.h"
#include "internal.h"
#include "qsbroker.h"

namespace {

using qs::srv::ary_add_once;
using qs::srv::ary_contains;
using qs::srv::ary_remove;
using qs::srv::subject_has_wildcard;

// A null array counts as empty, so the lists a subject only has while needed, such as peer_table,
// can be walked without a check of their own.
T_INT4 count(T_PTR_ARY ary) { return ary != nullptr ? T_GPA_COUNT(ary) : 0; }
T_SRV_SUBJECT item(T_PTR_ARY ary, T_INT4 i) { return static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(ary, i)); }

// Takes the pointer by reference and clears it, because a null list is how the rest of the code
// reads "this subject has none".
void free_ary(T_PTR_ARY &ary) {
  if (ary != nullptr) TutPtrAryDestroy(ary, nullptr, nullptr);
  ary = nullptr;
}

// Callers pass a wildcard name first and the name to be tested against it second. A comparison
// that fails counts as no match, so the two subjects are simply left unlinked.
bool names_match(const char *a, const char *b) {
  T_BOOL match = T_FALSE;
  qs::ErrStateGuard keep;
  return TipcSubjectMatch(a, b, &match) && match;
}

// Each list receives the other subject: a_list belongs to a and gets b, b_list belongs to b and
// gets a. The lists come by reference because a peer table is still null until its first link.
// TbrkSubjectDestroy relies on links being two-sided to find every list that names the subject.
void link(T_PTR_ARY &a_list, T_SRV_SUBJECT a, T_PTR_ARY &b_list, T_SRV_SUBJECT b) {
  if (a_list == nullptr) a_list = TutPtrAryCreate(4);
  if (b_list == nullptr) b_list = TutPtrAryCreate(4);
  ary_add_once(a_list, b);
  ary_add_once(b_list, a);
}

// Whether a subscribed wildcard subject (other than `except`) covers the plain subject.
bool covered(T_SRV_SUBJECT subject, T_SRV_SUBJECT except = nullptr) {
  // The match table of a wildcard subject holds plain subjects, which cover nothing, so only a
  // plain subject can be covered.
  if (subject_has_wildcard(subject->name)) return false;
  for (T_INT4 i = 0; i < count(subject->match_table); ++i) {
    T_SRV_SUBJECT w = item(subject->match_table, i);
    if (w != except && w->subscribe_flag) return true;
  }
  return false;
}

// The group learns of this broker's subscription of the subject.
void announce(T_SRV_SUBJECT subject, bool on) {
  // Without a unique subject the broker has no name to announce under, so nothing is sent; the
  // subscribe flags set by the caller stand all the same.
  const char *self = TipcSubjectGetUnique();
  if (self == nullptr || *self == '\0') return;
  qs::ErrStateGuard keep;
  TsrvServerGroupServerSubscribe(self, subject->app->name, subject->name, on ? T_TRUE : T_FALSE);
}

// TbrkSubjectDestroy refuses a subject that is still in use, which is an ordinary outcome here, so
// its result is dropped. The subject may be gone afterwards, and callers must not touch it again.
void offer_destroy(T_SRV_SUBJECT subject) {
  qs::ErrStateGuard keep;
  TbrkSubjectDestroy(subject);
}

}  // namespace

extern "C" {

// Builds the subject, links it to the existing subjects it matches, and only then lists it. A name
// already in the project fails with T_ERR_ALREADY_EXISTS instead of returning the existing
// subject, so callers look it up first.
T_SRV_SUBJECT TbrkSubjectCreate(T_SRV_PROJECT project, T_CONST_STR name) {
  if (project == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SUBJECT>(nullptr));
  if (qs::hash_find(project->dg_table, const_cast<char *>(name)) != nullptr)
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_SRV_SUBJECT>(nullptr));
  TsrvVerbose("Creating subject <%s> in project <%s>.\n", name, project->name);
  // The memory starts zeroed: the subscribe flags are off, and peer_table, gmd_recv_table and
  // gmd_sender_servers stay null until something needs them.
  auto subject = static_cast<T_SRV_SUBJECT>(T_CALLOC(sizeof(T_SRV_SUBJECT_STRUCT), "dg"));
  subject->name = TutStrDup(name);
  subject->app = project;
  subject->server_subscribe_table = TutPtrAryCreate(4);
  subject->recv_table = TutPtrAryCreate(4);
  subject->wacl_recv_table = TutPtrAryCreate(4);
  subject->match_table = TutPtrAryCreate(4);
  subject->gmd_publish_time = 0.0;
  subject->lb_cursor = -1;
  const bool wildcard = subject_has_wildcard(name);
  // The index offers the subjects that may match; the matcher decides.
  std::vector<T_SRV_SUBJECT> candidates;
  qs::srv::subject_index_candidates(project, name, candidates);
  for (T_SRV_SUBJECT other : candidates) {
    const bool other_wildcard = subject_has_wildcard(other->name);
    if (wildcard && !other_wildcard) {
      if (names_match(subject->name, other->name)) link(subject->match_table, subject, other->match_table, other);
    } else if (wildcard) {
      if (names_match(subject->name, other->name)) link(subject->peer_table, subject, other->peer_table, other);
    } else if (other_wildcard && names_match(other->name, subject->name)) {
      link(subject->match_table, subject, other->match_table, other);
    }
  }
  // The key is the subject's own copy of the name, so it lives as long as the entry should. The
  // subject joins the index only after its candidates were collected, which keeps it from being
  // linked to itself.
  TutHashInsert(project->dg_table, subject->name, subject);
  if (wildcard) TutHashInsert(project->wc_dg_table, subject->name, subject);
  qs::srv::subject_index_add(subject);
  qs::srv::subjects_changed();
  // Called last, so that the callbacks see a subject that is fully linked and listed.
  srvDgCreateCbCall(subject);
  return subject;
}

// Succeeds only for a subject that nobody uses; otherwise it fails with T_ERR_IN_USE and changes
// nothing. Links to matching subjects and peers do not count as use, nor does a list of
// gmd_sender_servers.
T_BOOL TbrkSubjectDestroy(T_SRV_SUBJECT subject) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (count(subject->recv_table) > 0 || count(subject->server_subscribe_table) > 0 || subject->subscribe_flag ||
      count(subject->wacl_recv_table) > 0 || count(subject->gmd_recv_table) > 0 || subject->server_subscribe)
    return qs::fail(T_ERR_IN_USE, T_FALSE);
  T_SRV_PROJECT project = subject->app;
  qs::srv::subject_unlist(subject);
  if (subject->gmd_recv_table != nullptr) ary_remove(TsrvGmdSubjectPublishTable, subject);
  // The neighbours must drop the subject before its own lists are freed, since those lists are the
  // only way to find them; a neighbour left out would keep a pointer to freed memory.
  for (T_INT4 i = 0; i < count(subject->peer_table); ++i) ary_remove(item(subject->peer_table, i)->peer_table, subject);
  for (T_INT4 i = 0; i < count(subject->match_table); ++i)
    ary_remove(item(subject->match_table, i)->match_table, subject);
  for (T_PTR_ARY *ary : {&subject->server_subscribe_table, &subject->recv_table, &subject->wacl_recv_table,
                         &subject->match_table, &subject->peer_table, &subject->gmd_recv_table,
                         &subject->gmd_sender_servers})
    free_ary(*ary);
  qs::srv::subject_free(subject, project);
  return T_TRUE;
}

// Adds or removes one client as a receiver, then passes the change on to the broker's own
// subscription. A request that changes nothing returns T_FALSE with only a verbose trace.
T_BOOL TbrkSubjectClientSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_BOOL on) {
  if (subject == nullptr || client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if ((on != T_TRUE && on != T_FALSE) || client->app != subject->app || client->recv_table == nullptr)
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_SRV_PROJECT project = subject->app;
  const bool receiving = qs::hash_find(client->recv_table, subject->name) == subject;
  if (on) {
    if (receiving) {
      TsrvVerbose("Client <%s> is already receiving subject <%s>!\n", client->name, subject->name);
      return T_FALSE;
    }
    TsrvVerbose("Client <%s> has started receiving subject <%s> in project <%s>.\n", client->name, subject->name,
                project->name);
    // The client's table and the subject's list record the same fact and must change together,
    // here and in the removal below.
    TutHashInsert(client->recv_table, subject->name, subject);
    TutPtrAryAppend(subject->recv_table, client, nullptr);
    srvSubjectSubscribeCbCall(subject, client, T_TRUE);
    TsrvClientSubscribeCbCall(client, subject, T_TRUE);
    TbrkSubjectServerSetSubscribe(subject, client, nullptr, T_TRUE);
    return T_TRUE;
  }
  if (!receiving) {
    TsrvVerbose("Client <%s> is not receiving subject <%s>!\n", client->name, subject->name);
    return T_FALSE;
  }
  TsrvVerbose("Client <%s> has stopped receiving subject <%s> in project <%s>.\n", client->name, subject->name,
              project->name);
  TutHashDelete(client->recv_table, subject->name);
  // The client has to leave recv_table before TbrkSubjectServerSetSubscribe runs, because that
  // function keeps the subscription for as long as the list is not empty.
  ary_remove(subject->recv_table, client);
  TsrvClientSubscribeCbCall(client, subject, T_FALSE);
  srvSubjectSubscribeCbCall(subject, client, T_FALSE);
  // A warm client that is going away keeps the subscription through its warm record.
  if (!(client->destroy_flag && client->disconnect_mode == 1)) TbrkSubjectServerSetSubscribe(subject, client, nullptr, T_FALSE);
  // Destroyed if unused: at once, or with the others of a leaving client's batch at its end.
  qs::srv::subject_release(subject);
  return T_TRUE;
}

// Decides whether the broker as a whole needs the subject and tells the other brokers when that
// changes. With both client and wacl null the call concerns the broker's own subscription, held in
// server_subscribe.
T_BOOL TbrkSubjectServerSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_SRV_WACL wacl, T_BOOL on) {
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if ((on != T_TRUE && on != T_FALSE) || (client != nullptr && client->app != subject->app))
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const bool own = client == nullptr && wacl == nullptr;
  const qs::brk::Receiver r = qs::brk::receiver_of(client, wacl);
  if (on) {
    // The broker's own subscription is marked whether or not a receiver holds the subject
    // already, so that it outlasts the receivers.
    if (own) subject->server_subscribe = T_TRUE;
    if (subject->subscribe_flag || covered(subject)) {
      if (!subject->subscribe_flag) {
        qs::srv::server_table_add(subject);
        subject->subscribe_flag = T_TRUE;
      }
      if (!own) TbrkGmdSubjectClientAdd(client, wacl, subject);
      return T_TRUE;
    }
    qs::srv::server_table_add(subject);
    subject->subscribe_flag = T_TRUE;
    TsrvVerbose("Creating server subscribe for subject <%s>.\n", subject->name);
    // A new wildcard does not withdraw the plain subjects announced before it; the receiving
    // broker drops those itself in TbrkServerSubjectSetSubscribe.
    announce(subject, true);
    if (!own && subject->gmd_recv_table != nullptr) TbrkGmdClientCreate(r.name, r.mode, subject, subject->app, nullptr);
    return T_TRUE;
  }
  if (!own) TbrkGmdSubjectClientDelete(client, wacl, subject);
  if (own) subject->server_subscribe = T_FALSE;
  if (!subject->subscribe_flag) return T_TRUE;
  // Only the last user ends the subscription: if one of two clients leaves, recv_table still holds
  // the other and nothing is announced.
  if (count(subject->recv_table) > 0 || count(subject->wacl_recv_table) > 0 || subject->server_subscribe) return T_TRUE;
  qs::srv::server_table_remove(subject);
  subject->subscribe_flag = T_FALSE;
  if (subject_has_wildcard(subject->name)) {
    TsrvVerbose("Destroying server subscribe for subject <%s>.\n", subject->name);
    announce(subject, false);
    for (T_INT4 i = 0; i < count(subject->match_table); ++i) {
      T_SRV_SUBJECT plain = item(subject->match_table, i);
      if (!plain->subscribe_flag || covered(plain, subject)) continue;
      TsrvVerbose("Creating server subscribe for subject <%s>, because covering subscribe <%s> was removed.\n",
                  plain->name, subject->name);
      announce(plain, true);
    }
  } else if (!covered(subject)) {
    // While a wildcard still covers the subject, the other brokers hold only the wider
    // subscription, so there is nothing to withdraw; this branch is for the uncovered case.
    TsrvVerbose("Destroying server subscribe for subject <%s>.\n", subject->name);
    announce(subject, false);
  }
  brkSubjectCheckGmdWatchFloat(subject);
  return T_TRUE;
}

// True when the subject has a list of sender servers that no subscription justifies any more:
// neither the subject itself nor any matching subject or peer is subscribed.
T_BOOL brkSubjectCheckGmdWatch(T_SRV_SUBJECT subject) {
  if (subject == nullptr || subject->gmd_sender_servers == nullptr || subject->subscribe_flag) return T_FALSE;
  for (T_PTR_ARY table : {subject->match_table, subject->peer_table})
    for (T_INT4 i = 0; i < count(table); ++i)
      if (item(table, i)->subscribe_flag) return T_FALSE;
  return T_TRUE;
}

// Drops sender lists that lost their reason, for the subject and those linked to it. The subject
// itself is not offered for destruction, because callers such as TbrkSubjectClientSetSubscribe
// still use it afterwards.
void brkSubjectCheckGmdWatchFloat(T_SRV_SUBJECT subject) {
  if (subject == nullptr) return;
  if (brkSubjectCheckGmdWatch(subject)) free_ary(subject->gmd_sender_servers);
  // The linked subjects offered for destruction leave these tables: a copy is walked.
  std::vector<T_SRV_SUBJECT> linked = qs::brk::with_links(subject);
  // Relies on with_links putting the subject itself first; only the linked ones may be destroyed
  // below.
  linked.erase(linked.begin());
  for (T_SRV_SUBJECT s : linked) {
    if (!brkSubjectCheckGmdWatch(s)) continue;
    free_ary(s->gmd_sender_servers);
    offer_destroy(s);
  }
}

// Records that another broker subscribes to a subject or stops doing so. The broker's list and the
// subject's list are kept in step, and a broker is not listed for a plain subject when it already
// has a wildcard that matches it.
T_BOOL TbrkServerSubjectSetSubscribe(T_CONST_STR server_name, T_CONST_STR project_name, T_CONST_STR subject_name,
                                     T_BOOL on) {
  if (server_name == nullptr || project_name == nullptr || subject_name == nullptr)
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const char *self = TipcSubjectGetUnique();
  // News of this broker's own subscription needs no record here and counts as success.
  if (self != nullptr && TutStrCmpi(self, server_name) == 0) return T_TRUE;
  T_SRV_SERVER server = nullptr;
  {
    qs::ErrStateGuard keep;
    server = TsrvServerLookup(server_name);
  }
  if (server == nullptr) {
    TutWarning("TbrkServerSubjectSetSubscribe: unknown QSbroker <%s>: subscription to <%s> in project <%s> ignored.\n",
               server_name, subject_name, project_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  if (server->server_subscribe_table == nullptr) server->server_subscribe_table = TutPtrAryCreate(4);
  if (on) {
    TsrvVerbose("Server <%s> subscribing to subject <%s> in project <%s>.\n", server_name, subject_name, project_name);
    T_SRV_PROJECT project = nullptr;
    T_SRV_SUBJECT subject = nullptr;
    {
      // An unknown project or subject is normal for a first subscription, and both are created on
      // demand. The unsubscribe path below creates nothing and fails instead.
      qs::ErrStateGuard keep;
      project = TsrvProjectLookup(project_name);
      if (project == nullptr) project = TsrvProjectCreate(project_name);
      if (project != nullptr) subject = TsrvSubjectLookup(project, subject_name);
      if (project != nullptr && subject == nullptr) subject = TbrkSubjectCreate(project, subject_name);
    }
    if (subject == nullptr) {
      if (project != nullptr) {
        qs::ErrStateGuard keep;
        TsrvProjectDestroy(project);
      }
      return T_FALSE;
    }
    TbrkCbServerGmdInit(server, subject);
    // A repeated subscription succeeds without a second entry or callback, though
    // TbrkCbServerGmdInit has run again by then.
    if (ary_contains(subject->server_subscribe_table, server)) return T_TRUE;
    const bool wildcard = subject_has_wildcard(subject->name);
    // Destroying a matched subject takes it out of the match table: the walk goes from the end.
    for (T_INT4 i = count(subject->match_table); i-- > 0;) {
      if (i >= count(subject->match_table)) continue;
      T_SRV_SUBJECT matched = item(subject->match_table, i);
      if (!ary_contains(matched->server_subscribe_table, server)) continue;
      if (wildcard) {
        TsrvVerbose(
            "Unsubscribing server <%s> from subject <%s>, because subject <%s> provides wider subscribe coverage.\n",
            server_name, matched->name, subject->name);
        ary_remove(matched->server_subscribe_table, server);
        ary_remove(server->server_subscribe_table, matched);
        offer_destroy(matched);
      } else {
        TsrvVerbose("Server <%s> does not need to subscribe to subject <%s>,because subject <%s> provides subscribe "
                    "coverage.\n",
                    server_name, subject->name, matched->name);
        // The subject may have been created just above for this request, so it is offered for
        // destruction. Its match table may go with it, which is why the walk must end here.
        offer_destroy(subject);
        return T_TRUE;
      }
    }
    TutPtrAryAppend(subject->server_subscribe_table, server, nullptr);
    qs::srv::table_add(server->server_subscribe_table, subject);
    TsrvServerSubscribeCbCall(server, subject, T_TRUE);
    return T_TRUE;
  }
  TsrvVerbose("Server <%s> unsubscribing from subject <%s> in project <%s>.\n", server_name, subject_name,
              project_name);
  T_SRV_PROJECT project = nullptr;
  T_SRV_SUBJECT subject = nullptr;
  {
    qs::ErrStateGuard keep;
    project = TsrvProjectLookup(project_name);
    if (project != nullptr) subject = TsrvSubjectLookup(project, subject_name);
  }
  if (project == nullptr) {
    TutWarning(
        "TbrkServerSubjectSetSubscribe: could not find project <%s> while attempting to unsubscribe from subject "
        "<%s>\n",
        project_name, subject_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  if (subject == nullptr) {
    TutWarning("TbrkServerSubjectSetSubscribe: could not find subject <%s> in project <%s> while attempting to "
               "unsubscribe\n",
               subject_name, project_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  // A plain subscription skipped as covered was never listed, so withdrawing it ends here with a
  // warning.
  if (!ary_contains(subject->server_subscribe_table, server)) {
    TutWarning("TbrkServerSubjectSetSubscribe: server <%s> is not subscribing to subject <%s> in project <%s>\n",
               server_name, subject_name, project_name);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  // Inside a batch of removals (the messages of one read of the link, a broker leaving) the
  // broker's table gives up its subjects in one pass and the unused subjects go after it.
  ary_remove(subject->server_subscribe_table, server);
  qs::srv::table_remove(server->server_subscribe_table, subject);
  TsrvServerSubscribeCbCall(server, subject, T_FALSE);
  // Comes after the callback, which still needs the subject; the release may destroy it.
  qs::srv::subject_release(subject);
  return T_TRUE;
}

}  // extern "C"
