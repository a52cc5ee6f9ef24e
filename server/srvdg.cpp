// Subjects of the server: records per project, subscriptions of clients, wildcard links and the
// route caches kept complete on every change, and the server's subscriptions in the group.
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal.h"
#include "kind.h"

namespace {

using qs::srv::ary_add_once;
using qs::srv::ary_contains;
using qs::srv::ary_remove;

T_PTR_ARY new_ary() { return TutPtrAryCreate(4); }

void free_ary(T_PTR_ARY &ary) {
  if (ary != nullptr) TutPtrAryDestroy(ary, nullptr, nullptr);
  ary = nullptr;
}

bool add_all(T_PTR_ARY to, T_PTR_ARY from) {
  bool ok = true;
  if (from == nullptr) return ok;
  for (T_INT4 i = 0; i < T_GPA_COUNT(from); ++i) ok = ary_add_once(to, T_GPA_ITEM(from, i)) && ok;
  return ok;
}

bool linked_subscribed(T_SRV_SUBJECT subject, T_SRV_SUBJECT except) {
  for (T_INT4 i = 0; i < T_GPA_COUNT(subject->match_table); ++i) {
    auto linked = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i));
    if (linked != except && linked->subscribe_flag) return true;
  }
  return false;
}

// While clients give up their subscriptions (one client all of them, or the clients that leave
// in one pass), or another server of the group gives up many (its client left), the subjects
// that leave a table of subjects (the server's subscribe table, a server's table of the subjects
// it subscribes) are taken out of it in one pass at the end instead of one search and shift
// each, and the subjects left unused are destroyed after that pass.  Batches nest; the outermost
// ends the batch.
struct UnsubscribeBatch {
  std::unordered_map<T_PTR_ARY, std::unordered_set<T_SRV_SUBJECT>> leaving;  // by table
  std::vector<T_SRV_SUBJECT> unused;          // in the order they became unused
  std::unordered_set<T_SRV_SUBJECT> unused_set;  // those of them not destroyed meanwhile
};
UnsubscribeBatch g_batch_state;
int g_batch_depth = 0;
UnsubscribeBatch *g_batch = nullptr;  // &g_batch_state while a batch is open

// The last subjects found by name, for publishers that send to the same subject message after
// message: looked up by the exact bytes of the name (a name written otherwise takes the table),
// good while no subject was created or destroyed since.  Only found subjects are kept.
struct FoundSubject {
  T_SRV_PROJECT project = nullptr;
  std::string name;
  T_SRV_SUBJECT subject = nullptr;
  uint64_t generation = 0;
};
std::array<FoundSubject, 8> g_found;
uint64_t g_subjects_generation = 1;

// The end of a batch for one table: it keeps its other subjects in their order.
void table_compact(T_PTR_ARY table, const std::unordered_set<T_SRV_SUBJECT> &leaving) {
  if (leaving.empty()) return;
  // A client of a few subjects leaving (thousands of clients going one by one) takes each of
  // its subjects out in one pass over the table: rebuilding the table of every client's subject
  // for each of them made their departures quadratic.
  constexpr size_t kFewLeaving = 8;
  if (leaving.size() <= kFewLeaving) {
    for (T_SRV_SUBJECT subject : leaving) {
      T_INT4 removed = 0;
      TutPtrAryRemoveAll(table, subject, &removed);
    }
    return;
  }
  std::vector<T_PTR> kept;
  kept.reserve(static_cast<size_t>(T_GPA_COUNT(table)));
  for (T_INT4 i = 0; i < T_GPA_COUNT(table); ++i) {
    T_PTR item = T_GPA_ITEM(table, i);
    if (leaving.count(static_cast<T_SRV_SUBJECT>(item)) == 0) kept.push_back(item);
  }
  TutPtrAryClear(table, nullptr, nullptr);
  for (T_PTR item : kept) TutPtrAryAppend(table, item, nullptr);
}

// The server group learns of this server's subscription of a subject; a server that has no
// other server in its group has nobody to tell.
void group_subscribe(T_SRV_SUBJECT subject, bool subscribe) {
  if (subject == nullptr || subject->app == nullptr) return;
  const char *self = TipcSubjectGetUnique();
  if (self == nullptr || *self == '\0') return;
  qs::ErrStateGuard keep;
  TsrvServerGroupServerSubscribe(self, subject->app->name, subject->name, subscribe ? T_TRUE : T_FALSE);
}

T_CB_TYPE create_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_DG_CREATE, "srv_dg_create", T_CB_GLOBAL_ONLY, T_CB_DIRECT);
}
T_CB_TYPE destroy_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_DG_DESTROY, "srv_dg_destroy", T_CB_GLOBALS_OK, T_CB_DIRECT);
}
T_CB_TYPE recv_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_DG_RECV, "srv_dg_recv", T_CB_GLOBALS_OK, T_CB_DIRECT);
}

