// Projects: created on demand, destroyed when nothing uses them.
#include <string>
#include <unordered_map>

#include "internal.h"

namespace {

// A null table counts as empty, so callers need no null test of their own.
bool has_entries(T_HASH_TABLE table) { return table != nullptr && TutHashGetSize(table) > 0; }

// The output function travels in the traversal's single pointer argument and is cast back here.
// The key is the name, so the value is ignored.
T_PTR print_name_line(T_PTR key, T_PTR /*value*/, T_PTR arg) {
  reinterpret_cast<T_OUT_FUNC>(arg)("  <%s>\n", static_cast<const char *>(key));
  return nullptr;
}

void print_names(T_HASH_TABLE table, T_OUT_FUNC out) {
  qs::ErrStateGuard keep;
  TutHashTraverse(table, print_name_line, reinterpret_cast<T_PTR>(out));
}

// The server's own subject print: its head, every list it keeps, its callbacks.
void print_server_subject(T_SRV_SUBJECT s, T_OUT_FUNC out) {
  using namespace qs::srv::print;
  subject_head(s, out);
  // Each list goes with the name function for its own record type. The entries are untyped and the
  // functions cast without checking, so a wrong pairing would read one struct as another.
  members(out, "    server_subscribe_table\n", s->server_subscribe_table, server_name);
  members(out, "    recv_table\n", s->recv_table, client_name);
  members(out, "    wacl_recv_table\n", s->wacl_recv_table, wacl_name);
  members(out, "    gmd_recv_table\n", s->gmd_recv_table, gmd_client_name);
  members(out, "    gmd_init_table\n", s->gmd_init_table, client_name);
  members(out, "    gmd_sender_servers\n", s->gmd_sender_servers, server_name);
  members(out, "    match_table\n", s->match_table, subject_name);
  members(out, "    wc_client_table\n", s->wc_client_table, client_name);
  members(out, "    wc_wacl_table\n", s->wc_wacl_table, wacl_name);
  members(out, "    wc_server_table\n", s->wc_server_table, server_name);
  members(out, "    non_lb_client\n", s->non_lb_client, client_name);
  members(out, "    non_lb_wacl\n", s->non_lb_wacl, wacl_name);
  members(out, "    wc_non_lb_client\n", s->wc_non_lb_client, client_name);
  members(out, "    wc_non_lb_wacl\n", s->wc_non_lb_wacl, wacl_name);
  subject_callbacks(s, out);
}

// Carries two functions through the one pointer a traversal passes on. It lives on the caller's
// stack, which is enough because the traversal ends before the caller returns.
struct PrintArgs {
  T_OUT_FUNC out;
  qs::srv::print::SubjectPrint subject;
};

T_PTR print_subject(T_PTR, T_PTR value, T_PTR arg) {
  auto args = static_cast<const PrintArgs *>(arg);
  args->subject(static_cast<T_SRV_SUBJECT>(value), args->out);
  return nullptr;
}

void print_cb_count(T_OUT_FUNC out, T_CB_LIST list, const char *what) {
  T_INT4 n = qs::ipc::cb_list_count(list);
  if (n > 0)
    out("num global %s callbacks = %d\n", what, static_cast<int>(n));
  else
    out("no global %s callbacks\n", what);
}

// The type is ensured on demand, when a callback is registered. It is global only: a project does
// not exist before its creation, so there is no object to attach a callback to.
T_CB_TYPE create_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_APP_CREATE, "srv_app_create", T_CB_GLOBAL_ONLY, T_CB_INDIRECT);
}

// Unlike creation, destruction can be watched for one project or, with a null project, for all of
// them.
T_CB_TYPE destroy_type() {
  return qs::cb_type_ensure(T_CB_TYPE_SRV_APP_DESTROY, "srv_app_destroy", T_CB_GLOBALS_OK, T_CB_INDIRECT);
}

}  // namespace

namespace qs::srv {

uint64_t g_client_names_generation = 1;
uint64_t g_receivers_generation = 1;

namespace {
// The project the last lookup found: messages from other servers name their project each, and
// they mostly name the same one.  Dropped when that project is destroyed.
T_SRV_PROJECT g_last_project = nullptr;
}  // namespace


}  // namespace qs::srv

