// Projects: creation on demand, destruction when unused, callbacks and the print.
#include <string>
#include <vector>

#include "srvtest.h"

namespace {

using qstest::OutputCapture;
using srvtest::NamedClient;
using srvtest::PrintCapture;

// Drives the server's project table through its own functions: a project is created by name, found
// again, held by clients, table entries or a monitor count, and gone once nothing holds it. The
// callback tests share g_events, which record_cb fills, so they clear it before the calls they
// check. Each test also removes its projects, by destroying them or by releasing their last use,
// and the global callbacks it registered. That matters because the tests reuse names such as
// "plant" and one counts every project in the table.
class SrvAppTest : public srvtest::SrvTest {};

// Records the name of every project a callback is called for.
std::vector<std::string> g_events;
// Writes "label:project", for example "destroy:plant", where the label is the argument the
// callback was registered with. That argument must be a string: a null one may be used in a
// lookup, but not in a callback that gets called.
void record_cb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  ASSERT_NE(data, nullptr);
  g_events.push_back(std::string(static_cast<const char *>(arg)) + ":" + static_cast<T_SRV_PROJECT>(object)->name);
}

// Case is ignored when names are compared, yet the project keeps the spelling it was created with.
TEST_F(SrvAppTest, NamesAreUniqueWithoutRegardToCase) {
  T_SRV_PROJECT p = TsrvProjectCreate("Plant");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TsrvProjectLookup("PLANT"), p);
  EXPECT_EQ(TsrvProjectLookup("plant"), p);
  // The error number keeps its last value, so it is cleared to show that the next failing call
  // sets it.
  TutErrNumSet(0);
  EXPECT_EQ(TsrvProjectCreate("pLANT"), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_ALREADY_EXISTS);
  EXPECT_EQ(TsrvProjectCreate(nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  T_STR name = nullptr;
  ASSERT_TRUE(TsrvProjectGetName(p, &name));
  EXPECT_STREQ(name, "Plant");
  EXPECT_TRUE(TsrvProjectDestroy(p));
  EXPECT_EQ(TsrvProjectLookup("plant"), nullptr);
}

TEST_F(SrvAppTest, LookupsFindTheLiveProjectOfEachName) {
  // Lookups in turn, the last one found destroyed, and a project of its name made again.
  T_SRV_PROJECT a = TsrvProjectCreate("alpha");
  T_SRV_PROJECT b = TsrvProjectCreate("beta");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(TsrvProjectLookup("alpha"), a);
  EXPECT_EQ(TsrvProjectLookup("BETA"), b);
  EXPECT_EQ(TsrvProjectLookup("Alpha"), a);
  // One name extends "alpha" and the other is a prefix of it, so a comparison over only the
  // shorter length would wrongly find a project here.
  EXPECT_EQ(TsrvProjectLookup("alphabet"), nullptr);
  EXPECT_EQ(TsrvProjectLookup("alph"), nullptr);
  EXPECT_TRUE(TsrvProjectDestroy(a));
  // The last successful lookup returned this project, so a lookup that remembers its last result
  // must forget it on destruction, or it would hand out a dead pointer.
  EXPECT_EQ(TsrvProjectLookup("alpha"), nullptr);
  EXPECT_EQ(TsrvProjectLookup("beta"), b);
  T_SRV_PROJECT again = TsrvProjectCreate("ALPHA");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TsrvProjectLookup("alpha"), again);
  EXPECT_TRUE(TsrvProjectDestroy(again));
  EXPECT_TRUE(TsrvProjectDestroy(b));
  EXPECT_EQ(TsrvProjectLookup("beta"), nullptr);
}

