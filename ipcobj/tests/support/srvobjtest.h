// The fixture of the binding's tests against the real qsserver: a server of the test's own in
// its directory, the session pointed at it over TCP, and the instance deleted at the end (which
// ends whatever session the test left).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "objtest.h"
#include "srvproc.h"

namespace objtest {

class ServerObjTest : public ObjTest {
 protected:
  void SetUp() override {
    ObjTest::SetUp();
    server_ = srvtest::test_server();
    ASSERT_TRUE(server_->serve()) << server_->output();
    ASSERT_TRUE(point_session("_objtest"));
  }
  void TearDown() override {
    delete TipcSrv::Instance();
    server_.reset();
    ObjTest::TearDown();
  }
  bool point_session(const char *unique) {
    return srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(server_->tcp_port()), unique);
  }
  std::unique_ptr<srvtest::ServerProcess> server_;
};

}  // namespace objtest
