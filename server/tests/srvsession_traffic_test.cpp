// The client's traffic counters against the real qsserver: every message the server session
// sends and reads is counted once (messages and bytes, for the connection, the type and the
// subject), whether the counters are the only encode and read callbacks of the connection (they
// are then called without the callback list's frame) or other callbacks run beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "conn_record.h"
#include "../../ipc/mon/mon_internal.h"
#include "qsipc.h"
#include "qstest.h"
#include "srvsessfix.h"

namespace {

constexpr T_INT4 kType = 9141;
constexpr const char *kSubject = "/traffic/news";

T_IPC_MT traffic_type() {
  T_IPC_MT mt = TipcMtLookupByNum(kType);
  return mt != nullptr ? mt : TipcMtCreate("traffic_news", kType, "int4 str");
}

class SrvSessionTrafficTest : public srvtest::SessionServerTest {};

void count_call(T_PTR, T_CB_DATA, T_PTR arg) { ++*static_cast<int *>(arg); }

// The three records the counters add to, as they stand.
struct Counts {
  T_IPC_MSG_TRAFFIC_STRUCT conn{}, type{}, subject{};
};

Counts counts_now(T_IPC_CONN conn) {
  Counts c;
  qs::ProcessLock lock;
  if (conn->msg_traffic != nullptr) c.conn = *conn->msg_traffic;
  if (const T_IPC_MSG_TRAFFIC_STRUCT *t = qs::ipc::mon::type_traffic(kType)) c.type = *t;
  auto subjects = qs::ipc::mon::subject_traffic(kSubject);
  if (subjects.size() == 1) c.subject = subjects[0].counts;
  return c;
}

T_IPC_MSG_TRAFFIC_STRUCT minus(const T_IPC_MSG_TRAFFIC_STRUCT &a, const T_IPC_MSG_TRAFFIC_STRUCT &b) {
  return {0, a.total_msg_send - b.total_msg_send, a.total_msg_recv - b.total_msg_recv,
          a.total_byte_send - b.total_byte_send, a.total_byte_recv - b.total_byte_recv};
}

TEST_F(SrvSessionTrafficTest, EachMessageIsCountedOnceWithOrWithoutOtherCallbacks) {
  constexpr int kMessages = 25;
  ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(server_->tcp_port()),
                                              "_traffic_client"));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  T_IPC_CONN conn = TipcSrvGetConn();
  ASSERT_NE(conn, nullptr);
  int processed = 0;
  ASSERT_NE(TipcConnProcessCbCreate(conn, traffic_type(), count_call, &processed), nullptr);
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe(kSubject, T_TRUE));

  // Sends n messages to the subject the session subscribes to and reads them back.
  auto exchange = [&](int n) -> bool {
    const int target = processed + n;
    for (int i = 0; i < n; ++i) {
      if (!TipcSrvMsgWrite(kSubject, traffic_type(), T_TRUE, T_IPC_FT_INT4, i, T_IPC_FT_STR, "counted", nullptr))
        return false;
    }
    if (!TipcSrvFlush()) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (processed < target) {
      if (std::chrono::steady_clock::now() > end) return false;
      TipcSrvCheck(T_IO_CHECK_READ, 1.0);
      TipcSrvMainLoop(0.0);
    }
    return processed == target;
  };
  ASSERT_TRUE(exchange(1)) << TutErrStrGet() << server_->output();

  struct Round {
    const char *name;
    bool others;  // an encode and a read callback of the test's beside the counters
    T_IPC_MSG_TRAFFIC_STRUCT type{}, subject{};
    int others_encoded = 0, others_read = 0;
  } rounds[] = {{"counters alone", false}, {"other callbacks beside them", true}, {"counters alone again", false}};
  for (Round &r : rounds) {
    SCOPED_TRACE(r.name);
    T_CB encode = nullptr, read = nullptr;
    if (r.others) {
      encode = TipcConnEncodeCbCreate(conn, count_call, &r.others_encoded);
      read = TipcConnReadCbCreate(conn, nullptr, count_call, &r.others_read);
      ASSERT_NE(encode, nullptr);
      ASSERT_NE(read, nullptr);
    }
    const Counts before = counts_now(conn);
    ASSERT_TRUE(exchange(kMessages)) << TutErrStrGet() << server_->output();
    const Counts after = counts_now(conn);
    if (encode != nullptr) TutCbDestroy(encode);
    if (read != nullptr) TutCbDestroy(read);
    r.type = minus(after.type, before.type);
    r.subject = minus(after.subject, before.subject);
    for (const T_IPC_MSG_TRAFFIC_STRUCT &d : {r.type, r.subject}) {
      EXPECT_EQ(d.total_msg_send, kMessages);
      EXPECT_EQ(d.total_msg_recv, kMessages);
      EXPECT_GT(d.total_byte_send, 0);
      EXPECT_GT(d.total_byte_recv, 0);
    }
    // The connection's record counts these messages too (and whatever else passed meanwhile).
    const T_IPC_MSG_TRAFFIC_STRUCT whole = minus(after.conn, before.conn);
    EXPECT_GE(whole.total_msg_send, kMessages);
    EXPECT_GE(whole.total_msg_recv, kMessages);
    EXPECT_GE(whole.total_byte_send, r.type.total_byte_send);
    EXPECT_GE(whole.total_byte_recv, r.type.total_byte_recv);
    EXPECT_EQ(r.others_encoded, r.others ? kMessages : 0);
    EXPECT_EQ(r.others_read, r.others ? kMessages : 0);
  }
  // The same messages count the same bytes either way.
  for (const Round &r : rounds) {
    EXPECT_EQ(r.type.total_byte_send, rounds[0].type.total_byte_send) << r.name;
    EXPECT_EQ(r.type.total_byte_recv, rounds[0].type.total_byte_recv) << r.name;
    EXPECT_EQ(r.subject.total_byte_send, r.type.total_byte_send) << r.name;
    EXPECT_EQ(r.subject.total_byte_recv, r.type.total_byte_recv) << r.name;
  }
}

}  // namespace
