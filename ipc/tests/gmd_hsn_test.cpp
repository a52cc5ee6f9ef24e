// The highest-sequence-number table: its file's bytes, the rule for resent copies across the
// wrap of the numbers, numbers that later ones overtook, and a file cut short by a killed
// process.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "gmdtest.h"
#include "wire_internal.h"

namespace {

using qstest::file_bytes;
using qstest::write_file;

class GmdHsnTest : public qstest::GmdTest {
 protected:
  void SetUp() override {
    GmdTest::SetUp();
    conn_ = TipcConnCreate();
    msg_ = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDeliveryMode(msg_, T_IPC_DELIVERY_ALL);
  }
  void TearDown() override {
    TipcMsgSetRecvConn(msg_, nullptr);
    TipcMsgDestroy(msg_);
    TipcConnDestroy(conn_);
    GmdTest::TearDown();
  }
  // The message as received from the sender with a number and the resend flag.
  T_IPC_MSG received(const char *sender, T_INT4 seq, bool resend) {
    if (sender == nullptr) {
      // A message without a sender.
      TipcMsgSetRecvConn(msg_, nullptr);
      TipcMsgDestroy(msg_);
      msg_ = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
      TipcMsgSetDeliveryMode(msg_, T_IPC_DELIVERY_ALL);
    } else {
      TipcMsgSetSender(msg_, sender);
    }
    TipcMsgSetSeqNum(msg_, seq);
    TipcMsgSetResendMode(msg_, resend ? T_TRUE : T_FALSE);
    TipcMsgSetRecvConn(msg_, conn_);
    return msg_;
  }
  bool is_old(T_IPC_HSN h, const char *sender, T_INT4 seq, bool resend) {
    T_BOOL old = T_FALSE;
    EXPECT_TRUE(TipcHsnCheckResend(h, received(sender, seq, resend), &old));
    return old == T_TRUE;
  }
  T_IPC_CONN conn_ = nullptr;
  T_IPC_MSG msg_ = nullptr;
};

std::vector<unsigned char> record(const std::string &name, T_INT4 value) {
  std::vector<unsigned char> b(name.begin(), name.end());
  b.push_back(0);
  unsigned char v[4];
  qs::ipc::Order::local().put32(v, value);
  b.insert(b.end(), v, v + 4);
  return b;
}

TEST_F(GmdHsnTest, FileHoldsEachSenderOnce) {
  T_IPC_HSN h = TipcHsnCreate("table");
  ASSERT_NE(h, nullptr) << TutErrNumGet();
  const std::string file = gmd_file("table.hsn");
  EXPECT_EQ(std::string(h->full_name), file);
  // Numbers processed in order from 1: one record per sender, its value written in place.
  for (T_INT4 n = 1; n <= 5; ++n) ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/a/b", n, false), "/a/b"));
  EXPECT_EQ(file_bytes(file), record("/a/b", 5));
  ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/a/b", 6, false), "/a/b"));
  EXPECT_EQ(file_bytes(file), record("/a/b", 6));
  for (T_INT4 n = 1; n <= 9; ++n) ASSERT_TRUE(TipcHsnMsgUpdate(h, received(nullptr, n, false), nullptr));
  ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/A/B", 7, false), "/A/B"));  // names ignore case
  std::vector<unsigned char> want = record("/a/b", 7);
  std::vector<unsigned char> null_rec = record("_null", 9);
  want.insert(want.end(), null_rec.begin(), null_rec.end());
  EXPECT_EQ(file_bytes(file), want);
  TipcHsnDestroy(h);
  // Reopened, the table knows both.
  h = TipcHsnCreate("table");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(is_old(h, "/a/b", 7, true));
  EXPECT_FALSE(is_old(h, "/a/b", 8, true));
  EXPECT_TRUE(is_old(h, nullptr, 9, true));
  TipcHsnDestroy(h);
  ASSERT_TRUE(TipcHsnFileDelete("table"));
  EXPECT_FALSE(qstest::file_exists(file));
  EXPECT_TRUE(TipcHsnFileDelete("table"));
}

TEST_F(GmdHsnTest, ResentCopiesAcrossTheWrap) {
  struct Case {
    T_INT4 stored;
    T_INT4 seq;
    bool resend;
    bool old;
  };
  const Case cases[] = {
      {7, 7, true, true},
      {7, 5, true, true},
      {7, 8, true, false},
      {7, 5, false, false},  // without the resend flag nothing is old
      {-1500000000, 1500000000, true, true},
      {-1500000000, -1499999999, true, false},
      {INT32_MIN, INT32_MAX, true, true},
  };
  for (const char *base : {"_memory", "wrap"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(base) + " " + std::to_string(c.stored) + " " + std::to_string(c.seq));
      T_IPC_HSN h = TipcHsnCreate(base);
      ASSERT_NE(h, nullptr);
      // Every number up to the stored one processed (a first number below 1 leaves none before it).
      for (T_INT4 n = 1; n < c.stored; ++n) ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/s", n, false), "/s"));
      ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/s", c.stored, false), "/s"));
      EXPECT_EQ(is_old(h, "/s", c.seq, c.resend), c.old);
      // An old resent copy leaves the number alone; anything else is stored, even a lower
      // number (a restarted sender counts from 1 again).
      ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/s", c.seq, c.resend), "/s"));
      EXPECT_EQ(static_cast<T_IPC_HSN_ENTRY>(qs::hash_find(h->table, const_cast<char *>("/s")))->hsn,
                c.old ? c.stored : c.seq);
      TipcHsnDestroy(h);
      TipcHsnFileDelete(base);
    }
  }
  // A sender never seen: nothing is old.
  T_IPC_HSN h = TipcHsnCreate("_memory");
  EXPECT_FALSE(is_old(h, "/new", 1, true));
  T_BOOL old = T_FALSE;
  TipcMsgSetDeliveryMode(msg_, T_IPC_DELIVERY_BEST_EFFORT);
  EXPECT_FALSE(TipcHsnCheckResend(h, msg_, &old));
  EXPECT_EQ(TutErrNumGet(), T_ERR_VAL_INVALID);
  TipcHsnDestroy(h);
}

