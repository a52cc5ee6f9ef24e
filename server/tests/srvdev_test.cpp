// The development interface's watch of the server connection's queue, through the real server:
// this process is the runtime process (a session client of the server), the interface is the
// test interface program.  Every message that enters or leaves the queue is reported once, with
// positions from 1, while the watch is on; a second start installs nothing more, a new session
// is watched again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dev/dev_internal.h"
#include "devtest.h"
#include "qsipc.h"
#include "qstest.h"
#include "srvproc.h"

namespace {

constexpr T_INT4 kType = 9211;

T_IPC_MT test_type() {
  T_IPC_MT mt = TipcMtLookupByNum(kType);
  return mt != nullptr ? mt : TipcMtCreate("dev_queue_data", kType, "int4");
}

class SrvDevTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    server_ = srvtest::test_server();
    ASSERT_TRUE(server_->serve({})) << server_->output();
    ASSERT_TRUE(srvtest::client_session_options("local:_node:QSSERVER", "/devrt"));
    ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
    test_type();
    ASSERT_TRUE(TipcSrvSubjectSetSubscribe("/devq", T_TRUE));
    TipcDevInitMonMt();
    listener_ = TipcDevServerCreate("T", getpid());
    ASSERT_NE(listener_, nullptr) << TutErrStrGet();
    iface_.attach(listener_, false);
  }
  void TearDown() override {
    qs::ipc::dev::detach();
    if (listener_ != nullptr) TipcDevServerDestroy(listener_, "T", getpid());
    iface_.proc.stop();
    TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
    server_.reset();
    qstest::QsTest::TearDown();
  }
  // Publishes n messages to this client's own subject and reads until they are queued.
  void publish_and_queue(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(TipcSrvMsgWrite("/devq", test_type(), T_TRUE, T_IPC_FT_INT4, i, 0));
    ASSERT_TRUE(TipcSrvFlush());
    ASSERT_TRUE(qstest::wait_until([&] {
      TipcSrvRead(0.05);
      T_INT4 queued = 0;
      TipcConnGetNumQueued(TipcSrvGetConn(), &queued);
      return queued == n;
    })) << server_->output();
  }
  // Processes what is queued on the server connection.
  static void process_queued() { ASSERT_TRUE(TipcSrvMainLoop(-2.0)); }
  // The lines of the interface up to a state it is sent now: what the watch reported before.
  std::vector<std::string> reported() {
    TipcDevSetState("mark");
    std::vector<std::string> got = iface_.lines_until("iface: got _current_state|mark");
    got.pop_back();
    return got;
  }

  std::unique_ptr<srvtest::ServerProcess> server_;
  T_IPC_CONN listener_ = nullptr;
  qstest::DevInterface iface_;
};

TEST_F(SrvDevTest, TheQueueWatchReportsEachMessageOnceWhileItIsOn) {
  iface_.step("watchstart");
  iface_.process_next("_watch_msg_queue_start");
  iface_.step("watchstart");
  iface_.process_next("_watch_msg_queue_start");
  publish_and_queue(2);
  // The size of one message's data: its int4 field.
  T_IPC_MSG probe = TipcMsgCreate(test_type());
  TipcMsgAppendInt4(probe, 0);
  T_INT4 size = probe->field_data_buf.size + probe->variable_data_buf.size;
  TipcMsgDestroy(probe);
  std::string insert = "|" + std::to_string(kType) + "|" + std::to_string(size) + "|/devq|/devrt";
  EXPECT_EQ(reported(), (std::vector<std::string>{"iface: got _watch_msg_queue_insert|1" + insert,
                                                  "iface: got _watch_msg_queue_insert|2" + insert}));
  process_queued();
  EXPECT_EQ(reported(), (std::vector<std::string>{"iface: got _watch_msg_queue_delete|1",
                                                  "iface: got _watch_msg_queue_delete|1"}));

  // Stopped: nothing is reported.
  iface_.step("watchstop");
  iface_.process_next("_watch_msg_queue_stop");
  publish_and_queue(1);
  process_queued();
  EXPECT_EQ(reported(), std::vector<std::string>{});

  // Started again: the same callback reports again, once.
  iface_.step("watchstart");
  iface_.process_next("_watch_msg_queue_start");
  publish_and_queue(1);
  process_queued();
  EXPECT_EQ(reported(), (std::vector<std::string>{"iface: got _watch_msg_queue_insert|1" + insert,
                                                  "iface: got _watch_msg_queue_delete|1"}));

  // A new session (the old one went with its callbacks) is watched once it is started again.
  ASSERT_TRUE(TipcSrvDestroy(T_IPC_SRV_CONN_NONE));
  ASSERT_TRUE(TipcSrvCreate(T_IPC_SRV_CONN_FULL)) << TutErrStrGet() << server_->output();
  ASSERT_TRUE(TipcSrvSubjectSetSubscribe("/devq", T_TRUE));
  iface_.step("watchstart");
  iface_.process_next("_watch_msg_queue_start");
  publish_and_queue(1);
  process_queued();
  EXPECT_EQ(reported(), (std::vector<std::string>{"iface: got _watch_msg_queue_insert|1" + insert,
                                                  "iface: got _watch_msg_queue_delete|1"}));
}

}  // namespace