// The callback list of a subject (or with NULL of its project) after the argument checks.
T_CB_LIST *cb_slot(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_CB_LIST T_SRV_SUBJECT_STRUCT::*own,
                   T_CB_LIST T_SRV_PROJECT_STRUCT::*shared) {
  if (project == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB_LIST *>(nullptr));
  if (subject == nullptr) return &(project->*shared);
  if (subject->app != project) return qs::fail(T_ERR_VAL_INVALID, static_cast<T_CB_LIST *>(nullptr));
  return &(subject->*own);
}

T_CB cb_create(T_CB_LIST *slot, T_CB_TYPE type, T_PTR owner, T_CB_FUNC func, T_PTR arg) {
  if (slot == nullptr || type == nullptr) return nullptr;
  if (*slot == nullptr) *slot = TutCbListCreate(type, owner);
  return TutCbListCbCreate(*slot, func, arg);
}

T_CB cb_lookup(T_CB_LIST *slot, T_CB_FUNC func, T_PTR arg) {
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<T_CB>(nullptr));
  return TutCbListCbLookup(*slot, func, arg);
}

// Whether the client receives `subject` through one of its subjects: the subject itself or a
// subject linked to it.  With `non_lb`, only through subjects for which it has load balancing
// off.
bool receives_through(T_SRV_CLIENT client, T_SRV_SUBJECT subject, bool non_lb) {
  auto check = [&](T_SRV_SUBJECT r) { return !non_lb || ary_contains(r->non_lb_client, client); };
  if (qs::hash_find(client->recv_table, subject->name) == subject && check(subject)) return true;
  for (T_INT4 i = 0; i < T_GPA_COUNT(subject->match_table); ++i) {
    auto r = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i));
    if (qs::hash_find(client->recv_table, r->name) == r && check(r)) return true;
  }
  return false;
}

}  // namespace

namespace qs::srv {

bool ary_contains(T_PTR_ARY ary, T_PTR item) {
  if (ary == nullptr) return false;
  for (T_INT4 i = 0; i < T_GPA_COUNT(ary); ++i)
    if (T_GPA_ITEM(ary, i) == item) return true;
  return false;
}

bool ary_add_once(T_PTR_ARY ary, T_PTR item) {
  if (ary == nullptr) return false;
  if (ary_contains(ary, item)) return true;
  return TutPtrAryAppend(ary, item, nullptr) == T_TRUE;
}

bool ary_remove(T_PTR_ARY ary, T_PTR item) {
  if (!ary_contains(ary, item)) return false;
  return TutPtrAryRemove(ary, item) == T_TRUE;
}

void client_subscribe(T_SRV_CLIENT client, const char *subject_name, T_BOOL lb_flag) {
  if (client == nullptr || client->app == nullptr || subject_name == nullptr) return;
  T_SRV_SUBJECT subject = TsrvSubjectLookup(client->app, subject_name);
  if (subject == nullptr) subject = TsrvSubjectCreate(client->app, subject_name);
  if (subject == nullptr) return;
  qs::ErrStateGuard keep;
  if (!TsrvSubjectClientSetSubscribe(subject, client, T_TRUE, lb_flag ? T_TRUE : T_FALSE)) TsrvSubjectDestroy(subject);
}

void client_unsubscribe_all(T_SRV_CLIENT client) {
  if (client == nullptr || client->recv_table == nullptr) return;
  qs::ErrStateGuard keep;
  RemovalBatch batch;
  // One walk of the table takes its entries; a callback of the removals may add some, which the
  // next walk takes.
  std::vector<std::pair<T_PTR, T_SRV_SUBJECT>> entries;
  while (TutHashGetSize(client->recv_table) > 0) {
    entries.clear();
    TutHashTraverse(
        client->recv_table,
        [](T_PTR key, T_PTR value, T_PTR arg) -> T_PTR {
          static_cast<std::vector<std::pair<T_PTR, T_SRV_SUBJECT>> *>(arg)->emplace_back(key,
                                                                                          static_cast<T_SRV_SUBJECT>(value));
          return nullptr;
        },
        &entries);
    for (const auto &[key, subject] : entries) {
      if (qs::hash_find(client->recv_table, key) != subject) continue;
      if (!TsrvSubjectClientSetSubscribe(subject, client, T_FALSE, T_TRUE)) {
        // Not a subject that lists the client: the entry alone goes.
        TutHashDelete(client->recv_table, key);
      }
    }
  }
}

void client_unsubscribe_names(T_SRV_CLIENT client, const std::string *first, const std::string *last) {
  if (client == nullptr || client->recv_table == nullptr) return;
  qs::ErrStateGuard keep;
  RemovalBatch batch;
  for (const std::string *name = first; name != last; ++name) {
    auto subject = static_cast<T_SRV_SUBJECT>(qs::hash_find(client->recv_table, const_cast<char *>(name->c_str())));
    if (subject != nullptr && !TsrvSubjectClientSetSubscribe(subject, client, T_FALSE, T_TRUE))
      TutHashDelete(client->recv_table, const_cast<char *>(name->c_str()));
  }
}

std::vector<std::string> client_subscriptions(T_SRV_CLIENT client) {
  std::vector<std::string> names;
  if (client == nullptr || client->recv_table == nullptr) return names;
  names.reserve(static_cast<size_t>(TutHashGetSize(client->recv_table)));
  qs::ErrStateGuard keep;
  TutHashTraverse(
      client->recv_table,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<T_SRV_SUBJECT>(value)->name);
        return nullptr;
      },
      &names);
  return names;
}

