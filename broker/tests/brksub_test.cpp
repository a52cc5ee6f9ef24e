// Subscriptions across real brokers: what a broker's clients subscribe to reaches the other
// broker, a warm client's subjects stay subscribed there until its record expires, and the
// broker's own subscription (an operator's subscribe in qsbroker.cm) outlasts its last client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brkgroup.h"
#include "ipctest.h"

namespace {

using brktest::BrokerGroup;

class BrokerSubscribeTest : public qstest::IpcTest {};

// A raw client of a broker, in project "proj", with the subjects and the disconnect mode.
std::unique_ptr<srvtest::RawClient> join(int port, const std::string &name, std::vector<std::string> subjects,
                                         T_INT2 mode = 0) {
  auto raw = std::make_unique<srvtest::RawClient>();
  srvtest::ClientIdentity id;
  id.unique_subject = name;
  id.pid = static_cast<T_INT4>(getpid());
  srvtest::ConnectCall call;
  call.project = "proj";
  call.disconnect_mode = mode;
  call.subjects = std::move(subjects);
  call.lb_flags.assign(call.subjects.size(), 0);
  if (!raw->connect_tcp(port)) return nullptr;
  srvtest::ConnectResult r = raw->join(call, 69, id);
  if (!r.received || r.status != 1) return nullptr;
  return raw;
}

std::string subscribing(const std::string &from, const std::string &subject) {
  return "Server <" + from + "> subscribing to subject <" + subject + "> in project <proj>.\n";
}
std::string unsubscribing(const std::string &from, const std::string &subject) {
  return "Server <" + from + "> unsubscribing from subject <" + subject + "> in project <proj>.\n";
}

TEST_F(BrokerSubscribeTest, ClientsWarmClientsAndTheOperatorSubscribeAtTheOtherBroker) {
  BrokerGroup g(path("group"), TutGetSocketDir(), 2);
  g.set_extra(0, {"setopt client_reconnect_timeout 1", "subscribe proj /kept"});
  ASSERT_TRUE(g.start_all()) << g.proc(0).output() << g.proc(1).output();
  ASSERT_TRUE(g.wait_members(1, {0, 1})) << g.proc(1).output();
  srvtest::ServerProcess &other = g.proc(1);
  const std::string from = g.name(0);
  // The operator's subject came with the prime or after it.
  EXPECT_TRUE(other.wait_for_output(subscribing(from, "/kept"))) << other.output();
  auto plain = join(g.broker(0).tcp_port(), "/c_plain", {"/kept", "/news"});
  auto warm = join(g.broker(0).tcp_port(), "/c_warm", {"/held"}, 1);
  ASSERT_NE(plain, nullptr) << g.proc(0).output();
  ASSERT_NE(warm, nullptr) << g.proc(0).output();
  EXPECT_TRUE(other.wait_for_output(subscribing(from, "/news"))) << other.output();
  EXPECT_TRUE(other.wait_for_output(subscribing(from, "/held"))) << other.output();
  // The plain client goes: its subject ends there; the operator's stays.
  plain.reset();
  EXPECT_TRUE(other.wait_for_output(unsubscribing(from, "/news"))) << other.output();
  // The warm client goes: its subject stays until its record expires.
  warm.reset();
  EXPECT_TRUE(g.proc(0).wait_for_output("Keep subjects being received by client </c_warm> warm for GMD.\n"))
      << g.proc(0).output();
  EXPECT_EQ(other.output().find(unsubscribing(from, "/held")), std::string::npos) << other.output();
  EXPECT_TRUE(g.proc(0).wait_for_output("Warm client </c_warm> did not reconnect within 1"))
      << g.proc(0).output();
  EXPECT_TRUE(other.wait_for_output(unsubscribing(from, "/held"))) << other.output();
  // A marker client's end, after the others: by then the operator's subject would have ended.
  auto marker = join(g.broker(0).tcp_port(), "/c_marker", {"/marker"});
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(other.wait_for_output(subscribing(from, "/marker"))) << other.output();
  marker.reset();
  EXPECT_TRUE(other.wait_for_output(unsubscribing(from, "/marker"))) << other.output();
  EXPECT_EQ(other.output().find(unsubscribing(from, "/kept")), std::string::npos) << other.output();
}

}  // namespace
