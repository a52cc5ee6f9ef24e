// Flow control through the running server: several publishers that outrun a slow subscriber
// are held back instead of the subscriber being dropped, so every message arrives, in order;
// a subscriber that stops reading delays the others only for the hold time limit and is then
// dropped by client_max_buffer while the others get everything.
#include "srvflow.h"

namespace {

using srvflow::Shape;
using srvflow::SrvFlowTest;
using srvtest::Peer;

// Publishers that outrun a subscriber reading a little each turn: they are held back while it
// catches up, it is not dropped, and every subscriber gets every message of every publisher in
// order.  Without flow control the slow subscriber's output passes client_max_buffer within the
// first few turns and it is dropped.
TEST_P(SrvFlowTest, PublishersThatOutrunASlowSubscriberAreHeldBackAndNothingIsLost) {
  expect_held_back_and_nothing_lost(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shapes, SrvFlowTest,
                         ::testing::Values(Shape{"FiveToFiveTcp", false, 5, 5, 10000, 1000000},
                                           Shape{"FiveToFiveLocal", true, 5, 5, 3000, 1000000},
                                           Shape{"OneToOneHundredLocal", true, 1, 100, 3000, 300000}),
                         [](const ::testing::TestParamInfo<Shape> &shape_info) { return std::string(shape_info.param.label); });

// A subscriber that never reads holds the publishers back only for the hold time limit; then
// its output grows until client_max_buffer drops it, and the other subscribers get everything.
TEST_F(SrvFlowTest, ASubscriberThatNeverReadsIsDroppedByTheBufferLimitAndTheOthersGetEverything) {
  const Shape shape{"stuck", true, 5, 5, 4000, 1000000};
  ASSERT_TRUE(server_->serve({"setopt unique_subject /_srv_flow", "setopt client_max_buffer 1000000",
                              "setopt _server_client_hold_timeout 0.5"}));
  connect(shape);
  ASSERT_FALSE(HasFatalFailure());
  run(shape, 1, 4, 120.0);
  const int expected = shape.publishers * shape.messages;
  for (const Peer &p : pubs_) EXPECT_FALSE(p.broken) << p.name;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(subs_[i].broken) << subs_[i].name;
    EXPECT_EQ(subs_[i].received, expected) << subs_[i].name;
  }
  EXPECT_TRUE(server_->wait_for_output("Client </flow_sub4> buffer ")) << server_->output();
  EXPECT_EQ(server_->occurrences("dropping client"), 1u) << server_->output();
  EXPECT_TRUE(subs_[4].raw->closed_by_server()) << server_->output();
}

}  // namespace