TEST_F(SrvAppTest, AProjectInUseIsNotDestroyed) {
  // Each kind of use keeps the project; releasing the last one removes it.
  int marker = 0;
  // A use and the release that undoes it. After release the project must be gone, whether the
  // release function removes it or the case has to ask for it.
  struct Case {
    const char *what;
    std::function<void(T_SRV_PROJECT)> use;
    std::function<void(T_SRV_PROJECT)> release;
  };
  // Declared ahead of the cases because their lambdas capture it by reference and every use of it
  // comes later.
  NamedClient client("_alpha_1");
  const Case cases[] = {
      {"client", [&](T_SRV_PROJECT p) { ASSERT_TRUE(TsrvProjectClientAdd(p, client.get())); },
       [&](T_SRV_PROJECT p) { ASSERT_TRUE(TsrvProjectClientRemove(p, client.get())); }},
      {"warm client", [&](T_SRV_PROJECT p) { TutHashInsert(p->wacl_table, const_cast<char *>("_warm"), &marker); },
       [&](T_SRV_PROJECT p) {
         // Taking the entry out of the table directly does not check whether the project is still
         // used, so the destroy call must follow. The client and monitor cases need none, since
         // their release functions do that themselves.
         TutHashDelete(p->wacl_table, const_cast<char *>("_warm"));
         TsrvProjectDestroy(p);
       }},
      {"subject", [&](T_SRV_PROJECT p) { TutHashInsert(p->dg_table, const_cast<char *>("/a"), &marker); },
       [&](T_SRV_PROJECT p) {
         TutHashDelete(p->dg_table, const_cast<char *>("/a"));
         TsrvProjectDestroy(p);
       }},
      {"monitor", [&](T_SRV_PROJECT p) { ASSERT_TRUE(TsrvProjectIncrMonRefCount(p)); },
       [&](T_SRV_PROJECT p) { ASSERT_TRUE(TsrvProjectDecrMonRefCount(p)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    T_SRV_PROJECT p = TsrvProjectCreate("plant");
    ASSERT_NE(p, nullptr);
    // Registered anew in each round, as the callback list of the previous round's project went
    // with that project.
    ASSERT_TRUE(TsrvProjectDestroyCbCreate(p, record_cb, const_cast<char *>("destroy")) != nullptr);
    g_events.clear();
    c.use(p);
    TutErrNumSet(0);
    EXPECT_FALSE(TsrvProjectDestroy(p));
    EXPECT_EQ(TutErrNumGet(), T_ERR_IN_USE);
    EXPECT_EQ(TsrvProjectLookup("plant"), p);
    c.release(p);
    EXPECT_EQ(TsrvProjectLookup("plant"), nullptr);
    // Exactly one event: the refused destroy ran no callback, and the release destroyed the
    // project once.
    EXPECT_EQ(g_events, std::vector<std::string>{"destroy:plant"});
  }
}

TEST_F(SrvAppTest, ClientsJoinAndLeaveByIdentity) {
  T_SRV_PROJECT p = TsrvProjectCreate("plant");
  ASSERT_NE(p, nullptr);
  TsrvProjectIncrMonRefCount(p);  // keeps the project while clients come and go
  NamedClient first("_alpha_1");
  // Differs from the first only in case, so both stand for the same identity inside a project.
  NamedClient second("_ALPHA_1");
  ASSERT_TRUE(TsrvProjectClientAdd(p, first.get()));
  EXPECT_EQ(first.record.app, p);
  // A second client of the same name is refused without an error number.
  TutErrNumSet(0);
  EXPECT_FALSE(TsrvProjectClientAdd(p, second.get()));
  EXPECT_EQ(TutErrNumGet(), 0);
  EXPECT_EQ(second.record.app, nullptr);
  EXPECT_EQ(TsrvProjectClientLookup(p, "_Alpha_1"), first.get());
  // Removing the refused one leaves the first in place.
  EXPECT_FALSE(TsrvProjectClientRemove(p, second.get()));
  EXPECT_EQ(TsrvProjectClientLookup(p, "_alpha_1"), first.get());
  EXPECT_TRUE(TsrvProjectClientRemove(p, first.get()));
  EXPECT_EQ(first.record.app, nullptr);
  EXPECT_EQ(TsrvProjectClientLookup(p, "_alpha_1"), nullptr);
  EXPECT_FALSE(TsrvProjectClientRemove(p, first.get()));
  EXPECT_EQ(TsrvProjectLookup("plant"), p);
  // The monitor count is the last use left, so dropping it removes the project without a destroy
  // call.
  EXPECT_TRUE(TsrvProjectDecrMonRefCount(p));
  EXPECT_EQ(TsrvProjectLookup("plant"), nullptr);
  TutErrNumSet(0);
  EXPECT_FALSE(TsrvProjectClientAdd(nullptr, first.get()));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(SrvAppTest, CreateCallbacksSeeEveryProjectDestroyCallbacksTheirOwn) {
  TutErrNumSet(0);
  EXPECT_EQ(TsrvProjectCreateCbLookup(record_cb, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_DOESNT_EXIST);
  T_CB created = TsrvProjectCreateCbCreate(record_cb, const_cast<char *>("create"));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(TsrvProjectCreateCbLookup(record_cb, const_cast<char *>("create")), created);
  // A null project registers the callback for the destruction of every project.
  ASSERT_NE(TsrvProjectDestroyCbCreate(nullptr, record_cb, const_cast<char *>("any")), nullptr);
  g_events.clear();
  T_SRV_PROJECT a = TsrvProjectCreate("a");
  T_SRV_PROJECT b = TsrvProjectCreate("b");
  ASSERT_NE(TsrvProjectDestroyCbCreate(a, record_cb, const_cast<char *>("own")), nullptr);
  EXPECT_NE(TsrvProjectDestroyCbLookup(a, record_cb, const_cast<char *>("own")), nullptr);
  EXPECT_TRUE(TsrvProjectDestroy(a));
  EXPECT_TRUE(TsrvProjectDestroy(b));
  // Project a runs its own callback before the global one, while b has only the global one.
  EXPECT_EQ(g_events, (std::vector<std::string>{"create:a", "create:b", "own:a", "any:a", "any:b"}));
  // The project's own list went with it: a new project at the same address starts without it.
  g_events.clear();
  T_SRV_PROJECT c = TsrvProjectCreate("c");
  EXPECT_TRUE(TsrvProjectDestroy(c));
  EXPECT_EQ(g_events, (std::vector<std::string>{"create:c", "any:c"}));
  // These two belong to no project and would go on recording after this test, so they are
  // destroyed by hand.
  TutCbDestroy(created);
  TutCbDestroy(TsrvProjectDestroyCbLookup(nullptr, record_cb, const_cast<char *>("any")));
}

TEST_F(SrvAppTest, TraverseStopsAtTheFirstResult) {
  T_SRV_PROJECT a = TsrvProjectCreate("a");
  T_SRV_PROJECT b = TsrvProjectCreate("b");
  int calls = 0;
  // Returning null asks for the next project; any other value ends the traversal and becomes its
  // result.
  auto count = [](T_STR, T_SRV_PROJECT, T_PTR arg) -> T_PTR {
    ++*static_cast<int *>(arg);
    return nullptr;
  };
  TutErrNumSet(0);
  EXPECT_EQ(TsrvProjectTraverse(count, &calls), nullptr);
  // A null result alone is ambiguous, and this error number tells a completed traversal from a
  // failed one.
  EXPECT_EQ(TutErrNumGet(), T_ERR_END_OF_TRAVERSAL);
  EXPECT_EQ(calls, 2);
  // The projects are named in lower case, so the match on "B" relies on the comparison ignoring
  // case.
  auto find_b = [](T_STR name, T_SRV_PROJECT p, T_PTR) -> T_PTR { return TutStrCmpi(name, "B") == 0 ? p : nullptr; };
  EXPECT_EQ(TsrvProjectTraverse(find_b, nullptr), b);
  EXPECT_EQ(TsrvProjectTraverse(nullptr, nullptr), nullptr);
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  TsrvProjectDestroy(a);
  TsrvProjectDestroy(b);
}

TEST_F(SrvAppTest, PrintAndVerboseTraces) {
  OutputCapture output;
  set_verbose(true);
  T_SRV_PROJECT p = TsrvProjectCreate("plant");
  NamedClient client("_alpha_1");
  ASSERT_TRUE(TsrvProjectClientAdd(p, client.get()));
  int marker = 0;
  TutHashInsert(p->wacl_table, const_cast<char *>("_warm"), &marker);
  TsrvProjectIncrMonRefCount(p);
  // Collects the print through its own output function, which keeps it apart from the verbose
  // traces checked further down.
  PrintCapture print;
  ASSERT_TRUE(TsrvProjectPrint(p, PrintCapture::out));
  EXPECT_EQ(print.text(),
            "name = <plant>\n"
            "client_table\n  <_alpha_1>\n"
            "wacl_table\n  <_warm>\n"
            "dg_table\n"
            "wc_dg_table\n"
            "no global dg create callbacks\n"
            "no global dg destroy callbacks\n"
            "no global dg recv callbacks\n"
            "no global client recv callbacks\n"
            "mon ref count = 1\n");
  // The uses are undone with the client last, so removing the client destroys the project and
  // produces the final "Destroying" trace. The table entry and the monitor count leave no trace of
  // their own.
  TutHashDelete(p->wacl_table, const_cast<char *>("_warm"));
  TsrvProjectDecrMonRefCount(p);
  ASSERT_TRUE(TsrvProjectClientRemove(p, client.get()));
  EXPECT_EQ(output.text(),
            "Creating project named <plant>.\n"
            "Adding client <_alpha_1> to project <plant>.\n"
            "Removing client <_alpha_1> from project <plant>.\n"
            "Destroying project <plant>.\n");
  // With verbose off the server traces nothing.
  set_verbose(false);
  output.clear();
  TsrvProjectDestroy(TsrvProjectCreate("quiet"));
  EXPECT_EQ(output.text(), "");
}

}  // namespace
