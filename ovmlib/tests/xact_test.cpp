// Shell transactions through the real server against the stand-in for the shell service: its
// value comes back, silence gives 8 even after an earlier success, and a final answer from any
// other process than the destination does not count.
#include "kitproc.h"

namespace {

class XactTest : public ovmtest::KitTest {
 protected:
  void SetUp() override {
    ovmtest::KitTest::SetUp();
    setenv("LOGNAME", "xact_tester", 1);  // the header's "User"
    TutOptionSetStr(TutOptionLookup("unique_subject"), "_xact_1");
    ASSERT_EQ(TovInit("xact", "main"), 0);
    ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("_ovm_transact_timeout"), 20.0));
    me_ = TipcSubjectGetUnique();
  }
  void TearDown() override {
    TovTerm();
    ovmtest::KitTest::TearDown();
  }
  // A request message of a user type, without a sender.
  static T_IPC_MSG request(const char *text) {
    T_IPC_MSG msg = ovm_OvMsgCreateUserMessage(3200, "str");
    TipcMsgAppendStr(msg, text);
    return msg;
  }
  T_INT4 transact(const char *destination, const char *text) {
    T_IPC_MSG msg = request(text);
    T_INT4 rc = TovTransact(nullptr, destination, msg);
    TipcMsgDestroy(msg);
    return rc;
  }
  std::string me_;
};

TEST_F(XactTest, TheServiceValueIsTheResult) {
  ovmtest::KitProcess &shell = kit("shell", "nodes");
  ASSERT_TRUE(shell.start("shell", "shell", "r", {"--value=5"})) << shell.output();
  struct Case {
    const char *destination;
    T_INT4 want;
  } cases[] = {{"/ov_shell://nodes/r", 5}, {"ov_shell://nodes/r", 5}, {"/ov_shell://*/r", 5}};
  for (const Case &c : cases) {
    qstest::OutputCapture out;
    EXPECT_EQ(transact(c.destination, "run it"), c.want) << c.destination << out.text();
    EXPECT_EQ(TovXactEnd, 1);
    EXPECT_EQ(out.text(), "") << c.destination;
  }
  // The service saw the header (request 1, type -2, minor 1), the caller's message with this
  // process's unique subject as its sender, and the client name.
  const std::string own = me_.substr(1);
  EXPECT_TRUE(shell.wait_for("request 1 -2 1 from " + me_ + " inner \"run it\" by " + own + " client knclient\n"))
      << shell.output();
  EXPECT_TRUE(shell.proc().wait_for_count("answered\n", 3)) << shell.output();
}

TEST_F(XactTest, AnIntermediateAnswerWithABadHeaderIsReported) {
  ovmtest::KitProcess &shell = kit("shell", "nodes");
  ASSERT_TRUE(shell.start("shell", "shell", "r", {"--value=4", "--bad-check"})) << shell.output();
  qstest::OutputCapture out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(transact("/ov_shell://nodes/r", "check"), 4);
  testing::internal::GetCapturedStderr();
  const std::string text = out.text();
  EXPECT_NE(text.find("Invalid Header - RequestId\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TovTransact: Header scrub failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("type = Shell_return"), std::string::npos) << text;  // the message printed
  EXPECT_EQ(text.find("TovTransact: Message parse failed"), std::string::npos) << text;
}

TEST_F(XactTest, SilenceGivesEightAfterAnEarlierSuccess) {
  ovmtest::KitProcess &shell = kit("shell", "nodes");
  ASSERT_TRUE(shell.start("shell", "shell", "r", {"--value=0"})) << shell.output();
  ovmtest::KitProcess &quiet = kit("quiet", "nodeq");
  ASSERT_TRUE(quiet.start("shell", "quiet", "r", {"--silent"})) << quiet.output();
  EXPECT_EQ(transact("/ov_shell://nodes/r", "first"), 0);
  ASSERT_TRUE(TutOptionSetNum(TutOptionLookup("_ovm_transact_timeout"), 1.0));
  EXPECT_EQ(transact("/ov_quiet://nodeq/r", "second"), 8);
  EXPECT_EQ(TovXactEnd, 0);
  EXPECT_TRUE(quiet.wait_for("inner \"second\"")) << quiet.output();
}

TEST_F(XactTest, AFinalAnswerFromAThirdProcessIsIgnored) {
  ovmtest::KitProcess &shell = kit("shell", "nodes");
  ASSERT_TRUE(shell.start("shell", "shell", "r", {"--value=3"})) << shell.output();
  // The forged final answer is queued here before the transaction begins.
  ovmtest::KitProcess &forger = kit("forge", "nodef");
  ASSERT_TRUE(forger.start("forge", "forger", "r", {"--what=final", "--value=99", "--to=" + me_}));
  ASSERT_TRUE(forger.wait_for("sent\n"));
  ASSERT_TRUE(ovmtest::wait_queued());
  EXPECT_EQ(transact("/ov_shell://nodes/r", "real"), 3);
  // Outside a transaction a final answer changes nothing either.
  ovmtest::KitProcess &late = kit("late", "nodel");
  ASSERT_TRUE(late.start("forge", "late", "r", {"--what=final", "--value=42", "--to=" + me_}));
  ASSERT_TRUE(late.wait_for("sent\n"));
  ASSERT_TRUE(ovmtest::wait_queued());
  TipcSrvMainLoop(0.0);
  EXPECT_EQ(TovXactErr, 3);
}

}  // namespace
