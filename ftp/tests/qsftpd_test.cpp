// The receiver end to end: real qsftpd processes under the real server, driven by the test
// process as a kit sender (whole transfers through TovFtpSend, hostile begins, data and ends
// written by hand), free-space queries and remote commands with their responses, and the
// privileges of a receiver that runs as root.
#include <pwd.h>
#include <sys/stat.h>

#include "ftpproc.h"

namespace {

class ReceiverTest : public ftptest::FtpTest {
 protected:
  void SetUp() override {
    ftptest::FtpTest::SetUp();
    if (HasFatalFailure()) return;
    TutOptionSetStr(TutOptionLookup("unique_subject"), "_ftprecv_test");
    ASSERT_EQ(TovInit("qsftp", "tester"), 0);
    me_ = TipcSubjectGetUnique();
  }
  void TearDown() override {
    TovTerm();
    ftptest::FtpTest::TearDown();
  }
  // Sends a message of the type with the fields to the destination.
  template <typename... A>
  void send(const std::string &to, T_INT4 type, A... fields) {
    ASSERT_TRUE(TipcSrvMsgWrite(to.c_str(), TipcMtLookupByNum(type), T_TRUE, fields..., nullptr));
    TipcSrvFlush();
  }
  void begin(const ftptest::Receiver &r, const std::string &name, const std::string &dest) {
    send(r.subject(), T_MT_OVM_QSFTP_BEGIN, T_IPC_FT_INT4, 1, T_IPC_FT_STR, name.c_str(), T_IPC_FT_STR, dest.c_str(),
         T_IPC_FT_INT4, 7);
  }
  void chunk(const std::string &name, T_INT4 index, const std::string &bytes) {
    send(me_ + "/" + name, T_MT_OVM_QSFTP_DATA, T_IPC_FT_INT4, 1, T_IPC_FT_INT4, index, T_IPC_FT_BINARY,
         bytes.data(), static_cast<T_INT4>(bytes.size()));
  }
  void end(const std::string &name, T_INT4 count) {
    send(me_ + "/" + name, T_MT_OVM_QSFTP_END, T_IPC_FT_INT4, 1, T_IPC_FT_INT4, count);
  }
  // The next acknowledgement of a begin or an end ("begin SUCCESS", "end FAILURE"), or "" when
  // a free-space query sent after it is answered first: messages from one process arrive in
  // order, so an answer that was not given before that one never comes.
  std::string next_answer(const ftptest::Receiver &r) {
    drain_queries();
    send(r.subject(), T_MT_OVM_QSFTP_SPACE_QRY, T_IPC_FT_INT4, 1, T_IPC_FT_STR, r.node().c_str(), T_IPC_FT_STR, "/");
    for (;;) {
      T_IPC_MSG m = TipcSrvMsgNext(20.0);
      if (m == nullptr) return "timeout";
      T_INT4 type = 0, version = 0, index = -1;
      T_STR status = nullptr;
      TipcMsgGetTypeNum(m, &type);
      std::string out;
      if (type == T_MT_OVM_QSFTP_BEGIN_ACK || type == T_MT_OVM_QSFTP_END_ACK) {
        TipcMsgSetCurrent(m, 0);
        TipcMsgNextInt4(m, &version);
        TipcMsgNextStr(m, &status);
        TipcMsgNextInt4(m, &index);
        T_STR cause = nullptr;
        cause_ = TipcMsgNextStr(m, &cause) && cause != nullptr ? cause : "";
        out = std::string(type == T_MT_OVM_QSFTP_BEGIN_ACK ? "begin " : "end ") + status + " " +
              std::to_string(index);
      }
      TipcMsgDestroy(m);
      if (type == T_MT_OVM_QSFTP_SPACE_QRY_ACK) return "";
      if (!out.empty()) {
        // The query's answer still comes; it is taken out of the way.
        pending_queries_++;
        return out;
      }
    }
  }
  // Takes the answers of earlier queries out of the queue.
  void drain_queries() {
    for (; pending_queries_ > 0; --pending_queries_)
      if (T_IPC_MSG m = TipcSrvMsgSearchType(20.0, TipcMtLookupByNum(T_MT_OVM_QSFTP_SPACE_QRY_ACK)); m != nullptr)
        TipcMsgDestroy(m);
  }
  std::string me_;
  int pending_queries_ = 0;
  std::string cause_;  // the cause field of the last failure answer ("" without one)
};

TEST_F(ReceiverTest, HostilePathsAreRefusedAndNothingIsWrittenOutside) {
  ftptest::Receiver &r = receiver("nodeA");
  const std::string outside = path("outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_symlink(outside, r.root() + "/link");
  struct Case {
    std::string name, dest;
  } cases[] = {
      {"x", r.root() + "/../"},
      {"x", r.root() + "/sub/../../"},
      {"x", outside + "/"},
      {"..", r.root() + "/"},
      {".", r.root() + "/"},
      {"", r.root() + "/"},
      {"a/b", r.root() + "/"},
      {"a\\b", r.root() + "/"},
      {"x", r.root() + "/link/"},
      {"x", r.root() + "/link/deeper/"},
      {"x", r.root() + "\\..\\"},
      {"x", "%HOME%/in/"},
      {"x", "relative/"},
  };
  for (const Case &c : cases) {
    begin(r, c.name, c.dest);
    EXPECT_EQ(next_answer(r), "end FAILURE 7") << c.name << " in " << c.dest;
  }
  drain_queries();
  EXPECT_TRUE(ftptest::entries(outside).empty());
  EXPECT_EQ(ftptest::entries(r.root()), std::vector<std::string>{"link"});
  for (const std::string &p : {r.home() + "/x", path("recv_nodeA/x"), std::string("/x"), std::string("/relative"),
                               std::string("/%HOME%")})
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

TEST_F(ReceiverTest, PathsJoinAsTheyCome) {
  ftptest::Receiver &r = receiver("nodeA");
  struct Case {
    std::string name, dest, file;
  } cases[] = {
      {"a.txt", r.root() + "/in", r.root() + "/ina.txt"},
      {"b.txt", r.root() + "/new/deep/", r.root() + "/new/deep/b.txt"},
      {"c.txt", "C:" + r.root() + "\\win\\", r.root() + "/win/c.txt"},
      {"d.txt", r.root() + "/./dot//", r.root() + "/dot/d.txt"},
  };
  for (const Case &c : cases) {
    begin(r, c.name, c.dest);
    EXPECT_EQ(next_answer(r), "begin SUCCESS 7") << c.dest;
    chunk(c.name, 0, "data of " + c.name);
    chunk(c.name, 1, "");
    end(c.name, 2);
    EXPECT_EQ(next_answer(r), "end SUCCESS 7") << c.dest;
    EXPECT_EQ(ftptest::read_file(c.file), "data of " + c.name) << c.file;
    struct stat st {};
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode of a file written with umask 022";
  }
  drain_queries();
  EXPECT_EQ(ftptest::entries(r.root()), (std::vector<std::string>{"dot", "in", "ina.txt", "new", "win"}));
}

TEST_F(ReceiverTest, TransferFaults) {
  ftptest::Receiver &r = receiver("nodeA");
  // A second begin for the same file ends the first and removes its temporary file.
  begin(r, "twice", r.root() + "/");
  EXPECT_EQ(next_answer(r), "begin SUCCESS 7");
  chunk("twice", 0, "first transfer");
  begin(r, "twice", r.root() + "/");
  EXPECT_EQ(next_answer(r), "begin SUCCESS 7");
  drain_queries();
  EXPECT_EQ(ftptest::entries(r.root()).size(), 1u) << "one temporary file";
  chunk("twice", 0, "second");
  end("twice", 1);
  EXPECT_EQ(next_answer(r), "end SUCCESS 7");
  EXPECT_EQ(ftptest::read_file(r.root() + "/twice"), "second");

  // A gap between chunks drops the transfer with a failure answer that says so.
  begin(r, "gap", r.root() + "/");
  EXPECT_EQ(next_answer(r), "begin SUCCESS 7");
  chunk("gap", 0, "0");
  chunk("gap", 2, "2");
  end("gap", 3);
  EXPECT_EQ(next_answer(r), "end FAILURE 7");
  EXPECT_EQ(cause_, "chunk 2 arrived where chunk 1 was due");
  EXPECT_EQ(next_answer(r), "");

  // Lost last chunks are a failure, never a success.
  begin(r, "short", r.root() + "/");
  EXPECT_EQ(next_answer(r), "begin SUCCESS 7");
  chunk("short", 0, "0");
  end("short", 2);
  EXPECT_EQ(next_answer(r), "end FAILURE 7");
  EXPECT_EQ(cause_, "1 of 2 chunks arrived");

  // Data and ends from a third process are ignored.
  begin(r, "forged", r.root() + "/");
  EXPECT_EQ(next_answer(r), "begin SUCCESS 7");
  ovmtest::KitProcess &forger = kit("forger", "nodeX");
  ASSERT_TRUE(forger.start("forge", "forger", "f", {"--what=data", "--to=" + me_ + "/forged"}));
  ASSERT_TRUE(forger.wait_for("sent\n"));
  ovmtest::KitProcess &ender = kit("ender", "nodeX");
  ASSERT_TRUE(ender.start("forge", "ender", "f", {"--what=end", "--count=1", "--to=" + me_ + "/forged"}));
  ASSERT_TRUE(ender.wait_for("sent\n"));
  // The forged messages have reached the receiver once its answer to a later query has come.
  EXPECT_EQ(next_answer(r), "");
  chunk("forged", 0, "genuine");
  end("forged", 1);
  EXPECT_EQ(next_answer(r), "end SUCCESS 7");
  EXPECT_EQ(ftptest::read_file(r.root() + "/forged"), "genuine");
  drain_queries();
  EXPECT_EQ(ftptest::entries(r.root()), (std::vector<std::string>{"forged", "twice"}));
}

TEST_F(ReceiverTest, SendersOutsideTheListAreRefusedOrIgnored) {
  ftptest::Receiver &r = receiver("nodeA", {"setopt ovm_ftp_senders \"/ov_qsftp://*/somebody-else\""});
  begin(r, "x", r.root() + "/");
  // The transfer is refused with its cause (the free-space query of next_answer would not be).
  T_IPC_MSG refusal = TipcSrvMsgSearchType(20.0, TipcMtLookupByNum(T_MT_OVM_QSFTP_END_ACK));
  ASSERT_NE(refusal, nullptr);
  T_INT4 version = 0, index = 0;
  T_STR status = nullptr, cause = nullptr;
  ASSERT_TRUE(TipcMsgSetCurrent(refusal, 0) && TipcMsgNextInt4(refusal, &version) && TipcMsgNextStr(refusal, &status) &&
              TipcMsgNextInt4(refusal, &index) && TipcMsgNextStr(refusal, &cause));
  EXPECT_STREQ(status, "FAILURE");
  EXPECT_EQ(index, 7);
  EXPECT_STREQ(cause, "refused: the sender is not one of the receiver's ovm_ftp_senders");
  TipcMsgDestroy(refusal);
  T_INT4 kb = 0;
  EXPECT_FALSE(TovFtpSpaceQuery("nodeA", "/", "ftprecv", 1.0, &kb));
  EXPECT_TRUE(r.proc().wait_for_output("File transfer of <x> from <" + me_ + "> failed: refused: the sender"));
  EXPECT_TRUE(r.proc().wait_for_output("Free-space query from <" + me_ + "> ignored"));
  EXPECT_TRUE(ftptest::entries(r.root()).empty());
}

TEST_F(ReceiverTest, WholeTransferAndFreeSpace) {
  ftptest::Receiver &r = receiver("nodeA");
  const std::string file = path("whole");
  std::ofstream(file, std::ios::binary) << ftptest::pattern(250000);
  T_OVM_FTP_STATUS table = TovFtpStatusCreate();
  TovFtpStatusAddNode(table, "nodeA");
  EXPECT_TRUE(TovFtpSend(file.c_str(), table, 20.0, (r.root() + "/").c_str(), "ftprecv"));
  T_INT4 success = 0;
  EXPECT_TRUE(TovFtpGetNodeStatus(table, "nodeA", &success));
  EXPECT_EQ(success, 1);
  TovFtpStatusRemoveNode(table);
  TovFtpStatusDestroy(table);
  EXPECT_TRUE(ftptest::read_file(r.root() + "/whole") == ftptest::pattern(250000));
  T_INT4 kb = -5;
  ASSERT_TRUE(TovFtpSpaceQuery("nodeA", r.root().c_str(), "ftprecv", 20.0, &kb));
  // Other processes write to the same disk meanwhile: the answer is this file system's figure
  // within a few percent.
  const double here = TovFtpGetFSFreeSpace(r.root().c_str());
  EXPECT_GT(kb, 0);
  EXPECT_NEAR(kb, here, here * 0.05);
  ASSERT_TRUE(TovFtpSpaceQuery("nodeA", "/no/such/path", "ftprecv", 20.0, &kb));
  EXPECT_EQ(kb, -1);
}

// A command response as the test reads it.
struct Response {
  T_INT4 status = -2;
  std::string node, dir, command, args;
  std::vector<std::vector<std::string>> files;
  std::string sender;
};

bool next_response(Response *r, double seconds = 30.0) {
  T_IPC_MSG m = TipcSrvMsgSearchType(seconds, TipcMtLookupByNum(T_MT_OVM_QSFTP_COMMAND_RESP));
  if (m == nullptr) return false;
  T_INT4 version = 0;
  T_STR node = nullptr, dir = nullptr, command = nullptr, args = nullptr, sender = nullptr;
  TipcMsgSetCurrent(m, 0);
  bool ok = TipcMsgNextInt4(m, &version) && TipcMsgNextStr(m, &node) && TipcMsgNextStr(m, &dir) &&
            TipcMsgNextStr(m, &command) && TipcMsgNextStr(m, &args) && TipcMsgNextInt4(m, &r->status);
  if (ok) {
    r->node = node;
    r->dir = dir;
    r->command = command;
    r->args = args;
  }
  for (int i = 0; ok && i < 4; ++i) {
    T_IPC_MSG part = nullptr;
    ok = TipcMsgNextMsg(m, &part);
    std::vector<std::string> lines;
    T_STR line = nullptr;
    TipcMsgSetCurrent(part, 0);
    while (ok && TipcMsgNextStr(part, &line)) lines.emplace_back(line);
    r->files.push_back(lines);
  }
  TipcMsgGetSender(m, &sender);
  r->sender = sender != nullptr ? sender : "";
  TipcMsgDestroy(m);
  return ok;
}

TEST_F(ReceiverTest, RemoteCommandsRunForTheNamedSendersOnly) {
  // User flag 1 with ovm_ftp_allow_root: the receiver's own user runs the commands, root included
  // (the change of user is the next test's).
  ftptest::Receiver &a =
      receiver("nodeA", {"setopt ovm_ftp_command_senders \"" + me_ + "\"", "setopt ovm_ftp_allow_root true"});
  ftptest::Receiver &b = receiver("nodeB");
  const std::string work = path("work/deeper");
  ASSERT_TRUE(TovFtpExecuteCommand("nodeA", work.c_str(), "sh", "-c 'echo hello; echo oops >&2; echo pi > wexPI.log; exit 3'",
                                   1, "ftprecv", 20.0))
      << a.proc().output();
  Response resp;
  ASSERT_TRUE(next_response(&resp));
  EXPECT_EQ(resp.status, 3);
  EXPECT_EQ(resp.node, "nodeA");
  EXPECT_EQ(resp.dir, work);
  EXPECT_EQ(resp.command, "sh");
  EXPECT_EQ(resp.files, (std::vector<std::vector<std::string>>{{"hello"}, {"oops"}, {"pi"}, {}}));
  EXPECT_EQ(resp.sender.find("/ov_qsftpd://nodeA/"), 0u) << resp.sender;
  // The child deletes the result files after it sent the response.
  EXPECT_TRUE(qstest::wait_until([&] { return ftptest::entries(work).empty(); })) << "the result files are deleted";

  // A directory that cannot be made.
  ASSERT_TRUE(TovFtpExecuteCommand("nodeA", "/proc/no/such", "true", "", 1, "ftprecv", 20.0));
  Response bad;
  ASSERT_TRUE(next_response(&bad));
  EXPECT_EQ(bad.status, -1);
  ASSERT_EQ(bad.files.size(), 4u);
  EXPECT_EQ(bad.files[0], std::vector<std::string>{"Unable to create the directory on the target system."});

  // A receiver whose owner named nobody runs nothing.
  const std::string marker = path("marker");
  EXPECT_FALSE(TovFtpExecuteCommand("nodeB", path("").c_str(), "touch", marker.c_str(), 0, "ftprecv", 20.0));
  Response refused;
  ASSERT_TRUE(next_response(&refused));
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.files[0],
            std::vector<std::string>{"Remote commands from this sender are not allowed on the target system."});
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(b.proc().wait_for_output("Remote command from <" + me_ + "> refused"));
  (void)a;
}

TEST_F(ReceiverTest, ARootReceiverRunsCommandsAndOwnsFilesAsTheTransferUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the receiver must be able to change its user";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "there is no user nobody";
  const uid_t nobody = pw->pw_uid;
  char tmpl[] = "/tmp/qsftp_cmd.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  chmod(work.c_str(), 0777);
  ftptest::Receiver &plain = receiver("nodeA", {"setopt ovm_ftp_command_senders \"" + me_ + "\"", "setopt ovm_ftp_user nobody"});
  ftptest::Receiver &allowed = receiver(
      "nodeB", {"setopt ovm_ftp_command_senders \"" + me_ + "\"", "setopt ovm_ftp_user nobody", "setopt ovm_ftp_allow_root true"});
  receiver("nodeC", {"setopt ovm_ftp_command_senders \"" + me_ + "\""}, {"ORVEUSER=no_such_user_here"});
  struct Case {
    const char *node;
    T_INT4 flag;
    std::string want;
  } cases[] = {
      {"nodeA", 0, std::to_string(nobody)},
      {"nodeA", 1, std::to_string(nobody)},
      {"nodeB", 0, std::to_string(nobody)},
      {"nodeB", 1, "0"},
      {"nodeC", 0, "User does not exists on the target system."},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(TovFtpExecuteCommand(c.node, work.c_str(), "id", "-u", c.flag, "ftprecv", 20.0)) << c.node;
    Response resp;
    ASSERT_TRUE(next_response(&resp)) << c.node;
    ASSERT_EQ(resp.files.size(), 4u);
    EXPECT_EQ(resp.files[0], std::vector<std::string>{c.want}) << c.node << " flag " << c.flag;
  }
  // A received file belongs to the transfer user.
  const std::string file = path("owned");
  std::ofstream(file) << "mine";
  T_OVM_FTP_STATUS table = TovFtpStatusCreate();
  TovFtpStatusAddNode(table, "nodeA");
  EXPECT_TRUE(TovFtpSend(file.c_str(), table, 20.0, (plain.root() + "/").c_str(), "ftprecv"));
  TovFtpStatusRemoveNode(table);
  TovFtpStatusDestroy(table);
  struct stat st {};
  ASSERT_EQ(stat((plain.root() + "/owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  (void)allowed;
  std::filesystem::remove_all(work);
}

}  // namespace
