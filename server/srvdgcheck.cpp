// The consistency check of a project's subjects: every link and every route cache computed
// again from scratch and compared with what the incremental updates left.
#include <algorithm>
#include <set>
#include <vector>

#include "internal.h"

namespace {

std::vector<T_SRV_SUBJECT> subjects_of(T_HASH_TABLE table) {
  std::vector<T_SRV_SUBJECT> out;
  TutHashTraverse(
      table,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        static_cast<std::vector<T_SRV_SUBJECT> *>(arg)->push_back(static_cast<T_SRV_SUBJECT>(value));
        return nullptr;
      },
      &out);
  return out;
}

// The members of an array as a set; duplicates reported.
std::set<T_PTR> members(T_PTR_ARY ary, const std::string &what, std::string &problems) {
  std::set<T_PTR> out;
  if (ary == nullptr) return out;
  for (T_INT4 i = 0; i < T_GPA_COUNT(ary); ++i)
    if (!out.insert(T_GPA_ITEM(ary, i)).second) problems += what + " holds a member twice\n";
  return out;
}

}  // namespace

namespace qs::srv {

std::string check_subjects(T_SRV_PROJECT project) {
  std::string problems;
  if (project == nullptr) return "no project\n";
  server_table_settle();
  std::vector<T_SRV_SUBJECT> all = subjects_of(project->dg_table);
  std::set<T_SRV_SUBJECT> wildcards;
  for (T_SRV_SUBJECT s : subjects_of(project->wc_dg_table)) wildcards.insert(s);
  for (T_SRV_SUBJECT s : all) {
    const std::string name = s->name;
    if (s->app != project) problems += name + ": app is another project\n";
    if (subject_has_wildcard(s->name) != (wildcards.count(s) == 1))
      problems += name + ": wildcard table membership is wrong\n";
    // Links: the subjects it matches when one of the two has a wildcard.  A link is made when
    // the later of the two subjects is created, matching it against the earlier, and with
    // components that only begin with "..." the answer may depend on which name comes first; the
    // order of creation is not kept, so a pair that matches one way round only may be linked or
    // not, and every other pair must be linked exactly when it matches.
    std::set<T_PTR> expected_links, possible_links;
    for (T_SRV_SUBJECT o : all) {
      if (o == s || (!subject_has_wildcard(s->name) && !subject_has_wildcard(o->name))) continue;
      T_BOOL ahead = T_FALSE, behind = T_FALSE;
      TipcSubjectMatch(s->name, o->name, &ahead);
      TipcSubjectMatch(o->name, s->name, &behind);
      if (ahead && behind) expected_links.insert(o);
      if (ahead || behind) possible_links.insert(o);
    }
    std::set<T_PTR> links = members(s->match_table, name + " match_table", problems);
    if (!std::includes(links.begin(), links.end(), expected_links.begin(), expected_links.end()) ||
        !std::includes(possible_links.begin(), possible_links.end(), links.begin(), links.end()))
      problems += name + ": match_table differs from the matching subjects\n";
    for (T_PTR o : links)
      if (!ary_contains(static_cast<T_SRV_SUBJECT>(o)->match_table, s))
        problems += name + ": link to " + static_cast<T_SRV_SUBJECT>(o)->name + " is one-sided\n";
    // Caches: the own list of the subject and of every linked subject.
    struct Cache {
      T_PTR_ARY T_SRV_SUBJECT_STRUCT::*cache;
      T_PTR_ARY T_SRV_SUBJECT_STRUCT::*own;
      const char *what;
    };
    for (const Cache &c : {Cache{&T_SRV_SUBJECT_STRUCT::wc_client_table, &T_SRV_SUBJECT_STRUCT::recv_table, "wc_client_table"},
                           Cache{&T_SRV_SUBJECT_STRUCT::wc_wacl_table, &T_SRV_SUBJECT_STRUCT::wacl_recv_table, "wc_wacl_table"},
                           Cache{&T_SRV_SUBJECT_STRUCT::wc_server_table, &T_SRV_SUBJECT_STRUCT::server_subscribe_table,
                                 "wc_server_table"},
                           Cache{&T_SRV_SUBJECT_STRUCT::wc_non_lb_client, &T_SRV_SUBJECT_STRUCT::non_lb_client,
                                 "wc_non_lb_client"},
                           Cache{&T_SRV_SUBJECT_STRUCT::wc_non_lb_wacl, &T_SRV_SUBJECT_STRUCT::non_lb_wacl,
                                 "wc_non_lb_wacl"}}) {
      std::set<T_PTR> expected = members(s->*c.own, name + " own list of " + c.what, problems);
      for (T_PTR o : links) {
        T_PTR_ARY own = static_cast<T_SRV_SUBJECT>(o)->*c.own;
        for (T_INT4 i = 0; own != nullptr && i < T_GPA_COUNT(own); ++i) expected.insert(T_GPA_ITEM(own, i));
      }
      if (members(s->*c.cache, name + " " + c.what, problems) != expected)
        problems += name + ": " + c.what + " differs from its rebuilt contents\n";
    }
    for (T_PTR c : members(s->non_lb_client, name + " non_lb_client", problems))
      if (!ary_contains(s->recv_table, c)) problems += name + ": non_lb_client holds a client that does not receive\n";
    // Both sides of each reception.
    for (T_INT4 i = 0; i < T_GPA_COUNT(s->recv_table); ++i) {
      auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(s->recv_table, i));
      if (qs::hash_find(client->recv_table, s->name) != s)
        problems += name + ": client " + client->name + " lacks the subject in its recv_table\n";
    }
    if (s->subscribe_flag != ary_contains(TsrvServerSubscribeTable, s))
      problems += name + ": subscribe_flag disagrees with the server subscribe table\n";
  }
  // Every client of the project receives only subjects of the project that list it.
  struct Ctx {
    T_SRV_PROJECT project;
    std::string *problems;
  } ctx{project, &problems};
  TutHashTraverse(
      project->client_table,
      [](T_PTR, T_PTR value, T_PTR arg) -> T_PTR {
        auto *x = static_cast<Ctx *>(arg);
        auto client = static_cast<T_SRV_CLIENT>(value);
        std::pair<Ctx *, T_SRV_CLIENT> pair{x, client};
        TutHashTraverse(
            client->recv_table,
            [](T_PTR key, T_PTR v, T_PTR a) -> T_PTR {
              auto *y = static_cast<std::pair<Ctx *, T_SRV_CLIENT> *>(a);
              auto subject = static_cast<T_SRV_SUBJECT>(v);
              if (qs::hash_find(y->first->project->dg_table, key) != subject ||
                  !ary_contains(subject->recv_table, y->second))
                *y->first->problems += std::string(y->second->name) + ": recv_table entry " +
                                       static_cast<const char *>(key) + " is not a subject that lists it\n";
              return nullptr;
            },
            &pair);
        return nullptr;
      },
      &ctx);
  return problems;
}

}  // namespace qs::srv