void subjects_changed() { ++g_subjects_generation; }

void removals_begin() {
  if (g_batch_depth++ == 0) g_batch = &g_batch_state;
}

void removals_end() {
  if (--g_batch_depth > 0) return;
  // What the batch holds is taken out first: the destructions may open a batch of their own.
  UnsubscribeBatch done;
  std::swap(done, g_batch_state);
  g_batch = nullptr;
  qs::ErrStateGuard keep;
  for (const auto &[table, leaving] : done.leaving) table_compact(table, leaving);
  for (T_SRV_SUBJECT subject : done.unused)
    if (done.unused_set.erase(subject) > 0) TsrvSubjectDestroy(subject);
}

void table_settle(T_PTR_ARY table) {
  if (g_batch == nullptr || table == nullptr) return;
  auto it = g_batch->leaving.find(table);
  if (it == g_batch->leaving.end()) return;
  table_compact(table, it->second);
  g_batch->leaving.erase(it);
}

void table_forget(T_PTR_ARY table) {
  if (g_batch != nullptr) g_batch->leaving.erase(table);
}

void table_add(T_PTR_ARY table, T_SRV_SUBJECT subject) {
  // A subject that left during the batch and comes back is still in the table.
  if (g_batch != nullptr) {
    auto it = g_batch->leaving.find(table);
    if (it != g_batch->leaving.end() && it->second.erase(subject) > 0) return;
  }
  TutPtrAryAppend(table, subject, nullptr);
}

void table_remove(T_PTR_ARY table, T_SRV_SUBJECT subject) {
  if (g_batch != nullptr) {
    g_batch->leaving[table].insert(subject);
    return;
  }
  ary_remove(table, subject);
}

void server_table_settle() { table_settle(TsrvServerSubscribeTable); }

void server_table_add(T_SRV_SUBJECT subject) { table_add(TsrvServerSubscribeTable, subject); }

void server_table_remove(T_SRV_SUBJECT subject) { table_remove(TsrvServerSubscribeTable, subject); }

void subject_release(T_SRV_SUBJECT subject) {
  if (g_batch != nullptr) {
    g_batch->unused.push_back(subject);
    g_batch->unused_set.insert(subject);
    return;
  }
  qs::ErrStateGuard keep;
  TsrvSubjectDestroy(subject);
}

void subject_unlist(T_SRV_SUBJECT subject) {
  // A subject destroyed during a batch leaves the tables it was leaving now, not at its end.
  if (g_batch != nullptr) {
    for (auto &[table, leaving] : g_batch->leaving)
      if (leaving.erase(subject) > 0) ary_remove(table, subject);
    g_batch->unused_set.erase(subject);
  }
  T_SRV_PROJECT project = subject->app;
  TsrvVerbose("Destroying subject <%s> in project <%s>.\n", subject->name, project->name);
  if (qs::hash_find(project->dg_table, subject->name) == subject) TutHashDelete(project->dg_table, subject->name);
  ++g_subjects_generation;
  if (qs::hash_find(project->wc_dg_table, subject->name) == subject) TutHashDelete(project->wc_dg_table, subject->name);
  subject_index_remove(subject);
  srvDgDestroyCbCall(subject);
}

void subject_free(T_SRV_SUBJECT subject, T_SRV_PROJECT project) {
  if (subject->destroy_cbs != nullptr) TutCbListDestroy(subject->destroy_cbs);
  if (subject->recv_cbs != nullptr) TutCbListDestroy(subject->recv_cbs);
  T_FREE(subject->name, "dg name");
  T_FREE(subject, "dg");
  qs::ErrStateGuard keep;
  TsrvProjectDestroy(project);
}

void cb_lists_call(T_CB_LIST own, T_CB_LIST shared, T_PTR object, T_CB_DATA data) {
  if (own != nullptr && shared != nullptr)
    TutCbMergeCall(own, shared, object, data);
  else if (own != nullptr)
    TutCbListCall(own, object, data);
  else if (shared != nullptr)
    TutCbListCall(shared, object, data);
}

bool subject_has_wildcard(const char *name) {
  return name != nullptr && (std::strchr(name, '*') != nullptr || std::strstr(name, "...") != nullptr);
}

