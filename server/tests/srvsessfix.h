// The fixture of the client-session tests against a real server of their own: the server is
// made in SetUp (and started there unless the fixture says otherwise); TearDown ends whatever
// session the test left before the server ends.
#pragma once

#include <memory>

#include "qsipc.h"
#include "qstest.h"
#include "srvproc.h"

namespace srvtest {

class SessionServerTest : public qstest::QsTest {
 protected:
  // A fixture whose tests start the server themselves passes false.
  explicit SessionServerTest(bool serve_in_setup = true) : serve_in_setup_(serve_in_setup) {}

  void SetUp() override {
    qstest::QsTest::SetUp();
    server_ = test_server();
    if (serve_in_setup_) {
      ASSERT_TRUE(server_->serve()) << server_->output();
    }
  }
  void TearDown() override {
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroyNone(T_TRUE);
    // The session's guaranteed-delivery files outlive the test's directory otherwise: the
    // directory option keeps the path the first test gave it.
    TipcSrvGmdFileDelete();
    server_.reset();
    qstest::QsTest::TearDown();
  }

  std::unique_ptr<ServerProcess> server_;

 private:
  bool serve_in_setup_;
};

}  // namespace srvtest
