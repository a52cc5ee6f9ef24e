// The file-transfer sender against the real server and stand-in receivers (kit processes in
// the mode ftprecv): status tables, chunking and the guaranteed chunks, the states of the node
// entries for every kind of answer, acknowledgements from a third process, free-space queries
// and command acknowledgements.
#include <fstream>

#include "kitproc.h"

namespace {

class FtpSendTest : public ovmtest::KitTest {
 protected:
  void SetUp() override {
    ovmtest::KitTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so this one has to check
    // before going on to TovInit.
    if (HasFatalFailure()) return;
    TutOptionSetStr(TutOptionLookup("unique_subject"), "_ftpsend_1");
    ASSERT_EQ(TovInit("qsftp", "ftpsend"), 0);
    table_ = TovFtpStatusCreate();
  }
  // This also runs when SetUp stopped early, so table_ may still be null. The entries are removed
  // before the table that holds them, and the kit is closed before the base class clears up.
  void TearDown() override {
    if (table_ != nullptr) {
      TovFtpStatusRemoveNode(table_);
      TovFtpStatusDestroy(table_);
    }
    TovTerm();
    ovmtest::KitTest::TearDown();
  }
  // A stand-in receiver on the node.
  ovmtest::KitProcess &receiver(const std::string &node, std::vector<std::string> args = {}) {
    ovmtest::KitProcess &k = kit("recv_" + node, node);
    EXPECT_TRUE(k.start("ftprecv", "qsftp", "ftprecv", std::move(args))) << k.output();
    // A send begun before the receiver is ready could find no process for the node, and its entry
    // would end as FAILED, just as for a node without a receiver.
    EXPECT_TRUE(k.wait_for("ready\n")) << k.output();
    return k;
  }
  std::string make_file(const std::string &name, size_t size) {
    std::string p = path(name);
    std::string bytes(size, '\0');
    // The bytes run 3, 10, 17 and so on, repeating after 256. Since 7 is odd, every byte value
    // occurs in a full run, zero included, so larger files cannot pass as plain text.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Entries keep the order in which the nodes were added, so i is the position of the
  // TovFtpStatusAddNode call, counted from 0.
  T_OVM_FTP_NODE entry(T_INT4 i) { return static_cast<T_OVM_FTP_NODE>(T_GPA_ITEM(table_, i)); }
  T_OVM_FTP_STATUS table_ = nullptr;
};

TEST_F(FtpSendTest, StatusTableReportsTheFirstEntryOfANodeWithoutRegardToCase) {
  ASSERT_TRUE(TovFtpStatusAddNode(table_, "nodeA"));
  ASSERT_TRUE(TovFtpStatusAddNode(table_, "NODEA"));
  // Only the first of the two entries is marked, so the 1 read back through "nodea" must come from
  // it.
  entry(0)->success = 1;
  T_INT4 success = -1;
  EXPECT_TRUE(TovFtpGetNodeStatus(table_, "nodea", &success));
  EXPECT_EQ(success, 1);
  EXPECT_FALSE(TovFtpGetNodeStatus(table_, "nodeB", &success));
  EXPECT_EQ(entry(1)->state, T_OVM_FTP_DONE);
  EXPECT_STREQ(entry(1)->node.str, "NODEA");
  EXPECT_STREQ(entry(1)->subject.str, "");
  EXPECT_FALSE(TovFtpStatusAddNode(nullptr, "x"));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  EXPECT_FALSE(TovFtpStatusAddNode(table_, nullptr));
  // One call drops both entries but leaves the table itself in place, so TearDown can still use
  // and destroy it.
  EXPECT_TRUE(TovFtpStatusRemoveNode(table_));
  EXPECT_EQ(T_GPA_COUNT(table_), 0);
  EXPECT_FALSE(TovFtpStatusSubjectRefresh(nullptr, "ftprecv"));
}

// The receiver prints number, size and delivery mode of each chunk, with 2 for a guaranteed one. A
// file of 32000 bytes fills chunk 0, so an empty chunk 1 has to follow, and the end message
// reports 2 chunks.
TEST_F(FtpSendTest, AFileOfOneChunkExactlyEndsWithAnEmptyChunk) {
  ovmtest::KitProcess &r = receiver("nodeA");
  ASSERT_TRUE(TovFtpStatusAddNode(table_, "nodeA"));
  ASSERT_TRUE(TovFtpSend(make_file("f32000", 32000).c_str(), table_, 10.0, "/in/", "ftprecv"));
  EXPECT_TRUE(r.wait_for("end 2\n")) << r.output();
  EXPECT_NE(r.output().find("begin f32000 /in/ 0\nchunk 0 32000 2\nchunk 1 0 0\nend 2\n"), std::string::npos)
      << r.output();
  EXPECT_EQ(entry(0)->success, 1);
  EXPECT_EQ(entry(0)->state, T_OVM_FTP_DONE);
  EXPECT_STREQ(entry(0)->subject.str, "/ov_qsftp://nodeA/ftprecv");
}

TEST_F(FtpSendTest, EveryHundredthChunkIsGuaranteed) {
  ovmtest::KitProcess &r = receiver("nodeA");
  ASSERT_TRUE(TovFtpStatusAddNode(table_, "nodeA"));
  // 3200001 bytes make chunks 0 to 99 of 32000 bytes and chunk 100 of a single byte, 101 in all.
  // Chunks 0 and 100 are the guaranteed ones.
  ASSERT_TRUE(TovFtpSend(make_file("big", 100 * 32000 + 1).c_str(), table_, 10.0, "/in/", "ftprecv"));
  ASSERT_TRUE(r.wait_for("end 101\n")) << r.output();
  const std::string &out = r.output();
  EXPECT_NE(out.find("chunk 0 32000 2\n"), std::string::npos);
  EXPECT_NE(out.find("chunk 100 1 2\n"), std::string::npos);
  EXPECT_NE(out.find("chunk 99 32000 0\n"), std::string::npos);
  EXPECT_NE(out.find("chunk 1 32000 0\n"), std::string::npos);
  size_t guaranteed = 0;
  // Counts the guaranteed chunks that have another chunk after them. Chunk 100 is followed by the
  // end line and so is not counted; a guaranteed chunk among 1 to 99 would raise the count above
  // 1.
  for (size_t at = out.find(" 2\nchunk"); at != std::string::npos; at = out.find(" 2\nchunk", at + 1)) ++guaranteed;
  EXPECT_EQ(guaranteed, 1u) << "only chunk 0 is followed by another chunk";
  EXPECT_EQ(entry(0)->success, 1);
}

// One send serves seven nodes that each answer differently, which shows that a failing node does
// not spoil the entries of the others. TovFtpSend returns true even so, and the outcome for each
// node must be read from its entry. The timeout of 1 second bounds the wait for nodeE, which never
// acknowledges the end.
TEST_F(FtpSendTest, NodeStatesForEveryKindOfAnswer) {
  receiver("nodeA");
  receiver("nodeB", {"--end-status=success", "--index=1"});
  receiver("nodeC", {"--end-status=FAILURE", "--index=2"});
  receiver("nodeD", {"--begin-fail"});
  receiver("nodeE", {"--silent-end"});
  receiver("nodeF", {"--begin-status=FAILURE"});
  for (const char *n : {"nodeA", "nodeB", "nodeC", "nodeD", "nodeE", "nodeF", "nodeZ"})
    ASSERT_TRUE(TovFtpStatusAddNode(table_, n));
  ASSERT_TRUE(TovFtpSend(make_file("small", 10).c_str(), table_, 1.0, "/in/", "ftprecv"));
  struct Want {
    T_INT4 success, state;
  } want[] = {
      {1, T_OVM_FTP_DONE},      // SUCCESS
      {1, T_OVM_FTP_DONE},      // "success" counts without regard to case
      {0, T_OVM_FTP_FAILED},    // FAILURE at the end
      {0, T_OVM_FTP_FAILED},    // FAILURE at the begin
      {0, T_OVM_FTP_END_SENT},  // no end acknowledgement
      {0, T_OVM_FTP_FAILED},    // a begin acknowledgement other than SUCCESS
      {0, T_OVM_FTP_FAILED},    // no receiver: nothing sent
  };
  // The rows of want follow the order in which the nodes were added, because entry(i) goes by
  // position.
  for (T_INT4 i = 0; i < 7; ++i) {
    EXPECT_EQ(entry(i)->success, want[i].success) << entry(i)->node.str;
    EXPECT_EQ(entry(i)->state, want[i].state) << entry(i)->node.str;
  }
  EXPECT_STREQ(entry(6)->subject.str, "");
}

TEST_F(FtpSendTest, NoReceiverAtAllStillPublishesAndAMissingFileSendsNothing) {
  ASSERT_TRUE(TovFtpStatusAddNode(table_, "nodeZ"));
  // True here means that the transfer was carried out, not that anyone received it; the entry's
  // FAILED state tells that.
  ASSERT_TRUE(TovFtpSend(make_file("lonely", 5).c_str(), table_, 0.5, "/in/", "ftprecv"));
  EXPECT_EQ(entry(0)->state, T_OVM_FTP_FAILED);
  qstest::OutputCapture capture;
  EXPECT_FALSE(TovFtpSend(path("missing").c_str(), table_, 0.5, "/in/", "ftprecv"));
  EXPECT_NE(capture.text().find("File <" + path("missing") + "> does not exists.\n"), std::string::npos)
      << capture.text();
  EXPECT_FALSE(TovFtpSend(nullptr, table_, 0.5, "/in/", "ftprecv"));
}

TEST_F(FtpSendTest, AcknowledgementsFromAThirdProcessAreIgnored) {
  ovmtest::KitProcess &r = receiver("nodeA", {"--silent-end"});
  const std::string me = TipcSubjectGetUnique();
  // Answers to the begin and the end from another process than the receiver, queued here
  // before the transfer starts.
  T_IPC_MT begin_ack = TipcMtLookupByNum(T_MT_OVM_QSFTP_BEGIN_ACK);
  T_IPC_MT end_ack = TipcMtLookupByNum(T_MT_OVM_QSFTP_END_ACK);
  ASSERT_NE(end_ack, nullptr);
  // This process addresses the message to its own subject, so the acknowledgement arrives with
  // this process as sender instead of the receiver on nodeA.
  ASSERT_TRUE(TipcSrvMsgWrite(me.c_str(), end_ack, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, "SUCCESS", T_IPC_FT_INT4,
                              0, nullptr));
  ASSERT_TRUE(TipcSrvMsgWrite(me.c_str(), begin_ack, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, "SUCCESS",
                              T_IPC_FT_INT4, 0, nullptr));
  TipcSrvFlush();
  // The planted answers must be in the queue before the transfer starts, so that its searches meet
  // them first.
  ASSERT_TRUE(ovmtest::wait_queued());
  ASSERT_TRUE(TovFtpStatusAddNode(table_, "nodeA"));
  ASSERT_TRUE(TovFtpSend(make_file("quiet", 3).c_str(), table_, 1.0, "/in/", "ftprecv"));
  EXPECT_TRUE(r.wait_for("end 1\n")) << r.output();
  EXPECT_EQ(entry(0)->success, 0);
  // The real receiver stays silent at the end, so the state can only remain END_SENT. Had the
  // planted acknowledgement been accepted, the entry would be DONE with success 1.
  EXPECT_EQ(entry(0)->state, T_OVM_FTP_END_SENT);
}

// The receiver takes requests but gives no answer, and the only answers in the queue come from
// this process. Both calls must therefore run into their timeout.
TEST_F(FtpSendTest, AQueryOrCommandIsAnsweredOnlyByTheNodeAsked) {
  ovmtest::KitProcess &r = receiver("nodeA", {"--mute"});
  const std::string me = TipcSubjectGetUnique();
  ASSERT_TRUE(TipcSrvMsgWrite(me.c_str(), TipcMtLookupByNum(T_MT_OVM_QSFTP_SPACE_QRY_ACK), T_TRUE, T_IPC_FT_INT4, 1,
                              T_IPC_FT_INT4, 999, nullptr));
  ASSERT_TRUE(TipcSrvMsgWrite(me.c_str(), TipcMtLookupByNum(T_MT_OVM_QSFTP_COMMAND_ACK), T_TRUE, T_IPC_FT_INT4, 1,
                              T_IPC_FT_STR, "SUCCESS", T_IPC_FT_STR, "Execution started.", nullptr));
  TipcSrvFlush();
  ASSERT_TRUE(ovmtest::wait_queued());
  T_INT4 kb = 0;
  EXPECT_FALSE(TovFtpSpaceQuery("nodeA", "/tmp", "ftprecv", 1.0, &kb));
  // Still 0, so the planted 999 was not stored.
  EXPECT_EQ(kb, 0);
  EXPECT_FALSE(TovFtpExecuteCommand("nodeA", "/tmp", "true", "", 0, "ftprecv", 1.0));
  EXPECT_TRUE(r.wait_for("muted 9\n")) << r.output();
}

// The figure 4321 is given to the receiver on its command line, so seeing it here proves that the
// value travelled in the answer. No receiver runs on nodeZ, and the short timeout of 0.5 keeps
// those failing calls brief.
TEST_F(FtpSendTest, SpaceQueryAndCommandAcknowledgements) {
  receiver("nodeA", {"--kb=4321"});
  receiver("nodeB", {"--cmd-status=success"});
  T_INT4 kb = 0;
  EXPECT_TRUE(TovFtpSpaceQuery("nodeA", "/tmp", "ftprecv", 10.0, &kb));
  EXPECT_EQ(kb, 4321);
  EXPECT_FALSE(TovFtpSpaceQuery("nodeZ", "/tmp", "ftprecv", 0.5, &kb));
  EXPECT_TRUE(TovFtpExecuteCommand("nodeA", "/tmp", "true", "", 0, "ftprecv", 10.0));
  // The command acknowledgement is compared exactly.
  EXPECT_FALSE(TovFtpExecuteCommand("nodeB", "/tmp", "true", "", 0, "ftprecv", 10.0));
  EXPECT_FALSE(TovFtpExecuteCommand("nodeZ", "/tmp", "true", "", 0, "ftprecv", 0.5));
  EXPECT_FALSE(TovFtpExecuteCommand(nullptr, "/tmp", "true", "", 0, "ftprecv", 0.5));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

// Switching receiving on however often leaves one callback of each type: a free-space query
// that this process sends itself is answered once; switched off, it is not answered.
TEST_F(FtpSendTest, ReceivingSwitchedOnTwiceAnswersOnce) {
  const std::string me = TipcSubjectGetUnique();
  T_IPC_MT query = TipcMtLookupByNum(T_MT_OVM_QSFTP_SPACE_QRY);
  T_IPC_MT answer = TipcMtLookupByNum(T_MT_OVM_QSFTP_SPACE_QRY_ACK);
  // Sends a free-space query to this process itself and returns how many answers come back. The
  // checks are EXPECT ones because an ASSERT returns without a value, which a lambda returning int
  // does not allow.
  auto answers = [&] {
    EXPECT_TRUE(TipcSrvMsgWrite(me.c_str(), query, T_TRUE, T_IPC_FT_INT4, 1, T_IPC_FT_STR, "n", T_IPC_FT_STR, "/",
                                nullptr));
    TipcSrvFlush();
    // The query comes back and is processed; then a marker sent after the answers shows that
    // every answer has arrived.
    T_IPC_MSG q = TipcSrvMsgSearchType(20.0, query);
    EXPECT_NE(q, nullptr);
    if (q != nullptr) {
      // The search only takes the query out of the queue; processing it runs the receive
      // callbacks, and those send the answers.
      TipcSrvMsgProcess(q);
      TipcMsgDestroy(q);
    }
    TipcSrvMsgWrite(me.c_str(), TipcMtLookupByNum(T_MT_INFO), T_TRUE, T_IPC_FT_STR, "marker", nullptr);
    TipcSrvFlush();
    T_IPC_MSG marker = TipcSrvMsgSearchType(20.0, TipcMtLookupByNum(T_MT_INFO));
    EXPECT_NE(marker, nullptr);
    if (marker != nullptr) TipcMsgDestroy(marker);
    int n = 0;
    // A timeout of 0 takes only what has already arrived. That is enough because the marker was
    // sent after the answers and has been received.
    while (T_IPC_MSG a = TipcSrvMsgSearchType(0.0, answer)) {
      ++n;
      TipcMsgDestroy(a);
    }
    return n;
  };
  ASSERT_TRUE(TovFtpSetReceive(T_TRUE));
  ASSERT_TRUE(TovFtpSetReceive(T_TRUE));
  ASSERT_TRUE(TovFtpSetReceive(T_TRUE));
  EXPECT_EQ(answers(), 1);
  // A single switch-off undoes three switch-ons, so the calls are not counted against each other.
  ASSERT_TRUE(TovFtpSetReceive(T_FALSE));
  EXPECT_EQ(answers(), 0);
  ASSERT_TRUE(TovFtpSetReceive(T_TRUE));
  EXPECT_EQ(answers(), 1);
  EXPECT_TRUE(TovFtpSetReceive(T_FALSE));
}

}  // namespace
