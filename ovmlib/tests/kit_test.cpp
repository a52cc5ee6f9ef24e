// Kit start and stop against the real server: the kit unique subject, the saved project and
// unique subject, the refusals, the command files and a forked child under its new name.
#include <cstring>

#include "kitproc.h"
#include "qschild.h"

namespace {

std::string option_value(const char *name) {
  T_OPTION o = TutOptionLookup(name);
  if (o == nullptr) return "<missing>";
  T_OPT_TYPE type = -1;
  TutOptionGetType(o, &type);
  const char *text = nullptr;
  T_BOOL ok = type == T_OPT_TYPE_ENUM ? TutOptionGetEnum(o, &text) : TutOptionGetStr(o, &text);
  return ok && text != nullptr ? text : "<none>";
}

// Enum options have their own setter, so the type is asked for first. A failed ASSERT leaves only
// this helper: the calling test is marked as failed but runs on.
void set_option(const char *name, const char *value) {
  T_OPTION o = TutOptionLookup(name);
  ASSERT_NE(o, nullptr) << name;
  T_OPT_TYPE type = -1;
  TutOptionGetType(o, &type);
  ASSERT_TRUE(type == T_OPT_TYPE_ENUM ? TutOptionSetEnum(o, value) : TutOptionSetStr(o, value)) << name;
}

class KitStartTest : public ovmtest::KitTest {
 protected:
  void SetUp() override {
    ovmtest::KitTest::SetUp();
    // The node name is part of the unique subject the kit builds, so the expected value is put
    // together from it at run time.
    TutGetNodeName(node_);
  }
  T_STRING node_;
};

TEST_F(KitStartTest, DefaultUniqueSubjectIsReplacedAndRestored) {
  // This subject is replaced at the start because it begins with an underscore form, whereas
  // "/app/one" in the next test is kept.
  set_option("unique_subject", "_somenode_4242");
  set_option("project", "proj_a");
  ASSERT_EQ(TovInit("myapp", "res_%INSTANCE%"), 0);
  const std::string want = std::string("ov_myapp://") + node_ + "/res_" + std::to_string(getpid());
  // unique_datagroup and unique_subject name the same option, as do application and project: a
  // value set under one name is read under the other.
  EXPECT_EQ(option_value("unique_datagroup"), want);
  EXPECT_EQ(option_value("datagroup_save"), "_somenode_4242");
  EXPECT_EQ(option_value("application"), "orvendal");
  EXPECT_EQ(option_value("application_save"), "proj_a");
  EXPECT_EQ(option_value("monitor_scope"), "/...");
  T_STR ident = nullptr;
  ASSERT_TRUE(TipcMonGetIdentStr(&ident));
  EXPECT_EQ(std::string(ident), want);
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
  ASSERT_TRUE(TipcSrvGetConnStatus(&status));
  EXPECT_EQ(status, T_IPC_SRV_CONN_FULL);
  EXPECT_NE(TipcMtLookupByNum(T_MT_OVM_QSFTP_DATA_ACK), nullptr);
  EXPECT_NE(TipcMtLookupByNum(T_MT_OVM_CLIENT_PROTOCOLS), nullptr);
  // A second start without a stop fails on the registered types.
  EXPECT_EQ(TovInit("myapp", "res"), 8);
  // The failed second start does not spoil the first: one stop still succeeds and restores the
  // saved values.
  EXPECT_EQ(TovTerm(), 0);
  EXPECT_EQ(option_value("unique_subject"), "_somenode_4242");
  EXPECT_EQ(option_value("project"), "proj_a");
  EXPECT_EQ(option_value("datagroup_save"), "<missing>");
  EXPECT_EQ(option_value("application_save"), "<missing>");
  EXPECT_EQ(TipcMtLookupByNum(T_MT_OVM_QSFTP_BEGIN), nullptr);
  EXPECT_EQ(TipcMtLookupByNum(T_MT_OVM_PROTOCOL_REPLY), nullptr);
}

TEST_F(KitStartTest, PresetUniqueSubjectAndEmptyProjectAreKept) {
  set_option("unique_subject", "/app/one");
  set_option("project", "");
  ASSERT_EQ(TovInit("myapp", "res"), 0);
  EXPECT_EQ(option_value("unique_datagroup"), "/app/one");
  // The save option exists but has no value, which records that nothing was replaced. After a stop
  // it would read "<missing>".
  EXPECT_EQ(option_value("datagroup_save"), "<none>");
  EXPECT_EQ(option_value("project"), "");
  EXPECT_EQ(option_value("application_save"), "<none>");
  EXPECT_EQ(TovTerm(), 0);
  EXPECT_EQ(option_value("unique_subject"), "/app/one");
  EXPECT_EQ(option_value("project"), "");
}

TEST_F(KitStartTest, AConnectedSessionLeavesTheIdentityAlone) {
  set_option("unique_subject", "/app/early");
  set_option("project", "");  // a connected session keeps its project
  ASSERT_TRUE(TipcMonSetIdentStr(const_cast<T_STR>("before the kit")));
  ASSERT_TRUE(TovCommandParseStdFiles("myapp"));  // this HOME's orvendal.cm names the server
  // Connecting before TovInit is the point of this test: the kit finds a full connection and must
  // not overwrite the monitor identity.
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(TovInit("myapp", "res"), 0);
  T_STR ident = nullptr;
  ASSERT_TRUE(TipcMonGetIdentStr(&ident));
  EXPECT_STREQ(ident, "before the kit");
  EXPECT_EQ(TovTerm(), 0);
  // A connected session keeps its unique subject and project read-only: a start that would
  // change either fails with 1004.
  set_option("unique_subject", "_early_2");
  set_option("project", "proj_d");
  ASSERT_TRUE(TovCommandParseStdFiles("myapp"));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(TovInit("myapp", "res"), 8);
  EXPECT_EQ(TutErrNumGet(), T_ERR_OVM_OPTION_SET);
  // Even after a failed start the stop is needed, so that the options can be set again and the
  // next session begins afresh.
  TovTerm();
  // The kit's own project already set is no change.
  set_option("unique_subject", "/app/early");
  set_option("project", "orvendal");
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL));
  EXPECT_EQ(TovInit("myapp", "res"), 0);
  EXPECT_EQ(TovTerm(), 0);
  EXPECT_EQ(option_value("project"), "orvendal");
}