extern "C" {

// A name already in the table fails with T_ERR_ALREADY_EXISTS rather than returning the existing
// project. The globals are initialised before the table is searched.
T_SRV_PROJECT TsrvProjectCreate(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_PROJECT>(nullptr));
  srvInitGlobals();
  if (qs::hash_find(TsrvProjectTable, const_cast<char *>(name)) != nullptr)
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_SRV_PROJECT>(nullptr));
  TsrvVerbose("Creating project named <%s>.\n", name);
  auto project = static_cast<T_SRV_PROJECT>(T_CALLOC(sizeof(T_SRV_PROJECT_STRUCT), "app"));
  // The project owns this copy, and the same string is handed to the table as the key. The entry
  // must therefore leave the table before the name is freed.
  project->name = TutStrDup(name);
  project->client_table = qs::srv::name_table();
  project->wacl_table = qs::srv::name_table();
  project->dg_table = qs::srv::name_table();
  project->wc_dg_table = qs::srv::name_table();
  project->mon_ref_count = 0;
  TutHashInsert(TsrvProjectTable, project->name, project);
  // Runs after the insertion, so a callback can already find the project by name.
  srvAppCreateCbCall(project);
  return project;
}

// Refusal with T_ERR_IN_USE is an ordinary outcome: removing a client or dropping a monitor
// reference tries this each time. With two clients and no other use, the first removal leaves one
// entry and is refused here, and the second empties the table and frees the project.
T_BOOL TsrvProjectDestroy(T_SRV_PROJECT project) {
  if (project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (has_entries(project->client_table) || has_entries(project->wacl_table) || has_entries(project->dg_table) ||
      project->mon_ref_count >= 1)
    return qs::fail(T_ERR_IN_USE, T_FALSE);
  TsrvVerbose("Destroying project <%s>.\n", project->name);
  // The entry goes only if the name still leads to this very record. It goes before the callbacks
  // run, so they no longer find the project by name.
  if (TsrvProjectTable != nullptr && qs::hash_find(TsrvProjectTable, project->name) == project)
    TutHashDelete(TsrvProjectTable, project->name);
  // A stale pointer here would make the next lookup read a freed name. Lookups remember only what
  // the table holds, so a callback below cannot bring this project back.
  if (qs::srv::g_last_project == project) qs::srv::g_last_project = nullptr;
  // The callbacks still see a whole project: its name, tables and callback lists are freed only
  // afterwards. The callbacks registered for this project are cleared after they have had their
  // call.
  srvAppDestroyCbCall(project);
  TutCbTypeNumObjClear(T_CB_TYPE_SRV_APP_DESTROY, project);
  TutHashDestroy(project->client_table, nullptr, nullptr);
  TutHashDestroy(project->wacl_table, nullptr, nullptr);
  TutHashDestroy(project->dg_table, nullptr, nullptr);
  TutHashDestroy(project->wc_dg_table, nullptr, nullptr);
  for (T_CB_LIST list : {project->dg_create_cbs, project->dg_destroy_cbs, project->dg_recv_cbs, project->client_recv_cbs})
    if (list != nullptr) TutCbListDestroy(list);
  T_FREE(project->name, "app name");
  T_FREE(project, "app");
  return T_TRUE;
}

// A miss leaves the remembered project in place. Looking up A, A, B, A searches the table for the
// first, third and fourth calls; only the second is answered from memory.
T_SRV_PROJECT TsrvProjectLookup(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_PROJECT>(nullptr));
  // The table's names compare without case, as TutStrCmpi does.
  T_SRV_PROJECT &last = qs::srv::g_last_project;
  if (last != nullptr && TutStrCmpi(last->name, name) == 0) return last;
  auto found = static_cast<T_SRV_PROJECT>(qs::hash_find(TsrvProjectTable, const_cast<char *>(name)));
  if (found != nullptr) last = found;
  return found;
}

// Returns what the table's traversal returns. A table that does not exist yet is reported as the
// end of the traversal, not as a bad argument.
T_PTR TsrvProjectTraverse(T_SRV_PROJECT_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  if (TsrvProjectTable == nullptr) return qs::fail(T_ERR_END_OF_TRAVERSAL, static_cast<T_PTR>(nullptr));
  // The table's callback is untyped and the lambda captures nothing, so that it converts to a
  // plain function pointer. The caller's function and argument reach it through this struct.
  struct Trav {
    T_SRV_PROJECT_TRAV_FUNC func;
    T_PTR arg;
  } trav{func, arg};
  return TutHashTraverse(
      TsrvProjectTable,
      [](T_PTR key, T_PTR value, T_PTR a) -> T_PTR {
        auto *t = static_cast<Trav *>(a);
        return t->func(static_cast<T_STR>(key), static_cast<T_SRV_PROJECT>(value), t->arg);
      },
      &trav);
}

// Hands out the project's own string, not a copy: the caller must not free it or use it after the
// project is destroyed.
T_BOOL TsrvProjectGetName(T_SRV_PROJECT project, T_STR *name_return) {
  if (project == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = project->name;
  return T_TRUE;
}

}  // extern "C"