// Asked for every message a client publishes, with the length its caller needed as well.
T_SRV_SUBJECT subject_lookup(T_SRV_PROJECT project, const char *name, size_t length) {
  FoundSubject &f = g_found[(length ^ static_cast<unsigned char>(length > 0 ? name[length - 1] : 0)) % g_found.size()];
  if (f.generation == g_subjects_generation && f.project == project && f.name.size() == length &&
      std::memcmp(f.name.data(), name, length) == 0)
    return f.subject;
  auto subject = static_cast<T_SRV_SUBJECT>(qs::hash_find(project->dg_table, const_cast<char *>(name)));
  if (subject != nullptr) {
    f.project = project;
    f.name.assign(name, length);
    f.subject = subject;
    f.generation = g_subjects_generation;
  }
  return subject;
}

}  // namespace qs::srv

extern "C" {

T_SRV_SUBJECT TsrvSubjectCreate(T_SRV_PROJECT project, T_CONST_STR name) {
  if (const auto other = qs::srv::kind().subject_create) return other(project, name);
  if (project == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SUBJECT>(nullptr));
  if (qs::hash_find(project->dg_table, const_cast<char *>(name)) != nullptr)
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_SRV_SUBJECT>(nullptr));
  TsrvVerbose("Creating subject <%s> in project <%s>.\n", name, project->name);
  auto subject = static_cast<T_SRV_SUBJECT>(T_CALLOC(sizeof(T_SRV_SUBJECT_STRUCT), "dg"));
  subject->name = TutStrDup(name);
  subject->app = project;
  subject->server_subscribe_table = new_ary();
  subject->recv_table = new_ary();
  subject->wacl_recv_table = new_ary();
  subject->match_table = new_ary();
  subject->wc_server_table = new_ary();
  subject->wc_client_table = new_ary();
  subject->wc_wacl_table = new_ary();
  subject->non_lb_client = new_ary();
  subject->non_lb_wacl = new_ary();
  subject->wc_non_lb_client = new_ary();
  subject->wc_non_lb_wacl = new_ary();
  subject->gmd_publish_time = 0.0;
  subject->lb_cursor = -1;
  const bool wildcard = qs::srv::subject_has_wildcard(name);
  // A wildcard subject may match any subject; a plain one only wildcard subjects.  The index
  // offers those that may match, the matcher decides.
  std::vector<T_SRV_SUBJECT> candidates;
  qs::srv::subject_index_candidates(project, name, candidates);
  qs::ErrStateGuard keep;
  const qs::ipc::SubjectMatcher matcher(subject->name);
  for (T_SRV_SUBJECT other : candidates) {
    if (!wildcard && !qs::srv::subject_has_wildcard(other->name)) continue;
    if (matcher.matches(other->name)) {
      TutPtrAryAppend(subject->match_table, other, nullptr);
      TutPtrAryAppend(other->match_table, subject, nullptr);
      srvSubjectWildcardCacheCreate(subject, other);
    }
  }
  TutHashInsert(project->dg_table, subject->name, subject);
  ++g_subjects_generation;
  if (wildcard) TutHashInsert(project->wc_dg_table, subject->name, subject);
  qs::srv::subject_index_add(subject);
  srvDgCreateCbCall(subject);
  return subject;
}

T_BOOL srvSubjectWildcardCacheCreate(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked) {
  if (subject == nullptr || linked == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  bool ok = add_all(subject->wc_client_table, linked->recv_table);
  ok = add_all(subject->wc_wacl_table, linked->wacl_recv_table) && ok;
  ok = add_all(subject->wc_server_table, linked->server_subscribe_table) && ok;
  ok = add_all(subject->wc_non_lb_client, linked->non_lb_client) && ok;
  ok = add_all(subject->wc_non_lb_wacl, linked->non_lb_wacl) && ok;
  return ok ? T_TRUE : T_FALSE;
}

T_BOOL TsrvSubjectDestroy(T_SRV_SUBJECT subject) {
  if (const auto other = qs::srv::kind().subject_destroy) return other(subject);
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (T_GPA_COUNT(subject->recv_table) > 0 || T_GPA_COUNT(subject->server_subscribe_table) > 0 ||
      subject->subscribe_flag || T_GPA_COUNT(subject->wacl_recv_table) > 0 ||
      (subject->gmd_recv_table != nullptr && T_GPA_COUNT(subject->gmd_recv_table) > 0) || subject->server_subscribe ||
      subject->gmd_init_table != nullptr)
    return qs::fail(T_ERR_IN_USE, T_FALSE);
  T_SRV_PROJECT project = subject->app;
  qs::srv::subject_unlist(subject);
  free_ary(subject->recv_table);
  free_ary(subject->wacl_recv_table);
  free_ary(subject->gmd_sender_servers);
  if (subject->gmd_recv_table != nullptr) {
    free_ary(subject->gmd_recv_table);
    ary_remove(TsrvGmdSubjectPublishTable, subject);
  }
  free_ary(subject->gmd_init_table);
  for (T_INT4 i = 0; i < T_GPA_COUNT(subject->match_table); ++i)
    ary_remove(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i))->match_table, subject);
  for (T_PTR_ARY *ary : {&subject->match_table, &subject->wc_server_table, &subject->wc_client_table,
                         &subject->wc_wacl_table, &subject->wc_non_lb_client, &subject->wc_non_lb_wacl,
                         &subject->non_lb_client, &subject->non_lb_wacl, &subject->server_subscribe_table})
    free_ary(*ary);
  qs::srv::subject_free(subject, project);
  return T_TRUE;
}