TEST_F(KitStartTest, StopAfterAnEarlyFailure) {
  // In a fresh child: the save options have never been made there.
  qstest::ChildRun run = qstest::run_in_child([] {
    // Occupies a message type number the kit registers itself, so the start fails before the save
    // options are made. The stop then fails too, for want of those options. Return codes 1 to 3
    // tell which step went wrong.
    TipcMtCreate("taken", T_MT_OVM_QSFTP_DATA, "verbose");
    if (TovInit("myapp", "res") != 8) return 1;
    if (TovTerm() != 8) return 2;
    return TutErrNumGet() == T_ERR_OVM_NO_OPTION ? 0 : 3;
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(TovInit(nullptr, "x"), 8);
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(KitStartTest, NoServerMeansFailureAndTheKitStillStops) {
  set_option("unique_subject", "_x_1");
  set_option("project", "proj_c");
  // Takes the server away before the start. The check on the message types below shows that they
  // were registered before the connection failed.
  server_.reset();
  EXPECT_EQ(TovInit("myapp", "res"), 8);
  EXPECT_NE(TipcMtLookupByNum(T_MT_OVM_CLIENT_PROTOCOLS), nullptr);
  TovTerm();
  // The project had already been replaced when the start failed, so the stop must restore it all
  // the same.
  EXPECT_EQ(option_value("project"), "proj_c");
  EXPECT_EQ(option_value("unique_subject"), "_x_1");
}

TEST_F(KitStartTest, CommandFilesFromQshomeThenHome) {
  // Each file that exists sets `domains`; the last one read wins.  Only ".cm" is read.
  struct Case {
    std::vector<std::string> files;  // of qs_std_orv, qs_std_name, home_orv, home_name, home_cmd
    // With "qs_std_name" and "home_orv" present, the HOME file is read later and "home_orv" wins,
    // although its file name is the general one.
    std::string want;
  } cases[] = {
      {{}, "<none>"},
      {{"qs_std_orv"}, "qs_std_orv"},
      {{"qs_std_orv", "qs_std_name"}, "qs_std_name"},
      {{"qs_std_name", "home_orv"}, "home_orv"},
      {{"qs_std_orv", "qs_std_name", "home_orv", "home_name"}, "home_name"},
      {{"home_cmd"}, "<none>"},
  };
  const std::string qs = path("qshome/standard/"), home = path("");
  const std::pair<std::string, std::string> where[] = {{"qs_std_orv", qs + "orvendal.cm"},
                                                       {"qs_std_name", qs + "kitfiles.cm"},
                                                       {"home_orv", home + "orvendal.cm"},
                                                       {"home_name", home + "kitfiles.cm"},
                                                       {"home_cmd", home + "kitfiles.cmd"}};
  for (const Case &c : cases) {
    // Files of the previous case would still be read, so the whole set is removed before this
    // case's files are written.
    for (const auto &[label, file] : where) std::filesystem::remove(file);
    for (const auto &[label, file] : where)
      if (std::find(c.files.begin(), c.files.end(), label) != c.files.end())
        std::ofstream(file) << "setopt domains " << label << "\n";
    // Clears the value left by the previous case, or a case that reads no file would seem to have
    // set it. The lookup is guarded because the option may not exist yet.
    if (TutOptionLookup("domains") != nullptr) TutOptionSetUnknown(TutOptionLookup("domains"));
    ASSERT_TRUE(TovCommandParseStdFiles("kitfiles"));
    EXPECT_EQ(option_value("domains"), c.want) << testing::PrintToString(c.files);
  }
  // Without QSHOME and HOME nothing is read and the call still succeeds.
  std::ofstream(qs + "orvendal.cm") << "setopt domains qs_std_orv\n";
  unsetenv("QSHOME");
  unsetenv("HOME");
  TutOptionSetUnknown(TutOptionLookup("domains"));
  EXPECT_TRUE(TovCommandParseStdFiles("kitfiles"));
  EXPECT_EQ(option_value("domains"), "<none>");
  EXPECT_FALSE(TovCommandParseStdFiles(nullptr));
  EXPECT_EQ(TutErrNumGet(), 3);
}

TEST_F(KitStartTest, ForkedChildSendsUnderItsNewName) {
  set_option("unique_subject", "_t_1");
  ASSERT_EQ(TovInit("forktest", "main"), 0);
  // Copied into a std::string and passed to the other process as --to, making this test the
  // receiver of the child's message.
  std::string me = TipcSubjectGetUnique();
  ovmtest::KitProcess &parent = kit("fork", "nodef");
  ASSERT_TRUE(parent.start("fork", "parentapp", "res", {"--child=childapp", "--to=" + me})) << parent.output();
  EXPECT_EQ(parent.name(), "/ov_parentapp://nodef/res");
  // Waits up to 20 seconds for an info message, since the other process has to fork and send
  // first.
  T_IPC_MSG msg = TipcSrvMsgSearchType(20.0, TipcMtLookupByNum(T_MT_INFO));
  ASSERT_NE(msg, nullptr) << parent.output();
  T_STR text = nullptr, sender = nullptr;
  ASSERT_TRUE(TipcMsgNextStr(msg, &text));
  ASSERT_TRUE(TipcMsgGetSender(msg, &sender));
  EXPECT_STREQ(text, "child /ov_childapp://nodef/res");
  // The text is what the child says its name is, the sender is what the message itself carries.
  // Both must show childapp, not the parentapp name held before the fork.
  EXPECT_STREQ(sender, "/ov_childapp://nodef/res");
  TipcMsgDestroy(msg);
  EXPECT_EQ(TovTerm(), 0);
}

}  // namespace