// A message that later ones overtook (a lower priority processed after higher ones, or one not
// yet received) is not processed yet: when it is resent it is taken, whatever the highest
// number processed; only numbers processed are old.  The runs of numbers not processed survive
// a reopening, and the file stays one of complete records of the usual form.
TEST_F(GmdHsnTest, OnlyNumbersProcessedAreOld) {
  struct Case {
    const char *what;
    std::vector<T_INT4> processed;  // in processing order, all new copies
    std::vector<T_INT4> old;        // asked as resent copies: old
    std::vector<T_INT4> not_old;    // asked as resent copies: taken
  };
  const Case cases[] = {
      {"the first message overtaken", {2}, {2}, {1, 3}},
      {"one overtaken in the middle", {1, 2, 5, 3}, {1, 2, 3, 5}, {4, 6}},
      {"a run split and filled", {1, 10, 5, 7, 6, 9}, {1, 5, 6, 7, 9, 10}, {2, 3, 4, 8, 11}},
      {"the first number seen from a sender", {5}, {5}, {1, 2, 3, 4, 6}},
      {"a run's ends filled", {1, 6, 2, 5}, {1, 2, 5, 6}, {3, 4}},
      {"filled completely", {1, 4, 3, 2}, {1, 2, 3, 4}, {5}},
      {"a sender counting from 1 again", {1, 2, 3, 4, 2}, {2}, {1, 3, 4}},
      {"numbers below 1", {-5, -3}, {-5, -3}, {-4}},
  };
  for (const char *base : {"_memory", "runs"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(base) + ": " + c.what);
      T_IPC_HSN h = TipcHsnCreate(base);
      ASSERT_NE(h, nullptr);
      for (T_INT4 n : c.processed) ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/s", n, false), "/s"));
      for (bool reopened : {false, true}) {
        if (reopened) {
          if (std::string(base) == "_memory") break;
          TipcHsnDestroy(h);
          h = TipcHsnCreate(base);
          ASSERT_NE(h, nullptr);
          const std::vector<unsigned char> bytes = file_bytes(gmd_file("runs.hsn"));
          const qs::ipc::gmd::HsnImage img = qs::ipc::gmd::read_hsn_image(bytes.data(), bytes.size());
          EXPECT_FALSE(img.damaged);
          EXPECT_EQ(img.intact, bytes.size());
        }
        for (T_INT4 n : c.old) EXPECT_TRUE(is_old(h, "/s", n, true)) << n << (reopened ? " reopened" : "");
        for (T_INT4 n : c.not_old) EXPECT_FALSE(is_old(h, "/s", n, true)) << n << (reopened ? " reopened" : "");
      }
      // Resent and processed now, a number taken is old from then on.
      for (T_INT4 n : c.not_old) ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/s", n, true), "/s"));
      for (T_INT4 n : c.not_old) EXPECT_TRUE(is_old(h, "/s", n, true)) << n << " after its resent copy";
      TipcHsnDestroy(h);
      TipcHsnFileDelete(base);
    }
  }
}