T_SRV_SUBJECT TsrvSubjectLookup(T_SRV_PROJECT project, T_CONST_STR name) {
  if (project == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_SUBJECT>(nullptr));
  return qs::srv::subject_lookup(project, name, std::strlen(name));
}

T_PTR TsrvSubjectTraverse(T_SRV_PROJECT project, T_SRV_SUBJECT_TRAV_FUNC func, T_PTR arg) {
  if (project == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  struct Trav {
    T_SRV_SUBJECT_TRAV_FUNC func;
    T_PTR arg;
  } trav{func, arg};
  T_PTR result = TutHashTraverse(
      project->dg_table,
      [](T_PTR key, T_PTR value, T_PTR a) -> T_PTR {
        auto *t = static_cast<Trav *>(a);
        return t->func(static_cast<T_STR>(key), static_cast<T_SRV_SUBJECT>(value), t->arg);
      },
      &trav);
  if (result == nullptr) return qs::fail(T_ERR_END_OF_TRAVERSAL, static_cast<T_PTR>(nullptr));
  return result;
}

T_BOOL TsrvSubjectGetName(T_SRV_SUBJECT subject, T_STR *name_return) {
  if (subject == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = subject->name;
  return T_TRUE;
}

T_BOOL TsrvSubjectGetProject(T_SRV_SUBJECT subject, T_SRV_PROJECT *project_return) {
  if (subject == nullptr || project_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *project_return = subject->app;
  return T_TRUE;
}

T_BOOL TsrvSubjectWildcardTraverse(T_SRV_SUBJECT subject, T_SRV_SUBJECT_WC_TRAV_FUNC func, T_SRV_CLIENT client,
                                   T_SRV_WACL wacl, T_SRV_SERVER server, T_PTR arg) {
  if (subject == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  int given = (client != nullptr) + (wacl != nullptr) + (server != nullptr);
  if (given > 1) return T_FALSE;
  if (given == 0) return T_TRUE;
  T_PTR object = client != nullptr ? static_cast<T_PTR>(client)
                 : wacl != nullptr ? static_cast<T_PTR>(wacl)
                                   : static_cast<T_PTR>(server);
  if (!func(subject, subject, object, arg)) return T_FALSE;
  // A traversal function may not change the links, so the count stays.
  for (T_INT4 i = 0; i < T_GPA_COUNT(subject->match_table); ++i)
    if (!func(subject, static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i)), object, arg)) return T_FALSE;
  return T_TRUE;
}

T_BOOL srvSubjectWcAddClientLbTf(T_SRV_SUBJECT, T_SRV_SUBJECT linked, T_PTR client, T_PTR) {
  return ary_add_once(linked->wc_non_lb_client, client) ? T_TRUE : T_FALSE;
}

T_BOOL srvSubjectWildcardAddClientTf(T_SRV_SUBJECT, T_SRV_SUBJECT linked, T_PTR object, T_PTR announced) {
  auto client = static_cast<T_SRV_CLIENT>(object);
  if (!ary_add_once(linked->wc_client_table, client)) return T_FALSE;
  const T_BOOL lb = ary_contains(linked->wc_non_lb_client, client) ? T_FALSE : T_TRUE;
  T_SRV_PROJECT project = linked->app;
  // Servers that publish guaranteed messages to the subject learn of the new receiver unless
  // the server's new subscription told them already.
  if (announced == nullptr && linked->gmd_sender_servers != nullptr)
    TsrvServerSrvGmdClientSubjectSetSubscribe(project->name, linked->name, client->name, client->disconnect_mode, lb, 0,
                                              T_TRUE, linked->gmd_sender_servers);
  if (linked->gmd_recv_table != nullptr) {
    qs::ErrStateGuard keep;
    T_SRV_GMD_CLIENT record = TsrvGmdClientCreate(client->name, client->disconnect_mode, project, nullptr, 0);
    if (record != nullptr) TsrvGmdClientSubjectSetSubscribe(record, linked, lb, T_TRUE);
  }
  return T_TRUE;
}

T_BOOL srvSubjectWildcardRemoveClientTf(T_SRV_SUBJECT, T_SRV_SUBJECT linked, T_PTR object, T_PTR) {
  auto client = static_cast<T_SRV_CLIENT>(object);
  if (receives_through(client, linked, false)) {
    // Still a receiver through another subject; but its load-balancing exemption holds only
    // while a subject it receives with load balancing off is left.
    if (!receives_through(client, linked, true)) ary_remove(linked->wc_non_lb_client, client);
    return T_TRUE;
  }
  if (!ary_remove(linked->wc_client_table, client)) return T_FALSE;
  ary_remove(linked->wc_non_lb_client, client);
  // A client that is going away settles its receiver record itself (warm or ended).
  if (client->destroy_flag) return T_TRUE;
  T_SRV_PROJECT project = linked->app;
  {
    qs::ErrStateGuard keep;
    if (T_SRV_GMD_CLIENT record = TsrvGmdClientLookup(project, client->name))
      TsrvGmdClientSubjectSetSubscribe(record, linked, T_TRUE, T_FALSE);
  }
  if (linked->gmd_sender_servers != nullptr)
    TsrvServerSrvGmdClientSubjectSetSubscribe(project->name, linked->name, client->name, client->disconnect_mode, T_TRUE,
                                              0, T_FALSE, linked->gmd_sender_servers);
  return T_TRUE;
}

T_BOOL srvSubjectWildcardAddServerTf(T_SRV_SUBJECT, T_SRV_SUBJECT linked, T_PTR server, T_PTR) {
  return ary_add_once(linked->wc_server_table, server) ? T_TRUE : T_FALSE;
}

T_BOOL srvSubjectWildcardRemoveServerTf(T_SRV_SUBJECT subject, T_SRV_SUBJECT linked, T_PTR object, T_PTR) {
  auto server = static_cast<T_SRV_SERVER>(object);
  // The server still receives `linked` through another subject it subscribes: `linked` itself
  // or one linked to it.  Asked of those subjects' short lists of servers, not of the server's
  // list of every subject it subscribes (a walk of that for each of many unsubscriptions made
  // them quadratic, and inside a batch of removals it may still hold the subjects that leave).
  auto subscribes = [&](T_SRV_SUBJECT other) {
    return other != subject && ary_contains(other->server_subscribe_table, server);
  };
  if (subscribes(linked)) return T_TRUE;
  for (T_INT4 i = 0; i < T_GPA_COUNT(linked->match_table); ++i)
    if (subscribes(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(linked->match_table, i)))) return T_TRUE;
  ary_remove(linked->wc_server_table, server);
  return T_TRUE;
}

T_BOOL TsrvSubjectClientSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_BOOL recv_flag, T_BOOL lb_flag) {
  if (const auto other = qs::srv::kind().subject_client_set_subscribe) return other(subject, client, recv_flag);
  if (subject == nullptr || client == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if ((recv_flag != T_TRUE && recv_flag != T_FALSE) || client->app != subject->app || client->recv_table == nullptr)
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_SRV_PROJECT project = subject->app;
  const bool receiving = qs::hash_find(client->recv_table, subject->name) == subject;
  if (recv_flag) {
    if (receiving) {
      TsrvVerbose("Client <%s> is already receiving subject <%s>!\n", qs::srv::peer_text(client->name).c_str(),
                  subject->name);
      return T_FALSE;
    }
    TsrvVerbose("Client <%s> has started receiving subject <%s> in project <%s>.\n",
                qs::srv::peer_text(client->name).c_str(), subject->name, project->name);
    TutHashInsert(client->recv_table, subject->name, subject);
    TutPtrAryAppend(subject->recv_table, client, nullptr);
    if (!lb_flag) {
      TutPtrAryAppend(subject->non_lb_client, client, nullptr);
      [[maybe_unused]] T_BOOL ok =
          TsrvSubjectWildcardTraverse(subject, srvSubjectWcAddClientLbTf, client, nullptr, nullptr, nullptr);
      QS_EXPECT(ok, "TsrvSubjectWildcardTraverse(srvSubjectWcAddClientLbTf)");
    }
    T_BOOL announced = TsrvSubjectServerSetSubscribe(subject, client, nullptr, T_TRUE);
    [[maybe_unused]] T_BOOL ok = TsrvSubjectWildcardTraverse(subject, srvSubjectWildcardAddClientTf, client, nullptr,
                                                             nullptr, reinterpret_cast<T_PTR>(static_cast<intptr_t>(announced)));
    QS_EXPECT(ok, "TsrvSubjectWildcardTraverse(srvSubjectWildcardAddClientTf)");
    srvSubjectSubscribeCbCall(subject, client, T_TRUE);
    TsrvClientSubscribeCbCall(client, subject, T_TRUE);
    return T_TRUE;
  }
  if (!receiving) {
    TsrvVerbose("Client <%s> is not receiving subject <%s>!\n", qs::srv::peer_text(client->name).c_str(),
                subject->name);
    return T_FALSE;
  }
  TsrvVerbose("Client <%s> has stopped receiving subject <%s> in project <%s>.\n",
              qs::srv::peer_text(client->name).c_str(), subject->name, project->name);
  TutHashDelete(client->recv_table, subject->name);
  ary_remove(subject->recv_table, client);
  ary_remove(subject->non_lb_client, client);
  [[maybe_unused]] T_BOOL ok =
      TsrvSubjectWildcardTraverse(subject, srvSubjectWildcardRemoveClientTf, client, nullptr, nullptr, nullptr);
  QS_EXPECT(ok, "TsrvSubjectWildcardTraverse(srvSubjectWildcardRemoveClientTf)");
  // A warm client that is going away keeps the subscription through its warm record, which
  // exists by then.
  if (!(client->disconnect_mode == 1 && client->destroy_flag && qs::hash_find(project->wacl_table, client->name) != nullptr))
    TsrvSubjectServerSetSubscribe(subject, client, nullptr, T_FALSE);
  TsrvClientSubscribeCbCall(client, subject, T_FALSE);
  srvSubjectSubscribeCbCall(subject, client, T_FALSE);
  qs::srv::subject_release(subject);
  return T_TRUE;
}

T_BOOL TsrvSubjectServerSetSubscribe(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_SRV_WACL wacl,
                                     T_BOOL subscribe_flag) {
  if (const auto other = qs::srv::kind().subject_server_set_subscribe) return other(subject, client, wacl, subscribe_flag);
  if (subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (subscribe_flag != T_TRUE && subscribe_flag != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const bool own = client == nullptr && wacl == nullptr;
  const bool wildcard = qs::srv::subject_has_wildcard(subject->name);
  // The server's own subscription (an operator's) is marked apart from its clients', so that
  // the group subscription ends only when neither is left.
  if (subscribe_flag) {
    if (own) {
      if (subject->server_subscribe) return T_FALSE;
      subject->server_subscribe = T_TRUE;
    }
    if (subject->subscribe_flag) return T_FALSE;
    qs::srv::server_table_add(subject);
    subject->subscribe_flag = T_TRUE;
    if (!wildcard && linked_subscribed(subject, nullptr)) return T_FALSE;
    TsrvVerbose("Creating server subscribe for subject <%s>.\n", subject->name);
    group_subscribe(subject, true);
    return T_TRUE;
  }
  if (own) {
    if (!subject->server_subscribe) return T_FALSE;
    subject->server_subscribe = T_FALSE;
  }
  if (!subject->subscribe_flag) return T_FALSE;
  if (T_GPA_COUNT(subject->recv_table) > 0 || T_GPA_COUNT(subject->wacl_recv_table) > 0) return T_FALSE;
  if (subject->server_subscribe) return T_FALSE;
  qs::srv::server_table_remove(subject);
  subject->subscribe_flag = T_FALSE;
  if (wildcard) {
    TsrvVerbose("Destroying server subscribe for subject <%s>.\n", subject->name);
    group_subscribe(subject, false);
    for (T_INT4 i = 0; i < T_GPA_COUNT(subject->match_table); ++i) {
      auto p = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i));
      if (qs::srv::subject_has_wildcard(p->name) || !p->subscribe_flag || linked_subscribed(p, subject)) continue;
      TsrvVerbose("Creating server subscribe for subject <%s>, because covering subscribe <%s> was removed.\n",
                  p->name, subject->name);
      group_subscribe(p, true);
    }
    srvSubjectCheckGmdWatchFloat(subject);
    return T_TRUE;
  }
  if (linked_subscribed(subject, nullptr)) return T_FALSE;
  TsrvVerbose("Destroying server subscribe for subject <%s>.\n", subject->name);
  group_subscribe(subject, false);
  srvSubjectCheckGmdWatchFloat(subject);
  return T_TRUE;
}

T_BOOL srvSubjectCheckGmdWatch(T_SRV_SUBJECT subject) {
  if (subject == nullptr) return T_FALSE;
  return subject->gmd_sender_servers != nullptr && !subject->subscribe_flag && !linked_subscribed(subject, nullptr)
             ? T_TRUE
             : T_FALSE;
}

void srvSubjectCheckGmdWatchFloat(T_SRV_SUBJECT subject) {
  if (subject == nullptr) return;
  if (srvSubjectCheckGmdWatch(subject)) free_ary(subject->gmd_sender_servers);
  // A destroyed linked subject leaves the table, so the scan goes from the end.
  for (T_INT4 i = T_GPA_COUNT(subject->match_table); i-- > 0;) {
    if (i >= T_GPA_COUNT(subject->match_table)) continue;
    auto linked = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i));
    if (!srvSubjectCheckGmdWatch(linked)) continue;
    free_ary(linked->gmd_sender_servers);
    qs::ErrStateGuard keep;
    TsrvSubjectDestroy(linked);
  }
}