namespace {

// The clients of each project by the key of their names: a name in use is found however it is
// spelled.
std::unordered_map<T_SRV_PROJECT, std::unordered_map<std::string, T_SRV_CLIENT>> &keyed_clients() {
  // The outer key is the project's address. An entry must be gone before its project is freed, or
  // a later project at the same address would inherit its clients.
  static std::unordered_map<T_SRV_PROJECT, std::unordered_map<std::string, T_SRV_CLIENT>> map;
  return map;
}

}  // namespace

namespace qs::srv {

// Searches with find and not with the index operator, so asking about a project without clients
// adds no empty entry. Null arguments simply find nothing and set no error here.
T_SRV_CLIENT client_holding(T_SRV_PROJECT project, const char *name) {
  if (project == nullptr || name == nullptr) return nullptr;
  auto it = keyed_clients().find(project);
  if (it == keyed_clients().end()) return nullptr;
  auto found = it->second.find(client_key(name));
  return found != it->second.end() ? found->second : nullptr;
}

// The key is worked out once for all projects. If several hold the name, which client comes back
// is unspecified, since the map has no order.
T_SRV_CLIENT client_holding_anywhere(const char *name) {
  if (name == nullptr) return nullptr;
  const std::string key = client_key(name);
  for (auto &[project, clients] : keyed_clients()) {
    auto found = clients.find(key);
    if (found != clients.end()) return found->second;
  }
  return nullptr;
}

}  // namespace qs::srv