// A table written before the runs existed reads as it did: everything up to a sender's number
// was processed.  One record of a run whose other record a killed writer never wrote claims
// nothing.
TEST_F(GmdHsnTest, OlderFilesAndHalfWrittenRunsRead) {
  std::vector<unsigned char> bytes = record("/old", 40);
  const std::vector<unsigned char> lone = record(std::string("/old") + '\x1f' + "0<", 10);
  bytes.insert(bytes.end(), lone.begin(), lone.end());
  write_file(gmd_file("old.hsn"), bytes);
  T_IPC_HSN h = TipcHsnCreate("old");
  ASSERT_NE(h, nullptr) << TutErrNumGet();
  for (T_INT4 n : {1, 10, 39, 40}) EXPECT_TRUE(is_old(h, "/old", n, true)) << n;
  EXPECT_FALSE(is_old(h, "/old", 41, true));
  // Past a skipped number, the run goes into the free slot: its missing record is added.
  ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/old", 43, false), "/old"));
  EXPECT_FALSE(is_old(h, "/old", 41, true));
  TipcHsnDestroy(h);
  h = TipcHsnCreate("old");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(is_old(h, "/old", 42, true));
  EXPECT_TRUE(is_old(h, "/old", 43, true));
  EXPECT_TRUE(is_old(h, "/old", 10, true));
  TipcHsnDestroy(h);
}

TEST_F(GmdHsnTest, DamagedFileKeepsEveryCompleteRecord) {
  struct Case {
    const char *what;
    std::vector<unsigned char> tail;
    size_t cut;  // bytes the opening cuts
  };
  std::vector<unsigned char> half = record("/c", 3);
  half.resize(half.size() - 2);
  const Case cases[] = {
      {"a name without its NUL", {'/', 'c', 'd'}, 3},
      {"two of the four value bytes", half, half.size()},
      {"a name again", record("/A", 99), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes = record("/a", 10);
    std::vector<unsigned char> b = record("/b", -20);
    bytes.insert(bytes.end(), b.begin(), b.end());
    const size_t intact = bytes.size();
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    write_file(gmd_file("hurt.hsn"), bytes);
    qstest::OutputCapture out;
    T_IPC_HSN h = TipcHsnCreate("hurt");
    ASSERT_NE(h, nullptr) << TutErrNumGet();
    EXPECT_NE(out.text().find("WARNING: GMD file <" + gmd_file("hurt.hsn") + "> was left damaged"), std::string::npos)
        << out.text();
    EXPECT_EQ(file_bytes(gmd_file("hurt.hsn")).size(), intact + c.tail.size() - c.cut);
    // The first record of a name wins.
    EXPECT_TRUE(is_old(h, "/a", 10, true));
    EXPECT_FALSE(is_old(h, "/a", 11, true));
    EXPECT_TRUE(is_old(h, "/b", -20, true));
    // A new sender goes after the intact part.
    ASSERT_TRUE(TipcHsnMsgUpdate(h, received("/n", 1, false), "/n"));
    TipcHsnDestroy(h);
    h = TipcHsnCreate("hurt");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(is_old(h, "/n", 1, true));
    EXPECT_TRUE(is_old(h, "/a", 10, true));
    TipcHsnDestroy(h);
    TipcHsnFileDelete("hurt");
  }
}

}  // namespace