T_BOOL TsrvSubjectGmdPublishingServers(T_SRV_SUBJECT subject, T_PTR_ARY list) {
  if (subject == nullptr || list == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  add_all(list, subject->gmd_sender_servers);
  for (T_INT4 i = 0; i < T_GPA_COUNT(subject->match_table); ++i)
    add_all(list, static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(subject->match_table, i))->gmd_sender_servers);
  return T_TRUE;
}

T_BOOL TsrvSubjectMatch(T_SRV_PROJECT project, T_CONST_STR name, T_HASH_TABLE table) {
  if (project == nullptr || name == nullptr || table == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  const bool wildcard = qs::srv::subject_has_wildcard(name);
  if (!wildcard) {
    T_SRV_SUBJECT exact = static_cast<T_SRV_SUBJECT>(qs::hash_find(project->dg_table, const_cast<char *>(name)));
    if (exact != nullptr && qs::hash_find(table, exact) == nullptr) TutHashInsert(table, exact, exact);
  }
  // For a wildcard name every subject it matches, for a plain one the wildcard subjects.
  std::vector<T_SRV_SUBJECT> candidates;
  qs::srv::subject_index_candidates(project, name, candidates);
  const qs::ipc::SubjectMatcher matcher(name);
  for (T_SRV_SUBJECT subject : candidates) {
    if (!wildcard && !qs::srv::subject_has_wildcard(subject->name)) continue;
    if (qs::hash_find(table, subject) == nullptr && matcher.matches(subject->name, true))
      TutHashInsert(table, subject, subject);
  }
  return T_TRUE;
}

T_CB TsrvSubjectCreateCbCreate(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg) {
  if (project == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return cb_create(&project->dg_create_cbs, create_type(), project, func, arg);
}

T_CB TsrvSubjectCreateCbLookup(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg) {
  if (project == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return cb_lookup(&project->dg_create_cbs, func, arg);
}

T_CB TsrvSubjectDestroyCbCreate(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg) {
  T_CB_LIST *slot =
      cb_slot(project, subject, func, &T_SRV_SUBJECT_STRUCT::destroy_cbs, &T_SRV_PROJECT_STRUCT::dg_destroy_cbs);
  if (slot == nullptr) return nullptr;
  return cb_create(slot, destroy_type(), subject != nullptr ? static_cast<T_PTR>(subject) : project, func, arg);
}

T_CB TsrvSubjectDestroyCbLookup(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg) {
  return cb_lookup(
      cb_slot(project, subject, func, &T_SRV_SUBJECT_STRUCT::destroy_cbs, &T_SRV_PROJECT_STRUCT::dg_destroy_cbs), func,
      arg);
}

T_CB TsrvSubjectSubscribeCbCreate(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg) {
  T_CB_LIST *slot = cb_slot(project, subject, func, &T_SRV_SUBJECT_STRUCT::recv_cbs, &T_SRV_PROJECT_STRUCT::dg_recv_cbs);
  if (slot == nullptr) return nullptr;
  return cb_create(slot, recv_type(), subject != nullptr ? static_cast<T_PTR>(subject) : project, func, arg);
}

T_CB TsrvSubjectSubscribeCbLookup(T_SRV_PROJECT project, T_SRV_SUBJECT subject, T_CB_FUNC func, T_PTR arg) {
  return cb_lookup(cb_slot(project, subject, func, &T_SRV_SUBJECT_STRUCT::recv_cbs, &T_SRV_PROJECT_STRUCT::dg_recv_cbs),
                   func, arg);
}

void srvDgCreateCbCall(T_SRV_SUBJECT subject) {
  if (subject == nullptr || subject->app->dg_create_cbs == nullptr) return;
  T_SRV_CB_DATA_STRUCT data{nullptr};
  TutCbListCall(subject->app->dg_create_cbs, subject, reinterpret_cast<T_CB_DATA>(&data));
}

void srvDgDestroyCbCall(T_SRV_SUBJECT subject) {
  if (subject == nullptr || TutCbTypeNumLookup(T_CB_TYPE_SRV_DG_DESTROY) == nullptr) return;
  T_SRV_CB_DATA_STRUCT data{nullptr};
  qs::srv::cb_lists_call(subject->destroy_cbs, subject->app->dg_destroy_cbs, subject, reinterpret_cast<T_CB_DATA>(&data));
}

void srvSubjectSubscribeCbCall(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_BOOL recv_flag) {
  if (subject == nullptr || TutCbTypeNumLookup(T_CB_TYPE_SRV_DG_RECV) == nullptr) return;
  T_SRV_SUBJECT_SUBSCRIBE_CB_DATA_STRUCT data{nullptr, client, recv_flag};
  qs::srv::cb_lists_call(subject->recv_cbs, subject->app->dg_recv_cbs, subject, reinterpret_cast<T_CB_DATA>(&data));
}

}  // extern "C"