extern "C" {

T_SRV_CLIENT TsrvProjectClientLookup(T_SRV_PROJECT project, T_CONST_STR name) {
  if (project == nullptr || name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_SRV_CLIENT>(nullptr));
  return static_cast<T_SRV_CLIENT>(qs::hash_find(project->client_table, const_cast<char *>(name)));
}

// A client must pass two tests: its name is not in the project's table, and its key is not taken
// by another spelling. Both come before the table changes, so a refused client leaves it as it was
// and keeps its own app pointer.
T_BOOL TsrvProjectClientAdd(T_SRV_PROJECT project, T_SRV_CLIENT client) {
  if (project == nullptr || client == nullptr || client->name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (qs::hash_find(project->client_table, client->name) != nullptr) return T_FALSE;
  auto &keyed = keyed_clients()[project];
  if (!keyed.emplace(qs::srv::client_key(client->name), client).second) {
    if (keyed.empty()) keyed_clients().erase(project);
    return T_FALSE;
  }
  TsrvVerbose("Adding client <%s> to project <%s>.\n", qs::srv::peer_text(client->name).c_str(), project->name);
  TutHashInsert(project->client_table, client->name, client);
  qs::srv::client_names_changed();
  client->app = project;
  return T_TRUE;
}

// May destroy the project when its last client leaves, so callers must not touch the project
// afterwards. The client itself is not freed, and its name must be the one it was added under,
// since both indexes are searched by it.
T_BOOL TsrvProjectClientRemove(T_SRV_PROJECT project, T_SRV_CLIENT client) {
  if (project == nullptr || client == nullptr || client->name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Only the record itself leaves: another client that holds the name stays in the project.
  if (qs::hash_find(project->client_table, client->name) != client) return T_FALSE;
  TsrvVerbose("Removing client <%s> from project <%s>.\n", qs::srv::peer_text(client->name).c_str(), project->name);
  TutHashDelete(project->client_table, client->name);
  if (auto keyed = keyed_clients().find(project); keyed != keyed_clients().end()) {
    auto entry = keyed->second.find(qs::srv::client_key(client->name));
    if (entry != keyed->second.end() && entry->second == client) keyed->second.erase(entry);
    // Dropping the empty inner map here keeps the project's address out of the index before the
    // project can be freed below.
    if (keyed->second.empty()) keyed_clients().erase(keyed);
  }
  qs::srv::client_names_changed();
  // Cleared before the attempt to destroy, so the client never points at a freed project.
  client->app = nullptr;
  qs::ErrStateGuard keep;
  TsrvProjectDestroy(project);
  return T_TRUE;
}

// A count of one or more keeps the project alive even with empty tables, so each increment needs
// its matching decrement.
T_BOOL TsrvProjectIncrMonRefCount(T_SRV_PROJECT project) {
  if (project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  ++project->mon_ref_count;
  return T_TRUE;
}

// Going from 2 to 1 leaves the project in place; from 1 to 0 it is destroyed if its tables are
// empty too. The pointer may be dead on return, though the result is still T_TRUE.
T_BOOL TsrvProjectDecrMonRefCount(T_SRV_PROJECT project) {
  if (project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  --project->mon_ref_count;
  qs::ErrStateGuard keep;
  TsrvProjectDestroy(project);
  return T_TRUE;
}

T_CB TsrvProjectCreateCbCreate(T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return TutCbTypeCbCreate(create_type(), nullptr, func, arg);
}

// Searches with the same null object that registration uses. It names the type by its constant, so
// a lookup does not itself ensure the type.
T_CB TsrvProjectCreateCbLookup(T_CB_FUNC func, T_PTR arg) {
  return qs::srv::cb_lookup(T_CB_TYPE_SRV_APP_CREATE, nullptr, func, arg);
}

T_CB TsrvProjectDestroyCbCreate(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  return TutCbTypeCbCreate(destroy_type(), project, func, arg);
}

T_CB TsrvProjectDestroyCbLookup(T_SRV_PROJECT project, T_CB_FUNC func, T_PTR arg) {
  return qs::srv::cb_lookup(T_CB_TYPE_SRV_APP_DESTROY, project, func, arg);
}

void srvAppCreateCbCall(T_SRV_PROJECT project) { qs::srv::cb_type_call(T_CB_TYPE_SRV_APP_CREATE, project); }

void srvAppDestroyCbCall(T_SRV_PROJECT project) { qs::srv::cb_type_call(T_CB_TYPE_SRV_APP_DESTROY, project); }

T_BOOL TsrvProjectPrint(T_SRV_PROJECT project, T_OUT_FUNC out) {
  return qs::srv::print::project(project, out, print_server_subject);
}

}  // extern "C"

namespace qs::srv::print {

// The heading is printed even for a null or empty list. It is used as the format itself, so it
// must hold no percent signs; names are passed as arguments instead.
void members(T_OUT_FUNC out, const char *heading, T_PTR_ARY list, T_STR (*name_of)(T_PTR)) {
  out(heading);
  for (T_INT4 i = 0; list != nullptr && name_of != nullptr && i < T_GPA_COUNT(list); ++i)
    out("      <%s>\n", name_of(T_GPA_ITEM(list, i)));
}

T_STR client_name(T_PTR item) { return static_cast<T_SRV_CLIENT>(item)->name; }
T_STR subject_name(T_PTR item) { return static_cast<T_SRV_SUBJECT>(item)->name; }
T_STR wacl_name(T_PTR item) { return static_cast<T_SRV_WACL>(item)->name; }
T_STR gmd_client_name(T_PTR item) { return static_cast<T_SRV_GMD_CLIENT>(item)->name; }
T_STR server_name(T_PTR item) { return static_cast<T_SRV_SERVER>(item)->name; }

void subject_head(T_SRV_SUBJECT s, T_OUT_FUNC out) {
  out("  <%s>\n", s->name);
  out("    subscribe_flag = %s\n", s->subscribe_flag ? "true" : "false");
  out("    server_subscribe = %s\n", s->server_subscribe ? "true" : "false");
  // A time of exactly zero means none was set and prints as n/a.
  out("    gmd_publish_time = <%s>\n", s->gmd_publish_time == 0.0 ? "n/a" : TutTimeNumToStr(s->gmd_publish_time));
}

void subject_callbacks(T_SRV_SUBJECT s, T_OUT_FUNC out) {
  for (auto [list, what] : {std::pair{s->destroy_cbs, "destroy"}, std::pair{s->recv_cbs, "recv"}}) {
    T_INT4 n = qs::ipc::cb_list_count(list);
    if (n > 0)
      out("    num %s callbacks = %d\n", what, static_cast<int>(n));
    else
      out("    no %s callbacks\n", what);
  }
}

// The layout is shared, while the caller supplies how one subject is printed. All three arguments
// are checked before the first output, so a failed call prints nothing.
T_BOOL project(T_SRV_PROJECT project, T_OUT_FUNC out, SubjectPrint subject) {
  if (project == nullptr || out == nullptr || subject == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("name = <%s>\n", project->name);
  out("client_table\n");
  print_names(project->client_table, out);
  out("wacl_table\n");
  print_names(project->wacl_table, out);
  out("dg_table\n");
  {
    const PrintArgs args{out, subject};
    qs::ErrStateGuard keep;
    // The cast only satisfies the traversal's untyped parameter: print_subject reads the arguments
    // as const.
    TutHashTraverse(project->dg_table, print_subject, const_cast<PrintArgs *>(&args));
  }
  out("wc_dg_table\n");
  print_names(project->wc_dg_table, out);
  print_cb_count(out, project->dg_create_cbs, "dg create");
  print_cb_count(out, project->dg_destroy_cbs, "dg destroy");
  print_cb_count(out, project->dg_recv_cbs, "dg recv");
  print_cb_count(out, project->client_recv_cbs, "client recv");
  out("mon ref count = %ld\n", static_cast<long>(project->mon_ref_count));
  return T_TRUE;
}

}  // namespace qs::srv::print
